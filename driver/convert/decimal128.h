// Exact decimal arithmetic on the 16-byte magnitudes of numeric records:
// no value passes through floating point.
#pragma once

#include <cstdint>

#include "driver/convert/conversion_engine.h"

using Uint128 = unsigned __int128;

Uint128 NumericMagnitude(const ConvNumeric& record);
void SetNumericMagnitude(ConvNumeric* record, Uint128 magnitude);

// Decimal digits of a magnitude (0 for 0).
int DecimalDigitCount(Uint128 value);

// Writes the decimal digits of value (at least one) into buffer, which must
// hold 40 bytes; returns the digit count. No terminator.
int FormatDecimalDigits(Uint128 value, char* buffer);

// 10^n for n = 0..38.
Uint128 PowerOfTen128(int n);
