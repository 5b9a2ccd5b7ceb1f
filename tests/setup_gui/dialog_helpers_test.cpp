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

// ---- toggles, locale text, the help launcher's children ----------------------

#include <clocale>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "setup/gui/help_kit.h"
#include "setup/gui/motif_loop.h"

namespace {

TEST(ReadToggleValue, ReadsTheDriversSpellingsInAnyCase) {
  struct Case {
    const char* value;
    int state;
  } cases[] = {{"1", 1},   {"Yes", 1}, {"YES", 1},  {"yes", 1},  {"True", 1},  {"on", 1},  {"ON", 1},
               {"0", 0},   {"No", 0},  {"NO", 0},   {"false", 0}, {"FALSE", 0}, {"Off", 0},
               {"", -1},   {"2", -1},  {"Y", -1},   {"yes ", -1}, {"maybe", -1}, {nullptr, -1}};
  for (const Case& c : cases) EXPECT_EQ(readToggleValue(c.value), c.state) << (c.value ? c.value : "(null)");
}

// Runs a body under an LC_CTYPE and puts the old one back.
template <class Body>
void underLocale(const char* name, Body body) {
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  ASSERT_NE(std::setlocale(LC_CTYPE, name), nullptr) << name;
  body();
  std::setlocale(LC_CTYPE, saved.c_str());
}

TEST(LocaleText, Utf8LocaleKeepsTextAndMendsMalformedBytes) {
  underLocale("C.UTF-8", [] {
    EXPECT_EQ(localeTextEncoding(), "UTF-8");
    EXPECT_EQ(toLocaleText("caf\xC3\xA9 \xC2\xA9 \xE2\x82\xAC"), "caf\xC3\xA9 \xC2\xA9 \xE2\x82\xAC");
    // Latin-1 bytes, a cut sequence, an overlong form and a surrogate: each
    // bad byte becomes U+FFFD, so Motif is never given malformed text.
    EXPECT_EQ(toLocaleText("\xE9t\xE9"), "\xEF\xBF\xBDt\xEF\xBF\xBD");
    EXPECT_EQ(toLocaleText("x\xC3"), "x\xEF\xBF\xBD");
    EXPECT_EQ(toLocaleText("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(toLocaleText("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(fromLocaleText("\xFF" "a"), "\xEF\xBF\xBD" "a");
  });
}

TEST(LocaleText, CLocaleIsLatin1AsInX) {
  underLocale("C", [] {
    EXPECT_EQ(localeTextEncoding(), "ISO-8859-1");
    // é and © are shown; € has no place in ISO-8859-1 and shows as "?".
    EXPECT_EQ(toLocaleText("caf\xC3\xA9 \xC2\xA9 \xE2\x82\xAC!"), "caf\xE9 \xA9 ?!");
    EXPECT_EQ(toLocaleText("\xE9t\xE9"), "?t?");
    EXPECT_EQ(fromLocaleText("caf\xE9 \xA9"), "caf\xC3\xA9 \xC2\xA9");
  });
}

// The help launcher must leave the host program's own children alone: a
// child that has ended but not been collected keeps its exit status.
TEST(HelpLauncher, LeavesTheHostsChildrenAlone) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(7);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT), 0);  // ended, still collectable
  WWHelp_Startup("File:////nonexistent-help-dir");
  WWHelp_DisplayHelp("ODBC", "marlwpgeneral");
  WWHelp_Shutdown();
  reapHelpViewers();
  EXPECT_EQ(lastHelpLaunch().outcome, HelpOutcome::kNoPage);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child) << "the launcher collected the host's child";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(HelpLauncher, ReportsAViewerThatFailsAndOneThatIsMissing) {
  char dir[] = "/tmp/marl-help-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string root = dir;
  const std::string page = root + "/topic.html";
  FILE* f = std::fopen(page.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("<p>help</p>\n", f);
  std::fclose(f);
  const std::string stub = root + "/xdg-open";
  f = std::fopen(stub.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("#!/bin/sh\nexit 3\n", f);
  std::fclose(f);
  chmod(stub.c_str(), 0700);
  const char* oldPath = std::getenv("PATH");
  const std::string savedPath = oldPath != nullptr ? oldPath : "";
  struct Case {
    const char* path;
    HelpOutcome outcome;
  } cases[] = {{dir, HelpOutcome::kStarted}, {"/nonexistent-bin", HelpOutcome::kNoViewer}};
  for (const Case& c : cases) {
    setenv("PATH", c.path, 1);
    const std::string url = "File:///" + root;
    WWHelp_Startup(url.c_str());
    WWHelp_DisplayHelp("ODBC", "topic");
    WWHelp_Shutdown();
    EXPECT_EQ(lastHelpLaunch().outcome, c.outcome) << c.path;
    EXPECT_EQ(lastHelpLaunch().page, page);
    if (c.outcome == HelpOutcome::kStarted) {
      const pid_t viewer = lastHelpLaunch().viewer;
      int status = -1;
      siginfo_t info{};
      waitid(P_PID, id_t(viewer), &info, WEXITED | WNOWAIT);  // the stub has ended
      status = helpViewerStatus(viewer);
      EXPECT_EQ(status, 3) << "the viewer's failure is seen";
      EXPECT_EQ(helpViewerStatus(viewer), 0) << "collected once";
    }
  }
  setenv("PATH", savedPath.c_str(), 1);
  unlink(stub.c_str());
  unlink(page.c_str());
  rmdir(dir);
}

}  // namespace
