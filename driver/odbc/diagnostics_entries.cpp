// Entry bodies of reading diagnostics.
// Each calls the function that does the work.
#include "driver/odbc/entries.h"

#include "driver/odbc/diagnostic_reading.h"
#include "driver/stmt/statement_entries.h"

// The SQLRETURN widens to int here and Narrow in exports.cpp cuts it back, so SQL_NO_DATA (100)
// comes through unchanged.
int OdbcGetDiagRec(SQLSMALLINT fHandleType, SQLHANDLE handle, SQLSMALLINT iRecord, SQLWCHAR* szSqlState, SQLINTEGER* pfNativeError, SQLWCHAR* szErrorMsg, SQLSMALLINT cbErrorMsgMax, SQLSMALLINT* pcbErrorMsg) {
  return GetDiagRec(fHandleType, handle, iRecord, szSqlState, pfNativeError, szErrorMsg, cbErrorMsgMax, pcbErrorMsg);
}

// rgbDiagInfo is untyped: by ODBC rules fDiagField decides whether it points to an integer or to
// text.
int OdbcGetDiagField(SQLSMALLINT fHandleType, SQLHANDLE handle, SQLSMALLINT iRecord, SQLSMALLINT fDiagField, SQLPOINTER rgbDiagInfo, SQLSMALLINT cbDiagInfoMax, SQLSMALLINT* pcbDiagInfo) {
  return GetDiagField(fHandleType, handle, iRecord, fDiagField, rgbDiagInfo, cbDiagInfoMax, pcbDiagInfo);
}
