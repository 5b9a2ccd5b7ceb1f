// Long values read by SQLGetData out of the received row, handed out piece
// by piece: each call makes and copies only the piece it returns.
#include "driver/stmt/column_read_internal.h"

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


}  // namespace

namespace column_read {

void ArmCursor(PieceCursor& pc, int column, ValueBytes value, SQLSMALLINT cType, int wideMode) {
  pc.column = column;
  pc.cType = cType;
  pc.wideMode = int16_t(wideMode);
  pc.value = value.data();
  pc.valueSize = value.size();
}

[[gnu::noinline]] int ReadLongPiece(StatementHandle* stmt, CurrentRow& row, int column, SQLSMALLINT cType,
                                    SQLPOINTER target, SQLLEN bufferLength, SQLLEN* lengthPtr,
                                    SQLLEN* indicatorPtr, int32_t rowNumber) {
  const ColumnInfo& c = row.columns[size_t(column)];
  if (cType == SQL_C_DEFAULT) cType = ColumnDefaultCType(stmt->connection, c);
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

}  // namespace column_read
