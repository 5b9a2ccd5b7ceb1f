/*
 * Copies, quotes, searches and trims 8-bit and UTF-16 text in arrays the caller supplies, keeping
 * no state between calls. Forms without a length usually measure the text and hand over to the
 * form that takes one. The 8-bit loops step by whole characters, through charSize, wyIsLeadByte or
 * wyCharNext, so that a second byte that happens to equal a quote, dot or sought character is not
 * taken for it. Many UTF-16 loops likewise pass over surrogate pairs as one. Only the 8-bit
 * case-blind search allocates memory, for two temporary copies that it releases before returning.
 */
#include "util/base/str_copy.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include "util/text/unicode_port.h"

#include "util/base/byte_primitives.h"
#include "util/base/ram.h"
#include "util/base/str_compare.h"
#include "util/text/multibyte.h"

namespace {

ulong bytesOf(const uchar* p) { return std::strlen(reinterpret_cast<const char*>(p)); }

// Size of the locale character at p with `left` bytes available (1 for a
// byte that starts no valid character).
ulong localeCharSize(const uchar* p, ulong left) {
  // Bytes below 0x80 skip the library call, and a single remaining byte cannot hold a longer
  // character.
  if (*p < 0x80 || left < 2) return 1;
  int n = uportLocaleCharSize(p, left);
  // Zero and negative results become 1, so a caller's loop moves forward even over malformed
  // bytes.
  return n > 1 ? static_cast<ulong>(n) : 1;
}

// The longest prefix of at most `limit` bytes that ends on a character
// boundary of the locale.
ulong wholeCharsWithin(const uchar* in, ulong available, ulong limit) {
  // Walks from the start, because a character boundary cannot be told from the bytes just before
  // the limit.
  ulong off = 0;
  while (off < available) {
    ulong size = localeCharSize(in + off, available - off);
    // With limit 3 and a two-byte character at offset 2, 2 + 2 exceeds 3, so the prefix ends at 2.
    if (off + size > limit) break;
    off += size;
  }
  return off;
}

// A character of the type at p, never running past `left` bytes.
ulong charSize(const uchar* p, ulong left, wyCPType type) {
  // UTF-8 takes its size from wyCharSize; for the other types a lead byte with at least one byte
  // after it makes 2, anything else 1.
  ulong s = type == wyCPUTF8 ? wyCharSize(p, type) : (left >= 2 && wyIsLeadByte(p) ? 2 : 1);
  // A character cut off by the end counts only the bytes that are there. Loops that add this size
  // to i therefore land exactly on n, and n - i cannot wrap round.
  return s > left ? left : s;
}

// Exchanges the two bytes of a unit: 0x1234 becomes 0x3412.
ushort swapUnit(ushort u) { return static_cast<ushort>((u >> 8) | (u << 8)); }

UChar32 codePointAt(const ushort* t, ulong i, ulong n, ulong* size) {
  // Joins a lead and a trail only when both lie inside n: 0xD83D 0xDE00 gives 0x1F600 with size 2.
  // An unpaired surrogate comes back as its own value with size 1.
  if (U16_IS_LEAD(t[i]) && i + 1 < n && U16_IS_TRAIL(t[i + 1])) {
    *size = 2;
    return U16_GET_SUPPLEMENTARY(t[i], t[i + 1]);
  }
  *size = 1;
  return t[i];
}

}  // namespace

// ---- copies ----

uchar* strCopy(uchar* out, const uchar* in, ulong n) {
  // memmove lets the two ranges overlap. The output needs n + 1 bytes.
  std::memmove(out, in, n);
  out[n] = 0;
  return out + n;
}

uchar* strCopy(uchar* out, ulong size, const uchar* in) {
  // With no room even for a terminator, nothing is written and the returned pointer does not point
  // at one.
  if (size == 0) return out;
  out[size - 1] = 0;
  // Look far enough to see a character that crosses the limit whole, and
  // no further than the terminator.
  ulong scan = 0, maxScan = size - 1 + uportLocaleMaxCharSize();
  while (scan < maxScan && in[scan]) ++scan;
  return strCopy(out, in, wholeCharsWithin(in, scan, size - 1));
}

