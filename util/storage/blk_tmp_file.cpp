/*
 * Implements two append-oriented byte stores. In BlkTmpFile the bytes from 0 to fileLength lie in
 * a temporary file, the next block in the older buffer when that is in use, and the newest bytes
 * in the current buffer; reads, writes and sends walk these three parts in that order. When the
 * current buffer fills, the older one is spilled and the two swap roles. Two side copies of file
 * ranges, the read cache and the window lent out by tmpPointer, have to be kept in step with the
 * file. MemFile keeps its blocks in memory and finds a byte by dividing its offset by the block
 * size.
 */
#include "util/storage/blk_tmp_file.h"

#include <cstring>

#include "util/base/os_layer_files.h"
#include "util/base/ram.h"
#include "util/base/ram_alloc.h"
#include "util/base/wy_error.h"
#include "util/security/wy_sock.h"
#include "util/storage/wy_tmp_file.h"

namespace {

constexpr ulong kWireBudget = 32768;

inline void copyBytes(uchar* to, const uchar* from, ulong n) {
  // Integers and short pieces: a byte loop beats the call.
  if (n < 16) {
    for (ulong i = 0; i < n; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, n);
  }
}

inline ulong minOf(ulong a, ulong b) { return a < b ? a : b; }

void reverseBytes(uchar* p, ulong n) {
  for (ulong i = 0; i < n / 2; ++i) {
    uchar t = p[i];
    p[i] = p[n - 1 - i];
    p[n - 1 - i] = t;
  }
}

// Returns the failure code itself, so that a caller can record the error and leave in one
// statement.
int beyondStore() {
  addError(kWyErrTmpOffset);
  return 1;
}

// Copies the part of the range [fromStart, fromStart + fromBytes) held at
// from that falls inside [toStart, toStart + toBytes) held at to.
void copyOverlap(uchar* to, ulong toStart, ulong toBytes, const uchar* from, ulong fromStart, ulong fromBytes) {
  ulong begin = fromStart > toStart ? fromStart : toStart;
  ulong end = minOf(fromStart + fromBytes, toStart + toBytes);
  if (begin < end) std::memcpy(to + (begin - toStart), from + (begin - fromStart), end - begin);
}

}  // namespace

// A size of 0 becomes 1: truncate takes a remainder by blockSize, and the append loop could not
// advance with empty blocks.
BlkTmpFile::BlkTmpFile(ulong size) : blockSize(size ? size : 1) {}

BlkTmpFile::~BlkTmpFile() {
  ramFreeC(window.data);
  ramFreeC(cache.data);
  ramFreeC(buffers[0].data);
  ramFreeC(buffers[1].data);
  dropFile();
}

// Closes and deletes the spill file.
void BlkTmpFile::dropFile() {
  if (descriptor > 0) bosFileClose(descriptor);
  descriptor = 0;
  if (path) {
    if (path[0]) bosFileDelete(reinterpret_cast<uchar*>(path));
    ramFreeC(path);
    path = nullptr;
  }
}

int BlkTmpFile::initialize(ushort swap) {
  bigEndianRead = swap;
  // After this call exactly one of the two read families reverses bytes: the plain integer reads
  // when swap is set, the BE reads when it is 0.
  integerSwap = swap != 0;
  current = 0;
  for (Buffer& b : buffers) {
    ramFreeC(b.data);
    b.data = nullptr;
  }
  return ready();
}

// Allocates whichever block buffer is missing (initialize, or a store used
// without it).
int BlkTmpFile::ready() {
  if (buffers[0].data && buffers[1].data) return 0;
  for (Buffer& b : buffers) {
    if (b.data) continue;
    b.data = static_cast<uchar*>(ramAllocBig(blockSize));
    if (b.data == nullptr) return 1;
  }
  return 0;
}

// Creates the spill file on first need. The path buffer is kept after a failed open, so a later
// attempt can use it again.
int BlkTmpFile::ensureFile() {
  if (descriptor > 0) return 0;
  if (path == nullptr) {
    path = static_cast<char*>(ramAllocC(1025));
    if (path == nullptr) return 1;
  }
  int fd = -1;
  if (bosFileOpen(reinterpret_cast<uchar*>(path), kBosTempName | kBosReadWrite, &fd) != 0) {
    path[0] = 0;
    descriptor = 0;
    return 1;
  }
  descriptor = fd;
  return 0;
}

