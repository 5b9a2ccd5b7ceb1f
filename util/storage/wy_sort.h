// Sort of fixed-length records by up to 64 keys. Records fill 64 KB buffers;
// up to 64 buffers are sorted in memory, beyond that each full set is sorted
// and written as a run to a temporary file and reading merges the runs.
#pragma once

#include "util/base/wy_object.h"
#include "util/base/wy_types.h"

class WySort : public WyObject {
 public:
  enum : ushort { kKeyDescending = 1, kKeyIntl = 2, kKeyCallback = 4, kKeyObject = 8 };
  enum : ulong { kBufferBytes = 65536, kMaxBuffers = 64, kMaxKeys = 64 };
  // Compares the keys of two records: negative, 0 or positive.
  using KeyCallback = short (*)(void* user, const void* keyA, const void* keyB);

  explicit WySort(ushort recordLength);
  ~WySort() override;
  WySort(const WySort&) = delete;
  WySort& operator=(const WySort&) = delete;

  void setRecordLength(ushort length);
  int addKey(ushort kind, ulong offset, ushort length);
  // Gives key `index` (added with kKeyCallback) its comparison function.
  int setKeyCallback(ushort index, KeyCallback callback, void* user);

  int addRecord(const void* record);
  int nextSlot(void** record);

  // Sorted reading; *record is null at the end.
  int getSorted(void** record);
  int getFirstRecord(void** record);
  int getNextRecord(void** record);
  int getSortedWithCompare(void** record, ushort* shared);
  int getFirstRecordWithKey(const void* key, void** record);

  void setBuf(ulong count, void* records);
  int sortBuf();
  int reSort();

  void setStartKey(ushort index) { startKey_ = index; }
  void startResortRange();
  void endResortRange();
  int resortRange(ushort startKey, int whole);
  int getFirstRecordInRange(void** record);
  int getNextRecordInRange(void** record);

  ulong totalRecords() const { return total_; }
  ulong runCount() const { return runs_; }
  bool merged() const { return (flags_ & kMerged) != 0; }

 private:
  enum : ushort { kOwnBuffers = 1, kMerged = 2, kPrepared = 4, kKeysAdded = 8 };
  struct Key {
    ushort kind;
    ulong offset;
    ushort length;
    KeyCallback callback;
    void* user;
  };
  struct Section {
    ulong first, last, current;
    ulong cacheFirst, cacheCount, cacheSlot;
    bool loaded;
    ulong resortStart, resortEnd, rangeCurrent;
  };

  uchar* slot(ulong k) const {
    if (perBufferShift_ >= 0)
      return buffers_[k >> perBufferShift_] + (k & (perBuffer_ - 1)) * length_;
    return buffers_[k / perBuffer_] + (k % perBuffer_) * length_;
  }
  void noteLayout();
  short compareKey(ushort k, const uchar* a, const uchar* b) const;
  short compare(const uchar* a, const uchar* b) const;
  ushort compareLeadingKeys(const uchar* a, const uchar* b, ushort n) const;
  void swapSlots(ulong a, ulong b);
  int quickSort(ulong lo, ulong hi);
  int doSort();
  int doSortRange(ulong lo, ulong hi, int whole);
  int prepareForGet();
  int spillRun();
  int writeRun(ulong firstPosition, ulong records);
  int readMergeFile(ulong position, ulong firstSlot, ulong records);
  int writeMergeFile(ulong position, ulong firstSlot, ulong records);
  int readRecord(ulong position, uchar* out);
  int keepPrevious(const uchar* record);

  // Merged reading.
  int prepareForMerge();
  const uchar* currentInSection(ulong orderIndex);
  int sortSections();
  int mergeNext(void** record, bool advance);
  int reSortWithMerge();
  void closeMergeFile();

  ushort length_ = 0;
  ulong perBuffer_ = 0;
  int perBufferShift_ = -1;
  uchar* buffers_[kMaxBuffers] = {};
  ushort bufferCount_ = 0;
  Key keys_[kMaxKeys] = {};
  ushort keyCount_ = 0;
  ushort startKey_ = 0;
  ulong batch_ = 0;
  ulong total_ = 0;
  ulong cursor_ = 0;
  ulong runs_ = 0;
  ulong lastRunCount_ = 0;
  int fd_ = -1;
  char path_[4096] = {};
  ushort flags_ = 0;
  uchar* previous_ = nullptr;
  bool hasPrevious_ = false;
  bool atEnd_ = false;
  ulong rangeStart_ = 0, rangeEnd_ = 0;
  // Merge state.
  Section* sections_ = nullptr;
  ulong* order_ = nullptr;
  ulong sectionCount_ = 0, active_ = 0;
  ulong perRun_ = 0, cacheSize_ = 0, nextShared_ = 0;
  bool sharedSlots_ = false;
  bool redeliver_ = false;
  uchar* scratch_ = nullptr;
};

// Exported entry of the sort module; does nothing.
void bsttest();
