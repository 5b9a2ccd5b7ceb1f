// Statements of one connection used from several threads through unixODBC,
// at its threading levels 0 (no lock of the driver manager) and 1 (a lock
// per statement): several connections, each with threads that allocate a
// statement, prepare it (with server-side prepare and without), execute
// it, read part of its result and free it while the other threads' statements
// execute, prepare and are freed on the same wire. Connects and disconnects
// happen on one thread: only the statements' use is concurrent.
//
// And the connection's flag word, which several statements share: an
// autocommit change the application makes while one of the driver's own
// round trips is out must not be undone when that round trip ends.
#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "emulator_session.h"

namespace {

using marl::test::Emulator;
using marl::test::Narrow;
using marl::test::U;
using Clock = std::chrono::steady_clock;

// The driver's registrations in the test odbcinst.ini: with a threading
// level (1) and without one (unixODBC then takes level 0).
struct Level {
  const char* label;
  const char* driver;
};
void PrintTo(const Level& l, std::ostream* os) { *os << l.label; }
const Level kLevels[] = {{"Threading1", "marl27"}, {"Threading0", "marl27-level0"}};

// How statements are prepared: on TDS 7 through sp_prepare; on TDS 4.2 as
// generated procedures (UseProcForPrepare=1) or only checked by the server
// (UseProcForPrepare=0).
struct Preparing {
  const char* label;
  std::vector<std::string> emulatorArgs;
  const char* keywords;
};
void PrintTo(const Preparing& p, std::ostream* os) { *os << p.label; }
const std::vector<std::string> kTds42 = {"--refuse-login7", "--version", "6.5"};
const Preparing kPreparings[] = {
    {"SpPrepare", {}, "UseProcForPrepare=1"},
    {"Tds42ProcForPrepare", kTds42, "UseProcForPrepare=1"},
    {"Tds42NoProcForPrepare", kTds42, "UseProcForPrepare=0"},
};

using Case = std::tuple<Level, Preparing>;

std::string FirstDiag(SQLSMALLINT type, SQLHANDLE handle) {
  SQLWCHAR state[6] = {}, text[400] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  if (!SQL_SUCCEEDED(SQLGetDiagRecW(type, handle, 1, state, &native, text, 400, &length))) return "";
  return Narrow(state, 5) + " " + Narrow(text, size_t(length < 400 ? length : 399));
}

bool IsBusy(const std::string& diag) {
  return diag.rfind("HY000", 0) == 0 && diag.find("busy") != std::string::npos;
}

// An environment and connections, connected and disconnected one at a time.
struct Connections {
  SQLHENV env = SQL_NULL_HENV;
  std::vector<SQLHDBC> dbcs;

