// Column values into typed application buffers through unixODBC against the
// emulator, on TDS 7.0 and 4.2: NUMERIC targets take their precision and
// scale from the row descriptor (never from the buffer's old bytes),
// SQL_ARD_TYPE, the typed SQL_C_DEFAULT, interval targets, the conversions
// the type table refuses, SQLGetData on a forward-only block cursor, and
// SQLGetData giving what a binding gives.
#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::kProtocols;
using marl::test::Protocol;

// The magnitude of a numeric structure (fits 64 bits in these tests).
int64_t Magnitude(const SQL_NUMERIC_STRUCT& n) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | n.val[i];
  return n.sign == 1 ? int64_t(v) : -int64_t(v);
}

class ColumnData : public ::testing::TestWithParam<Protocol> {
 protected:
  ColumnData() : emu_(GetParam().args) {}
  void SetUp() override { Open(""); }
  void Open(const std::string& keywords) {
    session_.Close();
    session_.Open(emu_.ConnectionString("marl27", keywords));
    ASSERT_TRUE(session_.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, session_.dbc);
  }
  SQLHSTMT stmt() { return session_.stmt; }
  std::string Diag() { return session_.Diag(); }
  std::string State() { return session_.State(); }
  // Runs the query and fetches its first row.
  void Row(const std::string& sql) {
    SQLFreeStmt(stmt(), SQL_CLOSE);
    ASSERT_TRUE(SQL_SUCCEEDED(session_.Exec(sql))) << sql << ": " << Diag();
    ASSERT_TRUE(SQL_SUCCEEDED(SQLFetch(stmt()))) << sql << ": " << Diag();
  }
  SQLHDESC Ard() {
    SQLHDESC ard = SQL_NULL_HDESC;
    SQLGetStmtAttr(stmt(), SQL_ATTR_APP_ROW_DESC, &ard, 0, nullptr);
    return ard;
  }
  // Sets a row-descriptor record's type, precision and scale, as an
  // application does before reading with SQL_ARD_TYPE or binding NUMERIC.
  void SetArdNumeric(SQLSMALLINT column, SQLSMALLINT type, SQLSMALLINT precision, SQLSMALLINT scale,
                     SQLSMALLINT precisionField = SQL_DESC_PRECISION) {
    SQLHDESC ard = Ard();
    ASSERT_EQ(SQL_SUCCESS, SQLSetDescField(ard, column, SQL_DESC_TYPE, reinterpret_cast<SQLPOINTER>(intptr_t(type)), 0));
    ASSERT_EQ(SQL_SUCCESS,
              SQLSetDescField(ard, column, precisionField, reinterpret_cast<SQLPOINTER>(intptr_t(precision)), 0));
    ASSERT_EQ(SQL_SUCCESS, SQLSetDescField(ard, column, SQL_DESC_SCALE, reinterpret_cast<SQLPOINTER>(intptr_t(scale)), 0));
  }

  marl::test::Emulator emu_;
  marl::test::Session session_;
};

