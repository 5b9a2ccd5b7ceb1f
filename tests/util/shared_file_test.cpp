// Virtual files inside one temporary file, against strings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/util/error_capture.h"
#include "util/storage/wy_shared_file.h"

namespace {

TEST(SharedFile, PagesSpanAndAreReused) {
  ErrorCapture errors;
  WyTmpFile store(8192, 0);
  WySharedFile f(&store);
  std::string data(5000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_EQ(f.write(0, data.data(), data.size()), 0);
  EXPECT_EQ(f.pageCount(), 2u);
  char got[100];
  ASSERT_EQ(f.read(4050, got, 100), 0);
  EXPECT_EQ(std::string(got, 100), data.substr(4050, 100));
  // Beyond the pages written: refused.
  EXPECT_EQ(f.read(8000, got, 200), 1);
  EXPECT_EQ(errors.numbers(), std::vector<unsigned long>{kWyErrSharedRange});
  // Truncated pages go back to the store and a new write takes them again.
  ulong first = f.pageOffset(0);
  ASSERT_EQ(f.truncate(), 0);
  EXPECT_EQ(f.pageCount(), 0u);
  ASSERT_EQ(f.write(0, "x", 1), 0);
  EXPECT_EQ(f.pageOffset(0), first);
}

// Three files interleave their writes over one small store; now and then
// one is truncated. Each reads back as its own string, and no two pages
// overlap.
TEST(SharedFile, InterleavedFilesMatchStrings) {
  ErrorCapture errors;
  std::mt19937 rng(11);
  WyTmpFile store(4096, 0);  // constant eviction
  std::vector<WySharedFile*> files;
  std::vector<std::string> models(3);
  std::vector<std::vector<bool>> written(3);
  for (int i = 0; i < 3; ++i) files.push_back(new WySharedFile(&store));
  std::vector<char> buf(9000);
  for (int step = 0; step < 3000; ++step) {
    int k = static_cast<int>(rng() % 3);
    WySharedFile& f = *files[static_cast<size_t>(k)];
    std::string& m = models[static_cast<size_t>(k)];
    std::vector<bool>& w = written[static_cast<size_t>(k)];
    int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      ulong at = rng() % (m.size() + 3000);
      ulong len = 1 + rng() % 6000;
      for (ulong i = 0; i < len; ++i) buf[i] = static_cast<char>(rng());
      ASSERT_EQ(f.write(at, buf.data(), len), 0);
      if (m.size() < at + len) m.resize(at + len, '\0'), w.resize(at + len, false);
      std::memcpy(&m[at], buf.data(), len);
      std::fill(w.begin() + static_cast<long>(at), w.begin() + static_cast<long>(at + len), true);
    } else if (op == 5) {
      ASSERT_EQ(f.truncate(), 0);
      m.clear();
      w.clear();
    } else if (!m.empty()) {
      ulong at = rng() % m.size();
      ulong len = 1 + rng() % std::min<ulong>(m.size() - at, buf.size());
      ASSERT_EQ(f.read(at, buf.data(), len), 0);
      // Bytes between two writes were never written and are undefined.
      for (ulong i = 0; i < len; ++i) {
        if (w[at + i]) {
          ASSERT_EQ(buf[i], m[at + i]) << step;
        }
      }
    }
    if (step % 100 == 0) {
      std::vector<std::pair<ulong, ulong>> pages;
      for (WySharedFile* g : files)
        for (ulong i = 0; i < g->pageCount(); ++i) pages.emplace_back(g->pageOffset(i), 4096);
      std::sort(pages.begin(), pages.end());
      for (size_t i = 1; i < pages.size(); ++i) ASSERT_LE(pages[i - 1].first + 4096, pages[i].first);
    }
  }
  // Full comparison: every file written densely once more from 0, then
  // compared whole.
  for (int k = 0; k < 3; ++k) {
    std::string& m = models[static_cast<size_t>(k)];
    ASSERT_EQ(files[static_cast<size_t>(k)]->write(0, m.data(), m.size()), 0);
  }
  for (int k = 0; k < 3; ++k) {
    const std::string& m = models[static_cast<size_t>(k)];
    std::string back(m.size(), '\0');
    if (!m.empty()) {
      ASSERT_EQ(files[static_cast<size_t>(k)]->read(0, &back[0], back.size()), 0);
    }
    EXPECT_EQ(back, m) << k;
  }
  for (WySharedFile* f : files) delete f;
  EXPECT_EQ(errors.count(), 0u);
}

}  // namespace
