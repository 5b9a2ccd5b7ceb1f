// Interval parameters into character and number columns, through unixODBC
// against the TDS emulator: an interval sent as text is its interval
// literal, whole or refused (22001) when the column is too short; a
// multi-field interval has no number to give.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

struct IntervalCase {
  SQLSMALLINT cType;
  SQL_INTERVAL_STRUCT value;
  const char* text;  // what a column that holds it stores
};

SQL_INTERVAL_STRUCT YearMonth(SQLINTERVAL kind, bool negative, SQLUINTEGER year, SQLUINTEGER month) {
  SQL_INTERVAL_STRUCT v{};
  v.interval_type = kind;
  v.interval_sign = negative ? SQL_TRUE : SQL_FALSE;
  v.intval.year_month = {year, month};
  return v;
}

SQL_INTERVAL_STRUCT DaySecond(SQLINTERVAL kind, bool negative, SQLUINTEGER day, SQLUINTEGER hour,
                              SQLUINTEGER minute, SQLUINTEGER second, SQLUINTEGER fraction) {
  SQL_INTERVAL_STRUCT v{};
  v.interval_type = kind;
  v.interval_sign = negative ? SQL_TRUE : SQL_FALSE;
  v.intval.day_second = {day, hour, minute, second, fraction};
  return v;
}

// Each interval type once; the leading precision is what the leading field
// needs (at least 2), the seconds precision the digits the fraction has.
const std::vector<IntervalCase>& Cases() {
  static const std::vector<IntervalCase> cases = {
      {SQL_C_INTERVAL_YEAR, YearMonth(SQL_IS_YEAR, false, 5, 0), "INTERVAL +'5' YEAR(2)"},
      {SQL_C_INTERVAL_YEAR_TO_MONTH, YearMonth(SQL_IS_YEAR_TO_MONTH, true, 3, 7), "INTERVAL -'3-07' YEAR(2) TO MONTH"},
      {SQL_C_INTERVAL_DAY, DaySecond(SQL_IS_DAY, false, 123, 0, 0, 0, 0), "INTERVAL +'123' DAY(3)"},
      {SQL_C_INTERVAL_DAY_TO_SECOND, DaySecond(SQL_IS_DAY_TO_SECOND, true, 3, 4, 5, 6, 500000000),
       "INTERVAL -'3 04:05:06.5' DAY(2) TO SECOND(1)"},
      {SQL_C_INTERVAL_HOUR_TO_MINUTE, DaySecond(SQL_IS_HOUR_TO_MINUTE, false, 0, 12, 30, 0, 0),
       "INTERVAL +'12:30' HOUR(2) TO MINUTE"},
      {SQL_C_INTERVAL_MINUTE_TO_SECOND, DaySecond(SQL_IS_MINUTE_TO_SECOND, false, 0, 0, 7, 8, 0),
       "INTERVAL +'7:08' MINUTE(2) TO SECOND(0)"},
      {SQL_C_INTERVAL_SECOND, DaySecond(SQL_IS_SECOND, false, 0, 0, 0, 5, 250000000),
       "INTERVAL +'5.25' SECOND(2,2)"},
  };
  return cases;
}

