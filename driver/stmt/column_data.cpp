#include "driver/stmt/column_data.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>
#include <unordered_map>
#include <vector>

#include "driver/stmt/parameter_values.h"
#include "driver/stmt/server_cursors.h"
#include "driver/stmt/statement_execution.h"
#include "driver/tds/reply_tokens.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/convert/connection_conversion.h"
#include "driver/convert/conversion_engine.h"
#include "driver/convert/convert_datetime.h"
#include "driver/convert/decimal128.h"
#include "driver/stmt/descriptors.h"
#include "driver/core/codepage_convert.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/token_loop.h"
#include "driver/messages/message_numbers.h"
#include "driver/stmt/async_state.h"
#include "util/text/utf16_runs.h"

namespace {

// Length and indicator elements of row-wise bound arrays sit wherever the
// application's row layout puts them: written without assuming alignment.
void StoreLength(SQLLEN* where, SQLLEN value) { std::memcpy(where, &value, sizeof value); }

bool IsInfoMessage(uint16_t m) {
  return m == kMsgTruncated || m == kMsgConvPaddingCut || m == kMsgConvFractionCut;
}

// Days since 1900-01-01 as a civil date.
void CivilFromDays(int64_t days, int16_t& year, uint16_t& month, uint16_t& day) {
  int64_t z = days + 693901;  // to days since 0000-03-01
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  year = int16_t(yoe + era * 400 + (m <= 2 ? 1 : 0));
  month = uint16_t(m);
  day = uint16_t(d);
}

int32_t ReadI32(const uint8_t* p) {
  return int32_t(uint32_t(p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24)));
}

void MoneyToNumeric(int64_t v, ConvNumeric& n) {
  std::memset(&n, 0, sizeof n);
  n.precision = 19;
  n.scale = 4;
  n.sign = v < 0 ? 0 : 1;
  uint64_t mag = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  for (int i = 0; i < 8; ++i) n.val[i] = uint8_t(mag >> (8 * i));
}

// The value in the form the conversion engine reads: its source code and
// bytes. False when the value does not fit its type (a damaged reply).
bool PrepareSource(const ConnectionHandle* conn, const ColumnInfo& c, ValueBytes v,
                   SQLSMALLINT cType, int16_t& type, std::vector<uint8_t>& out) {
  type = c.conversionType;
  switch (c.conversionType) {
    case kConvChar: {
      if (cType == SQL_C_BINARY) {
        type = kConvBinary;
        out.assign(v.begin(), v.end());
        return true;
      }
      // Server code-page text goes through UTF-16.
      type = kConvWChar;
      if (conn->serverConverter != nullptr && !v.empty()) {
        UErrorCode e = U_ZERO_ERROR;
        out.resize(v.size() * 4 + 4);
        int32_t n = ucnv_toUChars(conn->serverConverter, reinterpret_cast<UChar*>(out.data()),
                                  int32_t(out.size() / 2), reinterpret_cast<const char*>(v.data()),
                                  int32_t(v.size()), &e);
        if (U_FAILURE(e)) return false;
        out.resize(size_t(n) * 2);
      } else {
        out.resize(v.size() * 2);
        for (size_t i = 0; i < v.size(); ++i) {
          out[2 * i] = v[i];
          out[2 * i + 1] = 0;
        }
      }
      return true;
    }
    case kConvWChar:
      if (v.size() % 2 != 0) return false;
      out.assign(v.begin(), v.end());
      return true;
    case kConvNumeric: {
      ConvNumeric n;
      if (c.tdsType == kTdsMoney || (c.tdsType == kTdsMoneyN && v.size() == 8)) {
        if (v.size() != 8) return false;
        const int64_t hi = ReadI32(v.data());
        const uint32_t lo = uint32_t(ReadI32(v.data() + 4));
        MoneyToNumeric(int64_t(uint64_t(hi) << 32 | lo), n);
      } else if (c.tdsType == kTdsMoney4 || c.tdsType == kTdsMoneyN) {
        if (v.size() != 4) return false;
        MoneyToNumeric(ReadI32(v.data()), n);
        n.precision = 10;
      } else {
        uint8_t packed[19];
        if (DecimalToNumeric(uint8_t(c.head.length), uint8_t(c.head.scale), v.data(), v.size(), packed) != 0)
          return false;
        std::memcpy(&n, packed, sizeof n);
      }
      out.resize(sizeof n);
      std::memcpy(out.data(), &n, sizeof n);
      return true;
    }
    case kConvTimestamp: {
      ConvTimestamp ts{};
      int64_t days = 0;
      int64_t ms = 0;
      if (v.size() == 8) {
        days = ReadI32(v.data());
        const uint32_t ticks = uint32_t(ReadI32(v.data() + 4));
        if (ticks > 25919999u) return false;
        ms = (int64_t(ticks) * 10 + 1) / 3;
      } else if (v.size() == 4) {
        days = v[0] | (v[1] << 8);
        const int minutes = v[2] | (v[3] << 8);
        if (minutes >= 1440) return false;
        ms = int64_t(minutes) * 60000;
      } else {
        return false;
      }
      CivilFromDays(days, ts.year, ts.month, ts.day);
      ts.hour = uint16_t(ms / 3600000);
      ts.minute = uint16_t(ms / 60000 % 60);
      ts.second = uint16_t(ms / 1000 % 60);
      ts.fraction = uint32_t(ms % 1000) * 1000000u;
      out.resize(sizeof ts);
      std::memcpy(out.data(), &ts, sizeof ts);
      return true;
    }
    case kConvReal:
      if (v.size() != 4) return false;
      out.assign(v.begin(), v.end());
      return true;
    case kConvDouble:
      if (v.size() == 4) {  // a 4-byte FLTN value declared as float
        float f;
        std::memcpy(&f, v.data(), 4);
        double d = f;
        out.resize(8);
        std::memcpy(out.data(), &d, 8);
        return true;
      }
      if (v.size() != 8) return false;
      out.assign(v.begin(), v.end());
      return true;
    case kConvGuid:
      if (v.size() != 16) return false;
      out.assign(v.begin(), v.end());
      return true;
    case kConvUTinyInt:
    case kConvBit:
      if (v.size() != 1) return false;
      out.assign(v.begin(), v.end());
      return true;
    case kConvSShort:
      if (v.size() != 2) return false;
      out.assign(v.begin(), v.end());
      return true;
    case kConvSLong:
      if (v.size() != 4) return false;
      out.assign(v.begin(), v.end());
      return true;
    case kConvSBigInt:
      if (v.size() != 8) return false;
      out.assign(v.begin(), v.end());
      return true;
    default:
      out.assign(v.begin(), v.end());
      return true;
  }
}

// Bytes of the terminator the application's buffer gets for a text target.
int TerminatorBytes(int wideMode, SQLSMALLINT cType) {
  if (cType == SQL_C_CHAR) return 1;
  if (cType == SQL_C_WCHAR) return wideMode == 1 ? 2 : 1;
  return 0;
}

