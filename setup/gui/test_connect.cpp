/*
 * Runs a trial connection through a table of driver-manager calls and keeps the outcome as a
 * message and a cancelled bit. Bit 0 of testConnect allocates both handles through testInit and
 * connects; bit 1 disconnects and frees them through testTerm, so 3 does a full trial. The handles
 * stay in the object between calls, and a failed call's diagnostic is read before testTerm frees
 * the handle holding it.
 */
#include "setup/gui/test_connect.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "setup/gui/setup_gui.h"

const TestConnectCalls& testConnectDefaultCalls() {
  static const TestConnectCalls calls{SQLAllocHandle, SQLSetEnvAttr, SQLDriverConnect,
                                      SQLDisconnect,  SQLFreeHandle, SQLGetDiagRec};
  return calls;
}

// The text is kept by pointer, not copied, so it must stay valid until testConnect has connected.
TestConnect::TestConnect(void* w, char* text, const TestConnectCalls& table)
    : window(w), connectionString(text), calls(table) {}

TestConnect::TestConnect(DSNInfoStruct* record, const TestConnectCalls& table)
    : info(record), window(record != nullptr ? record->window : nullptr), calls(table) {}

void TestConnect::setMessage(const char* text) { std::snprintf(message, sizeof message, "%s", text); }

void TestConnect::testError() {
  // The connection's record is preferred; before a connection exists, the environment's is read.
  // With neither handle, or no record, the earlier message stays.
  const SQLSMALLINT type = connection != SQL_NULL_HDBC ? SQL_HANDLE_DBC : SQL_HANDLE_ENV;
  SQLHANDLE handle = connection != SQL_NULL_HDBC ? connection : environment;
  if (handle == SQL_NULL_HANDLE) return;
  SQLCHAR sqlState[6] = {};
  SQLINTEGER native = 0;
  SQLCHAR text[1024] = {};
  SQLSMALLINT length = 0;
  if (!SQL_SUCCEEDED(calls.getDiagRec(type, handle, 1, sqlState, &native, text, sizeof text, &length))) return;
  text[sizeof text - 1] = 0;
  // At most 255 characters are kept.
  setMessage(reinterpret_cast<char*>(text));
}

int TestConnect::testInit() {
  if (calls.allocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment) == SQL_ERROR) {
    environment = SQL_NULL_HENV;
    testError();
    return 0;
  }
  if (calls.setEnvAttr(environment, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3),
                       SQL_IS_INTEGER) == SQL_ERROR) {
    testError();
    return 0;
  }
  if (calls.allocHandle(SQL_HANDLE_DBC, environment, &connection) == SQL_ERROR) {
    // Cleared so that testError reads the environment, where a failed connection allocation leaves
    // its diagnostic.
    connection = SQL_NULL_HDBC;
    testError();
    return 0;
  }
  return 1;
}

int TestConnect::testConnect(unsigned long flags) {
  if (flags & 1) {
    if (!testInit()) {
      testTerm();
      return 0;
    }
    SQLCHAR out[1024];
    // The length argument is a signed 16-bit value, so a longer string is cut to its first 32767
    // bytes.
    const size_t n = connectionString != nullptr ? std::strlen(connectionString) : 0;
    const SQLRETURN rc =
        calls.driverConnect(connection, static_cast<SQLHWND>(window), reinterpret_cast<SQLCHAR*>(connectionString),
                            static_cast<SQLSMALLINT>(n > 32767 ? 32767 : n), out, sizeof out, nullptr,
                            SQL_DRIVER_COMPLETE);
    explicit_bzero(out, sizeof out);  // may echo a password
    if (rc == SQL_ERROR) {
      testError();
      testTerm();
      return 0;
    }
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
      // Only SQL_NO_DATA is a cancelled prompt; any other
      // code is a failure with the driver manager's text or one naming it.
      if (rc == SQL_NO_DATA) {
        state |= 1;
      } else {
        message[0] = 0;
        testError();
        // Without a diagnostic the return code is reported: -2 replaces "%d1" in the catalog text,
        // or is appended as ": -2" when that mark is absent.
        if (message[0] == 0) {
          std::string text = dialogText(7333);
          const size_t at = text.find("%d1");
          if (at != std::string::npos)
            text.replace(at, 3, std::to_string(rc));
          else
            text += ": " + std::to_string(rc);  // no catalog: the number stands for the text
          setMessage(text.c_str());
        }
      }
      testTerm();
      return 0;
    }
  }
  if (!(flags & 2)) return 1;
  if (connection != SQL_NULL_HDBC && calls.disconnect(connection) == SQL_ERROR) {
    testError();
    testTerm();
    return 0;
  }
  return testTerm();
}

// The connection goes first, as ODBC refuses to free an environment that still has one. Handles
// are nulled even when freeing fails, so a second call does nothing.
int TestConnect::testTerm() {
  int ok = 1;
  if (connection != SQL_NULL_HDBC) {
    if (calls.freeHandle(SQL_HANDLE_DBC, connection) == SQL_ERROR) {
      testError();
      ok = 0;
    }
    connection = SQL_NULL_HDBC;
  }
  if (environment != SQL_NULL_HENV) {
    if (calls.freeHandle(SQL_HANDLE_ENV, environment) == SQL_ERROR) {
      testError();
      ok = 0;
    }
    environment = SQL_NULL_HENV;
  }
  return ok;
}
