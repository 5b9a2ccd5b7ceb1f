// Message dialogs, the canned error messages, the text-field filter, the
// About page and the version exports of the setup GUI library.
#include <X11/xpm.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/MessageB.h>
#include <Xm/Text.h>
#include <Xm/XmP.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <dlfcn.h>

#include "setup/gui/motif_loop.h"
#include "setup/gui/setup_gui.h"
#include "util/base/os_layer_files.h"
#include "util/base/os_layer_library.h"
#include "util/base/wy_error.h"

// Keeps one message box at a time for the setup dialogs and fills the About form. Both box
// builders destroy the box that dialog names before making another, and a destroy callback clears
// the pointer. showMessage manages what createMessageDialog returns; when creation fails, that
// function turns to showOutOfMemoryError, whose OK button ends the dialog loop through
// exitDriverConfig. createAbtForm first has setAboutInfo fill file-wide buffers, loading the
// driver to ask for its company and version, then makes labels from them and pixmaps from icons
// drawn in memory.
Widget dialog = nullptr;

namespace {
// The caller owns the result and releases it with XmStringFree. The recoded text is a temporary
// that lasts just until the XmString has been made from it.
XmString compound(const std::string& text) {
  return XmStringCreateLocalized(const_cast<char*>(toLocaleText(text).c_str()));
}

// Breaks text into lines of at most maxWidth pixels in the render table, at
// blanks where it can (a word wider than the line is broken where it must);
// the line breaks it already has stay.
std::string wrapToWidth(const std::string& text, XmRenderTable fonts, int maxWidth) {
  // Without fonts or a usable width nothing can be measured, so the text goes back as it came.
  if (fonts == nullptr || maxWidth <= 0) return text;
  // Measures the recoded text, the same form the label will show, so the width found here matches
  // the one on screen.
  const auto width = [&](const std::string& line) {
    XmString s = compound(line);
    const int w = XmStringWidth(fonts, s);
    XmStringFree(s);
    return w;
  };
  // Steps over the continuation bytes (10xxxxxx), so a cut falls between characters and not inside
  // one. For the two bytes C3 A9 at offset 0 it answers 2.
  const auto charEnd = [&](const std::string& t, size_t at) {  // one UTF-8 character on
    ++at;
    while (at < t.size() && (static_cast<unsigned char>(t[at]) & 0xC0) == 0x80) ++at;
    return at;
  };
  std::string out;
  size_t start = 0;
  // The bound includes text.size(), so a text that ends in a line break gets one last empty pass
  // and keeps that break: "a\n" comes back as "a\n".
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string rest = text.substr(start, end - start);
    // With room for eight equally wide characters, "alpha beta gamma" first fits up to "alpha be"
    // with the blank at 5, so "alpha" is cut off. "beta gamma" then fits up to "beta gam" with the
    // blank at 4, and "gamma" is left for the last line.
    while (!rest.empty() && width(rest) > maxWidth) {
      // The longest head that fits, ended at a blank when there is one.
      size_t fit = 0, blank = std::string::npos;
      for (size_t at = 0; at < rest.size();) {
        const size_t next = charEnd(rest, at);
        if (width(rest.substr(0, next)) > maxWidth) break;
        if (rest[at] == ' ') blank = at;
        fit = next;
        at = next;
      }
      // Even one character can be wider than the line. Taking it anyway makes rest shorter on each
      // pass; a cut of zero here would loop forever.
      if (fit == 0) fit = charEnd(rest, 0);
      // A blank at position 0 does not count as a place to break, since cutting there would put
      // out an empty line.
      const size_t cut = blank != std::string::npos && blank > 0 ? blank : fit;
      out += rest.substr(0, cut) + "\n";
      rest.erase(0, cut);
      while (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    }
    out += rest;
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// Room for a message's text beside the symbol of a message box: the width
// of the dialog it belongs to less the symbol and the margins.
int messageWidth(Widget parent) {
  // The walk starts at parent itself, so a parent that is a shell is measured directly.
  Widget shell = parent;
  while (shell != nullptr && !XtIsShell(shell)) shell = XtParent(shell);
  Dimension width = 0;
  if (shell != nullptr) XtVaGetValues(shell, XmNwidth, &width, nullptr);
  // A shell 600 pixels wide leaves 500 for the text; one still at 1 pixel is taken as 430 and
  // leaves 330.
  if (width < 300) width = 430;  // not laid out yet: the dialog's size
  return int(width) - 100;
}

// The message dialog forgets itself when it is destroyed.
void forgetDialog(Widget w, XtPointer, XtPointer) {
  // Xt may put off the destruction until the current event has been handled, when dialog can
  // already name a newer box. The comparison keeps the old box's late callback from clearing the
  // new pointer.
  if (dialog == w) dialog = nullptr;
}
}  // namespace

// Builds the box but does not manage it, so the caller can add callbacks before it appears. Type 0
// is a question with OK and Cancel, 1 an information and 2 an error box. Null is returned for a
// null parent, another type or a failed creation; null texts count as empty.
Widget createMessageDialog(Widget parent, unsigned long type, const char* message, const char* okLabel,
                           const char* cancelLabel, const char* title) {
  if (dialog != nullptr) {
    // The shell above the message box is destroyed, because the XmCreate...Dialog calls make a
    // shell for each box and destroying the box alone would leave it behind.
    Widget old = dialog;
    dialog = nullptr;
    XtDestroyWidget(XtParent(old));
  }
  // Long messages (a driver's error text) are wrapped to the dialog's
  // width instead of making a box wider than the dialog.
  XmRenderTable fonts = parent != nullptr ? localeRenderTable(parent) : nullptr;
  XmRenderTable measure = fonts;
  // Measuring needs some render table even when there is none for the locale. The toolkit's
  // default stays in measure and out of fonts, because fonts is set on the box and freed below,
  // and the default belongs to Motif.
  if (measure == nullptr && parent != nullptr) measure = XmeGetDefaultRenderTable(parent, XmLABEL_FONTLIST);
  const std::string wrapped = wrapToWidth(message != nullptr ? message : "", measure,
                                          parent != nullptr ? messageWidth(parent) : 0);
  XmString text = compound(wrapped);
  XmString ok = compound(okLabel != nullptr ? okLabel : "");
  XmString cancel = compound(cancelLabel != nullptr ? cancelLabel : "");
  Arg args[8];
  int n = 0;
  // XtSetArg is a macro that evaluates its first argument more than once, so n is raised outside
  // it.
  XtSetArg(args[n], XmNmessageString, text), ++n;
  if (fonts != nullptr) {
    XtSetArg(args[n], XmNlabelRenderTable, fonts), ++n;
    XtSetArg(args[n], XmNbuttonRenderTable, fonts), ++n;
  }
  XtSetArg(args[n], XmNokLabelString, ok), ++n;
  XtSetArg(args[n], XmNcancelLabelString, cancel), ++n;
  XtSetArg(args[n], XmNdialogStyle, XmDIALOG_FULL_APPLICATION_MODAL), ++n;
  Widget created = nullptr;
  if (parent != nullptr) {
    switch (type) {
      case 0:
        created = XmCreateQuestionDialog(parent, const_cast<char*>("dialog"), args, n);
        break;
      case 1:
        created = XmCreateInformationDialog(parent, const_cast<char*>("dialog"), args, n);
        break;
      case 2:
        created = XmCreateErrorDialog(parent, const_cast<char*>("dialog"), args, n);
        break;
      default:
        break;
    }
  }
  // Motif's widgets keep their own copies of these strings and of the render table, so ours can go
  // whether or not a box was made.
  XmStringFree(text);
  XmStringFree(ok);
  XmStringFree(cancel);
  if (fonts != nullptr) XmRenderTableFree(fonts);
  if (created == nullptr) {
    // Just a creation that was really tried and failed counts as out of memory. An unknown type or
    // a missing parent ends in a plain null.
    if (type <= 2 && parent != nullptr) showOutOfMemoryError(parent);
    return nullptr;
  }
  // The title is a resource of the dialog shell, not of the message box inside it, hence XtParent.
  XtVaSetValues(XtParent(created), XmNtitle, toLocaleText(title != nullptr ? title : "").c_str(), nullptr);
  XtUnmanageChild(XmMessageBoxGetChild(created, XmDIALOG_HELP_BUTTON));
  if (type != 0) XtUnmanageChild(XmMessageBoxGetChild(created, XmDIALOG_CANCEL_BUTTON));
  XtAddCallback(created, XmNdestroyCallback, forgetDialog, nullptr);
  dialog = created;
  return created;
}

// The texts made by dialogText are temporaries that last until the call returns, so their c_str()
// pointers hold while the box is built. On null there is nothing to manage: createMessageDialog
// has by then put up the memory error if it could.
void showMessage(Widget parent, unsigned long type, const std::string& message, int titleNumber) {
  Widget d = createMessageDialog(parent, type, message.c_str(), dialogText(7309).c_str(), "",
                                 dialogText(titleNumber).c_str());
  if (d != nullptr) XtManageChild(d);
}

void showPermissionError(Widget parent, int fileFlag) { showMessage(parent, 2, dialogText(fileFlag ? 7315 : 7316), 7308); }

// A null parent still takes down the current box but shows nothing. Otherwise OK is tied to
// exitDriverConfig, so acknowledging this message ends the whole dialog, unlike the boxes of
// showMessage.
void showOutOfMemoryError(Widget parent) {
  // Built directly: createMessageDialog would call back here when it fails.
  if (dialog != nullptr) {
    Widget old = dialog;
    dialog = nullptr;
    XtDestroyWidget(XtParent(old));
  }
  if (parent == nullptr) return;
  XmString text = compound(dialogText(7312));
  XmString ok = compound(dialogText(7309));
  Arg args[3];
  int n = 0;
  XtSetArg(args[n], XmNmessageString, text), ++n;
  XtSetArg(args[n], XmNokLabelString, ok), ++n;
  XtSetArg(args[n], XmNdialogStyle, XmDIALOG_FULL_APPLICATION_MODAL), ++n;
  Widget d = XmCreateErrorDialog(parent, const_cast<char*>("dialog"), args, n);
  XmStringFree(text);
  XmStringFree(ok);
  if (d == nullptr) return;
  XtVaSetValues(XtParent(d), XmNtitle, toLocaleText(dialogText(7308)).c_str(), nullptr);
  XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_HELP_BUTTON));
  XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_CANCEL_BUTTON));
  // parent travels as the client data; exitDriverConfig unmanages that widget and not the error
  // box.
  XtAddCallback(d, XmNokCallback, exitDriverConfig, parent);
  XtAddCallback(d, XmNdestroyCallback, forgetDialog, nullptr);
  dialog = d;
  XtManageChild(d);
}