uchar* strCopy(uchar* out, ulong size, const uchar* in, ulong n) {
  if (size == 0) return out;
  // Input that fits is taken in full without walking its characters; the walk is needed only where
  // a cut has to be placed.
  ulong take = n <= size - 1 ? n : wholeCharsWithin(in, n, size - 1);
  return strCopy(out, in, take);
}

// Finds the end of the existing text by its terminator. There is no bound, so the caller must have
// room for both parts and the terminator.
uchar* strCat(uchar* out, const uchar* in, ulong n) { return strCopy(out + bytesOf(out), in, n); }

ushort* strCopy(ushort* out, const ushort* in) {
  ulong n = strLen(in);
  // The n + 1 units include the terminator, so no separate write is needed.
  std::memmove(out, in, (n + 1) * sizeof(ushort));
  return out + n;
}

ushort* strCopy(ushort* out, ulong size, const ushort* in) {
  if (size == 0) return out;
  // Stops at size - 1 units, so a long input is not read to its end.
  ulong n = 0;
  while (n < size - 1 && in[n]) ++n;
  return strCopy(out, size, in, n);
}

ushort* strCopy(ushort* out, ulong size, const ushort* in, ulong n) {
  if (size == 0) return out;
  // One unit is reserved for the terminator: size 4 takes at most 3 units.
  ulong take = n < size - 1 ? n : size - 1;
  // The last unit is then tested in out, not in, because overlapping input may have been
  // overwritten by the move. The test also drops an unpaired lead that ended an input short enough
  // to fit.
  std::memmove(out, in, take * sizeof(ushort));
  // Never leave half a surrogate pair at the end.
  if (take > 0 && U16_IS_LEAD(out[take - 1])) --take;
  out[take] = 0;
  return out + take;
}

ushort* strCopy(ushort* out, const ushort* in, ulong n) {
  std::memmove(out, in, n * sizeof(ushort));
  out[n] = 0;
  return out + n;
}

ushort* strCopy(ushort* out, const uchar* in) { return strCopy(out, in, bytesOf(in)); }

ushort* strCopy(ushort* out, ulong size, const uchar* in) {
  if (size == 0) return out;
  ulong n = 0;
  // Each byte is zero-extended to one unit, with no code page conversion: 0xE9 becomes U+00E9.
  // Multibyte characters are not combined.
  while (n < size - 1 && in[n]) {
    out[n] = in[n];
    ++n;
  }
  out[n] = 0;
  return out + n;
}

ushort* strCopy(ushort* out, const uchar* in, ulong n) {
  for (ulong i = 0; i < n; ++i) out[i] = in[i];
  out[n] = 0;
  return out + n;
}

ushort* strCopyUTF16Swap(ushort* out, const uchar* in) {
  ulong n = 0;
  // Widens and swaps in one step: 0x41 is stored as 0x4100, which is what swapUnit makes of
  // 0x0041.
  for (; in[n]; ++n) out[n] = static_cast<ushort>(in[n] << 8);
  out[n] = 0;
  return out + n;
}

ushort* strCopyUTF16Swap(ushort* out, const ushort* in, ulong n) {
  for (ulong i = 0; i < n; ++i) out[i] = swapUnit(in[i]);
  out[n] = 0;
  return out + n;
}

uchar* strCopy(uchar* out, const ushort* in) { return strCopy(out, in, strLen(in)); }

uchar* strCopy(uchar* out, const ushort* in, ulong n) {
  // Only the low 8 bits survive, so 0x0141 becomes 0x41. A unit such as 0x0100 puts a zero inside
  // the output, which a later reader takes for its end.
  for (ulong i = 0; i < n; ++i) out[i] = static_cast<uchar>(in[i] & 0xFF);
  out[n] = 0;
  return out + n;
}

uchar* strCopy(uchar* out, ulong size, const ushort* in, ulong n) {
  if (size == 0) return out;
  return strCopy(out, in, n < size - 1 ? n : size - 1);
}

ulong strCopyUnBracket(ushort* out, const ushort* in, ulong n) {
  // Both outer brackets must be there, otherwise the text is copied as it is. Inside, "]]" stands
  // for one "]": "[a]]b]" gives "a]b" and 3.
  if (n >= 2 && in[0] == '[' && in[n - 1] == ']') {
    ulong w = 0;
    for (ulong i = 1; i < n - 1; ++i) {
      if (in[i] == ']') {
        if (i + 1 >= n - 1) break;  // a "]" that is the last unit inside
        out[w++] = ']';
        ++i;
      } else {
        out[w++] = in[i];
      }
    }
    return w;
  }
  std::memmove(out, in, n * sizeof(ushort));
  out[n] = 0;
  return n;
}

