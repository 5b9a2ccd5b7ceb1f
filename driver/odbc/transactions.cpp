#include "driver/odbc/transactions.h"

#include "driver/odbc/connection_attributes.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handle_types.h"
#include "driver/core/handles.h"
#include "driver/core/string_table.h"
#include "driver/core/growable_buffers.h"
#include "driver/stmt/call_states.h"
#include "driver/stmt/connection_records.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/session_options.h"
#include "driver/stmt/statement_entries.h"

namespace {

// "IF @@TRANCOUNT > 0 COMMIT TRAN"; the rollback text follows it.
constexpr int kStrCommitIfOpen = 403;
constexpr int kTextUnits = 64;

// Records of the step go to target (the connection, or the environment
// whose SQLEndTran walks its connections), under the lock that guards its
// list against the other threads that post on it or clear it.
void PostOn(void* target, int message) {
  SectionLock guard(DiagListLock(target));
  PostDiagMessage(target, message);
}

void MoveOnto(void* target, void* source) {
  SectionLock guard(DiagListLock(target));
  MoveDiagRecords(target, source);
}

// Called with the connection's transaction lock held.
int EndOnConnection(ConnectionHandle* connection, int completionType, void* diagTarget) {
  if (completionType != SQL_COMMIT && completionType != SQL_ROLLBACK) {
    PostOn(diagTarget, kMsgInvalidCompletionType);
    return SQL_ERROR;
  }
  // A statement awaiting a value at execution (or running on
  // asynchronously) keeps its transaction: the end is refused, its data at
  // execution goes on.
  if (const int msg = ConnectionStateRefuses(connection, StateCall::kEndTransaction); msg != 0) {
    PostOn(diagTarget, msg);
    return SQL_ERROR;
  }
  if (!(connection->flags & kConnTransactionOpen)) return SQL_SUCCESS;

  // Result sets end with the transaction; with the cursor-commit behaviour
  // attribute set, an open server cursor survives it. Each statement is
  // closed from inside it, as a call on it from another thread would be:
  // a call in progress is waited for, and the statement's own records stay.
  const bool keepCursors = GetConnectionAttributeSlot(connection, kAttrCursorCommitBehaviour) != 0;
  int closed = SQL_SUCCESS;
  ForEachStatement(connection, [&](StatementHandle* stmt) {
    if ((stmt->flags & kStmtCursorOpen) && keepCursors) return true;
    // A statement that came to await values since the check above keeps
    // its transaction too: it is refused, never abandoned.
    if (const int msg = StatementStateRefuses(stmt, StateCall::kEndTransaction); msg != 0) {
      PostOn(diagTarget, msg);
      closed = SQL_ERROR;
      return false;
    }
    // The records the statement holds are its own calls' and stay on it
    // (only a call on the statement clears them); what the close reports
    // belongs to this call and goes to its handle.
    const DiagList own = SetDiagRecordsAside(stmt);
    const int rc = CloseStatement(stmt);
    if (rc != SQL_SUCCESS) MoveOnto(diagTarget, stmt);
    PutDiagRecordsBack(stmt, own);
    if (rc == SQL_ERROR) closed = SQL_ERROR;
    else if (rc == SQL_SUCCESS_WITH_INFO) closed = SQL_SUCCESS_WITH_INFO;
    return rc != SQL_ERROR;
  });
  if (closed == SQL_ERROR) return SQL_ERROR;  // the transaction stays open

  SQLWCHAR text[kTextUnits];
  const int length = LoadDriverString(connection, kStrCommitIfOpen + completionType, text, kTextUnits);
  if (length <= 0) {
    PostOn(diagTarget, kMsgInvalidCompletionType);
    return SQL_ERROR;
  }
  StatementHandle* internal = connection->internalStatement;
  if (internal == nullptr) {
    PostOn(diagTarget, kMsgNotImplemented);
    return SQL_ERROR;
  }
  // The bit is cleared before the batch goes, and the batch itself sets
  // none: work that other threads' statements send meanwhile and note after
  // this point keeps it set, so a transaction opened behind this one's end
  // is never forgotten.
  // Not between the transaction another statement begins before its work
  // and that work (TransactionWorkLock).
  const std::lock_guard<std::recursive_mutex> work(TransactionWorkLock(connection));
  // Under the work lock once more: an execution that began its transaction
  // and came to await values after the walk passed its statement holds that
  // lock from its BEGIN until it awaits, and from its last value until the
  // statement is sent.
  if (const int msg = ConnectionStateRefuses(connection, StateCall::kEndTransaction); msg != 0) {
    PostOn(diagTarget, msg);
    return SQL_ERROR;
  }
  StatementEntry hold(internal, EntryKind::kKeepDiagnostics);
  internal->endsTransaction = true;
  if (completionType == SQL_ROLLBACK) connection->transactionRollbacks.fetch_add(1);
  NoteTransactionEnded(connection);
  int rc = RunInternalStatementBatch(connection, diagTarget, text, length, ConnectionRequestTimeout(connection));
  internal->endsTransaction = false;
  // A batch that failed on a live link (not sent while another statement
  // held the connection, say) may have ended nothing: the transaction is
  // still taken as open, so that the disconnect refuses and the next end
  // sends its batch again. A lost link has ended it on the server.
  if (rc == SQL_ERROR && connection->transport != nullptr && !connection->io.connectionDead)
    SetConnectionFlags(connection, kConnTransactionOpen, true);
  if (rc == SQL_SUCCESS && closed == SQL_SUCCESS_WITH_INFO) rc = SQL_SUCCESS_WITH_INFO;
  return rc;
}

}  // namespace

int EndTransaction(ConnectionHandle* connection, int completionType) {
  SerialisedCall serial(connection);
  const SectionLock transactions(&connection->transactionLock);
  {
    SectionLock wire(&connection->wireLock);
    ClearDiagRecords(connection);
  }
  return EndOnConnection(connection, completionType, connection);
}

int DrvEndTran(SQLSMALLINT handleType, SQLHANDLE handle, SQLSMALLINT completionType) {
  if (handleType == SQL_HANDLE_ENV) {
    auto* environment = static_cast<EnvironmentHandle*>(handle);
    if (HandleTypeOf(environment) != kHandleEnvironment) return SQL_INVALID_HANDLE;
    ClearEnvironmentRecords(environment);
    int result = SQL_SUCCESS;
    // Every connected connection is ended even when an earlier one failed;
    // one that is being connected or disconnected is passed by (its
    // transaction, if any, is not the one this call was made for). The
    // connection's own records are its threads': this call's records go to
    // the environment.
    ForEachConnection(
        environment,
        [&](ConnectionHandle* connection) {
          SerialisedCall serial(connection);
          const SectionLock transactions(&connection->transactionLock);
          // A disconnect may have ended between the walk's look and the lock.
          if (connection->transport == nullptr || connection->state != kConnConnected) return;
          result = CombineResults(result, EndOnConnection(connection, completionType, environment));
        },
        true);
    return result;
  }
  auto* connection = static_cast<ConnectionHandle*>(handle);
  if (HandleTypeOf(connection) != kHandleConnection) return SQL_INVALID_HANDLE;
  return EndTransaction(connection, completionType);
}
