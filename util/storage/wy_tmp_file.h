// The paged temporary file: a scratch store addressed by logical byte
// offsets, seen through a two-way set-associative write-back cache of
// 2,048-byte blocks, with a space allocator (an end pointer plus a list of
// freed extents). The backing file is created only when a modified block has
// to leave the cache, so a store that fits in its cache never touches the
// disk. Offset 0 is never handed out: callers use it as a null reference.
#pragma once

#include "util/base/wy_array.h"
#include "util/base/wy_object.h"
#include "util/base/wy_string.h"
#include "util/base/wy_thread.h"
#include "util/base/wy_types.h"

// Numbered errors of the temporary storage units.
enum : ushort {
  kWyErrTmpOffset = 2780,
  kWyErrSharedRange = 2781,
  kWyErrTreeNoMarks = 2782,
  kWyErrTreeKeyPresent = 2783,
  kWyErrTreeUnitTooLong = 2784,
  kWyErrTreeTooDeep = 2785,
};

// One freed extent of a temporary file; ordered by offset.
class TmpSpace : public WyObject {
 public:
  TmpSpace(ulong off, ulong len) : offset(off), length(len) {}
  short compare(const WyObject* other) const override;

  ulong offset;
  ulong length;
};

class WyTmpFile : public WyObject {
 public:
  enum : ulong { kBlockBytes = 2048, kSetBytes = 2 * kBlockBytes, kHugePiece = 65536 };
  enum : ushort { kPathBytes = 1025 };
  // Per cache set: the blocks held in slots A and B, and the flags below.
  struct SetRecord {
    unsigned tagA;
    unsigned tagB;
    uchar flags;
  };
  enum : uchar { kModifiedA = 0x01, kModifiedB = 0x02, kRecentB = 0x04 };

  // cacheBytes below one set (4,096) is raised to one set; a set count that
  // is not a power of two is lowered to one.
  WyTmpFile(ushort cacheBytes, unsigned noLock);
  ~WyTmpFile() override;
  WyTmpFile(const WyTmpFile&) = delete;
  WyTmpFile& operator=(const WyTmpFile&) = delete;

  // New space at the logical end, 8-byte aligned and inside one block when
  // len fits in one.
  ulong getContiguousSpace(ulong len);
  // First fit from the freed extents, else space at the logical end. len
  // ~0 takes the rest of the address space.
  int tmpFindSpace(ulong len, ulong* offset);
  // Gives an extent back; len ~0 gives back everything from offset.
  void tmpFreeSpace(ulong offset, ulong len);
  int tmpRead(ulong offset, void* buffer, ulong len);
  int tmpWrite(ulong offset, const void* buffer, ulong len);
  // Reads len bytes into the start of the string's buffer and sets its
  // length to len (no terminator).
  int read(ulong offset, WyString* target, ulong len);
  int readHuge(ulong offset, void* buffer, ulong len);
  int writeHuge(ulong offset, const void* buffer, ulong len);
  // Makes the block holding offset resident: *pointer is the byte at offset
  // inside the cache, *available the bytes from there to the block's end.
  // Valid only while the block stays resident (the two most recently used
  // blocks of each set are).
  int tmpPointer(ulong offset, void** pointer, ushort* available, ushort forWrite);
  // Closes the backing file's descriptor; the next block transfer reopens
  // the file by name.
  void tmpLoseFocus();
  // Discards everything without writing back and deletes the backing file.
  void tmpTruncate(unsigned keepCache);

  // What tests and statistics look at.
  ulong logicalEnd() const { return logicalEnd_; }
  const char* backingPath() const { return path_; }
  ushort setCount() const { return sets_; }
  const WySortedArray& freeList() const { return freeList_; }

 private:
  enum Access { kRead, kWrite, kWriteWhole, kPointerRead, kPointerWrite };
  int tmpAlloc();
  int tmpWrFile(const uchar* slot, unsigned block);
  int tmpRdFile(uchar* slot, unsigned block);
  int openFile();
  // The cache slot holding block b, made resident for the given access.
  int resident(ulong block, Access access, uchar** slot);
  void coalesceFreeSpace();
  int transfer(ulong offset, void* buffer, ulong len, bool toStore);

  ushort cacheSize_;
  ushort sets_;
  unsigned highestWritten_ = 0;
  ulong logicalEnd_ = 1;
  int fd_ = -1;
  char* path_ = nullptr;
  unsigned blocksInFile_ = 0;
  SetRecord* setRecords_ = nullptr;
  uchar* cache_ = nullptr;
  WySortedArray freeList_;
  WyCriticalSection lock_;
};