// Writes the older block at the end of the file part and empties that buffer for its next turn.
// Its used count is cleared after the write has succeeded, so a failure leaves the block readable
// from memory.
int BlkTmpFile::spillOlder() {
  if (ensureFile() != 0) return 1;
  Buffer& old = olderBuffer();
  if (old.used == 0) return 0;
  if (bosFileWrite(descriptor, static_cast<long>(fileLength), old.data, old.used) != 0) return 1;
  fileLength += old.used;
  old.used = 0;
  return 0;
}

// The current buffer must be full and the older one spilled. The spilled buffer takes over as
// current, starting one block after the filled one, so the parts stay contiguous.
void BlkTmpFile::switchBuffers() {
  Buffer& filled = currentBuffer();
  olderBuffer().start = filled.start + blockSize;
  current = 1 - current;
}

int BlkTmpFile::appendBytes(const uchar* p, ulong rest) {
  if (ready() != 0) return 1;
  // Example with 4-byte blocks and 10 bytes appended to an empty store: bytes 0 to 3 fill the
  // first buffer, 4 to 7 the second after the first has been spilled, and 8 to 9 go into the first
  // again. The comparison is strict, so a block that is exactly full stays current until more data
  // arrives.
  while (currentBuffer().used + rest > blockSize) {
    if (spillOlder() != 0) return 1;
    Buffer& cur = currentBuffer();
    ulong fill = blockSize - cur.used;
    copyBytes(cur.data + cur.used, p, fill);
    cur.used = blockSize;
    length += fill;
    p += fill;
    rest -= fill;
    switchBuffers();
  }
  Buffer& cur = currentBuffer();
  copyBytes(cur.data + cur.used, p, rest);
  cur.used += rest;
  length += rest;
  return 0;
}

// Appending also moves the position of the integer reads, by the appended length and not to the
// end of the store.
int BlkTmpFile::append(const void* data, ulong len) {
  if (appendBytes(static_cast<const uchar*>(data), len) != 0) return 1;
  position += len;
  return 0;
}

// Keeps the read cache and the window equal to the file where a write
// passes under them.
void BlkTmpFile::patchCache(ulong offset, const uchar* data, ulong len) {
  if (cache.data && cache.bytes) copyOverlap(cache.data, cache.start, cache.bytes, data, offset, len);
  if (window.data && window.bytes) copyOverlap(window.data, window.start, window.bytes, data, offset, len);
}

int BlkTmpFile::write(ulong offset, const void* data, ulong len) {
  if (offset > length) return beyondStore();
  // At the exact end this is an append and moves position; an overwrite that runs past the end
  // grows the store but leaves position alone.
  if (offset == length) return append(data, len);
  if (ready() != 0) return 1;
  const auto* p = static_cast<const uchar*>(data);
  ulong off = offset, rest = len;
  if (rest && off < fileLength) {
    ulong n = minOf(rest, fileLength - off);
    // The window needs the new bytes as well as the cache: a writable window is written back later
    // and would otherwise put the old bytes back.
    patchCache(off, p, n);
    if (bosFileWrite(descriptor, static_cast<long>(off), p, n) != 0) return 1;
    off += n, p += n, rest -= n;
  }
  Buffer& old = olderBuffer();
  if (rest && old.used && off >= old.start && off < old.start + old.used) {
    ulong n = minOf(rest, old.start + old.used - off);
    copyBytes(old.data + (off - old.start), p, n);
    off += n, p += n, rest -= n;
  }
  if (rest) {
    Buffer& cur = currentBuffer();
    ulong rel = off - cur.start;
    // Example with 8-byte blocks and 6 bytes used: 10 bytes written at rel 4 put 4 here, raise
    // used to 8 and length by 2, and leave 6 for appendBytes, which then starts from a full block.
    ulong n = minOf(rest, blockSize - rel);
    copyBytes(cur.data + rel, p, n);
    if (rel + n > cur.used) {
      length += rel + n - cur.used;
      cur.used = rel + n;
    }
    p += n, rest -= n;
    if (rest) return appendBytes(p, rest);
  }
  return 0;
}

