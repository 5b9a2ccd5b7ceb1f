/*
 * Sorts fixed-length records in buffer memory and, when that is full, as sorted runs in a
 * temporary file that are merged on reading. Records enter through addRecord or nextSlot; the
 * first read calls prepareForGet, which sorts the last batch and sets up one section per run.
 * order_ ranks the sections by current record, so its head supplies the next one. A group already
 * read can be sorted again through startResortRange, endResortRange, resortRange and the range
 * reads, in that order. Comparisons share startKey_, which the merge sets to 0 while it works.
 */
#include "util/storage/wy_sort.h"

#include <cstring>

#include "util/base/byte_primitives.h"
#include "util/base/os_layer.h"
#include "util/base/ram.h"
#include "util/base/wy_error.h"

void bsttest() {}

WySort::WySort(ushort recordLength) { setRecordLength(recordLength); }

WySort::~WySort() {
  closeMergeFile();
  // Buffers taken over from setBuf belong to the caller and are not freed here.
  if (flags_ & kOwnBuffers)
    for (ushort i = 0; i < bufferCount_; ++i) ramFreeC(buffers_[i]);
  ramFreeC(previous_);
  ramFreeC(sections_);
  ramFreeC(order_);
  ramFreeC(scratch_);
}

void WySort::closeMergeFile() {
  if (fd_ >= 0) bosTempFileRemove(fd_, path_);
  fd_ = -1;
  path_[0] = 0;
}

void WySort::setRecordLength(ushort length) {
  length_ = length;
  // A length of 0 leaves no records per buffer; nextSlot refuses that case before it divides.
  perBuffer_ = length ? kBufferBytes / length : 0;
  noteLayout();
}

// Slot lookups divide by the records per buffer; a power of two shifts.
void WySort::noteLayout() {
  // The value stays -1 for 0 and for counts that are no power of two; 128 gives 7.
  perBufferShift_ = -1;
  if (perBuffer_ && (perBuffer_ & (perBuffer_ - 1)) == 0) {
    perBufferShift_ = 0;
    while ((1UL << perBufferShift_) < perBuffer_) ++perBufferShift_;
  }
}

int WySort::addKey(ushort kind, ulong offset, ushort length) {
  if (keyCount_ >= kMaxKeys) {
    addError(kWyErrSortTooManyKeys);
    return 1;
  }
  // Keys take effect in the order they are added. A callback key has no callback until
  // setKeyCallback supplies one.
  keys_[keyCount_++] = Key{kind, offset, length, nullptr, nullptr};
  // During a merge this flag makes the next advance rank all sections again, because their order
  // was built with fewer keys.
  flags_ |= kKeysAdded;
  return 0;
}

int WySort::setKeyCallback(ushort index, KeyCallback callback, void* user) {
  if (index >= keyCount_) return 1;
  keys_[index].callback = callback;
  keys_[index].user = user;
  return 0;
}

short WySort::compareKey(ushort k, const uchar* a, const uchar* b) const {
  const Key& key = keys_[k];
  short r;
  if (key.kind & kKeyObject) {
    WyObject* oa;
    WyObject* ob;
    std::memcpy(&oa, a, sizeof oa);
    std::memcpy(&ob, b, sizeof ob);
    r = oa->compare(ob);
  } else if (key.kind & kKeyIntl) {
    r = strCompareIntl(a + key.offset, key.length, b + key.offset, key.length);
  } else if ((key.kind & kKeyCallback) && key.callback) {
    r = key.callback(key.user, a + key.offset, b + key.offset);
  } else {
    r = BUTMMCMP(a + key.offset, b + key.offset, key.length);
  }
  if (r == 0) return 0;
  // Only the sign of r is used. Negating r would fail for -32768, which has no positive
  // counterpart in a short.
  if (key.kind & kKeyDescending) return static_cast<short>(r < 0 ? 1 : -1);
  return static_cast<short>(r < 0 ? -1 : 1);
}

