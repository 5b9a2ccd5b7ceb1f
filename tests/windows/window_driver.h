// An in-process window driver for the Windows tests: it finds this
// process's own visible windows by title (never another process's), sets
// control texts, clicks buttons and reads message boxes. A modal dialog
// blocks the thread that shows it, so the driver runs on a thread of its
// own (WindowDriverThread) while the test's thread shows the dialog.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <thread>

namespace windriver {

// A visible top-level window of this process whose title is `title`, waited
// for up to timeoutMs; null when none appeared.
inline HWND waitForWindow(const std::wstring& title, DWORD timeoutMs = 10000) {
  struct Search {
    const std::wstring* title;
    HWND found;
  };
  DWORD start = GetTickCount();
  for (;;) {
    Search s{&title, nullptr};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
          auto* s = reinterpret_cast<Search*>(p);
          DWORD pid = 0;
          GetWindowThreadProcessId(w, &pid);
          if (pid != GetCurrentProcessId() || !IsWindowVisible(w)) return TRUE;
          wchar_t text[256];
          GetWindowTextW(w, text, 256);
          if (*s->title == text) {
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
  SendMessageW(GetDlgItem(dialog, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

inline std::wstring text(HWND dialog, int id) {
  wchar_t buf[512] = {};
  GetDlgItemTextW(dialog, id, buf, 512);
  return buf;
}

// Clicks a button as a user would (BM_CLICK); a control that is not there is
// reached with its WM_COMMAND instead.
inline void click(HWND dialog, int id) {
  HWND button = GetDlgItem(dialog, id);
  if (button)
    SendMessageW(button, BM_CLICK, 0, 0);
  else
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
}

// The text of a message box (its static control 0xFFFF).
inline std::wstring messageBoxText(HWND box) { return text(box, 0xFFFF); }

// Runs `steps` on a thread of its own and joins it at the end of the scope.
class WindowDriverThread {
 public:
  explicit WindowDriverThread(std::function<void()> steps) : thread_(std::move(steps)) {}
  ~WindowDriverThread() { thread_.join(); }
  WindowDriverThread(const WindowDriverThread&) = delete;
  WindowDriverThread& operator=(const WindowDriverThread&) = delete;

 private:
  std::thread thread_;
};

}  // namespace windriver
