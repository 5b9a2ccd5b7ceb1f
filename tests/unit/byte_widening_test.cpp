// Statement text that unixODBC widened byte by byte (an 8-bit client's text
// holding a character outside the BMP) is decoded again as UTF-8; any other
// text is left alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver/core/handles.h"
#include "driver/stmt/statement_execution.h"

namespace {

// Each byte of the UTF-8 text as one unit, as the driver manager hands it over.
std::u16string Widened(const std::string& bytes) {
  std::u16string out;
  for (unsigned char b : bytes) out.push_back(char16_t(b));
  return out;
}

TEST(ByteWidening, DecodedOnlyWhenTheTextCanOnlyHaveComeThatWay) {
  ConnectionHandle conn;
  std::memset(static_cast<void*>(&conn), 0, sizeof conn);
  conn.clientCodePage = 106;
  struct Case {
    std::u16string text;
    bool decoded;
    std::u16string expected;
  } cases[] = {
      {Widened("insert values (N'\xF0\x9F\x98\x80 \xC3\xA9')"), true, u"insert values (N'\U0001F600 \u00e9')"},
      {Widened("\xF0\xA0\x80\x80"), true, u"\U00020000"},
      // No four-byte character: iconv would have managed, the text is real.
      {Widened("caf\xC3\xA9"), false, u""},
      {u"caf\u00e9", false, u""},
      // Four bytes of printable Latin-1 with no C1 control: real text.
      {u"\u00f0\u00a1\u00a2\u00a3", false, u""},
      // Not well-formed: a cut sequence, an overlong form, a surrogate, a
      // value above U+10FFFF, a unit above 255.
      {Widened("\xF0\x9F\x98"), false, u""},
      {Widened("\xF0\x8F\x98\x80"), false, u""},
      {Widened("\xED\xA0\x80 \xF0\x9F\x98\x80"), false, u""},
      {Widened("\xF4\x90\x80\x80"), false, u""},
      {Widened("\xF0\x9F\x98\x80") + u"\u0100", false, u""},
      {u"plain", false, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    std::u16string out;
    EXPECT_EQ(UndoByteWidening(&conn, reinterpret_cast<const SQLWCHAR*>(c.text.c_str()), SQL_NTS, &out),
              c.decoded);
    if (c.decoded) {
      EXPECT_EQ(out, c.expected);
    }
  }
  // The length is honoured; other code pages leave every text alone.
  const std::u16string emoji = Widened("\xF0\x9F\x98\x80");
  std::u16string out;
  EXPECT_FALSE(UndoByteWidening(&conn, reinterpret_cast<const SQLWCHAR*>(emoji.c_str()), 3, &out));
  EXPECT_TRUE(UndoByteWidening(&conn, reinterpret_cast<const SQLWCHAR*>(emoji.c_str()), 4, &out));
  conn.clientCodePage = 4;
  EXPECT_FALSE(UndoByteWidening(&conn, reinterpret_cast<const SQLWCHAR*>(emoji.c_str()), SQL_NTS, &out));
}

}  // namespace
