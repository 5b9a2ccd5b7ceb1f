// Waits on a server that never lets go end in bounded time: a reply of
// endless header-only packets ends at the query time-out or soon after a
// cancel; a server that ignores the attention and keeps sending rows is
// given up soon after the cancel's wait; the connection time-out bounds
// fetches and connection requests (not a query's execution) on a server
// that stops answering; a cancel ends a call waiting on a server that has
// fallen silent; the answer to a request abandoned part-way is awaited no
// longer than a read's bound.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blocked_thread.h"
#include "emulator_session.h"

namespace {

using marl::test::Emulator;
using marl::test::Session;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

const char* kEndlessScript = R"js({"default": "sql", "rules": [
    {"match": {"type": "query", "contains": "empty_packets"}, "reply": [], "forever": []},
    {"match": {"type": "query", "contains": "endless_rows"},
     "reply": [{"columns": [{"name": "a", "type": "int"}]}, {"row": [1]}], "forever": [{"row": [2]}]}]})js";

long MaxResidentKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

bool LinkDead(Session& s) {
  SQLUINTEGER dead = 0;
  return SQLGetConnectAttr(s.dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr) == SQL_SUCCESS &&
         dead == SQL_CD_TRUE;
}

// Packets without payload and without end of message, without end: the
// query time-out counts across them, the unanswered attention gives the
// link up, and memory stays flat.
TEST(EndlessEmptyPackets, QueryTimeOutEndsTheCall) {
  auto emu = Emulator::WithScript(kEndlessScript);
  Session s(emu);
  ASSERT_TRUE(s.connected);
  ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(s.stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(2), 0));
  const long rssBefore = MaxResidentKb();
  const auto start = Clock::now();
  EXPECT_EQ(SQL_ERROR, s.Exec("select empty_packets"));
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ("HYT00", s.State()) << s.States();
  EXPECT_GE(elapsed, seconds(2));
  EXPECT_LT(elapsed, seconds(2 + 2 + 5)) << "time-out, then the wait for the attention's answer";
  EXPECT_LT(MaxResidentKb() - rssBefore, 64 * 1024);
  EXPECT_TRUE(LinkDead(s));
}

// The same reply without any time-out: a cancel from another thread ends
// it once the server has had its ten seconds to answer the attention, at
// the driver manager's threading levels 1 and 0.
TEST(EndlessEmptyPackets, CancelFromAnotherThreadEndsTheCall) {
  for (const char* driver : {"marl27", "marl27-level0"}) {
    SCOPED_TRACE(driver);
    auto emu = Emulator::WithScript(kEndlessScript, {"--events"});
    Session s;
    s.Open(emu.ConnectionString(driver));
    ASSERT_TRUE(s.connected);
    emu.DrainEvents();
    SQLRETURN cancelResult = SQL_ERROR;
    std::thread canceller([&] {
      if (!emu.WaitForRequest("batch").empty()) cancelResult = SQLCancel(s.stmt);
    });
    const auto start = Clock::now();
    const SQLRETURN rc = s.Exec("select empty_packets");
    const auto elapsed = Clock::now() - start;
    canceller.join();
    EXPECT_EQ(SQL_SUCCESS, cancelResult);
    EXPECT_EQ(SQL_ERROR, rc);
    const std::string states = s.States();
    EXPECT_EQ("08S01", states.substr(0, 5)) << states;
    EXPECT_NE(std::string::npos, states.find("HY008")) << states;
    EXPECT_LT(elapsed, seconds(10 + 6));
    EXPECT_TRUE(LinkDead(s));
  }
}

