// String comparison, LIKE, multibyte steps, copies, quoting, search and trims.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/base/str_compare.h"
#include "util/base/str_copy.h"
#include "util/text/multibyte.h"

namespace {

const uchar* u8(const char* s) { return reinterpret_cast<const uchar*>(s); }

std::u16string w(const char16_t* s) { return s; }
// Borrows the string's memory. A temporary from w() lives to the end of the full expression, which
// is long enough for a call's argument but not for a stored pointer.
const ushort* us(const std::u16string& s) { return reinterpret_cast<const ushort*>(s.c_str()); }

TEST(UtilCompare, EightBitCaseInsensitive) {
  EXPECT_EQ(strCompareCi(u8("abc"), u8("ABD")), -1);
  EXPECT_EQ(strCompareCi(u8("abc"), u8("ABC")), 0);
  EXPECT_EQ(strCompareCi(u8("ab"), u8("ABC")), -1);
  // The first three bytes agree, but the lengths 3 and 4 already make the texts unequal.
  EXPECT_EQ(strEqualCi(u8("abc"), 3, u8("ABCD"), 4), 0);
  EXPECT_EQ(strEqualCi(u8("abc"), u8("aBc")), 1);
  EXPECT_EQ(strCompare(u8("ab"), 2, u8("abc"), 3), -1);
  // Bytes compare as unsigned; as signed values 0x80 would be negative and sort first.
  EXPECT_EQ(strCompare(u8("\x80"), 1, u8("\x7F"), 1), 1);
}

TEST(UtilCompare, Utf16CodePointOrderAgainstFFFF) {
  const ushort ffff[] = {0xFFFF, 0};
  const ushort pair[] = {0xD800, 0xDC00, 0};
  EXPECT_EQ(strCompare(ffff, 1, pair, 2), -1);  // U+FFFF before U+10000
  EXPECT_EQ(strCompare(ffff, pair), 1);         // units: 0xFFFF after 0xD800
  EXPECT_EQ(strCompare(ffff, 1, pair), -1);
  EXPECT_EQ(strCompareCi(ffff, 1, pair, 2), -1);
  // A lead unit without its trail is taken as if 0xDC00 followed: 0x10000 + (1 << 10) = 0x10400,
  // which is above the pair's 0x10000.
  const ushort loneHigh[] = {0xD801, 0};
  EXPECT_EQ(strCompare(loneHigh, 1, pair, 2), 1);  // counts as U+10400
  std::u16string e = u"\u00E9";
  EXPECT_EQ(strCompareUTF8(us(e), u8("\xC3\xA9")), 0);
  EXPECT_EQ(strCompareUTF8(us(e), u8("\xC3")), 1);  // cut by the terminator
  EXPECT_EQ(strCompareUTF8(pair, u8("\xF0\x90\x80\x80")), 0);
  EXPECT_EQ(strEqualCi(us(w(u"Straße")), us(w(u"STRAßE"))), 1);
  EXPECT_EQ(strEqual(us(w(u"abc")), 3, us(w(u"abc"))), 1);
  // The second text has no length, so its terminator must come exactly after the given count;
  // after 2 units there is still a 'c'.
  EXPECT_EQ(strEqual(us(w(u"abc")), 2, us(w(u"abc"))), 0);
  EXPECT_EQ(strEqualSameLens(us(w(u"a")), us(w(u"b")), 0), 1);
  const ushort deseret[] = {0xD801, 0xDC00, 0};  // U+10400 and its lower case U+10428
  const ushort deseretLower[] = {0xD801, 0xDC28, 0};
  // The two pairs differ only in the trail unit, so folding has to work on the whole code point
  // and not on single units.
  EXPECT_EQ(strEqualCi(deseret, deseretLower), 1);
  // The last argument chooses the comparison: 0 ignores case, 1 is exact.
  EXPECT_EQ(isCharEqual(deseretLower, deseret, 0), 1);
  EXPECT_EQ(isCharEqual(deseretLower, deseret, 1), 0);
}

// With exact 0 case is ignored, and with keepTrailing 1 blanks at the end of the text count. Texts
// and patterns stay ASCII so that the test can widen them byte by byte.
struct LikeCase {
  const char* text;
  const char* pattern;
  unsigned exact, keepTrailing;
  int want;
};

TEST(UtilLike, EightBitAndUtf16Agree) {
  // "!" is the escape, so "a!%c" matches only a real percent sign, and a pattern that ends in the
  // escape matches nothing here. The repeated pieces, as in "%iss%pi", make the matcher try later
  // places when the first one fails.
  const LikeCase cases[] = {
      {"abc", "a%c", 1, 0, 1},   {"ac", "a%c", 1, 0, 1},    {"abxc", "a%c", 1, 0, 1}, {"abc", "a_c", 1, 0, 1},
      {"ac", "a_c", 1, 0, 0},    {"b", "%b%", 1, 0, 1},     {"a%c", "a!%c", 1, 0, 1}, {"abc", "a!%c", 1, 0, 0},
      {"abc", "abc!", 1, 0, 0},  {"abc  ", "abc", 1, 0, 1}, {"abc  ", "abc", 1, 1, 0}, {"ABC", "abc", 0, 0, 1},
      {"ABC", "abc", 1, 0, 0},   {"aXbXc", "%b%c", 1, 0, 1}, {"abcbd", "%b_", 1, 0, 1}, {"abab", "%ab%ab", 1, 0, 1},
      {"", "%", 1, 0, 1},        {"x", "", 1, 0, 0},        {"mississippi", "%iss%pi", 1, 0, 1},
      {"mississippi", "%iss%px", 1, 0, 0},
  };
  for (const LikeCase& c : cases) {
    EXPECT_EQ(strLike(u8(c.text), u8(c.pattern), '%', '_', '!', c.exact, c.keepTrailing, wyCPUTF8), c.want)
        << c.text << " LIKE " << c.pattern;
    // An empty vector may give a null pointer, so the UTF-16 form has to go by the lengths alone.
    std::vector<ushort> t(c.text, c.text + std::strlen(c.text)), p(c.pattern, c.pattern + std::strlen(c.pattern));
    EXPECT_EQ(strLike(t.data(), t.size(), p.data(), p.size(), '%', '_', '!', c.exact, c.keepTrailing), c.want)
        << c.text << " LIKE " << c.pattern << " (UTF-16)";
  }
  // One wildcard is one whole character: a surrogate pair, a UTF-8 sequence.
  const ushort pairText[] = {'a', 0xD83D, 0xDE00, 'c'};
  const ushort pattern[] = {'a', '_', 'c'};
  EXPECT_EQ(strLike(pairText, 4, pattern, 3, '%', '_', '!', 1, 0), 1);
  // The literal is split because 'c' is a hex digit and would otherwise become part of the \xAC
  // escape.
  EXPECT_EQ(strLike(u8("a\xE2\x82\xAC" "c"), u8("a_c"), '%', '_', '!', 1, 0, wyCPUTF8), 1);
}

// A Shift_JIS locale built for the test into a private directory: the
// double-byte rules follow the process locale.
class ShiftJisLocale : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name into this array, so it cannot be a string literal. If it
    // fails, dir_ stays empty and SetUp tries the locales already installed.
    char dir[] = "/tmp/marl_sjis_XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    // The exit status is ignored; whether the locale is usable shows when SetUp asks for it.
    std::string cmd = "localedef -c -i ja_JP -f SHIFT_JIS " + dir_ + "/ja_JP.SJIS >/dev/null";
    (void)std::system(cmd.c_str());
  }
  static void TearDownTestSuite() {
    // The check keeps the removal from running without a directory name.
    if (!dir_.empty()) (void)std::system(("rm -rf " + dir_).c_str());
  }
  void SetUp() override {
    // Copied into a string, because a later setlocale call may overwrite the text the returned
    // pointer refers to.
    saved_ = std::setlocale(LC_ALL, nullptr);
    // Has to come before setlocale, which looks up LOCPATH when it loads the locale.
    if (!dir_.empty()) setenv("LOCPATH", dir_.c_str(), 1);
    if (std::setlocale(LC_ALL, "ja_JP.SJIS") == nullptr) {
      unsetenv("LOCPATH");
      GTEST_SKIP() << "no Shift_JIS locale could be built";
    }
  }
  void TearDown() override {
    // The locale belongs to the whole process, so later tests would otherwise run under the
    // double-byte rules.
    std::setlocale(LC_ALL, saved_.c_str());
    unsetenv("LOCPATH");
  }
  std::string saved_;
  static std::string dir_;
};
std::string ShiftJisLocale::dir_;

