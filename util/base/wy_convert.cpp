/*
 * Converts integers to and from text and computes a running CRC. The sized decimal writers share
 * one digit generator and differ only in the map applied to each character. The parsers come down
 * to one unsigned parse per unit type; parseSigned adds the sign on top, and the limits of the
 * target type are passed down as arguments. Errors are posted where they are found, so callers
 * only pass on the return code. The hex routines work on plain buffers whose size the caller must
 * guarantee.
 */
#include "util/base/wy_convert.h"

#include <cctype>
#include <climits>
#include "util/text/unicode_port.h"

#include "util/base/byte_primitives.h"
#include "util/base/wy_error.h"
#include "util/text/multibyte.h"

namespace {

// Digits of v, most significant first, into tmp; returns the count.
int digitsOf(unsigned long v, char* tmp) {
  // The digits come out lowest first and are then reversed: 305 is collected as 5, 0, 3. The do
  // loop runs once even for 0, which therefore yields one digit.
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (int i = 0; i < n / 2; ++i) {
    char c = tmp[i];
    tmp[i] = tmp[n - 1 - i];
    tmp[n - 1 - i] = c;
  }
  return n;
}

template <typename Ch, typename Map>
ushort writeUnsigned(Ch* buf, ulong size, unsigned long v, Map map) {
  // A 64-bit value has at most 20 digits, so 24 characters are enough. The digits are made here
  // first so that the length is known before buf is touched.
  char tmp[24];
  int n = digitsOf(v, tmp);
  if (static_cast<ulong>(n) > size) return 0;
  for (int i = 0; i < n; ++i) buf[i] = map(tmp[i]);
  return static_cast<ushort>(n);
}

template <typename Ch, typename Map>
ushort writeSigned(Ch* buf, ulong size, long v, Map map) {
  if (v >= 0) return writeUnsigned(buf, size, static_cast<unsigned long>(v), map);
  if (size < 2) return 0;
  buf[0] = map('-');
  // Subtracting in unsigned arithmetic gives the magnitude of LONG_MIN too, where negating the
  // signed value would overflow.
  unsigned long mag = 0UL - static_cast<unsigned long>(v);
  ushort n = writeUnsigned(buf + 1, size - 1, mag, map);
  return n ? static_cast<ushort>(n + 1) : 0;
}

auto plain8 = [](char c) { return static_cast<uchar>(c); };
auto plain16 = [](char c) { return static_cast<ushort>(static_cast<uchar>(c)); };
// Puts the character in the high byte, so '5' (0x35) becomes 0x3500. The sign goes through the
// same map as the digits.
auto swapped16 = [](char c) { return static_cast<ushort>(static_cast<uchar>(c) << 8); };

void postParse(ushort number, const WySubStringW& text) { *addError(number) << text; }
void postParse(ushort number, const WySubString& text) { *addError(number) << text; }

// ---- UTF-16 ----

ulong lenW(const ushort* t) {
  ulong n = 0;
  while (t[n]) ++n;
  return n;
}

bool isDigitW(ushort u) { return u >= '0' && u <= '9'; }

// Unsigned parse of units [0, count) up to max; 0, or 1 with the error
// posted for that text.
int parseUnsignedW(const ushort* t, ulong count, unsigned long max, unsigned long* out) {
  WySubStringW whole(t, count);
  ulong p = 0;
  // Blanks may follow the '+', so "+ 12" is 12. A '+' behind leading blanks is accepted only
  // through parseSigned, which skips those blanks first.
  if (p < count && t[p] == '+') ++p;
  while (p < count && u_isWhitespace(t[p])) ++p;
  if (p >= count) {
    postParse(kWyErrNotNumber, whole);
    return 1;
  }
  unsigned long v = 0;
  ulong digits = 0;
  // Splitting max lets the test run before the multiplication, so v cannot wrap. For 4294967295
  // the parts are 429496729 and 5: once v has reached 429496729, a further digit of 6 or more is
  // out of range.
  unsigned long lim = max / 10, limDigit = max % 10;
  for (; p < count && isDigitW(t[p]); ++p, ++digits) {
    unsigned long d = t[p] - '0';
    if (v > lim || (v == lim && d > limDigit)) {
      postParse(kWyErrNumberRange, whole);
      return 1;
    }
    v = v * 10 + d;
  }
  while (p < count && u_isWhitespace(t[p])) ++p;
  // Anything left after the trailing blanks, such as a second number or a decimal point, makes the
  // whole text invalid.
  if (p != count || digits == 0) {
    postParse(kWyErrNotNumber, whole);
    return 1;
  }
  *out = v;
  return 0;
}

// ---- 8-bit ----

// A blank at t[p] of a counted text: the multibyte test reads no byte at or
// past t[count].
bool isSpace8(const uchar* t, ulong p, ulong count) { return t[p] && wyIsWhiteSpace(t + p, count - p); }

// The same rule as the UTF-16 parse: an optional '+', blanks, at least one
// digit, blanks.
int parseUnsigned8(const uchar* t, ulong count, unsigned long max, unsigned long* out) {
  WySubString whole(t, count);
  ulong p = 0;
  if (p < count && t[p] == '+') ++p;
  while (p < count && isSpace8(t, p, count)) ++p;
  unsigned long v = 0;
  ulong digits = 0;
  // With max 255 the parts are 25 and 5, so "255" passes and "256" is refused at its last digit.
  unsigned long lim = max / 10, limDigit = max % 10;
  for (; p < count && t[p] >= '0' && t[p] <= '9'; ++p, ++digits) {
    unsigned long d = t[p] - '0';
    if (v > lim || (v == lim && d > limDigit)) {
      postParse(kWyErrNumberRange, whole);
      return 1;
    }
    v = v * 10 + d;
  }
  while (p < count && isSpace8(t, p, count)) ++p;
  // Empty and all-blank texts end up here as well, with no digit counted.
  if (p != count || digits == 0) {
    postParse(kWyErrNotNumber, whole);
    return 1;
  }
  *out = v;
  return 0;
}

// The parsers by unit type, so that the signed parse is written once.
struct Units16 {
  using Sub = WySubStringW;
  static bool blank(const ushort* t, ulong p, ulong) { return u_isWhitespace(t[p]); }
  static int parseUnsigned(const ushort* t, ulong count, unsigned long max, unsigned long* out) {
    return parseUnsignedW(t, count, max, out);
  }
};
struct Units8 {
  using Sub = WySubString;
  static bool blank(const uchar* t, ulong p, ulong count) { return isSpace8(t, p, count); }
  static int parseUnsigned(const uchar* t, ulong count, unsigned long max, unsigned long* out) {
    return parseUnsigned8(t, count, max, out);
  }
};

// Signed parse: blanks, an optional '-', then the unsigned parse of the
// magnitude, which may reach maxPositive + 1 when negative.
template <typename U, typename Ch>
int parseSigned(const Ch* t, ulong count, unsigned long maxPositive, long* out) {
  ulong p = 0;
  while (p < count && U::blank(t, p, count)) ++p;
  bool neg = p < count && t[p] == '-';
  if (neg) ++p;
  unsigned long mag = 0;
  // The magnitude is parsed against the widest limit, because the real one depends on the sign and
  // is tested next.
  if (U::parseUnsigned(t + p, count - p, ULONG_MAX, &mag) != 0) return 1;
  // With maxPositive 127, "-128" has magnitude 128 and passes, while "128" is out of range. The
  // unsigned negation below then also yields the lowest value without signed overflow.
  if (mag > maxPositive + (neg ? 1 : 0)) {
    postParse(kWyErrNumberRange, typename U::Sub(t + p, count - p));
    return 1;
  }
  *out = neg ? static_cast<long>(0UL - mag) : static_cast<long>(mag);
  return 0;
}

int parseSignedW(const ushort* t, ulong count, unsigned long maxPositive, long* out) {
  return parseSigned<Units16>(t, count, maxPositive, out);
}
int parseSigned8(const uchar* t, ulong count, unsigned long maxPositive, long* out) {
  return parseSigned<Units8>(t, count, maxPositive, out);
}

template <typename T>
int storeU8(const uchar* t, ulong count, unsigned long max, T* out) {
  unsigned long v = 0;
  if (parseUnsigned8(t, count, max, &v) != 0) return 1;
  // A null out checks the text without storing a value.
  if (out) *out = static_cast<T>(v);
  return 0;
}

template <typename T>
int storeS8(const uchar* t, ulong count, long min, long max, T* out) {
  long v = 0;
  if (parseSigned8(t, count, static_cast<unsigned long>(max), &v) != 0) return 1;
  if (v < min || v > max) {
    postParse(kWyErrNumberRange, WySubString(t, count));
    return 1;
  }
  *out = static_cast<T>(v);
  return 0;
}

// "unsigned": a '-' after blanks is not a number.
int parseUnsignedInt8(const uchar* t, ulong count, unsigned* out) {
  // The unsigned parse would refuse a '-' as well; this branch makes the error carry only the text
  // after the sign.
  ulong p = 0;
  while (p < count && isSpace8(t, p, count)) ++p;
  if (p < count && t[p] == '-') {
    postParse(kWyErrNotNumber, WySubString(t + p + 1, count - p - 1));
    return 1;
  }
  return storeU8(t, count, 4294967295UL, out);
}

// Takes the unit as unsigned, so a UTF-16 unit is tested whole: 0x0141 is not mistaken for 'A',
// which is 0x41.
int hexValue(unsigned c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return -1;
}

const char kHex[] = "0123456789ABCDEF";

// Two digits make one byte. In an odd-length text the last digit becomes the high half, so "ABC"
// gives 0xAB, 0xC0. Without doubling, out needs (len + 1) / 2 bytes; with an escape it may need
// len.
template <typename Ch>
int dehex(uchar* out, const Ch* hex, ulong len, int escape, ulong* written) {
  ulong w = 0;
  for (ulong i = 0; i < len; i += 2) {
    int hi = hexValue(hex[i]);
    int lo = i + 1 < len ? hexValue(hex[i + 1]) : 0;
    // The bytes decoded before the bad digit stay in out, and written tells how many there are.
    if (hi < 0 || lo < 0) {
      addError(kWyErrHexDigit);
      if (written) *written = w;
      return 1;
    }
    auto b = static_cast<uchar>(hi << 4 | lo);
    out[w++] = b;
    // Doubling applies to bytes made from two digits; a byte completed from a lone last digit is
    // stored once.
    if (escape >= 0 && i + 1 < len && b == escape) out[w++] = b;
  }
  if (written) *written = w;
  return 0;
}

}  // namespace

