// Parameter values at the edges of their SQL type, through unixODBC against
// the emulator: a timestamp written as ODBC writes it and within the digits
// it was bound with, a bit that takes 0 and 1 only, and values refused with
// the SQLSTATE ODBC names and nothing stored.
#include <sql.h>
#include <sqlext.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::ConnectedStatement;

struct ParamCase {
  SQLSMALLINT cType;
  std::string value;  // the C value's bytes (text without its terminator)
  SQLSMALLINT sqlType;
  SQLULEN columnSize;
  SQLSMALLINT digits;
  const char* column;  // the stored column's type
  SQLRETURN rc;
  const char* state;   // "" for none
  const char* stored;  // the stored value read back as text; nullptr: nothing stored
};

template <typename T>
std::string Bytes(const T& v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

std::string Timestamp(SQLSMALLINT y, SQLUSMALLINT mo, SQLUSMALLINT d, SQLUSMALLINT h, SQLUSMALLINT mi,
                      SQLUSMALLINT s, SQLUINTEGER fraction) {
  SQL_TIMESTAMP_STRUCT ts{y, mo, d, h, mi, s, fraction};
  return Bytes(ts);
}

const ParamCase kParamCases[] = {
    // A timestamp into text is written as ODBC writes it: a blank, not T.
    {SQL_C_TYPE_TIMESTAMP, Timestamp(2024, 2, 29, 13, 45, 1, 123000000), SQL_VARCHAR, 30, 0, "varchar(30)",
     SQL_SUCCESS, "", "2024-02-29 13:45:01.123"},
    {SQL_C_TYPE_TIMESTAMP, Timestamp(2024, 2, 29, 13, 45, 1, 0), SQL_CHAR, 19, 0, "varchar(30)", SQL_SUCCESS, "",
     "2024-02-29 13:45:01"},
    // The fraction honours DecimalDigits: cut digits are refused (22008).
    {SQL_C_TYPE_TIMESTAMP, Timestamp(2024, 2, 29, 13, 45, 1, 123456789), SQL_TYPE_TIMESTAMP, 23, 3, "datetime",
     SQL_ERROR, "22008", nullptr},
    {SQL_C_TYPE_TIMESTAMP, Timestamp(2024, 2, 29, 13, 45, 1, 120000000), SQL_TYPE_TIMESTAMP, 22, 2, "datetime",
     SQL_SUCCESS, "", "2024-02-29 13:45:01.120"},
    {SQL_C_TYPE_TIMESTAMP, Timestamp(2024, 2, 29, 13, 45, 1, 123000000), SQL_TYPE_TIMESTAMP, 23, 3, "datetime",
     SQL_SUCCESS, "", "2024-02-29 13:45:01.123"},
    {SQL_C_TYPE_TIMESTAMP, Timestamp(2024, 2, 29, 13, 45, 1, 500000000), SQL_TYPE_TIMESTAMP, 19, 0, "datetime",
     SQL_ERROR, "22008", nullptr},
    {SQL_C_TYPE_TIMESTAMP, Timestamp(2024, 2, 29, 13, 45, 1, 0), SQL_TYPE_TIMESTAMP, 19, 0, "datetime", SQL_SUCCESS,
     "", "2024-02-29 13:45:01.000"},
    // A bit takes 0 and 1: 1.5 is refused (22001), 1.0 stored.
    {SQL_C_DOUBLE, Bytes(1.5), SQL_BIT, 1, 0, "bit", SQL_ERROR, "22001", nullptr},
    {SQL_C_DOUBLE, Bytes(0.5), SQL_BIT, 1, 0, "bit", SQL_ERROR, "22001", nullptr},
    {SQL_C_DOUBLE, Bytes(1.0), SQL_BIT, 1, 0, "bit", SQL_SUCCESS, "", "1"},
    {SQL_C_DOUBLE, Bytes(2.0), SQL_BIT, 1, 0, "bit", SQL_ERROR, "22003", nullptr},
    {SQL_C_DOUBLE, Bytes(-1.0), SQL_BIT, 1, 0, "bit", SQL_ERROR, "22003", nullptr},
    // A number too long for its text column is a string truncation.
    {SQL_C_SLONG, Bytes(SQLINTEGER(12345)), SQL_VARCHAR, 3, 0, "varchar(10)", SQL_ERROR, "22001", nullptr},
    {SQL_C_SLONG, Bytes(SQLINTEGER(123)), SQL_VARCHAR, 3, 0, "varchar(10)", SQL_SUCCESS, "", "123"},
    // Text that is not a valid date/time literal: 22018.
    {SQL_C_CHAR, "2023-02-29", SQL_TYPE_DATE, 10, 0, "datetime", SQL_ERROR, "22018", nullptr},
    {SQL_C_CHAR, "2024-02-29 25:00:00", SQL_TYPE_TIMESTAMP, 23, 3, "datetime", SQL_ERROR, "22018", nullptr},
    {SQL_C_CHAR, "2024-02-29 23:00:00", SQL_TYPE_TIMESTAMP, 23, 3, "datetime", SQL_SUCCESS, "",
     "2024-02-29 23:00:00.000"},
};

// On TDS 7.0 the values travel as RPC parameters, on TDS 4.2 as literals in
// the statement's text.
class ParameterConversions : public ConnectedStatement, public ::testing::WithParamInterface<marl::test::Protocol> {
 protected:
  ParameterConversions() : ConnectedStatement(GetParam().args) {}
};

TEST_P(ParameterConversions, EachCaseGivesReturnStateAndStoredValue) {
  const bool tds42 = GetParam().args.size() > 0;
  for (const char* how : {"direct", "prepared"}) {
    for (const ParamCase& c : kParamCases) {
      // A date parameter needs a server above version 9.
      if (tds42 && c.sqlType == SQL_TYPE_DATE) continue;
      SCOPED_TRACE(std::string(how) + ": C type " + std::to_string(c.cType) + " for SQL type " +
                   std::to_string(c.sqlType) + " into " + c.column + ", expected " + (c.stored ? c.stored : "none"));
      SQLFreeStmt(stmt_, SQL_CLOSE);
      SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
      Exec("drop table #p");
      SQLFreeStmt(stmt_, SQL_CLOSE);
      ASSERT_EQ(SQL_SUCCESS, Exec(std::string("create table #p (v ") + c.column + ")")) << Diag();
      SQLFreeStmt(stmt_, SQL_CLOSE);
      std::vector<char> data(c.value.begin(), c.value.end());
      data.push_back('\0');
      SQLLEN ind = c.cType == SQL_C_CHAR ? SQL_NTS : SQLLEN(c.value.size());
      ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, c.cType, c.sqlType, c.columnSize, c.digits,
                                              data.data(), SQLLEN(data.size()), &ind));
      const std::string insert = "insert into #p values (?)";
      SQLRETURN rc;
      if (std::string(how) == "direct") {
        rc = Exec(insert);
      } else {
        ASSERT_EQ(SQL_SUCCESS, SQLPrepare(stmt_, (SQLCHAR*)insert.c_str(), SQL_NTS)) << Diag();
        rc = SQLExecute(stmt_);
      }
      EXPECT_EQ(c.rc, rc) << Diag();
      EXPECT_EQ(std::string(c.state), rc == SQL_SUCCESS ? std::string() : State());
      SQLFreeStmt(stmt_, SQL_CLOSE);
      SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
      ASSERT_EQ(SQL_SUCCESS, Exec("select v from #p")) << Diag();
      char text[64] = {};
      SQLLEN length = 0;
      const SQLRETURN fetched = SQLFetch(stmt_);
      if (c.stored == nullptr) {
        EXPECT_EQ(SQL_NO_DATA, fetched);
      } else if (fetched != SQL_SUCCESS) {
        ADD_FAILURE() << "nothing stored: " << Diag();
      } else {
        EXPECT_EQ(SQL_SUCCESS, SQLGetData(stmt_, 1, SQL_C_CHAR, text, sizeof text, &length)) << Diag();
        EXPECT_EQ(std::string(c.stored), std::string(text));
      }
    }
  }
}

