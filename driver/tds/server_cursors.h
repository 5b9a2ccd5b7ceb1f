// Server cursors inside the TDS subsystem: opening a statement through
// sp_cursoropen and what the statement keeps of the rowset it fetched.
#pragma once

#include <sql.h>

#include <cstdint>

struct CurrentRow;
struct StatementHandle;

// Opens the statement's text through sp_cursoropen when it asks for a
// server cursor and the text can run as one. Returns 100 when it cannot
// (the caller runs the text itself), else the result of the open: 0, 1 or
// -1 (diagnostics posted).
int OpenServerCursor(StatementHandle* statement, const SQLWCHAR* text, int32_t length, int timeout);

// The row of the fetched rowset the application is on (SQLGetData), or null.
CurrentRow* CursorCurrentRow(StatementHandle* statement);

// Forgets the copy of the last rowset (statement close and free).
void ForgetCursorRowset(StatementHandle* statement);
