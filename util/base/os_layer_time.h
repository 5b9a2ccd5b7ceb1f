// The local wall-clock time as a record of seven 16-bit fields.
#pragma once

struct os_time {
  unsigned short day = 0;     // 1-31
  unsigned short month = 0;   // 1-12
  unsigned short year = 0;    // four digits
  unsigned short hour = 0;    // 0-23
  unsigned short minute = 0;
  unsigned short second = 0;
  unsigned short millis = 0;  // 0-999
};

// Fills t from the current local time; the microseconds are rounded to
// milliseconds, never past 999.
void bosdate(os_time* t);