TEST_F(ShiftJisLocale, DoubleByteCharactersCompareExactly) {
  // 0x82 0x61 is a full-width letter; its second byte is an ASCII 'a'.
  EXPECT_EQ(strLike(u8("\x82\x61x"), u8("\x82\x61_"), '%', '_', 0, 0, 0, wyCPLocale), 1);
  EXPECT_EQ(strLike(u8("\x82\x41x"), u8("\x82\x61_"), '%', '_', 0, 0, 0, wyCPLocale), 0);  // never case-folded
  EXPECT_EQ(strLike(u8("\x82\x61"), u8("__"), '%', '_', 0, 0, 0, wyCPLocale), 0);          // one character
  EXPECT_EQ(strEqualCi(u8("\x82\x61"), u8("\x82\x41")), 0);
  // Second bytes that look like a wildcard or the escape are no such thing.
  EXPECT_EQ(strLike(u8("\x81\x41"), u8("\x81\x5F"), '%', '_', '\\', 1, 0, wyCPLocale), 0);
  // 0x5C is the backslash given as the escape. Here "%" takes the x, the two-byte character
  // matches itself and "_" takes the y.
  EXPECT_EQ(strLike(u8("x\x95\x5Cy"), u8("%\x95\x5C_"), '%', '_', '\\', 1, 0, wyCPLocale), 1);
  EXPECT_EQ(wyCharSize(u8("\x82\x61"), wyCPLocale), 2UL);
  // The start of the text is passed along because 0x61 alone could just as well be a letter; the
  // byte before it decides.
  EXPECT_EQ(wyIs2ndByte(u8("\x82\x61"), u8("\x82\x61") + 1), 1);
  // A size of 3 leaves room for two bytes of text, which would end between 0x82 and 0x61.
  uchar out[4];
  // The bounded copy does not split the double-byte character.
  EXPECT_EQ(strCopy(out, 3, u8("a\x82\x61")), out + 1);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "a");
}

