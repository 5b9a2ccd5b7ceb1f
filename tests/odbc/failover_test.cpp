// Alternate servers and connection retries through unixODBC: a primary that
// cannot be reached fails over to an alternate (an emulator), a refused
// login does not, retry rounds are counted and spaced, and a malformed
// alternate-server list is refused before any attempt.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "emulator_session.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Diag {
  std::string state;
  std::string text;
};

// What is left of one connect once its handles are gone: the return code, the diagnostics copied
// as strings and the wall time. rc starts as SQL_ERROR, so an attempt that was never made does not
// read as a success.
struct Attempt {
  SQLRETURN rc = SQL_ERROR;
  std::vector<Diag> diags;
  double seconds = 0;
  // The state must be equal while the text need only contain part. An empty part is found at
  // position 0 of any text, so Has("28000") checks the state alone.
  bool Has(const std::string& state, const std::string& part = "") const {
    for (const Diag& d : diags)
      if (d.state == state && d.text.find(part) != std::string::npos) return true;
    return false;
  }
  std::string All() const {
    std::string s;
    for (const Diag& d : diags) s += d.state + " " + d.text + "\n";
    return s;
  }
};

Attempt Connect(const std::string& cs) {
  SQLHENV env = nullptr;
  SQLHDBC dbc = nullptr;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  // The version has to be set before a connection handle is allocated from the environment;
  // without it the driver manager refuses the allocation with a sequence error.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  Attempt a;
  const auto start = Clock::now();
  a.rc = SQLDriverConnect(dbc, nullptr, (SQLCHAR*)cs.c_str(), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  // Taken right after the connect returns, so the time covers failover and retry waits but not
  // reading diagnostics or disconnecting.
  a.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Read before anything else is called on dbc: a later call on the handle clears its records, and
  // freeing it discards them.
  for (const marl::test::DiagRecord& d : marl::test::DiagRecords(SQL_HANDLE_DBC, dbc))
    a.diags.push_back({d.state, d.text});
  // An open connection must be closed first, since SQLFreeHandle refuses a connection handle that
  // is still connected.
  if (SQL_SUCCEEDED(a.rc)) SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return a;
}

using marl::test::ClosedPort;

// A server that accepts every connection and closes it at once, counting
// them: each login attempt fails as a lost link.
class DroppingServer {
 public:
  DroppingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 from the zeroed address, so the system picks a free one; getsockname
    // below reads back which.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Listening starts before the constructor returns, so a client may connect at once: the system
    // queues the connection until the thread accepts it.
    listen(fd_, 16);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        // The wait ends after 50 ms even without a client, so that stop_ is looked at again. A
        // plain blocking accept would leave the destructor waiting in join.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          // Counted before the close: once the client sees the link drop, accepted() already
          // includes that connection, and tests can read it as soon as Connect returns.
          ++accepted_;
          close(c);
        }
      }
    });
  }
  ~DroppingServer() {
    // The order matters: the flag ends the loop, join waits for it, and only then is the socket
    // closed, so the thread never polls a closed descriptor.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The string ends in a semicolon, so callers append further keywords directly.
std::string Base(int port, const std::string& password = "pw") {
  return "DRIVER={marl27};ADDRESS=127.0.0.1," + std::to_string(port) + ";UID=sa;PWD=" + password + ";";
}

// Each entry is quoted because the address itself contains a comma, the same character that
// separates entries. For ports 5000 and 5001 the list holds two Address entries with one comma
// between them, and the result ends in ");" ready for more keywords.
std::string Alternates(const std::vector<int>& ports) {
  std::string s = "AlternateServers=(";
  for (size_t i = 0; i < ports.size(); ++i)
    s += (i ? "," : "") + std::string("Address=\"127.0.0.1,") + std::to_string(ports[i]) + "\"";
  return s + ");";
}

// Asks the server's own log rather than the client, so it also shows a login that the client never
// reported.
bool LoggedIn(const marl::test::Emulator& emu) { return emu.RequestLog().find("login") != std::string::npos; }

TEST(Failover, UnreachablePrimaryFailsOverToAlternate) {
  marl::test::Emulator emu{std::vector<std::string>{}};
  // With balancing off the primary is tried first. Otherwise the connect could start at the
  // alternate, succeed at once and leave no failover notice to check.
  Attempt a = Connect(Base(ClosedPort()) + Alternates({emu.port()}) + "LoadBalancing=0;");
  ASSERT_TRUE(SQL_SUCCEEDED(a.rc)) << a.All();
  EXPECT_TRUE(a.Has("01000", "failing over")) << a.All();
  EXPECT_TRUE(LoggedIn(emu));
}

TEST(Failover, FirstServerThatAnswersIsUsedWithoutNotice) {
  marl::test::Emulator primary{std::vector<std::string>{}}, alternate{std::vector<std::string>{}};
  Attempt a = Connect(Base(primary.port()) + Alternates({alternate.port()}) + "LoadBalancing=0;");
  ASSERT_TRUE(SQL_SUCCEEDED(a.rc)) << a.All();
  EXPECT_FALSE(a.Has("01000", "failing over")) << a.All();
  EXPECT_TRUE(LoggedIn(primary));
  EXPECT_FALSE(LoggedIn(alternate));
}

TEST(Failover, RefusedLoginDoesNotFailOver) {
  marl::test::Emulator primary({"--user", "sa:pw"});
  marl::test::Emulator alternate{std::vector<std::string>{}};
  // The alternate would accept any login it got, and the retry keywords make a wrongly started
  // round visible as a five second wait.
  Attempt a = Connect(Base(primary.port(), "wrong") + Alternates({alternate.port()}) +
                      "LoadBalancing=0;ConnectionRetryCount=3;ConnectionRetryDelay=5;");
  EXPECT_EQ(a.rc, SQL_ERROR);
  EXPECT_TRUE(a.Has("28000")) << a.All();
  EXPECT_FALSE(LoggedIn(alternate));
  // One retry round would wait five seconds; a slow machine takes far less.
  EXPECT_LT(a.seconds, 4.0) << "no retry round waited";
}

TEST(Failover, LoadBalancingStillReachesTheServerThatAnswers) {
  marl::test::Emulator emu{std::vector<std::string>{}};
  DroppingServer dropping;
  // Whatever entry a round starts at, it visits every entry once.
  for (int i = 0; i < 3; ++i) {
    Attempt a = Connect(Base(ClosedPort()) + Alternates({dropping.port(), emu.port()}));
    EXPECT_TRUE(SQL_SUCCEEDED(a.rc)) << a.All();
  }
}

TEST(Failover, LoadBalancingMovesThroughTheList) {
  // Each connect starts one step further along the list: of any three
  // connects in a row, two start at different servers.
  for (const char* on : {"LoadBalancing=Yes;", "LoadBalancing=1;", "LoadBalancing=on;", ""}) {
    SCOPED_TRACE(on);
    // New servers for each spelling, so their logs start empty and a login from an earlier
    // spelling cannot satisfy the checks.
    marl::test::Emulator first{std::vector<std::string>{}}, second{std::vector<std::string>{}};
    for (int i = 0; i < 3; ++i) {
      Attempt a = Connect(Base(first.port()) + Alternates({second.port()}) + on);
      EXPECT_TRUE(SQL_SUCCEEDED(a.rc)) << a.All();
    }
    EXPECT_TRUE(LoggedIn(first));
    EXPECT_TRUE(LoggedIn(second));
  }
  // Off in every spelling: always the primary first.
  for (const char* off : {"LoadBalancing=NO;", "LoadBalancing=false;", "LoadBalancing=Off;"}) {
    SCOPED_TRACE(off);
    marl::test::Emulator first{std::vector<std::string>{}}, second{std::vector<std::string>{}};
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(SQL_SUCCEEDED(Connect(Base(first.port()) + Alternates({second.port()}) + off).rc));
    EXPECT_FALSE(LoggedIn(second));
  }
}

TEST(Failover, UnknownYesNoValueKeepsTheDefaultWithAWarning) {
  marl::test::Emulator emu{std::vector<std::string>{}};
  Attempt a = Connect(Base(emu.port()) + "LoadBalancing=sometimes;QuotedId=maybe;");
  // The exact code is compared, not just success: a plain SQL_SUCCESS would mean that the warnings
  // were not announced.
  EXPECT_EQ(a.rc, SQL_SUCCESS_WITH_INFO) << a.All();
  EXPECT_TRUE(a.Has("01S00", "LoadBalancing=sometimes")) << a.All();
  EXPECT_TRUE(a.Has("01S00", "QuotedId=maybe")) << a.All();
  // QuotedId kept its default (on): the session is not switched off.
  EXPECT_EQ(emu.RequestLog().find("quoted_identifier off"), std::string::npos) << emu.RequestLog();
}

TEST(Failover, RetryRoundsAreCountedAndSpaced) {
  // There is one server per case, so attempts equals rounds: the first plus the retries. A count
  // of 2 gives 3 connections. The lower limit of 0.9 leaves some slack for a one second delay, and
  // the upper limit of 0.9 catches a wait where none is due.
  struct Case {
    const char* name;
    std::string keywords;
    int attempts;
    double minSeconds, maxSeconds;
  } cases[] = {
      {"no retry keywords", "", 1, 0, 1},
      {"two more rounds without delay", "ConnectionRetryCount=2;", 3, 0, 1},
      {"one more round a second later", "ConnectionRetryCount=1;ConnectionRetryDelay=1;", 2, 0.9, 3},
      {"negative count means no retry", "ConnectionRetryCount=-1;ConnectionRetryDelay=1;", 1, 0, 0.9},
      {"negative delay does not wait", "ConnectionRetryCount=1;ConnectionRetryDelay=-5;", 2, 0, 0.9},
      {"count that is not a number", "ConnectionRetryCount=many;", 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case starts the count at zero.
    DroppingServer dropping;
    Attempt a = Connect(Base(dropping.port()) + c.keywords);
    EXPECT_EQ(a.rc, SQL_ERROR);
    EXPECT_TRUE(a.Has("08S01") || a.Has("08001")) << a.All();
    EXPECT_EQ(dropping.accepted(), c.attempts);
    EXPECT_GE(a.seconds, c.minSeconds);
    EXPECT_LT(a.seconds, c.maxSeconds);
  }
}

TEST(Failover, EveryServerOfEveryRoundIsTried) {
  DroppingServer first, second;
  Attempt a = Connect(Base(first.port()) + Alternates({second.port()}) +
                      "LoadBalancing=0;ConnectionRetryCount=1;");
  EXPECT_EQ(a.rc, SQL_ERROR);
  // Two servers in two rounds, the first and one retry, make four attempts: two on each server.
  EXPECT_EQ(first.accepted(), 2);
  EXPECT_EQ(second.accepted(), 2);
  // Only the last attempt's failure is left to read.
  EXPECT_FALSE(a.diags.empty());
  // Four attempts failed, so records kept from all of them would exceed this limit.
  EXPECT_LE(a.diags.size(), 2u) << a.All();
}

TEST(Failover, MalformedListIsRefusedBeforeAnyAttempt) {
  marl::test::Emulator emu{std::vector<std::string>{}};
  // A well-formed quoted address of a running server, so in the cases that use it only the
  // surrounding syntax is wrong.
  const std::string ok = "\"127.0.0.1," + std::to_string(emu.port()) + "\"";
  struct Case {
    std::string list;
    // An empty string is found in any message, so the case without a closing parenthesis checks
    // only the state and the general wording.
    const char* named;  // the part the message names
  } cases[] = {
      {"Address=" + ok, "Address="},                       // no opening parenthesis
      {"(Host=" + ok + ")", "Host"},                       // unknown key
      {"(Address=" + ok + ":Address=" + ok + ")", "Address"},  // key given twice
      {"(Address=\"127.0.0.1)", "\"127.0.0.1)"},           // unterminated quote
      {"(Address=" + ok, ""},                              // no closing parenthesis
      {"(Address=)", ")"},                                 // empty value
      {"(ADDR=" + ok + " junk)", "junk)"},                 // text after a value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    Attempt a = Connect(Base(emu.port()) + "AlternateServers=" + c.list + ";");
    EXPECT_EQ(a.rc, SQL_ERROR);
    // Must stop the test here, since the checks below index the first record.
    ASSERT_FALSE(a.diags.empty());
    EXPECT_EQ(a.diags[0].state, "HY000") << a.All();
    EXPECT_NE(a.diags[0].text.find("alternate server list"), std::string::npos) << a.All();
    EXPECT_NE(a.diags[0].text.find(c.named), std::string::npos) << a.All();
  }
  // Checked once after all cases: the primary was reachable each time, so a list that was merely
  // ignored would have left a login in the log.
  EXPECT_FALSE(LoggedIn(emu));
}

TEST(Failover, ShortKeyAndBlanksAreAccepted) {
  marl::test::Emulator emu{std::vector<std::string>{}};
  // Blanks stand around the key, the equals sign and the quoted value, and also after the port
  // inside the quotes. The primary is closed, so the connect succeeds only if the alternate was
  // parsed correctly.
  Attempt a = Connect(Base(ClosedPort()) + "AlternateServers=( ADDR = \"127.0.0.1," +
                      std::to_string(emu.port()) + "  \" );LoadBalancing=0;");
  ASSERT_TRUE(SQL_SUCCEEDED(a.rc)) << a.All();
  EXPECT_TRUE(LoggedIn(emu));
}

}  // namespace
