// SQLBindCol, SQLBindParameter, SQLSetDescRec, SQLCopyDesc, explicit
// descriptors and the record-type defaults.
#include <cstring>

#include "driver/stmt/binding.h"
#include "statement_test_support.h"

namespace {

// One row of the table below: an application's type number and the head fields that SetRecordType
// must leave behind for it.
struct TypeDefaults {
  int type;  // ODBC type number as the application gives it
  int16_t code, length, scale, intervalCode;
};

}  // namespace

// The internal code differs from the ODBC number for dates and intervals. SQL_C_TYPE_DATE is 91
// and becomes 9, while SQL_C_INTERVAL_HOUR_TO_MINUTE is 111 and becomes 23. The interval code
// keeps the part lost that way: 1 for the date, 11 for hour to minute.
TEST(RecordType, DefaultsFollowTheType) {
  const TypeDefaults cases[] = {
      {SQL_C_CHAR, 1, 1, 0, 0},
      {SQL_C_NUMERIC, 2, 38, 0, 0},
      {SQL_FLOAT, 6, 53, 0, 0},
      {SQL_C_FLOAT, 7, 24, 0, 0},
      {SQL_C_TYPE_DATE, 9, 0, 0, 1},
      {SQL_C_TYPE_TIMESTAMP, 11, 0, 6, 3},
      {SQL_C_INTERVAL_YEAR, 13, 2, 0, 1},
      {SQL_C_INTERVAL_SECOND, 18, 2, 6, 6},
      {SQL_C_INTERVAL_HOUR_TO_MINUTE, 23, 2, 0, 11},
      {SQL_C_INTERVAL_MINUTE_TO_SECOND, 25, 2, 6, 13},
      {SQL_C_GUID, -11, 16, 0, 0},
      {SQL_C_SLONG, -16, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Each row starts from its own record, so nothing left by one type can satisfy the checks of
    // the next.
    AppDescRecord r = FreshAppRecord();
    // No row expects a 9 in scale or interval code. The zeros in the table therefore prove that
    // SetRecordType overwrites both fields instead of leaving them alone.
    r.head.scale = 9;
    r.head.intervalCode = 9;
    SetRecordType(&r.head, ToInternalType(c.type));
    EXPECT_EQ(c.code, r.head.type) << c.type;
    EXPECT_EQ(c.length, r.head.length) << c.type;
    EXPECT_EQ(c.scale, r.head.scale) << c.type;
    EXPECT_EQ(c.intervalCode, r.head.intervalCode) << c.type;
  }
}

// Intervals depend on how many fields they have. A single-field interval such as day may go to an
// integer type but not to SQL_DOUBLE, while hour to second has no single number to give and is
// refused for SQL_INTEGER yet accepted for SQL_VARCHAR.
TEST(ParamPairs, PermittedCombinations) {
  struct Pair {
    // Both numbers may be the older, smaller ones: SQL_C_TYPE_DATE - 82 is 91 - 82 = 9, the same
    // value as SQL_C_DATE, and SQL_TYPE_TIMESTAMP - 82 is 93 - 82 = 11.
    int c, sql;
    bool ok;
  } pairs[] = {
      {SQL_C_CHAR, SQL_GUID, true},       {SQL_C_WCHAR, SQL_TYPE_TIMESTAMP - 82, true},
      {SQL_C_SLONG, SQL_VARCHAR, true},   {SQL_C_SLONG, SQL_BINARY, false},
      {SQL_C_DOUBLE, SQL_DECIMAL, true},  {SQL_C_TYPE_DATE - 82, SQL_INTEGER, false},
      {SQL_C_DATE, SQL_CHAR, true},       {SQL_C_GUID, SQL_GUID, true},
      {SQL_C_GUID, SQL_INTEGER, false},   {SQL_C_INTERVAL_DAY, SQL_SMALLINT, true},
      {SQL_C_INTERVAL_DAY, SQL_DOUBLE, false}, {SQL_C_INTERVAL_HOUR_TO_SECOND, SQL_VARCHAR, true},
      {SQL_C_INTERVAL_HOUR_TO_SECOND, SQL_INTEGER, false}, {SQL_C_BIT, SQL_LONGVARBINARY, false},
      {SQL_C_BINARY, SQL_WLONGVARCHAR, true}, {-19, SQL_CHAR, false},
  };
  // The pair is printed because the failing expression alone would not tell which row it came
  // from.
  for (const auto& p : pairs) EXPECT_EQ(p.ok, IsPermittedParamPair(p.c, p.sql)) << p.c << "/" << p.sql;
}

using Binding = StatementFixture;

// The count is the number of the highest bound column, not how many are bound, so unbinding takes
// it through 3, 3, 1 and 0.
TEST_F(Binding, UnbindingTheLastColumnTrimsTheCount) {
  SQLINTEGER v[3];
  SQLLEN ind[3];
  // Column numbers start at 1 and the arrays at 0, hence c - 1.
  for (SQLUSMALLINT c = 1; c <= 3; ++c)
    ASSERT_EQ(SQL_SUCCESS, SQLBindCol(hstmt_, c, SQL_C_SLONG, &v[c - 1], 4, &ind[c - 1]));
  DescriptorHandle* ard = &Stmt()->ard;
  EXPECT_EQ(3, DescRecordCount(ard));
  const AppDescRecord* r2 = AppRecordAt(ard, 2);
  EXPECT_EQ(&v[1], r2->dataPtr);
  // SQLBindCol has a single length-or-indicator argument, and it must fill both pointers of the
  // record.
  EXPECT_EQ(&ind[1], r2->indicatorPtr);
  EXPECT_EQ(&ind[1], r2->octetLengthPtr);
  EXPECT_EQ(4, r2->head.octetLength);

  // Unbinding a middle column leaves the count alone.
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(hstmt_, 2, SQL_C_SLONG, nullptr, 0, nullptr));
  EXPECT_EQ(3, DescRecordCount(ard));
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(hstmt_, 3, SQL_C_SLONG, nullptr, 0, nullptr));
  // Column 2 is already unbound, so removing column 3 makes the count fall past it, from 3
  // straight to 1.
  EXPECT_EQ(1, DescRecordCount(ard));
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(hstmt_, 1, SQL_C_SLONG, nullptr, 0, nullptr));
  EXPECT_EQ(0, DescRecordCount(ard));
  // Unbinding beyond the count is harmless.
  EXPECT_EQ(SQL_SUCCESS, SQLBindCol(hstmt_, 9, SQL_C_SLONG, nullptr, 0, nullptr));
}

