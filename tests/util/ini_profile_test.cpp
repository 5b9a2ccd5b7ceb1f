// Profile files through the shared cache, in a private HOME tree: reading
// rules, golden before/after files for each write case, outside changes
// seen, one image per file whatever its spelling.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/util/error_capture.h"
#include "tests/util/temp_home.h"
#include "util/base/wy_ini.h"

namespace {

using Profiles = TempHome;
const uchar* U(const char* s) { return reinterpret_cast<const uchar*>(s); }
const uchar* U(const std::string& s) { return U(s.c_str()); }

std::string get(const std::string& file, const char* section, const char* key, const char* def = "dflt") {
  uchar out[256];
  ulong n = wyGetPrivateProfileString(U(section), key ? U(key) : nullptr, U(def), out, sizeof out, U(file));
  return std::string(reinterpret_cast<char*>(out), key ? n : (n ? n - 1 : 0));
}

TEST_F(Profiles, ReadingRules) {
  ErrorCapture errors;
  write("t.ini",
        "; [NOT] a header\n[ODBC]\r\nInstallDir=/opt/p\nEmpty=\n  key = = value  \n#x=1\n[S]\na=1\njunk\nb=2\n");
  std::string f = path("t.ini");
  EXPECT_EQ(get(f, "odbc", "installdir"), "/opt/p");
  EXPECT_EQ(get(f, "ODBC", "Empty"), "dflt");
  EXPECT_EQ(get(f, "ODBC", "key"), "value  ");
  EXPECT_EQ(get(f, "ODBC", "#x"), "dflt");
  EXPECT_EQ(get(f, "NOT", "a"), "dflt");
  EXPECT_EQ(get(f, "S", "b"), "2");
  // The key list: a line without '=' is no key and joins no other.
  uchar list[64];
  EXPECT_EQ(wyGetPrivateProfileString(U("S"), nullptr, U("d"), list, sizeof list, U(f)), 5UL);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(list), 4), std::string("a\0b\0", 4));
  EXPECT_EQ(wyGetPrivateProfileString(nullptr, nullptr, U("d"), list, sizeof list, U(f)), 8UL);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(list), 7), std::string("ODBC\0S\0", 7));
  // A cut value reports the bytes it placed.
  uchar small[4];
  EXPECT_EQ(wyGetPrivateProfileString(U("ODBC"), U("InstallDir"), U(""), small, sizeof small, U(f)), 3UL);
  EXPECT_STREQ(reinterpret_cast<char*>(small), "/op");
  EXPECT_EQ(wyGetPrivateProfileInt(U("S"), U("b"), 9, U(f)), 2UL);
  EXPECT_EQ(wyGetPrivateProfileInt(U("S"), U("none"), 9, U(f)), 9UL);
  // A missing file gives the default, its error cleared; the Windows call
  // leaves the open's record, marked a warning.
  EXPECT_EQ(get(path("none.ini"), "S", "a"), "dflt");
  EXPECT_EQ(errors.count(), 0UL);
  EXPECT_EQ(GetPrivateProfileString("S", "a", "dd", reinterpret_cast<char*>(small), 4, path("none.ini").c_str()), 2);
  ASSERT_EQ(errors.count(), 1UL);
  EXPECT_EQ(errors.at(0)->number, 1509);
  EXPECT_TRUE(errors.at(0)->isWarning());
}

