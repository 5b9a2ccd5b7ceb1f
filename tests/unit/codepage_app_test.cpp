// The application code page: the connection-string scan, the lookup through
// the configuration snapshot, where the snapshot is taken from, and the
// in-memory INI reader under it.
#include "util/text/app_codepage.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/text/codepage_tables.h"

namespace {

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

const unsigned short* Units(const std::u16string& s) { return reinterpret_cast<const unsigned short*>(s.data()); }

std::string Narrow(const unsigned short* wide) {
  std::string out;
  for (; *wide; ++wide) out += static_cast<char>(*wide);
  return out;
}

// Environment of the snapshot, saved and restored around each test so that
// the build's own settings come back afterwards.
class SnapshotEnv : public ::testing::Test {
 protected:
  // The locale variables too: with none of them set nothing names a code page.
  static constexpr const char* kVars[] = {"ODBCINI", "ODBC_INI", "ODBCINST", "ODBCINSTINI", "HOME",
                                          "LC_ALL",  "LC_CTYPE", "LANG"};

  void SetUp() override {
    for (const char* v : kVars) {
      const char* value = getenv(v);
      saved_[v] = value ? std::optional<std::string>(value) : std::nullopt;
      unsetenv(v);
    }
    char pattern[] = "/tmp/codepage_app_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    IniInitialize::unload();
  }

