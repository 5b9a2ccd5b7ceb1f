// ODBC procedure calls through unixODBC against the emulator: a lone
// {call ...} goes as a remote procedure call, input values arrive, output
// parameters and the return status land in the bound buffers once the
// results are read.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

class ProcedureCalls : public marl::test::ConnectedStatement {
 protected:
  void SetUp() override {
    ConnectedStatement::SetUp();
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("create procedure p @a int, @b varchar(20) OUTPUT AS "
                                   "set @b = 'got ' + cast(@a as varchar(10)); return @a + 1")))
        << Diag();
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("create procedure q @n int, @c int OUTPUT AS "
                                   "select @n * 10 as v; set @c = @n * 2")))
        << Diag();
    SQLFreeStmt(stmt_, SQL_CLOSE);
  }
  // Reads every result of the statement.
  void Drain() {
    SQLRETURN rc = SQL_SUCCESS;
    while (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
      while (SQL_SUCCEEDED(SQLFetch(stmt_))) {
      }
      rc = SQLMoreResults(stmt_);
    }
    EXPECT_EQ(SQL_NO_DATA, rc) << Diag();
  }
  bool SentAsRpc(const std::string& name) {
    return emu_.RequestLog().find("rpc " + name + " ") != std::string::npos;
  }
};

TEST_F(ProcedureCalls, InputAndOutputParameters) {
  SQLINTEGER a = 5;
  char b[21] = "unchanged";
  SQLLEN bLength = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &a, 0, nullptr));
  ASSERT_EQ(SQL_SUCCESS,
            SQLBindParameter(stmt_, 2, SQL_PARAM_OUTPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, b, sizeof b, &bLength));
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("{call p(?, ?)}"))) << Diag();
  Drain();
  EXPECT_STREQ("got 5", b);
  EXPECT_EQ(5, bLength);
  EXPECT_TRUE(SentAsRpc("p")) << emu_.RequestLog();
}

TEST_F(ProcedureCalls, ReturnStatusAndCallRepeated) {
  SQLINTEGER status = 0, a = 0;
  SQLLEN statusInd = 0;
  char b[21] = {};
  SQLLEN bLength = 0;
  ASSERT_EQ(SQL_SUCCESS,
            SQLBindParameter(stmt_, 1, SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &status, 0, &statusInd));
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(stmt_, 2, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &a, 0, nullptr));
  ASSERT_EQ(SQL_SUCCESS,
            SQLBindParameter(stmt_, 3, SQL_PARAM_OUTPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, b, sizeof b, &bLength));
  for (SQLINTEGER value : {41, -3}) {
    a = value;
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("{?=call p(?, ?)}"))) << Diag();
    Drain();
    EXPECT_EQ(value + 1, status);
    EXPECT_EQ(4, statusInd) << "one length-and-indicator element takes the length";
    EXPECT_EQ("got " + std::to_string(value), std::string(b));
    SQLFreeStmt(stmt_, SQL_CLOSE);
  }
}

TEST_F(ProcedureCalls, OutputsArriveAfterTheRows) {
  SQLINTEGER n = 3, c = -1;
  SQLLEN cInd = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &n, 0, nullptr));
  ASSERT_EQ(SQL_SUCCESS,
            SQLBindParameter(stmt_, 2, SQL_PARAM_INPUT_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &c, 0, &cInd));
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("{call q(?, ?)}"))) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_)) << Diag();
  SQLINTEGER v = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt_, 1, SQL_C_LONG, &v, 0, nullptr));
  EXPECT_EQ(30, v);
  Drain();
  EXPECT_EQ(6, c);
  EXPECT_EQ(4, cInd);
}

TEST_F(ProcedureCalls, BadCallsFailClearly) {
  SQLINTEGER status = 0;
  // The return-value marker cannot be an input.
  ASSERT_EQ(SQL_SUCCESS,
            SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &status, 0, nullptr));
  EXPECT_EQ(SQL_ERROR, Exec("{?=call p(1, 2)}"));
  EXPECT_FALSE(State().empty());
  SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
  // A call of a procedure the server does not have reports its error.
  EXPECT_EQ(SQL_ERROR, Exec("{call no_such_proc(1)}"));
  EXPECT_NE(std::string::npos, Diag().find("no_such_proc")) << Diag();
}

}  // namespace
