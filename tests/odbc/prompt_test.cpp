// The connect prompt through unixODBC: SQLDriverConnectW in each completion
// mode against the stand-in dialog library (tests/support/prompt_standin).
// The driver looks for the dialog library beside itself first, so each test
// runs a copy of the driver placed beside the stand-in in a temp directory
// and registered in a private odbcinst.ini (a symlink would not do: the
// driver finds its own directory through the resolved path). The stand-in
// fills in values, cancels or fails as the environment tells it, and writes
// down what the driver showed it.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emulator_session.h"

namespace {

namespace fs = std::filesystem;

std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string N(const SQLWCHAR* w) {
  std::string s;
  for (size_t i = 0; w[i] != 0; ++i) s.push_back(char(w[i]));
  return s;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Prompt : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/marl-prompt-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    const std::string build = std::getenv("MARL_BUILD_DIR");
    // The install directory holds the message catalog (so the texts and
    // SQLSTATEs are the real ones), the copy of the driver and, unless a
    // test removes it, the stand-in dialog library.
    fs::create_directory_symlink(build + "/stage/locale", dir_ + "/locale");
    fs::copy_file(build + "/stage/lib/marl27.so", dir_ + "/marl27.so");
    fs::create_symlink(build + "/prompt_standin/marldlg27.so", dir_ + "/marldlg27.so");
    std::ofstream(dir_ + "/odbcinst.ini") << "[ODBC]\nInstallDir=" << dir_ << "\n\n[marl27]\nDriver=" << dir_
                                          << "/marl27.so\nThreading=1\n";
    setenv("ODBCINST", (dir_ + "/odbcinst.ini").c_str(), 1);
    // The driver manager reads the same private odbcinst.ini.
    saved_sysini_ = std::getenv("ODBCSYSINI") != nullptr ? std::getenv("ODBCSYSINI") : "";
    setenv("ODBCSYSINI", dir_.c_str(), 1);
    setenv("MARL_PROMPT_SEEN", Seen().c_str(), 1);
    unsetenv("MARL_PROMPT_ANSWER");
    unsetenv("MARL_PROMPT_FILL");
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
  }
  void TearDown() override {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
    unsetenv("ODBCINST");
    unsetenv("ODBCINI");
    if (saved_sysini_.empty()) unsetenv("ODBCSYSINI");
    else setenv("ODBCSYSINI", saved_sysini_.c_str(), 1);
    fs::remove_all(dir_);
  }

  std::string Seen() const { return dir_ + "/seen.txt"; }
  // A data source "emu" naming the emulator: with it the completing modes
  // have a server name and may log in without asking.
  void WriteDataSource(const marl::test::Emulator& emu) {
    const std::string ini = dir_ + "/odbc.ini";
    std::ofstream(ini) << "[emu]\nDriver=marl27\nAddress=" << emu.Address() << "\n";
    setenv("ODBCINI", ini.c_str(), 1);
  }
  bool Shown() const { return fs::exists(Seen()); }

  // SQLDriverConnectW with a window handle (the stand-in never uses it).
  SQLRETURN Connect(const std::string& cs, SQLUSMALLINT mode, bool window = true) {
    std::u16string in = U(cs);
    SQLWCHAR out[1024] = {};
    SQLSMALLINT outLength = 0;
    SQLRETURN rc = SQLDriverConnectW(dbc_, window ? reinterpret_cast<SQLHWND>(&window_) : nullptr,
                                     reinterpret_cast<SQLWCHAR*>(in.data()), SQL_NTS, out, 1024,
                                     &outLength, mode);
    out_ = N(out);
    return rc;
  }

  // Every record on the connection as "STATE text" lines.
  std::string Diags() {
    std::string all;
    for (SQLSMALLINT i = 1;; ++i) {
      SQLWCHAR state[6] = {}, text[1024] = {};
      SQLINTEGER native = 0;
      SQLSMALLINT length = 0;
      if (!SQL_SUCCEEDED(SQLGetDiagRecW(SQL_HANDLE_DBC, dbc_, i, state, &native, text, 1024, &length))) break;
      all += N(state) + " " + N(text) + "\n";
    }
    return all;
  }

  std::string dir_;
  std::string saved_sysini_;
  int window_ = 0;
  std::string out_;
  SQLHENV env_ = nullptr;
  SQLHDBC dbc_ = nullptr;
};

