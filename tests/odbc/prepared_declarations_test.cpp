// A prepared statement whose bindings no longer fit the declarations its
// server plan was made with (a longer text, a wider number) is prepared
// again before it runs, whatever the application called in between:
// SQLDescribeParam answers the column's own size, so re-binding to that size
// looks like no change to the bindings the statement had described, yet the
// plan still declares the size of the first execution and the server would
// fit every value to it (a text cut to one character, every number refused).
// Each case stores rows through such a statement, reads them back, and counts
// the prepares and releases in the emulator's request log.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::U;

std::string DiagOf(SQLHSTMT s) { return marl::test::FirstDiag(SQL_HANDLE_STMT, s); }

SQLRETURN ExecText(SQLHSTMT s, const std::string& sql) {
  std::u16string text = U(sql);
  const SQLRETURN rc = SQLExecDirectW(s, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
  SQLFreeStmt(s, SQL_CLOSE);
  return rc;
}

int Count(const std::string& log, const std::string& what) {
  int n = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::string> Column(SQLHSTMT s, const std::string& sql) {
  std::vector<std::string> out;
  std::u16string text = U(sql);
  if (!SQL_SUCCEEDED(SQLExecDirectW(s, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS))) return {DiagOf(s)};
  while (SQL_SUCCEEDED(SQLFetch(s))) {
    char v[64] = {};
    SQLLEN ind = 0;
    SQLGetData(s, 1, SQL_C_CHAR, v, sizeof v, &ind);
    out.push_back(ind == SQL_NULL_DATA ? "NULL" : v);
  }
  SQLFreeStmt(s, SQL_CLOSE);
  return out;
}

struct Case {
  bool tds7;
  bool numeric;   // numeric(10,0) by precision, else a text column by length
  bool describe;  // SQLDescribeParam between the two executions
  int rows;       // parameter sets of the second execution
};

std::string NameOf(const Case& c) {
  return std::string(c.tds7 ? "Tds7" : "Tds42") + (c.numeric ? "Precision" : "Length") +
         (c.describe ? "Described" : "Rebound") + (c.rows > 1 ? "Array" : "OneRow");
}
void PrintTo(const Case& c, std::ostream* os) { *os << NameOf(c); }

std::vector<Case> AllCases() {
  std::vector<Case> all;
  for (bool tds7 : {true, false})
    for (bool numeric : {false, true})
      for (bool describe : {true, false})
        for (int rows : {1, 3}) all.push_back({tds7, numeric, describe, rows});
  return all;
}

class PreparedDeclarations : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    emu7_ = new marl::test::Emulator(std::vector<std::string>{});
    // TDS 4.2 to a 6.5 server (numeric parameters); with UseProcForPrepare=2
    // the generated procedure is dropped when let go.
    emu42_ = new marl::test::Emulator({"--refuse-login7", "--version", "6.5"});
  }
  static void TearDownTestSuite() {
    delete emu7_;
    delete emu42_;
    emu7_ = emu42_ = nullptr;
  }
  static marl::test::Emulator* emu7_;
  static marl::test::Emulator* emu42_;
};
marl::test::Emulator* PreparedDeclarations::emu7_ = nullptr;
marl::test::Emulator* PreparedDeclarations::emu42_ = nullptr;

