// Who ends a transaction, and when a handle may go, with threads at work on
// the same connection or environment:
//
// - TDS 4.2 to a server whose generated procedures are permanent (4.20.50):
//   workers insert through prepared statements, prepare them again and
//   free them (each step drops the statement's procedure) while the test's
//   thread ends the transaction. In rounds where the application only ever
//   rolls back, no row may survive (the driver must never commit on its
//   own); in rounds where it only commits, every row whose insert succeeded
//   must be there after the last commit, which must reach the server. Both
//   are checked from a second connection.
// - SQLEndTran leaves a statement's records on it: only what closing the
//   statement's results reports goes to the connection.
// - Connections allocated, connected, disconnected and freed on one
//   environment by many threads at once.
// - SQLFreeHandle(ENV) racing SQLAllocHandle(DBC) on it: exactly one wins.
// - SQLDisconnect and SQLFreeHandle(DBC) while another thread is inside a
//   call on one of the connection's statements: HY010, and the statement
//   and the link stay for that call.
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
using marl::test::threads::States;

// A connected connection of its own environment.
struct Connection {
  const OdbcCalls& api;
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool connected = false;
  Connection(const OdbcCalls& calls, const std::string& cs) : api(calls) {
    if (api.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env) != SQL_SUCCESS) return;
    api.SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (api.SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc) != SQL_SUCCESS) return;
    std::u16string text = U(cs);
    connected = SQL_SUCCEEDED(api.SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(text.data()),
                                                    SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT));
  }
  ~Connection() {
    if (connected) api.SQLDisconnect(dbc);
    if (dbc != SQL_NULL_HDBC) api.SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    if (env != SQL_NULL_HENV) api.SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
  SQLRETURN Exec(SQLHSTMT stmt, const std::string& sql) const {
    std::u16string text = U(sql);
    return api.SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
  }
  // The ids of the table's rows in [from, to), read in a statement of its own.
  std::set<long> Ids(const std::string& table, long from, long to) const {
    std::set<long> ids;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (api.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt) != SQL_SUCCESS) return ids;
    // A read that a lock left by the other connection would hold is bounded.
    api.SQLSetStmtAttrW(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(30), 0);
    const SQLRETURN rc = Exec(stmt, "select id from " + table + " where id >= " + std::to_string(from) +
                                        " and id < " + std::to_string(to));
    EXPECT_TRUE(SQL_SUCCEEDED(rc)) << FirstState(api, SQL_HANDLE_STMT, stmt);
    SQLINTEGER id = 0;
    while (SQL_SUCCEEDED(rc) && api.SQLFetch(stmt) == SQL_SUCCESS) {
      api.SQLGetData(stmt, 1, SQL_C_SLONG, &id, 0, nullptr);
      ids.insert(id);
    }
    api.SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return ids;
  }
};

const Route kRoutes[] = {
    {"Direct", marl::test::DirectCalls(), "marl27"},
    {"DriverManagerLevel1", marl::test::DriverManagerCalls(), "marl27"},
};

class GeneratedProcedureDrops : public ::testing::TestWithParam<Route> {};

