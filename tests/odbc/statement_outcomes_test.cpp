// The outcome of a statement whose trigger or procedure raises errors,
// walked through unixODBC to the reply's end: an error is never reported as
// success, an error while results remain comes as SQL_SUCCESS_WITH_INFO (the
// driver manager then passes SQLMoreResults on), every record comes in
// order, output parameters are written, and the connection is free
// afterwards. Each scripted reply runs as a language batch, through
// sp_executesql, sp_execute and the procedure a TDS 4.2 prepare generates,
// for ODBC 3 and ODBC 2 applications.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::Emulator;
using marl::test::Session;

std::string Code(SQLRETURN rc) {
  switch (rc) {
    case SQL_SUCCESS:
      return "S";
    case SQL_SUCCESS_WITH_INFO:
      return "I";
    case SQL_ERROR:
      return "E";
    case SQL_NO_DATA:
      return "N";
    default:
      return "rc" + std::to_string(rc);
  }
}

// The native numbers of a handle's records, "[n,m]", or nothing.
std::string Natives(SQLSMALLINT type, SQLHANDLE h) {
  std::string out;
  SQLCHAR state[6] = {}, text[16];
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  for (SQLSMALLINT i = 1; SQL_SUCCEEDED(SQLGetDiagRec(type, h, i, state, &native, text, sizeof text, &length)); ++i)
    out += (out.empty() ? "" : ",") + std::to_string(native);
  return out.empty() ? out : "[" + out + "]";
}

// The whole walk an application makes: the execution's return and
// records, then for each result its rows (with each fetch that did not
// simply succeed) or its row count, and SQLMoreResults until it says no
// more. "I[50000] n=7 / S n=1 / N": information with record 50000 and a
// count of 7, then a count of 1, then the end.
std::string Walk(SQLHSTMT stmt, SQLRETURN first) {
  std::string out = Code(first) + Natives(SQL_HANDLE_STMT, stmt);
  SQLRETURN rc = first;
  for (int results = 0; (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) && results < 12; ++results) {
    SQLSMALLINT columns = 0;
    SQLNumResultCols(stmt, &columns);
    if (columns > 0) {
      out += " rows:";
      for (int rows = 0; rows < 12; ++rows) {
        const SQLRETURN f = SQLFetch(stmt);
        if (f == SQL_SUCCESS || f == SQL_SUCCESS_WITH_INFO) {
          SQLINTEGER v = 0;
          SQLGetData(stmt, 1, SQL_C_SLONG, &v, 0, nullptr);
          out += std::to_string(v) + (f == SQL_SUCCESS ? "" : Code(f) + Natives(SQL_HANDLE_STMT, stmt)) + ",";
          continue;
        }
        if (f != SQL_NO_DATA || !Natives(SQL_HANDLE_STMT, stmt).empty())
          out += Code(f) + Natives(SQL_HANDLE_STMT, stmt) + ",";
        if (f != SQL_ERROR) break;
      }
    } else {
      SQLLEN count = -2;
      SQLRowCount(stmt, &count);
      out += " n=" + std::to_string(count);
    }
    rc = SQLMoreResults(stmt);
    out += " / " + Code(rc) + Natives(SQL_HANDLE_STMT, stmt);
  }
  return out;
}

