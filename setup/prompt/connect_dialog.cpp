#include "setup/prompt/connect_dialog.h"

#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/MessageB.h>
#include <Xm/Protocols.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/Xm.h>
#include <dlfcn.h>
#include <iconv.h>
#include <langinfo.h>
#include <limits.h>
#include <nl_types.h>
#include <sys/stat.h>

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

namespace marl::prompt {
namespace {

constexpr int kLabelBytes = 256;
// A field holds at most a slot's value; its text in UTF-8 takes at most
// four bytes a character.
constexpr int kFieldChars = kSlotValueUnits - 1;
constexpr int kFieldBytes = kFieldChars * 4 + 1;
constexpr int kErrorBytes = (kDialogErrorUnits + 1) * 3 + 1;
constexpr int kErrorColumns = 60;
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
  int result = 0;
  bool busy = false;
  char* password = nullptr;
};
DialogState gState;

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

bool LocaleIsUtf8() {
  const char* set = nl_langinfo(CODESET);
  return set != nullptr && (strcasecmp(set, "UTF-8") == 0 || strcasecmp(set, "UTF8") == 0);
}

// Text between UTF-8 and the locale's encoding. A character the target
// cannot hold becomes "?" (to the locale) or U+FFFD (to UTF-8). The result
// is bounded by capacity bytes with the terminator.
void Recode(const char* text, bool toLocale, char* out, size_t capacity) {
  if (capacity == 0) return;
  const size_t n = std::strlen(text);
  if (LocaleIsUtf8()) {
    const size_t copy = n < capacity - 1 ? n : capacity - 1;
    std::memcpy(out, text, copy);
    out[copy] = 0;
    return;
  }
  const char* set = nl_langinfo(CODESET);
  iconv_t cd = toLocale ? iconv_open(set, "UTF-8") : iconv_open("UTF-8", set);
  size_t at = 0;
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    for (size_t i = 0; i < n && at + 1 < capacity; ++i)
      out[at++] = static_cast<unsigned char>(text[i]) < 0x80 ? text[i] : '?';
    out[at] = 0;
    return;
  }
  char* in = const_cast<char*>(text);
  size_t inLeft = n;
  while (inLeft > 0) {
    char* to = out + at;
    size_t room = capacity - 1 - at;
    if (iconv(cd, &in, &inLeft, &to, &room) != static_cast<size_t>(-1)) {
      at = size_t(to - out);
      break;
    }
    at = size_t(to - out);
    if (errno == E2BIG) break;
    // An unconvertible or malformed byte: a stand-in, then go on.
    const char* stand = toLocale ? "?" : "\xEF\xBF\xBD";
    const size_t standBytes = std::strlen(stand);
    if (at + standBytes > capacity - 1) break;
    std::memcpy(out + at, stand, standBytes);
    at += standBytes;
    ++in;
    --inLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  out[at] = 0;
  iconv_close(cd);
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
  gState = DialogState{.result = gState.result, .busy = gState.busy};
  if (gState.busy) cancelCallback(nullptr, nullptr, nullptr);
}

void closeHelp(Widget widget, XtPointer, XtPointer) { XtDestroyWidget(XtParent(widget)); }

void help_text(const char* title, const char* text) {
  if (gState.dialog == nullptr) return;
  int columns = 0, rows = 0;
  HelpWindowSize(text, &columns, &rows);
  XmString ok = Compound("OK");
  XmString heading = Compound(title);
  Arg args[8];
  int n = 0;
  XtSetArg(args[n], XmNdialogStyle, XmDIALOG_FULL_APPLICATION_MODAL); ++n;
  XtSetArg(args[n], XmNokLabelString, ok); ++n;
  XtSetArg(args[n], XmNdialogTitle, heading); ++n;
  XtSetArg(args[n], XmNautoUnmanage, False); ++n;
  Widget help = XmCreateTemplateDialog(gState.dialog, const_cast<char*>("help"), args, n);
  XmStringFree(ok);
  XmStringFree(heading);
  if (help == nullptr) return;
  XtVaSetValues(XtParent(help), XmNdeleteResponse, XmDESTROY, nullptr);
  XtAddCallback(help, XmNokCallback, closeHelp, nullptr);
  n = 0;
  XtSetArg(args[n], XmNeditMode, XmMULTI_LINE_EDIT); ++n;
  XtSetArg(args[n], XmNeditable, False); ++n;
  XtSetArg(args[n], XmNcursorPositionVisible, False); ++n;
  XtSetArg(args[n], XmNcolumns, short(columns)); ++n;
  XtSetArg(args[n], XmNrows, short(rows)); ++n;
  XtSetArg(args[n], XmNvalue, text); ++n;
  Widget scrolled = XmCreateScrolledText(help, const_cast<char*>("scrolltext"), args, n);
  if (scrolled != nullptr) XtManageChild(scrolled);
  XtManageChild(help);
}

void helpCallback(Widget, XtPointer, XtPointer) {
  const std::string text = ReadHelpText(HelpFilePath());
  help_text(kHelpTitle, text.c_str());
}

Widget createConnectDialog(Widget parent, const char* catalogName) {
  const std::string ok = Label(802, "OK", catalogName), cancel = Label(803, "Cancel", catalogName),
                    help = Label(804, "Help", catalogName), title = Label(800, "Connect", catalogName);
  XmString okText = Compound(ok), cancelText = Compound(cancel), helpText = Compound(help),
           titleText = Compound(title);
  Arg args[8];
  int n = 0;
  XtSetArg(args[n], XmNdialogStyle, XmDIALOG_FULL_APPLICATION_MODAL); ++n;
  XtSetArg(args[n], XmNokLabelString, okText); ++n;
  XtSetArg(args[n], XmNcancelLabelString, cancelText); ++n;
  XtSetArg(args[n], XmNhelpLabelString, helpText); ++n;
  XtSetArg(args[n], XmNdialogTitle, titleText); ++n;
  XtSetArg(args[n], XmNautoUnmanage, True); ++n;
  Widget dialog = XmCreateTemplateDialog(parent, const_cast<char*>("tds"), args, n);
  XmStringFree(okText);
  XmStringFree(cancelText);
  XmStringFree(helpText);
  XmStringFree(titleText);
  if (dialog == nullptr) return nullptr;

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
  if (form == nullptr) return dialog;
  // The driver's message and error lines, above the fields; shown only when
  // there are any.
  n = 0;
  XtSetArg(args[n], XmNeditMode, XmMULTI_LINE_EDIT); ++n;
  XtSetArg(args[n], XmNeditable, False); ++n;
  XtSetArg(args[n], XmNcursorPositionVisible, False); ++n;
  XtSetArg(args[n], XmNwordWrap, True); ++n;
  XtSetArg(args[n], XmNcolumns, short(kErrorColumns)); ++n;
  XtSetArg(args[n], XmNtopAttachment, XmATTACH_FORM); ++n;
  XtSetArg(args[n], XmNleftAttachment, XmATTACH_FORM); ++n;
  XtSetArg(args[n], XmNrightAttachment, XmATTACH_FORM); ++n;
  Widget errors = XmCreateText(form, const_cast<char*>("errors"), args, n);

  Widget f1 = XtVaCreateWidget("f1", xmFormWidgetClass, form, XmNfractionBase, 4, XmNleftAttachment,
                               XmATTACH_FORM, XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment,
                               XmATTACH_FORM, nullptr);
  Widget f2 = XtVaCreateWidget("f2", xmFormWidgetClass, form, XmNfractionBase, 4, XmNleftAttachment,
                               XmATTACH_WIDGET, XmNleftWidget, f1, XmNrightAttachment, XmATTACH_FORM,
                               XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
  if (f1 == nullptr || f2 == nullptr) return dialog;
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
    if (label == nullptr || field == nullptr) return dialog;
    if (i == kRowPassword) XtAddCallback(field, XmNmodifyVerifyCallback, checkPassword, &gState.password);
    gState.fields[i] = field;
  }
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
  // One row per line, and more for a line the area wraps.
  int rows = 0, column = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      rows += 1 + (column > 0 ? (column - 1) / kErrorColumns : 0);
      column = 0;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  static char shown[kErrorBytes + 512];
  Recode(text.c_str(), true, shown, sizeof shown);
  XtVaSetValues(gState.errors, XmNrows, short(rows < 8 ? rows : 8), nullptr);
  XmTextSetString(gState.errors, shown);
  XtManageChild(gState.errors);
}

void SetField(Widget field, const SQLWCHAR* value) {
  static char utf8[kFieldBytes];
  static char shown[kFieldBytes];
  unicodeToAnsi(utf8, sizeof utf8, value, kSlotValueUnits, nullptr);
  Recode(utf8, true, shown, sizeof shown);
  XmTextFieldSetString(field, shown);
}

// Stores locale text into a slot as given and not the default.
void StoreSlot(AttributeSlot& slot, const char* text) {
  static char utf8[kFieldBytes];
  static SQLWCHAR wide[kSlotValueUnits];
  Recode(text, false, utf8, sizeof utf8);
  AnsiToUnicode(wide, kSlotValueUnits, utf8, -1, nullptr);
  std::memcpy(slot.value, wide, sizeof wide);
  slot.flags = uint16_t((slot.flags | kSlotGiven) & ~kSlotDefault);
  explicit_bzero(utf8, sizeof utf8);
  explicit_bzero(wide, sizeof wide);
}

void StoreField(AttributeSlot& slot, Widget field) {
  char* text = XmTextFieldGetString(field);
  if (text == nullptr) return;
  StoreSlot(slot, text);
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
    gState = DialogState{.busy = true};
    XtDestroyWidget(old);
  }
  if (gState.dialog == nullptr) {
    gState.dialog = createConnectDialog(parent, catalogName);
    gState.parent = parent;
    if (!Complete()) {
      if (gState.dialog != nullptr) XtDestroyWidget(XtParent(gState.dialog));
      gState = DialogState{.busy = true};
      return -1;
    }
  }
  AttributeSlot* slots = record->slots;
  SetField(gState.fields[kRowAddress], slots[kKwAddress].value);
  SetField(gState.fields[kRowDatabase], slots[kKwDatabase].value);
  SetField(gState.fields[kRowUser], slots[kKwUid].value);
  ClearPassword();
  ShowErrors(record, catalogName);

