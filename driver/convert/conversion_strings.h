// The fixed texts the converters format with and parse by: the date/time and
// interval literal formats (driver string ids 393 + k, 424, 456 to 458) and
// the interval value templates (ids 20 to 32). They are kept behind these two
// functions so that the driver's string table can take them over in one place.
#pragma once

#include <cstdint>

// The 8-bit format text of a driver string id used by the text converter
// (406 to 418, 424, 456, 457, 458); null for any other id. Every format's
// conversions are fixed: callers pass exactly the arguments its id implies.
const char* ConversionFormatText(int id);

// The plain-text form of interval code k (13 to 25); null otherwise.
const char* IntervalPlainFormat(int code);

// The value template of interval kind k (13 to 25), driver string id k + 7,
// as its bytes ending at a 0 byte; null for other kinds.
//
// Template elements:
//   12 c n   optional character c (skip n + 2 bytes when absent)
//   3 c      the character c
//   2 n      a number (n > 0 exactly n digits; top bit set: at most 256 - n)
//   1 n word the name word of n characters
//   0        end
const uint8_t* IntervalValueTemplate(int kind);
