/*
 * Gives byte strings and 16-bit strings the same two layers: slices that borrow memory and search,
 * compare or split it, and strings that hold a buffer and edit it. Edits that lengthen the text
 * reserve room through ensure, which calls resize, then write and update length. Length marks the
 * end of the text; concat leaves room for a terminator but does not write it. Lengths and
 * capacities count bytes in one family and 16-bit units in the other. The Ex classes wipe memory
 * before giving it up, and the upper-case classes cache a folded copy for repeated comparisons.
 */
#include "util/base/wy_string.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include "util/text/unicode_port.h"

#include "util/base/byte_primitives.h"
#include "util/base/os_layer.h"
#include "util/base/ram.h"
#include "util/base/str_compare.h"
#include "util/base/str_copy.h"
#include "util/base/wy_array.h"
#include "util/base/wy_convert.h"
#include "util/base/wy_error.h"
#include "util/text/codepage_tables.h"
#include "util/text/icu_convert.h"
#include "util/text/multibyte.h"
#include "util/text/text_convert.h"

namespace {

const char kOutOfMemory[] = "Out Of Memory";

// Moves at least one byte and never past len, so loops built on it end even on malformed text; a
// three-byte character with two bytes left steps to len.
ulong nextChar(const uchar* buf, ulong pos, ulong len, wyCPType type) {
  ulong n = wyCharNext(buf, pos, type);
  if (n <= pos) n = pos + 1;
  return n > len ? len : n;
}

// Steps over a surrogate pair as one character only when both halves are present; a lone half
// counts as one unit.
ulong nextUnit(const ushort* buf, ulong pos, ulong len) {
  if (pos + 1 < len && buf[pos] >= 0xD800 && buf[pos] <= 0xDBFF && buf[pos + 1] >= 0xDC00 && buf[pos + 1] <= 0xDFFF)
    return pos + 2;
  return pos + 1;
}

// bytes must be the size of the whole block, so that leftovers beyond the text length are wiped
// too.
void wipeFree(void* block, ulong bytes) {
  if (block == nullptr) return;
  bosWipe(block, bytes);
  ramFreeC(block);
}

}  // namespace

// ---- WySubString ----

WySubString::WySubString(const uchar* text) { initialize(text, text ? BUTSTLEN(text) : 0); }
WySubString::WySubString(const uchar* text, wyCPType type) { initialize(text, text ? BUTSTLEN(text) : 0, type); }

void WySubString::initialize(const uchar* bytes, ulong len) { initialize(bytes, len, wyCPLocale); }
// Borrows the bytes without copying, so they must outlive the slice. The const is cast away
// because strings that edit their memory use the same field.
void WySubString::initialize(const uchar* bytes, ulong len, wyCPType type) {
  buffer = const_cast<uchar*>(bytes);
  length = initialLength = len;
  cpType = type;
}

// Steps by whole characters, so a trail byte that happens to equal ch is not taken for it. Returns
// length when nothing is found, which is why callers test for a result below length.
ulong WySubString::findChar(ushort ch, ulong start) const {
  if (buffer == nullptr) return length;
  for (ulong p = start; p < length; p = nextChar(buffer, p, length, cpType))
    if (buffer[p] == ch) return p;
  return length;
}

// A match can begin only on a character boundary counted from start. An empty text matches at
// start itself.
ulong WySubString::findSubString(const uchar* text, ulong start) const {
  ulong n = text ? BUTSTLEN(text) : 0;
  if (buffer == nullptr || start + n > length) return length;
  for (ulong p = start; p + n <= length; p = nextChar(buffer, p, length, cpType))
    if (std::memcmp(buffer + p, text, n) == 0) return p;
  return length;
}

// Adds up the upper-cased first five bytes, so neither case nor order matters: "ab" and "BA" both
// give 65 + 66 = 131.
long WySubString::hash() const {
  char up[6] = {};
  ulong n = length < 5 ? length : 5;
  if (buffer) std::memcpy(up, buffer, n);
  strUpper(up, n);
  long h = 0;
  for (ulong i = 0; i < n; ++i) h += static_cast<uchar>(up[i]);
  return h;
}

