/*
 * Steps through, counts, classifies and case-maps 8-bit and UTF-16 text, and builds and uses
 * lead-byte maps for code pages. The 8-bit functions rest on wyCharSize, which reads the size of a
 * UTF-8 character from its first byte and asks the locale for other types. The UTF-16 functions
 * treat a surrogate pair as one character. For code pages, getPossibleLeadByteMap builds a map
 * once with a converter borrowed from the pool and stores it in the cache, where the counting
 * functions look it up.
 */
#include "util/text/multibyte.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include "util/text/unicode_port.h"

#include "util/base/ram.h"
#include "util/text/icu_convert.h"

namespace {

// Any answer other than 2, an error included, counts as 1, so loops that advance by this size
// cannot stall.
int mbSize(const uchar* p) { return uportLocaleCharSize(p, 2) == 2 ? 2 : 1; }

// The wide character at p in the locale's encoding, reading at most len
// bytes; 0 when there is none.
uint32_t localeChar(const uchar* p, size_t len = kUportLocaleMaxBytes) {
  uint32_t wc = 0;
  if (uportLocaleDecode(p, len, &wc) < 0) return 0;
  return wc;
}

// p[1] is read only when p[0] is a lead unit, so a single unit at the end of a buffer is fine. An
// unpaired surrogate is returned as it is.
UChar32 codePointAt(const ushort* p) {
  if (U16_IS_LEAD(p[0]) && U16_IS_TRAIL(p[1])) return U16_GET_SUPPLEMENTARY(p[0], p[1]);
  return p[0];
}

ushort swapUnit(ushort u) { return static_cast<ushort>((u >> 8) | (u << 8)); }

}  // namespace

// Only the first byte is examined for UTF-8: 0xE2 gives 3 whether or not two more bytes follow. A
// continuation byte such as 0x82 gives 1.
ulong wyCharSize(const uchar* p, wyCPType type) {
  if (type == wyCPUTF8) {
    if (*p < 0xC0) return 1;
    if (*p < 0xE0) return 2;
    if (*p < 0xF0) return 3;
    return 4;
  }
  return static_cast<ulong>(mbSize(p));
}

const uchar* wyCharNext(const uchar* p, wyCPType type) { return p + wyCharSize(p, type); }
ulong wyCharNext(const uchar* buffer, ulong offset, wyCPType type) {
  return offset + wyCharSize(buffer + offset, type);
}

const uchar* wyCharPrev(const uchar* start, const uchar* p, wyCPType type) {
  // Stepping back from the start stays at the start, so a loop going backwards has to test for
  // that itself.
  if (p <= start) return start;
  if (type == wyCPUTF8) {
    if (p - 1 > start && wyCharSize(p - 1, type) == 1) {
      if (wyCharSize(p - 2, type) > 1) return p - 2;
      if (p - 2 > start && wyCharSize(p - 3, type) > 1) return p - 3;
    }
    return p - 1;
  }
  // Locale text: walk from the start so that a second byte is not mistaken
  // for a character of its own.
  const uchar* q = start;
  // prev stays one character behind q. If p points into the middle of a character, q jumps past p
  // and prev is the start of that same character.
  const uchar* prev = start;
  while (q < p) {
    prev = q;
    q += mbSize(q);
  }
  return prev;
}

ulong wyCharPrev(const uchar* buffer, ulong offset, wyCPType type) {
  return static_cast<ulong>(wyCharPrev(buffer, buffer + offset, type) - buffer);
}

// Empty text returns p itself, which then points at the NUL. The text must end in a whole
// character, because a step over a cut-off one would pass the NUL.
const uchar* wyCharLast(const uchar* p, wyCPType type) {
  const uchar* last = p;
  for (const uchar* q = p; *q; q = wyCharNext(q, type)) last = q;
  return last;
}

// A result of 0 stands both for empty text and for text of a single character.
ulong wyCharLast(const uchar* buffer, ulong len, wyCPType type) {
  ulong last = 0;
  for (ulong off = 0; off < len; off = wyCharNext(buffer, off, type)) last = off;
  return last;
}

