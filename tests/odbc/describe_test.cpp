// Describing result columns through unixODBC against the TDS emulator:
// SQLDescribeColW and SQLColAttributeW over a table with one column per
// server type, the bookmark column, and the errors of a bad column or field.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <string>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::U;
// Keeps the low byte of each unit, which is exact for the ASCII names and types used here. The
// text must end in a zero unit, since nothing else stops the loop.
std::string N(const SQLWCHAR* w) {
  std::string s;
  for (int i = 0; w[i] != 0; ++i) s.push_back(char(w[i]));
  return s;
}

// The helpers read from stmt_, so a test must execute a statement first. They use EXPECT checks,
// so one bad field does not hide the results of the others.
class Describe : public marl::test::ConnectedStatement {
 protected:
  SQLLEN Numeric(SQLUSMALLINT column, SQLUSMALLINT field) {
    // An unlikely start value exposes a call that succeeds without writing its answer.
    SQLLEN value = -12345;
    EXPECT_EQ(SQL_SUCCESS, SQLColAttributeW(stmt_, column, field, nullptr, 0, nullptr, &value))
        << "column " << column << " field " << field;
    return value;
  }
  std::string Text(SQLUSMALLINT column, SQLUSMALLINT field) {
    SQLWCHAR buf[130] = {};
    SQLSMALLINT length = -1;
    EXPECT_EQ(SQL_SUCCESS, SQLColAttributeW(stmt_, column, field, buf, sizeof buf, &length, nullptr));
    // SQLColAttributeW returns text lengths in bytes, without the terminator: "int" is 3
    // characters and must give 6.
    EXPECT_EQ(SQLSMALLINT(2 * N(buf).size()), length);
    return N(buf);
  }
};

struct Expected {
  const char* name;
  SQLSMALLINT type;
  SQLULEN size;
  SQLSMALLINT digits;
  SQLSMALLINT nullable;
  const char* typeName;
  // Characters needed to show a value. Exact numerics add a sign and a point to their digits, so
  // decimal(18,4) gives 20 and money 21. Binary data takes two hex digits a byte, so varbinary(16)
  // gives 32.
  SQLLEN displaySize;
  // Bytes of the value in its default C type: 4 for an int, 16 for a timestamp structure.
  // nvarchar(40) at three bytes a character gives 120.
  SQLLEN octetLength;
};

// Entry i - 1 describes column i, so the order must match the create table statement in
// DescribeTypes::SetUp. Several tests also use column numbers directly, so a column inserted in
// the middle shifts those as well.
const Expected kColumns[] = {
    {"i", SQL_INTEGER, 10, 0, SQL_NULLABLE, "int", 11, 4},
    {"si", SQL_SMALLINT, 5, 0, SQL_NULLABLE, "smallint", 6, 2},
    {"ti", SQL_TINYINT, 3, 0, SQL_NULLABLE, "tinyint", 3, 1},
    // The server sends bigint to a 7.0 client as numeric(19,0).
    {"bi", SQL_NUMERIC, 19, 0, SQL_NULLABLE, "numeric", 21, 21},
    {"b", SQL_BIT, 1, 0, SQL_NULLABLE, "bit", 1, 1},
    {"r", SQL_REAL, 24, 0, SQL_NULLABLE, "real", 14, 4},
    {"f", SQL_FLOAT, 53, 0, SQL_NULLABLE, "float", 24, 8},
    {"d", SQL_DECIMAL, 18, 4, SQL_NULLABLE, "decimal", 20, 20},
    {"m", SQL_DECIMAL, 19, 4, SQL_NULLABLE, "money", 21, 21},
    {"dt", SQL_TYPE_TIMESTAMP, 23, 3, SQL_NULLABLE, "datetime", 23, 16},
    {"c", SQL_CHAR, 10, 0, SQL_NULLABLE, "char", 10, 10},
    {"vc", SQL_VARCHAR, 40, 0, SQL_NULLABLE, "varchar", 40, 40},
    {"nc", SQL_WCHAR, 5, 0, SQL_NULLABLE, "nchar", 5, 15},  // UTF-8 wide buffers: 3 bytes a character
    {"nvc", SQL_WVARCHAR, 40, 0, SQL_NULLABLE, "nvarchar", 40, 120},
    {"vb", SQL_VARBINARY, 16, 0, SQL_NULLABLE, "varbinary", 32, 16},
    {"u", SQL_GUID, 36, 0, SQL_NULLABLE, "uniqueidentifier", 36, 16},
};

