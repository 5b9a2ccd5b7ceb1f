// Listings, the logical line reader and the thread-aware region locks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

#include "tests/util/error_capture.h"
#include "tests/util/temp_home.h"
#include "util/base/os_layer_files.h"
#include "util/base/os_layer_listing.h"

namespace {

using Listing = TempHome;

TEST_F(Listing, DirectoriesAndPatterns) {
  char cwd[1024];
  // The directory listing works on the current directory, so the test moves there and goes back at
  // the end.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(home_.c_str()), 0);
  uchar name[1024];
  // Null starts a listing; the call sets it while names remain and returns it to null at the end.
  void* cursor = nullptr;
  EXPECT_EQ(bosGetDirectoryNames(&cursor, name), 0);  // no subdirectories: empty at once
  EXPECT_EQ(name[0], 0);
  EXPECT_EQ(cursor, nullptr);
  mkdir(path("one").c_str(), 0700);
  mkdir(path("two").c_str(), 0700);
  mkdir(path(".hidden").c_str(), 0700);
  write("file.ini", "");
  write("b.ini", "");
  write("c.txt", "");
  std::set<std::string> dirs;
  do {
    ASSERT_EQ(bosGetDirectoryNames(&cursor, name), 0);
    // The last call may bring an empty name along with the null cursor. Files and names starting
    // with a dot are left out.
    if (name[0]) dirs.insert(reinterpret_cast<char*>(name));
  } while (cursor);
  EXPECT_EQ(dirs, (std::set<std::string>{"one", "two"}));

  // A pattern is matched, never run: a shell word in it finds nothing.
  std::set<std::string> files;
  uchar* fc = nullptr;
  // Pattern on the way in, found name on the way out, so the position has to live in fc and the
  // buffer is filled again for the next search.
  uchar pattern[1024];
  std::snprintf(reinterpret_cast<char*>(pattern), sizeof pattern, "%s/*.ini", home_.c_str());
  do {
    ASSERT_EQ(bosFindFiles(&fc, pattern), 0);
    if (pattern[0]) files.insert(reinterpret_cast<char*>(pattern));
  } while (fc);
  EXPECT_EQ(files, (std::set<std::string>{"file.ini", "b.ini"}));
  std::snprintf(reinterpret_cast<char*>(pattern), sizeof pattern, "x; touch %s/owned", home_.c_str());
  do bosFindFiles(&fc, pattern);
  while (fc);
  EXPECT_NE(access(path("owned").c_str(), F_OK), 0);

  void* mounts = nullptr;
  ASSERT_EQ(bosGetFileSystems(&mounts, name), 0);
  EXPECT_EQ(name[0], '/');
  while (mounts) bosGetFileSystems(&mounts, name);
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(UtilListing, LogicalLines) {
  const uchar text[] = "a=1\r\n\"q\nstill\" 'x\"y'\n;comment\nlast";
  ushort pos = 0;
  uchar line[64];
  short len = 0;
  std::vector<std::string> lines;
  for (;;) {
    // One byte less than the buffer, which leaves room for the terminator.
    bosgetbl(text, &pos, line, sizeof line - 1, &len);
    if (len == -1) break;
    ASSERT_GE(len, 0);
    lines.push_back(std::string(reinterpret_cast<char*>(line), static_cast<size_t>(len)));
  }
  // A newline inside quotes belongs to the line, a quote of the other kind inside them is plain
  // text, and a comment shrinks to its semicolon.
  EXPECT_EQ(lines, (std::vector<std::string>{"a=1", "\"q\nstill\" 'x\"y'", ";", "last"}));
  const uchar eof[] = "\x1A more";
  pos = 0;
  bosgetbl(eof, &pos, line, 10, &len);
  EXPECT_EQ(len, -1);
  const uchar longLine[] = "abcdefgh\n";
  pos = 0;
  bosgetbl(longLine, &pos, line, 4, &len);
  // The line exceeds the limit of 4: the position stays put and the first 4 bytes are still
  // delivered.
  EXPECT_EQ(len, -2);
  EXPECT_EQ(pos, 0);
  EXPECT_STREQ(reinterpret_cast<char*>(line), "abcd");
}

TEST_F(Listing, RegionLocksBetweenThreads) {
  ErrorCapture errors;
  write("r.dat", std::string(100, 'x'));
  int fd = open(path("r.dat").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(bosRegionLock(-1, 0, 0, 10), 0);
  EXPECT_EQ(bosRegionLock(fd, 0, 10, 20), 0);
  EXPECT_EQ(bosRegionLock(fd, 0, 10, 20), 0);  // same thread, same range: counted
  // Tries the range from a new thread and releases it at once if granted, so probes don't affect
  // each other. 99 marks a refusal that lacked error 1512.
  auto other = [&](long start, ulong length) {
    int rc = -1;
    std::thread t([&] {
      ErrorCapture e;
      rc = bosRegionLock(fd, 0, start, length);
      if (rc == 1 && e.numbers() != std::vector<unsigned long>{1512}) rc = 99;
      if (rc == 0) bosRegionLock(fd, 1, start, length);
    });
    t.join();
    return rc;
  };
  // The held range covers bytes 10 to 29, so byte 30 is the first free one after it.
  EXPECT_EQ(other(10, 20), 1);
  EXPECT_EQ(other(15, 2), 1);   // inside the range
  EXPECT_EQ(other(25, 0), 1);   // to the end of the file overlaps
  EXPECT_EQ(other(30, 5), 0);   // after it
  // Two locks were counted, so this first release brings the count to one and the range stays
  // held.
  EXPECT_EQ(bosRegionLock(fd, 1, 10, 20), 0);
  EXPECT_EQ(other(10, 20), 1);  // one use remains
  EXPECT_EQ(bosRegionLock(fd, 1, 10, 20), 0);
  EXPECT_EQ(other(10, 20), 0);
  EXPECT_EQ(bosRegionLock(fd, 0, 0, 0), 0);  // whole file by this thread
  // Byte 99 is the last of the 100; length 0 from offset 0 covers it too.
  EXPECT_EQ(other(99, 1), 1);
  EXPECT_EQ(bosRegionLock(fd, 1, 0, 0), 0);
  close(fd);
}

}  // namespace