std::string Fill(const marl::test::Emulator& emu, const std::string& password = "pw") {
  return "Address=" + emu.Address() + ";UID=sa;PWD=" + password;
}

TEST_F(Prompt, DialogValuesAreUsedToLogIn) {
  marl::test::Emulator emu({"--user", "sa:pw"});
  setenv("MARL_PROMPT_FILL", Fill(emu).c_str(), 1);
  SQLRETURN rc = Connect("DRIVER={marl27};", SQL_DRIVER_PROMPT);
  ASSERT_TRUE(SQL_SUCCEEDED(rc)) << Diags();
  const std::string seen = ReadFile(Seen());
  EXPECT_NE(seen.find("stem=marl27\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("mode=2\n"), std::string::npos) << seen;
  EXPECT_NE(emu.RequestLog().find("user='sa'"), std::string::npos);
  EXPECT_NE(out_.find("Address=" + emu.Address()), std::string::npos) << out_;
}

TEST_F(Prompt, CompletionModesPromptOnlyWhenValuesAreMissing) {
  marl::test::Emulator emu({"--user", "sa:pw"});
  setenv("MARL_PROMPT_FILL", Fill(emu).c_str(), 1);
  WriteDataSource(emu);
  const std::string full = "DSN=emu;ADDRESS=" + emu.Address() + ";UID=sa;PWD=pw;";
  const std::string partial = "DSN=emu;ADDRESS=" + emu.Address() + ";UID=sa;";
  const std::string unnamed = "DRIVER={marl27};ADDRESS=" + emu.Address() + ";UID=sa;PWD=pw;";
  struct Case {
    const char* name;
    SQLUSMALLINT mode;
    std::string cs;
    bool shown;
  } cases[] = {
      {"complete, all given", SQL_DRIVER_COMPLETE, full, false},
      {"complete required, all given", SQL_DRIVER_COMPLETE_REQUIRED, full, false},
      {"complete, password missing", SQL_DRIVER_COMPLETE, partial, true},
      {"complete required, password missing", SQL_DRIVER_COMPLETE_REQUIRED, partial, true},
      // The driver named instead of a data source: as complete, tried first.
      {"complete, the driver named", SQL_DRIVER_COMPLETE, unnamed, false},
      {"complete required, the driver named", SQL_DRIVER_COMPLETE_REQUIRED, unnamed, false},
      {"prompt, all given", SQL_DRIVER_PROMPT, full, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(Seen().c_str());
    SQLRETURN rc = Connect(c.cs, c.mode);
    EXPECT_TRUE(SQL_SUCCEEDED(rc)) << Diags();
    EXPECT_EQ(Shown(), c.shown);
    SQLDisconnect(dbc_);
  }
}

// Each showing of the dialog as the stand-in wrote it down.
std::vector<std::string> Showings(const std::string& seen) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = seen.find("--\n", start)) != std::string::npos; start = end + 3)
    out.push_back(seen.substr(start, end - start));
  return out;
}

