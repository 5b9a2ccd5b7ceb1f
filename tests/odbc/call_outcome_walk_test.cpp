// How each call's outcome is decided, through unixODBC against the TDS
// emulator: every parameter set of a procedure call sent by SQLExecDirect
// carries its own values; a reply that pauses or breaks after a statement's
// count (a trigger's) ends the call that reads on past that count as it ends
// the first read (time-out, lost link, asynchronous polling), and the
// connection takes the next statement at once.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "direct_driver.h"
#include "emulator_session.h"

namespace {

using marl::test::Emulator;
using marl::test::Protocol;
using marl::test::Session;
using marl::test::U;

SQLRETURN ExecText(SQLHSTMT stmt, const std::string& sql) {
  std::u16string text = U(sql);
  return SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
}

// ---------------------------------------------------------------------------
// Procedure calls over a parameter array.

struct ArrayCase {
  Protocol protocol;
  const char* text;  // the statement, run over 4 sets of (int, char)
  bool prepared;
};

void PrintTo(const ArrayCase& c, std::ostream* os) {
  *os << c.protocol.label << " " << (c.prepared ? "prepared " : "direct ") << c.text;
}

class CallArraySets : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(CallArraySets, EachSetSendsItsOwnValues) {
  const ArrayCase& c = GetParam();
  std::vector<std::string> args = c.protocol.args;
  Emulator emu(args);
  Session s(emu);
  ASSERT_TRUE(s.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
  ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("create table stored (a int, b char(1))"))) << s.Diag();
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("create procedure p @a int, @b char(1) AS insert into stored values (@a, @b)")))
      << s.Diag();
  SQLFreeStmt(s.stmt, SQL_CLOSE);

  constexpr int kSets = 4;
  SQLINTEGER a[kSets] = {1, 2, 3, 4};
  char b[kSets][2] = {"a", "b", "c", "d"};
  SQLLEN bInd[kSets] = {SQL_NTS, SQL_NTS, SQL_NTS, SQL_NTS};
  SQLUSMALLINT status[kSets] = {99, 99, 99, 99};
  SQLULEN processed = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, a, 0, nullptr));
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(s.stmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 1, 0, b, 2, bInd));
  SQLSetStmtAttr(s.stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN(kSets)), 0);
  SQLSetStmtAttr(s.stmt, SQL_ATTR_PARAM_STATUS_PTR, status, 0);
  SQLSetStmtAttr(s.stmt, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);

  const size_t logBefore = emu.RequestLog().size();
  SQLRETURN rc;
  if (c.prepared) {
    std::u16string text = U(c.text);
    ASSERT_EQ(SQL_SUCCESS, SQLPrepareW(s.stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS)) << s.Diag();
    rc = SQLExecute(s.stmt);
  } else {
    rc = s.Exec(c.text);
  }
  ASSERT_TRUE(SQL_SUCCEEDED(rc)) << s.Diag();
  while (SQL_SUCCEEDED(SQLMoreResults(s.stmt))) {
  }
  EXPECT_EQ(SQLULEN(kSets), processed);
  for (int i = 0; i < kSets; ++i) EXPECT_EQ(SQL_PARAM_SUCCESS, status[i]) << "set " << i + 1;

  // What the server was sent: one call a set, with that set's values, or
  // each set's values in the batch.
  const std::string log = emu.RequestLog().substr(logBefore);
  const bool rpc = log.find("('', 'char', ") != std::string::npos;
  size_t at = 0;
  for (int i = 0; i < kSets; ++i) {
    const std::string n = std::to_string(a[i]), ch = std::string("'") + b[i] + "'";
    const std::string want = rpc ? "('', 'int', " + n + ", False), ('', 'char', " + ch + ", False)]"
                                 : (std::string(c.text).find('@') != std::string::npos ? "@a=" + n + ",@b=" + ch
                                                                                        : n + "," + ch);
    at = log.find(want, at);
    EXPECT_NE(std::string::npos, at) << "set " << i + 1 << ": " << want << "\n" << log;
    if (at == std::string::npos) break;
  }

  // What the procedure stored.
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  SQLFreeStmt(s.stmt, SQL_RESET_PARAMS);
  SQLSetStmtAttr(s.stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
  SQLSetStmtAttr(s.stmt, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
  SQLSetStmtAttr(s.stmt, SQL_ATTR_PARAMS_PROCESSED_PTR, nullptr, 0);
  ASSERT_EQ(SQL_SUCCESS, s.Exec("select a from stored order by a")) << s.Diag();
  EXPECT_EQ("1 2 3 4", s.Rows());
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  ASSERT_EQ(SQL_SUCCESS, s.Exec("select count(*) from stored where (a = 1 and b = 'a') or (a = 2 and b = 'b') "
                                "or (a = 3 and b = 'c') or (a = 4 and b = 'd')"))
      << s.Diag();
  EXPECT_EQ("4", s.Rows());
  EXPECT_TRUE(s.Usable()) << s.States();
}

std::vector<ArrayCase> ArrayCases() {
  std::vector<ArrayCase> out;
  for (const Protocol& p : marl::test::kProtocols)
    for (const char* text : {"{call p(?, ?)}", "{call p(@a=?, @b=?)}", "exec p ?, ?"})
      for (bool prepared : {false, true}) out.push_back({p, text, prepared});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Forms, CallArraySets, ::testing::ValuesIn(ArrayCases()));

// ---------------------------------------------------------------------------
// A statement whose trigger writes 7 rows, then raises 50000: the reply
// pauses before its first token, after the trigger's count, or after the
// error (before the statement's own DONE).

constexpr const char* kTriggerReply = R"([
    {"doneinproc": {"status": 17, "cmd": 195, "count": 7}},
    {"error": {"number": 50000, "text": "the trigger refuses", "class": 16, "state": 1}},
    {"done": {"status": 2, "cmd": 195, "count": 0}}])";

