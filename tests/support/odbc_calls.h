// One set of ODBC calls for tests that run the same case through the
// driver manager and on the driver loaded directly (direct_driver.h): the
// driver manager guards some of its own state with locks of its own, which
// can hide a race of the driver, or add races of its own.
//
//   marl::test::OdbcCalls api = marl::test::DriverManagerCalls();   // or DirectCalls()
//   marl::test::CallSession s(api, emu);                            // env, dbc, stmt
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include "direct_driver.h"
#include "emulator_session.h"

namespace marl::test {

#define MARL_CALLS(X)                                                                                  \
  X(SQLAllocHandle) X(SQLFreeHandle) X(SQLSetEnvAttr) X(SQLDriverConnectW) X(SQLDisconnect)           \
  X(SQLExecDirectW) X(SQLFetch) X(SQLGetData) X(SQLSetStmtAttrW) X(SQLCancel) X(SQLGetDiagRecW)      \
  X(SQLFreeStmt) X(SQLBindParameter) X(SQLPutData) X(SQLParamData) X(SQLSetConnectAttrW)              \
  X(SQLCloseCursor) X(SQLGetStmtAttrW) X(SQLBindCol) X(SQLEndTran) X(SQLRowCount) X(SQLMoreResults)      \
  X(SQLGetConnectAttrW) X(SQLSetDescFieldW) X(SQLPrepareW) X(SQLExecute) X(SQLSetDescRec)              \
  X(SQLGetDescFieldW) X(SQLCopyDesc) X(SQLGetInfoW) X(SQLDescribeColW) X(SQLGetDescRecW)             \
  X(SQLGetCursorNameW) X(SQLNativeSqlW) X(SQLGetDiagFieldW) X(SQLBrowseConnectW)

struct OdbcCalls {
  const char* label = "";
#define MARL_CALL(name) decltype(&::name) name = nullptr;
  MARL_CALLS(MARL_CALL)
#undef MARL_CALL
};

inline OdbcCalls DriverManagerCalls() {
  OdbcCalls c;
  c.label = "driver manager";
#define MARL_CALL(name) c.name = &::name;
  MARL_CALLS(MARL_CALL)
#undef MARL_CALL
  return c;
}

// The driver's own entry points; every member null when the library cannot
// be loaded.
inline OdbcCalls DirectCalls() {
  static DirectDriver drv;
  static const bool loaded = drv.Load();
  OdbcCalls c;
  c.label = "driver itself";
  if (!loaded) return c;
#define MARL_CALL(name) c.name = drv.name;
  MARL_CALLS(MARL_CALL)
#undef MARL_CALL
  return c;
}

#undef MARL_CALLS

inline void PrintTo(const OdbcCalls& c, std::ostream* os) { *os << c.label; }

// An environment, a connection to the emulator and one statement, through
// the given calls. Given an environment, the session's connection is made
// on it (as the driver manager makes every connection of the driver on one
// driver environment) and the environment stays when the session ends.
struct CallSession {
  const OdbcCalls& api;
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  bool connected = false;
  bool ownEnv = true;

  CallSession(const OdbcCalls& calls, const Emulator& emu, const std::string& keywords = "",
              SQLHENV shared = SQL_NULL_HENV)
      : api(calls), env(shared), ownEnv(shared == SQL_NULL_HENV) {
    if (ownEnv) {
      api.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
      api.SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    }
    api.SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    std::u16string cs = U(emu.ConnectionString("marl27", keywords));
    connected = SQL_SUCCEEDED(api.SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(cs.data()),
                                                    SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT));
    if (connected) api.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
  }
  ~CallSession() {
    if (stmt != SQL_NULL_HSTMT) api.SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    if (connected) api.SQLDisconnect(dbc);
    api.SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    if (ownEnv) api.SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
  CallSession(const CallSession&) = delete;
  CallSession& operator=(const CallSession&) = delete;

  SQLHSTMT NewStatement() {
    SQLHSTMT s = SQL_NULL_HSTMT;
    api.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &s);
    return s;
  }
  SQLRETURN Exec(SQLHSTMT on, const std::string& sql) {
    std::u16string text = U(sql);
    return api.SQLExecDirectW(on, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
  }
  SQLRETURN Exec(const std::string& sql) { return Exec(stmt, sql); }
  // The first record of a handle as "STATE text"; empty when none.
  std::string Diag(SQLSMALLINT type, SQLHANDLE handle) {
    SQLWCHAR state[6] = {}, text[600] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(api.SQLGetDiagRecW(type, handle, 1, state, &native, text, 600, &length))) return "";
    return Narrow(state, 5) + " " + Narrow(text, size_t(length < 600 ? length : 599));
  }
  std::string Diag(SQLHSTMT on) { return Diag(SQL_HANDLE_STMT, on); }
  // The SQLSTATEs of every record of the statement, each followed by a space.
  std::string States() {
    std::string all;
    SQLWCHAR state[6] = {}, text[8];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    for (SQLSMALLINT i = 1; SQL_SUCCEEDED(api.SQLGetDiagRecW(SQL_HANDLE_STMT, stmt, i, state, &native, text, 8, &length));
         ++i)
      all += Narrow(state, 5) + " ";
    return all;
  }
  std::string Diag() { return Diag(stmt); }
  // A one-value query's integer; -1 (and the failure noted) when it fails.
  long Scalar(SQLHSTMT on, const std::string& sql) {
    api.SQLFreeStmt(on, SQL_CLOSE);
    api.SQLFreeStmt(on, SQL_RESET_PARAMS);
    SQLINTEGER v = -1;
    if (!SQL_SUCCEEDED(Exec(on, sql)) || api.SQLFetch(on) != SQL_SUCCESS) {
      ADD_FAILURE() << sql << ": " << Diag(on);
      api.SQLFreeStmt(on, SQL_CLOSE);
      return -1;
    }
    api.SQLGetData(on, 1, SQL_C_SLONG, &v, 0, nullptr);
    api.SQLFreeStmt(on, SQL_CLOSE);
    return v;
  }
  long Scalar(const std::string& sql) { return Scalar(stmt, sql); }
};

}  // namespace marl::test
