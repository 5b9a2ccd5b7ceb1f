// SQLFetchScroll, SQLExtendedFetch and SQLSetScrollOptions, the cursor
// name entries, and the cursor row count of the diagnostic header.
#include "driver/odbc/scroll_fetch.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <cstdio>

#include "driver/stmt/statement_attribute_checks.h"
#include "driver/stmt/server_cursors.h"
#include "driver/stmt/statement_execution.h"
#include "driver/core/diagnostics.h"
#include "driver/odbc/fetch.h"
#include "driver/odbc/get_info.h"
#include "driver/core/handles.h"
#include "driver/core/text_copier.h"
#include "driver/odbc/scroll_fetch.h"
#include "driver/stmt/descriptors.h"
#include "driver/stmt/statement.h"
#include "driver/messages/message_numbers.h"
#include "driver/stmt/async_state.h"
#include "driver/stmt/row_fetch.h"

namespace {

// IsValidCursorName picks one of these by protocol. The larger one also sizes the local copy in
// SetCursorName, so raising the other above it would overrun that copy.
constexpr int32_t kMaxCursorNameTds7 = 128;
constexpr int32_t kMaxCursorNameTds42 = 30;

// The row descriptor in force: the one set on the statement if there is one, otherwise the
// statement's built-in descriptor. Reading stmt->ard directly would miss the first case.
DescriptorHandle* Ard(StatementHandle* stmt) { return stmt->currentArd != nullptr ? stmt->currentArd : &stmt->ard; }

// Refuses a call while another is unfinished, and posts the sequence error itself. The comparison
// with the whole mask means that all bits of kStmtAsyncPending must be set. DrvSetPos and
// DrvBulkOperations use this test, while the two fetching entries use AsyncCallOfAnother with
// their own call's code.
bool AsyncOfAnother(StatementHandle* stmt) {
  // Also while values sent at execution time are awaited.
  if ((stmt->flags & kStmtAsyncPending) != kStmtAsyncPending && !(stmt->flags & kStmtDataAtExecAwaited))
    return false;
  PostDiagMessage(stmt, kMsgFunctionSequence);
  return true;
}

// The rowset of either fetching entry point: through the server cursor, or
// the next rows of a plain result set.
int Scroll(StatementHandle* stmt, int orientation, SQLLEN offset, uint32_t rows, SQLULEN* fetched,
           SQLUSMALLINT* status, int entry) {
  if (orientation < SQL_FETCH_NEXT || orientation > SQL_FETCH_BOOKMARK) {
    PostDiagMessage(stmt, kMsgFetchTypeOutOfRange);
    return SQL_ERROR;
  }
  if (stmt->flags & kStmtCursorOpen) {
    // Recorded before the fetch because DrvSetPos later measures its row argument against this
    // size.
    stmt->fetchRowsetSize = int32_t(rows);
    return FetchRowset(stmt, orientation, fetched, status, offset, entry);
  }
  // Without an open server cursor there must at least be a result set to read from.
  if (stmt->resultState != kResultSet) {
    PostDiagMessage(stmt, kMsgInvalidCursorState);
    return SQL_ERROR;
  }
  // A plain result set only moves forward.
  if (orientation != SQL_FETCH_NEXT) {
    PostDiagMessage(stmt, kMsgFetchTypeOutOfRange);
    return SQL_ERROR;
  }
  // One rowset flag replaces the other, so that they never stand together after this step.
  // DrvSetPos reads kStmtExtendedFetchRowset to choose the status array.
  ReplaceFlags(stmt->flags, kStmtExtendedFetchRowset | kStmtFetchScrollRowset,
               entry == kEntryExtendedFetch ? kStmtExtendedFetchRowset : kStmtFetchScrollRowset);
  if (entry == kEntryFetchScroll) {
    // A nonzero code ends the call before rows are read and goes to the application unchanged.
    if (const int waited = AwaitReplyData(stmt, kPendingFetchScroll); waited != 0) return waited;
  }
  return FetchPlainRowset(stmt, rows, fetched, status, entry == kEntryFetchScroll);
}

// Folds name but not prefix, so the prefix has to be passed in capitals. A name shorter than the
// prefix does not match.
bool StartsWithNoCase(const SQLWCHAR* name, int32_t length, const char* prefix) {
  int32_t i = 0;
  for (; prefix[i] != 0; ++i) {
    if (i >= length) return false;
    SQLWCHAR c = name[i];
    if (c >= 'a' && c <= 'z') c = SQLWCHAR(c - 'a' + 'A');
    if (c != SQLWCHAR(prefix[i])) return false;
  }
  return true;
}

// a has length units and b ends with a zero. If b is shorter, its zero differs from a's character
// and the loop stops there. If b is longer, the last test fails: "C1" against "C10" finds '0' at
// b[2].
bool SameNameNoCase(const SQLWCHAR* a, const SQLWCHAR* b, int32_t length) {
  for (int32_t i = 0; i < length; ++i) {
    SQLWCHAR x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = SQLWCHAR(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = SQLWCHAR(y - 'a' + 'A');
    if (x != y) return false;
  }
  return b[length] == 0;
}

// Units above 0x7F are accepted without asking whether they are letters.
bool IsIdentifierStart(SQLWCHAR c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '#' || c == '@' || c > 0x7F;
}

bool IsIdentifierPart(SQLWCHAR c) { return IsIdentifierStart(c) || (c >= '0' && c <= '9') || c == '$'; }

// Whether name can stand as a cursor name in SQL text (WHERE CURRENT OF).
bool IsValidCursorName(const ConnectionHandle* conn, const SQLWCHAR* name, int32_t length) {
  // 128 characters with the Unicode protocol, 30 without it.
  const int32_t limit = ConnUnicodeProtocol(conn) ? kMaxCursorNameTds7 : kMaxCursorNameTds42;
  if (length <= 0 || length > limit) return false;
  if (!IsIdentifierStart(name[0])) return false;
  for (int32_t i = 1; i < length; ++i)
    if (!IsIdentifierPart(name[i])) return false;
  return true;
}

// Another statement of the connection already uses the name.
bool NameTaken(StatementHandle* stmt, const SQLWCHAR* name, int32_t length) {
  // The names of other statements are read under wireLock, the same lock under which StoreName
  // writes them.
  ConnectionHandle* conn = stmt->connection;
  SectionLock wire(&conn->wireLock);
  ElementArray* list = conn->statements;
  if (list == nullptr) return false;
  // The elements of the list are numbered from 1 to count, not from 0.
  for (int i = 1; i <= list->count; ++i) {
    StatementHandle* other = nullptr;
    GetElement(list, &other, i);
    // Skipping the statement itself lets it set its present name again. Statements without
    // kStmtCursorNamed have no name to compare.
    if (other == nullptr || other == stmt || !(other->flags & kStmtCursorNamed)) continue;
    if (SameNameNoCase(name, other->cursorName, length)) return true;
  }
  return false;
}

// cursorName needs room for length + 1 units. Callers pass a validated name or the 15-character
// one that GetCursorName makes.
void StoreName(StatementHandle* stmt, const SQLWCHAR* name, int32_t length) {
  SectionLock wire(&stmt->connection->wireLock);
  for (int32_t i = 0; i < length; ++i) stmt->cursorName[i] = name[i];
  stmt->cursorName[length] = 0;
  stmt->flags |= kStmtCursorNamed | kStmtDescribedOrNamed;
}

}  // namespace

// Takes the rowset size from the row descriptor's arraySize, and sends the row count and statuses
// to the pointers in the statement's ird. A bookmark fetch is turned into an absolute row number
// first: bookmark 10 with offset -3 asks for row 7.
int DrvFetchScroll(SQLHSTMT handle, SQLSMALLINT orientation, SQLLEN offset) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  StatementEntry entry(stmt);
  if (AsyncCallOfAnother(stmt, kPendingFetchScroll)) return SQL_ERROR;
  DescriptorHandle* ard = Ard(stmt);
  // An unset size counts as a rowset of one row.
  const uint32_t rows = ard->arraySize > 0 ? ard->arraySize : 1;
  if (orientation == SQL_FETCH_BOOKMARK && (stmt->flags & kStmtCursorOpen) &&
      stmt->cursorTypeInEffect != SQL_CURSOR_DYNAMIC) {
    // The bookmark is the row's absolute number; the offset moves from it.
    const auto* bookmark =
        reinterpret_cast<const SQLLEN*>(GetStatementAttributeValue(stmt, SQL_ATTR_FETCH_BOOKMARK_PTR));
    // Row numbers start at 1 and end at the highest bookmark handed out. A null pointer is refused
    // before it is read.
    if (bookmark == nullptr || *bookmark <= 0 || *bookmark > stmt->highestBookmark) {
      PostDiagMessage(stmt, kMsgInvalidBookmark);
      return SQL_ERROR;
    }
    // An offset that carries the row past what a row number can hold is
    // no row at all.
    if (__builtin_add_overflow(offset, *bookmark, &offset)) {
      PostDiagMessage(stmt, kMsgRowValueOutOfRange);
      return SQL_ERROR;
    }
    // A position before the start becomes 0: bookmark 2 with offset -5 gives -3 and then 0.
    if (offset < 0) offset = 0;
  }
  return Scroll(stmt, orientation, offset, rows, stmt->ird.rowsProcessedPtr, stmt->ird.arrayStatusPtr,
                kEntryFetchScroll);
}

