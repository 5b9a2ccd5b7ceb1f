// Writing a data source back: add, save in place, rename, file data
// sources, pooling keys, refusals that leave the files untouched, and a
// failed write at every position that leaves the old data source whole.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <tuple>

#include <memory>
#include <string>
#include <vector>

#include "setup/backend/profile_file.h"
#include "setup_fixture.h"

namespace {

using namespace setuptest;

// Passed as the driver's name in each record. The tests expect it back as the Driver value of a
// section that had none, as the registration under [ODBC Data Sources], and as the name of the
// driver's section in odbcinst.ini. A section that already has a Driver line keeps that line, here
// the library path.
const char kDriverDescription[] = "marl27";

// The records come from PopulateDriverDSNStruct, so they go back through FreeDriverDsnStruct
// instead of delete. unique_ptr does not call this for a null pointer.
struct RecordDeleter {
  void operator()(driverDSNName* r) const { FreeDriverDsnStruct(r); }
};
using Record = std::unique_ptr<driverDSNName, RecordDeleter>;

// Fixture for saving a data source: a test builds a record with Request or FileRequest, hands it
// with a key list to Apply, then parses the ini files to see what was written. The record carries
// state between saves, because a successful save updates its request and old name, so reusing one
// record means "save again" and a new one means "open afresh".
class ApplyChanges : public SetupFiles {
 protected:
  // Builds a record for a user data source. The old and new names together choose the operation:
  // equal names save in place, different ones rename, and an add normally has an empty old name.
  static Record Request(unsigned short request, const std::string& oldName, const std::string& newName) {
    Record r(PopulateDriverDSNStruct(kDriverDescription, nullptr, request, newName.c_str(), nullptr, 0, nullptr));
    // The populate call takes only the new name, so the old one is set afterwards. snprintf cuts
    // it to the field and terminates it, and the "%s" format keeps a percent sign in a name from
    // being read as a directive.
    std::snprintf(r->oldDsnName, sizeof r->oldDsnName, "%s", oldName.c_str());
    return r;
  }
  // Selects a file data source through the 1 and the path, with no data source name. The request
  // is ODBC_CONFIG_DSN even when the file does not exist yet.
  Record FileRequest(const std::string& path) {
    return Record(PopulateDriverDSNStruct(kDriverDescription, nullptr, ODBC_CONFIG_DSN, nullptr, nullptr, 1,
                                          path.c_str()));
  }
  // Runs applyChanges on a copy of the record and the list; the list
  // afterwards in *after (when given).
  int Apply(driverDSNName* record, std::vector<std::pair<std::string, std::string>> items,
            std::vector<std::pair<std::string, std::string>>* after = nullptr) {
    // The call gets the address of the list head and may take entries out, so reading the list
    // back and freeing it both use the pointer as it stands afterwards. Only the record pointer is
    // local: fields applyChanges sets, such as request and oldDsnName, show up in the caller's
    // record.
    nd* list = List(items);
    int rc = applyChanges(&list, &record);
    if (after != nullptr) *after = Items(list);
    FreeLinkedList(list);
    return rc;
  }

