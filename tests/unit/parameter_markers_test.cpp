// Finding markers and punctuation in SQL text outside strings, bracketed
// names and comments, and the statement's marker table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/sqltext/parameter_markers.h"
#include "tests/unit/statement_test_support.h"

namespace {

std::u16string W(const char* s) {
  std::u16string out;
  for (; *s != 0; ++s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s)));
  return out;
}
const SQLWCHAR* P(const std::u16string& s) { return reinterpret_cast<const SQLWCHAR*>(s.c_str()); }

int32_t Find(char16_t target, const std::u16string& text, int fold = 0, int parens = 0) {
  return SkipToMarker(target, P(text), static_cast<int32_t>(text.size()), fold, parens);
}

struct SkipCase {
  const char* text;
  char target;
  int fold;
  int parens;
  int32_t expected;  // -1: the length of the text
};

TEST(SkipToMarker, FindsOnlyUnitsOutsideStringsNamesAndComments) {
  const SkipCase cases[] = {
      {"a;b", ';', 0, 0, 1},
      {"a';'b", ';', 0, 0, -1},
      {"'it''s;' ;", ';', 0, 0, 9},          // doubled quote stays inside
      {"\"x;\"\"y\" ;", ';', 0, 0, 8},
      {"[a;]]b] ;", ';', 0, 0, 8},           // doubled ] stays inside the name
      {"/* ; */ ;", ';', 0, 0, 8},
      {"-- ; \n;", ';', 0, 0, 6},
      {"-- ; \r;", ';', 0, 0, 6},
      {"x /-;", ';', 0, 0, 4},               // "/-" is no comment
      {"x /-- ;\n;", ';', 0, 0, 8},          // but the "--" after it is
      {"x / y", '/', 0, 0, 2},               // a lone slash is compared
      {"a - b", '-', 0, 0, 2},
      {"(;) ;", ';', 0, 1, 4},
      {"((;);) ;", ';', 0, 1, 7},
      {"(;) ;", ';', 0, 0, 1},
      {"(x", '(', 0, 0, -1},                 // opening units never match
      {"'a'", '\'', 0, 0, -1},
      {"select X", 'x', 1, 0, 7},
      {"select X", 'x', 0, 0, -1},
      {"SELECT x", 'X', 1, 0, 7},
      {"'open ; ", ';', 0, 0, -1},           // an open string runs to the end
      {"/* open ;", ';', 0, 0, -1},
      {"-- open ;", ';', 0, 0, -1},
      {"(open ;", ';', 0, 1, -1},
      {"[open ;", ';', 0, 0, -1},
      // Comments as the server reads them: "--" is a comment wherever it
      // stands, block comments nest.
      {"count(*)-- ;\n;", ';', 0, 0, 13},
      {"--(* ; *)--\n;", ';', 0, 0, 12},
      {"/* a /* b */ ; */ ;", ';', 0, 0, 18},
      {"/* a /* b */ ; ", ';', 0, 0, -1},  // still open at the end
      {"/*/ ; */ ;", ';', 0, 0, 9},        // "/*/" does not close itself
      {"-- ; \r\n;", ';', 0, 0, 7},
      {"(';)' /* ) */ ;) ;", ';', 0, 1, 17},
  };
  for (const SkipCase& c : cases) {
    const std::u16string text = W(c.text);
    const int32_t expected = c.expected < 0 ? static_cast<int32_t>(text.size()) : c.expected;
    EXPECT_EQ(expected, Find(static_cast<char16_t>(c.target), text, c.fold, c.parens)) << c.text;
  }
}

TEST(SkipToMarker, EmptyAndLengthBoundedText) {
  EXPECT_EQ(0, SkipToMarker('?', nullptr, 0, 0, 0));
  const std::u16string text = W("ab?cd?");
  EXPECT_EQ(2, SkipToMarker('?', P(text), 6, 0, 0));
  EXPECT_EQ(2, SkipToMarker('?', P(text), 2, 0, 0));  // the marker lies past the length
}