// Another statement of the connection runs at once: the reply was read to
// its end (or the statement still holds results the application may read).
bool OtherStatementRuns(Session& s) {
  SQLHSTMT other = s.NewStatement();
  std::u16string text = marl::test::U("select 1");
  const SQLRETURN rc = SQLExecDirectW(other, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
  SQLINTEGER v = 0;
  const bool ok = rc == SQL_SUCCESS && SQLFetch(other) == SQL_SUCCESS &&
                  SQLGetData(other, 1, SQL_C_SLONG, &v, 0, nullptr) == SQL_SUCCESS && v == 1;
  if (!ok) ADD_FAILURE() << "other statement: " << Code(rc) << " " << marl::test::FirstDiag(SQL_HANDLE_STMT, other);
  SQLFreeHandle(SQL_HANDLE_STMT, other);
  return ok;
}

// How the client's insert travels, and how its own end looks in the reply:
// a DONE of the batch, or a DONEINPROC inside the wrapping procedure, whose
// return status and DONEPROC follow.
struct Form {
  const char* name;
  std::vector<std::string> args;
  const char* match;
  bool prepared;
  bool parameter;
  bool wrapped;
};
const std::vector<std::string> kTds42 = {"--refuse-login7", "--version", "6.5"};
const Form kForms[] = {
    {"batch", {}, R"({"type": "query", "contains": "scripted"})", false, false, false},
    {"sp_executesql", {}, R"({"type": "rpc", "proc": "sp_executesql"})", false, true, true},
    {"sp_execute", {}, R"({"type": "rpc", "proc": "sp_execute"})", true, true, true},
    {"TDS 4.2 procedure", kTds42, R"({"type": "rpc", "contains": "odbc#"})", true, true, true},
};

// The client statement's own end, with its status bits (0x02 error, 0x10
// count) and count.
std::string StatementEnd(const Form& f, int status, int count) {
  const std::string tail = R"(, "cmd": 195, "count": )" + std::to_string(count) + "}}";
  if (!f.wrapped) return R"({"done": {"status": )" + std::to_string(status) + tail;
  return R"({"doneinproc": {"status": )" + std::to_string(status | 1) + tail +
         R"(, {"returnstatus": 0}, {"doneproc": {"status": )" + std::to_string(status & 2) + R"(, "cmd": 224}})";
}

constexpr const char* kError50000 =
    R"({"error": {"number": 50000, "text": "refused by trigger", "class": 16, "state": 1, "proc": "trg_t", "line": 4}})";
constexpr const char* kError3609 =
    R"({"error": {"number": 3609, "text": "The transaction ended in the trigger. The batch has been aborted.",
                  "class": 16, "state": 1}})";
constexpr const char* kTriggerDone = R"({"doneinproc": {"status": 1, "cmd": 0}})";
constexpr const char* kAuditRows = R"({"doneinproc": {"status": 17, "cmd": 195, "count": 7}})";

struct Case {
  const char* name;
  std::string before;  // the tokens before the statement's own end
  int endStatus;
  int endCount;
  const char* odbc3;   // the walk
  const char* odbc2;
  // The walk of an ODBC 3 application for the batch, when it differs: there
  // the messages before the trigger's count are a result of their own.
  const char* odbc3Batch = nullptr;
};

TEST(StatementOutcomes, TriggerErrorsByFormAndApplicationVersion) {
  const std::string comma = ", ";
  const Case cases[] = {
      // The trigger writes its audit rows, then raises and rolls back: the
      // statement failed, whatever count came first.
      {"audit, error, rollback", std::string(kAuditRows) + comma + kError50000 + comma + kTriggerDone + comma +
                                     kError3609 + comma,
       18, 1, "E[50000,3609]", "E[50000,3609]"},
      // The trigger raises, then writes its audit rows; the insert keeps
      // its row: three results, the first with the error.
      {"error, audit, row kept",
       std::string(kError50000) + comma + kTriggerDone + comma + kAuditRows + comma, 16, 1,
       "I[50000] n=7 / S n=1 / N", "I[50000] n=7 / S n=1 / N", "I[50000] n=-1 / S n=7 / S n=1 / N"},
  };
  for (const Form& f : kForms) {
    for (const Case& c : cases) {
      for (const SQLINTEGER version : {SQL_OV_ODBC3, SQL_OV_ODBC2}) {
        SCOPED_TRACE(std::string(f.name) + ", " + c.name + (version == SQL_OV_ODBC2 ? ", ODBC 2" : ", ODBC 3"));
        const std::string reply = "[" + c.before + StatementEnd(f, c.endStatus, c.endCount) + "]";
        auto emu = Emulator::WithScript(
            std::string(R"({"default": "sql", "rules": [{"match": )") + f.match + R"(, "reply": )" + reply + "}]}",
            f.args);
        Session s(emu, "", version);
        ASSERT_TRUE(s.connected);
        ASSERT_EQ(SQL_SUCCESS, s.Exec("create table t (a int)")) << s.States();
        SQLINTEGER v = 1;
        if (f.parameter) {
          ASSERT_EQ(SQL_SUCCESS,
                    SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &v, 0, nullptr));
        }
        std::u16string text = marl::test::U(f.parameter ? "insert into t values (?)" : "insert into t values (1) -- scripted");
        SQLRETURN rc;
        if (f.prepared) {
          ASSERT_EQ(SQL_SUCCESS, SQLPrepareW(s.stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS))
              << s.States();
          rc = SQLExecute(s.stmt);
        } else {
          rc = SQLExecDirectW(s.stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
        }
        const char* walk = version == SQL_OV_ODBC2                   ? c.odbc2
                           : !f.wrapped && c.odbc3Batch != nullptr ? c.odbc3Batch
                                                                   : c.odbc3;
        EXPECT_EQ(walk, Walk(s.stmt, rc));
        EXPECT_TRUE(OtherStatementRuns(s));
      }
    }
  }
}

