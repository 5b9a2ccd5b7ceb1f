// The installer entry points: in process (commonConfigDSN, ConfigDSN,
// ConfigFileDSN of this test program's own build) and end to end, as an
// installer client calls them: SQLConfigDataSource -> unixODBC -> a copy of
// marl27s.so -> the stand-in marl27r.so -> applyChanges, then odbcinst and
// isql on the data source against the emulator.
#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>

#include <string>
#include <vector>

#include "emulator_session.h"
#include "setup/setup_entry.h"
#include "setup_fixture.h"

namespace {

using namespace setuptest;

// Being non-null is what counts: it selects the path through the dialog, while a null parent
// selects the silent one.
void* const kParent = reinterpret_cast<void*>(1);  // a window the stand-in never uses

// Serves two kinds of case. In-process cases call this program's own build and need only
// OfferStandin. End-to-end cases use Install and Configure, where unixODBC finds the setup library
// through the driver's section.
class EntryPoints : public SetupFiles {
 protected:
  // The stand-in as the GUI library of this program's in-process build,
  // which finds it in the case's directory.
  void OfferStandin(const char* library, const std::string& name = "marl27r.so") { Place(library, name); }
  // The setup library and a stand-in beside it in a directory of their
  // own, registered as the driver's setup (a library once loaded stays
  // mapped: its file is never replaced).
  void Install(const char* standin, const std::string& folder = "lib") {
    std::filesystem::create_directory(Path(folder));
    Place(MARL_SETUP_LIBRARY, folder + "/marl27s.so");
    if (standin != nullptr) Place(standin, folder + "/marl27r.so");
    WriteDriverIni("", folder + "/marl27s.so");
    ForgetInstallerCache();
  }
  static BOOL Configure(void* parent, WORD request, const std::string& attributes) {
    return SQLConfigDataSource(static_cast<HWND>(parent), request, "marl27", attributes.c_str());
  }
  // isql on the data source: logs in and runs one statement.
  static std::string Isql(const std::string& dsn, int* status) {
    // When MARL_CLIENT_PRELOAD is set, env hands the preload and the sanitizer option to isql
    // alone; the shell and echo run without them.
    const char* preload = std::getenv("MARL_CLIENT_PRELOAD");
    const std::string sanitizer =
        preload != nullptr ? std::string("LD_PRELOAD='") + preload + "' ASAN_OPTIONS=detect_leaks=0 " : "";
    // The status of a pipeline is that of its last command, so *status tells how isql ended, not
    // echo.
    return RunCommand("echo 'select 1' | env " + sanitizer + "isql -b " + dsn + " sa pw", status);
  }
  // A failure is returned as text, so a check that looks for a data source and misses it prints
  // the reason.
  static std::string ListedDataSources() {
    int status = 0;
    std::string out = RunCommand("odbcinst -q -s", &status);
    return status == 0 ? out : "odbcinst failed: " + out;
  }
};

// ---- in process ----

TEST_F(EntryPoints, ConfigDsnAndConfigFileDsnDifferOnlyInFlagAndPath) {
  OfferStandin(MARL_SETUP_STANDIN);
  const std::string attributes = Attributes({"DSN=s", "Description=d"});
  ASSERT_EQ(ConfigDSN(kParent, ODBC_CONFIG_DSN, "marl27", attributes.c_str()), 1);
  const std::string first = ReadFile(Seen());
  std::filesystem::remove(Seen());
  ASSERT_EQ(ConfigFileDSN(kParent, ODBC_CONFIG_DSN, "marl27", attributes.c_str(), "/tmp/x.dsn"), 1);
  const std::string second = ReadFile(Seen());
  std::string expected = first;
  // The text replaced is exactly 24 characters long, so only the flag and the empty path change.
  // The comparison below then holds every other field of the two calls to be equal. If the text is
  // not there, replace throws and the case fails.
  expected.replace(expected.find("isFileDsn=0 fileDsnPath="), 24, "isFileDsn=1 fileDsnPath=/tmp/x.dsn");
  EXPECT_EQ(second, expected);
  EXPECT_NE(first.find("description=marl27 driverPath=" MARL_DRIVER_LIBRARY), std::string::npos) << first;
  EXPECT_NE(first.find("node DSN=s\nnode Description=d\n"), std::string::npos) << first;
}

TEST_F(EntryPoints, EmptyAttributeListStillReachesTheDialog) {
  OfferStandin(MARL_SETUP_STANDIN);
  // Two forms of "no attributes": no pointer at all, and a list that ends at once.
  for (const char* attributes : {static_cast<const char*>(nullptr), "\0"}) {
    std::filesystem::remove(Seen());
    EXPECT_EQ(commonConfigDSN(kParent, ODBC_ADD_DSN, "marl27", attributes, 0, nullptr, "marl27s"), 1);
    const std::string seen = ReadFile(Seen());
    EXPECT_EQ(seen.find("call parent=set request=1 "), 0u) << seen;
    EXPECT_EQ(seen.find("node "), std::string::npos) << seen;
  }
}

TEST_F(EntryPoints, AttributeListsThatCannotBeWrittenAreRefusedBeforeLoading) {
  OfferStandin(MARL_SETUP_STANDIN);
  // A data source "a" that exists, so that a change made before the refusal would show up in the
  // comparison with the text kept here.
  WriteFile(UserIni(), "[ODBC Data Sources]\na = marl27\n\n[a]\nDriver = x\n");
  const std::string before = ReadFile(UserIni());
  // The first three rows break the limits of a node: no "=", a key of 512 characters, a value of
  // 1024. The others would spoil the file's text: a line break would begin a new line, and a
  // leading "=" or a bracket would change how the line is read. "=x=y" does parse into a node in
  // the AttributeList cases, yet it is refused here. `named` is what the message has to quote.
  const struct {
    std::string attributes;
    const char* named;
  } cases[] = {
      {Attributes({"DSN=a", "noequals"}), "noequals"},
      {Attributes({"DSN=a", std::string(512, 'k') + "=v"}), "kkkk"},
      {Attributes({"DSN=a", "Long=" + std::string(1024, 'v')}), "Long"},
      {Attributes({"DSN=a", "Description=x\ny"}), "Description"},
      {Attributes({"DSN=a", "Description=x\ry"}), "Description"},
      {Attributes({"DSN=a", "=x=y"}), "=x"},
      {Attributes({"DSN=a", "[evil]=y"}), "[evil]"},
      {Attributes({"DSN=a", "k]=y"}), "k]"},
  };
  // The check comes before the choice between dialog and silent path, so both must give the same
  // code and text and leave the file alone.
  for (void* parent : {kParent, static_cast<void*>(nullptr)}) {
    for (const auto& c : cases) {
      EXPECT_EQ(commonConfigDSN(parent, ODBC_CONFIG_DSN, "marl27", c.attributes.c_str(), 0, nullptr, "marl27s"), 0)
          << c.named;
      auto [code, text] = InstallerError();
      EXPECT_EQ(code, static_cast<DWORD>(ODBC_ERROR_INVALID_KEYWORD_VALUE)) << c.named;
      EXPECT_NE(text.find(c.named), std::string::npos) << text;
      EXPECT_EQ(BACKEND_HANDLE_CFG, nullptr) << "nothing loaded: " << c.named;
      EXPECT_FALSE(Exists(Seen()));
      EXPECT_EQ(ReadFile(UserIni()), before);
    }
  }
}

TEST_F(EntryPoints, TheCallersErrorListIsTheSameAfterEveryPath) {
  WyErrorList mine(nullptr, 1);
  // Replaces the fixture's list with a local one, so that its address and its count can be
  // compared after each call.
  WyErrorKeeper::setErrorList(&mine);
  // commonConfigDSN may use an error list of its own while it runs, but on return the caller's
  // must be current again and still empty, whether the call succeeded or failed.
  auto check = [&](const char* path, int rc, int expected) {
    EXPECT_EQ(rc, expected) << path;
    EXPECT_EQ(WyErrorKeeper::current(), &mine) << path;
    EXPECT_EQ(mine.count, 0u) << path << ": the call's errors stay in its own list";
  };
  const std::string add = Attributes({"DSN=e", "Description=d"});
  check("no library", commonConfigDSN(kParent, ODBC_ADD_DSN, "marl27", add.c_str(), 0, nullptr, "marl27s"), 0);
  check("refused list", commonConfigDSN(kParent, ODBC_ADD_DSN, "marl27", "bad\0", 0, nullptr, "marl27s"), 0);
  // This creates "e", and the same add fails on the next line because "e" is now there. The later
  // dialog calls and the silent remove work on it too, so the order of these steps cannot change
  // freely.
  check("silent add", commonConfigDSN(nullptr, ODBC_ADD_DSN, "marl27", add.c_str(), 0, nullptr, "marl27s"), 1);
  check("silent add onto itself", commonConfigDSN(nullptr, ODBC_ADD_DSN, "marl27", add.c_str(), 0, nullptr, "marl27s"),
        0);
  OfferStandin(MARL_SETUP_NOSYMBOL, "nosymr.so");
  check("no entry point", commonConfigDSN(kParent, ODBC_ADD_DSN, "marl27", add.c_str(), 0, nullptr, "nosyms"), 0);
  // The library without an entry point did load, and its handle is kept; unless it is forgotten
  // here, the next calls would not load otherr.so.
  setupForgetBackend();
  OfferStandin(MARL_SETUP_STANDIN, "otherr.so");
  // A cancelled dialog counts as success: only "fail" makes the call return 0.
  for (const char* answer : {"cancel", "fail", "ok"}) {
    setenv("MARL_SETUP_ANSWER", answer, 1);
    check(answer, commonConfigDSN(kParent, ODBC_CONFIG_DSN, "marl27", add.c_str(), 0, nullptr, "others"),
          std::string(answer) == "fail" ? 0 : 1);
  }
  check("silent remove", commonConfigDSN(nullptr, ODBC_REMOVE_DSN, "marl27", add.c_str(), 0, nullptr, "marl27s"), 1);
  // The local list is about to be destroyed, so the keeper must let go of it first.
  WyErrorKeeper::giveUpErrorList();
}

// ---- end to end, through unixODBC ----

TEST_F(EntryPoints, SilentCallsCreateChangeAndRemoveADataSource) {
  marl::test::Emulator emu(std::vector<std::string>{});
  Install(nullptr);  // no GUI library: none is needed without a window
  ASSERT_TRUE(Configure(nullptr, ODBC_ADD_DSN,
                        Attributes({"DSN=quiet", "Address=" + emu.Address(), "Description=made by a script"})))
      << InstallerError().second;
  Ini ini = ParseIni(UserIni());
  ASSERT_NE(Section(ini, "quiet"), nullptr) << ReadFile(UserIni());
  // The call names Description last, yet it is the first key of the section written.
  EXPECT_EQ(Section(ini, "quiet")->front(), (std::pair<std::string, std::string>{"Description", "made by a script"}));
  EXPECT_EQ(*Value(ini, "quiet", "Driver"), "marl27") << "named as unixODBC names it";
  EXPECT_NE(ListedDataSources().find("[quiet]"), std::string::npos) << ListedDataSources();
  int status = 0;
  std::string out = Isql("quiet", &status);
  EXPECT_EQ(status, 0) << out;

  // The keyword is given as "dsn" this time and must still be recognised. Only Database is named,
  // so the call has to merge it into the section and not write the section anew.
  ASSERT_TRUE(Configure(nullptr, ODBC_CONFIG_DSN, Attributes({"dsn=quiet", "Database=master"})))
      << InstallerError().second;
  // ParseIni returns a copy of what the file held, so it is read again after each change.
  ini = ParseIni(UserIni());
  EXPECT_EQ(*Value(ini, "quiet", "Database"), "master");
  EXPECT_EQ(*Value(ini, "quiet", "Description"), "made by a script") << "keys the call does not name stay";

  // Removal has two places to clear: the data source's own section and its line under [ODBC Data
  // Sources], which are checked separately below.
  ASSERT_TRUE(Configure(nullptr, ODBC_REMOVE_DSN, Attributes({"DSN=quiet"}))) << InstallerError().second;
  ini = ParseIni(UserIni());
  EXPECT_EQ(Section(ini, "quiet"), nullptr);
  EXPECT_EQ(Value(ini, "ODBC Data Sources", "quiet"), nullptr);
  EXPECT_EQ(ListedDataSources().find("[quiet]"), std::string::npos);

  // The name is gone by now, so a second removal is an error and not a silent success.
  EXPECT_FALSE(Configure(nullptr, ODBC_REMOVE_DSN, Attributes({"DSN=quiet"})));
  // "Driver" has no "=", so the whole list is refused, and the message must quote that entry.
  EXPECT_FALSE(Configure(nullptr, ODBC_ADD_DSN, Attributes({"DSN=a", "Description=x", "Driver"})));
  auto [code, text] = InstallerError();
  EXPECT_EQ(code, static_cast<DWORD>(ODBC_ERROR_INVALID_KEYWORD_VALUE));
  EXPECT_NE(text.find("Driver"), std::string::npos) << text;
}

TEST_F(EntryPoints, DialogSavesThroughTheStandin) {
  marl::test::Emulator emu(std::vector<std::string>{});
  Install(MARL_SETUP_STANDIN);
  // Install wrote the driver's section without pooling keys. It is written again with the same
  // setup path, and the cache has to be cleared once more for the new text to count.
  WriteDriverIni("Pooling=Yes\n", "lib/marl27s.so");
  ForgetInstallerCache();
  setenv("MARL_SETUP_ANSWER", "ok", 1);
  ASSERT_TRUE(Configure(kParent, ODBC_ADD_DSN, Attributes({"DSN=s1", "Address=" + emu.Address(), "Description=d"})))
      << InstallerError().second << "\n" << ReadFile(Seen());
  const std::string seen = ReadFile(Seen());
  // The dialog is shown the caller's entries in their order and then the driver's pooling key,
  // which must not end up in the saved section.
  EXPECT_NE(seen.find("node DSN=s1\nnode Address=" + emu.Address() + "\nnode Description=d\nnode Pooling=Yes\n"),
            std::string::npos)
      << seen;
  Ini ini = ParseIni(UserIni());
  ASSERT_NE(Section(ini, "s1"), nullptr) << ReadFile(UserIni());
  EXPECT_EQ(Section(ini, "s1")->front().first, "Description");
  EXPECT_EQ(*Value(ini, "s1", "Driver"), "marl27");
  EXPECT_EQ(Value(ini, "s1", "Pooling"), nullptr) << "pooling keys belong to the driver";
  EXPECT_NE(ListedDataSources().find("[s1]"), std::string::npos) << ListedDataSources();
  int status = 0;
  std::string out = Isql("s1", &status);
  EXPECT_EQ(status, 0) << out;

  // A rename through the dialog: the old data source is gone.
  setenv("MARL_SETUP_NEWNAME", "s2", 1);
  // MARL_SETUP_ANSWER is still "ok" from above, so this dialog saves as well, now under the new
  // name. The request names s1, and only s2 may be listed afterwards.
  ASSERT_TRUE(Configure(kParent, ODBC_CONFIG_DSN, Attributes({"DSN=s1", "Description=d"}))) << ReadFile(Seen());
  const std::string listed = ListedDataSources();
  EXPECT_EQ(listed.find("[s1]"), std::string::npos) << listed;
  EXPECT_NE(listed.find("[s2]"), std::string::npos) << listed;
  out = Isql("s2", &status);
  EXPECT_EQ(status, 0) << out;
}

TEST_F(EntryPoints, DialogThatDoesNotSaveWritesNothing) {
  Install(MARL_SETUP_STANDIN);
  const std::string before = ReadFile(UserIni());
  // Both answers leave the file as it was, but they differ for the caller: "cancel" returns TRUE
  // and "fail" returns FALSE.
  for (const char* answer : {"cancel", "fail"}) {
    setenv("MARL_SETUP_ANSWER", answer, 1);
    EXPECT_EQ(Configure(kParent, ODBC_ADD_DSN, Attributes({"DSN=s1", "Description=d"})),
              std::string(answer) == "cancel")
        << answer;
  }
  EXPECT_EQ(ReadFile(UserIni()), before);
  const std::string seen = ReadFile(Seen());
  EXPECT_NE(seen.find("call "), std::string::npos);
  // The inner search finds the first call and the outer one starts just past its beginning, so a
  // match means a second call.
  EXPECT_NE(seen.find("call ", seen.find("call ") + 1), std::string::npos) << "both calls reached it:\n" << seen;
}

TEST_F(EntryPoints, GuiLibraryFailuresReachTheInstaller) {
  Install(nullptr);
  // A window is passed on purpose: the silent path needs no GUI library and would not fail here.
  EXPECT_FALSE(Configure(kParent, ODBC_ADD_DSN, Attributes({"DSN=s1"})));
  EXPECT_EQ(ReadFile(UserIni()), "");

  // Another folder means another copy of the setup library, which the loader treats as a separate
  // library.
  Install(MARL_SETUP_NOSYMBOL, "nosymbol");
  EXPECT_FALSE(Configure(kParent, ODBC_ADD_DSN, Attributes({"DSN=s1"})));
  auto [code, text] = InstallerError();
  EXPECT_EQ(code, static_cast<DWORD>(ODBC_ERROR_LOAD_LIB_FAILED));
  EXPECT_NE(text.find("has no entry point invokeBackend"), std::string::npos) << text;
}

TEST_F(EntryPoints, EveryLibraryAnswersTheOneVersionText) {
  for (const char* library : {MARL_SETUP_LIBRARY, MARL_DRIVER_LIBRARY}) {
    // Each library is asked through its own handle, since the same two function names are expected
    // in both of them and in this program.
    void* h = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto version = reinterpret_cast<const char* (*)()>(dlsym(h, "getFileVersionString"));
    auto company = reinterpret_cast<const char* (*)()>(dlsym(h, "getCompanyNameString"));
    ASSERT_NE(version, nullptr) << library;
    ASSERT_NE(company, nullptr) << library;
    EXPECT_STREQ(version(), MARL_VERSION_STRING) << library;
    EXPECT_STREQ(company(), getCompanyNameString()) << library;
  }
  EXPECT_STREQ(getFileVersionString(), MARL_VERSION_STRING);
}

}  // namespace
