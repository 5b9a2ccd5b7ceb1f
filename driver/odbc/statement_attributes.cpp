// Statement attributes and the cancel machinery of a statement.
#include "driver/odbc/statement_attributes.h"

#include <pthread.h>

#include "driver/odbc/connection_attributes.h"
#include "driver/core/critical_section.h"
#include "driver/core/diagnostics.h"
#include "driver/odbc/get_info.h"
#include "driver/core/handles.h"
#include "driver/stmt/descriptors.h"
#include "driver/odbc/fetch.h"
#include "driver/stmt/statement_attribute_checks.h"
#include "driver/stmt/result_columns.h"
#include "driver/stmt/server_cursors.h"
#include "driver/stmt/statement_execution.h"
#include "driver/tds/packet_io.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/token_loop.h"
#include "driver/stmt/async_state.h"

namespace {

constexpr int32_t kAttrRowsetSize = SQL_ROWSET_SIZE;    // 9
constexpr int32_t kCursorFastForwardOnly = 8;
constexpr int16_t kDescExplicit = 2;

bool HasServerCursors(const StatementHandle* stmt) {
  return (stmt->connection->capabilityFlags & kCapServerCursors) != 0;
}
bool ResultSetOpen(const StatementHandle* stmt) { return stmt->resultState == kResultSet; }
bool Prepared(const StatementHandle* stmt) { return (stmt->flags & kStmtPrepared) != 0; }
bool CursorOpen(const StatementHandle* stmt) { return (stmt->flags & kStmtCursorOpen) != 0; }

int64_t& Slot(StatementHandle* stmt, int32_t attribute) {
  return stmt->attributes[StatementAttributeSlot(attribute)];
}

// Cursor type and concurrency cannot change under an open result set or a
// prepared plan.
int CursorChangeRefusal(const StatementHandle* stmt) {
  if (ResultSetOpen(stmt)) return kMsgInvalidCursorState;
  if (Prepared(stmt)) return kMsgCannotSetNow;
  return 0;
}

int EffectiveCursorType(const StatementHandle* stmt) {
  if (CursorOpen(stmt)) return stmt->cursorTypeInEffect;
  if (ResultSetOpen(stmt)) return SQL_CURSOR_FORWARD_ONLY;
  return stmt->cursorTypeRequested;
}

int EffectiveConcurrency(const StatementHandle* stmt) {
  if (CursorOpen(stmt)) return stmt->concurrencyInEffect;
  if (ResultSetOpen(stmt)) return SQL_CONCUR_READ_ONLY;
  return stmt->concurrencyRequested;
}

// An application descriptor the application allocated on this connection.
bool IsUsableExplicitDescriptor(const StatementHandle* stmt, const void* value) {
  if (HandleTypeOf(value) != kHandleAppDescriptor) return false;
  const auto* desc = static_cast<const DescriptorHandle*>(value);
  return desc->allocType == kDescExplicit && desc->connection == stmt->connection;
}

// Replaces the current ARD (row) or APD (parameter) by value; null keeps
// the implicit one.
int SetCurrentDescriptor(StatementHandle* stmt, bool row, SQLPOINTER value) {
  if (value != nullptr && !IsUsableExplicitDescriptor(stmt, value)) return kMsgValueNotValid;
  DescriptorHandle*& current = row ? stmt->currentArd : stmt->currentApd;
  DescriptorHandle* implicit = row ? &stmt->ard : &stmt->apd;
  if (current != implicit) FreeExplicitDescriptor(current, stmt, row ? 1 : 2);
  if (value != nullptr && value != current) {
    // A descriptor freed on another thread walks the connection's
    // statements and their descriptors under the wire lock.
    SectionLock wire(&stmt->connection->wireLock);
    current = static_cast<DescriptorHandle*>(value);
    ++current->useCount;
  }
  return 0;
}

// The attribute's own handling; 0 or the message that refuses it.
int ApplyAttribute(StatementHandle* stmt, int32_t attribute, SQLULEN value, bool* store) {
  *store = true;
  DescriptorHandle* ard = stmt->currentArd;
  DescriptorHandle* apd = stmt->currentApd;
  switch (attribute) {
    case SQL_ATTR_CURSOR_SENSITIVITY: {
      // Kept as the concurrency it implies (attribute 7).
      *store = false;
      int32_t concurrency = stmt->concurrencyRequested;
      if (value == SQL_INSENSITIVE) concurrency = SQL_CONCUR_READ_ONLY;
      else if (value == SQL_SENSITIVE && concurrency == SQL_CONCUR_READ_ONLY) concurrency = SQL_CONCUR_ROWVER;
      if (int refusal = CursorChangeRefusal(stmt)) return refusal;
      stmt->concurrencyRequested = concurrency;
      Slot(stmt, SQL_ATTR_CONCURRENCY) = concurrency;
      if (value == SQL_INSENSITIVE) {
        // A static cursor needs a server that has cursors; without them the
        // forward-only read-only result stands in, and the caller is told.
        if (!HasServerCursors(stmt)) return kMsgOptionValueChanged;
        stmt->cursorTypeRequested = SQL_CURSOR_STATIC;
      }
      return 0;
    }
    case SQL_ATTR_CURSOR_SCROLLABLE: {
      SQLULEN type = 0;
      if (value != SQL_NONSCROLLABLE)
        type = stmt->cursorTypeRequested == SQL_CURSOR_FORWARD_ONLY ? SQL_CURSOR_KEYSET_DRIVEN
                                                                   : SQLULEN(stmt->cursorTypeRequested);
      // Kept as the cursor type it implies (attribute 6).
      *store = false;
      if (int refusal = CursorChangeRefusal(stmt)) return refusal;
      stmt->cursorTypeRequested = int32_t(type);
      Slot(stmt, SQL_ATTR_CURSOR_TYPE) = int64_t(type);
      return 0;
    }
    case SQL_ATTR_QUERY_TIMEOUT:
      // The data source's QueryTimeout=-1 keeps every statement without one.
      if (stmt->connection->queryTimeout == -1) *store = false;
      return 0;
    case SQL_ATTR_ROW_BIND_TYPE:
      ard->bindType = value;
      return 0;
    case SQL_ATTR_CURSOR_TYPE:
      if (int refusal = CursorChangeRefusal(stmt)) {
        *store = false;
        return refusal;
      }
      stmt->cursorTypeRequested = int32_t(value);
      return 0;
    case SQL_ATTR_CONCURRENCY:
      if (int refusal = CursorChangeRefusal(stmt)) {
        *store = false;
        return refusal;
      }
      stmt->concurrencyRequested = int32_t(value);
      return 0;
    case kAttrRowsetSize:
      ard->rowsetSize = uint32_t(value);
      return 0;
    case SQL_ATTR_SIMULATE_CURSOR:
    case SQL_ATTR_USE_BOOKMARKS:
      if (int refusal = CursorChangeRefusal(stmt)) {
        *store = false;
        return refusal;
      }
      return 0;
    case SQL_ATTR_PARAM_BIND_OFFSET_PTR:
      apd->bindOffsetPtr = reinterpret_cast<SQLLEN*>(value);
      return 0;
    case SQL_ATTR_ROW_BIND_OFFSET_PTR:
      ard->bindOffsetPtr = reinterpret_cast<SQLLEN*>(value);
      return 0;
    case SQL_ATTR_PARAM_BIND_TYPE:
      apd->bindType = value;
      return 0;
    case SQL_ATTR_PARAM_OPERATION_PTR:
      apd->arrayStatusPtr = reinterpret_cast<SQLUSMALLINT*>(value);
      return 0;
    case SQL_ATTR_ROW_OPERATION_PTR:
      ard->arrayStatusPtr = reinterpret_cast<SQLUSMALLINT*>(value);
      return 0;
    case SQL_ATTR_PARAM_STATUS_PTR:
      stmt->ipd.arrayStatusPtr = reinterpret_cast<SQLUSMALLINT*>(value);
      return 0;
    case SQL_ATTR_PARAMS_PROCESSED_PTR:
      stmt->ipd.rowsProcessedPtr = reinterpret_cast<SQLULEN*>(value);
      return 0;
    case SQL_ATTR_PARAMSET_SIZE:
      apd->arraySize = uint32_t(value);
      return 0;
    case SQL_ATTR_ROW_STATUS_PTR:
      stmt->ird.arrayStatusPtr = reinterpret_cast<SQLUSMALLINT*>(value);
      return 0;
    case SQL_ATTR_ROWS_FETCHED_PTR:
      stmt->ird.rowsProcessedPtr = reinterpret_cast<SQLULEN*>(value);
      return 0;
    case SQL_ATTR_ROW_ARRAY_SIZE:
      ard->arraySize = uint32_t(value);
      return 0;
    case kStmtAttrFastForward: {
      if (ResultSetOpen(stmt)) {
        *store = false;
        return kMsgInvalidCursorState;
      }
      const bool fast = (value & 1) != 0;
      if (Prepared(stmt) && fast != ((Slot(stmt, attribute) & 1) != 0)) {
        *store = false;
        return kMsgCannotSetNow;
      }
      stmt->cursorTypeRequested = fast ? kCursorFastForwardOnly : SQL_CURSOR_FORWARD_ONLY;
      Slot(stmt, SQL_ATTR_CURSOR_TYPE) = stmt->cursorTypeRequested;
      return 0;
    }
    case SQL_ATTR_APP_ROW_DESC:
    case SQL_ATTR_APP_PARAM_DESC:
      *store = false;
      return SetCurrentDescriptor(stmt, attribute == SQL_ATTR_APP_ROW_DESC, reinterpret_cast<SQLPOINTER>(value));
  }
  return 0;
}

// Writes a 4- or 8-byte answer.
int Answer(SQLPOINTER value, SQLINTEGER* stringLength, int64_t number, int size) {
  if (value != nullptr) {
    if (size == 4) *static_cast<SQLUINTEGER*>(value) = SQLUINTEGER(number);
    else *static_cast<SQLULEN*>(value) = SQLULEN(number);
  }
  if (stringLength != nullptr) *stringLength = size;
  return SQL_SUCCESS;
}

// Row number of the current row (SQL_GET_BOOKMARK also needs bookmarks on a scrollable
// server cursor).
int RowNumber(StatementHandle* stmt, int32_t attribute, int64_t* number) {
  if (attribute == SQL_GET_BOOKMARK &&
      (Slot(stmt, SQL_ATTR_USE_BOOKMARKS) == 0 || !CursorOpen(stmt) ||
       stmt->cursorTypeInEffect == SQL_CURSOR_FORWARD_ONLY || stmt->cursorTypeInEffect == SQL_CURSOR_DYNAMIC))
    return kMsgCannotSetNow;
  const SQLUSMALLINT* status =
      (stmt->flags & kStmtExtendedFetchRowset) ? stmt->extendedFetchStatus : stmt->ird.arrayStatusPtr;
  if (status != nullptr && CursorOpen(stmt) && stmt->currentRowsetRow > 0) {
    SQLUSMALLINT rowStatus = status[stmt->currentRowsetRow - 1];
    if (rowStatus == SQL_ROW_DELETED || rowStatus == SQL_ROW_ERROR) return kMsgRowDeletedOrError;
  }
  if (!CursorOpen(stmt)) {
    *number = stmt->resultSetRow;
  } else {
    int rc = GetCursorRowInfo(stmt, number);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return 1;  // posted by the cursor code
  }
  if (attribute == SQL_GET_BOOKMARK && *number > stmt->highestBookmark) stmt->highestBookmark = *number;
  return 0;
}

int GetAttribute(StatementHandle* stmt, int32_t attribute, SQLPOINTER value, SQLINTEGER* stringLength) {
  DescriptorHandle* ard = stmt->currentArd;
  DescriptorHandle* apd = stmt->currentApd;
  const int64_t slot = StatementAttributeSlot(attribute) >= 0 ? Slot(stmt, attribute) : 0;
  switch (attribute) {
    case SQL_ATTR_CURSOR_SENSITIVITY:
      return Answer(value, stringLength,
                    EffectiveConcurrency(stmt) == SQL_CONCUR_READ_ONLY ? SQL_INSENSITIVE : SQL_SENSITIVE, 4);
    case SQL_ATTR_CURSOR_SCROLLABLE: {
      int type = EffectiveCursorType(stmt);
      return Answer(value, stringLength,
                    type == SQL_CURSOR_FORWARD_ONLY || type == kCursorFastForwardOnly ? SQL_NONSCROLLABLE
                                                                                      : SQL_SCROLLABLE,
                    4);
    }
    case SQL_ATTR_QUERY_TIMEOUT:
    case SQL_ATTR_NOSCAN:
    case SQL_ATTR_ASYNC_ENABLE:
    case SQL_ATTR_RETRIEVE_DATA:
    case SQL_ATTR_USE_BOOKMARKS:
    case SQL_ATTR_ENABLE_AUTO_IPD:
    case SQL_ATTR_METADATA_ID:
    case kStmtAttrTextPtrLogging:
    case kStmtAttrHiddenColumns:
    case kStmtAttrBrowseTable:
    case kStmtAttrRegionalSwitch:
    case kStmtAttrFastForward:
      return Answer(value, stringLength, slot, 4);
    case SQL_ATTR_MAX_ROWS:
    case SQL_ATTR_MAX_LENGTH:
    case SQL_ATTR_FETCH_BOOKMARK_PTR:
      return Answer(value, stringLength, slot, 8);
    case SQL_ATTR_ROW_BIND_TYPE:
      return Answer(value, stringLength, int64_t(ard->bindType), 4);
    case SQL_ATTR_CURSOR_TYPE:
      return Answer(value, stringLength, EffectiveCursorType(stmt), 4);
    case SQL_ATTR_CONCURRENCY:
      return Answer(value, stringLength, EffectiveConcurrency(stmt), 4);
    case SQL_ATTR_KEYSET_SIZE:
      if (!HasServerCursors(stmt)) return kMsgNotSupportedByServer;
      return Answer(value, stringLength, slot, 8);
    case kAttrRowsetSize:
      return Answer(value, stringLength, ard->rowsetSize, 8);
    case SQL_ATTR_SIMULATE_CURSOR:
      if (!HasServerCursors(stmt)) return kMsgNotSupportedByServer;
      return Answer(value, stringLength, slot, 4);
    case SQL_ATTR_PARAM_BIND_OFFSET_PTR:
      return Answer(value, stringLength, reinterpret_cast<intptr_t>(apd->bindOffsetPtr), 8);
    case SQL_ATTR_ROW_BIND_OFFSET_PTR:
      return Answer(value, stringLength, reinterpret_cast<intptr_t>(ard->bindOffsetPtr), 8);
    case SQL_ATTR_PARAM_BIND_TYPE:
      return Answer(value, stringLength, int64_t(apd->bindType), 4);
    case SQL_ATTR_PARAM_OPERATION_PTR:
      return Answer(value, stringLength, reinterpret_cast<intptr_t>(apd->arrayStatusPtr), 8);
    case SQL_ATTR_ROW_OPERATION_PTR:
      return Answer(value, stringLength, reinterpret_cast<intptr_t>(ard->arrayStatusPtr), 8);
    case SQL_ATTR_PARAM_STATUS_PTR:
      return Answer(value, stringLength, reinterpret_cast<intptr_t>(stmt->ipd.arrayStatusPtr), 8);
    case SQL_ATTR_PARAMS_PROCESSED_PTR:
      return Answer(value, stringLength, reinterpret_cast<intptr_t>(stmt->ipd.rowsProcessedPtr), 8);
    case SQL_ATTR_PARAMSET_SIZE:
      return Answer(value, stringLength, apd->arraySize, 8);
    case SQL_ATTR_ROW_STATUS_PTR:
      return Answer(value, stringLength, reinterpret_cast<intptr_t>(stmt->ird.arrayStatusPtr), 8);
    case SQL_ATTR_ROWS_FETCHED_PTR:
      return Answer(value, stringLength, reinterpret_cast<intptr_t>(stmt->ird.rowsProcessedPtr), 8);
    case SQL_ATTR_ROW_ARRAY_SIZE:
      return Answer(value, stringLength, ard->arraySize, 8);
    case kStmtAttrCommandNumber:
      return Answer(value, stringLength, stmt->commandNumber, 4);
    case kStmtAttrRowCountUnknown:
      return Answer(value, stringLength, (stmt->flags & kStmtCursorRowCountValid) ? 0 : 1, 4);
    case SQL_ATTR_APP_ROW_DESC:
      return Answer(value, stringLength, reinterpret_cast<intptr_t>(stmt->currentArd), 8);
    case SQL_ATTR_APP_PARAM_DESC:
      return Answer(value, stringLength, reinterpret_cast<intptr_t>(stmt->currentApd), 8);
    case SQL_ATTR_IMP_ROW_DESC:
      return Answer(value, stringLength, reinterpret_cast<intptr_t>(&stmt->ird), 8);
    case SQL_ATTR_IMP_PARAM_DESC:
      return Answer(value, stringLength, reinterpret_cast<intptr_t>(&stmt->ipd), 8);
    case SQL_ATTR_ROW_NUMBER:
    case SQL_GET_BOOKMARK: {
      int64_t number = 0;
      int refusal = RowNumber(stmt, attribute, &number);
      if (refusal != 0) return refusal;
      return Answer(value, stringLength, number, 8);
    }
  }
  return kMsgAttributeUnknown;
}

}  // namespace

