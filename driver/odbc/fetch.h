// SQLFetch on a default result set (rows read from the reply in order, bound
// columns filled through the row descriptor), SQLMoreResults, and the
// direct answers of SQLRowCount and SQLNumResultCols.
#pragma once

#include <sql.h>

#include <cstdint>
#include <sqlext.h>
#include <sqlucode.h>

struct StatementHandle;

int DrvRowCount(SQLHSTMT statement, SQLLEN* rowCount);
int DrvNumResultCols(SQLHSTMT statement, SQLSMALLINT* columnCount);

