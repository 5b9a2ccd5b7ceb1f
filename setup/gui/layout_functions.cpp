// Building setup pages from catalog message numbers: each control sits in
// a fixed rectangle of its form and is recorded in the registry IDNameWgt,
// from which dependedMethodChanged switches dependent controls.
#include <Xm/ComboBox.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/PushB.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>

#include <cstring>
#include <string>

#include "setup/gui/motif_loop.h"
#include "setup/gui/setup_gui.h"

// Filled from the front and zero-initialized, so an unused slot has a null widget, which the scans
// below take as the end of the list. Callbacks hold pointers to these slots, so an entry must stay
// where it was stored.
IDNameWgtEntry IDNameWgt[kRegistrySize] = {};
// Counts the entries in use and is also the index of the slot the next registered control gets.
int IDNameWgtCount = 0;

namespace {
// The caller owns the result and frees it with XmStringFree.
XmString compound(const std::string& text) {
  return XmStringCreateLocalized(const_cast<char*>(toLocaleText(text).c_str()));
}

std::string msg(int number) {
  char buffer[1024];
  return getMsgByID(number, buffer, sizeof buffer);
}

// Peeks at the slot the next addToCtrlArray call will fill, without reserving it; null once the
// registry is full.
IDNameWgtEntry* nextEntry() { return IDNameWgtCount < kRegistrySize ? &IDNameWgt[IDNameWgtCount] : nullptr; }

// Must run before addToCtrlArray for the same control: dependedMethodChanged gets the address of
// the next free slot, which becomes this control's entry only through the registration that
// follows. With a full registry the data stays null, and the callback then evaluates every group.
void attach(Widget w, const char* resource, XtCallbackProc callback, XtPointer data) {
  if (callback == nullptr) return;
  // The generic callback learns which control changed from its entry.
  if (callback == dependedMethodChanged && data == nullptr) data = nextEntry();
  XtAddCallback(w, resource, callback, data);
}

// Decides between kinds 5 and 1 in createLabelAndText: 7323 gives 5, 7322 gives 1.
bool isPasswordLabel(int number) {
  for (int n : {24169, 24006, 7323, 7326, 7327})
    if (n == number) return true;
  return false;
}
}  // namespace

// Gives an empty string for a null widget or when nothing is selected; applyGroup then finds
// neither a leading '0' nor a leading '1'.
std::string selectedListText(Widget list) {
  if (list == nullptr) return {};
  XmString item = nullptr;
  XtVaGetValues(list, XmNselectedItem, &item, nullptr);
  if (item == nullptr) return {};
  char* text = static_cast<char*>(XmStringUnparse(item, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0,
                                                  XmOUTPUT_ALL));
  std::string out = text != nullptr ? text : "";
  XtFree(text);
  return out;
}

// All four values are measured from the form's top left corner. The opposite-form attachments tie
// the bottom and right edges to the form's top and left sides, and the negated offsets push them
// inward. Top 10, bottom 30, left 5, right 105 gives a control 20 high and 100 wide, whatever the
// form's size.
void setControlRect(Widget w, int top, int bottom, int left, int right) {
  XtVaSetValues(w, XmNtopAttachment, XmATTACH_FORM, XmNtopOffset, top, XmNbottomAttachment, XmATTACH_OPPOSITE_FORM,
                XmNbottomOffset, -bottom, XmNleftAttachment, XmATTACH_FORM, XmNleftOffset, left,
                XmNrightAttachment, XmATTACH_OPPOSITE_FORM, XmNrightOffset, -right, nullptr);
}

// Appends without looking for an existing entry with the same number. The creators below pass kind
// 1 or 5 for a text field, 2 for a drop-down list, 3 for a toggle and 4 for multi-line text. The
// order of calls matters, because applyGroup scans the entries in this order.
int addToCtrlArray(Widget w, int kind, const char* key, int number) {
  IDNameWgtEntry* e = nextEntry();
  if (e == nullptr) return 0;  // the registry holds 64 entries
  *e = IDNameWgtEntry{number, kind, key, w};
  ++IDNameWgtCount;
  return 1;
}

Widget createForm(Widget parent, const char* name) { return XmCreateForm(parent, const_cast<char*>(name), nullptr, 0); }

// The button is returned unmanaged, so it stays invisible until the caller manages it. The widget
// keeps its own copy of the label, which is why the string can be freed here.
Widget createPushButton(Widget parent, int number) {
  const std::string text = msg(number);
  XmString s = compound(text);
  Widget w = XtVaCreateWidget(text.c_str(), xmPushButtonWidgetClass, parent, XmNlabelString, s, nullptr);
  XmStringFree(s);
  return w;
}

Widget createToggleButton(Widget parent, int number, Boolean state) {
  const std::string text = msg(number);
  XmString s = compound(text);
  Widget w = XtVaCreateWidget(text.c_str(), xmToggleButtonWidgetClass, parent, XmNlabelString, s, XmNalignment,
                              XmALIGNMENT_BEGINNING, XmNset, state, nullptr);
  XmStringFree(s);
  styleCheckBox(w);
  return w;
}

