// The driver's trace, switched on by a data source, as a real client sees
// it: isql's result stays clean on standard output, the trace goes to
// standard error, and the login packet's bytes are not in it. And what a
// login leaves on the stack: no copy of the password, plain or encoded.
#include <sys/stat.h>
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "emulator_session.h"
#include "stack_residue.h"

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DriverTrace, GoesToStandardErrorNeverIntoTheClientsOutput) {
  marl::test::Emulator emu({"--version", "10"});
  const char* shared = std::getenv("ODBCSYSINI");
  ASSERT_NE(shared, nullptr);
  char dir[] = "/tmp/marl-trace-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  std::ofstream(d + "/odbc.ini") << "[traced]\nDriver=marl27\nAddress=" << emu.Address()
                                 << "\nZURizuzging=1\n";
  const char* preload = std::getenv("MARL_CLIENT_PRELOAD");
  const std::string sanitizer =
      preload != nullptr ? std::string("LD_PRELOAD='") + preload + "' ASAN_OPTIONS=detect_leaks=0 " : "";
  const std::string cmd = "echo 'select 42' | env " + sanitizer + "ODBCSYSINI='" + shared +
                          "' ODBCINSTINI=odbcinst.ini ODBCINI='" + d + "/odbc.ini' isql -b -v traced sa Pw0rdQ >'" +
                          d + "/out' 2>'" + d + "/err'";
  const int status = std::system(cmd.c_str());
  const std::string out = Slurp(d + "/out"), err = Slurp(d + "/err");
  EXPECT_EQ(status, 0) << out << err;
  EXPECT_NE(out.find("42"), std::string::npos) << out;
  EXPECT_EQ(out.find("ZURizuz"), std::string::npos) << out;
  EXPECT_NE(err.find("ZURizuz: ConnectionWrite()"), std::string::npos) << err.substr(0, 2000);
  EXPECT_NE(err.find("ZURizuz: ConnectionRead()"), std::string::npos);
  // The login packet (type 0x10) is announced but never dumped.
  EXPECT_EQ(err.find("ConnectionWrite(): data: 10 01"), std::string::npos);
  for (const char* f : {"/odbc.ini", "/out", "/err"}) std::remove((d + f).c_str());
  rmdir(dir);
}

// Connects and disconnects through the driver manager below the test's
// frame, with the password in a wide and in an 8-bit connection string.
__attribute__((noinline)) void ConnectAndLeave(const marl::test::Emulator& emu, const std::string& password) {
  const std::string cs = emu.ConnectionString("marl27", "PWD={" + password + "};");
  {
    marl::test::Session s;
    s.Allocate();
    s.Connect(cs);
    EXPECT_TRUE(s.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
    s.Close();
  }
  {
    marl::test::Session s;
    s.Allocate();
    std::string text = cs;
    SQLRETURN rc = SQLDriverConnect(s.dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS, nullptr, 0,
                                    nullptr, SQL_DRIVER_NOPROMPT);
    EXPECT_TRUE(SQL_SUCCEEDED(rc)) << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
    s.Close();
  }
}

TEST(LoginSecrets, NoCopyOfThePasswordStaysOnTheStack) {
  marl::test::Emulator emu({"--version", "10"});
  const std::string password = "Zq7pLw3xKv9mRtYb";
  const std::string utf16 = marl::test::Utf16Bytes(password);
  // The login record's form: each byte's halves swapped, then XOR 0xA5.
  std::string encoded = utf16;
  for (char& c : encoded) {
    const auto b = static_cast<unsigned char>(c);
    c = static_cast<char>(((b << 4) | (b >> 4)) ^ 0xA5);
  }
  ConnectAndLeave(emu, password);
  EXPECT_EQ(0, marl::test::StackResidueCount(encoded.data(), encoded.size()));
  // (The 8-bit form is left out: the driver manager's own frames keep the
  // 8-bit connection string it converted.)
  EXPECT_EQ(0, marl::test::StackResidueCount(utf16.data(), utf16.size()));
}

}  // namespace
