// Scripted replies through unixODBC: COMPUTE rows as results of their own,
// a procedure's return status after its rows, messages before a result set,
// rows going on into the next packet, and replies the loop must refuse
// without losing the connection.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"
#include "odbc_calls.h"

namespace {

using marl::test::CallSession;
using marl::test::OdbcCalls;
using marl::test::Session;

marl::test::Emulator Scripted(const std::string& reply, std::vector<std::string> args = {}) {
  return marl::test::Emulator::WithScript(
      R"({"default": "sql", "rules": [{"match": {"type": "query", "contains": "scripted"}, "reply": )" +
          reply + "}]}",
      std::move(args));
}

// Two groups, each closed by a COMPUTE row of sum and avg BY the first
// column; the server sends no aggregate names.
const char* kComputeBy = R"([
    {"columns": [{"name": "g", "type": "int"}, {"name": "v", "type": "int"}]},
    {"altmetadata": {"id": 1, "by": [1], "columns": [[77, 2, {"type": "int"}], [79, 2, {"type": "int"}]]}},
    {"rows": [[1, 10], [1, 20]]},
    {"altrow": {"id": 1, "values": [30, 15]}},
    {"rows": [[2, 5]]},
    {"altrow": {"id": 1, "values": [5, 5]}},
    {"done": {"status": 16, "cmd": 193, "count": 3}}])";

TEST(ReplyTokenLoop, ComputeRowsAreResultsOfTheirOwnOnBothProtocols) {
  const std::vector<std::vector<std::string>> servers = {{"--version", "9"},
                                                         {"--version", "6.5", "--refuse-login7"}};
  for (const auto& args : servers) {
    SCOPED_TRACE(args.back());
    auto emu = Scripted(kComputeBy, args);
    Session s(emu);
    ASSERT_TRUE(s.connected);
    ASSERT_EQ(SQL_SUCCESS, s.Exec("select scripted compute by")) << s.States();
    EXPECT_EQ("1,10 1,20", s.Rows());
    ASSERT_EQ(SQL_SUCCESS, SQLMoreResults(s.stmt));
    EXPECT_EQ("sum", s.ColumnName(1));
    EXPECT_EQ("avg", s.ColumnName(2));
    EXPECT_EQ("30,15", s.Rows());
    ASSERT_EQ(SQL_SUCCESS, SQLMoreResults(s.stmt));
    EXPECT_EQ("g", s.ColumnName(1));
    EXPECT_EQ("2,5", s.Rows());
    ASSERT_EQ(SQL_SUCCESS, SQLMoreResults(s.stmt));
    EXPECT_EQ("5,5", s.Rows());
    EXPECT_EQ(SQL_NO_DATA, SQLMoreResults(s.stmt));
    EXPECT_TRUE(s.Usable()) << s.States();
  }
}

TEST(ReplyTokenLoop, MoreResultsPassesOverUnreadRowsToTheComputeRow) {
  auto emu = Scripted(kComputeBy);
  Session s(emu);
  ASSERT_TRUE(s.connected);
  ASSERT_EQ(SQL_SUCCESS, s.Exec("select scripted"));
  ASSERT_EQ(SQL_SUCCESS, SQLMoreResults(s.stmt));  // both ordinary rows left unread
  EXPECT_EQ("30,15", s.Rows());
  ASSERT_EQ(SQL_SUCCESS, SQLMoreResults(s.stmt));
  ASSERT_EQ(SQL_SUCCESS, SQLMoreResults(s.stmt));  // the row of group 2 left unread
  EXPECT_EQ("5,5", s.Rows());
  EXPECT_EQ(SQL_NO_DATA, SQLMoreResults(s.stmt));
}

TEST(ReplyTokenLoop, TwoComputeClausesFindTheirOwnColumns) {
  auto emu = Scripted(R"([
      {"columns": [{"name": "v", "type": "int"}]},
      {"altmetadata": {"id": 1, "columns": [[77, 1, {"type": "int"}]]}},
      {"altmetadata": {"id": 2, "columns": [[75, 1, {"type": "int"}], [82, 1, {"type": "int"}]]}},
      {"rows": [[4], [6]]},
      {"altrow": {"id": 1, "values": [10]}},
      {"altrow": {"id": 2, "values": [2, 6]}},
      {"done": {"status": 16, "cmd": 193, "count": 2}}])");
  Session s(emu);
  ASSERT_TRUE(s.connected);
  ASSERT_EQ(SQL_SUCCESS, s.Exec("select scripted"));
  EXPECT_EQ("4 6", s.Rows());
  ASSERT_EQ(SQL_SUCCESS, SQLMoreResults(s.stmt));
  EXPECT_EQ("sum", s.ColumnName(1));
  EXPECT_EQ("10", s.Rows());
  ASSERT_EQ(SQL_SUCCESS, SQLMoreResults(s.stmt));
  EXPECT_EQ("cnt", s.ColumnName(1));
  EXPECT_EQ("max", s.ColumnName(2));
  EXPECT_EQ("2,6", s.Rows());
  EXPECT_EQ(SQL_NO_DATA, SQLMoreResults(s.stmt));
}

