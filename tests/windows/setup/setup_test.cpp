// ConfigDSN, the setup pages and Test Connect, with wine's own installer.
// The setup's objects are linked into this program; the mapper DLL stands
// as the setup module (its resource library is beside it) and as the
// driver that the installer's SQLConfigDataSource loads.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>
#include <tlhelp32.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "setup/setup_test_support.h"
#include "util/base/wy_error.h"
#include "windows/lib/win_layer.h"
#include "windows/mapper/mapper.h"
#include "windows/setup/dsn_setup.h"

using namespace setuptest;

namespace {

// Runs once before the first test. A failed ASSERT in it keeps googletest from running the tests
// at all, so they can count on the mapper, the real driver and the three registered drivers being
// there.
class SetupEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    MapperInstance = LoadLibraryW((mapperDirectory() + L"marl27.dll").c_str());
    ASSERT_NE(MapperInstance, nullptr);
    ASSERT_EQ(loadRealDriver(), 1);
    registerDriver(kDriver, mapperPath(), nullptr);
    // This driver is the one registered with a help root. The help test compares the address it
    // gets with this path.
    registerDriver(kHelpDriver, mapperPath(), "C:\\marl help");
    char system[MAX_PATH];
    GetSystemDirectoryA(system, sizeof system);
    // An existing system file that is not the mapper stands as the driver, so the About page can
    // be tested without its notice and icons.
    registerDriver(kOtherDriver, std::string(system) + "\\kernel32.dll", nullptr);
  }
};
// The variable exists for its initialiser, which registers the environment before main runs.
// googletest takes ownership of the object and deletes it, so nothing here may.
const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new SetupEnvironment);

const char* const kTwelveKeys[12] = {"Description", "Server", "Database", "LastUser", "Language", "App", "WSID",
                                     "QuotedID", "Trusted_Connection", "SnapshotSerializable",
                                     "FetchTSWTZAsTimeStamp", "FetchTWFVudTime"};

// The call leaves nothing behind: its resource reference and error list
// are given back.
void expectReleased() {
  // Both values belong to the setup code linked into this program, so the check follows direct
  // calls of ConfigDSN and is not used after the call that goes through the installer.
  EXPECT_EQ(ResourceModuleCount, 0u);
  EXPECT_EQ(WyErrorKeeper::current(), nullptr);
}

TEST(ConfigDSN, SilentAddThroughTheInstallerWritesTwelveValues) {
  deleteDsn("w2_silent");
  HMODULE installer = LoadLibraryW(L"odbccp32.dll");
  ASSERT_NE(installer, nullptr);
  // The step through void* avoids GCC's warning about a cast between function types that do not
  // match.
  auto configure = reinterpret_cast<BOOL(WINAPI*)(HWND, WORD, LPCSTR, LPCSTR)>(
      reinterpret_cast<void*>(GetProcAddress(installer, "SQLConfigDataSource")));
  ASSERT_NE(configure, nullptr);
  // The list says DB, while the stored value is named Database; the expected table below checks
  // that translation.
  std::string list = attributes({"DSN=w2_silent", "Server=srv1", "DB=db1"});
  ASSERT_TRUE(configure(nullptr, ODBC_ADD_DSN, kDriver, list.c_str()));
  std::string listed = commandOutput("reg query \"HKCU\\Software\\ODBC\\ODBC.INI\\w2_silent\"");
  // This checks that each name is present, whatever its value. The table below then compares
  // contents for ten of them.
  for (const char* key : kTwelveKeys) EXPECT_NE(listed.find(key), std::string::npos) << key << "\n" << listed;
  struct {
    const char* key;
    const char* value;
  } expected[] = {{"Server", "srv1"},          {"Database", "db1"},      {"QuotedID", "No"},
                  {"Trusted_Connection", "No"}, {"SnapshotSerializable", "0"}, {"FetchTSWTZAsTimeStamp", "0"},
                  {"FetchTWFVudTime", "0"},    {"Description", ""},      {"LastUser", ""}, {"WSID", ""}};
  // A value that does not exist reads as "<missing>", so an expected empty string proves that the
  // value was written and is empty.
  for (const auto& e : expected) EXPECT_EQ(dsnValue("w2_silent", e.key), e.value) << e.key;
}

