// The mapper through its exports, with the stand-in SQLSRV32.DLL from the
// system directory underneath.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <functional>
#include <algorithm>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "mapper_dm.h"
#include <odbcinst.h>
#include "windows/mapper/mapper.h"

#include <psapi.h>

namespace {

// 1 when a view of a file of that name is mapped into the process (a data
// file load is not on the module list).
bool fileIsMapped(const wchar_t* name) {
  size_t nameLength = wcslen(name);
  // The walk starts at address zero and moves to the end of the region just reported. It ends when
  // VirtualQuery stops filling the whole structure, which happens past the last user-mode address.
  MEMORY_BASIC_INFORMATION info;
  for (char* p = nullptr; VirtualQuery(p, &info, sizeof info) == sizeof info;
       p = static_cast<char*>(info.BaseAddress) + info.RegionSize) {
    // A free, reserved or private region has no file behind it, so it is passed over before its
    // name is asked for.
    if (info.State != MEM_COMMIT || (info.Type != MEM_MAPPED && info.Type != MEM_IMAGE)) continue;
    wchar_t file[MAX_PATH * 2];
    // The name comes back in device form, with a volume device instead of a drive letter, so the
    // test below compares just its tail. On failure n is 0, which fails the length check.
    DWORD n = K32GetMappedFileNameW(GetCurrentProcess(), info.BaseAddress, file, MAX_PATH * 2);
    // The match ignores case and must begin at a path separator or at the start of the name. For
    // "marl27R.DLL", 11 characters, a mapped "\dir\marl27R.DLL" matches, while "\dir\xmarl27R.DLL"
    // does not, because the character before the tail is an x.
    if (n >= nameLength && _wcsicmp(file + n - nameLength, name) == 0 &&
        (n == nameLength || file[n - nameLength - 1] == L'\\'))
      return true;
  }
  return false;
}

class Mapper : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dm.load()) << "LoadLibraryW of the mapper failed: " << dm.loadError;
    ASSERT_TRUE(standin.bind()) << "the stand-in SQLSRV32.DLL is not loaded";
    standin.reset();
    ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env));
    ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc));
    // The statement is allocated last, so lastAllocated() answers its platform handle at the start
    // of a test, and the recorded input handle of that call is the platform's connection.
    ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt));
  }
  // The platform handle the stand-in handed out for the last allocation.
  void* lastAllocated() { return standin.last("SQLAllocHandle").handle2; }

  MapperDm dm;
  StandinControl standin;
  SQLHANDLE env = nullptr, dbc = nullptr, stmt = nullptr;
};

// ---- attach ----

TEST_F(Mapper, ForwardedCallsReachTheStandinWithItsOwnHandle) {
  void* realStmt = lastAllocated();
  ASSERT_TRUE(standin.isPlatformHandle(realStmt));
  SQLSMALLINT columns = 0;
  EXPECT_EQ(SQL_SUCCESS, dm.SQLNumResultCols(stmt, &columns));
  StandinCall c = standin.last("SQLNumResultCols");
  EXPECT_EQ(realStmt, c.handle);
  // The caller's own output address is handed down, not that of a local copy in the mapper.
  EXPECT_EQ(reinterpret_cast<long long>(&columns), c.args[0]);
}

TEST_F(Mapper, TheSystemDirectoryCopyIsLoadedNotThePlantedOne) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring planted(exe);
  // Replaces the program's file name with the driver's, keeping the trailing backslash:
  // find_last_of gives the backslash's index and the + 1 includes it. Without a copy at this place
  // the test would prove nothing, hence the assertion below.
  planted = planted.substr(0, planted.find_last_of(L'\\') + 1) + L"sqlsrv32.dll";
  ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(planted.c_str())) << "no planted copy beside the program";
  wchar_t loaded[MAX_PATH], system[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(GetModuleHandleW(L"SQLSRV32.DLL"), loaded, MAX_PATH), 0u);
  GetSystemDirectoryW(system, MAX_PATH);
  // Compares as many characters as the system directory has, ignoring case, so the file name after
  // it plays no part.
  EXPECT_EQ(0, _wcsnicmp(loaded, system, wcslen(system))) << "loaded from elsewhere";
}

TEST_F(Mapper, FreeLibraryLeavesThePlatformDriverLoaded) {
  // GetModuleHandleW takes no reference, so holding this value does not itself keep the platform
  // driver loaded across the FreeLibrary below.
  HMODULE platform = GetModuleHandleW(L"SQLSRV32.DLL");
  // The resource library is mapped as data, so it is found by its mapping.
  ASSERT_TRUE(fileIsMapped(L"marl27R.DLL"));
  ASSERT_TRUE(FreeLibrary(dm.module));
  // The lookup uses the full path, so a module of the same name loaded from another directory
  // cannot answer it.
  EXPECT_EQ(nullptr, GetModuleHandleW((mapperDirectory() + L"marl27.dll").c_str()));
  EXPECT_EQ(platform, GetModuleHandleW(L"SQLSRV32.DLL"));
  EXPECT_FALSE(fileIsMapped(L"marl27R.DLL")) << "the resource library stays loaded";
  // Loading again works, with the same platform driver.
  MapperDm again;
  ASSERT_TRUE(again.load());
  EXPECT_EQ(platform, GetModuleHandleW(L"SQLSRV32.DLL"));
}

TEST_F(Mapper, FileVersionStringIsOneStaticText) {
  const char* v = dm.getFileVersionString();
  EXPECT_STREQ(MARL_VERSION_TEXT, v);  // the project's one version text
  // Compares the two pointers and not the characters: a second call must answer the same storage.
  EXPECT_EQ(v, dm.getFileVersionString());
}

