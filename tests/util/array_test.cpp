// Arrays and sorted arrays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "util/base/ram.h"
#include "util/base/wy_array.h"

namespace {

// Drives the growable object array and its sorted form through growth, insertion, removal, refused
// allocations and duplicates, reading slots, count and capacity directly. Item orders by key
// alone, so tag can tell equal keys apart, and alive counts the Items that exist, which shows what
// an array has deleted. With kOwnsElements set, an array deletes what it still holds; an element
// taken out without deletion, or never accepted, is left to the test. ramInjectFailure(0) makes
// the next allocation fail, so it has to come right before the call under test.
struct Item : WyObject {
  Item(int k, int t = 0) : key(k), tag(t) { ++alive; }
  ~Item() override { --alive; }
  short compare(const WyObject* other) const override {
    int o = static_cast<const Item*>(other)->key;
    // The sign is worked out by comparison because the difference of two ints may not fit in the
    // short result.
    return static_cast<short>(key < o ? -1 : (key > o ? 1 : 0));
  }
  int key, tag;
  static int alive;
};
int Item::alive = 0;

TEST(UtilArray, GrowthSequences) {
  WyArray stepped;
  std::vector<ulong> caps;
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(stepped.addAtIndex(nullptr, stepped.count), 0);
    if (caps.empty() || caps.back() != stepped.capacity) caps.push_back(stepped.capacity);
  }
  // The default step is 16, so 40 elements end in a capacity of 48.
  EXPECT_EQ(caps, (std::vector<ulong>{16, 32, 48}));

  WyArray doubling;
  // A growBy of zero switches from fixed steps to doubling, starting from one slot.
  doubling.growBy = 0;
  caps.clear();
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(doubling.addAtIndex(nullptr, 0), 0);
    if (caps.empty() || caps.back() != doubling.capacity) caps.push_back(doubling.capacity);
  }
  EXPECT_EQ(caps, (std::vector<ulong>{1, 2, 4, 8}));
}

TEST(UtilArray, InsertRemoveAndFailedGrowthKeepsContents) {
  WyArray a;
  a.flags = WyArray::kOwnsElements;
  for (int i = 0; i < 16; ++i) ASSERT_EQ(a.addAtIndex(new Item(i), a.count), 0);
  unsigned long before = ramMemoryErrorCount();
  // Created before the failure is armed; otherwise this allocation would use up the refusal and
  // the array would grow normally.
  Item* extra = new Item(99);
  ramInjectFailure(0);
  // Count equals capacity at 16, so the insertion has to grow the array. On failure the array does
  // not take the element, and the caller still has to delete it.
  EXPECT_EQ(a.addAtIndex(extra, 0), 1);
  delete extra;
  EXPECT_EQ(ramMemoryErrorCount(), before + 1);
  EXPECT_EQ(a.count, 16UL);
  EXPECT_EQ(a.capacity, 16UL);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(static_cast<Item*>(a.slots[i])->key, i);
  // 17th insertion at the front moves everything up one slot.
  Item* front = new Item(-1);
  ASSERT_EQ(a.addAtIndex(front, 0), 0);
  EXPECT_EQ(a.capacity, 32UL);
  EXPECT_EQ(a.slots[0], front);
  EXPECT_EQ(static_cast<Item*>(a.slots[16])->key, 15);
  // removeAtIndex only takes the element out, even from an owning array, so front is deleted by
  // hand. deleteAtIndex below also destroys the element.
  a.removeAtIndex(0);
  delete front;
  a.deleteAtIndex(a.count - 1);
  EXPECT_EQ(a.count, 15UL);
  EXPECT_EQ(a.doesExist(a.slots[3]), 1);
  // shrink does not delete the elements beyond the new count.
  for (ulong i = 10; i < 15; ++i) delete a.slots[i];
  ASSERT_EQ(a.shrink(10), 0);
  EXPECT_EQ(a.capacity, 10UL);
  EXPECT_EQ(a.count, 10UL);
}

TEST(UtilArray, FailedSetInitialSizeLeavesNoBuffer) {
  WyArray a;
  ramInjectFailure(0);
  EXPECT_EQ(a.setInitialSize(100), 1);
  EXPECT_EQ(a.slots, nullptr);
  EXPECT_EQ(a.capacity, 0UL);
  WyArray b;
  ASSERT_EQ(b.setInitialSize(100000), 0);
  for (ulong i = 0; i < b.capacity; ++i) ASSERT_EQ(b.slots[i], nullptr);
  // Growth without keeping contents that fails leaves no buffer behind.
  ramInjectFailure(0);
  EXPECT_EQ(b.increaseSize(10, 0), 1);
  EXPECT_EQ(b.slots, nullptr);
  EXPECT_EQ(b.capacity, 0UL);
}