TEST(ConfigDSN, StoredValuesFillWhatTheListLeavesOutAndLongListsAreReadToTheEnd) {
  deleteDsn("w2s_long");
  std::string description(3000, 'd');
  // Server stands behind the 3000-character description, so a reader that stopped early in the
  // list would lose it.
  std::string list = attributes({"DSN=w2s_long", "Language=fr", "Description=" + description, "Server=far"});
  ASSERT_TRUE(ConfigDSN(nullptr, ODBC_ADD_DSN, kDriver, list.c_str()));
  expectReleased();
  EXPECT_EQ(dsnValue("w2s_long", "Server"), "far");
  EXPECT_EQ(dsnValue("w2s_long", "Description"), description);
  // Configuring: a "()" second entry is cut; rows not given keep their
  // stored values.
  list = attributes({"DSN=w2s_long", "()", "Server=near", "Trusted_Connection=Yes"});
  // Server=near stands after the "()" entry, so its arrival shows that the entry is dropped and
  // the rest of the list is still read.
  ASSERT_TRUE(ConfigDSN(nullptr, ODBC_CONFIG_DSN, kDriver, list.c_str()));
  expectReleased();
  EXPECT_EQ(dsnValue("w2s_long", "Server"), "near");
  EXPECT_EQ(dsnValue("w2s_long", "Language"), "fr");
  EXPECT_EQ(dsnValue("w2s_long", "Trusted_Connection"), "Yes");
  // Stored values of any length are read back whole (around the first
  // buffer's 255 bytes and its growth), empty ones stay empty.
  for (size_t length : {254u, 255u, 256u, 300u, 1023u, 3000u}) {
    std::string app(length, 'a');
    ASSERT_TRUE(ConfigDSN(nullptr, ODBC_CONFIG_DSN, kDriver,
                          attributes({"DSN=w2s_long", "App=" + app, "WSID="}).c_str()));
    // App is not given here, so the call has to read the stored text and write it back. A read cut
    // at the first buffer would shorten it: 254 stays below the limit, 255 meets it and 256 is the
    // first length beyond it.
    ASSERT_TRUE(ConfigDSN(nullptr, ODBC_CONFIG_DSN, kDriver, attributes({"DSN=w2s_long", "Server=x"}).c_str()));
    std::string stored = dsnValue("w2s_long", "App");
    // Comparing inside EXPECT_TRUE makes a failure print the two lengths instead of thousands of
    // characters.
    EXPECT_TRUE(stored == app) << length << " bytes written, " << stored.size() << " kept";
    EXPECT_EQ(dsnValue("w2s_long", "WSID"), "") << length;
  }
  // The description was never given again, so it has been through every configuring call above and
  // must still be whole.
  EXPECT_EQ(dsnValue("w2s_long", "Description"), description);
  EXPECT_EQ(dsnValue("w2s_long", "Server"), "x");
}

TEST(ConfigDSN, RemoveDeletesTheDataSourceAndShowsNothing) {
  // No window is given, so the data source is added silently. No helper thread runs in this test
  // either: a page shown by the removal would have nobody to close it.
  ASSERT_TRUE(ConfigDSN(nullptr, ODBC_ADD_DSN, kDriver, attributes({"DSN=w2s_remove", "Server=r"}).c_str()));
  // Wine's installer lists the data source under HKLM and removes it there.
  ASSERT_EQ(dsnValue("ODBC Data Sources", "w2s_remove", HKEY_LOCAL_MACHINE), kDriver);
  // A window given for a removal shows no page.
  EXPECT_TRUE(ConfigDSN(GetDesktopWindow(), ODBC_REMOVE_DSN, kDriver, attributes({"DSN=w2s_remove"}).c_str()));
  expectReleased();
  EXPECT_EQ(dsnValue("ODBC Data Sources", "w2s_remove", HKEY_LOCAL_MACHINE), "<missing>");
}

