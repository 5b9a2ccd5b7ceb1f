/*
 * Converts text between ICU converter encodings, UTF-8 and UTF-16, and upper-cases UTF-8 in place.
 * Byte-to-byte conversions go through UTF-16: pivot works in large chunks and reports how much
 * source was read, while complete goes character by character, ends the output on a whole
 * character and counts the size the full text needs. The UTF-16 conversions call ICU directly, and
 * those given a swap flag exchange the two bytes of the units on the way in or out. ICU statuses
 * become results through resultOf or mapICUreturn. Converters belong to the caller and are reset
 * here, so one converter must not serve two conversions at once.
 */
#include "util/text/text_convert.h"

#include <cstring>
#include "util/text/unicode_port.h"

#include "util/base/ram.h"
#include "util/text/utf16_runs.h"

namespace {

// Size of the UTF-16 buffer that pivot keeps on the stack; longer text passes through it in
// several rounds.
constexpr int kPivotUnits = 2000;

// A byte-swapped copy of n units: on the stack when small, else on the heap.
class SwappedCopy {
 public:
  // With n of zero or less nothing is copied and data() is the source itself, which is how callers
  // ask for no swap. A failed allocation leaves data() null, so callers test it before use. Up to
  // 512 units stay in local_.
  SwappedCopy(const ushort* src, long n) {
    if (n <= 0) {
      data_ = src;
      return;
    }
    ushort* buf = static_cast<size_t>(n) <= sizeof local_ / sizeof local_[0]
                      ? local_
                      : static_cast<ushort*>(ramAllocBig(static_cast<ulong>(n) * sizeof(ushort)));
    if (buf == nullptr) return;
    if (buf != local_) heap_ = buf;
    kvUCS2Swap(buf, src, n);
    data_ = buf;
  }
  ~SwappedCopy() { ramFreeC(heap_); }
  const ushort* data() const { return data_; }