TEST_F(Prompt, FailedLoginInTheDialogAsksAgainWithTheReason) {
  marl::test::Emulator emu({"--user", "sa:pw"});
  WriteDataSource(emu);
  const std::string wrong = Fill(emu, "wrong"), right = Fill(emu);
  struct Case {
    const char* name;
    SQLUSMALLINT mode;
    std::string cs;
    std::string fills;
    SQLRETURN rc;
    size_t showings;
  } cases[] = {
      {"prompt: wrong twice, then right", SQL_DRIVER_PROMPT, "DRIVER={marl27};", wrong + "|" + wrong + "|" + right,
       SQL_SUCCESS, 3},
      {"complete: the string's password fails, the dialog's twice, then right", SQL_DRIVER_COMPLETE,
       "DSN=emu;UID=sa;PWD=bad;", wrong + "|" + wrong + "|" + right, SQL_SUCCESS, 3},
      {"complete required: wrong, then right", SQL_DRIVER_COMPLETE_REQUIRED, "DRIVER={marl27};",
       wrong + "|" + right, SQL_SUCCESS, 2},
      {"prompt: wrong, then the user cancels", SQL_DRIVER_PROMPT, "DRIVER={marl27};", wrong, SQL_NO_DATA, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(Seen().c_str());
    // The stand-in starts its answers over when the variable changes.
    setenv("MARL_PROMPT_FILLS", (c.fills + ";APP=" + c.name).c_str(), 1);
    const SQLRETURN rc = Connect(c.cs, c.mode);
    const std::string diags = Diags();
    if (c.rc == SQL_NO_DATA) {
      EXPECT_EQ(rc, SQL_NO_DATA) << diags;
    } else {
      EXPECT_TRUE(SQL_SUCCEEDED(rc)) << diags;
    }
    EXPECT_EQ(diags.find("IM008"), std::string::npos) << "the dialog was shown every time: " << diags;
    const std::vector<std::string> showings = Showings(ReadFile(Seen()));
    ASSERT_EQ(showings.size(), c.showings);
    // Every showing after a failed login tells the server's reason, and
    // only that attempt's.
    const bool firstAfterFailure = c.mode == SQL_DRIVER_COMPLETE;
    for (size_t i = firstAfterFailure ? 0 : 1; i < showings.size(); ++i) {
      EXPECT_NE(showings[i].find("message=30007"), std::string::npos) << showings[i];
      EXPECT_NE(showings[i].find("[28000] (18456) "), std::string::npos) << showings[i];
      EXPECT_NE(showings[i].find("Login failed for user 'sa'"), std::string::npos) << showings[i];
      const size_t first = showings[i].find("[28000]");
      EXPECT_EQ(showings[i].find("[28000]", first + 1), std::string::npos) << showings[i];
    }
    if (!firstAfterFailure) {
      EXPECT_NE(showings[0].find("errors=\n"), std::string::npos) << showings[0];
    }
    SQLDisconnect(dbc_);
    unsetenv("MARL_PROMPT_FILLS");
  }
}

// The real dialog library, given handles that are no widget (what a GTK or
// Qt application, or any other pointer, would pass): IM008, never a crash.
TEST_F(Prompt, HandleThatIsNoWidgetFailsCleanlyWithTheRealDialog) {
  fs::remove(dir_ + "/marldlg27.so");
  fs::create_symlink(std::string(std::getenv("MARL_BUILD_DIR")) + "/stage/lib/marldlg27.so", dir_ + "/marldlg27.so");
  std::vector<void*> selfNamed(64, reinterpret_cast<void*>(uintptr_t(0x5A5A5A5A5A5A5A5Aull)));
  selfNamed[0] = selfNamed.data();
  struct Case {
    const char* name;
    SQLHWND window;
  } cases[] = {
      {"an int on the stack", reinterpret_cast<SQLHWND>(&window_)},
      {"a block that names itself", reinterpret_cast<SQLHWND>(selfNamed.data())},
      {"an address nothing is mapped at", reinterpret_cast<SQLHWND>(uintptr_t(0x10))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string in = U("DRIVER={marl27};ADDRESS=127.0.0.1,1;");
    SQLRETURN rc = SQLDriverConnectW(dbc_, c.window, reinterpret_cast<SQLWCHAR*>(in.data()), SQL_NTS, nullptr, 0,
                                     nullptr, SQL_DRIVER_PROMPT);
    EXPECT_EQ(rc, SQL_ERROR);
    EXPECT_EQ(Diags().substr(0, 5), "IM008") << Diags();
  }
}

TEST_F(Prompt, CancelReturnsNoData) {
  setenv("MARL_PROMPT_ANSWER", "cancel", 1);
  EXPECT_EQ(Connect("DRIVER={marl27};", SQL_DRIVER_COMPLETE), SQL_NO_DATA);
  EXPECT_TRUE(Shown());
  // Still unconnected: a statement cannot be allocated.
  SQLHSTMT stmt = nullptr;
  EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt), SQL_ERROR);
}

TEST_F(Prompt, FailuresOfTheDialogReportThePrompt) {
  struct Case {
    const char* name;
    bool window;
    const char* answer;
  } cases[] = {
      {"the dialog fails", true, "fail"},
      {"no window to show it in", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer != nullptr) setenv("MARL_PROMPT_ANSWER", c.answer, 1);
    else unsetenv("MARL_PROMPT_ANSWER");
    EXPECT_EQ(Connect("DRIVER={marl27};", SQL_DRIVER_COMPLETE, c.window), SQL_ERROR);
    const std::string diags = Diags();
    EXPECT_EQ(diags.substr(0, 5), "IM008") << diags;
  }
}

