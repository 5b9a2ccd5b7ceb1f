/*
 * Lists subdirectories, mounted file systems and files matching a pattern, one name per call, and
 * also splits text into lines and locks byte ranges of files. A listing starts with a null cursor
 * and keeps its state there. The call that finds nothing more frees that state, resets the cursor
 * and returns 0 with an empty name, so callers go on until then or the state stays allocated.
 * Region locks pair an fcntl lock, which works between processes, with a record list under
 * RegionLockListLock that keeps this process's threads apart.
 */
#include "util/base/os_layer_listing.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <mntent.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "util/base/os_layer_files.h"
#include "util/base/os_layer_process.h"
#include "util/base/wy_error.h"
#include "util/base/wy_thread.h"

namespace {
char* cs(uchar* p) { return reinterpret_cast<char*>(p); }

// Each output buffer must hold 1024 bytes; a longer name is cut to 1023.
void copyName(uchar* out, const char* name) { std::snprintf(cs(out), 1024, "%s", name); }
}  // namespace

// ---- listings ----

int bosGetDirectoryNames(void** cursor, uchar* name) {
  name[0] = 0;
  if (*cursor == nullptr) {
    DIR* d = opendir(".");
    if (d == nullptr) return 1;
    *cursor = d;
  }
  auto* d = static_cast<DIR*>(*cursor);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    // The name is resolved against the current directory, which must therefore stay the same
    // during a listing. stat follows links, so a link to a directory is listed too.
    if (stat(e->d_name, &st) == 0 && S_ISDIR(st.st_mode)) {
      copyName(name, e->d_name);
      return 0;
    }
  }
  closedir(d);
  *cursor = nullptr;
  return 0;
}

int bosGetFileSystems(void** cursor, uchar* dir) {
  dir[0] = 0;
  if (*cursor == nullptr) {
    FILE* f = setmntent("/proc/self/mounts", "r");
    if (f == nullptr) f = setmntent("/etc/mtab", "r");
    if (f == nullptr) return 1;
    *cursor = f;
  }
  auto* f = static_cast<FILE*>(*cursor);
  mntent entry{};
  // The strings of entry point into this buffer, so the directory is copied out before returning.
  char work[4096];
  if (getmntent_r(f, &entry, work, sizeof work) != nullptr) {
    copyName(dir, entry.mnt_dir);
    return 0;
  }
  endmntent(f);
  *cursor = nullptr;
  return 0;
}

namespace {
struct FindCursor {
  char names[4096];  // base names, each terminated
  // used ends the filled bytes and next is where the following name starts. "a.c" and "bb" take 4
  // and 3 bytes, so used is 7 and the listing is over when next reaches 7.
  size_t used = 0;
  size_t next = 0;
};
}  // namespace

// pattern is read only on the first call and then receives each name, so it must be a writable
// buffer of 1024 bytes. A pattern without matches gives an empty name at once.
int bosFindFiles(uchar** cursor, uchar* pattern) {
  if (*cursor == nullptr) {
    if (BOS_RUNTIME_DEBUG.on(kDebugFindFiles)) std::printf("bosFindFiles: Search for %s\n", cs(pattern));
    auto* c = new (std::nothrow) FindCursor;
    if (c == nullptr) {
      addError(1503);
      return 1;
    }
    glob_t g{};
    int rc = glob(cs(pattern), 0, nullptr, &g);
    if (rc == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) {
        const char* slash = std::strrchr(g.gl_pathv[i], '/');
        const char* base = slash ? slash + 1 : g.gl_pathv[i];
        size_t n = std::strlen(base);
        if (c->used + n + 1 > sizeof c->names - 1) break;  // the listing keeps 4095 bytes
        std::memcpy(c->names + c->used, base, n + 1);
        c->used += n + 1;
      }
    }
    globfree(&g);
    *cursor = reinterpret_cast<uchar*>(c);
  }
  auto* c = reinterpret_cast<FindCursor*>(*cursor);
  pattern[0] = 0;
  if (c->next >= c->used) {
    delete c;
    *cursor = nullptr;
    return 0;
  }
  copyName(pattern, c->names + c->next);
  c->next += std::strlen(c->names + c->next) + 1;
  if (BOS_RUNTIME_DEBUG.on(kDebugFindFiles)) std::printf("bosFindFiles: returns fileName=%s\n", cs(pattern));
  return 0;
}

// ---- lines ----

