/*
 * Places, draws and runs the DLL's windows on top of plain Win32 calls. runModalDialog takes its
 * templates from ResourceModule and fails without it, while showPropertySheet uses the module
 * named in its SheetState. The icon animation is a pair of calls around a worker thread:
 * startIconAnimation stores the thread handle in the caller's block, and stopIconAnimation raises
 * the stop flag and waits, so the block and its page have to stay valid between the two.
 */
#include "windows/lib/win_dialogs.h"

#include <process.h>

#include <cstring>

#include "util/base/ram_alloc.h"
#include "util/base/wy_error.h"
#include "windows/lib/win_layer.h"

namespace {
const wchar_t kHandleProp[] = L"Handle";
}  // namespace

// The property holds just the pointer: the record stays the caller's and has to outlive its use
// through the window.
void setWindowHandleProp(HWND window, void* record) { SetPropW(window, kHandleProp, record); }
void* getWindowHandleProp(HWND window) { return GetPropW(window, kHandleProp); }
void removeWindowHandleProp(HWND window) { RemovePropW(window, kHandleProp); }

POINT centerPosition(int width, int height, RECT reference, int screenWidth, int screenHeight) {
  int refWidth = reference.right - reference.left;
  int refHeight = reference.bottom - reference.top;
  // The difference in size is split evenly and is negative for a window larger than the reference.
  // A window 200 wide over a reference from 100 to 500 gets x = 100 + (400 - 200) / 2 = 200.
  int x = reference.left + (refWidth - width) / 2;
  int y = reference.top + (refHeight - height) / 2;
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  // A window wider than the screen is pinned at 0 so that its left edge stays visible. On a screen
  // 1024 wide, x = 800 with width 300 would end at 1100, so x becomes 724.
  if (width > screenWidth)
    x = 0;
  else if (x + width > screenWidth)
    x = screenWidth - width;
  if (height > screenHeight)
    y = 0;
  else if (y + height > screenHeight)
    y = screenHeight - height;
  return POINT{x, y};
}

void centerWindow(HWND window) {
  RECT own;
  if (!GetWindowRect(window, &own)) return;
  int screenWidth = GetSystemMetrics(SM_CXSCREEN);
  int screenHeight = GetSystemMetrics(SM_CYSCREEN);
  RECT reference{0, 0, screenWidth, screenHeight};
  HWND owner = GetParent(window);
  if (owner != nullptr) {
    HWND top = GetAncestor(owner, GA_ROOT);
    // A minimised window has no useful position on the screen, so the screen rectangle set above
    // stays in force.
    if (!(top != nullptr && IsIconic(top))) GetWindowRect(owner, &reference);
  }
  POINT at = centerPosition(own.right - own.left, own.bottom - own.top, reference, screenWidth, screenHeight);
  SetWindowPos(window, nullptr, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

int measureIconItem(HWND window, MEASUREITEMSTRUCT* request, int extra) {
  if (request == nullptr) return 0;
  HDC dc = GetDC(window);
  HFONT font = reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0));
  // WM_GETFONT gives null for a window that uses the system font; the DC's default font then does
  // the measuring.
  HGDIOBJ previous = font ? SelectObject(dc, font) : nullptr;
  SIZE size{0, 0};
  GetTextExtentPoint32W(dc, L"A", 1, &size);
  if (previous) SelectObject(dc, previous);
  ReleaseDC(window, dc);
  request->itemHeight = static_cast<UINT>(size.cy + extra);
  return 1;
}

