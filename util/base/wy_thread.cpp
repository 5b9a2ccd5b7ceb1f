/*
 * Provides mutex-backed sections, a table of process-wide pointer slots and a linked list of
 * per-thread records whose head sits in one of those slots. A thread calls mdsPerThreadInit first,
 * reaches its own slots by looking up its id, and ends with a matching mdsPerThreadTerm.
 * ThreadInfoLock serialises registration and release, while lookups walk the list without it,
 * pairing acquire loads with release stores. A record whose count falls to zero stays linked for
 * reuse by a later thread.
 */
#include "util/base/wy_thread.h"

#include "util/base/wy_error.h"
#include "util/base/wy_param_string.h"

WyCriticalSection::~WyCriticalSection() {
  if (disabled) return;
  if (recursive) bosMutexUnlock(&mutex);
  bosMutexDestroy(&mutex);
}

void WyCriticalSection::init(unsigned disabledFlag, WyCriticalSectionRecursion kind) {
  disabled = disabledFlag;
  recursive = kind == wyCritRecursive ? 1 : 0;
  // When the mutex cannot be created the section becomes disabled, so WyCritLock and the
  // destructor leave that mutex alone.
  if (!disabled && bosMutexInit(&mutex, recursive) != 0) disabled = 1;
}

void wyDisableStaticCriticalSections() {}

namespace {
// Builds a process-wide section when the library is loaded.
struct StaticSection : WyCriticalSection {
  StaticSection() { init(0, wyCritNormalShared); }
};
StaticSection sCritOpen, sCritCatalog, sInstallDirLock, sRegionLockListLock, sThreadInfoLock;

void* sTaskSlots[wyTaskSlotCount] = {};
void (*sTaskListDeleter)(void*) = nullptr;
}  // namespace

WyCriticalSection& CritOpen = sCritOpen;
WyCriticalSection& CritCatalog = sCritCatalog;
WyCriticalSection& InstallDirLock = sInstallDirLock;
WyCriticalSection& RegionLockListLock = sRegionLockListLock;
WyCriticalSection& ThreadInfoLock = sThreadInfoLock;

void* mdsGetPerTaskData(PerTaskData i) { return i < wyTaskSlotCount ? sTaskSlots[i] : nullptr; }
void mdsSetPerTaskData(PerTaskData i, void* p) {
  if (i < wyTaskSlotCount) sTaskSlots[i] = p;
}
void mdsSetPerTaskData(PerTaskData i, const void* p) { mdsSetPerTaskData(i, const_cast<void*>(p)); }
void** mdsGetPerTaskDataAddress(PerTaskData i) { return i < wyTaskSlotCount ? &sTaskSlots[i] : nullptr; }
int mdsPerTaskInit() { return 1; }
int mdsIsTaskInit() { return 1; }
void mdsSetPerTaskListDeleter(void (*deleter)(void*)) { sTaskListDeleter = deleter; }

void mdsPerTaskTerm() {
  if (sTaskSlots[wyTaskTermGuard] != nullptr || sTaskSlots[wyTaskIniCacheList] == nullptr) return;
  void* list = sTaskSlots[wyTaskIniCacheList];
  // Cleared before the deleter runs, so a repeated call finds null and does not delete the list
  // twice.
  sTaskSlots[wyTaskIniCacheList] = nullptr;
  if (sTaskListDeleter) sTaskListDeleter(list);
}

void WyThreadInfo::initialize(unsigned long id) {
  for (void*& s : slots) s = nullptr;
  threadId.store(id, std::memory_order_relaxed);
  // Stored last with release order: a lookup that acquires this count also sees the new id and the
  // emptied slots.
  useCount.store(1, std::memory_order_release);
}

int WyThreadInfo::isDeleted() const { return useCount.load(std::memory_order_acquire) == 0 ? 1 : 0; }

void WyThreadInfo::lockedDecrementCount() {
  WyCritLock lock(ThreadInfoLock);
  uint64_t n = useCount.load(std::memory_order_relaxed);
  // The zero test keeps an extra call from wrapping the unsigned count, which would make a free
  // record look in use.
  if (n != 0) useCount.store(n - 1, std::memory_order_release);
}

namespace {
// The list head is a plain pointer slot viewed as an atomic, so lookups can load it without the
// lock; the assertion checks that the sizes agree.
std::atomic<WyThreadInfo*>& listHead() {
  static_assert(sizeof(std::atomic<WyThreadInfo*>) == sizeof(void*));
  return *reinterpret_cast<std::atomic<WyThreadInfo*>*>(&sTaskSlots[wyTaskThreadInfoList]);
}
}  // namespace

