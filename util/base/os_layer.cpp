#include "util/base/os_layer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/base/wy_error_post.h"

const char* bosGetEnv(const char* name) { return std::getenv(name); }

int bosTempFileCreate(char* pathOut, size_t pathSize) {
  const char* dir = bosGetEnv("WY_TMPDIR");
  if (dir == nullptr || *dir == 0) dir = bosGetEnv("TMPDIR");
  if (dir == nullptr || *dir == 0) dir = "/tmp";
  int n = std::snprintf(pathOut, pathSize, "%s/wyXXXXXX", dir);
  if (n < 0 || static_cast<size_t>(n) >= pathSize) {
    if (pathSize) pathOut[0] = 0;
    addError(kWyErrFile, nullptr, 0, "temporary directory name too long");
    return -1;
  }
  // mkstemp creates the file with mode 0600; the umask is left alone, as it
  // belongs to the whole process.
  int fd = mkstemp(pathOut);
  if (fd < 0) {
    addError(kWyErrFile, nullptr, 0, std::strerror(errno));
    return -1;
  }
  fchmod(fd, S_IRUSR | S_IWUSR);
  return fd;
}

void bosTempFileRemove(int fd, const char* path) {
  if (fd >= 0) close(fd);
  if (path && *path) unlink(path);
}

int bosFileReadExact(int fd, uint64_t offset, void* buf, size_t size) {
  char* p = static_cast<char*>(buf);
  while (size > 0) {
    ssize_t got = pread(fd, p, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      addError(kWyErrFile, nullptr, 0, got < 0 ? std::strerror(errno) : "short read");
      return 1;
    }
    p += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return 0;
}

int bosFileWrite(int fd, uint64_t offset, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t put = pwrite(fd, p, len, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      addError(kWyErrFile, nullptr, 0, put < 0 ? std::strerror(errno) : "nothing written");
      return 1;
    }
    p += put;
    len -= static_cast<size_t>(put);
    offset += static_cast<uint64_t>(put);
  }
  return 0;
}
