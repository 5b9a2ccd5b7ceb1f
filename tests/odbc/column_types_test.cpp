// Result columns whose answers need more than the column metadata, through
// unixODBC against the emulator on TDS 7.0 and 4.2: columns of user-defined
// types (the connection's user-type map from systypes) and numeric literals
// of more than 38 digits (SupportNumericPrecisionGreaterThan38).
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "describe_test_support.h"

namespace {

using marl::test::Narrow;

using marl::test::kProtocols;
using marl::test::Protocol;

class ColumnTypes : public marl::test::DescribeFixture,
                    public ::testing::WithParamInterface<Protocol> {
 protected:
  void ConnectWith(const std::string& keywords = "") { Connect(GetParam().args, keywords); }
  std::string TextAttribute(SQLHSTMT s, SQLUSMALLINT column, SQLUSMALLINT field) {
    SQLWCHAR buf[200] = {};
    SQLSMALLINT length = 0;
    EXPECT_TRUE(SQL_SUCCEEDED(SQLColAttributeW(s, column, field, buf, sizeof buf, &length, nullptr)))
        << Diag(s);
    return Narrow(buf);
  }
  SQLLEN Attribute(SQLHSTMT s, SQLUSMALLINT column, SQLUSMALLINT field) {
    SQLLEN v = -12345;
    EXPECT_EQ(SQL_SUCCESS, SQLColAttributeW(s, column, field, nullptr, 0, nullptr, &v)) << Diag(s);
    return v;
  }
  struct Described {
    std::string name;
    SQLSMALLINT type = 0;
    SQLULEN size = 0;
    SQLSMALLINT digits = 0;
  };
  Described Describe(SQLHSTMT s, SQLUSMALLINT column) {
    SQLWCHAR name[130] = {};
    SQLSMALLINT nameLength = 0, nullable = 0;
    Described d;
    EXPECT_EQ(SQL_SUCCESS, SQLDescribeColW(s, column, name, 130, &nameLength, &d.type, &d.size,
                                           &d.digits, &nullable))
        << Diag(s);
    d.name = Narrow(name);
    return d;
  }
  std::string Text(SQLHSTMT s, SQLUSMALLINT column) {
    char buf[128] = {};
    SQLLEN ind = 0;
    EXPECT_TRUE(SQL_SUCCEEDED(SQLGetData(s, column, SQL_C_CHAR, buf, sizeof buf, &ind))) << Diag(s);
    return ind == SQL_NULL_DATA ? "NULL" : buf;
  }
};

// A column of a user type answers the type's name and, as its SQL type,
// that of its base; the map is read once per connection, also while the
// result it describes is still being read (then on a second connection).
TEST_P(ColumnTypes, UserTypesAnswerTheirNameAndBaseType) {
  ConnectWith();
  Setup({"EXEC sp_addtype 'code5', 'char(5)'", "EXEC sp_addtype 'shortname', 'varchar(20)'",
         "create table ut (k int not null, c code5 null, s shortname null, v varchar(8) null)",
         "insert into ut values (1, '01234', 'abc', 'x')"});
  const size_t loginsBefore = LogCount("login tds");
  SQLHSTMT s = NewStatement();
  ASSERT_TRUE(SQL_SUCCEEDED(Exec(s, "select c, s, v from ut"))) << Diag(s);
  // Nothing fetched yet: the reply is still pending.
  EXPECT_EQ("code5", TextAttribute(s, 1, SQL_DESC_TYPE_NAME));
  EXPECT_EQ("shortname", TextAttribute(s, 2, SQL_DESC_TYPE_NAME));
  EXPECT_EQ("varchar", TextAttribute(s, 3, SQL_DESC_TYPE_NAME));
  // A nullable char column of a user type reaches a 4.2 client as varchar.
  EXPECT_EQ(SQL_CHAR, Attribute(s, 1, SQL_DESC_CONCISE_TYPE));
  EXPECT_EQ(SQL_VARCHAR, Attribute(s, 2, SQL_DESC_CONCISE_TYPE));
  EXPECT_EQ(SQL_CHAR, Describe(s, 1).type);
  EXPECT_EQ(5u, Describe(s, 1).size);
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(s)) << Diag(s);
  EXPECT_EQ("01234", Text(s, 1));
  EXPECT_EQ("abc", Text(s, 2));
  SQLFreeStmt(s, SQL_CLOSE);
  EXPECT_EQ(1u, LogCount("systypes")) << Log();
  // The query ran on a second connection while the result was read.
  EXPECT_GT(LogCount("login tds"), loginsBefore) << Log();

  // Once loaded the map answers without asking again.
  ASSERT_TRUE(SQL_SUCCEEDED(Exec(s, "select c from ut"))) << Diag(s);
  EXPECT_EQ("code5", TextAttribute(s, 1, SQL_DESC_LOCAL_TYPE_NAME));
  SQLFreeStmt(s, SQL_CLOSE);
  EXPECT_EQ(1u, LogCount("systypes"));
}

