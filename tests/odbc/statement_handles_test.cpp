// Statements and descriptors through unixODBC's driver manager, with ODBC 2
// and ODBC 3 environments. The driver manager hands out statement and
// descriptor handles only on an open connection, so these tests connect to
// the emulator first and are skipped while the driver cannot connect yet.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

// The first five characters of the first diagnostic are taken as the SQLSTATE. An empty text stays
// empty, so comparing with "" tells whether a record was there at all.
std::string State(SQLSMALLINT type, SQLHANDLE h) { return marl::test::FirstDiag(type, h).substr(0, 5); }

// The parameter is the ODBC version given to the session when it opens, so each test body runs
// once per version; tests of ODBC 3 functions skip themselves through Odbc3().
class StatementHandles : public ::testing::TestWithParam<SQLINTEGER> {
 protected:
  void SetUp() override {
    session_.Open(emu_.ConnectionString("marl27"), GetParam());
    if (!session_.connected) GTEST_SKIP() << "the driver cannot connect yet: " << State(SQL_HANDLE_DBC, dbc_);
    ASSERT_TRUE(stmt_ != nullptr);
  }
  bool Odbc3() const { return GetParam() == SQL_OV_ODBC3; }

  marl::test::Emulator emu_{std::vector<std::string>{}};
  // Must stay between emu_ and the references below: they bind to its fields, and it is destroyed
  // before the emulator it talks to. As aliases they also show the new handles after a Close and
  // Open.
  marl::test::Session session_;
  SQLHENV& env_ = session_.env;
  SQLHDBC& dbc_ = session_.dbc;
  SQLHSTMT& stmt_ = session_.stmt;
};

TEST_P(StatementHandles, BindingErrorsCarryTheirSqlstates) {
  SQLINTEGER v;
  EXPECT_EQ(SQL_ERROR, SQLBindCol(stmt_, 4097, SQL_C_SLONG, &v, 4, nullptr));
  EXPECT_NE("", State(SQL_HANDLE_STMT, stmt_));
  EXPECT_EQ(SQL_ERROR, SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_BINARY, 4, 0,
                                        &v, 4, nullptr));
  EXPECT_EQ("07006", State(SQL_HANDLE_STMT, stmt_));
  // Valid bindings on the same handle: the two refused calls above must leave it usable.
  EXPECT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 1, SQL_C_SLONG, &v, 4, nullptr));
  EXPECT_EQ(SQL_SUCCESS, SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                          &v, 4, nullptr));
  EXPECT_EQ(SQL_SUCCESS, SQLFreeStmt(stmt_, SQL_UNBIND));
  EXPECT_EQ(SQL_SUCCESS, SQLFreeStmt(stmt_, SQL_RESET_PARAMS));
  // No cursor is open here, yet SQL_CLOSE succeeds, where SQLCloseCursor gives 24000 (next test).
  EXPECT_EQ(SQL_SUCCESS, SQLFreeStmt(stmt_, SQL_CLOSE));
}

TEST_P(StatementHandles, CloseCursorWithoutResults) {
  if (!Odbc3()) GTEST_SKIP() << "SQLCloseCursor is an ODBC 3 function";
  EXPECT_EQ(SQL_ERROR, SQLCloseCursor(stmt_));
  EXPECT_EQ("24000", State(SQL_HANDLE_STMT, stmt_));
}

TEST_P(StatementHandles, ExplicitDescriptorFieldsAndCopy) {
  if (!Odbc3()) GTEST_SKIP() << "descriptors are ODBC 3";
  // SQLCopyDesc below: a connection at the driver manager's threading level 0
  // (see kDriverAtLevel0).
  session_.Close();
  // Replaces the handles SetUp opened, so the descriptor has to be allocated after this, on the
  // new connection.
  session_.Open(emu_.ConnectionString(marl::test::kDriverAtLevel0), GetParam());
  ASSERT_TRUE(session_.connected);
  SQLHDESC desc = nullptr;
  ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_DESC, dbc_, &desc));
  // The count is a header field, hence record 0, and the 3 travels in the pointer argument itself,
  // not behind an address.
  EXPECT_EQ(SQL_SUCCESS, SQLSetDescFieldW(desc, 0, SQL_DESC_COUNT, reinterpret_cast<SQLPOINTER>(3), 0));
  SQLSMALLINT count = 0;
  EXPECT_EQ(SQL_SUCCESS, SQLGetDescFieldW(desc, 0, SQL_DESC_COUNT, &count, 0, nullptr));
  EXPECT_EQ(3, count);
  SQLHDESC ird = nullptr;
  ASSERT_EQ(SQL_SUCCESS, SQLGetStmtAttrW(stmt_, SQL_ATTR_IMP_ROW_DESC, &ird, 0, nullptr));
  // The statement was never prepared or executed, so its row descriptor describes nothing to copy;
  // the error is read from the target, desc.
  EXPECT_EQ(SQL_ERROR, SQLCopyDesc(ird, desc));
  EXPECT_EQ("HY007", State(SQL_HANDLE_DESC, desc));
  EXPECT_EQ(SQL_SUCCESS, SQLFreeHandle(SQL_HANDLE_DESC, desc));
}

TEST_P(StatementHandles, ManyThreadsAllocateAndFree) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // All threads share the one connection, but each holds a single statement at a time, so at
    // most six exist besides stmt_.
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        SQLHSTMT h = nullptr;
        if (SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h) != SQL_SUCCESS) {
          ++failures;
          // Without a handle there is nothing to bind or free; the pass counts as one failure.
          continue;
        }
        SQLINTEGER v;
        if (SQLBindCol(h, 1, SQL_C_SLONG, &v, 4, nullptr) != SQL_SUCCESS) ++failures;
        // Freed within the pass, so the binding does not outlive v.
        if (SQLFreeHandle(SQL_HANDLE_STMT, h) != SQL_SUCCESS) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, failures.load());
}

INSTANTIATE_TEST_SUITE_P(OdbcVersions, StatementHandles,
                         ::testing::Values(SQL_OV_ODBC2, SQL_OV_ODBC3),
                         [](const ::testing::TestParamInfo<SQLINTEGER>& info) {
                           // The suffix becomes part of the test name, where googletest wants
                           // unique names of letters and digits.
                           return info.param == SQL_OV_ODBC3 ? std::string("Odbc3")
                                                             : std::string("Odbc2");
                         });

}  // namespace
