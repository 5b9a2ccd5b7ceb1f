// The implementation row descriptor through unixODBC against the emulator,
// on TDS 7.0 and 4.2: every record field SQLGetDescFieldW and every output
// of SQLGetDescRecW (its length the octet length) equals what
// SQLColAttributeW answers for the column,
// after an execution and after a prepare that has not run.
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

// Numeric record fields and the width SQLGetDescField writes them in.
struct NumericField {
  // The width is checked against the length SQLGetDescFieldW reports, and that reported length
  // then decides how the bytes are read back.
  SQLSMALLINT field;
  SQLINTEGER width;
};
// The widths are those of the ODBC field types: 2 for SQLSMALLINT, 4 for SQLINTEGER, 8 for SQLLEN
// and SQLULEN, so the table holds for a 64-bit build.
const NumericField kNumericFields[] = {
    {SQL_DESC_TYPE, 2},          {SQL_DESC_CONCISE_TYPE, 2},  {SQL_DESC_LENGTH, 8},
    {SQL_DESC_PRECISION, 2},     {SQL_DESC_SCALE, 2},         {SQL_DESC_NULLABLE, 2},
    {SQL_DESC_OCTET_LENGTH, 8},  {SQL_DESC_DISPLAY_SIZE, 8},  {SQL_DESC_UNSIGNED, 2},
    {SQL_DESC_FIXED_PREC_SCALE, 2}, {SQL_DESC_UPDATABLE, 2},  {SQL_DESC_AUTO_UNIQUE_VALUE, 4},
    {SQL_DESC_CASE_SENSITIVE, 4}, {SQL_DESC_SEARCHABLE, 2},   {SQL_DESC_NUM_PREC_RADIX, 4},
    {SQL_DESC_UNNAMED, 2},       {SQL_DESC_ROWVER, 2},
};
const SQLSMALLINT kTextFields[] = {
    SQL_DESC_NAME,           SQL_DESC_LABEL,          SQL_DESC_TYPE_NAME,
    SQL_DESC_LOCAL_TYPE_NAME, SQL_DESC_BASE_COLUMN_NAME, SQL_DESC_TABLE_NAME,
    SQL_DESC_BASE_TABLE_NAME, SQL_DESC_SCHEMA_NAME,   SQL_DESC_CATALOG_NAME,
    SQL_DESC_LITERAL_PREFIX, SQL_DESC_LITERAL_SUFFIX,
};

// The checks below rely on this column list: eleven columns, with dt fifth and sdt sixth. Adding
// or moving a column means changing those numbers too.
const char kTable[] =
    "create table t (i int, si smallint, d decimal(18,4), m money, dt datetime, "
    "sdt smalldatetime, f float, r real, c char(10), vc varchar(40), vb varbinary(16))";

