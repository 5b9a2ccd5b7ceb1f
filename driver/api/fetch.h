// SQLFetch on a default result set (rows read from the reply in order, bound
// columns filled through the row descriptor), SQLMoreResults, and the
// direct answers of SQLRowCount and SQLNumResultCols.
#pragma once

#include "driver/api/api_services.h"

#include <sql.h>

int DrvMoreResults(SQLHSTMT statement);
int DrvRowCount(SQLHSTMT statement, SQLLEN* rowCount);
int DrvNumResultCols(SQLHSTMT statement, SQLSMALLINT* columnCount);
