// A parameter array goes to the server as one batch with the values written
// as literals. Every value must arrive as it was bound: doubles bit for bit
// (including the limits and denormals), integers at their limits, text with
// quotes, short and longer than the in-place buffer, and NULLs.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

class ParameterArrayValues : public marl::test::ConnectedStatement {};

TEST_F(ParameterArrayValues, EveryValueArrivesAsBound) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table #v (id int, n int, amount float, name varchar(400))"))) << Diag();
  const double amounts[] = {0.0,
                            -0.0,
                            0.1,
                            1.0 / 3,
                            -2.5e-7,
                            123456.0,
                            1e308,
                            -DBL_MAX,
                            DBL_MIN,
                            std::numeric_limits<double>::denorm_min(),
                            9007199254740993.0,
                            0.25 * 99999};
  const SQLINTEGER ints[] = {0, INT_MIN, INT_MAX, -1, 7, 42, 100000, -99999, 1, 2, 3, 4};
  const std::string names[] = {"",
                               "it's",
                               "''",
                               std::string(255, 'a') + "'",
                               std::string(256, 'b'),
                               std::string(300, 'c') + "'x'",
                               "name 12345",
                               "tab\tand\nnewline",
                               "?",
                               "-- not a comment",
                               "N'x'",
                               "z"};
  constexpr size_t kSets = sizeof amounts / sizeof amounts[0];
  constexpr SQLLEN kWidth = 401;
  std::vector<SQLINTEGER> ids(kSets);
  std::vector<char> text(kSets * kWidth);
  std::vector<SQLLEN> textInd(kSets, SQL_NTS), nInd(kSets, 0), amountInd(kSets, 0);
  std::vector<SQLUSMALLINT> status(kSets, 99);
  for (size_t i = 0; i < kSets; ++i) {
    ids[i] = SQLINTEGER(i);
    std::memcpy(&text[i * kWidth], names[i].c_str(), names[i].size() + 1);
  }
  // A NULL of each kind in the last set.
  nInd[kSets - 1] = SQL_NULL_DATA;
  amountInd[kSets - 1] = SQL_NULL_DATA;
  textInd[kSets - 1] = SQL_NULL_DATA;
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN(kSets)), 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAM_STATUS_PTR, status.data(), 0);
  SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, ids.data(), 0, nullptr);
  SQLBindParameter(stmt_, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, const_cast<SQLINTEGER*>(ints), 0,
                   nInd.data());
  SQLBindParameter(stmt_, 3, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, const_cast<double*>(amounts), 0,
                   amountInd.data());
  SQLBindParameter(stmt_, 4, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 400, 0, text.data(), kWidth,
                   textInd.data());
  ASSERT_EQ(SQL_SUCCESS, Exec("insert into #v (id, n, amount, name) values (?, ?, ?, ?)")) << Diag();
  while (SQL_SUCCEEDED(SQLMoreResults(stmt_))) {
  }
  for (size_t i = 0; i < kSets; ++i) EXPECT_EQ(SQL_PARAM_SUCCESS, status[i]) << i;

  SQLFreeStmt(stmt_, SQL_CLOSE);
  SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
  ASSERT_EQ(SQL_SUCCESS, Exec("select id, n, amount, name from #v order by id")) << Diag();
  size_t rows = 0;
  while (SQLFetch(stmt_) == SQL_SUCCESS) {
    SQLINTEGER id = -1, n = 0;
    double amount = 0;
    char name[512];
    SQLLEN idInd = 0, gotN = 0, gotAmount = 0, gotName = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt_, 1, SQL_C_SLONG, &id, 0, &idInd))) << Diag();
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt_, 2, SQL_C_SLONG, &n, 0, &gotN))) << Diag();
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt_, 3, SQL_C_DOUBLE, &amount, 0, &gotAmount))) << Diag();
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt_, 4, SQL_C_CHAR, name, sizeof name, &gotName))) << Diag();
    ASSERT_EQ(SQLINTEGER(rows), id);
    if (rows == kSets - 1) {
      EXPECT_EQ(SQL_NULL_DATA, gotN);
      EXPECT_EQ(SQL_NULL_DATA, gotAmount);
      EXPECT_EQ(SQL_NULL_DATA, gotName);
    } else {
      EXPECT_EQ(ints[rows], n) << rows;
      // The same double, not merely a near one (0 and -0 compare equal).
      EXPECT_EQ(amounts[rows], amount) << rows;
      ASSERT_NE(SQL_NULL_DATA, gotName) << rows;
      EXPECT_EQ(names[rows], std::string(name, size_t(gotName))) << rows;
    }
    ++rows;
  }
  EXPECT_EQ(kSets, rows);
}

}  // namespace
