// A bounded stress run of 32 threads on the driver loaded directly: eight
// allocate and free statements on a shared connection, eight execute a
// query with their own value on statements of that connection, eight run
// big rowsets on connections of their own, and eight cancel the executing
// statements every few milliseconds. The eight own connections share the
// first one's environment, as under the driver manager, and are opened
// and closed by eight threads at once. No call may crash or hang, no row
// may carry another execution's value, every call ends in an outcome the
// driver documents, and every connection still works at the end.
//
// The run lasts MARL_STRESS_SECONDS seconds (3 when unset); by hand, e.g.
//   MARL_STRESS_SECONDS=60 ctest -R ThreadStress --output-on-failure -V
// It prints its figures: calls by outcome, rows read, cancels sent.
#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator_session.h"
#include "odbc_calls.h"

namespace {

using marl::test::CallSession;
using marl::test::OdbcCalls;
using Clock = std::chrono::steady_clock;

constexpr int kRowsetRows = 3000;
constexpr SQLULEN kRowArraySize = 500;

int StressSeconds() {
  const char* s = std::getenv("MARL_STRESS_SECONDS");
  const int n = s != nullptr ? std::atoi(s) : 0;
  return n > 0 ? n : 3;
}

// Counts of outcomes by name, shared by the threads.
class Tally {
 public:
  void Add(const std::string& what, long n = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_[what] += n;
  }
  std::map<std::string, long> Counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, long> counts_;
};

// What a failed call may report under cancels and a shared wire: the
// cancel itself, the wire busy with another statement, or a cursor that a
// cancel on the idle statement closed.
bool Allowed(const std::string& diag) {
  for (const char* state : {"HY008", "24000"})
    if (diag.rfind(state, 0) == 0) return true;
  return diag.rfind("HY000", 0) == 0 && diag.find("busy") != std::string::npos;
}

TEST(ThreadStress, ThirtyTwoThreadsAllocateExecuteFetchAndCancel) {
  const OdbcCalls api = marl::test::DirectCalls();
  ASSERT_NE(api.SQLAllocHandle, nullptr) << dlerror();
  const int seconds = StressSeconds();
  marl::test::Emulator emu{std::vector<std::string>{}};
  CallSession shared(api, emu);
  ASSERT_TRUE(shared.connected);
  ASSERT_TRUE(SQL_SUCCEEDED(shared.Exec("create table big (n int, m int)"))) << shared.Diag();
  api.SQLFreeStmt(shared.stmt, SQL_CLOSE);
  ASSERT_TRUE(SQL_SUCCEEDED(
      shared.Exec("declare @i int set @i = 1 while @i <= " + std::to_string(kRowsetRows) +
                  " begin insert into big values (@i, @i * 7) set @i = @i + 1 end")))
      << shared.Diag();
  api.SQLFreeStmt(shared.stmt, SQL_CLOSE);

  // Statements that live for the whole run, so that the cancellers may
  // aim at them at any moment.
  constexpr int kGroup = 8;
  std::vector<SQLHSTMT> sharedStatements;
  for (int i = 0; i < kGroup; ++i) sharedStatements.push_back(shared.NewStatement());
  std::vector<std::unique_ptr<CallSession>> own(kGroup);
  {
    std::barrier start(kGroup);
    std::vector<std::thread> openers;
    for (int i = 0; i < kGroup; ++i) {
      openers.emplace_back([&, i] {
        start.arrive_and_wait();
        own[size_t(i)] = std::make_unique<CallSession>(api, emu, "", shared.env);
      });
    }
    for (auto& t : openers) t.join();
  }
  for (auto& s : own) ASSERT_TRUE(s->connected) << s->Diag(SQL_HANDLE_DBC, s->dbc);
  std::vector<SQLHSTMT> targets = sharedStatements;
  for (auto& s : own) targets.push_back(s->stmt);

  Tally tally;
  std::atomic<long> wrongValues{0}, badOutcomes{0}, rows{0}, cancels{0}, allocations{0}, executions{0};
  std::atomic<long> progress{0};
  std::atomic<bool> stop{false};
  std::mutex reportMutex;
  auto note = [&](const char* call, SQLRETURN rc, const std::string& diag) {
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA) return;
    tally.Add(std::string(call) + ": " + diag.substr(0, 5) + (diag.find("busy") != std::string::npos ? " busy" : ""));
    if (rc != SQL_ERROR || !Allowed(diag)) {
      ++badOutcomes;
      std::lock_guard<std::mutex> lock(reportMutex);
      std::cerr << call << " returned " << rc << ": " << diag << "\n";
    }
  };

