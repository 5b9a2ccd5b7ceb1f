// The barrier between the exported C entry points and the driver's C++
// bodies: no exception may unwind into the application.
#pragma once

// Test hook: when set, every exported entry point calls it inside the
// barrier before its body, so a test can make an exception pass through.
extern void (*gEntryBarrierTestHook)();
