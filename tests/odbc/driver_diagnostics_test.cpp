// The driver as applications load it: through unixODBC's driver manager.
// Connecting is not built yet, so the driver answers a connect with its
// "not implemented" message; that is enough to check how diagnostics come
// back through the manager under ODBC 2 and ODBC 3, with and without the
// message catalog.
#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

const std::string kPrefix = "[Zel][ODBC Marlwire Driver]";

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string Narrow(const SQLWCHAR* s) {
  std::string out;
  for (; *s != 0; ++s) out += static_cast<char>(*s);
  return out;
}

class DriverThroughManager : public ::testing::Test {
 protected:
  void Open(SQLINTEGER version) {
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_), SQL_SUCCESS);
    ASSERT_EQ(SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION,
                            reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(version)), 0),
              SQL_SUCCESS);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_), SQL_SUCCESS);
    std::u16string in = Wide("DRIVER={marl27};SERVER=127.0.0.1,1");
    EXPECT_EQ(SQLDriverConnectW(dbc_, nullptr, reinterpret_cast<SQLWCHAR*>(in.data()), SQL_NTS,
                                nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
              SQL_ERROR);
  }
  void TearDown() override {
    if (dbc_ != nullptr) SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    if (env_ != nullptr) SQLFreeHandle(SQL_HANDLE_ENV, env_);
    unsetenv("ODBCINST");
  }
  // Makes the driver look for its catalog where there is none.
  void WithoutCatalog() {
    std::string ini = std::string(std::getenv("MARL_BUILD_DIR")) + "/testenv/h1_nocatalog.ini";
    std::ofstream(ini) << "[ODBC]\nInstallDir=/nonexistent/marl27\n";
    setenv("ODBCINST", ini.c_str(), 1);
  }
  SQLHENV env_ = nullptr;
  SQLHDBC dbc_ = nullptr;
};

TEST_F(DriverThroughManager, StatePairFollowsTheVersionWithAndWithoutCatalog) {
  struct Case {
    SQLINTEGER version;
    bool catalog;
    const char* state;
    std::string text;
  };
  const std::string notYet = "This function is not implemented in this build of the driver yet.";
  const Case cases[] = {
      {SQL_OV_ODBC3, true, "HYC00", kPrefix + notYet},
      {SQL_OV_ODBC2, true, "S1C00", kPrefix + notYet},
      {SQL_OV_ODBC3, false, "20990", kPrefix + "20990"},
      {SQL_OV_ODBC2, false, "20990", kPrefix + "20990"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.catalog ? " with catalog" : " without catalog"));
    if (!c.catalog) WithoutCatalog();
    Open(c.version);
    SQLWCHAR state[6] = {0}, text[256] = {0};
    SQLINTEGER native = -1;
    SQLSMALLINT length = 0;
    ASSERT_EQ(SQLGetDiagRecW(SQL_HANDLE_DBC, dbc_, 1, state, &native, text, 256, &length),
              SQL_SUCCESS);
    EXPECT_EQ(Narrow(state), c.state);
    EXPECT_EQ(Narrow(text), c.text);
    EXPECT_EQ(length, static_cast<SQLSMALLINT>(c.text.size()));
    EXPECT_EQ(native, 0);
    EXPECT_EQ(SQLGetDiagRecW(SQL_HANDLE_DBC, dbc_, 2, state, &native, text, 256, &length),
              SQL_NO_DATA);
    TearDown();
    dbc_ = nullptr;
    env_ = nullptr;
  }
}

TEST_F(DriverThroughManager, TruncatedMessageAndDiagnosticFields) {
  Open(SQL_OV_ODBC3);
  SQLWCHAR state[6], text[10];
  SQLINTEGER native;
  SQLSMALLINT length = 0;
  EXPECT_EQ(SQLGetDiagRecW(SQL_HANDLE_DBC, dbc_, 1, state, &native, text, 10, &length),
            SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(Narrow(text), kPrefix.substr(0, 9));
  EXPECT_GT(length, 9);

  SQLINTEGER count = 0;
  EXPECT_EQ(SQLGetDiagFieldW(SQL_HANDLE_DBC, dbc_, 0, SQL_DIAG_NUMBER, &count, 0, nullptr),
            SQL_SUCCESS);
  EXPECT_EQ(count, 1);
  SQLWCHAR field[16];
  SQLSMALLINT bytes = 0;
  EXPECT_EQ(SQLGetDiagFieldW(SQL_HANDLE_DBC, dbc_, 1, SQL_DIAG_SQLSTATE, field, sizeof field, &bytes),
            SQL_SUCCESS);
  EXPECT_EQ(Narrow(field), "HYC00");
}

}  // namespace