int wyCharEqual(const uchar* a, const uchar* b, wyCPType type) {
  // Sizes are compared first so that memcmp covers the same number of bytes on both sides.
  ulong sa = wyCharSize(a, type), sb = wyCharSize(b, type);
  return sa == sb && std::memcmp(a, b, sa) == 0 ? 1 : 0;
}

int wyCharEqual(const uchar* bufA, ulong offA, const uchar* bufB, ulong offB, wyCPType type) {
  return wyCharEqual(bufA + offA, bufB + offB, type);
}

ulong wyCharLen(const uchar* p, wyCPType type) {
  // Looks for two zero bytes at an even offset, so byte order and alignment do not matter. This
  // counts units: a surrogate pair adds 2.
  if (type == wyCPUTF16) {
    ulong n = 0;
    while (p[2 * n] || p[2 * n + 1]) ++n;
    return n;
  }
  ulong n = 0;
  for (const uchar* q = p; *q; q = wyCharNext(q, type)) ++n;
  return n;
}

ulong wyCharLen(const uchar* p, ulong len, wyCPType type) {
  // len is in bytes, so 5 bytes give 2 units and the odd byte is dropped.
  if (type == wyCPUTF16) return len / 2;
  ulong n = 0;
  // A last character cut off by len still counts: the bytes E2 82 with len 2 give 1 for UTF-8,
  // where wyUTF8CharLen gives 0.
  for (ulong off = 0; off < len; off = wyCharNext(p, off, type)) ++n;
  return n;
}

ulong wyUTF8CharLen(const uchar* p, ulong len) {
  ulong n = 0, off = 0;
  while (off < len) {
    ulong size = p[off] < 0x80 ? 1 : (p[off] < 0xE0 ? 2 : (p[off] < 0xF0 ? 3 : 4));
    // Stops before a character that does not fit in len, so only whole ones are counted.
    if (off + size > len) break;
    off += size;
    ++n;
  }
  return n;
}

int wyIsLeadByte(const uchar* p) { return mbSize(p) == 2 ? 1 : 0; }
int wyIsLeadByte(const uchar* buffer, ulong offset) { return wyIsLeadByte(buffer + offset); }

// Walks from start, which must be a character boundary. The walk lands exactly on p when p begins
// a character and overshoots when p is a second byte: with a two-byte character at start and p =
// start + 1, q goes from 0 to 2 and the result is 1.
int wyIs2ndByte(const uchar* start, const uchar* p) {
  const uchar* q = start;
  while (q < p) q += mbSize(q);
  return q > p ? 1 : 0;
}

// In encodings such as Shift-JIS a second byte can equal an ASCII character like the backslash.
// The byte is compared first, so the walk from start is made only on a match.
int wyStrSBCSChar(const uchar* start, const uchar* p, uchar c) { return *p == c && !wyIs2ndByte(start, p) ? 1 : 0; }

int wyIsWhiteSpace(const uchar* p) { return std::iswspace(static_cast<wint_t>(localeChar(p))) ? 1 : 0; }
int wyIsWhiteSpace(const uchar* p, ulong len) {
  // The length test comes first, so nothing is read from an empty range. A failed decode gives 0,
  // which iswspace does not accept.
  return len > 0 && std::iswspace(static_cast<wint_t>(localeChar(p, len))) ? 1 : 0;
}
int wyIsAlpha(const uchar* p, wyCPType) { return std::iswalpha(static_cast<wint_t>(localeChar(p))) ? 1 : 0; }
int wyIsAlphaNumeric(const uchar* p, wyCPType) { return std::iswalnum(static_cast<wint_t>(localeChar(p))) ? 1 : 0; }

const uchar* wySkipBlanks(const uchar* p, wyCPType type) {
  if (p == nullptr) return p;
  while (*p && wyIsWhiteSpace(p)) p = wyCharNext(p, type);
  return p;
}

unsigned javaToUpper(unsigned c) {
  if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE)) return c - 32;
  // Other values up to 0xFE stay unchanged without asking ICU, so 0xB5 stays 0xB5. From 0xFF on
  // ICU decides: 0xFF becomes 0x178.
  if (c <= 0xFE) return c;
  return static_cast<unsigned>(u_toupper(static_cast<UChar32>(c)));
}

unsigned javaToLower(unsigned c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE)) return c + 32;
  if (c <= 0xFE) return c;
  return static_cast<unsigned>(u_tolower(static_cast<UChar32>(c)));
}