Widget createLabel(Widget parent, int number) {
  const std::string text = msg(number);
  XmString s = compound(text);
  Widget w = XtVaCreateWidget(text.c_str(), xmLabelWidgetClass, parent, XmNlabelString, s, XmNalignment,
                              XmALIGNMENT_BEGINNING, nullptr);
  XmStringFree(s);
  return w;
}

Widget createTextField(Widget parent, const char* name, const char* text) {
  Widget w = XtVaCreateWidget(name, xmTextFieldWidgetClass, parent, XmNmarginHeight, 0, XmNmarginWidth, 0, nullptr);
  // Added before the initial text is set, because XmTextFieldSetString also runs the modify-verify
  // callbacks.
  XtAddCallback(w, XmNmodifyVerifyCallback, discardNewLine, nullptr);
  if (text != nullptr) XmTextFieldSetString(w, const_cast<char*>(toLocaleText(text).c_str()));
  return w;
}

// Returns the text widget, whose parent is the scrolled window; code that places it in a form must
// use XtParent.
Widget createMultiLineTextField(Widget parent, const char* name) {
  Arg a[4];
  int k = 0;
  XtSetArg(a[k], XmNeditMode, XmMULTI_LINE_EDIT), ++k;
  XtSetArg(a[k], XmNwordWrap, True), ++k;
  // Word wrap takes effect only while horizontal scrolling is off.
  XtSetArg(a[k], XmNscrollHorizontal, False), ++k;
  XtSetArg(a[k], XmNscrollVertical, True), ++k;
  return XmCreateScrolledText(parent, const_cast<char*>(name), a, k);
}

Widget createDropDownList(Widget parent, const char* name, const char** items, int count, int selected) {
  XmString* list = count > 0 ? reinterpret_cast<XmString*>(XtMalloc(sizeof(XmString) * static_cast<unsigned>(count)))
                             : nullptr;
  if (count > 0 && list == nullptr) {
    showOutOfMemoryError(shell1);
    exit_code = 1;
    return nullptr;
  }
  for (int i = 0; i < count; ++i) list[i] = compound(items[i]);
  Widget w = XtVaCreateWidget(name, xmComboBoxWidgetClass, parent, XmNcomboBoxType, XmDROP_DOWN_LIST, XmNitems,
                              list, XmNitemCount, count, XmNmarginHeight, 0, XmNmarginWidth, 0, nullptr);
  // Positions count from 0: with 3 items, 0 to 2 select one, while -1 or 3 leaves the widget's
  // default.
  if (count > 0 && selected >= 0 && selected < count) XtVaSetValues(w, XmNselectedPosition, selected, nullptr);
  for (int i = 0; i < count; ++i) XmStringFree(list[i]);
  XtFree(reinterpret_cast<char*>(list));
  return w;
}

// The cursor points at the caller's write position in a widget array; the new widget is stored
// there and the position moves on by one, so the array needs a free slot.
void createLabelField(Widget parent, Widget** cursor, int number, int top, int bottom, int left, int right) {
  Widget w = createLabel(parent, number);
  setControlRect(w, top, bottom, left, right);
  XtManageChild(w);
  *(*cursor)++ = w;
}

// The callback data goes through unchanged and the button is not registered, so
// dependedMethodChanged with null data here means evaluating all groups.
void createHelpPushButton(Widget parent, Widget** cursor, int number, int top, int bottom, int left, int right,
                          XtCallbackProc callback, XtPointer data) {
  Widget w = createPushButton(parent, number);
  setControlRect(w, top, bottom, left, right);
  if (callback != nullptr) XtAddCallback(w, XmNactivateCallback, callback, data);
  XtManageChild(w);
  *(*cursor)++ = w;
}

void createToggleButton(Widget parent, Widget** cursor, int number, Boolean state, const char* key, int top,
                        int bottom, int left, int right, XtCallbackProc callback, XtPointer data) {
  Widget w = createToggleButton(parent, number, state);
  setControlRect(w, top, bottom, left, right);
  attach(w, XmNvalueChangedCallback, callback, data);
  XtManageChild(w);
  *(*cursor)++ = w;
  addToCtrlArray(w, 3, key, number);
}

// Each rectangle is top, bottom, left, right. The label and then the field go to the cursor,
// taking two slots, but only the field is registered, under the label's number, so the rules never
// dim the label.
void createLabelAndText(Widget parent, Widget** cursor, int number, const char* name, const char* key,
                        const int labelRect[4], const int fieldRect[4], XtCallbackProc callback, XtPointer data) {
  Widget label = createLabel(parent, number);
  setControlRect(label, labelRect[0], labelRect[1], labelRect[2], labelRect[3]);
  XtManageChild(label);
  *(*cursor)++ = label;
  Widget field = createTextField(parent, name, nullptr);
  setControlRect(field, fieldRect[0], fieldRect[1], fieldRect[2], fieldRect[3]);
  attach(field, XmNmodifyVerifyCallback, callback, data);
  XtManageChild(field);
  *(*cursor)++ = field;
  addToCtrlArray(field, isPasswordLabel(number) ? 5 : 1, key, number);
}

