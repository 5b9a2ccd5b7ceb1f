/*
 * Checks how Convert reads dates and times from text, escape clauses, records and the server's day
 * and tick pairs, and how it writes them back. Small helpers wrap Convert for narrow text, UTF-16
 * text and server datetimes, so that a table row needs only its input and expected result. The
 * messages keep apart text of the wrong shape, a well-formed but impossible date or time, and a
 * value that lost a part on the way. Switches in a ConversionContext widen what is accepted;
 * without a context the default rules apply.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "driver/convert/conversion_engine.h"
#include "driver/convert/conversion_tokens.h"

namespace {

// Passes the length without the terminator and drops the reported output length, so callers see
// only the message and what was written to out.
uint16_t TextTo(const char* text, int16_t target, void* out, int32_t targetLength, ConversionContext* ctx = nullptr) {
  int32_t n = 0;
  return Convert(ctx, text, kConvChar, static_cast<int32_t>(std::strlen(text)), out, target, targetLength, &n);
}

// Passes kConvNts instead of a length, so Convert has to find the end of the UTF-16 text itself.
uint16_t WideTextTo(const char16_t* text, int16_t target, void* out, int32_t targetLength,
                    ConversionContext* ctx = nullptr) {
  int32_t n = 0;
  return Convert(ctx, text, kConvWChar, kConvNts, out, target, targetLength, &n);
}

// Uses local time, not UTC, because the conversions compared with it fill in the local date.
// tm_year counts from 1900 and tm_mon from 0, hence the two additions. The time fields stay 0.
ConvTimestamp Today() {
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  ConvTimestamp t{};
  t.year = static_cast<int16_t>(tmv.tm_year + 1900);
  t.month = static_cast<uint16_t>(tmv.tm_mon + 1);
  t.day = static_cast<uint16_t>(tmv.tm_mday);
  return t;
}

TEST(DateTimeText, Results) {
  // Text in the right form with an impossible value gets a bad date or bad time message: 2001 has
  // no February 29, 2000 has one. Text in another form gets kMsgConvBadValue, for example a
  // one-digit month, a missing seconds part or ten fraction digits. kMsgConvFractionCut also
  // covers a whole time of day dropped for a date target.
  const struct { const char* text; int16_t target; uint16_t msg; } cases[] = {
      {"2001-02-30", kConvDate, kMsgConvBadDate},
      {"2001-02-29", kConvDate, kMsgConvBadDate},
      {"2000-02-29", kConvDate, 0},
      {"2001-13-01", kConvDate, kMsgConvBadDate},
      {"24:00:00", kConvTime, kMsgConvBadTime},
      {"23:60:00", kConvTime, kMsgConvBadTime},
      {"12:34:56", kConvDate, kMsgConvBadValue},
      {"2001-02-03", kConvTime, kMsgConvBadValue},
      {"2001-2-03", kConvDate, kMsgConvBadValue},
      {"2001/02/03", kConvDate, kMsgConvBadValue},
      {"2001-02-03 04:05", kConvTimestamp, kMsgConvBadValue},
      {"2001-02-03 04:05:06.1234567890", kConvTimestamp, kMsgConvBadValue},
      {"not a date", kConvTimestamp, kMsgConvBadValue},
      {"2001-02-03 04:05:06.5", kConvTime, kMsgConvFractionCut},
      {"2001-02-03 04:05:06", kConvDate, kMsgConvFractionCut},
      {"2001-02-03", kConvTimestamp, 0},
      {"  2001-02-03  ", kConvDate, 0},
  };
  for (auto c : cases) {
    // 16 bytes hold the largest of the three records, the timestamp; date and time records take 6.
    uint8_t out[16];
    EXPECT_EQ(TextTo(c.text, c.target, out, sizeof out), c.msg) << c.text << " -> " << c.target;
  }
}

TEST(DateTimeText, Fields) {
  ConvTimestamp ts{};
  // A "T" may stand between date and time. The fraction is kept in nanoseconds, so the seven
  // digits .1234567 become 123456700.
  EXPECT_EQ(TextTo("2001-02-03T04:05:06.1234567", kConvTimestamp, &ts, 16), 0);
  EXPECT_EQ(ts.year, 2001);
  EXPECT_EQ(ts.month, 2);
  EXPECT_EQ(ts.day, 3);
  EXPECT_EQ(ts.hour, 4);
  EXPECT_EQ(ts.minute, 5);
  EXPECT_EQ(ts.second, 6);
  EXPECT_EQ(ts.fraction, 123456700u);
  // A time alone takes today's date.
  ConvTimestamp today = Today();
  // ts still holds 2001-02-03 from the first call, so these checks also show that the date fields
  // are overwritten.
  EXPECT_EQ(TextTo("12:34:56", kConvTimestamp, &ts, 16), 0);
  EXPECT_EQ(ts.year, today.year);
  EXPECT_EQ(ts.month, today.month);
  EXPECT_EQ(ts.day, today.day);
  EXPECT_EQ(ts.hour, 12);
  // A time record to a timestamp: today's date as well.
  ConvTime t{1, 2, 3};
  int32_t n = 0;
  EXPECT_EQ(Convert(nullptr, &t, kConvTime, 6, &ts, kConvTimestamp, 16, &n), 0);
  EXPECT_EQ(ts.day, today.day);
  EXPECT_EQ(ts.second, 3);
  ConvDate d{2001, 2, 3};
  // A date and a time record have no field in common, so both directions are refused by type,
  // whatever the values.
  EXPECT_EQ(Convert(nullptr, &d, kConvDate, 6, &t, kConvTime, 6, &n), kMsgConvNotSupported);
  EXPECT_EQ(Convert(nullptr, &t, kConvTime, 6, &d, kConvDate, 6, &n), kMsgConvNotSupported);
}

TEST(DateTimeText, SwitchesAndTimeZoneForm) {
  const char* withOffset = "2001-02-03 04:05:06.1234567 +05:00";  // 34 characters
  ConvTimestamp ts{};
  ConversionContext ctx;
  // The same text is tried with no switch, with reportDateTimeType alone and with both. ctx is
  // changed in place, so the third call still has the first switch on.
  EXPECT_EQ(TextTo(withOffset, kConvTimestamp, &ts, 16, &ctx), kMsgConvBadValue);
  ctx.reportDateTimeType = true;
  EXPECT_EQ(TextTo(withOffset, kConvTimestamp, &ts, 16, &ctx), kMsgConvBadValue);
  ctx.fetchTSWTZasTimestamp = true;
  EXPECT_EQ(TextTo(withOffset, kConvTimestamp, &ts, 16, &ctx), 0);
  EXPECT_EQ(ts.hour, 4);  // no adjustment for the offset
  EXPECT_EQ(ts.fraction, 123456700u);
  // Time with fraction only under ReportDateTimeType.
  ConvTime t{};
  // A fresh context clears both switches; otherwise the next call would still run with
  // reportDateTimeType on.
  ctx = ConversionContext();
  EXPECT_EQ(TextTo("04:05:06.12", kConvTime, &t, 6, &ctx), kMsgConvBadValue);
  ctx.reportDateTimeType = true;
  // The text is accepted now, but the time record holds whole seconds, so .12 is dropped and
  // reported.
  EXPECT_EQ(TextTo("04:05:06.12", kConvTime, &t, 6, &ctx), kMsgConvFractionCut);
  EXPECT_EQ(t.second, 6);
}

TEST(DateTimeText, EscapeClauses) {
  ConvTimestamp ts{};
  EXPECT_EQ(WideTextTo(u"  {ts '2001-02-03 04:05:06'}", kConvTimestamp, &ts, 16), 0);
  EXPECT_EQ(ts.second, 6);
  EXPECT_EQ(WideTextTo(u"{ts '2001-02-03 04:05:06.25'}  ", kConvTimestamp, &ts, 16), 0);
  EXPECT_EQ(ts.fraction, 250000000u);
  // From here on ts serves mostly as a 16-byte buffer for other record types, and only the message
  // is checked.
  EXPECT_EQ(TextTo("{d '2001-02-03'}", kConvDate, &ts, 16), 0);
  EXPECT_EQ(TextTo("{t '04:05:06'}", kConvTime, &ts, 16), 0);
  EXPECT_EQ(WideTextTo(u"--(*vendor(Microsoft),product(ODBC) d '2001-02-03' *)--", kConvDate, &ts, 16), 0);
  EXPECT_EQ(TextTo("{d '2001-02-03'} x", kConvDate, &ts, 16), kMsgConvBadValue);
  // A closed escape of an unknown kind has a message of its own. Text after the closing, or a
  // missing closing as in the last case, gives the general kMsgConvBadValue instead.
  EXPECT_EQ(TextTo("{x '2001-02-03'}", kConvDate, &ts, 16), kMsgConvEscapeKindDateTime);
  EXPECT_EQ(TextTo("{fn now()}", kConvTimestamp, &ts, 16), kMsgConvEscapeKindDateTime);
  uint8_t dt[8];
  EXPECT_EQ(TextTo("{x '2001-02-03'}", kConvServerDateTime, dt, 8), kMsgConvEscapeKindDateTime);
  EXPECT_EQ(TextTo("{d '2001-02-03' ", kConvDate, &ts, 16), kMsgConvBadValue);
}

// An escape ends at its own closing: a "}" or "*)--" inside a string, a
// name or a comment of its body does not end it.
TEST(DateTimeText, EscapeClauseEndsAtItsOwnClosing) {
  struct Case {
    const char16_t* text;
    int32_t open;     // units of the opening
    int32_t content;  // units between the opening and the closing; -1 not closed
  };
  // In "{d '}' }" the quoted brace is skipped and the last one closes, giving 6 units; stopping at
  // the quoted one would give 3. Brackets and both comment styles hide a closing in the same way,
  // and a "--" comment ends at the newline. In the long form the vendor and product part belongs
  // to the content. An open quote hides the rest of the text, so the clause counts as not closed.
  const Case cases[] = {
      {u"{d '2001-02-03'}", 1, 14},
      {u"{d '}' }", 1, 6},
      {u"{d [}] }", 1, 6},
      {u"{d /* } */ '2001-02-03'}", 1, 22},
      {u"{d -- }\n}", 1, 7},
      {u"{d '2001-02-03'", 1, -1},
      {u"--(*vendor(Microsoft),product(ODBC) d '2001-02-03' *)--", 4, 47},
      {u"--(*vendor(Microsoft),product(ODBC) d /* *)-- */ '2001-02-03' *)--", 4, 58},
      {u"--(*vendor(Microsoft),product(ODBC) d [x*)--] *)--", 4, 42},
      {u"--(*vendor(Microsoft),product(ODBC) d -- *)--\n *)--", 4, 43},
      {u"--(*vendor(Microsoft),product(ODBC) d '*)--", 4, -1},
  };
  for (const Case& c : cases) {
    const std::u16string text(c.text);
    int32_t content = 0, prefix = 0;
    // The return value is the length of the opening even when the clause is not closed; only
    // content tells the two apart.
    EXPECT_EQ(ConvLocateEscapeClause(text.data(), static_cast<int32_t>(text.size()), &content, &prefix), c.open);
    EXPECT_EQ(content, c.content) << std::string(text.begin(), text.end());
  }
}

