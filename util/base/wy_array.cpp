/*
 * Manages buffers of pointer-sized slots that grow on demand, and builds sorted arrays on top of
 * them. The sorted adds only work out an index; addAtIndex then makes room, shifts the tail and
 * stores. The bits in flags tell the destructors whether the elements and the buffer are to be
 * released. Indexes are not checked, so callers must keep them in range, and searches rely on the
 * order that earlier adds or a resort left behind.
 */
#include "util/base/wy_array.h"

#include <cstring>

#include "util/base/ram.h"
#include "util/storage/wy_sort.h"

namespace {
// A slot buffer of n pointers, or null with the memory error posted (also
// when its byte size does not fit a count).
WyObject** allocSlots(ulong n) {
  if (n > ~0UL / sizeof(WyObject*)) {
    ramAddMemoryError();
    return nullptr;
  }
  return static_cast<WyObject**>(ramAllocBig(n * sizeof(WyObject*)));
}
}  // namespace

WyArray::~WyArray() {
  if (flags & kOwnsElements) deleteContents();
  releaseBuffer();
}

void WyArray::releaseBuffer() {
  if (flags & kOwnsBuffer) ramFreeC(slots);
  slots = nullptr;
  flags &= static_cast<uchar>(~kOwnsBuffer);
}

// For an array that holds no buffer yet: an earlier one would be overwritten here, not released.
int WyArray::setInitialSize(ulong n) {
  auto* buf = allocSlots(n);
  if (buf == nullptr) {
    slots = nullptr;
    capacity = 0;
    return 1;
  }
  std::memset(buf, 0, n * sizeof(WyObject*));
  slots = buf;
  capacity = n;
  flags |= kOwnsBuffer;
  return 0;
}

int WyArray::increaseSize(ulong n, int keepContents) {
  // A step of 0 doubles the capacity, or makes it 1 when there is none: 16 becomes 32, 0 becomes
  // 1.
  ulong newCapacity = n != 0 ? capacity + n : (capacity == 0 ? 1 : capacity * 2);
  if (!keepContents) {
    releaseBuffer();
    capacity = 0;
    auto* buf = allocSlots(newCapacity);
    if (buf == nullptr) return 1;
    std::memset(buf, 0, newCapacity * sizeof(WyObject*));
    slots = buf;
    capacity = newCapacity;
    flags |= kOwnsBuffer;
    return 0;
  }
  // The old buffer is released only after the new one exists, so a failure leaves the contents in
  // place.
  auto* buf = allocSlots(newCapacity);
  if (buf == nullptr) return 1;
  // Copies by capacity, not count, because WySet fills slots of its table without raising the
  // table's count.
  if (capacity) std::memcpy(buf, slots, capacity * sizeof(WyObject*));
  std::memset(buf + capacity, 0, (newCapacity - capacity) * sizeof(WyObject*));
  releaseBuffer();
  slots = buf;
  capacity = newCapacity;
  flags |= kOwnsBuffer;
  return 0;
}

// The index may be at most count, or a gap would open. With count 3 and index 1, two pointers move
// up from slots 1 and 2. If growing fails, nothing has changed.
int WyArray::addAtIndex(const WyObject* obj, ulong index) {
  if (count == capacity && increaseSize(growBy, 1) != 0) return 1;
  if (index < count) std::memmove(slots + index + 1, slots + index, (count - index) * sizeof(WyObject*));
  slots[index] = const_cast<WyObject*>(obj);
  ++count;
  return 0;
}

void WyArray::removeAtIndex(ulong index) {
  if (index + 1 < count) std::memmove(slots + index, slots + index + 1, (count - index - 1) * sizeof(WyObject*));
  --count;
}

void WyArray::deleteAtIndex(ulong index) {
  delete slots[index];
  removeAtIndex(index);
}

void WyArray::deleteContents() {
  // With kSweepAll the slots past count are deleted too; this works because the allocating methods
  // zero new slots and deleting null does nothing.
  ulong sweep = (flags & kSweepAll) ? capacity : count;
  for (ulong i = 0; i < sweep; ++i) {
    delete slots[i];
    slots[i] = nullptr;
  }
  count = 0;
}

// Elements cut off are not deleted, and count becomes n as well, so n should not exceed the slots
// in use.
int WyArray::shrink(ulong n) {
  if (n == 0) {
    releaseBuffer();
  } else if (flags & kOwnsBuffer) {
    void* block = slots;
    if (ramResizeZ(&block, n * sizeof(WyObject*)) != 0) return 1;
    slots = static_cast<WyObject**>(block);
  }
  capacity = n;
  count = n;
  return 0;
}

// Compares addresses, not values: an equal object at another address is not found.
int WyArray::doesExist(const WyObject* obj) const {
  for (ulong i = 0; i < count; ++i)
    if (slots[i] == obj) return 1;
  return 0;
}

