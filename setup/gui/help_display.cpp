// The Help buttons: the help directory is "HelpRootDirectory" of the
// driver's odbcinst.ini section, read through the installer library so it
// comes from the same odbcinst.ini as everything else the setup reads;
// without one, the help pages installed with this library ("help" beside
// its message catalogs).
#include <odbcinst.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "setup/backend/setup_backend.h"
#include "setup/gui/help_kit.h"
#include "setup/gui/setup_gui.h"
#include "util/base/os_layer_process.h"
#include "util/base/ram_alloc.h"
#include "util/base/wy_error.h"

void wyDisplayHelp(const char* driverDescription, const char* topic) {
  clearHelpLaunch();
  constexpr unsigned kSize = 1044;
  auto* buffer = static_cast<unsigned char*>(std::malloc(kSize));
  if (buffer == nullptr) {
    ramAddMemoryError();
    return;
  }
  if (wyFindHelpRoot(driverDescription, &buffer, kSize) == 0) {
    WWHelp_Startup(reinterpret_cast<char*>(buffer));
    WWHelp_DisplayHelp("ODBC", topic);
    WWHelp_Shutdown();
  }
  std::free(buffer);
}

int wyFindHelpRoot(const char* driverDescription, unsigned char** out, unsigned size) {
  if (out == nullptr || *out == nullptr || size == 0 || driverDescription == nullptr) return 1;
  char directory[1024] = {};
  SQLGetPrivateProfileString(driverDescription, "HelpRootDirectory", "", directory, sizeof directory,
                             "odbcinst.ini");
  // A relative directory counts as not configured.
  if (directory[0] != '/') {
    std::string installed;
    struct stat info{};
    if (setupLibraryInstallDir(installed) && stat((installed += "/help").c_str(), &info) == 0 &&
        S_ISDIR(info.st_mode)) {
      std::snprintf(reinterpret_cast<char*>(*out), size, "File:///%s", installed.c_str());
      return 0;
    }
    uchar text[1024] = {}, caption[1024] = {};
    winGetString(text, 1526);
    winGetString(caption, 1525);
    guiMessageBox(nullptr, text, caption, 0);
    return 1;
  }
  std::snprintf(reinterpret_cast<char*>(*out), size, "File:///%s", directory);
  return 0;
}

int wyDisplayHelp2(const char* directory, const char* context, const char* topic) {
  char url[1056];
  std::snprintf(url, sizeof url, "File:///%s", directory != nullptr ? directory : "");
  WWHelp_Startup(url);
  WWHelp_DisplayHelp(context, topic);
  return WWHelp_Shutdown();
}
