// Bodies of entry points and services that later work provides. Until a
// body lands, its stub in pending_entries.cpp posts driver message 20990
// ("not implemented yet", SQLSTATE HYC00 / S1C00) and returns SQL_ERROR;
// whoever lands a real body removes its stub from that file and keeps the
// declaration (or moves it to the header of the unit that owns it).
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdint>

#include "driver/odbc/fetch.h"
#include "driver/odbc/connection_attributes.h"
#include "driver/odbc/get_info.h"
#include "driver/odbc/statement_attributes.h"
#include "driver/messages/message_numbers.h"

struct ConnectionHandle;
struct StatementHandle;
struct DescriptorHandle;

// SQL_DIAG_CURSOR_ROW_COUNT: return code, the count in *count.
int StatementCursorRowCount(StatementHandle* statement, int64_t* count);

// --- exported entry points -------------------------------------------------
int ConnectWithDsn(SQLHDBC, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT);
int DriverConnect(SQLHDBC, SQLHWND, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*,
                  SQLUSMALLINT);
int BrowseConnect(SQLHDBC, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*);
int DrvDisconnect(SQLHDBC);
int DrvEndTran(SQLSMALLINT, SQLHANDLE, SQLSMALLINT);
int DrvFetch(SQLHSTMT);
int DrvMoreResults(SQLHSTMT);
int GetCursorName(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*);
int SetCursorName(SQLHSTMT, SQLWCHAR*, SQLSMALLINT);
int DrvFetchScroll(SQLHSTMT, SQLSMALLINT, SQLLEN);
int DrvExtendedFetch(SQLHSTMT, SQLUSMALLINT, SQLLEN, SQLULEN*, SQLUSMALLINT*);
int DrvSetPos(SQLHSTMT, SQLSETPOSIROW, SQLUSMALLINT, SQLUSMALLINT);
int DrvBulkOperations(SQLHSTMT, SQLSMALLINT);
int DrvSetScrollOptions(SQLHSTMT, SQLUSMALLINT, SQLLEN, SQLUSMALLINT);
int DrvNumResultCols(SQLHSTMT, SQLSMALLINT*);
int DrvRowCount(SQLHSTMT, SQLLEN*);