// Scenarios of the loop that end in a known state and a known call result.
TEST(ReplyTokenLoop, ScriptedScenarios) {
  struct Case {
    const char* name;
    const char* reply;
    SQLRETURN exec;       // SQLExecDirectW
    const char* rows;     // rows of the first result ("" for none)
    SQLRETURN more;       // SQLMoreResults after those rows
  } cases[] = {
      {"procedure rows, then its return status and final DONEPROC",
       R"([{"columns": [{"name": "a", "type": "int"}]}, {"row": [7]},
           {"doneinproc": {"status": 17, "cmd": 193, "count": 1}}, {"returnstatus": 0},
           {"doneproc": {"status": 0, "cmd": 224}}])",
       SQL_SUCCESS, "7", SQL_NO_DATA},
      {"procedure rows followed by another result set",
       R"([{"columns": [{"name": "a", "type": "int"}]}, {"row": [7]},
           {"doneinproc": {"status": 17, "cmd": 193, "count": 1}},
           {"columns": [{"name": "b", "type": "int"}]}, {"row": [8]},
           {"doneinproc": {"status": 17, "cmd": 193, "count": 1}}, {"returnstatus": 0},
           {"doneproc": {"status": 0, "cmd": 224}}])",
       SQL_SUCCESS, "7", SQL_SUCCESS},
      {"an informational message directly before the result set goes with it",
       R"([{"info": {"number": 5701, "text": "Changed database context", "class": 0}},
           {"columns": [{"name": "a", "type": "int"}]}, {"row": [1]},
           {"done": {"status": 16, "cmd": 193, "count": 1}}])",
       SQL_SUCCESS_WITH_INFO, "1", SQL_NO_DATA},
      {"an informational message that a DONE ends is a result of its own",
       R"([{"info": {"number": 5701, "text": "Changed database context", "class": 0}},
           {"done": {"status": 1, "cmd": 0, "count": 0}},
           {"columns": [{"name": "a", "type": "int"}]}, {"row": [1]},
           {"done": {"status": 16, "cmd": 193, "count": 1}}])",
       SQL_SUCCESS_WITH_INFO, "", SQL_SUCCESS},
      {"the notice that a statement ran without a cursor is not posted",
       R"([{"info": {"number": 16954, "text": "Executing SQL directly; no cursor.", "class": 10}},
           {"columns": [{"name": "a", "type": "int"}]}, {"row": [1]},
           {"done": {"status": 16, "cmd": 193, "count": 1}}])",
       SQL_SUCCESS, "1", SQL_NO_DATA},
      {"return value and status of a procedure without parameters bound",
       R"([{"returnstatus": 3}, {"returnvalue": {"name": "@o", "column": {"type": "int"}, "value": 9}},
           {"doneproc": {"status": 0, "cmd": 224}}])",
       SQL_SUCCESS, "", SQL_NO_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto emu = Scripted(c.reply);
    Session s(emu);
    ASSERT_TRUE(s.connected);
    EXPECT_EQ(c.exec, s.Exec("exec scripted")) << s.States();
    EXPECT_EQ(c.rows, s.Rows());
    EXPECT_EQ(c.more, SQLMoreResults(s.stmt)) << s.States();
    EXPECT_TRUE(s.Usable()) << s.States();
  }
}

// A browse-mode result: the tables it reads from, each column's table and
// base name, and a hidden key column the application does not count.
TEST(ReplyTokenLoop, BrowseModeTableAndColumnInformation) {
  const char* reply = R"([
      {"columns": [{"name": "total", "type": "int"}, {"name": "id", "type": "int"}]},
      {"tabname": ["shop.dbo.orders"]},
      {"colinfo": [[1, 1, 0, "amount"], [2, 1, 24]]},
      {"row": [5, 9]},
      {"done": {"status": 16, "cmd": 193, "count": 1}}])";
  const std::vector<std::vector<std::string>> servers = {{"--version", "9"},
                                                         {"--version", "6.5", "--refuse-login7"}};
  for (const auto& args : servers) {
    SCOPED_TRACE(args.back());
    auto emu = Scripted(reply, args);
    Session s(emu);
    ASSERT_TRUE(s.connected);
    ASSERT_EQ(SQL_SUCCESS, s.Exec("select scripted for browse")) << s.States();
    SQLSMALLINT columns = 0;
    SQLNumResultCols(s.stmt, &columns);
    EXPECT_EQ(1, columns);
    auto attribute = [&](SQLUSMALLINT column, SQLUSMALLINT field) {
      SQLWCHAR text[128] = {};
      SQLSMALLINT length = 0;
      SQLColAttributeW(s.stmt, column, field, text, sizeof text, &length, nullptr);
      std::string out;
      for (int i = 0; text[i] != 0; ++i) out.push_back(char(text[i]));
      return out;
    };
    EXPECT_EQ("amount", attribute(1, SQL_DESC_BASE_COLUMN_NAME));
    EXPECT_EQ("orders", attribute(1, SQL_DESC_BASE_TABLE_NAME));
    EXPECT_EQ("5", s.Rows());
  }
}

// A message between two rows of a result: the fetch of the row after it
// says so (unixODBC shows a driver's records only then), and the fetch that
// fails on the result's closing error still has a record to show.
const char* kInfoBetweenRows = R"([
    {"columns": [{"name": "a", "type": "int"}]},
    {"row": [1]},
    {"info": {"number": 3606, "text": "Arithmetic overflow occurred.", "class": 0}},
    {"row": [null]},
    {"row": [3]},
    {"done": {"status": 16, "cmd": 193, "count": 3}}])";