ushort convert(uchar* buf, ulong size, unsigned value) { return writeUnsigned(buf, size, value, plain8); }
ushort convert(uchar* buf, ulong size, int value) { return writeSigned(buf, size, value, plain8); }
ushort convert(uchar* buf, ulong size, ulong value) { return writeUnsigned(buf, size, value, plain8); }
ushort convert(uchar* buf, ulong size, long value) { return writeSigned(buf, size, value, plain8); }
ushort convert(ushort* buf, ulong size, unsigned value) { return writeUnsigned(buf, size, value, plain16); }
ushort convert(ushort* buf, ulong size, int value) { return writeSigned(buf, size, value, plain16); }
ushort convert(ushort* buf, ulong size, ulong value) { return writeUnsigned(buf, size, value, plain16); }
ushort convert(ushort* buf, ulong size, long value) { return writeSigned(buf, size, value, plain16); }
ushort convertUTF16Swap(ushort* buf, ulong size, unsigned value) { return writeUnsigned(buf, size, value, swapped16); }
ushort convertUTF16Swap(ushort* buf, ulong size, int value) { return writeSigned(buf, size, value, swapped16); }
ushort convertUTF16Swap(ushort* buf, ulong size, ulong value) { return writeUnsigned(buf, size, value, swapped16); }
ushort convertUTF16Swap(ushort* buf, ulong size, long value) { return writeSigned(buf, size, value, swapped16); }

