// Connecting through unixODBC to the TDS emulator: SQLDriverConnectW and
// SQLConnectW with a data source, the setup batch each server version gets,
// server errors at login, hostile database and language names, disconnect.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::U;
SQLWCHAR* Wp(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

// A connection handle of the shared session, not yet connected, and the
// connection-level readings these tests make.
struct Odbc : marl::test::Session {
  Odbc() { Allocate(); }
  SQLRETURN DriverConnect(const std::string& cs, std::string* out = nullptr) { return Connect(cs, out); }
  // Native error and text of the first diagnostic record.
  std::pair<int, std::string> FirstDiag() {
    const auto records = marl::test::DiagRecords(SQL_HANDLE_DBC, dbc);
    if (records.empty()) return {-1, ""};
    return {records[0].native, records[0].text};
  }
  // Texts of every diagnostic record, one a line.
  std::string AllDiags() {
    std::string all;
    for (const auto& r : marl::test::DiagRecords(SQL_HANDLE_DBC, dbc)) all += r.text + "\n";
    return all;
  }
  std::string Info(SQLUSMALLINT type) {
    SQLWCHAR value[256] = {};
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(SQLGetInfoW(dbc, type, value, sizeof value, &length))) return "<error>";
    return marl::test::Narrow(value, size_t(length) / sizeof(SQLWCHAR));
  }
};

std::string Keywords(const marl::test::Emulator& emu, const std::string& extra = "") {
  return "DRIVER={marl27};ADDRESS=" + emu.Address() + ";UID=sa;PWD=pw;" + extra;
}

// Batches the emulator received, one per log line that names a batch.
std::string Batches(marl::test::Emulator& emu) {
  std::string log = emu.RequestLog(), out;
  size_t pos = 0;
  while ((pos = log.find("batch ", pos)) != std::string::npos) {
    size_t end = log.find('\n', pos);
    out += log.substr(pos, end - pos) + "\n";
    pos = end;
  }
  return out;
}

TEST(Connect, DriverConnectLogsInRunsSetupAndReadsServerProperties) {
  struct Case {
    const char* version;
    const char* setupStart;  // the setup batch for this version begins so
    const char* dbmsVersion;
  };
  const Case cases[] = {
      {"15.0", "select 504,c.name", "15.00"},
      {"9", "select 504,c.name", "09.00"},
      {"7.0", "select 504,c.name,c.description,c.definition from master.dbo.syscharsets c,", "07.00"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.version);
    marl::test::Emulator emu({"--version", k.version});
    Odbc odbc;
    std::string out;
    SQLRETURN rc = odbc.DriverConnect(Keywords(emu), &out);
    ASSERT_TRUE(SQL_SUCCEEDED(rc)) << odbc.FirstDiag().second;
    EXPECT_NE(out.find("UID=sa"), std::string::npos) << out;
    std::string batches = Batches(emu);
    EXPECT_NE(batches.find(std::string("batch ") + (k.version[0] == '7' ? "'" : "\"") + k.setupStart), std::string::npos) << batches;
    if (std::string(k.version) == "9") {
      // Autocommit on, isolation read committed, quoted identifiers and ANSI
      // defaults on: the character-set query is the whole batch.
      EXPECT_EQ(
          "batch \"select 504,c.name,c.description,c.definition,convert(sysname,DatabasePropertyEx("
          "db_name(),'Collation')) from master.dbo.syscharsets c where c.id = convert(tinyint, "
          "databasepropertyex( db_name(), 'sqlcharset'))\"\n",
          batches);
    }
    EXPECT_EQ(odbc.Info(SQL_DBMS_VER).rfind(k.dbmsVersion, 0), 0u) << odbc.Info(SQL_DBMS_VER);
    EXPECT_EQ(SQL_SUCCESS, odbc.Disconnect());
    // A second connect on the same handle works after the disconnect.
    EXPECT_TRUE(SQL_SUCCEEDED(odbc.DriverConnect(Keywords(emu))));
  }
}