 private:
  ushort local_[512];
  ushort* heap_ = nullptr;
  // Points at the source, local_ or heap_, so it is valid only while both this object and the
  // source live.
  const ushort* data_ = nullptr;
};

// NUL-terminated length of a UTF-16 text.
long unitsOf(const ushort* p) {
  long n = 0;
  while (p[n]) ++n;
  return n;
}

// Terminates an output of `length` units in a buffer of `capacity`: NUL
// when there is room, else the not-terminated warning (exactly full) or the
// overflow error. (ICU 72 does not publish its own helper for this.)
template <typename C>
void terminate(C* dest, int32_t capacity, int32_t length, UErrorCode* status) {
  if (U_FAILURE(*status)) return;
  // With a capacity of 5, a length of 4 puts the NUL at index 4, a length of 5 gives the warning
  // and a length of 6 the overflow error.
  if (length < capacity) {
    dest[length] = 0;
    if (*status == U_STRING_NOT_TERMINATED_WARNING) *status = U_ZERO_ERROR;
  } else if (length == capacity) {
    *status = U_STRING_NOT_TERMINATED_WARNING;
  } else {
    *status = U_BUFFER_OVERFLOW_ERROR;
  }
}

// Any negative length means NUL-terminated. The text must not be null, which callers check first.
long sourceLength(const char* src, long srcLen) {
  return srcLen < 0 ? static_cast<long>(std::strlen(src)) : srcLen;
}

// Copies the leading ASCII bytes (four at a time while none has its high
// bit). Returns the number copied; at most `limit`.
long copyAscii(char* dst, const char* src, long limit) {
  long i = 0;
  while (i + 4 <= limit) {
    uint32_t w;
    std::memcpy(&w, src + i, 4);
    // The mask tests the high bit of all four bytes at once, whatever the byte order. A word with
    // a non-ASCII byte is left to the loop below, which still takes the ASCII bytes before it: for
    // "ab" followed by 0xC3 0xA9 the result is 2.
    if (w & 0x80808080u) break;
    std::memcpy(dst + i, &w, 4);
    i += 4;
  }
  while (i < limit && !(static_cast<uchar>(src[i]) & 0x80)) {
    dst[i] = src[i];
    ++i;
  }
  return i;
}

// Whether bytes below 0x80 are the ASCII characters in this converter's
// encoding (not so for EBCDIC, UTF-16 or the stateful ISO-2022 forms), so
// that they may be copied unconverted.
bool asciiCompatible(UConverter* c) {
  switch (ucnv_getType(c)) {
    case UCNV_UTF8:
    case UCNV_LATIN_1:
    case UCNV_US_ASCII:
      return true;
    case UCNV_SBCS:
    case UCNV_DBCS:
    case UCNV_MBCS: {
      char bytes[128];
      for (int i = 0; i < 128; ++i) bytes[i] = static_cast<char>(i);
      UChar units[128];
      UErrorCode st = U_ZERO_ERROR;
      ucnv_resetToUnicode(c);
      // The 128 units fill the buffer exactly, so ICU reports its not-terminated warning, which
      // U_FAILURE does not count as a failure. The resets around the call keep this trial from
      // leaving state in the caller's converter.
      int32_t n = ucnv_toUChars(c, units, 128, bytes, 128, &st);
      ucnv_resetToUnicode(c);
      if (U_FAILURE(st) || n != 128) return false;
      for (int i = 0; i < 128; ++i)
        if (units[i] != i) return false;
      return true;
    }
    default:
      return false;
  }
}

// Tries the ASCII copy first, then alternates between filling the UTF-16 buffer from the source
// and emptying it into dst. Errors inside the loop break out instead of returning, so that the
// counts are still set and the wipe still runs.
WyConvertReturn pivot(char* dst, long dstLen, const char* src, long srcLen, long* written, long* consumed,
                      UConverter* from, UConverter* to, bool asciiFastPath, bool twoByteTerminator, bool wipe) {
  if (dst == nullptr || dstLen == 0 || src == nullptr) {
    if (written) *written = 0;
    return kvFailure;
  }
  srcLen = sourceLength(src, srcLen);
  long done = 0;  // bytes already copied by the fast path
  if (asciiFastPath && asciiCompatible(from) && asciiCompatible(to)) {
    long limit = dstLen < srcLen ? dstLen : srcLen;
    done = copyAscii(dst, src, limit);
    // Tested before the full-buffer case below: "abc" into 3 bytes is a success without a
    // terminator, while "abcd" into 3 bytes is truncated.
    if (done == srcLen) {
      if (done < dstLen) dst[done] = 0;
      if (written) *written = done;
      if (consumed) *consumed = done;
      return kvSuccess;
    }
    if (done == dstLen) {
      if (written) *written = done;
      if (consumed) *consumed = done;
      return kvTruncated;
    }
  }
  // The converters start clean after the fast path; the bytes it copied are skipped by starting
  // both s and d at done.
  ucnv_resetToUnicode(from);
  ucnv_resetFromUnicode(to);
  UChar pivotBuf[kPivotUnits];
  UChar* pivotUsedEnd = pivotBuf;
  const char* s = src + done;
  const char* sEnd = src + srcLen;
  char* d = dst + done;
  char* dEnd = dst + dstLen;
  WyConvertReturn r = kvSuccess;
  bool ended = false;
  while (s < sEnd) {
    UErrorCode st = U_ZERO_ERROR;
    UChar* p = pivotBuf;
    ucnv_toUnicode(from, &p, pivotBuf + kPivotUnits, &s, sEnd, nullptr, true, &st);
    // Remembers the furthest unit used in any round, since a later round may be shorter and the
    // wipe must cover the longest.
    if (p > pivotUsedEnd) pivotUsedEnd = p;
    if (st == U_BUFFER_OVERFLOW_ERROR) st = U_ZERO_ERROR;  // only the pivot is full
    if (st == U_STRING_NOT_TERMINATED_WARNING) {
      r = kvTruncated;
      ended = true;
      break;
    }
    if (U_FAILURE(st)) {
      r = mapICUreturn(st);
      ended = true;
      break;
    }
    const UChar* q = pivotBuf;
    st = U_ZERO_ERROR;
    ucnv_fromUnicode(to, &d, dEnd, &q, p, nullptr, true, &st);
    if (U_FAILURE(st) || st == U_STRING_NOT_TERMINATED_WARNING) {
      r = st == U_STRING_NOT_TERMINATED_WARNING ? kvTruncated : mapICUreturn(st);
      ended = true;
      break;
    }
  }
  if (!ended) {
    // Only a run that ended without an error is terminated, and only where room is left. The
    // second zero byte serves targets whose units are two bytes wide.
    if (d < dEnd) *d = 0;
    if (twoByteTerminator && d + 1 < dEnd) d[1] = 0;
  }
  if (written) *written = d - dst;
  if (consumed) *consumed = s - src;
  if (wipe) {
    // Writing through a volatile pointer keeps the compiler from dropping stores to a buffer that
    // is about to go out of scope.
    volatile UChar* v = pivotBuf;
    for (UChar* p = pivotBuf; p < pivotUsedEnd; ++p) v[p - pivotBuf] = 0;
  }
  return r;
}

// Whole characters only; see the header.
WyConvertReturn complete(char* dst, long dstLen, const char* src, long srcLen, long* written, UConverter* from,
                         UConverter* to, long terminatorSize, bool warningEnds) {
  if (dst == nullptr || dstLen <= 0 || src == nullptr) {
    if (written) *written = 0;
    return kvFailure;
  }
  srcLen = sourceLength(src, srcLen);
  if (terminatorSize < 1) terminatorSize = 1;
  if (dstLen < terminatorSize) {
    if (written) *written = 0;
    return kvFailure;
  }
  char* d = dst;
  // The terminator's bytes are held back from the start, so the memset at the end fits wherever d
  // stops.
  char* limit = dst + dstLen - terminatorSize;
  const char* s = src;
  const char* sEnd = src + srcLen;
  WyConvertReturn r = kvSuccess;
  long total = 0;
  bool truncated = false;
  ucnv_resetToUnicode(from);
  ucnv_resetFromUnicode(to);
  while (s < sEnd) {
    UErrorCode st = U_ZERO_ERROR;
    UChar32 c = ucnv_getNextUChar(from, &s, sEnd, &st);
    // ICU gives this status when the remaining bytes hold no further character, for instance only
    // a shift sequence; it is a normal end.
    if (st == U_INDEX_OUTOFBOUNDS_ERROR) break;
    if (warningEnds && st == U_STRING_NOT_TERMINATED_WARNING) {
      r = kvTruncated;
      break;
    }
    if (U_FAILURE(st)) {
      if (written) *written = truncated ? total : d - dst;
      if (!truncated && d <= limit) *d = 0;
      return mapICUreturn(st);
    }
    UChar units[2];
    int32_t n = 0;
    // The macro does no bounds check; a code point needs at most two units, which is the size of
    // the array.
    U16_APPEND_UNSAFE(units, n, c);
    const UChar* u = units;
    st = U_ZERO_ERROR;
    if (!truncated) {
      char* charStart = d;
      // No flush here, because the target may carry shift state from one character to the next;
      // the flush comes once after the loop.
      ucnv_fromUnicode(to, &d, limit, &u, units + n, nullptr, false, &st);
      if (st == U_BUFFER_OVERFLOW_ERROR) {
        // The character does not fit: end the output where it began and
        // only count the rest.
        ucnv_resetFromUnicode(to);
        d = charStart;
        truncated = true;
        total = d - dst;
        u = units;
        st = U_ZERO_ERROR;
      } else if (U_FAILURE(st)) {
        if (written) *written = d - dst;
        if (d <= limit) *d = 0;
        return mapICUreturn(st);
      } else {
        continue;
      }
    }
    // Receives the bytes of characters that are only counted; its contents are thrown away.
    char scratch[8];
    char* sp = scratch;
    ucnv_fromUnicode(to, &sp, scratch + sizeof scratch, &u, units + n, nullptr, false, &st);
    if (U_FAILURE(st)) {
      if (written) *written = total;
      std::memset(d, 0, static_cast<size_t>(terminatorSize));
      return mapICUreturn(st);
    }
    total += sp - scratch;
  }
  if (!truncated) {
    // Flush any state the target encoding keeps (shift sequences).
    UErrorCode st = U_ZERO_ERROR;
    const UChar* none = nullptr;
    char* before = d;
    ucnv_fromUnicode(to, &d, limit, &none, none, nullptr, true, &st);
    if (st == U_BUFFER_OVERFLOW_ERROR) {
      // A closing sequence that does not fit is dropped whole: the converter is cleared and d goes
      // back to the end of the last character.
      ucnv_resetFromUnicode(to);
      d = before;
      truncated = true;
      total = d - dst + 8;
    }
  }
  std::memset(d, 0, static_cast<size_t>(terminatorSize));
  if (written) *written = truncated ? total : d - dst;
  return truncated ? kvTruncated : r;
}

// The not-terminated warning needs its own test because U_FAILURE is false for warnings; without
// it an exactly full buffer would count as a plain success.
WyConvertReturn resultOf(UErrorCode st) {
  if (st == U_STRING_NOT_TERMINATED_WARNING) return kvTruncated;
  if (U_FAILURE(st)) return mapICUreturn(st);
  return kvSuccess;
}

}  // namespace

