#include "util/base/wy_semaphore.h"

namespace {
bool isReal(const WySemaphore* s) { return s != nullptr && s != kWySemCreating && s != kWySemDestroyed; }
}  // namespace

WySemaphore::WySemaphore(WySemaphore** slot, WySemaphore* previous) {
  bosSemInit(&posix.sem, 1);
  if (slot != nullptr && previous == kWySemDestroyed) posix.slot = slot;
}

WySemaphore::~WySemaphore() {
  bosSemDestroy(&posix.sem);
  if (posix.slot) *posix.slot = kWySemDestroyed;
}

void wySemaphoreEnter(WySemaphore** slot) {
  WySemaphore* old = *slot;
  if (old == nullptr || old == kWySemDestroyed) {
    *slot = kWySemCreating;
    // A failed allocation leaves the creation marker: later calls on the
    // slot neither create nor wait.
    if (auto* s = new WySemaphore(slot, old)) *slot = s;
  }
  if (isReal(*slot)) (*slot)->enter();
}

void wySemaphoreExit(WySemaphore** slot) {
  if (isReal(*slot)) (*slot)->leave();
}