void bosgetbl(const uchar* text, ushort* pos, uchar* line, ushort max, short* len) {
  const uchar* p = text + *pos;
  auto atEnd = [](uchar c) { return c == 0 || c == 0x1A; };
  if (atEnd(*p)) {
    line[0] = 0;
    *len = -1;
    return;
  }
  ulong n = 0;
  bool cut = false;
  // line needs max + 1 bytes, because the terminator goes after up to max characters.
  auto put = [&](uchar c) {
    if (n < max)
      line[n++] = c;
    else
      cut = true;
  };
  // A line starting with ';' is returned as ";" alone, and quotes in it do not matter.
  if (*p == ';') {
    put(';');
    while (!atEnd(*p) && *p != '\n') ++p;
  } else {
    // While a quote is open, a newline is ordinary text, so a quoted value may span several lines.
    uchar quote = 0;
    for (; !atEnd(*p); ++p) {
      uchar c = *p;
      if (quote == 0) {
        if (c == '\n') break;
        if (c == '"' || c == '\'') quote = c;
      } else if (c == quote) {
        quote = 0;  // only the opening quote ends a run; the other one is text in it
      }
      put(c);
    }
    // Drops the '\r' of a "\r\n" ending: "ab\r\ncd" read from 0 gives "ab", length 2 and the new
    // position 4.
    if (n > 0 && line[n - 1] == '\r' && *p == '\n') --n;
  }
  line[n] = 0;
  // *pos stays where it was, so the caller can read the same line again with a larger buffer.
  if (cut) {
    *len = -2;
    return;
  }
  if (*p == '\n') ++p;
  *len = static_cast<short>(n);
  *pos = static_cast<ushort>(p - text);
}

// ---- region locks ----

namespace {

struct RegionRecord {
  uint64_t thread = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  uint64_t start = 0;
  uint32_t length = 0;
  int32_t useCount = 0;
  RegionRecord* previous = nullptr;
  RegionRecord* next = nullptr;
};

RegionRecord regionHead;  // its use count counts the records

// Length 0 means up to the end of the file, as in fcntl. The ends are exclusive, so 0 to 10 and 10
// to 20 do not overlap.
bool overlaps(uint64_t aStart, uint64_t aLen, uint64_t bStart, uint64_t bLen) {
  uint64_t aEnd = aLen ? aStart + aLen : UINT64_MAX;
  uint64_t bEnd = bLen ? bStart + bLen : UINT64_MAX;
  return aStart < bEnd && bStart < aEnd;
}

// The caller holds RegionLockListLock. The list starts at the static regionHead, so a record in it
// has a predecessor and the first one needs no special case.
void unlink(RegionRecord* r) {
  if (r->previous) r->previous->next = r->next;
  if (r->next) r->next->previous = r->previous;
  --regionHead.useCount;
  delete r;
}

}  // namespace

int bosRegionLock(int fd, ushort unlock, long start, ulong length) {
  if (fd < 0) return 0;
  struct flock fl{};
  fl.l_type = unlock ? F_UNLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = static_cast<off_t>(length);
  // F_SETLK does not wait. It also never conflicts within one process, which is why the records
  // below are needed to refuse another thread.
  if (fcntl(fd, F_SETLK, &fl) != 0) {
    int e = errno;
    if (e == EACCES)
      addError(1512);  // held by another process
    else
      bosMapError(static_cast<unsigned>(e), static_cast<const uchar*>(nullptr));
    return 1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  uint64_t self = bosGetThreadID();
  uint64_t s = static_cast<uint64_t>(start);
  WyCritLock lock(RegionLockListLock);
  if (unlock) {
    for (RegionRecord* r = regionHead.next; r; r = r->next) {
      // A record is released only by the thread that made it, with the same start and length.
      if (r->thread == self && r->device == st.st_dev && r->inode == st.st_ino && r->start == s &&
          r->length == length) {
        if (--r->useCount <= 0) unlink(r);
        break;
      }
    }
    return 0;
  }
  for (RegionRecord* r = regionHead.next; r; r = r->next) {
    if (r->device != st.st_dev || r->inode != st.st_ino || !overlaps(r->start, r->length, s, length)) continue;
    if (r->thread != self) {
      addError(1512);
      return 1;
    }
    // The same thread locking the same range again only raises the count; a different range gets
    // its own record.
    if (r->start == s && r->length == length) {
      ++r->useCount;
      return 0;
    }
  }
  auto* r = new (std::nothrow) RegionRecord;
  if (r == nullptr) {
    addError(1503);
    return 1;
  }
  r->thread = self;
  r->inode = st.st_ino;
  r->device = st.st_dev;
  r->start = s;
  r->length = static_cast<uint32_t>(length);
  r->useCount = 1;
  r->previous = &regionHead;
  r->next = regionHead.next;
  if (regionHead.next) regionHead.next->previous = r;
  regionHead.next = r;
  ++regionHead.useCount;
  return 0;
}