TEST_P(ColumnData, NumericTargetsTakeThePrecisionAndScaleOfTheDescriptor) {
  const std::string sql = "select cast(12.34 as decimal(5,2)), cast(-7 as int), cast(123.456 as decimal(9,3))";
  // Bound: SQLBindCol sets (38, 0); whatever the buffer held before does not count.
  for (uint8_t fill : {uint8_t(0x00), uint8_t(0xEE), uint8_t(0x05)}) {
    SCOPED_TRACE(int(fill));
    SQL_NUMERIC_STRUCT n;
    std::memset(&n, fill, sizeof n);
    SQLLEN ind = 0;
    SQLFreeStmt(stmt(), SQL_UNBIND);
    ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt(), 1, SQL_C_NUMERIC, &n, sizeof n, &ind));
    SQLFreeStmt(stmt(), SQL_CLOSE);
    ASSERT_EQ(SQL_SUCCESS, session_.Exec(sql)) << Diag();
    EXPECT_EQ(SQL_SUCCESS_WITH_INFO, SQLFetch(stmt()));
    EXPECT_EQ("01S07", State());
    EXPECT_EQ(38, n.precision);
    EXPECT_EQ(0, n.scale);
    EXPECT_EQ(12, Magnitude(n));
    EXPECT_EQ(SQLLEN(sizeof n), ind);
  }
  // Bound with the precision and scale set in the row descriptor.
  SQL_NUMERIC_STRUCT n;
  std::memset(&n, 0xEE, sizeof n);
  SQLLEN ind = 0;
  SQLFreeStmt(stmt(), SQL_UNBIND);
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt(), 3, SQL_C_NUMERIC, &n, sizeof n, &ind));
  SetArdNumeric(3, SQL_C_NUMERIC, 10, 4);
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescField(Ard(), 3, SQL_DESC_DATA_PTR, &n, 0));
  SQLFreeStmt(stmt(), SQL_CLOSE);
  ASSERT_EQ(SQL_SUCCESS, session_.Exec(sql)) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt())) << Diag();
  EXPECT_EQ(10, n.precision);
  EXPECT_EQ(4, n.scale);
  EXPECT_EQ(1234560, Magnitude(n));
  // A precision the value does not fit: 22003 for the row.
  SetArdNumeric(3, SQL_C_NUMERIC, 3, 1);
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescField(Ard(), 3, SQL_DESC_DATA_PTR, &n, 0));
  SQLFreeStmt(stmt(), SQL_CLOSE);
  ASSERT_EQ(SQL_SUCCESS, session_.Exec(sql)) << Diag();
  EXPECT_EQ(SQL_ERROR, SQLFetch(stmt()));
  EXPECT_EQ("22003", State());
  SQLFreeStmt(stmt(), SQL_UNBIND);

  // SQLGetData: SQL_C_NUMERIC is (38, 0) whatever the buffer holds;
  // SQL_ARD_TYPE reads with the record's precision and scale.
  Row(sql);
  std::memset(&n, 0x05, sizeof n);
  ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt(), 2, SQL_C_NUMERIC, &n, sizeof n, &ind)) << Diag();
  EXPECT_EQ(38, n.precision);
  EXPECT_EQ(0, n.scale);
  EXPECT_EQ(-7, Magnitude(n));
  SetArdNumeric(3, SQL_C_NUMERIC, 12, 5);
  std::memset(&n, 0, sizeof n);
  ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt(), 3, SQL_ARD_TYPE, &n, sizeof n, &ind)) << Diag();
  EXPECT_EQ(12, n.precision);
  EXPECT_EQ(5, n.scale);
  EXPECT_EQ(12345600, Magnitude(n));
}

TEST_P(ColumnData, ArdTypeNeedsARecord) {
  Row("select 1, 2");
  SQLINTEGER v = 0;
  SQLLEN ind = 0;
  EXPECT_EQ(SQL_ERROR, SQLGetData(stmt(), 2, SQL_ARD_TYPE, &v, 0, &ind));
  EXPECT_EQ("07009", State());
  // A record of another type reads the value as that type.
  SetArdNumeric(2, SQL_C_CHAR, 0, 0, SQL_DESC_LENGTH);
  char text[8] = {};
  ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt(), 2, SQL_ARD_TYPE, text, sizeof text, &ind)) << Diag();
  EXPECT_STREQ("2", text);
}

TEST_P(ColumnData, DefaultTargetFollowsTheColumnType) {
  struct Case {
    const char* expr;
    SQLLEN length;  // what SQL_C_DEFAULT writes
    const char* bytes;  // the value's first bytes as the C type holds them
  } cases[] = {
      {"cast(5 as bigint)", 1, "5"},  // sent as NUMERIC(19,0), described so: text
      {"cast(-2 as int)", 4, "\xfe\xff\xff\xff"},
      {"cast(3 as smallint)", 2, "\x03\0"},
      {"cast(12.5 as decimal(5,2))", 5, "12.50"},
      {"cast('2001-02-03 04:05:06' as datetime)", 16, "\xd1\x07\x02\0\x03\0\x04\0\x05\0\x06\0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    Row(std::string("select ") + c.expr);
    unsigned char buf[64] = {};
    SQLLEN len = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt(), 1, SQL_C_DEFAULT, buf, sizeof buf, &len))) << Diag();
    EXPECT_EQ(c.length, len);
    EXPECT_EQ(0, std::memcmp(buf, c.bytes, std::min<size_t>(std::strlen(c.bytes) ? size_t(c.length) : 0, 12)));
    // Bound with SQL_C_DEFAULT: the same type, and arrays step by its size.
    unsigned char bound[2][64] = {};
    SQLLEN lengths[2] = {};
    SQLFreeStmt(stmt(), SQL_CLOSE);
    ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt(), 1, SQL_C_DEFAULT, bound, 64, lengths));
    ASSERT_TRUE(SQL_SUCCEEDED(session_.Exec(std::string("select ") + c.expr))) << Diag();
    ASSERT_TRUE(SQL_SUCCEEDED(SQLFetch(stmt()))) << Diag();
    EXPECT_EQ(c.length, lengths[0]);
    EXPECT_EQ(0, std::memcmp(bound[0], buf, size_t(c.length)));
    SQLFreeStmt(stmt(), SQL_UNBIND);
  }
}

