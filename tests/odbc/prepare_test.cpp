// Prepared statements through unixODBC against the TDS emulator: prepare once
// and execute many times, re-prepare, the UseProcForPrepare choices (sp_prepare,
// compile-only check batches, generated procedures on TDS 4.2), a connection
// busy with another statement, the result columns known after a prepare, and
// the prepared handles and procedures the emulator still holds after frees,
// re-prepares, disconnects and errors.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::U;

// One environment and connection to an emulator; statements are made by
// the tests with NewStatement.
using marl::test::Session;

SQLRETURN Prepare(SQLHSTMT s, const std::string& sql) {
  std::u16string text = U(sql);
  return SQLPrepareW(s, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
}

SQLRETURN Exec(SQLHSTMT s, const std::string& sql) {
  std::u16string text = U(sql);
  return SQLExecDirectW(s, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
}

// "STATE native text" of the first record, empty when there is none.
std::string Diag(SQLSMALLINT type, SQLHANDLE h) {
  const auto records = marl::test::DiagRecords(type, h);
  if (records.empty()) return "";
  return records[0].state + " " + std::to_string(records[0].native) + " " + records[0].text;
}
std::string Diag(SQLHSTMT s) { return Diag(SQL_HANDLE_STMT, s); }

// The first column of every row of a query, as text.
std::vector<std::string> Column1(SQLHSTMT s, const std::string& sql) {
  std::vector<std::string> out;
  if (!SQL_SUCCEEDED(Exec(s, sql))) return {"<error " + Diag(s) + ">"};
  while (SQL_SUCCEEDED(SQLFetch(s))) {
    char buf[256] = {};
    SQLLEN ind = 0;
    SQLGetData(s, 1, SQL_C_CHAR, buf, sizeof buf, &ind);
    out.push_back(ind == SQL_NULL_DATA ? "<null>" : buf);
  }
  SQLFreeStmt(s, SQL_CLOSE);
  return out;
}

// Prepared handles (all sessions, ended ones included) and generated
// procedures the emulator still holds.
struct Held {
  int handles = -1;
  int procedures = -1;
  bool operator==(const Held& o) const { return handles == o.handles && procedures == o.procedures; }
};
std::ostream& operator<<(std::ostream& os, const Held& h) {
  return os << "{handles " << h.handles << ", procedures " << h.procedures << "}";
}

// Asked over a connection of its own, so the counting never disturbs the
// statements under test.
Held HeldOn(const marl::test::Emulator& emu, const std::string& extra = "") {
  Session probe(emu, extra);
  Held h;
  if (!probe.connected) return h;
  SQLHSTMT s = probe.NewStatement();
  if (SQL_SUCCEEDED(Exec(s, "exec tds_prepared_count")) && SQL_SUCCEEDED(SQLFetch(s))) {
    SQLINTEGER a = 0, b = 0;
    SQLGetData(s, 1, SQL_C_SLONG, &a, 0, nullptr);
    SQLGetData(s, 2, SQL_C_SLONG, &b, 0, nullptr);
    h.handles = a;
    h.procedures = b;
  }
  SQLFreeHandle(SQL_HANDLE_STMT, s);
  return h;
}

int Count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// Requests logged after a mark.
struct LogMark {
  explicit LogMark(const marl::test::Emulator& emu) : emu_(emu), at_(emu.RequestLog().size()) {}
  std::string Since() const { return emu_.RequestLog().substr(at_); }
  const marl::test::Emulator& emu_;
  size_t at_;
};

// One integer parameter bound to *value.
void BindInt(SQLHSTMT s, SQLUSMALLINT n, SQLINTEGER* value) {
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(s, n, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, value,
                                          0, nullptr));
}

// ---------------------------------------------------------------------------
// Compile-only checks: UseProcForPrepare=0 on a TDS 4.2 connection (on TDS 7
// the setting does not apply and statements are prepared with sp_prepare).

// The shared fixture's session as db; the file's Exec and Diag, which the
// fixture's own would hide, stay in reach.
class PreparedSession : public marl::test::ConnectedStatement {
 protected:
  using ConnectedStatement::ConnectedStatement;
  static SQLRETURN Exec(SQLHSTMT s, const std::string& sql) { return ::Exec(s, sql); }
  static std::string Diag(SQLHSTMT s) { return ::Diag(s); }
  static std::string Diag(SQLSMALLINT type, SQLHANDLE h) { return ::Diag(type, h); }
  Session& db = session_;
};

class CheckBatch : public PreparedSession {
 protected:
  CheckBatch() : PreparedSession({"--refuse-login7", "--version", "6.5"}, "UseProcForPrepare=0;") {}
};

TEST_F(CheckBatch, NoexecBatchAtPrepareThenEveryExecuteRunsTheText) {
  SQLHSTMT s = db.NewStatement();
  ASSERT_EQ(SQL_SUCCESS, Exec(s, "create table t1 (a int, b varchar(10))"));
  LogMark mark(emu_);
  ASSERT_EQ(SQL_SUCCESS, Prepare(s, "insert into t1 values (7, 'x')")) << Diag(s);
  std::string log = mark.Since();
  EXPECT_EQ(1, Count(log, "SET NOEXEC ON insert into t1 values (7, 'x')\\r\\nSET NOEXEC OFF")) << log;
  EXPECT_EQ(0, Count(log, "create proc")) << log;
  // Nothing ran at prepare time.
  SQLHSTMT q = db.NewStatement();
  EXPECT_EQ(std::vector<std::string>{}, Column1(q, "select a from t1"));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(SQL_SUCCESS, SQLExecute(s)) << Diag(s);
  EXPECT_EQ((std::vector<std::string>{"7", "7", "7"}), Column1(q, "select a from t1"));
  EXPECT_EQ((Held{0, 0}), HeldOn(emu_, "UseProcForPrepare=0;"));
}

TEST_F(CheckBatch, MarkersAreCompiledWithStandInsAndErrorsReported) {
  SQLHSTMT s = db.NewStatement();
  ASSERT_EQ(SQL_SUCCESS, Exec(s, "create table t2 (a int, b varchar(10))"));
  LogMark mark(emu_);
  // Unbound markers become NULL; a bound one a literal of its type.
  ASSERT_EQ(SQL_SUCCESS, Prepare(s, "update t2 set b = ? where a = ?")) << Diag(s);
  EXPECT_EQ(1, Count(mark.Since(), "SET NOEXEC ON update t2 set b = NULL where a = NULL\\r\\nSET NOEXEC OFF"))
      << mark.Since();
  SQLINTEGER v = 1;
  BindInt(s, 1, &v);
  ASSERT_EQ(SQL_SUCCESS, Prepare(s, "select a from t2 where a = ?")) << Diag(s);
  EXPECT_EQ(1, Count(mark.Since(), "SET NOEXEC ON select a from t2 where a = 0\\r\\nSET NOEXEC OFF"))
      << mark.Since();

  // A statement the server cannot compile fails at prepare with its error.
  EXPECT_EQ(SQL_ERROR, Prepare(s, "select a from no_such_table"));
  EXPECT_EQ("42S02 208", Diag(s).substr(0, 9)) << Diag(s);
  EXPECT_EQ(SQL_ERROR, Prepare(s, "select * fromm t2"));
  EXPECT_EQ("42000", Diag(s).substr(0, 5)) << Diag(s);
  // The session is not left in NOEXEC mode by the failures.
  SQLHSTMT q = db.NewStatement();
  EXPECT_EQ(std::vector<std::string>{"5"}, Column1(q, "select 5"));
}

TEST_F(CheckBatch, CreateOfAModuleIsCheckedWithParseonlyInThreeBatches) {
  SQLHSTMT s = db.NewStatement();
  LogMark mark(emu_);
  ASSERT_EQ(SQL_SUCCESS, Prepare(s, "create procedure p_checked as select 11")) << Diag(s);
  std::string log = mark.Since();
  const size_t on = log.find("batch 'SET PARSEONLY ON '");
  const size_t text = log.find("batch 'create procedure p_checked as select 11'");
  const size_t off = log.find("batch ' SET PARSEONLY OFF'");
  ASSERT_NE(std::string::npos, on) << log;
  ASSERT_NE(std::string::npos, text) << log;
  ASSERT_NE(std::string::npos, off) << log;
  EXPECT_LT(on, text);
  EXPECT_LT(text, off);
  SQLHSTMT q = db.NewStatement();
  // Parsed only: the procedure does not exist before the execute.
  EXPECT_EQ(SQL_ERROR, Exec(q, "exec p_checked"));
  SQLFreeStmt(q, SQL_CLOSE);
  ASSERT_EQ(SQL_SUCCESS, SQLExecute(s)) << Diag(s);
  EXPECT_EQ(std::vector<std::string>{"11"}, Column1(q, "exec p_checked"));

  // Which CREATE statements take the PARSEONLY form: a word after CREATE
  // whose second letter is not A or N.
  const struct {
    const char* sql;
    bool parseOnly;
  } cases[] = {
      {"create view v_checked as select 1 as c", true},
      {"CREATE TRIGGER tr_x ON t9 FOR INSERT AS select 1", true},
      {"create table t_checked (a int)", false},
      {"create index ix_checked on t_checked (a)", false},
      {"create unique index ux on t_checked (a)", false},
  };
  for (const auto& c : cases) {
    LogMark m(emu_);
    Prepare(s, c.sql);
    EXPECT_EQ(c.parseOnly ? 1 : 0, Count(m.Since(), "SET PARSEONLY ON")) << c.sql << "\n" << m.Since();
    EXPECT_EQ(c.parseOnly ? 0 : 1, Count(m.Since(), "SET NOEXEC ON")) << c.sql << "\n" << m.Since();
  }
}

TEST_F(CheckBatch, TextEndingInACommentLeavesTheSessionRunning) {
  SQLHSTMT s = db.NewStatement();
  SQLHSTMT q = db.NewStatement();
  const struct {
    const char* sql;
    std::vector<std::string> rows;
  } cases[] = {
      {"select 1 -- note", {"1"}},
      {"select 3 --", {"3"}},
      {"create view v_noted as select 4 as c -- note", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    ASSERT_EQ(SQL_SUCCESS, Prepare(s, c.sql)) << Diag(s);
    // Described before the execute, which a session stuck compiling only
    // would answer with nothing.
    SQLSMALLINT columns = -1;
    ASSERT_EQ(SQL_SUCCESS, SQLNumResultCols(s, &columns)) << Diag(s);
    EXPECT_EQ(c.rows.empty() ? 0 : 1, columns);
    ASSERT_EQ(SQL_SUCCESS, SQLExecute(s)) << Diag(s);
    std::vector<std::string> rows;
    while (SQL_SUCCEEDED(SQLFetch(s))) {
      char buf[32] = {};
      SQLLEN ind = 0;
      SQLGetData(s, 1, SQL_C_CHAR, buf, sizeof buf, &ind);
      rows.push_back(buf);
    }
    SQLFreeStmt(s, SQL_CLOSE);
    EXPECT_EQ(c.rows, rows);
    // A later statement on another handle really runs.
    EXPECT_EQ(std::vector<std::string>{"2"}, Column1(q, "select 2"));
  }
  EXPECT_EQ(std::vector<std::string>{"4"}, Column1(q, "select c from v_noted"));
}

// ---------------------------------------------------------------------------
// Plans on the server: sp_prepare on TDS 7.

class ServerPlan : public PreparedSession {
 protected:
  // The first column of a query on a statement of its own.
  std::vector<std::string> Query(Session& db, const std::string& sql) {
    SQLHSTMT q = db.NewStatement();
    std::vector<std::string> rows = Column1(q, sql);
    SQLFreeHandle(SQL_HANDLE_STMT, q);
    return rows;
  }
};

TEST_F(ServerPlan, PrepareOnceExecuteManyWithNewValues) {
  SQLHSTMT s = db.NewStatement();
  ASSERT_EQ(SQL_SUCCESS, Exec(s, "create table p1 (a int, b varchar(20))"));
  SQLINTEGER a = 0;
  char b[21] = {};
  SQLLEN bLen = SQL_NTS;
  BindInt(s, 1, &a);
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, b,
                                          sizeof b, &bLen));
  LogMark mark(emu_);
  ASSERT_EQ(SQL_SUCCESS, Prepare(s, "insert into p1 values (?, ?)")) << Diag(s);
  EXPECT_EQ(1, Count(mark.Since(), "rpc sp_prepare")) << mark.Since();
  EXPECT_EQ((Held{1, 0}), HeldOn(emu_));
  const struct {
    SQLINTEGER a;
    const char* b;
  } rows[] = {{1, "one"}, {2, "two"}, {3, "it's"}};
  for (const auto& r : rows) {
    a = r.a;
    std::snprintf(b, sizeof b, "%s", r.b);
    ASSERT_EQ(SQL_SUCCESS, SQLExecute(s)) << Diag(s);
    SQLLEN count = -1;
    SQLRowCount(s, &count);
    EXPECT_EQ(1, count);
    SQLFreeStmt(s, SQL_CLOSE);
  }
  const std::string log = mark.Since();
  EXPECT_EQ(1, Count(log, "sp_prepare")) << log;
  EXPECT_EQ(3, Count(log, "sp_execute")) << log;
  EXPECT_EQ((std::vector<std::string>{"1 one", "2 two", "3 it's"}),
            Query(db, "select cast(a as varchar(5)) + ' ' + b from p1 order by a"));
  ASSERT_EQ(SQL_SUCCESS, SQLFreeHandle(SQL_HANDLE_STMT, s));
  EXPECT_EQ((Held{0, 0}), HeldOn(emu_));
}