namespace {
// Maps each locale character in place; stops at the NUL or at `len` bytes.
void mapLocale(char* s, ulong len, unsigned (*map)(unsigned)) {
  if (s == nullptr) return;
  ulong sum = 0;
  // The length is tested before *s, so a full buffer without a NUL ends the loop properly.
  while (sum < len && *s) {
    uint32_t wc;
    int size = uportLocaleDecode(reinterpret_cast<const uchar*>(s), kUportLocaleMaxBytes, &wc);
    // A byte that does not decode is taken as a character of its own value, which keeps the loop
    // moving.
    if (size <= 0) size = 1, wc = static_cast<unsigned char>(*s);
    // A character that would cross len is left untouched rather than half changed.
    if (sum + static_cast<ulong>(size) > len) break;
    unsigned mapped = map(static_cast<unsigned>(wc));
    char out[kUportLocaleMaxBytes];
    int outSize = uportLocaleEncode(mapped, out);
    // Written back only when the mapped character has the same size.
    if (outSize == size) std::memcpy(s, out, static_cast<size_t>(size));
    s += size;
    sum += static_cast<ulong>(size);
  }
}
}  // namespace

// ULONG_MAX as the length leaves the NUL as the only thing that ends the loop.
void strUpper(char* s) { mapLocale(s, ULONG_MAX, javaToUpper); }
void strLower(char* s) { mapLocale(s, ULONG_MAX, javaToLower); }
void strUpper(char* s, ulong len) { mapLocale(s, len, javaToUpper); }
void strLower(char* s, ulong len) { mapLocale(s, len, javaToLower); }

// A lead unit advances by 2 without a look at its trail, so the text has to be properly paired.
const ushort* wyCharNext(const ushort* p) { return p + (U16_IS_LEAD(*p) ? 2 : 1); }
ulong wyCharNext(const ushort* buffer, ulong index) { return index + (U16_IS_LEAD(buffer[index]) ? 2 : 1); }

ulong wyCharPrev(const ushort* buffer, ulong index) {
  if (index == 0) return 0;
  // A trail unit just before index means a pair: for D83D DE00 and index 2 the result is 0. The
  // test on index keeps a trail at the very start from wrapping below zero.
  if (U16_IS_TRAIL(buffer[index - 1])) return index >= 2 ? index - 2 : 0;
  return index - 1;
}

const ushort* wyCharPrev(const ushort* start, const ushort* p) {
  return start + wyCharPrev(start, static_cast<ulong>(p - start));
}

ulong wyCharLast(const ushort* buffer, ulong len) { return len == 0 ? 0 : wyCharPrev(buffer, len); }

ulong wyCharLen(const ushort* p) {
  ulong n = 0;
  while (*p) {
    ++n;
    if (U16_IS_LEAD(*p)) {
      // The lead has been counted already; a step of 2 would go over the NUL that follows it.
      if (p[1] == 0) break;
      p += 2;
    } else {
      ++p;
    }
  }
  return n;
}

int wyIsWhiteSpace(const ushort* p) { return u_isWhitespace(codePointAt(p)) ? 1 : 0; }

int wyIsWhiteSpaceUTF16Swap(const ushort* p) {
  ushort pair[2] = {swapUnit(p[0]), 0};
  // The second unit is read only for a lead. Otherwise it stays 0, which is no trail, and
  // codePointAt uses the first unit alone.
  if (U16_IS_LEAD(pair[0])) pair[1] = swapUnit(p[1]);
  return u_isWhitespace(codePointAt(pair)) ? 1 : 0;
}

int wyIsAlpha(const ushort* p) { return u_isalpha(codePointAt(p)) ? 1 : 0; }

int wyIsAlphaNumeric(const ushort* p) {
  ushort u = *p;
  // ASCII letters and digits are answered here without a call into ICU.
  if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return 1;
  return u_isalnum(codePointAt(p)) ? 1 : 0;
}

const ushort* wySkipBlanks(const ushort* p) {
  if (p == nullptr) return p;
  while (*p && wyIsWhiteSpace(p)) p = wyCharNext(p);
  return p;
}