TEST(Connect, WrongPasswordPostsTheServerError) {
  marl::test::Emulator emu({"--user", "sa:right"});
  Odbc odbc;
  EXPECT_EQ(SQL_ERROR, odbc.DriverConnect(Keywords(emu)));
  auto [native, text] = odbc.FirstDiag();
  EXPECT_EQ(18456, native);
  EXPECT_NE(text.find("[SQL Server]Login failed"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw"), std::string::npos) << text;
  // The handle stays usable: the right password connects.
  EXPECT_TRUE(SQL_SUCCEEDED(odbc.DriverConnect("DRIVER={marl27};ADDRESS=" + emu.Address() +
                                               ";UID=sa;PWD=right;")));
}

TEST(Connect, MissingLoginValuesFailWithoutPrompt) {
  marl::test::Emulator emu(std::vector<std::string>{});
  Odbc odbc;
  EXPECT_EQ(SQL_ERROR, odbc.DriverConnect("DRIVER={marl27};ADDRESS=" + emu.Address() + ";UID=sa;"));
  EXPECT_TRUE(Batches(emu).empty());
}

TEST(Connect, UnknownKeywordConnectsWithInformation) {
  marl::test::Emulator emu(std::vector<std::string>{});
  Odbc odbc;
  // SQLDriverConnectW itself: the session's own connect allocates a
  // statement next, which clears the connection's records.
  std::u16string cs = U(Keywords(emu, "NoSuchKeyword=1;"));
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO,
            SQLDriverConnectW(odbc.dbc, nullptr, Wp(cs), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT));
  const auto records = marl::test::DiagRecords(SQL_HANDLE_DBC, odbc.dbc);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ("01S00", records[0].state);
  EXPECT_NE(records[0].text.find("does not know, which is passed over: NoSuchKeyword"), std::string::npos)
      << records[0].text;
  EXPECT_EQ(SQL_SUCCESS, odbc.Disconnect());
}

// Nothing to open: no address at all (a misspelt keyword, an empty value)
// or a port after a colon fails at once with a text that says so, however
// long the login time-out.
TEST(Connect, WithoutAUsableAddressFailsAtOnce) {
  struct Case {
    std::string keywords, text;
  } cases[] = {
      {"Server=127.0.0.1,1433;", "No server address was given"},
      {"Adress=127.0.0.1,1433;", "No server address was given"},
      {"Address= ;", "No server address was given"},
      {"Address=127.0.0.1:1433;", "port after a colon; write it as host,port: 127.0.0.1:1433"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keywords);
    Odbc odbc;
    SQLSetConnectAttr(odbc.dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(30)), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SQL_ERROR, odbc.DriverConnect("DRIVER={marl27};" + c.keywords + "UID=sa;PWD=pw;"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    const auto records = marl::test::DiagRecords(SQL_HANDLE_DBC, odbc.dbc);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ("08001", records[0].state);
    EXPECT_NE(odbc.AllDiags().find(c.text), std::string::npos) << odbc.AllDiags();
  }
}

TEST(Connect, HostileDatabaseNameCannotAddSql) {
  // A 4.2 login switches the database with a batch of its own.
  marl::test::Emulator emu({"--refuse-login7", "--version", "6.5"});
  {
    Odbc odbc;
    odbc.DriverConnect(Keywords(emu, "Database={x]; drop table t; --};"));
  }
  std::string batches = Batches(emu);
  EXPECT_NE(batches.find("use [x]]; drop table t; --]"), std::string::npos) << batches;
}

TEST(Connect, ConnectWithDataSourceFromOdbcIni) {
  marl::test::Emulator emu({"--version", "10"});
  // A private odbc.ini of this test, next to the shared one.
  const char* dir = std::getenv("ODBCSYSINI");
  ASSERT_NE(dir, nullptr);
  std::string ini = std::string(dir) + "/connect_test_odbc.ini";
  {
    std::ofstream f(ini);
    f << "[emu]\nDriver=marl27\nUID=fromini\nAddress=" << emu.Address() << "\n";
  }
  setenv("ODBCINI", ini.c_str(), 1);
  Odbc odbc;
  std::u16string dsn = u"emu", uid = u"sa", pwd = u"pw";
  SQLRETURN rc = SQLConnectW(odbc.dbc, Wp(dsn), SQL_NTS, Wp(uid), SQL_NTS, Wp(pwd), SQL_NTS);
  EXPECT_TRUE(SQL_SUCCEEDED(rc)) << odbc.FirstDiag().second;
  EXPECT_EQ(odbc.Info(SQL_DBMS_VER).rfind("10.", 0), 0u) << odbc.Info(SQL_DBMS_VER);
  EXPECT_EQ(SQL_SUCCESS, odbc.Disconnect());
  // A null user name logs in with an empty user id, whatever the section holds.
  rc = SQLConnectW(odbc.dbc, Wp(dsn), SQL_NTS, nullptr, 0, Wp(pwd), SQL_NTS);
  EXPECT_TRUE(SQL_SUCCEEDED(rc)) << odbc.FirstDiag().second;
  const std::string log = emu.RequestLog();
  EXPECT_NE(log.find("user='sa'"), std::string::npos) << log;
  EXPECT_NE(log.find("user=''"), std::string::npos) << log;
  EXPECT_EQ(log.find("fromini"), std::string::npos) << log;
  std::remove(ini.c_str());
}

// Runs isql on `dsn` with the given odbc.ini environment, feeding it one
// statement; returns its exit status.
int RunIsql(const std::string& sysDir, const std::string& userIni, const std::string& dsn) {
  // A sanitized driver needs its runtimes loaded first into the client.
  const char* preload = std::getenv("MARL_CLIENT_PRELOAD");
  const std::string sanitizer =
      preload != nullptr ? std::string("LD_PRELOAD='") + preload + "' ASAN_OPTIONS=detect_leaks=0 " : "";
  const std::string cmd = "echo 'select 1' | env " + sanitizer + "ODBCSYSINI='" + sysDir +
                          "' ODBCINSTINI=odbcinst.ini ODBCINI='" + userIni + "' isql -b '" + dsn +
                          "' sa pw >/dev/null";
  return std::system(cmd.c_str());
}

TEST(Connect, DataSourceOnlyInTheSystemOdbcIniIsFound) {
  marl::test::Emulator emu({"--version", "10"});
  const char* shared = std::getenv("ODBCSYSINI");
  ASSERT_NE(shared, nullptr);
  char dir[] = "/tmp/marl-sysini-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string sys = dir;
  {
    std::ifstream in(std::string(shared) + "/odbcinst.ini", std::ios::binary);
    std::ofstream(sys + "/odbcinst.ini", std::ios::binary) << in.rdbuf();
  }
  std::ofstream(sys + "/odbc.ini") << "[sysemu]\nDriver=marl27\nAddress=" << emu.Address() << "\n";
  // The user's own file holds other data sources only.
  std::ofstream(sys + "/user.ini") << "[other]\nDriver=marl27\nAddress=127.0.0.1,1\n";
  EXPECT_EQ(0, RunIsql(sys, sys + "/user.ini", "sysemu"));
  EXPECT_NE(emu.RequestLog().find("select 1"), std::string::npos) << emu.RequestLog();
  // A user section of the same name wins over the system one.
  std::ofstream(sys + "/user.ini") << "[sysemu]\nDriver=marl27\nAddress=" << emu.Address()
                                   << "\nDatabase=fromuser\n";
  std::ofstream(sys + "/odbc.ini") << "[sysemu]\nDriver=marl27\nAddress=127.0.0.1,1\n";
  RunIsql(sys, sys + "/user.ini", "sysemu");
  EXPECT_NE(emu.RequestLog().find("fromuser"), std::string::npos) << emu.RequestLog();
  for (const char* f : {"/odbcinst.ini", "/odbc.ini", "/user.ini"}) std::remove((sys + f).c_str());
  rmdir(dir);
}

using marl::test::ClosedPort;

TEST(Connect, FailedOpenNamesTheAddressAndTheReason) {
  const ClosedPort closed;
  const std::string port = std::to_string(closed);
  struct Case {
    std::string address, named, reason;
  } cases[] = {
      {"127.0.0.1," + port, "127.0.0.1, port " + port, "Connection refused"},
      // Empty labels make the name fail inside the resolver, without a query.
      {"a..b,1433", "a..b, port 1433", "Name or service not known"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Odbc odbc;
    SQLSetConnectAttr(odbc.dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(1)), 0);
    EXPECT_EQ(SQL_ERROR, odbc.DriverConnect("DRIVER={marl27};ADDRESS=" + c.address +
                                            ";UID=someone;PWD=sekrit99;"));
    const auto records = marl::test::DiagRecords(SQL_HANDLE_DBC, odbc.dbc);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ("08001", records[0].state) << records[0].text;
    std::string all;
    for (const auto& r : records) all += r.state + " " + r.text + "\n";
    EXPECT_NE(all.find(c.named), std::string::npos) << all;
    EXPECT_NE(all.find(c.reason), std::string::npos) << all;
    EXPECT_EQ(all.find("sekrit99"), std::string::npos) << all;
    EXPECT_EQ(all.find("someone"), std::string::npos) << all;
  }
}

TEST(Connect, RefusedOpenIsRetriedWithinTheLoginTimeout) {
  const ClosedPort closed;
  const std::string address = "127.0.0.1," + std::to_string(closed);
  for (int timeout : {1, 3}) {
    SCOPED_TRACE(timeout);
    Odbc odbc;
    SQLSetConnectAttr(odbc.dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(timeout)), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SQL_ERROR, odbc.DriverConnect("DRIVER={marl27};ADDRESS=" + address + ";UID=sa;PWD=pw;"));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Tried again once a second, and given up once the time-out is spent.
    EXPECT_GE(seconds, timeout - 0.1);
    EXPECT_LT(seconds, timeout + 2.0);
  }
}

// A server that takes the connection and never answers: a listening socket
// whose backlog completes the handshake while nobody reads or writes. The
// login time-out bounds the wait and the diagnostic says so.
TEST(Connect, SilentServerIsBoundedByTheLoginTimeout) {
  int port = 0;
  const int listener = marl::test::LoopbackListener(8, &port);
  ASSERT_GE(listener, 0);
  const std::string address = "127.0.0.1," + std::to_string(port);
  for (const char* tds : {"7.0", "4.2"}) {
    SCOPED_TRACE(tds);
    Odbc odbc;
    SQLSetConnectAttr(odbc.dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(2)), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SQL_ERROR, odbc.DriverConnect("DRIVER={marl27};ADDRESS=" + address + ";TDS=" + tds +
                                            ";UID=sa;PWD=pw;"));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 1.9);
    EXPECT_LT(seconds, 10.0);  // bounded, with room for a loaded machine
    const auto records = marl::test::DiagRecords(SQL_HANDLE_DBC, odbc.dbc);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ("HYT00", records[0].state) << records[0].text;
  }
  close(listener);
}

