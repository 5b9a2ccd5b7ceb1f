// Statement services through unixODBC against the emulator, on TDS 7.0 and
// 4.2: parameter types as the application gave them, the implementation
// parameter descriptor after a new prepare, the result columns of a
// procedure call, and a parameter array over a prepared batch.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "describe_test_support.h"

namespace {

using marl::test::kProtocols;
using marl::test::Protocol;

// Each test body runs once for every entry of kProtocols, and SetUp connects with that entry's
// args before the body starts, so whatever a test expects must hold on every protocol in the list.
class StatementServices : public marl::test::DescribeFixture,
                          public ::testing::WithParamInterface<Protocol> {
 protected:
  void SetUp() override { Connect(GetParam().args); }
  // Fetches the handle on every call instead of keeping it. The descriptor belongs to the
  // statement, so callers must not free it. A failed read is reported by EXPECT, since ASSERT
  // cannot be used in a function that returns a value, and the null handle then goes on to the
  // caller.
  SQLHDESC Ipd(SQLHSTMT s) {
    SQLHDESC d = SQL_NULL_HDESC;
    EXPECT_EQ(SQL_SUCCESS, SQLGetStmtAttrW(s, SQL_ATTR_IMP_PARAM_DESC, &d, 0, nullptr));
    return d;
  }
  SQLSMALLINT IpdCount(SQLHSTMT s) {
    // -1 is no valid count, so a read that failed cannot pass for an empty descriptor. The count
    // is a header field, for which the record number 0 has no meaning.
    SQLSMALLINT count = -1;
    EXPECT_EQ(SQL_SUCCESS, SQLGetDescFieldW(Ipd(s), 0, SQL_DESC_COUNT, &count, 0, nullptr));
    return count;
  }
};

TEST_P(StatementServices, DoubleParameterKeepsItsType) {
  double in = 2.5;
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15,
                                          0, &in, 0, nullptr));
  SQLSMALLINT type = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLGetDescFieldW(Ipd(stmt_), 1, SQL_DESC_CONCISE_TYPE, &type, 0, nullptr));
  EXPECT_EQ(SQL_DOUBLE, type);
  // The new value travels in the pointer argument itself, not behind an address. Writing the type
  // the record already has must be accepted and must leave it unchanged, which the second read
  // confirms.
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(Ipd(stmt_), 1, SQL_DESC_CONCISE_TYPE,
                                          reinterpret_cast<SQLPOINTER>(SQL_DOUBLE), 0));
  ASSERT_EQ(SQL_SUCCESS, SQLGetDescFieldW(Ipd(stmt_), 1, SQL_DESC_CONCISE_TYPE, &type, 0, nullptr));
  EXPECT_EQ(SQL_DOUBLE, type);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec(stmt_, "select ?"))) << Diag(stmt_);
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_));
  // Starts at 0 so that a failed SQLGetData shows up as a mismatch. 2.5 is exact in binary, so
  // comparing for equality needs no tolerance.
  double out = 0;
  SQLGetData(stmt_, 1, SQL_C_DOUBLE, &out, 0, nullptr);
  EXPECT_EQ(2.5, out);
}

TEST_P(StatementServices, NewPrepareWithFewerMarkersDescribesAnew) {
  Setup({"create table t (a int, b int, c int)"});
  ASSERT_EQ(SQL_SUCCESS, Prepare(stmt_, "insert into t values (?, ?, ?)")) << Diag(stmt_);
  SQLSMALLINT type = 0, digits = 0, nullable = 0;
  SQLULEN size = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLDescribeParam(stmt_, 1, &type, &size, &digits, &nullable)) << Diag(stmt_);
  // Only marker 1 was asked for, yet the descriptor must now hold all three records, and the third
  // must already carry the type of column c.
  EXPECT_EQ(3, IpdCount(stmt_));
  ASSERT_EQ(SQL_SUCCESS, SQLGetDescFieldW(Ipd(stmt_), 3, SQL_DESC_CONCISE_TYPE, &type, 0, nullptr));
  EXPECT_EQ(SQL_INTEGER, type);
  // Same handle, with nothing freed in between: record 3 of the first text must not outlive this
  // prepare, so the count has to drop from 3 to 2.
  ASSERT_EQ(SQL_SUCCESS, Prepare(stmt_, "insert into t (a, b) values (?, ?)")) << Diag(stmt_);
  ASSERT_EQ(SQL_SUCCESS, SQLDescribeParam(stmt_, 2, &type, &size, &digits, &nullable)) << Diag(stmt_);
  EXPECT_EQ(2, IpdCount(stmt_));
}