TEST_F(ServerPlan, ParametersBoundAfterPrepareDeferThePlanToTheFirstExecute) {
  SQLHSTMT s = db.NewStatement();
  LogMark mark(emu_);
  ASSERT_EQ(SQL_SUCCESS, Prepare(s, "select ? + 1")) << Diag(s);
  EXPECT_EQ(0, Count(mark.Since(), "sp_prepare")) << mark.Since();
  SQLINTEGER v = 41;
  BindInt(s, 1, &v);
  for (SQLINTEGER in : {41, 9, -1}) {
    v = in;
    ASSERT_EQ(SQL_SUCCESS, SQLExecute(s)) << Diag(s);
    ASSERT_EQ(SQL_SUCCESS, SQLFetch(s)) << Diag(s);
    SQLINTEGER out = 0;
    SQLGetData(s, 1, SQL_C_SLONG, &out, 0, nullptr);
    EXPECT_EQ(in + 1, out);
    SQLFreeStmt(s, SQL_CLOSE);
  }
  EXPECT_EQ(1, Count(mark.Since(), "sp_prepare")) << mark.Since();
  EXPECT_EQ((Held{1, 0}), HeldOn(emu_));
}

TEST_F(ServerPlan, HandlesAreReleasedOnRePrepareFreeDisconnectAndAfterErrors) {
  {
    SQLHSTMT s = db.NewStatement();
    SQLHSTMT t = db.NewStatement();
    SQLINTEGER v = 1;
    BindInt(s, 1, &v);
    BindInt(t, 1, &v);
    ASSERT_EQ(SQL_SUCCESS, Prepare(s, "select ? * 2")) << Diag(s);
    ASSERT_EQ(SQL_SUCCESS, Prepare(t, "select ? * 3")) << Diag(t);
    EXPECT_EQ((Held{2, 0}), HeldOn(emu_));
    // Re-prepare: the first plan goes, one new one comes.
    LogMark mark(emu_);
    ASSERT_EQ(SQL_SUCCESS, Prepare(s, "select ? * 4")) << Diag(s);
    EXPECT_EQ(1, Count(mark.Since(), "rpc sp_unprepare")) << mark.Since();
    EXPECT_EQ((Held{2, 0}), HeldOn(emu_));
    // An execution that fails keeps the plan; freeing releases it.
    v = 2147483647;
    EXPECT_EQ(SQL_ERROR, Exec(t, "select 1 from no_such_table"));
    ASSERT_EQ(SQL_SUCCESS, SQLFreeStmt(s, SQL_DROP));
    EXPECT_EQ((Held{1, 0}), HeldOn(emu_));
    // Statements still prepared when the connection closes.
    db.Disconnect();
  }
  EXPECT_EQ((Held{0, 0}), HeldOn(emu_));
}

