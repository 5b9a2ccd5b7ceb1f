// Text helpers without state: case-insensitive comparison of 8-bit and
// UTF-16 text, integer text, a UTF-16 printf, and fixed-format number,
// currency, date and time text for the regional conversions.
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <cstdint>

// Fields of a calendar time, in the order of a Windows SYSTEMTIME.
struct TimeRecord {
  uint16_t year;
  uint16_t month;
  uint16_t dayOfWeek;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
};

// n significant digits of value into digits (n + 1 bytes), the position of
// the decimal point into exponent and 1 into negative for a negative value.
// 0, 22 for bad arguments (or a value that is not finite), 12 out of memory.
int FormatExponent(char* digits, int n, int* exponent, int* negative, double value);
// a when a and b have the same sign, else -a.
int64_t AlignSign(int64_t a, int64_t b);

// Decimal (or other base, 2..36) text of value, at most 100 units.
void IntToWide(int64_t value, SQLWCHAR* output, int base);
// Decimal UTF-16 text to a 32-bit value; text that is not a number gives 0.
int32_t WideToInt(const SQLWCHAR* text);
// Base 10 "%ld" / "%lu", base 16 "0x%lx"; any other base gives null and
// leaves the buffer untouched. The buffer must hold 24 bytes.
char* FormatLong(long value, char* buffer, int base);
char* FormatULong(unsigned long value, char* buffer, int base);

// Comparisons: negative, 0 or positive. A null first argument gives 0 when
// the second is null too, else -1; a null second argument gives 1.
int CompareNoCase(const char* a, const char* b);
int CompareWideNoCase(const SQLWCHAR* a, const SQLWCHAR* b);
int CompareWideNoCaseN(const SQLWCHAR* a, const SQLWCHAR* b, int64_t n);
// text against a keyword given in its upper- and lower-case forms.
int CompareWideKeyword(const SQLWCHAR* text, const SQLWCHAR* upper, const SQLWCHAR* lower);
int CompareWideKeywordN(const SQLWCHAR* text, const SQLWCHAR* upper, const SQLWCHAR* lower,
                        int64_t n);

// Reverses an 8-bit string in place.
char* ReverseString(char* text);

// UTF-16 printf: %s (a UTF-16 string), %% and the integer conversions d, i,
// u, x, X with digits, '.' and 'l' between; an 'l' takes a long argument,
// else an int. Any other conversion is copied as text without taking an
// argument. The output must be large enough. Returns the units written.
int FormatWide(SQLWCHAR* output, const SQLWCHAR* format, ...);

// "1,234,567.89" style text of a decimal numeric text: two decimals rounded
// half up, "," thousands separator. Returns the length including the
// terminator, -3 for text that is not a decimal number, -1 when the output
// is too small.
int FormatGroupedNumber(const char* numeric, char* output, int outputSize);
// "-$1,234.50" style text. Same results.
int FormatCurrency(const char* numeric, char* output, int outputSize);
// "h:mm:ss.fff AM" with blank-padded fields; 0 when the output is too small.
int FormatTimeText(const TimeRecord* time, char* output, int outputSize);
// "m/d/yy" with a blank-padded year; 0 when the output is too small.
int FormatDateText(const TimeRecord* date, char* output, int outputSize);

int LastError();