// Bytes read from the file where a writable window holds newer ones.
void BlkTmpFile::overlayWindow(uchar* to, ulong start, ulong bytes) const {
  if (!window.writable || window.bytes == 0) return;
  copyOverlap(to, start, bytes, window.data, window.start, window.bytes);
}

// The cache begins at the requested offset, not at a block boundary, so forward reading gets up to
// a full block from each load. A short read just makes the cached range smaller; an empty one is
// an error, since the read loops could not advance.
int BlkTmpFile::fillCache(ulong offset) {
  if (cache.data == nullptr) {
    cache.data = static_cast<uchar*>(ramAllocBig(blockSize));
    if (cache.data == nullptr) return 1;
  }
  ulong got = 0;
  bosFileRead(descriptor, static_cast<long>(offset), cache.data, minOf(blockSize, fileLength - offset), &got);
  cache.start = offset;
  cache.bytes = got;
  overlayWindow(cache.data, offset, got);
  return got == 0 ? beyondStore() : 0;
}

// The newest copy of the file's bytes at off when the writable window or
// the read cache holds it: where it is and, in *held, how many bytes of
// the file part follow there.
const uchar* BlkTmpFile::heldInFile(ulong off, ulong* held) const {
  // The window is asked before the cache because the caller may have changed bytes through its
  // pointer that are not yet in the file. A window that is not writable is left out.
  if (window.writable && window.bytes && off >= window.start && off < window.start + window.bytes) {
    *held = window.start + window.bytes - off;
    return window.data + (off - window.start);
  }
  if (cache.bytes && off >= cache.start && off < cache.start + cache.bytes) {
    *held = minOf(cache.start + cache.bytes - off, fileLength - off);
    return cache.data + (off - cache.start);
  }
  return nullptr;
}

int BlkTmpFile::read(ulong offset, void* buffer, ulong len) {
  // Written as a subtraction so that a huge len cannot wrap around. A range that passes the end
  // fails before anything is copied.
  if (offset > length || len > length - offset) return beyondStore();
  auto* out = static_cast<uchar*>(buffer);
  ulong off = offset, rest = len;
  while (rest && off < fileLength) {
    ulong held = 0;
    if (const uchar* p = heldInFile(off, &held)) {
      ulong n = minOf(rest, held);
      copyBytes(out, p, n);
      off += n, out += n, rest -= n;
      continue;
    }
    ulong piece = minOf(rest, fileLength - off);
    // More than a block goes straight to the caller's memory and leaves the cache alone. Smaller
    // pieces load the cache, so with 4096-byte blocks a run of 4-byte reads costs one file read
    // per 1024 integers. The overlay then adds window changes that are not in the file yet.
    if (piece > blockSize) {
      ulong got = 0;
      bosFileRead(descriptor, static_cast<long>(off), out, piece, &got);
      if (got != piece) return beyondStore();
      overlayWindow(out, off, piece);
      off += piece, out += piece, rest -= piece;
      continue;
    }
    if (fillCache(off) != 0) return 1;
  }
  Buffer& old = olderBuffer();
  if (rest && old.used && off >= old.start && off < old.start + old.used) {
    ulong n = minOf(rest, old.start + old.used - off);
    copyBytes(out, old.data + (off - old.start), n);
    off += n, out += n, rest -= n;
  }
  if (rest) {
    Buffer& cur = currentBuffer();
    ulong rel = off - cur.start;
    if (off < cur.start || cur.used < rel + rest) return beyondStore();
    copyBytes(out, cur.data + rel, rest);
  }
  return 0;
}

// Writes back what the caller may have changed through the last writable pointer. Nothing records
// whether it did, so the whole window is written. Setting bytes to 0 ends the window, and a second
// call does nothing.
int BlkTmpFile::flushWindow() {
  if (!window.writable || window.bytes == 0) return 0;
  if (bosFileWrite(descriptor, static_cast<long>(window.start), window.data, window.bytes) != 0) return 1;
  // The read cache must not keep the bytes from before the change.
  if (cache.bytes) copyOverlap(cache.data, cache.start, cache.bytes, window.data, window.start, window.bytes);
  window.bytes = 0;
  return 0;
}

