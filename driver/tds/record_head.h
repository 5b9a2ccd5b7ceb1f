// The leading fields shared by the three kinds of descriptor record: the
// application record (ARD, APD), the parameter record (IPD) and the result
// column (IRD). Each record holds them as its first member, so code that
// works on any record kind reads them through this member.
#pragma once

#include <cstdint>

struct DescRecordHead {
  int32_t length;       // length, precision or column size
  int32_t octetLength;  // buffer length or maximum bytes
  int16_t type;         // internal type code (ODBC concise type)
  int16_t scale;        // scale, or seconds precision for date/time and interval types
  int16_t intervalCode; // date/time or interval subcode
};
