// A count-1 semaphore lock created process-shared, and the slot protocol
// that creates one on first use through a caller's pointer slot.
#pragma once

#include "util/base/os_layer.h"
#include "util/base/wy_array.h"
#include "util/base/wy_object.h"

class WySemaphore;

class WyPosixSemaphore : public WyObject {
 public:
  BosSemaphore sem{};
  WySemaphore** slot = nullptr;  // written back with 2 when destroyed
};

class WySemaphore : public WyObject {
 public:
  WySemaphore(WySemaphore** slot, WySemaphore* previous);
  ~WySemaphore() override;
  WySemaphore(const WySemaphore&) = delete;
  WySemaphore& operator=(const WySemaphore&) = delete;

  void enter() { bosSemWait(&posix.sem); }
  void leave() { bosSemPost(&posix.sem); }

  WyPosixSemaphore posix;
};

// Slot values besides a semaphore: null (none yet), being created, and
// destroyed after creation through the slot.
inline WySemaphore* const kWySemCreating = reinterpret_cast<WySemaphore*>(1);
inline WySemaphore* const kWySemDestroyed = reinterpret_cast<WySemaphore*>(2);

void wySemaphoreEnter(WySemaphore** slot);
void wySemaphoreExit(WySemaphore** slot);

// An array of semaphore objects. Its positions and count are 16-bit: an add
// that would make the count exceed 65535 fails. The lock hooks around every
// operation take no lock, so the array is no more thread-safe than WyArray.
class SemArray : public WyArray {
 public:
  int add(const WyObject* obj);
  int addAtIndex(const WyObject* obj, ushort index);
  void deleteContents();
  void deleteAtIndex(ushort index);
  void removeAtIndex(ushort index);
  ushort getCount() const { return static_cast<ushort>(count); }
  WyObject* at(ushort index) const;

  long reserved = 0;

 private:
  void GetSemaphore() const {}
  void FreeSemaphore() const {}
};

// Book-keeping of System V semaphore sets and of the semaphores handed out
// from them. Nothing allocates a set, so the table stays empty unless a host
// fills it.
class WySemaphoreInfo : public WyObject {
 public:
  static constexpr ushort kMaxSets = 16;
  struct SetRecord {
    ushort size = 0;   // semaphores in the set
    ushort inUse = 0;  // of those handed out
    int id = -1;       // the set's identifier
  };

  WySemaphoreInfo() = default;
  ~WySemaphoreInfo() override;
  WySemaphoreInfo(const WySemaphoreInfo&) = delete;
  WySemaphoreInfo& operator=(const WySemaphoreInfo&) = delete;

  // 1 when some set has a semaphore not in use.
  int availableSemaphore() const;
  void allocateSemaphore(WySemaphore*) {}
  // 0 after taking s out of the array (not deleting it); the array count
  // when s is not in it.
  ushort remove(WySemaphore* s);

  SetRecord sets[kMaxSets];
  ushort setCount = 0;
  SemArray semaphores;
};