// Every interval type into narrow and wide character columns of sizes 1 to
// 40 (and 50): the literal whole when it fits, else 22001 with nothing
// stored; on both protocols (a call with parameters, and literal text).
// The wide columns are counted in characters.
TEST(IntervalParameters, TextIntoCharacterColumnsIsWholeOrRefused) {
  for (const auto& protocol : marl::test::kProtocols) {
    SCOPED_TRACE(protocol.label);
    marl::test::Emulator emu(protocol.args);
    marl::test::Session c(emu);
    ASSERT_TRUE(c.connected);
    ASSERT_TRUE(SQL_SUCCEEDED(c.Exec("create table iv (k int, v varchar(60))"))) << c.Diag();
    std::vector<SQLULEN> sizes;
    for (SQLULEN n = 1; n <= 40; ++n) sizes.push_back(n);
    sizes.push_back(50);
    std::map<int, std::string> expected;
    int key = 0;
    // TDS 4.2 has no wide types.
    std::vector<SQLSMALLINT> sqlTypes = {SQL_VARCHAR};
    if (protocol.args.empty()) sqlTypes.push_back(SQL_WVARCHAR);
    for (const SQLSMALLINT sqlType : sqlTypes) {
      for (const IntervalCase& ic : Cases()) {
        const std::string text = ic.text;
        for (const SQLULEN size : sizes) {
          SCOPED_TRACE(text + " size " + std::to_string(size) + (sqlType == SQL_WVARCHAR ? " wide" : ""));
          ++key;
          SQLINTEGER k = key;
          SQL_INTERVAL_STRUCT value = ic.value;
          SQLLEN kLen = 0, vLen = sizeof value;
          SQLFreeStmt(c.stmt, SQL_CLOSE);
          SQLFreeStmt(c.stmt, SQL_RESET_PARAMS);
          ASSERT_TRUE(SQL_SUCCEEDED(
              SQLBindParameter(c.stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &k, 0, &kLen)));
          ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(c.stmt, 2, SQL_PARAM_INPUT, ic.cType, sqlType, size, 0,
                                                     &value, sizeof value, &vLen)));
          const SQLRETURN rc = c.Exec("insert into iv values (?, ?)");
          if (text.size() <= size) {
            EXPECT_EQ(SQL_SUCCESS, rc) << c.Diag();
            expected[key] = text;
          } else {
            EXPECT_EQ(SQL_ERROR, rc);
            EXPECT_EQ("22001", c.State());
          }
        }
      }
    }
    SQLFreeStmt(c.stmt, SQL_CLOSE);
    SQLFreeStmt(c.stmt, SQL_RESET_PARAMS);
    ASSERT_TRUE(SQL_SUCCEEDED(c.Exec("select k, v from iv order by k"))) << c.Diag();
    std::map<int, std::string> stored;
    while (SQLFetch(c.stmt) == SQL_SUCCESS) {
      SQLINTEGER k = 0;
      char v[128] = {};
      SQLLEN len = 0;
      SQLGetData(c.stmt, 1, SQL_C_SLONG, &k, 0, nullptr);
      SQLGetData(c.stmt, 2, SQL_C_CHAR, v, sizeof v, &len);
      stored[k] = std::string(v, len > 0 ? size_t(len) : 0);
    }
    EXPECT_EQ(expected, stored);
  }
}

