// A small Motif application for the GUI tests. It realizes a top-level
// shell, then runs one of its modes while an Xt timer, which keeps running
// inside any modal loop of the code under test, reports what is on screen:
//
//   gui_host prompt [--times N] [--new-shell keep|destroy] [--mode prompt|complete|complete_required|noprompt]
//                   [--window shell|heap|unmapped] CONNECTION_STRING
//       SQLDriverConnectW (window = the shell) through the driver manager,
//       N times (default 1); after each call prints "rc=<code> out=<string>"
//       and one "diag <state> <native> <text>" line per record. With
//       --new-shell each call after the first gets a new top-level shell as
//       its window, the old one kept or destroyed. --window passes a handle
//       that is no widget instead: a heap block that starts with its own
//       address (as a widget record does), an address nothing is mapped at,
//       null, a pointer to an int, or unixODBC's ODBCINSTWND naming a
//       plugin and holding the shell.
//   gui_host setup [--window KIND] [--times N] ADD|CONFIG|REMOVE|<number> DRIVER ATTRIBUTES
//       SQLConfigDataSource (window = the shell, or a --window kind as
//       above) through the installer library; ATTRIBUTES separates its
//       entries with the two characters "\0". Prints "rc=<BOOL> out=" and
//       one "diag <code> 0 <text>" line per installer error. With --times
//       the call is made N times in the process, each after the first once
//       the command "next" has arrived.
//   gui_host page KIND
//       builds the security page for driver kind KIND in a form "page"
//       and waits for "close".
//
// Environment:
//   MARL_GUI_MAP     file the widget map is written to (JSON lines, one per
//                    realized widget below the shell: name, class, window,
//                    root x/y, width, height, viewable, onscreen, visible,
//                    sensitive, text or label or title). Written only while
//                    the watched dialog is viewable, and again whenever it
//                    changes. "visible" is the part of the widget inside the
//                    screen and every window around it ([x, y, width,
//                    height]); "onscreen" says the widget is viewable and
//                    its middle lies in that part.
//   MARL_GUI_DIALOG  name of the watched dialog (default "tds").
//   MARL_GUI_CHILD   in mode "setup": before the call the host forks a
//                    child of its own that exits with this status, waits
//                    (without collecting it) until it has ended and prints
//                    "child ended"; after the call it collects it and
//                    prints "child status <N>" or "child lost <error>".
//   A map record carries "focus": true for the widget that has the keyboard
//   focus of its window.
//
// Standard output carries the events a test waits for: "ready", "shown N"
// (the watched dialog appeared for the N-th time), "map N" (the map file was
// rewritten), the result lines, and "done". Standard input takes commands,
// one a line: "close [NAME]" sends WM_DELETE_WINDOW to the shell of the
// named widget (default: the watched dialog); "paste NAME TEXT" inserts TEXT
// ("\n" and "\r" stand for line breaks) at the end of the named text field
// through its modify-verify callbacks, as a paste does; "select NAME ITEM"
// selects an item of a drop-down list and runs its selection callbacks;
// "bindkey KEYSYM" gives a keysym a free keycode (for xdotool to type it);
// "stall MS" prints "stalling" and blocks the host for MS milliseconds;
// "newshell" gives the host a new top-level shell and destroys the old one
// (a dialog open on it included), then prints "newshell";
// before any command the host handles the X events it has been sent;
// "refresh TOKEN" writes the map as the screen is now (when it changed) and
// answers "fresh TOKEN 1" (the watched dialog is on screen) or "fresh TOKEN 0".
#include <X11/IntrinsicP.h>
#include <X11/CompositeP.h>
#include <X11/CoreP.h>
#include <X11/Shell.h>
#include <Xm/Label.h>
#include <Xm/LabelG.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ComboBox.h>
#include <Xm/Form.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>
#include <dlfcn.h>
#include <odbcinst.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <iconv.h>
#include <langinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config_data_source_call.h"

// Motif and Xt keep their resources until the process ends; those are not
// this program's leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libXm.so\nleak:libXt.so\nleak:libX11.so\nleak:libXft.so\nleak:libfontconfig.so\n"
         "leak:libodbc.so\nleak:libltdl.so\n";
}