// A server whose handshake never completes: a listener that accepts nothing
// and whose accept queue is full, so the kernel drops further SYNs. The open
// gives up when the login time-out is spent and names the reason.
TEST(Connect, HandshakeThatNeverCompletesIsBoundedByTheLoginTimeout) {
  int port = 0;
  const int listener = marl::test::LoopbackListener(0, &port);
  ASSERT_GE(listener, 0);
  // Fill the accept queue: connections that complete until one does not.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd pfd{fd, POLLOUT, 0};
    fillers.push_back(fd);
    if (poll(&pfd, 1, 500) == 0) break;  // this one hangs: the queue is full
  }
  const std::string address = "127.0.0.1," + std::to_string(port);
  Odbc odbc;
  SQLSetConnectAttr(odbc.dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(2)), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SQL_ERROR, odbc.DriverConnect("DRIVER={marl27};ADDRESS=" + address + ";UID=sa;PWD=pw;"));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 1.9);
  EXPECT_LT(seconds, 10.0);  // bounded, with room for a loaded machine
  const auto records = marl::test::DiagRecords(SQL_HANDLE_DBC, odbc.dbc);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ("08001", records[0].state) << records[0].text;
  std::string all;
  for (const auto& r : records) all += r.state + " " + r.text + "\n";
  EXPECT_NE(all.find("timed out"), std::string::npos) << all;
  for (int fd : fillers) close(fd);
  close(listener);
}

