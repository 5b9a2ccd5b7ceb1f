// Row statuses of a rowset read from a plain result set into a bound array
// when a value is cut short: SQL_ROW_SUCCESS_WITH_INFO only in a rowset of
// SQLFetchScroll; SQLFetch (and SQLExtendedFetch) mark the row
// SQL_ROW_ERROR, as a server cursor does. The rows around it, the values
// that fit and the call's SQL_SUCCESS_WITH_INFO with 01004 stay the same.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

class PlainRowsetStatus : public marl::test::ConnectedStatement {};

TEST_F(PlainRowsetStatus, ATruncatedRowIsInfoOnlyForFetchScroll) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table words (id int, w varchar(20))"))) << Diag();
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("insert into words values (1, 'ab'), (2, 'a long word'), (3, 'cd')"))) << Diag();
  SQLFreeStmt(stmt_, SQL_CLOSE);

  struct Case {
    const char* name;
    std::function<SQLRETURN()> fetch;
    SQLUSMALLINT truncated;
  } cases[] = {
      {"SQLFetch", [&] { return SQLFetch(stmt_); }, SQL_ROW_ERROR},
      {"SQLFetchScroll", [&] { return SQLFetchScroll(stmt_, SQL_FETCH_NEXT, 0); }, SQL_ROW_SUCCESS_WITH_INFO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr SQLULEN kRows = 3;
    char words[kRows][5] = {};
    SQLLEN lengths[kRows] = {};
    SQLUSMALLINT status[kRows] = {99, 99, 99};
    SQLULEN fetched = 0;
    ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kRows), 0));
    ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_STATUS_PTR, status, 0));
    ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0));
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("select w from words order by id"))) << Diag();
    ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 1, SQL_C_CHAR, words, sizeof words[0], lengths));
    ASSERT_EQ(SQL_SUCCESS_WITH_INFO, c.fetch()) << Diag();
    EXPECT_EQ("01004", State());
    EXPECT_EQ(fetched, kRows);
    EXPECT_EQ(status[0], SQL_ROW_SUCCESS);
    EXPECT_EQ(status[1], c.truncated);
    EXPECT_EQ(status[2], SQL_ROW_SUCCESS);
    EXPECT_STREQ(words[0], "ab");
    EXPECT_STREQ(words[1], "a lo");
    EXPECT_EQ(lengths[1], 11);
    EXPECT_STREQ(words[2], "cd");
    EXPECT_EQ(SQL_NO_DATA, c.fetch());
    SQLFreeStmt(stmt_, SQL_CLOSE);
    SQLFreeStmt(stmt_, SQL_UNBIND);
  }
}

}  // namespace
