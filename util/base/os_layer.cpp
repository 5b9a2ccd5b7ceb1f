/*
 * Wraps POSIX file, thread, mutex and semaphore calls behind plain C++ types. The file functions
 * work at explicit offsets, so they neither use nor move the descriptor's position, and they post
 * an error before reporting failure. The mutex and semaphore functions place the system object
 * inside the caller's storage, so such an object must be initialised first, stay at its address
 * and be destroyed last.
 */
#include "util/base/os_layer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/base/wy_error.h"

const char* bosGetEnv(const char* name) { return std::getenv(name); }

int bosTempFileCreate(char* pathOut, size_t pathSize) {
  const char* dir = bosGetEnv("WY_TMPDIR");
  if (dir == nullptr || *dir == 0) dir = bosGetEnv("TMPDIR");
  if (dir == nullptr || *dir == 0) dir = "/tmp";
  int n = std::snprintf(pathOut, pathSize, "%s/wyXXXXXX", dir);
  // snprintf returns the length it wanted to write, so a result equal to pathSize already means a
  // cut name: a 20-character path needs 21 bytes.
  if (n < 0 || static_cast<size_t>(n) >= pathSize) {
    if (pathSize) pathOut[0] = 0;
    addError(kWyErrFile)->appendText(reinterpret_cast<const uchar*>("temporary directory name too long"));
    return -1;
  }
  // mkstemp creates the file with mode 0600; the umask is left alone, as it
  // belongs to the whole process.
  int fd = mkstemp(pathOut);
  if (fd < 0) {
    addError(kWyErrFile)->appendText(reinterpret_cast<const uchar*>(std::strerror(errno)));
    return -1;
  }
  // The process umask can strip owner bits from the mode given at creation; this sets exactly read
  // and write for the owner.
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
    // Zero bytes means the file ended before size was reached. It has to fail here, since the loop
    // would otherwise repeat without progress.
    if (got <= 0) {
      addError(kWyErrFile)->appendText(reinterpret_cast<const uchar*>(got < 0 ? std::strerror(errno) : "short read"));
      return 1;
    }
    p += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return 0;
}

int bosFileWriteAll(int fd, uint64_t offset, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t put = pwrite(fd, p, len, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    // A zero result must end the loop too, because len would never shrink.
    if (put <= 0) {
      addError(kWyErrFile)->appendText(reinterpret_cast<const uchar*>(put < 0 ? std::strerror(errno) : "nothing written"));
      return 1;
    }
    p += put;
    len -= static_cast<size_t>(put);
    offset += static_cast<uint64_t>(put);
  }
  return 0;
}

int bosFileReadAt(int fd, uint64_t offset, void* buf, size_t size, size_t* got) {
  char* p = static_cast<char*>(buf);
  size_t done = 0;
  *got = 0;
  // Repeats after partial reads until size is reached or the file ends. On an error *got stays 0,
  // even if earlier passes have already put bytes into buf.
  while (done < size) {
    ssize_t n = pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      addError(kWyErrFile)->appendText(reinterpret_cast<const uchar*>(std::strerror(errno)));
      return 1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  *got = done;
  return 0;
}

// The header fixes the storage at 64 bytes without seeing the system types, so a platform with
// larger objects must stop the build here.
static_assert(sizeof(pthread_mutex_t) <= sizeof(BosMutex::storage), "mutex storage too small");
static_assert(sizeof(sem_t) <= sizeof(BosSemaphore::storage), "semaphore storage too small");

namespace {
pthread_mutex_t* mx(BosMutex* m) { return reinterpret_cast<pthread_mutex_t*>(m->storage); }
sem_t* sm(BosSemaphore* s) { return reinterpret_cast<sem_t*>(s->storage); }
}  // namespace

int bosMutexInit(BosMutex* m, int recursive) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return 1;
  pthread_mutexattr_settype(&attr, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL);
  int rc = pthread_mutex_init(mx(m), &attr);
  pthread_mutexattr_destroy(&attr);
  return rc != 0;
}
void bosMutexDestroy(BosMutex* m) { pthread_mutex_destroy(mx(m)); }
void bosMutexLock(BosMutex* m) { pthread_mutex_lock(mx(m)); }
void bosMutexUnlock(BosMutex* m) { pthread_mutex_unlock(mx(m)); }

// The second argument asks for sharing between processes, which works only if the BosSemaphore
// itself lies in shared memory.
int bosSemInit(BosSemaphore* s, unsigned count) { return sem_init(sm(s), 1, count) != 0; }
void bosSemDestroy(BosSemaphore* s) { sem_destroy(sm(s)); }
void bosSemWait(BosSemaphore* s) {
  // A signal handler can interrupt the wait before a unit was taken, so only EINTR starts it
  // again.
  while (sem_wait(sm(s)) != 0 && errno == EINTR) {
  }
}
void bosSemPost(BosSemaphore* s) { sem_post(sm(s)); }

void bosSysVSemRemove(int id) { semctl(id, 0, IPC_RMID); }

uint64_t bosThreadSelf() { return static_cast<uint64_t>(pthread_self()); }

int bosThreadStart(void* (*start)(void*), void* arg, unsigned long* id) {
  pthread_t t;
  int rc = pthread_create(&t, nullptr, start, arg);
  if (rc == 0 && id) *id = static_cast<unsigned long>(t);
  return rc;
}
void bosThreadExit(void* result) { pthread_exit(result); }

void bosWipe(void* p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}
