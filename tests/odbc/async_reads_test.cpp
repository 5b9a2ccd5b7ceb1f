// Asynchronous reads of a reply through unixODBC: with SQL_ATTR_ASYNC_ENABLE
// on, SQLFetch, SQLFetchScroll and SQLMoreResults answer SQL_STILL_EXECUTING
// while the server holds back the rest of its reply and go on where they
// stopped once it comes; other calls meanwhile are out of sequence, a
// cancel ends the wait with HY008 and the query time-out with HYT00. Also
// a server that stops answering: the time-out ends the call promptly and
// the dead link is reported once on each later call.
//
// unixODBC 2.3 cannot poll SQLMoreResults (after SQL_STILL_EXECUTING it
// records the call as SQLExecute and refuses the next SQLMoreResults with
// HY010) and keeps its own state after an asynchronous describe, so those
// cases call the driver's entry points straight from the built library.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "direct_driver.h"
#include "emulator_session.h"

namespace {

using marl::test::Emulator;
using marl::test::Session;
using Clock = std::chrono::steady_clock;

// Two results; the emulator holds the reply after the first row and after
// the first result (the tokens counted in "hold").
const char* kHeldScript = R"js({"default": "sql", "rules": [
    {"match": {"type": "query", "contains": "held_rows"}, "hold": [2],
     "reply": [{"columns": [{"name": "a", "type": "int"}]}, {"row": [1]}, {"row": [2]},
               {"done": {"status": 16, "cmd": 193, "count": 2}}]},
    {"match": {"type": "query", "contains": "held_results"}, "hold": [3],
     "reply": [{"columns": [{"name": "a", "type": "int"}]}, {"row": [1]},
               {"done": {"status": 17, "cmd": 193, "count": 1}},
               {"columns": [{"name": "b", "type": "int"}]}, {"row": [7]},
               {"done": {"status": 16, "cmd": 193, "count": 1}}]},
    {"match": {"type": "query", "regex": "FMTONLY ON.*held_other"},
     "reply": [{"columns": [{"name": "y", "type": "int"}]}, {"done": {"status": 0}}]},
    {"match": {"type": "query", "regex": "FMTONLY ON.*held_describe"}, "hold": [0],
     "reply": [{"columns": [{"name": "x", "type": "int"}]}, {"done": {"status": 0}}]},
    {"match": {"type": "query", "contains": "silent"}, "hang": true},
    {"match": {"type": "rpc", "regex": "^(sp_execute|sp_prepexec|sp_executesql)"}, "hang": true}]})js";

// The driver's own entry points, loaded from the built library.
marl::test::DirectDriver drv;

// A connection opened on the driver itself, its statement asynchronous.
struct DirectSession {
  SQLHENV env = nullptr;
  SQLHDBC dbc = nullptr;
  SQLHSTMT stmt = nullptr;
  bool connected = false;
  explicit DirectSession(const Emulator& emu) {
    drv.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    drv.SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    drv.SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    std::u16string cs = marl::test::U(emu.ConnectionString("marl27"));
    connected = SQL_SUCCEEDED(drv.SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(cs.data()), SQL_NTS,
                                                    nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT));
    if (connected) drv.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
  }
  ~DirectSession() {
    if (stmt != nullptr) drv.SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    if (connected) drv.SQLDisconnect(dbc);
    drv.SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    drv.SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
  SQLRETURN Async(bool on) {
    return drv.SQLSetStmtAttrW(stmt, SQL_ATTR_ASYNC_ENABLE,
                               reinterpret_cast<SQLPOINTER>(on ? SQL_ASYNC_ENABLE_ON : SQL_ASYNC_ENABLE_OFF), 0);
  }
  SQLRETURN Exec(const std::string& sql) {
    std::u16string text = marl::test::U(sql);
    return drv.SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
  }
  SQLRETURN Prepare(const std::string& sql) {
    std::u16string text = marl::test::U(sql);
    return drv.SQLPrepareW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
  }
  std::string State() {
    SQLWCHAR state[6] = {};
    SQLWCHAR text[256];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(drv.SQLGetDiagRecW(SQL_HANDLE_STMT, stmt, 1, state, &native, text, 256, &length)))
      return "";
    return marl::test::Narrow(state, 5);
  }
  SQLINTEGER Value(SQLUSMALLINT column = 1) {
    SQLINTEGER v = -1;
    SQLLEN ind = 0;
    EXPECT_EQ(SQL_SUCCESS, drv.SQLGetData(stmt, column, SQL_C_LONG, &v, 0, &ind)) << State();
    return v;
  }
};

