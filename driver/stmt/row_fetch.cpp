#include "driver/stmt/row_fetch.h"

#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/convert/conversion_engine.h"
#include "driver/stmt/async_state.h"
#include "driver/stmt/column_data.h"
#include "driver/stmt/descriptors.h"
#include "driver/stmt/result_columns.h"
#include "driver/stmt/server_cursors.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/statement_execution.h"
#include "driver/stmt/token_loop.h"
#include "driver/messages/message_numbers.h"

int FetchPlainRowset(StatementHandle* stmt, uint32_t rows, SQLULEN* processed, SQLUSMALLINT* status,
                     bool fetchScroll) {
  if (processed != nullptr) *processed = 0;
  int result = SQL_SUCCESS;
  uint32_t got = 0;
  const int timeout = StatementReadTimeout(stmt);
  BoundRowPlan local;
  BoundRowPlan* kept = StatementBoundRowPlan(stmt);
  BoundRowPlan& plan = kept != nullptr ? *kept : local;
  for (; got < rows; ++got) {
    // Long values stay on the wire for SQLGetData; bound ones are read whole.
    const int rc = ProcessTokens(stmt, kLoopFetch | kLoopStreamLong, timeout);
    CurrentRow* row = StatementCurrentRow(stmt);
    if (rc == -1 && row == nullptr) {
      result = got == 0 ? SQL_ERROR : SQL_SUCCESS_WITH_INFO;
      break;
    }
    if (row == nullptr) {
      if (rc == 1) result = SQL_SUCCESS_WITH_INFO;
      break;
    }
    // A server message (information or an error) read before this row: the
    // row came, and the fetch says there is something to read.
    const bool message = rc == 1 || rc == -1;
    const int filled = FillBoundRow(stmt, *row, got, int(row->columns.size()), plan);
    // A row with a value cut short is SQL_ROW_SUCCESS_WITH_INFO only in a
    // rowset of SQLFetchScroll, as through a server cursor. A whole row
    // after a message is SQL_ROW_SUCCESS_WITH_INFO for SQLFetch as well:
    // only SQLExtendedFetch's statuses lack that value.
    const bool cut = filled == SQL_SUCCESS_WITH_INFO;
    const bool afterMessage = message && filled == SQL_SUCCESS;
    const bool extended = !fetchScroll && (stmt->flags & kStmtExtendedFetchRowset);
    if (status != nullptr)
      status[got] = filled == SQL_ERROR ? SQL_ROW_ERROR
                    : cut               ? (fetchScroll ? SQL_ROW_SUCCESS_WITH_INFO : SQL_ROW_ERROR)
                    : afterMessage      ? (extended ? SQL_ROW_ERROR : SQL_ROW_SUCCESS_WITH_INFO)
                                        : SQL_ROW_SUCCESS;
    if (filled == SQL_ERROR) result = rows == 1 ? SQL_ERROR : SQL_SUCCESS_WITH_INFO;
    else result = CombineReturnCodes(CombineReturnCodes(result, message ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS), filled);
    if (processed != nullptr) *processed = got + 1;
  }
  // Rows past the end leave nothing of an earlier rowset in the buffers
  // (a single-row fetch keeps its buffers, as SQLFetch always did).
  for (uint32_t i = got; i < rows; ++i) {
    if (status != nullptr) status[i] = SQL_ROW_NOROW;
    if (rows > 1) ClearBoundRow(stmt, i, DescRecordCount(&stmt->ird));
  }
  if (ReportCancel(stmt)) return SQL_ERROR;
  if (got == 0 && result != SQL_ERROR) result = SQL_NO_DATA;
  // The result's closing error with nothing posted by this call: the errors
  // that came between its rows, reported with a row before, are its cause.
  if (result == SQL_ERROR && stmt->head.diag.count == 0) RepostErrorsBetweenRows(stmt);
  return result;
}

int FetchRow(StatementHandle* stmt) {
  StatementEntry entry(stmt);
  if (AsyncCallOfAnother(stmt, kPendingFetch)) return SQL_ERROR;
  DescriptorHandle* ard = stmt->currentArd != nullptr ? stmt->currentArd : &stmt->ard;
  // An ODBC 2 application's SQLFetch reads one row and writes neither the
  // rows-fetched count nor the row status array (those belong to
  // SQLExtendedFetch there).
  const bool odbc2 = ConnOdbc2(stmt->connection);
  const uint32_t rows = !odbc2 && ard->arraySize > 0 ? ard->arraySize : 1;
  SQLULEN* rowsFetched = odbc2 ? nullptr : stmt->ird.rowsProcessedPtr;
  SQLUSMALLINT* rowStatus = odbc2 ? nullptr : stmt->ird.arrayStatusPtr;
  if (stmt->flags & kStmtCursorOpen) {
    stmt->fetchRowsetSize = int32_t(rows);
    return FetchRowset(stmt, SQL_FETCH_NEXT, rowsFetched, rowStatus, 0, kEntryFetch);
  }
  if (stmt->resultState != kResultSet) {
    PostDiagMessage(stmt, kMsgInvalidCursorState);
    return SQL_ERROR;
  }
  // The rowset is SQLFetch's: no mark of another entry point's rowset
  // stays on it.
  stmt->flags &= ~(kStmtExtendedFetchRowset | kStmtFetchScrollRowset);
  // Asynchronously, the call waits without blocking until rows arrive.
  if (const int waited = AwaitReplyData(stmt, kPendingFetch); waited != 0) return waited;
  return FetchPlainRowset(stmt, rows, rowsFetched, rowStatus, false);
}

int NextResult(StatementHandle* stmt) {
  StatementEntry entry(stmt, EntryKind::kKeepDiagnostics);
  KeepRecordsOfAsyncCall(stmt, kPendingMoreResults);
  if (AsyncCallOfAnother(stmt, kPendingMoreResults)) return SQL_ERROR;
  // A server cursor is the statement's one result: moving past it closes
  // it, here and on the server, as SQLCloseCursor would.
  // A failed close reports the server's messages.
  if ((stmt->flags & kStmtCursorOpen) && CloseServerCursor(stmt) != 0) return SQL_ERROR;
  int result;
  if (!ReplyOutstanding(stmt)) {
    stmt->resultState = kResultNone;
    result = SQL_NO_DATA;
  } else if (const int waited = AwaitReplyData(stmt, kPendingMoreResults); waited != 0) {
    return waited;
  } else {
    const bool async = IsStatementActive(stmt) != 0;
    const int rc = ProcessTokens(stmt, kLoopNextResult | kLoopStatementOutcome | (async ? kLoopMayPark : 0),
                                 StatementReadTimeout(stmt));
    if (rc == 2 && !(stmt->flags & kStmtCancelRequested)) return ParkReplyWalk(stmt, kPendingMoreResults);
    if (ReportCancel(stmt) || rc == -1) result = SQL_ERROR;
    else if (stmt->resultState == kResultNone) result = rc == 1 ? SQL_SUCCESS_WITH_INFO : SQL_NO_DATA;
    else result = rc == 1 ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
  }
  // Each result moved to is one more statement of the batch.
  if (result == SQL_SUCCESS || result == SQL_SUCCESS_WITH_INFO) ++stmt->commandNumber;
  return result;
}