const char* kErrorBetweenRows = R"([
    {"columns": [{"name": "a", "type": "int"}]},
    {"row": [1]},
    {"error": {"number": 8115, "text": "Arithmetic overflow error.", "class": 16}},
    {"row": [2]},
    {"done": {"status": 18, "cmd": 193, "count": 2}}])";

std::string Natives(Session& s) {
  std::string out;
  for (const auto& d : marl::test::DiagRecords(SQL_HANDLE_STMT, s.stmt)) out += std::to_string(d.native) + " ";
  return out;
}

TEST(ReplyTokenLoop, MessageBetweenRowsIsReportedByTheFetch) {
  const std::vector<std::vector<std::string>> servers = {{"--version", "9"},
                                                         {"--version", "6.5", "--refuse-login7"}};
  for (const auto& args : servers) {
    SCOPED_TRACE(args.back());
    {
      auto emu = Scripted(kInfoBetweenRows, args);
      Session s(emu);
      ASSERT_TRUE(s.connected);
      ASSERT_EQ(SQL_SUCCESS, s.Exec("select scripted"));
      SQLINTEGER v = 0;
      SQLLEN ind = 0;
      ASSERT_EQ(SQL_SUCCESS, SQLBindCol(s.stmt, 1, SQL_C_LONG, &v, 0, &ind));
      EXPECT_EQ(SQL_SUCCESS, SQLFetch(s.stmt));
      EXPECT_EQ(1, v);
      EXPECT_EQ(SQL_SUCCESS_WITH_INFO, SQLFetch(s.stmt));
      EXPECT_EQ(SQL_NULL_DATA, ind);
      EXPECT_EQ("3606 ", Natives(s));
      EXPECT_EQ(SQL_SUCCESS, SQLFetch(s.stmt));
      EXPECT_EQ(3, v);
      EXPECT_EQ(SQL_NO_DATA, SQLFetch(s.stmt));
      EXPECT_TRUE(s.Usable()) << s.States();
    }
    {
      auto emu = Scripted(kErrorBetweenRows, args);
      Session s(emu);
      ASSERT_TRUE(s.connected);
      ASSERT_EQ(SQL_SUCCESS, s.Exec("select scripted"));
      SQLINTEGER v = 0;
      SQLLEN ind = 0;
      ASSERT_EQ(SQL_SUCCESS, SQLBindCol(s.stmt, 1, SQL_C_LONG, &v, 0, &ind));
      EXPECT_EQ(SQL_SUCCESS, SQLFetch(s.stmt));
      EXPECT_EQ(SQL_SUCCESS_WITH_INFO, SQLFetch(s.stmt));
      EXPECT_EQ(2, v);
      EXPECT_EQ("8115 ", Natives(s));
      EXPECT_EQ(SQL_ERROR, SQLFetch(s.stmt));
      EXPECT_EQ("8115 ", Natives(s));
      EXPECT_TRUE(s.Usable()) << s.States();
    }
  }
}

// The same through block fetches: the rowset that holds the row after the
// message is SQL_SUCCESS_WITH_INFO and marks that row.
TEST(ReplyTokenLoop, MessageBetweenRowsInARowset) {
  struct Case {
    const char* reply;
    SQLRETURN first;
    std::vector<SQLUSMALLINT> status;  // of the first rowset
    SQLULEN fetched;
    SQLRETURN second;
    const char* records;  // natives after the second rowset
  } cases[] = {
      {kInfoBetweenRows, SQL_SUCCESS_WITH_INFO, {SQL_ROW_SUCCESS, SQL_ROW_SUCCESS_WITH_INFO}, 2, SQL_SUCCESS, ""},
      {kErrorBetweenRows, SQL_SUCCESS_WITH_INFO, {SQL_ROW_SUCCESS, SQL_ROW_SUCCESS_WITH_INFO}, 2, SQL_ERROR,
       "8115 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto emu = Scripted(c.reply);
    Session s(emu);
    ASSERT_TRUE(s.connected);
    ASSERT_EQ(SQL_SUCCESS, s.Exec("select scripted"));
    SQLINTEGER v[2] = {};
    SQLLEN ind[2] = {};
    SQLUSMALLINT status[2] = {};
    SQLULEN fetched = 0;
    SQLSetStmtAttr(s.stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(2), 0);
    SQLSetStmtAttr(s.stmt, SQL_ATTR_ROW_STATUS_PTR, status, 0);
    SQLSetStmtAttr(s.stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    ASSERT_EQ(SQL_SUCCESS, SQLBindCol(s.stmt, 1, SQL_C_LONG, v, 0, ind));
    EXPECT_EQ(c.first, SQLFetchScroll(s.stmt, SQL_FETCH_NEXT, 0)) << s.States();
    EXPECT_EQ(c.fetched, fetched);
    EXPECT_EQ(c.status, std::vector<SQLUSMALLINT>(status, status + 2));
    EXPECT_NE("", Natives(s));
    EXPECT_EQ(c.second, SQLFetchScroll(s.stmt, SQL_FETCH_NEXT, 0)) << s.States();
    EXPECT_EQ(c.records, Natives(s));
    SQLFreeStmt(s.stmt, SQL_UNBIND);
    SQLSetStmtAttr(s.stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
    EXPECT_TRUE(s.Usable()) << s.States();
  }
}

TEST(ReplyTokenLoop, SevereServerErrorEndsTheSession) {
  auto emu = Scripted(R"([{"error": {"number": 596, "text": "Session killed.", "class": 20}},
                          {"done": {"status": 2}}])");
  Session s(emu);
  ASSERT_TRUE(s.connected);
  EXPECT_EQ(SQL_ERROR, s.Exec("select scripted"));
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  EXPECT_EQ(SQL_ERROR, s.Exec("select 1"));
  EXPECT_NE(std::string::npos, s.States().find("08S01")) << s.States();
}

// Replies the loop cannot follow: 08S01 on the statement and no crash. A
// damaged token is drained and the connection goes on; a damaged packet
// header leaves nothing to follow, and the connection is given up.
// The counts of the statements inside a procedure: results of their own
// for an ODBC 3 application; on TDS 4.2 an ODBC 2 application is taken
// straight to the procedure's rows.
TEST(ReplyTokenLoop, ProcedureCountsByApplicationVersion) {
  marl::test::Emulator emu({"--version", "6.5", "--refuse-login7"});
  {
    Session setup(emu);
    ASSERT_TRUE(setup.connected);
    ASSERT_EQ(SQL_SUCCESS, setup.Exec("create table pc (a int)")) << setup.States();
    ASSERT_EQ(SQL_SUCCESS, setup.Exec("create proc pcp as insert into pc values (5) select a from pc"))
        << setup.States();
  }
  for (SQLINTEGER version : {SQL_OV_ODBC3, SQL_OV_ODBC2}) {
    SCOPED_TRACE(version);
    Session s(emu, "", version);
    ASSERT_TRUE(s.connected);
    ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("exec pcp"))) << s.States();
    SQLSMALLINT columns = -1;
    ASSERT_EQ(SQL_SUCCESS, SQLNumResultCols(s.stmt, &columns));
    if (version == SQL_OV_ODBC3) {
      EXPECT_EQ(0, columns);
      SQLLEN count = 0;
      ASSERT_EQ(SQL_SUCCESS, SQLRowCount(s.stmt, &count));
      EXPECT_EQ(1, count);
      ASSERT_EQ(SQL_SUCCESS, SQLMoreResults(s.stmt)) << s.States();
      ASSERT_EQ(SQL_SUCCESS, SQLNumResultCols(s.stmt, &columns));
    }
    EXPECT_EQ(1, columns);
    EXPECT_FALSE(s.Rows().empty());
    EXPECT_EQ(SQL_NO_DATA, SQLMoreResults(s.stmt));
    EXPECT_TRUE(s.Usable()) << s.States();
  }
}

