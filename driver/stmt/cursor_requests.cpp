// The calls of a statement's server cursor go out as sp_cursor procedure
// requests: writing their common parameters, sending them and reading
// their replies.
#include "driver/stmt/server_cursor_internal.h"

#include <sqlext.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "driver/sqltext/sql_lexer.h"
#include "driver/stmt/column_data.h"
#include "driver/stmt/parameter_values.h"
#include "driver/stmt/rpc_parameter_values.h"
#include "driver/stmt/server_prepare.h"
#include "driver/stmt/statement_execution.h"
#include "driver/tds/rpc_writer.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/stmt/descriptors.h"
#include "driver/core/codepage_convert.h"
#include "driver/tds/column_info.h"
#include "driver/stmt/data_at_execution.h"
#include "driver/core/growable_buffers.h"
#include "driver/tds/packet_io.h"
#include "driver/stmt/parameter_literals.h"
#include "driver/stmt/prepare_request.h"
#include "driver/stmt/session_options.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/token_loop.h"
#include "driver/messages/message_numbers.h"
#include "driver/stmt/async_state.h"

using namespace server_cursor;

namespace {

constexpr int kFreshReplyMode = kLoopFreshReply | kLoopNewRequest;

}  // namespace

namespace server_cursor {

int WriteInt(StatementHandle* stmt, ByteBuffer** buffer, int32_t value, uint8_t status) {
  return WriteRpcParam(stmt, buffer, nullptr, kTdsInt4, &value, 4, 4, status, 0);
}

// The request bytes collected in the statement go out and its reply is
// begun; marked as a request under way, the send also reads the first
// reply packet in the same exchange. 0, or -1 with the failure posted.
int SendCursorBytes(StatementHandle* stmt, ByteBuffer* request, uint8_t firstSlot, int timeout, bool underWay) {
  ConnectionHandle* conn = stmt->connection;
  if (ReplyOutstanding(stmt) && ProcessTokens(stmt, kDrainRestOfReply, timeout) == -1) return -1;
  if (conn->transport == nullptr || conn->io.connectionDead) {
    PostDiagMessage(stmt, kMsgCommunicationLink);
    return -1;
  }
  stmt->nextOutputSlot = firstSlot;
  stmt->outgoing.used = 0;
  if (underWay) stmt->flags |= kStmtRequestUnderWay;
  int rc = AppendToRequest(conn, stmt, request->data, request->used, timeout, kPacketRpc);
  if (rc == 0) rc = SendRequest(conn, stmt, kStatusEndOfMessage, timeout);
  if (underWay) stmt->flags &= ~kStmtRequestUnderWay;
  if (rc != 0) {
    stmt->outgoing.used = 0;
    return -1;
  }
  stmt->currentParameter = 1;
  BeginReply(stmt);
  return 0;
}

// The request goes out, and the reply is read up to its first result.
int SendCursorRequest(StatementHandle* stmt, ByteBuffer* request, uint8_t firstSlot, int timeout) {
  if (SendCursorBytes(stmt, request, firstSlot, timeout, true) != 0) return -1;
  return ProcessTokens(stmt, kFreshReplyMode, timeout);
}

// The reply to a request sent by an asynchronous statement: SQL_STILL_EXECUTING
// while none of it has come (the call is then pending for function), -1 on a
// cancel or the query time-out (posted), else its first result read.
int AwaitCursorReply(StatementHandle* stmt, uint8_t function, int timeout) {
  const int waited = AwaitReplyData(stmt, function);
  if (waited != 0) return waited;
  stmt->kindFlags |= kKindProcedureCall;
  const int rc = ProcessTokens(stmt, kFreshReplyMode, timeout);
  stmt->kindFlags &= uint16_t(~kKindProcedureCall);
  return rc;
}

// Reads a cursor reply to its end (outputs and return status), keeping the
// result state the statement had. An error on the way does not stop it (a
// trigger's error and its rollback's come one after the other): every
// record is posted and the connection is free afterwards.
int FinishReply(StatementHandle* stmt, int rc, int timeout) {
  const int32_t state = stmt->resultState;
  for (int guard = 0; ReplyOutstanding(stmt) && guard < 100000; ++guard) {
    const int next = ProcessTokens(stmt, kLoopNextResult, timeout);
    rc = CombineResults(rc, next);
    if (next == -1 && stmt->connection->io.connectionDead) break;
  }
  stmt->resultState = state;
  return rc;
}

// A cancel that cut the statement's cursor request short: what is left of
// the reply goes, the cursor stays open, and the call reports the cancel.
bool ReportCursorCancel(StatementHandle* stmt, int timeout) {
  if (!(stmt->flags & kStmtCancelRequested)) return false;
  FinishReply(stmt, 0, timeout);
  stmt->flags &= ~kStmtCancelRequested;
  stmt->resultState = kResultSet;
  PostDiagMessage(stmt, kMsgCancelled);
  return true;
}

// The request for the statement's cursor: name, handle and what follows.
int BeginCursorCall(StatementHandle* stmt, ByteBuffer** buffer, const char16_t* name, int32_t reserve,
                    uint16_t options) {
  if (WriteRpcName(stmt, buffer, reserve, reinterpret_cast<const SQLWCHAR*>(name), options) != 0) return -1;
  return WriteInt(stmt, buffer, stmt->cursor.handle, kRpcParamInput);
}

int32_t FetchType(int orientation) {
  switch (orientation) {
    case SQL_FETCH_NEXT: return 2;
    case SQL_FETCH_FIRST: return 1;
    case SQL_FETCH_LAST: return 8;
    case SQL_FETCH_PRIOR: return 4;
    case SQL_FETCH_ABSOLUTE:
    case SQL_FETCH_BOOKMARK: return 16;
    case SQL_FETCH_RELATIVE: return 32;
    default: return 0;
  }
}

}  // namespace server_cursor