class DescribeTypes : public Describe {
 protected:
  void SetUp() override {
    // The base class must connect first, because the attribute below is set on dbc_.
    Describe::SetUp();
    // Wide buffers in UTF-8 (connection attribute 1061 = 2): the octet
    // lengths below count three bytes a character.
    ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttrW(dbc_, 1061, reinterpret_cast<SQLPOINTER>(2), SQL_IS_INTEGER));
    ASSERT_TRUE(SQL_SUCCEEDED(Exec(
        "create table t (i int, si smallint, ti tinyint, bi bigint, b bit, r real, f float, "
        "d decimal(18,4), m money, dt datetime, c char(10), vc varchar(40), nc nchar(5), "
        "nvc nvarchar(40), vb varbinary(16), u uniqueidentifier)")))
        << State();
    // The table stays empty and nothing is fetched: the descriptions come from the result's column
    // data alone. The result is left open for the tests to describe.
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("select * from t"))) << State();
  }
};

TEST_F(DescribeTypes, DescribeColAnswersEachServerType) {
  SQLSMALLINT count = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLNumResultCols(stmt_, &count));
  // Stops the test on a wrong count, since the loop would otherwise index past the end of
  // kColumns.
  ASSERT_EQ(SQLSMALLINT(std::size(kColumns)), count);
  for (SQLUSMALLINT i = 1; i <= count; ++i) {
    const Expected& e = kColumns[i - 1];
    SQLWCHAR name[64] = {};
    SQLSMALLINT nameLength = -1, type = 0, digits = -1, nullable = -1;
    SQLULEN size = 0;
    ASSERT_EQ(SQL_SUCCESS, SQLDescribeColW(stmt_, i, name, 64, &nameLength, &type, &size, &digits, &nullable))
        << State();
    EXPECT_EQ(e.name, N(name)) << i;
    // This length counts characters, unlike the byte lengths of SQLColAttributeW.
    EXPECT_EQ(SQLSMALLINT(std::string(e.name).size()), nameLength) << e.name;
    EXPECT_EQ(e.type, type) << e.name;
    EXPECT_EQ(e.size, size) << e.name;
    EXPECT_EQ(e.digits, digits) << e.name;
    EXPECT_EQ(e.nullable, nullable) << e.name;
  }
}

TEST_F(DescribeTypes, ColAttributeAnswersEachServerType) {
  // The count belongs to the whole result, so the column number does not matter. The next line
  // asks for it by the older field identifier.
  EXPECT_EQ(SQLLEN(std::size(kColumns)), Numeric(1, SQL_DESC_COUNT));
  EXPECT_EQ(SQLLEN(std::size(kColumns)), Numeric(1, SQL_COLUMN_COUNT));
  for (SQLUSMALLINT i = 1; i <= SQLUSMALLINT(std::size(kColumns)); ++i) {
    const Expected& e = kColumns[i - 1];
    EXPECT_EQ(e.name, Text(i, SQL_DESC_NAME));
    // No column of the query has an alias, so label and name are the same.
    EXPECT_EQ(e.name, Text(i, SQL_DESC_LABEL));
    EXPECT_EQ(e.typeName, Text(i, SQL_DESC_TYPE_NAME)) << e.name;
    EXPECT_EQ(e.type, Numeric(i, SQL_DESC_CONCISE_TYPE)) << e.name;
    // The verbose type of date/time columns is the datetime class.
    EXPECT_EQ(e.type == SQL_TYPE_TIMESTAMP ? SQL_DATETIME : e.type, Numeric(i, SQL_DESC_TYPE)) << e.name;
    EXPECT_EQ(SQLLEN(e.size), Numeric(i, SQL_DESC_LENGTH)) << e.name;
    EXPECT_EQ(e.digits, Numeric(i, SQL_DESC_SCALE)) << e.name;
    EXPECT_EQ(e.nullable, Numeric(i, SQL_DESC_NULLABLE)) << e.name;
    EXPECT_EQ(e.displaySize, Numeric(i, SQL_DESC_DISPLAY_SIZE)) << e.name;
    EXPECT_EQ(e.octetLength, Numeric(i, SQL_DESC_OCTET_LENGTH)) << e.name;
  }
  // Number-specific answers.
  EXPECT_EQ(SQL_FALSE, Numeric(1, SQL_DESC_UNSIGNED));
  // Column 11 is the char column: a type that is not numeric answers as unsigned.
  EXPECT_EQ(SQL_TRUE, Numeric(11, SQL_DESC_UNSIGNED));
  EXPECT_EQ(10, Numeric(2, SQL_DESC_NUM_PREC_RADIX));
  // The float's precision of 53 counts bits, so its radix is 2, while the smallint counts decimal
  // digits. A char column has no radix and answers 0.
  EXPECT_EQ(2, Numeric(7, SQL_DESC_NUM_PREC_RADIX));
  EXPECT_EQ(0, Numeric(11, SQL_DESC_NUM_PREC_RADIX));
  // Money has a fixed precision and scale; the decimal of column 8 had its own chosen in the
  // create table statement.
  EXPECT_EQ(SQL_TRUE, Numeric(9, SQL_DESC_FIXED_PREC_SCALE));
  EXPECT_EQ(SQL_FALSE, Numeric(8, SQL_DESC_FIXED_PREC_SCALE));
  EXPECT_EQ(18, Numeric(8, SQL_DESC_PRECISION));
  EXPECT_EQ(53, Numeric(7, SQL_DESC_PRECISION));
  // The prefixes and suffixes follow the type: N' for nvarchar, 0x for varbinary, a closing quote
  // for varchar and nothing for int.
  EXPECT_EQ("N'", Text(14, SQL_DESC_LITERAL_PREFIX));
  EXPECT_EQ("0x", Text(15, SQL_DESC_LITERAL_PREFIX));
  EXPECT_EQ("'", Text(12, SQL_DESC_LITERAL_SUFFIX));
  EXPECT_EQ("", Text(1, SQL_DESC_LITERAL_SUFFIX));
}

