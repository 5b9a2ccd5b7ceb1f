// The least the library's units need to report failures: numbered errors and
// warnings appended to a per-thread list that callers read back. The full
// error framework (lists installed per thread, message texts) replaces this
// unit; every poster goes through these functions so only this unit changes.
#pragma once

#include <cstddef>

// Message numbers the units of this library post.
enum : unsigned long {
  kWyErrGeneral = 4,
  kWyErrSortStackFull = 2709,
  kWyErrSortTooManyKeys = 2710,
  kWyWarnTruncated = 2735,
  kWyWarnSubstituted = 2736,
  kWyErrConversion = 2737,
  kWyErrConverterTable = 2738,
  kWyErrConverterData = 2739,
  kWyErrFile = 30041,
  kWyErrMemory = 30190,
};

struct WyPostedError {
  unsigned long number;
  int warning;               // 1 for a warning, 0 for an error
  char sqlstate[6];          // explicit SQLSTATE, empty when none was given
  unsigned short sqlstateId; // the SQLSTATE's number beside it
  char appended[128];        // text appended to the message, may be empty
};

void addError(unsigned long number, const char* sqlstate = nullptr, unsigned short sqlstateId = 0,
              const char* appended = nullptr);
void addWarning(unsigned long number, const char* sqlstate = nullptr, unsigned short sqlstateId = 0);

// The calling thread's records, oldest first. The list keeps the first 64.
size_t wyPostedErrorCount();
const WyPostedError* wyPostedError(size_t i);
void wyClearPostedErrors();