int SetStatementAttribute(SQLHSTMT handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  SQLULEN v = SQLULEN(reinterpret_cast<uintptr_t>(value));
  // Reporting message 1 keeps the records already posted.
  StatementEntry entry(stmt, attribute == kAttrReportMessage && v == 1 ? EntryKind::kKeepDiagnostics
                                                                        : EntryKind::kCall);
  int rc = SQL_SUCCESS;
  int check = ValidateStatementAttribute(stmt->connection, stmt, attribute, &v);
  if (check != 0 && check != kMsgOptionValueChanged) {
    if (check != 1) PostDiagMessage(stmt, check);
    rc = SQL_ERROR;
  } else if (attribute == kAttrReportMessage) {
    int message = int(v & 0xFFFF);
    if (message == 1) rc = SQL_ERROR;
    else if (message != 0) rc = (PostDiagMessage(stmt, message), SQL_ERROR);
  } else {
    bool store = true;
    int refusal = ApplyAttribute(stmt, attribute, v, &store);
    if (refusal == kMsgOptionValueChanged) refusal = 0, check = kMsgOptionValueChanged;
    int slot = StatementAttributeSlot(attribute);
    if (store && slot >= 0) stmt->attributes[slot] = int64_t(v);
    if (refusal != 0) {
      PostDiagMessage(stmt, refusal);
      rc = SQL_ERROR;
    } else if (check == kMsgOptionValueChanged) {
      PostDiagMessage(stmt, kMsgOptionValueChanged);
      rc = SQL_SUCCESS_WITH_INFO;
    }
  }
  return rc;
}

