// SQLDisconnect while a statement of the connection still executes
// asynchronously: refused with HY010, the connection and the statement stay,
// and the application polls the statement to its end before it disconnects.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <string>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::DiagRecords;
using marl::test::Emulator;
using marl::test::Session;

// The answer waits until the test releases it.
const char* kHeldScript = R"js({"default": "sql", "rules": [
    {"match": {"type": "query", "contains": "held_answer"}, "hold": [0],
     "reply": [{"columns": [{"name": "a", "type": "int"}]}, {"row": [5]},
               {"done": {"status": 16, "cmd": 193, "count": 1}}]}]})js";

TEST(AsyncDisconnect, RefusedWhileAStatementExecutesAndTheStatementCompletes) {
  Emulator emu = Emulator::WithScript(kHeldScript, {"--events"});
  Session s(emu);
  ASSERT_TRUE(s.connected);
  ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(s.stmt, SQL_ATTR_ASYNC_ENABLE,
                                        reinterpret_cast<SQLPOINTER>(SQL_ASYNC_ENABLE_ON), 0));
  std::u16string text = marl::test::U("select held_answer");
  auto* w = reinterpret_cast<SQLWCHAR*>(text.data());
  ASSERT_EQ(SQL_STILL_EXECUTING, SQLExecDirectW(s.stmt, w, SQL_NTS)) << s.Diag();
  ASSERT_TRUE(emu.WaitForLine("held"));

  // Fatal: on success the driver manager has released the statement, and
  // polling it would crash.
  ASSERT_EQ(SQL_ERROR, SQLDisconnect(s.dbc));
  const auto records = DiagRecords(SQL_HANDLE_DBC, s.dbc);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ("HY010", records[0].state);

  ASSERT_TRUE(emu.SendLine("release"));
  ASSERT_TRUE(emu.WaitForLine("sent"));
  SQLRETURN rc;
  do rc = SQLExecDirectW(s.stmt, w, SQL_NTS);
  while (rc == SQL_STILL_EXECUTING);
  ASSERT_EQ(SQL_SUCCESS, rc) << s.Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(s.stmt)) << s.Diag();
  SQLINTEGER v = 0;
  EXPECT_EQ(SQL_SUCCESS, SQLGetData(s.stmt, 1, SQL_C_LONG, &v, 0, nullptr)) << s.Diag();
  EXPECT_EQ(5, v);
  EXPECT_EQ(SQL_SUCCESS, SQLFreeStmt(s.stmt, SQL_CLOSE));
  EXPECT_EQ(SQL_SUCCESS, s.Disconnect());
}

}  // namespace
