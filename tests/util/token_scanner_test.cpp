// The token scanner per class and option, its errors, butxpand's growth
// and limit, and the dialog-label functions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/util/error_capture.h"
#include "util/base/ram.h"
#include "util/text/token_scanner.h"

namespace {

const uchar* u8(const char* s) { return reinterpret_cast<const uchar*>(s); }

// Collects tokens until the scanner returns an empty one. A failing call ends the list with "!"
// and the text then in the buffer, so {"!abc"} means an error with abc already copied. The size
// passed on counts the terminating zero, and the one byte behind it holds 0xEE so that a write
// past the end shows.
std::vector<std::string> tokens(const char* text, ushort options, ulong size = 64) {
  std::vector<std::string> out;
  const uchar* p = u8(text);
  std::vector<uchar> buf(size + 1, 0xEE);
  // The cap ends the loop even if the scanner stops advancing its position.
  for (int guard = 0; guard < 50; ++guard) {
    if (buttoken(buf.data(), &p, options, size, wyCPLocale) != 0) {
      out.push_back("!" + std::string(reinterpret_cast<char*>(buf.data())));
      break;
    }
    EXPECT_EQ(0xEE, buf[size]) << "wrote past the buffer";
    if (buf[0] == 0) break;
    out.emplace_back(reinterpret_cast<char*>(buf.data()));
  }
  return out;
}

using V = std::vector<std::string>;

// Option values 0 to 6 pick a class, which decides how the text is split. Words come back in upper
// case unless kWyTokKeepCase is set. Quoting differs too: class 0 returns `q` unchanged, while in
// class 1 a quoted blank does not end the word but its letters are still raised, giving `X Y`Z.
TEST(TokenScanner, KindsPerClass) {
  struct {
    const char* text;
    ushort options;
    V expected;
  } cases[] = {
      {"  select a,b", 0, {"SELECT", "A", ",", "B"}},
      {"'it''s' `q` \"d\"", 0, {"'it's'", "`q`", "\"d\""}},
      {"12.50 .5 1.5e3", 0, {"12.50", ".5", "1.5", "E3"}},
      {"<= != (+) ?x1 ?1 <", 0, {"<=", "!=", "(+)", "?x1", "?", "1", "<"}},
      {"{fn CONCAT(a,b)} x", 0, {"{fn CONCAT(a,b)}", "X"}},
      {"abc def", kWyTokKeepCase, {"abc", "def"}},
      {"a=b c,(d|`x y`z)", 1, {"A=B", "C", ",", "(", "D", "|", "`X Y`Z", ")"}},
      {"#tmp$1 a\\-b c\\x", 2, {"#TMP$1", "A\\-B", "C", "\\", "X"}},
      {"#t$ 6", 6, {"#T$", "6"}},
      {".a.b 1.a x.y", 3, {".A.", "B", "1", ".A", "X", ".Y"}},
      {"12:30.5 :x", 4, {"12:30.5", ":X"}},
      {"  rest of, it", 5, {"REST OF, IT"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, tokens(c.text, c.options)) << c.text << " / " << c.options;
}

TEST(TokenScanner, FirstCallLeavesPositionAfterToken) {
  const uchar* text = u8("  select a,b");
  uchar buf[16];
  ASSERT_EQ(0, buttoken(buf, &text, 0, sizeof(buf), wyCPLocale));
  EXPECT_STREQ(" a,b", reinterpret_cast<const char*>(text));
}

TEST(TokenScanner, OverflowOptionsStayInTheirBuffers) {
  ErrorCapture errors;
  // Every class checks the full buffer, 4 and 6 included.
  for (ushort cls : {0, 1, 2, 3, 4, 5, 6}) {
    // Size 4 holds three characters and the zero, so without an overflow option the call fails
    // with abc in the buffer.
    EXPECT_EQ(V{"!abc"}, tokens("abcdef", cls, 4)) << cls;
    // With kWyTokDrop the excess def is skipped and the call succeeds; the next call goes on at x.
    V dropped = cls == 5 ? V{"ABC"} : V{"ABC", "X"};  // a class-5 word runs to the end
    EXPECT_EQ(dropped, tokens("abcdef x", static_cast<ushort>(cls | kWyTokDrop), 4)) << cls;
  }
  // The opening quote takes one of the three places.
  EXPECT_EQ(V{"!'ab"}, tokens("'abcdef'", 0, 4));
  for (unsigned long n : errors.numbers()) EXPECT_EQ(2700u, n);

  // Growth needs room for the block's address: a short buffer refuses.
  EXPECT_EQ(V{"!abc"}, tokens("abcdef", kWyTokGrow, 4));
  std::string longWord(40, 'w');
  const uchar* p = u8(longWord.c_str());
  uchar buf[10];
  ASSERT_EQ(0, buttoken(buf, &p, kWyTokGrow, sizeof(buf), wyCPLocale));
  // The 40 characters did not fit in 10 bytes, so the token lies in its own block, found through
  // buf and freed by the caller. The first character can still be read from buf itself.
  uchar* block = buttokenGrownBlock(buf, sizeof(buf));
  ASSERT_NE(nullptr, block);
  EXPECT_EQ(std::string(40, 'W'), reinterpret_cast<char*>(block));
  EXPECT_EQ('W', buf[0]);
  EXPECT_EQ(0, *p);
  ramFreeC(block);
  p = u8("a b");
  ASSERT_EQ(0, buttoken(buf, &p, kWyTokGrow, sizeof(buf), wyCPLocale));
  // A token that fits has no block; null tells the caller to read buf.
  EXPECT_EQ(nullptr, buttokenGrownBlock(buf, sizeof(buf)));
  EXPECT_STREQ("A", reinterpret_cast<char*>(buf));
}

TEST(TokenScanner, UnclosedQuoteOrEscape) {
  // In the last text the two closing quotes count as one quote inside the literal, which therefore
  // stays open.
  for (const char* text : {"'abc", "{fn x", "'ab''"}) {
    ErrorCapture errors;
    const uchar* p = u8(text);
    uchar buf[32];
    EXPECT_EQ(1, buttoken(buf, &p, 0, sizeof(buf), wyCPLocale)) << text;
    EXPECT_EQ(u8(text), p);  // not moved
    EXPECT_EQ((std::vector<unsigned long>{2703}), errors.numbers()) << text;
  }
}

TEST(TokenScanner, Butxpand) {
  uchar* buffer = nullptr;
  uchar* pos = nullptr;
  ushort size = 0;
  ASSERT_EQ(0, butxpand(&buffer, &pos, &size, 100));
  EXPECT_EQ(512, size);
  pos = buffer + 500;
  // 500 bytes used plus 100 wanted pass 512, so the buffer grows; pos must keep its offset of 500
  // even if the block moved.
  ASSERT_EQ(0, butxpand(&buffer, &pos, &size, 100));
  EXPECT_EQ(1024, size);
  EXPECT_EQ(buffer + 500, pos);
  ASSERT_EQ(0, butxpand(&buffer, &pos, &size, 500));
  EXPECT_EQ(1024, size);  // room enough already
  ErrorCapture errors;
  // The sum, 65500, would fit a ushort, but the next multiple of 512 is 65536, which does not.
  EXPECT_EQ(1, butxpand(&buffer, &pos, &size, 65000));  // would pass 16 bits
  EXPECT_EQ(1024, size);
  EXPECT_EQ(1u, errors.count());
  // The refused growth left the old buffer with the caller, who still has to free it.
  ramFreeC(buffer);
  uchar* none = nullptr;
  EXPECT_EQ(1, butxpand(&none, &pos, &size, 65535));
}

TEST(DialogLabels, TrueStringsAndAccelerators) {
  for (const char* yes : {"1", "t", "True", "on", "ON"}) EXPECT_EQ(1, isTrueStr(u8(yes))) << yes;
  for (const char* no : {"yes", "0", "off", "o", ""}) EXPECT_EQ(0, isTrueStr(u8(no))) << no;

  uchar markers[1024];
  getMenuAccelerator(markers);
  ASSERT_NE(0, markers[0]);
  const char m = static_cast<char>(markers[0]);
  uchar used[32] = {};
  // The set has one bit per character code: 'f' is 102, so byte 12, bit 6. The lower-case bit also
  // rules out the capital F of the label.
  used['f' >> 3] |= 1 << ('f' & 7);
  uchar label[264] = "File";
  makeDialogText(used, label, nullptr);
  EXPECT_EQ(std::string("F") + m + "ile", reinterpret_cast<char*>(label));
  EXPECT_TRUE(used['i' >> 3] & (1 << ('i' & 7)));

  std::string marked = std::string("E") + m + "xit";
  std::memcpy(label, marked.c_str(), marked.size() + 1);
  // A label that already has a marker keeps it, and its letter is entered in the set.
  makeDialogText(used, label, nullptr);
  EXPECT_EQ(marked, reinterpret_cast<char*>(label));
  EXPECT_TRUE(used['x' >> 3] & (1 << ('x' & 7)));
  EXPECT_EQ(label + 1, findMenuAccelerator(label));

  // The argument fills the placeholder as data, never as a format.
  uchar format[264] = "Open %s1";
  makeDialogText(used, format, u8("%s%n"));
  EXPECT_EQ(std::string(1, m) + "Open %s%n", reinterpret_cast<char*>(format));

  // A long label stays within its buffer.
  std::string longLabel(263, 'z');
  // 263 characters and the zero fill the buffer exactly, leaving no room for a marker to lengthen
  // the text.
  uchar big[264];
  std::memcpy(big, longLabel.c_str(), 264);
  makeDialogText(used, big, nullptr);
  EXPECT_EQ(263u, std::strlen(reinterpret_cast<char*>(big)));
}

}  // namespace