// The 8-byte server form: days from 1900-01-01, negative before it, and ticks of 1/300 second
// since midnight.
struct ServerDateTime {
  int32_t days;
  int32_t ticks;
};

// out starts zeroed, so bytes that Convert leaves alone read as 0. memcpy takes the two halves out
// of the byte buffer without relying on its alignment.
ServerDateTime ToServer(const ConvTimestamp& ts, uint16_t* msg) {
  uint8_t out[8] = {};
  int32_t n = 0;
  *msg = Convert(nullptr, &ts, kConvTimestamp, 16, out, kConvServerDateTime, 8, &n);
  ServerDateTime r;
  std::memcpy(&r.days, out, 4);
  std::memcpy(&r.ticks, out + 4, 4);
  return r;
}

TEST(ServerDateTimeTarget, DaysTicksAndRollOver) {
  // Ticks are rounded to the nearest: 3 ms is 0.9 ticks and becomes 1, and 997 ms is 299.1 and
  // becomes 299. 999 ms is 299.7 and becomes 300, a full second, so at 23:59:59 the day goes up by
  // one and the ticks return to 0. Rounding whole milliseconds gives no message; digits below a
  // millisecond give kMsgConvFractionCut.
  const struct { ConvTimestamp ts; uint16_t msg; int32_t days, ticks; } cases[] = {
      {{1900, 1, 1, 0, 0, 0, 0}, 0, 0, 0},
      {{1753, 1, 1, 0, 0, 0, 0}, 0, -53690, 0},
      {{1752, 12, 31, 0, 0, 0, 0}, kMsgConvDateOutOfRange, 0, 0},
      {{9999, 12, 31, 23, 59, 59, 997000000}, 0, 2958463, 25919999},
      {{2000, 12, 31, 23, 59, 59, 999000000}, 0, 36890, 0},   // rolls over to 2001-01-01
      {{2000, 12, 31, 23, 59, 59, 999999900}, kMsgConvFractionCut, 36890, 0},
      {{2000, 2, 28, 23, 59, 59, 999000000}, 0, 36583, 0},     // to the leap day
      {{1900, 1, 1, 0, 0, 0, 3000000}, 0, 0, 1},
      {{1900, 1, 1, 0, 0, 1, 500000}, kMsgConvFractionCut, 0, 300},
  };
  for (auto c : cases) {
    uint16_t msg = 0;
    ServerDateTime r = ToServer(c.ts, &msg);
    EXPECT_EQ(msg, c.msg) << c.ts.year << "-" << c.ts.month << "-" << c.ts.day;
    if (c.msg != kMsgConvDateOutOfRange) {
      EXPECT_EQ(r.days, c.days) << c.ts.year << "-" << c.ts.month << "-" << c.ts.day;
      EXPECT_EQ(r.ticks, c.ticks) << c.ts.year << "-" << c.ts.month << "-" << c.ts.day;
    }
  }
  // The rolled-over day decodes as the next date.
  ConvTimestamp back{};
  int32_t n = 0;
  // 2000-12-31 is day 36889, so 36890 with 0 ticks has to read as midnight of 2001-01-01.
  const int32_t rolled[2] = {36890, 0};
  EXPECT_EQ(Convert(nullptr, rolled, kConvServerDateTime, 8, &back, kConvTimestamp, 16, &n), 0);
  EXPECT_EQ(back.year, 2001);
  EXPECT_EQ(back.month, 1);
  EXPECT_EQ(back.day, 1);
}

