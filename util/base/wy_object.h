// The root class of the utility library. Objects live in plain C heap
// blocks: a refused request records the out-of-memory condition once and
// the new-expression yields null without running the constructor.
#pragma once

#include <cstddef>

class WyObject {
 public:
  WyObject() = default;
  virtual ~WyObject() = default;
  // Negative when this orders before other, 0 when equal, positive after.
  virtual short compare(const WyObject* other) const;

  static void* operator new(std::size_t size) noexcept;
  static void operator delete(void* block) noexcept;
  static void* operator new(std::size_t, void* where) noexcept { return where; }
  static void operator delete(void*, void*) noexcept {}
};