// The longest results, ULONG_MAX and LONG_MIN, take 20 characters each, so the limit of 32 leaves
// room for the terminator in this and the following overloads.
ushort convert(uchar* buf, ulong value) {
  ushort n = convert(buf, 32UL, value);
  buf[n] = 0;
  return n;
}
ushort convert(uchar* buf, long value) {
  ushort n = convert(buf, 32UL, value);
  buf[n] = 0;
  return n;
}
ushort convert(ushort* buf, ulong value) {
  ushort n = convert(buf, 32UL, value);
  buf[n] = 0;
  return n;
}
ushort convert(ushort* buf, long value) {
  ushort n = convert(buf, 32UL, value);
  buf[n] = 0;
  return n;
}
ushort convert(ushort* buf, unsigned value) { return convert(buf, static_cast<ulong>(value)); }
ushort convert(ushort* buf, int value) { return convert(buf, static_cast<long>(value)); }

ushort convert(uchar* buf, ushort width, ulong value, ushort leftAlign) {
  for (ushort i = 0; i < width; ++i) buf[i] = ' ';
  buf[width] = 0;
  // At most ten digit positions are used, however wide the field is. Right-aligned in width 12,
  // they start at index 2.
  ushort w = width > 10 ? 10 : width;
  ulong start = leftAlign ? 0 : static_cast<ulong>(width - w);
  // Starts at the power of ten of the first position. Width 5 gives 10000, so 42 skips three zeros
  // and lands at indexes 3 and 4, or at 0 and 1 when left-aligned.
  ulong divisor = 1;
  for (ushort i = 1; i < w; ++i) divisor *= 10;
  ulong pos = start;
  ushort written = 0;
  for (ushort k = 0; k < w; ++k, divisor /= 10) {
    ulong digit = value / divisor;
    // Leading zeros are not written; right alignment still steps past their places. The value 0
    // has no other digits, so its field stays blank and the result is 0.
    if (written == 0 && digit == 0) {
      if (!leftAlign) ++pos;
      continue;
    }
    // Can only happen at the first position: once that digit fits, what remains of value is below
    // ten times every later divisor. Nothing but blanks has been written before.
    if (digit > 9) {
      for (ulong q = pos; q < start + w - 1; ++q) buf[q] = '*';
      return 0;
    }
    buf[pos++] = static_cast<uchar>('0' + digit);
    ++written;
    value -= digit * divisor;
  }
  return written;
}

