// Window routines shared by the Windows setup pages, the logon dialog and
// the About page: the "Handle" property that carries a dialog's record,
// centring, owner-drawn icon items, the About page's icon animation (the
// only thread the DLL starts), property sheets and modal dialogs taken from
// the resource library.
#pragma once

#include <windows.h>
#include <commctrl.h>

void setWindowHandleProp(HWND window, void* record);
void* getWindowHandleProp(HWND window);
void removeWindowHandleProp(HWND window);

// The placement arithmetic of centerWindow: the top-left corner of a
// width x height window centred on the reference rectangle and kept on a
// screenWidth x screenHeight screen.
POINT centerPosition(int width, int height, RECT reference, int screenWidth, int screenHeight);
// Centres the window over its owner, or over the screen when it has none or
// the owner's top-level window is minimised.
void centerWindow(HWND window);

// Sets the item height to the height of "A" in the window's font plus extra:
// 1, or 0 for a null request.
int measureIconItem(HWND window, MEASUREITEMSTRUCT* request, int extra);
void drawIconItem(HINSTANCE module, const DRAWITEMSTRUCT* request, const wchar_t* text, const wchar_t* iconName);

struct AnimationBlock {
  HINSTANCE module;
  HWND page;
  HANDLE thread;
  volatile LONG stop;  // set by the page to end the thread
  int icons[4];        // resource numbers
};
// One picture of the animation at `step`: the icon slot and the y of each
// of the (up to) five icons drawn; the count drawn.
struct AnimationDraw {
  int slot;
  int y;
};
int animationFrame(unsigned step, AnimationDraw out[5]);
// Thread routine: steps every 500 ms until the stop flag is set.
unsigned __stdcall animateIcons(void* block);
// Starts and stops the animation thread of a block (the About page's use).
int startIconAnimation(AnimationBlock* block);
void stopIconAnimation(AnimationBlock* block);

struct SheetPage {
  const wchar_t* title;
  WORD templateNumber;
  DLGPROC procedure;
  LPARAM parameter;
  DWORD flags;
  HWND window;
  HPROPSHEETPAGE handle;  // set by showPropertySheet
};
struct SheetState {
  HWND owner;
  HINSTANCE module;  // the resource library
  WORD caption;      // resource string number
  DWORD flags;
  UINT pageCount;
  SheetPage* pages;
};
// 0 when the sheet ended with a positive result, 1 when it ended with 0 or
// -1 or could not be built.
int showPropertySheet(SheetState* sheet);
// Runs the dialog of `templateNumber` from the resource library: 0, or 1
// after error 9999 was posted when it could not be created.
int runModalDialog(HWND owner, WORD templateNumber, DLGPROC procedure, LPARAM parameter);