TEST_F(Mapper, UnloadingReleasesTheInstallerLibraryTheSetupBound) {
  // If the installer were already loaded for another reason, its absence at the end could not be
  // tied to the mapper's unload.
  ASSERT_EQ(nullptr, GetModuleHandleW(L"odbccp32.dll")) << "the test program loaded the installer itself";
  auto configDsn = reinterpret_cast<BOOL(WINAPI*)(HWND, WORD, LPCSTR, LPCSTR)>(
      reinterpret_cast<void*>(GetProcAddress(dm.module, "ConfigDSN")));
  ASSERT_NE(nullptr, configDsn);
  // Removing a data source that does not exist reads its values first.
  configDsn(nullptr, ODBC_REMOVE_DSN, "Marl Unload Test", "DSN=w7_unload\0");
  // Shows that the setup call really loaded the installer. Without this step the last check would
  // also pass if nothing had ever been bound.
  ASSERT_NE(nullptr, GetModuleHandleW(L"odbccp32.dll"));
  ASSERT_TRUE(FreeLibrary(dm.module));
  dm.module = nullptr;
  EXPECT_EQ(nullptr, GetModuleHandleW(L"odbccp32.dll"));
}

// Run by its own ctest cases with the driver hidden or incomplete: the
// attach is refused and LoadLibraryW of the mapper fails.
TEST(MapperRefusal, LoadFailsWithoutACompleteDriver) {
  // With no buffer and size 0 the call answers the size needed, which is at least 1 for a variable
  // that is set and 0 for one that is not. The test avoids the fixture because its SetUp demands a
  // successful load.
  if (!GetEnvironmentVariableW(L"MARL_EXPECT_REFUSAL", nullptr, 0)) GTEST_SKIP() << "only with a broken driver";
  MapperDm dm;
  EXPECT_FALSE(dm.load());
  // This is the error LoadLibraryW reports when a DLL's entry point refuses the process attach, as
  // opposed to a file that was not found.
  EXPECT_EQ(static_cast<DWORD>(ERROR_DLL_INIT_FAILED), dm.loadError);
}

// ---- wrappers ----

TEST_F(Mapper, NoReturnedHandleIsAPlatformHandle) {
  SQLHANDLE desc = nullptr;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_DESC, dbc, &desc));
  for (SQLHANDLE h : {env, dbc, stmt, desc}) EXPECT_FALSE(standin.isPlatformHandle(h));
  // These four descriptors were not allocated by the test. The platform answers its own handles
  // for them, so the mapper has to wrap them on the way out.
  for (SQLINTEGER a : {SQL_ATTR_APP_ROW_DESC, SQL_ATTR_APP_PARAM_DESC, SQL_ATTR_IMP_ROW_DESC, SQL_ATTR_IMP_PARAM_DESC}) {
    SQLHDESC got = nullptr;
    ASSERT_EQ(SQL_SUCCESS, dm.SQLGetStmtAttrW(stmt, a, &got, 0, nullptr));
    EXPECT_NE(nullptr, got);
    EXPECT_FALSE(standin.isPlatformHandle(got)) << a;
  }
}

TEST_F(Mapper, AFailedPlatformFreeKeepsTheWrapper) {
  void* realStmt = lastAllocated();
  // The forced result holds for one call: the first free below fails, and the second, with nothing
  // set, goes through.
  standin.setNextResult("SQLFreeHandle", SQL_ERROR);
  EXPECT_EQ(SQL_ERROR, dm.SQLFreeHandle(SQL_HANDLE_STMT, stmt));
  EXPECT_EQ(realStmt, standin.last("SQLFreeHandle").handle);
  SQLSMALLINT n;
  // The wrapper must still lead to the same platform statement after the failed free. Had it been
  // deleted first, the application would hold a dead handle to a live statement.
  EXPECT_EQ(SQL_SUCCESS, dm.SQLNumResultCols(stmt, &n));
  EXPECT_EQ(realStmt, standin.last("SQLNumResultCols").handle);
  EXPECT_EQ(SQL_SUCCESS, dm.SQLFreeHandle(SQL_HANDLE_STMT, stmt));
  EXPECT_FALSE(standin.isPlatformHandle(realStmt));
}

TEST_F(Mapper, AFailedPlatformAllocationLeavesNoWrapper) {
  int before = standin.liveHandles(SQL_HANDLE_STMT);
  standin.failNextAlloc(SQL_HANDLE_STMT);
  SQLHANDLE out = reinterpret_cast<SQLHANDLE>(0x1);
  EXPECT_EQ(SQL_ERROR, dm.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &out));
  EXPECT_EQ(before, standin.liveHandles(SQL_HANDLE_STMT));
  // The connection still works, and an unknown type is forwarded as it is.
  SQLHANDLE again = nullptr;
  EXPECT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &again));
  // The ODBC handle types run from 1 to 4, so 9 belongs to none of them.
  EXPECT_EQ(SQL_ERROR, dm.SQLAllocHandle(9, dbc, &out));
  StandinCall c = standin.last("SQLAllocHandle");
  EXPECT_EQ(9, c.args[0]);
  // For an unknown type the mapper cannot tell what the input handle is, so the platform receives
  // the wrapper pointer itself and not the platform's connection handle.
  EXPECT_EQ(dbc, c.handle);
}

TEST_F(Mapper, FreeingAConnectionTakesItsStatementsAndDescriptors) {
  SQLHANDLE more = nullptr, desc = nullptr, implicitDesc = nullptr;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &more));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_DESC, dbc, &desc));
  // With this the connection has two statements, an explicit descriptor and a wrapper for an
  // implicit one, so the free below meets each kind of child.
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetStmtAttrW(more, SQL_ATTR_IMP_ROW_DESC, &implicitDesc, 0, nullptr));
  void* realDbc = static_cast<void*>(nullptr);
  ASSERT_EQ(SQL_SUCCESS, dm.SQLNativeSqlW(dbc, nullptr, 0, nullptr, 0, nullptr));
  realDbc = standin.last("SQLNativeSqlW").handle;
  EXPECT_EQ(SQL_SUCCESS, dm.SQLFreeHandle(SQL_HANDLE_DBC, dbc));
  // The last free the platform saw is the connection's own, so no child is freed on the platform
  // after its parent.
  EXPECT_EQ(realDbc, standin.last("SQLFreeHandle").handle);
  // The environment outlives it and can make a new connection.
  SQLHANDLE next = nullptr;
  EXPECT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_DBC, env, &next));
  // The environment is freed while the new connection still belongs to it, and the call is
  // expected to succeed.
  EXPECT_EQ(SQL_SUCCESS, dm.SQLFreeHandle(SQL_HANDLE_ENV, env));
}