  void TearDown() override {
    IniInitialize::unload();
    for (auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Takes a snapshot of the two given texts through ODBCINI and ODBCINST.
  void Snapshot(const std::string& odbcIni, const std::string& odbcinstIni) {
    setenv("ODBCINI", Write("odbc.ini", odbcIni).c_str(), 1);
    setenv("ODBCINST", Write("odbcinst.ini", odbcinstIni).c_str(), 1);
    IniInitialize::load();
    ASSERT_NE(VKLAB_UCNV_INI_Buf, nullptr);
  }

  std::string dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// ---------------------------------------------------------------------------

struct ScanCase {
  const char* text;
  long id;
  const char* dsn;  // null: no name captured
};

// Without a snapshot, so that anything not named in the string gives 4.
const ScanCase kScanCases[] = {
    {"DSN=sales;IACP=2252", 2252, "sales"},
    {"IACP=2252;DSN=sales", 2252, nullptr},     // the scan stops at IACP
    {"ACP=1252;APPCODEPAGE=932", 17, nullptr},  // the last legacy keyword wins
    {"acp = 1252", 2252, nullptr},
    {"IanaAppCodePage\t=\t106", 106, nullptr},
    {"IACP=;DSN=x", 0, nullptr},                // an empty number reads as 0
    {"ACP=99999", 4, nullptr},                  // no such legacy number
    {"ACP=-1", 1015, nullptr},
    {"ACP=1252;IACP", 4, nullptr},              // a keyword without "=" forgets the result so far
    {"ACP=1252;ACPX=5", 4, nullptr},            // keywords match as prefixes
    {"IACP", 4, nullptr},
    {"", 4, nullptr},
    {"  DRIVER={marl27};APP=tool;Address=h;  IACP=5", 5, nullptr},
    {"DSN = {a;b};ACP=1250", 2250, "{a"},       // braces are not special
    {"DSN=first;DSN=second", 4, "first"},
    {"DSN=;DSN=second", 4, "second"},           // an empty name is not captured
    {"DSN=x;IACP=99999999999999999999999", LONG_MAX, "x"},
};

TEST_F(SnapshotEnv, ConnectionStringScan) {
  for (const ScanCase& c : kScanCases) {
    SCOPED_TRACE(c.text);
    std::u16string w = Wide(c.text);
    char* dsn = nullptr;
    EXPECT_EQ(ucnvGetAppCodePageW(Units(w), w.size(), &dsn), c.id);
    if (c.dsn) {
      ASSERT_NE(dsn, nullptr);
      EXPECT_EQ(Narrow(reinterpret_cast<unsigned short*>(dsn)), c.dsn);
    } else {
      EXPECT_EQ(dsn, nullptr);
    }
    ucnv_free(dsn);

    // The 8-bit form gives the same answers, with an 8-bit name.
    char* narrowDsn = nullptr;
    EXPECT_EQ(ucnvGetAppCodePage(c.text, std::strlen(c.text), &narrowDsn), c.id);
    EXPECT_STREQ(narrowDsn, c.dsn);
    ucnv_free(narrowDsn);
  }
}

TEST_F(SnapshotEnv, ScanHonoursLengthAndSurrogates) {
  std::u16string w = u"IACP=2252;DSN=x";
  char* dsn = nullptr;
  EXPECT_EQ(ucnvUnicodeIANAAppCodePage(Units(w), 7, &dsn), 22);  // "IACP=22"
  EXPECT_EQ(ucnvUnicodeIANAAppCodePage(Units(w), 4, &dsn), kCodePageNotFound);
  EXPECT_EQ(ucnvUnicodeIANAAppCodePage(Units(w), kUcnvNulTerminated, &dsn), 2252);
  EXPECT_EQ(dsn, nullptr);

  std::u16string pair = u"\U0001F600 IACP=5";  // a leading pair is stepped over
  EXPECT_EQ(ucnvUnicodeIANAAppCodePage(Units(pair), pair.size(), &dsn), 5);
  std::u16string lone = u"IA\xD800" u"CP=5";  // a lead surrogate never matches
  EXPECT_EQ(ucnvUnicodeIANAAppCodePage(Units(lone), lone.size(), &dsn), kCodePageNotFound);
  std::u16string digits = u"IACP=12\xD83D\xDE00" u"3";  // digits stop at a lead surrogate
  EXPECT_EQ(ucnvUnicodeIANAAppCodePage(Units(digits), digits.size(), &dsn), 12);

  std::u16string name = u"DSN=caf\u00E9;ACP=1252";
  EXPECT_EQ(ucnvUnicodeIANAAppCodePage(Units(name), name.size(), &dsn), 2252);
  ASSERT_NE(dsn, nullptr);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(dsn)), u"caf\u00E9");
  ucnv_free(dsn);
}

TEST(AppCodePageNumber, PositionAndNotFound) {
  std::u16string w = u" = -42;x";
  const unsigned short* p = Units(w);
  EXPECT_EQ(ucnvGetNumericValue(&p, Units(w) + w.size()), -42);
  EXPECT_EQ(*p, u';');
  std::u16string none = u" 42";
  p = Units(none);
  EXPECT_EQ(ucnvGetNumericValue(&p, Units(none) + none.size()), kCodePageNotFound);

  std::u16string kw = u"Ia";
  EXPECT_EQ(ucnvEquals(Units(kw), Units(kw) + kw.size(), "IACP", "iacp"), 1);  // ends inside
  EXPECT_EQ(ucnvEquals(Units(kw), Units(kw) + kw.size(), "ACP", "acp"), 0);
}

// ---------------------------------------------------------------------------

const char kOdbcIni[] =
    "[ODBC]\n"
    "AppCodePage=1251\n"
    "\n"
    "[sales]\n"
    "Driver=marl27\n"
    "IANAAppCodePage=106\n"
    "\n"
    "[legacy]\n"
    "AppCodePage = 932\n"
    "[unset]\n"
    "IANAAppCodePage=-1\n"
    "AppCodePage=-1\n"
    "[badlegacy]\n"
    "AppCodePage=99999\n"
    "[v6]\n"
    "Server=[::1]\n"
    "IACP=0\n"
    "IANAAppCodePage=2253\n";

TEST_F(SnapshotEnv, DataSourceThenGlobalSettings) {
  Snapshot(kOdbcIni, "[ODBC]\nIANAAppCodePage=2254\n");
  struct Case {
    const char* dsn;
    long id;
  } cases[] = {
      {"sales", 106},  {"SALES", 106},       {"legacy", 17},
      {"unset", 2251},  // -1 counts as not set, in both keys
      {"badlegacy", 2251}, {"missing", 2251}, {nullptr, 2251},
      {"v6", 2253},      // a "[" inside a value does not end the section
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ucnvGetAppCodePageFromDSN(c.dsn), c.id) << (c.dsn ? c.dsn : "(null)");
  }

