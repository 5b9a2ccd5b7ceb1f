#include "setup/prompt/connect_dialog.h"

#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/MessageB.h>
#include <Xm/Protocols.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/Xm.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <nl_types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/core/profile_files.h"
#include "driver/core/keyword_record.h"
#include "setup/gui/motif_loop.h"
#include "setup/gui/parent_window.h"

namespace marl::prompt {
namespace {

constexpr int kLabelBytes = 256;
// A field holds at most a slot's value; its text in UTF-8 takes at most
// four bytes a character.
constexpr int kFieldChars = kSlotValueUnits - 1;
constexpr int kFieldBytes = kFieldChars * 4 + 1;
constexpr int kErrorBytes = (kDialogErrorUnits + 1) * 3 + 1;
// The error area starts narrow; it is given the fields' width when shown.
constexpr int kErrorColumns = 20;
constexpr const char kDefaultCatalog[] = "marl27";
constexpr const char kHelpTitle[] = "Log onto SQL Server Dialog Box";

enum Row { kRowAddress, kRowUser, kRowPassword, kRowDatabase, kRowCount };
struct RowSpec {
  int message;
  const char* builtIn;
  int keyword;
};
constexpr RowSpec kRows[kRowCount] = {
    {20505, "Net Address", kKwAddress},
    {807, "User Name", kKwUid},
    {808, "Password", kKwPwd},
    {809, "Database", kKwDatabase},
};

// The texts shown above the fields after a failed connection attempt.
struct DialogMessage {
  int id;
  const char* builtIn;
};
constexpr DialogMessage kDialogMessages[] = {
    {30007, "The connection could not be made, or values it needs are missing. Check the values below."},
    {30010, "The server could not open the requested database. Enter another database, or none for the "
            "login's default."},
    {30011, "The server could not switch to the requested language. Check the values below."},
};

// The dialog and its widgets, kept for the life of the process (or until
// their parent is destroyed), the result of the running dialog and the
// password text behind the masked field.
struct DialogState {
  Widget parent = nullptr;
  Widget dialog = nullptr;
  Widget errors = nullptr;
  Widget columns[2] = {nullptr, nullptr};
  Widget fields[kRowCount] = {};
  // What each field was filled with, and the slot's value it came from: a
  // field the user leaves as it was gives that value back unchanged, even
  // where the locale could not show all of it.
  std::string shown[kRowCount];
  std::u16string original[kRowCount];
  int result = 0;
  bool busy = false;
  char* password = nullptr;
};
DialogState gState;

// Forgets the dialog and its widgets, keeping whether a prompt runs and its
// result so far.
void ForgetDialog(bool busy, int result = 0) {
  gState = DialogState{};
  gState.busy = busy;
  gState.result = result;
}

// --- conversions --------------------------------------------------------------

int EncodeUtf8(unsigned cp, char* out) {
  if (cp < 0x80) {
    out[0] = char(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = char(0xC0 | (cp >> 6));
    out[1] = char(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = char(0xE0 | (cp >> 12));
    out[1] = char(0x80 | ((cp >> 6) & 0x3F));
    out[2] = char(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = char(0xF0 | (cp >> 18));
  out[1] = char(0x80 | ((cp >> 12) & 0x3F));
  out[2] = char(0x80 | ((cp >> 6) & 0x3F));
  out[3] = char(0x80 | (cp & 0x3F));
  return 4;
}

// --- catalog --------------------------------------------------------------------

bool UsableName(const char* value) {
  return value != nullptr && value[0] != 0 && std::strchr(value, '/') == nullptr &&
         std::strstr(value, "..") == nullptr;
}

// The library's own directory, from its loaded file.
std::string OwnDirectory() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&OwnDirectory), &info) == 0 || info.dli_fname == nullptr) return {};
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved) == nullptr) return {};
  std::string path = resolved;
  const size_t slash = path.rfind('/');
  return slash != std::string::npos && slash > 0 ? path.substr(0, slash) : std::string();
}

