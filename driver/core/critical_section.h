// Recursive mutexes used for every lock of the driver.
#pragma once

#include <pthread.h>

// A POSIX mutex of the recursive kind together with its attribute object: the
// thread that holds it may enter again and must leave as often as it entered.
struct CriticalSection {
  pthread_mutex_t mutex;
  pthread_mutexattr_t attributes;
};

// Each returns 0 or a POSIX error number; a null section gives EINVAL (22).
int CritSecInit(CriticalSection* cs);
int CritSecEnter(CriticalSection* cs);
// EBUSY (16) at once when another thread holds the section.
int CritSecTryEnter(CriticalSection* cs);
int CritSecLeave(CriticalSection* cs);
// Destroys the mutex and, when that worked, the attribute object.
int CritSecDelete(CriticalSection* cs);

// Holds a section from construction to the end of the scope. Release()
// leaves it early (the destructor then does nothing); a null section, or
// take == false, holds nothing.
class SectionLock {
 public:
  explicit SectionLock(CriticalSection* cs, bool take = true) : cs_(take ? cs : nullptr) {
    if (cs_ != nullptr) CritSecEnter(cs_);
  }
  ~SectionLock() { Release(); }
  SectionLock(const SectionLock&) = delete;
  SectionLock& operator=(const SectionLock&) = delete;
  void Release() {
    if (cs_ != nullptr) CritSecLeave(cs_);
    cs_ = nullptr;
  }
  bool Held() const { return cs_ != nullptr; }

 private:
  CriticalSection* cs_;
};

// Tries a section without waiting; holds it to the end of the scope when
// the try succeeded.
class SectionTryLock {
 public:
  explicit SectionTryLock(CriticalSection* cs) : cs_(CritSecTryEnter(cs) == 0 ? cs : nullptr) {}
  ~SectionTryLock() { Release(); }
  SectionTryLock(const SectionTryLock&) = delete;
  SectionTryLock& operator=(const SectionTryLock&) = delete;
  void Release() {
    if (cs_ != nullptr) CritSecLeave(cs_);
    cs_ = nullptr;
  }
  bool Held() const { return cs_ != nullptr; }

 private:
  CriticalSection* cs_;
};
