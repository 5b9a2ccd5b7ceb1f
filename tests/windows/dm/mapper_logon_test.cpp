// The connect path from inside: the installer's configuration modes (an
// installer of the tests' own stands in, since wine's reads user data
// sources in every mode), the logon defaults and the logon dialog.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "tests/windows/standin/standin_api.h"
#include "tests/windows/window_driver.h"
#include "windows/lib/win_dialogs.h"
#include "windows/lib/win_layer.h"
#include "windows/mapper/connect.h"

namespace {

// ---- an installer with modes ----

using Section = std::map<std::wstring, std::wstring>;
// The two stores map a section name to its keys and values. They are global because the installer
// functions are plain callbacks with no context argument.
std::map<std::wstring, Section> gUser, gSystem;
// As fakeGet reads it, 2 means the system store only, 0 the user store and then the system store,
// and any other value the user store only.
WORD gMode = 0;

const Section* sectionIn(std::map<std::wstring, Section>& store, const wchar_t* name) {
  auto it = store.find(name);
  return it == store.end() ? nullptr : &it->second;
}

int WINAPI fakeGet(LPCWSTR section, LPCWSTR key, LPCWSTR fallback, LPWSTR out, int size, LPCWSTR) {
  const Section* s = gMode == 2 ? sectionIn(gSystem, section) : sectionIn(gUser, section);
  // In mode 0 the fallback works by section, not by key: once the user store has the section, a
  // key missing there yields the default even if the system store has it.
  if (s == nullptr && gMode == 0) s = sectionIn(gSystem, section);
  std::wstring v = fallback;
  if (s) {
    auto it = s->find(key);
    if (it != s->end()) v = it->second;
  }
  // The copy is cut to size - 1 characters and terminated, and the returned length is that of the
  // cut text.
  lstrcpynW(out, v.c_str(), size);
  return lstrlenW(out);
}
BOOL WINAPI fakeGetMode(WORD* mode) {
  *mode = gMode;
  return TRUE;
}
BOOL WINAPI fakeSetMode(WORD mode) {
  gMode = mode;
  return TRUE;
}

class FakeInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = InstallerApi;
    // Everything is cleared before three functions are set, so no pointer from a really loaded
    // installer is left in the table.
    InstallerApi = {};
    InstallerApi.module = GetModuleHandleW(nullptr);  // bound: nothing is loaded
    InstallerApi.getPrivateProfileStringW = fakeGet;
    InstallerApi.getConfigMode = fakeGetMode;
    InstallerApi.setConfigMode = fakeSetMode;
    gUser.clear();
    gSystem.clear();
    gMode = 0;
  }
  void TearDown() override { InstallerApi = saved; }
  InstallerProfileApi saved{};
};

// wchar_t has 16 bits on Windows, so the text can be taken as UTF-16 without conversion.
std::u16string u(const wchar_t* t) { return std::u16string(reinterpret_cast<const char16_t*>(t)); }

TEST_F(FakeInstaller, MapperOptionsFromTheModeWhereTheDataSourceIs) {
  gUser[L"both"] = {{L"Driver", L"d"}, {L"PadVarbinary", L"1"}};
  gSystem[L"both"] = {{L"Driver", L"d"}, {L"PadVarbinary", L"2"}};
  gSystem[L"sys"] = {{L"Driver", L"d"}, {L"PadVarbinary", L"3"}, {L"ReportMSDriverName", L"1"}};
  // "both" is in the two stores and must give the user's 1, not 2. "sys" is found only in the
  // system store and gives 3. In the last case PV=9 in the string beats the stored 3, while the
  // driver name option still comes from the data source.
  struct {
    const wchar_t* text;
    int padVarbinary;
    int driverName;
  } cases[] = {{L"DSN=both;UID=x", 1, 0}, {L"DSN=sys;UID=x", 3, 1}, {L"DSN=nowhere", 0, 0},
               {L"DSN=sys;PV=9", 9, 1}};
  for (const auto& c : cases) {
    HdbcTable dbc(nullptr);
    // The odd starting value shows that the option is really written: "nowhere" must end at 0, not
    // at 77.
    dbc.options.padVarbinary = 77;
    SQLWCHAR* out = nullptr;
    ASSERT_EQ(0, parseMapperConnectString(&dbc, reinterpret_cast<const SQLWCHAR*>(c.text), SQL_NTS, &out)) << c.text;
    EXPECT_EQ(c.padVarbinary, dbc.options.padVarbinary) << c.text;
    EXPECT_EQ(c.driverName, dbc.options.reportMSDriverName) << c.text;
    EXPECT_EQ(0, gMode) << "the mode is restored";
    // The string handed out belongs to the caller and is released with free.
    std::free(out);
  }
}