TEST(UtilMultibyte, Utf8AndUtf16Steps) {
  EXPECT_EQ(wyCharSize(u8("\x80"), wyCPUTF8), 1UL);
  // The size comes from the lead byte alone; the text ends right after it.
  EXPECT_EQ(wyCharSize(u8("\xF4"), wyCPUTF8), 4UL);
  EXPECT_EQ(wyUTF8CharLen(u8("\xE2\x82"), 2), 0UL);
  EXPECT_EQ(wyUTF8CharLen(u8("A\xE2\x82\xAC"), 4), 2UL);
  EXPECT_EQ(wyCharEqual(u8("\xF0\x9F\x98\x80"), u8("\xF0\x9F\x98\x80"), wyCPUTF8), 1);
  // Seven bytes hold three whole units, and the odd byte at the end is not counted.
  EXPECT_EQ(wyCharLen(u8("abcdefg"), 7, wyCPUTF16), 3UL);
  EXPECT_EQ(javaToUpper(0xFF), 0x178u);
  // 0xF7 is the division sign, which is not a letter, yet it is lowered by 0x20 like the letters
  // around it.
  EXPECT_EQ(javaToUpper(0xF7), 0xD7u);
  const uchar* t = u8("a\xC3\xA9");
  EXPECT_EQ(wyCharPrev(t, t + 3, wyCPUTF8), t + 1);
  const ushort s[] = {'a', 0xD83D, 0xDE00, 'b', 0};
  EXPECT_EQ(wyCharLen(s), 3UL);
  // Index 2 is the trail half of the pair, so the step back from 'b' goes on to 1.
  EXPECT_EQ(wyCharPrev(s, 3), 1UL);
  EXPECT_EQ(wyCharNext(s, 1), 3UL);
  ushort up[] = {'a', 0xD801, 0xDC28, 0};
  strUpper(up, 3);
  EXPECT_EQ(up[0], 'A');
  EXPECT_EQ(up[2], 0xDC00);
  const ushort blanks[] = {' ', 0x3000, 'x', 0};
  EXPECT_EQ(wySkipBlanks(blanks), blanks + 2);
}