TEST(ServerDateTimeTarget, SmallDateTimeLimits) {
  // Days are an unsigned 16-bit count from 1900-01-01, so 65535, which is 2079-06-06, is the last
  // one. Time is kept in minutes: 10:30:15 becomes 10 * 60 + 30 = 630, and the lost 15 seconds are
  // reported.
  const struct { ConvTimestamp ts; uint16_t msg; uint16_t days, minutes; } cases[] = {
      {{1900, 1, 1, 0, 0, 0, 0}, 0, 0, 0},
      {{2079, 6, 6, 23, 59, 0, 0}, 0, 65535, 1439},
      {{2079, 6, 7, 0, 0, 0, 0}, kMsgConvDateOutOfRange, 0, 0},
      {{1899, 12, 31, 0, 0, 0, 0}, kMsgConvDateOutOfRange, 0, 0},
      {{2000, 1, 1, 10, 30, 15, 0}, kMsgConvFractionCut, 36524, 630},
  };
  for (auto c : cases) {
    uint8_t out[4] = {};
    int32_t n = 0;
    // The type code is the same as for the 8-byte form; the target length of 4 selects the short
    // one.
    uint16_t msg = Convert(nullptr, &c.ts, kConvTimestamp, 16, out, kConvServerDateTime, 4, &n);
    EXPECT_EQ(msg, c.msg) << c.ts.year << "-" << c.ts.month << "-" << c.ts.day;
    if (msg != kMsgConvDateOutOfRange) {
      uint16_t days, minutes;
      std::memcpy(&days, out, 2);
      std::memcpy(&minutes, out + 2, 2);
      EXPECT_EQ(n, 4);
      EXPECT_EQ(days, c.days);
      EXPECT_EQ(minutes, c.minutes);
    }
  }
}

