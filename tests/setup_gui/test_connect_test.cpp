// TestConnect against a table of fake driver-manager functions, for the
// codes and failures a real driver manager does not produce on demand.
#include "setup/gui/test_connect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// What the fake answers, by step, and what it saw.
struct Fake {
  // Every step succeeds unless a test sets its code, so a test names only the step it wants to
  // fail.
  SQLRETURN allocEnv = SQL_SUCCESS, setEnv = SQL_SUCCESS, allocDbc = SQL_SUCCESS, connect = SQL_SUCCESS,
            disconnect = SQL_SUCCESS, freeDbc = SQL_SUCCESS, freeEnv = SQL_SUCCESS;
  std::string diagText = "diagnostic";
  bool hasDiag = true;
  std::vector<std::string> calls;
  std::string connectString;
  SQLUSMALLINT completion = 0;
};
// The driver-manager functions have no parameter for test data, so the fakes reach their state
// through this pointer. It must be set before TestConnect calls any of them.
Fake* gFake = nullptr;
// Only the addresses of these two serve, as distinct handles that are not null; the values are
// never read.
int gEnv = 1, gDbc = 2;

SQLRETURN fAlloc(SQLSMALLINT type, SQLHANDLE, SQLHANDLE* out) {
  gFake->calls.push_back(type == SQL_HANDLE_ENV ? "allocEnv" : "allocDbc");
  const SQLRETURN rc = type == SQL_HANDLE_ENV ? gFake->allocEnv : gFake->allocDbc;
  *out = rc == SQL_ERROR ? nullptr : (type == SQL_HANDLE_ENV ? SQLHANDLE(&gEnv) : SQLHANDLE(&gDbc));
  return rc;
}
SQLRETURN fSetEnv(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER) {
  gFake->calls.push_back("setEnv");
  return gFake->setEnv;
}
SQLRETURN fConnect(SQLHDBC, SQLHWND, SQLCHAR* in, SQLSMALLINT n, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*,
                   SQLUSMALLINT completion) {
  gFake->calls.push_back("connect");
  // Takes exactly n bytes, so a wrong length from the caller shows up in the comparison. A
  // negative length such as SQL_NTS would not work here.
  gFake->connectString.assign(reinterpret_cast<char*>(in), size_t(n));
  gFake->completion = completion;
  return gFake->connect;
}
SQLRETURN fDisconnect(SQLHDBC) {
  gFake->calls.push_back("disconnect");
  return gFake->disconnect;
}
SQLRETURN fFree(SQLSMALLINT type, SQLHANDLE) {
  gFake->calls.push_back(type == SQL_HANDLE_ENV ? "freeEnv" : "freeDbc");
  return type == SQL_HANDLE_ENV ? gFake->freeEnv : gFake->freeDbc;
}
// Logs which kind of handle was asked, so a test can tell an environment diagnostic from a
// connection one. The text is cut to the caller's buffer, terminator included.
SQLRETURN fDiag(SQLSMALLINT type, SQLHANDLE, SQLSMALLINT, SQLCHAR*, SQLINTEGER*, SQLCHAR* text, SQLSMALLINT size,
                SQLSMALLINT*) {
  gFake->calls.push_back(type == SQL_HANDLE_ENV ? "diagEnv" : "diagDbc");
  if (!gFake->hasDiag) return SQL_NO_DATA;
  std::snprintf(reinterpret_cast<char*>(text), size_t(size), "%s", gFake->diagText.c_str());
  return SQL_SUCCESS;
}
// The entries must stand in the order of the members of TestConnectCalls.
const TestConnectCalls kFake{fAlloc, fSetEnv, fConnect, fDisconnect, fFree, fDiag};

class TestConnectUnit : public ::testing::Test {
 protected:
  void SetUp() override { gFake = &fake; }
  void TearDown() override { gFake = nullptr; }
  Fake fake;
  char text[32] = "DSN=x;";
};

TEST_F(TestConnectUnit, SuccessConnectsCompletesAndFreesBoth) {
  TestConnect t(nullptr, text, kFake);
  // 3 does the whole run in one call; the next test splits it into 1, which stops after the
  // connect, and 2, which goes on to the last free.
  EXPECT_EQ(t.testConnect(3), 1);
  EXPECT_EQ(fake.connectString, "DSN=x;");
  EXPECT_EQ(fake.completion, SQL_DRIVER_COMPLETE);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"allocEnv", "setEnv", "allocDbc", "connect", "disconnect",
                                                   "freeDbc", "freeEnv"}));
  EXPECT_FALSE(t.wasCancelled());
}

TEST_F(TestConnectUnit, ConnectOnlyKeepsTheConnectionUntilTheSecondStep) {
  TestConnect t(nullptr, text, kFake);
  EXPECT_EQ(t.testConnect(1), 1);
  EXPECT_EQ(fake.calls.back(), "connect");
  EXPECT_EQ(t.testConnect(2), 1);
  EXPECT_EQ(fake.calls.back(), "freeEnv");
}