WyConvertReturn kvAnsiToUTF8(char* dst, long dstLen, const char* src, long srcLen, long* written, long* consumed,
                             UConverter* from, UConverter* utf8) {
  return pivot(dst, dstLen, src, srcLen, written, consumed, from, utf8, true, false, false);
}

WyConvertReturn kvUTF8ToAnsi(char* dst, long dstLen, const char* src, long srcLen, long* written, long* consumed,
                             UConverter* to, UConverter* utf8) {
  return pivot(dst, dstLen, src, srcLen, written, consumed, utf8, to, true, false, false);
}

WyConvertReturn kvCpgToCpg(char* dst, long dstLen, const char* src, long srcLen, long* written, long* consumed,
                           UConverter* from, UConverter* to) {
  // Takes no ASCII shortcut, so all of the text passes through both converters, and asks for a
  // second zero byte after the output.
  return pivot(dst, dstLen, src, srcLen, written, consumed, from, to, false, true, false);
}

WyConvertReturn kvCpgToCpg2(char* dst, long dstLen, const char* src, long srcLen, long* written, long* consumed,
                            UConverter* from, UConverter* to) {
  // Differs from the kvCpgToCpg above only in clearing the intermediate UTF-16 units before
  // returning.
  return pivot(dst, dstLen, src, srcLen, written, consumed, from, to, false, true, true);
}