short WySort::compare(const uchar* a, const uchar* b) const {
  // Keys before startKey_ are ignored here, while compareLeadingKeys counts from key 0 whatever
  // startKey_ holds.
  for (ushort k = startKey_; k < keyCount_; ++k) {
    short r = compareKey(k, a, b);
    if (r != 0) return r;
  }
  return 0;
}

ushort WySort::compareLeadingKeys(const uchar* a, const uchar* b, ushort n) const {
  ushort equal = 0;
  while (equal < n && equal < keyCount_ && compareKey(equal, a, b) == 0) ++equal;
  return equal;
}

void WySort::swapSlots(ulong a, ulong b) {
  if (a == b) return;
  uchar* pa = slot(a);
  uchar* pb = slot(b);
  if (length_ <= 256) {
    uchar tmp[256];
    std::memcpy(tmp, pa, length_);
    std::memcpy(pa, pb, length_);
    std::memcpy(pb, tmp, length_);
  } else {
    BUTMMSWP(reinterpret_cast<char*>(pa), reinterpret_cast<char*>(pb), length_);
  }
}

// Iterative quick sort over record slots. The larger part of each partition
// is pushed and the loop goes on with the smaller, so the stack of pending
// ranges never holds more than log2(n) entries.
int WySort::quickSort(ulong lo, ulong hi) {
  struct Range {
    ulong lo, hi;
  };
  Range stack[200];
  int depth = 0;
  for (;;) {
    while (hi > lo) {
      ulong n = hi - lo;
      if (n < 4) {
        // Two to four records: insertion by compare-and-swap.
        for (ulong i = lo + 1; i <= hi; ++i)
          for (ulong j = i; j > lo && compare(slot(j - 1), slot(j)) > 0; --j) swapSlots(j - 1, j);
        break;
      }
      ulong mid = lo + n / 2;
      ulong pivot;
      // Returns the slot number of the middle record of three, moving nothing.
      auto median = [this](ulong a, ulong b, ulong c) {
        if (compare(slot(a), slot(b)) < 0) {
          if (compare(slot(b), slot(c)) < 0) return b;
          return compare(slot(a), slot(c)) < 0 ? c : a;
        }
        if (compare(slot(a), slot(c)) < 0) return a;
        return compare(slot(b), slot(c)) < 0 ? c : b;
      };
      if (n + 1 <= 151) {
        pivot = median(lo, mid, hi);
      } else {
        // The median of five samples spread over the range.
        ulong sample[5] = {lo, lo + n / 4, mid, lo + n / 2 + n / 4, hi};
        for (int a = 1; a < 5; ++a)
          for (int b = a; b > 0 && compare(slot(sample[b - 1]), slot(sample[b])) > 0; --b) {
            ulong t = sample[b];
            sample[b] = sample[b - 1];
            sample[b - 1] = t;
          }
        pivot = sample[2];
      }
      swapSlots(pivot, hi);
      const uchar* pv = slot(hi);  // the pivot stays parked at hi
      ulong i = lo, j = hi - 1;
      // Both scans stop at records equal to the pivot, so a range of equal records splits near its
      // middle instead of shrinking by one record per round.
      for (;;) {
        while (i <= j && compare(slot(i), pv) < 0) ++i;
        while (j > i && compare(slot(j), pv) > 0) --j;
        if (i >= j) break;
        swapSlots(i, j);
        ++i;
        --j;
      }
      // Slot i holds a record not smaller than the pivot, or is hi itself, so this exchange puts
      // the pivot in its final place between the two parts.
      swapSlots(i, hi);
      ulong p = i;
      // Parts [lo, p-1] and [p+1, hi].
      ulong leftLo = lo, leftHi = p > lo ? p - 1 : lo;
      ulong rightLo = p + 1, rightHi = hi;
      // A part needs work only with two records or more. With p at lo + 1 the left part is a
      // single record and already in place.
      bool leftReal = p > lo + 1;
      bool rightReal = p + 1 < hi;
      ulong leftSize = leftReal ? leftHi - leftLo : 0;
      ulong rightSize = rightReal ? rightHi - rightLo : 0;
      if (leftReal && rightReal) {
        if (depth >= 200) {
          addError(kWyErrSortStackFull);
          return 1;
        }
        if (leftSize > rightSize) {
          stack[depth++] = {leftLo, leftHi};
          lo = rightLo;
          hi = rightHi;
        } else {
          stack[depth++] = {rightLo, rightHi};
          lo = leftLo;
          hi = leftHi;
        }
      } else if (leftReal) {
        lo = leftLo;
        hi = leftHi;
      } else if (rightReal) {
        lo = rightLo;
        hi = rightHi;
      } else {
        break;
      }
    }
    // The current range is finished; an empty stack means that no other range is waiting.
    if (depth == 0) return 0;
    --depth;
    lo = stack[depth].lo;
    hi = stack[depth].hi;
  }
}