// A multi-field interval has no single number: into an integer or numeric
// parameter it is a restricted type conversion (07006), whether the bind
// refuses it or, when the descriptor is changed behind the bind, the
// execution; on both protocols. A single-field one still converts.
TEST(IntervalParameters, MultiFieldIntoNumberIsRestricted) {
  for (const auto& protocol : marl::test::kProtocols) {
    SCOPED_TRACE(protocol.label);
    marl::test::Emulator emu(protocol.args);
    marl::test::Session c(emu);
    ASSERT_TRUE(c.connected);
    SQLHDESC apd = SQL_NULL_HDESC;
    ASSERT_EQ(SQL_SUCCESS, SQLGetStmtAttr(c.stmt, SQL_ATTR_APP_PARAM_DESC, &apd, 0, nullptr));
    SQLHDESC ipd = SQL_NULL_HDESC;
    ASSERT_EQ(SQL_SUCCESS, SQLGetStmtAttr(c.stmt, SQL_ATTR_IMP_PARAM_DESC, &ipd, 0, nullptr));
    const struct {
      SQLSMALLINT cType;
      SQL_INTERVAL_STRUCT value;
    } multi[] = {
        {SQL_C_INTERVAL_DAY_TO_SECOND, DaySecond(SQL_IS_DAY_TO_SECOND, false, 1, 2, 3, 4, 0)},
        {SQL_C_INTERVAL_YEAR_TO_MONTH, YearMonth(SQL_IS_YEAR_TO_MONTH, false, 1, 2)},
        {SQL_C_INTERVAL_HOUR_TO_MINUTE, DaySecond(SQL_IS_HOUR_TO_MINUTE, false, 0, 2, 3, 0, 0)},
    };
    for (const SQLSMALLINT sqlType : {SQLSMALLINT(SQL_INTEGER), SQLSMALLINT(SQL_NUMERIC), SQLSMALLINT(SQL_BIGINT)}) {
      for (const auto& m : multi) {
        SCOPED_TRACE("sql type " + std::to_string(sqlType) + " c type " + std::to_string(m.cType));
        SQL_INTERVAL_STRUCT value = m.value;
        SQLLEN len = sizeof value;
        SQLFreeStmt(c.stmt, SQL_CLOSE);
        SQLFreeStmt(c.stmt, SQL_RESET_PARAMS);
        // Bound directly: refused by the bind, or else by the execution.
        if (SQLBindParameter(c.stmt, 1, SQL_PARAM_INPUT, m.cType, sqlType, 10, 0, &value, sizeof value, &len) ==
            SQL_ERROR) {
          EXPECT_EQ("07006", c.State()) << c.Diag();
        } else {
          EXPECT_EQ(SQL_ERROR, c.Exec("select ?"));
          EXPECT_EQ("07006", c.State()) << c.Diag();
        }
        // Bound as a single-field interval, then retyped in the descriptor.
        SQLFreeStmt(c.stmt, SQL_CLOSE);
        SQLFreeStmt(c.stmt, SQL_RESET_PARAMS);
        ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(c.stmt, 1, SQL_PARAM_INPUT, SQL_C_INTERVAL_DAY, sqlType, 10, 0,
                                                   &value, sizeof value, &len)))
            << c.Diag();
        ASSERT_TRUE(SQL_SUCCEEDED(SQLSetDescField(apd, 1, SQL_DESC_CONCISE_TYPE,
                                                  reinterpret_cast<SQLPOINTER>(intptr_t(m.cType)), 0)));
        SQLSetDescField(apd, 1, SQL_DESC_DATA_PTR, &value, 0);
        SQLSetDescField(apd, 1, SQL_DESC_OCTET_LENGTH_PTR, &len, 0);
        SQLSetDescField(apd, 1, SQL_DESC_INDICATOR_PTR, &len, 0);
        EXPECT_EQ(SQL_ERROR, c.Exec("select ?"));
        EXPECT_EQ("07006", c.State()) << c.Diag();
        // Bound into a character type, then the parameter retyped.
        SQLFreeStmt(c.stmt, SQL_CLOSE);
        SQLFreeStmt(c.stmt, SQL_RESET_PARAMS);
        ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(c.stmt, 1, SQL_PARAM_INPUT, m.cType, SQL_VARCHAR, 40, 0, &value,
                                                   sizeof value, &len)))
            << c.Diag();
        ASSERT_TRUE(SQL_SUCCEEDED(SQLSetDescField(ipd, 1, SQL_DESC_CONCISE_TYPE,
                                                  reinterpret_cast<SQLPOINTER>(intptr_t(sqlType)), 0)));
        EXPECT_EQ(SQL_ERROR, c.Exec("select ?"));
        EXPECT_EQ("07006", c.State()) << c.Diag();
      }
    }
    SQL_INTERVAL_STRUCT days = DaySecond(SQL_IS_DAY, false, 42, 0, 0, 0, 0);
    SQLLEN len = sizeof days;
    SQLFreeStmt(c.stmt, SQL_CLOSE);
    SQLFreeStmt(c.stmt, SQL_RESET_PARAMS);
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLBindParameter(c.stmt, 1, SQL_PARAM_INPUT, SQL_C_INTERVAL_DAY, SQL_NUMERIC, 10, 0, &days, sizeof days, &len)));
    ASSERT_TRUE(SQL_SUCCEEDED(c.Exec("select ?"))) << c.Diag();
    EXPECT_EQ("42", c.Rows());
  }
}

}  // namespace
