// Operating-system services for secrets: random bytes from the system's
// cryptographic generator, a zero fill the compiler may not drop, and
// keeping pages out of swap.
#pragma once

#include "util/base/wy_types.h"

// Fills n bytes from the kernel's CSPRNG; 0 on success, 1 when the
// generator could not deliver (nothing usable is left in out then).
int bosRandomBytes(void* out, ulong n);
// Zero fill that survives optimisation, for memory about to be released.
void bosSecureZero(void* p, ulong n);
// Zero fills about `bytes` of the stack below the caller: the frames of
// calls that have returned, where temporaries of a secret may remain.
void bosBurnStack(ulong bytes);
// Asks that the pages holding [p, p + n) stay in memory; 0 when granted.
// Refusal (limits, missing rights) is not an error for callers.
int bosLockMemory(const void* p, ulong n);
