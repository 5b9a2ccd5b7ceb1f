#include "setup/gui/motif_loop.h"

#include <X11/Xlibint.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>
#include <iconv.h>
#include <langinfo.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <cwchar>

namespace {

// The running loop: its widget (null when none runs) and the done flag.
Widget gLoopWidget = nullptr;
bool gLoopDone = true;

// Byte length of the first `chars` characters of text (n bytes) in the
// locale's encoding; a byte that starts no valid character counts as one.
size_t ByteOffset(const char* text, size_t n, long chars) {
  std::mbstate_t state{};
  size_t at = 0;
  for (long c = 0; c < chars && at < n; ++c) {
    size_t step = std::mbrlen(text + at, n - at, &state);
    if (step == 0 || step == static_cast<size_t>(-1) || step == static_cast<size_t>(-2)) {
      state = std::mbstate_t{};
      step = 1;
    }
    at += step;
  }
  return at;
}

size_t CharacterCount(const char* text, size_t n) {
  std::mbstate_t state{};
  size_t count = 0;
  for (size_t at = 0; at < n; ++count) {
    size_t step = std::mbrlen(text + at, n - at, &state);
    if (step == 0 || step == static_cast<size_t>(-1) || step == static_cast<size_t>(-2)) {
      state = std::mbstate_t{};
      step = 1;
    }
    at += step;
  }
  return count;
}

}  // namespace

namespace {

// The guarded dialog: its display and owner, the application's handler,
// whether a window of the dialog was lost, and a pipe that wakes the loop
// from the handler (which may make no X requests).
struct ErrorGuardState {
  Display* display = nullptr;
  Widget owner = nullptr;
  Window ownerWindow = 0;
  XErrorHandler previous = nullptr;
  bool lost = false;
  int wake[2] = {-1, -1};
};
ErrorGuardState gGuard;

// Whether the window is the owner's or a window of a widget below it.
bool DialogWindow(Display* display, XID id) {
  if (id == 0) return false;
  if (id == gGuard.ownerWindow) return true;
  for (Widget w = XtWindowToWidget(display, id); w != nullptr; w = XtParent(w))
    if (w == gGuard.owner) return true;
  return false;
}

int OnDialogError(Display* display, XErrorEvent* error) {
  // Once a window is lost, the dialog's teardown fails on the rest of them.
  if (display == gGuard.display && (gGuard.lost || DialogWindow(display, error->resourceid))) {
    if (!gGuard.lost && gGuard.wake[1] >= 0) {
      const char byte = 1;
      [[maybe_unused]] const ssize_t n = write(gGuard.wake[1], &byte, 1);
    }
    gGuard.lost = true;
    if (gLoopWidget != nullptr) gLoopDone = true;
    return 0;
  }
  return gGuard.previous != nullptr ? gGuard.previous(display, error) : 0;
}

void DrainWake(XtPointer, int* fd, XtInputId*) {
  char buffer[16];
  while (read(*fd, buffer, sizeof buffer) > 0) {
  }
}

// A window of the guarded dialog watched for its destruction: an idle
// dialog makes no request, so no error would ever tell that another client
// destroyed it. The widget is forgotten when it is destroyed itself.
struct DestroyWatch {
  Widget widget = nullptr;
};
DestroyWatch gWatches[3];

void OnStructure(Widget widget, XtPointer, XEvent* event, Boolean*) {
  if (event->type != DestroyNotify || !XtIsRealized(widget) || event->xdestroywindow.window != XtWindow(widget))
    return;
  gGuard.lost = true;
  if (gLoopWidget != nullptr) gLoopDone = true;
}

void ForgetWatched(Widget, XtPointer client, XtPointer) { static_cast<DestroyWatch*>(client)->widget = nullptr; }

void Watch(DestroyWatch& watch, Widget widget) {
  watch.widget = widget;
  if (widget == nullptr) return;
  XtAddEventHandler(widget, StructureNotifyMask, False, OnStructure, nullptr);
  XtAddCallback(widget, XtNdestroyCallback, ForgetWatched, &watch);
}

void Unwatch(DestroyWatch& watch) {
  if (watch.widget == nullptr) return;
  XtRemoveEventHandler(watch.widget, StructureNotifyMask, False, OnStructure, nullptr);
  XtRemoveCallback(watch.widget, XtNdestroyCallback, ForgetWatched, &watch);
  watch.widget = nullptr;
}

}  // namespace

