// Calendar dates as day numbers: consecutive dates get consecutive numbers,
// so date arithmetic (rolling over to the next day, counting days between
// dates) is integer arithmetic. The numbers are Julian Day Numbers of
// Gregorian dates: 0001-01-01 is 1721426 and 2000-01-01 is 2451545.
#pragma once

// Day number of a Gregorian calendar date.
int BaseDateToJulian(short year, unsigned short month, unsigned short day);

// Calendar date of a day number; the inverse of BaseDateToJulian for
// numbers from 1721426 (0001-01-01) on.
void BaseJulianToDate(int number, short* year, unsigned short* month, unsigned short* day);