TEST(Connect, OlderServers) {
  {
    // A 4.2-only server refuses LOGIN7 with 4002; the driver logs in with
    // the 4.2 record and sends the older setup batch.
    marl::test::Emulator emu({"--refuse-login7", "--version", "6.5"});
    Odbc odbc;
    ASSERT_TRUE(SQL_SUCCEEDED(odbc.DriverConnect(Keywords(emu)))) << odbc.FirstDiag().second;
    EXPECT_NE(emu.RequestLog().find("exec sp_server_info 500"), std::string::npos) << emu.RequestLog();
    EXPECT_EQ(odbc.Info(SQL_DBMS_VER).rfind("06.50", 0), 0u) << odbc.Info(SQL_DBMS_VER);
  }
  {
    // SQL Server 7.0 build 490 is too old for this driver.
    marl::test::Emulator emu({"--version", "7.0.490"});
    Odbc odbc;
    EXPECT_EQ(SQL_ERROR, odbc.DriverConnect(Keywords(emu)));
    const std::string all = odbc.AllDiags();
    EXPECT_NE(all.find("This driver requires SQL Server 7.0 build 491 or later"), std::string::npos) << all;
  }
}

// Asks host's instance service (UDP 1434) for its instances and waits up to
// timeoutMs for any answer: true once one came.
bool InstanceServiceAnswers(const std::string& host, int timeoutMs) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1434);
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  const uint8_t request = 0x03;
  bool answered = false;
  if (sendto(fd, &request, 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == 1) {
    pollfd p{fd, POLLIN, 0};
    uint8_t reply[1024];
    answered = poll(&p, 1, timeoutMs) == 1 && recv(fd, reply, sizeof reply, 0) > 0;
  }
  close(fd);
  return answered;
}

