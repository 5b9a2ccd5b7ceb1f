// Several threads on one connection, as a hostile application uses it:
// statements and descriptors allocated and freed from eight threads at
// once; a statement per thread running the same query, where each thread
// gets its own row or "connection busy" and never another thread's data; a
// cancel from another thread while SQLPutData sends a long value, which must
// end the driver's own transaction; a cancel while a server cursor opens,
// which reports HY008 and leaves no cursor on the server. Each runs through
// the driver manager and on the driver loaded directly.
//
// And many connections of one environment at once, as a server application
// with a connection per thread makes them: sixteen threads connecting,
// querying and disconnecting together through the driver manager at both
// of its threading levels (it hands every connection of the driver one
// driver environment), and on the driver itself an environment whose
// connections are made and freed by many threads while SQLEndTran on the
// environment walks them.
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

// Sixteen threads behind a barrier, each round connecting, running a query
// with its own value and disconnecting, on one environment of the driver
// manager: the driver manager allocates and frees the driver's connections
// on one driver environment without a lock of its own.
class ConnectionsFromManyThreads : public ::testing::TestWithParam<const char*> {};

TEST_P(ConnectionsFromManyThreads, ConnectQueryAndDisconnectTogether) {
  Emulator emu{std::vector<std::string>{}};
  const std::u16string cs = U(emu.ConnectionString(GetParam()));
  constexpr int kThreads = 16;
  constexpr int kRounds = 6;
  constexpr int kConnectsPerRound = 3;
  SQLHENV env = SQL_NULL_HENV;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  std::mutex failuresLock;
  std::map<std::string, long> failures;
  std::atomic<long> own{0};
  std::barrier round(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::map<std::string, long> mine;
      for (int r = 0; r < kRounds; ++r) {
        round.arrive_and_wait();
        for (int k = 0; k < kConnectsPerRound; ++k) {
          SQLHDBC dbc = SQL_NULL_HDBC;
          if (SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc) != SQL_SUCCESS) {
            ++mine["allocate"];
            continue;
          }
          std::u16string text = cs;
          if (!SQL_SUCCEEDED(SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS,
                                               nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT))) {
            ++mine["connect: " + marl::test::FirstDiag(SQL_HANDLE_DBC, dbc)];
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
            continue;
          }
          const SQLINTEGER value = SQLINTEGER(100000 * (t + 1) + 100 * r + k);
          SQLHSTMT stmt = SQL_NULL_HSTMT;
          std::u16string sql = U("select " + std::to_string(value));
          SQLINTEGER got = -1;
          if (SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt) != SQL_SUCCESS ||
              !SQL_SUCCEEDED(SQLPrepareW(stmt, reinterpret_cast<SQLWCHAR*>(sql.data()), SQL_NTS)) ||
              !SQL_SUCCEEDED(SQLExecute(stmt)) ||
              SQLFetch(stmt) != SQL_SUCCESS || SQLGetData(stmt, 1, SQL_C_SLONG, &got, 0, nullptr) != SQL_SUCCESS) {
            ++mine["query: " + marl::test::FirstDiag(SQL_HANDLE_STMT, stmt)];
          } else if (got != value) {
            ++mine["another value"];
          } else {
            ++own;
          }
          if (stmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, stmt);
          if (SQLDisconnect(dbc) != SQL_SUCCESS) ++mine["disconnect: " + marl::test::FirstDiag(SQL_HANDLE_DBC, dbc)];
          if (SQLFreeHandle(SQL_HANDLE_DBC, dbc) != SQL_SUCCESS) ++mine["free"];
        }
      }
      std::lock_guard<std::mutex> lock(failuresLock);
      for (const auto& [what, n] : mine) failures[what] += n;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);
  for (const auto& [what, n] : failures) ADD_FAILURE() << what << ": " << n << " times";
  EXPECT_EQ(own, kThreads * kRounds * kConnectsPerRound);
}

// Threading = 1 as the install registers the driver, and no level (0).
INSTANTIATE_TEST_SUITE_P(ThreadingLevels, ConnectionsFromManyThreads,
                         ::testing::Values("marl27", marl::test::kDriverAtLevel0),
                         [](const auto& info) {
                           return std::string(info.param) == "marl27" ? "Level1" : "Level0";
                         });

// The driver itself, on one environment as the driver manager uses it.
class ConnectionsOfOneEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(api_.SQLAllocHandle, nullptr) << dlerror();
    ASSERT_EQ(api_.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_), SQL_SUCCESS);
    api_.SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  }
  void TearDown() override {
    if (env_ != SQL_NULL_HENV) {
      EXPECT_EQ(api_.SQLFreeHandle(SQL_HANDLE_ENV, env_), SQL_SUCCESS);
    }
  }
  const OdbcCalls api_ = marl::test::DirectCalls();
  SQLHENV env_ = SQL_NULL_HENV;
};

