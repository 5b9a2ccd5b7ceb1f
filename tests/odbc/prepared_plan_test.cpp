// A prepared statement executed again after something its request depends
// on changed (the text, a binding's SQL type, column size, precision and
// scale, C type, the parameter array size) sends the request of the new
// state, never the one kept from the execution before: each case reads
// what went out in the emulator's request log and the values that came
// back.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::U;

std::string DiagOf(SQLHSTMT s) { return marl::test::FirstDiag(SQL_HANDLE_STMT, s); }

SQLRETURN Prepare(SQLHSTMT s, const std::string& sql) {
  std::u16string text = U(sql);
  return SQLPrepareW(s, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
}

// Every value of the first column of every result, as text.
std::vector<std::string> ReadAll(SQLHSTMT s) {
  std::vector<std::string> values;
  SQLRETURN rc;
  do {
    while (SQL_SUCCEEDED(SQLFetch(s))) {
      char v[64] = {};
      SQLLEN ind = 0;
      SQLGetData(s, 1, SQL_C_CHAR, v, sizeof v, &ind);
      values.push_back(ind == SQL_NULL_DATA ? "NULL" : v);
    }
    rc = SQLMoreResults(s);
  } while (SQL_SUCCEEDED(rc));
  SQLFreeStmt(s, SQL_CLOSE);
  return values;
}

// The buffers the bindings point at; each case fills what it binds.
struct Values {
  SQLINTEGER ints[2] = {5, 6};
  char text[2][16] = {"5", "6"};
  SQLLEN ind[2] = {SQL_NTS, SQL_NTS};
};

SQLRETURN BindInt(SQLHSTMT s, Values& v) {
  return SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, v.ints, 0, nullptr);
}

SQLRETURN BindText(SQLHSTMT s, Values& v, SQLSMALLINT sqlType, SQLULEN size, SQLSMALLINT digits) {
  return SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, sqlType, size, digits, v.text, sizeof v.text[0],
                          v.ind);
}

struct Change {
  const char* name;
  const char* text;                            // prepared before the first execution
  std::function<SQLRETURN(SQLHSTMT, Values&)> first;   // binds for the first execution
  std::function<SQLRETURN(SQLHSTMT, Values&)> change;  // what changes before the second
  std::vector<std::string> firstResult, secondResult;
  std::vector<std::string> logShows;           // in the log of the second execution, in order
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

const Change kChanges[] = {
    {"text",
     "select ? + 1",
     [](SQLHSTMT s, Values& v) { return BindInt(s, v); },
     [](SQLHSTMT s, Values&) { return Prepare(s, "select ? * 2"); },
     {"6"},
     {"10"},
     {"rpc sp_execute [('', 'int', 2, False), ('', 'int', 5, False)]"}},
    {"SQL type",
     "select ?",
     [](SQLHSTMT s, Values& v) { return BindInt(s, v); },
     [](SQLHSTMT s, Values& v) {
       std::strcpy(v.text[0], "abc");
       return BindText(s, v, SQL_VARCHAR, 10, 0);
     },
     {"5"},
     {"abc"},
     {"'@P1 varchar(10)'", "rpc sp_execute [('', 'int', 2, False), ('', 'varchar', 'abc', False)]"}},
    {"column size",
     "select ?",
     [](SQLHSTMT s, Values& v) {
       std::strcpy(v.text[0], "abc");
       return BindText(s, v, SQL_VARCHAR, 3, 0);
     },
     [](SQLHSTMT s, Values& v) {
       std::strcpy(v.text[0], "abcdefgh");
       return BindText(s, v, SQL_VARCHAR, 8, 0);
     },
     {"abc"},
     {"abcdefgh"},
     {"'@P1 varchar(8)'", "rpc sp_execute [('', 'int', 2, False), ('', 'varchar', 'abcdefgh', False)]"}},
    {"precision and scale",
     "select ?",
     [](SQLHSTMT s, Values& v) {
       std::strcpy(v.text[0], "1.25");
       return BindText(s, v, SQL_NUMERIC, 5, 2);
     },
     [](SQLHSTMT s, Values& v) {
       std::strcpy(v.text[0], "1.2345");
       return BindText(s, v, SQL_NUMERIC, 10, 4);
     },
     {"1.25"},
     {"1.2345"},
     {"'@P1 numeric(10,4)'",
      "rpc sp_execute [('', 'int', 2, False), ('', 'numeric', Decimal('1.2345'), False)]"}},
    {"C type",
     "select ?",
     [](SQLHSTMT s, Values& v) { return BindInt(s, v); },
     [](SQLHSTMT s, Values& v) {
       std::strcpy(v.text[0], "7");
       return SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_INTEGER, 0, 0, v.text, sizeof v.text[0],
                               v.ind);
     },
     {"5"},
     {"7"},
     {"rpc sp_execute [('', 'int', 1, False), ('', 'int', 7, False)]"}},
    {"parameter array size",
     "select ?",
     [](SQLHSTMT s, Values& v) { return BindInt(s, v); },
     [](SQLHSTMT s, Values&) {
       return SQLSetStmtAttr(s, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN(2)), 0);
     },
     {"5"},
     {"5", "6"},
     {"rpc sp_execute [('', 'int', 1, False), ('', 'int', 5, False)]",
      "rpc sp_execute [('', 'int', 1, False), ('', 'int', 6, False)]"}},
};