ushort convert(uchar* buf, ushort width, long value, ushort leftAlign) {
  if (value >= 0) return convert(buf, width, static_cast<ulong>(value), leftAlign);
  for (ushort i = 0; i < width; ++i) buf[i] = ' ';
  buf[width] = 0;
  if (width < 2) return 0;
  // The magnitude gets one position less, which keeps a place for the sign. For -42 in width 5 the
  // digits land at indexes 3 and 4 and the '-' at 2. The result counts digits without the sign.
  ushort n = convert(buf + 1, static_cast<ushort>(width - 1), 0UL - static_cast<ulong>(value), leftAlign);
  if (n == 0) return 0;
  if (leftAlign)
    buf[0] = '-';
  else
    buf[width - n - 1] = '-';
  return n;
}

int convert(const ushort* text, ulong count, ulong* out) {
  unsigned long v;
  if (parseUnsignedW(text, count, ULONG_MAX, &v) != 0) return 1;
  *out = v;
  return 0;
}
int convert(const ushort* text, ulong count, unsigned* out) {
  unsigned long v;
  if (parseUnsignedW(text, count, 4294967295UL, &v) != 0) return 1;
  *out = static_cast<unsigned>(v);
  return 0;
}
int convert(const ushort* text, ulong count, ushort* out) {
  unsigned long v;
  if (parseUnsignedW(text, count, ULONG_MAX, &v) != 0) return 1;
  if (v > 65535) {
    postParse(kWyErrNumberRange, WySubStringW(text, count));
    return 1;
  }
  *out = static_cast<ushort>(v);
  return 0;
}
int convert(const ushort* text, ulong count, long* out) {
  long v;
  if (parseSignedW(text, count, LONG_MAX, &v) != 0) return 1;
  *out = v;
  return 0;
}
int convert(const ushort* text, ulong count, int* out) {
  long v;
  if (parseSignedW(text, count, INT_MAX, &v) != 0) return 1;
  *out = static_cast<int>(v);
  return 0;
}
int convert(const ushort* text, ulong* out) { return convert(text, lenW(text), out); }
int convert(const ushort* text, long* out) { return convert(text, lenW(text), out); }
int convert(const ushort* text, unsigned* out) { return convert(text, lenW(text), out); }
int convert(const ushort* text, int* out) { return convert(text, lenW(text), out); }
int convert(const ushort* text, ushort* out) { return convert(text, lenW(text), out); }

int convert(const uchar* text, ulong* out) { return storeU8(text, BUTSTLEN(text), ULONG_MAX, out); }
int convert(const uchar* text, long* out) { return storeS8(text, BUTSTLEN(text), LONG_MIN, LONG_MAX, out); }
int convert(const uchar* text, int* out) { return storeS8(text, BUTSTLEN(text), INT_MIN, INT_MAX, out); }
int convert(const uchar* text, unsigned* out) { return parseUnsignedInt8(text, BUTSTLEN(text), out); }
int convert(const uchar* text, ushort* out) { return storeU8(text, BUTSTLEN(text), 65535UL, out); }
int convert(const uchar* text, short* out) { return storeS8(text, BUTSTLEN(text), SHRT_MIN, SHRT_MAX, out); }
int convert(const uchar* text, uchar* out) { return storeU8(text, BUTSTLEN(text), 255UL, out); }
int convert(const uchar* text, char* out) { return storeS8(text, BUTSTLEN(text), -128, 127, out); }
// The counted forms stop at count, so the text needs no terminator.
int convert(const uchar* text, ushort count, ushort* out) { return storeU8(text, count, 65535UL, out); }
int convert(const uchar* text, ushort count, short* out) { return storeS8(text, count, SHRT_MIN, SHRT_MAX, out); }
int convert(const uchar* text, ushort count, int* out) { return storeS8(text, count, INT_MIN, INT_MAX, out); }
int convert(const uchar* text, ushort count, unsigned* out) { return parseUnsignedInt8(text, count, out); }
int convert(const uchar* text, ushort count, long* out) { return storeS8(text, count, LONG_MIN, LONG_MAX, out); }
int convert(const uchar* text, ushort count, ulong* out) { return storeU8(text, count, ULONG_MAX, out); }

