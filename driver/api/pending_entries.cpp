#include "driver/api/pending_entries.h"

#include "driver/api/diagnostics.h"
#include "driver/api/handle_types.h"
#include "driver/tds/statement.h"

// Stubs for work that has not landed yet. Each one reports plainly that the
// function is not available in this build; none of them pretends to work.

namespace {

// The handle an entry point reports on: its first argument.
int NotYet(void* handle) {
  if (!HandleHasDiagnostics(handle)) return SQL_INVALID_HANDLE;
  ClearDiagRecords(handle);
  return PostNotImplemented(handle);
}

}  // namespace

int PostNotImplemented(void* handle) {
  if (HandleHasDiagnostics(handle)) PostDiagMessage(handle, kMsgNotImplemented);
  return SQL_ERROR;
}

// The rows of the open cursor as far as they are known: -1 without an open
// result set or while the count is unknown.
int StatementCursorRowCount(StatementHandle* statement, int64_t* count) {
  if (count != nullptr) *count = statement->resultState == kResultSet ? statement->cursor.rowCount : -1;
  return SQL_SUCCESS;
}













int GetCursorName(SQLHSTMT handle, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*) { return NotYet(handle); }

int SetCursorName(SQLHSTMT handle, SQLWCHAR*, SQLSMALLINT) { return NotYet(handle); }

int DrvFetchScroll(SQLHSTMT handle, SQLSMALLINT, SQLLEN) { return NotYet(handle); }

int DrvExtendedFetch(SQLHSTMT handle, SQLUSMALLINT, SQLLEN, SQLULEN*, SQLUSMALLINT*) { return NotYet(handle); }

int DrvSetPos(SQLHSTMT handle, SQLSETPOSIROW, SQLUSMALLINT, SQLUSMALLINT) { return NotYet(handle); }

int DrvBulkOperations(SQLHSTMT handle, SQLSMALLINT) { return NotYet(handle); }

int DrvSetScrollOptions(SQLHSTMT handle, SQLUSMALLINT, SQLLEN, SQLUSMALLINT) { return NotYet(handle); }







