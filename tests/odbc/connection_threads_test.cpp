// Several threads on one connection, as a hostile application uses it:
// statements and descriptors allocated and freed from eight threads at
// once; a statement per thread running the same query, where each thread
// gets its own row or "connection busy" and never another thread's data; a
// cancel from another thread while SQLPutData sends a long value, which must
// end the driver's own transaction; a cancel while a server cursor opens,
// which reports HY008 and leaves no cursor on the server. Each runs through
// the driver manager and on the driver loaded directly.
#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blocked_thread.h"
#include "emulator_session.h"
#include "odbc_calls.h"

namespace {

using marl::test::CallSession;
using marl::test::Emulator;
using marl::test::OdbcCalls;
using marl::test::U;
using Clock = std::chrono::steady_clock;

// Driver attribute that posts the driver message given as its value.
constexpr SQLINTEGER kAttrReportMessage = 37300;

class ThreadsOnOneConnection : public ::testing::TestWithParam<OdbcCalls> {
 protected:
  void SetUp() override { ASSERT_NE(GetParam().SQLAllocHandle, nullptr) << dlerror(); }
  const OdbcCalls& api() { return GetParam(); }
};

// Each round starts with a record on the connection (which every allocation
// clears) and lets eight threads allocate at once: a statement, an explicit
// descriptor made its row descriptor, both freed again.
TEST_P(ThreadsOnOneConnection, StatementsAndDescriptorsAllocatedAndFreedFromEightThreads) {
  Emulator emu{std::vector<std::string>{}};
  CallSession s(api(), emu);
  ASSERT_TRUE(s.connected);
  constexpr int kThreads = 8;
  std::atomic<bool> stop{false};
  std::atomic<long> failures{0}, allocations{0};
  std::barrier round(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        round.arrive_and_wait();
        if (stop) return;
        for (int i = 0; i < 4; ++i) {
          SQLHSTMT stmt = SQL_NULL_HSTMT;
          SQLHDESC desc = SQL_NULL_HDESC;
          if (!SQL_SUCCEEDED(api().SQLAllocHandle(SQL_HANDLE_STMT, s.dbc, &stmt)) ||
              !SQL_SUCCEEDED(api().SQLAllocHandle(SQL_HANDLE_DESC, s.dbc, &desc)) ||
              !SQL_SUCCEEDED(api().SQLSetStmtAttrW(stmt, SQL_ATTR_APP_ROW_DESC, desc, 0)))
            ++failures;
          if (stmt != SQL_NULL_HSTMT && api().SQLFreeHandle(SQL_HANDLE_STMT, stmt) != SQL_SUCCESS) ++failures;
          if (desc != SQL_NULL_HDESC && api().SQLFreeHandle(SQL_HANDLE_DESC, desc) != SQL_SUCCESS) ++failures;
          ++allocations;
        }
        round.arrive_and_wait();
      }
    });
  }
  const auto end = Clock::now() + std::chrono::milliseconds(1500);
  long rounds = 0;
  while (Clock::now() < end) {
    // A record for the allocations to clear.
    api().SQLSetConnectAttrW(s.dbc, kAttrReportMessage, reinterpret_cast<SQLPOINTER>(20199), 0);
    round.arrive_and_wait();
    round.arrive_and_wait();
    ++rounds;
  }
  stop = true;
  round.arrive_and_wait();
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(rounds, 10);
  EXPECT_EQ(s.Scalar("select 5"), 5) << "the connection still works";
}

// Threads that allocate statements the moment the connect returns. The
// connect answers with informational records ("Changed database context",
// "Changed language setting"), which the driver manager keeps on its
// connection handle and clears on every later call there; it takes its
// connection lock for that only when the driver's registration names a
// threading level. With the registration the tests share with the install
// (Threading = 1), a fresh connection per round for 3 s never crashes.
TEST(ThreadsRightAfterConnect, StatementsAllocatedFromEightThreadsThroughTheDriverManager) {
  Emulator emu{std::vector<std::string>{}};
  const std::u16string cs = U(emu.ConnectionString("marl27"));
  constexpr int kThreads = 8;
  const auto end = Clock::now() + std::chrono::seconds(3);
  long rounds = 0, withInfo = 0;
  std::atomic<long> failures{0};
  while (Clock::now() < end) {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
    std::u16string text = cs;
    const SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS,
                                           nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    ASSERT_TRUE(SQL_SUCCEEDED(rc)) << "connect failed";
    if (rc == SQL_SUCCESS_WITH_INFO) ++withInfo;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < 8; ++i) {
          SQLHSTMT stmt = SQL_NULL_HSTMT;
          if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) {
            ++failures;
            continue;
          }
          if (SQLFreeHandle(SQL_HANDLE_STMT, stmt) != SQL_SUCCESS) ++failures;
        }
      });
    }
    for (auto& t : threads) t.join();
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    ++rounds;
  }
  EXPECT_EQ(failures, 0);
  EXPECT_GT(rounds, 5);
  // The records the race is about: without them the test proves nothing.
  EXPECT_EQ(withInfo, rounds) << "the connect no longer answers with informational records";
}