// Takes the setup widget off the screen, records error 7312 together with its text and sets
// exit_code to 1 before it asks the loop to end.
void exitDriverConfig(Widget, XtPointer client_data, XtPointer) {
  if (Widget w = static_cast<Widget>(client_data)) XtUnmanageChild(w);
  const std::string text = dialogText(7312);
  addDatabaseError(0, 7312, reinterpret_cast<const uchar*>(text.c_str()), wyErrorTypeError, wyCPType(1));
  exit_code = 1;
  exit_dialog_loop();
}

// Ends the loop with the same number and exit code as exitDriverConfig, but shows no box first,
// for callers that want to give up at once.
void outOfMemoryError(Widget widget) {
  if (widget != nullptr) XtUnmanageChild(widget);
  addError(7312);
  exit_code = 1;
  exit_dialog_loop();
}

// A modify-verify callback: it runs before the text widget takes the change, so altering the block
// here alters what is inserted. Deletions bring no text and pass through untouched.
void discardNewLine(Widget, XtPointer, XtPointer call_data) {
  auto* verify = static_cast<XmTextVerifyCallbackStruct*>(call_data);
  if (verify == nullptr || verify->text == nullptr || verify->text->ptr == nullptr || verify->text->length <= 0)
    return;
  // Every CR and LF of the inserted text goes, not only a lone typed
  // line feed, so a pasted "x\ny" arrives as "xy".
  char* p = verify->text->ptr;
  // Packs the text in place. kept is at most i, so no character is overwritten before it has been
  // read: "a\r\nb" becomes "ab" and the length drops from 4 to 2.
  int kept = 0;
  for (int i = 0; i < verify->text->length; ++i)
    if (p[i] != '\n' && p[i] != '\r') p[kept++] = p[i];
  if (kept == verify->text->length) return;
  verify->text->length = kept;
  // A lone line break leaves nothing to insert, and with startPos equal to endPos nothing to
  // replace either, so the edit is dropped. When a selection was to be replaced, the edit goes on
  // and removes it.
  if (kept == 0 && verify->startPos == verify->endPos) verify->doit = False;
}