// Its own test: once loaded, the dialog library stays loaded in the process.
TEST_F(Prompt, MissingLibraryIsReportedOnStandardError) {
  fs::remove(dir_ + "/marldlg27.so");
  const std::string errPath = dir_ + "/stderr.txt";
  fflush(stderr);
  int saved = dup(2);
  int file = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(file, 2);
  SQLRETURN rc = Connect("DRIVER={marl27};", SQL_DRIVER_PROMPT);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(file);
  EXPECT_EQ(rc, SQL_ERROR);
  EXPECT_EQ(Diags().substr(0, 5), "IM008") << Diags();
  const std::string err = ReadFile(errPath);
  EXPECT_NE(err.find("cannot load the connect-prompt library"), std::string::npos) << err;
  // Named by absolute path, never left to the library search path.
  EXPECT_NE(err.find("/marldlg27.so"), std::string::npos) << err;
}

TEST_F(Prompt, NoPromptWithMissingValuesFailsWithoutDialog) {
  EXPECT_EQ(Connect("DRIVER={marl27};ADDRESS=127.0.0.1,1;UID=sa;", SQL_DRIVER_NOPROMPT), SQL_ERROR);
  EXPECT_EQ(Diags().substr(0, 5), "28000") << Diags();
  EXPECT_FALSE(Shown());
}

TEST_F(Prompt, RefusedDatabaseOpensDialogUnlessCompletionIsRequired) {
  marl::test::Emulator emu{std::vector<std::string>{}};
  WriteDataSource(emu);
  setenv("MARL_PROMPT_ANSWER", "cancel", 1);
  // The login names a database the server does not have (error 4060).
  const std::string cs = "DSN=emu;UID=sa;PWD=pw;ADDRESS=" + emu.Address() + ";Database=nosuch;";

  EXPECT_EQ(Connect(cs, SQL_DRIVER_COMPLETE), SQL_NO_DATA) << Diags();
  const std::string seen = ReadFile(Seen());
  EXPECT_NE(seen.find("message=30010\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("[08004] (4060)"), std::string::npos) << seen;

  std::remove(Seen().c_str());
  EXPECT_EQ(Connect(cs, SQL_DRIVER_COMPLETE_REQUIRED), SQL_ERROR);
  EXPECT_FALSE(Shown());
  EXPECT_NE(Diags().find("Cannot open database"), std::string::npos) << Diags();
}

TEST_F(Prompt, FailedLoginWithoutWindowKeepsLoginErrors) {
  marl::test::Emulator emu({"--user", "sa:pw"});
  WriteDataSource(emu);
  const std::string cs = "DSN=emu;UID=sa;PWD=wrong;ADDRESS=" + emu.Address() + ";";
  EXPECT_EQ(Connect(cs, SQL_DRIVER_COMPLETE, false), SQL_ERROR);
  const std::string diags = Diags();
  EXPECT_NE(diags.find("28000"), std::string::npos) << diags;
  EXPECT_NE(diags.find("IM008"), std::string::npos) << diags;
  EXPECT_FALSE(Shown());
}

// A user id of the data source, written by the setup library as UTF-8, is
// shown in the dialog as written and sent so once the user confirms.
TEST_F(Prompt, DataSourceUserIdIsShownAndSentAsWritten) {
  marl::test::Emulator emu(std::vector<std::string>{});
  const std::string ini = dir_ + "/odbc.ini";
  std::ofstream(ini, std::ios::binary) << "[zoe]\nDriver=marl27\nAddress=" << emu.Address() << "\nUID=Zo\xc3\xab\n";
  setenv("ODBCINI", ini.c_str(), 1);
  setenv("MARL_PROMPT_FILL", "PWD=pw", 1);
  ASSERT_TRUE(SQL_SUCCEEDED(Connect("DSN=zoe;", SQL_DRIVER_PROMPT))) << Diags();
  const std::string seen = ReadFile(Seen());
  EXPECT_NE(seen.find("UID=Zo\xc3\xab\n"), std::string::npos) << seen;
  EXPECT_NE(emu.RequestLog().find("user='Zo\xc3\xab'"), std::string::npos) << emu.RequestLog();
}

}  // namespace