// On the code before the driver's own round trips stopped writing the
// transaction bit and its procedure drops stopped carrying a commit, rows
// survived a rollback-only round in 8 of 10 runs on the driver itself.
void RunWorkersAgainstEnds(const Route& route, const char* version) {
  const OdbcCalls& api = route.api;
  ASSERT_NE(api.SQLAllocHandle, nullptr) << dlerror();
  Emulator emu({"--refuse-login7", "--version", version});
  const std::string cs = emu.ConnectionString(route.driver);
  Connection main(api, cs), checker(api, cs);
  ASSERT_TRUE(main.connected && checker.connected) << FirstState(api, SQL_HANDLE_DBC, main.dbc);
  {
    SQLHSTMT setup = SQL_NULL_HSTMT;
    ASSERT_EQ(api.SQLAllocHandle(SQL_HANDLE_STMT, checker.dbc, &setup), SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(checker.Exec(setup, "create table owned (id int, note varchar(20))")));
    api.SQLFreeHandle(SQL_HANDLE_STMT, setup);
  }
  ASSERT_EQ(api.SQLSetConnectAttrW(main.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                                   0),
            SQL_SUCCESS);

  constexpr int kThreads = 12;
  constexpr int kRounds = 16;
  constexpr int kStatementsPerRound = 6;
  Failures failures;
  std::mutex insertedLock;
  std::set<long> inserted;
  std::atomic<int> working{0};
  std::barrier round(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        round.arrive_and_wait();
        for (int k = 0; k < kStatementsPerRound; ++k) {
          SQLHSTMT stmt = SQL_NULL_HSTMT;
          const SQLRETURN a = api.SQLAllocHandle(SQL_HANDLE_STMT, main.dbc, &stmt);
          if (a != SQL_SUCCESS) {
            CheckRecord(api, failures, "SQLAllocHandle", a, SQL_HANDLE_DBC, main.dbc);
            continue;
          }
          SQLINTEGER id = 0;
          SQLLEN indicator = 0;
          api.SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, &indicator);
          // Prepared twice: the second prepare drops the first procedure.
          for (int again = 0; again < 2; ++again) {
            std::u16string text = U(again == 0 ? "insert into owned (id, note) values (?, 'first')"
                                               : "insert into owned (id, note) values (?, 'second')");
            const SQLRETURN p = api.SQLPrepareW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
            CheckRecord(api, failures, "SQLPrepare", p, SQL_HANDLE_STMT, stmt);
            if (!SQL_SUCCEEDED(p)) continue;
            id = SQLINTEGER(1000000L * (r + 1) + 10000L * (t + 1) + 10L * k + again);
            const SQLRETURN e = api.SQLExecute(stmt);
            CheckRecord(api, failures, "SQLExecute", e, SQL_HANDLE_STMT, stmt);
            if (SQL_SUCCEEDED(e)) {
              std::lock_guard<std::mutex> lock(insertedLock);
              inserted.insert(id);
            }
          }
          const SQLRETURN f = api.SQLFreeHandle(SQL_HANDLE_STMT, stmt);
          if (f != SQL_SUCCESS) failures.Add("SQLFreeHandle returned " + std::to_string(f));
          // The workers end the transaction too, as the round has it: more
          // ends, more moments with no transaction open.
          const SQLRETURN e = api.SQLEndTran(SQL_HANDLE_DBC, main.dbc, r % 2 == 0 ? SQL_COMMIT : SQL_ROLLBACK);
          if (e != SQL_SUCCESS && e != SQL_SUCCESS_WITH_INFO && e != SQL_ERROR)
            failures.Add("SQLEndTran returned " + std::to_string(e));
        }
        --working;
        round.arrive_and_wait();
      }
    });
  }
  std::map<std::string, long> endOutcomes;
  for (int r = 0; r < kRounds; ++r) {
    // Even rounds only commit, odd rounds only roll back.
    const SQLSMALLINT how = r % 2 == 0 ? SQL_COMMIT : SQL_ROLLBACK;
    working = kThreads;
    round.arrive_and_wait();
    for (long n = 0; working > 0 || n < 4; ++n) {
      const SQLRETURN rc = api.SQLEndTran(SQL_HANDLE_DBC, main.dbc, how);
      if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO && rc != SQL_ERROR)
        failures.Add("SQLEndTran returned " + std::to_string(rc));
      if (rc != SQL_SUCCESS) ++endOutcomes[std::to_string(rc) + " " + FirstState(api, SQL_HANDLE_DBC, main.dbc)];
    }
    round.arrive_and_wait();
    // The workers are done: this end must reach the server and succeed.
    EXPECT_EQ(api.SQLEndTran(SQL_HANDLE_DBC, main.dbc, how), SQL_SUCCESS)
        << "round " << r << ": " << FirstState(api, SQL_HANDLE_DBC, main.dbc);
    const long from = 1000000L * (r + 1), to = from + 1000000L;
    const std::set<long> present = checker.Ids("owned", from, to);
    std::lock_guard<std::mutex> lock(insertedLock);
    long mine = 0;
    for (long id : inserted) {
      if (id < from || id >= to) continue;
      ++mine;
      if (how == SQL_COMMIT) {
        EXPECT_TRUE(present.count(id)) << "round " << r << ": committed row " << id << " lost";
      }
    }
    EXPECT_GT(mine, 0) << "round " << r << ": no insert succeeded";
    if (how == SQL_ROLLBACK) {
      EXPECT_TRUE(present.empty()) << "round " << r << ": " << present.size()
                                   << " rows survived though the application only rolled back";
    }
  }
  for (auto& t : threads) t.join();
  failures.Report();
  for (const auto& [what, n] : endOutcomes) std::cout << "SQLEndTran " << what << ": " << n << "\n";
  EXPECT_EQ(api.SQLDisconnect(main.dbc), SQL_SUCCESS) << FirstState(api, SQL_HANDLE_DBC, main.dbc);
  main.connected = false;
}

class EndTranRecords : public ::testing::TestWithParam<Route> {};

