/*
 * Keeps scratch data at byte offsets in a block cache and spills blocks to a temporary file when a
 * cache set is full. Reads, writes and pointer requests go through tmpAlloc and then resident,
 * which finds the block's slot or evicts one, using tmpWrFile and tmpRdFile. Space is separate
 * bookkeeping in logicalEnd_ and the sorted free list, though writes past the end raise
 * logicalEnd_ too. The private helpers take no lock themselves and rely on their caller holding
 * it.
 */
#include "util/storage/wy_tmp_file.h"

#include <cstring>

#include "util/base/os_layer.h"
#include "util/base/os_layer_files.h"
#include "util/base/ram.h"
#include "util/base/wy_error.h"

namespace {
constexpr ulong kAllOnes = ~0UL;
constexpr ulong kBlockShift = 11;
// Freed extents shorter than this are not worth a record.
constexpr ulong kSmallestKept = 256;
constexpr ulong kMaxBlock = 0xFFFFFFFFUL;

// The set count for a cache size: at least one set, a power of two, so
// that the set index can be a mask.
ushort setsFor(ushort cacheBytes) {
  // 30000 bytes hold 7 sets and give 4. The largest ushort, 65535, holds 15 and gives 8, whose
  // 32768 bytes still fit cacheSize_.
  ulong sets = cacheBytes / WyTmpFile::kSetBytes;
  if (sets == 0) return 1;
  ulong p = 1;
  while (p * 2 <= sets) p *= 2;
  return static_cast<ushort>(p);
}

// Moves len bytes at offset in pieces of at most kHugePiece through io.
template <class Byte, class Io>
int inPieces(ulong offset, Byte* p, ulong len, Io io) {
  while (len > 0) {
    ulong piece = len < WyTmpFile::kHugePiece ? len : WyTmpFile::kHugePiece;
    if (io(offset, p, piece) != 0) return 1;
    offset += piece;
    p += piece;
    len -= piece;
  }
  return 0;
}
}  // namespace

short TmpSpace::compare(const WyObject* other) const {
  ulong o = static_cast<const TmpSpace*>(other)->offset;
  return offset < o ? -1 : (offset > o ? 1 : 0);
}

WyTmpFile::WyTmpFile(ushort cacheBytes, unsigned noLock)
    : sets_(setsFor(cacheBytes)) {
  cacheSize_ = static_cast<ushort>(sets_ * kSetBytes);
  // The list frees its TmpSpace objects on removal, so tmpFreeSpace deletes one itself only when
  // add fails.
  freeList_.flags |= WyArray::kOwnsElements;
  lock_.init(noLock, wyCritNormal);
}

WyTmpFile::~WyTmpFile() { tmpTruncate(0); }

int WyTmpFile::tmpAlloc() {
  if (cache_ == nullptr) {
    cache_ = static_cast<uchar*>(ramAllocBig(cacheSize_));
    if (cache_ == nullptr) return 1;
  }
  if (setRecords_ == nullptr) {
    setRecords_ = static_cast<SetRecord*>(ramAllocC(static_cast<int>(sets_ * sizeof(SetRecord))));
    if (setRecords_ == nullptr) return 1;
  }
  return 0;
}

int WyTmpFile::openFile() {
  if (fd_ >= 0) return 0;
  if (path_ == nullptr) {
    path_ = static_cast<char*>(ramAllocC(kPathBytes));
    if (path_ == nullptr) return 1;
    if (bosFileOpen(reinterpret_cast<uchar*>(path_), kBosTempName | kBosReadWrite, &fd_) != 0) {
      // A non-null path_ tells tmpRdFile and tmpTruncate that a file exists, so a failed creation
      // has to clear it again.
      ramFreeC(path_);
      path_ = nullptr;
      fd_ = -1;
      return 1;
    }
    return 0;
  }
  // Reopened by name after tmpLoseFocus.
  if (bosFileOpen(reinterpret_cast<uchar*>(path_), kBosReadWrite, &fd_) != 0) {
    fd_ = -1;
    return 1;
  }
  return 0;
}

