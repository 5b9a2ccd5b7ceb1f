/*
 * Keeps each container as one heap block, a header followed directly by its data, so growing it
 * may move the whole block. A byte buffer is therefore passed as a pointer to the caller's
 * pointer, while for an element array the caller must take over the pointer SetElement returns.
 * Byte edits go through Reserve first and change the used length last; elements are addressed from
 * 1, with the count bounding the search for an empty slot. No function here locks a container, so
 * calls that change the same one must not overlap.
 */
#include "driver/core/growable_buffers.h"

#include <cstring>
#include <vector>

#include "driver/core/heap.h"

namespace {

int32_t WideLength(const void* source) {
  const SQLWCHAR* text = static_cast<const SQLWCHAR*>(source);
  int32_t units = 0;
  while (text[units] != 0) ++units;
  return units * 2;
}

// Whole grow-by steps that cover a shortfall (a grow-by of 0 covers it exactly).
int64_t GrowthFor(int64_t shortfall, uint16_t growBy) {
  if (growBy == 0) return shortfall;
  // With a grow-by of 64 a shortfall of 100 gives 2 steps, 128 bytes; an exact multiple gets a
  // spare step, so 128 gives 192.
  return (shortfall / growBy + 1) * static_cast<int64_t>(growBy);
}

// Makes room for `extra` more bytes; 0 or -1 (buffer unchanged).
int Reserve(const void* handle, ByteBuffer** buffer, int64_t extra) {
  ByteBuffer* b = *buffer;
  int64_t free = static_cast<int64_t>(b->capacity) - b->used;
  if (free >= extra) return 0;
  // Capacity 100, used 90, extra 30 and grow-by 16: 10 bytes are free, the shortfall of 20 takes 2
  // steps, and the new capacity is 132.
  int64_t newCapacity = b->capacity + GrowthFor(extra - free, b->growBy);
  // Header and data together must stay within INT32_MAX, which also keeps the cast to the 32-bit
  // capacity below exact.
  if (newCapacity > INT32_MAX - static_cast<int64_t>(sizeof(ByteBuffer))) return -1;
  auto* grown = static_cast<ByteBuffer*>(
      HandleReAlloc(handle, b, static_cast<int64_t>(sizeof(ByteBuffer)) + newCapacity));
  if (grown == nullptr) return -1;
  grown->capacity = static_cast<int32_t>(newCapacity);
  *buffer = grown;
  return 0;
}

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

int NewByteBuffer(const void* handle, ByteBuffer** out, int32_t capacity, uint16_t growBy) {
  if (out == nullptr || capacity < 0) return -1;
  auto* b = static_cast<ByteBuffer*>(
      HandleAlloc(handle, static_cast<int64_t>(sizeof(ByteBuffer)) + capacity));
  if (b == nullptr) return -1;
  b->capacity = capacity;
  b->used = 0;
  b->growBy = growBy;
  *out = b;
  return 0;
}

void FreeByteBuffer(const void* handle, ByteBuffer** buffer) {
  if (buffer == nullptr || *buffer == nullptr) return;
  HandleFree(handle, *buffer);
  *buffer = nullptr;
}

int AppendBytes(const void* handle, ByteBuffer** buffer, const void* source, int32_t length,
                int wide) {
  if (buffer == nullptr || *buffer == nullptr) return -1;
  // This length is itself negative (-3), so it has to be resolved before the check that rejects
  // negative lengths.
  if (length == kNulTerminatedWide) {
    length = WideLength(source);
    wide = 1;
  }
  if (length < 0) return -1;
  // Drops an odd last byte, so that 7 bytes append as 3 whole units.
  if (wide) length &= ~1;
  if (length == 0) return 0;
  // The source must not point into this buffer, because Reserve may move the block before the copy
  // is made; ReplaceBytes takes its own copy first and so allows it.
  if (source == nullptr || Reserve(handle, buffer, length) != 0) return -1;
  ByteBuffer* b = *buffer;
  std::memcpy(b->data + b->used, source, static_cast<size_t>(length));
  b->used += length;
  return 0;
}

int AppendRepeatedChar(const void* handle, ByteBuffer** buffer, SQLWCHAR unit, int32_t count) {
  if (buffer == nullptr || *buffer == nullptr || count < 0) return -1;
  int64_t bytes = static_cast<int64_t>(count) * 2;
  if (bytes == 0) return 0;
  if (Reserve(handle, buffer, bytes) != 0) return -1;
  ByteBuffer* b = *buffer;
  // Copied bytewise because earlier appends may have left the used length odd, and the target
  // address is then not aligned for a 16-bit unit.
  for (int32_t i = 0; i < count; ++i) std::memcpy(b->data + b->used + 2 * i, &unit, 2);
  b->used += static_cast<int32_t>(bytes);
  return 0;
}

int ReplaceBytes(const void* handle, ByteBuffer** buffer, int32_t offset, int32_t oldLength,
                 const void* source, int32_t newLength, int wide) {
  if (buffer == nullptr || *buffer == nullptr) return -1;
  if (newLength == kNulTerminatedWide) {
    newLength = WideLength(source);
    wide = 1;
  }
  if (wide) newLength &= ~1;
  ByteBuffer* b = *buffer;
  // The sum is formed in 64 bits so that a large offset plus length cannot wrap round and pass the
  // check. An offset equal to the used length is accepted, which makes an insert there an append.
  if (offset < 0 || oldLength < 0 || newLength < 0 ||
      static_cast<int64_t>(offset) + oldLength > b->used)
    return -1;
  if (newLength > 0 && source == nullptr) return -1;
  // The source may lie inside the buffer itself: take a copy before moving.
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(source),
                            static_cast<const uint8_t*>(source) + (newLength > 0 ? newLength : 0));
  if (newLength > oldLength && Reserve(handle, buffer, newLength - oldLength) != 0) return -1;
  // Reserve may have replaced the block, so the pointer taken above is stale from here on.
  b = *buffer;
  // With 10 bytes used, replacing 3 bytes at offset 2 by 5 leaves a tail of 5, which moves from
  // offset 5 to 7; the used length becomes 12. The ranges can overlap, hence memmove.
  int32_t tail = b->used - offset - oldLength;
  if (tail > 0 && newLength != oldLength)
    std::memmove(b->data + offset + newLength, b->data + offset + oldLength,
                 static_cast<size_t>(tail));
  if (newLength > 0) std::memcpy(b->data + offset, copy.data(), static_cast<size_t>(newLength));
  b->used += newLength - oldLength;
  return 0;
}

