// Every ODBC entry body of the driver, one name each: SQL<Name>[W] is
// exported by exports.cpp and runs Odbc<Name>, defined in the area file
// named above its group (odbc/<area>_entries.cpp). Nothing but exports.cpp
// calls these: code inside the driver calls the engine function the body
// calls.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

// --- handles_entries.cpp: allocating and freeing handles
int OdbcAllocHandle(SQLSMALLINT HandleType, SQLHANDLE InputHandle, SQLHANDLE* OutputHandle);
// HandleType decides whether the exported caller counts this as a call on a statement: it does so
// for SQL_HANDLE_STMT and for no other type.
int OdbcFreeHandle(SQLSMALLINT HandleType, SQLHANDLE Handle);

// --- connect_entries.cpp: connecting, disconnecting and ending transactions
int OdbcConnect(SQLHDBC hdbc, SQLWCHAR* szDSN, SQLSMALLINT cbDSN, SQLWCHAR* szUID, SQLSMALLINT cbUID, SQLWCHAR* szAuthStr, SQLSMALLINT cbAuthStr);
// The exported caller clears the stack below itself after this returns, because the input
// connection string can carry a password. szConnStrOut belongs to the application and is not
// touched by that clearing.
int OdbcDriverConnect(SQLHDBC hdbc, SQLHWND hwnd, SQLWCHAR* szConnStrIn, SQLSMALLINT cbConnStrIn, SQLWCHAR* szConnStrOut, SQLSMALLINT cbConnStrOutMax, SQLSMALLINT* pcbConnStrOut, SQLUSMALLINT fDriverCompletion);
// An application may call this several times for one connection: in ODBC, SQL_NEED_DATA (99) asks
// for another round with more attributes. Each round passes through the exported entry again and
// so has its stack cleared.
int OdbcBrowseConnect(SQLHDBC hdbc, SQLWCHAR* szConnStrIn, SQLSMALLINT cbConnStrIn, SQLWCHAR* szConnStrOut, SQLSMALLINT cbConnStrOutMax, SQLSMALLINT* pcbConnStrOut);
// Runs without adding to the connection's count of statement calls, so a nonzero count seen here
// comes from calls on its statements and not from the disconnect itself.
int OdbcDisconnect(SQLHDBC ConnectionHandle);
// Handle may be an environment or a connection, as HandleType says; for an environment, ODBC
// applies the commit or rollback to its connections.
int OdbcEndTran(SQLSMALLINT HandleType, SQLHANDLE Handle, SQLSMALLINT CompletionType);

// --- attributes_entries.cpp: environment, connection and statement attributes
int OdbcSetEnvAttr(SQLHENV EnvironmentHandle, SQLINTEGER Attribute, SQLPOINTER Value, SQLINTEGER StringLength);
int OdbcGetEnvAttr(SQLHENV EnvironmentHandle, SQLINTEGER Attribute, SQLPOINTER Value, SQLINTEGER BufferLength, SQLINTEGER* StringLength);
// rgbValue is either an integer carried in the pointer itself or a pointer to data, depending on
// fAttribute, so it must not be dereferenced before the attribute is known.
int OdbcSetConnectAttr(SQLHDBC hdbc, SQLINTEGER fAttribute, SQLPOINTER rgbValue, SQLINTEGER cbValue);
// Breaks the usual naming rule: the export that runs it is SQLSetConnectAttr without the W, while
// SQLSetConnectAttrW runs OdbcSetConnectAttr. The two must stay separate, since text attributes
// arrive here in narrow characters.
int OdbcSetConnectAttrAnsi(SQLHDBC hdbc, SQLINTEGER fAttribute, SQLPOINTER rgbValue, SQLINTEGER cbValue);
int OdbcGetConnectAttr(SQLHDBC hdbc, SQLINTEGER fAttribute, SQLPOINTER rgbValue, SQLINTEGER cbValueMax, SQLINTEGER* pcbValue);
// Despite its name, cbValueMax is an input length describing the value being set, not the size of
// a buffer to fill.
int OdbcSetStmtAttr(SQLHSTMT hstmt, SQLINTEGER fAttribute, SQLPOINTER rgbValue, SQLINTEGER cbValueMax);
int OdbcGetStmtAttr(SQLHSTMT hstmt, SQLINTEGER fAttribute, SQLPOINTER rgbValue, SQLINTEGER cbValueMax, SQLINTEGER* pcbValue);
// crowKeyset is signed because ODBC gives it two uses: a positive number is a keyset size in rows,
// while zero or a negative SQL_SCROLL_ constant names a kind of cursor.
int OdbcSetScrollOptions(SQLHSTMT hstmt, SQLUSMALLINT fConcurrency, SQLLEN crowKeyset, SQLUSMALLINT crowRowset);