Emulator TriggerEmulator(const Protocol& protocol, const std::string& extra) {
  std::vector<std::string> args = protocol.args;
  args.push_back("--events");
  return Emulator::WithScript(
      R"({"default": "sql", "rules": [{"match": {"type": "query", "contains": "trigger_table"}, "reply": )" +
          std::string(kTriggerReply) + extra + "}]}",
      std::move(args));
}

bool HasState(SQLHSTMT stmt, const std::string& state) {
  for (const auto& d : marl::test::DiagRecords(SQL_HANDLE_STMT, stmt))
    if (d.state == state) return true;
  return false;
}

bool HasNative(SQLHSTMT stmt, SQLINTEGER native) {
  for (const auto& d : marl::test::DiagRecords(SQL_HANDLE_STMT, stmt))
    if (d.native == native) return true;
  return false;
}

// The connection takes the next statement at once, on the statement that
// ran and on another one.
void ExpectUsable(Session& s) {
  SQLSetStmtAttr(s.stmt, SQL_ATTR_ASYNC_ENABLE, reinterpret_cast<SQLPOINTER>(SQL_ASYNC_ENABLE_OFF), 0);
  SQLSetStmtAttr(s.stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(0), 0);
  EXPECT_TRUE(SQL_SUCCEEDED(SQLFreeStmt(s.stmt, SQL_CLOSE))) << s.States();
  EXPECT_TRUE(s.Usable()) << s.States();
  SQLHSTMT other = s.NewStatement();
  EXPECT_EQ(SQL_SUCCESS, ExecText(other, "select 2")) << marl::test::FirstDiag(SQL_HANDLE_STMT, other);
  SQLFreeHandle(SQL_HANDLE_STMT, other);
}

struct VersionCase {
  Protocol protocol;
  SQLINTEGER odbcVersion;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
  *os << c.protocol.label << (c.odbcVersion == SQL_OV_ODBC2 ? " ODBC 2" : " ODBC 3");
}

class CountThenFailure : public ::testing::TestWithParam<VersionCase> {};