TEST(ConfigDSN, BadInputAnswersFalseAndWritesNothing) {
  struct {
    WORD request;
    std::string list;
    // The name that must not exist afterwards. It is empty where the list gives no name, and then
    // the existence check is skipped; for the key given twice it is the second name.
    const char* dsn;
  } cases[] = {
      {7, attributes({"DSN=w2s_bad1"}), "w2s_bad1"},                                // unknown request
      {ODBC_ADD_DSN, attributes({"DSN=w2s_bad2", "NoEquals"}), "w2s_bad2"},        // unparsable entry
      {ODBC_ADD_DSN, attributes({"DSN=w2s_bad2", "dsn=w2s_bad2b"}), "w2s_bad2b"},  // key given twice
      {ODBC_ADD_DSN, attributes({"DSN=w2s[bad3"}), "w2s[bad3"},                    // name the installer refuses
      {ODBC_ADD_DSN, attributes({"Server=w2s_bad4"}), ""},                         // no name
      {ODBC_CONFIG_DSN, attributes({"DSN=w2s_bad5", "Server=x", "()"}), "w2s_bad5"},  // "()" only cut second
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ConfigDSN(nullptr, c.request, kDriver, c.list.c_str())) << c.dsn;
    // Input that is refused has to give back its resources and error list as well, so the check is
    // made after each case.
    expectReleased();
    if (c.dsn[0]) {
      EXPECT_FALSE(dsnExists(c.dsn)) << c.dsn;
    }
  }
}

// ---- the pages ----

std::wstring tabText(HWND sheet, int index) {
  HWND tab = reinterpret_cast<HWND>(windriver::send(sheet, PSM_GETTABCONTROL, 0, 0, "PSM_GETTABCONTROL"));
  wchar_t text[64] = {};
  TCITEMW item{};
  item.mask = TCIF_TEXT;
  item.pszText = text;
  item.cchTextMax = 64;
  // The sheet lives in this process, so the tab control can write the title straight into the
  // buffer that item points to.
  windriver::send(tab, TCM_GETITEMW, index, reinterpret_cast<LPARAM>(&item), "TCM_GETITEMW");
  return text;
}

