// Time stamps: the two text forms, parsing back, ordering and the passed
// hour and day tests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "util/base/wy_time.h"

namespace {

// Checks WyTime and its formatters with fixed stamps, so that results do not depend on the clock,
// except where the current stamp is formatted and parsed back. Fields are given in the order of
// the text form, month first, with milliseconds last. The raw structure goes straight to the
// formatters, or is wrapped in a WyTime for the comparison and elapsed tests.
os_time at(int month, int day, int year, int hour, int minute, int second, int millis) {
  os_time t;
  t.month = month, t.day = day, t.year = year, t.hour = hour, t.minute = minute, t.second = second,
  t.millis = millis;
  return t;
}

WyTime stamp(const os_time& t) {
  WyTime w;
  w.time = t;
  return w;
}

std::string text(const uchar* p) { return reinterpret_cast<const char*>(p); }

TEST(TimeStamp, FormatsPadAndCutHundredths) {
  uchar out[32];
  wyFormatTimeOfDay(at(1, 1, 2024, 12, 5, 9, 45), out);
  // 45 ms is 4.5 hundredths: cut to 04, where rounding would give 05.
  EXPECT_EQ("12:05:09.04", text(out));
  wyFormatDayTime(at(2, 3, 2024, 7, 8, 9, 990), out);
  EXPECT_EQ("02:03:2024:07:08:09.99", text(out));
  EXPECT_EQ(11, WyTime::getCurrentTimeStamp(out));
  EXPECT_EQ(11u, std::strlen(reinterpret_cast<char*>(out)));
  EXPECT_EQ(22, WyTime::getCurrentDayTimeStamp(out));
  WyTime parsed;
  EXPECT_EQ(0, parsed.initialize(out)) << text(out);  // the current stamp parses back
}

TEST(TimeStamp, ParseAcceptsRangesAndClearsOnFailure) {
  WyTime t;
  ASSERT_EQ(0, t.initialize(reinterpret_cast<const uchar*>("12:31:2099:23:59:59.99")));
  uchar out[32];
  wyFormatDayTime(t.time, out);
  EXPECT_EQ(99, t.time.millis);  // hundredths, kept as they are
  EXPECT_EQ("12:31:2099:23:59:59.09", text(out));  // the field then reads as milliseconds
  for (const char* bad : {"13:01:2000:00:00:00.00", "01:32:2000:00:00:00.00", "01:01:2101:00:00:00.00",
                          "01:01:2000:24:00:00.00", "01:01:2000:00:60:00.00", "01:01:2000:00:00:00.100",
                          "01:01:2000:00:00:00", "01:01:2000", "", "01:01:2000:00:00:99999999999.00"}) {
    // A non-zero stamp goes in before each attempt, so equality with a fresh WyTime shows that the
    // failed parse cleared it.
    t.time = at(5, 5, 2005, 5, 5, 5, 5);
    EXPECT_EQ(1, t.initialize(reinterpret_cast<const uchar*>(bad))) << bad;
    EXPECT_EQ(1, t == WyTime()) << bad;
  }
}

// Several cases have smaller fields pulling against a larger one: 1 January 2025 is later than 15
// June 2024 despite its lower month and day, and 31 May is earlier despite its higher day and
// hour.
TEST(TimeStamp, ComparisonsAreAChronologicalOrder) {
  WyTime base = stamp(at(6, 15, 2024, 10, 30, 0, 0));
  struct {
    os_time other;
    int order;  // of other against base
  } cases[] = {
      {at(6, 15, 2024, 10, 31, 0, 0), 1},  {at(6, 15, 2024, 10, 29, 59, 999), -1},
      {at(1, 1, 2025, 0, 0, 0, 0), 1},     {at(12, 31, 2023, 23, 59, 59, 0), -1},
      {at(6, 15, 2024, 10, 30, 0, 1), 1},  {at(6, 15, 2024, 10, 30, 0, 0), 0},
      {at(5, 31, 2024, 23, 0, 0, 0), -1},
  };
  for (const auto& c : cases) {
    WyTime other = stamp(c.other);
    EXPECT_EQ(c.order > 0 ? 1 : 0, other > base);
    EXPECT_EQ(c.order < 0 ? 1 : 0, other < base);
    EXPECT_EQ(c.order == 0 ? 1 : 0, other == base);
    EXPECT_EQ(c.order > 0 ? 1 : 0, base < other);
  }
}

// What counts is a change of clock hour or calendar date, not the time between: 10:59 to 11:00
// passes an hour, 10:00 to 10:59 does not, and 11:00 to the next midnight passes a day after 13
// hours. An earlier stamp yields 0.
TEST(TimeStamp, HourAndDayElapsed) {
  WyTime a = stamp(at(6, 15, 2024, 10, 59, 0, 0));
  WyTime b = stamp(at(6, 15, 2024, 11, 0, 0, 0));
  WyTime c = stamp(at(6, 15, 2024, 10, 0, 0, 0));
  WyTime d = stamp(at(6, 16, 2024, 0, 0, 0, 0));
  WyTime e = stamp(at(1, 1, 2025, 0, 0, 0, 0));
  EXPECT_EQ(1, b.anHourElapsed(a));
  EXPECT_EQ(0, a.anHourElapsed(c));
  EXPECT_EQ(0, c.anHourElapsed(b));
  EXPECT_EQ(0, b.aDayElapsed(a));
  EXPECT_EQ(1, d.aDayElapsed(b));
  EXPECT_EQ(1, e.aDayElapsed(d));
  EXPECT_EQ(1, e.anHourElapsed(d));
  EXPECT_EQ(0, d.aDayElapsed(e));
}

}  // namespace
