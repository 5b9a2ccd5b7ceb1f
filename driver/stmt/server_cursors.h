// Server cursors inside the TDS subsystem: opening a statement through
// sp_cursoropen and what the statement keeps of the rowset it fetched.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>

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