void strUpper(ushort* s, ulong n) {
  ulong i = 0;
  while (i < n) {
    // A lead in the last slot has no room for a trail, so it goes to the single-unit branch and
    // s[n] is not read.
    if (U16_IS_LEAD(s[i]) && i + 1 < n) {
      UChar32 c = u_toupper(U16_GET_SUPPLEMENTARY(s[i], s[i + 1]));
      // The pair is rewritten only if the result needs a pair too, since the text cannot shrink in
      // place.
      if (c > 0xFFFF) {
        s[i] = U16_LEAD(c);
        s[i + 1] = U16_TRAIL(c);
      }
      i += 2;
    } else {
      s[i] = static_cast<ushort>(u_toupper(s[i]));
      ++i;
    }
  }
}

namespace {
void mapUnitsToNul(ushort* s, UChar32 (*map)(UChar32)) {
  while (*s) {
    if (U16_IS_LEAD(*s)) {
      if (s[1] == 0) {
        // A lead unit without its trail: keeps the lead half of its mapping.
        *s = static_cast<ushort>(map(*s) & 0xFFFF);
        // s[1] is the terminator, so going on by 2 would leave the string.
        return;
      }
      UChar32 c = map(U16_GET_SUPPLEMENTARY(s[0], s[1]));
      if (c > 0xFFFF) {
        s[0] = U16_LEAD(c);
        s[1] = U16_TRAIL(c);
      }
      s += 2;
    } else {
      *s = static_cast<ushort>(map(*s));
      ++s;
    }
  }
}
}  // namespace

void strUpper(ushort* s) { mapUnitsToNul(s, u_toupper); }
void strLower(ushort* s) { mapUnitsToNul(s, u_tolower); }

// Feeds each of the 256 byte values to the converter as a complete input and records which are
// cut-off characters. In code page 932, for example, 0x81 gives 1 and 'A' gives 0. On success the
// caller owns the map; 1 is returned only when its allocation fails.
int generateLeadByteMap(UConverter* converter, const uchar** map) {
  auto* m = static_cast<uchar*>(ramAllocBig(256));
  if (m == nullptr) return 1;
  // ICU 72's default substituting callback hides a character cut off by the
  // end of the input; stop on it instead while the map is built, and take a
  // byte as a lead byte when it alone is such a cut-off character.
  UConverterToUCallback previous = nullptr;
  const void* previousContext = nullptr;
  UErrorCode cbStatus = U_ZERO_ERROR;
  ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, &previous, &previousContext, &cbStatus);
  for (int b = 0; b < 256; ++b) {
    char byte = static_cast<char>(b);
    const char* src = &byte;
    UChar out[2];
    UChar* target = out;
    UErrorCode st = U_ZERO_ERROR;
    // The flush argument is true: without it the converter would keep an incomplete byte, wait for
    // more input and report no error.
    ucnv_toUnicode(converter, &target, out + 2, &src, &byte + 1, nullptr, true, &st);
    m[b] = st == U_TRUNCATED_CHAR_FOUND ? 1 : 0;
    // Drops what the last byte left behind, so that the next one is judged from a fresh state.
    ucnv_resetToUnicode(converter);
  }
  // Puts the earlier callback back only if the exchange succeeded; otherwise previous was not
  // filled in. The converter goes back to the pool afterwards and must behave as before.
  if (U_SUCCESS(cbStatus)) {
    UConverterToUCallback ignored;
    const void* ignoredContext;
    UErrorCode st = U_ZERO_ERROR;
    ucnv_setToUCallBack(converter, previous, previousContext, &ignored, &ignoredContext, &st);
  }
  *map = m;
  return 0;
}

int getPossibleLeadByteMap(WyPCU8Cache* maps, WyICUHandleCache* pool, long cp, const uchar** map) {
  const uchar* m = maps->getHandleForKey(cp);
  if (m) {
    *map = m;
    return 0;
  }
  ICUSubstitutionErrorInfo* record = nullptr;
  UConverter* c = pool->getHandleForKey(cp, &record);
  if (c == nullptr) return 1;
  int rc = generateLeadByteMap(c, &m);
  // Given back before rc is looked at, so that a failed build does not lose the converter.
  pool->addAssoc(cp, c, record);
  if (rc != 0) return 1;
  if (maps->addAssoc(cp, m) != 0) {
    // The cache did not take the map, so it is still ours to free.
    ramFreeC(m);
    return 1;
  }
  *map = m;
  return 0;
}

