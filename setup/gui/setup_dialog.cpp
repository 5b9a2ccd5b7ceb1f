// The data-source dialog: a notebook with the pages General, Advanced,
// Failover and About above Test Connect, OK, Cancel and Apply. It edits the
// sixteen keys of the key table, checks the name, saves through the
// backend's applyChanges and tests the values on screen through the driver
// manager.
#include <odbcinst.h>
#include <strings.h>

#include <X11/cursorfont.h>
#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/MessageB.h>
#include <Xm/Notebook.h>
#include <Xm/Protocols.h>
#include <Xm/PushB.h>
#include <Xm/ComboBox.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "setup/backend/setup_backend.h"
#include "setup/gui/help_kit.h"
#include "setup/gui/motif_loop.h"
#include "setup/gui/parent_window.h"
#include "setup/gui/setup_gui.h"
#include "setup/gui/stored_password.h"
#include "setup/gui/test_connect.h"
#include "util/base/os_layer_library.h"
#include "util/base/ram_alloc.h"
#include "util/base/wy_error.h"
#include "util/text/wy_value_parser.h"

// ---- the key table ----
char iniids[kKeyRows][30] = {"DSN",          "Description",          "Address",
                             "Database",     "APP",                  "UID",
                             "Language",     "WSID",                 "QuotedID",
                             "Trusted_Connection", "SnapshotSerializable", "IANAAppCodePage",
                             "LoadBalancing", "AlternateServers",    "ConnectionRetryCount",
                             "ConnectionRetryDelay", "QueryTimeout"};
long long idtype[kKeyRows] = {1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 1, 3, 1, 1, 1, 1};
Widget iddlgname[kKeyRows] = {};