  // A data source "old" as a user left it: a hand-added key among ours.
  void WriteExisting() {
    WriteFile(UserIni(),
              "[ODBC Data Sources]\nold = marl27\nother = marl27\n\n"
              "[old]\nDescription = before\nAddress = 10.0.0.1,1433\nTrusted_Connection = Yes\nHand = kept\n"
              "Driver = " MARL_DRIVER_LIBRARY "\n\n[other]\nDescription = another\nDriver = x\n");
    // The file was written directly and not through the installer library, so anything cached from
    // an earlier read has to go before the code under test looks at it.
    ForgetInstallerCache();
  }
};

// The list holds neither a Driver key nor a registration, yet both must appear: the save supplies
// them from the record. Keys are compared as an ordered list, so Driver has to come after the ones
// given.
TEST_F(ApplyChanges, AddWritesTheSectionDescriptionFirstAndRegistersIt) {
  auto r = Request(ODBC_ADD_DSN, "", "s1");
  ASSERT_EQ(Apply(r.get(), {{"DSN", "s1"}, {"Description", "d"}, {"Address", "127.0.0.1,1"}}), 1);
  Ini ini = ParseIni(UserIni());
  const Keys* s1 = Section(ini, "s1");
  ASSERT_NE(s1, nullptr) << ReadFile(UserIni());
  EXPECT_EQ(*s1, (Keys{{"Description", "d"}, {"Address", "127.0.0.1,1"}, {"Driver", kDriverDescription}}))
      << "values have no line feed appended, \"DSN\" is never a key";
  ASSERT_NE(Value(ini, "ODBC Data Sources", "s1"), nullptr);
  EXPECT_EQ(*Value(ini, "ODBC Data Sources", "s1"), kDriverDescription);
  EXPECT_EQ(r->request, ODBC_CONFIG_DSN) << "a later save configures what was added";
  EXPECT_STREQ(r->oldDsnName, "s1");
  EXPECT_EQ(ReadFile(SystemIni()), "");
}

// Order shows how the merge works: Description and Address get new values at their old positions,
// Trusted_Connection and Hand stay between them and Driver, and New, which the section did not
// have, goes after Driver.
TEST_F(ApplyChanges, SameNameSaveWritesInPlaceAndKeepsOtherKeys) {
  WriteExisting();
  auto r = Request(ODBC_CONFIG_DSN, "old", "old");
  ASSERT_EQ(Apply(r.get(), {{"DSN", "old"}, {"Description", "after"}, {"Address", "127.0.0.1,2"}, {"New", "n"}}), 1);
  Ini ini = ParseIni(UserIni());
  EXPECT_EQ(*Section(ini, "old"), (Keys{{"Description", "after"},
                                        {"Address", "127.0.0.1,2"},
                                        {"Trusted_Connection", "Yes"},
                                        {"Hand", "kept"},
                                        {"Driver", MARL_DRIVER_LIBRARY},
                                        {"New", "n"}}));
  EXPECT_NE(Section(ini, "other"), nullptr);
}

TEST_F(ApplyChanges, RenameWritesTheNewDataSourceThenRemovesTheOld) {
  WriteExisting();
  auto r = Request(ODBC_CONFIG_DSN, "old", "renamed");
  ASSERT_EQ(Apply(r.get(), {{"DSN", "renamed"}, {"Description", "after"}}), 1);
  // The list carried only Description, so Address, Trusted_Connection, Hand and the Driver path
  // can only have come from the old section. They must be read before that section is removed.
  Ini ini = ParseIni(UserIni());
  EXPECT_EQ(Section(ini, "old"), nullptr);
  EXPECT_EQ(Value(ini, "ODBC Data Sources", "old"), nullptr) << "the old registration goes too";
  ASSERT_NE(Section(ini, "renamed"), nullptr);
  EXPECT_EQ(*Section(ini, "renamed"), (Keys{{"Description", "after"},
                                            {"Address", "10.0.0.1,1433"},
                                            {"Trusted_Connection", "Yes"},
                                            {"Hand", "kept"},
                                            {"Driver", MARL_DRIVER_LIBRARY}}))
      << "keys the list does not carry move with the data source";
  EXPECT_NE(Value(ini, "ODBC Data Sources", "renamed"), nullptr);
  EXPECT_NE(Section(ini, "other"), nullptr);
  // The record now counts the new name as the old one, so a second save of the same record is a
  // save in place and does not look for the section that is gone.
  EXPECT_STREQ(r->oldDsnName, "renamed");
}

// Names are matched without regard to case, so "old" and "OLD" mean the same section. Handled as a
// rename, removing the old name after writing the new one could take away the data source just
// saved.
TEST_F(ApplyChanges, LetterCaseOfTheNameAloneIsNoRename) {
  WriteExisting();
  auto r = Request(ODBC_CONFIG_DSN, "old", "OLD");
  ASSERT_EQ(Apply(r.get(), {{"DSN", "OLD"}, {"Description", "after"}}), 1);
  Ini ini = ParseIni(UserIni());
  ASSERT_NE(Section(ini, "old"), nullptr) << ReadFile(UserIni());
  EXPECT_EQ(*Value(ini, "old", "Hand"), "kept");
  EXPECT_EQ(*Value(ini, "old", "Description"), "after");
}

// An unsupported request is not an error: the call returns 1 and leaves the file byte for byte the
// same. Null arguments, in contrast, return 0.
TEST_F(ApplyChanges, OtherRequestsWriteNothing) {
  WriteExisting();
  const std::string before = ReadFile(UserIni());
  for (unsigned short request : {ODBC_REMOVE_DSN, ODBC_ADD_SYS_DSN, 0}) {
    auto r = Request(request, "old", "old");
    EXPECT_EQ(Apply(r.get(), {{"DSN", "old"}, {"Description", "x"}}), 1);
  }
  EXPECT_EQ(ReadFile(UserIni()), before);
  EXPECT_EQ(applyChanges(nullptr, nullptr), 0);
}

// The pooling key is recognised by its exact spelling. MaxPoolSize=9 goes to the driver's section
// of odbcinst.ini and is taken out of the list, while maxpoolsize=3 is an ordinary key that stays
// in the list and lands in the data source.
TEST_F(ApplyChanges, PoolingKeysGoToTheDriverSectionAndLeaveTheList) {
  auto r = Request(ODBC_ADD_DSN, "", "p");
  std::vector<std::pair<std::string, std::string>> after;
  ASSERT_EQ(Apply(r.get(), {{"DSN", "p"}, {"MaxPoolSize", "9"}, {"maxpoolsize", "3"}, {"Description", "d"}}, &after),
            1);
  EXPECT_EQ(after, (std::vector<std::pair<std::string, std::string>>{
                       {"DSN", "p"}, {"maxpoolsize", "3"}, {"Description", "d"}}));
  Ini user = ParseIni(UserIni());
  Ini driver = ParseIni(OdbcInstIni());
  ASSERT_NE(Value(driver, "marl27", "MaxPoolSize"), nullptr) << ReadFile(OdbcInstIni());
  EXPECT_EQ(*Value(driver, "marl27", "MaxPoolSize"), "9");
  const Keys* p = Section(user, "p");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, (Keys{{"maxpoolsize", "3"}, {"Description", "d"}, {"Driver", kDriverDescription}}));
}