TEST_F(FakeInstaller, LogonDefaultsFromTheStringThenUserThenSystem) {
  // The user section has a server but no database, so "DSN=d" must take user_server from one store
  // and sys_db from the other. Mode 0 of the fake cannot give that, as it stops at the user
  // section; the stores have to be asked one by one.
  gUser[L"d"] = {{L"Driver", L"x"}, {L"Server", L"user_server"}};
  gSystem[L"d"] = {{L"Driver", L"x"}, {L"Server", L"sys_server"}, {L"LastUser", L"sys_last"},
                   {L"Database", L"sys_db"}, {L"Trusted_Connection", L"Yes"}};
  // UID falls back to the stored LastUser. In the third case Database wins over DB when both are
  // given. The fourth has no DSN, so the stores add nothing and DB alone fills the database field.
  struct {
    const wchar_t* text;
    const wchar_t* values[5];  // Server, Trusted_Connection, UID, PWD, Database
  } cases[] = {
      {L"DSN=d", {L"user_server", L"Yes", L"sys_last", L"", L"sys_db"}},
      {L"DSN=d;UID=me;Server=s;Trusted_Connection=no", {L"s", L"no", L"me", L"", L"sys_db"}},
      {L"UID=a;DSN=d;Database=db1;DB=db2", {L"user_server", L"Yes", L"a", L"", L"db1"}},
      {L"Server=s;DB=db2", {L"s", L"", L"", L"", L"db2"}},
  };
  for (const auto& c : cases) {
    mapper::ConnAttributes a;
    ASSERT_EQ(0, a.parse(u(c.text), nullptr));
    LogonFields f;
    loadLogonDefaults(&f, a);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(std::wstring(c.values[i]), f.entries[i].value.c_str()) << c.text << " " << i;
    EXPECT_EQ(0, gMode);
  }
}

TEST(LogonRebuild, DbGoesUidAndPwdAlwaysPresent) {
  LogonFields f;
  f.entries[0].value = L"s2";          // Server differs: replaced
  f.entries[2].value = L"";            // UID empty: still written
  f.entries[3].value = L"a;b";         // PWD braced
  f.entries[4].value = L"db";
  mapper::ConnAttributes a;
  ASSERT_EQ(0, a.parse(u"DSN=x;server=s1;DB=old", nullptr));
  // The server keeps its place and its lower-case key and only its value changes. DB is dropped,
  // and the missing keys follow at the end. The password gets braces because its semicolon would
  // otherwise end the value. The empty Trusted_Connection entry is not written.
  EXPECT_EQ(u"DSN=x;server=s2;UID=;PWD={a;b};Database=db", rebuildConnectString(f, a));
}

// ---- the dialog ----

class LogonDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    ResourceModule = LoadLibraryExW(L"marl27R.DLL", nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, ResourceModule);
  }
  void TearDown() override {
    FreeLibrary(ResourceModule);
    ResourceModule = nullptr;
  }
  // Shows the dialog over the record; steps run on a driver thread.
  void run(LogonFields* fields, std::function<void(HWND)> steps) {
    // The modal dialog blocks this thread until it closes, so another one has to operate it. It is
    // started first, to be waiting when the window appears. The steps must end by closing the
    // dialog, or run() does not return.
    windriver::WindowDriverThread driver([steps] {
      HWND dialog = windriver::waitForWindow(L"SQL Server Login");
      if (dialog) steps(dialog);
    });
    // The record travels as the dialog's LPARAM, so the dialog procedure works directly on the
    // caller's fields.
    ASSERT_EQ(0, runModalDialog(nullptr, 12, logonDialogProc, reinterpret_cast<LPARAM>(fields)));
  }
  static bool enabled(HWND d, int id) { return IsWindowEnabled(GetDlgItem(d, id)) != FALSE; }
  static LRESULT checked(HWND d) { return windriver::send(GetDlgItem(d, 324), BM_GETCHECK, 0, 0, "BM_GETCHECK"); }
};

