// The security page (authentication and encryption settings of a data
// source), built for a driver kind; and the stored-password text-field
// filler. No dialog of the package adds the page.
#include <Xm/ComboBox.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/PushB.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>

#include <cstring>
#include <string>

#include "setup/gui/motif_loop.h"
#include "setup/gui/setup_gui.h"
#include "setup/gui/stored_password.h"

// Builds a form with an authentication and an encryption group whose lists and rows depend on the
// driver kind. The widgets are kept in file-wide variables, so the selection callbacks act on the
// page built last; createSecurityTab also runs them once by hand to set the first state. Password
// fields hand checkPassword the addresses of the pointers declared here, and destroying the page
// discards what they hold. Apart from the page, setDehexifiedDecryptedValue decodes a stored
// password into a text field.
char* truststorePasssword = nullptr;
char* keystorePasssword = nullptr;
char* keyPasssword = nullptr;

namespace {
Widget frameAuthentication, formAuthentication, frameEncryption, formEncryption, btnSectabHelp;
// lbServicePrn and txtServicePrnNameSectab are null unless the kind is 1; setSensitive passes over
// null widgets, so the callbacks need not ask for the kind.
Widget lbServicePrn, txtServicePrnNameSectab, lbGssLib, txtGssLibSectab, cbAuthMethodSectab;
Widget cbEncryptMethodSectab, tgValidServerCertSectab;
// Labels and fields that follow the encryption method, in pairs.
Widget encryptionControls[12];
// Each pair adds two entries. Six pairs, the most that createSecurityTab makes, fill the array of
// 12 exactly, so a further pair needs a larger array.
int encryptionCount = 0;

// Borrows its strings; gHelp points into the two std::string objects below, which have to outlive
// its use.
struct HelpRecord {
  const char* driverDescription;
  const char* helpTopic;
};
HelpRecord gHelp{};
std::string gHelpDescription, gHelpTopic;

// The callbacks compare these texts word for word, so a changed entry must be changed there too.
// Positions would not do: "4 - Kerberos" is the fifth entry here and the third in kAuth1.
const char* const kAuth0[] = {"0 - No Encryption", "1 - Encrypt Password", "2 - Encrypt UserID and Password",
                              "3 - Client", "4 - Kerberos", "7 - Encrypt Password (AES)",
                              "8 - Encrypt UserID and Password (AES)"};
const char* const kAuth1[] = {"0 - No Encryption", "1 - Encrypt Password", "4 - Kerberos"};
const char* const kAuth2[] = {"1 - Encrypt Password", "3 - Client", "4 - Kerberos", "5 - Kerberos with UID & PWD"};
const char* const kEnc0[] = {"0 - No Encryption", "1 - SSL Auto", "2 - Database Encryption"};
const char* const kEnc1[] = {"0 - No Encryption", "1 - SSL Auto"};
const char* const kEnc2[] = {"0 - No Encryption", "1 - SSL Auto", "3 - SSL3", "4 - SSL2", "5 - TLS1"};

void setSensitive(Widget w, bool on) {
  if (w != nullptr) XtSetSensitive(w, on);
}

// Rows start 30 pixels apart and controls are 25 high, which leaves a gap of 5: row 0 covers 10 to
// 35, row 3 covers 100 to 125.
int row(int i) { return 10 + 30 * i; }

Widget labelAt(Widget form, int number, int r) {
  Widget w = createLabel(form, number);
  setControlRect(w, row(r), row(r) + 25, 10, 170);
  XtManageChild(w);
  return w;
}

Widget fieldAt(Widget form, const char* name, int r, const char* text = nullptr) {
  Widget w = createTextField(form, name, text);
  setControlRect(w, row(r), row(r) + 25, 175, 400);
  XtManageChild(w);
  return w;
}

// Can answer null when the list could not be created, so users of the result check it before
// adding callbacks.
Widget listAt(Widget form, const char* name, int r, const char* const* items, int count) {
  Widget w = createDropDownList(form, name, const_cast<const char**>(items), count, 0);
  if (w == nullptr) return nullptr;
  setControlRect(w, row(r), row(r) + 25, 175, 400);
  XtManageChild(w);
  return w;
}

// The three held passwords are wiped and freed with the page.
void pageDestroyed(Widget, XtPointer, XtPointer) {
  discardPassword(&truststorePasssword);
  discardPassword(&keystorePasssword);
  discardPassword(&keyPasssword);
}

// Puts a titled frame on the page and a form inside it. The form is returned as the parent for the
// rows, whose positions count from its own top; the frame goes out through the pointer.
Widget group(Widget parent, int titleNumber, Widget* frame, const char* frameName, const char* formName, int top,
             int bottom) {
  *frame = XtVaCreateManagedWidget(frameName, xmFrameWidgetClass, parent, nullptr);
  setControlRect(*frame, top, bottom, 5, 420);
  char title[1024];
  // The title text is passed as the widget's name, which a Motif label shows when no label string
  // is set.
  XtVaCreateManagedWidget(getMsgByID(titleNumber, title, sizeof title), xmLabelWidgetClass, *frame,
                          XmNchildType, XmFRAME_TITLE_CHILD, nullptr);
  return XtVaCreateManagedWidget(formName, xmFormWidgetClass, *frame, nullptr);
}
}  // namespace