// --- statements_entries.cpp: statements, parameters, data at execution, cancel, cursor names
int OdbcCancel(SQLHSTMT StatementHandle);
// cbSqlStr counts characters, not bytes, or is SQL_NTS (-3) for text ended by a null. A
// ten-character statement has length 10 although it fills 20 bytes of two-byte SQLWCHAR.
int OdbcPrepare(SQLHSTMT hstmt, SQLWCHAR* szSqlStr, SQLINTEGER cbSqlStr);
int OdbcExecDirect(SQLHSTMT hstmt, SQLWCHAR* szSqlStr, SQLINTEGER cbSqlStr);
int OdbcExecute(SQLHSTMT StatementHandle);
// One long value may arrive over several calls, so each call carries a piece and its own length;
// StrLen_or_Ind can also be an indicator such as SQL_NULL_DATA (-1).
int OdbcPutData(SQLHSTMT StatementHandle, SQLPOINTER Data, SQLLEN StrLen_or_Ind);
// In ODBC the pointer handed back through Value is the one the application gave when binding the
// parameter, which lets it recognise whose data is wanted next.
int OdbcParamData(SQLHSTMT StatementHandle, SQLPOINTER* Value);
// Works on a connection handle although it sits among the statement functions, so its exported
// caller adds nothing to the count of statement calls.
int OdbcNativeSql(SQLHDBC hdbc, SQLWCHAR* szSqlStrIn, SQLINTEGER cbSqlStrIn, SQLWCHAR* szSqlStr, SQLINTEGER cbSqlStrMax, SQLINTEGER* pcbSqlStr);
int OdbcCloseCursor(SQLHSTMT StatementHandle);
// With SQL_DROP as Option, ODBC frees the statement itself, so a caller must not read the handle
// again after this returns. The other options leave the handle allocated.
int OdbcFreeStmt(SQLHSTMT StatementHandle, SQLUSMALLINT Option);
int OdbcGetCursorName(SQLHSTMT hstmt, SQLWCHAR* szCursor, SQLSMALLINT cbCursorMax, SQLSMALLINT* pcbCursor);
int OdbcSetCursorName(SQLHSTMT hstmt, SQLWCHAR* szCursor, SQLSMALLINT cbCursor);
// rgbValue and pcbValue are deferred under ODBC: they are read when the statement executes, so the
// application's buffers must outlive this call.
int OdbcBindParameter(SQLHSTMT hstmt, SQLUSMALLINT ipar, SQLSMALLINT fParamType, SQLSMALLINT fCType, SQLSMALLINT fSqlType, SQLULEN cbColDef, SQLSMALLINT ibScale, SQLPOINTER rgbValue, SQLLEN cbValueMax, SQLLEN* pcbValue);
int OdbcNumParams(SQLHSTMT hstmt, SQLSMALLINT* pcpar);
int OdbcDescribeParam(SQLHSTMT hstmt, SQLUSMALLINT ipar, SQLSMALLINT* pfSqlType, SQLULEN* pcbParamDef, SQLSMALLINT* pibScale, SQLSMALLINT* pfNullable);