  std::u16string w = u"DSN=sales;ACP=99999";  // unmapped ACP: the data source decides
  char* dsn = nullptr;
  EXPECT_EQ(ucnvGetAppCodePageW(Units(w), w.size(), &dsn), 106);
  ucnv_free(dsn);
  EXPECT_EQ(ucnvGetAppCodePage("DSN=legacy", 10, &dsn), 17);
  EXPECT_STREQ(dsn, "legacy");
  ucnv_free(dsn);
}

// A data source named in a UTF-16 connection string is looked up as odbc.ini
// holds it: UTF-8, as the setup library writes it; a section written by hand
// in the locale's code page (ISO-8859-1 in the C locale) is found when no
// UTF-8 one is. The process's own locale (ICU's default converter) plays
// no part.
TEST_F(SnapshotEnv, NonAsciiDataSourceNames) {
  const struct {
    const char* ini;
    long id;
  } cases[] = {
      {"[Caf\xc3\xa9]\nIANAAppCodePage=2252\n", 2252},
      {"[Caf\xe9]\nIANAAppCodePage=2253\n", 2253},
      {"[Caf\xe9]\nIANAAppCodePage=2253\n[Caf\xc3\xa9]\nIANAAppCodePage=2252\n", 2252},
      {"[Caf\xc3\xa9]\nIANAAppCodePage=2252\n[ODBC]\nIANAAppCodePage=2254\n", 2252},
  };
  const std::u16string w = u"DSN=Caf\u00e9";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    Snapshot(c.ini, "");
    char* dsn = nullptr;
    EXPECT_EQ(ucnvGetAppCodePageW(Units(w), w.size(), &dsn), c.id);
    ucnv_free(dsn);
  }
}

// Nothing configured: the locale decides, by its codeset as the C library
// reads it (LC_ALL, else LC_CTYPE, else LANG). A locale that is not
// installed leaves the C library in the C locale, so its name is not taken
// at its word: ISO-8859-1. A configured value still comes first.
TEST_F(SnapshotEnv, WithoutASettingTheLocaleNamesTheCodePage) {
  struct Case {
    const char* lcAll;
    const char* lcCtype;
    const char* lang;
    long id;
  } cases[] = {
      {nullptr, nullptr, nullptr, 4},
      {nullptr, nullptr, "C.UTF-8", 106},
      {nullptr, nullptr, "C.utf8", 106},
      {nullptr, "C.UTF-8", "xx_XX.ISO-8859-2", 106},
      {"C", "C.UTF-8", "C.UTF-8", 4},
      {"", "C.UTF-8", nullptr, 106},  // an empty variable is passed over
      {nullptr, nullptr, "POSIX", 4},
      {nullptr, nullptr, "xx_XX.UTF-8", 4},  // not installed: the C locale
      {nullptr, nullptr, "xx_XX.SJIS", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lcAll ? c.lcAll : "-") + " " + (c.lcCtype ? c.lcCtype : "-") + " " +
                 (c.lang ? c.lang : "-"));
    const char* values[] = {c.lcAll, c.lcCtype, c.lang};
    const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (int i = 0; i < 3; ++i) {
      if (values[i] != nullptr) setenv(names[i], values[i], 1);
      else unsetenv(names[i]);
    }
    EXPECT_EQ(ucnvLocaleAppCodePage(), c.id);
    EXPECT_EQ(ucnvGetAppCodePageFromDSN(nullptr), c.id) << "no snapshot";
    char refused[65] = "x";
    EXPECT_EQ(ucnvLocaleAppCodePageChecked(refused, sizeof refused), c.id);
    EXPECT_STREQ(refused, "") << "nothing passed over";
  }
  setenv("LANG", "C.UTF-8", 1);
  unsetenv("LC_ALL");
  unsetenv("LC_CTYPE");
  Snapshot("[ODBC]\nIANAAppCodePage=4\n", "");
  EXPECT_EQ(ucnvGetAppCodePageFromDSN(nullptr), 4) << "the configured value wins";
  Snapshot("[ODBC]\nOther=1\n", "");
  EXPECT_EQ(ucnvGetAppCodePageFromDSN("nosuch"), 106);
}

