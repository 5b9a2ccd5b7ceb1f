// The mapper through its exports, with the stand-in SQLSRV32.DLL from the
// system directory underneath.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "mapper_dm.h"

namespace {

class Mapper : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dm.load()) << "LoadLibraryW of the mapper failed: " << dm.loadError;
    ASSERT_TRUE(standin.bind()) << "the stand-in SQLSRV32.DLL is not loaded";
    standin.reset();
    ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env));
    ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc));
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
  EXPECT_EQ(reinterpret_cast<long long>(&columns), c.args[0]);
}

TEST_F(Mapper, TheSystemDirectoryCopyIsLoadedNotThePlantedOne) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring planted(exe);
  planted = planted.substr(0, planted.find_last_of(L'\\') + 1) + L"sqlsrv32.dll";
  ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(planted.c_str())) << "no planted copy beside the program";
  wchar_t loaded[MAX_PATH], system[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(GetModuleHandleW(L"SQLSRV32.DLL"), loaded, MAX_PATH), 0u);
  GetSystemDirectoryW(system, MAX_PATH);
  EXPECT_EQ(0, _wcsnicmp(loaded, system, wcslen(system))) << "loaded from elsewhere";
}

TEST_F(Mapper, FreeLibraryLeavesThePlatformDriverLoaded) {
  HMODULE platform = GetModuleHandleW(L"SQLSRV32.DLL");
  ASSERT_TRUE(FreeLibrary(dm.module));
  EXPECT_EQ(nullptr, GetModuleHandleW((mapperDirectory() + L"marl27.dll").c_str()));
  EXPECT_EQ(platform, GetModuleHandleW(L"SQLSRV32.DLL"));
  // Loading again works, with the same platform driver.
  MapperDm again;
  ASSERT_TRUE(again.load());
  EXPECT_EQ(platform, GetModuleHandleW(L"SQLSRV32.DLL"));
}

TEST_F(Mapper, FileVersionStringIsOneStaticText) {
  const char* v = dm.getFileVersionString();
  EXPECT_STREQ("07.14.0046 (b0067, U0135)", v);
  EXPECT_EQ(v, dm.getFileVersionString());
}

// Run by its own ctest cases with the driver hidden or incomplete: the
// attach is refused and LoadLibraryW of the mapper fails.
TEST(MapperRefusal, LoadFailsWithoutACompleteDriver) {
  if (!GetEnvironmentVariableW(L"MARL_EXPECT_REFUSAL", nullptr, 0)) GTEST_SKIP() << "only with a broken driver";
  MapperDm dm;
  EXPECT_FALSE(dm.load());
  EXPECT_EQ(static_cast<DWORD>(ERROR_DLL_INIT_FAILED), dm.loadError);
}

// ---- wrappers ----

TEST_F(Mapper, NoReturnedHandleIsAPlatformHandle) {
  SQLHANDLE desc = nullptr;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_DESC, dbc, &desc));
  for (SQLHANDLE h : {env, dbc, stmt, desc}) EXPECT_FALSE(standin.isPlatformHandle(h));
  for (SQLINTEGER a : {SQL_ATTR_APP_ROW_DESC, SQL_ATTR_APP_PARAM_DESC, SQL_ATTR_IMP_ROW_DESC, SQL_ATTR_IMP_PARAM_DESC}) {
    SQLHDESC got = nullptr;
    ASSERT_EQ(SQL_SUCCESS, dm.SQLGetStmtAttrW(stmt, a, &got, 0, nullptr));
    EXPECT_NE(nullptr, got);
    EXPECT_FALSE(standin.isPlatformHandle(got)) << a;
  }
}

TEST_F(Mapper, AFailedPlatformFreeKeepsTheWrapper) {
  void* realStmt = lastAllocated();
  standin.setNextResult("SQLFreeHandle", SQL_ERROR);
  EXPECT_EQ(SQL_ERROR, dm.SQLFreeHandle(SQL_HANDLE_STMT, stmt));
  EXPECT_EQ(realStmt, standin.last("SQLFreeHandle").handle);
  SQLSMALLINT n;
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
  EXPECT_EQ(SQL_ERROR, dm.SQLAllocHandle(9, dbc, &out));
  StandinCall c = standin.last("SQLAllocHandle");
  EXPECT_EQ(9, c.args[0]);
  EXPECT_EQ(dbc, c.handle);
}

