// Libraries by search, the install directory, and message catalogs with
// their language fallback, in a private HOME tree.
#include <gtest/gtest.h>

#include <clocale>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/util/error_capture.h"
#include "tests/util/temp_home.h"
#include "util/base/os_layer_library.h"
#include "util/base/wy_ini.h"

namespace {

// Each test lays out libraries, profile files or catalogs in a temporary home, points the
// environment or the install directory at them, and checks which one the utility library picks.
// The fixture supplies the copying and directory helpers and restores the install directory and
// current directory, which belong to the whole process. Where a library is loaded, loadedFrom
// reports the file it came from, so identical copies in different directories can be told apart.
// Checks under raised rights run in a separate program through runProbe, because those rights are
// fixed when a program starts.
const uchar* U(const std::string& s) { return reinterpret_cast<const uchar*>(s.c_str()); }

class Library : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // Copied into a string, because the tests overwrite InstallDirLocation before TearDown hands
    // the text back to bosSetInstallDir.
    saved_ = InstallDirLocation;
  }
  void TearDown() override {
    // An empty cwd_ means that enterHome never ran or could not read the directory, so there is
    // nowhere to return to.
    if (cwd_[0] != 0) {
      EXPECT_EQ(chdir(cwd_), 0);
    }
    bosSetInstallDir(U(saved_));
    TempHome::TearDown();
  }
  // Makes the tree the current directory until the test ends (also when it
  // fails half-way).
  void enterHome() {
    const bool saved = getcwd(cwd_, sizeof cwd_) != nullptr;
    // A failed getcwd leaves the buffer's contents unspecified. Clearing it before the assertion
    // returns keeps TearDown from changing to a meaningless path.
    if (!saved) cwd_[0] = 0;
    ASSERT_TRUE(saved);
    ASSERT_EQ(chdir(home_.c_str()), 0);
  }
  // Copies a file (the plugin, the staged catalog) into the tree.
  void copy(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    // Only the bytes are copied, not the mode, so a copied program needs a chmod before it can be
    // executed.
    std::ofstream(path(to), std::ios::binary) << in.rdbuf();
  }
  void makeDirs(const std::string& rel) {
    std::string p = home_;
    size_t start = 0;
    // Creates each prefix in turn, parents first: "below/lib" makes below, then below/lib. The
    // result of mkdir is ignored, so directories that already exist do no harm.
    while (start <= rel.size()) {
      size_t slash = rel.find('/', start);
      p = home_ + "/" + rel.substr(0, slash);
      mkdir(p.c_str(), 0700);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  // A catalog of one language built with gencat: message 1509 only.
  void gencat(const std::string& language, const char* text) {
    makeDirs("locale/" + language + "/LC_MESSAGES");
    write("cat.msg", std::string("$quote \"\n$set 1\n1509 \"") + text + "\"\n");
    std::string out = path("locale/" + language + "/LC_MESSAGES/marl27r.mo");
    pid_t child = fork();
    if (child == 0) {
      execl(MARL_GENCAT, "gencat", out.c_str(), path("cat.msg").c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit ends the child without running the test program's
      // exit handlers or flushing its copied buffers, and 127 makes the parent's status check
      // fail.
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string text(int id) {
    char buf[512];
    wyLoadString(nullptr, id, buf, sizeof buf);
    return buf;
  }
  std::string saved_;
  char cwd_[1024] = {};
};

TEST_F(Library, InstallDirectorySources) {
  // The trailing blank and slash are both expected to go, leaving "/opt/p". Each source is removed
  // before the next is written, so a later case cannot be answered by an earlier one.
  setenv("VK_INSTALLDIR", "/opt/p/ ", 1);
  EXPECT_EQ(bosSetInstallDir(nullptr), 0);
  EXPECT_STREQ(InstallDirLocation, "/opt/p");
  unsetenv("VK_INSTALLDIR");
  write(".odbc.ini", "[ODBC]\nInstallDir=/from/odbc.ini/\n");
  EXPECT_EQ(bosSetInstallDir(nullptr), 0);
  EXPECT_STREQ(InstallDirLocation, "/from/odbc.ini");
  unlink(path(".odbc.ini").c_str());
  write(".odbcinst.ini", "[ODBC]\nInstallDir=/from/inst\n");
  EXPECT_EQ(bosSetInstallDir(nullptr), 0);
  EXPECT_STREQ(InstallDirLocation, "/from/inst");
  // With its slash trimmed nothing is left of "/", so the call returns 1 and the location ends up
  // empty.
  EXPECT_EQ(bosSetInstallDir(U("/")), 1);
  EXPECT_STREQ(InstallDirLocation, "");
}

TEST_F(Library, CatalogsWithLanguageFallback) {
  const char* keep = std::setlocale(LC_MESSAGES, nullptr);
  // The pointer from setlocale may be invalidated by the next call that changes the locale, so the
  // name is copied before "C" is set.
  std::string locale = keep ? keep : "C";
  std::setlocale(LC_MESSAGES, "C");
  makeDirs("locale/en_US/LC_MESSAGES");
  copy(MARL_UTIL_CATALOG, "locale/en_US/LC_MESSAGES/marl27r.mo");
  gencat("xx_YY", "Pas de fichier %s1");
  bosSetInstallDir(U(home_));

  EXPECT_EQ(text(30050), "30050");  // no catalog open: the number
  char five[8];
  EXPECT_EQ(wyLoadString(nullptr, 30050, five, sizeof five), 5);

  struct Case {
    const char* lang;
    const char* expect1509;
  } cases[] = {{"xx_YY", "Pas de fichier %s1"},
               {"zz_ZZ", "No such file or directory: %s1"},
               {"../xx_YY", "No such file or directory: %s1"},
               {"C", "No such file or directory: %s1"}};
  for (const Case& c : cases) {
    setenv("LANG", c.lang, 1);
    // The caller owns this load counter. It must start at zero and be passed to the matching free,
    // which then closes the catalog and resets CatFD.
    ulong refs = 0;
    bosLoadResourceDLL(nullptr, 0, nullptr, &refs);
    EXPECT_EQ(text(1509), c.expect1509) << c.lang;
    bosFreeResourceDLL(nullptr, &refs);
    EXPECT_EQ(CatFD, kNoCatalog);
  }
  setenv("LANG", "xx_YY", 1);
  void* h = OpenStrings(nullptr, nullptr);
  ASSERT_NE(h, kNoCatalog);
  char buf[64];
  // The xx_YY catalog holds 1509 only. The fallback chooses a whole catalog, not single messages,
  // so 1502 is not fetched from en_US.
  EXPECT_EQ(LoadStringFromOpenFile(h, 1502, buf, sizeof buf), 4);  // missing in that catalog: the number
  EXPECT_STREQ(buf, "1502");
  CloseStrings(h);
  EXPECT_EQ(OpenStrings(nullptr, "../../etc/x.mo"), kNoCatalog);

  // Two loads with one counter need two frees; the error framework's texts
  // come from the open catalog, filled with their values.
  unsetenv("LANG");
  ulong refs = 0;
  bosLoadResourceDLL(nullptr, 0, nullptr, &refs);
  bosLoadResourceDLL(nullptr, 0, nullptr, &refs);
  {
    ErrorCapture errors;
    *addError(1509) << "f.ini";
    EXPECT_EQ(errors.text(0), "No such file or directory: f.ini");
  }
  bosFreeResourceDLL(nullptr, &refs);
  EXPECT_NE(CatFD, kNoCatalog);
  bosFreeResourceDLL(nullptr, &refs);
  EXPECT_EQ(CatFD, kNoCatalog);
  std::setlocale(LC_MESSAGES, locale.c_str());
}

TEST_F(Library, LoadingBySearchTrustsNoPlantedCopy) {
  ErrorCapture errors;
  ASSERT_NO_FATAL_FAILURE(enterHome());
  makeDirs("rel");
  makeDirs("good");
  // Copies lie in the current directory and in rel, reachable only through the relative entries
  // "rel" and "." set below. The load must return null although both files exist.
  copy(MARL_TEST_PLUGIN, "marltestplugin27.so");
  copy(MARL_TEST_PLUGIN, "rel/marltestplugin27.so");
  setenv("WY", "rel", 1);
  setenv("LD_LIBRARY_PATH", ".", 1);
  EXPECT_EQ(bosLoadLibrary(U("marltestplugin"), 1), nullptr);
  EXPECT_EQ(errors.count(), 0UL);  // not found is no error

  copy(MARL_TEST_PLUGIN, "good/marltestplugin27.so");
  setenv("LD_LIBRARY_PATH", path("good").c_str(), 1);
  // An absolute directory in LD_LIBRARY_PATH is searched, and the blanks after the name are
  // dropped before the file name is formed.
  void* h = bosLoadLibrary(U("marltestplugin  "), 1);
  ASSERT_NE(h, nullptr);
  auto answer = reinterpret_cast<int (*)()>(dlsym(h, "marlTestPluginAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  dlclose(h);

  // This file is found but cannot be loaded, which records 1523. The search for broken.so27 finds
  // no file and records nothing, hence exactly one number in the list.
  write("good/broken27.so", "not a library");
  EXPECT_EQ(bosLoadLibrary(U("broken.so27"), 0), nullptr);  // holds ".so": searched unchanged
  EXPECT_EQ(bosLoadLibrary(U("broken"), 1), nullptr);
  EXPECT_EQ(errors.numbers(), std::vector<unsigned long>{1523});
}

// The file a loaded library's marlTestPluginAnswer comes from, empty when
// the handle is null or lacks it.
std::string loadedFrom(void* handle) {
  if (handle == nullptr) return "";
  void* symbol = dlsym(handle, "marlTestPluginAnswer");
  // dladdr maps the function's address back to the file that contains it. The name is returned as
  // a string of its own, so it outlives the caller's dlclose.
  Dl_info info{};
  if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return "";
  EXPECT_EQ(reinterpret_cast<int (*)()>(symbol)(), 42);
  return info.dli_fname;
}

TEST_F(Library, FindsTheSiblingOfTheCallingModule) {
  ErrorCapture errors;
  ASSERT_NO_FATAL_FAILURE(enterHome());
  makeDirs("app");
  makeDirs("alone");
  makeDirs("inst");
  copy(MARL_TEST_CALLER, "app/marltestcaller27.so");
  copy(MARL_TEST_PLUGIN, "app/marltestplugin27.so");
  copy(MARL_TEST_CALLER, "alone/marltestcaller27.so");
  copy(MARL_TEST_PLUGIN, "marltestplugin27.so");  // planted in the current directory
  // inst stays empty, so the final search from the test program cannot succeed through the install
  // directory.
  bosSetInstallDir(U(path("inst")));

  struct Case {
    const char* caller;
    std::string expect;
  } cases[] = {{"app/marltestcaller27.so", path("app/marltestplugin27.so")}, {"alone/marltestcaller27.so", ""}};
  for (const Case& c : cases) {
    void* module = dlopen(path(c.caller).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto loadFromCaller = reinterpret_cast<void* (*)(const char*)>(dlsym(module, "marlTestLoadFromCaller"));
    ASSERT_NE(loadFromCaller, nullptr);
    // The call is made from inside the loaded module, so the search looks beside that module: app
    // holds a plugin there, alone does not.
    void* h = loadFromCaller("marltestplugin");
    EXPECT_EQ(loadedFrom(h), c.expect) << c.caller;
    if (h) dlclose(h);
    // The module stays loaded: its copy of the utility library keeps
    // per-thread data it has no chance to free.
  }
  // Nothing beside the test program itself.
  EXPECT_EQ(bosLoadLibrary(U("marltestplugin"), 1), nullptr);
  EXPECT_EQ(errors.count(), 0UL);
}

TEST_F(Library, SearchesTheInstallDirectory) {
  ASSERT_NO_FATAL_FAILURE(enterHome());
  makeDirs("top");
  makeDirs("below/lib");
  makeDirs("rel");
  copy(MARL_TEST_PLUGIN, "top/marltestplugin27.so");
  copy(MARL_TEST_PLUGIN, "below/lib/marltestplugin27.so");
  copy(MARL_TEST_PLUGIN, "rel/marltestplugin27.so");

  struct Case {
    std::string installDir;
    std::string expect;
  } cases[] = {{path("top"), path("top/marltestplugin27.so")},
               {path("below") + "/", path("below/lib/marltestplugin27.so")},
               {"rel", ""},     // relative to the current directory: never searched
               {"top/..", ""}};
  for (const Case& c : cases) {
    // The plugin may lie in the install directory itself or in its lib subdirectory, and a
    // trailing slash on the setting makes no difference.
    bosSetInstallDir(U(c.installDir));
    void* h = bosLoadLibrary(U("marltestplugin"), 1);
    EXPECT_EQ(loadedFrom(h), c.expect) << c.installDir;
    if (h) dlclose(h);
  }

  // Unset, it is taken from the environment on first use.
  bosSetInstallDir(U(""));
  setenv("VK_INSTALLDIR", path("top").c_str(), 1);
  void* h = bosLoadLibrary(U("marltestplugin"), 1);
  EXPECT_EQ(loadedFrom(h), path("top/marltestplugin27.so"));
  EXPECT_STREQ(InstallDirLocation, path("top").c_str());
  // A location filled in from the environment does not count as given, even though
  // InstallDirLocation now holds it.
  EXPECT_FALSE(bosInstallDirGiven());
  if (h) dlclose(h);
}

// What the probe program prints: AT_SECURE and the file the library came
// from ("none" when not loaded).
std::string runProbe(const std::string& program, const std::string& installDir) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid_t child = fork();
  if (child == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    // Only the answer on stdout counts; a sanitized build's exit-time leak
    // check cannot run with raised rights and would only report that.
    int quiet = open("/dev/null", O_WRONLY);
    if (quiet >= 0) dup2(quiet, 2);
    execl(program.c_str(), program.c_str(), installDir.c_str(), "marltestplugin", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must drop its write end, or the read loop would never see end of file. Reading to
  // the end before waitpid also keeps a child with much output from blocking on a full pipe.
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(Library, RaisedRightsTrustNoEnvironment) {
  if (geteuid() != 0) GTEST_SKIP() << "a set-user-id copy for another user needs root";
  // The set-user-id probes run as uid 65534, which could not pass through directories of mode
  // 0700, so the tree and its subdirectories are opened to others.
  chmod(home_.c_str(), 0755);
  for (const char* dir : {"envlib", "envinst", "inst", "bin", "suid", "suidbeside"}) {
    makeDirs(dir);
    chmod(path(dir).c_str(), 0755);
  }
  for (const char* dir : {"envlib", "envinst", "inst", "suidbeside"})
    copy(MARL_TEST_PLUGIN, std::string(dir) + "/marltestplugin27.so");
  for (const char* dir : {"bin", "suid", "suidbeside"}) {
    std::string probe = std::string(dir) + "/probe";
    copy(MARL_SECURE_PROBE, probe);
    chmod(path(probe).c_str(), 0755);
    if (std::string(dir) != "bin") {
      ASSERT_EQ(chown(path(probe).c_str(), 65534, 65534), 0);
      // Set after the chown, because Linux clears the set-user-id bit when a file changes owner.
      // Started by root, the probe then has an effective user that differs from the real one,
      // which raises AT_SECURE.
      chmod(path(probe).c_str(), 04755);
    }
  }
  setenv("LD_LIBRARY_PATH", path("envlib").c_str(), 1);
  setenv("WY", path("envlib").c_str(), 1);
  setenv("VK_INSTALLDIR", path("envinst").c_str(), 1);
  // The output begins with the AT_SECURE value, so a missing "1 " prefix means the bit had no
  // effect, as on a nosuid mount.
  if (runProbe(path("suid/probe"), "-").rfind("1 ", 0) != 0) GTEST_SKIP() << "set-user-id is not honoured here";

  struct Case {
    const char* program;
    std::string installDir;
    std::string expect;
  } cases[] = {
      {"bin/probe", "-", "0 " + path("envinst/marltestplugin27.so")},  // ordinary rights: the environment counts
      {"suid/probe", "-", "1 none"},
      {"suid/probe", path("inst"), "1 " + path("inst/marltestplugin27.so")},
      {"suidbeside/probe", "-", "1 " + path("suidbeside/marltestplugin27.so")},
  };
  // For bin/probe the envinst copy is expected although envlib holds one too, so VK_INSTALLDIR
  // goes before the search paths. With raised rights the plugin comes from the directory passed as
  // an argument or from beside the program, and otherwise the answer is "none".
  for (const Case& c : cases) EXPECT_EQ(runProbe(path(c.program), c.installDir), c.expect) << c.program;
}

}  // namespace
