// The ODBC entry points the driver exports. Each is a thin forwarder: it
// passes its arguments unchanged to its body (Odbc<Name>, declared in
// entries.h) behind the exception barrier and returns the body's result cut
// to 16 bits. Only this file calls the Odbc<Name> bodies.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdint>
#include <new>

#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/odbc/entries.h"
#include "driver/odbc/entry_barrier.h"
#include "driver/messages/message_numbers.h"
#include "util/base/os_layer_secure.h"

#include "util/base/os_layer_secure.h"

// Has external linkage, unlike the helpers below, so that a test can set it through
// entry_barrier.h. While it is null the barrier goes straight to the body.
void (*gEntryBarrierTestHook)() = nullptr;

namespace {

// Stack below a connect entry cleared once the connect has returned: the
// login's frames held the password, plain and encoded for the login record.
constexpr size_t kLoginStackBytes = 64 * 1024;

// Goes through int16_t so that the sign survives: -1 stays -1 (SQL_ERROR) and 100 stays 100
// (SQL_NO_DATA). Bits above the low 16 are dropped, so 65537 would come out as 1.
SQLRETURN Narrow(int rc) { return static_cast<SQLRETURN>(static_cast<int16_t>(rc)); }

// Posts what reached the barrier on the handle when it is one of the
// driver's handles; posting may itself fail when memory is short.
SQLRETURN PostEscaped(SQLHANDLE handle, int message) noexcept {
  // This function is noexcept, so an exception leaving it would end the process. The inner try
  // swallows a second failure while the first is being reported.
  try {
    // The check comes first because the application may have passed null or something that is not
    // a handle of this driver, and then there is nowhere to post.
    if (HandleHasDiagnostics(handle)) PostDiagMessage(handle, message);
  } catch (...) {
  }
  // Returned whether or not a record was posted, so an application can see SQL_ERROR and find no
  // diagnostic record for it.
  return SQL_ERROR;
}

// A call on a statement, counted on its connection from its entry to its
// return (a free of the statement included): the connection's disconnect
// and free refuse while any is under way.
class StatementCall {
 public:
  // The connection is looked up once, while the statement still exists. The body may free the
  // statement, so the destructor has to work from this saved pointer and not from the handle.
  explicit StatementCall(SQLHANDLE handle)
      : connection_(HandleTypeOf(handle) == kHandleStatement ? OwningConnection(handle) : nullptr) {
    // An atomic step, because statements of one connection may be in use on several threads. Two
    // calls under way at once bring the count to 2, and it returns to 0 only when both have ended.
    if (connection_ != nullptr) connection_->statementCalls.fetch_add(1);
  }
  // Undoes exactly the increment made by the constructor. Being a destructor, it runs on the
  // normal return and also on the returns from the catch handlers.
  ~StatementCall() {
    if (connection_ != nullptr) connection_->statementCalls.fetch_sub(1);
  }
  // A copy would subtract a second time for one addition, and the count would fall below the
  // number of calls really under way.
  StatementCall(const StatementCall&) = delete;
  StatementCall& operator=(const StatementCall&) = delete;

 private:
  // Not owned. Null means that the handle was not a statement and nothing was counted; otherwise
  // the connection must stay alive until the destructor has run, which is what the nonzero count
  // is for.
  ConnectionHandle* connection_;
};

// Runs an entry point's body behind the barrier: a C++ exception must not
// unwind into the application, which would terminate it. std::bad_alloc
// posts HY001, anything else HY000; the call returns SQL_ERROR.
// `statement` is the handle counted as a call on a statement when it is one
// (null: none); the allocation and free of handles name the type themselves,
// and their handle may be one that another thread is freeing.
template <typename Body>
SQLRETURN GuardedCounting(SQLHANDLE handle, SQLHANDLE statement, Body body) noexcept {
  // Declared outside the try so that it outlives the handlers: the connection is still counted as
  // busy while PostEscaped writes to the statement. Inside the try, the count would drop before
  // the handler ran.
  const StatementCall call(statement);
  try {
    // Runs after the call has been counted and inside the try, so an exception thrown by a test
    // takes the same path as one thrown by the body.
    if (gEntryBarrierTestHook != nullptr) gEntryBarrierTestHook();
    // The body runs to its end before this returns, which is why the entry points can let their
    // lambdas capture parameters by reference.
    return Narrow(body());
  } catch (const std::bad_alloc&) {
    // This handler has to stand before the catch-all. The message is a number, so no exception
    // text has to be built when memory is already short.
    return PostEscaped(handle, kMsgOutOfMemory);
  } catch (...) {
    // Takes whatever else was thrown, including objects not derived from std::exception. The
    // details of the exception are not kept; the application gets the general internal error.
    return PostEscaped(handle, kMsgInternalError);
  }
}

// The usual form, where the handle that receives diagnostics is also the one offered for counting.
// Environment, connection and descriptor handles can be passed too: StatementCall checks the type
// and counts only statements.
template <typename Body>
SQLRETURN Guarded(SQLHANDLE handle, Body body) noexcept {
  return GuardedCounting(handle, handle, body);
}

}  // namespace

