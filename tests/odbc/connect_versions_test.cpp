// Connecting to servers of each version the emulator can claim: which login
// goes first, the exact session setup batch, and the data source's TDS
// setting, through unixODBC with a private odbc.ini.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

// Runs a fresh emulator for each server version or data source setting, connects to it through the
// driver manager, and compares what the emulator logged with the expected text. Odbc owns the
// handles and makes the connection, Requests reduces the emulator's log to logins and batches, and
// Joined turns such lists into one string for comparison. The first test connects with a full
// connection string and checks logins and setup batch together; the second writes a data source
// file, points ODBCINI at it and checks the logins alone.
std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// Points into the string's own buffer, which is zero-terminated, so SQL_NTS works as its length.
// The string must outlive the call it is passed to.
SQLWCHAR* Wp(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

struct Odbc {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  Odbc() {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    // The version has to be declared before a connection handle can be allocated on the
    // environment.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  }
  ~Odbc() {
    // Handles go in reverse order of allocation, since a connected handle cannot be freed, nor an
    // environment that still has connections. After a failed connect the disconnect merely returns
    // an error, which is ignored.
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
  SQLRETURN DriverConnect(const std::string& text) {
    std::u16string in = U(text);
    return SQLDriverConnectW(dbc, nullptr, Wp(in), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  }
  std::string Diags() {
    std::string all;
    SQLWCHAR state[6] = {}, text[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    // Diagnostic records count from 1. The loop ends when the call returns SQL_NO_DATA; a message
    // cut to the buffer still counts as success and is kept.
    for (SQLSMALLINT i = 1;
         SQL_SUCCEEDED(SQLGetDiagRecW(SQL_HANDLE_DBC, dbc, i, state, &native, text, 1024, &length)); ++i) {
      all += std::string(state, state + 5) + " [" + std::to_string(native) + "] ";
      for (int k = 0; text[k] != 0; ++k) all.push_back(char(text[k]));
      all.push_back('\n');
    }
    return all;
  }
};

// The logins ("login tds7") and batch texts in the log, in order.
std::vector<std::string> Requests(const marl::test::Emulator& emu) {
  std::vector<std::string> out;
  const std::string log = emu.RequestLog();
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    // A last line without a newline runs to the end of the log; pos then lies past the end and
    // stops the loop.
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(pos, end - pos);
    pos = end + 1;
    const size_t close = line.find("] ");
    if (close != std::string::npos) line = line.substr(close + 2);
    // The search starts at 6, just after "login ", so anything after the protocol name is cut off.
    // For a batch, 7 skips "batch " and the opening quote, and the length drops the closing one
    // too: "batch 'select 1'" has 16 characters, so 8 are taken from 7, giving "select 1".
    if (line.rfind("login ", 0) == 0) out.push_back(line.substr(0, line.find(' ', 6)));
    // The log quotes a batch as Python does: '...' or, when the text holds
    // an apostrophe, "...".
    else if (line.rfind("batch ", 0) == 0 && line.size() >= 8) out.push_back(line.substr(7, line.size() - 8));
  }
  return out;
}

// Each entry ends in a newline, so a missing, extra or reordered entry shows up as a difference in
// one readable string.
std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

// Shared by the 7.0, 6.5 and 6.0 cases. The 4.21.0 case spells out its own text because it asks
// for config=123 instead.
const std::string kCharsetQuery =
    "select 504,c.name,c.description,c.definition from master.dbo.syscharsets c,"
    "master.dbo.syscharsets c1,master.dbo.sysconfigures f where f.config=1123 and "
    "f.value=c1.id and c1.csid=c.id";
// Compared character for character, so the spaces inside the literals matter, such as the one
// after "databasepropertyex(".
const std::string kSetup2005 =
    "select 504,c.name,c.description,c.definition,convert(sysname,DatabasePropertyEx(db_name(),"
    "'Collation')) from master.dbo.syscharsets c where c.id = convert(tinyint, databasepropertyex( "
    "db_name(), 'sqlcharset'))";

TEST(ConnectVersions, LoginAndSetupBatchForEachServerVersion) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> requests;  // logins and batches, in order
  } cases[] = {
      {{"--version", "15.0"}, {"login tds7", kSetup2005}},
      {{"--version", "10"}, {"login tds7", kSetup2005}},
      {{"--version", "9"}, {"login tds7", kSetup2005}},
      {{"--version", "8"}, {"login tds7", kSetup2005}},
      {{"--version", "7.0.623"}, {"login tds7", kCharsetQuery + " exec sp_server_info 16"}},
      // A 6.5 server knows only the 4.2 login: LOGIN7 is refused with 4002.
      {{"--version", "6.5", "--refuse-login7"},
       {"login tds7", "login tds4.2",
        "exec sp_server_info 500 select 501,NULL,1 where 'a'='A' " + kCharsetQuery +
            " set textsize 2147483647 set ansi_defaults on set cursor_close_on_commit off "
            "set implicit_transactions off"}},
      // 6.0 has no implicit transactions and quoted identifiers are off by
      // default there.
      {{"--version", "6.0", "--refuse-login7"},
       {"login tds7", "login tds4.2",
        "exec sp_server_info 500 select 501,NULL,1 where 'a'='A' " + kCharsetQuery +
            " set textsize 2147483647 set ansi_null_dflt_on on set arithabort on"
            " set quoted_identifier on"}},
      // A server before 6.0.
      {{"--version", "4.21.0", "--refuse-login7"},
       {"login tds7", "login tds4.2",
        "exec sp_server_info 1 exec sp_server_info 2 exec sp_server_info 500 select 501,NULL,1 "
        "where 'a'='A' select 504,c.name,c.description,c.definition from master.dbo.syscharsets c,"
        "master.dbo.syscharsets c1,master.dbo.sysconfigures f where f.config=123 and "
        "f.value=c1.id and c1.csid=c.id set textsize 2147483647 set arithabort on"}},
  };
  for (const Case& c : cases) {
    // Names the version in a failure message, which relies on "--version" and its value coming
    // first in args.
    SCOPED_TRACE(c.args[1]);
    // A new emulator per case keeps earlier logins out of the log. It is declared before odbc, so
    // odbc is destroyed first and disconnects while the server still runs.
    marl::test::Emulator emu(c.args);
    Odbc odbc;
    ASSERT_TRUE(SQL_SUCCEEDED(odbc.DriverConnect("DRIVER={marl27};ADDRESS=" + emu.Address() +
                                                 ";UID=sa;PWD=pw;")))
        << odbc.Diags();
    EXPECT_EQ(Joined(c.requests), Joined(Requests(emu)));
  }
}

TEST(ConnectVersions, DataSourceTdsSettingChoosesTheFirstLogin) {
  const char* dir = std::getenv("ODBCSYSINI");
  ASSERT_NE(dir, nullptr);
  // The process id keeps test processes running at the same time from overwriting each other's
  // file.
  const std::string ini = std::string(dir) + "/connect_versions_" + std::to_string(getpid()) + ".ini";
  struct Case {
    const char* tds;          // the section's TDS value; null: none
    const char* version;      // what the server claims
    const char* logins;       // logins the server saw, in order
  } cases[] = {
      {nullptr, "9", "login tds7\n"},
      {"7.0", "9", "login tds7\n"},
      // A 4.2 login answered by a 7.0-or-later server is redone with LOGIN7.
      {"4.2", "9", "login tds4.2\nlogin tds7\n"},
      {"4.2", "6.5", "login tds4.2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tds ? c.tds : "(none)") + " to " + c.version);
    marl::test::Emulator emu({"--version", c.version});
    {
      // The inner block closes the stream, so the file is complete on disk before the driver
      // manager reads it. Opening it again truncates it, so no TDS line survives from the case
      // before.
      std::ofstream f(ini);
      f << "[emu]\nDriver=marl27\nAddress=" << emu.Address() << "\n";
      if (c.tds != nullptr) f << "TDS=" << c.tds << "\n";
    }
    setenv("ODBCINI", ini.c_str(), 1);
    Odbc odbc;
    std::u16string dsn = u"emu", uid = u"sa", pwd = u"pw";
    // A failed connect does not leave the test, so the remaining cases still run and the file is
    // removed at the end.
    EXPECT_TRUE(SQL_SUCCEEDED(SQLConnectW(odbc.dbc, Wp(dsn), SQL_NTS, Wp(uid), SQL_NTS, Wp(pwd), SQL_NTS)))
        << odbc.Diags();
    std::string logins;
    for (const std::string& r : Requests(emu))
      if (r.rfind("login ", 0) == 0) logins += r + "\n";
    EXPECT_EQ(c.logins, logins);
  }
  std::remove(ini.c_str());
}

}  // namespace
