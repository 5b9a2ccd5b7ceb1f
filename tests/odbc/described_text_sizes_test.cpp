// The sizes nchar, nvarchar and ntext columns are described with, as wide
// types (EnableSQLWCHAR=1) and as character types in a UTF-8 client code
// page (EnableSQLWCHAR=0, three bytes a character): never negative nor
// above what the fields hold, and an octet length that holds the column's
// text in its default C type.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

struct Described {
  SQLULEN size = 0;  // SQLDescribeCol
  SQLLEN length = 0, precision = 0, octetLength = 0, columnLength = 0, displaySize = 0;
};

Described Describe(SQLHSTMT stmt, SQLUSMALLINT column) {
  Described d;
  SQLWCHAR name[64];
  SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
  EXPECT_EQ(SQL_SUCCESS, SQLDescribeColW(stmt, column, name, 64, &nameLength, &type, &d.size, &digits, &nullable));
  const struct {
    SQLUSMALLINT field;
    SQLLEN* out;
  } fields[] = {{SQL_DESC_LENGTH, &d.length},           {SQL_DESC_PRECISION, &d.precision},
                {SQL_DESC_OCTET_LENGTH, &d.octetLength}, {SQL_COLUMN_LENGTH, &d.columnLength},
                {SQL_DESC_DISPLAY_SIZE, &d.displaySize}};
  for (const auto& f : fields)
    EXPECT_EQ(SQL_SUCCESS, SQLColAttributeW(stmt, column, f.field, nullptr, 0, nullptr, f.out)) << f.field;
  return d;
}

TEST(DescribedTextSizes, NeverNegativeAndOctetLengthHoldsTheDefaultCType) {
  marl::test::Emulator emu(std::vector<std::string>{});
  for (const int wide : {1, 0}) {
    SCOPED_TRACE("EnableSQLWCHAR=" + std::to_string(wide));
    marl::test::Session c(emu, "IANAAppCodePage=106;EnableSQLWCHAR=" + std::to_string(wide) + ";");
    ASSERT_TRUE(c.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, c.dbc);
    c.Exec("create table sizes (t ntext, v nvarchar(12), f nchar(5))");
    SQLFreeStmt(c.stmt, SQL_CLOSE);
    ASSERT_TRUE(SQL_SUCCEEDED(c.Exec("select t, v, f from sizes"))) << c.Diag();

    // ntext: the largest figure the fields hold, or its own characters.
    const Described text = Describe(c.stmt, 1);
    const SQLLEN textChars = wide ? 1073741823 : INT_MAX;
    EXPECT_EQ(SQLULEN(textChars), text.size);
    EXPECT_EQ(textChars, text.length);
    EXPECT_EQ(textChars, text.precision);
    EXPECT_EQ(textChars, text.displaySize);
    EXPECT_EQ(wide ? 2 * textChars : INT_MAX, text.octetLength);
    EXPECT_EQ(text.octetLength, text.columnLength);
    // The row descriptor's precision is 16 bits: its largest value.
    SQLHDESC ird = SQL_NULL_HDESC;
    ASSERT_EQ(SQL_SUCCESS, SQLGetStmtAttr(c.stmt, SQL_ATTR_IMP_ROW_DESC, &ird, 0, nullptr));
    SQLSMALLINT precision = 0;
    EXPECT_EQ(SQL_SUCCESS, SQLGetDescField(ird, 1, SQL_DESC_PRECISION, &precision, 0, nullptr));
    EXPECT_EQ(SHRT_MAX, precision);
    SQLLEN length = 0;
    EXPECT_EQ(SQL_SUCCESS, SQLGetDescField(ird, 1, SQL_DESC_LENGTH, &length, 0, nullptr));
    EXPECT_EQ(textChars, length);

    // nvarchar(12) and nchar(5): characters, and the bytes of UTF-16 or of
    // UTF-8 text of that many characters.
    for (const auto& [column, chars] : {std::pair<SQLUSMALLINT, SQLLEN>{2, 12}, {3, 5}}) {
      SCOPED_TRACE("column " + std::to_string(column));
      const Described d = Describe(c.stmt, column);
      const SQLLEN size = wide ? chars : 3 * chars;
      EXPECT_EQ(SQLULEN(size), d.size);
      EXPECT_EQ(size, d.length);
      EXPECT_EQ(size, d.precision);
      EXPECT_EQ(size, d.displaySize);
      EXPECT_EQ(wide ? 2 * chars : 3 * chars, d.octetLength);
      EXPECT_EQ(d.octetLength, d.columnLength);
    }
  }
}

}  // namespace