ElementArray* NewElementArray(const void* handle, uint16_t capacity, uint16_t growBy,
                              uint16_t elementSize) {
  if (elementSize == 0) return nullptr;
  auto* a = static_cast<ElementArray*>(HandleAlloc(
      handle, static_cast<int64_t>(sizeof(ElementArray)) +
                  static_cast<int64_t>(capacity) * elementSize));
  if (a == nullptr) return nullptr;
  a->capacity = capacity;
  a->count = 0;
  a->growBy = growBy;
  a->elementSize = elementSize;
  return a;
}

void FreeElementArray(const void* handle, ElementArray** array) {
  if (array == nullptr || *array == nullptr) return;
  HandleFree(handle, *array);
  *array = nullptr;
}

ElementArray* SetElement(const void* handle, ElementArray* array, int index, const void* source) {
  if (array == nullptr || index < 1 || source == nullptr) return nullptr;
  if (index > array->capacity) {
    // Index 5 with a grow-by of 4 gives 8 slots. A grow-by of 0 would give index - 1, so the next
    // line raises it to the index itself.
    int64_t newCapacity = static_cast<int64_t>(index) + array->growBy - 1;
    if (newCapacity < index) newCapacity = index;
    // Capacity and count are 16-bit fields, so an index above 65535 fails here with the array
    // untouched.
    if (newCapacity > UINT16_MAX) return nullptr;
    auto* grown = static_cast<ElementArray*>(HandleReAlloc(
        handle, array, static_cast<int64_t>(sizeof(ElementArray)) +
                           newCapacity * array->elementSize));
    if (grown == nullptr) return nullptr;
    array = grown;
    array->capacity = static_cast<uint16_t>(newCapacity);
  }
  std::memcpy(array->elements + static_cast<size_t>(index - 1) * array->elementSize, source,
              array->elementSize);
  if (array->count < index) array->count = static_cast<uint16_t>(index);
  return array;
}

ElementArray* ClearElement(const void*, ElementArray* array, int index) {
  if (array == nullptr || index < 1 || index > array->capacity) return array;
  std::memset(array->elements + static_cast<size_t>(index - 1) * array->elementSize, 0,
              array->elementSize);
  // The count drops by one only, even if the slot before is empty too: with 3 slots, clearing 2
  // and then 3 leaves a count of 2, and FirstEmptySlot then returns 2.
  if (index == array->count) --array->count;
  return array;
}

void GetElement(const ElementArray* array, void* destination, int index) {
  if (array == nullptr || destination == nullptr || index < 1 || index > array->capacity) return;
  std::memcpy(destination,
              array->elements + static_cast<size_t>(index - 1) * array->elementSize,
              array->elementSize);
}

// The bound is the capacity, not the count, so a slot not yet filled also has an address. The
// pointer is good only until SetElement grows the array.
void* ElementAt(ElementArray* array, int index) {
  if (array == nullptr || index < 1 || index > array->capacity) return nullptr;
  return array->elements + static_cast<size_t>(index - 1) * array->elementSize;
}

const void* ElementAt(const ElementArray* array, int index) {
  return ElementAt(const_cast<ElementArray*>(array), index);
}

int FirstEmptySlot(const ElementArray* array) {
  if (array == nullptr) return 1;
  for (int i = 1; i <= array->count; ++i) {
    const uint8_t* slot = array->elements + static_cast<size_t>(i - 1) * array->elementSize;
    if (AllZero(slot, array->elementSize)) return i;
  }
  // This may be one past the capacity; SetElement grows the array when given such an index.
  return array->count + 1;
}