class AsyncReads : public ::testing::Test {
 protected:
  AsyncReads() : emu_(Emulator::WithScript(kHeldScript, {"--events"})), s_(emu_) {}

  void SetUp() override {
    ASSERT_TRUE(s_.connected);
    ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(s_.stmt, SQL_ATTR_ASYNC_ENABLE,
                                          reinterpret_cast<SQLPOINTER>(SQL_ASYNC_ENABLE_ON), 0));
  }

  // Runs the held query: the first call sends it; once the emulator has
  // sent the part before the hold, the next call has its first result.
  void StartHeld(const std::string& sql) {
    std::u16string text = marl::test::U(sql);
    auto* w = reinterpret_cast<SQLWCHAR*>(text.data());
    SQLRETURN rc = SQLExecDirectW(s_.stmt, w, SQL_NTS);
    ASSERT_TRUE(rc == SQL_STILL_EXECUTING || rc == SQL_SUCCESS) << rc << " " << s_.Diag();
    ASSERT_TRUE(emu_.WaitForLine("held"));
    if (rc == SQL_STILL_EXECUTING) {
      ASSERT_EQ(SQL_SUCCESS, SQLExecDirectW(s_.stmt, w, SQL_NTS)) << s_.Diag();
    }
  }

  // Lets the held reply go on and waits until all of it was sent.
  void Release() {
    ASSERT_TRUE(emu_.SendLine("release"));
    ASSERT_TRUE(emu_.WaitForLine("sent"));
  }

  // A new statement of the connection runs a query: the connection goes on.
  bool ConnectionUsable() {
    SQLHSTMT other = s_.NewStatement();
    std::u16string text = marl::test::U("select 1");
    const bool ok = SQLExecDirectW(other, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS) == SQL_SUCCESS &&
                    SQLFetch(other) == SQL_SUCCESS;
    SQLFreeHandle(SQL_HANDLE_STMT, other);
    return ok;
  }

  SQLINTEGER Value(SQLUSMALLINT column = 1) {
    SQLINTEGER v = -1;
    SQLLEN ind = 0;
    EXPECT_EQ(SQL_SUCCESS, SQLGetData(s_.stmt, column, SQL_C_LONG, &v, 0, &ind)) << s_.Diag();
    return v;
  }

  Emulator emu_;
  Session s_;
};

