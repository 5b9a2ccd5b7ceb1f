#include "setup/gui/motif_loop.h"

#include <Xm/Xm.h>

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

void dialog_main_loop(Widget widget) {
  if (gLoopWidget != nullptr || widget == nullptr) return;
  gLoopDone = false;
  gLoopWidget = widget;
  XtAppContext context = XtWidgetToApplicationContext(widget);
  while (!gLoopDone) {
    XEvent event;
    XtAppNextEvent(context, &event);
    XtDispatchEvent(&event);
  }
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
