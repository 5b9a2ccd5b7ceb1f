// A small X client for the GUI tests: it looks at the screen from outside
// the program under test, for dialogs that program shows on a connection
// of its own or while it dispatches no events.
//
//   x_probe toplevel TITLE
//       Waits (at most 10 s, on MapNotify events of the root window) until
//       a viewable top-level window whose WM_NAME is TITLE exists; prints
//       "window ID X Y WIDTH HEIGHT" (root coordinates).
//   x_probe close ID
//       Sends WM_DELETE_WINDOW to window ID, as a window manager's close does.
//   x_probe destroy ID
//       Destroys window ID (of another client) with XDestroyWindow.
//   x_probe cursor X Y
//       Moves the pointer to X,Y and prints the cursor shown there:
//       "cursor WIDTHxHEIGHT XHOT,YHOT CHECKSUM".
//   x_probe font-cursor SHAPE X Y
//       The same for a window of its own at X,Y whose cursor is the cursor
//       font's glyph SHAPE (150 is the watch): the picture to compare with.
//   x_probe unfocus X Y
//       Moves the pointer to X,Y and gives the keyboard focus to no window;
//       prints "unfocused CHILD", CHILD the top-level window under the
//       pointer (0: the root window alone).
//   x_probe cover X Y WIDTH HEIGHT
//       Maps a black window over that rectangle, waits until it is drawn,
//       and destroys it again: what lies below is uncovered.
//
// Every X error is reported on stderr and fails the command (exit 3).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#ifdef MARL_HAVE_XFIXES
#include <X11/extensions/Xfixes.h>
#endif
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int gErrors = 0;

int OnError(Display* display, XErrorEvent* error) {
  char text[256] = {};
  XGetErrorText(display, error->error_code, text, sizeof text);
  std::fprintf(stderr, "X error: %s (request %d)\n", text, error->request_code);
  ++gErrors;
  return 0;
}

std::string Title(Display* display, Window window) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(display, window, &name) && name != nullptr) out = name;
  if (name != nullptr) XFree(name);
  return out;
}

bool Viewable(Display* display, Window window, XWindowAttributes* attributes) {
  return XGetWindowAttributes(display, window, attributes) && attributes->map_state == IsViewable;
}

// A viewable child of the root named title, or 0.
Window FindTopLevel(Display* display, const std::string& title) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && found == 0; ++i) {
      XWindowAttributes attributes;
      if (Viewable(display, children[i], &attributes) && Title(display, children[i]) == title) found = children[i];
    }
    if (children != nullptr) XFree(children);
  }
  return found;
}

// Waits at most 10 s for an event for which done(event) holds; false when
// none came.
template <typename Done>
bool WaitFor(Display* display, Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (done(event)) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, int(left.count()));
  }
}

int TopLevel(Display* display, const std::string& title) {
  const Window root = DefaultRootWindow(display);
  // Events first, then a look at what is there already: nothing mapped in
  // between is missed.
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);
  Window found = FindTopLevel(display, title);
  if (found == 0 && !WaitFor(display, [&](const XEvent& event) {
        if (event.type == MapNotify) found = FindTopLevel(display, title);
        return found != 0;
      })) {
    std::fprintf(stderr, "no window %s within 10 s\n", title.c_str());
    return 1;
  }
  // Windows that went away while the tree was read are no failure.
  gErrors = 0;
  XWindowAttributes attributes;
  XGetWindowAttributes(display, found, &attributes);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(display, found, root, 0, 0, &x, &y, &child);
  std::printf("window %lu %d %d %d %d\n", found, x, y, attributes.width, attributes.height);
  return 0;
}

int Close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  return 0;
}

int Destroy(Display* display, Window window) {
  XDestroyWindow(display, window);
  XSync(display, False);
  return 0;
}

