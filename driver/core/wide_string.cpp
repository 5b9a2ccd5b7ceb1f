/*
 * Gives the driver C-style string functions on SQLWCHAR by casting to ICU's UChar, with
 * hand-written loops where bounds or result codes matter. Number conversions pass through a small
 * 8-bit buffer and reuse the narrow and wide copiers, which always terminate and report
 * truncation. The functions keep no state, and the unbounded copies rely on the caller for enough
 * room.
 */
#include "driver/core/wide_string.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdio>
#include <cstdlib>

namespace {

UChar* U(SQLWCHAR* p) { return reinterpret_cast<UChar*>(p); }
const UChar* U(const SQLWCHAR* p) { return reinterpret_cast<const UChar*>(p); }
SQLWCHAR* W(UChar* p) { return reinterpret_cast<SQLWCHAR*>(p); }

}  // namespace

// The casts above reinterpret memory without converting it, so a four-byte SQLWCHAR would make
// every ICU call misread the text.
static_assert(sizeof(SQLWCHAR) == sizeof(UChar), "driver text is UTF-16");

int WStrLen(const SQLWCHAR* text) { return u_strlen(U(text)); }
void WStrCopy(SQLWCHAR* destination, const SQLWCHAR* source) { u_strcpy(U(destination), U(source)); }
void WStrCopyN(SQLWCHAR* destination, const SQLWCHAR* source, int n) {
  u_strncpy(U(destination), U(source), n);
}
void WStrCat(SQLWCHAR* destination, const SQLWCHAR* source) { u_strcat(U(destination), U(source)); }
void WStrCatN(SQLWCHAR* destination, const SQLWCHAR* source, int n) {
  u_strncat(U(destination), U(source), n);
}
int WStrCompare(const SQLWCHAR* a, const SQLWCHAR* b) { return u_strcmp(U(a), U(b)); }
int WStrCompareN(const SQLWCHAR* a, const SQLWCHAR* b, int n) { return u_strncmp(U(a), U(b), n); }
SQLWCHAR* WStrChr(const SQLWCHAR* text, SQLWCHAR unit) {
  return W(u_strchr(U(text), static_cast<UChar>(unit)));
}
// Walks to the terminator, then backwards. The terminator itself is not compared, so searching for
// unit 0 gives null.
SQLWCHAR* WStrRChr(const SQLWCHAR* text, SQLWCHAR unit) {
  const SQLWCHAR* end = text;
  while (*end != 0) ++end;
  while (end != text) {
    --end;
    if (*end == unit) return const_cast<SQLWCHAR*>(end);
  }
  return nullptr;
}
SQLWCHAR* WStrStr(const SQLWCHAR* text, const SQLWCHAR* pattern) {
  return W(u_strstr(U(text), U(pattern)));
}
SQLWCHAR WCharToUpper(SQLWCHAR unit) { return static_cast<SQLWCHAR>(u_toupper(unit)); }
SQLWCHAR WCharToLower(SQLWCHAR unit) { return static_cast<SQLWCHAR>(u_tolower(unit)); }
// Each unit maps to exactly one unit, so the length never changes and the work can be done in
// place; surrogate halves stay as they are.
void WStrToUpper(SQLWCHAR* text) {
  for (; *text != 0; ++text) *text = WCharToUpper(*text);
}
void WStrToLower(SQLWCHAR* text) {
  for (; *text != 0; ++text) *text = WCharToLower(*text);
}
int WIsDigit(SQLWCHAR unit) { return unit >= '0' && unit <= '9'; }
int WIsSpace(SQLWCHAR unit) { return unit == ' ' || unit == '\t' || unit == '\r' || unit == '\n'; }
int WIsXDigit(SQLWCHAR unit) {
  return WIsDigit(unit) || (unit >= 'A' && unit <= 'F') || (unit >= 'a' && unit <= 'f');
}

int CopyNarrowToWideN(SQLWCHAR* destination, int n, const char* source) {
  int i = 0;
  for (; i < n && source[i] != 0; ++i) destination[i] = static_cast<unsigned char>(source[i]);
  destination[i] = 0;
  // Looks at the unit where copying stopped: with n = 3, "abc" is complete and "abcd" is
  // truncated.
  return source[i] != 0 ? kCopyTruncated : kCopyComplete;
}

int CopyWideToNarrowN(char* destination, int n, const SQLWCHAR* source) {
  bool replaced = false;
  int i = 0;
  for (; i < n && source[i] != 0; ++i) {
    if (source[i] <= 0xFF) {
      destination[i] = static_cast<char>(source[i]);
    } else {
      destination[i] = 0x1A;
      replaced = true;
    }
  }
  destination[i] = 0;
  // Truncation outranks replacement, so a cut text does not tell whether units were also replaced.
  if (source[i] != 0) return kCopyTruncated;
  return replaced ? kCopyReplaced : kCopyComplete;
}

int WStrToLong(int32_t* value, const SQLWCHAR* text, int base) {
  char narrow[80];
  // Only the first 79 units take part. A unit above 255 arrives as 0x1A, which is no digit and
  // ends the number.
  CopyWideToNarrowN(narrow, sizeof narrow - 1, text);
  *value = static_cast<int32_t>(std::strtol(narrow, nullptr, base));
  return 1;
}

int LongToWStr(SQLWCHAR* destination, int n, int32_t value, int base) {
  char narrow[88];
  switch (base) {
    // Octal and hex print the 32-bit pattern, so -1 in base 16 is "ffffffff"; only base 10 writes
    // a sign.
    case 8: std::snprintf(narrow, sizeof narrow, "%o", static_cast<unsigned>(value)); break;
    case 10: std::snprintf(narrow, sizeof narrow, "%d", value); break;
    case 16: std::snprintf(narrow, sizeof narrow, "%x", static_cast<unsigned>(value)); break;
    default:
      if (destination != nullptr) destination[0] = 0;
      return kBadBase;
  }
  return CopyNarrowToWideN(destination, n, narrow);
}

int Utf8ToWide(const char* utf8, SQLWCHAR* out, int capacity) {
  static_assert(sizeof(SQLWCHAR) == sizeof(UChar));
  UErrorCode error = U_ZERO_ERROR;
  int32_t units = 0;
  // One unit is held back for the terminator, so capacity must be at least 1. The -1 tells ICU
  // that the source is NUL-terminated.
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out), capacity - 1, &units, utf8, -1, 0xFFFD, nullptr,
                       &error);
  // On overflow ICU reports the length it would have needed, which must not be used as an index:
  // with capacity 5, "hello" sets units to 5 and is cut to 4. The warning means an exact fit. Both
  // count as success, so the caller is not told of a cut.
  if (error == U_BUFFER_OVERFLOW_ERROR || error == U_STRING_NOT_TERMINATED_WARNING) {
    units = capacity - 1;
    error = U_ZERO_ERROR;
  }
  if (U_FAILURE(error)) {
    out[0] = 0;
    return -1;
  }
  out[units] = 0;
  return 0;
}
