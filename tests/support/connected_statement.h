// Test fixture: an ODBC 3 environment, a connection through the driver
// manager to an emulator started for the test, and one statement handle.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator.h"

namespace marl::test {

// ASCII text as UTF-16, for the W entry points.
inline std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class ConnectedStatement : public ::testing::Test {
 protected:
  void SetUp() override {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
    std::u16string cs = U("DRIVER={marl27};ADDRESS=" + emu_.Address() + ";UID=sa;PWD=pw;");
    SQLRETURN rc = SQLDriverConnectW(dbc_, nullptr, reinterpret_cast<SQLWCHAR*>(cs.data()), SQL_NTS,
                                     nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    ASSERT_TRUE(SQL_SUCCEEDED(rc));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt_)));
  }
  void TearDown() override {
    if (stmt_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }

  SQLRETURN Exec(const std::string& sql) {
    std::u16string text = U(sql);
    return SQLExecDirectW(stmt_, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
  }

  // The statement's first diagnostic as "STATE text"; empty when none.
  std::string Diag() {
    SQLWCHAR state[6] = {}, text[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRecW(SQL_HANDLE_STMT, stmt_, 1, state, &native, text, 1024, &length)))
      return "";
    std::string s;
    for (int i = 0; state[i] != 0; ++i) s.push_back(char(state[i]));
    s += " ";
    for (int i = 0; text[i] != 0; ++i) s.push_back(char(text[i]));
    return s;
  }
  // Only the SQLSTATE of the first diagnostic.
  std::string State() { return Diag().substr(0, 5); }

  Emulator emu_{std::vector<std::string>{}};
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
};

}  // namespace marl::test