short WySubString::compare(const WyObject* other) const {
  auto* o = static_cast<const WySubString*>(other);
  short r = strCompareCi(buffer, length, o->buffer, o->length);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

ushort WySubString::countChar(ushort ch) const {
  ushort count = 0;
  if (buffer == nullptr) return 0;
  for (ulong p = 0; p < length && buffer[p] != 0; p = nextChar(buffer, p, length, cpType))
    if (buffer[p] == ch) ++count;
  return count;
}

ushort WySubString::indexInSet(const uchar** set, ushort count) const {
  for (ushort i = 0; i < count; ++i) {
    ulong n = BUTSTLEN(set[i]);
    // Lengths are compared first, so a mere prefix does not match. The zero case skips memcmp
    // because an empty slice may have a null buffer.
    if (n == length && (n == 0 || std::memcmp(set[i], buffer, n) == 0)) return i;
  }
  return count;
}

ushort WySubString::indexInSetCi(const uchar** set, ushort count) const {
  for (ushort i = 0; i < count; ++i)
    if (strCompareCi(buffer, length, set[i], BUTSTLEN(set[i])) == 0) return i;
  return count;
}

int WySubString::isEnclosedInBraces() const {
  return buffer && length >= 1 && buffer[0] == '{' && buffer[length - 1] == '}' ? 1 : 0;
}

int WySubString::hasSpecialChars() const {
  return length > 0 && buffer && (buffer[0] == '{' || findChar(';', 0) < length) ? 1 : 0;
}

void WySubString::rightBlankTrim() {
  while (length > 0 && std::isspace(buffer[length - 1])) --length;
}

// Splits at newlines and adds a new WyString for each non-empty line, so a, two newlines and b
// give two lines. On failure the lines already added stay in out.
int WySubString::getLines(WyArray* out) {
  if (buffer == nullptr) return 0;
  // strFind is given no length, so the text is terminated here; the byte at buffer[length] must
  // exist and be writable.
  buffer[length] = 0;
  ulong start = 0;
  while (start < length) {
    const uchar* nl = strFind(buffer + start, static_cast<uchar>('\n'), cpType);
    ulong end = nl ? static_cast<ulong>(nl - buffer) : length;
    if (end > length) end = length;
    if (end > start) {
      auto* line = new WyString(cpType);
      if (line == nullptr) return 1;
      if (line->initialize(buffer + start, end - start, cpType) != 0 || out->addAtIndex(line, out->count) != 0) {
        delete line;
        return 1;
      }
    }
    start = end + 1;
  }
  return 0;
}

uchar* WySubString::getCopyUnquoted(uchar* out) const { return strCopyUnquoted(out, buffer, length); }
uchar* WySubString::getCopyQuoted(uchar* out) const { return strCopyQuoted(out, buffer, length, cpType, '\''); }

// Replaces out with the text after the first character, dropping each quote and copying the byte
// behind it as data. A quote in the last position ends the text. With quote } the input {a}}b}
// gives a}b.
int WySubString::copySpecialStr(WyString* out, uchar quote) const {
  if (out->ensure(length + out->length + 1) != 0) return 1;
  ulong w = 0;
  for (ulong p = 1; p < length;) {
    uchar c = buffer[p];
    if (c == quote) {
      if (p + 1 >= length) break;
      ++p;
      out->buffer[w++] = buffer[p++];
      continue;
    }
    ulong n = nextChar(buffer, p, length, cpType) - p;
    std::memcpy(out->buffer + w, buffer + p, n);
    w += n;
    p += n;
  }
  out->length = w;
  out->buffer[w] = 0;
  return 0;
}

// For "{abc}", length 5, it reserves 4 bytes: 3 characters and the terminator. Without braces the
// call still returns 0 and out is empty. out is cleared first, so it must not be this string.
int WySubString::removeEnclosingBracesStr(WyString* out) const {
  out->length = 0;
  if (out->buffer) out->buffer[0] = 0;
  if (!isEnclosedInBraces() || length < 2) return 0;
  if (out->ensure(length - 1) != 0) return 1;
  if (length > 2) std::memcpy(out->buffer, buffer + 1, length - 2);
  out->length = length - 2;
  out->buffer[out->length] = 0;
  return 0;
}

// ---- WyString ----

WyString::~WyString() { releaseBuffer(); }

void WyString::releaseBuffer() {
  if (ownsBuffer && buffer) ramFreeC(buffer);
  buffer = nullptr;
}

int WyString::initialize(const uchar* text) { return initialize(text, text ? BUTSTLEN(text) : 0, wyCPLocale); }
int WyString::initialize(const uchar* text, wyCPType type) {
  return initialize(text, text ? BUTSTLEN(text) : 0, type);
}
int WyString::initialize(const uchar* bytes, ulong len) { return initialize(bytes, len, wyCPLocale); }
int WyString::initialize(const uchar* bytes, ulong len, wyCPType type) {
  if (initialize(len, type) != 0) return 1;
  if (len) std::memcpy(buffer, bytes, len);
  buffer[len] = 0;
  length = initialLength = len;
  return 0;
}
int WyString::initialize(ulong cap) { return initialize(cap, wyCPLocale); }
// cap leaves out the terminator, for which one more byte is allocated. An earlier buffer pointer
// is overwritten without being freed, so a string that already owns memory needs unInitialize
// first.
int WyString::initialize(ulong cap, wyCPType type) {
  cpType = type;
  ownsBuffer = 1;
  length = initialLength = capacity = 0;
  buffer = nullptr;
  if (cap + 1 < cap || resize(cap + 1) != 0) {
    // For the largest cap, cap + 1 wraps to 0 and resize never runs, so the error is posted here.
    if (cap + 1 < cap) ramAddMemoryError();
    return 1;
  }
  buffer[0] = 0;
  return 0;
}

void WyString::initializeWithBuffer(uchar* buf, ulong cap, ulong len) { initializeWithBuffer(buf, cap, wyCPLocale, len); }
// Borrows the caller's buffer. With ownsBuffer at 0 every resize is refused, so edits succeed only
// while text and terminator fit in cap bytes.
void WyString::initializeWithBuffer(uchar* buf, ulong cap, wyCPType type, ulong len) {
  buffer = buf;
  capacity = cap;
  length = initialLength = len;
  cpType = type;
  ownsBuffer = 0;
}
// The buffer is later released with ramFreeC, so it must come from the matching allocator.
void WyString::initializeTakeBuffer(uchar* buf, ulong cap, wyCPType type, ulong len) {
  initializeWithBuffer(buf, cap, type, len);
  ownsBuffer = 1;
}

void WyString::unInitialize() {
  releaseBuffer();
  ownsBuffer = 1;
  length = initialLength = capacity = 0;
}

// Sets the exact capacity, terminator included, and leaves length alone, so a caller that shrinks
// must fix length itself. On failure capacity stays as it was.
int WyString::resize(ulong cap) {
  if (!ownsBuffer) {
    addError(kWyErrBufferTooSmall);
    return 1;
  }
  if (buffer == nullptr) {
    auto* b = static_cast<uchar*>(ramAllocBig(cap == 0 ? 1 : cap));
    if (b == nullptr) return 1;
    buffer = b;
  } else {
    void* b = buffer;
    if (ramResizeZ(&b, cap) != 0) return 1;
    buffer = static_cast<uchar*>(b);
  }
  capacity = cap;
  return 0;
}

// Grows to exactly needed with no reserve, so many small appends may each reallocate; initializing
// with the expected final size avoids that.
int WyString::ensure(ulong needed) {
  if (buffer != nullptr && capacity >= needed) return 0;
  return resize(needed);
}

int WyString::concat(uchar ch) { return concat(&ch, 1); }
int WyString::concat(const uchar* text) { return concat(text, text ? BUTSTLEN(text) : 0); }
// bytes must not point into this string, because ensure may move the buffer before the copy.
int WyString::concat(const uchar* bytes, ulong len) {
  if (ensure(length + len + 1) != 0) return 1;
  if (len) std::memcpy(buffer + length, bytes, len);
  length += len;
  return 0;
}
int WyString::concat(ulong value) {
  uchar digits[32];
  return concat(digits, convert(digits, sizeof digits, value));
}
int WyString::concat(long value) {
  uchar digits[32];
  return concat(digits, convert(digits, sizeof digits, value));
}

// Out-of-range positions and lengths are cut back, so a position past the end appends. In "hello",
// replacing 3 bytes at 1 by "i" moves the tail "o" from 4 to 2 and gives "hio" with length 3.
int WyString::changeBytes(ulong position, ulong oldLength, const uchar* data, ulong newLength) {
  // A zero newLength means that data is zero-terminated and gets measured; null data deletes.
  if (newLength == 0 && data != nullptr) newLength = BUTSTLEN(data);
  if (position > length) position = length;
  if (oldLength > length - position) oldLength = length - position;
  if (newLength > oldLength && ensure(length + (newLength - oldLength) + 1) != 0) return 1;
  if (buffer == nullptr && ensure(1) != 0) return 1;
  ulong tail = length - position - oldLength;
  // The tail moves first, since a longer replacement would otherwise overwrite it.
  if (newLength != oldLength) std::memmove(buffer + position + newLength, buffer + position + oldLength, tail);
  if (data && newLength) std::memmove(buffer + position, data, newLength);
  length = length - oldLength + newLength;
  buffer[length] = 0;
  return 0;
}

// findLength only says how many bytes are removed at each match; the search uses find up to its
// terminator, so the two should agree. If growth fails, earlier replacements remain.
int WyString::replaceSubString(const uchar* find, ulong findLength, const uchar* with, ulong withLength) {
  if (find == nullptr || *find == 0) return 0;
  if (with != nullptr && withLength == 0) withLength = BUTSTLEN(with);
  ulong p = 0;
  while (p < length) {
    ulong at = findSubString(find, p);
    if (at >= length) break;
    if (changeBytes(at, findLength, with, withLength) != 0) return 1;
    // Continuing behind the inserted text keeps it from being searched again: replacing "a" by
    // "aa" would otherwise never end.
    p = at + withLength;
  }
  return 0;
}

int WyString::replaceSubString(const uchar* find, const uchar* with) {
  ulong n = with ? BUTSTLEN(with) : 0;
  if (n == 0) with = nullptr;
  return replaceSubString(find, find ? BUTSTLEN(find) : 0, with, n);
}

// part must be a slice of this string's buffer, because its position is found by subtracting
// pointers. Afterwards part is out of date and may point into a released block.
int WyString::replaceSubString(const WySubString* part, const uchar* with, ushort withLength) {
  return changeBytes(static_cast<ulong>(part->buffer - buffer), part->length, with, withLength);
}

// The quoted copy cannot be built in place, because the opening quote would overwrite the first
// character before it is read. For it's, 4 + 1 + 3 reserves 8 bytes: 'it''s' takes 7, leaving one
// for the terminator.
int WyString::addQuotes(ushort quote) {
  WyString copy(cpType);
  if (copy.initialize(buffer, length, cpType) != 0) return 1;
  if (ensure(length + countChar(quote) + 3) != 0) return 1;
  uchar* end = strCopyQuoted(buffer, copy.buffer, copy.length, cpType, quote);
  length = static_cast<ulong>(end - buffer);
  return 0;
}

ulong WyString::removeQuotes() {
  if (buffer == nullptr || length == 0) return length;
  uchar* end = strCopyUnquoted(buffer, buffer, length);
  length = static_cast<ulong>(end - buffer);
  return length;
}

int WyString::addQuotedBytes(WySubString& value, ushort quote) {
  if (ensure(value.length + value.countChar(quote) + length + 3) != 0) return 1;
  uchar* end = strCopyQuoted(buffer + length, value.buffer, value.length, cpType, quote);
  length = static_cast<ulong>(end - buffer);
  return 0;
}

// Adds only the newlines that are missing: with count 2, text ending in one newline gains one
// more.
int WyString::forceEol(int count) {
  int have = 0;
  while (have < count && static_cast<ulong>(have) < length && buffer[length - 1 - have] == '\n') ++have;
  for (; have < count; ++have)
    if (concat(static_cast<uchar>('\n')) != 0) return 1;
  return 0;
}

// ---- WyStringEx ----

WyStringEx::~WyStringEx() { releaseBuffer(); }

// This class's destructor calls it directly, since the base destructor would run the base version
// and free without wiping. The null pointer then leaves the base destructor nothing to free.
void WyStringEx::releaseBuffer() {
  if (ownsBuffer && buffer)
    wipeFree(buffer, capacity);
  buffer = nullptr;
}

// Moves to a new block and wipes the old one, because an ordinary reallocation could leave a copy
// of the text in freed memory. Only the first length bytes are carried over, so a caller with data
// beyond length must raise length first, as WyReplaceString does. If allocation fails, the old
// buffer is untouched.
int WyStringEx::resize(ulong cap) {
  if (!ownsBuffer) return WyString::resize(cap);
  auto* b = static_cast<uchar*>(ramAllocBig(cap == 0 ? 1 : cap));
  if (b == nullptr) return 1;
  if (buffer) {
    std::memcpy(b, buffer, length < cap ? length : cap);
    // Uses the old capacity, so it has to run before capacity changes.
    wipeFree(buffer, capacity);
  }
  buffer = b;
  capacity = cap;
  return 0;
}

// ---- WySubStringW ----

WySubStringW::WySubStringW(const ushort* text) { initialize(text, text ? strLen(text) : 0); }
void WySubStringW::initialize(const ushort* units, ulong len) {
  buffer = const_cast<ushort*>(units);
  length = len;
}

ulong WySubStringW::findChar(ushort ch, ulong start) const {
  if (buffer == nullptr) return length;
  for (ulong p = start; p < length; p = nextUnit(buffer, p, length))
    if (buffer[p] == ch) return p;
  return length;
}

ulong WySubStringW::findSubString(const ushort* text, ulong start) const {
  ulong n = text ? strLen(text) : 0;
  if (buffer == nullptr || start + n > length) return length;
  for (ulong p = start; p + n <= length; p = nextUnit(buffer, p, length))
    if (std::memcmp(buffer + p, text, n * 2) == 0) return p;
  return length;
}

// Each of the first six units is shifted three bits more than the one before, so unlike in the
// byte version order counts: "ab" gives 65 + 66 * 8 = 593, "ba" 586. The largest term, 0xFFFF <<
// 15, still fits a signed 32-bit value.
long WySubStringW::hash() const {
  ushort up[7] = {};
  ulong n = length < 6 ? length : 6;
  if (buffer) std::memcpy(up, buffer, n * 2);
  strUpper(up, n);
  long h = 0;
  for (ulong i = 0; i < n; ++i) h += static_cast<int32_t>(static_cast<uint32_t>(up[i]) << (3 * i));
  return h;
}

short WySubStringW::compare(const WyObject* other) const {
  auto* o = static_cast<const WySubStringW*>(other);
  short r = strCompareCi(buffer, length, o->buffer, o->length);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

ushort WySubStringW::countChar(ushort ch) const {
  ushort count = 0;
  if (buffer == nullptr) return 0;
  for (ulong p = 0; p < length && buffer[p] != 0; p = nextUnit(buffer, p, length))
    if (buffer[p] == ch) ++count;
  return count;
}

ushort WySubStringW::indexInSet(const ushort** set, ushort count) const {
  for (ushort i = 0; i < count; ++i)
    if (strLen(set[i]) == length && strEqualSameLens(set[i], buffer, length)) return i;
  return count;
}

ushort WySubStringW::indexInSetCi(const ushort** set, ushort count) const {
  for (ushort i = 0; i < count; ++i)
    if (strEqualCi(buffer, length, set[i], strLen(set[i]))) return i;
  return count;
}

int WySubStringW::isEnclosedInBraces() const {
  return buffer && length >= 1 && buffer[0] == '{' && buffer[length - 1] == '}' ? 1 : 0;
}

int WySubStringW::hasSpecialChars() const {
  return length > 0 && buffer && (buffer[0] == '{' || findChar(';', 0) < length) ? 1 : 0;
}

// std::isspace is defined only for byte values, so units from 256 up are ruled out first and never
// trimmed.
void WySubStringW::rightBlankTrim() {
  while (length > 0 && buffer[length - 1] < 256 && std::isspace(buffer[length - 1])) --length;
}

int WySubStringW::getLines(WyArray* out) {
  if (buffer == nullptr) return 0;
  buffer[length] = 0;
  ulong start = 0;
  while (start < length) {
    ulong end = findChar('\n', start);
    if (end > start) {
      auto* line = new WyStringW;
      if (line == nullptr) return 1;
      if (line->initialize(buffer + start, end - start) != 0 || out->addAtIndex(line, out->count) != 0) {
        delete line;
        return 1;
      }
    }
    start = end + 1;
  }
  return 0;
}

ushort* WySubStringW::getCopyUnquoted(ushort* out) const { return strCopyUnquoted(out, buffer, length); }
ushort* WySubStringW::getCopyQuoted(ushort* out) const { return strCopyQuoted(out, buffer, length, '\''); }

int WySubStringW::copySpecialStr(WyStringW* out, ushort quote) const {
  if (out->ensure(length + out->length + 1) != 0) return 1;
  ulong w = 0;
  for (ulong p = 1; p < length;) {
    if (buffer[p] == quote) {
      if (p + 1 >= length) break;
      ++p;
      out->buffer[w++] = buffer[p++];
      continue;
    }
    ulong n = nextUnit(buffer, p, length) - p;
    std::memcpy(out->buffer + w, buffer + p, n * 2);
    w += n;
    p += n;
  }
  out->length = w;
  out->buffer[w] = 0;
  return 0;
}

int WySubStringW::removeEnclosingBracesStr(WyStringW* out) const {
  out->length = 0;
  if (out->buffer) out->buffer[0] = 0;
  if (!isEnclosedInBraces() || length < 2) return 0;
  if (out->ensure(length - 1) != 0) return 1;
  if (length > 2) std::memcpy(out->buffer, buffer + 1, (length - 2) * 2);
  out->length = length - 2;
  out->buffer[out->length] = 0;
  return 0;
}

// ---- WyStringW ----

WyStringW::~WyStringW() {
  releaseBuffer();
  releaseNarrow();
}

void WyStringW::releaseBuffer() {
  if (ownsBuffer && buffer) ramFreeC(buffer);
  buffer = nullptr;
}

void WyStringW::releaseNarrow() {
  ramFreeC(narrow);
  narrow = nullptr;
  narrowSize = 0;
}

int WyStringW::initialize(const ushort* text) { return initialize(text, text ? strLen(text) : 0); }
int WyStringW::initialize(const ushort* units, ulong len) {
  if (initialize(len) != 0) return 1;
  if (len) std::memcpy(buffer, units, len * 2);
  buffer[len] = 0;
  length = len;
  return 0;
}
int WyStringW::initialize(ulong cap) {
  ownsBuffer = 1;
  length = capacity = 0;
  buffer = nullptr;
  // Sizes are kept to half of ULONG_MAX because resize doubles them to get bytes.
  if (cap + 1 < cap || cap + 1 > ULONG_MAX / 2) {
    ramAddMemoryError();
    return 1;
  }
  if (resize(cap + 1) != 0) return 1;
  buffer[0] = 0;
  return 0;
}

// For wyCPUTF16 len counts 16-bit units; for the other types it counts bytes. The locale and UTF-8
// branches allocate for the worst case up front, so the buffer need not grow during conversion.
int WyStringW::initialize(const uchar* bytes, ulong len, wyCPType type) {
  if (type == wyCPUTF16) return initialize(reinterpret_cast<const ushort*>(bytes), len);
  if (type == wyCPLocale) {
    // One byte yields at most one character, and a character at most two units, so 2 * len is
    // enough.
    if (len > (ULONG_MAX - 1) / 2 || initialize(2 * len) != 0) return 1;
    ulong w = 0;
    for (ulong p = 0; p < len;) {
      if (bytes[p] < 0x80) {
        buffer[w++] = bytes[p++];
        continue;
      }
      // The character is read within the counted text, never past it.
      ulong rest = len - p;
      uint32_t wc = 0;
      int got = uportLocaleDecode(bytes + p, rest, &wc);
      ulong n = got > 0 ? static_cast<ulong>(got) : 1;
      if (got <= 0) wc = bytes[p];  // not a character of this locale: keep the byte's value
      ulong cp = wc;
      if (cp > 0xFFFF) {
        // Splits a code point above 0xFFFF into a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
        // giving 0xD83D and 0xDE00.
        buffer[w++] = static_cast<ushort>(0xD800 + ((cp - 0x10000) >> 10));
        buffer[w++] = static_cast<ushort>(0xDC00 + (cp & 0x3FF));
      } else {
        buffer[w++] = static_cast<ushort>(cp);
      }
      p += n;
    }
    length = w;
    buffer[w] = 0;
    return 0;
  }
  // ICU takes its lengths as signed 32-bit integers. One unit per byte is enough below, since even
  // a four-byte UTF-8 character makes only two units.
  if (len > INT32_MAX - 1) {
    addError(kWyErrUtf8Conversion);
    return 1;
  }
  if (initialize(len) != 0) return 1;
  UErrorCode st = U_ZERO_ERROR;
  int32_t got = 0;
  u_strFromUTF8(reinterpret_cast<UChar*>(buffer), static_cast<int32_t>(len), &got,
                reinterpret_cast<const char*>(bytes), static_cast<int32_t>(len), &st);
  if (U_FAILURE(st)) {
    addError(kWyErrUtf8Conversion)->setSqlState(STATE_01004_UTF16STRING, 4);
    // A failed conversion leaves an empty, terminated string rather than a partial one.
    length = 0;
    buffer[0] = 0;
    return 1;
  }
  length = static_cast<ulong>(got);
  buffer[length] = 0;
  return 0;
}

int WyStringW::initialize(const uchar* bytes, ulong len, UConverter* converter) {
  if (len > INT32_MAX - 1 || initialize(len) != 0) return 1;
  long written = 0;
  WyConvertReturn r = kvAnsiToUCS2(buffer, static_cast<long>(len + 1), reinterpret_cast<const char*>(bytes),
                                   static_cast<long>(len), &written, converter, 0);
  if (checkKVreturn(r) != 0) {
    length = 0;
    buffer[0] = 0;
    return 1;
  }
  // Keeps the terminator inside the buffer whatever count the converter reports.
  length = static_cast<ulong>(written) < capacity ? static_cast<ulong>(written) : capacity - 1;
  buffer[length] = 0;
  return 0;
}

// Opens a converter for this one conversion and closes it again. If none can be opened, the string
// is left as it was.
int WyStringW::initialize(const uchar* bytes, ulong len, long codePageId) {
  const char* name = ucnvIANAidToICUname(codePageId);
  UErrorCode st = U_ZERO_ERROR;
  UConverter* cv = name ? ucnv_open(name, &st) : nullptr;
  // An id with no ICU name is given the status ICU uses for missing converter data, so both cases
  // report the id in the same error.
  if (name == nullptr) st = U_FILE_ACCESS_ERROR;
  if (U_FAILURE(st) || cv == nullptr) {
    if (st == U_FILE_ACCESS_ERROR) {
      uchar digits[32];
      convert(digits, static_cast<long>(codePageId));
      addError(kWyErrConverterData)->appendText(digits);
      return 1;
    }
    return checkICUreturn(st);
  }
  int rc = initialize(bytes, len, cv);
  ucnv_close(cv);
  return rc;
}

void WyStringW::initializeWithBuffer(ushort* buf, ulong cap, ulong len) {
  buffer = buf;
  capacity = cap;
  length = len;
  ownsBuffer = 0;
}
void WyStringW::initializeTakeBuffer(ushort* buf, ulong cap, ulong len) {
  initializeWithBuffer(buf, cap, len);
  ownsBuffer = 1;
}

// The narrow copy made by asCStr is kept until the next asCStr call or destruction.
void WyStringW::unInitialize() {
  releaseBuffer();
  ownsBuffer = 1;
  length = capacity = 0;
}

int WyStringW::resize(ulong cap) {
  if (!ownsBuffer) {
    addError(kWyErrBufferTooSmall);
    return 1;
  }
  // cap counts units, so it is checked before the doubling, which could wrap to a small byte size.
  if (cap > ULONG_MAX / 2) {
    ramAddMemoryError();
    return 1;
  }
  if (buffer == nullptr) {
    auto* b = static_cast<ushort*>(ramAllocBig(cap == 0 ? 2 : cap * 2));
    if (b == nullptr) return 1;
    buffer = b;
  } else {
    void* b = buffer;
    if (ramResizeZ(&b, cap * 2) != 0) return 1;
    buffer = static_cast<ushort*>(b);
  }
  capacity = cap;
  return 0;
}

int WyStringW::ensure(ulong needed) {
  if (buffer != nullptr && capacity >= needed) return 0;
  return resize(needed);
}

int WyStringW::concat(ushort unit) { return concat(&unit, 1); }
int WyStringW::concat(const ushort* units, ulong len) {
  if (ensure(length + len + 1) != 0) return 1;
  if (len) std::memmove(buffer + length, units, len * 2);
  length += len;
  return 0;
}
// Widens each byte to a unit of the same value, which suits ASCII; text in a multibyte encoding
// has to go through an initialize that takes its type.
int WyStringW::concat(const uchar* bytes, ulong len) {
  if (ensure(length + len + 1) != 0) return 1;
  for (ulong i = 0; i < len; ++i) buffer[length + i] = bytes[i];
  length += len;
  return 0;
}
int WyStringW::concat(ulong value) {
  ushort digits[32];
  return concat(digits, convert(digits, 32UL, value));
}
int WyStringW::concat(long value) {
  ushort digits[32];
  return concat(digits, convert(digits, 32UL, value));
}

// Works like changeBytes, but in units. Inserting "XY" at 1 into "ab" reserves 2 + 2 + 1 = 5
// units, moves "b" to 3 and gives "aXYb".
int WyStringW::changeChars(ulong position, ulong oldLength, const ushort* data, ulong newLength) {
  if (newLength == 0 && data != nullptr) newLength = strLen(data);
  if (position > length) position = length;
  if (oldLength > length - position) oldLength = length - position;
  if (newLength > oldLength && ensure(length + (newLength - oldLength) + 1) != 0) return 1;
  if (buffer == nullptr && ensure(1) != 0) return 1;
  ulong tail = length - position - oldLength;
  if (newLength != oldLength) std::memmove(buffer + position + newLength, buffer + position + oldLength, tail * 2);
  if (data && newLength) std::memmove(buffer + position, data, newLength * 2);
  length = length - oldLength + newLength;
  buffer[length] = 0;
  return 0;
}

int WyStringW::replaceSubString(const ushort* find, ulong findLength, const ushort* with, ulong withLength) {
  if (find == nullptr || *find == 0) return 0;
  if (with != nullptr && withLength == 0) withLength = strLen(with);
  ulong p = 0;
  while (p < length) {
    ulong at = findSubString(find, p);
    if (at >= length) break;
    if (changeChars(at, findLength, with, withLength) != 0) return 1;
    p = at + withLength;
  }
  return 0;
}

int WyStringW::replaceSubString(const ushort* find, const ushort* with) {
  ulong n = with ? strLen(with) : 0;
  if (n == 0) with = nullptr;
  return replaceSubString(find, find ? strLen(find) : 0, with, n);
}

int WyStringW::replaceSubString(const WySubStringW* part, const ushort* with, ulong withLength) {
  return changeChars(static_cast<ulong>(part->buffer - buffer), part->length, with, withLength);
}

int WyStringW::addQuotes(ushort quote) {
  WyStringW copy;
  if (copy.initialize(buffer, length) != 0) return 1;
  if (ensure(length + countChar(quote) + 3) != 0) return 1;
  ushort* end = strCopyQuoted(buffer, copy.buffer, copy.length, quote);
  length = static_cast<ulong>(end - buffer);
  return 0;
}

ulong WyStringW::removeQuotes() {
  if (buffer == nullptr || length == 0) return length;
  ushort* end = strCopyUnquoted(buffer, buffer, length);
  length = static_cast<ulong>(end - buffer);
  return length;
}

int WyStringW::addQuotedChars(WySubStringW& value, ushort quote) {
  if (ensure(value.length + value.countChar(quote) + length + 3) != 0) return 1;
  ushort* end = strCopyQuoted(buffer + length, value.buffer, value.length, quote);
  length = static_cast<ulong>(end - buffer);
  return 0;
}

int WyStringW::forceEol(int count) {
  int have = 0;
  while (have < count && static_cast<ulong>(have) < length && buffer[length - 1 - have] == '\n') ++have;
  for (; have < count; ++have)
    if (concat(static_cast<ushort>('\n')) != 0) return 1;
  return 0;
}

// Returns a converted copy that this string owns, valid until the next asCStr call or destruction.
// When no copy can be allocated the caller gets a fixed message text, not null.
const char* WyStringW::asCStr(wyCPType type) {
  releaseNarrow();
  // Three bytes a unit is enough for UTF-8; a locale may need its longest
  // character's size a code point.
  ulong per = uportLocaleMaxCharSize() > 3 ? static_cast<ulong>(uportLocaleMaxCharSize()) : 3;
  if (length > (ULONG_MAX - 1) / per) {
    ramAddMemoryError();
    return kOutOfMemory;
  }
  ulong size = per * length + 1;
  narrow = static_cast<char*>(ramAllocBig(size));
  if (narrow == nullptr) return kOutOfMemory;
  narrowSize = size;
  if (type == wyCPUTF8) {
    UErrorCode st = U_ZERO_ERROR;
    int32_t got = 0;
    if (size - 1 <= INT32_MAX) {
      u_strToUTF8(narrow, static_cast<int32_t>(size - 1), &got, reinterpret_cast<const UChar*>(buffer),
                  static_cast<int32_t>(length), &st);
    } else {
      st = U_BUFFER_OVERFLOW_ERROR;
    }
    if (U_SUCCESS(st) && static_cast<ulong>(got) < size) {
      narrow[got] = 0;
    } else {
      // When ICU refuses the text, for example because of a lone surrogate, only the low byte of
      // each unit is kept, so 0x0141 becomes 0x41.
      for (ulong i = 0; i < length; ++i) narrow[i] = static_cast<char>(buffer[i] & 0xFF);
      narrow[length] = 0;
    }
    return narrow;
  }
  ulong w = 0;
  char one[kUportLocaleMaxBytes];
  for (ulong i = 0; i < length; ++i) {
    ulong cp = buffer[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length) {
      // Joins a surrogate pair: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + ((buffer[i + 1] - 0xDC00) & 0x3FF);
      ++i;
    }
    int n = uportLocaleEncode(static_cast<uint32_t>(cp), one);
    if (n <= 0) {
      one[0] = '?';
      n = 1;
    }
    // Stops before a character that would not fit whole together with the terminator.
    if (w + static_cast<ulong>(n) >= size) break;
    std::memcpy(narrow + w, one, static_cast<size_t>(n));
    w += static_cast<ulong>(n);
  }
  narrow[w] = 0;
  return narrow;
}

// ---- WyStringWEx ----

WyStringWEx::~WyStringWEx() {
  releaseBuffer();
  releaseNarrow();
}

void WyStringWEx::releaseBuffer() {
  // capacity counts units, so it is doubled to wipe the whole block.
  if (ownsBuffer && buffer) wipeFree(buffer, capacity * 2);
  buffer = nullptr;
}

// The narrow copy holds the same text as the buffer, so it is wiped over its full size too.
void WyStringWEx::releaseNarrow() {
  wipeFree(narrow, narrowSize);
  narrow = nullptr;
  narrowSize = 0;
}

// As in the byte version, only length units survive the move, so length must cover what has to be
// kept.
int WyStringWEx::resize(ulong cap) {
  if (!ownsBuffer) return WyStringW::resize(cap);
  if (cap > ULONG_MAX / 2) {
    ramAddMemoryError();
    return 1;
  }
  auto* b = static_cast<ushort*>(ramAllocBig(cap == 0 ? 2 : cap * 2));
  if (b == nullptr) return 1;
  if (buffer) {
    std::memcpy(b, buffer, (length < cap ? length : cap) * 2);
    wipeFree(buffer, capacity * 2);
  }
  buffer = b;
  capacity = cap;
  return 0;
}

// ---- upper-case comparison ----

int WySubStringUpper::isEqualUpper(const uchar* name, ulong nameLength) {
  // name must already be in upper case, because only the source is folded.
  if (nameLength != length) return 0;
  if (!cached) {
    // An exact match needs no folding and leaves the cache empty. The first miss on text that fits
    // fills it, and from then on the source is not read again here, so it must not change.
    if (length == 0 || std::memcmp(source->buffer, name, length) == 0) return 1;
    // Text too long for the cache is folded afresh on each comparison.
    if (length > sizeof upper) return strCompareCi(source->buffer, length, name, nameLength) == 0 ? 1 : 0;
    std::memcpy(upper, source->buffer, length);
    strUpper(reinterpret_cast<char*>(upper), length);
    cached = 1;
  }
  return length == 0 || std::memcmp(upper, name, length) == 0 ? 1 : 0;
}

// Does not check the length: both callers turn away text over 24 units first.
void WySubStringUpperW::makeCopy() {
  if (length) std::memcpy(upper, source->buffer, length * 2);
  strUpper(upper, length);
  cached = 1;
}

int WySubStringUpperW::isEqualUpper(const ushort* name, ulong nameLength) {
  if (nameLength != length) return 0;
  if (!cached) {
    if (length == 0 || std::memcmp(source->buffer, name, length * 2) == 0) return 1;
    if (length > 24) return strEqualCi(source->buffer, length, name, nameLength);
    makeCopy();
  }
  return length == 0 || std::memcmp(upper, name, length * 2) == 0 ? 1 : 0;
}

// Gives an order rather than a yes or no, so lengths may differ; name has to be in upper case here
// too.
short WySubStringUpperW::compareUpper(const ushort* name, ulong nameLength) {
  if (!cached) {
    if (nameLength > 24 || length > 24) return strCompareCi(source->buffer, length, name, nameLength);
    makeCopy();
  }
  return strCompare(upper, length, name, nameLength);
}

// Folds a copy of the first unit and leaves the cache alone; an empty source gives 0.
ushort WySubStringUpperW::getFirstChar() const {
  if (length == 0 || source->buffer == nullptr) return 0;
  ushort c[2] = {source->buffer[0], 0};
  strUpper(c, 1);
  return c[0];
}
