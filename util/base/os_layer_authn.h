// Operating-system services of the authentication units: the status of an
// open file (the credentials cache) and the current time in the Windows
// FILETIME scale that NTLM carries.
#pragma once

#include <cstdint>

struct BosOpenFileStatus {
  int64_t mtime = 0;    // seconds since 1970
  int64_t mtimeNs = 0;  // nanoseconds within that second
  uint64_t size = 0;
};

// 0 with the status of the open file, else the system error number.
int bosOpenFileStatus(int fd, BosOpenFileStatus* status);
// The current UTC time in 100-nanosecond intervals since 1601-01-01.
uint64_t bosFileTimeNow();