TEST_F(LogonDialog, TrustedYesStaysUntouchedClearedBecomesNo) {
  LogonFields f;
  f.entries[1].value = L"yes";
  f.entries[2].value = L"user";
  bool disabledAtStart = false;
  run(&f, [&](HWND d) {
    // The state is noted while the dialog is open and checked after run(), when the controls no
    // longer exist.
    disabledAtStart = checked(d) == BST_CHECKED && !enabled(d, 308) && !enabled(d, 300);
    windriver::click(d, IDOK);
  });
  EXPECT_TRUE(disabledAtStart);
  EXPECT_EQ(1, f.result);
  // The box was not touched, so the value keeps its own spelling instead of becoming "Yes". The
  // user name survives although its controls were disabled.
  EXPECT_EQ(L"yes", f.entries[1].value);
  EXPECT_EQ(L"user", f.entries[2].value);

  bool enabledAfterClear = false;
  // The same record is used again: it still says "yes", so the box starts ticked and one click
  // clears it.
  run(&f, [&](HWND d) {
    windriver::click(d, 324);
    enabledAfterClear = checked(d) == BST_UNCHECKED && enabled(d, 308) && enabled(d, 300);
    windriver::click(d, IDOK);
  });
  EXPECT_TRUE(enabledAfterClear);
  EXPECT_EQ(L"No", f.entries[1].value);

  // An empty value ticked becomes "Yes"; cancel stores nothing.
  f.entries[1].value = L"";
  run(&f, [&](HWND d) {
    windriver::click(d, 324);
    windriver::click(d, IDOK);
  });
  EXPECT_EQ(L"Yes", f.entries[1].value);
  f.entries[0].value = L"before";
  run(&f, [&](HWND d) {
    windriver::setText(d, 304, L"after");
    windriver::click(d, IDCANCEL);
  });
  // The result is the identifier of the closing button: IDOK is 1 and IDCANCEL is 2.
  EXPECT_EQ(2, f.result);
  EXPECT_EQ(L"before", f.entries[0].value);
}

TEST_F(LogonDialog, TextsAreCutTo1023Characters) {
  LogonFields f;
  f.entries[0].value.assign(2000, L's');
  // The second character lies outside the Western ANSI code pages, so it survives only if the text
  // stays UTF-16 on its way through the control.
  f.entries[3].value = L"p\x4E2D";
  run(&f, [](HWND d) { windriver::click(d, IDOK); });
  // Comparing through c_str() stops at the first terminator, so the check concerns the text and
  // not the string object's size.
  EXPECT_EQ(std::wstring(1023, L's'), f.entries[0].value.c_str());
  EXPECT_EQ(L"p\x4E2D", f.entries[3].value);
}

