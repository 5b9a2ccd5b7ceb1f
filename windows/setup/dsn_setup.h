// The Windows data-source setup: ConfigDSN, the setup record that its
// property pages share, the attribute table, the installer calls, the pages
// and Test Connect.
#pragma once

#include <windows.h>
#include <odbcinst.h>

#include <string>

#include "util/base/wy_error.h"
#include "windows/lib/win_dialogs.h"

// Control types of the attribute table.
enum : DWORD {
  kSetupText = 0,        // text field
  kSetupCheck10 = 2,     // check box stored as "1" / "0"
  kSetupHidden = 5,      // no control (translator rows)
  kSetupCheckYesNo = 7,  // check box stored as "Yes" / "No"
};

struct SetupAttribute {
  const char* key;  // value name in the data source's section
  WORD control;
  DWORD type;
  const char* setValue;
  const char* defaultValue;  // also the value when cleared
  WORD maxLength;            // edit limit of a text control
  const char* alias;         // short key of connection strings
};
extern const SetupAttribute SetupAttributes[12];

struct SetupSheet;

// Flags of DsnSetup.
enum : unsigned {
  kSetupHoldsResources = 1u << 0,
  kSetupListInstalled = 1u << 1,
  kSetupPrivateTable = 1u << 3,
  kSetupOwnsList = 1u << 4,
};

struct DsnSetup {
  HWND parent = nullptr;
  WORD request = 0;
  const char* driver = nullptr;      // the driver's section of ODBCINST.INI
  const char* attributes = nullptr;  // the installer's list
  const SetupAttribute* table = SetupAttributes;
  WORD rowCount = 12;
  char** values = nullptr;  // one heap string per row, null when none
  char* oldName = nullptr;
  char* newName = nullptr;
  SetupSheet* sheet = nullptr;
  // Where OK delivers the connection string of a file data source, and the
  // string this call stored there (the only one it may release).
  char** outputAddress = nullptr;
  char* storedOutput = nullptr;
  WyErrorList* errors = nullptr;
  unsigned flags = 0;
  SetupAttribute* privateTable = nullptr;
  char* ownedList = nullptr;
  std::string* list = nullptr;  // the measured list, "()" entry cut
};

// The ODBC installer's entries the setup uses (8-bit forms), bound on the
// first call; a missing DLL or entry makes the calls answer FALSE.
struct SetupInstallerApi {
  HMODULE module;
  BOOL(WINAPI* validDSN)(LPCSTR);
  BOOL(WINAPI* writeDSNToIni)(LPCSTR, LPCSTR);
  BOOL(WINAPI* removeDSNFromIni)(LPCSTR);
  int(WINAPI* getPrivateProfileString)(LPCSTR, LPCSTR, LPCSTR, LPSTR, int, LPCSTR);
  BOOL(WINAPI* writePrivateProfileString)(LPCSTR, LPCSTR, LPCSTR, LPCSTR);
  BOOL(WINAPI* readFileDSN)(LPCSTR, LPCSTR, LPCSTR, LPSTR, WORD, WORD*);
  BOOL(WINAPI* getTranslator)(HWND, LPSTR, WORD, WORD*, LPSTR, WORD, WORD*, DWORD*);
};
const SetupInstallerApi& setupInstaller();
BOOL installerValidDSN(const char* name);
BOOL installerWriteDSNToIni(const char* name, const char* driver);
BOOL installerRemoveDSNFromIni(const char* name);
BOOL installerWriteString(const char* section, const char* key, const char* value);
// The value of key in section of ODBC.INI, of any length the installer
// holds (read again with a larger buffer while it does not fit).
enum : int { kValueFound = 0, kValueMissing = 1, kValueUnreadable = 2 };
int installerReadValue(const char* section, const char* key, std::string* out);

extern "C" BOOL WINAPI ConfigDSN(HWND parent, WORD request, LPCSTR driver, LPCSTR attributes);

int loadDsnSetup(DsnSetup* setup, int* showPages);
void releaseDsnSetup(DsnSetup* setup);
int fillSetupControls(HWND window, DsnSetup* setup);
int readSetupControls(HWND window, DsnSetup* setup);
int writeDsnSetup(DsnSetup* setup);
int applyDsnSetup(HWND window, DsnSetup* setup);
int selectTranslator(HWND window, DsnSetup* setup);
// Replaces the value of row (a copy of text; null clears it): 0, or 1 when
// the copy could not be made.
int setSetupValue(DsnSetup* setup, int row, const char* text);

// ---- the property sheet ----

struct SetupSheet {
  SheetState sheet;
  SheetPage pages[3];
  wchar_t titles[3][128];
  volatile int pageValid;
  HWND generalPage;
  AnimationBlock animation;
  int animationIcons;  // 1 when the About page chose its icons
};
INT_PTR CALLBACK generalPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK advancedPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK aboutPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam);
// Shows the sheet for the record: 0 when it ended with a positive result,
// 1 otherwise.
int runSetupSheet(DsnSetup* setup);
void fillAboutPage(HWND page, DsnSetup* setup);
// 1 while a Test Connect runs.
extern volatile int TestConnectRunning;

// Help: the root is "HelpRootDirectory" of the driver's ODBCINST.INI
// section. The help kit is a seam (null: none), given "File:///" and the
// root, the context and the topic; without a root or a kit, messages 1526
// and 1525 show in a box.
using SetupHelpKit = void (*)(const char* url, const char* context, const char* topic);
extern SetupHelpKit SetupHelpDisplay;
void wyDisplayHelp(const char* driver, const char* topic);

// The logon dialog's help: "marlhelp.hlp" beside the mapper's module, by
// its absolute path, through the shell's "open" verb (a seam the tests
// record). 0, or 1 when the module's path cannot be read.
using SetupShellOpenSeam = void (*)(HWND owner, const wchar_t* path);
extern SetupShellOpenSeam SetupShellOpen;
int openHelpFile(HWND owner);

// ---- Test Connect ----

// One Test Connect: the record under test, the owner of its boxes, the
// mapper's environment and connection handles, the connection string.
enum : unsigned { kTestUseAliases = 1u << 1 };
struct TestConnect {
  DsnSetup* setup = nullptr;
  HWND owner = nullptr;
  void* environment = nullptr;
  void* connection = nullptr;
  char* connectString = nullptr;
  unsigned flags = kTestUseAliases;
};
int buildTestConnectString(TestConnect* test);
void showTestConnectErrors(TestConnect* test);
int runTestConnect(TestConnect* test);
void releaseTestConnect(TestConnect* test);
// The Test Connect command of the pages (326).
void testConnectCommand(HWND page, DsnSetup* setup);
