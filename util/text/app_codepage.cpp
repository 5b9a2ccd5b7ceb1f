#include "util/text/app_codepage.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include "util/text/unicode_port.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/base/ram_alloc.h"
#include "util/text/codepage_tables.h"

extern "C" {
char* VKLAB_UCNV_INI_Buf = nullptr;
uint64_t VKLAB_UCNV_INI_BufSize = 0;
char* VKLAB_UCNV_INST_Buf = nullptr;
uint64_t VKLAB_UCNV_INST_BufSize = 0;
}

namespace {

constexpr long kUnsetProfileInt = -666666;
constexpr long kDefaultAppCodePage = 4;  // ISO-8859-1
constexpr long kUtf8CodePage = 106;

// ---------------------------------------------------------------------------
// Snapshot

// A configuration path from the environment. Relative paths are not used:
// they would be resolved against whatever the working directory happens to
// be, and a file planted there could change how the application's text is
// read.
const char* AbsoluteEnvPath(const char* name) {
  const char* value = secure_getenv(name);
  return (value != nullptr && value[0] == '/') ? value : nullptr;
}

// Where a configuration file is: the first absolute path among the two
// variables, else `dotName` in the home directory. False when none.
bool LocateConfig(const char* first, const char* second, const char* dotName, std::string* path) {
  const char* named = AbsoluteEnvPath(first);
  if (named == nullptr) named = AbsoluteEnvPath(second);
  if (named != nullptr) {
    *path = named;
    return true;
  }
  const char* home = secure_getenv("HOME");
  if (home == nullptr || home[0] == '\0') return false;
  *path = home;
  *path += '/';
  *path += dotName;
  return true;
}

// Reads a regular file whole into a NUL-terminated ramAllocC block. The
// bytes actually read count, not the size the file claimed when opened.
bool ReadWholeFile(const std::string& path, char** buffer, uint64_t* bufferSize) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 || st.st_size >= INT_MAX) {
    close(fd);
    return false;
  }
  size_t capacity = static_cast<size_t>(st.st_size);
  char* data = static_cast<char*>(ramAllocC(static_cast<int>(capacity + 1)));
  if (data == nullptr) {
    close(fd);
    return false;
  }
  size_t used = 0;
  while (used < capacity) {
    ssize_t n = read(fd, data + used, capacity - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ramFreeC(data);
      close(fd);
      return false;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  close(fd);
  data[used] = '\0';
  *buffer = data;
  *bufferSize = used + 1;
  return true;
}

// ---------------------------------------------------------------------------
// In-memory INI reader

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Position just past the line that `p` is on (past its "\n"), or `end`.
const char* NextLine(const char* p, const char* end) {
  while (p < end && *p != '\n') ++p;
  return p < end ? p + 1 : end;
}

// End of the line that starts at or before `from`, before its "\r\n" or "\n".
const char* LineEnd(const char* from, const char* end) {
  const char* p = from;
  while (p < end && *p != '\n') ++p;
  if (p > from && p[-1] == '\r') --p;
  return p;
}

// Finds the header "[name]" (compared without regard to case) at the start
// of a line. A "[" with no "]" after it ends the search.
bool FindSection(const char* text, const char* end, const char* name, size_t nameLen, const char** start,
                 const char** sectionEnd) {
  for (const char* p = text; p < end; p = NextLine(p, end)) {
    if (*p != '[') continue;
    const char* close = static_cast<const char*>(std::memchr(p, ']', static_cast<size_t>(end - p)));
    if (close == nullptr) return false;
    if (static_cast<size_t>(close - p - 1) != nameLen || strncasecmp(p + 1, name, nameLen) != 0) continue;
    // The section runs to the next header: a "[" that opens a line. A "["
    // inside a value (an IPv6 address, say) does not end it.
    const char* q = NextLine(close, end);
    while (q < end && *q != '[') q = NextLine(q, end);
    *start = p;
    *sectionEnd = q;
    return true;
  }
  return false;
}

// From a section header, finds the key's value on the lines that follow.
bool FindEntry(const char* key, const char* header, const char* end, const char** valueStart,
               const char** valueEnd, const char** keyLine) {
  size_t keyLen = std::strlen(key);
  for (const char* line = NextLine(header, end); line < end; line = NextLine(line, end)) {
    const char* p = line;
    while (p < end && IsBlank(*p)) ++p;
    if (p >= end) break;
    if (*p == '\r' || *p == '\n' || *p == ';' || *p == '#') continue;
    if (*p == '[') return false;
    const char* stop = LineEnd(p, end);
    const char* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(stop - p)));
    if (eq == nullptr) continue;  // not an entry; the next line is looked at on its own
    // Blanks between the key and "=" are layout (unixODBC writes "Key = Value").
    const char* keyEnd = eq;
    while (keyEnd > p && IsBlank(keyEnd[-1])) --keyEnd;
    if (static_cast<size_t>(keyEnd - p) != keyLen || strncasecmp(p, key, keyLen) != 0) continue;
    const char* v = eq + 1;
    while (v < stop && (IsBlank(*v) || *v == '=')) ++v;
    *valueStart = v;
    *valueEnd = stop;
    *keyLine = line;
    return true;
  }
  return false;
}

