// What a server stores of a character or binary value, on TDS 7.0 and 4.2:
// a NULL stays NULL (also as a procedure's CHAR argument), and a value
// longer than its column is refused, never stored cut with success.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::Session;

std::vector<std::string> ServerArgs(bool tds7) {
  if (tds7) return {"--version", "9"};
  return {"--refuse-login7", "--version", "6.5"};
}

int64_t Count(Session& s, const std::string& sql) {
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  SQLFreeStmt(s.stmt, SQL_RESET_PARAMS);
  if (!SQL_SUCCEEDED(s.Exec(sql)) || SQLFetch(s.stmt) != SQL_SUCCESS) {
    ADD_FAILURE() << sql << ": " << s.Diag();
    return -1;
  }
  SQLINTEGER v = -1;
  SQLGetData(s.stmt, 1, SQL_C_SLONG, &v, 0, nullptr);
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  return v;
}

TEST(StoredValueLimits, NullCharacterArgumentStaysNull) {
  for (bool tds7 : {true, false}) {
    SCOPED_TRACE(tds7 ? "TDS 7.0" : "TDS 4.2");
    marl::test::Emulator emu(ServerArgs(tds7));
    Session s(emu);
    ASSERT_TRUE(s.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
    ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("create table nc (c char(10) null)"))) << s.Diag();
    ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("create procedure ncp @c char(10) as insert into nc values (@c)"))) << s.Diag();
    SQLFreeStmt(s.stmt, SQL_CLOSE);
    char value[11] = "";
    SQLLEN ind = SQL_NULL_DATA;
    ASSERT_EQ(SQL_SUCCESS,
              SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 10, 0, value, sizeof value, &ind));
    ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("{call ncp(?)}"))) << s.Diag();
    SQLFreeStmt(s.stmt, SQL_CLOSE);
    ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("insert into nc values (?)"))) << s.Diag();
    EXPECT_EQ(2, Count(s, "select count(*) from nc where c is null"));
    EXPECT_EQ(0, Count(s, "select count(*) from nc where c is not null"));
  }
}

// Values longer than the column, bound (with a column size that admits them
// where the protocol allows one) and as literals: refused, nothing stored.
TEST(StoredValueLimits, OverlongValueIsRefusedNotCut) {
  for (bool tds7 : {true, false}) {
    SCOPED_TRACE(tds7 ? "TDS 7.0" : "TDS 4.2");
    marl::test::Emulator emu(ServerArgs(tds7));
    Session s(emu);
    ASSERT_TRUE(s.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
    ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("create table ov (v varchar(255) null, c char(10) null, b varbinary(20) null)")))
        << s.Diag();
    const struct {
      const char* column;
      SQLSMALLINT cType, sqlType;
      std::string value;  // binary values as bytes
      std::string literal;
    } cases[] = {
        {"v", SQL_C_CHAR, SQL_VARCHAR, std::string(256, 'x'), "'" + std::string(256, 'x') + "'"},
        {"v", SQL_C_CHAR, SQL_VARCHAR, std::string(300, 'y'), "'" + std::string(300, 'y') + "'"},
        {"c", SQL_C_CHAR, SQL_CHAR, "abcdefghijk", "'abcdefghijk'"},
        {"b", SQL_C_BINARY, SQL_VARBINARY, std::string(21, '\x07'), "0x" + std::string(42, '7')},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.column) + " <- " + std::to_string(c.value.size()));
      std::string value = c.value;
      SQLLEN length = SQLLEN(value.size());
      SQLFreeStmt(s.stmt, SQL_CLOSE);
      SQLFreeStmt(s.stmt, SQL_RESET_PARAMS);
      // A 4.2 server's columns hold at most 255 bytes: no larger size is taken.
      const SQLULEN size = tds7 ? value.size() : std::min<SQLULEN>(value.size(), 255);
      ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, c.cType, c.sqlType, size, 0,
                                              value.data(), length, &length))
          << s.Diag();
      const std::string insert = std::string("insert into ov (") + c.column + ") values ";
      EXPECT_EQ(SQL_ERROR, s.Exec(insert + "(?)")) << "bound";
      SQLFreeStmt(s.stmt, SQL_RESET_PARAMS);
      EXPECT_EQ(SQL_ERROR, s.Exec(insert + "(" + c.literal + ")")) << "literal";
      EXPECT_EQ(0, Count(s, "select count(*) from ov"));
    }
    EXPECT_TRUE(s.Usable()) << s.States();
  }
}

}  // namespace