TEST_F(ApplyChanges, FileDataSourceIsWrittenInPlace) {
  const std::string path = Path("source.dsn");
  WriteFile(path, "[ODBC]\nHand = kept\nDescription = before\n");
  ForgetInstallerCache();
  auto r = FileRequest(path);
  ASSERT_EQ(Apply(r.get(), {{"DSN", "ignored"}, {"Description", "d"}, {"Address", "a"}}), 1);
  Ini ini = ParseIni(path);
  // A single section means that a file data source gets no [ODBC Data Sources] registration. The
  // DSN entry "ignored" leaves no key either.
  ASSERT_EQ(ini.size(), 1u) << ReadFile(path);
  EXPECT_EQ(ini[0].second,
            (Keys{{"Hand", "kept"}, {"Description", "d"}, {"Address", "a"}, {"Driver", kDriverDescription}}));
  EXPECT_EQ(ReadFile(UserIni()), "");

  // A path with no file behind it is created with an [ODBC] section, by the same configure
  // request.
  const std::string fresh = Path("fresh.dsn");
  auto f = FileRequest(fresh);
  ASSERT_EQ(Apply(f.get(), {{"Description", "d"}}), 1);
  EXPECT_EQ(ParseIni(fresh), (Ini{{"ODBC", {{"Description", "d"}, {"Driver", kDriverDescription}}}}));
}

