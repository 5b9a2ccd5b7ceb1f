// Trace files: created or truncated for writing by the owner only, never
// through a symbolic link and never anything but a regular file. An
// existing file is taken only when it is the caller's own, readable by
// nobody else and has no second name.
#pragma once

#include "util/base/wy_types.h"

// The descriptor, or -1 with the system error number in *err.
int bosTraceFileOpen(const uchar* path, int* err);
// Writes all len bytes: 0, or the system error number.
int bosTraceFileWrite(int fd, const void* data, ulong len);
void bosTraceFileClose(int fd);