// With 512-byte packets rows go on into the next packet at every offset:
// each value still reads back whole, bound or by SQLGetData; and a value
// longer than its column in the part of a row after a packet boundary is
// refused there as anywhere else.
TEST(ReplyTokenLoop, RowsGoingOnIntoTheNextPacket) {
  auto text = [](int i) { return std::string(size_t(i * 37 % 240), char('a' + i % 26)); };
  std::string rows, script = R"({"default": "sql", "rules": [)";
  for (int i = 0; i < 120; ++i)
    rows += std::string(i ? "," : "") + "[" + std::to_string(i) + ", \"" + text(i) + "\", \"" +
            std::to_string(i % 1000) + "\"]";
  script += R"({"match": {"type": "query", "contains": "many"}, "reply": [{"columns": [{"name": "n", "type": "int"},
      {"name": "t", "type": "varchar", "length": 250}, {"name": "s", "type": "varchar", "length": 5}]},
      {"rows": [)" + rows + R"(]}, {"done": {"status": 16, "count": 120}}]})";
  // A row of a text before a bad one moves the bad one's place in the
  // packets (504 bytes of each after its header).
  std::string bad(200 * 2, '4');
  for (int lead = 0; lead < 504; lead += 6) {
    script += R"(, {"match": {"type": "query", "contains": "bad)" + std::to_string(lead) +
              R"(;"}, "reply": [{"columns": [{"name": "t", "type": "varchar", "length": 8000},
                 {"name": "s", "type": "varchar", "length": 5}]},
                 {"row": [")" + std::string(size_t(lead), 'x') + R"(", "ok"]}],
               "raw": "D1C800)" + bad + R"(0A0042424242424242424242FD1000C10002000000"})";
  }
  script += "]}";
  auto emu = marl::test::Emulator::WithScript(script, {"--packet-size", "512"});
  Session s(emu);
  ASSERT_TRUE(s.connected);
  for (bool bind : {true, false}) {
    SCOPED_TRACE(bind ? "bound" : "SQLGetData");
    SQLINTEGER n = -1;
    char t[256], small[8];
    SQLLEN nl = 0, tl = 0, sl = 0;
    if (bind) {
      ASSERT_EQ(SQL_SUCCESS, SQLBindCol(s.stmt, 1, SQL_C_SLONG, &n, 0, &nl));
      ASSERT_EQ(SQL_SUCCESS, SQLBindCol(s.stmt, 2, SQL_C_CHAR, t, sizeof t, &tl));
      ASSERT_EQ(SQL_SUCCESS, SQLBindCol(s.stmt, 3, SQL_C_CHAR, small, sizeof small, &sl));
    }
    ASSERT_EQ(SQL_SUCCESS, s.Exec("select many")) << s.States();
    int i = 0;
    for (SQLRETURN rc; (rc = SQLFetch(s.stmt)) != SQL_NO_DATA; ++i) {
      ASSERT_EQ(SQL_SUCCESS, rc) << s.States();
      if (!bind) {
        ASSERT_EQ(SQL_SUCCESS, SQLGetData(s.stmt, 1, SQL_C_SLONG, &n, 0, &nl));
        ASSERT_EQ(SQL_SUCCESS, SQLGetData(s.stmt, 2, SQL_C_CHAR, t, sizeof t, &tl));
        ASSERT_EQ(SQL_SUCCESS, SQLGetData(s.stmt, 3, SQL_C_CHAR, small, sizeof small, &sl));
      }
      ASSERT_EQ(i, n);
      ASSERT_EQ(text(i), std::string(t, size_t(tl))) << "row " << i;
      ASSERT_EQ(std::to_string(i % 1000), std::string(small, size_t(sl))) << "row " << i;
    }
    EXPECT_EQ(120, i);
    SQLFreeStmt(s.stmt, SQL_CLOSE);
    SQLFreeStmt(s.stmt, SQL_UNBIND);
  }
  for (int lead = 0; lead < 504; lead += 6) {
    SCOPED_TRACE("lead " + std::to_string(lead));
    SQLRETURN rc = s.Exec("select bad" + std::to_string(lead) + ";");
    while (rc == SQL_SUCCESS) rc = SQLFetch(s.stmt);
    EXPECT_EQ(SQL_ERROR, rc);
    EXPECT_NE(std::string::npos, s.States().find("08S01")) << s.States();
    SQLFreeStmt(s.stmt, SQL_CLOSE);
    ASSERT_TRUE(s.Usable()) << s.States();
  }
}