DialogErrorGuard::DialogErrorGuard(Widget owner) {
  gGuard = ErrorGuardState{};
  if (owner == nullptr) return;
  gGuard.display = XtDisplay(owner);
  gGuard.owner = owner;
  gGuard.ownerWindow = XtIsRealized(owner) ? XtWindow(owner) : 0;
  if (pipe2(gGuard.wake, O_CLOEXEC | O_NONBLOCK) != 0) gGuard.wake[0] = gGuard.wake[1] = -1;
  // Errors of the application's own earlier requests are still its own.
  XSync(gGuard.display, False);
  gGuard.previous = XSetErrorHandler(OnDialogError);
}

DialogErrorGuard::~DialogErrorGuard() {
  if (gGuard.display == nullptr) return;
  // The errors of every request the dialog made pass this handler.
  XSync(gGuard.display, False);
  XSetErrorHandler(gGuard.previous);
  for (int& fd : gGuard.wake)
    if (fd >= 0) close(fd);
  gGuard = ErrorGuardState{};
}

bool dialogWindowLost() { return gGuard.lost; }

void dialog_main_loop(Widget widget) {
  if (gLoopWidget != nullptr || widget == nullptr) return;
  gLoopDone = false;
  gLoopWidget = widget;
  XtAppContext context = XtWidgetToApplicationContext(widget);
  // A lost window ends the loop through the wake pipe: no event may ever
  // come for a window that is gone.
  XtInputId wake = 0;
  if (gGuard.wake[0] >= 0)
    wake = XtAppAddInput(context, gGuard.wake[0], reinterpret_cast<XtPointer>(XtInputReadMask), DrainWake, nullptr);
  // The dialog's shell, its owner and its own window (the one inside the
  // shell) are watched for destruction too.
  if (gGuard.display != nullptr) {
    Widget shell = widget;
    while (shell != nullptr && !XtIsShell(shell)) shell = XtParent(shell);
    Watch(gWatches[0], shell);
    Watch(gWatches[1], gGuard.owner != shell ? gGuard.owner : nullptr);
    Watch(gWatches[2], widget != shell && widget != gGuard.owner ? widget : nullptr);
  }
  while (!gLoopDone && !gGuard.lost) XtAppProcessEvent(context, XtIMAll);
  for (DestroyWatch& watch : gWatches) Unwatch(watch);
  if (wake != 0) XtRemoveInput(wake);
  gLoopDone = true;
  gLoopWidget = nullptr;
}

void exit_dialog_loop() {
  if (gLoopWidget == nullptr) return;
  gLoopDone = true;
  // A loop blocked in XtAppNextEvent wakes on the exposure this asks for.
  if (XtIsRealized(gLoopWidget)) {
    Display* display = XtDisplay(gLoopWidget);
    XClearArea(display, XtWindow(gLoopWidget), 0, 0, 0, 0, True);
    XFlush(display);
  }
}

void discardPassword(char** store) {
  if (store == nullptr || *store == nullptr) return;
  explicit_bzero(*store, std::strlen(*store));
  XtFree(*store);
  *store = nullptr;
}

namespace {
constexpr Dimension kCheckBoxSize = 15;
}  // namespace

void styleCheckBox(Widget toggle) {
  if (toggle == nullptr) return;
  char white[] = "white";
  XrmValue from{sizeof white, white}, to{0, nullptr};
  Pixel box = WhitePixelOfScreen(XtScreen(toggle));
  if (XtConvertAndStore(toggle, XmRString, &from, XmRPixel, &to) && to.addr != nullptr)
    box = *reinterpret_cast<Pixel*>(to.addr);
  // The check is drawn in the label's colour on the box's white, set or
  // not; the box keeps its sunken or raised edge.
  XtVaSetValues(toggle, XmNindicatorType, XmN_OF_MANY, XmNindicatorOn, XmINDICATOR_CHECK_BOX, XmNfillOnSelect, True,
                XmNselectColor, box, XmNunselectColor, box, nullptr);
  // Motif sizes the box by the font and draws it a few pixels smaller;
  // the usual check box is about as tall as a capital letter.
  Dimension size = 0;
  XtVaGetValues(toggle, XmNindicatorSize, &size, nullptr);
  if (size < kCheckBoxSize) XtVaSetValues(toggle, XmNindicatorSize, kCheckBoxSize, nullptr);
}

