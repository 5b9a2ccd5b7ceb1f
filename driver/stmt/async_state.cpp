#include "driver/stmt/async_state.h"

#include <sql.h>
#include <sqlext.h>

#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/stmt/result_columns.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/statement_execution.h"
#include "driver/stmt/token_loop.h"
#include "driver/messages/message_numbers.h"

// An asynchronous call under way belongs to the function that started it:
// any other call meanwhile is out of sequence.
bool AsyncCallOfAnother(StatementHandle* stmt, uint8_t function) {
  if ((stmt->flags & kStmtAsyncPending) != kStmtAsyncPending || stmt->pendingFunction == function)
    return false;
  PostDiagMessage(stmt, kMsgFunctionSequence);
  return true;
}

bool ConnectionHasAsyncCall(ConnectionHandle* conn) {
  SectionLock wire(&conn->wireLock);
  ElementArray* list = conn->statements;
  for (int i = 1; list != nullptr && i <= list->count; ++i) {
    StatementHandle* stmt = nullptr;
    GetElement(list, &stmt, i);
    if (stmt != nullptr && (stmt->flags & kStmtAsyncPending) == kStmtAsyncPending) return true;
  }
  return false;
}

int IsStatementActive(const StatementHandle* stmt) {
  if ((stmt->flags & kStmtAsyncPending) == kStmtAsyncPending) return 1;
  if (stmt->flags & kStmtRequestUnderWay) return 0;
  return int(GetStatementAttributeValue(stmt, SQL_ATTR_ASYNC_ENABLE));
}

int ResumeAsyncFunction(StatementHandle* stmt, int functionCode) {
  if (stmt->pendingFunction != functionCode) {
    PostDiagMessage(stmt, kMsgFunctionSequence);
    return SQL_ERROR;
  }
  if (ReportCancel(stmt)) return SQL_ERROR;
  stmt->pendingFunction = kPendingExecDirect;
  int rc = ExecuteStatementText(stmt, nullptr, SQL_NTS);
  stmt->pendingFunction = uint8_t(functionCode);
  return rc;
}

bool ReportCancel(StatementHandle* stmt) {
  if (!(stmt->flags & kStmtCancelRequested)) return false;
  DiscardPendingResults(stmt);  // drops the flag too
  PostDiagMessage(stmt, kMsgCancelled);
  return true;
}

int DiscardPendingResults(StatementHandle* stmt) {
  int rc = 0;
  // A describe this statement runs on the internal statement goes too.
  AbandonDescribe(stmt);
  const bool asyncPending = (stmt->flags & kStmtAsyncPending) == kStmtAsyncPending;
  if (IsNewReply(stmt) && !asyncPending && !(stmt->flags & kStmtDataAtExecAwaited)) {
    // Only the results go: the bindings stay, and so does a prepared text.
    ReplaceFlags(stmt->flags, kStmtKeepMask, KeepAllButResults(stmt->flags));
    ResetStatement(stmt, 1);
    ReplaceFlags(stmt->flags, kStmtKeepMask, 0);
  } else if (stmt->flags & kStmtDataAtExecAwaited) {
    AbandonRequest(stmt);
  } else {
    // The rest of the reply is read and thrown away.
    const int mode = IsNewReply(stmt) ? kDrainNewReply : kDrainRestOfReply;
    int timeout = int(GetStatementAttributeValue(stmt, SQL_ATTR_QUERY_TIMEOUT));
    if (ProcessTokens(stmt, mode, timeout) == -1) rc = -1;
    stmt->flags &= ~kStmtAsyncPending;
  }
  stmt->flags &= ~(kStmtCancelRequested | kStmtGetDataReading | kStmtCurrentRow | kStmtRowPartlyRead |
                   kStmtCursorRpcOutstanding | kStmtRowReaderState);
  if (!(stmt->flags & kStmtCursorOpen)) stmt->resultState = kResultNone;
  return rc;
}