TEST(ReplyTokenLoop, DamagedRepliesAreRefused) {
  struct Case {
    const char* name;
    const char* rule;
    bool usableAfter;
  } cases[] = {
      {"compute row of a clause never described",
       R"("reply": [{"columns": [{"name": "a", "type": "int"}]}, {"row": [1]},
                    {"altrow": {"id": 4, "columns": [{"type": "int"}], "values": [1]}},
                    {"done": {"status": 16, "count": 1}}])",
       true},
      // ALTMETADATA of one column claiming 200 BY columns it does not carry.
      {"BY count beyond the token",
       R"("reply": [{"columns": [{"name": "a", "type": "int"}]}],
          "raw": "8801000100C84D010000000000260400FD1000C10000000000")",
       true},
      // RETURNVALUE whose body ends after the parameter ordinal.
      {"return value cut short",
       R"("reply": [], "raw": "AC02000000FD1000C10000000000")",
       true},
      {"row of a result without columns",
       R"("reply": [{"columns": []}, {"row": []}, {"done": {"status": 16, "count": 1}}])",
       true},
      {"compute row of a clause without columns",
       R"("reply": [{"columns": [{"name": "a", "type": "int"}]}, {"altmetadata": {"id": 1, "columns": []}},
                    {"row": [1]}, {"altrow": {"id": 1, "values": []}}, {"done": {"status": 16, "count": 1}}])",
       true},
      {"answer to an attention never sent",
       R"("reply": [{"done": {"status": 48, "count": 1}}])",
       true},
      {"packet length beyond the packet size",
       R"("reply": [{"columns": [{"name": "a", "type": "int"}]}, {"row": [1]}, {"done": {"status": 16, "count": 1}}],
          "oversize": 65000)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto emu = marl::test::Emulator::WithScript(
        std::string(R"({"default": "sql", "rules": [{"match": {"type": "query", "contains": "bad"}, )") +
        c.rule + ", \"times\": 1}]}");
    Session s(emu);
    ASSERT_TRUE(s.connected);
    SQLRETURN rc = s.Exec("select bad");
    while (rc == SQL_SUCCESS) rc = SQLFetch(s.stmt);
    EXPECT_EQ(SQL_ERROR, rc);
    EXPECT_NE(std::string::npos, s.States().find("08S01")) << s.States();
    EXPECT_EQ(c.usableAfter, s.Usable()) << s.States();
  }
}

// An error raised in a trigger comes between the statement's start and its
// own DONE, after a DONEINPROC of the trigger's statement: the statement's
// one return carries every message and its row count, and the reply is read
// to its end, so the connection's other statements run at once.
class TriggerErrors : public ::testing::TestWithParam<OdbcCalls> {
 protected:
  const OdbcCalls& api = GetParam();
  bool direct = std::string(GetParam().label) != "driver manager";

  // The native numbers of the statement's diagnostic records.
  static std::vector<SQLINTEGER> Natives(CallSession& s) {
    std::vector<SQLINTEGER> out;
    SQLWCHAR state[6] = {}, text[8];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    for (SQLSMALLINT i = 1;
         SQL_SUCCEEDED(s.api.SQLGetDiagRecW(SQL_HANDLE_STMT, s.stmt, i, state, &native, text, 8, &length)); ++i)
      out.push_back(native);
    return out;
  }
  SQLLEN RowCount(CallSession& s) {
    SQLLEN n = -2;
    EXPECT_EQ(SQL_SUCCESS, api.SQLRowCount(s.stmt, &n));
    return n;
  }
};

constexpr const char* kTriggerError =
    R"({"error": {"number": 50000, "text": "no rows for t", "class": 16, "state": 1, "proc": "trg_t", "line": 3}},
       {"doneinproc": {"status": 1, "cmd": 0}})";
