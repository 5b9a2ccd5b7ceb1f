// The scanners: token kinds under each option, delimited lists, multi-word
// matching with backtracking, editing the source string, and the UTF-16
// twin's surrogate pairs and square brackets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "util/base/wy_array.h"
#include "util/text/wy_scanner.h"

namespace {

using Tokens = std::vector<std::pair<int, std::string>>;

const uchar* u8(const char* s) { return reinterpret_cast<const uchar*>(s); }

// Collects tokens until the end token, which is not part of the result. The guard stops after 100
// tokens, so a scanner that never reaches the end gives a failed comparison instead of a hang. The
// text is copied by length because a token is a counted range.
Tokens scanAll(WyScanner& s, SearchType type = wySearchNormal) {
  Tokens out;
  WyToken t;
  for (int guard = 0; guard < 100; ++guard) {
    s.getToken(t, type);
    if (t.kind == kWyTokEnd) break;
    out.emplace_back(t.kind, std::string(reinterpret_cast<char*>(t.buffer), t.length));
  }
  return out;
}

// The setup runs before the first token is read, since the options decide how the text is split.
// It is a plain function pointer, so a lambda passed here cannot capture anything.
Tokens scan(const std::string& text, void (*setup)(WyScanner&) = nullptr, SearchType type = wySearchNormal) {
  WyScanner s(u8(text.data()), text.size());
  if (setup) setup(s);
  return scanAll(s, type);
}

// Widens byte by byte, so it suits ASCII text only.
std::u16string w(const char* s) { return std::u16string(s, s + std::strlen(s)); }
// The pointer is valid only while the string lives unchanged, which is why the tests keep their
// strings in named variables.
const ushort* units(const std::u16string& s) { return reinterpret_cast<const ushort*>(s.data()); }

TEST(Scanner, DefaultTokenKinds) {
  struct {
    const char* text;
    // A number takes one decimal point, so "12.50.3" splits into "12.50" and ".3". Operators are
    // taken from the left, so "<>=" is "<>" and then "=".
    Tokens tokens;
  } cases[] = {
      {"", {}},
      {"  select a_1 , 42 ", {{2, "select"}, {2, "a_1"}, {44, ","}, {5, "42"}}},
      {"'it''s' x", {{3, "'it''s'"}, {2, "x"}}},
      {"'abc", {{4, "'abc"}}},
      {"\"q\" `b`", {{3, "\"q\""}, {3, "`b`"}}},
      {"a--b", {{2, "a"}, {11565, "--"}, {2, "b"}}},
      {"x(+)", {{2, "x"}, {12, "(+)"}}},
      {"<>=", {{15422, "<>"}, {61, "="}}},
      {"!< != !> ** *= =* || && ++ // == => =<",
       {{8508, "!<"}, {8509, "!="}, {8510, "!>"}, {10794, "**"}, {10813, "*="}, {15658, "=*"},
        {31868, "||"}, {9766, "&&"}, {11051, "++"}, {12079, "//"}, {15677, "=="}, {15678, "=>"},
        {15676, "=<"}}},
      {".5", {{9, ".5"}}},
      {"12.50.3", {{9, "12.50"}, {9, ".3"}}},
      {"1.a", {{9, "1."}, {2, "a"}}},
      {"( ) { } ; : $ # % @ ?", {{40, "("}, {41, ")"}, {123, "{"}, {125, "}"}, {59, ";"}, {58, ":"},
                               {36, "$"}, {35, "#"}, {37, "%"}, {64, "@"}, {63, "?"}}},
      {"~ ^ \\", {{10, "~"}, {10, "^"}, {10, "\\"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.tokens, scan(c.text)) << c.text;
  // The length is passed explicitly, so the NUL is an ordinary character with kind 0 and does not
  // end the text.
  EXPECT_EQ((Tokens{{2, "a"}, {0, std::string(1, '\0')}, {2, "b"}}), scan(std::string("a\0b", 3)));
}

TEST(Scanner, EmptyTextAndEndRepeat) {
  WyScanner s(u8(""));
  WyToken t;
  s.getToken(t);
  EXPECT_EQ(kWyTokEnd, t.kind);
  EXPECT_EQ(0u, t.position);
  EXPECT_EQ(0u, t.length);
  // Reading again at the end must give the end token again.
  s.getToken(t);
  EXPECT_EQ(kWyTokEnd, t.kind);
}

TEST(Scanner, OptionsChangeKinds) {
  // Parentheses nest, and the one inside quotes does not count, so the group ends at the last one.
  // Without a closing one, as in the next check, the rest of the text becomes a single token of
  // kind 4.
  EXPECT_EQ((Tokens{{3, "(a (b) ')' c)"}, {2, "d"}}),
            scan("(a (b) ')' c) d", [](WyScanner& s) { s.parenGrouping = 1; }));
  EXPECT_EQ((Tokens{{4, "(a (b)"}}), scan("(a (b)", [](WyScanner& s) { s.parenGrouping = 1; }));
  EXPECT_EQ((Tokens{{40, "("}, {2, "a"}, {41, ")"}}), scan("(a)"));
  EXPECT_EQ((Tokens{{3, "{fn x}"}}), scan("{fn x}", [](WyScanner& s) { s.braceGrouping = 1; }));
  // The comment stops before the newline, which is then skipped as a blank.
  EXPECT_EQ((Tokens{{11, "--b"}, {2, "c"}}), scan("--b\nc", [](WyScanner& s) { s.commentsAsTokens = 1; }));
  EXPECT_EQ((Tokens{{11, "/*/ x */"}, {2, "y"}}), scan("/*/ x */y", [](WyScanner& s) { s.commentsAsTokens = 1; }));
  // An unclosed comment keeps kind 11, unlike an unclosed quote or group, which turns into kind 4.
  EXPECT_EQ((Tokens{{11, "/* open"}}), scan("/* open", [](WyScanner& s) { s.commentsAsTokens = 1; }));
  EXPECT_EQ((Tokens{{2, "a"}, {2, "b"}, {2, "c"}}),
            scan("a -- x\nb /* y */ c", [](WyScanner& s) { s.skipComments = 1; }));
  EXPECT_EQ((Tokens{{46, "."}, {5, "5"}}), scan(".5", [](WyScanner& s) { s.decimalNumbers = 0; }));
  EXPECT_EQ((Tokens{{5, "1"}, {46, "."}, {5, "5"}}), scan("1.5", [](WyScanner& s) { s.decimalNumbers = 0; }));
  EXPECT_EQ((Tokens{{39, "'"}, {2, "a"}, {39, "'"}}), scan("'a'", [](WyScanner& s) { s.quoteChars[0] = 0; }));
  // The user's pair nests: the first '>' closes only the inner '<'.
  EXPECT_EQ((Tokens{{3, "<a<b>>"}, {2, "c"}}), scan("<a<b>> c", [](WyScanner& s) {
              s.userOpen = '<';
              s.userClose = '>';
            }));
  // A pair whose two characters are the same never closes.
  EXPECT_EQ((Tokens{{4, "|a|b"}}), scan("|a|b", [](WyScanner& s) {
              s.userOpen = '|';
              s.userClose = '|';
            }));
  // Once a delimiter set is given, a blank outside it no longer splits words.
  EXPECT_EQ((Tokens{{2, "a b"}, {59, ";"}, {2, "c"}}), scan("a b;c", [](WyScanner& s) {
              s.delimiterSet.initialize(u8(";"));
            }));
  EXPECT_EQ((Tokens{{2, "@v.x"}, {10, "~"}}), scan("@v.x~", [](WyScanner& s) {
              WyString first, middle;
              first.initialize(u8("@"));
              middle.initialize(u8("."));
              s.setValidFirstChars(&first);
              s.setValidMiddleChars(&middle);
            }));
  // setDefaultQuotes puts the grouping options back.
  EXPECT_EQ((Tokens{{40, "("}, {41, ")"}}), scan("()", [](WyScanner& s) {
              s.parenGrouping = 1;
              s.quoteChars[0] = 0;
              s.setDefaultQuotes();
            }));
}

TEST(Scanner, SearchTypes) {
  // In a list item "=" is part of the text, while a comma and an opening parenthesis still end it.
  EXPECT_EQ((Tokens{{6, "a=b"}, {44, ","}, {6, "c"}, {40, "("}, {6, "d"}}),
            [] {
              WyScanner s(u8("a=b,c(d"));
              Tokens out = scanAll(s, wySearchListItem);
              return out;
            }());
  // By default '#' and '$' are tokens of their own, 35 and 36; an identifier search keeps them in
  // the name.
  EXPECT_EQ((Tokens{{7, "#tmp$1"}, {7, "x"}}), scan("#tmp$1 x", nullptr, wySearchIdentifier));
}

TEST(Scanner, DelimitedTokensAndLists) {
  WyScanner s(u8("  a b  ,c"));
  WyToken t;
  // Blanks are trimmed at both ends and the delimiter is left unread, so the next getToken returns
  // the comma.
  s.getDelimitedToken(t, ',');
  EXPECT_EQ(kWyTokDelimited, t.kind);
  EXPECT_EQ("a b", std::string(reinterpret_cast<char*>(t.buffer), t.length));
  s.getToken(t);
  EXPECT_EQ(44, t.kind);

  struct {
    const char* text;
    // The number of items is one more than the number of delimiters outside quotes, so "a,b," has
    // three items and an empty text has one empty item.
    std::vector<std::string> items;
  } cases[] = {
      {"a, b ,c", {"a", "b", "c"}},
      {"a,,b", {"a", "", "b"}},
      {"a,b,", {"a", "b", ""}},
      {"", {""}},
      {"'x,y', z", {"'x,y'", "z"}},
  };
  for (const auto& c : cases) {
    WyScanner list(u8(c.text));
    WyArray slices, copies;
    ASSERT_EQ(0, list.parseList(&slices, ','));
    // The first parse used up the text, so the scanner is set back to its start before the second.
    list.setScanString(u8(c.text), std::strlen(c.text));
    ASSERT_EQ(0, list.parseListWyString(&copies, ','));
    ASSERT_EQ(c.items.size(), slices.count) << c.text;
    ASSERT_EQ(c.items.size(), copies.count) << c.text;
    for (ulong i = 0; i < slices.count; ++i) {
      // The slots are untyped, so each cast must match the call that filled the array: slices from
      // parseList, strings from parseListWyString.
      auto* a = static_cast<WySubString*>(slices.slots[i]);
      auto* b = static_cast<WyString*>(copies.slots[i]);
      EXPECT_EQ(c.items[i], std::string(reinterpret_cast<char*>(a->buffer), a->length)) << c.text;
      EXPECT_EQ(c.items[i], std::string(reinterpret_cast<char*>(b->buffer), b->length)) << c.text;
    }
  }

  // Brace escape: the token ends at the closing brace, "}}" inside.
  WyScanner b(u8("{a}}b;c};d"));
  b.braceEscape = 1;
  b.getDelimitedToken(t, ';');
  EXPECT_EQ("{a}}b;c}", std::string(reinterpret_cast<char*>(t.buffer), t.length));
}

TEST(Scanner, MultiWordMatchBacktracks) {
  WyScanner s(u8("GROUP  BY x"));
  WyToken t;
  s.getToken(t);
  // A match widens the token over both words, whatever the run of blanks between them, and moves
  // the scanner past them.
  EXPECT_EQ(1, s.isEqual(t, u8("GROUP BY")));
  EXPECT_EQ("GROUP  BY", std::string(reinterpret_cast<char*>(t.buffer), t.length));
  s.getToken(t);
  EXPECT_EQ("x", std::string(reinterpret_cast<char*>(t.buffer), t.length));

  WyScanner s2(u8("GROUP x"));
  s2.getToken(t);
  // The scanner has to read "x" to find that it is not "BY", and must then go back so that "x" is
  // still the next token.
  EXPECT_EQ(0, s2.isEqual(t, u8("GROUP BY")));
  s2.getToken(t);
  EXPECT_EQ("x", std::string(reinterpret_cast<char*>(t.buffer), t.length));

  WyScanner s3(u8("group by"));
  s3.getToken(t);
  EXPECT_EQ(0, s3.isEqual(t, u8("GROUP BX")));
  EXPECT_EQ(0, s3.isEqualCi(t, u8("GROUP BX")));
  EXPECT_EQ(0, s3.isEqual(t, u8("GROUP BY")));
  // Entries end with a NUL and an empty entry ends the set; the literal's own terminator supplies
  // that one. "GROUP BX" fails at its second word, so the scanner must be back after the first
  // before "GROUP BY" is tried.
  EXPECT_EQ(1, s3.isInSetCi(t, u8("ORDER BY\0GROUP BX\0GROUP BY\0")));
  s3.getToken(t);
  EXPECT_EQ(kWyTokEnd, t.kind);

  WyScanner s4(u8("a b"));
  s4.getToken(t);
  s4.getToken(t);
  s4.unGetToken(t);
  s4.getToken(t);
  EXPECT_EQ("b", std::string(reinterpret_cast<char*>(t.buffer), t.length));
}

TEST(Scanner, ChangeAndInsertEditTheSource) {
  WyString src;
  src.initialize(u8("select a from t"));
  // The scanner is built on the string object, not its bytes, because the edits below change that
  // string.
  WyScanner s(&src);
  WyToken t;
  s.getToken(t);
  s.getToken(t);  // a
  WySubString with(u8("longer_name"));
  // The text grows by ten characters, and the scan position must move along so that the next token
  // is "from" and not a piece of the new name.
  ASSERT_EQ(0, s.changeToken(&t, with));
  EXPECT_EQ("select longer_name from t", std::string(reinterpret_cast<char*>(src.buffer), src.length));
  s.getToken(t);
  EXPECT_EQ("from", std::string(reinterpret_cast<char*>(t.buffer), t.length));
  WySubString ins(u8("x "));
  // The insertion goes in front of the token, which must still cover "from" after the text has
  // shifted by two.
  ASSERT_EQ(0, s.insertToken(&t, ins));
  EXPECT_EQ("select longer_name x from t", std::string(reinterpret_cast<char*>(src.buffer), src.length));
  EXPECT_EQ("from", std::string(reinterpret_cast<char*>(t.buffer), t.length));
  s.getToken(t);
  EXPECT_EQ("t", std::string(reinterpret_cast<char*>(t.buffer), t.length));

  WyScanner plain(u8("a"));
  plain.getToken(t);
  EXPECT_EQ(1, plain.changeToken(&t, with));  // no source string
}

TEST(ScannerW, SurrogatesBracketsAndWords) {
  // U+10400 (a letter) as one two-unit character inside a word.
  std::u16string text = u"x\U00010400y [a]]b] 'q' ,";
  WyScannerW s(units(text), text.size());
  s.squareGrouping = 1;
  WyTokenW t;
  s.getToken(t);
  EXPECT_EQ(kWyTokWord, t.kind);
  // Lengths count UTF-16 units: x, two surrogates and y make 4.
  EXPECT_EQ(4u, t.length);
  s.getToken(t);
  EXPECT_EQ(kWyTokQuoted, t.kind);
  // A doubled "]]" stands for a bracket inside the name, so only the last one closes it.
  EXPECT_EQ(u"[a]]b]", std::u16string(reinterpret_cast<char16_t*>(t.buffer), t.length));
  s.getToken(t);
  EXPECT_EQ(kWyTokQuoted, t.kind);
  s.getToken(t);
  EXPECT_EQ(44, t.kind);

  // A lone high surrogate at the very end is one unit.
  std::u16string lone = u"a";
  lone.push_back(static_cast<char16_t>(0xD801));
  WyScannerW l(units(lone), lone.size());
  l.getToken(t);
  l.getToken(t);
  EXPECT_EQ(kWyTokOther, t.kind);
  // There is no second unit to pair with, so the scanner must not step past the end of the text.
  EXPECT_EQ(1u, t.length);

  std::u16string g = w("GROUP   BY z");
  WyScannerW m(units(g), g.size());
  m.getToken(t);
  std::u16string words = w("group by");
  EXPECT_EQ(0, m.isEqual(t, units(words)));
  EXPECT_EQ(1, m.isEqualCi(t, units(words), words.size()));
  // Five letters, three blanks and two letters make 10 units; the failed exact-case try before it
  // left the token usable.
  EXPECT_EQ(10u, t.length);

  std::u16string list = w("a,,b ,");
  WyScannerW p(units(list), list.size());
  WyArray items;
  ASSERT_EQ(0, p.parseList(&items, ','));
  // The items are "a", "", "b" and "", the last one coming from the trailing comma; the length of
  // 1 below shows that the blank after b is trimmed.
  ASSERT_EQ(4u, items.count);
  EXPECT_EQ(0u, static_cast<WySubStringW*>(items.slots[1])->length);
  EXPECT_EQ(1u, static_cast<WySubStringW*>(items.slots[2])->length);
}

TEST(ScannerW, EditsTheSource) {
  std::u16string init = w("a b");
  WyStringW src;
  src.initialize(units(init), init.size());
  WyScannerW s(&src);
  WyTokenW t;
  s.getToken(t);
  std::u16string rep = w("xyz");
  ASSERT_EQ(0, s.changeToken(&t, WySubStringW(units(rep), rep.size())));
  s.getToken(t);
  // A length of 1 inserts just the "x" of "xyz", and no blank is added, which gives "xb".
  ASSERT_EQ(0, s.insertToken(&t, WySubStringW(units(rep), 1)));
  EXPECT_EQ(u"xyz xb", std::u16string(reinterpret_cast<char16_t*>(src.buffer), src.length));
  EXPECT_EQ(u"b", std::u16string(reinterpret_cast<char16_t*>(t.buffer), t.length));
}

}  // namespace