// Every thread runs the same three-row query with its own value on a
// statement of its own and reads the first row. The driver serialises them
// on the one wire: a call either gets the thread's own value or fails with
// "connection busy", and the wire stays in step throughout.
TEST_P(ThreadsOnOneConnection, EachThreadGetsItsOwnRowOrConnectionBusy) {
  Emulator emu{std::vector<std::string>{}};
  CallSession s(api(), emu);
  ASSERT_TRUE(s.connected);
  constexpr int kThreads = 16;
  std::mutex outcomesLock;
  std::map<std::string, long> outcomes;
  std::atomic<long> wrongValues{0}, own{0};
  std::atomic<bool> go{false};
  const auto end = Clock::now() + std::chrono::seconds(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SQLHSTMT stmt = s.NewStatement();
      SQLINTEGER bound = 0;
      api().SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &bound, 0, nullptr);
      std::map<std::string, long> mine;
      go.wait(false);
      for (long i = 0; Clock::now() < end; ++i) {
        bound = SQLINTEGER(100000 * (t + 1) + i);
        const SQLRETURN rc = s.Exec(stmt, "select ? union all select 2 union all select 3");
        if (SQL_SUCCEEDED(rc)) {
          SQLINTEGER value = -1;
          const SQLRETURN f = api().SQLFetch(stmt);
          const SQLRETURN g = f == SQL_SUCCESS ? api().SQLGetData(stmt, 1, SQL_C_SLONG, &value, 0, nullptr) : f;
          if (g != SQL_SUCCESS) {
            ++mine["read failed: " + s.Diag(stmt)];
          } else if (value != bound) {
            ++wrongValues;
          } else {
            ++own;
          }
        } else {
          const std::string d = s.Diag(stmt);
          ++mine[d.rfind("HY000", 0) == 0 && d.find("busy") != std::string::npos ? "busy" : "error: " + d];
        }
        if (api().SQLFreeStmt(stmt, SQL_CLOSE) != SQL_SUCCESS) ++mine["close failed: " + s.Diag(stmt)];
      }
      api().SQLFreeHandle(SQL_HANDLE_STMT, stmt);
      std::lock_guard<std::mutex> lock(outcomesLock);
      for (const auto& [what, n] : mine) outcomes[what] += n;
    });
  }
  go = true;
  go.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrongValues, 0) << "a thread read another thread's row";
  EXPECT_GT(own, 0);
  for (const auto& [what, n] : outcomes) EXPECT_EQ(what, "busy") << n << " times";
  EXPECT_EQ(s.Scalar("select 6"), 6) << "the wire is in step";
}

// Long data on TDS 7 with a value of unknown length: SQLPutData asks the
// transaction level, begins the driver's transaction with the orphan text,
// then sends the piece. A cancel from a second thread at each of these
// exchanges ends the call with HY008 and ends what the driver began: no
// transaction stays open, so the application's next autocommit insert is
// kept.
struct PutDataStop {
  const char* label;
  const char* kind;  // the emulator's request kind to cancel at
  int occurrence;    // the how-manieth of that kind within SQLPutData
};

void PrintTo(const PutDataStop& p, std::ostream* os) { *os << p.label; }

class CancelDuringPutData : public ::testing::TestWithParam<std::tuple<OdbcCalls, PutDataStop>> {};

TEST_P(CancelDuringPutData, EndsTheDriversTransaction) {
  const OdbcCalls& api = std::get<0>(GetParam());
  const PutDataStop& at = std::get<1>(GetParam());
  ASSERT_NE(api.SQLAllocHandle, nullptr) << dlerror();
  char db[] = "/tmp/marl-putdata-XXXXXX";
  const int fd = mkstemp(db);
  ASSERT_GE(fd, 0);
  ::close(fd);
  Emulator emu{std::vector<std::string>{"--events", "--delay", "0.3", "--db-file", db}};
  {
    CallSession s(api, emu);
    ASSERT_TRUE(s.connected);
    ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("create table pd (t text null)"))) << s.Diag();
    api.SQLFreeStmt(s.stmt, SQL_CLOSE);
    std::vector<unsigned char> value(200000, 'x');
    char token = 0;
    SQLLEN atExec = SQL_DATA_AT_EXEC;
    api.SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, value.size(), 0, &token, 0,
                         &atExec);
    ASSERT_EQ(SQL_NEED_DATA, s.Exec("insert into pd (t) values (?)")) << s.Diag();
    SQLPOINTER which = nullptr;
    ASSERT_EQ(SQL_NEED_DATA, api.SQLParamData(s.stmt, &which)) << s.Diag();
    emu.DrainEvents();
    const pid_t caller = gettid();
    SQLRETURN cancelled = SQL_ERROR;
    std::thread canceller([&] {
      for (int n = 0; n < at.occurrence; ++n) EXPECT_NE(emu.WaitForRequest(at.kind), "");
      EXPECT_TRUE(marl::test::WaitUntilBlocked(caller));
      cancelled = api.SQLCancel(s.stmt);
    });
    const SQLRETURN rc = api.SQLPutData(s.stmt, value.data(), SQLLEN(value.size()));
    canceller.join();
    EXPECT_EQ(SQL_SUCCESS, cancelled);
    EXPECT_EQ(SQL_ERROR, rc);
    EXPECT_NE(s.States().find("HY008"), std::string::npos) << s.States();
    EXPECT_EQ(0, s.Scalar("select @@trancount"));
    // The application's own insert in autocommit mode.
    ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("insert into pd (t) values ('kept')"))) << s.Diag();
    api.SQLFreeStmt(s.stmt, SQL_CLOSE);
  }
  {
    CallSession later(api, emu);
    ASSERT_TRUE(later.connected);
    EXPECT_EQ(1, later.Scalar("select count(*) from pd")) << "the autocommit insert outlives the connection";
  }
  emu.Stop();
  std::remove(db);
}

