// Entry bodies of connecting, disconnecting and ending transactions.
// Each calls the function that does the work.
#include "driver/odbc/entries.h"

#include "driver/core/handle_types.h"
#include "driver/core/handles.h"
#include "driver/stmt/statement_entries.h"
#include "driver/odbc/connect.h"
#include "driver/odbc/transactions.h"

// Pointers and lengths pass through as given, so a length such as SQL_NTS is for ConnectWithDsn to
// interpret.
int OdbcConnect(SQLHDBC hdbc, SQLWCHAR* szDSN, SQLSMALLINT cbDSN, SQLWCHAR* szUID, SQLSMALLINT cbUID, SQLWCHAR* szAuthStr, SQLSMALLINT cbAuthStr) {
  return ConnectWithDsn(hdbc, szDSN, cbDSN, szUID, cbUID, szAuthStr, cbAuthStr);
}

int OdbcDriverConnect(SQLHDBC hdbc, SQLHWND hwnd, SQLWCHAR* szConnStrIn, SQLSMALLINT cbConnStrIn, SQLWCHAR* szConnStrOut, SQLSMALLINT cbConnStrOutMax, SQLSMALLINT* pcbConnStrOut, SQLUSMALLINT fDriverCompletion) {
  return DriverConnect(hdbc, hwnd, szConnStrIn, cbConnStrIn, szConnStrOut, cbConnStrOutMax, pcbConnStrOut, fDriverCompletion);
}

int OdbcBrowseConnect(SQLHDBC hdbc, SQLWCHAR* szConnStrIn, SQLSMALLINT cbConnStrIn, SQLWCHAR* szConnStrOut, SQLSMALLINT cbConnStrOutMax, SQLSMALLINT* pcbConnStrOut) {
  return BrowseConnect(hdbc, szConnStrIn, cbConnStrIn, szConnStrOut, cbConnStrOutMax, pcbConnStrOut);
}

// The parameter has the same name as the struct ConnectionHandle and hides it in this body; naming
// the type here would take the struct keyword.
int OdbcDisconnect(SQLHDBC ConnectionHandle) {
  return DrvDisconnect(ConnectionHandle);
}

// HandleType travels with the handle because ODBC lets a transaction end on one connection or on
// an environment, and the untyped handle does not tell which.
int OdbcEndTran(SQLSMALLINT HandleType, SQLHANDLE Handle, SQLSMALLINT CompletionType) {
  return DrvEndTran(HandleType, Handle, CompletionType);
}
