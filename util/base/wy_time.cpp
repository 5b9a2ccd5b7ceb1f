/*
 * Formats clock readings as fixed-width text, parses colon-separated text into a time and compares
 * two times field by field. The full form is month:day:year:hour:minute:second.fraction, and the
 * day-time writer ends by calling the time-of-day writer. Comparisons run from the year downward
 * and stop at the first difference. Callers supply output buffers with room for the text and its
 * NUL.
 */
#include "util/base/wy_time.h"

namespace {

// Fills from the right, zero-padded, keeping only the low digits: at width 2, 7 gives 07 and 123
// gives 23.
uchar* putDigits(uchar* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<uchar>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// Reads a decimal number as far as it goes; stops counting past 65535 so a
// long run of digits cannot wrap into range.
unsigned readNumber(const uchar* p) {
  unsigned value = 0;
  while (*p >= '0' && *p <= '9') {
    // Growth stops at the first value above 65535, so 700000 stays at 70000 and still fails the
    // range checks in initialize.
    if (value <= 65535) value = value * 10 + static_cast<unsigned>(*p - '0');
    ++p;
  }
  return value;
}

// The character after the next `sep`, or null when there is none.
const uchar* after(const uchar* p, uchar sep) {
  while (*p && *p != sep) ++p;
  return *p ? p + 1 : nullptr;
}

}  // namespace

void wyFormatTimeOfDay(const os_time& t, uchar* out) {
  out = putDigits(out, t.hour, 2);
  *out++ = ':';
  out = putDigits(out, t.minute, 2);
  *out++ = ':';
  out = putDigits(out, t.second, 2);
  *out++ = '.';
  out = putDigits(out, t.millis / 10u, 2);
  *out = 0;
}

void wyFormatDayTime(const os_time& t, uchar* out) {
  out = putDigits(out, t.month, 2);
  *out++ = ':';
  out = putDigits(out, t.day, 2);
  *out++ = ':';
  out = putDigits(out, t.year, 4);
  *out++ = ':';
  wyFormatTimeOfDay(t, out);
}

void WyTime::captureCurrentTimeStamp() { bosdate(&time); }

int WyTime::getCurrentTimeStamp(uchar* out) {
  os_time now;
  bosdate(&now);
  wyFormatTimeOfDay(now, out);
  // Eleven characters, as in 09:05:07.98; the buffer needs a twelfth byte for the NUL.
  return 11;
}

int WyTime::getCurrentDayTimeStamp(uchar* out) {
  os_time now;
  bosdate(&now);
  wyFormatDayTime(now, out);
  return 22;
}

int WyTime::initialize(const uchar* text) {
  // Reset first, so a failed parse leaves an all-zero time rather than old or partial values.
  time = os_time{};
  if (text == nullptr) return 1;
  unsigned f[7];
  const uchar* p = text;
  f[0] = readNumber(p);
  for (int i = 1; i <= 5; ++i) {
    p = after(p, ':');
    if (p == nullptr) return 1;
    f[i] = readNumber(p);
  }
  p = after(p, '.');
  if (p == nullptr) return 1;
  f[6] = readNumber(p);
  if (f[0] > 12 || f[1] > 31 || f[2] > 2100 || f[3] > 23 || f[4] > 59 || f[5] > 59 || f[6] > 99) return 1;
  time.month = static_cast<ushort>(f[0]);
  time.day = static_cast<ushort>(f[1]);
  time.year = static_cast<ushort>(f[2]);
  time.hour = static_cast<ushort>(f[3]);
  time.minute = static_cast<ushort>(f[4]);
  time.second = static_cast<ushort>(f[5]);
  time.millis = static_cast<ushort>(f[6]);
  return 0;
}

int WyTime::order(const WyTime& o) const {
  const ushort a[7] = {time.year, time.month, time.day, time.hour, time.minute, time.second, time.millis};
  const ushort b[7] = {o.time.year, o.time.month, o.time.day, o.time.hour, o.time.minute, o.time.second,
                       o.time.millis};
  for (int i = 0; i < 7; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

int WyTime::operator==(const WyTime& other) const { return order(other) == 0 ? 1 : 0; }
int WyTime::operator<(const WyTime& other) const { return order(other) < 0 ? 1 : 0; }
int WyTime::operator>(const WyTime& other) const { return order(other) > 0 ? 1 : 0; }

// Minutes and smaller fields are ignored: from 10:59 in e to 11:00 here gives 1, from 10:00 to
// 10:59 gives 0. A later e gives 0.
int WyTime::anHourElapsed(const WyTime& e) const {
  const ushort a[4] = {time.year, time.month, time.day, time.hour};
  const ushort b[4] = {e.time.year, e.time.month, e.time.day, e.time.hour};
  for (int i = 0; i < 4; ++i)
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : 0;
  return 0;
}

// Only calendar dates count, so 23:59 in e and 00:01 the next day here gives 1.
int WyTime::aDayElapsed(const WyTime& e) const {
  const ushort a[3] = {time.year, time.month, time.day};
  const ushort b[3] = {e.time.year, e.time.month, e.time.day};
  for (int i = 0; i < 3; ++i)
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : 0;
  return 0;
}