// Whether a code page can serve as an application code page: its converter
// opens (by the table's name, else by its IANA name, as the driver opens
// it) and it holds ASCII as single bytes.
TEST(AppCodePageUsable, ConverterOpensAndAsciiIsSingleBytes) {
  const std::pair<long, int> cases[] = {
      {4, 0},    {106, 0},  {111, 0},  {18, 0},    {2252, 0}, {0, 0},  // 0: the default converter
      {17, 0},   {36, 0},                                               // by IANA name: no table here
      {14, 1},   {15, 1},   {19, 1},   {20, 1},                          // no converter here
      {1013, 2}, {1014, 2}, {1015, 2}, {1017, 2},  {2028, 2},          // UTF-16, UTF-32, EBCDIC
  };
  for (const auto& [id, verdict] : cases) EXPECT_EQ(ucnvAppCodePageUsable(id), verdict) << id;
}

// Codeset names as the C library spells them: those that cannot serve fall
// back to ISO-8859-1 and are named for the warning.
TEST(AppCodePageUsable, CodesetNamesThatCannotServeFallBackAndAreNamed) {
  struct Case {
    const char* codeset;
    long id;
    bool refused;
  } cases[] = {
      {"UTF-8", 106, false},      {"ISO-8859-15", 111, false}, {"EUC-JP", 18, false},
      {"ANSI_X3.4-1968", 4, false}, {"", 4, false},            {"ISO-8859-1", 4, false},
      {"SHIFT_JIS", 17, false},   {"EBCDIC-US", 4, true},      {"IBM037", 4, true},
      {"UTF-16", 4, true},        {"UTF-16LE", 4, true},       {"UTF-32", 4, true},
      {"UCS-2", 4, true},         {"no-such-codeset", 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codeset);
    char refused[65] = "x";
    EXPECT_EQ(ucnvCodesetAppCodePage(c.codeset, refused, sizeof refused), c.id);
    EXPECT_STREQ(refused, c.refused ? c.codeset : "");
  }
  char small[4];
  EXPECT_EQ(ucnvCodesetAppCodePage("EBCDIC-US", small, sizeof small), 4);
  EXPECT_STREQ(small, "EBC") << "cut to fit";
}

// Every connect asks about the same code pages and codesets: once a process
// has the answer it opens no converter for it again (ICU's cache of
// converter tables stays empty after a flush), and each code page and
// codeset keeps its own answer, refused ones still named, on any thread.
TEST(AppCodePageUsable, AnswersAreKeptAndOpenNoConverterAgain) {
  struct Codeset {
    const char* name;
    long id;
    bool refused;
  } codesets[] = {{"EUC-JP", 18, false}, {"IBM037", 4, true}, {"UTF-8", 106, false}, {"SHIFT_JIS", 17, false}};
  const std::pair<long, int> pages[] = {{2252, 0}, {18, 0}, {2028, 2}, {14, 1}};
  auto ask = [&] {
    int wrong = 0;
    for (const Codeset& c : codesets) {
      char refused[65] = "x";
      wrong += ucnvCodesetAppCodePage(c.name, refused, sizeof refused) != c.id;
      wrong += std::string(refused) != (c.refused ? c.name : "");
    }
    for (const auto& [id, verdict] : pages) wrong += ucnvAppCodePageUsable(id) != verdict;
    return wrong;
  };
  EXPECT_EQ(ask(), 0);
  ucnv_flushCache();
  EXPECT_EQ(ask(), 0);
  EXPECT_EQ(ucnv_flushCache(), 0) << "a converter was opened again";

  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) wrong += ask();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Locales built here with localedef (the machine has few): the codeset the C
// library reports decides, whatever the locale's name says.
TEST_F(SnapshotEnv, PrivateLocalesAreReadByTheirCodeset) {
  const std::string locales = dir_ + "/locales";
  ASSERT_EQ(mkdir(locales.c_str(), 0700), 0);
  struct Built {
    const char* name;
    const char* source;
    const char* charmap;
    long id;
    const char* refused;
  } built[] = {
      {"ja_JP.SJIS", "ja_JP", "SHIFT_JIS", 17, ""},  // opened by its IANA name
      {"en_US.EBCDIC-US", "en_US", "EBCDIC-US", 4, "EBCDIC-US"},
      {"de_DE.latin9", "de_DE", "ISO-8859-15", 111, ""},
      {"xx_XX", "ja_JP", "EUC-JP", 18, ""},  // no codeset in the name: the data decides
  };
  for (const Built& b : built) {
    // -c: non-ASCII charmaps are refused without it; the warnings say so.
    const std::string cmd = std::string("localedef -c -i ") + b.source + " -f " + b.charmap + " '" + locales +
                            "/" + b.name + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
    if (access((locales + "/" + b.name).c_str(), F_OK) != 0)
      GTEST_SKIP() << "localedef could not build " << b.name << ": " << out;
  }
  setenv("LOCPATH", locales.c_str(), 1);
  for (const Built& b : built) {
    SCOPED_TRACE(b.name);
    setenv("LC_ALL", b.name, 1);
    char refused[65] = "x";
    EXPECT_EQ(ucnvLocaleAppCodePageChecked(refused, sizeof refused), b.id);
    EXPECT_STREQ(refused, b.refused);
  }
  unsetenv("LOCPATH");
}