int GetStatementAttribute(SQLHSTMT handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER,
                          SQLINTEGER* stringLength) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  StatementEntry entry(stmt);
  int rc = GetAttribute(stmt, attribute, value, stringLength);
  if (rc > SQL_SUCCESS_WITH_INFO) {  // a driver message refuses it
    PostDiagMessage(stmt, rc);
    rc = SQL_ERROR;
  } else if (rc == 1) {
    rc = SQL_ERROR;
  }
  return rc;
}

int DrvCancel(SQLHSTMT handle) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  const pthread_t self = pthread_self();
  // The thread that used the statement last, when it is not this one: a
  // cancel from another thread leaves what that thread's call posted.
  const pthread_t last = stmt->lastThread;
  const bool crossThread = last != 0 && !pthread_equal(last, self);
  bool attentionFailed = false;
  {
    // Announce the cancel first: an entry point that takes the main lock
    // meanwhile hands it over to us before it goes on. The cancel flag and
    // the attention are raised under the cancel lock, so an entry point
    // (which drops a stale flag under this lock) sees both or neither.
    SectionLock announced(&stmt->cancelLock);
    stmt->cancelWaiting = 1;
    const pthread_t owner = stmt->ownerThread;
    SectionTryLock main(&stmt->mainLock);
    const bool busy = !main.Held() || (owner != 0 && pthread_equal(owner, self)) ||
                      (stmt->flags & kStmtAsyncPending) == kStmtAsyncPending;
    if (busy) {
      // Interrupt the running request; the running call drains the reply
      // and reports the cancel. The flag goes up before the attention, so
      // a call that reads the acknowledgement at once still sees it.
      stmt->flags |= kStmtCancelRequested;
      if (CancelRunningRequest(stmt) == 1) {
        stmt->flags &= ~kStmtCancelRequested;
        attentionFailed = true;
      }
      if (attentionFailed && main.Held()) {
        PostDiagMessage(stmt, kMsgAttentionNotSent);
        attentionFailed = false;
        stmt->cancelWaiting = 0;
        return SQL_ERROR;
      }
      stmt->cancelWaiting = 0;
    } else {
      // Idle. The main lock stays held (it is recursive) so that no call of
      // another thread slips in before the work below.
      stmt->cancelWaiting = 0;
      announced.Release();
      StatementEntry entry(stmt, crossThread ? EntryKind::kOnBehalf : EntryKind::kCall, false);
      main.Release();
      if (stmt->flags & kStmtDataAtExecAwaited) {
        // A pending data-at-execution request is abandoned.
        return DiscardPendingResults(stmt) == 0 ? SQL_SUCCESS : SQL_ERROR;
      }
      // The cancel closes the cursor. Posted only when there was one, and
      // only for this thread's own statement: another thread's diagnostics
      // are not ours to add to.
      const bool hadCursor = stmt->resultState == kResultSet || (stmt->flags & kStmtCursorOpen) != 0;
      const int rc = CloseStatement(stmt);
      if (!hadCursor || crossThread || rc == SQL_ERROR) return rc;
      PostDiagMessage(stmt, kMsgCancelClosedCursor);
      return SQL_SUCCESS_WITH_INFO;
    }
  }
  if (!attentionFailed) return SQL_SUCCESS;
  // The failure is posted once the running call has let the statement go:
  // its diagnostics are not ours to change while it runs.
  StatementEntry entry(stmt, EntryKind::kOnBehalf);
  PostDiagMessage(stmt, kMsgAttentionNotSent);
  return SQL_ERROR;
}