// The upper bound is inclusive, so an empty batch must not reach batch_ - 1, which would wrap to
// the largest value.
int WySort::doSort() { return batch_ < 2 ? 0 : quickSort(0, batch_ - 1); }

// Without whole, records are sorted only among those that agree in the first startKey_ keys, so
// the groups keep their order. With startKey_ at 1 and first keys A A B B B in slots 0 to 4, the
// calls are quickSort(0, 1) and quickSort(2, 4). Records of one group must already lie together.
int WySort::doSortRange(ulong lo, ulong hi, int whole) {
  if (hi <= lo) return 0;
  if (whole || startKey_ == 0) return quickSort(lo, hi);
  ushort saved = startKey_;
  ulong groupStart = lo;
  // The loop runs one step past hi to close the last group.
  for (ulong k = lo + 1; k <= hi + 1; ++k) {
    if (k <= hi && compareLeadingKeys(slot(groupStart), slot(k), saved) >= saved) continue;
    if (k - 1 > groupStart && quickSort(groupStart, k - 1) != 0) return 1;
    groupStart = k;
  }
  return 0;
}

// Hands out a slot that is not yet filled. The caller must fill it before the next call, which may
// sort the batch and write it to the file.
int WySort::nextSlot(void** record) {
  ulong index = batch_;
  if (length_ == 0) return 1;
  if (index / perBuffer_ >= bufferCount_) {
    uchar* fresh = nullptr;
    // Once a run is on file, no buffer is added: perRun_ depends on the buffer count, and run r is
    // found at record r * perRun_.
    if (!(flags_ & kMerged) && bufferCount_ < kMaxBuffers)
      fresh = static_cast<uchar*>(ramAllocBig(kBufferBytes));
    if (fresh) {
      buffers_[bufferCount_++] = fresh;
      flags_ |= kOwnBuffers;
    } else {
      if (bufferCount_ < 2) return 1;
      if (spillRun() != 0) return 1;
      index = 0;
    }
  }
  batch_ = index + 1;
  ++total_;
  *record = slot(index);
  return 0;
}

int WySort::addRecord(const void* record) {
  void* out = nullptr;
  if (nextSlot(&out) != 0) return 1;
  std::memcpy(out, record, length_);
  return 0;
}

int WySort::writeRun(ulong firstPosition, ulong records) {
  return writeMergeFile(firstPosition, 0, records);
}

// Sorts the full batch and appends it to the merge file as one run.
int WySort::spillRun() {
  if (doSort() != 0) return 1;
  flags_ |= kMerged;
  if (fd_ < 0) {
    fd_ = bosTempFileCreate(path_, sizeof path_);
    if (fd_ < 0) return 1;
  }
  // A batch is spilled only when all buffers are full, so these runs have equal length. Two
  // buffers of 100 records give runs of 200, and run 3 begins at record 600.
  perRun_ = static_cast<ulong>(bufferCount_) * perBuffer_;
  if (writeRun(runs_ * perRun_, perRun_) != 0) return 1;
  ++runs_;
  batch_ = 0;
  return 0;
}