// Lends a pointer to the bytes at offset, with the count that follows in the same part; longer
// ranges take repeated calls, as in copy. File bytes are lent from the window, and changes to them
// reach the file at the next tmpPointer or truncate. Bytes in the two buffers are lent in place.
// The next call may refill the window, so an earlier pointer must not be used after it. An offset
// past the end gives success with a null pointer.
int BlkTmpFile::tmpPointer(ulong offset, void** pointer, ulong* available, ushort writable) {
  *pointer = nullptr;
  *available = 0;
  if (flushWindow() != 0) return 1;
  window.writable = writable;
  if (offset < fileLength) {
    if (window.data == nullptr) {
      window.data = static_cast<uchar*>(ramAllocBig(blockSize));
      if (window.data == nullptr) return 1;
    }
    ulong got = 0;
    bosFileRead(descriptor, static_cast<long>(offset), window.data, minOf(fileLength - offset, blockSize), &got);
    window.start = offset;
    window.bytes = got;
    *pointer = window.data;
    *available = got;
    return 0;
  }
  window.bytes = 0;
  if (ready() != 0) return 1;
  Buffer& old = olderBuffer();
  if (old.used && offset >= old.start && offset < old.start + old.used) {
    *pointer = old.data + (offset - old.start);
    *available = old.used - (offset - old.start);
    return 0;
  }
  Buffer& cur = currentBuffer();
  // The end itself is accepted: it gives a pointer with 0 bytes available.
  if (offset >= cur.start && offset - cur.start <= cur.used) {
    *pointer = cur.data + (offset - cur.start);
    *available = cur.used - (offset - cur.start);
  }
  return 0;
}

int BlkTmpFile::copy(ulong offset, BlkTmpFile* source, ulong len) {
  while (len) {
    void* p = nullptr;
    ulong available = 0;
    if (source->tmpPointer(offset, &p, &available, 0) != 0) return 1;
    // A source that ends early would otherwise loop forever. Pieces appended before the failure
    // stay in this store.
    if (available == 0) return beyondStore();
    ulong n = minOf(available, len);
    if (append(p, n) != 0) return 1;
    offset += n;
    len -= n;
  }
  return 0;
}

// Shortens the store according to where the new end falls: in the current buffer, in the older
// one, or in the file. The position of the integer reads moves to the new end, and a larger or
// equal length changes nothing.
int BlkTmpFile::truncate(ulong newLength) {
  if (newLength >= length) return 0;
  if (flushWindow() != 0) return 1;
  // Both copies of file ranges go: the file part may be written anew.
  window.bytes = 0;
  cache.bytes = 0;
  Buffer& cur = currentBuffer();
  Buffer& old = olderBuffer();
  if (newLength >= cur.start) {
    cur.used = newLength - cur.start;
  } else if (old.used && old.start <= newLength) {
    old.used = newLength - old.start;
    cur.used = 0;
    // The older block holds the new end and becomes current again; the emptied buffer takes the
    // older role.
    current = 1 - current;
  } else {
    // The file part must end on a block boundary, so the partial block returns to memory. With
    // 4096-byte blocks and a new length of 10000, q is 8192 and 1808 bytes are read back into the
    // current buffer.
    ulong q = newLength - newLength % blockSize;
    fileLength = q;
    cur.start = q;
    cur.used = newLength - q;
    old.used = 0;
    ulong got = 0;
    bosFileRead(descriptor, static_cast<long>(q), cur.data, cur.used, &got);
    if (got != cur.used) {
      length = position = newLength;
      return beyondStore();
    }
  }
  length = position = newLength;
  return 0;
}

// Keeps the file open and the buffers allocated for reuse. Window changes not yet written back are
// discarded with the data.
int BlkTmpFile::clear() {
  for (Buffer& b : buffers) b.used = b.start = 0;
  current = 0;
  if (fileLength && descriptor > 0) bosFileSize(descriptor, 0);
  fileLength = length = position = 0;
  window.bytes = 0;
  window.writable = 0;
  cache.bytes = 0;
  return 0;
}

int BlkTmpFile::clearAndClose() {
  clear();
  dropFile();
  return 0;
}