TEST_F(ServerPlan, RefusedPrepareIsReportedByTheFirstExecuteAndLeavesNoHandle) {
  SQLHSTMT s = db.NewStatement();
  SQLINTEGER v = 1;
  BindInt(s, 1, &v);
  // The server's refusal at prepare time waits for the execution.
  ASSERT_EQ(SQL_SUCCESS, Prepare(s, "select a from no_such_table where a = ?")) << Diag(s);
  EXPECT_EQ(SQL_ERROR, SQLExecute(s));
  EXPECT_EQ("42S02 208", Diag(s).substr(0, 9)) << Diag(s);
  EXPECT_EQ((Held{0, 0}), HeldOn(emu_));
  // Once the table exists the same prepared statement runs, from now on
  // without a plan of its own.
  SQLHSTMT q = db.NewStatement();
  ASSERT_EQ(SQL_SUCCESS, Exec(q, "create table no_such_table (a int)"));
  ASSERT_EQ(SQL_SUCCESS, Exec(q, "insert into no_such_table values (1)"));
  LogMark mark(emu_);
  ASSERT_EQ(SQL_SUCCESS, SQLExecute(s)) << Diag(s);
  EXPECT_EQ(SQL_SUCCESS, SQLFetch(s));
  SQLFreeStmt(s, SQL_CLOSE);
  EXPECT_EQ(0, Count(mark.Since(), "sp_prepare")) << mark.Since();
  EXPECT_EQ((Held{0, 0}), HeldOn(emu_));
}

