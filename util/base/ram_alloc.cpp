#include "util/base/ram_alloc.h"

#include <cstdlib>

namespace {
// Until a thread installs an error list the condition is only counted, so a
// caller can still tell that its request was refused.
thread_local unsigned long tMemoryErrors = 0;
thread_local long tRefuseAfter = -1;
// Set once at load by the error framework when it is linked in.
void (*sMemoryErrorHandler)() = nullptr;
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

namespace {
void (*sFreeHook)(const void*) = nullptr;
}  // namespace

extern "C" void ramFreeC(const void* block) {
  if (block && sFreeHook) sFreeHook(block);
  std::free(const_cast<void*>(block));
}

void ramSetFreeHook(void (*hook)(const void*)) { sFreeHook = hook; }

extern "C" void ramAddMemoryError(void) {
  ++tMemoryErrors;
  if (sMemoryErrorHandler) sMemoryErrorHandler();
}

void ramSetMemoryErrorHandler(void (*handler)()) { sMemoryErrorHandler = handler; }

extern "C" unsigned long ramMemoryErrorCount(void) { return tMemoryErrors; }

extern "C" void ramInjectFailure(long after) { tRefuseAfter = after; }

extern "C" int ramInjectedRefusal(void) {
  if (tRefuseAfter < 0) return 0;
  if (tRefuseAfter-- > 0) return 0;
  return 1;
}
