#include "driver/stmt/server_prepare.h"

#include <cstring>

#include "driver/stmt/binding.h"
#include "driver/stmt/statement_entries.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/core/growable_buffers.h"
#include "driver/tds/packet_io.h"
#include "driver/sqltext/parameter_markers.h"
#include "driver/stmt/prepare_request.h"
#include "driver/stmt/session_options.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/statement_execution.h"
#include "driver/stmt/token_loop.h"
#include "driver/messages/message_numbers.h"
#include "driver/stmt/async_state.h"

namespace {

constexpr uint32_t kCapTds7 = 0x10000;
constexpr uint32_t kCapVersion65 = 0x18000;
// First reply call after a request was sent.
constexpr int kFirstReplyMode = kLoopFreshReply | kLoopNewRequest;

bool AutocommitOn(const ConnectionHandle* conn) {
  return GetConnectionAttributeSlot(conn, SQL_ATTR_AUTOCOMMIT) != SQL_AUTOCOMMIT_OFF;
}

// A prepare that ended in a time-out or a lost link is not a server
// refusing the text: it is reported by the call, never left to an execution.
bool TimedOutOrLinkLost(StatementHandle* handle) {
  if (handle->connection->io.connectionDead || handle->connection->transport == nullptr) return true;
  for (const DiagRecord* r = handle->head.diag.head; r != nullptr; r = r->next)
    if (r->messageNumber == kMsgTimeoutExpired) return true;
  return false;
}

const SQLWCHAR* BufferText(const ByteBuffer* b) {
  return b == nullptr ? nullptr : reinterpret_cast<const SQLWCHAR*>(b->data);
}
int32_t BufferUnits(const ByteBuffer* b) { return b == nullptr ? 0 : b->used / 2; }

// A procedure made in manual-commit mode may be inside the transaction open
// on the server (the application's, or one the create itself opened): it
// lasts only if that transaction is committed. The counts taken here let
// the next execution see a rollback since.
void NotePlanMade(StatementHandle* stmt) {
  ConnectionHandle* conn = stmt->connection;
  stmt->planInTransaction = !AutocommitOn(conn);
  if (stmt->planInTransaction) NoteOwnWorkSent(conn);
  stmt->planEnds = conn->transactionEnds.load();
  stmt->planRollbacks = conn->transactionRollbacks.load();
}

// The prepare request of a TDS 4.2 connection is a batch on the statement.
int SendCreateProcBatch(StatementHandle* stmt, const ByteBuffer* request) {
  stmt->flags |= kStmtPreparingThroughProc;
  const int rc = SendPrepareBatch(stmt, BufferText(request), BufferUnits(request));
  if (rc == 0 || rc == 1) DiscardPendingResults(stmt);
  stmt->flags &= ~kStmtPreparingThroughProc;
  return rc;
}

// Moves the result description of the internal statement's prepare reply to
// the statement, so its columns are known before the first execution.
void TakeOverDescription(StatementHandle* stmt, StatementHandle* internal) {
  ElementArray* old = stmt->ird.records;
  stmt->ird.records = internal->ird.records;
  internal->ird.records = old;
  if (internal->ird.records != nullptr) {
    std::memset(internal->ird.records->elements, 0,
                size_t(internal->ird.records->capacity) * internal->ird.records->elementSize);
    internal->ird.records->count = 0;
  }
  stmt->rowColumns = internal->rowColumns;
  stmt->describedColumns = internal->describedColumns;
  internal->rowColumns = internal->describedColumns = 0;
  FreeElementArray(stmt, &stmt->tableNames);
  stmt->tableNames = internal->tableNames;
  internal->tableNames = nullptr;
}

// sp_prepare on the connection's internal statement; the handle comes back
// in the output parameter bound to the statement's prepared-handle field.
int PrepareThroughInternal(StatementHandle* stmt, ByteBuffer* request, int* sessionResult) {
  ConnectionHandle* conn = stmt->connection;
  StatementHandle* internal = conn->internalStatement;
  if (internal == nullptr) return -1;
  SectionLock internalLock(&internal->mainLock);
  ClearDiagRecords(internal);
  SQLLEN indicator = 4;
  stmt->preparedHandle = 0;
  int rc = BindParameter(internal, 1, SQL_PARAM_INPUT_OUTPUT, SQL_C_BINARY, SQL_INTEGER, 4, 0,
                            &stmt->preparedHandle, 4, &indicator);
  if (rc == SQL_ERROR) {
    MoveDiagRecords(stmt, internal);
    return -1;
  }
  ReplaceFlags(internal->flags, kStmtPreparingThroughProc | kStmtDescribedOrNamed, kStmtPreparingThroughProc);
  internal->markerCount = 1;
  internal->ird.stateFlags &= uint16_t(~kDescConsistent);
  rc = SendRpc(internal, request, 0, StatementQueryTimeout(stmt));
  if (rc != 0 && rc != 1) {
    if ((stmt->kindFlags & kKindPreparedByProc) || TimedOutOrLinkLost(internal)) {
      MoveDiagRecords(stmt, internal);
      *sessionResult = rc;
    } else {
      // Left to the first execution, which reports what the server says.
      ClearDiagRecords(internal);
      stmt->kindFlags |= kKindDropPlanAndRescan | kKindPreparedByProc;
      FreeByteBuffer(stmt, &stmt->restoreText);
      stmt->restoreText = stmt->text;
      stmt->text = nullptr;
    }
  }
  const int32_t internalResult = internal->resultState;
  if (internalResult == kResultRowCount) internal->ird.stateFlags |= kDescConsistent;
  stmt->flags |= internal->flags & kStmtDescribedOrNamed;
  if ((rc == 0 || rc == 1) && internalResult == kResultSet) internal->ird.stateFlags |= kDescConsistent;
  if (internal->ird.stateFlags & kDescConsistent) {
    if (internalResult == kResultSet) {
      // Date and time columns among them are resolved when first asked for.
      TakeOverDescription(stmt, internal);
    }
    stmt->ird.stateFlags |= kDescConsistent;
  }
  // The handle arrives with the rest of the reply, after any description:
  // read on to it rather than cutting the reply short.
  for (int guard = 0; guard < 64 && ReplyOutstanding(internal); ++guard)
    if (ProcessTokens(internal, kLoopNextResult, StatementQueryTimeout(stmt)) == -1) break;
  DiscardPendingResults(internal);
  internal->markerCount = 0;
  internal->flags &= ~kStmtPreparingThroughProc;
  internal->ird.stateFlags &= uint16_t(~kDescConsistent);
  static const char kExecute[] = "sp_execute";
  for (int i = 0; i <= 10; ++i) stmt->procedureName[i] = SQLWCHAR(kExecute[i]);
  stmt->planState = 10;
  FreeStatement(internal, SQL_RESET_PARAMS);
  ClearDiagRecords(internal);
  internalLock.Release();
  if ((rc == 0 || rc == 1) && stmt->preparedHandle == 0) {
    // No handle came back: nothing to execute through.
    return -1;
  }
  return rc;
}

}  // namespace