int Unfocus(Display* display, int x, int y) {
  const Window root = DefaultRootWindow(display);
  XWarpPointer(display, None, root, 0, 0, 0, 0, x, y);
  XSetInputFocus(display, None, RevertToNone, CurrentTime);
  XSync(display, False);
  Window focus = 0, rootBack = 0, child = 0;
  int revert = 0, rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XGetInputFocus(display, &focus, &revert);
  XQueryPointer(display, root, &rootBack, &child, &rx, &ry, &wx, &wy, &mask);
  if (focus != None) {
    std::fprintf(stderr, "the focus is still on window %lu\n", focus);
    return 1;
  }
  std::printf("unfocused %lu\n", child);
  return 0;
}

// Exit status 4: the cursor cannot be read here.
int CursorAt(Display* display, int x, int y) {
#ifndef MARL_HAVE_XFIXES
  (void)display, (void)x, (void)y;
  std::fprintf(stderr, "built without XFIXES\n");
  return 4;
#else
  int base = 0, error = 0;
  if (!XFixesQueryExtension(display, &base, &error)) {
    std::fprintf(stderr, "no XFIXES extension\n");
    return 4;
  }
  XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, x, y);
  XSync(display, False);
  XFixesCursorImage* image = XFixesGetCursorImage(display);
  if (image == nullptr) return 1;
  unsigned long sum = 0;
  for (int i = 0; i < image->width * image->height; ++i) sum = sum * 31 + (image->pixels[i] & 0xFFFFFFFFul);
  std::printf("cursor %dx%d %d,%d %lx\n", image->width, image->height, image->xhot, image->yhot, sum);
  XFree(image);
  return 0;
#endif
}

int FontCursor(Display* display, unsigned shape, int x, int y) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.cursor = XCreateFontCursor(display, shape);
  const Window window = XCreateWindow(display, DefaultRootWindow(display), x, y, 24, 24, 0, CopyFromParent,
                                      InputOnly, CopyFromParent, CWOverrideRedirect | CWCursor, &attributes);
  XMapRaised(display, window);
  XSync(display, False);
  const int rc = CursorAt(display, x + 12, y + 12);
  XDestroyWindow(display, window);
  XFreeCursor(display, attributes.cursor);
  XSync(display, False);
  return rc;
}

int Cover(Display* display, int x, int y, unsigned width, unsigned height) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display, DefaultScreen(display));
  attributes.event_mask = ExposureMask;
  const Window window =
      XCreateWindow(display, DefaultRootWindow(display), x, y, width, height, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  XMapRaised(display, window);
  // Drawn once its first exposure arrives (the server paints the
  // background before it reports it).
  if (!WaitFor(display, [&](const XEvent& event) { return event.type == Expose && event.xexpose.window == window; })) {
    std::fprintf(stderr, "the cover was not exposed within 10 s\n");
    return 1;
  }
  XDestroyWindow(display, window);
  XSync(display, False);
  std::printf("covered\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open display %s\n", XDisplayName(nullptr));
    return 2;
  }
  XSetErrorHandler(OnError);
  const std::string command = argv[1];
  int rc = 2;
  if (command == "toplevel" && argc == 3) rc = TopLevel(display, argv[2]);
  else if (command == "close" && argc == 3) rc = Close(display, Window(std::strtoul(argv[2], nullptr, 0)));
  else if (command == "destroy" && argc == 3) rc = Destroy(display, Window(std::strtoul(argv[2], nullptr, 0)));
  else if (command == "cursor" && argc == 4) rc = CursorAt(display, std::atoi(argv[2]), std::atoi(argv[3]));
  else if (command == "font-cursor" && argc == 5)
    rc = FontCursor(display, unsigned(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]));
  else if (command == "unfocus" && argc == 4) rc = Unfocus(display, std::atoi(argv[2]), std::atoi(argv[3]));
  else if (command == "cover" && argc == 6)
    rc = Cover(display, std::atoi(argv[2]), std::atoi(argv[3]), unsigned(std::atoi(argv[4])),
               unsigned(std::atoi(argv[5])));
  else
    std::fprintf(stderr, "usage: x_probe toplevel TITLE | close ID | destroy ID | cursor X Y | font-cursor SHAPE X Y | "
                         "unfocus X Y | cover X Y WIDTH HEIGHT\n");
  XSync(display, False);
  if (gErrors > 0 && rc == 0) rc = 3;
  std::fflush(stdout);
  XCloseDisplay(display);
  return rc;
}