// Differs from DrvFetchScroll in its sources: the size is rowsetSize and not arraySize, and the
// count and status array are arguments.
int DrvExtendedFetch(SQLHSTMT handle, SQLUSMALLINT orientation, SQLLEN offset, SQLULEN* rowsFetched,
                     SQLUSMALLINT* status) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  StatementEntry entry(stmt);
  if (AsyncCallOfAnother(stmt, kPendingExtendedFetch)) return SQL_ERROR;
  DescriptorHandle* ard = Ard(stmt);
  const uint32_t rows = ard->rowsetSize > 0 ? ard->rowsetSize : 1;
  // DrvSetPos looks at this array after the call has returned, so the application's memory must
  // stay valid until then. While an asynchronous call is pending, the array of the first call is
  // kept.
  if ((stmt->flags & kStmtAsyncPending) != kStmtAsyncPending) stmt->extendedFetchStatus = status;
  // Here the offset is itself the bookmark, so it must lie between 1 and the highest one. Nothing
  // is added to it.
  if (orientation == SQL_FETCH_BOOKMARK && (offset < 1 || offset > stmt->highestBookmark)) {
    PostDiagMessage(stmt, kMsgInvalidBookmark);
    return SQL_ERROR;
  }
  return Scroll(stmt, orientation, offset, rows, rowsFetched, status, kEntryExtendedFetch);
}