extern "C" {

SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT HandleType, SQLHANDLE InputHandle, SQLHANDLE * OutputHandle) {
  // InputHandle is the parent of the new handle, so errors are posted there; for a new environment
  // it is null and nothing can be posted. Null is passed for counting because creating a statement
  // is not yet a call on one.
  return GuardedCounting(InputHandle, nullptr,
                         [&] { return OdbcAllocHandle(HandleType, InputHandle, OutputHandle); });
}

SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT HandleType, SQLHANDLE Handle) {
  // Counting follows the caller's HandleType, so for other types StatementCall is given null and
  // does not inspect a handle that may be going away. For a statement, the count is taken before
  // the body frees it and is released through the saved connection pointer.
  return GuardedCounting(Handle, HandleType == SQL_HANDLE_STMT ? Handle : nullptr,
                         [&] { return OdbcFreeHandle(HandleType, Handle); });
}

SQLRETURN SQL_API SQLConnectW(SQLHDBC hdbc, SQLWCHAR * szDSN, SQLSMALLINT cbDSN, SQLWCHAR * szUID, SQLSMALLINT cbUID, SQLWCHAR * szAuthStr, SQLSMALLINT cbAuthStr) {
  // The result is kept in rc instead of being returned at once, so that the frames of the login
  // have been left before the stack they used is cleared.
  SQLRETURN rc = Guarded(hdbc, [&] { return OdbcConnect(hdbc, szDSN, cbDSN, szUID, cbUID, szAuthStr, cbAuthStr); });
  // Clears 64 * 1024 = 65536 bytes. This is reached after failed logins too, because Guarded is
  // noexcept and turns an exception into SQL_ERROR.
  bosBurnStack(kLoginStackBytes);
  return rc;
}

SQLRETURN SQL_API SQLDriverConnectW(SQLHDBC hdbc, SQLHWND hwnd, SQLWCHAR * szConnStrIn, SQLSMALLINT cbConnStrIn, SQLWCHAR * szConnStrOut, SQLSMALLINT cbConnStrOutMax, SQLSMALLINT * pcbConnStrOut, SQLUSMALLINT fDriverCompletion) {
  SQLRETURN rc = Guarded(hdbc, [&] { return OdbcDriverConnect(hdbc, hwnd, szConnStrIn, cbConnStrIn, szConnStrOut, cbConnStrOutMax, pcbConnStrOut, fDriverCompletion); });
  // The password can be part of szConnStrIn here, so the parsing frames need clearing as well as
  // those of the login. The application's own copy of the string is left as it is.
  bosBurnStack(kLoginStackBytes);
  return rc;
}

SQLRETURN SQL_API SQLBrowseConnectW(SQLHDBC hdbc, SQLWCHAR * szConnStrIn, SQLSMALLINT cbConnStrIn, SQLWCHAR * szConnStrOut, SQLSMALLINT cbConnStrOutMax, SQLSMALLINT * pcbConnStrOut) {
  SQLRETURN rc = Guarded(hdbc, [&] { return OdbcBrowseConnect(hdbc, szConnStrIn, cbConnStrIn, szConnStrOut, cbConnStrOutMax, pcbConnStrOut); });
  // Runs after each browsing round, including one that ends in SQL_NEED_DATA, since any round may
  // have carried the password.
  bosBurnStack(kLoginStackBytes);
  return rc;
}