constexpr const char* kBatchAborted =
    R"({"error": {"number": 3609, "text": "The transaction ended in the trigger. The batch has been aborted.",
                  "class": 16, "state": 1}})";

TEST_P(TriggerErrors, OneReturnCarriesEveryMessageAndTheRowCount) {
  ASSERT_NE(nullptr, api.SQLAllocHandle) << "driver library not loaded";
  struct Case {
    const char* name;
    std::string reply;
    std::vector<SQLINTEGER> natives;
    SQLLEN count;
  } cases[] = {
      {"rolled back", std::string("[") + kTriggerError + ", " + kBatchAborted +
                          R"(, {"done": {"status": 18, "cmd": 195, "count": 1}}])",
       {50000, 3609}, -1},
      {"row kept", std::string("[") + kTriggerError + R"(, {"done": {"status": 16, "cmd": 195, "count": 1}}])",
       {50000}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto emu = Scripted(c.reply);
    CallSession s(api, emu);
    ASSERT_TRUE(s.connected);
    EXPECT_EQ(SQL_ERROR, s.Exec("insert into t values (1) -- scripted"));
    EXPECT_EQ(c.natives, Natives(s)) << s.States();
    // The driver manager keeps SQLRowCount and SQLMoreResults from the
    // driver after SQL_ERROR.
    if (direct) {
      EXPECT_EQ(c.count, RowCount(s));
      EXPECT_EQ(SQL_NO_DATA, api.SQLMoreResults(s.stmt));
    }
    SQLHSTMT other = s.NewStatement();
    EXPECT_EQ(1, s.Scalar(other, "select 1")) << "the statement's reply is read to its end";
    api.SQLFreeHandle(SQL_HANDLE_STMT, other);
    EXPECT_EQ(2, s.Scalar("select 2"));
  }
}

// A batch of two statements, the first with a trigger's error: the first
// result is the insert's messages and row count, the second the select's
// rows.
TEST_P(TriggerErrors, NextStatementOfTheBatchStaysTheNextResult) {
  ASSERT_NE(nullptr, api.SQLAllocHandle) << "driver library not loaded";
  auto emu = Scripted(std::string("[") + kTriggerError + R"(, {"done": {"status": 17, "cmd": 195, "count": 1}},
      {"columns": [{"name": "a", "type": "int"}]}, {"row": [2]}, {"done": {"status": 16, "cmd": 193, "count": 1}}])");
  CallSession s(api, emu);
  ASSERT_TRUE(s.connected);
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, s.Exec("insert into t values (1) select 2 -- scripted"));
  EXPECT_EQ(std::vector<SQLINTEGER>{50000}, Natives(s));
  EXPECT_EQ(1, RowCount(s));
  ASSERT_EQ(SQL_SUCCESS, api.SQLMoreResults(s.stmt)) << s.States();
  ASSERT_EQ(SQL_SUCCESS, api.SQLFetch(s.stmt));
  SQLINTEGER v = 0;
  api.SQLGetData(s.stmt, 1, SQL_C_SLONG, &v, 0, nullptr);
  EXPECT_EQ(2, v);
  EXPECT_EQ(SQL_NO_DATA, api.SQLFetch(s.stmt));
  EXPECT_EQ(SQL_NO_DATA, api.SQLMoreResults(s.stmt));
}

// The statements of a procedure that produce a count or rows keep their
// results: the errors of the statements before them, which have no result
// of their own, come on one return, and SQLMoreResults reaches the count
// or the rows.
TEST_P(TriggerErrors, ProcedureStatementsKeepTheirResults) {
  ASSERT_NE(nullptr, api.SQLAllocHandle) << "driver library not loaded";
  const std::string procError = std::string(kTriggerError) + ", " +
                                R"({"error": {"number": 50001, "text": "second", "class": 16, "state": 1, "proc": "p"}},
                                   {"doneinproc": {"status": 1, "cmd": 0}})";
  const std::string procEnd = R"({"returnstatus": 0}, {"doneproc": {"status": 0, "cmd": 224}})";
  {
    SCOPED_TRACE("a count after the errors");
    auto emu = Scripted("[" + procError + R"(, {"doneinproc": {"status": 17, "cmd": 195, "count": 2}}, )" +
                        procEnd + "]");
    CallSession s(api, emu);
    ASSERT_TRUE(s.connected);
    EXPECT_EQ(SQL_SUCCESS_WITH_INFO, s.Exec("exec p -- scripted"));
    EXPECT_EQ((std::vector<SQLINTEGER>{50000, 50001}), Natives(s));
    ASSERT_EQ(SQL_SUCCESS, api.SQLMoreResults(s.stmt)) << s.States();
    EXPECT_EQ(2, RowCount(s));
    EXPECT_EQ(SQL_NO_DATA, api.SQLMoreResults(s.stmt));
    EXPECT_EQ(1, s.Scalar("select 1"));
  }
  {
    SCOPED_TRACE("rows after the errors");
    auto emu = Scripted("[" + procError + R"(, {"columns": [{"name": "a", "type": "int"}]}, {"row": [7]},
        {"doneinproc": {"status": 17, "cmd": 193, "count": 1}}, )" + procEnd + "]");
    CallSession s(api, emu);
    ASSERT_TRUE(s.connected);
    EXPECT_EQ(SQL_SUCCESS_WITH_INFO, s.Exec("exec p -- scripted"));
    EXPECT_EQ((std::vector<SQLINTEGER>{50000, 50001}), Natives(s));
    ASSERT_EQ(SQL_SUCCESS, api.SQLMoreResults(s.stmt)) << s.States();
    ASSERT_EQ(SQL_SUCCESS, api.SQLFetch(s.stmt));
    SQLINTEGER v = 0;
    api.SQLGetData(s.stmt, 1, SQL_C_SLONG, &v, 0, nullptr);
    EXPECT_EQ(7, v);
    EXPECT_EQ(SQL_NO_DATA, api.SQLFetch(s.stmt));
    EXPECT_EQ(SQL_NO_DATA, api.SQLMoreResults(s.stmt));
    EXPECT_EQ(1, s.Scalar("select 1"));
  }
}

