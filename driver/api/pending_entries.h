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

#include "driver/api/connection_attributes.h"
#include "driver/api/get_info.h"
#include "driver/api/statement_attributes.h"
#include "driver/messages/message_numbers.h"

struct ConnectionHandle;
struct StatementHandle;
struct DescriptorHandle;

// Posts 20990 on the handle (when it has a diagnostic list), returns SQL_ERROR.
int PostNotImplemented(void* handle);

// --- statements and descriptors -------------------------------------------
// False until statement records exist; a connection is then made without
// its internal statement.
extern const bool kStatementRecordsBuilt;
StatementHandle* AllocStatementRecord(ConnectionHandle* connection);
int AllocStatement(ConnectionHandle* connection, StatementHandle** out);
int AllocExplicitDescriptor(ConnectionHandle* connection, DescriptorHandle** out);
int FreeExplicitDescriptor(DescriptorHandle* descriptor, StatementHandle* statement, int which);
ConnectionHandle* StatementConnection(const StatementHandle* statement);
ConnectionHandle* DescriptorConnection(const DescriptorHandle* descriptor);
// Diagnostic header fields of a statement.
int64_t StatementRowCount(StatementHandle* statement);
// SQL_DIAG_CURSOR_ROW_COUNT: return code, the count in *count.
int StatementCursorRowCount(StatementHandle* statement, int64_t* count);
// Kind code of the statement's first keyword; a code above 258 is reset to
// 0 in the statement first.
int StatementKindCode(StatementHandle* statement);

// --- exported entry points -------------------------------------------------
int ConnectWithDsn(SQLHDBC, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT);
int DriverConnect(SQLHDBC, SQLHWND, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*,
                  SQLUSMALLINT);
int BrowseConnect(SQLHDBC, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*);
int DrvDisconnect(SQLHDBC);
int DrvEndTran(SQLSMALLINT, SQLHANDLE, SQLSMALLINT);
int DrvFetch(SQLHSTMT);
int DrvMoreResults(SQLHSTMT);
int PrepareStatement(SQLHSTMT, SQLWCHAR*, SQLINTEGER);
int ExecDirect(SQLHSTMT, SQLWCHAR*, SQLINTEGER);
int DrvExecute(SQLHSTMT);
int DrvPutData(SQLHSTMT, SQLPOINTER, SQLLEN);
int DrvParamData(SQLHSTMT, SQLPOINTER*);
int NativeSql(SQLHDBC, SQLWCHAR*, SQLINTEGER, SQLWCHAR*, SQLINTEGER, SQLINTEGER*);
int DrvCloseCursor(SQLHSTMT);
int DrvFreeStmt(SQLHSTMT, SQLUSMALLINT);
int GetCursorName(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*);
int SetCursorName(SQLHSTMT, SQLWCHAR*, SQLSMALLINT);
int DrvFetchScroll(SQLHSTMT, SQLSMALLINT, SQLLEN);
int DrvExtendedFetch(SQLHSTMT, SQLUSMALLINT, SQLLEN, SQLULEN*, SQLUSMALLINT*);
int DrvSetPos(SQLHSTMT, SQLSETPOSIROW, SQLUSMALLINT, SQLUSMALLINT);
int DrvBulkOperations(SQLHSTMT, SQLSMALLINT);
int DrvSetScrollOptions(SQLHSTMT, SQLUSMALLINT, SQLLEN, SQLUSMALLINT);
int DrvGetData(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*);
int CatalogTables(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT,
                  SQLWCHAR*, SQLSMALLINT);
int CatalogColumns(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT,
                   SQLWCHAR*, SQLSMALLINT);
int CatalogStatistics(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                      SQLSMALLINT, SQLUSMALLINT, SQLUSMALLINT);
int CatalogSpecialColumns(SQLHSTMT, SQLUSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT,
                          SQLWCHAR*, SQLSMALLINT, SQLUSMALLINT, SQLUSMALLINT);
int CatalogPrimaryKeys(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                       SQLSMALLINT);
int CatalogForeignKeys(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                       SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                       SQLSMALLINT);
int CatalogTablePrivileges(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                           SQLSMALLINT);
int CatalogColumnPrivileges(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                            SQLSMALLINT, SQLWCHAR*, SQLSMALLINT);
int CatalogProcedures(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                      SQLSMALLINT);
int CatalogProcedureColumns(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                            SQLSMALLINT, SQLWCHAR*, SQLSMALLINT);
int GetTypeInfoInternal(SQLHSTMT, SQLSMALLINT);
int ColAttributeInternal(SQLHSTMT, SQLUSMALLINT, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT,
                         SQLSMALLINT*, SQLLEN*);
int DescribeColInternal(SQLHSTMT, SQLUSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*, SQLSMALLINT*,
                        SQLULEN*, SQLSMALLINT*, SQLSMALLINT*);
int GetDescFieldInternal(SQLHDESC, SQLSMALLINT, SQLSMALLINT, SQLPOINTER, SQLINTEGER, SQLINTEGER*);
int SetDescFieldInternal(SQLHDESC, SQLSMALLINT, SQLSMALLINT, SQLPOINTER, SQLINTEGER);
int GetDescRecInternal(SQLHDESC, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*, SQLSMALLINT*,
                       SQLSMALLINT*, SQLLEN*, SQLSMALLINT*, SQLSMALLINT*, SQLSMALLINT*);
int DrvSetDescRec(SQLHDESC, SQLSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLLEN, SQLSMALLINT, SQLSMALLINT,
                  SQLPOINTER, SQLLEN*, SQLLEN*);
int DrvCopyDesc(SQLHDESC, SQLHDESC);
int DrvBindCol(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*);
int DrvBindParameter(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLULEN,
                     SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*);
int DrvNumResultCols(SQLHSTMT, SQLSMALLINT*);
int DrvRowCount(SQLHSTMT, SQLLEN*);
int DrvNumParams(SQLHSTMT, SQLSMALLINT*);
int DrvDescribeParam(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT*, SQLULEN*, SQLSMALLINT*, SQLSMALLINT*);
