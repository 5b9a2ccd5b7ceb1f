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
int bosFileWrite(int fd, uint64_t offset, const void* data, size_t len);
