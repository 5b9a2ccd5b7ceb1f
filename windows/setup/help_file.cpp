// The logon dialog's help file, "marlhelp.hlp", opened with the shell's
// "open" verb by its absolute path beside the mapper's module (a relative
// name would be looked for in whatever the current directory is).
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "windows/lib/win_layer.h"
#include "windows/setup/dsn_setup.h"

namespace {
void shellOpen(HWND owner, const wchar_t* path) {
  ShellExecuteW(owner, L"open", path, nullptr, nullptr, SW_SHOWNORMAL);
}
}  // namespace

SetupShellOpenSeam SetupShellOpen = shellOpen;

int openHelpFile(HWND owner) {
  wchar_t directory[MAX_PATH + 1], file[MAX_PATH + 1];
  if (splitModulePath(MapperInstance, directory, MAX_PATH + 1, file, MAX_PATH + 1)) return 1;
  std::wstring path = std::wstring(directory) + L"marlhelp.hlp";
  SetupShellOpen(owner, path.c_str());
  return 0;
}
