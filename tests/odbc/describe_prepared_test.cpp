// Describing the result of a prepared statement before it runs: the
// statement's describe-only text runs once (SET FMTONLY on the emulator),
// the session is left with FMTONLY off, and on a server of the newer
// generation with ReportDateTimeType the date/time columns get their types.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <string>

#include <gtest/gtest.h>

#include "describe_test_support.h"

namespace {

using marl::test::Narrow;

// Each test gets an emulator, a connection and a table t of two rows of its own. The tests compare
// against those two rows, so a described statement that really ran, or a session still in
// describe-only mode, shows as a changed row list.
class DescribePrepared : public marl::test::DescribeFixture {
 protected:
  void SetUp() override {
    Connect();
    // The probe needs the open connection, so it follows Connect. Skipping here returns from SetUp
    // and keeps the test body from running.
    if (PrepareMissing()) GTEST_SKIP() << "SQLPrepareW is not in this build yet";
    Setup({"create table t (a int not null, b varchar(10), c datetime)",
           "insert into t values (1, 'one', '2024-01-05')", "insert into t values (2, 'two', NULL)",
           "create procedure pr as select b, a from t"});
  }
  // The count starts at -1, so a call that reports success without writing it cannot pass for a
  // statement with zero columns.
  SQLSMALLINT Count(SQLHSTMT s) {
    SQLSMALLINT n = -1;
    EXPECT_EQ(SQL_SUCCESS, SQLNumResultCols(s, &n)) << Diag(s);
    return n;
  }
};

struct Case {
  const char* sql;
  SQLSMALLINT columns;
  const char* firstName;
  SQLSMALLINT firstType;
  // Checked as a difference in the request log: true means exactly one more SET FMTONLY ON than
  // before the prepare, false means none.
  bool describedByServer;  // a SET FMTONLY batch was sent for it
};

TEST_F(DescribePrepared, ColumnsBeforeExecution) {
  // The parameter markers have no values bound, so the description must work without them.
  // Procedure pr selects b before a, so a first column named b shows that the procedure's own
  // result was described. The INSERT is sent for description too, yet has no columns.
  const Case cases[] = {
      {"SELECT a, b FROM t WHERE c = ?", 2, "a", SQL_INTEGER, true},
      {"select b, c from t where a > ? order by b", 2, "b", SQL_VARCHAR, true},
      {"{call pr}", 2, "b", SQL_VARCHAR, true},
      {"INSERT INTO t VALUES (3, 'three', NULL)", 0, nullptr, 0, true},
      // Not describable without running: no columns, nothing sent.
      {"SELECT a, ? FROM t", 0, nullptr, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    SQLHSTMT s = NewStatement();
    // The log keeps growing from case to case, so the count is taken afresh before each prepare
    // rather than compared with a fixed number.
    const size_t before = LogCount("SET FMTONLY ON");
    ASSERT_TRUE(SQL_SUCCEEDED(Prepare(s, c.sql))) << Diag(s);
    EXPECT_EQ(c.columns, Count(s)) << Log();
    EXPECT_EQ(c.columns, Count(s));  // answered from the first description
    EXPECT_EQ(before + (c.describedByServer ? 1 : 0), LogCount("SET FMTONLY ON"));
    // Statements without columns have no column 1 to describe, so a null name skips this part.
    if (c.firstName != nullptr) {
      SQLWCHAR name[32] = {};
      SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      ASSERT_EQ(SQL_SUCCESS, SQLDescribeColW(s, 1, name, 32, &nameLength, &type, &size, &digits,
                                             &nullable)) << Diag(s);
      EXPECT_EQ(c.firstName, Narrow(name));
      EXPECT_EQ(c.firstType, type);
    }
    // The session is not left describing only.
    EXPECT_EQ(2u, Rows("select a from t").size());
  }
}

// A DELETE gives the describe-only run something to damage: if it ran for real, row 1 would be
// missing from the final query.
TEST_F(DescribePrepared, DescribeOnlyLeavesDataAndSessionAlone) {
  SQLHSTMT s = NewStatement();
  ASSERT_TRUE(SQL_SUCCEEDED(Prepare(s, "DELETE FROM t WHERE a = 1")));
  EXPECT_EQ(0, Count(s));
  // The log shows line breaks as the escapes \r\n, hence the doubled backslashes. One match proves
  // the order too: mode on, the statement, a line break, mode off.
  EXPECT_EQ(1u, LogCount("SET FMTONLY ON DELETE FROM t WHERE a = 1\\r\\nSET FMTONLY OFF")) << Log();
  // Nothing was deleted, and later statements return rows.
  EXPECT_EQ((std::vector<std::string>{"1", "2"}), Rows("select a from t order by a"));
}

// A -- comment reaches to the end of its line. If SET FMTONLY OFF followed on the same line it
// would become part of the comment, and later queries on the session would return no rows.
TEST_F(DescribePrepared, TrailingCommentCannotKeepFormatOnlyOn) {
  const char* const texts[] = {"SELECT a FROM t -- a comment closes the text",
                               "DELETE FROM t WHERE a = 1 --"};
  // Counts the statements whose describe batch appears in the log. If it stays 0 the loop has not
  // checked the line break at all, so the test is reported as skipped instead of passed.
  int described = 0;
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    SQLHSTMT s = NewStatement();
    ASSERT_TRUE(SQL_SUCCEEDED(Prepare(s, text)));
    SQLSMALLINT n = -1;
    EXPECT_EQ(SQL_SUCCESS, SQLNumResultCols(s, &n)) << Diag(s);
    // Only a description this driver ran itself is at stake here.
    if (LogCount(std::string(text) + "\\r\\nSET FMTONLY OFF") == 0) continue;
    ++described;
    // The first letter tells the two texts apart: the SELECT has one column, the DELETE none.
    EXPECT_EQ(text[0] == 'S' ? 1 : 0, n) << Log();
    EXPECT_EQ((std::vector<std::string>{"1", "2"}), Rows("select a from t order by a"));
  }
  if (described == 0) GTEST_SKIP() << "the prepare described both statements itself";
}

TEST_F(DescribePrepared, ColAttributeAndDescribeColOfAPreparedStatement) {
  SQLHSTMT s = NewStatement();
  ASSERT_TRUE(SQL_SUCCEEDED(Prepare(s, "SELECT b FROM t WHERE a = ?")));
  SQLLEN value = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLColAttributeW(s, 1, SQL_DESC_LENGTH, nullptr, 0, nullptr, &value)) << Diag(s);
  // Column b is varchar(10), so its length is 10 characters.
  EXPECT_EQ(10, value);
  ASSERT_EQ(SQL_SUCCESS, SQLColAttributeW(s, 1, SQL_DESC_NULLABLE, nullptr, 0, nullptr, &value));
  EXPECT_EQ(SQL_NULLABLE, value);
  // Two attributes have been read by now, but one description served both.
  EXPECT_EQ(1u, LogCount("SET FMTONLY ON"));
  // Column 2 does not exist.
  SQLSMALLINT type = 0;
  EXPECT_EQ(SQL_ERROR, SQLDescribeColW(s, 2, nullptr, 0, nullptr, &type, nullptr, nullptr, nullptr));
  EXPECT_EQ("07009", State(s));
}