void checkPassword(Widget, XtPointer client_data, XtPointer call_data) {
  auto* store = static_cast<char**>(client_data);
  auto* verify = static_cast<XmTextVerifyCallbackStruct*>(call_data);
  if (store == nullptr || verify == nullptr || verify->reason == XmCR_ACTIVATE) return;

  const char* held = *store;
  const size_t heldBytes = held != nullptr ? std::strlen(held) : 0;
  const long start = verify->startPos < 0 ? 0 : verify->startPos;
  const long end = verify->endPos < start ? start : verify->endPos;
  const size_t from = held != nullptr ? ByteOffset(held, heldBytes, start) : 0;
  const size_t to = held != nullptr ? ByteOffset(held, heldBytes, end) : 0;

  const char* insert = nullptr;
  size_t insertBytes = 0;
  if (verify->text != nullptr && verify->text->ptr != nullptr && verify->text->length > 0) {
    insert = verify->text->ptr;
    insertBytes = static_cast<size_t>(verify->text->length);
  }
  if (insertBytes == 0 && from == to) return;  // nothing changes

  // The new text in a fresh block: the kept head, the inserted characters,
  // the kept tail.
  const size_t total = from + insertBytes + (heldBytes - to);
  char* next = XtMalloc(static_cast<Cardinal>(total + 1));
  if (from > 0) std::memcpy(next, held, from);
  if (insertBytes > 0) std::memcpy(next + from, insert, insertBytes);
  if (heldBytes > to) std::memcpy(next + from + insertBytes, held + to, heldBytes - to);
  next[total] = 0;
  discardPassword(store);
  *store = next;

  // The field shows one "*" per inserted character and never the text.
  if (insertBytes > 0) {
    const size_t stars = CharacterCount(insert, insertBytes);
    explicit_bzero(verify->text->ptr, insertBytes);
    std::memset(verify->text->ptr, '*', stars);
    verify->text->length = static_cast<int>(stars);
  }
}

// ---- text in the locale's encoding ----
namespace {

bool IsUtf8Name(const std::string& name) { return strcasecmp(name.c_str(), "UTF-8") == 0 || strcasecmp(name.c_str(), "UTF8") == 0; }

// Length of the valid UTF-8 sequence at text[at], or 0 when it is malformed
// (overlong forms, surrogates and values above U+10FFFF included).
size_t Utf8Sequence(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b = byte(at);
  if (b < 0x80) return 1;
  size_t n = 0;
  unsigned cp = 0;
  if (b >= 0xC2 && b <= 0xDF) n = 2, cp = b & 0x1Fu;
  else if (b >= 0xE0 && b <= 0xEF) n = 3, cp = b & 0x0Fu;
  else if (b >= 0xF0 && b <= 0xF4) n = 4, cp = b & 0x07u;
  else return 0;
  if (at + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(at + k) & 0x3Fu);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

// The results are sized once for the worst case (a byte to U+FFFD), so
// a password passing through leaves no copy behind in released memory.
std::string ValidUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (size_t at = 0; at < text.size();) {
    const size_t n = Utf8Sequence(text, at);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(text, at, n);
      at += n;
    }
  }
  return out;
}

// iconv from one encoding to another; an input byte that cannot be taken
// (malformed, or no such character in the target) becomes `stand`.
std::string Convert(const std::string& text, const std::string& to, const std::string& from, const char* stand) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    std::string out;
    for (unsigned char c : text) out += c < 0x80 ? std::string(1, char(c)) : std::string(stand);
    return out;
  }
  std::string out;
  out.reserve(text.size() * 4 + 4);
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char buffer[1024];
  while (inLeft > 0) {
    char* to_ = buffer;
    size_t room = sizeof buffer;
    const size_t rc = iconv(cd, &in, &inLeft, &to_, &room);
    out.append(buffer, size_t(to_ - buffer));
    if (rc != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL: one input character is skipped. From UTF-8 a
    // whole (valid) sequence goes, so no stray continuation bytes follow.
    size_t skip = 1;
    if (IsUtf8Name(from)) {
      const size_t n = Utf8Sequence(std::string(in, inLeft), 0);
      if (n > 0) skip = n;
    }
    out += stand;
    in += skip;
    inLeft -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* to_ = buffer;
  size_t room = sizeof buffer;
  iconv(cd, nullptr, nullptr, &to_, &room);
  out.append(buffer, size_t(to_ - buffer));
  explicit_bzero(buffer, sizeof buffer);
  iconv_close(cd);
  return out;
}

}  // namespace