RECT clientRect(HWND sheet, HWND control) {
  RECT r;
  GetWindowRect(control, &r);
  // Passing two points converts both corners of the rectangle, from screen coordinates to the
  // sheet's client area. This makes the positions of two controls comparable.
  MapWindowPoints(nullptr, sheet, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

TEST(Pages, TitlesAndTheTestConnectButtonBesideOk) {
  deleteDsn("w2p_titles");
  std::vector<std::wstring> titles;
  RECT ok{}, test{};
  std::wstring testText;
  bool nameDisabled = false;
  BOOL result;
  {
    // ConfigDSN blocks this thread while the sheet is open, so a second thread has to operate the
    // sheet and, on its last step, close it. What it stored is examined after the block has ended.
    windriver::WindowDriverThread driver([&] {
      HWND sheet = windriver::waitForWindow(kSheetTitle);
      if (sheet == nullptr) return;
      for (int i = 0; i < 3; ++i) titles.push_back(tabText(sheet, i));
      ok = clientRect(sheet, GetDlgItem(sheet, IDOK));
      // Without the button, test stays an empty rectangle and testText an empty string, and the
      // checks below fail rather than the helper.
      if (HWND button = GetDlgItem(sheet, 326)) {
        test = clientRect(sheet, button);
        testText = windriver::text(sheet, 326);
      }
      // Adding with a name given: the name cannot be changed.
      nameDisabled = !IsWindowEnabled(GetDlgItem(currentPage(sheet), 401));
      post(sheet, IDCANCEL);
    });
    result = ConfigDSN(GetDesktopWindow(), ODBC_ADD_DSN, kDriver, attributes({"DSN=w2p_titles"}).c_str());
  }
  EXPECT_FALSE(result);  // cancelled
  expectReleased();
  EXPECT_EQ(titles, (std::vector<std::wstring>{L"General", L"Advanced", L"About"}));
  EXPECT_EQ(testText, L"&Test Connect");
  EXPECT_EQ(test.right - test.left, ok.right - ok.left);
  EXPECT_EQ(test.bottom - test.top, ok.bottom - ok.top);
  EXPECT_EQ(test.top, ok.top);
  // The button is as wide as OK and ends 7 pixels before it: with OK at 200 and 75 wide, it starts
  // at 200 - 75 - 7 = 118.
  EXPECT_EQ(test.left, ok.left - (ok.right - ok.left) - 7);
  EXPECT_TRUE(nameDisabled);
  EXPECT_FALSE(dsnExists("w2p_titles"));
}

TEST(Pages, InvalidNameHoldsThePageAndAdvancedApplyWritesBothPages) {
  deleteDsn("w2p_valid");
  std::wstring boxText, pageAfterError;
  bool heldOnGeneral = false;
  std::string serverAfterApply, databaseAfterApply;
  {
    windriver::WindowDriverThread driver([&] {
      HWND sheet = windriver::waitForWindow(kSheetTitle);
      if (sheet == nullptr) return;
      HWND general = currentPage(sheet);
      windriver::setText(general, 401, L"w2p[bad");
      windriver::setText(general, 304, L"srv2");
      // Posted, because the refused name opens a message box. Waiting for the command to finish
      // would keep this thread from answering that box.
      post(sheet, IDOK);
      HWND box = windriver::waitForWindow(L"Error");
      if (box == nullptr) return;
      boxText = windriver::messageBoxText(box);
      windriver::click(box, IDOK);
      // The sheet is usable again only when the modal box has gone, so the steps below have to
      // wait for that.
      waitGone(box);
      // The sheet stays, and its General page cannot be left.
      heldOnGeneral = IsWindowVisible(sheet) && selectPage(sheet, 1) == general;
      windriver::setText(general, 401, L"w2p_valid");
      send(sheet, 0x3021);  // Apply
      HWND advanced = selectPage(sheet, 1);
      windriver::setText(advanced, 305, L"db2");
      // The server is changed on the page that is now hidden. The next Apply therefore has to
      // collect both pages, not just the visible one.
      windriver::setText(general, 304, L"srv3");
      send(sheet, 0x3021);
      // Read before the sheet is cancelled, so the values can only come from Apply.
      serverAfterApply = dsnValue("w2p_valid", "Server");
      databaseAfterApply = dsnValue("w2p_valid", "Database");
      post(sheet, IDCANCEL);
    });
    // With no list there is no name yet, which leaves the name field open for typing.
    ConfigDSN(GetDesktopWindow(), ODBC_ADD_DSN, kDriver, nullptr);
  }
  expectReleased();
  // rfind with position 0 tests the beginning of the text; what follows in the message is not
  // compared.
  EXPECT_EQ(boxText.rfind(L"Invalid data source name.  The first character must be a letter", 0), 0u) << boxText;
  EXPECT_TRUE(heldOnGeneral);
  EXPECT_FALSE(dsnExists("w2p[bad"));
  EXPECT_EQ(serverAfterApply, "srv3");
  EXPECT_EQ(databaseAfterApply, "db2");
}

TEST(Pages, ValuesLongerThanThePageHoldsAreKeptUnlessEdited) {
  deleteDsn("w2p_long");
  // Both texts are longer than their fields hold, so a page that wrote back its field's content
  // unasked would cut them.
  std::string description(300, 'D'), app(400, 'A');
  ASSERT_TRUE(ConfigDSN(nullptr, ODBC_ADD_DSN, kDriver,
                        attributes({"DSN=w2p_long", "Description=" + description, "App=" + app}).c_str()));
  std::string descriptionAfterApply, appAfterApply;
  {
    windriver::WindowDriverThread driver([&] {
      HWND sheet = windriver::waitForWindow(kSheetTitle);
      if (sheet == nullptr) return;
      HWND general = currentPage(sheet);
      windriver::setText(general, 304, L"srv_long");
      // Opening the page creates its App field, so the Apply that follows also covers a long value
      // that was shown but not edited.
      HWND advanced = selectPage(sheet, 1);
      send(sheet, 0x3021);  // Apply: nothing long was edited
      descriptionAfterApply = dsnValue("w2p_long", "Description");
      appAfterApply = dsnValue("w2p_long", "App");
      // An edit does replace the long value: App ends as the short text while Description, still
      // untouched, keeps its 300 characters.
      windriver::setText(advanced, 310, L"short app");
      post(sheet, IDOK);
    });
    EXPECT_TRUE(ConfigDSN(GetDesktopWindow(), ODBC_CONFIG_DSN, kDriver, attributes({"DSN=w2p_long"}).c_str()));
  }
  expectReleased();
  EXPECT_EQ(descriptionAfterApply, description);
  EXPECT_EQ(appAfterApply, app);
  EXPECT_EQ(dsnValue("w2p_long", "Server"), "srv_long");
  EXPECT_EQ(dsnValue("w2p_long", "Description"), description);
  EXPECT_EQ(dsnValue("w2p_long", "App"), "short app");
}

TEST(Pages, SheetOkFollowsTheNameAndAdvancedFocusesItsFirstField) {
  deleteDsn("w7p_ok");
  // Each flag starts as the opposite of what is expected, so the test fails if the sheet never
  // appears.
  bool okWithoutName = true, okWithName = false;
  int advancedFocus = 0;
  {
    windriver::WindowDriverThread driver([&] {
      HWND sheet = windriver::waitForWindow(kSheetTitle);
      if (sheet == nullptr) return;
      HWND general = currentPage(sheet);
      HWND ok = GetDlgItem(sheet, IDOK);
      okWithoutName = IsWindowEnabled(ok);
      windriver::setText(general, 401, L"w7p_ok");
      // Read right after the text is set, with no Apply between: the OK button has to follow the
      // typing itself.
      okWithName = IsWindowEnabled(ok);
      // The Advanced page created now puts the focus on a field.
      selectPage(sheet, 1);
      // The focus of the sheet's own thread (this one has none).
      GUITHREADINFO info{};
      // GetGUIThreadInfo fails unless the structure's size is filled in first.
      info.cbSize = sizeof info;
      if (GetGUIThreadInfo(GetWindowThreadProcessId(sheet, nullptr), &info)) advancedFocus = GetDlgCtrlID(info.hwndFocus);
      post(sheet, IDCANCEL);
    });
    ConfigDSN(GetDesktopWindow(), ODBC_ADD_DSN, kDriver, nullptr);
  }
  expectReleased();
  EXPECT_FALSE(okWithoutName);
  EXPECT_TRUE(okWithName);
  EXPECT_EQ(advancedFocus, 305);  // Database, the first field
}

// The snapshot lists the threads of the whole system, whatever process id is passed, so each entry
// is compared with this process's id.
int threadsOfThisProcess() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 t{};
  t.dwSize = sizeof t;
  int n = 0;
  for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t))
    n += t.th32OwnerProcessID == GetCurrentProcessId();
  CloseHandle(snap);
  return n;
}