TEST_P(ColumnData, IntervalTargetsFromNumbersAndText) {
  Row("select 7, 123, 'INTERVAL ''3 04:05:06.5'' DAY TO SECOND', -15");
  SQL_INTERVAL_STRUCT iv;
  SQLLEN len = 0;
  std::memset(&iv, 0xEE, sizeof iv);
  ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt(), 1, SQL_C_INTERVAL_DAY, &iv, sizeof iv, &len)) << Diag();
  EXPECT_EQ(SQL_IS_DAY, iv.interval_type);
  EXPECT_EQ(SQL_FALSE, iv.interval_sign);
  EXPECT_EQ(7u, iv.intval.day_second.day);
  EXPECT_EQ(0u, iv.intval.day_second.hour);
  EXPECT_EQ(SQLLEN(sizeof iv), len);
  // The default leading precision is 2: three digits do not fit.
  EXPECT_EQ(SQL_ERROR, SQLGetData(stmt(), 2, SQL_C_INTERVAL_HOUR, &iv, sizeof iv, &len));
  EXPECT_EQ("22015", State());
  std::memset(&iv, 0, sizeof iv);
  ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt(), 3, SQL_C_INTERVAL_DAY_TO_SECOND, &iv, sizeof iv, &len)) << Diag();
  EXPECT_EQ(SQL_IS_DAY_TO_SECOND, iv.interval_type);
  EXPECT_EQ(3u, iv.intval.day_second.day);
  EXPECT_EQ(4u, iv.intval.day_second.hour);
  EXPECT_EQ(5u, iv.intval.day_second.minute);
  EXPECT_EQ(6u, iv.intval.day_second.second);
  EXPECT_EQ(500000000u, iv.intval.day_second.fraction);
  ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt(), 4, SQL_C_INTERVAL_MONTH, &iv, sizeof iv, &len)) << Diag();
  EXPECT_EQ(SQL_IS_MONTH, iv.interval_type);
  EXPECT_EQ(SQL_TRUE, iv.interval_sign);
  EXPECT_EQ(15u, iv.intval.year_month.month);

  // A leading precision of 3 in the row descriptor: bound and SQL_ARD_TYPE.
  SQL_INTERVAL_STRUCT bound;
  SQLLEN ind = 0;
  SQLFreeStmt(stmt(), SQL_CLOSE);
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt(), 2, SQL_C_INTERVAL_HOUR, &bound, sizeof bound, &ind));
  SetArdNumeric(2, SQL_INTERVAL_HOUR, 3, 0, SQL_DESC_DATETIME_INTERVAL_PRECISION);
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescField(Ard(), 2, SQL_DESC_DATA_PTR, &bound, 0));
  ASSERT_EQ(SQL_SUCCESS, session_.Exec("select 7, 123")) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt())) << Diag();
  EXPECT_EQ(SQL_IS_HOUR, bound.interval_type);
  EXPECT_EQ(123u, bound.intval.day_second.hour);
  SQLFreeStmt(stmt(), SQL_UNBIND);
  SQLFreeStmt(stmt(), SQL_CLOSE);
  Row("select 7, 123");
  SetArdNumeric(2, SQL_INTERVAL_HOUR, 3, 0, SQL_DESC_DATETIME_INTERVAL_PRECISION);
  std::memset(&iv, 0, sizeof iv);
  ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt(), 2, SQL_ARD_TYPE, &iv, sizeof iv, &len)) << Diag();
  EXPECT_EQ(123u, iv.intval.day_second.hour);
}

