// Shows the setup's property sheet through the mapper's ConfigDSN export on
// the page given (0 General, 1 Advanced, 2 About) for screenshots taken
// from outside through X. Prints "ready" once the page is shown; Escape (or
// Cancel) ends it. Exit 0 when the sheet ran, 2 when it could not.
#include <windows.h>
#include <commctrl.h>
#include <odbcinst.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "setup/setup_test_support.h"

int main(int argc, char** argv) {
  int page = argc > 1 ? std::atoi(argv[1]) : 0;
  HMODULE mapper = LoadLibraryW((mapperDirectory() + L"marl27.dll").c_str());
  if (mapper == nullptr) return 2;
  auto configure = reinterpret_cast<BOOL(WINAPI*)(HWND, WORD, LPCSTR, LPCSTR)>(
      reinterpret_cast<void*>(GetProcAddress(mapper, "ConfigDSN")));
  if (configure == nullptr) return 2;
  setuptest::registerDriver(setuptest::kDriver, setuptest::mapperPath(), nullptr);
  std::thread driver([page] {
    HWND sheet = windriver::waitForWindow(setuptest::kSheetTitle);
    if (sheet == nullptr) return;
    setuptest::selectPage(sheet, page);
    std::printf("ready\n");
    std::fflush(stdout);
  });
  std::string list = setuptest::attributes({"DSN=w2_screens", "Description=Screenshot data source",
                                            "Server=localhost", "DB=sales", "Trusted_Connection=Yes"});
  configure(GetDesktopWindow(), ODBC_CONFIG_DSN, setuptest::kDriver, list.c_str());
  driver.join();
  return 0;
}
