/*
 * Copies, fills, swaps and compares memory and strings, rounds values up to a boundary, and
 * exchanges or counts shared words under locks. The extern "C" routines sit at the bottom, and
 * several of the C++ functions forward to them or to the C library. Ordering comparisons give
 * exactly -1, 0 or 1, mostly through sign, while the equality tests give 1 or 0. The counted
 * string comparisons first make terminated copies. The exchange and counting functions hold a
 * mutex of their own for the whole step.
 */
#include "util/base/byte_primitives.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include "util/text/unicode_port.h"

#include "util/base/ram.h"

namespace {
short sign(int v) { return static_cast<short>(v < 0 ? -1 : (v > 0 ? 1 : 0)); }
}  // namespace

// Copies upwards, so overlapping areas work only when dst lies below src. BUTMMCPD copies
// downwards for the opposite case.
extern "C" void BUTMEMCP(void* dst, const void* src, unsigned long n) {
  auto* d = static_cast<unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  for (unsigned long i = 0; i < n; ++i) d[i] = s[i];
}

extern "C" void BUTMMCPD(void* dst, const void* src, unsigned long n) {
  auto* d = static_cast<unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  while (n > 0) {
    --n;
    d[n] = s[n];
  }
}

// Only the low byte is stored, but the whole value is returned: 0x141 fills with 0x41 and returns
// 0x141.
extern "C" unsigned BUTU8FIL(unsigned char* buf, unsigned value, unsigned long n) {
  std::memset(buf, static_cast<int>(value & 0xFF), n);
  return value;
}

// Swaps through a 512-byte buffer, so 1200 bytes go as 512, 512 and 176. The two areas must not
// overlap.
extern "C" void BUTMMSWP(char* a, char* b, unsigned long n) {
  char tmp[512];
  while (n > 0) {
    unsigned long piece = n < sizeof tmp ? n : sizeof tmp;
    std::memcpy(tmp, a, piece);
    std::memcpy(a, b, piece);
    std::memcpy(b, tmp, piece);
    a += piece;
    b += piece;
    n -= piece;
  }
}

extern "C" void butswap(void* base, unsigned i, unsigned j, unsigned size) {
  // The indexes and the size count as 16-bit values: index 65537 means element 1.
  i &= 0xFFFF;
  j &= 0xFFFF;
  size &= 0xFFFF;
  void* tmp = ramAllocC(static_cast<int>(size == 0 ? 1 : size));
  if (tmp == nullptr) return;
  auto* b = static_cast<unsigned char*>(base);
  std::memcpy(tmp, b + static_cast<size_t>(i) * size, size);
  // memmove, because i and j may name the same element.
  std::memmove(b + static_cast<size_t>(i) * size, b + static_cast<size_t>(j) * size, size);
  std::memcpy(b + static_cast<size_t>(j) * size, tmp, size);
  ramFreeC(tmp);
}

extern "C" unsigned long BUTSTLEN(const void* s) { return std::strlen(static_cast<const char*>(s)); }

extern "C" char* BUTSTCPY(char* dst, const char* src) {
  size_t n = std::strlen(src);
  // Moves the terminator too and returns its new address, so that a caller can go on appending
  // there.
  std::memmove(dst, src, n + 1);
  return dst + n;
}

extern "C" char* BUTSTCAT(char* dst, const char* src) { return BUTSTCPY(dst + std::strlen(dst), src); }

extern "C" short BUTSTCMP(const char* a, const char* b) { return sign(std::strcmp(a, b)); }

extern "C" short BUTMMCMP(const void* a, const void* b, unsigned long n) {
  return sign(n == 0 ? 0 : std::memcmp(a, b, n));
}

void memCopyHuge(void* dst, const void* src, ulong n) { BUTMEMCP(dst, src, n); }
void fastMemCopy(void* dst, const void* src, ulong n) { std::memcpy(dst, src, n); }
void memCopyAligned(void* dst, const void* src, ulong n) { std::memcpy(dst, src, n); }
void memFillHuge(void* buf, uchar value, ulong n) { std::memset(buf, value, n); }
void memZero(void* p, ulong n) { std::memset(p, 0, n); }
// Here n counts units of four bytes: 3 clears 12 bytes.
void memZero4Byte(void* p, ulong n) { std::memset(p, 0, 4 * n); }

short memCompareHuge(const void* a, const void* b, ulong n) { return BUTMMCMP(a, b, n); }

int memEqual(const void* a, const void* b, ulong n) { return n == 0 || std::memcmp(a, b, n) == 0 ? 1 : 0; }

// Each byte may match either form at its own position: with "AB" and "ab", the data "aB" is equal.
int memEqualCi(const void* data, const void* form1, const void* form2, ulong n) {
  auto* d = static_cast<const uchar*>(data);
  auto* f1 = static_cast<const uchar*>(form1);
  auto* f2 = static_cast<const uchar*>(form2);
  for (ulong i = 0; i < n; ++i)
    if (d[i] != f1[i] && d[i] != f2[i]) return 0;
  return 1;
}

short strComparePad(const uchar* a, const uchar* b) {
  size_t la = std::strlen(reinterpret_cast<const char*>(a));
  size_t lb = std::strlen(reinterpret_cast<const char*>(b));
  size_t common = la < lb ? la : lb;
  short r = BUTMMCMP(a, b, common);
  if (r != 0 || la == lb) return r;
  const uchar* rest = la > lb ? a + common : b + common;
  const uchar* end = la > lb ? a + la : b + lb;
  // The shorter string counts as padded with spaces. "ab" equals "ab  ", but is greater than "ab"
  // followed by a tab, since a tab sorts below a space.
  for (; rest < end; ++rest)
    if (*rest != ' ') return static_cast<short>(la > lb ? (*rest > ' ' ? 1 : -1) : (*rest > ' ' ? -1 : 1));
  return 0;
}