TEST(UtilArray, SweepAllDeletesEveryNonNullSlot) {
  int alive = Item::alive;
  WyArray a;
  ASSERT_EQ(a.setInitialSize(8), 0);
  a.slots[1] = new Item(1);
  a.slots[6] = new Item(6);
  // A count of 2 covers slots 0 and 1 only; the Item in slot 6 is reached because kSweepAll goes
  // through the whole capacity.
  a.count = 2;
  a.flags |= WyArray::kSweepAll | WyArray::kOwnsElements;
  a.deleteContents();
  EXPECT_EQ(Item::alive, alive);
  EXPECT_EQ(a.count, 0UL);

  WyArrayPVoid blocks;
  blocks.flags = WyArray::kOwnsElements;
  // These are raw blocks and not objects; the cast only fits the parameter type, and no virtual
  // call may go through such a pointer.
  blocks.addAtIndex(static_cast<WyObject*>(ramAllocBig(10)), 0);
  blocks.addAtIndex(static_cast<WyObject*>(ramAllocBig(10)), 0);
  blocks.deleteAtIndex(0);
  EXPECT_EQ(blocks.count, 1UL);  // the last block is freed by the destructor
}

TEST(UtilSortedArray, StableInsertLookupAndDuplicates) {
  WySortedArray s;
  s.flags = WyArray::kOwnsElements;
  int order[] = {5, 2, 8, 2, 9, 2, 1};
  for (int i = 0; i < 7; ++i) ASSERT_EQ(s.add(new Item(order[i], i)), 0);
  std::vector<int> keys, tags;
  for (ulong i = 0; i < s.count; ++i) {
    keys.push_back(static_cast<Item*>(s.slots[i])->key);
    tags.push_back(static_cast<Item*>(s.slots[i])->tag);
  }
  EXPECT_EQ(keys, (std::vector<int>{1, 2, 2, 2, 5, 8, 9}));
  EXPECT_EQ(tags, (std::vector<int>{6, 1, 3, 5, 0, 2, 4}));  // equal keys in arrival order

  Item small(0), big(100), two(2), seven(7);
  ulong index = 99;
  EXPECT_EQ(s.findIndexOf(&small, index), 0);
  EXPECT_EQ(index, 0UL);
  EXPECT_EQ(s.findIndexOf(&big, index), 0);
  EXPECT_EQ(index, s.count);
  // A miss returns 0 and sets index to the insertion point: 7 belongs after 5 at index 4 and
  // before 8 at index 5.
  EXPECT_EQ(s.findIndexOf(&seven, index), 0);
  EXPECT_EQ(index, 5UL);
  // Only the hit is checked here. The ends of the run of equal keys are pinned down by the next
  // two lookups, 3 for the last and 1 for the first.
  ASSERT_EQ(s.findIndexOf(&two, index), 1);
  EXPECT_EQ(s.findIndexOfLastKey(&two, 1), 3UL);
  EXPECT_EQ(s.seqFindIndexOf(&two, index), 1);
  EXPECT_EQ(index, 1UL);

  // Taken after the four probe objects on the stack were built, so they count equally on both
  // sides of the check below.
  int alive = Item::alive;
  s.deleteDuplicates();
  EXPECT_EQ(s.count, 5UL);
  EXPECT_EQ(Item::alive, alive - 2);
}

TEST(UtilSortedArray, AppendModeKeepsArrivalOrderAndResortOrdersIt) {
  WySortedArray s;
  s.flags = WyArray::kOwnsElements;
  s.mode = WySortedArray::kAppendMode | WySortedArray::kAppendSortLater;
  std::srand(7);
  std::vector<int> keys;
  for (int i = 0; i < 500; ++i) {
    keys.push_back(std::rand() % 50);
    ASSERT_EQ(s.add(new Item(keys.back())), 0);
  }
  for (ulong i = 0; i < s.count; ++i) ASSERT_EQ(static_cast<Item*>(s.slots[i])->key, keys[i]);
  // Sorts at once although append mode is on, and leaves the mode bits as they were.
  ASSERT_EQ(s.realResort(), 0);
  std::sort(keys.begin(), keys.end());
  for (ulong i = 0; i < s.count; ++i) ASSERT_EQ(static_cast<Item*>(s.slots[i])->key, keys[i]);
  EXPECT_EQ(s.mode, WySortedArray::kAppendMode | WySortedArray::kAppendSortLater);
  // removeDuplicates deletes nothing: the removed items are freed here.
  std::vector<WyObject*> all(s.slots, s.slots + s.count);
  s.removeDuplicates();
  // Holds as long as the 500 draws hit each value from 0 to 49 at least once.
  EXPECT_EQ(s.count, 50UL);
  // The loop below deletes all 500 items, including the 50 still in the array; with the flag left
  // on, the destructor would delete those 50 again.
  s.flags &= static_cast<uchar>(~WyArray::kOwnsElements);
  for (WyObject* o : all) delete o;
}

TEST(UtilSortedArray, SizeValuesInNumericOrder) {
  WySortedArrayWYSIZE_T s;
  for (ulong v : {5UL, 1UL, 3UL, 3UL}) ASSERT_EQ(s.add(v), 0);
  EXPECT_EQ(s.valueAt(0), 1UL);
  EXPECT_EQ(s.valueAt(1), 3UL);
  EXPECT_EQ(s.valueAt(2), 3UL);
  EXPECT_EQ(s.valueAt(3), 5UL);
}

}  // namespace