// Walks one language batch whose reply is scripted, for both application
// versions.
void WalkBatch(const std::string& reply, const std::string& odbc3, const std::string& odbc2) {
  auto emu = Emulator::WithScript(
      R"({"default": "sql", "rules": [{"match": {"type": "query", "contains": "scripted"}, "reply": )" + reply +
      "}]}");
  for (const SQLINTEGER version : {SQL_OV_ODBC3, SQL_OV_ODBC2}) {
    SCOPED_TRACE(version == SQL_OV_ODBC2 ? "ODBC 2" : "ODBC 3");
    Session s(emu, "", version);
    ASSERT_TRUE(s.connected);
    EXPECT_EQ(version == SQL_OV_ODBC3 ? odbc3 : odbc2, Walk(s.stmt, s.Exec("exec scripted")));
    EXPECT_TRUE(OtherStatementRuns(s));
  }
}

constexpr const char* kProcEnd = R"({"returnstatus": 0}, {"doneproc": {"status": 0, "cmd": 224}})";
constexpr const char* kCounted = R"({"doneinproc": {"status": 17, "cmd": 195, "count": 1}})";
constexpr const char* kStatementDone = R"({"doneinproc": {"status": 1, "cmd": 0}})";

// A procedure that inserts, raises, and inserts again: the error comes with
// the first count, not with the next result.
TEST(StatementOutcomes, ProcedureErrorAfterACount) {
  WalkBatch(std::string("[") + kCounted + ", " + kError50000 + ", " + kStatementDone + ", " + kCounted + ", " +
                kProcEnd + "]",
            "I[50000] n=1 / S n=1 / N", "I[50000] n=1 / S n=1 / N");
}

// A procedure that raises with severity 11, inserts, prints (severity 10)
// and inserts again: each count is a result; the error does not end the
// walk.
TEST(StatementOutcomes, ProcedureErrorBeforeItsCounts) {
  WalkBatch(std::string("[") +
                R"({"error": {"number": 50000, "text": "eleven", "class": 11, "state": 1, "proc": "p"}}, )" +
                kStatementDone + ", " + kCounted + ", " +
                R"({"info": {"number": 50001, "text": "ten", "class": 10, "state": 1, "proc": "p"}}, )" +
                kStatementDone + ", " + kCounted + ", " + kProcEnd + "]",
            "I[50000] n=-1 / I[50001] n=1 / S n=1 / N", "I[50000,50001] n=1 / S n=1 / N");
}