int BlkTmpFile::appendInt(const void* value, ulong width) {
  uchar bytes[8];
  std::memcpy(bytes, value, width);
  // On a little-endian host 0x01020304 lies in memory as 04 03 02 01 and is stored reversed as 01
  // 02 03 04. The plain reads test the same flag, so values come back as they were written.
  if (integerSwap) reverseBytes(bytes, width);
  return append(bytes, width);
}

int BlkTmpFile::appendInt8(uchar value) { return append(&value, 1); }
int BlkTmpFile::appendInt16(ushort value) { return appendInt(&value, 2); }
int BlkTmpFile::appendInt32(unsigned value) { return appendInt(&value, 4); }
int BlkTmpFile::appendInt64(ulong value) { return appendInt(&value, 8); }

int BlkTmpFile::readInt(void* out, ulong width, bool reverse) {
  int rc = read(position, out, width);
  // The position moves on even when the read fails.
  position += width;
  if (rc == 0 && reverse) reverseBytes(static_cast<uchar*>(out), width);
  return rc;
}

int BlkTmpFile::readInt16(void* out) { return readInt(out, 2, integerSwap != 0); }
int BlkTmpFile::readInt32(void* out) { return readInt(out, 4, integerSwap != 0); }
int BlkTmpFile::readInt64(void* out) { return readInt(out, 8, integerSwap != 0); }
int BlkTmpFile::readBEInt16(void* out) { return readInt(out, 2, bigEndianRead == 0); }
int BlkTmpFile::readBEInt32(void* out) { return readInt(out, 4, bigEndianRead == 0); }
int BlkTmpFile::readBEInt64(void* out) { return readInt(out, 8, bigEndianRead == 0); }

// One receive into the current buffer's free room: 0 with *got, 2 for a
// time-out the caller was told of, 1 on failure.
int BlkTmpFile::readFromWire(WySock* socket, ulong room, int blocking, int* timedOut, ulong* got) {
  Buffer& cur = currentBuffer();
  for (;;) {
    uint64_t received = 0;
    WyNetStatus st = socket->readPipe(cur.data + cur.used, room, &received, blocking);
    // An ordinary time-out is retried here without limit; the blocking kind is passed up, and
    // counts as a failure when the caller gave no place to report it.
    if (st == kWyNetTimedOut) continue;
    if (st == kWyNetBlockingTimedOut) {
      if (timedOut == nullptr) return 1;
      *timedOut = 1;
      return 2;
    }
    if (st != kWyNetOk) return 1;
    cur.used += received;
    length += received;
    *got = received;
    return 0;
  }
}

// Receives until at least wanted bytes have come or the budget of 32768 is used up, so a larger
// request needs further calls. Receives ask for all the room there is, and more than wanted may
// arrive: with wanted 10000 and 4096 bytes coming each time, it stops after the third at 12288.
// When a time-out is reported through timedOut, the result is 0 and the bytes received so far stay
// stored.
int BlkTmpFile::appendFromWire(WySock* socket, ulong wanted, int, int blocking, int* timedOut) {
  lastSocket = socket;
  if (ready() != 0) return 1;
  ulong total = 0, budget = kWireBudget;
  while (total < wanted) {
    // While the remaining budget could overrun the block, the older buffer is spilled in advance
    // and the current one is filled to its end, because switchBuffers needs a full block.
    while (currentBuffer().used + budget > blockSize) {
      if (spillOlder() != 0) return 1;
      while (currentBuffer().used < blockSize) {
        if (budget == 0) {
          position += total;
          return 0;
        }
        ulong got = 0;
        int rc = readFromWire(socket, minOf(blockSize - currentBuffer().used, budget), blocking, timedOut, &got);
        if (rc != 0) return rc == 2 ? 0 : 1;
        total += got;
        budget -= got;
        if (total >= wanted) {
          position += total;
          return 0;
        }
      }
      switchBuffers();
    }
    ulong room = minOf(blockSize - currentBuffer().used, budget);
    if (room) {
      ulong got = 0;
      int rc = readFromWire(socket, room, blocking, timedOut, &got);
      if (rc != 0) return rc == 2 ? 0 : 1;
      total += got;
      budget -= got;
    }
    if (budget == 0) break;
  }
  position += total;
  return 0;
}