TEST_F(Mapper, FreeingAConnectionTakesItsStatementsAndDescriptors) {
  SQLHANDLE more = nullptr, desc = nullptr, implicitDesc = nullptr;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &more));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_DESC, dbc, &desc));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetStmtAttrW(more, SQL_ATTR_IMP_ROW_DESC, &implicitDesc, 0, nullptr));
  void* realDbc = static_cast<void*>(nullptr);
  ASSERT_EQ(SQL_SUCCESS, dm.SQLNativeSqlW(dbc, nullptr, 0, nullptr, 0, nullptr));
  realDbc = standin.last("SQLNativeSqlW").handle;
  EXPECT_EQ(SQL_SUCCESS, dm.SQLFreeHandle(SQL_HANDLE_DBC, dbc));
  EXPECT_EQ(realDbc, standin.last("SQLFreeHandle").handle);
  // The environment outlives it and can make a new connection.
  SQLHANDLE next = nullptr;
  EXPECT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_DBC, env, &next));
  EXPECT_EQ(SQL_SUCCESS, dm.SQLFreeHandle(SQL_HANDLE_ENV, env));
}

TEST_F(Mapper, ApplicationParameterDescriptorFollowsSetAndFree) {
  SQLHDESC first = nullptr, second = nullptr, explicitDesc = nullptr, got = nullptr;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetStmtAttrW(stmt, SQL_ATTR_APP_PARAM_DESC, &first, 0, nullptr));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetStmtAttrW(stmt, SQL_ATTR_APP_PARAM_DESC, &second, 0, nullptr));
  EXPECT_EQ(first, second);
  ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_DESC, dbc, &explicitDesc));
  void* realExplicit = lastAllocated();
  ASSERT_EQ(SQL_SUCCESS, dm.SQLSetStmtAttrW(stmt, SQL_ATTR_APP_PARAM_DESC, explicitDesc, 0));
  EXPECT_EQ(realExplicit, reinterpret_cast<void*>(standin.last("SQLSetStmtAttrW").args[1]));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetStmtAttrW(stmt, SQL_ATTR_APP_PARAM_DESC, &got, 0, nullptr));
  EXPECT_EQ(explicitDesc, got);
  // Freeing the explicit descriptor gives the statement its implicit one.
  ASSERT_EQ(SQL_SUCCESS, dm.SQLSetStmtAttrW(stmt, SQL_ATTR_APP_PARAM_DESC, nullptr, 0));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLFreeHandle(SQL_HANDLE_DESC, explicitDesc));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetStmtAttrW(stmt, SQL_ATTR_APP_PARAM_DESC, &got, 0, nullptr));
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

TEST_F(Mapper, DropAndResetParamsReachThePlatform) {
  void* realStmt = lastAllocated();
  EXPECT_EQ(SQL_SUCCESS, dm.SQLFreeStmt(stmt, SQL_RESET_PARAMS));
  EXPECT_EQ(SQL_SUCCESS, dm.SQLFreeStmt(stmt, SQL_CLOSE));
  EXPECT_TRUE(standin.isPlatformHandle(realStmt));
  EXPECT_EQ(SQL_SUCCESS, dm.SQLFreeStmt(stmt, SQL_DROP));
  EXPECT_FALSE(standin.isPlatformHandle(realStmt));
}

TEST_F(Mapper, DisconnectDeletesTheChildrenOnlyAfterThePlatformSucceeded) {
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
  std::atomic<int> allocated{0}, freed{0}, failures{0};
  DWORD end = GetTickCount() + 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (GetTickCount() < end) {
        SQLHANDLE s = nullptr;
        if (dm.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &s) != SQL_SUCCESS) {
          ++failures;
          continue;
        }
        ++allocated;
        SQLHDESC d;
        if (dm.SQLGetStmtAttrW(s, SQL_ATTR_IMP_ROW_DESC, &d, 0, nullptr) != SQL_SUCCESS) ++failures;
        if (dm.SQLFreeHandle(SQL_HANDLE_STMT, s) == SQL_SUCCESS) ++freed;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_GT(allocated.load(), 0);
  EXPECT_EQ(allocated.load(), freed.load());
  EXPECT_EQ(before, standin.liveHandles(SQL_HANDLE_STMT));
  EXPECT_EQ(SQL_SUCCESS, dm.SQLFreeHandle(SQL_HANDLE_DBC, dbc));
}

}  // namespace