  Connections(const Emulator& emu, const std::string& driver, const std::string& keywords, int n) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    for (int i = 0; i < n; ++i) {
      SQLHDBC dbc = SQL_NULL_HDBC;
      SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
      std::u16string cs = U(emu.ConnectionString(driver, keywords));
      const SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(cs.data()), SQL_NTS,
                                             nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
      if (!SQL_SUCCEEDED(rc)) {
        ADD_FAILURE() << "connect " << i << ": " << FirstDiag(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        continue;
      }
      // The connect's informational records stay on the driver manager's
      // handle until a later call there clears them; at level 0 statements
      // allocated from several threads would clear them together (the
      // driver manager's own race): one call here clears them first.
      SQLUINTEGER autocommit = 0;
      SQLGetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, &autocommit, 0, nullptr);
      dbcs.push_back(dbc);
    }
  }
  ~Connections() {
    for (SQLHDBC dbc : dbcs) {
      SQLDisconnect(dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
    SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
};

class StatementThreads : public ::testing::TestWithParam<Case> {
 protected:
  const Level& level() const { return std::get<0>(GetParam()); }
  const Preparing& preparing() const { return std::get<1>(GetParam()); }
};

// Eight connections with four threads each. Every round a thread allocates a
// statement, binds its own value, prepares a three-row query, executes it,
// reads the first row (its own value, or the call fails with "connection
// busy") and frees the statement, every other time with the rest of the
// result unread: the wire is then held by a statement that goes away while
// the other threads prepare and execute. Nothing crashes, no thread reads another's value,
// every failure is "connection busy", and each connection still works.
TEST_P(StatementThreads, AllocatedPreparedExecutedAndFreedFromSeveralThreads) {
  Emulator emu{preparing().emulatorArgs};
  constexpr int kConnections = 8, kThreadsEach = 4;
  Connections conns(emu, level().driver, preparing().keywords, kConnections);
  ASSERT_EQ(int(conns.dbcs.size()), kConnections);

  std::mutex outcomesLock;
  std::map<std::string, long> outcomes;
  std::atomic<long> wrongValues{0}, own{0}, rounds{0};
  std::atomic<bool> go{false};
  // Two and a half seconds of rounds; on a loaded machine (a sanitizer, many
  // builds) the rounds go on until some thread has read its own row, within
  // a bound of seconds.
  const auto end = Clock::now() + std::chrono::milliseconds(2500);
  const auto latest = Clock::now() + std::chrono::seconds(60);
  std::vector<std::thread> threads;
  for (int k = 0; k < kConnections; ++k) {
    for (int t = 0; t < kThreadsEach; ++t) {
      threads.emplace_back([&, dbc = conns.dbcs[size_t(k)], id = k * kThreadsEach + t] {
        std::map<std::string, long> mine;
        go.wait(false);
        for (long i = 0; Clock::now() < end || (own == 0 && Clock::now() < latest); ++i) {
          SQLHSTMT stmt = SQL_NULL_HSTMT;
          if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) {
            ++mine["alloc failed: " + FirstDiag(SQL_HANDLE_DBC, dbc)];
            continue;
          }
          SQLINTEGER bound = SQLINTEGER(100000 * (id + 1) + i % 100000);
          SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &bound, 0, nullptr);
          std::u16string text = U("select ? union all select 2 union all select 3");
          SQLRETURN rc = SQLPrepareW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
          std::string failed;
          if (!SQL_SUCCEEDED(rc)) {
            failed = FirstDiag(SQL_HANDLE_STMT, stmt);
          } else if (rc = SQLExecute(stmt); !SQL_SUCCEEDED(rc)) {
            failed = FirstDiag(SQL_HANDLE_STMT, stmt);
          } else {
            SQLINTEGER value = -1;
            rc = SQLFetch(stmt);
            if (rc == SQL_SUCCESS) rc = SQLGetData(stmt, 1, SQL_C_SLONG, &value, 0, nullptr);
            if (rc != SQL_SUCCESS) failed = "read: " + FirstDiag(SQL_HANDLE_STMT, stmt);
            else if (value != bound) ++wrongValues;
            else ++own;
          }
          // Every other round reads the rest and closes; the others free the
          // statement with two rows of the result still on the wire.
          if (failed.empty() && i % 2 == 1) {
            while ((rc = SQLFetch(stmt)) == SQL_SUCCESS) {
            }
            if (rc != SQL_NO_DATA) failed = "fetch: " + FirstDiag(SQL_HANDLE_STMT, stmt);
            else if (SQLFreeStmt(stmt, SQL_CLOSE) != SQL_SUCCESS) failed = "close: " + FirstDiag(SQL_HANDLE_STMT, stmt);
          }
          if (!failed.empty()) ++mine[IsBusy(failed) ? "busy" : failed];
          if (SQLFreeHandle(SQL_HANDLE_STMT, stmt) != SQL_SUCCESS) ++mine["free failed"];
          ++rounds;
        }
        std::lock_guard<std::mutex> lock(outcomesLock);
        for (const auto& [what, n] : mine) outcomes[what] += n;
      });
    }
  }
  go = true;
  go.notify_all();
  for (auto& t : threads) t.join();

  EXPECT_EQ(wrongValues, 0) << "a thread read another thread's row";
  EXPECT_GT(own, 0);
  for (const auto& [what, n] : outcomes) EXPECT_EQ(what, "busy") << n << " times";
  // Every connection is in step afterwards.
  for (SQLHDBC dbc : conns.dbcs) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt)));
    std::u16string text = U("select 7");
    EXPECT_EQ(SQL_SUCCESS, SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS))
        << FirstDiag(SQL_HANDLE_STMT, stmt);
    SQLINTEGER v = 0;
    EXPECT_EQ(SQL_SUCCESS, SQLFetch(stmt));
    SQLGetData(stmt, 1, SQL_C_SLONG, &v, 0, nullptr);
    EXPECT_EQ(7, v);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  }
  RecordProperty("rounds", std::to_string(rounds.load()));
}

