// Every scalar function of the driver's template table through unixODBC
// against the emulator: on TDS 7.0 the escape goes to the server as written,
// on TDS 4.2 the driver rewrites it into Transact-SQL; both give the value.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::kProtocols;
using marl::test::Protocol;

// expected: the value as text; a number compares as a number; "~" means any
// value that is not null (clock and random functions); a trailing "*"
// compares only what comes before it.
struct Case {
  // The text that goes between "{fn " and "}", without the braces; the test adds those and a
  // leading select.
  const char* escape;
  const char* expected;
};

// The same expectations hold for both protocols, so a value that differs between them cannot stand
// here as it is. Some entries are there for the parsing: the quoted '(' in position must not count
// as a parenthesis, extract appears in both cases, and current_time appears bare as well as with a
// precision.
const Case kCases[] = {
    {"convert(42, SQL_VARCHAR)", "42"},
    {"convert('7', SQL_INTEGER)", "7"},
    {"concat('ab', 'cd')", "abcd"},
    {"difference('Robert', 'Rupert')", "4"},
    {"insert('abcdef', 2, 3, 'XY')", "aXYef"},
    {"left('abcdef', 2)", "ab"},
    {"ltrim('  ab')", "ab"},
    {"length('ab  ')", "2"},
    {"locate('c', 'abcd')", "3"},
    {"lcase('AbC')", "abc"},
    {"repeat('ab', 3)", "ababab"},
    {"replace('abcb', 'b', 'x')", "axcx"},
    {"right('abcdef', 2)", "ef"},
    {"rtrim('ab  ')", "ab"},
    {"soundex('Robert')", "R163"},
    {"space(3)", "   "},
    {"substring('abcdef', 2, 3)", "bcd"},
    {"ucase('abc')", "ABC"},
    {"ascii('A')", "65"},
    {"char(66)", "B"},
    {"abs(-3)", "3"},
    {"acos(1)", "0"},
    {"asin(0)", "0"},
    {"atan(0)", "0"},
    {"atan2(0, 1)", "0"},
    {"ceiling(1.2)", "2"},
    {"cos(0)", "1"},
    {"cot(1)", "0.642092615934331"},
    {"degrees(0)", "0"},
    {"exp(0)", "1"},
    {"floor(1.7)", "1"},
    {"log(1)", "0"},
    {"log10(100)", "2"},
    {"mod(7, 3)", "1"},
    {"pi()", "3.14159265358979"},
    {"power(2, 3)", "8"},
    {"radians(0)", "0"},
    {"rand()", "~"},
    {"rand(1)", "~"},
    {"round(2.567, 1)", "2.6"},
    {"sign(-5)", "-1"},
    {"sin(0)", "0"},
    {"sqrt(16)", "4"},
    {"tan(0)", "0"},
    {"truncate(2.567, 1)", "2.5"},
    {"now()", "~"},
    {"timestampadd(SQL_TSI_DAY, 1, '2020-01-31')", "2020-02-01*"},
    {"timestampdiff(SQL_TSI_DAY, '2020-01-01', '2020-01-31')", "30"},
    {"curdate()", "~"},
    {"dayname('2020-01-01')", "Wednesday"},
    {"dayofmonth('2020-01-15')", "15"},
    {"dayofweek('2020-01-01')", "4"},
    {"dayofyear('2020-02-01')", "32"},
    {"extract(YEAR FROM '2020-03-04')", "2020"},
    {"extract(month from '2020-03-04')", "3"},
    {"month('2020-03-04')", "3"},
    {"monthname('2020-03-04')", "March"},
    {"quarter('2020-05-01')", "2"},
    {"week('2020-01-08')", "2"},
    {"year('2020-03-04')", "2020"},
    {"curtime()", "~"},
    {"hour('2020-01-01 13:14:15')", "13"},
    {"minute('2020-01-01 13:14:15')", "14"},
    {"second('2020-01-01 13:14:15')", "15"},
    {"user()", "dbo"},
    {"database()", "~"},
    {"ifnull(NULL, 5)", "5"},
    {"current_timestamp()", "~"},
    {"current_timestamp(3)", "~"},
    {"current_time", "~"},
    {"current_time(3)", "~"},
    {"current_date()", "~"},
    {"char_length('abc')", "3"},
    {"character_length('abcd')", "4"},
    {"octet_length('abcd')", "4"},
    {"bit_length('ab')", "16"},
    {"position('c' IN 'abcd')", "3"},
    {"position('(' in concat('a', '(b'))", "2"},
    {"pow(2, 3)", "8"},
    {"trim('  ab  ')", "ab"},
    {"upper('ab')", "AB"},
    {"lower('AB')", "ab"},
};

