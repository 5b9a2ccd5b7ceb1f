// Parts of the setup dialog library that need a display, on a private
// Xvfb started with -displayfd and stopped by its pid: the layout
// functions and their registry, the message dialogs, the modal loop's
// end without a loop, a stored password put into a field, and the dialog
// for a file data source (entered through invokeBackend, ended by Cancel
// from a timer).
#include <gtest/gtest.h>
// After gtest: X11 defines macros (None, Bool) that gtest spells as names.
#include <X11/IntrinsicP.h>
#include <X11/CoreP.h>
#include <Xm/ComboBox.h>
#include <Xm/Form.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "setup/gui/motif_loop.h"
#include "setup/gui/setup_gui.h"
#include "setup/gui/stored_password.h"

// Motif, Xt and X11 keep resources (GCs, caches) until the process ends;
// those are not this library's leaks.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this hook by its unmangled name, hence the C linkage, and drops a leak
  // when a frame of its allocation stack matches one of these patterns.
  return "leak:libXm.so\nleak:libXt.so\nleak:libX11.so\nleak:libXft.so\nleak:libfontconfig.so\n";
}

namespace {

// One X server, one application context and one shell serve the whole suite, while each test gets
// its own form below that shell. The handles are static because the suite-level functions run
// without a test object. A null display means that one of the setup steps failed, and SetUp tests
// for it.
class Display_ : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int fds[2];
    if (pipe(fds) != 0) return;
    xvfb = fork();
    if (xvfb == 0) {
      // The kernel sends SIGTERM to the server when its parent ends, so a crashed test run leaves
      // no Xvfb behind. The setting survives the exec.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      unsetenv("LD_PRELOAD");  // a helper program, not under test
      close(fds[0]);
      // The pipe is made without close-on-exec, so its write end stays open in Xvfb under the same
      // descriptor number, which goes over as text.
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent must drop its own write end. Otherwise the read below would never see end of
    // file, and a failed exec would hang the suite instead of ending the loop.
    close(fds[1]);
    char number[32] = {};
    size_t got = 0;
    // Xvfb writes the display number and a line feed once it listens.
    while (got < sizeof number - 1) {
      // Reads one byte at a time and stops at the line feed without counting it. For "99" and a
      // line feed, got ends at 2, the terminator then overwrites the line feed, and the display
      // name becomes ":99".
      const ssize_t n = read(fds[0], number + got, 1);
      if (n <= 0 || number[got] == '\n') break;
      ++got;
    }
    close(fds[0]);
    number[got] = 0;
    // Nothing arrived, because the fork or the exec failed or the server ended early; display
    // stays null.
    if (got == 0) return;
    const std::string name = std::string(":") + number;
    XtToolkitInitialize();
    app = XtCreateApplicationContext();
    int argc = 0;
    display = XtOpenDisplay(app, name.c_str(), "setup_gui_tests", "SetupGuiTests", nullptr, 0, &argc, nullptr);
    if (display == nullptr) return;
    top = XtVaAppCreateShell("top", "SetupGuiTests", applicationShellWidgetClass, display, XmNwidth, 600, XmNheight,
                             500, nullptr);
    // The shell is realized once, before any test, so a form managed under it later gets its
    // window at once.
    XtRealizeWidget(top);
  }
  static void TearDownTestSuite() {
    // The order matters: widgets go before their display connection, and the server is stopped
    // last, while no client needs it any more. The waitpid collects it so that no zombie stays.
    if (top != nullptr) XtDestroyWidget(top);
    if (display != nullptr) XtCloseDisplay(display);
    if (xvfb > 0) {
      kill(xvfb, SIGTERM);
      waitpid(xvfb, nullptr, 0);
    }
    top = nullptr;
    display = nullptr;
    xvfb = -1;
  }
  void SetUp() override {
    if (display == nullptr) GTEST_SKIP() << "Xvfb could not be started";
    form = XtVaCreateManagedWidget("form", xmFormWidgetClass, top, XmNwidth, 500, XmNheight, 400, nullptr);
    // The control registry is global and outlives a test. Clearing it makes each test's entries
    // start at index 0 and drops pointers to widgets of a form already destroyed.
    IDNameWgtCount = 0;
    std::memset(IDNameWgt, 0, sizeof IDNameWgt);
  }
  void TearDown() override {
    if (form != nullptr) XtDestroyWidget(form);
    settle();
  }
  // Handles events, due timers and other input until Xt reports nothing pending. It does not wait
  // for a timer that is still to come.
  static void settle() {
    while (XtAppPending(app)) XtAppProcessEvent(app, XtIMAll);
  }
  static pid_t xvfb;
  static XtAppContext app;
  static Display* display;
  static Widget top;
  Widget form = nullptr;
};
pid_t Display_::xvfb = -1;
XtAppContext Display_::app = nullptr;
Display* Display_::display = nullptr;
Widget Display_::top = nullptr;