// The describe of a prepared statement runs on the connection's internal
// statement; the script holds its reply until the test lets it go. Meanwhile
// the application switches autocommit off, which the driver keeps as a
// change still to send. When the describe's round trip ends, that change
// must still be there: the next statement starts the transaction, and a
// rollback undoes its insert.
const char* kHeldDescribeScript = R"js({"default": "sql", "rules": [
    {"match": {"type": "query", "contains": "FMTONLY ON"}, "hold": [0], "then_sql": true, "times": 1}]})js";

class FlagsDuringRoundTrip : public ::testing::TestWithParam<Level> {};

TEST_P(FlagsDuringRoundTrip, AutocommitSwitchedOffDuringADescribeIsNotLost) {
  std::vector<std::string> args = kTds42;
  args.push_back("--events");
  Emulator emu = Emulator::WithScript(kHeldDescribeScript, args);
  Connections conns(emu, GetParam().driver, "UseProcForPrepare=0", 1);
  ASSERT_EQ(conns.dbcs.size(), 1u);
  SQLHDBC dbc = conns.dbcs[0];
  SQLHSTMT plain = SQL_NULL_HSTMT, prepared = SQL_NULL_HSTMT;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &plain)));
  ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &prepared)));
  auto exec = [&](const std::string& sql) {
    std::u16string text = U(sql);
    SQLFreeStmt(plain, SQL_CLOSE);
    return SQLExecDirectW(plain, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
  };
  ASSERT_EQ(SQL_SUCCESS, exec("create table t (id int)")) << FirstDiag(SQL_HANDLE_STMT, plain);
  std::u16string text = U("select id from t");
  ASSERT_EQ(SQL_SUCCESS, SQLPrepareW(prepared, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS))
      << FirstDiag(SQL_HANDLE_STMT, prepared);

  SQLSMALLINT columns = -1;
  SQLRETURN described = SQL_ERROR;
  std::thread describer([&] { described = SQLNumResultCols(prepared, &columns); });
  const bool held = emu.WaitForLine("held");
  const SQLRETURN switched =
      SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  emu.SendLine("release");
  describer.join();
  ASSERT_TRUE(held) << "the describe never reached the server:\n" << emu.RequestLog();
  ASSERT_EQ(SQL_SUCCESS, switched) << FirstDiag(SQL_HANDLE_DBC, dbc);
  EXPECT_EQ(SQL_SUCCESS, described) << FirstDiag(SQL_HANDLE_STMT, prepared);
  EXPECT_EQ(1, columns);

  ASSERT_EQ(SQL_SUCCESS, exec("insert into t values (1)")) << FirstDiag(SQL_HANDLE_STMT, plain);
  SQLFreeStmt(plain, SQL_CLOSE);
  ASSERT_EQ(SQL_SUCCESS, SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK)) << FirstDiag(SQL_HANDLE_DBC, dbc);
  ASSERT_TRUE(SQL_SUCCEEDED(
      SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0)));
  ASSERT_EQ(SQL_SUCCESS, exec("select count(*) from t")) << FirstDiag(SQL_HANDLE_STMT, plain);
  SQLINTEGER rows = -1;
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(plain));
  SQLGetData(plain, 1, SQL_C_SLONG, &rows, 0, nullptr);
  EXPECT_EQ(0, rows) << "the insert ran outside a transaction: the autocommit change was lost";
  SQLFreeHandle(SQL_HANDLE_STMT, prepared);
  SQLFreeHandle(SQL_HANDLE_STMT, plain);
}

INSTANTIATE_TEST_SUITE_P(Levels, FlagsDuringRoundTrip, ::testing::ValuesIn(kLevels),
                         [](const auto& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(Levels, StatementThreads,
                         ::testing::Combine(::testing::ValuesIn(kLevels), ::testing::ValuesIn(kPreparings)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) + std::get<1>(info.param).label;
                         });

}  // namespace