TEST_P(ColumnData, ConversionsTheTypeTableRefusesGive07006) {
  struct Case {
    const char* expr;
    SQLSMALLINT cType;
    bool allowed;
  } cases[] = {
      {"0x0102", SQL_C_LONG, false},
      {"0x0102", SQL_C_DOUBLE, false},
      {"cast('2001-02-03' as datetime)", SQL_C_SLONG, false},
      {"7", SQL_C_TYPE_TIMESTAMP, false},
      {"cast(1.5 as float)", SQL_C_INTERVAL_DAY, false},
      {"7", SQL_C_INTERVAL_DAY_TO_HOUR, false},
      {"7", SQL_C_GUID, false},
      {"'12'", SQL_C_LONG, true},
      {"'INTERVAL ''2'' YEAR'", SQL_C_INTERVAL_YEAR, true},
      {"0x0102", SQL_C_BINARY, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " as " + std::to_string(c.cType));
    unsigned char buf[64];
    SQLLEN ind = 0;
    Row(std::string("select ") + c.expr);
    const SQLRETURN got = SQLGetData(stmt(), 1, c.cType, buf, sizeof buf, &ind);
    if (c.allowed) {
      EXPECT_TRUE(SQL_SUCCEEDED(got)) << Diag();
      continue;
    }
    EXPECT_EQ(SQL_ERROR, got);
    EXPECT_EQ("07006", State());
    // Bound: the row fails with the same state.
    SQLFreeStmt(stmt(), SQL_CLOSE);
    ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt(), 1, c.cType, buf, sizeof buf, &ind));
    ASSERT_EQ(SQL_SUCCESS, session_.Exec(std::string("select ") + c.expr)) << Diag();
    EXPECT_EQ(SQL_ERROR, SQLFetch(stmt()));
    EXPECT_EQ("07006", State());
    SQLFreeStmt(stmt(), SQL_UNBIND);
  }
}

TEST_P(ColumnData, GetDataRefusedOnAForwardOnlyBlockCursor) {
  SQLINTEGER values[2] = {};
  SQLLEN ind[2] = {};
  ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(stmt(), SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(2), 0));
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt(), 1, SQL_C_SLONG, values, 0, ind));
  ASSERT_EQ(SQL_SUCCESS, session_.Exec("select 1, 10 union all select 2, 20")) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt())) << Diag();
  EXPECT_EQ(2, values[1]);
  SQLINTEGER v = 0;
  EXPECT_EQ(SQL_ERROR, SQLGetData(stmt(), 2, SQL_C_SLONG, &v, 0, ind));
  EXPECT_EQ("01S01", State());
}

// Nullable CHAR and BINARY columns arrive at their full size on both
// protocols (TDS 4.2 sends them as VARCHAR / VARBINARY without the padding).
TEST_P(ColumnData, FixedLengthColumnsArrivePadded) {
  ASSERT_EQ(SQL_SUCCESS, session_.Exec("create table pad (c char(10) null, b binary(4) null, v varchar(10) null)"))
      << Diag();
  ASSERT_EQ(SQL_SUCCESS, session_.Exec("insert into pad values ('abc', 0x01, 'x')")) << Diag();
  char c[16] = {}, v[16] = {};
  unsigned char b[8] = {};
  SQLLEN cl = 0, bl = 0, vl = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt(), 1, SQL_C_CHAR, c, sizeof c, &cl));
  ASSERT_EQ(SQL_SUCCESS, session_.Exec("select c, b, v from pad")) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt())) << Diag();
  EXPECT_STREQ("abc       ", c);
  EXPECT_EQ(10, cl);
  // Read piece by piece with SQLGetData after the bound read.
  ASSERT_EQ(SQL_SUCCESS_WITH_INFO, SQLGetData(stmt(), 2, SQL_C_BINARY, b, 3, &bl));
  EXPECT_EQ(4, bl);
  ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt(), 2, SQL_C_BINARY, b + 3, 3, &bl));
  EXPECT_EQ(1, bl);
  EXPECT_EQ(0, std::memcmp(b, "\x01\0\0\0", 4));
  ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt(), 3, SQL_C_CHAR, v, sizeof v, &vl));
  EXPECT_STREQ("x", v);
  SQLFreeStmt(stmt(), SQL_UNBIND);
}

