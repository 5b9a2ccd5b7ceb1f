/*
 * Reads and edits INI profiles through an in-memory image of the file. WyIniFileCache holds the
 * text, NUL-terminated, and parses it in place for each request; before a read, the file's stamp
 * is compared and changed text is loaded again. A write rebuilds the text in a callback under the
 * file layer's lock, then loads the result. WyIniFileCacheList, one per task, shares caches by
 * canonical path and deletes one when its use count runs out. The profile functions and WyIni work
 * through that list, while the Windows-named calls build a cache of their own for each call.
 */
#include "util/base/wy_ini.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "util/base/os_layer_place.h"
#include "util/base/os_layer_process.h"
#include "util/base/ram.h"
#include "util/base/wy_error.h"
#include "util/base/wy_thread.h"

namespace {

constexpr size_t kPathMax = 1024;

const char* cs(const uchar* p) { return reinterpret_cast<const char*>(p); }
const uchar* us(const char* p) { return reinterpret_cast<const uchar*>(p); }

// NUL counts as a line end, so scans built on this test stop at the image's terminator and need no
// length.
bool lineEnd(uchar c) { return c == 0 || c == '\r' || c == '\n'; }
bool blank(uchar c) { return c == ' ' || c == '\t'; }

// The start of the line after p's line; the end of the image when none.
uchar* nextLine(uchar* p) {
  while (!lineEnd(*p)) ++p;
  while (*p == '\r' || *p == '\n') ++p;
  // The loop above takes a whole run of CR and LF, so CRLF is one break and empty lines are passed
  // over. At the end of the image p rests on the NUL, which is what callers' loops test.
  return p;
}

// The header "[name]" whose name equals want (any case), the first one.
uchar* findHeader(uchar* image, const char* want, size_t wantLen, uchar** close) {
  for (uchar* p = image; p && *p; ++p) {
    // A '[' opens a header only at the start of the image or right after a line feed, so a bracket
    // inside a value is not taken for one.
    if (*p != '[' || (p != image && p[-1] != '\n')) continue;
    auto* c = reinterpret_cast<uchar*>(std::strchr(reinterpret_cast<char*>(p + 1), ']'));
    // With no ']' left in the rest of the image, no later header could be closed either, so the
    // search ends here.
    if (c == nullptr) return nullptr;
    // The lengths must agree first; otherwise "ODBC" would match the first four characters of
    // "[ODBC Data Sources]".
    if (static_cast<size_t>(c - p - 1) == wantLen && strncasecmp(cs(p + 1), want, wantLen) == 0) {
      *close = c;
      return p;
    }
  }
  return nullptr;
}

// Splits the entry line at p: false for a comment, a '[' line or a line
// without '='. keyEnd is the key's end without trailing blanks.
bool splitEntry(uchar* p, uchar** keyStart, uchar** keyEnd, uchar** valueStart, uchar** valueEnd) {
  while (blank(*p)) ++p;
  // Leading blanks are already skipped, so an indented comment is turned away as well.
  if (*p == ';' || *p == '#' || *p == '[' || lineEnd(*p)) return false;
  uchar* eq = p;
  while (!lineEnd(*eq) && *eq != '=') ++eq;
  if (*eq != '=') return false;
  uchar* ke = eq;
  while (ke > p && blank(ke[-1])) --ke;
  // From "Driver = /lib/x.so" the key is "Driver" and the value "/lib/x.so". Extra '=' signs
  // before the value are skipped too, so "a==b" yields "b". Blanks after the value stay part of
  // it.
  uchar* v = eq + 1;
  while (blank(*v) || *v == '=') ++v;
  uchar* ve = v;
  while (!lineEnd(*ve)) ++ve;
  *keyStart = p;
  *keyEnd = ke;
  *valueStart = v;
  *valueEnd = ve;
  return true;
}

// Tells the trace which values to print as "****". The match ignores case and may sit anywhere in
// the key, so "DbPwd" is masked.
bool secretKey(const char* key) {
  if (key == nullptr) return false;
  std::string k(key);
  for (auto& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return k.find("PWD") != std::string::npos || k.find("PASSWORD") != std::string::npos;
}

const char* shown(const uchar* t) { return t ? cs(t) : "NULL"; }

// Hands back the caller's default. The size test matters because wystrlcpy computes size - 1,
// which would wrap at zero.
ulong copyDefault(const uchar* defaultText, uchar* out, ulong size) {
  if (out == nullptr || size == 0) return 0;
  return wystrlcpy(reinterpret_cast<char*>(out), defaultText ? cs(defaultText) : "", size);
}

// True when the last path component is one of two fixed names in any case, or when the whole path
// equals the ODBCINST environment variable exactly. bosWyIniOpen treats such a file more leniently
// when it is missing.
bool isOdbcInst(const uchar* path) {
  const char* slash = std::strrchr(cs(path), '/');
  const char* base = slash ? slash + 1 : cs(path);
  if (strcasecmp(base, ".odbcinst.ini") == 0 || strcasecmp(base, "ODBCINST.INI") == 0) return true;
  const char* over = std::getenv("ODBCINST");
  return over && std::strcmp(over, cs(path)) == 0;
}

// A value written into a profile line must not start a new line.
bool oneLine(const uchar* t) { return t == nullptr || std::strpbrk(cs(t), "\r\n") == nullptr; }

}  // namespace

// Copies with truncation and returns the bytes placed, not the source length as strlcpy does:
// "abcdef" into size 4 leaves "abc" and returns 3. The size must be at least 1.
ulong wystrlcpy(char* dst, const char* src, ulong size) {
  ulong n = std::strlen(src);
  if (n < size) {
    std::memcpy(dst, src, n + 1);
    return n;
  }
  std::memcpy(dst, src, size - 1);
  dst[size - 1] = 0;
  return size - 1;
}

// ---- the image ----

WyIniFileCache::WyIniFileCache() = default;

WyIniFileCache::~WyIniFileCache() { Close(); }

// Each pointer is set to null after its free, so a second call, such as the destructor's, does no
// harm. With loaded at 0 and no path, later reads fall back to the default.
void WyIniFileCache::Close() {
  semaphore.enter();
  std::free(path);
  path = nullptr;
  std::free(writePath);
  writePath = nullptr;
  std::free(image);
  image = nullptr;
  loaded = 0;
  semaphore.leave();
}

void WyIniFileCache::incrementUseCount() {
  semaphore.enter();
  ++useCount;
  semaphore.leave();
}

void WyIniFileCache::decrementUseCount() {
  semaphore.enter();
  --useCount;
  semaphore.leave();
}

// Returns 0 when the text is loaded, -1 when the file could not be opened, and 1 for other
// failures. Callers try another mode only on -1. The old path and image are freed only after the
// new text is in, so a failed load leaves them as they were.
int WyIniFileCache::load(const uchar* name, unsigned mode) {
  uchar p[kPathMax];
  if (std::strlen(cs(name)) >= kPathMax) {
    *addError(1524) << name;
    return 1;
  }
  std::strcpy(reinterpret_cast<char*>(p), cs(name));
  int fd = -1;
  if (bosFileOpen(p, mode, &fd) != 0) return -1;  // the open's error stands
  openMode = mode;
  char* kept = strdup(cs(p));
  BosFileStamp st;
  // The stamp is taken before the text is read, so a change made during the read shows up as a
  // different stamp at the next sync. Files above 1 GiB are refused.
  if (kept == nullptr || bosFileStampOf(p, &st) != 0 || st.size > (1UL << 30)) {
    std::free(kept);
    bosFileClose(fd);
    if (kept == nullptr) addError(1503);
    return 1;
  }
  // The extra byte holds the terminator that all the string scans over the image rely on.
  auto* img = static_cast<uchar*>(std::malloc(st.size + 1));
  if (img == nullptr) {
    std::free(kept);
    bosFileClose(fd);
    addError(1503);
    return 1;
  }
  ulong have = 0, got = 0;
  do {
    // The text may arrive in pieces, each placed behind the last. A read that yields nothing ends
    // the loop, so a file that shrank after its stamp was taken is terminated at the bytes
    // received.
    bosFileRead(fd, have == 0 ? 0 : -1, img + have, st.size - have, &got);
    have += got;
  } while (got > 0 && have < st.size);
  img[have] = 0;
  bosFileClose(fd);
  std::free(path);
  std::free(image);
  path = reinterpret_cast<uchar*>(kept);
  image = img;
  stamp = st;
  size = st.size;
  mtime = st.mtime;
  loaded = 1;
  if (BOS_RUNTIME_DEBUG.on(kDebugProfileLoad))
    std::printf("WyIniOpen: File:%s FileSize %llu\n", cs(path), static_cast<unsigned long long>(size));
  return 0;
}

// Tries the file for reading and writing first and falls back by case: a missing file meant for
// writing becomes an empty image, and an ordinary file may be opened again for reading only.
// Returns 0 when the cache can be used, which for an odbcinst file includes the case where nothing
// was loaded.
int WyIniFileCache::bosWyIniOpen(const uchar* file, unsigned mode) {
  if (BOS_RUNTIME_DEBUG.on(kDebugProfileLoad)) std::printf("WyIniOpen: File:%s \n", cs(file));
  // A file to be written is never made here: a missing one reads as empty
  // and the write makes it through the file layer, under its link rule.
  const bool forWriting = (mode & kBosCreateMissing) != 0;
  unsigned m = (mode & ~static_cast<unsigned>(kBosCreateMissing)) | kBosWellKnown | kBosReadWrite;
  int rc = load(file, m);
  if (rc >= 0) return rc;
  bool hasList = WyErrorKeeper::current() != nullptr;
  if (forWriting && bosfattr(file) == kBosAttrMissing) {
    auto* empty = static_cast<uchar*>(std::calloc(1, 1));
    // A path left by an earlier load is used again, which is why the failure branch frees this
    // pointer only when it came from strdup.
    uchar* named = path != nullptr ? path : reinterpret_cast<uchar*>(strdup(cs(file)));
    if (empty == nullptr || named == nullptr) {
      std::free(empty);
      if (named != path) std::free(named);
      addError(1503);
      return 1;
    }
    if (hasList) WyErrorKeeper::clearLastError();
    std::free(image);
    image = empty;
    path = named;
    // The cleared stamp matches no real file, so once the file has been made the next sync loads
    // it.
    stamp = BosFileStamp{};
    size = 0;
    mtime = 0;
    loaded = 1;
    return 0;
  }
  if (!isOdbcInst(file)) {
    ushort last = WyErrorKeeper::getLastErrorNumber();
    // The second try is made only for these error numbers, or when there is no error list to ask.
    // Other failures end the open with the last error lowered to a warning.
    if (!hasList || last == 1508 || last == 1519 || last == 30040 || last == 30049) {
      // A file the caller may only read is read.
      if (hasList) WyErrorKeeper::clearLastError();
      rc = load(file, m & ~(kBosReadWrite | kBosCreateMissing));
      if (rc >= 0) return rc;
    }
    if (hasList) WyErrorKeeper::setLastErrorType(wyErrorTypeWarning);
    return 1;
  }
  if (hasList) WyErrorKeeper::clearLastError();
  rc = load(file, m & ~(kBosReadWrite | kBosCreateMissing));
  if (rc >= 0) return rc;
  // A missing odbcinst.ini reads as an empty file.
  if (!hasList) return 0;
  // Here loaded is not set, but the path is kept. Reads give the default until the file appears,
  // and then proFileSync can load it.
  if (WyErrorKeeper::getLastErrorNumber() == 1509) {
    WyErrorKeeper::clearLastError();
    if (path == nullptr) path = reinterpret_cast<uchar*>(strdup(cs(file)));
    return 0;
  }
  return 1;
}

// Brings the image up to date with the file and returns 0 when it is current. The first stamp
// comparison runs without the semaphore, so the usual unchanged case costs no lock.
int WyIniFileCache::proFileSync() {
  if (path == nullptr) return 1;
  BosFileStamp now;
  if (bosFileStampOf(path, &now) != 0) return 1;
  if (loaded && now == stamp) return 0;
  semaphore.enter();
  int rc = 0;
  // Tested again under the semaphore, because another thread may have loaded the new text while
  // this one waited.
  if (!(loaded && now == stamp)) {
    uchar p[kPathMax];
    std::snprintf(reinterpret_cast<char*>(p), sizeof p, "%s", cs(path));
    // Cleared before the attempt, so if both loads fail the cache counts as unloaded and readers
    // get their default rather than stale text.
    loaded = 0;
    rc = load(p, kBosWellKnown | kBosReadWrite) == 0 ? 0 : 1;
    // A file that cannot be opened for writing is still read.
    if (rc) rc = load(p, kBosWellKnown) == 0 ? 0 : 1;
  }
  semaphore.leave();
  return rc;
}

// Expects the name with its brackets, as in "[ODBC]". On success start is the header's '[' and end
// is the next '[' after the header, or the image's terminator. Both point into the image, so the
// caller must hold the semaphore while using them.
int WyIniFileCache::getSection(const uchar* bracketedName, uchar** start, uchar** end) {
  size_t n = std::strlen(cs(bracketedName));
  // A name shorter than its two brackets would make n - 2 wrap.
  if (image == nullptr || n < 2) return 1;
  uchar* close = nullptr;
  uchar* h = findHeader(image, cs(bracketedName) + 1, n - 2, &close);
  if (h == nullptr) return 1;
  *start = h;
  auto* next = reinterpret_cast<uchar*>(std::strchr(reinterpret_cast<char*>(close + 1), '['));
  *end = next ? next : close + std::strlen(cs(close));
  return 0;
}

// The cursor must come in on the section's header line and goes out on the start of the matching
// line; it is left alone when nothing matches. The first of several equal keys wins. A caseMode of
// 1 ignores case, and other values compare exactly.
int WyIniFileCache::getEntry(const uchar* key, uchar** cursor, uchar** valueStart, uchar** valueEnd,
                             unsigned caseMode) {
  size_t want = std::strlen(cs(key));
  uchar* p = nextLine(*cursor);  // past the header line
  for (; *p; p = nextLine(p)) {
    uchar* q = p;
    while (blank(*q)) ++q;
    // This has to be tested before splitEntry, which also rejects a '[' line but would only have
    // it skipped, letting the search run on into the next section.
    if (*q == '[') return 1;
    uchar *ks, *ke, *vs, *ve;
    if (!splitEntry(p, &ks, &ke, &vs, &ve)) continue;
    // Comparing lengths first keeps "DSN" from matching "DSN1", since the comparison below covers
    // only the wanted length.
    if (static_cast<size_t>(ke - ks) != want) continue;
    bool same = caseMode == 1 ? strncasecmp(cs(ks), cs(key), want) == 0 : std::strncmp(cs(ks), cs(key), want) == 0;
    if (!same) continue;
    *cursor = p;
    *valueStart = vs;
    *valueEnd = ve;
    return 0;
  }
  return 1;
}

// Writes the section's key names, each with its terminator, followed by one more NUL, and returns
// the count including those terminators. The caller holds the semaphore and passes a size of at
// least 1.
ulong WyIniFileCache::keyList(const uchar* section, uchar* out, ulong outSize, bool* found) {
  *found = false;
  std::string name = std::string("[") + cs(section) + "]";
  uchar *start, *end;
  if (getSection(us(name.c_str()), &start, &end) != 0) return 0;
  auto* nl = reinterpret_cast<uchar*>(std::memchr(start, '\n', static_cast<size_t>(end - start)));
  uchar* close = reinterpret_cast<uchar*>(std::strchr(reinterpret_cast<char*>(start), ']'));
  // A section without content counts as not found: when "[a]" and a line feed end the image, end -
  // close is exactly 2.
  if (nl == nullptr || end - close <= 2) return 0;
  *found = true;
  ulong w = 0;
  for (uchar* p = nl + 1; p < end && *p; p = nextLine(p)) {
    uchar *ks, *ke, *vs, *ve;
    if (!splitEntry(p, &ks, &ke, &vs, &ve) || ks >= end) continue;
    ulong n = static_cast<ulong>(ke - ks);
    // With outSize 10 and the keys "DSN" and "Driver", the first leaves w at 4. The second would
    // need 4 + 6 + 1 = 11, more than 9, so the list ends after "DSN" and 5 is returned.
    if (w + n + 1 > outSize - 1) break;  // whole keys only, room for the final terminator
    std::memcpy(out + w, ks, n);
    w += n;
    out[w++] = 0;
  }
  out[w++] = 0;
  return w;
}

// Builds the same kind of list as keyList, from the header names. An image that is null or has no
// headers gives a single NUL and a count of 1.
ulong WyIniFileCache::sectionList(uchar* out, ulong outSize) {
  ulong w = 0;
  for (uchar* p = image; p && *p; ++p) {
    if (*p != '[' || (p != image && p[-1] != '\n')) continue;
    auto* c = reinterpret_cast<uchar*>(std::strchr(reinterpret_cast<char*>(p + 1), ']'));
    if (c == nullptr) break;
    ulong n = static_cast<ulong>(c - p - 1);
    if (w + n + 1 > outSize - 1) break;  // room for the final terminator
    std::memcpy(out + w, p + 1, n);
    w += n;
    out[w++] = 0;
    p = c;
  }
  out[w++] = 0;
  return w;
}

// One call with three uses: a null section lists the section names, a null key lists the keys of a
// section, and otherwise one value is copied. The default is used when the file cannot be synced,
// and when the section or key is missing.
ulong WyIniFileCache::bosGetProfileString(const uchar* section, const uchar* key, const uchar* defaultText,
                                          uchar* out, ulong outSize, unsigned caseMode) {
  if (out == nullptr || outSize == 0) return 0;
  bool trace = BOS_RUNTIME_DEBUG.on(kDebugProfileRead);
  if (trace)
    std::printf("GetProfileString: File:%s Section:[%s] Entry:%s\n", path ? cs(path) : "<NULL>", shown(section),
                shown(key));
  if (proFileSync() != 0 || !loaded) return copyDefault(defaultText, out, outSize);
  if (section == nullptr) {
    semaphore.enter();
    ulong n = sectionList(out, outSize);
    semaphore.leave();
    return n;
  }
  if (key == nullptr) {
    semaphore.enter();
    bool found = false;
    ulong n = keyList(section, out, outSize, &found);
    semaphore.leave();
    if (BOS_RUNTIME_DEBUG.on(kDebugProfileWrite))
      std::printf("GetProfileString: Fecthing all entries for %s\n", cs(section));
    return found ? n : copyDefault(defaultText, out, outSize);
  }
  std::string name = std::string("[") + cs(section) + "]";
  std::string value;
  semaphore.enter();
  uchar *start, *end, *vs, *ve;
  bool have = getSection(us(name.c_str()), &start, &end) == 0 && getEntry(key, &start, &vs, &ve, caseMode) == 0;
  // The value is copied while the semaphore is held, because a sync in another thread may free the
  // image that vs and ve point into.
  if (have) value.assign(cs(vs), static_cast<size_t>(ve - vs));
  semaphore.leave();
  // An entry with nothing after its '=' is treated like a missing one, so "key=" also yields the
  // default.
  if (!have || value.empty()) {
    if (trace) std::printf("GetProfileString: No data found.\n");
    return copyDefault(defaultText, out, outSize);
  }
  if (trace) std::printf("GetProfileString: Value=%s\n", secretKey(cs(key)) ? "****" : value.c_str());
  // A cut value reports the bytes it placed.
  return wystrlcpy(reinterpret_cast<char*>(out), value.c_str(), outSize);
}

// Despite the name, the result is the list of key names without their values. There is no default
// here: when the section is missing, out becomes an empty string and the count is 0.
ulong WyIniFileCache::bosGetProfileSection(const uchar* section, uchar* out, ulong outSize) {
  if (out == nullptr || outSize == 0) return 0;
  if (BOS_RUNTIME_DEBUG.on(kDebugProfileRead))
    std::printf("GetProfileSection: File:%s Section:[%s] \n", path ? cs(path) : "<NULL>", shown(section));
  if (section == nullptr || proFileSync() != 0 || !loaded) {
    out[0] = 0;
    return 0;
  }
  semaphore.enter();
  bool found = false;
  ulong n = keyList(section, out, outSize, &found);
  semaphore.leave();
  if (!found) {
    out[0] = 0;
    return 0;
  }
  return n;
}

// Reads the value as text and takes its leading digits, so "12abc" gives 12. A value that starts
// with anything else, a minus sign included, leaves digits at 0 and gives the default.
ulong WyIniFileCache::bosGetProfileInt(const uchar* section, const uchar* key, ulong defaultValue) {
  uchar buf[20];
  bosGetProfileString(section, key, us(""), buf, sizeof buf, 1);
  ulong v = 0;
  int digits = 0;
  for (const uchar* p = buf; *p >= '0' && *p <= '9'; ++p, ++digits) {
    // Tested before the multiplication: at or below this limit, v * 10 + 9 still fits in an
    // unsigned long.
    if (v > (~0UL - 9) / 10) return defaultValue;
    v = v * 10 + (*p - '0');
  }
  return digits ? v : defaultValue;
}

// Converts section and key to single bytes, asks the byte version, and widens the answer. The
// default is copied from the caller's own UTF-16 text, so it need not survive a conversion.
ulong WyIniFileCache::bosGetProfileStringW(const ushort* section, const ushort* key, const ushort* defaultText,
                                           ushort* out, ulong units) {
  auto copyDefaultW = [&]() -> ulong {
    if (out == nullptr || units == 0) return 0;
    ulong n = 0;
    for (; defaultText && defaultText[n] && n < units - 1; ++n) out[n] = defaultText[n];
    out[n] = 0;
    return n;
  };
  if (out == nullptr || units == 0) return 0;
  if (section == nullptr) {
    if (units <= 1) return 0;
    uchar list[4096];
    // The list holds embedded NULs, so it is widened by count and not as a string.
    ulong n = bosGetProfileString(nullptr, nullptr, nullptr, list, sizeof list, 1);
    ulong w = 0;
    for (ulong i = 0; i < n && w < units; ++i) out[w++] = list[i];  // names are ISO-8859-1 bytes
    return w;
  }
  uchar s[kPathMax], k[kPathMax], d[kPathMax];
  if (key == nullptr || wyGetANSIStrFromUTF16Str(section, s) < 0 || wyGetANSIStrFromUTF16Str(key, k) < 0 ||
      (defaultText && wyGetANSIStrFromUTF16Str(defaultText, d) < 0))
    return copyDefaultW();
  uchar value[512];
  ulong n = bosGetProfileString(s, k, us(""), value, sizeof value, 1);
  if (n == 0) return copyDefaultW();
  long w = wyGetUTF16StrFromANSIStr(value, out, static_cast<unsigned>(units));
  return w < 0 ? copyDefaultW() : static_cast<ulong>(w);
}

// Sets, adds or deletes: a null key removes the whole section, a null value removes the key, and
// otherwise the entry is written. Returns 1 only when bosEditFile reports the edit as done.
int WyIniFileCache::bosPutProfileString(const uchar* section, const uchar* key, const uchar* value) {
  if (section == nullptr) return 0;
  if (!oneLine(section) || !oneLine(key) || !oneLine(value)) return 0;  // never a line of our own making
  bool trace = BOS_RUNTIME_DEBUG.on(kDebugProfileWrite);
  if (trace)
    std::printf("PutProfileString: File:%s Section:[%s] Entry:%s\n", path ? cs(path) : "<NULL>", cs(section),
                shown(key));
  // The text is read again under the write's lock; a file not made yet
  // has nothing to sync with.
  proFileSync();
  // The sync's result is passed over on purpose. For a file not made yet it fails, but the empty
  // image from bosWyIniOpen still has loaded set, and that is enough to go on.
  if (!loaded || path == nullptr) return 0;
  std::string header = std::string("[") + cs(section) + "]";
  std::string line = key && value ? std::string(cs(key)) + "=" + cs(value) + "\n" : std::string();
  // In these two sections an entry is updated in its place, and a new one goes right under the
  // header. Elsewhere the written entry moves to the section's end: setting x to 3 in a section
  // holding x=1 and y=2 leaves y=2, then x=3.
  bool inLine = std::strcmp(cs(section), "ODBC") == 0 || std::strcmp(cs(section), "ODBC Data Sources") == 0;

  // Through the package's file layer: writers of one file, threads and
  // processes alike, take turns under its lock, and each edits the text
  // read under that lock (so none loses another's keys); the new text goes
  // to a copy born private, given the file's owner and mode, and renamed
  // over it within its directory's descriptor.
  const auto edit = [&](std::string& text) -> bool {
  semaphore.enter();
  // getSection and getEntry search the image member, so the text read under the file's lock is put
  // there first. The offsets computed from it then also fit the copy in img.
  if (auto* read = static_cast<uchar*>(std::malloc(text.size() + 1))) {
    std::memcpy(read, text.data(), text.size());
    read[text.size()] = 0;
    std::free(image);
    image = read;
    loaded = 1;
  } else {
    semaphore.leave();
    addError(1503);
    return false;
  }
  // The edit is assembled from this copy, so the image itself is not altered.
  std::string img = image ? cs(image) : "";
  uchar *start = nullptr, *end = nullptr, *vs, *ve;
  bool haveSection = getSection(us(header.c_str()), &start, &end) == 0;
  uchar* keyLine = start;
  bool haveKey = haveSection && key && getEntry(key, &keyLine, &vs, &ve, 1) == 0;
  size_t sStart = haveSection ? static_cast<size_t>(start - image) : img.size();
  size_t sEnd = haveSection ? static_cast<size_t>(end - image) : img.size();

  // Brings the text to end in two line feeds: "a=1" gains two, "a=1" with one line feed gains one,
  // and text that already has both is unchanged. Text of two characters or fewer is left alone, so
  // a file does not begin with empty lines.
  auto endWithEmptyLine = [](std::string& out) {
    if (out.size() <= 2) return;
    if (out.back() != '\n') out += '\n';
    if (out[out.size() - 2] != '\n') out += '\n';
  };
  std::string out;
  if (!haveSection) {
    out = img;
    // Deleting from a section that does not exist leaves the text as it was.
    if (key && value) {
      if (trace) std::printf("PutProfileString: Section missing adding it.\n");
      endWithEmptyLine(out);
      out += header + "\n" + line;
    }
  } else if (key == nullptr) {
    if (trace) std::printf("PutProfileString: Deleting section %s\n", cs(section));
    // Cuts from the header up to the next '[', so empty lines that followed the section go with
    // it.
    out = img.substr(0, sStart) + img.substr(sEnd);
  } else {
    size_t tail;
    if (haveKey) {
      out = img.substr(0, static_cast<size_t>(keyLine - image));
      uchar* after = keyLine;
      while (!lineEnd(*after)) ++after;
      // Steps over the old line's own break, CRLF or LF, because the new line brings its own.
      if (*after == '\r') ++after;
      if (*after == '\n') ++after;
      tail = static_cast<size_t>(after - image);
      if (trace) std::printf("PutProfileString: %s %s\n", value ? "Updating Entry Value with:" : "Deleting Entry:", cs(key));
    } else {
      // The header is written anew below, in the caller's spelling, so only the text before the
      // section is kept here and tail starts after the old header line.
      out = img.substr(0, sStart);
      uchar* after = reinterpret_cast<uchar*>(std::strchr(reinterpret_cast<char*>(start), '\n'));
      tail = after ? static_cast<size_t>(after + 1 - image) : img.size();
      endWithEmptyLine(out);
      out += header + "\n";
      if (trace && value) std::printf("PutProfileString: Entry missing adding it.\n");
    }
    // Without this, a header line lacking its line feed, or holding a second '[', could put tail
    // past sEnd, and the length sEnd - tail would wrap.
    if (tail > sEnd) tail = sEnd;
    if (inLine) out += line;
    // Trailing line breaks are dropped so that an entry added at the end follows the last one
    // directly.
    std::string rest = img.substr(tail, sEnd - tail);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
    if (!rest.empty()) out += rest + "\n";
    if (!inLine) out += line;
    if (sEnd < img.size()) {
      // Keep the empty line that parts this section from the next one.
      endWithEmptyLine(out);
      out += img.substr(sEnd);
    }
  }

  semaphore.leave();
  text = out;
  return true;
  };
  std::string why;
  // The path as the caller gave it is preferred to the canonical one, so the file layer sees any
  // link in it. A cache outside the shared list has no writePath unless one was set, and uses
  // path.
  const int rc = bosEditFile(cs(writePath != nullptr ? writePath : path), edit, &why) == 1 ? 1 : 0;
  if (trace) std::printf("PutProfileString: %s\n", rc ? "Updated FileCache" : why.c_str());
  semaphore.enter();
  // Clearing the stamp makes the sync below load the file again, whether or not the edit went
  // through; until then the image may hold the text from before the edit.
  stamp = BosFileStamp{};
  mtime = 0;
  size = 0;
  semaphore.leave();
  proFileSync();
  return rc;
}

// ---- the shared list ----

WyIniFileCacheList::WyIniFileCacheList() = default;

// Deletes the caches whatever their use counts, so pointers handed out by open end with the list.
WyIniFileCacheList::~WyIniFileCacheList() {
  semaphore.enter();
  for (ulong i = 0; i < caches.count; ++i) delete static_cast<WyIniFileCache*>(caches.slots[i]);
  caches.count = 0;
  semaphore.leave();
}

// Returns the shared cache for a file, making it on first use. The mode counts only then; a cache
// found in the list is returned as it was opened. Each successful open should be matched by a
// close.
WyIniFileCache* WyIniFileCacheList::open(const uchar* file, unsigned mode, unsigned) {
  uchar p[kPathMax];
  if (file == nullptr || std::strlen(cs(file)) >= kPathMax) return nullptr;
  std::strcpy(reinterpret_cast<char*>(p), cs(file));
  int fd = -1;
  if (bosFileOpen(p, kBosResolveOnly | kBosWellKnown, &fd) != 0) return nullptr;
  // Kept before the name is made canonical, because writes use this spelling.
  const std::string given = cs(p);
  bosCanonicalPath(p);  // two spellings of one file share its image
  // Held across both search and creation, so two threads opening one file cannot each add a cache
  // for it.
  semaphore.enter();
  WyIniFileCache* found = nullptr;
  for (ulong i = 0; i < caches.count && !found; ++i) {
    auto* c = static_cast<WyIniFileCache*>(caches.slots[i]);
    if (c->path && std::strcmp(cs(c->path), cs(p)) == 0) found = c;
  }
  if (found) {
    found->incrementUseCount();
  } else {
    auto* c = new WyIniFileCache;
    c->writePath = reinterpret_cast<uchar*>(strdup(given.c_str()));
    // The cache enters the list only after it has opened, so a failure at any of these steps can
    // simply delete it.
    if (c->writePath == nullptr || c->bosWyIniOpen(p, mode) != 0 || caches.addAtIndex(c, caches.count) != 0) {
      delete c;
    } else {
      found = c;
    }
  }
  semaphore.leave();
  return found;
}

// Drops one use and deletes the cache with the last one, after which the pointer must not be used.
// A cache that is not in the list is ignored, since it is compared by address and not read.
void WyIniFileCacheList::close(WyIniFileCache* cache) {
  if (cache == nullptr) return;
  semaphore.enter();
  for (ulong i = 0; i < caches.count; ++i) {
    if (caches.slots[i] != cache) continue;
    cache->decrementUseCount();
    if (cache->useCount <= 0) {
      caches.removeAtIndex(i);
      delete cache;
    }
    break;
  }
  semaphore.leave();
}

// Takes the cache out of the list without deleting it or touching its use count.
void WyIniFileCacheList::remove(WyIniFileCache* cache) {
  for (ulong i = 0; i < caches.count; ++i)
    if (caches.slots[i] == cache) {
      caches.removeAtIndex(i);
      return;
    }
}

namespace {
void deleteList(void* list) { delete static_cast<WyIniFileCacheList*>(list); }
}  // namespace

// Made on the task's first call and kept in its per-task data. The deleter is registered at the
// same moment, so the list and its caches can be released with that data.
WyIniFileCacheList* wyIniCacheList() {
  auto* l = static_cast<WyIniFileCacheList*>(mdsGetPerTaskData(wyTaskIniCacheList));
  if (l == nullptr) {
    l = new WyIniFileCacheList;
    mdsSetPerTaskData(wyTaskIniCacheList, l);
    mdsSetPerTaskListDeleter(deleteList);
  }
  return l;
}

// ---- profile functions ----

WyIniFileCache* wyProfileInit(const uchar* name) { return wyIniCacheList()->open(name, 4); }
WyIniFileCache* wyPrivateProfileInit(const uchar* name) { return wyIniCacheList()->open(name, 4); }
void wyPrivateProfileTerm(WyIniFileCache* cache) { wyIniCacheList()->close(cache); }

ulong wyGetProfileString(const uchar* section, const uchar* key, const uchar* defaultText, uchar* out, ulong size,
                         const uchar* name) {
  WyIniFileCache* c = wyIniCacheList()->open(name, 0);
  if (c == nullptr) return copyDefault(defaultText, out, size);
  return c->bosGetProfileString(section, key, defaultText, out, size, 1);
}

int wyWriteProfileString(const uchar* section, const uchar* key, const uchar* value, const uchar* name) {
  WyIniFileCache* c = wyIniCacheList()->open(name, 4);
  return c ? c->bosPutProfileString(section, key, value) : 0;
}

ulong wyGetProfileInt(const uchar* section, const uchar* key, ulong defaultValue, const uchar* name) {
  WyIniFileCache* c = wyIniCacheList()->open(name, 0);
  return c ? c->bosGetProfileInt(section, key, defaultValue) : defaultValue;
}

ulong wyGetPrivateProfileString(const uchar* section, const uchar* key, const uchar* defaultText, uchar* out,
                                ulong size, const uchar* name) {
  WyIniFileCache* c = name ? wyIniCacheList()->open(name, 0) : nullptr;
  if (c == nullptr) {
    // A file that cannot be opened is answered with the default, so the open's error is not left
    // behind for the caller.
    if (name) WyErrorKeeper::clearLastError();
    return copyDefault(defaultText, out, size);
  }
  ulong n = c->bosGetProfileString(section, key, defaultText, out, size, 1);
  // The value is already in the caller's buffer, so the cache may be deleted here.
  wyPrivateProfileTerm(c);
  return n;
}

ulong wyGetPrivateProfileStringW(const ushort* section, const ushort* key, const ushort* defaultText, ushort* out,
                                 ulong units, const ushort* name) {
  uchar n[kPathMax];
  if (name == nullptr || wyPathFromUTF16(name, n) != 0) return 0;
  WyIniFileCache* c = wyIniCacheList()->open(n, 0);
  if (c == nullptr) {
    WyErrorKeeper::clearLastError();
    if (out == nullptr || units == 0) return 0;
    ulong i = 0;
    for (; defaultText && defaultText[i] && i < units - 1; ++i) out[i] = defaultText[i];
    out[i] = 0;
    return i;
  }
  ulong r = c->bosGetProfileStringW(section, key, defaultText, out, units);
  wyPrivateProfileTerm(c);
  return r;
}

int wyWritePrivateProfileString(const uchar* section, const uchar* key, const uchar* value, const uchar* name) {
  WyIniFileCache* c = name ? wyIniCacheList()->open(name, 4) : nullptr;
  if (c == nullptr) return 0;
  int r = c->bosPutProfileString(section, key, value);
  wyPrivateProfileTerm(c);
  return r;
}

namespace {
// UTF-16 profile arguments in ISO-8859-1; false when one does not convert.
bool narrow(const ushort* in, uchar* out) { return in == nullptr || wyGetANSIStrFromUTF16Str(in, out) >= 0; }
}  // namespace

// Null arguments are passed on as null and not as converted text, because bosPutProfileString
// reads a null key or value as a request to delete.
int wyWritePrivateProfileStringW(const ushort* section, const ushort* key, const ushort* value, const ushort* name) {
  uchar s[kPathMax], k[kPathMax], v[kPathMax], n[kPathMax];
  if (name == nullptr || wyPathFromUTF16(name, n) != 0) return 0;
  // All the texts are converted before the file is opened, so one that does not convert leaves the
  // file untouched.
  if (!narrow(section, s) || !narrow(key, k) || !narrow(value, v)) return 0;
  return wyWritePrivateProfileString(section ? s : nullptr, key ? k : nullptr, value ? v : nullptr, n);
}

ulong wyGetPrivateProfileInt(const uchar* section, const uchar* key, ulong defaultValue, const uchar* name) {
  WyIniFileCache* c = name ? wyIniCacheList()->open(name, 0) : nullptr;
  if (c == nullptr) return defaultValue;
  ulong r = c->bosGetProfileInt(section, key, defaultValue);
  wyPrivateProfileTerm(c);
  return r;
}

ulong wyGetPrivateProfileIntW(const ushort* section, const ushort* key, ulong defaultValue, const ushort* name) {
  uchar s[kPathMax], k[kPathMax], n[kPathMax];
  if (name == nullptr || wyPathFromUTF16(name, n) != 0 || !narrow(section, s) || !narrow(key, k)) return defaultValue;
  return wyGetPrivateProfileInt(section ? s : nullptr, key ? k : nullptr, defaultValue, n);
}

ulong wyGetPrivateProfileSection(const uchar* section, uchar* out, ulong size, const uchar* name) {
  WyIniFileCache* c = name ? wyIniCacheList()->open(name, 0) : nullptr;
  if (c == nullptr) return 0;
  return c->bosGetProfileSection(section, out, size);
}

// The overloads from here on work on a cache the caller already holds, so they neither open nor
// close it. A null cache gives the default or 0.
ulong wyGetPrivateProfileString(const uchar* section, const uchar* key, const uchar* defaultText, uchar* out,
                                ulong size, WyIniFileCache* cache, unsigned caseMode) {
  return cache ? cache->bosGetProfileString(section, key, defaultText, out, size, caseMode)
               : copyDefault(defaultText, out, size);
}

ulong wyGetPrivateProfileStringW(const ushort* section, const ushort* key, const ushort* defaultText, ushort* out,
                                 ulong units, WyIniFileCache* cache) {
  return cache ? cache->bosGetProfileStringW(section, key, defaultText, out, units) : 0;
}

int wyWritePrivateProfileString(const uchar* section, const uchar* key, const uchar* value, WyIniFileCache* cache) {
  return cache ? cache->bosPutProfileString(section, key, value) : 0;
}

int wyWritePrivateProfileStringW(const ushort* section, const ushort* key, const ushort* value,
                                 WyIniFileCache* cache) {
  uchar s[kPathMax], k[kPathMax], v[kPathMax];
  if (cache == nullptr || !narrow(section, s) || !narrow(key, k) || !narrow(value, v)) return 0;
  return cache->bosPutProfileString(section ? s : nullptr, key ? k : nullptr, value ? v : nullptr);
}

ulong wyGetPrivateProfileInt(const uchar* section, const uchar* key, ulong defaultValue, WyIniFileCache* cache) {
  return cache ? cache->bosGetProfileInt(section, key, defaultValue) : defaultValue;
}

ulong wyGetPrivateProfileIntW(const ushort* section, const ushort* key, ulong defaultValue, WyIniFileCache* cache) {
  uchar s[kPathMax], k[kPathMax];
  if (cache == nullptr || !narrow(section, s) || !narrow(key, k)) return defaultValue;
  return cache->bosGetProfileInt(section ? s : nullptr, key ? k : nullptr, defaultValue);
}

// ---- WyIni ----

WyIni::~WyIni() {
  close();
  std::free(fileName);
}

// Releases the earlier profile first, so an object holds one use of one cache at a time. The name
// is kept as well, because getSectionWithValues opens by name.
int WyIni::open(const uchar* name) {
  if (cache && close() != 0) return 1;
  cache = wyPrivateProfileInit(name);
  if (cache == nullptr) return 1;
  std::free(fileName);
  fileName = reinterpret_cast<uchar*>(strdup(cs(name)));
  return 0;
}

int WyIni::close() {
  if (cache) wyPrivateProfileTerm(cache);
  cache = nullptr;
  return 0;
}

// Posts an error when no profile is open; the callers then supply their default or do nothing.
int WyIni::validState() {
  if (cache) return 0;
  addError(2717);
  return 1;
}

int WyIni::getEntry(const uchar* section, const uchar* key, uchar* out, ulong size, const uchar* defaultText,
                    unsigned caseMode) {
  if (validState() != 0) {
    copyDefault(defaultText, out, size);
    return 0;
  }
  cache->bosGetProfileString(section, key, defaultText, out, size, caseMode);
  return 0;
}

ulong WyIni::getEntryWithLen(const uchar* section, const uchar* key, uchar* out, ulong size,
                             const uchar* defaultText) {
  if (validState() != 0) return copyDefault(defaultText, out, size);
  return cache->bosGetProfileString(section, key, defaultText, out, size, 1);
}

// The default is widened with its sign and narrowed again on return, so -1 passes through the
// unsigned call and comes back as -1.
int WyIni::getEntry(const uchar* section, const uchar* key, short* out, short defaultValue) {
  if (validState() != 0) {
    *out = defaultValue;
    return 0;
  }
  *out = static_cast<short>(cache->bosGetProfileInt(section, key, static_cast<ulong>(static_cast<long>(defaultValue))));
  return 0;
}

// With a null key the result is the list of key names, without values. It goes through the file
// name, so the shared cache is opened and released once more for this call.
ulong WyIni::getSectionWithValues(const uchar* section, uchar* out, ulong size, const uchar* defaultText) {
  if (validState() != 0) return copyDefault(defaultText, out, size);
  return wyGetPrivateProfileString(section, nullptr, defaultText, out, size, fileName);
}

int WyIni::writeEntry(const uchar* section, const uchar* key, const uchar* value) {
  if (validState() == 0) cache->bosPutProfileString(section, key, value);
  return 0;
}

// The null value is what makes bosPutProfileString delete the entry.
int WyIni::deleteEntry(const uchar* section, const uchar* key) { return writeEntry(section, key, nullptr); }

// ---- the Windows calls ----

extern "C" int GetPrivateProfileString(const char* section, const char* key, const char* defaultText, char* out,
                                       int size, const char* file) {
  if (out == nullptr || size <= 0) return 0;
  // A local cache, outside the shared list, so the file is loaded for this call and freed on
  // return.
  WyIniFileCache c;
  if (file == nullptr || c.bosWyIniOpen(us(file), 0) != 0)
    return static_cast<int>(copyDefault(us(defaultText), reinterpret_cast<uchar*>(out), static_cast<ulong>(size)));
  return static_cast<int>(c.bosGetProfileString(us(section), us(key), us(defaultText), reinterpret_cast<uchar*>(out),
                                                static_cast<ulong>(size), 1));
}

extern "C" int GetPrivateProfileInt(const char* section, const char* key, int defaultValue, const char* file) {
  WyIniFileCache c;
  // Mode 0 carries no create bit, so a missing ordinary file fails to open and the default is
  // returned.
  if (file == nullptr || c.bosWyIniOpen(us(file), 0) != 0) return defaultValue;
  return static_cast<int>(c.bosGetProfileInt(us(section), us(key), static_cast<ulong>(static_cast<long>(defaultValue))));
}

// The local cache has no writePath, so the edit goes to the path that bosWyIniOpen stored. Null
// key and value keep their meaning as deletions.
extern "C" int WritePrivateProfileString(const char* section, const char* key, const char* value, const char* file) {
  WyIniFileCache c;
  if (file == nullptr || c.bosWyIniOpen(us(file), 4) != 0) return 0;
  return c.bosPutProfileString(us(section), us(key), us(value));
}
