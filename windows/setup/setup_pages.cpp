// The setup's property sheet: the General, Advanced and About pages, the
// page-valid flag that lets the sheet close or holds it open, the
// "&Test Connect" button, help and the About page's driver information.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "util/base/ram_alloc.h"
#include "util/base/wy_error.h"
#include "windows/lib/win_layer.h"
#include "windows/mapper/mapper.h"
#include "windows/setup/dsn_setup.h"

// Shows a three-page property sheet over one DsnSetup record and turns its notifications into
// reads and writes of that record. runSetupSheet allocates the shared SetupSheet, hangs it on the
// record and hands the record to each page, which keeps it as a window property. Controls are
// filled from the record when a page is created; on apply, the Advanced page only reads its
// controls back, while the General page's IDOK command also writes the data source. The outcome
// travels in pageValid: zero makes the General and Advanced pages refuse to be left or applied.
// The SetupSheet must outlive the pages and the icon animation.
volatile int TestConnectRunning = 0;
SetupHelpKit SetupHelpDisplay = nullptr;

namespace {

const wchar_t kCancelIcon[] = L"CancelBehaviour";

// The handlers test the result for null, since a dialog can receive messages before WM_INITDIALOG
// has stored the record.
DsnSetup* recordOf(HWND page) { return static_cast<DsnSetup*>(getWindowHandleProp(page)); }

// The record comes with the page at creation and stays as its "Handle".
DsnSetup* takeRecord(HWND page, LPARAM lParam) {
  // For a property page, WM_INITDIALOG's lParam points to the page's own PROPSHEETPAGEW, and the
  // record is in that structure's lParam.
  auto* psp = reinterpret_cast<PROPSHEETPAGEW*>(lParam);
  auto* s = reinterpret_cast<DsnSetup*>(psp->lParam);
  setWindowHandleProp(page, s);
  return s;
}

// A dialog procedure's return value only says whether a notification was handled. The answer
// itself goes into DWLP_MSGRESULT, and the sheet looks at it only when the procedure returns TRUE.
void setResult(HWND page, LONG_PTR value) { SetWindowLongPtrW(page, DWLP_MSGRESULT, value); }

void showHelpMissing() {
  ushort text[1024], caption[1024];
  winGetString(text, 1526);
  winGetString(caption, 1525);
  MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(text), reinterpret_cast<const wchar_t*>(caption),
              MB_OK | MB_ICONINFORMATION | MB_TASKMODAL);
}

// Notifications the General and Advanced pages share; true when handled.
bool commonNotify(HWND page, DsnSetup* s, const NMHDR* n, const char* topic) {
  SetupSheet* sheet = s->sheet;
  switch (n->code) {
    case PSN_SETACTIVE:
      // Entering a page clears an earlier failure, so the page is free to be left until a command
      // sets the flag to 0 again.
      sheet->pageValid = 1;
      PropSheet_Changed(GetParent(page), page);
      setResult(page, 0);
      return true;
    case PSN_KILLACTIVE:
      // The answer is inverted: TRUE for PSN_KILLACTIVE keeps the page active, so an invalid page
      // answers TRUE.
      setResult(page, sheet->pageValid ? FALSE : TRUE);
      return true;
    case PSN_RESET:
      sheet->pageValid = 1;
      return true;
    case PSN_HELP:
      wyDisplayHelp(s->driver, topic);
      return true;
    default:
      return false;
  }
}

// The "&Test Connect" button on the sheet: as large as OK, at OK's top,
// its width plus 7 to the left of it, in OK's font.
void addTestConnectButton(HWND sheetWindow) {
  // Control 326 marks the work as done; without this test another call would stack a second button
  // with the same id on the sheet.
  if (GetDlgItem(sheetWindow, 326) != nullptr) return;
  HWND ok = GetDlgItem(sheetWindow, IDOK);
  if (ok == nullptr) return;
  RECT r;
  GetWindowRect(ok, &r);
  // GetWindowRect answers in screen coordinates, but a child is placed in its parent's client
  // coordinates. The count is 2 because a RECT is converted as two points. With OK at left 200 and
  // 75 wide, the new button starts at 200 - 75 - 7 = 118.
  MapWindowPoints(nullptr, sheetWindow, reinterpret_cast<POINT*>(&r), 2);
  int width = r.right - r.left, height = r.bottom - r.top;
  HWND button = CreateWindowExW(0, L"BUTTON", L"&Test Connect", WS_CHILD | WS_TABSTOP | BS_PUSHBUTTON | BS_VCENTER,
                                r.left - width - 7, r.top, width, height, sheetWindow,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(326)), GetModuleHandleW(nullptr), nullptr);
  if (button == nullptr) return;
  SendMessageW(button, WM_SETFONT, SendMessageW(ok, WM_GETFONT, 0, 0), TRUE);
  // The button is created without WS_VISIBLE and shown only here, once it has OK's font.
  ShowWindow(button, SW_SHOW);
}