TEST_F(ServerPlan, ChangedParameterTypeDropsThePlanAndPreparesAgain) {
  SQLHSTMT s = db.NewStatement();
  SQLINTEGER v = 5;
  BindInt(s, 1, &v);
  ASSERT_EQ(SQL_SUCCESS, Prepare(s, "select ?")) << Diag(s);
  ASSERT_EQ(SQL_SUCCESS, SQLExecute(s)) << Diag(s);
  SQLFreeStmt(s, SQL_CLOSE);
  LogMark mark(emu_);
  char text[8] = "abc";
  SQLLEN len = SQL_NTS;
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 7, 0, text,
                                          sizeof text, &len));
  ASSERT_EQ(SQL_SUCCESS, SQLExecute(s)) << Diag(s);
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(s));
  char out[8] = {};
  SQLGetData(s, 1, SQL_C_CHAR, out, sizeof out, nullptr);
  EXPECT_STREQ("abc", out);
  SQLFreeStmt(s, SQL_CLOSE);
  const std::string log = mark.Since();
  EXPECT_EQ(1, Count(log, "rpc sp_unprepare")) << log;
  EXPECT_EQ(1, Count(log, "rpc sp_prepare")) << log;
  EXPECT_EQ((Held{1, 0}), HeldOn(emu_));
}