TEST_F(Mapper, ApplicationParameterDescriptorFollowsSetAndFree) {
  SQLHDESC first = nullptr, second = nullptr, explicitDesc = nullptr, got = nullptr;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetStmtAttrW(stmt, SQL_ATTR_APP_PARAM_DESC, &first, 0, nullptr));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetStmtAttrW(stmt, SQL_ATTR_APP_PARAM_DESC, &second, 0, nullptr));
  // Two requests answer one wrapper. An application may compare descriptor handles, so the same
  // platform descriptor must not appear under two addresses.
  EXPECT_EQ(first, second);
  ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_DESC, dbc, &explicitDesc));
  void* realExplicit = lastAllocated();
  ASSERT_EQ(SQL_SUCCESS, dm.SQLSetStmtAttrW(stmt, SQL_ATTR_APP_PARAM_DESC, explicitDesc, 0));
  // args[1] is the attribute's value. It must be the platform's descriptor, since the platform
  // knows nothing of the mapper's wrapper.
  EXPECT_EQ(realExplicit, reinterpret_cast<void*>(standin.last("SQLSetStmtAttrW").args[1]));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetStmtAttrW(stmt, SQL_ATTR_APP_PARAM_DESC, &got, 0, nullptr));
  EXPECT_EQ(explicitDesc, got);
  // Freeing the explicit descriptor gives the statement its implicit one.
  ASSERT_EQ(SQL_SUCCESS, dm.SQLSetStmtAttrW(stmt, SQL_ATTR_APP_PARAM_DESC, nullptr, 0));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLFreeHandle(SQL_HANDLE_DESC, explicitDesc));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetStmtAttrW(stmt, SQL_ATTR_APP_PARAM_DESC, &got, 0, nullptr));
  // The original wrapper comes back, so it was kept while the explicit descriptor was in use.
  EXPECT_EQ(first, got);
  // Other attributes and a null value come back untouched.
  SQLULEN plain = 0;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetStmtAttrW(stmt, SQL_ATTR_QUERY_TIMEOUT, &plain, 0, nullptr));
  EXPECT_EQ(7u, plain);
  EXPECT_EQ(SQL_SUCCESS, dm.SQLGetStmtAttrW(stmt, SQL_ATTR_APP_PARAM_DESC, nullptr, 0, nullptr));
}

TEST_F(Mapper, ExplicitDescriptorFreedWhileCurrentIsDropped) {
  SQLHDESC implicitApd = nullptr, explicitDesc = nullptr, got = nullptr;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetStmtAttrW(stmt, SQL_ATTR_APP_PARAM_DESC, &implicitApd, 0, nullptr));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_DESC, dbc, &explicitDesc));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLSetStmtAttrW(stmt, SQL_ATTR_APP_PARAM_DESC, explicitDesc, 0));
  // The platform driver reverts the statement itself; the mapper must not
  // keep answering the freed wrapper.
  ASSERT_EQ(SQL_SUCCESS, dm.SQLFreeHandle(SQL_HANDLE_DESC, explicitDesc));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLSetStmtAttrW(stmt, SQL_ATTR_APP_PARAM_DESC, nullptr, 0));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetStmtAttrW(stmt, SQL_ATTR_APP_PARAM_DESC, &got, 0, nullptr));
  EXPECT_EQ(implicitApd, got);
}

// Freeing the explicit row descriptor a statement uses gives it its
// implicit one back: every later request answers the same wrapper, and the
// connection's list does not grow.
TEST_F(Mapper, ImplicitRowDescriptorIsOneWrapperAfterAnExplicitOneIsFreed) {
  void* realStmt = lastAllocated();
  SQLHDESC explicitDesc = nullptr, first = nullptr, got = nullptr;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_DESC, dbc, &explicitDesc));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLSetStmtAttrW(stmt, SQL_ATTR_APP_ROW_DESC, explicitDesc, 0));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetStmtAttrW(stmt, SQL_ATTR_APP_ROW_DESC, &got, 0, nullptr));
  EXPECT_EQ(explicitDesc, got);
  ASSERT_EQ(SQL_SUCCESS, dm.SQLFreeHandle(SQL_HANDLE_DESC, explicitDesc));
  // The platform driver reverts its statement to the implicit descriptor
  // itself; the stand-in is told so directly.
  auto platformSet = reinterpret_cast<decltype(&::SQLSetStmtAttrW)>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"SQLSRV32.DLL"), "SQLSetStmtAttrW")));
  ASSERT_TRUE(platformSet);
  // Goes straight to the platform driver with its own handle, so the mapper is not told of the
  // change and has to work from what the platform answers next.
  ASSERT_EQ(SQL_SUCCESS, platformSet(realStmt, SQL_ATTR_APP_ROW_DESC, nullptr, 0));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetStmtAttrW(stmt, SQL_ATTR_APP_ROW_DESC, &first, 0, nullptr));
  EXPECT_NE(explicitDesc, first);
  // Counted after the first request, which may itself have added the wrapper. The three requests
  // that follow must add nothing.
  ulong wrappers = static_cast<HdbcTable*>(dbc)->descriptors.count;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(SQL_SUCCESS, dm.SQLGetStmtAttrW(stmt, SQL_ATTR_APP_ROW_DESC, &got, 0, nullptr));
    EXPECT_EQ(first, got);
  }
  EXPECT_EQ(wrappers, static_cast<HdbcTable*>(dbc)->descriptors.count);
}

