// The OS layer's temporary files: private, unpredictable, and reads that
// come up short fail instead of handing back stale bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "util/base/os_layer.h"
#include "tests/util/error_capture.h"

namespace {

TEST(UtilOsLayer, TemporaryFilesArePrivateAndShortReadsFail) {
  char dir[] = "/tmp/marl_os_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("WY_TMPDIR", dir, 1);
  char a[256], b[256];
  int fa = bosTempFileCreate(a, sizeof a);
  int fb = bosTempFileCreate(b, sizeof b);
  unsetenv("WY_TMPDIR");
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  EXPECT_EQ(std::string(a).rfind(std::string(dir) + "/wy", 0), 0u);
  EXPECT_STRNE(a, b);
  struct stat st;
  ASSERT_EQ(fstat(fa, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(bosFileWriteAll(fa, 0, "0123456789", 10), 0);
  char buf[20];
  std::memset(buf, 'x', sizeof buf);
  ASSERT_EQ(bosFileReadExact(fa, 2, buf, 5), 0);
  EXPECT_EQ(std::string(buf, 5), "23456");
  ErrorCapture errors1;
  EXPECT_EQ(bosFileReadExact(fa, 5, buf, 10), 1);
  ASSERT_EQ(errors1.count(), 1UL);
  EXPECT_EQ(errors1.at(0)->number, kWyErrFile);

  bosTempFileRemove(fa, a);
  bosTempFileRemove(fb, b);
  EXPECT_NE(access(a, F_OK), 0);
  rmdir(dir);

  // A directory that is not there: a posted error, no descriptor.
  setenv("WY_TMPDIR", "/nonexistent-marl-dir", 1);
  ErrorCapture errors2;
  EXPECT_EQ(bosTempFileCreate(a, sizeof a), -1);
  unsetenv("WY_TMPDIR");
  EXPECT_EQ(errors2.count(), 1UL);
}

}  // namespace