// A statement's records are its own calls': SQLEndTran, which closes the
// statement's results, leaves them there and puts on the connection only
// what the close itself reported. Here the close of a server cursor fails,
// as another statement's unread rows hold the connection, which on the
// code before moved every record of the statement, its earlier 07009 too,
// onto the connection (every run).
TEST_P(EndTranRecords, AStatementKeepsItsOwnRecords) {
  const OdbcCalls& api = GetParam().api;
  ASSERT_NE(api.SQLAllocHandle, nullptr) << dlerror();
  Emulator emu(std::vector<std::string>{});
  Connection c(api, emu.ConnectionString(GetParam().driver));
  ASSERT_TRUE(c.connected) << FirstState(api, SQL_HANDLE_DBC, c.dbc);
  SQLHSTMT work = SQL_NULL_HSTMT, cursor = SQL_NULL_HSTMT, rows = SQL_NULL_HSTMT;
  ASSERT_EQ(api.SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &work), SQL_SUCCESS);
  ASSERT_EQ(api.SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &cursor), SQL_SUCCESS);
  ASSERT_EQ(api.SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &rows), SQL_SUCCESS);
  ASSERT_EQ(api.SQLSetStmtAttrW(cursor, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_KEYSET_DRIVEN),
                                0),
            SQL_SUCCESS);
  ASSERT_TRUE(SQL_SUCCEEDED(c.Exec(work, "create table kept (id int)")));
  ASSERT_TRUE(SQL_SUCCEEDED(c.Exec(work, "insert into kept values (1) insert into kept values (2)")));
  ASSERT_EQ(api.SQLSetConnectAttrW(c.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
            SQL_SUCCESS);
  for (const SQLSMALLINT how : {SQL_COMMIT, SQL_ROLLBACK}) {
    SCOPED_TRACE(how == SQL_COMMIT ? "commit" : "rollback");
    ASSERT_TRUE(SQL_SUCCEEDED(c.Exec(work, "insert into kept values (3)")));
    ASSERT_TRUE(SQL_SUCCEEDED(c.Exec(cursor, "select id from kept"))) << FirstState(api, SQL_HANDLE_STMT, cursor);
    ASSERT_EQ(api.SQLFetch(cursor), SQL_SUCCESS);
    SQLINTEGER value = 0;
    ASSERT_EQ(api.SQLGetData(cursor, 5, SQL_C_SLONG, &value, 0, nullptr), SQL_ERROR);
    ASSERT_EQ(States(api, SQL_HANDLE_STMT, cursor), std::vector<std::string>{"07009"});
    // Rows left unread: the connection is busy with them.
    ASSERT_TRUE(SQL_SUCCEEDED(c.Exec(rows, "select id from kept union all select id from kept")));
    const SQLRETURN ended = api.SQLEndTran(SQL_HANDLE_DBC, c.dbc, how);
    const std::vector<std::string> onConnection = States(api, SQL_HANDLE_DBC, c.dbc);
    EXPECT_TRUE(SQL_SUCCEEDED(ended)) << ended;
    EXPECT_EQ(States(api, SQL_HANDLE_STMT, cursor), std::vector<std::string>{"07009"});
    for (const std::string& state : onConnection) EXPECT_NE(state, "07009");
    EXPECT_TRUE(States(api, SQL_HANDLE_STMT, rows).empty());
    // A call on the statement clears them, as always.
    api.SQLFreeStmt(cursor, SQL_CLOSE);
    EXPECT_TRUE(States(api, SQL_HANDLE_STMT, cursor).empty());
    api.SQLFreeStmt(rows, SQL_CLOSE);
  }
  for (SQLHSTMT stmt : {work, cursor, rows}) api.SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

// The same under load: workers read through server cursors and fail a
// SQLGetData on purpose, or leave a default result set unread (holding the
// connection), round after round, while the test's thread ends the
// transaction over and over. Every SQL_ERROR must have its record, read by
// the thread that got it. On the code before, failed calls without a record
// (or a statement's 07009 on the connection) were seen in 6 of 6 runs:
// through the driver manager in 5 of them, on the driver directly in 1.
TEST_P(EndTranRecords, EveryFailureKeepsItsRecordWhileTransactionsEnd) {
  const OdbcCalls& api = GetParam().api;
  ASSERT_NE(api.SQLAllocHandle, nullptr) << dlerror();
  Emulator emu(std::vector<std::string>{});
  Connection c(api, emu.ConnectionString(GetParam().driver));
  ASSERT_TRUE(c.connected) << FirstState(api, SQL_HANDLE_DBC, c.dbc);
  {
    SQLHSTMT setup = SQL_NULL_HSTMT;
    ASSERT_EQ(api.SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &setup), SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(c.Exec(setup, "create table kept (id int)")));
    ASSERT_TRUE(SQL_SUCCEEDED(c.Exec(setup, "insert into kept values (1) insert into kept values (2)")));
    api.SQLFreeHandle(SQL_HANDLE_STMT, setup);
  }
  ASSERT_EQ(api.SQLSetConnectAttrW(c.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
            SQL_SUCCESS);
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  Failures failures;
  std::atomic<int> working{0};
  std::atomic<long> getDataFailures{0};
  std::barrier round(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SQLHSTMT stmt = SQL_NULL_HSTMT;
      api.SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &stmt);
      const bool cursor = t % 2 == 0;
      if (cursor)
        api.SQLSetStmtAttrW(stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_KEYSET_DRIVEN), 0);
      for (int r = 0; r < kRounds; ++r) {
        round.arrive_and_wait();
        for (int k = 0; k < 4; ++k) {
          const SQLRETURN e = c.Exec(stmt, cursor ? "select id from kept" : "select id from kept union all select id from kept");
          CheckRecord(api, failures, "SQLExecDirect", e, SQL_HANDLE_STMT, stmt);
          if (SQL_SUCCEEDED(e)) {
            const SQLRETURN f = api.SQLFetch(stmt);
            CheckRecord(api, failures, "SQLFetch", f, SQL_HANDLE_STMT, stmt);
            if (cursor && f == SQL_SUCCESS) {
              SQLINTEGER value = 0;
              const SQLRETURN g = api.SQLGetData(stmt, 5, SQL_C_SLONG, &value, 0, nullptr);
              const std::string state = FirstState(api, SQL_HANDLE_STMT, stmt);
              // 24000 when an end closed the cursor since the fetch.
              if (g != SQL_ERROR || (state != "07009" && state != "24000"))
                failures.Add("SQLGetData of column 5 gave " + std::to_string(g) + " '" + state + "'");
              ++getDataFailures;
            }
          }
          api.SQLFreeStmt(stmt, SQL_CLOSE);
        }
        --working;
        round.arrive_and_wait();
      }
      api.SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    });
  }
  for (int r = 0; r < kRounds; ++r) {
    working = kThreads;
    round.arrive_and_wait();
    while (working > 0) {
      const SQLRETURN rc = api.SQLEndTran(SQL_HANDLE_DBC, c.dbc, r % 2 == 0 ? SQL_COMMIT : SQL_ROLLBACK);
      CheckRecord(api, failures, "SQLEndTran", rc, SQL_HANDLE_DBC, c.dbc);
      for (const std::string& state : States(api, SQL_HANDLE_DBC, c.dbc))
        if (state == "07009") failures.Add("a statement's 07009 on the connection");
    }
    round.arrive_and_wait();
  }
  for (auto& t : threads) t.join();
  failures.Report();
  EXPECT_GT(getDataFailures.load(), 0);
  EXPECT_TRUE(SQL_SUCCEEDED(api.SQLEndTran(SQL_HANDLE_DBC, c.dbc, SQL_ROLLBACK)));
}