// Sets cursor type, concurrency and rowset size in one call, before a result set exists. Nothing
// is stored unless all the checks pass.
int DrvSetScrollOptions(SQLHSTMT handle, SQLUSMALLINT concurrency, SQLLEN keyset, SQLUSMALLINT rowset) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  StatementEntry entry(stmt);
  const bool cursors = (stmt->connection->capabilityFlags & kCapServerCursors) != 0;
  const bool forwardReadOnly = keyset == SQL_SCROLL_FORWARD_ONLY && concurrency == SQL_CONCUR_READ_ONLY;
  // keyset carries the SQL_SCROLL_ codes, which run from 0 down to SQL_SCROLL_STATIC (-3), so a
  // positive keyset size is refused. Without server cursors, forward-only with read-only is the
  // one combination left.
  if (keyset > 0 || keyset < SQL_SCROLL_STATIC || concurrency < SQL_CONCUR_READ_ONLY ||
      concurrency > SQL_CONCUR_VALUES || rowset == 0 || (!cursors && !forwardReadOnly)) {
    PostDiagMessage(stmt, kMsgNotSupportedByServer);
    return SQL_ERROR;
  }
  if ((stmt->flags & kStmtCursorOpen) || stmt->resultState == kResultSet) {
    PostDiagMessage(stmt, kMsgFunctionSequence);
    return SQL_ERROR;
  }
  // The cursor types are the scroll codes with the sign turned: SQL_SCROLL_STATIC is -3 and
  // SQL_CURSOR_STATIC is 3.
  stmt->cursorTypeRequested = int32_t(-keyset);
  stmt->concurrencyRequested = concurrency;
  // The attribute array is updated as well, so that it agrees with the requested fields. A
  // negative slot means there is no place to store it.
  if (const int slot = StatementAttributeSlot(SQL_ATTR_CURSOR_TYPE); slot >= 0)
    stmt->attributes[slot] = stmt->cursorTypeRequested;
  if (const int slot = StatementAttributeSlot(SQL_ATTR_CONCURRENCY); slot >= 0)
    stmt->attributes[slot] = concurrency;
  // This is the size DrvExtendedFetch uses. The arraySize that DrvFetchScroll reads is not
  // changed.
  Ard(stmt)->rowsetSize = rowset;
  return SQL_SUCCESS;
}

