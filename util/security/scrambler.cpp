#include "util/security/scrambler.h"

#include <cstdint>

namespace {

constexpr unsigned kDelta = 0x9E;  // the round constant's step, one byte
constexpr unsigned kRounds = 32;

// The built-in default key. Stored passwords of every deliverable depend on
// these sixteen values, so they never change; they are written element by
// element onto the caller's stack rather than kept as one piece of data.
template <typename T>
void buildDefaultKey(T* k) {
  k[0] = 0xBF; k[1] = 0xE4; k[2] = 0x5C; k[3] = 0x51;
  k[4] = 0x28; k[5] = 0x6E; k[6] = 0x40; k[7] = 0x44;
  k[8] = 0x4B; k[9] = 0x08; k[10] = 0xB0; k[11] = 0x6A;
  k[12] = 0x9C; k[13] = 0x01; k[14] = 0x6B; k[15] = 0xD5;
}

// The default key, overwritten by the caller's key as a terminated string of
// at most 14 elements; default elements after its terminator stay.
template <typename T>
void prepareKey(T* work, const T* key) {
  buildDefaultKey(work);
  if (key == nullptr) return;
  work[14] = 0;
  unsigned i = 0;
  for (; i < 14 && key[i] != 0; ++i) work[i] = key[i];
  if (i < 14) work[i] = 0;
}

template <typename T>
constexpr std::uint32_t kMask = sizeof(T) == 1 ? 0xFFu : 0xFFFFu;

template <typename T>
std::uint32_t mix(std::uint32_t v, std::uint32_t sum, std::uint32_t ka, std::uint32_t kb) {
  return (((v << 4) + ka) ^ (v + sum) ^ ((v >> 5) + kb)) & kMask<T>;
}

template <typename T>
void complement(T* text, ulong length, bool keepLines) {
  const T lineBreak = 0x0A;
  const T lineBreakComplement = static_cast<T>(~lineBreak);
  for (ulong i = 0; i < length; ++i)
    if (!keepLines || (text[i] != lineBreak && text[i] != lineBreakComplement)) text[i] = static_cast<T>(~text[i]);
}

template <typename T>
void scramble(T* text, ulong length, ushort type, const T* key, bool forward) {
  if (type == 1 || type == 2) {
    complement(text, length, type == 2);
    return;
  }
  if (type != 3 || length == 0) return;
  T k[16];
  prepareKey(k, key);
  const std::uint32_t k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3];
  if (length == 1) {
    text[0] = static_cast<T>(text[0] ^ k0);
    return;
  }
  // An odd length pairs the last element with the (already scrambled) first.
  auto runPair = [&](ulong i) {
    T& leftRef = text[i];
    T& rightRef = i + 1 < length ? text[i + 1] : text[0];
    std::uint32_t left = leftRef, right = rightRef;
    if (forward) {
      std::uint32_t sum = 0;
      for (unsigned r = 0; r < kRounds; ++r) {
        sum = (sum + kDelta) & 0xFF;
        left = (left + mix<T>(right, sum, k0, k1)) & kMask<T>;
        right = (right + mix<T>(left, sum, k2, k3)) & kMask<T>;
      }
    } else {
      std::uint32_t sum = (kRounds * kDelta) & 0xFF;
      for (unsigned r = 0; r < kRounds; ++r) {
        right = (right - mix<T>(left, sum, k2, k3)) & kMask<T>;
        left = (left - mix<T>(right, sum, k0, k1)) & kMask<T>;
        sum = (sum - kDelta) & 0xFF;
      }
    }
    leftRef = static_cast<T>(left);
    rightRef = static_cast<T>(right);
  };
  if (forward) {
    for (ulong i = 0; i < length; i += 2) runPair(i);
  } else {
    for (ulong i = (length - 1) & ~1UL;; i -= 2) {
      runPair(i);
      if (i == 0) break;
    }
  }
}

}  // namespace

void encrypt(uchar* text, ulong length, ushort type, const uchar* key) { scramble(text, length, type, key, true); }
void encrypt(ushort* text, ulong length, ushort type, const ushort* key) { scramble(text, length, type, key, true); }
void decrypt(uchar* text, ulong length, ushort type, const uchar* key) { scramble(text, length, type, key, false); }
void decrypt(ushort* text, ulong length, ushort type, const ushort* key) { scramble(text, length, type, key, false); }