// Where the catalogs lie, as the driver looks for its own: the configured
// InstallDir (absolute only), else this library's directory and its parent.
std::vector<std::string> CatalogDirectories() {
  char value[4096];
  value[0] = 0;
  profileGetString("ODBC", "InstallDir", "", value, sizeof value, ".odbc.ini");
  if (value[0] == 0) profileGetString("ODBC", "InstallDir", "", value, sizeof value, "odbcinst.ini");
  std::string dir = value;
  size_t end = dir.size();
  while (end > 0 && (dir[end - 1] == ' ' || dir[end - 1] == '\t')) --end;
  dir.resize(end);
  if (!dir.empty() && dir.back() == '/' && dir.size() > 1) dir.pop_back();
  std::vector<std::string> out;
  if (!dir.empty()) {
    if (dir[0] == '/') out.push_back(dir);
    return out;
  }
  std::string own = OwnDirectory();
  if (own.empty()) return out;
  out.push_back(own);
  const size_t slash = own.rfind('/');
  if (slash != std::string::npos && slash > 0) out.push_back(own.substr(0, slash));
  return out;
}

// A label text: the catalog's, else the built-in one.
std::string Label(int id, const char* builtIn, const char* catalogName) {
  char text[kLabelBytes];
  if (LoadStringDlg(id, text, sizeof text, catalogName) > 0) return text;
  return builtIn;
}

// --- widgets ------------------------------------------------------------------

XmString Compound(const std::string& text) { return XmStringCreateLocalized(const_cast<char*>(text.c_str())); }

// In a UTF-8 locale the dialog draws with a scalable font that has the
// characters of any language; Motif's default bitmap font has Latin-1 only
// and would show UTF-8 bytes as Latin-1 characters. Null elsewhere (the
// default font then draws the locale's text). The caller frees it.
XmRenderTable DialogRenderTable(Widget on, const char* family = "Sans") {
  if (localeTextEncoding() != "UTF-8") return nullptr;
  Arg args[4];
  int n = 0;
  XtSetArg(args[n], XmNfontType, XmFONT_IS_XFT); ++n;
  XtSetArg(args[n], XmNfontName, const_cast<char*>(family)); ++n;
  XtSetArg(args[n], XmNfontSize, 10); ++n;
  XtSetArg(args[n], XmNloadModel, XmLOAD_IMMEDIATE); ++n;
  // Loaded now, on the widget's display: a font that cannot be had leaves
  // the default one.
  XmRendition rendition = XmRenditionCreate(on, const_cast<char*>(XmFONTLIST_DEFAULT_TAG), args, n);
  if (rendition == nullptr) return nullptr;
  XtPointer font = nullptr;
  Arg get[1];
  XtSetArg(get[0], XmNxftFont, &font);
  XmRenditionRetrieve(rendition, get, 1);
  if (font == nullptr) {
    XmRenditionFree(rendition);
    return nullptr;
  }
  XmRenderTable table = XmRenderTableAddRenditions(nullptr, &rendition, 1, XmMERGE_REPLACE);
  XmRenditionFree(rendition);
  return table;
}

// A dialog's buttons, labels and texts draw with fonts (nothing to add when
// it is null: Motif's default stays).
void AddRenderTables(Arg* args, int& n, XmRenderTable fonts) {
  if (fonts == nullptr) return;
  XtSetArg(args[n], XmNbuttonRenderTable, fonts); ++n;
  XtSetArg(args[n], XmNlabelRenderTable, fonts); ++n;
  XtSetArg(args[n], XmNtextRenderTable, fonts); ++n;
}

// An input field: the usual light background (with the shadows Motif
// derives from it) and room between the text and the border.
void StyleField(Widget field) {
  Display* display = XtDisplay(field);
  Colormap colormap = DefaultColormapOfScreen(XtScreen(field));
  XColor exact, shown;
  Pixel background = WhitePixelOfScreen(XtScreen(field));
  if (XAllocNamedColor(display, colormap, "white", &shown, &exact) != 0) background = shown.pixel;
  XmChangeColor(field, background);
  XtVaSetValues(field, XmNmarginWidth, 4, XmNmarginHeight, 2, nullptr);
}

void okCallback(Widget, XtPointer, XtPointer) {
  gState.result = 1;
  exit_dialog_loop();
}

void cancelCallback(Widget, XtPointer, XtPointer) {
  gState.result = 0;
  exit_dialog_loop();
}

// The window manager's close counts as Cancel.
void closeCallback(Widget, XtPointer, XtPointer) {
  if (gState.dialog != nullptr) XtUnmanageChild(gState.dialog);
  cancelCallback(nullptr, nullptr, nullptr);
}