// ---- quoting ----

uchar* strCopyQuoted(uchar* out, const uchar* in, ulong n, wyCPType type, ushort quote) {
  // The quote is narrowed to one byte, so it has to be an 8-bit character.
  uchar q = static_cast<uchar>(quote);
  uchar* w = out;
  *w++ = q;
  ulong i = 0;
  while (i < n) {
    ulong size = type == wyCPUTF8 ? wyCharSize(in + i, type) : (n - i >= 2 && wyIsLeadByte(in + i) ? 2 : 1);
    // An incomplete last character is dropped whole, and the closing quote is still written.
    if (i + size > n) break;
    // Doubles only a quote that is a character of its own. A second byte with the same value is
    // copied along with its lead byte, since doubling it would break the character.
    if (size == 1 && in[i] == q) *w++ = q;
    std::memcpy(w, in + i, size);
    w += size;
    i += size;
  }
  *w++ = q;
  *w = 0;
  return w;
}

uchar* strCopyQuoted(uchar* out, const uchar* in, wyCPType type, ushort quote) {
  return strCopyQuoted(out, in, bytesOf(in), type, quote);
}

uchar* strCatQuoted(uchar* out, const uchar* in, wyCPType type, ushort quote) {
  // Starts at the terminator of the existing text, which the opening quote replaces.
  return strCopyQuoted(out + bytesOf(out), in, type, quote);
}

ushort* strCopyQuoted(ushort* out, const ushort* in, ulong n, ushort quote) {
  ushort* w = out;
  *w++ = quote;
  // Each inner quote is written twice: a'b becomes 'a''b'.
  for (ulong i = 0; i < n; ++i) {
    if (U16_IS_LEAD(in[i])) {
      if (i + 1 >= n) break;  // a lead unit in the last position is dropped
      *w++ = in[i++];
      *w++ = in[i];
      // i already stands on the second unit of the pair, and the loop's own increment moves past
      // it.
      continue;
    }
    if (in[i] == quote) *w++ = quote;
    *w++ = in[i];
  }
  *w++ = quote;
  *w = 0;
  return w;
}

uchar* strCopyUnquoted(uchar* out, const uchar* in) { return strCopyUnquoted(out, in, bytesOf(in)); }

uchar* strCopyUnquoted(uchar* out, const uchar* in, ulong n) {
  uchar* w = out;
  // Fewer than two characters cannot hold an opening and a closing one, so the result is empty.
  if (n >= 2) {
    // Whatever comes first is taken as the quote, and the last byte is dropped without being
    // compared with it. Callers must know that the text is quoted. 'a''b' gives a'b.
    uchar q = in[0];
    ulong end = n - 1;  // the closing character
    ulong i = 1;
    while (i < end) {
      if (end - i >= 1 && wyIsLeadByte(in + i)) {
        if (i + 1 >= end) break;  // only its first byte lies inside
        *w++ = in[i++];
        *w++ = in[i++];
        continue;
      }
      if (in[i] == q) {
        if (i + 1 >= end) break;  // the last character inside
        // Skips the first quote of a doubled one; the copy below then writes the second.
        ++i;
      }
      *w++ = in[i++];
    }
  }
  *w = 0;
  return w;
}

ushort* strCopyUnquoted(ushort* out, const ushort* in, ulong n) {
  ushort* w = out;
  if (n >= 2) {
    ushort q = in[0];
    ulong end = n - 1;
    ulong i = 1;
    while (i < end) {
      if (U16_IS_LEAD(in[i])) {
        *w++ = in[i++];
        // A lead that is the last unit inside is kept, and the loop ends before it can take the
        // closing unit as its partner.
        if (i >= end) break;
        *w++ = in[i++];
        continue;
      }
      if (in[i] == q) {
        if (i + 1 >= end) break;
        ++i;
      }
      *w++ = in[i++];
    }
  }
  *w = 0;
  return w;
}