// SQL_DRIVER_HSTMT and SQL_DRIVER_HDESC take this driver's handle in
// *value: the platform is asked about its own handle and the answer is the
// mapper's wrapper; a handle of no statement of the connection reaches the
// platform as null.
TEST_F(Mapper, DriverHandleInformationUnwrapsItsInput) {
  SQLHDESC desc = nullptr;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_DESC, dbc, &desc));
  // Pairs each information type with the wrapper that goes in and is expected back.
  struct Case {
    SQLUSMALLINT info;
    SQLHANDLE handle;
  } cases[] = {{SQL_DRIVER_HSTMT, stmt}, {SQL_DRIVER_HDESC, desc}};
  for (const Case& c : cases) {
    // A copy is used because the call both reads and overwrites the value; c.handle stays intact
    // for the comparison.
    SQLHANDLE value = c.handle;
    SQLSMALLINT length = 0;
    // The stand-in answers an empty text, overwriting the value's first
    // bytes as the platform's own answer would.
    ASSERT_EQ(SQL_SUCCESS, dm.SQLGetInfoW(dbc, c.info, &value, sizeof value, &length));
    EXPECT_EQ(c.handle, value) << c.info;
    // The length must be that of a handle, 8 in a 64-bit build, and not the length of the empty
    // text the platform answered.
    EXPECT_EQ(static_cast<SQLSMALLINT>(sizeof(SQLULEN)), length);
  }
  SQLHANDLE value = desc;  // a descriptor is no statement
  dm.SQLGetInfoW(dbc, SQL_DRIVER_HSTMT, &value, 0, nullptr);
  EXPECT_EQ(nullptr, value);
}

TEST_F(Mapper, DropAndResetParamsReachThePlatform) {
  void* realStmt = lastAllocated();
  EXPECT_EQ(SQL_SUCCESS, dm.SQLFreeStmt(stmt, SQL_RESET_PARAMS));
  EXPECT_EQ(SQL_SUCCESS, dm.SQLFreeStmt(stmt, SQL_CLOSE));
  // Resetting parameters and closing the cursor must leave the platform statement alive; SQL_DROP
  // below is the option that frees it, after which stmt may not be used.
  EXPECT_TRUE(standin.isPlatformHandle(realStmt));
  EXPECT_EQ(SQL_SUCCESS, dm.SQLFreeStmt(stmt, SQL_DROP));
  EXPECT_FALSE(standin.isPlatformHandle(realStmt));
}

TEST_F(Mapper, DisconnectDeletesTheChildrenOnlyAfterThePlatformSucceeded) {
  // The first disconnect fails by force and the second succeeds. After the failure the old
  // statement must still work; after the success it is gone, so the test allocates a fresh one and
  // does not touch stmt again.
  standin.setNextResult("SQLDisconnect", SQL_ERROR);
  EXPECT_EQ(SQL_ERROR, dm.SQLDisconnect(dbc));
  SQLSMALLINT n;
  EXPECT_EQ(SQL_SUCCESS, dm.SQLNumResultCols(stmt, &n));  // still there
  EXPECT_EQ(SQL_SUCCESS, dm.SQLDisconnect(dbc));
  SQLHANDLE fresh = nullptr;
  EXPECT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &fresh));
}

TEST_F(Mapper, FourThreadsAllocateAndFreeStatementsOnOneConnection) {
  int before = standin.liveHandles(SQL_HANDLE_STMT);
  // The counters are atomic because four threads update them without a lock.
  std::atomic<int> allocated{0}, freed{0}, failures{0};
  DWORD end = GetTickCount() + 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (GetTickCount() < end) {
        SQLHANDLE s = nullptr;
        if (dm.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &s) != SQL_SUCCESS) {
          ++failures;
          // A failed allocation leaves no handle to query or free, so the round ends here.
          continue;
        }
        ++allocated;
        SQLHDESC d;
        // Asking for an implicit descriptor brings descriptor wrappers into the race as well as
        // statements.
        if (dm.SQLGetStmtAttrW(s, SQL_ATTR_IMP_ROW_DESC, &d, 0, nullptr) != SQL_SUCCESS) ++failures;
        if (dm.SQLFreeHandle(SQL_HANDLE_STMT, s) == SQL_SUCCESS) ++freed;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_GT(allocated.load(), 0);
  // Equal counts mean that each allocated statement was also freed. The next check confirms it
  // from the platform's side, where a leaked handle would raise the live count.
  EXPECT_EQ(allocated.load(), freed.load());
  EXPECT_EQ(before, standin.liveHandles(SQL_HANDLE_STMT));
  EXPECT_EQ(SQL_SUCCESS, dm.SQLFreeHandle(SQL_HANDLE_DBC, dbc));
}

// ---- diagnostics ----

const wchar_t kPlatformText[] = L"[Stubvendr][SQL Server]Invalid object name 'x'.";
// The vendor word of nine letters becomes one of three, so the branded text is 6 characters
// shorter: 47 become 41.
const wchar_t kBrandedText[] = L"[Zel][SQL Server]Invalid object name 'x'.";

