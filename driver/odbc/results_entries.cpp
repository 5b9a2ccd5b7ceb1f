// Entry bodies of fetching rows and reading results (fetch, scroll, positioned
// operations, column data, binding, the description of result columns).
// Each calls the function that does the work.
#include "driver/odbc/entries.h"

#include "driver/core/handle_types.h"
#include "driver/odbc/scroll_fetch.h"
#include "driver/odbc/fetch.h"
#include "driver/stmt/binding.h"
#include "driver/stmt/column_data.h"
#include "driver/stmt/result_columns.h"
#include "driver/stmt/row_fetch.h"
#include "driver/stmt/statement_entries.h"
#include "driver/stmt/statement.h"

// The parameter hides the type of the same name, so the cast needs ::StatementHandle. FetchRow
// takes a typed pointer, and the handle is therefore checked here before the cast.
int OdbcFetch(SQLHSTMT StatementHandle) {
  if (!IsStatementHandle(StatementHandle)) return SQL_INVALID_HANDLE;
  return FetchRow(static_cast<::StatementHandle*>(StatementHandle));
}

// As in OdbcFetch, the check comes before the cast. The parameter has another name here, so the
// type needs no qualification.
int OdbcMoreResults(SQLHSTMT hstmt) {
  if (!IsStatementHandle(hstmt)) return SQL_INVALID_HANDLE;
  return NextResult(static_cast<StatementHandle*>(hstmt));
}

// No handle check at this level: DrvFetchScroll does its own and returns SQL_INVALID_HANDLE
// itself.
int OdbcFetchScroll(SQLHSTMT StatementHandle, SQLSMALLINT FetchOrientation, SQLLEN FetchOffset) {
  return DrvFetchScroll(StatementHandle, FetchOrientation, FetchOffset);
}

// The row count and status array are the caller's arguments here, whereas OdbcFetchScroll has none
// and its results go through the statement's row descriptor.
int OdbcExtendedFetch(SQLHSTMT hstmt, SQLUSMALLINT fFetchType, SQLLEN irow, SQLULEN* pcrow, SQLUSMALLINT* rgfRowStatus) {
  return DrvExtendedFetch(hstmt, fFetchType, irow, pcrow, rgfRowStatus);
}

// irow counts from 1 within the rowset. DrvSetPos checks it, together with the handle and the
// options.
int OdbcSetPos(SQLHSTMT hstmt, SQLSETPOSIROW irow, SQLUSMALLINT fOption, SQLUSMALLINT fLock) {
  return DrvSetPos(hstmt, irow, fOption, fLock);
}

// DrvBulkOperations checks the handle and the operation code, so both pass through as they came.
int OdbcBulkOperations(SQLHSTMT StatementHandle, SQLSMALLINT Operation) {
  return DrvBulkOperations(StatementHandle, Operation);
}

// The handle goes on unchecked and uncast. ReadColumn's return code becomes the result of the
// entry, as with the other forwarding entries here.
int OdbcGetData(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber, SQLSMALLINT TargetType, SQLPOINTER TargetValue, SQLLEN BufferLength, SQLLEN* StrLen_or_Ind) {
  return ReadColumn(StatementHandle, ColumnNumber, TargetType, TargetValue, BufferLength, StrLen_or_Ind);
}

// There are two outputs, pCharAttr for text and pNumAttr for numbers. Which one is used depends on
// iField, and both are passed on.
int OdbcColAttribute(SQLHSTMT hstmt, SQLUSMALLINT iCol, SQLUSMALLINT iField, SQLPOINTER pCharAttr, SQLSMALLINT cbCharAttrMax, SQLSMALLINT* pcbCharAttr, SQLLEN* pNumAttr) {
  return ColumnAttribute(hstmt, iCol, iField, pCharAttr, cbCharAttrMax, pcbCharAttr, pNumAttr);
}

int OdbcDescribeCol(SQLHSTMT hstmt, SQLUSMALLINT icol, SQLWCHAR* szColName, SQLSMALLINT cbColNameMax, SQLSMALLINT* pcbColName, SQLSMALLINT* pfSqlType, SQLULEN* pcbColDef, SQLSMALLINT* pibScale, SQLSMALLINT* pfNullable) {
  return DescribeResultColumn(hstmt, icol, szColName, cbColNameMax, pcbColName, pfSqlType, pcbColDef, pibScale, pfNullable);
}

int OdbcBindCol(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber, SQLSMALLINT TargetType, SQLPOINTER TargetValue, SQLLEN BufferLength, SQLLEN* StrLen_or_Ind) {
  return BindColumn(StatementHandle, ColumnNumber, TargetType, TargetValue, BufferLength, StrLen_or_Ind);
}

int OdbcNumResultCols(SQLHSTMT StatementHandle, SQLSMALLINT* ColumnCount) {
  return DrvNumResultCols(StatementHandle, ColumnCount);
}

int OdbcRowCount(SQLHSTMT StatementHandle, SQLLEN* RowCount) {
  return DrvRowCount(StatementHandle, RowCount);
}
