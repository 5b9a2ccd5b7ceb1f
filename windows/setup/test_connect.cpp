// Test Connect: a connection string from the setup record, opened through
// the mapper's own entry points (so the platform driver and the mapper's
// rewrites run as for an application), closed again; nothing is written.
#include <windows.h>
#include <commctrl.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <new>
#include <string>
#include <vector>

#include "util/base/ram_alloc.h"
#include "windows/lib/win_layer.h"
#include "windows/setup/dsn_setup.h"
#include "windows/setup/setup_text.h"

int buildTestConnectString(TestConnect* test) {
  DsnSetup* s = test->setup;
  try {
    std::vector<setup::ConnectPair> pairs;
    for (int row = 0; row < s->rowCount; ++row) {
      const SetupAttribute& a = s->table[row];
      pairs.push_back({(test->flags & kTestUseAliases) ? a.alias : a.key, s->values[row] ? s->values[row] : ""});
    }
    char* text = mapperStrDup(setup::testConnectString(s->driver, pairs).c_str());
    if (text == nullptr) return 1;
    mapperFreeIfSet(test->connectString);
    test->connectString = text;
    return 0;
  } catch (const std::bad_alloc&) {
    ramAddMemoryError();
    return 1;
  }
}

void showTestConnectErrors(TestConnect* test) {
  SQLSMALLINT type = test->connection ? SQL_HANDLE_DBC : SQL_HANDLE_ENV;
  SQLHANDLE handle = test->connection ? test->connection : test->environment;
  if (handle == nullptr) return;
  for (SQLSMALLINT record = 1;; ++record) {
    SQLWCHAR state[6] = {}, text[256] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRecW(type, handle, record, state, &native, text, 256, &length);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) break;
    MessageBoxW(test->owner, reinterpret_cast<const wchar_t*>(text), L"Test Connect Error",
                MB_OKCANCEL | MB_ICONWARNING);
  }
}

namespace {

// Frees the connection, then the environment; a failed free shows its
// diagnostics and stops.
void releaseHandles(TestConnect* test) {
  if (test->connection != nullptr) {
    if (SQLFreeHandle(SQL_HANDLE_DBC, test->connection) == SQL_ERROR) {
      showTestConnectErrors(test);
      return;
    }
    test->connection = nullptr;
  }
  if (test->environment != nullptr) {
    if (SQLFreeHandle(SQL_HANDLE_ENV, test->environment) == SQL_ERROR) {
      showTestConnectErrors(test);
      return;
    }
    test->environment = nullptr;
  }
}

// The string converted from the ANSI code page to UTF-16 and connected
// with SQL_DRIVER_COMPLETE through the mapper's own SQLDriverConnectW.
SQLRETURN driverConnectAnsi(SQLHDBC connection, HWND owner, const char* text) {
  int units = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (units <= 0 || units > 32767) return SQL_ERROR;
  std::vector<SQLWCHAR> wide(static_cast<size_t>(units));
  MultiByteToWideChar(CP_ACP, 0, text, -1, reinterpret_cast<wchar_t*>(wide.data()), units);
  SQLWCHAR out[1024] = {};
  return SQLDriverConnectW(connection, owner, wide.data(), static_cast<SQLSMALLINT>(units - 1), out, 1024, nullptr,
                           SQL_DRIVER_COMPLETE);
}

}  // namespace

int runTestConnect(TestConnect* test) {
  if (buildTestConnectString(test)) return 0;
  SQLHANDLE env = nullptr, dbc = nullptr;
  if (SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env) == SQL_ERROR) {
    showTestConnectErrors(test);
    return 0;
  }
  test->environment = env;
  // A failed step shows its records and releases what was made.
  if (SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), SQL_IS_INTEGER) ==
      SQL_ERROR) {
    showTestConnectErrors(test);
    releaseHandles(test);
    return 0;
  }
  if (SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc) == SQL_ERROR) {
    showTestConnectErrors(test);
    releaseHandles(test);
    return 0;
  }
  test->connection = dbc;
  SQLRETURN rc;
  try {
    rc = driverConnectAnsi(dbc, test->owner, test->connectString);
  } catch (const std::bad_alloc&) {
    ramAddMemoryError();
    rc = SQL_ERROR;
  }
  if (rc == SQL_ERROR) {
    showTestConnectErrors(test);
    releaseHandles(test);
    return 0;
  }
  // A cancelled logon dialog (SQL_NO_DATA) ends the test without a word.
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    releaseHandles(test);
    return 0;
  }
  if (SQLDisconnect(dbc) == SQL_ERROR) {
    showTestConnectErrors(test);
    releaseHandles(test);
    return 0;
  }
  releaseHandles(test);
  return 1;
}

void releaseTestConnect(TestConnect* test) {
  mapperFreeIfSet(test->connectString);
  test->connectString = nullptr;
}

void testConnectCommand(HWND page, DsnSetup* s) {
  TestConnectRunning = 1;
  // Every page reads its controls into the record; nothing is written.
  HWND sheet = GetParent(page);
  SendMessageW(sheet, WM_COMMAND, MAKEWPARAM(0x3021, BN_CLICKED), 0);
  TestConnect test;
  test.setup = s;
  test.owner = s->parent;
  if (runTestConnect(&test))
    MessageBoxW(nullptr, L"Connection established!", L"Test Connect", MB_OK);
  TestConnectRunning = 0;
  if (s->sheet) s->sheet->pageValid = 1;
  releaseTestConnect(&test);
}
