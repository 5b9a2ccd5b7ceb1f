/*
 * Compares, hashes and pattern-matches text held either as bytes or as UTF-16 units. Comparisons
 * without case run through compareBytesCi for bytes and compareCodePoints for units, and the
 * overloads mostly just supply lengths. Both forms of strLike share the template likeMatch, which
 * learns from LikeOps how long a character is and when two are equal. Nothing here keeps state
 * between calls.
 */
#include "util/base/str_compare.h"

#include <cstdlib>
#include <cstring>
#include "util/text/unicode_port.h"

#include "util/base/str_copy.h"
#include "util/text/multibyte.h"

namespace {

// A double-byte character of the locale at p, with `left` bytes available.
bool dbcsAt(const uchar* p, ulong left) {
  // The length test comes first so that the second byte is never read past the end of the text.
  return left >= 2 && p[0] >= 0x80 && uportLocaleCharSize(p, 2) == 2;
}

// ASCII letters are mapped by arithmetic ('a', 97, becomes 65); bytes from 0x80 up go through
// strUpper as a text of one character.
uchar upperByte(uchar c) {
  if (c < 0x80) return static_cast<uchar>(c >= 'a' && c <= 'z' ? c - 32 : c);
  char s[2] = {static_cast<char>(c), 0};
  strUpper(s);
  return static_cast<uchar>(s[0]);
}

// Reduces the value before narrowing it: a plain cast to short could turn 65536 into 0.
short sign(int v) { return static_cast<short>(v < 0 ? -1 : (v > 0 ? 1 : 0)); }

ulong unitsOf(const ushort* p) {
  ulong n = 0;
  while (p[n]) ++n;
  return n;
}

// The code point at i of a text of n units; moves i past it.
UChar32 nextCodePoint(const ushort* s, ulong& i, ulong n) {
  // Needs i < n. A trail unit without its lead is returned as it stands.
  ushort u = s[i++];
  if (!U16_IS_LEAD(u)) return u;
  if (i < n && U16_IS_TRAIL(s[i])) return U16_GET_SUPPLEMENTARY(u, s[i++]);
  // A lead without its trail counts as if 0xDC00 followed: 0xD801 alone gives 0x10400.
  return static_cast<UChar32>((u - 0xD800) * 0x400 + 0x10000);
}

// Orders by code point, not by unit: U+FFFD comes before U+10000, although the first unit of the
// latter, 0xD800, is smaller. When one text is the beginning of the other, the shorter comes
// first.
short compareCodePoints(const ushort* a, ulong an, const ushort* b, ulong bn, bool ci) {
  ulong i = 0, j = 0;
  while (i < an && j < bn) {
    UChar32 ca = nextCodePoint(a, i, an), cb = nextCodePoint(b, j, bn);
    // Case is mapped only for characters that differ, and then on both sides, so the order is that
    // of the upper forms: '_' comes after 'a', which counts as 'A'.
    if (ca != cb && ci) {
      ca = u_toupper(ca);
      cb = u_toupper(cb);
    }
    if (ca != cb) return static_cast<short>(ca < cb ? -1 : 1);
  }
  if (i < an) return 1;
  if (j < bn) return -1;
  return 0;
}

// 8-bit comparison of two texts of known lengths.
short compareBytesCi(const uchar* a, ulong an, const uchar* b, ulong bn) {
  ulong i = 0, j = 0;
  while (i < an && j < bn) {
    // Both bytes of a double-byte character compare exactly, because the second may have the value
    // of an ASCII letter: 0x83 0x61 and 0x83 0x41 are different characters in Shift-JIS. Only a is
    // asked where such characters begin.
    if (dbcsAt(a + i, an - i)) {
      if (j + 1 >= bn) return 1;  // b ends inside the character
      if (a[i] != b[j]) return static_cast<short>(a[i] < b[j] ? -1 : 1);
      if (a[i + 1] != b[j + 1]) return static_cast<short>(a[i + 1] < b[j + 1] ? -1 : 1);
      i += 2;
      j += 2;
      continue;
    }
    if (a[i] != b[j]) {
      uchar ua = upperByte(a[i]), ub = upperByte(b[j]);
      if (ua != ub) return static_cast<short>(ua < ub ? -1 : 1);
    }
    ++i;
    ++j;
  }
  if (i < an) return 1;
  if (j < bn) return -1;
  return 0;
}

// Left undefined for other types, so likeMatch can be used only with the specialisations below.
template <typename C>
struct LikeOps;

template <>
struct LikeOps<uchar> {
  wyCPType type;
  unsigned exact;
  ulong size(const uchar* p, const uchar* end) const {
    // In UTF-8 the size comes from wyCharSize, otherwise from the locale's double-byte test.
    ulong s = type == wyCPUTF8 ? wyCharSize(p, type) : (dbcsAt(p, static_cast<ulong>(end - p)) ? 2 : 1);
    ulong left = static_cast<ulong>(end - p);
    // A character cut off by the end of the text is shortened, so likeMatch cannot step past the
    // end.
    return s > left ? left : s;
  }
  bool equal(const uchar* t, ulong ts, const uchar* p, ulong ps) const {
    // Characters of several bytes must be identical, so even without exact the UTF-8 forms of é
    // (C3 A9) and É (C3 89) do not match.
    if (ps > 1 || ts > 1) return ps == ts && std::memcmp(t, p, ps) == 0;
    return isCharEqual(t, p, static_cast<ushort>(exact)) != 0;
  }
};

template <>
struct LikeOps<ushort> {
  unsigned exact;
  // The unit after a lead is taken as its trail without a check.
  ulong size(const ushort* p, const ushort* end) const { return U16_IS_LEAD(*p) && p + 1 < end ? 2 : 1; }
  bool equal(const ushort* t, ulong ts, const ushort* p, ulong ps) const {
    if (exact) return ts == ps && t[0] == p[0] && (ps == 1 || t[1] == p[1]);
    if (ts == ps && t[0] == p[0] && (ps == 1 || t[1] == p[1])) return true;
    UChar32 ct = ts == 2 ? U16_GET_SUPPLEMENTARY(t[0], t[1]) : t[0];
    UChar32 cp = ps == 2 ? U16_GET_SUPPLEMENTARY(p[0], p[1]) : p[0];
    // u_toupper maps one code point to one, so "ß" does not match "SS".
    return u_toupper(ct) == u_toupper(cp);
  }
};

// LIKE over counted texts; only the latest `many` is ever resumed.
template <typename C, typename Ops>
int likeMatch(const C* t, ulong tn, const C* p, ulong pn, C many, C one, C esc, const Ops& ops) {
  const C* tEnd = t + tn;
  const C* pEnd = p + pn;
  ulong ti = 0, pi = 0;
  bool haveResume = false;
  // rp is the pattern position after the latest run of many, rt the text position last tried for
  // it. A mismatch moves rt on by one character and starts again at rp. For text "aab" and pattern
  // "%ab", rt is 0 and rp 1; 'b' fails against the second 'a', rt becomes 1, and "ab" then matches
  // to the end.
  ulong rt = 0, rp = 0;
  while (ti < tn) {
    bool mismatch = false;
    // Text left over after the pattern is a mismatch that a later start may still cure, as with
    // "abab" against "%ab".
    if (pi == pn) {
      mismatch = true;
    } else if (p[pi] == many) {
      while (pi < pn && p[pi] == many) ++pi;
      // Each one right after many takes its character at once, so the resume point lies behind
      // them.
      while (pi < pn && p[pi] == one && ti < tn) {
        ++pi;
        ti += ops.size(t + ti, tEnd);
      }
      if (pi < pn && p[pi] == many) continue;
      // A pattern that ends here accepts whatever text remains.
      if (pi == pn) return 1;
      haveResume = true;
      rt = ti;
      rp = pi;
      continue;
    } else if (p[pi] == one) {
      ++pi;
      ti += ops.size(t + ti, tEnd);
      continue;
    } else {
      // Tested after many and one, so an escape equal to either of those never acts as an escape.
      // The character after it is compared literally.
      if (p[pi] == esc) {
        ++pi;
        if (pi == pn) return 0;  // an escape that ends the pattern
      }
      ulong ps = ops.size(p + pi, pEnd), ts = ops.size(t + ti, tEnd);
      if (ops.equal(t + ti, ts, p + pi, ps)) {
        ti += ts;
        pi += ps;
        continue;
      }
      mismatch = true;
    }
    if (mismatch) {
      if (!haveResume) return 0;
      // No later start is left to try.
      if (rt >= tn) return 0;
      rt += ops.size(t + rt, tEnd);
      ti = rt;
      pi = rp;
    }
  }
  while (pi < pn && p[pi] == many) ++pi;
  // The text is used up, so only many may remain in the pattern: empty text matches "%%" but not
  // "_".
  return pi == pn ? 1 : 0;
}

}  // namespace