// The fetching entry points wait for the held row without blocking.
TEST_F(AsyncReads, FetchAnswersStillExecutingUntilTheRowComes) {
  struct Case {
    const char* name;
    SQLRETURN (*fetch)(SQLHSTMT);
  } cases[] = {
      {"SQLFetch", [](SQLHSTMT h) { return SQLFetch(h); }},
      {"SQLFetchScroll", [](SQLHSTMT h) { return SQLFetchScroll(h, SQL_FETCH_NEXT, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartHeld("select held_rows");
    ASSERT_EQ(SQL_SUCCESS, c.fetch(s_.stmt)) << s_.Diag();
    EXPECT_EQ(1, Value());
    ASSERT_EQ(SQL_STILL_EXECUTING, c.fetch(s_.stmt));
    // Any other function meanwhile is out of sequence and changes nothing.
    SQLINTEGER v = 0;
    SQLLEN ind = 0;
    EXPECT_EQ(SQL_ERROR, SQLGetData(s_.stmt, 1, SQL_C_LONG, &v, 0, &ind));
    EXPECT_EQ("HY010", s_.State());
    EXPECT_EQ(SQL_ERROR, SQLMoreResults(s_.stmt));
    EXPECT_EQ("HY010", s_.State());
    EXPECT_EQ(SQL_ERROR, s_.Exec("select 5"));
    EXPECT_EQ("HY010", s_.State());
    EXPECT_EQ(SQL_STILL_EXECUTING, c.fetch(s_.stmt));
    Release();
    ASSERT_EQ(SQL_SUCCESS, c.fetch(s_.stmt)) << s_.Diag();
    EXPECT_EQ(2, Value());
    EXPECT_EQ(SQL_NO_DATA, c.fetch(s_.stmt)) << s_.Diag();
    SQLFreeStmt(s_.stmt, SQL_CLOSE);
  }
}

TEST_F(AsyncReads, MoreResultsAnswersStillExecutingUntilTheNextResultComes) {
  ASSERT_TRUE(drv.Load()) << "the driver library (MARL_BUILD_DIR)";
  DirectSession d(emu_);
  ASSERT_TRUE(d.connected);
  ASSERT_EQ(SQL_SUCCESS, d.Async(true));
  SQLRETURN rc = d.Exec("select held_results");
  ASSERT_TRUE(emu_.WaitForLine("held"));
  if (rc == SQL_STILL_EXECUTING) rc = d.Exec("select held_results");
  ASSERT_EQ(SQL_SUCCESS, rc) << d.State();
  ASSERT_EQ(SQL_SUCCESS, drv.SQLFetch(d.stmt)) << d.State();
  EXPECT_EQ(1, d.Value());
  ASSERT_EQ(SQL_NO_DATA, drv.SQLFetch(d.stmt)) << d.State();
  ASSERT_EQ(SQL_STILL_EXECUTING, drv.SQLMoreResults(d.stmt));
  EXPECT_EQ(SQL_ERROR, drv.SQLFetch(d.stmt));
  EXPECT_EQ("HY010", d.State());
  EXPECT_EQ(SQL_STILL_EXECUTING, drv.SQLMoreResults(d.stmt)) << d.State();
  Release();
  ASSERT_EQ(SQL_SUCCESS, drv.SQLMoreResults(d.stmt)) << d.State();
  ASSERT_EQ(SQL_SUCCESS, drv.SQLFetch(d.stmt)) << d.State();
  EXPECT_EQ(7, d.Value());
  EXPECT_EQ(SQL_NO_DATA, drv.SQLFetch(d.stmt));
  EXPECT_EQ(SQL_NO_DATA, drv.SQLMoreResults(d.stmt));
}

// A cancel during the wait: the next call of the waiting function reports
// HY008 and the connection runs the next statement.
TEST_F(AsyncReads, CancelWhileWaitingGivesHY008) {
  StartHeld("select held_rows");
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(s_.stmt)) << s_.Diag();
  ASSERT_EQ(SQL_STILL_EXECUTING, SQLFetch(s_.stmt));
  EXPECT_EQ(SQL_SUCCESS, SQLCancel(s_.stmt)) << s_.Diag();
  EXPECT_EQ(SQL_ERROR, SQLFetch(s_.stmt));
  EXPECT_EQ("HY008", s_.State()) << s_.States();
  EXPECT_TRUE(ConnectionUsable());
}

// The query time-out bounds the wait: polled past it, the call fails with
// HYT00, the reply is cut short and the connection goes on.
TEST_F(AsyncReads, QueryTimeOutEndsTheWait) {
  ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(s_.stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0));
  StartHeld("select held_rows");
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(s_.stmt)) << s_.Diag();
  const auto start = Clock::now();
  SQLRETURN rc;
  while ((rc = SQLFetch(s_.stmt)) == SQL_STILL_EXECUTING && Clock::now() - start < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(SQL_ERROR, rc);
  EXPECT_EQ("HYT00", s_.State()) << s_.States();
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_TRUE(ConnectionUsable());
}

// A prepared statement described before it runs: on an asynchronous
// statement the describe text runs asynchronously, the describing function
// that started it resumes it, and other functions meanwhile are out of
// sequence; a cancel ends it with HY008.
TEST_F(AsyncReads, DescribeBeforeExecutionResumesAsynchronously) {
  ASSERT_TRUE(drv.Load()) << "the driver library (MARL_BUILD_DIR)";
  DirectSession d(emu_);
  ASSERT_TRUE(d.connected);
  ASSERT_EQ(SQL_SUCCESS, d.Exec("create table held_describe (a int)")) << d.State();
  ASSERT_EQ(SQL_SUCCESS, d.Async(true));
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "completed");
    ASSERT_EQ(SQL_SUCCESS, d.Prepare("select a from held_describe where a = ?")) << d.State();
    SQLSMALLINT count = -1;
    ASSERT_EQ(SQL_STILL_EXECUTING, drv.SQLNumResultCols(d.stmt, &count)) << d.State();
    ASSERT_TRUE(emu_.WaitForLine("held"));
    SQLWCHAR name[16] = {};
    SQLSMALLINT nameLength = 0;
    EXPECT_EQ(SQL_ERROR, drv.SQLDescribeColW(d.stmt, 1, name, 16, &nameLength, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ("HY010", d.State());
    EXPECT_EQ(SQL_ERROR, drv.SQLExecute(d.stmt));
    EXPECT_EQ("HY010", d.State());
    EXPECT_EQ(SQL_STILL_EXECUTING, drv.SQLNumResultCols(d.stmt, &count));
    if (cancel) {
      EXPECT_EQ(SQL_SUCCESS, drv.SQLCancel(d.stmt)) << d.State();
      EXPECT_EQ(SQL_ERROR, drv.SQLNumResultCols(d.stmt, &count));
      EXPECT_EQ("HY008", d.State());
      continue;
    }
    Release();
    ASSERT_EQ(SQL_SUCCESS, drv.SQLNumResultCols(d.stmt, &count)) << d.State();
    EXPECT_EQ(1, count);
    ASSERT_EQ(SQL_SUCCESS, drv.SQLDescribeColW(d.stmt, 1, name, 16, &nameLength, nullptr, nullptr, nullptr, nullptr))
        << d.State();
    EXPECT_EQ("x", marl::test::Narrow(name, size_t(nameLength)));
  }
  // A statement freed while its describe is under way: the next describe
  // of another statement gets its own reply, not the abandoned one.
  ASSERT_EQ(SQL_SUCCESS, d.Prepare("select a from held_describe where a = ?")) << d.State();
  SQLSMALLINT count = -1;
  ASSERT_EQ(SQL_STILL_EXECUTING, drv.SQLNumResultCols(d.stmt, &count)) << d.State();
  ASSERT_TRUE(emu_.WaitForLine("held"));
  drv.SQLFreeHandle(SQL_HANDLE_STMT, d.stmt);
  d.stmt = nullptr;
  drv.SQLAllocHandle(SQL_HANDLE_STMT, d.dbc, &d.stmt);
  ASSERT_EQ(SQL_SUCCESS, d.Exec("create table held_other (a int)")) << d.State();
  ASSERT_EQ(SQL_SUCCESS, d.Prepare("select a from held_other where a = ?")) << d.State();
  ASSERT_EQ(SQL_SUCCESS, drv.SQLNumResultCols(d.stmt, &count)) << d.State();
  SQLWCHAR name[16] = {};
  SQLSMALLINT nameLength = 0;
  ASSERT_EQ(SQL_SUCCESS, drv.SQLDescribeColW(d.stmt, 1, name, 16, &nameLength, nullptr, nullptr, nullptr, nullptr))
      << d.State();
  EXPECT_EQ("y", marl::test::Narrow(name, size_t(nameLength)));
  ASSERT_EQ(SQL_SUCCESS, d.Exec("select 1")) << d.State();
  ASSERT_EQ(SQL_SUCCESS, drv.SQLFetch(d.stmt)) << d.State();
}

// An emulator answering a query naming held_text with one row (the text
// value, then the int 5), holding its bytes from payload offset 20,000 on
// until the test releases them.
static Emulator HeldTextEmulator(const std::string& value) {
  const std::string script = std::string(R"js({"default": "sql", "rules": [
      {"match": {"type": "query", "contains": "held_text"}, "hold_bytes": [20000],
       "reply": [{"columns": [{"name": "t", "type": "text"}, {"name": "n", "type": "int"}]},
                 {"row": [")js") + value + R"js(", 5]}, {"done": {"status": 16, "cmd": 193, "count": 1}}]}]})js";
  return Emulator::WithScript(script, {"--events"});
}

