// Statement allocation, SQLFreeStmt and SQLCloseCursor.
#include <cstring>

#include "driver/core/diagnostic_removal.h"
#include "driver/stmt/server_cursors.h"
#include "driver/stmt/statement_entries.h"
#include "driver/core/heap.h"
#include "driver/stmt/descriptors.h"
#include "driver/stmt/statement.h"
#include "driver/messages/message_numbers.h"
#include "driver/stmt/async_state.h"

namespace {

// Throws away what is left of the statement's reply.
int DiscardResults(StatementHandle* stmt) {
  return DiscardPendingResults(stmt);
}

// Closes an open server cursor as SQL_CLOSE and SQL_DROP do.
int CloseCursorIfOpen(StatementHandle* stmt, int result) {
  if (!(stmt->flags & kStmtCursorOpen)) return result;
  if (CloseServerCursor(stmt) != 0) {
    if (RemoveDriverDiag(stmt, kMsgConnectionBusy) != 0)
      result = SQL_SUCCESS_WITH_INFO;
    PostDiagMessage(stmt, kMsgCursorCloseFailed);
  }
  return result;
}

}  // namespace


int AllocStatement(ConnectionHandle* connection, StatementHandle** out) {
  ClearConnectionDiagnosticsForChild(connection);
  *out = AllocStatementRecord(connection);
  return *out != nullptr ? SQL_SUCCESS : SQL_ERROR;
}

int CloseStatement(StatementHandle* stmt) {
  // Bindings stay; the text stays only with a prepared plan. The keep bits
  // hold for the discard too, which may reset the statement.
  const uint32_t keep = KeepAllButResults(stmt->flags);
  ReplaceFlags(stmt->flags, kStmtKeepMask, keep);
  int result = DiscardResults(stmt);
  result = CloseCursorIfOpen(stmt, result);
  if (result != SQL_ERROR) {
    ReplaceFlags(stmt->flags, kStmtKeepMask, keep);
    ResetStatement(stmt, 1);
  }
  return result;
}

void DropEnteredStatement(StatementHandle* stmt) {
  // Out of every walk over the connection's statements first: none may
  // enter the record once it is freed.
  RetireStatement(stmt);
  DiscardResults(stmt);
  CloseCursorIfOpen(stmt, SQL_SUCCESS);
  FreeStatementRecord(stmt);  // releases the lock and the record
}

int FreeStatement(SQLHSTMT handle, SQLUSMALLINT option) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  StatementEntry entry(stmt);
  switch (option) {
    case SQL_CLOSE:
      return CloseStatement(stmt);
    case SQL_DROP:
      entry.Forget();
      DropEnteredStatement(stmt);
      return SQL_SUCCESS;
    case SQL_UNBIND:
    case SQL_RESET_PARAMS: {
      if (option == SQL_RESET_PARAMS && (stmt->flags & kStmtDataAtExecAwaited)) {
        PostDiagMessage(stmt, kMsgCannotSetNow);
        return SQL_ERROR;
      }
      const uint32_t saved = stmt->flags;
      const uint32_t keep = option == SQL_UNBIND
                                ? (kStmtKeepParamBindings | kStmtKeepResultState | kStmtKeepText)
                                : (kStmtKeepColumnBindings | kStmtKeepResultState | kStmtKeepText);
      ReplaceFlags(stmt->flags, kStmtKeepMask, keep);
      ResetStatement(stmt, 1);
      ReplaceFlags(stmt->flags, ~kStmtCancelRequested, saved);
      return SQL_SUCCESS;
    }
    default:
      return SQL_SUCCESS;
  }
}

int CloseCursor(SQLHSTMT handle) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  StatementEntry entry(stmt);
  if ((stmt->flags & kStmtCursorOpen) || stmt->resultState == kResultSet) return CloseStatement(stmt);
  PostDiagMessage(stmt, kMsgInvalidCursorState);
  return SQL_ERROR;
}

void ReleaseConnectionChildren(ConnectionHandle* conn) {
  // Statements the application never freed go with their connection. Each
  // is held by the walk while it waits for the statement's lock, so that a
  // free of it on another thread meanwhile cannot leave it a freed record.
  for (;;) {
    StatementHandle* victim = nullptr;
    {
      SectionLock wire(&conn->wireLock);
      ElementArray* list = conn->statements;
      if (list != nullptr) {
        for (int i = 1; i <= list->count && victim == nullptr; ++i) {
          StatementHandle* held = nullptr;
          GetElement(list, &held, i);
          if (held != nullptr && held != conn->internalStatement &&
              held != conn->secondInternalStatement && !held->retired)
            victim = held;
        }
      }
      if (victim != nullptr) ++victim->walkPins;
    }
    if (victim == nullptr) break;
    EnterStatement(victim, EntryKind::kOnBehalf);
    bool retired = false;
    {
      SectionLock wire(&conn->wireLock);
      retired = victim->retired;
      if (--victim->walkPins == 0 && retired) pthread_cond_broadcast(&conn->statementWalkLeft);
    }
    if (retired) LeaveStatement(victim);  // another thread frees it
    else DropEnteredStatement(victim);
  }
  FreeConnectionDescriptors(conn);
}