int BlkTmpFile::writeToWire(ulong offset, WySock* socket, ulong len, int) {
  // A range beyond the data sends nothing at all rather than a part.
  if (offset > length || len > length - offset) {
    WyError* e = addError(kWyErrNetOther);
    if (e) e->appendText(reinterpret_cast<const uchar*>(" writeToWire underflow"));
    return 1;
  }
  auto send = [socket](const uchar* p, ulong n) {
    return socket->writePipe(p, n, 0) == kWyNetOk ? 0 : 1;
  };
  ulong off = offset, rest = len;
  // File bytes are sent from the window or the cache, so a single send carries at most a block. If
  // a send fails, the earlier pieces have already gone out.
  while (rest && off < fileLength) {
    ulong held = 0;
    if (const uchar* p = heldInFile(off, &held)) {
      ulong n = minOf(rest, held);
      if (send(p, n) != 0) return 1;
      off += n, rest -= n;
      continue;
    }
    if (fillCache(off) != 0) return 1;
  }
  Buffer& old = olderBuffer();
  if (rest && old.used && off >= old.start && off < old.start + old.used) {
    ulong n = minOf(rest, old.start + old.used - off);
    if (send(old.data + (off - old.start), n) != 0) return 1;
    off += n, rest -= n;
  }
  if (rest) {
    Buffer& cur = currentBuffer();
    if (send(cur.data + (off - cur.start), rest) != 0) return 1;
  }
  return 0;
}

// ---------------------------------------------------------------- MemFile

MemFile::MemFile(ulong size) : blockSize(size ? size : 1) {}

MemFile::~MemFile() { clear(); }

int MemFile::append(const void* data, ulong len) {
  const auto* p = static_cast<const uchar*>(data);
  while (len) {
    if (blocks.count == 0 || usedInBlock == blockSize) {
      void* block = ramAllocBig(blockSize);
      if (block == nullptr) return 1;
      // The array holds raw memory under an object pointer type, which is why blocks are released
      // with ramFreeC and not deleted. A block the array did not take is freed at once.
      if (blocks.addAtIndex(static_cast<const WyObject*>(block), blocks.count) != 0) {
        ramFreeC(block);
        return 1;
      }
      currentBlock = blocks.count - 1;
      usedInBlock = 0;
    }
    ulong n = minOf(len, blockSize - usedInBlock);
    copyBytes(static_cast<uchar*>(static_cast<void*>(blocks.slots[currentBlock])) + usedInBlock, p, n);
    usedInBlock += n;
    length += n;
    p += n;
    len -= n;
  }
  return 0;
}

int MemFile::read(ulong offset, void* buffer, ulong len) const {
  // Unlike BlkTmpFile, reading past the end is no error: what exists is copied and the result is
  // still 0, so the caller has to compare with getLength.
  if (offset >= length) return 0;
  auto* out = static_cast<uchar*>(buffer);
  ulong n = minOf(len, length - offset);
  while (n) {
    // Example with 100-byte blocks: offset 250 lies in block 2 at byte 50, and the first piece is
    // at most 50 bytes.
    ulong inBlock = offset % blockSize;
    ulong piece = minOf(n, blockSize - inBlock);
    copyBytes(out, static_cast<uchar*>(static_cast<void*>(blocks.slots[offset / blockSize])) + inBlock, piece);
    out += piece, offset += piece, n -= piece;
  }
  return 0;
}

int MemFile::tmpPointer(ulong offset, void** pointer, ulong* available, ushort) const {
  if (offset >= length) {
    *pointer = nullptr;
    *available = 0;
    return 0;
  }
  // What is available stops at the block's end, because neighbouring blocks are separate
  // allocations.
  ulong inBlock = offset % blockSize;
  *pointer = static_cast<uchar*>(static_cast<void*>(blocks.slots[offset / blockSize])) + inBlock;
  *available = minOf(length - offset, blockSize - inBlock);
  return 0;
}

int MemFile::clear() {
  for (ulong i = 0; i < blocks.count; ++i) {
    ramFreeC(blocks.slots[i]);
    blocks.slots[i] = nullptr;
  }
  blocks.count = 0;
  currentBlock = usedInBlock = length = 0;
  return blocks.shrink(0);
}