unsigned long CopyDefault(const char* def, char* dst, unsigned long dstLen) {
  if (dstLen == 0) return 0;
  size_t n = def ? std::strlen(def) : 0;
  if (n > dstLen - 1) n = dstLen - 1;
  if (n) std::memcpy(dst, def, n);
  dst[n] = '\0';
  return static_cast<unsigned long>(n);
}

// The section's keys, each followed by a NUL, then a final NUL; the count
// includes that final NUL.
unsigned long CopyKeyList(const char* header, const char* sectionEnd, const char* def, char* dst,
                          unsigned long dstLen) {
  const char* p = NextLine(header, sectionEnd);
  if (p >= sectionEnd) return CopyDefault(def, dst, dstLen);
  if (dstLen == 0) return 0;
  unsigned long written = 0;
  bool lineStart = true;
  while (p < sectionEnd && written < dstLen - 1) {
    if (lineStart) {
      while (p < sectionEnd && IsBlank(*p)) ++p;
      if (p >= sectionEnd) break;
      lineStart = false;
      // Comments, and lines that are no "key=value" entry, name no key.
      const char* stop = LineEnd(p, sectionEnd);
      if (*p == ';' || *p == '#' || std::memchr(p, '=', static_cast<size_t>(stop - p)) == nullptr) {
        p = NextLine(p, sectionEnd);
        lineStart = true;
        continue;
      }
    }
    char c = *p;
    if (c == '=') {
      dst[written++] = '\0';
      p = NextLine(p, sectionEnd);
      lineStart = true;
    } else if (c == '\n') {
      ++p;
      lineStart = true;
    } else if (c == '\r') {
      ++p;
    } else {
      dst[written++] = c;
      ++p;
    }
  }
  dst[written++] = '\0';
  return written;
}

unsigned long ProfileString(const char* text, uint64_t textSize, const char* section, const char* key,
                            const char* def, char* dst, unsigned long dstLen) {
  if (dst == nullptr) return 0;
  if (section == nullptr || text == nullptr) return CopyDefault(def, dst, dstLen);
  const char* end = text + strnlen(text, static_cast<size_t>(textSize));
  const char* header = nullptr;
  const char* sectionEnd = nullptr;
  if (!FindSection(text, end, section, std::strlen(section), &header, &sectionEnd)) {
    return CopyDefault(def, dst, dstLen);
  }
  if (key == nullptr) return CopyKeyList(header, sectionEnd, def, dst, dstLen);
  const char* v = nullptr;
  const char* vEnd = nullptr;
  const char* line = nullptr;
  if (!FindEntry(key, header, end, &v, &vEnd, &line) || v == vEnd) return CopyDefault(def, dst, dstLen);
  if (dstLen == 0) return 0;
  size_t n = static_cast<size_t>(vEnd - v);
  if (n > dstLen - 1) n = dstLen - 1;
  std::memcpy(dst, v, n);
  dst[n] = '\0';
  return static_cast<unsigned long>(n);
}

// Decimal value of a profile string: blanks, an optional "-", digits.
long ParseProfileInt(const char* s) {
  while (*s == ' ') ++s;
  bool negative = false;
  if (*s == '-') {
    negative = true;
    ++s;
  }
  unsigned long magnitude = 0;
  const unsigned long limit = negative ? static_cast<unsigned long>(LONG_MAX) + 1 : LONG_MAX;
  for (; *s >= '0' && *s <= '9'; ++s) {
    unsigned long digit = static_cast<unsigned long>(*s - '0');
    magnitude = (magnitude > (limit - digit) / 10) ? limit : magnitude * 10 + digit;
  }
  if (negative) return magnitude == 0 ? 0 : -static_cast<long>(magnitude - 1) - 1;
  return static_cast<long>(magnitude);
}

