// The modal event loop every dialog of the package runs on the caller's
// thread, and the masked password entry: one build serves the setup dialog
// library and the connect-prompt library.
#pragma once

#include <X11/Intrinsic.h>

// Dispatches the application's X events until exit_dialog_loop is called.
// Returns at once when a loop is already running (loops never nest).
void dialog_main_loop(Widget widget);

// Ends the running loop after the event being dispatched; also wakes a loop
// that waits for the next event by asking for an exposure of the running
// widget's window. Nothing changes when no loop runs.
void exit_dialog_loop();

// Modify-verify callback of a password field. client_data is the address
// of a char* holding the real text in the locale's encoding (XtMalloc'ed,
// null before the first character); the field itself only ever receives
// one "*" per character. Every change builds the new text in a fresh block
// and wipes the old one before freeing it, so no copy of the password stays
// behind in freed memory.
void checkPassword(Widget widget, XtPointer client_data, XtPointer call_data);

// Wipes and frees a held password text and sets *store to null.
void discardPassword(char** store);
