// Holds wine's desktop open for a whole test run.
//
// The desktop's window belongs to explorer.exe, which wine starts from the
// first process that needs the desktop, and which inherits that process's
// standard handles. Started from a test, it kept that test's output pipe
// open, so ctest waited for it until the test timed out; and the desktop
// closes a second after its last user has gone, so it was started again,
// from another test, many times in a run. This program is started before
// the tests with handles of its own: it makes the desktop start now, says
// "ready" on its standard output, and stays a user of the desktop until the
// wineserver is stopped.
#include <windows.h>

#include <cstdio>

int main() {
  if (GetDesktopWindow() == nullptr) {
    std::fprintf(stderr, "desktop_keeper: no desktop window (error %lu)\n", GetLastError());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  Sleep(INFINITE);
  return 0;
}