TEST(Pages, TrustedBoxDisablesTheLoginAndAboutShowsTheDriverFile) {
  // The notice flag also stands for the icons and their animation: the checks below expect all
  // three together or none.
  struct Case {
    const char* driver;
    bool notice;
  } cases[] = {{kDriver, true}, {kOtherDriver, false}};
  for (const Case& c : cases) {
    bool loginDisabled = false, loginEnabledAfterClear = false;
    std::string path, version, date, size, notice;
    bool iconShown = false;
    int threadsOnAbout = 0, threadsAfter = 0;
    {
      windriver::WindowDriverThread driver([&] {
        HWND sheet = windriver::waitForWindow(kSheetTitle);
        if (sheet == nullptr) return;
        HWND advanced = selectPage(sheet, 1);
        loginDisabled = !IsWindowEnabled(GetDlgItem(advanced, 308));
        // Trusted_Connection=yes in the list opens the page with the box ticked. Clearing it must
        // enable the login field at once.
        check(advanced, 324, false);
        loginEnabledAfterClear = IsWindowEnabled(GetDlgItem(advanced, 308));
        HWND about = selectPage(sheet, 2);
        auto text = [about](int id) {
          const std::wstring w = windriver::text(about, id);
          return std::string(w.begin(), w.end());
        };
        path = text(605), version = text(606), date = text(607), size = text(608), notice = text(609);
        iconShown = IsWindowVisible(GetDlgItem(about, 601));
        // The count is taken on the About page and again after leaving it. The helper thread is in
        // both counts, so the difference shows the animation thread alone.
        threadsOnAbout = threadsOfThisProcess();
        selectPage(sheet, 0);  // leaving the About page ends its animation
        threadsAfter = threadsOfThisProcess();
        post(sheet, IDCANCEL);
      });
      ConfigDSN(GetDesktopWindow(), ODBC_CONFIG_DSN, c.driver,
                attributes({"DSN=w2p_about", "Trusted_Connection=yes"}).c_str());
    }
    expectReleased();
    EXPECT_TRUE(loginDisabled) << c.driver;
    EXPECT_TRUE(loginEnabledAfterClear) << c.driver;
    // The version shown is the mapper's for both drivers, even where the driver file is
    // kernel32.dll.
    EXPECT_EQ(version, getFileVersionString());
    EXPECT_TRUE(std::regex_match(date, std::regex("[01][0-9]/[0-3][0-9]/[0-9]{4}"))) << date;
    // The size has no leading zero and no grouping: "12345 bytes" matches, "12,345 bytes" does
    // not.
    EXPECT_TRUE(std::regex_match(size, std::regex("[1-9][0-9]* bytes"))) << size;
    EXPECT_EQ(!notice.empty(), c.notice) << c.driver;
    EXPECT_EQ(iconShown, c.notice) << c.driver;
    // The animation runs only on the About page, and only with the icons.
    EXPECT_EQ(threadsOnAbout - threadsAfter, c.notice ? 1 : 0) << c.driver;
    if (c.notice) {
      EXPECT_EQ(path, mapperPath());
    }
  }
}

