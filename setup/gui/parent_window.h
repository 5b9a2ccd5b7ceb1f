// The window a dialog of the package is shown on. An application hands the
// installer (ConfigDSN) or the driver (SQLDriverConnect) a window handle
// that may be anything: a widget of its Motif, a shell of an Xt program
// that does not use Motif, unixODBC's ODBCINSTWND wrapping a window of
// another toolkit, or a pointer to something else entirely. Xt and Motif
// crash on all but the first, so every handle is classified here before
// either touches it. One build serves the setup dialog library and the
// connect-prompt library.
#pragma once

#include <X11/Intrinsic.h>

enum class ParentKind {
  // Refused: no dialog can be shown on it, and none is built.
  kUnusable,
  // A live windowed widget of this process whose top-level shell is
  // Motif's: the dialog is built under it.
  kMotifWidget,
  // unixODBC's ODBCINSTWND (a plugin name, then a window of the plugin's
  // toolkit, e.g. Qt): the dialog is shown as a top-level window of its
  // own (ownTopLevel).
  kOtherToolkit,
};

// Classifies a window handle. Memory is read through the kernel
// (process_vm_readv), so any pointer may be asked: an unmapped address is
// refused, never dereferenced.
ParentKind classifyParent(void* window);

// An unmapped top-level shell on a display of the library's own (the one
// DISPLAY names), for dialogs whose caller's window belongs to another
// toolkit. Opened on first use and kept for the life of the process (Motif
// releases fontconfig for the whole process when a display it served is
// closed, which would pull fonts from under the application's toolkit).
// Null when no display can be opened, or when this process's Xt shells are
// not Motif's (an Xt program without Motif: Motif cannot run in it at all);
// *failure (when given) then says which.
enum class OwnTopLevelFailure { kNone, kNoDisplay, kNoMotif };
Widget ownTopLevel(const char* appName, OwnTopLevelFailure* failure = nullptr);