// Column 1 is bound first; after the refused calls its record must still hold the original type
// and address. The call with type 1234 matters most, since it aims at column 1 itself.
TEST_F(Binding, ColumnBindingErrorsKeepThePreviousRecord) {
  SQLINTEGER v;
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(hstmt_, 1, SQL_C_SLONG, &v, 4, nullptr));
  // 4097 is one past the highest column number the driver takes, and the number is checked
  // although everything else in the call is valid.
  EXPECT_EQ(SQL_ERROR, SQLBindCol(hstmt_, 4097, SQL_C_SLONG, &v, 4, nullptr));
  EXPECT_EQ(20158, FirstMessage(hstmt_));
  // A C type ODBC does not define (HY003).
  EXPECT_EQ(SQL_ERROR, SQLBindCol(hstmt_, 1, 1234, &v, 4, nullptr));
  EXPECT_EQ(20968, FirstMessage(hstmt_));
  SQL_NUMERIC_STRUCT num;
  // A numeric binding whose precision is out of range is refused.
  AppDescRecord bad = FreshAppRecord();
  // SetRecordType gives a numeric record the precision 38, so the 39 set below is the first value
  // out of range.
  SetRecordType(&bad.head, SQL_C_NUMERIC);
  bad.dataPtr = &num;
  bad.head.length = 39;
  // The check returns the message number directly. The record is a local one, so neither the
  // statement nor its ARD is involved.
  EXPECT_EQ(20170, CheckNewAppRecord(bad));
  EXPECT_EQ(SQL_C_SLONG, AppRecordAt(&Stmt()->ard, 1)->head.type);
  EXPECT_EQ(&v, AppRecordAt(&Stmt()->ard, 1)->dataPtr);
}

// Column 0 is the bookmark and has its own record in the descriptor, outside the numbered ones.
// Fixed bookmarks accept SQL_C_BOOKMARK and variable ones SQL_C_VARBOOKMARK; the other kind is
// refused with 20115.
TEST_F(Binding, BookmarkColumnMustMatchTheBookmarkKind) {
  SQLBIGINT bm;
  SetStmtAttr(Stmt(), SQL_ATTR_USE_BOOKMARKS, SQL_UB_FIXED);
  EXPECT_EQ(SQL_ERROR, SQLBindCol(hstmt_, 0, SQL_C_BINARY, &bm, 8, nullptr));
  EXPECT_EQ(20115, FirstMessage(hstmt_));
  EXPECT_EQ(SQL_SUCCESS, SQLBindCol(hstmt_, 0, SQL_C_BOOKMARK, &bm, 8, nullptr));
  EXPECT_EQ(&bm, Stmt()->ard.bookmark.dataPtr);
  SetStmtAttr(Stmt(), SQL_ATTR_USE_BOOKMARKS, SQL_UB_VARIABLE);
  EXPECT_EQ(SQL_ERROR, SQLBindCol(hstmt_, 0, SQL_C_BOOKMARK, &bm, 8, nullptr));
  // SQL_C_VARBOOKMARK is the same number as SQL_C_BINARY, so this type was refused above and is
  // accepted now only because the statement attribute has changed.
  EXPECT_EQ(SQL_SUCCESS, SQLBindCol(hstmt_, 0, SQL_C_VARBOOKMARK, &bm, 8, nullptr));
  EXPECT_EQ(SQL_SUCCESS, SQLBindCol(hstmt_, 0, SQL_C_VARBOOKMARK, nullptr, 0, nullptr));
  EXPECT_EQ(nullptr, Stmt()->ard.bookmark.dataPtr);
  EXPECT_EQ(0, DescRecordCount(&Stmt()->ard));
}