TEST_P(PreparedDeclarations, GrownBindingsArePreparedAgainAndStoredWhole) {
  const Case& c = GetParam();
  marl::test::Emulator& emu = c.tds7 ? *emu7_ : *emu42_;
  marl::test::Session db(emu, c.tds7 ? "" : "UseProcForPrepare=2;");
  ASSERT_TRUE(db.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, db.dbc);
  SQLHSTMT s = db.stmt;
  const std::string table = "pd_" + NameOf(c);
  const SQLSMALLINT textType = c.tds7 ? SQL_WVARCHAR : SQL_VARCHAR;
  ASSERT_TRUE(SQL_SUCCEEDED(ExecText(s, "create table " + table + " (id int, v " +
                                       (c.numeric ? "numeric(10,0)" : c.tds7 ? "nvarchar(30)" : "varchar(30)") +
                                       ")")))
      << DiagOf(s);

  const std::string sql = "insert into " + table + " values (?, ?)";
  std::u16string text = U(sql);
  const size_t mark = emu.RequestLog().size();
  ASSERT_TRUE(SQL_SUCCEEDED(SQLPrepareW(s, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS))) << DiagOf(s);

  // First execution: one short value, bound with the size it needs.
  SQLINTEGER ids[3] = {1, 0, 0};
  char values[3][32] = {};
  SQLLEN ind[3] = {SQL_NTS, SQL_NTS, SQL_NTS};
  std::strcpy(values[0], c.numeric ? "7" : "a");
  ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, ids, 0,
                                             nullptr)));
  ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_CHAR,
                                             c.numeric ? SQL_NUMERIC : textType, 1, 0, values, sizeof values[0],
                                             ind)));
  ASSERT_EQ(SQL_SUCCESS, SQLExecute(s)) << DiagOf(s);
  SQLFreeStmt(s, SQL_CLOSE);
  // The bindings go, as pyodbc lets them go after each execution: a
  // description then asks the server.
  SQLFreeStmt(s, SQL_RESET_PARAMS);

  if (c.describe) {
    SQLSMALLINT type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    ASSERT_EQ(SQL_SUCCESS, SQLDescribeParam(s, 2, &type, &size, &digits, &nullable)) << DiagOf(s);
    EXPECT_EQ(c.numeric ? 10u : 30u, size);
  }

  // Then the column's whole size, as a description answers it.
  std::vector<std::string> expected = {c.numeric ? "7" : "a"};
  for (int i = 0; i < c.rows; ++i) {
    ids[i] = 2 + i;
    std::strcpy(values[i], c.numeric ? (std::to_string(1234567890 - i)).c_str()
                                     : ("long text number " + std::to_string(i + 1)).c_str());
    expected.push_back(values[i]);
  }
  ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(s, SQL_ATTR_PARAMSET_SIZE,
                                           reinterpret_cast<SQLPOINTER>(SQLULEN(c.rows)), 0)));
  ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, ids, 0,
                                             nullptr)));
  ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_CHAR,
                                             c.numeric ? SQL_NUMERIC : textType, c.numeric ? 10 : 30, 0,
                                             values, sizeof values[0], ind)));
  EXPECT_EQ(SQL_SUCCESS, SQLExecute(s)) << DiagOf(s);
  SQLFreeStmt(s, SQL_CLOSE);
  // Once more with the same bindings: the new plan is kept.
  for (int i = 0; i < c.rows; ++i) ids[i] += 10;
  EXPECT_EQ(SQL_SUCCESS, SQLExecute(s)) << DiagOf(s);
  SQLFreeStmt(s, SQL_CLOSE);
  SQLSetStmtAttr(s, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN(1)), 0);
  SQLFreeStmt(s, SQL_RESET_PARAMS);

  for (int i = 1; i <= c.rows; ++i) expected.push_back(expected[size_t(i)]);
  EXPECT_EQ(expected, Column(s, "select v from " + table + " order by id"));

  const std::string log = emu.RequestLog().substr(mark);
  // One plan per distinct declaration, the first one released.
  EXPECT_EQ(2, Count(log, c.tds7 ? "rpc sp_prepare " : "create proc ")) << log;
  EXPECT_EQ(1, Count(log, c.tds7 ? "rpc sp_unprepare " : "drop proc ")) << log;
  EXPECT_EQ(0, Count(log, "insert into " + table + " values (2")) << "ran as text\n" << log;
}

INSTANTIATE_TEST_SUITE_P(Grown, PreparedDeclarations, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return NameOf(info.param); });

// A server cursor opened from a prepared plan (sp_cursorprepare) is prepared
// again the same way: the rows it selects are those of the whole value.
TEST(PreparedDeclarationsCursor, CursorPlanOfGrownTextIsPreparedAgain) {
  marl::test::Emulator emu(std::vector<std::string>{});
  marl::test::Session db(emu);
  ASSERT_TRUE(db.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, db.dbc);
  SQLHSTMT s = db.stmt;
  ASSERT_TRUE(SQL_SUCCEEDED(ExecText(s, "create table pdc (id int, v nvarchar(30))")));
  ASSERT_TRUE(SQL_SUCCEEDED(ExecText(s, "insert into pdc values (1, 'a')")));
  ASSERT_TRUE(SQL_SUCCEEDED(ExecText(s, "insert into pdc values (2, 'abcdef')")));
  ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(s, SQL_ATTR_CURSOR_TYPE,
                                           reinterpret_cast<SQLPOINTER>(SQL_CURSOR_KEYSET_DRIVEN), 0)));
  std::u16string text = U("select id from pdc where v = ?");
  const size_t mark = emu.RequestLog().size();
  ASSERT_TRUE(SQL_SUCCEEDED(SQLPrepareW(s, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS))) << DiagOf(s);
  char value[32] = "a";
  SQLLEN ind = SQL_NTS;
  ASSERT_TRUE(SQL_SUCCEEDED(
      SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_WVARCHAR, 1, 0, value, sizeof value, &ind)));
  auto ids = [&]() {
    std::vector<std::string> out;
    EXPECT_TRUE(SQL_SUCCEEDED(SQLExecute(s))) << DiagOf(s);
    while (SQL_SUCCEEDED(SQLFetch(s))) {
      char v[16] = {};
      SQLLEN n = 0;
      SQLGetData(s, 1, SQL_C_CHAR, v, sizeof v, &n);
      out.push_back(v);
    }
    SQLCloseCursor(s);
    return out;
  };
  EXPECT_EQ(std::vector<std::string>{"1"}, ids());
  SQLFreeStmt(s, SQL_RESET_PARAMS);
  SQLSMALLINT type = 0, digits = 0, nullable = 0;
  SQLULEN size = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLDescribeParam(s, 1, &type, &size, &digits, &nullable)) << DiagOf(s);
  std::strcpy(value, "abcdef");
  ASSERT_TRUE(SQL_SUCCEEDED(
      SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_WVARCHAR, size, 0, value, sizeof value, &ind)));
  EXPECT_EQ(30u, size);
  EXPECT_EQ(std::vector<std::string>{"2"}, ids());
  const std::string log = emu.RequestLog().substr(mark);
  EXPECT_EQ(2, Count(log, "rpc sp_cursorprepare ")) << log;
  EXPECT_EQ(1, Count(log, "rpc sp_cursorunprepare ")) << log;
}

}  // namespace