// The same errors in a statement the driver sends as an RPC around the
// client's own text: sp_executesql for a direct execution with a parameter,
// sp_execute of the handle a prepare got, and on TDS 4.2 the procedure the
// prepare generated. The statement's own end is then a DONEINPROC, and the
// wrapper's return status and DONEPROC follow it.
TEST_P(TriggerErrors, StatementsSentAsRpcsEndWithTheirOwnCount) {
  ASSERT_NE(nullptr, api.SQLAllocHandle) << "driver library not loaded";
  const std::vector<std::string> tds42 = {"--refuse-login7", "--version", "6.5"};
  const struct Form {
    const char* name;
    std::vector<std::string> args;
    const char* match;     // the wrapper's request
    const char* prepare;   // in the request log once, for a prepared form
    const char* execute;   // in the request log once per execution
  } forms[] = {
      {"sp_executesql", {}, R"({"type": "rpc", "proc": "sp_executesql"})", nullptr,
       "scripted rpc 'sp_executesql'"},
      {"sp_execute", {}, R"({"type": "rpc", "proc": "sp_execute"})", "scripted rpc 'sp_prepare'",
       "scripted rpc 'sp_execute'"},
      {"generated procedure", tds42, R"({"type": "rpc", "contains": "odbc#"})",
       "scripted query 'create proc #odbc#", "scripted rpc '#odbc#"},
  };
  const std::string wrapperEnd = R"({"returnstatus": 0}, {"doneproc": {"status": 0, "cmd": 224}})";
  const std::string counted = R"({"doneinproc": {"status": 17, "cmd": 195, "count": 1}}, )";
  const struct Case {
    const char* name;
    std::string reply;
    SQLRETURN rc;
    std::vector<SQLINTEGER> natives;
    SQLLEN count;
  } cases[] = {
      {"rolled back", std::string("[") + kTriggerError + ", " + kBatchAborted +
                          R"(, {"doneinproc": {"status": 19, "cmd": 195, "count": 1}}, )" + wrapperEnd + "]",
       SQL_ERROR, {50000, 3609}, -1},
      {"row kept", std::string("[") + kTriggerError + ", " + counted + wrapperEnd + "]", SQL_ERROR, {50000}, 1},
      {"trigger prints", R"([{"info": {"number": 0, "text": "inserted", "class": 0, "proc": "trg_t"}},
                             {"doneinproc": {"status": 1, "cmd": 0}}, )" + counted + wrapperEnd + "]",
       SQL_SUCCESS_WITH_INFO, {0}, 1},
  };
  auto occurrences = [](const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
  };
  for (const Form& f : forms) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.name) + ", " + c.name);
      auto emu = marl::test::Emulator::WithScript(
          std::string(R"({"default": "sql", "rules": [{"match": )") + f.match + R"(, "reply": )" + c.reply + "}]}",
          f.args);
      CallSession s(api, emu);
      ASSERT_TRUE(s.connected);
      ASSERT_EQ(SQL_SUCCESS, s.Exec("create table t (a int)")) << s.Diag();
      SQLINTEGER v = 1;
      ASSERT_EQ(SQL_SUCCESS, api.SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &v,
                                                  0, nullptr));
      std::u16string text = marl::test::U("insert into t values (?)");
      if (f.prepare != nullptr) {
        ASSERT_EQ(SQL_SUCCESS, api.SQLPrepareW(s.stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS))
            << s.Diag();
      }
      // Twice: a prepared statement keeps its plan through the error.
      for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("execution " + std::to_string(run));
        EXPECT_EQ(c.rc, f.prepare != nullptr
                            ? api.SQLExecute(s.stmt)
                            : api.SQLExecDirectW(s.stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS));
        EXPECT_EQ(c.natives, Natives(s)) << s.States();
        if (direct || c.rc != SQL_ERROR) {
          EXPECT_EQ(c.count, RowCount(s));
          EXPECT_EQ(SQL_NO_DATA, api.SQLMoreResults(s.stmt));
        }
        SQLHSTMT other = s.NewStatement();
        EXPECT_EQ(1, s.Scalar(other, "select 1")) << "the statement's reply is read to its end";
        api.SQLFreeHandle(SQL_HANDLE_STMT, other);
      }
      const std::string log = emu.RequestLog();
      if (f.prepare != nullptr) {
        EXPECT_EQ(1, occurrences(log, f.prepare)) << log;
      }
      EXPECT_EQ(2, occurrences(log, f.execute)) << log;
      EXPECT_EQ(2, s.Scalar("select 2"));
    }
  }
}

