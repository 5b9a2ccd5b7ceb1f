// The grammar lexer and keyword list (token numbers, literals, operators
// one character at a time, saving and restoring the position) and the
// reduction tree's links.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/util/packed_table.h"
#include "util/text/wy_lexer.h"
#include "util/text/wy_reduction.h"

namespace {

using Tokens = std::vector<std::pair<short, std::string>>;

// Reads up to and without the end token; a failed token is recorded as -1.
Tokens readAll(WyLexer& lx, int limit = 50) {
  Tokens out;
  // The cap ends the loop even if the lexer never returns the end token, so that case shows as a
  // wrong list and not as a hang.
  for (int i = 0; i < limit; ++i) {
    short n = 0;
    const char* t = nullptr;
    if (lx.nextToken(&n, &t) != 0) {
      // The failure stays in the list as its last entry, so an expected sequence can tell a
      // refused character from a normal end: "a\x01" gives {2, "a"} and then {-1, ""}.
      out.emplace_back(-1, "");
      break;
    }
    if (n == kWyLexEnd) break;
    // A std::string must not be built from a null pointer, so a token without text is recorded as
    // empty.
    out.emplace_back(n, t ? t : "");
  }
  return out;
}

// One word is in upper case and one in lower, so a caseless compare is tried in both directions:
// "select" must find SELECT and "From" must find from.
const PackedTable kKeywords{{"SELECT", 100}, {"from", 101}};

TEST(GrammarLexer, TokenSequences) {
  // A quote is a token of its own and the words between two quotes are read one by one, so 'x y'
  // gives four tokens and drops the space. A literal holding only a space keeps it as its text.
  // Without a closing quote the rest comes back as one token, opening quote included: 'ab gives
  // {4, "'ab"}.
  struct Case {
    const char* text;
    Tokens expected;
  } cases[] = {
      {"a<>b", {{2, "a"}, {34, "<"}, {36, ">"}, {2, "b"}}},
      {"(+)", {{18, "("}, {22, "+"}, {19, ")"}}},
      {"''", {{40, "'"}, {2, ""}, {40, "'"}}},
      {"' '", {{40, "'"}, {2, " "}, {40, "'"}}},
      {"'x y'", {{40, "'"}, {2, "x"}, {2, "y"}, {40, "'"}}},
      {"1.5", {{5, "1"}, {37, "."}, {5, "5"}}},
      {"x!=y", {{2, "x"}, {10, "!"}, {23, "="}, {2, "y"}}},
      {"[a]\\^_~", {{27, "["}, {2, "a"}, {29, "]"}, {25, "\\"}, {15, "^"}, {2, "_"}, {8, "~"}}},
      {"\"q\" `b`", {{40, "\""}, {2, "q"}, {40, "\""}, {40, "`"}, {2, "b"}, {40, "`"}}},
      {"'ab", {{4, "'ab"}}},
      {"select From x", {{100, "select"}, {101, "From"}, {2, "x"}}},
      {"a\x01", {{2, "a"}, {-1, ""}}},
  };
  // The lexers below hold the address of this list, so it is declared outside the loop and
  // outlives them.
  WyKeywordList keywords(kKeywords.data());
  keywords.setCaseSensitiveCompare(0);
  for (const Case& c : cases) {
    WyLexer lx(c.text, &keywords);
    EXPECT_EQ(readAll(lx), c.expected) << c.text;
  }
}

// lookup returns 0 for a word it finds and 1 otherwise. The compare is exact in case until
// setCaseSensitiveCompare(0), and it takes the whole word: SELECTX does not match SELECT.
TEST(GrammarLexer, KeywordCaseFollowsTheCompareMode) {
  WyKeywordList keywords(kKeywords.data());
  short n = 0;
  EXPECT_EQ(keywords.lookup("SELECT", &n), 0);
  EXPECT_EQ(n, 100);
  EXPECT_EQ(keywords.lookup("Select", &n), 1);
  keywords.setCaseSensitiveCompare(0);
  EXPECT_EQ(keywords.lookup("Select", &n), 0);
  EXPECT_EQ(keywords.lookup("FROM", &n), 0);
  EXPECT_EQ(n, 101);
  EXPECT_EQ(keywords.lookup("SELECTX", &n), 1);
  WyKeywordList empty;
  EXPECT_EQ(empty.lookup("SELECT", &n), 1);
}

TEST(GrammarLexer, LiteralContentsThenClosingQuote) {
  WyLexer lx("'x y' z", nullptr);
  short n = 0;
  const char* t = nullptr;
  ASSERT_EQ(lx.nextToken(&n, &t), 0);
  EXPECT_EQ(n, kWyLexQuote);
  EXPECT_TRUE(lx.tokenIsLiteral());
  // Takes the content up to the closing quote as one text, space included, where nextToken would
  // give x and y separately. The closing quote is left for the next read.
  ASSERT_EQ(lx.getLiteralContents(&t), 0);
  EXPECT_STREQ(t, "x y");
  EXPECT_EQ(readAll(lx), (Tokens{{40, "'"}, {2, "z"}}));
  EXPECT_FALSE(lx.tokenIsLiteral());
}

TEST(GrammarLexer, BackupGivesBackAnOperatorCharacter) {
  WyLexer lx("!= a", nullptr);
  short n = 0;
  const char* t = nullptr;
  ASSERT_EQ(lx.nextToken(&n, &t), 0);
  EXPECT_EQ(n, 10);
  // The first character of != has been handed out alone. After the backup it comes again, followed
  // by the = that belongs to it.
  lx.backup();
  EXPECT_EQ(readAll(lx), (Tokens{{10, "!"}, {23, "="}, {2, "a"}}));
}

// After every token of the text: save, read on to the end, restore, and the
// same tokens come again, inside and outside literals and in the middle of
// two- and three-character operators.
TEST(GrammarLexer, PositionRestoresAfterEveryToken) {
  for (const char* text : {"a<>b 'x y' (+) c", "'' 'p' != \"q r\"", "(+)'z'<="}) {
    WyLexer whole(text, nullptr);
    Tokens all = readAll(whole);
    // k runs up to and including the token count, so a position saved after the last token is
    // tried too; nothing may follow it.
    for (size_t k = 0; k <= all.size(); ++k) {
      WyLexer lx(text, nullptr);
      for (size_t i = 0; i < k; ++i) {
        short n = 0;
        const char* t = nullptr;
        ASSERT_EQ(lx.nextToken(&n, &t), 0);
      }
      WyToken* token = nullptr;
      WyScanner* literal = nullptr;
      short index = 0;
      WyToken literalToken;
      ASSERT_EQ(lx.getPosition(&token, &index, &literal, &literalToken), 0);
      Tokens rest(all.begin() + static_cast<long>(k), all.end());
      EXPECT_EQ(readAll(lx), rest) << text << " after " << k;
      ASSERT_EQ(lx.setPosition(token, index, literal, &literalToken), 0);
      EXPECT_EQ(readAll(lx), rest) << text << " restored after " << k;
      // The test owns the two objects from getPosition and releases them only after the restored
      // lexer has been read to its end.
      delete token;
      delete literal;
    }
  }
}

// A literal longer than the operator index can count still ends in its
// closing quote and reads on after it, also from a saved position.
TEST(GrammarLexer, VeryLongLiteral) {
  // The length counts both quotes. In 16 bits 65537 would wrap to 1 and 70000 to 4464, while 32765
  // lies just below the largest short, 32767.
  for (size_t length : {32765u, 70000u, 65537u}) {
    std::string text = "'" + std::string(length - 2, 'x') + "' b";
    WyLexer lx(text.c_str(), nullptr);
    short n = 0;
    const char* t = nullptr;
    ASSERT_EQ(lx.nextToken(&n, &t), 0);
    ASSERT_EQ(lx.getLiteralContents(&t), 0);
    ASSERT_EQ(lx.nextToken(&n, &t), 0);
    EXPECT_EQ(n, kWyLexQuote);
    WyToken* token = nullptr;
    WyScanner* literal = nullptr;
    short index = 0;
    WyToken literalToken;
    ASSERT_EQ(lx.getPosition(&token, &index, &literal, &literalToken), 0);
    EXPECT_EQ(readAll(lx), (Tokens{{2, "b"}})) << length;
    ASSERT_EQ(lx.setPosition(token, index, literal, &literalToken), 0);
    EXPECT_EQ(readAll(lx), (Tokens{{2, "b"}})) << length;
    delete token;
    delete literal;
  }
}

// ------------------------------------------------------------ reductions

std::vector<std::string> childTexts(WyReduction* parent) {
  std::vector<std::string> out;
  WyReduction* c = nullptr;
  for (parent->getChild(&c); c; c->getNextSibling(&c)) out.push_back(c->getString() ? c->getString() : "");
  return out;
}

TEST(ReductionTree, LinksAndRelease) {
  WyReduction* root = new WyReduction(1000, nullptr);
  WyReduction* kids[4];
  const char* names[] = {"a", "b", "c", "d"};
  for (int i = 0; i < 4; ++i) root->addChild(kids[i] = new WyReduction(2, names[i]));
  WyReduction* link = nullptr;
  kids[3]->getPrevSibling(&link);
  EXPECT_EQ(link, kids[2]);
  kids[3]->getParent(&link);
  EXPECT_EQ(link, root);
  kids[3]->getGoal(&link);
  EXPECT_EQ(link, root);
  root->getGoal(&link);
  EXPECT_EQ(link, root);

  // Deleting a child also takes it out of the sibling chain, so the root does not meet it again
  // when it is deleted below.
  delete kids[1];  // a middle child: its neighbours join
  EXPECT_EQ(childTexts(root), (std::vector<std::string>{"a", "c", "d"}));
  kids[2]->getPrevSibling(&link);
  EXPECT_EQ(link, kids[0]);
  root->getChild(&link);
  EXPECT_EQ(link, kids[0]);  // the parent's first-child link is not touched
  delete root;
}

TEST(ReductionTree, TerminalRule) {
  // Numbers below 1000 are terminals and 1000 is the first that is not. Zero depends on the path:
  // a node constructed with 0 is not a terminal, but setting 0 afterwards makes it one.
  struct Case {
    short number;
    int constructed;
    int afterSet;
  } cases[] = {{0, 0, 1}, {999, 1, 1}, {-5, 1, 1}, {1000, 0, 0}, {2, 1, 1}};
  for (const Case& c : cases) {
    WyReduction r(c.number, nullptr);
    EXPECT_EQ(r.terminal(), c.constructed) << c.number;
    r.setReductNumber(c.number);
    EXPECT_EQ(r.terminal(), c.afterSet) << c.number;
  }
}

}  // namespace
