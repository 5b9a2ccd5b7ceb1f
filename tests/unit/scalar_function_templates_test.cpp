/*
 * Tests the rewriting of ODBC scalar function calls into the server's own SQL. Besides whole
 * rewrites, they exercise the parts separately: the hash that gives a name its slot, the template
 * id held by that slot, the interpreter that runs a template's byte code, and the scanner that
 * measures one argument. The server chosen with Use decides the result, since older protocols get
 * translated text or a syntax error, while the Unicode protocol may leave the escape as it was.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "driver/sqltext/scalar_function_templates.h"
#include "driver/sqltext/sql_lexer.h"
#include "tests/unit/sql_text_test_support.h"

namespace {

class ScalarFunctionTest : public SqlTextFixture {
 protected:
  // Rewrites content; returns the result code and the text written in *out.
  int Rewrite(const std::string& content, std::string* out, bool* keep = nullptr) {
    std::u16string w = U(content);
    ByteBuffer* buffer = nullptr;
    EXPECT_EQ(NewByteBuffer(conn_, &buffer, 16, 16), 0);
    bool kept = false;
    // The flag goes to a local first, so the rewriter gets a valid pointer even when the test
    // passes no keep.
    int rc = RewriteScalarFunction(conn_, conn_, &buffer, W(w), static_cast<int32_t>(w.size()), &kept);
    *out = Narrow(buffer);
    if (keep) *keep = kept;
    // Freed only after Narrow has put the text into *out.
    FreeByteBuffer(conn_, &buffer);
    return rc;
  }
  // Runs the given byte code directly instead of looking a template up by name, which lets a test
  // supply malformed code. The code's size is passed along, so it may contain zero bytes.
  int Run(int id, const std::string& code, const std::string& content, std::string* out) {
    std::u16string w = U(content);
    ByteBuffer* buffer = nullptr;
    EXPECT_EQ(NewByteBuffer(conn_, &buffer, 16, 16), 0);
    bool keep = false;
    int rc = RunScalarFunctionTemplate(conn_, conn_, id, reinterpret_cast<const uint8_t*>(code.data()),
                                       static_cast<int32_t>(code.size()), &buffer, W(w),
                                       static_cast<int32_t>(w.size()), &keep);
    *out = Narrow(buffer);
    FreeByteBuffer(conn_, &buffer);
    return rc;
  }
};

TEST_F(ScalarFunctionTest, EveryKnownNameHasItsOwnSlot) {
  const char* names[] = {"convert", "concat", "difference", "insert", "left", "ltrim", "length", "locate",
                         "lcase", "repeat", "replace", "right", "rtrim", "soundex", "space", "substring",
                         "ucase", "ascii", "char", "abs", "acos", "asin", "atan", "atan2", "ceiling", "cos",
                         "cot", "degrees", "exp", "floor", "log", "log10", "mod", "pi", "power", "radians",
                         "rand", "round", "sign", "sin", "sqrt", "tan", "truncate", "now", "timestampadd",
                         "timestampdiff", "curdate", "dayname", "dayofmonth", "dayofweek", "dayofyear",
                         "extract", "month", "monthname", "quarter", "week", "year", "curtime", "hour",
                         "minute", "second", "user", "database", "ifnull", "current_timestamp",
                         "current_time", "current_date", "char_length", "character_length", "octet_length",
                         "bit_length", "position", "upper", "lower"};
  // Seeded with two slots that none of the names may take; a name hashing to 190 or 143 fails the
  // insert below just like a clash between two names.
  std::set<int> slots = {190, 143};
  std::set<int> ids;
  for (const char* name : names) {
    std::u16string w = U(name);
    int slot = ScalarFunctionHash(W(w), static_cast<int32_t>(w.size()));
    EXPECT_TRUE(slots.insert(slot).second) << name << " shares slot " << slot;
    int id = ScalarFunctionTemplateId(slot);
    EXPECT_GE(id, 101) << name;
    ids.insert(id);
    // The name is matched without regard to case.
    std::u16string upper = U(name);
    // Only letters are shifted, so the digits in atan2 and log10 and the underscores stay as they
    // are.
    for (auto& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char16_t>(c - 32) : c;
    EXPECT_EQ(ScalarFunctionHash(W(upper), static_cast<int32_t>(upper.size())), slot);
  }
  // As many ids as names, so no two names share a template.
  EXPECT_EQ(ids.size(), 74u);
  int filled = 0;
  for (int s = 0; s < kScalarFunctionSlots; ++s) filled += ScalarFunctionTemplateId(s) != 0;
  // The 74 names plus the two slots seeded above.
  EXPECT_EQ(filled, 76);
  // One-character names read no unit before the name.
  std::u16string x = U("x");
  EXPECT_LT(ScalarFunctionHash(W(x), 1), kScalarFunctionSlots);
}

TEST_F(ScalarFunctionTest, TranslationsOnOlderProtocol) {
  Use(Server::v65);
  // Names that survive keep their spelling, as in Abs and CONVERT. Blanks around an argument are
  // dropped, but those inside a nested call stay, and commas in literals, calls or comments do not
  // split arguments. The dayofweek formula makes Sunday 1 under any @@datefirst: with 1, Sunday
  // has dw 7 and (7+1-1)%7+1 = 1; with 7, it has dw 1 and (1+7-1)%7+1 = 1.
  const std::pair<const char*, const char*> cases[] = {
      {" convert(x, SQL_BIT)", "convert(bit,x)"},
      {" CONVERT(a.b , sql_type_date)", "CONVERT(datetime,a.b)"},
      {" convert(x, SQL_NUMERIC)", "convert(numeric(38,4),x)"},
      {" convert(x, SQL_VARCHAR)", "convert(varchar(255),x)"},
      {" concat('a,b', c)", "('a,b'+c)"},
      {" insert(a, 1, 2, 'x')", "stuff(a,1,2,'x')"},
      {" left(s, 2)", "substring(s,1,2)"},
      {" length(s)", "datalength(rtrim(s))"},
      {" lcase(f(a, b))", "lower(f(a, b))"},
      {" mod(a, b)", "(a%b)"},
      {" Abs(-1)", "Abs(-1)"},
      {" pi()", "pi()"},
      {" rand()", "rand()"},
      {" rand(7)", "rand(7)"},
      {" now()", "getdate()"},
      {" dayname(d)", "datename(dw,d)"},
      {" dayofweek(d)", "(((datepart(dw,d)+@@datefirst-1)%7)+1)"},
      {" curtime()", "convert(varchar,getdate(),8)"},
      {" user()", "USER_NAME()"},
      {" ifnull(a, 0)", "isnull(a,0)"},
      {" bit_length(a)", "(datalength(a)*8)"},
      {" timestampadd(SQL_TSI_FRAC_SECOND, 5, d)", "dateadd(MILLISECOND,5,d)"},
      {" timestampdiff(SQL_TSI_DAY, a, b)", "datediff(DAY,a,b)"},
      {" curdate()",
       "substring(convert(varchar,getdate(),112),1,4)+'-'+substring(convert(varchar,getdate(),112),5,2)+'-'+"
       "right(convert(varchar,getdate(),111),2)"},
      {" current_date()",
       "substring(convert(varchar,getdate(),112),1,4)+'-'+substring(convert(varchar,getdate(),112),5,2)+'-'+"
       "right(convert(varchar,getdate(),111),2)"},
      {" current_time", "substring(convert(varchar,getdate(),8),1,8)+'.'+substring(convert(varchar,getdate(),14),10,3)"},
      {" current_time(3)",
       "substring(convert(varchar,getdate(),8),1,8)+'.'+substring(substring(convert(varchar,getdate(),14),10,3)"
       "+'000000',1,3)"},
      {" truncate(x, 2)", "round(x,2,1)"},
      {" char_length(s)", "len(s)"},
      // Comments stay as written, a line comment with its line end.
      {" ucase(? -- note\n)", "upper(? -- note\n)"},
      {" ucase('a' -- ), b\r\n)", "upper('a' -- ), b\r\n)"},
      {" mod(a /* , */, b) -- c", "(a /* , */%b)"},
  };
  for (const auto& [content, expected] : cases) {
    std::string out;
    EXPECT_EQ(Rewrite(content, &out), 0) << content;
    EXPECT_EQ(out, expected) << content;
  }
}