int strEqualCi(const uchar* a, const uchar* b) {
  return compareBytesCi(a, std::strlen(reinterpret_cast<const char*>(a)), b,
                        std::strlen(reinterpret_cast<const char*>(b))) == 0;
}

int strEqualCi(const uchar* a, ulong aLength, const uchar* b, ulong bLength) {
  if (aLength != bLength) return 0;
  return compareBytesCi(a, aLength, b, bLength) == 0;
}

short strCompare(const uchar* a, ulong aLength, const uchar* b, ulong bLength) {
  ulong common = aLength < bLength ? aLength : bLength;
  // With nothing in common memcmp is skipped, so an empty text may come with a null pointer.
  int r = common ? std::memcmp(a, b, common) : 0;
  if (r != 0) return sign(r);
  return static_cast<short>(aLength < bLength ? -1 : (aLength > bLength ? 1 : 0));
}

short strCompareCi(const uchar* a, const uchar* b) {
  return compareBytesCi(a, std::strlen(reinterpret_cast<const char*>(a)), b,
                        std::strlen(reinterpret_cast<const char*>(b)));
}

short strCompareCi(const uchar* a, ulong aLength, const uchar* b, ulong bLength) {
  return compareBytesCi(a, aLength, b, bLength);
}

// Each byte as the comparison without case sees it; bytes of a double-byte
// character compare exactly, so their upper forms agree as well.
ulong strHashCi(const uchar* a, ulong aLength) {
  ulong h = 1469598103934665603UL;
  for (ulong i = 0; i < aLength; ++i) h = (h ^ upperByte(a[i])) * 1099511628211UL;
  return h ^ aLength;
}