// The page template has no OK of its own: the sheet's OK (control 1) is
// the one that takes the name, so it is enabled while the name has text.
void enableSheetOk(HWND page) {
  EnableWindow(GetDlgItem(GetParent(page), IDOK), GetWindowTextLengthW(GetDlgItem(page, 401)) > 0);
}

// Tests the text now in the control, not the record's newName, by the same rule as applyDsnSetup:
// with an output address any non-empty name will do, otherwise the installer must accept it.
bool nameOnPageIsValid(HWND page, DsnSetup* s) {
  char name[256] = {};
  GetDlgItemTextA(page, 401, name, sizeof name);
  return name[0] != 0 && (s->outputAddress != nullptr || installerValidDSN(name));
}

}  // namespace

void wyDisplayHelp(const char* driver, const char* topic) {
  char root[1024] = {};
  winGetProfileString(driver ? driver : "", "HelpRootDirectory", "", root, sizeof root, "ODBCINST.INI", 0);
  if (root[0] == 0 || SetupHelpDisplay == nullptr) {
    showHelpMissing();
    return;
  }
  std::string url = std::string("File:///") + root;
  SetupHelpDisplay(url.c_str(), "ODBC", topic);
}

// The page that commits the record. PSN_APPLY is routed through the page's own IDOK command, which
// the Advanced page also sends here, so both paths share one piece of code and report through
// pageValid.
INT_PTR CALLBACK generalPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      DsnSetup* s = takeRecord(page, lParam);
      addTestConnectButton(GetParent(page));
      centerWindow(page);
      if (fillSetupControls(page, s)) ramAddMemoryError();
      // Sets OK's first state from the name just filled in; later edits reach the same function
      // through EN_CHANGE.
      enableSheetOk(page);
      SetFocus(GetDlgItem(page, 401));
      // FALSE tells the dialog manager that the focus has already been set, so it does not move it
      // to its own default.
      return FALSE;
    }
    case WM_NOTIFY: {
      DsnSetup* s = recordOf(page);
      auto* n = reinterpret_cast<NMHDR*>(lParam);
      if (s == nullptr) return FALSE;
      // Notes the sheet's window as owner and this page as the target for the Advanced page's
      // apply. The case is not finished here: commonNotify below still handles the same
      // notification.
      if (n->code == PSN_SETACTIVE) {
        s->sheet->sheet.owner = GetParent(page);
        s->sheet->generalPage = page;
      }
      // The sheet asks the page before it applies: once the name has been
      // corrected the page may go (and the sheet apply), else it stays.
      if (n->code == PSN_KILLACTIVE && !s->sheet->pageValid && nameOnPageIsValid(page, s)) s->sheet->pageValid = 1;
      if (n->code == PSN_APPLY) {
        // SendMessageW returns only after the command has run, so pageValid already holds its
        // outcome on the next line.
        SendMessageW(page, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        setResult(page, s->sheet->pageValid ? PSNRET_NOERROR : PSNRET_INVALID_NOCHANGEPAGE);
        return TRUE;
      }
      return commonNotify(page, s, n, "marlwpgeneral") ? TRUE : FALSE;
    }
    case WM_HELP:
    case WM_CONTEXTMENU:
      if (DsnSetup* s = recordOf(page)) wyDisplayHelp(s->driver, "marlwpgeneral");
      return TRUE;
    case WM_COMMAND: {
      DsnSetup* s = recordOf(page);
      if (s == nullptr) return FALSE;
      switch (LOWORD(wParam)) {
        case IDOK:
          // While a connection test runs, IDOK only gathers the controls into the record, so the
          // values can be tried without writing the data source.
          if (TestConnectRunning) {
            s->sheet->pageValid = readSetupControls(page, s) == 0;
          } else {
            s->sheet->pageValid = applyDsnSetup(page, s) == 0;
          }
          return TRUE;
        case IDHELP:
          wyDisplayHelp(s->driver, "marlwpgeneral");
          return TRUE;
        case 326:
          testConnectCommand(page, s);
          return TRUE;
        case 401:
          if (HIWORD(wParam) == EN_CHANGE) enableSheetOk(page);
          return TRUE;
        default:
          return FALSE;
      }
    }
    case WM_DESTROY:
      // Only the property goes; the record belongs to ConfigDSN, which releases it after the sheet
      // has ended.
      removeWindowHandleProp(page);
      return FALSE;
    default:
      return FALSE;
  }
}

