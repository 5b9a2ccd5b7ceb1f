// Text targets: narrow text in the client code page (1), regional narrow
// text (98), UTF-16 text (-8), regional UTF-16 text (97) and UTF-16 SQL
// literal text (the wide converter with a literal sub-code).
#pragma once

#include <cstdint>

#include "driver/convert/conversion_engine.h"

// targetCode: 1, 98, -8 (through the wide converter) or a literal sub-code.
// *outLength gets the characters written, without the terminator.
uint16_t ConvertToText(ConversionContext* ctx, const uint8_t* source, int16_t sourceType, int32_t sourceLength,
                       void* target, int16_t targetCode, int32_t targetLength, int32_t* outLength,
                       int16_t scaleOverride);

// targetCode: -8, 97 or a literal sub-code. Lengths in bytes.
uint16_t ConvertToWideText(ConversionContext* ctx, const uint8_t* source, int16_t sourceType,
                           int32_t sourceLength, void* target, int16_t targetCode, int32_t targetLength,
                           int32_t* outLength, int16_t scaleOverride);

// The text of a REAL or DOUBLE by the driver's float-to-text rule with the
// given number of significant digits, fitted to targetLength - 1 characters
// where it has to be cut; *minChars gets the characters that must fit.
// Returns 0 or 20124 (not finite).
uint16_t FloatToText(double value, int digits, int32_t targetLength, char* out, int32_t* length,
                     int32_t* minChars);