// The order of the tests matters: the two markers come first, then numbers, then exact text. "~"
// accepts even an empty string, so the caller has to check for null itself.
bool Matches(const std::string& expected, const std::string& got) {
  if (expected == "~") return true;
  // "2020-02-01*" compares ten characters, so whatever time follows the date is ignored; a shorter
  // result fails.
  if (!expected.empty() && expected.back() == '*')
    return got.compare(0, expected.size() - 1, expected, 0, expected.size() - 1) == 0;
  char* end = nullptr;
  double want = std::strtod(expected.c_str(), &end);
  // The expected text is a number only if strtod consumes all of it. For "abcd" or the three
  // blanks of space(3) it stops at the first character, and the comparison falls through to exact
  // text.
  if (!expected.empty() && *end == 0 && expected.find_first_not_of(' ') != std::string::npos) {
    char* gotEnd = nullptr;
    double value = std::strtod(got.c_str(), &gotEnd);
    // An empty result would parse as 0 with nothing left over and so match an expected "0", hence
    // the test for empty. The tolerance lets "2.60" match "2.6" and allows for digits beyond those
    // in the table.
    return !got.empty() && *gotEnd == 0 && std::fabs(value - want) < 1e-9;
  }
  return expected == got;
}

class ScalarFunctions : public ::testing::TestWithParam<Protocol> {};

// All cases share one emulator and one statement per protocol; a failing case is recorded and the
// loop goes on to the next.
TEST_P(ScalarFunctions, EveryTemplateGivesItsValue) {
  marl::test::Emulator emu(GetParam().args);
  marl::test::Session s(emu);
  ASSERT_TRUE(s.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.escape);
    // The previous case leaves its cursor open after one fetch, and executing again on an open
    // cursor is an error.
    SQLFreeStmt(s.stmt, SQL_CLOSE);
    char buffer[200] = {};
    SQLLEN indicator = 0;
    if (!SQL_SUCCEEDED(s.Exec(std::string("select {fn ") + c.escape + "}")) || SQLFetch(s.stmt) != SQL_SUCCESS ||
        !SQL_SUCCEEDED(SQLGetData(s.stmt, 1, SQL_C_CHAR, buffer, sizeof buffer, &indicator))) {
      ADD_FAILURE() << s.Diag();
      continue;
    }
    // SQLGetData succeeds on a null and only the indicator tells; the buffer would stay empty and
    // pass for "~".
    EXPECT_NE(indicator, SQL_NULL_DATA);
    EXPECT_PRED2(Matches, c.expected, std::string(buffer));
  }
}

// On TDS 4.2 the driver reads the escape itself: a malformed one fails there
// with the driver's own message.
TEST(ScalarFunctionErrors, MalformedEscapesFailOnTds42) {
  marl::test::Emulator emu({"--refuse-login7", "--version", "6.5"});
  marl::test::Session s(emu);
  ASSERT_TRUE(s.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
  // One fault each: an unknown function, missing parentheses, a comma instead of IN, no FROM, one
  // argument too many, an unknown type name.
  const char* bad[] = {
      "select {fn nosuch(1)}",          "select {fn curdate}",
      "select {fn position('a', 'b')}", "select {fn extract(YEAR '2020-01-01')}",
      "select {fn trim('a', 'b')}",     "select {fn convert(1, SQL_NOSUCH)}",
  };
  for (const char* sql : bad) {
    SCOPED_TRACE(sql);
    SQLFreeStmt(s.stmt, SQL_CLOSE);
    EXPECT_EQ(SQL_ERROR, s.Exec(sql));
    EXPECT_EQ("42000", s.State());
    // A server's syntax error can carry 42000 too, so the message text is what shows that the
    // driver refused the escape.
    EXPECT_NE(std::string::npos, s.Diag().find("escape clause")) << s.Diag();
  }
}

// Test names may hold only letters, digits and underscores and must be unique, so they are chosen
// by the label's fifth character: '7' gives Tds70, anything else Tds42. Another entry in
// kProtocols would need a name of its own here.
INSTANTIATE_TEST_SUITE_P(Protocols, ScalarFunctions, ::testing::ValuesIn(kProtocols),
                         [](const auto& info) { return std::string(info.param.label[4] == '7' ? "Tds70" : "Tds42"); });

}  // namespace
