/*
 * Creates a semaphore when a slot is first entered, keeps it there for later enter and exit calls,
 * and manages arrays of such objects. A slot holds null, one of two marker values or a real
 * pointer, so it is tested with isReal before it is used as a semaphore. Each enter that gets
 * through needs an exit on the same slot to let the next one in.
 */
#include "util/base/wy_semaphore.h"

#include "util/base/wy_error.h"

namespace {
bool isReal(const WySemaphore* s) { return s != nullptr && s != kWySemCreating && s != kWySemDestroyed; }
}  // namespace

WySemaphore::WySemaphore(WySemaphore** slot, WySemaphore* previous) {
  // The count starts at 1, so the first enter passes and the next one waits for a leave.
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

// ---- SemArray ----

int SemArray::add(const WyObject* obj) { return addAtIndex(obj, static_cast<ushort>(count)); }

int SemArray::addAtIndex(const WyObject* obj, ushort index) {
  GetSemaphore();
  int rc = 1;
  // An index equal to count appends. Refusing at 65535 keeps the count within the 16 bits that
  // getCount returns.
  if (count < 0xFFFF && index <= count)
    rc = WyArray::addAtIndex(obj, index);
  else
    addError(kWyErrGeneral);
  FreeSemaphore();
  return rc;
}

void SemArray::deleteContents() {
  GetSemaphore();
  WyArray::deleteContents();
  FreeSemaphore();
}

void SemArray::deleteAtIndex(ushort index) {
  GetSemaphore();
  WyArray::deleteAtIndex(index);
  FreeSemaphore();
}

void SemArray::removeAtIndex(ushort index) {
  GetSemaphore();
  WyArray::removeAtIndex(index);
  FreeSemaphore();
}

WyObject* SemArray::at(ushort index) const {
  GetSemaphore();
  WyObject* o = index < count ? slots[index] : nullptr;
  FreeSemaphore();
  return o;
}

// ---- WySemaphoreInfo ----

WySemaphoreInfo::~WySemaphoreInfo() {
  for (ushort i = 0; i < setCount && i < kMaxSets; ++i)
    if (sets[i].id >= 0) bosSysVSemRemove(sets[i].id);
  // Working from the end means that a removal never shifts an entry still to be visited. The
  // object is deleted here because removeAtIndex only takes it out.
  for (ushort i = semaphores.getCount(); i > 0; --i) {
    delete static_cast<WySemaphore*>(semaphores.at(static_cast<ushort>(i - 1)));
    semaphores.removeAtIndex(static_cast<ushort>(i - 1));
  }
}

int WySemaphoreInfo::availableSemaphore() const {
  for (ushort i = 0; i < setCount && i < kMaxSets; ++i)
    if (sets[i].inUse < sets[i].size) return 1;
  return 0;
}

ushort WySemaphoreInfo::remove(WySemaphore* s) {
  for (ushort i = 0; i < semaphores.getCount(); ++i) {
    if (semaphores.at(i) == s) {
      semaphores.removeAtIndex(i);
      return 0;
    }
  }
  return semaphores.getCount();
}