TEST_F(SnapshotEnv, OdbcinstIsTheLastResort) {
  Snapshot("[other]\nIANAAppCodePage=106\n", "[ODBC]\nAppCodePage=1254\n");
  EXPECT_EQ(ucnvGetAppCodePageFromDSN("nowhere"), 2254);
  IniInitialize::unload();
  Snapshot("[ODBC]\nAppCodePage=77777\n", "[ODBC]\nIANAAppCodePage=-1\nAppCodePage=-1\n");
  EXPECT_EQ(ucnvGetAppCodePageFromDSN(nullptr), 4);
}

TEST_F(SnapshotEnv, WhereTheSnapshotComesFrom) {
  std::string home = dir_ + "/home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  std::string homeIni = Write("home/.odbc.ini", "home-ini");
  Write("home/.odbcinst.ini", "home-inst");
  std::string a = Write("a.ini", "a-ini");
  std::string b = Write("b.ini", "b-ini");
  std::string inst = Write("inst.ini", "inst");

  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    const char* ini;   // expected snapshot texts; null: none
    const char* inst;
  } cases[] = {
      {"ODBCINI first", {{"ODBCINI", a}, {"ODBC_INI", b}, {"ODBCINST", inst}, {"HOME", home}}, "a-ini", "inst"},
      {"then ODBC_INI", {{"ODBC_INI", b}, {"ODBCINSTINI", inst}, {"HOME", home}}, "b-ini", "inst"},
      {"then HOME", {{"HOME", home}}, "home-ini", "home-inst"},
      {"relative names are not used", {{"ODBCINI", "a.ini"}, {"ODBCINSTINI", "inst.ini"}, {"HOME", home}},
       "home-ini", "home-inst"},
      {"no odbc.ini, no snapshot at all", {{"ODBCINI", dir_ + "/absent.ini"}, {"ODBCINST", inst}}, nullptr,
       nullptr},
      {"nowhere to look", {}, nullptr, nullptr},
      {"a directory is not a file", {{"ODBCINI", dir_}, {"ODBCINST", inst}}, nullptr, nullptr},
      {"odbcinst.ini missing", {{"ODBCINI", a}, {"ODBCINST", dir_ + "/absent.ini"}}, "a-ini", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* v : kVars) unsetenv(v);
    for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
    IniInitialize::load();
    if (c.ini) {
      ASSERT_NE(VKLAB_UCNV_INI_Buf, nullptr);
      EXPECT_STREQ(VKLAB_UCNV_INI_Buf, c.ini);
      EXPECT_EQ(VKLAB_UCNV_INI_BufSize, std::strlen(c.ini) + 1);
    } else {
      EXPECT_EQ(VKLAB_UCNV_INI_Buf, nullptr);
      EXPECT_EQ(VKLAB_UCNV_INI_BufSize, 0u);
    }
    if (c.inst) {
      ASSERT_NE(VKLAB_UCNV_INST_Buf, nullptr);
      EXPECT_STREQ(VKLAB_UCNV_INST_Buf, c.inst);
    } else {
      EXPECT_EQ(VKLAB_UCNV_INST_Buf, nullptr);
    }
  }
  // Without a snapshot every lookup answers its default.
  IniInitialize::unload();
  char buf[16];
  EXPECT_EQ(ucnvGetProfileString("ODBC", "x", "dflt", buf, sizeof buf), 4u);
  EXPECT_STREQ(buf, "dflt");
  EXPECT_EQ(ucnvGetProfileIntInst("ODBC", "x", 9), 9);
  EXPECT_EQ(ucnvGetAppCodePageFromDSN("any"), 4);
}

