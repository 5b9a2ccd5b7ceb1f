// Interval targets (codes 13 to 25) and the reader of SQL interval literal
// text (INTERVAL, sign, quoted value, qualifier with optional precisions).
#pragma once

#include <cstdint>

#include "driver/convert/conversion_engine.h"

// What ParseIntervalText reads. fields: year, month (year-month kinds) or
// day, hour, minute, second, fraction in nanoseconds (day-time kinds). The
// caller presets the two precisions.
struct IntervalParse {
  int16_t sign = 0;  // 1 negative
  uint32_t fields[5] = {0, 0, 0, 0, 0};
  int16_t leadingPrecision = 2;
  int16_t secondsPrecision = 6;
};

// Reads an interval literal of length UTF-16 units; *kind gets the
// qualifier's kind (13 to 25). Returns 0, 20461 (fraction cut to the seconds
// precision) or 20125.
uint16_t ParseIntervalText(ConversionContext* ctx, int16_t* kind, const char16_t* text, int32_t length,
                           IntervalParse* parse);

uint16_t ConvertToIntervalTarget(ConversionContext* ctx, const uint8_t* source, int16_t sourceType,
                                 int32_t sourceLength, void* target, int16_t targetType, int32_t targetLength,
                                 int32_t* outLength, int16_t scaleOverride);

inline bool IsYearMonthInterval(int code) { return code == 13 || code == 14 || code == 19; }
