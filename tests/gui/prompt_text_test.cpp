// The connect-prompt library's text helpers, without X: the conversions
// between the driver's UTF-16 and the fields' UTF-8, the help window's
// size and the choice of the catalog's language.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "setup/prompt/connect_dialog.h"

namespace {

using marl::prompt::AnsiToUnicode;
using marl::prompt::unicodeToAnsi;

// Copies n units into a string that EXPECT_EQ can compare and print. The cast relies on SQLWCHAR
// being 16 bits wide, and n must not be negative, since size_t(n) would turn -1 into a huge
// length.
std::u16string Units(const SQLWCHAR* w, int n) { return std::u16string(reinterpret_cast<const char16_t*>(w), size_t(n)); }

TEST(PromptText, Utf16ToUtf8) {
  struct Case {
    const char* name;
    std::u16string in;
    // Counted in bytes with the terminator included: "abc" fits exactly into 4, while "abcd" in
    // the same space loses its last letter.
    int outSize;
    std::string out;
  } cases[] = {
      {"ascii", u"alice", 16, "alice"},
      {"two bytes", u"Zo\u00eb", 16, "Zo\xC3\xAB"},
      {"three bytes", u"\u2013\u65e5\u672c", 16, "\xE2\x80\x93\xE6\x97\xA5\xE6\x9C\xAC"},
      {"surrogate pair to four bytes", u"\U0001F600", 16, "\xF0\x9F\x98\x80"},
      {"lone high surrogate", std::u16string(1, char16_t(0xD800)) + u"x", 16, "\xEF\xBF\xBDx"},
      {"lone low surrogate", std::u16string(1, char16_t(0xDC00)), 16, "\xEF\xBF\xBD"},
      {"pair cut at the end", u"a" + std::u16string(1, char16_t(0xD83D)), 16, "a\xEF\xBF\xBD"},
      {"exact fit", u"abc", 4, "abc"},
      {"one byte short", u"abcd", 4, "abc"},
      {"a character that does not fit is left out whole", u"a\u00eb", 3, "a"},
      {"four bytes need four", u"a\U0001F600", 5, "a"},
      {"longer than 64 units comes back whole", std::u16string(100, u'd'), 256, std::string(100, 'd')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char out[260];
    // The fill makes a stray write visible at out[outSize]. The array has 260 bytes and the
    // largest outSize is 256, so that index stays inside it.
    std::memset(out, 0x55, sizeof out);
    // Starts at a value no conversion yields, so a call that leaves the count unset fails below.
    int written = -1;
    // The input length is given in units, so a surrogate at the very end has to be judged by the
    // count and not by what follows it in memory.
    int n = unicodeToAnsi(out, c.outSize, reinterpret_cast<const SQLWCHAR*>(c.in.data()), int(c.in.size()),
                          &written);
    EXPECT_EQ(std::string(out), c.out);
    // The returned length leaves the terminator out here: "alice" gives 5. AnsiToUnicode, tested
    // next, counts it.
    EXPECT_EQ(n, int(c.out.size()));
    EXPECT_EQ(written, n);
    EXPECT_EQ(out[c.outSize], char(0x55)) << "wrote past the buffer";
  }
}

TEST(PromptText, Utf8ToUtf16) {
  // One U+FFFD stands for each rejected piece, not for each byte. E6 97 at the end of the input is
  // a valid start cut short and gives one; in ED A0 80 no byte can continue the one before it, so
  // it gives three.
  const std::u16string bad(1, char16_t(0xFFFD));
  struct Case {
    const char* name;
    std::string in;
    // Counted in units with the terminator included. "a" and a surrogate pair need 1 + 2 + 1 = 4,
    // so with 3 the whole pair is dropped and only "a" remains.
    int outSize;
    std::u16string out;
  } cases[] = {
      {"ascii", "alice", 16, u"alice"},
      {"two bytes", "Zo\xC3\xAB", 16, u"Zo\u00eb"},
      {"three bytes", "\xE2\x80\x93\xE6\x97\xA5", 16, u"\u2013\u65e5"},
      {"four bytes to a surrogate pair", "\xF0\x9F\x98\x80!", 16, u"\U0001F600!"},
      {"encoded surrogate", "\xED\xA0\x80x", 16, bad + bad + bad + u"x"},
      {"overlong", "\xC0\xAF", 16, bad + bad},
      {"stray continuation", "\x80" "a", 16, bad + u"a"},
      {"sequence cut at the end", "ab\xE6\x97", 16, u"ab" + bad},
      {"sequence broken by ascii", "\xE6" "a", 16, bad + u"a"},
      {"exact fit", "abc", 4, u"abc"},
      {"one unit short", "abcd", 4, u"abc"},
      {"a pair that does not fit is left out whole", "a\xF0\x9F\x98\x80", 3, u"a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SQLWCHAR out[32];
    // Marks every unit, so that out[outSize] shows an overrun; the largest outSize is 16 of the 32
    // units.
    for (SQLWCHAR& u : out) u = 0x5555;
    int written = -1;
    int n = AnsiToUnicode(out, c.outSize, c.in.data(), int(c.in.size()), &written);
    // n includes the terminator, so the text is n - 1 units long: "alice" returns 6 and 5 units
    // are compared.
    EXPECT_EQ(Units(out, n - 1), c.out);
    EXPECT_EQ(out[n - 1], 0);
    EXPECT_EQ(n, int(c.out.size()) + 1) << "the terminator counts";
    EXPECT_EQ(written, n);
    EXPECT_EQ(out[c.outSize], 0x5555) << "wrote past the buffer";
  }
}

TEST(PromptText, SlotSizedValuesRoundTrip) {
  // A full slot of astral characters: 4,096 units, 8,192 bytes of UTF-8.
  std::u16string value;
  // Each step appends one surrogate pair, two units that become four bytes of UTF-8.
  for (int i = 0; i < 2048; ++i) value += u"\U0001F600";
  // Static, because these two buffers together take some 24 KB that would otherwise lie on the
  // stack.
  static char utf8[4096 * 4 + 1];
  // Exactly 4,096 units and the terminator, so the way back has no unit to spare.
  static SQLWCHAR back[4097];
  // A length of -1 has the conversion stop at the input's terminator, and the null last argument
  // asks for no count.
  unicodeToAnsi(utf8, sizeof utf8, reinterpret_cast<const SQLWCHAR*>(value.c_str()), -1, nullptr);
  EXPECT_EQ(std::strlen(utf8), 8192u);
  EXPECT_EQ(AnsiToUnicode(back, 4097, utf8, -1, nullptr), 4097);
  EXPECT_EQ(Units(back, 4096), value);
}

TEST(PromptText, HelpWindowSize) {
  struct Case {
    const char* name;
    std::string text;
    // Columns are the longest line plus one, within limits: 40 characters give 41, but 10 still
    // give 26 and 200 give only 81. Rows are the lines of the text, with 100 of them held to 20.
    int columns, rows;
  } cases[] = {
      {"100 lines of 10 characters", [] {
         std::string t;
         for (int i = 0; i < 100; ++i) t += "0123456789\n";
         return t;
       }(), 26, 20},
      {"one long line", std::string(200, 'x'), 81, 1},
      {"last line without newline", "a\n" + std::string(40, 'b'), 41, 2},
      {"characters, not bytes", std::string(30, 'x') + "\xC3\xAB\xC3\xAB", 33, 1},
      {"message text", "Help file could not be opened", 30, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int columns = 0, rows = 0;
    marl::prompt::HelpWindowSize(c.text.c_str(), &columns, &rows);
    EXPECT_EQ(columns, c.columns);
    EXPECT_EQ(rows, c.rows);
  }
}

TEST(PromptText, LanguageChoice) {
  // The program's message locale stays "C" (it never calls setlocale), so
  // the variables decide.
  struct Case {
    const char* name;
    // Null here and in lang means the variable is removed, which is a different case from the
    // value "C".
    const char* messages;
    const char* lang;
    // A value with a slash is replaced by en_US as a whole; no usable part such as the "de" of
    // "de/../../etc" is kept.
    const char* chosen;
  } cases[] = {
      {"LC_MESSAGES first", "de_DE", "fr_FR", "de_DE"},
      {"LC_MESSAGES of C passes to LANG", "C", "fr_FR", "fr_FR"},
      {"LANG when LC_MESSAGES is unset", nullptr, "fr_FR.UTF-8", "fr_FR.UTF-8"},
      {"both C", "C", "C", "en_US"},
      {"neither", nullptr, nullptr, "en_US"},
      {"a path is refused", "../x", nullptr, "en_US"},
      {"a slash is refused", nullptr, "de/../../etc", "en_US"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set or removed in each round, because the environment would otherwise
    // carry one case's value into the next.
    if (c.messages != nullptr) setenv("LC_MESSAGES", c.messages, 1);
    else unsetenv("LC_MESSAGES");
    if (c.lang != nullptr) setenv("LANG", c.lang, 1);
    else unsetenv("LANG");
    EXPECT_EQ(marl::prompt::DialogLanguage(), c.chosen);
  }
  // Tests in the same process share the environment, so nothing may stay behind for HelpFileText.
  unsetenv("LC_MESSAGES");
  unsetenv("LANG");
}

TEST(PromptText, HelpFileText) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/marl-help-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = dir;
  const std::string folder = base + "/locale/en_US/LC_MESSAGES";
  ASSERT_EQ(system(("mkdir -p " + folder).c_str()), 0);
  // Only the folder of the help path exists so far; the file itself is created further down, after
  // the lookup has been seen to fail.
  const std::string empty = base + "/empty.txt", fifo = base + "/fifo.txt", help = folder + "/sqlsrv_connect.txt";
  std::fclose(std::fopen(empty.c_str(), "w"));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    const char* text;
  } cases[] = {
      {"missing", base + "/missing.txt", "Help file could not be opened"},
      {"empty", empty, "Error reading helpfile"},
      // A FIFO nobody writes to would block a plain open and read forever.
      {"a FIFO is not waited on", fifo, "Help file could not be opened"},
      {"a directory", base, "Help file could not be opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(marl::prompt::ReadHelpText(c.path), c.text);
  }

  // Looked for below an absolute ODBC_HOME, the language first, then
  // en_US; never below the working directory.
  setenv("ODBC_HOME", base.c_str(), 1);
  setenv("LANG", "de_DE.UTF-8", 1);
  std::vector<std::string> candidates = marl::prompt::HelpFileCandidates();
  // Stops the test here if the list is short, since the next lines index into it.
  ASSERT_GE(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], base + "/locale/de_DE.UTF-8/LC_MESSAGES/sqlsrv_connect.txt");
  EXPECT_EQ(candidates[1], help);
  EXPECT_FALSE(marl::prompt::FindHelpText().found);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before FindHelpText reads it.
  std::ofstream(help) << "Type the server address as host,port.\n";
  marl::prompt::HelpContent found = marl::prompt::FindHelpText();
  EXPECT_TRUE(found.found);
  EXPECT_EQ(found.text, "Type the server address as host,port.\n");
  // A FIFO planted where the text belongs: refused at once.
  std::remove(help.c_str());
  // mkfifo fails on a name that exists, hence the removal of the text file first.
  ASSERT_EQ(mkfifo(help.c_str(), 0600), 0);
  found = marl::prompt::FindHelpText();
  EXPECT_FALSE(found.found);
  EXPECT_EQ(found.text, "Help file could not be opened");

  // None of these homes is absolute, and the language tries to climb out of the folder as well.
  // The checks hold for each path offered; a home may also contribute none.
  for (const char* home : {".", "relative/dir", ""}) {
    SCOPED_TRACE(home);
    setenv("ODBC_HOME", home, 1);
    setenv("LANG", "../../etc", 1);
    for (const std::string& path : marl::prompt::HelpFileCandidates()) {
      // An empty path fails here without an invalid access, as index 0 of an empty string reads
      // its terminator.
      EXPECT_EQ(path[0], '/') << path;
      EXPECT_EQ(path.find(".."), std::string::npos) << path;
    }
  }
  unsetenv("ODBC_HOME");
  unsetenv("LANG");
  ASSERT_EQ(system(("rm -rf " + base).c_str()), 0);
}

}  // namespace
