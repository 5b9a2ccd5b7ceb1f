// The portable file layer: opens by mode bits (well-known configuration
// names resolved against the home directory and their environment
// overrides, temporary files, advisory locks), reads and writes at offsets,
// attributes, renames and deletes, path building, the search for a file
// along directory lists, and system error numbers mapped to the library's
// numbered errors. Paths are 8-bit texts of at most 1023 bytes; each UTF-16
// form converts its path to UTF-8 (failing, never substituting) and calls
// the 8-bit form. A descriptor of -1 stands for no file.
#pragma once

#include "util/base/wy_types.h"

enum : unsigned {
  kBosCreate = 0x0001,
  kBosReadWrite = 0x0002,
  kBosCreateMissing = 0x0004,
  kBosHomeRelative = 0x0008,
  kBosSearchPath = 0x0010,
  kBosExclusive = 0x0020,
  kBosTempName = 0x0040,
  kBosTempNameReserved = 0x0080,
  kBosResolveOnly = 0x0100,
  kBosWellKnown = 0x0200,
  kBosNoReadLock = 0x0400,
  kBosReadLock = 0x0800,
  kBosWriteLock = 0x1000,
  kBosTruncate = 0x2000,
  kBosAppend = 0x4000,
};

// Attribute codes of bosfattr.
enum : ushort {
  kBosAttrWritableFile = 1,
  kBosAttrReadOnlyFile = 5,
  kBosAttrDirectory = 2,
  kBosAttrMissing = 8,
  kBosAttrUnknown = 16,
  kBosAttrOther = 32,
};

// Search bits of bosLocateFile.
enum : ushort {
  kBosLocPath = 0x01,
  kBosLocHome = 0x02,
  kBosLocWy = 0x04,
  kBosLocLibraries = 0x08,
  kBosLocCurrent = 0x10,
  kBosLocInstall = 0x20,
};

// path is in-out (1024 bytes): it receives the resolved path, or the
// generated temporary name. 0 with *fd set, or 1 with *fd = -1.
ushort bosFileOpen(uchar* path, unsigned mode, int* fd);
ushort bosFileOpen(const ushort* path, unsigned mode, int* fd);
ushort bosFileClose(int fd);

ushort bosFileRead(int fd, long offset, void* buf, ulong size, ulong* count);
ushort bosFileWrite(int fd, long offset, const void* data, ulong len);
ushort bosFileWrite(int fd, long offset, const ushort* text, ulong len, int asUTF8);
long bosFileSeek(int fd, long offset, ushort whence);
ushort bosFileSize(int fd, long len);
ushort bosFileSize(const ushort* path, long* size);
ushort bosFileTruncate(int fd, ulong len);
ushort bosFileTruncate(const uchar* path, ulong len);

ushort bosfattr(const uchar* path);
int bosexist(const uchar* path);
int bosexist(const ushort* path);
int bosftest(const uchar* path);
ushort bosFileDateSize(const uchar* path, unsigned* mtime, ulong* size);
ushort bosFileDateSize(const ushort* path, unsigned* mtime, ulong* size);
ushort bosFileDelete(const uchar* path);
ushort bosFileDelete(const ushort* path);
ushort bosrname(const uchar* from, const uchar* to);
ushort bosrname(const ushort* from, const ushort* to);
// The file's permission bits; 0 and *mode, or 1.
ushort bosFileMode(const uchar* path, unsigned* mode);
ushort bosFileSetMode(int fd, unsigned mode);
// Files are written (rewritten, replaced, made beside another) only
// through os_layer_place's bosEditFile.

// What tells a changed file: modification time (seconds and nanoseconds),
// size and file identity.
struct BosFileStamp {
  unsigned mtime = 0;
  long mtimeNs = 0;
  unsigned long long size = 0;
  unsigned long long inode = 0;
  unsigned long long device = 0;
  bool operator==(const BosFileStamp&) const = default;
};
ushort bosFileStampOf(const uchar* path, BosFileStamp* stamp);
// The same of an open file: 0, else the system error number.
int bosFileStampOf(int fd, BosFileStamp* stamp);
// The path with links and "." / ".." steps resolved when the file exists;
// otherwise unchanged. 1024-byte buffer.
void bosCanonicalPath(uchar* path);

void bosfpath(uchar* path, int);
void bosgtcwd(uchar* buf, ushort withSlash);
ushort bosstcwd(const uchar* path, ushort);
void bosmpath(uchar* path);
void boshpath(uchar* name);
void bospath(uchar* path, const uchar* dir, const uchar* name, const uchar* defaultExt);
void bospath(ushort* path, const ushort* dir, const ushort* name, const ushort* defaultExt);
ushort bosParseName(uchar* path, uchar* base, uchar* ext, unsigned report);
ushort bosParseName(ushort* path, ushort* base, ushort* ext, unsigned report);
uchar* appendPath(uchar* list, const uchar* dir);

ushort bosLocateFile(uchar* found, const uchar* name, ushort where);
// The library search: as bosLocateFile, but never the current directory
// (a relative name alone is not accepted), no empty, relative or "."
// entries, no dir/../name candidate, and no environment when the process
// runs with raised rights (the install directory then only when the program
// set it itself).
ushort bosLocateLibrary(uchar* found, const uchar* name, ushort where);

void bosMapError(unsigned err, const uchar* path);
void bosMapError(unsigned err, const ushort* path);

// Conversions for the UTF-16 forms, bounded by 1024-byte buffers.
// UTF-16 to ISO-8859-1: bytes written, -1 (error posted) when a character
// has no ISO-8859-1 form.
long wyGetANSIStrFromUTF16Str(const ushort* text, uchar* out);
long wyGetUTF16StrFromANSIStr(const uchar* text, ushort* out, unsigned units);
long wyGetUTF16StrFromANSIStr(const uchar* text, ushort* out);
long wyGetUTF8StrFromUTF16Str(const ushort* text, uchar* out);
// A UTF-16 path in the file system's encoding (UTF-8): 0, or 1 with the
// error posted when it does not convert or exceeds 1023 bytes.
int wyPathFromUTF16(const ushort* text, uchar* out);
