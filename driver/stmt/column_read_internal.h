// What the units reading column values into application buffers share:
// small helpers, the per-thread work buffers, the switch of the direct
// reads, the planned reads of a bound value, and the functions one unit
// calls in another.
#pragma once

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

#include "driver/stmt/column_data.h"
#include "util/text/utf16_runs.h"

namespace column_read {

// Length and indicator elements of row-wise bound arrays sit wherever the
// application's row layout puts them: written without assuming alignment.
inline void StoreLength(SQLLEN* where, SQLLEN value) { std::memcpy(where, &value, sizeof value); }

// A long value read by SQLGetData, by pieces when its kind allows;
// kNoPiece sends it the general way. Kept out of line and entered before
// anything else is worked out, so the bound-column path that shares
// ReadColumnValue pays nothing for it. cType is the caller's.
constexpr int kNoPiece = -100;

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

Scratch& ThreadScratch();

// Whether the direct reads are on (SetDirectColumnReads).
extern std::atomic<bool> gDirectReads;

// Whether a converter carries 7-bit text unchanged (a null one is the
// Latin-1 default), the answer kept in slot beside the converter's address:
// the column reads ask it for many values.
inline bool AsciiTransparentKept(const UConverter* cnv, std::atomic<uintptr_t>& slot) {
  if (cnv == nullptr) return true;
  const uintptr_t key = reinterpret_cast<uintptr_t>(cnv);
  const uintptr_t kept = slot.load(std::memory_order_relaxed);
  if (kept != 0 && (kept & ~uintptr_t(3)) == key) return (kept & 3) == 2;
  const bool keeps = ConverterKeepsAscii(cnv);
  if ((key & 3) == 0) slot.store(key | (keeps ? 2 : 1), std::memory_order_relaxed);
  return keeps;
}

inline bool ServerKeepsAscii(const ConnectionHandle* conn) {
  return AsciiTransparentKept(conn->serverConverter, conn->serverAsciiVerdict);
}

// Both code pages of the connection carry 7-bit text unchanged.
inline bool AsciiPassesThrough(const ConnectionHandle* conn) {
  return ServerKeepsAscii(conn) && AsciiTransparentKept(conn->clientConverter, conn->clientAsciiVerdict);
}

inline bool IsAscii(ValueBytes v) { return kvAsciiSpan(v.data(), v.size()) == v.size(); }

// 7-bit text as UTF-16: each byte becomes one unit.
inline void WidenAscii(uint8_t* out, const uint8_t* in, size_t n) { kvWidenAscii(out, in, n); }

// A CHAR or BINARY column TDS 4.2 sent as VARCHAR or VARBINARY: a shorter
// value is padded back to the column's size.
inline bool SentUnpadded(const ColumnInfo& c) {
  return (c.tdsType == kTdsVarChar || c.tdsType == kTdsVarBinary) &&
         (c.head.type == SQL_CHAR || c.head.type == SQL_BINARY) && c.tdsMaxLength <= 255;
}

// A VARBINARY column whose shorter values PadVarbinary pads.
inline bool PadsVarbinary(const StatementHandle* stmt, const ColumnInfo& c) {
  return stmt->connection->padVarbinary == 1 && c.head.type == SQL_VARBINARY &&
         !(stmt->kindFlags & kKindCatalogProcedure);
}

template <typename T>
T* BoundOffset(T* base, int64_t bytes) {
  return base == nullptr ? nullptr
                         : reinterpret_cast<T*>(reinterpret_cast<char*>(base) + bytes);
}

// Bytes of the terminator the application's buffer gets for a text target.
int TerminatorBytes(int wideMode, SQLSMALLINT cType);

// UTF-16 text in the application's form (TextToApplication in the
// conversion unit). False when a character has no mapping.
bool TextToApplication(const ConnectionHandle* conn, int wideMode, const std::vector<uint8_t>& utf16,
                       SQLSMALLINT cType, std::vector<uint8_t>& out);

// Hands out a text or binary value in its application form (full bytes at
// bytes) from where the last piece ended.
int HandOut(StatementHandle* stmt, CurrentRow& row, int column, SQLSMALLINT cType, int wideMode,
            const uint8_t* bytes, int32_t full, SQLPOINTER target, SQLLEN bufferLength, SQLLEN* lengthPtr,
            SQLLEN* indicatorPtr, bool piecewise, int32_t rowNumber);

// The general way: the value in the conversion engine's source form, then
// converted into the application's type.
int ConvertValue(StatementHandle* stmt, CurrentRow& row, int column, SQLSMALLINT cType, int wideMode,
                 SQLPOINTER target, SQLLEN bufferLength, SQLLEN* lengthPtr, SQLLEN* indicatorPtr,
                 bool piecewise, int32_t rowNumber, const DescRecordHead* ardRecord);

// Puts the row's piece cursor on a value whose pieces are handed out next.
void ArmCursor(PieceCursor& pc, int column, ValueBytes value, SQLSMALLINT cType, int wideMode);

// A long value read by SQLGetData, by pieces when its kind allows;
// kNoPiece sends it the general way.
int ReadLongPiece(StatementHandle* stmt, CurrentRow& row, int column, SQLSMALLINT cType,
                  SQLPOINTER target, SQLLEN bufferLength, SQLLEN* lengthPtr,
                  SQLLEN* indicatorPtr, int32_t rowNumber);

// The next piece of a long value still on the wire into target. bound: the
// first piece for a bound column, read synchronously as the fetch reads.
int ReadFromWire(StatementHandle* stmt, CurrentRow& row, int column, SQLSMALLINT cType,
                 SQLPOINTER target, SQLLEN bufferLength, SQLLEN* lengthPtr,
                 SQLLEN* indicatorPtr, int32_t rowNumber, bool bound = false);

// Replaces a column's value by itself padded to size with fill bytes, for
// every further read of the row.
void PadValueTo(CurrentRow& row, int column, size_t size, uint8_t fill);

// One bound value the planned read did not take: the direct reads where
// they take it, else the general one.
int ReadBoundValue(StatementHandle* stmt, CurrentRow& row, BoundRowPlan& plan,
                   const BoundColumnPlan& p, uint32_t i);

}  // namespace column_read