Widget createSecurityTab(Widget parent, short kind, const char* driverDescription, const char* helpTopic) {
  Widget page = XtVaCreateManagedWidget("formSecurityTab", xmFormWidgetClass, parent, nullptr);
  XtAddCallback(page, XmNdestroyCallback, pageDestroyed, nullptr);
  // Clears what an earlier page left, since its widgets may be destroyed and the callbacks would
  // otherwise reach them. Resetting the count does the same for the encryption controls.
  lbServicePrn = txtServicePrnNameSectab = nullptr;
  encryptionCount = 0;

  formAuthentication = group(page, 7330, &frameAuthentication, "frameAuthentication", "formAuthentication", 5, 160);
  int r = 0;
  labelAt(formAuthentication, 7328, r);
  // r moves on with the field and not with the label, so both share a row.
  fieldAt(formAuthentication, "txtUserNameSectab", r++);
  labelAt(formAuthentication, 7329, r);
  // Each count must match the length of its array. A kind other than 0, 1 or 2 gets no
  // authentication entries, yet kind 3 still has the key store rows further down.
  const char* const* auth = kind == 0 ? kAuth0 : kind == 1 ? kAuth1 : kind == 2 ? kAuth2 : nullptr;
  const int authCount = kind == 0 ? 7 : kind == 1 ? 3 : kind == 2 ? 4 : 0;
  cbAuthMethodSectab = listAt(formAuthentication, "cbAuthMethodSectab", r++, auth, authCount);
  if (kind == 1) {
    lbServicePrn = labelAt(formAuthentication, 7317, r);
    txtServicePrnNameSectab = fieldAt(formAuthentication, "txtServicePrnNameSectab", r++);
  }
  lbGssLib = labelAt(formAuthentication, 7318, r);
  txtGssLibSectab = fieldAt(formAuthentication, "txtGssLibSectab", r++, "native");

  formEncryption = group(page, 7319, &frameEncryption, "frameEncryption", "formEncryption", 165, 430);
  r = 0;
  labelAt(formEncryption, 7320, r);
  const char* const* enc = kind == 0 ? kEnc0 : kind == 2 ? kEnc2 : kEnc1;
  const int encCount = kind == 0 ? 3 : kind == 2 ? 5 : 2;
  cbEncryptMethodSectab = listAt(formEncryption, "cbEncryptMethodSectab", r++, enc, encCount);
  tgValidServerCertSectab = createToggleButton(formEncryption, 7321, True);
  setControlRect(tgValidServerCertSectab, row(r), row(r) + 25, 10, 300);
  XtManageChild(tgValidServerCertSectab);
  ++r;
  // Adds one label and field, records both for encryptMethodChanged and moves r on. store is given
  // for password fields alone: checkPassword then sees each edit and receives the address of the
  // pointer for that password.
  auto pair = [&](int number, const char* name, char** store) {
    encryptionControls[encryptionCount++] = labelAt(formEncryption, number, r);
    Widget f = fieldAt(formEncryption, name, r++);
    if (store != nullptr) XtAddCallback(f, XmNmodifyVerifyCallback, checkPassword, store);
    encryptionControls[encryptionCount++] = f;
  };
  pair(7322, "txtTrustStoreSectab", nullptr);
  pair(7323, "txtTrustStorePwdSecTab", &truststorePasssword);
  pair(7324, "txtHostNameCertSectab", nullptr);
  // Kind 1 stops at three pairs, or 6 controls; kinds 0, 2 and 3 go on to six pairs, or 12.
  if (kind == 0 || kind == 2 || kind == 3) {
    pair(7325, "txtKeyStoreSectab", nullptr);
    pair(7326, "txtKeyStorePassSectab", &keystorePasssword);
    pair(7327, "txtKeyPasswordSectab", &keyPasssword);
  }

  // The arguments are copied because the help button may be pressed long after this call returned.
  // gHelp is set after both strings, since assigning to them can move their buffers.
  gHelpDescription = driverDescription != nullptr ? driverDescription : "";
  gHelpTopic = helpTopic != nullptr ? helpTopic : "";
  gHelp = HelpRecord{gHelpDescription.c_str(), gHelpTopic.c_str()};
  btnSectabHelp = createPushButton(page, 7311);
  setControlRect(btnSectabHelp, 435, 460, 330, 400);
  XtAddCallback(btnSectabHelp, XmNactivateCallback, btnSectabHelp_Clicked, &gHelp);
  XtManageChild(btnSectabHelp);

  if (cbAuthMethodSectab != nullptr) XtAddCallback(cbAuthMethodSectab, XmNselectionCallback, authMethodChanged, nullptr);
  if (cbEncryptMethodSectab != nullptr)
    XtAddCallback(cbEncryptMethodSectab, XmNselectionCallback, encryptMethodChanged, nullptr);
  // Called only now, when all the widgets they touch exist. Setting up the lists does not rely on
  // a selection event, so without these calls the fields would not match the first choice.
  encryptMethodChanged(nullptr, nullptr, nullptr);
  authMethodChanged(nullptr, nullptr, nullptr);
  return page;
}

