/*
 * Reads the system clock once and splits it into local calendar fields, so all of them belong to
 * the same instant.
 */
#include "util/base/os_layer_time.h"

#include <ctime>
#include <sys/time.h>

void bosdate(os_time* t) {
  timeval now{};
  gettimeofday(&now, nullptr);
  std::tm local{};
  time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  t->day = static_cast<unsigned short>(local.tm_mday);
  t->month = static_cast<unsigned short>(local.tm_mon + 1);
  t->year = static_cast<unsigned short>(local.tm_year + 1900);
  t->hour = static_cast<unsigned short>(local.tm_hour);
  t->minute = static_cast<unsigned short>(local.tm_min);
  t->second = static_cast<unsigned short>(local.tm_sec);
  long micros = static_cast<long>(now.tv_usec);
  // Rounds to nearest: 1499 gives 1 and 1500 gives 2. From 999500 up the result would be 1000, so
  // it stays at 999.
  t->millis = static_cast<unsigned short>(micros > 999499 ? 999 : (micros + 500) / 1000);
}