// A text of several statements in one sp_executesql call: the first count
// after a DONEINPROC that ended messages only is the count of the statement
// those messages came from. A result set that follows stays the next
// result; a statement that failed without a count of its own lends its
// return the next statement's count (the reply cannot tell them apart).
TEST_P(TriggerErrors, SeveralStatementsInOneRpc) {
  ASSERT_NE(nullptr, api.SQLAllocHandle) << "driver library not loaded";
  if (!direct) GTEST_SKIP() << "the driver manager keeps SQLRowCount from the driver after SQL_ERROR";
  const std::string wrapperEnd = R"({"returnstatus": 0}, {"doneproc": {"status": 0, "cmd": 224}})";
  auto emuFor = [](const std::string& reply) {
    return marl::test::Emulator::WithScript(
        R"({"default": "sql", "rules": [{"match": {"type": "rpc", "proc": "sp_executesql"}, "reply": )" + reply +
        "}]}");
  };
  SQLINTEGER v = 1;
  {
    SCOPED_TRACE("rows after the statement's count");
    auto emu = emuFor(std::string("[") + kTriggerError + R"(, {"doneinproc": {"status": 17, "cmd": 195, "count": 1}},
        {"columns": [{"name": "a", "type": "int"}]}, {"row": [2]},
        {"doneinproc": {"status": 17, "cmd": 193, "count": 1}}, )" + wrapperEnd + "]");
    CallSession s(api, emu);
    ASSERT_TRUE(s.connected);
    api.SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &v, 0, nullptr);
    EXPECT_EQ(SQL_SUCCESS_WITH_INFO, s.Exec("insert into t values (?) select 2"));
    EXPECT_EQ(std::vector<SQLINTEGER>{50000}, Natives(s));
    EXPECT_EQ(1, RowCount(s));
    ASSERT_EQ(SQL_SUCCESS, api.SQLMoreResults(s.stmt)) << s.States();
    ASSERT_EQ(SQL_SUCCESS, api.SQLFetch(s.stmt));
    SQLINTEGER got = 0;
    api.SQLGetData(s.stmt, 1, SQL_C_SLONG, &got, 0, nullptr);
    EXPECT_EQ(2, got);
    EXPECT_EQ(SQL_NO_DATA, api.SQLFetch(s.stmt));
    EXPECT_EQ(SQL_NO_DATA, api.SQLMoreResults(s.stmt));
    EXPECT_EQ(1, s.Scalar("select 1"));
  }
  {
    SCOPED_TRACE("a statement's error without a count, then the next statement's count");
    auto emu = emuFor(R"([{"error": {"number": 547, "text": "conflict", "class": 16, "state": 0}},
        {"doneinproc": {"status": 1, "cmd": 197}}, {"doneinproc": {"status": 17, "cmd": 195, "count": 3}},
        )" + wrapperEnd + "]");
    CallSession s(api, emu);
    ASSERT_TRUE(s.connected);
    api.SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &v, 0, nullptr);
    EXPECT_EQ(SQL_ERROR, s.Exec("update t set a = ? insert into t select a from u"));
    EXPECT_EQ(std::vector<SQLINTEGER>{547}, Natives(s));
    EXPECT_EQ(3, RowCount(s));
    EXPECT_EQ(SQL_NO_DATA, api.SQLMoreResults(s.stmt));
    EXPECT_EQ(1, s.Scalar("select 1"));
  }
}

// A procedure named by the client keeps the results of its statements when
// it is called as an RPC too ({call p(?)}, executed directly or prepared):
// the count after the errors is reached with SQLMoreResults.
TEST_P(TriggerErrors, ProcedureCallsKeepTheirStatementsResults) {
  ASSERT_NE(nullptr, api.SQLAllocHandle) << "driver library not loaded";
  auto emu = marl::test::Emulator::WithScript(
      std::string(R"({"default": "sql", "rules": [{"match": {"type": "rpc", "proc": "p"}, "reply": [)") +
      kTriggerError + R"(, {"doneinproc": {"status": 17, "cmd": 195, "count": 2}}, {"returnstatus": 0},
          {"doneproc": {"status": 0, "cmd": 224}}]}]})");
  for (const bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "executed directly");
    CallSession s(api, emu);
    ASSERT_TRUE(s.connected);
    SQLINTEGER v = 1;
    api.SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &v, 0, nullptr);
    std::u16string text = marl::test::U("{call p(?)}");
    if (prepared) {
      ASSERT_EQ(SQL_SUCCESS, api.SQLPrepareW(s.stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS));
    }
    EXPECT_EQ(SQL_SUCCESS_WITH_INFO,
              prepared ? api.SQLExecute(s.stmt)
                       : api.SQLExecDirectW(s.stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS));
    EXPECT_EQ(std::vector<SQLINTEGER>{50000}, Natives(s));
    ASSERT_EQ(SQL_SUCCESS, api.SQLMoreResults(s.stmt)) << s.States();
    EXPECT_EQ(2, RowCount(s));
    EXPECT_EQ(SQL_NO_DATA, api.SQLMoreResults(s.stmt));
    EXPECT_EQ(1, s.Scalar("select 1"));
  }
}

const OdbcCalls kCalls[] = {marl::test::DriverManagerCalls(), marl::test::DirectCalls()};

INSTANTIATE_TEST_SUITE_P(Calls, TriggerErrors, ::testing::ValuesIn(kCalls), [](const auto& info) {
  return std::string(info.param.label) == "driver manager" ? "DriverManager" : "Direct";
});

}  // namespace