TEST_F(ScalarFunctionTest, FailuresAreBadEscapes) {
  Use(Server::v65);
  // Covers unknown names, missing parentheses, text after the call, too few arguments, type and
  // interval names without their SQL_ or SQL_TSI_ prefix, an unclosed call and empty content. A
  // comment after the call is not junk: the mod case above accepts and drops it.
  const char* failing[] = {
      " nosuch(x)", " curdate", " ucase(x) junk", " ucase()", " left(a)", " convert(x, SQL_GEOMETRY)",
      " convert(x, BIT)", " timestampadd(DAY, 1, d)", " ucase(x", " x(1)", "",
  };
  for (const char* content : failing) {
    std::string out;
    EXPECT_EQ(Rewrite(content, &out), kMsgSyntaxError) << content;
  }
  // The same escapes depend on the version: 4.2 has no translation for dayofweek or SQL_NUMERIC,
  // yet SQL_DECIMAL still works by way of money.
  Use(Server::v42);
  std::string out;
  EXPECT_EQ(Rewrite(" dayofweek(d)", &out), kMsgSyntaxError);
  EXPECT_EQ(Rewrite(" convert(x, SQL_NUMERIC)", &out), kMsgSyntaxError);
  EXPECT_EQ(Rewrite(" convert(x, SQL_DECIMAL)", &out), 0);
  EXPECT_EQ(out, "convert(money,x)");
}

