// The operating-system calls of the utility library's carried units, for
// Windows: locks and threads, secret wiping and random bytes, the record
// sort's temporary files, path splitting with backslashes and the mapping of
// system errors to the library's numbered errors. The POSIX units
// (util/base/os_layer*.cpp) are not compiled here.
#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "util/base/os_layer.h"
#include "util/base/os_layer_files.h"
#include "util/base/os_layer_secure.h"
#include "util/base/wy_error.h"
#include "util/base/wy_thread.h"

// The module name the library's own texts are looked up under.
const char* BWYHINST = "marl27";

// ---- mutexes ----
//
// A recursive mutex is a CRITICAL_SECTION (which a thread may enter again);
// a plain one is an exclusive SRWLOCK, which is lighter and cannot be taken
// twice by one thread, like the POSIX normal mutex it replaces.
namespace {
struct WinMutex {
  int recursive;
  union {
    CRITICAL_SECTION section;
    SRWLOCK lock;
  };
};
static_assert(sizeof(WinMutex) <= sizeof(BosMutex), "BosMutex storage holds a CRITICAL_SECTION");
WinMutex* mx(BosMutex* m) { return reinterpret_cast<WinMutex*>(m->storage); }
}  // namespace

int bosMutexInit(BosMutex* m, int recursive) {
  WinMutex* w = mx(m);
  w->recursive = recursive ? 1 : 0;
  if (w->recursive)
    InitializeCriticalSection(&w->section);
  else
    InitializeSRWLock(&w->lock);
  return 0;
}

void bosMutexDestroy(BosMutex* m) {
  if (mx(m)->recursive) DeleteCriticalSection(&mx(m)->section);
}

void bosMutexLock(BosMutex* m) {
  if (mx(m)->recursive)
    EnterCriticalSection(&mx(m)->section);
  else
    AcquireSRWLockExclusive(&mx(m)->lock);
}

void bosMutexUnlock(BosMutex* m) {
  WinMutex* w = mx(m);
  if (w->recursive) {
    // Leaving a section the thread does not hold corrupts it; the section's
    // owner is checked first (a destructor unlocks unconditionally).
    if (reinterpret_cast<uintptr_t>(w->section.OwningThread) == GetCurrentThreadId())
      LeaveCriticalSection(&w->section);
  } else {
    ReleaseSRWLockExclusive(&w->lock);
  }
}

// ---- threads ----

uint64_t bosThreadSelf() { return GetCurrentThreadId(); }

namespace {
struct ThreadStart {
  void* (*start)(void*);
  void* arg;
};
unsigned __stdcall threadMain(void* p) {
  ThreadStart s = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  s.start(s.arg);
  return 0;
}
}  // namespace

int bosThreadStart(void* (*start)(void*), void* arg, unsigned long* id) {
  auto* s = new (std::nothrow) ThreadStart{start, arg};
  if (s == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  unsigned tid = 0;
  uintptr_t h = _beginthreadex(nullptr, 0, threadMain, s, 0, &tid);
  if (h == 0) {
    int code = errno ? errno : static_cast<int>(GetLastError());
    delete s;
    return code;
  }
  // Like a POSIX thread nobody joins: the handle is not kept.
  CloseHandle(reinterpret_cast<HANDLE>(h));
  if (id) *id = tid;
  return 0;
}

void bosThreadExit(void*) {
  _endthreadex(0);
  for (;;) {
  }
}

// ---- secrets ----

void bosWipe(void* p, size_t n) {
  if (p && n) SecureZeroMemory(p, n);
}

void bosSecureZero(void* p, ulong n) {
  if (p != nullptr && n > 0) SecureZeroMemory(p, static_cast<SIZE_T>(n));
}

int bosRandomBytes(void* out, ulong n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ULONG chunk = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      SecureZeroMemory(out, static_cast<SIZE_T>(p - static_cast<unsigned char*>(out)));
      return 1;
    }
    p += chunk;
    n -= chunk;
  }
  return 0;
}

__attribute__((noinline)) void bosBurnStack(ulong bytes) {
  unsigned char area[4096];
  SecureZeroMemory(area, sizeof area);
  if (bytes > sizeof area) bosBurnStack(bytes - sizeof area);
  __asm__ __volatile__("" : : "r"(area) : "memory");
}

int bosLockMemory(const void* p, ulong n) {
  return VirtualLock(const_cast<void*>(p), static_cast<SIZE_T>(n)) ? 0 : 1;
}

// ---- the sort's temporary files ----

namespace {
const uchar* u(const char* s) { return reinterpret_cast<const uchar*>(s); }

void postSystemError(DWORD code) {
  char text[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                           sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) text[--n] = 0;
  WyError* e = addError(kWyErrFile);
  *e << static_cast<ulong>(code);
  if (n > 0) e->appendText(u(text));
}

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }
}  // namespace

const char* bosGetEnv(const char* name) { return std::getenv(name); }

