#include "setup/gui/parent_window.h"

// IntrinsicP.h first: CoreP.h builds on it.
#include <X11/IntrinsicP.h>
#include <X11/CoreP.h>
#include <X11/Shell.h>
#include <Xm/MessageB.h>
#include <Xm/Xm.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <odbcinst.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

// Bound of every walk: a cycle in memory that is no widget ends as a refusal.
constexpr int kMaxDepth = 256;

// Copies n bytes from address, or answers false when any of them is not
// mapped: the kernel reads them and reports a bad address as an error
// instead of a fault.
bool CopyIfMapped(const void* address, void* out, size_t n) {
  if (address == nullptr) return false;
  iovec local{out, n};
  iovec remote{const_cast<void*>(address), n};
  const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (got == ssize_t(n)) return true;
  if (got >= 0 || (errno != ENOSYS && errno != EPERM)) return false;
  // Where that call is not allowed, a pipe takes the bytes or refuses them
  // with EFAULT.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  const bool ok = write(fds[1], address, n) == ssize_t(n) && read(fds[0], out, n) == ssize_t(n);
  close(fds[0]);
  close(fds[1]);
  return ok;
}

// Whether address lies in the Motif library this library was linked with.
// Motif's vendor shell replaces Xt's only when Motif was loaded before Xt
// bound its shell classes; an Xt program without Motif keeps Xt's, and
// Motif's dialogs then fail on its shells ("_XmGetDefaultDisplay cannot be
// used prior to VendorS.Initialize") and crash.
bool InMotif(const void* address) {
  static const void* motif = [] {
    Dl_info info{};
    return dladdr(reinterpret_cast<void*>(&XmCreateTemplateDialog), &info) != 0 ? info.dli_fbase : nullptr;
  }();
  Dl_info info{};
  return motif != nullptr && address != nullptr && dladdr(address, &info) != 0 && info.dli_fbase == motif;
}

// What the class chain from cls to the object class shows, every link
// read through the kernel and initialised. ok is false for anything else.
struct ClassChain {
  bool ok = false;
  bool windowed = false;  // passes through the core widget class
  bool motif = false;     // holds a class of the Motif library
};

ClassChain ReadClassChain(WidgetClass cls) {
  ClassChain chain;
  for (int depth = 0; cls != nullptr && depth < kMaxDepth; ++depth) {
    // The class record's leading fields, up to its initialised mark.
    unsigned char head[offsetof(CoreClassPart, class_inited) + sizeof(XtEnum)];
    if (!CopyIfMapped(cls, head, sizeof head)) return chain;
    XtEnum inited;
    std::memcpy(&inited, head + offsetof(CoreClassPart, class_inited), sizeof inited);
    if (inited == 0) return chain;
    chain.windowed |= cls == coreWidgetClass;
    chain.motif |= InMotif(cls);
    if (cls == objectClass) {
      chain.ok = true;
      return chain;
    }
    WidgetClass super;
    std::memcpy(&super, head + offsetof(CoreClassPart, superclass), sizeof super);
    cls = super;
  }
  return chain;
}

// The widget record at window when it is one: it names itself and is not
// being destroyed.
bool ReadWidget(const void* window, WidgetRec* out) {
  return CopyIfMapped(window, out, sizeof *out) && static_cast<const void*>(out->core.self) == window &&
         !out->core.being_destroyed;
}

bool MotifWidget(void* window) {
  WidgetRec widget;
  if (!ReadWidget(window, &widget)) return false;
  const ClassChain own = ReadClassChain(widget.core.widget_class);
  if (!own.ok || !own.windowed || widget.core.screen == nullptr) return false;
  // The screen leads to the display the dialog will open on.
  Display* display = nullptr;
  if (!CopyIfMapped(reinterpret_cast<const char*>(widget.core.screen) + offsetof(Screen, display), &display,
                    sizeof display) ||
      display == nullptr)
    return false;
  // Up to the top-level shell, every parent a live widget; the shell's
  // classes must be Motif's.
  WidgetRec top = widget;
  for (int depth = 0; top.core.parent != nullptr; ++depth) {
    if (depth >= kMaxDepth || !ReadWidget(top.core.parent, &top)) return false;
  }
  const ClassChain shell = ReadClassChain(top.core.widget_class);
  return shell.ok && shell.motif;
}

// unixODBC's ODBCINSTWND: a plugin's file name (letters, digits, "_", "-",
// ".", "+"; it starts with a letter), then the window of the plugin's
// toolkit, which must be set. A record that starts with its own address is
// meant as a widget and is never taken for one.
bool OdbcInstWindow(void* window) {
  ODBCINSTWND record;
  if (!CopyIfMapped(window, &record, sizeof record)) return false;
  void* first;
  std::memcpy(&first, &record, sizeof first);
  if (first == window || record.hWnd == nullptr) return false;
  const size_t n = strnlen(record.szUI, sizeof record.szUI);
  if (n < 2 || n == sizeof record.szUI || !std::isalpha(static_cast<unsigned char>(record.szUI[0]))) return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(record.szUI[i]);
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '+')) return false;
  }
  return true;
}

// Xt's shells are built on Motif's vendor shell in this process. Xt's own
// class records are read directly: their superclass links are set when Xt
// is loaded, before any class is initialised.
bool MotifShellsHere() {
  int depth = 0;
  for (WidgetClass cls = transientShellWidgetClass; cls != nullptr && depth < kMaxDepth;
       cls = cls->core_class.superclass, ++depth)
    if (InMotif(cls)) return true;
  return false;
}

}  // namespace

ParentKind classifyParent(void* window) {
  if (window == nullptr) return ParentKind::kUnusable;
  if (MotifWidget(window)) return ParentKind::kMotifWidget;
  if (OdbcInstWindow(window)) return ParentKind::kOtherToolkit;
  return ParentKind::kUnusable;
}

Widget ownTopLevel(const char* appName, OwnTopLevelFailure* failure) {
  static Widget shell = nullptr;
  OwnTopLevelFailure unused;
  if (failure == nullptr) failure = &unused;
  *failure = OwnTopLevelFailure::kNone;
  if (shell != nullptr) return shell;
  if (!MotifShellsHere()) {
    *failure = OwnTopLevelFailure::kNoMotif;
    return nullptr;
  }
  XtToolkitInitialize();
  XtAppContext app = XtCreateApplicationContext();
  int argc = 0;
  Display* display = XtOpenDisplay(app, nullptr, appName, "Marl27", nullptr, 0, &argc, nullptr);
  if (display == nullptr) {
    XtDestroyApplicationContext(app);
    *failure = OwnTopLevelFailure::kNoDisplay;
    return nullptr;
  }
  // Realized but never mapped: the dialogs are its transients, each a
  // window of its own on the screen.
  shell = XtVaAppCreateShell(appName, "Marl27", applicationShellWidgetClass, display, XmNmappedWhenManaged, False,
                             XmNwidth, 1, XmNheight, 1, nullptr);
  XtRealizeWidget(shell);
  return shell;
}