short strCompareIntl(const uchar* a, const uchar* b) {
  // strcoll orders by the current C locale, so the result can change with setlocale.
  return sign(std::strcoll(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b)));
}

// strcoll needs terminated strings, so both inputs are copied. Up to 512 bytes fit the local
// arrays with their terminator; longer ones go to the heap.
short strCompareIntl(const uchar* a, ulong aLen, const uchar* b, ulong bLen) {
  char localA[513], localB[513];
  char* ca = aLen <= 512 ? localA : static_cast<char*>(ramAllocBig(aLen + 1));
  char* cb = bLen <= 512 ? localB : static_cast<char*>(ramAllocBig(bLen + 1));
  short r = 0;
  if (ca && cb) {
    std::memcpy(ca, a, aLen);
    ca[aLen] = 0;
    std::memcpy(cb, b, bLen);
    cb[bLen] = 0;
    r = strCompareIntl(reinterpret_cast<uchar*>(ca), reinterpret_cast<uchar*>(cb));
  }
  // Only a copy that is not in the local array may go to ramFreeC.
  if (ca != localA) ramFreeC(ca);
  if (cb != localB) ramFreeC(cb);
  return r;
}

short strCompareCiIntl(const uchar* a, const uchar* b) { return strCompareIntl(a, b); }

short strCompareCiIntl(const uchar* a, ulong aLen, const uchar* b, ulong bLen) {
  auto* ca = static_cast<uchar*>(ramAllocBig(aLen + 1));
  auto* cb = static_cast<uchar*>(ramAllocBig(bLen + 1));
  short r = 0;
  if (ca && cb) {
    std::memset(ca, 0, aLen + 1);
    std::memset(cb, 0, bLen + 1);
    std::memcpy(ca, a, aLen);
    std::memcpy(cb, b, bLen);
    r = strCompareIntl(ca, cb);
  }
  ramFreeC(ca);
  ramFreeC(cb);
  return r;
}

short strCompareWithMaxLength(const uchar* a, const uchar* b, ulong n) {
  // The length is read as signed, so 0x80000000 and above count as negative and give 0 without a
  // comparison.
  int32_t count = static_cast<int32_t>(n);
  if (count <= 0) return 0;
  return sign(std::strncmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b),
                           static_cast<size_t>(count)));
}

short strCompareIntl(const ushort* a, const ushort* b) {
  // In code point order a surrogate pair sorts above U+FFFF; a comparison of single units would
  // put it below U+E000.
  return sign(u_strcmpCodePointOrder(reinterpret_cast<const UChar*>(a), reinterpret_cast<const UChar*>(b)));
}

// Compares two little-endian 8-byte floating-point numbers without loading them. Byte 7 holds the
// sign, and the other bits order by magnitude from the top byte down. For two negatives the answer
// is turned round: -2.0 (top byte 0xC0) is below -1.0 (0xBF).
short floatCompare(const uchar* a, const uchar* b) {
  int signA = a[7] & 0x80, signB = b[7] & 0x80;
  if (signA != signB) return static_cast<short>(signA == 0 ? 1 : -1);
  for (int i = 7; i >= 0; --i) {
    if (a[i] != b[i]) {
      bool aGreater = a[i] > b[i];
      if (signA == 0) return static_cast<short>(aGreater ? 1 : -1);
      return static_cast<short>(aGreater ? -1 : 1);
    }
  }
  return 0;
}

// Accepts the powers of two from 2 to 4096; 1 is refused.
int verifyByteBoundary(ushort b) {
  for (unsigned v = 2; v <= 4096; v <<= 1)
    if (b == v) return 1;
  return 0;
}

// Rounds up to a multiple of b, which must be a power of two for the mask to work: 13 with b = 8
// gives 20 & ~7 = 16.
void alignOnByteBoundary(ulong& v, ushort b) { v = (v + b - 1) & ~static_cast<ulong>(b - 1); }
void alignOnByteBoundary(ushort& v, ushort b) {
  v = static_cast<ushort>((v + b - 1) & ~static_cast<unsigned>(b - 1));
}
void alignOnByteBoundary(void*& p, ushort b) {
  auto v = reinterpret_cast<uintptr_t>(p);
  v = (v + b - 1) & ~static_cast<uintptr_t>(b - 1);
  p = reinterpret_cast<void*>(v);
}

namespace {
// Each function locks its own mutex, so a word is exchanged atomically only among callers of the
// same function.
std::mutex gExchangeTaskLock;
std::mutex gExchangeThreadLock;
std::mutex gDBLibInitLock;
ulong gDBLibInits = 0;
}  // namespace

ulong atomicTaskExchange(ulong* p, ulong v) {
  std::lock_guard<std::mutex> hold(gExchangeTaskLock);
  ulong old = *p;
  *p = v;
  return old;
}

ulong atomicThreadExchange(ulong* p, ulong v) {
  std::lock_guard<std::mutex> hold(gExchangeThreadLock);
  ulong old = *p;
  *p = v;
  return old;
}

ushort countDBLibInits(ushort up) {
  std::lock_guard<std::mutex> hold(gDBLibInitLock);
  // Counting up returns the count before the step and counting down the count after it, so 0 marks
  // both the first start and the matching last end.
  if (up != 0) return static_cast<ushort>(gDBLibInits++);
  --gDBLibInits;
  return static_cast<ushort>(gDBLibInits);
}
