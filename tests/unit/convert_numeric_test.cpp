/*
 * Checks conversions whose target is an integer, floating-point, numeric or money value, largely
 * as tables of source, expected message and expected result. Message 0 and kMsgConvFractionCut
 * both deliver a value, so tables compare the value for those and only the message otherwise.
 * Numeric results are turned back into text by NumericText, which makes these cases depend on the
 * numeric-to-text conversion as well. The last tests call the text trimmers and the digit
 * formatter directly, without Convert.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/convert/conversion_engine.h"
#include "driver/convert/convert_numeric.h"
#include "driver/convert/decimal128.h"

namespace {

// One text converted to one integer type. In rows that expect a refusal, value is a filler 0 and
// is not compared.
struct IntCase {
  const char* text;
  int16_t target;
  uint16_t msg;
  int64_t value;  // read back with the target's width and signedness
};

// Widens the stored bytes to 64 bits by the target's own width and signedness, so one column of
// the table serves every type. The copies avoid assuming alignment. An unsigned 64-bit maximum
// comes back as -1, which is why its row expects -1; the default branch reads one unsigned byte,
// for the unsigned tiny integer and the bit.
int64_t ReadBack(const uint8_t* p, int16_t type) {
  switch (type) {
    case kConvSBigInt: case kConvBigInt: { int64_t v; std::memcpy(&v, p, 8); return v; }
    case kConvUBigInt: { uint64_t v; std::memcpy(&v, p, 8); return static_cast<int64_t>(v); }
    case kConvSLong: case kConvLong: { int32_t v; std::memcpy(&v, p, 4); return v; }
    case kConvULong: { uint32_t v; std::memcpy(&v, p, 4); return v; }
    case kConvSShort: case kConvShort: { int16_t v; std::memcpy(&v, p, 2); return v; }
    case kConvUShort: { uint16_t v; std::memcpy(&v, p, 2); return v; }
    case kConvSTinyInt: case kConvTinyInt: return static_cast<int8_t>(p[0]);
    default: return p[0];
  }
}

TEST(IntegerTarget, TextCases) {
  // Pairs of rows stand on both sides of a type's limit. Fractions are cut toward zero, so -12.50
  // gives -12 with a message, while 12.00 loses only zeros and gives none. For a bit, -0.5 is out
  // of range although cutting alone would leave 0. An exponent is applied first, so 2.5e9 is
  // judged as 2500000000.
  const IntCase cases[] = {
      {"  -12.50", kConvSLong, kMsgConvFractionCut, -12},
      {"12.00", kConvSLong, 0, 12},
      {"1e3", kConvSLong, 0, 1000},
      {"1.5e0", kConvBit, kMsgConvFractionCut, 1},
      {"-0.5", kConvBit, kMsgConvOutOfRange, 0},
      {"18446744073709551615", kConvUBigInt, 0, -1},
      {"18446744073709551616", kConvUBigInt, kMsgConvOutOfRange, 0},
      {"-9223372036854775808", kConvSBigInt, 0, INT64_MIN},
      {"-9223372036854775809", kConvSBigInt, kMsgConvOutOfRange, 0},
      {"9223372036854775808", kConvSBigInt, kMsgConvOutOfRange, 0},
      {"2147483647", kConvSLong, 0, INT32_MAX},
      {"2147483648", kConvSLong, kMsgConvOutOfRange, 0},
      {"-2147483648", kConvSLong, 0, INT32_MIN},
      {"4294967295", kConvULong, 0, 4294967295LL},
      {"-1", kConvULong, kMsgConvOutOfRange, 0},
      {"32767", kConvSShort, 0, 32767},
      {"-32769", kConvSShort, kMsgConvOutOfRange, 0},
      {"65535", kConvUShort, 0, 65535},
      {"65536", kConvUShort, kMsgConvOutOfRange, 0},
      {"-128", kConvSTinyInt, 0, -128},
      {"128", kConvSTinyInt, kMsgConvOutOfRange, 0},
      {"255", kConvUTinyInt, 0, 255},
      {"256", kConvUTinyInt, kMsgConvOutOfRange, 0},
      {"2", kConvBit, kMsgConvOutOfRange, 0},
      {"+7", kConvSLong, 0, 7},
      {"12a", kConvSLong, kMsgConvBadValue, 0},
      {"1.2.3", kConvSLong, kMsgConvBadValue, 0},
      {"", kConvSLong, kMsgConvBadValue, 0},
      {"   ", kConvSLong, kMsgConvBadValue, 0},
      {"1e400", kConvSLong, kMsgConvOutOfRange, 0},
      {"2.5e9", kConvSLong, kMsgConvOutOfRange, 0},
  };
  for (const IntCase& c : cases) {
    // Eight bytes hold the widest type in the table, and the same length is passed for the narrow
    // ones.
    uint8_t out[8] = {};
    int32_t n = 0;
    uint16_t msg = Convert(nullptr, c.text, kConvChar, static_cast<int32_t>(std::strlen(c.text)), out, c.target, 8, &n);
    EXPECT_EQ(msg, c.msg) << c.text << " -> " << c.target;
    // A cut fraction still delivers the integral part; after other messages the output is not
    // looked at.
    if (msg == 0 || msg == kMsgConvFractionCut) {
      EXPECT_EQ(ReadBack(out, c.target), c.value) << c.text;
    }
  }
}

TEST(IntegerTarget, WideTextIsNarrowedFirst) {
  const char16_t text[] = u"  -42  ";
  int32_t v = 0, n = 0;
  // The source length is in bytes: 7 UTF-16 units make 14.
  EXPECT_EQ(Convert(nullptr, text, kConvWChar, 14, &v, kConvSLong, 4, &n), 0);
  EXPECT_EQ(v, -42);
}

TEST(IntegerTarget, SiblingsAndBinarySources) {
  int32_t minusOne = -1;
  uint32_t u = 0;
  int32_t n = 0;
  // The plain code shares its bytes with its signed and unsigned siblings.
  EXPECT_EQ(Convert(nullptr, &minusOne, kConvLong, 4, &u, kConvULong, 4, &n), 0);
  EXPECT_EQ(u, 4294967295u);
  // Declared as signed, the same bytes are a true -1 and do not fit an unsigned target.
  EXPECT_EQ(Convert(nullptr, &minusOne, kConvSLong, 4, &u, kConvULong, 4, &n), kMsgConvOutOfRange);
  int64_t big = -1;
  uint64_t ubig = 0;
  // The 64-bit plain code is treated as signed here, so it does not share its bytes with the
  // unsigned type as kConvLong does above.
  EXPECT_EQ(Convert(nullptr, &big, kConvBigInt, 8, &ubig, kConvUBigInt, 8, &n), kMsgConvOutOfRange);
  // Binary bytes are taken over in memory order, which on a little-endian machine reads as
  // 0x04030201. Three bytes cannot fill the 4-byte integer and are refused.
  const uint8_t raw[4] = {1, 2, 3, 4};
  int32_t v = 0;
  EXPECT_EQ(Convert(nullptr, raw, kConvBinary, 4, &v, kConvSLong, 4, &n), 0);
  EXPECT_EQ(v, 0x04030201);
  EXPECT_EQ(Convert(nullptr, raw, kConvBinary, 3, &v, kConvSLong, 4, &n), kMsgConvOutOfRange);
  // A bit source may hold only 0 or 1.
  uint8_t bit = 3;
  EXPECT_EQ(Convert(nullptr, &bit, kConvBit, 1, &v, kConvSLong, 4, &n), kMsgConvBadValue);
}

TEST(IntegerTarget, MoneyFloatAndIntervalSources) {
  int32_t v = 0, n = 0;
  // All bits set is a count of -1, that is -0.0001. Cutting toward zero gives 0, not -1.
  const uint8_t minusOne[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // -0.0001
  EXPECT_EQ(Convert(nullptr, minusOne, kConvMoney, 8, &v, kConvSLong, 4, &n), kMsgConvFractionCut);
  EXPECT_EQ(v, 0);
  // The source length tells the two money layouts apart: 4 bytes are a single 32-bit count.
  int32_t small = 12345;  // 1.2345
  EXPECT_EQ(Convert(nullptr, &small, kConvMoney, 4, &v, kConvSLong, 4, &n), kMsgConvFractionCut);
  EXPECT_EQ(v, 1);
  double d = -3.75;
  EXPECT_EQ(Convert(nullptr, &d, kConvDouble, 8, &v, kConvSLong, 4, &n), kMsgConvFractionCut);
  EXPECT_EQ(v, -3);
  // 1e19 lies above the signed maximum, about 9.22e18, yet below 2^64, so a path through a signed
  // 64-bit integer would lose it.
  d = 1e19;  // above 2^63: unsigned
  uint64_t u = 0;
  EXPECT_EQ(Convert(nullptr, &d, kConvDouble, 8, &u, kConvUBigInt, 8, &n), 0);
  EXPECT_EQ(u, 10000000000000000000ULL);
  // 2^64 is one more than the unsigned maximum, the first value that must be refused.
  d = 1.8446744073709552e19;  // 2^64
  EXPECT_EQ(Convert(nullptr, &d, kConvDouble, 8, &u, kConvUBigInt, 8, &n), kMsgConvOutOfRange);
  // A seconds interval of -90.000000005: the 5 nanoseconds are cut and reported, and the sign is
  // applied to the 90. Both precisions are 0 here and do not stop the conversion.
  ConvIntervalBuffer iv{};
  iv.value.kind = 6;
  iv.value.sign = 1;
  iv.value.fields[3] = 90;
  iv.value.fields[4] = 5;
  EXPECT_EQ(Convert(nullptr, &iv, kConvIntervalSecond, 30, &v, kConvSLong, 4, &n), kMsgConvFractionCut);
  EXPECT_EQ(v, -90);
  uint8_t b = 0;
  EXPECT_EQ(Convert(nullptr, &iv, kConvIntervalSecond, 30, &b, kConvBit, 1, &n), kMsgConvNotSupported);
}

TEST(FloatTarget, RangesAndSources) {
  float f = 0;
  int32_t n = 0;
  // 1e-39 is below the smallest normal float, about 1.18e-38, and is refused rather than stored
  // with lost digits. Zero is smaller still but exact, so it has to pass.
  double tiny = 1e-39;
  EXPECT_EQ(Convert(nullptr, &tiny, kConvDouble, 8, &f, kConvReal, 4, &n), kMsgConvOutOfRange);
  double zero = 0;
  EXPECT_EQ(Convert(nullptr, &zero, kConvDouble, 8, &f, kConvReal, 4, &n), 0);
  EXPECT_EQ(f, 0.0f);
  // The largest float is about 3.4e38.
  double huge = 1e39;
  EXPECT_EQ(Convert(nullptr, &huge, kConvDouble, 8, &f, kConvReal, 4, &n), kMsgConvOutOfRange);
  double d = 0;
  // Eight-byte money stores its high half first, each half little-endian. The low half is
  // 0x00BC614E = 12345678, which over 10000 is 1234.5678.
  const uint8_t money[8] = {0, 0, 0, 0, 0x4E, 0x61, 0xBC, 0x00};  // 1234.5678
  EXPECT_EQ(Convert(nullptr, money, kConvMoney, 8, &d, kConvDouble, 8, &n), 0);
  EXPECT_DOUBLE_EQ(d, 1234.5678);
  EXPECT_EQ(Convert(nullptr, "abc", kConvChar, 3, &d, kConvDouble, 8, &n), kMsgConvBadValue);
  // strtod would accept "inf", so the converter has to refuse it itself.
  EXPECT_EQ(Convert(nullptr, "inf", kConvChar, 3, &d, kConvDouble, 8, &n), kMsgConvBadValue);
  EXPECT_EQ(Convert(nullptr, " 2.5 ", kConvChar, 5, &d, kConvDouble, 8, &n), 0);
  EXPECT_EQ(d, 2.5);
  // The third member is the sign, and 0 means minus. The digits are little-endian: 0x3039 is
  // 12345.
  ConvNumeric num{38, 10, 0, {}};
  num.val[0] = 0x39;
  num.val[1] = 0x30;  // 12345 -> -0.0000012345
  EXPECT_EQ(Convert(nullptr, &num, kConvNumeric, 19, &d, kConvDouble, 8, &n), 0);
  // The comparison is exact, so a result off by one unit in the last place fails.
  EXPECT_EQ(d, -0.0000012345);
  num.scale = 20;  // beyond the exact-division path, still correctly rounded
  EXPECT_EQ(Convert(nullptr, &num, kConvNumeric, 19, &d, kConvDouble, 8, &n), 0);
  EXPECT_EQ(d, -1.2345e-16);
}

// Precision and scale are input to a conversion into a numeric: they set how many digits may stand
// in all and how many after the point.
ConvNumeric NumericTarget(uint8_t precision, int8_t scale) {
  ConvNumeric r{};
  r.precision = precision;
  r.scale = scale;
  return r;
}

// The message is dropped, so a failed conversion would show only as a wrong text. 64 bytes are
// ample for 38 digits, a sign, a point and the terminator.
std::string NumericText(const ConvNumeric& r) {
  char out[64];
  int32_t n = 0;
  Convert(nullptr, &r, kConvNumeric, 19, out, kConvChar, sizeof out, &n);
  return out;
}

TEST(NumericTarget, TextCases) {
  // Precision less scale is the room for integral digits: 5 and 2 leave three, so 123.45 fits,
  // while 4 and 2 leave two and 123 does not. The fraction is cut or filled with zeros to the
  // scale, so 12.5E-3 at scale 5 reads .01250, and no zero is written before the point. The rows
  // of nines stand at the limit of 38 digits. A null back marks a refusal.
  const struct { const char* text; uint8_t p; int8_t s; uint16_t msg; const char* back; } cases[] = {
      {"123.456", 5, 2, kMsgConvFractionCut, "123.45"},
      {"123.456", 4, 2, kMsgConvOutOfRange, nullptr},
      {"-0.5", 3, 1, 0, "-.5"},
      {"0", 3, 1, 0, ".0"},
      {"1.5e2", 5, 0, 0, "150"},
      {"12.5E-3", 6, 5, 0, ".01250"},
      {"000123", 3, 0, 0, "123"},
      {"12x", 5, 0, kMsgConvBadValue, nullptr},
      {"1.2.3", 5, 0, kMsgConvBadValue, nullptr},
      {"", 5, 0, kMsgConvBadValue, nullptr},
      {"1e1.5", 5, 0, kMsgConvBadValue, nullptr},
      {"99999999999999999999999999999999999999", 38, 0, 0, "99999999999999999999999999999999999999"},
      {"999999999999999999999999999999999999999", 38, 0, kMsgConvOutOfRange, nullptr},
      {"-1234567890123456789012345678.0123456789", 38, 10, 0, "-1234567890123456789012345678.0123456789"},
  };
  for (auto c : cases) {
    ConvNumeric r = NumericTarget(c.p, c.s);
    int32_t n = 0;
    uint16_t msg = Convert(nullptr, c.text, kConvChar, static_cast<int32_t>(std::strlen(c.text)), &r, kConvNumeric, 19, &n);
    EXPECT_EQ(msg, c.msg) << c.text;
    if (c.back) {
      // 19 is the size of the whole numeric structure, whatever the number of digits in use.
      EXPECT_EQ(n, 19);
      EXPECT_EQ(NumericText(r), c.back) << c.text;
    }
  }
}

TEST(NumericTarget, FromOtherTypes) {
  int32_t n = 0;
  // The magnitude 2147483648 does not fit in 32 bits, so the source has to be widened before its
  // sign is removed. It has ten digits, just the precision given first; precision 5 refuses it.
  int32_t minInt = INT32_MIN;
  ConvNumeric r = NumericTarget(10, 0);
  EXPECT_EQ(Convert(nullptr, &minInt, kConvSLong, 4, &r, kConvNumeric, 19, &n), 0);
  EXPECT_EQ(NumericText(r), "-2147483648");
  r = NumericTarget(5, 0);
  EXPECT_EQ(Convert(nullptr, &minInt, kConvSLong, 4, &r, kConvNumeric, 19, &n), kMsgConvOutOfRange);
  // The value is scaled up to fit the target: 12 is held as 1200 with scale 2.
  int32_t twelve = 12;
  r = NumericTarget(5, 2);
  EXPECT_EQ(Convert(nullptr, &twelve, kConvSLong, 4, &r, kConvNumeric, 19, &n), 0);
  EXPECT_EQ(NumericText(r), "12.00");
  const uint8_t money[8] = {0, 0, 0, 0, 0x4E, 0x61, 0xBC, 0x00};  // 1234.5678
  r = NumericTarget(10, 2);
  EXPECT_EQ(Convert(nullptr, money, kConvMoney, 8, &r, kConvNumeric, 19, &n), kMsgConvFractionCut);
  EXPECT_EQ(NumericText(r), "1234.56");
  // A double is cut at the scale like every numeric source, never rounded;
  // its shortest text counts, so 0.1 has no hidden digits to cut.
  const struct {
    double value;
    int precision, scale;
    uint16_t msg;
    const char* text;
  } doubles[] = {
      {1234.5678, 10, 2, kMsgConvFractionCut, "1234.56"}, {-0.125, 10, 2, kMsgConvFractionCut, "-.12"},
      {2.5, 38, 0, kMsgConvFractionCut, "2"},             {-0.5, 10, 0, kMsgConvFractionCut, "0"},
      {0.1, 10, 5, 0, ".10000"},                          {1e20, 38, 0, 0, "100000000000000000000"},
      {123.0, 3, 0, 0, "123"},                            {1234.0, 3, 0, kMsgConvOutOfRange, nullptr},
  };
  // Cutting gives -.12 for -0.125 and 2 for 2.5. At scale 0, -0.5 leaves nothing, and the text is
  // 0 without a sign. 1234.0 needs four digits, so precision 3 refuses it.
  for (const auto& c : doubles) {
    // Names the value in a failure message, as the checks below do not print it themselves.
    SCOPED_TRACE(c.value);
    double d = c.value;
    r = NumericTarget(c.precision, c.scale);
    EXPECT_EQ(Convert(nullptr, &d, kConvDouble, 8, &r, kConvNumeric, 19, &n), c.msg);
    if (c.text) {
      EXPECT_EQ(NumericText(r), c.text);
    }
  }
  // Widened to double, 2.7f is about 2.70000005. No cut is reported at scale 3, so the digits
  // counted are those of the float's own shortest text.
  float f = 2.7f;
  r = NumericTarget(10, 3);
  EXPECT_EQ(Convert(nullptr, &f, kConvReal, 4, &r, kConvNumeric, 19, &n), 0);
  EXPECT_EQ(NumericText(r), "2.700");
  // 5 seconds and 250000000 nanoseconds are 5.25, which fits scale 2 with no loss.
  ConvIntervalBuffer iv{};
  iv.value.kind = 6;
  iv.value.fields[3] = 5;
  iv.value.fields[4] = 250000000;
  iv.leadingPrecision = 2;
  iv.secondsPrecision = 2;
  r = NumericTarget(4, 2);
  EXPECT_EQ(Convert(nullptr, &iv, kConvIntervalSecond, 30, &r, kConvNumeric, 19, &n), 0);
  EXPECT_EQ(NumericText(r), "5.25");
  // A numeric source with a scale override takes the override as its scale.
  ConvNumeric src{10, 0, 1, {}};
  src.val[0] = 0x39;
  src.val[1] = 0x30;  // 12345
  // The target asks for scale 0, but the override 2 passed as the last argument replaces it in the
  // result: 12345 is read as 123.45 and nothing is cut.
  r = NumericTarget(10, 0);
  EXPECT_EQ(Convert(nullptr, &src, kConvNumeric, 19, &r, kConvNumeric, 19, &n, 2), 0);
  EXPECT_EQ(r.scale, 2);
  EXPECT_EQ(NumericText(r), "123.45");
}

TEST(MoneyTarget, Cases) {
  int32_t n = 0;
  uint8_t out[8];
  // Rebuilds the 64-bit count from the two halves, high half first. They are joined as unsigned
  // values, so a low half with its top bit set does not spread into the high one.
  auto count = [&]() {
    uint32_t hi, lo;
    std::memcpy(&hi, out, 4);
    std::memcpy(&lo, out + 4, 4);
    return static_cast<int64_t>((static_cast<uint64_t>(hi) << 32) | lo);
  };
  // The fifth decimal is dropped, not rounded: 1.23456 gives a count of 12345, not 12346.
  EXPECT_EQ(Convert(nullptr, "1.23456", kConvChar, 7, out, kConvMoney, 8, &n), kMsgConvFractionCut);
  EXPECT_EQ(count(), 12345);
  // The range is lopsided like that of a signed 64-bit integer: this text is exactly its minimum,
  // and the same digits without the minus are one above its maximum.
  EXPECT_EQ(Convert(nullptr, "-922337203685477.5808", kConvChar, 21, out, kConvMoney, 8, &n), 0);
  EXPECT_EQ(count(), INT64_MIN);
  EXPECT_EQ(Convert(nullptr, "922337203685477.5808", kConvChar, 20, out, kConvMoney, 8, &n), kMsgConvOutOfRange);
  EXPECT_EQ(Convert(nullptr, "1.5e3", kConvChar, 5, out, kConvMoney, 8, &n), 0);
  EXPECT_EQ(count(), 15000000);
  // Times 10000 this is 9223372036854770000, just inside 64 bits; one more gives
  // 9223372036854780000, which is outside. The limit therefore has to be checked before or during
  // the scaling.
  int64_t limit = 922337203685477LL;
  EXPECT_EQ(Convert(nullptr, &limit, kConvSBigInt, 8, out, kConvMoney, 8, &n), 0);
  EXPECT_EQ(count(), limit * 10000);
  ++limit;
  EXPECT_EQ(Convert(nullptr, &limit, kConvSBigInt, 8, out, kConvMoney, 8, &n), kMsgConvOutOfRange);
  // The stored double is slightly above 0.1, yet no cut is reported.
  double d = 0.1;
  EXPECT_EQ(Convert(nullptr, &d, kConvDouble, 8, out, kConvMoney, 8, &n), 0);
  EXPECT_EQ(count(), 1000);
  // Smallmoney: the count must fit in 32 bits.
  int32_t small = 0;
  // The target length 4 selects the small form: 214748.3647 is a count of 2147483647, the 32-bit
  // maximum.
  EXPECT_EQ(Convert(nullptr, "214748.3647", kConvChar, 11, &small, kConvMoney, 4, &n), 0);
  EXPECT_EQ(small, INT32_MAX);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(Convert(nullptr, "214748.3648", kConvChar, 11, &small, kConvMoney, 4, &n), kMsgConvOutOfRange);
  EXPECT_EQ(Convert(nullptr, "x", kConvChar, 1, out, kConvMoney, 8, &n), kMsgConvBadValue);
  uint8_t guid[16] = {};
  EXPECT_EQ(Convert(nullptr, guid, kConvGuid, 16, out, kConvMoney, 8, &n), kMsgConvNotSupported);
}

// The 8-bit and UTF-16 trims must agree: blanks, fraction zeros, a bare "."
// and redundant leading zeros go; a sign and a lone zero stay.
TEST(NumberText, TrimNarrowAndWideAlike) {
  // Zeros are removed only where they mean nothing: those of 10 and of the exponent in 1.5E+00
  // stay. Blank text trims to length 0.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  12.500  ", "12.5"}, {"-007.000", "-7"}, {"+0.0", "+0"}, {"000", "0"},
      {"1.5E+00", "1.5E+00"},  {"0.25", "0.25"},  {"   ", ""},    {"10", "10"},
  };
  for (const Case& c : cases) {
    std::string narrow(c.in);
    // The trimmer works in place and returns the new length, so the string has to be shortened to
    // it to drop the leftover tail.
    narrow.resize(static_cast<size_t>(TrimNumberText(narrow.data(), static_cast<int32_t>(narrow.size()))));
    EXPECT_EQ(narrow, c.out) << c.in;
    std::u16string wide(c.in, c.in + std::strlen(c.in));
    wide.resize(static_cast<size_t>(TrimNumberTextWide(wide.data(), static_cast<int32_t>(wide.size()))));
    EXPECT_EQ(wide, std::u16string(c.out, c.out + std::strlen(c.out))) << c.in;
  }
}

}  // namespace

// Digits of magnitudes on both sides of every place where the formatter
// changes step: one digit, pairs, the 64-bit limit and the widest decimal.
TEST(DecimalDigits, MatchPlainDivision) {
  // Builds the digits from the last to the first, each inserted at the front. The loop tests at
  // its end so that 0 still gives one digit.
  auto reference = [](Uint128 v) {
    std::string s;
    do {
      s.insert(s.begin(), char('0' + int(v % 10)));
      v /= 10;
    } while (v != 0);
    return s;
  };
  std::vector<Uint128> values = {0, 1, 9, 10, 11, 99, 100, 101, 999, 1000, 12345, 123456};
  Uint128 p = 1;
  // For each power of ten this adds the number just below it, the power and a number with zeros
  // inside. The largest power added is 10^37, with 38 digits; the final multiplication reaches
  // 10^38, which still fits in 128 bits, as their limit is about 3.4e38.
  for (int i = 0; i < 38; ++i, p *= 10) {
    values.push_back(p - 1);
    values.push_back(p);
    values.push_back(p + 7);
  }
  values.push_back(Uint128(UINT64_MAX));
  // 2^64 is the first value that needs the upper half of the 128 bits.
  values.push_back(Uint128(UINT64_MAX) + 1);
  for (Uint128 v : values) {
    char digits[48];
    // The string below is built from the returned count, so the test needs no terminator in the
    // buffer.
    const int n = FormatDecimalDigits(v, digits);
    EXPECT_EQ(std::string(digits, size_t(n)), reference(v));
  }
}