ulong strRemoveQuotes(uchar* text, uchar quote, wyCPType type) {
  ulong n = bytesOf(text);
  // The length form writes no terminator, so it is added here. If nothing was removed, r equals
  // the old length and the zero goes where one already stands.
  ulong r = strRemoveQuotes(text, n, quote, type);
  text[r] = 0;
  return r;
}

ulong strRemoveQuotes(uchar* text, ulong n, uchar quote, wyCPType type) {
  if (n <= 1 || text[0] != quote) return n;
  // The last character has to be located by type, since the last byte alone may be the tail of a
  // longer character.
  ulong last = wyCharLast(text, n, type);
  if (last == 0 || text[last] != quote || charSize(text + last, n - last, type) != 1) return n;
  // Every inner quote must be doubled.
  for (ulong i = 1; i < last;) {
    ulong size = charSize(text + i, last - i, type);
    if (size == 1 && text[i] == quote) {
      // A single inner quote, as in 'a'b', means that the text is not one quoted string. This pass
      // changes nothing, so the text can still be returned as it was.
      if (i + 1 >= last || text[i + 1] != quote) return n;
      i += 2;
      continue;
    }
    i += size;
  }
  // Second pass, in place. It steps with the same sizes as the check above, so quotes come in
  // pairs here. 'it''s' of 7 bytes becomes it's and returns 4.
  ulong w = 0;
  for (ulong i = 1; i < last;) {
    ulong size = charSize(text + i, last - i, type);
    if (size == 1 && text[i] == quote) {
      text[w++] = quote;
      i += 2;
      continue;
    }
    // w stays behind i, so unread bytes are not overwritten, but the ranges of a longer character
    // can overlap and need memmove.
    std::memmove(text + w, text + i, size);
    w += size;
    i += size;
  }
  return w;
}

ulong strRemoveQuotes(ushort* text, ushort quote) {
  if (text[0] != quote) return strLen(text);
  ulong w = 0, i = 1;
  while (text[i]) {
    if (text[i] == quote) {
      // A quote right before the terminator ends the text and is not copied.
      if (text[i + 1] == 0) break;  // the closing quote
      text[w++] = quote;
      i += 2;
      continue;
    }
    text[w++] = text[i++];
  }
  text[w] = 0;
  return w;
}

ulong strRemoveQuotes(ushort* text, ulong n, ushort quote) {
  // Both ends must be quotes and be separate units; otherwise the text stays untouched.
  if (n <= 1 || text[0] != quote || text[n - 1] != quote) return n;
  ulong end = n - 1, w = 0, i = 1;
  while (i < end) {
    // A quote in the last inner position has no partner before the closing one and is copied as an
    // ordinary unit.
    if (text[i] == quote && i + 1 < end) {
      text[w++] = quote;
      i += 2;
      continue;
    }
    text[w++] = text[i++];
  }
  text[w] = 0;
  return w;
}

// ---- 8-bit search ----

const uchar* strFind(const uchar* text, uchar ch, wyCPType type) {
  // Only the first byte of a character is compared. The terminator ends the loop before the
  // comparison, so searching for 0 gives null.
  for (const uchar* p = text; *p; p = wyCharNext(p, type))
    if (*p == ch) return p;
  return nullptr;
}

const uchar* strFindAnsi(const uchar* text, uchar ch) {
  for (const uchar* p = text; *p; p += wyIsLeadByte(p) ? 2 : 1)
    if (*p == ch) return p;
  return nullptr;
}

const uchar* strFind(const uchar* text, const uchar* find, wyCPType type) {
  return strFind(text, bytesOf(text), find, bytesOf(find), type);
}

const uchar* strFind(const uchar* text, ulong n, const uchar* find, ulong findLength, wyCPType type) {
  // An empty search text counts as not found.
  if (findLength == 0 || findLength > n) return nullptr;
  // A match is tried only at character starts, and the loop condition keeps memcmp within n.
  for (ulong i = 0; i + findLength <= n; i += charSize(text + i, n - i, type))
    if (text[i] == find[0] && std::memcmp(text + i + 1, find + 1, findLength - 1) == 0) return text + i;
  return nullptr;
}

