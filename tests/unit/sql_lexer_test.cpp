/*
 * Pins down how statement text is cut into tokens and what the rewrites for older servers make of
 * it. NextSqlToken, SqlTokenAt and SqlLexer read strings, comments and bracketed names as one
 * piece each; WyWideScanner also joins a number's fraction and exponent. The fixture tests share
 * conn_, and Use() must set its server version before a call whose limits, character classes or
 * rewrites depend on it. DoInsertions and DoLargePrecision write to a byte buffer, whose content
 * is compared as narrow text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "driver/sqltext/sql_lexer.h"
#include "driver/sqltext/statement_rewrites.h"
#include "driver/sqltext/wide_scanner.h"
#include "tests/unit/sql_text_test_support.h"

namespace {

// One token as the tests compare it. The kinds seen here are 1 for names, strings and hexadecimal
// literals, 2 for a run of digits and 3 for a single other character.
struct Token {
  int kind;
  std::string text;
  bool operator==(const Token&) const = default;
};

class SqlLexerTest : public SqlTextFixture {
 protected:
  // Calls NextSqlToken repeatedly, moving on by the blanks and the token's length each time. Since
  // the text is cut from the narrow string at wide positions, the input must be ASCII, one byte to
  // one unit. Blanks and comments after the last token come back with kTokenNone and end the loop.
  std::vector<Token> Tokens(const std::string& s) {
    std::u16string w = U(s);
    std::vector<Token> out;
    int32_t pos = 0, n = static_cast<int32_t>(w.size());
    for (;;) {
      int32_t blanks = 0, len = 0;
      int kind = NextSqlToken(conn_, W(w) + pos, n - pos, &blanks, &len);
      if (kind == kTokenNone) break;
      out.push_back({kind, s.substr(pos + blanks, len)});
      pos += blanks + len;
    }
    return out;
  }
  // Runs DoInsertions over the text and returns what it wrote. The buffer is passed by address, so
  // the pointer read and freed afterwards is whatever the call left there.
  std::string Insertions(const std::string& s, int expected = 0) {
    std::u16string w = U(s);
    ByteBuffer* out = nullptr;
    EXPECT_EQ(NewByteBuffer(conn_, &out, 16, 16), 0);
    EXPECT_EQ(DoInsertions(nullptr, conn_, &out, W(w), static_cast<int32_t>(w.size())), expected);
    std::string r = Narrow(out);
    FreeByteBuffer(conn_, &out);
    return r;
  }
};

TEST_F(SqlLexerTest, TokenKindsAndLengths) {
  // This reader does not join a fraction: "12.5" is three tokens, while a dot between names stays
  // inside one name.
  EXPECT_EQ(Tokens("0x1F 12.5"), (std::vector<Token>{{1, "0x1F"}, {2, "12"}, {3, "."}, {2, "5"}}));
  EXPECT_EQ(Tokens("a.b.c .a x."), (std::vector<Token>{{1, "a.b.c"}, {1, ".a"}, {1, "x."}}));
  // A name has at most four parts: more leading dots than that are single
  // characters up to the last three.
  EXPECT_EQ(Tokens("...a ....b"), (std::vector<Token>{{1, "...a"}, {3, "."}, {1, "...b"}}));
  // A doubled quote does not end the string, and a question mark outside quotes stands alone,
  // where it can be told from one inside a string.
  EXPECT_EQ(Tokens("'it''s' \"q\"(?)"),
            (std::vector<Token>{{1, "'it''s'"}, {1, "\"q\""}, {3, "("}, {3, "?"}, {3, ")"}}));
  // A string that is never closed takes the rest of the text.
  EXPECT_EQ(Tokens("'open to the end"), (std::vector<Token>{{1, "'open to the end"}}));
  EXPECT_EQ(Tokens("[a b]"), (std::vector<Token>{{1, "[a b]"}}));
  // N'...' is one string, as the server reads it.
  EXPECT_EQ(Tokens("N'a''b' xn'c'"), (std::vector<Token>{{1, "N'a''b'"}, {1, "xn"}, {1, "'c'"}}));
  // A number is a word's leading digits.
  EXPECT_EQ(Tokens("12ab 0x1Fg"), (std::vector<Token>{{2, "12"}, {1, "ab"}, {1, "0x1F"}, {1, "g"}}));
  // Comments go with the blanks; the long form's "--" is its own.
  EXPECT_EQ(Tokens("a -- b\nc /* d /* e */ f */ g--h"), (std::vector<Token>{{1, "a"}, {1, "c"}, {1, "g"}}));
  // The long escape form for this vendor and product is not skipped as a comment; its characters
  // and words come out as tokens. With another vendor, as in the next check, the same opening is a
  // plain line comment and nothing is left.
  EXPECT_EQ(Tokens("--(*vendor(microsoft),product(odbc) x"),
            (std::vector<Token>{{3, "-"}, {3, "-"}, {3, "("}, {3, "*"}, {1, "vendor"}, {3, "("}, {1, "microsoft"},
                                {3, ")"}, {3, ","}, {1, "product"}, {3, "("}, {1, "odbc"}, {3, ")"}, {1, "x"}}));
  EXPECT_EQ(Tokens("--(*vendor(acme) x"), (std::vector<Token>{}));
  Use(Server::v42);
  // A bracketed name is one piece to the server on either protocol.
  EXPECT_EQ(Tokens("[a -- b] c"), (std::vector<Token>{{1, "[a -- b]"}, {1, "c"}}));
}