TEST_F(ServerPlan, ResultColumnsAreKnownBeforeTheFirstExecute) {
  SQLHSTMT s = db.NewStatement();
  ASSERT_EQ(SQL_SUCCESS, Exec(s, "create table p7 (a int, b varchar(20), c float)"));
  SQLINTEGER v = 1;
  BindInt(s, 1, &v);
  ASSERT_EQ(SQL_SUCCESS, Prepare(s, "select a, b, c from p7 where a = ?")) << Diag(s);
  SQLSMALLINT columns = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLNumResultCols(s, &columns)) << Diag(s);
  EXPECT_EQ(3, columns);
  SQLWCHAR name[16] = {};
  SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
  SQLULEN size = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLDescribeColW(s, 2, name, 16, &nameLength, &type, &size, &digits, &nullable));
  EXPECT_EQ(SQL_VARCHAR, type);
  EXPECT_EQ(20u, size);
}

TEST_F(ServerPlan, TextEndingInACommentIsDescribedAndRuns) {
  SQLHSTMT s = db.NewStatement();
  ASSERT_EQ(SQL_SUCCESS, Exec(s, "create table p8 (a int, b varchar(20), c float)"));
  ASSERT_EQ(SQL_SUCCESS, Exec(s, "insert into p8 values (5, 'x', 1.5)"));
  SQLINTEGER v = 5;
  BindInt(s, 1, &v);
  const struct {
    const char* sql;
    SQLSMALLINT columns;
  } cases[] = {
      {"select a, b, c from p8 -- note", 3},
      {"select a from p8 where a = ? -- is it ?", 1},
      {"select b, a from p8 --", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    ASSERT_EQ(SQL_SUCCESS, Prepare(s, c.sql)) << Diag(s);
    SQLSMALLINT columns = -1;
    ASSERT_EQ(SQL_SUCCESS, SQLNumResultCols(s, &columns)) << Diag(s);
    EXPECT_EQ(c.columns, columns);
    ASSERT_EQ(SQL_SUCCESS, SQLExecute(s)) << Diag(s);
    EXPECT_EQ(SQL_SUCCESS, SQLFetch(s)) << Diag(s);
    SQLFreeStmt(s, SQL_CLOSE);
  }
}

TEST_F(ServerPlan, CallWithReturnValueAndLiteralIsPreparedBeforeAnythingIsBound) {
  SQLHSTMT s = db.NewStatement();
  ASSERT_EQ(SQL_SUCCESS, Exec(s, "create procedure pr_lit @x int, @y varchar(10) as return @x + len(@y)"));
  SQLFreeStmt(s, SQL_CLOSE);
  ASSERT_EQ(SQL_SUCCESS, Prepare(s, "{? = call pr_lit(?, 'abc')}")) << Diag(s);
  SQLINTEGER ret = -1, x = 4;
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(s, 1, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &ret, 0,
                                          nullptr));
  BindInt(s, 2, &x);
  for (SQLINTEGER value : {4, 10}) {
    x = value;
    ret = -1;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(s))) << Diag(s);
    while (SQLMoreResults(s) == SQL_SUCCESS) {
    }
    EXPECT_EQ(value + 3, ret) << value;
    SQLFreeStmt(s, SQL_CLOSE);
  }
  // Executed with the return-value marker still unbound, the call is refused.
  SQLHSTMT t = db.NewStatement();
  ASSERT_EQ(SQL_SUCCESS, Prepare(t, "{? = call pr_lit(1, 'abc')}")) << Diag(t);
  EXPECT_EQ(SQL_ERROR, SQLExecute(t));
  EXPECT_EQ("07002", Diag(t).substr(0, 5)) << Diag(t);
}

