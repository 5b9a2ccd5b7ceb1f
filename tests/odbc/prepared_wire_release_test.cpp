// The connection's wire after a prepared statement ran through its plan
// (sp_execute on TDS 7, the generated procedure on TDS 4.2): once the
// statement's results are read to their end, another statement of the same
// connection runs without the first being closed. Also the text form of a
// return-value call escape that has to go inside sp_executesql.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::U;

SQLRETURN Prepare(SQLHSTMT s, const std::string& sql) {
  std::u16string text = U(sql);
  return SQLPrepareW(s, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
}

SQLRETURN ExecOn(SQLHSTMT s, const std::string& sql) {
  std::u16string text = U(sql);
  return SQLExecDirectW(s, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
}

std::string DiagOf(SQLHSTMT s) { return marl::test::FirstDiag(SQL_HANDLE_STMT, s); }

// Runs "select 7" on b and reads its one value.
SQLINTEGER SelectSevenOn(SQLHSTMT b) {
  if (ExecOn(b, "select 7") != SQL_SUCCESS) return -1;
  SQLINTEGER v = -1;
  if (SQLFetch(b) == SQL_SUCCESS) SQLGetData(b, 1, SQL_C_SLONG, &v, 0, nullptr);
  SQLFreeStmt(b, SQL_CLOSE);
  return v;
}

struct Protocol {
  const char* name;
  std::vector<std::string> emulatorArgs;
  const char* planShows;  // in the request log of the prepare
  const char* callShows;  // in the request log of {?=call r(default)}
};

void PrintTo(const Protocol& p, std::ostream* os) { *os << p.name; }

// A session on the protocol's emulator: statement a, and b beside it on the
// same connection.
struct TwoStatements {
  marl::test::Emulator emu;
  marl::test::Session db;
  SQLHSTMT a;
  SQLHSTMT b = SQL_NULL_HSTMT;
  explicit TwoStatements(const Protocol& p) : emu(p.emulatorArgs), db(emu), a(db.stmt) {
    if (db.connected) SQLAllocHandle(SQL_HANDLE_STMT, db.dbc, &b);
  }
  ~TwoStatements() {
    if (b != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, b);
  }
};

class PlanReleasesWire : public ::testing::TestWithParam<Protocol> {};

// Results of the prepared statement read to their end by SQLFetch, or by
// SQLMoreResults after a partly read result; statement B then runs while A
// stays open, on every execution of A.
TEST_P(PlanReleasesWire, AfterResultsAreReadToTheEnd) {
  TwoStatements s(GetParam());
  ASSERT_TRUE(s.b != SQL_NULL_HSTMT);
  SQLHSTMT a = s.a, b = s.b;
  SQLINTEGER x = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(a, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &x, 0, nullptr));
  const size_t mark = s.emu.RequestLog().size();
  ASSERT_EQ(SQL_SUCCESS, Prepare(a, "select ? + 1 union all select 0")) << DiagOf(a);
  EXPECT_NE(std::string::npos, s.emu.RequestLog().find(GetParam().planShows, mark)) << s.emu.RequestLog().substr(mark);

  for (SQLINTEGER value : {1, 2}) {
    SCOPED_TRACE(value);
    x = value;
    ASSERT_EQ(SQL_SUCCESS, SQLExecute(a)) << DiagOf(a);
    SQLINTEGER got = 0;
    ASSERT_EQ(SQL_SUCCESS, SQLFetch(a));
    SQLGetData(a, 1, SQL_C_SLONG, &got, 0, nullptr);
    EXPECT_EQ(value + 1, got);
    if (value == 1) {
      ASSERT_EQ(SQL_SUCCESS, SQLFetch(a));
      ASSERT_EQ(SQL_NO_DATA, SQLFetch(a));
    } else {
      ASSERT_EQ(SQL_NO_DATA, SQLMoreResults(a)) << DiagOf(a);
    }
    EXPECT_EQ(7, SelectSevenOn(b)) << DiagOf(b);
  }

  // While A's result is not read to its end, B is refused.
  ASSERT_EQ(SQL_SUCCESS, SQLExecute(a)) << DiagOf(a);
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(a));
  EXPECT_EQ(SQL_ERROR, ExecOn(b, "select 7"));
  EXPECT_EQ("HY000", DiagOf(b).substr(0, 5)) << DiagOf(b);
  SQLFreeStmt(a, SQL_CLOSE);
  EXPECT_EQ(7, SelectSevenOn(b)) << DiagOf(b);
}

// A plan that returns only a row count: the procedure's return status and
// final DONE follow the count, and nothing is left for A to read.
TEST_P(PlanReleasesWire, AfterARowCount) {
  TwoStatements s(GetParam());
  ASSERT_TRUE(s.b != SQL_NULL_HSTMT);
  SQLHSTMT a = s.a, b = s.b;
  ASSERT_EQ(SQL_SUCCESS, ExecOn(b, "create table w1 (c int)"));
  SQLINTEGER x = 3;
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(a, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &x, 0, nullptr));
  ASSERT_EQ(SQL_SUCCESS, Prepare(a, "insert into w1 values (?)")) << DiagOf(a);
  ASSERT_EQ(SQL_SUCCESS, SQLExecute(a)) << DiagOf(a);
  SQLLEN count = -1;
  SQLRowCount(a, &count);
  EXPECT_EQ(1, count);
  EXPECT_EQ(7, SelectSevenOn(b)) << DiagOf(b);
  EXPECT_EQ(SQL_NO_DATA, SQLMoreResults(a)) << DiagOf(a);
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, PlanReleasesWire,
    ::testing::Values(Protocol{"Tds7", {}, "rpc sp_prepare", "rpc r ["},
                      Protocol{"Tds42", {"--refuse-login7", "--version", "6.5"}, "create proc #odbc#",
                               "rpc r ["}),
    [](const ::testing::TestParamInfo<Protocol>& info) { return std::string(info.param.name); });

// {?=call r(default)}: the DEFAULT argument goes as a default parameter of
// the call's RPC request, and the return status reaches the output
// parameter, directly and through a prepared plan.
TEST_P(PlanReleasesWire, ReturnValueOfACallWithADefaultArgument) {
  marl::test::Emulator emu(GetParam().emulatorArgs);
  marl::test::Session db(emu);
  ASSERT_TRUE(db.connected);
  ASSERT_EQ(SQL_SUCCESS, db.Exec("create procedure r @a int = 5 as return @a * 2"));
  SQLFreeStmt(db.stmt, SQL_CLOSE);
  SQLINTEGER status = -1;
  SQLLEN indicator = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(db.stmt, 1, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &status,
                                          0, &indicator));
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "direct");
    status = -1;
    const size_t mark = emu.RequestLog().size();
    SQLRETURN rc = prepared ? Prepare(db.stmt, "{?=call r(default)}") : SQL_SUCCESS;
    ASSERT_EQ(SQL_SUCCESS, rc) << DiagOf(db.stmt);
    rc = prepared ? SQLExecute(db.stmt) : db.Exec("{?=call r(default)}");
    ASSERT_TRUE(SQL_SUCCEEDED(rc)) << DiagOf(db.stmt) << emu.RequestLog().substr(mark);
    while (SQL_SUCCEEDED(SQLMoreResults(db.stmt))) {
    }
    const std::string log = emu.RequestLog().substr(mark);
    EXPECT_EQ(10, status) << log;
    EXPECT_EQ(4, indicator);
    EXPECT_NE(std::string::npos, log.find(GetParam().callShows)) << log;
    SQLFreeStmt(db.stmt, SQL_CLOSE);
  }
}

}  // namespace