WyConvertReturn kvAnsiToUTF8(char* dst, long dstLen, const char* src, long srcLen, long* written, UConverter* from,
                             UConverter* utf8) {
  return complete(dst, dstLen, src, srcLen, written, from, utf8, 1, false);
}

WyConvertReturn kvCpgToCpg(char* dst, long dstLen, const char* src, long srcLen, long* written, UConverter* from,
                           UConverter* to) {
  // The terminator is as wide as the target's smallest character, for example two zero bytes for
  // UTF-16.
  return complete(dst, dstLen, src, srcLen, written, from, to, ucnv_getMinCharSize(to), false);
}

WyConvertReturn kvUTF8ToAnsi(char* dst, long dstLen, const char* src, long srcLen, long* written, UConverter* to,
                             UConverter* utf8) {
  if (src && dst && dstLen > 0) {
    long n = sourceLength(src, srcLen);
    // n bytes of UTF-8 hold at most n characters, so when even the largest form of each fits with
    // a byte to spare, nothing can be cut and the faster chunked way is enough. With a maximum of
    // 2 and n of 10, dstLen must be at least 21.
    if (static_cast<long>(ucnv_getMaxCharSize(to)) * n < dstLen)
      return pivot(dst, dstLen, src, n, written, nullptr, utf8, to, true, false, false);
  }
  return complete(dst, dstLen, src, srcLen, written, utf8, to, 1, true);
}

WyConvertReturn kvUCS2ToAnsi(char* dst, long dstLen, const ushort* src, long srcLen, long* written, long* consumed,
                             UConverter* converter, int swap) {
  if (dst == nullptr || dstLen == 0 || src == nullptr) return kvFailure;
  if (srcLen < 0) srcLen = unitsOf(src);
  // Swapping goes to a copy because the source is const. Positions in the copy match those in the
  // source, so consumed is right for either, counted in units.
  SwappedCopy copy(src, swap ? srcLen : 0);
  if (copy.data() == nullptr) return kvFailure;
  const UChar* s = reinterpret_cast<const UChar*>(copy.data());
  const UChar* s0 = s;
  char* d = dst;
  UErrorCode st = U_ZERO_ERROR;
  ucnv_resetFromUnicode(converter);
  ucnv_fromUnicode(converter, &d, dst + dstLen, &s, s + srcLen, nullptr, true, &st);
  if (d < dst + dstLen) *d = 0;
  if (written) *written = d - dst;
  if (consumed) *consumed = s - s0;
  return resultOf(st);
}

WyConvertReturn kvUCS2ToAnsi(char* dst, long dstLen, const ushort* src, long srcLen, long* written,
                             UConverter* converter, int swap) {
  if (dst == nullptr || src == nullptr) return kvFailure;
  long n = srcLen < 0 ? unitsOf(src) : srcLen;
  SwappedCopy copy(src, swap ? n : 0);
  if (copy.data() == nullptr) return kvFailure;
  long maxSize = ucnv_getMaxCharSize(converter);
  // Clears the last maxSize bytes, or the whole buffer if it is smaller. ICU is then given one
  // byte less than dstLen, so the final zero survives and ends the text when the output is cut.
  for (long i = dstLen - maxSize < 0 ? 0 : dstLen - maxSize; i < dstLen; ++i) dst[i] = 0;
  UErrorCode st = U_ZERO_ERROR;
  int32_t len = ucnv_fromUChars(converter, dst, static_cast<int32_t>(dstLen < 1 ? 0 : dstLen - 1),
                                reinterpret_cast<const UChar*>(copy.data()), static_cast<int32_t>(n), &st);
  WyConvertReturn r = resultOf(st);
  if ((r == kvSuccess || r == kvTruncated || r == kvSubstituted) && len < dstLen) dst[len] = 0;
  // ucnv_fromUChars returns the length the whole text needs, so after truncation this can exceed
  // dstLen; the terminator above is guarded for that reason.
  if (written) *written = len;
  return r;
}