// ---- About page ----
char fileName[1024], fileDate[50], fileSize[20], CompanyName[1024], FileVersion[1024], compAddr1[50], compAddr2[50];

// Answers the code of bosFileDateSize, 0 for success. The company, version and address texts are
// filled in on failure too, so the page can still be built.
int setAboutInfo(const char* path) {
  std::snprintf(fileName, sizeof fileName, "%s", path != nullptr ? path : "");
  unsigned mtime = 0;
  ulong size = 0;
  const ushort rc = bosFileDateSize(reinterpret_cast<const uchar*>(fileName), &mtime, &size);
  if (rc == 0) {
    const time_t t = static_cast<time_t>(mtime);
    struct tm local{};
    localtime_r(&t, &local);
    // strftime answers 0 when the date does not fit and leaves the buffer undefined, so it is made
    // an empty string. The size below is cut to whole units: 10239 bytes show as "9 kb".
    if (std::strftime(fileDate, sizeof fileDate, "%x", &local) == 0) fileDate[0] = 0;
    std::snprintf(fileSize, sizeof fileSize, "%u kb", static_cast<unsigned>(size / 1024));
  } else {
    fileDate[0] = 0;
  }
  getCompNameAndVersion(fileName, CompanyName, FileVersion, 0);
  std::snprintf(compAddr1, sizeof compAddr1, "%s", dialogText(7300).c_str());
  std::snprintf(compAddr2, sizeof compAddr2, "%s", dialogText(7301).c_str());
  return rc;
}