SQLRETURN SQL_API SQLDisconnect(SQLHDBC ConnectionHandle) {
  // A connection handle is never counted by StatementCall, so a disconnect does not find itself
  // among the calls under way and refuse on its own account.
  return Guarded(ConnectionHandle, [&] { return OdbcDisconnect(ConnectionHandle); });
}

SQLRETURN SQL_API SQLEndTran(SQLSMALLINT HandleType, SQLHANDLE Handle, SQLSMALLINT CompletionType) {
  // The barrier looks at the handle's actual type, not at HandleType, so the argument is left for
  // the body to judge.
  return Guarded(Handle, [&] { return OdbcEndTran(HandleType, Handle, CompletionType); });
}

SQLRETURN SQL_API SQLGetInfoW(SQLHDBC hdbc, SQLUSMALLINT fInfoType, SQLPOINTER rgbInfoValue, SQLSMALLINT cbInfoValueMax, SQLSMALLINT * pcbInfoValue) {
  return Guarded(hdbc, [&] { return OdbcGetInfo(hdbc, fInfoType, rgbInfoValue, cbInfoValueMax, pcbInfoValue); });
}

SQLRETURN SQL_API SQLGetFunctions(SQLHDBC ConnectionHandle, SQLUSMALLINT FunctionId, SQLUSMALLINT * Supported) {
  return Guarded(ConnectionHandle, [&] { return OdbcGetFunctions(ConnectionHandle, FunctionId, Supported); });
}

SQLRETURN SQL_API SQLGetDiagRecW(SQLSMALLINT fHandleType, SQLHANDLE handle, SQLSMALLINT iRecord, SQLWCHAR * szSqlState, SQLINTEGER * pfNativeError, SQLWCHAR * szErrorMsg, SQLSMALLINT cbErrorMsgMax, SQLSMALLINT * pcbErrorMsg) {
  // If reading a record throws, the barrier posts a new record on the same handle that is being
  // read. A read on a statement handle counts as a call on that statement, so it also holds off a
  // disconnect.
  return Guarded(handle, [&] { return OdbcGetDiagRec(fHandleType, handle, iRecord, szSqlState, pfNativeError, szErrorMsg, cbErrorMsgMax, pcbErrorMsg); });
}

SQLRETURN SQL_API SQLGetDiagFieldW(SQLSMALLINT fHandleType, SQLHANDLE handle, SQLSMALLINT iRecord, SQLSMALLINT fDiagField, SQLPOINTER rgbDiagInfo, SQLSMALLINT cbDiagInfoMax, SQLSMALLINT * pcbDiagInfo) {
  // The barrier writes nothing to rgbDiagInfo or pcbDiagInfo when it catches an exception; they
  // hold whatever the body had stored by then.
  return Guarded(handle, [&] { return OdbcGetDiagField(fHandleType, handle, iRecord, fDiagField, rgbDiagInfo, cbDiagInfoMax, pcbDiagInfo); });
}

SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV EnvironmentHandle, SQLINTEGER Attribute, SQLPOINTER Value, SQLINTEGER StringLength) {
  // Value is passed on as a bare pointer because, for integer attributes, the number is in the
  // pointer itself; reading through it here would use that number as an address.
  return Guarded(EnvironmentHandle, [&] { return OdbcSetEnvAttr(EnvironmentHandle, Attribute, Value, StringLength); });
}

SQLRETURN SQL_API SQLGetEnvAttr(SQLHENV EnvironmentHandle, SQLINTEGER Attribute, SQLPOINTER Value, SQLINTEGER BufferLength, SQLINTEGER * StringLength) {
  return Guarded(EnvironmentHandle, [&] { return OdbcGetEnvAttr(EnvironmentHandle, Attribute, Value, BufferLength, StringLength); });
}

SQLRETURN SQL_API SQLSetConnectAttrW(SQLHDBC hdbc, SQLINTEGER fAttribute, SQLPOINTER rgbValue, SQLINTEGER cbValue) {
  // The wide form; the form without W below goes to a different body, so a change in one path does
  // not reach the other.
  return Guarded(hdbc, [&] { return OdbcSetConnectAttr(hdbc, fAttribute, rgbValue, cbValue); });
}

SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC hdbc, SQLINTEGER fAttribute, SQLPOINTER rgbValue, SQLINTEGER cbValue) {
  // The one narrow-character counterpart exported beside its W form. It needs a body of its own
  // because text behind rgbValue is read differently in the two.
  return Guarded(hdbc, [&] { return OdbcSetConnectAttrAnsi(hdbc, fAttribute, rgbValue, cbValue); });
}

