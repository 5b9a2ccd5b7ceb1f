// The order an ODBC 3 application reads diagnostic records in: errors come
// before warnings and informational messages, whatever was posted first.
#include <sql.h>
#include <sqlext.h>

#include <string>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::DiagRecords;

std::string Listing(const std::vector<marl::test::DiagRecord>& records) {
  std::string all;
  for (const auto& r : records) all += r.state + " " + r.text + "\n";
  return all;
}

TEST(DiagnosticOrder, ServerErrorComesBeforeAnEarlierPrint) {
  marl::test::Emulator emu{std::vector<std::string>{}};
  marl::test::Session s(emu);
  ASSERT_TRUE(s.connected);
  EXPECT_EQ(SQL_ERROR, s.Exec("print 'before the failure' select * from no_such_table"));
  const auto records = DiagRecords(SQL_HANDLE_STMT, s.stmt);
  ASSERT_EQ(2u, records.size()) << Listing(records);
  EXPECT_EQ("42S02", records[0].state) << Listing(records);
  EXPECT_EQ(208, records[0].native);
  EXPECT_EQ("01000", records[1].state) << Listing(records);
}

TEST(DiagnosticOrder, LinkFailureComesBeforeTheNetworkNotice) {
  marl::test::Emulator emu{std::vector<std::string>{}};
  marl::test::Session s(emu);
  ASSERT_TRUE(s.connected);
  ASSERT_TRUE(SQL_SUCCEEDED(SQLSetConnectAttr(s.dbc, SQL_ATTR_AUTOCOMMIT,
                                              reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0)));
  ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("create table t (a int) insert into t values (1)")));
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  // The server ends the session; the commit then finds the link gone.
  emu.Stop();
  EXPECT_EQ(SQL_ERROR, SQLEndTran(SQL_HANDLE_DBC, s.dbc, SQL_COMMIT));
  const auto records = DiagRecords(SQL_HANDLE_DBC, s.dbc);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ("08S01", records[0].state) << Listing(records);
}

}  // namespace