int WyTmpFile::tmpWrFile(const uchar* slot, unsigned block) {
  if (openFile() != 0) return 1;
  // Widened before the shift: block 2097152 starts at 4294967296, which 32 bits cannot hold.
  if (bosFileWrite(fd_, static_cast<long>(static_cast<ulong>(block) << kBlockShift), slot, kBlockBytes) != 0)
    return 1;
  if (block > highestWritten_) highestWritten_ = block;
  if (block + 1UL > blocksInFile_) blocksInFile_ = block + 1;
  return 0;
}

int WyTmpFile::tmpRdFile(uchar* slot, unsigned block) {
  // Space never written to the file: the slot keeps what it held.
  if (path_ == nullptr || block > highestWritten_) return 0;
  if (openFile() != 0) return 1;
  // Every block up to the highest written lies whole in the file, so a
  // short read is a failure of the file, never a hole.
  return bosFileReadExact(fd_, static_cast<uint64_t>(block) << kBlockShift, slot, kBlockBytes) != 0 ? 1 : 0;
}

int WyTmpFile::resident(ulong block, Access access, uchar** slot) {
  if (block > kMaxBlock) {
    addError(kWyErrTmpOffset);
    return 1;
  }
  unsigned b = static_cast<unsigned>(block);
  // sets_ is a power of two, so the mask picks the set. With 4 sets, blocks 1, 5 and 9 compete for
  // the two slots of set 1.
  unsigned s = b & (sets_ - 1U);
  SetRecord& r = setRecords_[s];
  uchar* slotA = cache_ + static_cast<ulong>(s) * kSetBytes;
  uchar* slotB = slotA + kBlockBytes;
  // A write pointer marks the block modified at once, because a later store through it cannot be
  // seen here.
  bool modify = access == kWrite || access == kWriteWhole || access == kPointerWrite;
  if (r.tagA == b) {
    r.flags = static_cast<uchar>(r.flags & ~kRecentB);
    if (modify) r.flags |= kModifiedA;
    *slot = slotA;
    return 0;
  }
  if (r.tagB == b) {
    r.flags |= kRecentB;
    if (modify) r.flags |= kModifiedB;
    *slot = slotB;
    return 0;
  }
  // Miss: the less recently used slot makes room, written back first when
  // modified. A failed write-back leaves the victim as it was.
  bool victimA = (r.flags & kRecentB) != 0;
  uchar* victim = victimA ? slotA : slotB;
  uchar modBit = victimA ? kModifiedA : kModifiedB;
  unsigned& tag = victimA ? r.tagA : r.tagB;
  // Write-back comes before the read and the new tag. Once it succeeds the old block is clean, so
  // a read that fails afterwards loses nothing.
  if ((r.flags & modBit) && tmpWrFile(victim, tag) != 0) return 1;
  r.flags = static_cast<uchar>(r.flags & ~modBit);
  // A write that covers the whole block skips the file read, as the old bytes are about to be
  // overwritten.
  if (access != kWriteWhole) {
    // Read aside first, so that a failed read leaves the victim's block
    // resident and intact.
    uchar incoming[kBlockBytes];
    if (tmpRdFile(incoming, b) != 0) return 1;
    // Same test as in tmpRdFile: for a block the file does not hold, incoming was not filled and
    // must not be copied.
    if (path_ != nullptr && b <= highestWritten_) std::memcpy(victim, incoming, kBlockBytes);
  }
  tag = b;
  if (victimA)
    r.flags = static_cast<uchar>(r.flags & ~kRecentB);
  else
    r.flags |= kRecentB;
  if (modify) r.flags |= modBit;
  *slot = victim;
  return 0;
}

