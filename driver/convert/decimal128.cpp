/*
 * Converts the 16 little-endian value bytes of a numeric record to and from a 128-bit integer, and
 * counts or prints such an integer's decimal digits; no other field of the record is touched.
 */
#include "driver/convert/decimal128.h"

#include <cstring>

Uint128 NumericMagnitude(const ConvNumeric& record) {
  Uint128 v = 0;
  // Starts at the most significant byte, val[15]: val[0] = 0x39 and val[1] = 0x05 give 0x0539, or
  // 1337.
  for (int i = 15; i >= 0; --i) v = (v << 8) | record.val[i];
  return v;
}

void SetNumericMagnitude(ConvNumeric* record, Uint128 magnitude) {
  for (int i = 0; i < 16; ++i) {
    record->val[i] = static_cast<uint8_t>(magnitude & 0xFF);
    magnitude >>= 8;
  }
}

int DecimalDigitCount(Uint128 value) {
  // Zero counts no digits here, though FormatDecimalDigits writes one for it.
  int n = 0;
  while (value != 0) {
    value /= 10;
    ++n;
  }
  return n;
}

int FormatDecimalDigits(Uint128 value, char* buffer) {
  char tmp[40];
  int n = 0;
  if (value <= UINT64_MAX) {
    // Most magnitudes fit 64 bits, where division is cheap.
    // Two digits per division: half the divisions for long values.
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    uint64_t v = static_cast<uint64_t>(value);
    char* end = tmp + sizeof tmp;
    char* p = end;
    // 12345 stores 45, then 23, backwards from the end, and leaves 1 for the step below.
    while (v >= 100) {
      const unsigned pair = static_cast<unsigned>(v % 100) * 2;
      v /= 100;
      *--p = kPairs[pair + 1];
      *--p = kPairs[pair];
    }
    if (v >= 10) {
      *--p = kPairs[v * 2 + 1];
      *--p = kPairs[v * 2];
    } else {
      *--p = static_cast<char>('0' + v);
    }
    n = static_cast<int>(end - p);
    for (int i = 0; i < n; ++i) buffer[i] = p[i];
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
  // 10^39 would overflow 128 bits, so a larger n yields 10^38; a negative n yields 1.
  for (int i = 0; i < n && i < 38; ++i) v *= 10;
  return v;
}
