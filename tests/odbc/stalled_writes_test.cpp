// Writes to a server that stops reading, and a connect whose session setup
// is never answered, end in bounded time: a request the server stops
// taking part-way ends at the query time-out, else the connection
// time-out, counted from the last bytes taken (HYT00), or, without one,
// within the wait for the attention's answer after SQLCancel (08S01 with
// HY008, the link given up: no attention can follow half a packet), and
// SQLCancel itself returns at once; the login time-out bounds the connect,
// session setup included. TDS 7.0 and 4.2, driver-manager threading 1
// and 0. Should a call outlive its bound by far, a watchdog stops the
// emulator, which ends the call, so that the failure is reported instead
// of hanging the run.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "blocked_thread.h"
#include "emulator_session.h"

namespace {

using marl::test::Emulator;
using marl::test::Session;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

bool LinkDead(SQLHDBC dbc) {
  SQLUINTEGER dead = 0;
  return SQLGetConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr) == SQL_SUCCESS && dead == SQL_CD_TRUE;
}

// Stops the emulator when the call under test has not returned in time.
class Watchdog {
 public:
  Watchdog(Emulator& emu, seconds limit) : thread_([this, &emu, limit] {
    std::unique_lock<std::mutex> lock(m_);
    if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
      fired_ = true;
      emu.Stop();
    }
  }) {}
  // The call returned: true when it did so by itself.
  bool Finish() {
    {
      std::lock_guard<std::mutex> lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    return !fired_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false, fired_ = false;
  std::thread thread_;
};

struct WriteCase {
  const char* driver;
  bool tds42;
  int queryTimeout;           // 0: none
  int connectionTimeout = 0;  // 0: none; without either the call is cancelled from another thread
  int Bound() const { return queryTimeout > 0 ? queryTimeout : connectionTimeout; }
};

void PrintTo(const WriteCase& c, std::ostream* os) {
  *os << c.driver << (c.tds42 ? " TDS 4.2" : " TDS 7.0") << " query time-out " << c.queryTimeout
      << " connection time-out " << c.connectionTimeout;
}

class StalledRequest : public testing::TestWithParam<WriteCase> {};

// A statement of some megabytes, more than the socket buffers hold, to a
// server that reads its first packet and no more.
TEST_P(StalledRequest, EndsAtTheTimeOutOrSoonAfterACancel) {
  const WriteCase& c = GetParam();
  // Requests of up to 16 packets pass (the session setup at TDS 4.2).
  std::vector<std::string> args = {"--stall-partial", "--stall-packets", "16", "--events"};
  if (c.tds42) args.insert(args.end(), {"--refuse-login7", "--version", "6.5"});
  Emulator emu(args);
  Session s;
  s.Open(emu.ConnectionString(c.driver));
  ASSERT_TRUE(s.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
  if (c.queryTimeout > 0) {
    ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(s.stmt, SQL_ATTR_QUERY_TIMEOUT,
                                          reinterpret_cast<SQLPOINTER>(SQLULEN(c.queryTimeout)), 0));
  }
  if (c.connectionTimeout > 0) {
    ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttr(s.dbc, SQL_ATTR_CONNECTION_TIMEOUT,
                                             reinterpret_cast<SQLPOINTER>(SQLULEN(c.connectionTimeout)), 0));
  }
  emu.DrainEvents();
  const std::string text = "select '" + std::string(6'000'000, 'x') + "'";

  // The server stops reading once it has said "partial"; once the caller
  // sleeps in the kernel the socket takes no more.
  const pid_t caller = gettid();
  Clock::time_point stalledAt{}, cancelledAt{};
  milliseconds cancelTook(99'000);
  SQLRETURN cancelResult = SQL_ERROR;
  std::thread watcher([&] {
    for (std::string line = emu.ReadLine(30000); !line.empty() && line != "partial"; line = emu.ReadLine(30000)) {
    }
    EXPECT_TRUE(marl::test::WaitUntilBlocked(caller));
    stalledAt = Clock::now();
    if (c.Bound() > 0) return;
    cancelledAt = Clock::now();
    cancelResult = SQLCancel(s.stmt);
    cancelTook = std::chrono::duration_cast<milliseconds>(Clock::now() - cancelledAt);
  });
  Watchdog watchdog(emu, seconds(60));
  const SQLRETURN rc = s.Exec(text);
  const auto ended = Clock::now();
  const bool byItself = watchdog.Finish();
  watcher.join();
  ASSERT_TRUE(byItself) << "the call still waited after 60 s";
  EXPECT_EQ(SQL_ERROR, rc);
  const std::string states = s.States();
  if (c.Bound() > 0) {
    // The time-out counts from the last bytes the socket took. Those may
    // go up to one wait slice (a second) after the caller first sleeps:
    // the kernel does not always wake a writer for the room it makes as
    // the server's buffer fills, and the room is found when the slice
    // ends. The call ends the time-out after them, not a slice later
    // still.
    EXPECT_EQ("HYT00", states.substr(0, 5)) << states;
    EXPECT_GE(ended - stalledAt, seconds(c.Bound()) - milliseconds(200));
    EXPECT_LT(ended - stalledAt, seconds(c.Bound() + 1) + milliseconds(500));
  } else {
    EXPECT_EQ(SQL_SUCCESS, cancelResult);
    EXPECT_LT(cancelTook, seconds(2)) << "SQLCancel waited";
    EXPECT_EQ("08S01", states.substr(0, 5)) << states;
    EXPECT_NE(std::string::npos, states.find("HY008")) << states;
    // The server has ten seconds to take the rest and the attention.
    EXPECT_LT(ended - cancelledAt, seconds(10 + 4));
  }
  EXPECT_TRUE(LinkDead(s.dbc));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StalledRequest,
    testing::Values(WriteCase{"marl27", false, 3}, WriteCase{"marl27", false, 0}, WriteCase{"marl27", true, 3},
                    WriteCase{"marl27", true, 0}, WriteCase{marl::test::kDriverAtLevel0, false, 0},
                    WriteCase{marl::test::kDriverAtLevel0, true, 0},
                    WriteCase{marl::test::kDriverAtLevel0, false, 3}, WriteCase{"marl27", false, 0, 4},
                    WriteCase{"marl27", true, 0, 4}));

// A server that answers the login and never the session-setup batch after
// it: the connect ends at the login time-out with HYT00.
const char* kSilentSetupScript = R"js({"default": "sql", "rules": [
    {"match": {"type": "query", "contains": "syscharsets"}, "hang": true}]})js";

