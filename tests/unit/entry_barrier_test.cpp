// An exception that reaches an exported entry point ends the call with
// SQL_ERROR and a diagnostic on the handle it was given, instead of
// unwinding into the application.
#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <new>
#include <stdexcept>
#include <string>

#include "driver/odbc/entry_barrier.h"

namespace {

// Makes every entry point throw through the barrier while it lives.
struct ThrowingEntries {
  explicit ThrowingEntries(void (*hook)()) { gEntryBarrierTestHook = hook; }
  ~ThrowingEntries() { gEntryBarrierTestHook = nullptr; }
};

std::string FirstState(SQLSMALLINT type, SQLHANDLE handle) {
  SQLWCHAR state[6] = {0};
  SQLWCHAR text[512];
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  if (SQLGetDiagRecW(type, handle, 1, state, &native, text, 512, &length) != SQL_SUCCESS) return "";
  std::string out;
  for (int i = 0; i < 5; ++i) out += static_cast<char>(state[i]);
  return out;
}

TEST(EntryBarrier, EscapingExceptionsEndTheCallWithItsDiagnostic) {
  struct Case {
    void (*hook)();
    const char* state;
    const char* number;  // what stands in for the state without the catalog
  };
  const Case cases[] = {
      {[] { throw std::bad_alloc(); }, "HY001", "20157"},
      {[] { throw std::runtime_error("body failed"); }, "HY000", "20994"},
      {[] { throw 42; }, "HY000", "20994"},
  };
  for (const Case& c : cases) {
    SQLHENV env = SQL_NULL_HENV;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
    ASSERT_EQ(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
              SQL_SUCCESS);
    SQLHDBC dbc = SQL_NULL_HDBC;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
    {
      ThrowingEntries throwing(c.hook);
      SQLINTEGER version = 0;
      EXPECT_EQ(SQLGetEnvAttr(env, SQL_ATTR_ODBC_VERSION, &version, 0, nullptr), SQL_ERROR);
      // The handle of a call that names its type first is the second argument.
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT), SQL_ERROR);
      // Without a handle of the driver's there is nowhere to post; the call
      // still fails cleanly.
      SQLHENV none = SQL_NULL_HENV;
      EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &none), SQL_ERROR);
    }
    for (const std::string& state : {FirstState(SQL_HANDLE_ENV, env), FirstState(SQL_HANDLE_DBC, dbc)})
      EXPECT_TRUE(state == c.state || state == c.number) << state;
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DBC, dbc), SQL_SUCCESS);
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);
  }
}

}  // namespace