// Rows after rows, the attention ignored: closing the statement waits no
// longer than the cancel's wait (the query time-out held to 2..10 s, 10 s
// without one), then gives the link up with 08S01.
TEST(EndlessRowsAfterAttention, CloseGivesTheLinkUpAfterTheCancelWait) {
  struct Case {
    int queryTimeout;
    int wait;  // seconds the server has to answer the attention
  } cases[] = {{2, 2}, {0, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE("query time-out " + std::to_string(c.queryTimeout));
    auto emu = Emulator::WithScript(kEndlessScript);
    Session s(emu);
    ASSERT_TRUE(s.connected);
    ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(s.stmt, SQL_ATTR_QUERY_TIMEOUT,
                                          reinterpret_cast<SQLPOINTER>(SQLULEN(c.queryTimeout)), 0));
    ASSERT_EQ(SQL_SUCCESS, s.Exec("select endless_rows")) << s.Diag();
    ASSERT_EQ(SQL_SUCCESS, SQLFetch(s.stmt)) << s.Diag();
    const auto start = Clock::now();
    EXPECT_EQ(SQL_ERROR, SQLFreeStmt(s.stmt, SQL_CLOSE));
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ("08S01", s.State()) << s.States();
    EXPECT_GE(elapsed, seconds(c.wait) - std::chrono::milliseconds(100));
    EXPECT_LT(elapsed, seconds(c.wait + 6));
    EXPECT_TRUE(LinkDead(s));
  }
}

// A connection time-out of 2 s, no query time-out. The server answers an
// execution after 4 s (the query time-out governs executions: none here),
// holds the rest of a result (the fetch times out, the attention is
// answered and the link stays), and never answers a commit (HYT00, the
// link given up).
const char* kStoppingScript = R"js({"default": "sql", "rules": [
    {"match": {"type": "query", "contains": "slow_answer"}, "delay": 4,
     "reply": [{"columns": [{"name": "a", "type": "int"}]}, {"row": [7]},
               {"done": {"status": 16, "cmd": 193, "count": 1}}]},
    {"match": {"type": "query", "contains": "held_rows"}, "hold": [2],
     "reply": [{"columns": [{"name": "a", "type": "int"}]}, {"row": [1]}, {"row": [2]},
               {"done": {"status": 16, "cmd": 193, "count": 2}}]},
    {"match": {"type": "query", "contains": "COMMIT"}, "hang": true}]})js";

TEST(ConnectionTimeOut, BoundsRequestsOtherThanAQuerysExecution) {
  auto emu = Emulator::WithScript(kStoppingScript);
  Session s(emu);
  ASSERT_TRUE(s.connected);
  ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttr(s.dbc, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(2), 0));

  auto start = Clock::now();
  ASSERT_EQ(SQL_SUCCESS, s.Exec("select slow_answer")) << s.Diag();
  EXPECT_GE(Clock::now() - start, seconds(4));
  SQLINTEGER v = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(s.stmt)) << s.Diag();
  EXPECT_EQ(SQL_SUCCESS, SQLGetData(s.stmt, 1, SQL_C_LONG, &v, 0, nullptr));
  EXPECT_EQ(7, v);
  SQLFreeStmt(s.stmt, SQL_CLOSE);

  ASSERT_EQ(SQL_SUCCESS, s.Exec("select held_rows")) << s.Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(s.stmt)) << s.Diag();
  start = Clock::now();
  EXPECT_EQ(SQL_ERROR, SQLFetch(s.stmt));
  auto elapsed = Clock::now() - start;
  EXPECT_EQ("HYT00", s.State()) << s.States();
  EXPECT_GE(elapsed, seconds(2));
  EXPECT_LT(elapsed, seconds(2 + 6));
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  EXPECT_TRUE(s.Usable()) << s.Diag();
  SQLFreeStmt(s.stmt, SQL_CLOSE);

  ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttr(s.dbc, SQL_ATTR_AUTOCOMMIT,
                                           reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0));
  ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("select 1"))) << s.Diag();
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  start = Clock::now();
  EXPECT_EQ(SQL_ERROR, SQLEndTran(SQL_HANDLE_DBC, s.dbc, SQL_COMMIT));
  elapsed = Clock::now() - start;
  const auto records = marl::test::DiagRecords(SQL_HANDLE_DBC, s.dbc);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ("HYT00", records[0].state);
  EXPECT_GE(elapsed, seconds(2));
  EXPECT_LT(elapsed, seconds(2 + 2 + 6)) << "time-out, then the wait for the attention's answer";
  EXPECT_TRUE(LinkDead(s));
}