TEST_F(DescribeTypes, ShortBuffersTruncateAndReportTheFullLength) {
  // Three units hold two characters and the terminator, so "nvc" is cut to "nv" while the returned
  // length stays 3.
  SQLWCHAR name[3] = {};
  SQLSMALLINT nameLength = 0;
  // Column "nvc" into room for two characters.
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, SQLDescribeColW(stmt_, 14, name, 3, &nameLength, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ("nv", N(name));
  EXPECT_EQ(3, nameLength);
  EXPECT_EQ("01004", State());
  // Four units are 8 bytes, enough for three characters and the terminator.
  SQLWCHAR typeName[4] = {};
  SQLSMALLINT bytes = 0;
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO,
            SQLColAttributeW(stmt_, 16, SQL_DESC_TYPE_NAME, typeName, sizeof typeName, &bytes, nullptr));
  EXPECT_EQ("uni", N(typeName));
  // The full length of "uniqueidentifier", 16 characters, given as 32 bytes although only three
  // characters fitted.
  EXPECT_EQ(2 * 16, bytes);
}

TEST_F(DescribeTypes, BadColumnsAndFieldsAreErrors) {
  SQLSMALLINT type = 0;
  // The table has 16 columns, so 17 is the first number past the end.
  EXPECT_EQ(SQL_ERROR, SQLDescribeColW(stmt_, 17, nullptr, 0, nullptr, &type, nullptr, nullptr, nullptr));
  EXPECT_EQ("07009", State());
  // Column 0 is the bookmark column, refused while bookmarks are off.
  EXPECT_EQ(SQL_ERROR, SQLDescribeColW(stmt_, 0, nullptr, 0, nullptr, &type, nullptr, nullptr, nullptr));
  EXPECT_EQ("07009", State());
  SQLLEN value = 0;
  // Column 1 is valid, so the error can only concern the unknown field, which has a state of its
  // own.
  EXPECT_EQ(SQL_ERROR, SQLColAttributeW(stmt_, 1, 9999, nullptr, 0, nullptr, &value));
  EXPECT_EQ("HY091", State());
}

// Uses the plain fixture because bookmarks must be switched on before the statement is executed;
// DescribeTypes already has a result open when its tests begin.
TEST_F(Describe, BookmarkColumnWhenBookmarksAreOn) {
  ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(stmt_, SQL_ATTR_USE_BOOKMARKS,
                                           reinterpret_cast<SQLPOINTER>(SQL_UB_VARIABLE), 0)));
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("select 1 as one")));
  SQLSMALLINT type = 0;
  SQLULEN size = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLDescribeColW(stmt_, 0, nullptr, 0, nullptr, &type, &size, nullptr, nullptr));
  EXPECT_EQ(SQL_VARBINARY, type);
  // The bookmark is described as 8 bytes of binary data.
  EXPECT_EQ(8u, size);
}

// An insert leaves no result columns. Asking for their number is still valid and gives 0, but
// asking about a column fails with 07005, not with the 07009 of a bad column number.
TEST_F(Describe, StatementWithoutColumns) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table t2 (a int)")));
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("insert into t2 values (1)")));
  SQLSMALLINT count = -1;
  EXPECT_EQ(SQL_SUCCESS, SQLNumResultCols(stmt_, &count));
  EXPECT_EQ(0, count);
  // The count field needs no existing column, so it succeeds here even though column 1 is not
  // there.
  EXPECT_EQ(0, Numeric(1, SQL_DESC_COUNT));
  SQLLEN value = 0;
  EXPECT_EQ(SQL_ERROR, SQLColAttributeW(stmt_, 1, SQL_DESC_TYPE, nullptr, 0, nullptr, &value));
  EXPECT_EQ("07005", State());
  SQLSMALLINT type = 0;
  EXPECT_EQ(SQL_ERROR, SQLDescribeColW(stmt_, 1, nullptr, 0, nullptr, &type, nullptr, nullptr, nullptr));
  EXPECT_EQ("07005", State());
}

}  // namespace