namespace {

XtAppContext gApp;
Widget gTop = nullptr;
std::string gDialogName = "tds";
std::string gMapPath;
std::string gLastMap;
bool gWasViewable = false;
Widget gWatchedShell = nullptr;
Window gWatchedWindow = 0;
int gShown = 0;
int gMaps = 0;
std::string gInput;

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Widget text is in the locale's encoding (X takes the C locale as
// ISO-8859-1); the map is always UTF-8.
std::string ToUtf8(const std::string& s) {
  const char* set = nl_langinfo(CODESET);
  std::string from = set != nullptr ? set : "";
  if (from == "UTF-8") return s;
  if (from.empty() || from == "ANSI_X3.4-1968") from = "ISO-8859-1";
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return s;
  std::string out(s.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(s.data());
  size_t inLeft = s.size();
  char* to = out.data();
  size_t room = out.size();
  iconv(cd, &in, &inLeft, &to, &room);
  iconv_close(cd);
  out.resize(out.size() - room);
  return out;
}

std::string Json(const std::string& raw) {
  const std::string s = ToUtf8(raw);
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

std::string FromCompound(XmString value) {
  if (value == nullptr) return {};
  // Line breaks of a compound string (separators) come out as "\n".
  static XmParseTable lines = [] {
    XmString separator = XmStringSeparatorCreate();
    Arg args[3];
    int n = 0;
    XtSetArg(args[n], XmNincludeStatus, XmINSERT), ++n;
    XtSetArg(args[n], XmNsubstitute, separator), ++n;
    XtSetArg(args[n], XmNpattern, const_cast<char*>("\n")), ++n;
    auto* table = reinterpret_cast<XmParseTable>(XtMalloc(sizeof(XmParseMapping)));
    table[0] = XmParseMappingCreate(args, n);
    XmStringFree(separator);
    return table;
  }();
  char* text = static_cast<char*>(
      XmStringUnparse(value, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, lines, 1, XmOUTPUT_ALL));
  std::string out = text != nullptr ? text : "";
  XtFree(text);
  return out;
}

bool Viewable(Widget w) {
  if (!XtIsWidget(w) || !XtIsRealized(w)) return false;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(XtDisplay(w), XtWindow(w), &attributes)) return false;
  return attributes.map_state == IsViewable;
}

// A rectangle in root coordinates, [x0, x1) by [y0, y1).
struct Area {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  Area Meet(const Area& o) const {
    Area a{std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
    if (a.x1 < a.x0) a.x1 = a.x0;
    if (a.y1 < a.y0) a.y1 = a.y0;
    return a;
  }
  bool Holds(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

Area ScreenArea(Widget w) {
  Screen* screen = XtScreenOfObject(w);
  return {0, 0, WidthOfScreen(screen), HeightOfScreen(screen)};
}

// Writes the record of w; returns the part of w that can be seen: its
// rectangle inside `clip`, the visible part of its parent window (a page a
// notebook moved out of its window is mapped and viewable, yet clipped
// away), which is what w's children are clipped to.
Area Describe(Widget w, std::ostringstream& out, const Area& clip) {
  // A gadget (the buttons of Motif's dialogs) draws in its parent's window
  // at its own rectangle.
  const bool gadget = !XtIsWidget(w) && XtIsRectObj(w);
  if (!(XtIsWidget(w) || gadget) || !XtIsRealized(w)) return {};
  Display* display = XtDisplayOfObject(w);
  Window window = XtWindowOfObject(w);
  Window child;
  int x = 0, y = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  const RectObj r = reinterpret_cast<RectObj>(w);
  if (gadget) {
    x += r->rectangle.x;
    y += r->rectangle.y;
  }
  const bool viewable = gadget ? XtIsManaged(w) && Viewable(XtParent(w)) : Viewable(w);
  const Area seen = Area{x, y, x + r->rectangle.width, y + r->rectangle.height}.Meet(clip);
  // What a click needs: the widget is viewable and its middle is a point
  // of the screen inside every window around it.
  const bool onscreen = viewable && seen.Holds(x + r->rectangle.width / 2, y + r->rectangle.height / 2);
  out << "{\"name\": " << Json(XtName(w)) << ", \"class\": " << Json(XtClass(w)->core_class.class_name)
      << ", \"window\": " << window << ", \"x\": " << x << ", \"y\": " << y
      << ", \"width\": " << r->rectangle.width << ", \"height\": " << r->rectangle.height
      << ", \"viewable\": " << (viewable ? "true" : "false")
      << ", \"onscreen\": " << (onscreen ? "true" : "false")
      << ", \"visible\": [" << seen.x0 << ", " << seen.y0 << ", " << seen.x1 - seen.x0 << ", " << seen.y1 - seen.y0
      << "]"
      << ", \"sensitive\": " << (XtIsSensitive(w) ? "true" : "false")
      // The widget that has the keyboard focus in its window (Tab moves it).
      << ", \"focus\": " << (XtIsRectObj(w) && XmGetFocusWidget(w) == w ? "true" : "false");
  if (XmIsTextField(w)) {
    char* text = XmTextFieldGetString(w);
    out << ", \"text\": " << Json(text != nullptr ? text : "");
    XtFree(text);
  } else if (XmIsText(w)) {
    char* text = XmTextGetString(w);
    out << ", \"text\": " << Json(text != nullptr ? text : "");
    XtFree(text);
  } else if (XmIsToggleButton(w)) {
    XmString label = nullptr;
    XtVaGetValues(w, XmNlabelString, &label, nullptr);
    out << ", \"label\": " << Json(FromCompound(label))
        << ", \"set\": " << (XmToggleButtonGetState(w) ? "true" : "false");
    XmStringFree(label);
  } else if (XmIsComboBox(w)) {
    XmString item = nullptr;
    int count = 0;
    XmStringTable items = nullptr;
    XtVaGetValues(w, XmNselectedItem, &item, XmNitemCount, &count, XmNitems, &items, nullptr);
    out << ", \"selected\": " << Json(FromCompound(item)) << ", \"items\": [";
    for (int i = 0; i < count; ++i) out << (i ? ", " : "") << Json(FromCompound(items[i]));
    out << "]";
  } else if (XmIsLabel(w) || XmIsLabelGadget(w)) {
    XmString label = nullptr;
    XtVaGetValues(w, XmNlabelString, &label, nullptr);
    out << ", \"label\": " << Json(FromCompound(label));
    XmStringFree(label);
  } else if (XtIsWMShell(w)) {
    char* title = nullptr;
    XtVaGetValues(w, XtNtitle, &title, nullptr);
    out << ", \"title\": " << Json(title != nullptr ? title : "");
  }
  out << "}\n";
  return seen;
}

void Walk(Widget w, std::ostringstream& out, const Area& clip) {
  const Area seen = Describe(w, out, clip);
  if (!XtIsWidget(w)) return;  // gadgets have no popups or children
  // A popup shell is a window of its own on the screen.
  for (Cardinal i = 0; i < w->core.num_popups; ++i) Walk(w->core.popup_list[i], out, ScreenArea(w));
  if (XtIsComposite(w)) {
    CompositeWidget c = reinterpret_cast<CompositeWidget>(w);
    for (Cardinal i = 0; i < c->composite.num_children; ++i) Walk(c->composite.children[i], out, seen);
  }
}

Widget Find(const std::string& name) { return XtNameToWidget(gTop, ("*" + name).c_str()); }

void WriteMap() {
  std::ostringstream out;
  Walk(gTop, out, ScreenArea(gTop));
  const std::string map = out.str();
  if (map == gLastMap) return;
  gLastMap = map;
  if (!gMapPath.empty()) {
    const std::string part = gMapPath + ".part";
    std::ofstream(part) << map;
    std::rename(part.c_str(), gMapPath.c_str());
  }
  Say("map " + std::to_string(++gMaps));
}

// Unmap events of the watched dialog's shell: a dialog hidden by one call
// and shown again by the next between two ticks still counts as shown anew.
void OnStructure(Widget, XtPointer, XEvent* event, Boolean*) {
  if (event->type == UnmapNotify) gWasViewable = false;
}

// Writes the map when the watched dialog is on screen; true when it is.
bool Report() {
  Widget dialog = Find(gDialogName);
  Widget shell = dialog;
  while (shell != nullptr && !XtIsShell(shell)) shell = XtParent(shell);
  const Window window = shell != nullptr && XtIsRealized(shell) ? XtWindow(shell) : 0;
  if (shell != nullptr && (shell != gWatchedShell || window != gWatchedWindow)) {
    // A dialog built anew is a new showing, even when the unmap of the one
    // before never reached a widget (its window destroyed under it by
    // another client, its widget gone before the event was dispatched).
    // (Registering the handler again on the same widget changes nothing.)
    XtAddEventHandler(shell, StructureNotifyMask, False, OnStructure, nullptr);
    if (gWatchedShell != nullptr) gWasViewable = false;
    gWatchedShell = shell;
    gWatchedWindow = window;
  }
  const bool viewable = dialog != nullptr && Viewable(dialog);
  if (viewable && !gWasViewable) {
    gLastMap.clear();  // a new showing always gets a fresh map
    WriteMap();
    Say("shown " + std::to_string(++gShown));
  } else if (viewable) {
    WriteMap();
  }
  gWasViewable = viewable;
  return viewable;
}

// After "idle" the host makes no request of its own: a dialog left alone
// is as idle as in a program waiting for its user.
bool gIdle = false;

void Tick(XtPointer, XtIntervalId*) {
  if (gIdle) return;
  Report();
  XtAppAddTimeOut(gApp, 50, Tick, nullptr);
}

// Before a command the host handles every event the X server has sent it
// so far, and its drawing reaches the server: a click or key that xdotool
// finished before the test sent the command has had its effect (the
// command's answer is the test's round trip), and windows just mapped or
// uncovered are drawn (a screenshot after a refresh shows them drawn). A
// command that arrives inside a modal loop started here is handled there.
void Settle() {
  Display* display = XtDisplay(gTop);
  XSync(display, False);
  for (int n = 0; n < 10000 && (XtAppPending(gApp) & XtIMXEvent) != 0; ++n) XtAppProcessEvent(gApp, XtIMXEvent);
  XSync(display, False);
}

// The map as it is now, not as the last tick saw it: a test asks before it
// acts on a widget. The answer names the request and says whether the
// watched dialog is on screen.
void Refresh(const std::string& token) {
  const bool shown = Report();
  Say("fresh " + token + (shown ? " 1" : " 0"));
}

void SendClose(const std::string& name) {
  Widget w = Find(name.empty() ? gDialogName : name);
  while (w != nullptr && !XtIsWMShell(w)) w = XtParent(w);
  if (w == nullptr || !XtIsRealized(w)) {
    Say("close: no such window " + name);
    return;
  }
  Display* display = XtDisplay(w);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = XtWindow(w);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, XtWindow(w), False, NoEventMask, &event);
  XFlush(display);
}

bool gQuit = false;

void Paste(const std::string& args) {
  const size_t space = args.find(' ');
  Widget w = Find(args.substr(0, space));
  if (w == nullptr) {
    Say("paste: no such field");
    return;
  }
  std::string text;
  const std::string raw = space == std::string::npos ? std::string() : args.substr(space + 1);
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == 'n' || raw[i + 1] == 'r')) {
      text += raw[i + 1] == 'n' ? '\n' : '\r';
      ++i;
    } else {
      text += raw[i];
    }
  }
  if (XmIsTextField(w))
    XmTextFieldInsert(w, XmTextFieldGetLastPosition(w), const_cast<char*>(text.c_str()));
  else
    XmTextInsert(w, XmTextGetLastPosition(w), const_cast<char*>(text.c_str()));
  Say("pasted");
}

void Select(const std::string& args) {
  const size_t space = args.find(' ');
  Widget w = Find(args.substr(0, space));
  if (w == nullptr || space == std::string::npos) {
    Say("select: no such list");
    return;
  }
  XmString item = XmStringCreateLocalized(const_cast<char*>(args.substr(space + 1).c_str()));
  XmComboBoxSelectItem(w, item);
  XmComboBoxCallbackStruct data{};
  data.reason = XmCR_SELECT;
  data.item_or_text = item;
  XtCallCallbacks(w, XmNselectionCallback, &data);
  XmStringFree(item);
  Say("selected");
}

// Gives a keysym a keycode of its own, so xdotool types it without
// remapping a key for each character (which loses characters under load).
void BindKey(const std::string& name) {
  Display* display = XtDisplay(gTop);
  const KeySym sym = XStringToKeysym(name.c_str());
  int low = 0, high = 0, per = 0;
  XDisplayKeycodes(display, &low, &high);
  KeySym* map = XGetKeyboardMapping(display, KeyCode(low), high - low + 1, &per);
  int free = -1;
  for (int code = high; code >= low && free < 0 && map != nullptr; --code) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && map[(code - low) * per + i] == NoSymbol;
    if (empty) free = code;
  }
  if (map != nullptr) XFree(map);
  if (sym == NoSymbol || free < 0) {
    Say("bindkey: cannot bind " + name);
    return;
  }
  KeySym both[2] = {sym, sym};
  XChangeKeyboardMapping(display, free, 2, both, 1);
  XSync(display, False);
  Say("bound " + name);
}

