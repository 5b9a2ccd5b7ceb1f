// The allocator's string and resize routines (the block allocator itself is
// in ram_alloc.h, shared with the driver).
#pragma once

#include "util/base/ram_alloc.h"
#include "util/base/wy_types.h"

// New block holding len bytes widened one to one into UTF-16 units and a 0
// unit. Null after the memory error.
ushort* ramAllocStrW(const uchar* src, ulong len);
ushort* ramAllocStrW(const uchar* src, long len);  // negative len: empty
// New block holding the low byte of each of count units and a 0 byte.
uchar* ramAllocStr(const ushort* src, ulong count);
uchar* ramAllocStr(const ushort* src, long count);  // negative count: empty
// Resizes *block to size bytes keeping its contents: 0, or 1 with the memory
// error posted and *block unchanged and still valid.
int ramResizeZ(void** block, ulong size);
// The library keeps no block sizes: always 0.
ulong ramSize(const void* block);

// Plain heap block of any size (the int-sized ramAllocC cannot ask for more
// than 2 GB); same failure rule.
void* ramAllocBig(ulong size);