TEST_F(Mapper, ForwardedRecordsCarryTheBrandWordWithinTheCallersBuffer) {
  void* realStmt = lastAllocated();
  standin.queueDiag(realStmt, L"42S02", 208, kPlatformText);
  SQLSMALLINT n;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLNumResultCols(stmt, &n));  // posts the queued record
  const std::wstring branded = kBrandedText;
  const SQLSMALLINT full = static_cast<SQLSMALLINT>(branded.size());
  // With full at 41 the sizes are 0, 1, 41, 42 and 512: no buffer, room for the terminator alone,
  // one short of fitting, an exact fit, and ample room.
  for (SQLSMALLINT size : {SQLSMALLINT(0), SQLSMALLINT(1), SQLSMALLINT(full), SQLSMALLINT(full + 1), SQLSMALLINT(512)}) {
    SCOPED_TRACE(size);
    // The terminator needs a place too: 41 characters do not fit in a buffer of 41 but do in one
    // of 42.
    bool fits = size > full;
    // SQLGetDiagRecW: lengths in characters.
    SQLWCHAR state[6] = {}, text[600];
    // The fill makes an untouched buffer recognisable: with size 0 the first character must still
    // be '#'.
    std::fill(std::begin(text), std::end(text), SQLWCHAR('#'));
    SQLINTEGER native = 0;
    SQLSMALLINT length = -1;
    SQLRETURN rc = dm.SQLGetDiagRecW(SQL_HANDLE_STMT, stmt, 1, state, &native, size ? text : nullptr, size, &length);
    EXPECT_EQ(fits ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO, rc);
    EXPECT_EQ(208, native);
    EXPECT_EQ(std::wstring(L"42S02"), reinterpret_cast<wchar_t*>(state));
    if (size > 0) {
      // A cut text keeps size - 1 characters and the terminator, so size 41 gives the first 40 and
      // size 1 gives an empty string.
      EXPECT_EQ(fits ? branded : branded.substr(0, size - 1), reinterpret_cast<wchar_t*>(text));
    } else {
      EXPECT_EQ(SQLWCHAR('#'), text[0]);
    }
    // The platform's prefix "[Stubvendr]" is 11 characters and needs 12 with its terminator. Size
    // 1 is below that, so the length told for it is not checked.
    if (size == 0 || size > 11) {
      // With no buffer the mapper has no text to replace the word in, so the expected length is 41
      // + 6 = 47; otherwise it is 41.
      EXPECT_EQ(size == 0 ? full + 6 : full, length);  // no buffer: the platform's length
    }
    // SQLGetDiagFieldW: lengths in bytes.
    std::fill(std::begin(text), std::end(text), SQLWCHAR('#'));
    rc = dm.SQLGetDiagFieldW(SQL_HANDLE_STMT, stmt, 1, SQL_DIAG_MESSAGE_TEXT, size ? text : nullptr,
                             static_cast<SQLSMALLINT>(size * 2), &length);
    EXPECT_EQ(fits ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO, rc);
    if (size > 0) {
      EXPECT_EQ(fits ? branded : branded.substr(0, size - 1), reinterpret_cast<wchar_t*>(text));
    }
    if (size > 11) {
      // The field call counts bytes: 41 characters of two bytes are 82.
      EXPECT_EQ(full * 2, length);
    }
  }
  // Past the last record, and before the first.
  SQLWCHAR text[64];
  EXPECT_EQ(SQL_NO_DATA, dm.SQLGetDiagRecW(SQL_HANDLE_STMT, stmt, 2, nullptr, nullptr, text, 64, nullptr));
  EXPECT_EQ(SQL_NO_DATA, dm.SQLGetDiagRecW(SQL_HANDLE_STMT, stmt, 0, nullptr, nullptr, text, 64, nullptr));
}

TEST_F(Mapper, ForwardedNative1105ReportsS1000AndOtherTextsPassUnchanged) {
  void* realStmt = lastAllocated();
  standin.queueDiag(realStmt, L"42000", 1105, L"[Stubvendr][SQL Server]Filegroup is full.");
  standin.queueDiag(realStmt, L"01000", 5701, L"No vendor bracket here");
  SQLSMALLINT n;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLNumResultCols(stmt, &n));
  SQLWCHAR state[6] = {}, text[128];
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetDiagRecW(SQL_HANDLE_STMT, stmt, 1, state, &native, text, 128, &length));
  // The platform reported state 42000. For native error 1105 the mapper answers S1000 instead,
  // while the text gets the usual brand word.
  EXPECT_EQ(std::wstring(L"S1000"), reinterpret_cast<wchar_t*>(state));
  EXPECT_EQ(std::wstring(L"[Zel][SQL Server]Filegroup is full."), reinterpret_cast<wchar_t*>(text));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetDiagRecW(SQL_HANDLE_STMT, stmt, 2, state, &native, text, 128, &length));
  EXPECT_EQ(std::wstring(L"No vendor bracket here"), reinterpret_cast<wchar_t*>(text));
  EXPECT_EQ(22, length);
  // A short buffer for a text without the bracket: cut, never overrun.
  SQLWCHAR small[8];
  small[7] = SQLWCHAR('#');
  // The array has 8 places but the call is told 7, so small[7] is a guard. Six characters and the
  // terminator fill the rest, giving "No ven".
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, dm.SQLGetDiagRecW(SQL_HANDLE_STMT, stmt, 2, state, &native, small, 7, &length));
  EXPECT_EQ(std::wstring(L"No ven"), reinterpret_cast<wchar_t*>(small));
  EXPECT_EQ(SQLWCHAR('#'), small[7]);
}

TEST_F(Mapper, DiagnosticCallsRefuseAnUnknownHandleType) {
  int before = standin.callCount("SQLGetDiagRecW") + standin.callCount("SQLGetDiagFieldW");
  SQLWCHAR text[16];
  SQLINTEGER number;
  // The valid types are 1 to 4; the two calls try 5, just above them, and 0, just below. The
  // unchanged count afterwards shows that the refusal happens before the platform is asked.
  EXPECT_EQ(SQL_INVALID_HANDLE, dm.SQLGetDiagRecW(5, stmt, 1, nullptr, nullptr, text, 16, nullptr));
  EXPECT_EQ(SQL_INVALID_HANDLE, dm.SQLGetDiagFieldW(0, stmt, 0, SQL_DIAG_NUMBER, &number, 4, nullptr));
  EXPECT_EQ(before, standin.callCount("SQLGetDiagRecW") + standin.callCount("SQLGetDiagFieldW"));
}