// Slots are contiguous only within one buffer, so the transfer is cut at buffer ends: with 100
// records per buffer, 50 records from slot 80 go out as 20 and 30. position counts records, and it
// is widened to 64 bits before the multiplication so that the byte offset does not overflow.
int WySort::writeMergeFile(ulong position, ulong firstSlot, ulong records) {
  while (records > 0) {
    ulong inBuffer = perBuffer_ - firstSlot % perBuffer_;
    ulong n = records < inBuffer ? records : inBuffer;
    if (bosFileWriteAll(fd_, static_cast<uint64_t>(position) * length_, slot(firstSlot), n * length_) != 0) return 1;
    position += n;
    firstSlot += n;
    records -= n;
  }
  return 0;
}

int WySort::readMergeFile(ulong position, ulong firstSlot, ulong records) {
  while (records > 0) {
    ulong inBuffer = perBuffer_ - firstSlot % perBuffer_;
    ulong n = records < inBuffer ? records : inBuffer;
    if (bosFileReadExact(fd_, static_cast<uint64_t>(position) * length_, slot(firstSlot), n * length_) != 0)
      return 1;
    position += n;
    firstSlot += n;
    records -= n;
  }
  return 0;
}

int WySort::readRecord(ulong position, uchar* out) {
  return bosFileReadExact(fd_, static_cast<uint64_t>(position) * length_, out, length_);
}

// Copies the record because the slot behind it may be refilled by a later read.
int WySort::keepPrevious(const uchar* record) {
  if (previous_ == nullptr) {
    previous_ = static_cast<uchar*>(ramAllocBig(length_));
    if (previous_ == nullptr) return 1;
  }
  std::memcpy(previous_, record, length_);
  hasPrevious_ = true;
  return 0;
}

int WySort::prepareForGet() {
  if (doSort() != 0) return 1;
  flags_ |= kPrepared;
  cursor_ = 0;
  atEnd_ = false;
  hasPrevious_ = false;
  redeliver_ = false;
  if (!(flags_ & kMerged)) return 0;
  perRun_ = static_cast<ulong>(bufferCount_) * perBuffer_;
  // The last run is written at full length, and lastRunCount_ limits its use to the first batch_
  // records. After this the buffer memory is free to serve as read caches.
  if (writeRun(runs_ * perRun_, perRun_) != 0) return 1;
  lastRunCount_ = batch_;
  ++runs_;
  return prepareForMerge();
}

int WySort::prepareForMerge() {
  if (sections_ == nullptr) {
    sections_ = static_cast<Section*>(ramAllocBig(runs_ * sizeof(Section)));
    order_ = static_cast<ulong*>(ramAllocBig(runs_ * sizeof(ulong)));
    scratch_ = static_cast<uchar*>(ramAllocBig(length_));
    if (!sections_ || !order_ || !scratch_) return 1;
  }
  sectionCount_ = runs_;
  active_ = runs_;
  // The slots are divided into one cache per run: 200 slots for 8 runs give 25 each, and section 3
  // starts at slot 75. With more runs than slots the quotient is 0, and caches of one record are
  // passed around instead.
  cacheSize_ = perRun_ / runs_;
  sharedSlots_ = cacheSize_ == 0;
  if (sharedSlots_) cacheSize_ = 1;
  nextShared_ = 0;
  for (ulong i = 0; i < runs_; ++i) {
    Section& s = sections_[i];
    s.first = i * perRun_;
    ulong records = i + 1 == runs_ ? lastRunCount_ : perRun_;
    // An empty last run has last = first - 1, which `exhausted` recognises.
    s.last = s.first + records - 1;
    s.current = s.first;
    s.cacheFirst = 0;
    s.cacheCount = 0;
    s.cacheSlot = sharedSlots_ ? 0 : i * cacheSize_;
    s.loaded = false;
    s.resortStart = s.resortEnd = s.rangeCurrent = 0;
    order_[i] = i;
  }
  flags_ &= static_cast<ushort>(~kKeysAdded);
  return sortSections();
}

