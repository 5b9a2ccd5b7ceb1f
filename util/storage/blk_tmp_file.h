// Byte stores addressed from offset 0 for data that is mostly appended and
// read back. BlkTmpFile keeps the newest data in two alternating block
// buffers and spills older blocks to a temporary file; it fills itself from
// a socket and sends ranges to one. MemFile is a chain of equal memory
// blocks that only grows.
#pragma once

#include "util/base/wy_array.h"
#include "util/base/wy_object.h"
#include "util/base/wy_types.h"

class WySock;

class BlkTmpFile : public WyObject {
 public:
  struct Buffer {
    uchar* data;
    ulong used;
    ulong start;
  };
  struct Window {
    uchar* data;
    ulong bytes;
    ulong start;
    ushort writable;
  };
  struct Cache {
    uchar* data;
    ulong bytes;
    ulong start;
  };

  explicit BlkTmpFile(ulong blockSize);
  ~BlkTmpFile() override;
  BlkTmpFile(const BlkTmpFile&) = delete;
  BlkTmpFile& operator=(const BlkTmpFile&) = delete;

  int initialize(ushort swap);
  int append(const void* data, ulong len);
  int write(ulong offset, const void* data, ulong len);
  int read(ulong offset, void* buffer, ulong len);
  int tmpPointer(ulong offset, void** pointer, ulong* available, ushort writable);
  int copy(ulong offset, BlkTmpFile* source, ulong len);
  int truncate(ulong length);
  int clear();
  int clearAndClose();
  int appendInt8(uchar value);
  int appendInt16(ushort value);
  int appendInt32(unsigned value);
  int appendInt64(ulong value);
  int readInt16(void* out);
  int readInt32(void* out);
  int readInt64(void* out);
  int readBEInt16(void* out);
  int readBEInt32(void* out);
  int readBEInt64(void* out);
  int appendFromWire(WySock* socket, ulong wanted, int, int blocking, int* timedOut);
  int writeToWire(ulong offset, WySock* socket, ulong len, int);

  // Where the integer reads continue; only truncate and clear move it
  // otherwise.
  void setPosition(ulong at) { position = at; }
  ulong getLength() const { return length; }

  Buffer buffers[2] = {};
  ulong current = 0;
  ulong blockSize;
  ulong length = 0;
  ulong position = 0;
  int descriptor = 0;
  char* path = nullptr;
  ulong fileLength = 0;
  Window window = {};
  Cache cache = {};
  ushort bigEndianRead = 1;
  ushort integerSwap = 0;
  WySock* lastSocket = nullptr;

 private:
  Buffer& currentBuffer() { return buffers[current]; }
  Buffer& olderBuffer() { return buffers[1 - current]; }
  int ready();
  int ensureFile();
  void dropFile();
  int spillOlder();
  void switchBuffers();
  int appendBytes(const uchar* data, ulong len);
  int flushWindow();
  int fillCache(ulong offset);
  const uchar* heldInFile(ulong off, ulong* held) const;
  void overlayWindow(uchar* to, ulong start, ulong bytes) const;
  void patchCache(ulong offset, const uchar* data, ulong len);
  int readInt(void* out, ulong width, bool reverse);
  int appendInt(const void* value, ulong width);
  int readFromWire(WySock* socket, ulong room, int blocking, int* timedOut, ulong* got);
};

class MemFile : public WyObject {
 public:
  explicit MemFile(ulong blockSize);
  ~MemFile() override;
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  int initialize() { return 0; }
  int append(const void* data, ulong len);
  int read(ulong offset, void* buffer, ulong len) const;
  int tmpPointer(ulong offset, void** pointer, ulong* available, ushort) const;
  int clear();
  ulong getLength() const { return length; }

  ulong blockSize;
  ulong currentBlock = 0;
  ulong usedInBlock = 0;
  ulong length = 0;
  WyArrayPVoid blocks;
};
