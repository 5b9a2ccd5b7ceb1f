/*
 * Reads the real-time clock and converts it by shifting the epoch and scaling to 100-nanosecond
 * ticks.
 */
#include "util/base/os_layer_authn.h"

#include <ctime>

uint64_t bosFileTimeNow() {
  // Seconds from 1601-01-01 to 1970-01-01.
  constexpr uint64_t kEpochGap = 11644473600ull;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<uint64_t>(now.tv_sec) + kEpochGap) * 10000000ull + static_cast<uint64_t>(now.tv_nsec) / 100;
}
