// How each call's outcome is decided, through unixODBC against the TDS
// emulator: every parameter set of a procedure call sent by SQLExecDirect
// carries its own values.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::Emulator;
using marl::test::Protocol;
using marl::test::Session;
using marl::test::U;

// ---------------------------------------------------------------------------
// Procedure calls over a parameter array.

struct ArrayCase {
  Protocol protocol;
  const char* text;  // the statement, run over 4 sets of (int, char)
  bool prepared;
};

void PrintTo(const ArrayCase& c, std::ostream* os) {
  *os << c.protocol.label << " " << (c.prepared ? "prepared " : "direct ") << c.text;
}

class CallArraySets : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(CallArraySets, EachSetSendsItsOwnValues) {
  const ArrayCase& c = GetParam();
  std::vector<std::string> args = c.protocol.args;
  Emulator emu(args);
  Session s(emu);
  ASSERT_TRUE(s.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
  ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("create table stored (a int, b char(1))"))) << s.Diag();
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("create procedure p @a int, @b char(1) AS insert into stored values (@a, @b)")))
      << s.Diag();
  SQLFreeStmt(s.stmt, SQL_CLOSE);

  constexpr int kSets = 4;
  SQLINTEGER a[kSets] = {1, 2, 3, 4};
  char b[kSets][2] = {"a", "b", "c", "d"};
  SQLLEN bInd[kSets] = {SQL_NTS, SQL_NTS, SQL_NTS, SQL_NTS};
  SQLUSMALLINT status[kSets] = {99, 99, 99, 99};
  SQLULEN processed = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, a, 0, nullptr));
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(s.stmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 1, 0, b, 2, bInd));
  SQLSetStmtAttr(s.stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN(kSets)), 0);
  SQLSetStmtAttr(s.stmt, SQL_ATTR_PARAM_STATUS_PTR, status, 0);
  SQLSetStmtAttr(s.stmt, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);

  const size_t logBefore = emu.RequestLog().size();
  SQLRETURN rc;
  if (c.prepared) {
    std::u16string text = U(c.text);
    ASSERT_EQ(SQL_SUCCESS, SQLPrepareW(s.stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS)) << s.Diag();
    rc = SQLExecute(s.stmt);
  } else {
    rc = s.Exec(c.text);
  }
  ASSERT_TRUE(SQL_SUCCEEDED(rc)) << s.Diag();
  while (SQL_SUCCEEDED(SQLMoreResults(s.stmt))) {
  }
  EXPECT_EQ(SQLULEN(kSets), processed);
  for (int i = 0; i < kSets; ++i) EXPECT_EQ(SQL_PARAM_SUCCESS, status[i]) << "set " << i + 1;

  // What the server was sent: one call a set, with that set's values, or
  // each set's values in the batch.
  const std::string log = emu.RequestLog().substr(logBefore);
  const bool rpc = log.find("('', 'char', ") != std::string::npos;
  size_t at = 0;
  for (int i = 0; i < kSets; ++i) {
    const std::string n = std::to_string(a[i]), ch = std::string("'") + b[i] + "'";
    const std::string want = rpc ? "('', 'int', " + n + ", False), ('', 'char', " + ch + ", False)]"
                                 : (std::string(c.text).find('@') != std::string::npos ? "@a=" + n + ",@b=" + ch
                                                                                        : n + "," + ch);
    at = log.find(want, at);
    EXPECT_NE(std::string::npos, at) << "set " << i + 1 << ": " << want << "\n" << log;
    if (at == std::string::npos) break;
  }

  // What the procedure stored.
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  SQLFreeStmt(s.stmt, SQL_RESET_PARAMS);
  SQLSetStmtAttr(s.stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
  SQLSetStmtAttr(s.stmt, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
  SQLSetStmtAttr(s.stmt, SQL_ATTR_PARAMS_PROCESSED_PTR, nullptr, 0);
  ASSERT_EQ(SQL_SUCCESS, s.Exec("select a from stored order by a")) << s.Diag();
  EXPECT_EQ("1 2 3 4", s.Rows());
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  ASSERT_EQ(SQL_SUCCESS, s.Exec("select count(*) from stored where (a = 1 and b = 'a') or (a = 2 and b = 'b') "
                                "or (a = 3 and b = 'c') or (a = 4 and b = 'd')"))
      << s.Diag();
  EXPECT_EQ("4", s.Rows());
  EXPECT_TRUE(s.Usable()) << s.States();
}

std::vector<ArrayCase> ArrayCases() {
  std::vector<ArrayCase> out;
  for (const Protocol& p : marl::test::kProtocols)
    for (const char* text : {"{call p(?, ?)}", "{call p(@a=?, @b=?)}", "exec p ?, ?"})
      for (bool prepared : {false, true}) out.push_back({p, text, prepared});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Forms, CallArraySets, ::testing::ValuesIn(ArrayCases()));

}  // namespace
