#include "driver/stmt/session_options.h"

#include <pthread.h>

#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/core/string_table.h"
#include "driver/sqltext/sql_lexer.h"
#include "driver/stmt/server_cursors.h"
#include "driver/stmt/statement_entries.h"
#include "driver/sqltext/parameter_markers.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/statement_execution.h"
#include "driver/stmt/token_loop.h"
#include "driver/messages/message_numbers.h"

namespace {

// Server capability: the session can run implicit transactions.
constexpr uint32_t kCapImplicitTransactionsMode = 0x2000;

// Strings of the driver string table used here.
constexpr int kStrImplicitTransactionsOn = 350;  // + autocommit value
constexpr int kStrRowCount = 359;
constexpr int kStrNoBrowseTable = 360;
constexpr int kStrBeginTran = 361;
constexpr int kStrTextSize = 362;
constexpr int kStrCommitIfOpen = 403;

// One batch holds at most every item once; each string is loaded with a
// limit of 200 units.
constexpr int kBatchUnits = 204;
constexpr int kStringLimit = 200;
constexpr int32_t kUnlimitedTextSize = 2147483647;

// Cursor values (ODBC).
constexpr int32_t kCursorForwardOnly = 0;
constexpr int32_t kCursorStatic = 3;
constexpr int32_t kCursorFastForward = 8;
constexpr int32_t kConcurReadOnly = 1;
constexpr int32_t kConcurRowVersion = 3;
constexpr int32_t kConcurValues = 4;
// Return status of a cursor open that made no cursor, and of a cursor the
// server closed at once.
constexpr int32_t kCursorRefused = 1;
constexpr int32_t kCursorRowCountUnknown = 2;
constexpr int32_t kCursorClosedByServer = 16;

// A batch of session statements under construction. Items that would not
// fit are refused rather than cut.
struct SessionBatch {
  SQLWCHAR units[kBatchUnits + 1];
  int32_t length = 0;

  bool Append(const SQLWCHAR* text, int32_t count) {
    if (count < 0 || length + count > kBatchUnits) return false;
    for (int32_t i = 0; i < count; ++i) units[length + i] = text[i];
    length += count;
    units[length] = 0;
    return true;
  }
  bool AppendString(ConnectionHandle* connection, int id) {
    SQLWCHAR text[kStringLimit + 1];
    int n = LoadDriverString(connection, id, text, kStringLimit + 1);
    return n > 0 && Append(text, n);
  }
  bool AppendAscii(const char* text) {
    int32_t start = length;
    for (; *text != 0; ++text) {
      SQLWCHAR unit = SQLWCHAR(uint8_t(*text));
      if (!Append(&unit, 1)) {
        length = start;
        units[length] = 0;
        return false;
      }
    }
    return true;
  }
  bool AppendDecimal(uint64_t value) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = char('0' + value % 10);
      value /= 10;
    } while (value != 0);
    char text[24];
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    text[n] = 0;
    return AppendAscii(text);
  }
};

int32_t TextLength(const SQLWCHAR* text, int32_t length) {
  if (text == nullptr) return 0;
  if (length >= 0) return length;
  int32_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Whether a statement about to run must not open a transaction.
bool NeedsNoTransaction(StatementHandle* stmt, const SQLWCHAR* text, int32_t length, int rpcForm) {
  if (stmt->kindFlags & kKindExecutingPrepared) return (stmt->kindFlags & kKindSpecialForOldServers) != 0;
  if (rpcForm != 0 || text == nullptr) return false;
  return ProbeStatementKind(stmt->connection, text, TextLength(text, length)) != 0;
}

}  // namespace

int RunInternalStatementBatch(ConnectionHandle* connection, void* diagTarget, const SQLWCHAR* text,
                              int32_t length, int queryTimeout) {
  StatementHandle* internal = connection->internalStatement;
  if (internal == nullptr) {
    SectionLock guard(DiagListLock(diagTarget));
    PostDiagMessage(diagTarget, kMsgNotImplemented);
    return SQL_ERROR;
  }
  StatementEntry entry(internal);
  int rc = SendLanguageBatch(internal, text, length, queryTimeout);
  // Later statements of the batch may still report; the whole reply is read
  // so the wire is free for the statement that follows.
  for (int guard = 0; rc != SQL_ERROR && ReplyOutstanding(internal) && guard < 10000; ++guard)
    rc = CombineResults(rc, ProcessTokens(internal, kLoopNextResult, queryTimeout));
  if (rc != SQL_SUCCESS && diagTarget != internal) {
    // A connection's or an environment's records are posted and cleared by
    // other threads too, under this lock.
    SectionLock guard(DiagListLock(diagTarget));
    MoveDiagRecords(diagTarget, internal);
  }
  FreeStatement(internal, SQL_CLOSE);
  return rc;
}

