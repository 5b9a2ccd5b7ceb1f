/*
 * Fills buffers with kernel random bytes, wipes memory and used stack, and pins pages.
 */
#include "util/base/os_layer_secure.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <sys/random.h>

int bosRandomBytes(void* out, ulong n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Wipes just the bytes delivered before the failure, from out up to p.
      explicit_bzero(out, static_cast<size_t>(p - static_cast<unsigned char*>(out)));
      return 1;
    }
    p += got;
    n -= static_cast<ulong>(got);
  }
  return 0;
}

void bosSecureZero(void* p, ulong n) {
  if (p != nullptr && n > 0) explicit_bzero(p, n);
}

__attribute__((noinline)) void bosBurnStack(ulong bytes) {
  unsigned char area[4096];
  explicit_bzero(area, sizeof area);
  // Each level clears another 4096 bytes further down: 10000 takes three frames, with 5904 and
  // then 1808 left.
  if (bytes > sizeof area) bosBurnStack(bytes - sizeof area);
  // Keeps the frame (and the recursion out of a tail call).
  __asm__ __volatile__("" : : "r"(area) : "memory");
}

int bosLockMemory(const void* p, ulong n) { return mlock(p, n) == 0 ? 0 : 1; }