// Allocating a descriptor with SQL_SUCCESS_WITH_INFO copies the
// connection's platform records into the connection's list.
TEST_F(Mapper, CopiedRecordsAreAnsweredFromTheListUntilTheNextCall) {
  void* realDbc = standin.last("SQLAllocHandle").handle;  // the statement's input
  standin.queueDiag(realDbc, L"01000", 5701, L"[Stubvendr][SQL Server]Changed database context to 'x'.");
  standin.queueDiag(realDbc, L"01S02", 0, L"[Stubvendr]Option value changed");
  standin.setNextResult("SQLAllocHandle", SQL_SUCCESS_WITH_INFO);
  SQLHANDLE desc = nullptr;
  ASSERT_EQ(SQL_SUCCESS_WITH_INFO, dm.SQLAllocHandle(SQL_HANDLE_DESC, dbc, &desc));
  // Taken after the copying allocation, which has itself read the platform's records. From here on
  // an unchanged sum means that the mapper answered from its own list.
  int platformReads = standin.callCount("SQLGetDiagRecW") + standin.callCount("SQLGetDiagFieldW");

  SQLINTEGER value = 0;
  SQLSMALLINT length = 0;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetDiagFieldW(SQL_HANDLE_DBC, dbc, 0, SQL_DIAG_NUMBER, &value, 4, &length));
  EXPECT_EQ(2, value);
  EXPECT_EQ(4, length);
  // The row counts and the row number are SQLLEN fields, answered at full
  // width; the others are 32-bit and leave the bytes after them.
  struct Header {
    // Record 0 addresses the header fields, 1 and 2 the copied records. Width is the number of
    // bytes the field must write, whatever size the caller names.
    SQLSMALLINT record, field;
    long long expected;
    SQLSMALLINT width;
  } headers[] = {{0, SQL_DIAG_CURSOR_ROW_COUNT, 11, 8}, {0, SQL_DIAG_DYNAMIC_FUNCTION_CODE, 13, 4},
                 {0, SQL_DIAG_ROW_COUNT, -1, 8},        {1, SQL_DIAG_ROW_NUMBER, 10, 8},
                 {2, SQL_DIAG_ROW_NUMBER, 20, 8},       {1, SQL_DIAG_COLUMN_NUMBER, 11, 4}};
  for (const Header& h : headers) {
    // The second element stands behind the 8 bytes offered, so any write past them shows up as a
    // changed pattern.
    long long wide[2] = {0x7777777777777777LL, 0x7777777777777777LL};
    length = 0;
    ASSERT_EQ(SQL_SUCCESS, dm.SQLGetDiagFieldW(SQL_HANDLE_DBC, dbc, h.record, h.field, wide, 8, &length));
    if (h.width == 8) {
      // Compares all 64 bits, so a row count of -1 must arrive sign-extended. A 32-bit write would
      // leave the upper half at 0x77777777.
      EXPECT_EQ(h.expected, wide[0]) << h.field;
      EXPECT_EQ(8, length) << h.field;
    } else {
      EXPECT_EQ(h.expected, static_cast<SQLINTEGER>(wide[0] & 0xffffffff)) << h.field;
      EXPECT_EQ(0x77777777, static_cast<SQLINTEGER>(wide[0] >> 32)) << h.field;
    }
    EXPECT_EQ(0x7777777777777777LL, wide[1]) << h.field;
  }
  SQLWCHAR state[6], text[128];
  SQLINTEGER native = 0;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetDiagRecW(SQL_HANDLE_DBC, dbc, 1, state, &native, text, 128, &length));
  EXPECT_EQ(std::wstring(L"[Zel][SQL Server]Changed database context to 'x'."), reinterpret_cast<wchar_t*>(text));
  EXPECT_EQ(std::wstring(L"01000"), reinterpret_cast<wchar_t*>(state));
  EXPECT_EQ(5701, native);
  struct Field {
    SQLSMALLINT field;
    const wchar_t* text;
  } fields[] = {{SQL_DIAG_CLASS_ORIGIN, L"ODBC 3.0"}, {SQL_DIAG_CONNECTION_NAME, L"standin"},
                {SQL_DIAG_SQLSTATE, L"01S02"}, {SQL_DIAG_MESSAGE_TEXT, L"[Zel]Option value changed"}};
  for (const Field& f : fields) {
    // The class origin and connection name are read from record 1, the state and message from
    // record 2, so both records are covered.
    ASSERT_EQ(SQL_SUCCESS, dm.SQLGetDiagFieldW(SQL_HANDLE_DBC, dbc, f.field == SQL_DIAG_CLASS_ORIGIN || f.field == SQL_DIAG_CONNECTION_NAME ? 1 : 2,
                                               f.field, text, sizeof text, &length));
    EXPECT_EQ(std::wstring(f.text), reinterpret_cast<wchar_t*>(text)) << f.field;
  }
  // A text buffer of one byte: nothing copied, the length told.
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, dm.SQLGetDiagFieldW(SQL_HANDLE_DBC, dbc, 1, SQL_DIAG_SQLSTATE, text, 1, &length));
  // A state is five characters, 10 bytes. One byte holds not even a single character, but the
  // caller still learns the size it needs.
  EXPECT_EQ(10, length);
  EXPECT_EQ(SQL_NO_DATA, dm.SQLGetDiagRecW(SQL_HANDLE_DBC, dbc, 3, state, &native, text, 128, &length));
  EXPECT_EQ(SQL_NO_DATA, dm.SQLGetDiagRecW(SQL_HANDLE_DBC, dbc, 0, state, &native, text, 128, &length));
  EXPECT_EQ(platformReads, standin.callCount("SQLGetDiagRecW") + standin.callCount("SQLGetDiagFieldW"));

  // The next export on the connection clears the list: the request goes to
  // the platform driver again.
  SQLUSMALLINT supported;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetFunctions(dbc, SQL_API_SQLFETCH, &supported));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetDiagFieldW(SQL_HANDLE_DBC, dbc, 0, SQL_DIAG_NUMBER, &value, 4, nullptr));
  EXPECT_EQ(0, value);
  // Exactly one more platform read: the one made by the SQL_DIAG_NUMBER request just above.
  EXPECT_EQ(platformReads + 1, standin.callCount("SQLGetDiagRecW") + standin.callCount("SQLGetDiagFieldW"));
}

// ---- forwarding ----

