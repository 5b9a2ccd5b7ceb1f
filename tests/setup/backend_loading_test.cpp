// Loading the setup GUI library and handing it the request: the derived
// name, where the library is looked for, one load and one lookup per
// process, a missing entry point, and who frees the record and the list.
#include <unistd.h>

#include <string>
#include <vector>

#include "setup_fixture.h"

namespace {

using namespace setuptest;

// Stands in for the loader's two calls once a case puts its functions into setupCalls(). Refuse
// notes the name and fails the load. Load and Symbol note the call and pass it on to
// setupDefaultCalls(), so the library is really loaded. The records are static and would carry
// over from case to case if SetUp did not clear them.
struct LoadSpy {
  static inline std::vector<std::string> names;
  static inline int symbolLookups = 0;
  static void* Refuse(const char* name) {
    names.push_back(name);
    return nullptr;
  }
  static void* Load(const char* name) {
    names.push_back(name);
    return setupDefaultCalls().loadLibrary(name);
  }
  static void* Symbol(void* library, const char* name) {
    ++symbolLookups;
    return setupDefaultCalls().librarySymbol(library, name);
  }
};

class BackendLoading : public SetupFiles {
 protected:
  // The base SetUp puts the default calls back and forgets a loaded backend, so a case that wants
  // the spy installs it in its own body.
  void SetUp() override {
    SetupFiles::SetUp();
    LoadSpy::names.clear();
    LoadSpy::symbolLookups = 0;
  }
  // A request and a one-node list, for the backend to consume.
  static driverDSNName* Record() {
    // Builds a new record on every call, because motifbackend_invoke_dialog consumes the one it
    // gets and a second use would touch freed memory.
    return PopulateDriverDSNStruct("marl27", nullptr, ODBC_ADD_DSN, nullptr, nullptr, 0, nullptr);
  }
  // Makes a stand-in loadable under the module name `module` (its library
  // name module with the trailing "s" made "r") through WY, a directory
  // the loader searches after the install directory.
  void Offer(const char* library, const std::string& module) {
    // The last character is cut whatever it is: "standins" becomes "standin" and the file
    // standinr.so.
    Place(library, module.substr(0, module.size() - 1) + "r.so");
    // Has to follow the base SetUp, which unsets WY; the value then holds until the next case's
    // SetUp.
    setenv("WY", dir_.c_str(), 1);
  }
};

TEST_F(BackendLoading, DerivesTheLibraryNameFromTheModuleName) {
  // Each load fails, so every row returns 1 and no row leaves a loaded library that would spare
  // the next one its load.
  setupCalls().loadLibrary = LoadSpy::Refuse;
  // Only one trailing "s" is swapped for "r": "xss" gives "xsr". A name without it keeps all its
  // characters and gains the "r", so "abc" gives "abcr" and the empty name gives "r".
  const struct {
    std::string module;
    const char* library;  // null: refused before any load
  } cases[] = {
      {"marl27s", "marl27r"}, {"xss", "xsr"}, {"", "r"}, {"abc", "abcr"},
      {std::string(39, 'm'), nullptr /* filled below */}, {std::string(40, 'm'), nullptr},
  };
  for (const auto& c : cases) {
    LoadSpy::names.clear();
    // The backend consumes the record and the list on every path (the
    // leak check of the sanitizer build sees to it).
    EXPECT_EQ(motifbackend_invoke_dialog(reinterpret_cast<void*>(1), Record(), List({{"DSN", "x"}}), c.module.c_str()),
              1);
    // The two long rows are told apart by length. 39 characters is the longest name accepted, and
    // without a trailing "s" it grows to 40 with the "r"; 40 characters fail before the loader is
    // called.
    if (c.module.size() == 39) {
      ASSERT_EQ(LoadSpy::names.size(), 1u);
      EXPECT_EQ(LoadSpy::names[0], std::string(39, 'm') + "r");
    } else if (c.module.size() == 40) {
      EXPECT_TRUE(LoadSpy::names.empty()) << "a module name over 39 characters is refused";
      EXPECT_TRUE(HasError(1524));
    } else {
      ASSERT_EQ(LoadSpy::names.size(), 1u) << c.module;
      EXPECT_EQ(LoadSpy::names[0], c.library);
    }
  }
}

TEST_F(BackendLoading, LoadsOnceAndLooksTheEntryPointUpOnce) {
  Offer(MARL_SETUP_STANDIN, "standins");
  setupCalls().loadLibrary = LoadSpy::Load;
  setupCalls().librarySymbol = LoadSpy::Symbol;
  // Both passes must succeed with one load and one lookup between them, so the second has to reuse
  // the handle and the entry point of the first.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(motifbackend_invoke_dialog(reinterpret_cast<void*>(1), Record(), List({{"DSN", "x"}}), "standins"), 0);
  EXPECT_EQ(LoadSpy::names.size(), 1u);
  EXPECT_EQ(LoadSpy::symbolLookups, 1);
  EXPECT_NE(BACKEND_HANDLE_CFG, nullptr);
  const std::string seen = ReadFile(Seen());
  EXPECT_EQ(seen.find("call "), 0u) << seen;
  EXPECT_NE(seen.find("call ", 1), std::string::npos) << "the stand-in ran twice:\n" << seen;
}

TEST_F(BackendLoading, LibraryInTheWorkingDirectoryIsNotLoaded) {
  const std::string marker = Path("loaded.txt");
  setenv("MARL_SETUP_LOADED", marker.c_str(), 1);
  // The working directory is one the loader has no other reason to search.
  std::filesystem::create_directory(Path("cwd"));
  // "plants" is looked for as plantr.so, so the file has exactly the right name and only its place
  // keeps it from being loaded. WY is unset here, as Offer is not used.
  Place(MARL_SETUP_STANDIN, "cwd/plantr.so");
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(Path("cwd").c_str()), 0);
  // The working directory belongs to the whole process. The result is kept and the directory put
  // back before anything is checked, so a failed check cannot leave later cases in a directory
  // that TearDown removes.
  int rc = motifbackend_invoke_dialog(reinterpret_cast<void*>(1), Record(), nullptr, "plants");
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(BACKEND_HANDLE_CFG, nullptr);
  EXPECT_FALSE(Exists(marker)) << ReadFile(marker);
}