long ProfileInt(const char* text, uint64_t textSize, const char* section, const char* key, long def) {
  char value[100];
  ProfileString(text, textSize, section, key, "&", value, sizeof value);
  if (value[0] == '&') return def;
  return ParseProfileInt(value);
}

bool IsSet(long v) { return v != kUnsetProfileInt && v != -1; }

// ---------------------------------------------------------------------------
// Connection-string scan

inline bool IsLead(unsigned short u) { return U16_IS_LEAD(u); }

// Skips white space, stepping over surrogate pairs as whole characters.
const unsigned short* SkipWhite(const unsigned short* p, const unsigned short* end) {
  while (p < end) {
    UChar32 c = *p;
    int width = 1;
    if (IsLead(*p) && p + 1 < end && U16_IS_TRAIL(p[1])) {
      c = U16_GET_SUPPLEMENTARY(p[0], p[1]);
      width = 2;
    }
    if (!u_isWhitespace(c)) break;
    p += width;
  }
  return p;
}

const unsigned short* SkipPastSemicolon(const unsigned short* p, const unsigned short* end) {
  while (p < end && *p != ';') ++p;
  return p < end ? p + 1 : end;
}

// Copies `n` units into a new NUL-terminated block, or null.
char* CopyUnits(const unsigned short* p, size_t n) {
  if (n >= static_cast<size_t>(INT_MAX / 2)) return nullptr;
  auto* copy = static_cast<unsigned short*>(ramAllocC(static_cast<int>((n + 1) * 2)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, p, n * 2);
  copy[n] = 0;
  return reinterpret_cast<char*>(copy);
}

size_t UnitLength(const unsigned short* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// An 8-bit copy of a NUL-terminated UTF-16 name in the default code page.
char* NarrowCopy(const unsigned short* name) {
  size_t units = UnitLength(name);
  if (units >= static_cast<size_t>(INT_MAX / 4)) return nullptr;
  char* narrow = static_cast<char*>(ramAllocC(static_cast<int>(units * 4 + 1)));
  if (narrow == nullptr) return nullptr;
  u_austrncpy(narrow, reinterpret_cast<const UChar*>(name), static_cast<int32_t>(units * 4));
  narrow[units * 4] = '\0';
  return narrow;
}

struct Keyword {
  const char* upper;
  const char* lower;
};

}  // namespace

// ---------------------------------------------------------------------------
// Exported functions

extern "C" void ucnv_free(void* block) {
  if (block != nullptr) ramFreeC(block);
}

extern "C" int ucnvEquals(const unsigned short* pos, const unsigned short* end, const char* upper,
                          const char* lower) {
  for (size_t i = 0; upper[i] != '\0'; ++i) {
    if (pos + i >= end) return 1;  // the text ends inside the keyword
    unsigned short u = pos[i];
    if (IsLead(u)) return 0;
    if (u != static_cast<unsigned char>(upper[i]) && u != static_cast<unsigned char>(lower[i])) return 0;
  }
  return 1;
}

extern "C" long ucnvGetNumericValue(const unsigned short** pos, const unsigned short* end) {
  const unsigned short* p = SkipWhite(*pos, end);
  if (p >= end || *p != '=') {
    *pos = p;
    return kCodePageNotFound;
  }
  p = SkipWhite(p + 1, end);
  if (p >= end) {
    *pos = p;
    return kCodePageNotFound;
  }
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  // Identifiers are far below the limit; a longer run of digits saturates
  // rather than wrapping into some other code page.
  long value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    long digit = *p - '0';
    value = (value > (LONG_MAX - digit) / 10) ? LONG_MAX : value * 10 + digit;
  }
  *pos = p;
  return negative ? -value : value;
}

