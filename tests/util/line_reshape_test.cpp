// Line reshaping of the owning strings (golden outputs, quotes kept) and
// the rewriting cursor's growth and closing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "util/base/wy_replace_string.h"
#include "util/base/wy_string.h"

namespace {

const uchar* u8(const char* s) { return reinterpret_cast<const uchar*>(s); }
// Built from the stored length, so a NUL inside the string survives into the comparison.
std::string str(const WyString& s) { return std::string(reinterpret_cast<char*>(s.buffer), s.length); }

// Runs one reshaping method on a copy of the input and returns the text. Passing the size, not a
// terminated string, lets inputs with an embedded NUL through.
template <class Op>
std::string reshape(const std::string& in, Op op) {
  WyString s;
  s.initialize(reinterpret_cast<const uchar*>(in.data()), in.size());
  EXPECT_EQ(0, op(s));
  return str(s);
}

TEST(LineReshape, GoldenBreaksAndFolds) {
  // The inner lambda captures width and q by copy, as it outlives the call that makes it.
  auto breaks = [](ulong width, ushort q) { return [=](WyString& s) { return s.insertLineBreaks(width, q, 0, 0); }; };
  EXPECT_EQ("0123456789", reshape("0123456789", breaks(10, '\'')));
  // Without a space there is nowhere to break, so a word longer than the width stays whole.
  EXPECT_EQ(std::string(25, 'x'), reshape(std::string(25, 'x'), breaks(10, '\'')));
  EXPECT_EQ("aa bb\n'c d e'\nff", reshape("aa bb 'c d e' ff", breaks(5, '\'')));
  EXPECT_EQ("aa bb\n'c d\ne' ff", reshape("aa bb 'c d e' ff", breaks(5, 0)));  // no quote tracking
  // "select a," has 9 characters and " b" would make 11, so the break comes before b. The quoted
  // name counts as one unit: after "where" it would also reach 11.
  EXPECT_EQ("select a,\nb from t\nwhere\n\"x y\" = 1",
            reshape("select a, b from t where \"x y\" = 1", [](WyString& s) { return s.insertLineBreaks(10, '\'', '"', 0); }));

  auto lines = [](WyString& s) { return s.removeLineBreaks('\'', '"', 0); };
  // A run of line breaks folds into one space, and a break at the end leaves nothing.
  EXPECT_EQ("a b", reshape("a\n\nb\n", lines));
  EXPECT_EQ("a 'x\ny' b", reshape("a\n'x\ny'\nb", lines));
  EXPECT_EQ("a b", reshape("a\t\tb", [](WyString& s) { return s.removeTabs('\'', 0, 0); }));
  auto feeds = [](WyString& s) { return s.removeLineFeeds('\'', 0, 0); };
  EXPECT_EQ("a b", reshape("a\r\nb", feeds));
  EXPECT_EQ("'a\rb' c", reshape("'a\rb'\r\nc\n", feeds));
  // The scan stops at a NUL; what follows it is kept as it is.
  EXPECT_EQ(std::string("a b\0c\nd", 7), reshape(std::string("a\nb\0c\nd", 7), lines));
}

TEST(LineReshape, RemoveCommentsKeepsLiterals) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"select 1 -- note\nfrom t /* x */", "select 1 \nfrom t "},
      {"/*/ x", " x"},
      {"a /* open", "a "},
      {"select '--not' , \"/*no*/\" -- yes", "select '--not' , \"/*no*/\" "},
      {"/* -- */ b", " b"},
      {"a -- end", "a "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, reshape(c.in, [](WyString& s) { return s.removeComments(); })) << c.in;
}

TEST(LineReshape, WideForms) {
  WyStringW s;
  std::u16string in = u"aa bb 'c d e' ff";
  s.initialize(reinterpret_cast<const ushort*>(in.data()), in.size());
  ASSERT_EQ(0, s.insertLineBreaks(5, '\'', 0, 0));
  EXPECT_EQ(u"aa bb\n'c d e'\nff", std::u16string(reinterpret_cast<char16_t*>(s.buffer), s.length));
  // Folding undoes the breaking, since each inserted newline had replaced one space.
  ASSERT_EQ(0, s.removeLineBreaks('\'', 0, 0));
  EXPECT_EQ(u"aa bb 'c d e' ff", std::u16string(reinterpret_cast<char16_t*>(s.buffer), s.length));
}

TEST(ReplaceCursor, GrowsAndCloses) {
  WyString target;
  target.initialize(u8("abcdef"));
  {
    // The block matters: the cursor's end of life joins output and unread rest, so the target is
    // read only after it.
    WyReplaceString r(&target);
    r.pass(2);  // "ab" stays where it is
    EXPECT_EQ(2u, r.outputLength);
    ASSERT_EQ(0, r.concat(u8("XYZ"), 3));  // no gap: the unread rest moves back by 3 + 512
    EXPECT_EQ(2u + 3 + 512, r.inputOffset);
    EXPECT_EQ("cdef", std::string(reinterpret_cast<char*>(r.buffer), r.length));
    ulong moved = r.inputOffset;
    ASSERT_EQ(0, r.concat(u8("12"), 2));  // fits the gap: nothing moves
    EXPECT_EQ(moved, r.inputOffset);
    // Moves "c" to the output, leaving "def" unread. The next call copies "de" without consuming
    // it, which is why the result ends in "de", the quoted text, then "def".
    r.pass(1);
    // Data inside the unread input stays valid across a move.
    ASSERT_EQ(0, r.concat(r.buffer, 2));
    ASSERT_EQ(0, r.addQuotedBytes(u8("it's"), 4, '\''));
  }
  EXPECT_EQ("abXYZ12cde'it''s'def", str(target));
  EXPECT_EQ(target.length + 1, target.capacity);

  WyString big;
  big.initialize(u8("0123456789"));
  {
    WyReplaceString r(&big);
    // Longer than the spare 512 bytes, so the growth must follow the size of the data.
    std::string chunk(600, 'q');
    ASSERT_EQ(0, r.concat(reinterpret_cast<const uchar*>(chunk.data()), chunk.size()));
    ASSERT_EQ(0, r.addQuotedBytes(u8("a'b"), 3, '\''));
    r.pass(3);
  }
  EXPECT_EQ(std::string(600, 'q') + "'a''b'0123456789", str(big));
}

TEST(ReplaceCursor, WideQuotesKeepSurrogatePairs) {
  WyStringW t;
  std::u16string in = u"xy";
  t.initialize(reinterpret_cast<const ushort*>(in.data()), in.size());
  {
    WyReplaceStringW r(&t);
    // Three 16-bit units: a surrogate pair and a quote. Only the quote is doubled, and the pair
    // must stay together.
    std::u16string v = u"\U00010400'";
    ASSERT_EQ(0, r.addQuotedChars(reinterpret_cast<const ushort*>(v.data()), v.size(), '\''));
  }
  EXPECT_EQ(u"'\U00010400'''xy", std::u16string(reinterpret_cast<char16_t*>(t.buffer), t.length));
}

}  // namespace
