// The reads that take a column value of a common value/target pair straight
// from the received bytes: fixed-size targets, decimal text, and the planned
// reads of a bound value. Inline: the per-row paths of several units run
// through them.
#pragma once

#include "driver/stmt/column_read_internal.h"

namespace column_read {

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

// A decimal or numeric value as text: the digits with the point placed by
// the scale (".5000" below one), a minus sign unless zero. Length, or -1
// when the value goes the general way.
inline int DecimalText(const ColumnInfo& c, ValueBytes v, char* out) {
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

}  // namespace column_read