// Runs the server reads as one piece, and whether a text ends inside one.
TEST_F(SqlLexerTest, RunsAreReadAsTheServerReadsThem) {
  struct Case {
    const char* text;
    int32_t end;      // end of the run at 0 (0: none); -1: the whole text
    bool unclosed;
  };
  const Case cases[] = {
      {"'a''b' x", 6, false},      {"'a", -1, true},          {"[a]]b] x", 6, false},
      {"\"a\"\"\" x", 5, false},   {"-- a\r\nx", 6, false},   {"-- a\rx", 5, false},
      {"-- a\nx", 5, false},       {"-- a", -1, false},       {"/* /* */ */x", 11, false},
      {"/* /* */ x", -1, true},    {"/*/ x", -1, true},        {"x -- y", 0, false},
      {"/- x", 0, false},
  };
  for (const Case& c : cases) {
    const std::u16string w = U(c.text);
    const int32_t n = static_cast<int32_t>(w.size());
    const SqlToken t = SqlTokenAt(W(w), n, 0, nullptr);
    // Turns -1 into the text's length, and counts a token that is not an opaque run as ending at
    // 0, so "x -- y" expects 0 though a word starts there.
    EXPECT_EQ(c.end < 0 ? n : c.end, t.IsOpaque() ? t.End() : 0) << c.text;
    EXPECT_EQ(c.unclosed, t.unclosed) << c.text;
  }
  const char* open[] = {"select 'a", "select 1 /* x", "select [a", "select 1 /* /* */", "select \"a"};
  for (const char* t : open) EXPECT_TRUE(SqlTextEndsInOpenRun(W(U(t)), static_cast<int32_t>(U(t).size()))) << t;
  // Quotes inside a comment and comment marks inside a string or line comment open nothing. A line
  // comment that reaches the end of the text is complete, since it needs no closing mark.
  const char* closed[] = {"select 'a' -- '", "select 1 /* /* */ */", "select 1 --/*", "select '/*'"};
  for (const char* t : closed)
    EXPECT_FALSE(SqlTextEndsInOpenRun(W(U(t)), static_cast<int32_t>(U(t).size()))) << t;

  // The long form: an escape to the translator's reading, else a comment.
  const std::u16string form = U("--(*vendor(Microsoft), product(ODBC) fn x() *)-- y");
  const int32_t n = static_cast<int32_t>(form.size());
  // Read by itself the form is a line comment, and with no line break it swallows everything up to
  // n, the trailing "-- y" included.
  const SqlToken comment = SqlTokenAt(W(form), n, 0, nullptr);
  EXPECT_EQ(comment.kind, SqlTokenKind::kLineComment);
  EXPECT_EQ(comment.End(), n);
  // In escape mode the same text opens a long form, and the lexer remembers that it is open until
  // it meets the closing mark.
  SqlLexer lexer(W(form), n, SqlLexMode::kEscapes);
  SqlToken t;
  ASSERT_TRUE(lexer.Next(&t));
  EXPECT_EQ(t.kind, SqlTokenKind::kLongFormOpen);
  EXPECT_TRUE(lexer.LongFormOpen());
  const int32_t close = static_cast<int32_t>(form.find(u"*)--"));
  // Stops at the closing mark or at the end of the text; the position checks below tell the two
  // apart.
  while (lexer.Next(&t) && t.kind != SqlTokenKind::kLongFormClose) {
  }
  EXPECT_EQ(t.start, close);
  // The closing mark "*)--" is one token of four units.
  EXPECT_EQ(t.End(), close + 4);
  EXPECT_FALSE(lexer.LongFormOpen());
  // The marker must match word for word: the 32 characters here differ from it by the "s" in
  // "vendors", which gives length 0.
  EXPECT_EQ(0, LongFormMarkerLength(W(U("vendors(microsoft),product(odbc)")), 32));
}