TEST(Connect, NamedInstanceIsLookedUpOverUdp) {
  // A loopback address of this test's own, so the service port is free.
  const std::string host = "127.0.0." + std::to_string(150 + getpid() % 100);
  marl::test::Emulator emu({"--host", host, "--udp", host, "--udp-port", "1434", "--instance",
                            "OTHER:1", "--instance", "SALES"});
  // The driver waits a second for the instance service's answer. On a
  // loaded machine the emulator may still be starting (loading its SQL
  // layer) that long, so first one login by port and one answer to the
  // test's own request, each with ample time, show it settled.
  {
    marl::test::Session ready;
    ready.Open("DRIVER={marl27};ADDRESS=" + host + "," + std::to_string(emu.port()) + ";UID=sa;PWD=pw;");
    ASSERT_TRUE(ready.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, ready.dbc);
  }
  ASSERT_TRUE(InstanceServiceAnswers(host, 30000));
  Odbc odbc;
  EXPECT_TRUE(SQL_SUCCEEDED(odbc.DriverConnect("DRIVER={marl27};ADDRESS=" + host +
                                               "\\sales;UID=sa;PWD=pw;")))
      << odbc.FirstDiag().second;
  odbc.Disconnect();
  // An instance the host does not list: 20800, and no login.
  EXPECT_EQ(SQL_ERROR, odbc.DriverConnect("DRIVER={marl27};ADDRESS=" + host + "\\HR;UID=sa;PWD=pw;"));
}

// The login time-out bounds the named-instance lookup too: an answer that
// comes late, but within it, is used (the login gets what is left, a
// second at least), and a host that never answers ends the connect at the
// time-out, not a fixed wait later.
TEST(Connect, NamedInstanceLookupWaitsWithinTheLoginTimeOut) {
  using Clock = std::chrono::steady_clock;
  const struct {
    const char* mode;
    const char* delay;  // seconds the responder waits before answering
    int loginTimeout;
    bool answers;
  } cases[] = {{"normal", "2.5", 5, true}, {"silent", "0", 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A loopback address of this test's own, so the service port is free.
    const std::string host = "127.0.0." + std::to_string(50 + getpid() % 100);
    marl::test::Emulator emu({"--host", host, "--udp", host, "--udp-port", "1434", "--instance", "SALES",
                              "--udp-mode", c.mode, "--udp-delay", c.delay});
    // The emulator settled (its SQL layer loaded, its responder up) before
    // the clock starts: a login by port, and for the answering responder
    // one answer to the test's own request.
    {
      marl::test::Session ready;
      ready.Open("DRIVER={marl27};ADDRESS=" + host + "," + std::to_string(emu.port()) + ";UID=sa;PWD=pw;");
      ASSERT_TRUE(ready.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, ready.dbc);
    }
    if (c.answers) {
      ASSERT_TRUE(InstanceServiceAnswers(host, 30000));
    }
    Odbc odbc;
    ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttr(odbc.dbc, SQL_ATTR_LOGIN_TIMEOUT,
                                             reinterpret_cast<SQLPOINTER>(SQLULEN(c.loginTimeout)), 0));
    const auto start = Clock::now();
    const SQLRETURN rc = odbc.DriverConnect("DRIVER={marl27};ADDRESS=" + host + "\\sales;UID=sa;PWD=pw;");
    const auto elapsed = Clock::now() - start;
    if (c.answers) {
      EXPECT_TRUE(SQL_SUCCEEDED(rc)) << odbc.AllDiags();
      EXPECT_GE(elapsed, std::chrono::milliseconds(2400));
    } else {
      EXPECT_EQ(SQL_ERROR, rc);
      EXPECT_NE(std::string::npos, odbc.AllDiags().find("did not answer")) << odbc.AllDiags();
      EXPECT_GE(elapsed, std::chrono::seconds(c.loginTimeout) - std::chrono::milliseconds(200));
      // Not the time-out and a fixed wait more.
      EXPECT_LT(elapsed, std::chrono::seconds(c.loginTimeout) + std::chrono::milliseconds(800));
    }
  }
}