TEST(UtilCopy, BoundedCopiesStopBeforeHalfCharacters) {
  uchar b[8];
  // The size includes the terminator, and the result points at the terminator written.
  EXPECT_EQ(strCopy(b, 4, u8("abcdef")), b + 3);
  EXPECT_STREQ(reinterpret_cast<char*>(b), "abc");
  EXPECT_EQ(strCopy(b, 4, u8("ab")), b + 2);
  EXPECT_EQ(strCopy(b, 0, u8("ab"), 2), b);
  ushort wbuf[8];
  EXPECT_EQ(strCopy(wbuf, 4, u8("abcdef")), wbuf + 3);
  EXPECT_EQ(wbuf[3], 0);

  // A cut at a surrogate pair drops its lead unit.
  const ushort src[] = {'a', 'b', 0xD83D, 0xDE00, 0};
  ushort out[8];
  // Filled with ones so that a zero found later must have been written by the copy.
  std::memset(out, 0xFF, sizeof out);
  EXPECT_EQ(strCopy(out, 4, src), out + 2);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(strCopy(out, 4, src, 4), out + 2);
  EXPECT_EQ(strCopy(out, 5, src, 4), out + 4);  // room for the whole pair
  EXPECT_EQ(out[3], 0xDE00);
  EXPECT_EQ(strCopy(out, 1, src), out);
  EXPECT_EQ(out[0], 0);
  // In a UTF-8 locale a three-byte character is never split.
  const char* saved = std::setlocale(LC_CTYPE, nullptr);
  std::string keep = saved ? saved : "C";
  // The checks inside are passed over where the system has no such locale.
  if (std::setlocale(LC_CTYPE, "C.UTF-8")) {
    uchar o[8];
    // Three bytes of room would hold 'a' and two thirds of the next character. One byte more fits
    // it whole, and only the "b" is dropped.
    EXPECT_EQ(strCopy(o, 4, u8("a\xE2\x82\xAC")), o + 1);
    EXPECT_EQ(strCopy(o, 5, u8("a\xE2\x82\xAC" "b")), o + 4);
  }
  std::setlocale(LC_CTYPE, keep.c_str());

  ushort ub[8];
  const ushort br[] = {'[', 'a', ']', ']', 'b', ']'};
  // The outer brackets go and the doubled one becomes single, which leaves "a]b".
  EXPECT_EQ(strCopyUnBracket(ub, br, 6), 3UL);
  EXPECT_EQ(ub[1], ']');
}

TEST(UtilCopy, QuotingRoundTrips) {
  uchar q[32];
  // Six characters, two outer quotes and one doubled quote make 9.
  EXPECT_EQ(strCopyQuoted(q, u8("O'Hara"), wyCPLocale, '\''), q + 9);
  EXPECT_STREQ(reinterpret_cast<char*>(q), "'O''Hara'");
  uchar uq[32];
  strCopyUnquoted(uq, q);
  EXPECT_STREQ(reinterpret_cast<char*>(uq), "O'Hara");
  uchar lone[] = "'O'Hara'";
  // The single quote inside is not doubled, so this is not taken as one quoted text and stays as
  // it is, with its full length returned.
  EXPECT_EQ(strRemoveQuotes(lone, '\'', wyCPLocale), 8UL);
  EXPECT_STREQ(reinterpret_cast<char*>(lone), "'O'Hara'");
  uchar doubled[] = "'O''Hara'";
  EXPECT_EQ(strRemoveQuotes(doubled, '\'', wyCPLocale), 6UL);
  EXPECT_STREQ(reinterpret_cast<char*>(doubled), "O'Hara");

  std::u16string in = u"O\"H";
  ushort wq[16];
  ushort* end = strCopyQuoted(wq, us(in), 3, '"');
  EXPECT_EQ(end - wq, 6);
  ushort wu[16];
  strCopyUnquoted(wu, wq, 6);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(wu)), in);
  ushort rq[] = {'"', 'a', '"', '"', 'b', '"', 0};
  EXPECT_EQ(strRemoveQuotes(rq, '"'), 3UL);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(rq)), u"a\"b");
}