// Switching the catalog on a server that stops answering or drops the
// link: the time-out and the lost link keep their own states (a pool looks
// for 08S01 to drop a dead connection); only a name the server refuses is
// HY024.
const char* kCatalogScript = R"js({"default": "sql", "rules": [
    {"match": {"type": "query", "contains": "silent_db"}, "hang": true},
    {"match": {"type": "query", "contains": "dropped_db"}, "drop": "before"}]})js";

TEST(CatalogSwitch, KeepsTheStateOfATimeOutOrALostLink) {
  const struct {
    const char* name;
    const char* state;
    bool dead;  // the link given up
  } cases[] = {{"silent_db", "HYT00", true}, {"dropped_db", "08S01", true}, {"no_such_db", "HY024", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto emu = Emulator::WithScript(kCatalogScript);
    Session s(emu);
    ASSERT_TRUE(s.connected);
    ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttr(s.dbc, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(2), 0));
    const auto start = Clock::now();
    EXPECT_EQ(SQL_ERROR, SQLSetConnectAttr(s.dbc, SQL_ATTR_CURRENT_CATALOG, (SQLCHAR*)c.name, SQL_NTS));
    EXPECT_LT(Clock::now() - start, seconds(2 + 2 + 6)) << "time-out, then the wait for the attention's answer";
    std::string states;
    for (const auto& r : marl::test::DiagRecords(SQL_HANDLE_DBC, s.dbc)) states += r.state + " ";
    EXPECT_NE(std::string::npos, states.find(c.state)) << states;
    if (std::string(c.state) != "HY024") {
      EXPECT_EQ(std::string::npos, states.find("HY024")) << states;
    }
    EXPECT_EQ(c.dead, LinkDead(s));
  }
}

// A server that completes the login and then falls silent, reading and
// ignoring everything, attentions too: before any reply, or after the first
// row of a result. A cancel from another thread ends the call waiting on it
// once the server has had the cancel's wait to answer (the query time-out,
// else the connection time-out, held to 2..10 s; 10 s without one), with
// the link given up, at the driver manager's threading levels 1 and 0,
// whatever time-out the call itself waits under.
const char* kSilentScript = R"js({"default": "sql", "rules": [
    {"match": {"type": "query", "contains": "silent_execution"}, "hang": true},
    {"match": {"type": "query", "contains": "silent_rows"}, "hang": "after",
     "reply": [{"columns": [{"name": "a", "type": "int"}]}, {"row": [1]}]}]})js";

struct SilentCase {
  const char* driver;
  int connectionTimeout;  // 0: none
  bool fetch;             // the waiting call is a fetch, else the execution
  int queryTimeout = 0;   // 0: none
};

void PrintTo(const SilentCase& c, std::ostream* os) {
  *os << c.driver << (c.fetch ? " fetch" : " execute") << " connection time-out " << c.connectionTimeout
      << " query time-out " << c.queryTimeout;
}

class SilentServer : public testing::TestWithParam<SilentCase> {};