void createMultiLineBox(Widget parent, Widget** cursor, int number, const char* name, const char* key,
                        const int labelRect[4], const int fieldRect[4], XtCallbackProc callback, XtPointer data) {
  Widget label = createLabel(parent, number);
  setControlRect(label, labelRect[0], labelRect[1], labelRect[2], labelRect[3]);
  XtManageChild(label);
  *(*cursor)++ = label;
  Widget text = createMultiLineTextField(parent, name);
  XtManageChild(text);
  // The form's child is the scrolled window, so the rectangle goes there, while the callback,
  // cursor and registry take the text widget.
  setControlRect(XtParent(text), fieldRect[0], fieldRect[1], fieldRect[2], fieldRect[3]);
  attach(text, XmNmodifyVerifyCallback, callback, data);
  *(*cursor)++ = text;
  addToCtrlArray(text, 4, key, number);
}

void createDropDownList(Widget parent, Widget** cursor, int number, const char* name, const char* key,
                        const char** items, int count, int selected, const int labelRect[4], const int fieldRect[4],
                        XtCallbackProc callback, XtPointer data) {
  Widget label = createLabel(parent, number);
  setControlRect(label, labelRect[0], labelRect[1], labelRect[2], labelRect[3]);
  XtManageChild(label);
  *(*cursor)++ = label;
  Widget list = createDropDownList(parent, name, items, count, selected);
  // Only the label has been stored by now: the cursor has moved one slot instead of two, and
  // nothing is registered.
  if (list == nullptr) return;
  setControlRect(list, fieldRect[0], fieldRect[1], fieldRect[2], fieldRect[3]);
  attach(list, XmNselectionCallback, callback, data);
  XtManageChild(list);
  *(*cursor)++ = list;
  addToCtrlArray(list, 2, key, number);
}

namespace {
struct Group {
  int first, last;  // the message numbers that start and end the group
};
constexpr Group kGroups[] = {{7320, 7324}, {24272, 24274}, {24275, 24281}};

// False also when no toggle with this number is registered.
bool toggleOn(int number) {
  for (int i = 0; i < IDNameWgtCount && IDNameWgt[i].widget != nullptr; ++i)
    if (IDNameWgt[i].id == number && IDNameWgt[i].kind == 3) return XmToggleButtonGetState(IDNameWgt[i].widget);
  return false;
}

// Applies one rule group; changed is the number of the control that
// changed (0 when the whole group is evaluated).
void applyGroup(const Group& g, int changed) {
  // Starts off, so the group's first control must be registered before its dependents; any
  // dependent met earlier is made insensitive.
  bool on = false;
  for (int i = 0; i < IDNameWgtCount && IDNameWgt[i].widget != nullptr; ++i) {
    const IDNameWgtEntry& e = IDNameWgt[i];
    if (g.first == 7320) {
      if (e.id == 7320) {
        // rfind with position 0 tests only the first character: "1 x" turns the group on, "2 x" or
        // an empty selection does not. A change of 7321 turns it on regardless of the selection.
        on = selectedListText(e.widget).rfind('1', 0) == 0 || changed == 7321;
        if (changed == 7321) on = true;
      } else if (e.id >= 7321 && e.id <= 7327) {
        // With the group on and toggle 7321 off, 7321 and 7325 to 7327 are usable and 7322 to 7324
        // are not; with the toggle on, all are. With the group off, none is, 7321 included.
        const bool sensitive = on && (toggleOn(7321) || e.id == 7321 || e.id == 7325 || e.id == 7326 || e.id == 7327);
        XtSetSensitive(e.widget, sensitive);
      }
    } else if (e.id == g.first) {
      // A toggle counts by its state, any other control by its text: a leading '0' means off, and
      // an empty selection counts as on.
      on = e.kind == 3 ? XmToggleButtonGetState(e.widget) != 0 : selectedListText(e.widget).rfind('0', 0) != 0;
    } else if (e.id > g.first && e.id <= g.last) {
      XtSetSensitive(e.widget, on);
    }
    // Entries after this one are not visited, so 7325 to 7327 are updated only when registered
    // before 7324.
    if (e.id == g.last) break;  // the group's last control
  }
}
}  // namespace

// Null data evaluates every group, which suits setting the initial state once all controls are
// registered. Otherwise only the group the control drives is applied, and a control that drives
// none has no effect.
void dependedMethodChanged(Widget, XtPointer client_data, XtPointer) {
  auto* entry = static_cast<IDNameWgtEntry*>(client_data);
  if (entry == nullptr) {
    for (const Group& g : kGroups) applyGroup(g, 0);
    return;
  }
  for (const Group& g : kGroups) {
    // 7321 is both a dependent of 7320 and a switch for 7322 to 7324, so its change re-evaluates
    // that group as well.
    if (entry->id == g.first || (g.first == 7320 && entry->id == 7321)) {
      applyGroup(g, entry->id);
      return;
    }
  }
}
