// The Windows layer of the utility library: the resource library, the
// installer binding, registry-backed profiles and the file services.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>

#include "error_capture.h"
#include "util/base/os_layer.h"
#include "util/base/os_layer_files.h"
#include "util/base/os_layer_secure.h"
#include "util/base/wy_string.h"
#include "util/base/wy_thread.h"
#include "win_test_support.h"
#include "windows/lib/win_layer.h"

namespace {

// winLoadStringW gives the length, and the string is built from that length alone. A missing
// string has length 0 and so comes back empty, without a read of the uninitialised buffer.
std::u16string resourceString(HMODULE m, unsigned n) {
  ushort buf[512];
  int len = winLoadStringW(m, n, buf, 512);
  return std::u16string(reinterpret_cast<const char16_t*>(buf), static_cast<size_t>(len));
}

// Holds one load reference for the scope. A failed load leaves module null, so each test asserts
// on it before use.
struct LoadedModule {
  explicit LoadedModule(const std::string& path) : module(LoadLibraryA(path.c_str())) {}
  ~LoadedModule() {
    if (module) FreeLibrary(module);
  }
  HMODULE module;
};

// ---- resource library ----

TEST(ResourceDll, NamedAfterTheModuleWithStringsAndTheirSqlstates) {
  LoadedModule stub(programDirectory() + "marl27.dll");
  ASSERT_NE(stub.module, nullptr);
  void* handle = nullptr;
  ulong count = 0;
  // With 0 as the second argument the library name is the module's name with R added: marl27.dll
  // leads to marl27R.DLL. The count goes from 0 to 1 on success.
  ASSERT_EQ(bosLoadResourceDLL(stub.module, 0, &handle, &count), 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(count, 1u);
  auto* res = static_cast<HMODULE>(handle);
  // A message's SQLSTATE is stored 149 below its text. The text of 1502 is checked further down,
  // and its state HY000 is read at 1502 - 149 = 1353. The rows with plain numbers are looked up as
  // they stand.
  struct {
    unsigned number;
    const char16_t* text;
  } cases[] = {{20151, u"General"}, {20156, u"SQL Server Data Source Setup"}, {60, u"HY000"},
               {2, u"01000"},       {1502 - 149, u"HY000"},                     {2702 - 149, u"22018"},
               {9999 - 149, u"HY000"}};
  for (const auto& c : cases) EXPECT_EQ(resourceString(res, c.number), c.text) << c.number;
  EXPECT_EQ(resourceString(res, 1502).find(u"could not be deleted") != std::u16string::npos, true);
  EXPECT_EQ(resourceString(res, 4242), u"");  // missing: empty
  // The handle is passed by address because the call also clears it.
  EXPECT_EQ(bosFreeResourceDLL(&handle, &count), 0);
  EXPECT_EQ(handle, nullptr);
}

TEST(ResourceDll, TwoReferencesAndOneReleaseKeepItLoaded) {
  LoadedModule stub(programDirectory() + "marl27.dll");
  ASSERT_NE(stub.module, nullptr);
  // acquireResourceModule takes no argument, so the module whose resource library is wanted has to
  // be in MapperInstance beforehand.
  MapperInstance = stub.module;
  ASSERT_EQ(acquireResourceModule(), 0);
  ASSERT_EQ(acquireResourceModule(), 0);
  EXPECT_EQ(ResourceModuleCount, 2u);
  // The count drops from 2 to 1 here, so the library must stay loaded and the strings below must
  // still be found.
  releaseResourceModule();
  ASSERT_NE(ResourceModule, nullptr);
  ushort text[512];
  // The result counts characters without the terminator: "Advanced" gives 8.
  EXPECT_EQ(winGetString(text, 20149), 8);  // "Advanced"
  uchar narrow[512];
  // The uchar overload gives the same kind of string as narrow text; "About" has 5 characters.
  EXPECT_EQ(winGetString(narrow, 20148), 5);
  EXPECT_STREQ(reinterpret_cast<char*>(narrow), "About");
  releaseResourceModule();
  EXPECT_EQ(ResourceModule, nullptr);
  EXPECT_EQ(ResourceModuleCount, 0u);
  // The global is cleared before stub goes out of scope and frees the module, so no later test
  // finds a handle to an unloaded library.
  MapperInstance = nullptr;
}

// The alternative form replaces the last letter as well; no such file here.
TEST(ResourceDll, MissingLibraryGivesOneNothingPostedAndEmptyTexts) {
  ErrorCapture errors;
  LoadedModule stub(programDirectory() + "marl27.dll");
  void* handle = nullptr;
  ulong count = 0;
  EXPECT_EQ(bosLoadResourceDLL(stub.module, 1, &handle, &count), 1);  // marl2R.DLL
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(count, 0u);
  // The buffer starts with 'x', so the zero checked below proves that winGetString wrote an empty
  // string and did not just return 0.
  ushort text[512] = {'x'};
  EXPECT_EQ(winGetString(text, 20151), 0);
  EXPECT_EQ(text[0], 0);
  EXPECT_EQ(errors.count(), 0u);
}

// A resource library in the current directory, or anywhere on the search
// path, is never taken: only the one beside the module.
TEST(ResourceDll, CopyInTheCurrentDirectoryIsNeverLoaded) {
  // This module lies in the plant subdirectory, so its resource library would have to be
  // plantedR.DLL in that same place.
  LoadedModule planted(programDirectory() + "plant\\planted.dll");
  ASSERT_NE(planted.module, nullptr);
  ScratchDirectory cwd;
  // The copy is a real resource library under exactly the expected name. If it is refused, the
  // reason is its place and not a bad file.
  ASSERT_TRUE(CopyFileA((programDirectory() + "marl27R.DLL").c_str(), (cwd.path + "\\plantedR.DLL").c_str(), FALSE));
  char previous[MAX_PATH + 1];
  GetCurrentDirectoryA(sizeof previous, previous);
  ASSERT_TRUE(SetCurrentDirectoryA(cwd.path.c_str()));
  void* handle = nullptr;
  ulong count = 0;
  int rc = bosLoadResourceDLL(planted.module, 0, &handle, &count);
  // The old directory is restored before the checks and before cwd is destroyed, since Windows
  // does not remove a directory that is still the current one of a process.
  SetCurrentDirectoryA(previous);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(handle, nullptr);
}

// Version 4.0 appears with both platforms and gives different answers, which shows that the
// platform decides and not the version number.
TEST(ResourceDll, AnsiOnlyDetectionFromTheVersion) {
  struct {
    DWORD major, minor, platform;
    int ansiOnly;
  } cases[] = {{4, 0, VER_PLATFORM_WIN32_WINDOWS, 1},
               {4, 10, VER_PLATFORM_WIN32_WINDOWS, 1},
               {4, 90, VER_PLATFORM_WIN32_WINDOWS, 1},
               {4, 0, VER_PLATFORM_WIN32_NT, 0},
               {10, 0, VER_PLATFORM_WIN32_NT, 0}};
  for (const auto& c : cases) {
    OSVERSIONINFOW v{};
    v.dwMajorVersion = c.major;
    v.dwMinorVersion = c.minor;
    v.dwPlatformId = c.platform;
    EXPECT_EQ(winDetectAnsiOnlyFor(&v), c.ansiOnly) << c.major << "." << c.minor;
  }
  EXPECT_EQ(winDetectAnsiOnlyFor(nullptr), 1);  // version unreadable
  // This form asks the running system and stores its answer in AnsiOnlySystem, which has to be 0
  // on any NT-based Windows.
  winDetectAnsiOnly();
  EXPECT_EQ(AnsiOnlySystem, 0);
}

// ---- installer and profiles ----

// An odbccp32.dll planted beside the program is ignored: the installer comes
// from the system directory.
TEST(InstallerBinding, PlantedCopyBesideTheProgramIsIgnored) {
  // The planted copy has to exist, or the path check below would pass without proving anything.
  ASSERT_NE(GetFileAttributesA((programDirectory() + "odbccp32.dll").c_str()), INVALID_FILE_ATTRIBUTES);
  bindInstallerProfileApi();
  ASSERT_NE(InstallerApi.module, nullptr);
  char path[MAX_PATH + 1];
  GetModuleFileNameA(InstallerApi.module, path, sizeof path);
  EXPECT_EQ(std::string(path).find(programDirectory()), std::string::npos) << path;
  ASSERT_NE(InstallerApi.getPrivateProfileString, nullptr);
  char buf[64];
  // The section does not exist, so getting the default back shows that the bound function pointer
  // can really be called.
  InstallerApi.getPrivateProfileString("NoSuchSection", "Key", "dflt", buf, sizeof buf, "ODBC.INI");
  EXPECT_STREQ(buf, "dflt");
  // A bare library name is taken from the system directory too.
  HMODULE m = static_cast<HMODULE>(bosLoadLibrary(reinterpret_cast<const uchar*>("odbccp32.dll"), 0));
  ASSERT_NE(m, nullptr);
  // Windows gives one handle per loaded module, so equal handles mean that both ways reached the
  // same system file.
  EXPECT_EQ(m, InstallerApi.module);
  // Drops only the reference taken by bosLoadLibrary. The binding has its own, which the unbind
  // call gives up.
  FreeLibrary(m);
  unbindInstallerProfileApi();
  EXPECT_EQ(InstallerApi.module, nullptr);
}

// Result 1 means no registry key, 0 and 2 mean a mapped key, with 2 given for odbc.ini. Directory
// and letter case of the file name do not matter. A name that starts with a root key counts only
// when accept is 1, and its prefix ends in exactly one backslash whether or not the name had one.
// HKEY_USERS is not among the accepted roots.
TEST(RegistryProfile, MapOfProfileFiles) {
  struct {
    const char* file;
    int accept;
    int result;
    HKEY root;
    const char* prefix;
  } cases[] = {
      {nullptr, 1, 1, nullptr, ""},
      {"", 1, 1, nullptr, ""},
      {"odbc.ini", 0, 2, HKEY_CURRENT_USER, "SOFTWARE\\ODBC\\ODBC.INI\\"},
      {"C:\\Windows\\ODBCINST.INI", 0, 0, HKEY_LOCAL_MACHINE, "SOFTWARE\\ODBC\\ODBCINST.INI\\"},
      {"control.ini", 0, 0, HKEY_CURRENT_USER, "Control Panel\\"},
      {"my.ini", 1, 1, nullptr, ""},
      {"HKEY_CURRENT_USER\\Software\\W0", 0, 1, nullptr, ""},
      {"HKEY_CURRENT_USER\\Software\\W0", 1, 0, HKEY_CURRENT_USER, "Software\\W0\\"},
      {"hkey_local_machine\\Software\\W0\\", 1, 0, HKEY_LOCAL_MACHINE, "Software\\W0\\"},
      {"HKEY_USERS\\x", 1, 1, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(null)");
    HKEY root = nullptr;
    char prefix[256] = "";
    EXPECT_EQ(mapIniToRegistryKey(&root, prefix, sizeof prefix, c.file, c.accept), c.result);
    // With result 1 there is no key to use, so root and prefix are left unchecked.
    if (c.result != 1) {
      EXPECT_EQ(root, c.root);
      EXPECT_STREQ(prefix, c.prefix);
    }
  }
}

TEST(RegistryProfile, WriteThroughTheInstallerReadBack) {
  // Another test unbinds the installer when it ends, so this one binds it again and does not rely
  // on the order of the tests.
  bindInstallerProfileApi();
  ASSERT_NE(InstallerApi.writePrivateProfileString, nullptr);
  ASSERT_TRUE(InstallerApi.writePrivateProfileString("W0TestDsn", "Server", "w0host,1433", "ODBC.INI"));
  char buf[128];
  // The file name is written in lower case on purpose: the installer wrote under ODBC.INI and both
  // must reach the same key. The length 11 is that of "w0host,1433" without its terminator.
  ulong n = winGetProfileString("W0TestDsn", "Server", "none", buf, sizeof buf, "odbc.ini", 0);
  EXPECT_STREQ(buf, "w0host,1433");
  EXPECT_EQ(n, 11u);
  n = winGetProfileString("W0TestDsn", "Missing", "dflt", buf, sizeof buf, "ODBC.INI", 0);
  EXPECT_STREQ(buf, "dflt");
  // What the installer wrote, seen by the registry tool.
  std::string seen = commandOutput("reg query \"HKCU\\Software\\ODBC\\ODBC.INI\\W0TestDsn\" /v Server");
  EXPECT_NE(seen.find("w0host,1433"), std::string::npos) << seen;
  // Removes the section key with its values, so that the user's data source settings stay as they
  // were.
  RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\ODBC\\ODBC.INI\\W0TestDsn");
}

// A key that exists for one scope. RegDeleteKeyA refuses a key that still has subkeys, so a parent
// must be declared before its child and is then destroyed after it. The path pointer is kept for
// the destructor, so the text must outlive the object; the tests pass literals.
struct RegistryKey {
  RegistryKey(HKEY root, const char* path) : root(root), path(path) {
    RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  }
  ~RegistryKey() {
    // A null key means that the creation failed, and there is no handle to close.
    if (key) RegCloseKey(key);
    RegDeleteKeyA(root, path);
  }
  void set(const char* name, const char* value) {
    // The size of a REG_SZ value includes its terminator, hence the + 1.
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), static_cast<DWORD>(std::strlen(value) + 1));
  }
  HKEY root;
  const char* path;
  HKEY key = nullptr;
};

TEST(RegistryProfile, OdbcinstReadsFromHklm) {
  RegistryKey driver(HKEY_LOCAL_MACHINE, "SOFTWARE\\ODBC\\ODBCINST.INI\\W0 Test Driver");
  // Creating a key under HKEY_LOCAL_MACHINE normally needs administrator rights; without them the
  // test stops here.
  ASSERT_NE(driver.key, nullptr);
  driver.set("Driver", "C:\\drivers\\marl27.dll");
  char buf[128];
  // The directory in front of odbcinst.ini does not exist and is ignored; the file name alone
  // selects the key.
  ulong n = winGetProfileString("W0 Test Driver", "Driver", "", buf, sizeof buf, "D:\\Any\\Dir\\odbcinst.ini", 0);
  EXPECT_STREQ(buf, "C:\\drivers\\marl27.dll");
  EXPECT_EQ(n, std::strlen(buf));
  std::string seen = commandOutput("reg query \"HKLM\\SOFTWARE\\ODBC\\ODBCINST.INI\\W0 Test Driver\" /v Driver");
  EXPECT_NE(seen.find("marl27.dll"), std::string::npos) << seen;
  // A value longer than the buffer is cut to fit.
  char small[6];
  // Six bytes hold five characters and the terminator, so the result is 5 and the text ends after
  // "C:\dr".
  EXPECT_EQ(winGetProfileString("W0 Test Driver", "Driver", "", small, sizeof small, "odbcinst.ini", 0), 5u);
  EXPECT_STREQ(small, "C:\\dr");
}

TEST(RegistryProfile, ListsOfValueNamesAndSectionsWithTheCutRule) {
  // The parent is declared first so that its subkey Sec is already gone when the parent is
  // deleted.
  RegistryKey parent(HKEY_CURRENT_USER, "Software\\W0ListTest");
  RegistryKey section(HKEY_CURRENT_USER, "Software\\W0ListTest\\Sec");
  ASSERT_NE(section.key, nullptr);
  section.set("ab", "1");
  section.set("cd", "2");
  section.set("ef", "3");
  const char* file = "HKEY_CURRENT_USER\\Software\\W0ListTest";
  char buf[64];
  // Filled with 'x' so that the comparison proves both closing NULs were written and were not
  // there by chance.
  std::memset(buf, 'x', sizeof buf);
  // A null key name asks for the names of the values. Three names of two letters, each with its
  // NUL, make 9; the extra NUL that closes the list is not counted.
  ulong n = winGetProfileString("Sec", nullptr, "", buf, sizeof buf, file, 1);
  EXPECT_EQ(n, 9u);
  EXPECT_EQ(std::string(buf, 10), std::string("ab\0cd\0ef\0\0", 10));
  // Cut: two NULs at the end and size - 2.
  char small[7];
  std::memset(small, 'x', sizeof small);
  n = winGetProfileString("Sec", nullptr, "", small, sizeof small, file, 1);
  // The full list needs 10 bytes and only 7 are there, so 7 - 2 = 5 characters are kept, "ab", NUL
  // and "cd", followed by two NULs.
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::string(small, 7), std::string("ab\0cd\0\0", 7));
  // Without a section: the section names.
  n = winGetProfileString(nullptr, nullptr, "", buf, sizeof buf, file, 1);
  // "Sec" and its NUL make 4. One byte more is compared below, to include the NUL that closes the
  // list.
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(buf, n + 1), std::string("Sec\0\0", 5));
  // A key that cannot be opened, and a null or empty file: the default.
  EXPECT_EQ(winGetProfileString("NoSuch", nullptr, "dflt", buf, sizeof buf, file, 1), 4u);
  EXPECT_STREQ(buf, "dflt");
  EXPECT_EQ(winGetProfileString("S", "K", "dflt", buf, sizeof buf, nullptr, 1), 4u);
  EXPECT_STREQ(buf, "dflt");
  EXPECT_EQ(winGetProfileString("S", "K", "d2", buf, sizeof buf, "", 1), 2u);
  EXPECT_STREQ(buf, "d2");
}

