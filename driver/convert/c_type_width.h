// The width of an application buffer of a C type, and the one writer of a
// converted fixed-size value into an application buffer: whatever a
// descriptor record says, no conversion writes more (or other) bytes than
// the width of the C type it converts to.
#pragma once

#include <cstdint>

// Bytes of an application buffer of the C type (a driver code: date, time,
// timestamp and intervals by their ODBC 2 numbers, or their ODBC 3 ones):
// the structure's size for a fixed-size type, bufferLength for character,
// binary and any type without a fixed size.
int64_t CTypeWidth(int16_t cType, int64_t bufferLength);
bool IsFixedWidthCType(int16_t cType);

// Writes a converted value of size bytes into target when cType is a
// fixed-size type of exactly that width; otherwise nothing is written and
// kMsgValueWidthMismatch is returned. A null target writes nothing.
uint16_t PutFixedValue(void* target, int16_t cType, const void* value, int64_t size);