WyConvertReturn kvAnsiToUCS2(ushort* dst, long dstLen, const char* src, long srcLen, long* written, long* consumed,
                             UConverter* converter, int swap) {
  if (dst == nullptr || dstLen <= 0 || src == nullptr) return kvFailure;
  srcLen = sourceLength(src, srcLen);
  UChar* d = reinterpret_cast<UChar*>(dst);
  const char* s = src;
  UErrorCode st = U_ZERO_ERROR;
  ucnv_resetToUnicode(converter);
  ucnv_toUnicode(converter, &d, d + dstLen, &s, src + srcLen, nullptr, true, &st);
  long n = d - reinterpret_cast<UChar*>(dst);
  if (written) *written = n;
  if (consumed) *consumed = s - src;
  WyConvertReturn r = resultOf(st);
  // Success, substitution and a truncation not caused by the not-terminated warning go on to be
  // terminated and swapped. After any other result the units already written stay unswapped,
  // though written and consumed are set.
  if (r != kvSuccess && r != kvSubstituted && !(r == kvTruncated && st != U_STRING_NOT_TERMINATED_WARNING))
    return r;
  if (n < dstLen) dst[n] = 0;
  if (swap) kvUCS2Swap(dst, dst, n);
  return r;
}

WyConvertReturn kvAnsiToUCS2(ushort* dst, long dstLen, const char* src, long srcLen, long* written,
                             UConverter* converter, int swap) {
  if (dst == nullptr || src == nullptr) return kvFailure;
  // This last unit is left out of the capacity passed to ICU, so it stays zero and ends the text
  // if the output is cut.
  if (dstLen >= 1) dst[dstLen - 1] = 0;
  if (dstLen > 1) dst[dstLen - 2] = 0;
  UErrorCode st = U_ZERO_ERROR;
  int32_t len = ucnv_toUChars(converter, reinterpret_cast<UChar*>(dst), static_cast<int32_t>(dstLen < 1 ? 0 : dstLen - 1),
                              src, static_cast<int32_t>(srcLen < 0 ? -1 : srcLen), &st);
  if (written) *written = len;
  // The last unit was kept back for the terminator: text that fills the
  // rest exactly is whole, not truncated.
  if (st == U_STRING_NOT_TERMINATED_WARNING) st = U_ZERO_ERROR;
  WyConvertReturn r = resultOf(st);
  if (r != kvSuccess && r != kvTruncated && r != kvSubstituted) return r;
  if (len < dstLen) dst[len] = 0;
  // len is the length needed and may exceed the buffer, so the swap is capped at dstLen. The cap
  // can take in the reserved last unit, but a zero unit is the same either way round.
  if (swap) kvUCS2Swap(dst, dst, len < dstLen ? len : dstLen);
  return r;
}

namespace {
// UTF-16 to UTF-8. The plain form fills the whole buffer and fails on
// truncation; the reserving form keeps the last byte for the terminator,
// clears the tail first and reports truncation as a result.
WyConvertReturn utf16ToUtf8(char* dst, long dstLen, const ushort* src, long srcLen, long* written, int swap,
                            bool reserve) {
  if (srcLen == -3) srcLen = -1;
  if (dst == nullptr || dstLen <= 0 || src == nullptr) return kvFailure;
  long n = srcLen < 0 ? unitsOf(src) : srcLen;
  SwappedCopy copy(src, swap ? n : 0);
  if (copy.data() == nullptr) return kvFailure;
  if (reserve)
    for (long i = dstLen - 4 < 0 ? 0 : dstLen - 4; i < dstLen; ++i) dst[i] = 0;
  // Well-formed text that fits with room for the terminator needs no ICU;
  // anything else (an unpaired surrogate, a full or short buffer) goes
  // through ICU from the start, for its lengths and statuses.
  const long capacity = reserve ? dstLen - 1 : dstLen;
  // A result equal to the capacity is not accepted here, since the terminator would not fit inside
  // it; ICU then settles the status.
  const long fast = kvUTF16ToUTF8Whole(dst, size_t(capacity), copy.data(), size_t(n));
  if (fast >= 0 && fast < capacity) {
    dst[fast] = 0;
    if (written) *written = fast;
    return kvSuccess;
  }
  UErrorCode st = U_ZERO_ERROR;
  int32_t len = 0;
  u_strToUTF8(dst, static_cast<int32_t>(reserve ? dstLen - 1 : dstLen), &len,
              reinterpret_cast<const UChar*>(copy.data()), static_cast<int32_t>(n), &st);
  if (written) *written = len;
  WyConvertReturn r = resultOf(st);
  // The reserving form may also terminate after truncation or substitution; the plain form only
  // after success. len is the full length needed, hence the check against dstLen.
  bool usable = reserve ? (r == kvSuccess || r == kvTruncated || r == kvSubstituted) : r == kvSuccess;
  if (usable && len < dstLen) dst[len] = 0;
  return r;
}

// UTF-8 to UTF-16, the two forms as above.
WyConvertReturn utf8ToUtf16(ushort* dst, long dstLen, const char* src, long srcLen, long* written, int swap,
                            bool reserve) {
  // The length is passed on to ICU, which takes -1 for NUL-terminated text but rejects anything
  // lower, so -3 has to be mapped first.
  if (srcLen == -3) srcLen = -1;
  if (dst == nullptr || dstLen <= 0 || src == nullptr) return kvFailure;
  if (reserve) {
    dst[dstLen - 1] = 0;
    if (dstLen > 1) dst[dstLen - 2] = 0;
  }
  UErrorCode st = U_ZERO_ERROR;
  int32_t len = 0;
  u_strFromUTF8(reinterpret_cast<UChar*>(dst), static_cast<int32_t>(reserve ? dstLen - 1 : dstLen), &len, src,
                static_cast<int32_t>(srcLen), &st);
  if (written) *written = len;
  WyConvertReturn r = resultOf(st);
  bool usable = reserve ? (r == kvSuccess || r == kvTruncated || r == kvSubstituted) : r == kvSuccess;
  if (usable) {
    if (len < dstLen) dst[len] = 0;
    if (swap) kvUCS2Swap(dst, dst, len < dstLen ? len : dstLen);
  }
  return r;
}
}  // namespace

