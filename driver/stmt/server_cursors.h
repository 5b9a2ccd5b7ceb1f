// Server cursors inside the TDS subsystem: opening a statement through
// sp_cursoropen and what the statement keeps of the rowset it fetched.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <sqlucode.h>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct ByteBuffer;
struct CurrentRow;
struct StatementHandle;

// Opens the statement's text through sp_cursoropen when it asks for a
// server cursor and the text can run as one. Returns 100 when it cannot
// (the caller runs the text itself), else the result of the open: 0, 1 or
// -1 (diagnostics posted).
int OpenServerCursor(StatementHandle* statement, const SQLWCHAR* text, int32_t length, int timeout);

// The cursor options of an sp_cursorprepare request (scroll and
// concurrency, as outputs) appended to buffer. 0 or -1.
int WriteCursorPrepareOptions(StatementHandle* statement, ByteBuffer** buffer);

// The row of the fetched rowset the application is on (SQLGetData), or null.
CurrentRow* CursorCurrentRow(StatementHandle* statement);

// Forgets the copy of the last rowset (statement close and free).
void ForgetCursorRowset(StatementHandle* statement);

// A positioned change (SQLSetPos update or add, SQLBulkOperations) waits
// for a column's value sent at execution time.
bool PositionedValueAwaited(StatementHandle* statement);
// SQLParamData and SQLPutData for that value: SQL_NEED_DATA with the
// column's bound address as token, or the result of the change (posted).
int PositionedParamData(StatementHandle* statement, SQLPOINTER* value);
int PositionedPutData(StatementHandle* statement, SQLPOINTER data, SQLLEN length);
// Drops a positioned change under way (nothing of its unsent row is kept).
void DropPositionedRun(StatementHandle* statement);

// --- server cursors ---------------------------------------------------------
// Entry codes of the fetching entry points (what fetched the rowset).
inline constexpr int kEntryFetch = 16;

inline constexpr int kEntryExtendedFetch = 40;

inline constexpr int kEntryFetchScroll = 51;

// Closes the statement's open server cursor; 0 or -1 (posted).
int CloseServerCursor(StatementHandle* stmt);

// Whether the statement's attributes ask for a server cursor (non-zero).
int NeedsServerCursor(StatementHandle* stmt);

// Opens a static read-only server cursor over a catalog procedure's result
// with the built sp_ddopen (or sp_cursoropen) request, which it takes over
// and frees; an ODBC return code (errors posted).
int OpenCatalogCursor(StatementHandle* statement, ByteBuffer* request);

// Whether the text can run as a server cursor (non-zero).
int IsCursorable(StatementHandle* statement, const SQLWCHAR* text, int32_t length);

// Absolute row number of the current row of the statement's server cursor
// (keyset and static; else the row of the plain result); an ODBC return
// code (errors posted).
int GetCursorRowInfo(StatementHandle* statement, int64_t* rowNumber);

// Moves the statement's open server cursor by orientation (an ODBC
// SQL_FETCH_* code) and offset and reads the rowset (fetchRowsetSize rows)
// into the bound columns, the row status array and *rowsFetched; rows the
// server did not send get SQL_ROW_NOROW. entryCode: kEntry*. An ODBC
// return code.
int FetchRowset(StatementHandle* statement, int orientation, SQLULEN* rowsFetched,
                SQLUSMALLINT* statusArray, SQLLEN offset, int entryCode);

// SQLSetPos on the open server cursor, checked by the caller: positions
// on, refreshes, updates, deletes or adds row (1-based; 0 the whole
// rowset) through sp_cursor. An ODBC return code (99 when a value is sent
// at execution time).
int PositionedOperation(StatementHandle* statement, uint32_t row, int operation);

// Before SQLGetData reads the row the application is on: a row the server
// no longer has gives SQL_ERROR with 20176; when an update through the
// cursor changed the row since it was fetched, its copy is read again from
// the server (bound buffers and row status untouched). SQL_SUCCESS when
// nothing was to be done, else the refresh's result.
int RefreshChangedCursorRow(StatementHandle* statement);

// SQLBulkOperations on the open server cursor, checked by the caller: adds,
// or by the bookmarks in the bound bookmark column updates, deletes or
// fetches, the rows of the row array size. An ODBC return code (99 when a
// value is sent at execution time).
int BulkOperation(StatementHandle* statement, int operation);

// Gives the open server cursor the statement's cursor name; an ODBC return
// code.
int SetCursorNameOption(StatementHandle* statement, const SQLWCHAR* name, int32_t byteLength);