TEST_F(Mapper, ForwardingMembersPassThePlatformHandleAndTheResult) {
  SQLHANDLE desc = nullptr, target = nullptr;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_DESC, dbc, &desc));
  void* realDesc = lastAllocated();
  ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_DESC, dbc, &target));
  void* realTarget = lastAllocated();
  SQLSMALLINT n;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLNumResultCols(stmt, &n));
  void* realStmt = standin.last("SQLNumResultCols").handle;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetFunctions(dbc, 1, nullptr));
  void* realDbc = standin.last("SQLGetFunctions").handle;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(3), 0));
  void* realEnv = standin.last("SQLSetEnvAttr").handle;

  SQLWCHAR name[] = L"cursor_x";
  SQLLEN ind;
  struct Row {
    const char* function;
    void* real;
    long long firstArg;
    std::function<SQLRETURN()> call;
  };
  std::vector<Row> rows = {
      {"SQLBindCol", realStmt, 3, [&] { return dm.SQLBindCol(stmt, 3, SQL_C_CHAR, name, 10, &ind); }},
      {"SQLBulkOperations", realStmt, SQL_ADD, [&] { return dm.SQLBulkOperations(stmt, SQL_ADD); }},
      {"SQLCancel", realStmt, 0, [&] { return dm.SQLCancel(stmt); }},
      {"SQLCloseCursor", realStmt, 0, [&] { return dm.SQLCloseCursor(stmt); }},
      {"SQLDescribeParam", realStmt, 2, [&] { return dm.SQLDescribeParam(stmt, 2, nullptr, nullptr, nullptr, nullptr); }},
      {"SQLGetCursorNameW", realStmt, reinterpret_cast<long long>(name), [&] { return dm.SQLGetCursorNameW(stmt, name, 9, nullptr); }},
      {"SQLNumParams", realStmt, reinterpret_cast<long long>(&n), [&] { return dm.SQLNumParams(stmt, &n); }},
      {"SQLNumResultCols", realStmt, reinterpret_cast<long long>(&n), [&] { return dm.SQLNumResultCols(stmt, &n); }},
      {"SQLParamData", realStmt, 0, [&] { return dm.SQLParamData(stmt, nullptr); }},
      {"SQLPutData", realStmt, reinterpret_cast<long long>(name), [&] { return dm.SQLPutData(stmt, name, 4); }},
      {"SQLRowCount", realStmt, reinterpret_cast<long long>(&ind), [&] { return dm.SQLRowCount(stmt, &ind); }},
      {"SQLSetCursorNameW", realStmt, SQL_NTS, [&] { return dm.SQLSetCursorNameW(stmt, name, SQL_NTS); }},
      {"SQLSetPos", realStmt, 5, [&] { return dm.SQLSetPos(stmt, 5, SQL_POSITION, SQL_LOCK_NO_CHANGE); }},
      {"SQLSetScrollOptions", realStmt, SQL_CONCUR_READ_ONLY, [&] { return dm.SQLSetScrollOptions(stmt, SQL_CONCUR_READ_ONLY, 1, 1); }},
      {"SQLGetFunctions", realDbc, SQL_API_SQLFETCH, [&] { return dm.SQLGetFunctions(dbc, SQL_API_SQLFETCH, nullptr); }},
      {"SQLNativeSqlW", realDbc, SQL_NTS, [&] { return dm.SQLNativeSqlW(dbc, name, SQL_NTS, nullptr, 0, nullptr); }},
      {"SQLSetEnvAttr", realEnv, SQL_ATTR_ODBC_VERSION, [&] { return dm.SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(3), 0); }},
      {"SQLSetDescFieldW", realDesc, 1, [&] { return dm.SQLSetDescFieldW(desc, 1, SQL_DESC_TYPE, nullptr, 0); }},
      {"SQLSetDescRec", realDesc, 2, [&] { return dm.SQLSetDescRec(desc, 2, SQL_CHAR, 0, 10, 0, 0, nullptr, nullptr, nullptr); }},
      {"SQLEndTran", realEnv, SQL_HANDLE_ENV, [&] { return dm.SQLEndTran(SQL_HANDLE_ENV, env, SQL_COMMIT); }},
      {"SQLEndTran", realDbc, SQL_HANDLE_DBC, [&] { return dm.SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK); }},
  };
  // Runs the whole table once per result, since the mapper has to hand back warnings, errors and
  // no-data as they are and still unwrap the handle.
  for (SQLRETURN result : {SQL_SUCCESS, SQL_SUCCESS_WITH_INFO, SQL_ERROR, SQL_NO_DATA}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(testing::Message() << r.function << " " << result);
      standin.setNextResult(r.function, result);
      EXPECT_EQ(result, r.call());
      StandinCall c = standin.last(r.function);
      EXPECT_EQ(r.real, c.handle);
      if (r.firstArg) {
        EXPECT_EQ(r.firstArg, c.args[0]);
      }
    }
  }
  EXPECT_EQ(std::wstring(L"cursor_x"), standin.last("SQLSetCursorNameW").text);
  // SQLCopyDesc passes both platform handles.
  EXPECT_EQ(SQL_SUCCESS, dm.SQLCopyDesc(desc, target));
  EXPECT_EQ(realDesc, standin.last("SQLCopyDesc").handle);
  EXPECT_EQ(realTarget, standin.last("SQLCopyDesc").handle2);
  // SQLEndTran on a statement: an error, the platform driver not called.
  int calls = standin.callCount("SQLEndTran");
  // ODBC ends transactions on an environment or a connection, so the mapper rejects a statement by
  // itself.
  EXPECT_EQ(SQL_ERROR, dm.SQLEndTran(SQL_HANDLE_STMT, stmt, SQL_COMMIT));
  EXPECT_EQ(calls, standin.callCount("SQLEndTran"));
}

