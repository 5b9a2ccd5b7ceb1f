/*
 * Feeds SQL text holding ODBC escapes to TranslateSqlText and compares the result character for
 * character, once a server generation has been chosen with Use. Most tests go through the fixture:
 * Translate builds a buffer, runs the translator and copies the text out, while Ok and Fails wrap
 * it for the clean and the failing outcome. Blanks are part of the expected strings, because an
 * escape's braces turn into blanks when it is rewritten. The last tests call the lower steps,
 * FindNextEscape and ClassifyEscape, directly and check the positions they report.
 */
#include <gtest/gtest.h>

#include <string>

#include "driver/convert/conversion_engine.h"
#include "driver/sqltext/escape_translation.h"
#include "driver/stmt/procedure_calls.h"
#include "driver/sqltext/scalar_function_templates.h"
#include "driver/odbc/statement_attributes.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/statement_attribute_checks.h"
#include "driver/odbc/handle_allocation.h"
#include "tests/unit/sql_text_test_support.h"

namespace {

// The return codes used throughout are 0 for success, 1 for success with a warning and -1 for
// failure. With no statement passed, diagnostics land on conn_, where FirstMessage finds them.
class EscapeTranslationTest : public SqlTextFixture {
 protected:
  // Translates s with no statement; *out receives the text (also on failure).
  int Translate(const std::string& s, std::string* out) {
    // Records of an earlier translation would otherwise still be first, and Fails would report the
    // wrong message.
    ClearDiag();
    ByteBuffer* b = Text(s);
    // The buffer goes in by address, so b may point elsewhere afterwards; the text is read and the
    // buffer freed through the updated pointer, in that order.
    int rc = TranslateSqlText(nullptr, conn_, &b);
    *out = Narrow(b);
    FreeByteBuffer(conn_, &b);
    return rc;
  }
  // Demands exactly 0, so a translation that only warns fails here too; a test that expects a
  // warning has to call Translate itself.
  std::string Ok(const std::string& s) {
    std::string out;
    EXPECT_EQ(Translate(s, &out), 0) << s;
    return out;
  }
  // Checks the -1 and hands back the message number, so one EXPECT_EQ covers both the failure and
  // its reason.
  int Fails(const std::string& s) {
    std::string out;
    EXPECT_EQ(Translate(s, &out), -1) << s;
    return FirstMessage();
  }
  void ClearDiag() { ClearDiagRecords(conn_); }
};

TEST_F(EscapeTranslationTest, UnicodeProtocolKeepsWhatTheServerKnows) {
  // No Use call comes first, so the fixture's starting server applies. The fifth text hides braces
  // in a string, a quoted name, a bracketed name and a comment; the last has a brace that never
  // closes, which is plain text and no error.
  const char* kept[] = {
      "SELECT {fn UCASE(x)} FROM t",
      "SELECT {d '2024-01-05'}, {t '10:20:30'}, {ts '2024-01-05 10:20:30'}",
      "SELECT * FROM {oj t1 LEFT OUTER JOIN t2 ON t1.a=t2.a}",
      "SELECT {guid '00000000-0000-0000-0000-000000000000'}",
      "SELECT '{fn x}', \"{\", [{] FROM t -- {fn y}\n",
      "SELECT { FROM t",
  };
  for (const char* text : kept) EXPECT_EQ(Ok(text), text);
}

TEST_F(EscapeTranslationTest, LongForm) {
  // The long opening becomes "{" and "*)--" becomes "}", while the blank before fn survives, hence
  // "{ fn x()}". The next case shows that letter case and blanks in the vendor part do not matter.
  EXPECT_EQ(Ok("SELECT --(*vendor(microsoft),product(odbc) fn x()*)-- FROM t"), "SELECT { fn x()} FROM t");
  EXPECT_EQ(Ok("SELECT --(* VENDOR ( Microsoft ) , product(ODBC) fn x()*)--"), "SELECT { fn x()}");
  // Another vendor's escape is a line comment to the server: what follows
  // on its line stays as written, a later line is translated.
  const char* other = "--(*vendor(acme),product(x) fn a()*)-- --(*vendor(microsoft),product(odbc) fn b()*)--";
  EXPECT_EQ(Ok(other), other);
  EXPECT_EQ(Ok("--(*vendor(acme)*)--\n--(*vendor(microsoft),product(odbc) fn b()*)--"), "--(*vendor(acme)*)--\n{ fn b()}");
  // On this server the long form goes all the way to the native function. Each end leaves one
  // blank beside the one already in the text, which gives the two blanks on either side of
  // upper(x).
  Use(Server::v65);
  EXPECT_EQ(Ok("SELECT --(*vendor(microsoft),product(odbc) fn ucase(x)*)-- FROM t"), "SELECT  upper(x)  FROM t");
}

// Escapes inside comments are the comments' text; comments inside escapes
// keep their line ends.
TEST_F(EscapeTranslationTest, CommentsAreReadAsTheServerReadsThem) {
  Use(Server::v65);
  const char* kept[] = {
      "select 1 -- {fn ucase(x)}\n",
      "select count(*)-- {fn ucase(x)}\r",
      "select 1 /* a /* b */ {fn ucase(x)} */",
      "select 1 --(* {fn ucase(x)} *)--",
  };
  for (const char* text : kept) EXPECT_EQ(Ok(text), text);
  // The line end inside the escape must survive. If it were dropped, "-- upper" would also swallow
  // the closing parenthesis and the rest of the statement.
  EXPECT_EQ(Ok("select {fn ucase(? -- upper\n)}, {fn lcase(?)}"), "select  upper(? -- upper\n) ,  lower(?) ");
  EXPECT_EQ(Ok("select {fn ucase('a' -- note\n)} + ('b'\n)"), "select  upper('a' -- note\n)  + ('b'\n)");
}

TEST_F(EscapeTranslationTest, NestedFunctionsOnOlderProtocol) {
  Use(Server::v65);
  // Only the outermost escape leaves blanks for its braces; the inner one is placed bare, giving
  // upper(lower(x)).
  EXPECT_EQ(Ok("SELECT {fn UCASE({fn LCASE(x)})} FROM t"), "SELECT  upper(lower(x))  FROM t");
  EXPECT_EQ(Ok("SELECT {fn concat('{', b)}"), "SELECT  ('{'+b) ");
  EXPECT_EQ(Fails("SELECT {fn nosuch(x)}"), kMsgSyntaxError);
  EXPECT_EQ(Fails("SELECT {nonsense}"), kMsgSyntaxError);
}

TEST_F(EscapeTranslationTest, DateTimeLiteralsOnOlderProtocol) {
  Use(Server::v65);
  // A date gains a midnight time and loses its hyphens: 2024-01-05 becomes 20240105 00:00:00. The
  // checks use find because the text around the value is not pinned here.
  std::string date = Ok("SELECT {d '2024-01-05'}");
  EXPECT_NE(date.find("'20240105 00:00:00"), std::string::npos) << date;
  EXPECT_EQ(date.find('{'), std::string::npos) << date;
  std::string ts = Ok("SELECT {ts '2024-01-05 10:20:30.25'}");
  EXPECT_NE(ts.find("'20240105 10:20:30.25"), std::string::npos) << ts;
  std::string time = Ok("SELECT {t '10:20:30'}");
  EXPECT_NE(time.find("10:20:30"), std::string::npos) << time;
  // Fields have a fixed width, so a one-digit month and a time without seconds are refused. Ten
  // fraction digits are one too many; nine still parse, as the lost fraction test shows.
  EXPECT_EQ(Fails("SELECT {d '2024-1-05'}"), kMsgConvBadValue);
  EXPECT_EQ(Fails("SELECT {t '10:20'}"), kMsgConvBadValue);
  EXPECT_EQ(Fails("SELECT {ts '2024-01-05 10:20:30.1234567890'}"), kMsgConvBadValue);
}

TEST_F(EscapeTranslationTest, IntervalsAreTranslatedOnEveryProtocol) {
  for (Server server : {Server::v80, Server::v42}) {
    Use(server);
    // An interval becomes a character literal, so its inner quotes are doubled. A missing sign is
    // written as "+", and the leading field gets an explicit precision: '2' DAY turns into +''2''
    // DAY(2).
    EXPECT_EQ(Ok("SELECT {INTERVAL '2' DAY}, {interval -'1:30' HOUR TO MINUTE}"),
              "SELECT  'INTERVAL +''2'' DAY(2)' ,  'INTERVAL -''1:30'' HOUR(2) TO MINUTE' ");
  }
  EXPECT_EQ(Fails("SELECT {INTERVAL 'x' DAY}"), kMsgConvBadValue);
}

TEST_F(EscapeTranslationTest, LostFractionIsAnErrorForOdbc3AndAWarningForOdbc2) {
  Use(Server::v65);
  const std::string text = "SELECT {ts '2024-01-05 10:20:30.123456789'}";
  // The nine digits are well formed but finer than the result can hold. The same text fails here
  // and, after UseOdbc2, returns 1 with the escape translated all the same.
  EXPECT_EQ(Fails(text), kMsgRightTruncated);
  UseOdbc2();
  std::string out;
  EXPECT_EQ(Translate(text, &out), 1);
  EXPECT_EQ(FirstMessage(), kMsgConvFractionCut);
  EXPECT_EQ(out.find('{'), std::string::npos) << out;
}

TEST_F(EscapeTranslationTest, ProcedureCallsInTextForm) {
  // The parentheses go, and so do the blanks after the commas. An empty list gives the same text
  // as none at all, as "{call p()}" and "{call p}" show.
  EXPECT_EQ(Ok("{call p(?, 'x', 0x1F, NULL)}"), " EXEC p ?,'x',0x1F,NULL  ");
  // The return value marker moves behind EXEC, in front of the procedure name.
  EXPECT_EQ(Ok("{?=call dbo.p(?)}"), " EXEC ?=dbo.p ?  ");
  EXPECT_EQ(Ok("{ call p }"), " EXEC p  ");
  EXPECT_EQ(Ok("{call p()}"), " EXEC p  ");
  // The number after the semicolon stays with the name, and the empty last argument is written out
  // as DEFAULT, so the argument count stays three.
  EXPECT_EQ(Ok("{call p;2(1, default, )}"), " EXEC p;2 1,DEFAULT,DEFAULT  ");
  EXPECT_EQ(Ok("{call p({d '2024-01-05'})}"), " EXEC p {d '2024-01-05'}  ");
  EXPECT_EQ(Fails("{call p(1) x}"), kMsgSyntaxError);
  EXPECT_EQ(Fails("{call p(1}"), kMsgSyntaxError);
  // A date escape may stand as an argument, but a function escape may not, even though its name is
  // valid.
  EXPECT_EQ(Fails("{call p({fn ucase(x)})}"), kMsgSyntaxError);
  Use(Server::v42);
  EXPECT_EQ(Fails("{call p(default, 1)}"), 20156);
  std::string inner = Ok("{call p({d '2024-01-05'})}");
  EXPECT_NE(inner.find("EXEC p '20240105 00:00:00"), std::string::npos) << inner;
}

TEST_F(EscapeTranslationTest, OuterJoinLikeEscapeGuidAndEncrypt) {
  Use(Server::v65);
  EXPECT_EQ(Ok("SELECT * FROM {oj t1 LEFT OUTER JOIN t2 ON t1.a=t2.a} WHERE 1=1"),
            "SELECT * FROM   t1 LEFT OUTER JOIN t2 ON t1.a=t2.a  WHERE 1=1");
  // The keyword becomes the plain ESCAPE clause, with a blank for each brace. The same text on v42
  // further down is refused.
  EXPECT_EQ(Ok("SELECT a FROM t WHERE a LIKE 'x!%' {escape '!'}"), "SELECT a FROM t WHERE a LIKE 'x!%'  ESCAPE '!' ");
  EXPECT_EQ(Fails("SELECT {guid 'x'}"), kMsgInvalidSqlType);
  EXPECT_EQ(Fails("SELECT {encrypt N'ab'}"), kMsgSyntaxError);
  Use(Server::v42);
  EXPECT_EQ(Fails("SELECT a FROM t WHERE a LIKE 'x!%' {escape '!'}"), kMsgSyntaxError);
  Use(Server::v80);
  // The two UTF-16 characters take two bytes each, hence four bytes in the binary literal. The
  // national prefix is required: 'ab' without N fails, and so does anything after the literal.
  EXPECT_EQ(Ok("SELECT {encrypt N'ab'}"), "SELECT  0xB3A583A5 ");
  EXPECT_EQ(Fails("SELECT {encrypt 'ab'}"), kMsgSyntaxError);
  EXPECT_EQ(Fails("SELECT {encrypt N'ab' x}"), kMsgSyntaxError);
}

TEST_F(EscapeTranslationTest, ClassicOuterJoinsForServersWithoutAnsiJoins) {
  Use(Server::v42);
  // The join turns into a table list and its ON condition into a WHERE with "*=". The statement's
  // own WHERE is merged as "and (...)", closed before ORDER BY; the parentheses keep an OR in it
  // from loosening the join condition.
  EXPECT_EQ(Ok("SELECT * FROM {oj t1 LEFT OUTER JOIN t2 ON t1.a=t2.a} WHERE b=1 ORDER BY x"),
            "SELECT * FROM  t1,t2 where t1.a*=t2.a  and ( b=1) ORDER BY x");
  EXPECT_EQ(Ok("SELECT * FROM {oj t1 x RIGHT OUTER JOIN t2 y ON x.a = y.a} where b=1"),
            "SELECT * FROM  t1 x,t2 y where x.a =* y.a  and ( b=1)");
  // The inner join, t2 with t3, is complete at the first ON, so its condition comes first and the
  // outer one follows after "and".
  EXPECT_EQ(Ok("SELECT * FROM {oj t1 LEFT OUTER JOIN t2 RIGHT OUTER JOIN t3 ON t2.b=t3.b ON t1.a=t2.a}"),
            "SELECT * FROM  t1,t2,t3 where t2.b=*t3.b and  t1.a*=t2.a ");
  // The classic form needs the word OUTER, an equality, an ON condition and plain table names;
  // each text breaks one of these.
  const char* bad[] = {
      "SELECT * FROM {oj t1 LEFT JOIN t2 ON t1.a=t2.a}",
      "SELECT * FROM {oj t1 LEFT OUTER JOIN t2 ON t1.a<t2.a}",
      "SELECT * FROM {oj t1 LEFT OUTER JOIN t2}",
      "SELECT * FROM {oj t1 LEFT OUTER JOIN (t2) ON t1.a=t2.a}",
  };
  for (const char* text : bad) EXPECT_EQ(Fails(text), kMsgSyntaxError) << text;
}

TEST_F(EscapeTranslationTest, IndexColumnOrderOnVersion7AndAliasesOnOldServers) {
  const std::string text = "CREATE UNIQUE CLUSTERED INDEX i ON t (a DESC, b ASC); SELECT a, b FROM t ORDER BY a DESC";
  Use(Server::v70);
  // DESC and ASC are overwritten with as many blanks, so the text keeps its length: "a DESC"
  // becomes "a" and five blanks. The ORDER BY after the semicolon belongs to another statement and
  // stays.
  EXPECT_EQ(Ok(text), "CREATE UNIQUE CLUSTERED INDEX i ON t (a     , b    ); SELECT a, b FROM t ORDER BY a DESC");
  EXPECT_EQ(Ok("create index i on t (a desc)"), "create index i on t (a     )");
  Use(Server::v80);
  EXPECT_EQ(Ok(text), text);
  Use(Server::v42);
  // AS is blanked in place too, in either case, leaving four blanks between column and alias. The
  // "as" after the procedure call is no alias and stays.
  EXPECT_EQ(Ok("SELECT a AS x, b as y FROM t; exec p;2 as"), "SELECT a    x, b    y FROM t; exec p;2 as");
  Use(Server::v65);
  EXPECT_EQ(Ok("SELECT a AS x FROM t"), "SELECT a AS x FROM t");
}

// One pass translates siblings, nested escapes and the long form alike:
// inner escapes first, the long form wherever it stands on the line, and
// brackets keep what looks like a comment inside a name.
TEST_F(EscapeTranslationTest, EscapesInOnePass) {
  Use(Server::v65);
  // In [a]]--b] the doubled bracket is part of the name, so the dashes are still inside it and the
  // escape behind it is translated. The last two cases leave unmatched braces alone and carry on
  // with the text after them.
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT {fn ucase({fn lcase(a)})}, {fn lcase(b)} FROM t", "SELECT  upper(lower(a)) ,  lower(b)  FROM t"},
      {"SELECT --(*vendor(microsoft),product(odbc) fn ucase(a)*)--, {fn lcase(b)}",
       "SELECT  upper(a) ,  lower(b) "},
      {"SELECT --(*vendor(microsoft),product(odbc) fn ucase({fn lcase(a)})*)--", "SELECT  upper(lower(a)) "},
      {"SELECT [a--b], {fn lcase(c)} FROM t", "SELECT [a--b],  lower(c)  FROM t"},
      {"SELECT [a--b] FROM t WHERE x = {fn lcase(c)}", "SELECT [a--b] FROM t WHERE x =  lower(c) "},
      {"SELECT [a]]--b], {fn lcase(c)} FROM t", "SELECT [a]]--b],  lower(c)  FROM t"},
      {"SELECT [a]]--(*b], --(*vendor(microsoft),product(odbc) fn lcase(c)*)--",
       "SELECT [a]]--(*b],  lower(c) "},
      {"SELECT [a/*b], {fn lcase(c)} /* {fn x} */", "SELECT [a/*b],  lower(c)  /* {fn x} */"},
      {"SELECT {fn lcase(a)} -- {fn x}\n, {fn lcase(b)}", "SELECT  lower(a)  -- {fn x}\n,  lower(b) "},
      {"SELECT { {fn lcase(a)}", "SELECT {  lower(a) "},
      {"SELECT } {fn lcase(a)} }", "SELECT }  lower(a)  }"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Ok(in), out) << in;
  // Two classic outer joins, each with its WHERE merged and closed.
  Use(Server::v42);
  EXPECT_EQ(Ok("SELECT * FROM {oj t1 LEFT OUTER JOIN t2 ON t1.a=t2.a} WHERE b=1 UNION "
               "SELECT * FROM {oj t3 LEFT OUTER JOIN t4 ON t3.a=t4.a} WHERE c=2"),
            "SELECT * FROM  t1,t2 where t1.a*=t2.a  and ( b=1) UNION "
            "SELECT * FROM  t3,t4 where t3.a*=t4.a  and ( c=2)");
  // Many siblings: each is translated, none is lost.
  std::string many, expected;
  // The comma operator makes both appends one loop step, so input and expected text grow together.
  for (int i = 0; i < 2000; ++i) many += "{fn lcase(x)},", expected += " lower(x) ,";
  Use(Server::v65);
  EXPECT_EQ(Ok(many), expected);
}

TEST_F(EscapeTranslationTest, StatementWithNoScanKeepsEscapesAndTakesTheDiagnostics) {
  Use(Server::v42);
  SQLHANDLE handle = nullptr;
  ASSERT_EQ(DrvAllocHandle(SQL_HANDLE_STMT, conn_, &handle), SQL_SUCCESS);
  auto* statement = static_cast<StatementHandle*>(handle);
  ByteBuffer* b = Text("SELECT {fn nosuch(x)} AS y");
  // The connection argument is null, so the translator has to reach it through the statement. The
  // record must then be on the statement, and the later peek at conn_ must find none.
  EXPECT_EQ(TranslateSqlText(statement, nullptr, &b), -1);
  int number = 0;
  int32_t native = 0;
  ASSERT_EQ(PeekFirstDiag(statement, &number, &native), 0);
  EXPECT_EQ(number, kMsgSyntaxError);
  EXPECT_NE(PeekFirstDiag(conn_, &number, &native), 0);
  statement->attributes[StatementAttributeSlot(SQL_ATTR_NOSCAN)] = SQL_NOSCAN_ON;
  // Reuses the buffer of the failed call, whose escape must still be there. Turning scanning off
  // keeps the escape, but the alias rewrite for v42 still runs: " AS " becomes four blanks.
  EXPECT_EQ(TranslateSqlText(statement, nullptr, &b), 0);
  EXPECT_EQ(Narrow(b), "SELECT {fn nosuch(x)}    y");
  FreeByteBuffer(conn_, &b);
  EXPECT_EQ(DrvFreeHandle(SQL_HANDLE_STMT, handle), SQL_SUCCESS);
}

TEST_F(EscapeTranslationTest, FindNextEscapeReportsNestingInsideCalls) {
  std::u16string w = U("{call p({d '2024-01-05'})}");
  int32_t content = 0, marker = 0;
  bool inside = false;
  int32_t start = FindNextEscape(conn_, W(w), static_cast<int32_t>(w.size()), &content, &marker, &inside);
  // The position is the one just after the inner brace, which is at 8. The length 14 covers d, a
  // blank and the twelve characters of the quoted date, without the closing brace.
  EXPECT_EQ(start, 9);
  EXPECT_EQ(content, 14);
  EXPECT_EQ(marker, 0);
  EXPECT_TRUE(inside);
  std::u16string plain = U("select 1");
  // With no escape left the result is the text's length, here 8.
  EXPECT_EQ(FindNextEscape(conn_, W(plain), 8, &content, &marker, &inside), 8);
}

// Every prefix of escape-rich statements on every server generation: the
// translator must neither read past the text nor loop (run under the
// sanitizer build to catch stray reads).
TEST_F(EscapeTranslationTest, EveryPrefixOfEscapeTextIsHandled) {
  const char* seeds[] = {
      "SELECT {fn convert({fn ucase(x)}, SQL_VARCHAR)}, {fn current_time(3)} FROM t",
      "SELECT * FROM {oj t1 a LEFT OUTER JOIN t2 b ON a.x=b.x} WHERE c=1 ORDER BY d",
      "{?=call p;2(?, 'a''b', {ts '2024-01-05 10:20:30.5'}, default)}",
      "SELECT --(*vendor(microsoft),product(odbc) fn timestampadd(SQL_TSI_DAY, 1, d)*)-- AS z",
      "CREATE UNIQUE INDEX i ON t (a DESC); SELECT {INTERVAL '1-2' YEAR TO MONTH}, {encrypt N'k'}",
      "SELECT [a{b], \"c}d\", 'e{' /* { */ -- {\n {escape '!'} {guid 'x'}",
  };
  for (Server server : {Server::v42, Server::v60, Server::v65, Server::v70, Server::v80}) {
    Use(server);
    for (const char* seed : seeds) {
      std::string text(seed);
      // Runs from the empty text to the whole seed, so the cut falls once after each character,
      // also in the middle of keywords, literals and comments.
      for (size_t n = 0; n <= text.size(); ++n) {
        std::string out;
        int rc = Translate(text.substr(0, n), &out);
        // A prefix may be valid or broken, so only the range of return codes is checked, not the
        // text.
        EXPECT_TRUE(rc == -1 || rc == 0 || rc == 1) << text.substr(0, n);
      }
    }
  }
}

TEST_F(EscapeTranslationTest, ClassifyKeywords) {
  // Keywords match in any letter case and only as whole words, so "calls" is unknown. A leading
  // "?=" is skipped before other keywords than call as well.
  const std::pair<const char*, int> cases[] = {
      {" d '2024'", kEscapeDate}, {"T '1'", kEscapeTime}, {"ts '1'", kEscapeTimestamp},
      {"fn x()", kEscapeFunction}, {"OJ a", kEscapeOuterJoin}, {"call p", kEscapeCall},
      {"?=call p", kEscapeCall}, {" ? = guid 'x'", kEscapeGuid}, {"Escape '!'", kEscapeLike},
      {"encrypt N'x'", kEscapeEncrypt}, {"interval '1' day", kEscapeInterval}, {"x", kEscapeUnknown},
      {"?=calls p", kEscapeUnknown}, {"", kEscapeUnknown},
  };
  for (const auto& [text, kind] : cases) {
    std::u16string w = U(text);
    int32_t consumed = 0;
    bool rv = false;
    EXPECT_EQ(ClassifyEscape(conn_, W(w), static_cast<int32_t>(w.size()), &consumed, &rv), kind) << text;
  }
  std::u16string w = U(" ? = call p");
  int32_t consumed = 0;
  bool rv = false;
  ClassifyEscape(conn_, W(w), static_cast<int32_t>(w.size()), &consumed, &rv);
  EXPECT_TRUE(rv);
  // Counts everything up to the end of the keyword: five characters for " ? = " and four for
  // "call". The blank before p is left unread.
  EXPECT_EQ(consumed, 9);
}

}  // namespace