TEST(RegistryProfile, PlainIniFileThroughTheSystem) {
  ScratchDirectory dir;
  std::string ini = dir.path + "\\plain.ini";
  // The full path matters: the system would look for a bare file name in the Windows directory.
  ASSERT_TRUE(WritePrivateProfileStringA("Sec", "Key", "value1", ini.c_str()));
  char buf[64];
  // This name maps to no registry key, so the value has to come from the file itself.
  EXPECT_EQ(winGetProfileString("Sec", "Key", "", buf, sizeof buf, ini.c_str(), 1), 6u);
  EXPECT_STREQ(buf, "value1");
}

// ---- files ----

TEST(WinFiles, DeleteMissingFileSucceedsAndFailureGives1502) {
  LoadedResources res;  // for the text of 1502
  ScratchDirectory dir;
  ErrorCapture errors;
  std::string missing = dir.path + "\\missing.txt";
  EXPECT_EQ(bosFileDelete(reinterpret_cast<const uchar*>(missing.c_str())), 0);
  std::string file = dir.path + "\\present.txt";
  // Opened without sharing, so the handle must be closed before the file can be deleted.
  HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(bosFileDelete(reinterpret_cast<const uchar*>(file.c_str())), 0);
  EXPECT_EQ(GetFileAttributesA(file.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(errors.count(), 0u);
  // A directory cannot be deleted as a file.
  std::string sub = dir.path + "\\sub";
  ASSERT_TRUE(CreateDirectoryA(sub.c_str(), nullptr));
  // The failure returns 1 and posts exactly one error, 1502, whose text must name the path.
  EXPECT_EQ(bosFileDelete(reinterpret_cast<const uchar*>(sub.c_str())), 1);
  EXPECT_EQ(errors.numbers(), std::vector<unsigned long>{1502});
  ASSERT_NE(errors.at(0), nullptr);
  EXPECT_NE(errors.text(0).find("sub"), std::string::npos) << errors.text(0);
}

TEST(WinFiles, DateAndSizeTextInUtc) {
  ScratchDirectory dir;
  std::string file = dir.path + "\\dated.txt";
  HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD put = 0;
  WriteFile(h, "twelve bytes", 12, &put, nullptr);
  // The time is 23:30 UTC, close to midnight. In a zone east of Greenwich a conversion to local
  // time would give 03/06/2024, and the test would notice.
  SYSTEMTIME t{};
  t.wYear = 2024;
  t.wMonth = 3;
  t.wDay = 5;
  t.wHour = 23;
  t.wMinute = 30;
  FILETIME ft;
  SystemTimeToFileTime(&t, &ft);
  // Set after the write, because writing would replace the time again. Only the last argument, the
  // time of the last write, is given.
  SetFileTime(h, nullptr, nullptr, &ft);
  CloseHandle(h);
  char text[16];
  ulong size = 0;
  ASSERT_EQ(winFileDateSizeText(file.c_str(), text, sizeof text, &size), 0);
  EXPECT_STREQ(text, "03/05/2024");
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(winFileDateSizeText((dir.path + "\\none").c_str(), text, sizeof text, &size), 1);
}

TEST(WinFiles, CloseAndCompare) {
  EXPECT_EQ(bosFileClose(0), 0);
  ErrorCapture errors;
  EXPECT_EQ(bosFileClose(12345), 1);  // no such descriptor
  EXPECT_EQ(errors.count(), 1u);
  EXPECT_EQ(strCompareIntl("abc", 3, "abd", 3) < 0, true);
  // The lengths bound the comparison: the X at index 3 lies outside the 3 characters and must not
  // count.
  EXPECT_EQ(strCompareIntl("abcX", 3, "abc", 3), 0);
  std::string longA(700, 'a'), longB(700, 'a');
  // The strings differ only in the last of 700 characters, so a comparison that cuts long input
  // would wrongly find them equal.
  longB[699] = 'b';
  EXPECT_LT(strCompareIntl(longA.data(), longA.size(), longB.data(), longB.size()), 0);
}

// The volume query stands for FAT and NTFS volumes and for failures.
struct FakeVolume {
  // The members are static because the query is installed as a plain function pointer and has no
  // object to read from.
  static DWORD flags, maxComponent, error;
  static const char* fileSystem;
  static std::string root;
  static BOOL query(const char* r, DWORD* f, DWORD* m, char* fs, DWORD size) {
    root = r;
    // A nonzero error makes the query fail as a system call does, with FALSE and the code in the
    // thread's last error.
    if (error) {
      SetLastError(error);
      return FALSE;
    }
    *f = flags;
    *m = maxComponent;
    lstrcpynA(fs, fileSystem, static_cast<int>(size));
    return TRUE;
  }
};
DWORD FakeVolume::flags, FakeVolume::maxComponent, FakeVolume::error;
const char* FakeVolume::fileSystem;
std::string FakeVolume::root;

TEST(WinFiles, NormaliseThroughTheVolumeSeam) {
  winSetVolumeQuery(FakeVolume::query);
  // Each row gives the volume's answer, then the expected result, name and root. A length of 12
  // stands for names of the 8.3 form, 8 + 1 + 3. The root asked for is the drive, the server and
  // share, or a single backslash for a relative name.
  struct {
    const char* name;
    DWORD flags, maxComponent, error;
    const char* fs;
    int upper;
    int result;
    const char* out;
    const char* root;
  } cases[] = {
      // FAT without long names: upper-cased and in the OEM code page (the
      // E acute is 0x90 in both 437 and 850).
      {"c:\\dir\\caf\xe9.txt", 0, 12, 0, "FAT", 1, 0, "C:\\DIR\\CAF\x90.TXT", "c:\\"},
      // NTFS, Unicode and long names, case preserved: unchanged.
      {"c:\\Dir\\caf\xe9.txt", FILE_UNICODE_ON_DISK | FILE_CASE_PRESERVED_NAMES, 255, 0, "NTFS", 1, 0,
       "c:\\Dir\\caf\xe9.txt", "c:\\"},
      {"\\\\server\\share\\x.txt", FILE_UNICODE_ON_DISK | FILE_CASE_PRESERVED_NAMES, 255, 0, "NTFS", 1, 0,
       "\\\\server\\share\\x.txt", "\\\\server\\share\\"},
      {"relative.txt", FILE_UNICODE_ON_DISK | FILE_CASE_PRESERVED_NAMES, 255, 0, "NTFS", 0, 0, "relative.txt", "\\"},
      // Access denied: upper-cased, success.
      {"c:\\a.txt", 0, 0, ERROR_ACCESS_DENIED, "", 1, 0, "C:\\A.TXT", "c:\\"},
      // Another failure: an error posted.
      {"q:\\a.txt", 0, 0, ERROR_NOT_READY, "", 1, 1, nullptr, "q:\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, so that the error count starts from zero.
    ErrorCapture errors;
    FakeVolume::flags = c.flags;
    FakeVolume::maxComponent = c.maxComponent;
    FakeVolume::error = c.error;
    FakeVolume::fileSystem = c.fs;
    char out[MAX_PATH];
    EXPECT_EQ(winNormalizeFileName(c.name, out, sizeof out, c.upper), c.result);
    EXPECT_EQ(FakeVolume::root, c.root);
    if (c.out) {
      EXPECT_STREQ(out, c.out);
      EXPECT_EQ(errors.count(), 0u);
    } else {
      EXPECT_EQ(errors.count(), 1u);
    }
  }
  // Null takes the fake query out again. The loop uses only EXPECT checks, which do not leave the
  // function, so this line is reached even after a failed row.
  winSetVolumeQuery(nullptr);
}

TEST(MapperAlloc, CopiesAndSubstrings) {
  char* a = mapperStrDupN("abcdef", 3);
  EXPECT_STREQ(a, "abc");
  // A negative length is taken as 0 and gives an empty string, not a null pointer.
  char* b = mapperStrDupClamp("abc", -5);
  EXPECT_STREQ(b, "");
  char* c = mapperStrDup("xyz");
  EXPECT_STREQ(c, "xyz");
  // A request for no bytes still gives a block with at least one zeroed byte.
  auto* z = static_cast<unsigned char*>(mapperAllocZero(0));
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z[0], 0);
  // The length 6 ends the substring before "=x". The comparison ignores case but needs equal
  // lengths, so "drive" with 5 letters does not match.
  WySubString s(reinterpret_cast<const uchar*>("DRIVER=x"), 6);
  EXPECT_EQ(subStringEquals(s, "driver"), 1);
  EXPECT_EQ(subStringEquals(s, "drive"), 0);
  char* d = subStringDup(s);
  EXPECT_STREQ(d, "DRIVER");
  for (void* p : {static_cast<void*>(a), static_cast<void*>(b), static_cast<void*>(c), static_cast<void*>(z),
                  static_cast<void*>(d)})
    mapperFree(p);
  mapperFreeIfSet(nullptr);
}

}  // namespace

namespace {

// The extension starts after the first dot and is cut to three characters: file.name.txt gives
// "file" and "nam". A drive letter with its colon counts as a directory even without a backslash.
TEST(WinOsLayer, ParseNameWithBackslashes) {
  struct {
    const char* path;
    const char* dir;
    const char* base;
    const char* ext;
  } cases[] = {{"C:\\dir\\sub\\file.name.txt", "C:\\dir\\sub\\", "file", "nam"},
               {"C:file.ini", "C:", "file", "ini"},
               {"dir/sub/x.dat", "dir/sub/", "x", "dat"},
               {"plain", "", "plain", ""}};
  for (const auto& c : cases) {
    uchar path[260], base[260], ext[8];
    // The name is copied into a writable buffer because bosParseName works in place: it leaves
    // only the directory in path.
    std::strcpy(reinterpret_cast<char*>(path), c.path);
    ASSERT_EQ(bosParseName(path, base, ext, 1), 0) << c.path;
    EXPECT_STREQ(reinterpret_cast<char*>(path), c.dir);
    EXPECT_STREQ(reinterpret_cast<char*>(base), c.base);
    EXPECT_STREQ(reinterpret_cast<char*>(ext), c.ext);
  }
}

// A recursive section may be taken again by its thread; a plain one keeps a
// second thread out until it is released.
TEST(WinOsLayer, CriticalSectionsRecursiveAndExclusive) {
  WyCriticalSection recursive;
  recursive.init(0, wyCritRecursive);
  {
    WyCritLock a(recursive);
    // The same thread enters a second time; a section that is not recursive would block here.
    WyCritLock b(recursive);
  }
  WyCriticalSection plain;
  plain.init(0, wyCritNormalShared);
  // Static because the thread function is a lambda without captures and cannot see local
  // variables. The value is set again below so that a repeated run also starts from 0.
  static std::atomic<int> entered{0};
  entered = 0;
  // Taken before the thread starts, so the thread cannot get in first.
  bosMutexLock(&plain.mutex);
  HANDLE t = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        auto* cs = static_cast<WyCriticalSection*>(p);
        WyCritLock lock(*cs);
        entered = 1;
        return 0;
      },
      &plain, 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, 300), static_cast<DWORD>(WAIT_TIMEOUT));  // held out
  EXPECT_EQ(entered.load(), 0);
  bosMutexUnlock(&plain.mutex);
  // The wait is bounded so that a lock that is never released fails the test instead of hanging
  // it. The thread must also have ended before plain goes out of scope.
  EXPECT_EQ(WaitForSingleObject(t, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(entered.load(), 1);
  CloseHandle(t);
}

TEST(WinOsLayer, RandomBytesAndThreadIds) {
  // Both arrays start as zeros, so a call that reports success but writes nothing leaves them
  // equal and fails the comparison.
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_EQ(bosRandomBytes(a, sizeof a), 0);
  ASSERT_EQ(bosRandomBytes(b, sizeof b), 0);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(bosThreadSelf(), static_cast<uint64_t>(GetCurrentThreadId()));
}

}  // namespace
