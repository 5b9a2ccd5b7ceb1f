// ConfigDSN with the project's stand-in installer (failing writes, file
// data sources, translators). Each case runs in a process of its own that
// chose the stand-in (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "setup/setup_test_support.h"
#include "windows/lib/win_layer.h"
#include "windows/setup/dsn_setup.h"

using namespace setuptest;

namespace {

struct StandinInstaller {
  StandinInstaller() {
    HMODULE m = setupInstaller().module;
    if (m == nullptr) return;
    reset = reinterpret_cast<void (*)()>(reinterpret_cast<void*>(GetProcAddress(m, "installerStandinReset")));
    failWrite =
        reinterpret_cast<void (*)(const char*)>(reinterpret_cast<void*>(GetProcAddress(m, "installerStandinFailWrite")));
    setTranslator = reinterpret_cast<void (*)(const char*, const char*, DWORD, BOOL)>(
        reinterpret_cast<void*>(GetProcAddress(m, "installerStandinSetTranslator")));
    if (reset) reset();
  }
  bool loaded() const { return reset && failWrite && setTranslator; }
  void (*reset)() = nullptr;
  void (*failWrite)(const char*) = nullptr;
  void (*setTranslator)(const char*, const char*, DWORD, BOOL) = nullptr;
};

// A record loaded as for the pages (a window given: nothing is written).
struct LoadedSetup {
  LoadedSetup(WORD request, const std::string& list) : list(list) {
    setup.parent = GetDesktopWindow();
    setup.request = request;
    setup.driver = kDriver;
    setup.attributes = this->list.c_str();
    loaded = loadDsnSetup(&setup, &show);
  }
  ~LoadedSetup() { releaseDsnSetup(&setup); }
  std::string list;
  DsnSetup setup;
  int show = 0;
  int loaded = 0;
};

std::string addressText(const void* p) {
  auto v = reinterpret_cast<uintptr_t>(p);
  std::string s = "0x";
  char byte[3];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned>((v >> (8 * i)) & 0xff));
    s += byte;
  }
  return s;
}

TEST(ConfigDSNInstaller, RenameWritesTheNewNameFullyBeforeRemovingTheOld) {
  StandinInstaller installer;
  ASSERT_TRUE(installer.loaded());
  deleteDsn("w2i_old");
  deleteDsn("w2i_new");
  ASSERT_TRUE(ConfigDSN(nullptr, ODBC_ADD_DSN, kDriver, attributes({"DSN=w2i_old", "Server=o", "WSID=w"}).c_str()));
  LoadedSetup s(ODBC_CONFIG_DSN, attributes({"DSN=w2i_old"}));
  ASSERT_EQ(s.loaded, 1);
  ASSERT_EQ(s.show, 1);
  mapperFree(s.setup.newName);
  s.setup.newName = mapperStrDup("w2i_new");
  installer.failWrite("WSID");
  EXPECT_EQ(writeDsnSetup(&s.setup), 0);
  EXPECT_EQ(dsnValue("w2i_old", "Server"), "o");
  EXPECT_EQ(dsnValue("w2i_old", "WSID"), "w");
  installer.failWrite(nullptr);
  EXPECT_EQ(writeDsnSetup(&s.setup), 1);
  EXPECT_FALSE(dsnExists("w2i_old"));
  EXPECT_EQ(dsnValue("w2i_new", "Server"), "o");
  EXPECT_EQ(dsnValue("w2i_new", "WSID"), "w");
}

TEST(ConfigDSNInstaller, SaveFileDeliversTheStringAndWritesNothing) {
  StandinInstaller installer;
  ASSERT_TRUE(installer.loaded());
  ScratchDirectory dir;
  std::string file = dir.path + "\\w2i.dsn";
  std::string longText(300, 'x');  // beyond the first read's 255 bytes
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f, "[ODBC]\nServer=filesrv\nDescription=%s\nApp=\n", longText.c_str());
  std::fclose(f);
  // The slot holds something the call did not store: it must not be freed.
  alignas(8) char* slot = reinterpret_cast<char*>(0x1);
  std::string list = attributes({"SAVEFILE=" + file, "OutStrAddr=" + addressText(&slot)});
  bool nameDisabled = false;
  BOOL result;
  {
    windriver::WindowDriverThread driver([&] {
      HWND sheet = windriver::waitForWindow(kSheetTitle);
      if (sheet == nullptr) return;
      nameDisabled = !IsWindowEnabled(GetDlgItem(currentPage(sheet), 401));
      send(sheet, 0x3021);  // Apply stores a string, OK replaces it
      post(sheet, IDOK);
    });
    result = ConfigDSN(GetDesktopWindow(), ODBC_ADD_DSN, kDriver, list.c_str());
  }
  EXPECT_TRUE(result);
  EXPECT_TRUE(nameDisabled);
  ASSERT_NE(slot, reinterpret_cast<char*>(0x1));
  // The whole value was read from the file, and the page that cannot hold
  // it leaves it whole while it is not edited.
  std::string out = slot;
  EXPECT_EQ(out.rfind("DRIVER=Marl Setup Test;", 0), 0u) << out;
  for (std::string part : {std::string("Server=filesrv;"), "Description=" + longText + ";", std::string("QuotedID=No;")})
    EXPECT_NE(out.find(part), std::string::npos) << part << " in " << out;
  EXPECT_EQ(out.find("App="), std::string::npos) << out;
  EXPECT_FALSE(dsnExists(file));
  mapperFree(slot);
}

