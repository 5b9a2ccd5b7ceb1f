/*
 * Serves sized memory blocks from the C allocator and ties them to driver handles. The DrvHeap
 * functions store each block's size in a hidden header, which later resizes and size queries read
 * back. The Handle functions sit on top: they pick a heap through HeapOfHandle, ask for zeroed
 * memory and post a diagnostic on the handle when an allocation fails. The heap argument is passed
 * along but does not affect where memory comes from.
 */
#include "driver/core/heap.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver/core/diagnostics.h"
#include "driver/core/handle_types.h"
#include "driver/core/handles.h"

namespace {

constexpr int64_t kHeaderBytes = 8;

// Steps back from the address handed out to the one malloc returned, so it is valid only for
// blocks that came from DrvHeapAlloc or DrvHeapReAlloc.
int32_t* HeaderOf(const void* block) {
  return reinterpret_cast<int32_t*>(static_cast<uint8_t*>(const_cast<void*>(block)) - kHeaderBytes);
}

void NoteOutOfMemory(const void* handle) {
  if (HandleHasDiagnostics(handle)) PostDiagMessage(const_cast<void*>(handle), kMsgOutOfMemory);
}

}  // namespace

HeapHandle DrvHeapCreate(uint32_t, size_t, size_t) { return kProcessHeap; }

int DrvHeapDestroy(HeapHandle) { return 1; }

HeapHandle DrvProcessHeap() { return kProcessHeap; }

void* DrvHeapAlloc(HeapHandle, int zeroFill, int64_t size) {
  // Size 0 passes and yields a non-null block holding just the header.
  if (size < 0 || size > INT32_MAX) return nullptr;
  void* raw = zeroFill ? std::calloc(1, static_cast<size_t>(size + kHeaderBytes))
                       : std::malloc(static_cast<size_t>(size + kHeaderBytes));
  if (raw == nullptr) return nullptr;
  *static_cast<int32_t*>(raw) = static_cast<int32_t>(size);
  return static_cast<uint8_t*>(raw) + kHeaderBytes;
}

void* DrvHeapReAlloc(HeapHandle heap, int zeroFill, void* block, int64_t newSize) {
  if (block == nullptr) return newSize > 0 ? DrvHeapAlloc(heap, zeroFill, newSize) : nullptr;
  if (newSize <= 0) {
    DrvHeapFree(heap, 0, block);
    return nullptr;
  }
  if (newSize > INT32_MAX) return nullptr;
  // Read before realloc, which may move the block and overwrites nothing in the header itself; the
  // old size is needed below. Growing from 100 to 160 zeroes bytes 100 to 159.
  int32_t oldSize = *HeaderOf(block);
  void* raw = std::realloc(HeaderOf(block), static_cast<size_t>(newSize + kHeaderBytes));
  if (raw == nullptr) return nullptr;
  *static_cast<int32_t*>(raw) = static_cast<int32_t>(newSize);
  uint8_t* data = static_cast<uint8_t*>(raw) + kHeaderBytes;
  if (zeroFill && newSize > oldSize)
    std::memset(data + oldSize, 0, static_cast<size_t>(newSize - oldSize));
  return data;
}

int32_t DrvHeapSize(HeapHandle, uint32_t, const void* block) {
  return block == nullptr ? 0 : *HeaderOf(block);
}

int DrvHeapFree(HeapHandle, uint32_t, void* block) {
  if (block != nullptr) std::free(HeaderOf(block));
  return 1;
}

HeapHandle HeapOfHandle(const void* handle) {
  switch (HandleTypeOf(handle)) {
    case kHandleConnection:
      return static_cast<const ConnectionHandle*>(handle)->heap;
    case kHandleStatement:
    case kHandleImplParamDescriptor:
    case kHandleImplRowDescriptor:
    case kHandleAppDescriptor: {
      const ConnectionHandle* connection = OwningConnection(handle);
      return connection != nullptr ? connection->heap : kProcessHeap;
    }
    default:
      return kProcessHeap;
  }
}

void* HandleAlloc(const void* handle, int64_t size) {
  void* block = DrvHeapAlloc(HeapOfHandle(handle), 1, size);
  if (block == nullptr) NoteOutOfMemory(handle);
  return block;
}

void* HandleReAlloc(const void* handle, void* block, int64_t newSize) {
  // Unlike DrvHeapReAlloc, a size of 0 or less leaves the block allocated and posts nothing.
  if (newSize <= 0) return nullptr;
  HeapHandle heap = HeapOfHandle(handle);
  if (block == nullptr) return HandleAlloc(handle, newSize);
  void* resized = DrvHeapReAlloc(heap, 1, block, newSize);
  if (resized != nullptr) return resized;
  // The heap could not resize: copy into a fresh block instead.
  void* fresh = DrvHeapAlloc(heap, 1, newSize);
  if (fresh == nullptr) {
    NoteOutOfMemory(handle);
    return nullptr;
  }
  // Copies the smaller of the two sizes; any remainder is already zero from the allocation.
  int64_t keep = DrvHeapSize(heap, 0, block);
  if (keep > newSize) keep = newSize;
  std::memcpy(fresh, block, static_cast<size_t>(keep));
  DrvHeapFree(heap, 0, block);
  return fresh;
}

void HandleFree(const void* handle, void* block) {
  if (block != nullptr) DrvHeapFree(HeapOfHandle(handle), 0, block);
}