// A window as the rows of a 24-bit bottom-up bitmap.
std::string capture(HWND window, BITMAPINFOHEADER* info) {
  RECT r;
  // An empty result means that there is no picture; saveWindowBitmap does not accept it as
  // settled.
  if (!GetWindowRect(window, &r)) return std::string();
  int w = r.right - r.left, h = r.bottom - r.top;
  // The window's own surface (frame included), not the desktop's.
  HDC screen = GetWindowDC(window);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, w, h, screen, 0, 0, SRCCOPY);
  // The bitmap must be out of the device context before GetDIBits reads it, and before it is
  // deleted.
  SelectObject(memory, old);
  *info = BITMAPINFOHEADER{};
  info->biSize = sizeof *info;
  info->biWidth = w;
  // A positive height asks for rows from the bottom up, the usual order in a BMP file.
  info->biHeight = h;
  info->biPlanes = 1;
  info->biBitCount = 24;
  info->biCompression = BI_RGB;
  // Bitmap rows are padded to a multiple of four bytes: a width of 101 needs 303 bytes, and (303 +
  // 3) & ~3 gives 304.
  DWORD row = static_cast<DWORD>((w * 3 + 3) & ~3);
  std::string pixels(row * static_cast<DWORD>(h), '\0');
  // The bare header can pass as a BITMAPINFO because an uncompressed 24-bit bitmap has no colour
  // table.
  GetDIBits(memory, bitmap, 0, static_cast<UINT>(h), pixels.data(), reinterpret_cast<BITMAPINFO*>(info),
            DIB_RGB_COLORS);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(window, screen);
  return pixels;
}

// Writes the window as a BMP file once its picture has settled (two
// captures alike: the controls paint one after another).
bool saveWindowBitmap(HWND window, const wchar_t* path) {
  BITMAPINFOHEADER info{};
  std::string last = capture(window, &info), now;
  // The wait lasts about five seconds at most (50 * 100 ms). If no two captures agree by then, the
  // last one is used.
  for (int i = 0; i < 50; ++i) {
    Sleep(100);
    now = capture(window, &info);
    if (now == last && !now.empty()) break;
    last = now;
  }
  BITMAPFILEHEADER file{};
  // Stored low byte first, this gives the letters "BM" that open a bitmap file.
  file.bfType = 0x4D42;
  // The pixels follow the two headers directly: 14 + 40 = 54 bytes.
  file.bfOffBits = sizeof file + sizeof info;
  file.bfSize = file.bfOffBits + static_cast<DWORD>(now.size());
  HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  bool ok = !now.empty() && WriteFile(f, &file, sizeof file, &n, nullptr) &&
            WriteFile(f, &info, sizeof info, &n, nullptr) &&
            WriteFile(f, now.data(), static_cast<DWORD>(now.size()), &n, nullptr);
  CloseHandle(f);
  return ok;
}

// The dialog as a user sees it, kept beside the build's other artifacts
// (turned into PNG by the ctest case that follows this one).
TEST_F(LogonDialog, ScreenshotOfAFilledDialog) {
  LogonFields f;
  f.entries[0].value = L"sqlhost\\sales";
  f.entries[2].value = L"marl";
  f.entries[3].value = L"secret";
  f.entries[4].value = L"orders";
  // The result is ignored because the directory may exist already. If it really could not be made,
  // creating the file fails and saved stays false.
  CreateDirectoryW(L"..\\artifacts", nullptr);
  bool saved = false;
  run(&f, [&](HWND d) {
    // Forces the dialog and its controls to paint now, so that the first capture does not wait for
    // idle-time painting.
    RedrawWindow(d, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    saved = saveWindowBitmap(d, L"..\\artifacts\\logon_dialog.bmp");
    windriver::click(d, IDCANCEL);
  });
  EXPECT_TRUE(saved);
}

std::wstring gHelpPath;
void recordHelp(HWND, const wchar_t* path) { gHelpPath = path; }

TEST_F(LogonDialog, HelpOpensTheFileBesideTheModuleByAbsolutePath) {
  // The opener is a global function pointer, so it is put back afterwards for the other tests.
  auto saved = logonHelpOpen;
  logonHelpOpen = recordHelp;
  LogonFields f;
  run(&f, [](HWND d) {
    // Control 9 is the standard IDHELP button. Help leaves the dialog open, so Cancel has to close
    // it.
    windriver::click(d, 9);
    windriver::click(d, IDCANCEL);
  });
  logonHelpOpen = saved;
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(MapperInstance, exe, MAX_PATH);
  std::wstring dir(exe);
  // The + 1 keeps the backslash: Z:\b\t.exe gives Z:\b\, ready for the file name.
  dir = dir.substr(0, dir.find_last_of(L'\\') + 1);
  EXPECT_EQ(dir + L"marlhelp.hlp", gHelpPath);
}

// A resource library without template 12: the connect fails with the
// mapper's own record and the platform driver is never asked.
TEST(LogonWithoutTemplate, ConnectFailsWithoutAskingThePlatform) {
  ASSERT_EQ(1, loadRealDriver()) << "the stand-in SQLSRV32.DLL is not installed";
  auto callCount = reinterpret_cast<StandinCallCount>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"SQLSRV32.DLL"), "standinCallCount")));
  ASSERT_NE(nullptr, callCount);
  ResourceModule = LoadLibraryExW(L"type_groups.dll", nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(nullptr, ResourceModule);
  SQLHANDLE env = nullptr, dbc = nullptr;
  ASSERT_EQ(SQL_SUCCESS, ::SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env));
  ASSERT_EQ(SQL_SUCCESS, ::SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc));
  int before = callCount("SQLDriverConnectW");
  EXPECT_EQ(SQL_ERROR, ::SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(const_cast<wchar_t*>(L"Server=s")),
                                           SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_PROMPT));
  EXPECT_EQ(before, callCount("SQLDriverConnectW"));
  SQLWCHAR text[128] = {};
  ASSERT_EQ(SQL_SUCCESS, ::SQLGetDiagRecW(SQL_HANDLE_DBC, dbc, 1, nullptr, nullptr, text, 128, nullptr));
  // Position 0 means that the text starts with the mapper's prefix; a missing prefix would give
  // npos and fail.
  EXPECT_EQ(0, std::wstring(reinterpret_cast<wchar_t*>(text)).find(L"[Velmark][ODBC Marlwire Driver]"));
  ::SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  ::SQLFreeHandle(SQL_HANDLE_ENV, env);
  FreeLibrary(ResourceModule);
  ResourceModule = nullptr;
}

