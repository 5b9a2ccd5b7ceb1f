/*
 * Holds the constant format texts and parsing templates for date, time and interval values, and
 * hands them out by number. Both interval format tables and the template table have 13 entries in
 * the same order, so an interval code minus 13 is the index in each. The templates are byte
 * strings put together from macros, each ending at a 0 byte. Lookups return pointers to static
 * data that callers must not free, or null for an unknown number.
 */
#include "driver/convert/conversion_strings.h"

namespace {

// Interval literal formats: the plain forms wrapped as a quoted string
// literal with doubled inner quotes.
const char* const kIntervalLiteralFormats[13] = {
    "'INTERVAL %c''%lu'' YEAR(%u)'",
    "'INTERVAL %c''%lu'' MONTH(%u)'",
    "'INTERVAL %c''%lu'' DAY(%u)'",
    "'INTERVAL %c''%lu'' HOUR(%u)'",
    "'INTERVAL %c''%lu'' MINUTE(%u)'",
    "'INTERVAL %c''%lu%s'' SECOND(%u,%u)'",
    "'INTERVAL %c''%lu-%02lu'' YEAR(%u) TO MONTH'",
    "'INTERVAL %c''%lu %02lu'' DAY(%u) TO HOUR'",
    "'INTERVAL %c''%lu %02lu:%02lu'' DAY(%u) TO MINUTE'",
    "'INTERVAL %c''%lu %02lu:%02lu:%02lu%s'' DAY(%u) TO SECOND(%u)'",
    "'INTERVAL %c''%lu:%02lu'' HOUR(%u) TO MINUTE'",
    "'INTERVAL %c''%lu:%02lu:%02lu%s'' HOUR(%u) TO SECOND(%u)'",
    "'INTERVAL %c''%lu:%02lu%s'' MINUTE(%u) TO SECOND(%u)'",
};

// Takes the same arguments, entry for entry, as the quoted forms above. The fraction's %s follows
// the seconds with no point in the format, so the string passed must bring its own. A '-', 5 and 2
// with the DAY entry give INTERVAL -'5' DAY(2).
const char* const kIntervalPlainFormats[13] = {
    "INTERVAL %c'%lu' YEAR(%u)",
    "INTERVAL %c'%lu' MONTH(%u)",
    "INTERVAL %c'%lu' DAY(%u)",
    "INTERVAL %c'%lu' HOUR(%u)",
    "INTERVAL %c'%lu' MINUTE(%u)",
    "INTERVAL %c'%lu%s' SECOND(%u,%u)",
    "INTERVAL %c'%lu-%02lu' YEAR(%u) TO MONTH",
    "INTERVAL %c'%lu %02lu' DAY(%u) TO HOUR",
    "INTERVAL %c'%lu %02lu:%02lu' DAY(%u) TO MINUTE",
    "INTERVAL %c'%lu %02lu:%02lu:%02lu%s' DAY(%u) TO SECOND(%u)",
    "INTERVAL %c'%lu:%02lu' HOUR(%u) TO MINUTE",
    "INTERVAL %c'%lu:%02lu:%02lu%s' HOUR(%u) TO SECOND(%u)",
    "INTERVAL %c'%lu:%02lu%s' MINUTE(%u) TO SECOND(%u)",
};

// Template pieces (see the header for the element language).
#define T_START 12, '+', 1, 12, '-', 1, 3, '\'', 12, '-', 1
// With the top bit set the limit is 256 minus the byte: 0xF6 is 246, hence 10.
#define T_LEAD 2, 0xF6                  // leading field: up to 10 digits
#define T_FIELD 2, 0xFE                 // hour, minute, second, month: up to 2 digits
#define T_FRACTION 12, '.', 3, 2, 0xF7  // optional "." and up to 9 fraction digits
#define T_QUOTE 3, '\''
// The skip count covers itself and the optional part: 5 + 2 is the 7 bytes from the 12 to the ')'.
// It must change whenever the part does.
#define T_PREC 12, '(', 5, 2, 0xF6, 3, ')'                           // "(p)"
// The options are nested: the outer count 10 spans all 12 bytes, the inner 3 only the 5 bytes of
// the comma and second number.
#define T_PREC2 12, '(', 10, 2, 0xF6, 12, ',', 3, 2, 0xF6, 3, ')'    // "(p[,s])"
// In the word elements the number after the 1 must equal the count of letters that follow, or the
// reader loses its place.
#define T_TO 1, 2, 'T', 'O'
#define W_YEAR 1, 4, 'Y', 'E', 'A', 'R'
#define W_MONTH 1, 5, 'M', 'O', 'N', 'T', 'H'
#define W_DAY 1, 3, 'D', 'A', 'Y'
#define W_HOUR 1, 4, 'H', 'O', 'U', 'R'
#define W_MINUTE 1, 6, 'M', 'I', 'N', 'U', 'T', 'E'
#define W_SECOND 1, 6, 'S', 'E', 'C', 'O', 'N', 'D'

// Templates begin at the sign, without the word INTERVAL. T_START allows a sign before the quote
// and a '-' just after it.
const uint8_t kYear[] = {T_START, T_LEAD, T_QUOTE, W_YEAR, T_PREC, 0};
const uint8_t kMonth[] = {T_START, T_LEAD, T_QUOTE, W_MONTH, T_PREC, 0};
const uint8_t kDay[] = {T_START, T_LEAD, T_QUOTE, W_DAY, T_PREC, 0};
const uint8_t kHour[] = {T_START, T_LEAD, T_QUOTE, W_HOUR, T_PREC, 0};
const uint8_t kMinute[] = {T_START, T_LEAD, T_QUOTE, W_MINUTE, T_PREC, 0};
const uint8_t kSecond[] = {T_START, T_LEAD, T_FRACTION, T_QUOTE, W_SECOND, T_PREC2, 0};
const uint8_t kYearToMonth[] = {T_START, T_LEAD, 3, '-', T_FIELD, T_QUOTE, W_YEAR, T_PREC, T_TO, W_MONTH, 0};
// No element stands for a blank, so the day and hour numbers are adjacent here although the
// formats print a space between them.
const uint8_t kDayToHour[] = {T_START, T_LEAD, T_FIELD, T_QUOTE, W_DAY, T_PREC, T_TO, W_HOUR, 0};
const uint8_t kDayToMinute[] = {T_START, T_LEAD, T_FIELD, 3, ':', T_FIELD, T_QUOTE,
                                W_DAY, T_PREC, T_TO, W_MINUTE, 0};
// The first T_PREC is for the leading field, the second for the seconds.
const uint8_t kDayToSecond[] = {T_START, T_LEAD, T_FIELD, 3, ':', T_FIELD, 3, ':', T_FIELD, T_FRACTION,
                                T_QUOTE, W_DAY, T_PREC, T_TO, W_SECOND, T_PREC, 0};
const uint8_t kHourToMinute[] = {T_START, T_LEAD, 3, ':', T_FIELD, T_QUOTE, W_HOUR, T_PREC, T_TO, W_MINUTE, 0};
const uint8_t kHourToSecond[] = {T_START, T_LEAD, 3, ':', T_FIELD, 3, ':', T_FIELD, T_FRACTION,
                                 T_QUOTE, W_HOUR, T_PREC, T_TO, W_SECOND, T_PREC, 0};
const uint8_t kMinuteToSecond[] = {T_START, T_LEAD, 3, ':', T_FIELD, T_FRACTION,
                                   T_QUOTE, W_MINUTE, T_PREC, T_TO, W_SECOND, T_PREC, 0};

const uint8_t* const kTemplates[13] = {kYear, kMonth, kDay, kHour, kMinute, kSecond, kYearToMonth,
                                       kDayToHour, kDayToMinute, kDayToSecond, kHourToMinute,
                                       kHourToSecond, kMinuteToSecond};

}  // namespace

const char* ConversionFormatText(int id) {
  // The id is 393 plus the interval code: code 22 is id 415, index 9, DAY TO SECOND.
  if (id >= 406 && id <= 418) return kIntervalLiteralFormats[id - 406];
  switch (id) {
    // The fraction has seven digits, so the caller passes it in units of 100 nanoseconds.
    case 424: return "%04d-%02u-%02u %02u:%02u:%02u.%07lu";
    case 456: return "'%04d%02u%02u'";
    case 457: return "'%02u:%02u:%02u'";
    case 458: return "'%04d%02u%02u %02u:%02u:%02u.%07lu'";
    default: return nullptr;
  }
}

const char* IntervalPlainFormat(int code) {
  return code >= 13 && code <= 25 ? kIntervalPlainFormats[code - 13] : nullptr;
}

const uint8_t* IntervalValueTemplate(int kind) {
  return kind >= 13 && kind <= 25 ? kTemplates[kind - 13] : nullptr;
}
