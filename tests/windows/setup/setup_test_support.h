// Helpers of the setup tests: the drivers registered for them, registry
// reads of data sources, and the property sheet driven from a second
// thread.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <string>

#include "dm/mapper_dm.h"
#include "win_test_support.h"
#include "window_driver.h"

namespace setuptest {

// Driver sections: the mapper itself, one with a help root, one whose file
// name is not the mapper's.
constexpr char kDriver[] = "Marl Setup Test";
constexpr char kHelpDriver[] = "Marl Setup Help Test";
constexpr char kOtherDriver[] = "Other Setup Test";
constexpr wchar_t kSheetTitle[] = L"SQL Server Data Source Setup";

inline std::string mapperPath() {
  std::wstring w = mapperDirectory() + L"marl27.dll";
  return std::string(w.begin(), w.end());
}

inline void setValue(HKEY root, const std::string& key, const char* name, const std::string& value) {
  HKEY h = nullptr;
  if (RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr) != ERROR_SUCCESS) return;
  RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>(value.size() + 1));
  RegCloseKey(h);
}

inline void registerDriver(const char* name, const std::string& file, const char* helpRoot) {
  std::string key = std::string("Software\\ODBC\\ODBCINST.INI\\") + name;
  setValue(HKEY_LOCAL_MACHINE, key, "Driver", file);
  setValue(HKEY_LOCAL_MACHINE, key, "Setup", file);
  if (helpRoot) setValue(HKEY_LOCAL_MACHINE, key, "HelpRootDirectory", helpRoot);
}

inline void deleteDsn(const std::string& name) {
  std::string key = "Software\\ODBC\\ODBC.INI\\" + name;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    RegDeleteTreeA(root, key.c_str());
    RegDeleteKeyA(root, key.c_str());
  }
}

inline bool dsnExists(const std::string& name, HKEY root = HKEY_CURRENT_USER) {
  HKEY h = nullptr;
  if (RegOpenKeyExA(root, ("Software\\ODBC\\ODBC.INI\\" + name).c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
    return false;
  RegCloseKey(h);
  return true;
}

// The value, or "<missing>".
inline std::string dsnValue(const std::string& name, const char* key, HKEY root = HKEY_CURRENT_USER) {
  char buffer[4096];
  DWORD size = sizeof buffer;
  if (RegGetValueA(root, ("Software\\ODBC\\ODBC.INI\\" + name).c_str(), key, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
      ERROR_SUCCESS)
    return "<missing>";
  return buffer;
}

// The installer list form of entries.
inline std::string attributes(std::initializer_list<std::string> entries) {
  std::string s;
  for (const std::string& e : entries) s += e + '\0';
  s += '\0';
  return s;
}

// Messages to the sheet go through the window driver, which bounds them.
inline HWND currentPage(HWND sheet) {
  return reinterpret_cast<HWND>(windriver::send(sheet, PSM_GETCURRENTPAGEHWND, 0, 0, "PSM_GETCURRENTPAGEHWND"));
}
inline HWND selectPage(HWND sheet, int index) {
  windriver::send(sheet, PSM_SETCURSEL, index, 0, "PSM_SETCURSEL");
  return currentPage(sheet);
}
// Posts a command to a window (for commands that open a modal box).
inline void post(HWND window, int id) { PostMessageW(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }
inline void send(HWND window, int id) {
  windriver::send(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0, "WM_COMMAND");
}
inline void check(HWND page, int id, bool on) {
  windriver::send(GetDlgItem(page, id), BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0, "BM_SETCHECK");
  windriver::send(page, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(page, id)),
                  "WM_COMMAND");
}
// Waits until a closed modal window is destroyed (bounded; running out
// fails the test). Hidden is not enough: a dialog or message box is hidden
// while its thread is still inside its modal loop, where a message sent to
// the sheet would be handled before the caller of the box has seen the
// result (an OK refused by the box's caller must not let a page go first).
inline bool waitGone(HWND window, DWORD timeoutMs = 10000) {
  DWORD start = GetTickCount();
  while (IsWindow(window)) {
    if (GetTickCount() - start > timeoutMs) {
      windriver::fail("a closed window was not destroyed in " + std::to_string(timeoutMs / 1000) + " s");
      return false;
    }
    Sleep(20);
  }
  return true;
}

}  // namespace setuptest