// PadVarbinary pads a VARBINARY value with zero bytes to its column's size
// (or the target's, when smaller); an empty TEXT value is empty, not NULL,
// on both protocols (NULL is a value without a text pointer).
TEST_P(ColumnData, PaddedVarbinaryAndEmptyText) {
  for (const char* keywords : {"", "PadVarbinary=1;"}) {
    SCOPED_TRACE(keywords);
    Open(keywords);
    const bool pad = keywords[0] != 0;
    session_.Exec("drop table pv");
    ASSERT_EQ(SQL_SUCCESS, session_.Exec("create table pv (b varbinary(6) null, t text null)")) << Diag();
    ASSERT_EQ(SQL_SUCCESS, session_.Exec("insert into pv values (0x0102, '')")) << Diag();
    Row("select b, t from pv");
    unsigned char b[16];
    std::memset(b, 0xEE, sizeof b);
    SQLLEN bl = 0, tl = 0;
    ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt(), 1, SQL_C_BINARY, b, sizeof b, &bl)) << Diag();
    EXPECT_EQ(pad ? 6 : 2, bl);
    EXPECT_EQ(0, std::memcmp(b, pad ? "\x01\x02\0\0\0\0\xEE" : "\x01\x02\xEE", pad ? 7 : 3));
    char t[8] = "x";
    ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt(), 2, SQL_C_CHAR, t, sizeof t, &tl)) << Diag();
    // An empty text is not NULL on either protocol.
    EXPECT_EQ(0, tl);
    EXPECT_STREQ("", t);
    // As text the padding shows as zero digits, up to the target's room.
    Row("select b from pv");
    char hex[8] = {};
    SQLLEN hl = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt(), 1, SQL_C_CHAR, hex, sizeof hex, &hl))) << Diag();
    EXPECT_STREQ(pad ? "0102000" : "0102", hex);
  }
}

// A row of the common types read both ways: each column bound, and again
// by SQLGetData into a buffer of the same type and size, which gives the
// same bytes and length once and SQL_NO_DATA after that; a text that does
// not fit still comes in pieces. Both wide-character forms.
TEST_P(ColumnData, GetDataGivesWhatTheBindingGivesOnce) {
  struct Target {
    SQLSMALLINT cType;
    SQLLEN size;
  };
  const Target targets[] = {{SQL_C_SLONG, 4},          {SQL_C_SBIGINT, 8}, {SQL_C_DOUBLE, 8},
                            {SQL_C_CHAR, 32},          {SQL_C_TYPE_TIMESTAMP, 16},
                            {SQL_C_CHAR, 41},          {SQL_C_WCHAR, 124}, {SQL_C_BINARY, 16}};
  constexpr int kColumns = 8;
  for (int utf16 : {0, 1}) {
    SCOPED_TRACE(utf16 ? "UTF-16 wide buffers" : "UTF-8 wide buffers");
    Open("");
    if (utf16) {
      ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttr(session_.dbc, 1061, reinterpret_cast<SQLPOINTER>(1), SQL_IS_INTEGER));
    }
    std::vector<std::vector<unsigned char>> bound(kColumns);
    SQLLEN boundLength[kColumns] = {};
    for (int c = 0; c < kColumns; ++c) {
      bound[size_t(c)].assign(size_t(targets[c].size), 0xEE);
      ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt(), SQLUSMALLINT(c + 1), targets[c].cType, bound[size_t(c)].data(),
                                        targets[c].size, &boundLength[c]));
    }
    ASSERT_EQ(SQL_SUCCESS, session_.Exec("EXEC tds_bench_result 3,'int,bigint,float,decimal(18,4),datetime,"
                                         "varchar(40),nvarchar(40),varbinary(16)'"))
        << Diag();
    for (int r = 0; r < 2; ++r) {
      ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt())) << Diag();
      for (int c = 0; c < kColumns; ++c) {
        SCOPED_TRACE("row " + std::to_string(r) + " column " + std::to_string(c + 1));
        std::vector<unsigned char> got(size_t(targets[c].size), 0xEE);
        SQLLEN length = -99;
        ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt(), SQLUSMALLINT(c + 1), targets[c].cType, got.data(),
                                          targets[c].size, &length))
            << Diag();
        EXPECT_EQ(boundLength[c], length);
        EXPECT_EQ(bound[size_t(c)], got);
        EXPECT_EQ(SQL_NO_DATA, SQLGetData(stmt(), SQLUSMALLINT(c + 1), targets[c].cType, got.data(),
                                          targets[c].size, &length));
      }
    }
    // The third row's text into a buffer it does not fit: in pieces.
    ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt())) << Diag();
    char piece[16];
    SQLLEN length = 0;
    std::string text;
    SQLRETURN rc;
    while ((rc = SQLGetData(stmt(), 6, SQL_C_CHAR, piece, sizeof piece, &length)) == SQL_SUCCESS_WITH_INFO) {
      EXPECT_EQ("01004", State());
      text += piece;
    }
    ASSERT_EQ(SQL_SUCCESS, rc) << Diag();
    text += piece;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bound[5].data()), size_t(boundLength[5])), text);
    EXPECT_EQ(SQL_NO_DATA, SQLGetData(stmt(), 6, SQL_C_CHAR, piece, sizeof piece, &length));
    SQLFreeStmt(stmt(), SQL_CLOSE);
    SQLFreeStmt(stmt(), SQL_UNBIND);
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, ColumnData, ::testing::ValuesIn(kProtocols),
                         [](const ::testing::TestParamInfo<Protocol>& info) {
                           return std::string(info.param.label).substr(4, 1) == "7" ? "Tds70" : "Tds42";
                         });

}  // namespace

