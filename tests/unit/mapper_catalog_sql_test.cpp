// The Windows mapper's catalog texts: search predicates, the column and
// procedure-column SELECTs, the procedure number and the choice of
// type-information rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <string>
#include <vector>

#include "windows/mapper/rewrite/catalog_sql.h"

namespace {

using mapper::ArgText;
using mapper::SqlWriter;
using mapper::unit;

// Generates catalog SQL through the mapper's writer and checks it as text, either whole or split
// into code and string literals. Input goes from a plain string to UTF-16, is wrapped as a pointer
// with a length, and is passed to a builder callback; the finished text comes back as a string
// that the tests compare directly or run through a small lexer. The lexer lets a test show that
// hostile-looking input stays inside its literal while the statement around it keeps its shape.
// Two further groups check splitting a number off a procedure name and choosing type-information
// rows, which need no SQL text.
std::u16string u(const char* s) {
  std::u16string out;
  while (*s) out += static_cast<char16_t>(static_cast<unsigned char>(*s++));
  return out;
}

// Units from 0x80 up become '?', so this suits ASCII results; the tests with wider text compare
// the UTF-16 strings directly.
std::string narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// The result points into s and copies nothing, so s must outlive its use. A temporary is good
// until the end of the full expression that creates it. The default length of -3 is SQL_NTS,
// meaning the text runs up to its terminator.
ArgText arg(const std::u16string& s, long long length = -3) {
  return ArgText{reinterpret_cast<const unit*>(s.c_str()), length};
}

// Runs the builder callback through buildText with malloc as the allocator, so the text must be
// released with free. The reported length excludes the terminator, which is checked to sit at
// text[length]; the string is built from the length, so an embedded zero would not shorten it.
template <class Build>
std::u16string build(Build b) {
  std::size_t length = 0;
  unit* text = mapper::buildText(b, [](std::size_t n) { return std::malloc(n); }, &length);
  EXPECT_NE(nullptr, text);
  if (!text) return {};
  std::u16string out(reinterpret_cast<const char16_t*>(text), length);
  EXPECT_EQ(0, text[length]);
  std::free(text);
  return out;
}

std::u16string pattern(const ArgText& a) {
  return build([&](SqlWriter& w) { mapper::appendPatternPredicate(w, a); });
}

// The statement outside its string literals, and the literals decoded.
struct Lexed {
  std::string code;
  std::vector<std::u16string> literals;
  bool balanced = true;  // every literal closed, parentheses matched
};

// Each literal is replaced in code by one '?', so N'abc' leaves N?, and its content goes to
// literals with doubled quotes made single. Parentheses inside literals are therefore not counted.
// For example, = N'O''B' gives the code "= N?" and the literal O'B.
Lexed lex(const std::u16string& sql) {
  Lexed l;
  int depth = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char16_t c = sql[i];
    if (c == '\'') {
      std::u16string lit;
      bool closed = false;
      for (++i; i < sql.size(); ++i) {
        if (sql[i] == '\'') {
          // Two quotes in a row are one quote of content, so both are consumed and the literal
          // goes on. A lone quote ends it, and the outer loop's ++i then steps past it.
          if (i + 1 < sql.size() && sql[i + 1] == '\'') {
            lit += '\'';
            ++i;
            continue;
          }
          closed = true;
          break;
        }
        lit += sql[i];
      }
      if (!closed) l.balanced = false;
      l.literals.push_back(lit);
      l.code += "?";
      continue;
    }
    if (c == '(') ++depth;
    // A closing parenthesis ahead of its opening one marks the text unbalanced for good, so ")("
    // fails even though the depth ends at 0.
    if (c == ')' && --depth < 0) l.balanced = false;
    l.code += c < 0x80 ? static_cast<char>(c) : '?';
  }
  if (depth != 0) l.balanced = false;
  return l;
}