void drawIconItem(HINSTANCE module, const DRAWITEMSTRUCT* request, const wchar_t* text, const wchar_t* iconName) {
  HDC dc = request->hDC;
  RECT r = request->rcItem;
  bool selected = (request->itemState & ODS_SELECTED) != 0;
  FillRect(dc, &r, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
  COLORREF previousColour = SetTextColor(dc, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
  HICON icon = LoadIconW(module, iconName);
  if (icon) {
    DrawIcon(dc, r.left + 4, r.top + 3, icon);
    DestroyIcon(icon);
  }
  int previousMode = SetBkMode(dc, TRANSPARENT);
  if (text) ExtTextOutW(dc, r.left + 39, r.top + 11, ETO_CLIPPED, &r, text, static_cast<UINT>(wcslen(text)), nullptr);
  SetBkMode(dc, previousMode);
  SetTextColor(dc, previousColour);
  if (request->itemState & ODS_FOCUS) DrawFocusRect(dc, &r);
}

int animationFrame(unsigned step, AnimationDraw out[5]) {
  // An 8-bit counter of which the low five bits count: the column scrolls up
  // 4 pixels a step and by one icon every 8 steps, back at the start after 32.
  unsigned s8 = step & 0x1F;
  int phase = static_cast<int>((s8 / 8) % 4);
  // Step 10 gives phase 1 and s = 2: slots 1, 2, 3, 0 at y = 7, 39, 71, 103, and the fifth draw
  // repeats slot 1 at 135 to fill the gap at the bottom. With s = 0 four rows fill the column
  // exactly.
  int s = static_cast<int>(s8 % 8);
  int n = 0;
  for (int j = 0; j < 4; ++j) out[n++] = AnimationDraw{(phase + j) % 4, 15 - 4 * s + 32 * j};
  if (s != 0) out[n++] = AnimationDraw{phase, 15 - 4 * s + 128};
  return n;
}

unsigned __stdcall animateIcons(void* p) {
  auto* block = static_cast<AnimationBlock*>(p);
  HDC dc = GetDC(block->page);
  HICON icons[4];
  for (int i = 0; i < 4; ++i) icons[i] = LoadIconW(block->module, MAKEINTRESOURCEW(block->icons[i]));
  // Four rows of 32 pixels; the region cuts off what scrolls past its top and bottom.
  HRGN clip = CreateRectRgn(10, 15, 50, 143);
  if (dc) SelectClipRgn(dc, clip);
  // The counter wraps from 255 to 0 without a jump, since 256 is a multiple of the 32-step cycle.
  for (unsigned char step = 0;; ++step) {
    AnimationDraw draws[5];
    int n = animationFrame(step, draws);
    for (int i = 0; dc && i < n; ++i)
      if (icons[draws[i].slot]) DrawIcon(dc, 10, draws[i].y, icons[draws[i].slot]);
    // Waits 500 ms, or less when the page asks the thread to end.
    for (int t = 0; t < 10 && !InterlockedCompareExchange(&block->stop, 0, 0); ++t) Sleep(50);
    if (InterlockedCompareExchange(&block->stop, 0, 0)) break;
  }
  if (dc) SelectClipRgn(dc, nullptr);
  DeleteObject(clip);
  for (HICON icon : icons)
    if (icon) DestroyIcon(icon);
  if (dc) ReleaseDC(block->page, dc);
  return 0;
}

int startIconAnimation(AnimationBlock* block) {
  InterlockedExchange(&block->stop, 0);
  uintptr_t h = _beginthreadex(nullptr, 0, animateIcons, block, 0, nullptr);
  // A failed start leaves thread null, which makes a later stopIconAnimation return at once.
  block->thread = reinterpret_cast<HANDLE>(h);
  return h == 0 ? 1 : 0;
}

void stopIconAnimation(AnimationBlock* block) {
  if (block->thread == nullptr) return;
  // The flag goes up before the wait, and the thread polls it between sleeps of 50 ms. The handle
  // is closed after the thread has ended, and nulling it makes a second call do nothing.
  InterlockedExchange(&block->stop, 1);
  WaitForSingleObject(block->thread, INFINITE);
  CloseHandle(block->thread);
  block->thread = nullptr;
}

int showPropertySheet(SheetState* sheet) {
  if (AnsiOnlySystem == -1) winDetectAnsiOnly();
  // Every supported system has the Unicode calls; the ANSI-only branch of
  // older systems is not kept.
  auto* handles = static_cast<HPROPSHEETPAGE*>(ramAllocC(static_cast<int>(sizeof(HPROPSHEETPAGE) * (sheet->pageCount + 1))));
  if (handles == nullptr) return 1;
  int result = 1;
  UINT made = 0;
  for (; made < sheet->pageCount; ++made) {
    SheetPage& page = sheet->pages[made];
    PROPSHEETPAGEW psp{};
    psp.dwSize = sizeof psp;
    psp.dwFlags = page.flags | (page.title ? PSP_USETITLE : 0);
    psp.hInstance = sheet->module;
    psp.pszTemplate = MAKEINTRESOURCEW(page.templateNumber);
    psp.pszTitle = page.title;
    psp.pfnDlgProc = page.procedure;
    psp.lParam = page.parameter;
    page.handle = CreatePropertySheetPageW(&psp);
    if (page.handle == nullptr) break;
    handles[made] = page.handle;
  }
  // PropertySheetW takes over the pages and destroys them itself; after a failed creation the
  // pages made so far still belong to this routine.
  if (made == sheet->pageCount) {
    PROPSHEETHEADERW psh{};
    psh.dwSize = sizeof psh;
    psh.dwFlags = sheet->flags;
    psh.hwndParent = sheet->owner;
    psh.hInstance = sheet->module;
    psh.pszCaption = MAKEINTRESOURCEW(sheet->caption);
    psh.nPages = sheet->pageCount;
    psh.nStartPage = 0;
    psh.phpage = handles;
    INT_PTR r = PropertySheetW(&psh);
    result = r > 0 ? 0 : 1;
  } else {
    for (UINT i = 0; i < made; ++i) DestroyPropertySheetPage(handles[i]);
  }
  ramFreeC(handles);
  return result;
}

int runModalDialog(HWND owner, WORD templateNumber, DLGPROC procedure, LPARAM parameter) {
  // Noted before the dialog opens, because this window gets the focus back afterwards if it still
  // exists.
  HWND active = GetActiveWindow();
  if (owner == nullptr || (active != nullptr && IsChild(owner, active))) owner = active;
  // Templates come from the resource library only, never from the program.
  INT_PTR r = ResourceModule == nullptr
                  ? -1
                  : DialogBoxParamW(ResourceModule, MAKEINTRESOURCEW(templateNumber), owner, procedure, parameter);
  if (active != nullptr && IsWindow(active) && GetActiveWindow() != active) SetFocus(active);
  if (r == -1) {
    addError(9999);
    return 1;
  }
  return 0;
}