// company and version must each have room for 1024 bytes, the size written below. Both end up
// empty when the library cannot be loaded, and one stays empty when its function is missing or
// answers null.
void getCompNameAndVersion(const char* path, char* company, char* version, int suffixFlag) {
  // A list of its own is set for the time of the load, so that errors raised there go to it. It is
  // given up at the end only if setting it succeeded.
  WyErrorList errors(nullptr, 1);
  const bool installed = WyErrorKeeper::setErrorList(&errors) == 0;
  company[0] = 0;
  version[0] = 0;
  // The driver is loaded by its absolute path from odbcinst.ini only:
  // the loader refuses a relative directory.
  void* library = path != nullptr && path[0] == '/'
                      ? bosLoadLibrary(reinterpret_cast<const uchar*>(path), static_cast<uchar>(suffixFlag))
                      : nullptr;
  if (library != nullptr) {
    using Text = const char* (*)();
    if (auto name = reinterpret_cast<Text>(bosLibrarySymbol(library, "getCompanyNameString"))) {
      const char* text = name();
      std::snprintf(company, 1024, "%s", text != nullptr ? text : "");
    }
    const char* text = getVersion(library);
    std::snprintf(version, 1024, "%s", text != nullptr ? text : "");
    // The texts belong to the loaded library, so they are copied out above before it is closed.
    dlclose(library);
  }
  if (installed) WyErrorKeeper::giveUpErrorList();
}

// The pointer returned lies in the library and holds only while that stays loaded. Null means that
// the function is missing or gave no text.
const char* getVersion(void* library) {
  using Text = const char* (*)();
  auto version = reinterpret_cast<Text>(bosLibrarySymbol(library, "getFileVersionString"));
  return version != nullptr ? version() : nullptr;
}