// Only looks in the cache: it returns 1 if getPossibleLeadByteMap has not yet stored a map for cp.
int isPossibleLeadByte(WyPCU8Cache* maps, long cp, uchar b, int* out) {
  const uchar* m = maps->getHandleForKey(cp);
  if (m == nullptr) return 1;
  *out = m[b];
  return 0;
}

int getCounts(WyPCU8Cache* maps, long cp, const uchar* text, ulong len, ulong* bytes, ulong* count) {
  const uchar* m = maps->getHandleForKey(cp);
  if (m == nullptr) return 1;
  ulong n = 0, whole = 0, off = 0;
  while (off < len) {
    // The map holds 0 or 1, so a character is taken as one or two bytes.
    ulong size = m[text[off]] + 1UL;
    ++n;
    // whole moves only past characters that fit, while n counts a cut-off last one too. For lead,
    // other, lead with len 3 this gives 2 bytes and 2 characters.
    if (off + size <= len) whole = off + size;
    off += size;
  }
  if (bytes) *bytes = whole;
  if (count) *count = n;
  return 0;
}

int getCountOfChars(WyPCU8Cache* maps, long cp, const uchar* text, ulong len, ulong* count) {
  return getCounts(maps, cp, text, len, nullptr, count);
}

int getCountOfBytes(WyPCU8Cache* maps, long cp, const uchar* text, ulong len, ulong* bytes) {
  const uchar* m = maps->getHandleForKey(cp);
  if (m == nullptr) return 1;
  if (len == 0)
    *bytes = 0;
  else if (len == 1)
    *bytes = m[text[0]] ? 0 : 1;
  else
    *bytes = m[text[len - 1]] ? len - 1 : len;
  return 0;
}

int getCountOfBytes(WyPCU8Cache* maps, UConverter* converter, long cp, const uchar* text, ulong len, ulong* bytes) {
  if (len == 0) {
    *bytes = 0;
    return 0;
  }
  long maxSize = ucnv_getMaxCharSize(converter);
  // Single-byte code pages are answered without a map, so none needs to be cached for them.
  if (maxSize == 1) {
    *bytes = len;
    return 0;
  }
  const uchar* m = maps->getHandleForKey(cp);
  if (m == nullptr) return 1;
  if (len == 1) {
    *bytes = m[text[0]] ? 0 : 1;
    return 0;
  }
  if (m[text[len - 1]]) {
    *bytes = len - 1;
    return 0;
  }
  *bytes = len;
  if (maxSize == 2) return 0;
  // For longer characters, looks back through the final maxSize bytes for the nearest possible
  // lead byte and decodes from there to the end.
  for (long back = 1; back < maxSize && static_cast<ulong>(back) < len; ++back) {
    ulong pos = len - 1 - static_cast<ulong>(back);
    if (!m[text[pos]]) continue;
    ucnv_resetFromUnicode(converter);
    const char* s = reinterpret_cast<const char*>(text + pos);
    const char* end = reinterpret_cast<const char*>(text + len);
    UErrorCode st = U_ZERO_ERROR;
    while (s < end && U_SUCCESS(st)) ucnv_getNextUChar(converter, &s, end, &st);
    // If that decode fails, the text is cut before the lead byte: with len 10 and the lead at 7,
    // the result is 7.
    if (U_FAILURE(st)) {
      ucnv_resetToUnicode(converter);
      *bytes = pos;
    }
    break;
  }
  return 0;
}

ulong getCountOfUTF8Bytes(const uchar* text, ulong len) {
  if (len == 0) return 0;
  // A last byte below 0x80 is a whole character, so the full length stands.
  if (text[len - 1] < 0x80) return len;
  if (len == 1) return 0;
  // The mask picks out the lead of a two-byte character: 0xC3 & 0xE0 is 0xC0. With such a lead
  // second from the end, the last byte completes it.
  if ((text[len - 2] & 0xE0) == 0xC0) return len;
  if (len == 2) return 0;
  if ((text[len - 3] & 0xF0) == 0xE0) return len;
  return len > 3 ? len : 0;
}
