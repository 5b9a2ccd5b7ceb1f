// Parameter arrays whose sets partly fail, through unixODBC against the TDS
// emulator: a prepared statement reports what the server did with every set
// just as a direct execution does (return code, sets processed, each set's
// status, one diagnostic per failed set), and each server message of a set
// names that set as its row.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::Protocol;
using marl::test::U;

// Runs one INSERT over arrays of bound parameter sets, for two protocols and for direct and
// prepared execution, and compares what the statement reports with what reached the table. The
// fixture starts an emulator, connects a session and creates #t; Run hides the difference between
// the two ways of executing, so a test body can serve both. A test binds its arrays and status
// pointers on stmt_, calls Run, and reads diagnostics before it calls Ids, because Ids executes a
// SELECT on the same statement and replaces them.
constexpr int kSets = 10;

struct Case {
  Protocol protocol;
  bool prepared;
};

// Googletest finds this overload by argument type and prints the label with the test's parameter;
// without it a Case would appear as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.protocol.label << (c.prepared ? " prepared" : " direct");
}

class ParameterSetOutcome : public ::testing::TestWithParam<Case> {
 protected:
  ParameterSetOutcome() : emu_(GetParam().protocol.args) {}

  void SetUp() override {
    session_.Open(emu_.ConnectionString("marl27"));
    ASSERT_TRUE(session_.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, session_.dbc);
    stmt_ = session_.stmt;
    // A tinyint holds 0 to 255, so a computed id above 255 is refused by the server and not by the
    // client, which sees an ordinary integer parameter.
    ASSERT_TRUE(SQL_SUCCEEDED(session_.Exec("create table #t (id tinyint, value char(20))"))) << session_.Diag();
  }

  // Runs the statement over the bound array, prepared or directly.
  SQLRETURN Run(const std::string& sql) {
    std::u16string text = U(sql);
    if (!GetParam().prepared) return SQLExecDirectW(stmt_, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
    // A failed prepare is recorded here and its code returned, so the text is not executed and the
    // diagnostics still belong to the prepare.
    const SQLRETURN rc = SQLPrepareW(stmt_, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
    if (!SQL_SUCCEEDED(rc)) {
      ADD_FAILURE() << "prepare: " << session_.Diag();
      return rc;
    }
    return SQLExecute(stmt_);
  }

  // SQL_RESET_PARAMS drops the bindings but not the statement attributes, so set size and pointers
  // are put back one by one. Otherwise the next execution would still run as an array and write
  // through pointers into the test's local variables.
  void Unbind() {
    SQLFreeStmt(stmt_, SQL_CLOSE);
    SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
    SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
    SQLSetStmtAttr(stmt_, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
    SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMS_PROCESSED_PTR, nullptr, 0);
  }

  // The ids in the table, in order, joined with ','.
  std::string Ids() {
    Unbind();
    // A failed query comes back as text in angle brackets, so the caller's comparison fails and
    // shows the reason in the same message.
    if (!SQL_SUCCEEDED(session_.Exec("select id from #t order by id"))) return "<" + session_.Diag() + ">";
    std::string out;
    SQLINTEGER id = 0;
    SQLLEN ind = 0;
    while (SQLFetch(stmt_) == SQL_SUCCESS) {
      SQLGetData(stmt_, 1, SQL_C_SLONG, &id, 0, &ind);
      out += (out.empty() ? "" : ",") + std::to_string(id);
    }
    SQLFreeStmt(stmt_, SQL_CLOSE);
    return out;
  }

  marl::test::Emulator emu_;
  marl::test::Session session_;
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
};

// Sets 1 to 7 overflow the tinyint column, sets 8 to 10 are stored.
TEST_P(ParameterSetOutcome, FailedSetsAreReportedPerSet) {
  SQLINTEGER ids[kSets];
  char values[kSets][21];
  SQLLEN valueInd[kSets];
  for (int i = 0; i < kSets; ++i) {
    // The INSERT stores 900 minus this value: set 1 binds 90 and gives 810, set 7 binds 630 and
    // gives 270, still too large, while sets 8, 9 and 10 give 180, 90 and 0.
    ids[i] = (i + 1) * 90;
    std::snprintf(values[i], sizeof values[i], "value %d", i + 1);
    valueInd[i] = SQL_NTS;
  }
  SQLUSMALLINT status[kSets];
  // 99 is none of the status codes expected below, so an entry the driver leaves unwritten shows
  // up as a mismatch.
  for (SQLUSMALLINT& s : status) s = 99;
  SQLULEN processed = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, ids, 0, nullptr));
  // The buffer length of 21 is also the step between sets: with binding by column, set i's text is
  // read at byte 21 * i of the array.
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(stmt_, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 20, 0, values,
                                          sizeof values[0], valueInd));
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAM_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_PARAM_BIND_BY_COLUMN), 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN(kSets)), 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAM_STATUS_PTR, status, 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);

  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, Run("INSERT INTO #t (id, value) VALUES (900-?, ?)")) << session_.Diag();
  // The count covers failed sets as well as stored ones, hence 10 and not 3.
  EXPECT_EQ(SQLULEN(kSets), processed);
  for (int i = 0; i < kSets; ++i)
    EXPECT_EQ(i < 7 ? SQL_PARAM_ERROR : SQL_PARAM_SUCCESS, status[i]) << "set " << i + 1;

  // One record per failed set, the overflow of that set, in set order.
  const std::vector<marl::test::DiagRecord> records = marl::test::DiagRecords(SQL_HANDLE_STMT, stmt_);
  // This must be an ASSERT, since the loop below indexes seven records.
  ASSERT_EQ(7u, records.size()) << session_.States();
  for (SQLSMALLINT r = 1; r <= 7; ++r) {
    const marl::test::DiagRecord& d = records[size_t(r - 1)];
    EXPECT_EQ("22003", d.state) << d.text;
    EXPECT_EQ(220, d.native) << d.text;
    // The message carries the value that overflowed, which ties record r to its set: record 1 must
    // name 810 and record 7 must name 270.
    EXPECT_NE(std::string::npos, d.text.find("value = " + std::to_string(900 - r * 90))) << d.text;
    SQLLEN row = 0;
    ASSERT_EQ(SQL_SUCCESS, SQLGetDiagField(SQL_HANDLE_STMT, stmt_, r, SQL_DIAG_ROW_NUMBER, &row, 0, nullptr));
    EXPECT_EQ(SQLLEN(r), row) << d.text;
  }
  // Sorted by id, the stored sets appear in reverse: set 10 gave 0, set 9 gave 90 and set 8 gave
  // 180.
  EXPECT_EQ("0,90,180", Ids());
}