// --- results_entries.cpp: fetch, scroll, positioned operations, column data, binding, result columns
int OdbcFetch(SQLHSTMT StatementHandle);
int OdbcMoreResults(SQLHSTMT hstmt);
// The meaning of FetchOffset follows FetchOrientation: SQL_FETCH_ABSOLUTE with -1 asks for the
// last row, while SQL_FETCH_RELATIVE with -1 steps back by one.
int OdbcFetchScroll(SQLHSTMT StatementHandle, SQLSMALLINT FetchOrientation, SQLLEN FetchOffset);
// Hands the row count and row statuses back through its own arguments, where OdbcFetchScroll has
// no such parameters and ODBC uses statement attributes instead.
int OdbcExtendedFetch(SQLHSTMT hstmt, SQLUSMALLINT fFetchType, SQLLEN irow, SQLULEN* pcrow, SQLUSMALLINT* rgfRowStatus);
// Rows are numbered from 1 within the rowset; irow 0 addresses the whole rowset for operations
// that allow it.
int OdbcSetPos(SQLHSTMT hstmt, SQLSETPOSIROW irow, SQLUSMALLINT fOption, SQLUSMALLINT fLock);
int OdbcBulkOperations(SQLHSTMT StatementHandle, SQLSMALLINT Operation);
// Repeated calls for one column return successive pieces of a long value in ODBC, so a second call
// is not a plain repeat of the first.
int OdbcGetData(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber, SQLSMALLINT TargetType, SQLPOINTER TargetValue, SQLLEN BufferLength, SQLLEN* StrLen_or_Ind);
// The answer goes to pCharAttr or pNumAttr according to iField, and cbCharAttrMax is a length in
// bytes.
int OdbcColAttribute(SQLHSTMT hstmt, SQLUSMALLINT iCol, SQLUSMALLINT iField, SQLPOINTER pCharAttr, SQLSMALLINT cbCharAttrMax, SQLSMALLINT* pcbCharAttr, SQLLEN* pNumAttr);
// cbColNameMax counts characters, unlike the byte length in OdbcColAttribute: a 40-byte buffer of
// two-byte characters is 20 here and 40 there.
int OdbcDescribeCol(SQLHSTMT hstmt, SQLUSMALLINT icol, SQLWCHAR* szColName, SQLSMALLINT cbColNameMax, SQLSMALLINT* pcbColName, SQLSMALLINT* pfSqlType, SQLULEN* pcbColDef, SQLSMALLINT* pibScale, SQLSMALLINT* pfNullable);
// TargetValue and StrLen_or_Ind are filled by later fetches, so they must stay valid until the
// column is unbound; a null TargetValue is the ODBC way to unbind.
int OdbcBindCol(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber, SQLSMALLINT TargetType, SQLPOINTER TargetValue, SQLLEN BufferLength, SQLLEN* StrLen_or_Ind);
int OdbcNumResultCols(SQLHSTMT StatementHandle, SQLSMALLINT* ColumnCount);
int OdbcRowCount(SQLHSTMT StatementHandle, SQLLEN* RowCount);

// --- descriptors_entries.cpp: descriptor fields and records
int OdbcGetDescField(SQLHDESC hdesc, SQLSMALLINT iRecord, SQLSMALLINT iField, SQLPOINTER rgbValue, SQLINTEGER cbValueMax, SQLINTEGER* pcbValue);
int OdbcSetDescField(SQLHDESC DescriptorHandle, SQLSMALLINT RecNumber, SQLSMALLINT FieldIdentifier, SQLPOINTER Value, SQLINTEGER BufferLength);
int OdbcGetDescRec(SQLHDESC hdesc, SQLSMALLINT iRecord, SQLWCHAR* szName, SQLSMALLINT cbNameMax, SQLSMALLINT* pcbName, SQLSMALLINT* pfType, SQLSMALLINT* pfSubType, SQLLEN* pLength, SQLSMALLINT* pPrecision, SQLSMALLINT* pScale, SQLSMALLINT* pNullable);
// Data, StringLength and Indicator are deferred addresses stored in the record, not values to be
// copied during the call.
int OdbcSetDescRec(SQLHDESC DescriptorHandle, SQLSMALLINT RecNumber, SQLSMALLINT Type, SQLSMALLINT SubType, SQLLEN Length, SQLSMALLINT Precision, SQLSMALLINT Scale, SQLPOINTER Data, SQLLEN* StringLength, SQLLEN* Indicator);
// The source comes first and the target second; an exception in the body is reported on the
// target.
int OdbcCopyDesc(SQLHDESC SourceDescHandle, SQLHDESC TargetDescHandle);

