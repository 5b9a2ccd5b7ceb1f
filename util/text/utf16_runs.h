// Fast loops for the common shapes of long text: runs of 7-bit characters
// and whole buffers of well-formed UTF-16. They handle only what needs no
// judgement (no unpaired surrogate, room for everything) and say so when
// they cannot; the callers keep ICU for the rest and for every error, so
// results, lengths and statuses stay ICU's. UTF-16 is in the machine's
// byte order; no buffer needs to be aligned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Number of leading bytes below 0x80.
inline size_t kvAsciiSpan(const uint8_t* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (high != 0) return i + size_t(__builtin_ctz(unsigned(high)));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// Number of leading UTF-16 units below 0x80.
inline size_t kvAsciiSpan16(const uint16_t* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i high = _mm_set1_epi16(int16_t(0xFF80));
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, high), _mm_setzero_si128())) != 0xFFFF) break;
  }
#endif
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// n bytes below 0x80 as n little-endian UTF-16 units (2n bytes of out).
inline void kvWidenAscii(uint8_t* out, const uint8_t* in, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(v, zero));
  }
#endif
  for (; i < n; ++i) {
    out[2 * i] = in[i];
    out[2 * i + 1] = 0;
  }
}

// Well-formed UTF-16 as UTF-8 into at most `room` bytes: the number of
// bytes written, or -1 when an unpaired surrogate is met or the text does
// not fit (what was written is then a prefix of whole characters; the
// caller converts again with ICU, which reports the case its own way).
inline long kvUTF16ToUTF8Whole(char* dst, size_t room, const uint16_t* src, size_t units) {
  auto* d = reinterpret_cast<uint8_t*>(dst);
  size_t o = 0, i = 0;
  while (i < units) {
#if defined(__SSE2__)
    // Eight units below 0x80 at a time, narrowed in one step.
    const __m128i high = _mm_set1_epi16(int16_t(0xFF80));
    while (i + 8 <= units && o + 8 <= room) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      const unsigned ascii = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, high), _mm_setzero_si128())));
      if (ascii != 0xFFFF) {
        // The 7-bit units before the first other one, then that one below.
        const size_t k = size_t(__builtin_ctz(~ascii)) / 2;
        for (size_t j = 0; j < k; ++j) d[o + j] = uint8_t(src[i + j]);
        i += k;
        o += k;
        break;
      }
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d + o), _mm_packus_epi16(v, v));
      i += 8;
      o += 8;
    }
    if (i >= units) break;
#endif
    uint32_t c = src[i];
    if (c < 0x80) {
      if (o + 1 > room) return -1;
      d[o++] = uint8_t(c);
      ++i;
    } else if (c < 0x800) {
      if (o + 2 > room) return -1;
      d[o] = uint8_t(0xC0 | (c >> 6));
      d[o + 1] = uint8_t(0x80 | (c & 0x3F));
      o += 2;
      ++i;
    } else if (c < 0xD800 || c >= 0xE000) {
      if (o + 3 > room) return -1;
      d[o] = uint8_t(0xE0 | (c >> 12));
      d[o + 1] = uint8_t(0x80 | ((c >> 6) & 0x3F));
      d[o + 2] = uint8_t(0x80 | (c & 0x3F));
      o += 3;
      ++i;
    } else {
      if (c >= 0xDC00 || i + 1 >= units) return -1;
      const uint32_t t = src[i + 1];
      if (t < 0xDC00 || t >= 0xE000) return -1;
      if (o + 4 > room) return -1;
      c = 0x10000 + ((c - 0xD800) << 10) + (t - 0xDC00);
      d[o] = uint8_t(0xF0 | (c >> 18));
      d[o + 1] = uint8_t(0x80 | ((c >> 12) & 0x3F));
      d[o + 2] = uint8_t(0x80 | ((c >> 6) & 0x3F));
      d[o + 3] = uint8_t(0x80 | (c & 0x3F));
      o += 4;
      i += 2;
    }
  }
  return long(o);
}
