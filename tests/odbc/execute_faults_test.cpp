// Replies that go wrong, scripted in the emulator: a query time-out that
// sends the attention and leaves the connection usable, and damaged replies
// that give a clear communication error instead of a crash or an overrun.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::Session;

TEST(ExecuteFaults, QueryTimeoutSendsAttentionAndLeavesConnectionUsable) {
  auto emu = marl::test::Emulator::WithScript(R"({"default": "sql", "rules": [
      {"match": {"type": "query", "contains": "slow"}, "delay": 6,
       "reply": [{"columns": [{"name": "a", "type": "int"}]}, {"row": [1]}, {"done": {"status": 16, "count": 1}}]}]})");
  Session s(emu);
  ASSERT_TRUE(s.connected);
  // (A time-out of 1 is a poll at the socket layer; 2 waits two seconds.)
  SQLSetStmtAttr(s.stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(2), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SQL_ERROR, s.Exec("select slow"));
  EXPECT_NE(std::string::npos, s.States().find("HYT00")) << s.States();
  // The reply was cut short by the attention, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(s.Usable()) << s.States();
}

// Each damaged reply gives 08S01 on the statement.
TEST(ExecuteFaults, DamagedRepliesGiveCommunicationErrors) {
  struct Case {
    const char* name;
    const char* rule;
    bool usableAfter;
  } cases[] = {
      {"unknown token", R"("reply": [], "raw": "C7FD0000000000000000")", true},
      {"value longer than its column",
       R"("reply": [{"columns": [{"name": "a", "type": "varchar", "length": 5}]}],
          "raw": "D10A0041414141414141414141FD1000C10001000000")",
       true},
      {"reply cut short", R"("reply": [{"columns": [{"name": "a", "type": "int"}]}, {"row": [1]}, {"done": {"status": 16, "count": 1}}], "truncate": 12)", true},
      {"connection dropped", R"("reply": [], "drop": "before")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto emu = marl::test::Emulator::WithScript(
        std::string(R"({"default": "sql", "rules": [{"match": {"type": "query", "contains": "bad"}, )") +
        c.rule + ", \"times\": 1}]}");
    Session s(emu);
    ASSERT_TRUE(s.connected);
    SQLRETURN rc = s.Exec("select bad");
    if (rc == SQL_SUCCESS) rc = SQLFetch(s.stmt);
    EXPECT_EQ(SQL_ERROR, rc);
    EXPECT_NE(std::string::npos, s.States().find("08S01")) << s.States();
    SQLFreeStmt(s.stmt, SQL_CLOSE);
    EXPECT_EQ(c.usableAfter, s.Usable()) << s.States();
  }
}

}  // namespace
