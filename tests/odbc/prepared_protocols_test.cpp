// A prepared statement behaves alike on both protocols: on TDS 7 it runs
// through sp_prepare/sp_execute, on TDS 4.2 through a generated procedure
// whose body is written from the same parameter declarations. Output
// parameters of a procedure called in the text reach their buffers, and the
// generated procedures are dropped when the statement is prepared again or
// freed.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::U;

struct Server {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const Server& s, std::ostream* os) { *os << s.name; }

SQLRETURN Prepare(SQLHSTMT s, const std::string& sql) {
  std::u16string text = U(sql);
  return SQLPrepareW(s, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
}

std::string DiagOf(SQLHSTMT s) { return marl::test::FirstDiag(SQL_HANDLE_STMT, s); }

class PreparedOnEveryProtocol : public ::testing::TestWithParam<Server> {};

// The procedure's second parameter is an output parameter; the prepared
// text names it OUTPUT or not, calls the procedure by each form, and the
// binding is OUTPUT or INPUT_OUTPUT: every time the buffer gets 'www'.
TEST_P(PreparedOnEveryProtocol, OutputParameterOfACalledProcedureReachesItsBuffer) {
  marl::test::Emulator emu(GetParam().args);
  marl::test::Session db(emu);
  ASSERT_TRUE(db.connected);
  ASSERT_EQ(SQL_SUCCESS, db.Exec("create procedure tp @n int, @o varchar(10) output as select @o = 'www'"))
      << db.Diag();
  SQLFreeStmt(db.stmt, SQL_CLOSE);
  const char* texts[] = {"exec tp ?, ?",         "execute tp ?, ?", "exec dbo.tp ?, ?",
                         "exec tp @n = ?, @o = ?", "exec tp ?, ? output", "exec tp ?, ? OUT"};
  for (const char* text : texts) {
    for (SQLSMALLINT direction : {SQLSMALLINT(SQL_PARAM_OUTPUT), SQLSMALLINT(SQL_PARAM_INPUT_OUTPUT)}) {
      SCOPED_TRACE(std::string(text) + (direction == SQL_PARAM_OUTPUT ? " OUTPUT" : " INPUT_OUTPUT"));
      SQLHSTMT s = db.NewStatement();
      SQLINTEGER n = 1;
      char out[11] = "x";
      SQLLEN outLength = direction == SQL_PARAM_OUTPUT ? 0 : SQL_NTS;
      ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &n, 0, nullptr));
      ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(s, 2, direction, SQL_C_CHAR, SQL_VARCHAR, 10, 0, out, sizeof out,
                                              &outLength));
      const size_t mark = emu.RequestLog().size();
      ASSERT_EQ(SQL_SUCCESS, Prepare(s, text)) << DiagOf(s);
      const SQLRETURN rc = SQLExecute(s);
      ASSERT_TRUE(SQL_SUCCEEDED(rc)) << DiagOf(s) << emu.RequestLog().substr(mark);
      while (SQL_SUCCEEDED(SQLMoreResults(s))) {
      }
      const std::string log = emu.RequestLog().substr(mark);
      EXPECT_STREQ("www", out) << log;
      EXPECT_EQ(3, outLength) << log;
      EXPECT_EQ(std::string::npos, log.find("OUTPUT output")) << log;
      SQLFreeHandle(SQL_HANDLE_STMT, s);
    }
  }
}

// Generated procedures (TDS 4.2) and plans (TDS 7) are released on a new
// prepare and on SQLFreeHandle: none is left in the session.
TEST_P(PreparedOnEveryProtocol, PlansAreReleasedOnRePrepareAndFree) {
  marl::test::Emulator emu(GetParam().args);
  marl::test::Session db(emu);
  ASSERT_TRUE(db.connected);
  ASSERT_EQ(SQL_SUCCESS, db.Exec("create table rp (k int, s varchar(40))")) << db.Diag();
  SQLFreeStmt(db.stmt, SQL_CLOSE);
  auto left = [&]() {
    SQLFreeStmt(db.stmt, SQL_CLOSE);
    if (db.Exec("exec tds_prepared_count") != SQL_SUCCESS || SQLFetch(db.stmt) != SQL_SUCCESS) return -1;
    SQLINTEGER handles = -1, procedures = -1, open = -1;
    SQLGetData(db.stmt, 2, SQL_C_SLONG, &procedures, 0, nullptr);
    SQLGetData(db.stmt, 3, SQL_C_SLONG, &open, 0, nullptr);
    SQLGetData(db.stmt, 1, SQL_C_SLONG, &handles, 0, nullptr);
    SQLFreeStmt(db.stmt, SQL_CLOSE);
    return int(procedures + open);
  };
  SQLHSTMT s = db.NewStatement();
  SQLINTEGER k = 1;
  char text[41] = "abc";
  SQLLEN textLength = SQL_NTS;
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &k, 0, nullptr));
  ASSERT_EQ(SQL_SUCCESS,
            SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, text, sizeof text, &textLength));
  ASSERT_EQ(SQL_SUCCESS, Prepare(s, "insert into rp values (?, ?)")) << DiagOf(s);
  ASSERT_EQ(SQL_SUCCESS, SQLExecute(s)) << DiagOf(s);
  EXPECT_EQ(1, left());
  // A new declaration (a longer string) makes a new plan: the old one goes.
  ASSERT_EQ(SQL_SUCCESS,
            SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 30, 0, text, sizeof text, &textLength));
  ASSERT_EQ(SQL_SUCCESS, SQLExecute(s)) << DiagOf(s);
  EXPECT_EQ(1, left());
  ASSERT_EQ(SQL_SUCCESS, Prepare(s, "insert into rp values (?, ?)")) << DiagOf(s);
  ASSERT_EQ(SQL_SUCCESS, SQLExecute(s)) << DiagOf(s);
  EXPECT_EQ(1, left());
  SQLFreeHandle(SQL_HANDLE_STMT, s);
  EXPECT_EQ(0, left()) << emu.RequestLog();
}