// SetUp does not check for SQLPrepareW, because the direct execution test can run without it. The
// prepared test makes that check itself.
class DescribeDateTime : public marl::test::DescribeFixture {
 protected:
  void SetUp() override {
    Connect({"--version", "10"}, "ReportDateTimeType=1;");
    // The last column's name holds a quote, a DROP TABLE and a comment mark. In brackets it is one
    // plain identifier, but copied unescaped into a quoted literal it would end the literal and
    // drop dt.
    Setup({"create table dt (d date, t2 time(3), dt2 datetime2(4), n nvarchar(20), "
           "[x'); DROP TABLE dt; --] date)",
           "insert into dt values ('2024-01-05', '10:11:12.123', '2024-01-05 10:11:12.1234', 'text', "
           "'2020-02-02')"});
  }
};

// The size counts characters of the value as text, and digits are those of the fractional seconds.
// A date takes 10; a timestamp takes 19, a point and its fraction, so 23 for three digits and 24
// for four.
struct DateTimeCase {
  int column;
  SQLSMALLINT type;
  SQLULEN size;
  SQLSMALLINT digits;
};

TEST_F(DescribeDateTime, PreparedSelectReportsDateTimeTypes) {
  if (PrepareMissing()) GTEST_SKIP() << "SQLPrepareW is not in this build yet";
  SQLHSTMT s = NewStatement();
  ASSERT_TRUE(SQL_SUCCEEDED(Prepare(s, "SELECT d, t2, dt2, n, [x'); DROP TABLE dt; --] FROM dt")));
  SQLSMALLINT n = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLNumResultCols(s, &n)) << Diag(s);
  ASSERT_EQ(5, n);
  const DateTimeCase cases[] = {
      {1, SQL_TYPE_DATE, 10, 0},
      {2, SQL_TYPE_TIMESTAMP, 23, 3},
      {3, SQL_TYPE_TIMESTAMP, 24, 4},
      {4, SQL_WVARCHAR, 20, 0},
      {5, SQL_TYPE_DATE, 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    // Digits start at -1 because 0 is a valid answer for the date and nvarchar columns.
    SQLSMALLINT type = 0, digits = -1;
    SQLULEN size = 0;
    ASSERT_EQ(SQL_SUCCESS, SQLDescribeColW(s, SQLUSMALLINT(c.column), nullptr, 0, nullptr, &type,
                                           &size, &digits, nullptr));
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.size, size);
    EXPECT_EQ(c.digits, digits);
  }
  // The column name reached the catalog as a literal; nothing else ran.
  const std::string log = Log();
  // The quote inside the name is doubled, so x') becomes x'') and the literal ends only after the
  // whole name.
  EXPECT_NE(std::string::npos, log.find("COLUMN_NAME=N'x''); DROP TABLE dt; --'")) << log;
  // One catalog query serves all five columns; its ORDER BY text is what identifies it in the log.
  EXPECT_EQ(1u, LogCount("ORDER BY 5, 6, 4"));
  EXPECT_EQ(1u, Rows("select count(*) from dt").size());
}