TEST(Connect, BrokenSetupRepliesFailCleanly) {
  // The setup batch of a version 15 server, answered in damaged ways.
  const char* faults[] = {
      R"("reply": [{"columns": [{"name": "a", "type": "int"}]}, {"row": [504]}, {"done": {}}], "truncate": 9)",
      R"("reply": [{"done": {}}], "drop": "before")",
      R"("reply": [{"columns": [{"name": "a", "type": "int"}]}, {"row": [504]}, {"done": {}}], "drop": 12)",
      R"("reply": [{"done": {}}], "oversize": 60000)",
      // A token the reply cannot hold: a row before any column description.
      R"("reply": [], "raw": "d1380000000000")",
      // A server error in the setup batch.
      R"("reply": [{"error": {"number": 5000, "text": "setup refused", "class": 16}}, {"done": {"status": 2}}])",
  };
  for (const char* fault : faults) {
    SCOPED_TRACE(fault);
    std::string script = std::string(R"({"default": "sql", "rules": [{"match": {"type": "query", )"
                                     R"("contains": "select 504"}, "times": 1, )") + fault + "}]}";
    marl::test::Emulator emu = marl::test::Emulator::WithScript(script, {"--version", "15.0"});
    Odbc odbc;
    EXPECT_EQ(SQL_ERROR, odbc.DriverConnect(Keywords(emu)));
    EXPECT_FALSE(odbc.AllDiags().empty());
    // The handle is not left half connected: the next connect, answered
    // properly, succeeds on it.
    EXPECT_TRUE(SQL_SUCCEEDED(odbc.DriverConnect(Keywords(emu)))) << odbc.AllDiags();
  }
}

// The login line the emulator logged for the last login.
std::string LastLogin(marl::test::Emulator& emu) {
  const std::string log = emu.RequestLog();
  const size_t at = log.rfind(" login ");
  return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
}

TEST(Connect, LoginCarriesTheAttributesSetBeforeIt) {
  // Server name and user type, dump/load, client id and, on 4.2, the
  // remote passwords, as each login record carries them.
  const std::u16string repl = u"repl", remote = u"remote";
  const uint8_t clientId[6] = {1, 2, 3, 4, 5, 6};
  // Server and password strings, each ending in NUL, and an empty one last.
  const std::u16string passwords(u"srv1\0pw1\0srv2\0secret\0\0", 22);
  struct Case {
    bool tds42;
    SQLINTEGER attribute;  // 37283 replication server, 37286 remote-user server, 1201 remote passwords
    const char* want;
  };
  const Case cases[] = {
      {false, 0, "usertype=0 dumpload=1 clientid=010203040506"},
      {false, 37283, "server='repl' usertype=3 dumpload=1 clientid=010203040506"},
      {false, 37286, "server='remote' usertype=2 dumpload=1"},
      {true, 37283, "server='repl' usertype=4 dumpload=1 clientid=010203040506"},
      {true, 37286, "server='remote' usertype=2"},
      {true, 1201, "usertype=0 dumpload=1 clientid=010203040506 rempw=[srv1:3,srv2:6]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.attribute) + (c.tds42 ? " on 4.2" : " on 7.0"));
    marl::test::Emulator emu(c.tds42 ? std::vector<std::string>{"--refuse-login7", "--version", "6.5"}
                                     : std::vector<std::string>{});
    Odbc odbc;
    ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttrW(odbc.dbc, 1219, reinterpret_cast<SQLPOINTER>(1), 0));
    ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttrW(odbc.dbc, 37285, const_cast<uint8_t*>(clientId), 6));
    const std::u16string& text = c.attribute == 1201 ? passwords : c.attribute == 37283 ? repl : remote;
    if (c.attribute != 0) {
      ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttrW(odbc.dbc, c.attribute, const_cast<char16_t*>(text.data()),
                                                SQLINTEGER(text.size() * 2)))
          << odbc.AllDiags();
    }
    ASSERT_TRUE(SQL_SUCCEEDED(odbc.DriverConnect(Keywords(emu)))) << odbc.AllDiags();
    const std::string login = LastLogin(emu);
    EXPECT_NE(login.find(c.want), std::string::npos) << login;
    EXPECT_EQ(login.find("secret"), std::string::npos) << login;
  }
}

