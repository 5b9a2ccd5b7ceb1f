// Helpers of the setup dialog that need no display: the text-field filter
// and the cut of a value on a whole UTF-8 character.
#include <gtest/gtest.h>
// After gtest: X11 defines macros (None, Bool) gtest spells as names.
#include <Xm/Xm.h>

#include <cstring>
#include <string>

#include "setup/gui/setup_gui.h"
#undef None
#undef Bool

namespace {

struct Verify {
  std::string text;
  XmTextBlockRec block{};
  XmTextVerifyCallbackStruct data{};
  Verify(const std::string& t, long start, long end) : text(t) {
    block.ptr = text.data();
    block.length = int(text.size());
    data.text = &block;
    data.startPos = start;
    data.endPos = end;
    data.doit = True;
  }
  std::string inserted() const { return std::string(block.ptr, size_t(block.length)); }
};

TEST(DiscardNewLine, LineBreaksLeaveInsertedText) {
  struct Case {
    const char* in;
    long start, end;
    const char* out;
    bool doit;
  } cases[] = {
      {"abc", 0, 0, "abc", true},     {"\n", 0, 0, "", false},     {"x\ny", 0, 0, "xy", true},
      {"\r\n", 2, 2, "", false},      {"\n", 0, 3, "", true},      {"a\r\nb\n", 1, 1, "ab", true},
  };
  for (const Case& c : cases) {
    Verify v(c.in, c.start, c.end);
    discardNewLine(nullptr, nullptr, &v.data);
    EXPECT_EQ(v.inserted(), c.out) << c.in;
    EXPECT_EQ(bool(v.data.doit), c.doit) << c.in;
  }
}

TEST(CutUtf8, CutsOnAWholeCharacter) {
  EXPECT_EQ(cutUtf8("abc", 5), 3u);
  EXPECT_EQ(cutUtf8("abc", 2), 2u);
  const std::string euro = "a\xE2\x82\xAC";  // a + 3-byte character
  EXPECT_EQ(cutUtf8(euro.c_str(), 3), 1u);
  EXPECT_EQ(cutUtf8(euro.c_str(), 4), 4u);
  std::string long_value(1022, 'x');
  long_value += "\xC3\xA9";  // 2-byte character across the 1,023 limit
  EXPECT_EQ(cutUtf8(long_value.c_str(), 1023), 1022u);
}

}  // namespace
