// A prepared statement whose reply describes its columns differently from
// one execution to the next (the table behind it made again with another
// column type, size or name, or a procedure that answers another shape)
// shows the new columns: SQLDescribeCol reports them and a bound column
// reads the new value. The driver keeps the last description it decoded
// and reuses it for a reply that describes the same columns, so each case
// executes twice before the change (the second execution is the one that
// reuses) and twice after it.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::U;

std::string DiagOf(SQLHSTMT s) { return marl::test::FirstDiag(SQL_HANDLE_STMT, s); }

// What the application sees of the described column and its one row.
struct Shape {
  std::string name;
  SQLSMALLINT type;
  SQLULEN size;
  std::string value;
};

std::ostream& operator<<(std::ostream& os, const Shape& s) {
  return os << s.name << " type " << s.type << " size " << s.size << " value '" << s.value << "'";
}

bool operator==(const Shape& a, const Shape& b) {
  return a.name == b.name && a.type == b.type && a.size == b.size && a.value == b.value;
}

struct Redescribe {
  const char* name;
  std::vector<std::string> setup;   // run before the prepare
  const char* text;                 // prepared, with one int parameter
  SQLINTEGER firstKey, secondKey;   // the parameter before and after the change
  std::vector<std::string> change;  // run on another statement between the two
  Shape first, second;              // what the column and its row look like
};

void PrintTo(const Redescribe& r, std::ostream* os) { *os << r.name; }

const Redescribe kCases[] = {
    {"column type",
     {"create table rd_type (k int, v int)", "insert into rd_type values (1, 5)"},
     "select v from rd_type where k = ?",
     1,
     1,
     {"drop table rd_type", "create table rd_type (k int, v varchar(12))",
      "insert into rd_type values (1, 'hello')"},
     {"v", SQL_INTEGER, 10, "5"},
     {"v", SQL_VARCHAR, 12, "hello"}},
    // Only the length bytes of the type differ.
    {"column size",
     {"create table rd_size (k int, v varchar(4))", "insert into rd_size values (1, 'abc')"},
     "select v from rd_size where k = ?",
     1,
     1,
     {"drop table rd_size", "create table rd_size (k int, v varchar(30))",
      "insert into rd_size values (1, 'abcdefghijklmnopqrstuvwxyz')"},
     {"v", SQL_VARCHAR, 4, "abc"},
     {"v", SQL_VARCHAR, 30, "abcdefghijklmnopqrstuvwxyz"}},
    // Only the name differs.
    {"column name",
     {"create table rd_name (k int, v int)", "insert into rd_name values (1, 7)"},
     "select * from rd_name where k = ?",
     1,
     1,
     {"drop table rd_name", "create table rd_name (k int, w int)", "insert into rd_name values (1, 8)"},
     {"v", SQL_INTEGER, 10, "7"},
     {"w", SQL_INTEGER, 10, "8"}},
    // Nothing changes between the executions but the parameter's value.
    {"procedure result",
     {"create procedure rd_proc @k int as if @k = 1 select 42 as n else select 'forty-two' as t"},
     "{call rd_proc(?)}",
     1,
     2,
     {},
     {"n", SQL_INTEGER, 10, "42"},
     {"t", SQL_VARCHAR, 9, "forty-two"}},
};

class PreparedRedescribe : public ::testing::TestWithParam<Redescribe> {
 protected:
  static void SetUpTestSuite() { emu_ = new marl::test::Emulator(std::vector<std::string>{}); }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }
  static marl::test::Emulator* emu_;
};
marl::test::Emulator* PreparedRedescribe::emu_ = nullptr;

// The last column of the statement's result as described, and its value in
// the one row (bound as text); the result is closed afterwards.
Shape ExecuteAndRead(SQLHSTMT s, std::string& failure) {
  Shape shape{};
  if (!SQL_SUCCEEDED(SQLExecute(s))) {
    failure = "execute: " + DiagOf(s);
    return shape;
  }
  SQLSMALLINT columns = 0;
  SQLNumResultCols(s, &columns);
  if (columns < 1) {
    failure = "no columns";
    SQLFreeStmt(s, SQL_CLOSE);
    return shape;
  }
  SQLWCHAR name[64] = {};
  SQLSMALLINT nameLength = 0, digits = 0, nullable = 0;
  if (!SQL_SUCCEEDED(SQLDescribeColW(s, SQLUSMALLINT(columns), name, 64, &nameLength, &shape.type, &shape.size,
                                     &digits, &nullable)))
    failure = "describe: " + DiagOf(s);
  shape.name = marl::test::Narrow(name, size_t(nameLength));
  char value[64] = {};
  SQLLEN ind = 0;
  SQLBindCol(s, SQLUSMALLINT(columns), SQL_C_CHAR, value, sizeof value, &ind);
  if (!SQL_SUCCEEDED(SQLFetch(s)))
    failure = "fetch: " + DiagOf(s);
  else
    shape.value = ind == SQL_NULL_DATA ? "NULL" : value;
  if (SQLFetch(s) != SQL_NO_DATA) failure = "more than one row";
  SQLFreeStmt(s, SQL_CLOSE);
  SQLFreeStmt(s, SQL_UNBIND);
  return shape;
}

TEST_P(PreparedRedescribe, NextExecutionShowsTheNewColumns) {
  const Redescribe& c = GetParam();
  marl::test::Session db(*emu_);
  ASSERT_TRUE(db.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, db.dbc);
  for (const std::string& sql : c.setup) {
    ASSERT_TRUE(SQL_SUCCEEDED(db.Exec(sql))) << sql << ": " << db.Diag();
    SQLFreeStmt(db.stmt, SQL_CLOSE);
  }
  SQLHSTMT other = db.NewStatement();
  ASSERT_NE(nullptr, other);

  SQLHSTMT s = db.stmt;
  SQLINTEGER key = c.firstKey;
  ASSERT_TRUE(SQL_SUCCEEDED(
      SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &key, 0, nullptr)))
      << DiagOf(s);
  std::u16string text = U(c.text);
  ASSERT_TRUE(SQL_SUCCEEDED(SQLPrepareW(s, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS))) << DiagOf(s);

  for (int i = 0; i < 2; ++i) {
    std::string failure;
    EXPECT_EQ(c.first, ExecuteAndRead(s, failure)) << "before the change, execution " << i + 1;
    ASSERT_EQ("", failure);
  }
  for (const std::string& sql : c.change) {
    std::u16string wide = U(sql);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirectW(other, reinterpret_cast<SQLWCHAR*>(wide.data()), SQL_NTS)))
        << sql << ": " << DiagOf(other);
    SQLFreeStmt(other, SQL_CLOSE);
  }
  key = c.secondKey;
  for (int i = 0; i < 2; ++i) {
    std::string failure;
    EXPECT_EQ(c.second, ExecuteAndRead(s, failure)) << "after the change, execution " << i + 1;
    ASSERT_EQ("", failure);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, other);
}

INSTANTIATE_TEST_SUITE_P(Changes, PreparedRedescribe, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Redescribe>& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p != 0; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

}  // namespace