// Sixteen threads connect at once and each opens a transaction; SQLEndTran
// on the environment must reach every one of them (a connection that fell
// out of the environment's list keeps its transaction, and its disconnect
// is refused); then all disconnect at once. Several rounds, each on a new
// environment as the driver manager makes one when the driver's last
// connection has gone, so that the list grows under the threads each time.
TEST_F(ConnectionsOfOneEnvironment, EndTranOnTheEnvironmentReachesEveryConnectionMadeAtOnce) {
  Emulator emu{std::vector<std::string>{}};
  const std::u16string cs = U(emu.ConnectionString("marl27"));
  constexpr int kThreads = 16;
  constexpr int kRounds = 6;
  std::barrier step(kThreads + 1);
  std::atomic<long> failures{0}, opened{0};
  std::mutex reportLock;
  std::vector<std::string> reports;
  auto fail = [&](const std::string& what) {
    ++failures;
    std::lock_guard<std::mutex> lock(reportLock);
    reports.push_back(what);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        step.arrive_and_wait();
        SQLHDBC dbc = SQL_NULL_HDBC;
        bool connected = false;
        if (api_.SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc) == SQL_SUCCESS) {
          std::u16string text = cs;
          connected = SQL_SUCCEEDED(api_.SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(text.data()),
                                                           SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT));
          SQLHSTMT stmt = SQL_NULL_HSTMT;
          std::u16string sql = U("select 1");
          if (!connected ||
              api_.SQLSetConnectAttrW(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0) !=
                  SQL_SUCCESS ||
              api_.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt) != SQL_SUCCESS ||
              !SQL_SUCCEEDED(api_.SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(sql.data()), SQL_NTS)))
            fail("connect and open a transaction");
          else
            ++opened;
          if (stmt != SQL_NULL_HSTMT) api_.SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        } else {
          fail("allocate");
        }
        step.arrive_and_wait();  // every transaction open
        step.arrive_and_wait();  // ended on the environment
        if (connected && api_.SQLDisconnect(dbc) != SQL_SUCCESS)
          fail("disconnect refused: the transaction stayed open");
        if (dbc != SQL_NULL_HDBC && api_.SQLFreeHandle(SQL_HANDLE_DBC, dbc) != SQL_SUCCESS) fail("free");
        step.arrive_and_wait();
      }
    });
  }
  // The rollback batches the environment's SQLEndTran sent, one per
  // connection it reached.
  auto rollbacks = [&] {
    const std::string log = emu.RequestLog();
    const std::string batch = "IF @@TRANCOUNT > 0 ROLLBACK TRAN";
    long n = 0;
    for (size_t at = log.find(batch); at != std::string::npos; at = log.find(batch, at + 1)) ++n;
    return n;
  };
  for (int r = 0; r < kRounds; ++r) {
    if (r > 0) {
      step.arrive_and_wait();  // the connections of the round before are freed
      ASSERT_EQ(api_.SQLFreeHandle(SQL_HANDLE_ENV, env_), SQL_SUCCESS);
      ASSERT_EQ(api_.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_), SQL_SUCCESS);
      api_.SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    }
    step.arrive_and_wait();
    step.arrive_and_wait();
    const long before = rollbacks();
    EXPECT_EQ(api_.SQLEndTran(SQL_HANDLE_ENV, env_, SQL_ROLLBACK), SQL_SUCCESS) << "round " << r;
    EXPECT_EQ(rollbacks() - before, kThreads) << "round " << r;
    step.arrive_and_wait();
  }
  step.arrive_and_wait();
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0) << (reports.empty() ? "" : reports.front());
  EXPECT_EQ(opened, kThreads * kRounds);
}

// SQLEndTran on the environment walks its connections while sixteen threads
// allocate and free connections of it: no walk may meet a connection
// half freed, nor a list being moved.
TEST_F(ConnectionsOfOneEnvironment, EndTranOnTheEnvironmentWhileConnectionsComeAndGo) {
  constexpr int kThreads = 16;
  std::atomic<bool> stop{false};
  std::atomic<long> failures{0}, made{0};
  std::barrier start(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      while (!stop) {
        SQLHDBC dbc[3] = {};
        for (SQLHDBC& d : dbc)
          if (api_.SQLAllocHandle(SQL_HANDLE_DBC, env_, &d) != SQL_SUCCESS) ++failures;
        for (SQLHDBC d : dbc)
          if (d != SQL_NULL_HDBC && api_.SQLFreeHandle(SQL_HANDLE_DBC, d) != SQL_SUCCESS) ++failures;
        made += 3;
      }
    });
  }
  start.arrive_and_wait();
  long walks = 0;
  // Until the threads have made many thousands of connections and the
  // environment was walked many times; the bound only keeps a stuck run
  // from lasting for ever.
  constexpr long kConnections = kThreads * 1500;
  constexpr long kWalks = 500;
  const auto end = Clock::now() + std::chrono::seconds(120);
  while ((made < kConnections || walks < kWalks) && Clock::now() < end) {
    if (api_.SQLEndTran(SQL_HANDLE_ENV, env_, SQL_COMMIT) != SQL_SUCCESS) ++failures;
    ++walks;
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GE(walks, kWalks);
  EXPECT_GE(made, kConnections);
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