// UTF-16 text in the application's form: the client code page for
// SQL_C_CHAR, UTF-16 or UTF-8 (by the wide-character mode) for SQL_C_WCHAR,
// the UTF-16 bytes themselves for SQL_C_BINARY. False when a character has
// no mapping in the client code page.
bool TextToApplication(const ConnectionHandle* conn, int wideMode, const std::vector<uint8_t>& utf16,
                       SQLSMALLINT cType, std::vector<uint8_t>& out) {
  const size_t units = utf16.size() / 2;
  // The bytes come from a vector of their own, so they are aligned for UTF-16.
  const char16_t* text = reinterpret_cast<const char16_t*>(utf16.data());
  out.clear();
  if (cType == SQL_C_BINARY || (cType == SQL_C_WCHAR && wideMode == 1)) {
    out = utf16;
    return true;
  }
  UConverter* cnv = cType == SQL_C_WCHAR ? conn->utf8Converter : conn->clientConverter;
  if (cnv == nullptr && cType == SQL_C_WCHAR) {
    for (size_t i = 0; i < units; ++i) {
      uint32_t c = text[i];
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
        c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(text[++i]) - 0xDC00);
      if (c < 0x80) {
        out.push_back(uint8_t(c));
      } else if (c < 0x800) {
        out.push_back(uint8_t(0xC0 | (c >> 6)));
        out.push_back(uint8_t(0x80 | (c & 0x3F)));
      } else if (c < 0x10000) {
        out.push_back(uint8_t(0xE0 | (c >> 12)));
        out.push_back(uint8_t(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(uint8_t(0x80 | (c & 0x3F)));
      } else {
        out.push_back(uint8_t(0xF0 | (c >> 18)));
        out.push_back(uint8_t(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(uint8_t(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(uint8_t(0x80 | (c & 0x3F)));
      }
    }
    return true;
  }
  if (cnv == nullptr) {
    // The default client code page, ISO-8859-1.
    for (size_t i = 0; i < units; ++i) out.push_back(text[i] < 256 ? uint8_t(text[i]) : uint8_t('?'));
    return true;
  }
  if (cType == SQL_C_WCHAR) {
    // Well-formed text needs no converter; ICU takes anything else.
    out.resize(units * 3);
    const long n = kvUTF16ToUTF8Whole(reinterpret_cast<char*>(out.data()), out.size(),
                                      reinterpret_cast<const uint16_t*>(text), units);
    if (n >= 0) {
      out.resize(size_t(n));
      return true;
    }
  }
  UErrorCode e = U_ZERO_ERROR;
  out.resize(units * 4 + 4);
  const int32_t n = ucnv_fromUChars(cnv, reinterpret_cast<char*>(out.data()), int32_t(out.size()),
                                    reinterpret_cast<const UChar*>(text), int32_t(units), &e);
  if (U_FAILURE(e) && e != U_STRING_NOT_TERMINATED_WARNING) return false;
  out.resize(size_t(n));
  return true;
}

// Per-thread buffers the conversions work in, so a fetched value costs no
// allocation once the buffers have grown to the values' size.
struct Scratch {
  std::vector<uint8_t> source;
  std::vector<uint8_t> converted;
  // A long value is not kept alive by its buffers after it was handed out.
  void Trim() {
    constexpr size_t kKeep = 256 * 1024;
    if (source.capacity() > kKeep) std::vector<uint8_t>().swap(source);
    if (converted.capacity() > kKeep) std::vector<uint8_t>().swap(converted);
  }
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

std::atomic<bool> gDirectReads{true};

// Whether a converter carries 7-bit text unchanged (a null one is the
// Latin-1 default), the answer kept in slot beside the converter's address:
// the column reads ask it for many values.
bool AsciiTransparentKept(const UConverter* cnv, std::atomic<uintptr_t>& slot) {
  if (cnv == nullptr) return true;
  const uintptr_t key = reinterpret_cast<uintptr_t>(cnv);
  const uintptr_t kept = slot.load(std::memory_order_relaxed);
  if (kept != 0 && (kept & ~uintptr_t(3)) == key) return (kept & 3) == 2;
  const bool keeps = ConverterKeepsAscii(cnv);
  if ((key & 3) == 0) slot.store(key | (keeps ? 2 : 1), std::memory_order_relaxed);
  return keeps;
}

bool ServerKeepsAscii(const ConnectionHandle* conn) {
  return AsciiTransparentKept(conn->serverConverter, conn->serverAsciiVerdict);
}

// Both code pages of the connection carry 7-bit text unchanged.
bool AsciiPassesThrough(const ConnectionHandle* conn) {
  return ServerKeepsAscii(conn) && AsciiTransparentKept(conn->clientConverter, conn->clientAsciiVerdict);
}

bool IsAscii(ValueBytes v) { return kvAsciiSpan(v.data(), v.size()) == v.size(); }

// 7-bit text as UTF-16: each byte becomes one unit.
inline void WidenAscii(uint8_t* out, const uint8_t* in, size_t n) { kvWidenAscii(out, in, n); }

// Fixed-size targets read straight from the received bytes for the pairs
// whose result needs no checks: the same type, a datetime, a whole decimal
// that fits. False sends the value the general way (which also reports what
// does not fit).
[[gnu::always_inline]] inline bool DirectFixedRead(const ColumnInfo& c, ValueBytes v, SQLSMALLINT cType, void* target,
                     int32_t& out) {
  const size_t len = v.size();
  switch (c.conversionType) {
    case kConvSLong:
      if (len != 4 || (cType != SQL_C_SLONG && cType != SQL_C_LONG)) return false;
      std::memcpy(target, v.data(), 4);
      out = 4;
      return true;
    case kConvSBigInt:
      if (len != 8 || cType != SQL_C_SBIGINT) return false;
      std::memcpy(target, v.data(), 8);
      out = 8;
      return true;
    case kConvDouble:
      if (len != 8 || cType != SQL_C_DOUBLE) return false;
      std::memcpy(target, v.data(), 8);
      out = 8;
      return true;
    case kConvReal:
      if (len != 4 || cType != SQL_C_FLOAT) return false;
      std::memcpy(target, v.data(), 4);
      out = 4;
      return true;
    case kConvNumeric: {
      // Decimal and numeric values of scale 0 to whole-number targets.
      if (c.head.scale != 0 || (c.tdsType != kTdsDecimalN && c.tdsType != kTdsNumericN) || len < 2 || len > 17)
        return false;
      if (cType != SQL_C_SBIGINT && cType != SQL_C_SLONG && cType != SQL_C_LONG) return false;
      for (size_t i = 9; i < len; ++i)
        if (v[i] != 0) return false;
      // Up to eight little-endian magnitude bytes: one load.
      uint64_t mag = 0;
      std::memcpy(&mag, v.data() + 1, std::min<size_t>(len, 9) - 1);
      const bool negative = v[0] == 0;
      if (cType == SQL_C_SBIGINT) {
        if (mag > uint64_t(INT64_MAX)) return false;
        const int64_t x = negative ? -int64_t(mag) : int64_t(mag);
        std::memcpy(target, &x, 8);
        out = 8;
      } else {
        if (mag > uint64_t(INT32_MAX)) return false;
        const int32_t x = negative ? -int32_t(mag) : int32_t(mag);
        std::memcpy(target, &x, 4);
        out = 4;
      }
      return true;
    }
    case kConvServerDateTime: {
      // datetime and smalldatetime to a timestamp record.
      if (cType != SQL_C_TIMESTAMP || (len != 8 && len != 4)) return false;
      int32_t days = 0, ticks = 0;
      ReadServerDateTime(v.data(), int32_t(len), &days, &ticks);
      ConvTimestamp ts{};
      DecodeServerDateTime(days, ticks, &ts);
      if (CheckTimestampRecord(ts) != 0) return false;
      std::memcpy(target, &ts, sizeof ts);
      out = int32_t(sizeof ts);
      return true;
    }
    default:
      return false;
  }
}

struct Bytes {
  const uint8_t* data;  // null: the value goes the general way
  size_t size;
};

// Where a direct text read writes a widened or narrowed value: a buffer on
// the caller's stack when the value is short, else the thread's scratch.
class TextRoom {
 public:
  uint8_t* Get(size_t n) {
    if (n <= sizeof local_) return local_;
    std::vector<uint8_t>& v = ThreadScratch().converted;
    v.resize(n);
    return v.data();
  }

 private:
  uint8_t local_[512];
};

// A decimal or numeric value as text: the digits with the point placed by
// the scale (".5000" below one), a minus sign unless zero. Length, or -1
// when the value goes the general way.
int DecimalText(const ColumnInfo& c, ValueBytes v, char* out) {
  const size_t len = v.size();
  if ((c.tdsType != kTdsDecimalN && c.tdsType != kTdsNumericN) || len < 2 || len > 17 || c.head.scale < 0 ||
      c.head.scale > 38)
    return -1;
  Uint128 mag = 0;
  if (len <= 9) {
    // Up to eight magnitude bytes: one little-endian load.
    uint64_t low = 0;
    std::memcpy(&low, v.data() + 1, len - 1);
    mag = low;
  } else {
    for (size_t i = len; i > 1; --i) mag = mag << 8 | v[i - 1];
  }
  char digits[48];
  const int nd = mag == 0 ? 0 : FormatDecimalDigits(mag, digits);
  int n = 0;
  if (v[0] == 0 && mag != 0) out[n++] = '-';
  const int scale = c.head.scale;
  if (scale == 0) {
    if (nd == 0) out[n++] = '0';
    std::memcpy(out + n, digits, size_t(nd));
    return n + nd;
  }
  const int whole = nd > scale ? nd - scale : 0;
  std::memcpy(out + n, digits, size_t(whole));
  n += whole;
  out[n++] = '.';
  for (int i = nd; i < scale; ++i) out[n++] = '0';
  std::memcpy(out + n, digits + whole, size_t(nd - whole));
  return n + nd - whole;
}

// Text and binary values whose application form is their received bytes or
// a plain widening or narrowing of them: binary to binary, 7-bit text, and
// UTF-16 text without surrogates to UTF-8. The result points into the value
// or into room.
[[gnu::always_inline]] inline Bytes DirectTextRead(const ConnectionHandle* conn, const ColumnInfo& c, ValueBytes v,
                                                  SQLSMALLINT cType, int wideMode, TextRoom& room) {
  constexpr Bytes kGeneral{nullptr, 0};
  const size_t len = v.size();
  switch (c.conversionType) {
    case kConvBinary:
      if (cType != SQL_C_BINARY) return kGeneral;
      return {v.data(), len};
    case kConvChar: {
      if (cType == SQL_C_BINARY) return {v.data(), len};
      if (cType == SQL_C_CHAR) {
        if (!IsAscii(v) || !AsciiPassesThrough(conn)) return kGeneral;
        return {v.data(), len};
      }
      // SQL_C_WCHAR: UTF-8 text of 7-bit text is the text itself.
      if (!IsAscii(v) || !ServerKeepsAscii(conn)) return kGeneral;
      if (wideMode != 1) return {v.data(), len};
      uint8_t* out = room.Get(len * 2 + 2);
      WidenAscii(out, v.data(), len);
      return {out, len * 2};
    }
    case kConvWChar: {
      if (len % 2 != 0) return kGeneral;
      if (cType == SQL_C_BINARY || (cType == SQL_C_WCHAR && wideMode == 1)) return {v.data(), len};
      const size_t units = len / 2;
      if (cType == SQL_C_CHAR) {
        if (!AsciiPassesThrough(conn)) return kGeneral;
        uint8_t* out = room.Get(units + 1);
        for (size_t i = 0; i < units; ++i) {
          if (v[2 * i + 1] != 0 || v[2 * i] >= 0x80) return kGeneral;
          out[i] = v[2 * i];
        }
        return {out, units};
      }
      // UTF-8 in wide buffers.
      uint8_t* out = room.Get(units * 3 + 1);
      size_t k = 0;
      size_t i = 0;
#if defined(__SSE2__)
      // Sixteen 7-bit units at a time: the units are packed to bytes once
      // none of them has a bit above the seventh.
      const __m128i high = _mm_set1_epi16(int16_t(0xFF80));
      for (; i + 16 <= units; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.data() + 2 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.data() + 2 * i + 16));
        const __m128i any = _mm_and_si128(_mm_or_si128(a, b), high);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xFFFF) break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(a, b));
        k += 16;
      }
#endif
      // Four 7-bit units at a time.
      for (; i + 4 <= units; i += 4) {
        uint64_t w;
        std::memcpy(&w, v.data() + 2 * i, 8);
        if (w & 0xFF80FF80FF80FF80ULL) break;
        out[k] = uint8_t(w);
        out[k + 1] = uint8_t(w >> 16);
        out[k + 2] = uint8_t(w >> 32);
        out[k + 3] = uint8_t(w >> 48);
        k += 4;
      }
      for (; i < units; ++i) {
        const uint32_t u = uint32_t(v[2 * i] | (v[2 * i + 1] << 8));
        if (u < 0x80) {
          out[k++] = uint8_t(u);
        } else if (u < 0x800) {
          out[k++] = uint8_t(0xC0 | (u >> 6));
          out[k++] = uint8_t(0x80 | (u & 0x3F));
        } else if (u >= 0xD800 && u < 0xE000) {
          return kGeneral;  // surrogates: pairs and strays go the general way
        } else {
          out[k++] = uint8_t(0xE0 | (u >> 12));
          out[k++] = uint8_t(0x80 | ((u >> 6) & 0x3F));
          out[k++] = uint8_t(0x80 | (u & 0x3F));
        }
      }
      return {out, k};
    }
    case kConvNumeric: {
      if (cType == SQL_C_BINARY) return kGeneral;
      char text[96];
      const int n = DecimalText(c, v, text);
      if (n < 0) return kGeneral;
      // The text is 7-bit: UTF-8 in wide buffers is the text itself.
      if (cType == SQL_C_WCHAR && wideMode == 1) {
        uint8_t* out = room.Get(size_t(n) * 2 + 2);
        WidenAscii(out, reinterpret_cast<const uint8_t*>(text), size_t(n));
        return {out, size_t(n) * 2};
      }
      uint8_t* out = room.Get(size_t(n) + 1);
      std::memcpy(out, text, size_t(n));
      return {out, size_t(n)};
    }
    default:
      return kGeneral;
  }
}

// Hands out a text or binary value in its application form (full bytes at
// bytes) from where the last piece ended.
int HandOut(StatementHandle* stmt, CurrentRow& row, int column, SQLSMALLINT cType, int wideMode,
            const uint8_t* bytes, int32_t full, SQLPOINTER target, SQLLEN bufferLength, SQLLEN* lengthPtr,
            SQLLEN* indicatorPtr, bool piecewise, int32_t rowNumber) {
  const int term = TerminatorBytes(wideMode, cType);
  const int64_t offset = piecewise ? row.taken[size_t(column)] : 0;
  const int64_t remaining = std::max<int64_t>(0, int64_t(full) - offset);
  if (bufferLength < 0) {
    PostDiagMessage(stmt, 20165);
    return SQL_ERROR;
  }
  int64_t room = bufferLength - term;
  if (room < 0) room = 0;
  int64_t n = std::min(remaining, room);
  // Never split a character: UTF-16 units stay whole, UTF-8 sequences too.
  if (n < remaining) {
    if (cType == SQL_C_WCHAR && wideMode == 1) n &= ~int64_t(1);
    if (cType == SQL_C_WCHAR && wideMode != 1)
      while (n > 0 && (bytes[size_t(offset + n)] & 0xC0) == 0x80) --n;
  }
  if (target != nullptr && bufferLength > 0) {
    auto* dst = static_cast<uint8_t*>(target);
    if (n > 0) std::memcpy(dst, bytes + offset, size_t(n));
    for (int i = 0; i < term && n + i < bufferLength; ++i) dst[n + i] = 0;
  }
  if (lengthPtr != nullptr) StoreLength(lengthPtr, SQLLEN(remaining));
  if (indicatorPtr != nullptr && indicatorPtr != lengthPtr) StoreLength(indicatorPtr, 0);
  if (n < remaining) {
    if (piecewise) row.taken[size_t(column)] = offset + n;
    PostDiagMessageAt(stmt, kMsgTruncated, rowNumber, column + 1);
    return SQL_SUCCESS_WITH_INFO;
  }
  row.done[size_t(column)] = 1;
  row.taken[size_t(column)] = full;
  return SQL_SUCCESS;
}

// Long values read by SQLGetData are handed out piece by piece: the first
// call decides how the value's application form is made and its length
// (one pass over the value), every call after that makes and copies only
// the piece it returns. Shorter values take the whole-value way each call.
constexpr size_t kLongValue = 512;

enum PieceKind {
  kPieceCopy,    // the application form is the source bytes
  kPieceWiden,   // 7-bit text to UTF-16
  kPieceNarrow,  // UTF-16 of 7-bit characters to single bytes
  kPieceUtf8,    // UTF-16 without surrogates to UTF-8
};

bool IsAsciiUtf16(ValueBytes v) {
  const uint8_t* p = v.data();
  size_t n = v.size();
  uint64_t any = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    any |= w;
  }
  for (size_t i = 0; i + 1 < n; i += 2) any |= uint64_t(p[i]) | uint64_t(p[i + 1]) << 8;
  return (any & 0xFF80FF80FF80FF80ULL) == 0;
}

// UTF-8 bytes of UTF-16 text, or -1 when it holds a surrogate (those go the
// general way, as the direct read sends them).
int64_t Utf8Length(ValueBytes v) {
  const size_t units = v.size() / 2;
  int64_t n = 0;
  for (size_t i = 0; i < units; ++i) {
    const uint32_t u = uint32_t(v[2 * i] | (v[2 * i + 1] << 8));
    if (u < 0x80) n += 1;
    else if (u < 0x800) n += 2;
    else if (u >= 0xD800 && u < 0xE000) return -1;
    else n += 3;
  }
  return n;
}

// The piece way for the pairs the direct read serves (the same choices, so
// the same results). False sends the value the general way.
bool StartPieces(const ConnectionHandle* conn, const ColumnInfo& c, ValueBytes v, SQLSMALLINT cType,
                 int wideMode, PieceCursor& pc) {
  const size_t len = v.size();
  pc.kind = kPieceCopy;
  pc.full = int64_t(len);
  switch (c.conversionType) {
    case kConvBinary:
      return cType == SQL_C_BINARY;
    case kConvChar:
      if (cType == SQL_C_BINARY) return true;
      if (cType == SQL_C_CHAR) return IsAscii(v) && AsciiPassesThrough(conn);
      if (!IsAscii(v) || !ServerKeepsAscii(conn)) return false;
      if (wideMode == 1) {
        pc.kind = kPieceWiden;
        pc.full = int64_t(len) * 2;
      }
      return true;
    case kConvWChar: {
      if (len % 2 != 0) return false;
      if (cType == SQL_C_BINARY || (cType == SQL_C_WCHAR && wideMode == 1)) return true;
      if (cType == SQL_C_CHAR) {
        if (!AsciiPassesThrough(conn) || !IsAsciiUtf16(v)) return false;
        pc.kind = kPieceNarrow;
        pc.full = int64_t(len / 2);
        return true;
      }
      const int64_t n = Utf8Length(v);
      if (n < 0) return false;
      pc.kind = kPieceUtf8;
      pc.full = n;
      return true;
    }
    default:
      return false;
  }
}

// Makes the next piece of at most `want` application bytes at dst and moves
// the cursor past it. `cut`: the piece ends before the value does, so it
// ends on a whole character. Returns the bytes made.
int64_t MakePiece(PieceCursor& pc, uint8_t* dst, int64_t want, bool cut) {
  const uint8_t* src = pc.source + pc.sourcePos;
  int64_t n = want;
  switch (pc.kind) {
    case kPieceCopy:
      if (cut && pc.cType == SQL_C_WCHAR && pc.wideMode == 1) n &= ~int64_t(1);
      if (cut && pc.cType == SQL_C_WCHAR && pc.wideMode != 1)
        while (n > 0 && (src[n] & 0xC0) == 0x80) --n;
      if (n > 0) std::memcpy(dst, src, size_t(n));
      pc.sourcePos += size_t(n);
      return n;
    case kPieceWiden: {
      const int64_t chars = n / 2;
      for (int64_t i = 0; i < chars; ++i) {
        dst[2 * i] = src[i];
        dst[2 * i + 1] = 0;
      }
      pc.sourcePos += size_t(chars);
      return chars * 2;
    }
    case kPieceNarrow:
      for (int64_t i = 0; i < n; ++i) dst[i] = src[2 * i];
      pc.sourcePos += size_t(n) * 2;
      return n;
    default: {  // kPieceUtf8
      const size_t units = (pc.valueSize - pc.sourcePos) / 2;
      int64_t k = 0;
      size_t i = 0;
      while (k < want && i < units) {
        // Four 7-bit units at a time while they fit.
        if (k + 4 <= want && i + 4 <= units) {
          uint64_t w;
          std::memcpy(&w, src + 2 * i, 8);
          if ((w & 0xFF80FF80FF80FF80ULL) == 0) {
            dst[k] = uint8_t(w);
            dst[k + 1] = uint8_t(w >> 16);
            dst[k + 2] = uint8_t(w >> 32);
            dst[k + 3] = uint8_t(w >> 48);
            k += 4;
            i += 4;
            continue;
          }
        }
        const uint32_t u = uint32_t(src[2 * i] | (src[2 * i + 1] << 8));
        if (u < 0x80) {
          dst[k++] = uint8_t(u);
        } else if (u < 0x800) {
          if (k + 2 > want) break;
          dst[k++] = uint8_t(0xC0 | (u >> 6));
          dst[k++] = uint8_t(0x80 | (u & 0x3F));
        } else {
          if (k + 3 > want) break;
          dst[k++] = uint8_t(0xE0 | (u >> 12));
          dst[k++] = uint8_t(0x80 | ((u >> 6) & 0x3F));
          dst[k++] = uint8_t(0x80 | (u & 0x3F));
        }
        ++i;
      }
      pc.sourcePos += i * 2;
      return k;
    }
  }
}

// Hands out the next piece of the value under the row's cursor: the same
// lengths, terminators, cuts and diagnostics as a whole-value read.
int NextPiece(StatementHandle* stmt, CurrentRow& row, int column, SQLPOINTER target, SQLLEN bufferLength,
              SQLLEN* lengthPtr, SQLLEN* indicatorPtr, int32_t rowNumber) {
  PieceCursor& pc = row.pieces;
  if (bufferLength < 0) {
    PostDiagMessage(stmt, 20165);
    return SQL_ERROR;
  }
  const int term = TerminatorBytes(pc.wideMode, pc.cType);
  const int64_t remaining = pc.full - pc.taken;
  const int64_t want = std::min<int64_t>(remaining, std::max<int64_t>(0, int64_t(bufferLength) - term));
  const bool toBuffer = target != nullptr && bufferLength > 0;
  // A piece asked for without a buffer still moves the value on.
  uint8_t* dst = toBuffer ? static_cast<uint8_t*>(target) : nullptr;
  if (!toBuffer && want > 0) {
    std::vector<uint8_t>& v = ThreadScratch().converted;
    v.resize(size_t(want));
    dst = v.data();
  }
  const int64_t n = want > 0 ? MakePiece(pc, dst, want, want < remaining) : 0;
  if (toBuffer)
    for (int i = 0; i < term && n + i < bufferLength; ++i) dst[n + i] = 0;
  if (lengthPtr != nullptr) StoreLength(lengthPtr, SQLLEN(remaining));
  if (indicatorPtr != nullptr && indicatorPtr != lengthPtr) StoreLength(indicatorPtr, 0);
  pc.taken += n;
  row.taken[size_t(column)] = pc.taken;
  if (n < remaining) {
    PostDiagMessageAt(stmt, kMsgTruncated, rowNumber, column + 1);
    return SQL_SUCCESS_WITH_INFO;
  }
  row.done[size_t(column)] = 1;
  pc.column = -1;
  // A long value is not kept alive by its converted copy once handed out.
  if (pc.converted.capacity() > 256 * 1024) std::vector<uint8_t>().swap(pc.converted);
  ThreadScratch().Trim();
  return SQL_SUCCESS;
}

void ArmCursor(PieceCursor& pc, int column, ValueBytes value, SQLSMALLINT cType, int wideMode) {
  pc.column = column;
  pc.cType = cType;
  pc.wideMode = int16_t(wideMode);
  pc.value = value.data();
  pc.valueSize = value.size();
}

// An interval target: the value is converted into a work record behind
// which the wanted precisions stand (the descriptor record's, else a leading
// precision of 2 and a seconds precision of 6), then written to the
// application in the layout of SQL_INTERVAL_STRUCT.
int ConvertToInterval(StatementHandle* stmt, CurrentRow& row, int column, SQLSMALLINT cType,
                      ConversionContext* ctx, const std::vector<uint8_t>& source, int16_t sourceType,
                      SQLPOINTER target, SQLLEN* lengthPtr, SQLLEN* indicatorPtr, int32_t rowNumber,
                      const DescRecordHead* ardRecord) {
  ConvIntervalBuffer work{};
  work.leadingPrecision = ardRecord != nullptr ? int16_t(ardRecord->length) : int16_t(2);
  work.secondsPrecision = ardRecord != nullptr ? ardRecord->scale : int16_t(6);
  int32_t out = 0;
  const uint16_t m = ConvertToApplication(ctx, source.data(), sourceType, int32_t(source.size()), &work, cType,
                                          int32_t(sizeof work), &out);
  if (m != 0) {
    PostDiagMessageAt(stmt, m == 0xFFFF ? kMsgOutOfMemory : m, rowNumber, column + 1);
    if (!IsInfoMessage(m)) return SQL_ERROR;
  }
  if (target != nullptr) {
    SQL_INTERVAL_STRUCT iv;
    std::memset(&iv, 0, sizeof iv);
    iv.interval_type = SQLINTERVAL(work.value.kind);
    iv.interval_sign = work.value.sign != 0 ? SQL_TRUE : SQL_FALSE;
    // The engine's record is packed: its fields are copied out, not read in place.
    uint32_t f[5];
    std::memcpy(f, reinterpret_cast<const char*>(&work.value) + offsetof(ConvInterval, fields), sizeof f);
    if (iv.interval_type == SQL_IS_YEAR || iv.interval_type == SQL_IS_MONTH ||
        iv.interval_type == SQL_IS_YEAR_TO_MONTH) {
      iv.intval.year_month.year = f[0];
      iv.intval.year_month.month = f[1];
    } else {
      iv.intval.day_second.day = f[0];
      iv.intval.day_second.hour = f[1];
      iv.intval.day_second.minute = f[2];
      iv.intval.day_second.second = f[3];
      iv.intval.day_second.fraction = f[4];
    }
    std::memcpy(target, &iv, sizeof iv);
  }
  if (lengthPtr != nullptr) StoreLength(lengthPtr, SQLLEN(sizeof(SQL_INTERVAL_STRUCT)));
  if (indicatorPtr != nullptr && indicatorPtr != lengthPtr) StoreLength(indicatorPtr, 0);
  row.done[size_t(column)] = 1;
  return m != 0 ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

// The general way: the value in the conversion engine's source form, then
// converted into the application's type.
int ConvertValue(StatementHandle* stmt, CurrentRow& row, int column, SQLSMALLINT cType, int wideMode,
                 SQLPOINTER target, SQLLEN bufferLength, SQLLEN* lengthPtr, SQLLEN* indicatorPtr,
                 bool piecewise, int32_t rowNumber, const DescRecordHead* ardRecord) {
  ConnectionHandle* conn = stmt->connection;
  const ColumnInfo& c = row.columns[size_t(column)];
  // The direct reads take allowed pairs only; every other pair is checked here.
  if (const uint16_t m = CheckTypeConversion(c.tdsType, cType)) {
    PostDiagMessageAt(stmt, m, rowNumber, column + 1);
    return SQL_ERROR;
  }
  Scratch& scratch = ThreadScratch();
  int16_t sourceType = 0;
  std::vector<uint8_t>& source = scratch.source;
  if (!PrepareSource(conn, c, *row.values[size_t(column)], cType, sourceType, source)) {
    PostDiagMessageAt(stmt, 20147, rowNumber, column + 1);
    return SQL_ERROR;
  }
  ConversionContext ctx = ConnectionConversionContext(conn);
  auto report = [&](uint16_t m) {
    if (m == 0) return SQL_SUCCESS;
    PostDiagMessageAt(stmt, m == 0xFFFF ? kMsgOutOfMemory : m, rowNumber, column + 1);
    return IsInfoMessage(m) ? SQL_SUCCESS_WITH_INFO : SQL_ERROR;
  };
  const bool variable = cType == SQL_C_CHAR || cType == SQL_C_WCHAR || cType == SQL_C_BINARY;
  if (IsIntervalCode(cType)) {
    return ConvertToInterval(stmt, row, column, cType, &ctx, source, sourceType, target, lengthPtr, indicatorPtr,
                             rowNumber, ardRecord);
  }
  if (cType == SQL_C_NUMERIC && target != nullptr) {
    // The wanted precision and scale: the descriptor record's, else (38, 0).
    auto* n = static_cast<uint8_t*>(target);
    n[0] = uint8_t(ardRecord != nullptr ? ardRecord->length : 38);
    n[1] = uint8_t(ardRecord != nullptr ? ardRecord->scale : 0);
  }
  if (!variable) {
    int32_t out = 0;
    const uint16_t m = ConvertToApplication(&ctx, source.data(), sourceType, int32_t(source.size()), target,
                                            cType, int32_t(std::min<SQLLEN>(bufferLength, INT32_MAX)), &out);
    const int rc = report(m);
    if (rc != SQL_ERROR) {
      if (lengthPtr != nullptr) StoreLength(lengthPtr, out);
      if (indicatorPtr != nullptr && indicatorPtr != lengthPtr) StoreLength(indicatorPtr, 0);
      row.done[size_t(column)] = 1;
    }
    scratch.Trim();
    return rc;
  }
  // Text and binary targets: the whole value is converted once, then handed
  // out from where the last piece ended.
  const int term = TerminatorBytes(wideMode, cType);
  std::vector<uint8_t>& converted = scratch.converted;
  int32_t full = 0;
  if (sourceType == kConvWChar) {
    if (!TextToApplication(conn, wideMode, source, cType, converted)) {
      PostDiagMessageAt(stmt, kMsgConvCodePageUnmappable, rowNumber, column + 1);
      return SQL_ERROR;
    }
    full = int32_t(converted.size());
    converted.resize(converted.size() + size_t(term) + 2);
  } else {
    // Room for the longest form: four bytes per source byte covers hex text
    // of binary data in UTF-16 and any character in the client code page.
    converted.resize(source.size() * 4 + 64);
    const uint16_t m = ConvertToApplication(&ctx, source.data(), sourceType, int32_t(source.size()),
                                            converted.data(), cType, int32_t(converted.size()), &full);
    if (m != 0) return report(m);
  }
  if (full < 0 || size_t(full) > converted.size()) full = int32_t(converted.size());
  const int rc = HandOut(stmt, row, column, cType, wideMode, converted.data(), full, target, bufferLength,
                         lengthPtr, indicatorPtr, piecewise, rowNumber);
  const ValueBytes& value = *row.values[size_t(column)];
  if (piecewise && !row.done[size_t(column)] && rc == SQL_SUCCESS_WITH_INFO && value.size() > kLongValue) {
    // The later pieces come from this conversion, not from converting again.
    PieceCursor& pc = row.pieces;
    pc.converted.swap(converted);
    ArmCursor(pc, column, value, cType, wideMode);
    pc.kind = kPieceCopy;
    pc.source = pc.converted.data();
    pc.full = full;
    pc.taken = row.taken[size_t(column)];
    pc.sourcePos = size_t(pc.taken);
  }
  scratch.Trim();
  return rc;
}

}  // namespace

int16_t ColumnDefaultCType(const ConnectionHandle* conn, const ColumnInfo& c) {
  const int16_t type = c.head.type;
  // NUMERIC(19,0) is how a bigint reaches a client of an older protocol.
  if (type == SQL_NUMERIC && c.head.length == 19 && c.head.scale == 0) return SQL_C_SBIGINT;
  if (type == SQL_TIME && conn->fetchTimeWithFractionAsTime == 0) return SQL_C_TIMESTAMP;
  if ((type == SQL_WLONGVARCHAR || type == SQL_WVARCHAR || type == SQL_WCHAR) && conn->applicationIsAnsi != 0)
    return SQL_C_CHAR;
  const int16_t d = DefaultCTypeOfSqlType(type);
  // A SQL type outside the table is read as text.
  return d != 0 ? d : int16_t(SQL_C_CHAR);
}

// A long value read by SQLGetData, by pieces when its kind allows;
// kNoPiece sends it the general way. Kept out of line and entered before
// anything else is worked out, so the bound-column path that shares
// ReadColumnValue pays nothing for it. cType is the caller's.
constexpr int kNoPiece = -100;

[[gnu::noinline]] int ReadLongPiece(StatementHandle* stmt, CurrentRow& row, int column, SQLSMALLINT cType,
                                    SQLPOINTER target, SQLLEN bufferLength, SQLLEN* lengthPtr,
                                    SQLLEN* indicatorPtr, int32_t rowNumber) {
  const ColumnInfo& c = row.columns[size_t(column)];
  if (cType == SQL_C_DEFAULT) cType = DefaultCTypeOfSqlType(c.head.type);
  cType = ToInternalType(cType);
  if (cType != SQL_C_CHAR && cType != SQL_C_WCHAR && cType != SQL_C_BINARY) return kNoPiece;
  const int wideMode = stmt->connection->applicationWideCharMode == 1 ? 1 : 2;
  const ValueBytes& value = *row.values[size_t(column)];
  PieceCursor& pc = row.pieces;
  if (pc.column == column && pc.taken == row.taken[size_t(column)] && pc.cType == cType &&
      pc.wideMode == wideMode && pc.value == value.data() && pc.valueSize == value.size())
    return NextPiece(stmt, row, column, target, bufferLength, lengthPtr, indicatorPtr, rowNumber);
  if (gDirectReads.load(std::memory_order_relaxed) && ConversionTraceLevel() == 0 &&
      row.taken[size_t(column)] == 0 && StartPieces(stmt->connection, c, value, cType, wideMode, pc)) {
    ArmCursor(pc, column, value, cType, wideMode);
    pc.source = value.data();
    pc.sourcePos = 0;
    pc.taken = 0;
    return NextPiece(stmt, row, column, target, bufferLength, lengthPtr, indicatorPtr, rowNumber);
  }
  return kNoPiece;
}

// A long value read straight off the wire by SQLGetData (the row's open
// column): each call reads, converts and copies only the piece it hands
// out. Bytes converted beyond the buffer wait in the stream for the next
// call; a character split between two reads waits in the stream (UTF-16)
// or in a clone of the server code page's converter (multi-byte pages).

// Source bytes read per conversion pass at most.
constexpr int64_t kWirePass = 64 * 1024;

bool SameCharset(const UConverter* a, const UConverter* b) {
  if (a == nullptr || b == nullptr) return a == b;
  UErrorCode e1 = U_ZERO_ERROR, e2 = U_ZERO_ERROR;
  const char* na = ucnv_getName(a, &e1);
  const char* nb = ucnv_getName(b, &e2);
  return U_SUCCESS(e1) && U_SUCCESS(e2) && std::strcmp(na, nb) == 0;
}

bool SingleByteCharset(const UConverter* cnv) { return cnv == nullptr || ucnv_getMaxCharSize(cnv) == 1; }

// How the application form of a streamed value relates to its source bytes.
struct WireForm {
  bool copy = false;        // the source bytes themselves
  int64_t perByte2 = 0;     // application bytes per two source bytes when fixed, else 0
};

WireForm WireFormOf(const ConnectionHandle* conn, const ColumnInfo& c, SQLSMALLINT cType, int wideMode) {
  WireForm f;
  const bool sbcs = SingleByteCharset(conn->serverConverter);
  switch (c.conversionType) {
    case kConvBinary:
      f.copy = cType == SQL_C_BINARY;
      f.perByte2 = cType == SQL_C_BINARY ? 2 : (cType == SQL_C_WCHAR && wideMode == 1) ? 8 : 4;
      break;
    case kConvChar:
      f.copy = cType == SQL_C_BINARY ||
               (cType == SQL_C_CHAR && SameCharset(conn->serverConverter, conn->clientConverter) && sbcs);
      if (f.copy || (cType == SQL_C_CHAR && sbcs && SingleByteCharset(conn->clientConverter)))
        f.perByte2 = 2;
      else if (cType == SQL_C_WCHAR && wideMode == 1 && sbcs)
        f.perByte2 = 4;
      break;
    case kConvWChar:
      f.copy = cType == SQL_C_BINARY || (cType == SQL_C_WCHAR && wideMode == 1);
      if (f.copy) f.perByte2 = 2;
      break;
    default:
      break;
  }
  return f;
}

// Source bytes to application form, appended to out. `last`: no source
// bytes follow. False when a character has no mapping.
bool ConvertWirePass(ConnectionHandle* conn, const ColumnInfo& c, WireStream& ws, const uint8_t* src,
                     size_t size, bool last, std::vector<uint8_t>& out) {
  const SQLSMALLINT cType = ws.cType;
  const int wideMode = ws.wideMode;
  if (c.conversionType == kConvBinary) {
    static const char kHex[] = "0123456789ABCDEF";
    const bool wide = cType == SQL_C_WCHAR && wideMode == 1;
    const size_t at = out.size();
    out.resize(at + size * (wide ? 4 : 2));
    uint8_t* o = out.data() + at;
    for (size_t i = 0; i < size; ++i) {
      const uint8_t hi = uint8_t(kHex[src[i] >> 4]), lo = uint8_t(kHex[src[i] & 15]);
      if (wide) {
        o[0] = hi; o[1] = 0; o[2] = lo; o[3] = 0;
        o += 4;
      } else {
        o[0] = hi; o[1] = lo;
        o += 2;
      }
    }
    return true;
  }
  std::vector<uint8_t>& utf16 = ThreadScratch().source;
  if (c.conversionType == kConvChar) {
    utf16.resize(size * 2 + 8);
    if (ws.converter) {
      auto* cnv = static_cast<UConverter*>(ws.converter.get());
      UErrorCode e = U_ZERO_ERROR;
      UChar* t = reinterpret_cast<UChar*>(utf16.data());
      UChar* const t0 = t;
      const char* from = reinterpret_cast<const char*>(src);
      ucnv_toUnicode(cnv, &t, t0 + utf16.size() / 2, &from, from + size, nullptr, last ? 1 : 0, &e);
      if (U_FAILURE(e)) return false;
      utf16.resize(size_t(t - t0) * 2);
    } else if (conn->serverConverter != nullptr) {
      UErrorCode e = U_ZERO_ERROR;
      const int32_t n = ucnv_toUChars(conn->serverConverter, reinterpret_cast<UChar*>(utf16.data()),
                                      int32_t(utf16.size() / 2), reinterpret_cast<const char*>(src),
                                      int32_t(size), &e);
      if (U_FAILURE(e)) return false;
      utf16.resize(size_t(n) * 2);
    } else {
      for (size_t i = 0; i < size; ++i) {
        utf16[2 * i] = src[i];
        utf16[2 * i + 1] = 0;
      }
      utf16.resize(size * 2);
    }
  } else {
    utf16.assign(src, src + size);
  }
  std::vector<uint8_t>& made = ThreadScratch().converted;
  if (!TextToApplication(conn, wideMode, utf16, cType, made)) return false;
  out.insert(out.end(), made.begin(), made.end());
  return true;
}

// At most `room` bytes of converted text from `from`, cut on a whole
// character of the application's form.
int64_t CutPiece(const uint8_t* from, int64_t size, int64_t room, SQLSMALLINT cType, int wideMode) {
  int64_t n = std::min(size, room);
  if (n < size) {
    if (cType == SQL_C_WCHAR && wideMode == 1) n &= ~int64_t(1);
    if (cType == SQL_C_WCHAR && wideMode != 1)
      while (n > 0 && (from[n] & 0xC0) == 0x80) --n;
  }
  return n;
}

// The next piece of a long value still on the wire into target. bound: the
// first piece for a bound column, read synchronously as the fetch reads.
[[gnu::noinline]] int ReadFromWire(StatementHandle* stmt, CurrentRow& row, int column, SQLSMALLINT cType,
                                   SQLPOINTER target, SQLLEN bufferLength, SQLLEN* lengthPtr,
                                   SQLLEN* indicatorPtr, int32_t rowNumber, bool bound = false) {
  ConnectionHandle* conn = stmt->connection;
  const ColumnInfo& c = row.columns[size_t(column)];
  if (cType == SQL_C_DEFAULT) cType = ColumnDefaultCType(conn, c);
  cType = ToInternalType(cType);
  if (cType != SQL_C_CHAR && cType != SQL_C_WCHAR && cType != SQL_C_BINARY) return kNoPiece;
  const int src = c.conversionType;
  if (src != kConvBinary && src != kConvChar && src != kConvWChar) return kNoPiece;
  const int wideMode = conn->applicationWideCharMode == 1 ? 1 : 2;
  WireStream& ws = row.stream;
  if (ws.column != column) {
    if (row.taken[size_t(column)] != 0) return kNoPiece;
    ResetWireStream(ws);
    ws.column = column;
    ws.cType = cType;
    ws.wideMode = int16_t(wideMode);
    // A code page of several bytes a character: the converter keeps a
    // character split between two reads.
    if (src == kConvChar && cType != SQL_C_BINARY && !SingleByteCharset(conn->serverConverter)) {
      UErrorCode e = U_ZERO_ERROR;
      ws.converter.reset(ucnv_clone(conn->serverConverter, &e));
      if (U_FAILURE(e) || !ws.converter) {
        ws.converter.release();
        PostDiagMessageAt(stmt, kMsgOutOfMemory, rowNumber, column + 1);
        return SQL_ERROR;
      }
    }
  } else if (ws.cType != cType || ws.wideMode != wideMode) {
    // The rest of a value goes in the type its first piece was read as.
    PostDiagMessageAt(stmt, kMsgConvNotSupported, rowNumber, column + 1);
    return SQL_ERROR;
  }
  if (bufferLength < 0) {
    PostDiagMessage(stmt, 20165);
    return SQL_ERROR;
  }
  const WireForm form = WireFormOf(conn, c, cType, wideMode);
  const int term = TerminatorBytes(wideMode, cType);
  const bool toBuffer = target != nullptr && bufferLength > 0;
  auto* dst = static_cast<uint8_t*>(target);
  const int64_t room = toBuffer ? std::max<int64_t>(0, int64_t(bufferLength) - term) : 0;
  // What is left before this call, in application bytes (-1: unknown).
  const int64_t pendingLeft = int64_t(ws.pending.size() - ws.pendingPos);
  int64_t left = form.perByte2 != 0 && ws.heldSource.empty()
                     ? pendingLeft + row.openLeft * form.perByte2 / 2
                     : -1;
  int64_t n = 0;
  if (ws.paused) {
    // The repeat of a call that waited for bytes fills on the same buffer.
    n = std::min(ws.pausedFilled, room);
    left = ws.pausedLeft;
    ws.paused = false;
  }
  // Asynchronously, a read takes only the bytes that have come; with none
  // the call answers SQL_STILL_EXECUTING and its repeat goes on.
  const bool async = !bound && IsStatementActive(stmt) == 1;
  const auto pause = [&]() {
    ws.paused = true;
    ws.pausedFilled = n;
    ws.pausedLeft = left;
    return AwaitMoreReplyBytes(stmt, kPendingGetData);
  };
  for (;;) {
    if (ws.pendingPos < ws.pending.size()) {
      const int64_t k = CutPiece(ws.pending.data() + ws.pendingPos, int64_t(ws.pending.size() - ws.pendingPos),
                                 room - n, cType, wideMode);
      if (k > 0) std::memcpy(dst + n, ws.pending.data() + ws.pendingPos, size_t(k));
      n += k;
      ws.pendingPos += size_t(k);
      if (ws.pendingPos < ws.pending.size()) break;  // the buffer is full
      ws.pending.clear();
      ws.pendingPos = 0;
    }
    if (n >= room || (row.openLeft == 0 && ws.heldSource.empty())) break;
    const int64_t want = room - n;
    if (form.copy) {
      // Straight into the application's buffer; UTF-16 in whole units.
      int64_t take = std::min(want, row.openLeft);
      if (src == kConvWChar && cType == SQL_C_WCHAR && take < row.openLeft) take &= ~int64_t(1);
      if (take == 0) break;
      if (async) {
        int64_t got = 0;
        if (ReadOpenBytesReady(stmt, row, dst + n, take, &got) != 0) return SQL_ERROR;
        n += got;
        if (got == 0) return pause();
        continue;
      }
      if (ReadOpenBytes(stmt, row, dst + n, take) != 0) return SQL_ERROR;
      n += take;
      continue;
    }
    // A pass of source bytes sized to what the buffer still takes.
    const int64_t perByte2 = form.perByte2 != 0 ? form.perByte2 : 2;
    int64_t take = std::min(row.openLeft, std::clamp<int64_t>(want * 2 / perByte2, 64, kWirePass));
    std::vector<uint8_t>& in = ws.heldSource;
    const size_t at = in.size();
    in.resize(at + size_t(take));
    if (async) {
      int64_t got = 0;
      const int rc = ReadOpenBytesReady(stmt, row, in.data() + at, take, &got);
      in.resize(at + size_t(got));
      if (rc != 0) return SQL_ERROR;
      if (got == 0) return pause();
    } else if (ReadOpenBytes(stmt, row, in.data() + at, take) != 0) {
      return SQL_ERROR;
    }
    const bool last = row.openLeft == 0;
    size_t use = in.size();
    if (src == kConvWChar && !last) {
      // Whole UTF-16 units, and a pair's first half waits for its second.
      use &= ~size_t(1);
      if (use >= 2) {
        const uint32_t u = uint32_t(in[use - 2] | (in[use - 1] << 8));
        if (u >= 0xD800 && u < 0xDC00) use -= 2;
      }
    }
    // Straight into the buffer when the pass is 7-bit text that needs no
    // more than widening.
    const bool ascii = src == kConvChar && cType != SQL_C_BINARY && IsAscii(ValueBytes(in.data(), use)) &&
                       (cType == SQL_C_CHAR ? AsciiPassesThrough(conn)
                                            : ServerKeepsAscii(conn)) &&
                       !ws.converter;
    if (ascii && int64_t(use) * (cType == SQL_C_WCHAR && wideMode == 1 ? 2 : 1) <= want) {
      if (cType == SQL_C_WCHAR && wideMode == 1) {
        WidenAscii(dst + n, in.data(), use);
        n += int64_t(use) * 2;
      } else {
        std::memcpy(dst + n, in.data(), use);
        n += int64_t(use);
      }
    } else {
      ws.pending.clear();
      ws.pendingPos = 0;
      if (!ConvertWirePass(conn, c, ws, in.data(), use, last && use == in.size(), ws.pending)) {
        PostDiagMessageAt(stmt, kMsgConvCodePageUnmappable, rowNumber, column + 1);
        return SQL_ERROR;
      }
    }
    in.erase(in.begin(), in.begin() + long(use));
    if (last && !in.empty()) {
      // A value that ends in half a character: what is left converted as it is.
      std::vector<uint8_t> rest;
      rest.swap(in);
      if (!ConvertWirePass(conn, c, ws, rest.data(), rest.size(), true, ws.pending)) {
        PostDiagMessageAt(stmt, kMsgConvCodePageUnmappable, rowNumber, column + 1);
        return SQL_ERROR;
      }
    }
  }
  if (toBuffer)
    for (int i = 0; i < term && n + i < bufferLength; ++i) dst[n + i] = 0;
  ws.handedOut += n;
  row.taken[size_t(column)] = ws.handedOut;
  const bool finished = row.openLeft == 0 && ws.heldSource.empty() && ws.pendingPos >= ws.pending.size();
  if (indicatorPtr != nullptr && indicatorPtr != lengthPtr) StoreLength(indicatorPtr, 0);
  if (finished) {
    if (lengthPtr != nullptr) StoreLength(lengthPtr, SQLLEN(n));
    row.done[size_t(column)] = kColumnDone;
    ResetWireStream(ws);
    return SQL_SUCCESS;
  }
  if (lengthPtr != nullptr) StoreLength(lengthPtr, left >= 0 ? SQLLEN(left) : SQLLEN(SQL_NO_TOTAL));
  PostDiagMessageAt(stmt, kMsgTruncated, rowNumber, column + 1);
  return SQL_SUCCESS_WITH_INFO;
}

// Replaces a column's value by itself padded to size with fill bytes, for
// every further read of the row. TDS 4.2 sends a nullable CHAR or BINARY
// column as VARCHAR or VARBINARY without its trailing blanks or zeros: such
// a value is padded back to the column's size.
[[gnu::noinline]] void PadValueTo(CurrentRow& row, int column, size_t size, uint8_t fill) {
  const ValueBytes& v = *row.values[size_t(column)];
  std::vector<uint8_t> padded(v.begin(), v.end());
  padded.resize(size, fill);
  // The column's own storage slot holds it (the value may have been there:
  // it was copied first).
  if (row.storage.size() < row.columns.size()) row.storage.resize(row.columns.size());
  ValueStore& slot = row.storage[size_t(column)];
  if (!slot.Grow(padded.size(), padded.size())) return;  // out of memory: the value stays as sent
  std::memcpy(slot.data(), padded.data(), padded.size());
  row.values[size_t(column)] = RowValue(ValueBytes(slot.data(), padded.size()));
}

namespace {

// A CHAR or BINARY column TDS 4.2 sent as VARCHAR or VARBINARY: a shorter
// value is padded back to the column's size.
bool SentUnpadded(const ColumnInfo& c) {
  return (c.tdsType == kTdsVarChar || c.tdsType == kTdsVarBinary) &&
         (c.head.type == SQL_CHAR || c.head.type == SQL_BINARY) && c.tdsMaxLength <= 255;
}

// A VARBINARY column whose shorter values PadVarbinary pads.
bool PadsVarbinary(const StatementHandle* stmt, const ColumnInfo& c) {
  return stmt->connection->padVarbinary == 1 && c.head.type == SQL_VARBINARY &&
         !(stmt->kindFlags & kKindCatalogProcedure);
}

// The direct reads of a non-null value (cType in its internal form):
// kNoPiece when neither takes it and it goes the general way.
[[gnu::always_inline]] inline int DirectRead(StatementHandle* stmt, CurrentRow& row, int column, ValueBytes value,
                                             SQLSMALLINT cType, int wideMode, SQLPOINTER target,
                                             SQLLEN bufferLength, SQLLEN* lengthPtr, SQLLEN* indicatorPtr,
                                             bool piecewise, int32_t rowNumber) {
  const ColumnInfo& c = row.columns[size_t(column)];
  if (cType == SQL_C_CHAR || cType == SQL_C_WCHAR || cType == SQL_C_BINARY) {
    TextRoom room;
    const Bytes b = DirectTextRead(stmt->connection, c, value, cType, wideMode, room);
    if (b.data != nullptr)
      return HandOut(stmt, row, column, cType, wideMode, b.data, int32_t(b.size), target, bufferLength,
                     lengthPtr, indicatorPtr, piecewise, rowNumber);
  } else if (target != nullptr) {
    int32_t out = 0;
    if (DirectFixedRead(c, value, cType, target, out)) {
      if (lengthPtr != nullptr) StoreLength(lengthPtr, out);
      if (indicatorPtr != nullptr && indicatorPtr != lengthPtr) StoreLength(indicatorPtr, 0);
      row.done[size_t(column)] = 1;
      return SQL_SUCCESS;
    }
  }
  return kNoPiece;
}

}  // namespace

int ReadColumnValue(StatementHandle* stmt, CurrentRow& row, int column, SQLSMALLINT cType,
                    SQLPOINTER target, SQLLEN bufferLength, SQLLEN* lengthPtr, SQLLEN* indicatorPtr,
                    bool piecewise, int32_t rowNumber, const DescRecordHead* ardRecord) {
  if (piecewise && row.open >= 0) [[unlikely]] {
    // The row stops at a long value still on the wire. Asynchronously the
    // reads below take only the bytes that have come; until the rest comes
    // the call answers SQL_STILL_EXECUTING and its repeat goes on.
    const bool async = IsStatementActive(stmt) == 1;
    if (row.open < column) {
      const int rc = async ? AdvanceRowToReady(stmt, row, column) : AdvanceRowTo(stmt, row, column);
      if (rc == 2) return AwaitMoreReplyBytes(stmt, kPendingGetData);
      if (rc != 0) return SQL_ERROR;
    }
    if (row.done[size_t(column)] == kColumnPassed) {
      PostDiagMessageAt(stmt, kMsgBadDescriptorIndex, rowNumber, column + 1);
      return SQL_ERROR;
    }
    if (row.open == column && !row.done[size_t(column)]) {
      const int rc = ReadFromWire(stmt, row, column, cType, target, bufferLength, lengthPtr, indicatorPtr,
                                  rowNumber);
      if (rc != kNoPiece) return rc;
      // Other targets take the value whole.
      const int whole = async ? ReadOpenValueReady(stmt, row) : ReadOpenValueWhole(stmt, row);
      if (whole == 2) return AwaitMoreReplyBytes(stmt, kPendingGetData);
      if (whole != 0) return SQL_ERROR;
    }
  }
  const RowValue& value = row.values[size_t(column)];
  if (piecewise) {
    if (row.done[size_t(column)]) {
      // A value the wire has moved past (a bound long value read into its
      // buffer) cannot be read again.
      if (row.done[size_t(column)] != kColumnPassed) return SQL_NO_DATA;
      PostDiagMessageAt(stmt, kMsgBadDescriptorIndex, rowNumber, column + 1);
      return SQL_ERROR;
    }
    if (value && value->size() > kLongValue) {
      const int rc = ReadLongPiece(stmt, row, column, cType, target, bufferLength, lengthPtr, indicatorPtr,
                                   rowNumber);
      if (rc != kNoPiece) return rc;
    }
  }
  if (!value) {
    row.done[size_t(column)] = 1;
    if (indicatorPtr == nullptr) {
      PostDiagMessageAt(stmt, kMsgNeedIndicator, rowNumber, column + 1);
      return SQL_ERROR;
    }
    StoreLength(indicatorPtr, SQL_NULL_DATA);
    return SQL_SUCCESS;
  }
  const ColumnInfo& c = row.columns[size_t(column)];
  if (SentUnpadded(c) && value->size() < size_t(c.tdsMaxLength)) [[unlikely]]
    PadValueTo(row, column, size_t(c.tdsMaxLength), c.head.type == SQL_CHAR ? uint8_t(' ') : uint8_t(0));
  if (cType == SQL_C_DEFAULT) cType = ColumnDefaultCType(stmt->connection, c);
  cType = ToInternalType(cType);  // bound columns may carry the ODBC 3 codes
  if (PadsVarbinary(stmt, c) && row.taken[size_t(column)] == 0) [[unlikely]] {
    // PadVarbinary: a shorter value is handed out padded with zero bytes to
    // its column's size, or to the target's when that is smaller.
    const int64_t size = int64_t(value->size());
    const bool target = cType == SQL_C_CHAR || cType == SQL_C_WCHAR || (cType == SQL_C_BINARY && bufferLength > size);
    const int64_t pad = std::min<int64_t>(bufferLength, c.tdsMaxLength) - size;
    if (target && size > 0 && pad > 0 && pad <= 254) PadValueTo(row, column, size_t(size + pad), 0);
  }
  const int wideMode = stmt->connection->applicationWideCharMode == 1 ? 1 : 2;
  // The direct reads skip the conversion trace, so tracing turns them off.
  if (gDirectReads.load(std::memory_order_relaxed) && ConversionTraceLevel() == 0) {
    const int rc = DirectRead(stmt, row, column, *value, cType, wideMode, target, bufferLength, lengthPtr,
                              indicatorPtr, piecewise, rowNumber);
    if (rc != kNoPiece) return rc;
  }
  return ConvertValue(stmt, row, column, cType, wideMode, target, bufferLength, lengthPtr, indicatorPtr,
                      piecewise, rowNumber, ardRecord);
}

namespace {

bool IsBinaryTds(uint8_t t) {
  return t == kTdsImage || t == kTdsVarBinary || t == kTdsBinary || t == kTdsBigVarBinary || t == kTdsBigBinary;
}
bool IsDateTimeTds(uint8_t t) { return t == kTdsDateTim4 || t == kTdsDateTime || t == kTdsDateTimN; }
bool IsTextTds(uint8_t t) {
  return t == kTdsText || t == kTdsVarChar || t == kTdsChar || t == kTdsNText || t == kTdsBigVarChar ||
         t == kTdsBigChar || t == kTdsNVarChar || t == kTdsNChar;
}
bool IsExactNumberTds(uint8_t t) {
  return t == kTdsIntN || t == kTdsInt1 || t == kTdsInt2 || t == kTdsInt4 || t == kTdsInt8 || t == kTdsMoney ||
         t == kTdsMoneyN || t == kTdsMoney4 || t == kTdsDecimalN || t == kTdsNumericN;
}

}  // namespace

uint16_t CheckTypeConversion(uint8_t tdsType, int cType) {
  switch (cType) {
    case SQL_C_CHAR: case SQL_C_WCHAR: case SQL_C_BINARY: case SQL_C_DEFAULT:
      return 0;
    case SQL_C_NUMERIC: case SQL_C_LONG: case SQL_C_SHORT: case SQL_C_FLOAT: case SQL_C_DOUBLE:
    case SQL_C_SLONG: case SQL_C_ULONG: case SQL_C_SSHORT: case SQL_C_USHORT: case SQL_C_STINYINT:
    case SQL_C_UTINYINT: case SQL_C_SBIGINT: case SQL_C_UBIGINT: case SQL_C_BIT: case SQL_C_TINYINT:
    case SQL_BIGINT:
      return IsBinaryTds(tdsType) || IsDateTimeTds(tdsType) ? kMsgConvNotSupported : 0;
    case SQL_C_DATE: case SQL_C_TIME: case SQL_C_TIMESTAMP:
      return IsTextTds(tdsType) || IsDateTimeTds(tdsType) ? 0 : kMsgConvNotSupported;
    case SQL_C_GUID:
      return IsTextTds(tdsType) || tdsType == kTdsGuid ? 0 : kMsgConvNotSupported;
    default:
      break;
  }
  // Interval codes: 13..18 hold one field, 19..25 several.
  if (cType >= 13 && cType <= 18)
    return IsTextTds(tdsType) || IsExactNumberTds(tdsType) ? 0 : kMsgConvNotSupported;
  if (cType >= 19 && cType <= 25) return IsTextTds(tdsType) ? 0 : kMsgConvNotSupported;
  return kMsgNotSupportedByServer;
}

namespace {
template <typename T>
T* BoundOffset(T* base, int64_t bytes) {
  return base == nullptr ? nullptr
                         : reinterpret_cast<T*>(reinterpret_cast<char*>(base) + bytes);
}
}  // namespace

namespace {

// How the rows of a fetch read a bound column, chosen when the plan is
// made. The planned reads take a non-null value of a common pair that fits
// its buffer straight from the received bytes, with no diagnostics to
// post; every other value (null, too long, not 7-bit text, ...) goes to
// ReadBoundValue, which reads it as an unplanned one would be.
enum BoundRead : uint8_t {
  kReadGeneral,  // ReadColumnValue (padding, the conversion trace, direct reads off)
  kReadDirect,   // DirectRead, else the conversion
  kReadCopy4,    // 4-byte numbers to their own C type
  kReadCopy8,    // 8-byte numbers to their own C type
  kReadFixed,    // DirectFixedRead: datetimes, whole decimals
  kReadBinary,   // the received bytes to a binary buffer
  kReadAscii,    // 7-bit narrow text to a one-byte-terminated text buffer
  kReadUtf16,    // UTF-16 text to UTF-16 wide buffers
  kReadDecimal,  // decimal and numeric to one-byte-terminated text
  kReadAsciiWide,    // 7-bit narrow text to UTF-16 wide buffers
  kReadDecimalWide,  // decimal and numeric to UTF-16 wide buffers
};

// The planned read of a column: the same pairs DirectRead takes, so the
// same results. type: the internal C type.
[[gnu::always_inline]] inline uint8_t ChooseBoundRead(const ConnectionHandle* conn, const ColumnInfo& c,
                                                     const BoundColumnPlan& p, int wideMode) {
  const SQLSMALLINT type = p.internalType;
  if (p.data == nullptr || p.bufferLength < 0) return kReadDirect;
  // Narrow text, or UTF-8 in wide buffers: one terminating byte.
  const bool narrowText = type == SQL_C_CHAR || (type == SQL_C_WCHAR && wideMode != 1);
  switch (c.conversionType) {
    case kConvSLong:
      return type == SQL_C_SLONG || type == SQL_C_LONG ? kReadCopy4 : kReadDirect;
    case kConvReal:
      return type == SQL_C_FLOAT ? kReadCopy4 : kReadDirect;
    case kConvSBigInt:
      return type == SQL_C_SBIGINT ? kReadCopy8 : kReadDirect;
    case kConvDouble:
      return type == SQL_C_DOUBLE ? kReadCopy8 : kReadDirect;
    case kConvServerDateTime:
      return type == SQL_C_TIMESTAMP ? kReadFixed : kReadDirect;
    case kConvNumeric:
      if (narrowText) return kReadDecimal;
      if (type == SQL_C_WCHAR) return kReadDecimalWide;
      return type == SQL_C_SBIGINT || type == SQL_C_SLONG || type == SQL_C_LONG ? kReadFixed : kReadDirect;
    case kConvBinary:
      return type == SQL_C_BINARY ? kReadBinary : kReadDirect;
    case kConvChar:
      if (type == SQL_C_BINARY) return kReadBinary;
      if (type == SQL_C_CHAR) return AsciiPassesThrough(conn) ? kReadAscii : kReadDirect;
      if (!ServerKeepsAscii(conn)) return kReadDirect;
      return narrowText ? kReadAscii : type == SQL_C_WCHAR ? kReadAsciiWide : kReadDirect;
    case kConvWChar:
      return type == SQL_C_WCHAR && wideMode == 1 ? kReadUtf16 : kReadDirect;
    default:
      return kReadDirect;
  }
}

// Copies text or binary bytes with `term` zero bytes after them when they
// fit the buffer with those.
[[gnu::always_inline]] inline bool CopyIfFits(char* data, SQLLEN bufferLength, const uint8_t* bytes, size_t n,
                                              int term) {
  if (int64_t(n) + term > bufferLength) return false;
  if (n > 0) std::memcpy(data, bytes, n);  // an empty value may have no bytes at all
  if (term > 0) data[n] = 0;
  if (term > 1) data[n + 1] = 0;
  return true;
}

// 7-bit bytes widened to UTF-16, with a two-byte terminator, when they fit
// the buffer with it.
[[gnu::always_inline]] inline bool WidenIfFits(char* data, SQLLEN bufferLength, const uint8_t* bytes, size_t n) {
  if (int64_t(n) * 2 + 2 > bufferLength) return false;
  WidenAscii(reinterpret_cast<uint8_t*>(data), bytes, n);
  data[2 * n] = data[2 * n + 1] = 0;
  return true;
}

// Row i's value of a bound column by its planned read: the bytes written
// (before any terminator), or -1 when the read does not take the value
// (nothing is written then).
[[gnu::always_inline]] inline int64_t ReadPlannedValue(const CurrentRow& row, const BoundColumnPlan& p,
                                                       uint32_t i) {
  constexpr int64_t kNotTaken = -1;
  if (p.read <= kReadDirect) return kNotTaken;
  const RowValue& value = row.values[size_t(p.column)];
  if (!value) return kNotTaken;
  const ValueBytes v = *value;
  char* const data = p.data + p.dataStride * int64_t(i);
  size_t n = v.size();
  switch (p.read) {
    case kReadCopy4:
      if (n != 4) return kNotTaken;
      std::memcpy(data, v.data(), 4);
      break;
    case kReadCopy8:
      if (n != 8) return kNotTaken;
      std::memcpy(data, v.data(), 8);
      break;
    case kReadFixed: {
      int32_t out = 0;
      if (!DirectFixedRead(row.columns[size_t(p.column)], v, p.internalType, data, out)) return kNotTaken;
      n = size_t(out);
      break;
    }
    case kReadBinary:
      if (!CopyIfFits(data, p.bufferLength, v.data(), n, 0)) return kNotTaken;
      break;
    case kReadAscii:
      if (!IsAscii(v) || !CopyIfFits(data, p.bufferLength, v.data(), n, 1)) return kNotTaken;
      break;
    case kReadUtf16:
      if (n % 2 != 0 || !CopyIfFits(data, p.bufferLength, v.data(), n, 2)) return kNotTaken;
      break;
    case kReadAsciiWide:
      if (!IsAscii(v) || !WidenIfFits(data, p.bufferLength, v.data(), n)) return kNotTaken;
      n *= 2;
      break;
    case kReadDecimal:
    case kReadDecimalWide: {
      char text[96];
      const int k = DecimalText(row.columns[size_t(p.column)], v, text);
      if (k < 0) return kNotTaken;
      const auto* bytes = reinterpret_cast<const uint8_t*>(text);
      const bool wide = p.read == kReadDecimalWide;
      if (!(wide ? WidenIfFits(data, p.bufferLength, bytes, size_t(k))
                 : CopyIfFits(data, p.bufferLength, bytes, size_t(k), 1)))
        return kNotTaken;
      n = size_t(k) * (wide ? 2 : 1);
      break;
    }
    default:
      return kNotTaken;
  }
  SQLLEN* const length = BoundOffset(p.length, p.lengthStride * int64_t(i));
  SQLLEN* const indicator = BoundOffset(p.indicator, p.lengthStride * int64_t(i));
  if (length != nullptr) StoreLength(length, SQLLEN(n));
  if (indicator != nullptr && indicator != length) StoreLength(indicator, 0);
  return int64_t(n);
}

// The bound columns of the row descriptor, their buffers at element 0 and
// the read each value may take.
void PlanBoundRow(StatementHandle* stmt, const CurrentRow& row, int columnLimit, BoundRowPlan& plan) {
  const DescriptorHandle* ard = stmt->currentArd != nullptr ? stmt->currentArd : &stmt->ard;
  const int count = std::min<int>(DescRecordCount(ard), std::min<int>(columnLimit, int(row.columns.size())));
  const int64_t offset = ard->bindOffsetPtr != nullptr ? *ard->bindOffsetPtr : 0;
  const ConnectionHandle* conn = stmt->connection;
  const bool directReads = gDirectReads.load(std::memory_order_relaxed) && ConversionTraceLevel() == 0;
  plan.ard = ard;
  plan.recordStamp = ard->recordStamp;
  plan.columnStamp = row.columns.stamp();
  plan.bindType = ard->bindType;
  plan.bindOffsetPtr = ard->bindOffsetPtr;
  plan.offset = offset;
  plan.columnLimit = columnLimit;
  plan.padVarbinary = conn->padVarbinary;
  plan.applicationWideCharMode = conn->applicationWideCharMode;
  plan.fetchTimeWithFractionAsTime = conn->fetchTimeWithFractionAsTime;
  plan.applicationIsAnsi = conn->applicationIsAnsi;
  plan.catalogProcedure = stmt->kindFlags & kKindCatalogProcedure;
  plan.directReads = directReads;
  plan.wideMode = conn->applicationWideCharMode == 1 ? 1 : 2;
  plan.reach = count;
  plan.count = 0;
  plan.more.clear();
  if (count > int(std::size(plan.few))) plan.more.resize(size_t(count));
  plan.columns = count > int(std::size(plan.few)) ? plan.more.data() : plan.few;
  for (int col = 1; col <= count; ++col) {
    const AppDescRecord* rec = AppRecordAt(ard, col);
    if (rec == nullptr || (rec->dataPtr == nullptr && rec->indicatorPtr == nullptr &&
                           rec->octetLengthPtr == nullptr))
      continue;
    const ColumnInfo& c = row.columns[size_t(col - 1)];
    int16_t type = rec->head.type;
    if (type == SQL_C_DEFAULT) type = ColumnDefaultCType(conn, c);
    BoundColumnPlan& p = plan.columns[plan.count++];
    p.column = col - 1;
    p.record = &rec->head;
    // Arrays of fixed-size types step by the type's size: the buffer length
    // the application gave is ignored for them.
    p.dataStride = ard->bindType == SQL_BIND_BY_COLUMN ? BoundElementSize(type, rec->head.octetLength)
                                                       : int64_t(ard->bindType);
    p.lengthStride = ard->bindType == SQL_BIND_BY_COLUMN ? int64_t(sizeof(SQLLEN)) : int64_t(ard->bindType);
    p.data = BoundOffset(static_cast<char*>(rec->dataPtr), offset);
    p.length = BoundOffset(rec->octetLengthPtr, offset);
    p.indicator = BoundOffset(rec->indicatorPtr, offset);
    p.bufferLength = rec->head.octetLength;
    p.cType = SQLSMALLINT(ToConciseType(rec->head.type));
    p.internalType = ToInternalType(type);
    // Values that may be padded go the general way, which pads them.
    const bool mayPad = SentUnpadded(c) || PadsVarbinary(stmt, c);
    p.read = !directReads || mayPad ? uint8_t(kReadGeneral) : ChooseBoundRead(conn, c, p, plan.wideMode);
  }
  plan.serverConverter = conn->serverConverter;
  plan.clientConverter = conn->clientConverter;
  plan.ready = true;
}

// Whether plan was worked out from what the statement and row hold now.
bool PlanCurrent(const StatementHandle* stmt, const CurrentRow& row, int columnLimit, const BoundRowPlan& plan) {
  const DescriptorHandle* ard = stmt->currentArd != nullptr ? stmt->currentArd : &stmt->ard;
  const ConnectionHandle* conn = stmt->connection;
  return plan.ready && plan.ard == ard && plan.recordStamp == ard->recordStamp &&
         plan.columnStamp == row.columns.stamp() && plan.bindType == ard->bindType &&
         plan.bindOffsetPtr == ard->bindOffsetPtr &&
         plan.offset == (ard->bindOffsetPtr != nullptr ? *ard->bindOffsetPtr : 0) &&
         plan.columnLimit == columnLimit && plan.padVarbinary == conn->padVarbinary &&
         plan.applicationWideCharMode == conn->applicationWideCharMode &&
         plan.fetchTimeWithFractionAsTime == conn->fetchTimeWithFractionAsTime &&
         plan.applicationIsAnsi == conn->applicationIsAnsi &&
         plan.catalogProcedure == (stmt->kindFlags & kKindCatalogProcedure) &&
         plan.directReads == (gDirectReads.load(std::memory_order_relaxed) && ConversionTraceLevel() == 0) &&
         plan.serverConverter == conn->serverConverter && plan.clientConverter == conn->clientConverter;
}

// One bound value the planned read did not take: the direct reads where
// they take it, else the general one.
[[gnu::noinline]] int ReadBoundValue(StatementHandle* stmt, CurrentRow& row, BoundRowPlan& plan,
                                     const BoundColumnPlan& p, uint32_t i) {
  void* data = p.data == nullptr ? nullptr : p.data + p.dataStride * int64_t(i);
  SQLLEN* length = BoundOffset(p.length, p.lengthStride * int64_t(i));
  SQLLEN* indicator = BoundOffset(p.indicator, p.lengthStride * int64_t(i));
  const RowValue& value = row.values[size_t(p.column)];
  if (p.read != kReadGeneral && value) {
    // What the general read would work out first is planned: a value the
    // direct reads do not take goes straight to the conversion.
    const int rc = DirectRead(stmt, row, p.column, *value, p.internalType, plan.wideMode, data, p.bufferLength,
                              length, indicator, false, int32_t(i + 1));
    if (rc != kNoPiece) return rc;
    return ConvertValue(stmt, row, p.column, p.internalType, plan.wideMode, data, p.bufferLength, length,
                        indicator, false, int32_t(i + 1), p.record);
  }
  return ReadColumnValue(stmt, row, p.column, p.cType, data, p.bufferLength, length, indicator, false,
                         int32_t(i + 1), p.record);
}

// A bound column whose long value is still on the wire: the part that fits
// its buffer is read into it and the rest passed over on the wire, so that
// no more of the value than the buffer takes is ever held (the length and
// the truncation are reported as SQLGetData reports them). kNoPiece when
// the target takes the value whole (nothing read then).
int StreamBoundValue(StatementHandle* stmt, CurrentRow& row, const BoundColumnPlan& p, uint32_t i) {
  if (p.data == nullptr || p.bufferLength <= 0) return kNoPiece;
  SQLLEN* length = BoundOffset(p.length, p.lengthStride * int64_t(i));
  SQLLEN* indicator = BoundOffset(p.indicator, p.lengthStride * int64_t(i));
  const int rc = ReadFromWire(stmt, row, p.column, p.cType, p.data + p.dataStride * int64_t(i), p.bufferLength,
                              length, indicator, int32_t(i + 1), true);
  if (rc == kNoPiece) return kNoPiece;
  // A failed read has given the row up; otherwise the wire moves past the
  // rest of the value, which no later call can read again.
  if (row.open == p.column && AdvanceRowTo(stmt, row, p.column + 1) != 0) return SQL_ERROR;
  if (row.present) row.done[size_t(p.column)] = kColumnPassed;
  return rc;
}

// FillBoundRow for a row that stops at a long value still on the wire.
// Unbound long values before a bound column are read whole, as before it;
// bound ones are streamed into their buffers.
[[gnu::cold, gnu::noinline]] int FillRowWithOpenValues(StatementHandle* stmt, CurrentRow& row, uint32_t i,
                                                       BoundRowPlan& plan) {
  int rc = SQL_SUCCESS;
  for (int k = 0; k < plan.count; ++k) {
    const BoundColumnPlan& p = plan.columns[k];
    while (row.open >= 0 && row.open < p.column)
      if (ReadOpenValueWhole(stmt, row) != 0) return SQL_ERROR;
    int r = kNoPiece;
    if (row.open == p.column) {
      r = StreamBoundValue(stmt, row, p, i);
      if (!row.present) return SQL_ERROR;
      if (r == kNoPiece && ReadOpenValueWhole(stmt, row) != 0) return SQL_ERROR;
    }
    if (r == kNoPiece) {
      if (ReadPlannedValue(row, p, i) >= 0) continue;
      r = ReadBoundValue(stmt, row, plan, p, i);
      row.done[size_t(p.column)] = 0;
      row.taken[size_t(p.column)] = 0;
    }
    rc = CombineReturnCodes(rc, r);
  }
  return rc;
}

}  // namespace

int FillBoundRow(StatementHandle* stmt, CurrentRow& row, uint32_t i, int columnLimit, BoundRowPlan& plan) {
  if (!PlanCurrent(stmt, row, columnLimit, plan)) [[unlikely]]
    PlanBoundRow(stmt, row, columnLimit, plan);
  // A long value still on the wire among the bound columns.
  if (row.open >= 0 && row.open < plan.reach) [[unlikely]]
    return FillRowWithOpenValues(stmt, row, i, plan);
  int rc = SQL_SUCCESS;
  for (int k = 0; k < plan.count; ++k) {
    const BoundColumnPlan& p = plan.columns[k];
    if (ReadPlannedValue(row, p, i) >= 0) [[likely]]
      continue;
    const int r = ReadBoundValue(stmt, row, plan, p, i);
    if (r != SQL_SUCCESS) [[unlikely]]
      rc = (rc == SQL_ERROR || r == SQL_ERROR)                         ? SQL_ERROR
           : (rc == SQL_SUCCESS_WITH_INFO || r == SQL_SUCCESS_WITH_INFO) ? SQL_SUCCESS_WITH_INFO
                                                                         : SQL_SUCCESS;
    // A value read for the binding is read again from its start by SQLGetData.
    row.done[size_t(p.column)] = 0;
    row.taken[size_t(p.column)] = 0;
  }
  return rc;
}

int FillBoundRow(StatementHandle* stmt, CurrentRow& row, uint32_t i, int columnLimit) {
  if (BoundRowPlan* kept = StatementBoundRowPlan(stmt)) [[likely]]
    return FillBoundRow(stmt, row, i, columnLimit, *kept);
  BoundRowPlan local;  // out of memory for the kept one: a plan for this row alone
  return FillBoundRow(stmt, row, i, columnLimit, local);
}

BoundRowPlan* StatementBoundRowPlan(StatementHandle* stmt) {
  if (stmt->boundRowPlan == nullptr) {
    stmt->boundRowPlan = new (std::nothrow) BoundRowPlan();
    stmt->freeBoundRowPlan = [](void* plan) { delete static_cast<BoundRowPlan*>(plan); };
  }
  return static_cast<BoundRowPlan*>(stmt->boundRowPlan);
}

void ClearBoundRow(StatementHandle* stmt, uint32_t i, int columnLimit) {
  const DescriptorHandle* ard = stmt->currentArd != nullptr ? stmt->currentArd : &stmt->ard;
  const int count = std::min<int>(DescRecordCount(ard), columnLimit);
  const int64_t offset = ard->bindOffsetPtr != nullptr ? *ard->bindOffsetPtr : 0;
  for (int col = 1; col <= count; ++col) {
    const AppDescRecord* rec = AppRecordAt(ard, col);
    if (rec == nullptr) continue;
    const int64_t size = BoundElementSize(rec->head.type, rec->head.octetLength);
    const int64_t dataStride = ard->bindType == SQL_BIND_BY_COLUMN ? size : int64_t(ard->bindType);
    const int64_t lengthStride = ard->bindType == SQL_BIND_BY_COLUMN ? int64_t(sizeof(SQLLEN))
                                                                      : int64_t(ard->bindType);
    if (rec->dataPtr != nullptr && size > 0)
      std::memset(BoundOffset(static_cast<char*>(rec->dataPtr), offset + dataStride * i), 0, size_t(size));
    if (rec->octetLengthPtr != nullptr) *BoundOffset(rec->octetLengthPtr, offset + lengthStride * i) = SQL_NULL_DATA;
    if (rec->indicatorPtr != nullptr) *BoundOffset(rec->indicatorPtr, offset + lengthStride * i) = SQL_NULL_DATA;
  }
}

void SetDirectColumnReads(bool on) { gDirectReads.store(on, std::memory_order_relaxed); }

namespace {

// Column 0 on a keyset or static cursor: the current row's bookmark, its
// absolute number in the cursor as an 8-byte value. Not while the bookmark
// column is bound, nor without bookmarks or such a cursor.
int GetBookmarkColumn(StatementHandle* stmt, SQLPOINTER target, SQLLEN bufferLength, SQLLEN* lengthOrIndicator) {
  const DescriptorHandle* ard = stmt->currentArd != nullptr ? stmt->currentArd : &stmt->ard;
  const int64_t use = GetStatementAttributeValue(stmt, SQL_ATTR_USE_BOOKMARKS);
  if (ard->bookmark.dataPtr != nullptr || use == SQL_UB_OFF || !(stmt->flags & kStmtCursorOpen) ||
      (stmt->cursorTypeInEffect != SQL_CURSOR_KEYSET_DRIVEN && stmt->cursorTypeInEffect != SQL_CURSOR_STATIC)) {
    PostDiagMessageAt(stmt, kMsgBadDescriptorIndex, 1, 0);
    return SQL_ERROR;
  }
  if (use == SQL_UB_VARIABLE && bufferLength <= 7) {
    PostDiagMessageAt(stmt, kMsgRightTruncated, 1, 0);
    return SQL_ERROR;
  }
  if (stmt->resultState != kResultSet || StatementCurrentRow(stmt) == nullptr) {
    PostDiagMessage(stmt, kMsgInvalidCursorState);
    return SQL_ERROR;
  }
  const SQLUSMALLINT* status =
      (stmt->flags & kStmtExtendedFetchRowset) ? stmt->extendedFetchStatus : stmt->ird.arrayStatusPtr;
  if (status != nullptr && stmt->currentRowsetRow > 0) {
    const SQLUSMALLINT rowStatus = status[stmt->currentRowsetRow - 1];
    if (rowStatus == SQL_ROW_DELETED || rowStatus == SQL_ROW_ERROR) {
      PostDiagMessageAt(stmt, kMsgRowDeletedOrError, 1, 0);
      return SQL_ERROR;
    }
  }
  int64_t number = 0;
  const int rc = GetCursorRowInfo(stmt, &number);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return SQL_ERROR;
  if (number > stmt->highestBookmark) stmt->highestBookmark = number;
  uint8_t bytes[8];
  for (int k = 0; k < 8; ++k) bytes[k] = uint8_t(uint64_t(number) >> (8 * k));
  if (target != nullptr) std::memcpy(target, bytes, sizeof bytes);
  if (lengthOrIndicator != nullptr) *lengthOrIndicator = 8;
  return rc;
}

int GetColumnData(StatementHandle* stmt, SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target,
                  SQLLEN bufferLength, SQLLEN* lengthOrIndicator) {
  if (column == 0) return GetBookmarkColumn(stmt, target, bufferLength, lengthOrIndicator);
  // A row changed through the cursor since its fetch is read again first.
  const int refreshed = RefreshChangedCursorRow(stmt);
  if (refreshed == SQL_ERROR) return SQL_ERROR;
  CurrentRow* row = StatementCurrentRow(stmt);
  if (stmt->resultState != kResultSet || row == nullptr) {
    PostDiagMessage(stmt, kMsgInvalidCursorState);
    return SQL_ERROR;
  }
  if (column == 0 || column > row->columns.size()) {
    PostDiagMessageAt(stmt, kMsgBadDescriptorIndex, 1, column);
    return SQL_ERROR;
  }
  // SQL_ARD_TYPE reads the column as its row-descriptor record says: its
  // type, and the precision and scale of a NUMERIC or interval target.
  const DescRecordHead* ardRecord = nullptr;
  if (cType == SQL_ARD_TYPE) {
    DescriptorHandle* ard = stmt->currentArd != nullptr ? stmt->currentArd : &stmt->ard;
    const AppDescRecord* rec = column <= DescRecordCount(ard) ? AppRecordAt(static_cast<const DescriptorHandle*>(ard), column) : nullptr;
    if (rec == nullptr || rec->head.type == 0) {
      PostDiagMessageAt(stmt, kMsgBadDescriptorIndex, 1, column);
      return SQL_ERROR;
    }
    ardRecord = &rec->head;
    cType = rec->head.type;
  }
  // Inside the driver dates, times, timestamps and intervals go by their
  // internal codes, as descriptor records hold them.
  cType = ToInternalType(cType);
  if (const uint16_t m = CheckTypeConversion(row->columns[column - 1].tdsType, cType)) {
    PostDiagMessageAt(stmt, m, 1, column);
    return SQL_ERROR;
  }
  // A forward-only block cursor has its rows in the bound arrays only.
  const DescriptorHandle* ard = stmt->currentArd != nullptr ? stmt->currentArd : &stmt->ard;
  const bool extended = (stmt->flags & kStmtExtendedFetchRowset) != 0;
  const uint32_t rowset = extended ? ard->rowsetSize : ard->arraySize;
  if (rowset > 1 && stmt->cursorTypeRequested == SQL_CURSOR_FORWARD_ONLY &&
      (!ConnOdbc2(stmt->connection) || extended)) {
    PostDiagMessageAt(stmt, kMsgRowDeletedOrError, 1, column);
    return SQL_ERROR;
  }
  return ReadColumnValue(stmt, *row, column - 1, cType, target, bufferLength, lengthOrIndicator,
                         lengthOrIndicator, true, 1, ardRecord);
}

// SQLGetData's common call, read as a fetch reads a bound column: a short
// value not yet read of a forward-only result read row by row, of a pair
// the planned reads take, that fits the buffer. kNoPiece: the call goes
// the general way, which gives the same for the values read here.
[[gnu::always_inline]] inline int QuickColumnData(StatementHandle* stmt, SQLUSMALLINT column, SQLSMALLINT cType,
                                                 SQLPOINTER target, SQLLEN bufferLength, SQLLEN* lengthOrIndicator) {
  constexpr uint32_t kGeneralCases =
      kStmtAsyncPending | kStmtCancelRequested | kStmtCursorOpen | kStmtExtendedFetchRowset;
  if ((stmt->flags & kGeneralCases) || stmt->resultState != kResultSet || cType == SQL_C_DEFAULT ||
      cType == SQL_ARD_TYPE || target == nullptr)
    return kNoPiece;
  CurrentRow* row = StatementCurrentRow(stmt);
  if (row == nullptr || column == 0 || column > row->columns.size() || row->open >= 0) return kNoPiece;
  const size_t k = column - 1u;
  const RowValue& value = row->values[k];
  if (row->done[k] || row->taken[k] || !value || value->size() > kLongValue) return kNoPiece;
  const DescriptorHandle* ard = stmt->currentArd != nullptr ? stmt->currentArd : &stmt->ard;
  const ColumnInfo& c = row->columns[k];
  if (ard->arraySize > 1 || SentUnpadded(c) || PadsVarbinary(stmt, c) ||
      !gDirectReads.load(std::memory_order_relaxed) || ConversionTraceLevel() != 0)
    return kNoPiece;
  const ConnectionHandle* conn = stmt->connection;
  BoundColumnPlan p{};
  p.column = int(k);
  p.data = static_cast<char*>(target);
  p.length = lengthOrIndicator;
  p.indicator = lengthOrIndicator;
  p.bufferLength = bufferLength;
  p.internalType = ToInternalType(cType);
  p.read = ChooseBoundRead(conn, c, p, conn->applicationWideCharMode == 1 ? 1 : 2);
  const int64_t n = ReadPlannedValue(*row, p, 0);
  if (n < 0) return kNoPiece;
  // Read whole: the next call for the column has no more data.
  row->done[k] = 1;
  if (p.read >= kReadBinary) row->taken[k] = n;
  return SQL_SUCCESS;
}

}  // namespace

int ReadColumn(SQLHSTMT handle, SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target,
               SQLLEN bufferLength, SQLLEN* lengthOrIndicator) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  StatementEntry entry(stmt);
  if (AsyncCallOfAnother(stmt, kPendingGetData) || ReportCancel(stmt)) return SQL_ERROR;
  if (const int quick = QuickColumnData(stmt, column, cType, target, bufferLength, lengthOrIndicator);
      quick != kNoPiece)
    return quick;
  const int rc = GetColumnData(stmt, column, cType, target, bufferLength, lengthOrIndicator);
  // Whatever ends the call ends a wait for more of its value.
  if (rc != SQL_STILL_EXECUTING && (stmt->flags & kStmtAsyncPending) == kStmtAsyncPending &&
      stmt->pendingFunction == kPendingGetData)
    EndAsyncCall(stmt);
  return rc;
}