std::recursive_mutex& TransactionWorkLock(const ConnectionHandle* connection) {
  static std::recursive_mutex locks[64];
  return locks[(reinterpret_cast<uintptr_t>(connection) >> 6) % 64];
}

bool BeginsTransactionBeforeWork(const StatementHandle* stmt) {
  const ConnectionHandle* conn = stmt->connection;
  return conn != nullptr && stmt != conn->internalStatement && stmt != conn->secondInternalStatement &&
         !(conn->capabilityFlags & kCapImplicitTransactionsMode) &&
         GetConnectionAttributeSlot(conn, SQL_ATTR_AUTOCOMMIT) == SQL_AUTOCOMMIT_OFF;
}

int ApplySessionOptions(StatementHandle* stmt, const SQLWCHAR* text, int32_t length,
                                   int rpcForm) {
  ConnectionHandle* conn = stmt->connection;
  // The driver's own batches run in whatever session state there is.
  if (conn == nullptr || stmt == conn->internalStatement) return SQL_SUCCESS;
  SessionBatch batch;
  bool commitItem = false, modeItem = false, beginItem = false;
  bool rowCountItem = false, textSizeItem = false, browseItem = false;

  const int64_t autocommit = GetConnectionAttributeSlot(conn, SQL_ATTR_AUTOCOMMIT);
  if (conn->capabilityFlags & kCapImplicitTransactionsMode) {
    // Switching autocommit on commits what is open, as the application asks:
    // also a transaction the driver's own statements opened (a generated
    // procedure made or dropped in manual-commit mode), which the bit does
    // not show, and which would otherwise hold every later statement.
    if (autocommit == SQL_AUTOCOMMIT_ON &&
        ((conn->flags & kConnTransactionOpen) ||
         ((conn->flags & kConnAutocommitPending) && OwnWorkMayBeOpen(conn))))
      commitItem = batch.AppendString(conn, kStrCommitIfOpen) && batch.AppendAscii(" ");
    // In manual-commit mode the server opens a transaction by itself.
    if (autocommit == SQL_AUTOCOMMIT_OFF) SetConnectionFlags(conn, kConnTransactionOpen, true);
    if (conn->flags & kConnAutocommitPending)
      modeItem = batch.AppendString(conn, kStrImplicitTransactionsOn + (autocommit != 0 ? 1 : 0)) &&
                 batch.AppendAscii(" ");
  } else if (autocommit == SQL_AUTOCOMMIT_OFF && !NeedsNoTransaction(stmt, text, length, rpcForm)) {
    // The application may have ended the transaction with its own COMMIT
    // TRAN or ROLLBACK TRAN: one is begun whenever the server has none, so
    // no statement of manual-commit mode runs outside a transaction.
    const int32_t start = batch.length;
    beginItem = batch.AppendAscii("IF @@TRANCOUNT = 0 ") && batch.AppendString(conn, kStrBeginTran) &&
                batch.AppendAscii(" ");
    if (!beginItem) batch.units[batch.length = start] = 0;  // no half item
  }

  const uint32_t maxRows = uint32_t(GetStatementAttributeValue(stmt, SQL_ATTR_MAX_ROWS));
  if (maxRows != uint32_t(conn->rowCountSent))
    rowCountItem = batch.AppendString(conn, kStrRowCount) && batch.AppendDecimal(maxRows) &&
                   batch.AppendAscii(" ");

  const uint32_t maxLength = uint32_t(GetStatementAttributeValue(stmt, SQL_ATTR_MAX_LENGTH));
  if (maxLength != uint32_t(conn->textSizeSent))
    textSizeItem = batch.AppendString(conn, kStrTextSize) &&
                   batch.AppendDecimal(maxLength == 0 ? uint32_t(kUnlimitedTextSize) : maxLength);

  const int64_t browse = GetStatementAttributeValue(stmt, kAttrBrowseTable);
  const bool browseOn = (conn->flags & kConnNoBrowseTable) != 0;
  if ((browseOn && browse == 0) || (!browseOn && browse == 1))
    browseItem = batch.AppendString(conn, kStrNoBrowseTable) &&
                 batch.AppendAscii(browse == 1 ? "ON" : "OFF");

  if (batch.length == 0) return SQL_SUCCESS;

  const TransactionStateKept transaction(conn);
  const int64_t timeout = GetStatementAttributeValue(stmt, SQL_ATTR_QUERY_TIMEOUT);
  int rc = RunInternalStatementBatch(conn, stmt, batch.units, batch.length,
                                     timeout > 0 && timeout < INT32_MAX ? int(timeout) : 0);
  if (rc != SQL_SUCCESS) return rc;

  transaction.Restore();
  if (modeItem) SetConnectionFlags(conn, kConnAutocommitPending, false);
  if (beginItem) SetConnectionFlags(conn, kConnTransactionOpen, true);
  if (commitItem) NoteTransactionEnded(conn);
  if (rowCountItem) conn->rowCountSent = int32_t(maxRows);
  if (textSizeItem) conn->textSizeSent = int32_t(maxLength);
  if (browseItem) {
    if (browse == 1) conn->flags |= kConnNoBrowseTable;
    else conn->flags &= uint16_t(~kConnNoBrowseTable);
  }
  return SQL_SUCCESS;
}