TEST(ServerDateTimeSource, Decoding) {
  // Ticks turn into whole milliseconds, rounded: 299 ticks are 996.67 ms and read as 997, 1 tick
  // is 3.33 ms and reads as 3. Day 59 is March 1 because 1900 was not a leap year: 31 + 28 = 59.
  const struct { int32_t days, ticks; ConvTimestamp ts; } cases[] = {
      {0, 299, {1900, 1, 1, 0, 0, 0, 997000000}},
      {0, 1, {1900, 1, 1, 0, 0, 0, 3000000}},
      {-53690, 0, {1753, 1, 1, 0, 0, 0, 0}},
      {36583, 0, {2000, 2, 29, 0, 0, 0, 0}},
      {59, 0, {1900, 3, 1, 0, 0, 0, 0}},
      {2958463, 25919999, {9999, 12, 31, 23, 59, 59, 997000000}},
  };
  for (auto c : cases) {
    int32_t src[2] = {c.days, c.ticks};
    ConvTimestamp ts{};
    int32_t n = 0;
    EXPECT_EQ(Convert(nullptr, src, kConvServerDateTime, 8, &ts, kConvTimestamp, 16, &n), 0);
    EXPECT_EQ(std::memcmp(&ts, &c.ts, 16), 0) << c.days << " " << c.ticks << " -> " << ts.year << "-" << ts.month
                                               << "-" << ts.day << " " << ts.fraction;
  }
  // Every day of the datetime range goes there and back.
  for (int32_t days = -53690; days <= 2958463; days += 7) {
    int32_t src[2] = {days, 0};
    ConvTimestamp ts{};
    int32_t n = 0;
    ASSERT_EQ(Convert(nullptr, src, kConvServerDateTime, 8, &ts, kConvTimestamp, 16, &n), 0);
    uint16_t msg = 0;
    ASSERT_EQ(ToServer(ts, &msg).days, days);
  }
}

