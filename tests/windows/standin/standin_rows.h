// Inside the stand-in: the row side of statements (column bindings in the
// application row descriptor, the row-array attributes, fetches of scripted
// rows into bound buffers and SQLGetData, with the conversions from the
// scripted text). The entry points of standin.cpp hand over to these; they
// hold their own lock only around their own state, never across a call
// into another part of the stand-in.
#pragma once

#include <windows.h>
#include <sql.h>
#include <sqlext.h>

#include <optional>
#include <string>

#include "standin_script_api.h"

namespace standin {

// Provided by standin.cpp: the statement's current ARD (explicit or
// implicit), null for a handle that is no live statement.
void* rowDescOf(const void* stmt);
// Posts a record of one value: its row in the rowset (from 1) and column.
void postRowDiag(const void* handle, const wchar_t* state, const wchar_t* text, long long row, int column);

// A statement is gone.
void rowsForget(const void* stmt);
SQLRETURN rowsBindCol(void* stmt, void* ard, SQLUSMALLINT col, SQLSMALLINT type, SQLPOINTER value, SQLLEN length,
                      SQLLEN* indicator);
// The row-array statement attributes; true when the attribute is one.
bool rowsGetStmtAttr(void* stmt, void* ard, SQLINTEGER attribute, SQLPOINTER value);
bool rowsSetStmtAttr(void* stmt, void* ard, SQLINTEGER attribute, SQLPOINTER value);
// SQLFetch (extended false, rows and status null), SQLFetchScroll and
// SQLExtendedFetch (its row count and status arguments); rc is the answer
// the call would give (a queued result), returned unchanged unless the
// statement runs a script.
SQLRETURN rowsFetch(void* stmt, SQLSMALLINT orientation, SQLULEN* rows, SQLUSMALLINT* status, SQLRETURN rc);
// SQLGetData of one value of the current row (cell: null is SQL NULL).
SQLRETURN rowsGetData(void* stmt, SQLUSMALLINT col, const StandinColumn& column,
                      const std::optional<std::wstring>& cell, SQLSMALLINT type, SQLPOINTER value, SQLLEN length,
                      SQLLEN* indicator);

}  // namespace standin