TEST_P(StatementServices, ResultColumnsOfAProcedureCall) {
  Setup({"create table t (a int)", "insert into t values (1)",
         "create procedure p @x int as update t set a = @x"});
  // status starts at a value other than the expected 0, so the last check passes only if an
  // execution has written it.
  SQLINTEGER status = -1, x = 7;
  SQLLEN statusInd = 0;
  // Marker 1 of the call text is the procedure's return value, hence an output parameter; @x is
  // marker 2. Both bindings are made once and serve the prepared and the direct execution.
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(stmt_, 1, SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0,
                                          0, &status, 0, &statusInd));
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(stmt_, 2, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0,
                                          0, &x, 0, nullptr));
  ASSERT_EQ(SQL_SUCCESS, Prepare(stmt_, "{?=call p(?)}")) << Diag(stmt_);
  SQLSMALLINT columns = -1;
  // Asked before anything was executed. The procedure only updates, so the answer is 0 columns,
  // not an error.
  ASSERT_EQ(SQL_SUCCESS, SQLNumResultCols(stmt_, &columns)) << Diag(stmt_);
  EXPECT_EQ(0, columns);
  const SQLRETURN executed = SQLExecute(stmt_);
  ASSERT_TRUE(SQL_SUCCEEDED(executed)) << executed << " " << Diag(stmt_);
  // Taken after the execution, so growth of the log can only come from the column query that
  // follows.
  const size_t before = Log().size();
  columns = -1;
  ASSERT_EQ(SQL_SUCCESS, SQLNumResultCols(stmt_, &columns)) << Diag(stmt_);
  EXPECT_EQ(0, columns);
  // No result set came: the answer needs no round trip.
  EXPECT_EQ(before, Log().size()) << Log();
  // SQL_CLOSE keeps the parameter bindings, which the direct call below uses again.
  SQLFreeStmt(stmt_, SQL_CLOSE);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec(stmt_, "{?=call p(?)}"))) << Diag(stmt_);
  ASSERT_EQ(SQL_SUCCESS, SQLNumResultCols(stmt_, &columns)) << Diag(stmt_);
  EXPECT_EQ(0, columns);
  EXPECT_EQ(0, status);
}

TEST_P(StatementServices, ParameterArrayOverAPreparedBatch) {
  Setup({"create table t (v int)", "create table u (v int)", "insert into u values (0)"});
  constexpr int kSets = 10;
  SQLINTEGER a[kSets], b[kSets];
  for (int i = 0; i < kSets; ++i) a[i] = b[i] = i + 1;
  SQLUSMALLINT status[kSets];
  SQLULEN processed = 0;
  // The set count is passed as a value inside the pointer. With the default column-wise binding,
  // set i reads a[i] and b[i]. The driver keeps the addresses of status and processed, so both
  // must live through every execution below.
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(kSets), 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAM_STATUS_PTR, status, 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);
  SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, a, 0, nullptr);
  SQLBindParameter(stmt_, 2, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, b, 0, nullptr);
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "direct");
    // 99 is none of the parameter status codes. SQL_PARAM_SUCCESS is 0, so an array merely zeroed
    // would pass even if the driver never wrote to it.
    std::fill(std::begin(status), std::end(status), SQLUSMALLINT(99));
    processed = 0;
    const std::string sql = "insert into t values (?) update u set v = ?";
    SQLRETURN rc;
    if (prepared) {
      ASSERT_EQ(SQL_SUCCESS, Prepare(stmt_, sql)) << Diag(stmt_);
      rc = SQLExecute(stmt_);
    } else {
      rc = Exec(stmt_, sql);
    }
    ASSERT_TRUE(SQL_SUCCEEDED(rc)) << Diag(stmt_);
    // Known once the execution returns, and still after the other results.
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(SQLULEN(kSets), processed) << pass;
      for (int i = 0; i < kSets; ++i) EXPECT_EQ(SQL_PARAM_SUCCESS, status[i]) << i;
      // Pass 0 reads all remaining results; pass 1 then repeats the checks to show that draining
      // changed neither the count nor the statuses.
      while (SQL_SUCCEEDED(SQLMoreResults(stmt_))) {
      }
    }
    SQLFreeStmt(stmt_, SQL_CLOSE);
  }
  // stmt_ outlives this body, so the addresses of the local arrays are taken back before they go
  // out of scope.
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMS_PROCESSED_PTR, nullptr, 0);
  // Two runs of 10 sets leave 20 rows in t; the vector serves only for its size.
  EXPECT_EQ(std::vector<std::string>(2 * kSets, "x").size(), Rows("select v from t").size());
  // Every set overwrites the single row of u, so the last one, b[9] = 10, must win.
  EXPECT_EQ(std::vector<std::string>{"10"}, Rows("select v from u"));
}

