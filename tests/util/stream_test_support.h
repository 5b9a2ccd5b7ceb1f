// Helpers shared by the data-stream tests: reading a block chain back and
// pseudo-random bytes.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "util/storage/wy_data_stream.h"

inline std::string chainBytes(const WyArrayPVoid& blocks, uint64_t blockSize, uint64_t total) {
  std::string out;
  for (ulong i = 0; i < blocks.count && out.size() < total; ++i) {
    uint64_t n = total - out.size() < blockSize ? total - out.size() : blockSize;
    out.append(reinterpret_cast<const char*>(blocks.slots[i]), n);
  }
  return out;
}

inline std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// Everything a source hands out through its copy form, max bytes a call.
inline std::string drainCopy(WyDataSource& src, ulong max, int* failed = nullptr) {
  std::string out, buf(max ? max : 1, '\0');
  for (int guard = 0; guard < 1000000; ++guard) {
    ulong len = 0;
    int more = 0;
    if (src.getData(buf.data(), max, &len, &more)) {
      if (failed) *failed = 1;
      break;
    }
    out.append(buf.data(), len);
    if (!more) break;
  }
  return out;
}

// Everything a source hands out through its pointer form.
inline std::string drainPointer(WyDataSource& src, int* failed = nullptr) {
  std::string out;
  for (int guard = 0; guard < 1000000; ++guard) {
    const void* p = nullptr;
    ulong len = 0;
    int more = 0;
    if (src.getData(&p, &len, &more)) {
      if (failed) *failed = 1;
      break;
    }
    out.append(static_cast<const char*>(p), len);
    if (!more) break;
  }
  return out;
}
