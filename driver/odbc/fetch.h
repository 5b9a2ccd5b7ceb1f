// SQLFetch on a default result set (rows read from the reply in order, bound
// columns filled through the row descriptor), SQLMoreResults, and the
// direct answers of SQLRowCount and SQLNumResultCols.
#pragma once


#include <sql.h>

#include <cstdint>
#include <sqlext.h>
#include <sqlucode.h>

struct StatementHandle;

// Reads up to rows rows of the statement's plain result set into the bound
// columns: *processed rows read, the status of each (SQL_ROW_NOROW past the
// last one). An ODBC return code (SQL_NO_DATA when no row was left).
int FetchPlainRowset(StatementHandle* statement, uint32_t rows, SQLULEN* processed, SQLUSMALLINT* status);

int DrvMoreResults(SQLHSTMT statement);
int DrvRowCount(SQLHSTMT statement, SQLLEN* rowCount);
int DrvNumResultCols(SQLHSTMT statement, SQLSMALLINT* columnCount);

// --- fetch -------------------------------------------------------------------
int DrvFetch(SQLHSTMT statement);

int DrvMoreResults(SQLHSTMT statement);

// Pending function code while an asynchronous execution runs on.
inline constexpr uint8_t kPendingExecDirect = 12;

// Pending function codes of the calls that wait for more of a reply.
inline constexpr uint8_t kPendingFetch = 16;

inline constexpr uint8_t kPendingMoreResults = 21;

inline constexpr uint8_t kPendingGetData = 39;

inline constexpr uint8_t kPendingFetchScroll = 59;

inline constexpr uint8_t kPendingExtendedFetch = 40;

// Whether an asynchronous call of a function other than `function` is
// under way on the statement; HY010 is then posted.
bool AsyncCallOfAnother(StatementHandle* statement, uint8_t function);