SQLRETURN SQL_API SQLGetConnectAttrW(SQLHDBC hdbc, SQLINTEGER fAttribute, SQLPOINTER rgbValue, SQLINTEGER cbValueMax, SQLINTEGER * pcbValue) {
  return Guarded(hdbc, [&] { return OdbcGetConnectAttr(hdbc, fAttribute, rgbValue, cbValueMax, pcbValue); });
}

SQLRETURN SQL_API SQLSetStmtAttrW(SQLHSTMT hstmt, SQLINTEGER fAttribute, SQLPOINTER rgbValue, SQLINTEGER cbValueMax) {
  return Guarded(hstmt, [&] { return OdbcSetStmtAttr(hstmt, fAttribute, rgbValue, cbValueMax); });
}

SQLRETURN SQL_API SQLGetStmtAttrW(SQLHSTMT hstmt, SQLINTEGER fAttribute, SQLPOINTER rgbValue, SQLINTEGER cbValueMax, SQLINTEGER * pcbValue) {
  return Guarded(hstmt, [&] { return OdbcGetStmtAttr(hstmt, fAttribute, rgbValue, cbValueMax, pcbValue); });
}

SQLRETURN SQL_API SQLCancel(SQLHSTMT StatementHandle) {
  // Usually arrives from another thread while a call on the same statement is running. The count
  // is a counter and not a lock, so it does not make the cancel wait: it goes from 1 to 2 and back
  // to 1.
  return Guarded(StatementHandle, [&] { return OdbcCancel(StatementHandle); });
}

SQLRETURN SQL_API SQLFetch(SQLHSTMT StatementHandle) {
  // Counted for this one fetch only. Between two fetches the open result adds nothing, so the
  // count shows calls in progress and not open cursors.
  return Guarded(StatementHandle, [&] { return OdbcFetch(StatementHandle); });
}

SQLRETURN SQL_API SQLMoreResults(SQLHSTMT hstmt) {
  return Guarded(hstmt, [&] { return OdbcMoreResults(hstmt); });
}

SQLRETURN SQL_API SQLPrepareW(SQLHSTMT hstmt, SQLWCHAR * szSqlStr, SQLINTEGER cbSqlStr) {
  return Guarded(hstmt, [&] { return OdbcPrepare(hstmt, szSqlStr, cbSqlStr); });
}

SQLRETURN SQL_API SQLExecDirectW(SQLHSTMT hstmt, SQLWCHAR * szSqlStr, SQLINTEGER cbSqlStr) {
  // Counted for as long as the body runs, so a long execution keeps its connection from being
  // disconnected or freed by another thread until the body has returned.
  return Guarded(hstmt, [&] { return OdbcExecDirect(hstmt, szSqlStr, cbSqlStr); });
}

SQLRETURN SQL_API SQLExecute(SQLHSTMT StatementHandle) {
  return Guarded(StatementHandle, [&] { return OdbcExecute(StatementHandle); });
}

SQLRETURN SQL_API SQLPutData(SQLHSTMT StatementHandle, SQLPOINTER Data, SQLLEN StrLen_or_Ind) {
  // Each piece is a separate counted call. Between the pieces of one value the count falls back,
  // so the sequence as a whole is not held by the barrier.
  return Guarded(StatementHandle, [&] { return OdbcPutData(StatementHandle, Data, StrLen_or_Ind); });
}

SQLRETURN SQL_API SQLParamData(SQLHSTMT StatementHandle, SQLPOINTER * Value) {
  // May return SQL_NEED_DATA (99), which is a normal step of the sequence and not an error; Narrow
  // passes it on unchanged.
  return Guarded(StatementHandle, [&] { return OdbcParamData(StatementHandle, Value); });
}

SQLRETURN SQL_API SQLNativeSqlW(SQLHDBC hdbc, SQLWCHAR * szSqlStrIn, SQLINTEGER cbSqlStrIn, SQLWCHAR * szSqlStr, SQLINTEGER cbSqlStrMax, SQLINTEGER * pcbSqlStr) {
  // Errors go to the connection, since no statement takes part in the translation.
  return Guarded(hdbc, [&] { return OdbcNativeSql(hdbc, szSqlStrIn, cbSqlStrIn, szSqlStr, cbSqlStrMax, pcbSqlStr); });
}

