/*
 * Copies bytes, reverses their order and reads or writes numbers at addresses of any alignment.
 * The plain readers share one template that relies on the host being little-endian, while the
 * big-endian pair builds its values by shifts and works on any host.
 */
#include "driver/tds/byte_order.h"

#include <algorithm>
#include <cstring>

void ReverseCopy(void* dst, const void* src, size_t count) {
  if (count == 0) return;
  // Moving first and reversing in place lets the two ranges overlap: 01 02 03 becomes 03 02 01
  // even when dst is src.
  memmove(dst, src, count);
  auto* d = static_cast<uint8_t*>(dst);
  std::reverse(d, d + count);
}

void CopyReversed(void* dst, const void* src, size_t count) { ReverseCopy(dst, src, count); }

void SwapByteOrder16(void* dst, const void* src, size_t units) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  for (size_t i = 0; i < units; ++i) {
    // Both bytes are read before either is written, so a buffer can be swapped onto itself.
    uint8_t lo = s[2 * i], hi = s[2 * i + 1];
    d[2 * i] = hi;
    d[2 * i + 1] = lo;
  }
}

void CopyWideChars(SQLWCHAR* dst, const SQLWCHAR* src, int64_t count) {
  for (int64_t i = 0; i < count; ++i) dst[i] = src[i];
}

namespace {
template <typename T>
T LoadLittle(const void* p) {
  // The driver runs on little-endian hosts only, so a plain copy suffices.
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace

float ReadFloat4(const void* p) { return LoadLittle<float>(p); }
int64_t ReadInt8(const void* p) { return LoadLittle<int64_t>(p); }
uint64_t ReadUInt8(const void* p) { return LoadLittle<uint64_t>(p); }
double ReadFloat8(const void* p) { return LoadLittle<double>(p); }
uint16_t ReadUInt2(const void* p) { return LoadLittle<uint16_t>(p); }
uint32_t ReadUInt4(const void* p) { return LoadLittle<uint32_t>(p); }

uint16_t ReadUInt2BigEndian(const void* p) {
  // Bytes 12 34 (hex) give 0x1234.
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

void WriteUInt2BigEndian(void* p, uint16_t value) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(value >> 8);
  b[1] = static_cast<uint8_t>(value & 0xFF);
}

// Takes the source first, unlike memmove, and returns 1 whatever the count.
int CopyBytes(const void* src, void* dst, size_t count) {
  if (count != 0) memmove(dst, src, count);
  return 1;
}