int WyTmpFile::transfer(ulong offset, void* buffer, ulong len, bool toStore) {
  WyCritLock hold(lock_);
  if (tmpAlloc() != 0) return 1;
  if (len == 0) return 0;
  if (offset + len < offset) {
    addError(kWyErrTmpOffset);
    return 1;
  }
  uchar* p = static_cast<uchar*>(buffer);
  ulong at = offset;
  ulong remaining = len;
  while (remaining > 0) {
    ulong within = at & (kBlockBytes - 1);
    ulong piece = kBlockBytes - within;
    if (piece > remaining) piece = remaining;
    uchar* slot = nullptr;
    // Writing 4000 bytes at 3000 stores 1096 bytes in block 1, 2048 in block 2 and 856 in block 3.
    // Block 2 is the one whole write and is not read first.
    Access access = toStore ? (piece == kBlockBytes ? kWriteWhole : kWrite) : kRead;
    if (resident(at >> kBlockShift, access, &slot) != 0) return 1;
    if (toStore) {
      std::memcpy(slot + within, p, piece);
      if (at + piece > logicalEnd_) logicalEnd_ = at + piece;
    } else {
      std::memcpy(p, slot + within, piece);
    }
    p += piece;
    at += piece;
    remaining -= piece;
  }
  return 0;
}

int WyTmpFile::tmpRead(ulong offset, void* buffer, ulong len) { return transfer(offset, buffer, len, false); }

int WyTmpFile::tmpWrite(ulong offset, const void* buffer, ulong len) {
  return transfer(offset, const_cast<void*>(buffer), len, true);
}

int WyTmpFile::read(ulong offset, WyString* target, ulong len) {
  if (target->buffer == nullptr || target->capacity < target->length + len + 1) {
    if (target->resize(target->length + len + 1) != 0) return 1;
  }
  if (tmpRead(offset, target->buffer, len) != 0) return 1;
  target->length = len;
  return 0;
}

// The lock is taken anew for each piece, so another thread can get in between the pieces of one
// transfer.
int WyTmpFile::readHuge(ulong offset, void* buffer, ulong len) {
  return inPieces(offset, static_cast<uchar*>(buffer), len,
                  [this](ulong at, uchar* p, ulong n) { return tmpRead(at, p, n); });
}

int WyTmpFile::writeHuge(ulong offset, const void* buffer, ulong len) {
  return inPieces(offset, static_cast<const uchar*>(buffer), len,
                  [this](ulong at, const uchar* p, ulong n) { return tmpWrite(at, p, n); });
}

int WyTmpFile::tmpPointer(ulong offset, void** pointer, ushort* available, ushort forWrite) {
  WyCritLock hold(lock_);
  if (tmpAlloc() != 0) return 1;
  uchar* slot = nullptr;
  if (resident(offset >> kBlockShift, forWrite ? kPointerWrite : kPointerRead, &slot) != 0) return 1;
  ulong within = offset & (kBlockBytes - 1);
  *pointer = slot + within;
  *available = static_cast<ushort>(kBlockBytes - within);
  return 0;
}

ulong WyTmpFile::getContiguousSpace(ulong len) {
  WyCritLock hold(lock_);
  ulong r = (logicalEnd_ + 7) & ~7UL;
  // With the end at 2000, a request for 100 finds 48 bytes left in the block, so it starts at 2048
  // and the end becomes 2148. A length over one block starts on a block boundary.
  if (kBlockBytes - (r & (kBlockBytes - 1)) < len) r = (r + kBlockBytes - 1) & ~(kBlockBytes - 1);
  logicalEnd_ = r + len;
  return r;
}