// ---- dialog state (one dialog per process) ----
int exit_code = 0;
Widget shell1 = nullptr;
namespace {
constexpr int kRowNoControl = 9;  // Trusted_Connection has no control
constexpr int kRowCodePage = 11;  // IANAAppCodePage
Widget shODBCAdmin = nullptr;
void* Rfile = kNoCatalog;
Widget frmGen, frmAdv, frmFail, frmAbt, tabManager1;
Widget btnGenHelp, btnAdvHelp, btnfailhelp, btnTestConnect, btnOK, btnCancel, btnApply;
Widget label5;
Widget txtDSN, txtDesc, txtServername, txtDbname, txtAppName, txtDefUserName, txtlang, txtwokid, tgenableidentifiers,
    tgsnapshottrans, txtappCodePage, tgloadbal, txtaltserv, txtretrycnt, txtretrydelay, txtQueryTimeout;
driverDSNName* driDsnNameL = nullptr;
nd* keyValNodeHeadL = nullptr;
// The key of a stored password createConnectionString could not decode.
std::string gBadPasswordKey;
// The caller's keys that no control shows (a password, keys of its own):
// every save of the dialog carries them, so a data source gets what it was
// given as well as what was changed.
nd* gGivenKeys = nullptr;

// The install directory for the catalogs: the configured one, else the
// directory of this library (or the one above it for a lib/ layout), as
// the driver looks for its own catalog.
void chooseInstallDir() {
  if (bosSetInstallDir(nullptr) == 0) return;
  std::string dir;
  if (setupLibraryInstallDir(dir)) bosSetInstallDir(reinterpret_cast<const uchar*>(dir.c_str()));
}

XmString compound(const std::string& text) {
  return XmStringCreateLocalized(const_cast<char*>(toLocaleText(text).c_str()));
}

// What each field was given (UTF-8, as the file or the list held it) and
// what it showed in the locale's encoding. A field whose text is still what
// it showed gives back what it was given, so a value the locale cannot show
// (or bytes that are not UTF-8) is not changed unless the user edits it.
std::map<Widget, std::pair<std::string, std::string>> gFieldValues;

std::string rawFieldText(Widget w) {
  char* text = XmIsTextField(w) ? XmTextFieldGetString(w) : XmTextGetString(w);
  std::string out = text != nullptr ? text : "";
  XtFree(text);
  return out;
}

// The value of a field in UTF-8.
std::string fieldText(Widget w) {
  const std::string shown = rawFieldText(w);
  const auto given = gFieldValues.find(w);
  if (given != gFieldValues.end() && given->second.second == shown) return given->second.first;
  return fromLocaleText(shown);
}

// Shows a UTF-8 value in a field: recoded to the locale's encoding first,
// so Motif never receives bytes it cannot read.
void setFieldText(Widget w, const char* text) {
  const std::string shown = toLocaleText(text);
  if (XmIsTextField(w))
    XmTextFieldSetString(w, const_cast<char*>(shown.c_str()));
  else
    XmTextSetString(w, const_cast<char*>(shown.c_str()));
  // A value the field's filter changed on the way in (line breaks) is
  // saved as the field holds it.
  if (rawFieldText(w) == shown)
    gFieldValues[w] = {text, shown};
  else
    gFieldValues.erase(w);
}

Widget makeLabel(Widget parent, int number, int left, int right, int top, int bottom) {
  const std::string text = dialogText(number);
  XmString s = compound(text);
  Widget w = XtVaCreateManagedWidget(text.c_str(), xmLabelWidgetClass, parent, XmNlabelString, s, XmNalignment,
                                     XmALIGNMENT_BEGINNING, nullptr);
  XmStringFree(s);
  setControlRect(w, top, bottom, left, right);
  return w;
}

// Input fields get the usual white input background and a small margin,
// so they stand apart from the form and their text clears the border.
constexpr int kFieldMargin = 4;
Pixel inputBackground(Widget parent) {
  char white[] = "white";
  XrmValue from{sizeof white, white}, to{0, nullptr};
  if (XtConvertAndStore(parent, XmRString, &from, XmRPixel, &to) && to.addr != nullptr)
    return *reinterpret_cast<Pixel*>(to.addr);
  return WhitePixelOfScreen(XtScreen(parent));
}

Widget makeField(Widget parent, const char* name, int left, int right, int top, int bottom, const char* start = "") {
  Widget w = XtVaCreateManagedWidget(name, xmTextFieldWidgetClass, parent, XmNmarginHeight, 0, XmNmarginWidth,
                                     kFieldMargin, XmNbackground, inputBackground(parent), nullptr);
  // CR and LF are taken out of whatever is inserted, so a
  // pasted value cannot split a line of odbc.ini.
  XtAddCallback(w, XmNmodifyVerifyCallback, discardNewLine, nullptr);
  if (start[0] != 0) XmTextFieldSetString(w, const_cast<char*>(start));
  setControlRect(w, top, bottom, left, right);
  return w;
}

Widget makeToggle(Widget parent, int number, int left, int right, int top, int bottom) {
  const std::string text = dialogText(number);
  XmString s = compound(text);
  Widget w = XtVaCreateManagedWidget(text.c_str(), xmToggleButtonWidgetClass, parent, XmNlabelString, s,
                                     XmNalignment, XmALIGNMENT_BEGINNING, XmNset, False, nullptr);
  XmStringFree(s);
  styleCheckBox(w);
  setControlRect(w, top, bottom, left, right);
  return w;
}

Widget makeButton(Widget parent, int number, int left, int right, int top, int bottom, XtCallbackProc callback) {
  const std::string text = dialogText(number);
  XmString s = compound(text);
  Widget w = XtVaCreateManagedWidget(text.c_str(), xmPushButtonWidgetClass, parent, XmNlabelString, s, nullptr);
  XmStringFree(s);
  setControlRect(w, top, bottom, left, right);
  if (callback != nullptr) XtAddCallback(w, XmNactivateCallback, callback, nullptr);
  return w;
}

// The push buttons that are the notebook's major tabs, in page order.
Widget gTabs[4] = {};

Widget makeTab(Widget notebook, int number, int page) {
  const std::string text = dialogText(number);
  XmString s = compound(text);
  gTabs[page - 1] = XtVaCreateManagedWidget(text.c_str(), xmPushButtonWidgetClass, notebook, XmNnotebookChildType,
                                            XmMAJOR_TAB, XmNpageNumber, page, XmNlabelString, s, nullptr);
  XmStringFree(s);
  return gTabs[page - 1];
}

// A page form and the push button that is its major tab.
Widget makePage(Widget notebook, const char* name, int number, int page) {
  Widget form = XtVaCreateManagedWidget(name, xmFormWidgetClass, notebook, XmNnotebookChildType, XmPAGE,
                                        XmNpageNumber, page, nullptr);
  makeTab(notebook, number, page);
  return form;
}

// Tab and Shift+Tab move through every field and button in reading order:
// the controls of the page on show, the page tabs, then the buttons below.
// Each is a tab group of its own, registered in that order (Motif keeps
// exclusive tab groups in the order they are registered; hidden pages are
// skipped because their controls are not viewable).
void setTabOrder() {
  const Widget order[] = {txtDSN,     btnGenHelp,     txtDesc,        txtServername,   txtDbname,
                          txtAppName, btnAdvHelp,     txtDefUserName, txtlang,         txtwokid,
                          tgenableidentifiers, txtappCodePage, tgsnapshottrans, txtQueryTimeout,
                          tgloadbal,  btnfailhelp,    txtaltserv,     txtretrycnt,     txtretrydelay,
                          gTabs[0],   gTabs[1],       gTabs[2],       gTabs[3],
                          btnTestConnect, btnOK,      btnCancel,      btnApply};
  for (Widget w : order)
    if (w != nullptr) XtVaSetValues(w, XmNnavigationType, XmEXCLUSIVE_TAB_GROUP, nullptr);
}

// The window manager's close acts as Cancel, so the modal loop always ends.
void closeFromWindowManager(Widget, XtPointer, XtPointer) { commonCancelFunctionality(shell1); }

// Whether the dialog runs (its own teardown destroys it too), and whether
// it went with a window the application destroyed.
bool gDialogRunning = false;
bool gDialogDestroyed = false;

// The application destroyed the dialog's parent: the dialog goes with it
// and ends as Cancel, so the call returns (FALSE, saying why) instead of
// waiting on a dialog that no longer exists.
void dialogDestroyed(Widget, XtPointer, XtPointer) {
  if (!gDialogRunning) return;
  gDialogRunning = false;
  gDialogDestroyed = true;
  commonCancelFunctionality(nullptr);
}

// The first error of the current list, or "".
std::string firstErrorText(WyErrorList& errors) {
  if (errors.count == 0) return {};
  const char* text = errors.at(0)->getErrorText();
  return text != nullptr ? text : "";
}

// An error list installed for one scope.
struct ScopedErrors {
  WyErrorList list{nullptr, 1};
  bool installed;
  ScopedErrors() : installed(WyErrorKeeper::setErrorList(&list) == 0) {}
  ~ScopedErrors() {
    if (installed) WyErrorKeeper::giveUpErrorList();
  }
};

}  // namespace

std::string dialogText(int number) {
  char buffer[1024];
  LoadStringFromOpenFile(Rfile, static_cast<unsigned>(number), buffer, sizeof buffer);
  return buffer;
}

char* getMsgByID(int number, char* buffer, int size) {
  LoadStringFromOpenFile(Rfile, static_cast<unsigned>(number), buffer, size);
  return buffer;
}