TEST_P(SilentServer, CancelFromAnotherThreadEndsTheWaitingCall) {
  const SilentCase& c = GetParam();
  const int bound = c.queryTimeout > 0 ? c.queryTimeout : c.connectionTimeout;
  const int wait = bound > 0 ? std::clamp(bound, 2, 10) : 10;
  auto emu = Emulator::WithScript(kSilentScript, {"--events"});
  Session s;
  s.Open(emu.ConnectionString(c.driver));
  ASSERT_TRUE(s.connected) << s.Diag();
  if (c.connectionTimeout > 0) {
    ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttr(s.dbc, SQL_ATTR_CONNECTION_TIMEOUT,
                                             reinterpret_cast<SQLPOINTER>(SQLULEN(c.connectionTimeout)), 0));
  }
  if (c.queryTimeout > 0) {
    ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(s.stmt, SQL_ATTR_QUERY_TIMEOUT,
                                          reinterpret_cast<SQLPOINTER>(SQLULEN(c.queryTimeout)), 0));
  }
  if (c.fetch) {
    ASSERT_EQ(SQL_SUCCESS, s.Exec("select silent_rows")) << s.Diag();
    ASSERT_EQ(SQL_SUCCESS, SQLFetch(s.stmt)) << s.Diag();
  }
  emu.DrainEvents();

  // The canceller acts once the call waits in the kernel; should the call
  // outlive the cancel's wait by far, it stops the emulator, which ends the
  // call, so that the failure is reported instead of hanging the test.
  std::mutex m;
  std::condition_variable cv;
  bool returned = false, stuck = false;
  SQLRETURN cancelResult = SQL_ERROR;
  Clock::time_point cancelledAt{};
  const pid_t caller = gettid();
  std::thread canceller([&] {
    if (!c.fetch) {
      EXPECT_NE("", emu.WaitForRequest("batch"));
    }
    EXPECT_TRUE(marl::test::WaitUntilBlocked(caller));
    cancelledAt = Clock::now();
    cancelResult = SQLCancel(s.stmt);
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, seconds(wait + 20), [&] { return returned; })) {
      stuck = true;
      emu.Stop();
    }
  });
  const SQLRETURN rc = c.fetch ? SQLFetch(s.stmt) : s.Exec("select silent_execution");
  const auto ended = Clock::now();
  {
    std::lock_guard<std::mutex> lock(m);
    returned = true;
  }
  cv.notify_all();
  canceller.join();
  ASSERT_FALSE(stuck) << "the call still waited " << wait + 20 << " s after the cancel";
  EXPECT_EQ(SQL_SUCCESS, cancelResult);
  EXPECT_EQ(SQL_ERROR, rc);
  const std::string states = s.States();
  EXPECT_EQ("08S01", states.substr(0, 5)) << states;
  EXPECT_NE(std::string::npos, states.find("HY008")) << states;
  const auto waited = ended - cancelledAt;
  EXPECT_GE(waited, seconds(wait) - std::chrono::milliseconds(200));
  EXPECT_LT(waited, seconds(wait + 4));
  EXPECT_TRUE(LinkDead(s));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SilentServer,
    testing::Values(SilentCase{"marl27", 0, false}, SilentCase{"marl27", 0, true},
                    SilentCase{"marl27", 3, false}, SilentCase{"marl27", 3, true},
                    SilentCase{marl::test::kDriverAtLevel0, 0, false}, SilentCase{marl::test::kDriverAtLevel0, 0, true},
                    SilentCase{marl::test::kDriverAtLevel0, 3, false},
                    SilentCase{marl::test::kDriverAtLevel0, 3, true},
                    // A time-out far beyond the cancel's wait does not
                    // hold the call: the wait for the attention's answer
                    // ends it.
                    SilentCase{"marl27", 0, false, 20}, SilentCase{"marl27", 30, true},
                    SilentCase{marl::test::kDriverAtLevel0, 0, false, 45},
                    SilentCase{marl::test::kDriverAtLevel0, 30, true}));

// A parameter array whose set 2900 of 3000 holds a value that cannot be
// converted: about 1 MB of the request is on the wire when it fails, so
// the driver ends the message with the ignore bit and reads the server's
// answer, which never comes. That read is bounded like any other (the
// query time-out, else the connection time-out, else the wait an
// attention's answer gets), then the link is given up with 08S01; a new
// connection works. At the driver manager's threading levels 1 and 0.
const char* kIgnoredUnansweredScript = R"js({"default": "sql", "rules": [
    {"match": {"type": "ignored"}, "hang": true}]})js";

