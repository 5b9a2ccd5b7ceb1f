// The 61 entry points bound from the platform driver, in binding order
// (alphabetical). X(name) for each.
#pragma once

// Drives code generation from one name list: the macro passed as X is expanded once per name.
// RealDriverEntries uses it to declare a function pointer slot of the matching prototype, and
// loadRealDriver uses it to fill that slot through GetProcAddress. A name added here therefore
// needs a declaration in the ODBC headers, and a platform driver that does not export it makes the
// load fail as a whole.
#define MAPPER_REAL_ENTRIES(X)                                                                                  \
  X(SQLAllocHandle) X(SQLBindCol) X(SQLBindParameter) X(SQLBrowseConnectW) X(SQLBulkOperations) X(SQLCancel)   \
  X(SQLCloseCursor) X(SQLColAttributeW) X(SQLColumnPrivilegesW) X(SQLColumnsW) X(SQLConnectW) X(SQLCopyDesc)    \
  X(SQLDescribeColW) X(SQLDescribeParam) X(SQLDisconnect) X(SQLDriverConnectW) X(SQLEndTran) X(SQLError)        \
  X(SQLExecDirectW) X(SQLExecute) X(SQLExtendedFetch) X(SQLFetch) X(SQLFetchScroll) X(SQLForeignKeysW)          \
  X(SQLFreeHandle) X(SQLFreeStmt) X(SQLGetConnectAttrW) X(SQLGetCursorNameW) X(SQLGetData) X(SQLGetDescFieldW)  \
  X(SQLGetDescRecW) X(SQLGetDiagFieldW) X(SQLGetDiagRecW) X(SQLGetEnvAttr) X(SQLGetFunctions) X(SQLGetInfoW)    \
  X(SQLGetStmtAttrW) X(SQLGetTypeInfoW) X(SQLMoreResults) X(SQLNativeSqlW) X(SQLNumParams) X(SQLNumResultCols)  \
  X(SQLParamData) X(SQLPrepareW) X(SQLPrimaryKeysW) X(SQLProcedureColumnsW) X(SQLProceduresW) X(SQLPutData)     \
  X(SQLRowCount) X(SQLSetConnectAttrW) X(SQLSetCursorNameW) X(SQLSetDescFieldW) X(SQLSetDescRec)               \
  X(SQLSetEnvAttr) X(SQLSetPos) X(SQLSetScrollOptions) X(SQLSetStmtAttrW) X(SQLSpecialColumnsW)                \
  X(SQLStatisticsW) X(SQLTablePrivilegesW) X(SQLTablesW)
