/*
 * Converts text, date/time records, server datetimes and raw bytes into date, time, timestamp or
 * server datetime targets. Nearly every source is first brought into one zeroed ConvTimestamp,
 * validated by CheckTimestampRecord, and then written in the target's layout; binary input alone
 * is copied straight through. Text is matched against small byte-coded templates, chosen by the
 * escape keyword or, for bare text, by its length. Server datetimes are decoded with era
 * arithmetic and encoded by counting days from 1753, both relative to 1900-01-01.
 */
#include "driver/convert/convert_datetime.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "driver/convert/conversion_codepage.h"
#include "driver/convert/conversion_tokens.h"
#include "util/base/calendar.h"

namespace {

// Copies the bytes out, so the source need not be aligned for T.
template <typename T>
T ReadAs(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Counts for a common year; users add the leap day themselves for months after February.
const int kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Template elements.
enum : uint8_t { kElemNumber = 2, kElemChar = 3, kElemTail = 4 };

// A view of one of the static element lists below, with size in bytes. Number and character
// elements take two bytes, a code and its argument, while kElemTail is a single byte.
struct Template {
  const uint8_t* bytes;
  int size;
};

// Templates with their quotes; plain text drops the first and the last element.
const uint8_t kDateTemplate[] = {kElemChar, '\'', kElemNumber, 4, kElemChar, '-', kElemNumber, 2,
                                 kElemChar, '-', kElemNumber, 2, kElemChar, '\''};
const uint8_t kTimeTemplate[] = {kElemChar, '\'', kElemNumber, 2, kElemChar, ':', kElemNumber, 2,
                                 kElemChar, ':', kElemNumber, 2, kElemChar, '\''};
// No element separates day and hour: the parser skips blanks before each element, and the exact
// digit count rejects a run such as 0510. A number argument with its high bit set, here 253, means
// a fraction of one to nine digits.
const uint8_t kTimestampTemplate[] = {kElemChar, '\'', kElemNumber, 4, kElemChar, '-', kElemNumber, 2,
                                      kElemChar, '-', kElemNumber, 2, kElemNumber, 2, kElemChar, ':',
                                      kElemNumber, 2, kElemChar, ':', kElemNumber, 2, kElemTail, kElemChar,
                                      '.', kElemNumber, 253, kElemChar, '\''};
const uint8_t kTimeFractionTemplate[] = {kElemChar, '\'', kElemNumber, 2, kElemChar, ':', kElemNumber, 2,
                                         kElemChar, ':', kElemNumber, 2, kElemTail, kElemChar, '.',
                                         kElemNumber, 249, kElemChar, '\''};
// Without kElemTail the point and the fraction are mandatory in this form.
const uint8_t kTimestampFractionTemplate[] = {kElemChar, '\'', kElemNumber, 4, kElemChar, '-', kElemNumber, 2,
                                              kElemChar, '-', kElemNumber, 2, kElemNumber, 2, kElemChar, ':',
                                              kElemNumber, 2, kElemChar, ':', kElemNumber, 2, kElemChar, '.',
                                              kElemNumber, 249, kElemChar, '\''};

Template TemplateOf(int kind) {
  switch (kind) {
    case kDateTimeTemplateDate: return {kDateTemplate, sizeof kDateTemplate};
    case kDateTimeTemplateTime: return {kTimeTemplate, sizeof kTimeTemplate};
    case kDateTimeTemplateTimestamp: return {kTimestampTemplate, sizeof kTimestampTemplate};
    case kDateTimeTemplateTimeFraction: return {kTimeFractionTemplate, sizeof kTimeFractionTemplate};
    default: return {kTimestampFractionTemplate, sizeof kTimestampFractionTemplate};
  }
}

int ElementSize(uint8_t code) { return code == kElemTail ? 1 : 2; }

// Sets only the date fields, from the local time zone, and leaves the time fields to the caller.
void TodayLocal(ConvTimestamp* r) {
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  r->year = static_cast<int16_t>(tmv.tm_year + 1900);
  r->month = static_cast<uint16_t>(tmv.tm_mon + 1);
  r->day = static_cast<uint16_t>(tmv.tm_mday);
}

// Leap years among 1753 .. 1752 + y.
int64_t LeapYearsSince1753(int64_t y) {
  if (y < 0) return 0;
  // b counts the century years in the range, and (b + 1) / 4 gives back those divisible by 400.
  // For y = 248, the years 1753 to 2000, this is 62 + 1 - 3 = 60.
  int64_t b = (y + 52) / 100;
  return y / 4 + (b + 1) / 4 - b;
}

// month must already be known to lie in 1 to 12, because it indexes the table.
int MonthLength(int year, int month) {
  static const int kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYearNumber(year)) return 29;
  return kLengths[month - 1];
}

// Text with only a time takes today's date, except for a date target, where it is an error. Text
// with only a date is likewise refused for a time target.
uint16_t CheckNoDate(int kind, int16_t targetType, ConvTimestamp* record) {
  if (kind == kDateTimeTemplateTime || kind == kDateTimeTemplateTimeFraction) {
    if (targetType == kConvDate) return kMsgConvBadValue;
    TodayLocal(record);
  }
  if (kind == kDateTimeTemplateDate && targetType == kConvTime) return kMsgConvBadValue;
  return 0;
}

}  // namespace