namespace {
inline bool exhausted(ulong current, ulong first, ulong last) {
  // An empty run has last = first - 1 (wrapped when first is 0).
  return last + 1 == first || current > last;
}
}  // namespace

// The current record of the section at order position i, its cache loaded
// when needed; null when the section is exhausted or a read failed.
const uchar* WySort::currentInSection(ulong i) {
  Section& s = sections_[order_[i]];
  // Callers that ask for a position below active_ can take a null result as a failed read.
  if (exhausted(s.current, s.first, s.last)) return nullptr;
  if (!s.loaded || s.current < s.cacheFirst || s.current >= s.cacheFirst + s.cacheCount) {
    if (sharedSlots_) {
      // Take the next shared slot; its holder loses it.
      for (ulong k = 0; k < sectionCount_; ++k)
        if (sections_[k].loaded && sections_[k].cacheSlot == nextShared_) sections_[k].loaded = false;
      s.cacheSlot = nextShared_;
      nextShared_ = (nextShared_ + 1) % perRun_;
    }
    ulong n = s.last - s.current + 1;
    if (n > cacheSize_) n = cacheSize_;
    // The read starts at the current record, so a cache moves forward through its run and is
    // shorter near the end.
    if (readMergeFile(s.current, s.cacheSlot, n) != 0) return nullptr;
    s.cacheFirst = s.current;
    s.cacheCount = n;
    s.loaded = true;
  }
  return slot(s.cacheSlot + (s.current - s.cacheFirst));
}

int WySort::sortSections() {
  // Exhausted sections go behind the active ones.
  ulong a = 0;
  for (ulong i = 0; i < sectionCount_; ++i) {
    Section& s = sections_[order_[i]];
    if (!exhausted(s.current, s.first, s.last)) {
      ulong keep = order_[i];
      order_[i] = order_[a];
      order_[a++] = keep;
    }
  }
  active_ = a;
  // The merge order depends on all keys, even when a caller has set startKey_ for sorting within
  // groups.
  ushort saved = startKey_;
  startKey_ = 0;
  // Insertion ordering by current record.
  for (ulong i = 1; i < active_; ++i) {
    const uchar* r = currentInSection(i);
    if (r == nullptr) {
      startKey_ = saved;
      return 1;
    }
    // A copy is needed, because loading another section below may take over the slot that r points
    // to.
    std::memcpy(scratch_, r, length_);
    ulong j = i;
    while (j > 0) {
      const uchar* other = currentInSection(j - 1);
      if (other == nullptr) {
        startKey_ = saved;
        return 1;
      }
      if (compare(other, scratch_) <= 0) break;
      ulong t = order_[j];
      order_[j] = order_[j - 1];
      order_[j - 1] = t;
      --j;
    }
  }
  startKey_ = saved;
  flags_ &= static_cast<ushort>(~kKeysAdded);
  return 0;
}

int WySort::mergeNext(void** record, bool advance) {
  *record = nullptr;
  if (active_ == 0) return 0;
  if (advance) {
    Section& s0 = sections_[order_[0]];
    // The delivered record is stepped over only when the next one is wanted. Until then current
    // still names it, which startResortRange relies on.
    ++s0.current;
    if (flags_ & kKeysAdded) {
      if (sortSections() != 0) return 1;
    } else if (exhausted(s0.current, s0.first, s0.last)) {
      // The finished section moves behind the active ones but stays in order_, so a later rewind
      // can bring it back.
      ulong gone = order_[0];
      std::memmove(order_, order_ + 1, (sectionCount_ - 1) * sizeof(ulong));
      order_[sectionCount_ - 1] = gone;
      --active_;
    } else if (active_ > 1) {
      const uchar* r0 = currentInSection(0);
      if (r0 == nullptr) return 1;
      std::memcpy(scratch_, r0, length_);
      ushort saved = startKey_;
      startKey_ = 0;
      // Halving search for the first section whose record is not smaller.
      ulong lo = 1, hi = active_;
      while (lo < hi) {
        ulong mid = (lo + hi) / 2;
        const uchar* rm = currentInSection(mid);
        if (rm == nullptr) {
          startKey_ = saved;
          return 1;
        }
        if (compare(scratch_, rm) <= 0)
          hi = mid;
        else
          lo = mid + 1;
      }
      startKey_ = saved;
      // With the head at 7 and the others at 3, 5 and 9, lo ends at 3: two entries move forward
      // and the head lands at index 2. An equal record pulls hi down, so the head stays in front
      // of its equals.
      ulong moving = order_[0];
      std::memmove(order_, order_ + 1, (lo - 1) * sizeof(ulong));
      order_[lo - 1] = moving;
    }
  }
  if (active_ == 0) return 0;
  const uchar* r = currentInSection(0);
  if (r == nullptr) return 1;
  *record = const_cast<uchar*>(r);
  return 0;
}