WyThreadInfo* findThreadInfo(unsigned long id) {
  for (WyThreadInfo* t = listHead().load(std::memory_order_acquire); t; t = t->next.load(std::memory_order_acquire)) {
    // A free record still carries its former thread's id, so an id match counts only while the use
    // count is nonzero.
    if (t->useCount.load(std::memory_order_acquire) != 0 && t->threadId.load(std::memory_order_relaxed) == id)
      return t;
  }
  return nullptr;
}

WyThreadInfo* findThreadInfo() { return findThreadInfo(bosGetThreadID()); }

int mdsPerThreadInit() {
  unsigned long id = bosGetThreadID();
  WyCritLock lock(ThreadInfoLock);
  if (WyThreadInfo* t = findThreadInfo(id)) {
    // Inits nest: two calls on one thread leave a count of 2, and the record becomes free only
    // after two terms.
    t->useCount.fetch_add(1, std::memory_order_acq_rel);
    return 1;
  }
  WyThreadInfo* last = nullptr;
  for (WyThreadInfo* t = listHead().load(std::memory_order_acquire); t; t = t->next.load(std::memory_order_acquire)) {
    if (t->useCount.load(std::memory_order_acquire) == 0) {
      t->initialize(id);
      return 1;
    }
    last = t;
  }
  WyThreadInfo* t = new WyThreadInfo;
  if (t == nullptr) return 0;
  // Filled in before linking, since unlocked lookups can reach the record as soon as the release
  // store below runs.
  t->initialize(id);
  if (last == nullptr)
    listHead().store(t, std::memory_order_release);
  else
    last->next.store(t, std::memory_order_release);
  return 1;
}

void mdsDeleteThreadInfoList() {
  WyCritLock lock(ThreadInfoLock);
  WyThreadInfo* t = listHead().exchange(nullptr, std::memory_order_acq_rel);
  while (t) {
    WyThreadInfo* next = t->next.load(std::memory_order_relaxed);
    delete t;
    t = next;
  }
}

void mdsPerThreadTerm() {
  WyCritLock lock(ThreadInfoLock);
  if (WyThreadInfo* t = findThreadInfo(bosGetThreadID())) {
    uint64_t n = t->useCount.load(std::memory_order_relaxed);
    if (n != 0) t->useCount.store(n - 1, std::memory_order_release);
  }
}

void* mdsGetPerThreadData(PerThreadData i) {
  WyThreadInfo* t = findThreadInfo();
  return t && i < wyThreadSlotCount ? t->slots[i] : nullptr;
}

void** mdsGetPerThreadDataAddress(PerThreadData i) {
  WyThreadInfo* t = findThreadInfo();
  return t && i < wyThreadSlotCount ? &t->slots[i] : nullptr;
}

void mdsSetPerThreadData(PerThreadData i, void* p) {
  // Without a record for the calling thread, or with i out of range, the value is silently
  // dropped.
  if (void** slot = mdsGetPerThreadDataAddress(i)) *slot = p;
}

uint64_t bosGetThreadID() { return bosThreadSelf(); }
uint64_t UtlThreadGetId() { return bosThreadSelf(); }
int bosCreateThread(void*, unsigned, void*, void*, unsigned, unsigned long*) { return 1; }
void bosYieldThread(unsigned) {}
int UtlThreadCreate(void* (*start)(void*), void* arg, unsigned long* id) { return bosThreadStart(start, arg, id); }
void UtlThreadExit(void* result) { bosThreadExit(result); }

int UtlThreadCreateFail(long code) {
  if (code == 0) return 0;
  WyError* e = addError(kWyErrThreadCreate);
  e->setSqlState(HY000_UTF16STRING, 60);
  if (code == -1) {
    *e << WyMessageText(kWyMsgThreadNoResources).units();
    return 1;
  }
  WyParamStringW reason;
  WyMessageText text(kWyMsgThreadCreateCode);
  // If the message cannot be built, the bare code is posted instead, so the error still carries
  // the number.
  if (reason.initialize(text.units()) == 0 && reason.setParam(static_cast<long>(code)) == 0) {
    *e << reason.buffer;
  } else {
    *e << code;
  }
  return 1;
}
