// Values that hold braces, separators and equals signs in connection
// strings, through unixODBC to the emulator: read in as given, written into
// the output connection string so that connecting again with it reaches the
// same server with the same values.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::U;

// A value as a connection string carries it: in braces, "}" doubled.
std::string Braced(const std::string& value) {
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

// The login lines of the emulator's request log.
std::vector<std::string> Logins(marl::test::Emulator& emu) {
  std::vector<std::string> lines;
  const std::string log = emu.RequestLog();
  size_t pos = 0;
  while ((pos = log.find(" login ", pos)) != std::string::npos) {
    const size_t end = log.find('\n', pos);
    lines.push_back(log.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

struct Odbc : marl::test::Session {
  Odbc() { Allocate(); }
  std::string Diags() {
    std::string all;
    for (const auto& r : marl::test::DiagRecords(SQL_HANDLE_DBC, dbc)) all += r.state + " " + r.text + "\n";
    return all;
  }
  // SQLDriverConnectW itself, so that the connect's own records can be read.
  SQLRETURN DriverConnect(const std::string& cs, std::string* out) {
    std::u16string in = U(cs);
    SQLWCHAR completed[2048] = {};
    SQLSMALLINT length = 0;
    const SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(in.data()), SQL_NTS,
                                           completed, 2048, &length, SQL_DRIVER_NOPROMPT);
    size_t n = 0;
    while (n < 2047 && completed[n] != 0) ++n;
    *out = marl::test::Narrow(completed, n);
    return rc;
  }
};

// Passwords holding "}", "{", ";" and "=" log in as given, and the output
// string gives each back so that a reconnect with it logs in again.
TEST(ConnectionStringValues, PasswordsRoundTripThroughTheOutputString) {
  const std::vector<std::string> passwords = {"Pq}x9", "{a;b}", "x=y;z=}", "}}{", " both ends "};
  std::vector<std::string> users;
  for (size_t i = 0; i < passwords.size(); ++i)
    users.push_back("--user=u" + std::to_string(i) + ":" + passwords[i]);
  marl::test::Emulator emu(users);
  for (size_t i = 0; i < passwords.size(); ++i) {
    SCOPED_TRACE(passwords[i]);
    const std::string user = "u" + std::to_string(i);
    Odbc odbc;
    std::string out;
    const std::string cs = "DRIVER={marl27};ADDRESS=" + emu.Address() + ";UID=" + user + ";PWD=" +
                           Braced(passwords[i]) + ";";
    // Read whole: no 01S00 for a malformed string, and the server took it.
    ASSERT_TRUE(SQL_SUCCEEDED(odbc.DriverConnect(cs, &out))) << odbc.Diags();
    EXPECT_EQ(odbc.Diags().find("01S00"), std::string::npos) << odbc.Diags();
    EXPECT_NE(out.find(";PWD=" + Braced(passwords[i])), std::string::npos) << out;
    ASSERT_EQ(SQL_SUCCESS, odbc.Disconnect());
    std::string again;
    EXPECT_TRUE(SQL_SUCCEEDED(odbc.DriverConnect(out, &again))) << odbc.Diags() << out;
    EXPECT_EQ(odbc.Diags().find("01S00"), std::string::npos) << odbc.Diags();
    EXPECT_EQ(again, out);
    EXPECT_EQ(SQL_SUCCESS, odbc.Disconnect());
  }
}

// A value the output string echoes (an application name from the data
// source, or the database name the server reports) that holds
// "};Address=..." must stay one value: a reconnect with the output string
// goes to the same server, never to the address smuggled in, and the
// server sees the value unchanged.
TEST(ConnectionStringValues, ReconnectWithTheOutputStringReachesTheSameServer) {
  marl::test::Emulator other(std::vector<std::string>{});
  const std::string hostile = "x};Address=" + other.Address() + ";WSID=";
  const char* dir = std::getenv("ODBCSYSINI");
  ASSERT_NE(dir, nullptr);
  const std::string ini = std::string(dir) + "/connection_string_values_odbc.ini";
  const char* shared = std::getenv("ODBCINI");
  const std::string sharedIni = shared != nullptr ? shared : "";
  struct Case {
    const char* label;
    std::vector<std::string> emulatorArgs;
    std::string section;  // APP line of the data source, or none
    std::string seen;     // what the server's login line must hold the second time
  } cases[] = {
      {"application name from the data source", {}, "APP=" + hostile + "\n", "app='" + hostile + "'"},
      {"database the server reports", {"--database", hostile}, "", "db='" + hostile + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    marl::test::Emulator emu(c.emulatorArgs);
    std::ofstream(ini) << "[valuesemu]\nDriver=marl27\nAddress=" << emu.Address() << "\n" << c.section;
    setenv("ODBCINI", ini.c_str(), 1);
    Odbc odbc;
    std::string out;
    ASSERT_TRUE(SQL_SUCCEEDED(odbc.DriverConnect("DSN=valuesemu;UID=sa;PWD=secret1;", &out))) << odbc.Diags();
    ASSERT_EQ(SQL_SUCCESS, odbc.Disconnect());
    // The data source now points elsewhere: only the output string decides.
    std::ofstream(ini) << "[valuesemu]\nDriver=marl27\n";
    std::string again;
    EXPECT_TRUE(SQL_SUCCEEDED(odbc.DriverConnect(out, &again))) << odbc.Diags() << out;
    odbc.Disconnect();
    EXPECT_TRUE(Logins(other).empty()) << out;
    const auto logins = Logins(emu);
    ASSERT_EQ(2u, logins.size()) << out;
    EXPECT_NE(logins[1].find(c.seen), std::string::npos) << logins[1];
  }
  setenv("ODBCINI", sharedIni.c_str(), 1);
  std::remove(ini.c_str());
}

}  // namespace
