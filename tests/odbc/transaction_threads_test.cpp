// SQLEndTran while other threads use what it walks over:
//
// - on one connection, eight threads behind a barrier allocate a statement,
//   run it and free it, round after round, while another thread commits or
//   rolls the connection back: the commit closes the statements' results
//   and must never enter one being freed; every error has its record; in
//   the rounds where the thread only commits, every inserted row is there
//   at the end. On the driver itself (only its own locks in play) and
//   through the driver manager at its threading levels 1 and 0.
// - on an environment, sixteen threads connecting, opening a transaction,
//   committing it and disconnecting while another thread commits the
//   environment over and over: the walk must pass by the connections that
//   are being connected or disconnected, a connection's own commit leaves
//   nothing for its disconnect to refuse, and every committed row is there.
//   On the driver itself: the driver manager splits the environment's call
//   into calls on each of its connections.
// - an environment freed while a connection of it is still allocated.
#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <atomic>
#include <barrier>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emulator_session.h"
#include "odbc_calls.h"
#include "thread_checks.h"

namespace {

using marl::test::Emulator;
using marl::test::OdbcCalls;
using marl::test::U;

using marl::test::threads::CheckRecord;
using marl::test::threads::Failures;
using marl::test::threads::FirstState;
using marl::test::threads::Route;

const Route kRoutes[] = {
    {"Direct", marl::test::DirectCalls(), "marl27"},
    {"DriverManagerLevel1", marl::test::DriverManagerCalls(), "marl27"},
    {"DriverManagerLevel0", marl::test::DriverManagerCalls(), marl::test::kDriverAtLevel0},
};

class EndTranOnABusyConnection : public ::testing::TestWithParam<Route> {};

// Even rounds: the workers insert rows with their own ids and the other
// thread only commits, so each inserted row must survive the last commit.
// Odd rounds: the workers read (a "select *" whose date/time columns the
// driver looks up on its internal statement) and the other thread commits
// and rolls back by turns.
TEST_P(EndTranOnABusyConnection, StatementsComeAndGoWhileAnotherThreadEndsTheTransaction) {
  const OdbcCalls& api = GetParam().api;
  ASSERT_NE(api.SQLAllocHandle, nullptr) << dlerror();
  Emulator emu{std::vector<std::string>{}};
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  ASSERT_EQ(api.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
  api.SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  ASSERT_EQ(api.SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
  std::u16string cs = U(emu.ConnectionString(GetParam().driver));
  ASSERT_TRUE(SQL_SUCCEEDED(api.SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(cs.data()), SQL_NTS,
                                                  nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)))
      << FirstState(api, SQL_HANDLE_DBC, dbc);
  auto exec = [&](SQLHSTMT stmt, const std::string& sql) {
    std::u16string text = U(sql);
    return api.SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
  };
  {
    SQLHSTMT setup = SQL_NULL_HSTMT;
    ASSERT_EQ(api.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &setup), SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(exec(setup, "create table kept (id int, made datetime)")));
    ASSERT_TRUE(SQL_SUCCEEDED(exec(setup, "insert into kept values (0, '2020-01-02 03:04:05')")));
    api.SQLFreeHandle(SQL_HANDLE_STMT, setup);
  }
  ASSERT_EQ(api.SQLSetConnectAttrW(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
            SQL_SUCCESS);

  constexpr int kThreads = 8;
  constexpr int kRounds = 8;
  constexpr int kStatementsPerRound = 16;
  Failures failures;
  std::mutex insertedLock;
  std::set<long> inserted;
  // unixODBC 2.3.11 clears the connection's own records in SQLAllocHandle
  // and SQLEndTran without a lock between the two, at level 1 too, and can
  // free them twice (seen under AddressSanitizer, all frames its own):
  // through it the application keeps those two calls apart. Statements
  // still run, fetch and are freed during the commits; on the driver itself
  // the allocations meet the commits too.
  std::mutex connectionCalls;
  const bool guardConnection = std::string(GetParam().name) != "Direct";
  auto connectionCall = [&] { return std::unique_lock<std::mutex>(connectionCalls, std::defer_lock); };
  std::atomic<int> working{0};
  std::barrier round(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        round.arrive_and_wait();
        for (int k = 0; k < kStatementsPerRound; ++k) {
          SQLHSTMT stmt = SQL_NULL_HSTMT;
          auto guard = connectionCall();
          if (guardConnection) guard.lock();
          const SQLRETURN a = api.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
          if (a != SQL_SUCCESS) {
            CheckRecord(api, failures, "SQLAllocHandle", a, SQL_HANDLE_DBC, dbc);
            continue;
          }
          if (guard.owns_lock()) guard.unlock();
          const long id = 100000L * (t + 1) + 100L * r + k + 1;
          if (r % 2 == 0) {
            const SQLRETURN rc = exec(stmt, "insert into kept values (" + std::to_string(id) + ", null)");
            CheckRecord(api, failures, "insert", rc, SQL_HANDLE_STMT, stmt);
            if (SQL_SUCCEEDED(rc)) {
              std::lock_guard<std::mutex> lock(insertedLock);
              inserted.insert(id);
            }
          } else {
            const SQLRETURN rc = exec(stmt, "select * from kept where id = 0");
            CheckRecord(api, failures, "select", rc, SQL_HANDLE_STMT, stmt);
            if (SQL_SUCCEEDED(rc)) {
              // The commit may close the result first: then the fetch says so.
              const SQLRETURN f = api.SQLFetch(stmt);
              CheckRecord(api, failures, "fetch", f, SQL_HANDLE_STMT, stmt);
            }
          }
          const SQLRETURN fr = api.SQLFreeHandle(SQL_HANDLE_STMT, stmt);
          if (fr != SQL_SUCCESS) failures.Add("SQLFreeHandle returned " + std::to_string(fr));
        }
        --working;
        round.arrive_and_wait();
      }
    });
  }
  long ends = 0;
  std::map<std::string, long> endOutcomes;
  for (int r = 0; r < kRounds; ++r) {
    working = kThreads;
    round.arrive_and_wait();
    for (long n = 0; working > 0 || n < 4; ++n) {
      const SQLSMALLINT how = (r % 2 == 1 && n % 2 == 1) ? SQL_ROLLBACK : SQL_COMMIT;
      auto guard = connectionCall();
      if (guardConnection) guard.lock();
      const SQLRETURN rc = api.SQLEndTran(SQL_HANDLE_DBC, dbc, how);
      // The connection's records are cleared by every statement another
      // thread allocates on it meanwhile (as ODBC has it): only the
      // outcome is checked here.
      if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO && rc != SQL_ERROR)
        failures.Add("SQLEndTran returned " + std::to_string(rc));
      if (rc != SQL_SUCCESS) ++endOutcomes[std::to_string(rc) + " " + FirstState(api, SQL_HANDLE_DBC, dbc)];
      ++ends;
    }
    // The round's last insert may have come after the last end above.
    if (r % 2 == 0) {
      EXPECT_EQ(api.SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT), SQL_SUCCESS)
          << "round " << r << ": " << FirstState(api, SQL_HANDLE_DBC, dbc);
    }
    round.arrive_and_wait();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(api.SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT), SQL_SUCCESS) << FirstState(api, SQL_HANDLE_DBC, dbc);
  failures.Report();
  EXPECT_GT(ends, kRounds);
  for (const auto& [what, n] : endOutcomes) std::cout << "SQLEndTran " << what << ": " << n << "\n";

  // Every row whose insert succeeded was committed by the last commit at
  // the latest.
  std::set<long> present;
  SQLHSTMT check = SQL_NULL_HSTMT;
  ASSERT_EQ(api.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &check), SQL_SUCCESS);
  ASSERT_TRUE(SQL_SUCCEEDED(exec(check, "select id from kept where id > 0")));
  SQLINTEGER id = 0;
  while (api.SQLFetch(check) == SQL_SUCCESS) {
    api.SQLGetData(check, 1, SQL_C_SLONG, &id, 0, nullptr);
    present.insert(id);
  }
  api.SQLFreeHandle(SQL_HANDLE_STMT, check);
  EXPECT_FALSE(inserted.empty());
  for (long want : inserted) EXPECT_TRUE(present.count(want)) << "row " << want << " was lost";
  EXPECT_EQ(api.SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT), SQL_SUCCESS);
  EXPECT_EQ(api.SQLDisconnect(dbc), SQL_SUCCESS) << FirstState(api, SQL_HANDLE_DBC, dbc);
  EXPECT_EQ(api.SQLFreeHandle(SQL_HANDLE_DBC, dbc), SQL_SUCCESS);
  EXPECT_EQ(api.SQLFreeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Routes, EndTranOnABusyConnection, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

// Sixteen threads, several rounds each, connect, insert a row of their own
// in manual-commit mode, commit it, disconnect and free the connection,
// while the test's thread commits the environment again and again. A
// connection's own commit must leave no transaction for its disconnect to
// refuse, and its row must be there at the end.
TEST(EndTranOnAnEnvironment, CommitsWhileConnectionsConnectCommitAndDisconnect) {
  const OdbcCalls api = marl::test::DirectCalls();
  ASSERT_NE(api.SQLAllocHandle, nullptr) << dlerror();
  Emulator emu{std::vector<std::string>{}};
  const std::u16string cs = U(emu.ConnectionString("marl27"));
  SQLHENV env = SQL_NULL_HENV;
  ASSERT_EQ(api.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
  api.SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  auto exec = [&](SQLHSTMT stmt, const std::string& sql) {
    std::u16string text = U(sql);
    return api.SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
  };
  auto connect = [&](SQLHDBC dbc) {
    std::u16string text = cs;
    return api.SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS, nullptr, 0,
                                 nullptr, SQL_DRIVER_NOPROMPT);
  };
  // One connection stays for the table and the final count.
  SQLHDBC keeper = SQL_NULL_HDBC;
  SQLHSTMT keeperStmt = SQL_NULL_HSTMT;
  ASSERT_EQ(api.SQLAllocHandle(SQL_HANDLE_DBC, env, &keeper), SQL_SUCCESS);
  ASSERT_TRUE(SQL_SUCCEEDED(connect(keeper)));
  ASSERT_EQ(api.SQLAllocHandle(SQL_HANDLE_STMT, keeper, &keeperStmt), SQL_SUCCESS);
  ASSERT_TRUE(SQL_SUCCEEDED(exec(keeperStmt, "create table owned (id int)")));

  constexpr int kThreads = 16;
  constexpr int kRounds = 6;
  Failures failures;
  std::mutex committedLock;
  std::set<long> committed;
  std::atomic<int> working{kThreads};
  std::barrier start(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        SQLHDBC dbc = SQL_NULL_HDBC;
        if (api.SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc) != SQL_SUCCESS) {
          failures.Add("allocate");
          continue;
        }
        const SQLRETURN c = connect(dbc);
        CheckRecord(api, failures, "connect", c, SQL_HANDLE_DBC, dbc);
        if (SQL_SUCCEEDED(c)) {
          const long id = 1000L * (t + 1) + r;
          SQLHSTMT stmt = SQL_NULL_HSTMT;
          SQLRETURN rc = api.SQLSetConnectAttrW(dbc, SQL_ATTR_AUTOCOMMIT,
                                                reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
          CheckRecord(api, failures, "autocommit off", rc, SQL_HANDLE_DBC, dbc);
          if (SQL_SUCCEEDED(rc) && api.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt) == SQL_SUCCESS) {
            rc = exec(stmt, "insert into owned values (" + std::to_string(id) + ")");
            CheckRecord(api, failures, "insert", rc, SQL_HANDLE_STMT, stmt);
            api.SQLFreeHandle(SQL_HANDLE_STMT, stmt);
            if (SQL_SUCCEEDED(rc)) {
              const SQLRETURN e = api.SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT);
              CheckRecord(api, failures, "own commit", e, SQL_HANDLE_DBC, dbc);
              if (SQL_SUCCEEDED(e)) {
                std::lock_guard<std::mutex> lock(committedLock);
                committed.insert(id);
              }
            }
          }
          const SQLRETURN d = api.SQLDisconnect(dbc);
          if (d != SQL_SUCCESS)
            failures.Add("disconnect after the commit: " + FirstState(api, SQL_HANDLE_DBC, dbc));
        }
        if (api.SQLFreeHandle(SQL_HANDLE_DBC, dbc) != SQL_SUCCESS) failures.Add("free");
      }
      --working;
    });
  }
  start.arrive_and_wait();
  long walks = 0;
  while (working > 0 || walks < 10) {
    const SQLRETURN rc = api.SQLEndTran(SQL_HANDLE_ENV, env, SQL_COMMIT);
    CheckRecord(api, failures, "SQLEndTran on the environment", rc, SQL_HANDLE_ENV, env);
    ++walks;
  }
  for (auto& t : threads) t.join();
  failures.Report();

  std::set<long> present;
  ASSERT_TRUE(SQL_SUCCEEDED(exec(keeperStmt, "select id from owned")));
  SQLINTEGER id = 0;
  while (api.SQLFetch(keeperStmt) == SQL_SUCCESS) {
    api.SQLGetData(keeperStmt, 1, SQL_C_SLONG, &id, 0, nullptr);
    present.insert(id);
  }
  api.SQLFreeStmt(keeperStmt, SQL_CLOSE);
  EXPECT_FALSE(committed.empty());
  for (long want : committed) EXPECT_TRUE(present.count(want)) << "row " << want << " was lost";
  api.SQLFreeHandle(SQL_HANDLE_STMT, keeperStmt);
  EXPECT_EQ(api.SQLDisconnect(keeper), SQL_SUCCESS);
  EXPECT_EQ(api.SQLFreeHandle(SQL_HANDLE_DBC, keeper), SQL_SUCCESS);
  EXPECT_EQ(api.SQLFreeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);
}

// An environment with a connection still allocated is not freed: HY010,
// and both handles stay usable until freed in order.
TEST(EndTranOnAnEnvironment, FreeingTheEnvironmentWithAConnectionAllocatedIsASequenceError) {
  const OdbcCalls api = marl::test::DirectCalls();
  ASSERT_NE(api.SQLAllocHandle, nullptr) << dlerror();
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  ASSERT_EQ(api.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
  api.SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  ASSERT_EQ(api.SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
  EXPECT_EQ(api.SQLFreeHandle(SQL_HANDLE_ENV, env), SQL_ERROR);
  EXPECT_EQ(FirstState(api, SQL_HANDLE_ENV, env), "HY010");
  // Still whole: another connection can be made on it.
  SQLHDBC second = SQL_NULL_HDBC;
  EXPECT_EQ(api.SQLAllocHandle(SQL_HANDLE_DBC, env, &second), SQL_SUCCESS);
  EXPECT_EQ(api.SQLFreeHandle(SQL_HANDLE_DBC, second), SQL_SUCCESS);
  EXPECT_EQ(api.SQLFreeHandle(SQL_HANDLE_DBC, dbc), SQL_SUCCESS);
  EXPECT_EQ(api.SQLFreeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);
}

}  // namespace
