/*
 * Computes an MD5 digest in one call for a message measured in bits, which need not end on a byte
 * boundary. Full 512-bit blocks are mixed straight from the message into a four-word state. The
 * tail is copied to a local block, padded with a one bit and the message length, and mixed last.
 */
#include "util/security/md5.h"

#include <cstring>

namespace {

const u32 kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// The row is the round and the column the step modulo four: step 17 is round 1, column 1, a
// rotation by 9.
const unsigned char kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Message words are little-endian byte groups whatever the host order.
u32 wordAt(const unsigned char* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

void compress(u32 state[4], const unsigned char* block) {
  u32 x[16];
  for (int i = 0; i < 16; ++i) x[i] = wordAt(block + 4 * i);
  u32 a = state[0], b = state[1], c = state[2], d = state[3];
  for (unsigned i = 0; i < 64; ++i) {
    u32 f;
    unsigned g;
    unsigned round = i / 16;
    switch (round) {
      case 0: f = (b & c) | (~b & d); g = i; break;
      case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
    }
    u32 next = b + leftRotate(a + f + kSine[i] + x[g], kShift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// The bit count has 32 bits, so the upper four of the eight length bytes are zero.
void putLength(unsigned char* block, unsigned bitLength) {
  for (int i = 0; i < 8; ++i) block[56 + i] = i < 4 ? static_cast<unsigned char>(bitLength >> (8 * i)) : 0;
}

}  // namespace

unsigned leftRotate(unsigned value, unsigned char count) {
  unsigned n = count % 32u;
  // A count of 0 or 32 returns early, since shifting a 32-bit value by 32 is undefined.
  return n == 0 ? value : (value << n) | (value >> (32 - n));
}

void MD5(const u32* message, unsigned bitLength, u32* digest) {
  u32 state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const auto* bytes = reinterpret_cast<const unsigned char*>(message);
  unsigned remaining = bitLength;
  while (remaining >= 512) {
    compress(state, bytes);
    bytes += 64;
    remaining -= 512;
  }
  unsigned char block[64];
  std::memset(block, 0, sizeof block);
  unsigned whole = remaining / 8;
  unsigned partial = remaining % 8;
  std::memcpy(block, bytes, whole);
  // With 3 bits left over, 0xFF00 >> 3 has the low byte 0xE0, which keeps the top three bits, and
  // the marker becomes 0x80 >> 3 = 0x10. With none left over, no byte past the whole ones is read.
  unsigned char high = partial ? static_cast<unsigned char>(bytes[whole] & (0xFF00u >> partial)) : 0;
  block[whole] = static_cast<unsigned char>(high | (0x80u >> partial));
  // At 447 bits the marker still falls in byte 55, before the length at byte 56. At 448 it would
  // fall in byte 56, so the length goes to a second block.
  if (remaining <= 447) {
    putLength(block, bitLength);
    compress(state, block);
  } else {
    compress(state, block);
    std::memset(block, 0, sizeof block);
    putLength(block, bitLength);
    compress(state, block);
  }
  std::memcpy(digest, state, sizeof state);
}
