// ODBC procedure calls through unixODBC against the emulator: a lone
// {call ...} goes as a remote procedure call, input values arrive, output
// parameters and the return status land in the bound buffers once the
// results are read.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstring>
#include <string>
#include <vector>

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

// An output bound as an interval gets the application's SQL_INTERVAL_STRUCT,
// its 28 bytes and no more, with every field where the structure has it.
TEST_F(ProcedureCalls, IntervalOutputIsTheApplicationsStructure) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create procedure r @b varchar(40) OUTPUT AS "
                                 "set @b = 'INTERVAL ''1 02:03:04'' DAY TO SECOND'")))
      << Diag();
  SQLFreeStmt(stmt_, SQL_CLOSE);
  struct {
    SQL_INTERVAL_STRUCT value;
    unsigned char guard[16];
  } out;
  std::memset(&out, 0xA5, sizeof out);
  SQLLEN length = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(stmt_, 1, SQL_PARAM_OUTPUT, SQL_C_INTERVAL_DAY_TO_SECOND, SQL_VARCHAR, 40,
                                          0, &out.value, sizeof out.value, &length))
      << Diag();
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("{call r(?)}"))) << Diag();
  Drain();
  EXPECT_EQ(SQL_IS_DAY_TO_SECOND, out.value.interval_type);
  EXPECT_EQ(SQLSMALLINT(SQL_FALSE), out.value.interval_sign);
  EXPECT_EQ(1u, out.value.intval.day_second.day);
  EXPECT_EQ(2u, out.value.intval.day_second.hour);
  EXPECT_EQ(3u, out.value.intval.day_second.minute);
  EXPECT_EQ(4u, out.value.intval.day_second.second);
  EXPECT_EQ(0u, out.value.intval.day_second.fraction);
  EXPECT_EQ(SQLLEN(sizeof(SQL_INTERVAL_STRUCT)), length);
  for (unsigned char g : out.guard) EXPECT_EQ(0xA5, g);
}

// Output values whose wire type has a 4- and an 8-byte form (DATETIMN,
// MONEYN) are read in their server form: taken as the generic date or
// number structure they arrived as garbage, or failed 22008.
TEST_F(ProcedureCalls, OutputsOfDateAndMoneyTypes) {
  const struct {
    const char* type;
    const char* value;
    const char* expected;
  } cases[] = {
      {"datetime", "'2021-02-03 04:05:06.787'", "2021-02-03 04:05:06.787"},
      {"smalldatetime", "'2021-02-03 04:05:00'", "2021-02-03 04:05:00"},
      {"money", "12345.6789", "12345.6789"},
      {"smallmoney", "-12.5", "-12.5000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string name = std::string("o_") + c.type;
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("create procedure " + name + " @v " + c.type + " OUTPUT AS set @v = " + c.value)))
        << Diag();
    SQLFreeStmt(stmt_, SQL_CLOSE);
    char out[40] = "unchanged";
    SQLLEN outLength = 0;
    ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(stmt_, 1, SQL_PARAM_OUTPUT, SQL_C_CHAR, SQL_VARCHAR, 39, 0, out,
                                            sizeof out, &outLength));
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("{call " + name + "(?)}"))) << Diag();
    Drain();
    EXPECT_STREQ(c.expected, out);
    SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
  }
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

// Several call escapes in one statement go as one RPC request holding every
// call, on TDS 7.0 and on 4.2 (a 6.5 server); empty and Default arguments
// let the procedure's default stand.
class ProcedureCallBatches : public marl::test::ConnectedStatement,
                             public ::testing::WithParamInterface<bool> {
 protected:
  static std::vector<std::string> Args(bool tds42) {
    if (tds42) return {"--events", "--refuse-login7", "--version", "6.5"};
    return {"--events"};
  }
  ProcedureCallBatches() : ConnectedStatement(Args(GetParam())) {}
  void SetUp() override {
    ConnectedStatement::SetUp();
    for (const char* sql : {"create procedure r1 @a int AS select @a + 1 as v",
                            "create procedure r2 @a int = 7 AS select @a * 2 as v",
                            "create procedure r3 @a int = 7, @b int AS select @a * @b as v"}) {
      ASSERT_TRUE(SQL_SUCCEEDED(Exec(sql))) << Diag();
      SQLFreeStmt(stmt_, SQL_CLOSE);
    }
  }
  // The first column of every row of every result, joined with " ".
  std::string Values() {
    std::string out;
    SQLRETURN rc = SQL_SUCCESS;
    while (SQL_SUCCEEDED(rc)) {
      while (SQL_SUCCEEDED(SQLFetch(stmt_))) {
        SQLINTEGER v = 0;
        SQLGetData(stmt_, 1, SQL_C_LONG, &v, 0, nullptr);
        out += (out.empty() ? "" : " ") + std::to_string(v);
      }
      rc = SQLMoreResults(stmt_);
    }
    return out;
  }
  // The kinds of the requests the emulator announced since the last call.
  // Each announcement is written before its answer, so all of them are
  // waiting in the pipe once the statement has returned.
  std::string RequestKinds() {
    std::string kinds;
    for (std::string line = emu_.ReadLine(20); !line.empty(); line = emu_.ReadLine(20))
      if (line.rfind("request ", 0) == 0) kinds += line.substr(line.rfind(' ') + 1) + " ";
    return kinds;
  }
};

