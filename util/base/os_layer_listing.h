// Listings (subdirectories, mounted file systems, files matching a pattern),
// the quote-aware logical line reader, and byte-range locks that exclude
// other threads of the process as well as other processes.
#pragma once

#include "util/base/wy_types.h"

// Each listing takes a cursor the caller sets to null and passes on every
// call; the function allocates it on the first call and frees and resets it
// when the list ends (then the name is empty). 1 when it cannot be made.
int bosGetDirectoryNames(void** cursor, uchar* name);
int bosGetFileSystems(void** cursor, uchar* dir);
// pattern is in-out (1024 bytes): the shell pattern on the first call, then
// each call's file name. Matched with glob(3), never through a shell; at
// most 4095 bytes of names are kept.
int bosFindFiles(uchar** cursor, uchar* pattern);

// Reads the logical line at text[*pos] into line (max + 1 bytes): *len is
// its length, -1 at the end of the text, -2 when cut to max (then *pos
// stays).
void bosgetbl(const uchar* text, ushort* pos, uchar* line, ushort max, short* len);

// Locks (unlock 0) or releases [start, start+length) (length 0: to the end)
// of the file fd for the calling thread. 0, or 1 with the error posted.
int bosRegionLock(int fd, ushort unlock, long start, ulong length);