// A statement whose reply is still being read holds the connection: a
// prepare on the same thread is refused, one on another thread is deferred.
TEST_F(ServerPlan, BusyConnectionRefusesOnTheSameThreadAndDefersOnAnother) {
  SQLHSTMT reader = db.NewStatement();
  ASSERT_EQ(SQL_SUCCESS, Exec(reader, "select 1 union all select 2"));
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(reader));
  SQLHSTMT s = db.NewStatement();
  SQLINTEGER v = 6;
  BindInt(s, 1, &v);
  EXPECT_EQ(SQL_ERROR, Prepare(s, "select ? * 7"));
  EXPECT_EQ("HY000 0", Diag(s).substr(0, 7)) << Diag(s);

  LogMark mark(emu_);
  SQLRETURN rc = SQL_ERROR;
  std::thread other([&] { rc = Prepare(s, "select ? * 7"); });
  other.join();
  EXPECT_EQ(SQL_SUCCESS, rc) << Diag(s);
  EXPECT_EQ(0, Count(mark.Since(), "sp_prepare")) << mark.Since();
  SQLFreeStmt(reader, SQL_CLOSE);
  ASSERT_EQ(SQL_SUCCESS, SQLExecute(s)) << Diag(s);
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(s));
  SQLINTEGER out = 0;
  SQLGetData(s, 1, SQL_C_SLONG, &out, 0, nullptr);
  EXPECT_EQ(42, out);
  EXPECT_EQ(1, Count(mark.Since(), "rpc sp_prepare")) << mark.Since();
}

// What each UseProcForPrepare setting sends when a statement with a bound
// parameter is prepared: on TDS 7 the setting does not apply.
TEST(UseProcForPrepare, EachSettingOnEachProtocol) {
  const struct {
    bool tds7;
    const char* keyword;
    const char* prepareShows;  // in the requests of the prepare and two executes, once
    int checks;                // compile-only batches
  } cases[] = {
      {true, "", "rpc sp_prepare", 0},
      {true, "UseProcForPrepare=0;", "rpc sp_prepare", 0},
      {true, "UseProcForPrepare=2;", "rpc sp_prepare", 0},
      {false, "", "create proc #odbc#", 0},
      {false, "UseProcForPrepare=1;", "create proc #odbc#", 0},
      {false, "UseProcForPrepare=2;", "create proc #odbc#", 0},
      {false, "UseProcForPrepare=0;", nullptr, 1},
  };
  marl::test::Emulator emu7{std::vector<std::string>{}};
  marl::test::Emulator emu42({"--refuse-login7", "--version", "6.5"});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tds7 ? "TDS 7 " : "TDS 4.2 ") + c.keyword);
    const marl::test::Emulator& emu = c.tds7 ? emu7 : emu42;
    Session db(emu, c.keyword);
    ASSERT_TRUE(db.connected);
    SQLHSTMT s = db.NewStatement();
    SQLINTEGER v = 20;
    BindInt(s, 1, &v);
    LogMark mark(emu);
    ASSERT_EQ(SQL_SUCCESS, Prepare(s, "select ? + 1")) << Diag(s);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(SQL_SUCCESS, SQLExecute(s)) << Diag(s);
      SQLINTEGER out = 0;
      ASSERT_EQ(SQL_SUCCESS, SQLFetch(s));
      SQLGetData(s, 1, SQL_C_SLONG, &out, 0, nullptr);
      EXPECT_EQ(21, out);
      SQLFreeStmt(s, SQL_CLOSE);
    }
    const std::string log = mark.Since();
    if (c.prepareShows != nullptr) {
      EXPECT_EQ(1, Count(log, c.prepareShows)) << log;
    }
    EXPECT_EQ(0, Count(log, "sp_executesql")) << log;
    EXPECT_EQ(c.checks, Count(log, "SET NOEXEC ON")) << log;
    SQLFreeHandle(SQL_HANDLE_STMT, s);
  }
  EXPECT_EQ((Held{0, 0}), HeldOn(emu7));
}

// ---------------------------------------------------------------------------
// Generated procedures on TDS 4.2.

