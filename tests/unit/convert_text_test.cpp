/*
 * Checks conversions into narrow, UTF-16, literal and regional text. ToText serves the narrow and
 * regional cases: it poisons a buffer, runs Convert with the target length under test and returns
 * message, text and reported length together. Tests that need the target's raw bytes, such as an
 * untouched or oddly aligned buffer, call Convert themselves. The target length is in bytes and
 * has to leave room for the terminator, while the length reported for a complete text leaves it
 * out.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/convert/conversion_engine.h"

namespace {

// What one conversion gave. The text is empty both for an empty result and for a target that was
// left untouched.
struct TextResult {
  uint16_t msg;
  std::string text;
  int32_t length;
};

TextResult ToText(const void* src, int16_t type, int32_t len, int32_t targetLength, int16_t target = kConvChar) {
  char out[256];
  // The fill byte marks an unwritten target. If the first byte still holds it, the buffer has no
  // terminator to rely on and must not be read as a string.
  std::memset(out, 0x7E, sizeof out);
  int32_t n = -1;
  uint16_t msg = Convert(nullptr, src, type, len, out, target, targetLength, &n);
  std::string text = (targetLength > 0 && out[0] != 0x7E) ? std::string(out) : std::string();
  return {msg, text, n};
}

std::string DoubleText(double v) { return ToText(&v, kConvDouble, 8, 64).text; }

TEST(TextTarget, Integers) {
  // The longest 32-bit integer text: 11 characters plus the terminator just fill the 12 bytes.
  int32_t minInt = INT32_MIN;
  auto r = ToText(&minInt, kConvSLong, 4, 12);
  EXPECT_EQ(r.msg, 0);
  EXPECT_EQ(r.text, "-2147483648");
  EXPECT_EQ(r.length, 11);
  // 11 characters need a 12-byte target: nothing is written.
  char out[11];
  std::memset(out, 'x', sizeof out);
  int32_t n = 0;
  EXPECT_EQ(Convert(nullptr, &minInt, kConvSLong, 4, out, kConvChar, 11, &n), kMsgConvOutOfRange);
  EXPECT_EQ(out[0], 'x');

  uint64_t big = UINT64_MAX;
  EXPECT_EQ(ToText(&big, kConvUBigInt, 8, 32).text, "18446744073709551615");
  int8_t tiny = -128;
  EXPECT_EQ(ToText(&tiny, kConvSTinyInt, 1, 8).text, "-128");
  uint8_t utiny = 255;
  EXPECT_EQ(ToText(&utiny, kConvUTinyInt, 1, 8).text, "255");
  uint8_t bit = 2;
  EXPECT_EQ(ToText(&bit, kConvBit, 1, 8).msg, kMsgConvBadValue);
}

TEST(TextTarget, FloatingPointTexts) {
  // Doubles show up to 17 significant digits, so 0.1 appears as 0.10000000000000001. A whole value
  // gets ".0", and very large or small ones turn to an exponent without padding zeros, as in E-3.
  const struct { double v; const char* text; } cases[] = {
      {0.1, "0.10000000000000001"},
      {0.001, "0.001"},
      {1e20, "1.0E+20"},
      {0.0012345678901234567, "1.2345678901234567E-3"},
      {-2.5, "-2.5"},
      {123456.0, "123456.0"},
      {0.0, "0.0"},
  };
  for (auto c : cases) EXPECT_EQ(DoubleText(c.v), c.text) << c.v;
  float seven = 7.0f;
  EXPECT_EQ(ToText(&seven, kConvReal, 4, 32).text, "7.0");
  // Infinity has no number text and is refused as out of range.
  double inf = INFINITY;
  EXPECT_EQ(ToText(&inf, kConvDouble, 8, 32).msg, kMsgConvOutOfRange);
}

// Every double reads back from its text exactly; REAL with 8 digits too.
TEST(TextTarget, FloatTextRoundTrips) {
  // Includes a subnormal, 4.9e-324 * 1e10, the largest double, and 2^53 + 1, which the compiler
  // already rounds to 2^53.
  const double values[] = {0.1, 1.0 / 3, 2.0 / 3, 1e-300, 1.7976931348623157e308, 4.9e-324 * 1e10,
                           -123456.789e-7, 3.141592653589793, 9007199254740993.0, 1e15, 1e16, 1e17};
  for (double v : values) {
    std::string t = DoubleText(v);
    // The text is read back twice, by the C library and by Convert, so an error shared by the
    // driver's own two directions cannot hide.
    EXPECT_EQ(std::strtod(t.c_str(), nullptr), v) << t;
    double back = 0;
    int32_t n = 0;
    EXPECT_EQ(Convert(nullptr, t.data(), kConvChar, static_cast<int32_t>(t.size()), &back, kConvDouble, 8, &n), 0);
    EXPECT_EQ(back, v) << t;
  }
  // 16777217 is 2^24 + 1, the first whole number a float cannot hold; the literal becomes
  // 16777216.
  const float floats[] = {0.1f, 1.0f / 3, FLT_MAX, FLT_MIN, 16777217.0f, -7.25e-20f};
  for (float f : floats) {
    std::string t = ToText(&f, kConvReal, 4, 64).text;
    EXPECT_EQ(std::strtof(t.c_str(), nullptr), f) << t;
  }
}

TEST(TextTarget, NumbersThatDoNotFit) {
  // Scientific text is cut to fit with its exponent.
  double v = 1.2345678901234567e-30;
  // Ten bytes leave nine characters. The exponent E-30 takes four, so five remain for 1.234; the
  // next digits are dropped without rounding.
  auto r = ToText(&v, kConvDouble, 8, 10);
  EXPECT_EQ(r.text, "1.234E-30");
  // Money 1234.5678 into 7 bytes: the 4 integral digits fit, the rest is cut.
  uint8_t money[8] = {0, 0, 0, 0, 0x4E, 0x61, 0xBC, 0x00};  // 12345678
  r = ToText(money, kConvMoney, 8, 7);
  EXPECT_EQ(r.msg, kMsgTruncated);
  EXPECT_EQ(r.text, "1234.5");
  // Money zero and negatives.
  uint8_t zero[8] = {};
  EXPECT_EQ(ToText(zero, kConvMoney, 8, 20).text, "0.0000");
  // The minus has to survive although the integral part is 0.
  int32_t smallNeg = -5;  // smallmoney -0.0005
  EXPECT_EQ(ToText(&smallNeg, kConvMoney, 4, 20).text, "-0.0005");
  // A numeric text that fits only without its trailing fraction zeros.
  ConvNumeric num{10, 4, 1, {}};
  num.val[0] = 0x10;
  num.val[1] = 0x27;  // 10000 -> 1.0000
  // 1.0000 needs 7 bytes with its terminator, and 4 are given. Only zeros are lost, so the message
  // is 0 and not a truncation.
  r = ToText(&num, kConvNumeric, 19, 4);
  EXPECT_EQ(r.msg, 0);
  EXPECT_EQ(r.text, "1.0");
  // A lone fraction that cannot fit becomes 0.
  ConvNumeric frac{10, 2, 1, {}};
  frac.val[0] = 5;  // .05
  // .05 needs 4 bytes; 2 leave room for a single character.
  r = ToText(&frac, kConvNumeric, 19, 2);
  EXPECT_EQ(r.text, "0");
}

TEST(TextTarget, NumericWithScaleOverride) {
  // The structure says scale 0, but the last argument of Convert, 2, replaces it, so the value 5
  // reads as .05.
  ConvNumeric num{10, 0, 1, {}};
  num.val[0] = 5;
  char out[16];
  int32_t n = 0;
  EXPECT_EQ(Convert(nullptr, &num, kConvNumeric, 19, out, kConvChar, sizeof out, &n, 2), 0);
  EXPECT_STREQ(out, ".05");
  // In a numeric a sign of 0 means minus.
  num.sign = 0;
  EXPECT_EQ(Convert(nullptr, &num, kConvNumeric, 19, out, kConvChar, sizeof out, &n, 2), 0);
  EXPECT_STREQ(out, "-.05");
}

TEST(TextTarget, Timestamps) {
  // The fraction is in nanoseconds. Trailing zeros go, and the point goes with an empty fraction.
  // At most seven digits are written, so the 89 at the end of 123456789 is cut and reported.
  const struct { uint32_t fraction; uint16_t msg; const char* text; } cases[] = {
      {100000000, 0, "2001-02-03 04:05:06.1"},
      {0, 0, "2001-02-03 04:05:06"},
      {123456789, kMsgConvFractionCut, "2001-02-03 04:05:06.1234567"},
  };
  for (auto c : cases) {
    ConvTimestamp ts{2001, 2, 3, 4, 5, 6, c.fraction};
    auto r = ToText(&ts, kConvTimestamp, 16, 64);
    EXPECT_EQ(r.msg, c.msg);
    EXPECT_EQ(r.text, c.text);
  }
  ConvDate d{2001, 2, 3};
  EXPECT_EQ(ToText(&d, kConvDate, 6, 16).text, "2001-02-03");
  ConvTime t{4, 5, 6};
  EXPECT_EQ(ToText(&t, kConvTime, 6, 16).text, "04:05:06");
  // Server datetime and smalldatetime.
  const uint8_t dt[8] = {0x01, 0, 0, 0, 0x2B, 0x01, 0, 0};  // 1900-01-02, 299 ticks
  // A tick is 1/300 second: 299 / 300 = 0.99667, shown in milliseconds as .997.
  EXPECT_EQ(ToText(dt, kConvServerDateTime, 8, 32).text, "1900-01-02 00:00:00.997");
  // The 4-byte form holds days and then minutes in 16 bits each: 0x3D is 61 minutes, or 01:01.
  const uint8_t sdt[4] = {0x01, 0, 0x3D, 0};  // 1900-01-02 01:01
  EXPECT_EQ(ToText(sdt, kConvServerDateTime, 4, 32).text, "1900-01-02 01:01:00");
}

TEST(TextTarget, LiteralsAndRegionalText) {
  uint8_t out[128];
  int32_t n = 0;
  ConvTimestamp ts{2001, 2, 3, 4, 5, 6, 0};
  EXPECT_EQ(Convert(nullptr, &ts, kConvTimestamp, 16, out, kConvLiteralBase + kConvTimestamp, sizeof out, &n), 0);
  EXPECT_EQ(n, 38);  // 19 characters: the fraction and its "." are gone, the quote stays
  ConvDate d{2001, 2, 3};
  EXPECT_EQ(Convert(nullptr, &d, kConvDate, 6, out, kConvLiteralBase + kConvDate, sizeof out, &n), 0);
  // Literals are UTF-16 and n counts bytes, so it is halved to get the characters.
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(out), static_cast<size_t>(n / 2)), u"'20010203'");

  int32_t v = 1234567;
  auto r = ToText(&v, kConvSLong, 4, 32, kConvRegionalChar);
  EXPECT_EQ(r.text, "1,234,567.00");
  // Regional text rounds to two decimals where the other conversions cut, and the carry reaches
  // the grouping: 999.996 becomes 1,000.00.
  double dv = 999.996;
  EXPECT_EQ(ToText(&dv, kConvDouble, 8, 32, kConvRegionalChar).text, "1,000.00");
  uint8_t money[8] = {0, 0, 0, 0, 0x4E, 0x61, 0xBC, 0x00};
  EXPECT_EQ(ToText(money, kConvMoney, 8, 32, kConvRegionalChar).text, "$1,234.57");
  // The negated count of the amount above, -12345678, in two's complement. The minus goes before
  // the currency sign.
  uint8_t debt[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xB2, 0x9E, 0x43, 0xFF};
  EXPECT_EQ(ToText(debt, kConvMoney, 8, 32, kConvRegionalChar).text, "-$1,234.57");
  // Hour 13 becomes 1 with PM, and 42000000 nanoseconds become 42 milliseconds. Short parts are
  // filled with blanks, not zeros.
  ConvTimestamp pm{2005, 3, 7, 13, 5, 7, 42000000};
  EXPECT_EQ(ToText(&pm, kConvTimestamp, 16, 64, kConvRegionalChar).text, "3/7/ 5 1: 5: 7. 42 PM");
}

TEST(TextTarget, Intervals) {
  ConvIntervalBuffer iv{};
  // Record kind 10 is day to second. Both precisions appear in the text, and the fraction is
  // written with exactly three digits.
  iv.value.kind = 10;
  iv.value.sign = 1;
  iv.value.fields[0] = 3;
  iv.value.fields[1] = 4;
  iv.value.fields[2] = 5;
  iv.value.fields[3] = 6;
  iv.value.fields[4] = 500000000;
  iv.leadingPrecision = 2;
  iv.secondsPrecision = 3;
  auto r = ToText(&iv, kConvIntervalDayToSecond, 30, 64);
  EXPECT_EQ(r.msg, 0);
  EXPECT_EQ(r.text, "INTERVAL -'3 04:05:06.500' DAY(2) TO SECOND(3)");
  // 123 days exceed the leading precision of 2. As a source this makes the record itself a bad
  // value.
  iv.value.fields[0] = 123;
  EXPECT_EQ(ToText(&iv, kConvIntervalDayToSecond, 30, 64).msg, kMsgConvBadValue);
  iv.value.fields[0] = 3;
  iv.value.fields[4] = 500100000;  // a digit below the seconds precision
  EXPECT_EQ(ToText(&iv, kConvIntervalDayToSecond, 30, 64).msg, kMsgConvFractionCut);
  iv.secondsPrecision = 10;
  EXPECT_EQ(ToText(&iv, kConvIntervalDayToSecond, 30, 64).msg, kMsgConvBadValue);
}

TEST(TextTarget, BinaryAndGuid) {
  // Each byte needs two characters, so 4 bytes hold one pair and the terminator. The lost bytes
  // include 0x1F, hence a truncation; in the next case only zero bytes are lost, which counts as
  // padding.
  const uint8_t b1[] = {0x00, 0x1F, 0x00};
  auto r = ToText(b1, kConvBinary, 3, 4);
  EXPECT_EQ(r.msg, kMsgTruncated);
  EXPECT_EQ(r.text, "00");
  EXPECT_EQ(r.length, 3);
  const uint8_t b2[] = {0x1F, 0x00, 0x00};
  r = ToText(b2, kConvBinary, 3, 4);
  EXPECT_EQ(r.msg, kMsgConvPaddingCut);
  EXPECT_EQ(r.text, "1F");
  r = ToText(b2, kConvBinary, 3, 7);
  EXPECT_EQ(r.msg, 0);
  EXPECT_EQ(r.text, "1F0000");
  // The first three groups are stored little-endian: FF 19 96 6F reads 6F9619FF. The last eight
  // bytes are written in order.
  const uint8_t guid[16] = {0xFF, 0x19, 0x96, 0x6F, 0x86, 0x8B, 0x11, 0xD0,
                            0xB4, 0x2D, 0x00, 0xC0, 0x4F, 0xC9, 0x64, 0xFF};
  EXPECT_EQ(ToText(guid, kConvGuid, 16, 40).text, "6F9619FF-8B86-D011-B42D-00C04FC964FF");
}

TEST(TextTarget, TextSourcesAndPadding) {
  // Three characters fit. Losing only blanks is a padding cut, whereas "abcd " also loses the d.
  auto r = ToText("abc  ", kConvChar, 5, 4);
  EXPECT_EQ(r.msg, kMsgConvPaddingCut);
  EXPECT_EQ(r.text, "abc");
  EXPECT_EQ(r.length, 3);
  r = ToText("abcd ", kConvChar, 5, 4);
  EXPECT_EQ(r.msg, kMsgTruncated);
  // A zero-length target is not written.
  char out[1] = {'x'};
  int32_t n = 0;
  EXPECT_EQ(Convert(nullptr, "abc", kConvChar, 3, out, kConvChar, 0, &n), kMsgTruncated);
  EXPECT_EQ(out[0], 'x');
}

TEST(WideTextTarget, Results) {
  uint8_t out[64];
  int32_t n = 0;
  int32_t v = 12345;
  // 8 bytes hold 4 characters: 5 needed.
  EXPECT_EQ(Convert(nullptr, &v, kConvSLong, 4, out, kConvWChar, 8, &n), kMsgConvOutOfRange);
  // After the refusal n is 8, not the 10 bytes the text would take.
  EXPECT_EQ(n, 8);
  EXPECT_EQ(Convert(nullptr, &v, kConvSLong, 4, out, kConvWChar, sizeof out, &n), 0);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(out)), u"12345");
  // A text source of length 0 leaves the target untouched; longer text is not this converter's.
  std::memset(out, 0x55, sizeof out);
  EXPECT_EQ(Convert(nullptr, "", kConvChar, 0, out, kConvWChar, sizeof out, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(out[0], 0x55);
  EXPECT_EQ(Convert(nullptr, "a", kConvChar, 1, out, kConvWChar, sizeof out, &n), kMsgConvNotSupported);
  // Odd target address.
  alignas(2) uint8_t odd[33];
  // The array is aligned to 2, so odd + 1 is sure to be an odd address, with 32 bytes behind it.
  // The result is copied out before it is read as UTF-16, since reading it in place would be
  // misaligned.
  EXPECT_EQ(Convert(nullptr, &v, kConvSLong, 4, odd + 1, kConvWChar, 32, &n), 0);
  char16_t back[6];
  std::memcpy(back, odd + 1, sizeof back);
  EXPECT_EQ(std::u16string(back), u"12345");
}

}  // namespace