// Checks the name, then looks for a duplicate, then tells an open cursor, and stores the name
// last. A failure at one of these steps leaves the previous name in place.
int SetCursorName(SQLHSTMT handle, SQLWCHAR* name, SQLSMALLINT length) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  StatementEntry entry(stmt);
  if (name == nullptr) {
    PostDiagMessage(stmt, kMsgNullPointer);
    return SQL_ERROR;
  }
  int32_t units = length;
  if (length == SQL_NTS) {
    // The count stops at 129, one past the longest permitted name. That is enough for
    // IsValidCursorName to refuse it, and a text without a terminator is not scanned further.
    units = 0;
    while (name[units] != 0 && units <= kMaxCursorNameTds7) ++units;
  } else if (length < 0) {
    PostDiagMessage(stmt, kMsgInvalidLength);
    return SQL_ERROR;
  }
  // Names of the driver's own form are kept for the names it makes.
  if (!IsValidCursorName(stmt->connection, name, units) || StartsWithNoCase(name, units, "SQLCUR") ||
      StartsWithNoCase(name, units, "SQL_CUR")) {
    PostDiagMessage(stmt, kMsgInvalidCursorName);
    return SQL_ERROR;
  }
  if (NameTaken(stmt, name, units)) {
    PostDiagMessage(stmt, kMsgDuplicateCursorName);
    return SQL_ERROR;
  }
  int rc = SQL_SUCCESS;
  if (stmt->flags & kStmtCursorOpen) {
    // The caller's text need not end with a zero when a length was given, so a terminated copy is
    // made. The name has passed the length check, so units is at most 128 and the zero fits.
    SQLWCHAR copy[kMaxCursorNameTds7 + 1];
    for (int32_t i = 0; i < units; ++i) copy[i] = name[i];
    copy[units] = 0;
    rc = SetCursorNameOption(stmt, copy, -3);
    if (rc == SQL_ERROR) return rc;
  }
  StoreName(stmt, name, units);
  return rc;
}

