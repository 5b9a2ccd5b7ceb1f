// Reading a statement's rows and results in order: the rowset of a default
// result set, the next row and the next result of a batch. The entry points
// SQLFetch and SQLMoreResults, and the engine's own queries, come here.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>

struct StatementHandle;

// Reads up to rows rows of the statement's plain result set into the bound
// columns: *processed rows read, the status of each (SQL_ROW_NOROW past the
// last one; a row with a warning is SQL_ROW_SUCCESS_WITH_INFO when the
// rowset is SQLFetchScroll's, else SQL_ROW_ERROR). An ODBC return code
// (SQL_NO_DATA when no row was left).
int FetchPlainRowset(StatementHandle* statement, uint32_t rows, SQLULEN* processed, SQLUSMALLINT* status,
                     bool fetchScroll);

// The next row (or rowset of the bound array size) of the statement, under
// its lock: SQLFetch without the handle check.
int FetchRow(StatementHandle* statement);

// Moves to the next result of the batch, under the statement's lock:
// SQLMoreResults without the handle check.
int NextResult(StatementHandle* statement);