// Uses none of its arguments, which lets createSecurityTab call it with nulls.
void authMethodChanged(Widget, XtPointer, XtPointer) {
  const bool kerberos = selectedListText(cbAuthMethodSectab) == "4 - Kerberos";
  setSensitive(lbGssLib, kerberos);
  setSensitive(txtGssLibSectab, kerberos);
  setSensitive(lbServicePrn, kerberos);
  setSensitive(txtServicePrnNameSectab, kerberos);
}

void encryptMethodChanged(Widget, XtPointer, XtPointer) {
  // Any text other than this entry counts as encryption, so a method added to a list enables the
  // fields without a change here.
  const bool on = selectedListText(cbEncryptMethodSectab) != "0 - No Encryption";
  setSensitive(tgValidServerCertSectab, on);
  for (int i = 0; i < encryptionCount; ++i) setSensitive(encryptionControls[i], on);
}

void btnSectabHelp_Clicked(Widget, XtPointer client_data, XtPointer) {
  auto* record = static_cast<HelpRecord*>(client_data);
  if (record != nullptr) wyDisplayHelp(record->driverDescription, record->helpTopic);
}

// Only a single digit from 1 to 5 is recognised; null, an empty text, "9" and "12" all give "0 -
// No Encryption". The caller frees the result with XmStringFree.
XmString decodeEncryption(const char* value) {
  const char* text = "0 - No Encryption";
  // The second byte is read only once the first is known not to be the terminator, so an empty
  // string is not read past its end.
  if (value != nullptr && value[0] != 0 && value[1] == 0) {
    switch (value[0]) {
      case '1': text = "1 - SSL Auto"; break;
      case '2': text = "2 - Database Encryption"; break;
      case '3': text = "3 - SSL3"; break;
      case '4': text = "4 - SSL2"; break;
      case '5': text = "5 - TLS1"; break;
      default: break;
    }
  }
  return XmStringCreateLocalized(const_cast<char*>(text));
}

// Answers 0 for success and 1 for a null value or a failed decoding. An empty value is a success
// that leaves the field as it was, and a null field still has the value decoded, which tests it.
// The second argument is not used.
extern "C" int setDehexifiedDecryptedValue(const unsigned char* value, const unsigned char*, Widget field) {
  if (value == nullptr) return 1;
  if (value[0] == 0) return 0;
  unsigned char* plain = nullptr;
  if (getDehexifiedDecryptedValue(value, &plain) != 0) return 1;
  if (field != nullptr) {
    // Recoded for the field (malformed bytes would crash Motif); the copy
    // holds the password and is wiped.
    std::string shown = toLocaleText(plain != nullptr ? reinterpret_cast<char*>(plain) : "");
    XmTextFieldSetString(field, shown.data());
    // The field has its own copy by now, so wiping the string does not change what it shows.
    explicit_bzero(shown.data(), shown.size());
  }
  // Reached with or without a field, so the decoded buffer is released on both paths.
  freeDecodedValue(plain);
  return 0;
}
