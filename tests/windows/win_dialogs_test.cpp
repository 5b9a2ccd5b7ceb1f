// The Windows dialog routines: centring, the icon animation, the "Handle"
// property and modal dialogs from the resource library.
#include <gtest/gtest.h>

#include <windows.h>

#include "error_capture.h"
#include "win_test_support.h"
#include "window_driver.h"
#include "windows/lib/win_dialogs.h"
#include "windows/lib/win_layer.h"

namespace {

TEST(DialogCentring, PlacementTable) {
  // A fixed screen size makes the expected values independent of the machine; centerPosition takes
  // the screen as arguments.
  const int sw = 1280, sh = 1024;
  struct {
    int w, h;
    RECT ref;
    int x, y;
  } cases[] = {
      {200, 100, {0, 0, sw, sh}, 540, 462},                   // centred on the screen
      {200, 100, {100, 100, 500, 300}, 200, 150},             // centred on the owner
      {2000, 100, {0, 0, sw, sh}, 0, 462},                    // wider than the screen
      {200, 3000, {0, 0, sw, sh}, 540, 0},                    // taller than the screen
      {400, 300, {1100, 900, 1300, 1000}, 880, 724},          // kept on the screen
      {400, 300, {-500, -400, -300, -300}, 0, 0},             // never above or left of it
      {201, 101, {0, 0, 100, 50}, 0, 0},
  };
  // The expected values centre on the reference rectangle and are then kept on the screen. A
  // dialog 400 wide over 1100 to 1300 would start at 1000, but 1280 - 400 allows at most 880; one
  // 2000 wide would start at -360 and goes to 0.
  for (const auto& c : cases) {
    POINT p = centerPosition(c.w, c.h, c.ref, sw, sh);
    EXPECT_EQ(p.x, c.x) << c.w << "x" << c.h;
    EXPECT_EQ(p.y, c.y) << c.w << "x" << c.h;
  }
}

// Owns one top-level window for the length of a test. Locals are destroyed in reverse order, so a
// dialog declared after its owner goes first.
struct TopWindow {
  // STATIC is a system class, so nothing has to be registered. On failure window is null and the
  // destructor does nothing.
  TopWindow(DWORD style, int x, int y, int w, int h, HWND owner = nullptr) {
    window = CreateWindowExW(0, L"STATIC", L"w0", style, x, y, w, h, owner, nullptr, nullptr, nullptr);
  }
  ~TopWindow() {
    if (window) DestroyWindow(window);
  }
  HWND window;
};

// Over the owner; over the screen when the owner is minimised.
TEST(DialogCentring, OverTheOwnerUnlessItIsMinimised) {
  TopWindow owner(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400, 300);
  ASSERT_NE(owner.window, nullptr);
  TopWindow dialog(WS_POPUP, 0, 0, 200, 100, owner.window);
  ASSERT_NE(dialog.window, nullptr);
  RECT o, d;
  GetWindowRect(owner.window, &o);
  centerWindow(dialog.window);
  GetWindowRect(dialog.window, &d);
  // For the rectangle asked for, this is 100 + (400 - 200) / 2 = 200.
  EXPECT_EQ(d.left, o.left + (o.right - o.left - 200) / 2);
  EXPECT_EQ(d.top, o.top + (o.bottom - o.top - 100) / 2);
  ShowWindow(owner.window, SW_MINIMIZE);
  ASSERT_TRUE(IsIconic(owner.window));
  centerWindow(dialog.window);
  GetWindowRect(dialog.window, &d);
  EXPECT_EQ(d.left, (GetSystemMetrics(SM_CXSCREEN) - 200) / 2);
  EXPECT_EQ(d.top, (GetSystemMetrics(SM_CYSCREEN) - 100) / 2);
}

TEST(DialogProperty, HandleSetReadAndRemoved) {
  TopWindow w(WS_POPUP, 0, 0, 10, 10);
  int record = 0;
  setWindowHandleProp(w.window, &record);
  EXPECT_EQ(getWindowHandleProp(w.window), &record);
  // Read through the Windows API as well, because the set and get routines would also agree on a
  // wrong property name.
  EXPECT_EQ(GetPropW(w.window, L"Handle"), &record);
  removeWindowHandleProp(w.window);
  EXPECT_EQ(getWindowHandleProp(w.window), nullptr);
}

TEST(IconAnimation, BackAtTheStartAfter32Steps) {
  AnimationDraw first[5], later[5];
  int n0 = animationFrame(0, first);
  ASSERT_EQ(n0, 4);
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(first[j].slot, j);
    // The icons stand 32 pixels apart: 15, 47, 79 and 111.
    EXPECT_EQ(first[j].y, 15 + 32 * j);
  }
  for (unsigned step = 1; step < 32; ++step) {
    AnimationDraw d[5];
    int n = animationFrame(step, d);
    // A step moves the icons by 4 pixels, so 8 steps pass one icon and 32 steps pass four. Step 13
    // starts with slot 1 at 15 - 4 * 5 = -5; between two whole icons a fifth draw is expected.
    EXPECT_EQ(n, step % 8 ? 5 : 4) << step;
    EXPECT_EQ(d[0].slot, static_cast<int>(step / 8));
    EXPECT_EQ(d[0].y, 15 - 4 * static_cast<int>(step % 8));
  }
  // The step counter is 8 bits and only its low five count.
  for (unsigned step : {32u, 64u, 256u}) {
    ASSERT_EQ(animationFrame(step, later), n0);
    for (int j = 0; j < n0; ++j) EXPECT_EQ(later[j].slot, first[j].slot);
  }
}