TEST_F(BackendLoading, MissingEntryPointFailsWithItsText) {
  // The load succeeds and the lookup fails, so the handle stays set although the call returns 1.
  Offer(MARL_SETUP_NOSYMBOL, "nosyms");
  EXPECT_EQ(motifbackend_invoke_dialog(reinterpret_cast<void*>(1), Record(), List({{"DSN", "x"}}), "nosyms"), 1);
  EXPECT_NE(BACKEND_HANDLE_CFG, nullptr) << "the library itself loaded";
  EXPECT_TRUE(HasError(kSetupNoEntryPoint, "has no entry point invokeBackend"))
      << (Errors().empty() ? std::string("no error") : Errors()[0].second);
  EXPECT_FALSE(Exists(Seen()));
}

TEST_F(BackendLoading, MissingLibraryFailsWithoutCallingAnything) {
  EXPECT_EQ(motifbackend_invoke_dialog(reinterpret_cast<void*>(1), Record(), List({{"DSN", "x"}}), "nosuchs"), 1);
  EXPECT_EQ(BACKEND_HANDLE_CFG, nullptr);
  EXPECT_FALSE(Exists(Seen()));
}

TEST_F(BackendLoading, PoolingKeysOfTheDriverEndTheList) {
  WriteDriverIni("Pooling=Yes\nMaxPoolSize=\nMinPoolSize=2\n");
  // The driver's file was just written by hand; without this, unixODBC could answer from its cache
  // and miss the pooling keys.
  ForgetInstallerCache();
  Offer(MARL_SETUP_STANDIN, "standins");
  EXPECT_EQ(motifbackend_invoke_dialog(reinterpret_cast<void*>(1), Record(), List({{"DSN", "x"}}), "standins"), 0);
  const std::string seen = ReadFile(Seen());
  // One search text spans three lines, so it proves order as well as presence: the caller's entry
  // first, then the pooling keys with nothing between them.
  EXPECT_NE(seen.find("node DSN=x\nnode Pooling=Yes\nnode MinPoolSize=2\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("MaxPoolSize"), std::string::npos) << "an empty pooling value adds no node";
}

// ---- the attribute list ----

TEST(AttributeList, ParsesEntriesInOrder) {
  // The split is at the first "=" after the first character: "=x=y" gives the key "=x" and the
  // value "y", and "L=a=b" keeps "a=b" as its value. The last row holds the longest key and value
  // a node takes, 511 and 1023 characters.
  const struct {
    std::string attributes;
    std::vector<std::pair<std::string, std::string>> nodes;
  } cases[] = {
      {std::string("\0", 1), {}},
      {Attributes({"DSN=a", "Description=b"}), {{"DSN", "a"}, {"Description", "b"}}},
      {Attributes({"=x=y"}), {{"=x", "y"}}},
      {Attributes({"K=", "L=a=b"}), {{"K", ""}, {"L", "a=b"}}},
      {Attributes({std::string(511, 'k') + "=" + std::string(1023, 'v')}),
       {{std::string(511, 'k'), std::string(1023, 'v')}}},
  };
  for (const auto& c : cases) {
    // A start value that is neither null nor a list shows that the function sets the head itself,
    // for an empty list too.
    nd* list = reinterpret_cast<nd*>(1);
    convertAttributeStringToLinkedList(&list, c.attributes.c_str());
    EXPECT_EQ(Items(list), c.nodes);
    FreeLinkedList(list);
  }
  nd* list = reinterpret_cast<nd*>(1);
  convertAttributeStringToLinkedList(&list, nullptr);
  EXPECT_EQ(list, nullptr);
}

TEST(AttributeList, EntriesTheNodesCannotHoldBuildNothing) {
  WyErrorList errors(nullptr, 1);
  WyErrorKeeper::setErrorList(&errors);
  // The reasons in turn: no "=", no key, a key one character too long, a value one too long. In
  // the first and last rows a good entry precedes the bad one, and still no partial list comes
  // back.
  for (const std::string& attributes : {Attributes({"DSN=a", "noequals"}), Attributes({"="}),
                                        Attributes({std::string(512, 'k') + "=v"}),
                                        Attributes({"DSN=a", "k=" + std::string(1024, 'v')})}) {
    nd* list = reinterpret_cast<nd*>(1);
    convertAttributeStringToLinkedList(&list, attributes.c_str());
    EXPECT_EQ(list, nullptr);
  }
  // Four lists give four errors, one for each refusal.
  EXPECT_EQ(errors.count, 4u);
  for (ulong i = 0; i < errors.count; ++i) EXPECT_EQ(errors.at(i)->number, kSetupRefused);
  // Must come before the local list is destroyed, or the keeper would be left with a pointer to
  // it.
  WyErrorKeeper::giveUpErrorList();
}

TEST(AttributeList, ValueOfKeyMatchesExactly) {
  nd* list = List({{"DSN", "a"}, {"Description", "b"}});
  ASSERT_NE(getValueOfKey(list, "Description"), nullptr);
  EXPECT_STREQ(getValueOfKey(list, "Description"), "b");
  EXPECT_EQ(getValueOfKey(list, "description"), nullptr);
  EXPECT_EQ(getValueOfKey(list, "Missing"), nullptr);
  FreeLinkedList(list);
}

}  // namespace
