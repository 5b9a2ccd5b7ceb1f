// Which C types a column of each TDS type may be read into: the pairs a
// conversion cannot serve give 07006 before any byte is read, C types the
// driver does not know give HYC00.
#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include "driver/messages/message_numbers.h"
#include "driver/stmt/column_data.h"
#include "driver/tds/column_info.h"
#include "tests/unit/statement_test_support.h"

namespace {

enum : uint16_t { kOk = 0, kNo = kMsgConvNotSupported, kUnknown = kMsgNotSupportedByServer };

struct Pair {
  uint8_t tds;
  int cType;  // internal code: dates 9..11, intervals 13..25
  uint16_t expected;
};

TEST(TypeConversionTable, AllowedAndRefusedPairs) {
  const Pair cases[] = {
      // Text and binary targets take every column.
      {kTdsImage, SQL_C_CHAR, kOk}, {kTdsDateTime, SQL_C_WCHAR, kOk}, {kTdsGuid, SQL_C_BINARY, kOk},
      {kTdsBigVarBinary, SQL_C_DEFAULT, kOk},
      // Numbers: not from binary or date/time columns.
      {kTdsBigVarBinary, SQL_C_LONG, kNo}, {kTdsVarBinary, SQL_C_SLONG, kNo}, {kTdsImage, SQL_C_NUMERIC, kNo},
      {kTdsBinary, SQL_C_DOUBLE, kNo}, {kTdsBigBinary, SQL_C_BIT, kNo}, {kTdsDateTimN, SQL_C_SBIGINT, kNo},
      {kTdsDateTim4, SQL_C_UTINYINT, kNo}, {kTdsDateTime, SQL_C_FLOAT, kNo},
      {kTdsNVarChar, SQL_C_LONG, kOk}, {kTdsNumericN, SQL_C_NUMERIC, kOk}, {kTdsFltN, SQL_C_USHORT, kOk},
      {kTdsBitN, SQL_C_STINYINT, kOk}, {kTdsMoneyN, SQL_C_UBIGINT, kOk}, {kTdsIntN, SQL_BIGINT, kOk},
      // Dates: from text and date/time columns only.
      {kTdsDateTimN, SQL_C_TIMESTAMP, kOk}, {kTdsBigVarChar, SQL_C_DATE, kOk}, {kTdsNChar, SQL_C_TIME, kOk},
      {kTdsIntN, SQL_C_DATE, kNo}, {kTdsBigVarBinary, SQL_C_TIMESTAMP, kNo}, {kTdsFlt8, SQL_C_TIME, kNo},
      // Single-field intervals: exact numbers and text.
      {kTdsInt4, 15, kOk}, {kTdsDecimalN, 13, kOk}, {kTdsMoney4, 18, kOk}, {kTdsText, 16, kOk},
      {kTdsFltN, 15, kNo}, {kTdsBitN, 14, kNo}, {kTdsDateTimN, 17, kNo},
      // Multi-field intervals: text only.
      {kTdsVarChar, 22, kOk}, {kTdsNText, 19, kOk}, {kTdsIntN, 22, kNo}, {kTdsNumericN, 25, kNo},
      // GUID: text and GUID columns.
      {kTdsGuid, SQL_C_GUID, kOk}, {kTdsChar, SQL_C_GUID, kOk}, {kTdsBigBinary, SQL_C_GUID, kNo},
      {kTdsInt4, SQL_C_GUID, kNo},
      // Codes outside the table.
      {kTdsIntN, 12345, kUnknown}, {kTdsVarChar, 26, kUnknown}, {kTdsVarChar, 0, kUnknown},
  };
  for (const Pair& p : cases)
    EXPECT_EQ(p.expected, CheckTypeConversion(p.tds, p.cType)) << "tds " << int(p.tds) << " c " << p.cType;
}

class DefaultCType : public StatementFixture {};

// SQL_C_DEFAULT by the column's SQL type (internal codes) and precision.
TEST_F(DefaultCType, ByTheColumnsType) {
  struct Case {
    int16_t sqlType, precision, scale;
    bool ansi, timeAsTime;
    int16_t expected;
    bool narrowWide = false;  // EnableSQLWCHAR=0: wide columns described as character types
  } cases[] = {
      {SQL_NUMERIC, 19, 0, false, false, SQL_C_CHAR},  // a bigint on an older protocol is a NUMERIC
      {SQL_GUID, 36, 0, false, false, SQL_C_GUID},
      {SQL_TYPE_DATE, 10, 0, false, false, SQL_C_DATE},
      {SQL_TYPE_TIMESTAMP, 27, 7, false, false, SQL_C_TIMESTAMP},
      {SQL_WCHAR, 10, 0, false, false, SQL_C_CHAR, true},
      {SQL_NUMERIC, 19, 2, false, false, SQL_C_CHAR},
      {SQL_DECIMAL, 19, 0, false, false, SQL_C_CHAR},
      {SQL_INTEGER, 10, 0, false, false, SQL_C_SLONG},
      {SQL_DATE, 10, 0, false, false, SQL_C_DATE},
      {SQL_TIME, 16, 3, false, false, SQL_C_TIMESTAMP},
      {SQL_TIME, 16, 3, false, true, SQL_C_TIME},
      {SQL_TIMESTAMP, 23, 3, false, false, SQL_C_TIMESTAMP},
      {SQL_WVARCHAR, 10, 0, false, false, SQL_C_WCHAR},
      {SQL_WVARCHAR, 10, 0, true, false, SQL_C_CHAR},
      {SQL_WLONGVARCHAR, 10, 0, true, false, SQL_C_CHAR},
      {-150, 10, 0, false, false, SQL_C_CHAR},  // outside the table
  };
  for (const Case& c : cases) {
    ColumnInfo col{};
    col.head.type = c.sqlType;
    col.head.length = c.precision;
    col.head.scale = c.scale;
    Conn()->applicationIsAnsi = c.ansi ? 1 : 0;
    Conn()->fetchTimeWithFractionAsTime = c.timeAsTime ? 1 : 0;
    Conn()->enableSqlWchar = c.narrowWide ? 0 : 1;
    EXPECT_EQ(c.expected, ColumnDefaultCType(Conn(), col)) << "sql type " << c.sqlType;
  }
}

}  // namespace