// The end of the data is a null record with result 0, so callers have to look at both.
int WySort::getNextRecord(void** record) {
  *record = nullptr;
  if (!(flags_ & kPrepared) && prepareForGet() != 0) return 1;
  if (flags_ & kMerged) {
    // The first read after a rewind delivers the head as it stands. redeliver_ has the same effect
    // once, after a range has been read.
    bool advance = cursor_ > 0 && !redeliver_;
    redeliver_ = false;
    if (mergeNext(record, advance) != 0) return 1;
  } else if (cursor_ < total_) {
    *record = slot(cursor_);
  }
  if (*record)
    ++cursor_;
  else
    atEnd_ = true;
  return 0;
}

int WySort::getFirstRecord(void** record) {
  *record = nullptr;
  if (!(flags_ & kPrepared) && prepareForGet() != 0) return 1;
  cursor_ = 0;
  atEnd_ = false;
  redeliver_ = false;
  // Caches need no reset here: currentInSection reloads one when the current record lies outside
  // it.
  if (flags_ & kMerged) {
    for (ulong i = 0; i < sectionCount_; ++i) sections_[i].current = sections_[i].first;
    if (sortSections() != 0) return 1;
  }
  return getNextRecord(record);
}

int WySort::getSorted(void** record) { return getNextRecord(record); }

int WySort::getSortedWithCompare(void** record, ushort* shared) {
  *shared = 0;
  // Taken before getNextRecord, which moves cursor_ and may clear hasPrevious_ while it prepares
  // the first read.
  bool had = hasPrevious_ && cursor_ > 0;
  if (getNextRecord(record) != 0) return 1;
  if (*record == nullptr) return 0;
  auto* r = static_cast<uchar*>(*record);
  // Records that agree in key 0 but differ in key 1 give 1, whatever the later keys hold. Callers
  // can tell from this which group has ended.
  if (had) *shared = compareLeadingKeys(r, previous_, keyCount_);
  return keepPrevious(r);
}