bool IsLeapYearNumber(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

uint16_t CheckTimestampRecord(const ConvTimestamp& r) {
  if (r.hour > 23 || r.minute > 59 || r.second > 59 || r.fraction > 999999999u) return kMsgConvBadTime;
  // The month is checked before MonthLength uses it as an index. The lower limit of 1753 concerns
  // only server datetimes and is applied in ConvertToDateTimeTarget.
  if (r.year > 9999 || r.month == 0 || r.month > 12) return kMsgConvBadDate;
  if (r.day == 0 || r.day > MonthLength(r.year, r.month)) return kMsgConvBadDate;
  return 0;
}

// Walks the template and the text side by side. A syntax error returns before the record is
// touched; after that the record is filled and can still be refused by the date and time checks.
uint16_t ParseDateTimeText(ConversionContext* ctx, int kind, const char16_t* text, int32_t length,
                           ConvTimestamp* record, int16_t targetType, bool plain) {
  (void)ctx;
  Template t = TemplateOf(kind);
  const uint8_t* el = t.bytes;
  const uint8_t* end = t.bytes + t.size;
  if (plain) {
    el += 2;   // the opening quote
    end -= 2;  // the closing quote
  }
  uint16_t fields[6] = {0, 0, 0, 0, 0, 0};
  // The fields run from year to second, so a text with only a time starts at index 3, the hour.
  int field = (kind == kDateTimeTemplateTime || kind == kDateTimeTemplateTimeFraction) ? 3 : 0;
  uint32_t fraction = 0;
  int32_t i = 0;
  auto skipSpace = [&] {
    while (i < length && ConvIsSpace(text[i])) ++i;
  };
  while (el < end) {
    // Blanks are allowed before every element, so "10 : 20 : 30" parses like "10:20:30".
    skipSpace();
    uint8_t code = el[0];
    if (code == kElemTail) {
      // The text may stop here, at its end if plain or at the closing quote otherwise. The
      // template then jumps past the point and fraction; if text remains, both become required.
      if ((i >= length && plain) || (i < length && text[i] == '\'')) {
        fraction = 0;
        // Skip the optional "." and fraction; a closing quote may follow.
        el += 1;
        while (el < end && !(el[0] == kElemChar && el[1] == '\'')) el += ElementSize(el[0]);
        continue;
      }
      el += 1;
      continue;
    }
    if (code == kElemChar) {
      if (i >= length || text[i] != el[1]) return kMsgConvBadValue;
      ++i;
      el += 2;
      continue;
    }
    // A number.
    int32_t start = i;
    uint64_t v = 0;
    while (i < length && text[i] >= '0' && text[i] <= '9') {
      // Only ten digits are accumulated, which cannot overflow v, but all are counted, so an
      // overlong run still fails the length tests below.
      if (i - start < 10) v = v * 10 + static_cast<uint64_t>(text[i] - '0');
      ++i;
    }
    int digits = i - start;
    uint8_t n = el[1];
    if (n & 0x80) {
      // More than nine fraction digits do not fit the fraction.
      if (digits == 0 || digits > 9) return kMsgConvBadValue;
      // Scales to billionths of a second: ".25" gives v = 25 with 2 digits, and seven
      // multiplications make it 250000000.
      for (int k = digits; k < 9; ++k) v *= 10;
      fraction = static_cast<uint32_t>(v);
    } else {
      // The width must match exactly, so a month written as "1" is refused.
      if (digits != n || field > 5) return kMsgConvBadValue;
      fields[field++] = static_cast<uint16_t>(v);
    }
    el += 2;
  }
  skipSpace();
  if (i != length) return kMsgConvBadValue;
  record->year = static_cast<int16_t>(fields[0]);
  record->month = fields[1];
  record->day = fields[2];
  record->hour = fields[3];
  record->minute = fields[4];
  record->second = fields[5];
  record->fraction = fraction;
  // Must run before the record check, which would refuse the zero month and day left by a text
  // that has only a time.
  uint16_t msg = CheckNoDate(kind, targetType, record);
  if (msg) return msg;
  return CheckTimestampRecord(*record);
}

namespace {

// The civil date of day z counted from 0000-03-01, by whole 400-year eras
// and with the leap day at the end of its year: no loop over years or
// months. Int is unsigned 32 bits for the datetime range, where the
// divisions are cheapest, else signed 64.
template <typename Int>
void CivilDate(Int era, Int dayOfEra, ConvTimestamp* r) {
  // The corrections take out the leap days gathered every 4 years, keep those the centuries lack,
  // and handle the era's last day, so that dividing by 365 gives 0 to 399. Day 693901 is era 4,
  // day 109513: (109513 - 75 + 2 - 0) / 365 = 299.
  const Int yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const Int dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Counted from March, five months span 153 days. Continuing the example, day of year 306 gives
  // (1530 + 2) / 153 = 10, which is January.
  const Int shiftedMonth = (5 * dayOfYear + 2) / 153;  // 0 is March
  const int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  // January and February close a year that began in March, so they belong to the next civil year:
  // 299 + 1600 + 1 = 1900.
  r->year = static_cast<int16_t>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
  r->month = static_cast<uint16_t>(month);
  r->day = static_cast<uint16_t>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
}

}  // namespace

void DecodeServerDateTime(int32_t days, int32_t ticks, ConvTimestamp* r) {
  constexpr int32_t kDay0 = 693901;  // 1900-01-01, counted from 0000-03-01
  if (days >= -kDay0) {
    const uint32_t z = static_cast<uint32_t>(int64_t(days) + kDay0);
    CivilDate<uint32_t>(z / 146097, z % 146097, r);
  } else {
    const int64_t z = int64_t(days) + kDay0;
    // Division truncates toward zero, so the offset makes it round down for negative z. The day
    // before 0000-03-01 has z = -1, giving era -1 and day 146096 within it.
    const int64_t era = (z - 146096) / 146097;
    CivilDate<int64_t>(era, z - era * 146097, r);
  }
  uint32_t t = static_cast<uint32_t>(ticks);
  uint32_t s = t / 300;
  r->hour = static_cast<uint16_t>(s / 3600);
  r->minute = static_cast<uint16_t>((s % 3600) / 60);
  r->second = static_cast<uint16_t>(s % 60);
  // Rounds 1/300 s ticks to milliseconds: remainders 1, 2 and 3 give 3, 7 and 10. The largest,
  // 299, gives 997, so no carry into the seconds is needed.
  uint32_t ms = ((t % 300) * 20 + 3) / 6;
  r->fraction = ms * 1000000u;
}

int FormatServerDateTimeText(int32_t days, int32_t ticks, char* buffer, int bufferSize) {
  ConvTimestamp r;
  std::memset(&r, 0, sizeof r);
  DecodeServerDateTime(days, ticks, &r);
  int n = std::snprintf(buffer, static_cast<size_t>(bufferSize), "%04d-%02u-%02u %02u:%02u:%02u.%03lu",
                        static_cast<int>(r.year), static_cast<unsigned>(r.month), static_cast<unsigned>(r.day),
                        static_cast<unsigned>(r.hour), static_cast<unsigned>(r.minute),
                        static_cast<unsigned>(r.second), static_cast<unsigned long>(r.fraction / 1000000));
  // snprintf returns the length the full text would have had, so a cut result is reported as the
  // characters actually stored. bufferSize must be at least 1.
  return n < bufferSize ? n : bufferSize - 1;
}

// The 4-byte form holds unsigned days and minutes of 2 bytes each. A minute is 60 * 300 = 18000
// ticks, so both forms leave here in the same units.
void ReadServerDateTime(const uint8_t* source, int32_t length, int32_t* days, int32_t* ticks) {
  if (length == 4) {
    *days = ReadAs<uint16_t>(source);
    *ticks = static_cast<int32_t>(ReadAs<uint16_t>(source + 2)) * 18000;
  } else {
    *days = ReadAs<int32_t>(source);
    *ticks = ReadAs<int32_t>(source + 4);
  }
}

// Returns 0, an error, or kMsgConvFractionCut when the value was stored with some time detail
// lost. A null target still gets the full conversion and its length.
uint16_t ConvertToDateTimeTarget(ConversionContext* ctx, const uint8_t* source, int16_t sourceType,
                                 int32_t sourceLength, void* target, int16_t targetType, int32_t targetLength,
                                 int32_t* outLength) {
  ConvTimestamp r;
  std::memset(&r, 0, sizeof r);
  uint16_t carried = 0;
  char16_t wideBuffer[50];
  const char16_t* wide = nullptr;
  int32_t units = 0;
  if (sourceType == kConvChar) {
    int32_t n = sourceLength > 0 ? sourceLength : 0;
    while (n > 0 && (source[n - 1] == ' ' || source[n - 1] == 0)) --n;
    units = ConvWiden(ctx, reinterpret_cast<const char*>(source), n, wideBuffer, 50);
    if (units == 0) return CodePageFailureMessage(ctx);
    wide = wideBuffer;
  } else if (sourceType == kConvWChar) {
    units = sourceLength / 2;
    wide = reinterpret_cast<const char16_t*>(source);
  }
  if (wide) {
    // Copy into aligned memory that may be edited ("T" read as a blank).
    std::u16string text(units, u'\0');
    if (units > 0) std::memcpy(text.data(), wide, static_cast<size_t>(units) * 2);
    int32_t b = 0;
    while (b < units && ConvIsSpace(text[b])) ++b;
    const char16_t* p = text.data() + b;
    int32_t n = units - b;
    bool handled = false;
    uint16_t msg = 0;
    // Text starting with a digit cannot be an escape clause, so the search is skipped.
    if (n > 0 && !(p[0] >= '0' && p[0] <= '9')) {
      int32_t content = 0, prefix = 0;
      int32_t open = ConvLocateEscapeClause(p, n, &content, &prefix);
      // ConvLocateEscapeClause returns n when there is no opening marker and a content of -1 when
      // the clause is not closed; both cases go on to the plain text path.
      if (open < n && content >= 0) {
        int32_t closeLen = open == 1 ? 1 : 4;
        // For {ts '2024-01-05 10:20:30'} the opening is 1, the content 24 and the closing 1, so
        // after is 26. Anything but blanks from there on means the text is not treated as a
        // clause.
        int32_t after = open + content + closeLen;
        int32_t k = after;
        while (k < n && ConvIsSpace(p[k])) ++k;
        if (k == n) {
          handled = true;
          // The content length includes the vendor prefix, so it is removed here before the
          // keyword is read.
          const char16_t* inner = p + open + prefix;
          int32_t innerLen = content - prefix;
          int32_t start = 0, tokenLength = 0;
          int kind = ConvNextToken(inner, innerLen, &start, &tokenLength);
          int templ = 0;
          if (kind == kConvTokenWord && ConvWordEquals(inner + start, tokenLength, "ts"))
            templ = kDateTimeTemplateTimestamp;
          else if (kind == kConvTokenWord && ConvWordEquals(inner + start, tokenLength, "t"))
            templ = kDateTimeTemplateTime;
          else if (kind == kConvTokenWord && ConvWordEquals(inner + start, tokenLength, "d"))
            templ = kDateTimeTemplateDate;
          // Any other clause is refused as a date/time value (never passed on
          // as statement text); one message for every target keeps it a data error.
          if (templ == 0) return kMsgConvEscapeKindDateTime;
          // What follows the keyword still carries its quotes, hence the full template with plain
          // set to false.
          msg = ParseDateTimeText(ctx, templ, inner + start + tokenLength, innerLen - start - tokenLength, &r,
                                  targetType, false);
        }
      }
    }
    if (!handled) {
      while (n > 7 && (p[n - 1] == ' ' || p[n - 1] == 0)) --n;
      char16_t* q = text.data() + b;
      bool rdt = ctx && ctx->reportDateTimeType;
      bool tswtz = ctx && ctx->fetchTSWTZasTimestamp;
      int templ = 0;
      // Bare text is classified by length alone: 8 units are hh:mm:ss, 10 a date, and 19 to 29 a
      // timestamp with up to nine fraction digits after the point.
      if (n == 8) {
        templ = kDateTimeTemplateTime;
      } else if (n == 10) {
        // "10:20:30.5" is also 10 units long, so a colon near the start tells it from a date, but
        // only when reportDateTimeType is set.
        templ = (rdt && (q[1] == ':' || q[2] == ':')) ? kDateTimeTemplateTimeFraction : kDateTimeTemplateDate;
      } else if (n >= 11 && n <= 16 && rdt) {
        templ = kDateTimeTemplateTimeFraction;
      } else if (n >= 19 && n <= 29) {
        templ = kDateTimeTemplateTimestamp;
        if (q[10] == 'T') q[10] = ' ';
      } else if (n == 34 && rdt && tswtz && (q[28] == '+' || q[28] == '-')) {
        // The time-zone offset is not applied: the local wall time is kept.
        templ = kDateTimeTemplateTimestampFraction;
        // 27 units hold the 19 of date and time, the point and seven fraction digits; the blank
        // and the six-unit offset behind them are dropped.
        n = 27;
        if (q[10] == 'T') q[10] = ' ';
      } else {
        return kMsgConvBadValue;
      }
      msg = ParseDateTimeText(ctx, templ, q, n, &r, targetType, true);
    }
    if (msg == kMsgConvFractionCut)
      carried = msg;
    else if (msg)
      return msg;
  } else {
    switch (sourceType) {
      case kConvDate:
        if (targetType == kConvTime) return kMsgConvNotSupported;
        // Year, month and day are the first 6 bytes of the record; the time stays zero from the
        // memset.
        std::memcpy(&r, source, 6);
        break;
      case kConvTime:
        if (targetType == kConvDate) return kMsgConvNotSupported;
        std::memcpy(&r.hour, source, 6);
        // A bare time takes today's date, so that it passes the record check and can fill a
        // timestamp or datetime target.
        TodayLocal(&r);
        break;
      case kConvTimestamp:
        std::memcpy(&r, source, 16);
        break;
      case kConvServerDateTime: {
        int32_t days = 0, ticks = 0;
        ReadServerDateTime(source, sourceLength, &days, &ticks);
        DecodeServerDateTime(days, ticks, &r);
        break;
      }
      // The bytes are taken as a record already in the target's layout and copied without going
      // through r, so none of the steps below apply.
      case kConvBinary: {
        int32_t size = targetType == kConvTimestamp ? 16 : targetType == kConvServerDateTime ? 8 : 6;
        // Both the buffer and the raw value must hold a whole record.
        if (targetLength < size || sourceLength < size) return kMsgConvOutOfRange;
        if (target) std::memcpy(target, source, static_cast<size_t>(size));
        *outLength = size;
        return 0;
      }
      default:
        return kMsgConvNotSupported;
    }
    // Only record and server datetime sources need this, as ParseDateTimeText has already checked
    // text.
    uint16_t check = CheckTimestampRecord(r);
    if (check) return check;
  }

  uint8_t* out = static_cast<uint8_t*>(target);
  switch (targetType) {
    case kConvDate: {
      // Dropping a nonzero time is reported, whereas the time target below drops the date silently
      // and reports only a lost fraction.
      uint16_t msg = (r.hour || r.minute || r.second || r.fraction) ? kMsgConvFractionCut : carried;
      if (out) std::memcpy(out, &r, 6);
      *outLength = 6;
      return msg;
    }
    case kConvTime: {
      uint16_t msg = r.fraction ? kMsgConvFractionCut : carried;
      if (out) std::memcpy(out, &r.hour, 6);
      *outLength = 6;
      return msg;
    }
    case kConvTimestamp:
      if (out) std::memcpy(out, &r, 16);
      *outLength = 16;
      return carried;
    default:
      break;
  }
  // Server datetime (8 bytes) or smalldatetime (target length 4).
  bool small = targetLength == 4;
  // An hour is 1080000 ticks. The fraction is rounded to the nearest tick: half a second gives
  // (1500000000 + 5000000) / 10000000 = 150.
  uint64_t ticks = static_cast<uint64_t>(r.hour) * 1080000u + r.minute * 18000u + r.second * 300u +
                   (static_cast<uint64_t>(r.fraction) * 3 + 5000000) / 10000000;
  uint16_t msg = carried;
  // 25920000 ticks are a full day, reached when a time such as 23:59:59.999 rounds up. The 8-byte
  // form then moves to midnight of the next day; the 4-byte form drops seconds and stays on the
  // same day.
  if (ticks == 25920000) {
    if (small) {
      if (r.second || r.fraction) msg = kMsgConvFractionCut;
    } else {
      // Must be tested before the fraction is cleared below, or the loss would go unreported.
      if (r.fraction % 1000000 != 0) msg = kMsgConvFractionCut;
      int jd = BaseDateToJulian(r.year, r.month, r.day) + 1;
      short y;
      unsigned short m, d;
      BaseJulianToDate(jd, &y, &m, &d);
      r.year = y;
      r.month = m;
      r.day = d;
      r.hour = r.minute = r.second = 0;
      r.fraction = 0;
      ticks = 0;
    }
  }
  int64_t days = 0;
  if (!(r.year == 1900 && r.month == 1 && r.day == 1)) {
    if (r.year < 1753) return kMsgConvDateOutOfRange;
    int64_t y = r.year - 1753;
    // 53691 is the number of days from 1752-12-31 to 1900-01-01. For 2000-03-01, y is 247 and the
    // sum is 90155 + 59 + 59 + 1 + 1 - 53691 = 36584.
    days = 365 * y + LeapYearsSince1753(y) + kDaysBeforeMonth[r.month - 1] + r.day +
           ((r.month > 2 && IsLeapYearNumber(r.year)) ? 1 : 0) - 53691;
  }
  if (small) {
    // The day count must fit 16 unsigned bits, which ends the range at 2079-06-06.
    if (days < 0 || days > 65535) return kMsgConvDateOutOfRange;
    // Seconds are cut, not rounded: 10:20:45 is stored as minute 620 with kMsgConvFractionCut.
    if (r.second || r.fraction) msg = kMsgConvFractionCut;
    uint16_t d16 = static_cast<uint16_t>(days);
    uint16_t minutes = static_cast<uint16_t>(r.hour * 60 + r.minute);
    if (out) {
      std::memcpy(out, &d16, 2);
      std::memcpy(out + 2, &minutes, 2);
    }
    *outLength = 4;
    return msg;
  }
  // Only detail finer than a millisecond is reported. Rounding whole milliseconds to a tick is
  // not: .001 becomes 0 ticks without a message.
  if (r.fraction % 1000000 != 0) msg = kMsgConvFractionCut;
  if (ticks != 0 || r.hour || r.minute || r.second || r.fraction)
    ticks = static_cast<uint64_t>(r.hour) * 1080000u + r.minute * 18000u + r.second * 300u +
            (static_cast<uint64_t>(r.fraction) * 3 + 5000000) / 10000000;
  int32_t d32 = static_cast<int32_t>(days);
  int32_t t32 = static_cast<int32_t>(ticks);
  if (out) {
    std::memcpy(out, &d32, 4);
    std::memcpy(out + 4, &t32, 4);
  }
  *outLength = 8;
  return msg;
}