// A batch of a select, a RAISERROR whose DONE carries the error bit, and
// another select: every result and the error come to both versions.
TEST(StatementOutcomes, ErrorBetweenTwoResultSets) {
  const std::string select1 = R"({"columns": [{"name": "a", "type": "int"}]}, {"row": [1]},
                                  {"done": {"status": 17, "cmd": 193, "count": 1}})";
  WalkBatch("[" + select1 + ", " + kError50000 + R"(, {"done": {"status": 3, "cmd": 0}},
                {"columns": [{"name": "b", "type": "int"}]}, {"row": [2]},
                {"done": {"status": 16, "cmd": 193, "count": 1}}])",
            "S rows:1, / I[50000] n=-1 / S rows:2, / N", "S rows:1, / I[50000] rows:2, / N");
  // A PRINT after the rows: its record comes from SQLMoreResults, not from
  // the fetch that says SQL_NO_DATA.
  WalkBatch("[" + select1 + R"(, {"info": {"number": 0, "text": "printed", "class": 0, "state": 1}},
                {"done": {"status": 0, "cmd": 0}}])",
            "S rows:1, / I[0] n=-1 / N", "S rows:1, / I[0] n=1 / N");
}

// {?=call p(?,?)} where p raises, inserts, returns 5 and sets @o to 42:
// the return value and the output parameter are written once the walk
// reaches them, on both protocols, executed directly and prepared.
TEST(StatementOutcomes, ProcedureCallWithOutputsAfterAnError) {
  const std::string reply = std::string("[") + kError50000 + ", " + kStatementDone + ", " + kCounted + R"(,
      {"returnstatus": 5}, {"returnvalue": {"name": "@o", "column": {"type": "int"}, "value": 42, "status": 1}},
      {"doneproc": {"status": 0, "cmd": 224}}])";
  for (const bool tds42 : {false, true}) {
    auto emu = Emulator::WithScript(
        R"({"default": "sql", "rules": [{"match": {"type": "rpc", "proc": "p"}, "reply": )" + reply + "}]}",
        tds42 ? kTds42 : std::vector<std::string>{});
    for (const bool prepared : {false, true}) {
      for (const SQLINTEGER version : {SQL_OV_ODBC3, SQL_OV_ODBC2}) {
        SCOPED_TRACE(std::string(tds42 ? "TDS 4.2" : "TDS 7") + (prepared ? ", prepared" : ", direct") +
                     (version == SQL_OV_ODBC2 ? ", ODBC 2" : ", ODBC 3"));
        Session s(emu, "", version);
        ASSERT_TRUE(s.connected);
        SQLINTEGER ret = -1, in = 3, out = -1;
        SQLLEN retInd = 0, outInd = 0;
        SQLBindParameter(s.stmt, 1, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &ret, 0, &retInd);
        SQLBindParameter(s.stmt, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &in, 0, nullptr);
        SQLBindParameter(s.stmt, 3, SQL_PARAM_INPUT_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &out, 0, &outInd);
        std::u16string text = marl::test::U("{?=call p(?,?)}");
        SQLRETURN rc;
        if (prepared) {
          ASSERT_EQ(SQL_SUCCESS, SQLPrepareW(s.stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS));
          rc = SQLExecute(s.stmt);
        } else {
          rc = SQLExecDirectW(s.stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
        }
        // An ODBC 2 application's procedure call counts no statement of
        // the procedure as a result: nothing remains after the error.
        EXPECT_EQ(version == SQL_OV_ODBC3 ? "I[50000] n=-1 / S n=1 / N" : "E[50000]", Walk(s.stmt, rc));
        EXPECT_EQ(5, ret);
        EXPECT_EQ(42, out);
        EXPECT_TRUE(OtherStatementRuns(s));
      }
    }
  }
}