TEST(IconAnimation, ThreadStopsOnItsFlagAndIsJoinedWithinASecond) {
  TopWindow page(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 200);
  LoadedResources res;
  // The block and the page window are locals handed to the animation, so stopIconAnimation has to
  // run before the test returns.
  AnimationBlock block{};
  block.module = res.module;
  block.page = page.window;
  block.icons[0] = 601;
  block.icons[1] = 602;
  block.icons[2] = 603;
  block.icons[3] = 604;
  ASSERT_EQ(startIconAnimation(&block), 0);
  Sleep(600);  // let it draw and wait at least once
  DWORD before = GetTickCount();
  stopIconAnimation(&block);
  // Unsigned subtraction keeps the difference right even when the tick count wraps.
  EXPECT_LT(GetTickCount() - before, 1000u);
  EXPECT_EQ(block.thread, nullptr);
}

TEST(ModalDialog, MissingTemplatePosts9999) {
  // With the library loaded, the failure comes from the template number 77 and not from a missing
  // module.
  LoadedResources res;
  ASSERT_NE(res.module, nullptr);
  ErrorCapture errors;
  EXPECT_EQ(runModalDialog(nullptr, 77, [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0), 1);
  EXPECT_EQ(errors.numbers(), std::vector<unsigned long>{9999});
  EXPECT_NE(errors.text(0).find("could not be shown"), std::string::npos) << errors.text(0);
}

struct LogonRecord {
  void* seenInDialog = nullptr;
  // Set when the login read back equals "sa"; the dialog's position is not measured.
  bool centred = false;
};

INT_PTR CALLBACK logonProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      // Later messages do not carry the record, so it is kept as a window property for WM_COMMAND.
      setWindowHandleProp(dialog, reinterpret_cast<void*>(lParam));
      centerWindow(dialog);
      // Drive the dialog from inside: type a login and press OK.
      SetDlgItemTextW(dialog, 308, L"sa");
      // Posted, not sent, so OK is handled by the modal loop after WM_INITDIALOG has returned.
      PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK) {
        auto* r = static_cast<LogonRecord*>(getWindowHandleProp(dialog));
        wchar_t login[16] = {};
        GetDlgItemTextW(dialog, 308, login, 16);
        r->seenInDialog = r;
        r->centred = lstrcmpW(login, L"sa") == 0;
        removeWindowHandleProp(dialog);
        EndDialog(dialog, IDOK);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

TEST(ModalDialog, LogonTemplateRunsWithItsRecord) {
  LoadedResources res;
  ASSERT_NE(res.module, nullptr);
  ErrorCapture errors;
  LogonRecord record;
  // The dialog ends with IDOK, yet 0 is expected; the tests of a dialog that cannot be shown
  // expect 1.
  EXPECT_EQ(runModalDialog(nullptr, 12, logonProcedure, reinterpret_cast<LPARAM>(&record)), 0);
  EXPECT_EQ(record.seenInDialog, &record);
  EXPECT_TRUE(record.centred);
  EXPECT_EQ(errors.count(), 0u);
}

INT_PTR CALLBACK pageProcedure(HWND page, UINT message, WPARAM, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* psp = reinterpret_cast<PROPSHEETPAGEW*>(lParam);
    // One page presses OK for the whole sheet. The message is posted, so it waits until the sheet
    // processes its queue.
    if (psp->lParam == 1) PostMessageW(GetParent(page), PSM_PRESSBUTTON, PSBTN_OK, 0);
    return TRUE;
  }
  return FALSE;
}