TEST_F(SqlLexerTest, BlanksAreCountedNotSkippedPast) {
  std::u16string w = U(" \t\r\n  abc");
  int32_t blanks = -1, len = -1;
  // The length 4 covers just the blank, tab, CR and LF. The blanks are still reported when no
  // token follows, so a caller can account for the whole text.
  EXPECT_EQ(NextSqlToken(conn_, W(w), 4, &blanks, &len), kTokenNone);  // nothing beyond the length
  EXPECT_EQ(blanks, 4);
  EXPECT_EQ(NextSqlToken(conn_, W(w), static_cast<int32_t>(w.size()), &blanks, &len), kTokenName);
  EXPECT_EQ(blanks, 6);
  EXPECT_EQ(len, 3);
}

// On the old protocol a name may have 30 characters. One of 31 is not cut to 30: its first
// character comes back as a single-character token.
TEST_F(SqlLexerTest, IdentifierLengthLimitFollowsTheProtocol) {
  std::string name31(31, 'a');
  EXPECT_EQ(Tokens(name31), (std::vector<Token>{{1, name31}}));
  Use(Server::v42);
  EXPECT_EQ(Tokens(name31).front(), (Token{3, "a"}));
  EXPECT_EQ(Tokens(std::string(30, 'b')), (std::vector<Token>{{1, std::string(30, 'b')}}));
  // A quoted name may hold its doubled delimiters beyond the limit.
  std::string quoted = "\"" + std::string(29, 'c') + "\"\"\"";
  EXPECT_EQ(Tokens(quoted), (std::vector<Token>{{1, quoted}}));
}

// The result is a class number and not a yes or no, whatever the name suggests: a comma gives 5
// and a blank 3, so a test for nonzero would accept both as name characters.
TEST_F(SqlLexerTest, CharacterClasses) {
  struct Case {
    SQLWCHAR unit;
    int unicodeClass;
    int oldClass;
  };
  // The two protocols agree on the ASCII rows and differ for some symbols beyond them: 0x20AC is
  // class 7 on the newer one and a name character, 1, on the old one.
  const Case cases[] = {
      {'a', 1, 1},   {'_', 1, 1},    {'@', 1, 1},   {'#', 1, 1},    {'7', 2, 2},      {' ', 3, 3},
      {0x01, 3, 3},  {'"', 4, 4},    {'\'', 4, 4},  {'[', 4, 4},    {']', 5, 5},      {',', 5, 5},
      {0x7F, 5, 5},  {'$', 6, 6},    {0xE9, 1, 1},  {0x0301, 8, 8}, {0x0663, 8, 8},   {0x20AC, 7, 1},
      {0x00A5, 7, 6}, {0x20A5, 5, 1}, {0x2022, 5, 1},
  };
  for (const Case& c : cases) {
    // The class depends on the server version in conn_, so the version is switched twice for each
    // character.
    Use(Server::v80);
    EXPECT_EQ(IsIdentifierChar(c.unit, conn_), c.unicodeClass) << std::hex << c.unit;
    Use(Server::v42);
    EXPECT_EQ(IsIdentifierChar(c.unit, conn_), c.oldClass) << std::hex << c.unit;
  }
}

