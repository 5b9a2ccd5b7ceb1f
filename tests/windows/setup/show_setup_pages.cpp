// Shows the setup's property sheet through the mapper's ConfigDSN export
// for screenshots taken from outside through X: shows the General, Advanced
// and About pages in turn, printing "ready N" when page N is shown and
// moving on at each line read from standard input; after the last page it
// cancels the sheet. Exit 0 when the sheet ran, 2 when it could not.
#include <windows.h>
#include <commctrl.h>
#include <odbcinst.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "setup/setup_test_support.h"

int main() {
  HMODULE mapper = LoadLibraryW((mapperDirectory() + L"marl27.dll").c_str());
  if (mapper == nullptr) return 2;
  auto configure = reinterpret_cast<BOOL(WINAPI*)(HWND, WORD, LPCSTR, LPCSTR)>(
      reinterpret_cast<void*>(GetProcAddress(mapper, "ConfigDSN")));
  if (configure == nullptr) return 2;
  setuptest::registerDriver(setuptest::kDriver, setuptest::mapperPath(), nullptr);
  std::thread driver([] {
    HWND sheet = windriver::waitForWindow(setuptest::kSheetTitle);
    if (sheet == nullptr) return;
    char line[64];
    for (int page = 0; page < 3; ++page) {
      setuptest::selectPage(sheet, page);
      std::printf("ready %d\n", page);
      std::fflush(stdout);
      if (std::fgets(line, sizeof line, stdin) == nullptr) break;
    }
    setuptest::post(sheet, IDCANCEL);
  });
  std::string list = setuptest::attributes({"DSN=w2_screens", "Description=Screenshot data source",
                                            "Server=localhost", "DB=sales", "Trusted_Connection=Yes"});
  configure(GetDesktopWindow(), ODBC_CONFIG_DSN, setuptest::kDriver, list.c_str());
  driver.join();
  return 0;
}