// A time-out while reading on past the count ends the call: SQL_ERROR with
// HYT00, never SQL_SUCCESS with the trigger's count.
TEST_P(CountThenFailure, TimeOutAfterTheCountFailsTheCall) {
  Emulator emu = TriggerEmulator(GetParam().protocol, R"(, "hold": [1])");
  Session s(emu, "", GetParam().odbcVersion);
  ASSERT_TRUE(s.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
  SQLSetStmtAttr(s.stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SQL_ERROR, s.Exec("insert into trigger_table values (1)"));
  // The driver manager gives an ODBC 2 application the ODBC 2 state.
  EXPECT_TRUE(HasState(s.stmt, GetParam().odbcVersion == SQL_OV_ODBC2 ? "S1T00" : "HYT00")) << s.States();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ExpectUsable(s);
}

// The link lost right after the count: SQL_ERROR with 08S01 from the call
// that read on.
TEST_P(CountThenFailure, LinkLostAfterTheCountFailsTheCall) {
  Emulator emu = TriggerEmulator(GetParam().protocol, R"(, "drop": 9)");
  Session s(emu, "", GetParam().odbcVersion);
  ASSERT_TRUE(s.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
  EXPECT_EQ(SQL_ERROR, s.Exec("insert into trigger_table values (1)"));
  EXPECT_TRUE(HasState(s.stmt, "08S01")) << s.States();
}

std::vector<VersionCase> VersionCases() {
  std::vector<VersionCase> out;
  for (const Protocol& p : marl::test::kProtocols)
    for (SQLINTEGER v : {SQL_OV_ODBC3, SQL_OV_ODBC2}) out.push_back({p, v});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Versions, CountThenFailure, ::testing::ValuesIn(VersionCases()));

// ---------------------------------------------------------------------------
// The crossing table: pause point x async on/off x query time-out on/off x
// cancel from another thread. Every call returns within its bound; an
// asynchronous call answers SQL_STILL_EXECUTING while the server pauses; a
// call that timed out or was cancelled is SQL_ERROR (HYT00 or HY008), one
// left to finish has the outcome of the reply without a pause; the
// connection is usable at once afterwards.

struct PauseCase {
  Protocol protocol;
  int holdAfter;  // tokens of kTriggerReply sent before the pause
  bool async;
  bool timeout;
  bool cancel;
};

void PrintTo(const PauseCase& c, std::ostream* os) {
  static const char* const kPoints[] = {"before the first token", "after the count", "after the error"};
  *os << c.protocol.label << ", " << kPoints[c.holdAfter] << (c.async ? ", async" : ", sync")
      << (c.timeout ? ", time-out" : "") << (c.cancel ? ", cancel" : "");
}

class PausedReplies : public ::testing::TestWithParam<PauseCase> {};

TEST_P(PausedReplies, EveryCallEndsWithinItsBound) {
  const PauseCase& c = GetParam();
  // The outcome without a pause.
  SQLRETURN unpaused = SQL_SUCCESS;
  {
    Emulator plain = TriggerEmulator(c.protocol, "");
    Session s(plain);
    ASSERT_TRUE(s.connected);
    unpaused = s.Exec("insert into trigger_table values (1)");
    EXPECT_TRUE(HasNative(s.stmt, 50000)) << s.States();
  }

  Emulator emu = TriggerEmulator(c.protocol, R"(, "hold": [)" + std::to_string(c.holdAfter) + "]");
  Session s(emu);
  ASSERT_TRUE(s.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
  emu.DrainEvents();
  if (c.async) {
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLSetStmtAttr(s.stmt, SQL_ATTR_ASYNC_ENABLE, reinterpret_cast<SQLPOINTER>(SQL_ASYNC_ENABLE_ON), 0)));
  }
  if (c.timeout) SQLSetStmtAttr(s.stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0);

  // Once the server pauses (and, asynchronously, once a call made during
  // the pause has answered SQL_STILL_EXECUTING): a cancel, or (without
  // time-out or cancel) the rest of the reply.
  std::mutex m;
  std::condition_variable cv;
  bool held = false, polledDuringPause = false, finished = false;
  std::thread helper([&] {
    const bool came = emu.WaitForLine("held", 30000);
    std::unique_lock<std::mutex> lock(m);
    held = came;
    cv.notify_all();
    if (!came) return;
    if (c.async) cv.wait_for(lock, std::chrono::seconds(60), [&] { return polledDuringPause || finished; });
    lock.unlock();
    if (c.cancel) SQLCancel(s.stmt);
    else if (!c.timeout) emu.SendLine("release");
  });

  const auto start = std::chrono::steady_clock::now();
  std::u16string text = U("insert into trigger_table values (1)");
  SQLRETURN rc = SQLExecDirectW(s.stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
  while (rc == SQL_STILL_EXECUTING && std::chrono::steady_clock::now() - start < std::chrono::seconds(25)) {
    bool pausedBefore;
    {
      std::unique_lock<std::mutex> lock(m);
      // The next poll once the pause began (or after a moment).
      cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return held && !polledDuringPause; });
      pausedBefore = held;
    }
    rc = SQLExecDirectW(s.stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
    if (rc == SQL_STILL_EXECUTING && pausedBefore) {
      std::lock_guard<std::mutex> lock(m);
      polledDuringPause = true;
      cv.notify_all();
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard<std::mutex> lock(m);
    finished = true;
    cv.notify_all();
  }
  helper.join();
  if (c.async) {
    EXPECT_TRUE(polledDuringPause) << "the asynchronous call blocked through the pause";
  }
  ASSERT_TRUE(held);
  EXPECT_LT(elapsed, std::chrono::seconds(20));
  if (c.cancel || c.timeout) {
    EXPECT_EQ(SQL_ERROR, rc) << s.States();
    if (c.cancel && c.timeout) {
      EXPECT_TRUE(HasState(s.stmt, "HY008") || HasState(s.stmt, "HYT00")) << s.States();
    } else {
      EXPECT_TRUE(HasState(s.stmt, c.cancel ? "HY008" : "HYT00")) << s.States();
    }
  } else {
    EXPECT_EQ(unpaused, rc) << s.States();
    EXPECT_TRUE(HasNative(s.stmt, 50000)) << s.States();
  }
  ExpectUsable(s);
}

std::vector<PauseCase> PauseCases() {
  std::vector<PauseCase> out;
  for (const Protocol& p : marl::test::kProtocols)
    for (int hold : {0, 1, 2})
      for (bool async : {false, true})
        for (bool timeout : {false, true})
          for (bool cancel : {false, true}) out.push_back({p, hold, async, timeout, cancel});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Crossing, PausedReplies, ::testing::ValuesIn(PauseCases()));

// SQLMoreResults reading on past a trigger's count, asynchronously, called
// on the driver itself (unixODBC 2.3 answers a polled SQLMoreResults with
// its own HY010): SQL_STILL_EXECUTING while the server pauses, then the
// outcome, the time-out or the cancel; the statement runs the next
// statement at once.
enum class PauseEnd { kRelease, kTimeOut, kCancel };

void PrintTo(PauseEnd e, std::ostream* os) {
  *os << (e == PauseEnd::kRelease ? "released" : e == PauseEnd::kTimeOut ? "timed out" : "cancelled");
}

class MoreResultsPause : public ::testing::TestWithParam<PauseEnd> {};

TEST_P(MoreResultsPause, AsynchronousWalkAnswersWhileThePauseLasts) {
  static marl::test::DirectDriver drv;
  ASSERT_TRUE(drv.lib != nullptr || drv.Load());
  Emulator emu = Emulator::WithScript(
      R"({"default": "sql", "rules": [{"match": {"type": "query", "contains": "two_results"}, "hold": [4], "reply": [
          {"columns": [{"name": "a", "type": "int"}]}, {"row": [1]},
          {"done": {"status": 17, "cmd": 193, "count": 1}},
          {"doneinproc": {"status": 17, "cmd": 195, "count": 7}},
          {"error": {"number": 50000, "text": "the trigger refuses", "class": 16, "state": 1}},
          {"done": {"status": 2, "cmd": 195, "count": 0}}]}]})",
      {"--events"});
  SQLHENV env = nullptr;
  SQLHDBC dbc = nullptr;
  SQLHSTMT stmt = nullptr;
  drv.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  drv.SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  drv.SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  std::u16string cs = U(emu.ConnectionString("marl27"));
  ASSERT_TRUE(SQL_SUCCEEDED(drv.SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(cs.data()), SQL_NTS,
                                                  nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)));
  drv.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
  auto states = [&] {
    std::string out;
    SQLWCHAR state[6] = {}, text[256];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    for (SQLSMALLINT i = 1; SQL_SUCCEEDED(drv.SQLGetDiagRecW(SQL_HANDLE_STMT, stmt, i, state, &native, text, 256,
                                                             &length));
         ++i)
      out += marl::test::Narrow(state, 5) + "/" + std::to_string(native) + " ";
    return out;
  };
  auto exec = [&](const std::string& sql) {
    std::u16string text = U(sql);
    return drv.SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
  };
  drv.SQLSetStmtAttrW(stmt, SQL_ATTR_ASYNC_ENABLE, reinterpret_cast<SQLPOINTER>(SQL_ASYNC_ENABLE_ON), 0);
  if (GetParam() == PauseEnd::kTimeOut)
    drv.SQLSetStmtAttrW(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0);
  emu.DrainEvents();
  SQLRETURN rc = exec("select two_results");
  const auto start = std::chrono::steady_clock::now();
  while (rc == SQL_STILL_EXECUTING && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rc = exec("select two_results");
  }
  ASSERT_EQ(SQL_SUCCESS, rc) << states();
  ASSERT_TRUE(emu.WaitForLine("held"));
  // The server pauses after the trigger's count: the walk answers at once.
  rc = drv.SQLMoreResults(stmt);
  ASSERT_EQ(SQL_STILL_EXECUTING, rc) << states();
  EXPECT_EQ(SQL_STILL_EXECUTING, drv.SQLMoreResults(stmt)) << states();
  if (GetParam() == PauseEnd::kRelease) emu.SendLine("release");
  if (GetParam() == PauseEnd::kCancel) {
    std::thread canceller([&] { EXPECT_EQ(SQL_SUCCESS, drv.SQLCancel(stmt)); });
    canceller.join();
  }
  const auto pollStart = std::chrono::steady_clock::now();
  while (rc == SQL_STILL_EXECUTING && std::chrono::steady_clock::now() - pollStart < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rc = drv.SQLMoreResults(stmt);
  }
  EXPECT_EQ(SQL_ERROR, rc) << states();
  const std::string seen = states();
  const char* want = GetParam() == PauseEnd::kRelease ? "/50000 " : GetParam() == PauseEnd::kTimeOut ? "HYT00/" : "HY008/";
  EXPECT_NE(std::string::npos, seen.find(want)) << seen;
  EXPECT_LT(std::chrono::steady_clock::now() - pollStart, std::chrono::seconds(15));

  // The next statement runs at once, synchronously, on the same statement.
  drv.SQLSetStmtAttrW(stmt, SQL_ATTR_ASYNC_ENABLE, reinterpret_cast<SQLPOINTER>(SQL_ASYNC_ENABLE_OFF), 0);
  drv.SQLSetStmtAttrW(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(0), 0);
  EXPECT_EQ(SQL_SUCCESS, drv.SQLFreeStmt(stmt, SQL_CLOSE)) << states();
  EXPECT_EQ(SQL_SUCCESS, exec("select 1")) << states();
  EXPECT_EQ(SQL_SUCCESS, drv.SQLFetch(stmt)) << states();
  drv.SQLFreeStmt(stmt, SQL_CLOSE);
  drv.SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  EXPECT_EQ(SQL_SUCCESS, drv.SQLDisconnect(dbc));
  drv.SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  drv.SQLFreeHandle(SQL_HANDLE_ENV, env);
}

INSTANTIATE_TEST_SUITE_P(Ends, MoreResultsPause,
                         ::testing::Values(PauseEnd::kRelease, PauseEnd::kTimeOut, PauseEnd::kCancel),
                         [](const auto& info) {
                           return info.param == PauseEnd::kRelease   ? std::string("Release")
                                  : info.param == PauseEnd::kTimeOut ? std::string("TimeOut")
                                                                     : std::string("Cancel");
                         });

}  // namespace