// SQL_C_DEFAULT is resolved while binding: the APD record holds the C type that belongs to the SQL
// type, not the default marker.
TEST_F(Binding, DefaultValueTypeFollowsTheSqlType) {
  ServerIs(8);
  SQLINTEGER v;
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(hstmt_, 1, SQL_PARAM_INPUT, SQL_C_DEFAULT, SQL_INTEGER, 0,
                                          0, &v, 0, nullptr));
  EXPECT_EQ(SQL_C_SLONG, AppRecordAt(&Stmt()->apd, 1)->head.type);
  // This flag marks an ordinary SQLBindParameter call. A buffer length of -1 leads to
  // kBindSetParamForm instead, as a later test shows.
  EXPECT_EQ(kBindByParameter, AppRecordAt(&Stmt()->apd, 1)->bindFlags);
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(hstmt_, 2, SQL_PARAM_INPUT, SQL_C_DEFAULT, SQL_DOUBLE, 0,
                                          0, &v, 0, nullptr));
  EXPECT_EQ(SQL_C_DOUBLE, AppRecordAt(&Stmt()->apd, 2)->head.type);
  EXPECT_EQ(SQL_DOUBLE, ParamRecordAt(&Stmt()->ipd, 2)->head.type);  // kept as given, not as FLOAT
}

// The application counts characters and the IPD counts bytes. Ten characters are stored as 20, and
// SQLGetDescFieldW divides again, so the application reads back 10.
TEST_F(Binding, WideParameterLengthIsHeldInBytes) {
  ServerIs(8);
  SQLWCHAR buf[11];
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(hstmt_, 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 10,
                                          0, buf, sizeof buf, nullptr));
  EXPECT_EQ(20, ParamRecordAt(&Stmt()->ipd, 1)->head.length);
  SQLULEN length = 0;
  EXPECT_EQ(SQL_SUCCESS, SQLGetDescFieldW(&Stmt()->ipd, 1, SQL_DESC_LENGTH, &length, 0, nullptr));
  EXPECT_EQ(10u, length);
  // 4001 characters are 8002 bytes: beyond the server's limit.
  EXPECT_EQ(SQL_ERROR, SQLBindParameter(hstmt_, 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 4001,
                                        0, buf, sizeof buf, nullptr));
  EXPECT_EQ(20172, FirstMessage(hstmt_));
  // The refused call was for the same parameter, and the earlier definition must survive it with
  // its 20 bytes.
  EXPECT_EQ(20, ParamRecordAt(&Stmt()->ipd, 1)->head.length);
}

// Two refusals are told apart. A type that ODBC defines but this connection cannot take gives
// 20178; a number such as 1234 or 200, which is no SQL type, gives 20195.
TEST_F(Binding, SqlTypesTheConnectionCannotTakeAreRefused) {
  ServerIs(6, /*unicode=*/false);
  SQLINTEGER v;
  struct Case {
    int sqlType;
    int message;
  } cases[] = {
      {SQL_WVARCHAR, 20178},
      {SQL_GUID, 20178},
      {SQL_INTERVAL_DAY, 20178},
      {SQL_TYPE_DATE, 20178},
      {SQL_TYPE_TIME, 20178},
      {1234, 20195},
      {SQL_DATE, 20178},  // the ODBC 2 number of the date type
      {200, 20195},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SQL_ERROR, SQLBindParameter(hstmt_, 1, SQL_PARAM_INPUT, SQL_C_CHAR, c.sqlType, 10, 0,
                                          &v, 4, nullptr))
        << c.sqlType;
    EXPECT_EQ(c.message, FirstMessage(hstmt_)) << c.sqlType;
  }
  // The refused calls must not leave a half-made record that would raise the parameter count.
  EXPECT_EQ(0, DescRecordCount(&Stmt()->ipd));
  // Not permitted: an integer value for a binary column.
  EXPECT_EQ(SQL_ERROR, SQLBindParameter(hstmt_, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_BINARY, 10, 0,
                                        &v, 4, nullptr));
  EXPECT_EQ(20115, FirstMessage(hstmt_));
  // Parameter numbers start at 1. Unlike column 0 in SQLBindCol, parameter 0 has no special
  // meaning and gives 20158, as a column number beyond the limit does.
  EXPECT_EQ(SQL_ERROR, SQLBindParameter(hstmt_, 0, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                        &v, 4, nullptr));
  EXPECT_EQ(20158, FirstMessage(hstmt_));
}