int SendPrepareBatch(StatementHandle* stmt, const SQLWCHAR* text, int32_t units) {
  return SendLanguageBatch(stmt, text, units, StatementQueryTimeout(stmt));
}

int SendRpc(StatementHandle* stmt, ByteBuffer* request, int flag, int timeout) {
  ConnectionHandle* conn = stmt->connection;
  if (ReplyOutstanding(stmt) && ProcessTokens(stmt, kDrainRestOfReply, timeout) == -1) return -1;
  if (conn->transport == nullptr || conn->io.connectionDead) {
    PostDiagMessage(stmt, kMsgCommunicationLink);
    return -1;
  }
  const uint32_t savedAsync = stmt->flags & kStmtAsyncPending;
  if (flag == 0) ReplaceFlags(stmt->flags, kStmtAsyncPending, kStmtRequestUnderWay);
  stmt->nextOutputSlot = 2;
  stmt->outgoing.used = 0;
  int rc = 0;
  if (request != nullptr &&
      AppendToRequest(conn, stmt, request->data, request->used, timeout, kPacketRpc) != 0)
    rc = -1;
  if (rc == 0 && SendRequest(conn, stmt, kStatusEndOfMessage, timeout) != 0) rc = -1;
  if (rc == -1) {
    stmt->outgoing.used = 0;
  } else {
    stmt->currentParameter = 1;
    stmt->kindFlags |= kKindProcedureCall;
    BeginReply(stmt);
    rc = ProcessTokens(stmt, kFirstReplyMode, timeout);
    stmt->kindFlags &= uint16_t(~kKindProcedureCall);
  }
  if (flag == 0) ReplaceFlags(stmt->flags, kStmtAsyncPending, savedAsync);
  return rc;
}

