// The paged temporary file: its allocator rules, its cache against a plain
// byte array under constant eviction, the lazily created backing file and
// what happens when that file fails.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <random>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/util/error_capture.h"
#include "util/storage/wy_tmp_file.h"

namespace {

constexpr ulong kAll = ~0UL;

// A private WY_TMPDIR for one test, so that backing files can be counted.
class TmpDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/marl_tmpfile_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    const char* old = std::getenv("WY_TMPDIR");
    hadOld_ = old != nullptr;
    if (old) old_ = old;
    setenv("WY_TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    for (const std::string& f : files()) unlink((dir_ + "/" + f).c_str());
    rmdir(dir_.c_str());
    if (hadOld_)
      setenv("WY_TMPDIR", old_.c_str(), 1);
    else
      unsetenv("WY_TMPDIR");
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    DIR* d = opendir(dir_.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.push_back(e->d_name);
    closedir(d);
    return out;
  }

  ErrorCapture errors_;
  std::string dir_, old_;
  bool hadOld_ = false;
};

std::vector<std::pair<ulong, ulong>> extents(const WyTmpFile& f) {
  std::vector<std::pair<ulong, ulong>> out;
  const WySortedArray& list = f.freeList();
  for (ulong i = 0; i < list.count; ++i) {
    auto* s = static_cast<const TmpSpace*>(list.slots[i]);
    out.emplace_back(s->offset, s->length);
  }
  return out;
}

TEST_F(TmpDirTest, ContiguousSpaceIsAlignedAndStaysInOneBlock) {
  WyTmpFile f(32768, 0);
  EXPECT_EQ(f.getContiguousSpace(1), 8u);
  EXPECT_EQ(f.logicalEnd(), 9u);
  WyTmpFile g(32768, 0);
  EXPECT_EQ(g.getContiguousSpace(3000), 2048u);  // longer than a block: on a boundary
  WyTmpFile h(32768, 0);
  ulong at = 0;
  ASSERT_EQ(h.tmpFindSpace(1999, &at), 0);  // end now 2,000
  EXPECT_EQ(at, 1u);
  EXPECT_EQ(h.getContiguousSpace(100), 2048u);
  EXPECT_EQ(h.logicalEnd(), 2148u);
}

TEST_F(TmpDirTest, FreeListRules) {
  WyTmpFile f(32768, 0);
  ulong a = 0, b = 0, c = 0, d = 0;
  ASSERT_EQ(f.tmpFindSpace(1000, &a), 0);
  ASSERT_EQ(f.tmpFindSpace(1000, &b), 0);
  ASSERT_EQ(f.tmpFindSpace(1000, &c), 0);
  ASSERT_EQ(f.tmpFindSpace(1000, &d), 0);
  EXPECT_EQ(a, 1u);  // never 0
  // A middle extent shorter than 256 bytes is forgotten; 256 is kept.
  f.tmpFreeSpace(b, 255);
  EXPECT_TRUE(extents(f).empty());
  f.tmpFreeSpace(b, 256);
  EXPECT_EQ(extents(f), (std::vector<std::pair<ulong, ulong>>{{b, 256}}));
  // Neighbours coalesce.
  f.tmpFreeSpace(b + 256, 744);
  EXPECT_EQ(extents(f), (std::vector<std::pair<ulong, ulong>>{{b, 1000}}));
  // First fit with 256 or more to spare shrinks the extent from the front;
  // with less to spare the whole extent goes.
  ulong got = 0;
  ASSERT_EQ(f.tmpFindSpace(700, &got), 0);
  EXPECT_EQ(got, b);
  EXPECT_EQ(extents(f), (std::vector<std::pair<ulong, ulong>>{{b + 700, 300}}));
  ASSERT_EQ(f.tmpFindSpace(100, &got), 0);
  EXPECT_EQ(got, b + 700);
  EXPECT_TRUE(extents(f).empty());  // 200 left over: lost
  // Freeing the last allocation moves the end back, absorbing a free
  // extent that then touches the end.
  f.tmpFreeSpace(c, 1000);
  EXPECT_EQ(extents(f).size(), 1u);
  f.tmpFreeSpace(d, 1000);
  EXPECT_EQ(f.logicalEnd(), c);
  EXPECT_TRUE(extents(f).empty());
  // All ones takes the rest of the address space and gives it back.
  ASSERT_EQ(f.tmpFindSpace(kAll, &got), 0);
  EXPECT_EQ(got, c);
  EXPECT_EQ(f.logicalEnd(), kAll);
  f.tmpFreeSpace(got, kAll);
  EXPECT_EQ(f.logicalEnd(), c);
}

TEST_F(TmpDirTest, FreeingEverythingFromAnOffsetDropsLaterExtents) {
  WyTmpFile f(32768, 0);
  ulong a = 0, b = 0, c = 0, d = 0;
  f.tmpFindSpace(500, &a);
  f.tmpFindSpace(500, &b);
  f.tmpFindSpace(500, &c);
  f.tmpFindSpace(500, &d);
  f.tmpFreeSpace(c, 500);
  f.tmpFreeSpace(a, kAll);
  EXPECT_EQ(f.logicalEnd(), a);
  EXPECT_TRUE(extents(f).empty());  // c's extent would overlap new space
  ulong x = 0, y = 0;
  f.tmpFindSpace(500, &x);
  f.tmpFindSpace(500, &y);
  EXPECT_EQ(x, a);
  EXPECT_EQ(y, a + 500);
}

// Random allocations and frees: no live extents overlap, 0 is never given,
// contiguous space is 8-aligned and in one block, and the free list stays
// sorted, coalesced and clear of the end.
TEST_F(TmpDirTest, AllocatorRandomModel) {
  std::mt19937 rng(7);
  WyTmpFile f(32768, 0);
  struct Live {
    ulong at, len;
  };
  std::vector<Live> live;
  for (int step = 0; step < 20000; ++step) {
    int op = rng() % 10;
    if (op < 4 || live.empty()) {
      ulong len = 1 + rng() % 3000;
      ulong at = 0;
      if (rng() % 2) {
        at = f.getContiguousSpace(len);
        ASSERT_EQ(at % 8, 0u);
        if (len <= 2048) {
          ASSERT_EQ(at / 2048, (at + len - 1) / 2048);
        }
      } else {
        ASSERT_EQ(f.tmpFindSpace(len, &at), 0);
      }
      ASSERT_NE(at, 0u);
      for (const Live& l : live) ASSERT_TRUE(at + len <= l.at || l.at + l.len <= at) << step;
      live.push_back({at, len});
    } else {
      size_t i = rng() % live.size();
      f.tmpFreeSpace(live[i].at, live[i].len);
      live.erase(live.begin() + static_cast<long>(i));
    }
    auto ex = extents(f);
    for (size_t i = 0; i < ex.size(); ++i) {
      ASSERT_NE(ex[i].first + ex[i].second, f.logicalEnd());
      if (i + 1 < ex.size()) {
        ASSERT_LT(ex[i].first + ex[i].second, ex[i + 1].first);
      }
      for (const Live& l : live) ASSERT_TRUE(ex[i].first + ex[i].second <= l.at || l.at + l.len <= ex[i].first);
    }
  }
}

// The cache against a byte array: one set of two slots (4,096 bytes), so
// nearly every access evicts; writes, reads and pointer writes at random
// offsets spanning blocks, with the descriptor dropped now and then.
TEST_F(TmpDirTest, PagedFileMatchesByteArrayUnderEviction) {
  for (ushort cache : {ushort(0), ushort(4096), ushort(12288), ushort(32768)}) {
    std::mt19937 rng(cache + 1);
    WyTmpFile f(cache, 0);
    EXPECT_GE(f.setCount(), 1u);
    const ulong size = 64 * 2048;
    std::string model(size, '\0');
    std::vector<bool> written(size, false);
    std::vector<unsigned char> buf(3 * 2048 + 100);
    for (int step = 0; step < 6000; ++step) {
      ulong at = 1 + rng() % (size - buf.size());
      ulong len = rng() % 5 == 0 ? 2048 : 1 + rng() % buf.size();
      if (rng() % 4 == 0) at &= ~2047UL;  // whole-block writes now and then
      if (at == 0) at = 2048;
      int op = rng() % 8;
      if (op < 3) {
        for (ulong i = 0; i < len; ++i) buf[i] = static_cast<unsigned char>(rng());
        ASSERT_EQ(f.tmpWrite(at, buf.data(), len), 0);
        std::memcpy(&model[at], buf.data(), len);
        for (ulong i = 0; i < len; ++i) written[at + i] = true;
      } else if (op == 3) {
        void* p = nullptr;
        ushort avail = 0;
        ASSERT_EQ(f.tmpPointer(at, &p, &avail, 1), 0);
        ASSERT_EQ(avail, 2048 - at % 2048);
        ulong n = std::min<ulong>(avail, 40);
        for (ulong i = 0; i < n; ++i) {
          unsigned char v = static_cast<unsigned char>(rng());
          static_cast<unsigned char*>(p)[i] = v;
          model[at + i] = static_cast<char>(v);
          written[at + i] = true;
        }
      } else if (op == 4) {
        f.tmpLoseFocus();
      } else {
        ASSERT_EQ(f.tmpRead(at, buf.data(), len), 0);
        for (ulong i = 0; i < len; ++i)
          if (written[at + i]) {
            ASSERT_EQ(buf[i], static_cast<unsigned char>(model[at + i])) << step << " " << at + i;
          }
      }
    }
    EXPECT_EQ(errors_.count(), 0u);
    f.tmpTruncate(0);
    EXPECT_TRUE(files().empty());
  }
}

TEST_F(TmpDirTest, NoBackingFileWhileEverythingFits) {
  WyTmpFile f(32768, 0);  // 8 sets: blocks 0..15 fit
  std::vector<unsigned char> block(2048, 0x5A);
  for (ulong b = 0; b < 16; ++b) ASSERT_EQ(f.tmpWrite(b * 2048 + (b == 0), block.data(), 2000), 0);
  std::vector<unsigned char> back(2000);
  for (ulong b = 0; b < 16; ++b) ASSERT_EQ(f.tmpRead(b * 2048 + (b == 0), back.data(), 2000), 0);
  EXPECT_EQ(back, std::vector<unsigned char>(2000, 0x5A));
  EXPECT_EQ(f.backingPath(), nullptr);
  EXPECT_TRUE(files().empty());
  f.tmpTruncate(1);
  // A seventeenth block evicts a modified one: now the file exists,
  // owner-only, and goes with the truncation.
  ASSERT_EQ(f.tmpWrite(1, block.data(), 2047), 0);
  ASSERT_EQ(f.tmpWrite(8 * 2048, block.data(), 2048), 0);
  ASSERT_EQ(f.tmpWrite(16 * 2048, block.data(), 2048), 0);
  ASSERT_NE(f.backingPath(), nullptr);
  ASSERT_EQ(files().size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(f.backingPath(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  f.tmpTruncate(0);
  EXPECT_TRUE(files().empty());
}

// Writing a whole block reads nothing first; writing part of a block that
// is in the file reads it. The file is moved away behind the closed
// descriptor so that any read of it fails.
TEST_F(TmpDirTest, WholeBlockWriteReadsNothing) {
  WyTmpFile f(4096, 0);  // one set
  std::vector<unsigned char> a(2048, 'a'), b(2048, 'b');
  unsigned char got[2048];
  for (ulong k = 1; k <= 3; ++k) ASSERT_EQ(f.tmpWrite(k * 2048, a.data(), 2048), 0);
  // Reading blocks 1 and 2 back writes 2 and 3 out: both slots then hold
  // clean blocks that lie in the file.
  ASSERT_EQ(f.tmpRead(1 * 2048, got, 1), 0);
  ASSERT_EQ(f.tmpRead(2 * 2048, got, 1), 0);
  ASSERT_NE(f.backingPath(), nullptr);
  std::string path = f.backingPath();
  f.tmpLoseFocus();
  ASSERT_EQ(rename(path.c_str(), (path + ".away").c_str()), 0);
  EXPECT_EQ(f.tmpWrite(3 * 2048, b.data(), 2048), 0);  // no read of block 3
  EXPECT_EQ(f.tmpWrite(1 * 2048 + 5, b.data(), 1), 1);  // block 1 must be read
  EXPECT_NE(errors_.count(), 0u);
  ASSERT_EQ(rename((path + ".away").c_str(), path.c_str()), 0);
  ASSERT_EQ(f.tmpRead(1 * 2048, got, 2048), 0);
  EXPECT_EQ(std::vector<unsigned char>(got, got + 2048), a);
  ASSERT_EQ(f.tmpRead(3 * 2048, got, 2048), 0);
  EXPECT_EQ(std::vector<unsigned char>(got, got + 2048), b);
  // The slot whose read failed still held block 2, intact.
  ASSERT_EQ(f.tmpRead(2 * 2048, got, 2048), 0);
  EXPECT_EQ(std::vector<unsigned char>(got, got + 2048), a);
}

TEST_F(TmpDirTest, ShortReadOfTheBackingFileIsReported) {
  WyTmpFile f(4096, 0);
  std::vector<unsigned char> a(2048, 'a');
  unsigned char got[16];
  for (ulong b = 1; b <= 3; ++b) ASSERT_EQ(f.tmpWrite(b * 2048, a.data(), 2048), 0);
  ASSERT_EQ(f.tmpRead(1 * 2048, got, 1), 0);
  ASSERT_EQ(f.tmpRead(2 * 2048, got, 1), 0);  // both slots clean, blocks 1-3 in the file
  ASSERT_EQ(truncate(f.backingPath(), 2048), 0);  // block 3 now lies past the end
  EXPECT_EQ(f.tmpRead(3 * 2048, got, sizeof got), 1);
  EXPECT_NE(errors_.count(), 0u);
}

// A write-back that the system refuses (here the file-size limit) fails
// the operation and keeps the block resident and modified, so a later
// eviction writes it again.
TEST_F(TmpDirTest, FailedWriteBackKeepsTheBlock) {
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  WyTmpFile f(4096, 0);
  std::vector<unsigned char> a(2048, 'a'), b(2048, 'b'), c(2048, 'c');
  ASSERT_EQ(f.tmpWrite(1 * 2048, a.data(), 2048), 0);   // slot B
  ASSERT_EQ(f.tmpWrite(10 * 2048, b.data(), 2048), 0);  // slot A
  struct rlimit low = old;
  low.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  int rc = f.tmpWrite(3 * 2048, c.data(), 2048);  // evicts block 1: fits under the limit
  int rc2 = f.tmpWrite(4 * 2048, c.data(), 2048);  // evicts block 10: beyond it
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(rc2, 1);
  EXPECT_NE(errors_.count(), 0u);
  // Block 10 is still there, and still goes to the file when evicted.
  unsigned char got[2048];
  ASSERT_EQ(f.tmpRead(10 * 2048, got, 2048), 0);
  EXPECT_EQ(std::vector<unsigned char>(got, got + 2048), b);
  ASSERT_EQ(f.tmpWrite(5 * 2048, c.data(), 2048), 0);
  ASSERT_EQ(f.tmpWrite(6 * 2048, c.data(), 2048), 0);
  ASSERT_EQ(f.tmpRead(10 * 2048, got, 2048), 0);
  EXPECT_EQ(std::vector<unsigned char>(got, got + 2048), b);
}

// Threads write and read back their own regions of one locked store,
// evicting each other's blocks all the time.
TEST_F(TmpDirTest, LockedStoreSharedByThreads) {
  WyTmpFile f(8192, 0);
  constexpr ulong kRegion = 40000;
  std::vector<ulong> starts(4);
  for (ulong& s : starts) ASSERT_EQ(f.tmpFindSpace(kRegion, &s), 0);
  std::vector<int> bad(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      ErrorCapture errors;
      std::mt19937 rng(static_cast<unsigned>(t) + 100);
      std::string model(kRegion, '\0');
      std::vector<bool> written(kRegion, false);
      std::string buf(5000, '\0');
      for (int step = 0; step < 2000; ++step) {
        ulong at = rng() % (kRegion - buf.size());
        ulong len = 1 + rng() % buf.size();
        if (rng() % 2) {
          for (ulong i = 0; i < len; ++i) buf[i] = static_cast<char>(rng());
          if (f.tmpWrite(starts[static_cast<size_t>(t)] + at, buf.data(), len) != 0) ++bad[static_cast<size_t>(t)];
          model.replace(at, len, buf, 0, len);
          for (ulong i = 0; i < len; ++i) written[at + i] = true;
        } else {
          if (f.tmpRead(starts[static_cast<size_t>(t)] + at, &buf[0], len) != 0) ++bad[static_cast<size_t>(t)];
          for (ulong i = 0; i < len; ++i)
            if (written[at + i] && buf[i] != model[at + i]) ++bad[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

TEST_F(TmpDirTest, StringAndHugeTransfers) {
  WyTmpFile f(8192, 0);
  std::vector<unsigned char> big(200000);
  std::mt19937 rng(3);
  for (auto& v : big) v = static_cast<unsigned char>(rng());
  ulong at = 0;
  ASSERT_EQ(f.tmpFindSpace(big.size(), &at), 0);
  ASSERT_EQ(f.writeHuge(at, big.data(), big.size()), 0);
  std::vector<unsigned char> back(big.size());
  ASSERT_EQ(f.readHuge(at, back.data(), back.size()), 0);
  EXPECT_EQ(back, big);
  WyString s;
  ASSERT_EQ(s.initialize(reinterpret_cast<const uchar*>("xy")), 0);
  ASSERT_EQ(f.read(at + 70000, &s, 5000), 0);
  ASSERT_EQ(s.length, 5000u);
  EXPECT_EQ(std::memcmp(s.buffer, big.data() + 70000, 5000), 0);
}

}  // namespace
