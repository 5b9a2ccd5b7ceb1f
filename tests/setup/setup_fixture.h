// Test support for the setup library: a fixture with private installer
// files, records and lists built in a line, an INI reader for checking
// what was written, and a counting/failing replacement of the installer's
// write call.
//
// Every case has a directory of its own holding the user's odbc.ini, the
// file data sources and copies of the libraries. unixODBC keeps the
// system directory (ODBCSYSINI) of the first call for the life of the
// process, so that directory is one per process and each case rewrites
// its files. unixODBC also caches profile reads for a while: a write
// through it (to a scratch file) clears that cache after a case has
// written its files by hand.
#pragma once

#include <odbcinst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "setup/backend/setup_backend.h"
#include "util/base/os_layer_library.h"
#include "util/base/wy_error.h"

namespace setuptest {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// An INI file as unixODBC lays it out: sections in order, each with its
// keys in order.
using Keys = std::vector<std::pair<std::string, std::string>>;
using Ini = std::vector<std::pair<std::string, Keys>>;

inline std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

inline Ini ParseIni(const std::string& path) {
  Ini ini;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      ini.push_back({line.substr(1, line.find(']') - 1), {}});
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos || ini.empty()) continue;
    ini.back().second.push_back({Trim(line.substr(0, eq)), Trim(line.substr(eq + 1))});
  }
  return ini;
}

inline const Keys* Section(const Ini& ini, const std::string& name) {
  for (const auto& s : ini)
    if (strcasecmp(s.first.c_str(), name.c_str()) == 0) return &s.second;
  return nullptr;
}

inline const std::string* Value(const Ini& ini, const std::string& section, const std::string& key) {
  const Keys* keys = Section(ini, section);
  if (keys == nullptr) return nullptr;
  for (const auto& k : *keys)
    if (strcasecmp(k.first.c_str(), key.c_str()) == 0) return &k.second;
  return nullptr;
}

// Runs a command, its standard output and error; *status its exit status.
inline std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// An attribute list in the installer's form from "k=v" entries.
inline std::string Attributes(const std::vector<std::string>& entries) {
  std::string s;
  for (const auto& e : entries) s += e + '\0';
  return s + '\0';
}

inline nd* Node(const std::string& key, const std::string& value) {
  auto* n = static_cast<nd*>(std::calloc(1, sizeof(nd)));
  std::snprintf(n->key, sizeof n->key, "%s", key.c_str());
  std::snprintf(n->value, sizeof n->value, "%s", value.c_str());
  return n;
}

inline nd* List(const std::vector<std::pair<std::string, std::string>>& items) {
  nd* head = nullptr;
  for (const auto& [k, v] : items) AddNodeToList(&head, Node(k, v));
  return head;
}

inline std::vector<std::pair<std::string, std::string>> Items(const nd* list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const nd* n = list; n; n = n->next) out.push_back({n->key, n->value});
  return out;
}

class SetupFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/marl-setup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("ODBCSYSINI", SystemDir().c_str(), 1);
    setenv("ODBCINSTINI", "odbcinst.ini", 1);
    setenv("ODBCINST", OdbcInstIni().c_str(), 1);
    setenv("ODBCINI", UserIni().c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);
    // The install directory of the libraries under test is the case's
    // directory, with the stage's catalogs: the stage's lib/ holds the real
    // GUI library, which a case without one must not find.
    std::filesystem::create_directory_symlink(std::string(MARL_STAGE) + "/locale", dir_ + "/locale");
    setenv("VK_INSTALLDIR", dir_.c_str(), 1);
    unsetenv("WY");
    for (const char* v :
         {"MARL_SETUP_ANSWER", "MARL_SETUP_EDIT", "MARL_SETUP_NEWNAME", "MARL_SETUP_LOADED", "MARL_SETUP_DROP"})
      unsetenv(v);
    setenv("MARL_SETUP_SEEN", Seen().c_str(), 1);
    WriteDriverIni("");
    WriteFile(UserIni(), "");
    WriteFile(SystemIni(), "");
    ForgetInstallerCache();
    setupCalls() = setupDefaultCalls();
    setupForgetBackend();
    WyErrorKeeper::setErrorList(&errors_);
    OpenCatalog();
    // This program's own loader looks in the case's directory first (as
    // the install directory), never in the build's stage, where the real
    // GUI library may lie.
    bosSetInstallDir(reinterpret_cast<const uchar*>(dir_.c_str()));
  }

  // The catalog of the setup texts, opened once for the process.
  static void OpenCatalog() {
    static ulong refs = 0;
    if (CatFD != kNoCatalog) return;
    bosSetInstallDir(reinterpret_cast<const uchar*>(MARL_STAGE));
    bosLoadResourceDLL(nullptr, 0, nullptr, &refs);
  }

  void TearDown() override {
    WyErrorKeeper::giveUpErrorList();
    setupCalls() = setupDefaultCalls();
    setupForgetBackend();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static const std::string& SystemDir() {
    static const std::string dir = [] {
      // A plain buffer: it outlives the string when the exit handler runs.
      static char made[] = "/tmp/marl-setup-sys-XXXXXX";
      if (mkdtemp(made) == nullptr) return std::string("/tmp");
      std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(made, ignored);
      });
      return std::string(made);
    }();
    return dir;
  }
  std::string OdbcInstIni() const { return SystemDir() + "/odbcinst.ini"; }
  std::string SystemIni() const { return SystemDir() + "/odbc.ini"; }
  std::string UserIni() const { return dir_ + "/odbc.ini"; }
  std::string Seen() const { return dir_ + "/seen.txt"; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The driver's section: the build's driver, the setup library copied
  // into the case's directory, and any extra lines (pooling keys).
  void WriteDriverIni(const std::string& extra, const std::string& setup = "marl27s.so") {
    WriteFile(OdbcInstIni(), "[marl27]\nDescription=marl27 test driver\nDriver=" MARL_DRIVER_LIBRARY "\nSetup=" +
                                 Path(setup) + "\nThreading=1\n" + extra + "\n");
  }

  // Copies a library into the case's directory under the given name.
  void Place(const char* library, const std::string& name) {
    std::filesystem::copy_file(library, Path(name), std::filesystem::copy_options::overwrite_existing);
  }

  static void ForgetInstallerCache() {
    static const std::string scratch = SystemDir() + "/scratch.ini";
    SQLWritePrivateProfileString("scratch", "key", "value", scratch.c_str());
  }

  // The text and native code of the records on the case's error list.
  std::vector<std::pair<long, std::string>> Errors() {
    std::vector<std::pair<long, std::string>> out;
    for (ulong i = 0; i < errors_.count; ++i)
      out.push_back({errors_.at(i)->number ? errors_.at(i)->number : errors_.at(i)->native,
                     errors_.at(i)->getErrorText()});
    return out;
  }
  bool HasError(long number, const std::string& containing = "") {
    for (const auto& [n, text] : Errors())
      if (n == number && text.find(containing) != std::string::npos) return true;
    return false;
  }

  // The installer's first message after a failed call: code and text.
  static std::pair<DWORD, std::string> InstallerError() {
    DWORD code = 0;
    char text[SQL_MAX_MESSAGE_LENGTH] = {};
    WORD length = 0;
    if (SQLInstallerError(1, &code, text, sizeof text - 1, &length) == SQL_NO_DATA) return {0, ""};
    return {code, text};
  }

  std::string dir_;
  WyErrorList errors_{nullptr, 1};
};

}  // namespace setuptest