INT_PTR CALLBACK advancedPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      DsnSetup* s = takeRecord(page, lParam);
      centerWindow(page);
      if (fillSetupControls(page, s)) ramAddMemoryError();
      // The LastUser field (308) has no use while Trusted_Connection (324) is checked, so it is
      // disabled then. The command for 324 repeats this on each click.
      EnableWindow(GetDlgItem(page, 308), IsDlgButtonChecked(page, 324) != BST_CHECKED);
      // The page's first field (306 is the group box around the fields).
      SetFocus(GetNextDlgTabItem(page, nullptr, FALSE));
      return FALSE;
    }
    case WM_NOTIFY: {
      DsnSetup* s = recordOf(page);
      auto* n = reinterpret_cast<NMHDR*>(lParam);
      if (s == nullptr) return FALSE;
      if (n->code == PSN_APPLY) {
        // The order matters: this page's values must be in the record before the General page's
        // IDOK writes all its rows. That step is skipped when the read failed or when the General
        // page was never active and so left no window.
        SendMessageW(page, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
        if (s->sheet->pageValid && s->sheet->generalPage != nullptr)
          SendMessageW(s->sheet->generalPage, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        setResult(page, s->sheet->pageValid ? PSNRET_NOERROR : PSNRET_INVALID_NOCHANGEPAGE);
        return TRUE;
      }
      return commonNotify(page, s, n, "marlwpadvanced") ? TRUE : FALSE;
    }
    case WM_HELP:
    case WM_CONTEXTMENU:
      if (DsnSetup* s = recordOf(page)) wyDisplayHelp(s->driver, "marlwpadvanced");
      return TRUE;
    case WM_MEASUREITEM:
      if (wParam == 311) {
        measureIconItem(page, reinterpret_cast<MEASUREITEMSTRUCT*>(lParam), 20);
        return TRUE;
      }
      return FALSE;
    case WM_DRAWITEM: {
      auto* d = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
      // An itemID of -1 means the list box is empty and there is no item to draw.
      if (wParam != 311 || d->itemID == static_cast<UINT>(-1)) return FALSE;
      wchar_t text[256] = {};
      // LB_GETTEXT takes no buffer size, so the length is asked first: 255 characters and the NUL
      // just fit, and a longer item is drawn with an empty text.
      if (SendMessageW(d->hwndItem, LB_GETTEXTLEN, d->itemID, 0) < 256)
        SendMessageW(d->hwndItem, LB_GETTEXT, d->itemID, reinterpret_cast<LPARAM>(text));
      drawIconItem(ResourceModule, d, text, kCancelIcon);
      return TRUE;
    }
    case WM_COMMAND: {
      DsnSetup* s = recordOf(page);
      if (s == nullptr) return FALSE;
      switch (LOWORD(wParam)) {
        case IDCANCEL:  // read the page into the record
          s->sheet->pageValid = readSetupControls(page, s) == 0;
          return TRUE;
        case IDHELP:
          wyDisplayHelp(s->driver, "marlwpadvanced");
          return TRUE;
        case 303:
          // A nonzero result means the record could not be extended. A choice that was cancelled,
          // or an installer without the translator entry, answers 0 and shows nothing.
          if (selectTranslator(page, s)) {
            WyError* e = s->errors ? s->errors->getLastError() : nullptr;
            if (e != nullptr) {
              std::wstring text(reinterpret_cast<const wchar_t*>(e->text.buffer), e->text.length);
              MessageBoxW(page, text.c_str(), L"Warning", MB_OK | MB_ICONWARNING | MB_TASKMODAL);
            }
          }
          return TRUE;
        case 324:
          EnableWindow(GetDlgItem(page, 308), IsDlgButtonChecked(page, 324) != BST_CHECKED);
          return TRUE;
        case 326:
          testConnectCommand(page, s);
          return TRUE;
        default:
          return FALSE;
      }
    }
    case WM_DESTROY:
      removeWindowHandleProp(page);
      return FALSE;
    default:
      return FALSE;
  }
}

// Finds the driver's file through the data source's own section, then through the driver's
// section, as a data source still being added may have no "Driver" value. Without a path the file
// fields are left alone and the icons are hidden.
void fillAboutPage(HWND page, DsnSetup* s) {
  char path[393] = {};
  winGetProfileString(s->oldName ? s->oldName : "", "Driver", "", path, sizeof path, "ODBC.INI", 0);
  if (path[0] == 0) winGetProfileString(s->driver, "Driver", "", path, sizeof path, "ODBCINST.INI", 0);
  s->sheet->animationIcons = 0;
  if (path[0] != 0) {
    SetDlgItemTextA(page, 605, path);
    char date[32] = {};
    ulong size = 0;
    if (winFileDateSizeText(path, date, sizeof date, &size) == 0) {
      SetDlgItemTextA(page, 607, date);
      if (size != 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%li bytes", static_cast<long>(size));
        SetDlgItemTextA(page, 608, text);
      }
    }
  }
  // The base name: the last path component without its extension.
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '\\' || *p == '/') base = p + 1;
  // Only the first four letters count, in any case, so the extension still attached to base does
  // not matter: "C:\Drivers\MARLx.dll" gives "MARLx.dll" and matches.
  if (_strnicmp(base, "marl", 4) == 0) {
    SetDlgItemTextA(page, 609, "Marl ODBC driver for SQL Server.");
    SetDlgItemTextA(page, 616, "This driver maps the platform's SQL Server driver.");
    SetDlgItemTextA(page, 610, "Copyright (c) the Marl developers.");
    SetDlgItemTextA(page, 611, "All rights reserved.");
    for (int i = 0; i < 4; ++i) s->sheet->animation.icons[i] = 601 + i;
    s->sheet->animationIcons = 1;
  } else {
    for (int id = 601; id <= 604; ++id) ShowWindow(GetDlgItem(page, id), SW_HIDE);
  }
}