TEST(UtilSearch, FindExtContainsAndTrims) {
  // The dot belongs to the directory name; only a dot after the last slash starts an extension.
  EXPECT_EQ(strFindExt(u8("dir.d/file"), wyCPLocale), nullptr);
  const uchar* p = u8("dir/file.tar.gz");
  EXPECT_EQ(strFindExt(p, wyCPLocale), p + 12);
  EXPECT_EQ(strContains(u8("abc"), 3, nullptr, 0x01, wyCPLocale), 1);
  EXPECT_EQ(strContains(u8("abc1"), 4, nullptr, 0x01, wyCPLocale), 0);
  EXPECT_EQ(strContains(u8("abc1"), 4, nullptr, 0x05, wyCPLocale), 1);
  EXPECT_EQ(strDoesNotContain(u8("xyz"), 3, u8("abc"), 0x04, wyCPLocale), 1);
  // An empty search text gives null, not the start of the text.
  EXPECT_EQ(strFind(u8("abc"), u8(""), wyCPLocale), nullptr);
  const uchar* hay = u8("say 'x' then x");
  // The x at 5 stands between quotes and is passed over, so the one at 13 is found.
  EXPECT_EQ(strFind(hay, 'x', '\'', '"', '[', wyCPLocale), hay + 13);
  const uchar* ci = u8("Hello World");
  EXPECT_EQ(strFindCi(ci, u8("WORLD"), wyCPLocale), ci + 6);
  // The search text is handed over in both cases, so only the searched text needs folding.
  EXPECT_EQ(strFindCi(ci, 11, u8("WORLD"), u8("world"), 5, wyCPLocale), ci + 6);
  // This form removes spaces only, so the tab at the end stops it at once; strRightTrim below
  // takes both.
  EXPECT_EQ(strRightTrimBlanks(u8("ab \t"), 4, wyCPLocale), 4UL);
  EXPECT_EQ(strRightTrim(u8("ab \t"), 4, wyCPLocale), 2UL);

  std::u16string t = u"ab\U0001F600c.txt";
  // Positions count units: the pair fills 2 and 3, which puts 'c' at 4 and the dot at 5.
  EXPECT_EQ(strFind(us(t), 'c'), us(t) + 4);
  EXPECT_EQ(strFindExt(us(t)), us(t) + 5);
  EXPECT_EQ(strFindReverse(us(t), t.size(), 'a'), us(t));
  std::u16string hayW = u"xxABcd";
  std::u16string needle = u"abC";
  EXPECT_EQ(strFindCi(us(hayW), us(needle), 3), us(hayW) + 2);
  EXPECT_EQ(strFind(us(hayW), us(u"bc"), 2), nullptr);
  EXPECT_EQ(strFind(us(hayW), us(u"Bc"), 2), us(hayW) + 3);
  // Finds the earliest position holding any of the given characters, whatever their order: B at 3
  // comes before d at 5.
  EXPECT_EQ(strFindAnyChar(us(hayW), hayW.size(), u8("dB")), us(hayW) + 3);
  std::u16string trail = u"ab\u3000 ";
  EXPECT_EQ(strRightTrim(us(trail), trail.size()), 2UL);
  EXPECT_EQ(strLen(us(t)), t.size());
}

}  // namespace
