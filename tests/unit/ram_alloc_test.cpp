/*
 * Checks that ramAllocC hands out zeroed blocks, even for size 0, that ramFreeC accepts null, and
 * that a refused size adds one to an error count kept separately for each thread.
 */
#include "util/base/ram_alloc.h"

#include <gtest/gtest.h>

#include <thread>

TEST(RamAlloc, ZeroFilledBlocksAndRefusals) {
  unsigned long before = ramMemoryErrorCount();

  auto* one = static_cast<unsigned char*>(ramAllocC(0));  // a usable 1-byte block
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one[0], 0);
  one[0] = 0xFF;
  ramFreeC(one);

  auto* block = static_cast<unsigned char*>(ramAllocC(4096));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(block[i], 0) << i;
  ramFreeC(block);
  ramFreeC(nullptr);
  EXPECT_EQ(ramMemoryErrorCount(), before);

  EXPECT_EQ(ramAllocC(-1), nullptr);  // a negative size is refused, once recorded
  EXPECT_EQ(ramMemoryErrorCount(), before + 1);
}

TEST(RamAlloc, MemoryErrorsBelongToTheCallingThread) {
  unsigned long mine = ramMemoryErrorCount();
  unsigned long other = 0;
  std::thread t([&other] {
    ramAllocC(-5);
    other = ramMemoryErrorCount();
  });
  // Joined before other is read; the lambda writes it, so an earlier read would be a data race.
  t.join();
  EXPECT_EQ(other, 1u);
  EXPECT_EQ(ramMemoryErrorCount(), mine);
}