// A change of database makes the map stale: it is read again, this time on
// the connection itself when no statement holds the wire.
TEST_P(ColumnTypes, UserTypesAreReadAgainAfterADatabaseChange) {
  ConnectWith();
  Setup({"EXEC sp_addtype 'code5', 'char(5)'", "create table ut (c code5 null)"});
  SQLHSTMT s = NewStatement();
  ASSERT_TRUE(SQL_SUCCEEDED(Prepare(s, "select c from ut"))) << Diag(s);
  EXPECT_EQ("code5", TextAttribute(s, 1, SQL_DESC_TYPE_NAME));
  EXPECT_EQ(1u, LogCount("systypes"));
  Setup({"use tempdb"});
  SQLHSTMT t = NewStatement();
  ASSERT_TRUE(SQL_SUCCEEDED(Prepare(t, "select c from ut"))) << Diag(t);
  EXPECT_EQ("code5", TextAttribute(t, 1, SQL_DESC_TYPE_NAME));
  EXPECT_EQ(2u, LogCount("systypes"));
}

const char kBig[] = "1234567890123456789012345678901234567890.0123456789";

// A numeric literal of 50 digits goes to the server as text and comes back
// described as numeric(50,10) under the application's alias; its value reads
// as text through SQLGetData and a bound column.
TEST_P(ColumnTypes, LargeNumericLiteralsAreEmulated) {
  ConnectWith("SupportNumericPrecisionGreaterThan38=1;");
  const std::string sql = std::string("select ") + kBig + " as big, 7 as small, -" + kBig;
  SQLHSTMT s = NewStatement();
  ASSERT_TRUE(SQL_SUCCEEDED(Exec(s, sql))) << Diag(s);
  EXPECT_NE(std::string::npos, Log().find(std::string("'") + kBig + "' as DIDave_Numeric_Emulation0"))
      << Log();
  const Described big = Describe(s, 1);
  EXPECT_EQ("big", big.name);
  EXPECT_EQ(SQL_NUMERIC, big.type);
  EXPECT_EQ(50u, big.size);
  EXPECT_EQ(10, big.digits);
  EXPECT_EQ("numeric", TextAttribute(s, 1, SQL_DESC_TYPE_NAME));
  EXPECT_EQ("big", TextAttribute(s, 1, SQL_DESC_LABEL));
  EXPECT_EQ(50, Attribute(s, 1, SQL_DESC_PRECISION));
  EXPECT_EQ(10, Attribute(s, 1, SQL_DESC_SCALE));
  EXPECT_EQ(SQL_NUMERIC, Attribute(s, 1, SQL_DESC_CONCISE_TYPE));
  EXPECT_EQ("small", Describe(s, 2).name);
  // Without an alias the column has no name; the sign is not a digit.
  const Described negative = Describe(s, 3);
  EXPECT_EQ("", negative.name);
  EXPECT_EQ(SQL_UNNAMED, Attribute(s, 3, SQL_DESC_UNNAMED));
  EXPECT_EQ(50u, negative.size);

  char bound[64] = {};
  SQLLEN boundLength = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(s, 1, SQL_C_CHAR, bound, sizeof bound, &boundLength));
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(s)) << Diag(s);
  EXPECT_STREQ(kBig, bound);
  EXPECT_EQ(SQLLEN(std::strlen(kBig)), boundLength);
  EXPECT_EQ("7", Text(s, 2));
  EXPECT_EQ(std::string("-") + kBig, Text(s, 3));
  SQLFreeStmt(s, SQL_CLOSE);
  SQLFreeStmt(s, SQL_UNBIND);

  // Prepared: described before it runs, with the same answers.
  ASSERT_TRUE(SQL_SUCCEEDED(Prepare(s, std::string("select ") + kBig + " as big"))) << Diag(s);
  const Described prepared = Describe(s, 1);
  EXPECT_EQ("big", prepared.name);
  EXPECT_EQ(SQL_NUMERIC, prepared.type);
  EXPECT_EQ(50u, prepared.size);
  ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(s))) << Diag(s);
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(s)) << Diag(s);
  EXPECT_EQ(kBig, Text(s, 1));
}

// Without the option, or for literals of 38 characters or fewer, nothing is
// rewritten.
TEST_P(ColumnTypes, LargeNumericEmulationOnlyWhenAsked) {
  ConnectWith("SupportNumericPrecisionGreaterThan38=1;");
  SQLHSTMT s = NewStatement();
  ASSERT_TRUE(SQL_SUCCEEDED(Exec(s, "select 12345678901234567890.5 as n"))) << Diag(s);
  EXPECT_EQ(std::string::npos, Log().find("DIDave")) << Log();
  EXPECT_EQ("n", Describe(s, 1).name);
  SQLFreeStmt(s, SQL_CLOSE);
  // A text that is not a SELECT stays as it is.
  ASSERT_TRUE(SQL_SUCCEEDED(Exec(s, std::string("declare @v varchar(60) set @v = '") + kBig + "'")))
      << Diag(s);
  EXPECT_EQ(std::string::npos, Log().find("DIDave")) << Log();
}

INSTANTIATE_TEST_SUITE_P(Protocols, ColumnTypes, ::testing::ValuesIn(kProtocols),
                         [](const auto& info) { return info.index == 0 ? "Tds70" : "Tds42"; });

}  // namespace