class PreparedPlanChange : public ::testing::TestWithParam<Change> {
 protected:
  static void SetUpTestSuite() { emu_ = new marl::test::Emulator(std::vector<std::string>{}); }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }
  static marl::test::Emulator* emu_;
};
marl::test::Emulator* PreparedPlanChange::emu_ = nullptr;

TEST_P(PreparedPlanChange, NextExecutionSendsTheNewRequest) {
  const Change& c = GetParam();
  marl::test::Session db(*emu_);
  ASSERT_TRUE(db.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, db.dbc);
  SQLHSTMT s = db.stmt;
  Values v;
  ASSERT_TRUE(SQL_SUCCEEDED(c.first(s, v))) << DiagOf(s);
  ASSERT_TRUE(SQL_SUCCEEDED(Prepare(s, c.text))) << DiagOf(s);
  // Twice before the change: the second execution is the one a kept plan
  // writes.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(s))) << DiagOf(s);
    EXPECT_EQ(c.firstResult, ReadAll(s));
  }

  ASSERT_TRUE(SQL_SUCCEEDED(c.change(s, v))) << DiagOf(s);
  const size_t mark = emu_->RequestLog().size();
  ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(s))) << DiagOf(s) << emu_->RequestLog().substr(mark);
  EXPECT_EQ(c.secondResult, ReadAll(s));
  const std::string log = emu_->RequestLog().substr(mark);
  size_t at = 0;
  for (const std::string& piece : c.logShows) {
    at = log.find(piece, at);
    ASSERT_NE(std::string::npos, at) << "no " << piece << " in\n" << log;
  }

  // And the plan of the new state is kept: the next execution says the same.
  const size_t again = emu_->RequestLog().size();
  ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(s))) << DiagOf(s);
  EXPECT_EQ(c.secondResult, ReadAll(s));
  const std::string last = emu_->RequestLog().substr(again);
  EXPECT_NE(std::string::npos, last.find(c.logShows.back())) << last;
}

INSTANTIATE_TEST_SUITE_P(Changes, PreparedPlanChange, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<Change>& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p != 0; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// A prepared call whose argument is a time literal sends the date of each
// execution: the literal's date is read when the request is written, so no
// kept request may carry the date of an earlier execution. Two time zones
// 26 hours apart always give two dates.
TEST(PreparedCallLiteral, TimeLiteralTakesEachExecutionsDate) {
  marl::test::Emulator emu({"--version", "9.0"});
  marl::test::Session db(emu);
  ASSERT_TRUE(db.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, db.dbc);
  SQLHSTMT s = db.stmt;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(
      s, reinterpret_cast<SQLCHAR*>(const_cast<char*>("create procedure p @d datetime, @x int as select @d, @x")),
      SQL_NTS)))
      << DiagOf(s);
  SQLFreeStmt(s, SQL_CLOSE);
  const char* savedZone = std::getenv("TZ");
  const std::string saved = savedZone ? savedZone : "";
  auto zone = [](const char* z) {
    setenv("TZ", z, 1);
    tzset();
  };
  Values v;
  ASSERT_TRUE(SQL_SUCCEEDED(BindInt(s, v))) << DiagOf(s);
  ASSERT_TRUE(SQL_SUCCEEDED(Prepare(s, "{call p({t '10:00:00'}, ?)}"))) << DiagOf(s);
  zone("Etc/GMT-14");
  std::vector<std::string> east;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(s))) << DiagOf(s);
    east = ReadAll(s);
  }
  zone("Etc/GMT+12");
  ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(s))) << DiagOf(s);
  const std::vector<std::string> west = ReadAll(s);
  if (savedZone)
    zone(saved.c_str());
  else {
    unsetenv("TZ");
    tzset();
  }
  ASSERT_EQ(1u, east.size());
  ASSERT_EQ(1u, west.size());
  EXPECT_NE(east[0].substr(0, 10), west[0].substr(0, 10)) << east[0] << " / " << west[0];
  EXPECT_EQ("10:00:00", west[0].substr(11, 8)) << west[0];
}

}  // namespace
