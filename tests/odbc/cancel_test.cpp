// SQLCancel through unixODBC: a statement waiting for a slow reply is
// cancelled from a second thread and returns HY008 at once, the connection
// then runs the next statement; on an idle statement the cancel closes the
// cursor, and reports it only when there was one.
#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "blocked_thread.h"
#include "emulator_session.h"

namespace {

using Clock = std::chrono::steady_clock;

class Cancel : public marl::test::ConnectedStatement {
 protected:
  // The emulator announces each request, so the canceller acts once the
  // statement's request has arrived.
  Cancel() : ConnectedStatement(std::vector<std::string>{"--events"}) {}

  bool Usable() {
    SQLFreeStmt(stmt_, SQL_CLOSE);
    if (!SQL_SUCCEEDED(Exec("select 7"))) return false;
    if (SQLFetch(stmt_) != SQL_SUCCESS) return false;
    SQLINTEGER v = 0;
    SQLGetData(stmt_, 1, SQL_C_LONG, &v, 0, nullptr);
    SQLFreeStmt(stmt_, SQL_CLOSE);
    return v == 7;
  }
};

// Twice on one connection: the first cancel's acknowledgement must not be
// taken for the second's, or the second attention is never sent and the
// statement sits out the whole delay.
TEST_F(Cancel, SecondThreadCancelsAWaitingStatement) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    SQLRETURN cancelResult = SQL_ERROR;
    emu_.DrainEvents();  // the requests of the round before
    // The canceller acts once the emulator has the request and the calling
    // thread sleeps in the kernel: the statement is then waiting for its
    // reply.
    const pid_t caller = gettid();
    std::thread canceller([&] {
      EXPECT_NE(emu_.WaitForRequest("batch"), "");
      EXPECT_TRUE(marl::test::WaitUntilBlocked(caller));
      cancelResult = SQLCancel(stmt_);
    });
    auto start = Clock::now();
    SQLRETURN rc = Exec("waitfor delay '00:00:10'");
    const auto elapsed = Clock::now() - start;
    canceller.join();
    EXPECT_EQ(cancelResult, SQL_SUCCESS);
    EXPECT_EQ(rc, SQL_ERROR);
    EXPECT_EQ(State(), "HY008") << Diag();
    EXPECT_LT(elapsed, std::chrono::seconds(5)) << "the attention cut the wait short";
    // Closing the cancelled statement has nothing left to wait for.
    start = Clock::now();
    EXPECT_EQ(SQLFreeStmt(stmt_, SQL_CLOSE), SQL_SUCCESS);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(Usable()) << Diag();
  }
}

TEST_F(Cancel, QueryTimeOutFiresAndConnectionStaysUsable) {
  ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(2), 0), SQL_SUCCESS);
  const auto start = Clock::now();
  EXPECT_EQ(Exec("waitfor delay '00:00:10'"), SQL_ERROR);
  EXPECT_EQ(State(), "HYT00") << Diag();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
  ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(0), 0), SQL_SUCCESS);
  EXPECT_TRUE(Usable()) << Diag();
}

// A time-out of n seconds waits n seconds, 1 included: an answer that
// comes sooner is taken, one that does not is given up with HYT00 once the
// n seconds are spent, and the connection goes on.
TEST_F(Cancel, QueryTimeOutOfEachLengthWaitsThatLong) {
  struct Case {
    int seconds;
    const char* quickAnswer;  // answered well inside the time-out
  } cases[] = {{1, "select 1"}, {1, "waitfor delay '00:00:00.3' select 1"},
               {2, "waitfor delay '00:00:00.8' select 1"}, {3, "waitfor delay '00:00:01.5' select 1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + " s: " + c.quickAnswer);
    ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(c.seconds)), 0),
              SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(Exec(c.quickAnswer))) << Diag();
    SQLINTEGER v = 0;
    EXPECT_EQ(SQLFetch(stmt_), SQL_SUCCESS) << Diag();
    EXPECT_EQ(SQLGetData(stmt_, 1, SQL_C_LONG, &v, 0, nullptr), SQL_SUCCESS) << Diag();
    EXPECT_EQ(v, 1);
    SQLFreeStmt(stmt_, SQL_CLOSE);

    const auto start = Clock::now();
    EXPECT_EQ(Exec("waitfor delay '00:00:20'"), SQL_ERROR);
    const auto took = Clock::now() - start;
    EXPECT_EQ(State(), "HYT00") << Diag();
    EXPECT_GE(took, std::chrono::milliseconds(c.seconds * 1000 - 50));
    EXPECT_LT(took, std::chrono::seconds(c.seconds + 5));
    SQLFreeStmt(stmt_, SQL_CLOSE);
  }
  ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(0), 0), SQL_SUCCESS);
  EXPECT_TRUE(Usable()) << Diag();
}

TEST_F(Cancel, IdleStatementCancelClosesTheCursor) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("select 1 union all select 2")));
  ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS);
  EXPECT_EQ(SQLCancel(stmt_), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(State(), "01000") << Diag();
  // The cursor is closed: no more rows, and a new statement can run.
  EXPECT_EQ(SQLFetch(stmt_), SQL_ERROR);
  EXPECT_TRUE(Usable()) << Diag();
}

// With no cursor to close there is nothing to report: SQL_SUCCESS and no
// diagnostic record.
TEST_F(Cancel, IdleStatementWithoutCursorSucceedsQuietly) {
  struct Case {
    const char* label;
    const char* sql;  // run before the cancel; null for none
    bool close;       // the cursor closed before the cancel
  };
  const Case cases[] = {
      {"never executed", nullptr, false},
      {"after a row count", "create table cancel_idle (a int)", false},
      {"after the cursor was closed", "select 1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.sql != nullptr) {
      ASSERT_TRUE(SQL_SUCCEEDED(Exec(c.sql))) << Diag();
    }
    if (c.close) {
      ASSERT_EQ(SQLFreeStmt(stmt_, SQL_CLOSE), SQL_SUCCESS);
    }
    EXPECT_EQ(SQLCancel(stmt_), SQL_SUCCESS);
    EXPECT_EQ(Diag(), "");
    EXPECT_TRUE(Usable()) << Diag();
  }
}

}  // namespace