// A parameter array of three sets whose second set fires a trigger that
// inserts five audit rows: the array's row count is the statement's own,
// 3, as a batch of literals and as calls of the prepared plan.
TEST(StatementOutcomes, ParameterArrayCountsLeaveOutTriggerCounts) {
  const std::string own = R"({"done": {"status": 17, "cmd": 195, "count": 1}})";
  const std::string audit = R"({"doneinproc": {"status": 17, "cmd": 195, "count": 5}})";
  const std::string batchReply = "[" + own + ", " + audit + ", " + own +
                                 R"(, {"done": {"status": 16, "cmd": 195, "count": 1}}])";
  const std::string call = std::string(kCounted) + R"(, {"returnstatus": 0}, {"doneproc": {"status": 1, "cmd": 224}})";
  const std::string callAudited = audit + ", " + call;
  const std::string lastCall =
      std::string(kCounted) + R"(, {"returnstatus": 0}, {"doneproc": {"status": 0, "cmd": 224}})";
  const std::string rpcReply = "[" + call + ", " + callAudited + ", " + lastCall + "]";
  for (const bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "batch");
    auto emu = Emulator::WithScript(
        std::string(R"({"default": "sql", "rules": [{"match": )") +
        (prepared ? R"({"type": "rpc", "proc": "sp_execute"})" : R"({"type": "query", "contains": "insert into t"})") +
        R"(, "reply": )" + (prepared ? rpcReply : batchReply) + "}]}");
    Session s(emu);
    ASSERT_TRUE(s.connected);
    ASSERT_EQ(SQL_SUCCESS, s.Exec("create table t (a int)")) << s.States();
    SQLINTEGER values[3] = {1, 2, 3};
    SQLUSMALLINT status[3] = {9, 9, 9};
    SQLULEN processed = 0;
    SQLSetStmtAttr(s.stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(3), 0);
    SQLSetStmtAttr(s.stmt, SQL_ATTR_PARAM_STATUS_PTR, status, 0);
    SQLSetStmtAttr(s.stmt, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);
    SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, values, 0, nullptr);
    std::u16string text = marl::test::U("insert into t values (?)");
    SQLRETURN rc;
    if (prepared) {
      ASSERT_EQ(SQL_SUCCESS, SQLPrepareW(s.stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS));
      rc = SQLExecute(s.stmt);
    } else {
      rc = SQLExecDirectW(s.stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
    }
    EXPECT_EQ(SQL_SUCCESS, rc) << s.States();
    SQLLEN count = -2;
    SQLRowCount(s.stmt, &count);
    EXPECT_EQ(3, count);
    EXPECT_EQ(3u, processed);
    EXPECT_EQ(SQL_PARAM_SUCCESS, status[1]);
    EXPECT_EQ(SQL_NO_DATA, SQLMoreResults(s.stmt));
    EXPECT_TRUE(OtherStatementRuns(s));
  }
}

