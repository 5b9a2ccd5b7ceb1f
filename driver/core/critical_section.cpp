/*
 * Wraps a recursive POSIX mutex so that callers get an error number back in place of undefined
 * behaviour on a null section; CritSecInit must succeed before the other calls.
 */
#include "driver/core/critical_section.h"

#include <cerrno>

int CritSecInit(CriticalSection* cs) {
  if (cs == nullptr) return EINVAL;
  int rc = pthread_mutexattr_init(&cs->attributes);
  if (rc != 0) return rc;
  rc = pthread_mutexattr_settype(&cs->attributes, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutex_init(&cs->mutex, &cs->attributes);
  // Reached after a failure of either step above, so a failed init leaves no attribute object
  // behind.
  if (rc != 0) pthread_mutexattr_destroy(&cs->attributes);
  return rc;
}

int CritSecEnter(CriticalSection* cs) {
  if (cs == nullptr) return EINVAL;
  return pthread_mutex_lock(&cs->mutex);
}

int CritSecTryEnter(CriticalSection* cs) {
  if (cs == nullptr) return EINVAL;
  return pthread_mutex_trylock(&cs->mutex);
}

int CritSecLeave(CriticalSection* cs) {
  if (cs == nullptr) return EINVAL;
  return pthread_mutex_unlock(&cs->mutex);
}

int CritSecDelete(CriticalSection* cs) {
  if (cs == nullptr) return EINVAL;
  int rc = pthread_mutex_destroy(&cs->mutex);
  // The attribute object stays alive as long as its mutex could not be destroyed.
  if (rc != 0) return rc;
  return pthread_mutexattr_destroy(&cs->attributes);
}