struct HelpCall {
  std::string url, context, topic;
};
std::vector<HelpCall> sHelpCalls;
// Building the record copies the three texts into strings, so they can still be examined after the
// sheet has closed.
void recordHelp(const char* url, const char* context, const char* topic) { sHelpCalls.push_back({url, context, topic}); }

TEST(Pages, HelpOpensThePagesTopicOrSaysThatNoneIsInstalled) {
  sHelpCalls.clear();
  SetupHelpDisplay = recordHelp;
  {
    windriver::WindowDriverThread driver([&] {
      HWND sheet = windriver::waitForWindow(kSheetTitle);
      if (sheet == nullptr) return;
      // The hook shows no window, so this thread can wait for the command; the page is changed
      // only after the first call was recorded.
      send(sheet, IDHELP);
      selectPage(sheet, 1);
      send(sheet, IDHELP);
      post(sheet, IDCANCEL);
    });
    ConfigDSN(GetDesktopWindow(), ODBC_ADD_DSN, kHelpDriver, nullptr);
  }
  ASSERT_EQ(sHelpCalls.size(), 2u);
  EXPECT_EQ(sHelpCalls[0].url, "File:///C:\\marl help");
  EXPECT_EQ(sHelpCalls[0].context, "ODBC");
  EXPECT_EQ(sHelpCalls[0].topic, "marlwpgeneral");
  EXPECT_EQ(sHelpCalls[1].topic, "marlwpadvanced");

  // A driver without a help root: the message, no help.
  std::wstring boxText;
  {
    windriver::WindowDriverThread driver([&] {
      HWND sheet = windriver::waitForWindow(kSheetTitle);
      if (sheet == nullptr) return;
      // Posted this time, because the message box that opens has to be answered from this thread.
      post(sheet, IDHELP);
      if (HWND box = windriver::waitForWindow(L"Help")) {
        boxText = windriver::messageBoxText(box);
        windriver::click(box, IDOK);
        waitGone(box);
      }
      post(sheet, IDCANCEL);
    });
    ConfigDSN(GetDesktopWindow(), ODBC_ADD_DSN, kDriver, nullptr);
  }
  // The hook stays set through the second run, so a count that is still 2 proves that no help was
  // opened there.
  SetupHelpDisplay = nullptr;
  EXPECT_EQ(sHelpCalls.size(), 2u);
  EXPECT_EQ(boxText, L"No help is installed for this driver.");
}

