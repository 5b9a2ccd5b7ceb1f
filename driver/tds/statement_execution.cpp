#include "driver/tds/statement_execution.h"

#include "driver/api/diagnostics.h"
#include "driver/api/handles.h"
#include "driver/api/pending_entries.h"
#include "driver/tds/packet_io.h"
#include "driver/tds/statement.h"
#include "driver/tds/token_loop.h"

namespace {

constexpr int kMsgInvalidLength = 20165;
constexpr int kMsgCursorState = 20130;
// Mode of the first reply call after a batch was sent.
constexpr int kBatchSentMode = kLoopFreshReply | kLoopNewRequest;

int QueryTimeout(const StatementHandle* stmt) {
  const int64_t t = GetStatementAttributeValue(stmt, SQL_ATTR_QUERY_TIMEOUT);
  return t > 0 && t < INT32_MAX ? int(t) : 0;
}

}  // namespace

int SendLanguageBatch(StatementHandle* stmt, const SQLWCHAR* units, int64_t count) {
  ConnectionHandle* conn = stmt->connection;
  const int timeout = QueryTimeout(stmt);
  // Whatever is left of an earlier reply on this statement goes first.
  if (ReplyOutstanding(stmt) && ProcessTokens(stmt, kDrainRestOfReply, timeout) == -1)
    return -1;
  if (conn->transport == nullptr || conn->io.connectionDead) {
    PostDiagMessage(stmt, kMsgCommunicationLink);
    return -1;
  }
  stmt->outgoing.used = 0;
  if (count * 2 > INT32_MAX - 64) {
    PostDiagMessage(stmt, kMsgInvalidLength);
    return -1;
  }
  if (AppendToRequest(conn, stmt, units, int32_t(count * 2), timeout, kPacketBatch) != 0) {
    stmt->outgoing.used = 0;
    return -1;
  }
  stmt->flags |= kStmtRequestUnderWay;
  // With a time-out the first reply packet is read by the loop, which keeps to it.
  const int sent = SendRequest(conn, stmt, kStatusEndOfMessage, timeout);
  stmt->flags &= ~kStmtRequestUnderWay;
  if (sent != 0) return -1;
  BeginReply(stmt);
  return ProcessTokens(stmt, kBatchSentMode, timeout);
}

int ExecDirect(SQLHSTMT handle, SQLWCHAR* text, SQLINTEGER length) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  if (text == nullptr) {
    // Resuming an asynchronous or prepared execution is not available here.
    EnterStatement(stmt);
    int rc = PostNotImplemented(stmt);
    LeaveStatement(stmt);
    return rc;
  }
  EnterStatement(stmt);
  int64_t count = length;
  if (length == SQL_NTS) {
    count = 0;
    while (text[count] != 0) ++count;
  } else if (length < 0) {
    PostDiagMessage(stmt, kMsgInvalidLength);
    LeaveStatement(stmt);
    return SQL_ERROR;
  }
  if (stmt->resultState == kResultSet && ReplyOutstanding(stmt)) {
    // A result set is still open on this statement.
    PostDiagMessage(stmt, kMsgCursorState);
    LeaveStatement(stmt);
    return SQL_ERROR;
  }
  const int rc = SendLanguageBatch(stmt, text, count);
  int result;
  if (rc == -1) {
    result = SQL_ERROR;
  } else if (stmt->resultState == kResultRowCount && stmt->rowCount == 0 &&
             !ConnOdbc2(stmt->connection) && stmt->lastDoneCommand != 125 &&
             stmt->lastDoneCommand != 126) {
    // A searched UPDATE or DELETE that touched no row.
    result = SQL_NO_DATA;
  } else {
    result = rc == 1 ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
  }
  LeaveStatement(stmt);
  return result;
}
