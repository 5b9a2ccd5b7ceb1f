// Diagnostics as applications read them: through unixODBC's driver manager.
// A connect to a loopback port where nothing listens fails inside the
// driver; its records must come back with SQLSTATEs and texts from the
// message catalog, or, without a catalog, with the message number standing
// in for both, and with truncation reported.
#include <unistd.h>
#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "emulator_session.h"

namespace {

const std::string kPrefix = "[Zel][ODBC Marlwire Driver]";

std::string Narrow(const SQLWCHAR* s) {
  std::string out;
  for (; *s != 0; ++s) out += static_cast<char>(*s);
  return out;
}

struct Record {
  std::string state;
  std::string text;
  SQLSMALLINT length = 0;
};

class FailedConnect : public ::testing::Test {
 protected:
  // Each record as SQLGetDiagRecW gives it, with the length it reports, so
  // that length can be checked against the text.
  std::vector<Record> Connect(SQLINTEGER version) {
    session_.Allocate(version);
    // A refused open is retried until the login time-out is spent.
    SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(1)), 0);
    EXPECT_EQ(session_.Connect("DRIVER={marl27};ADDRESS=127.0.0.1,1;UID=u;PWD=p;LoginTimeout=1"), SQL_ERROR);
    std::vector<Record> records;
    for (SQLSMALLINT i = 1;; ++i) {
      SQLWCHAR state[6] = {0}, text[512] = {0};
      SQLINTEGER native = 0;
      Record r;
      if (SQLGetDiagRecW(SQL_HANDLE_DBC, dbc_, i, state, &native, text, 512, &r.length) !=
          SQL_SUCCESS)
        break;
      r.state = Narrow(state);
      r.text = Narrow(text);
      records.push_back(r);
    }
    return records;
  }
  void TearDown() override {
    session_.Close();
    unsetenv("ODBCINST");
  }
  marl::test::Session session_;
  SQLHDBC& dbc_ = session_.dbc;
};

TEST_F(FailedConnect, RecordsCarryCatalogTextsOrTheirNumbers) {
  std::vector<Record> with = Connect(SQL_OV_ODBC3);
  ASSERT_FALSE(with.empty());
  for (const Record& r : with) {
    EXPECT_EQ(r.text.compare(0, kPrefix.size(), kPrefix), 0) << r.text;
    EXPECT_GT(r.text.size(), kPrefix.size() + 5) << "a catalog text follows the prefix";
    EXPECT_EQ(r.length, static_cast<SQLSMALLINT>(r.text.size()));
    EXPECT_EQ(r.state.size(), 5u);
  }
  TearDown();

  // One file per process: ctest runs these tests in parallel processes.
  std::string ini = std::string(std::getenv("MARL_BUILD_DIR")) + "/testenv/nocatalog_" + std::to_string(getpid()) + ".ini";
  std::ofstream(ini) << "[ODBC]\nInstallDir=/nonexistent/marl27\n";
  setenv("ODBCINST", ini.c_str(), 1);
  std::vector<Record> without = Connect(SQL_OV_ODBC2);
  ASSERT_EQ(without.size(), with.size());
  for (const Record& r : without) {
    // The net-library's own account of the failed open is not a catalog text.
    if (r.state == "01000") continue;
    // The warning of the unknown keyword: its number, then the keyword.
    if (r.state == "01S00") {
      EXPECT_EQ(r.text, kPrefix + "20951 LoginTimeout");
      continue;
    }
    // A driver message without its catalog: the number is the text, the
    // SQLSTATE the built-in one.
    EXPECT_EQ(r.state, "08001") << r.text;
    ASSERT_EQ(r.text.size(), kPrefix.size() + 5) << r.text;
    EXPECT_EQ(r.text.compare(0, kPrefix.size() + 2, kPrefix + "20"), 0) << r.text;
  }
}

TEST_F(FailedConnect, TruncatedTextReportsTheFullLength) {
  std::vector<Record> records = Connect(SQL_OV_ODBC3);
  ASSERT_FALSE(records.empty());
  SQLWCHAR state[6], text[10];
  SQLINTEGER native;
  SQLSMALLINT length = 0;
  EXPECT_EQ(SQLGetDiagRecW(SQL_HANDLE_DBC, dbc_, 1, state, &native, text, 10, &length),
            SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(Narrow(text), kPrefix.substr(0, 9));
  EXPECT_EQ(length, records[0].length);
  SQLWCHAR field[16];
  SQLSMALLINT bytes = 0;
  EXPECT_EQ(SQLGetDiagFieldW(SQL_HANDLE_DBC, dbc_, 1, SQL_DIAG_SQLSTATE, field, sizeof field, &bytes),
            SQL_SUCCESS);
  EXPECT_EQ(Narrow(field), records[0].state);
  EXPECT_EQ(bytes, 10);
}

}  // namespace