// Holds the host busy, as a loaded machine does, so that input arrives
// while it cannot read any.
void Stall(const std::string& ms) {
  Say("stalling");
  usleep(static_cast<useconds_t>(std::atoi(ms.c_str())) * 1000);
}

void NewShell(bool destroyOld);
bool gNext = false;

void Input(XtPointer, int* fd, XtInputId* id) {
  char buffer[512];
  const ssize_t n = read(*fd, buffer, sizeof buffer);
  if (n <= 0) {
    XtRemoveInput(*id);
    return;
  }
  gInput.append(buffer, size_t(n));
  for (size_t end; (end = gInput.find('\n')) != std::string::npos;) {
    const std::string line = gInput.substr(0, end);
    gInput.erase(0, end + 1);
    Settle();
    if (line.rfind("close", 0) == 0) SendClose(line.size() > 6 ? line.substr(6) : std::string());
    if (line.rfind("paste ", 0) == 0) Paste(line.substr(6));
    if (line.rfind("select ", 0) == 0) Select(line.substr(7));
    if (line.rfind("bindkey ", 0) == 0) BindKey(line.substr(8));
    if (line.rfind("refresh ", 0) == 0) Refresh(line.substr(8));
    if (line == "quit") gQuit = true;
    if (line.rfind("stall ", 0) == 0) Stall(line.substr(6));
    if (line == "next") gNext = true;
    if (line == "idle") {
      gIdle = true;
      Say("idle");
    }
    if (line == "newshell") {
      NewShell(true);
      Say("newshell");
    }
  }
}