TEST(Connect, BrowseConnectInTwoSteps) {
  marl::test::Emulator emu({"--version", "9"});
  Odbc odbc;
  auto browse = [&](const std::string& text, std::string& out) {
    std::u16string in = U(text);
    SQLWCHAR buffer[1024] = {};
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLBrowseConnectW(odbc.dbc, Wp(in), SQL_NTS, buffer, 1024, &length);
    out.clear();
    for (int i = 0; buffer[i] != 0; ++i) out.push_back(char(buffer[i]));
    return rc;
  };
  std::string out;
  ASSERT_EQ(SQL_NEED_DATA, browse("DRIVER={marl27};", out));
  // Address, user id and password are asked for; application and
  // workstation are optional.
  for (const char* key : {"Address:", "UID:", "PWD:", "*APP:", "*WSID:"})
    EXPECT_NE(out.find(key), std::string::npos) << key << " in " << out;
  EXPECT_EQ(SQL_SUCCESS, browse("ADDRESS=" + emu.Address() + ";UID=sa;PWD=pw;", out))
      << odbc.AllDiags();
  EXPECT_NE(out.find("Address=" + emu.Address()), std::string::npos) << out;
  EXPECT_EQ(out.find("=?"), std::string::npos) << out;
  EXPECT_EQ(odbc.Info(SQL_DBMS_VER).rfind("09.", 0), 0u);
  EXPECT_EQ(SQL_SUCCESS, odbc.Disconnect());
}

// The login record carries the same application name and workstation id
// whichever call connects: SQLBrowseConnect sends those it was given, and
// the host name when no WSID was given, as SQLDriverConnect does.
TEST(Connect, BrowseConnectLogsInWithTheApplicationAndWorkstation) {
  marl::test::Emulator emu(std::vector<std::string>{});
  // The application and host names of the last login.
  auto names = [&emu] {
    const std::string login = LastLogin(emu);
    const size_t app = login.find(" app="), host = login.find(" host=");
    if (app == std::string::npos || host == std::string::npos) return login;
    return login.substr(app + 1, login.find(" db=", app) - app - 1) + " " + login.substr(host + 1);
  };
  const struct {
    const char* keywords;
    const char* want;  // in the login record; empty: the host name, whatever it is
  } cases[] = {{"APP=browser app;WSID=desk 7;", "app='browser app' host='desk 7'"}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keywords);
    std::string byDriverConnect;
    {
      Odbc odbc;
      ASSERT_TRUE(SQL_SUCCEEDED(odbc.DriverConnect(Keywords(emu, c.keywords)))) << odbc.AllDiags();
      byDriverConnect = names();
      EXPECT_EQ(SQL_SUCCESS, odbc.Disconnect());
    }
    if (c.want[0] != 0) {
      EXPECT_EQ(c.want, byDriverConnect);
    } else {
      EXPECT_EQ(std::string::npos, byDriverConnect.find("host=''")) << byDriverConnect;
    }

    Odbc odbc;
    SQLWCHAR out[1024] = {};
    SQLSMALLINT length = 0;
    std::u16string first = U("DRIVER={marl27};");
    ASSERT_EQ(SQL_NEED_DATA, SQLBrowseConnectW(odbc.dbc, Wp(first), SQL_NTS, out, 1024, &length));
    std::u16string second = U("ADDRESS=" + emu.Address() + ";UID=sa;PWD=pw;" + c.keywords);
    ASSERT_EQ(SQL_SUCCESS, SQLBrowseConnectW(odbc.dbc, Wp(second), SQL_NTS, out, 1024, &length))
        << odbc.AllDiags();
    EXPECT_EQ(byDriverConnect, names());
    EXPECT_EQ(SQL_SUCCESS, odbc.Disconnect());
  }
}

}  // namespace
