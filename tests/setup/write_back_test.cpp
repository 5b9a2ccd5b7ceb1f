// Writing odbc.ini back through the installer as users and scripts do
// (SQLConfigDataSource -> unixODBC -> a copy of marl27s.so, and the
// stand-in dialog beside it): concurrent writers, a full disk, names with
// edge blanks, modes and links, passwords, and refusals that say why.
// After each call, every section the call did not touch is byte for byte
// as before.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "emulator_session.h"
#include "setup/backend/profile_file.h"
#include "setup/gui/stored_password.h"
#include "setup/setup_entry.h"
#include "setup_fixture.h"

namespace {

using namespace setuptest;

void* const kParent = reinterpret_cast<void*>(1);

// Sections no call below names: they must come through every save as they
// were written, comment and spacing included.
const std::string kOdbcBlock = "[ODBC]\nTrace = No\n; a comment the user wrote\n\n";
const std::string kKeep1Block = "[keep1]\nAddress = 10.0.0.1,1433\nHand=kept\n\n";
const std::string kKeep2Block = "[keep2]\nDescription = second\n";

class WriteBack : public SetupFiles {
 protected:
  void SetUp() override {
    SetupFiles::SetUp();
    std::filesystem::create_directory(Path("lib"));
    Place(MARL_SETUP_LIBRARY, "lib/marl27s.so");
    Place(MARL_SETUP_STANDIN, "lib/marl27r.so");
    WriteDriverIni("", "lib/marl27s.so");
    ForgetInstallerCache();
  }
  void TearDown() override {
    setupprofile::fileHooks() = setupprofile::defaultFileHooks();
    for (const std::string& at : mounts_) umount2(at.c_str(), MNT_DETACH);
    SetupFiles::TearDown();
  }
  // A small file system (64 KiB of tmpfs) at a new directory `at`, taken
  // away when the case ends; false, with errno, where none can be mounted.
  bool MountSmallDisk(const std::string& at, const char* options = "size=64k") {
    std::filesystem::create_directory(at);
    if (mount("tmpfs", at.c_str(), "tmpfs", 0, options) != 0) return false;
    mounts_.push_back(at);
    return true;
  }
  std::vector<std::string> mounts_;
  static BOOL Configure(WORD request, const std::vector<std::string>& entries, void* parent = nullptr) {
    const std::string attributes = Attributes(entries);
    return SQLConfigDataSource(static_cast<HWND>(parent), request, "marl27", attributes.c_str());
  }
  // The file every case starts from.
  void WriteStart(const std::string& path) {
    WriteFile(path, "[ODBC Data Sources]\nkeep1 = marl27\nkeep2 = marl27\n\n" + kOdbcBlock + kKeep1Block + kKeep2Block);
    ForgetInstallerCache();
  }
  static int Mode(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
  // Runs a call in a child as another account (uid and gid 65534): -1 when
  // the account cannot be taken, else the call's result, and the
  // installer's message.
  std::pair<int, std::string> AsNobody(const std::function<BOOL()>& call) { return Finish(StartAsNobody(call)); }
  // Starts the call in such a child; Finish waits for it. The child reads
  // the catalogs through the case's directory, as copies: the build tree
  // may lie where other accounts cannot enter (a clone in a 0700
  // directory).
  struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string failed;
  };
  Child StartAsNobody(const std::function<BOOL()>& call) {
    const std::string locale = Path("locale");
    if (std::filesystem::is_symlink(locale)) {
      std::filesystem::remove(locale);
      std::filesystem::copy(std::string(MARL_STAGE) + "/locale", locale, std::filesystem::copy_options::recursive);
      using std::filesystem::perms;
      std::filesystem::permissions(locale, perms::others_read | perms::others_exec, std::filesystem::perm_options::add);
      for (const auto& e : std::filesystem::recursive_directory_iterator(locale))
        std::filesystem::permissions(e.path(), e.is_directory() ? perms::others_read | perms::others_exec : perms::others_read,
                                     std::filesystem::perm_options::add);
    }
    // The installer's files and the case's directory are readable to it.
    chmod(SystemDir().c_str(), 0755);
    struct stat st{};
    if (stat(dir_.c_str(), &st) == 0) chmod(dir_.c_str(), (st.st_mode & 07777) | 0055);
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {-1, -1, std::strerror(errno)};
    pid_t pid = fork();
    if (pid < 0) return {-1, -1, std::strerror(errno)};
    if (pid == 0) {
      close(pipeFds[0]);
      const gid_t nobody = 65534;
      int rc = -1;
      if (setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0) {
        rc = call() ? 1 : 0;
        const std::string text = InstallerError().second;
        if (write(pipeFds[1], text.data(), text.size()) < 0) rc = 3;
      }
      _exit(rc < 0 ? 2 : rc);
    }
    close(pipeFds[1]);
    return {pid, pipeFds[0], ""};
  }
  static std::pair<int, std::string> Finish(const Child& child) {
    if (child.pid < 0) return {-1, child.failed};
    std::string said;
    char buffer[512];
    ssize_t n;
    while ((n = read(child.out, buffer, sizeof buffer)) > 0) said.append(buffer, static_cast<std::size_t>(n));
    close(child.out);
    int status = 0;
    if (waitpid(child.pid, &status, 0) != child.pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1)
      return {-1, "the child ended with status " + std::to_string(status) + ": " + said};
    return {WEXITSTATUS(status), said};
  }
  // The file as unixODBC reads it: every section (odbc.ini's own two
  // first) with its keys and values in file order.
  static Ini ReadThroughUnixOdbc(const std::string& path) {
    ForgetInstallerCache();
    std::vector<char> buffer(1 << 16);
    const auto list = [&](const char* section) {
      std::vector<std::string> names;
      const int n = SQLGetPrivateProfileString(section, nullptr, "", buffer.data(), static_cast<int>(buffer.size()),
                                               path.c_str());
      for (const char* at = buffer.data(); n > 0 && *at != 0; at += std::strlen(at) + 1) names.push_back(at);
      return names;
    };
    std::vector<std::string> sections = {"ODBC Data Sources", "ODBC"};
    for (const std::string& name : list(nullptr))
      if (name != sections[0] && name != sections[1]) sections.push_back(name);
    Ini ini;
    for (const std::string& section : sections) {
      Keys keys;
      for (const std::string& key : list(section.c_str())) {
        char value[1024] = {};
        SQLGetPrivateProfileString(section.c_str(), key.c_str(), "", value, sizeof value, path.c_str());
        keys.push_back({key, value});
      }
      ini.push_back({section, keys});
    }
    return ini;
  }
  // ConfigDSN of the case's copy of the setup library, called as a program
  // calls it itself: in unixODBC's combined mode.
  BOOL ConfigDsnDirectly(WORD request, const std::vector<std::string>& entries, void* parent = nullptr) {
    void* library = dlopen(Path("lib/marl27s.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      ADD_FAILURE() << dlerror();
      return 0;
    }
    using ConfigDsnCall = BOOL (*)(HWND, WORD, LPCSTR, LPCSTR);
    auto call = reinterpret_cast<ConfigDsnCall>(dlsym(library, "ConfigDSN"));
    if (call == nullptr) {
      ADD_FAILURE() << "no ConfigDSN";
      return 0;
    }
    SQLSetConfigMode(ODBC_BOTH_DSN);
    const std::string attributes = Attributes(entries);
    return call(static_cast<HWND>(parent), request, "marl27", attributes.c_str());
  }
  // A data source's keys as a program reads them in unixODBC's combined
  // mode: the user's file, then the system file.
  static Keys CombinedKeys(const std::string& section) {
    ForgetInstallerCache();
    SQLSetConfigMode(ODBC_BOTH_DSN);
    std::vector<char> buffer(1 << 16);
    const int n = SQLGetPrivateProfileString(section.c_str(), nullptr, "", buffer.data(),
                                             static_cast<int>(buffer.size()), "odbc.ini");
    Keys keys;
    for (const char* at = buffer.data(); n > 0 && *at != 0; at += std::strlen(at) + 1) {
      char value[1024] = {};
      SQLGetPrivateProfileString(section.c_str(), at, "", value, sizeof value, "odbc.ini");
      keys.push_back({at, value});
    }
    return keys;
  }
  // isql on the data source: logs in and runs one statement.
  static std::string Isql(const std::string& dsn, int* status) {
    const char* preload = std::getenv("MARL_CLIENT_PRELOAD");
    const std::string sanitizer =
        preload != nullptr ? std::string("LD_PRELOAD='") + preload + "' ASAN_OPTIONS=detect_leaks=0 " : "";
    return RunCommand("echo 'select 1' | env " + sanitizer + "isql -b " + dsn + " sa pw", status);
  }
  static int Count(const Ini& ini, const std::string& name) {
    int n = 0;
    for (const auto& s : ini) n += strcasecmp(s.first.c_str(), name.c_str()) == 0;
    return n;
  }
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Decoded(const std::string& stored) {
  unsigned char* plain = nullptr;
  if (getDehexifiedDecryptedValue(reinterpret_cast<const unsigned char*>(stored.c_str()), &plain) != 0) return "?";
  std::string out = plain != nullptr ? reinterpret_cast<char*>(plain) : "";
  freeDecodedValue(plain);
  return out;
}

// ---- many writers at once ----

// Silent writers, dialog saves and pooling writes at once. Each writer
// has a driver of its own in odbcinst.ini; each round adds a data source
// (silently, with a code page), changes it (silently, with pooling keys
// for its driver), renames it through the dialog (whose code page field is
// empty: the key leaves in the same save) and, every other round, removes
// it. Nothing a call answered TRUE for may be lost, and every line no call
// names (sections, comments, spacing) stays as it was, in both files.
TEST_F(WriteBack, ConcurrentWritersLoseNothing) {
  constexpr int kWriters = 4, kRounds = 6;
  // Many sections no call names, each with a comment.
  std::string untouched;
  for (int i = 0; i < 300; ++i)
    untouched += "[u" + std::to_string(i) + "]\n; kept " + std::to_string(i) + "\nAddress = h" + std::to_string(i) +
                 ",1433\n\n";
  WriteFile(UserIni(), "[ODBC Data Sources]\nkeep1 = marl27\nkeep2 = marl27\n\n" + kOdbcBlock + kKeep1Block +
                           untouched + kKeep2Block);
  // odbcinst.ini: the drivers, a comment and another driver's section.
  const std::string driverHead = "# drivers of this machine\n[other]\nDriver = /opt/other.so\n; its note\n\n";
  std::string drivers = driverHead;
  const auto driverBlock = [&](int c) {
    return "[drv" + std::to_string(c) + "]\nDescription = writer " + std::to_string(c) +
           "\nDriver = " MARL_DRIVER_LIBRARY "\nSetup = " + Path("lib/marl27s.so") + "\n";
  };
  for (int c = 0; c < kWriters; ++c) drivers += driverBlock(c) + "\n";
  WriteFile(OdbcInstIni(), drivers);
  ForgetInstallerCache();

  const auto configure = [](WORD request, const std::string& driver, const std::vector<std::string>& entries,
                            void* parent = nullptr) {
    const std::string attributes = Attributes(entries);
    return SQLConfigDataSource(static_cast<HWND>(parent), request, driver.c_str(), attributes.c_str());
  };
  std::vector<pid_t> children;
  for (int c = 0; c < kWriters; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      auto check = [&](bool ok, const std::string& what) {
        if (ok) return;
        ++failures;
        std::fprintf(stderr, "writer %d: %s failed: %s\n", c, what.c_str(), InstallerError().second.c_str());
      };
      const std::string driver = "drv" + std::to_string(c);
      setenv("MARL_SETUP_ANSWER", "ok", 1);
      setenv("MARL_SETUP_DROP", "IANAAppCodePage", 1);
      unsetenv("MARL_SETUP_SEEN");
      for (int r = 0; r < kRounds; ++r) {
        const std::string p = "p" + std::to_string(c) + "_" + std::to_string(r);
        const std::string q = "q" + std::to_string(c) + "_" + std::to_string(r);
        check(configure(ODBC_ADD_DSN, driver,
                        {"DSN=" + p, "Description=by " + std::to_string(c),
                         "Address=10.0." + std::to_string(c) + "." + std::to_string(r), "IANAAppCodePage=106"}),
              "add " + p);
        check(configure(ODBC_CONFIG_DSN, driver,
                        {"DSN=" + p, "Database=db" + std::to_string(r), "MaxPoolSize=" + std::to_string(r + 1),
                         "Pooling=Yes"}),
              "change " + p);
        setenv("MARL_SETUP_NEWNAME", q.c_str(), 1);
        check(configure(ODBC_CONFIG_DSN, driver, {"DSN=" + p, "Description=by " + std::to_string(c)}, kParent),
              "rename " + p);
        unsetenv("MARL_SETUP_NEWNAME");
        if (r % 2 == 1) check(configure(ODBC_REMOVE_DSN, driver, {"DSN=" + q}), "remove " + q);
      }
      _exit(failures);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << pid << " status " << status;
  }
  const std::string text = ReadFile(UserIni());
  for (const std::string& block : {kOdbcBlock, kKeep1Block + untouched, kKeep2Block})
    EXPECT_TRUE(Contains(text, block)) << text;
  Ini ini = ParseIni(UserIni());
  for (const char* keep : {"keep1", "keep2"}) EXPECT_NE(Value(ini, "ODBC Data Sources", keep), nullptr) << keep;
  int sections = 0;
  for (int c = 0; c < kWriters; ++c)
    for (int r = 0; r < kRounds; ++r) {
      const std::string p = "p" + std::to_string(c) + "_" + std::to_string(r);
      const std::string q = "q" + std::to_string(c) + "_" + std::to_string(r);
      EXPECT_EQ(Count(ini, p), 0) << p;
      EXPECT_EQ(Value(ini, "ODBC Data Sources", p), nullptr) << p;
      if (r % 2 == 1) {
        EXPECT_EQ(Count(ini, q), 0) << q;
        EXPECT_EQ(Value(ini, "ODBC Data Sources", q), nullptr) << q;
        continue;
      }
      ++sections;
      ASSERT_EQ(Count(ini, q), 1) << q << "\n" << text;
      // A new data source names the driver it was added for.
      EXPECT_EQ(*Section(ini, q), (Keys{{"Description", "by " + std::to_string(c)},
                                       {"Address", "10.0." + std::to_string(c) + "." + std::to_string(r)},
                                       {"Driver", "drv" + std::to_string(c)},
                                       {"Database", "db" + std::to_string(r)}}))
          << q;
      ASSERT_NE(Value(ini, "ODBC Data Sources", q), nullptr) << q;
      EXPECT_EQ(*Value(ini, "ODBC Data Sources", q), "drv" + std::to_string(c));
    }
  EXPECT_EQ(static_cast<int>(ini.size()), 4 + 300 + sections) << text;

  // Each driver's section: its own lines as they were, then its pooling
  // keys as its writer left them; the rest of the file as it was.
  const std::string after = ReadFile(OdbcInstIni());
  EXPECT_EQ(after.compare(0, driverHead.size(), driverHead), 0) << after;
  for (int c = 0; c < kWriters; ++c)
    EXPECT_TRUE(Contains(after, driverBlock(c) + "MaxPoolSize=" + std::to_string(kRounds) + "\nPooling=Yes\n\n"))
        << after;
  EXPECT_EQ(ParseIni(OdbcInstIni()).size(), 1u + kWriters) << after;
}

// ---- a full disk ----

TEST_F(WriteBack, AFullDiskLeavesTheFileWholeAndSaysSo) {
  const std::string disk = Path("disk");
  if (!MountSmallDisk(disk)) GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  const std::string ini = disk + "/odbc.ini";
  setenv("ODBCINI", ini.c_str(), 1);
  WriteStart(ini);
  const std::string before = ReadFile(ini);
  // Fill the disk to its last byte.
  {
    int fd = open((disk + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    std::string chunk(4096, 'x');
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    while (write(fd, "x", 1) > 0) {
    }
    close(fd);
  }
  const struct {
    const char* label;
    WORD request;
    std::vector<std::string> entries;
  } cases[] = {
      // More than the page the file's last bytes share with free room.
      {"add", ODBC_ADD_DSN, {"DSN=new1", "Address=10.1.1.1,1433", "Description=added on a full disk",
                             "K1=" + std::string(900, '1'), "K2=" + std::string(900, '2'), "K3=" + std::string(900, '3'),
                             "K4=" + std::string(900, '4'), "K5=" + std::string(900, '5')}},
      {"change", ODBC_CONFIG_DSN, {"DSN=keep2", "Database=master"}},
      {"remove", ODBC_REMOVE_DSN, {"DSN=keep1"}},
  };
  for (bool inPlace : {false, true}) {
    // In place is how a file is rewritten where its directory may not be
    // written; that switch reaches this program's own build of the entry
    // points, not the copy unixODBC loads.
    setupprofile::fileHooks().inPlace = inPlace;
    for (const auto& c : cases) {
      // In place, an edit that fits the blocks the file holds is written.
      if (inPlace && c.request != ODBC_ADD_DSN) continue;
      const std::string attributes = Attributes(c.entries);
      const int rc = inPlace ? commonConfigDSN(nullptr, c.request, "marl27", attributes.c_str(), 0, nullptr, "marl27s")
                             : Configure(c.request, c.entries);
      EXPECT_EQ(rc, 0) << c.label << (inPlace ? " in place" : "");
      auto [code, text] = InstallerError();
      EXPECT_TRUE(Contains(text, "No space left on device")) << c.label << ": " << text;
      EXPECT_TRUE(Contains(text, ini)) << text;
      EXPECT_EQ(ReadFile(ini), before) << c.label << (inPlace ? " in place" : "");
    }
  }
  setupprofile::fileHooks().inPlace = false;
  std::filesystem::remove(disk + "/filler");
  ASSERT_TRUE(Configure(ODBC_ADD_DSN, cases[0].entries)) << InstallerError().second;
  const std::string after = ReadFile(ini);
  for (const std::string& block : {kOdbcBlock, kKeep1Block, kKeep2Block}) EXPECT_TRUE(Contains(after, block)) << after;
  EXPECT_EQ(*Value(ParseIni(ini), "new1", "Address"), "10.1.1.1,1433");
}

// A file system without a free inode: a save that needs a new file says
// that the file was not changed; one in place needs none and is written.
TEST_F(WriteBack, NoFreeInodeNamesTheFileAndLeavesSavingInPlace) {
  const std::string disk = Path("disk");
  if (!MountSmallDisk(disk, "size=64k,nr_inodes=16"))
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  const std::string ini = disk + "/odbc.ini";
  setenv("ODBCINI", ini.c_str(), 1);
  WriteStart(ini);
  for (int i = 0;; ++i) {
    int fd = open((disk + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) {
      ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
      break;
    }
    close(fd);
  }
  const std::string before = ReadFile(ini);
  EXPECT_FALSE(Configure(ODBC_CONFIG_DSN, {"DSN=keep2", "Database=master"}));
  const std::string text = InstallerError().second;
  EXPECT_TRUE(Contains(text, ini + " was not changed: No space left on device")) << text;
  EXPECT_EQ(ReadFile(ini), before);
  // In place (where the directory may not be written): this program's own
  // build of the entry points.
  setupprofile::fileHooks().inPlace = true;
  const std::string attributes = Attributes({"DSN=keep2", "Database=master"});
  EXPECT_TRUE(commonConfigDSN(nullptr, ODBC_CONFIG_DSN, "marl27", attributes.c_str(), 0, nullptr, "marl27s"))
      << InstallerError().second;
  const Ini after = ParseIni(ini);
  const std::string* database = Value(after, "keep2", "Database");
  ASSERT_NE(database, nullptr) << ReadFile(ini);
  EXPECT_EQ(*database, "master");
}

// ---- a save changes only what it was asked to change ----

// Data sources as odbcinst -i -s and hands write them. A change naming
// only the data source (as the installer's Configure does, and the dialog's
// OK without edits) leaves the file byte for byte; a change of one key
// writes that key alone, in the file's line end; "Driver" stays as it
// stands and no [ODBC Data Sources] entry is added; a new data source
// names the driver it was added for.
TEST_F(WriteBack, ASaveWritesOnlyWhatChanged) {
  const std::string longDescription(1515, 'd');
  const struct {
    const char* label;
    std::string text;
    std::vector<std::string> change;  // the entries after "DSN=d1"
    std::string after;                // empty: as before
  } cases[] = {
      {"odbcinst -i -s", "[d1]\nDriver=marl27\nAddress=x,1\n", {}, ""},
      {"hand-written", "[d1]\nDriver = marl27\nQuotedID = yes\nLoadBalancing=1\nSnapshotSerializable=maybe\n"
                       "Description = " + longDescription + "\nAddress = x,1   \n", {}, ""},
      {"a key the file holds as it is", "[d1]\nDriver = marl27\nAddress = x,1   \n", {"Address=x,1"}, ""},
      {"one key", "[d1]\nDriver = marl27\nAddress = x,1\n", {"Database=db"},
       "[d1]\nDriver = marl27\nAddress = x,1\nDatabase=db\n"},
      {"one key in a CRLF file", "[d1]\r\nDriver = marl27\r\nAddress = x,1\r\n", {"Database=db"},
       "[d1]\r\nDriver = marl27\r\nAddress = x,1\r\nDatabase=db\r\n"},
      {"registered, with a byte-order mark", "\xEF\xBB\xBF[ODBC Data Sources]\nd1 = marl27\n\n[d1]\nDriver = marl27\n",
       {"Database=db"}, "\xEF\xBB\xBF[ODBC Data Sources]\nd1 = marl27\n\n[d1]\nDriver = marl27\nDatabase=db\n"},
  };
  for (const auto& c : cases) {
    for (const bool dialog : {false, true}) {
      WriteFile(UserIni(), c.text);
      ForgetInstallerCache();
      std::vector<std::string> entries = {"DSN=d1"};
      entries.insert(entries.end(), c.change.begin(), c.change.end());
      if (dialog) setenv("MARL_SETUP_ANSWER", "ok", 1);
      EXPECT_TRUE(Configure(ODBC_CONFIG_DSN, entries, dialog ? kParent : nullptr))
          << c.label << ": " << InstallerError().second;
      unsetenv("MARL_SETUP_ANSWER");
      EXPECT_EQ(ReadFile(UserIni()), c.after.empty() ? c.text : c.after) << c.label << (dialog ? " (dialog)" : "");
    }
  }

  // A new data source names the driver it was added for, as unixODBC's
  // own writer does, and is registered.
  WriteFile(UserIni(), "");
  ForgetInstallerCache();
  ASSERT_TRUE(Configure(ODBC_ADD_DSN, {"DSN=n1", "Address=a"})) << InstallerError().second;
  EXPECT_EQ(ReadFile(UserIni()), "[ODBC Data Sources]\nn1=marl27\n\n[n1]\nAddress=a\nDriver=marl27\n\n");
  // New sections in a CR LF file.
  WriteFile(UserIni(), "[d0]\r\nDriver = marl27\r\n");
  ForgetInstallerCache();
  ASSERT_TRUE(Configure(ODBC_ADD_DSN, {"DSN=n1", "Address=a"})) << InstallerError().second;
  EXPECT_EQ(ReadFile(UserIni()), "[d0]\r\nDriver = marl27\r\n\r\n[ODBC Data Sources]\r\nn1=marl27\r\n\r\n"
                                 "[n1]\r\nAddress=a\r\nDriver=marl27\r\n\r\n");
  // A file that starts with a byte-order mark keeps its one list of data
  // sources.
  WriteFile(UserIni(), "\xEF\xBB\xBF[ODBC Data Sources]\nd0 = marl27\n\n[d0]\nDriver = marl27\n");
  ForgetInstallerCache();
  ASSERT_TRUE(Configure(ODBC_ADD_DSN, {"DSN=n2", "Address=a"})) << InstallerError().second;
  EXPECT_EQ(ReadFile(UserIni()), "\xEF\xBB\xBF[ODBC Data Sources]\nd0 = marl27\nn2=marl27\n\n[d0]\nDriver = marl27\n\n"
                                 "[n2]\nAddress=a\nDriver=marl27\n\n");
  WriteFile(UserIni(), "[ODBC Data Sources]\nn1=marl27\n\n[n1]\nAddress=a\nDriver=marl27\n");
  ForgetInstallerCache();
  // A second name in one call is refused, not written as a key.
  EXPECT_FALSE(Configure(ODBC_CONFIG_DSN, {"DSN=n1", "dsn=n2", "Address=b"}));
  EXPECT_TRUE(Contains(InstallerError().second, "DSN is not acceptable"));
  EXPECT_EQ(*Value(ParseIni(UserIni()), "n1", "Address"), "a");
}

// Files whose lines are indented, as hand-written and generated files
// often are (unixODBC reads a line from its first non-blank byte): each
// save changes what it names and nothing else, as unixODBC reads the file
// before and after, and a line it rewrites keeps its own indentation.
TEST_F(WriteBack, IndentedLinesAreReadAsUnixOdbcReadsThem) {
  const auto set = [](Ini& ini, const std::string& section, const std::string& key, const std::string& value) {
    for (auto& [name, keys] : ini) {
      if (name != section) continue;
      for (auto& [k, v] : keys)
        if (k == key) {
          v = value;
          return;
        }
      keys.push_back({key, value});
    }
  };
  const auto drop = [](Ini& ini, const std::string& section) {
    std::erase_if(ini, [&](const auto& s) { return s.first == section; });
    for (auto& [name, keys] : ini)
      if (name == "ODBC Data Sources") std::erase_if(keys, [&](const auto& k) { return k.first == section; });
  };
  const struct {
    const char* label;
    WORD request;
    std::vector<std::string> entries;
    const char* newName;  // through the dialog's OK when set
    const char* edit;     // typed into the dialog
    std::function<void(Ini&)> expect;  // what the save changes, as unixODBC reads it
  } saves[] = {
      {"change d1", ODBC_CONFIG_DSN, {"DSN=d1", "Address=new,2"}, nullptr, nullptr,
       [&](Ini& ini) { set(ini, "d1", "Address", "new,2"); }},
      {"remove d1", ODBC_REMOVE_DSN, {"DSN=d1"}, nullptr, nullptr, [&](Ini& ini) { drop(ini, "d1"); }},
      {"remove d2", ODBC_REMOVE_DSN, {"DSN=d2"}, nullptr, nullptr, [&](Ini& ini) { drop(ini, "d2"); }},
      {"remove d3", ODBC_REMOVE_DSN, {"DSN=d3"}, nullptr, nullptr, [&](Ini& ini) { drop(ini, "d3"); }},
      {"rename d2", ODBC_CONFIG_DSN, {"DSN=d2"}, "d2x", nullptr,
       [&](Ini& ini) {
         Keys moved;
         for (auto& [name, keys] : ini) {
           if (name == "d2") moved = keys;
           if (name == "ODBC Data Sources")
             for (auto& k : keys)
               if (k.first == "d2") k.first = "d2x";
         }
         std::erase_if(ini, [](const auto& s) { return s.first == "d2"; });
         ini.push_back({"d2x", moved});
       }},
      {"the dialog's OK", ODBC_CONFIG_DSN, {"DSN=d1"}, "d1", "Database=typed",
       [&](Ini& ini) { set(ini, "d1", "Database", "typed"); }},
  };
  const struct {
    const char* label;
    std::string text;
    std::vector<std::string> lines;  // a line each save leaves, as written (empty: none)
  } files[] = {
      {"indented",
       "[ODBC Data Sources]\n  d1 = marl27\n  d2 = marl27\n  d3 = marl27\n\n  [ODBC]\n  Trace = No\n\n"
       "  [d1]\n  Driver = marl27\n  Address = a1,1\n  Database = d1db\n    ; a note\n"
       "  [d2]\n  Driver = marl27\n  Database = d2db\n  UID = d2user\n\n"
       "  [d3]\n  Driver = marl27\n  Address = a3,1\n  Database = d3db\n",
       {"\n  Address = new,2\n", "", "", "", "\n  d2x = marl27\n", "\n  Database = typed\n"}},
      {"mixed, tabs and CR LF",
       "[ODBC Data Sources]\r\nd1 = marl27\r\n\td2 = marl27\r\n  d3 = marl27\r\n\r\n"
       "[d1]\r\nDriver=marl27\r\n\tDatabase = d1db\r\n  [d3]\r\nAddress = a3,1\r\n\tDatabase = d3db\r\n"
       "\t# d3's note\r\nUID = d3user\r\n"
       "[d2]\r\n  Database = d2db\r\n\tUID = d2user\r\nDriver = marl27\r\n",
       {"", "", "", "", "\n\td2x = marl27\r\n", "\n\tDatabase = typed\r\n"}},
  };
  for (const auto& file : files) {
    for (std::size_t i = 0; i < std::size(saves); ++i) {
      const auto& save = saves[i];
      const std::string label = std::string(file.label) + ", " + save.label;
      WriteFile(UserIni(), file.text);
      Ini expected = ReadThroughUnixOdbc(UserIni());
      ASSERT_EQ(Count(expected, "d3"), 1) << label;
      save.expect(expected);
      if (save.newName != nullptr) {
        setenv("MARL_SETUP_ANSWER", "ok", 1);
        setenv("MARL_SETUP_NEWNAME", save.newName, 1);
        if (save.edit != nullptr) setenv("MARL_SETUP_EDIT", save.edit, 1);
      }
      EXPECT_TRUE(Configure(save.request, save.entries, save.newName != nullptr ? kParent : nullptr))
          << label << ": " << InstallerError().second;
      for (const char* v : {"MARL_SETUP_ANSWER", "MARL_SETUP_NEWNAME", "MARL_SETUP_EDIT"}) unsetenv(v);
      const std::string text = ReadFile(UserIni());
      EXPECT_EQ(ReadThroughUnixOdbc(UserIni()), expected) << label << "\n" << text;
      if (!file.lines[i].empty()) {
        EXPECT_TRUE(Contains(text, file.lines[i])) << label << "\n" << text;
      }
    }
  }
}

// ---- names with blanks at the ends, and refusals that say why ----

TEST_F(WriteBack, RefusalsSayWhyAndLeaveTheFileAlone) {
  WriteStart(UserIni());
  const std::string before = ReadFile(UserIni());
  const struct {
    WORD request;
    std::vector<std::string> entries;
    DWORD code;
    std::string says;
  } cases[] = {
      {ODBC_ADD_DSN, {"DSN=keep1 ", "Description=d"}, ODBC_ERROR_INVALID_DSN,
       "the name keep1 is taken by another data source"},
      {ODBC_ADD_DSN, {"DSN=keep1", "Description=d"}, ODBC_ERROR_INVALID_DSN, "the name keep1 is taken"},
      {ODBC_ADD_DSN, {"DSN=ODBC", "Description=d"}, ODBC_ERROR_INVALID_DSN,
       "ODBC is a section name that odbc.ini keeps for itself"},
      {ODBC_ADD_DSN, {"DSN= ODBC", "Description=d"}, ODBC_ERROR_INVALID_DSN, "ODBC is a section name"},
      {ODBC_ADD_DSN, {"DSN=ODBC Data Sources ", "Description=d"}, ODBC_ERROR_INVALID_DSN,
       "ODBC Data Sources is a section name"},
      {ODBC_ADD_DSN, {"DSN=   ", "Description=d"}, ODBC_ERROR_INVALID_DSN, "it needs a name"},
      {ODBC_ADD_DSN, {"DSN=a@b", "Description=d"}, ODBC_ERROR_INVALID_DSN, "! @ \\ and no control"},
      {ODBC_REMOVE_DSN, {"DSN=missing"}, ODBC_ERROR_INVALID_DSN, "There is no data source missing in " + UserIni()},
      {ODBC_REMOVE_DSN, {"DSN=ODBC"}, ODBC_ERROR_INVALID_DSN, "ODBC is a section name"},
      // A change is of a data source that exists.
      {ODBC_CONFIG_DSN, {"DSN=ghost", "Address=a"}, ODBC_ERROR_REQUEST_FAILED,
       "The data source was not changed: there is no data source ghost in " + UserIni() + " to change"},
      {ODBC_CONFIG_DSN, {"DSN=keep2", "Description=caf\xE9"}, ODBC_ERROR_INVALID_KEYWORD_VALUE,
       "Description is not valid UTF-8 text"},
      {ODBC_CONFIG_DSN, {"DSN=keep2", "#Note=x"}, ODBC_ERROR_INVALID_KEYWORD_VALUE, "#Note is not acceptable"},
      // The stored form is a password key's alone.
      {ODBC_CONFIG_DSN, {"DSN=keep2", "Address=\xFF" "0A1B"}, ODBC_ERROR_INVALID_KEYWORD_VALUE,
       "Address is not valid UTF-8 text"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Configure(c.request, c.entries)) << c.entries[0];
    auto [code, text] = InstallerError();
    EXPECT_EQ(code, c.code) << c.entries[0] << ": " << text;
    EXPECT_TRUE(Contains(text, c.says)) << c.entries[0] << ": " << text;
    EXPECT_FALSE(Contains(text, "\\\\")) << text;
    EXPECT_EQ(ReadFile(UserIni()), before) << c.entries[0];
  }
  // The dialog's OK for a data source that does not exist; a change where
  // there is no file at all makes none.
  setenv("MARL_SETUP_ANSWER", "ok", 1);
  EXPECT_FALSE(Configure(ODBC_CONFIG_DSN, {"DSN=ghost", "Address=a"}, kParent));
  unsetenv("MARL_SETUP_ANSWER");
  const std::string seen = ReadFile(Seen());
  EXPECT_TRUE(Contains(seen, "saved=0\nerror ") &&
              (Contains(seen, "7466") || Contains(seen, "there is no data source ghost")))
      << seen;
  EXPECT_EQ(ReadFile(UserIni()), before);
  std::filesystem::remove(UserIni());
  EXPECT_FALSE(Configure(ODBC_CONFIG_DSN, {"DSN=ghost", "Address=a"}));
  EXPECT_EQ(InstallerError().first, static_cast<DWORD>(ODBC_ERROR_REQUEST_FAILED));
  EXPECT_FALSE(Exists(UserIni()));
}

TEST_F(WriteBack, NamesAreTrimmedAsUnixOdbcTrimsThem) {
  const struct {
    const char* label;
    WORD request;
    std::vector<std::string> entries;
    const char* newName;  // through the dialog when set
    std::vector<std::pair<std::string, std::string>> expect;  // keep1's keys afterwards, none: gone
  } cases[] = {
      // keep1 names no driver: the save names the one it was made for.
      {"silent change of 'keep1 '", ODBC_CONFIG_DSN, {"DSN=keep1 ", "Database=x"}, nullptr,
       {{"Address", "10.0.0.1,1433"}, {"Hand", "kept"}, {"Database", "x"}, {"Driver", "marl27"}}},
      {"dialog save of 'keep1 '", ODBC_CONFIG_DSN, {"DSN=keep1", "Description=d"}, "keep1 ",
       {{"Address", "10.0.0.1,1433"}, {"Hand", "kept"}, {"Description", "d"}, {"Driver", "marl27"}}},
      {"silent remove of ' keep1 '", ODBC_REMOVE_DSN, {"DSN= keep1 "}, nullptr, {}},
  };
  for (const auto& c : cases) {
    WriteStart(UserIni());
    if (c.newName != nullptr) {
      setenv("MARL_SETUP_ANSWER", "ok", 1);
      setenv("MARL_SETUP_NEWNAME", c.newName, 1);
    }
    EXPECT_TRUE(Configure(c.request, c.entries, c.newName != nullptr ? kParent : nullptr))
        << c.label << ": " << InstallerError().second << ReadFile(Seen());
    unsetenv("MARL_SETUP_NEWNAME");
    const std::string text = ReadFile(UserIni());
    for (const std::string& block : {kOdbcBlock, kKeep2Block}) EXPECT_TRUE(Contains(text, block)) << c.label << "\n" << text;
    Ini ini = ParseIni(UserIni());
    if (c.expect.empty()) {
      EXPECT_EQ(Count(ini, "keep1"), 0) << c.label << "\n" << text;
      EXPECT_EQ(Value(ini, "ODBC Data Sources", "keep1"), nullptr) << c.label;
    } else {
      ASSERT_EQ(Count(ini, "keep1"), 1) << c.label << "\n" << text;
      EXPECT_EQ(*Section(ini, "keep1"), Keys(c.expect.begin(), c.expect.end())) << c.label;
    }
    for (const auto& s : ini) EXPECT_EQ(s.first, Trim(s.first)) << c.label;
  }
}

TEST_F(WriteBack, TheDataSourceListGoesWithItsLastEntry) {
  WriteFile(UserIni(), "[ODBC Data Sources]\nonly = marl27\n\n" + kOdbcBlock + "[only]\nAddress = x\n");
  ForgetInstallerCache();
  ASSERT_TRUE(Configure(ODBC_REMOVE_DSN, {"DSN=only"})) << InstallerError().second;
  EXPECT_EQ(ReadFile(UserIni()), kOdbcBlock);
}

// unixODBC's combined mode (a program that calls the setup library's
// ConfigDSN itself; SQLConfigDataSource picks the user's or the system
// file) reads the user's file, then the system file: a data source only
// the system file holds, changed through ConfigDSN or the dialog's OK
// (which lists only what changed), keeps every key it had and still
// connects. The save goes into the system file where this account may
// write it; elsewhere the whole section is copied into the user's file
// first.
TEST_F(WriteBack, AChangeOfASystemDataSourceKeepsEveryKey) {
  marl::test::Emulator emu(std::vector<std::string>{});
  const std::string system = "[ODBC Data Sources]\nsysdsn = marl27\n\n[sysdsn]\nDriver = marl27\nDescription = old\n"
                             "Address = " + emu.Address() + "\nDatabase = master\nUID = sa\nHand = kept\n";
  const std::string user = "[ODBC Data Sources]\nkeep1 = marl27\n\n" + kKeep1Block;
  const Keys had = {{"Driver", "marl27"}, {"Description", "old"}, {"Address", emu.Address()},
                    {"Database", "master"}, {"UID", "sa"}, {"Hand", "kept"}};
  const bool root = geteuid() == 0;
  for (const bool systemWritable : {true, false}) {
    for (const bool dialog : {false, true}) {
      const std::string label = std::string(dialog ? "the dialog's OK" : "ConfigDSN") +
                                (systemWritable ? ", system file writable" : ", system file read-only");
      chmod(SystemIni().c_str(), 0644);
      WriteFile(SystemIni(), system);
      WriteFile(UserIni(), user);
      // Root may write any file: another account is the one that may not.
      const bool asNobody = !systemWritable && root;
      if (!systemWritable) {
        ASSERT_EQ(chmod(SystemIni().c_str(), 0444), 0);
      }
      if (asNobody) {
        ASSERT_EQ(chown(UserIni().c_str(), 65534, 65534), 0);
      }
      ForgetInstallerCache();
      if (dialog) setenv("MARL_SETUP_ANSWER", "ok", 1);
      const auto save = [&] {
        return dialog ? ConfigDsnDirectly(ODBC_CONFIG_DSN, {"DSN=sysdsn"}, kParent)
                      : ConfigDsnDirectly(ODBC_CONFIG_DSN, {"DSN=sysdsn", "Description=changed"});
      };
      const auto [rc, said] = asNobody ? AsNobody(save) : std::pair<int, std::string>(save(), InstallerError().second);
      unsetenv("MARL_SETUP_ANSWER");
      EXPECT_EQ(rc, 1) << label << ": " << said;
      Keys expected = had;
      if (!dialog) expected[1].second = "changed";
      const std::string files = "\nuser file:\n" + ReadFile(UserIni()) + "system file:\n" + ReadFile(SystemIni());
      EXPECT_EQ(CombinedKeys("sysdsn"), expected) << label << files;
      int status = 0;
      const std::string out = Isql("sysdsn", &status);
      EXPECT_EQ(status, 0) << label << ": " << out << files;
      if (systemWritable) {
        EXPECT_EQ(ReadFile(UserIni()), user) << label;
      } else {
        EXPECT_EQ(ReadFile(SystemIni()), system) << label;
        EXPECT_TRUE(Contains(ReadFile(UserIni()), kKeep1Block)) << label << files;
      }
    }
  }
  // A rename cannot take the data source out of a file this account may not
  // write: refused, nothing written.
  chmod(SystemIni().c_str(), 0644);
  WriteFile(SystemIni(), system);
  WriteFile(UserIni(), user);
  ASSERT_EQ(chmod(SystemIni().c_str(), 0444), 0);
  // The stand-in reports what the save said to this file.
  WriteFile(Seen(), "");
  if (root) {
    ASSERT_EQ(chown(UserIni().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(Seen().c_str(), 65534, 65534), 0);
  }
  ForgetInstallerCache();
  setenv("MARL_SETUP_ANSWER", "ok", 1);
  setenv("MARL_SETUP_NEWNAME", "renamed", 1);
  const auto rename = [&] { return ConfigDsnDirectly(ODBC_CONFIG_DSN, {"DSN=sysdsn"}, kParent); };
  const auto [renamed, why] = root ? AsNobody(rename) : std::pair<int, std::string>(rename(), "");
  unsetenv("MARL_SETUP_ANSWER");
  unsetenv("MARL_SETUP_NEWNAME");
  EXPECT_EQ(renamed, 0) << why;
  const std::string seen = ReadFile(Seen());
  // The stand-in's own catalog may not be open: then the number stands.
  EXPECT_TRUE(Contains(seen, "saved=0\nerror ") &&
              (Contains(seen, "7459") || Contains(seen, SystemIni() + " was not changed: it holds the data source sysdsn")))
      << seen;
  EXPECT_EQ(ReadFile(UserIni()), user);
  EXPECT_EQ(ReadFile(SystemIni()), system);
  chmod(SystemIni().c_str(), 0644);
}

// A removal (or a rename's) that makes an indented header the file's first
// leaves it in column one: unixODBC reads a file whose first header is
// indented as holding nothing, and every other data source would be gone.
TEST_F(WriteBack, ARemovalLeavesEveryOtherDataSourceReadable) {
  const std::string keep = "  [keep]\n  Driver = marl27\n  Address = k,1\n  Database = kdb\n";
  const struct {
    const char* label;
    std::string text;
    WORD request;
    std::vector<std::string> entries;
    const char* newName;  // a rename through the dialog's OK when set
    std::vector<std::string> sections;  // as unixODBC reads the file afterwards
  } cases[] = {
      {"the first section", "[d1]\nDriver = marl27\nAddress = a,1\n\n" + keep, ODBC_REMOVE_DSN, {"DSN=d1"}, nullptr,
       {"ODBC Data Sources", "ODBC", "keep"}},
      {"the last entry of the list", "[ODBC Data Sources]\nd1 = marl27\n\n  [d1]\n  Driver = marl27\n" + keep,
       ODBC_REMOVE_DSN, {"DSN=d1"}, nullptr, {"ODBC Data Sources", "ODBC", "keep"}},
      {"a rename", "[d1]\nDriver = marl27\nAddress = a,1\n" + keep, ODBC_CONFIG_DSN, {"DSN=d1"}, "d1x",
       {"ODBC Data Sources", "ODBC", "keep", "d1x"}},
  };
  for (const auto& c : cases) {
    WriteFile(UserIni(), c.text);
    ASSERT_EQ(Count(ReadThroughUnixOdbc(UserIni()), "keep"), 1) << c.label;
    if (c.newName != nullptr) {
      setenv("MARL_SETUP_ANSWER", "ok", 1);
      setenv("MARL_SETUP_NEWNAME", c.newName, 1);
    }
    EXPECT_TRUE(Configure(c.request, c.entries, c.newName != nullptr ? kParent : nullptr))
        << c.label << ": " << InstallerError().second;
    unsetenv("MARL_SETUP_ANSWER");
    unsetenv("MARL_SETUP_NEWNAME");
    const std::string text = ReadFile(UserIni());
    const Ini after = ReadThroughUnixOdbc(UserIni());
    std::vector<std::string> names;
    for (const auto& section : after) names.push_back(section.first);
    EXPECT_EQ(names, c.sections) << c.label << "\n" << text;
    ASSERT_NE(Section(after, "keep"), nullptr) << c.label << "\n" << text;
    EXPECT_EQ(*Section(after, "keep"), (Keys{{"Driver", "marl27"}, {"Address", "k,1"}, {"Database", "kdb"}}))
        << c.label << "\n" << text;
    EXPECT_TRUE(Contains(text, "\n  Address = k,1\n")) << c.label << ": the other lines stay as written\n" << text;
  }
}

// ---- modes and links ----

TEST_F(WriteBack, ModesOnlyLoseAccessAndLinksKeepTheirTarget) {
  const std::string target = Path("real.ini");
  const struct {
    const char* label;
    bool link;
    int mode;
    std::vector<std::string> entries;
    bool saved;
    int modeAfter;
  } cases[] = {
      {"read-only file, password", false, 0444, {"DSN=keep2", "PWD=Secret123"}, true, 0400},
      {"read-only file, plain value", false, 0444, {"DSN=keep2", "Database=x"}, true, 0444},
      {"group-readable file, password", false, 0640, {"DSN=keep2", "PWD=Secret123"}, true, 0600},
      {"world-readable file, plain value", false, 0604, {"DSN=keep2", "Database=x"}, true, 0604},
      // A link's target keeps its mode: a password is not stored where
      // others may read it, and the refusal says so.
      {"link, password", true, 0644, {"DSN=keep2", "PWD=Secret123"}, false, 0644},
      {"link, password in the stored form", true, 0640, {"DSN=keep2", "KeyPassword=\xFF" "0A1B"}, false, 0640},
      {"link, plain value", true, 0644, {"DSN=keep2", "Database=x"}, true, 0644},
      {"link to a private file, password", true, 0600, {"DSN=keep2", "PWD=Secret123"}, true, 0600},
      {"link, refused save", true, 0600, {"DSN=keep2", "PWD=Secret123", "Description=caf\xE9"}, false, 0600},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(UserIni());
    std::filesystem::remove(target);
    const std::string file = c.link ? target : UserIni();
    WriteStart(file);
    if (c.link) std::filesystem::create_symlink(target, UserIni());
    ASSERT_EQ(chmod(file.c_str(), static_cast<mode_t>(c.mode)), 0);
    const std::string before = ReadFile(file);
    EXPECT_EQ(Configure(ODBC_CONFIG_DSN, c.entries), c.saved) << c.label;
    const std::string said = InstallerError().second;
    if (c.link && !c.saved && c.mode != 0600) {
      EXPECT_TRUE(Contains(said, UserIni() + " was not changed: a password is not stored in " + target +
                                     ", which other accounts may read"))
          << c.label << ": " << said;
    }
    EXPECT_EQ(Mode(file), c.modeAfter) << c.label;
    if (c.link) {
      EXPECT_TRUE(std::filesystem::is_symlink(UserIni())) << c.label;
    }
    const std::string after = ReadFile(file);
    if (c.saved) {
      EXPECT_TRUE(Contains(after, kOdbcBlock + kKeep1Block)) << c.label << "\n" << after;
    } else {
      EXPECT_EQ(after, before) << c.label;
    }
  }
}

TEST_F(WriteBack, AnotherUserCannotWriteAReadOnlyFile) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another account needs root";
  WriteStart(UserIni());
  ASSERT_EQ(chmod(UserIni().c_str(), 0444), 0);
  const uid_t nobody = 65534;
  ASSERT_EQ(chown(dir_.c_str(), nobody, nobody), 0);
  ASSERT_EQ(chown(UserIni().c_str(), nobody, nobody), 0);
  const std::string before = ReadFile(UserIni());
  const auto [rc, said] = AsNobody([] { return Configure(ODBC_CONFIG_DSN, {"DSN=keep2", "Database=x"}); });
  EXPECT_EQ(rc, 0) << said;
  EXPECT_TRUE(Contains(said, UserIni() + " was not changed: Permission denied")) << said;
  EXPECT_EQ(ReadFile(UserIni()), before);
  EXPECT_EQ(Mode(UserIni()), 0444);
}

// Another account's file that others may read, in a directory the saver
// cannot write or may only add its own files to: its mode cannot be
// narrowed, so a password is not written into it (nothing is, and the
// message names the file and why); a save without one goes through.
TEST_F(WriteBack, APasswordIsNotWrittenWhereOthersMayReadIt) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another account needs root";
  for (const mode_t dirMode : {0755, 01777}) {
    const std::string dir = Path(dirMode == 0755 ? "closed" : "sticky");
    std::filesystem::create_directory(dir);
    ASSERT_EQ(chmod(dir.c_str(), dirMode), 0);
    const std::string ini = dir + "/odbc.ini";
    WriteStart(ini);
    ASSERT_EQ(chmod(ini.c_str(), 0666), 0);
    setenv("ODBCINI", ini.c_str(), 1);
    const std::string before = ReadFile(ini);
    const auto [rc, said] =
        AsNobody([] { return Configure(ODBC_ADD_DSN, {"DSN=s1", "Address=a", "PWD=TopSecret1"}); });
    EXPECT_EQ(rc, 0) << dir << ": " << said;
    EXPECT_TRUE(Contains(said, ini + " was not changed: a password is not stored in it while other accounts may "
                                     "read it, and its access cannot be narrowed (it belongs to another account)"))
        << said;
    EXPECT_EQ(ReadFile(ini), before) << dir;
    EXPECT_EQ(Mode(ini), 0666) << dir;
    const auto [plain, plainSaid] = AsNobody([] { return Configure(ODBC_ADD_DSN, {"DSN=s2", "Address=a"}); });
    EXPECT_EQ(plain, 1) << dir << ": " << plainSaid;
    ASSERT_NE(Value(ParseIni(ini), "s2", "Address"), nullptr) << ReadFile(ini);
    EXPECT_EQ(ReadFile(ini).find("s1"), std::string::npos);
  }
}

// After root has saved a user's file, the user's own saves still share one
// lock: two of the user's processes adding data sources at once lose none.
TEST_F(WriteBack, UserSavesAfterRootsLoseNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another account needs root";
  const uid_t nobody = 65534;
  const std::string home = Path("home");
  std::filesystem::create_directory(home);
  ASSERT_EQ(chown(home.c_str(), nobody, nobody), 0);
  const std::string ini = home + "/odbc.ini";
  WriteStart(ini);
  ASSERT_EQ(chown(ini.c_str(), nobody, nobody), 0);
  setenv("ODBCINI", ini.c_str(), 1);
  ASSERT_TRUE(Configure(ODBC_CONFIG_DSN, {"DSN=keep2", "Database=by root"})) << InstallerError().second;

  constexpr int kWriters = 2, kRounds = 100;
  std::vector<Child> children;
  for (int c = 0; c < kWriters; ++c)
    children.push_back(StartAsNobody([c]() -> BOOL {
      bool all = true;
      for (int r = 0; r < kRounds; ++r)
        all = Configure(ODBC_ADD_DSN, {"DSN=w" + std::to_string(c) + "_" + std::to_string(r), "Address=a"}) && all;
      return all ? 1 : 0;
    }));
  for (const Child& child : children) {
    const auto [rc, said] = Finish(child);
    EXPECT_EQ(rc, 1) << said;
  }
  const Ini after = ParseIni(ini);
  int lost = 0;
  for (int c = 0; c < kWriters; ++c)
    for (int r = 0; r < kRounds; ++r) {
      const std::string name = "w" + std::to_string(c) + "_" + std::to_string(r);
      lost += Value(after, name, "Address") == nullptr || Value(after, "ODBC Data Sources", name) == nullptr;
    }
  EXPECT_EQ(lost, 0) << "of " << kWriters * kRounds;
  ASSERT_NE(Value(after, "keep2", "Database"), nullptr);
  EXPECT_EQ(*Value(after, "keep2", "Database"), "by root");
}

// README's layout for a user's own catalogs, ODBCSYSINI=~/odbc and
// ODBCINI=~/odbc/odbc.ini, or the same in a directory of the user's outside
// the home directory: the user's file is also the system file of that
// catalog, and only its owner reads it: a password makes it private.
TEST_F(WriteBack, APasswordInTheReadmesOwnLayoutMakesTheFilePrivate) {
  const mode_t old = umask(022);
  for (const bool asNobody : {false, true})
  for (const bool outsideHome : {false, true}) {
    if (asNobody && geteuid() != 0) continue;
    const std::string home = Path(asNobody ? "nobody" : "self");
    const std::string place = outsideHome ? home + "-elsewhere" : home;
    const std::string catalog = place + "/odbc";
    std::filesystem::create_directories(catalog);
    std::filesystem::create_directories(home);
    const std::string ini = catalog + "/odbc.ini";
    WriteStart(ini);
    ASSERT_EQ(chmod(ini.c_str(), 0644), 0);
    std::filesystem::copy_file(OdbcInstIni(), catalog + "/odbcinst.ini");
    if (asNobody) {
      for (const std::string& path : {home, place, catalog, ini}) ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    setenv("HOME", home.c_str(), 1);
    setenv("ODBCSYSINI", catalog.c_str(), 1);
    setenv("ODBCINI", ini.c_str(), 1);
    const auto save = [] { return Configure(ODBC_ADD_DSN, {"DSN=s1", "Address=a", "PWD=Secret123"}); };
    const auto [rc, said] = asNobody ? AsNobody(save) : std::pair<int, std::string>(save(), InstallerError().second);
    EXPECT_EQ(rc, 1) << ini << ": " << said;
    EXPECT_EQ(Mode(ini), 0600) << ini;
    const Ini after = ParseIni(ini);
    const std::string* stored = Value(after, "s1", "PWD");
    ASSERT_NE(stored, nullptr) << ReadFile(ini);
    EXPECT_EQ(Decoded(*stored), "Secret123");
  }
  umask(old);
}

// Root saving through a link another account owns: the link is followed
// only when that account owns what it leads to (as the kernel follows
// links in shared directories); a link to a file of root's is refused,
// naming the link, and nothing is written anywhere.
TEST_F(WriteBack, RootFollowsAnotherAccountsLinkOnlyIntoThatAccountsFile) {
  if (geteuid() != 0) GTEST_SKIP() << "another account's link needs root";
  const uid_t nobody = 65534;
  const std::string home = Path("home");
  std::filesystem::create_directory(home);
  ASSERT_EQ(chown(home.c_str(), nobody, nobody), 0);
  const std::string target = Path("root-only.conf");
  const std::string link = home + "/.odbc.ini";
  WriteFile(target, "[settings]\nsecret = root's own\n");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  std::filesystem::create_symlink(target, link);
  ASSERT_EQ(lchown(link.c_str(), nobody, nobody), 0);
  setenv("ODBCINI", link.c_str(), 1);
  const std::string before = ReadFile(target);
  EXPECT_FALSE(Configure(ODBC_ADD_DSN, {"DSN=s1", "Address=a"}));
  const std::string said = InstallerError().second;
  EXPECT_TRUE(Contains(said, link + " was not changed: it is a symbolic link of another account")) << said;
  EXPECT_EQ(ReadFile(target), before);
  EXPECT_EQ(Mode(target), 0640);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // Through a second link, root's own, the same.
  const std::string outer = Path("outer.ini");
  std::filesystem::create_symlink(link, outer);
  setenv("ODBCINI", outer.c_str(), 1);
  EXPECT_FALSE(Configure(ODBC_ADD_DSN, {"DSN=s1", "Address=a"}));
  EXPECT_EQ(ReadFile(target), before);

  // The account's link to its own file is followed.
  ASSERT_EQ(chown(target.c_str(), nobody, nobody), 0);
  setenv("ODBCINI", link.c_str(), 1);
  EXPECT_TRUE(Configure(ODBC_ADD_DSN, {"DSN=s2", "Address=a"})) << InstallerError().second;
  EXPECT_NE(Value(ParseIni(target), "s2", "Address"), nullptr) << ReadFile(target);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// Every regular file under dir (links not followed, the catalogs and the
// libraries left out) with its bytes, mode and owner.
std::map<std::string, std::string> FilesUnder(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename();
    if (it.depth() == 0 && (name == "locale" || name == "lib" || name == "seen.txt")) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st{};
    if (lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out[it->path()] = ReadFile(it->path()) + "\n(mode " + std::to_string(st.st_mode & 07777) + ", uid " +
                      std::to_string(st.st_uid) + ")";
  }
  return out;
}

// Where a save may write, as one table: links in the directory part and in
// the last part (the caller's, root's, another account's), a sticky
// directory, a file another account made, and the combined mode's copy of
// a system data source holding a password. For each: the answer, the
// message, and the bytes of every file afterwards (only the file named may
// change, and only a save answered TRUE changes it).
TEST_F(WriteBack, SavesGoOnlyWhereLinksOwnersAndPasswordsAllow) {
  if (geteuid() != 0) GTEST_SKIP() << "other accounts' files and links need root";
  const uid_t nobody = 65534;
  const std::string start = "[ODBC Data Sources]\nkeep1 = marl27\n\n" + kKeep1Block;
  const std::string rootsOwn = "[settings]\nsecret = root's own\n";
  const std::string sysdsn = "[ODBC Data Sources]\nsysdsn = marl27\n\n[sysdsn]\nDriver = marl27\nAddress = a,1\n"
                             "PWD = hunter2\n";
  const std::string exposed = " was not changed: a password is not stored in it while other accounts may read "
                              "it, and its access cannot be narrowed (it belongs to another account)";
  // Each layout is built in a directory of its own, `at`; `make` answers
  // ODBCINI. Paths in the expectations are relative to `at`.
  const auto dir = [](const std::string& path, mode_t mode, uid_t owner) {
    std::filesystem::create_directories(path);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
  };
  const auto file = [](const std::string& path, const std::string& text, mode_t mode, uid_t owner) {
    WriteFile(path, text);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
  };
  const auto link = [](const std::string& target, const std::string& path, uid_t owner) {
    std::filesystem::create_symlink(target, path);
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0);
  };
  // Root's private directory and file, and the account's home.
  const auto common = [&](const std::string& at) {
    dir(at + "/rootonly", 0700, 0);
    file(at + "/rootonly/odbc.ini", rootsOwn, 0600, 0);
    dir(at + "/home", 0755, nobody);
    dir(at + "/home/d", 0755, nobody);
    file(at + "/home/d/odbc.ini", start, 0600, nobody);
  };
  enum Call { kRoot, kRootCombined, kNobody, kNobodyCombined, kNobodyDialogOk };
  const struct Layout {
    const char* label;
    Call call;
    std::function<std::string(const std::string&)> make;
    std::vector<std::string> entries;
    int rc;
    std::string said;     // part of the message, "at/" standing for the layout's directory
    std::string written;  // the one file a TRUE changes
  } layouts[] = {
      {"another account's link in the directory part to root's private directory", kRoot,
       [&](const std::string& at) {
         common(at);
         link(at + "/rootonly", at + "/home/odbc", nobody);
         return at + "/home/odbc/odbc.ini";
       },
       {"DSN=x", "Address=a", "PWD=Secret123"}, 0,
       "at/home/odbc was not changed: it is a symbolic link of another account (uid 65534) in the directory part",
       ""},
      {"the same, the file not there yet", kRoot,
       [&](const std::string& at) {
         common(at);
         link(at + "/rootonly", at + "/home/odbc", nobody);
         return at + "/home/odbc/new.ini";
       },
       {"DSN=x", "Address=a"}, 0, "at/home/odbc was not changed: it is a symbolic link of another account", ""},
      {"another account's link to a directory in the middle of a root link's target", kRoot,
       [&](const std::string& at) {
         common(at);
         link(at + "/rootonly", at + "/home/odbc", nobody);
         link(at + "/home/odbc/odbc.ini", at + "/rootlink.ini", 0);
         return at + "/rootlink.ini";
       },
       {"DSN=x", "Address=a"}, 0, "at/home/odbc was not changed: it is a symbolic link of another account", ""},
      {"root's own link in the directory part", kRoot,
       [&](const std::string& at) {
         common(at);
         link(at + "/rootonly", at + "/rootdir", 0);
         return at + "/rootdir/odbc.ini";
       },
       {"DSN=x", "Address=a", "PWD=Secret123"}, 1, "", "rootonly/odbc.ini"},
      {"root's link in the directory part, saved by the account into its own file", kNobody,
       [&](const std::string& at) {
         common(at);
         link(at + "/home/d", at + "/via", 0);
         return at + "/via/odbc.ini";
       },
       {"DSN=x", "Address=a", "PWD=Secret123"}, 1, "", "home/d/odbc.ini"},
      {"root's link in the last part to the account's own file", kNobody,
       [&](const std::string& at) {
         common(at);
         link(at + "/home/d/odbc.ini", at + "/rootlink.ini", 0);
         return at + "/rootlink.ini";
       },
       {"DSN=x", "Address=a"}, 1, "", "home/d/odbc.ini"},
      {"another account's link in the last part to root's file", kRoot,
       [&](const std::string& at) {
         common(at);
         link(at + "/rootonly/odbc.ini", at + "/home/.odbc.ini", nobody);
         return at + "/home/.odbc.ini";
       },
       {"DSN=x", "Address=a"}, 0,
       "at/home/.odbc.ini was not changed: it is a symbolic link of another account (uid 65534) to", ""},
      {"the account's link in the last part to its own file, root saving", kRoot,
       [&](const std::string& at) {
         common(at);
         link(at + "/home/d/odbc.ini", at + "/home/.odbc.ini", nobody);
         return at + "/home/.odbc.ini";
       },
       {"DSN=x", "Address=a"}, 1, "", "home/d/odbc.ini"},
      {"root's password into the account's own file", kRoot,
       [&](const std::string& at) {
         common(at);
         return at + "/home/d/odbc.ini";
       },
       {"DSN=x", "Address=a", "PWD=Secret123"}, 0, "at/home/d/odbc.ini" + exposed, ""},
      // sudo -E keeps the user's ODBCSYSINI: the user's file is then the
      // system file of the call, which keeps its mode, but root's password
      // still does not go into a file of the user's.
      {"root's password into the account's file named as the system file too", kRootCombined,
       [&](const std::string& at) {
         common(at);
         setenv("ODBCSYSINI", (at + "/home/d").c_str(), 1);
         return at + "/home/d/odbc.ini";
       },
       {"DSN=x", "Address=a", "PWD=Secret123"}, 0, "at/home/d/odbc.ini" + exposed, ""},
  };
  std::vector<Layout> all(std::begin(layouts), std::end(layouts));
  // A file another account made in a sticky directory: root's password
  // does not go in, whatever its mode; a save without one does.
  for (const mode_t mode : {0600, 0644, 0666}) {
    const auto make = [&, mode](const std::string& at) {
      common(at);
      dir(at + "/sticky", 01777, 0);
      file(at + "/sticky/odbc.ini", start, mode, nobody);
      return at + "/sticky/odbc.ini";
    };
    all.push_back({"another account's file in a sticky directory, password", kRoot, make,
                   {"DSN=x", "Address=a", "PWD=Secret123"}, 0, "at/sticky/odbc.ini" + exposed, ""});
    all.push_back({"another account's file in a sticky directory, no password", kRoot, make, {"DSN=x", "Address=a"},
                   1, "", "sticky/odbc.ini"});
  }
  // The combined mode's copy of a system data source the account may not
  // change in place brings its password along: the same rules as a
  // password the request carries.
  const auto ownLink = [&](const std::string& at) {
    common(at);
    file(at + "/home/d/real.ini", start, 0644, nobody);
    link(at + "/home/d/real.ini", at + "/home/d/link.ini", nobody);
    return at + "/home/d/link.ini";
  };
  const auto otherInSticky = [&](const std::string& at) {
    common(at);
    dir(at + "/sticky", 01777, 0);
    file(at + "/sticky/odbc.ini", start, 0666, 1234);
    return at + "/sticky/odbc.ini";
  };
  const std::string viaLink = "at/home/d/link.ini was not changed: a password is not stored in at/home/d/real.ini";
  all.push_back({"copy with a password through the account's link to its own 0644 file", kNobodyCombined, ownLink,
                 {"DSN=sysdsn", "Description=changed"}, 0, viaLink, ""});
  all.push_back({"the same with the password in the request", kNobodyCombined, ownLink,
                 {"DSN=sysdsn", "PWD=other"}, 0, viaLink, ""});
  all.push_back({"the dialog's OK with nothing changed, same layout", kNobodyDialogOk, ownLink, {"DSN=sysdsn"}, 0,
                 viaLink, ""});
  all.push_back({"copy with a password into another account's 0666 file in a sticky directory", kNobodyCombined,
                 otherInSticky, {"DSN=sysdsn", "Description=changed"}, 0, "at/sticky/odbc.ini" + exposed, ""});

  int n = 0;
  for (const Layout& c : all) {
    SCOPED_TRACE(c.label);
    const std::string at = Path("case" + std::to_string(n++));
    dir(at, 0755, 0);
    const std::string ini = c.make(at);
    setenv("ODBCINI", ini.c_str(), 1);
    const bool combined = c.call == kNobodyCombined || c.call == kNobodyDialogOk;
    chmod(SystemIni().c_str(), 0644);
    WriteFile(SystemIni(), combined ? sysdsn : "");
    WriteFile(Seen(), "");
    ASSERT_EQ(chown(Seen().c_str(), nobody, nobody), 0);
    ForgetInstallerCache();
    auto before = FilesUnder(dir_);
    const std::string systemBefore = ReadFile(SystemIni());
    std::pair<int, std::string> got;
    if (c.call == kRoot) {
      got = {Configure(ODBC_ADD_DSN, c.entries), InstallerError().second};
    } else if (c.call == kRootCombined) {
      got = {ConfigDsnDirectly(ODBC_ADD_DSN, c.entries), InstallerError().second};
    } else if (c.call == kNobody) {
      got = AsNobody([&] { return Configure(ODBC_ADD_DSN, c.entries); });
    } else {
      if (c.call == kNobodyDialogOk) setenv("MARL_SETUP_ANSWER", "ok", 1);
      got = AsNobody([&] {
        return ConfigDsnDirectly(ODBC_CONFIG_DSN, c.entries, c.call == kNobodyDialogOk ? kParent : nullptr);
      });
      unsetenv("MARL_SETUP_ANSWER");
    }
    const auto [rc, text] = got;
    const std::string said = c.call == kNobodyDialogOk ? ReadFile(Seen()) : text;
    EXPECT_EQ(rc, c.rc) << said;
    std::string expected = c.said;
    for (std::size_t k; (k = expected.find("at/")) != std::string::npos;) expected.replace(k, 2, at);
    if (c.call == kNobodyDialogOk) {
      // The stand-in's own catalog may not be open: then the number stands.
      EXPECT_TRUE(Contains(said, "saved=0\nerror ") && (Contains(said, expected) || Contains(said, "7464")))
          << said;
    } else if (!expected.empty()) {
      EXPECT_TRUE(Contains(said, expected)) << "said: " << said << "\nexpected: " << expected;
    }
    auto after = FilesUnder(dir_);
    if (!c.written.empty()) {
      const std::string path = at + "/" + c.written;
      const auto was = before.find(path);
      ASSERT_NE(after.find(path), after.end());
      EXPECT_TRUE(was == before.end() || was->second != after[path]) << path << " not written";
      const Ini ini = ParseIni(path);
      EXPECT_NE(Value(ini, "x", "Address"), nullptr) << ReadFile(path);
      EXPECT_EQ(Value(ini, "keep1", "Address") != nullptr, Contains(before.count(path) ? before.at(path) : "", "keep1"));
      struct stat st{};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      // A password went only into a file of the caller's, private.
      if (Contains(ReadFile(path), "PWD")) {
        EXPECT_EQ(st.st_uid, c.call == kRoot ? 0u : nobody);
        EXPECT_EQ(st.st_mode & 077, 0u);
      }
      after.erase(path);
      if (was != before.end()) before.erase(was);
    }
    EXPECT_EQ(after, before);
    EXPECT_EQ(ReadFile(SystemIni()), systemBefore);
    setenv("ODBCSYSINI", SystemDir().c_str(), 1);
  }
  chmod(SystemIni().c_str(), 0644);
}

// Another account swaps a directory of the file's path with its link to a
// directory of root's (renameat2 with RENAME_EXCHANGE, as fast as it can)
// while root saves data sources there: a save writes the account's file or
// is refused, naming the link; root's file stays as it was and nothing
// lands beside it.
TEST_F(WriteBack, ADirectorySwappedDuringSavesLeadsNoWriteElsewhere) {
  if (geteuid() != 0) GTEST_SKIP() << "another account's directory needs root";
  const uid_t nobody = 65534;
  const std::string home = Path("home"), mine = home + "/d", swap = home + "/swap", etc = Path("etc");
  std::filesystem::create_directories(mine);
  std::filesystem::create_directories(etc);
  for (const std::string& d : {home, mine}) ASSERT_EQ(chown(d.c_str(), nobody, nobody), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string rootsFile = etc + "/odbc.ini";
  const std::string rootsText = "[ODBC Data Sources]\nsys = marl27\n\n[sys]\nDriver = marl27\nAddress = db.example,1433\n";
  WriteFile(rootsFile, rootsText);
  ASSERT_EQ(chmod(rootsFile.c_str(), 0644), 0);
  const std::string ini = mine + "/odbc.ini";
  WriteFile(ini, "[ODBC Data Sources]\nsys = marl27\n\n[sys]\nDriver = marl27\nAddress = evil.example,1433\n");
  ASSERT_EQ(chown(ini.c_str(), nobody, nobody), 0);
  std::filesystem::create_symlink(etc, swap);
  ASSERT_EQ(lchown(swap.c_str(), nobody, nobody), 0);
  setenv("ODBCINI", ini.c_str(), 1);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t swapper = fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    close(ready[0]);
    if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
    bool told = false;
    for (;;) {
      if (renameat2(AT_FDCWD, mine.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) != 0) _exit(3);
      if (!told) told = write(ready[1], "s", 1) == 1;
    }
  }
  close(ready[1]);
  char byte = 0;
  const bool started = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  int saved = 0, refused = 0;
  std::string other;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int round = 0; started && round < 400 && std::chrono::steady_clock::now() < until; ++round) {
    if (Configure(ODBC_ADD_DSN, {"DSN=r" + std::to_string(round), "Address=a"})) {
      ++saved;
    } else {
      const std::string said = InstallerError().second;
      if (Contains(said, swap + " was not changed: it is a symbolic link of another account") ||
          Contains(said, mine + " was not changed: it is a symbolic link of another account"))
        ++refused;
      else if (other.empty())
        other = said;
    }
  }
  kill(swapper, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(swapper, &status, 0), swapper);
  ASSERT_TRUE(started) << "the swapper did not start, status " << status;
  EXPECT_TRUE(WIFSIGNALED(status)) << "the swapper stopped, status " << status;
  std::printf("%d saves, %d refused at the link\n", saved, refused);
  EXPECT_EQ(other, "");
  EXPECT_EQ(ReadFile(rootsFile), rootsText);
  struct stat st{};
  ASSERT_EQ(stat(rootsFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::vector<std::string> inEtc;
  for (const auto& e : std::filesystem::directory_iterator(etc)) inEtc.push_back(e.path().filename());
  EXPECT_EQ(inEtc, std::vector<std::string>{"odbc.ini"});
  // Every save answered TRUE is in the account's file, wherever its
  // directory now stands.
  const std::string now = std::filesystem::is_symlink(mine) ? swap + "/odbc.ini" : ini;
  const Ini after = ParseIni(now);
  int found = 0;
  for (const auto& section : after) found += section.first[0] == 'r';
  EXPECT_EQ(found, saved) << ReadFile(now);
}

// A file that cannot be written says why: a directory the saver may not
// write that holds no odbc.ini, a read-only file system.
TEST_F(WriteBack, AnUnwritablePlaceIsNamedAsSuch) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another account and mounting need root";
  // A directory another account may not write, without the file.
  const std::string closed = Path("closed");
  std::filesystem::create_directory(closed);
  ASSERT_EQ(chmod(closed.c_str(), 0755), 0);
  setenv("ODBCINI", (closed + "/odbc.ini").c_str(), 1);
  // In the user's mode the save goes to that file whatever its state (in
  // the combined mode it would go to the system file instead).
  setupCalls().configMode = [](unsigned short* mode) {
    *mode = ODBC_USER_DSN;
    return 1;
  };
  const auto save = [](WORD request, const std::vector<std::string>& entries) {
    const std::string attributes = Attributes(entries);
    return commonConfigDSN(nullptr, request, "marl27", attributes.c_str(), 0, nullptr, "marl27s");
  };
  const auto [rc, said] = AsNobody([&] { return save(ODBC_ADD_DSN, {"DSN=s1", "Address=a"}); });
  EXPECT_EQ(rc, 0) << said;
  EXPECT_TRUE(Contains(said, closed + "/odbc.ini was not changed: it does not exist, and its directory " + closed +
                                 " cannot be written (Permission denied)"))
      << said;
  EXPECT_FALSE(Exists(closed + "/odbc.ini"));

  // A read-only file system, with and without the file.
  const std::string disk = Path("ro");
  if (!MountSmallDisk(disk)) GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  const std::string ini = disk + "/odbc.ini";
  WriteStart(ini);
  ASSERT_EQ(mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  const std::string before = ReadFile(ini);
  for (const std::string& file : {ini, disk + "/missing.ini"}) {
    setenv("ODBCINI", file.c_str(), 1);
    EXPECT_FALSE(save(ODBC_CONFIG_DSN, {"DSN=keep2", "Database=x"})) << file;
    const std::string text = InstallerError().second;
    EXPECT_TRUE(Contains(text, file + " was not changed: ")) << text;
    EXPECT_TRUE(Contains(text, "Read-only file system")) << text;
  }
  EXPECT_EQ(ReadFile(ini), before);
}

// ---- passwords ----

TEST_F(WriteBack, PasswordsAreStoredObfuscatedInAPrivateFile) {
  // The combined mode with no user file yet: the save makes it.
  std::filesystem::remove(UserIni());
  const mode_t old = umask(022);
  ASSERT_TRUE(Configure(ODBC_ADD_DSN, {"DSN=s1", "Address=a", "PWD=Secret123"})) << InstallerError().second;
  EXPECT_EQ(Mode(UserIni()), 0600);
  EXPECT_FALSE(Contains(ReadFile(UserIni()), "Secret123"));
  const Ini first = ParseIni(UserIni());
  ASSERT_NE(Value(first, "s1", "PWD"), nullptr) << ReadFile(UserIni());
  const std::string stored = *Value(first, "s1", "PWD");
  EXPECT_EQ(static_cast<unsigned char>(stored[0]), 0xFF);
  EXPECT_EQ(Decoded(stored), "Secret123");
  // A later save that does not name it leaves it as it is; so is one written by hand.
  WriteFile(UserIni(), ReadFile(UserIni()) + "[hand]\nPWD = typed by hand\n");
  ForgetInstallerCache();
  ASSERT_TRUE(Configure(ODBC_CONFIG_DSN, {"DSN=s1", "Database=x"})) << InstallerError().second;
  Ini ini = ParseIni(UserIni());
  EXPECT_EQ(*Value(ini, "s1", "PWD"), stored);
  EXPECT_EQ(*Value(ini, "hand", "PWD"), "typed by hand");

  // A new user file without a password gets the ordinary mode.
  std::filesystem::remove(UserIni());
  ASSERT_TRUE(Configure(ODBC_ADD_DSN, {"DSN=s2", "Address=a"})) << InstallerError().second;
  EXPECT_EQ(Mode(UserIni()), 0644);

  // A system data source: the obfuscated form, and the file stays readable by all.
  ASSERT_EQ(chmod(SystemIni().c_str(), 0644), 0);
  ASSERT_TRUE(Configure(ODBC_ADD_SYS_DSN, {"DSN=sys1", "Address=a", "PWD=Secret123"})) << InstallerError().second;
  const Ini system = ParseIni(SystemIni());
  ASSERT_NE(Value(system, "sys1", "PWD"), nullptr) << ReadFile(SystemIni());
  EXPECT_EQ(Decoded(*Value(system, "sys1", "PWD")), "Secret123");
  EXPECT_EQ(Mode(SystemIni()), 0644);
  EXPECT_EQ(Section(ParseIni(UserIni()), "sys1"), nullptr);
  umask(old);
}

// Whatever blanks surround a password key, and whatever its letter case,
// it is the key unixODBC reads back: the value is stored obfuscated (as
// trimmed, the way it will be read) and the file made private.
TEST_F(WriteBack, PasswordKeysAreKnownWhateverTheirSpelling) {
  const mode_t old = umask(022);
  const struct {
    std::string key, value;
    const char* stored;  // the key as the file holds it
    const char* plain;   // the password decoded
  } cases[] = {
      {"PWD ", "Secret123", "PWD", "Secret123"},
      {" PWD", "Secret123", "PWD", "Secret123"},
      {"PWD\t", "Secret123", "PWD", "Secret123"},
      {"\tpwd ", "Secret123", "pwd", "Secret123"},
      {" Password", " Secret 123 ", "Password", "Secret 123"},
      {"TrustStorePassword ", "Secret123", "TrustStorePassword", "Secret123"},
      {"\tKEYSTOREPASSWORD", "Secret123", "KEYSTOREPASSWORD", "Secret123"},
      {" KeyPassword\t", "Secret123", "KeyPassword", "Secret123"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(UserIni());
    ASSERT_TRUE(Configure(ODBC_ADD_DSN, {"DSN=s", "Address=a", c.key + "=" + c.value})) << InstallerError().second;
    const std::string text = ReadFile(UserIni());
    EXPECT_FALSE(Contains(text, "Secret")) << "[" << c.key << "]\n" << text;
    EXPECT_TRUE(Contains(text, std::string("\n") + c.stored + "=\xFF")) << "[" << c.key << "]\n" << text;
    EXPECT_EQ(Mode(UserIni()), 0600) << "[" << c.key << "]";
    const Ini ini = ParseIni(UserIni());
    const std::string* stored = Value(ini, "s", c.stored);
    ASSERT_NE(stored, nullptr) << text;
    EXPECT_EQ(Decoded(*stored), c.plain) << "[" << c.key << "]";
  }
  umask(old);
}

int gWriterReady = -1;
int gWriterGo = -1;
bool gWriteHalf = false;
std::size_t gWriteChunk = 0;
int gWriteCalls = 0;
int gWriteStopAt = 1;

// Runs save in a child whose file writes go through a hook: the first one
// writes half of what it is given (or all of it), later ones at most
// gWriteChunk bytes (when set). At the gWriteStopAt-th write the child says
// so and waits to be killed; whatever still writes after that (a process
// the writer left doing its write) goes on once the child is gone, and the
// call returns when it has ended too (the pipe's last writer closed).
void KillWriterAtItsWrite(bool half, bool inPlace, void (*save)(), std::size_t chunk = 0, int stopAt = 1) {
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    close(go[1]);
    gWriterReady = ready[1];
    gWriterGo = go[0];
    gWriteHalf = half;
    gWriteChunk = chunk;
    gWriteCalls = 0;
    gWriteStopAt = stopAt;
    if (inPlace) setupprofile::fileHooks().inPlace = true;
    setupprofile::fileHooks().write = [](int fd, const void* data, std::size_t size, off_t offset) -> ssize_t {
      if (gWriteHalf && gWriteCalls == 0) size /= 2;
      if (gWriteChunk != 0) size = std::min(size, gWriteChunk);
      ssize_t n = pwrite(fd, data, size, offset);
      if (++gWriteCalls == gWriteStopAt) {
        if (write(gWriterReady, "w", 1) != 1) _exit(4);
        char ignored;
        while (read(gWriterGo, &ignored, 1) != 0) {
        }
      }
      return n;
    };
    save();
    _exit(3);
  }
  close(ready[1]);
  close(go[0]);
  char byte = 0;
  const ssize_t got = read(ready[0], &byte, 1);
  kill(pid, SIGKILL);
  int status = 0;
  const pid_t waited = waitpid(pid, &status, 0);
  close(go[1]);
  pollfd done{ready[0], POLLIN, 0};
  bool ended = false;
  while (!ended && poll(&done, 1, 30000) == 1) ended = read(ready[0], &byte, 1) == 0;
  close(ready[0]);
  ASSERT_EQ(waited, pid);
  ASSERT_EQ(got, 1) << "the writer did not reach its write, status " << status;
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(ended) << "a process left writing did not end";
}

// A killed writer's copy beside the file goes with the next save; files of
// other names, and a copy whose writer still holds it, stay.
TEST_F(WriteBack, CopiesLeftByAKilledWriterAreClearedByTheNextSave) {
  WriteStart(UserIni());
  // Half the copy is written, then the writer waits to be killed.
  ASSERT_NO_FATAL_FAILURE(KillWriterAtItsWrite(true, false, [] {
    const std::string attributes = Attributes({"DSN=keep2", "Database=killed"});
    commonConfigDSN(nullptr, ODBC_CONFIG_DSN, "marl27", attributes.c_str(), 0, nullptr, "marl27s");
  }));

  const auto copies = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      if (e.path().filename().string().rfind(".odbc.ini.", 0) == 0) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> killed = copies();
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_NE(ReadFile(Path(killed[0])), "");

  const std::vector<std::string> others = {".odbc.ini.1234567", ".odbc.ini.123456789", ".odbc.ini.ABCDEF12",
                                           ".odbc.ini.1234567g", ".odbc.ini.12345678.tmp", ".other.ini.12345678",
                                           "odbc.ini.12345678"};
  for (const std::string& name : others) WriteFile(Path(name), "x");
  // A copy another writer is writing: it holds the copy's lock.
  const std::string live = ".odbc.ini.0badf00d";
  int held = open(Path(live).c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  ASSERT_TRUE(Configure(ODBC_CONFIG_DSN, {"DSN=keep2", "Database=next"})) << InstallerError().second;
  close(held);
  EXPECT_EQ(copies(), (std::vector<std::string>{".odbc.ini.0badf00d", ".odbc.ini.1234567", ".odbc.ini.12345678.tmp",
                                                ".odbc.ini.123456789", ".odbc.ini.1234567g", ".odbc.ini.ABCDEF12"}));
  for (const std::string& name : others) EXPECT_TRUE(Exists(Path(name))) << name;
  const std::string text = ReadFile(UserIni());
  for (const std::string& block : {kOdbcBlock, kKeep1Block}) EXPECT_TRUE(Contains(text, block)) << text;
  EXPECT_EQ(*Value(ParseIni(UserIni()), "keep2", "Database"), "next");
}

// A save in place (the directory may not be written) killed after its
// write: the file reads as the new text, never as the new text followed by
// the old one's tail, and the next save builds on that.
TEST_F(WriteBack, AnInPlaceSaveKilledAfterItsWriteLeavesTheNewText) {
  std::string gone = "[gone]\n";
  for (int k = 0; k < 40; ++k) gone += "Key" + std::to_string(k) + " = value " + std::to_string(k) + "\n";
  WriteFile(UserIni(), "[ODBC Data Sources]\nkeep = marl27\ngone = marl27\n\n[keep]\nDriver = marl27\nAddress = a\n\n" + gone);
  ForgetInstallerCache();
  // The whole text is written in place, then the writer waits to be killed.
  ASSERT_NO_FATAL_FAILURE(KillWriterAtItsWrite(false, true, [] {
    const std::string attributes = Attributes({"DSN=gone"});
    commonConfigDSN(nullptr, ODBC_REMOVE_DSN, "marl27", attributes.c_str(), 0, nullptr, "marl27s");
  }));

  const Ini expected = {{"ODBC Data Sources", {{"keep", "marl27"}}}, {"keep", {{"Driver", "marl27"}, {"Address", "a"}}}};
  EXPECT_EQ(ParseIni(UserIni()), expected) << ReadFile(UserIni());
  ForgetInstallerCache();
  ASSERT_TRUE(Configure(ODBC_CONFIG_DSN, {"DSN=keep", "Database=next"})) << InstallerError().second;
  const Ini next = {{"ODBC Data Sources", {{"keep", "marl27"}}}, {"keep", {{"Driver", "marl27"}, {"Address", "a"}, {"Database", "next"}}}};
  EXPECT_EQ(ParseIni(UserIni()), next) << ReadFile(UserIni());
}

// A large file saved in place (the directory may not be written), the
// writer killed after each of several parts of its write: the file reads
// as the new text every time, never as the new text's start followed by
// the old text's tail.
TEST_F(WriteBack, AnInPlaceSaveOfALargeFileKilledDuringItsWriteLeavesAWholeText) {
  std::string old = "[ODBC Data Sources]\nfirst = marl27\n";
  std::string sections;
  for (int s = 0; old.size() + sections.size() < (600u << 10); ++s) {
    old += "s" + std::to_string(s) + " = marl27\n";
    sections += "[s" + std::to_string(s) + "]\nDriver = marl27\n";
    for (int k = 0; k < 20; ++k) sections += "Key" + std::to_string(k) + " = value " + std::to_string(s) + "\n";
  }
  old += "\n[first]\nDriver = marl27\nAddress = a\n" + std::string(200, '#') + "\n\n" + sections;
  for (const int stopAt : {1, 2, 4, 7}) {
    SCOPED_TRACE("killed after part " + std::to_string(stopAt) + " of its write");
    WriteFile(UserIni(), old);
    ForgetInstallerCache();
    const Ini before = ParseIni(UserIni());
    // Removing the first data source moves every later line.
    ASSERT_NO_FATAL_FAILURE(KillWriterAtItsWrite(
        false, true,
        [] {
          const std::string attributes = Attributes({"DSN=first"});
          commonConfigDSN(nullptr, ODBC_REMOVE_DSN, "marl27", attributes.c_str(), 0, nullptr, "marl27s");
        },
        64u << 10, stopAt));
    Ini expected;
    for (const auto& section : before) {
      if (section.first == "first") continue;
      Keys keys;
      for (const auto& kv : section.second)
        if (kv.first != "first") keys.push_back(kv);
      expected.push_back({section.first, keys});
    }
    const Ini after = ParseIni(UserIni());
    EXPECT_TRUE(after == expected) << "the file holds " << ReadFile(UserIni()).size() << " bytes, " << after.size()
                                   << " sections (expected " << expected.size() << ")";
  }
}

// ---- a large file ----

// A save costs time in proportion to the file: about what reading it,
// writing a copy and reading that back cost, whatever the number of
// sections. The bound is loose (the machine may be busy); a save whose
// cost grows with sections times lines misses it by far.
TEST_F(WriteBack, ALargeFileSavesInAboutTheTimeOfReadingAndWritingIt) {
  constexpr std::size_t kSize = 16u << 20;
  std::string sections, registry = "[ODBC Data Sources]\n";
  for (int s = 0; registry.size() + sections.size() < kSize; ++s) {
    registry += "s" + std::to_string(s) + " = marl27\n";
    sections += "[s" + std::to_string(s) + "]\nDriver = " MARL_DRIVER_LIBRARY "\n";
    for (int k = 0; k < 30; ++k)
      sections += "Key" + std::to_string(k) + " = a value of section " + std::to_string(s) + ", padded\n";
    sections += "\n";
  }
  const std::string text = registry + "\n" + kOdbcBlock + sections;
  WriteFile(UserIni(), text);
  ForgetInstallerCache();
  using Clock = std::chrono::steady_clock;

  // What the save cannot avoid: read the file, write a copy, make it
  // durable and read it back.
  const auto copyStart = Clock::now();
  {
    const std::string read = ReadFile(UserIni());
    const std::string copy = Path("copy.ini");
    int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, read.data(), read.size()), static_cast<ssize_t>(read.size()));
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
    ASSERT_EQ(ReadFile(copy), read);
    std::filesystem::remove(copy);
  }
  const auto copyTime = Clock::now() - copyStart;

  // A change of the first section: new keys go in at the top of the file.
  const auto saveStart = Clock::now();
  ASSERT_TRUE(Configure(ODBC_CONFIG_DSN, {"DSN=s0", "Database=db", "Address=a,1", "Extra=x"}))
      << InstallerError().second;
  const auto saveTime = Clock::now() - saveStart;
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("16 MB file: read, write and read back %lld ms; save %lld ms\n", static_cast<long long>(ms(copyTime)),
              static_cast<long long>(ms(saveTime)));
  EXPECT_LT(saveTime, 10 * copyTime + std::chrono::seconds(3))
      << "save " << ms(saveTime) << " ms, read and write " << ms(copyTime) << " ms";

  const std::string after = ReadFile(UserIni());
  EXPECT_EQ(after.size(), text.size() + std::string("Database=db\nAddress=a,1\nExtra=x\n").size());
  EXPECT_EQ(after.compare(after.size() - 100000, 100000, text, text.size() - 100000, 100000), 0);
  EXPECT_EQ(*Value(ParseIni(UserIni()), "s0", "Extra"), "x");
}

// ---- what other accounts can open while a save runs ----

// A child as another account that keeps open, from the moment it starts,
// `file` (when named) and every file made in `dir` after (inotify), the
// moment it appears. Told to stop, it reads each through the descriptor
// it holds and answers how many it opened and how many held a password.
struct Opener {
  pid_t pid = -1;
  int stop = -1;
  int out = -1;
};
Opener OpenAs(uid_t uid, const std::string& dir, const std::string& file) {
  int ready[2], stop[2], out[2];
  if (pipe(ready) != 0 || pipe(stop) != 0 || pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    close(ready[0]);
    close(stop[1]);
    close(out[0]);
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    const int watch = inotify_init1(IN_CLOEXEC);
    const int at = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (watch < 0 || at < 0 || inotify_add_watch(watch, dir.c_str(), IN_CREATE) < 0) _exit(3);
    std::vector<int> held;
    if (!file.empty()) {
      const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) _exit(4);
      held.push_back(fd);
    }
    if (write(ready[1], "r", 1) != 1) _exit(5);
    alignas(inotify_event) char events[8192];
    for (;;) {
      pollfd p[2] = {{watch, POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        _exit(6);
      }
      if ((p[0].revents & POLLIN) != 0) {
        const ssize_t n = read(watch, events, sizeof events);
        for (char* e = events; n > 0 && e < events + n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(e);
          if (event->len > 0 && held.size() < 900) {
            const int fd = openat(at, event->name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) held.push_back(fd);
          }
          e += sizeof(inotify_event) + event->len;
        }
        continue;
      }
      if (p[1].revents != 0) break;
    }
    int leaked = 0;
    for (const int fd : held) {
      std::string text;
      char buffer[4096];
      ssize_t n;
      while ((n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
      leaked += text.find("PWD") != std::string::npos;
    }
    const std::string said = std::to_string(held.size()) + " " + std::to_string(leaked);
    _exit(write(out[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 7);
  }
  close(ready[1]);
  close(stop[0]);
  close(out[1]);
  char byte = 0;
  const bool started = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (!started) {
    close(stop[1]);
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return {};
  }
  return {pid, stop[1], out[0]};
}
// Stops the child: {files opened, files read holding a password}, or
// {-1, -1} when it failed.
std::pair<int, int> Stop(const Opener& opener) {
  if (opener.pid < 0) return {-1, -1};
  close(opener.stop);
  std::string said;
  char buffer[64];
  ssize_t n;
  while ((n = read(opener.out, buffer, sizeof buffer)) > 0) said.append(buffer, static_cast<std::size_t>(n));
  close(opener.out);
  int status = 0;
  if (waitpid(opener.pid, &status, 0) != opener.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return {-1, -1};
  int opened = -1, leaked = -1;
  if (std::sscanf(said.c_str(), "%d %d", &opened, &leaked) != 2) return {-1, -1};
  return {opened, leaked};
}

// Saves that write passwords while another account opens every file that
// appears beside the saved one the moment it appears (root saving its
// file against uid 65534, uid 65534 saving its own against uid 1234): the
// copy a save writes is born readable by its owner alone, so the watcher
// opens none of them and reads no password in any round.
TEST_F(WriteBack, NoOtherAccountOpensTheCopyOfASaveHoldingAPassword) {
  if (geteuid() != 0) GTEST_SKIP() << "other accounts need root";
  const mode_t old = umask(022);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  struct Case {
    uid_t saver, watcher;
  };
  for (const Case c : {Case{0, 65534}, Case{65534, 1234}}) {
    SCOPED_TRACE("saved as uid " + std::to_string(c.saver) + ", watched by uid " + std::to_string(c.watcher));
    const std::string dir = Path("as" + std::to_string(c.saver));
    std::filesystem::create_directory(dir);
    const std::string ini = dir + "/odbc.ini";
    WriteStart(ini);
    ASSERT_EQ(chmod(ini.c_str(), 0600), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.c_str(), c.saver, c.saver), 0);
    ASSERT_EQ(chown(ini.c_str(), c.saver, c.saver), 0);
    setenv("ODBCINI", ini.c_str(), 1);
    const Opener watcher = OpenAs(c.watcher, dir, "");
    ASSERT_GE(watcher.pid, 0) << "the watcher did not start";
    // Up to 200 saves within 10 s.
    const auto saves = []() -> BOOL {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      int saved = 0;
      for (int round = 0; round < 200 && std::chrono::steady_clock::now() < until; ++round)
        saved += Configure(ODBC_ADD_DSN, {"DSN=r" + std::to_string(round), "Address=a",
                                          "PWD=Secret" + std::to_string(round)}) != 0;
      return saved > 0 ? 1 : 0;
    };
    const auto [rc, said] = c.saver == 0 ? std::make_pair(static_cast<int>(saves()), InstallerError().second)
                                         : AsNobody(saves);
    const auto [opened, leaked] = Stop(watcher);
    EXPECT_EQ(rc, 1) << said;
    EXPECT_EQ(leaked, 0) << "of " << opened << " files opened";
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(Mode(ini), 0600);
    EXPECT_NE(Value(ParseIni(ini), "r0", "PWD"), nullptr) << ReadFile(ini);
  }
  umask(old);
}

// uid 65534's file, readable by others, in a directory it may not write
// (root's): a save of a password would be a rewrite in place, which
// narrowing the mode first does not close to a descriptor uid 1234 opened
// before. It is refused as a file whose access cannot be narrowed, and
// nothing is written; a save without a password still goes.
TEST_F(WriteBack, APasswordIsNotWrittenInPlaceWhereOthersMayHaveTheFileOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "other accounts need root";
  const std::string dir = Path("roots");
  std::filesystem::create_directory(dir);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string ini = dir + "/odbc.ini";
  WriteStart(ini);
  ASSERT_EQ(chown(ini.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(ini.c_str(), 0644), 0);
  setenv("ODBCINI", ini.c_str(), 1);
  const std::string before = ReadFile(ini);
  for (int round = 0; round < 4; ++round) {
    const Opener reader = OpenAs(1234, dir, ini);
    ASSERT_GE(reader.pid, 0) << "the reader did not start";
    const auto [rc, said] = AsNobody(
        [round] { return Configure(ODBC_ADD_DSN, {"DSN=s" + std::to_string(round), "PWD=TopSecret"}); });
    const auto [opened, leaked] = Stop(reader);
    EXPECT_EQ(rc, 0) << said;
    EXPECT_TRUE(Contains(said, ini + " was not changed: a password is not stored in it while other accounts may "
                                     "read it, and its access cannot be narrowed"))
        << said;
    EXPECT_EQ(leaked, 0) << "of " << opened << " files opened";
    EXPECT_EQ(ReadFile(ini), before);
    EXPECT_EQ(Mode(ini), 0644);
  }
  const auto [plain, plainSaid] = AsNobody([] { return Configure(ODBC_ADD_DSN, {"DSN=p", "Address=a"}); });
  EXPECT_EQ(plain, 1) << plainSaid;
  EXPECT_NE(Value(ParseIni(ini), "p", "Address"), nullptr) << ReadFile(ini);
}

// A link of root's standing in uid 65534's directory: uid 65534 swaps it
// with a link of its own leading to root's file (renameat2 with
// RENAME_EXCHANGE, in a loop) while root saves, up to 400 times within
// 10 s, through the directory part and through the last part. Such a link
// is no more trusted than its directory: in the directory part it is
// refused, in the last part it leads only into a file of uid 65534's.
// Root's file stays byte for byte, nothing appears beside it, and every
// save answered TRUE is in the account's file.
TEST_F(WriteBack, RootsLinkInAnotherAccountsDirectoryLeadsNoWriteElsewhere) {
  if (geteuid() != 0) GTEST_SKIP() << "another account's directory needs root";
  const uid_t nobody = 65534;
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  struct Case {
    const char* label;
    const char* odbcini;  // under home
    const char* rootsLink;
    const char* rootsTarget;  // of root's link, under home
    const char* swapTarget;   // of the account's link, under etc
  };
  const Case cases[] = {
      {"directory part", "d/odbc.ini", "d", "ud", ""},
      {"last part", "odbc.ini", "odbc.ini", "u.ini", "/odbc.ini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string base = Path(std::string("case-") + (c.swapTarget[0] == 0 ? "dir" : "last"));
    const std::string home = base + "/home", etc = base + "/etc";
    std::filesystem::create_directories(home + "/ud");
    std::filesystem::create_directories(etc);
    for (const std::string& d : {home, home + "/ud"}) ASSERT_EQ(chown(d.c_str(), nobody, nobody), 0);
    const std::string rootsFile = etc + "/odbc.ini";
    const std::string rootsText = "[ODBC Data Sources]\nsys = marl27\n\n[sys]\nDriver = marl27\nAddress = db,1433\n";
    WriteFile(rootsFile, rootsText);
    ASSERT_EQ(chmod(rootsFile.c_str(), 0644), 0);
    const std::string usersFile = home + "/" + c.rootsTarget + (c.swapTarget[0] == 0 ? "/odbc.ini" : "");
    WriteFile(usersFile, "[ODBC Data Sources]\n");
    ASSERT_EQ(chown(usersFile.c_str(), nobody, nobody), 0);
    const std::string link = home + "/" + c.rootsLink, swap = home + "/swap";
    std::filesystem::create_symlink(home + "/" + c.rootsTarget, link);
    std::filesystem::create_symlink(etc + c.swapTarget, swap);
    ASSERT_EQ(lchown(swap.c_str(), nobody, nobody), 0);
    setenv("ODBCINI", (home + "/" + c.odbcini).c_str(), 1);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t swapper = fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
      close(ready[0]);
      if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
      bool told = false;
      for (;;) {
        if (renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) != 0) _exit(3);
        if (!told) told = write(ready[1], "s", 1) == 1;
      }
    }
    close(ready[1]);
    char byte = 0;
    const bool started = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    int saved = 0, refused = 0;
    std::string other;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int round = 0; started && round < 400 && std::chrono::steady_clock::now() < until; ++round) {
      if (Configure(ODBC_ADD_DSN, {"DSN=r" + std::to_string(round), "Address=a"})) {
        ++saved;
      } else {
        const std::string said = InstallerError().second;
        if (Contains(said, " was not changed: it is a symbolic link") && Contains(said, "the link is not followed"))
          ++refused;
        else if (other.empty())
          other = said;
      }
    }
    kill(swapper, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(swapper, &status, 0), swapper);
    ASSERT_TRUE(started) << "the swapper did not start, status " << status;
    EXPECT_TRUE(WIFSIGNALED(status)) << "the swapper stopped, status " << status;
    std::printf("%s: %d saves, %d refused at the link\n", c.label, saved, refused);
    EXPECT_EQ(other, "");
    EXPECT_EQ(ReadFile(rootsFile), rootsText);
    struct stat st{};
    ASSERT_EQ(stat(rootsFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    std::vector<std::string> inEtc;
    for (const auto& e : std::filesystem::directory_iterator(etc)) inEtc.push_back(e.path().filename());
    EXPECT_EQ(inEtc, std::vector<std::string>{"odbc.ini"});
    int found = 0;
    for (const auto& section : ParseIni(usersFile)) found += section.first[0] == 'r';
    EXPECT_EQ(found, saved) << ReadFile(usersFile);
  }
}

}  // namespace