// The four numbers are edges, not sizes: the width 120 is 130 - 10 and the height 25 is 35 - 10.
TEST_F(Display_, SetControlRectPlacesTheFirstLabelRow) {
  Widget w = createLabel(form, 24052);
  XtManageChild(w);
  setControlRect(w, 10, 35, 10, 130);
  settle();
  // XtVaGetValues writes through these pointers in the resource's own size, so the variables must
  // be exactly Position and Dimension; an int would be filled only in part.
  Position x = 0, y = 0;
  Dimension width = 0, height = 0;
  XtVaGetValues(w, XmNx, &x, XmNy, &y, XmNwidth, &width, XmNheight, &height, nullptr);
  EXPECT_EQ(x, 10);
  EXPECT_EQ(y, 10);
  EXPECT_EQ(width, 120);
  EXPECT_EQ(height, 25);
}

// Each call moves the cursor on by two, label first and field second, so two calls give 4 and the
// first field is controls[1]. Only the fields enter the registry, and the password field gets kind
// 5 where the plain one gets 1.
TEST_F(Display_, LabelAndTextRegisterTheirKind) {
  Widget controls[8] = {};
  Widget* cursor = controls;
  const int label[4] = {10, 35, 10, 130}, field[4] = {10, 35, 140, 300};
  createLabelAndText(form, &cursor, 7323, "pwd", "TrustStorePassword", label, field, nullptr, nullptr);
  createLabelAndText(form, &cursor, 7322, "store", "TrustStore", label, field, nullptr, nullptr);
  EXPECT_EQ(cursor - controls, 4);
  ASSERT_EQ(IDNameWgtCount, 2);
  EXPECT_EQ(IDNameWgt[0].kind, 5);
  EXPECT_EQ(IDNameWgt[0].id, 7323);
  EXPECT_STREQ(IDNameWgt[0].key, "TrustStorePassword");
  EXPECT_EQ(IDNameWgt[1].kind, 1);
  EXPECT_EQ(IDNameWgt[0].widget, controls[1]);
}