// The snapshot is taken by a static initialiser: a fresh process started
// with the variables set has it before main runs.
TEST_F(SnapshotEnv, TakenWhenTheProgramLoads) {
  std::string ini = Write("load.ini", "[ODBC]\nIANAAppCodePage=2257\n");
  std::string inst = Write("load-inst.ini", "[ODBC]\nAppCodePage=1250\n");
  std::string cmd = "env -u ODBC_INI -u ODBCINSTINI HOME=/nonexistent ODBCINI='" + ini + "' ODBCINST='" + inst +
                    "' CODEPAGE_APP_CHILD=1 /proc/" + std::to_string(getpid()) +
                    "/exe --gtest_filter=SnapshotAtLoad.Child >/dev/null";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST(SnapshotAtLoad, Child) {
  if (getenv("CODEPAGE_APP_CHILD") == nullptr) GTEST_SKIP() << "runs in the process started above";
  ASSERT_NE(VKLAB_UCNV_INI_Buf, nullptr);
  EXPECT_STREQ(VKLAB_UCNV_INI_Buf, "[ODBC]\nIANAAppCodePage=2257\n");
  ASSERT_NE(VKLAB_UCNV_INST_Buf, nullptr);
  EXPECT_EQ(ucnvGetProfileIntInst("ODBC", "AppCodePage", 0), 1250);
  EXPECT_EQ(ucnvGetAppCodePageFromDSN(nullptr), 2257);
}

// ---------------------------------------------------------------------------

struct ReadCase {
  const char* what;
  const char* text;
  const char* section;
  const char* key;
  const char* expected;
};

const ReadCase kReadCases[] = {
    {"plain", "[s]\nk=v\n", "s", "k", "v"},
    {"names ignore case", "[Sec]\nKey=v\n", "sEC", "kEY", "v"},
    {"comments", "[s]\n;k=no\n# k=no\n  k=yes\n", "s", "k", "yes"},
    {"blanks, tabs and = before the value", "[s]\nk= \t=v w \n", "s", "k", "v w "},
    {"blanks before = are layout", "[s]\nIANAAppCodePage = 106\n", "s", "IANAAppCodePage", "106"},
    {"CRLF lines", "[s]\r\n\r\nk=v\r\nj=w\r\n", "s", "k", "v"},
    {"last line without newline", "[s]\nk=v", "s", "k", "v"},
    {"a line without = hides nothing", "[s]\nstray\nk=v\n", "s", "k", "v"},
    {"the next section is not searched", "[s]\na=1\n[t]\nk=v\n", "s", "k", "dflt"},
    {"the first matching section", "[t]\nk=1\n[s]\nk=2\n[s]\nk=3\n", "s", "k", "2"},
    {"a header must open a line", "x[s]\nk=v\n", "s", "k", "dflt"},
    {"empty value takes the default", "[s]\nk=\nk=v\n", "s", "k", "dflt"},
    {"missing section", "[s]\nk=v\n", "t", "k", "dflt"},
    {"unclosed header", "[s\nk=v\n", "s", "k", "dflt"},
    {"header followed by nothing", "[s]", "s", "k", "dflt"},
};

TEST(ProfileReader, Values) {
  for (const ReadCase& c : kReadCases) {
    std::string text = c.text;
    char dst[64];
    unsigned long n = ucnvNWGetProfileString(text.data(), text.size() + 1, c.section, c.key, "dflt", dst, sizeof dst);
    EXPECT_STREQ(dst, c.expected) << c.what;
    EXPECT_EQ(n, std::strlen(c.expected)) << c.what;
  }
}

TEST(ProfileReader, BuffersAndDefaults) {
  std::string text = "[s]\nk=abcd\n";
  char dst[8];
  std::memset(dst, 'X', sizeof dst);
  EXPECT_EQ(ucnvNWGetProfileString(text.data(), text.size() + 1, "s", "k", "", dst, 5), 4u);  // fits exactly
  EXPECT_STREQ(dst, "abcd");
  std::memset(dst, 'X', sizeof dst);
  EXPECT_EQ(ucnvNWGetProfileString(text.data(), text.size() + 1, "s", "k", "", dst, 4), 3u);  // cut
  EXPECT_STREQ(dst, "abc");
  EXPECT_EQ(dst[4], 'X');
  EXPECT_EQ(ucnvNWGetProfileString(text.data(), text.size() + 1, "s", "no", "default", dst, 4), 3u);
  EXPECT_STREQ(dst, "def");
  EXPECT_EQ(ucnvNWGetProfileString(text.data(), text.size() + 1, "s", "no", nullptr, dst, 4), 0u);
  EXPECT_STREQ(dst, "");
  EXPECT_EQ(ucnvNWGetProfileString(text.data(), text.size() + 1, nullptr, "k", "d", dst, 4), 1u);
  EXPECT_STREQ(dst, "d");
  EXPECT_EQ(ucnvNWGetProfileString(text.data(), text.size() + 1, "s", "k", "d", nullptr, 4), 0u);
  std::memset(dst, 'X', sizeof dst);
  EXPECT_EQ(ucnvNWGetProfileString(text.data(), text.size() + 1, "s", "k", "d", dst, 0), 0u);
  EXPECT_EQ(dst[0], 'X');

  // Only textSize bytes are text, with or without a NUL inside them.
  std::string longer = "[s]\nk=abcdef";
  EXPECT_EQ(ucnvNWGetProfileString(longer.data(), 9, "s", "k", "", dst, sizeof dst), 3u);
  EXPECT_STREQ(dst, "abc");
}

TEST(ProfileReader, KeyList) {
  std::string text = "[s]\n a=1\n;c=2\n\nstray\nbb = 2\nsrv=[::1]\n#d=3\n[t]\nx=1\n";
  char dst[32];
  unsigned long n = ucnvNWGetProfileString(text.data(), text.size() + 1, "s", nullptr, "dflt", dst, sizeof dst);
  EXPECT_EQ(std::string(dst, n), std::string("a\0bb \0srv\0\0", 11));
  // A short buffer still ends with a NUL.
  n = ucnvNWGetProfileString(text.data(), text.size() + 1, "s", nullptr, "dflt", dst, 3);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::string(dst, n), std::string("a\0\0", 3));
  std::string empty = "[s]";
  n = ucnvNWGetProfileString(empty.data(), empty.size() + 1, "s", nullptr, "dflt", dst, sizeof dst);
  EXPECT_STREQ(dst, "dflt");
  EXPECT_EQ(n, 4u);
}