// The dialog goes with its parent: forget its widgets, and end a loop that
// runs on it as a Cancel.
void destroyedCallback(Widget widget, XtPointer, XtPointer) {
  if (widget != gState.dialog) return;
  discardPassword(&gState.password);
  ForgetDialog(gState.busy, gState.result);
  if (gState.busy) cancelCallback(nullptr, nullptr, nullptr);
}

void closeHelp(Widget widget, XtPointer, XtPointer) { XtDestroyWidget(XtParent(widget)); }

// The help window: the help text in a read-only area sized to it (wrapped
// at 80 columns, a scroll bar only when it has more than 20 lines), or,
// when there is no text to show, the reason in one line.
void help_text(const char* title, const HelpContent& help) {
  if (gState.dialog == nullptr) return;
  XmString ok = Compound("OK");
  XmString heading = Compound(title);
  XmString line = help.found ? nullptr : Compound(help.text);
  XmRenderTable fonts = DialogRenderTable(gState.dialog);
  Arg args[10];
  int n = 0;
  XtSetArg(args[n], XmNdialogStyle, XmDIALOG_FULL_APPLICATION_MODAL); ++n;
  XtSetArg(args[n], XmNokLabelString, ok); ++n;
  XtSetArg(args[n], XmNdialogTitle, heading); ++n;
  XtSetArg(args[n], XmNautoUnmanage, False); ++n;
  if (line != nullptr) {
    XtSetArg(args[n], XmNmessageString, line); ++n;
  }
  AddRenderTables(args, n, fonts);
  Widget help_dialog = XmCreateTemplateDialog(gState.dialog, const_cast<char*>("help"), args, n);
  XmStringFree(ok);
  XmStringFree(heading);
  if (line != nullptr) XmStringFree(line);
  if (help_dialog == nullptr) {
    if (fonts != nullptr) XmRenderTableFree(fonts);
    return;
  }
  XtVaSetValues(XtParent(help_dialog), XmNdeleteResponse, XmDESTROY, nullptr);
  XtAddCallback(help_dialog, XmNokCallback, closeHelp, nullptr);
  if (help.found) {
    int columns = 0, rows = 0, lines = 0;
    HelpWindowSize(help.text.c_str(), &columns, &rows);
    for (char c : help.text) lines += c == '\n';
    if (!help.text.empty() && help.text.back() != '\n') ++lines;
    n = 0;
    XtSetArg(args[n], XmNeditMode, XmMULTI_LINE_EDIT); ++n;
    XtSetArg(args[n], XmNeditable, False); ++n;
    XtSetArg(args[n], XmNcursorPositionVisible, False); ++n;
    XtSetArg(args[n], XmNwordWrap, True); ++n;
    XtSetArg(args[n], XmNscrollHorizontal, False); ++n;
    XtSetArg(args[n], XmNscrollVertical, lines > rows ? True : False); ++n;
    XtSetArg(args[n], XmNcolumns, short(columns)); ++n;
    XtSetArg(args[n], XmNrows, short(rows)); ++n;
    XtSetArg(args[n], XmNvalue, help.text.c_str()); ++n;
    // A plain text file: a fixed-width font keeps its columns.
    XmRenderTable fixed = DialogRenderTable(gState.dialog, "Monospace");
    if (fixed != nullptr) {
      XtSetArg(args[n], XmNrenderTable, fixed); ++n;
    }
    Widget scrolled = XmCreateScrolledText(help_dialog, const_cast<char*>("scrolltext"), args, n);
    if (fixed != nullptr) XmRenderTableFree(fixed);
    if (scrolled != nullptr) XtManageChild(scrolled);
  }
  if (fonts != nullptr) XmRenderTableFree(fonts);
  XtManageChild(help_dialog);
}

void helpCallback(Widget, XtPointer, XtPointer) {
  const HelpContent help = FindHelpText();
  const std::string shown = toLocaleText(help.text);
  help_text(kHelpTitle, HelpContent{shown.c_str(), help.found});
}