// Three groups are built: 7320 rules 7321 and 7322, 24272 rules 24273, and 24275 rules 24276.
// Registry entries follow the order of creation, which is why the calls below pass entries 0, 1, 3
// and 5 for the four controls that rule others.
TEST_F(Display_, DependedMethodChangedSwitchesEachGroup) {
  Widget controls[32] = {};
  Widget* cursor = controls;
  const int r[4] = {0, 20, 0, 100};
  const char* methods[] = {"0 - None", "1 - SSL"};
  createDropDownList(form, &cursor, 7320, "enc", "EncryptionMethod", methods, 2, 0, r, r, dependedMethodChanged,
                     nullptr);
  createToggleButton(form, &cursor, 7321, False, "ValidateServerCertificate", 0, 20, 0, 100, dependedMethodChanged,
                     nullptr);
  createLabelAndText(form, &cursor, 7322, "store", "TrustStore", r, r, nullptr, nullptr);
  const char* modes[] = {"0 - off", "1 - on"};
  createDropDownList(form, &cursor, 24272, "modes", "Mode", modes, 2, 0, r, r, dependedMethodChanged, nullptr);
  createLabelAndText(form, &cursor, 24273, "dep1", "Dep1", r, r, nullptr, nullptr);
  createToggleButton(form, &cursor, 24275, False, "Flag", 0, 20, 0, 100, dependedMethodChanged, nullptr);
  createLabelAndText(form, &cursor, 24276, "dep2", "Dep2", r, r, nullptr, nullptr);
  ASSERT_EQ(IDNameWgtCount, 7);
  // Finds a control by its id in the registry, or gives null if none was registered under it.
  auto widget = [](int id) {
    for (int i = 0; i < IDNameWgtCount; ++i)
      if (IDNameWgt[i].id == id) return IDNameWgt[i].widget;
    return static_cast<Widget>(nullptr);
  };
  // With no widget and no entry the handler works through all groups, here with both lists at
  // position 0 and both toggles off, so every dependent control goes grey.
  dependedMethodChanged(nullptr, nullptr, nullptr);
  EXPECT_FALSE(XtIsSensitive(widget(7321)));
  EXPECT_FALSE(XtIsSensitive(widget(7322)));
  EXPECT_FALSE(XtIsSensitive(widget(24273)));
  EXPECT_FALSE(XtIsSensitive(widget(24276)));

  // Positions count from 0, so 1 selects "1 - SSL". The handler is then called by hand with the
  // entry of the changed control.
  XtVaSetValues(widget(7320), XmNselectedPosition, 1, nullptr);
  dependedMethodChanged(widget(7320), &IDNameWgt[0], nullptr);
  EXPECT_TRUE(XtIsSensitive(widget(7321)));
  EXPECT_FALSE(XtIsSensitive(widget(7322))) << "the certificate toggle is off";
  // The last argument, False, keeps the toggle from running its own callbacks, so only the
  // explicit call below can change the store field.
  XmToggleButtonSetState(widget(7321), True, False);
  dependedMethodChanged(widget(7321), &IDNameWgt[1], nullptr);
  EXPECT_TRUE(XtIsSensitive(widget(7322)));
  EXPECT_FALSE(XtIsSensitive(widget(24273))) << "another group is untouched";

  XtVaSetValues(widget(24272), XmNselectedPosition, 1, nullptr);
  dependedMethodChanged(widget(24272), &IDNameWgt[3], nullptr);
  EXPECT_TRUE(XtIsSensitive(widget(24273)));
  XmToggleButtonSetState(widget(24275), True, False);
  dependedMethodChanged(widget(24275), &IDNameWgt[5], nullptr);
  EXPECT_TRUE(XtIsSensitive(widget(24276)));
}

TEST_F(Display_, TwoMessagesLeaveOneDialog) {
  Widget first = createMessageDialog(form, 2, "one", "OK", "", "Error");
  ASSERT_NE(first, nullptr);
  XtManageChild(first);
  settle();
  Widget second = createMessageDialog(form, 1, "two", "OK", "", "Info");
  ASSERT_NE(second, nullptr);
  settle();
  EXPECT_EQ(dialog, second);
  int count = 0;
  // A widget marked for destruction can still stand in its parent's popup list, so only those
  // without the mark count as live dialogs.
  for (Cardinal i = 0; i < form->core.num_popups; ++i)
    if (!form->core.popup_list[i]->core.being_destroyed) ++count;
  EXPECT_EQ(count, 1);
  // An unknown type creates nothing (and, like every call, replaces the
  // message shown before).
  EXPECT_EQ(createMessageDialog(form, 7, "x", "OK", "", "t"), nullptr);
  settle();
  EXPECT_EQ(dialog, nullptr);
}

