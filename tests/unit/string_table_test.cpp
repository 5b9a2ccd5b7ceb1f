// Built-in strings, the message catalog lookup and its fallback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "driver/core/string_table.h"

namespace {

// Keeps the low byte of each unit up to the zero unit, which is exact for the single-byte texts
// compared here.
std::string Narrow(const SQLWCHAR* s) {
  std::string out;
  for (; *s != 0; ++s) out += static_cast<char>(*s);
  return out;
}

// The buffer starts full of question marks, so a text returned without its terminator shows up as
// stray marks in the result. The returned length must equal the number of characters before the
// terminator, and a mismatch is reported with the id.
std::string Load(int id, int capacity = 2100) {
  std::u16string buffer(static_cast<size_t>(capacity), u'?');
  auto* out = reinterpret_cast<SQLWCHAR*>(buffer.data());
  int n = LoadDriverString(nullptr, id, out, capacity);
  std::string text = Narrow(out);
  EXPECT_EQ(static_cast<size_t>(n), text.size()) << id;
  return text;
}

TEST(BuiltInStrings, LookupsCutToTheCapacity) {
  EXPECT_EQ(Load(10209, 300), "S000242S02");
  // The capacity counts the terminator: 6 leaves room for the five characters "S0002", and 1
  // leaves room for the terminator alone.
  EXPECT_EQ(Load(10209, 6), "S0002");
  EXPECT_EQ(Load(10209, 1), "");
  EXPECT_EQ(Load(26903), "S1109HY109");
  EXPECT_EQ(Load(1106), "marl27");
  EXPECT_EQ(Load(1177), "03.52");
  EXPECT_EQ(Load(2285), "SELECT CURSOR");
  EXPECT_EQ(Load(359), "SET ROWCOUNT ");
  // The literal is split because a hex escape takes as many hex digits as follow, so the c of
  // "convert" would join \x07. Two leading bytes and seven letters make the 9 characters compared.
  EXPECT_EQ(Load(101).substr(0, 9), "\x01\x07" "convert");
  for (int empty : {2200, 543}) {
    // The buffer starts with x, so a zero in out[0] shows that an empty text is still written as a
    // terminator.
    SQLWCHAR out[4] = {u'x', u'x'};
    EXPECT_EQ(LoadDriverString(nullptr, empty, out, 4), 0);
    EXPECT_EQ(out[0], 0);
  }
}

TEST(BuiltInStrings, TableHoldsEveryListedIdAndNothingElse) {
  int held = 0;
  // Adds one for each id with a text. The sum must be 467, since the module name is counted
  // separately on the next line.
  for (int id = 0; id < 30000; ++id) held += BuiltInString(id) != nullptr;
  EXPECT_EQ(held + 1, 468) << "plus the computed module name";
  for (int id = 21; id <= 32; ++id) EXPECT_STREQ(BuiltInString(id), BuiltInString(20));
  for (int id : {111, 143, 147, 167, 168, 169, 172, 173, 174, 20000, 4103})
    EXPECT_EQ(BuiltInString(id), nullptr) << id;
  std::string de = BuiltInString(490), en = BuiltInString(491);
  EXPECT_EQ(de.find("franais;deutsch;"), en.find("French;German;"));
}

// Points the driver at an install directory through a private odbcinst.ini.
class Catalog : public ::testing::Test {
 protected:
  // The process id in the directory name keeps parallel runs apart. The two locale variables are
  // cleared so that the shell running the tests cannot choose a catalog.
  void SetUp() override {
    const char* build = std::getenv("MARL_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    build_ = build;
    dir_ = build_ + "/testenv/h1_catalog_" + std::to_string(getpid());
    ASSERT_EQ(std::system(("mkdir -p " + dir_).c_str()), 0);
    unsetenv("LANG");
    unsetenv("LC_MESSAGES");
  }
  void TearDown() override {
    unsetenv("ODBCINST");
    unsetenv("LANG");
    std::system(("rm -rf " + dir_).c_str());
  }
  // The temporary stream closes at the end of its statement, so the file is complete before the
  // driver looks at it. Within a test the path stays the same, so a second call takes effect only
  // if the driver reads the file again.
  void InstallDir(const std::string& value) {
    std::ofstream(dir_ + "/odbcinst.ini") << "[ODBC]\nInstallDir=" << value << "\n";
    setenv("ODBCINST", (dir_ + "/odbcinst.ini").c_str(), 1);
  }
  // A catalog of one message under <dir>/locale/<locale>.
  void MakeCatalog(const std::string& locale, int id, const std::string& text) {
    std::string lc = dir_ + "/locale/" + locale + "/LC_MESSAGES";
    ASSERT_EQ(std::system(("mkdir -p " + lc).c_str()), 0);
    // $quote makes the double quote the delimiter, and the message goes into set 1 under its own
    // number. The stream is closed by the end of this statement, before gencat reads the file.
    std::ofstream(dir_ + "/m.msg") << "$quote \"\n$set 1\n" << id << " \"" << text << "\"\n";
    ASSERT_EQ(std::system(("gencat " + lc + "/marl27.mo " + dir_ + "/m.msg").c_str()), 0);
  }
  std::string Message(int id) {
    char out[256];
    int n = GetCatalogMessage(id, out, sizeof out);
    EXPECT_EQ(static_cast<size_t>(n), std::string(out).size());
    return out;
  }
  std::string build_, dir_;
};

TEST_F(Catalog, TheStagedCatalogAnswersDriverMessages) {
  InstallDir(build_ + "/stage");
  EXPECT_EQ(Message(20990).substr(0, 10), "S1C00HYC00");
  EXPECT_EQ(Message(20157), "S1001HY001Out of memory");
  EXPECT_EQ(Message(29999), "") << "a catalog without the message gives nothing";
  EXPECT_EQ(Load(20157), "S1001HY001Out of memory");
  EXPECT_EQ(Load(111), "") << "an id between two table ids goes to the catalog";
  InstallDir(build_ + "/stage/ \t");
  EXPECT_EQ(Message(20157), "S1001HY001Out of memory") << "trailing slash and blanks dropped";
}

// Without a catalog the number stands in for the text; the SQLSTATEs are
// the built-in ones all the same, and an id the driver has no text for
// stays empty, as in the catalog.
TEST_F(Catalog, WithoutACatalogTheIdStandsInForTheText) {
  // An absent absolute path and a relative one must both end in the same fallback.
  for (std::string dir : {std::string("/nonexistent/marl"), std::string("stage")}) {
    SCOPED_TRACE(dir);
    InstallDir(dir);
    // Two five-character states, S1C00 and HYC00, are followed by the id 20990 in place of the
    // text.
    EXPECT_EQ(Message(20990), "S1C00HYC0020990");
    EXPECT_EQ(Message(20179), "S1T00HYT0020179");
    EXPECT_EQ(Message(20114), "0700107002" "20114");
    EXPECT_EQ(Message(20117), "0800108001" "20117");
    EXPECT_EQ(Message(20901), "20901") << "a plain text is its number";
    EXPECT_EQ(Message(29999), "");
  }
  // Six bytes hold the first state and the terminator, so the fallback text is cut just as a
  // catalog text would be.
  char small[6];
  InstallDir("/nonexistent");
  EXPECT_EQ(GetCatalogMessage(20990, small, sizeof small), 5);
  EXPECT_STREQ(small, "S1C00");
}

// A catalog says the text only: a state it holds for a known message is
// replaced by the built-in one, an id it lacks still has its states.
TEST_F(Catalog, StatesAreBuiltInWhateverTheCatalogSays) {
  InstallDir(dir_);
  setenv("LANG", "fr_FR", 1);  // a catalog path of its own (catalogs stay open)
  // The first ten characters stand where the two states belong. They must give way to S1T00HYT00
  // while "stale text" is kept.
  MakeCatalog("fr_FR", 20179, "XXXXXYYYYYstale text");
  EXPECT_EQ(Message(20179), "S1T00HYT00stale text");
  EXPECT_EQ(Message(20117), "0800108001" "20117");
}

TEST_F(Catalog, LanguageFromTheEnvironmentThenEnglish) {
  InstallDir(dir_);
  MakeCatalog("en_US", 20500, "english");
  EXPECT_EQ(Message(20500), "english");
  setenv("LANG", "de_DE", 1);
  // This lookup runs before the de_DE catalog exists, and the next one must find it once it is
  // made. A failed open therefore must not be remembered.
  EXPECT_EQ(Message(20500), "english") << "no de_DE catalog: en_US is tried next";
  MakeCatalog("de_DE", 20500, "deutsch");
  EXPECT_EQ(Message(20500), "deutsch");
  setenv("LC_MESSAGES", "en_US", 1);
  EXPECT_EQ(Message(20500), "english") << "LC_MESSAGES comes before LANG";
  unsetenv("LC_MESSAGES");
  setenv("LANG", "../../de_DE", 1);
  EXPECT_EQ(Message(20500), "english") << "a locale name never leaves the locale tree";
}

TEST_F(Catalog, FormatsAreCheckedBeforeUse) {
  struct Case {
    const char* format;
    const char* conversions;
    bool match;
  };
  // Widths and zero padding do not count, but the l of %lu does, and %% takes no argument. The
  // refused formats are one conversion too many, a wrong type, a star that would take an extra
  // argument, %n, and a lone % at the end.
  for (const Case& c : {Case{"%s on %s: %d.%02d.%04d", "s s d d d", true},
                        Case{"100%% of %lu", "lu", true}, Case{"no conversions", "", true},
                        Case{"%s %s", "s", false}, Case{"%d", "s", false},
                        Case{"%*d", "d", false}, Case{"%n%s", "s", false},
                        Case{"%s %", "s", false}}) {
    EXPECT_EQ(FormatConversionsMatch(c.format, c.conversions), c.match) << c.format;
  }
  InstallDir(dir_);
  // All five conversions are %s while the caller passes two strings and three integers. The third
  // one differs, so the built-in format has to be returned.
  MakeCatalog("en_US", 20402, "0100001000server %s runs %s %s %s");
  char out[128];
  EXPECT_STREQ(LoadCatalogFormat(20402, true, "s s d d d", "built-in %s %s %d.%d.%d", out, sizeof out),
               "built-in %s %s %d.%d.%d");
  InstallDir(build_ + "/stage");
  LoadCatalogFormat(20402, true, "s s d d d", "built-in", out, sizeof out);
  // Position 0 means that no SQLSTATE stands before the text.
  EXPECT_EQ(std::string(out).find("The catalog procedures on server %s"), 0u);
}

TEST_F(Catalog, QueryTextsAreLoadedOncePerProcess) {
  InstallDir(build_ + "/stage");
  const std::string first = Message(5034);
  ASSERT_EQ(first.find("SELECT CAST(x.q AS nvarchar(128)) AS TABLE_CAT"), 0u);
  std::u16string wide;
  AppendQueryText(nullptr, wide, 5034);
  AppendQueryText(nullptr, wide, 5034);
  // Two appends give twice the narrow length, so the call adds to the string instead of replacing
  // it, with one unit for each byte.
  EXPECT_EQ(wide.size(), 2 * first.size());
  EXPECT_EQ(std::string(wide.begin(), wide.begin() + 6), "SELECT");
  // The first load came from the stage directory. From here on no catalog can be found, so the
  // same text can only come from what the process kept.
  InstallDir("/nonexistent/marl");
  EXPECT_EQ(Message(5034), first) << "a query text stays as first loaded";
  std::u16string again;
  AppendQueryText(nullptr, again, 5034);
  EXPECT_EQ(again, wide.substr(0, first.size()));
  EXPECT_EQ(Message(20157), "S1001HY00120157") << "a message still follows the install directory";
}

}  // namespace