namespace {
// Four 32x32 images shown one above the other: a database, a server, a
// key and a document, each drawn inside a transparent border of two pixels
// so that the four stand apart instead of merging into one column.
std::string iconRows[4][32];
// Holds pointers into iconRows and to string literals, so a row must not be changed once its icon
// is built. An empty vector marks an icon not built yet.
std::vector<char*> iconData[4];

// Paints in order, later shapes over earlier ones. put drops whatever falls outside 2 to 29, which
// keeps the border clear, and box includes both of its corners.
void drawIcon(int which, std::string (&g)[32]) {
  for (std::string& row : g) row.assign(32, ' ');
  const auto put = [&](int x, int y, char c) {
    if (x >= 2 && x < 30 && y >= 2 && y < 30) g[y][size_t(x)] = c;
  };
  const auto box = [&](int x0, int y0, int x1, int y1, char edge, char fill) {
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) put(x, y, (x == x0 || x == x1 || y == y0 || y == y1) ? edge : fill);
  };
  switch (which) {
    case 0:  // database: a drum with two bands
      for (int y = 4; y <= 27; ++y)
        for (int x = 6; x <= 25; ++x) {
          // Two ellipses centred on rows 7 and 24 round off the drum's ends. At x 15, y 4 the sum
          // is about 0.74: inside the cap and above 0.7, so rim. One row lower it is about 0.33
          // and gets the lid colour. At x 6, y 4 it is about 1.64 and stays blank.
          const double dx = (x - 15.5) / 10.0, top = (y - 7) / 3.5, bottom = (y - 24) / 3.5;
          const bool inCap = dx * dx + top * top <= 1.0, inBottom = dx * dx + bottom * bottom <= 1.0;
          const bool body = y >= 7 && y <= 24;
          if (!(inCap || inBottom || body)) continue;
          const bool rim = x == 6 || x == 25 || (inCap && dx * dx + top * top > 0.7 && y <= 8) ||
                           (inBottom && y >= 24) || y == 13 || y == 19;
          put(x, y, rim ? '.' : (inCap && y < 7 ? 'o' : 'x'));
        }
      break;
    case 1:  // server: a tower with drive slots and a light
      box(9, 3, 22, 28, '.', 'x');
      for (int y : {7, 11, 15}) box(12, y, 19, y + 1, '.', '.');
      put(12, 24, 'g'), put(13, 24, 'g'), put(12, 25, 'g'), put(13, 25, 'g');
      break;
    case 2:  // key: a ring and a blade with two teeth
      for (int y = 5; y <= 18; ++y)
        for (int x = 4; x <= 17; ++x) {
          // d is a squared distance from the ring's centre, which saves the root. At (7, 11) it is
          // 12.5, the inner edge; at (5, 11) 30.5, the filling; at (4, 11) 42.5, just outside.
          const double d = (x - 10.5) * (x - 10.5) + (y - 11.5) * (y - 11.5);
          if (d <= 42 && d >= 12) put(x, y, d >= 34 || d <= 16 ? '.' : 'o');
        }
      box(16, 10, 28, 13, '.', 'o');
      box(22, 14, 23, 17, '.', 'o');
      box(26, 14, 27, 19, '.', 'o');
      break;
    default:  // document: a page with lines of text
      box(7, 3, 24, 28, '.', 'w');
      for (int y = 8; y <= 24; y += 4)
        for (int x = 10; x <= (y == 24 ? 16 : 21); ++x) put(x, y, 'x');
      break;
  }
}

char** buildIcon(int which) {
  if (!iconData[which].empty()) return iconData[which].data();
  // The first string gives width, height, number of colours and characters per pixel. It must
  // agree with the six colour lines and the 32 rows of 32 characters that follow, or Xpm refuses
  // the image.
  const char* header[] = {"32 32 6 1", "  s background c #C0C0C0", ". c #1F4E79", "x c #9DC3E6", "o c #E8B94A", "w c #FFFFFF",
                          "g c #3FA34D"};
  for (const char* h : header) iconData[which].push_back(const_cast<char*>(h));
  drawIcon(which, iconRows[which]);
  for (int y = 0; y < 32; ++y) iconData[which].push_back(const_cast<char*>(iconRows[which][y].c_str()));
  return iconData[which].data();
}

// Takes left and right before top and bottom, while setControlRect wants top and bottom first.
// Without a name the text itself names the widget, with a blank standing in for an empty text.
Widget aboutLabel(Widget form, const std::string& text, int left, int right, int top, int bottom,
                  const char* name = nullptr) {
  XmString s = compound(text);
  Widget w = XtVaCreateManagedWidget(name != nullptr ? name : (text.empty() ? " " : text.c_str()),
                                     xmLabelWidgetClass, form, XmNlabelString, s, XmNalignment,
                                     XmALIGNMENT_BEGINNING, nullptr);
  XmStringFree(s);
  setControlRect(w, top, bottom, left, right);
  return w;
}
}  // namespace

