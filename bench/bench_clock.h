// The clock of the bench clients: the process's CPU (user and system
// together, and the system part alone) and wall time, read at once.
#pragma once

#include <sys/resource.h>

#include <chrono>

struct BenchTimes {
  double cpu = 0, sys = 0, wall = 0;  // seconds
};

inline BenchTimes BenchNow() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const double user = double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6;
  const double sys = double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return {user + sys, sys, wall};
}

// Time spent since its making.
class BenchClock {
 public:
  BenchTimes Elapsed() const {
    const BenchTimes now = BenchNow();
    return {now.cpu - start_.cpu, now.sys - start_.sys, now.wall - start_.wall};
  }

 private:
  BenchTimes start_ = BenchNow();
};
