// SQLFetchScroll, SQLExtendedFetch and SQLSetScrollOptions, the cursor
// name entries, SQLSetPos and SQLBulkOperations, and the cursor row count
// of the diagnostic header.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdint>

struct StatementHandle;

int DrvFetchScroll(SQLHSTMT, SQLSMALLINT, SQLLEN);
int DrvExtendedFetch(SQLHSTMT, SQLUSMALLINT, SQLLEN, SQLULEN*, SQLUSMALLINT*);
int DrvSetScrollOptions(SQLHSTMT, SQLUSMALLINT, SQLLEN, SQLUSMALLINT);
int GetCursorName(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*);
int SetCursorName(SQLHSTMT, SQLWCHAR*, SQLSMALLINT);
int DrvSetPos(SQLHSTMT, SQLSETPOSIROW, SQLUSMALLINT, SQLUSMALLINT);
int DrvBulkOperations(SQLHSTMT, SQLSMALLINT);

// SQL_DIAG_CURSOR_ROW_COUNT: return code, the count in *count.
int StatementCursorRowCount(StatementHandle* statement, int64_t* count);