SQLRETURN SQL_API SQLCloseCursor(SQLHSTMT StatementHandle) {
  return Guarded(StatementHandle, [&] { return OdbcCloseCursor(StatementHandle); });
}

SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT StatementHandle, SQLUSMALLINT Option) {
  // Option can be SQL_DROP, in which case the handle may be gone when the body returns. Nothing
  // after the body touches the handle on the normal path; the count is released on the connection.
  return Guarded(StatementHandle, [&] { return OdbcFreeStmt(StatementHandle, Option); });
}

SQLRETURN SQL_API SQLGetCursorNameW(SQLHSTMT hstmt, SQLWCHAR * szCursor, SQLSMALLINT cbCursorMax, SQLSMALLINT * pcbCursor) {
  return Guarded(hstmt, [&] { return OdbcGetCursorName(hstmt, szCursor, cbCursorMax, pcbCursor); });
}

SQLRETURN SQL_API SQLSetCursorNameW(SQLHSTMT hstmt, SQLWCHAR * szCursor, SQLSMALLINT cbCursor) {
  return Guarded(hstmt, [&] { return OdbcSetCursorName(hstmt, szCursor, cbCursor); });
}

SQLRETURN SQL_API SQLFetchScroll(SQLHSTMT StatementHandle, SQLSMALLINT FetchOrientation, SQLLEN FetchOffset) {
  return Guarded(StatementHandle, [&] { return OdbcFetchScroll(StatementHandle, FetchOrientation, FetchOffset); });
}

SQLRETURN SQL_API SQLExtendedFetch(SQLHSTMT hstmt, SQLUSMALLINT fFetchType, SQLLEN irow, SQLULEN * pcrow, SQLUSMALLINT * rgfRowStatus) {
  // pcrow and rgfRowStatus are passed through untouched, so the row status array must be large
  // enough for the rowset the application has set up.
  return Guarded(hstmt, [&] { return OdbcExtendedFetch(hstmt, fFetchType, irow, pcrow, rgfRowStatus); });
}

SQLRETURN SQL_API SQLSetPos(SQLHSTMT hstmt, SQLSETPOSIROW irow, SQLUSMALLINT fOption, SQLUSMALLINT fLock) {
  return Guarded(hstmt, [&] { return OdbcSetPos(hstmt, irow, fOption, fLock); });
}

SQLRETURN SQL_API SQLBulkOperations(SQLHSTMT StatementHandle, SQLSMALLINT Operation) {
  return Guarded(StatementHandle, [&] { return OdbcBulkOperations(StatementHandle, Operation); });
}

SQLRETURN SQL_API SQLSetScrollOptions(SQLHSTMT hstmt, SQLUSMALLINT fConcurrency, SQLLEN crowKeyset, SQLUSMALLINT crowRowset) {
  return Guarded(hstmt, [&] { return OdbcSetScrollOptions(hstmt, fConcurrency, crowKeyset, crowRowset); });
}

SQLRETURN SQL_API SQLGetData(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber, SQLSMALLINT TargetType, SQLPOINTER TargetValue, SQLLEN BufferLength, SQLLEN * StrLen_or_Ind) {
  // StrLen_or_Ind may carry a length or an indicator. SQL_SUCCESS_WITH_INFO (1), used by ODBC for
  // a cut value, passes through Narrow as it is.
  return Guarded(StatementHandle, [&] { return OdbcGetData(StatementHandle, ColumnNumber, TargetType, TargetValue, BufferLength, StrLen_or_Ind); });
}

SQLRETURN SQL_API SQLTablesW(SQLHSTMT hstmt, SQLWCHAR * szCatalogName, SQLSMALLINT cbCatalogName, SQLWCHAR * szSchemaName, SQLSMALLINT cbSchemaName, SQLWCHAR * szTableName, SQLSMALLINT cbTableName, SQLWCHAR * szTableType, SQLSMALLINT cbTableType) {
  // Name lengths are forwarded as given, including SQL_NTS (-3); neither the barrier nor the
  // lambda measures or copies the strings. The same holds for the catalog functions that follow.
  return Guarded(hstmt, [&] { return OdbcTables(hstmt, szCatalogName, cbCatalogName, szSchemaName, cbSchemaName, szTableName, cbTableName, szTableType, cbTableType); });
}