// The same array whose set 2 trigger writes its five rows and then raises:
// the failed set counts nothing, so the array's count is that of sets 1
// and 3; when the trigger rolls back (3609, the batch ends) only set 1's.
TEST(StatementOutcomes, ParameterArrayFailedSetLeavesOutItsTriggerCount) {
  const std::string audit = R"({"doneinproc": {"status": 17, "cmd": 195, "count": 5}})";
  const std::string raised = R"({"error": {"number": 50000, "text": "no", "class": 16, "state": 1}})";
  const std::string rollback =
      R"({"error": {"number": 3609, "text": "The transaction ended in the trigger.", "class": 16, "state": 1}})";
  const std::string failed = R"({"doneinproc": {"status": 3, "cmd": 195, "count": 0}})";
  auto call = [](const std::string& inner, int status) {
    return inner + R"(, {"returnstatus": 0}, {"doneproc": {"status": )" + std::to_string(status) +
           R"(, "cmd": 224}})";
  };
  struct Case {
    const char* name;
    std::string reply;
    SQLLEN count;
    SQLULEN processed;
  } cases[] = {
      {"the trigger raises",
       "[" + call(kCounted, 1) + ", " + call(audit + ", " + raised + ", " + failed, 1) + ", " + call(kCounted, 0) +
           "]",
       2, 3},
      {"the trigger rolls back",
       "[" + call(kCounted, 1) + ", " + audit + ", " + raised + ", " + rollback +
           R"(, {"doneproc": {"status": 2, "cmd": 224}}])",
       1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto emu = Emulator::WithScript(R"({"default": "sql", "rules": [{"match": {"type": "rpc", "proc": "sp_execute"})"
                                    R"(, "reply": )" +
                                    c.reply + "}]}");
    Session s(emu);
    ASSERT_TRUE(s.connected);
    ASSERT_EQ(SQL_SUCCESS, s.Exec("create table t (a int)")) << s.States();
    SQLINTEGER values[3] = {1, 2, 3};
    SQLUSMALLINT status[3] = {9, 9, 9};
    SQLULEN processed = 0;
    SQLSetStmtAttr(s.stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(3), 0);
    SQLSetStmtAttr(s.stmt, SQL_ATTR_PARAM_STATUS_PTR, status, 0);
    SQLSetStmtAttr(s.stmt, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);
    SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, values, 0, nullptr);
    std::u16string text = marl::test::U("insert into t values (?)");
    ASSERT_EQ(SQL_SUCCESS, SQLPrepareW(s.stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS));
    EXPECT_EQ(SQL_SUCCESS_WITH_INFO, SQLExecute(s.stmt)) << s.States();
    SQLLEN count = -2;
    SQLRowCount(s.stmt, &count);
    EXPECT_EQ(c.count, count);
    EXPECT_EQ(c.processed, processed);
    EXPECT_EQ(SQL_PARAM_SUCCESS, status[0]);
    EXPECT_EQ(SQL_PARAM_ERROR, status[1]);
    EXPECT_EQ(SQL_NO_DATA, SQLMoreResults(s.stmt));
    EXPECT_TRUE(OtherStatementRuns(s));
  }
}

// SQLSetPos(SQL_UPDATE) through a keyset cursor whose trigger raises and
// rolls back (first writing an audit row, or not): the sp_cursor reply is
// read to its end with every record, the row's status is SQL_ROW_ERROR, and
// the connection's other statements run at once.
TEST(StatementOutcomes, PositionedUpdateWhoseTriggerRollsBack) {
  const std::string rollback = std::string(kError50000) + ", " + kTriggerDone + ", " + kError3609 + R"(,
      {"doneinproc": {"status": 19, "cmd": 197, "count": 1}}, {"returnstatus": 0},
      {"doneproc": {"status": 0, "cmd": 224}})";
  const std::string audit = R"({"doneinproc": {"status": 17, "cmd": 195, "count": 1}}, )";
  for (const std::string& reply : {rollback, audit + rollback}) {
    SCOPED_TRACE(reply.substr(0, 40));
    auto emu = Emulator::WithScript(
        R"({"default": "sql", "rules": [{"match": {"type": "rpc", "proc": "sp_cursor"}, "reply": [)" + reply +
        "]}]}");
    Session s(emu);
    ASSERT_TRUE(s.connected);
    ASSERT_EQ(SQL_SUCCESS, s.Exec("create table t (id int primary key, name varchar(20))\n"
                                  "insert into t values (1, 'a')\ninsert into t values (2, 'b')"))
        << s.States();
    SQLFreeStmt(s.stmt, SQL_CLOSE);
    SQLUSMALLINT status[2] = {9, 9};
    SQLSetStmtAttr(s.stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_KEYSET_DRIVEN), 0);
    SQLSetStmtAttr(s.stmt, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_LOCK), 0);
    SQLSetStmtAttr(s.stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(2), 0);
    SQLSetStmtAttr(s.stmt, SQL_ATTR_ROW_STATUS_PTR, status, 0);
    ASSERT_EQ(SQL_SUCCESS, s.Exec("select id, name from t order by id")) << s.States();
    SQLINTEGER ids[2] = {};
    char names[2][21] = {};
    SQLLEN idInd[2] = {}, nameInd[2] = {};
    SQLBindCol(s.stmt, 1, SQL_C_SLONG, ids, 0, idInd);
    SQLBindCol(s.stmt, 2, SQL_C_CHAR, names, 21, nameInd);
    ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(s.stmt, SQL_FETCH_NEXT, 0)) << s.States();
    std::strcpy(names[0], "changed");
    nameInd[0] = SQL_NTS;
    EXPECT_EQ(SQL_ERROR, SQLSetPos(s.stmt, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE));
    EXPECT_EQ("[50000,3609]", Natives(SQL_HANDLE_STMT, s.stmt));
    EXPECT_EQ(SQL_ROW_ERROR, status[0]);
    EXPECT_TRUE(OtherStatementRuns(s));
  }
}

