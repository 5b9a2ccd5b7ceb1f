/*
 * Checks conversions into and out of interval records, with Convert as the entry point for
 * numbers, binary and text, and ParseIntervalText called directly for the grammar of the text.
 * Target builds the record a conversion writes to, and the two precisions it sets are input: they
 * decide which values fit. The round-trip test chains two conversions, so the text and the length
 * n written by the first are what the second reads. No state is shared between tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver/convert/conversion_engine.h"
#include "driver/convert/convert_interval.h"

namespace {

// The 0xCC fill makes an unwritten byte visible: a field that Convert skipped would read
// 0xCCCCCCCC instead of passing as zero. The precisions are set afterwards because the conversion
// reads them.
ConvIntervalBuffer Target(int16_t leading = 2, int16_t seconds = 6) {
  ConvIntervalBuffer b;
  std::memset(&b, 0xCC, sizeof b);
  b.leadingPrecision = leading;
  b.secondsPrecision = seconds;
  return b;
}

TEST(IntervalTarget, FromNumbers) {
  int32_t n = 0;
  int32_t five = 5;
  ConvIntervalBuffer t = Target();
  // The target length is 30, the whole buffer, but n comes back as 26, the size of the value
  // record without the precisions.
  EXPECT_EQ(Convert(nullptr, &five, kConvSLong, 4, &t, kConvIntervalDay, 30, &n), 0);
  EXPECT_EQ(n, 26);
  // The unary plus hands the macro a copied value, so its reference parameter does not bind to the
  // field itself.
  EXPECT_EQ(+t.value.kind, 3);
  EXPECT_EQ(+t.value.sign, 0);
  EXPECT_EQ(+t.value.fields[0], 5u);
  EXPECT_EQ(+t.value.fields[1], 0u);  // the rest of the record is zeroed
  // The magnitude and the sign are stored apart: 90 in the minutes field and 1 for minus. A plain
  // minute interval keeps 90 and carries nothing into hours.
  int16_t minus90 = -90;
  t = Target();
  EXPECT_EQ(Convert(nullptr, &minus90, kConvSShort, 2, &t, kConvIntervalMinute, 30, &n), 0);
  EXPECT_EQ(+t.value.fields[2], 90u);
  EXPECT_EQ(+t.value.sign, 1);
  // Money counts ten-thousandths, so 15000 is 1.5. The hour field takes 1 and the lost half is
  // reported as a cut fraction.
  int32_t money = 15000;  // 1.5
  t = Target();
  EXPECT_EQ(Convert(nullptr, &money, kConvMoney, 4, &t, kConvIntervalHour, 30, &n), kMsgConvFractionCut);
  EXPECT_EQ(+t.value.fields[1], 1u);
  t = Target();
  // One number cannot be spread over two fields, so a compound kind is refused for numeric
  // sources.
  EXPECT_EQ(Convert(nullptr, &five, kConvSLong, 4, &t, kConvIntervalDayToHour, 30, &n), kMsgConvNotSupported);
  int32_t hundred = 100;
  // Leading precision 2 admits at most 99, so 100 is refused; with precision 3 the same value
  // fits.
  t = Target(2);
  EXPECT_EQ(Convert(nullptr, &hundred, kConvSLong, 4, &t, kConvIntervalDay, 30, &n), kMsgConvIntervalMismatch);
  t = Target(3);
  EXPECT_EQ(Convert(nullptr, &hundred, kConvSLong, 4, &t, kConvIntervalDay, 30, &n), 0);
  // The precision itself is checked too: 5 would fit, but 10 is above the limit of 9.
  t = Target(10);
  EXPECT_EQ(Convert(nullptr, &five, kConvSLong, 4, &t, kConvIntervalDay, 30, &n), kMsgConvIntervalMismatch);
  // Two years as months.
  t = Target();
  // The count is stored in fields[0] as given, so 2 stays 2.
  int32_t two = 2;
  EXPECT_EQ(Convert(nullptr, &two, kConvSLong, 4, &t, kConvIntervalYear, 30, &n), 0);
  EXPECT_EQ(+t.value.fields[0], 2u);
  uint8_t bit = 2;
  EXPECT_EQ(Convert(nullptr, &bit, kConvBit, 1, &t, kConvIntervalDay, 30, &n), kMsgConvBadValue);
}

TEST(IntervalTarget, FromBinaryAndRecords) {
  int32_t n = 0;
  // 26 bytes are as long as the value record, and a target of 20 is too small for them.
  uint8_t raw[26] = {};
  uint8_t small[20];
  EXPECT_EQ(Convert(nullptr, raw, kConvBinary, 26, small, kConvIntervalDay, 20, &n), kMsgConvOutOfRange);
  // Interval to interval is refused even when both sides have the same kind.
  ConvIntervalBuffer src = Target();
  src.value.kind = 3;
  ConvIntervalBuffer t = Target();
  EXPECT_EQ(Convert(nullptr, &src, kConvIntervalDay, 30, &t, kConvIntervalDay, 30, &n), kMsgConvNotSupported);
}

// Passes the text by length and returns only the message; the written length is dropped.
uint16_t TextToInterval(const char* text, int16_t target, ConvIntervalBuffer* t) {
  int32_t n = 0;
  return Convert(nullptr, text, kConvChar, static_cast<int32_t>(std::strlen(text)), t, target, 30, &n);
}

TEST(IntervalTarget, FromText) {
  ConvIntervalBuffer t = Target();
  // The day is folded into the target's only field: 1 * 24 + 2 = 26 hours.
  EXPECT_EQ(TextToInterval("INTERVAL '1 02' DAY TO HOUR", kConvIntervalHour, &t), 0);
  EXPECT_EQ(+t.value.fields[1], 26u);  // the fields follow the target kind
  t = Target();
  // Days and seconds have no fixed count in a month, so a day-time text cannot become a year-month
  // interval.
  EXPECT_EQ(TextToInterval("INTERVAL '1 02:03:04.5' DAY TO SECOND", kConvIntervalYearToMonth, &t),
            kMsgConvIntervalMismatch);
  t = Target();
  // 1 * 12 + 11 = 23 months. The minus stands outside the quotes, and the keywords may be lower
  // case.
  EXPECT_EQ(TextToInterval("interval -'1-11' year to month", kConvIntervalMonth, &t), 0);
  EXPECT_EQ(+t.value.fields[1], 23u);
  EXPECT_EQ(+t.value.sign, 1);
  t = Target();
  // Target's seconds precision of 6 keeps .123456, stored in nanoseconds as 123456000; the seventh
  // digit is cut and reported.
  EXPECT_EQ(TextToInterval("INTERVAL '5.1234567' SECOND", kConvIntervalSecond, &t), kMsgConvFractionCut);
  EXPECT_EQ(+t.value.fields[3], 5u);
  EXPECT_EQ(+t.value.fields[4], 123456000u);
  t = Target();
  // 90 minutes split into 1 hour and 30 minutes. The value is only redistributed, so no cut is
  // reported.
  EXPECT_EQ(TextToInterval("INTERVAL '90' MINUTE", kConvIntervalHourToMinute, &t), 0);
  EXPECT_EQ(+t.value.fields[1], 1u);
  EXPECT_EQ(+t.value.fields[2], 30u);
}

TEST(IntervalText, ParseErrors) {
  const char16_t* bad[] = {
      u"'1' DAY",                              // no INTERVAL
      u"INTERVAL '1'",                         // no qualifier
      u"INTERVAL '100' DAY",                   // 3 digits under the default leading precision 2
      u"INTERVAL '100' DAY(10)",               // leading precision above 9
      u"INTERVAL '1-12' YEAR TO MONTH",        // month above 11
      u"INTERVAL '1 24' DAY TO HOUR",          // hour above 23
      u"INTERVAL '1:60' HOUR TO MINUTE",       // minute above 59
      u"INTERVAL '1:00:60' HOUR TO SECOND",    // second above 59
      u"INTERVAL '1' DAY extra",               // text after the qualifier
      u"INTERVAL '1:2' DAY",                   // value of another form
      u"INTERVAL '1.5' SECOND(2,10)",          // seconds precision above 9
      u"INTERVAL 'x' DAY",
      u"INTERVAL '1' DAY(2",
  };
  for (const char16_t* text : bad) {
    IntervalParse p;
    int16_t kind = 0;
    EXPECT_EQ(ParseIntervalText(nullptr, &kind, text, static_cast<int32_t>(std::char_traits<char16_t>::length(text)), &p),
              kMsgConvBadValue)
        << std::string(text, text + std::char_traits<char16_t>::length(text));
  }
  IntervalParse p;
  int16_t kind = 0;
  const char16_t ok[] = u"INTERVAL '100' DAY(3)";
  // The length 21 leaves out the terminator. The kind returned is the type code 15, while the
  // record's own kind for a day interval is 3.
  EXPECT_EQ(ParseIntervalText(nullptr, &kind, ok, 21, &p), 0);
  EXPECT_EQ(kind, 15);
  EXPECT_EQ(p.fields[0], 100u);
  EXPECT_EQ(p.leadingPrecision, 3);
}

// Every interval kind formats to text and parses back to the same record,
// through narrow and UTF-16 text.
TEST(IntervalText, EveryKindRoundTrips) {
  // The slots are shared: f[0] holds years or days, f[1] months or hours, then minutes, seconds
  // and nanoseconds. Each lead must cover the digits of the first field and sec those of the
  // fraction, or the round trip would fail: 123 needs 3.
  const struct { int16_t code; uint32_t f[5]; int16_t lead, sec; } cases[] = {
      {kConvIntervalYear, {123, 0, 0, 0, 0}, 3, 6},
      {kConvIntervalMonth, {0, 7, 0, 0, 0}, 2, 6},
      {kConvIntervalDay, {999999999, 0, 0, 0, 0}, 9, 6},
      {kConvIntervalHour, {0, 23, 0, 0, 0}, 2, 6},
      {kConvIntervalMinute, {0, 0, 59, 0, 0}, 2, 6},
      {kConvIntervalSecond, {0, 0, 0, 42, 123456000}, 2, 6},
      {kConvIntervalYearToMonth, {5, 11, 0, 0, 0}, 2, 6},
      {kConvIntervalDayToHour, {3, 4, 0, 0, 0}, 2, 6},
      {kConvIntervalDayToMinute, {3, 4, 5, 0, 0}, 2, 6},
      {kConvIntervalDayToSecond, {3, 4, 5, 6, 500000000}, 2, 3},
      {kConvIntervalHourToMinute, {0, 12, 34, 0, 0}, 2, 6},
      {kConvIntervalHourToSecond, {0, 12, 34, 56, 0}, 2, 0},
      {kConvIntervalMinuteToSecond, {0, 0, 99, 1, 999999999}, 2, 9},
  };
  for (auto c : cases) {
    for (int16_t sign : {int16_t{0}, int16_t{1}}) {
      ConvIntervalBuffer src{};
      // The record's kind is the type code less 12, for example 15 - 12 = 3 for days.
      src.value.kind = c.code - 12;
      src.value.sign = sign;
      std::memcpy(src.value.fields, c.f, sizeof c.f);
      src.leadingPrecision = c.lead;
      src.secondsPrecision = c.sec;
      char text[128];
      int32_t n = 0;
      ASSERT_EQ(Convert(nullptr, &src, c.code, 30, text, kConvChar, sizeof text, &n), 0) << c.code;
      // The same precisions are needed on the way back, since the default of 2 would refuse 123
      // years.
      ConvIntervalBuffer back = Target(c.lead, c.sec);
      ASSERT_EQ(Convert(nullptr, text, kConvChar, n, &back, c.code, 30, &n), 0) << text;
      // Only the 26 bytes of the value are compared. As back was poisoned, this also proves that
      // the conversion wrote the unused fields as zero.
      EXPECT_EQ(std::memcmp(&back.value, &src.value, 26), 0) << text;

      // For UTF-16 text n counts bytes, so it can be passed on unchanged as the source length.
      uint8_t wide[256];
      ASSERT_EQ(Convert(nullptr, &src, c.code, 30, wide, kConvWChar, sizeof wide, &n), 0) << c.code;
      back = Target(c.lead, c.sec);
      ASSERT_EQ(Convert(nullptr, wide, kConvWChar, n, &back, c.code, 30, &n), 0) << text;
      EXPECT_EQ(std::memcmp(&back.value, &src.value, 26), 0) << text;
    }
  }
}

TEST(IntervalSource, ToNumbers) {
  ConvIntervalBuffer src{};
  src.value.kind = 3;
  src.value.sign = 1;
  src.value.fields[0] = 7;
  src.leadingPrecision = 2;
  int32_t v = 0, n = 0;
  EXPECT_EQ(Convert(nullptr, &src, kConvIntervalDay, 30, &v, kConvSLong, 4, &n), 0);
  EXPECT_EQ(v, -7);
  uint8_t money[8];
  EXPECT_EQ(Convert(nullptr, &src, kConvIntervalDay, 30, money, kConvMoney, 8, &n), 0);
  ConvNumeric num{};
  // The precision of a numeric target is input. In the result a sign of 0 means minus, the reverse
  // of the interval record, where 1 does.
  num.precision = 5;
  EXPECT_EQ(Convert(nullptr, &src, kConvIntervalDay, 30, &num, kConvNumeric, 19, &n), 0);
  EXPECT_EQ(num.sign, 0);
  EXPECT_EQ(num.val[0], 7);
}

}  // namespace