int CheckCursorOptions(StatementHandle* stmt) {
  int start = SQL_SUCCESS;
  if ((stmt->flags & kStmtCursorOpening) &&
      (GetStatementAttributeValue(stmt, kAttrCursorOptions) & 0x02)) {
    DescriptorHandle* ard = stmt->currentArd != nullptr ? stmt->currentArd : &stmt->ard;
    stmt->fetchRowsetSize = int32_t(ard->arraySize);
    start = FetchRowset(stmt, SQL_FETCH_NEXT, stmt->ird.rowsProcessedPtr, stmt->ird.arrayStatusPtr,
                        0, kEntryFetchScroll);
  }
  int result = start;
  const bool open = (stmt->flags & kStmtCursorOpen) != 0;
  if ((start == SQL_SUCCESS || start == SQL_SUCCESS_WITH_INFO) && open &&
      stmt->cursor.returnStatus != kCursorRefused) {
    const int32_t scroll = stmt->cursor.outputs[0];
    const int32_t concurrency = stmt->cursor.outputs[1];
    const int32_t rows = stmt->cursor.outputs[2];
    switch (concurrency) {
      case 4: stmt->concurrencyInEffect = kConcurRowVersion; break;
      case 8: stmt->concurrencyInEffect = kConcurValues; break;
      default: stmt->concurrencyInEffect = concurrency; break;
    }
    switch (scroll) {
      case 8:
        stmt->cursorTypeInEffect = stmt->cursorTypeRequested == kCursorForwardOnly &&
                                           stmt->concurrencyInEffect == kConcurReadOnly
                                       ? kCursorForwardOnly
                                       : kCursorStatic;
        break;
      case 4: stmt->cursorTypeInEffect = kCursorForwardOnly; break;
      case 16: stmt->cursorTypeInEffect = kCursorFastForward; break;
      default: stmt->cursorTypeInEffect = scroll; break;
    }
    const int32_t count = stmt->cursor.returnStatus == kCursorRowCountUnknown ? -1 : rows;
    stmt->cursor.rowCount = count;
    if (count != -1) stmt->flags |= kStmtCursorRowCountValid;
    else stmt->flags &= ~kStmtCursorRowCountValid;
    stmt->cursorRows = count;
    if (stmt->cursor.returnStatus == kCursorClosedByServer) {
      stmt->cursor.handle = 0;
      if (count == 0) result = SQL_NO_DATA;
    } else if ((stmt->flags & kStmtCursorNamed)) {
      result = CombineResults(result, SetCursorNameOption(stmt, stmt->cursorName, -3));
    }
  }
  // Without an open cursor there is nothing the server could have changed.
  if (open && (result == SQL_SUCCESS || result == SQL_SUCCESS_WITH_INFO || result == SQL_NO_DATA)) {
    if (stmt->cursorTypeInEffect != stmt->cursorTypeRequested) {
      PostDiagMessage(stmt, kMsgCursorTypeChanged);
      result = SQL_SUCCESS_WITH_INFO;
    }
    if (stmt->concurrencyInEffect != stmt->concurrencyRequested) {
      PostDiagMessage(stmt, kMsgConcurrencyChanged);
      result = SQL_SUCCESS_WITH_INFO;
    }
  }
  return result;
}

void BlankStatementSeparators(SQLWCHAR* text, int32_t length) {
  int32_t position = 0;
  while (position < length) {
    int32_t found = position + SkipToMarker(';', text + position, length - position, 0, 0);
    if (found >= length) break;
    const bool last = found + 1 >= length;
    if (last || text[found + 1] < '0' || text[found + 1] > '9') text[found] = ' ';
    position = found + 1;
  }
}