// An error in front of the rows of an sp_cursorfetch answer: the rows still
// come (the cursor has moved past them), with the error's record; the next
// rowset follows them.
TEST(StatementOutcomes, ErrorBeforeTheRowsOfACursorFetch) {
  auto emu = Emulator::WithScript(
      std::string(R"({"default": "sql", "rules": [{"match": {"type": "rpc", "proc": "sp_cursorfetch"}, "times": 1,
          "then_sql": true, "reply": [)") + kError50000 + "]}]}");
  Session s(emu);
  ASSERT_TRUE(s.connected);
  ASSERT_EQ(SQL_SUCCESS, s.Exec("create table t (id int primary key)\ninsert into t values (1)\n"
                                "insert into t values (2)\ninsert into t values (3)\ninsert into t values (4)"))
      << s.States();
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  SQLUSMALLINT status[2] = {9, 9};
  SQLULEN fetched = 99;
  SQLSetStmtAttr(s.stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_KEYSET_DRIVEN), 0);
  SQLSetStmtAttr(s.stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(2), 0);
  SQLSetStmtAttr(s.stmt, SQL_ATTR_ROW_STATUS_PTR, status, 0);
  SQLSetStmtAttr(s.stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
  ASSERT_EQ(SQL_SUCCESS, s.Exec("select id from t order by id")) << s.States();
  SQLINTEGER ids[2] = {};
  SQLLEN ind[2] = {};
  SQLBindCol(s.stmt, 1, SQL_C_SLONG, ids, 0, ind);
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, SQLFetchScroll(s.stmt, SQL_FETCH_NEXT, 0));
  EXPECT_EQ("[50000]", Natives(SQL_HANDLE_STMT, s.stmt));
  EXPECT_EQ(2u, fetched);
  EXPECT_EQ(1, ids[0]);
  EXPECT_EQ(2, ids[1]);
  EXPECT_EQ(SQL_SUCCESS, SQLFetchScroll(s.stmt, SQL_FETCH_NEXT, 0)) << s.States();
  EXPECT_EQ(3, ids[0]);
  EXPECT_EQ(4, ids[1]);
  EXPECT_TRUE(OtherStatementRuns(s));
}

// A whole row after a PRINT in a rowset: SQL_ROW_SUCCESS_WITH_INFO for
// SQLFetch as for SQLFetchScroll.
TEST(StatementOutcomes, RowAfterAMessageInARowset) {
  auto emu = Emulator::WithScript(
      R"({"default": "sql", "rules": [{"match": {"type": "query", "contains": "scripted"}, "reply": [
          {"columns": [{"name": "a", "type": "int"}]}, {"row": [1]},
          {"info": {"number": 0, "text": "printed", "class": 0, "state": 1}}, {"row": [2]},
          {"done": {"status": 16, "cmd": 193, "count": 2}}]}]})");
  for (const bool scroll : {false, true}) {
    SCOPED_TRACE(scroll ? "SQLFetchScroll" : "SQLFetch");
    Session s(emu);
    ASSERT_TRUE(s.connected);
    SQLUSMALLINT status[10] = {};
    SQLINTEGER v[10] = {};
    SQLSetStmtAttr(s.stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(10), 0);
    SQLSetStmtAttr(s.stmt, SQL_ATTR_ROW_STATUS_PTR, status, 0);
    ASSERT_EQ(SQL_SUCCESS, s.Exec("select scripted"));
    SQLBindCol(s.stmt, 1, SQL_C_SLONG, v, 0, nullptr);
    EXPECT_EQ(SQL_SUCCESS_WITH_INFO, scroll ? SQLFetchScroll(s.stmt, SQL_FETCH_NEXT, 0) : SQLFetch(s.stmt));
    EXPECT_EQ(SQL_ROW_SUCCESS, status[0]);
    EXPECT_EQ(SQL_ROW_SUCCESS_WITH_INFO, status[1]);
    EXPECT_EQ(SQL_ROW_NOROW, status[2]);
  }
}