void endLoop(XtPointer, XtIntervalId*) { exit_dialog_loop(); }

TEST_F(Display_, ExitWithoutALoopChangesNothing) {
  exit_dialog_loop();  // no loop runs
  XtRealizeWidget(form);
  // The timer must be set before the loop starts, since dialog_main_loop returns only once the
  // loop is ended, and endLoop does that from inside.
  XtAppAddTimeOut(app, 20, endLoop, nullptr);
  dialog_main_loop(form);  // still runs, and ends from the timer
  SUCCEED();
}

TEST_F(Display_, StoredPasswordGoesIntoAField) {
  Widget field = createTextField(form, "field", "old");
  unsigned char* stored = nullptr;
  // The encrypted text comes back in a buffer that the caller releases with free, unlike the
  // field's text, which belongs to Xt's allocator and needs XtFree.
  ASSERT_EQ(getEncryptedHexifiedValue(reinterpret_cast<const unsigned char*>("s3cret"), &stored), 0);
  EXPECT_EQ(setDehexifiedDecryptedValue(stored, nullptr, field), 0);
  char* text = XmTextFieldGetString(field);
  EXPECT_STREQ(text, "s3cret");
  XtFree(text);
  std::free(stored);
  EXPECT_EQ(setDehexifiedDecryptedValue(reinterpret_cast<const unsigned char*>(""), nullptr, field), 0);
  EXPECT_EQ(setDehexifiedDecryptedValue(nullptr, nullptr, field), 1);
  EXPECT_EQ(setDehexifiedDecryptedValue(reinterpret_cast<const unsigned char*>("\xFFzz"), nullptr, field), 1);
}

// The file data-source dialog, inspected and cancelled from a timer.
struct Seen {
  std::string name;
  // Starts as true so that the test's check for an insensitive field fails if the timer never ran.
  bool sensitive = true;
};
Seen gSeen;
// Runs inside the dialog's modal loop, the only time its controls can be read. The findings go to
// gSeen because the test gets control back only after Cancel has ended the loop.
void inspectAndCancel(XtPointer, XtIntervalId*) {
  char* text = XmTextFieldGetString(iddlgname[0]);
  gSeen.name = text;
  XtFree(text);
  gSeen.sensitive = XtIsSensitive(iddlgname[0]);
  btnCancel_Clicked(nullptr, nullptr, nullptr);
}

TEST_F(Display_, FileDataSourceShowsItsPathAndCannotBeRenamed) {
  // The record comes from calloc because invokeBackend takes it over and frees it; the zeroed
  // memory also leaves the fields not set here empty.
  auto* record = static_cast<driverDSNName*>(std::calloc(1, sizeof(driverDSNName)));
  std::strcpy(record->driverDescription, "marl27");
  std::strcpy(record->fileDsnPath, "/tmp/some.dsn");
  record->isFileDsn = 1;
  record->request = 1;
  XtAppAddTimeOut(app, 50, inspectAndCancel, nullptr);
  EXPECT_EQ(invokeBackend(top, record, nullptr), 0);
  EXPECT_EQ(gSeen.name, "/tmp/some.dsn");
  EXPECT_FALSE(gSeen.sensitive);
}

// The test connection string, built from the controls inside the dialog.
std::string gConnection;
// Chooses the path of buildAndCancel: true edits the controls before building the string, false
// builds it from the dialog as opened.
bool gEditBeforeBuild = true;