WyArrayPVoid::~WyArrayPVoid() {
  if (flags & kOwnsElements) deleteContents();
  // The base destructor must not delete the blocks as objects.
  flags &= static_cast<uchar>(~kOwnsElements);
}

void WyArrayPVoid::deleteContents() {
  ulong sweep = (flags & kSweepAll) ? capacity : count;
  for (ulong i = 0; i < sweep; ++i) {
    ramFreeC(slots[i]);
    slots[i] = nullptr;
  }
  count = 0;
}

void WyArrayPVoid::deleteAtIndex(ulong index) {
  ramFreeC(slots[index]);
  removeAtIndex(index);
}

namespace {
// Binary search over [0, count): order(i) is the sign of the key against
// element i. 1 and the index of an equal element, or 0 and the index where
// the key belongs.
template <typename Order>
int binarySearch(ulong count, Order order, ulong& index) {
  if (count == 0 || order(0) < 0) {
    index = 0;
    return 0;
  }
  ulong low = 0, high = count - 1, middle = 0;
  int last = 0;
  while (low <= high) {
    middle = (low + high) / 2;
    last = order(middle);
    if (last > 0) {
      low = middle + 1;
    } else if (last < 0) {
      // middle is above 0 here: element 0 ordered not after the key.
      high = middle - 1;
    } else {
      index = middle;
      return 1;
    }
  }
  // The loop ends beside the gap for the key. In 10, 20, 30 the key 25 tries 20, then 30, which is
  // greater, and gets index 2; the key 35 ends after 30 and gets 3.
  index = last > 0 ? middle + 1 : middle;
  return 0;
}
}  // namespace

int WySortedArray::findIndexOf(WyObject* obj, ulong& index) {
  return binarySearch(count, [&](ulong i) { return static_cast<int>(obj->compare(slots[i])); }, index);
}

ulong WySortedArray::findIndexOfLastKey(WyObject* obj, ulong index) {
  while (index + 1 < count && obj->compare(slots[index + 1]) == 0) ++index;
  return index;
}

int WySortedArray::add(WyObject* obj) {
  if (count == 0 || mode != 0) return addAtIndex(obj, count);
  ulong index = 0;
  // The search may hit any of several equal elements, so the new one goes behind the last of them
  // and equal elements keep their order of arrival. Adding 7 to 5, 7, 7, 9 gives index 3.
  if (findIndexOf(obj, index)) index = findIndexOfLastKey(obj, index) + 1;
  return addAtIndex(obj, index);
}

// Needs no sorted order, so it also works after appends that are still unsorted. The index is left
// alone when nothing matches.
int WySortedArray::seqFindIndexOf(WyObject* obj, ulong& index) {
  for (ulong i = 0; i < count; ++i) {
    if (slots[i]->compare(obj) == 0) {
      index = i;
      return 1;
    }
  }
  return 0;
}

// Leaves mode as it is, so later adds still append if they did before.
int WySortedArray::realResort() {
  WySort sort(sizeof(WyObject*));
  if (sort.addKey(WySort::kKeyObject, 0, sizeof(WyObject*)) != 0) return 1;
  sort.setBuf(count, slots);
  return sort.sortBuf();
}

// Only neighbours are compared, so the array must be sorted. The first of each equal run stays,
// and i stands still after a deletion because the next element has moved into its place.
void WySortedArray::deleteDuplicates() {
  ulong i = 1;
  while (i < count) {
    if (slots[i - 1]->compare(slots[i]) == 0)
      deleteAtIndex(i);
    else
      ++i;
  }
}

// Drops the pointers without deleting the objects, which need another owner.
void WySortedArray::removeDuplicates() {
  ulong i = 1;
  while (i < count) {
    if (slots[i - 1]->compare(slots[i]) == 0)
      removeAtIndex(i);
    else
      ++i;
  }
}

int WySortedArrayWYSIZE_T::findIndexOf(ulong value, ulong& index) {
  return binarySearch(
      count,
      [&](ulong i) {
        ulong v = valueAt(i);
        return value > v ? 1 : (value < v ? -1 : 0);
      },
      index);
}

ulong WySortedArrayWYSIZE_T::findIndexOfLastKey(ulong value, ulong index) {
  while (index + 1 < count && valueAt(index + 1) == value) ++index;
  return index;
}

int WySortedArrayWYSIZE_T::add(ulong value) {
  ulong index = 0;
  if (findIndexOf(value, index)) index = findIndexOfLastKey(value, index) + 1;
  // The slot holds the integer itself, so kOwnsElements must stay off, or the destructor would
  // delete integers as if they were objects.
  return addAtIndex(reinterpret_cast<WyObject*>(static_cast<std::uintptr_t>(value)), index);
}