// --- catalog_entries.cpp: catalog functions and type information
int OdbcTables(SQLHSTMT hstmt, SQLWCHAR* szCatalogName, SQLSMALLINT cbCatalogName, SQLWCHAR* szSchemaName, SQLSMALLINT cbSchemaName, SQLWCHAR* szTableName, SQLSMALLINT cbTableName, SQLWCHAR* szTableType, SQLSMALLINT cbTableType);
int OdbcColumns(SQLHSTMT hstmt, SQLWCHAR* szCatalogName, SQLSMALLINT cbCatalogName, SQLWCHAR* szSchemaName, SQLSMALLINT cbSchemaName, SQLWCHAR* szTableName, SQLSMALLINT cbTableName, SQLWCHAR* szColumnName, SQLSMALLINT cbColumnName);
int OdbcStatistics(SQLHSTMT hstmt, SQLWCHAR* szCatalogName, SQLSMALLINT cbCatalogName, SQLWCHAR* szSchemaName, SQLSMALLINT cbSchemaName, SQLWCHAR* szTableName, SQLSMALLINT cbTableName, SQLUSMALLINT fUnique, SQLUSMALLINT fAccuracy);
int OdbcSpecialColumns(SQLHSTMT hstmt, SQLUSMALLINT fColType, SQLWCHAR* szCatalogName, SQLSMALLINT cbCatalogName, SQLWCHAR* szSchemaName, SQLSMALLINT cbSchemaName, SQLWCHAR* szTableName, SQLSMALLINT cbTableName, SQLUSMALLINT fScope, SQLUSMALLINT fNullable);
int OdbcPrimaryKeys(SQLHSTMT hstmt, SQLWCHAR* szCatalogName, SQLSMALLINT cbCatalogName, SQLWCHAR* szSchemaName, SQLSMALLINT cbSchemaName, SQLWCHAR* szTableName, SQLSMALLINT cbTableName);
// Two tables are named: the Pk group holds the referenced key and the Fk group the referring one.
// Swapping the groups still compiles, since their types match one for one.
int OdbcForeignKeys(SQLHSTMT hstmt, SQLWCHAR* szPkCatalogName, SQLSMALLINT cbPkCatalogName, SQLWCHAR* szPkSchemaName, SQLSMALLINT cbPkSchemaName, SQLWCHAR* szPkTableName, SQLSMALLINT cbPkTableName, SQLWCHAR* szFkCatalogName, SQLSMALLINT cbFkCatalogName, SQLWCHAR* szFkSchemaName, SQLSMALLINT cbFkSchemaName, SQLWCHAR* szFkTableName, SQLSMALLINT cbFkTableName);
int OdbcTablePrivileges(SQLHSTMT hstmt, SQLWCHAR* szCatalogName, SQLSMALLINT cbCatalogName, SQLWCHAR* szSchemaName, SQLSMALLINT cbSchemaName, SQLWCHAR* szTableName, SQLSMALLINT cbTableName);
int OdbcColumnPrivileges(SQLHSTMT hstmt, SQLWCHAR* szCatalogName, SQLSMALLINT cbCatalogName, SQLWCHAR* szSchemaName, SQLSMALLINT cbSchemaName, SQLWCHAR* szTableName, SQLSMALLINT cbTableName, SQLWCHAR* szColumnName, SQLSMALLINT cbColumnName);
int OdbcProcedures(SQLHSTMT hstmt, SQLWCHAR* szCatalogName, SQLSMALLINT cbCatalogName, SQLWCHAR* szSchemaName, SQLSMALLINT cbSchemaName, SQLWCHAR* szProcName, SQLSMALLINT cbProcName);
int OdbcProcedureColumns(SQLHSTMT hstmt, SQLWCHAR* szCatalogName, SQLSMALLINT cbCatalogName, SQLWCHAR* szSchemaName, SQLSMALLINT cbSchemaName, SQLWCHAR* szProcName, SQLSMALLINT cbProcName, SQLWCHAR* szColumnName, SQLSMALLINT cbColumnName);
int OdbcGetTypeInfo(SQLHSTMT StatementHandle, SQLSMALLINT DataType);

// --- diagnostics_entries.cpp: reading diagnostics
int OdbcGetDiagRec(SQLSMALLINT fHandleType, SQLHANDLE handle, SQLSMALLINT iRecord, SQLWCHAR* szSqlState, SQLINTEGER* pfNativeError, SQLWCHAR* szErrorMsg, SQLSMALLINT cbErrorMsgMax, SQLSMALLINT* pcbErrorMsg);
int OdbcGetDiagField(SQLSMALLINT fHandleType, SQLHANDLE handle, SQLSMALLINT iRecord, SQLSMALLINT fDiagField, SQLPOINTER rgbDiagInfo, SQLSMALLINT cbDiagInfoMax, SQLSMALLINT* pcbDiagInfo);

// --- info_entries.cpp: driver and data source information
int OdbcGetInfo(SQLHDBC hdbc, SQLUSMALLINT fInfoType, SQLPOINTER rgbInfoValue, SQLSMALLINT cbInfoValueMax, SQLSMALLINT* pcbInfoValue);
// The space needed behind Supported depends on FunctionId in ODBC: one element for a single
// function, 100 for SQL_API_ALL_FUNCTIONS and 250 for SQL_API_ODBC3_ALL_FUNCTIONS.
int OdbcGetFunctions(SQLHDBC ConnectionHandle, SQLUSMALLINT FunctionId, SQLUSMALLINT* Supported);
