// The two growable containers the whole driver uses: a byte buffer for
// requests and login records, and a 1-based array of fixed-size elements.
// Both live in the heap of the handle they are made for; when memory runs out
// 20157 is noted on that handle and the container keeps what it held.
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <cstdint>

// Length value meaning "NUL-terminated UTF-16 source".
inline constexpr int32_t kNulTerminatedWide = -3;

struct ByteBuffer {
  int32_t capacity;  // bytes
  int32_t used;      // bytes
  uint16_t growBy;   // bytes per growth step
  uint8_t data[];
};

// 0, or -1 with *out untouched.
int NewByteBuffer(const void* handle, ByteBuffer** out, int32_t capacity, uint16_t growBy);
void FreeByteBuffer(const void* handle, ByteBuffer** buffer);
// Appends length bytes (kNulTerminatedWide: a NUL-terminated UTF-16 source,
// without its terminator). With wide set the source is copied as UTF-16
// units (length / 2 of them). *buffer may move. 0 or -1.
int AppendBytes(const void* handle, ByteBuffer** buffer, const void* source, int32_t length,
                int wide);
int AppendRepeatedChar(const void* handle, ByteBuffer** buffer, SQLWCHAR unit, int32_t count);
// Replaces oldLength bytes at offset by newLength bytes of source (the bytes
// behind move); oldLength 0 inserts. A range outside the used bytes gives -1.
int ReplaceBytes(const void* handle, ByteBuffer** buffer, int32_t offset, int32_t oldLength,
                 const void* source, int32_t newLength, int wide);

// An element whose bytes are all zero is an empty slot. The count is the
// highest slot filled, less trailing slots cleared from the end.
struct ElementArray {
  uint16_t capacity;
  uint16_t count;
  uint16_t growBy;
  uint16_t elementSize;
  alignas(8) uint8_t elements[];
};

// Null on failure.
ElementArray* NewElementArray(const void* handle, uint16_t capacity, uint16_t growBy,
                              uint16_t elementSize);
void FreeElementArray(const void* handle, ElementArray** array);
// Copies elementSize bytes of source into slot index (1-based), growing the
// array to index + growBy - 1 slots when needed. Returns the array, possibly
// moved; null on failure, the old array then unchanged and still valid.
ElementArray* SetElement(const void* handle, ElementArray* array, int index, const void* source);
// Zeroes slot index; clearing the last slot lowers the count by one.
ElementArray* ClearElement(const void* handle, ElementArray* array, int index);
// Copies slot index out; the caller checks the index against the count.
void GetElement(const ElementArray* array, void* destination, int index);
// Address of slot index (1-based) within the capacity, else null.
void* ElementAt(ElementArray* array, int index);
const void* ElementAt(const ElementArray* array, int index);
// First all-zero slot from 1 upward, else count + 1.
int FirstEmptySlot(const ElementArray* array);
