/*
 * Converts secret data-source values between plain text and their stored form, into malloc blocks
 * or a caller's buffer. Encoding scrambles a copy and then hexifies it behind the marker; decoding
 * dehexifies and then unscrambles in place, so both sides must use the same scrambler type. The
 * first byte alone decides which form a value is in.
 */
#include "setup/gui/stored_password.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "util/base/os_layer_secure.h"
#include "util/base/ram_alloc.h"
#include "util/base/wy_convert.h"
#include "util/base/wy_error.h"
#include "util/security/scrambler.h"

namespace {

const unsigned char kMarker = 0xFF;
const unsigned short kScramblerType = 3;

// Wipes a whole heap block (its usable size, not just up to a terminator)
// and frees it.
void wipeAndFree(void* block) {
  if (block == nullptr) return;
  bosSecureZero(block, malloc_usable_size(block));
  std::free(block);
}

// Sets the SQLSTATE on the thread's last error entry, so that entry must be added first; without
// one it does nothing.
void badDigits() {
  if (WyError* e = WyErrorKeeper::getLastError()) e->setSqlState(SQLSTATE_22018, 41);
}

}  // namespace

extern "C" {

int getEncryptedHexifiedValue(const unsigned char* plain, unsigned char** out) {
  if (out == nullptr) return 1;
  *out = nullptr;
  // A marked value is left alone, so encoding it again cannot scramble it twice; callers must
  // expect success with a null *out.
  if (plain == nullptr || plain[0] == kMarker) return 0;
  std::size_t n = std::strlen(reinterpret_cast<const char*>(plain));
  auto* scrambled = static_cast<unsigned char*>(std::malloc(n + 1));
  if (scrambled == nullptr) {
    ramAddMemoryError();
    return 1;
  }
  std::memcpy(scrambled, plain, n + 1);
  if (n == 0) {
    *out = scrambled;
    return 0;
  }
  encrypt(scrambled, n, kScramblerType, nullptr);
  // One marker, two digits a byte and the terminator: for "abc", n is 3, the block takes 8 bytes
  // and the terminator lands at index 7.
  auto* stored = static_cast<unsigned char*>(std::malloc(2 * n + 2));
  if (stored == nullptr) {
    wipeAndFree(scrambled);
    ramAddMemoryError();
    return 1;
  }
  stored[0] = kMarker;
  hexify(stored + 1, scrambled, n);
  stored[2 * n + 1] = 0;
  wipeAndFree(scrambled);
  *out = stored;
  return 0;
}

int getDehexifiedDecryptedValue(const unsigned char* value, unsigned char** out) {
  if (out == nullptr) return 1;
  *out = nullptr;
  if (value == nullptr) return 0;
  std::size_t length = std::strlen(reinterpret_cast<const char*>(value));
  if (value[0] != kMarker) {
    auto* copy = static_cast<unsigned char*>(std::malloc(length + 1));
    if (copy == nullptr) {
      ramAddMemoryError();
      return 1;
    }
    std::memcpy(copy, value, length + 1);
    *out = copy;
    return 0;
  }
  std::size_t digits = length - 1;
  // Two digits make a byte; a lone digit would be guessed at, so it is
  // refused like any other character that is not a digit.
  if (digits % 2 != 0) {
    addError(kWyErrHexDigit);
    badDigits();
    return 1;
  }
  std::size_t n = digits / 2;
  auto* plain = static_cast<unsigned char*>(std::malloc(n + 1));
  if (plain == nullptr) {
    ramAddMemoryError();
    return 1;
  }
  if (dehexify(plain, value + 1, digits) != 0) {
    badDigits();
    wipeAndFree(plain);
    return 1;
  }
  plain[n] = 0;
  decrypt(plain, n, kScramblerType, nullptr);
  *out = plain;
  return 0;
}

int setEncryptedHexifiedValue(const unsigned char* plain, unsigned char* buffer) {
  if (buffer == nullptr) return 1;
  if (plain == nullptr) {
    buffer[0] = 0;
    return 0;
  }
  // Handled here because getEncryptedHexifiedValue would succeed with a null result, which the
  // strcpy below cannot take. The buffer must hold the whole stored text and its terminator.
  if (plain[0] == kMarker) {
    std::strcpy(reinterpret_cast<char*>(buffer), reinterpret_cast<const char*>(plain));
    return 0;
  }
  unsigned char* stored = nullptr;
  if (getEncryptedHexifiedValue(plain, &stored) != 0) return 1;
  std::strcpy(reinterpret_cast<char*>(buffer), reinterpret_cast<const char*>(stored));
  std::free(stored);
  return 0;
}

void freeDecodedValue(unsigned char* value) { wipeAndFree(value); }

}  // extern "C"