TEST_F(Profiles, GoldenWrites) {
  struct Case {
    const char* name;
    const char* section;
    const char* key;
    const char* value;
    const char* before;
    const char* after;
  } cases[] = {
      {"update in a section", "S", "a", "2", "[S]\na=1\nb=2\n\n[T]\nc=3\n", "[S]\nb=2\na=2\n\n[T]\nc=3\n"},
      {"update in ODBC", "ODBC", "a", "2", "[ODBC]\na=1\nb=2\n\n[T]\nc=3\n", "[ODBC]\na=2\nb=2\n\n[T]\nc=3\n"},
      {"new key", "S", "z", "9", "[S]\na=1\n", "[S]\na=1\nz=9\n"},
      {"missing section", "N", "k", "v", "[S]\na=1\n", "[S]\na=1\n\n[N]\nk=v\n"},
      {"delete key", "S", "a", nullptr, "[S]\na=1\nb=2\n[T]\n", "[S]\nb=2\n\n[T]\n"},
      {"delete section", "S", nullptr, nullptr, "[R]\nr=1\n[S]\na=1\n[T]\nc=3\n", "[R]\nr=1\n[T]\nc=3\n"},
      {"delete missing key", "S", "q", nullptr, "[S]\na=1\n", "[S]\na=1\n"},
  };
  for (const Case& c : cases) {
    write("g.ini", c.before, 0640);
    EXPECT_EQ(wyWritePrivateProfileString(U(c.section), c.key ? U(c.key) : nullptr, c.value ? U(c.value) : nullptr,
                                          U(path("g.ini"))),
              1)
        << c.name;
    EXPECT_EQ(read("g.ini"), c.after) << c.name;
    struct stat st;
    ASSERT_EQ(stat(path("g.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << c.name;  // a rewritten file keeps its mode
  }
  // A new file is created owner-only; values may not carry line breaks.
  EXPECT_EQ(wyWritePrivateProfileString(U("S"), U("k"), U("v"), U(path("new.ini"))), 1);
  EXPECT_EQ(read("new.ini"), "[S]\nk=v\n");
  struct stat st;
  ASSERT_EQ(stat(path("new.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(wyWritePrivateProfileString(U("S"), U("k"), U("v\n[X]\ny=1"), U(path("new.ini"))), 0);
  EXPECT_EQ(read("new.ini"), "[S]\nk=v\n");
}

// Writers of one file in several processes, each through its own cached
// image: every key written arrives.
TEST_F(Profiles, ConcurrentWritersLoseNoKey) {
  write("c.ini", "[S]\n");
  std::vector<pid_t> kids;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int j = 0; j < 25; ++j) {
        std::string key = "k" + std::to_string(i) + "_" + std::to_string(j);
        if (wyWritePrivateProfileString(U("S"), U(key), U("v"), U(path("c.ini"))) != 1) _exit(1);
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string text = read("c.ini");
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 25; ++j)
      EXPECT_NE(text.find("k" + std::to_string(i) + "_" + std::to_string(j) + "=v\n"), std::string::npos) << i << j;
}

// A link planted under the name is never followed to create a file; a file
// of another user, rewritten by root, keeps its owner, group and mode.
TEST_F(Profiles, WritesNeitherFollowLinksNorChangeOwners) {
  ErrorCapture errors;
  ASSERT_EQ(symlink(path("elsewhere.ini").c_str(), path("dangling.ini").c_str()), 0);
  EXPECT_EQ(wyWritePrivateProfileString(U("S"), U("k"), U("v"), U(path("dangling.ini"))), 0);
  EXPECT_NE(access(path("elsewhere.ini").c_str(), F_OK), 0);
  if (geteuid() != 0) return;
  write("theirs.ini", "[S]\na=1\n", 0640);
  ASSERT_EQ(chown(path("theirs.ini").c_str(), 65534, 65534), 0);
  EXPECT_EQ(wyWritePrivateProfileString(U("S"), U("b"), U("2"), U(path("theirs.ini"))), 1);
  EXPECT_EQ(read("theirs.ini"), "[S]\na=1\nb=2\n");
  struct stat st;
  ASSERT_EQ(lstat(path("theirs.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(Profiles, OneImagePerFileAndOutsideChangesAreSeen) {
  write(".odbc.ini", "[DSN]\nServer=one\n");
  WyIniFileCache* a = wyPrivateProfileInit(U(".odbc.ini"));
  WyIniFileCache* b = wyPrivateProfileInit(U("ODBC.INI"));
  std::string dotted = home_ + "/./.odbc.ini";
  WyIniFileCache* c = wyPrivateProfileInit(U(dotted));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_EQ(a->useCount, 3);
  uchar out[64];
  wyGetPrivateProfileString(U("DSN"), U("Server"), U(""), out, sizeof out, a, 1);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "one");
  // Another process rewrites the file with the same size within the second.
  pid_t child = fork();
  if (child == 0) {
    FILE* f = fopen((home_ + "/.odbc.ini").c_str(), "w");
    fputs("[DSN]\nServer=two\n", f);
    fclose(f);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  wyGetPrivateProfileString(U("DSN"), U("Server"), U(""), out, sizeof out, a, 1);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "two");
  wyPrivateProfileTerm(c);
  wyPrivateProfileTerm(b);
  wyPrivateProfileTerm(a);
  EXPECT_EQ(wyIniCacheList()->caches.count, 0UL);
}

TEST_F(Profiles, WrapperAndOdbcinstAsEmpty) {
  ErrorCapture errors;
  WyIni ini;
  uchar out[16];
  EXPECT_EQ(ini.getEntryWithLen(U("S"), U("a"), out, sizeof out, U("d")), 1UL);
  EXPECT_EQ(errors.numbers(), std::vector<unsigned long>{2717});
  write("w.ini", "[S]\na=1\n");
  ASSERT_EQ(ini.open(U(path("w.ini"))), 0);
  EXPECT_EQ(ini.writeEntry(U("S"), U("b"), U("2")), 0);
  short v = 0;
  ini.getEntry(U("S"), U("b"), &v, 7);
  EXPECT_EQ(v, 2);
  ini.deleteEntry(U("S"), U("a"));
  EXPECT_EQ(read("w.ini"), "[S]\nb=2\n");
  EXPECT_EQ(ini.close(), 0);

  // A missing .odbcinst.ini reads as empty when opened directly.
  WyIniFileCache direct;
  EXPECT_EQ(direct.bosWyIniOpen(U(".odbcinst.ini"), 0), 0);
  EXPECT_EQ(direct.bosGetProfileString(U("ODBC"), U("x"), U("d"), out, sizeof out, 1), 1UL);
}

// Writes named through links another account can set, as root: a link of
// uid 65534 to root's private directory, root's own link standing in that
// account's directory, and that account's link to root's file. None is
// followed: root's file keeps its text and nothing is made beside it.
TEST_F(Profiles, WritesGoNowhereThroughALinkAnotherAccountCanSet) {
  if (geteuid() != 0) GTEST_SKIP() << "another account's directory needs root";
  ASSERT_EQ(chmod(home_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("u").c_str(), 0755), 0);
  ASSERT_EQ(chown(path("u").c_str(), 65534, 65534), 0);
  ASSERT_EQ(mkdir(path("rootonly").c_str(), 0700), 0);
  write("rootonly/odbc.ini", "[S]\na=1\n");
  ASSERT_EQ(symlink(path("rootonly").c_str(), path("u/theirs").c_str()), 0);
  ASSERT_EQ(lchown(path("u/theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink(path("rootonly").c_str(), path("u/roots").c_str()), 0);
  ASSERT_EQ(symlink(path("rootonly/odbc.ini").c_str(), path("u/file.ini").c_str()), 0);
  ASSERT_EQ(lchown(path("u/file.ini").c_str(), 65534, 65534), 0);
  ErrorCapture errors;
  for (const char* name : {"u/theirs/odbc.ini", "u/roots/odbc.ini", "u/file.ini", "u/theirs/new.ini"}) {
    EXPECT_EQ(wyWritePrivateProfileString(U("S"), U("a"), U("2"), U(path(name))), 0) << name;
    EXPECT_EQ(WritePrivateProfileString("S", "a", "2", path(name).c_str()), 0) << name;
  }
  EXPECT_EQ(read("rootonly/odbc.ini"), "[S]\na=1\n");
  EXPECT_NE(access(path("rootonly/new.ini").c_str(), F_OK), 0);
}

}  // namespace
