// The C++ emulator helper: starts the emulator, serves an independent ODBC
// client (the FreeTDS driver through unixODBC), and stops it again.
#include <sql.h>
#include <sqlext.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

// Runs `sql` through the FreeTDS driver and returns column 1 of the first row.
std::string FirstValue(const std::string& connection_string, const std::string& sql) {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  // Stays "<error>" unless connect, execute and fetch all succeed, so a failure on that path
  // reaches the caller as a value that matches no expected result.
  std::string value = "<error>";
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  SQLCHAR out[512];
  SQLSMALLINT out_len = 0;
  SQLRETURN rc = SQLDriverConnect(dbc, nullptr, (SQLCHAR*)connection_string.c_str(), SQL_NTS, out, sizeof out,
                                  &out_len, SQL_DRIVER_NOPROMPT);
  if (SQL_SUCCEEDED(rc)) {
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    if (SQL_SUCCEEDED(SQLExecDirect(stmt, (SQLCHAR*)sql.c_str(), SQL_NTS)) && SQL_SUCCEEDED(SQLFetch(stmt))) {
      char buf[256];
      SQLLEN ind = 0;
      SQLGetData(stmt, 1, SQL_C_CHAR, buf, sizeof buf, &ind);
      // ODBC reports a null through the indicator alone, so it is tested before the buffer is
      // read. A value over 255 characters would come back cut to fit buf.
      value = ind == SQL_NULL_DATA ? "<null>" : buf;
    }
    // Released from the inside out: the driver manager refuses to free a connection handle that is
    // still connected, or an environment that still has connections.
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(dbc);
  }
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return value;
}

// A completed TCP handshake on loopback is the whole probe; no data is sent.
bool Accepts(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(s);
  return ok;
}

TEST(EmulatorHelper, ServesAnOdbcClientAndStopsOnDestruction) {
  // Declared outside the block so that the number outlives emu, whose destructor must have run
  // before the port is probed.
  int port = 0;
  {
    marl::test::Emulator emu({"--version", "9"});
    port = emu.port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(FirstValue(emu.ConnectionString("FreeTDS"), "select 40 + 2"), "42");
  }
  EXPECT_FALSE(Accepts(port));
}

TEST(EmulatorHelper, ScriptedReplyFromJson) {
  auto emu = marl::test::Emulator::WithScript(R"({"rules": [
      {"match": {"type": "query", "contains": "magic"},
       "reply": [{"columns": [{"name": "v", "type": "varchar", "length": 10}]},
                 {"row": ["scripted"]}, {"done": {"status": 16, "cmd": 193, "count": 1}}]}]})");
  EXPECT_EQ(FirstValue(emu.ConnectionString("FreeTDS"), "select magic"), "scripted");
  // This text lacks "magic", so the rule does not match and the query gets its ordinary answer.
  // Each FirstValue call opens its own connection, while the log belongs to the emulator.
  EXPECT_EQ(FirstValue(emu.ConnectionString("FreeTDS"), "select 'plain'"), "plain");
  EXPECT_NE(emu.RequestLog().find("batch \"select 'plain'\""), std::string::npos) << emu.RequestLog();
}

}  // namespace
