// SQLGetData's body: the bookmark column, the common short reads taken as a
// fetch takes a bound value, and every other read of a column.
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

namespace column_read {

std::atomic<bool> gDirectReads{true};

}  // namespace column_read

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
  // A code ODBC does not define may still be one of the driver's internal
  // codes: refused before any of them is looked up.
  if (cType != SQL_ARD_TYPE && !IsApplicationCType(cType)) {
    PostDiagMessage(stmt, kMsgInvalidApplicationType);
    return SQL_ERROR;
  }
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