// A text of two statements ends each set with two DONEs: an error in the
// second statement of set 1 is set 1's, not set 2's.
TEST_P(StatementServices, ParameterArrayErrorLandsOnItsOwnSet) {
  Setup({"create table t (v int)", "create table k (v int primary key)", "insert into k values (100)"});
  constexpr int kSets = 3;
  // Set 1 inserts 1 into t, then hits the key 100 already in k; sets 2 and 3 meet no duplicate.
  SQLINTEGER a[kSets] = {1, 2, 3}, b[kSets] = {100, 2, 3};
  SQLUSMALLINT status[kSets];
  SQLULEN processed = 0;
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(kSets), 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAM_STATUS_PTR, status, 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);
  SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, a, 0, nullptr);
  SQLBindParameter(stmt_, 2, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, b, 0, nullptr);
  const SQLRETURN rc = Exec(stmt_, "insert into t values (?) insert into k values (?)");
  // One failed set among three makes the call a success with info, not an error.
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, rc) << Diag(stmt_);
  while (SQL_SUCCEEDED(SQLMoreResults(stmt_))) {
  }
  // The failed set counts as processed too.
  EXPECT_EQ(SQLULEN(kSets), processed);
  EXPECT_EQ(SQL_PARAM_ERROR, status[0]);
  EXPECT_EQ(SQL_PARAM_SUCCESS, status[1]);
  EXPECT_EQ(SQL_PARAM_SUCCESS, status[2]);
  SQLFreeStmt(stmt_, SQL_CLOSE);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMS_PROCESSED_PTR, nullptr, 0);
  EXPECT_EQ((std::vector<std::string>{"2", "3", "100"}), Rows("select v from k order by v"));
}

// Ten sets of a two-statement text: each error message names its own set
// as its row (SQL_DIAG_ROW_NUMBER), also past the fifth DONE, with and
// without a status array.
TEST_P(StatementServices, ParameterArrayMessagesNameTheirOwnSets) {
  Setup({"create table t (v int)", "create table k (v int primary key)", "insert into k values (100)"});
  constexpr int kSets = 10;
  // The value 100 stands at indexes 2, 3, 4, 6 and 8, so sets 3, 4, 5, 7 and 9 fail, counted from
  // 1.
  SQLINTEGER a[kSets], b[kSets] = {1, 2, 100, 100, 100, 6, 100, 8, 100, 10};
  for (int i = 0; i < kSets; ++i) a[i] = i + 1;
  for (const bool withStatus : {true, false}) {
    SCOPED_TRACE(withStatus ? "with a status array" : "without a status array");
    SQLHSTMT d = NewStatement();
    // Removes the keys 1, 2, 6, 8 and 10 left by the first pass, which would otherwise make every
    // set of the second fail. It runs on its own handle because stmt_ still has a set size of 10
    // by then.
    Exec(d, "delete from k where v <> 100");  // no rows the first time
    SQLFreeStmt(d, SQL_CLOSE);
    SQLUSMALLINT status[kSets] = {};
    SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(kSets), 0);
    // In the second pass the null also replaces the address of the first pass's array, which no
    // longer exists.
    SQLSetStmtAttr(stmt_, SQL_ATTR_PARAM_STATUS_PTR, withStatus ? status : nullptr, 0);
    SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, a, 0, nullptr);
    SQLBindParameter(stmt_, 2, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, b, 0, nullptr);
    EXPECT_EQ(SQL_SUCCESS_WITH_INFO, Exec(stmt_, "insert into t values (?) insert into k values (?)")) << Diag(stmt_);
    std::vector<SQLLEN> rows;
    // Records count from 1 and the loop ends at the first missing one. They must be read before
    // SQLMoreResults, because the next such call on the handle discards them.
    for (SQLSMALLINT i = 1;; ++i) {
      SQLWCHAR state[6] = {};
      if (!SQL_SUCCEEDED(SQLGetDiagRecW(SQL_HANDLE_STMT, stmt_, i, state, nullptr, nullptr, 0, nullptr))) break;
      SQLLEN row = 0;
      ASSERT_EQ(SQL_SUCCESS, SQLGetDiagField(SQL_HANDLE_STMT, stmt_, i, SQL_DIAG_ROW_NUMBER, &row, 0, nullptr));
      // Keeps only integrity violations, so other messages for the same set add no row numbers.
      if (marl::test::Narrow(state, 5) == "23000") rows.push_back(row);
    }
    EXPECT_EQ((std::vector<SQLLEN>{3, 4, 5, 7, 9}), rows);
    if (withStatus) {
      const SQLUSMALLINT e = SQL_PARAM_ERROR, k = SQL_PARAM_SUCCESS;
      EXPECT_EQ((std::vector<SQLUSMALLINT>{k, k, e, e, e, k, e, k, e, k}), std::vector<SQLUSMALLINT>(status, status + kSets));
    }
    while (SQL_SUCCEEDED(SQLMoreResults(stmt_))) {
    }
    SQLFreeStmt(stmt_, SQL_CLOSE);
    // Drops the bindings but not the set size, which is reset after the loop.
    SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
  }
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Protocols, StatementServices, ::testing::ValuesIn(kProtocols),
                         [](const auto& info) {
                           // Tests the fifth character of the label: '7' gives Tds70, anything
                           // else Tds42. The label needs at least five characters, and since test
                           // names must be unique, each name can serve only one entry.
                           return std::string(info.param.label[4] == '7' ? "Tds70" : "Tds42");
                         });