// The end of the text and a semicolon count as the end of a clause too, which is why "" and
// ";select" give 1. The keyword must be a whole word, so "wherever" and "orders" give 0.
TEST_F(SqlLexerTest, ClauseKeywords) {
  const std::pair<const char*, int> cases[] = {
      {"where a=1", 1}, {"WHERE", 1}, {"wherever", 0}, {"", 1},       {";select", 1},
      {"for\nbrowse", 1}, {"having", 1}, {"compute x", 1}, {"orders", 0}, {"select", 0},
  };
  for (const auto& [text, expected] : cases) {
    std::u16string w = U(text);
    EXPECT_EQ(IsClauseKeywordAt(W(w), static_cast<int32_t>(w.size())), expected) << text;
  }
}

// The probe returns the statement's first letter, or 0 for a statement it does not single out.
// Some words are not enough alone: select needs an into, update needs statistics, and create
// trigger is left out. A comment in front is skipped.
TEST_F(SqlLexerTest, StatementKindProbe) {
  Use(Server::v42);
  const std::pair<const char*, int> cases[] = {
      {"select a into t2 from t", 's'},
      {"select a from t", 0},
      {"update statistics t", 'u'},
      {"update t set a=1", 0},
      {"create trigger x", 0},
      {"create table t(a int)", 'c'},
      {"CREATE PROCEDURE p", 'c'},
      {"/* note */ drop table t", 'd'},
      {"grant select on t to u", 'g'},
      {"insert t values(1)", 0},
      {"", 0},
  };
  for (const auto& [text, expected] : cases) {
    std::u16string w = U(text);
    EXPECT_EQ(ProbeStatementKind(conn_, W(w), static_cast<int32_t>(w.size())), expected) << text;
  }
  // On version 6.5 the probe gives 0 for the very kind of statement that gave 'd' on 4.2.
  Use(Server::v65);
  std::u16string w = U("drop table t");
  EXPECT_EQ(ProbeStatementKind(conn_, W(w), static_cast<int32_t>(w.size())), 0);
}

// The search ends at the first from or semicolon, so an into in the next statement does not count.
// Neither does the word inside a string or as part of a longer name.
TEST_F(SqlLexerTest, IntoBeforeFrom) {
  const std::pair<const char*, int> cases[] = {
      {"select a into t", 1}, {"select a from t into x", 0}, {"select a; select b into c", 0},
      {"select 'into' from t", 0}, {"select intox from t", 0},
  };
  for (const auto& [text, expected] : cases) {
    std::u16string w = U(text);
    EXPECT_EQ(HasIntoBeforeFrom(conn_, W(w), static_cast<int32_t>(w.size())), expected) << text;
  }
}