// Runs the held query (the server holds back its bytes once the reply has
// begun) and fetches its one row.
static void ExecHeldAndFetch(DirectSession& d, Emulator& emu) {
  SQLRETURN rc = d.Exec("select held_text");
  ASSERT_TRUE(emu.WaitForLine("held"));
  while (rc == SQL_STILL_EXECUTING) rc = d.Exec("select held_text");
  ASSERT_EQ(SQL_SUCCESS, rc) << d.State();
  ASSERT_EQ(SQL_SUCCESS, drv.SQLFetch(d.stmt)) << d.State();
}

// A long value read off the packets by SQLGetData on an asynchronous
// statement: while the server holds back the middle of the value the call
// answers SQL_STILL_EXECUTING (other functions meanwhile are out of
// sequence), and its repeat goes on filling the same buffer once the bytes
// come; a cancel during the wait ends it with HY008. The pieces join into
// the whole value, by the direct copy and through the conversion pass.
TEST(AsyncGetData, LongValueWaitsForHeldBytesWithoutBlocking) {
  ASSERT_TRUE(drv.Load()) << "the driver library (MARL_BUILD_DIR)";
  std::string value(40000, ' ');
  for (size_t i = 0; i < value.size(); ++i) value[i] = char('a' + i % 26);
  // Held at a payload offset well inside the value.
  auto emu = HeldTextEmulator(value);
  DirectSession d(emu);
  ASSERT_TRUE(d.connected);
  // Wide buffers in UTF-8 (connection attribute 1061 = 2): the wide pieces
  // read as 8-bit text like the narrow ones.
  ASSERT_EQ(SQL_SUCCESS, drv.SQLSetConnectAttrW(d.dbc, 1061, reinterpret_cast<SQLPOINTER>(2), SQL_IS_INTEGER));
  ASSERT_EQ(SQL_SUCCESS, d.Async(true));
  struct Case {
    const char* name;
    SQLSMALLINT cType;
    SQLLEN size;
    bool cancel;
  } cases[] = {
      {"char, one buffer", SQL_C_CHAR, 50000, false},
      {"wchar, pieces", SQL_C_WCHAR, 8000, false},
      {"cancelled", SQL_C_CHAR, 50000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(ExecHeldAndFetch(d, emu));
    SQLRETURN rc = SQL_SUCCESS;
    std::vector<char> buffer(size_t(c.size));
    std::string got;
    bool waited = false;
    for (;;) {
      SQLLEN ind = 0;
      rc = drv.SQLGetData(d.stmt, 1, c.cType, buffer.data(), c.size, &ind);
      if (rc == SQL_STILL_EXECUTING) {
        if (waited) continue;  // released: the rest is on its way
        waited = true;
        EXPECT_EQ(SQL_ERROR, drv.SQLFetch(d.stmt));
        EXPECT_EQ("HY010", d.State());
        EXPECT_EQ(SQL_ERROR, drv.SQLMoreResults(d.stmt));
        EXPECT_EQ("HY010", d.State());
        ASSERT_EQ(SQL_STILL_EXECUTING, drv.SQLGetData(d.stmt, 1, c.cType, buffer.data(), c.size, &ind));
        if (c.cancel) {
          EXPECT_EQ(SQL_SUCCESS, drv.SQLCancel(d.stmt)) << d.State();
          EXPECT_EQ(SQL_ERROR, drv.SQLGetData(d.stmt, 1, c.cType, buffer.data(), c.size, &ind));
          EXPECT_EQ("HY008", d.State());
          break;
        }
        ASSERT_TRUE(emu.SendLine("release"));
        ASSERT_TRUE(emu.WaitForLine("sent"));
        continue;
      }
      if (rc == SQL_NO_DATA) break;
      ASSERT_TRUE(SQL_SUCCEEDED(rc)) << d.State();
      got.append(buffer.data(), strnlen(buffer.data(), buffer.size()));
      if (rc == SQL_SUCCESS) {
        EXPECT_EQ(SQLLEN(strnlen(buffer.data(), buffer.size())), ind);
      }
    }
    EXPECT_TRUE(waited) << "the held bytes made the call wait";
    if (c.cancel) {
      // The connection goes on with the next statement.
      // Asynchronous still: each call may find the reply not yet there.
      rc = d.Exec("select 1");
      while (rc == SQL_STILL_EXECUTING) rc = d.Exec("select 1");
      ASSERT_EQ(SQL_SUCCESS, rc) << d.State();
      rc = drv.SQLFetch(d.stmt);
      while (rc == SQL_STILL_EXECUTING) rc = drv.SQLFetch(d.stmt);
      ASSERT_EQ(SQL_SUCCESS, rc) << d.State();
      EXPECT_EQ(1, d.Value());
      drv.SQLFreeStmt(d.stmt, SQL_CLOSE);
      continue;
    }
    EXPECT_TRUE(got == value) << got.size() << " bytes";
    EXPECT_EQ(5, d.Value(2));
    EXPECT_EQ(SQL_NO_DATA, drv.SQLFetch(d.stmt)) << d.State();
    drv.SQLFreeStmt(d.stmt, SQL_CLOSE);
  }
}

// The reads that take a long value whole (a number target) and the skip
// over a long value to a later column wait for held bytes the same way:
// SQL_STILL_EXECUTING until they come, then the value.
TEST(AsyncGetData, WholeValueAndSkippedValueWaitForHeldBytes) {
  ASSERT_TRUE(drv.Load()) << "the driver library (MARL_BUILD_DIR)";
  const std::string value = std::string(39995, ' ') + "12345";
  auto emu = HeldTextEmulator(value);
  DirectSession d(emu);
  ASSERT_TRUE(d.connected);
  ASSERT_EQ(SQL_SUCCESS, d.Async(true));
  const struct {
    const char* name;
    SQLUSMALLINT column;  // read first, asynchronously
    SQLINTEGER expected;
  } cases[] = {{"text whole into a number", 1, 12345}, {"skip to the next column", 2, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(ExecHeldAndFetch(d, emu));
    SQLRETURN rc = SQL_SUCCESS;
    SQLINTEGER got = 0;
    SQLLEN ind = 0;
    ASSERT_EQ(SQL_STILL_EXECUTING, drv.SQLGetData(d.stmt, c.column, SQL_C_LONG, &got, 0, &ind)) << d.State();
    ASSERT_EQ(SQL_STILL_EXECUTING, drv.SQLGetData(d.stmt, c.column, SQL_C_LONG, &got, 0, &ind)) << d.State();
    ASSERT_TRUE(emu.SendLine("release"));
    ASSERT_TRUE(emu.WaitForLine("sent"));
    do rc = drv.SQLGetData(d.stmt, c.column, SQL_C_LONG, &got, 0, &ind);
    while (rc == SQL_STILL_EXECUTING);
    ASSERT_EQ(SQL_SUCCESS, rc) << d.State();
    EXPECT_EQ(c.expected, got);
    if (c.column == 1) {
      EXPECT_EQ(5, d.Value(2));
    }
    EXPECT_EQ(SQL_NO_DATA, drv.SQLFetch(d.stmt)) << d.State();
    drv.SQLFreeStmt(d.stmt, SQL_CLOSE);
  }
}

// A server that answers neither the query nor the attention: the call ends
// with HYT00 soon after the query time-out, and every later call reports
// the dead link once.
TEST(QueryTimeOut, SilentServerEndsPromptlyAndTheLinkIsReportedDead) {
  for (const bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "direct");
    auto emu = Emulator::WithScript(kHeldScript);
    Session s(emu);
    ASSERT_TRUE(s.connected);
    ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(s.stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(2), 0));
    // Prepared, the text is prepared as usual and its execution hangs.
    std::u16string text = marl::test::U(prepared ? "select 2 as a" : "select silent");
    auto* w = reinterpret_cast<SQLWCHAR*>(text.data());
    const auto start = Clock::now();
    SQLRETURN rc;
    if (prepared) {
      ASSERT_EQ(SQL_SUCCESS, SQLPrepareW(s.stmt, w, SQL_NTS)) << s.Diag();
      rc = SQLExecute(s.stmt);
    } else {
      rc = SQLExecDirectW(s.stmt, w, SQL_NTS);
    }
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(SQL_ERROR, rc);
    EXPECT_EQ("HYT00", s.State()) << s.States();
    EXPECT_GE(elapsed, std::chrono::seconds(2));
    EXPECT_LT(elapsed, std::chrono::seconds(7)) << "the wait for the attention's answer is bounded too";
    // The link is dead: each later call says so, once.
    SQLFreeStmt(s.stmt, SQL_CLOSE);
    EXPECT_EQ(SQL_ERROR, s.Exec("select 1"));
    EXPECT_EQ("08S01 ", s.States());
    std::u16string again = marl::test::U("select 2");
    EXPECT_EQ(SQL_ERROR, SQLPrepareW(s.stmt, reinterpret_cast<SQLWCHAR*>(again.data()), SQL_NTS));
    EXPECT_EQ("08S01 ", s.States());
    SQLINTEGER dead = 0;
    EXPECT_EQ(SQL_SUCCESS, SQLGetConnectAttr(s.dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr));
    EXPECT_EQ(SQL_CD_TRUE, dead);
  }
}

