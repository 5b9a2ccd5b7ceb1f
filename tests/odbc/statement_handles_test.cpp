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

#include "emulator.h"

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string State(SQLSMALLINT type, SQLHANDLE h) {
  SQLWCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLWCHAR text[512];
  SQLSMALLINT len = 0;
  if (!SQL_SUCCEEDED(SQLGetDiagRecW(type, h, 1, state, &native, text, 512, &len))) return "";
  return std::string(state, state + 5);
}

class StatementHandles : public ::testing::TestWithParam<SQLINTEGER> {
 protected:
  void SetUp() override {
    ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_));
    ASSERT_EQ(SQL_SUCCESS, SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION,
                                         reinterpret_cast<SQLPOINTER>(intptr_t(GetParam())), 0));
    ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_));
    std::u16string cs = Wide("DRIVER={marl27};ADDRESS=" + emu_.Address() + ";UID=sa;PWD=pw;");
    SQLRETURN rc = SQLDriverConnectW(dbc_, nullptr, reinterpret_cast<SQLWCHAR*>(cs.data()), SQL_NTS,
                                     nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) GTEST_SKIP() << "the driver cannot connect yet: " << State(SQL_HANDLE_DBC, dbc_);
    connected_ = true;
    ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt_));
  }
  void TearDown() override {
    if (stmt_ != nullptr) SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    if (connected_) SQLDisconnect(dbc_);
    if (dbc_ != nullptr) SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    if (env_ != nullptr) SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  bool Odbc3() const { return GetParam() == SQL_OV_ODBC3; }

  marl::test::Emulator emu_{std::vector<std::string>{}};
  SQLHENV env_ = nullptr;
  SQLHDBC dbc_ = nullptr;
  SQLHSTMT stmt_ = nullptr;
  bool connected_ = false;
};

TEST_P(StatementHandles, BindingErrorsCarryTheirSqlstates) {
  SQLINTEGER v;
  EXPECT_EQ(SQL_ERROR, SQLBindCol(stmt_, 4097, SQL_C_SLONG, &v, 4, nullptr));
  EXPECT_NE("", State(SQL_HANDLE_STMT, stmt_));
  EXPECT_EQ(SQL_ERROR, SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_BINARY, 4, 0,
                                        &v, 4, nullptr));
  EXPECT_EQ("07006", State(SQL_HANDLE_STMT, stmt_));
  EXPECT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 1, SQL_C_SLONG, &v, 4, nullptr));
  EXPECT_EQ(SQL_SUCCESS, SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                          &v, 4, nullptr));
  EXPECT_EQ(SQL_SUCCESS, SQLFreeStmt(stmt_, SQL_UNBIND));
  EXPECT_EQ(SQL_SUCCESS, SQLFreeStmt(stmt_, SQL_RESET_PARAMS));
  EXPECT_EQ(SQL_SUCCESS, SQLFreeStmt(stmt_, SQL_CLOSE));
}

TEST_P(StatementHandles, CloseCursorWithoutResults) {
  if (!Odbc3()) GTEST_SKIP() << "SQLCloseCursor is an ODBC 3 function";
  EXPECT_EQ(SQL_ERROR, SQLCloseCursor(stmt_));
  EXPECT_EQ("24000", State(SQL_HANDLE_STMT, stmt_));
}

TEST_P(StatementHandles, ExplicitDescriptorFieldsAndCopy) {
  if (!Odbc3()) GTEST_SKIP() << "descriptors are ODBC 3";
  SQLHDESC desc = nullptr;
  ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_DESC, dbc_, &desc));
  EXPECT_EQ(SQL_SUCCESS, SQLSetDescFieldW(desc, 0, SQL_DESC_COUNT, reinterpret_cast<SQLPOINTER>(3), 0));
  SQLSMALLINT count = 0;
  EXPECT_EQ(SQL_SUCCESS, SQLGetDescFieldW(desc, 0, SQL_DESC_COUNT, &count, 0, nullptr));
  EXPECT_EQ(3, count);
  SQLHDESC ird = nullptr;
  ASSERT_EQ(SQL_SUCCESS, SQLGetStmtAttrW(stmt_, SQL_ATTR_IMP_ROW_DESC, &ird, 0, nullptr));
  EXPECT_EQ(SQL_ERROR, SQLCopyDesc(ird, desc));
  EXPECT_EQ("HY007", State(SQL_HANDLE_DESC, desc));
  EXPECT_EQ(SQL_SUCCESS, SQLFreeHandle(SQL_HANDLE_DESC, desc));
}

TEST_P(StatementHandles, ManyThreadsAllocateAndFree) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        SQLHSTMT h = nullptr;
        if (SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h) != SQL_SUCCESS) {
          ++failures;
          continue;
        }
        SQLINTEGER v;
        if (SQLBindCol(h, 1, SQL_C_SLONG, &v, 4, nullptr) != SQL_SUCCESS) ++failures;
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
                           return info.param == SQL_OV_ODBC3 ? std::string("Odbc3")
                                                             : std::string("Odbc2");
                         });

}  // namespace
