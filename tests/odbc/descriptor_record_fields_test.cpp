// Descriptor records set and read field by field through unixODBC, on TDS
// 7.0 and 4.2: the verbose date/time and interval types completed by their
// subcode, records unbound by a change of what they describe, the
// implementation parameter descriptor's lengths, and the SQLSTATE of each
// refusal.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::kProtocols;
using marl::test::Protocol;

class DescriptorRecordFields : public ::testing::TestWithParam<Protocol> {
 protected:
  DescriptorRecordFields() : emu_(GetParam().args) {}
  void SetUp() override {
    session_.Open(emu_.ConnectionString("marl27", ""));
    ASSERT_TRUE(session_.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, session_.dbc);
  }
  SQLHSTMT stmt() { return session_.stmt; }
  SQLHDESC Desc(SQLINTEGER attribute) {
    SQLHDESC d = SQL_NULL_HDESC;
    EXPECT_EQ(SQL_SUCCESS, SQLGetStmtAttr(stmt(), attribute, &d, 0, nullptr));
    return d;
  }
  static std::string State(SQLHDESC d) { return marl::test::FirstDiag(SQL_HANDLE_DESC, d).substr(0, 5); }
  static SQLSMALLINT Small(SQLHDESC d, SQLSMALLINT record, SQLSMALLINT field) {
    SQLSMALLINT v = -999;
    EXPECT_EQ(SQL_SUCCESS, SQLGetDescField(d, record, field, &v, 0, nullptr)) << field << " " << State(d);
    return v;
  }
  static SQLPOINTER Pointer(SQLHDESC d, SQLSMALLINT record, SQLSMALLINT field) {
    SQLPOINTER v = nullptr;
    EXPECT_EQ(SQL_SUCCESS, SQLGetDescField(d, record, field, &v, 0, nullptr)) << field << " " << State(d);
    return v;
  }
  static SQLRETURN Set(SQLHDESC d, SQLSMALLINT record, SQLSMALLINT field, SQLLEN value) {
    return SQLSetDescField(d, record, field, reinterpret_cast<SQLPOINTER>(value), 0);
  }

  marl::test::Emulator emu_;
  marl::test::Session session_;
};

// The verbose type first, then its subcode, on a fresh record: the order
// ODBC describes. The completed record binds and receives its value.
TEST_P(DescriptorRecordFields, VerboseTypeThenSubcode) {
  SQLHDESC ard = Desc(SQL_ATTR_APP_ROW_DESC);
  struct {
    SQLSMALLINT verbose;
    SQLSMALLINT code;
    SQLSMALLINT concise;
  } const cases[] = {
      {SQL_DATETIME, SQL_CODE_TIMESTAMP, SQL_C_TYPE_TIMESTAMP},
      {SQL_DATETIME, SQL_CODE_DATE, SQL_C_TYPE_DATE},
      {SQL_INTERVAL, SQL_CODE_DAY_TO_SECOND, SQL_C_INTERVAL_DAY_TO_SECOND},
  };
  SQLSMALLINT record = 0;
  for (const auto& c : cases) {
    ++record;
    SCOPED_TRACE(record);
    ASSERT_EQ(SQL_SUCCESS, Set(ard, record, SQL_DESC_TYPE, c.verbose)) << State(ard);
    EXPECT_EQ(c.verbose, Small(ard, record, SQL_DESC_TYPE));
    ASSERT_EQ(SQL_SUCCESS, Set(ard, record, SQL_DESC_DATETIME_INTERVAL_CODE, c.code)) << State(ard);
    EXPECT_EQ(c.verbose, Small(ard, record, SQL_DESC_TYPE));
    EXPECT_EQ(c.concise, Small(ard, record, SQL_DESC_CONCISE_TYPE));
    EXPECT_EQ(c.code, Small(ard, record, SQL_DESC_DATETIME_INTERVAL_CODE));
  }
  // A subcode outside the verbose type's range is refused.
  ASSERT_EQ(SQL_SUCCESS, Set(ard, 4, SQL_DESC_TYPE, SQL_DATETIME));
  EXPECT_EQ(SQL_ERROR, Set(ard, 4, SQL_DESC_DATETIME_INTERVAL_CODE, SQL_CODE_MINUTE));
  EXPECT_EQ("HY021", State(ard));
  // A record still waiting for its subcode cannot be bound.
  SQL_TIMESTAMP_STRUCT ts = {};
  EXPECT_EQ(SQL_ERROR, SQLSetDescField(ard, 4, SQL_DESC_DATA_PTR, &ts, 0));
  EXPECT_EQ("HY021", State(ard));
  ASSERT_EQ(SQL_SUCCESS, Set(ard, 0, SQL_DESC_COUNT, 1));
  // The completed timestamp record takes a datetime column.
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescField(ard, 1, SQL_DESC_DATA_PTR, &ts, 0)) << State(ard);
  ASSERT_TRUE(SQL_SUCCEEDED(session_.Exec("select convert(datetime, '2024-02-29 13:14:15')")))
      << session_.Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt())) << session_.Diag();
  EXPECT_EQ(2024, ts.year);
  EXPECT_EQ(29, ts.day);
  EXPECT_EQ(15, ts.second);
}