size_t cutUtf8(const char* text, size_t max) {
  size_t n = std::strlen(text);
  if (n <= max) return n;
  n = max;
  // Step back over continuation bytes to the start of the cut character.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

Widget create_shell1(unsigned char* driverPath) {
  gFieldValues.clear();
  XmString title = compound(dialogText(24192));
  // Every label, button and field below draws the locale's text.
  XmRenderTable fonts = localeRenderTable(shODBCAdmin);
  Arg args[8];
  int n = 0;
  XtSetArg(args[n], XmNdialogTitle, title), ++n;
  XtSetArg(args[n], XmNautoUnmanage, False), ++n;
  if (fonts != nullptr) {
    XtSetArg(args[n], XmNlabelRenderTable, fonts), ++n;
    XtSetArg(args[n], XmNbuttonRenderTable, fonts), ++n;
    XtSetArg(args[n], XmNtextRenderTable, fonts), ++n;
  }
  shell1 = XmCreateTemplateDialog(shODBCAdmin, const_cast<char*>("marlwpsetup"), args, n);
  XmStringFree(title);
  if (fonts != nullptr) XmRenderTableFree(fonts);
  Widget shell = XtParent(shell1);
  XtVaSetValues(shell, XmNallowShellResize, True, XmNdeleteResponse, XmDO_NOTHING, nullptr);
  Atom deleteWindow = XmInternAtom(XtDisplay(shell), const_cast<char*>("WM_DELETE_WINDOW"), False);
  XmAddWMProtocolCallback(shell, deleteWindow, closeFromWindowManager, nullptr);
  XtAddCallback(shell1, XmNdestroyCallback, dialogDestroyed, nullptr);

  Widget form1 = XtVaCreateManagedWidget("form1", xmFormWidgetClass, shell1, nullptr);
  tabManager1 = XtVaCreateManagedWidget(
      "tabManager1", xmNotebookWidgetClass, form1, XmNorientation, XmVERTICAL, XmNcurrentPageNumber, 1,
      XmNbackPageNumber, 1, XmNbackPageSize, 0, XmNbindingType, XmNONE, XmNbindingWidth, 0, XmNmajorTabSpacing, 0,
      XmNminorTabSpacing, 0, nullptr);
  if (Widget scroller = XtNameToWidget(tabManager1, "PageScroller")) XtUnmanageChild(scroller);
  setControlRect(tabManager1, 0, 295, 0, 430);

  // General
  frmGen = makePage(tabManager1, "frmGen", 24055, 1);
  label5 = makeLabel(frmGen, 24052, 10, 130, 10, 35);
  makeLabel(frmGen, 24091, 10, 130, 40, 65);
  makeLabel(frmGen, 24146, 10, 130, 70, 95);
  makeLabel(frmGen, 24053, 10, 130, 100, 125);
  txtDSN = makeField(frmGen, "txtDSN", 145, 305, 10, 35);
  txtDesc = makeField(frmGen, "txtDesc", 145, 305, 40, 65);
  txtServername = makeField(frmGen, "txtServername", 145, 305, 70, 95);
  txtDbname = makeField(frmGen, "txtDbname", 145, 305, 100, 125);
  btnGenHelp = makeButton(frmGen, 7311, 315, 385, 10, 35, btnGenHelp_Clicked);
  XtVaSetValues(btnGenHelp, XmNuserData, 1, nullptr);

  // Advanced
  frmAdv = makePage(tabManager1, "frmAdv", 24056, 2);
  makeLabel(frmAdv, 24070, 10, 130, 10, 35);
  makeLabel(frmAdv, 24067, 10, 130, 40, 65);
  makeLabel(frmAdv, 24071, 10, 130, 70, 95);
  makeLabel(frmAdv, 24068, 10, 130, 100, 125);
  txtAppName = makeField(frmAdv, "txtAppName", 140, 305, 10, 35);
  txtDefUserName = makeField(frmAdv, "txtDefUserName", 140, 305, 40, 65);
  txtlang = makeField(frmAdv, "txtlang", 140, 305, 70, 95);
  txtwokid = makeField(frmAdv, "txtwokid", 140, 305, 100, 125);
  btnAdvHelp = makeButton(frmAdv, 7311, 315, 390, 10, 35, btnAdvHelp_Clicked);
  tgenableidentifiers = makeToggle(frmAdv, 24063, 10, 200, 130, 155);
  tgsnapshottrans = makeToggle(frmAdv, 24193, 10, 200, 160, 185);
  makeLabel(frmAdv, 24054, 200, 310, 130, 155);
  // Empty at start: with no code page configured the driver takes the
  // 8-bit code page from the locale, which a pre-filled value would pin.
  txtappCodePage = makeField(frmAdv, "txtappCodePage", 310, 395, 130, 155);
  makeLabel(frmAdv, 24271, 10, 130, 190, 215);
  txtQueryTimeout = makeField(frmAdv, "txtQueryTimeout", 140, 305, 190, 215);

  // Failover
  frmFail = makePage(tabManager1, "frmFail", 24087, 3);
  tgloadbal = makeToggle(frmFail, 24083, 10, 260, 10, 35);
  btnfailhelp = makeButton(frmFail, 7311, 330, 400, 10, 35, btnFailHelp_Clicked);
  makeLabel(frmFail, 24084, 10, 255, 40, 65);
  {
    Arg a[8];
    int k = 0;
    XtSetArg(a[k], XmNeditMode, XmMULTI_LINE_EDIT), ++k;
    XtSetArg(a[k], XmNwordWrap, True), ++k;
    XtSetArg(a[k], XmNscrollHorizontal, False), ++k;
    XtSetArg(a[k], XmNscrollVertical, True), ++k;
    XtSetArg(a[k], XmNmarginWidth, kFieldMargin), ++k;
    XtSetArg(a[k], XmNbackground, inputBackground(frmFail)), ++k;
    txtaltserv = XmCreateScrolledText(frmFail, const_cast<char*>("txtaltservers"), a, k);
    // Tab leaves the list (a tab character has no place in it), as in
    // every other field.
    XtOverrideTranslations(txtaltserv, XtParseTranslationTable("Shift ~Ctrl <Key>Tab: prev-tab-group()\n"
                                                               "~Shift ~Ctrl <Key>Tab: next-tab-group()"));
    XtAddCallback(txtaltserv, XmNmodifyVerifyCallback, discardNewLine, nullptr);
    XtManageChild(txtaltserv);
    setControlRect(XtParent(txtaltserv), 70, 225, 10, 400);
  }
  makeLabel(frmFail, 24085, 10, 155, 230, 255);
  txtretrycnt = makeField(frmFail, "txtretrycnt", 155, 210, 230, 255);
  makeLabel(frmFail, 24086, 215, 355, 230, 255);
  txtretrydelay = makeField(frmFail, "txtretrydelay", 355, 400, 230, 255);

  // About
  frmAbt = createAbtForm(tabManager1, reinterpret_cast<const char*>(driverPath));
  makeTab(tabManager1, 24092, 4);

  btnTestConnect = makeButton(form1, 24050, 20, 115, 295, 330, btnTestConnect_Clicked);
  btnOK = makeButton(form1, 7309, 125, 210, 295, 330, btnOK_Clicked);
  btnCancel = makeButton(form1, 7310, 220, 305, 295, 330, btnCancel_Clicked);
  btnApply = makeButton(form1, 24088, 315, 400, 295, 330, btnApply_Clicked);
  XtVaSetValues(form1, XmNcancelButton, btnCancel, XmNdefaultButton, btnOK, nullptr);
  setTabOrder();
  createListOfWidgets();
  return shell1;
}

void createListOfWidgets() {
  const Widget rows[kKeyRows] = {txtDSN,          txtDesc,     txtServername,  txtDbname,      txtAppName,
                                 txtDefUserName,  txtlang,     txtwokid,       tgenableidentifiers, nullptr,
                                 tgsnapshottrans, txtappCodePage, tgloadbal,   txtaltserv,     txtretrycnt,
                                 txtretrydelay,   txtQueryTimeout};
  for (int i = 0; i < kKeyRows; ++i) iddlgname[i] = rows[i];
}

int readToggleValue(const char* value) {
  if (value == nullptr) return -1;
  for (const char* on : {"1", "YES", "TRUE", "ON"})
    if (strcasecmp(value, on) == 0) return 1;
  for (const char* off : {"0", "NO", "FALSE", "OFF"})
    if (strcasecmp(value, off) == 0) return 0;
  return -1;
}

namespace {
// What the driver does when the data source lacks a row's key, as the row's
// control shows it: the toggles QuotedID and LoadBalancing on and
// SnapshotSerializable off, no retries and no delay between rounds, empty
// fields for keys whose default is none, the login's own or the locale's.
// Every control starts here, so a key left alone means what it meant.
const char* const kAbsentValue[kKeyRows] = {
    "",    "", "", "", "", "", "", "",  // DSN to WSID
    "YES", nullptr, "NO", "",          // QuotedID, Trusted_Connection, SnapshotSerializable, IANAAppCodePage
    "YES", "", "0", "0", "",           // LoadBalancing, AlternateServers, the two retry fields, QueryTimeout
};

// What a row started from: the value its control gave at the start, and
// whether the installer's list set it to a value the file does not hold.
// A save writes a row only when its control's value differs from that
// start, or the list set it: what the user left alone stays in the file
// as it is there at the save, whoever wrote it.
struct RowStart {
  std::string value;
  bool given = false;
};
RowStart gRowStart[kKeyRows];

// The value a row's control gives (UTF-8, not yet cut to a node's size).
std::string rowValue(int row) {
  Widget w = iddlgname[row];
  if (w == nullptr) return {};
  if (idtype[row] == 1) return fieldText(w);
  if (idtype[row] == 2) {
    XmString selected = nullptr;
    XtVaGetValues(w, XmNselectedItem, &selected, nullptr);
    if (selected == nullptr) return {};
    char* text = static_cast<char*>(
        XmStringUnparse(selected, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
    std::string value = text != nullptr ? text : "";
    XtFree(text);
    return value;
  }
  return XmToggleButtonGetState(w) ? "YES" : "NO";
}

// A toggle shows a value the way the driver reads it; a value it does not
// know leaves the toggle at its starting state, the keyword's default.
void setToggleFromValue(Widget w, const char* value) {
  const int state = readToggleValue(value);
  if (state >= 0) XmToggleButtonSetState(w, state == 1 ? True : False, False);
}

// Puts every control at the driver's value for an absent key.
void showAbsentValues() {
  for (int row = 0; row < kKeyRows; ++row) {
    gRowStart[row] = RowStart{};
    Widget w = iddlgname[row];
    if (row == kRowNoControl || w == nullptr) continue;
    if (idtype[row] == 1)
      setFieldText(w, kAbsentValue[row]);
    else if (idtype[row] == 3)
      setToggleFromValue(w, kAbsentValue[row]);
  }
}

// Configuring an existing data source: the installer usually passes only
// its name, so the fields start from the section in odbc.ini (the list's
// own values are applied after and win). Without this an OK would write
// empty values over the data source's settings. unixODBC's cache of the
// file is cleared first: another program may have saved it since this
// process last read it. The values read are kept in `fileValues` (absent
// keys are not there).
void populateFromSection(std::map<int, std::string>& fileValues) {
  if (driDsnNameL == nullptr || driDsnNameL->request != ODBC_CONFIG_DSN || driDsnNameL->isFileDsn == 1) return;
  const nd* dsn = nullptr;
  for (const nd* n = keyValNodeHeadL; n != nullptr; n = n->next)
    if (strcasecmp(n->key, "DSN") == 0) dsn = n;
  if (dsn == nullptr || dsn->value[0] == 0) return;
  setupForgetInstallerCache();
  for (int row = 1; row < kKeyRows; ++row) {
    if (row == kRowNoControl || iddlgname[row] == nullptr) continue;
    char value[1024] = {};
    const char kAbsent[] = "\x01" "absent";
    SQLGetPrivateProfileString(dsn->value, iniids[row], kAbsent, value, sizeof value, ".odbc.ini");
    if (std::strcmp(value, kAbsent) == 0) continue;
    fileValues[row] = value;
    Widget w = iddlgname[row];
    if (idtype[row] == 1)
      setFieldText(w, value);
    else if (idtype[row] == 3)
      setToggleFromValue(w, value);
  }
}
}  // namespace

void initialize(driverDSNName* record, nd* list, Widget label, Widget dsnField) {
  showAbsentValues();
  if (record != nullptr && record->isFileDsn == 1) {
    setFieldText(dsnField, record->fileDsnPath);
    XtSetSensitive(dsnField, False);
    XtSetSensitive(label, False);
  }
  driDsnNameL = record;
  keyValNodeHeadL = list;
  std::map<int, std::string> fileValues;
  populateFromSection(fileValues);
  // The list's values that the file does not hold as they are are the
  // caller's changes: saved even when the user leaves them.
  for (const nd* n = keyValNodeHeadL; n != nullptr; n = n->next)
    for (int row = 1; row < kKeyRows; ++row) {
      if (row == kRowNoControl || strcasecmp(n->key, iniids[row]) != 0) continue;
      const auto file = fileValues.find(row);
      gRowStart[row].given = file == fileValues.end() || file->second != n->value;
    }
  populateUIFromLinkedList();
  for (int row = 0; row < kKeyRows; ++row)
    if (row != kRowNoControl) gRowStart[row].value = rowValue(row);
}

void populateUIFromLinkedList() {
  FreeLinkedList(gGivenKeys);
  gGivenKeys = nullptr;
  for (nd** link = &keyValNodeHeadL; *link != nullptr;) {
    nd* node = *link;
    bool shown = false;
    for (int row = 0; row < kKeyRows; ++row)
      shown = shown || (row != kRowNoControl && iddlgname[row] != nullptr && strcasecmp(node->key, iniids[row]) == 0);
    if (shown) {
      link = &node->next;
      continue;
    }
    *link = node->next;
    node->next = nullptr;
    AddNodeToList(&gGivenKeys, node);
  }
  for (nd* node = keyValNodeHeadL; node != nullptr; node = node->next) {
    for (int row = 0; row < kKeyRows; ++row) {
      if (row == kRowNoControl || strcasecmp(node->key, iniids[row]) != 0 || iddlgname[row] == nullptr) continue;
      Widget w = iddlgname[row];
      if (idtype[row] == 1) {
        if (std::strcmp(iniids[row], "DSN") == 0 && driDsnNameL != nullptr)
          std::snprintf(driDsnNameL->oldDsnName, sizeof driDsnNameL->oldDsnName, "%s", node->value);
        setFieldText(w, node->value);
      } else if (idtype[row] == 2) {
        XmString item = compound(node->value);
        XmComboBoxAddItem(w, item, 0, False);
        XmComboBoxSelectItem(w, item);
        XmStringFree(item);
      } else if (idtype[row] == 3) {
        setToggleFromValue(w, node->value);
      }
    }
  }
  FreeLinkedList(keyValNodeHeadL);
  keyValNodeHeadL = nullptr;
}

namespace {
// Keys the last populateLinkedListFromUI left out that the save removes
// from the data source when it holds them: an empty code page is no code
// page, and a value kept from before would pin one.
std::vector<std::string> gKeysToRemove;

// After a successful save the data source holds what the controls show:
// later saves in the same dialog start from that.
void noteSaved() {
  for (int row = 0; row < kKeyRows; ++row)
    if (row != kRowNoControl) gRowStart[row] = RowStart{rowValue(row), false};
}
}  // namespace

int populateLinkedListFromUI() {
  FreeLinkedList(keyValNodeHeadL);
  keyValNodeHeadL = nullptr;
  gKeysToRemove.clear();
  for (int row = 0; row < kKeyRows; ++row) {
    if (row == kRowNoControl) continue;
    const std::string value = rowValue(row);
    // Only what changed is saved: a row whose control still gives what it
    // started with (and that the caller's list did not set) is left as the
    // file holds it at the save, or absent. The name is always carried:
    // it says which data source to write.
    const bool changed = gRowStart[row].given || value != gRowStart[row].value;
    if (row != 0 && !changed) continue;
    // An empty code page is never written: one emptied here is removed
    // (where the file holds one).
    if (row == kRowCodePage && value.empty()) {
      gKeysToRemove.emplace_back(iniids[row]);
      continue;
    }
    nd* node = static_cast<nd*>(std::calloc(1, sizeof(nd)));
    if (node == nullptr) {
      showOutOfMemoryError(shell1);
      exit_code = 1;
      return 0;
    }
    std::snprintf(node->key, sizeof node->key, "%s", iniids[row]);
    // A value is cut to what a node holds, on a whole UTF-8 character.
    const size_t n = cutUtf8(value.c_str(), kNodeValueMax);
    std::memcpy(node->value, value.data(), n);
    node->value[n] = 0;
    if (row == 0 && driDsnNameL != nullptr && driDsnNameL->isFileDsn != 1)
      std::snprintf(driDsnNameL->newDsnName, sizeof driDsnNameL->newDsnName, "%s", node->value);
    AddNodeToList(&keyValNodeHeadL, node);
  }
  for (const nd* given = gGivenKeys; given != nullptr; given = given->next) {
    nd* node = static_cast<nd*>(std::calloc(1, sizeof(nd)));
    if (node == nullptr) {
      showOutOfMemoryError(shell1);
      exit_code = 1;
      return 0;
    }
    std::memcpy(node->key, given->key, sizeof node->key);
    std::memcpy(node->value, given->value, sizeof node->value);
    AddNodeToList(&keyValNodeHeadL, node);
  }
  return 1;
}

int applyAction(Widget dsnField, Widget parent) {
  if (driDsnNameL == nullptr) return 0;
  const std::string name = fieldText(dsnField);
  // A reserved name ("ODBC") passes here: the backend refuses it and says why.
  if (driDsnNameL->isFileDsn != 1 && (name.empty() || !SQLValidDSN(name.c_str()))) {
    showMessage(parent, 2, dialogText(24049), 7308);
    return 0;
  }
  if (!populateLinkedListFromUI()) return 0;
  ScopedErrors errors;
  const bool acted = driDsnNameL->request == ODBC_ADD_DSN || driDsnNameL->request == ODBC_CONFIG_DSN;
  // Keys to remove leave the data source in the same locked save (which
  // keeps keys its list does not carry), and only where the file holds them.
  std::vector<const char*> removals;
  if (acted)
    for (const std::string& key : gKeysToRemove) removals.push_back(key.c_str());
  removals.push_back(nullptr);
  if (applyChangesRemoving(&keyValNodeHeadL, &driDsnNameL, removals.data()) == 1) {
    if (acted) noteSaved();
    return 1;
  }
  // A refusal of the backend (a bad value, a reserved name, a rename onto
  // another data source) names what it refused; other failures are writes.
  WyError* first = errors.list.count > 0 ? errors.list.at(0) : nullptr;
  if (first != nullptr && setupIsRefusal(first->number))
    showMessage(parent, 2, firstErrorText(errors.list), 7308);
  else if (errors.list.memoryPending || (first != nullptr && (first->flags & WyError::kOutOfMemory)))
    showOutOfMemoryError(shell1), exit_code = 1;
  else
    showPermissionError(parent, driDsnNameL->isFileDsn);
  return 0;
}

namespace {
// The dialog's top-level window keeps its contents in the X server
// (backing store): while Test Connect waits inside the driver, this thread
// dispatches no event, and a window that uncovers the dialog meanwhile
// would otherwise leave it blank until the attempt ends.
void keepContents(Widget dialog) {
  Widget shell = dialog != nullptr ? XtParent(dialog) : nullptr;
  if (shell == nullptr || !XtIsRealized(shell)) return;
  XSetWindowAttributes attributes{};
  attributes.backing_store = WhenMapped;
  XChangeWindowAttributes(XtDisplay(shell), XtWindow(shell), CWBackingStore, &attributes);
}

// A busy cursor on the dialog for the life of the object, with everything
// waiting to be drawn drawn first (the pressed button comes up before the
// wait).
class BusyCursor {
 public:
  explicit BusyCursor(Widget dialog) {
    Widget shell = dialog != nullptr ? XtParent(dialog) : nullptr;
    if (shell == nullptr || !XtIsRealized(shell)) return;
    display_ = XtDisplay(shell);
    window_ = XtWindow(shell);
    XmUpdateDisplay(shell);
    cursor_ = XCreateFontCursor(display_, XC_watch);
    XDefineCursor(display_, window_, cursor_);
    XFlush(display_);
  }
  ~BusyCursor() {
    if (display_ == nullptr) return;
    // The dialog may have gone while the driver's prompt ran.
    if (XtWindowToWidget(display_, window_) != nullptr) XUndefineCursor(display_, window_);
    XFreeCursor(display_, cursor_);
    XFlush(display_);
  }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  Cursor cursor_ = 0;
};
}  // namespace

void testConnectClicked(Widget parent, Widget dsnField) {
  if (!applyAction(dsnField, parent)) return;
  char* connection = nullptr;
  {
    connection = createConnectionString();
    if (connection == nullptr) {
      // An undecodable stored password is named and the
      // dialog stays open; only a real allocation failure ends it.
      if (!gBadPasswordKey.empty()) {
        std::string text = dialogText(7332);
        const size_t at = text.find("%s1");
        if (at != std::string::npos) text.replace(at, 3, gBadPasswordKey);
        showMessage(parent, 2, text, 7308);
      } else {
        showOutOfMemoryError(shell1);
        exit_code = 1;
      }
      return;
    }
  }
  // The driver may change LC_CTYPE while it connects; the host's setting
  // comes back afterwards (the host keeps its locale).
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  std::string savedLocale = current != nullptr ? current : "C";
  TestConnect test(parent, connection);
  int ok = 0;
  {
    BusyCursor busy(shell1);
    ok = test.testConnect(3);
  }
  std::setlocale(LC_CTYPE, savedLocale.c_str());
  explicit_bzero(connection, std::strlen(connection));
  std::free(connection);
  if (ok) {
    showMessage(parent, 1, dialogText(24094), 24050);
  } else if (!test.wasCancelled() && test.getErrorMsgFromTestConnect()[0] != 0) {
    showMessage(parent, 2, test.getErrorMsgFromTestConnect(), 24050);
  }
}

void commonOkFunctionality(Widget dlg, Widget dsnField) {
  if (applyAction(dsnField, dlg)) {
    XtUnmanageChild(dlg);
    exit_dialog_loop();
    FreeDriverDsnStruct(driDsnNameL);
    driDsnNameL = nullptr;
    FreeLinkedList(gGivenKeys);
    gGivenKeys = nullptr;
    exit_code = 0;
  }
  FreeLinkedList(keyValNodeHeadL);
  keyValNodeHeadL = nullptr;
}

void commonCancelFunctionality(Widget dlg) {
  if (dlg != nullptr) XtUnmanageChild(dlg);
  exit_dialog_loop();
  FreeLinkedList(keyValNodeHeadL);
  keyValNodeHeadL = nullptr;
  FreeLinkedList(gGivenKeys);
  gGivenKeys = nullptr;
  FreeDriverDsnStruct(driDsnNameL);
  driDsnNameL = nullptr;
  exit_code = 0;
}

void freeAllocatedMemory() {
  FreeDriverDsnStruct(driDsnNameL);
  driDsnNameL = nullptr;
  FreeLinkedList(keyValNodeHeadL);
  keyValNodeHeadL = nullptr;
  FreeLinkedList(gGivenKeys);
  gGivenKeys = nullptr;
}

namespace {
bool isOneOf(const char* key, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (strcasecmp(key, k) == 0) return true;
  return false;
}
}  // namespace

char* createConnectionString() {
  gBadPasswordKey.clear();
  if (driDsnNameL == nullptr) return nullptr;
  // The string is built by the value parser, which puts a
  // value holding ";", "{", "}" or edge blanks in braces with "}" doubled,
  // so no value can add a keyword of its own; it lives in a wiping string.
  WySubString empty(reinterpret_cast<const uchar*>(""), 0);
  WyValueParser parser(&empty, ';', nullptr, 0);
  if (parser.initialize() != 0) return nullptr;
  auto add = [&](const char* key, const char* value) {
    return parser.addAttribute(reinterpret_cast<const uchar*>(key), std::strlen(key),
                               reinterpret_cast<const uchar*>(value), std::strlen(value), nullptr, 0) == 0;
  };
  if (!add("DRIVER", driDsnNameL->driverDescription)) return nullptr;
  // Every value the dialog shows, saved or changed: a save lists only what
  // changed, and the data source's own values do not apply through its
  // name once DRIVER comes first.
  const auto skipped = [](const char* key) {
    return isOneOf(key, {"IANAAppCodePage", "LoadBalancing", "AlternateServers", "ConnectionRetryCount",
                         "ConnectionRetryDelay"});
  };
  const auto shownRow = [](const char* key) {
    for (int row = 0; row < kKeyRows; ++row)
      if (row != kRowNoControl && iddlgname[row] != nullptr && strcasecmp(key, iniids[row]) == 0) return true;
    return false;
  };
  for (int row = 0; row < kKeyRows; ++row) {
    if (row == kRowNoControl || iddlgname[row] == nullptr || skipped(iniids[row])) continue;
    const std::string value = rowValue(row);
    const size_t n = cutUtf8(value.c_str(), kNodeValueMax);
    if (n > 0 && !add(iniids[row], value.substr(0, n).c_str())) return nullptr;
  }
  for (nd* node = keyValNodeHeadL; node != nullptr; node = node->next) {
    const char* key = node->key;
    if (skipped(key) || shownRow(key)) continue;
    bool ok = true;
    if (isOneOf(key, {"PWD", "Password", "TrustStorePassword", "KeyStorePassword", "KeyPassword"})) {
      unsigned char* plain = nullptr;
      if (getDehexifiedDecryptedValue(reinterpret_cast<const unsigned char*>(node->value), &plain) != 0) {
        gBadPasswordKey = key;
        freeDecodedValue(plain);
        return nullptr;
      }
      if (plain != nullptr && plain[0] != 0) ok = add(key, reinterpret_cast<const char*>(plain));
      freeDecodedValue(plain);
    } else if (node->value[0] != 0) {
      ok = add(key, node->value);
    }
    if (!ok) return nullptr;
  }
  // The test reaches the primary server once: the failover values are fixed
  // whatever the list carries (a save lists only what changed, and the
  // data source's own values would otherwise apply through its name).
  if (!add("LoadBalancing", "0") || !add("AlternateServers", "") || !add("ConnectionRetryCount", "0") ||
      !add("ConnectionRetryDelay", "3"))
    return nullptr;
  WyStringEx built(wyCPType(1));
  if (parser.buildString(&built, nullptr, ';') != 0) return nullptr;
  char* out = static_cast<char*>(std::malloc(built.length + 1));
  if (out == nullptr) {
    ramAddMemoryError();
    return nullptr;
  }
  std::memcpy(out, built.buffer, built.length);
  out[built.length] = 0;
  return out;
}

// ---- buttons ----
void btnTestConnect_Clicked(Widget, XtPointer, XtPointer) { testConnectClicked(shell1, iddlgname[0]); }
void btnOK_Clicked(Widget, XtPointer, XtPointer) { commonOkFunctionality(shell1, iddlgname[0]); }
void btnCancel_Clicked(Widget, XtPointer, XtPointer) { commonCancelFunctionality(shell1); }
void btnApply_Clicked(Widget, XtPointer, XtPointer) { applyAction(iddlgname[0], shell1); }
namespace {
// The viewer of the last help page, watched for a while: xdg-open ends at
// once with a failure when it finds no program for the page.
XtIntervalId gHelpWatch = 0;
pid_t gHelpViewer = 0;
int gHelpWatchTicks = 0;
std::string gHelpPage;
constexpr unsigned long kHelpWatchMs = 200;
constexpr int kHelpWatchTicks = 50;  // ten seconds

void showHelpProblem(int number, const std::string& page) {
  std::string text = dialogText(number);
  const size_t at = text.find("%s1");
  if (at != std::string::npos) text.replace(at, 3, page);
  showMessage(shell1, 2, text, 7311);
}

void stopHelpWatch() {
  if (gHelpWatch != 0) XtRemoveTimeOut(gHelpWatch);
  gHelpWatch = 0;
}

void watchHelpViewer(XtPointer, XtIntervalId*) {
  gHelpWatch = 0;
  if (shell1 == nullptr) return;
  const int status = helpViewerStatus(gHelpViewer);
  if (status > 0) {
    showHelpProblem(7334, gHelpPage);
  } else if (status < 0 && ++gHelpWatchTicks < kHelpWatchTicks) {
    gHelpWatch = XtAppAddTimeOut(XtWidgetToApplicationContext(shell1), kHelpWatchMs, watchHelpViewer, nullptr);
  }
}

// Opens a help page; what keeps it from being shown is said in one line.
void helpFor(const char* topic) {
  if (driDsnNameL == nullptr) return;
  wyDisplayHelp(driDsnNameL->driverDescription, topic);
  const HelpLaunch& launch = lastHelpLaunch();
  switch (launch.outcome) {
    case HelpOutcome::kStarted:
      stopHelpWatch();
      gHelpViewer = launch.viewer;
      gHelpPage = launch.page;
      gHelpWatchTicks = 0;
      gHelpWatch = XtAppAddTimeOut(XtWidgetToApplicationContext(shell1), kHelpWatchMs, watchHelpViewer, nullptr);
      break;
    case HelpOutcome::kNoPage:
      showHelpProblem(7335, launch.page);
      break;
    case HelpOutcome::kNoViewer:
      showHelpProblem(7334, launch.page);
      break;
    case HelpOutcome::kNone: {
      uchar text[1024] = {};
      winGetString(text, 1526);
      showMessage(shell1, 2, reinterpret_cast<const char*>(text), 7311);
      break;
    }
  }
}
}  // namespace
void btnGenHelp_Clicked(Widget, XtPointer, XtPointer) { helpFor("marlwpgeneral"); }
void btnAdvHelp_Clicked(Widget, XtPointer, XtPointer) { helpFor("marlwpadvanced"); }
void btnFailHelp_Clicked(Widget, XtPointer, XtPointer) { helpFor("marlwpfail"); }
void btnPoolingHelp_Clicked(Widget, XtPointer, XtPointer) { helpFor("cpool"); }

namespace {
// The window given to invokeBackend as the dialog's owner: the caller's
// Motif widget, or for a window of another toolkit a top-level shell of
// the library's own. Null, with the reason posted to the installer, when
// the dialog cannot be shown: Xt and Motif would crash on anything else.
Widget dialogOwner(void* parent) {
  int refusal = 0;
  switch (classifyParent(parent)) {
    case ParentKind::kMotifWidget:
      return static_cast<Widget>(parent);
    case ParentKind::kOtherToolkit: {
      OwnTopLevelFailure failure;
      if (Widget own = ownTopLevel("marl27r", &failure)) return own;
      refusal = failure == OwnTopLevelFailure::kNoMotif ? 7338 : 7337;
      break;
    }
    case ParentKind::kUnusable:
      refusal = 7336;
      break;
  }
  SQLPostInstallerError(ODBC_ERROR_INVALID_HWND, dialogText(refusal).c_str());
  return nullptr;
}
}  // namespace

extern "C" int invokeBackend(void* parent, driverDSNName* record, nd* list) {
  WyErrorList errors(nullptr, 1);
  exit_code = 0;
  // The record and the list are freed on every path, as the
  // backend hands them over for good.
  if (parent == nullptr) {
    FreeDriverDsnStruct(record);
    FreeLinkedList(list);
    return 1;
  }
  const bool installed = WyErrorKeeper::setErrorList(&errors) == 0;
  chooseInstallDir();
  ulong catalogRefs = 0;
  bosLoadResourceDLL(nullptr, 0, nullptr, &catalogRefs);
  Rfile = OpenStrings(nullptr, "marlback.mo");
  // What every way out gives back: the catalog, the error list, and the
  // record and list the dialog has not taken over.
  auto release = [&] {
    CloseStrings(Rfile);
    Rfile = kNoCatalog;
    bosFreeResourceDLL(nullptr, &catalogRefs);
    if (installed) WyErrorKeeper::giveUpErrorList();
    FreeDriverDsnStruct(record);
    FreeLinkedList(list);
  };
  shODBCAdmin = dialogOwner(parent);
  if (shODBCAdmin == nullptr) {
    release();
    return 1;
  }
  XtToolkitInitialize();
  Display* display = XtDisplay(shODBCAdmin);
  unsigned char driverPath[1024] = {};
  if (record != nullptr) std::snprintf(reinterpret_cast<char*>(driverPath), sizeof driverPath, "%s", record->driverPath);
  gDialogDestroyed = false;
  DialogErrorGuard guard(shODBCAdmin);
  try {
    create_shell1(driverPath);
    initialize(record, list, label5, iddlgname[0]);
    record = nullptr;
    list = nullptr;
    gDialogRunning = true;
    XtManageChild(shell1);
    keepContents(shell1);
    dialog_main_loop(shell1);
  } catch (const std::bad_alloc&) {
    exit_code = 1;
  }
  gDialogRunning = false;
  stopHelpWatch();
  reapHelpViewers();
  if (gDialogDestroyed) {
    // Gone with the application's window, message box included: nothing
    // is left to destroy, and the caller learns why nothing was saved.
    exit_code = 1;
    SQLPostInstallerError(ODBC_ERROR_REQUEST_FAILED, dialogText(7339).c_str());
  } else if (dialogWindowLost()) {
    // Another X client destroyed a window of the dialog or its owner: a
    // Cancel. The widgets go too; their windows' errors pass the guard.
    exit_code = 1;
    FreeLinkedList(keyValNodeHeadL);
    keyValNodeHeadL = nullptr;
    FreeDriverDsnStruct(driDsnNameL);
    driDsnNameL = nullptr;
    SQLPostInstallerError(ODBC_ERROR_REQUEST_FAILED, dialogText(7340).c_str());
    if (dialog != nullptr) XtDestroyWidget(dialog);
    dialog = nullptr;
    XtDestroyWidget(XtParent(shell1));
  } else {
    if (dialog != nullptr) {
      XtDestroyWidget(dialog);
      dialog = nullptr;
    }
    XtDestroyWidget(XtParent(shell1));
  }
  shell1 = nullptr;
  gFieldValues.clear();
  XSync(display, False);
  release();
  freeAllocatedMemory();
  return exit_code;
}