struct SetupCase {
  const char* driver;
  bool tds42;
};

void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.driver << (c.tds42 ? " TDS 4.2" : " TDS 7.0"); }

class SilentSessionSetup : public testing::TestWithParam<SetupCase> {};

TEST_P(SilentSessionSetup, LoginTimeOutEndsTheConnect) {
  const SetupCase& c = GetParam();
  std::vector<std::string> args;
  if (c.tds42) args.insert(args.end(), {"--refuse-login7", "--version", "6.5"});
  auto emu = Emulator::WithScript(kSilentSetupScript, args);
  constexpr int kLoginTimeout = 3;
  Session s;
  s.Allocate();
  ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttr(s.dbc, SQL_ATTR_LOGIN_TIMEOUT,
                                           reinterpret_cast<SQLPOINTER>(SQLULEN(kLoginTimeout)), 0));
  Watchdog watchdog(emu, seconds(40));
  const auto start = Clock::now();
  const SQLRETURN rc = s.Connect(emu.ConnectionString(c.driver));
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(watchdog.Finish()) << "the connect still waited after 40 s";
  EXPECT_EQ(SQL_ERROR, rc);
  std::string states;
  for (const auto& r : marl::test::DiagRecords(SQL_HANDLE_DBC, s.dbc)) states += r.state + " ";
  EXPECT_EQ("HYT00", states.substr(0, 5)) << states;
  EXPECT_GE(elapsed, seconds(kLoginTimeout) - milliseconds(200));
  EXPECT_LT(elapsed, seconds(kLoginTimeout + 3));
}

INSTANTIATE_TEST_SUITE_P(Cases, SilentSessionSetup,
                         testing::Values(SetupCase{"marl27", false}, SetupCase{"marl27", true},
                                         SetupCase{marl::test::kDriverAtLevel0, false}));

}  // namespace