SQLRETURN SQL_API SQLColumnsW(SQLHSTMT hstmt, SQLWCHAR * szCatalogName, SQLSMALLINT cbCatalogName, SQLWCHAR * szSchemaName, SQLSMALLINT cbSchemaName, SQLWCHAR * szTableName, SQLSMALLINT cbTableName, SQLWCHAR * szColumnName, SQLSMALLINT cbColumnName) {
  return Guarded(hstmt, [&] { return OdbcColumns(hstmt, szCatalogName, cbCatalogName, szSchemaName, cbSchemaName, szTableName, cbTableName, szColumnName, cbColumnName); });
}

SQLRETURN SQL_API SQLStatisticsW(SQLHSTMT hstmt, SQLWCHAR * szCatalogName, SQLSMALLINT cbCatalogName, SQLWCHAR * szSchemaName, SQLSMALLINT cbSchemaName, SQLWCHAR * szTableName, SQLSMALLINT cbTableName, SQLUSMALLINT fUnique, SQLUSMALLINT fAccuracy) {
  return Guarded(hstmt, [&] { return OdbcStatistics(hstmt, szCatalogName, cbCatalogName, szSchemaName, cbSchemaName, szTableName, cbTableName, fUnique, fAccuracy); });
}

SQLRETURN SQL_API SQLSpecialColumnsW(SQLHSTMT hstmt, SQLUSMALLINT fColType, SQLWCHAR * szCatalogName, SQLSMALLINT cbCatalogName, SQLWCHAR * szSchemaName, SQLSMALLINT cbSchemaName, SQLWCHAR * szTableName, SQLSMALLINT cbTableName, SQLUSMALLINT fScope, SQLUSMALLINT fNullable) {
  return Guarded(hstmt, [&] { return OdbcSpecialColumns(hstmt, fColType, szCatalogName, cbCatalogName, szSchemaName, cbSchemaName, szTableName, cbTableName, fScope, fNullable); });
}

SQLRETURN SQL_API SQLPrimaryKeysW(SQLHSTMT hstmt, SQLWCHAR * szCatalogName, SQLSMALLINT cbCatalogName, SQLWCHAR * szSchemaName, SQLSMALLINT cbSchemaName, SQLWCHAR * szTableName, SQLSMALLINT cbTableName) {
  return Guarded(hstmt, [&] { return OdbcPrimaryKeys(hstmt, szCatalogName, cbCatalogName, szSchemaName, cbSchemaName, szTableName, cbTableName); });
}

SQLRETURN SQL_API SQLForeignKeysW(SQLHSTMT hstmt, SQLWCHAR * szPkCatalogName, SQLSMALLINT cbPkCatalogName, SQLWCHAR * szPkSchemaName, SQLSMALLINT cbPkSchemaName, SQLWCHAR * szPkTableName, SQLSMALLINT cbPkTableName, SQLWCHAR * szFkCatalogName, SQLSMALLINT cbFkCatalogName, SQLWCHAR * szFkSchemaName, SQLSMALLINT cbFkSchemaName, SQLWCHAR * szFkTableName, SQLSMALLINT cbFkTableName) {
  // Twelve name arguments in pairs of text and length: the order here must match OdbcForeignKeys
  // exactly, since a swap between pairs would still compile and would ask about the wrong table.
  return Guarded(hstmt, [&] { return OdbcForeignKeys(hstmt, szPkCatalogName, cbPkCatalogName, szPkSchemaName, cbPkSchemaName, szPkTableName, cbPkTableName, szFkCatalogName, cbFkCatalogName, szFkSchemaName, cbFkSchemaName, szFkTableName, cbFkTableName); });
}

SQLRETURN SQL_API SQLTablePrivilegesW(SQLHSTMT hstmt, SQLWCHAR * szCatalogName, SQLSMALLINT cbCatalogName, SQLWCHAR * szSchemaName, SQLSMALLINT cbSchemaName, SQLWCHAR * szTableName, SQLSMALLINT cbTableName) {
  return Guarded(hstmt, [&] { return OdbcTablePrivileges(hstmt, szCatalogName, cbCatalogName, szSchemaName, cbSchemaName, szTableName, cbTableName); });
}