int bosTempFileCreate(char* pathOut, size_t pathSize) {
  char dir[MAX_PATH + 1];
  const char* env = bosGetEnv("WY_TMPDIR");
  if (env != nullptr && *env != 0 && std::strlen(env) < sizeof dir - 1) {
    std::snprintf(dir, sizeof dir, "%s\\", env);
  } else {
    DWORD n = GetTempPathA(sizeof dir, dir);
    if (n == 0 || n >= sizeof dir) {
      if (pathSize) pathOut[0] = 0;
      postSystemError(GetLastError());
      return -1;
    }
  }
  // An unpredictable name, created new: never a file planted beforehand.
  unsigned char random[8];
  if (bosRandomBytes(random, sizeof random) != 0) {
    if (pathSize) pathOut[0] = 0;
    addError(kWyErrFile)->appendText(u("no random name for a temporary file"));
    return -1;
  }
  int n = std::snprintf(pathOut, pathSize, "%swy%02x%02x%02x%02x%02x%02x%02x%02x.tmp", dir, random[0], random[1],
                        random[2], random[3], random[4], random[5], random[6], random[7]);
  if (n < 0 || static_cast<size_t>(n) >= pathSize) {
    if (pathSize) pathOut[0] = 0;
    addError(kWyErrFile)->appendText(u("temporary directory name too long"));
    return -1;
  }
  HANDLE h = CreateFileA(pathOut, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    postSystemError(GetLastError());
    return -1;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    DeleteFileA(pathOut);
    addError(kWyErrFile)->appendText(u("no descriptor for a temporary file"));
    return -1;
  }
  return fd;
}

void bosTempFileRemove(int fd, const char* path) {
  if (fd >= 0) _close(fd);
  if (path && *path) DeleteFileA(path);
}

int bosFileReadExact(int fd, uint64_t offset, void* buf, size_t size) {
  char* p = static_cast<char*>(buf);
  while (size > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!ReadFile(handleOf(fd), p, want, &got, &at) || got == 0) {
      DWORD code = GetLastError();
      if (got == 0 && (code == ERROR_HANDLE_EOF || code == ERROR_SUCCESS))
        addError(kWyErrFile)->appendText(u("short read"));
      else
        postSystemError(code);
      return 1;
    }
    p += got;
    size -= got;
    offset += got;
  }
  return 0;
}

int bosFileWriteAll(int fd, uint64_t offset, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD want = len > 0x40000000 ? 0x40000000 : static_cast<DWORD>(len);
    DWORD put = 0;
    if (!WriteFile(handleOf(fd), p, want, &put, &at) || put == 0) {
      postSystemError(GetLastError());
      return 1;
    }
    p += put;
    len -= put;
    offset += put;
  }
  return 0;
}

// ---- names and errors ----

// Splits path into its directory (kept in path, with its trailing
// separator), base name (up to the first dot) and extension (three
// characters at most). Both separators count: a path here may use either.
ushort bosParseName(uchar* path, uchar* base, uchar* ext, unsigned report) {
  char* s = reinterpret_cast<char*>(path);
  char* back = std::strrchr(s, '\\');
  char* fwd = std::strrchr(s, '/');
  char* slash = back > fwd ? back : fwd;
  if (slash == nullptr && s[0] != 0 && s[1] == ':') slash = s + 1;  // "C:name"
  const char* name = slash ? slash + 1 : s;
  const char* dot = std::strchr(name, '.');
  size_t baseLen = dot ? static_cast<size_t>(dot - name) : std::strlen(name);
  if (std::strlen(name) > 128 && report) {
    *addError(1524) << u(name);
    return 1;
  }
  if (ext) {
    size_t e = 0;
    if (dot)
      for (; e < 3 && dot[1 + e]; ++e) ext[e] = static_cast<uchar>(dot[1 + e]);
    ext[e] = 0;
  }
  if (base) {
    if (baseLen > 128) baseLen = 128;
    std::memcpy(base, name, baseLen);
    base[baseLen] = 0;
  }
  if (slash)
    slash[1] = 0;
  else
    path[0] = 0;
  return 0;
}

// A Windows system error code as the library's numbered file error.
void bosMapError(unsigned err, const uchar* path) {
  const uchar* p = path ? path : u("");
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: *addError(1509) << p; return;
    case ERROR_INVALID_HANDLE: addError(1507); return;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: addError(1503); return;
    case ERROR_ACCESS_DENIED: *addError(1508) << p; return;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: *addError(1520) << p; return;
    case ERROR_TOO_MANY_OPEN_FILES: addError(30045); return;
    case ERROR_DISK_FULL: *addError(1506) << p; return;
    case ERROR_WRITE_PROTECT: *addError(30049) << p; return;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: *addError(1521) << p; return;
    default: break;
  }
  postSystemError(err);
  if (*p) WyErrorKeeper::appendTextToLastError(p);
}
