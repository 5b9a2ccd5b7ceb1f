// The converters that produce numbers (integers and bit, REAL and DOUBLE,
// NUMERIC records, money) and the number routines they and the text and
// interval converters share.
#pragma once

#include <cstdint>

#include "driver/convert/conversion_engine.h"

// Converters, called by Convert with the measured source length.
uint16_t ConvertToIntegerTarget(ConversionContext* ctx, const uint8_t* source, int16_t sourceType,
                                int32_t sourceLength, void* target, int16_t targetType, int32_t targetLength,
                                int32_t* outLength, int16_t scaleOverride);
uint16_t ConvertToFloatTarget(ConversionContext* ctx, const uint8_t* source, int16_t sourceType,
                              int32_t sourceLength, void* target, int16_t targetType, int32_t targetLength,
                              int32_t* outLength, int16_t scaleOverride);
uint16_t ConvertToNumericTarget(ConversionContext* ctx, const uint8_t* source, int16_t sourceType,
                                int32_t sourceLength, void* target, int16_t targetType, int32_t targetLength,
                                int32_t* outLength, int16_t scaleOverride);
uint16_t ConvertToMoneyTarget(ConversionContext* ctx, const uint8_t* source, int16_t sourceType,
                              int32_t sourceLength, void* target, int16_t targetType, int32_t targetLength,
                              int32_t* outLength, int16_t scaleOverride);

// Decimal text to a 64-bit integer. decimals: fraction digits kept in the
// value (0 for integers, 4 for money counts). With unsignedParse the value
// is an unsigned 64-bit number, else a signed one stored in *value's bits.
uint16_t TextToInteger(const char* text, int32_t length, uint64_t* value, int decimals, bool unsignedParse);
// Decimal text (with an optional exponent) to a double.
uint16_t TextToDouble(const char* text, int32_t length, double* value);
// Decimal text to a numeric record whose precision and scale bytes are
// already set; *outLength gets 19.
uint16_t TextToNumeric(const char* text, int32_t length, ConvNumeric* record, int32_t* outLength);
// Decimal text of a numeric record, NUL-terminated; false when it needs more
// than bufferSize bytes.
bool NumericToText(const ConvNumeric& record, char* buffer, int32_t bufferSize, int16_t scaleOverride);
double NumericToDouble(const ConvNumeric& record, int16_t scaleOverride);
// Money: the signed count of ten-thousandths of an 8-byte (high half first)
// or 4-byte value.
int64_t ReadMoneyCount(const uint8_t* source, int32_t length);
double MoneyToDouble(const uint8_t* source, int32_t length);
uint16_t DoubleToMoney(double value, int64_t* count, int significantDigits);
uint16_t DoubleToNumeric(int significantDigits, ConvNumeric* record, int32_t* outLength, double value);

// Drops leading blanks and redundant leading zeros, trailing blanks and
// trailing fraction zeros (with a "." that is left bare). Returns the new
// length; the text is rewritten in place.
int32_t TrimNumberText(char* text, int32_t length);
int32_t TrimNumberTextWide(char16_t* text, int32_t length);

// The significant digits of value as "%+#.*E" prints them: digits gets
// `count` digit characters and a terminator, *exponent10 the decimal
// exponent, *negative the sign. Independent of the C locale's radix.
void FormatDecimalExponent(double value, int count, char* digits, int* exponent10, bool* negative);

// Size in bytes of a fixed-size integer code (8, 4, 2 or 1); 0 otherwise.
int IntegerCodeSize(int16_t code);
bool IsIntegerCode(int16_t code);