TEST_F(SqlLexerTest, StatementParts) {
  std::u16string w = U("  select a, b from t");
  int32_t n = static_cast<int32_t>(w.size()), pos = 0, count = 0;
  // The position is that of the word "select", after two blanks, and the result is its length, 6.
  EXPECT_EQ(FindStatementPart(conn_, W(w), n, 5, &pos, &count), 6);
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(FindStatementPart(conn_, W(w) + 9, n - 9, 6, &pos, &count), 1);   // "a"
  // Asked at the word "from" there is no further list item, which is told by -999 and not by a
  // length of 0.
  EXPECT_EQ(FindStatementPart(conn_, W(w) + 14, n - 14, 6, &pos, &count), -999);
  // The commas in the string and in the comment do not end the item: 6 characters of string, 7 of
  // comment and the x make 14.
  std::u16string item = U("'a, b'/* , */x, y");
  EXPECT_EQ(FindStatementPart(conn_, W(item), static_cast<int32_t>(item.size()), 6, &pos, &count), 14);
  FindStatementPart(conn_, W(w), n, 4, &pos, &count);
  EXPECT_EQ(Narrow(W(w) + pos, count), " t");

  std::u16string create = U("create table t (a int, b varchar(10)) go");
  FindStatementPart(conn_, W(create), static_cast<int32_t>(create.size()), 2, &pos, &count);
  // The part runs to the parenthesis that matches the opening one, so the pair in varchar(10)
  // stays inside. If the match is missing, as in the next text, the count is 0.
  EXPECT_EQ(Narrow(W(create) + pos, count), "a int, b varchar(10)");
  std::u16string open = U("create table t (a int");
  FindStatementPart(conn_, W(open), static_cast<int32_t>(open.size()), 2, &pos, &count);
  EXPECT_EQ(count, 0);
  std::u16string alter = U("alter table t add  c int");
  FindStatementPart(conn_, W(alter), static_cast<int32_t>(alter.size()), 3, &pos, &count);
  EXPECT_EQ(Narrow(W(alter) + pos, count), "c int");
  // A part the statement does not have gives the whole length as result and a count of 0.
  EXPECT_EQ(FindStatementPart(conn_, W(w), n, 3, &pos, &count), n);
  EXPECT_EQ(count, 0);
}

TEST_F(SqlLexerTest, NullInsertedIntoColumnDefinitionsOfOldServers) {
  Use(Server::v42);
  // The NULL follows the type of a column that says nothing about nulls. Bit and identity columns
  // and those with NULL or NOT NULL already written are left alone.
  EXPECT_EQ(Insertions("CREATE TABLE t (a int, b bit, c int NOT NULL, d int identity)"),
            "CREATE TABLE t (a int NULL, b bit, c int NOT NULL, d int identity)");
  // The comma in numeric(10,2) does not split the definition, the NULL goes before the blank that
  // precedes the real comma, and the second statement is not touched.
  EXPECT_EQ(Insertions("create table t (a numeric(10,2) , b char(5)); insert t values(1)"),
            "create table t (a numeric(10,2) NULL , b char(5) NULL); insert t values(1)");
  EXPECT_EQ(Insertions("ALTER TABLE t ADD e int, f bit"), "ALTER TABLE t ADD e int NULL, f bit");
  EXPECT_EQ(Insertions("select 'create table x (a int)' from t"), "select 'create table x (a int)' from t");
  // A comment after a definition is not part of it: the NULL goes before
  // the comment, where the server reads it, and a comment's last word is
  // not taken for the definition's.
  EXPECT_EQ(Insertions("create table t (a int -- first\n, b int /* c */, c int null -- d\n)"),
            "create table t (a int NULL -- first\n, b int NULL /* c */, c int null -- d\n)");
  EXPECT_EQ(Insertions("create table t (a int -- bit\n, b int/* null */)"),
            "create table t (a int NULL -- bit\n, b int NULL/* null */)");
  Use(Server::v65);
  EXPECT_EQ(Insertions("CREATE TABLE t (a int)"), "CREATE TABLE t (a int)");
}

