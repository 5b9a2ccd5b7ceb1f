// Replies that go wrong, scripted in the emulator: a query time-out that
// sends the attention and leaves the connection usable, and damaged replies
// that give a clear communication error instead of a crash or an overrun.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "emulator.h"

namespace {

std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct Session {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  bool connected = false;
  explicit Session(const marl::test::Emulator& emu) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    std::u16string cs = U("DRIVER={marl27};ADDRESS=" + emu.Address() + ";UID=sa;PWD=pw;");
    connected = SQL_SUCCEEDED(SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(cs.data()),
                                                SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT));
    if (connected) SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
  }
  ~Session() {
    if (stmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
  SQLRETURN Exec(const std::string& sql) {
    std::u16string text = U(sql);
    return SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
  }
  // The SQLSTATEs of every diagnostic record, space-separated.
  std::string States() {
    std::string all;
    SQLWCHAR state[6] = {}, text[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    for (SQLSMALLINT i = 1;
         SQL_SUCCEEDED(SQLGetDiagRecW(SQL_HANDLE_STMT, stmt, i, state, &native, text, 512, &length)); ++i)
      all += std::string(state, state + 5) + " ";
    return all;
  }
  // Runs "select 1" and reads its value back: the connection still works.
  bool Usable() {
    if (Exec("select 1") != SQL_SUCCESS || SQLFetch(stmt) != SQL_SUCCESS) return false;
    SQLINTEGER v = 0;
    SQLGetData(stmt, 1, SQL_C_LONG, &v, 0, nullptr);
    SQLFreeStmt(stmt, SQL_CLOSE);
    return v == 1;
  }
};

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
