// Per-thread registration and reuse, per-task slots, critical sections and
// semaphores.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "tests/util/error_capture.h"
#include "util/base/wy_semaphore.h"
#include "util/base/wy_thread.h"

namespace {

TEST(UtilThreadData, RegistrationIsCountedAndRecordsAreReused) {
  EXPECT_EQ(mdsGetPerThreadData(wyThreadErrorList), nullptr);
  ASSERT_EQ(mdsPerThreadInit(), 1);
  ASSERT_EQ(mdsPerThreadInit(), 1);
  WyThreadInfo* mine = findThreadInfo();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->useCount.load(), 2UL);
  int value = 0;
  mdsSetPerThreadData(wyThreadErrorList, &value);
  EXPECT_EQ(mdsGetPerThreadData(wyThreadErrorList), &value);
  mdsPerThreadTerm();
  EXPECT_EQ(findThreadInfo(), mine);
  mdsPerThreadTerm();
  EXPECT_EQ(findThreadInfo(), nullptr);
  EXPECT_TRUE(mine->isDeleted());
  mdsPerThreadTerm();  // one release too many changes nothing
  EXPECT_EQ(mine->useCount.load(), 0UL);

  // Sixteen threads register together, each sees only its own slot, and a
  // second wave reuses the freed records instead of adding new ones.
  auto wave = [](std::set<WyThreadInfo*>* records) {
    std::vector<std::thread> threads;
    std::vector<WyThreadInfo*> got(16);
    std::atomic<int> registered{0};
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, i] {
        ASSERT_EQ(mdsPerThreadInit(), 1);
        mdsSetPerThreadData(wyThreadErrorList, &got[i]);
        registered.fetch_add(1);
        while (registered.load() < 16) std::this_thread::yield();
        EXPECT_EQ(mdsGetPerThreadData(wyThreadErrorList), &got[i]);
        got[i] = findThreadInfo();
        mdsPerThreadTerm();
      });
    }
    for (auto& t : threads) t.join();
    records->insert(got.begin(), got.end());
  };
  std::set<WyThreadInfo*> first, second;
  wave(&first);
  EXPECT_EQ(first.size(), 16UL);
  wave(&second);
  EXPECT_EQ(second.size(), 16UL);
  EXPECT_EQ(first, second);  // every record of the list was free before each wave
}

// An unloaded library deletes every record, in use or not; registration
// starts a fresh list afterwards.
TEST(UtilThreadData, DeletingTheListForgetsEveryRecord) {
  ASSERT_EQ(mdsPerThreadInit(), 1);
  std::atomic<int> registered{0};
  std::atomic<bool> deleted{false};
  std::thread other([&] {
    ASSERT_EQ(mdsPerThreadInit(), 1);
    registered = 1;
    while (!deleted.load()) std::this_thread::yield();
  });
  while (registered.load() == 0) std::this_thread::yield();
  ASSERT_NE(findThreadInfo(), nullptr);
  mdsDeleteThreadInfoList();
  deleted = true;
  other.join();
  EXPECT_EQ(findThreadInfo(), nullptr);
  ASSERT_EQ(mdsPerThreadInit(), 1);
  WyThreadInfo* fresh = findThreadInfo();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->next.load(), nullptr);
  mdsPerThreadTerm();
}

TEST(UtilThreadData, PerTaskSlotsAndSections) {
  EXPECT_EQ(mdsPerTaskInit(), 1);
  int x = 0;
  mdsSetPerTaskData(wyTaskPageCache, &x);
  EXPECT_EQ(mdsGetPerTaskData(wyTaskPageCache), &x);
  EXPECT_EQ(*mdsGetPerTaskDataAddress(wyTaskPageCache), &x);
  mdsSetPerTaskData(wyTaskPageCache, static_cast<void*>(nullptr));

  WyCriticalSection cs;
  cs.init(0, wyCritNormal);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) {
        WyCritLock lock(cs);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
}