TEST_F(Binding, DateAndTimeNeedANewServerWithReportDateTimeType) {
  SQLCHAR buf[40];
  // The third argument turns date and time reporting on, so the refusal that follows is due to the
  // server version 9 alone.
  ServerIs(9, true, true);
  EXPECT_EQ(SQL_ERROR, SQLBindParameter(hstmt_, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_TYPE_DATE, 10,
                                        0, buf, 40, nullptr));
  EXPECT_EQ(20178, FirstMessage(hstmt_));
  ServerIs(10, true, true);
  EXPECT_EQ(SQL_SUCCESS, SQLBindParameter(hstmt_, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_TYPE_DATE, 10,
                                          0, buf, 40, nullptr));
  const ParamDescRecord* r = ParamRecordAt(&Stmt()->ipd, 1);
  // The IPD keeps the smaller number of the date type, 91 - 82 = 9, both as the type and as the
  // declared type.
  EXPECT_EQ(9, r->head.type);
  EXPECT_EQ(9, r->declaredType);
  // Time also wants FetchTWFVudTime.
  EXPECT_EQ(SQL_ERROR, SQLBindParameter(hstmt_, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_TYPE_TIME, 16,
                                        0, buf, 40, nullptr));
  // The same call failed just before; this connection setting is the only thing that changes
  // between the two.
  Conn()->fetchTimeWithFractionAsTime = 1;
  EXPECT_EQ(SQL_SUCCESS, SQLBindParameter(hstmt_, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_TYPE_TIME, 16,
                                          0, buf, 40, nullptr));
}

// Limits of sizes and scales: ODBC 3 applications get an error, ODBC 2
// applications get the value corrected.
struct LimitCase {
  int sqlType;
  SQLULEN size;
  SQLSMALLINT digits;
  // Handed to ServerIs as its third argument. It raises the longest timestamp from 23 to 27
  // characters.
  bool reportDateTime;
  // In this table 20172 answers a size out of range and 20170 a scale out of range.
  int odbc3Message;
  // What the IPD record must hold after the correction. The field that was not at fault keeps the
  // value the application gave.
  int32_t odbc2Length;
  int16_t odbc2Scale;
};

class ParamLimits : public StatementFixture, public ::testing::WithParamInterface<LimitCase> {
 protected:
  // The test body opens the handles itself, once for each ODBC version, so the fixture must not
  // open a set beforehand.
  void SetUp() override {}
};

TEST_P(ParamLimits, Odbc3RefusesAndOdbc2Corrects) {
  const LimitCase& c = GetParam();
  SQLCHAR buf[64];
  for (SQLINTEGER version : {SQL_OV_ODBC3, SQL_OV_ODBC2}) {
    Open(version);
    ServerIs(10, true, c.reportDateTime);
    // With this capability the decimal limit is 38 digits, which the NUMERIC row relies on when it
    // expects 39 to become 38. It is set after ServerIs, so the test has the last word.
    Conn()->capabilityFlags |= kCapDecimal38;
    const int rc = SQLBindParameter(hstmt_, 1, SQL_PARAM_INPUT, SQL_C_CHAR, c.sqlType, c.size,
                                    c.digits, buf, sizeof buf, nullptr);
    if (version == SQL_OV_ODBC3) {
      EXPECT_EQ(SQL_ERROR, rc);
      EXPECT_EQ(c.odbc3Message, FirstMessage(hstmt_));
    } else {
      // A failed ASSERT leaves the body with the handles still set, and the framework's own
      // TearDown then gets them.
      ASSERT_EQ(SQL_SUCCESS, rc);
      const ParamDescRecord* r = ParamRecordAt(&Stmt()->ipd, 1);
      EXPECT_EQ(c.odbc2Length, r->head.length);
      EXPECT_EQ(c.odbc2Scale, r->head.scale);
    }
    TearDown();
    // GoogleTest calls TearDown once more after the body. With the members cleared, it is not
    // handed the handles that were released in the loop.
    hstmt_ = dbc_ = env_ = nullptr;
  }
}