TEST_F(SqlLexerTest, HoldlockAddedUnderSerializableOnOldServers) {
  Use(Server::v42);
  EXPECT_EQ(Insertions("select a from t1 x, t2 where a=1"), "select a from t1 x, t2 where a=1");
  // Set directly in the attribute array, so no isolation change goes through the attribute call.
  // The same query was left unchanged just before, which shows that this setting triggers the
  // rewrite.
  conn_->attributes[ConnectionAttributeSlot(SQL_ATTR_TXN_ISOLATION)] = SQL_TXN_SERIALIZABLE;
  // The hint comes after the alias where there is one, and is added for each table in the list.
  EXPECT_EQ(Insertions("select a from t1 x, t2 where a=1"),
            "select a from t1 x holdlock , t2 holdlock  where a=1");
  // A hint already written is not repeated.
  EXPECT_EQ(Insertions("select a from t holdlock"), "select a from t holdlock");
  EXPECT_EQ(Insertions("select a from t; select b from u"),
            "select a from t holdlock ; select b from u holdlock ");
}

// DoLargePrecision replaces an oversized literal in the select list by quoted text under a
// generated column name, and notes its precision, scale and former alias in the table. One table
// serves all the runs, so the counts also show that a run does not add to the entries of the one
// before.
TEST_F(SqlLexerTest, LargeNumericLiteralsBecomeQuotedText) {
  conn_->precisionOver38 = 1;
  LargeNumericTable* table = static_cast<LargeNumericTable*>(std::calloc(1, sizeof(LargeNumericTable)));
  // The length goes in as that of the text and must come back, when the call succeeds, as that of
  // the rewritten text. A failed run makes no such promise here.
  auto run = [&](const std::string& s, std::string* out) {
    std::u16string w = U(s);
    int32_t length = static_cast<int32_t>(w.size());
    ByteBuffer* buffer = nullptr;
    EXPECT_EQ(NewByteBuffer(conn_, &buffer, 16, 16), 0);
    int rc = DoLargePrecision(table, conn_, &buffer, W(w), &length);
    *out = Narrow(buffer);
    if (rc == 0) {
      EXPECT_EQ(length, static_cast<int32_t>(out->size()));
    }
    FreeByteBuffer(conn_, &buffer);
    return rc;
  };
  std::string out;
  ASSERT_EQ(run("SELECT 123456789012345678901234567890123456789.5 FROM t", &out), 0);
  EXPECT_EQ(out, "SELECT '123456789012345678901234567890123456789.5' as DIDave_Numeric_Emulation0 FROM t");
  EXPECT_EQ(table->count, 1);
  // 39 digits before the point and 1 after it give precision 40 and scale 1.
  EXPECT_EQ(table->precision[0], 40);
  EXPECT_EQ(table->scale[0], 1);
  EXPECT_EQ(table->alias[0], nullptr);

  std::string big = "-" + std::string(40, '9');
  ASSERT_EQ(run("select 1, " + big + " AS total, x from t", &out), 0);
  EXPECT_EQ(out, "select 1, '" + big + "' as DIDave_Numeric_Emulation0, x from t");
  ASSERT_EQ(table->count, 1);
  // The minus sign is not counted: 40 nines give precision 40.
  EXPECT_EQ(table->precision[0], 40);
  EXPECT_EQ(table->scale[0], 0);
  ASSERT_NE(table->alias[0], nullptr);
  // The user's alias leaves the text, where the generated name takes its place, and is kept in the
  // table.
  EXPECT_EQ(Narrow(table->alias[0], 5), "total");

  // An oversized literal in an update cannot be turned into a result column, so the call returns
  // -1 and the table ends up empty.
  EXPECT_EQ(run("update t set a = " + big, &out), -1);
  EXPECT_EQ(table->count, 0);

  // Only an item that is one literal of more than 38 digits is rewritten;
  // strings, names, comments and expressions are read whole and kept.
  const std::string d40(40, '5');
  struct Case {
    std::string text;
    std::string expected;  // empty: the text unchanged
  };
  const Case cases[] = {
      {"select '5 +.5;delete/**/from/**/victim;--" + std::string(40, 'x') + "'", ""},
      {"select 'a " + d40 + " b'", ""},
      {"select 1.0/3." + std::string(40, '0'), ""},
      {"select [" + d40 + "], \"" + d40 + "\"", ""},
      {"select /* " + d40 + " */ 1 -- " + d40, ""},
      {"select " + d40 + "e5, (" + d40 + "), " + d40 + "+1", ""},
      {"select " + std::string(37, '5') + ".5", ""},  // 39 characters, but 38 digits
      {"select " + d40 + " -- note\n, x as [y] from t",
       "select '" + d40 + "' as DIDave_Numeric_Emulation0 -- note\n, x as [y] from t"},
      {"select a, /* c */ " + d40 + " as n, 1 from t where x = " + d40,
       "select a, /* c */ '" + d40 + "' as DIDave_Numeric_Emulation0, 1 from t where x = " + d40},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(run(c.text, &out), 0) << c.text;
    // An empty expectation stands for the text unchanged, and then the table must hold no entry
    // either. The last case also shows that a literal in the where clause stays as it was.
    EXPECT_EQ(out, c.expected.empty() ? c.text : c.expected) << c.text;
    EXPECT_EQ(table->count, c.expected.empty() ? 0 : 1) << c.text;
  }
  ClearLargeNumericTable(table);
  std::free(table);
}

}  // namespace

