// The process-wide file page cache against direct reads of the same file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/util/error_capture.h"
#include "util/base/wy_thread.h"
#include "util/storage/page_cache.h"

namespace {

constexpr long kLimit = 536870912L;

// A scratch file with known contents and the cache joined for one test.
class PageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/marl_pagecache_XXXXXX";
    fd_ = mkstemp(path);
    ASSERT_GE(fd_, 0);
    path_ = path;
  }
  void TearDown() override {
    if (cache_) bvmTerm(cache_);
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  void fill(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    model_.resize(size);
    for (char& c : model_) c = static_cast<char>(rng());
    ASSERT_EQ(pwrite(fd_, model_.data(), model_.size(), 0), static_cast<ssize_t>(model_.size()));
  }
  // The entries the cache holds for our file: page -> valid bytes.
  std::vector<std::pair<ushort, ushort>> cached() const {
    std::vector<std::pair<ushort, ushort>> out;
    auto* vm = static_cast<vm_info*>(cache_);
    for (ushort e = 0; e < vm->allocated; ++e)
      if (vm->entries[e].descriptor == fd_) out.emplace_back(vm->entries[e].page, vm->entries[e].validBytes);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string readThrough(long offset, ulong len, VmHintType hint = vmHintNone) {
    std::string out(len, '\0');
    ulong got = 0;
    EXPECT_EQ(bvmFileRead(cache_, fd_, offset, len ? &out[0] : nullptr, len, &got, hint), 0);
    out.resize(got);
    return out;
  }
  std::string expected(long offset, ulong len) const {
    if (static_cast<size_t>(offset) >= model_.size()) return {};
    return model_.substr(static_cast<size_t>(offset), len);
  }

  ErrorCapture errors_;
  int fd_ = -1;
  std::string path_;
  std::string model_;
  void* cache_ = nullptr;
};

TEST_F(PageCacheTest, SharedAndCounted) {
  cache_ = bvmInit(2);
  ASSERT_NE(cache_, nullptr);
  void* again = bvmInit(500);
  EXPECT_EQ(again, cache_);
  EXPECT_EQ(static_cast<vm_info*>(cache_)->capacity, 16u);  // the first argument counts
  bvmTerm(again);
  EXPECT_EQ(mdsGetPerTaskData(wyTaskPageCache), cache_);
  EXPECT_EQ(bvmFileClose(cache_, 0), 0);
}

TEST_F(PageCacheTest, PiecesAcrossPagesAndAtTheEnd) {
  fill(10000, 1);
  cache_ = bvmInit(2);
  EXPECT_EQ(readThrough(8150, 100), expected(8150, 100));
  EXPECT_EQ(cached(), (std::vector<std::pair<ushort, ushort>>{{0, 8192}, {1, 1808}}));
  EXPECT_EQ(readThrough(9000, 4096), expected(9000, 1000));
  EXPECT_EQ(readThrough(20000, 10), "");
}

TEST_F(PageCacheTest, WritesGoThroughAndRefreshOnlyCachedPages) {
  fill(40000, 2);
  cache_ = bvmInit(2);
  EXPECT_EQ(readThrough(0, 100), expected(0, 100));  // page 0 cached
  std::string w(300, 'W');
  ASSERT_EQ(bvmFileWrite(cache_, fd_, 8100, w.data(), w.size()), 0);  // pages 0 and 1
  model_.replace(8100, 300, w);
  EXPECT_EQ(cached(), (std::vector<std::pair<ushort, ushort>>{{0, 8192}}));  // page 1 not loaded
  EXPECT_EQ(readThrough(8000, 600), expected(8000, 600));
  std::string direct(600, '\0');
  ASSERT_EQ(pread(fd_, &direct[0], 600, 8000), 600);
  EXPECT_EQ(direct, expected(8000, 600));
}

// A page loaded short (the end of the file) and a write beyond its end
// that leaves a hole: the hole must read as the file has it (zeros), not
// as whatever the page memory held.
TEST_F(PageCacheTest, WriteBeyondTheLoadedEndOfAPage) {
  // The page memory first holds other bytes: a longer file read, dropped,
  // and the file cut to 100 bytes.
  fill(8192, 3);
  cache_ = bvmInit(2);
  EXPECT_EQ(readThrough(0, 8192), model_);
  ASSERT_EQ(bvmFlush(cache_, fd_), 0);
  ASSERT_EQ(ftruncate(fd_, 100), 0);
  model_.resize(100);
  EXPECT_EQ(readThrough(0, 100), expected(0, 100));
  EXPECT_EQ(cached(), (std::vector<std::pair<ushort, ushort>>{{0, 100}}));
  ASSERT_EQ(bvmFileWrite(cache_, fd_, 5000, "tail", 4), 0);
  model_.resize(5000, '\0');
  model_ += "tail";
  EXPECT_EQ(readThrough(0, 5004), model_);
  // Growth inside the page's valid part is refreshed in place.
  ASSERT_EQ(bvmFileWrite(cache_, fd_, 5004, "more", 4), 0);
  model_ += "more";
  EXPECT_EQ(readThrough(4990, 100), model_.substr(4990));
}

TEST_F(PageCacheTest, NoEvictionWithHintOne) {
  fill(20 * 8192, 4);
  cache_ = bvmInit(1);  // eight pages
  for (long p = 0; p < 8; ++p) EXPECT_EQ(readThrough(p * 8192 + 5, 10), expected(p * 8192 + 5, 10));
  auto before = cached();
  ASSERT_EQ(before.size(), 8u);
  EXPECT_EQ(readThrough(12 * 8192, 50, vmHintNoEvict), expected(12 * 8192, 50));
  EXPECT_EQ(cached(), before);
  EXPECT_EQ(readThrough(12 * 8192, 50), expected(12 * 8192, 50));
  EXPECT_EQ(cached().size(), 8u);
  EXPECT_NE(cached(), before);
}

// Random reads and writes, with eviction, against the file read directly.
TEST_F(PageCacheTest, RandomReadsAndWritesMatchDirectReads) {
  fill(200000, 5);
  cache_ = bvmInit(2);
  std::mt19937 rng(9);
  for (int step = 0; step < 4000; ++step) {
    long at = static_cast<long>(rng() % (model_.size() + 20000));
    if (rng() % 4 == 0) {
      std::string w(1 + rng() % 20000, '\0');
      for (char& c : w) c = static_cast<char>(rng());
      ASSERT_EQ(bvmFileWrite(cache_, fd_, at, w.data(), w.size()), 0);
      if (model_.size() < at + w.size()) model_.resize(at + w.size(), '\0');
      model_.replace(static_cast<size_t>(at), w.size(), w);
    } else {
      ulong len = rng() % 30000;
      VmHintType hint = rng() % 3 == 0 ? vmHintNoEvict : vmHintNone;
      ASSERT_EQ(readThrough(at, len, hint), expected(at, len)) << step;
    }
  }
  EXPECT_EQ(bvmFlush(cache_, fd_), 0);
  EXPECT_TRUE(cached().empty());
  EXPECT_EQ(errors_.count(), 0u);
}

// Above 512 MiB nothing is cached; a read straddling the limit caches only
// the part below it. The file is sparse.
TEST_F(PageCacheTest, AboveTheCachedLimitOnASparseFile) {
  ASSERT_EQ(ftruncate(fd_, 600L * 1024 * 1024), 0);
  cache_ = bvmInit(4);
  std::string w(20000, '\0');
  std::mt19937 rng(12);
  for (char& c : w) c = static_cast<char>(rng());
  const long straddle = kLimit - 9000;
  const long high = 550L * 1024 * 1024 + 77;
  ASSERT_EQ(bvmFileWrite(cache_, fd_, straddle, w.data(), w.size()), 0);
  ASSERT_EQ(bvmFileWrite(cache_, fd_, high, w.data(), w.size()), 0);
  EXPECT_TRUE(cached().empty());
  EXPECT_EQ(readThrough(high, w.size()), w);
  EXPECT_TRUE(cached().empty());
  EXPECT_EQ(readThrough(straddle, w.size()), w);
  auto pages = cached();
  ASSERT_EQ(pages.size(), 2u);  // the two pages below the limit
  EXPECT_EQ(pages[1].first, 65535u);
  // A write over the straddling range refreshes the cached part.
  std::string v(w.size(), 'v');
  ASSERT_EQ(bvmFileWrite(cache_, fd_, straddle, v.data(), v.size()), 0);
  EXPECT_EQ(readThrough(straddle, v.size()), v);
  std::string direct(v.size(), '\0');
  ASSERT_EQ(pread(fd_, &direct[0], direct.size(), straddle), static_cast<ssize_t>(direct.size()));
  EXPECT_EQ(direct, v);
}

// Threads join the one cache and read through it at once, with eviction;
// every byte matches the file.
TEST_F(PageCacheTest, ThreadsShareTheCache) {
  fill(300000, 6);
  cache_ = bvmInit(1);
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      ErrorCapture errors;
      void* mine = bvmInit(3);
      std::mt19937 rng(static_cast<unsigned>(t));
      std::string buf(20000, '\0');
      for (int step = 0; step < 1500; ++step) {
        long at = static_cast<long>(rng() % model_.size());
        ulong len = 1 + rng() % buf.size();
        ulong got = 0;
        if (bvmFileRead(mine, fd_, at, &buf[0], len, &got, vmHintNone) != 0 ||
            buf.compare(0, got, expected(at, len)) != 0 || got != expected(at, len).size())
          ++bad[static_cast<size_t>(t)];
      }
      bvmTerm(mine);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
  EXPECT_EQ(static_cast<vm_info*>(cache_)->users, 1u);
}

TEST_F(PageCacheTest, ReadErrorsAreReported) {
  cache_ = bvmInit(1);
  char buf[10];
  ulong got = 99;
  EXPECT_EQ(bvmFileRead(cache_, 987654, 0, buf, sizeof buf, &got, vmHintNone), 1);
  EXPECT_NE(errors_.count(), 0u);
  int ro = open(path_.c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  EXPECT_EQ(bvmFileWrite(cache_, ro, 0, "x", 1), 1);
  close(ro);
}

}  // namespace