// A timestamp text takes 19 characters up to the seconds and one for the point, so size 23 leaves
// three digits and scale 5 becomes 3. A decimal scale is brought into the range from 0 to the
// precision: 12 becomes 10 and -1 becomes 0. A VARCHAR size of 0 or 8001 becomes 8000, and a long
// type of size 0 gets 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Limits, ParamLimits,
    ::testing::Values(LimitCase{SQL_TYPE_TIMESTAMP, 30, 3, false, 20172, 23, 3},
                      LimitCase{SQL_TYPE_TIMESTAMP, 30, 3, true, 20172, 27, 3},
                      LimitCase{SQL_TYPE_TIMESTAMP, 23, 5, false, 20170, 23, 3},
                      LimitCase{SQL_DECIMAL, 10, 12, false, 20170, 10, 10},
                      LimitCase{SQL_NUMERIC, 39, 2, false, 20172, 38, 2},
                      LimitCase{SQL_DECIMAL, 10, -1, false, 20170, 10, 0},
                      LimitCase{SQL_VARCHAR, 0, 0, false, 20172, 8000, 0},
                      LimitCase{SQL_VARCHAR, 8001, 0, false, 20172, 8000, 0},
                      LimitCase{SQL_LONGVARCHAR, 0, 0, false, 20172, 2147483647, 0}));

TEST_F(Binding, NarrowDecimalLimitsOnServersWithout38Digits) {
  ServerIs(6, false);
  // Cleared after ServerIs so that the test's choice holds, whatever ServerIs does with the flag.
  Conn()->capabilityFlags &= ~kCapDecimal38;
  SQLCHAR buf[40];
  // Size 10 and scale 2 are harmless values, so it is the NUMERIC type itself that is refused
  // here. DECIMAL gets as far as the limit checks.
  EXPECT_EQ(SQL_ERROR, SQLBindParameter(hstmt_, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_NUMERIC, 10, 2,
                                        buf, 40, nullptr));
  EXPECT_EQ(20178, FirstMessage(hstmt_));
  EXPECT_EQ(SQL_ERROR, SQLBindParameter(hstmt_, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_DECIMAL, 20, 2,
                                        buf, 40, nullptr));
  EXPECT_EQ(20172, FirstMessage(hstmt_));
  // Precision 19 gets past the size check that stopped 20. The message is now about the scale: 5
  // is refused although it is smaller than the precision.
  EXPECT_EQ(SQL_ERROR, SQLBindParameter(hstmt_, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_DECIMAL, 19, 5,
                                        buf, 40, nullptr));
  EXPECT_EQ(20170, FirstMessage(hstmt_));
  // 256 and 255 stand on either side of the VARCHAR limit of this server.
  EXPECT_EQ(SQL_ERROR, SQLBindParameter(hstmt_, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 256, 0,
                                        buf, 40, nullptr));
  EXPECT_EQ(20172, FirstMessage(hstmt_));
  EXPECT_EQ(SQL_SUCCESS, SQLBindParameter(hstmt_, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 255,
                                          0, buf, 40, nullptr));
}

// A buffer length of -1 marks a call made in the manner of SQLSetParam, where the direction
// argument is not taken as given: SQL_PARAM_OUTPUT is stored as input-output here, and as input
// for the long type below.
TEST_F(Binding, SetParameterFormDerivesDirectionFromTheSize) {
  ServerIs(8);
  SQLCHAR buf[40];
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(hstmt_, 1, SQL_PARAM_OUTPUT, SQL_C_CHAR, SQL_VARCHAR,
                                          0x10014, 0, buf, -1, nullptr));
  const ParamDescRecord* r = ParamRecordAt(&Stmt()->ipd, 1);
  EXPECT_EQ(SQL_PARAM_INPUT_OUTPUT, r->paramType);
  // 0x10014 is 0x10000 + 20, and only the 20 is stored as the length.
  EXPECT_EQ(20, r->head.length);
  const AppDescRecord* a = AppRecordAt(&Stmt()->apd, 1);
  EXPECT_EQ(kBindSetParamForm, a->bindFlags);
  // The -1 is no usable buffer size, so the octet length comes from the parameter length of 20
  // instead.
  EXPECT_EQ(20, a->head.octetLength);
  // Long types never come back.
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(hstmt_, 2, SQL_PARAM_OUTPUT, SQL_C_CHAR, SQL_LONGVARCHAR,
                                          0x10014, 0, buf, -1, nullptr));
  EXPECT_EQ(SQL_PARAM_INPUT, ParamRecordAt(&Stmt()->ipd, 2)->paramType);
}

