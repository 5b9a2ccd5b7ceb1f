// The allocator of the utility library and of the code-page helpers the
// driver shares with it: plain C heap blocks, no header, and one routine
// that records an out-of-memory condition after every refused request.
#pragma once

extern "C" {

// A zero-filled block of `size` bytes (1 byte when size is 0). A negative
// size is a request the heap refuses. Null after ramAddMemoryError.
void* ramAllocC(int size);
// Releases a block from ramAllocC; null is allowed.
void ramFreeC(const void* block);
// Records an out-of-memory condition for the calling thread. Called once
// after every refused heap request.
void ramAddMemoryError(void);
// Number of out-of-memory conditions recorded on the calling thread.
unsigned long ramMemoryErrorCount(void);

// Test hook: after `after` more granted requests, refuse the next heap
// request of the calling thread once (-1 turns it off, the default).
void ramInjectFailure(long after);
// 1 when the injected refusal is due now (consumes it); the library's other
// allocation routines ask this before going to the heap.
int ramInjectedRefusal(void);

}  // extern "C"

// Called after every recorded out-of-memory condition; the utility
// library's error framework installs itself here when it is loaded.
void ramSetMemoryErrorHandler(void (*handler)());
// Test hook: called with every block just before ramFreeC frees it (null
// turns it off).
void ramSetFreeHook(void (*hook)(const void*));