TEST(PropertySheet, PagesFromTheResourceLibraryEndWithOk) {
  LoadedResources res;
  ASSERT_NE(res.module, nullptr);
  SheetPage pages[3] = {{L"General", 3, pageProcedure, 1, 0, nullptr, nullptr},
                        {L"Advanced", 4, pageProcedure, 2, 0, nullptr, nullptr},
                        {L"About", 10, pageProcedure, 3, 0, nullptr, nullptr}};
  SheetState sheet{nullptr, res.module, 20156, PSH_NOAPPLYNOW, 3, pages};
  // The call blocks until the sheet closes, which here depends on the OK posted by pageProcedure.
  EXPECT_EQ(showPropertySheet(&sheet), 0);
  for (const SheetPage& p : pages) EXPECT_NE(p.handle, nullptr);
}

}  // namespace

namespace {
TEST(ModalDialog, WithoutTheResourceLibraryPosts9999) {
  // A library left loaded would let template 12 appear, and the procedure below has no code to end
  // it.
  ASSERT_EQ(ResourceModule, nullptr);
  ErrorCapture errors;
  EXPECT_EQ(runModalDialog(nullptr, 12, [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0), 1);
  EXPECT_EQ(errors.numbers(), std::vector<unsigned long>{9999});
}
}  // namespace

namespace {
// Leaves the dialog open until a button is pressed. The property holds the caller's std::wstring,
// which must outlive the dialog.
INT_PTR CALLBACK passiveLogon(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    setWindowHandleProp(dialog, reinterpret_cast<void*>(lParam));
    return TRUE;
  }
  if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    auto* login = static_cast<std::wstring*>(getWindowHandleProp(dialog));
    wchar_t text[64] = {};
    GetDlgItemTextW(dialog, 308, text, 64);
    *login = LOWORD(wParam) == IDOK ? text : L"(cancelled)";
    removeWindowHandleProp(dialog);
    EndDialog(dialog, LOWORD(wParam));
    return TRUE;
  }
  return FALSE;
}

// Driven from a second thread as a user would: fill in the login, press OK;
// then a message box is read and confirmed.
TEST(WindowDriver, FillsTheLogonDialogAndReadsAMessageBox) {
  LoadedResources res;
  ASSERT_NE(res.module, nullptr);
  std::wstring login;
  {
    // runModalDialog blocks this thread, so the input comes from another one that is started
    // first. The inner block ends the driver before login is compared.
    windriver::WindowDriverThread driver([] {
      HWND dialog = windriver::waitForWindow(L"SQL Server Login");
      if (dialog == nullptr) return;
      windriver::setText(dialog, 308, L"driven");
      windriver::click(dialog, IDOK);
    });
    EXPECT_EQ(runModalDialog(nullptr, 12, passiveLogon, reinterpret_cast<LPARAM>(&login)), 0);
  }
  EXPECT_EQ(login, L"driven");

  std::wstring seen;
  int answer = 0;
  {
    // seen is written on the driver's thread, so it is read after this block.
    windriver::WindowDriverThread driver([&seen] {
      HWND box = windriver::waitForWindow(L"W0 Notice");
      if (box == nullptr) return;
      seen = windriver::messageBoxText(box);
      windriver::click(box, IDOK);
    });
    answer = MessageBoxW(nullptr, L"The data source was saved.", L"W0 Notice", MB_OK);
  }
  EXPECT_EQ(answer, IDOK);
  EXPECT_EQ(seen, L"The data source was saved.");
}
}  // namespace