// Changes nothing in the record's values; its main duty is to run the icon animation only while
// the page is active. Each way out, by switching, cancelling or destruction, stops it.
INT_PTR CALLBACK aboutPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      DsnSetup* s = takeRecord(page, lParam);
      centerWindow(page);
      fillAboutPage(page, s);
      SetDlgItemTextA(page, 606, getFileVersionString());
      return TRUE;
    }
    case WM_NOTIFY: {
      DsnSetup* s = recordOf(page);
      auto* n = reinterpret_cast<NMHDR*>(lParam);
      if (s == nullptr) return FALSE;
      SetupSheet* sheet = s->sheet;
      switch (n->code) {
        case PSN_SETACTIVE:
          PropSheet_UnChanged(GetParent(page), page);
          sheet->pageValid = 1;
          // Coming back to the page must not start a second animation while a thread is still held
          // in the shared block.
          if (sheet->animationIcons && sheet->animation.thread == nullptr) {
            sheet->animation.module = ResourceModule;
            sheet->animation.page = page;
            startIconAnimation(&sheet->animation);
          }
          setResult(page, 0);
          return TRUE;
        case PSN_KILLACTIVE:
          stopIconAnimation(&sheet->animation);
          // This page has no fields to check, so leaving it is allowed whatever pageValid says.
          setResult(page, FALSE);
          return TRUE;
        case PSN_RESET:
          stopIconAnimation(&sheet->animation);
          sheet->pageValid = 1;
          return TRUE;
        default:
          return FALSE;
      }
    }
    case WM_COMMAND:
      if (LOWORD(wParam) == 326) {
        if (DsnSetup* s = recordOf(page)) testConnectCommand(page, s);
        return TRUE;
      }
      return FALSE;
    case WM_DESTROY:
      // The thread never outlives the page, however the sheet ends.
      if (DsnSetup* s = recordOf(page)) stopIconAnimation(&s->sheet->animation);
      removeWindowHandleProp(page);
      return FALSE;
    default:
      return FALSE;
  }
}

int runSetupSheet(DsnSetup* s) {
  auto* sheet = static_cast<SetupSheet*>(ramAllocC(sizeof(SetupSheet)));
  if (sheet == nullptr) {
    ramAddMemoryError();
    return 1;
  }
  // The pages rely on the zeros: a null generalPage means the General page was never active, and a
  // null animation.thread means no animation is running.
  std::memset(sheet, 0, sizeof *sheet);
  // The three arrays run in parallel: entry i gives the title, template and procedure of page i,
  // in tab order General, Advanced, About.
  static const WORD kTitles[3] = {20151, 20149, 20148};
  static const WORD kTemplates[3] = {3, 4, 10};
  static const DLGPROC kProcs[3] = {generalPageProc, advancedPageProc, aboutPageProc};
  for (int i = 0; i < 3; ++i) {
    ushort title[1024];
    winGetString(title, kTitles[i]);
    // Cuts a long title to 127 characters and its NUL. The copy lives in the sheet because the
    // page keeps a pointer to it, while title is gone after each pass.
    lstrcpynW(sheet->titles[i], reinterpret_cast<const wchar_t*>(title), 128);
    sheet->pages[i] = {sheet->titles[i], kTemplates[i], kProcs[i], reinterpret_cast<LPARAM>(s), PSP_HASHELP, nullptr,
                       nullptr};
  }
  sheet->pageValid = 1;
  sheet->sheet = {s->parent, ResourceModule, 20156, PSH_HASHELP, 3, sheet->pages};
  // Must be set before the sheet is shown, as the page procedures use s->sheet without testing it.
  s->sheet = sheet;
  int result = showPropertySheet(&sheet->sheet);
  // The animation block lies inside the sheet, so it has to be stopped before the memory is freed.
  stopIconAnimation(&sheet->animation);
  s->sheet = nullptr;
  ramFreeC(sheet);
  return result;
}