// A single execution raises its server error without a set to name.
TEST_P(ParameterSetOutcome, ASingleSetKeepsItsOutcome) {
  SQLINTEGER id = 90;
  char value[21] = "one";
  SQLLEN valueInd = SQL_NTS;
  SQLUSMALLINT status = 99;
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAM_STATUS_PTR, &status, 0);
  SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
  SQLBindParameter(stmt_, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 20, 0, value, sizeof value, &valueInd);
  EXPECT_EQ(SQL_ERROR, Run("INSERT INTO #t (id, value) VALUES (900-?, ?)"));
  EXPECT_EQ("22003", session_.State()) << session_.Diag();
  EXPECT_EQ(SQL_PARAM_ERROR, status);
  // The parameter is bound by address, so the next execution picks up the new value without
  // binding again: 900 - 810 is 90, which fits.
  id = 810;
  // The prepared case executes the statement already prepared, showing that it survives a failed
  // execution; the direct case sends its text again.
  EXPECT_EQ(SQL_SUCCESS, GetParam().prepared ? SQLExecute(stmt_) : Run("INSERT INTO #t (id, value) VALUES (900-?, ?)"))
      << session_.Diag();
  EXPECT_EQ(SQL_PARAM_SUCCESS, status);
  EXPECT_EQ("90", Ids());
}

// A text that ends inside a string, a name or a comment goes once, with one
// set: when the server refuses it no set succeeded, and the call fails.
TEST_P(ParameterSetOutcome, TextEndingInsideARunFailsWhenItsOneSetFails) {
  if (GetParam().prepared) GTEST_SKIP() << "the server refuses such a text at its prepare";
  SQLINTEGER ids[3] = {1, 2, 3};
  SQLUSMALLINT status[3];
  SQLUSMALLINT operations[3];
  SQLULEN processed = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, ids, 0, nullptr));
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN(3)), 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAM_STATUS_PTR, status, 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);
  const std::vector<SQLUSMALLINT> all{SQL_PARAM_PROCEED, SQL_PARAM_PROCEED, SQL_PARAM_PROCEED};
  const std::vector<SQLUSMALLINT> firstAside{SQL_PARAM_IGNORE, SQL_PARAM_PROCEED, SQL_PARAM_PROCEED};
  struct {
    const char* text;
    std::vector<SQLUSMALLINT> operations;
    std::vector<SQLUSMALLINT> status;
    SQLULEN processed;
  } const cases[] = {
      {"INSERT INTO #t (id, value) VALUES (?, 'open", all, {SQL_PARAM_ERROR, SQL_PARAM_UNUSED, SQL_PARAM_UNUSED}, 1},
      {"INSERT INTO #t (id, value) VALUES (?, 'x') /* open", all,
       {SQL_PARAM_ERROR, SQL_PARAM_UNUSED, SQL_PARAM_UNUSED}, 1},
      {"INSERT INTO #t (id, value) VALUES (?, [x", firstAside,
       {SQL_PARAM_UNUSED, SQL_PARAM_ERROR, SQL_PARAM_UNUSED}, 2},
  };
  // The processed count includes sets passed over before the one that was sent: with the first set
  // ignored, the second carries the text and the count is 2. Sets after the failing one stay
  // SQL_PARAM_UNUSED.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::copy(c.operations.begin(), c.operations.end(), operations);
    SQLSetStmtAttr(stmt_, SQL_ATTR_PARAM_OPERATION_PTR, operations, 0);
    for (SQLUSMALLINT& st : status) st = 99;
    EXPECT_EQ(SQL_ERROR, Run(c.text)) << session_.Diag();
    EXPECT_EQ(c.status, std::vector<SQLUSMALLINT>(status, status + 3));
    EXPECT_EQ(c.processed, processed);
    EXPECT_NE("", session_.State());
    SQLFreeStmt(stmt_, SQL_CLOSE);
  }
  // Unbind does not touch the operation array, so it is detached here before Ids executes again.
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAM_OPERATION_PTR, nullptr, 0);
  EXPECT_EQ("", Ids());
}

INSTANTIATE_TEST_SUITE_P(, ParameterSetOutcome,
                         ::testing::Values(Case{marl::test::kProtocols[0], false},
                                           Case{marl::test::kProtocols[0], true},
                                           Case{marl::test::kProtocols[1], false},
                                           Case{marl::test::kProtocols[1], true}));

}  // namespace