// Each refusal must return 0, post an error with the expected code that names the offending key or
// name, and leave both ini files identical. That requires checking the whole request before the
// first write.
TEST_F(ApplyChanges, RefusalsLeaveTheFilesAsTheyWere) {
  WriteExisting();
  const std::string user = ReadFile(UserIni());
  const std::string driver = ReadFile(OdbcInstIni());
  // Names are trimmed before they are judged: " ODBC" is refused as the reserved "ODBC", and
  // "other " collides with "other". The collision check ignores case, so "Other" is taken as well,
  // and an add is refused even when its old name equals the existing one. A stored password is the
  // byte FF followed by pairs of hex digits: FF then 0A1B is accepted for KeyPassword, while 0G,
  // 0A1, nothing at all, or the same form on Description is refused.
  const struct {
    const char* label;
    unsigned short request;
    std::string oldName, newName;
    std::vector<std::pair<std::string, std::string>> items;
    long error;
    const char* named;  // what the refusal names
  } cases[] = {
      {"key with [", ODBC_CONFIG_DSN, "old", "old", {{"Bad[key", "v"}}, kSetupRefused, "Bad[key"},
      {"key with ]", ODBC_CONFIG_DSN, "old", "old", {{"Bad]key", "v"}}, kSetupRefused, "Bad]key"},
      {"key with =", ODBC_CONFIG_DSN, "old", "old", {{"=x", "y"}}, kSetupRefused, "=x"},
      {"key read back as a comment", ODBC_CONFIG_DSN, "old", "old", {{"#k", "y"}}, kSetupRefused, "#k"},
      {"LF in a value", ODBC_CONFIG_DSN, "old", "old", {{"Description", "a\n[evil]"}}, kSetupRefused, "Description"},
      {"CR in a value", ODBC_CONFIG_DSN, "old", "old", {{"Description", "a\rb"}}, kSetupRefused, "Description"},
      {"LF in a key", ODBC_CONFIG_DSN, "old", "old", {{"K\nDriver", "v"}}, kSetupRefused, "K\nDriver"},
      {"line too long to read back", ODBC_CONFIG_DSN, "old", "old", {{"Long", std::string(995, 'v')}}, kSetupRefused,
       "Long"},
      {"value not UTF-8", ODBC_CONFIG_DSN, "old", "old", {{"Description", "caf\xE9"}}, kSetupNotText, "Description"},
      {"stored form with a non-digit", ODBC_CONFIG_DSN, "old", "old", {{"KeyPassword", "\xFF" "0G"}}, kSetupNotText,
       "KeyPassword"},
      {"stored form with an odd digit count", ODBC_CONFIG_DSN, "old", "old", {{"KeyPassword", "\xFF" "0A1"}},
       kSetupNotText, "KeyPassword"},
      {"stored-form marker alone", ODBC_CONFIG_DSN, "old", "old", {{"PWD", "\xFF"}}, kSetupNotText, "PWD"},
      {"stored form on a key that holds no password", ODBC_CONFIG_DSN, "old", "old", {{"Description", "\xFF" "0A1B"}},
       kSetupNotText, "Description"},
      {"invalid name", ODBC_CONFIG_DSN, "old", "a[b", {{"Description", "d"}}, kSetupBadName, "a[b"},
      {"empty name", ODBC_ADD_DSN, "", "", {{"Description", "d"}}, kSetupNoName, "needs a name"},
      {"blank name", ODBC_ADD_DSN, "", "   ", {{"Description", "d"}}, kSetupNoName, "needs a name"},
      {"control character in the name", ODBC_ADD_DSN, "", "a\tb", {{"Description", "d"}}, kSetupBadName, "a\tb"},
      {"name ODBC", ODBC_ADD_DSN, "", "odbc", {{"Description", "d"}}, kSetupReservedName, "odbc"},
      {"name ODBC with a blank", ODBC_ADD_DSN, "", " ODBC", {{"Description", "d"}}, kSetupReservedName, "ODBC"},
      {"name ODBC Data Sources", ODBC_CONFIG_DSN, "old", "ODBC data sources ", {{"Description", "d"}},
       kSetupReservedName, "ODBC data sources"},
      {"old name ODBC Data Sources", ODBC_CONFIG_DSN, "ODBC Data Sources", "x", {{"Description", "d"}}, kSetupRefused,
       "ODBC Data Sources"},
      {"add onto another data source", ODBC_ADD_DSN, "other", "other", {{"Description", "d"}}, kSetupNameTaken,
       "other"},
      {"add onto another with a blank", ODBC_ADD_DSN, "", "other ", {{"Description", "d"}}, kSetupNameTaken, "other"},
      {"rename onto another data source", ODBC_CONFIG_DSN, "old", "Other", {{"Description", "d"}}, kSetupNameTaken,
       "Other"},
  };
  // The error list is emptied before each case; otherwise an error left by the previous case could
  // satisfy HasError for this one.
  for (const auto& c : cases) {
    while (errors_.count > 0) errors_.clearLastError();
    auto r = Request(c.request, c.oldName, c.newName);
    EXPECT_EQ(Apply(r.get(), c.items), 0) << c.label;
    EXPECT_TRUE(HasError(c.error, c.named))
        << c.label << ": " << (Errors().empty() ? std::string("no error") : Errors()[0].second);
    EXPECT_EQ(ReadFile(UserIni()), user) << c.label;
    EXPECT_EQ(ReadFile(OdbcInstIni()), driver) << c.label;
  }
  auto f = FileRequest("relative.dsn");
  EXPECT_EQ(Apply(f.get(), {{"Description", "d"}}), 0);
  EXPECT_TRUE(HasError(kSetupRefused, "relative.dsn"));
  // The relative path would resolve against the working directory, so this looks there for a file
  // created by mistake.
  EXPECT_FALSE(Exists("relative.dsn"));
}