// TDS 4.2 to a 6.5 server in manual-commit mode: the generated procedure
// is made without a commit of the driver's own, so a rollback may undo its
// create; the next execution makes it again. Only the application's ends
// reach the server as COMMIT or ROLLBACK, and only its committed row stays.
// The code before sent a COMMIT after each create (the count below was 2).
TEST_P(GeneratedProcedureDrops, AtVersion65ARolledBackCreateIsMadeAgain) {
  const OdbcCalls& api = GetParam().api;
  ASSERT_NE(api.SQLAllocHandle, nullptr) << dlerror();
  Emulator emu({"--refuse-login7", "--version", "6.5"});
  const std::string cs = emu.ConnectionString(GetParam().driver);
  Connection c(api, cs), checker(api, cs);
  ASSERT_TRUE(c.connected && checker.connected) << FirstState(api, SQL_HANDLE_DBC, c.dbc);
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  ASSERT_EQ(api.SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &stmt), SQL_SUCCESS);
  ASSERT_TRUE(SQL_SUCCEEDED(c.Exec(stmt, "create table remade (id int)")));
  ASSERT_EQ(api.SQLSetConnectAttrW(c.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
            SQL_SUCCESS);
  SQLINTEGER id = 0;
  SQLLEN indicator = 0;
  ASSERT_EQ(api.SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, &indicator),
            SQL_SUCCESS);
  std::u16string text = U("insert into remade (id) values (?)");
  // Each round: the statement prepared (its procedure made), an execution,
  // the end; then an execution after the end and its own end.
  const SQLSMALLINT ends[][2] = {{SQL_ROLLBACK, SQL_ROLLBACK}, {SQL_ROLLBACK, SQL_COMMIT}, {SQL_COMMIT, SQL_ROLLBACK}};
  int round = 0;
  std::set<long> committed;
  for (const auto& how : ends) {
    ++round;
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(api.SQLPrepareW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS), SQL_SUCCESS)
        << FirstState(api, SQL_HANDLE_STMT, stmt);
    for (int k = 0; k < 2; ++k) {
      id = 10 * round + k;
      EXPECT_EQ(api.SQLExecute(stmt), SQL_SUCCESS) << FirstState(api, SQL_HANDLE_STMT, stmt);
      EXPECT_EQ(api.SQLEndTran(SQL_HANDLE_DBC, c.dbc, how[k]), SQL_SUCCESS) << FirstState(api, SQL_HANDLE_DBC, c.dbc);
      if (how[k] == SQL_COMMIT) committed.insert(id);
    }
  }
  EXPECT_EQ(checker.Ids("remade", 0, 100), committed);
  api.SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  EXPECT_EQ(api.SQLDisconnect(c.dbc), SQL_SUCCESS) << FirstState(api, SQL_HANDLE_DBC, c.dbc);
  c.connected = false;
  // Only the application's two commits and four rollbacks.
  const std::string log = emu.RequestLog();
  auto count = [&](const std::string& what) {
    long n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("COMMIT TRAN"), 2) << log;
  EXPECT_EQ(count("ROLLBACK TRAN"), 4) << log;
}