// A scrollable cursor asked for before SQLPrepare is opened by SQLExecute,
// as by SQLExecDirect: the attribute keeps its value and the cursor
// scrolls.
TEST_P(PreparedOnEveryProtocol, ServerCursorAskedForBeforePrepareIsOpened) {
  if (GetParam().name == std::string("Tds42At42")) GTEST_SKIP() << "a server without server cursors";
  marl::test::Emulator emu(GetParam().args);
  marl::test::Session db(emu);
  ASSERT_TRUE(db.connected);
  ASSERT_EQ(SQL_SUCCESS, db.Exec("create table sc (k int primary key, v varchar(10))")) << db.Diag();
  for (int k = 1; k <= 5; ++k)
    ASSERT_EQ(SQL_SUCCESS, db.Exec("insert into sc values (" + std::to_string(k) + ", 'v')")) << db.Diag();
  SQLFreeStmt(db.stmt, SQL_CLOSE);
  for (SQLULEN asked : {SQLULEN(SQL_CURSOR_KEYSET_DRIVEN), SQLULEN(SQL_CURSOR_STATIC), SQLULEN(SQL_CURSOR_DYNAMIC)}) {
    SCOPED_TRACE("cursor type " + std::to_string(asked));
    SQLHSTMT s = db.NewStatement();
    SQLINTEGER low = 0;
    ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &low, 0, nullptr));
    ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(s, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(asked), 0))
        << DiagOf(s);
    ASSERT_EQ(SQL_SUCCESS, Prepare(s, "select k, v from sc where k > ?")) << DiagOf(s);
    const size_t mark = emu.RequestLog().size();
    const SQLRETURN rc = SQLExecute(s);
    const std::string diag = DiagOf(s);
    ASSERT_TRUE(SQL_SUCCEEDED(rc)) << diag;
    const std::string log = emu.RequestLog().substr(mark);
    SQLULEN now = 0;
    SQLGetStmtAttr(s, SQL_ATTR_CURSOR_TYPE, &now, 0, nullptr);
    if (rc == SQL_SUCCESS_WITH_INFO) {
      // Changed by the execution: said so, and the attribute tells.
      EXPECT_EQ("01S02", diag.substr(0, 5)) << diag;
      EXPECT_NE(asked, now);
    } else {
      EXPECT_EQ(asked, now) << log;
    }
    ASSERT_NE(SQLULEN(SQL_CURSOR_FORWARD_ONLY), now) << log;
    EXPECT_EQ(SQL_SUCCESS, SQLFetchScroll(s, SQL_FETCH_LAST, 0)) << DiagOf(s) << log;
    SQLINTEGER k = 0;
    SQLGetData(s, 1, SQL_C_SLONG, &k, 0, nullptr);
    EXPECT_EQ(5, k);
    EXPECT_EQ(SQL_SUCCESS, SQLFetchScroll(s, SQL_FETCH_FIRST, 0)) << DiagOf(s);
    SQLGetData(s, 1, SQL_C_SLONG, &k, 0, nullptr);
    EXPECT_EQ(1, k);
    SQLFreeHandle(SQL_HANDLE_STMT, s);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, PreparedOnEveryProtocol,
    ::testing::Values(Server{"Tds7", {}}, Server{"Tds42At65", {"--refuse-login7", "--version", "6.5"}},
                      Server{"Tds42At42", {"--refuse-login7", "--version", "4.20.50"}}),
    [](const ::testing::TestParamInfo<Server>& info) { return std::string(info.param.name); });

}  // namespace