TEST_F(ScalarFunctionTest, UnicodeProtocolKeepsTheEscape) {
  std::string out;
  bool keep = false;
  // Even an unknown name succeeds here. The empty output is not the translation; keep tells the
  // caller to leave the original text in place.
  EXPECT_EQ(Rewrite(" nosuch(x)", &out, &keep), 0);
  EXPECT_TRUE(keep);
  EXPECT_EQ(out, "");
}

TEST_F(ScalarFunctionTest, TemplateByteCodeIsBoundsChecked) {
  Use(Server::v65);
  std::string out;
  // Name longer than the code, literal running past the end, missing output
  // byte, optional form without its second literal, unknown instruction.
  const std::string broken[] = {
      std::string("\x01\x09""abs", 5), std::string("\x01\x03""abs\x02\x50xy", 8), std::string("\x01\x03""abs", 5),
      std::string("\x01\x03""abs\x01\x0c(\x02\x01x", 11), std::string("\x01\x03""abs\x01\x09", 7),
  };
  // The literals are split before abs because a hex escape would otherwise take the a and b as
  // further digits. The first code claims a name of 9 bytes and holds 3; the second claims a
  // literal of 0x50 = 80 bytes with 2 left.
  for (const std::string& code : broken) EXPECT_EQ(Run(120, code, " abs(1)", &out), kMsgSyntaxError);
  EXPECT_EQ(Run(120, std::string("\x01\x03""abs\x06", 6), " abs(1)", &out), 0);  // stop: kept as written
}

TEST_F(ScalarFunctionTest, MeasureEscapeArgument) {
  struct Case {
    const char* text;
    int32_t blanks;
    int32_t length;
  };
  // The length runs to the first comma or closing parenthesis outside nested parentheses, quotes,
  // brackets and comments, without trailing blanks: "  a , b" gives 2 and 1. With no delimiter the
  // whole text counts, but an unclosed parenthesis gives 0. A line comment includes its line end,
  // hence 8 for "a -- ,)\n )"; without it, the text that follows would become part of the comment.
  const Case cases[] = {
      {"  a , b", 2, 1}, {"f(a,b), c", 0, 6}, {"'a,)' )", 0, 5}, {"\"x)\"", 0, 4},
      {"(a", 0, 0},      {"abc", 0, 3},       {" )", 1, 0},     {"", 0, 0},
      {"a -- ,)\n )", 0, 8}, {"a /* ,) */ , b", 0, 10}, {"[x,)] )", 0, 5}, {"'it'', )' )", 0, 9},
  };
  for (const Case& c : cases) {
    std::u16string w = U(c.text);
    // Starting at -1, which no case expects, exposes an output that was never set.
    int32_t blanks = -1, length = -1;
    MeasureEscapeArgument(W(w), static_cast<int32_t>(w.size()), &blanks, &length);
    EXPECT_EQ(blanks, c.blanks) << c.text;
    EXPECT_EQ(length, c.length) << c.text;
  }
}

}  // namespace
