// The masked password field's callback, driven with hand-made verify
// records (no display needed): the held text follows every edit, the field
// only ever receives asterisks, and every block the callback lets go of
// has been wiped first.
// GoogleTest before the X headers, whose None and Bool macros it cannot take.
#include <gtest/gtest.h>
#include <Xm/Xm.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "setup/gui/motif_loop.h"

namespace {
// What the blocks handed to XtFree held when they were freed.
std::vector<std::string> gFreed;
size_t gFreedBytes = 0;
}  // namespace

// Stands in for the toolkit's XtFree in this program: records the bytes
// the block still held before releasing it.
extern "C" void XtFree(char* block) {
  if (block == nullptr) return;
  gFreed.emplace_back(block, gFreedBytes);
  std::free(block);
}

namespace {

struct Edit {
  long start, end;
  const char* insert;
};

// Applies an edit the way the text field reports it; returns what the
// field was given to show.
std::string Apply(char** held, const Edit& edit, int reason = XmCR_MODIFYING_TEXT_VALUE) {
  std::string shown = edit.insert;
  XmTextBlockRec block{shown.data(), int(shown.size()), XmFMT_8_BIT};
  XmTextVerifyCallbackStruct verify{};
  verify.reason = reason;
  verify.doit = True;
  verify.startPos = edit.start;
  verify.endPos = edit.end;
  verify.text = &block;
  gFreedBytes = *held != nullptr ? std::strlen(*held) : 0;
  checkPassword(nullptr, held, &verify);
  return std::string(block.ptr, size_t(block.length));
}

TEST(CheckPassword, EditsFollowTheFieldAndFreedBlocksAreWiped) {
  struct Case {
    const char* name;
    const char* before;  // typed first, at position 0
    Edit edit;
    const char* held;
    const char* shown;
  } cases[] = {
      {"insert into nothing", nullptr, {0, 0, "abc"}, "abc", "***"},
      {"replace the middle", "abc", {1, 2, "X"}, "aXc", "*"},
      {"delete all", "abc", {0, 3, ""}, "", ""},
      {"paste at the end", "ab", {2, 2, "pass word"}, "abpass word", "*********"},
      {"insert at the front", "yz", {0, 0, "x"}, "xyz", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char* held = nullptr;
    if (c.before != nullptr) Apply(&held, {0, 0, c.before});
    gFreed.clear();
    const std::string shown = Apply(&held, c.edit);
    ASSERT_NE(held, nullptr);
    EXPECT_STREQ(held, c.held);
    EXPECT_EQ(shown, c.shown);
    // The old block (when there was one) was freed only after it was wiped.
    EXPECT_EQ(gFreed.size(), c.before != nullptr ? 1u : 0u);
    for (const std::string& freed : gFreed) EXPECT_EQ(freed, std::string(freed.size(), '\0'));
    gFreedBytes = std::strlen(held);
    gFreed.clear();
    discardPassword(&held);
    EXPECT_EQ(held, nullptr);
    ASSERT_EQ(gFreed.size(), 1u);
    EXPECT_EQ(gFreed[0], std::string(gFreed[0].size(), '\0'));
  }
}

TEST(CheckPassword, PositionsCountCharactersInAMultibyteLocale) {
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  char* held = nullptr;
  EXPECT_EQ(Apply(&held, {0, 0, "a\xC3\xAB" "b"}), "***");  // "aëb": three characters, four bytes
  EXPECT_EQ(Apply(&held, {1, 2, "\xE6\x97\xA5"}), "*");     // replace "ë" with "日"
  EXPECT_STREQ(held, "a\xE6\x97\xA5" "b");
  Apply(&held, {2, 3, ""});
  EXPECT_STREQ(held, "a\xE6\x97\xA5");
  discardPassword(&held);
  std::setlocale(LC_CTYPE, saved.c_str());
}

TEST(CheckPassword, ActivationChangesNothing) {
  char* held = nullptr;
  Apply(&held, {0, 0, "pw"});
  EXPECT_EQ(Apply(&held, {0, 0, "x"}, XmCR_ACTIVATE), "x");
  EXPECT_STREQ(held, "pw");
  discardPassword(&held);
}

}  // namespace