// The installer cuts a file data source's value that does not fit the
// buffer, answers TRUE and reports the whole length: every value is read
// back whole, up to the longest a WORD length can report.
TEST(ConfigDSNInstaller, FileValuesOfAnyLengthAreReadWhole) {
  StandinInstaller installer;
  ASSERT_TRUE(installer.loaded());
  struct {
    const char* key;
    int row;
    size_t length;
  } cases[] = {
      {"Description", 0, 254}, {"Server", 1, 255},  {"Database", 2, 256},   {"LastUser", 3, 1000},
      {"Language", 4, 5000},   {"App", 5, 65534},   {"WSID", 6, 70000},  // beyond what a WORD reports
  };
  auto valueOf = [](size_t length, char seed) {
    std::string v(length, ' ');
    for (size_t i = 0; i < length; ++i) v[i] = static_cast<char>('a' + (seed + i) % 26);
    v.back() = 'Z';  // a cut value loses this mark
    return v;
  };
  ScratchDirectory dir;
  std::string file = dir.path + "\\w2i_long.dsn";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f, "[ODBC]\n");
  for (const auto& c : cases) std::fprintf(f, "%s=%s\n", c.key, valueOf(c.length, c.key[0]).c_str());
  std::fclose(f);

  // The stand-in answers as the platform documents it.
  char small[16];
  WORD length = 0;
  ASSERT_TRUE(setupInstaller().readFileDSN(file.c_str(), "ODBC", "LastUser", small, sizeof small, &length));
  EXPECT_EQ(length, 1000);
  EXPECT_EQ(std::string(small), valueOf(1000, 'L').substr(0, 15));

  LoadedSetup s(ODBC_ADD_DSN, attributes({"SAVEFILE=" + file}));
  ASSERT_EQ(s.loaded, 1);
  for (const auto& c : cases) {
    const char* got = s.setup.values[c.row];
    if (c.length >= 0xFFFF) {
      EXPECT_EQ(got, nullptr) << c.key << ": a value read cut is not passed on";
      continue;
    }
    ASSERT_NE(got, nullptr) << c.key;
    EXPECT_EQ(std::strlen(got), c.length) << c.key;
    EXPECT_TRUE(got == valueOf(c.length, c.key[0])) << c.key << ": not the stored text";
  }
  EXPECT_STREQ(s.setup.values[7], "No");  // a key the file lacks takes its default
}

TEST(ConfigDSNInstaller, OutStrAddrIsCheckedAndOnlyTakenWithSaveFile) {
  StandinInstaller installer;
  ASSERT_TRUE(installer.loaded());
  alignas(8) char* slot = nullptr;
  std::string good = addressText(&slot);
  struct {
    const char* address;
    bool refused;
  } cases[] = {
      {"0x0000000000000000", true},  // null
      {"0x0900000000000000", true},  // not aligned
      {"0x10000000", true},          // eight digits
      {good.c_str(), false},
  };
  for (const auto& c : cases) {
    LoadedSetup s(ODBC_ADD_DSN, attributes({"SAVEFILE=C:\\w2i_check.dsn", std::string("OutStrAddr=") + c.address}));
    EXPECT_EQ(s.loaded, c.refused ? 0 : 1) << c.address;
    if (!c.refused) {
      EXPECT_EQ(s.setup.outputAddress, &slot);
    }
  }
  // Without SAVEFILE the address is not taken: the data source is written.
  deleteDsn("w2i_noaddr");
  EXPECT_TRUE(ConfigDSN(nullptr, ODBC_ADD_DSN, kDriver,
                        attributes({"DSN=w2i_noaddr", "OutStrAddr=0x0000000000000000"}).c_str()));
  EXPECT_TRUE(dsnExists("w2i_noaddr"));
  EXPECT_EQ(slot, nullptr);
}

TEST(ConfigDSNInstaller, TranslatorRowsAreAppendedAndWritten) {
  StandinInstaller installer;
  ASSERT_TRUE(installer.loaded());
  deleteDsn("w2i_tr");
  ASSERT_TRUE(ConfigDSN(nullptr, ODBC_ADD_DSN, kDriver, attributes({"DSN=w2i_tr", "Server=t"}).c_str()));
  LoadedSetup s(ODBC_CONFIG_DSN, attributes({"DSN=w2i_tr"}));
  ASSERT_EQ(s.loaded, 1);
  installer.setTranslator("First", "C:\\first.dll", 3, TRUE);
  EXPECT_EQ(selectTranslator(nullptr, &s.setup), 0);
  installer.setTranslator("Second", "C:\\second.dll", 9, TRUE);
  EXPECT_EQ(selectTranslator(nullptr, &s.setup), 0);
  EXPECT_EQ(s.setup.rowCount, 18);
  // A cancelled dialog changes nothing.
  installer.setTranslator("", "", 0, FALSE);
  EXPECT_EQ(selectTranslator(nullptr, &s.setup), 0);
  EXPECT_EQ(s.setup.rowCount, 18);
  ASSERT_EQ(writeDsnSetup(&s.setup), 1);
  EXPECT_EQ(dsnValue("w2i_tr", "TranslationName"), "Second");
  EXPECT_EQ(dsnValue("w2i_tr", "TranslationDll"), "C:\\second.dll");
  EXPECT_EQ(dsnValue("w2i_tr", "TranslationOption"), "9");
  EXPECT_EQ(dsnValue("w2i_tr", "Server"), "t");
  // Choosing no translator clears all three.
  installer.setTranslator("", "C:\\ignored.dll", 5, TRUE);
  EXPECT_EQ(selectTranslator(nullptr, &s.setup), 0);
  ASSERT_EQ(writeDsnSetup(&s.setup), 1);
  EXPECT_EQ(dsnValue("w2i_tr", "TranslationName"), "");
  EXPECT_EQ(dsnValue("w2i_tr", "TranslationDll"), "");
  EXPECT_EQ(dsnValue("w2i_tr", "TranslationOption"), "");
}

}  // namespace