// Call it after a conversion has failed, since it changes the error already posted; without one it
// does nothing.
void convert_helper() {
  if (WyError* e = WyErrorKeeper::getLastError()) e->setSqlState(SQLSTATE_22018, 41);
}

// Pads with zeros on the left: 0x1A with minDigits 4 gives "001A". A longer value is written in
// full, and the padding stops at 19 digits, so 20 bytes of out are always enough.
ushort hexify(uchar* out, ulong value, ushort minDigits) {
  char tmp[20];
  int n = 0;
  do {
    tmp[n++] = kHex[value & 0xF];
    value >>= 4;
  } while (value);
  if (minDigits > 19) minDigits = 19;
  while (n < minDigits) tmp[n++] = '0';
  for (int i = 0; i < n; ++i) out[i] = static_cast<uchar>(tmp[n - 1 - i]);
  out[n] = 0;
  return static_cast<ushort>(n);
}

ulong hexify(uchar* out, const uchar* data, ulong len) {
  // From the last byte backwards, so out may be data itself.
  for (ulong i = len; i-- > 0;) {
    // The byte is saved before either write, because in place at i = 0 the write to out[0]
    // replaces data[0]. No terminator is added.
    uchar b = data[i];
    out[2 * i + 1] = static_cast<uchar>(kHex[b & 0xF]);
    out[2 * i] = static_cast<uchar>(kHex[b >> 4]);
  }
  return 2 * len;
}
ulong hexifyHuge(uchar* out, const uchar* data, ulong len) { return hexify(out, data, len); }

// The result counts bytes, not UTF-16 units: 3 bytes of data give 12.
ulong wideHexify(ushort* out, const uchar* data, ulong len) {
  auto* bytes = reinterpret_cast<uchar*>(out);
  for (ulong i = len; i-- > 0;) {
    uchar b = data[i];
    ushort hi = static_cast<ushort>(kHex[b >> 4]), lo = static_cast<ushort>(kHex[b & 0xF]);
    // Written bytewise from the end so that out may overlap data.
    BUTMEMCP(bytes + 4 * i + 2, &lo, 2);
    BUTMEMCP(bytes + 4 * i, &hi, 2);
  }
  return 4 * len;
}

// The -1 lies outside the range of a byte, so no decoded byte is doubled.
int dehexify(uchar* out, const uchar* hex, ulong len) { return dehex(out, hex, len, -1, nullptr); }
int dehexifyHuge(uchar* out, const uchar* hex, ulong len) { return dehexify(out, hex, len); }
int dehexify(uchar* out, const uchar* hex, ulong len, uchar escape, ulong* outLen) {
  return dehex(out, hex, len, escape, outLen);
}
int wideDehexify(uchar* out, const ushort* hex, ulong len) { return dehex(out, hex, len, -1, nullptr); }

// Looks at the characters only: an empty text passes, and so does one of odd length.
int isHexString(const uchar* data, ulong len) {
  for (ulong i = 0; i < len; ++i)
    if (hexValue(data[i]) < 0) return 0;
  return 1;
}

// Applies neither the initial nor the final inversion of the usual CRC-32, so the caller supplies
// both. Data can be fed in pieces by passing the previous result as crc. Starting at 0xFFFFFFFF
// and inverting the end result, "123456789" gives 0xCBF43926.
unsigned updateCRC32(unsigned crc, const uchar* data, unsigned len) {
  // Built once, on the first call: each entry is the effect of eight single-bit steps on one byte
  // value, so the loop below can take a byte at a time.
  static const auto table = [] {
    struct T {
      unsigned v[256];
    } t{};
    for (unsigned i = 0; i < 256; ++i) {
      unsigned c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t.v[i] = c;
    }
    return t;
  }();
  for (unsigned i = 0; i < len; ++i) crc = (crc >> 8) ^ table.v[(crc ^ data[i]) & 0xFF];
  return crc;
}
