#include "util/base/os_layer_trace.h"

#include <string>

#include "util/base/os_layer_place.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int bosTraceFileOpen(const uchar* path, int* err) {
  // The directory is found through the package's file layer (opened by
  // descriptor, links followed only where no other account can set them);
  // the file is opened in it without following a link. Non-blocking so
  // that a FIFO planted under the name cannot hold the open; not truncated
  // before the file is known to be ours alone.
  BosPlace place;
  std::string named, refusal;
  errno = 0;
  if (bosOpenPlace(reinterpret_cast<const char*>(path), false, &place, &named, &refusal) != 1) {
    // A refused link leaves no error number of its own: access denied.
    const int error = errno;
    *err = refusal.find("symbolic link") != std::string::npos || error == 0 ? EACCES : error;
    return -1;
  }
  int fd = ::openat(place.dir, place.base.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  // A file planted beforehand in a shared directory (by another user, or
  // readable by others, or a second name of another file) never receives
  // the trace.
  struct stat st{};
  int why = 0;
  if (fstat(fd, &st) != 0)
    why = errno;
  else if (!S_ISREG(st.st_mode))
    why = EINVAL;
  else if (st.st_uid != geteuid() || st.st_nlink != 1 || (st.st_mode & 077) != 0)
    why = EACCES;
  else if (ftruncate(fd, 0) != 0)
    why = errno;
  if (why != 0) {
    *err = why;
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