// With implicit transactions (6.5) the create itself opens a transaction
// the application did not see begin; switching autocommit on commits it, so
// that the work of autocommit mode is committed. The code before the create
// lost its commit left it open: the row below stayed invisible to others.
TEST_P(GeneratedProcedureDrops, AtVersion65SwitchingAutocommitOnEndsTheCreatesTransaction) {
  const OdbcCalls& api = GetParam().api;
  ASSERT_NE(api.SQLAllocHandle, nullptr) << dlerror();
  Emulator emu({"--refuse-login7", "--version", "6.5"});
  const std::string cs = emu.ConnectionString(GetParam().driver);
  Connection c(api, cs), checker(api, cs);
  ASSERT_TRUE(c.connected && checker.connected) << FirstState(api, SQL_HANDLE_DBC, c.dbc);
  SQLHSTMT stmt = SQL_NULL_HSTMT, prepared = SQL_NULL_HSTMT;
  ASSERT_EQ(api.SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &stmt), SQL_SUCCESS);
  ASSERT_EQ(api.SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &prepared), SQL_SUCCESS);
  ASSERT_TRUE(SQL_SUCCEEDED(c.Exec(stmt, "create table switched (id int)")));
  ASSERT_EQ(api.SQLSetConnectAttrW(c.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
            SQL_SUCCESS);
  // Work first, so that the session is in implicit-transactions mode.
  ASSERT_TRUE(SQL_SUCCEEDED(c.Exec(stmt, "select id from switched")));
  api.SQLFreeStmt(stmt, SQL_CLOSE);
  ASSERT_EQ(api.SQLEndTran(SQL_HANDLE_DBC, c.dbc, SQL_COMMIT), SQL_SUCCESS);
  SQLINTEGER id = 1;
  SQLLEN indicator = 0;
  ASSERT_EQ(api.SQLBindParameter(prepared, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, &indicator),
            SQL_SUCCESS);
  std::u16string text = U("insert into switched (id) values (?)");
  ASSERT_EQ(api.SQLPrepareW(prepared, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS), SQL_SUCCESS);
  ASSERT_TRUE(SQL_SUCCEEDED(
      api.SQLSetConnectAttrW(c.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0)));
  ASSERT_TRUE(SQL_SUCCEEDED(c.Exec(stmt, "insert into switched values (2)"))) << FirstState(api, SQL_HANDLE_STMT, stmt);
  EXPECT_EQ(checker.Ids("switched", 0, 10), (std::set<long>{2}));
  ASSERT_EQ(api.SQLExecute(prepared), SQL_SUCCESS) << FirstState(api, SQL_HANDLE_STMT, prepared);
  EXPECT_EQ(checker.Ids("switched", 0, 10), (std::set<long>{1, 2}));
  api.SQLFreeHandle(SQL_HANDLE_STMT, prepared);
  api.SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

// TDS 4.2 before 6.5 (the driver begins each transaction itself): workers
// insert with a value at execution while the test's thread only rolls
// back. An end must never cut a wait for values short, nor fall between
// the wait's end and the held statement (which would then run outside any
// transaction and stay); no row may survive, checked from a second
// connection. On the code before, the end's walk abandoned executions that
// came to await values after its check (the next SQLParamData or
// SQLPutData gave HY010): 5 of 5 runs, on both routes in 4.
TEST_P(GeneratedProcedureDrops, ValuesAtExecutionKeepTheirTransaction) {
  const OdbcCalls& api = GetParam().api;
  ASSERT_NE(api.SQLAllocHandle, nullptr) << dlerror();
  Emulator emu({"--refuse-login7", "--version", "4.20.50"});
  const std::string cs = emu.ConnectionString(GetParam().driver);
  Connection main(api, cs), checker(api, cs);
  ASSERT_TRUE(main.connected && checker.connected) << FirstState(api, SQL_HANDLE_DBC, main.dbc);
  {
    SQLHSTMT setup = SQL_NULL_HSTMT;
    ASSERT_EQ(api.SQLAllocHandle(SQL_HANDLE_STMT, checker.dbc, &setup), SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(checker.Exec(setup, "create table awaited (id int, note varchar(20))")));
    api.SQLFreeHandle(SQL_HANDLE_STMT, setup);
  }
  ASSERT_EQ(api.SQLSetConnectAttrW(main.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
            SQL_SUCCESS);
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  Failures failures;
  std::atomic<int> working{0};
  std::atomic<long> completed{0};
  std::barrier round(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SQLHSTMT stmt = SQL_NULL_HSTMT;
      api.SQLAllocHandle(SQL_HANDLE_STMT, main.dbc, &stmt);
      SQLINTEGER id = 0;
      SQLLEN idIndicator = 0, noteIndicator = SQL_DATA_AT_EXEC;
      api.SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, &idIndicator);
      api.SQLBindParameter(stmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0,
                           reinterpret_cast<SQLPOINTER>(2), 0, &noteIndicator);
      for (int r = 0; r < kRounds; ++r) {
        round.arrive_and_wait();
        for (int k = 0; k < 4; ++k) {
          id = SQLINTEGER(1000 * (r + 1) + 10 * t + k);
          std::u16string text = U("insert into awaited (id, note) values (?, ?)");
          const SQLRETURN e = api.SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
          if (e != SQL_NEED_DATA) {
            CheckRecord(api, failures, "SQLExecDirect", e, SQL_HANDLE_STMT, stmt);
            continue;
          }
          SQLPOINTER which = nullptr;
          const SQLRETURN first = api.SQLParamData(stmt, &which);
          if (first != SQL_NEED_DATA) {
            failures.Add("the first SQLParamData gave " + std::to_string(first) + " " +
                         FirstState(api, SQL_HANDLE_STMT, stmt));
            continue;
          }
          char note[] = "awaited";
          const SQLRETURN put = api.SQLPutData(stmt, note, SQL_NTS);
          if (put != SQL_SUCCESS)
            failures.Add("SQLPutData gave " + std::to_string(put) + " " + FirstState(api, SQL_HANDLE_STMT, stmt));
          const SQLRETURN last = api.SQLParamData(stmt, &which);
          CheckRecord(api, failures, "SQLParamData", last, SQL_HANDLE_STMT, stmt);
          if (last == SQL_SUCCESS) ++completed;
          if (FirstState(api, SQL_HANDLE_STMT, stmt) == "HY010") failures.Add("the wait for values was cut short");
          api.SQLFreeStmt(stmt, SQL_CLOSE);
        }
        --working;
        round.arrive_and_wait();
      }
      api.SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    });
  }
  for (int r = 0; r < kRounds; ++r) {
    working = kThreads;
    round.arrive_and_wait();
    while (working > 0) {
      const SQLRETURN rc = api.SQLEndTran(SQL_HANDLE_DBC, main.dbc, SQL_ROLLBACK);
      CheckRecord(api, failures, "SQLEndTran", rc, SQL_HANDLE_DBC, main.dbc);
    }
    round.arrive_and_wait();
    EXPECT_EQ(api.SQLEndTran(SQL_HANDLE_DBC, main.dbc, SQL_ROLLBACK), SQL_SUCCESS)
        << FirstState(api, SQL_HANDLE_DBC, main.dbc);
    const std::set<long> present = checker.Ids("awaited", 0, 1000000);
    EXPECT_TRUE(present.empty()) << "round " << r << ": " << present.size()
                                 << " rows survived though the application only rolled back";
  }
  for (auto& t : threads) t.join();
  failures.Report();
  EXPECT_GT(completed.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Routes, EndTranRecords, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(GeneratedProcedureDrops, OnlyTheApplicationEndsTheTransaction) { RunWorkersAgainstEnds(GetParam(), "4.20.50"); }

// The same at 6.5, whose generated procedures are temporary and made in
// manual-commit mode when the driver knows of no open transaction. The code
// before sent "IF @@TRANCOUNT > 0 COMMIT TRAN" after each create: rows
// survived rollback-only rounds, and when that commit was refused (another
// thread's reply on the wire) SQLPrepare and SQLExecute failed with no
// record; both in 3 of 3 runs, on each route. On the driver directly only:
// through unixODBC this workload trips races inside unixODBC's own handle
// lists (ThreadSanitizer reports in libodbc), outside this driver.
TEST(GeneratedProcedureDropsDirect, OnlyTheApplicationEndsTheTransactionAt65) {
  RunWorkersAgainstEnds(kRoutes[0], "6.5");
}

INSTANTIATE_TEST_SUITE_P(Routes, GeneratedProcedureDrops, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

// Two threads behind a barrier, round after round: one frees the
// environment, the other allocates a connection on it. Exactly one may
// succeed. On the code before the allocation was registered with the
// environment first, both succeeded in 4 of 5 runs, at the first round
// (the connection then held a freed environment).
TEST(HandleLifetimes, FreeingAnEnvironmentRacesAllocatingAConnectionOnIt) {
  const OdbcCalls api = marl::test::DirectCalls();
  ASSERT_NE(api.SQLAllocHandle, nullptr) << dlerror();
  constexpr int kRounds = 300;
  std::barrier start(2);
  // A spin of a length that changes from round to round, on one side or
  // the other, so that the two calls meet at every offset (not a wait for
  // anything: each order is right as long as exactly one call wins).
  auto jitter = [](int r, bool mine) {
    if (mine) {
      volatile int spin = 0;
      for (int i = 0; i < (r * 37) % 4000; ++i) spin = spin + 1;
    }
  };
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLRETURN allocated = SQL_ERROR;
  std::thread allocator([&] {
    for (int r = 0; r < kRounds; ++r) {
      start.arrive_and_wait();
      dbc = SQL_NULL_HDBC;
      jitter(r, r % 2 == 1);
      allocated = api.SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
      start.arrive_and_wait();
    }
  });
  std::map<std::string, int> outcomes;
  for (int r = 0; r < kRounds; ++r) {
    ASSERT_EQ(api.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
    api.SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    start.arrive_and_wait();
    jitter(r, r % 2 == 0);
    const SQLRETURN freed = api.SQLFreeHandle(SQL_HANDLE_ENV, env);
    const std::string state = freed == SQL_ERROR ? FirstState(api, SQL_HANDLE_ENV, env) : "";
    start.arrive_and_wait();
    if (freed == SQL_SUCCESS) {
      // The free came first: the allocation found no environment.
      EXPECT_EQ(allocated, SQL_INVALID_HANDLE) << "round " << r << ": both the free and the allocation succeeded";
      if (allocated == SQL_SUCCESS) return;  // the connection holds a freed environment: stop here
      ++outcomes["free first"];
    } else {
      EXPECT_EQ(freed, SQL_ERROR);
      // The allocation that won clears the environment's records as any
      // call on it does, maybe after the free posted its HY010.
      EXPECT_TRUE(state == "HY010" || state.empty()) << "round " << r << ": " << state;
      ASSERT_EQ(allocated, SQL_SUCCESS) << "round " << r << ": neither the free nor the allocation succeeded";
      EXPECT_EQ(api.SQLFreeHandle(SQL_HANDLE_DBC, dbc), SQL_SUCCESS);
      EXPECT_EQ(api.SQLFreeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);
      ++outcomes["allocation first"];
    }
  }
  allocator.join();
  for (const auto& [what, n] : outcomes) std::cout << what << ": " << n << "\n";
}

// Threads on one environment, behind a barrier each step: half of them
// allocate a connection and connect while the other half disconnect and
// free theirs, then the other way round. Every call must succeed (or fail
// with its record), and nothing may be freed under another thread
// (checked by the ASan and TSan runs of the threads label).
TEST(HandleLifetimes, ConnectionsComeAndGoTogetherOnOneEnvironment) {
  const OdbcCalls api = marl::test::DirectCalls();
  ASSERT_NE(api.SQLAllocHandle, nullptr) << dlerror();
  Emulator emu(std::vector<std::string>{});
  const std::u16string cs = U(emu.ConnectionString("marl27"));
  SQLHENV env = SQL_NULL_HENV;
  ASSERT_EQ(api.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
  api.SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  constexpr int kThreads = 12;
  constexpr int kRounds = 20;
  Failures failures;
  std::barrier step(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SQLHDBC dbc = SQL_NULL_HDBC;
      for (int r = 0; r <= kRounds; ++r) {
        step.arrive_and_wait();
        const bool connecting = (r + t) % 2 == 0 && r < kRounds;
        if (connecting && dbc == SQL_NULL_HDBC) {
          const SQLRETURN a = api.SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
          if (a != SQL_SUCCESS) {
            CheckRecord(api, failures, "SQLAllocHandle(DBC)", a, SQL_HANDLE_ENV, env);
            failures.Add("SQLAllocHandle(DBC) returned " + std::to_string(a));
            dbc = SQL_NULL_HDBC;
            continue;
          }
          const SQLRETURN c = api.SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(const_cast<char16_t*>(cs.data())),
                                    SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
          CheckRecord(api, failures, "SQLDriverConnect", c, SQL_HANDLE_DBC, dbc);
          if (!SQL_SUCCEEDED(c)) failures.Add("SQLDriverConnect failed: " + FirstState(api, SQL_HANDLE_DBC, dbc));
          if (SQL_SUCCEEDED(c) && t % 3 == 0) {
            SQLHSTMT stmt = SQL_NULL_HSTMT;
            if (api.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt) == SQL_SUCCESS) {
              std::u16string text = U("select 1");
              const SQLRETURN e = api.SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
              CheckRecord(api, failures, "SQLExecDirect", e, SQL_HANDLE_STMT, stmt);
              // Left for the disconnect to free.
            }
          }
        } else if (!connecting && dbc != SQL_NULL_HDBC) {
          const SQLRETURN d = api.SQLDisconnect(dbc);
          CheckRecord(api, failures, "SQLDisconnect", d, SQL_HANDLE_DBC, dbc);
          if (!SQL_SUCCEEDED(d)) failures.Add("SQLDisconnect failed: " + FirstState(api, SQL_HANDLE_DBC, dbc));
          const SQLRETURN f = api.SQLFreeHandle(SQL_HANDLE_DBC, dbc);
          if (f != SQL_SUCCESS) failures.Add("SQLFreeHandle(DBC) returned " + std::to_string(f));
          dbc = SQL_NULL_HDBC;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  failures.Report();
  EXPECT_EQ(api.SQLFreeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS) << FirstState(api, SQL_HANDLE_ENV, env);
}

// A statement's call waits at the server (the emulator tells when the
// request has arrived) while the test's thread disconnects and frees the
// connection: both refuse with HY010 as long as the call is under way, and
// the call ends normally once cancelled. The code before this rule closed
// the link and freed the statement under the call: the run aborted with a
// double free every time.
TEST(HandleLifetimes, DisconnectAndFreeRefuseWhileAStatementIsInACall) {
  const OdbcCalls api = marl::test::DirectCalls();
  ASSERT_NE(api.SQLAllocHandle, nullptr) << dlerror();
  Emulator emu({"--events"});
  Connection c(api, emu.ConnectionString("marl27"));
  ASSERT_TRUE(c.connected) << FirstState(api, SQL_HANDLE_DBC, c.dbc);
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  ASSERT_EQ(api.SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &stmt), SQL_SUCCESS);
  emu.DrainEvents();
  SQLRETURN waited = SQL_SUCCESS;
  std::thread caller([&] { waited = c.Exec(stmt, "waitfor delay '00:01:00'"); });
  EXPECT_NE(emu.WaitForRequest("batch"), "");
  EXPECT_EQ(api.SQLDisconnect(c.dbc), SQL_ERROR);
  EXPECT_EQ(FirstState(api, SQL_HANDLE_DBC, c.dbc), "HY010");
  EXPECT_EQ(api.SQLFreeHandle(SQL_HANDLE_DBC, c.dbc), SQL_ERROR);
  EXPECT_EQ(FirstState(api, SQL_HANDLE_DBC, c.dbc), "HY010");
  EXPECT_TRUE(SQL_SUCCEEDED(api.SQLCancel(stmt)));
  caller.join();
  EXPECT_EQ(waited, SQL_ERROR);
  EXPECT_EQ(FirstState(api, SQL_HANDLE_STMT, stmt), "HY008");
  // The statement is still whole, and the link too.
  EXPECT_TRUE(SQL_SUCCEEDED(c.Exec(stmt, "select 1")));
  EXPECT_EQ(api.SQLFreeHandle(SQL_HANDLE_STMT, stmt), SQL_SUCCESS);
  EXPECT_EQ(api.SQLDisconnect(c.dbc), SQL_SUCCESS) << FirstState(api, SQL_HANDLE_DBC, c.dbc);
  c.connected = false;
}

}  // namespace
