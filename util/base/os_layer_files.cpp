/*
 * Opens, reads, writes, names and finds files for the library on top of POSIX calls. Paths travel
 * in 1024-byte buffers, and functions that rewrite a path expect the caller's buffer to have that
 * size. The UTF-16 overloads that take paths convert them through wyPathFromUTF16 and then run the
 * byte version or the system call. bosFileOpen first settles which file is meant, then creates it
 * or opens it through openPlain, and can fall back on the directory search in locate. System error
 * numbers become posted errors in bosMapError.
 */
#include "util/base/os_layer_files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include "util/text/unicode_port.h"

#include "util/base/os_layer.h"
#include "util/base/os_layer_library.h"
#include "util/base/os_layer_process.h"
#include "util/base/wy_error.h"
#include "util/base/wy_param_string.h"
#include "util/base/wy_thread.h"

namespace {

constexpr size_t kPathMax = 1024;

const char* cs(const uchar* p) { return reinterpret_cast<const char*>(p); }
char* cs(uchar* p) { return reinterpret_cast<char*>(p); }

// Copies src into a 1024-byte path buffer; false when it does not fit.
bool setPath(uchar* dst, const char* src) {
  size_t n = std::strlen(src);
  // The terminator needs a byte as well, so 1023 characters is the longest path that fits.
  if (n >= kPathMax) return false;
  std::memmove(dst, src, n + 1);
  return true;
}

// dir + '/' (unless dir ends in one) + name into out; false when too long.
bool joinPath(char* out, const char* dir, const char* name) {
  size_t d = std::strlen(dir);
  // An empty dir also gets the slash, so "" and "x" join to "/x", a path from the root.
  const char* sep = d > 0 && dir[d - 1] == '/' ? "" : "/";
  int n = std::snprintf(out, kPathMax, "%s%s%s", dir, sep, name);
  return n >= 0 && static_cast<size_t>(n) < kPathMax;
}

bool isRegular(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// A non-blocking lock of the byte at offset 1; true when granted.
bool lockByte(int fd, short type) {
  // Such locks belong to the process, not to the descriptor: another open in the same process does
  // not conflict with them, and closing any descriptor of the file drops them. The byte need not
  // exist, so an empty file can be locked.
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 1;
  fl.l_len = 1;
  return fcntl(fd, F_SETLK, &fl) == 0;
}

enum WellKnown { kNone, kOdbcIni, kOdbcInstIni, kWylibIni, kSystemDefaults };

// The whole string is compared, so a name with a directory in front is kNone. The ODBC names match
// in any case and with or without the leading dot; the other two must match exactly.
WellKnown wellKnownKind(const char* name) {
  if (strcasecmp(name, "ODBC.INI") == 0 || strcasecmp(name, ".odbc.ini") == 0) return kOdbcIni;
  if (strcasecmp(name, "ODBCINST.INI") == 0 || strcasecmp(name, ".odbcinst.ini") == 0) return kOdbcInstIni;
  if (std::strcmp(name, ".wylib.ini") == 0) return kWylibIni;
  if (std::strcmp(name, ".system.defaults") == 0) return kSystemDefaults;
  return kNone;
}

const char* wellKnownFile(WellKnown k) {
  switch (k) {
    case kOdbcIni: return ".odbc.ini";
    case kOdbcInstIni: return ".odbcinst.ini";
    case kWylibIni: return ".wylib.ini";
    case kSystemDefaults: return ".system.defaults";
    default: return nullptr;
  }
}

// The second variable counts only when the first is not set at all; a first variable that is set
// but empty still wins.
const char* envEither(const char* a, const char* b) {
  const char* v = std::getenv(a);
  return v ? v : (b ? std::getenv(b) : nullptr);
}

void failOpen(const uchar* path, int err, int* fd) {
  if (WyErrorKeeper::current() != nullptr) bosMapError(static_cast<unsigned>(err) & 0xFFFF, path);
  *fd = -1;
}

// Opens path along the non-create branch; descriptor or -1 (errno set).
int openPlain(const char* path, unsigned mode) {
  int flags = (mode & kBosReadWrite) ? O_RDWR : O_RDONLY;
  if (mode & kBosAppend) flags |= O_APPEND;
  int fd = open(path, flags | O_CLOEXEC, S_IRUSR | S_IWUSR);
  // A missing file is created afresh, never through a link planted under
  // the name (one that points nowhere included).
  if (fd < 0 && errno == ENOENT && (mode & kBosCreateMissing)) {
    fd = open(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0 && errno == EEXIST) {
      struct stat st;
      // EEXIST after ENOENT has two causes. A link that points nowhere is refused as ELOOP, and fd
      // stays -1. Otherwise another process created the file between the two calls, and it is
      // opened as an existing one. errno is assigned afresh because lstat may have changed it.
      errno = lstat(path, &st) == 0 && S_ISLNK(st.st_mode) ? ELOOP : EEXIST;
      if (errno == EEXIST) fd = open(path, flags | O_CLOEXEC);
    }
  }
  if (fd < 0) return -1;
  bool refused = false;
  // A write lock needs a descriptor open for writing, so it is tried only together with
  // kBosReadWrite. A refused lock makes the whole open fail.
  if ((mode & kBosWriteLock) && (mode & kBosReadWrite))
    refused = !lockByte(fd, F_WRLCK);
  else if ((mode & kBosReadLock) && !(mode & kBosNoReadLock))
    refused = !lockByte(fd, F_RDLCK);
  if (refused) {
    // close may overwrite errno, and the caller reports the reason the lock was refused.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

// ---- conversions ----

long wyGetANSIStrFromUTF16Str(const ushort* text, uchar* out) {
  long n = 0;
  // Each unit up to 0xFF becomes one byte of the same value; a higher one fails the whole
  // conversion. Text beyond 1023 units is cut without an error, and out must hold 1024 bytes.
  for (; text[n] && n < static_cast<long>(kPathMax) - 1; ++n) {
    if (text[n] > 0xFF) {
      out[0] = 0;
      addError(kWyErrConversion);
      return -1;
    }
    out[n] = static_cast<uchar>(text[n]);
  }
  out[n] = 0;
  return n;
}

long wyGetUTF16StrFromANSIStr(const uchar* text, ushort* out, unsigned units) {
  if (units == 0) return -1;
  long n = 0;
  // One unit is kept for the terminator: with units = 4, "abcdef" becomes "abc" and the result is
  // 3.
  for (; text[n] && n < static_cast<long>(units) - 1; ++n) out[n] = text[n];
  out[n] = 0;
  return n;
}
long wyGetUTF16StrFromANSIStr(const uchar* text, ushort* out) { return wyGetUTF16StrFromANSIStr(text, out, 1024); }

long wyGetUTF8StrFromUTF16Str(const ushort* text, uchar* out) {
  UErrorCode st = U_ZERO_ERROR;
  int32_t len = 0;
  u_strToUTF8(cs(out), static_cast<int32_t>(kPathMax), &len, reinterpret_cast<const UChar*>(text), -1, &st);
  // ICU reports the full length needed even when the buffer is too small, so an overflow passes
  // this test and is judged by len below. Other failures, such as an unpaired surrogate, end here.
  if (U_FAILURE(st) && st != U_BUFFER_OVERFLOW_ERROR) {
    out[0] = 0;
    addError(kWyErrConversion);
    return -1;
  }
  if (len > static_cast<int32_t>(kPathMax)) {
    out[0] = 0;
    addError(kWyErrConversion);
    return -1;
  }
  if (len == static_cast<int32_t>(kPathMax)) len = kPathMax - 1;  // exactly 1024: cut to 1023
  out[len] = 0;
  return len;
}

// Converts a path or fails; unlike wyGetUTF8StrFromUTF16Str it never shortens the text, because a
// cut path would name another file. ICU is offered 1023 bytes: a result of exactly 1023 succeeds
// and gets its terminator in the last byte, while 1024 is an overflow and leaves out empty.
int wyPathFromUTF16(const ushort* text, uchar* out) {
  out[0] = 0;
  if (text == nullptr) return 1;
  UErrorCode st = U_ZERO_ERROR;
  int32_t len = 0;
  u_strToUTF8(cs(out), static_cast<int32_t>(kPathMax - 1), &len, reinterpret_cast<const UChar*>(text), -1, &st);
  if (U_FAILURE(st) || len >= static_cast<int32_t>(kPathMax)) {
    out[0] = 0;
    *addError(kWyErrConversion) << "path";
    return 1;
  }
  out[len] = 0;
  return 0;
}

// ---- errors ----

void bosMapError(unsigned err, const uchar* path) {
  // A null path is treated as empty, so the cases below can append p without testing it.
  const uchar* p = path ? path : reinterpret_cast<const uchar*>("");
  switch (err) {
    case EPERM: *addError(1519) << p; return;
    case ENOENT: *addError(1509) << p; return;
    case EBADF: addError(1507); return;
    case EAGAIN: addError(1512); return;
    case ENOMEM: addError(1503); return;
    case EACCES: *addError(1508) << p; return;
    case EEXIST: *addError(1520) << p; return;
    case EMFILE: addError(30045); return;
    case ENOSPC: *addError(1506) << p; return;
    case EROFS: *addError(30049) << p; return;
    case EDEADLK: *addError(1521) << p; return;
    case ENOLCK: addError(1514); return;
    default: break;
  }
  // Numbers without a message of their own are posted as kWyErrFile with the number first, then
  // the system's text and, if known, the path.
  WyError* e = addError(kWyErrFile);
  *e << static_cast<ulong>(err);
  if (err == EIO && *p == 0) return;
  char sys[256];
  // This form of strerror_r returns the text and may leave sys unused, so only the returned
  // pointer is read.
  const char* why = strerror_r(static_cast<int>(err), sys, sizeof sys);
  if (*p == 0) {
    e->appendText(reinterpret_cast<const uchar*>(why));
    return;
  }
  // The catalog's format for a system text and a path, filled as data.
  char format[512];
  wyLoadString(BWYHINST, 30050, format, sizeof format);
  WyParamString text;
  if (text.initialize(reinterpret_cast<uchar*>(format), wyCPLocale) != 0) return;
  text << reinterpret_cast<const uchar*>(why) << p;
  e->appendText(text.buffer);
}

void bosMapError(unsigned err, const ushort* path) {
  uchar p[kPathMax];
  // A path that cannot be converted has already posted a conversion error of its own; err is then
  // reported without a path.
  if (path == nullptr || wyPathFromUTF16(path, p) != 0) p[0] = 0;
  bosMapError(err, p);
}

// ---- opening ----

ushort bosFileOpen(uchar* path, unsigned mode, int* fd) {
  *fd = -1;
  if (BOS_RUNTIME_DEBUG.on(kDebugFileOpen)) std::printf("bosfopen - File:%s\n", cs(path));
  // These modes are settled before anything else, so the other mode bits have no effect on a
  // temporary file, and whatever path held is overwritten.
  if (mode & (kBosTempName | kBosTempNameReserved)) {
    // The temporary file is created here under an unpredictable name,
    // owner-only; its name goes back to the caller.
    int t = bosTempFileCreate(cs(path), kPathMax);
    if (t < 0) return 1;
    if (BOS_RUNTIME_DEBUG.on(kDebugFileOpen)) std::printf("bosfopen: Temp File %s ", cs(path));
    *fd = t;
    return 0;
  }
  WellKnown kind = kNone;
  if (mode & kBosWellKnown) {
    kind = wellKnownKind(cs(path));
    // A recognised name is looked up in the home directory even if the caller did not ask for
    // that; an unrecognised one goes on as an ordinary path.
    if (kind != kNone) mode |= kBosHomeRelative;
  }
  char work[kPathMax];
  if (!setPath(reinterpret_cast<uchar*>(work), cs(path))) {
    *addError(1524) << path;
    return 1;
  }
  if (mode & kBosHomeRelative) {
    // A recognised name is replaced by its fixed spelling: "ODBC.INI" with the home directory
    // /home/u gives /home/u/.odbc.ini. If there is no home directory, the bare name is used,
    // relative to the current directory.
    const char* name = kind != kNone ? wellKnownFile(kind) : cs(path);
    const char* home = bosHomeDirectory();
    if (home && !joinPath(work, home, name)) {
      *addError(1524) << path;
      return 1;
    }
    if (!home) std::snprintf(work, kPathMax, "%s", name);
    const char* over = nullptr;
    // For the two ODBC files a set variable overrides the home file even when that exists. For the
    // other two the variable is consulted only when the home file is not a regular file.
    if (kind == kOdbcIni) over = envEither("ODBCINI", "ODBC_INI");
    if (kind == kOdbcInstIni) over = envEither("ODBCINST", "ODBCINSTINI");
    if (kind == kWylibIni && !isRegular(work)) over = std::getenv("WYLIB_INI");
    if (kind == kSystemDefaults && !isRegular(work)) over = std::getenv("WY_SYSTEM_INI");
    if (over) {
      if (BOS_RUNTIME_DEBUG.on(kDebugFileOpen)) std::printf("bosfopen: Replacing %s with %s\n", work, over);
      if (std::strlen(over) >= kPathMax) {
        *addError(1524) << path;
        return 1;
      }
      std::snprintf(work, kPathMax, "%s", over);
    }
    // The ODBC files have to exist by now. This test comes before the create branch, so kBosCreate
    // cannot make them, and path still holds the caller's name for the error text.
    if ((kind == kOdbcIni || kind == kOdbcInstIni) && !isRegular(work)) {
      failOpen(path, ENOENT, fd);
      return 1;
    }
    // From here the caller's buffer holds the resolved path, which is the whole result of a
    // kBosResolveOnly call.
    setPath(path, work);
  }
  if (mode & kBosCreate) {
    int flags = O_RDWR | O_CREAT | O_CLOEXEC;
    if (mode & kBosExclusive) flags |= O_EXCL;
    if (mode & kBosTruncate) flags |= O_TRUNC;
    int f = open(work, flags, S_IRUSR | S_IWUSR);
    if (f < 0) {
      failOpen(path, errno, fd);
      return 1;
    }
    lockByte(f, F_RDLCK);  // advisory only: the outcome is not needed
    *fd = f;
    return 0;
  }
  // Success without a descriptor: *fd stays -1. kBosCreate is handled earlier and therefore takes
  // precedence over this bit.
  if (mode & kBosResolveOnly) return 0;
  int f = openPlain(work, mode);
  if (f < 0 && (mode & kBosSearchPath) && !(mode & (kBosReadWrite | kBosCreateMissing | kBosAppend))) {
    // Only a read-only open may look elsewhere for its file.
    int e = errno;
    uchar found[kPathMax];
    // The search may change errno. If it finds nothing, the first failure is restored and
    // reported; if it finds a file that will not open, that later error is reported. path is not
    // updated with the place found.
    if (bosLocateFile(found, reinterpret_cast<uchar*>(work), kBosLocPath) == 0)
      f = openPlain(cs(found), mode);
    else
      errno = e;
  }
  if (f < 0) {
    failOpen(path, errno, fd);
    return 1;
  }
  *fd = f;
  return 0;
}

ushort bosFileOpen(const ushort* path, unsigned mode, int* fd) {
  uchar p[kPathMax];
  *fd = -1;
  if (wyPathFromUTF16(path, p) != 0) return 1;
  return bosFileOpen(p, mode, fd);
}

ushort bosFileClose(int fd) {
  // A negative descriptor counts as closed, so the -1 left by a failed open can be passed here.
  if (fd < 0) return 0;
  if (close(fd) != 0) {
    bosMapError(static_cast<unsigned>(errno), static_cast<const uchar*>(nullptr));
    return 1;
  }
  return 0;
}

// ---- reading and writing ----

ushort bosFileRead(int fd, long offset, void* buf, ulong size, ulong* count) {
  *count = 0;
  // An offset of -1 reads on from the current position. The function returns 0 on every path, so
  // *count is the value to test: it is 0 at the end of the file and also after a failed seek or
  // read. It makes one successful read at most, so a count below size is possible.
  if (offset != -1 && lseek(fd, offset, SEEK_SET) < 0) return 0;
  ssize_t got;
  do {
    got = read(fd, buf, size);
  } while (got < 0 && errno == EINTR);
  if (got > 0) *count = static_cast<ulong>(got);
  return 0;
}

ushort bosFileWrite(int fd, long offset, const void* data, ulong len) {
  if (offset != -1 && lseek(fd, offset, SEEK_SET) < 0) {
    bosMapError(static_cast<unsigned>(errno), static_cast<const uchar*>(nullptr));
    return 1;
  }
  // write may accept only part of the data, so the loop continues after the bytes already taken. A
  // zero result leaves the loop and is reported below: 1506 if nothing was written, as bosMapError
  // does for ENOSPC, or kWyErrFile if the data was cut short.
  const char* p = static_cast<const char*>(data);
  ulong done = 0;
  while (done < len) {
    ssize_t put = write(fd, p + done, len - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      bosMapError(static_cast<unsigned>(errno), static_cast<const uchar*>(nullptr));
      return 1;
    }
    if (put == 0) break;
    done += static_cast<ulong>(put);
  }
  if (done == len) return 0;
  if (done == 0)
    addError(1506);
  else
    *addError(kWyErrFile) << static_cast<ulong>(616);
  return 1;
}

ushort bosFileWrite(int fd, long offset, const ushort* text, ulong len, int asUTF8) {
  // Here len is a count of bytes, not of UTF-16 units. In the UTF-8 case len is ignored: the text
  // runs to its terminator, at most 1023 converted bytes are written, and an empty text returns 1.
  if (!asUTF8) return bosFileWrite(fd, offset, static_cast<const void*>(text), len);
  uchar out[kPathMax];
  long n = wyGetUTF8StrFromUTF16Str(text, out);
  if (n <= 0) return 1;
  return bosFileWrite(fd, offset, out, static_cast<ulong>(n));
}

long bosFileSeek(int fd, long offset, ushort whence) {
  // Any whence other than 1 or 2 counts from the start of the file. The result is the new
  // position, or -1.
  int w = whence == 1 ? SEEK_CUR : (whence == 2 ? SEEK_END : SEEK_SET);
  return static_cast<long>(lseek(fd, offset, w));
}

// This overload sets the length of an open file, while the one below reads the length of a named
// file. Neither posts an error for a failed system call; bosFileTruncate does the same as this one
// and posts it.
ushort bosFileSize(int fd, long len) { return ftruncate(fd, len) == 0 ? 0 : 1; }

ushort bosFileSize(const ushort* path, long* size) {
  uchar p[kPathMax];
  struct stat st;
  if (wyPathFromUTF16(path, p) != 0 || stat(cs(p), &st) != 0) return 1;
  *size = static_cast<long>(st.st_size);
  return 0;
}

ushort bosFileTruncate(int fd, ulong len) {
  if (ftruncate(fd, static_cast<off_t>(len)) == 0) return 0;
  bosMapError(static_cast<unsigned>(errno), static_cast<const uchar*>(nullptr));
  return 1;
}

ushort bosFileTruncate(const uchar* path, ulong len) {
  if (truncate(cs(path), static_cast<off_t>(len)) == 0) return 0;
  bosMapError(static_cast<unsigned>(errno), static_cast<const uchar*>(nullptr));
  return 1;
}

// ---- attributes and names ----

ushort bosfattr(const uchar* path) {
  // Answered without asking the file system, so it holds even if the parent directory cannot be
  // examined.
  if (std::strcmp(cs(path), "..") == 0) return kBosAttrDirectory;
  struct stat st;
  if (stat(cs(path), &st) != 0) return errno == ENOENT ? kBosAttrMissing : kBosAttrUnknown;
  if (S_ISDIR(st.st_mode)) return kBosAttrDirectory;
  if (!S_ISREG(st.st_mode)) return kBosAttrOther;
  bool writable;
  // Only one permission class decides: the owner's bits for the owner, else the group's, else the
  // others'. With mode 0464 the owner gets read-only although the group may write.
  if (st.st_uid == getuid())
    writable = (st.st_mode & S_IWUSR) != 0;
  else if (st.st_gid == getgid())
    writable = (st.st_mode & S_IWGRP) != 0;
  else
    writable = (st.st_mode & S_IWOTH) != 0;
  return writable ? kBosAttrWritableFile : kBosAttrReadOnlyFile;
}

int bosexist(const uchar* path) {
  // Only the low bit of the attribute is tested, here and in searchList, so the numeric values of
  // the kBosAttr constants matter and not just that they differ.
  int r = bosfattr(path) & 1;
  if (BOS_RUNTIME_DEBUG.on(kDebugExist)) std::printf("bosexist: Name=%s  exists: %d\n", cs(path), r);
  return r;
}

int bosexist(const ushort* path) {
  uchar p[kPathMax];
  if (wyPathFromUTF16(path, p) != 0) return 1;
  return bosexist(p);
}

int bosftest(const uchar* path) {
  const char* slash = std::strrchr(cs(path), '/');
  if (slash == nullptr) return 0;
  char probe[kPathMax];
  // Tests whether the directory of path accepts new files by creating one: for /data/a.db it tries
  // /data/$$$wy$$$.$wy and removes it again. A path without a slash gives 0. O_EXCL keeps an
  // existing file of that name untouched, but then the answer is 0 as well.
  int n = std::snprintf(probe, sizeof probe, "%.*s/$$$wy$$$.$wy", static_cast<int>(slash - cs(path)), cs(path));
  if (n < 0 || static_cast<size_t>(n) >= sizeof probe) return 0;
  int fd = open(probe, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return 0;
  close(fd);
  unlink(probe);
  return 1;
}

ushort bosFileDateSize(const uchar* path, unsigned* mtime, ulong* size) {
  struct stat st;
  if (stat(cs(path), &st) != 0) return 1;
  if (mtime) *mtime = static_cast<unsigned>(st.st_mtime);
  if (size) *size = static_cast<ulong>(st.st_size);
  return 0;
}

ushort bosFileDateSize(const ushort* path, unsigned* mtime, ulong* size) {
  uchar p[kPathMax];
  if (wyPathFromUTF16(path, p) != 0) return 1;
  return bosFileDateSize(p, mtime, size);
}

ushort bosFileDelete(const uchar* path) {
  // A file that is already gone counts as deleted, so cleanup can be repeated.
  if (unlink(cs(path)) == 0 || errno == ENOENT) return 0;
  *addError(1502) << path;
  return 1;
}

ushort bosFileDelete(const ushort* path) {
  uchar p[kPathMax];
  if (wyPathFromUTF16(path, p) != 0) return 1;
  return bosFileDelete(p);
}

ushort bosrname(const uchar* from, const uchar* to) {
  // link fails if the target exists, where rename would silently replace it. Both names must be on
  // the same file system, and for a moment both refer to the file.
  if (link(cs(from), cs(to)) != 0) {
    *addError(30042) << from << to;
    return 1;
  }
  unlink(cs(from));
  return 0;
}

ushort bosrname(const ushort* from, const ushort* to) {
  uchar f[kPathMax], t[kPathMax];
  if (wyPathFromUTF16(from, f) != 0 || wyPathFromUTF16(to, t) != 0) return 1;
  return bosrname(f, t);
}

ushort bosFileMode(const uchar* path, unsigned* mode) {
  struct stat st;
  if (stat(cs(path), &st) != 0) return 1;
  *mode = static_cast<unsigned>(st.st_mode & 07777);
  return 0;
}

ushort bosFileSetMode(int fd, unsigned mode) { return fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : 1; }

namespace {

// Inode and device are kept beside time and size so that a file replaced under the same name can
// be told from the old one even when the other values agree.
void FillStamp(const struct stat& st, BosFileStamp* stamp) {
  stamp->mtime = static_cast<unsigned>(st.st_mtim.tv_sec);
  stamp->mtimeNs = st.st_mtim.tv_nsec;
  stamp->size = static_cast<unsigned long long>(st.st_size);
  stamp->inode = static_cast<unsigned long long>(st.st_ino);
  stamp->device = static_cast<unsigned long long>(st.st_dev);
}

}  // namespace

ushort bosFileStampOf(const uchar* path, BosFileStamp* stamp) {
  struct stat st;
  if (stat(cs(path), &st) != 0) return 1;
  FillStamp(st, stamp);
  return 0;
}

int bosFileStampOf(int fd, BosFileStamp* stamp) {
  struct stat st;
  // Returns the error number, unlike the path overload's plain 1; EIO stands in if errno is 0, so
  // a failure never looks like success.
  if (fstat(fd, &st) != 0) return errno != 0 ? errno : EIO;
  FillStamp(st, stamp);
  return 0;
}


void bosCanonicalPath(uchar* path) {
  char real[PATH_MAX];
  // realpath needs an existing file. If it fails, or the resolved path exceeds 1023 characters,
  // path is left as it was and no error is posted.
  if (realpath(cs(path), real) != nullptr && std::strlen(real) < kPathMax) setPath(path, real);
}

// ---- paths ----

void bosgtcwd(uchar* buf, ushort withSlash) {
  if (getcwd(cs(buf), kPathMax) == nullptr) {
    buf[0] = 0;
    return;
  }
  size_t n = std::strlen(cs(buf));
  // The root directory already ends in a slash. Otherwise the slash is added only if the
  // terminator still fits after it, that is for up to 1022 characters.
  if (withSlash && (n == 0 || buf[n - 1] != '/') && n + 1 < kPathMax) {
    buf[n] = '/';
    buf[n + 1] = 0;
  }
}

void bosfpath(uchar* path, int) {
  // Only the current directory is put in front; "." and ".." components stay. If that directory
  // cannot be read or the result is too long, path remains relative.
  if (path[0] == '/') return;
  char cwd[kPathMax];
  if (getcwd(cwd, sizeof cwd) == nullptr) return;
  char out[kPathMax];
  if (!joinPath(out, cwd, cs(path))) return;
  setPath(path, out);
}

ushort bosstcwd(const uchar* path, ushort) {
  if (chdir(cs(path)) == 0) return 0;
  *addError(1504) << path;
  return 1;
}

void bosmpath(uchar* path) {
  uchar cwd[kPathMax];
  bosgtcwd(cwd, 1);
  size_t n = std::min(std::strlen(cs(path)), std::strlen(cs(cwd)));
  size_t cut = 0;
  for (size_t i = 0; i < n && path[i] == cwd[i]; ++i)
    if ((path[i] == '/' && i != 2) || path[i] == ':') cut = i + 1;
  if (cut) std::memmove(path, path + cut, std::strlen(cs(path + cut)) + 1);
}

void boshpath(uchar* name) {
  // HOME is preferred, then WY, then the current directory. If the joined path does not fit, name
  // stays unchanged.
  const char* dir = std::getenv("HOME");
  if (dir == nullptr) dir = std::getenv("WY");
  char cwd[kPathMax];
  if (dir == nullptr) {
    if (getcwd(cwd, sizeof cwd) == nullptr) return;
    dir = cwd;
  }
  char out[kPathMax];
  if (joinPath(out, dir, cs(name))) setPath(name, out);
}

void bospath(uchar* path, const uchar* dir, const uchar* name, const uchar* defaultExt) {
  if (BOS_RUNTIME_DEBUG.on(kDebugPath))
    std::printf("BOSPATH: dir:%s name:%s default_ext:%s\n", dir ? cs(dir) : "", cs(name),
                defaultExt ? cs(defaultExt) : "");
  // The name is edited in a copy and the result built in out, so path may be the same buffer as
  // name or dir.
  char n[kPathMax];
  std::snprintf(n, sizeof n, "%s", cs(name));
  size_t len = std::strlen(n);
  while (len > 0 && (n[len - 1] == ' ' || n[len - 1] == '\t' || n[len - 1] == '\n' || n[len - 1] == '\r')) --len;
  n[len] = 0;
  // One trailing dot is dropped, but ".." as the whole name or the last component means the parent
  // directory and stays. Since the default extension is added afterwards, dir "/data", name
  // "report." and extension "db" give /data/report.db.
  if (len > 0 && n[len - 1] == '.' && std::strcmp(n, "..") != 0 && !(len >= 3 && std::strcmp(n + len - 3, "/..") == 0))
    n[--len] = 0;
  char out[kPathMax];
  // dir applies only to a bare name; one that contains a slash brings its own directory.
  if (std::strchr(n, '/') == nullptr && dir && *dir) {
    if (!joinPath(out, cs(dir), n)) std::snprintf(out, sizeof out, "%s", n);
  } else {
    std::snprintf(out, sizeof out, "%s", n);
  }
  const char* base = std::strrchr(out, '/');
  base = base ? base + 1 : out;
  // Only the last component is searched for a dot, so /a.b/file still gets the default extension,
  // while a name such as .profile does not.
  if (std::strchr(base, '.') == nullptr && defaultExt && *defaultExt) {
    size_t o = std::strlen(out);
    std::snprintf(out + o, sizeof out - o, ".%s", cs(defaultExt));
  }
  setPath(path, out);
  bosfpath(path, 0);
  if (BOS_RUNTIME_DEBUG.on(kDebugPath)) std::printf("bospath: after bosfpath path:%s\n", cs(path));
}

void bospath(ushort* path, const ushort* dir, const ushort* name, const ushort* defaultExt) {
  uchar p[kPathMax], d[kPathMax], n[kPathMax], e[kPathMax];
  // The result is empty if a conversion fails. Because path is cleared before the inputs are read,
  // it must not share a buffer with them, unlike in the byte version; it needs room for 1024
  // units.
  path[0] = 0;
  if (wyPathFromUTF16(name, n) != 0) return;
  if (dir && wyPathFromUTF16(dir, d) != 0) return;
  if (defaultExt && wyPathFromUTF16(defaultExt, e) != 0) return;
  bospath(p, dir ? d : nullptr, n, defaultExt ? e : nullptr);
  UErrorCode st = U_ZERO_ERROR;
  int32_t len = 0;
  u_strFromUTF8(reinterpret_cast<UChar*>(path), 1023, &len, cs(p), -1, &st);
  path[U_SUCCESS(st) && len < 1024 ? len : 0] = 0;
}

ushort bosParseName(uchar* path, uchar* base, uchar* ext, unsigned report) {
  char* slash = std::strrchr(cs(path), '/');
  const char* name = slash ? slash + 1 : cs(path);
  // The first dot of the name splits it, and the extension keeps three bytes at most: /d/a.tar.gz
  // gives path "/d/", base "a" and extension "tar".
  const char* dot = std::strchr(name, '.');
  size_t baseLen = dot ? static_cast<size_t>(dot - name) : std::strlen(name);
  // With report set, a name over 128 bytes is refused before anything is changed; without it, only
  // the base is cut to 128. The base buffer needs 129 bytes and the extension buffer 4.
  if (std::strlen(name) > 128 && report) {
    *addError(1524) << reinterpret_cast<const uchar*>(name);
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
  // This has to come last, because name and dot point into path and the cut overwrites the first
  // character of the name.
  if (slash)
    slash[1] = 0;
  else
    path[0] = 0;
  return 0;
}

ushort bosParseName(ushort* path, ushort* base, ushort* ext, unsigned report) {
  uchar p[kPathMax], b[kPathMax], e[8];
  if (wyPathFromUTF16(path, p) != 0) return 1;
  ushort rc = bosParseName(p, b, e, report);
  // On a refused name the caller's UTF-16 buffers are still untouched, since results are copied
  // back only after success.
  if (rc) return rc;
  auto back = [](const uchar* in, ushort* out) {
    UErrorCode st = U_ZERO_ERROR;
    int32_t len = 0;
    u_strFromUTF8(reinterpret_cast<UChar*>(out), 1023, &len, reinterpret_cast<const char*>(in), -1, &st);
    out[U_SUCCESS(st) && len < 1024 ? len : 0] = 0;
  };
  back(p, path);
  if (base) back(b, base);
  if (ext) back(e, ext);
  return 0;
}

// Takes over list, which must be null or come from malloc, and returns the list to use from then
// on: "/a:" and "/b" give "/a:/b:". If memory runs out, an error is posted and the old list is
// returned intact.
uchar* appendPath(uchar* list, const uchar* dir) {
  if (dir == nullptr) return list;
  size_t a = list ? std::strlen(cs(list)) : 0, b = std::strlen(cs(dir));
  auto* out = static_cast<uchar*>(std::malloc(a + b + 2));
  if (out == nullptr) {
    addError(1503);
    return list;
  }
  if (a) std::memcpy(out, list, a);
  std::memcpy(out + a, dir, b);
  out[a + b] = ':';
  out[a + b + 1] = 0;
  std::free(list);
  return out;
}

// ---- search ----

namespace {

// Collects directories as text in which the entries end in a colon. A value may itself be a list,
// such as that of PATH, and joins as it stands; the order of the calls is the order of the search.
struct SearchList {
  char text[8192] = {};
  size_t used = 0;
  void add(const char* value) {
    if (value == nullptr) return;
    size_t n = std::strlen(value);
    // A value that does not fit is left out whole, because a cut entry would name a different
    // directory.
    if (used + n + 2 >= sizeof text) return;
    std::memcpy(text + used, value, n);
    used += n;
    text[used++] = ':';
    text[used] = 0;
  }
  void addEnv(const char* name, bool secure) {
    if (!secure) add(std::getenv(name));
  }
};

// Tries every directory of list: true and found filled when a candidate is
// a regular file.
bool searchList(const SearchList& list, const char* name, bool parentToo, bool safe, uchar* found) {
  const char* p = list.text;
  while (*p) {
    const char* end = std::strchr(p, ':');
    size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
    char dir[kPathMax];
    // Empty entries, as between two colons, are skipped and do not stand for the current
    // directory.
    if (n > 0 && n < kPathMax) {
      std::memcpy(dir, p, n);
      dir[n] = 0;
      bool skip = safe && (dir[0] != '/');  // relative entries, "." among them
      char cand[kPathMax];
      if (!skip && joinPath(cand, dir, name)) {
        if (BOS_RUNTIME_DEBUG.on(kDebugLocate)) std::printf("LocateFile: %s\n", cand);
        if (bosfattr(reinterpret_cast<uchar*>(cand)) & 1) {
          setPath(found, cand);
          return true;
        }
        char up[kPathMax];
        // The second try looks beside the directory: /opt/lib and x.so give /opt/lib/../x.so.
        // Library lookups never use it.
        if (parentToo && !safe && std::snprintf(up, sizeof up, "%s/../%s", dir, name) < static_cast<int>(kPathMax)) {
          if (BOS_RUNTIME_DEBUG.on(kDebugLocate)) std::printf("LocateFile: %s\n", up);
          if (bosfattr(reinterpret_cast<uchar*>(up)) & 1) {
            setPath(found, up);
            return true;
          }
        }
      }
    }
    if (!end) break;
    p = end + 1;
  }
  return false;
}

ushort locate(uchar* found, const uchar* name, ushort where, bool safe) {
  uchar scratch[kPathMax];
  // found may be null when only the answer matters. It must not be the buffer that holds name,
  // because it is emptied before name is read and an empty name ends the search.
  uchar* out = found ? found : scratch;
  out[0] = 0;
  const char* nm = cs(name);
  if (nm == nullptr || *nm == 0) return 1;
  // Only library lookups ask for secure mode; in it, the directories taken from environment
  // variables are ignored.
  bool secure = safe && bosSecureMode();
  // A name that already leads to a regular file is taken before any search. For a plain file it
  // may be relative to the current directory; for a library it must be absolute.
  if ((!safe || nm[0] == '/') && isRegular(nm)) {
    if (!setPath(out, nm)) return 1;
    return 0;
  }
  if (safe && std::strchr(nm, '/') != nullptr) return 1;  // a library name is a bare name
  SearchList first;
  if ((where & kBosLocCurrent) && !safe) {
    char cwd[kPathMax];
    if (getcwd(cwd, sizeof cwd)) first.add(cwd);
  }
  if (where & kBosLocInstall) {
    // With raised rights only a directory the program itself set counts.
    if (InstallDirLocation[0] == 0 && !secure) {
      WyCritLock lock(InstallDirLock);
      bosSetInstallDir(nullptr);
    }
    if (InstallDirLocation[0] && (!secure || bosInstallDirGiven())) {
      char lib[kPathMax];
      first.add(InstallDirLocation);
      if (joinPath(lib, InstallDirLocation, "lib")) first.add(lib);
    }
  }
  if (where & kBosLocHome) first.addEnv("HOME", secure);
  if (where & kBosLocWy) {
    first.addEnv("WY", secure);
    first.addEnv("WYLIB", secure);
  }
  if (where & kBosLocLibraries) {
    first.addEnv("LD_LIBRARY_PATH_64", secure);
    first.addEnv("LD_RUN_PATH", secure);
    first.add("/usr/local/lib");
  }
  if (where & kBosLocPath) first.addEnv("PATH", secure);
  bool parent = (where & kBosLocLibraries) != 0;
  if (searchList(first, nm, parent, safe, out)) return 0;
  // A second round that runs whatever where contains. For bosFileOpen, which passes kBosLocPath,
  // the order is PATH, then LD_LIBRARY_PATH, LD_RUN_PATH and /usr/local/lib, then PATH again. In
  // secure mode only /usr/local/lib remains.
  SearchList second;
  second.addEnv("LD_LIBRARY_PATH", secure);
  second.addEnv("LD_RUN_PATH", secure);
  second.add("/usr/local/lib");
  if (where & kBosLocPath) second.addEnv("PATH", secure);
  if (searchList(second, nm, parent, safe, out)) return 0;
  out[0] = 0;
  return 1;
}

}  // namespace

ushort bosLocateFile(uchar* found, const uchar* name, ushort where) { return locate(found, name, where, false); }
// Stricter than bosLocateFile: the name must be bare or absolute, relative directories are
// skipped, and the current directory is not searched even if where asks for it.
ushort bosLocateLibrary(uchar* found, const uchar* name, ushort where) { return locate(found, name, where, true); }
