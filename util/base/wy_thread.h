// Locks, the per-process pointer slots and the per-thread records of the
// utility library, and its small thread functions.
#pragma once

#include <atomic>

#include "util/base/os_layer.h"
#include "util/base/wy_object.h"
#include "util/base/wy_types.h"

enum WyCriticalSectionRecursion : unsigned { wyCritRecursive = 0, wyCritNormal = 1, wyCritNormalShared = 2 };

// A process-local mutex. Users lock and unlock `mutex` directly (through
// WyCritLock) and skip both when `disabled` is set.
class WyCriticalSection : public WyObject {
 public:
  WyCriticalSection() = default;
  ~WyCriticalSection() override;
  WyCriticalSection(const WyCriticalSection&) = delete;
  WyCriticalSection& operator=(const WyCriticalSection&) = delete;
  void init(unsigned disabled, WyCriticalSectionRecursion kind);

  unsigned disabled = 1;  // until init: never locks
  unsigned recursive = 0;
  BosMutex mutex{};
};

// Holds a section for one scope; nothing when the section is disabled.
class WyCritLock {
 public:
  explicit WyCritLock(WyCriticalSection& cs) : cs_(cs) {
    if (!cs_.disabled) bosMutexLock(&cs_.mutex);
  }
  ~WyCritLock() {
    if (!cs_.disabled) bosMutexUnlock(&cs_.mutex);
  }
  WyCritLock(const WyCritLock&) = delete;
  WyCritLock& operator=(const WyCritLock&) = delete;

 private:
  WyCriticalSection& cs_;
};

void wyDisableStaticCriticalSections();

// The process-wide sections.
extern WyCriticalSection& CritOpen;
extern WyCriticalSection& CritCatalog;
extern WyCriticalSection& InstallDirLock;
extern WyCriticalSection& RegionLockListLock;
extern WyCriticalSection& ThreadInfoLock;

enum PerTaskData : unsigned {
  wyTaskDBLibInits = 1,
  wyTaskPageCache = 4,
  wyTaskTermGuard = 9,
  wyTaskIniCacheList = 12,
  wyTaskThreadInfoList = 13,
  wyTaskSlotCount = 18,
};

void* mdsGetPerTaskData(PerTaskData i);
void mdsSetPerTaskData(PerTaskData i, void* p);
void mdsSetPerTaskData(PerTaskData i, const void* p);
void** mdsGetPerTaskDataAddress(PerTaskData i);
int mdsPerTaskInit();
int mdsIsTaskInit();
// Deletes the profile cache list of slot 12; its deleter is installed by
// the profile layer (none: the slot is only cleared).
void mdsPerTaskTerm();
void mdsSetPerTaskListDeleter(void (*deleter)(void*));

enum PerThreadData : unsigned { wyThreadErrorList = 0, wyThreadSlotCount = 6 };

class WyThreadInfo : public WyObject {
 public:
  void initialize(unsigned long id);
  int isDeleted() const;
  void lockedDecrementCount();

  // Look-ups walk the list without the lock while registration appends and
  // reuses records under it, so the fields they read are atomic.
  std::atomic<WyThreadInfo*> next{nullptr};
  std::atomic<uint64_t> threadId{0};
  void* slots[wyThreadSlotCount] = {};  // the owning thread's alone
  std::atomic<uint64_t> useCount{0};
};

int mdsPerThreadInit();
void mdsPerThreadTerm();
// Deletes every per-thread record and empties the list; for a library
// unloaded while the process goes on (no thread may use the records then).
void mdsDeleteThreadInfoList();
WyThreadInfo* findThreadInfo(unsigned long id);
WyThreadInfo* findThreadInfo();
void* mdsGetPerThreadData(PerThreadData i);
void** mdsGetPerThreadDataAddress(PerThreadData i);
void mdsSetPerThreadData(PerThreadData i, void* p);

uint64_t bosGetThreadID();
uint64_t UtlThreadGetId();
int bosCreateThread(void*, unsigned, void*, void*, unsigned, unsigned long*);
void bosYieldThread(unsigned);
int UtlThreadCreate(void* (*start)(void*), void* arg, unsigned long* id);
[[noreturn]] void UtlThreadExit(void* result);
// 0 when code is 0; else posts error 2810 (HY000) with the reason and
// returns 1.
int UtlThreadCreateFail(long code);