namespace {

// The diagnostic header fields that describe the statement that ran last.
class StatementDiagFields : public marl::test::ConnectedStatement {
 protected:
  std::string Function(SQLINTEGER* code) {
    SQLWCHAR text[64] = {};
    SQLSMALLINT length = 0;
    EXPECT_EQ(SQL_SUCCESS, SQLGetDiagFieldW(SQL_HANDLE_STMT, stmt_, 0, SQL_DIAG_DYNAMIC_FUNCTION_CODE, code, 0, nullptr));
    EXPECT_EQ(SQL_SUCCESS,
              SQLGetDiagFieldW(SQL_HANDLE_STMT, stmt_, 0, SQL_DIAG_DYNAMIC_FUNCTION, text, sizeof text, &length));
    return marl::test::Narrow(text, size_t(length) / sizeof(SQLWCHAR));
  }
  SQLLEN CursorRows() {
    SQLLEN rows = -2;
    EXPECT_EQ(SQL_SUCCESS, SQLGetDiagFieldW(SQL_HANDLE_STMT, stmt_, 0, SQL_DIAG_CURSOR_ROW_COUNT, &rows, 0, nullptr));
    return rows;
  }
};

TEST_F(StatementDiagFields, DynamicFunctionAndCursorRowCount) {
  ASSERT_EQ(SQL_SUCCESS, Exec("create table df (i int)")) << Diag();
  struct Case {
    const char* sql;
    const char* function;
    SQLINTEGER code;
  } cases[] = {
      {"insert into df values (1)", "INSERT", SQL_DIAG_INSERT},
      {"update df set i = 2", "UPDATE WHERE", SQL_DIAG_UPDATE_WHERE},
      {"delete from df", "DELETE WHERE", SQL_DIAG_DELETE_WHERE},
      {"select 1 union all select 2", "SELECT CURSOR", SQL_DIAG_SELECT_CURSOR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    SQLFreeStmt(stmt_, SQL_CLOSE);
    ASSERT_TRUE(SQL_SUCCEEDED(Exec(c.sql))) << Diag();
    while (SQLFetch(stmt_) == SQL_SUCCESS) {
    }
    SQLINTEGER code = -1;
    EXPECT_EQ(c.function, Function(&code));
    EXPECT_EQ(c.code, code);
  }
  // Without an open result set the cursor row count is -1; with one it is
  // the count as far as it is known (-1 for rows still streaming in).
  SQLFreeStmt(stmt_, SQL_CLOSE);
  EXPECT_EQ(-1, CursorRows());
  ASSERT_EQ(SQL_SUCCESS, Exec("select 1 union all select 2")) << Diag();
  EXPECT_EQ(-1, CursorRows());
}

}  // namespace
