#include <gtest/gtest.h>

#include "util/base/calendar.h"

namespace {

struct Day {
  short year;
  unsigned short month, day;
  int number;
};

TEST(Calendar, KnownDayNumbers) {
  const Day cases[] = {
      {1, 1, 1, 1721426},    {2000, 1, 1, 2451545}, {1900, 3, 1, 2415080}, {2000, 2, 29, 2451604},
      {2000, 3, 1, 2451605}, {1900, 1, 1, 2415021}, {1753, 1, 1, 2361331}, {9999, 12, 31, 5373484},
  };
  for (const Day& c : cases) {
    EXPECT_EQ(BaseDateToJulian(c.year, c.month, c.day), c.number) << c.year << "-" << c.month << "-" << c.day;
    short y;
    unsigned short m, d;
    BaseJulianToDate(c.number, &y, &m, &d);
    EXPECT_EQ(y, c.year);
    EXPECT_EQ(m, c.month);
    EXPECT_EQ(d, c.day);
  }
}

// Every day from 0001-01-01 to 9999-12-31 converts back to itself and the
// next number is the next calendar day: covers every leap-year and century
// rule, month ends and year ends.
TEST(Calendar, RoundTripAndConsecutiveOverWholeRange) {
  const int first = BaseDateToJulian(1, 1, 1);
  const int last = BaseDateToJulian(9999, 12, 31);
  short py = 1;
  unsigned short pm = 1, pd = 1;
  for (int n = first; n <= last; ++n) {
    short y;
    unsigned short m, d;
    BaseJulianToDate(n, &y, &m, &d);
    ASSERT_EQ(BaseDateToJulian(y, m, d), n);
    if (n != first) {
      bool nextDay = (y == py && m == pm && d == pd + 1) || (y == py && m == pm + 1 && d == 1 && pd >= 28) ||
                     (y == py + 1 && m == 1 && d == 1 && pm == 12 && pd == 31);
      ASSERT_TRUE(nextDay) << y << "-" << m << "-" << d << " after " << py << "-" << pm << "-" << pd;
    }
    py = y;
    pm = m;
    pd = d;
  }
}

TEST(Calendar, LeapYearEnds) {
  // The day after February 28 is the 29th only in leap years.
  const struct { short year; bool leap; } cases[] = {{1900, false}, {2000, true}, {2004, true}, {2100, false}};
  for (auto c : cases) {
    short y;
    unsigned short m, d;
    BaseJulianToDate(BaseDateToJulian(c.year, 2, 28) + 1, &y, &m, &d);
    EXPECT_EQ(m, c.leap ? 2 : 3) << c.year;
    EXPECT_EQ(d, c.leap ? 29 : 1) << c.year;
  }
}

}  // namespace