// The statement is put into the prepared state by hand, so no server has to prepare anything. A
// planState of 1 stands for an existing plan, and 0 shows that rebinding has dropped it.
TEST_F(Binding, ChangedDefinitionOfAPreparedStatementDropsThePlan) {
  ServerIs(8);
  StatementHandle* s = Stmt();
  SQLINTEGER v;
  SQLCHAR buf[20];
  // This first definition is the one the later calls are compared with. It is made before the
  // statement counts as prepared.
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(hstmt_, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0,
                                          0, &v, 0, nullptr));
  // The prepared text holds one marker; a new definition rescans it.
  const char16_t kText[] = u"x = ?";
  ASSERT_EQ(0, NewByteBuffer(s, &s->text, 16, 16));
  // Five UTF-16 units make 10 bytes. The terminator is not copied, and used counts bytes, not
  // characters.
  std::memcpy(s->text->data, kText, 10);
  s->text->used = 10;
  s->flags |= kStmtPrepared;
  s->markerCount = 1;
  s->planState = 1;
  // Same definition: the plan stays.
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(hstmt_, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0,
                                          0, &v, 0, nullptr));
  EXPECT_EQ(1, s->planState);
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(hstmt_, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10,
                                          0, buf, 20, nullptr));
  EXPECT_EQ(0, s->planState);
  // The same type with another length is a new definition too.
  s->planState = 1;
  // Only the length differs from the previous call, 12 instead of 10.
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(hstmt_, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 12,
                                          0, buf, 20, nullptr));
  EXPECT_EQ(0, s->planState);
}

TEST_F(Binding, SetDescRecBindsThroughTheSameWriters) {
  SQLHDESC h;
  ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_DESC, dbc_, &h));
  SQL_TIMESTAMP_STRUCT ts;
  SQLLEN len, ind;
  // The general type and its subcode are joined into one stored type: SQL_DATETIME with
  // SQL_CODE_TIMESTAMP becomes 11, with 3 as the interval code. For a timestamp the precision
  // argument, also 3, lands in the scale field.
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescRec(h, 1, SQL_DATETIME, SQL_CODE_TIMESTAMP, sizeof ts, 3, 0, &ts,
                                       &len, &ind));
  auto* d = static_cast<DescriptorHandle*>(h);
  const AppDescRecord* r = AppRecordAt(d, 1);
  EXPECT_EQ(11, r->head.type);
  EXPECT_EQ(3, r->head.scale);
  EXPECT_EQ(3, r->head.intervalCode);
  EXPECT_EQ(int32_t(sizeof ts), r->head.octetLength);

  SQLSMALLINT type, subtype, precision, scale;
  SQLLEN length;
  // The name and its length start with other values, so the zeros expected below show that the
  // call has written an empty name.
  SQLWCHAR name[8] = {'x'};
  SQLSMALLINT nameLength = 5;
  ASSERT_EQ(SQL_SUCCESS, SQLGetDescRecW(h, 1, name, 8, &nameLength, &type, &subtype, &length,
                                        &precision, &scale, nullptr));
  // Reading splits the stored 11 into type and subtype again and reports the scale as the
  // precision.
  EXPECT_EQ(SQL_DATETIME, type);
  EXPECT_EQ(SQL_CODE_TIMESTAMP, subtype);
  EXPECT_EQ(SQLLEN(sizeof ts), length);
  EXPECT_EQ(3, precision);
  EXPECT_EQ(0, name[0]);
  EXPECT_EQ(0, nameLength);
  // Record 2 lies beyond the count, which is the end of the data and not an error. Outputs the
  // caller does not want may be null.
  EXPECT_EQ(SQL_NO_DATA, SQLGetDescRecW(h, 2, name, 8, nullptr, &type, nullptr, nullptr, nullptr,
                                        nullptr, nullptr));

  // The IPD takes SQL types; the IRD takes nothing.
  ServerIs(8);
  // The statement's own descriptors are members of it, and their addresses serve as descriptor
  // handles.
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescRec(&Stmt()->ipd, 1, SQL_DOUBLE, 0, 8, 15, 0, nullptr, nullptr,
                                       nullptr));
  EXPECT_EQ(SQL_DOUBLE, ParamRecordAt(&Stmt()->ipd, 1)->head.type);
  EXPECT_EQ(SQL_ERROR, SQLSetDescRec(&Stmt()->ird, 1, SQL_INTEGER, 0, 4, 0, 0, nullptr, nullptr,
                                     nullptr));
  EXPECT_EQ(20194, FirstMessage(&Stmt()->ird));
  EXPECT_EQ(SQL_SUCCESS, SQLFreeHandle(SQL_HANDLE_DESC, h));
}

