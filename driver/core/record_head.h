// The leading fields shared by the three kinds of descriptor record: the
// application record (ARD, APD), the parameter record (IPD) and the result
// column (IRD). Each record holds them as its first member, so code that
// works on any record kind reads them through this member.
#pragma once

#include <atomic>
#include <cstdint>

struct DescRecordHead {
  int32_t length;       // length, precision or column size
  int32_t octetLength;  // buffer length or maximum bytes
  int16_t type;         // internal type code (ODBC concise type)
  int16_t scale;        // scale, or seconds precision for date/time and interval types
  int16_t intervalCode; // date/time or interval subcode
};

// A fresh value of a process-wide counter, taken by every change to what a
// bound fetch works out ahead (descriptor records, a row's columns): a
// stamp names one state of one object, so equal stamps mean nothing changed.
inline uint64_t NextChangeStamp() {
  static std::atomic<uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}
