// Growable arrays of object pointers, of heap blocks and of integers, and the
// array kept in the order of its elements' compare.
#pragma once

#include "util/base/wy_object.h"
#include "util/base/wy_types.h"

class WyArray : public WyObject {
 public:
  enum : uchar { kOwnsElements = 0x01, kSweepAll = 0x02, kOwnsBuffer = 0x04 };

  WyArray() = default;
  ~WyArray() override;
  WyArray(const WyArray&) = delete;
  WyArray& operator=(const WyArray&) = delete;

  int setInitialSize(ulong n);
  int addAtIndex(const WyObject* obj, ulong index);
  void removeAtIndex(ulong index);
  void deleteAtIndex(ulong index);
  void deleteContents();
  int increaseSize(ulong n, int keepContents);
  int shrink(ulong n);
  int doesExist(const WyObject* obj) const;

  WyObject** slots = nullptr;
  ulong capacity = 0;
  ulong count = 0;
  ulong growBy = 16;
  uchar flags = 0;

 protected:
  void releaseBuffer();
};

// Elements are heap blocks: deleting one frees it.
class WyArrayPVoid : public WyArray {
 public:
  ~WyArrayPVoid() override;
  void deleteContents();
  void deleteAtIndex(ulong index);
};

// Integers held in the pointer-sized slots.
class WyArrayWYSIZE_T : public WyArray {};
class WyArrayWYSSIZE_T : public WyArray {};
class WyArrayS32 : public WyArray {};
class WyArrayU32 : public WyArray {};

class WySortedArray : public WyArray {
 public:
  enum : uchar { kAppendMode = 0x01, kAppendSortLater = 0x02 };

  int add(WyObject* obj);
  int findIndexOf(WyObject* obj, ulong& index);
  ulong findIndexOfLastKey(WyObject* obj, ulong index);
  int seqFindIndexOf(WyObject* obj, ulong& index);
  int realResort();
  void deleteDuplicates();
  void removeDuplicates();

  uchar mode = 0;
};

class WySortedArrayWYSIZE_T : public WyArrayWYSIZE_T {
 public:
  int add(ulong value);
  int findIndexOf(ulong value, ulong& index);
  ulong findIndexOfLastKey(ulong value, ulong index);
  ulong valueAt(ulong i) const { return static_cast<ulong>(reinterpret_cast<std::uintptr_t>(slots[i])); }
};
