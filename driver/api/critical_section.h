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
