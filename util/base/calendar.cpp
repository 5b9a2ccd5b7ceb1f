#include "util/base/calendar.h"

namespace {

// Days before month m in a leap year are 30 * (m - 1) + kMonthOffset[m - 1];
// the 13th entry serves the last days of December when converting back.
const int kMonthOffset[13] = {0, 1, 0, 1, 1, 2, 2, 3, 4, 4, 5, 5, 6};

bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

}  // namespace

int BaseDateToJulian(short year, unsigned short month, unsigned short day) {
  // The offsets count a leap February; a common year loses that day from
  // March on, which the smaller base accounts for.
  int base = (month <= 2 || IsLeapYear(year)) ? 1721425 : 1721424;
  int y = year - 1;
  int m = month >= 1 && month <= 12 ? month : 1;
  return base + 365 * y + y / 4 - y / 100 + y / 400 + 30 * (m - 1) + kMonthOffset[m - 1] + day;
}

void BaseJulianToDate(int number, short* year, unsigned short* month, unsigned short* day) {
  int e = number - 1721426;
  int q400 = e / 146097;
  e -= 146097 * q400;
  int q100 = e / 36524;
  if (q100 == 4) q100 = 3;  // the last day of a 400-year cycle
  e -= 36524 * q100;
  int q4 = e / 1461;
  e -= 1461 * q4;
  int q1 = e / 365;
  if (q1 == 4) q1 = 3;  // the last day of a leap year
  e -= 365 * q1;
  int y = 400 * q400 + 100 * q100 + 4 * q4 + q1 + 1;
  // e is the day of the year from 0; work in leap-year terms.
  if (!IsLeapYear(y) && e >= 59) e += 1;
  int m = e / 30;
  int r = e - 30 * m;
  if (kMonthOffset[m] > r) {
    m -= 1;
    r += 30;
  }
  if (year) *year = static_cast<short>(y);
  if (month) *month = static_cast<unsigned short>(m + 1);
  if (day) *day = static_cast<unsigned short>(r - kMonthOffset[m] + 1);
}