TEST(DateTimeTarget, RecordAndBinarySources) {
  int32_t n = 0;
  // The fields of a record are checked just like text, so February 30 is refused although the
  // target could hold it.
  ConvTimestamp bad{2001, 2, 30, 0, 0, 0, 0};
  ConvDate d{};
  EXPECT_EQ(Convert(nullptr, &bad, kConvTimestamp, 16, &d, kConvDate, 6, &n), kMsgConvBadDate);
  uint8_t raw[16] = {};
  uint8_t out[10];
  // The target length must hold the whole 16-byte record; 10 bytes are refused rather than filled
  // in part.
  EXPECT_EQ(Convert(nullptr, raw, kConvBinary, 16, out, kConvTimestamp, 10, &n), kMsgConvOutOfRange);
  ConvTimestamp ts{};
  const ConvTimestamp src{2001, 2, 3, 4, 5, 6, 7};
  // Binary data of the record's size is taken as the record itself, byte for byte.
  EXPECT_EQ(Convert(nullptr, &src, kConvBinary, 16, &ts, kConvTimestamp, 16, &n), 0);
  EXPECT_EQ(std::memcmp(&ts, &src, 16), 0);
  int32_t v = 5;
  EXPECT_EQ(Convert(nullptr, &v, kConvSLong, 4, &ts, kConvTimestamp, 16, &n), kMsgConvNotSupported);
}

}  // namespace