TEST_P(ProcedureCallBatches, CallsShareOneRequest) {
  SQLINTEGER first = 5, second = 3;
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &first, 0, nullptr));
  ASSERT_EQ(SQL_SUCCESS,
            SQLBindParameter(stmt_, 2, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &second, 0, nullptr));
  struct Case {
    const char* sql;
    const char* values;
    const char* calls;  // the calls the request held, in order
  } cases[] = {
      {"{call r1(?)}; {call r2(?)}", "6 6", "r1 r2 "},
      {" {call r1(?)}\n{call r3(default, ?)} ;", "6 21", "r1 r3 "},
      {"{call r1(?)} {call r1({fn ucase(1)})}", nullptr, nullptr},
      {"{call r2(default)}", "14", "r2 "},
      {"{call r2()}", "14", "r2 "},
      {"{call r3(, ?)}", "35", "r3 "},
      {"{call r1(?)} {call r3(, ?)} {call r2}", "6 21 14", "r1 r3 r2 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    SQLFreeStmt(stmt_, SQL_CLOSE);
    RequestKinds();
    const size_t logBefore = emu_.RequestLog().size();
    SQLRETURN rc = Exec(c.sql);
    if (c.values == nullptr) {
      // A scalar function inside a call is malformed wherever it stands.
      EXPECT_EQ(SQL_ERROR, rc);
      EXPECT_EQ("42000", State()) << Diag();
      continue;
    }
    ASSERT_TRUE(SQL_SUCCEEDED(rc)) << Diag();
    EXPECT_EQ(c.values, Values());
    EXPECT_EQ("rpc ", RequestKinds());
    std::string calls;
    const std::string log = emu_.RequestLog().substr(logBefore);
    for (size_t at = log.find("] rpc "); at != std::string::npos; at = log.find("] rpc ", at + 1)) {
      const size_t start = at + 6;
      calls += log.substr(start, log.find(' ', start) - start) + " ";
    }
    EXPECT_EQ(c.calls, calls) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, ProcedureCallBatches, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tds42" : "Tds70"; });

}  // namespace

namespace {

// A request of several calls, each with its own "?=" marker: every call's
// return status lands in its own marker, also when an ODBC 2 application
// reads the calls' results one SQLMoreResults at a time.
TEST(ProcedureCallStatuses, EachCallsStatusLandsInItsOwnMarker) {
  const struct {
    const char* text;
    bool firstHasStatus;
  } texts[] = {{"{?=call s1(?)}; {?=call s2(?, ?)}", true}, {"{call s1(?)} {?=call s2(?, ?)}", false}};
  for (const SQLINTEGER version : {SQL_OV_ODBC2, SQL_OV_ODBC3}) {
    for (const auto& t : texts) {
      SCOPED_TRACE(std::string(t.text) + (version == SQL_OV_ODBC2 ? " ODBC 2" : " ODBC 3"));
      marl::test::Emulator emu{std::vector<std::string>{}};
      marl::test::Session s(emu, "", version);
      ASSERT_TRUE(s.connected);
      for (const char* sql : {"create procedure s1 @a int AS select @a as v; return @a + 1",
                              "create procedure s2 @b int, @o int OUTPUT AS select @b as v; set @o = @b * 3; "
                              "return @b * 2"}) {
        ASSERT_TRUE(SQL_SUCCEEDED(s.Exec(sql))) << marl::test::FirstDiag(SQL_HANDLE_STMT, s.stmt);
        SQLFreeStmt(s.stmt, SQL_CLOSE);
      }
      SQLINTEGER status1 = -1, a = 4, status2 = -1, b = 5, o = -1;
      SQLLEN ind[5] = {0, 0, 0, 0, 0};
      SQLUSMALLINT n = 1;
      if (t.firstHasStatus)
        SQLBindParameter(s.stmt, n++, SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &status1, 0, &ind[0]);
      SQLBindParameter(s.stmt, n++, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &a, 0, &ind[1]);
      SQLBindParameter(s.stmt, n++, SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &status2, 0, &ind[2]);
      SQLBindParameter(s.stmt, n++, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &b, 0, &ind[3]);
      SQLBindParameter(s.stmt, n++, SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &o, 0, &ind[4]);
      SQLRETURN rc = s.Exec(t.text);
      ASSERT_TRUE(SQL_SUCCEEDED(rc)) << marl::test::FirstDiag(SQL_HANDLE_STMT, s.stmt);
      std::string rows;
      while (SQL_SUCCEEDED(rc)) {
        while (SQL_SUCCEEDED(SQLFetch(s.stmt))) {
          SQLINTEGER v = 0;
          SQLGetData(s.stmt, 1, SQL_C_LONG, &v, 0, nullptr);
          rows += std::to_string(v) + " ";
        }
        rc = SQLMoreResults(s.stmt);
      }
      EXPECT_EQ(SQL_NO_DATA, rc) << marl::test::FirstDiag(SQL_HANDLE_STMT, s.stmt);
      EXPECT_EQ("4 5 ", rows);
      EXPECT_EQ(t.firstHasStatus ? 5 : -1, status1);
      EXPECT_EQ(10, status2);
      EXPECT_EQ(15, o);
      EXPECT_NE(std::string::npos, emu.RequestLog().find("rpc s2 ")) << emu.RequestLog();
    }
  }
}

}  // namespace