TEST_F(SnapshotEnv, IntegersAndSectionSteps) {
  Snapshot("[n]\na= -12abc\nb=&x\nc=abc\nd=-\ne=99999999999999999999999\n", "[n]\na=7\n");
  EXPECT_EQ(ucnvGetProfileInt("n", "a", 5), -12);
  EXPECT_EQ(ucnvGetProfileInt("n", "b", 5), 5);  // "&" marks "no value"
  EXPECT_EQ(ucnvGetProfileInt("n", "c", 5), 0);
  EXPECT_EQ(ucnvGetProfileInt("n", "d", 5), 0);
  EXPECT_EQ(ucnvGetProfileInt("n", "e", 5), LONG_MAX);
  EXPECT_EQ(ucnvGetProfileInt("n", "z", 5), 5);
  EXPECT_EQ(ucnvGetProfileIntInst("n", "a", 5), 7);
  char buf[8];
  EXPECT_EQ(ucnvGetProfileStringInst("n", "a", "", buf, sizeof buf), 1u);
  EXPECT_STREQ(buf, "7");

  char* start = nullptr;
  char* end = nullptr;
  std::string text = "[a]\nk=1\n[b]\nk=2\n";
  ASSERT_EQ(getSection(text.data(), text.size() + 1, "[B]", &start, &end), 0);
  EXPECT_EQ(start, text.data() + 8);
  EXPECT_EQ(end, text.data() + text.size());
  char* cursor = start;
  char* vs = nullptr;
  char* ve = nullptr;
  ASSERT_EQ(getEntry("K", &cursor, &vs, &ve), 0);
  EXPECT_EQ(std::string(vs, ve), "2");
  cursor = text.data();
  EXPECT_EQ(getEntry("missing", &cursor, &vs, &ve), 1);
  EXPECT_EQ(getSection(text.data(), text.size() + 1, "[c]", &start, &end), 1);
  EXPECT_EQ(getSection(text.data(), text.size() + 1, "b", &start, &end), 1);  // brackets required
}

}  // namespace
