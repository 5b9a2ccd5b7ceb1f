/*
 * Gives out malloc blocks and builds the string copies and the new and delete of WyObject on them.
 * A refused request calls ramAddMemoryError once and is reported by null, or by 1 from ramResizeZ.
 */
#include "util/base/ram.h"

#include <climits>
#include <cstdlib>

#include "util/base/wy_object.h"

short WyObject::compare(const WyObject*) const { return 0; }

// Being noexcept, it may return null; the new expression then skips the constructor and yields
// null, which callers must check.
void* WyObject::operator new(std::size_t size) noexcept { return ramAllocBig(size); }

void WyObject::operator delete(void* block) noexcept { ramFreeC(block); }

void* ramAllocBig(ulong size) {
  if (ramInjectedRefusal()) {
    ramAddMemoryError();
    return nullptr;
  }
  // malloc(0) may return null, which would look like a refusal.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) ramAddMemoryError();
  return block;
}

ushort* ramAllocStrW(const uchar* src, ulong len) {
  // 2·len + 2 must fit: larger lengths cannot be asked for.
  if (len > (ULONG_MAX - 2) / 2) {
    ramAddMemoryError();
    return nullptr;
  }
  auto* out = static_cast<ushort*>(ramAllocBig(2 * len + 2));
  if (out == nullptr) return nullptr;
  for (ulong i = 0; i < len; ++i) out[i] = src[i];
  out[len] = 0;
  return out;
}

ushort* ramAllocStrW(const uchar* src, long len) { return ramAllocStrW(src, static_cast<ulong>(len < 0 ? 0 : len)); }

uchar* ramAllocStr(const ushort* src, ulong count) {
  // count + 1 would wrap to 0 here.
  if (count == ULONG_MAX) {
    ramAddMemoryError();
    return nullptr;
  }
  auto* out = static_cast<uchar*>(ramAllocBig(count + 1));
  if (out == nullptr) return nullptr;
  // The high byte is dropped: 0x0141 becomes 0x41.
  for (ulong i = 0; i < count; ++i) out[i] = static_cast<uchar>(src[i] & 0xFF);
  out[count] = 0;
  return out;
}

uchar* ramAllocStr(const ushort* src, long count) { return ramAllocStr(src, static_cast<ulong>(count < 0 ? 0 : count)); }

int ramResizeZ(void** block, ulong size) {
  // The contents are kept as they are: the library does not know the old
  // size, so it cannot tell which bytes are new.
  void* moved = ramInjectedRefusal() ? nullptr : std::realloc(*block, size == 0 ? 1 : size);
  // realloc leaves the old block valid when it fails, so *block is not touched.
  if (moved == nullptr) {
    ramAddMemoryError();
    return 1;
  }
  *block = moved;
  return 0;
}

ulong ramSize(const void*) { return 0; }