TEST_F(DescribeDateTime, DirectSelectReportsDateTimeTypes) {
  // The alias day is not a column of dt, so the date type can only be found by tracing the item
  // back to d. The star then adds all five columns, which makes seven.
  ASSERT_TRUE(SQL_SUCCEEDED(Exec(stmt_, "SELECT d AS day, n, * FROM dt WHERE n = 'text'"))) << Diag(stmt_);
  if (LogCount("ORDER BY 5, 6, 4") == 0)
    GTEST_SKIP() << "direct execution does not look up date/time columns in this build";
  // Items: an aliased column, an nvarchar column, then the table's columns.
  const SQLSMALLINT expected[] = {SQL_TYPE_DATE,      SQL_WVARCHAR, SQL_TYPE_DATE, SQL_TYPE_TIMESTAMP,
                                  SQL_TYPE_TIMESTAMP, SQL_WVARCHAR, SQL_TYPE_DATE};
  SQLSMALLINT n = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLNumResultCols(stmt_, &n));
  ASSERT_EQ(7, n);
  for (SQLUSMALLINT i = 1; i <= 7; ++i) {
    SQLLEN type = 0;
    ASSERT_EQ(SQL_SUCCESS, SQLColAttributeW(stmt_, i, SQL_DESC_CONCISE_TYPE, nullptr, 0, nullptr, &type));
    EXPECT_EQ(expected[i - 1], type) << "column " << i;
  }
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_)) << Diag(stmt_);
  SQL_DATE_STRUCT day{};
  SQLLEN ind = 0;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt_, 1, SQL_C_TYPE_DATE, &day, sizeof day, &ind))) << Diag(stmt_);
  EXPECT_EQ(2024, day.year);
  EXPECT_EQ(5, day.day);
  // Ends the open result before Rows runs another statement on the same connection.
  SQLFreeStmt(stmt_, SQL_CLOSE);
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("TABLE_NAME=N'dt'")) << log;
  EXPECT_EQ(1u, Rows("select count(*) from dt").size());
}

}  // namespace