WyConvertReturn kvUTF16ToUTF8(char* dst, long dstLen, const ushort* src, long srcLen, long* written, int swap) {
  return utf16ToUtf8(dst, dstLen, src, srcLen, written, swap, false);
}

WyConvertReturn kvUTF16ToUTF8ReqLen(char* dst, long dstLen, const ushort* src, long srcLen, long* written, int swap) {
  return utf16ToUtf8(dst, dstLen, src, srcLen, written, swap, true);
}

WyConvertReturn kvUTF8ToUTF16(ushort* dst, long dstLen, const char* src, long srcLen, long* written, int swap) {
  return utf8ToUtf16(dst, dstLen, src, srcLen, written, swap, false);
}

WyConvertReturn kvUTF8ToUTF16ReqLen(ushort* dst, long dstLen, const char* src, long srcLen, long* written, int swap) {
  return utf8ToUtf16(dst, dstLen, src, srcLen, written, swap, true);
}

// Writes until the target is full, then goes on only to count, so *length is the full length
// needed in units. On return *target is past the last unit written and *source past the last
// character read for writing. A null target with capacity 0 just counts and reports no overflow.
// An invalid sequence returns null and leaves *source as it was.
extern "C" UChar* ConvUTF8ToUTF16(UChar** target, int32_t capacity, int32_t* length, const char** source,
                                  int32_t sourceLength, UErrorCode* status) {
  if (status == nullptr || U_FAILURE(*status)) return nullptr;
  if (sourceLength < -1 || source == nullptr || *source == nullptr || capacity < 0 ||
      (capacity > 0 && (target == nullptr || *target == nullptr))) {
    *status = U_ILLEGAL_ARGUMENT_ERROR;
    return nullptr;
  }
  auto* s = reinterpret_cast<const uint8_t*>(*source);
  int32_t len = sourceLength == -1 ? static_cast<int32_t>(std::strlen(*source)) : sourceLength;
  UChar* start = target ? *target : nullptr;
  UChar* t = start;
  // With a null start both ends are null, so the writing loop does not run and the counting loop
  // measures everything.
  UChar* tEnd = start ? start + capacity : nullptr;
  int32_t i = 0, need = 0, consumedEnd = 0, bad = -1;
  while (i < len && t < tEnd) {
    uint8_t b = s[i];
    if (b < 0x80) {
      *t++ = b;
      ++i;
      continue;
    }
    int32_t charStart = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0) {
      bad = charStart;
      // U8_NEXT has already moved past the bad bytes; going back lets the end of the valid text be
      // reported.
      i = charStart;
      break;
    }
    if (c <= 0xFFFF) {
      *t++ = static_cast<UChar>(c);
    } else {
      *t++ = U16_LEAD(c);
      // When only one unit is left, the lead surrogate is stored and the trail is just counted.
      // One character above U+FFFF with a capacity of 1 gives a length of 2 and the overflow
      // error.
      if (t < tEnd)
        *t++ = U16_TRAIL(c);
      else
        need += 1;
    }
  }
  consumedEnd = i;
  while (bad < 0 && i < len) {
    if (s[i] < 0x80) {
      ++need;
      ++i;
      continue;
    }
    int32_t charStart = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0) {
      bad = charStart;
      break;
    }
    need += U16_LENGTH(c);
  }
  int32_t writtenUnits = static_cast<int32_t>(t - start);
  if (length) *length = writtenUnits + need;
  // Kept apart from *status because a bad sequence found below takes precedence over a full
  // buffer.
  UErrorCode term = U_ZERO_ERROR;
  if (start) terminate(start, capacity, writtenUnits + need, &term);
  if (target) *target = t;
  if (bad >= 0) {
    // A bad sequence that runs into the end of the source is only cut off.
    int32_t j = bad;
    UChar32 c;
    U8_NEXT(s, j, len, c);
    (void)c;
    if (j >= len || s[j] == 0) {
      *status = U_TRUNCATED_CHAR_FOUND;
      *source = reinterpret_cast<const char*>(s + bad);
      return start;
    }
    *status = U_INVALID_CHAR_FOUND;
    return nullptr;
  }
  *status = term;
  *source = reinterpret_cast<const char*>(s + consumedEnd);
  return start;
}