TEST_F(Binding, FreeingAnExplicitDescriptorDetachesItsStatements) {
  SQLHSTMT other;
  SQLHDESC h;
  ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &other));
  ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_DESC, dbc_, &h));
  auto* d = static_cast<DescriptorHandle*>(h);
  EXPECT_EQ(kDescAllocUser, d->allocType);
  EXPECT_EQ(1u, d->arraySize);
  // Attaches the descriptor to both statements by hand. The use count must go up with each
  // pointer, because freeing is expected to bring it back to 0.
  for (StatementHandle* s : {Stmt(), static_cast<StatementHandle*>(other)}) {
    s->currentArd = d;
    ++d->useCount;
  }
  // The application leaves pointers in the header and binds a record.
  SQLUSMALLINT status[4];
  SQLLEN offset = 0;
  SQLINTEGER v;
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(h, 0, SQL_DESC_ARRAY_STATUS_PTR, status, 0));
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(h, 0, SQL_DESC_BIND_OFFSET_PTR, &offset, 0));
  // The statement's current ARD is now the explicit descriptor, so the binding goes there and not
  // into the statement's own ARD.
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(hstmt_, 1, SQL_C_SLONG, &v, 4, nullptr));
  EXPECT_EQ(1, DescRecordCount(d));

  ASSERT_EQ(SQL_SUCCESS, SQLFreeHandle(SQL_HANDLE_DESC, h));
  // Each statement must fall back to its own ARD, not merely lose the pointer, or its next binding
  // would have nowhere to go.
  EXPECT_EQ(&Stmt()->ard, Stmt()->currentArd);
  EXPECT_EQ(&static_cast<StatementHandle*>(other)->ard,
            static_cast<StatementHandle*>(other)->currentArd);
  EXPECT_EQ(0, d->useCount);

  SQLHDESC again;
  ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_DESC, dbc_, &again));
  EXPECT_EQ(h, again);  // the header is reused
  // Starts at -1 so that the 0 must have come from the call. The two pointers below start non-null
  // for the same reason.
  SQLSMALLINT count = -1;
  EXPECT_EQ(SQL_SUCCESS, SQLGetDescFieldW(again, 0, SQL_DESC_COUNT, &count, 0, nullptr));
  EXPECT_EQ(0, count);
  SQLUSMALLINT* statusPtr = status;
  SQLLEN* offsetPtr = &offset;
  EXPECT_EQ(SQL_SUCCESS, SQLGetDescFieldW(again, 0, SQL_DESC_ARRAY_STATUS_PTR, &statusPtr, 0, nullptr));
  EXPECT_EQ(SQL_SUCCESS, SQLGetDescFieldW(again, 0, SQL_DESC_BIND_OFFSET_PTR, &offsetPtr, 0, nullptr));
  EXPECT_EQ(nullptr, statusPtr);
  EXPECT_EQ(nullptr, offsetPtr);
  // A record set again starts fresh, not from the earlier binding.
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(again, 1, SQL_DESC_OCTET_LENGTH, reinterpret_cast<SQLPOINTER>(8), 0));
  // Setting the octet length creates record 1 anew. Had the old record come back, it would still
  // show the address of v and the type SQL_C_SLONG.
  EXPECT_EQ(nullptr, AppRecordAt(d, 1)->dataPtr);
  EXPECT_EQ(kTypeDefault, AppRecordAt(d, 1)->head.type);

  EXPECT_EQ(SQL_SUCCESS, SQLFreeHandle(SQL_HANDLE_DESC, again));
  EXPECT_EQ(SQL_SUCCESS, SQLFreeHandle(SQL_HANDLE_STMT, other));
}

class CopyDesc : public StatementFixture {
 protected:
  // Gives the statement an IRD of three described columns.
  void DescribeThreeColumns() {
    const struct {
      int16_t type;
      int32_t size;
      int16_t scale;
      uint16_t flags;
    } cols[] = {{SQL_INTEGER, 10, 0, kColNullable},
                {SQL_DECIMAL, 18, 4, 0},
                {SQL_VARCHAR, 30, 0, kColNullabilityUnknown}};
    int n = 0;
    for (const auto& c : cols) {
      ColumnInfo col{};
      col.head.type = c.type;
      col.head.length = c.size;
      // One more than the length, so that a copy which mixes up the two fields is noticed: 18 and
      // 19 for the decimal column.
      col.head.octetLength = c.size + 1;
      col.head.scale = c.scale;
      col.columnFlags = c.flags;
      // A failed ASSERT returns from this helper only, and the calling test runs on.
      ASSERT_EQ(0, StoreDescRecord(&Stmt()->ird, Stmt(), ++n, &col, 3));
    }
    // Without a result the IRD is refused as a copy source, so the state that a described result
    // would leave is set here.
    Stmt()->resultState = kResultSet;
    Stmt()->ird.stateFlags |= kDescConsistent;
  }
};