TEST(GeneratedProcedure, CreatedAtPrepareCalledByEachExecuteAndReleased) {
  const struct {
    const char* version;
    const char* keyword;
    bool temporary;    // #-procedure of the session
  } cases[] = {
      {"6.5", "", true},
      {"6.5", "UseProcForPrepare=2;", true},
      {"4.2", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.keyword);
    marl::test::Emulator emu({"--refuse-login7", "--version", c.version, "--events"});
    {
      Session db(emu, c.keyword);
      ASSERT_TRUE(db.connected);
      SQLHSTMT s = db.NewStatement();
      ASSERT_EQ(SQL_SUCCESS, Exec(s, "create table g1 (a int)"));
      SQLINTEGER v = 0;
      BindInt(s, 1, &v);
      LogMark mark(emu);
      ASSERT_EQ(SQL_SUCCESS, Prepare(s, "insert into g1 values (?)")) << Diag(s);
      const std::string created = mark.Since();
      EXPECT_EQ(1, Count(created, c.temporary ? "create proc #odbc#" : "create proc odbc#")) << created;
      EXPECT_EQ(1, HeldOn(emu, c.keyword).procedures);
      for (SQLINTEGER i : {4, 5}) {
        v = i;
        ASSERT_EQ(SQL_SUCCESS, SQLExecute(s)) << Diag(s);
        SQLFreeStmt(s, SQL_CLOSE);
      }
      SQLHSTMT q = db.NewStatement();
      EXPECT_EQ((std::vector<std::string>{"4", "5"}), Column1(q, "select a from g1 order by a"));
      EXPECT_EQ(0, Count(mark.Since(), "insert into g1 values (4")) << "ran as text";
      ASSERT_EQ(SQL_SUCCESS, SQLFreeHandle(SQL_HANDLE_STMT, s));
      // Dropped on every server generation, as TDS 7 releases its plans.
      EXPECT_EQ(0, HeldOn(emu, c.keyword).procedures);
    }
    // The session's temporary procedures go when the emulator has seen it
    // end: the two probes and the session itself.
    ASSERT_TRUE(emu.WaitForSessionsEnded(3));
    EXPECT_EQ(0, HeldOn(emu, c.keyword).procedures);
  }
}

// In manual-commit mode the create is sent alone: the driver never commits
// on its own (other threads' work may be in the transaction by then).
TEST(GeneratedProcedure, ManualCommitModeCreatesWithoutACommitOrSkipsInsideATransaction) {
  marl::test::Emulator emu({"--refuse-login7", "--version", "6.5"});
  Session db(emu, "");
  ASSERT_TRUE(db.connected);
  ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttr(db.dbc, SQL_ATTR_AUTOCOMMIT,
                                           reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0));
  SQLHSTMT s = db.NewStatement();
  SQLINTEGER v = 3;
  BindInt(s, 1, &v);
  LogMark mark(emu);
  ASSERT_EQ(SQL_SUCCESS, Prepare(s, "select ? + 1")) << Diag(s);
  std::string log = mark.Since();
  ASSERT_NE(std::string::npos, log.find("create proc #odbc#")) << log;
  EXPECT_EQ(0, Count(log, "COMMIT")) << log;

  // With a transaction open nothing is created: the text runs directly.
  SQLHSTMT t = db.NewStatement();
  ASSERT_EQ(SQL_SUCCESS, Exec(t, "select 1"));
  SQLFreeStmt(t, SQL_CLOSE);
  LogMark inside(emu);
  BindInt(t, 1, &v);
  ASSERT_EQ(SQL_SUCCESS, Prepare(t, "select ? + 2")) << Diag(t);
  EXPECT_EQ(0, Count(inside.Since(), "create proc")) << inside.Since();
  ASSERT_EQ(SQL_SUCCESS, SQLExecute(t)) << Diag(t);
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(t));
  SQLINTEGER out = 0;
  SQLGetData(t, 1, SQL_C_SLONG, &out, 0, nullptr);
  EXPECT_EQ(5, out);
  SQLFreeStmt(t, SQL_CLOSE);
  EXPECT_EQ(SQL_SUCCESS, SQLEndTran(SQL_HANDLE_DBC, db.dbc, SQL_COMMIT));
}