class MarkerScan : public StatementFixture {
 protected:
  std::vector<uint16_t> Table() {
    std::vector<uint16_t> out;
    if (Stmt()->markerOffsets == nullptr) return out;
    for (int i = 0; i <= Stmt()->markerCount; ++i) out.push_back(Stmt()->markerOffsets[i]);
    return out;
  }
  int Scan(const std::u16string& text) {
    return ScanParameterMarkers(Stmt(), P(text), static_cast<int32_t>(text.size()));
  }
};

TEST_F(MarkerScan, GapsAroundMarkers) {
  // 26 units, a marker, 12 more ending in a quoted question mark.
  const std::u16string text = W("insert into t values (10, ?, 'abc', '?'");
  ASSERT_EQ(26, static_cast<int>(text.find(u'?')));
  ASSERT_EQ(39, static_cast<int>(text.size()));
  ASSERT_EQ(0, Scan(text));
  EXPECT_EQ(1, Stmt()->markerCount);
  EXPECT_EQ((std::vector<uint16_t>{26, 12}), Table());
}

TEST_F(MarkerScan, TableMatchesMarkerPositions) {
  const std::u16string text = W("??x ? /* ? */ ?");
  ASSERT_EQ(0, Scan(text));
  EXPECT_EQ(4, Stmt()->markerCount);
  EXPECT_EQ((std::vector<uint16_t>{0, 0, 2, 9, 0}), Table());
}

TEST_F(MarkerScan, HiddenMarkersAreNotCounted) {
  const char* cases[][2] = {
      {"select [a?b] from t where c = ?", "1"},
      {"select 1 -- why?\n, ?", "1"},
      {"select 'it''s ?', ?", "1"},
      {"select ? /* ? */ , ?", "2"},
      // Not the ODBC long form: the server reads a line comment.
      {"--(*vendor Microsoft*)--{call p(?)}--(*vendor Microsoft*)--", "0"},
      {"select count(*)-- how many ?\n, ?", "1"},
      {"select 1 --(* note ?\n, ?", "1"},
      {"select 1 /* a /* b */ ? */, ?", "1"},
      {"select 1 -- a ?\r, ?", "1"},
      {"select ?, 'open ? ?", "1"},
      {"select 1", "0"},
  };
  for (auto& c : cases) {
    ASSERT_EQ(0, Scan(W(c[0]))) << c[0];
    EXPECT_EQ(std::stoi(c[1]), Stmt()->markerCount) << c[0];
    EXPECT_EQ(Stmt()->markerCount == 0, Stmt()->markerOffsets == nullptr) << c[0];
  }
}

TEST_F(MarkerScan, NulTerminatedAndEmptyText) {
  const std::u16string text = W("a = ? and b = ?");
  ASSERT_EQ(0, ScanParameterMarkers(Stmt(), P(text), kNulTerminatedWide));
  EXPECT_EQ((std::vector<uint16_t>{4, 9, 0}), Table());
  ASSERT_EQ(0, ScanParameterMarkers(Stmt(), P(text), 0));  // replaces the old table
  EXPECT_EQ(0, Stmt()->markerCount);
  EXPECT_EQ(nullptr, Stmt()->markerOffsets);
  ASSERT_EQ(0, ScanParameterMarkers(Stmt(), nullptr, 10));
  EXPECT_EQ(0, Stmt()->markerCount);
}

TEST_F(MarkerScan, SixteenBitLimitsAreRefusedNotWrapped) {
  // Longest text the table can describe, with markers at both ends.
  std::u16string text(65535, u' ');
  text.front() = u'?';
  text.back() = u'?';
  ASSERT_EQ(0, Scan(text));
  EXPECT_EQ((std::vector<uint16_t>{0, 65533, 0}), Table());

  text.push_back(u' ');
  EXPECT_EQ(-1, Scan(text));
  EXPECT_EQ(kMsgTooManyMarkers, FirstMessage(Stmt()));
  EXPECT_EQ(0, Stmt()->markerCount);
  EXPECT_EQ(nullptr, Stmt()->markerOffsets);

  // A long text without markers needs no table and is fine.
  EXPECT_EQ(0, Scan(std::u16string(70000, u'x')));

  std::u16string many;
  for (int i = 0; i < 32768; ++i) many += u"?";
  EXPECT_EQ(-1, Scan(many));
  many.pop_back();
  ASSERT_EQ(0, Scan(many));
  EXPECT_EQ(32767, Stmt()->markerCount);
}

}  // namespace