// In both directions the message is posted on the target of the copy: on h when the IRD is the
// source, and on the IRD when it is the target.
TEST_F(CopyDesc, FromTheIrdOfAStatementWithoutResults) {
  SQLHDESC h;
  ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_DESC, dbc_, &h));
  EXPECT_EQ(SQL_ERROR, SQLCopyDesc(&Stmt()->ird, h));
  EXPECT_EQ(20198, FirstMessage(h));
  EXPECT_EQ(SQL_ERROR, SQLCopyDesc(h, &Stmt()->ird));
  EXPECT_EQ(20194, FirstMessage(&Stmt()->ird));
  EXPECT_EQ(SQL_SUCCESS, SQLFreeHandle(SQL_HANDLE_DESC, h));
}

TEST_F(CopyDesc, IrdColumnsBecomeApplicationAndParameterRecords) {
  DescribeThreeColumns();
  SQLHDESC h;
  ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_DESC, dbc_, &h));
  auto* d = static_cast<DescriptorHandle*>(h);
  ASSERT_EQ(SQL_SUCCESS, SQLCopyDesc(&Stmt()->ird, h));
  ASSERT_EQ(3, DescRecordCount(d));
  // The source had this flag, but it does not carry over from an IRD. A copy between application
  // descriptors ends with it set.
  EXPECT_EQ(0, d->stateFlags & kDescConsistent);
  const AppDescRecord* r2 = AppRecordAt(d, 2);
  EXPECT_EQ(SQL_DECIMAL, r2->head.type);
  EXPECT_EQ(18, r2->head.length);
  EXPECT_EQ(19, r2->head.octetLength);
  EXPECT_EQ(4, r2->head.scale);
  // A column description has no application buffer, so the copied record is unbound.
  EXPECT_EQ(nullptr, r2->dataPtr);

  ServerIs(8);
  SQLULEN processed;
  Stmt()->ird.rowsProcessedPtr = &processed;
  ASSERT_EQ(SQL_SUCCESS, SQLCopyDesc(&Stmt()->ird, &Stmt()->ipd));
  DescriptorHandle* ipd = &Stmt()->ipd;
  ASSERT_EQ(3, DescRecordCount(ipd));
  EXPECT_EQ(SQL_NULLABLE, ParamRecordAt(ipd, 1)->nullable);
  // The second column was stored with no flags at all, which reads as not nullable. An unknown
  // nullability needs its own flag to be told from that.
  EXPECT_EQ(SQL_NO_NULLS, ParamRecordAt(ipd, 2)->nullable);
  EXPECT_EQ(SQL_NULLABLE_UNKNOWN, ParamRecordAt(ipd, 3)->nullable);
  // Columns have no direction, so a copied record becomes an input parameter.
  EXPECT_EQ(SQL_PARAM_INPUT, ParamRecordAt(ipd, 3)->paramType);
  EXPECT_EQ(&processed, ipd->rowsProcessedPtr);
  EXPECT_EQ(SQL_SUCCESS, SQLFreeHandle(SQL_HANDLE_DESC, h));
}

TEST_F(CopyDesc, ApplicationToApplicationCopiesTheHeaderToo) {
  SQLINTEGER v[2];
  SQLLEN offset = 0;
  SQLUSMALLINT status[2];
  // Only column 2 is bound. The count is still 2, and record 1 is an unbound gap that has to be
  // copied along.
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(hstmt_, 2, SQL_C_SLONG, v, 4, nullptr));
  DescriptorHandle* ard = &Stmt()->ard;
  ard->bindType = 16;
  ard->bindOffsetPtr = &offset;
  ard->arraySize = 2;
  ard->arrayStatusPtr = status;
  SQLHDESC h;
  ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_DESC, dbc_, &h));
  auto* d = static_cast<DescriptorHandle*>(h);
  ASSERT_EQ(SQL_SUCCESS, SQLCopyDesc(ard, h));
  EXPECT_EQ(2, DescRecordCount(d));
  EXPECT_EQ(v, AppRecordAt(d, 2)->dataPtr);
  EXPECT_EQ(16u, d->bindType);
  EXPECT_EQ(&offset, d->bindOffsetPtr);
  EXPECT_EQ(2u, d->arraySize);
  EXPECT_EQ(status, d->arrayStatusPtr);
  EXPECT_EQ(kDescConsistent, d->stateFlags & kDescConsistent);
  // Copying an empty descriptor empties the target.
  SQLHDESC empty;
  ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_DESC, dbc_, &empty));
  // The target holds two records at this point; they must go, not stay behind an empty copy.
  ASSERT_EQ(SQL_SUCCESS, SQLCopyDesc(empty, h));
  EXPECT_EQ(0, DescRecordCount(d));
  EXPECT_EQ(SQL_SUCCESS, SQLFreeHandle(SQL_HANDLE_DESC, empty));
  EXPECT_EQ(SQL_SUCCESS, SQLFreeHandle(SQL_HANDLE_DESC, h));
}