TEST_F(ApplyChanges, StoredPasswordMakesTheUserFilePrivate) {
  WriteExisting();
  // Both files start from a known mode, so the result does not depend on the umask.
  chmod(UserIni().c_str(), 0644);
  chmod(SystemIni().c_str(), 0644);
  auto r = Request(ODBC_CONFIG_DSN, "old", "old");
  ASSERT_EQ(Apply(r.get(), {{"Description", "d"}}), 1);
  struct stat st{};
  ASSERT_EQ(stat(UserIni().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "plain values leave the mode alone";
  // The literal is split because a hex escape takes in every hex digit after it: unsplit, \xFF
  // would swallow 0A1B instead of ending at one byte.
  ASSERT_EQ(Apply(r.get(), {{"KeyStorePassword", "\xFF" "0A1B"}}), 1);
  ASSERT_EQ(stat(UserIni().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Written to the system file (the user's cannot be read): never chmod.
  ASSERT_EQ(stat(SystemIni().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // With the user file gone and ODBCINI pointing into a directory that does not exist, the save
  // falls back to the system file. Other users read that file, so even a stored password leaves
  // its mode at 0644.
  std::filesystem::remove(UserIni());
  setenv("ODBCINI", Path("missing/odbc.ini").c_str(), 1);
  ForgetInstallerCache();
  auto s = Request(ODBC_ADD_DSN, "", "sys");
  ASSERT_EQ(Apply(s.get(), {{"KeyStorePassword", "\xFF" "0A1B"}}), 1);
  EXPECT_NE(Section(ParseIni(SystemIni()), "sys"), nullptr);
  ASSERT_EQ(stat(SystemIni().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A file data source that holds a password becomes private as well, here one created by this
  // save.
  const std::string path = Path("secret.dsn");
  auto f = FileRequest(path);
  ASSERT_EQ(Apply(f.get(), {{"KeyPassword", "\xFF" "0A1B"}}), 1);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What the dialog's OK calls: keys named for removal leave the data
// source in the same save, only where the file holds them and the list
// does not write them; every other line stays as it was.
TEST_F(ApplyChanges, RemovalsGoInTheSameSaveAndOnlyWhereTheFileHoldsThem) {
  // The expected text differs from this one by a single line, the code page in [old]. Comparing
  // whole files rather than parsed keys also covers the comments, the blank lines and the same key
  // in [other].
  const std::string start = "[ODBC Data Sources]\nold = marl27\n\n# the user's note\n[old]\nDescription = before\n"
                            "IANAAppCodePage = 106\n; a comment\nAddress = a\nDriver = " MARL_DRIVER_LIBRARY
                            "\n\n[other]\nIANAAppCodePage = 4\n";
  const std::string without = "[ODBC Data Sources]\nold = marl27\n\n# the user's note\n[old]\nDescription = before\n"
                              "; a comment\nAddress = a\nDriver = " MARL_DRIVER_LIBRARY "\n\n[other]\nIANAAppCodePage = 4\n";
  // The list of removals ends with a null pointer, which is how its length is known.
  const char* const codePage[] = {"IANAAppCodePage", nullptr};
  const auto save = [&](driverDSNName* r, std::vector<std::pair<std::string, std::string>> items,
                        const char* const* removals) {
    nd* list = List(items);
    const int rc = applyChangesRemoving(&list, &r, removals);
    FreeLinkedList(list);
    return rc;
  };
  // Replacing a file with a newly made one changes its inode, so this reveals a rewrite even when
  // the text comes out the same. It gives 0 when the file cannot be examined.
  const auto inode = [&](const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };

  WriteFile(UserIni(), start);
  auto r = Request(ODBC_CONFIG_DSN, "old", "old");
  ASSERT_EQ(save(r.get(), {{"DSN", "old"}, {"Description", "before"}}, codePage), 1);
  EXPECT_EQ(ReadFile(UserIni()), without);
  // Not held: nothing to do, the file is not even rewritten.
  const ino_t before = inode(UserIni());
  ASSERT_EQ(save(r.get(), {{"DSN", "old"}, {"Description", "before"}}, codePage), 1);
  EXPECT_EQ(ReadFile(UserIni()), without);
  EXPECT_EQ(inode(UserIni()), before);
  // The list writes the key: it stays, with the list's value.
  ASSERT_EQ(save(r.get(), {{"DSN", "old"}, {" IANAAppCodePage", "2252"}}, codePage), 1);
  // The list gave the key with a leading blank, and it still counts as the key named for removal.
  // Without trimming before that comparison, the new value could be dropped.
  EXPECT_EQ(*Value(ParseIni(UserIni()), "old", "IANAAppCodePage"), "2252");

  // A rename does not carry it to the new section.
  WriteFile(UserIni(), start);
  auto renamed = Request(ODBC_CONFIG_DSN, "old", "new");
  ASSERT_EQ(save(renamed.get(), {{"DSN", "new"}, {"Description", "after"}}, codePage), 1);
  Ini ini = ParseIni(UserIni());
  // Address and Driver move over from the old section, but the code page does not, although the
  // list says nothing about it.
  EXPECT_EQ(*Section(ini, "new"), (Keys{{"Description", "after"}, {"Address", "a"}, {"Driver", MARL_DRIVER_LIBRARY}}));
  EXPECT_EQ(*Value(ini, "other", "IANAAppCodePage"), "4");

  // A file data source's [ODBC] section.
  const std::string path = Path("source.dsn");
  WriteFile(path, "[ODBC]\nIANAAppCodePage=106\nAddress=a\n");
  auto f = FileRequest(path);
  ASSERT_EQ(save(f.get(), {{"Address", "a"}}, codePage), 1);
  EXPECT_EQ(ReadFile(path), "[ODBC]\nAddress=a\nDriver=marl27\n");

  // A removal that is no key is refused, and nothing is written.
  WriteFile(UserIni(), start);
  // The first name is valid and held by the file, the second is not a key. The file must stay
  // unchanged, so every removal is checked before any is carried out.
  const char* const bad[] = {"IANAAppCodePage", "Bad[key", nullptr};
  EXPECT_EQ(save(r.get(), {{"DSN", "old"}, {"Description", "x"}}, bad), 0);
  EXPECT_TRUE(HasError(kSetupRefused, "Bad[key"));
  EXPECT_EQ(ReadFile(UserIni()), start);
}

// ---- a write that fails part way ----

// The file write stops with "no space" once `budget` bytes have gone out.
struct CutWrite {
  // Bytes that may still be written; -1 means no limit. It is shared by all calls, so a test sets
  // it before each save.
  static inline long budget = -1;
  // Stands in for the write hook and acts like a disk filling up. With a budget of 100, a write of
  // 300 puts out 100 bytes and returns 100; the next call finds 0 left and fails with ENOSPC. The
  // caller therefore meets both a short write and an error.
  static ssize_t Write(int fd, const void* data, std::size_t size, off_t offset) {
    if (budget >= 0 && static_cast<long>(size) > budget) {
      if (budget == 0) {
        errno = ENOSPC;
        return -1;
      }
      size = static_cast<std::size_t>(budget);
    }
    // pwrite may itself write less than asked, so the budget falls by what really went out.
    ssize_t n = pwrite(fd, data, size, offset);
    if (n > 0 && budget >= 0) budget -= n;
    return n;
  }
};

// The hooks and the budget are global to the process. They are restored here, also after a failed
// assertion, so that later tests do not save through a cut write.
class FailedWrite : public ApplyChanges {
 protected:
  void TearDown() override {
    setupprofile::fileHooks() = setupprofile::defaultFileHooks();
    CutWrite::budget = -1;
    ApplyChanges::TearDown();
  }
};

TEST_F(FailedWrite, ACutWriteLeavesTheFileAsItWas) {
  WriteExisting();
  const std::string before = ReadFile(UserIni());
  setupprofile::fileHooks().write = CutWrite::Write;
  // Runs every cut with the hook's inPlace setting off and on; the old content has to survive both
  // ways.
  for (bool inPlace : {false, true}) {
    setupprofile::fileHooks().inPlace = inPlace;
    for (const auto& [request, oldName, newName] :
         {std::tuple{ODBC_CONFIG_DSN, "old", "old"}, std::tuple{ODBC_CONFIG_DSN, "old", "renamed"},
          std::tuple{ODBC_ADD_DSN, "", "added"}}) {
      // Nothing written, half of it, all but the last byte.
      const std::size_t size = before.size() + 60;
      // All three saves add text, so the new content is longer than the old and even a budget of
      // before.size() - 1 runs out before the end.
      for (long budget : {0L, static_cast<long>(size / 2), static_cast<long>(before.size() - 1)}) {
        while (errors_.count > 0) errors_.clearLastError();
        // Set again for each save because the last one used it up. Once it is spent, further
        // writes through the hook in that save fail too, and the file must still end up as it was.
        CutWrite::budget = budget;
        auto r = Request(request, oldName, newName);
        EXPECT_EQ(Apply(r.get(), {{"DSN", newName}, {"Description", "after"}, {"Extra", "e"}}), 0)
            << newName << " cut at " << budget << (inPlace ? " in place" : "");
        EXPECT_EQ(ReadFile(UserIni()), before) << newName << " cut at " << budget << (inPlace ? " in place" : "");
        EXPECT_TRUE(HasError(setupprofile::kSaveFailed, "No space left")) << (Errors().empty() ? "" : Errors()[0].second);
      }
    }
  }
  // No file of ours is left beside it.
  std::vector<std::string> left;
  // Only the fixture's own entries may remain, which catches a temporary or backup file left by
  // any of the failed saves. Directory order is unspecified, hence the sort.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"locale", "odbc.ini"}));
}

TEST_F(FailedWrite, AnotherWritersLockIsWaitedForThenReported) {
  WriteExisting();
  const std::string before = ReadFile(UserIni());
  // flock belongs to the open file, not to the process, so this separate descriptor blocks the
  // save just as another program would. Read access is enough to take an exclusive lock.
  int held = open(UserIni().c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  // Shortens the wait so the test gives up after 200 milliseconds.
  setupprofile::fileHooks().lockWaitMilliseconds = 200;
  auto r = Request(ODBC_CONFIG_DSN, "old", "old");
  EXPECT_EQ(Apply(r.get(), {{"Description", "after"}}), 0);
  EXPECT_TRUE(HasError(setupprofile::kSaveBusy, UserIni())) << (Errors().empty() ? "" : Errors()[0].second);
  EXPECT_EQ(ReadFile(UserIni()), before);
  // Closing the only descriptor releases the lock. The same record then saves, which shows that
  // the failed attempt left it usable.
  close(held);
  EXPECT_EQ(Apply(r.get(), {{"Description", "after"}}), 1);
}

}  // namespace