const uchar* strFindReverse(const uchar* text, uchar ch, wyCPType type) {
  const uchar* found = nullptr;
  // Scans forward and remembers the last hit, because character boundaries are known only when
  // walking from the start.
  for (const uchar* p = text; *p; p = wyCharNext(p, type))
    if (*p == ch) found = p;
  return found;
}

const uchar* strFind(const uchar* text, uchar ch, uchar quote1, uchar quote2, uchar quote3, wyCPType type) {
  uchar open = 0;
  for (const uchar* p = text; *p; p = wyCharNext(p, type)) {
    if (open) {
      // Only the quote that opened the section closes it, so the other two are plain text inside.
      // A doubled quote closes and at once reopens. Searching a'b,c',d for a comma finds the
      // second one.
      if (*p == open) open = 0;
      continue;
    }
    // Tested before the quotes, so a sought character that is itself a quote is found when outside
    // a section.
    if (*p == ch) return p;
    if (*p == quote1 || *p == quote2 || *p == quote3) open = *p;
  }
  return nullptr;
}

const uchar* strFindExt(const uchar* path, wyCPType type) { return strFindExt(path, bytesOf(path), type); }

const uchar* strFindExt(const uchar* path, ulong n, wyCPType type) {
  const uchar* dot = nullptr;
  for (ulong i = 0; i < n; i += charSize(path + i, n - i, type)) {
    if (charSize(path + i, n - i, type) > 1) continue;
    // A slash discards dots seen in earlier path parts: "a.b/c" has no extension, while "x.tar.gz"
    // yields ".gz", dot included.
    if (path[i] == '/') dot = nullptr;
    if (path[i] == '.') dot = path + i;
  }
  return dot;
}

const uchar* strFindCi(const uchar* text, const uchar* find, wyCPType type) {
  return strFindCi(text, bytesOf(text), find, bytesOf(find), type);
}

const uchar* strFindCi(const uchar* text, ulong n, const uchar* find, wyCPType type) {
  return strFindCi(text, n, find, bytesOf(find), type);
}

const uchar* strFindCi(const uchar* text, ulong n, const uchar* find, ulong findLength, wyCPType type) {
  auto* t = static_cast<uchar*>(ramAllocBig(n + 1));
  auto* f = static_cast<uchar*>(ramAllocBig(findLength + 1));
  const uchar* result = nullptr;
  // If either allocation fails the result stays null, which callers cannot tell from "not found".
  if (t && f) {
    std::memcpy(t, text, n);
    t[n] = 0;
    std::memcpy(f, find, findLength);
    f[findLength] = 0;
    strUpper(reinterpret_cast<char*>(t), n);
    strUpper(reinterpret_cast<char*>(f), findLength);
    const uchar* hit = strFind(t, n, f, findLength, type);
    // The hit lies in the uppercased copy. Its offset is carried over to the caller's text, which
    // works only while uppercasing keeps every byte position.
    if (hit) result = text + (hit - t);
  }
  ramFreeC(t);
  ramFreeC(f);
  return result;
}

const uchar* strFindCi(const uchar* text, ulong n, const uchar* findA, const uchar* findB, ulong findLength,
                       wyCPType type) {
  if (findLength > n) return nullptr;
  for (ulong i = 0; i + findLength <= n;) {
    // For type 4 the scan advances byte by byte instead of by character.
    ulong size = type == 4 ? 1 : charSize(text + i, n - i, type);
    if (charSize(text + i, n - i, type) == 1 && memEqualCi(text + i, findA, findB, findLength)) return text + i;
    i += size;
  }
  return nullptr;
}

namespace {
bool inClasses(uchar c, const uchar* set, ushort classes) {
  // strchr also finds the terminator when given 0, so the test on c keeps a zero byte out of the
  // set.
  if (set && std::strchr(reinterpret_cast<const char*>(set), c) && c) return true;
  // The class bits can be combined: 0x05 accepts lowercase letters and digits, limited to the
  // ASCII ranges.
  if ((classes & 0x01) && c >= 'a' && c <= 'z') return true;
  if ((classes & 0x02) && c >= 'A' && c <= 'Z') return true;
  if ((classes & 0x04) && c >= '0' && c <= '9') return true;
  return false;
}
}  // namespace

