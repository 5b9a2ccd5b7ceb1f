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
  // Not a pattern: copied; a linked server drops the escapes; identifiers
  // (SQL_ATTR_METADATA_ID) take every wildcard literally.
  EXPECT_EQ(Format(u"a\\_b[", false), u"a\\_b[");
  EXPECT_EQ(Format(u"a\\_b", true, false), u"a_b");
  EXPECT_EQ(Format(u"a_b%", false, true, true), u"a[_]b[%]");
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