class IrdFields : public marl::test::DescribeFixture,
                  public ::testing::WithParamInterface<Protocol> {
 protected:
  void SetUp() override {
    Connect(GetParam().args);
    Setup({kTable});
  }
  // The descriptor is the one the statement owns implicitly, so callers must not free it. On
  // failure the handle stays null and the test is marked failed.
  SQLHDESC Ird(SQLHSTMT s) {
    SQLHDESC d = SQL_NULL_HDESC;
    EXPECT_EQ(SQL_SUCCESS, SQLGetStmtAttrW(s, SQL_ATTR_IMP_ROW_DESC, &d, 0, nullptr));
    return d;
  }
  // Errors of the descriptor calls are posted on the descriptor handle, so the statement's Diag
  // would not show them.
  std::string DescDiag(SQLHDESC d) { return marl::test::FirstDiag(SQL_HANDLE_DESC, d); }

  SQLLEN Attribute(SQLHSTMT s, SQLUSMALLINT column, SQLUSMALLINT field) {
    // An unlikely starting value makes a call that succeeds without writing its output show up as
    // a mismatch.
    SQLLEN v = -12345;
    EXPECT_EQ(SQL_SUCCESS, SQLColAttributeW(s, column, field, nullptr, 0, nullptr, &v))
        << "column " << column << " field " << field << ": " << Diag(s);
    return v;
  }
  std::string TextAttribute(SQLHSTMT s, SQLUSMALLINT column, SQLUSMALLINT field) {
    // The capacity is passed in bytes (sizeof), as SQLColAttributeW expects, not in characters.
    SQLWCHAR buf[200] = {};
    SQLSMALLINT length = 0;
    EXPECT_EQ(SQL_SUCCESS, SQLColAttributeW(s, column, field, buf, sizeof buf, &length, nullptr));
    return Narrow(buf);
  }

  // Compares every field of every column of the statement's IRD.
  void ExpectIrdMatchesColumnAttributes(SQLHSTMT s) {
    SQLHDESC ird = Ird(s);
    SQLSMALLINT count = -1;
    SQLINTEGER length = 0;
    // The count is a header field, read with record number 0. A failed ASSERT leaves only this
    // helper, not the test that called it.
    ASSERT_EQ(SQL_SUCCESS, SQLGetDescFieldW(ird, 0, SQL_DESC_COUNT, &count, 0, &length))
        << DescDiag(ird);
    ASSERT_EQ(11, count);
    EXPECT_EQ(11, Attribute(s, 1, SQL_DESC_COUNT));
    for (SQLSMALLINT col = 1; col <= count; ++col) {
      for (const NumericField& f : kNumericFields) {
        unsigned char raw[8];
        std::memset(raw, 0, sizeof raw);
        SQLINTEGER width = -1;
        ASSERT_EQ(SQL_SUCCESS, SQLGetDescFieldW(ird, col, f.field, raw, sizeof raw, &width))
            << "column " << col << " field " << f.field << ": " << DescDiag(ird);
        EXPECT_EQ(f.width, width) << "field " << f.field;
        int64_t v = 0;
        // Going through a signed type of the reported width keeps the sign: the two bytes of -1
        // become -1, where copying them straight into the zeroed v would give 65535.
        if (width == 2) { int16_t n; std::memcpy(&n, raw, 2); v = n; }
        else if (width == 4) { int32_t n; std::memcpy(&n, raw, 4); v = n; }
        else std::memcpy(&v, raw, 8);
        EXPECT_EQ(Attribute(s, col, f.field), v) << "column " << col << " field " << f.field;
      }
      for (SQLSMALLINT field : kTextFields) {
        SQLWCHAR buf[200] = {};
        SQLINTEGER bytes = -1;
        ASSERT_EQ(SQL_SUCCESS, SQLGetDescFieldW(ird, col, field, buf, sizeof buf, &bytes))
            << "column " << col << " field " << field << ": " << DescDiag(ird);
        EXPECT_EQ(TextAttribute(s, col, field), Narrow(buf)) << "column " << col << " field " << field;
        // The reported length is in bytes without the terminator: the three characters of "sdt"
        // give 6.
        EXPECT_EQ(SQLINTEGER(2 * Narrow(buf).size()), bytes);
      }
      SQLWCHAR name[64] = {};
      SQLSMALLINT nameLength = -1, type = 0, subtype = -1, precision = -1, scale = -1,
                  nullable = -1;
      SQLLEN len = -1;
      // Here the name's capacity, 64, and its returned length count characters, unlike the byte
      // counts of SQLGetDescFieldW.
      ASSERT_EQ(SQL_SUCCESS, SQLGetDescRecW(ird, col, name, 64, &nameLength, &type, &subtype, &len,
                                            &precision, &scale, &nullable))
          << DescDiag(ird);
      EXPECT_EQ(TextAttribute(s, col, SQL_DESC_NAME), Narrow(name));
      EXPECT_EQ(SQLSMALLINT(Narrow(name).size()), nameLength);
      EXPECT_EQ(Attribute(s, col, SQL_DESC_TYPE), type) << col;
      // The subtype is compared with the descriptor's own field, not with a column attribute.
      SQLSMALLINT code = -1;
      SQLGetDescFieldW(ird, col, SQL_DESC_DATETIME_INTERVAL_CODE, &code, 0, nullptr);
      EXPECT_EQ(code, subtype) << col;
      // Length is the octet length (int 4, numeric(18,4) 20, datetime 16, float 8).
      EXPECT_EQ(Attribute(s, col, SQL_DESC_OCTET_LENGTH), len) << col;
      EXPECT_EQ(Attribute(s, col, SQL_DESC_PRECISION), precision) << col;
      EXPECT_EQ(Attribute(s, col, SQL_DESC_SCALE), scale) << col;
      EXPECT_EQ(Attribute(s, col, SQL_DESC_NULLABLE), nullable) << col;
    }
    // Beyond the columns: no data; a negative record: invalid descriptor index.
    SQLSMALLINT type = 0;
    // With eleven columns this asks for record 12, which is an end-of-data answer and not an
    // error.
    EXPECT_EQ(SQL_NO_DATA, SQLGetDescRecW(ird, count + 1, nullptr, 0, nullptr, &type, nullptr,
                                          nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(SQL_ERROR, SQLGetDescRecW(ird, -1, nullptr, 0, nullptr, &type, nullptr, nullptr,
                                        nullptr, nullptr, nullptr));
    EXPECT_EQ("07009", DescDiag(ird).substr(0, 5));
    EXPECT_EQ(SQL_NO_DATA, SQLGetDescFieldW(ird, count + 1, SQL_DESC_NAME, nullptr, 0, nullptr));
    // Date/time columns: the digits of their fractional seconds.
    EXPECT_EQ(3, Attribute(s, 5, SQL_DESC_PRECISION));
    // Column 6 is the smalldatetime, which keeps no fractional seconds; the datetime in column 5
    // keeps three digits.
    EXPECT_EQ(0, Attribute(s, 6, SQL_DESC_PRECISION));
  }
};

// The table stays empty: the descriptor depends on the result's columns, not on any row.
TEST_P(IrdFields, AfterExecution) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec(stmt_, "select * from t"))) << Diag(stmt_);
  ExpectIrdMatchesColumnAttributes(stmt_);
}

// Nothing here executes the statement, so the column descriptions must be available from the
// prepare alone.
TEST_P(IrdFields, AfterPrepareWithoutExecution) {
  ASSERT_EQ(SQL_SUCCESS, Prepare(stmt_, "select * from t")) << Diag(stmt_);
  ExpectIrdMatchesColumnAttributes(stmt_);
}

// Test names allow only letters, digits and underscores, so the label is mapped to a suffix: '7'
// as its fifth character gives Tds70, anything else Tds42. Suffixes must be unique, so another
// protocol needs its own.
INSTANTIATE_TEST_SUITE_P(Protocols, IrdFields, ::testing::ValuesIn(kProtocols),
                         [](const auto& info) { return std::string(info.param.label[4] == '7' ? "Tds70" : "Tds42"); });

}  // namespace
