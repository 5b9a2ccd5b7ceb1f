// The external record sort, against an in-memory oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "util/base/ram.h"
#include "tests/util/error_capture.h"
#include "util/storage/wy_sort.h"

namespace {

using Rec = std::string;  // one record's bytes

Rec makeRecord(uint32_t key, uint32_t seq, size_t len) {
  Rec r(len, '\0');
  uint8_t be[4] = {uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
  std::memcpy(&r[0], be, 4);
  std::memcpy(&r[4], &seq, 4);
  for (size_t i = 8; i < len; ++i) r[i] = static_cast<char>('a' + (key + i) % 26);
  return r;
}

std::vector<Rec> readAll(WySort& s) {
  std::vector<Rec> out;
  void* r = nullptr;
  for (;;) {
    EXPECT_EQ(s.getSorted(&r), 0);
    if (r == nullptr) break;
    out.emplace_back(static_cast<char*>(r), s.totalRecords() ? 64 : 0);
  }
  return out;
}

std::vector<uint32_t> keysOf(const std::vector<Rec>& v) {
  std::vector<uint32_t> k;
  for (const Rec& r : v) {
    auto* b = reinterpret_cast<const uint8_t*>(r.data());
    k.push_back(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
  }
  return k;
}

enum class Shape { Random, Sorted, Reversed, AllEqual };

std::vector<uint32_t> keysFor(Shape shape, size_t n) {
  std::vector<uint32_t> k(n);
  std::mt19937 rng(42);
  for (size_t i = 0; i < n; ++i) {
    switch (shape) {
      case Shape::Random: k[i] = rng() % 100000; break;
      case Shape::Sorted: k[i] = static_cast<uint32_t>(i); break;
      case Shape::Reversed: k[i] = static_cast<uint32_t>(n - i); break;
      case Shape::AllEqual: k[i] = 7; break;
    }
  }
  return k;
}

class SortShapes : public ::testing::TestWithParam<std::tuple<Shape, size_t>> {};

// In memory (up to 65,536 records of 64 bytes) and merged (65,537 and more,
// which spill runs to the temporary file).
TEST_P(SortShapes, MatchesOracle) {
  auto [shape, n] = GetParam();
  WySort s(64);
  ASSERT_EQ(s.addKey(0, 0, 4), 0);
  std::vector<Rec> oracle;
  std::vector<uint32_t> keys = keysFor(shape, n);
  for (size_t i = 0; i < n; ++i) {
    oracle.push_back(makeRecord(keys[i], static_cast<uint32_t>(i), 64));
    ASSERT_EQ(s.addRecord(oracle.back().data()), 0);
  }
  std::vector<Rec> got = readAll(s);
  ASSERT_EQ(got.size(), n);
  EXPECT_EQ(s.merged(), n > 65536);
  std::sort(oracle.begin(), oracle.end(), [](const Rec& a, const Rec& b) { return a.compare(0, 4, b, 0, 4) < 0; });
  EXPECT_EQ(keysOf(got), keysOf(oracle));
  // Every record comes back exactly once.
  std::sort(got.begin(), got.end());
  std::sort(oracle.begin(), oracle.end());
  EXPECT_TRUE(got == oracle);
}

INSTANTIATE_TEST_SUITE_P(UtilSort, SortShapes,
                         ::testing::Combine(::testing::Values(Shape::Random, Shape::Sorted, Shape::Reversed,
                                                              Shape::AllEqual),
                                            ::testing::Values(size_t(0), size_t(1), size_t(5000), size_t(65537),
                                                              size_t(200000))));

TEST(UtilSort, DescendingFirstKeyThenAscendingSecond) {
  WySort s(8);
  ASSERT_EQ(s.addKey(WySort::kKeyDescending, 0, 1), 0);
  ASSERT_EQ(s.addKey(0, 1, 1), 0);
  const char* recs[] = {"a2......", "b1......", "a1......", "b3......", "c0......"};
  for (const char* r : recs) ASSERT_EQ(s.addRecord(r), 0);
  std::vector<std::string> got;
  void* r;
  ushort shared = 99;
  std::vector<ushort> sharedCounts;
  while (s.getSortedWithCompare(&r, &shared) == 0 && r) {
    got.emplace_back(static_cast<char*>(r), 2);
    sharedCounts.push_back(shared);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"c0", "b1", "b3", "a1", "a2"}));
  EXPECT_EQ(sharedCounts, (std::vector<ushort>{0, 0, 1, 0, 1}));
}

TEST(UtilSort, TooManyKeysPostsAnError) {
  WySort s(200);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(s.addKey(0, i, 1), 0);
  ErrorCapture errors1;
  EXPECT_EQ(s.addKey(0, 64, 1), 1);
  ASSERT_EQ(errors1.count(), 1UL);
  EXPECT_EQ(errors1.at(0)->number, kWyErrSortTooManyKeys);
}

// Keyed lookup finds the first of several equal records, in memory and merged.
TEST(UtilSort, KeyedLookup) {
  for (size_t n : {size_t(3000), size_t(140000)}) {
    WySort s(64);
    ASSERT_EQ(s.addKey(0, 0, 4), 0);
    for (size_t i = 0; i < n; ++i) {
      // Every key appears three times, except key 10 (absent).
      uint32_t key = static_cast<uint32_t>(i / 3) * 2 + (i / 3 == 5 ? 1 : 0);
      ASSERT_EQ(s.addRecord(makeRecord(key, static_cast<uint32_t>(i), 64).data()), 0);
    }
    Rec probe = makeRecord(40, 0, 64);
    void* r = nullptr;
    ASSERT_EQ(s.getFirstRecordWithKey(probe.data(), &r), 0);
    ASSERT_NE(r, nullptr) << n;
    EXPECT_EQ(keysOf({Rec(static_cast<char*>(r), 64)})[0], 40u);
    // The two equal records follow, then the next key.
    std::vector<uint32_t> next;
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(s.getNextRecord(&r), 0);
      ASSERT_NE(r, nullptr);
      next.push_back(keysOf({Rec(static_cast<char*>(r), 64)})[0]);
    }
    EXPECT_EQ(next, (std::vector<uint32_t>{40, 40, 42})) << n;
    Rec missing = makeRecord(10, 0, 64);
    ASSERT_EQ(s.getFirstRecordWithKey(missing.data(), &r), 0);
    EXPECT_EQ(r, nullptr) << n;
  }
}