std::string localeTextEncoding() {
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  const char* set = nl_langinfo(CODESET);
  const std::string name = set != nullptr ? set : "";
  // X's C locale is ISO-8859-1 (its default fonts are too); glibc names
  // the C locale's code set ASCII.
  if (current == nullptr || std::strcmp(current, "C") == 0 || std::strcmp(current, "POSIX") == 0 || name.empty() ||
      name == "ANSI_X3.4-1968")
    return "ISO-8859-1";
  return IsUtf8Name(name) ? "UTF-8" : name;
}

std::string toLocaleText(const std::string& utf8) {
  const std::string valid = ValidUtf8(utf8);
  const std::string encoding = localeTextEncoding();
  if (IsUtf8Name(encoding)) return valid;
  return Convert(valid, encoding, "UTF-8", "?");
}

std::string fromLocaleText(const std::string& text) {
  const std::string encoding = localeTextEncoding();
  if (IsUtf8Name(encoding)) return ValidUtf8(text);
  return Convert(text, "UTF-8", encoding, "\xEF\xBF\xBD");
}

namespace {
// One font set per display, made on first use and freed when the display
// closes (the widgets of every dialog share it).
struct DisplayFontSet {
  Display* display;
  XFontSet set;
};
DisplayFontSet gFontSets[4] = {};

int ForgetFontSet(Display* display, XExtCodes*) {
  for (DisplayFontSet& entry : gFontSets)
    if (entry.display == display) {
      if (entry.set != nullptr) XFreeFontSet(display, entry.set);
      entry = DisplayFontSet{};
    }
  return 0;
}

XFontSet FontSetFor(Display* display) {
  for (const DisplayFontSet& entry : gFontSets)
    if (entry.display == display) return entry.set;
  DisplayFontSet* slot = nullptr;
  for (DisplayFontSet& entry : gFontSets)
    if (entry.display == nullptr) slot = &entry;
  if (slot == nullptr) return nullptr;
  XExtCodes* codes = XAddExtension(display);
  if (codes == nullptr) return nullptr;
  XESetCloseDisplay(display, codes->extension, ForgetFontSet);
  // Motif's own default font first, then any medium upright font of about
  // that size; charsets of the locale no font has are simply not drawn.
  static const char kFonts[] =
      "-misc-fixed-medium-r-semicondensed--13-*-*-*-*-*-*-*,"
      "-misc-fixed-medium-r-normal--13-*-*-*-*-*-*-*,"
      "-*-*-medium-r-normal--*-120-*-*-*-*-*-*";
  char** missing = nullptr;
  int missingCount = 0;
  char* fallback = nullptr;
  slot->display = display;
  slot->set = XCreateFontSet(display, kFonts, &missing, &missingCount, &fallback);
  if (missing != nullptr) XFreeStringList(missing);
  return slot->set;
}
}  // namespace

XmRenderTable localeRenderTable(Widget widget) {
  // In the C locale X's font sets draw ASCII only, while Motif's default
  // ISO-8859-1 font draws all of the ISO-8859-1 text shown there.
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  if (current == nullptr || std::strcmp(current, "C") == 0 || std::strcmp(current, "POSIX") == 0) return nullptr;
  if (widget == nullptr || !XSupportsLocale()) return nullptr;
  XFontSet set = FontSetFor(XtDisplay(widget));
  if (set == nullptr) return nullptr;
  Arg args[2];
  int n = 0;
  XtSetArg(args[n], XmNfontType, XmFONT_IS_FONTSET), ++n;
  XtSetArg(args[n], XmNfont, set), ++n;
  XmRendition rendition = XmRenditionCreate(widget, const_cast<char*>(XmFONTLIST_DEFAULT_TAG), args, n);
  if (rendition == nullptr) return nullptr;
  XmRenderTable table = XmRenderTableAddRenditions(nullptr, &rendition, 1, XmMERGE_REPLACE);
  XmRenditionFree(rendition);
  return table;
}
