/*
 * Turns one source value of a supported type into text, narrow or wide, and fits it to the
 * caller's buffer. ConvertToText has FormatSourceText write the value into a stack buffer and
 * record in a SourceText how far the text may be shortened; CopyTextOut then trims, groups and
 * copies it by those marks. Binary sources skip both steps and go straight to the target as
 * hexadecimal. ConvertToWideText runs the narrow conversion into a scratch buffer at half the byte
 * length and widens the result. Target lengths count the terminator, while reported lengths leave
 * it out.
 */
#include "driver/convert/convert_text.h"

#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/convert/conversion_codepage.h"
#include "driver/convert/conversion_strings.h"
#include "driver/convert/convert_datetime.h"
#include "driver/convert/convert_numeric.h"
#include "driver/core/text_format.h"

namespace {

constexpr int32_t kTextBuffer = 200;

// Reads through memcpy because the source bytes may lie at any address; a cast pointer would need
// an aligned one.
template <typename T>
T ReadAs(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Decimal text of an integer, terminated; the same text as printf's %d,
// %u, %lld and %llu give. Returns the characters written.
template <typename T>
int32_t IntegerText(char* buf, T v) {
  // The longest 64-bit text has 20 characters, as in "-9223372036854775808", so the conversion
  // cannot run out of the 24 offered and the terminator still fits behind it.
  const std::to_chars_result r = std::to_chars(buf, buf + 24, v);
  *r.ptr = '\0';
  return static_cast<int32_t>(r.ptr - buf);
}

// Knows just the narrow regional code; ConvertToWideText maps its wide twin to this one before the
// call.
bool IsRegional(int16_t code) { return code == kConvRegionalChar; }
// Takes the wide code too, since ConvertToWideText passes that one on unchanged.
bool IsPlain(int16_t code) { return code == kConvChar || code == kConvWChar; }

// Removes trailing fraction zeros (and a bare ".") from a number that does
// not fit the target, then maps a lone fraction that still cannot fit to 0.
void TrimToFit(char* text, int32_t* length, int32_t targetLength) {
  int32_t n = *length;
  const char* dot = static_cast<const char*>(std::memchr(text, '.', static_cast<size_t>(n)));
  // Text with an exponent is left alone: its last zeros may belong to the exponent, as in
  // "1.5E+10".
  if (dot && !std::memchr(text, 'E', static_cast<size_t>(n))) {
    // The loop stops as soon as the text and its terminator fit: "12.3400" for a target of 6
    // becomes "12.34", while for a target of 7 it stays at "12.340".
    int32_t dotPos = static_cast<int32_t>(dot - text);
    while (n >= targetLength && n - 1 > dotPos && text[n - 1] == '0') --n;
    // A point left bare goes too, so "12.00" for a target of 4 ends as "12".
    if (n - 1 == dotPos) --n;
  }
  // With no zero before the point, a target of 2 has room for just the "." of ".5", and one of 3
  // for just the "-." of "-.5"; a plain "0" stands in for such a fragment.
  if ((targetLength <= 2 && n > 0 && text[0] == '.') ||
      (targetLength <= 3 && n > 1 && text[0] == '-' && text[1] == '.')) {
    text[0] = '0';
    n = 1;
  }
  text[n] = '\0';
  *length = n;
}

// Regional date and time text: month/day/two-digit year, 12-hour clock.
int32_t FormatRegionalTimestamp(const ConvTimestamp& ts, char* out, int32_t outSize) {
  TimeRecord rec{};
  rec.year = static_cast<uint16_t>(ts.year);
  rec.month = ts.month;
  rec.day = ts.day;
  rec.hour = ts.hour;
  rec.minute = ts.minute;
  rec.second = ts.second;
  // The fraction counts billionths of a second, so 123456789 becomes 123 milliseconds.
  rec.milliseconds = static_cast<uint16_t>(ts.fraction / 1000000);
  int date = FormatDateText(&rec, out, outSize);
  if (date <= 0) return 0;
  int32_t used = date;  // the date's terminator becomes the separating blank
  out[used - 1] = ' ';
  // The time starts right behind the blank, and its own terminator ends the joined text.
  int time = FormatTimeText(&rec, out + used, outSize - used);
  if (time <= 0) {
    // Without a time the blank turns back into the terminator and the date stands alone.
    out[used - 1] = '\0';
    return used - 1;
  }
  // Both counts include a terminator, but the first one became the blank: 9 and 9 give 17
  // characters.
  return used + time - 1;
}

// The last decimal digit found anywhere in the format, which FormatTimestamp takes as the number
// of fraction digits: "%02u.%06lu" gives 6. A format without digits gives 0.
int LastDigitInFormat(const char* format) {
  int d = 0;
  for (const char* p = format; *p; ++p)
    if (*p >= '0' && *p <= '9') d = *p - '0';
  return d;
}

// Holds up to n = 9; ten to the tenth no longer fits 32 bits. Callers check or cap their digit
// counts first.
uint32_t PowerOfTen32(int n) {
  uint32_t v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

// Timestamp text from a format of id 424 or 458 (fraction digits trimmed).
uint16_t FormatTimestamp(const ConvTimestamp& ts, const char* format, char* out, int32_t* length) {
  int d = LastDigitInFormat(format);
  if (d > 9) d = 9;
  // Scales billionths down to d digits: with d = 6 the divisor is 1000, so 123456789 prints as
  // 123456 and the remainder 789 raises the warning.
  uint32_t divisor = PowerOfTen32(9 - d);
  uint16_t msg = ts.fraction % divisor != 0 ? kMsgConvFractionCut : 0;
  // The format has to take its arguments in exactly this order and with these types, the fraction
  // as an unsigned long.
  int n = std::snprintf(out, kTextBuffer, format, static_cast<int>(ts.year), static_cast<unsigned>(ts.month),
                        static_cast<unsigned>(ts.day), static_cast<unsigned>(ts.hour),
                        static_cast<unsigned>(ts.minute), static_cast<unsigned>(ts.second),
                        static_cast<unsigned long>(ts.fraction / divisor));
  if (n < 0) n = 0;
  // snprintf returns the length the full text would have had, so the count is capped before it
  // serves as an index.
  if (n >= kTextBuffer) n = kTextBuffer - 1;
  // A closing quote is set aside during the trimming, or the zeros before it would not be at the
  // end.
  bool quoted = n > 0 && out[n - 1] == '\'';
  int end = quoted ? n - 1 : n;
  const char* dot = nullptr;
  for (int i = end - 1; i >= 0; --i)
    if (out[i] == '.') {
      dot = out + i;
      break;
    }
  // Zeros are cut just behind a point: "10:20:30.500000" ends as "10:20:30.5" and
  // "10:20:30.000000" as "10:20:30". Without a point the seconds keep their zeros.
  if (dot) {
    int dotPos = static_cast<int>(dot - out);
    while (end - 1 > dotPos && out[end - 1] == '0') --end;
    if (end - 1 == dotPos) --end;
  }
  if (quoted) out[end++] = '\'';
  out[end] = '\0';
  *length = end;
  return msg;
}

// Interval text (plain form or literal format), with its checks.
uint16_t FormatInterval(const uint8_t* source, int16_t code, int32_t sourceLength, bool plain, char* out,
                        int32_t* length) {
  ConvIntervalBuffer ib;
  std::memset(&ib, 0, sizeof ib);
  // Set before the copy: a source under 30 bytes overwrites just the first 26, and whatever lies
  // beyond keeps the values given here.
  ib.leadingPrecision = 2;
  ib.secondsPrecision = 6;
  std::memcpy(&ib, source, sourceLength >= 30 ? 30 : 26);
  const ConvInterval& iv = ib.value;
  int lead = ib.leadingPrecision;
  int secp = ib.secondsPrecision;
  bool withSeconds = code == kConvIntervalSecond || code == kConvIntervalDayToSecond ||
                     code == kConvIntervalHourToSecond || code == kConvIntervalMinuteToSecond;
  // These limits also keep the later PowerOfTen32 calls and the copy into frac within range, so
  // the check has to come first.
  if (lead < 0 || lead > 9 || (withSeconds && (secp < 0 || secp > 9))) return kMsgConvBadValue;
  char sign = iv.sign == 1 ? '-' : '+';
  uint16_t msg = 0;
  char frac[16] = "";
  if (withSeconds && secp > 0) {
    char nine[16];
    // The remainder holds the text to nine digits, padded on the left, so that its first secp
    // characters are the leading fraction digits: 120000000 at precision 3 gives ".120". At
    // precision 0 frac stays empty and no point is printed.
    std::snprintf(nine, sizeof nine, "%09u", iv.fields[4] % 1000000000u);
    frac[0] = '.';
    std::memcpy(frac + 1, nine, static_cast<size_t>(secp));
    frac[secp + 1] = '\0';
  }
  // With precision 6 the divisor is 1000, so a fraction of 123456789 loses 789 and warns. Types
  // without seconds skip the test, and with it an unchecked secp.
  if (withSeconds && iv.fields[4] % PowerOfTen32(9 - secp) != 0) msg = kMsgConvFractionCut;
  const char* format = plain ? IntervalPlainFormat(code) : ConversionFormatText(393 + code);
  if (!format) return kMsgConvNotSupported;
  unsigned long f0 = iv.fields[0], f1 = iv.fields[1], f2 = iv.fields[2], f3 = iv.fields[3];
  unsigned long leading = 0;
  unsigned up = static_cast<unsigned>(lead), us = static_cast<unsigned>(secp);
  int n = 0;
  // Field slots are shared: 0 holds years or days, 1 months or hours, 2 minutes, 3 seconds and 4
  // the fraction. Each case passes its fields from the leading one down, then the precisions, in
  // the order the format must expect; snprintf ignores surplus arguments at the end. leading
  // remembers the first field for the range check below.
  switch (code) {
    case kConvIntervalYear: case kConvIntervalDay:
      leading = f0;
      n = std::snprintf(out, kTextBuffer, format, sign, f0, up);
      break;
    case kConvIntervalMonth: case kConvIntervalHour:
      leading = f1;
      n = std::snprintf(out, kTextBuffer, format, sign, f1, up);
      break;
    case kConvIntervalMinute:
      leading = f2;
      n = std::snprintf(out, kTextBuffer, format, sign, f2, up);
      break;
    case kConvIntervalSecond:
      leading = f3;
      n = std::snprintf(out, kTextBuffer, format, sign, f3, frac, up, us);
      break;
    case kConvIntervalYearToMonth: case kConvIntervalDayToHour:
      leading = f0;
      n = std::snprintf(out, kTextBuffer, format, sign, f0, f1, up);
      break;
    case kConvIntervalDayToMinute:
      leading = f0;
      n = std::snprintf(out, kTextBuffer, format, sign, f0, f1, f2, up);
      break;
    case kConvIntervalDayToSecond:
      leading = f0;
      n = std::snprintf(out, kTextBuffer, format, sign, f0, f1, f2, f3, frac, up, us);
      break;
    case kConvIntervalHourToMinute:
      leading = f1;
      n = std::snprintf(out, kTextBuffer, format, sign, f1, f2, up);
      break;
    case kConvIntervalHourToSecond:
      leading = f1;
      n = std::snprintf(out, kTextBuffer, format, sign, f1, f2, f3, frac, up, us);
      break;
    case kConvIntervalMinuteToSecond:
      leading = f2;
      n = std::snprintf(out, kTextBuffer, format, sign, f2, f3, frac, up, us);
      break;
    default:
      return kMsgConvNotSupported;
  }
  // The leading field must fit its precision: at precision 2, 99 passes and 100 is refused.
  if (leading >= static_cast<unsigned long>(PowerOfTen32(lead))) return kMsgConvBadValue;
  if (n < 0) n = 0;
  if (n >= kTextBuffer) n = kTextBuffer - 1;
  *length = n;
  return msg;
}

// The significant digits of value as "%+#.*E" with digits - 1 decimals
// gives them (correctly rounded, ties to even), without the cost of printf:
// the digit string, the power of ten of the first digit and the sign. False
// for a digit count outside what the buffer takes.
bool ScientificDigits(double value, int digits, char* out, int* exponent10, bool* negative) {
  // At 40 digits the sign, the point and an exponent such as "e-308" still fit the 64 bytes. The
  // caller's buffer needs one byte more than the digit count.
  if (digits < 1 || digits > 40) return false;
  char buf[64];
  const std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, digits - 1);
  if (r.ec != std::errc()) return false;
  // Takes the printed form apart: -0.00125 at 3 digits is "-1.25e-03", which gives the digits
  // "125", the exponent -3 and a set sign.
  const char* p = buf;
  *negative = *p == '-';
  if (*negative) ++p;
  int nd = 0;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') out[nd++] = *p;
  out[nd] = '\0';
  // Text without an "e", such as that of an infinity, has no exponent to read.
  if (p == r.ptr) return false;
  ++p;  // 'e'
  const bool below = *p == '-';
  ++p;  // the exponent's sign
  int exponent = 0;
  for (; p < r.ptr; ++p) exponent = exponent * 10 + (*p - '0');
  *exponent10 = below ? -exponent : exponent;
  return nd == digits;
}

}  // namespace

// Writes a double with the given number of significant digits, in fixed form where that loses none
// of them, else with an exponent. *minChars gets the shortest length the text may be cut to.
uint16_t FloatToText(double value, int digits, int32_t targetLength, char* out, int32_t* length,
                     int32_t* minChars) {
  if (!std::isfinite(value)) return kMsgConvOutOfRange;
  char d[48];
  int x = 0;
  bool negative = false;
  // The slower formatter takes over for digit counts that ScientificDigits refuses.
  if (!ScientificDigits(value, digits, d, &x, &negative)) FormatDecimalExponent(value, digits, d, &x, &negative);
  // e is the number of digits before the point: 3 for 123.45, 0 for 0.5 and -1 for 0.0625.
  const int e = x + 1;
  const int nd = static_cast<int>(std::strlen(d));
  // Built in place: sign, digits with their point, then the exponent. The
  // longest text (40 digits after 39 leading zeros) stays well inside.
  char text[160];
  int n = 0;
  if (negative) text[n++] = '-';
  const int body = n;
  bool fixed = false;
  // Fixed form with the point inside the digit string: at 8 digits 123.45 has the digits
  // "12345000" and e = 3, giving "123.45000" before the zeros are trimmed.
  if (std::abs(e) < digits && e >= 0) {
    fixed = true;
    if (e == 0) {
      text[n++] = '0';
    } else {
      std::memcpy(text + n, d, static_cast<size_t>(e));
      n += e;
    }
    text[n++] = '.';
    std::memcpy(text + n, d + e, static_cast<size_t>(nd - e));
    n += nd - e;
  } else if (std::abs(e) < digits && e < 0) {
    int zeros = 0;
    while (zeros < nd && d[nd - 1 - zeros] == '0') ++zeros;
    // Leading zeros are allowed just when at least as many trailing zeros can be dropped in
    // exchange. At 17 digits 0.0625 has 14 of them and needs one, so it stays fixed; 0.05 ends in
    // ...03 and becomes "5.0000000000000003E-2".
    if (zeros >= -e) {
      fixed = true;
      text[n++] = '0';
      text[n++] = '.';
      std::memset(text + n, '0', static_cast<size_t>(-e));
      n += -e;
      std::memcpy(text + n, d, static_cast<size_t>(nd));
      n += nd;
    }
  }
  if (!fixed) {
    text[n++] = d[0];
    text[n++] = '.';
    if (nd > 1) {
      std::memcpy(text + n, d + 1, static_cast<size_t>(nd - 1));
      n += nd - 1;
    }
  }
  while (n > body && text[n - 1] == '0') --n;
  // One fraction digit stays, so 12 reads "12.0" and zero reads "0.0".
  if (n > body && text[n - 1] == '.') text[n++] = '0';
  // A fixed number may lose its fraction but not its whole part: -123.45 needs 4 characters.
  if (fixed) {
    *minChars = (e > 1 ? e : 1) + ((negative && e != 0) ? 1 : 0);
  } else {
    // "E", the exponent's sign, then its digits without leading zeros.
    char exp[16];
    int en = 0;
    exp[en++] = 'E';
    exp[en++] = e - 1 < 0 ? '-' : '+';
    en += static_cast<int>(std::to_chars(exp + en, exp + sizeof exp, std::abs(e - 1)).ptr - (exp + en));
    // One byte is kept for the terminator. "1.2345678E+20" for a target of 10 leaves 9 - 4 = 5
    // mantissa characters and gives "1.234E+20"; the digits are cut, not rounded.
    if (targetLength > 0 && n + en > targetLength - 1) {
      // Cut mantissa digits so that mantissa and exponent fit together.
      int32_t keep = targetLength - 1 - en;
      const int32_t minimum = negative ? 3 : 2;  // "d." at least, "-d."
      // If even the shortest mantissa is too long, the text stays over the limit, and *minChars
      // makes CopyTextOut refuse it.
      if (keep < minimum) keep = minimum;
      if (keep < n) n = keep;
    }
    std::memcpy(text + n, exp, static_cast<size_t>(en));
    n += en;
    *minChars = n;
  }
  if (n >= kTextBuffer) n = kTextBuffer - 1;
  std::memcpy(out, text, static_cast<size_t>(n));
  out[n] = '\0';
  *length = n;
  return 0;
}

namespace {

// A source value written as text, before it is fitted to the target.
struct SourceText {
  // CopyTextOut compares this with the formatting buffer: text still in the source is neither
  // trimmed nor grouped, since that would change the caller's data.
  const char* text;        // the formatting buffer, or the source's own text
  int32_t len = 0;
  int32_t minChars = 0;    // a target shorter than this cannot take the value
  bool trimIfLong = false;  // fraction digits may be cut to fit
  bool numberLike = false;  // regional grouping applies
  uint16_t warning = 0;     // a message that still lets the text go out
};

// Writes the source value as text into buf (text stays in place): 0, or
// the message that ends the conversion.
uint16_t FormatSourceText(const uint8_t* source, int16_t sourceType, int32_t sourceLength, int16_t targetCode,
                          int32_t targetLength, int16_t scaleOverride, char* buf, SourceText& s) {
  switch (sourceType) {
    case kConvChar:
      // The source text is used without a copy and need not be terminated, so its length alone
      // bounds it. minChars stays 0: such text may be cut anywhere.
      s.text = reinterpret_cast<const char*>(source);
      s.len = sourceLength > 0 ? sourceLength : 0;
      break;
    case kConvNumeric: {
      ConvNumeric rec;
      std::memcpy(&rec, source, sizeof rec);
      if (!NumericToText(rec, buf, kTextBuffer, scaleOverride)) return kMsgConvOutOfRange;
      s.len = static_cast<int32_t>(std::strlen(buf));
      const char* dot = std::strchr(buf, '.');
      // The part before the point has to fit: "-12.50" needs 3 characters and ".5" needs 1.
      // Without a point the whole text is needed.
      s.minChars = dot ? (dot == buf ? 1 : static_cast<int32_t>(dot - buf)) : s.len;
      s.trimIfLong = true;
      s.numberLike = true;
      break;
    }
    // The plain and the S codes both read as signed; the U codes have their own cases. An integer
    // asks for its full length, because 12345 cut to 1234 would be another number.
    case kConvLong: case kConvSLong:
      s.len = IntegerText(buf, ReadAs<int32_t>(source));
      s.minChars = s.len;
      s.numberLike = true;
      break;
    case kConvShort: case kConvSShort:
      s.len = IntegerText(buf, static_cast<int>(ReadAs<int16_t>(source)));
      s.minChars = s.len;
      s.numberLike = true;
      break;
    case kConvTinyInt: case kConvSTinyInt:
      s.len = IntegerText(buf, static_cast<int>(static_cast<int8_t>(source[0])));
      s.minChars = s.len;
      s.numberLike = true;
      break;
    case kConvBit:
      // A bit holds 0 or 1; any other byte ends the conversion.
      if (source[0] > 1) return kMsgConvBadValue;
      s.len = IntegerText(buf, static_cast<int>(source[0]));
      s.minChars = s.len;
      break;
    case kConvBigInt: case kConvSBigInt:
      s.len = IntegerText(buf, static_cast<long long>(ReadAs<int64_t>(source)));
      s.minChars = s.len;
      s.numberLike = true;
      break;
    case kConvUTinyInt:
      s.len = IntegerText(buf, static_cast<unsigned>(source[0]));
      s.minChars = s.len;
      s.numberLike = true;
      break;
    case kConvUShort:
      s.len = IntegerText(buf, static_cast<unsigned>(ReadAs<uint16_t>(source)));
      s.minChars = s.len;
      s.numberLike = true;
      break;
    case kConvULong:
      s.len = IntegerText(buf, ReadAs<uint32_t>(source));
      s.minChars = s.len;
      s.numberLike = true;
      break;
    case kConvUBigInt:
      s.len = IntegerText(buf, static_cast<unsigned long long>(ReadAs<uint64_t>(source)));
      s.minChars = s.len;
      s.numberLike = true;
      break;
    case kConvReal: case kConvDouble: {
      double v;
      int digits;
      if (sourceType == kConvReal) {
        float f = ReadAs<float>(source);
        v = f;
        digits = 8;
        // At 8 digits FLT_MAX would read 3.4028235E+38, which is above the value itself; 10 digits
        // give 3.402823466E+38. A kConvChar target keeps the 8 digits.
        if (targetCode != kConvChar && (std::fabs(f) == FLT_MAX || std::fabs(f) == FLT_MIN)) digits = 10;
      } else {
        v = ReadAs<double>(source);
        // 17 significant digits are enough to bring any double back exactly from its text.
        digits = 17;
      }
      s.warning = FloatToText(v, digits, targetLength, buf, &s.len, &s.minChars);
      if (s.warning) return s.warning;
      s.trimIfLong = true;
      // Grouping would make no sense of a mantissa and exponent, so just the fixed form qualifies.
      s.numberLike = std::strchr(buf, 'E') == nullptr;
      break;
    }
    case kConvDate: {
      ConvDate d;
      std::memcpy(&d, source, sizeof d);
      const char* format = IsPlain(targetCode) ? "%04d-%02u-%02u" : ConversionFormatText(456);
      s.len = std::snprintf(buf, kTextBuffer, format, static_cast<int>(d.year),
                            static_cast<unsigned>(d.month), static_cast<unsigned>(d.day));
      // The ten characters of "2024-01-31" must all fit; a shorter target is refused rather than
      // given part of a date.
      s.minChars = 10;
      break;
    }
    case kConvTime: {
      ConvTime t;
      std::memcpy(&t, source, sizeof t);
      const char* format = IsPlain(targetCode) ? "%02u:%02u:%02u" : ConversionFormatText(457);
      s.len = std::snprintf(buf, kTextBuffer, format, static_cast<unsigned>(t.hour),
                            static_cast<unsigned>(t.minute), static_cast<unsigned>(t.second));
      s.minChars = 8;
      break;
    }
    case kConvTimestamp: case kConvServerDateTime: {
      ConvTimestamp ts;
      if (sourceType == kConvServerDateTime) {
        int32_t days = 0, ticks = 0;
        ReadServerDateTime(source, sourceLength, &days, &ticks);
        if (!IsRegional(targetCode)) {
          s.len = FormatServerDateTimeText(days, ticks, buf, kTextBuffer);
          // A 4-byte source ends at the seconds: "2024-01-31 10:20:00" has 19 characters.
          if (sourceLength == 4 && s.len > 19) s.len = 19;
          buf[s.len] = '\0';
          s.minChars = 19;
          break;
        }
        // Regional text is built from a ConvTimestamp, so the days and ticks are decoded into one
        // and the code below serves both source types.
        std::memset(&ts, 0, sizeof ts);
        DecodeServerDateTime(days, ticks, &ts);
      } else {
        std::memcpy(&ts, source, sizeof ts);
      }
      if (IsRegional(targetCode)) {
        // minChars stays 0 here, so a short target gets cut text and a truncation message instead
        // of a refusal.
        s.len = FormatRegionalTimestamp(ts, buf, kTextBuffer);
        break;
      }
      s.warning = FormatTimestamp(ts, ConversionFormatText(IsPlain(targetCode) ? 424 : 458), buf, &s.len);
      // Date and time down to the seconds take 19 characters; just the fraction behind them may be
      // lost.
      s.minChars = 19;
      break;
    }
    case kConvMoney: {
      int64_t count = ReadMoneyCount(source, sourceLength);
      // Negated as an unsigned number, because the smallest 64-bit count has no positive signed
      // counterpart.
      uint64_t mag = count < 0 ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
      s.len = std::snprintf(buf, kTextBuffer, "%s%llu.%04llu", count < 0 ? "-" : "",
                            static_cast<unsigned long long>(mag / 10000),
                            static_cast<unsigned long long>(mag % 10000));
      // Leaves out the point and its four digits: a count of -12345 prints as "-1.2345", 7
      // characters, of which the 2 of "-1" must fit.
      s.minChars = s.len - 5;
      s.trimIfLong = true;
      break;
    }
    case kConvGuid: {
      // The first three groups are read as integers in the machine's byte order, the last eight
      // bytes one by one as they are stored.
      s.len = std::snprintf(buf, kTextBuffer, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                            ReadAs<uint32_t>(source), static_cast<unsigned>(ReadAs<uint16_t>(source + 4)),
                            static_cast<unsigned>(ReadAs<uint16_t>(source + 6)), source[8], source[9],
                            source[10], source[11], source[12], source[13], source[14], source[15]);
      // Part of a GUID is no value: the whole text must fit.
      s.minChars = s.len;
      break;
    }
    default:
      // Relies on the interval codes being consecutive from the first to the last.
      if (sourceType >= kConvIntervalYear && sourceType <= kConvIntervalMinuteToSecond) {
        s.warning = FormatInterval(source, sourceType, sourceLength, IsPlain(targetCode), buf, &s.len);
        // A cut fraction still lets the text go out; the other messages end the conversion.
        if (s.warning != 0 && s.warning != kMsgConvFractionCut) return s.warning;
        break;
      }
      return kMsgConvNotSupported;
  }
  return 0;
}

// Binary as two hexadecimal digits a byte, written straight to the target.
uint16_t BinaryToHexText(const uint8_t* source, int32_t sourceLength, char* out, int32_t targetLength,
                       int32_t* outLength) {
  static const char kHex[] = "0123456789ABCDEF";
  int32_t bytes = sourceLength > 0 ? sourceLength : 0;
  int32_t room = targetLength > 0 ? targetLength - 1 : 0;
  int32_t pairs = bytes;
  uint16_t result = 0;
  // Three bytes for a target of 6 have room for 5 characters: two pairs are written, the
  // terminator goes to index 4 and 5 is reported. Losing nothing but zero bytes counts as cut
  // padding, not as truncation.
  if (2 * bytes > room) {
    pairs = room / 2;
    result = TailHasNonZeroByte(source, pairs, bytes) ? kMsgTruncated : kMsgConvPaddingCut;
  }
  for (int32_t i = 0; i < pairs; ++i) {
    out[2 * i] = kHex[source[i] >> 4];
    out[2 * i + 1] = kHex[source[i] & 15];
  }
  // Only whole pairs are written, but the cut length is reported.
  *outLength = result ? room : 2 * bytes;
  if (targetLength > 0) out[2 * pairs] = '\0';
  return result;
}

// Fits the text to the target: cut fraction digits, regional grouping, then
// the copy with its terminator.
uint16_t CopyTextOut(SourceText& s, char* buf, int16_t sourceType, int16_t targetCode, char* out,
                     int32_t targetLength, int32_t* outLength) {
  // A negative length from a failed snprintf is treated as empty text.
  if (s.len < 0) s.len = 0;
  // Equal lengths count as too long, since the terminator needs a byte as well. Trimming comes
  // before grouping because it looks for the plain digits and point.
  if (s.trimIfLong && s.len >= targetLength && s.text == buf) TrimToFit(buf, &s.len, targetLength);

  // Regional grouping of numbers and money.
  if (IsRegional(targetCode) && s.text == buf && (s.numberLike || sourceType == kConvMoney)) {
    buf[s.len] = '\0';
    // The grouped text is built in the same buffer, behind the terminator of the plain one, and
    // then moved to the front.
    char* dest = buf + s.len + 1;
    int32_t room = kTextBuffer - s.len - 1;
    // The shared formatters count the terminator.
    int32_t n = sourceType == kConvMoney ? FormatCurrency(buf, dest, room) : FormatGroupedNumber(buf, dest, room);
    // A count of 1 or less means no text came back, and the ungrouped number stays.
    if (n > 1) {
      // The two ranges overlap when the grouped text is longer than the plain one, which memcpy
      // would not allow.
      std::memmove(buf, dest, static_cast<size_t>(n));
      s.len = n - 1;
      buf[s.len] = '\0';
    }
  }

  // Comes before anything is written to the target: a date with minChars 10 needs a target of at
  // least 11. With no target at all, a value with a minimum is refused here too.
  if (s.minChars != 0 && s.minChars > targetLength - 1) return kMsgConvOutOfRange;
  int32_t room = targetLength > 0 ? targetLength - 1 : 0;
  int32_t copy = s.len;
  uint16_t result = s.warning;
  // Truncation replaces an earlier warning such as a cut fraction. For character sources, losing
  // nothing but trailing blanks is reported as cut padding.
  if (s.len > room) {
    copy = room;
    result = kMsgTruncated;
    if (sourceType == kConvChar && !TailHasOtherByte(s.text, copy, s.len, ' ')) result = kMsgConvPaddingCut;
  }
  if (copy > 0) std::memmove(out, s.text, static_cast<size_t>(copy));
  if (targetLength > 0) out[copy] = '\0';
  *outLength = copy;
  return result;
}

}  // namespace

// Entry point for narrow targets. A message from the formatting step ends the call before
// *outLength or the target is touched; warnings travel in the SourceText and come back from
// CopyTextOut.
uint16_t ConvertToText(ConversionContext* ctx, const uint8_t* source, int16_t sourceType, int32_t sourceLength,
                       void* target, int16_t targetCode, int32_t targetLength, int32_t* outLength,
                       int16_t scaleOverride) {
  (void)ctx;
  char* out = static_cast<char*>(target);
  // A length of 0 keeps the later steps from writing through the null pointer.
  if (!out) targetLength = 0;
  // Handled first because hexadecimal text can be far longer than the formatting buffer.
  if (sourceType == kConvBinary) return BinaryToHexText(source, sourceLength, out, targetLength, outLength);
  char buf[kTextBuffer + 8];
  SourceText s{buf};
  if (const uint16_t failed =
          FormatSourceText(source, sourceType, sourceLength, targetCode, targetLength, scaleOverride, buf, s))
    return failed;
  return CopyTextOut(s, buf, sourceType, targetCode, out, targetLength, outLength);
}

// Entry point for wide targets; targetLength and *outLength count bytes here, not characters.
uint16_t ConvertToWideText(ConversionContext* ctx, const uint8_t* source, int16_t sourceType,
                           int32_t sourceLength, void* target, int16_t targetCode, int32_t targetLength,
                           int32_t* outLength, int16_t scaleOverride) {
  // Narrow character sources are not converted on this path, except that an empty one gives an
  // empty result.
  if (sourceType == kConvChar) {
    if (sourceLength == 0) {
      *outLength = 0;
      return 0;
    }
    return kMsgConvNotSupported;
  }
  if (!target) targetLength = 0;
  if (targetLength < 0) targetLength = 0;
  char stackScratch[514];
  std::vector<char> heapScratch;
  char* scratch = stackScratch;
  if (targetLength > 513) {
    try {
      heapScratch.resize(static_cast<size_t>(targetLength));
    } catch (...) {
      return kMsgOutOfMemory;
    }
    scratch = heapScratch.data();
  }
  int32_t n = 0;
  int16_t narrowCode = targetCode == kConvRegionalWChar ? kConvRegionalChar : targetCode;
  // Each wide character takes two bytes, so the narrow call gets half the length: a target of 21
  // bytes allows 10 characters, the terminator included. Below 2 bytes it gets no buffer at all.
  uint16_t msg = ConvertToText(ctx, source, sourceType, sourceLength, targetLength / 2 > 0 ? scratch : nullptr,
                               narrowCode, targetLength / 2, &n, scaleOverride);
  // With these messages there is text to deliver, so it is widened and the message is still
  // returned.
  if (msg == 0 || msg == kMsgConvPaddingCut || msg == kMsgConvFractionCut || msg == kMsgTruncated) {
    if (n >= 1) {
      // Widen into aligned memory: application buffers may lie at odd
      // addresses. The stack serves every text the stack scratch holds.
      char16_t stackWide[257];
      std::vector<char16_t> heapWide;
      char16_t* wide = stackWide;
      if (targetLength / 2 > 257) {
        try {
          heapWide.resize(static_cast<size_t>(targetLength / 2));
        } catch (...) {
          return kMsgOutOfMemory;
        }
        wide = heapWide.data();
      }
      int32_t units = ConvWiden(ctx, scratch, n, wide, targetLength / 2);
      if (units == 0) {
        // Clears the target when widening fails, so no stale content is left in it.
        std::memset(target, 0, static_cast<size_t>(targetLength));
        return CodePageFailureMessage(ctx);
      }
      // The rest of the target is cleared, as the terminator and beyond.
      std::memcpy(target, wide, static_cast<size_t>(units) * 2);
      // The narrow text kept one character for its terminator, so at least two zero bytes follow
      // the wide text.
      std::memset(static_cast<char*>(target) + 2 * units, 0, static_cast<size_t>(targetLength - 2 * units));
      *outLength = 2 * n;
    } else {
      *outLength = 0;
    }
    return msg;
  }
  *outLength = targetLength;
  // After any other message the reported length is the target's full byte size, and the target has
  // not been written.
  return msg;
}