TEST(UtilSemaphore, SlotTransitionsAndMutualExclusion) {
  for (WySemaphore* v : {static_cast<WySemaphore*>(nullptr), kWySemCreating, kWySemDestroyed}) {
    WySemaphore* slot = v;
    wySemaphoreExit(&slot);
    EXPECT_EQ(slot, v);
  }
  // Created through a slot that held 0: destruction leaves the slot alone.
  WySemaphore* slot = nullptr;
  wySemaphoreEnter(&slot);
  WySemaphore* made = slot;
  ASSERT_NE(made, nullptr);
  ASSERT_NE(made, kWySemCreating);
  wySemaphoreExit(&slot);
  delete made;
  EXPECT_EQ(slot, made);
  // Through a slot that held 2: destruction writes 2 back.
  slot = kWySemDestroyed;
  wySemaphoreEnter(&slot);
  made = slot;
  wySemaphoreExit(&slot);
  delete made;
  EXPECT_EQ(slot, kWySemDestroyed);
  // A creation in progress: the call neither creates nor waits.
  slot = kWySemCreating;
  wySemaphoreEnter(&slot);
  EXPECT_EQ(slot, kWySemCreating);

  WySemaphore* shared = nullptr;
  wySemaphoreEnter(&shared);  // created before other threads use the slot
  wySemaphoreExit(&shared);
  long counter = 0;
  int inside = 0, overlap = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 5000; ++k) {
        wySemaphoreEnter(&shared);
        if (++inside != 1) ++overlap;
        ++counter;
        --inside;
        wySemaphoreExit(&shared);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 20000);
  EXPECT_EQ(overlap, 0);
  delete shared;
}

// The semaphore array counts in 16 bits: the add that would pass 65535
// elements fails with an error and keeps what the array holds.
TEST(UtilSemaphore, ArrayPositionsAreSixteenBit) {
  ErrorCapture errors;
  SemArray a;
  WyObject one;
  for (unsigned i = 0; i < 0xFFFF; ++i) ASSERT_EQ(a.add(&one), 0);
  EXPECT_EQ(a.getCount(), 0xFFFF);
  EXPECT_EQ(a.add(&one), 1);
  EXPECT_EQ(a.addAtIndex(&one, 0), 1);
  EXPECT_EQ(a.getCount(), 0xFFFF);
  EXPECT_EQ(errors.count(), 2UL);
  a.removeAtIndex(0);
  EXPECT_EQ(a.addAtIndex(&one, 0xFFFE), 0);
  EXPECT_EQ(a.at(0xFFFE), &one);
  while (a.getCount() > 0) a.removeAtIndex(0);
  EXPECT_EQ(a.at(0), nullptr);
  EXPECT_EQ(a.addAtIndex(&one, 1), 1);  // past the end
}

// The set book-keeping: an empty table has nothing available; remove takes a
// semaphore out without deleting it, and the destructor deletes those held.
TEST(UtilSemaphore, InfoKeepsAndReleasesItsSemaphores) {
  auto* info = new WySemaphoreInfo;
  EXPECT_EQ(info->availableSemaphore(), 0);
  info->sets[0].size = 2;
  info->sets[0].inUse = 2;
  info->setCount = 1;
  EXPECT_EQ(info->availableSemaphore(), 0);
  info->sets[0].inUse = 1;
  EXPECT_EQ(info->availableSemaphore(), 1);
  info->setCount = 0;  // no real set to remove

  auto* kept = new WySemaphore(nullptr, nullptr);
  WySemaphore outside(nullptr, nullptr);
  ASSERT_EQ(info->semaphores.add(kept), 0);
  ASSERT_EQ(info->semaphores.add(new WySemaphore(nullptr, nullptr)), 0);
  EXPECT_EQ(info->remove(&outside), 2);
  EXPECT_EQ(info->remove(kept), 0);
  EXPECT_EQ(info->semaphores.getCount(), 1);
  delete info;  // deletes the one it still holds
  kept->enter();
  kept->leave();
  delete kept;
}

}  // namespace
