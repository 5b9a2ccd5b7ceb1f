// Handle-owned memory. Every block carries an 8-byte header in front of the
// address handed out; its first 32 bits hold the requested size. Heaps are
// named by 32-bit handles in the manner of a Windows heap API; every heap is
// served by the process allocator, so all handles are 1 and a free never
// needs to know which heap a block came from.
#pragma once

#include <cstddef>
#include <cstdint>

using HeapHandle = int32_t;

inline constexpr HeapHandle kProcessHeap = 1;
// Initial size of a connection's own heap.
inline constexpr size_t kConnectionHeapInitialSize = 50000;

HeapHandle DrvHeapCreate(uint32_t options, size_t initialSize, size_t maximumSize);
int DrvHeapDestroy(HeapHandle heap);
HeapHandle DrvProcessHeap();
// Null when memory is short or the size does not fit the 32-bit header.
void* DrvHeapAlloc(HeapHandle heap, int zeroFill, int64_t size);
// A new size of 0 or less frees the block and gives null. On success the new
// size is stored and, when asked, bytes beyond the old size are zeroed. On
// failure null is returned and the old block stays valid.
void* DrvHeapReAlloc(HeapHandle heap, int zeroFill, void* block, int64_t newSize);
int32_t DrvHeapSize(HeapHandle heap, uint32_t flags, const void* block);
int DrvHeapFree(HeapHandle heap, uint32_t flags, void* block);

// The heap that serves a handle record: a connection's own heap, the heap of
// a statement's or descriptor's connection, else (environment, attribute
// record, unknown type, null) the process heap.
HeapHandle HeapOfHandle(const void* handle);

// Zero-filled block from the handle's heap. When memory is short, driver
// message 20157 (out of memory) is noted on the handle unless it is null (or
// a record without a diagnostic list) and null is returned.
void* HandleAlloc(const void* handle, int64_t size);
// Resizes a block of the handle's heap (newSize > 0), zero-filling growth.
// On failure 20157 is noted on the handle, null is returned and the old
// block is untouched.
void* HandleReAlloc(const void* handle, void* block, int64_t newSize);
// Frees a block of the handle's heap; null is ignored.
void HandleFree(const void* handle, void* block);