// Makes a name the first time it is needed and stores it, so later calls return the same one. The
// flag kStmtCursorNamed tells whether a name exists, whoever chose it.
int GetCursorName(SQLHSTMT handle, SQLWCHAR* name, SQLSMALLINT capacity, SQLSMALLINT* length) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  StatementEntry entry(stmt);
  if (capacity < 0) {
    PostDiagMessage(stmt, kMsgInvalidLength);
    return SQL_ERROR;
  }
  int rc = SQL_SUCCESS;
  if (!(stmt->flags & kStmtCursorNamed)) {
    char made[24];
    // The low 32 bits of the statement's address make the name: 0x1A2B3C40 gives SQL_CUR1A2B3C40.
    // That is 15 characters, within both protocol limits. SetCursorName refuses this prefix, so an
    // application cannot claim such a name.
    std::snprintf(made, sizeof made, "SQL_CUR%08X", unsigned(reinterpret_cast<uintptr_t>(stmt) & 0xFFFFFFFFu));
    SQLWCHAR wide[24];
    int32_t n = 0;
    for (; made[n] != 0; ++n) wide[n] = SQLWCHAR(made[n]);
    wide[n] = 0;
    // A cursor that is already open has to be told its name before it is stored. On an error the
    // statement stays unnamed, and the next call tries again.
    if (stmt->flags & kStmtCursorOpen) {
      rc = SetCursorNameOption(stmt, wide, -3);
      if (rc == SQL_ERROR) return rc;
    }
    StoreName(stmt, wide, n);
  }
  int64_t bytes = 0;
  // Lengths in characters.
  if (CopyOutText(stmt, stmt->cursorName, kNulTerminatedWide, name, capacity, &bytes, TextUnit::kUnits) ==
      SQL_SUCCESS_WITH_INFO)
    rc = SQL_SUCCESS_WITH_INFO;
  // CopyOutText reports bytes, and the caller gets characters: 30 bytes become 15.
  if (length != nullptr) *length = SQLSMALLINT(bytes / 2);
  return rc;
}

namespace {

// A scrollable server cursor is open on the statement: a plain result set
// has no positions to move to. False with the state posted.
bool ScrollableCursorOpen(StatementHandle* stmt) {
  if (!(stmt->flags & kStmtCursorOpen)) {
    // The message tells the two cases apart: rows without a server cursor, or no result set at
    // all.
    PostDiagMessage(stmt, stmt->resultState == kResultSet ? kMsgInvalidCursorPosition : kMsgInvalidCursorState);
    return false;
  }
  const int32_t type = stmt->cursorTypeInEffect;
  // A server cursor may also be forward-only, and that one has no positions either.
  if (type != SQL_CURSOR_KEYSET_DRIVEN && type != SQL_CURSOR_DYNAMIC && type != SQL_CURSOR_STATIC) {
    PostDiagMessage(stmt, kMsgInvalidCursorPosition);
    return false;
  }
  return true;
}

}  // namespace

// Checks pending calls, the codes, the cursor, the lock, concurrency, the row number and the row's
// status, in that order. PositionedOperation is reached once all have passed. Row 0 means the
// whole rowset.
int DrvSetPos(SQLHSTMT handle, SQLSETPOSIROW row, SQLUSMALLINT operation, SQLUSMALLINT lock) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  StatementEntry entry(stmt);
  if (AsyncOfAnother(stmt)) return SQL_ERROR;
  // Both values are unsigned, so an upper bound is enough.
  if (operation > SQL_ADD || lock > SQL_LOCK_UNLOCK) {
    PostDiagMessage(stmt, kMsgAttributeUnknown);
    return SQL_ERROR;
  }
  if (!ScrollableCursorOpen(stmt)) return SQL_ERROR;
  // The other lock codes are valid in ODBC, so they get a message of their own and not the one for
  // unknown codes.
  if (lock != SQL_LOCK_NO_CHANGE) {
    PostDiagMessage(stmt, kMsgNotSupportedByServer);
    return SQL_ERROR;
  }
  // The codes above SQL_REFRESH update, delete or add, and these need a cursor that is not
  // read-only.
  if (operation > SQL_REFRESH && stmt->concurrencyInEffect == SQL_CONCUR_READ_ONLY) {
    PostDiagMessage(stmt, kMsgAttributeUnknown);
    return SQL_ERROR;
  }
  // The rows actually fetched, which can be fewer than fetchRowsetSize at the end of the result.
  const uint64_t rows = uint64_t(stmt->rowsInRowset);
  if (operation == SQL_ADD) {
    // The values of an add come from the rowset buffers, fetched or not.
    if (row > uint64_t(std::max(stmt->fetchRowsetSize, 1))) {
      PostDiagMessage(stmt, kMsgRowValueOutOfRange);
      return SQL_ERROR;
    }
  } else if ((row == 0 && (operation == SQL_POSITION || rows == 0)) || row > rows) {
    // With a rowset size of 10 and 3 rows fetched, row 11 is out of range and row 5 is an invalid
    // position. Row 0 with no rows fetched is an invalid cursor state. Row 0 with SQL_POSITION is
    // an invalid position when there are rows, because a single row must be named.
    PostDiagMessage(stmt, row > uint64_t(stmt->fetchRowsetSize) ? kMsgRowValueOutOfRange
                          : row == 0 && rows == 0                ? kMsgInvalidCursorState
                                                                 : kMsgInvalidCursorPosition);
    return SQL_ERROR;
  }
  // The status array belongs to the entry that fetched the rowset, so the flag set by that fetch
  // chooses it.
  const SQLUSMALLINT* status =
      (stmt->flags & kStmtExtendedFetchRowset) ? stmt->extendedFetchStatus : stmt->ird.arrayStatusPtr;
  // Rows count from 1 and the array from 0, hence row - 1. Row 0 names no single status, and
  // SQL_ADD may use a row beyond those fetched, so both skip the test. An application that asked
  // for no statuses skips it too.
  if (row != 0 && status != nullptr && operation != SQL_POSITION && operation != SQL_ADD &&
      (status[row - 1] == SQL_ROW_DELETED || status[row - 1] == SQL_ROW_ERROR)) {
    PostDiagMessage(stmt, kMsgInvalidCursorPosition);
    return SQL_ERROR;
  }
  return PositionedOperation(stmt, uint32_t(row), operation);
}

