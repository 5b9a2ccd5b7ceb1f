// Process, environment and identity services, the debug mask and the
// Windows stand-ins.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "tests/util/error_capture.h"
#include "util/base/os_layer_process.h"

namespace {

// Checks the process services against what the C library and the running process themselves
// report, so that few expected values depend on the machine. The tests share no fixture. The
// environment test changes the real process environment and removes its variable again before it
// ends.
TEST(UtilProcess, DebugMaskIsHexadecimal) {
  EXPECT_EQ(wyParseDebugMask("21"), 0x21u);
  EXPECT_EQ(wyParseDebugMask(nullptr), 0u);
  EXPECT_EQ(wyParseDebugMask("zz"), 0u);
  WyRunTimeDebug d;  // built from this process's WY_DEBUGGING
  EXPECT_EQ(d.mask, wyParseDebugMask(std::getenv("WY_DEBUGGING")));
}

TEST(UtilProcess, EnvironmentAndNames) {
  setenv("MARL_T_VAR", "v\xc3\xa9", 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(bosGetEnv(reinterpret_cast<const uchar*>("MARL_T_VAR"))), "v\xc3\xa9");
  const char16_t name[] = u"MARL_T_VAR";
  ushort out[8];
  ASSERT_NE(bosGetEnv(reinterpret_cast<const ushort*>(name), out, 8), nullptr);
  // The bytes C3 A9 become the one unit E9, so the value is two units long and a capacity of 2 has
  // no room for a terminator.
  EXPECT_EQ(out[1], 0xE9);
  EXPECT_EQ(bosGetEnv(reinterpret_cast<const ushort*>(name), out, 2), nullptr);  // does not fit
  unsetenv("MARL_T_VAR");
  EXPECT_EQ(bosGetEnv(reinterpret_cast<const ushort*>(name), out, 8), nullptr);

  char host[256] = {};
  gethostname(host, 255);
  char buf[4];
  ASSERT_EQ(bosGetMachineName(buf, sizeof buf), 0);
  // Four bytes hold three characters and the terminator: a longer name is cut, not refused.
  EXPECT_EQ(std::string(buf), std::string(host).substr(0, 3));
  EXPECT_EQ(bosGetMachineName(static_cast<char*>(nullptr), 4), 0);
  char user[256];
  ASSERT_EQ(bosGetHostUser(user, sizeof user), 0);
  EXPECT_GT(std::strlen(user), 0u);
  ushort wuser[256];
  EXPECT_EQ(bosGetHostUser(wuser, 256), 0);
  // Going through uchar keeps a byte above 7F from being sign-extended.
  EXPECT_EQ(wuser[0], static_cast<ushort>(static_cast<uchar>(user[0])));

  uchar command[64] = "unchanged";
  int rc = bosGetCommand(nullptr, command, sizeof command);
  // The name is checked only where ps can be run; it must match the test program's name.
  if (access("/bin/ps", X_OK) == 0) {
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(command)), "util_tests");
  }
  EXPECT_GE(bosGetLogicalProcessorCount(), 1);
}

TEST(UtilProcess, TextAndWindowsStandIns) {
  uchar t[] = "abC\0def";
  UpperText(t, 7);
  EXPECT_STREQ(reinterpret_cast<char*>(t), "ABC");
  EXPECT_EQ(t[4], 'd');  // stops at the terminator
  LowerText(t, 2);
  EXPECT_STREQ(reinterpret_cast<char*>(t), "abC");

  // One capture spans both calls, so the expected text is their joined output.
  testing::internal::CaptureStdout();
  EXPECT_EQ(MessageBox(nullptr, "x", reinterpret_cast<const uchar*>("T"), 0), 2);
  EXPECT_EQ(MessageBox(nullptr, "x", reinterpret_cast<const uchar*>("T"), 1), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nx\nT:\nx\n");
  EXPECT_EQ(bosabort(), 0);
  bossleep(0);
}

}  // namespace