extern "C" long ucnvUnicodeIANAAppCodePage(const unsigned short* text, unsigned long length, char** dsnOut) {
  if (text == nullptr) return kCodePageNotFound;
  if (length == kUcnvNulTerminated) length = UnitLength(text);
  static const Keyword kIana[] = {{"IANAAPPCODEPAGE", "ianaappcodepage"}, {"IACP", "iacp"}};
  static const Keyword kLegacy[] = {{"APPCODEPAGE", "appcodepage"}, {"ACP", "acp"}};
  static const Keyword kDsn = {"DSN", "dsn"};

  const unsigned short* end = text + length;
  const unsigned short* p = text;
  long result = kCodePageNotFound;
  bool dsnCaptured = false;
  while (p < end) {
    while (p + 1 < end && IsLead(p[0]) && U16_IS_TRAIL(p[1])) p += 2;
    p = SkipWhite(p, end);
    bool matched = false;
    for (const Keyword& k : kIana) {
      if (!ucnvEquals(p, end, k.upper, k.lower)) continue;
      matched = true;
      size_t n = std::strlen(k.upper);
      p = (static_cast<size_t>(end - p) < n) ? end : p + n;
      long value = ucnvGetNumericValue(&p, end);
      if (value != kCodePageNotFound) return value;
      result = kCodePageNotFound;
      break;
    }
    if (!matched) {
      for (const Keyword& k : kLegacy) {
        if (!ucnvEquals(p, end, k.upper, k.lower)) continue;
        matched = true;
        size_t n = std::strlen(k.upper);
        p = (static_cast<size_t>(end - p) < n) ? end : p + n;
        long value = ucnvGetNumericValue(&p, end);
        result = (value == kCodePageNotFound) ? kCodePageNotFound : ucnvUnilibToIANA(value);
        break;
      }
    }
    if (!matched && !dsnCaptured && ucnvEquals(p, end, kDsn.upper, kDsn.lower)) {
      p = (end - p < 3) ? end : p + 3;
      p = SkipWhite(p, end);
      if (p < end && *p == '=') {
        p = SkipWhite(p + 1, end);
        const unsigned short* valueEnd = p;
        while (valueEnd < end && *valueEnd != ';') ++valueEnd;
        if (valueEnd > p) {
          char* copy = CopyUnits(p, static_cast<size_t>(valueEnd - p));
          if (copy != nullptr && dsnOut != nullptr) {
            *dsnOut = copy;
            dsnCaptured = true;
          } else {
            ucnv_free(copy);
          }
        }
        p = valueEnd;
      }
    }
    p = SkipPastSemicolon(p, end);
  }
  return result;
}

extern "C" long ucnvAnsiIANAAppCodePage(const char* text, unsigned long length, char** dsnOut) {
  if (text == nullptr) return kCodePageNotFound;
  if (length == kUcnvNulTerminated) length = std::strlen(text);
  if (length > static_cast<unsigned long>(INT_MAX / 4)) return kCodePageNotFound;
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(nullptr, &status);
  if (U_FAILURE(status)) return kCodePageNotFound;
  size_t capacity = length * 2 + 1;
  auto* wide = static_cast<UChar*>(ramAllocC(static_cast<int>(capacity * sizeof(UChar))));
  if (wide == nullptr) {
    ucnv_close(converter);
    return kCodePageNotFound;
  }
  UChar* target = wide;
  const char* source = text;
  ucnv_toUnicode(converter, &target, wide + capacity - 1, &source, text + length, nullptr, true, &status);
  ucnv_close(converter);
  if (U_FAILURE(status)) {
    ramFreeC(wide);
    return kCodePageNotFound;
  }
  *target = 0;
  char* wideDsn = nullptr;
  long result = ucnvUnicodeIANAAppCodePage(reinterpret_cast<const unsigned short*>(wide),
                                           static_cast<unsigned long>(target - wide), &wideDsn);
  ramFreeC(wide);
  if (wideDsn != nullptr) {
    char* narrow = NarrowCopy(reinterpret_cast<const unsigned short*>(wideDsn));
    ucnv_free(wideDsn);
    if (narrow != nullptr && dsnOut != nullptr) {
      *dsnOut = narrow;
    } else {
      ucnv_free(narrow);
    }
  }
  return result;
}