// Changing what a record describes unbinds it; its pointers and the
// header's count do not.
TEST_P(DescriptorRecordFields, FieldsThatUnbindTheRecord) {
  SQLHDESC ard = Desc(SQL_ATTR_APP_ROW_DESC);
  SQLINTEGER value = 0;
  SQLLEN indicator = 0;
  struct {
    SQLSMALLINT field;
    SQLLEN value;
    bool unbinds;
  } const cases[] = {
      {SQL_DESC_TYPE, SQL_C_SLONG, true},
      {SQL_DESC_CONCISE_TYPE, SQL_C_SLONG, true},
      {SQL_DESC_LENGTH, 4, true},
      {SQL_DESC_PRECISION, 10, true},
      {SQL_DESC_SCALE, 0, true},
      {SQL_DESC_OCTET_LENGTH, 4, true},
      {SQL_DESC_DATETIME_INTERVAL_PRECISION, 2, true},
      {SQL_DESC_OCTET_LENGTH_PTR, reinterpret_cast<SQLLEN>(&indicator), false},
      {SQL_DESC_INDICATOR_PTR, reinterpret_cast<SQLLEN>(&indicator), false},
      {SQL_DESC_COUNT, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt(), 1, SQL_C_SLONG, &value, 0, &indicator));
    ASSERT_EQ(static_cast<SQLPOINTER>(&value), Pointer(ard, 1, SQL_DESC_DATA_PTR));
    EXPECT_EQ(SQL_SUCCESS, Set(ard, c.field == SQL_DESC_COUNT ? 0 : 1, c.field, c.value)) << State(ard);
    EXPECT_EQ(c.unbinds ? nullptr : static_cast<SQLPOINTER>(&value), Pointer(ard, 1, SQL_DESC_DATA_PTR));
  }
  // An unbound column is not filled by a fetch.
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt(), 1, SQL_C_SLONG, &value, 0, &indicator));
  ASSERT_EQ(SQL_SUCCESS, Set(ard, 1, SQL_DESC_SCALE, 0));
  value = -1;
  ASSERT_TRUE(SQL_SUCCEEDED(session_.Exec("select 42"))) << session_.Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt())) << session_.Diag();
  EXPECT_EQ(-1, value);
}