  gState.result = -1;
  XtManageChild(gState.dialog);
  dialog_main_loop(gState.dialog);
  if (gState.dialog == nullptr) return 0;  // destroyed with its parent meanwhile: a Cancel
  if (XtIsManaged(gState.dialog)) XtUnmanageChild(gState.dialog);
  const int result = gState.result;
  if (result == 1) {
    StoreField(slots[kKwAddress], gState.fields[kRowAddress]);
    StoreField(slots[kKwUid], gState.fields[kRowUser]);
    if (gState.password != nullptr) StoreSlot(slots[kKwPwd], gState.password);
    StoreField(slots[kKwDatabase], gState.fields[kRowDatabase]);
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

std::string HelpFilePath() {
  const char* home = secure_getenv("ODBC_HOME");
  const char* lang = secure_getenv("LANG");
  return std::string(home != nullptr ? home : ".") + "/locale/" + (UsableName(lang) ? lang : "en_US") +
         "/LC_MESSAGES/sqlsrv_connect.txt";
}

std::string ReadHelpText(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return "Help file could not be opened";
  struct stat info;
  std::string text;
  if (fstat(fileno(file), &info) == 0 && info.st_size > 0) {
    text.resize(size_t(info.st_size));
    text.resize(std::fread(text.data(), 1, text.size(), file));
  }
  std::fclose(file);
  if (text.empty()) return "Error reading helpfile";
  return text;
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
  if (window == nullptr || record == nullptr || gState.busy) return -1;
  gState.busy = true;
  const int result = marl::prompt::Run(static_cast<Widget>(window), record, catalogName);
  gState.busy = false;
  return result;
}

__attribute__((visibility("default"))) const char* getFileVersionString() { return MARL_VERSION_STRING; }
__attribute__((visibility("default"))) const char* getCompanyNameString() { return "Marlstone Data"; }
}
