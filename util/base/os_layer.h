// The operating-system calls of the utility library's units, kept in one
// place so that a Windows build replaces only this unit.
#pragma once

#include <cstddef>
#include <cstdint>

// Environment value or null.
const char* bosGetEnv(const char* name);

// Creates a new, empty temporary file readable and writable by the owner
// only, in WY_TMPDIR when set, else TMPDIR, else /tmp, under an unpredictable
// name. Returns its descriptor, or -1 with an error posted. The path goes to
// pathOut (at least 1 byte).
int bosTempFileCreate(char* pathOut, size_t pathSize);
// Closes the descriptor and removes the file.
void bosTempFileRemove(int fd, const char* path);
// Reads exactly size bytes at offset: 0, or 1 with an error posted (a short
// read is a failure, never stale data).
int bosFileReadExact(int fd, uint64_t offset, void* buf, size_t size);
// Writes exactly len bytes at offset: 0, or 1 with an error posted.
int bosFileWriteAll(int fd, uint64_t offset, const void* data, size_t len);
// Reads up to size bytes at offset without moving the file position: 0 with
// *got (fewer only at the end of the file), or 1 with *got 0 and the system
// error posted.
int bosFileReadAt(int fd, uint64_t offset, void* buf, size_t size, size_t* got);

// Threads, mutexes and semaphores. The objects are opaque storage so that
// callers need no system header; each must be initialised before use.
struct BosMutex {
  alignas(16) unsigned char storage[64];
};
struct BosSemaphore {
  alignas(16) unsigned char storage[64];
};
// recursive: 1 for a mutex one thread may take again. 0, or 1 on failure.
int bosMutexInit(BosMutex* m, int recursive);
void bosMutexDestroy(BosMutex* m);
void bosMutexLock(BosMutex* m);
void bosMutexUnlock(BosMutex* m);
// A process-shared semaphore with the given count. 0, or 1 on failure.
int bosSemInit(BosSemaphore* s, unsigned count);
void bosSemDestroy(BosSemaphore* s);
void bosSemWait(BosSemaphore* s);
void bosSemPost(BosSemaphore* s);
// Removes a System V semaphore set.
void bosSysVSemRemove(int id);
// The calling thread's id.
uint64_t bosThreadSelf();
// Starts a thread running start(arg) with default attributes: 0 and its id
// in *id, or the thread library's error number.
int bosThreadStart(void* (*start)(void*), void* arg, unsigned long* id);
[[noreturn]] void bosThreadExit(void* result);
// Overwrites n bytes with zeros in a way the compiler keeps.
void bosWipe(void* p, size_t n);