namespace {

// Copies a refused codeset name for the caller (cut to fit).
void NoteRefused(const char* codeset, char* refused, unsigned long refusedSize) {
  if (refused == nullptr || refusedSize == 0) return;
  std::strncpy(refused, codeset, refusedSize - 1);
  refused[refusedSize - 1] = '\0';
}

// The codeset of LC_CTYPE as the C library takes it from the environment
// (what setlocale(LC_CTYPE, "") would choose), read without changing the
// process's locale; empty when that locale is not installed, since the
// application then runs in the C locale whatever its name says.
std::string LocaleCodeset() {
  // Asked again only when the variables that decide it change: every
  // connect asks, and newlocale reads locale files (and with LOCPATH set
  // keeps a copy of the path for good).
  static std::mutex lock;
  static std::string lastKey;
  static std::string lastCodeset;
  static bool asked = false;
  std::string key;
  for (const char* variable : {"LOCPATH", "LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    key += value != nullptr ? value : "";
    key += '\n';
  }
  std::lock_guard<std::mutex> guard(lock);
  if (asked && key == lastKey) return lastCodeset;
  std::string result;
  locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (locale != static_cast<locale_t>(0)) {
    const char* codeset = nl_langinfo_l(CODESET, locale);
    result = codeset != nullptr ? codeset : "";
    freelocale(locale);
  }
  lastKey = key;
  lastCodeset = result;
  asked = true;
  return result;
}

long AppCodePageFromDsn(const char* dsn, char* refused, unsigned long refusedSize) {
  struct Source {
    const char* text;
    uint64_t size;
    const char* section;
  };
  const Source sources[] = {
      {VKLAB_UCNV_INI_Buf, VKLAB_UCNV_INI_BufSize, dsn},
      {VKLAB_UCNV_INI_Buf, VKLAB_UCNV_INI_BufSize, "ODBC"},
      {VKLAB_UCNV_INST_Buf, VKLAB_UCNV_INST_BufSize, "ODBC"},
  };
  for (const Source& s : sources) {
    if (s.section == nullptr || s.text == nullptr || s.size == 0) continue;
    long iana = ProfileInt(s.text, s.size, s.section, "IANAAppCodePage", kUnsetProfileInt);
    if (IsSet(iana)) return iana;
    long legacy = ProfileInt(s.text, s.size, s.section, "AppCodePage", kUnsetProfileInt);
    if (IsSet(legacy)) {
      long mapped = ucnvUnilibToIANA(legacy);
      if (mapped != kCodePageNotFound) return mapped;
    }
  }
  return ucnvLocaleAppCodePageChecked(refused, refusedSize);
}

}  // namespace

extern "C" long ucnvGetAppCodePageFromDSN(const char* dsn) { return AppCodePageFromDsn(dsn, nullptr, 0); }

namespace {

// IANA names of code pages whose table names are no IANA names and that the
// published-name table does not list.
const struct {
  long id;
  const char* name;
} kIanaNames[] = {{36, "KS_C_5601-1987"}, {2101, "Big5-HKSCS"}};

// A multibyte table's substitute is '?', the one the server and Windows
// give a character such a code page lacks: ICU's own is often two bytes the
// code page does not define (0xFCFC in 932, 0xF4FE in EUC-JP), which a
// server refuses. Tables with shift states keep theirs.
void UseDefinedSubstitute(UConverter* converter) {
  if (ucnv_getMaxCharSize(converter) < 2) return;
  const UConverterType type = ucnv_getType(converter);
  if (type != UCNV_MBCS && type != UCNV_DBCS) return;
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setSubstChars(converter, "?", 1, &status);
}

UConverter* OpenNamedTable(long id, UErrorCode* status) {
  const char* name = id > 0 ? ucnvIANAidToICUname(id) : nullptr;
  const UErrorCode before = *status;
  UConverter* converter = ucnv_open(name, status);
  if (converter != nullptr && U_SUCCESS(*status)) return converter;
  if (name == nullptr) return converter;
  const char* iana = ucnvIANAidToICUnameExport(id);
  if (iana == name) iana = nullptr;
  for (const auto& row : kIanaNames)
    if (row.id == id) iana = row.name;
  if (iana == nullptr) return converter;
  UErrorCode again = before;
  UConverter* byIana = ucnv_open(iana, &again);
  if (byIana == nullptr || U_FAILURE(again)) return converter;
  if (converter != nullptr) ucnv_close(converter);
  *status = again;
  return byIana;
}

}  // namespace

extern "C" UConverter* ucnvOpenAppCodePage(long id, UErrorCode* status) {
  UConverter* converter = OpenNamedTable(id, status);
  if (converter != nullptr && U_SUCCESS(*status)) UseDefinedSubstitute(converter);
  return converter;
}

namespace {

// What the process has learned about code pages, asked again by every
// connect: the verdict on each code page the table names, and the code page
// each locale codeset stands for. Both depend only on their key and on
// ICU's converter tables, which do not change while the process runs;
// finding them out opens a converter and runs the printable ASCII through
// it. Connects run on many threads: the lock guards both maps, never held
// while a converter is tried.
struct CodePageMemo {
  std::mutex lock;
  std::unordered_map<long, int> verdicts;
  struct Codeset {
    long id;
    bool refused;
  };
  std::unordered_map<std::string, Codeset> codesets;
};

CodePageMemo& Memo() {
  static CodePageMemo memo;
  return memo;
}

// Codeset names come from the environment: enough for the few a process
// meets, bounded against one that keeps changing them.
constexpr size_t kMaxRememberedCodesets = 32;

int TryAppCodePage(long id) {
  // Opened as the driver opens it.
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnvOpenAppCodePage(id, &status);
  if (U_FAILURE(status) || converter == nullptr) return 1;
  // Keywords, addresses and SQL are ASCII: each printable character must be
  // one byte of the same value ('\\' and '~' are left out: JIS-Roman code
  // pages give those bytes other characters, and no syntax needs them).
  bool ascii = ucnv_getMinCharSize(converter) == 1;
  for (int byte = 0x20; ascii && byte < 0x7f; ++byte) {
    if (byte == '\\' || byte == '~') continue;
    const char in = static_cast<char>(byte);
    UChar out[4];
    status = U_ZERO_ERROR;
    ucnv_resetToUnicode(converter);
    int32_t n = ucnv_toUChars(converter, out, 4, &in, 1, &status);
    ascii = U_SUCCESS(status) && n == 1 && out[0] == byte;
  }
  ucnv_close(converter);
  return ascii ? 0 : 2;
}

}  // namespace

extern "C" int ucnvAppCodePageUsable(long id) {
  // A number the table does not name opens ICU's default converter, which
  // the process can change: that one is tried every time.
  const bool named = id > 0 && ucnvIANAidToICUname(id) != nullptr;
  CodePageMemo& memo = Memo();
  if (named) {
    std::lock_guard<std::mutex> guard(memo.lock);
    const auto known = memo.verdicts.find(id);
    if (known != memo.verdicts.end()) return known->second;
  }
  const int verdict = TryAppCodePage(id);
  if (named) {
    std::lock_guard<std::mutex> guard(memo.lock);
    memo.verdicts.emplace(id, verdict);
  }
  return verdict;
}

namespace {

long CodesetAppCodePage(const char* codeset, bool* refusedIt) {
  *refusedIt = false;
  // ICU knows the spellings of the C library ("ANSI_X3.4-1968", "UTF-8",
  // "ISO-8859-15", "EUC-JP", ...) as aliases: their IANA name, else the
  // converter's own, is looked up.
  auto known = [](long id) { return id != kCodePageNoId && id != kCodePageNotFound; };
  long id = kCodePageNoId;
  UErrorCode status = U_ZERO_ERROR;
  const char* standard = std::strlen(codeset) <= 64 ? ucnv_getStandardName(codeset, "IANA", &status) : nullptr;
  if (U_SUCCESS(status) && standard != nullptr) id = ucnvICUnameToIANAid(standard);
  if (!known(id) && std::strlen(codeset) <= 64) {
    status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(codeset, &status);
    if (U_SUCCESS(status) && converter != nullptr) {
      const char* icuName = ucnv_getName(converter, &status);
      if (U_SUCCESS(status) && icuName != nullptr) id = ucnvICUnameToIANAid(icuName);
      ucnv_close(converter);
    }
  }
  // US-ASCII (the C and POSIX locales): ISO-8859-1 carries it.
  if (id == 3) return kDefaultAppCodePage;
  if (known(id) && ucnvAppCodePageUsable(id) == 0) return id;
  *refusedIt = true;
  return kDefaultAppCodePage;
}

}  // namespace

extern "C" long ucnvCodesetAppCodePage(const char* codeset, char* refused, unsigned long refusedSize) {
  if (refused != nullptr && refusedSize > 0) refused[0] = '\0';
  if (codeset == nullptr || codeset[0] == '\0') return kDefaultAppCodePage;
  CodePageMemo& memo = Memo();
  const std::string key(codeset);
  CodePageMemo::Codeset answer{kDefaultAppCodePage, false};
  bool remembered = false;
  {
    std::lock_guard<std::mutex> guard(memo.lock);
    const auto found = memo.codesets.find(key);
    if (found != memo.codesets.end()) {
      answer = found->second;
      remembered = true;
    }
  }
  if (!remembered) {
    answer.id = CodesetAppCodePage(codeset, &answer.refused);
    std::lock_guard<std::mutex> guard(memo.lock);
    if (memo.codesets.size() >= kMaxRememberedCodesets) memo.codesets.clear();
    memo.codesets.emplace(key, answer);
  }
  if (answer.refused) NoteRefused(codeset, refused, refusedSize);
  return answer.id;
}

extern "C" long ucnvLocaleAppCodePageChecked(char* refused, unsigned long refusedSize) {
  return ucnvCodesetAppCodePage(LocaleCodeset().c_str(), refused, refusedSize);
}

extern "C" long ucnvLocaleAppCodePage() { return ucnvLocaleAppCodePageChecked(nullptr, 0); }

extern "C" long ucnvProfileFallbackCodePage() {
  const long id = ucnvLocaleAppCodePage();
  return id == kUtf8CodePage ? kDefaultAppCodePage : id;
}

namespace {

// Whether bytes are well-formed UTF-8.
bool IsUtf8(const std::string& bytes) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  u_strFromUTF8(nullptr, 0, &units, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  return status != U_INVALID_CHAR_FOUND && status != U_ILLEGAL_ARGUMENT_ERROR;
}

bool SnapshotHasSection(const std::string& name) {
  if (VKLAB_UCNV_INI_Buf == nullptr || VKLAB_UCNV_INI_BufSize == 0 || name.empty()) return false;
  const char* start = nullptr;
  const char* end = nullptr;
  return FindSection(VKLAB_UCNV_INI_Buf, VKLAB_UCNV_INI_Buf + strnlen(VKLAB_UCNV_INI_Buf, VKLAB_UCNV_INI_BufSize),
                     name.data(), name.size(), &start, &end);
}

// A data-source name of a UTF-16 connection string as odbc.ini holds it:
// UTF-8, as the setup library writes it. When the snapshot has no section
// of that name, the name's bytes in ucnvProfileFallbackCodePage, if a
// section has those and they are not UTF-8 (a file written by hand in
// another encoding), as the driver reads such a file. A ramAllocC copy, or
// null.
char* ProfileSectionName(const unsigned short* name) {
  const size_t units = UnitLength(name);
  if (units >= static_cast<size_t>(INT_MAX / 4)) return nullptr;
  const UChar* wide = reinterpret_cast<const UChar*>(name);
  std::string chosen(units * 3, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8WithSub(chosen.data(), static_cast<int32_t>(chosen.size()), &length, wide, static_cast<int32_t>(units),
                     0xFFFD, nullptr, &status);
  chosen.resize(U_SUCCESS(status) ? static_cast<size_t>(length) : 0);
  if (!SnapshotHasSection(chosen)) {
    const long page = ucnvProfileFallbackCodePage();
    status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(ucnvIANAidToICUname(page), &status);
    if (U_SUCCESS(status) && converter != nullptr) {
      ucnv_setFromUCallBack(converter, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
      std::string local(units * 4 + 1, '\0');
      const int32_t n = ucnv_fromUChars(converter, local.data(), static_cast<int32_t>(local.size()), wide,
                                        static_cast<int32_t>(units), &status);
      if (U_SUCCESS(status)) {
        local.resize(static_cast<size_t>(n));
        if (!IsUtf8(local) && SnapshotHasSection(local)) chosen = local;
      }
    }
    if (converter != nullptr) ucnv_close(converter);
  }
  char* copy = static_cast<char*>(ramAllocC(static_cast<int>(chosen.size() + 1)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, chosen.data(), chosen.size());
  copy[chosen.size()] = '\0';
  return copy;
}

}  // namespace

extern "C" long ucnvGetAppCodePageWEx(const unsigned short* text, unsigned long length, char** dsnOut,
                                      char* refused, unsigned long refusedSize) {
  if (refused != nullptr && refusedSize > 0) refused[0] = '\0';
  if (text == nullptr) return AppCodePageFromDsn(nullptr, refused, refusedSize);
  long id = ucnvUnicodeIANAAppCodePage(text, length, dsnOut);
  if (id != kCodePageNotFound) return id;
  char* section = nullptr;
  if (dsnOut != nullptr && *dsnOut != nullptr) {
    try {
      section = ProfileSectionName(reinterpret_cast<unsigned short*>(*dsnOut));
    } catch (...) {
      ramAddMemoryError();
    }
  }
  id = AppCodePageFromDsn(section, refused, refusedSize);
  ucnv_free(section);
  return id;
}

extern "C" long ucnvGetAppCodePageW(const unsigned short* text, unsigned long length, char** dsnOut) {
  return ucnvGetAppCodePageWEx(text, length, dsnOut, nullptr, 0);
}

extern "C" long ucnvGetAppCodePage(const void* text, unsigned long length, char** dsnOut) {
  long id = ucnvAnsiIANAAppCodePage(static_cast<const char*>(text), length, dsnOut);
  if (id != kCodePageNotFound) return id;
  return ucnvGetAppCodePageFromDSN(dsnOut != nullptr ? *dsnOut : nullptr);
}

extern "C" unsigned long ucnvNWGetProfileString(char* text, unsigned long textSize, const char* section,
                                                const char* key, const char* def, char* dst,
                                                unsigned long dstLen) {
  return ProfileString(text, textSize, section, key, def, dst, dstLen);
}

extern "C" unsigned long ucnvGetProfileString(const char* section, const char* key, const char* def, char* dst,
                                              unsigned long dstLen) {
  if (VKLAB_UCNV_INI_Buf == nullptr || VKLAB_UCNV_INI_BufSize == 0) {
    return dst ? CopyDefault(def, dst, dstLen) : 0;
  }
  return ProfileString(VKLAB_UCNV_INI_Buf, VKLAB_UCNV_INI_BufSize, section, key, def, dst, dstLen);
}

extern "C" unsigned long ucnvGetProfileStringInst(const char* section, const char* key, const char* def,
                                                  char* dst, unsigned long dstLen) {
  if (VKLAB_UCNV_INST_Buf == nullptr || VKLAB_UCNV_INST_BufSize == 0) {
    return dst ? CopyDefault(def, dst, dstLen) : 0;
  }
  return ProfileString(VKLAB_UCNV_INST_Buf, VKLAB_UCNV_INST_BufSize, section, key, def, dst, dstLen);
}

extern "C" long ucnvGetProfileInt(const char* section, const char* key, long def) {
  return ProfileInt(VKLAB_UCNV_INI_Buf, VKLAB_UCNV_INI_BufSize, section, key, def);
}

extern "C" long ucnvGetProfileIntInst(const char* section, const char* key, long def) {
  return ProfileInt(VKLAB_UCNV_INST_Buf, VKLAB_UCNV_INST_BufSize, section, key, def);
}

extern "C" int getSection(char* text, unsigned long textSize, const char* bracketedSection, char** start,
                          char** end) {
  if (text == nullptr || bracketedSection == nullptr) return 1;
  size_t len = std::strlen(bracketedSection);
  if (len < 2 || bracketedSection[0] != '[' || bracketedSection[len - 1] != ']') return 1;
  const char* s = nullptr;
  const char* e = nullptr;
  if (!FindSection(text, text + strnlen(text, textSize), bracketedSection + 1, len - 2, &s, &e)) return 1;
  if (start) *start = const_cast<char*>(s);
  if (end) *end = const_cast<char*>(e);
  return 0;
}

extern "C" int getEntry(const char* key, char** cursor, char** valueStart, char** valueEnd) {
  if (key == nullptr || cursor == nullptr || *cursor == nullptr) return 1;
  const char* text = *cursor;
  const char* v = nullptr;
  const char* vEnd = nullptr;
  const char* line = nullptr;
  if (!FindEntry(key, text, text + std::strlen(text), &v, &vEnd, &line)) return 1;
  *cursor = const_cast<char*>(line);
  if (valueStart) *valueStart = const_cast<char*>(v);
  if (valueEnd) *valueEnd = const_cast<char*>(vEnd);
  return 0;
}

// ---------------------------------------------------------------------------
// Load and unload

void IniInitialize::load() {
  unload();
  try {
    std::string iniPath;
    if (!LocateConfig("ODBCINI", "ODBC_INI", ".odbc.ini", &iniPath)) return;
    if (!ReadWholeFile(iniPath, &VKLAB_UCNV_INI_Buf, &VKLAB_UCNV_INI_BufSize)) return;
    std::string instPath;
    if (!LocateConfig("ODBCINST", "ODBCINSTINI", ".odbcinst.ini", &instPath)) return;
    ReadWholeFile(instPath, &VKLAB_UCNV_INST_Buf, &VKLAB_UCNV_INST_BufSize);
  } catch (...) {
    // Out of memory while the library loads: go on without a snapshot.
    ramAddMemoryError();
    unload();
  }
}

void IniInitialize::unload() {
  ramFreeC(VKLAB_UCNV_INI_Buf);
  VKLAB_UCNV_INI_Buf = nullptr;
  VKLAB_UCNV_INI_BufSize = 0;
  ramFreeC(VKLAB_UCNV_INST_Buf);
  VKLAB_UCNV_INST_Buf = nullptr;
  VKLAB_UCNV_INST_BufSize = 0;
}

IniInitialize::IniInitialize() { load(); }

IniInitialize::~IniInitialize() { unload(); }

namespace {
IniInitialize gIniSnapshot;
}  // namespace
