// SQLCancel from a second thread every millisecond while the first thread
// runs "select ?" with a bound parameter in a loop for ten seconds. Every
// call of the running thread must end in success (with information whose
// record can be read), HY008 or an error whose own diagnostic record can be
// read; a row that comes back carries the value bound for that execution;
// nothing crashes (the sanitizer builds run this too) and nothing hangs: a
// watchdog fails the test when the loop stops making progress.
#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "direct_driver.h"
#include "emulator_session.h"

namespace {

// Straight from the library: the driver manager (unixODBC 2.3.11) frees its
// own per-statement error records in SQLCancel without guarding them against
// a call running on the statement, so through it the test would find that
// race first.
marl::test::DirectDriver drv;

std::vector<SQLWCHAR> Wide(const std::string& s) { return std::vector<SQLWCHAR>(s.begin(), s.end() + 0); }

// A session opened on the driver itself.
struct DirectSession {
  SQLHENV env = nullptr;
  SQLHDBC dbc = nullptr;
  SQLHSTMT stmt = nullptr;
  bool connected = false;
  explicit DirectSession(const marl::test::Emulator& emu) {
    drv.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    drv.SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    drv.SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    std::vector<SQLWCHAR> cs = Wide(emu.ConnectionString("marl27"));
    cs.push_back(0);
    connected = SQL_SUCCEEDED(drv.SQLDriverConnectW(dbc, nullptr, cs.data(), SQL_NTS, nullptr, 0, nullptr,
                                                    SQL_DRIVER_NOPROMPT));
    if (connected) drv.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
  }
  ~DirectSession() {
    if (stmt != nullptr) drv.SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    if (connected) drv.SQLDisconnect(dbc);
    drv.SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    drv.SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
  SQLRETURN Exec(const std::string& sql) {
    std::vector<SQLWCHAR> text = Wide(sql);
    text.push_back(0);
    return drv.SQLExecDirectW(stmt, text.data(), SQL_NTS);
  }
  bool Usable() {
    drv.SQLFreeStmt(stmt, SQL_CLOSE);
    if (!SQL_SUCCEEDED(Exec("select 1"))) return false;
    const bool ok = SQL_SUCCEEDED(drv.SQLFetch(stmt));
    drv.SQLFreeStmt(stmt, SQL_CLOSE);
    return ok;
  }
};

using Clock = std::chrono::steady_clock;

// Outcome of one call, by return code and, for an error, the SQLSTATE of
// its first diagnostic record.
class Outcomes {
 public:
  explicit Outcomes(SQLHSTMT stmt) : stmt_(stmt) {}
  // Records the call's outcome; false when it is not an allowed one.
  bool Record(const char* call, SQLRETURN rc) {
    std::string outcome;
    bool allowed = true;
    if (rc == SQL_SUCCESS) {
      outcome = "success";
    } else if (rc == SQL_SUCCESS_WITH_INFO || rc == SQL_ERROR) {
      const char* kind = rc == SQL_ERROR ? "error " : "information ";
      SQLWCHAR state[6] = {}, text[512] = {};
      SQLINTEGER native = 0;
      SQLSMALLINT length = 0;
      const SQLRETURN d = drv.SQLGetDiagRecW(SQL_HANDLE_STMT, stmt_, 1, state, &native, text, 512, &length);
      if (d == SQL_SUCCESS || d == SQL_SUCCESS_WITH_INFO) {
        outcome = kind + std::string(state, state + 5);
      } else {
        outcome = kind + std::string("without a record");
        allowed = false;
      }
    } else {
      outcome = "return code " + std::to_string(rc);
      allowed = false;
    }
    ++counts_[std::string(call) + ": " + outcome];
    return allowed;
  }
  void Print() const {
    for (const auto& [what, n] : counts_) std::cout << "  " << what << ": " << n << "\n";
  }

 private:
  SQLHSTMT stmt_;
  std::map<std::string, long> counts_;
};

TEST(CancelStress, CancelEveryMillisecondWhileSelectingAParameter) {
  marl::test::Emulator emu{std::vector<std::string>{}};
  ASSERT_TRUE(drv.Load()) << dlerror();
  DirectSession s(emu);
  ASSERT_TRUE(s.connected);
  SQLINTEGER bound = 0;
  ASSERT_EQ(drv.SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &bound, 0, nullptr),
            SQL_SUCCESS);

  std::atomic<bool> started{false}, stop{false};
  std::map<SQLRETURN, long> cancelResults;
  std::thread canceller([&] {
    started.wait(false);
    while (!stop.load()) {
      ++cancelResults[drv.SQLCancel(s.stmt)];
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  // The watchdog: a loop pass that has not finished 30 seconds after the
  // last one means a call hangs. The test fails then instead of hanging.
  std::mutex watchMutex;
  std::condition_variable watchWake;
  bool finished = false;
  std::atomic<long> passes{0};
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(watchMutex);
    long seen = -1;
    while (!finished) {
      if (watchWake.wait_for(lock, std::chrono::seconds(30), [&] { return finished; })) break;
      const long now = passes.load();
      if (now == seen) {
        std::fprintf(stderr, "cancel stress: no progress for 30 s after %ld passes: a call hangs\n", now);
        std::fflush(stderr);
        // The emulator child would keep the output pipe open: it goes first.
        emu.Stop();
        std::_Exit(1);
      }
      seen = now;
    }
  });

  Outcomes outcomes(s.stmt);
  long executions = 0, rows = 0, badCalls = 0, wrongValues = 0;
  const auto end = Clock::now() + std::chrono::seconds(10);
  started = true;
  started.notify_one();
  while (Clock::now() < end) {
    ++passes;
    bound = SQLINTEGER(++executions);
    const SQLRETURN executed = s.Exec("select ?");
    if (!outcomes.Record("execute", executed)) ++badCalls;
    if (executed == SQL_SUCCESS || executed == SQL_SUCCESS_WITH_INFO) {
      const SQLRETURN fetched = drv.SQLFetch(s.stmt);
      if (!outcomes.Record("fetch", fetched)) ++badCalls;
      if (fetched == SQL_SUCCESS || fetched == SQL_SUCCESS_WITH_INFO) {
        SQLINTEGER value = -1;
        SQLLEN indicator = 0;
        const SQLRETURN got = drv.SQLGetData(s.stmt, 1, SQL_C_LONG, &value, 0, &indicator);
        if (!outcomes.Record("get data", got)) ++badCalls;
        if (got == SQL_SUCCESS || got == SQL_SUCCESS_WITH_INFO) {
          ++rows;
          if (value != bound) ++wrongValues;
        }
      }
    }
    if (!outcomes.Record("close", drv.SQLFreeStmt(s.stmt, SQL_CLOSE))) ++badCalls;
  }
  stop = true;
  canceller.join();
  {
    std::lock_guard<std::mutex> lock(watchMutex);
    finished = true;
  }
  watchWake.notify_one();
  watchdog.join();

  std::cout << executions << " executions, " << rows << " rows read; calls by outcome:\n";
  outcomes.Print();
  std::cout << "SQLCancel results:";
  for (const auto& [rc, n] : cancelResults) std::cout << " " << rc << " x" << n;
  std::cout << "\n";
  EXPECT_EQ(badCalls, 0);
  EXPECT_EQ(wrongValues, 0);
  for (const auto& [rc, n] : cancelResults)
    EXPECT_TRUE(rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) << "SQLCancel returned " << rc << " " << n << " times";
  EXPECT_GT(rows, 0) << "the statement never got through";
  // The connection still serves a plain statement once the cancels stop.
  EXPECT_TRUE(s.Usable());
}

}  // namespace