int strContains(const uchar* text, ulong n, const uchar* set, ushort classes, wyCPType type) {
  // A longer character is judged by its first byte alone. Empty text gives 1.
  for (ulong i = 0; i < n; i += charSize(text + i, n - i, type))
    if (!inClasses(text[i], set, classes)) return 0;
  return 1;
}

int strDoesNotContain(const uchar* text, ulong n, const uchar* set, ushort classes, wyCPType type) {
  for (ulong i = 0; i < n; i += charSize(text + i, n - i, type))
    if (inClasses(text[i], set, classes)) return 0;
  return 1;
}

// ---- UTF-16 search ----

const ushort* strFind(const ushort* text, ushort ch) { return strFind(text, strLen(text), ch); }

const ushort* strFind(const ushort* text, ulong n, ushort ch) {
  for (ulong i = 0; i < n;) {
    // The unit after a lead is passed over too, so a lead unit given as ch is never found.
    if (U16_IS_LEAD(text[i])) {
      if (i + 1 >= n) return nullptr;
      i += 2;
      continue;
    }
    if (text[i] == ch) return text + i;
    ++i;
  }
  return nullptr;
}

namespace {
// The first unit of text[0, n) found in the terminated set; surrogate pairs
// are stepped over whole.
template <typename SetCh>
const ushort* findAnyOf(const ushort* text, ulong n, const SetCh* set) {
  for (ulong i = 0; i < n;) {
    if (U16_IS_LEAD(text[i])) {
      // This may step past n when a lead comes last; the loop condition then ends the search.
      i += 2;
      continue;
    }
    for (const SetCh* s = set; *s; ++s)
      if (*s == text[i]) return text + i;
    ++i;
  }
  return nullptr;
}
}  // namespace

const ushort* strFindAnyChar(const ushort* text, ulong n, const ushort* set) { return findAnyOf(text, n, set); }
const ushort* strFindAnyChar(const ushort* text, ulong n, const uchar* set) { return findAnyOf(text, n, set); }

const ushort* strFind(const ushort* text, const ushort* find, ulong findLength) {
  return strFind(text, strLen(text), find, findLength);
}

const ushort* strFind(const ushort* text, ulong n, const ushort* find, ulong findLength) {
  if (findLength == 0 || findLength > n) return nullptr;
  // A single unit goes to the character search, which leaves out the memcmp.
  if (findLength == 1) return strFind(text, n, find[0]);
  for (ulong i = 0; i + findLength <= n; i += U16_IS_LEAD(text[i]) ? 2 : 1)
    if (text[i] == find[0] && std::memcmp(text + i + 1, find + 1, (findLength - 1) * sizeof(ushort)) == 0)
      return text + i;
  return nullptr;
}

const ushort* strFindCi(const ushort* text, ushort ch) { return strFindCi(text, strLen(text), ch); }

const ushort* strFindCi(const ushort* text, ulong n, ushort ch) {
  // Comparing uppercase forms makes the case of ch irrelevant: 'a' and 'A' both lead to 'A'.
  UChar32 upper = u_toupper(ch);
  for (ulong i = 0; i < n;) {
    ulong size;
    UChar32 c = codePointAt(text, i, n, &size);
    if (c == ch || c == upper || u_toupper(c) == upper) return text + i;
    i += size;
  }
  return nullptr;
}

const ushort* strFindCi(const ushort* text, const ushort* find, ulong findLength) {
  return strFindCi(text, strLen(text), find, findLength);
}

const ushort* strFindCi(const ushort* text, ulong n, const ushort* find, ulong findLength) {
  if (findLength == 0 || findLength > n) return nullptr;
  ulong firstSize;
  UChar32 first = codePointAt(find, 0, findLength, &firstSize);
  UChar32 firstUpper = u_toupper(first);
  // The first code point is matched here and the rest goes to strEqualCi. For "Key" in "a KEY", K
  // matches at 2, 2 + 1 + 2 is within 5, and "EY" is compared with "ey".
  ulong restLength = findLength - firstSize;
  for (ulong i = 0; i < n;) {
    ulong size;
    UChar32 c = codePointAt(text, i, n, &size);
    if ((c == first || u_toupper(c) == firstUpper) && i + size + restLength <= n &&
        strEqualCi(text + i + size, restLength, find + firstSize, restLength))
      return text + i;
    i += size;
  }
  return nullptr;
}

