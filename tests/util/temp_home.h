// A private HOME tree for one test: a fresh directory set as HOME, the
// configuration overrides cleared, everything put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Fixture that gives each test an empty directory of its own as HOME and an environment without
// the listed variables. SetUp creates the directory first, then records and unsets each variable,
// and only then sets HOME, which is itself in the list. TearDown replays the record and deletes
// the tree. Tests reach files through names relative to the directory.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/marl_home_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    home_ = dir;
    for (const char* v : kVars) {
      const char* old = std::getenv(v);
      // The value is copied before unsetenv, and the flag keeps a variable that was set but empty
      // distinct from one that was unset.
      saved_.push_back({v, old ? std::string(old) : std::string(), old != nullptr});
      unsetenv(v);
    }
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    for (auto& s : saved_) {
      if (s.set)
        setenv(s.name, s.value.c_str(), 1);
      else
        unsetenv(s.name);
    }
    removeTree(home_);
  }

  std::string path(const std::string& name) const { return home_ + "/" + name; }
  void write(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    std::ofstream(path(name), std::ios::binary) << text;
    // Applied after the stream has closed, so the umask has no say and a read-only mode cannot
    // block the write.
    chmod(path(name).c_str(), mode);
  }
  std::string read(const std::string& name) const {
    std::ifstream f(path(name), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  std::string home_;

 private:
  static constexpr const char* kVars[] = {"HOME",          "ODBCINI",  "ODBC_INI",  "ODBCINST",    "ODBCINSTINI",
                                          "WYLIB_INI",     "WY_SYSTEM_INI", "WY", "WYLIB", "LD_LIBRARY_PATH_64",
                                          "LD_RUN_PATH",   "LD_LIBRARY_PATH", "PATH", "VK_INSTALLDIR", "WY_TMPDIR",
                                          "LC_MESSAGES",   "LANG"};
  struct Saved {
    const char* name;
    std::string value;
    bool set;
  };
  std::vector<Saved> saved_;

  static void removeTree(const std::string& dir);
};

#include <dirent.h>
inline void TempHome::removeTree(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string p = dir + "/" + n;
      struct stat st;
      // lstat does not follow links, so a link to a directory is unlinked and its target outside
      // the tree survives.
      if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        removeTree(p);
      else
        unlink(p.c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}
