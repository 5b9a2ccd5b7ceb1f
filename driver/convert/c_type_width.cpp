/*
 * One table of fixed C type widths serves both to size application buffers and to guard writes
 * into them. The width lookup, the fixed-size test and the writer all consult it, with 0 meaning
 * no fixed size, so a type added there changes all three together.
 */
#include "driver/convert/c_type_width.h"

#include <sql.h>
#include <sqlext.h>

#include <cstring>

#include "driver/messages/message_numbers.h"

namespace {

// 0 for a type without a fixed size.
int64_t FixedWidth(int16_t cType) {
  switch (cType) {
    case SQL_C_BIT: case SQL_C_TINYINT: case SQL_C_STINYINT: case SQL_C_UTINYINT: return 1;
    case SQL_C_SHORT: case SQL_C_SSHORT: case SQL_C_USHORT: return 2;
    case SQL_C_LONG: case SQL_C_SLONG: case SQL_C_ULONG: case SQL_C_FLOAT: return 4;
    case SQL_C_DOUBLE: case SQL_C_SBIGINT: case SQL_C_UBIGINT: case -5: return 8;
    case SQL_C_DATE: case SQL_C_TYPE_DATE: return sizeof(SQL_DATE_STRUCT);
    case SQL_C_TIME: case SQL_C_TYPE_TIME: return sizeof(SQL_TIME_STRUCT);
    case SQL_C_TIMESTAMP: case SQL_C_TYPE_TIMESTAMP: return sizeof(SQL_TIMESTAMP_STRUCT);
    case SQL_C_GUID: return sizeof(SQLGUID);
    case SQL_C_NUMERIC: return sizeof(SQL_NUMERIC_STRUCT);
    default:
      // Intervals: the driver's codes 13-25 and ODBC's 101-113.
      if ((cType >= 13 && cType <= 25) || (cType >= SQL_C_INTERVAL_YEAR && cType <= SQL_C_INTERVAL_MINUTE_TO_SECOND))
        return sizeof(SQL_INTERVAL_STRUCT);
      return 0;
  }
}

}  // namespace

int64_t CTypeWidth(int16_t cType, int64_t bufferLength) {
  const int64_t fixed = FixedWidth(cType);
  return fixed != 0 ? fixed : bufferLength;
}

bool IsFixedWidthCType(int16_t cType) { return FixedWidth(cType) != 0; }

// The size must match exactly: for SQL_C_SLONG 4 bytes are copied, while 8 are refused. These
// checks come before the target is looked at, so a null target still reports a mismatch.
uint16_t PutFixedValue(void* target, int16_t cType, const void* value, int64_t size) {
  const int64_t width = FixedWidth(cType);
  if (width == 0 || size != width || value == nullptr) return kMsgValueWidthMismatch;
  if (target != nullptr) std::memcpy(target, value, static_cast<size_t>(width));
  return 0;
}
