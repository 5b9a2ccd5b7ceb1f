// A count-1 semaphore lock created process-shared, and the slot protocol
// that creates one on first use through a caller's pointer slot.
#pragma once

#include "util/base/os_layer.h"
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
