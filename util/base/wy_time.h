// Time stamps: the local time in a record of seven fields, written as
// "hh:mm:ss.cc" or "MM:DD:YYYY:hh:mm:ss.cc", parsed back from the longer
// form, ordered and tested for a passed hour or day.
#pragma once

#include "util/base/os_layer_time.h"
#include "util/base/wy_types.h"

class WyTime {
 public:
  WyTime() = default;

  void captureCurrentTimeStamp();
  // The current time (not this object's) as "hh:mm:ss.cc": 11 characters
  // and a terminator written to out; returns 11.
  static int getCurrentTimeStamp(uchar* out);
  // The current time as "MM:DD:YYYY:hh:mm:ss.cc"; returns 22.
  static int getCurrentDayTimeStamp(uchar* out);
  // Takes a stamp of the day-and-time form: 0, or 1 with every field 0. The
  // sub-second field then holds hundredths.
  int initialize(const uchar* text);

  // Chronological order: year, month, day, hour, minute, second, then the
  // sub-second field. 1 or 0.
  int operator==(const WyTime& other) const;
  int operator<(const WyTime& other) const;
  int operator>(const WyTime& other) const;
  // 1 when this stamp lies in a later clock hour (day) than earlier.
  int anHourElapsed(const WyTime& earlier) const;
  int aDayElapsed(const WyTime& earlier) const;

  os_time time;

 private:
  int order(const WyTime& other) const;
};

// The two text forms of a given record (the current time's above).
void wyFormatTimeOfDay(const os_time& t, uchar* out);
void wyFormatDayTime(const os_time& t, uchar* out);
