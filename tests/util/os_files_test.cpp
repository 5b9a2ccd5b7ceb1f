// The file layer in a private HOME tree: well-known names and their
// overrides, the search order, mapped system errors, name parsing, temporary
// files and the open modes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/util/error_capture.h"
#include "tests/util/temp_home.h"
#include "util/base/os_layer_files.h"

namespace {

using FileLayer = TempHome;

// Drives the file layer's open, locate, parse, rename and delete calls. The fixture tests create
// files under a private home with write() and path(), mostly steer the search through environment
// variables, then check return code, descriptor, path and posted errors. PathBuf carries the names
// because several calls write their result back into the caller's buffer; a string over 1023 bytes
// is cut. Environment, current directory and descriptors belong to the whole process, so steps
// within a test build on each other and their order matters.
struct PathBuf {
  explicit PathBuf(const std::string& s) { std::snprintf(reinterpret_cast<char*>(b), sizeof b, "%s", s.c_str()); }
  uchar b[1024];
  std::string str() const { return reinterpret_cast<const char*>(b); }
};
// The pointer lives only as long as the string. A temporary, as in U(path("a")), lasts until the
// end of the full expression, which covers the call it is passed to.
const uchar* U(const std::string& s) { return reinterpret_cast<const uchar*>(s.c_str()); }

TEST_F(FileLayer, WellKnownNamesAndTheirOverrides) {
  ErrorCapture errors;
  write(".odbc.ini", "[ODBC]\n");
  for (const char* spelling : {"ODBC.INI", ".odbc.ini", "odbc.ini", ".ODBC.ini"}) {
    PathBuf p(spelling);
    int fd = -1;
    ASSERT_EQ(bosFileOpen(p.b, kBosWellKnown, &fd), 0) << spelling;
    EXPECT_GE(fd, 0);
    // The open replaced the spelling in the buffer with the full path of the file it found.
    EXPECT_EQ(p.str(), path(".odbc.ini"));
    bosFileClose(fd);
  }
  // ODBCINI names a missing file: 1509 carrying the name as passed, no file.
  setenv("ODBCINI", path("none.ini").c_str(), 1);
  {
    ErrorCapture e2;
    PathBuf p("ODBC.INI");
    // Starts at a plausible descriptor so that the -1 below must come from the failed open.
    int fd = 7;
    EXPECT_EQ(bosFileOpen(p.b, kBosWellKnown, &fd), 1);
    EXPECT_EQ(fd, -1);
    ASSERT_EQ(e2.count(), 1UL);
    EXPECT_EQ(e2.at(0)->number, 1509);
  }
  write("other.ini", "x");
  setenv("ODBCINI", path("other.ini").c_str(), 1);
  PathBuf p("ODBC.INI");
  int none = 0;
  // The override is chosen although .odbc.ini still exists in the home directory. The next block
  // shows the reverse precedence for .wylib.ini.
  EXPECT_EQ(bosFileOpen(p.b, kBosWellKnown | kBosResolveOnly, &none), 0);
  EXPECT_EQ(p.str(), path("other.ini"));

  // .wylib.ini: the home file wins over WYLIB_INI; without it the override.
  write("alt.ini", "");
  setenv("WYLIB_INI", path("alt.ini").c_str(), 1);
  PathBuf w(".wylib.ini");
  int fd = -1;
  EXPECT_EQ(bosFileOpen(w.b, kBosWellKnown | kBosResolveOnly, &fd), 0);
  EXPECT_EQ(w.str(), path("alt.ini"));
  EXPECT_EQ(fd, -1);  // resolved only
  // Created only now, because the check above needs the home file to be absent for WYLIB_INI to
  // take effect.
  write(".wylib.ini", "");
  PathBuf w2(".wylib.ini");
  EXPECT_EQ(bosFileOpen(w2.b, kBosWellKnown | kBosResolveOnly, &fd), 0);
  EXPECT_EQ(w2.str(), path(".wylib.ini"));
}

TEST_F(FileLayer, HomeFromThePasswordDatabaseWhenUnset) {
  unsetenv("HOME");
  PathBuf p("x.ini");
  int fd = -1;
  // Resolving without opening lets this pass although no x.ini need exist in the directory found.
  ASSERT_EQ(bosFileOpen(p.b, kBosHomeRelative | kBosResolveOnly, &fd), 0);
  EXPECT_EQ(p.str()[0], '/');  // never relative to the current directory
  EXPECT_NE(p.str(), "x.ini");
}

TEST_F(FileLayer, TemporaryFilesAreUnpredictableAndPrivate) {
  setenv("WY_TMPDIR", home_.c_str(), 1);
  PathBuf a(""), b("");
  int fa = -1, fb = -1;
  ASSERT_EQ(bosFileOpen(a.b, kBosTempName, &fa), 0);
  ASSERT_EQ(bosFileOpen(b.b, kBosTempName, &fb), 0);
  EXPECT_NE(a.str(), b.str());
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(a.str().rfind(home_ + "/wy", 0), 0u);
  struct stat st;
  ASSERT_EQ(stat(a.str().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(bosFileWrite(fa, 0, "abc", 3), 0);
  char buf[8];
  ulong got = 0;
  // Asks for 8 bytes from a file of 3. The count comes back in got, so a caller must look there to
  // learn how much of the buffer is filled.
  bosFileRead(fa, 0, buf, sizeof buf, &got);
  EXPECT_EQ(got, 3UL);
  bosFileClose(fa);
  bosFileClose(fb);
}

TEST_F(FileLayer, OnlyReadOnlyOpensSearchThePath) {
  ErrorCapture errors;
  mkdir(path("bin").c_str(), 0700);
  write("bin/tool.cfg", "x");
  setenv("PATH", path("bin").c_str(), 1);
  PathBuf p("tool.cfg");
  int fd = -1;
  ASSERT_EQ(bosFileOpen(p.b, kBosSearchPath, &fd), 0);
  EXPECT_EQ(p.str(), "tool.cfg");  // the search leaves the caller's buffer alone
  bosFileClose(fd);
  // The same name fails once writing is asked for, because PATH is no longer consulted and only
  // the name as given is tried.
  EXPECT_EQ(bosFileOpen(p.b, kBosSearchPath | kBosReadWrite, &fd), 1);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errors.numbers().back(), 1509UL);
}

TEST_F(FileLayer, LocateOrderAndTheSecondPass) {
  // The order matters, since mkdir does not create parents: lib must exist before lib/sub.
  for (const char* d : {"wy", "ld", "lib", "lib/sub"}) mkdir(path(d).c_str(), 0700);
  write("ld/a.so", "");
  write("wy/a.so", "");
  write("lib/up.so", "");
  setenv("WY", path("wy").c_str(), 1);
  setenv("LD_LIBRARY_PATH", path("ld").c_str(), 1);
  PathBuf found("");
  EXPECT_EQ(bosLocateFile(found.b, U("a.so"), kBosLocWy), 0);
  EXPECT_EQ(found.str(), path("wy/a.so"));
  // Without the flag the copy under WY is passed over and the one in LD_LIBRARY_PATH is found.
  // Having a.so in both places is what makes the difference visible.
  EXPECT_EQ(bosLocateFile(found.b, U("a.so"), 0), 0);  // the second pass still runs
  EXPECT_EQ(found.str(), path("ld/a.so"));
  setenv("LD_RUN_PATH", path("lib/sub").c_str(), 1);
  // up.so is not in the listed directory lib/sub but in its parent, and the result keeps the ".."
  // instead of being simplified.
  EXPECT_EQ(bosLocateFile(found.b, U("up.so"), kBosLocLibraries), 0);
  EXPECT_EQ(found.str(), path("lib/sub/../up.so"));
  EXPECT_EQ(bosLocateFile(found.b, U("none.so"), 0x3F), 1);
  // A failed search empties the buffer, so the path of the previous hit does not linger.
  EXPECT_EQ(found.str(), "");
}

TEST_F(FileLayer, TheLibrarySearchTrustsNoRelativePlace) {
  // A library planted in the current directory, in a relative search entry
  // and in the parent of a listed directory is never taken.
  char cwd[1024];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The relative entries below are resolved against the current directory, so it has to be the one
  // holding the planted files.
  ASSERT_EQ(chdir(home_.c_str()), 0);
  mkdir(path("rel").c_str(), 0700);
  mkdir(path("abs").c_str(), 0700);
  write("plant.so", "");
  write("rel/plant.so", "");
  // Holds a relative directory, the current directory and empty entries.
  setenv("WY", "rel:.::", 1);
  // The parent of abs is the home directory, which holds plant.so, so a search that also tried
  // parents would find it there.
  setenv("LD_LIBRARY_PATH", path("abs").c_str(), 1);
  PathBuf found("");
  EXPECT_EQ(bosLocateLibrary(found.b, U("plant.so"), kBosLocWy | kBosLocLibraries), 1);
  EXPECT_EQ(bosLocateFile(found.b, U("plant.so"), kBosLocWy), 0);  // the general search does take it
  // With a copy directly inside an absolute entry the same library search succeeds, so the failure
  // above was due to the places and not the name.
  write("abs/plant.so", "");
  EXPECT_EQ(bosLocateLibrary(found.b, U("plant.so"), kBosLocWy | kBosLocLibraries), 0);
  EXPECT_EQ(found.str(), path("abs/plant.so"));
  // The current directory is shared by the whole process and is restored for later tests.
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(UtilFiles, MapErrorTable) {
  struct Row {
    unsigned err;
    unsigned long number;
    bool withPath;
  } rows[] = {{EPERM, 1519, true},  {ENOENT, 1509, true},   {EBADF, 1507, false}, {EAGAIN, 1512, false},
              {ENOMEM, 1503, false}, {EACCES, 1508, true},  {EEXIST, 1520, true}, {EMFILE, 30045, false},
              {ENOSPC, 1506, true}, {EROFS, 30049, true},  {EDEADLK, 1521, true}, {ENOLCK, 1514, false},
              {EIO, 30041, false},  {EISDIR, 30041, false}};
  for (const Row& r : rows) {
    // A fresh capture for each row keeps the count at one and puts that row's error at index 0.
    ErrorCapture errors;
    bosMapError(r.err, reinterpret_cast<const uchar*>(""));
    ASSERT_EQ(errors.count(), 1UL) << r.err;
    EXPECT_EQ(errors.at(0)->number, r.number) << r.err;
  }
  ErrorCapture errors;
  // The cast gives the null pointer a type, which selects the 8-bit overload. EISDIR shares 30041
  // with EIO, so the appended text is what tells them apart.
  bosMapError(EISDIR, static_cast<const uchar*>(nullptr));
  EXPECT_NE(errors.text(0).find(std::strerror(EISDIR)), std::string::npos);  // the system's text is appended
}

TEST(UtilFiles, NameParsingAndPaths) {
  struct Case {
    const char* in;
    const char* dir;
    const char* base;
    // The extension is cut to three characters, so "text" gives "tex". A name that starts with its
    // only dot has an empty base, so ".rc" is all extension.
    const char* ext;
  } cases[] = {{"/a/b/file.text", "/a/b/", "file", "tex"}, {"name", "", "name", ""}, {"/x/.rc", "/x/", "", "rc"}};
  for (const Case& c : cases) {
    PathBuf p(c.in);
    uchar base[256], ext[8];
    // The call shortens the input buffer itself to the directory, with its trailing slash.
    ASSERT_EQ(bosParseName(p.b, base, ext, 1), 0);
    EXPECT_EQ(p.str(), c.dir);
    EXPECT_STREQ(reinterpret_cast<char*>(base), c.base);
    EXPECT_STREQ(reinterpret_cast<char*>(ext), c.ext);
  }
  ErrorCapture errors;
  PathBuf longName("/d/" + std::string(129, 'n'));
  uchar base[256], ext[8];
  EXPECT_EQ(bosParseName(longName.b, base, ext, 1), 1);
  EXPECT_EQ(errors.numbers(), std::vector<unsigned long>{1524});

  EXPECT_EQ(bosfattr(U("..")), kBosAttrDirectory);
  EXPECT_EQ(bosfattr(U("/nonexistent/x")), kBosAttrMissing);
  // Deleting a file that does not exist counts as success.
  EXPECT_EQ(bosFileDelete(U("/nonexistent/x")), 0);

  PathBuf out("");
  // The trailing blank and dot of "conf. " are dropped before the extension is added, so only one
  // dot appears.
  bospath(out.b, U("/etc"), U("conf. "), U("ini"));
  EXPECT_EQ(out.str(), "/etc/conf.ini");
  // An absolute name replaces the directory, and a name with its own extension keeps it.
  bospath(out.b, U("/etc"), U("/opt/a.b"), U("ini"));
  EXPECT_EQ(out.str(), "/opt/a.b");

  // Non-ASCII UTF-16 paths go to the file system as UTF-8; an unpaired
  // surrogate fails instead of being replaced.
  const char16_t good[] = u"/tmp/\u00e9\u4e2d";
  uchar conv[1024];
  ASSERT_EQ(wyPathFromUTF16(reinterpret_cast<const ushort*>(good), conv), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(conv), "/tmp/\xc3\xa9\xe4\xb8\xad");
  // 0xD800 is a high surrogate and must be followed by a low one from 0xDC00 to 0xDFFF. 'x' is
  // not, so no character can be formed.
  const ushort bad[] = {'/', 0xD800, 'x', 0};
  EXPECT_EQ(wyPathFromUTF16(bad, conv), 1);
  int fd = 5;
  EXPECT_EQ(bosFileOpen(bad, 0, &fd), 1);
  EXPECT_EQ(fd, -1);
}

TEST_F(FileLayer, RenameDeleteAndDescriptorZero) {
  ErrorCapture errors;
  write("a", "1");
  write("b", "2");
  // An existing target is refused, unlike with POSIX rename, which would replace it.
  EXPECT_EQ(bosrname(U(path("a")), U(path("b"))), 1);
  EXPECT_EQ(errors.numbers(), std::vector<unsigned long>{30042});
  EXPECT_EQ(bosrname(U(path("a")), U(path("c"))), 0);
  EXPECT_EQ(read("c"), "1");
  EXPECT_EQ(bosFileDelete(U(path("c"))), 0);
  EXPECT_EQ(bosfattr(U(path("c"))), kBosAttrMissing);
  chmod(path("b").c_str(), 0400);
  EXPECT_EQ(bosfattr(U(path("b"))), kBosAttrReadOnlyFile);
  EXPECT_EQ(bosftest(U(path("b"))), 1);
  // Descriptor 0 is a file like any other: opened on 0, it is read and closed.
  int saved = dup(0);
  // A new open gets the lowest free descriptor, so closing 0 makes the next one return 0. The
  // duplicate in saved keeps standard input alive.
  close(0);
  PathBuf p(path("b"));
  int fd = -1;
  ASSERT_EQ(bosFileOpen(p.b, 0, &fd), 0);
  EXPECT_EQ(fd, 0);
  char c = 0;
  ulong got = 0;
  bosFileRead(fd, 0, &c, 1, &got);
  EXPECT_EQ(c, '2');
  EXPECT_EQ(bosFileClose(fd), 0);
  // Puts standard input back on 0. It must follow the close above, which ends the test's own use
  // of that descriptor.
  dup2(saved, 0);
  close(saved);
}

}  // namespace