TEST_F(Mapper, ForwardingMembersClearTheWrappersList) {
  // Records copied into the environment's list by a connection allocation
  // that succeeded with information.
  ASSERT_EQ(SQL_SUCCESS, dm.SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(3), 0));
  void* realEnv = standin.last("SQLSetEnvAttr").handle;
  // Puts a record on the environment's list. Both the forced result and the queued record must be
  // in place before the allocation that copies them.
  auto fill = [&] {
    SQLHANDLE other = nullptr;
    standin.setNextResult("SQLAllocHandle", SQL_SUCCESS_WITH_INFO);
    standin.queueDiag(realEnv, L"01000", 1, L"[Stubvendr]note");
    ASSERT_EQ(SQL_SUCCESS_WITH_INFO, dm.SQLAllocHandle(SQL_HANDLE_DBC, env, &other));
  };
  // Tells whether the environment's list holds records: the mapper then answers the count itself,
  // and the number of platform calls stays the same.
  auto listed = [&] {
    SQLINTEGER number = -1;
    int before = standin.callCount("SQLGetDiagFieldW");
    dm.SQLGetDiagFieldW(SQL_HANDLE_ENV, env, 0, SQL_DIAG_NUMBER, &number, 4, nullptr);
    return standin.callCount("SQLGetDiagFieldW") == before;  // answered by the mapper
  };
  fill();
  EXPECT_TRUE(listed());
  EXPECT_EQ(SQL_SUCCESS, dm.SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(3), 0));
  EXPECT_FALSE(listed());
  // The call before emptied the list, so it is filled again to give SQLEndTran something to clear.
  fill();
  EXPECT_TRUE(listed());
  EXPECT_EQ(SQL_SUCCESS, dm.SQLEndTran(SQL_HANDLE_ENV, env, SQL_COMMIT));
  EXPECT_FALSE(listed());
}

// SQLCancel and a diagnostic read from other threads while SQLExecute is
// copying the platform's records: the cancel reaches the platform at once
// and leaves the execute's records to it, the read waits for them all.
TEST_F(Mapper, CancelAndReadDuringAnExecutesCopyLeaveItsRecordsWhole) {
  auto setHook = reinterpret_cast<StandinSetDiagHook>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"SQLSRV32.DLL"), "standinSetDiagHook")));
  ASSERT_NE(nullptr, setHook);
  void* realStmt = lastAllocated();
  const wchar_t* texts[3] = {L"[Stubvendr]first", L"[Stubvendr]second", L"[Stubvendr]third"};
  auto queue = [&] {
    for (const wchar_t* t : texts) standin.queueDiag(realStmt, L"42000", 1, t);
  };
  // What the hook and the threads share. Both events are manual-reset and start unsignalled: two
  // threads wait on go, and an auto-reset event would release just one of them.
  struct Race {
    int reads = 0;
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE cancelled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::function<void()> requeue;
    bool cancelReturned = false;
  } race;
  race.requeue = queue;
  // On the second record the first is already on the mapper's list.
  setHook(
      [](void* context) {
        // The hook is a plain function pointer, so the lambda captures nothing and reaches the
        // shared state through the context.
        auto* r = static_cast<Race*>(context);
        // Acts on the second read alone, in the middle of the copy; the first and the later reads
        // pass straight through.
        if (++r->reads != 2) return;
        r->requeue();  // the platform's own cancel moves queued records in
        SetEvent(r->go);
        // Holds up the copy until the cancel has returned. If SQLCancel waited for the execute,
        // both would be stuck, so the wait gives up after 20 seconds and leaves the flag false.
        r->cancelReturned = WaitForSingleObject(r->cancelled, 20000) == WAIT_OBJECT_0;
      },
      &race);
  std::thread canceller([&] {
    if (WaitForSingleObject(race.go, 20000) != WAIT_OBJECT_0) return;
    dm.SQLCancel(stmt);
    SetEvent(race.cancelled);
  });
  SQLINTEGER readNumber = -1;
  // Released by the same event as the canceller, so the read is issued while the copy is still
  // incomplete.
  std::thread reader([&] {
    if (WaitForSingleObject(race.go, 20000) != WAIT_OBJECT_0) return;
    dm.SQLGetDiagFieldW(SQL_HANDLE_STMT, stmt, 0, SQL_DIAG_NUMBER, &readNumber, 4, nullptr);
  });
  queue();
  // The error result is what makes the mapper collect the records queued just before, and that
  // collecting is where the hook fires.
  standin.setNextResult("SQLExecute", SQL_ERROR);
  EXPECT_EQ(SQL_ERROR, dm.SQLExecute(stmt));
  // Both threads are joined before the events are closed and before readNumber is looked at, so
  // neither is still in use.
  canceller.join();
  reader.join();
  // The hook is removed because race is a local variable, and the diagnostic reads further down
  // may reach the platform again.
  setHook(nullptr, nullptr);
  CloseHandle(race.go);
  CloseHandle(race.cancelled);
  EXPECT_TRUE(race.cancelReturned) << "SQLCancel waited for the execute it is to interrupt";
  EXPECT_EQ(1, standin.callCount("SQLCancel"));
  // The reader must see the finished list. One that slipped in halfway would have counted fewer
  // than 3 records.
  EXPECT_EQ(3, readNumber);
  SQLINTEGER number = 0;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetDiagFieldW(SQL_HANDLE_STMT, stmt, 0, SQL_DIAG_NUMBER, &number, 4, nullptr));
  ASSERT_EQ(3, number);
  for (SQLSMALLINT i = 1; i <= 3; ++i) {
    SQLWCHAR state[6], text[64];
    SQLINTEGER native = 0;
    ASSERT_EQ(SQL_SUCCESS, dm.SQLGetDiagRecW(SQL_HANDLE_STMT, stmt, i, state, &native, text, 64, nullptr));
    // Adding 11 skips "[Stubvendr]", so "[Stubvendr]first" gives "first" and the expected text is
    // "[Zel]first". The order of the records must survive the cancel as well.
    EXPECT_EQ(std::wstring(L"[Zel]") + (texts[i - 1] + 11), reinterpret_cast<wchar_t*>(text)) << i;
  }
  // With no call running, SQLCancel clears the list as every member does.
  EXPECT_EQ(SQL_SUCCESS, dm.SQLCancel(stmt));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetDiagFieldW(SQL_HANDLE_STMT, stmt, 0, SQL_DIAG_NUMBER, &number, 4, nullptr));
  EXPECT_EQ(0, number);
}

}  // namespace
