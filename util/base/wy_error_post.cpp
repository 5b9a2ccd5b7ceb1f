/*
 * Keeps the errors and warnings a thread posts in a fixed thread-local array, so posting needs no
 * lock and no allocation. The add functions fill a record through one helper, and callers walk the
 * records by index.
 */
#include "util/base/wy_error_post.h"

#include <cstring>

namespace {
constexpr size_t kKept = 64;
thread_local WyPostedError tRecords[kKept];
thread_local size_t tCount = 0;

void post(unsigned long number, int warning, const char* sqlstate, unsigned short id, const char* appended) {
  if (tCount >= kKept) return;
  WyPostedError& r = tRecords[tCount++];
  r.number = number;
  r.warning = warning;
  r.sqlstate[0] = 0;
  if (sqlstate) {
    // strncpy adds no terminator when it fills its count, so the last byte is set by hand.
    std::strncpy(r.sqlstate, sqlstate, sizeof r.sqlstate - 1);
    r.sqlstate[sizeof r.sqlstate - 1] = 0;
  }
  r.sqlstateId = id;
  r.appended[0] = 0;
  if (appended) {
    std::strncpy(r.appended, appended, sizeof r.appended - 1);
    r.appended[sizeof r.appended - 1] = 0;
  }
}
}  // namespace

void addError(unsigned long number, const char* sqlstate, unsigned short sqlstateId, const char* appended) {
  post(number, 0, sqlstate, sqlstateId, appended);
}

void addWarning(unsigned long number, const char* sqlstate, unsigned short sqlstateId) {
  post(number, 1, sqlstate, sqlstateId, nullptr);
}

size_t wyPostedErrorCount() { return tCount; }
const WyPostedError* wyPostedError(size_t i) { return i < tCount ? &tRecords[i] : nullptr; }
// Only the count is reset, so later posts overwrite the old records.
void wyClearPostedErrors() { tCount = 0; }
