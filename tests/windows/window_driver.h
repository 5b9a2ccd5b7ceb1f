// An in-process window driver for the Windows tests: it finds this
// process's own visible windows by title (never another process's), sets
// control texts, clicks buttons and reads message boxes. A modal dialog
// blocks the thread that shows it, so the driver runs on a thread of its
// own (WindowDriverThread) while the test's thread shows the dialog.
//
// The test's thread may be busy elsewhere, or waiting for the driver's
// thread to end, when the driver looks at its windows: titles are read
// without a message (InternalGetWindowText), and every message the driver
// sends, and every wait, has a bound; running out of one fails the test
// with a message instead of hanging.
#pragma once

#include <windows.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#if __has_include(<gtest/gtest.h>)
#include <gtest/gtest.h>
#define MARL_WINDRIVER_GTEST 1
#endif

namespace windriver {

// The bound of a message sent to a window of the test's thread.
constexpr UINT kSendBoundMs = 10000;
// The bound of the wait for the driver's thread at the end of its scope.
constexpr DWORD kJoinBoundMs = 120000;

inline void fail(const std::string& what) {
#ifdef MARL_WINDRIVER_GTEST
  ADD_FAILURE() << "window driver: " << what;
#else
  std::fprintf(stderr, "window driver: %s\n", what.c_str());
  std::fflush(stderr);
#endif
}

// A window's title as the system keeps it; no WM_GETTEXT is sent.
inline std::wstring title(HWND window) {
  wchar_t text[256] = {};
  InternalGetWindowText(window, text, 256);
  return text;
}

// Sends a message with a bound; a window that does not answer in time fails
// the test and gives 0.
inline LRESULT send(HWND window, UINT message, WPARAM wParam, LPARAM lParam, const char* what) {
  DWORD_PTR result = 0;
  if (SendMessageTimeoutW(window, message, wParam, lParam, SMTO_NORMAL, kSendBoundMs, &result) == 0) {
    if (IsWindow(window))
      fail(std::string(what) + ": the window did not answer in " + std::to_string(kSendBoundMs / 1000) + " s");
    return 0;
  }
  return static_cast<LRESULT>(result);
}

// A visible top-level window of this process whose title is `title`, waited
// for up to timeoutMs; null when none appeared.
inline HWND waitForWindow(const std::wstring& wanted, DWORD timeoutMs = 10000) {
  struct Search {
    const std::wstring* title;
    HWND found;
  };
  DWORD start = GetTickCount();
  for (;;) {
    Search s{&wanted, nullptr};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
          auto* s = reinterpret_cast<Search*>(p);
          DWORD pid = 0;
          GetWindowThreadProcessId(w, &pid);
          if (pid != GetCurrentProcessId() || !IsWindowVisible(w)) return TRUE;
          if (*s->title == title(w)) {
            s->found = w;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&s));
    if (s.found) return s.found;
    if (GetTickCount() - start > timeoutMs) return nullptr;
    Sleep(20);
  }
}

inline void setText(HWND dialog, int id, const std::wstring& text) {
  send(GetDlgItem(dialog, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), "WM_SETTEXT");
}

inline std::wstring text(HWND dialog, int id) {
  wchar_t buf[512] = {};
  send(GetDlgItem(dialog, id), WM_GETTEXT, 512, reinterpret_cast<LPARAM>(buf), "WM_GETTEXT");
  buf[511] = 0;
  return buf;
}

// Clicks a button as a user would (BM_CLICK); a control that is not there is
// reached with its WM_COMMAND instead.
inline void click(HWND dialog, int id) {
  HWND button = GetDlgItem(dialog, id);
  if (button)
    send(button, BM_CLICK, 0, 0, "BM_CLICK");
  else
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
}

// The text of a message box (its static control 0xFFFF).
inline std::wstring messageBoxText(HWND box) { return text(box, 0xFFFF); }

// Runs `steps` on a thread of its own and waits for it at the end of the
// scope, within a bound: a thread that does not end fails the run with a
// message instead of hanging it.
class WindowDriverThread {
 public:
  explicit WindowDriverThread(std::function<void()> steps) {
    auto* work = new std::function<void()>(std::move(steps));
    thread_ = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
          std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
          (*f)();
          return 0;
        },
        work, 0, nullptr);
    if (thread_ == nullptr) {
      delete work;
      fail("no thread for the window driver");
    }
  }
  ~WindowDriverThread() {
    if (thread_ == nullptr) return;
    if (WaitForSingleObject(thread_, kJoinBoundMs) != WAIT_OBJECT_0) {
      std::fprintf(stderr, "window driver: its thread did not end in %lu s\n",
                   static_cast<unsigned long>(kJoinBoundMs / 1000));
      std::fflush(stderr);
      TerminateProcess(GetCurrentProcess(), 3);
    }
    CloseHandle(thread_);
  }
  WindowDriverThread(const WindowDriverThread&) = delete;
  WindowDriverThread& operator=(const WindowDriverThread&) = delete;

 private:
  HANDLE thread_ = nullptr;
};

}  // namespace windriver