const ushort* strFindReverse(const ushort* text, ulong n, ushort ch) {
  ulong i = n;
  while (i > 0) {
    --i;
    // UTF-16 can be walked backwards because lead and trail units have separate ranges; a pair is
    // skipped whole.
    if (U16_IS_TRAIL(text[i]) && i > 0 && U16_IS_LEAD(text[i - 1])) {
      --i;
      continue;
    }
    if (text[i] == ch) return text + i;
  }
  return nullptr;
}

const ushort* strFind(const ushort* text, ushort ch, ushort quote1, ushort quote2, ushort quote3) {
  ushort open = 0;
  for (const ushort* p = text; *p; p = wyCharNext(p)) {
    if (open) {
      if (*p == open) open = 0;
      continue;
    }
    if (*p == ch) return p;
    if (*p == quote1 || *p == quote2 || *p == quote3) open = *p;
    // This test is reached only outside quotes; there a lead right before the terminator ends the
    // search with null.
    if (U16_IS_LEAD(*p) && p[1] == 0) break;
  }
  return nullptr;
}

const ushort* strFindExt(const ushort* path) { return strFindExt(path, strLen(path)); }

const ushort* strFindExt(const ushort* path, ulong n) {
  // From the end, the first slash or dot decides. No surrogate handling is needed, as neither
  // value can be half of a pair.
  for (ulong i = n; i > 0; --i) {
    if (path[i - 1] == '/') return nullptr;
    if (path[i - 1] == '.') return path + i - 1;
  }
  return nullptr;
}

// ---- length and trimming ----

ulong strLen(const ushort* text) {
  ulong n = 0;
  while (text[n]) ++n;
  return n;
}

ulong strRightTrim(const ushort* text, ulong n) {
  while (n > 0) {
    ulong start = n - 1;
    // Steps back over both halves, so a supplementary character is tested and removed as one.
    if (U16_IS_TRAIL(text[start]) && start > 0 && U16_IS_LEAD(text[start - 1])) --start;
    ulong size;
    if (!u_isWhitespace(codePointAt(text, start, n, &size))) break;
    n = start;
  }
  return n;
}

ulong strRightTrimUTF16Swap(const ushort* text, ulong n) {
  while (n > 0) {
    // Units are swapped only in local values and the text stays as it is: a stored 0x2000 is
    // tested as U+0020.
    ushort u = swapUnit(text[n - 1]);
    ulong start = n - 1;
    UChar32 c = u;
    if (U16_IS_TRAIL(u) && start > 0 && U16_IS_LEAD(swapUnit(text[start - 1]))) {
      --start;
      c = U16_GET_SUPPLEMENTARY(swapUnit(text[start]), u);
    }
    if (!u_isWhitespace(c)) break;
    n = start;
  }
  return n;
}

void strRightTrim(ushort* text) { text[strRightTrim(text, strLen(text))] = 0; }

ulong strRightTrim(const uchar* text, ulong n, wyCPType type) {
  // keep is the end of the last character that is not white space. Walking forward keeps
  // boundaries right: "a b  " sets it to 1, then 3, and returns 3. All-white text returns 0.
  ulong keep = 0;
  for (ulong i = 0; i < n;) {
    ulong size = charSize(text + i, n - i, type);
    // isspace sees only values below 0x80, which are in its valid range; other characters go to
    // wyIsWhiteSpace.
    bool white = size == 1 && text[i] < 0x80 ? std::isspace(text[i]) != 0 : wyIsWhiteSpace(text + i, n - i) != 0;
    i += size;
    if (!white) keep = i;
  }
  return keep;
}

void strRightTrim(uchar* text, wyCPType type) { text[strRightTrim(text, bytesOf(text), type)] = 0; }

ulong strRightTrimBlanks(const uchar* text, ulong n, wyCPType type) {
  ulong keep = 0;
  for (ulong i = 0; i < n;) {
    ulong size = charSize(text + i, n - i, type);
    // Only the space character counts, so tabs and line ends stop the trim.
    bool blank = size == 1 && text[i] == ' ';
    i += size;
    if (!blank) keep = i;
  }
  return keep;
}

void strRightTrimBlanks(uchar* text, wyCPType type) { text[strRightTrimBlanks(text, bytesOf(text), type)] = 0; }