// Writes and measures in a single pass. With a capacity of 4, "a", U+00E9 and U+20AC need 1, 2 and
// 3 bytes: the count goes 1, 3, 6, so writing stops before the third, *source moves on by 2 units,
// *length is 6 and the status is overflow.
extern "C" char* ConvUTF16ToUTF8(char** target, int32_t capacity, int32_t* length, const UChar** source,
                                 int32_t sourceLength, UErrorCode* status) {
  if (status == nullptr || U_FAILURE(*status)) return nullptr;
  if (sourceLength < -1 || source == nullptr || *source == nullptr || capacity < 0 ||
      (capacity > 0 && (target == nullptr || *target == nullptr))) {
    *status = U_ILLEGAL_ARGUMENT_ERROR;
    return nullptr;
  }
  const UChar* s = *source;
  int32_t len = sourceLength;
  if (len == -1) len = static_cast<int32_t>(unitsOf(reinterpret_cast<const ushort*>(s)));
  char* start = target ? *target : nullptr;
  char* t = start;
  int32_t count = 0, i = 0;
  bool writing = true;
  int32_t stoppedAt = 0;
  while (i < len) {
    UChar32 c = s[i];
    int32_t units = 1;
    if (U16_IS_SURROGATE(c)) {
      // A lead without its trail, or a trail alone, ends the conversion with null; *target,
      // *source and *length are not updated, though bytes may already have been written.
      if (!U16_IS_SURROGATE_LEAD(c) || i + 1 >= len || !U16_IS_TRAIL(s[i + 1])) {
        *status = U_INVALID_CHAR_FOUND;
        return nullptr;
      }
      c = U16_GET_SUPPLEMENTARY(c, s[i + 1]);
      units = 2;
    }
    int32_t size = U8_LENGTH(c);
    count += size;
    // Once a character does not fit, writing stays off, so a shorter one later cannot slip in
    // after a gap. With a null target the capacity is 0 and the first character already turns it
    // off.
    if (writing && count > capacity) {
      writing = false;
      stoppedAt = i;
    }
    if (writing) {
      t = reinterpret_cast<char*>(kvAppendUTF8(reinterpret_cast<uchar*>(t), static_cast<unsigned>(c)));
    }
    i += units;
  }
  if (writing) stoppedAt = i;
  if (length) *length = count;
  if (target) *target = t;
  *source = s + stoppedAt;
  if (start) terminate(start, capacity, count, status);
  return start;
}

void kvUCS2Swap(ushort* dst, const ushort* src, long n) {
  // Byte-wise so that unaligned buffers work alike.
  auto* d = reinterpret_cast<uchar*>(dst);
  auto* s = reinterpret_cast<const uchar*>(src);
  for (long i = 0; i < n; ++i) {
    // Both bytes are read before either is written, so dst and src may be the same buffer, as the
    // converters to UTF-16 rely on.
    uchar lo = s[2 * i], hi = s[2 * i + 1];
    d[2 * i] = hi;
    d[2 * i + 1] = lo;
  }
}

// Copies up to the first zero byte and ends the copy with two zero bytes, so it also ends as a
// two-byte string. The memory comes from ramAllocBig and belongs to the caller; null means the
// allocation failed. s must not be null.
char* kvUnicodeDup(const char* s) {
  size_t n = std::strlen(s);
  auto* out = static_cast<char*>(ramAllocBig(n + 2));
  if (out == nullptr) return nullptr;
  std::memcpy(out, s, n);
  out[n] = out[n + 1] = 0;
  return out;
}

// Writes no terminator and does not know the size of dst, which must have room for strlen(s)
// bytes. The count returned lets the caller continue from there.
long kvUnicodeCopy(char* dst, const char* s) {
  if (dst == nullptr || s == nullptr || *s == 0) return 0;
  size_t n = std::strlen(s);
  std::memcpy(dst, s, n);
  return static_cast<long>(n);
}

