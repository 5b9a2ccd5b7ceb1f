// Catalog arguments as the server sees them: ODBC patterns turned into the
// catalog procedures' bracket form, and the literals of the query texts.
#include <gtest/gtest.h>

#include <string>

#include "driver/stmt/catalog.h"

namespace {

std::u16string Format(const std::u16string& text, bool pattern, bool local = true, bool metadataId = false,
                      bool* wildcard = nullptr) {
  CatalogRequest req;
  req.code = 27;
  req.nullBits = local ? 1 : 0;
  std::u16string out;
  const bool w = FormatCatalogArgument(reinterpret_cast<const SQLWCHAR*>(text.c_str()), int32_t(text.size()),
                                       pattern, req, nullptr, out, metadataId);
  if (wildcard != nullptr) *wildcard = w;
  return out;
}

TEST(CatalogArguments, PatternsTakeTheProcedureForm) {
  struct Case {
    std::u16string in, out;
    bool wildcard;
  } cases[] = {
      {u"cust%", u"cust%", true},
      {u"a\\_b", u"a[_]b", false},          // an escaped underscore matches itself
      {u"a\\%b\\\\c", u"a[%]b\\c", false},  // escaped percent, escaped backslash
      {u"x[y", u"x[[]y", false},            // a bare bracket opens no set
      {u"x\\[y", u"x[[]y", false},
      {u"q'\"];--", u"q'\"];--", false},   // quotes and the rest are data
  };
  for (const Case& c : cases) {
    bool wildcard = !c.wildcard;
    EXPECT_EQ(Format(c.in, true, true, false, &wildcard), c.out);
    EXPECT_EQ(wildcard, c.wildcard);
  }
  // Not a pattern: copied; a linked server drops the escapes.
  EXPECT_EQ(Format(u"a\\_b[", false), u"a\\_b[");
  EXPECT_EQ(Format(u"a\\_b", true, false), u"a_b");
}

// Identifiers (SQL_ATTR_METADATA_ID): every character stands for itself.
// Where the server matches the argument as a pattern its wildcards and
// "[" are bracketed; where it compares names they go as they are.
TEST(CatalogArguments, IdentifiersAreTakenAsTheyAre) {
  struct Case {
    std::u16string in;
    bool pattern;
    std::u16string out;
  } cases[] = {
      {u"Parent_1", false, u"Parent_1"},
      {u"a%b[c\\_", false, u"a%b[c\\_"},
      {u"Parent_1", true, u"Parent[_]1"},
      {u"a%b[c\\_", true, u"a[%]b[[]c\\[_]"},
  };
  for (const Case& c : cases) {
    bool wildcard = true;
    EXPECT_EQ(Format(c.in, c.pattern, true, true, &wildcard), c.out);
    EXPECT_FALSE(wildcard);
  }
}

// The name an identifier argument stands for: quotes and the blanks
// around them go, case stays; an unquoted name loses its trailing blanks
// and is folded to upper case.
TEST(CatalogArguments, IdentifierNamesFollowTheQuotes) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"\"MixedCase\"", u"MixedCase"},
      {u"  \"My Table\"  ", u"My Table"},
      {u"\"say \"\"hi\"\"\"", u"say \"hi\""},
      {u"\"\"", u""},
      {u"MixedCase", u"MIXEDCASE"},
      {u"parent_1  ", u"PARENT_1"},
      {u"  lead", u"  LEAD"},
      {u"\u00e9t\u00e9", u"\u00c9T\u00c9"},
      {u"\"unclosed", u"\"UNCLOSED"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(IdentifierArgumentName(reinterpret_cast<const SQLWCHAR*>(in.c_str()), int32_t(in.size())), out);
  EXPECT_EQ(IdentifierArgumentName(reinterpret_cast<const SQLWCHAR*>(u"x \"y\""), SQL_NTS), u"X \"Y\"");
}

TEST(CatalogArguments, QueryLiteralsAreQuotedAndEscaped) {
  auto match = [](const char16_t* v, bool allowed = true) {
    std::u16string out;
    AppendMatchLiteral(out, reinterpret_cast<const SQLWCHAR*>(v), -3, allowed);
    return out;
  };
  EXPECT_EQ(match(u"cu_t%"), u"LIKE N'cu_t%' ESCAPE '\\'");
  EXPECT_EQ(match(u"a\\_b%"), u"LIKE N'a\\_b%' ESCAPE '\\'");
  EXPECT_EQ(match(u"o'x[%"), u"LIKE N'o''x\\[%' ESCAPE '\\'");
  EXPECT_EQ(match(u"a\\_b"), u"= N'a_b'");  // no wildcard left: equality
  EXPECT_EQ(match(u"a%", false), u"= N'a%'");
  EXPECT_EQ(match(nullptr), u"LIKE N'%' ESCAPE '\\'");
  std::u16string out;
  const char16_t nul[] = {u'a', u'\'', 0, u'b'};
  AppendEqualsLiteral(out, reinterpret_cast<const SQLWCHAR*>(nul), 4);
  EXPECT_EQ(out, u"= N'a''' + NCHAR(0) + N'b'");
}

}  // namespace