int isCharEqual(const uchar* text, const uchar* pattern, ushort exact) {
  // The pattern alone decides whether two bytes are compared; such a pair must be identical
  // whatever exact says.
  if (wyIsLeadByte(pattern)) return text[0] == pattern[0] && text[1] == pattern[1] ? 1 : 0;
  if (text[0] == pattern[0]) return 1;
  if (exact) return 0;
  return upperByte(text[0]) == upperByte(pattern[0]) ? 1 : 0;
}

int strLike(const uchar* text, const uchar* pattern, uchar many, uchar one, uchar escape, unsigned exact,
            unsigned keepTrailing, wyCPType type) {
  return strLike(text, std::strlen(reinterpret_cast<const char*>(text)), pattern,
                 std::strlen(reinterpret_cast<const char*>(pattern)), many, one, escape, exact, keepTrailing, type);
}

int strLike(const uchar* text, ulong textLength, const uchar* pattern, ulong patternLength, uchar many, uchar one,
            uchar escape, unsigned exact, unsigned keepTrailing, wyCPType type) {
  // Trimming only shortens the counted lengths; neither text is changed.
  if (!keepTrailing) {
    textLength = strRightTrim(text, textLength, type);
    patternLength = strRightTrim(pattern, patternLength, type);
  }
  LikeOps<uchar> ops{type, exact};
  return likeMatch<uchar>(text, textLength, pattern, patternLength, many, one, escape, ops);
}

int strEqual(const ushort* a, const ushort* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b ? 1 : 0;
}

int strEqual(const ushort* a, ulong aLength, const ushort* b) {
  // The test for 0 keeps the loop from reading past the end of b, even when a contains a zero
  // unit, which therefore never matches.
  for (ulong i = 0; i < aLength; ++i)
    if (b[i] == 0 || a[i] != b[i]) return 0;
  return b[aLength] == 0 ? 1 : 0;
}

// Equality is symmetric, so the arguments are swapped to put the counted text first.
int strEqual(const ushort* a, const ushort* b, ulong bLength) { return strEqual(b, bLength, a); }

int strEqualSameLens(const ushort* a, const ushort* b, ulong length) {
  // The length is in units, while memcmp counts bytes.
  return length == 0 || std::memcmp(a, b, length * sizeof(ushort)) == 0 ? 1 : 0;
}

int strEqualCi(const ushort* a, const ushort* b) {
  return compareCodePoints(a, unitsOf(a), b, unitsOf(b), true) == 0;
}

int strEqualCi(const ushort* a, ulong aLength, const ushort* b) {
  // b must end exactly after aLength units; look no further than that.
  for (ulong i = 0; i < aLength; ++i)
    if (b[i] == 0) return 0;
  if (b[aLength] != 0) return 0;
  return compareCodePoints(a, aLength, b, aLength, true) == 0;
}

int strEqualCi(const ushort* a, const ushort* b, ulong bLength) { return strEqualCi(b, bLength, a); }

int strEqualCi(const ushort* a, ulong aLength, const ushort* b, ulong bLength) {
  if (aLength != bLength) return 0;
  return compareCodePoints(a, aLength, b, bLength, true) == 0;
}

