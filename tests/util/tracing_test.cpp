// Trace writers: the file cycle's names and size rollover, the memory
// ring keeping the last bytes, the memory writer spilling into files, the
// refused settings and the files' safe opening.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/util/error_capture.h"
#include "util/base/wy_tracing.h"

namespace {

const uchar* u8(const std::string& s) { return reinterpret_cast<const uchar*>(s.c_str()); }

class Tracing : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/marl_trace_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists(const std::string& name) const { return access(path(name).c_str(), F_OK) == 0; }
  std::string dir_;
};

TEST_F(Tracing, FileCycleNamesAndRollover) {
  WyTracing* t = WyTracingMgr::getTracing(u8("ODBCTraceMode=0"));
  ASSERT_NE(nullptr, t);
  std::string settings = "TraceFile=" + path("t.out") + ";ODBCTraceMaxNumFiles=3;ODBCTraceMaxFileSize=1";
  ASSERT_EQ(0, t->open(u8(settings)));
  for (char c : {'a', 'b', 'c', 'd'}) ASSERT_EQ(0, t->write(u8(std::string(1000, c)), 1000));
  EXPECT_EQ(std::string(1000, 'd'), read("t1.out"));  // back to the first file, truncated
  EXPECT_EQ(std::string(1000, 'b'), read("t2.out"));
  EXPECT_EQ(std::string(1000, 'c'), read("t3.out"));
  ASSERT_EQ(0, t->write(u8("xy"), 2));  // 1002 bytes still fit one KB
  ASSERT_EQ(0, t->write(u8(std::string(3000, 'z')), 3000));  // larger than a file: whole, in the next
  EXPECT_EQ(std::string(1000, 'd') + "xy", read("t1.out"));
  EXPECT_EQ(std::string(3000, 'z'), read("t2.out"));
  struct stat st{};
  ASSERT_EQ(0, stat(path("t1.out").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(0, t->close());
  EXPECT_EQ(0, t->write(u8("late"), 4));  // dropped after close
  delete t;
}

TEST_F(Tracing, FileNamesFromSettings) {
  struct {
    std::string settings, first;
  } cases[] = {
      {"TraceFile=" + path("trace"), "trace01.log"},
      {"TraceFile=" + path("trace.longext") + ";ODBCTraceMaxNumFiles=010", "trace001.lon"},
      {"TraceFile=" + path("s.c") + ";ODBCTraceMaxNumFiles=5", "s1.c"},
  };
  for (const auto& c : cases) {
    WyFileTracing t;
    ASSERT_EQ(0, t.open(u8(c.settings))) << c.settings;
    ASSERT_EQ(0, t.write(u8("q"), 1));
    EXPECT_TRUE(exists(c.first)) << c.first;
  }
  // Ten three-digit files, then the first again.
  WyFileTracing t;
  ASSERT_EQ(0, t.open(u8("ODBCTraceMaxFileSize=0;ODBCTraceMaxNumFiles=010;TraceFile=" + path("n.log"))));
  for (int i = 0; i < 11; ++i) ASSERT_EQ(0, t.write(u8("r"), 1));
  EXPECT_TRUE(exists("n010.log"));
  EXPECT_FALSE(exists("n011.log"));
  EXPECT_EQ("r", read("n001.log"));  // a limit of 0 puts each block in a file of its own
}

TEST_F(Tracing, RefusedSettingsAndPaths) {
  ErrorCapture errors;
  EXPECT_EQ(nullptr, WyTracingMgr::getTracing(u8("ODBCTraceMode=3")));
  EXPECT_EQ(nullptr, WyTracingMgr::getTracing(u8("TraceFile=x")));
  EXPECT_EQ((std::vector<unsigned long>{153, 153}), errors.numbers());
  WyFileTracing t;
  EXPECT_EQ(1, t.open(u8("ODBCTraceMode=0")));  // no file
  EXPECT_EQ(1, t.open(u8("TraceFile=" + path(std::string(130, 'b') + ".log"))));
  EXPECT_EQ(1, t.open(u8("TraceFile=" + path("a") + ";ODBCTraceMaxNumFiles=0")));
  // A link or a directory under the name is refused, never followed.
  ASSERT_EQ(0, symlink(path("target").c_str(), path("l01.log").c_str()));
  EXPECT_EQ(1, t.open(u8("TraceFile=" + path("l"))));
  EXPECT_FALSE(exists("target"));
  ASSERT_EQ(0, mkfifo(path("f01.log").c_str(), 0600));
  EXPECT_EQ(1, t.open(u8("TraceFile=" + path("f"))));
  EXPECT_EQ(0, t.write(u8("x"), 1));  // a writer that failed to open drops writes
  EXPECT_EQ((std::vector<unsigned long>{153, 153, 30041, 30041, 2701, 30041, 30041}), errors.numbers());
}

// A file planted under the trace name beforehand is never written into:
// another user's file (also through a second name), or one that others may
// read. The caller's own private file is taken and truncated.
TEST_F(Tracing, PlantedFilesAreRefused) {
  const uid_t other = geteuid() == 65534 ? 65533 : 65534;
  auto plant = [&](const std::string& name, mode_t mode, bool foreign) {
    std::ofstream(path(name)) << "victim data";
    ASSERT_EQ(0, chmod(path(name).c_str(), mode));
    if (foreign) {
      ASSERT_EQ(0, chown(path(name).c_str(), other, other));
    }
  };
  const bool root = geteuid() == 0;
  if (root) plant("other01.log", 0600, true);
  plant("shared01.log", 0644, false);
  plant("group01.log", 0640, false);
  if (root) {
    plant("victim.txt", 0600, true);
    ASSERT_EQ(0, link(path("victim.txt").c_str(), path("linked01.log").c_str()));
  }
  plant("mine01.log", 0600, false);
  ErrorCapture errors;
  for (const char* name : {"other", "shared", "group", "linked"}) {
    if (!exists(std::string(name) + "01.log")) continue;
    WyFileTracing t;
    EXPECT_EQ(1, t.open(u8("TraceFile=" + path(name)))) << name;
    EXPECT_EQ(0, t.write(u8("secret"), 6));
    EXPECT_EQ("victim data", read(std::string(name) + "01.log")) << name;
  }
  if (root) {
    EXPECT_EQ("victim data", read("victim.txt"));
  }
  WyFileTracing t;
  ASSERT_EQ(0, t.open(u8("TraceFile=" + path("mine"))));
  ASSERT_EQ(0, t.write(u8("trace"), 5));
  t.close();
  EXPECT_EQ("trace", read("mine01.log"));
}

TEST_F(Tracing, MemoryKeepsTheLastBytes) {
  WyTracing* t = WyTracingMgr::getTracing(u8("ODBCTraceMode=2"));
  ASSERT_NE(nullptr, t);
  ASSERT_EQ(0, t->open(u8("ODBCTraceMode=2;ODBCTraceMemBuffSize=1")));
  auto* m = static_cast<WyMemoryTracing*>(t);
  std::string block;
  for (int i = 0; i < 3000; ++i) block.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(0, t->write(u8(block), 3000));
  EXPECT_EQ(1024u, m->used);
  EXPECT_EQ(block.substr(3000 - 1024), std::string(reinterpret_cast<char*>(m->buffer), m->used));
  ASSERT_EQ(0, t->write(u8("xyz"), 3));  // no room: starts over
  EXPECT_EQ("xyz", std::string(reinterpret_cast<char*>(m->buffer), m->used));
  delete t;
  WyMemoryTracing huge;
  ErrorCapture errors;
  EXPECT_EQ(1, huge.open(u8("ODBCTraceMemBuffSize=18014398509481983")));
}

TEST_F(Tracing, MemoryFileSpillsWhenFull) {
  WyTracing* t = WyTracingMgr::getTracing(u8("ODBCTraceMode=1"));
  ASSERT_NE(nullptr, t);
  ASSERT_EQ(0, t->open(u8("ODBCTraceMode=1;ODBCTraceMemBuffSize=1;ODBCTraceFlush=0;TraceFile=" + path("m.txt"))));
  auto* mf = static_cast<WyMemFileTracing*>(t);
  EXPECT_EQ(1, mf->file->flushMode);  // the file part flushes on flush()
  ASSERT_EQ(0, t->write(u8(std::string(600, 'a')), 600));
  EXPECT_EQ("", read("m01.txt"));
  ASSERT_EQ(0, t->write(u8(std::string(600, 'b')), 600));  // does not fit: the first block goes out
  EXPECT_EQ(std::string(600, 'a'), read("m01.txt"));
  ASSERT_EQ(0, t->write(u8(std::string(2100, 'c')), 2100));  // larger than memory: pieces, rest kept
  EXPECT_EQ(std::string(600, 'a') + std::string(600, 'b') + std::string(2048, 'c'), read("m01.txt"));
  EXPECT_EQ(52u, *mf->memoryUsed);
  ASSERT_EQ(0, t->close());
  EXPECT_EQ(std::string(600, 'a') + std::string(600, 'b') + std::string(2100, 'c'), read("m01.txt"));
  delete t;
}

// A trace file named through links to root's private directory: one of
// uid 65534 in its directory, and one of root's standing in that account's
// directory (which it could swap for its own). Root's trace open follows
// neither: root's file there keeps its text and no file is made.
TEST_F(Tracing, NoTraceFileThroughALinkAnotherAccountCanSet) {
  if (geteuid() != 0) GTEST_SKIP() << "another account's directory needs root";
  ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
  ASSERT_EQ(0, mkdir(path("u").c_str(), 0755));
  ASSERT_EQ(0, chown(path("u").c_str(), 65534, 65534));
  ASSERT_EQ(0, mkdir(path("rootonly").c_str(), 0700));
  std::ofstream(path("rootonly/t01.log")) << "root data";
  ASSERT_EQ(0, chmod(path("rootonly/t01.log").c_str(), 0600));
  ASSERT_EQ(0, symlink(path("rootonly").c_str(), path("u/theirs").c_str()));
  ASSERT_EQ(0, lchown(path("u/theirs").c_str(), 65534, 65534));
  ASSERT_EQ(0, symlink(path("rootonly").c_str(), path("u/roots").c_str()));
  ErrorCapture errors;
  for (const char* link : {"u/theirs", "u/roots"}) {
    for (const char* name : {"t", "new"}) {
      WyFileTracing t;
      EXPECT_EQ(1, t.open(u8("TraceFile=" + path(link) + "/" + name))) << link << "/" << name;
      EXPECT_EQ(0, t.write(u8("secret"), 6));
    }
  }
  EXPECT_EQ("root data", read("rootonly/t01.log"));
  EXPECT_FALSE(exists("rootonly/new01.log"));
}

}  // namespace
