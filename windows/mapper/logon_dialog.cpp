// The logon dialog (template 12 of the resource library): shows the values
// of a LogonFields record and stores them back on OK.
#include <cwchar>
#include <string>

#include "windows/lib/win_dialogs.h"
#include "windows/lib/win_layer.h"
#include "windows/mapper/connect.h"

namespace {

// Runs the logon dialog over a LogonFields record that the caller passes as the dialog's init
// parameter. WM_INITDIALOG copies the entries into their controls and keeps the record's address
// as a window property, where later commands find it. OK writes the controls back into the
// entries, Cancel leaves them alone, and both end through finish, which stores the outcome in the
// record.
constexpr int kTrusted = 324, kUser = 308, kPassword = 300, kHelp = 9;
constexpr int kTextLimit = 1023;
// IDC_WAIT and IDC_ARROW as UTF-16 resource names.
const LPCWSTR kWaitCursor = MAKEINTRESOURCEW(32514);
const LPCWSTR kArrowCursor = MAKEINTRESOURCEW(32512);

// Only the first letter counts: "yes" and "Y" are a yes, while "true", "1" and an empty value are
// not.
bool saysYes(const SecretWide& v) { return !v.empty() && (v[0] == L'Y' || v[0] == L'y'); }

void enableCredentials(HWND dialog, bool enable) {
  EnableWindow(GetDlgItem(dialog, kUser), enable);
  EnableWindow(GetDlgItem(dialog, kPassword), enable);
}

SecretWide controlText(HWND dialog, int id) {
  wchar_t buffer[kTextLimit + 1] = {};
  int n = GetDlgItemTextW(dialog, id, buffer, kTextLimit + 1);
  // The length is forced into 0 to 1023, so the copy stays inside the buffer whatever was
  // returned.
  SecretWide text(buffer, static_cast<size_t>(n < 0 ? 0 : n > kTextLimit ? kTextLimit : n));
  // The text may be the password, so the stack copy is wiped before returning.
  SecureZeroMemory(buffer, sizeof buffer);
  return text;
}

void openHelpBesideTheModule(HWND owner, const wchar_t* path) {
  HMODULE shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (shell == nullptr) return;
  using Execute = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
  auto execute = reinterpret_cast<Execute>(reinterpret_cast<void*>(GetProcAddress(shell, "ShellExecuteW")));
  if (execute != nullptr) execute(owner, L"open", path, nullptr, nullptr, SW_SHOWNORMAL);
  FreeLibrary(shell);
}

// The help file's absolute path: the mapper's directory, never a name the
// shell would look up in the current directory.
std::wstring helpPath() {
  wchar_t directory[MAX_PATH + 1] = {}, file[MAX_PATH + 1] = {};
  // An empty result tells the caller to open nothing. The file name is appended directly, so the
  // directory must end in its separator.
  if (splitModulePath(MapperInstance, directory, MAX_PATH + 1, file, MAX_PATH + 1) != 0) return std::wstring();
  return std::wstring(directory) + L"marlhelp.hlp";
}

void finish(HWND dialog, LogonFields* fields, WORD result) {
  fields->result = result;
  SetCursor(LoadCursorW(nullptr, kWaitCursor));
  // With the property gone, a command that still arrives finds no record and is ignored. EndDialog
  // gets 1 for OK and Cancel alike, so the outcome must be read from fields->result: 1 or 2.
  removeWindowHandleProp(dialog);
  EndDialog(dialog, 1);
}

}  // namespace

void (*logonHelpOpen)(HWND owner, const wchar_t* path) = openHelpBesideTheModule;

INT_PTR CALLBACK logonDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      auto* fields = reinterpret_cast<LogonFields*>(lParam);
      centerWindow(dialog);
      SetCursor(LoadCursorW(nullptr, kArrowCursor));
      setWindowHandleProp(dialog, fields);
      for (const LogonEntry& e : fields->entries) {
        if (e.control == kTrusted) {
          bool yes = saysYes(e.value);
          CheckDlgButton(dialog, kTrusted, yes ? BST_CHECKED : BST_UNCHECKED);
          if (yes) enableCredentials(dialog, false);
        } else {
          SetDlgItemTextW(dialog, e.control, e.value.c_str());
        }
      }
      SetFocus(GetDlgItem(dialog, kPassword));
      return FALSE;  // the focus is set
    }
    case WM_COMMAND: {
      auto* fields = static_cast<LogonFields*>(getWindowHandleProp(dialog));
      if (fields == nullptr) return FALSE;
      switch (LOWORD(wParam)) {
        case IDOK:
          SetCursor(LoadCursorW(nullptr, kWaitCursor));
          EnableWindow(GetDlgItem(dialog, IDOK), FALSE);
          EnableWindow(GetDlgItem(dialog, IDCANCEL), FALSE);
          EnableWindow(GetDlgItem(dialog, kHelp), FALSE);
          for (LogonEntry& e : fields->entries) {
            if (e.control == kTrusted) {
              bool ticked = IsDlgButtonChecked(dialog, kTrusted) == BST_CHECKED;
              // The value is rewritten only when its meaning changes: "y" stays "y" while ticked,
              // an empty value stays empty while unticked, and "Yes" becomes "No" once the tick is
              // removed.
              if (ticked != saysYes(e.value)) e.value = ticked ? L"Yes" : L"No";
            } else {
              // Disabled user and password boxes are read back too.
              e.value = controlText(dialog, e.control);
            }
          }
          finish(dialog, fields, 1);
          return TRUE;
        case IDCANCEL:
          finish(dialog, fields, 2);
          return TRUE;
        case kHelp: {
          std::wstring path = helpPath();
          if (!path.empty() && logonHelpOpen != nullptr) logonHelpOpen(dialog, path.c_str());
          return TRUE;
        }
        case kTrusted:
          if (HIWORD(wParam) == BN_CLICKED)
            enableCredentials(dialog, IsDlgButtonChecked(dialog, kTrusted) != BST_CHECKED);
          return TRUE;
        default:
          return FALSE;
      }
    }
    default:
      return FALSE;
  }
}