SQLRETURN SQL_API SQLColumnPrivilegesW(SQLHSTMT hstmt, SQLWCHAR * szCatalogName, SQLSMALLINT cbCatalogName, SQLWCHAR * szSchemaName, SQLSMALLINT cbSchemaName, SQLWCHAR * szTableName, SQLSMALLINT cbTableName, SQLWCHAR * szColumnName, SQLSMALLINT cbColumnName) {
  return Guarded(hstmt, [&] { return OdbcColumnPrivileges(hstmt, szCatalogName, cbCatalogName, szSchemaName, cbSchemaName, szTableName, cbTableName, szColumnName, cbColumnName); });
}

SQLRETURN SQL_API SQLProceduresW(SQLHSTMT hstmt, SQLWCHAR * szCatalogName, SQLSMALLINT cbCatalogName, SQLWCHAR * szSchemaName, SQLSMALLINT cbSchemaName, SQLWCHAR * szProcName, SQLSMALLINT cbProcName) {
  return Guarded(hstmt, [&] { return OdbcProcedures(hstmt, szCatalogName, cbCatalogName, szSchemaName, cbSchemaName, szProcName, cbProcName); });
}

SQLRETURN SQL_API SQLProcedureColumnsW(SQLHSTMT hstmt, SQLWCHAR * szCatalogName, SQLSMALLINT cbCatalogName, SQLWCHAR * szSchemaName, SQLSMALLINT cbSchemaName, SQLWCHAR * szProcName, SQLSMALLINT cbProcName, SQLWCHAR * szColumnName, SQLSMALLINT cbColumnName) {
  return Guarded(hstmt, [&] { return OdbcProcedureColumns(hstmt, szCatalogName, cbCatalogName, szSchemaName, cbSchemaName, szProcName, cbProcName, szColumnName, cbColumnName); });
}

SQLRETURN SQL_API SQLGetTypeInfoW(SQLHSTMT StatementHandle, SQLSMALLINT DataType) {
  return Guarded(StatementHandle, [&] { return OdbcGetTypeInfo(StatementHandle, DataType); });
}

SQLRETURN SQL_API SQLColAttributeW(SQLHSTMT hstmt, SQLUSMALLINT iCol, SQLUSMALLINT iField, SQLPOINTER pCharAttr, SQLSMALLINT cbCharAttrMax, SQLSMALLINT * pcbCharAttr, SQLLEN * pNumAttr) {
  // The text and the numeric answer have separate outputs. Both are forwarded, leaving the body to
  // choose by iField.
  return Guarded(hstmt, [&] { return OdbcColAttribute(hstmt, iCol, iField, pCharAttr, cbCharAttrMax, pcbCharAttr, pNumAttr); });
}

SQLRETURN SQL_API SQLDescribeColW(SQLHSTMT hstmt, SQLUSMALLINT icol, SQLWCHAR * szColName, SQLSMALLINT cbColNameMax, SQLSMALLINT * pcbColName, SQLSMALLINT * pfSqlType, SQLULEN * pcbColDef, SQLSMALLINT * pibScale, SQLSMALLINT * pfNullable) {
  return Guarded(hstmt, [&] { return OdbcDescribeCol(hstmt, icol, szColName, cbColNameMax, pcbColName, pfSqlType, pcbColDef, pibScale, pfNullable); });
}

SQLRETURN SQL_API SQLGetDescFieldW(SQLHDESC hdesc, SQLSMALLINT iRecord, SQLSMALLINT iField, SQLPOINTER rgbValue, SQLINTEGER cbValueMax, SQLINTEGER * pcbValue) {
  // A descriptor handle has its own type, so StatementCall counts nothing here, even for a
  // descriptor that belongs to a statement. Errors are posted on the descriptor.
  return Guarded(hdesc, [&] { return OdbcGetDescField(hdesc, iRecord, iField, rgbValue, cbValueMax, pcbValue); });
}

SQLRETURN SQL_API SQLSetDescFieldW(SQLHDESC DescriptorHandle, SQLSMALLINT RecNumber, SQLSMALLINT FieldIdentifier, SQLPOINTER Value, SQLINTEGER BufferLength) {
  return Guarded(DescriptorHandle, [&] { return OdbcSetDescField(DescriptorHandle, RecNumber, FieldIdentifier, Value, BufferLength); });
}