  std::vector<std::thread> threads;
  // Allocate and free statements (with a descriptor) on the shared connection.
  for (int t = 0; t < kGroup; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        SQLHSTMT s = SQL_NULL_HSTMT;
        SQLHDESC d = SQL_NULL_HDESC;
        if (!SQL_SUCCEEDED(api.SQLAllocHandle(SQL_HANDLE_STMT, shared.dbc, &s)) ||
            !SQL_SUCCEEDED(api.SQLAllocHandle(SQL_HANDLE_DESC, shared.dbc, &d)) ||
            !SQL_SUCCEEDED(api.SQLSetStmtAttrW(s, SQL_ATTR_APP_ROW_DESC, d, 0)))
          ++badOutcomes;
        if (s != SQL_NULL_HSTMT) api.SQLFreeHandle(SQL_HANDLE_STMT, s);
        if (d != SQL_NULL_HDESC) api.SQLFreeHandle(SQL_HANDLE_DESC, d);
        ++allocations;
        ++progress;
      }
    });
  }
  // Execute with the thread's own value on the shared connection.
  for (int t = 0; t < kGroup; ++t) {
    threads.emplace_back([&, t] {
      SQLHSTMT stmt = sharedStatements[size_t(t)];
      SQLINTEGER bound = 0;
      api.SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &bound, 0, nullptr);
      for (long i = 0; !stop; ++i) {
        bound = SQLINTEGER(1000000 * (t + 1) + i);
        const SQLRETURN rc = shared.Exec(stmt, "select ? union all select 2 union all select 3");
        ++executions;
        if (SQL_SUCCEEDED(rc)) {
          SQLINTEGER value = -1;
          SQLRETURN f = api.SQLFetch(stmt);
          if (f == SQL_SUCCESS) f = api.SQLGetData(stmt, 1, SQL_C_SLONG, &value, 0, nullptr);
          if (f == SQL_SUCCESS) {
            ++rows;
            if (value != bound) ++wrongValues;
          } else {
            note("fetch (shared)", f, shared.Diag(stmt));
          }
        } else {
          note("execute (shared)", rc, shared.Diag(stmt));
        }
        const SQLRETURN c = api.SQLFreeStmt(stmt, SQL_CLOSE);
        note("close (shared)", c, shared.Diag(stmt));
        ++progress;
      }
    });
  }
  // Big rowsets on connections of their own, read with bound arrays.
  for (int t = 0; t < kGroup; ++t) {
    threads.emplace_back([&, t] {
      CallSession& s = *own[size_t(t)];
      std::vector<SQLINTEGER> n(kRowArraySize), m(kRowArraySize);
      std::vector<SQLLEN> ni(kRowArraySize), mi(kRowArraySize);
      SQLULEN fetched = 0;
      api.SQLSetStmtAttrW(s.stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kRowArraySize), 0);
      api.SQLSetStmtAttrW(s.stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
      api.SQLBindCol(s.stmt, 1, SQL_C_SLONG, n.data(), 0, ni.data());
      api.SQLBindCol(s.stmt, 2, SQL_C_SLONG, m.data(), 0, mi.data());
      while (!stop) {
        const SQLRETURN rc = s.Exec("select n, m from big order by n");
        ++executions;
        if (SQL_SUCCEEDED(rc)) {
          SQLRETURN f;
          SQLINTEGER expected = 1;
          while ((f = api.SQLFetch(s.stmt)) == SQL_SUCCESS) {
            for (SQLULEN r = 0; r < fetched; ++r, ++expected) {
              if (n[r] != expected || m[r] != expected * 7) ++wrongValues;
            }
            rows += long(fetched);
          }
          if (f != SQL_NO_DATA) note("fetch (rowset)", f, s.Diag());
        } else {
          note("execute (rowset)", rc, s.Diag());
        }
        note("close (rowset)", api.SQLFreeStmt(s.stmt, SQL_CLOSE), s.Diag());
        ++progress;
      }
      // The buffers are this thread's: the statement lets go of them.
      api.SQLFreeStmt(s.stmt, SQL_UNBIND);
      api.SQLSetStmtAttrW(s.stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
      api.SQLSetStmtAttrW(s.stmt, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
    });
  }
  // Cancels every few milliseconds at the executing statements.
  for (int t = 0; t < kGroup; ++t) {
    threads.emplace_back([&, t] {
      for (size_t k = size_t(t); !stop; k += 3) {
        const SQLRETURN rc = api.SQLCancel(targets[k % targets.size()]);
        ++cancels;
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) ++badOutcomes;
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + t % 3));
      }
    });
  }

  // The watchdog: no progress for 60 seconds means a call hangs.
  std::mutex watchMutex;
  std::condition_variable watchWake;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(watchMutex);
    long seen = -1;
    while (!watchWake.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) {
      if (progress.load() == seen) {
        std::fprintf(stderr, "thread stress: no progress for 60 s: a call hangs\n");
        emu.Stop();
        std::_Exit(1);
      }
      seen = progress.load();
    }
  });

  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  {
    std::lock_guard<std::mutex> lock(watchMutex);
    finished = true;
  }
  watchWake.notify_one();
  watchdog.join();

  std::cout << "thread stress, " << seconds << " s, 32 threads: " << allocations << " allocations, "
            << executions << " executions, " << rows << " rows read, " << cancels << " cancels, "
            << wrongValues << " wrong values, " << badOutcomes << " bad outcomes" << std::endl;
  for (const auto& [what, count] : tally.Counts()) std::cout << "  " << what << ": " << count << "\n";
  EXPECT_EQ(wrongValues, 0);
  EXPECT_EQ(badOutcomes, 0);
  EXPECT_GT(rows, 0);
  // Every connection still works.
  for (SQLHSTMT s : sharedStatements) api.SQLFreeHandle(SQL_HANDLE_STMT, s);
  EXPECT_EQ(shared.Scalar("select 11"), 11) << shared.Diag();
  for (auto& s : own) EXPECT_EQ(s->Scalar("select 12"), 12) << s->Diag();
  // Closed by as many threads at once.
  std::barrier finish(kGroup);
  std::vector<std::thread> closers;
  for (int i = 0; i < kGroup; ++i) {
    closers.emplace_back([&, i] {
      finish.arrive_and_wait();
      own[size_t(i)].reset();
    });
  }
  for (auto& t : closers) t.join();
}

}  // namespace
