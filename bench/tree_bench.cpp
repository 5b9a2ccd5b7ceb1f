// Insert and lookup rates of the B-tree on a temporary file for random
// 16-byte keys with 8 bytes of data, beside std::multimap in memory, and
// the peak memory each adds. Optional argument: the number of keys
// (default 1,000,000). The tree runs first, so that its peak is measured
// before the map's allocations.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sys/resource.h>
#include <vector>

#include "util/storage/wy_tree.h"

namespace {

struct Key {
  unsigned char bytes[16];
  bool operator<(const Key& o) const { return std::memcmp(bytes, o.bytes, 16) < 0; }
};

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long peakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  std::mt19937_64 rng(42);
  std::vector<Key> keys(n);
  for (Key& k : keys) {
    unsigned long a = rng(), b = rng();
    std::memcpy(k.bytes, &a, 8);
    std::memcpy(k.bytes + 8, &b, 8);
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  long base = peakKiB();
  int failures = 0;

  double treeInsert = 0, treeLookup = 0;
  long treePeak = 0;
  unsigned long treeFile = 0;
  {
    // Bytewise keys, duplicates allowed (as a multimap), no lock: one thread.
    WyTree tree(16, 8, nullptr, 0, 1, 1);
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < n; ++i) {
      unsigned long d = i;
      if (tree.add(keys[i].bytes, &d, nullptr) != 0) ++failures;
    }
    treeInsert = n / seconds(start);
    start = std::chrono::steady_clock::now();
    for (size_t i : order) {
      unsigned long d = 0;
      unsigned found = 0;
      if (tree.getData(keys[i].bytes, &d, &found, nullptr) != 0 || !found || d != i) ++failures;
    }
    treeLookup = n / seconds(start);
    treePeak = peakKiB() - base;
    treeFile = tree.store().logicalEnd();
  }

  double mapInsert = 0, mapLookup = 0;
  long mapPeak = 0;
  {
    long before = peakKiB();
    std::multimap<Key, unsigned long> map;
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < n; ++i) map.emplace(keys[i], i);
    mapInsert = n / seconds(start);
    start = std::chrono::steady_clock::now();
    for (size_t i : order) {
      auto it = map.find(keys[i]);
      if (it == map.end() || it->second != i) ++failures;
    }
    mapLookup = n / seconds(start);
    mapPeak = peakKiB() - before;
  }

  std::printf("keys: %zu of 16 bytes, 8 bytes of data; tree cache %u bytes\n", n, unsigned(WyTree::kCacheBytes));
  std::printf("%-28s %12.0f inserts/s %12.0f lookups/s  peak +%ld KiB\n", "WyTree (temporary file)", treeInsert,
              treeLookup, treePeak);
  std::printf("%-28s %12.0f inserts/s %12.0f lookups/s  peak +%ld KiB\n", "std::multimap (memory)", mapInsert,
              mapLookup, mapPeak);
  std::printf("tree store: %lu bytes of nodes\n", treeFile);
  if (failures) std::printf("FAILED: %d keys not found back\n", failures);
  return failures ? 1 : 0;
}
