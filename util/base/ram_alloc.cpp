#include "util/base/ram_alloc.h"

#include <cstdlib>

namespace {
// Until a thread installs an error list the condition is only counted, so a
// caller can still tell that its request was refused.
thread_local unsigned long tMemoryErrors = 0;
thread_local long tRefuseAfter = -1;
}  // namespace

extern "C" void* ramAllocC(int size) {
  if (size < 0) {
    ramAddMemoryError();
    return nullptr;
  }
  if (ramInjectedRefusal()) {
    ramAddMemoryError();
    return nullptr;
  }
  void* block = std::calloc(size == 0 ? 1 : static_cast<size_t>(size), 1);
  if (block == nullptr) ramAddMemoryError();
  return block;
}

extern "C" void ramFreeC(const void* block) { std::free(const_cast<void*>(block)); }

extern "C" void ramAddMemoryError(void) { ++tMemoryErrors; }

extern "C" unsigned long ramMemoryErrorCount(void) { return tMemoryErrors; }

extern "C" void ramInjectFailure(long after) { tRefuseAfter = after; }

extern "C" int ramInjectedRefusal(void) {
  if (tRefuseAfter < 0) return 0;
  if (tRefuseAfter-- > 0) return 0;
  return 1;
}