int WyTmpFile::tmpFindSpace(ulong len, ulong* offset) {
  WyCritLock hold(lock_);
  if (tmpAlloc() != 0) return 1;
  // Taking the rest leaves the end at the top value until tmpFreeSpace, called with the same
  // length, sets it back.
  if (len == kAllOnes) {
    *offset = logicalEnd_;
    logicalEnd_ = kAllOnes;
    return 0;
  }
  for (ulong i = 0; i < freeList_.count; ++i) {
    auto* space = static_cast<TmpSpace*>(freeList_.slots[i]);
    if (space->length < len) continue;
    *offset = space->offset;
    // From an extent of 1000 bytes, a request for 700 leaves 300 in the list, while one for 800
    // removes the extent because 200 is under kSmallestKept. The advanced offset stays inside the
    // old extent, so the list remains sorted.
    if (space->length - len >= kSmallestKept) {
      space->offset += len;
      space->length -= len;
    } else {
      freeList_.deleteAtIndex(i);
    }
    return 0;
  }
  *offset = logicalEnd_;
  logicalEnd_ += len;
  return 0;
}

void WyTmpFile::tmpFreeSpace(ulong offset, ulong len) {
  WyCritLock hold(lock_);
  // Space that touches the end is returned by lowering the end, whatever its size. The
  // kSmallestKept limit applies to extents further in.
  if (len == kAllOnes || offset + len == logicalEnd_) {
    logicalEnd_ = offset;
    // Extents at or beyond the new end are no longer free space of the
    // store: handing them out again would overlap what the end gives.
    while (freeList_.count > 0) {
      auto* last = static_cast<TmpSpace*>(freeList_.slots[freeList_.count - 1]);
      if (last->offset >= offset) {
        freeList_.deleteAtIndex(freeList_.count - 1);
        continue;
      }
      if (last->offset + last->length > offset) last->length = offset - last->offset;
      break;
    }
    coalesceFreeSpace();
    return;
  }
  if (len < kSmallestKept) return;
  auto* space = new TmpSpace(offset, len);
  if (space == nullptr) {
    WyErrorKeeper::clearLastError();
    return;
  }
  if (freeList_.add(space) != 0) {
    delete space;
    WyErrorKeeper::clearLastError();
    return;
  }
  coalesceFreeSpace();
}

void WyTmpFile::coalesceFreeSpace() {
  ulong i = 0;
  while (i + 1 < freeList_.count) {
    auto* a = static_cast<TmpSpace*>(freeList_.slots[i]);
    auto* b = static_cast<TmpSpace*>(freeList_.slots[i + 1]);
    if (a->offset + a->length == b->offset) {
      // i stays put after a merge, because the grown extent may touch the next one too.
      a->length += b->length;
      freeList_.deleteAtIndex(i + 1);
    } else {
      ++i;
    }
  }
  // After the pass no two neighbours touch, so one look at the last extent is enough. With the end
  // at 2000, extents 1000+500 and 1500+500 merge to 1000+1000 and the end drops to 1000.
  if (freeList_.count > 0) {
    auto* last = static_cast<TmpSpace*>(freeList_.slots[freeList_.count - 1]);
    if (last->offset + last->length == logicalEnd_) {
      logicalEnd_ = last->offset;
      freeList_.deleteAtIndex(freeList_.count - 1);
    }
  }
}

void WyTmpFile::tmpLoseFocus() {
  WyCritLock hold(lock_);
  // Modified blocks stay in the cache and are not written out here. path_ is kept so that openFile
  // can find the file again.
  if (fd_ >= 0) bosFileClose(fd_);
  fd_ = -1;
}

void WyTmpFile::tmpTruncate(unsigned keepCache) {
  WyCritLock hold(lock_);
  // The records go even when the cache memory stays, since their tags would otherwise claim blocks
  // of the discarded contents.
  ramFreeC(setRecords_);
  setRecords_ = nullptr;
  if (!keepCache) {
    ramFreeC(cache_);
    cache_ = nullptr;
  }
  freeList_.deleteContents();
  if (path_ != nullptr) {
    bosTempFileRemove(fd_, path_);
    ramFreeC(path_);
    path_ = nullptr;
  } else if (fd_ >= 0) {
    bosFileClose(fd_);
  }
  fd_ = -1;
  logicalEnd_ = 1;
  highestWritten_ = 0;
  blocksInFile_ = 0;
}
