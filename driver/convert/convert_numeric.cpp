/*
 * Converts source values into integer, floating-point, NUMERIC and money targets. Four converters
 * branch on the source type and share the readers above them: integers pass through a 64-bit
 * intermediate, text through trimming and digit parsers, NUMERIC through a 128-bit magnitude with
 * a scale, and money through a count of ten-thousandths. A result is 0, a fraction-cut warning
 * that still delivers the value, or an error that leaves the target unwritten. A null target gets
 * the same checks and just the length is reported. Some targets are also inputs, since a NUMERIC
 * target brings its wanted precision and scale.
 */
#include "driver/convert/convert_numeric.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>
#include <vector>

#include "driver/convert/conversion_codepage.h"
#include "driver/convert/decimal128.h"

namespace {

// Buffer size for number text. When NumericToText fills such a buffer, the closing zero has to fit
// in it too.
constexpr int kNumberTextMax = 623;

// Number text is parsed and printed in the C locale whatever the
// application set: the radix character is always ".".
locale_t CLocale() {
  // Created once on first use and kept for the life of the process; initialization of a
  // function-local static is thread-safe.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// Values are copied bytewise because buffers need not be aligned for T; a direct pointer cast
// would be undefined there.
template <typename T>
T ReadAs(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void WriteAs(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Intermediate integer: 64 bits and whether they are read unsigned.
struct IntValue {
  // Signed sources are stored sign-extended in two's complement, so -1 is all one bits.
  uint64_t bits = 0;
  bool isUnsigned = false;
  // The same bits mean -1 when signed and 18446744073709551615 when unsigned, so the top bit
  // counts as a sign only in the first case.
  bool negative() const { return !isUnsigned && static_cast<int64_t>(bits) < 0; }
};

// Reads an integer source (every width, bit, signed 8-bit codes).
bool ReadIntegerSource(const uint8_t* s, int16_t type, IntValue* v, uint16_t* msg) {
  *msg = 0;
  // The result tells whether the type is an integer at all, which lets callers use the call as a
  // branch condition. A bad bit value still returns true, so msg has to be checked as well.
  switch (type) {
    case kConvLong: case kConvSLong:
      // The step through int64_t extends the sign; a direct cast from a 32-bit unsigned value
      // would turn -1 into 4294967295.
      v->bits = static_cast<uint64_t>(static_cast<int64_t>(ReadAs<int32_t>(s)));
      return true;
    case kConvULong:
      v->bits = ReadAs<uint32_t>(s);
      v->isUnsigned = true;
      return true;
    case kConvShort: case kConvSShort:
      v->bits = static_cast<uint64_t>(static_cast<int64_t>(ReadAs<int16_t>(s)));
      return true;
    case kConvUShort:
      v->bits = ReadAs<uint16_t>(s);
      v->isUnsigned = true;
      return true;
    case kConvTinyInt: case kConvSTinyInt:
      v->bits = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(s[0])));
      return true;
    case kConvUTinyInt:
      v->bits = s[0];
      v->isUnsigned = true;
      return true;
    case kConvBit:
      if (s[0] > 1) {
        *msg = kMsgConvBadValue;
        return true;
      }
      v->bits = s[0];
      return true;
    case kConvBigInt: case kConvSBigInt:
      v->bits = ReadAs<uint64_t>(s);
      return true;
    case kConvUBigInt:
      v->bits = ReadAs<uint64_t>(s);
      v->isUnsigned = true;
      return true;
    default:
      return false;
  }
}

// Slot of the value in the interval record. Intervals of several fields and all other types give
// -1, which callers take as not convertible to a single number.
int SingleFieldIndex(int16_t code) {
  switch (code) {
    case kConvIntervalYear: case kConvIntervalDay: return 0;
    case kConvIntervalMonth: case kConvIntervalHour: return 1;
    case kConvIntervalMinute: return 2;
    case kConvIntervalSecond: return 3;
    default: return -1;
  }
}

// UTF-16 number text narrowed to client text (trimmed first).
uint16_t NarrowNumberText(ConversionContext* ctx, const uint8_t* source, int32_t sourceLength,
                          std::vector<char>* out) {
  out->clear();
  int32_t units = sourceLength / 2;
  // At least one element, so that data() can be passed on even for empty text.
  std::vector<char16_t> wide(units > 0 ? units : 1);
  if (units > 0) std::memcpy(wide.data(), source, static_cast<size_t>(units) * 2);
  units = TrimNumberTextWide(wide.data(), units);
  // Nothing is left after trimming. The empty result is no error here; the number parser that gets
  // it reports the bad value.
  if (units * 2 < 2) return 0;
  out->resize(kNumberTextMax);
  bool overflow = false;
  int32_t n = ConvNarrow(ctx, wide.data(), units, out->data(), kNumberTextMax, false, &overflow);
  if (n <= 0) {
    out->clear();
    return CodePageFailureMessage(ctx);
  }
  out->resize(n);
  return 0;
}

// Double to the intermediate integer (the double path).
uint16_t DoubleToInt(double d, bool bitTarget, IntValue* v) {
  // The limits are 2^64 and -2^63, both exact as doubles. They are tested first because casting an
  // out-of-range double to an integer is undefined.
  if (!std::isfinite(d) || d >= 18446744073709551616.0 || d < -9223372036854775808.0) return kMsgConvOutOfRange;
  // Without this, -0.5 would be truncated to 0 and accepted as a bit.
  if (bitTarget && d < 0) return kMsgConvOutOfRange;
  double whole = std::trunc(d);
  uint16_t msg = whole != d ? kMsgConvFractionCut : 0;
  // Values from 2^63 up do not fit int64_t and are kept as unsigned; the rest go through the
  // signed cast so that negative ones come out right.
  if (whole >= 9223372036854775808.0) {
    v->bits = static_cast<uint64_t>(whole);
    v->isUnsigned = true;
  } else {
    v->bits = static_cast<uint64_t>(static_cast<int64_t>(whole));
    v->isUnsigned = false;
  }
  return msg;
}

// Stores the intermediate value in the target's width after a range check. The check also runs for
// a null target, so a call that asks just for the length gets the same error.
uint16_t StoreInteger(const IntValue& v, void* target, int16_t targetType, int32_t* outLength) {
  bool neg = v.negative();
  int64_t s = static_cast<int64_t>(v.bits);
  uint64_t u = v.bits;
  // An unsigned value above INT64_MAX would look negative in s, so it is refused before the
  // comparison with hi.
  auto inSigned = [&](int64_t lo, int64_t hi) {
    if (neg) return s >= lo;
    if (v.isUnsigned && u > static_cast<uint64_t>(INT64_MAX)) return false;
    return s <= hi;
  };
  // A negative value is refused first, since its bits read as a huge unsigned number.
  auto inUnsigned = [&](uint64_t hi) { return !neg && u <= hi; };
  int size = IntegerCodeSize(targetType);
  switch (targetType) {
    case kConvBigInt: case kConvSBigInt:
      if (!inSigned(INT64_MIN, INT64_MAX)) return kMsgConvOutOfRange;
      if (target) WriteAs<int64_t>(target, s);
      break;
    case kConvUBigInt:
      if (neg) return kMsgConvOutOfRange;
      if (target) WriteAs<uint64_t>(target, u);
      break;
    case kConvLong: case kConvSLong:
      if (!inSigned(INT32_MIN, INT32_MAX)) return kMsgConvOutOfRange;
      if (target) WriteAs<int32_t>(target, static_cast<int32_t>(s));
      break;
    case kConvULong:
      if (!inUnsigned(UINT32_MAX)) return kMsgConvOutOfRange;
      if (target) WriteAs<uint32_t>(target, static_cast<uint32_t>(u));
      break;
    case kConvShort: case kConvSShort:
      if (!inSigned(INT16_MIN, INT16_MAX)) return kMsgConvOutOfRange;
      if (target) WriteAs<int16_t>(target, static_cast<int16_t>(s));
      break;
    case kConvUShort:
      if (!inUnsigned(UINT16_MAX)) return kMsgConvOutOfRange;
      if (target) WriteAs<uint16_t>(target, static_cast<uint16_t>(u));
      break;
    case kConvTinyInt: case kConvSTinyInt:
      if (!inSigned(INT8_MIN, INT8_MAX)) return kMsgConvOutOfRange;
      if (target) WriteAs<int8_t>(target, static_cast<int8_t>(s));
      break;
    case kConvUTinyInt:
      if (!inUnsigned(UINT8_MAX)) return kMsgConvOutOfRange;
      if (target) WriteAs<uint8_t>(target, static_cast<uint8_t>(u));
      break;
    case kConvBit:
      if (!inUnsigned(1)) return kMsgConvOutOfRange;
      if (target) WriteAs<uint8_t>(target, static_cast<uint8_t>(u));
      break;
    default:
      return kMsgConvNotSupported;
  }
  *outLength = size;
  return 0;
}

// True for two codes of the same width when at least one is a plain code without stated
// signedness. Such pairs are copied bit for bit; a signed and an unsigned code that are both
// explicit go through the range check. The 8-byte codes are in no group and are range-checked too.
bool SameWidthPlainSibling(int16_t a, int16_t b) {
  auto group = [](int16_t c) {
    switch (c) {
      case kConvLong: case kConvSLong: case kConvULong: return 4;
      case kConvShort: case kConvSShort: case kConvUShort: return 2;
      case kConvTinyInt: case kConvSTinyInt: case kConvUTinyInt: return 1;
      default: return 0;
    }
  };
  int g = group(a);
  if (g == 0 || g != group(b)) return false;
  auto plain = [](int16_t c) { return c == kConvLong || c == kConvShort || c == kConvTinyInt; };
  return plain(a) || plain(b);
}

// These powers are exact as doubles, so dividing an exact integer by one of them rounds just once.
const double kPow10[16] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

bool HasExponent(const char* t, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    if (t[i] == 'e' || t[i] == 'E') return true;
  return false;
}

}  // namespace

// A size of 0 marks a code that is no integer, and IsIntegerCode relies on that.
int IntegerCodeSize(int16_t code) {
  switch (code) {
    case kConvUBigInt: case kConvSBigInt: case kConvBigInt: return 8;
    case kConvULong: case kConvSLong: case kConvLong: return 4;
    case kConvUShort: case kConvSShort: case kConvShort: return 2;
    case kConvUTinyInt: case kConvSTinyInt: case kConvTinyInt: case kConvBit: return 1;
    default: return 0;
  }
}

bool IsIntegerCode(int16_t code) { return IntegerCodeSize(code) != 0; }

// ---------------------------------------------------------------------------
// Number routines

namespace {

// One body for the 8-bit and the UTF-16 text.
template <typename Unit>
int32_t TrimNumberUnits(Unit* text, int32_t length) {
  // Works in place and returns the new length without writing a terminator. For example " -007.500
  // " becomes "-7.5" and "000" becomes "0".
  int32_t b = 0;
  while (b < length && text[b] == ' ') ++b;
  int32_t e = length;
  while (e > b && text[e - 1] == ' ') --e;
  // Trailing zeros of a fraction, then a bare ".".
  int32_t dot = -1;
  for (int32_t i = b; i < e; ++i)
    if (text[i] == '.') {
      dot = i;
      break;
    }
  // Zeros are cut only if nothing but digits follows the point. In "1.5E10" the last zero belongs
  // to the exponent, and cutting it would leave 1.5E1.
  if (dot >= 0) {
    bool allDigits = true;
    for (int32_t i = dot + 1; i < e; ++i)
      if (text[i] < '0' || text[i] > '9') allDigits = false;
    if (allDigits) {
      while (e > dot + 1 && text[e - 1] == '0') --e;
      if (e == dot + 1) --e;
    }
  }
  // Redundant leading zeros: one remains before a non-digit or at the end.
  int32_t signEnd = b;
  if (signEnd < e && (text[signEnd] == '-' || text[signEnd] == '+')) ++signEnd;
  int32_t z = signEnd;
  while (z + 1 < e && text[z] == '0' && text[z + 1] >= '0' && text[z + 1] <= '9') ++z;
  // The sign and the remaining digits are moved to the front. The write position does not pass the
  // read position, so nothing is overwritten before it is read.
  int32_t n = 0;
  for (int32_t i = b; i < signEnd; ++i) text[n++] = text[i];
  for (int32_t i = z; i < e; ++i) text[n++] = text[i];
  return n;
}

}  // namespace

int32_t TrimNumberText(char* text, int32_t length) { return TrimNumberUnits(text, length); }

int32_t TrimNumberTextWide(char16_t* text, int32_t length) { return TrimNumberUnits(text, length); }

// Reads decimal text as an integer scaled by 10^decimals. With decimals 4, "12.34567" gives 123456
// and a fraction warning for the 7. A signed result is returned as two's complement in the
// unsigned value.
uint16_t TextToInteger(const char* text, int32_t length, uint64_t* value, int decimals, bool unsignedParse) {
  if (length <= 0) return kMsgConvBadValue;
  // Trimming edits the text in place, so it works on a copy.
  std::vector<char> buf(text, text + length);
  int32_t n = length;
  if (buf[0] == ' ' || buf[n - 1] == '-' || buf[n - 1] == ' ') {
    n = TrimNumberText(buf.data(), n);
    if (n == 0) return kMsgConvBadValue;
  }
  int32_t i = 0;
  bool negative = false;
  if (buf[i] == '+' || buf[i] == '-') {
    negative = buf[i] == '-';
    ++i;
  }
  uint64_t v = 0;
  bool seenDot = false;
  int kept = 0;
  bool anyDigit = false;
  uint16_t msg = 0;
  // This is INT64_MAX / 10. One more digit can pass the signed limit but still fits 64 bits, and
  // the checks after the loop catch it there.
  const uint64_t kSignedLimit = 922337203685477580ULL;
  auto addDigit = [&](int d) -> bool {
    if (unsignedParse) {
      // 18446744073709551615 is the largest unsigned value: its first nineteen digits may be
      // followed by 5 at most.
      if (v > 1844674407370955161ULL || (v == 1844674407370955161ULL && d > 5)) return false;
    } else if (v > kSignedLimit) {
      return false;
    }
    v = v * 10 + static_cast<uint64_t>(d);
    return true;
  };
  for (; i < n; ++i) {
    char c = buf[i];
    if (c == '.') {
      if (seenDot) return kMsgConvBadValue;
      seenDot = true;
      continue;
    }
    if (c < '0' || c > '9') return kMsgConvBadValue;
    anyDigit = true;
    if (seenDot) {
      // Dropped digits are still checked above to be digits, and dropped zeros raise no warning.
      if (kept >= decimals) {
        if (c != '0') msg = kMsgConvFractionCut;
        continue;
      }
      ++kept;
    }
    if (!addDigit(c - '0')) return kMsgConvOutOfRange;
  }
  if (!anyDigit) return kMsgConvBadValue;
  // Missing fraction digits are filled with zeros: "12.3" with decimals 4 goes from 123 to 123000.
  for (; kept < decimals; ++kept)
    if (!addDigit(0)) return kMsgConvOutOfRange;
  if (negative) {
    // In unsigned mode a minus sign is accepted just in front of zero.
    if (unsignedParse && v != 0) return kMsgConvOutOfRange;
    // A magnitude of exactly 2^63 is allowed because it is INT64_MIN once negated.
    if (v > 9223372036854775808ULL) return kMsgConvOutOfRange;
    *value = static_cast<uint64_t>(0) - v;
  } else {
    if (!unsignedParse && v > static_cast<uint64_t>(INT64_MAX)) return kMsgConvOutOfRange;
    *value = v;
  }
  return msg;
}

uint16_t TextToDouble(const char* text, int32_t length, double* value) {
  std::vector<char> buf(text, text + (length > 0 ? length : 0));
  int32_t n = TrimNumberText(buf.data(), static_cast<int32_t>(buf.size()));
  // The limit applies to the trimmed text, so surrounding blanks and redundant zeros do not count
  // against it.
  if (n >= 622) return kMsgConvOutOfRange;
  if (n == 0) return kMsgConvBadValue;
  // Only plain decimal forms: no "inf", "nan" or hexadecimal floats.
  for (int32_t i = 0; i < n; ++i) {
    char c = buf[i];
    if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E'))
      return kMsgConvBadValue;
  }
  // strtod_l needs a terminated string, which the trimmed buffer is not yet.
  buf.resize(n);
  buf.push_back('\0');
  char* end = nullptr;
  // A successful strtod_l leaves errno alone, so an old ERANGE would otherwise be taken for a new
  // one.
  errno = 0;
  double d = strtod_l(buf.data(), &end, CLocale());
  // The whole text must be used. For "1e" or "1-2" the parser stops early, and that makes the
  // value bad.
  if (end != buf.data() + n || end == buf.data()) return kMsgConvBadValue;
  // Overflow, or a non-zero value lost entirely, is out of range; a value
  // that reads as a subnormal double is kept.
  if (errno == ERANGE && (std::isinf(d) || d == 0)) return kMsgConvOutOfRange;
  *value = d;
  return 0;
}

// Takes precision and scale from the record as limits and fills in its sign and magnitude. An
// exponent is first resolved into plain digits, so the digit loop below handles a single form and
// no binary floating point is involved.
uint16_t TextToNumeric(const char* text, int32_t length, ConvNumeric* record, int32_t* outLength) {
  std::string mant(text, text + (length > 0 ? length : 0));
  // An exponent moves the "." of the mantissa.
  size_t epos = mant.find_first_of("eE");
  if (epos != std::string::npos) {
    std::string expText = mant.substr(epos + 1);
    mant.resize(epos);
    uint64_t ev = 0;
    size_t eb = 0;
    while (eb < expText.size() && expText[eb] == ' ') ++eb;
    bool eneg = eb < expText.size() && expText[eb] == '-';
    uint16_t em = TextToInteger(expText.data() + eb, static_cast<int32_t>(expText.size() - eb), &ev, 0, !eneg);
    // A fraction in the exponent, as in "1E2.5", is an error here and not a warning.
    if (em == kMsgConvFractionCut) return kMsgConvBadValue;
    if (em != 0) return em;
    int64_t e = static_cast<int64_t>(ev);
    if (e < INT16_MIN || e > INT16_MAX) return kMsgConvBadValue;
    // Split the mantissa into sign, digits and the position of the point.
    size_t b = 0;
    while (b < mant.size() && mant[b] == ' ') ++b;
    std::string sign;
    if (b < mant.size() && (mant[b] == '-' || mant[b] == '+')) sign = mant[b++];
    std::string digits;
    // -1 means no point seen yet. A second "." fails the first test in the loop and ends as a bad
    // value.
    int64_t point = -1;
    for (size_t i = b; i < mant.size(); ++i) {
      char c = mant[i];
      if (c == '.' && point < 0) {
        point = static_cast<int64_t>(digits.size());
      } else if (c >= '0' && c <= '9') {
        digits += c;
      } else if (c == ' ') {
        continue;
      } else {
        return kMsgConvBadValue;
      }
    }
    if (digits.empty()) return kMsgConvBadValue;
    if (point < 0) point = static_cast<int64_t>(digits.size());
    // Three outcomes follow: "1.25E1" moves the point from 1 to 2 and gives "12.5", "1.25E2" gives
    // "125", and "1.25E-2" moves it to -1 and gives "0.0125".
    point += e;
    std::string moved;
    if (point <= 0) {
      // Bounds the run of zeros before it is built, since an exponent can be as low as -32768.
      if (-point > 622) return kMsgConvOutOfRange;
      moved = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (point >= static_cast<int64_t>(digits.size())) {
      if (point > 622) return kMsgConvOutOfRange;
      moved = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    } else {
      moved = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    mant = sign + moved;
    if (mant.size() > 622) return kMsgConvOutOfRange;
  }
  std::vector<char> buf(mant.begin(), mant.end());
  int32_t n = static_cast<int32_t>(buf.size());
  int32_t i = 0;
  while (i < n && buf[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (buf[i] == '-' || buf[i] == '+')) {
    negative = buf[i] == '-';
    ++i;
  }
  // The sign is taken off before trimming, so blanks between the sign and the digits are removed
  // as well.
  int32_t m = TrimNumberText(buf.data() + i, n - i);
  const char* t = buf.data() + i;
  int p = record->precision;
  int s = record->scale;
  Uint128 mag = 0;
  int intDigits = 0;
  int fracDigits = 0;
  bool anyDigit = false;
  bool seenDot = false;
  uint16_t msg = 0;
  for (int32_t k = 0; k < m; ++k) {
    char c = t[k];
    if (c == '.') {
      if (seenDot) return kMsgConvBadValue;
      seenDot = true;
      continue;
    }
    if (c < '0' || c > '9') return kMsgConvBadValue;
    anyDigit = true;
    if (!seenDot) {
      if (intDigits == 0 && c == '0') continue;  // leading zeros do not count
      // A record with precision 5 and scale 2 has room for three integer digits: "123.456" is
      // accepted, "1234" is out of range.
      if (intDigits >= p - s) return kMsgConvOutOfRange;
      ++intDigits;
    } else {
      // Trailing zeros were trimmed before, so a number with digits beyond the scale really loses
      // value. "1.50" at scale 1 raises no warning.
      if (fracDigits >= s) {
        // Dropped, but the rest must still be digits: "1.2.3" is no number.
        msg = kMsgConvFractionCut;
        continue;
      }
      ++fracDigits;
    }
    mag = mag * 10 + static_cast<unsigned>(c - '0');
  }
  if (!anyDigit) return kMsgConvBadValue;
  // Brings the magnitude to the full scale: "1.5" at scale 3 is stored as 1500.
  for (; fracDigits < s; ++fracDigits) mag *= 10;
  // A sign of 1 stands for positive and 0 for negative. Zero is stored as positive, even for "-0"
  // or when all its digits were cut.
  record->sign = (negative && mag != 0) ? 0 : 1;
  SetNumericMagnitude(record, mag);
  if (outLength) *outLength = 19;
  return msg;
}

// Prints the magnitude with the point set by the scale, or by the override if one is given. The
// result is false, with the buffer untouched, when the text and its closing zero do not fit.
bool NumericToText(const ConvNumeric& record, char* buffer, int32_t bufferSize, int16_t scaleOverride) {
  int scale = scaleOverride != kNoScaleOverride ? scaleOverride : record.scale;
  Uint128 mag = NumericMagnitude(record);
  char digits[48];
  int nd = FormatDecimalDigits(mag, digits);
  // Zero is treated as having no digits, so the padding below produces ".00" for scale 2.
  if (mag == 0) nd = 0;
  std::string out;
  if (record.sign == 0 && mag != 0) out += '-';
  if (scale > 0) {
    std::string d(digits, digits + nd);
    // Padding gives at least as many digits as the scale: 5 at scale 3 becomes "005" and prints as
    // ".005", without a zero before the point.
    if (static_cast<int>(d.size()) < scale) d.insert(0, static_cast<size_t>(scale) - d.size(), '0');
    out += d.substr(0, d.size() - static_cast<size_t>(scale));
    out += '.';
    out += d.substr(d.size() - static_cast<size_t>(scale));
  } else {
    if (nd == 0) {
      out += '0';
    } else {
      out.append(digits, static_cast<size_t>(nd));
      // A negative scale stands for whole zeros behind the digits: 12 at scale -3 prints as
      // "12000".
      if (scale < 0) out.append(static_cast<size_t>(-scale), '0');
    }
  }
  if (static_cast<int32_t>(out.size()) + 1 > bufferSize) return false;
  std::memcpy(buffer, out.c_str(), out.size() + 1);
  return true;
}

double NumericToDouble(const ConvNumeric& record, int16_t scaleOverride) {
  int s = scaleOverride != kNoScaleOverride ? (scaleOverride < 0 ? 0 : scaleOverride) : record.scale;
  if (s > 38) s = 38;
  Uint128 mag = NumericMagnitude(record);
  if (mag == 0) return 0.0;
  double sign = record.sign == 0 ? -1.0 : 1.0;
  // Below 2^53 the magnitude is exact as a double, and so is the power of ten, so the quotient is
  // correctly rounded. For example 12345 at scale 2 is 12345 / 100.
  if (mag < (static_cast<Uint128>(1) << 53) && s >= 0 && s <= 15) {
    double d = static_cast<double>(static_cast<uint64_t>(mag));
    return sign * (s == 0 ? d : d / kPow10[s]);
  }
  // Correctly rounded through the decimal text.
  ConvNumeric copy = record;
  // The text is made without a sign because the sign is multiplied in afterwards.
  copy.sign = 1;
  char text[64];
  if (!NumericToText(copy, text, sizeof text, static_cast<int16_t>(s))) return 0.0;
  return sign * strtod_l(text, nullptr, CLocale());
}

// Returns the amount in ten-thousandths, so 12.34 is 123400. The 4-byte form is one integer; the
// 8-byte form holds the high half first and then the low half, whatever the byte order inside
// them.
int64_t ReadMoneyCount(const uint8_t* source, int32_t length) {
  if (length == 4) return ReadAs<int32_t>(source);
  int32_t high = ReadAs<int32_t>(source);
  uint32_t low = ReadAs<uint32_t>(source + 4);
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
}

double MoneyToDouble(const uint8_t* source, int32_t length) {
  return static_cast<double>(ReadMoneyCount(source, length)) / 10000.0;
}

// Splits a finite value into count significant digits and a power of ten: 1234.5 with count 5
// prints as "+1.2345E+03" and gives "12345" and 3. The digits buffer needs count + 1 bytes.
void FormatDecimalExponent(double value, int count, char* digits, int* exponent10, bool* negative) {
  char buf[64];
  // The "+" flag guarantees a sign in buf[0], which the code below reads and then skips.
  std::snprintf(buf, sizeof buf, "%+#.*E", count - 1, value);
  *negative = buf[0] == '-';
  int nd = 0;
  const char* p = buf + 1;
  while (*p && *p != 'E') {
    // Taking just digits drops the radix character, which snprintf prints as the application's
    // locale has it.
    if (*p >= '0' && *p <= '9' && nd < count) digits[nd++] = *p;
    ++p;
  }
  digits[nd] = '\0';
  *exponent10 = *p == 'E' ? std::atoi(p + 1) : 0;
}

uint16_t DoubleToMoney(double value, int64_t* count, int significantDigits) {
  // The largest count, 9223372036854775807, stands for 922337203685477.5807; greater amounts would
  // overflow it.
  if (!std::isfinite(value) || std::fabs(value) >= 922337203685477.6) return kMsgConvOutOfRange;
  // The clamp keeps the printed number within the local buffers and guarantees at least one digit.
  if (significantDigits < 1) significantDigits = 1;
  if (significantDigits > 40) significantDigits = 40;
  char digits[48];
  int x = 0;
  bool neg = false;
  FormatDecimalExponent(value, significantDigits, digits, &x, &neg);
  // digits d0.d1d2... x 10^x; the count keeps 4 decimals, truncated.
  uint64_t c = 0;
  uint16_t msg = 0;
  int nd = static_cast<int>(std::strlen(digits));
  // For 12.34567 printed to 7 digits x is 1. The digits 1 to 6 have powers 1 to -4 and add up to
  // 123456; the 7 has power -5 and just raises the warning.
  for (int i = 0; i < nd; ++i) {
    int pos = x - i;  // power of ten of this digit
    if (pos >= -4) {
      uint64_t mult = 1;
      for (int k = 0; k < pos + 4; ++k) mult *= 10;
      c += static_cast<uint64_t>(digits[i] - '0') * mult;
    } else if (digits[i] != '0') {
      msg = kMsgConvFractionCut;
    }
  }
  *count = neg ? -static_cast<int64_t>(c) : static_cast<int64_t>(c);
  return msg;
}

uint16_t DoubleToNumeric(int significantDigits, ConvNumeric* record, int32_t* outLength, double value) {
  if (!std::isfinite(value)) return kMsgConvOutOfRange;
  // The shortest text that reads back as the value (of a REAL as a single),
  // cut at the target's scale like every other numeric target: digits
  // dropped there are a fractional truncation, never a rounding.
  char text[64];
  // A single-precision 0.1 widened to double prints as 0.10000000149011612. Narrowed back to
  // float, its shortest text is "0.1".
  const std::to_chars_result r = significantDigits <= 8
                                     ? std::to_chars(text, text + sizeof text - 1, static_cast<float>(value))
                                     : std::to_chars(text, text + sizeof text - 1, value);
  if (r.ec != std::errc()) return kMsgConvOutOfRange;
  *r.ptr = '\0';
  // to_chars may choose the exponent form, such as 1e+20, which TextToNumeric resolves.
  return TextToNumeric(text, static_cast<int32_t>(r.ptr - text), record, outLength);
}

// ---------------------------------------------------------------------------
// Integer converter

uint16_t ConvertToIntegerTarget(ConversionContext* ctx, const uint8_t* source, int16_t sourceType,
                                int32_t sourceLength, void* target, int16_t targetType, int32_t targetLength,
                                int32_t* outLength, int16_t scaleOverride) {
  (void)targetLength;
  int size = IntegerCodeSize(targetType);
  bool bitTarget = targetType == kConvBit;
  // Same type or plain sibling: the bytes are copied without a range check, so a plain -1 arrives
  // in an unsigned target of that width with the same bits.
  if (sourceType == targetType || SameWidthPlainSibling(sourceType, targetType)) {
    if (target) std::memcpy(target, source, static_cast<size_t>(size));
    *outLength = size;
    return 0;
  }
  if (sourceType == kConvBinary) {
    // Binary data is taken as the raw target value, so its length must match the target's size
    // exactly.
    if (sourceLength != size) return kMsgConvOutOfRange;
    if (target) std::memcpy(target, source, static_cast<size_t>(size));
    *outLength = size;
    return 0;
  }
  IntValue v;
  uint16_t msg = 0;
  if (ReadIntegerSource(source, sourceType, &v, &msg)) {
    if (msg) return msg;
    return StoreInteger(v, target, targetType, outLength);
  }
  int field = SingleFieldIndex(sourceType);
  if (field >= 0) {
    if (bitTarget) return kMsgConvNotSupported;
    ConvInterval iv;
    std::memcpy(&iv, source, sizeof iv);
    // The field is unsigned 32-bit, so it fits int64_t and the negation below cannot overflow.
    int64_t x = iv.fields[field];
    if (iv.sign != 0) x = -x;
    v.bits = static_cast<uint64_t>(x);
    if (sourceType == kConvIntervalSecond && iv.fields[4] != 0) msg = kMsgConvFractionCut;
    uint16_t r = StoreInteger(v, target, targetType, outLength);
    // An error from the store outranks the fraction warning.
    return r ? r : msg;
  }
  if (sourceType == kConvMoney) {
    int64_t count = ReadMoneyCount(source, sourceLength);
    // Division truncates toward zero: a count of -12345 gives -1, and the remainder raises the
    // warning.
    v.bits = static_cast<uint64_t>(count / 10000);
    msg = count % 10000 != 0 ? kMsgConvFractionCut : 0;
    uint16_t r = StoreInteger(v, target, targetType, outLength);
    return r ? r : msg;
  }
  if (sourceType == kConvReal || sourceType == kConvDouble) {
    double d = sourceType == kConvReal ? ReadAs<float>(source) : ReadAs<double>(source);
    msg = DoubleToInt(d, bitTarget, &v);
    // A fraction cut goes on to the store; an out-of-range result has left v unset.
    if (msg == kMsgConvOutOfRange) return msg;
    uint16_t r = StoreInteger(v, target, targetType, outLength);
    return r ? r : msg;
  }
  // Text sources.
  std::vector<char> text;
  if (sourceType == kConvNumeric) {
    ConvNumeric rec;
    std::memcpy(&rec, source, sizeof rec);
    text.resize(kNumberTextMax);
    // NUMERIC is printed and then parsed on the shared text path, where the fraction is cut just
    // as for character data.
    if (!NumericToText(rec, text.data(), kNumberTextMax, scaleOverride)) return kMsgConvOutOfRange;
    text.resize(std::strlen(text.data()));
  } else if (sourceType == kConvWChar) {
    msg = NarrowNumberText(ctx, source, sourceLength, &text);
    if (msg) return msg;
  } else if (sourceType == kConvChar) {
    text.assign(source, source + (sourceLength > 0 ? sourceLength : 0));
  } else {
    return kMsgConvNotSupported;
  }
  int32_t n = static_cast<int32_t>(text.size());
  int32_t first = 0;
  while (first < n && text[first] == ' ') ++first;
  // Text with an exponent goes through double, so digits beyond its 53 bits are lost; plain text
  // is parsed exactly.
  if (HasExponent(text.data(), n)) {
    double d = 0;
    msg = TextToDouble(text.data(), n, &d);
    if (msg) return msg;
    msg = DoubleToInt(d, bitTarget, &v);
    if (msg == kMsgConvOutOfRange) return msg;
  } else {
    // Text without a minus sign is parsed as unsigned so that values up to 18446744073709551615
    // are reachable. This is why leading blanks had to be skipped first.
    bool unsignedParse = !(first < n && text[first] == '-');
    msg = TextToInteger(text.data() + first, n - first, &v.bits, 0, unsignedParse);
    if (msg != 0 && msg != kMsgConvFractionCut) return msg;
    v.isUnsigned = unsignedParse;
    // Matches the rule for doubles: "-0.5" would otherwise be stored as bit 0 with just a warning.
    if (msg == kMsgConvFractionCut && bitTarget && !unsignedParse) return kMsgConvOutOfRange;
  }
  uint16_t r = StoreInteger(v, target, targetType, outLength);
  return r ? r : msg;
}

// ---------------------------------------------------------------------------
// Floating-point converter

uint16_t ConvertToFloatTarget(ConversionContext* ctx, const uint8_t* source, int16_t sourceType,
                              int32_t sourceLength, void* target, int16_t targetType, int32_t targetLength,
                              int32_t* outLength, int16_t scaleOverride) {
  (void)targetLength;
  double d = 0;
  IntValue v;
  uint16_t msg = 0;
  // Copying keeps the bits, so infinities and subnormal singles get through that the range check
  // below would refuse.
  if (sourceType == kConvReal && targetType == kConvReal) {
    if (target) std::memcpy(target, source, 4);
    *outLength = 4;
    return 0;
  }
  if (sourceType == kConvDouble && targetType == kConvDouble) {
    if (target) std::memcpy(target, source, 8);
    *outLength = 8;
    return 0;
  }
  if (sourceType == kConvNumeric) {
    ConvNumeric rec;
    std::memcpy(&rec, source, sizeof rec);
    d = NumericToDouble(rec, scaleOverride);
  } else if (ReadIntegerSource(source, sourceType, &v, &msg)) {
    if (msg) return msg;
    // The signedness flag decides how the bits are read; without it a large unsigned value would
    // turn negative.
    d = v.isUnsigned ? static_cast<double>(v.bits) : static_cast<double>(static_cast<int64_t>(v.bits));
  } else if (sourceType == kConvReal) {
    d = ReadAs<float>(source);
  } else if (sourceType == kConvDouble) {
    d = ReadAs<double>(source);
  } else if (sourceType == kConvMoney) {
    d = MoneyToDouble(source, sourceLength);
  } else if (sourceType == kConvChar || sourceType == kConvWChar) {
    std::vector<char> text;
    if (sourceType == kConvWChar) {
      msg = NarrowNumberText(ctx, source, sourceLength, &text);
      if (msg) return msg;
    } else {
      text.assign(source, source + (sourceLength > 0 ? sourceLength : 0));
    }
    msg = TextToDouble(text.data(), static_cast<int32_t>(text.size()), &d);
    if (msg) return msg;
  } else if (sourceType == kConvBinary) {
    if (sourceLength < 4) return kMsgConvOutOfRange;  // too short for any floating-point value
    // Eight bytes are read as a double; with any other length from 4 up, the first four bytes are
    // read as a single.
    d = sourceLength == 8 ? ReadAs<double>(source) : ReadAs<float>(source);
  } else {
    return kMsgConvNotSupported;
  }
  if (targetType == kConvReal) {
    double a = std::fabs(d);
    // The limits are the largest finite and the smallest normal single. Zero is let through
    // explicitly, and rounding to single precision raises no warning.
    if (a > 3.4028234663852886e38 || (a != 0 && a < 1.1754943508222875e-38)) return kMsgConvOutOfRange;
    if (target) WriteAs<float>(target, static_cast<float>(d));
    *outLength = 4;
  } else {
    if (target) WriteAs<double>(target, d);
    *outLength = 8;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// NUMERIC converter

uint16_t ConvertToNumericTarget(ConversionContext* ctx, const uint8_t* source, int16_t sourceType,
                                int32_t sourceLength, void* target, int16_t targetType, int32_t targetLength,
                                int32_t* outLength, int16_t scaleOverride) {
  (void)targetType;
  (void)targetLength;
  // The wanted precision and scale come in the target's first two bytes.
  int targetPrecision = 38;
  int targetScale = 0;
  // These two bytes are read before the result overwrites them, so the caller must set them before
  // the call. Without a target the defaults 38 and 0 apply.
  if (target) {
    targetPrecision = static_cast<const uint8_t*>(target)[0];
    targetScale = static_cast<const int8_t*>(target)[1];
  }
  if (scaleOverride != kNoScaleOverride) targetScale = scaleOverride;
  int precision = 0;
  int scale = 0;
  bool negative = false;
  Uint128 mag = 0;
  uint16_t msg = 0;
  IntValue v;
  int field = SingleFieldIndex(sourceType);
  if (sourceType == kConvNumeric) {
    ConvNumeric rec;
    std::memcpy(&rec, source, sizeof rec);
    precision = rec.precision;
    scale = rec.scale;
    // An override reinterprets the digits and does not rescale them: 12345 with override 2 means
    // 123.45. Both scales and both precisions are then equal, so the adjustment below is skipped.
    if (scaleOverride != kNoScaleOverride) {
      scale = scaleOverride;
      precision = targetPrecision;
    }
    negative = rec.sign == 0;
    mag = NumericMagnitude(rec);
  } else if (ReadIntegerSource(source, sourceType, &v, &msg)) {
    if (msg) return msg;
    int size = IntegerCodeSize(sourceType);
    // Digits the source width may need, not those of the actual value: 4-byte integers reach ten
    // digits. It serves to decide whether the digit count has to be checked.
    precision = size == 8 ? 19 : size == 4 ? 10 : size == 2 ? 5 : 3;
    negative = v.negative();
    // Unsigned subtraction yields the right magnitude for INT64_MIN too.
    mag = negative ? static_cast<Uint128>(0 - v.bits) : static_cast<Uint128>(v.bits);
  } else if (sourceType == kConvMoney) {
    int64_t count = ReadMoneyCount(source, sourceLength);
    precision = sourceLength == 4 ? 10 : 19;
    scale = 4;
    negative = count < 0;
    mag = negative ? static_cast<Uint128>(0 - static_cast<uint64_t>(count)) : static_cast<Uint128>(count);
  } else if (field >= 0) {
    ConvIntervalBuffer ib;
    std::memset(&ib, 0, sizeof ib);
    // A source of at least 30 bytes brings the two precisions behind the record. A shorter one
    // leaves them zero from the memset.
    std::memcpy(&ib, source, sourceLength >= 30 ? 30 : 26);
    negative = ib.value.sign != 0;
    if (sourceType == kConvIntervalSecond) {
      int sp = ib.secondsPrecision;
      if (sp < 0 || sp > 9) return kMsgConvBadValue;
      precision = ib.leadingPrecision + sp;
      scale = sp;
      Uint128 div = PowerOfTen128(9 - sp);
      // With seconds precision 3, 12 seconds and 345678900 ns give 12 * 1000 + 345 = 12345 at
      // scale 3. The remainder of 678900 ns raises the warning.
      mag = static_cast<Uint128>(ib.value.fields[3]) * PowerOfTen128(sp) + ib.value.fields[4] / div;
      if (ib.value.fields[4] % div != 0) msg = kMsgConvFractionCut;
    } else {
      precision = ib.leadingPrecision;
      mag = ib.value.fields[field];
    }
  } else if (sourceType == kConvReal || sourceType == kConvDouble) {
    // The record goes in with the wanted precision and scale, and TextToNumeric, called
    // underneath, works to these limits. No adjustment is needed afterwards, hence the early
    // return.
    ConvNumeric rec{};
    rec.precision = static_cast<uint8_t>(targetPrecision);
    rec.scale = static_cast<int8_t>(targetScale);
    double d = sourceType == kConvReal ? ReadAs<float>(source) : ReadAs<double>(source);
    int32_t n = 0;
    uint16_t r = DoubleToNumeric(sourceType == kConvReal ? 8 : 17, &rec, &n, d);
    if (r != 0 && r != kMsgConvFractionCut) return r;
    if (target) std::memcpy(target, &rec, sizeof rec);
    *outLength = 19;
    return r;
  } else if (sourceType == kConvChar || sourceType == kConvWChar) {
    std::vector<char> text;
    if (sourceType == kConvWChar) {
      int32_t units = sourceLength / 2;
      std::vector<char16_t> wide(units > 0 ? units : 1);
      if (units > 0) std::memcpy(wide.data(), source, static_cast<size_t>(units) * 2);
      // Four bytes for each UTF-16 unit and one spare byte. The text is not trimmed here because
      // TextToNumeric deals with blanks itself.
      text.resize(static_cast<size_t>(units) * 4 + 1);
      bool overflow = false;
      int32_t n = units > 0 ? ConvNarrow(ctx, wide.data(), units, text.data(), static_cast<int32_t>(text.size()),
                                         false, &overflow)
                            : 0;
      // No output from non-empty text is a conversion failure. Empty text goes on and is reported
      // as a bad value by the parser.
      if (n < 0 || (n == 0 && units > 0)) return CodePageFailureMessage(ctx);
      text.resize(n);
    } else {
      text.assign(source, source + (sourceLength > 0 ? sourceLength : 0));
    }
    ConvNumeric rec{};
    rec.precision = static_cast<uint8_t>(targetPrecision);
    rec.scale = static_cast<int8_t>(targetScale);
    int32_t n = 0;
    uint16_t r = TextToNumeric(text.data(), static_cast<int32_t>(text.size()), &rec, &n);
    if (r != 0 && r != kMsgConvFractionCut) return r;
    if (target) std::memcpy(target, &rec, sizeof rec);
    *outLength = 19;
    return r;
  } else {
    return kMsgConvNotSupported;
  }
  // Skipped when the scales agree and the target has room for any value of the source's precision.
  // Otherwise the magnitude is rescaled: 123456 at scale 4 becomes 1234 at scale 2 with a warning.
  if (targetPrecision < precision || scale != targetScale) {
    while (scale > targetScale) {
      // A fraction digit dropped is a warning; a whole digit dropped under a
      // scale of 0 or below changes the number's magnitude: out of range.
      if (mag % 10 != 0) {
        if (scale <= 0) return kMsgConvOutOfRange;
        msg = kMsgConvFractionCut;
      }
      mag /= 10;
      --scale;
    }
    while (scale < targetScale) {
      // Tested before multiplying, because 128-bit unsigned arithmetic would wrap around
      // unnoticed.
      if (mag > (~static_cast<Uint128>(0)) / 10) return kMsgConvOutOfRange;
      mag *= 10;
      ++scale;
    }
    // Counted after rescaling, since a larger scale uses up digits: 123 at scale 2 is 12300 and
    // needs precision 5.
    if (DecimalDigitCount(mag) > targetPrecision) return kMsgConvOutOfRange;
  }
  ConvNumeric out{};
  out.precision = static_cast<uint8_t>(targetPrecision);
  out.scale = static_cast<int8_t>(targetScale);
  out.sign = negative ? 0 : 1;
  SetNumericMagnitude(&out, mag);
  if (target) std::memcpy(target, &out, sizeof out);
  *outLength = 19;
  return msg;
}

// ---------------------------------------------------------------------------
// Money converter

uint16_t ConvertToMoneyTarget(ConversionContext* ctx, const uint8_t* source, int16_t sourceType,
                              int32_t sourceLength, void* target, int16_t targetType, int32_t targetLength,
                              int32_t* outLength, int16_t scaleOverride) {
  (void)targetType;
  int64_t count = 0;
  uint16_t msg = 0;
  IntValue v;
  std::vector<char> text;
  bool isText = false;
  if (sourceType == kConvNumeric) {
    ConvNumeric rec;
    std::memcpy(&rec, source, sizeof rec);
    // Room for 38 digits, a sign, a point and the closing zero. Longer text is reported as out of
    // range.
    text.resize(41);
    if (!NumericToText(rec, text.data(), 41, scaleOverride)) return kMsgConvOutOfRange;
    text.resize(std::strlen(text.data()));
    isText = true;
  } else if (sourceType == kConvWChar) {
    int32_t units = sourceLength / 2;
    std::vector<char16_t> wide(units > 0 ? units : 1);
    if (units > 0) std::memcpy(wide.data(), source, static_cast<size_t>(units) * 2);
    text.resize(static_cast<size_t>(units) * 4 + 1);
    bool overflow = false;
    int32_t n = units > 0 ? ConvNarrow(ctx, wide.data(), units, text.data(), static_cast<int32_t>(text.size()),
                                       false, &overflow)
                          : 0;
    if (n < 0 || (n == 0 && units > 0)) return CodePageFailureMessage(ctx);
    text.resize(n);
    isText = true;
  } else if (sourceType == kConvChar) {
    text.assign(source, source + (sourceLength > 0 ? sourceLength : 0));
    isText = true;
  }
  if (isText) {
    int32_t n = static_cast<int32_t>(text.size());
    // The plain text parser knows no exponents, so such text goes through double with 17
    // significant digits.
    if (HasExponent(text.data(), n)) {
      double d = 0;
      msg = TextToDouble(text.data(), n, &d);
      if (msg) return msg;
      msg = DoubleToMoney(d, &count, 17);
      if (msg != 0 && msg != kMsgConvFractionCut) return msg;
    } else {
      uint64_t bits = 0;
      // Asking for 4 decimals makes the parsed integer the money count itself: "12.34567" gives
      // 123456 and a warning. Signed parsing covers negative amounts.
      msg = TextToInteger(text.data(), n, &bits, 4, false);
      if (msg != 0 && msg != kMsgConvFractionCut) return msg;
      count = static_cast<int64_t>(bits);
    }
  } else if (sourceType == kConvBigInt || sourceType == kConvSBigInt || sourceType == kConvUBigInt) {
    ReadIntegerSource(source, sourceType, &v, &msg);
    // INT64_MAX / 10000, so the multiplication below cannot overflow.
    const uint64_t kMax = 922337203685477ULL;
    bool neg = v.negative();
    uint64_t magnitude = neg ? 0 - v.bits : v.bits;
    if (magnitude > kMax) return kMsgConvOutOfRange;
    count = static_cast<int64_t>(magnitude) * 10000;
    if (neg) count = -count;
  } else if (sourceType >= kConvIntervalYear && sourceType <= kConvIntervalMinute) {
    int32_t asInt = 0;
    int32_t n = 0;
    msg = ConvertToIntegerTarget(ctx, source, sourceType, sourceLength, &asInt, kConvSLong, 4, &n,
                                 kNoScaleOverride);
    if (msg != 0 && msg != kMsgConvFractionCut) return msg;
    count = static_cast<int64_t>(asInt) * 10000;
  } else if (sourceType == kConvIntervalSecond) {
    ConvIntervalBuffer ib;
    std::memset(&ib, 0, sizeof ib);
    std::memcpy(&ib, source, sourceLength >= 30 ? 30 : 26);
    if (ib.secondsPrecision > 9) return kMsgConvBadValue;
    double d = ib.value.fields[3] + ib.value.fields[4] / 1e9;
    if (ib.value.sign != 0) d = -d;
    // Rounding to the interval's own digits removes binary noise: 12.345 with precisions 2 and 3
    // is printed to five digits and gives exactly 123450.
    msg = DoubleToMoney(d, &count, ib.leadingPrecision + ib.secondsPrecision);
    if (msg != 0 && msg != kMsgConvFractionCut) return msg;
  } else if (sourceType == kConvMoney) {
    count = ReadMoneyCount(source, sourceLength);
  } else {
    double d = 0;
    int digits = 17;
    if (ReadIntegerSource(source, sourceType, &v, &msg)) {
      if (msg) return msg;
      if (sourceType == kConvBit) v.bits = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(source[0])));
      d = v.isUnsigned ? static_cast<double>(v.bits) : static_cast<double>(static_cast<int64_t>(v.bits));
    } else if (sourceType == kConvReal) {
      d = ReadAs<float>(source);
      // Eight digits suit a single: 0.1 widened to double prints as 1.0000000E-01, without the
      // noise that 17 digits would show.
      digits = 8;
    } else if (sourceType == kConvDouble) {
      d = ReadAs<double>(source);
    } else {
      return kMsgConvNotSupported;
    }
    msg = DoubleToMoney(d, &count, digits);
    // Dropped fraction digits are not reported for these sources. Printed to 17 digits, 0.1 reads
    // 0.10000000000000001 and would raise the warning.
    if (msg == kMsgConvFractionCut) msg = 0;
    if (msg) return msg;
  }
  // A length of 4 selects the short form, which ends at 214748.3647; any other length writes 8
  // bytes.
  if (targetLength == 4) {
    if (count < INT32_MIN || count > INT32_MAX) return kMsgConvOutOfRange;
    if (target) WriteAs<int32_t>(target, static_cast<int32_t>(count));
    *outLength = 4;
  } else {
    uint64_t u = static_cast<uint64_t>(count);
    if (target) {
      // High half first, the order in which ReadMoneyCount reads it back.
      WriteAs<uint32_t>(target, static_cast<uint32_t>(u >> 32));
      WriteAs<uint32_t>(static_cast<uint8_t*>(target) + 4, static_cast<uint32_t>(u));
    }
    *outLength = 8;
  }
  return msg;
}