struct AbandonCase {
  const char* driver;
  int queryTimeout;       // 0: none
  int connectionTimeout;  // 0: none
  int bound;              // seconds the answer is waited for
};

void PrintTo(const AbandonCase& c, std::ostream* os) {
  *os << c.driver << " query time-out " << c.queryTimeout << " connection time-out " << c.connectionTimeout;
}

class UnansweredAbandon : public testing::TestWithParam<AbandonCase> {};

TEST_P(UnansweredAbandon, ReadOfTheAnswerIsBoundedAndTheLinkGivenUp) {
  const AbandonCase& c = GetParam();
  auto emu = Emulator::WithScript(kIgnoredUnansweredScript);
  Session s;
  s.Open(emu.ConnectionString(c.driver));
  ASSERT_TRUE(s.connected) << s.Diag();
  ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("create table #s (id int, name varchar(400))"))) << s.Diag();
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  if (c.connectionTimeout > 0) {
    ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttr(s.dbc, SQL_ATTR_CONNECTION_TIMEOUT,
                                             reinterpret_cast<SQLPOINTER>(SQLULEN(c.connectionTimeout)), 0));
  }
  if (c.queryTimeout > 0) {
    ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(s.stmt, SQL_ATTR_QUERY_TIMEOUT,
                                          reinterpret_cast<SQLPOINTER>(SQLULEN(c.queryTimeout)), 0));
  }
  constexpr size_t kSets = 3000;
  constexpr SQLLEN kWidth = 401;
  std::vector<char> numbers(kSets * 8), names(kSets * kWidth, 'n');
  std::vector<SQLLEN> ind(kSets, SQL_NTS);
  for (size_t i = 0; i < kSets; ++i) {
    std::snprintf(&numbers[i * 8], 8, "%zu", i);
    names[i * kWidth + kWidth - 1] = 0;
  }
  std::snprintf(&numbers[2900 * 8], 8, "12x");
  SQLSetStmtAttr(s.stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN(kSets)), 0);
  SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_INTEGER, 0, 0, numbers.data(), 8, ind.data());
  SQLBindParameter(s.stmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 400, 0, names.data(), kWidth, ind.data());

  // Should the call outlive its bound by far, the emulator is stopped,
  // which ends the call, so that the failure is reported.
  std::mutex m;
  std::condition_variable cv;
  bool returned = false, stuck = false;
  const int limit = c.bound + 30;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, seconds(limit), [&] { return returned; })) {
      stuck = true;
      emu.Stop();
    }
  });
  const auto start = Clock::now();
  const SQLRETURN rc = s.Exec("insert into #s (id, name) values (?, ?)");
  const auto elapsed = Clock::now() - start;
  {
    std::lock_guard<std::mutex> lock(m);
    returned = true;
  }
  cv.notify_all();
  watchdog.join();
  ASSERT_FALSE(stuck) << "the call still waited after " << limit << " s";
  EXPECT_EQ(SQL_ERROR, rc);
  const std::string states = s.States();
  EXPECT_NE(std::string::npos, states.find("22018")) << states;
  EXPECT_NE(std::string::npos, states.find("08S01")) << states;
  EXPECT_GE(elapsed, seconds(c.bound) - std::chrono::milliseconds(200));
  EXPECT_LT(elapsed, seconds(c.bound + 5));
  EXPECT_TRUE(LinkDead(s));
  Session again;
  again.Open(emu.ConnectionString(c.driver));
  ASSERT_TRUE(again.connected) << again.Diag();
  EXPECT_TRUE(again.Usable()) << again.Diag();
}

INSTANTIATE_TEST_SUITE_P(Cases, UnansweredAbandon,
                         testing::Values(AbandonCase{"marl27", 3, 3, 3}, AbandonCase{"marl27", 0, 4, 4},
                                         AbandonCase{"marl27", 0, 0, 10},
                                         AbandonCase{marl::test::kDriverAtLevel0, 3, 3, 3}));

}  // namespace
