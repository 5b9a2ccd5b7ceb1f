// odbc.ini reading and writing, path resolution and the file search.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/odbc/connect.h"
#include "driver/core/file_search.h"
#include "driver/core/profile_files.h"
#include "driver/core/profile_values.h"

namespace {

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/marl_profile_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ini_ = dir_ + "/odbc.ini";
  }
  void TearDown() override { (void)system(("rm -rf " + dir_).c_str()); }

  void Write(const std::string& text) { std::ofstream(ini_, std::ios::binary) << text; }
  std::string Contents() {
    std::ifstream in(ini_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string Get(const char* section, const char* key, const char* def = "dflt") {
    char buf[256];
    int n = profileGetString(section, key, def, buf, sizeof buf, ini_.c_str());
    return std::string(buf, n);
  }

  std::string dir_, ini_;
};

TEST_F(ProfileTest, ReadsValuesWithQuotesBlanksAndCase) {
  Write("; comment=x\n"
        "  [ My DSN ]  trailing\n"
        "Server =  host1  \n"
        "Q1='abc'\n"
        "Q2=\"abc\"\n"
        "Q3='abc\n"
        "Q4='\n"
        "Q5='abc\"\n"
        "Empty=\n"
        "[Other]\n"
        "Server=host2\n");
  EXPECT_EQ(Get("my dsn", "SERVER"), "host1");
  EXPECT_EQ(Get("other", "server"), "host2");
  EXPECT_EQ(Get("my dsn", "Q1"), "abc");
  EXPECT_EQ(Get("my dsn", "Q2"), "abc");
  EXPECT_EQ(Get("my dsn", "Q3"), "'abc");
  EXPECT_EQ(Get("my dsn", "Q4"), "'");
  EXPECT_EQ(Get("my dsn", "Q5"), "'abc\"");
  EXPECT_EQ(Get("my dsn", "Empty"), "");
  // A semicolon starts no comment: that line is an entry before any section.
  EXPECT_EQ(Get("my dsn", "; comment"), "dflt");
  // Missing key, section or file give the default.
  EXPECT_EQ(Get("my dsn", "nothere"), "dflt");
  EXPECT_EQ(Get("nosuch", "Server"), "dflt");
  EXPECT_EQ(Get("", "Server"), "dflt");
  unlink(ini_.c_str());
  EXPECT_EQ(Get("my dsn", "Server"), "dflt");
}

// A file copied from Windows: the CR of each CR LF line end belongs to the
// line end, as unixODBC reads it, whatever the line holds before it.
TEST_F(ProfileTest, CarriageReturnLineEndsAreNotPartOfTheLine) {
  Write("[S]\r\nKey=value\r\nQuoted='abc'\r\nBlank = b  \r\nEmpty=\r\n[ T ]\r\nX=1\r\nInner=a\rb\r\n");
  EXPECT_EQ(Get("S", "key"), "value");
  EXPECT_EQ(Get("S", "quoted"), "abc");
  EXPECT_EQ(Get("S", "blank"), "b");
  EXPECT_EQ(Get("S", "empty"), "");
  EXPECT_EQ(Get("T", "X"), "1");
  EXPECT_EQ(Get("T", "Inner"), "a\rb");
}

TEST_F(ProfileTest, BufferLimitsAndKeyLists) {
  Write("[S]\nalpha=1\nbeta=2\n[Empty]\nnot an entry\n");
  char buf[16];
  EXPECT_EQ(profileGetString("S", "alpha", "", buf, 0, ini_.c_str()), 0);
  EXPECT_EQ(profileGetString("S", "alpha", "", nullptr, 10, ini_.c_str()), 0);
  EXPECT_EQ(profileGetString("S", "beta", "", buf, 1, ini_.c_str()), 0);
  EXPECT_EQ(buf[0], '\0');

  EXPECT_EQ(profileGetString("S", nullptr, "", buf, sizeof buf, ini_.c_str()), 11);
  EXPECT_EQ(std::string(buf, 12), std::string("alpha\0beta\0\0", 12));
  // A small buffer cuts the last key and still ends the list.
  EXPECT_EQ(profileGetString("S", nullptr, "", buf, 9, ini_.c_str()), 8);
  EXPECT_EQ(std::string(buf, 9), std::string("alpha\0b\0\0", 9));
  EXPECT_EQ(profileGetString("Empty", nullptr, "", buf, sizeof buf, ini_.c_str()), 1);
  EXPECT_EQ(std::string(buf, 2), std::string("\0\0", 2));
  EXPECT_EQ(profileGetString("S", nullptr, "", buf, 1, ini_.c_str()), 0);
  // A missing section gives the default list.
  EXPECT_EQ(profileGetString("None", nullptr, "x\0yz\0", buf, sizeof buf, ini_.c_str()), 5);
  EXPECT_EQ(std::string(buf, 6), std::string("x\0yz\0\0", 6));
}

TEST_F(ProfileTest, WritesInsertReplaceAndDelete) {
  Write("[S]\na=1\nb=2\n\n[T]\nc=3\n");
  ASSERT_EQ(chmod(ini_.c_str(), 0640), 0);
  EXPECT_EQ(profileWriteString("S", "new", "v", ini_.c_str()), 1);
  EXPECT_EQ(Contents(), "[S]\na=1\nnew=v\nb=2\n\n[T]\nc=3\n");
  EXPECT_EQ(profileWriteString("s", "B", "22", ini_.c_str()), 1);
  EXPECT_EQ(Get("S", "b"), "22");
  EXPECT_EQ(profileWriteString("U", "d", "4", ini_.c_str()), 1);
  EXPECT_EQ(Contents(), "[S]\na=1\nnew=v\nb=22\n\n[T]\nc=3\n\n[U]\nd=4\n");
  // Deleting from the middle leaves no stale bytes at the end.
  EXPECT_EQ(profileWriteString("S", "new", nullptr, ini_.c_str()), 1);
  EXPECT_EQ(profileWriteString("T", nullptr, nullptr, ini_.c_str()), 1);
  EXPECT_EQ(Contents(), "[S]\na=1\nb=22\n\n\n[U]\nd=4\n");
  // Deleting what is not there changes nothing and succeeds.
  EXPECT_EQ(profileWriteString("S", "zzz", nullptr, ini_.c_str()), 1);
  EXPECT_EQ(profileWriteString("Nope", nullptr, nullptr, ini_.c_str()), 1);
  // A section without entries takes the key right after its header.
  Write("[S]\n[T]\nx=1\n");
  EXPECT_EQ(profileWriteString("S", "k", "v", ini_.c_str()), 1);
  EXPECT_EQ(Contents(), "[S]\nk=v\n[T]\nx=1\n");

  struct stat st;
  ASSERT_EQ(stat(ini_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the old mode survives the rewrite
  // No temporary files are left beside it.
  EXPECT_EQ(system(("test $(ls -A " + dir_ + " | wc -l) -eq 1").c_str()), 0);
}

TEST_F(ProfileTest, RefusesValuesThatWouldInjectLinesAndBadArguments) {
  Write("[S]\na=1\n");
  const std::string before = Contents();
  struct Case {
    const char *section, *key, *value;
  } bad[] = {
      {"S", "a", "x\nPWD=stolen"}, {"S", "a", "x\r"},      {"S", "k=v", "1"},
      {"S", "[T]", "1"},           {"S]\n[T", "a", "1"},   {"S=", "a", "1"},
      {"", "a", "1"},              {nullptr, "a", "1"},    {"S", "", "1"},
  };
  for (const Case& c : bad)
    EXPECT_EQ(profileWriteString(c.section, c.key, c.value, ini_.c_str()), 0)
        << (c.section ? c.section : "(null)") << " / " << c.key;
  EXPECT_EQ(Contents(), before);
  // Nothing to write at all is a successful flush.
  EXPECT_EQ(profileWriteString(nullptr, nullptr, nullptr, ini_.c_str()), 1);
}

TEST_F(ProfileTest, NewFileIsPrivateAndFailedWriteKeepsOldFile) {
  EXPECT_EQ(profileWriteString("DSN1", "PWD", "secret", ini_.c_str()), 1);
  struct stat st;
  ASSERT_EQ(stat(ini_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Contents(), "[DSN1]\nPWD=secret\n");

  if (geteuid() != 0) {
    // A directory we may not write: no temporary file, so no change.
    ASSERT_EQ(chmod(dir_.c_str(), 0500), 0);
    EXPECT_EQ(profileWriteString("DSN1", "PWD", "other", ini_.c_str()), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    EXPECT_EQ(Contents(), "[DSN1]\nPWD=secret\n");
  }
}

TEST_F(ProfileTest, WriteThroughSymlinkKeepsTheLink) {
  std::string target = dir_ + "/real.ini";
  std::ofstream(target) << "[S]\na=1\n";
  ASSERT_EQ(symlink(target.c_str(), ini_.c_str()), 0);
  EXPECT_EQ(profileWriteString("S", "a", "2", ini_.c_str()), 1);
  struct stat st;
  ASSERT_EQ(lstat(ini_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Get("S", "a"), "2");
}

TEST_F(ProfileTest, ConcurrentWritersLoseNoUpdate) {
  Write("[S]\n");
  std::vector<pid_t> kids;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int j = 0; j < 10; ++j) {
        std::string key = "k" + std::to_string(i) + "_" + std::to_string(j);
        if (profileWriteString("S", key.c_str(), "v", ini_.c_str()) != 1) _exit(1);
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  char buf[2048];
  int n = profileGetString("S", nullptr, "", buf, sizeof buf, ini_.c_str());
  int keys = 0;
  for (int i = 0; i < n; ++i) keys += buf[i] == '\0';
  EXPECT_EQ(keys, 40);
}

// A FIFO planted under the file's name is refused at once by the reader and
// the writer (a child that blocked would be ended by its alarm).
TEST_F(ProfileTest, FifoUnderTheNameIsRefusedWithoutBlocking) {
  ASSERT_EQ(mkfifo(ini_.c_str(), 0600), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(30);
    char buf[16];
    int got = profileGetString("S", "k", "d", buf, sizeof buf, ini_.c_str());
    int wrote = profileWriteString("S", "k", "v", ini_.c_str());
    _exit(got == 1 && buf[0] == 'd' && wrote == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "blocked on the FIFO";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = getenv(name);
    had_ = v != nullptr;
    if (had_) old_ = v;
  }
  ~EnvGuard() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_;
  std::string old_;
};

// One key of the user's odbc.ini (found through ODBCINI) written from
// UTF-16 as UTF-8, the encoding the setup library writes and the driver
// reads; an unpaired surrogate, or text that would start a new line, key or
// section, is refused and the file kept.
TEST_F(ProfileTest, WriteDsnValueWritesUtf8AndRefusesTheRest) {
  EnvGuard guard("ODBCINI");
  setenv("ODBCINI", ini_.c_str(), 1);
  Write("[dsn1]\nServer=a\n");
  const struct {
    std::u16string key, value;
    std::string written;
  } written[] = {{u"Fallback", u"caf\u00e9", "caf\xc3\xa9"}, {u"Other", u"\u0100\u20ac", "\xc4\x80\xe2\x82\xac"}};
  for (const auto& w : written) {
    EXPECT_EQ(1, WriteDsnValue("dsn1", reinterpret_cast<const SQLWCHAR*>(w.key.c_str()),
                               reinterpret_cast<const SQLWCHAR*>(w.value.c_str())));
    std::string key(w.key.begin(), w.key.end());
    EXPECT_EQ(Get("dsn1", key.c_str()), w.written);
    // Read back as the driver reads a data source, the text is the same.
    ProfileValue back = ReadProfileValue(u"dsn1", w.key, ini_.c_str());
    EXPECT_EQ(back.text, w.value);
    EXPECT_FALSE(back.valueNotUtf8);
  }
  const std::string before = Contents();
  const struct {
    std::u16string key, value;
  } refused[] = {{u"K", std::u16string{u'a', char16_t(0xD800), u'b'}}, {u"K", u"a\nServer=evil"}, {u"K=x", u"v"}, {u"", u"v"}};
  for (const auto& r : refused)
    EXPECT_EQ(0, WriteDsnValue("dsn1", reinterpret_cast<const SQLWCHAR*>(r.key.c_str()),
                               reinterpret_cast<const SQLWCHAR*>(r.value.c_str())));
  EXPECT_EQ(Contents(), before);
}

// Names and values as the driver reads a data source: UTF-8, and text that
// is not UTF-8 in the locale's code page (ISO-8859-1 in the C locale, and
// also where the locale's is UTF-8, which such text cannot be), each marked
// so. The section is found by its decoded name, ASCII letters in either
// case; the system file stands in for a section the user's file lacks.
TEST_F(ProfileTest, ReadsUtf8AndTextThatIsNotThroughTheLocale) {
  EnvGuard lcAll("LC_ALL"), odbcIni("ODBCINI"), odbcSysIni("ODBCSYSINI");
  setenv("ODBCINI", ini_.c_str(), 1);
  Write("[Caf\xc3\xa9]\nDatabase=Z\xc3\xb6" "e\nWSID=W\xf6rk\n"
        "[Lat\xe9n]\nDatabase=latin\n"
        "[Plain]\nDatabase=Caf\xe9\nName=\xe2\x82\xac\n"
        "[Cut]\nDatabase=Caf\xc3\n");
  ASSERT_EQ(mkdir((dir_ + "/sys").c_str(), 0700), 0);
  std::ofstream(dir_ + "/sys/odbc.ini", std::ios::binary) << "[Sys\xc3\xa9]\nDatabase=s\xc3\xa9\n";
  setenv("ODBCSYSINI", (dir_ + "/sys").c_str(), 1);
  const struct {
    const char* locale;
    std::u16string section, key, text;
    bool valueNotUtf8, sectionNotUtf8;
  } cases[] = {
      {"C", u"Caf\u00e9", u"Database", u"Z\u00f6e", false, false},
      {"C", u"CAF\u00e9", u"database", u"Z\u00f6e", false, false},
      {"C", u"Caf\u00e9", u"WSID", u"W\u00f6rk", true, false},
      {"C", u"Plain", u"Database", u"Caf\u00e9", true, false},
      {"C", u"Plain", u"Name", u"\u20ac", false, false},
      {"C", u"Cut", u"Database", u"Caf\u00c3", true, false},  // ends inside a character
      {"C", u"Lat\u00e9n", u"Database", u"latin", false, true},
      {"C.UTF-8", u"Plain", u"Database", u"Caf\u00e9", true, false},
      {"C.UTF-8", u"Sys\u00e9", u"Database", u"s\u00e9", false, false},
  };
  for (const auto& c : cases) {
    setenv("LC_ALL", c.locale, 1);
    std::string label(c.section.begin(), c.section.end());
    SCOPED_TRACE(std::string(c.locale) + " [" + label + "]");
    ProfileValue v = ReadProfileValue(c.section, c.key, ".odbc.ini");
    EXPECT_TRUE(v.found);
    EXPECT_EQ(v.text, c.text);
    EXPECT_EQ(v.valueNotUtf8, c.valueNotUtf8);
    EXPECT_EQ(v.sectionNotUtf8, c.sectionNotUtf8);
  }
}

TEST(ProfilePath, ResolvesThroughEnvironmentThenHome) {
  EnvGuard g1("ODBCINI"), g2("ODBCINST");
  std::string path;
  ASSERT_TRUE(marl::ResolveProfilePath("/abs/x.ini", path));
  EXPECT_EQ(path, "/abs/x.ini");
  setenv("ODBCINI", "/etc/x/odbc.ini", 1);
  setenv("ODBCINST", "/etc/x/inst.ini", 1);
  ASSERT_TRUE(marl::ResolveProfilePath(".odbc.ini", path));
  EXPECT_EQ(path, "/etc/x/odbc.ini");
  ASSERT_TRUE(marl::ResolveProfilePath("odbc.ini", path));
  EXPECT_EQ(path, "/etc/x/odbc.ini");
  ASSERT_TRUE(marl::ResolveProfilePath("odbcinst.ini", path));
  EXPECT_EQ(path, "/etc/x/inst.ini");
  // An empty variable is ignored: the real user's home directory is used,
  // whatever HOME says.
  setenv("ODBCINI", "", 1);
  ASSERT_TRUE(marl::ResolveProfilePath(".odbc.ini", path));
  EXPECT_NE(path, ".odbc.ini");
  EXPECT_EQ(path.substr(path.size() - 10), "/.odbc.ini");
  EXPECT_EQ(path[0], '/');
  // Too long a path fails the load.
  EXPECT_FALSE(marl::ResolveProfilePath(("/" + std::string(1100, 'a')).c_str(), path));
}

TEST(FileSearch, AttributesAndDirectorySearch) {
  char tmpl[] = "/tmp/marl_find_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ASSERT_EQ(mkdir((dir + "/lib").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir + "/lib/sub").c_str(), 0700), 0);
  std::ofstream(dir + "/lib/libx.so") << "x";
  std::ofstream(dir + "/lib/ro.so") << "x";
  ASSERT_EQ(chmod((dir + "/lib/ro.so").c_str(), 0444), 0);

  EXPECT_EQ(fileAttributes(".."), kFileDirectory);
  EXPECT_EQ(fileAttributes(dir.c_str()), kFileDirectory);
  EXPECT_EQ(fileAttributes((dir + "/lib/libx.so").c_str()), kFileWritable);
  if (geteuid() != 0) {
    EXPECT_EQ(fileAttributes((dir + "/lib/ro.so").c_str()), kFileReadOnly);
  }
  EXPECT_EQ(fileAttributes((dir + "/nothing").c_str()), kFileMissing);
  EXPECT_EQ(fileAttributes("/dev/null"), kFileOther);

  EnvGuard g1("WY"), g2("LD_LIBRARY_PATH"), g3("LD_LIBRARY_PATH_64");
  unsetenv("LD_LIBRARY_PATH_64");
  char result[kFindFileResultSize];
  setenv("WY", (dir + "/lib/").c_str(), 1);
  ASSERT_EQ(findFile(result, "libx.so", kFindInWyDirs), 1);
  EXPECT_EQ(std::string(result), dir + "/lib/libx.so");
  // The parent of a library-path directory is searched in the "../" form.
  unsetenv("WY");
  setenv("LD_LIBRARY_PATH", (dir + "/lib/sub").c_str(), 1);
  ASSERT_EQ(findFile(result, "libx.so", kFindInWyDirs | kFindInLibraryPath), 1);
  EXPECT_EQ(std::string(result), dir + "/lib/sub/../libx.so");
  // Not found: 0 and an empty buffer.
  result[0] = 'z';
  EXPECT_EQ(findFile(result, "no-such-lib.so", kFindInWyDirs | kFindInLibraryPath), 0);
  EXPECT_EQ(result[0], '\0');
  // A name that is itself a regular file is taken as is.
  std::string direct = dir + "/lib/libx.so";
  ASSERT_EQ(findFile(result, direct.c_str(), 0), 1);
  EXPECT_EQ(std::string(result), direct);
  (void)system(("rm -rf " + dir).c_str());
}

// The driver's profile writer as root through links another account can
// set (that account's link to root's private directory, root's own link
// standing in that account's directory, that account's link to root's
// file): none is followed, root's file keeps its text, nothing is made.
TEST_F(ProfileTest, WritesGoNowhereThroughALinkAnotherAccountCanSet) {
  if (geteuid() != 0) GTEST_SKIP() << "another account's directory needs root";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string u = dir_ + "/u", rootonly = dir_ + "/rootonly";
  ASSERT_EQ(mkdir(u.c_str(), 0755), 0);
  ASSERT_EQ(chown(u.c_str(), 65534, 65534), 0);
  ASSERT_EQ(mkdir(rootonly.c_str(), 0700), 0);
  std::ofstream(rootonly + "/odbc.ini") << "[S]\na=1\n";
  ASSERT_EQ(symlink(rootonly.c_str(), (u + "/theirs").c_str()), 0);
  ASSERT_EQ(lchown((u + "/theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink(rootonly.c_str(), (u + "/roots").c_str()), 0);
  ASSERT_EQ(symlink((rootonly + "/odbc.ini").c_str(), (u + "/file.ini").c_str()), 0);
  ASSERT_EQ(lchown((u + "/file.ini").c_str(), 65534, 65534), 0);
  for (const std::string name : {"/theirs/odbc.ini", "/roots/odbc.ini", "/file.ini", "/theirs/new.ini"})
    EXPECT_EQ(profileWriteString("S", "a", "2", (u + name).c_str()), 0) << name;
  std::ifstream in(rootonly + "/odbc.ini");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "[S]\na=1\n");
  EXPECT_NE(access((rootonly + "/new.ini").c_str(), F_OK), 0);
}

// A write changes its own line only: every other line (spacing, quotes,
// comments with trailing blanks, CR LF ends) stays byte for byte.
TEST_F(ProfileTest, AWriteLeavesEveryOtherLineAsItWas) {
  const std::string text = "; note  \r\n[S]\r\n  a = 1  \r\nq = 'x'\r\n\r\n[T]\nb=2\nc = 3 ;\n";
  Write(text);
  EXPECT_EQ(profileWriteString("T", "b", "22", ini_.c_str()), 1);
  EXPECT_EQ(Contents(), "; note  \r\n[S]\r\n  a = 1  \r\nq = 'x'\r\n\r\n[T]\nb=22\nc = 3 ;\n");
  Write(text);
  EXPECT_EQ(profileWriteString("T", "new", "v", ini_.c_str()), 1);
  EXPECT_EQ(Contents(), "; note  \r\n[S]\r\n  a = 1  \r\nq = 'x'\r\n\r\n[T]\nb=2\nnew=v\nc = 3 ;\n");
  Write(text);
  EXPECT_EQ(profileWriteString("T", nullptr, nullptr, ini_.c_str()), 1);
  EXPECT_EQ(Contents(), "; note  \r\n[S]\r\n  a = 1  \r\nq = 'x'\r\n\r\n");
}

}  // namespace