// Kept outside the test because the lambda that fills it captures nothing, which lets it convert
// to a plain function pointer.
std::wstring sOpened;
TEST(Pages, LogonHelpFileIsOpenedByItsPathBesideTheModule) {
  SetupShellOpenSeam saved = SetupShellOpen;
  SetupShellOpen = [](HWND, const wchar_t* path) { sOpened = path; };
  EXPECT_EQ(openHelpFile(nullptr), 0);
  SetupShellOpen = saved;
  EXPECT_EQ(sOpened, mapperDirectory() + L"marlhelp.hlp");
}

// ---- Test Connect ----

StandinControl& standin() {
  static StandinControl control;
  // Binding happens at first use inside a test, so after SetupEnvironment has loaded the driver.
  // As long as reset is null, the next call tries again.
  if (control.reset == nullptr) control.bind();
  return control;
}

TEST(TestConnect, UsesTheValuesOnScreenAndWritesNothing) {
  deleteDsn("w2t_conn");
  standin().reset();
  std::wstring boxText;
  {
    windriver::WindowDriverThread driver([&] {
      HWND sheet = windriver::waitForWindow(kSheetTitle);
      if (sheet == nullptr) return;
      HWND general = currentPage(sheet);
      // The semicolon would end the value in a connection string, and the database name below has
      // blanks at both ends. Both values must therefore arrive in braces.
      windriver::setText(general, 304, L"h;1");
      HWND advanced = selectPage(sheet, 1);
      windriver::setText(advanced, 305, L" db ");
      post(sheet, 326);
      if (HWND box = windriver::waitForWindow(L"Test Connect")) {
        boxText = windriver::messageBoxText(box);
        windriver::click(box, IDOK);
        waitGone(box);
      }
      post(sheet, IDCANCEL);
    });
    ConfigDSN(GetDesktopWindow(), ODBC_ADD_DSN, kDriver, attributes({"DSN=w2t_conn", "Description="}).c_str());
  }
  EXPECT_EQ(boxText, L"Connection established!");
  EXPECT_FALSE(dsnExists("w2t_conn"));
  StandinCall call{};
  ASSERT_EQ(standin().lastCall("SQLDriverConnectW", &call), 1);
  std::wstring sent = call.text;
  // The mapper may pass the description braced or not.
  EXPECT_TRUE(sent.rfind(L"DRIVER={Marl Setup Test};", 0) == 0 || sent.rfind(L"DRIVER=Marl Setup Test;", 0) == 0)
      << sent;
  // Each pair whole: the mapper's connect path may drop the final separator.
  std::wstring terminated = sent.back() == L';' ? sent : sent + L';';
  // The leading semicolon ties each part to the start of a pair, and the closing one makes sure
  // the value ends there.
  for (const wchar_t* part : {L";Server={h;1};", L";DB={ db };", L";QuotedID=No;", L";Trusted_Connection=No;"})
    EXPECT_NE(terminated.find(part), std::wstring::npos) << part << " in " << sent;
  // Description was given empty and LastUser not at all, and neither may appear in the string.
  EXPECT_EQ(sent.find(L"Description"), std::wstring::npos) << sent;
  EXPECT_EQ(sent.find(L"LastUser"), std::wstring::npos) << sent;
}

// A record built by hand: the table's defaults and a driver.
struct HandSetup {
  HandSetup() {
    setup.driver = kDriver;
    // The array comes zeroed from the mapper's allocator, so each row starts as null and the
    // destructor can release it with the matching call.
    setup.values = static_cast<char**>(mapperAllocZero(sizeof(char*) * 12));
    for (int row = 0; row < 12; ++row) setSetupValue(&setup, row, SetupAttributes[row].defaultValue);
  }
  ~HandSetup() {
    // The rows go first, since their pointers are stored in the array freed after them.
    for (int row = 0; row < 12; ++row) mapperFreeIfSet(setup.values[row]);
    mapperFree(setup.values);
  }
  DsnSetup setup;
};