SQLRETURN SQL_API SQLGetDescRecW(SQLHDESC hdesc, SQLSMALLINT iRecord, SQLWCHAR * szName, SQLSMALLINT cbNameMax, SQLSMALLINT * pcbName, SQLSMALLINT * pfType, SQLSMALLINT * pfSubType, SQLLEN * pLength, SQLSMALLINT * pPrecision, SQLSMALLINT * pScale, SQLSMALLINT * pNullable) {
  return Guarded(hdesc, [&] { return OdbcGetDescRec(hdesc, iRecord, szName, cbNameMax, pcbName, pfType, pfSubType, pLength, pPrecision, pScale, pNullable); });
}

SQLRETURN SQL_API SQLSetDescRec(SQLHDESC DescriptorHandle, SQLSMALLINT RecNumber, SQLSMALLINT Type, SQLSMALLINT SubType, SQLLEN Length, SQLSMALLINT Precision, SQLSMALLINT Scale, SQLPOINTER Data, SQLLEN * StringLength, SQLLEN * Indicator) {
  return Guarded(DescriptorHandle, [&] { return OdbcSetDescRec(DescriptorHandle, RecNumber, Type, SubType, Length, Precision, Scale, Data, StringLength, Indicator); });
}

SQLRETURN SQL_API SQLCopyDesc(SQLHDESC SourceDescHandle, SQLHDESC TargetDescHandle) {
  // Guards the target, not the first argument: the target is the one being changed, and the
  // application looks there for the errors of a copy.
  return Guarded(TargetDescHandle, [&] { return OdbcCopyDesc(SourceDescHandle, TargetDescHandle); });
}

SQLRETURN SQL_API SQLBindCol(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber, SQLSMALLINT TargetType, SQLPOINTER TargetValue, SQLLEN BufferLength, SQLLEN * StrLen_or_Ind) {
  // Only the lambda's references end with this call. The addresses in TargetValue and
  // StrLen_or_Ind are passed by value, so the body can keep them for later fetches.
  return Guarded(StatementHandle, [&] { return OdbcBindCol(StatementHandle, ColumnNumber, TargetType, TargetValue, BufferLength, StrLen_or_Ind); });
}

SQLRETURN SQL_API SQLBindParameter(SQLHSTMT hstmt, SQLUSMALLINT ipar, SQLSMALLINT fParamType, SQLSMALLINT fCType, SQLSMALLINT fSqlType, SQLULEN cbColDef, SQLSMALLINT ibScale, SQLPOINTER rgbValue, SQLLEN cbValueMax, SQLLEN * pcbValue) {
  // Ten arguments, several of them the same integer type: fCType and fSqlType could be swapped
  // without a compile error, so their order must follow OdbcBindParameter.
  return Guarded(hstmt, [&] { return OdbcBindParameter(hstmt, ipar, fParamType, fCType, fSqlType, cbColDef, ibScale, rgbValue, cbValueMax, pcbValue); });
}

SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT StatementHandle, SQLSMALLINT * ColumnCount) {
  return Guarded(StatementHandle, [&] { return OdbcNumResultCols(StatementHandle, ColumnCount); });
}

SQLRETURN SQL_API SQLRowCount(SQLHSTMT StatementHandle, SQLLEN * RowCount) {
  // RowCount receives the number through the pointer; the return value is only the status and is
  // cut to 16 bits, so a count must not be sent back that way.
  return Guarded(StatementHandle, [&] { return OdbcRowCount(StatementHandle, RowCount); });
}

SQLRETURN SQL_API SQLNumParams(SQLHSTMT hstmt, SQLSMALLINT * pcpar) {
  return Guarded(hstmt, [&] { return OdbcNumParams(hstmt, pcpar); });
}

SQLRETURN SQL_API SQLDescribeParam(SQLHSTMT hstmt, SQLUSMALLINT ipar, SQLSMALLINT * pfSqlType, SQLULEN * pcbParamDef, SQLSMALLINT * pibScale, SQLSMALLINT * pfNullable) {
  // The four output pointers are forwarded without a null check, so deciding which of them the
  // application left out is up to the body.
  return Guarded(hstmt, [&] { return OdbcDescribeParam(hstmt, ipar, pfSqlType, pcbParamDef, pibScale, pfNullable); });
}

}  // extern "C"