void buildAndCancel(XtPointer, XtIntervalId*) {
  if (!gEditBeforeBuild) {
    if (populateLinkedListFromUI()) {
      char* text = createConnectionString();
      gConnection = text != nullptr ? text : "(null)";
      std::free(text);
    }
    btnCancel_Clicked(nullptr, nullptr, nullptr);
    return;
  }
  // The semicolon would end the value and make UID=x a keyword of its own, so the expected string
  // has the value in braces. The blanks around " host,1 " below call for braces too.
  XmTextFieldSetString(iddlgname[1], const_cast<char*>("a;UID=x"));
  // These failover entries must not reach the string: it is expected to carry no alternate
  // servers, LoadBalancing=0, a retry count of 0 and a delay of 3, whatever the controls hold.
  XmTextSetString(iddlgname[13], const_cast<char*>("alt1:1433"));
  XmTextFieldSetString(iddlgname[14], const_cast<char*>("9"));
  XmTextFieldSetString(iddlgname[15], const_cast<char*>("7"));
  XmToggleButtonSetState(iddlgname[12], True, False);
  XmTextFieldSetString(iddlgname[2], const_cast<char*>(" host,1 "));
  if (populateLinkedListFromUI()) {
    char* text = createConnectionString();
    gConnection = text != nullptr ? text : "(null)";
    std::free(text);
  }
  btnCancel_Clicked(nullptr, nullptr, nullptr);
}

// Makes one list node whose zeroed memory ends the list until next is set. Over-long keys and
// values are cut to their arrays, and the finished list passes to invokeBackend.
nd* node(const char* key, const char* value) {
  auto* n = static_cast<nd*>(std::calloc(1, sizeof(nd)));
  std::snprintf(n->key, sizeof n->key, "%s", key);
  std::snprintf(n->value, sizeof n->value, "%s", value);
  return n;
}

TEST_F(Display_, TestStringQuotesValuesAndFixesFailover) {
  auto* record = static_cast<driverDSNName*>(std::calloc(1, sizeof(driverDSNName)));
  std::strcpy(record->driverDescription, "marl 27;x");
  record->request = 1;
  // Load balancing is held (off) and turned on. Every value the dialog
  // shows goes in, changed or not (the toggles at the driver's defaults
  // too): with DRIVER first, the data source's values would not apply.
  nd* list = node("DSN", "d1");
  list->next = node("IANAAppCodePage", "106");
  list->next->next = node("LoadBalancing", "NO");
  XtAppAddTimeOut(app, 50, buildAndCancel, nullptr);
  EXPECT_EQ(invokeBackend(top, record, list), 0);
  EXPECT_EQ(gConnection,
            "DRIVER={marl 27;x};DSN=d1;Description={a;UID=x};Address={ host,1 };QuotedID=YES;"
            "SnapshotSerializable=NO;LoadBalancing=0;AlternateServers=;ConnectionRetryCount=0;"
            "ConnectionRetryDelay=3");

  // Nothing changed, so the list carries the name alone: the string still
  // carries what the dialog shows, and the failover values are fixed.
  record = static_cast<driverDSNName*>(std::calloc(1, sizeof(driverDSNName)));
  // The first call used up its record and list, so this run needs new ones. Description and
  // Address have no value here and are absent from the expected string.
  std::strcpy(record->driverDescription, "marl 27;x");
  record->request = 1;
  gEditBeforeBuild = false;
  XtAppAddTimeOut(app, 50, buildAndCancel, nullptr);
  EXPECT_EQ(invokeBackend(top, record, node("DSN", "d1")), 0);
  gEditBeforeBuild = true;
  EXPECT_EQ(gConnection,
            "DRIVER={marl 27;x};DSN=d1;QuotedID=YES;SnapshotSerializable=NO;LoadBalancing=0;"
            "AlternateServers=;ConnectionRetryCount=0;ConnectionRetryDelay=3");
}

// Needs no display and so no fixture. The test frees neither allocation itself, since both belong
// to invokeBackend even when it refuses the call.
TEST(InvokeBackend, NullParentAnswersOneAndFreesBoth) {
  auto* record = static_cast<driverDSNName*>(std::calloc(1, sizeof(driverDSNName)));
  auto* node = static_cast<nd*>(std::calloc(1, sizeof(nd)));
  // The sanitizer run reports a leak if either stays.
  EXPECT_EQ(invokeBackend(nullptr, record, node), 1);
}

}  // namespace
