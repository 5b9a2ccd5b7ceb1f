// The string classes: splicing, replacing, quoting, conversion, growth on a
// caller's buffer and the wiping forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/util/error_capture.h"
#include "util/base/ram.h"
#include "util/base/wy_array.h"
#include "util/base/wy_string.h"

namespace {

const uchar* U(const char* s) { return reinterpret_cast<const uchar*>(s); }
// Built from length rather than up to the terminator, so a stray zero byte or a wrong length shows
// up in the comparison.
std::string str(const WyString& s) { return std::string(reinterpret_cast<const char*>(s.buffer), s.length); }
std::u16string wstr(const WyStringW& s) { return std::u16string(reinterpret_cast<const char16_t*>(s.buffer), s.length); }
const ushort* W(const char16_t* s) { return reinterpret_cast<const ushort*>(s); }

TEST(UtilStringClass, ReplaceSpliceAndQuoteTables) {
  struct Replace {
    const char *text, *find, *with, *want;
  } replaces[] = {
      {"ababab", "ab", "x", "xxx"},
      {"aba", "a", "aa", "aabaa"},      // inserted text is not searched again
      {"a.b.c", ".", nullptr, "abc"},    // null replacement deletes
      {"none", "zz", "y", "none"},
      {"%s1 and %s1", "%s1", "x", "x and x"},
  };
  for (const auto& c : replaces) {
    WyString s;
    ASSERT_EQ(s.initialize(U(c.text)), 0);
    ASSERT_EQ(s.replaceSubString(U(c.find), c.with ? U(c.with) : nullptr), 0);
    EXPECT_EQ(str(s), c.want) << c.text;
    // The text may have shrunk or grown, and the terminator has to follow the new end in both
    // cases.
    EXPECT_EQ(s.buffer[s.length], 0) << c.text;
  }

  // Replaces oldLen bytes at pos with newLen bytes of data: cutting 3 bytes at 1 from "abcdef"
  // drops "bcd" and leaves "aef". A pos equal to the length appends.
  struct Splice {
    const char* text;
    ulong pos, oldLen;
    const char* data;
    ulong newLen;
    const char* want;
  } splices[] = {
      {"abc", 0, 0, "xy", 0, "xyabc"},    // new length 0 with data: NUL-terminated
      {"abcdef", 1, 3, nullptr, 0, "aef"},  // null data deletes
      {"abc", 1, 1, "XYZ", 3, "aXYZc"},
      {"abc", 3, 0, "!", 1, "abc!"},
  };
  for (const auto& c : splices) {
    WyString s;
    ASSERT_EQ(s.initialize(U(c.text)), 0);
    ASSERT_EQ(s.changeBytes(c.pos, c.oldLen, c.data ? U(c.data) : nullptr, c.newLen), 0);
    EXPECT_EQ(str(s), c.want);
  }

  struct Quote {
    const char *text, *quoted;
  } quotes[] = {{"abc", "'abc'"}, {"it's", "'it''s'"}, {"", "''"}, {"''", "''''''"}};
  for (const auto& c : quotes) {
    WyString s;
    ASSERT_EQ(s.initialize(U(c.text)), 0);
    ASSERT_EQ(s.addQuotes('\''), 0);
    EXPECT_EQ(str(s), c.quoted);
    // The result is the new length, so taking the quotes off "''''''" must give 2 again.
    EXPECT_EQ(s.removeQuotes(), std::strlen(c.text));
    EXPECT_EQ(str(s), c.text);
    WyStringW w;
    ASSERT_EQ(w.initialize(U(c.text), std::strlen(c.text), wyCPUTF8), 0);
    ASSERT_EQ(w.addQuotes('\''), 0);
    EXPECT_EQ(std::string(w.asCStr(wyCPUTF8)), c.quoted);
  }
}

TEST(UtilStringClass, Utf8AndUtf16WithASurrogatePair) {
  const char utf8[] = "a\xC3\xA9\xF0\x9F\x98\x80";  // a, e-acute, U+1F600
  WyStringW w;
  ASSERT_EQ(w.initialize(U(utf8), sizeof utf8 - 1, wyCPUTF8), 0);
  EXPECT_EQ(wstr(w), u"a\u00E9\U0001F600");
  ASSERT_EQ(w.length, 4UL);
  EXPECT_STREQ(w.asCStr(wyCPUTF8), utf8);
  // The pair is one character when stepping.
  EXPECT_EQ(w.findChar(0xDC00 | (w.buffer[3] & 0x3FF), 0), w.length);
  // This slice holds just the surrogate pair, and asking for its lead unit counts the pair once.
  WySubStringW tail(w.buffer + 2, 2);
  EXPECT_EQ(tail.countChar(w.buffer[2]), 1);

  ErrorCapture e;
  WyStringW bad;
  // 0xC3 opens a two-byte sequence, but "(" cannot continue it. The call returns 1 and records
  // 2737 under the warning state 01004.
  EXPECT_EQ(bad.initialize(U("\xC3("), 2, wyCPUTF8), 1);
  ASSERT_EQ(e.numbers(), (std::vector<unsigned long>{2737}));
  EXPECT_STREQ(e.at(0)->getInterfaceCode(), "01004");
  EXPECT_EQ(e.at(0)->sqlstateNumber, 4);
}

// A single-byte code page widens one unit per byte, filling the string to
// the unit kept for its terminator: that is the whole text, with no warning.
TEST(UtilStringClass, CodePageTextFillingItsRoomIsWhole) {
  ErrorCapture e;
  WyStringW w;
  ASSERT_EQ(w.initialize(U("caf\xE9"), 4, 2252L), 0);  // windows-1252
  EXPECT_EQ(wstr(w), u"caf\u00E9");
  EXPECT_TRUE(e.numbers().empty());
}

TEST(UtilStringClass, CallerBufferNeverGrows) {
  ErrorCapture e;
  uchar buf[4] = {'a', 'b', 'c', 0};
  WyString s;
  // The buffer has 4 bytes in all, and the 3 in use are already in place.
  s.initializeWithBuffer(buf, 4, 3);
  EXPECT_EQ(s.concat(U("d")), 1);  // four bytes and a terminator need 5
  EXPECT_EQ(e.numbers(), (std::vector<unsigned long>{2716}));
  EXPECT_EQ(s.length, 3UL);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
  // The string must still point at the caller's memory, not at a block of its own.
  EXPECT_EQ(s.buffer, buf);
}

TEST(UtilStringClass, SliceReaders) {
  WySubString a(U("abcdefg")), b(U("ABCDEzz"));
  EXPECT_EQ(a.hash(), b.hash());  // first five bytes, case-blind
  WySubString multi(U("x\xC3\xA9y"), 4, wyCPUTF8);
  // 0xA9 is the second byte of the character at 1, so a plain byte search would stop at 2. The
  // slice's length, 4, means not found.
  EXPECT_EQ(multi.findSubString(U("\xA9"), 0), 4UL);  // never inside a character
  EXPECT_EQ(multi.findChar('y', 0), 3UL);

  WyString out;
  ASSERT_EQ(WySubString(U("{x;y}")).removeEnclosingBracesStr(&out), 0);
  EXPECT_EQ(str(out), "x;y");
  WyString none;
  ASSERT_EQ(WySubString(U("xy")).removeEnclosingBracesStr(&none), 0);
  // Text without enclosing braces is no error; the output just stays empty.
  EXPECT_EQ(none.length, 0UL);

  WyString lines;
  ASSERT_EQ(lines.initialize(U("a\n\nb\n")), 0);
  WyArray got;
  // getLines fills the array with WyString objects that the test never deletes, so the array has
  // to own them.
  got.flags = WyArray::kOwnsElements;
  ASSERT_EQ(lines.getLines(&got), 0);
  // Neither the empty line in the middle nor the end after the last newline makes an entry.
  ASSERT_EQ(got.count, 2UL);
  EXPECT_EQ(str(*static_cast<WyString*>(got.slots[0])), "a");
  EXPECT_EQ(str(*static_cast<WyString*>(got.slots[1])), "b");

  // forceEol(2) adds newlines until there are two and removes none, so three stay three.
  for (auto [text, want] : {std::pair{"x\n", "x\n\n"}, {"x", "x\n\n"}, {"x\n\n\n", "x\n\n\n"}}) {
    WyString s;
    ASSERT_EQ(s.initialize(U(text)), 0);
    ASSERT_EQ(s.forceEol(2), 0);
    EXPECT_EQ(str(s), want);
  }

  WySubStringW src(W(u"ThisIsAVeryLongNameOfThirtyUnits"));
  WySubStringUpperW up(&src);
  // The first five units agree, and the longer source sorts after the shorter text.
  EXPECT_EQ(up.compareUpper(W(u"THISI"), 5), 1);
  EXPECT_EQ(up.cached, 0);
  WySubString shortSrc(U("name"));
  WySubStringUpper up8(&shortSrc);
  EXPECT_EQ(up8.isEqualUpper(U("NAME"), 4), 1);
  EXPECT_EQ(up8.isEqualUpper(U("NAMX"), 4), 0);
  // "NAM" is a prefix of the source, but equality needs the same length too.
  EXPECT_EQ(up8.isEqualUpper(U("NAM"), 3), 0);
}

// The wiping forms: every block they free is all zeros by then.
struct Watched {
  const void* block;
  ulong size;
  bool freed = false;
  bool wiped = false;
};
// Global because the free hook is a plain function that receives nothing but the block.
std::vector<Watched> gWatched;
void checkWiped(const void* block) {
  for (Watched& w : gWatched) {
    // A freed address can be handed out again for a later buffer; skipping entries already freed
    // lets the newer one match.
    if (w.freed || w.block != block) continue;
    auto* p = static_cast<const uchar*>(block);
    w.wiped = true;
    for (ulong k = 0; k < w.size; ++k) w.wiped = w.wiped && p[k] == 0;
    w.freed = true;
    return;
  }
}

TEST(UtilStringClass, WipingFormsClearEveryFreedBuffer) {
  gWatched.reserve(8);
  ramSetFreeHook(&checkWiped);
  {
    WyStringEx s;
    ASSERT_EQ(s.initialize(U("secret")), 0);
    // Recorded before the concat, which releases this buffer. Using the capacity means the bytes
    // behind the text must be zero too.
    gWatched.push_back({s.buffer, s.capacity});
    ASSERT_EQ(s.concat(U("-more")), 0);  // growth replaces the buffer
    gWatched.push_back({s.buffer, s.capacity});
    EXPECT_EQ(str(s), "secret-more");

    WyStringWEx w;
    ASSERT_EQ(w.initialize(U("pw\xC3\xA9"), 4, wyCPUTF8), 0);
    // The capacity counts 16-bit units, while the hook checks bytes.
    gWatched.push_back({w.buffer, w.capacity * 2});
    const ushort more[] = {'!', '!', '!'};
    ASSERT_EQ(w.concat(more, 3), 0);  // past the capacity: a new buffer
    gWatched.push_back({w.buffer, w.capacity * 2});
    w.asCStr(wyCPUTF8);
    // Only the text's own length is known for the narrow copy, so its terminator is not checked.
    gWatched.push_back({w.narrow, std::strlen(w.narrow)});
  }
  // Both strings were destroyed at the end of the block above, so all five frees have passed
  // through the hook by now.
  ramSetFreeHook(nullptr);
  for (size_t i = 0; i < gWatched.size(); ++i) {
    EXPECT_TRUE(gWatched[i].freed) << i;
    EXPECT_TRUE(gWatched[i].wiped) << i;
  }
  gWatched.clear();
}

TEST(UtilStringClass, FailedGrowthKeepsTextAndRecordsOutOfMemory) {
  ErrorCapture e;
  WyString s;
  ASSERT_EQ(s.initialize(U("abc")), 0);
  // With 0 the very next allocation fails; -1 switches the failure off again before the checks.
  ramInjectFailure(0);
  EXPECT_EQ(s.concat(U("defgh")), 1);
  ramInjectFailure(-1);
  EXPECT_EQ(str(s), "abc");
  EXPECT_EQ(e.list.memoryPending, 1);
  EXPECT_EQ(WyErrorKeeper::getLastErrorNumber(), 30190);
}

}  // namespace