long kvUnicodeLen(const char* s) { return static_cast<long>(std::strlen(s)); }
long kvUCS2Len(const ushort* p) { return p ? unitsOf(p) : 0; }
// The argument order selects the overload: a string in last place is measured up to its zero byte,
// while a length in last place is returned without looking at the text.
long kvAsciiLenOfUnicodeStr(const char* s) { return static_cast<long>(std::strlen(s)); }
long kvAsciiLenOfUnicodeStr(long, const char* s) { return static_cast<long>(std::strlen(s)); }
long kvAsciiLenOfUnicodeStr(const char*, long len) { return len; }
long kvAsciiLenOfUnicodeStr(long, const char*, long len) { return len; }

unsigned UTF16CharFromUTF8Char(unsigned cp) {
  if (cp < 0x10000) return cp;
  if (cp > 0x10FFFF) return 0;
  // The lead surrogate goes in the low 16 bits and the trail in the high 16. 0xD7C0 is 0xD800 less
  // 0x40, which takes off the 0x10000 offset after the shift. U+1F600 gives 0xD83D and 0xDE00,
  // packed as 0xDE00D83D.
  return (0xD7C0 + (cp >> 10)) | ((0xDC00 | (cp & 0x3FF)) << 16);
}

unsigned UTF8CharFromUTF16Char(unsigned cp) {
  if (cp < 0x80) return cp;
  uchar b[4];
  uchar* end = kvAppendUTF8(b, cp);
  unsigned packed = 0;
  // Runs from the last byte to the first, so the first UTF-8 byte ends up lowest: U+20AC is E2 82
  // AC and packs to 0xAC82E2.
  for (long i = end - b - 1; i >= 0; --i) packed = packed << 8 | b[i];
  return packed;
}

// Returns the position after the last byte and adds no terminator. The value is not checked: the
// caller supplies a valid code point and room for up to four bytes.
uchar* kvAppendUTF8(uchar* p, unsigned cp) {
  if (cp < 0x80) {
    *p++ = static_cast<uchar>(cp);
  } else if (cp < 0x800) {
    *p++ = static_cast<uchar>(0xC0 | (cp >> 6));
    *p++ = static_cast<uchar>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *p++ = static_cast<uchar>(0xE0 | (cp >> 12));
    *p++ = static_cast<uchar>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<uchar>(0x80 | (cp & 0x3F));
  } else {
    *p++ = static_cast<uchar>(0xF0 | (cp >> 18));
    *p++ = static_cast<uchar>(0x80 | ((cp >> 12) & 0x3F));
    *p++ = static_cast<uchar>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<uchar>(0x80 | (cp & 0x3F));
  }
  return p;
}

// Rewrites the text in place with a write position that never passes the read position. Case
// mapping is ICU's one-to-one form, so U+00DF, which has no single upper-case counterpart there,
// stays. The new length is not returned; a caller that passed len finds a shortened end by the
// zero byte.
void kvUTF8Upper(uchar* text, long len) {
  uchar* r = text;
  uchar* w = text;
  uchar* end = text + len;
  while (r < end) {
    unsigned cp = *r;
    long size = 1;
    if (cp >= 0xC0 && cp <= 0xF4) {
      long trail = cp < 0xE0 ? 1 : (cp < 0xF0 ? 2 : 3);
      // A sequence cut off by the end of the text is shortened, so the loop below does not read
      // past it.
      if (r + 1 + trail > end) trail = end - r - 1;
      // Keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 1, 2 or 3 trail bytes.
      cp &= (0x3F >> trail);
      for (long k = 1; k <= trail; ++k) cp = cp << 6 | (r[k] & 0x3F);
      size = 1 + trail;
    }
    unsigned upper = static_cast<unsigned>(u_toupper(static_cast<UChar32>(cp)));
    uchar enc[4];
    long encLen = kvAppendUTF8(enc, upper) - enc;
    // A form longer than the character it replaces would overtake the read
    // position: such a character keeps its own bytes.
    if (encLen > size || (w + encLen > r + size)) {
      // memmove, because the two ranges can overlap once an earlier character has shrunk, as
      // U+0131 does from two bytes to the single "I". Stray bytes from 0x80 up also come here:
      // they count as size 1 but would encode to two bytes.
      std::memmove(w, r, static_cast<size_t>(size));
      w += size;
    } else {
      std::memcpy(w, enc, static_cast<size_t>(encLen));
      w += encLen;
    }
    r += size;
  }
  // A shorter upper-case form leaves the text shorter; terminate when moved.
  if (w < end) *w = 0;
}

void kvUTF8Upper(uchar* text) { kvUTF8Upper(text, static_cast<long>(std::strlen(reinterpret_cast<char*>(text)))); }