// The search resumes one character after each hit, so overlapping occurrences would be counted
// too.
int count(const std::string& text, const std::string& word) {
  int n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST(CatalogPredicate, PatternsBecomeEqualityOrLikeWithTheirOwnQuotes) {
  struct Case {
    const char* pattern;
    const char* expected;
  } cases[] = {
      {"ORD%", "LIKE N'ORD%' ESCAPE '\\'"},
      {"ORD\\_X", "= N'ORD_X'"},
      {"ORD\\_%", "LIKE N'ORD\\_%' ESCAPE '\\'"},
      {"a[b%", "LIKE N'a\\[b%' ESCAPE '\\'"},
      {"a[b", "= N'a[b'"},
      {"O'Brien%", "LIKE N'O''Brien%' ESCAPE '\\'"},
      {"O\\'Brien", "= N'O''Brien'"},
      {"x\\", "= N'x\\'"},
      {"%x\\", "LIKE N'%x\\\\' ESCAPE '\\'"},
      {"a\\\\b", "= N'a\\b'"},
      {"a\\\\%", "LIKE N'a\\\\%' ESCAPE '\\'"},
      {"a\\b_", "LIKE N'ab_' ESCAPE '\\'"},
      {"\\[x%", "LIKE N'\\[x%' ESCAPE '\\'"},
      {"", "= N''"},
  };
  // A pattern without an active wildcard becomes an equality with its escapes removed, so ORD\_X
  // is compared as ORD_X. With a wildcard it becomes LIKE: escapes of special characters stay, a
  // backslash before an ordinary letter is dropped, a bare [ gains a backslash because SQL Server
  // would read it as a set, and a lone backslash at the end is doubled.
  for (const Case& c : cases) EXPECT_EQ(c.expected, narrow(pattern(arg(u(c.pattern))))) << c.pattern;
  // A null pointer means no restriction, and the length of 5 beside it is ignored.
  EXPECT_EQ("LIKE N'%'", narrow(pattern(ArgText{nullptr, 5})));
  // Explicit lengths: a count cuts, a negative other than SQL_NTS is 0.
  EXPECT_EQ("= N'OR'", narrow(pattern(arg(u("ORD%"), 2))));
  EXPECT_EQ("= N''", narrow(pattern(arg(u("ORD%"), -7))));
  // Text beyond Latin-1, a surrogate pair included, passes unit for unit.
  const std::u16string wide = u"\u65e5\u672c\U0001F600";
  EXPECT_EQ(u"= N'" + wide + u"'", pattern(arg(wide)));
  EXPECT_EQ(u"LIKE N'" + wide + u"%' ESCAPE '\\'", pattern(arg(wide + u"%")));
}

TEST(CatalogPredicate, EqualityKeepsBackslashesAndDoublesQuotes) {
  auto eq = [](const ArgText& a) { return narrow(build([&](SqlWriter& w) { mapper::appendEqualsPredicate(w, a); })); };
  EXPECT_EQ("= N'my''db\\%'", eq(arg(u("my'db\\%"))));
  // Null does not mean "match anything" here as it does for a pattern; it compares with the empty
  // string.
  EXPECT_EQ("= N''", eq(ArgText{nullptr, -3}));
}

TEST(CatalogPredicate, HugePatternsOfQuotesBackslashesAndBracketsStayOneLiteral) {
  std::u16string huge;
  // Repeats a quote, a backslash, an opening bracket and a percent sign 25000 times. The backslash
  // already escapes the bracket, so the LIKE text needs no additional one, and the quote is the
  // character that has to be doubled.
  for (int i = 0; i < 100000; ++i) huge += u"'\\[%"[i % 4];
  const mapper::CatalogCodes codes;
  const std::u16string sql = build([&](SqlWriter& w) {
    mapper::buildColumnsSql(w, codes, arg(u("db")), arg(huge), arg(huge), ArgText{nullptr, 0});
  });
  Lexed l = lex(sql);
  ASSERT_TRUE(l.balanced);
  // The ending must be found outside the literals. Had a quote closed a literal early, the tail
  // would be cut up differently or swallowed by another literal.
  EXPECT_EQ(" ORDER BY 1, 2, 3, 17", l.code.substr(l.code.size() - 21));
  // The table pattern comes back as written for LIKE: quotes single again,
  // each backslash escape kept, brackets escaped.
  std::u16string expected;
  for (int i = 0; i < 100000; i += 4) expected += u"'\\[%";
  std::size_t found = 0;
  for (const std::u16string& lit : l.literals) found += lit == expected;
  EXPECT_EQ(2u, found);  // the table and the schema pattern
}

// In the DATA_TYPE form, time has a time code when ft is set and a timestamp code otherwise, while
// datetimeoffset is a timestamp with fz and -9 without it. ODBC 2 uses 9, 10 and 11 where ODBC 3
// uses 91, 92 and 93. The SQL_DATA_TYPE form gives the general code 9 for date, and also for time
// and datetimeoffset in the rows shown.
TEST(CatalogText, TypeCodesFollowTheOdbcVersionAndTheOptions) {
  struct Case {
    long version;
    bool ft, fz, sqlDataType;
    const char* time;
    const char* offset;
    const char* date;
  } cases[] = {
      {3, false, false, false, "WHEN 'time' THEN 93", "WHEN 'datetimeoffset' THEN -9", "WHEN 'date' THEN 91"},
      {3, true, false, false, "WHEN 'time' THEN 92", "WHEN 'datetimeoffset' THEN -9", "WHEN 'date' THEN 91"},
      {3, false, true, false, "WHEN 'time' THEN 93", "WHEN 'datetimeoffset' THEN 93", "WHEN 'date' THEN 91"},
      {2, false, false, false, "WHEN 'time' THEN 11", "WHEN 'datetimeoffset' THEN -9", "WHEN 'date' THEN 9 "},
      {2, true, true, false, "WHEN 'time' THEN 10", "WHEN 'datetimeoffset' THEN 11", "WHEN 'date' THEN 9 "},
      {3, true, false, true, "WHEN 'time' THEN 9 ", "WHEN 'datetimeoffset' THEN -9", "WHEN 'date' THEN 9 "},
      {3, false, true, true, "WHEN 'time' THEN 9 ", "WHEN 'datetimeoffset' THEN 9 ", "WHEN 'date' THEN 9 "},
  };
  for (const Case& c : cases) {
    const auto codes = mapper::CatalogCodes::forOdbcVersion(c.version, c.ft, c.fz);
    const std::string text = narrow(build(
        [&](SqlWriter& w) { mapper::appendTypeCodeCase(w, "t.name", "m = -1", codes, c.sqlDataType); }));
    SCOPED_TRACE(text);
    // The expected texts ending in "THEN 9 " carry a trailing blank because "THEN 9" would also
    // match 91 and 93.
    EXPECT_NE(std::string::npos, text.find(c.time));
    EXPECT_NE(std::string::npos, text.find(c.offset));
    EXPECT_NE(std::string::npos, text.find(c.date));
    // The condition text "m = -1" passed in above picks the long type code: -1 instead of 12 for
    // varchar, -10 instead of -9 for nvarchar.
    EXPECT_NE(std::string::npos, text.find("WHEN 'varchar' THEN CASE WHEN m = -1 THEN -1 ELSE 12 END"));
    EXPECT_NE(std::string::npos, text.find("WHEN 'nvarchar' THEN CASE WHEN m = -1 THEN -10 ELSE -9 END"));
  }
}

TEST(CatalogText, ColumnsSelectHasNineteenColumnsAndTheOptionsShapeTime) {
  const std::u16string sql = build([&](SqlWriter& w) {
    mapper::buildColumnsSql(w, mapper::CatalogCodes::forOdbcVersion(3, true, false), arg(u("d'b")), ArgText{nullptr, 0},
                            arg(u("ORD%")), ArgText{nullptr, 0});
  });
  Lexed l = lex(sql);
  ASSERT_TRUE(l.balanced);
  const char* columns[] = {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "COLUMN_NAME", "DATA_TYPE", "TYPE_NAME",
                           "COLUMN_SIZE", "BUFFER_LENGTH", "DECIMAL_DIGITS", "NUM_PREC_RADIX", "NULLABLE",
                           "REMARKS", "COLUMN_DEF", "SQL_DATA_TYPE", "SQL_DATETIME_SUB", "CHAR_OCTET_LENGTH",
                           "ORDINAL_POSITION", "IS_NULLABLE", "SS_DATA_TYPE"};
  std::size_t at = 0;
  for (const char* c : columns) {
    // Each search starts at the previous hit, so the names must appear in this order as well as
    // exist. The last one is followed by FROM instead of a comma, which shows that no column comes
    // after it.
    at = l.code.find(std::string(" AS ") + c + (std::string(c) == "SS_DATA_TYPE" ? " FROM" : ","), at);
    ASSERT_NE(std::string::npos, at) << c;
  }
  EXPECT_NE(std::string::npos, l.code.find("db_name() = N? AND o.name LIKE N? ESCAPE ? AND SCHEMA_NAME(o.schema_id) "
                                           "LIKE N? AND c.name LIKE N? ORDER BY 1, 2, 3, 17"));
  // The WHERE clause ends with five literals: catalog, table pattern, its escape character, schema
  // and column. The fifth from the end is therefore the catalog name, with its quote single again.
  EXPECT_EQ(u"d'b", l.literals[l.literals.size() - 5]);
  // FT: a time column is 16 wide with 7 digits and subcode 2.
  EXPECT_NE(std::string::npos, l.code.find("WHEN ? THEN 16 ELSE OdbcPrec"));
  EXPECT_NE(std::string::npos, l.code.find("CASE WHEN t.name = ? THEN 7 ELSE OdbcScale"));
}

TEST(CatalogProcedure, NumberIsOneToFiveDigits) {
  struct Case {
    const char* pattern;
    int result;
    bool hasNumber;
    long number;
    long long nameLength;
  } cases[] = {
      {"proc", 0, false, 0, 4},   {"proc;1", 0, true, 1, 4},      {"proc;01", 0, true, 1, 4},
      {"p;00000", 0, true, 0, 1}, {"p;99999", 0, true, 99999, 1}, {";2", 0, true, 2, 0},
      {"p;", 1, false, 0, 0},     {"p;123456", 1, false, 0, 0},   {"p;x", 1, false, 0, 0},
      {"p;1;2", 1, false, 0, 0},  {"p;-1", 1, false, 0, 0},       {"p;1 ", 1, false, 0, 0},
      {"p;1' OR 1=1--", 1, false, 0, 0},
  };
  for (const Case& c : cases) {
    const std::u16string text = u(c.pattern);
    mapper::ProcedureName p;
    // The name's length is the count of units before the semicolon, even for input given as
    // SQL_NTS. "proc;01" gives 4 and the number 1, and ";2" is accepted with an empty name.
    // Anything but one to five digits up to the very end is refused, including a trailing blank or
    // a second semicolon.
    ASSERT_EQ(c.result, mapper::splitProcedureNumber(arg(text), &p)) << c.pattern;
    // After a refusal the contents of p are not examined.
    if (c.result) continue;
    EXPECT_EQ(c.hasNumber, p.hasNumber) << c.pattern;
    EXPECT_EQ(c.number, p.number) << c.pattern;
    EXPECT_EQ(c.nameLength, p.name.length) << c.pattern;
  }
  mapper::ProcedureName none;
  EXPECT_EQ(0, mapper::splitProcedureNumber(ArgText{nullptr, 0}, &none));
  EXPECT_FALSE(none.hasNumber);
  EXPECT_EQ(nullptr, none.name.text);
}

// A missing number, 0 and 1 give four SELECTs joined by UNION, while 2 leaves two without a
// parameter branch on c.number. Number 0 keeps all four but one of them searches for the literal
// PROCEDUREBAD, which is how the test recognises the branch meant to return nothing.
TEST(CatalogProcedure, BranchesByNumber) {
  struct Case {
    const char* pattern;
    int selects;
    bool returnBranchEmpty;
    const char* numberTest;  // in the parameter branch, "" when absent
  } cases[] = {
      {"proc", 4, false, "c.number <= 1"},
      {"proc;0", 4, true, "c.number = 0"},
      {"proc;1", 4, false, "c.number = 1"},
      {"proc;2", 2, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Kept in a named variable because arg only points at it, and p is used again after the split.
    const std::u16string text = u(c.pattern);
    mapper::ProcedureName p;
    ASSERT_EQ(0, mapper::splitProcedureNumber(arg(text), &p));
    const std::u16string sql = build([&](SqlWriter& w) {
      mapper::buildProcedureColumnsSql(w, mapper::CatalogCodes{}, arg(u("db")), ArgText{nullptr, 0}, p,
                                       ArgText{nullptr, 0});
    });
    Lexed l = lex(sql);
    ASSERT_TRUE(l.balanced);
    EXPECT_EQ(c.selects, count(l.code, "SELECT "));
    EXPECT_EQ(c.selects - 1, count(l.code, " UNION "));
    // These 22 characters, from the tab to the 18, must be the very end, so one ordering covers
    // the whole union.
    EXPECT_EQ("\tORDER BY  1, 2, 3, 18", l.code.substr(l.code.size() - 22));
    if (*c.numberTest) {
      EXPECT_NE(std::string::npos, l.code.find(c.numberTest));
    }
    EXPECT_EQ(c.returnBranchEmpty ? 1 : 0, static_cast<int>(std::count(l.literals.begin(), l.literals.end(),
                                                                         u"PROCEDUREBAD")));
    if (p.hasNumber) {
      EXPECT_EQ(2, count(l.code, "y.procedure_number = " + std::to_string(p.number)));
    }
    // Every literal built from the procedure pattern is the name alone.
    EXPECT_EQ(c.selects, static_cast<int>(std::count(l.literals.begin(), l.literals.end(), u"proc")));
    const int columns = count(l.code, " AS PROCEDURE_CAT");
    EXPECT_EQ(c.selects, columns);
    EXPECT_EQ(c.selects, count(l.code, " AS SS_DATA_TYPE"));
  }
}

TEST(CatalogText, WriterNeverPassesItsCapacity) {
  unit buffer[8] = {};
  SqlWriter w;
  w.buffer = buffer;
  w.capacity = 4;
  w.put("abcdef");
  EXPECT_TRUE(w.overflow);
  EXPECT_EQ(4u, w.position);
  // The unit just past the capacity of 4 must still be 0 although the array has room for it, so
  // the writer stops by its capacity and leaves a mark in overflow.
  EXPECT_EQ(0, buffer[4]);
  SqlWriter n;
  n.putInt(-2147483647LL - 1);
  n.putInt(0);
  // A writer without a buffer still advances its position, which measures text before memory
  // exists: "-2147483648" is 11 units and "0" is one more.
  EXPECT_EQ(12u, n.position);
}

TEST(TypeInfoChoice, RowsByServerOptionsAndType) {
  struct Case {
    int type;
    int server;  // 8, 9 or 10
    bool rdtt, ft, fz;
    bool forward;
    int group;
    std::vector<int> entries;
  } cases[] = {
      // Before 2005 everything is the platform driver's.
      {0, 8, true, false, false, true, -1, {}},
      {-1, 8, true, false, false, true, -1, {}},
      {93, 8, true, true, true, true, -1, {}},
      // 2005: the groups, nothing else.
      {0, 9, true, false, false, false, 0, {}},
      {0, 9, false, true, true, false, 0, {}},
      {-1, 9, false, false, false, false, 1, {}},
      {-4, 9, false, false, false, false, 2, {}},
      {-10, 9, false, false, false, false, 3, {}},
      {-9, 9, true, false, false, true, -1, {}},
      {93, 9, true, false, false, true, -1, {}},
      // 2008 with ReportDateTimeType.
      {0, 10, true, false, false, false, 0, {266, 268, 269, 270}},
      {0, 10, true, true, false, false, 0, {267, 268, 269, 270}},
      {0, 10, true, false, true, false, 0, {266, 268, 269, 271}},
      {-10, 10, true, true, true, false, 3, {}},
      {91, 10, true, false, false, false, -1, {218}},
      {93, 10, true, false, false, false, -1, {219, 264, 265, 266}},
      {93, 10, true, true, false, false, -1, {219, 264, 265}},
      {93, 10, true, false, true, false, -1, {219, 271, 264, 265, 266}},
      {92, 10, true, false, false, true, -1, {}},
      {92, 10, true, true, false, false, -1, {216}},
      {-9, 10, true, false, false, false, -1, {220, 236, 224}},
      {-9, 10, true, false, true, false, -1, {220, 236}},
      {4, 10, true, true, true, true, -1, {}},
      // 2008 without it.
      {0, 10, false, false, false, false, 0, {221, 222, 223, 224}},
      {-9, 10, false, true, true, false, -1, {220, 236, 221, 222, 223, 224}},
      {93, 10, false, false, false, true, -1, {}},
      {91, 10, false, false, false, true, -1, {}},
  };
  for (const Case& c : cases) {
    // The server number becomes two flags, so 10 sets both and 9 the first. As an example, type 93
    // on server 10 with rdtt gives 219, 264, 265, 266; ft drops 266, and fz instead puts 271 right
    // after 219.
    const auto got = mapper::chooseTypeInfoRows(c.type, c.server >= 9, c.server >= 10, c.rdtt, c.ft, c.fz);
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " server " << c.server << " rdtt " << c.rdtt << " ft "
                                      << c.ft << " fz " << c.fz);
    EXPECT_EQ(c.forward, got.forward);
    EXPECT_EQ(c.group, got.group);
    // Compares the first count entries in order, so a right set of rows in the wrong order fails
    // too.
    EXPECT_EQ(c.entries, std::vector<int>(got.entries, got.entries + got.count));
  }
}

}  // namespace