// The rows of the open cursor as far as they are known: -1 without an open
// result set or while the count is unknown.
int StatementCursorRowCount(StatementHandle* stmt, int64_t* count) {
  // A null count is accepted and the call still succeeds. An open server cursor reports
  // cursorRows, a plain result set its own rowCount.
  if (count != nullptr)
    *count = (stmt->flags & kStmtCursorOpen) ? stmt->cursorRows
             : stmt->resultState == kResultSet ? stmt->cursor.rowCount : -1;
  return SQL_SUCCESS;
}

// Follows the same course as DrvSetPos, but has no row argument. Adding works without bookmarks,
// while the other operations find their rows through the bound bookmark column.
int DrvBulkOperations(SQLHSTMT handle, SQLSMALLINT operation) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  StatementEntry entry(stmt);
  if (AsyncOfAnother(stmt)) return SQL_ERROR;
  // The permitted codes run without a gap from SQL_ADD (4) to SQL_FETCH_BY_BOOKMARK (7).
  if (operation < SQL_ADD || operation > SQL_FETCH_BY_BOOKMARK) {
    PostDiagMessage(stmt, kMsgAttributeUnknown);
    return SQL_ERROR;
  }
  if (!ScrollableCursorOpen(stmt)) return SQL_ERROR;
  const int32_t type = stmt->cursorTypeInEffect;
  // Bookmarks are row numbers of a keyset or static cursor.
  const bool byBookmark = operation != SQL_ADD;
  // Work by bookmark needs bookmarks switched on, a bound bookmark buffer and a cursor that is not
  // dynamic. Changes need a cursor that is not read-only. A read-only static cursor can therefore
  // still fetch by bookmark, but cannot add.
  if ((byBookmark && (GetStatementAttributeValue(stmt, SQL_ATTR_USE_BOOKMARKS) == SQL_UB_OFF ||
                      Ard(stmt)->bookmark.dataPtr == nullptr || type == SQL_CURSOR_DYNAMIC)) ||
      (operation != SQL_FETCH_BY_BOOKMARK && stmt->concurrencyInEffect == SQL_CONCUR_READ_ONLY)) {
    PostDiagMessage(stmt, kMsgAttributeUnknown);
    return SQL_ERROR;
  }
  // TDS 4.2 has no by-bookmark changes; fetching by bookmark still works.
  if (byBookmark && operation != SQL_FETCH_BY_BOOKMARK && !ConnUnicodeProtocol(stmt->connection)) {
    PostDiagMessage(stmt, kMsgNotSupportedByServer);
    return SQL_ERROR;
  }
  return BulkOperation(stmt, operation);
}
