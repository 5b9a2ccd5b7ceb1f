// A connected session through the driver manager for tests that drive the
// emulator statement by statement and check what survives a fault.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <string>

#include "connected_statement.h"
#include "emulator.h"

namespace marl::test {

struct Session {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  bool connected = false;
  explicit Session(const marl::test::Emulator& emu) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    std::u16string cs = marl::test::U("DRIVER={marl27};ADDRESS=" + emu.Address() + ";UID=sa;PWD=pw;");
    connected = SQL_SUCCEEDED(SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(cs.data()),
                                                SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT));
    if (connected) SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
  }
  ~Session() {
    if (stmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
  SQLRETURN Exec(const std::string& sql) {
    std::u16string text = marl::test::U(sql);
    return SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
  }
  // The SQLSTATEs of every diagnostic record, space-separated.
  std::string States() {
    std::string all;
    SQLWCHAR state[6] = {}, text[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    for (SQLSMALLINT i = 1;
         SQL_SUCCEEDED(SQLGetDiagRecW(SQL_HANDLE_STMT, stmt, i, state, &native, text, 512, &length)); ++i)
      all += std::string(state, state + 5) + " ";
    return all;
  }
  // Every remaining row of the current result, its integer columns joined
  // with ',' and rows with ' '.
  std::string Rows() {
    std::string out;
    SQLSMALLINT columns = 0;
    SQLNumResultCols(stmt, &columns);
    while (SQLFetch(stmt) == SQL_SUCCESS) {
      if (!out.empty()) out += " ";
      for (SQLSMALLINT c = 1; c <= columns; ++c) {
        SQLINTEGER v = 0;
        SQLLEN ind = 0;
        SQLGetData(stmt, SQLUSMALLINT(c), SQL_C_LONG, &v, 0, &ind);
        out += (c > 1 ? "," : "") + (ind == SQL_NULL_DATA ? std::string("null") : std::to_string(v));
      }
    }
    return out;
  }
  std::string ColumnName(SQLUSMALLINT column) {
    SQLWCHAR name[64] = {};
    SQLSMALLINT length = 0;
    SQLDescribeColW(stmt, column, name, 64, &length, nullptr, nullptr, nullptr, nullptr);
    return std::string(name, name + length);
  }
  // Runs "select 1" and reads its value back: the connection still works.
  bool Usable() {
    SQLFreeStmt(stmt, SQL_CLOSE);
    if (Exec("select 1") != SQL_SUCCESS || SQLFetch(stmt) != SQL_SUCCESS) return false;
    SQLINTEGER v = 0;
    SQLGetData(stmt, 1, SQL_C_LONG, &v, 0, nullptr);
    SQLFreeStmt(stmt, SQL_CLOSE);
    return v == 1;
  }
};

}  // namespace marl::test