std::u16string Wide(const std::string& utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char b = utf8[i];
    unsigned cp = b;
    int extra = 0;
    if (b >= 0xF0) cp = b & 0x07, extra = 3;
    else if (b >= 0xE0) cp = b & 0x0F, extra = 2;
    else if (b >= 0xC0) cp = b & 0x1F, extra = 1;
    for (int k = 1; k <= extra && i + size_t(k) < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + size_t(k)] & 0x3F);
    i += size_t(extra) + 1;
    if (cp >= 0x10000) {
      out.push_back(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
  return out;
}

std::string Narrow(const SQLWCHAR* w) {
  std::string out;
  for (size_t i = 0; w[i] != 0; ++i) {
    unsigned cp = w[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00u);
      ++i;
    }
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// A fresh top-level shell for the next call; the old one is destroyed or
// kept as asked.
void NewShell(bool destroyOld) {
  Widget next = XtVaAppCreateShell("gui_host", "MarlGuiHost", applicationShellWidgetClass, XtDisplay(gTop), XmNwidth,
                                   240, XmNheight, 80, XmNx, 0, XmNy, 0, nullptr);
  XtRealizeWidget(next);
  if (destroyOld) XtDestroyWidget(gTop);
  gTop = next;
  gWatchedShell = nullptr;
  gWatchedWindow = 0;
  gWasViewable = false;
}

// The window handle handed to the driver or the installer: the shell, or a
// handle that is no widget.
std::string gWindowKind = "shell";
const char* const kWindowKinds[] = {"shell", "heap", "unmapped", "null", "int", "odbcinst"};

bool KnownWindowKind(const std::string& kind) {
  for (const char* k : kWindowKinds)
    if (kind == k) return true;
  return false;
}

SQLHWND PromptWindow() {
  if (gWindowKind == "null") return nullptr;
  if (gWindowKind == "int") {
    static int value = 7;
    return reinterpret_cast<SQLHWND>(&value);
  }
  if (gWindowKind == "odbcinst") {
    // What unixODBC's GUI tools hand on: a plugin's name and a window of
    // the plugin's toolkit.
    static ODBCINSTWND wrapped = [] {
      ODBCINSTWND w{};
      std::snprintf(w.szUI, sizeof w.szUI, "%s", "odbcinstQ5");
      return w;
    }();
    wrapped.hWnd = reinterpret_cast<HWND>(gTop);
    return reinterpret_cast<SQLHWND>(&wrapped);
  }
  if (gWindowKind == "unmapped") return reinterpret_cast<SQLHWND>(uintptr_t(0x10));
  if (gWindowKind == "heap") {
    static std::vector<void*> block(512, reinterpret_cast<void*>(uintptr_t(0x5A5A5A5A5A5A5A5Aull)));
    block[0] = block.data();  // names itself, as a widget record's first field does
    return reinterpret_cast<SQLHWND>(block.data());
  }
  return reinterpret_cast<SQLHWND>(gTop);
}

int Prompt(const std::string& connection, SQLUSMALLINT mode, int times, const std::string& newShell) {
  SQLHENV env = nullptr;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  for (int t = 0; t < times; ++t) {
    if (t > 0 && !newShell.empty()) NewShell(newShell == "destroy");
    SQLHDBC dbc = nullptr;
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    std::u16string in = Wide(connection);
    SQLWCHAR out[4096] = {};
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLDriverConnectW(dbc, PromptWindow(), reinterpret_cast<SQLWCHAR*>(in.data()),
                                     SQL_NTS, out, 4096, &length, mode);
    Say("rc=" + std::to_string(rc) + " out=" + Narrow(out));
    for (SQLSMALLINT i = 1;; ++i) {
      SQLWCHAR state[6] = {}, text[1024] = {};
      SQLINTEGER native = 0;
      SQLSMALLINT n = 0;
      if (!SQL_SUCCEEDED(SQLGetDiagRecW(SQL_HANDLE_DBC, dbc, i, state, &native, text, 1024, &n))) break;
      std::string line = Narrow(text);
      for (char& c : line)
        if (c == '\n') c = '|';
      Say("diag " + Narrow(state) + " " + std::to_string(native) + " " + line);
    }
    if (SQL_SUCCEEDED(rc)) SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  }
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return 0;
}

// A child of the host's own that has ended but is not yet collected, as a
// host with a worker process has; -1 when none could be made.
pid_t ForkOwnChild(int status) {
  const pid_t pid = fork();
  if (pid == 0) _exit(status);
  if (pid < 0) return -1;
  // Waits until the child has ended, leaving it to be collected later.
  siginfo_t info{};
  waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT);
  Say("child ended");
  return pid;
}

void CollectOwnChild(pid_t pid) {
  if (pid <= 0) return;
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    Say("child status " + std::to_string(WEXITSTATUS(status)));
  else
    Say(std::string("child lost ") + std::strerror(errno));
}

// SQLConfigDataSource with the shell as the window: the installer loads
// the driver's Setup library (marl27s), which loads marl27r.
int Setup(const std::string& request, const std::string& driver, const std::string& attributes) {
  WORD code = ODBC_ADD_DSN;
  if (request == "ADD") code = ODBC_ADD_DSN;
  else if (request == "CONFIG") code = ODBC_CONFIG_DSN;
  else if (request == "REMOVE") code = ODBC_REMOVE_DSN;
  else code = WORD(std::atoi(request.c_str()));
  ConfigDataSourceAndSay(reinterpret_cast<HWND>(PromptWindow()), code, driver, attributes, Say);
  return 0;
}

// The security page of marl27r (loaded from MARL_SETUP_GUI) in a form of
// its own, until "quit" arrives.
int Page(int kind) {
  const char* path = std::getenv("MARL_SETUP_GUI");
  void* library = path != nullptr ? dlopen(path, RTLD_NOW) : nullptr;
  using Create = Widget (*)(Widget, short, const char*, const char*);
  auto create = library != nullptr ? reinterpret_cast<Create>(dlsym(library, "_Z17createSecurityTabP10_WidgetRecsPKcS2_"))
                                   : nullptr;
  if (create == nullptr) {
    std::fprintf(stderr, "no security page: %s\n", dlerror());
    return 1;
  }
  Widget shell = XtVaCreatePopupShell("page_popup", topLevelShellWidgetClass, gTop, XmNwidth, 440, XmNheight, 480,
                                      nullptr);
  Widget form = XtVaCreateManagedWidget("page", xmFormWidgetClass, shell, XmNwidth, 440, XmNheight, 480, nullptr);
  create(form, short(kind), "marl27", "marlsecurity");
  XtPopup(shell, XtGrabNone);
  // XtAppProcessEvent also returns after a timer or an input, so "quit"
  // is seen at once.
  while (!gQuit) XtAppProcessEvent(gApp, XtIMAll);
  XtDestroyWidget(shell);
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: gui_host prompt [--times N] [--new-shell keep|destroy] "
               "[--mode prompt|complete|complete_required|noprompt] [--window KIND] CONNECTION_STRING\n"
               "       gui_host setup [--window KIND] REQUEST DRIVER ATTRIBUTES\n"
               "       KIND: shell|heap|unmapped|null|int|odbcinst\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  XtSetLanguageProc(nullptr, nullptr, nullptr);
  gTop = XtVaOpenApplication(&gApp, "MarlGuiHost", nullptr, 0, &argc, argv, nullptr, sessionShellWidgetClass,
                             XmNwidth, 240, XmNheight, 80, XmNx, 0, XmNy, 0, nullptr);
  if (gTop == nullptr) return 1;
  if (const char* map = std::getenv("MARL_GUI_MAP")) gMapPath = map;
  if (const char* name = std::getenv("MARL_GUI_DIALOG"); name != nullptr && *name != 0) gDialogName = name;
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  int times = 1;
  SQLUSMALLINT mode = SQL_DRIVER_PROMPT;
  std::string connection;
  std::string newShell;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--times" && i + 1 < argc) {
      times = std::atoi(argv[++i]);
    } else if (a == "--new-shell" && i + 1 < argc) {
      newShell = argv[++i];
      if (newShell != "keep" && newShell != "destroy") return Usage();
    } else if (a == "--window" && i + 1 < argc) {
      gWindowKind = argv[++i];
      if (!KnownWindowKind(gWindowKind)) return Usage();
    } else if (a == "--mode" && i + 1 < argc) {
      const std::string m = argv[++i];
      if (m == "prompt") mode = SQL_DRIVER_PROMPT;
      else if (m == "complete") mode = SQL_DRIVER_COMPLETE;
      else if (m == "complete_required") mode = SQL_DRIVER_COMPLETE_REQUIRED;
      else if (m == "noprompt") mode = SQL_DRIVER_NOPROMPT;
      else return Usage();
    } else {
      connection = a;
    }
  }
  // Setup's words follow its options.
  std::vector<std::string> words;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--window" || std::string(argv[i]) == "--times") ++i;
    else words.push_back(argv[i]);
  }
  if (command == "setup" && words.size() == 3) {
    XtRealizeWidget(gTop);
    XtAppAddTimeOut(gApp, 50, Tick, nullptr);
    XtAppAddInput(gApp, 0, reinterpret_cast<XtPointer>(XtInputReadMask), Input, nullptr);
    Say("ready");
    const char* child = std::getenv("MARL_GUI_CHILD");
    const pid_t own = child != nullptr && *child != 0 ? ForkOwnChild(std::atoi(child)) : -1;
    int rc = 0;
    for (int t = 0; t < times && rc == 0; ++t) {
      // A later call waits for the test's word (it changes files between calls).
      while (t > 0 && !gNext) XtAppProcessEvent(gApp, XtIMAll);
      gNext = false;
      rc = Setup(words[0], words[1], words[2]);
    }
    CollectOwnChild(own);
    Say("done");
    return rc;
  }
  if (command == "page" && argc == 3) {
    XtRealizeWidget(gTop);
    XtAppAddTimeOut(gApp, 50, Tick, nullptr);
    XtAppAddInput(gApp, 0, reinterpret_cast<XtPointer>(XtInputReadMask), Input, nullptr);
    Say("ready");
    const int rc = Page(std::atoi(argv[2]));
    Say("done");
    return rc;
  }
  if (command != "prompt" || times < 1) return Usage();

  XtRealizeWidget(gTop);
  XtAppAddTimeOut(gApp, 50, Tick, nullptr);
  XtAppAddInput(gApp, 0, reinterpret_cast<XtPointer>(XtInputReadMask), Input, nullptr);
  Say("ready");
  const int rc = Prompt(connection, mode, times, newShell);
  Say("done");
  return rc;
}
