#include "util/base/os_layer_authn.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

int bosOpenFileStatus(int fd, BosOpenFileStatus* status) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return errno != 0 ? errno : EIO;
  status->mtime = st.st_mtim.tv_sec;
  status->mtimeNs = st.st_mtim.tv_nsec;
  status->size = static_cast<uint64_t>(st.st_size);
  return 0;
}

uint64_t bosFileTimeNow() {
  // Seconds from 1601-01-01 to 1970-01-01.
  constexpr uint64_t kEpochGap = 11644473600ull;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<uint64_t>(now.tv_sec) + kEpochGap) * 10000000ull + static_cast<uint64_t>(now.tv_nsec) / 100;
}