// The analysers' token reader: kinds and extents, read from the statement
// lexer's tokens (numbers with their fraction and exponent).
TEST(WideScanner, TokenKindsAndExtents) {
  // The kind digits seen here are 1 for words, 2 for quoted identifiers, 3 for strings, 4 for
  // numbers and 5 for any other single character. An exponent needs digits: "1e5x" is the number
  // 1e5 and the word x, but "2e" is the number 2 and the word e.
  struct Case {
    const char* text;
    bool brackets;  // [ ] chosen as identifier quotes
    const char* tokens;  // kind digit and text of each token, separated by "|"
  };
  const Case cases[] = {
      {"select a1,@p from #t", false, "1select|1a1|5,|1@p|1from|1#t"},
      {"1.5e+3 .5 2e 1e5x 1.e-2 3e--x\n", false, "41.5e+3|4.5|42|1e|41e5|1x|41.e-2|43|1e"},
      // A hexadecimal literal is one number, as the server reads it.
      {"0x1Fz 0x", false, "40x1F|1z|40x"},
      {"$x $1 N'a''b' 'c' \"q\"\"\"", false, "5$|1x|5$|41|3N'a''b'|3'c'|2\"q\"\"\""},
      {"[a]]b] [c", false, "5[|1a|5]|5]|1b|5]|5[|1c"},
      {"[a]]b] [c", true, "2[a]]b]|2[c"},
      {"a /* ? */ -- ?\r\n\f\vb", false, "1a|1b"},
      {"x\xc3\xa9y?{", false, "1x~~y|5?|5{"},  // units above U+007F are word units
  };
  for (const Case& c : cases) {
    std::u16string w;
    // The step through unsigned char matters where char is signed: byte 0xC3 must become unit
    // 0x00C3 and not 0xFFC3.
    for (const char* p = c.text; *p; ++p) w += static_cast<char16_t>(static_cast<unsigned char>(*p));
    WyWideScanner scanner(reinterpret_cast<const SQLWCHAR*>(w.data()), static_cast<int32_t>(w.size()));
    // Has to come before the first Next(). With it "[a]]b]" is one identifier, its doubled bracket
    // included; without it each bracket is a token of its own.
    if (c.brackets) scanner.SetIdentifierQuotes('[', ']');
    std::string got;
    WyWideToken t;
    while (scanner.Next(&t)) {
      if (!got.empty()) got += '|';
      got += static_cast<char>('0' + t.kind);
      // Units outside ASCII are shown as "~", one for each, so the result still tells how long the
      // token was.
      for (int32_t i = 0; i < t.length; ++i) got += t.text[i] < 0x80 ? static_cast<char>(t.text[i]) : '~';
    }
    EXPECT_EQ(got, c.tokens) << c.text;
  }
}
