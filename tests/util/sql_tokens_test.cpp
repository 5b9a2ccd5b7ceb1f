// The statement lexer: token kinds and extents of the runs the server reads
// as one piece, in both readings (the server's, and the escape reading where
// braces and the long form's delimiters are escape tokens).
#include <gtest/gtest.h>

#include <string>

#include "util/text/sql_tokens.h"

namespace {

const uint16_t* U(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.data()); }

// The tokens as "kind:text" separated by "|"; kinds by letter.
std::string Lex(const std::u16string& text, SqlLexMode mode) {
  static const char kKinds[] = "EBWSNLCoc<>M.";
  SqlLexer lexer(U(text), int32_t(text.size()), mode);
  SqlToken t;
  std::string out;
  while (lexer.Next(&t)) {
    if (!out.empty()) out += '|';
    out += kKinds[int(t.kind)];
    if (t.unclosed) out += '!';
    out += ':';
    for (int32_t i = 0; i < t.length; ++i) out += char(text[size_t(t.start + i)]);
  }
  return out;
}

TEST(SqlTokens, ServerReading) {
  struct Case {
    const char16_t* text;
    const char* tokens;
  } cases[] = {
      {u"a'b''c'?", "W:a|S:'b''c'|M:?"},
      {u"N'x''y' n'z'", "S:N'x''y'|B: |S:n'z'"},
      {u"\"a\"\"b\"[c]]d]", "N:\"a\"\"b\"|N:[c]]d]"},
      {u"1,--c,\n?", "W:1|.:,|L:--c,\n|M:?"},
      {u"--c\r?", "L:--c\r|M:?"},
      {u"--c\r\n?", "L:--c\r\n|M:?"},
      {u"/* a /* b */ ? */?", "C:/* a /* b */ ? */|M:?"},
      {u"/* a /* b */", "C!:/* a /* b */"},
      {u"'open", "S!:'open"},
      {u"[open", "N!:[open"},
      {u"{fn x(?)}", ".:{|W:fn|B: |W:x|.:(|M:?|.:)|.:}"},
      // The long form is a line comment to the server.
      {u"--(*vendor(Microsoft),product(ODBC) fn x() *)--\n?", "L:--(*vendor(Microsoft),product(ODBC) fn x() *)--\n|M:?"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.tokens, Lex(c.text, SqlLexMode::kServer)) << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
}

TEST(SqlTokens, EscapeReading) {
  struct Case {
    const char16_t* text;
    const char* tokens;
  } cases[] = {
      {u"{ts '1'}", "o:{|W:ts|B: |S:'1'|c:}"},
      {u"--(*vendor(Microsoft),product(ODBC) ts '1' *)--?",
       "<:--(*vendor(Microsoft),product(ODBC)|B: |W:ts|B: |S:'1'|B: |>:*)--|M:?"},
      // Not our vendor's marker: a comment; a closing without an opening:
      // characters and a comment.
      {u"--(*vendor(x),product(ODBC) *)--\n", "L:--(*vendor(x),product(ODBC) *)--\n"},
      {u"*)--x", ".:*|.:)|L:--x"},
      // Inside strings and comments braces are text.
      {u"'{'/*}*/", "S:'{'|C:/*}*/"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.tokens, Lex(c.text, SqlLexMode::kEscapes));
}

TEST(SqlTokens, LastSignificantToken) {
  const std::u16string text = u"1, -- x,\n  ";
  EXPECT_EQ(SqlTokenKind::kLineComment, LastSignificantToken(U(text), int32_t(text.size()), false).kind);
  const SqlToken comma = LastSignificantToken(U(text), int32_t(text.size()), true);
  EXPECT_EQ(SqlTokenKind::kOther, comma.kind);
  EXPECT_EQ(1, comma.start);
}

}  // namespace
