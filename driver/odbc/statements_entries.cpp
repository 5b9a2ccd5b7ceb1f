// Entry bodies of preparing and executing statements, parameters, data at
// execution, cancel and cursor names.
// Each calls the function that does the work.
#include "driver/odbc/entries.h"

#include "driver/odbc/native_sql.h"
#include "driver/stmt/binding.h"
#include "driver/stmt/data_at_execution.h"
#include "driver/stmt/parameter_description.h"
#include "driver/stmt/prepared_statements.h"
#include "driver/stmt/statement_entries.h"
#include "driver/stmt/statement_execution.h"
#include "driver/odbc/scroll_fetch.h"
#include "driver/odbc/statement_attributes.h"

// ODBC lets SQLCancel come from another thread while the statement is still running, so nothing
// that waits for that call should be put ahead of this one.
int OdbcCancel(SQLHSTMT StatementHandle) {
  return DrvCancel(StatementHandle);
}

// cbSqlStr counts characters, not bytes, and may be SQL_NTS; it is passed on untouched, so
// PrepareStatement has to resolve it.
int OdbcPrepare(SQLHSTMT hstmt, SQLWCHAR* szSqlStr, SQLINTEGER cbSqlStr) {
  return PrepareStatement(hstmt, szSqlStr, cbSqlStr);
}

int OdbcExecDirect(SQLHSTMT hstmt, SQLWCHAR* szSqlStr, SQLINTEGER cbSqlStr) {
  return ExecuteStatementText(hstmt, szSqlStr, cbSqlStr);
}

// Under ODBC, SQL_NEED_DATA is a normal result here: it starts the exchange in which OdbcParamData
// names the parameter wanted and OdbcPutData supplies its value, in one or several pieces.
int OdbcExecute(SQLHSTMT StatementHandle) {
  return ExecutePrepared(StatementHandle);
}

int OdbcPutData(SQLHSTMT StatementHandle, SQLPOINTER Data, SQLLEN StrLen_or_Ind) {
  return PutParamData(StatementHandle, Data, StrLen_or_Ind);
}

int OdbcParamData(SQLHSTMT StatementHandle, SQLPOINTER* Value) {
  return ExchangeParamData(StatementHandle, Value);
}

int OdbcNativeSql(SQLHDBC hdbc, SQLWCHAR* szSqlStrIn, SQLINTEGER cbSqlStrIn, SQLWCHAR* szSqlStr, SQLINTEGER cbSqlStrMax, SQLINTEGER* pcbSqlStr) {
  return NativeSql(hdbc, szSqlStrIn, cbSqlStrIn, szSqlStr, cbSqlStrMax, pcbSqlStr);
}

// Kept apart from OdbcFreeStmt with SQL_CLOSE because ODBC treats them differently: closing with
// no open cursor is an error here and harmless there.
int OdbcCloseCursor(SQLHSTMT StatementHandle) {
  return CloseCursor(StatementHandle);
}

int OdbcFreeStmt(SQLHSTMT StatementHandle, SQLUSMALLINT Option) {
  return FreeStatement(StatementHandle, Option);
}

int OdbcGetCursorName(SQLHSTMT hstmt, SQLWCHAR* szCursor, SQLSMALLINT cbCursorMax, SQLSMALLINT* pcbCursor) {
  return GetCursorName(hstmt, szCursor, cbCursorMax, pcbCursor);
}

int OdbcSetCursorName(SQLHSTMT hstmt, SQLWCHAR* szCursor, SQLSMALLINT cbCursor) {
  return SetCursorName(hstmt, szCursor, cbCursor);
}

// rgbValue and pcbValue are deferred buffers in ODBC: the application fills them after binding, so
// their addresses matter here and their contents may not be set yet.
int OdbcBindParameter(SQLHSTMT hstmt, SQLUSMALLINT ipar, SQLSMALLINT fParamType, SQLSMALLINT fCType, SQLSMALLINT fSqlType, SQLULEN cbColDef, SQLSMALLINT ibScale, SQLPOINTER rgbValue, SQLLEN cbValueMax, SQLLEN* pcbValue) {
  return BindParameter(hstmt, ipar, fParamType, fCType, fSqlType, cbColDef, ibScale, rgbValue, cbValueMax, pcbValue);
}

int OdbcNumParams(SQLHSTMT hstmt, SQLSMALLINT* pcpar) {
  return CountParameters(hstmt, pcpar);
}

int OdbcDescribeParam(SQLHSTMT hstmt, SQLUSMALLINT ipar, SQLSMALLINT* pfSqlType, SQLULEN* pcbParamDef, SQLSMALLINT* pibScale, SQLSMALLINT* pfNullable) {
  return DescribeParameter(hstmt, ipar, pfSqlType, pcbParamDef, pibScale, pfNullable);
}