// Answers Xpm's status; on XpmSuccess the pixmap in out is the caller's.
int getIconPixmap(Widget form, Pixmap* out, char** xpm) {
  Display* display = XtDisplay(form);
  XpmAttributes attributes{};
  Colormap colormap;
  int depth;
  Pixel background = 0;
  XtVaGetValues(form, XmNdepth, &depth, XmNcolormap, &colormap, XmNbackground, &background, nullptr);
  // The icons' blank pixels take the form's colour, so the border around
  // each picture is the page itself.
  char symbolName[] = "background";
  XpmColorSymbol symbol{symbolName, nullptr, background};
  // Xpm reads just the attributes whose bits are set here, so a field filled in below without its
  // bit would have no effect.
  attributes.valuemask = XpmDepth | XpmColormap | XpmVisual | XpmColorSymbols;
  attributes.colorsymbols = &symbol;
  attributes.numsymbols = 1;
  attributes.depth = static_cast<unsigned>(depth);
  attributes.colormap = colormap;
  attributes.visual = DefaultVisual(display, DefaultScreen(display));
  Pixmap mask = 0;
  const int rc = XpmCreatePixmapFromData(display, RootWindow(display, DefaultScreen(display)), xpm, out, &mask,
                                         &attributes);
  // The mask is not needed, since blank pixels are painted in the form's colour, and it would
  // otherwise stay allocated in the X server.
  if (mask != 0) XFreePixmap(display, mask);
  XpmFreeAttributes(&attributes);
  return rc;
}

Widget createAbtForm(Widget parent, const char* path) {
  // Must come first: the labels below copy the buffers as they are at that moment and do not
  // follow later changes.
  setAboutInfo(path);
  Widget form = XtVaCreateManagedWidget("AboutForm", xmFormWidgetClass, parent, XmNnotebookChildType, XmPAGE,
                                        XmNpageNumber, 4, nullptr);
  aboutLabel(form, compAddr2, 70, 535, 165, 185);
  aboutLabel(form, dialogText(7302), 70, 535, 125, 145);
  const std::string company = std::string("\xC2\xA9 ") + dialogText(7303) + CompanyName + dialogText(7331);
  aboutLabel(form, company, 70, 535, 105, 125, "lbCompName");
  aboutLabel(form, fileDate, 135, 534, 45, 66, "lbDate");
  aboutLabel(form, dialogText(7304), 70, 133, 45, 66);
  aboutLabel(form, dialogText(7305), 70, 133, 65, 86);
  aboutLabel(form, fileName, 135, 535, 5, 25, "lbFileName");
  aboutLabel(form, FileVersion, 135, 534, 25, 47, "lbVersion");
  aboutLabel(form, fileSize, 135, 534, 65, 85, "lbFileSize");
  aboutLabel(form, dialogText(7306), 70, 133, 5, 26);
  aboutLabel(form, dialogText(7307), 70, 133, 25, 46);
  aboutLabel(form, compAddr1, 70, 535, 145, 165);
  for (int i = 0; i < 4; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "lbico%d", i + 1);
    Pixmap pixmap = XmUNSPECIFIED_PIXMAP;
    // An icon that cannot be made leaves its label without a picture, and the page is built all
    // the same.
    if (getIconPixmap(form, &pixmap, buildIcon(i)) != XpmSuccess) pixmap = XmUNSPECIFIED_PIXMAP;
    Widget w = XtVaCreateManagedWidget(name, xmLabelWidgetClass, form, XmNlabelType, XmPIXMAP, XmNlabelPixmap,
                                       pixmap, XmNmarginWidth, 0, XmNmarginHeight, 0, nullptr);
    // The labels stand one under the other at 8, 40, 72 and 104. With the margins set to 0 above,
    // each 32-pixel square holds its icon exactly.
    setControlRect(w, 8 + 32 * i, 40 + 32 * i, 8, 40);
  }
  return form;
}

extern "C" {
// These carry the names that getCompNameAndVersion and getVersion look up in a loaded library.
// extern "C" keeps the names unmangled, so the lookup by plain name can find them.
const char* getFileVersionString() { return MARL_VERSION_STRING; }
const char* getCompanyNameString() { return "Marlstone Data"; }
}
