// UTF-16 string and number-text helpers.
#include <gtest/gtest.h>

#include <string>

#include "driver/core/wide_string.h"

namespace {

// Checks character tests, narrow and wide copies, number text and searches on UTF-16 strings held
// in local buffers. Text and W only reinterpret pointers between SQLWCHAR and char16_t, so
// literals can be passed in and results compared. Text reads up to the terminator, so it must not
// be given a buffer that lacks one.
std::u16string Text(const SQLWCHAR* s) { return std::u16string(reinterpret_cast<const char16_t*>(s)); }
const SQLWCHAR* W(const char16_t* s) { return reinterpret_cast<const SQLWCHAR*>(s); }

TEST(WideString, CharacterClasses) {
  for (SQLWCHAR c : {u' ', u'\t', u'\r', u'\n'}) EXPECT_TRUE(WIsSpace(c)) << c;
  for (SQLWCHAR c : {u'\f', u'\v', u'x', char16_t(0xA0)}) EXPECT_FALSE(WIsSpace(c)) << c;
  EXPECT_TRUE(WIsXDigit(u'f') && WIsXDigit(u'F') && WIsXDigit(u'9'));
  // U+0661 is a digit in Unicode but not an ASCII one, and is refused.
  EXPECT_FALSE(WIsXDigit(u'g') || WIsDigit(char16_t(0x0661)));
  EXPECT_EQ(WCharToUpper(u'\u00e9'), u'\u00c9');
}

TEST(WideString, NarrowingAndWidening) {
  char narrow[8];
  // U+0100 does not fit in one byte, so 0x1A takes its place and the result reports the
  // replacement.
  EXPECT_EQ(CopyWideToNarrowN(narrow, 7, W(u"a\u0100b")), kCopyReplaced);
  EXPECT_EQ(std::string(narrow), "a\x1A" "b");
  // The limit leaves out the terminator: 3 stores abc and a zero in the fourth byte, so the buffer
  // needs one more than the limit.
  EXPECT_EQ(CopyWideToNarrowN(narrow, 3, W(u"abcdef")), kCopyTruncated);
  EXPECT_EQ(std::string(narrow), "abc");
  EXPECT_EQ(CopyWideToNarrowN(narrow, 7, W(u"\u00ff")), kCopyComplete);

  SQLWCHAR wide[8];
  EXPECT_EQ(CopyNarrowToWideN(wide, 7, "\xE9t\xE9"), kCopyComplete);
  EXPECT_EQ(Text(wide), u"\u00e9t\u00e9");
  EXPECT_EQ(CopyNarrowToWideN(wide, 2, "abc"), kCopyTruncated);
  EXPECT_EQ(Text(wide), u"ab");
}

TEST(WideString, NumbersAsText) {
  int32_t value = 0;
  // Parsing stops at the first character that is no digit of the base, which leaves 12.
  EXPECT_EQ(WStrToLong(&value, W(u"12abc"), 10), 1);
  EXPECT_EQ(value, 12);
  WStrToLong(&value, W(u"-ff"), 16);
  EXPECT_EQ(value, -255);

  SQLWCHAR out[16] = {u'x'};
  struct Case {
    int32_t value;
    int base;
    int result;
    const char16_t* text;
  };
  for (const Case& c : {Case{255, 16, kCopyComplete, u"ff"}, Case{8, 8, kCopyComplete, u"10"},
                        Case{-42, 10, kCopyComplete, u"-42"}, Case{5, 2, kBadBase, u""},
                        Case{123456, 10, kCopyTruncated, u"123"}}) {
    // The base 2 case finds -42 left from the case before, so the empty text shows that a refused
    // base still writes a terminator. With a limit of 3, -42 just fits and 123456 keeps its
    // leading digits.
    EXPECT_EQ(LongToWStr(out, 3, c.value, c.base), c.result) << c.value;
    EXPECT_EQ(Text(out), c.text);
  }
}

TEST(WideString, SearchCopyAndCase) {
  EXPECT_EQ(WStrRChr(W(u""), u'a'), nullptr);
  const SQLWCHAR* text = W(u"a.b.c");
  EXPECT_EQ(WStrRChr(text, u'.'), text + 3);
  EXPECT_EQ(WStrChr(text, u'.'), text + 1);
  EXPECT_EQ(WStrStr(text, W(u"b.c")), text + 2);
  SQLWCHAR buffer[16] = {};
  WStrCopy(buffer, W(u"ab"));
  WStrCatN(buffer, W(u"cdef"), 2);
  EXPECT_EQ(Text(buffer), u"abcd");
  WStrToUpper(buffer);
  EXPECT_EQ(WStrCompare(buffer, W(u"ABCD")), 0);
  EXPECT_EQ(WStrLen(buffer), 4);
  SQLWCHAR unterminated[4] = {u'x', u'x', u'x', u'x'};
  WStrCopyN(unterminated, W(u"abcd"), 3);
  EXPECT_EQ(unterminated[3], u'x') << "no terminator when the source is n units or longer";
}

}  // namespace
