// The setup GUI library marl27r: the data-source dialog that the setup
// backend of marl27s loads by name and enters through invokeBackend, its
// Test Connect, message dialogs, About page, help display, the security page
// and the control-array layout functions. One dialog runs at a time per
// process; its state is process-wide, as the installer calls it on one
// thread.
#pragma once

#include <X11/Intrinsic.h>
#include <Xm/Xm.h>

#include <string>

#include "setup/backend/setup_records.h"

extern "C" {
// Shows the dialog for the record and list (both owned by the callee from
// here on, freed on every path). 0: ended by OK or Cancel; 1: no display
// for the parent, or ended by an out-of-memory stop.
int invokeBackend(void* parent, driverDSNName* record, nd* list);
const char* getFileVersionString();
const char* getCompanyNameString();
}

// ---- catalog texts (marlback.mo) ----
// The text of message number (the number itself without a catalog).
std::string dialogText(int number);
char* getMsgByID(int number, char* buffer, int size);

// ---- the data-source dialog ----
extern int exit_code;
extern Widget shell1;
Widget create_shell1(unsigned char* driverPath);
void createListOfWidgets();
void initialize(driverDSNName* record, nd* list, Widget label, Widget dsnField);
void populateUIFromLinkedList();
int populateLinkedListFromUI();
int applyAction(Widget dsnField, Widget parent);
void testConnectClicked(Widget parent, Widget dsnField);
void commonOkFunctionality(Widget dialog, Widget dsnField);
void commonCancelFunctionality(Widget dialog);
void freeAllocatedMemory();
char* createConnectionString();
void btnTestConnect_Clicked(Widget, XtPointer, XtPointer);
void btnOK_Clicked(Widget, XtPointer, XtPointer);
void btnCancel_Clicked(Widget, XtPointer, XtPointer);
void btnApply_Clicked(Widget, XtPointer, XtPointer);
void btnGenHelp_Clicked(Widget, XtPointer, XtPointer);
void btnAdvHelp_Clicked(Widget, XtPointer, XtPointer);
void btnFailHelp_Clicked(Widget, XtPointer, XtPointer);
void btnPoolingHelp_Clicked(Widget, XtPointer, XtPointer);
// The rows of the key table.
inline constexpr int kKeyRows = 17;
extern char iniids[kKeyRows][30];
extern long long idtype[kKeyRows];
extern Widget iddlgname[kKeyRows];
// A toggle's value from odbc.ini or the attribute list, read as the driver
// reads its boolean keywords: 1 for "1", "Yes", "True", "On", 0 for "0",
// "No", "False", "Off" (any case), -1 for anything else.
int readToggleValue(const char* value);
// Cuts text to at most max bytes without splitting a UTF-8 character.
size_t cutUtf8(const char* text, size_t max);

// ---- Motif utilities and message dialogs ----
Widget createMessageDialog(Widget parent, unsigned long type, const char* message, const char* okLabel,
                           const char* cancelLabel, const char* title);
// createMessageDialog and manage it (type 1 information, 2 error).
void showMessage(Widget parent, unsigned long type, const std::string& message, int titleNumber);
void showPermissionError(Widget parent, int fileFlag);
void showOutOfMemoryError(Widget parent);
void exitDriverConfig(Widget, XtPointer client_data, XtPointer);
void outOfMemoryError(Widget widget);
// Modify-verify: removes CR and LF from the inserted text (typed or pasted).
void discardNewLine(Widget, XtPointer, XtPointer call_data);
// The one message dialog in existence (null when none).
extern Widget dialog;

// ---- About page ----
extern char fileName[1024], fileDate[50], fileSize[20], CompanyName[1024], FileVersion[1024], compAddr1[50],
    compAddr2[50];
int setAboutInfo(const char* path);
void getCompNameAndVersion(const char* path, char* company, char* version, int suffixFlag);
const char* getVersion(void* library);
Widget createAbtForm(Widget parent, const char* path);
int getIconPixmap(Widget form, Pixmap* out, char** xpm);

// ---- help ----
void wyDisplayHelp(const char* driverDescription, const char* topic);
int wyFindHelpRoot(const char* driverDescription, unsigned char** out, unsigned size);
int wyDisplayHelp2(const char* directory, const char* context, const char* topic);

// ---- stored passwords in a text field ----
extern "C" int setDehexifiedDecryptedValue(const unsigned char* value, const unsigned char* other, Widget field);

// ---- security page ----
Widget createSecurityTab(Widget parent, short kind, const char* driverDescription, const char* helpTopic);
void authMethodChanged(Widget, XtPointer, XtPointer);
void encryptMethodChanged(Widget, XtPointer, XtPointer);
void btnSectabHelp_Clicked(Widget, XtPointer client_data, XtPointer);
XmString decodeEncryption(const char* value);
extern char* truststorePasssword;
extern char* keystorePasssword;
extern char* keyPasssword;

// ---- control-array layout functions ----
struct IDNameWgtEntry {
  int id;          // the label's message number
  int kind;        // 1 text, 2 drop-down, 3 toggle, 4 multi-line, 5 password
  const char* key;  // not copied
  Widget widget;
};
inline constexpr int kRegistrySize = 64;
extern IDNameWgtEntry IDNameWgt[kRegistrySize];
extern int IDNameWgtCount;
void setControlRect(Widget w, int top, int bottom, int left, int right);
int addToCtrlArray(Widget w, int kind, const char* key, int number);
Widget createForm(Widget parent, const char* name);
Widget createPushButton(Widget parent, int number);
Widget createToggleButton(Widget parent, int number, Boolean state);
Widget createLabel(Widget parent, int number);
Widget createTextField(Widget parent, const char* name, const char* text);
Widget createMultiLineTextField(Widget parent, const char* name);
Widget createDropDownList(Widget parent, const char* name, const char** items, int count, int selected);
// The text of the selected item of a drop-down list; "" when none is
// selected or there is no list.
std::string selectedListText(Widget list);
void createLabelField(Widget parent, Widget** cursor, int number, int top, int bottom, int left, int right);
void createHelpPushButton(Widget parent, Widget** cursor, int number, int top, int bottom, int left, int right,
                          XtCallbackProc callback, XtPointer data);
void createToggleButton(Widget parent, Widget** cursor, int number, Boolean state, const char* key, int top,
                        int bottom, int left, int right, XtCallbackProc callback, XtPointer data);
void createLabelAndText(Widget parent, Widget** cursor, int number, const char* name, const char* key,
                        const int labelRect[4], const int fieldRect[4], XtCallbackProc callback, XtPointer data);
void createMultiLineBox(Widget parent, Widget** cursor, int number, const char* name, const char* key,
                        const int labelRect[4], const int fieldRect[4], XtCallbackProc callback, XtPointer data);
void createDropDownList(Widget parent, Widget** cursor, int number, const char* name, const char* key,
                        const char** items, int count, int selected, const int labelRect[4], const int fieldRect[4],
                        XtCallbackProc callback, XtPointer data);
void dependedMethodChanged(Widget w, XtPointer entry, XtPointer callData);