// An ODBC 2 application's fraction beyond the precision is cut: the value is
// stored without it, with 01S07.
TEST(ParameterConversionsOdbc2, TimestampFractionBeyondThePrecisionWarns) {
  marl::test::Emulator emu(std::vector<std::string>{});
  marl::test::Session s(emu, "", SQL_OV_ODBC2);
  ASSERT_TRUE(s.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
  ASSERT_EQ(SQL_SUCCESS, s.Exec("create table #p (v datetime)")) << s.Diag();
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  SQL_TIMESTAMP_STRUCT ts{2024, 2, 29, 13, 45, 1, 500000000};
  SQLLEN ind = sizeof ts;
  ASSERT_EQ(SQL_SUCCESS,
            SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_TIMESTAMP, SQL_TIMESTAMP, 19, 0, &ts, sizeof ts, &ind));
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, s.Exec("insert into #p values (?)")) << s.Diag();
  EXPECT_EQ("01S07", s.State());
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  SQLFreeStmt(s.stmt, SQL_RESET_PARAMS);
  ASSERT_EQ(SQL_SUCCESS, s.Exec("select v from #p")) << s.Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(s.stmt)) << s.Diag();
  char text[32] = {};
  SQLLEN length = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLGetData(s.stmt, 1, SQL_C_CHAR, text, sizeof text, &length)) << s.Diag();
  EXPECT_STREQ("2024-02-29 13:45:01.000", text);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ParameterConversions, ::testing::ValuesIn(marl::test::kProtocols),
                         [](const auto& info) { return std::string(info.param.args.empty() ? "Tds70" : "Tds42"); });

}  // namespace
