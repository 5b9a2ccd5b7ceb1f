// Test Connect: one connection attempt through the driver manager with
// SQL_DRIVER_COMPLETE, then disconnect, keeping the failing handle's first
// diagnostic text. A prompt the user cancelled is told apart from a failure.
#pragma once

#include <sql.h>
#include <sqlext.h>

// The driver-manager functions TestConnect calls; libodbc's by default.
// The tests give a table of their own for the codes a real driver manager
// does not produce.
struct TestConnectCalls {
  SQLRETURN (*allocHandle)(SQLSMALLINT, SQLHANDLE, SQLHANDLE*);
  SQLRETURN (*setEnvAttr)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER);
  SQLRETURN (*driverConnect)(SQLHDBC, SQLHWND, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*,
                             SQLUSMALLINT);
  SQLRETURN (*disconnect)(SQLHDBC);
  SQLRETURN (*freeHandle)(SQLSMALLINT, SQLHANDLE);
  SQLRETURN (*getDiagRec)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLCHAR*, SQLINTEGER*, SQLCHAR*, SQLSMALLINT,
                          SQLSMALLINT*);
};
const TestConnectCalls& testConnectDefaultCalls();

// A record whose first field is the window.
struct DSNInfoStruct {
  void* window;
};

class TestConnect {
 public:
  TestConnect(void* window, char* connectionString, const TestConnectCalls& calls = testConnectDefaultCalls());
  explicit TestConnect(DSNInfoStruct* info, const TestConnectCalls& calls = testConnectDefaultCalls());
  ~TestConnect() = default;

  // 1 success, 0 failure.
  int testInit();
  // Bit 0 (1): allocate and connect; bit 1 (2): disconnect and free.
  int testConnect(unsigned long flags);
  int testTerm();
  void testError();
  const char* getErrorMsgFromTestConnect() const { return message; }
  // The last attempt ended neither connected nor in error: the prompt was
  // cancelled (SQL_NO_DATA).
  bool wasCancelled() const { return (state & 1) != 0; }

 private:
  DSNInfoStruct* info = nullptr;
  void* window = nullptr;
  SQLHENV environment = SQL_NULL_HENV;
  SQLHDBC connection = SQL_NULL_HDBC;
  char* connectionString = nullptr;
  unsigned char state = 0;
  char message[256] = {};
  const TestConnectCalls& calls;
  void setMessage(const char* text);
};