// A server cursor opened slowly and cancelled from a second thread: the
// call reports HY008 like a forward-only statement does, no cursor stays
// open on the server, and the statement runs the next query.
struct CursorKind {
  const char* label;
  SQLULEN type;
};

void PrintTo(const CursorKind& c, std::ostream* os) { *os << c.label; }

class CancelWhileCursorOpens : public ::testing::TestWithParam<std::tuple<OdbcCalls, CursorKind>> {};

TEST_P(CancelWhileCursorOpens, ReportsCancelledAndLeavesNoCursor) {
  const OdbcCalls& api = std::get<0>(GetParam());
  const CursorKind& kind = std::get<1>(GetParam());
  ASSERT_NE(api.SQLAllocHandle, nullptr) << dlerror();
  Emulator emu{std::vector<std::string>{"--events", "--delay", "0.5"}};
  CallSession s(api, emu);
  ASSERT_TRUE(s.connected);
  ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("create table sc (k int primary key, v int)"))) << s.Diag();
  api.SQLFreeStmt(s.stmt, SQL_CLOSE);
  ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("insert into sc values (1, 10)"))) << s.Diag();
  api.SQLFreeStmt(s.stmt, SQL_CLOSE);
  ASSERT_EQ(SQL_SUCCESS, api.SQLSetStmtAttrW(s.stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(kind.type), 0));
  // Once, so that the session options are in place before the cancelled run.
  ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("select k, v from sc"))) << s.Diag();
  api.SQLFreeStmt(s.stmt, SQL_CLOSE);
  emu.DrainEvents();
  const pid_t caller = gettid();
  SQLRETURN cancelled = SQL_ERROR;
  std::thread canceller([&] {
    EXPECT_NE(emu.WaitForRequest(kind.type == SQL_CURSOR_FORWARD_ONLY ? "batch" : "rpc"), "");
    EXPECT_TRUE(marl::test::WaitUntilBlocked(caller));
    cancelled = api.SQLCancel(s.stmt);
  });
  const SQLRETURN rc = s.Exec("select k, v from sc");
  canceller.join();
  EXPECT_EQ(SQL_SUCCESS, cancelled);
  EXPECT_EQ(SQL_ERROR, rc);
  EXPECT_EQ(s.Diag().substr(0, 5), "HY008") << s.Diag();
  api.SQLFreeStmt(s.stmt, SQL_CLOSE);
  SQLHSTMT plain = s.NewStatement();
  EXPECT_EQ(0, s.Scalar(plain, "exec tds_open_cursors")) << "no cursor stays open on the server";
  api.SQLFreeHandle(SQL_HANDLE_STMT, plain);
  EXPECT_EQ(10, s.Scalar("select v from sc where k = 1")) << "the statement runs again";
}

std::string CallsName(const OdbcCalls& c) {
  return std::string(c.label) == "driver manager" ? "DriverManager" : "Direct";
}

const OdbcCalls kCalls[] = {marl::test::DriverManagerCalls(), marl::test::DirectCalls()};

INSTANTIATE_TEST_SUITE_P(Calls, ThreadsOnOneConnection, ::testing::ValuesIn(kCalls),
                         [](const auto& info) { return CallsName(info.param); });

const PutDataStop kPutDataStops[] = {
    {"AtTheTransactionLevelQuery", "batch", 1},
    {"AtTheOrphanBatch", "batch", 2},
    {"AtTheBulkPiece", "bulk", 1},
};

INSTANTIATE_TEST_SUITE_P(Calls, CancelDuringPutData,
                         ::testing::Combine(::testing::ValuesIn(kCalls), ::testing::ValuesIn(kPutDataStops)),
                         [](const auto& info) {
                           return CallsName(std::get<0>(info.param)) +
                                  std::get<1>(info.param).label;
                         });

const CursorKind kCursorKinds[] = {
    {"ForwardOnly", SQL_CURSOR_FORWARD_ONLY},
    {"Keyset", SQL_CURSOR_KEYSET_DRIVEN},
    {"Static", SQL_CURSOR_STATIC},
};

INSTANTIATE_TEST_SUITE_P(Calls, CancelWhileCursorOpens,
                         ::testing::Combine(::testing::ValuesIn(kCalls), ::testing::ValuesIn(kCursorKinds)),
                         [](const auto& info) {
                           return CallsName(std::get<0>(info.param)) +
                                  std::get<1>(info.param).label;
                         });

}  // namespace
