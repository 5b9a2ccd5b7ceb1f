/*
 * Converts unsigned 128-bit magnitudes to and from a numeric record's sixteen bytes, least
 * significant first, and to decimal digits.
 */
#include "driver/sql/decimal128.h"

#include <cstring>

Uint128 NumericMagnitude(const ConvNumeric& record) {
  Uint128 v = 0;
  for (int i = 15; i >= 0; --i) v = (v << 8) | record.val[i];
  return v;
}

void SetNumericMagnitude(ConvNumeric* record, Uint128 magnitude) {
  for (int i = 0; i < 16; ++i) {
    record->val[i] = static_cast<uint8_t>(magnitude & 0xFF);
    magnitude >>= 8;
  }
}

// Zero counts as 0 digits, though FormatDecimalDigits writes one "0" for it.
int DecimalDigitCount(Uint128 value) {
  int n = 0;
  while (value != 0) {
    value /= 10;
    ++n;
  }
  return n;
}

int FormatDecimalDigits(Uint128 value, char* buffer) {
  // The largest value, 2^128 - 1, has 39 digits; buffer gets no terminator.
  char tmp[40];
  int n = 0;
  if (value <= UINT64_MAX) {
    // Most magnitudes fit 64 bits, where division is cheap.
    uint64_t v = static_cast<uint64_t>(value);
    do {
      tmp[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
      v /= 10;
    } while (v != 0);
    for (int i = 0; i < n; ++i) buffer[i] = tmp[n - 1 - i];
    return n;
  }
  do {
    tmp[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  for (int i = 0; i < n; ++i) buffer[i] = tmp[n - 1 - i];
  return n;
}

Uint128 PowerOfTen128(int n) {
  Uint128 v = 1;
  // Stops at 10^38, the largest power of ten that fits; a larger n gives that too.
  for (int i = 0; i < n && i < 38; ++i) v *= 10;
  return v;
}
