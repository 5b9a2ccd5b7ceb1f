// SQLFetch on a default result set (rows read from the reply in order, bound
// columns filled through the row descriptor), SQLMoreResults, and the
// direct answers of SQLRowCount and SQLNumResultCols.
#pragma once

#include "driver/odbc/api_services.h"

#include <sql.h>

#include <cstdint>

struct StatementHandle;

// Reads up to rows rows of the statement's plain result set into the bound
// columns: *processed rows read, the status of each (SQL_ROW_NOROW past the
// last one). An ODBC return code (SQL_NO_DATA when no row was left).
int FetchPlainRowset(StatementHandle* statement, uint32_t rows, SQLULEN* processed, SQLUSMALLINT* status);

int DrvMoreResults(SQLHSTMT statement);
int DrvRowCount(SQLHSTMT statement, SQLLEN* rowCount);
int DrvNumResultCols(SQLHSTMT statement, SQLSMALLINT* columnCount);
