// One column value into the application's buffer: padding of values sent
// unpadded, the direct reads of the common pairs straight from the received
// bytes, else the general conversion.
#include "driver/stmt/column_direct_reads.h"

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

using namespace column_read;

namespace {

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
    // A number's text that does not fit whole goes the general way, which
    // refuses it when its whole digits do not fit.
    const bool cut = c.conversionType == kConvNumeric && row.taken[size_t(column)] == 0 &&
                     int64_t(b.size) + TerminatorBytes(wideMode, cType) > int64_t(bufferLength);
    if (b.data != nullptr && !cut)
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

namespace column_read {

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

}  // namespace column_read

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