// Every sp_cursorfetch is answered only once the test releases it.
const char* kHeldCursorScript = R"js({"default": "sql", "rules": [
    {"match": {"type": "rpc", "proc": "sp_cursorfetch"}, "hold": [0], "then_sql": true}]})js";

// A fetch through a server cursor on an asynchronous statement: the call
// that sends sp_cursorfetch and every call after it answer
// SQL_STILL_EXECUTING until the reply comes, other calls meanwhile are out
// of sequence; the rowset then is the one asked for. A cancel while waiting
// gives HY008 and the cursor goes on.
TEST(AsyncCursorFetch, StillExecutingUntilTheFetchReplyComes) {
  Emulator emu = Emulator::WithScript(kHeldCursorScript, {"--events"});
  Session s(emu);
  ASSERT_TRUE(s.connected);
  ASSERT_EQ(SQL_SUCCESS, s.Exec("create table t (id int primary key)\n"
                                "insert into t values (1)\ninsert into t values (2)\ninsert into t values (3)\n"
                                "insert into t values (4)\ninsert into t values (5)"))
      << s.Diag();
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  SQLSetStmtAttr(s.stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_KEYSET_DRIVEN), 0);
  SQLSetStmtAttr(s.stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(2), 0);
  SQLULEN fetched = 0;
  SQLUSMALLINT status[2] = {};
  SQLSetStmtAttr(s.stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
  SQLSetStmtAttr(s.stmt, SQL_ATTR_ROW_STATUS_PTR, status, 0);
  ASSERT_EQ(SQL_SUCCESS, s.Exec("select id from t order by id")) << s.Diag();
  SQLINTEGER ids[2] = {};
  SQLBindCol(s.stmt, 1, SQL_C_SLONG, ids, 0, nullptr);
  ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(s.stmt, SQL_ATTR_ASYNC_ENABLE,
                                        reinterpret_cast<SQLPOINTER>(SQL_ASYNC_ENABLE_ON), 0))
      << s.Diag();
  struct Step {
    SQLSMALLINT orientation;
    SQLLEN offset;
    SQLINTEGER first;
    SQLULEN rows;
  };
  for (const Step& step : {Step{SQL_FETCH_NEXT, 0, 1, 2}, Step{SQL_FETCH_LAST, 0, 4, 2},
                           Step{SQL_FETCH_ABSOLUTE, 5, 5, 1}, Step{SQL_FETCH_PRIOR, 0, 3, 2}}) {
    SCOPED_TRACE(step.orientation);
    ids[0] = ids[1] = -1;
    ASSERT_EQ(SQL_STILL_EXECUTING, SQLFetchScroll(s.stmt, step.orientation, step.offset)) << s.Diag();
    ASSERT_TRUE(emu.WaitForLine("held"));
    EXPECT_EQ(SQL_STILL_EXECUTING, SQLFetchScroll(s.stmt, step.orientation, step.offset));
    SQLINTEGER v = 0;
    EXPECT_EQ(SQL_ERROR, SQLGetData(s.stmt, 1, SQL_C_SLONG, &v, 0, nullptr));
    EXPECT_EQ("HY010", s.State());
    EXPECT_EQ(-1, ids[0]);
    ASSERT_TRUE(emu.SendLine("release"));
    ASSERT_TRUE(emu.WaitForLine("sent"));
    ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(s.stmt, step.orientation, step.offset)) << s.Diag();
    EXPECT_EQ(step.first, ids[0]);
    EXPECT_EQ(step.rows, fetched);
    EXPECT_EQ(SQL_ROW_SUCCESS, status[0]);
    if (step.rows == 1) {
      EXPECT_EQ(SQL_ROW_NOROW, status[1]);
    }
  }
  // A cancel while the reply is awaited.
  ASSERT_EQ(SQL_STILL_EXECUTING, SQLFetchScroll(s.stmt, SQL_FETCH_FIRST, 0));
  ASSERT_TRUE(emu.WaitForLine("held"));
  EXPECT_EQ(SQL_SUCCESS, SQLCancel(s.stmt)) << s.Diag();
  EXPECT_EQ(SQL_ERROR, SQLFetchScroll(s.stmt, SQL_FETCH_FIRST, 0));
  EXPECT_EQ("HY008", s.State()) << s.States();
  // The cursor is still there: the next fetch (let through before it is
  // sent) gives its first rowset.
  ASSERT_TRUE(emu.SendLine("release"));
  SQLRETURN rc = SQLFetchScroll(s.stmt, SQL_FETCH_FIRST, 0);
  if (rc == SQL_STILL_EXECUTING) {
    ASSERT_TRUE(emu.WaitForLine("sent"));
    rc = SQLFetchScroll(s.stmt, SQL_FETCH_FIRST, 0);
  }
  ASSERT_EQ(SQL_SUCCESS, rc) << s.Diag();
  EXPECT_EQ(1, ids[0]);
  EXPECT_EQ(2, ids[1]);
}

}  // namespace