// A generated procedure let go inside an open transaction is dropped at
// disconnect, by its whole name (a long login makes it longer than fifteen
// characters).
TEST(GeneratedProcedure, DropDeferredByATransactionIsSentAtDisconnect) {
  marl::test::Emulator emu({"--refuse-login7", "--version", "4.2"});
  Session db;
  ASSERT_TRUE(SQL_SUCCEEDED(
      db.Open("DRIVER={marl27};ADDRESS=" + emu.Address() + ";UID=reporting_clerk7;PWD=pw;")));
  ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttr(db.dbc, SQL_ATTR_AUTOCOMMIT,
                                           reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0));
  SQLHSTMT s = db.NewStatement();
  ASSERT_EQ(SQL_SUCCESS, Exec(s, "create table dq (a int)"));
  ASSERT_EQ(SQL_SUCCESS, SQLEndTran(SQL_HANDLE_DBC, db.dbc, SQL_COMMIT));
  SQLINTEGER v = 8;
  BindInt(s, 1, &v);
  LogMark mark(emu);
  ASSERT_EQ(SQL_SUCCESS, Prepare(s, "insert into dq values (?)")) << Diag(s);
  const std::string created = mark.Since();
  const size_t at = created.find("create proc odbc#reporting_clerk7");
  ASSERT_NE(std::string::npos, at) << created;
  const std::string name = created.substr(at + 12, created.find_first_of(" (", at + 12) - at - 12);
  ASSERT_GT(name.size(), 15u) << name;
  ASSERT_EQ(SQL_SUCCESS, SQLExecute(s)) << Diag(s);
  ASSERT_EQ(SQL_SUCCESS, SQLFreeHandle(SQL_HANDLE_STMT, s));
  EXPECT_EQ(0, Count(mark.Since(), "drop proc")) << mark.Since();
  ASSERT_EQ(SQL_SUCCESS, SQLEndTran(SQL_HANDLE_DBC, db.dbc, SQL_COMMIT));
  EXPECT_EQ(1, HeldOn(emu).procedures);

  ASSERT_EQ(SQL_SUCCESS, db.Disconnect());
  EXPECT_EQ(1, Count(mark.Since(), "drop proc " + name + "'")) << mark.Since();
  EXPECT_EQ(0, HeldOn(emu).procedures);
}

// A server that stops answering while a statement is prepared (neither the
// prepare nor the attention after the time-out): the prepare fails with the
// time-out as its first record, each record once, and the statement's next
// call reports the dead link once.
TEST(PrepareTimeOut, SilentServerFailsThePrepare) {
  struct Way {
    const char* label;
    std::vector<std::string> args;
    const char* keywords;
    const char* request;  // what the emulator never answers
  };
  const Way ways[] = {
      {"sp_prepare", {}, "", R"("type": "rpc", "proc": "sp_prepare")"},
      {"check batch", {"--refuse-login7", "--version", "6.5"}, "UseProcForPrepare=0;",
       R"("type": "query", "contains": "NOEXEC ON")"},
      {"generated procedure", {"--refuse-login7", "--version", "6.5"}, "",
       R"("type": "query", "contains": "create proc")"},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.label);
    auto emu = marl::test::Emulator::WithScript(
        std::string(R"({"default": "sql", "rules": [{"match": {)") + way.request + R"(}, "hang": true}]})",
        way.args);
    Session s(emu, way.keywords);
    ASSERT_TRUE(s.connected) << Diag(SQL_HANDLE_DBC, s.dbc);
    ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(s.stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(2), 0));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SQL_ERROR, Prepare(s.stmt, "SELECT 1"));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto records = marl::test::DiagRecords(SQL_HANDLE_STMT, s.stmt);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ("HYT00", records[0].state) << s.States();
    for (size_t i = 0; i < records.size(); ++i)
      for (size_t j = i + 1; j < records.size(); ++j)
        EXPECT_FALSE(records[i].state == records[j].state && records[i].native == records[j].native &&
                     records[i].text == records[j].text)
            << "posted twice: " << records[i].state << " " << records[i].text;
    EXPECT_GE(elapsed, std::chrono::seconds(2));
    EXPECT_LT(elapsed, std::chrono::seconds(15)) << "the wait for the attention's answer is bounded too";
    EXPECT_EQ(SQL_ERROR, Exec(s.stmt, "select 1"));
    EXPECT_EQ("08S01 ", s.States());
  }
}

// A statement prepared before the link was lost (by a time-out of another
// statement on a server that stopped answering) is described on demand:
// the lost link is reported once.
TEST(PrepareTimeOut, LinkLostAfterThePrepareIsReportedOnceByTheDescribe) {
  auto emu = marl::test::Emulator::WithScript(
      R"({"default": "sql", "rules": [{"match": {"type": "query", "contains": "silent"}, "hang": true}]})",
      {"--refuse-login7", "--version", "6.5"});
  Session s(emu, "UseProcForPrepare=0;");
  ASSERT_TRUE(s.connected) << Diag(SQL_HANDLE_DBC, s.dbc);
  ASSERT_EQ(SQL_SUCCESS, Prepare(s.stmt, "select 1 as a")) << Diag(s.stmt);
  SQLHSTMT other = s.NewStatement();
  ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(other, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(2), 0));
  EXPECT_EQ(SQL_ERROR, Exec(other, "select silent"));
  EXPECT_EQ("HYT00", Diag(other).substr(0, 5));
  SQLSMALLINT columns = -1;
  EXPECT_EQ(SQL_ERROR, SQLNumResultCols(s.stmt, &columns));
  EXPECT_EQ("08S01 ", s.States());
}

}  // namespace