Widget createConnectDialog(Widget parent, const char* catalogName) {
  const std::string ok = Label(802, "OK", catalogName), cancel = Label(803, "Cancel", catalogName),
                    help = Label(804, "Help", catalogName), title = Label(800, "Connect", catalogName);
  XmString okText = Compound(ok), cancelText = Compound(cancel), helpText = Compound(help),
           titleText = Compound(title);
  XmRenderTable fonts = DialogRenderTable(parent);
  Arg args[12];
  int n = 0;
  XtSetArg(args[n], XmNdialogStyle, XmDIALOG_FULL_APPLICATION_MODAL); ++n;
  XtSetArg(args[n], XmNokLabelString, okText); ++n;
  XtSetArg(args[n], XmNcancelLabelString, cancelText); ++n;
  XtSetArg(args[n], XmNhelpLabelString, helpText); ++n;
  XtSetArg(args[n], XmNdialogTitle, titleText); ++n;
  XtSetArg(args[n], XmNautoUnmanage, True); ++n;
  AddRenderTables(args, n, fonts);
  Widget dialog = XmCreateTemplateDialog(parent, const_cast<char*>("tds"), args, n);
  XmStringFree(okText);
  XmStringFree(cancelText);
  XmStringFree(helpText);
  XmStringFree(titleText);
  if (dialog == nullptr) {
    if (fonts != nullptr) XmRenderTableFree(fonts);
    return nullptr;
  }

  XtAddCallback(dialog, XmNokCallback, okCallback, nullptr);
  XtAddCallback(dialog, XmNcancelCallback, cancelCallback, nullptr);
  XtAddCallback(dialog, XmNhelpCallback, helpCallback, nullptr);
  XtAddCallback(dialog, XmNdestroyCallback, destroyedCallback, nullptr);
  if (Widget okButton = XmMessageBoxGetChild(dialog, XmDIALOG_OK_BUTTON))
    XtVaSetValues(dialog, XmNdefaultButton, okButton, nullptr);
  Widget shell = XtParent(dialog);
  Atom close = XmInternAtom(XtDisplay(shell), const_cast<char*>("WM_DELETE_WINDOW"), False);
  XtVaSetValues(shell, XmNdeleteResponse, XmDO_NOTHING, nullptr);
  XmAddWMProtocolCallback(shell, close, closeCallback, nullptr);

  Widget form = XmCreateForm(dialog, const_cast<char*>("form"), nullptr, 0);
  if (form == nullptr) {
    if (fonts != nullptr) XmRenderTableFree(fonts);
    return dialog;
  }
  // The driver's message and error lines, above the fields; shown only when
  // there are any. Read-only and out of the Tab order: Tab goes from field
  // to field and button to button.
  n = 0;
  XtSetArg(args[n], XmNeditMode, XmMULTI_LINE_EDIT); ++n;
  XtSetArg(args[n], XmNeditable, False); ++n;
  XtSetArg(args[n], XmNcursorPositionVisible, False); ++n;
  XtSetArg(args[n], XmNtraversalOn, False); ++n;
  XtSetArg(args[n], XmNwordWrap, True); ++n;
  XtSetArg(args[n], XmNresizeWidth, False); ++n;
  XtSetArg(args[n], XmNcolumns, short(kErrorColumns)); ++n;
  XtSetArg(args[n], XmNtopAttachment, XmATTACH_FORM); ++n;
  XtSetArg(args[n], XmNleftAttachment, XmATTACH_FORM); ++n;
  XtSetArg(args[n], XmNrightAttachment, XmATTACH_FORM); ++n;
  if (fonts != nullptr) {
    XtSetArg(args[n], XmNrenderTable, fonts); ++n;
  }
  Widget errors = XmCreateText(form, const_cast<char*>("errors"), args, n);

  Widget f1 = XtVaCreateWidget("f1", xmFormWidgetClass, form, XmNfractionBase, 4, XmNleftAttachment,
                               XmATTACH_FORM, XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment,
                               XmATTACH_FORM, nullptr);
  Widget f2 = XtVaCreateWidget("f2", xmFormWidgetClass, form, XmNfractionBase, 4, XmNleftAttachment,
                               XmATTACH_WIDGET, XmNleftWidget, f1, XmNrightAttachment, XmATTACH_FORM,
                               XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
  if (f1 == nullptr || f2 == nullptr) {
    if (fonts != nullptr) XmRenderTableFree(fonts);
    return dialog;
  }
  for (int i = 0; i < kRowCount; ++i) {
    const std::string name = Label(kRows[i].message, kRows[i].builtIn, catalogName);
    // A label without a label string shows its name.
    Widget label = XtVaCreateManagedWidget(name.c_str(), xmLabelWidgetClass, f1, XmNleftAttachment,
                                           XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNtopAttachment,
                                           XmATTACH_POSITION, XmNtopPosition, i, XmNbottomAttachment,
                                           XmATTACH_POSITION, XmNbottomPosition, i + 1, XmNalignment,
                                           XmALIGNMENT_BEGINNING, nullptr);
    Widget field = XtVaCreateManagedWidget(name.c_str(), xmTextFieldWidgetClass, f2, XmNleftAttachment,
                                           XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNtopAttachment,
                                           XmATTACH_POSITION, XmNtopPosition, i, XmNbottomAttachment,
                                           XmATTACH_POSITION, XmNbottomPosition, i + 1, XmNmaxLength,
                                           kFieldChars, XmNcolumns, 30, nullptr);
    if (label == nullptr || field == nullptr) {
      if (fonts != nullptr) XmRenderTableFree(fonts);
      return dialog;
    }
    if (fonts != nullptr) {
      XtVaSetValues(label, XmNrenderTable, fonts, nullptr);
      XtVaSetValues(field, XmNrenderTable, fonts, nullptr);
    }
    StyleField(field);
    if (i == kRowPassword) XtAddCallback(field, XmNmodifyVerifyCallback, checkPassword, &gState.password);
    gState.fields[i] = field;
  }
  if (fonts != nullptr) XmRenderTableFree(fonts);
  // Tab order: the fields top to bottom, then OK, Cancel and Help. Each is
  // a tab group of its own, in the order they are made one.
  for (Widget field : gState.fields) XtVaSetValues(field, XmNnavigationType, XmEXCLUSIVE_TAB_GROUP, nullptr);
  for (unsigned char child : {XmDIALOG_OK_BUTTON, XmDIALOG_CANCEL_BUTTON, XmDIALOG_HELP_BUTTON})
    if (Widget button = XmMessageBoxGetChild(dialog, child))
      XtVaSetValues(button, XmNnavigationType, XmEXCLUSIVE_TAB_GROUP, nullptr);
  XtManageChild(f1);
  XtManageChild(f2);
  XtManageChild(form);
  gState.errors = errors;
  gState.columns[0] = f1;
  gState.columns[1] = f2;
  return dialog;
}

// Every widget the dialog needs exists.
bool Complete() {
  if (gState.dialog == nullptr || gState.errors == nullptr) return false;
  for (Widget w : gState.fields)
    if (w == nullptr) return false;
  return true;
}

// Shows the driver's message and error lines above the fields, or hides
// the area when there are none.
void ShowErrors(const ConnectionAttributeRecord* record, const char* catalogName) {
  std::string text;
  for (const DialogMessage& m : kDialogMessages)
    if (record->dialogMessage == m.id) text = Label(m.id, m.builtIn, catalogName);
  static char utf8[kErrorBytes];
  unicodeToAnsi(utf8, sizeof utf8, record->dialogErrorText, kDialogErrorUnits + 1, nullptr);
  if (utf8[0] != 0) {
    if (!text.empty()) text += "\n";
    text += utf8;
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  for (Widget column : gState.columns) {
    if (text.empty())
      XtVaSetValues(column, XmNtopAttachment, XmATTACH_FORM, nullptr);
    else
      XtVaSetValues(column, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, gState.errors, nullptr);
  }
  if (text.empty()) {
    XtUnmanageChild(gState.errors);
    return;
  }
  // As wide as the fields below, whatever the length of the lines, which
  // wrap; the character width is the fields' own (30 columns each).
  XtWidgetGeometry left{}, right{}, field{};
  XtQueryGeometry(gState.columns[0], nullptr, &left);
  XtQueryGeometry(gState.columns[1], nullptr, &right);
  XtQueryGeometry(gState.fields[kRowAddress], nullptr, &field);
  const int width = int(left.width) + int(right.width);
  const int charWidth = field.width > 30 ? field.width / 30 : 8;
  const int columns = width / charWidth > 20 ? width / charWidth - 2 : 20;
  // One row per line, and more for a line the area wraps.
  int rows = 0, column = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      rows += 1 + (column > 0 ? (column - 1) / columns : 0);
      column = 0;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  const std::string shown = toLocaleText(text);
  // Managed first: the form then takes the area's new size.
  XtManageChild(gState.errors);
  XtVaSetValues(gState.errors, XmNwidth, Dimension(width > 100 ? width : 100), XmNrows, short(rows < 8 ? rows : 8),
                nullptr);
  XmTextSetString(gState.errors, const_cast<char*>(shown.c_str()));
}

// Fills a field from a slot, in the locale's encoding, and remembers both.
void SetField(int row, const SQLWCHAR* value) {
  static char utf8[kFieldBytes];
  unicodeToAnsi(utf8, sizeof utf8, value, kSlotValueUnits, nullptr);
  const std::string shown = toLocaleText(utf8);
  XmTextFieldSetString(gState.fields[row], const_cast<char*>(shown.c_str()));
  // The field may hold less than was set (its length limit): compare with
  // what it holds.
  char* held = XmTextFieldGetString(gState.fields[row]);
  gState.shown[row] = held != nullptr ? held : "";
  XtFree(held);
  size_t n = 0;
  while (n < size_t(kSlotValueUnits - 1) && value[n] != 0) ++n;
  gState.original[row].assign(reinterpret_cast<const char16_t*>(value), n);
}

// Stores locale text into a slot as given and not the default.
void StoreSlot(AttributeSlot& slot, const char* text) {
  // The text may be a password: the converted copy is wiped.
  std::string utf8 = fromLocaleText(text);
  static SQLWCHAR wide[kSlotValueUnits];
  AnsiToUnicode(wide, kSlotValueUnits, utf8.c_str(), -1, nullptr);
  std::memcpy(slot.value, wide, sizeof wide);
  slot.flags = uint16_t((slot.flags | kSlotGiven) & ~kSlotDefault);
  explicit_bzero(utf8.data(), utf8.size());
  explicit_bzero(wide, sizeof wide);
}

// A field's text into its slot; a field left as it was filled gives back
// the value it was filled from, unchanged.
void StoreField(AttributeSlot& slot, int row) {
  char* text = XmTextFieldGetString(gState.fields[row]);
  if (text == nullptr) return;
  if (gState.shown[row] == text) {
    const std::u16string& value = gState.original[row];
    std::memcpy(slot.value, value.data(), value.size() * sizeof(SQLWCHAR));
    slot.value[value.size()] = 0;
    slot.flags = uint16_t((slot.flags | kSlotGiven) & ~kSlotDefault);
  } else {
    StoreSlot(slot, text);
  }
  XtFree(text);
}

void ClearPassword() {
  discardPassword(&gState.password);
  if (gState.fields[kRowPassword] != nullptr) XmTextFieldSetString(gState.fields[kRowPassword], const_cast<char*>(""));
  discardPassword(&gState.password);
}

int Run(Widget parent, ConnectionAttributeRecord* record, const char* catalogName) {
  // A dialog built under another parent is replaced.
  if (gState.dialog != nullptr && gState.parent != parent) {
    Widget old = XtParent(gState.dialog);
    ClearPassword();
    ForgetDialog(true);
    XtDestroyWidget(old);
  }
  if (gState.dialog == nullptr) {
    gState.dialog = createConnectDialog(parent, catalogName);
    gState.parent = parent;
    if (!Complete()) {
      if (gState.dialog != nullptr) XtDestroyWidget(XtParent(gState.dialog));
      ForgetDialog(true);
      return -1;
    }
  }
  AttributeSlot* slots = record->slots;
  SetField(kRowAddress, slots[kKwAddress].value);
  SetField(kRowDatabase, slots[kKwDatabase].value);
  SetField(kRowUser, slots[kKwUid].value);
  ClearPassword();
  ShowErrors(record, catalogName);

  gState.result = -1;
  XtManageChild(gState.dialog);
  // The first field to type in has the focus.
  XmProcessTraversal(gState.fields[kRowAddress], XmTRAVERSE_CURRENT);
  dialog_main_loop(gState.dialog);
  if (gState.dialog == nullptr) return 0;  // destroyed with its parent meanwhile: a Cancel
  if (dialogWindowLost()) {
    // Another X client destroyed a window of it: a Cancel, and the
    // widgets go (their windows are gone) so that the next prompt builds
    // the dialog anew.
    ClearPassword();
    Widget shell = XtParent(gState.dialog);
    ForgetDialog(true);
    XtDestroyWidget(shell);
    return 0;
  }
  if (XtIsManaged(gState.dialog)) XtUnmanageChild(gState.dialog);
  const int result = gState.result;
  if (result == 1) {
    StoreField(slots[kKwAddress], kRowAddress);
    StoreField(slots[kKwUid], kRowUser);
    if (gState.password != nullptr) StoreSlot(slots[kKwPwd], gState.password);
    StoreField(slots[kKwDatabase], kRowDatabase);
  }
  ClearPassword();
  return result;
}

}  // namespace

// --- conversions --------------------------------------------------------------

int unicodeToAnsi(char* out, int outSize, const SQLWCHAR* in, int units, int* written) {
  int at = 0;
  if (out == nullptr || outSize < 1) {
    if (written != nullptr) *written = 0;
    return 0;
  }
  for (int i = 0; in != nullptr && (units < 0 || i < units) && in[i] != 0;) {
    unsigned cp = in[i];
    int used = 1;
    if (cp >= 0xD800 && cp <= 0xDBFF && (units < 0 || i + 1 < units) && in[i + 1] >= 0xDC00 &&
        in[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00u);
      used = 2;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    char bytes[4];
    const int n = EncodeUtf8(cp, bytes);
    if (at + n > outSize - 1) break;
    std::memcpy(out + at, bytes, size_t(n));
    at += n;
    i += used;
  }
  out[at] = 0;
  if (written != nullptr) *written = at;
  return at;
}

int AnsiToUnicode(SQLWCHAR* out, int outSize, const char* in, int bytes, int* written) {
  if (out == nullptr || outSize < 1) {
    if (written != nullptr) *written = 0;
    return 0;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  const size_t n = in == nullptr ? 0 : bytes < 0 ? std::strlen(in) : size_t(bytes);
  int at = 0;
  for (size_t i = 0; i < n && p[i] != 0;) {
    const unsigned b0 = p[i];
    unsigned cp = 0xFFFD;
    size_t used = 1;
    int need = 0;
    unsigned low = 0x80, high = 0xBF;
    if (b0 < 0x80) {
      cp = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      cp = b0 & 0x0F;
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;  // no encoded surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      cp = b0 & 0x07;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    }
    // Continuation bytes; a missing or wrong one ends the sequence as
    // U+FFFD, and the wrong byte starts the next.
    for (int k = 1; k <= need; ++k) {
      const unsigned b = i + size_t(k) < n ? p[i + size_t(k)] : 0u;
      const unsigned lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
      if (b < lo || b > hi) {
        cp = 0xFFFD;
        used = size_t(k);
        need = -1;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    if (need >= 0) used = size_t(need) + 1;
    if (need == 0 && b0 >= 0x80) cp = 0xFFFD;
    if (cp >= 0x10000) {
      if (at + 2 > outSize - 1) break;
      out[at++] = SQLWCHAR(0xD800 + ((cp - 0x10000) >> 10));
      out[at++] = SQLWCHAR(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      if (at + 1 > outSize - 1) break;
      out[at++] = SQLWCHAR(cp);
    }
    i += used;
  }
  out[at] = 0;
  if (written != nullptr) *written = at + 1;
  return at + 1;
}

// --- catalog and help -----------------------------------------------------------

std::string DialogLanguage() {
  const char* current = std::setlocale(LC_MESSAGES, nullptr);
  std::string language = current != nullptr ? current : "C";
  if (language == "C") {
    const char* messages = secure_getenv("LC_MESSAGES");
    const char* lang = secure_getenv("LANG");
    if (messages != nullptr && messages[0] != 0 && std::strcmp(messages, "C") != 0)
      language = messages;
    else if (lang != nullptr && lang[0] != 0 && std::strcmp(lang, "C") != 0)
      language = lang;
    else
      language = "en_US";
  }
  return UsableName(language.c_str()) ? language : "en_US";
}

int LoadStringDlg(int id, char* buffer, int size, const char* catalogName) {
  if (buffer == nullptr || size < 1) return 0;
  buffer[0] = 0;
  const char* name = UsableName(catalogName) ? catalogName : kDefaultCatalog;
  const std::string language = DialogLanguage();
  for (const std::string& dir : CatalogDirectories()) {
    for (const std::string& lang : {language, std::string("en_US")}) {
      const std::string path = dir + "/locale/" + lang + "/LC_MESSAGES/" + name + ".mo";
      nl_catd catalog = catopen(path.c_str(), 0);
      if (catalog == reinterpret_cast<nl_catd>(-1)) continue;
      const char* text = catgets(catalog, 1, id, "");
      std::snprintf(buffer, size_t(size), "%s", text != nullptr ? text : "");
      catclose(catalog);
      return int(std::strlen(buffer));
    }
  }
  return 0;
}

std::vector<std::string> HelpFileCandidates() {
  std::vector<std::string> dirs;
  // ODBC_HOME is taken only as an absolute directory: the application's
  // working directory is no place to read help from.
  const char* home = secure_getenv("ODBC_HOME");
  if (home != nullptr && home[0] == '/') dirs.push_back(home);
  for (const std::string& dir : CatalogDirectories()) dirs.push_back(dir);
  const std::string language = DialogLanguage();
  std::vector<std::string> out;
  for (const std::string& dir : dirs)
    for (const std::string& lang : {language, std::string("en_US")}) {
      std::string path = dir + "/locale/" + lang + "/LC_MESSAGES/sqlsrv_connect.txt";
      bool seen = false;
      for (const std::string& p : out) seen |= p == path;
      if (!seen) out.push_back(path);
    }
  return out;
}

namespace {

constexpr char kHelpMissing[] = "Help file could not be opened";
constexpr char kHelpUnreadable[] = "Error reading helpfile";
constexpr off_t kHelpMaxBytes = 64 * 1024;

// 0: the file's text is in *text; 1: there is no regular file to open;
// 2: the file could not be read or is empty. A FIFO or device is refused
// without waiting on it.
int LoadHelpFile(const std::string& path, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return 1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return 1;
  }
  text->clear();
  const off_t size = info.st_size < kHelpMaxBytes ? info.st_size : kHelpMaxBytes;
  text->resize(size_t(size));
  size_t got = 0;
  while (got < text->size()) {
    const ssize_t n = read(fd, text->data() + got, text->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fd);
  text->resize(got);
  return text->empty() ? 2 : 0;
}

}  // namespace

std::string ReadHelpText(const std::string& path) {
  std::string text;
  switch (LoadHelpFile(path, &text)) {
    case 0: return text;
    case 1: return kHelpMissing;
    default: return kHelpUnreadable;
  }
}

HelpContent FindHelpText() {
  int worst = 1;
  for (const std::string& path : HelpFileCandidates()) {
    std::string text;
    const int r = LoadHelpFile(path, &text);
    if (r == 0) return HelpContent{text, true};
    if (r == 2) worst = 2;
  }
  return HelpContent{worst == 2 ? kHelpUnreadable : kHelpMissing, false};
}

void HelpWindowSize(const char* text, int* columns, int* rows) {
  int longest = 0, lines = 0, current = 0;
  bool open = false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p == '\n') {
      ++lines;
      longest = current > longest ? current : longest;
      current = 0;
      open = false;
      continue;
    }
    open = true;
    if ((*p & 0xC0) != 0x80) ++current;  // characters, not bytes
  }
  if (open) {
    ++lines;
    longest = current > longest ? current : longest;
  }
  if (longest < 25) longest = 25;
  if (longest > 80) longest = 80;
  *columns = longest + 1;
  *rows = lines < 1 ? 1 : lines > 20 ? 20 : lines;
}

}  // namespace marl::prompt

extern "C" {

__attribute__((visibility("default"))) int sqlserver_connect_dialog_backend(void* window,
                                                                          ConnectionAttributeRecord* record,
                                                                          const char* catalogName) {
  using marl::prompt::gState;
  if (window == nullptr || record == nullptr) return -1;
  if (gState.busy) return kDialogBusy;
  // The window an application passes may be anything: a widget of this
  // process's Motif is the dialog's parent; unixODBC's window record (a
  // window of another toolkit) gets the dialog as a window of its own;
  // anything else is refused, and the driver reports that the prompt could
  // not be shown.
  // The refusals say why, for the driver's IM008.
  Widget parent = nullptr;
  switch (classifyParent(window)) {
    case ParentKind::kMotifWidget:
      parent = static_cast<Widget>(window);
      break;
    case ParentKind::kOtherToolkit: {
      OwnTopLevelFailure failure = OwnTopLevelFailure::kNone;
      parent = ownTopLevel("marldlg27", &failure);
      if (parent == nullptr) return failure == OwnTopLevelFailure::kNoMotif ? kDialogNotMotif : kDialogNoDisplay;
      break;
    }
    case ParentKind::kUnusable:
      return kDialogNoWidget;
  }
  if (parent == nullptr) return -1;
  gState.busy = true;
  int result = 0;
  {
    DialogErrorGuard guard(parent);
    result = marl::prompt::Run(parent, record, catalogName);
  }
  gState.busy = false;
  return result;
}

__attribute__((visibility("default"))) const char* getFileVersionString() { return MARL_VERSION_STRING; }
__attribute__((visibility("default"))) const char* getCompanyNameString() { return "Marlstone Data"; }
}
