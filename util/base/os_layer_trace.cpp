#include "util/base/os_layer_trace.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int bosTraceFileOpen(const uchar* path, int* err) {
  // Non-blocking so that a FIFO planted under the name cannot hold the open.
  int fd = ::open(reinterpret_cast<const char*>(path), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0600);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

int bosTraceFileWrite(int fd, const void* data, ulong len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    p += n;
    len -= static_cast<ulong>(n);
  }
  return 0;
}

void bosTraceFileClose(int fd) {
  if (fd >= 0) ::close(fd);
}