TEST_F(TestConnectUnit, AnErrorAtEachStepFailsWithItsTextAndFreesWhatExists) {
  struct Case {
    SQLRETURN Fake::*step;
    const char* diag;  // the handle whose diagnostic is read
    std::vector<std::string> frees;
  };
  // A diagnostic is read from the handle that exists at that point: none when the environment
  // fails, the environment when the connection handle fails, the connection after that. The frees
  // run in reverse order of allocation and cover only what was allocated.
  const Case cases[] = {
      {&Fake::allocEnv, nullptr, {}},
      {&Fake::setEnv, "diagEnv", {"freeEnv"}},
      {&Fake::allocDbc, "diagEnv", {"freeEnv"}},
      {&Fake::connect, "diagDbc", {"freeDbc", "freeEnv"}},
      {&Fake::disconnect, "diagDbc", {"freeDbc", "freeEnv"}},
  };
  for (const Case& c : cases) {
    // Declared before t, so it outlives t and any call made while t is destroyed.
    Fake f;
    gFake = &f;
    f.*(c.step) = SQL_ERROR;
    TestConnect t(nullptr, text, kFake);
    EXPECT_EQ(t.testConnect(3), 0);
    EXPECT_FALSE(t.wasCancelled());
    if (c.diag != nullptr) {
      EXPECT_STREQ(t.getErrorMsgFromTestConnect(), "diagnostic");
      EXPECT_NE(std::find(f.calls.begin(), f.calls.end(), c.diag), f.calls.end()) << c.diag;
    } else {
      EXPECT_STREQ(t.getErrorMsgFromTestConnect(), "") << "no handle, no text";
    }
    std::vector<std::string> frees;
    // Keeps the names that begin with "free", in call order, so both a missing free and a swapped
    // pair fail the comparison.
    for (const auto& s : f.calls)
      if (s.rfind("free", 0) == 0) frees.push_back(s);
    EXPECT_EQ(frees, c.frees);
  }
  // The loop's own fake is gone by now, so the pointer goes back to the fixture's.
  gFake = &fake;
}

// The fake does have a diagnostic ready here, yet the text must stay empty: a prompt the user
// closed returns 0 like a failure, and only wasCancelled tells them apart.
TEST_F(TestConnectUnit, NoDataIsACancelledPromptWithoutText) {
  fake.connect = SQL_NO_DATA;
  TestConnect t(nullptr, text, kFake);
  EXPECT_EQ(t.testConnect(3), 0);
  EXPECT_TRUE(t.wasCancelled());
  EXPECT_STREQ(t.getErrorMsgFromTestConnect(), "");
  EXPECT_EQ(fake.calls.back(), "freeEnv");
}

TEST_F(TestConnectUnit, OtherCodesAreFailuresWithAText) {
  for (SQLRETURN rc : {SQLRETURN(SQL_NEED_DATA), SQLRETURN(SQL_INVALID_HANDLE), SQLRETURN(2)}) {
    // With no diagnostic to show, the message must contain the return code itself, such as "-2"
    // for SQL_INVALID_HANDLE.
    for (bool diag : {true, false}) {
      Fake f;
      gFake = &f;
      f.connect = rc;
      f.hasDiag = diag;
      TestConnect t(nullptr, text, kFake);
      EXPECT_EQ(t.testConnect(3), 0);
      EXPECT_FALSE(t.wasCancelled()) << rc;
      const std::string msg = t.getErrorMsgFromTestConnect();
      if (diag)
        EXPECT_EQ(msg, "diagnostic");
      else
        EXPECT_NE(msg.find(std::to_string(rc)), std::string::npos) << msg;
    }
  }
  gFake = &fake;
}

TEST_F(TestConnectUnit, ALongDiagnosticIsCutTo255) {
  fake.connect = SQL_ERROR;
  // 300 characters are offered and 255 must remain, which with the terminator makes 256 bytes.
  fake.diagText = std::string(300, 'd');
  TestConnect t(nullptr, text, kFake);
  EXPECT_EQ(t.testConnect(3), 0);
  EXPECT_EQ(std::strlen(t.getErrorMsgFromTestConnect()), 255u);
}

TEST_F(TestConnectUnit, AFailedDisconnectStillFreesBothHandles) {
  fake.disconnect = SQL_ERROR;
  // The free of the connection fails as well, and must neither be repeated nor keep the
  // environment from being freed.
  fake.freeDbc = SQL_ERROR;
  TestConnect t(nullptr, text, kFake);
  EXPECT_EQ(t.testConnect(3), 0);
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "freeDbc"), 1);
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "freeEnv"), 1);
}

}  // namespace
