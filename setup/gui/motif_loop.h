// The modal event loop every dialog of the package runs on the caller's
// thread, the masked password entry, and text shown in the locale's
// encoding: one build serves the setup dialog library and the
// connect-prompt library.
#pragma once

#include <X11/Intrinsic.h>
#include <Xm/Xm.h>

#include <string>

// Dispatches the application's X events until exit_dialog_loop is called.
// Returns at once when a loop is already running (loops never nest).
void dialog_main_loop(Widget widget);

// Ends the running loop after the event being dispatched; also wakes a loop
// that waits for the next event by asking for an exposure of the running
// widget's window. Nothing changes when no loop runs.
void exit_dialog_loop();

// While a dialog runs, an X error about one of its windows (another X
// client destroyed the dialog, or the window it belongs to) ends the dialog
// as a Cancel; Xlib's default handler would end the whole program. So does
// the X server's notice that the dialog's shell or its owner's window was
// destroyed (dialog_main_loop watches both while the guard stands): an
// idle dialog makes no request, and no error would ever come. Errors
// about anything else go on to the handler the application had. The
// application's handler is back, and every error of the dialog's requests
// handled, when the guard ends. One guard at a time (dialogs never nest).
class DialogErrorGuard {
 public:
  // owner: the widget the dialog belongs to (its windows and the owner's
  // own are the dialog's).
  explicit DialogErrorGuard(Widget owner);
  ~DialogErrorGuard();
  DialogErrorGuard(const DialogErrorGuard&) = delete;
  DialogErrorGuard& operator=(const DialogErrorGuard&) = delete;
};

// Whether an X error on the running dialog's windows ended it: the dialog
// must then count as cancelled, keep nothing, and be built anew next time.
bool dialogWindowLost();

// Modify-verify callback of a password field. client_data is the address
// of a char* holding the real text in the locale's encoding (XtMalloc'ed,
// null before the first character); the field itself only ever receives
// one "*" per character. Every change builds the new text in a fresh block
// and wipes the old one before freeing it, so no copy of the password stays
// behind in freed memory.
void checkPassword(Widget widget, XtPointer client_data, XtPointer call_data);

// Wipes and frees a held password text and sets *store to null.
void discardPassword(char** store);

// Makes a toggle button show its state as a check mark in a white box
// (Motif's check-box indicator), plain at a glance in both states; Motif's
// default fills the box with a shade barely apart from the background.
void styleCheckBox(Widget toggle);

// ---- text in the locale's encoding ----
// Values and catalog texts are UTF-8; Motif takes and gives text in the
// encoding of the process's locale (X treats the C locale as ISO-8859-1).

// The iconv name of the encoding Motif's text is in: "UTF-8", the locale's
// code set, or "ISO-8859-1" for the C and POSIX locales.
std::string localeTextEncoding();

// UTF-8 to the locale's encoding. A malformed byte becomes U+FFFD first, a
// character the locale cannot hold "?", so the result is always text
// Motif can take (a malformed string crashes XmTextFieldSetString).
std::string toLocaleText(const std::string& utf8);

// The locale's encoding to UTF-8; a byte that is not valid there becomes
// U+FFFD.
std::string fromLocaleText(const std::string& text);

// A render table whose default rendition is a font set of the usual fixed
// font in the locale's character sets, so labels, buttons and fields draw
// the locale's text (a plain ISO-8859-1 font shows UTF-8 as "Ã©"). Null
// in the C locale (Motif's default ISO-8859-1 font serves it) and when no
// such font set can be made; Motif's default then stays. The
// caller frees it with XmRenderTableFree after giving it to its widgets.
XmRenderTable localeRenderTable(Widget widget);