// How SQLExtendedFetch fetched a result's rowset goes with that result: the
// rows of the next result (after SQLMoreResults, or after a close and a new
// execution) fetched by SQLFetch read with SQLGetData, and a row after a
// message is SQL_ROW_SUCCESS_WITH_INFO as SQLFetch has it.
TEST(StatementOutcomes, ExtendedFetchMarkEndsWithItsResult) {
  auto emu = Emulator::WithScript(
      R"({"default": "sql", "rules": [{"match": {"type": "query", "contains": "scripted"}, "reply": [
          {"columns": [{"name": "a", "type": "int"}]}, {"rows": [[1], [2], [3]]},
          {"done": {"status": 17, "cmd": 193, "count": 3}},
          {"columns": [{"name": "b", "type": "int"}]}, {"row": [4]},
          {"info": {"number": 0, "text": "printed", "class": 0, "state": 1}}, {"row": [5]},
          {"done": {"status": 16, "cmd": 193, "count": 2}}]}]})");
  for (const bool reexecute : {false, true}) {
    SCOPED_TRACE(reexecute ? "closed and executed again" : "next result");
    Session s(emu);
    ASSERT_TRUE(s.connected);
    ASSERT_EQ(SQL_SUCCESS, s.Exec("select scripted"));
    SQLSetStmtAttr(s.stmt, SQL_ROWSET_SIZE, reinterpret_cast<SQLPOINTER>(3), 0);
    SQLULEN fetched = 0;
    SQLUSMALLINT extended[3] = {};
    ASSERT_EQ(SQL_SUCCESS, SQLExtendedFetch(s.stmt, SQL_FETCH_NEXT, 0, &fetched, extended)) << s.States();
    EXPECT_EQ(3u, fetched);
    if (reexecute) {
      SQLFreeStmt(s.stmt, SQL_CLOSE);
      ASSERT_EQ(SQL_SUCCESS, s.Exec("select scripted"));
      ASSERT_EQ(SQL_SUCCESS, SQLFetch(s.stmt));
      SQLINTEGER v = 0;
      SQLLEN ind = 0;
      EXPECT_EQ(SQL_SUCCESS, SQLGetData(s.stmt, 1, SQL_C_SLONG, &v, 0, &ind)) << s.States();
      EXPECT_EQ(1, v);
    }
    ASSERT_EQ(SQL_SUCCESS, SQLMoreResults(s.stmt)) << s.States();
    SQLUSMALLINT status[2] = {9, 9};
    SQLSetStmtAttr(s.stmt, SQL_ATTR_ROW_STATUS_PTR, status, 0);
    for (SQLINTEGER want : {4, 5}) {
      const SQLRETURN rc = SQLFetch(s.stmt);
      EXPECT_TRUE(SQL_SUCCEEDED(rc)) << s.States();
      EXPECT_EQ(want == 4 ? SQL_ROW_SUCCESS : SQL_ROW_SUCCESS_WITH_INFO, status[0]) << want;
      SQLINTEGER v = 0;
      SQLLEN ind = 0;
      EXPECT_EQ(SQL_SUCCESS, SQLGetData(s.stmt, 1, SQL_C_SLONG, &v, 0, &ind)) << s.States();
      EXPECT_EQ(want, v);
    }
    EXPECT_EQ(SQL_NO_DATA, SQLFetch(s.stmt));
  }
}

}  // namespace
