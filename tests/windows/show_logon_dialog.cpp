// Shows the logon dialog (template 12) of the resource library for a test
// driven from outside through X (xdotool): prints the login typed into it
// when OK is pressed, and exits 0 for OK, 1 for Cancel, 2 when the dialog
// could not be shown.
#include <windows.h>

#include <cstdio>

#include "windows/lib/win_dialogs.h"
#include "windows/lib/win_layer.h"

namespace {
wchar_t login[64];

INT_PTR CALLBACK procedure(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      SetWindowTextW(dialog, L"W0 Logon Test");
      centerWindow(dialog);
      SetFocus(GetDlgItem(dialog, 308));  // the login field takes the typing
      return FALSE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        GetDlgItemTextW(dialog, 308, login, 64);
        EndDialog(dialog, LOWORD(wParam));
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}
}  // namespace

int main() {
  wchar_t path[MAX_PATH + 1];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  path[n] = 0;
  *(wcsrchr(path, L'\\') + 1) = 0;
  wcscat(path, L"marl27.dll");
  MapperInstance = LoadLibraryW(path);
  if (acquireResourceModule() != 0) return 2;
  INT_PTR r = DialogBoxParamW(ResourceModule, MAKEINTRESOURCEW(12), nullptr, procedure, 0);
  releaseResourceModule();
  if (r == IDOK) {
    std::printf("login=%ls\n", login);
    return 0;
  }
  return r == IDCANCEL ? 1 : 2;
}