// Runs fn while a second thread answers every box titled title; the texts
// of the boxes seen.
// A logon dialog that the connect may show is cancelled.
template <class Fn>
std::vector<std::wstring> answeringBoxes(const wchar_t* title, int button, Fn fn) {
  std::vector<std::wstring> seen;
  std::atomic<bool> done{false};
  {
    windriver::WindowDriverThread driver([&] {
      while (!done) {
        // A timeout of 0 only looks whether the logon dialog is there. The wait for the box is
        // short too, so the loop soon sees that done was set.
        if (HWND logon = windriver::waitForWindow(L"SQL Server Login", 0)) {
          windriver::click(logon, IDCANCEL);
          waitGone(logon);
        }
        HWND box = windriver::waitForWindow(title, 100);
        if (box == nullptr) continue;
        seen.push_back(windriver::messageBoxText(box));
        windriver::click(box, button);
        waitGone(box);
      }
    });
    fn();
    // Must be set before the block closes, because the helper's loop has no other way to end.
    done = true;
  }
  return seen;
}

TEST(TestConnect, CancelledOrRefusedConnectionsEndWithoutAWord) {
  standin().reset();
  HandSetup hand;
  // Compared with the count after each case rather than with zero, so environments that were
  // already open do not disturb the test.
  int envBefore = standin().liveHandles(SQL_HANDLE_ENV);
  struct {
    const char* what;
    void (*arrange)();
  } cases[] = {
      {"logon cancelled", [] { standin().setNextResult("SQLDriverConnectW", SQL_NO_DATA); }},
      {"connection refused without records", [] { standin().failNextAlloc(SQL_HANDLE_DBC); }},
  };
  for (const auto& c : cases) {
    c.arrange();
    // Starts at a value other than the expected 0, so the result has to come from the call.
    int result = -1;
    std::vector<std::wstring> boxes = answeringBoxes(L"Test Connect", IDOK, [&] {
      TestConnect test;
      test.setup = &hand.setup;
      result = runTestConnect(&test);
      releaseTestConnect(&test);
    });
    EXPECT_EQ(result, 0) << c.what;
    EXPECT_TRUE(boxes.empty()) << c.what;
    // The handles made are released on every path.
    EXPECT_EQ(standin().liveHandles(SQL_HANDLE_ENV), envBefore) << c.what;
  }
}

TEST(TestConnect, EveryDiagnosticRecordGetsItsBoxWhicheverButtonIsPressed) {
  standin().reset();
  SQLHANDLE env = nullptr, dbc = nullptr;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, nullptr, &env), SQL_SUCCESS);
  // The ODBC version has to be set before a connection is allocated on the environment; otherwise
  // the allocation is a sequence error.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), SQL_IS_INTEGER);
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
  // The mapper's connection handle points to its own record, and the records are queued on the
  // driver's handle kept inside it.
  void* real = static_cast<HdbcTable*>(dbc)->real;
  standin().queueDiag(real, L"08001", 17, L"first failure");
  standin().queueDiag(real, L"28000", 18456, L"second failure");
  standin().setNextResult("SQLDriverConnectW", SQL_ERROR);
  SQLWCHAR in[] = {'D', 'S', 'N', '=', 'x', 0};
  ASSERT_EQ(SQLDriverConnectW(dbc, nullptr, in, SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT), SQL_ERROR);
  // Each box is answered with Cancel, so a loop that took Cancel as a request to stop would show
  // the first record and fail the count below.
  std::vector<std::wstring> boxes = answeringBoxes(L"Test Connect Error", IDCANCEL, [&] {
    TestConnect test;
    test.environment = env;
    test.connection = dbc;
    showTestConnectErrors(&test);
  });
  // One box per record, in order, Cancel on the first included.
  std::wstring all;
  for (const std::wstring& b : boxes) all += b + L"\n";
  ASSERT_GE(boxes.size(), 2u) << all;
  size_t first = all.find(L"first failure"), second = all.find(L"second failure");
  EXPECT_NE(first, std::wstring::npos) << all;
  EXPECT_NE(second, std::wstring::npos) << all;
  EXPECT_LT(first, second) << all;
  // The connection goes first, because an environment that still has a connection cannot be freed.
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
}

}  // namespace