// SQLGetDescRec's length is the record's octet length on the IPD too.
TEST_P(DescriptorRecordFields, ParameterRecordLengthIsTheOctetLength) {
  SQLINTEGER i = 0;
  SQL_NUMERIC_STRUCT n = {};
  SQL_TIMESTAMP_STRUCT ts = {};
  double f = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(stmt(), 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &i, 0, nullptr));
  ASSERT_EQ(SQL_SUCCESS,
            SQLBindParameter(stmt(), 2, SQL_PARAM_INPUT, SQL_C_NUMERIC, SQL_NUMERIC, 10, 2, &n, 0, nullptr));
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(stmt(), 3, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23,
                                          3, &ts, 0, nullptr));
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(stmt(), 4, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_FLOAT, 53, 0, &f, 0, nullptr));
  SQLHDESC ipd = Desc(SQL_ATTR_IMP_PARAM_DESC);
  for (SQLSMALLINT record = 1; record <= 4; ++record) {
    SCOPED_TRACE(record);
    SQLLEN octets = -1;
    ASSERT_EQ(SQL_SUCCESS, SQLGetDescField(ipd, record, SQL_DESC_OCTET_LENGTH, &octets, 0, nullptr)) << State(ipd);
    SQLSMALLINT type = 0;
    SQLLEN length = -1;
    ASSERT_EQ(SQL_SUCCESS, SQLGetDescRec(ipd, record, nullptr, 0, nullptr, &type, nullptr, &length, nullptr,
                                         nullptr, nullptr))
        << State(ipd);
    EXPECT_EQ(octets, length);
  }
}

// The SQLSTATE of each refusal.
TEST_P(DescriptorRecordFields, RefusalStates) {
  SQLHDESC ipd = Desc(SQL_ATTR_IMP_PARAM_DESC);
  SQLHDESC ard = Desc(SQL_ATTR_APP_ROW_DESC);
  SQLINTEGER i = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(stmt(), 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &i, 0, nullptr));
  // A name is given by SQL_DESC_NAME, not by SQL_DESC_UNNAMED.
  EXPECT_EQ(SQL_ERROR, Set(ipd, 1, SQL_DESC_UNNAMED, SQL_NAMED));
  EXPECT_EQ("HY091", State(ipd));
  EXPECT_EQ(SQL_SUCCESS, Set(ipd, 1, SQL_DESC_UNNAMED, SQL_UNNAMED)) << State(ipd);
  // The IPD has no record 0.
  SQLSMALLINT v = 0;
  EXPECT_EQ(SQL_ERROR, SQLGetDescField(ipd, 0, SQL_DESC_TYPE, &v, 0, nullptr));
  EXPECT_EQ("07009", State(ipd));
  // Header fields of application descriptors only.
  for (SQLSMALLINT field : {SQL_DESC_ARRAY_SIZE, SQL_DESC_BIND_TYPE, SQL_DESC_BIND_OFFSET_PTR}) {
    SCOPED_TRACE(field);
    EXPECT_EQ(SQL_ERROR, Set(ipd, 0, field, 2));
    EXPECT_EQ("HY091", State(ipd));
  }
  // A data pointer whose record does not hold together: inconsistent.
  ASSERT_EQ(SQL_SUCCESS, Set(ard, 1, SQL_DESC_CONCISE_TYPE, SQL_C_NUMERIC));
  ASSERT_EQ(SQL_SUCCESS, Set(ard, 1, SQL_DESC_PRECISION, 50));
  SQL_NUMERIC_STRUCT n = {};
  EXPECT_EQ(SQL_ERROR, SQLSetDescField(ard, 1, SQL_DESC_DATA_PTR, &n, 0));
  EXPECT_EQ("HY021", State(ard));
  EXPECT_EQ(nullptr, Pointer(ard, 1, SQL_DESC_DATA_PTR));
  ASSERT_EQ(SQL_SUCCESS, Set(ard, 1, SQL_DESC_PRECISION, 10));
  EXPECT_EQ(SQL_SUCCESS, SQLSetDescField(ard, 1, SQL_DESC_DATA_PTR, &n, 0)) << State(ard);
}

INSTANTIATE_TEST_SUITE_P(Protocols, DescriptorRecordFields, ::testing::ValuesIn(kProtocols),
                         [](const ::testing::TestParamInfo<Protocol>& info) {
                           return std::string(info.param.label).substr(4, 1) == "7" ? "Tds70" : "Tds42";
                         });

}  // namespace
