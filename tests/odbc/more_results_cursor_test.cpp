// SQLMoreResults past a server cursor's rows: the cursor is the statement's
// only result, so SQL_NO_DATA leaves the statement with no cursor, on the
// client and on the server. Through unixODBC, which has left its cursor
// state by then, the next execution on the statement must work at once.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <string>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::U;

std::string DiagOf(SQLHSTMT s) { return marl::test::FirstDiag(SQL_HANDLE_STMT, s); }

SQLRETURN Exec(SQLHSTMT s, const std::string& sql) {
  std::u16string text = U(sql);
  return SQLExecDirectW(s, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
}

// Cursors open on the server, all sessions.
int OpenCursors(SQLHDBC dbc) {
  SQLHSTMT q = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &q);
  SQLINTEGER n = -1;
  if (SQL_SUCCEEDED(Exec(q, "exec tds_open_cursors")) && SQL_SUCCEEDED(SQLFetch(q)))
    SQLGetData(q, 1, SQL_C_SLONG, &n, 0, nullptr);
  SQLFreeHandle(SQL_HANDLE_STMT, q);
  return n;
}

struct CursorCase {
  const char* name;
  SQLULEN type;
  SQLULEN concurrency;
  bool prepared;  // SQLPrepare and SQLExecute, else SQLExecDirect
};

TEST(MoreResultsServerCursor, NoDataClosesTheCursorEverywhere) {
  const CursorCase cases[] = {
      {"keyset", SQL_CURSOR_KEYSET_DRIVEN, SQL_CONCUR_READ_ONLY, false},
      {"dynamic", SQL_CURSOR_DYNAMIC, SQL_CONCUR_READ_ONLY, false},
      {"static", SQL_CURSOR_STATIC, SQL_CONCUR_READ_ONLY, false},
      {"forward-only locking", SQL_CURSOR_FORWARD_ONLY, SQL_CONCUR_LOCK, false},
      {"keyset locking", SQL_CURSOR_KEYSET_DRIVEN, SQL_CONCUR_LOCK, false},
      {"keyset prepared", SQL_CURSOR_KEYSET_DRIVEN, SQL_CONCUR_READ_ONLY, true},
      {"dynamic prepared", SQL_CURSOR_DYNAMIC, SQL_CONCUR_ROWVER, true},
  };
  marl::test::Emulator emu(std::vector<std::string>{});
  marl::test::Session db(emu);
  ASSERT_TRUE(db.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, db.dbc);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec(db.stmt, "create table mrc (id int primary key, v varchar(10))")));
  ASSERT_TRUE(SQL_SUCCEEDED(Exec(db.stmt, "insert into mrc values (1, 'x')")));
  ASSERT_TRUE(SQL_SUCCEEDED(Exec(db.stmt, "insert into mrc values (2, 'y')")));
  SQLFreeStmt(db.stmt, SQL_CLOSE);
  for (const CursorCase& c : cases) {
    SCOPED_TRACE(c.name);
    SQLHSTMT s = db.NewStatement();
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLSetStmtAttr(s, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(c.concurrency), 0)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(s, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(c.type), 0)));
    const std::string sql = "select id from mrc order by id";
    if (c.prepared) {
      std::u16string text = U(sql);
      ASSERT_TRUE(SQL_SUCCEEDED(SQLPrepareW(s, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS))) << DiagOf(s);
      ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(s))) << DiagOf(s);
    } else {
      ASSERT_TRUE(SQL_SUCCEEDED(Exec(s, sql))) << DiagOf(s);
    }
    ASSERT_EQ(1, OpenCursors(db.dbc)) << "the case runs through a server cursor";
    ASSERT_TRUE(SQL_SUCCEEDED(SQLFetch(s))) << DiagOf(s);

    EXPECT_EQ(SQL_NO_DATA, SQLMoreResults(s)) << DiagOf(s);
    EXPECT_EQ(0, OpenCursors(db.dbc)) << "closed on the server";

    // The statement is free for the next execution, prepared or direct.
    if (c.prepared) {
      ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(s))) << DiagOf(s);
    } else {
      ASSERT_TRUE(SQL_SUCCEEDED(Exec(s, "select v from mrc where id = 2"))) << DiagOf(s);
    }
    ASSERT_TRUE(SQL_SUCCEEDED(SQLFetch(s))) << DiagOf(s);
    char v[16] = {};
    SQLLEN ind = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(s, 1, SQL_C_CHAR, v, sizeof v, &ind))) << DiagOf(s);
    EXPECT_EQ(std::string(c.prepared ? "1" : "y"), v);
    EXPECT_EQ(SQL_SUCCESS, SQLCloseCursor(s)) << DiagOf(s);
    EXPECT_EQ(0, OpenCursors(db.dbc));
    SQLFreeHandle(SQL_HANDLE_STMT, s);
  }
}

}  // namespace
