#include "driver/odbc/transactions.h"

#include "driver/odbc/connection_attributes.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handle_types.h"
#include "driver/core/handles.h"
#include "driver/core/string_table.h"
#include "driver/core/growable_buffers.h"
#include "driver/stmt/connection_records.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/session_options.h"
#include "driver/stmt/statement_entries.h"

namespace {

// "IF @@TRANCOUNT > 0 COMMIT TRAN"; the rollback text follows it.
constexpr int kStrCommitIfOpen = 403;
constexpr int kTextUnits = 64;

// Closes a statement's result set without losing the records it already
// holds: the close would otherwise clear them on entry.
int CloseKeepingDiagnostics(StatementHandle* stmt) {
  const uint16_t held = stmt->head.diag.flags & kDiagHasRecords;
  stmt->head.diag.flags &= uint16_t(~kDiagHasRecords);
  const int rc = FreeStatement(stmt, SQL_CLOSE);
  stmt->head.diag.flags |= held;
  return rc;
}

int EndOnConnection(ConnectionHandle* connection, int completionType) {
  if (completionType != SQL_COMMIT && completionType != SQL_ROLLBACK) {
    PostDiagMessage(connection, kMsgInvalidCompletionType);
    return SQL_ERROR;
  }
  if (!(connection->flags & kConnTransactionOpen)) return SQL_SUCCESS;

  // Result sets end with the transaction; with the cursor-commit behaviour
  // attribute set, an open server cursor survives it.
  const bool keepCursors = GetConnectionAttributeSlot(connection, kAttrCursorCommitBehaviour) != 0;
  bool closeInfo = false;
  if (ElementArray* list = connection->statements) {
    for (int i = 1; i <= list->count; ++i) {
      StatementHandle* stmt = nullptr;
      GetElement(list, &stmt, i);
      if (stmt == nullptr || stmt == connection->internalStatement ||
          stmt == connection->secondInternalStatement)
        continue;
      if ((stmt->flags & kStmtCursorOpen) && keepCursors) continue;
      const int rc = CloseKeepingDiagnostics(stmt);
      if (rc != SQL_SUCCESS) MoveDiagRecords(connection, stmt);
      if (rc == SQL_ERROR) return SQL_ERROR;  // the transaction stays open
      if (rc == SQL_SUCCESS_WITH_INFO) closeInfo = true;
    }
  }

  SQLWCHAR text[kTextUnits];
  int rc = SQL_ERROR;
  const int length = LoadDriverString(connection, kStrCommitIfOpen + completionType, text, kTextUnits);
  if (length > 0) rc = RunInternalStatementBatch(connection, connection, text, length, ConnectionRequestTimeout(connection));
  else PostDiagMessage(connection, kMsgInvalidCompletionType);
  connection->flags &= uint16_t(~kConnTransactionOpen);
  if (rc == SQL_SUCCESS && closeInfo) rc = SQL_SUCCESS_WITH_INFO;
  return rc;
}

}  // namespace

int EndTransaction(ConnectionHandle* connection, int completionType) {
  SerialisedCall serial(connection);
  ClearDiagRecords(connection);
  const int rc = EndOnConnection(connection, completionType);
  return rc;
}

int DrvEndTran(SQLSMALLINT handleType, SQLHANDLE handle, SQLSMALLINT completionType) {
  if (handleType == SQL_HANDLE_ENV) {
    auto* environment = static_cast<EnvironmentHandle*>(handle);
    if (HandleTypeOf(environment) != kHandleEnvironment) return SQL_INVALID_HANDLE;
    ClearEnvironmentRecords(environment);
    int result = SQL_SUCCESS;
    // Every connection is ended even when an earlier one failed.
    ForEachConnection(environment, [&](ConnectionHandle* connection) {
      result = CombineResults(result, EndTransaction(connection, completionType));
    });
    return result;
  }
  auto* connection = static_cast<ConnectionHandle*>(handle);
  if (HandleTypeOf(connection) != kHandleConnection) return SQL_INVALID_HANDLE;
  return EndTransaction(connection, completionType);
}