// Test Connect's ANSI entry: the string reaches the platform driver as
// UTF-16, through the mapper's own SQLDriverConnectW (options taken out).
TEST(ConnectAnsi, ConvertedAndPassedOnWithoutAnOutputString) {
  ASSERT_EQ(1, loadRealDriver()) << "the stand-in SQLSRV32.DLL is not installed";
  auto lastCall = reinterpret_cast<StandinLastCall>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"SQLSRV32.DLL"), "standinLastCall")));
  ASSERT_NE(nullptr, lastCall);
  SQLHANDLE env = nullptr, dbc = nullptr;
  ASSERT_EQ(SQL_SUCCESS, ::SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env));
  ASSERT_EQ(SQL_SUCCESS, ::SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc));
  const char text[] = "Server=s;PV=1;UID=u;PWD={a;b}";
  SQLSMALLINT outLength = -1;
  SQLWCHAR out[64];
  // The length leaves out the literal's terminator. An output buffer is offered here, yet the
  // checks below expect a null one to reach the platform driver, with the caller's length pointer
  // passed on unchanged.
  EXPECT_EQ(SQL_SUCCESS, driverConnectAnsi(dbc, nullptr, text, static_cast<int>(sizeof text - 1), out, 64, &outLength,
                                           SQL_DRIVER_NOPROMPT));
  StandinCall c{};
  ASSERT_EQ(1, lastCall("SQLDriverConnectW", &c));
  // PV=1 is gone from the string and turns up as padVarbinary below. The braced password,
  // semicolon included, is passed on as one value.
  EXPECT_EQ(L"Server=s;UID=u;PWD={a;b}", std::wstring(c.text));
  EXPECT_EQ(0, c.args[1]) << "no output buffer";
  EXPECT_EQ(reinterpret_cast<long long>(&outLength), c.args[3]);
  // The connection handle is the address of the mapper's own object, so the option can be read
  // straight from it.
  EXPECT_EQ(1, static_cast<HdbcTable*>(dbc)->options.padVarbinary);
  ::SQLDisconnect(dbc);
  ::SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  ::SQLFreeHandle(SQL_HANDLE_ENV, env);
}

}  // namespace