int PrepareOnServer(StatementHandle* stmt, ByteBuffer* request, int* prepared) {
  ConnectionHandle* conn = stmt->connection;
  *prepared = 0;
  int sessionResult = 0;
  const bool autocommit = AutocommitOn(conn);
  const bool tds7 = (conn->capabilityFlags & kCapTds7) != 0;
  if (autocommit && (conn->flags & kConnAutocommitPending)) {
    sessionResult = ApplySessionOptions(stmt, nullptr, 0, 0);
    if (sessionResult != 0 && sessionResult != 1) return sessionResult;
  }

  bool sent = false;
  int rc = 0;
  if (!tds7 && (conn->capabilityFlags & kCapVersion65) && !autocommit) {
    if (!(conn->flags & kConnTransactionOpen)) {
      // The procedure is the driver's, not the application's work. No
      // commit follows it: other threads' work may be in a transaction on
      // the server by now, and only the application ends it. A rollback
      // that undoes the create is seen by the next execution, which makes
      // the procedure again.
      const TransactionStateKept transaction(conn);
      rc = SendCreateProcBatch(stmt, request);
      if (rc == 0 || rc == 1) {
        NotePlanMade(stmt);
        *prepared = 1;
      } else if (TimedOutOrLinkLost(stmt)) {
        stmt->planState = -1;
        return -1;
      } else {
        ClearDiagRecords(stmt);
        stmt->planState = -1;
      }
    }
    sent = true;
  } else {
    // The holder of the wire is another statement's record, which its own
    // thread may be freeing: it is read under the wire lock, which the free
    // takes to leave the wire first.
    SectionLock wire(&conn->wireLock);
    if ((conn->io.wireFlags & kWireHeld) && conn->io.activeStatement != nullptr && IsConnectionBusy(conn, stmt)) {
      const StatementHandle* active = conn->io.activeStatement;
      if (!pthread_equal(active->lastThread, stmt->lastThread)) {
        // Another thread's reply is being read: the plan is made later.
        stmt->planState = 0;
        return 0;
      }
      PostDiagMessage(stmt, active == stmt ? kMsgInvalidCursorState : kMsgConnectionBusy);
      return -1;
    }
  }

  if (!sent) {
    if (!tds7) {
      // The procedure is the driver's, not the application's work: it
      // leaves the transaction bit as other threads' work sets it.
      const TransactionStateKept transaction(conn);
      rc = SendCreateProcBatch(stmt, request);
      if (rc == 0 || rc == 1) NotePlanMade(stmt);
      if (rc != 0 && rc != 1 && TimedOutOrLinkLost(stmt)) {
        stmt->procedureName[0] = 0;
        stmt->planState = -1;
        return -1;
      }
    } else {
      rc = PrepareThroughInternal(stmt, request, &sessionResult);
    }
    *prepared = (rc == 0 || rc == 1) ? 1 : 0;
    if (!tds7 && rc != 0) ClearDiagRecords(stmt);
    if (!tds7 && rc != 0 && rc != 1 && stmt->procedureName[0] != 0) {
      // A procedure the server refused does not exist: nothing to drop.
      stmt->procedureName[0] = 0;
    }
  }

  if (!*prepared) {
    stmt->planState = -1;
    if (tds7 && stmt->preparedHandle == 0) stmt->procedureName[0] = 0;
    return sessionResult;
  }
  // A cursor plan keeps its text: each execution opens the cursor by the
  // handle (sp_cursorexecute).
  if (tds7 && (stmt->kindFlags & kKindCursorPrepared)) return sessionResult;
  ByteBuffer* call = nullptr;
  if (BuildCallEscape(stmt, &call) != 0) {
    // Without the call text the plan cannot be used: drop it again.
    DropPreparedStatement(stmt);
    stmt->planState = -1;
    *prepared = 0;
    return sessionResult;
  }
  FreeByteBuffer(stmt, &stmt->restoreText);
  stmt->restoreText = stmt->text;
  stmt->text = call;
  if (ScanParameterMarkers(stmt, BufferText(call), BufferUnits(call)) == -1) return -1;
  stmt->kindFlags |= kKindRpcCall;
  return sessionResult;
}

void DropConnectionPlans(ConnectionHandle* conn) {
  if (conn == nullptr || conn->transport == nullptr || conn->io.connectionDead) return;
  ForEachStatement(conn, [conn](StatementHandle* stmt) {
    if (stmt->planState > 0 || stmt->preparedHandle != 0) {
      // A reply still being read on the wire is thrown away first.
      if (conn->io.activeStatement != nullptr && (conn->io.wireFlags & kWireHeld))
        DiscardPendingResults(conn->io.activeStatement);
      DropPreparedStatement(stmt);
    }
    return true;
  }, true);
}

void DropQueuedProcedures(ConnectionHandle* conn) {
  if (conn == nullptr || conn->queuedDrops == nullptr) return;
  StatementHandle* internal = conn->internalStatement;
  if (conn->transport != nullptr && !conn->io.connectionDead && internal != nullptr) {
    if (conn->io.activeStatement != nullptr && (conn->io.wireFlags & kWireHeld))
      DiscardPendingResults(conn->io.activeStatement);
    const int count = conn->queuedDrops->count;
    for (int i = 1; i <= count; ++i) {
      uint8_t entry[kQueuedDropBytes] = {};
      GetElement(conn->queuedDrops, entry, i);
      SQLWCHAR text[16 + kQueuedDropBytes / 2] = {};
      int32_t n = 0;
      for (const char* p = "drop proc "; *p != 0; ++p) text[n++] = SQLWCHAR(*p);
      const int32_t start = n;
      for (int k = 0; k + 1 < kQueuedDropBytes / 2; ++k) {
        SQLWCHAR unit = 0;
        std::memcpy(&unit, entry + 2 * k, 2);
        if (unit == 0) break;
        text[n++] = unit;
      }
      if (n == start) continue;
      StatementEntry held(internal);
      SendLanguageBatch(internal, text, n, ConnectionRequestTimeout(conn));
      FreeStatement(internal, SQL_CLOSE);
      ClearDiagRecords(internal);
    }
  }
  FreeElementArray(conn, &conn->queuedDrops);
}