// keyRecord must be laid out like a stored record, because compare reads its keys at the same
// offsets.
int WySort::getFirstRecordWithKey(const void* keyRecord, void** record) {
  *record = nullptr;
  if (!(flags_ & kPrepared) && prepareForGet() != 0) return 1;
  auto* key = static_cast<const uchar*>(keyRecord);
  ushort saved = startKey_;
  startKey_ = 0;
  redeliver_ = false;
  atEnd_ = false;
  if (!(flags_ & kMerged)) {
    // Finds the lowest slot that is not smaller than the key. For 2, 4, 4, 7 and key 4 the bounds
    // go from (0, 4) to (0, 2), (0, 1) and (1, 1), so slot 1 is returned and cursor_ becomes 2.
    ulong lo = 0, hi = total_;
    while (lo < hi) {
      ulong mid = (lo + hi) / 2;
      if (compare(slot(mid), key) < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    bool found = lo < total_ && compare(slot(lo), key) == 0;
    startKey_ = saved;
    if (!found) {
      cursor_ = lo;
      return 0;
    }
    *record = slot(lo);
    cursor_ = lo + 1;
    return keepPrevious(slot(lo));
  }
  // Merged: the first equal record of every run, one read at a time.
  bool any = false;
  ulong cursor = 0;
  for (ulong i = 0; i < sectionCount_; ++i) {
    Section& s = sections_[i];
    s.loaded = false;
    // For an empty run both bounds are equal, so the search reads nothing.
    ulong lo = s.first, hi = exhausted(s.first, s.first, s.last) ? s.first : s.last + 1;
    while (lo < hi) {
      ulong mid = lo + (hi - lo) / 2;
      if (readRecord(mid, scratch_) != 0) {
        startKey_ = saved;
        return 1;
      }
      if (compare(scratch_, key) < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo < s.first + (exhausted(s.first, s.first, s.last) ? 0 : s.last - s.first + 1)) {
      if (readRecord(lo, scratch_) != 0) {
        startKey_ = saved;
        return 1;
      }
      if (compare(scratch_, key) == 0) any = true;
    }
    s.current = lo;
    // Summed over the runs, this is the number of records that sort before the key, which is the
    // cursor position in merged order.
    cursor += lo - s.first;
  }
  startKey_ = saved;
  if (sortSections() != 0) return 1;
  cursor_ = cursor;
  if (!any) return 0;
  const uchar* r = currentInSection(0);
  if (r == nullptr) return 1;
  *record = const_cast<uchar*>(r);
  ++cursor_;
  return keepPrevious(r);
}

// Makes the caller's array the one buffer, in place of those held so far. A count of 0 still sets
// perBuffer_ to 1, because slot lookups divide by it.
void WySort::setBuf(ulong count, void* records) {
  if (flags_ & kOwnBuffers)
    for (ushort i = 0; i < bufferCount_; ++i) ramFreeC(buffers_[i]);
  flags_ &= static_cast<ushort>(~kOwnBuffers);
  buffers_[0] = static_cast<uchar*>(records);
  bufferCount_ = 1;
  perBuffer_ = count ? count : 1;
  noteLayout();
  batch_ = total_ = count;
}

int WySort::sortBuf() {
  // A repeated call sorts nothing; reSort is the way to sort the same records again.
  if (flags_ & kPrepared) return 0;
  if (doSort() != 0) return 1;
  flags_ |= kPrepared;
  return 0;
}

int WySort::reSort() {
  if (!(flags_ & kPrepared)) return prepareForGet();
  cursor_ = 0;
  atEnd_ = false;
  hasPrevious_ = false;
  redeliver_ = false;
  if (!(flags_ & kMerged)) return doSort();
  return reSortWithMerge();
}

// Reads each run into the slots from 0 on, sorts it and writes it back to its own place. That
// overwrites the section caches, so prepareForMerge must follow and mark them as not loaded.
int WySort::reSortWithMerge() {
  for (ulong r = 0; r < runs_; ++r) {
    ulong n = r + 1 == runs_ ? lastRunCount_ : perRun_;
    if (n == 0) continue;
    if (readMergeFile(r * perRun_, 0, n) != 0) return 1;
    if (n > 1 && quickSort(0, n - 1) != 0) return 1;
    if (writeMergeFile(r * perRun_, 0, n) != 0) return 1;
  }
  return prepareForMerge();
}

void WySort::startResortRange() {
  // The record delivered last opens the range: after five reads cursor_ is 5 and the range starts
  // at position 4. In a merge the head section still names that record as current, so resortStart
  // includes it.
  rangeStart_ = cursor_ ? cursor_ - 1 : 0;
  if (flags_ & kMerged)
    for (ulong i = 0; i < sectionCount_; ++i) sections_[i].resortStart = sections_[i].current;
}

void WySort::endResortRange() {
  // Unless the data has ended, the record read last opens the next group and stays outside: with
  // cursor_ at 8 the range ends at 6. With cursor_ at 1 the result wraps, and the tests on
  // rangeEnd_ + 1 then see an empty range.
  rangeEnd_ = atEnd_ ? cursor_ - 1 : cursor_ - 2;
  if (!(flags_ & kMerged)) return;
  for (ulong i = 0; i < sectionCount_; ++i) {
    Section& s = sections_[i];
    // The range of a section ends before its current record (the record
    // that opened the next group, or one not yet reached).
    if (exhausted(s.current, s.first, s.last))
      s.resortEnd = exhausted(s.first, s.first, s.last) ? s.first : s.last + 1;
    else
      s.resortEnd = s.current;
    if (s.resortEnd < s.resortStart) s.resortEnd = s.resortStart;
  }
}

int WySort::resortRange(ushort startKey, int whole) {
  // Both compare and doSortRange take the first key that counts from this member, so it has to be
  // set before either runs.
  startKey_ = startKey;
  int rc = 0;
  if (!(flags_ & kMerged)) {
    if (rangeEnd_ + 1 > rangeStart_) rc = doSortRange(rangeStart_, rangeEnd_, whole);
  } else {
    // Each section's part of the range (resortStart up to, not including,
    // resortEnd) lies within one run, so it fits the buffer memory.
    for (ulong i = 0; i < sectionCount_ && rc == 0; ++i) {
      Section& s = sections_[i];
      ulong n = s.resortEnd - s.resortStart;
      if (n < 2) continue;
      rc = readMergeFile(s.resortStart, 0, n);
      if (rc == 0) rc = doSortRange(0, n - 1, whole);
      if (rc == 0) rc = writeMergeFile(s.resortStart, 0, n);
    }
    // The sorting used the slots in which the caches lie, so every section has to read its records
    // again.
    for (ulong i = 0; i < sectionCount_; ++i) sections_[i].loaded = false;
  }
  startKey_ = 0;
  return rc;
}

int WySort::getFirstRecordInRange(void** record) {
  *record = nullptr;
  cursor_ = rangeStart_;
  if (flags_ & kMerged)
    for (ulong i = 0; i < sectionCount_; ++i) sections_[i].rangeCurrent = sections_[i].resortStart;
  return getNextRecordInRange(record);
}

int WySort::getNextRecordInRange(void** record) {
  *record = nullptr;
  // The second test catches an empty range whose wrapped rangeEnd_ would let the first one pass.
  if (cursor_ > rangeEnd_ || rangeEnd_ + 1 <= rangeStart_) return 0;
  if (!(flags_ & kMerged)) {
    *record = slot(cursor_++);
    return 0;
  }
  // A small merge over the sections' range parts, one read per record; the
  // main merge positions stay where the range ended.
  ushort saved = startKey_;
  startKey_ = 0;
  long best = -1;
  // scratch_ keeps the smallest record found so far, while previous_ receives each candidate.
  uchar* bestCopy = scratch_;
  // This call serves to allocate previous_; the bytes it copies are replaced by the first
  // candidate.
  if (previous_ == nullptr && keepPrevious(scratch_) != 0) return 1;
  for (ulong i = 0; i < sectionCount_; ++i) {
    Section& s = sections_[i];
    if (s.rangeCurrent >= s.resortEnd) continue;
    if (readRecord(s.rangeCurrent, previous_) != 0) {
      startKey_ = saved;
      return 1;
    }
    // The comparison is strict, so among equal records the section with the lowest number goes
    // first.
    if (best < 0 || compare(previous_, bestCopy) < 0) {
      std::memcpy(bestCopy, previous_, length_);
      best = static_cast<long>(i);
    }
  }
  startKey_ = saved;
  if (best < 0) return 0;
  ++sections_[best].rangeCurrent;
  ++cursor_;
  // The next plain read hands out the record that opened the next group.
  redeliver_ = true;
  // The caller gets a pointer to previous_, which the next range read in a merge overwrites, so a
  // record needed longer must be copied.
  std::memcpy(previous_, bestCopy, length_);
  hasPrevious_ = true;
  *record = previous_;
  return 0;
}