// Hashes the upper form of each code point and mixes in the length in units, so texts that the
// fully counted strEqualCi finds equal get equal hashes.
ulong strHashCi(const ushort* a, ulong aLength) {
  ulong h = 1469598103934665603UL;
  for (ulong i = 0; i < aLength;) h = (h ^ static_cast<ulong>(u_toupper(nextCodePoint(a, i, aLength)))) * 1099511628211UL;
  return h ^ aLength;
}

short strCompare(const ushort* a, const ushort* b) {
  while (*a && *a == *b) ++a, ++b;
  // This overload orders by single units, while the counted ones order by code point; the two can
  // disagree once surrogates are involved.
  return static_cast<short>(*a < *b ? -1 : (*a > *b ? 1 : 0));
}

short strCompare(const ushort* a, ulong aLength, const ushort* b) {
  return compareCodePoints(a, aLength, b, unitsOf(b), false);
}

short strCompare(const ushort* a, ulong aLength, const ushort* b, ulong bLength) {
  return compareCodePoints(a, aLength, b, bLength, false);
}

short strCompareCi(const ushort* a, const ushort* b) { return compareCodePoints(a, unitsOf(a), b, unitsOf(b), true); }

short strCompareCi(const ushort* a, ulong aLength, const ushort* b) {
  return compareCodePoints(a, aLength, b, unitsOf(b), true);
}

short strCompareCi(const ushort* a, ulong aLength, const ushort* b, ulong bLength) {
  return compareCodePoints(a, aLength, b, bLength, true);
}

// Decodes both texts side by side, with no converted copy, and stops at the first difference or at
// either terminator.
short strCompareUTF8(const ushort* a, const uchar* utf8) {
  for (;;) {
    if (*a == 0 || *utf8 == 0) {
      if (*a == 0 && *utf8 == 0) return 0;
      // Exactly one text has ended here, and the one that ended comes first.
      return static_cast<short>(*a < *utf8 ? -1 : 1);
    }
    UChar32 ca = *a++;
    if (U16_IS_LEAD(ca)) {
      // A lead unit at the very end of a has no code point to compare, so a counts as smaller.
      if (*a == 0) return -1;
      ca = U16_GET_SUPPLEMENTARY(ca, *a);
      ++a;
    }
    uchar b0 = *utf8;
    UChar32 cb;
    // The first byte alone gives the length. E2 82 AC takes three bytes, and 0x2000 | 0x80 | 0x2C
    // makes 0x20AC.
    int size = b0 < 0x80 ? 1 : (b0 < 0xE0 ? 2 : (b0 < 0xF0 ? 3 : 4));
    for (int k = 1; k < size; ++k)
      if (utf8[k] == 0) return 1;  // a sequence cut by the terminator
    switch (size) {
      case 1: cb = b0; break;
      case 2: cb = ((b0 & 0x1F) << 6) | (utf8[1] & 0x3F); break;
      case 3: cb = ((b0 & 0x0F) << 12) | ((utf8[1] & 0x3F) << 6) | (utf8[2] & 0x3F); break;
      default:
        cb = ((b0 & 0x07) << 18) | ((utf8[1] & 0x3F) << 12) | ((utf8[2] & 0x3F) << 6) | (utf8[3] & 0x3F);
        break;
    }
    utf8 += size;
    if (ca != cb) return static_cast<short>(ca < cb ? -1 : 1);
  }
}

int isCharEqual(const ushort* text, const ushort* pattern, ushort exact) {
  // The second unit is looked at only after a lead, so a one-unit text needs no terminator unless
  // that unit is a lead.
  ulong ps = U16_IS_LEAD(pattern[0]) && pattern[1] ? 2 : 1;
  ulong ts = U16_IS_LEAD(text[0]) && text[1] ? 2 : 1;
  // Uses the same rule as strLike, so a single character compares here as it does inside a
  // pattern.
  LikeOps<ushort> ops{exact};
  return ops.equal(text, ts, pattern, ps) ? 1 : 0;
}

int strLike(const ushort* text, ulong textLength, const ushort* pattern, ulong patternLength, ushort many, ushort one,
            ushort escape, unsigned exact, unsigned keepTrailing) {
  if (!keepTrailing) {
    textLength = strRightTrim(text, textLength);
    patternLength = strRightTrim(pattern, patternLength);
  }
  LikeOps<ushort> ops{exact};
  return likeMatch<ushort>(text, textLength, pattern, patternLength, many, one, escape, ops);
}