// Groups by key 0 are re-sorted by key 1 after they were read; reading on
// gives the next group's first record again.
TEST(UtilSort, RangeResortByFollowingKey) {
  for (size_t n : {size_t(2000), size_t(150000)}) {
    WySort s(64);
    ASSERT_EQ(s.addKey(0, 0, 1), 0);   // group
    ASSERT_EQ(s.addKey(0, 8, 4), 0);   // added later as the re-sort key
    std::mt19937 rng(5);
    std::vector<std::vector<uint32_t>> expected(4);
    for (size_t i = 0; i < n; ++i) {
      Rec r(64, '\0');
      r[0] = static_cast<char>(i % 4);
      uint32_t v = rng();
      uint8_t be[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
      std::memcpy(&r[8], be, 4);
      expected[i % 4].push_back(v);
      ASSERT_EQ(s.addRecord(r.data()), 0);
    }
    for (auto& e : expected) std::sort(e.begin(), e.end());
    // Sorted by group only first: read each group, re-sort it by key 1.
    void* r = nullptr;
    ASSERT_EQ(s.getSorted(&r), 0);
    for (int group = 0; group < 4; ++group) {
      ASSERT_NE(r, nullptr);
      ASSERT_EQ(static_cast<char*>(r)[0], group);
      s.startResortRange();
      do {
        ASSERT_EQ(s.getSorted(&r), 0);
      } while (r && static_cast<char*>(r)[0] == group);
      s.endResortRange();
      ASSERT_EQ(s.resortRange(1, 0), 0);
      std::vector<uint32_t> got;
      for (s.getFirstRecordInRange(&r); r; s.getNextRecordInRange(&r)) {
        auto* b = static_cast<uint8_t*>(r);
        ASSERT_EQ(b[0], group);
        got.push_back(uint32_t(b[8]) << 24 | uint32_t(b[9]) << 16 | uint32_t(b[10]) << 8 | b[11]);
      }
      ASSERT_EQ(got, expected[group]) << "n=" << n << " group " << group;
      ASSERT_EQ(s.getSorted(&r), 0);  // the next group's first record again
    }
    EXPECT_EQ(r, nullptr);
  }
}

TEST(UtilSort, ManyRunsShareSingleCacheSlots) {
  // Two buffers granted, the third refused: runs of two 30,000-byte records,
  // more runs than slots, so the merge shares slots between sections.
  WySort s(30000);
  ASSERT_EQ(s.addKey(0, 0, 4), 0);
  std::vector<uint32_t> keys;
  std::mt19937 rng(9);
  unsigned long memErrors = ramMemoryErrorCount();
  for (int i = 0; i < 21; ++i) {
    // Each buffer holds two records; the third buffer is refused, so runs
    // hold four records and 21 records make six runs.
    if (i == 4) ramInjectFailure(0);
    keys.push_back(rng() % 1000);
    Rec r = makeRecord(keys.back(), i, 30000);
    ASSERT_EQ(s.addRecord(r.data()), 0) << i;
  }
  EXPECT_GT(ramMemoryErrorCount(), memErrors);
  EXPECT_TRUE(s.merged());
  std::vector<uint32_t> got;
  ASSERT_EQ(s.runCount(), 5UL);  // the sixth is written when reading starts
  void* r;
  while (s.getSorted(&r) == 0 && r) got.push_back(keysOf({Rec(static_cast<char*>(r), 4)})[0]);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(got, keys);
}

TEST(UtilSort, ResortAfterAddingAKey) {
  WySort s(4);
  ASSERT_EQ(s.addKey(0, 0, 1), 0);
  for (const char* r : {"b2..", "a2..", "b1..", "a1.."}) ASSERT_EQ(s.addRecord(r), 0);
  void* r;
  ASSERT_EQ(s.getSorted(&r), 0);
  ASSERT_EQ(s.addKey(0, 1, 1), 0);
  ASSERT_EQ(s.reSort(), 0);
  std::vector<std::string> got;
  while (s.getSorted(&r) == 0 && r) got.emplace_back(static_cast<char*>(r), 2);
  EXPECT_EQ(got, (std::vector<std::string>{"a1", "a2", "b1", "b2"}));
}

}  // namespace

namespace {

TEST(UtilSort, RunFileThatCannotBeMadeFailsTheAdd) {
  setenv("WY_TMPDIR", "/nonexistent-marl-dir", 1);
  WySort s(64);
  ASSERT_EQ(s.addKey(0, 0, 4), 0);
  Rec r = makeRecord(1, 0, 64);
  for (int i = 0; i < 65536; ++i) ASSERT_EQ(s.addRecord(r.data()), 0);
  ErrorCapture errors2;
  EXPECT_EQ(s.addRecord(r.data()), 1);  // the first spill needs the file
  unsetenv("WY_TMPDIR");
  ASSERT_GE(errors2.count(), 1UL);
  EXPECT_EQ(errors2.at(0)->number, kWyErrFile);
}

}  // namespace
