/*
 * Holds a stream of bytes in one buffer and moves it to a temporary file when it outgrows that
 * buffer. A sink collects the data, either copied by writeData or stored by the caller in the
 * window from getData and confirmed by dataWritten. getDataSource then lends the sink's buffer and
 * descriptor to a source, so the sink has to outlive that reading. A source can also be filled
 * directly with resetForAppend, append and done. Reading compares total with bufferSize to tell
 * whether the data lies in memory or in the file.
 */
#include "util/storage/wy_tmp_file_stream.h"

#include <cstdlib>
#include <cstring>

#include "util/base/os_layer_files.h"
#include "util/base/ram_alloc.h"
#include "util/base/wy_error.h"

namespace {

// A buffer of 0 bytes would never fill and never drain: refused.
uchar* allocBuffer(uint64_t size) {
  if (size == 0) {
    *addError(kWyErrGeneral) << "buffer size 0";
    return nullptr;
  }
  void* b = std::malloc(size);
  if (b == nullptr) ramAddMemoryError();
  return static_cast<uchar*>(b);
}

// Reads exactly len bytes at the file's position; a short read or a read
// error is reported, never passed on as stale buffer bytes.
int readExact(int fd, void* buffer, uint64_t len) {
  uchar* p = static_cast<uchar*>(buffer);
  while (len > 0) {
    ulong got = 0;
    bosFileRead(fd, -1, p, len, &got);
    if (got == 0) {
      *addError(kWyErrGeneral) << "the temporary file holds less data than was written to it";
      return 1;
    }
    p += got;
    len -= got;
  }
  return 0;
}

}  // namespace

// ---- sink ----

WyTmpFileSink::WyTmpFileSink(uint64_t size) : bufferSize(size) { lendsBuffer = 1; }

WyTmpFileSink::~WyTmpFileSink() { WyTmpFileSink::freeMemory(); }

int WyTmpFileSink::openFile() {
  if (descriptor >= 0) return 0;
  int fd = -1;
  // path keeps the name after the descriptor is closed, so a later overflow reuses the same file.
  unsigned mode = path[0] ? kBosReadWrite : (kBosTempName | kBosReadWrite);
  if (bosFileOpen(path, mode, &fd) != 0) return 1;
  descriptor = fd;
  return 0;
}

int WyTmpFileSink::writeOut(const void* data, uint64_t len) {
  if (len == 0) return 0;
  return bosFileWrite(descriptor, -1, data, len) ? 1 : 0;
}

int WyTmpFileSink::closeFile() {
  int fd = descriptor;
  descriptor = -1;
  return bosFileClose(fd) ? 1 : 0;
}

void WyTmpFileSink::freeMemory() {
  std::free(buffer);
  buffer = nullptr;
  if (descriptor >= 0) closeFile();
  if (path[0]) {
    bosFileDelete(path);
    path[0] = 0;
  }
}

int WyTmpFileSink::init() {
  fill = total = 0;
  return 0;
}

int WyTmpFileSink::reset() { return init(); }

int WyTmpFileSink::writeData(const void* data, ulong len, int more) {
  if (buffer == nullptr && (buffer = allocBuffer(bufferSize)) == nullptr) return 1;
  const uchar* p = static_cast<const uchar*>(data);
  total += len;
  // Strictly greater, so data of exactly bufferSize stays in memory. With a 1000-byte buffer
  // filled to 300, a write of 2500 tops up the buffer and writes it, writes 1000 bytes straight
  // from the caller, and leaves 800.
  while (len > bufferSize - fill) {
    uint64_t room = bufferSize - fill;
    if (openFile()) return 1;
    if (fill > 0) {
      std::memcpy(buffer + fill, p, room);
      if (writeOut(buffer, bufferSize)) return 1;
    } else if (writeOut(p, bufferSize)) {
      return 1;
    }
    p += room;
    len -= room;
    fill = 0;
  }
  if (descriptor >= 0 && !more && fill == 0) {
    if (writeOut(p, len)) return 1;
    return closeFile();
  }
  if (len) std::memcpy(buffer + fill, p, len);
  fill += len;
  if (!more && descriptor >= 0) {
    if (writeOut(buffer, fill)) return 1;
    fill = 0;
    return closeFile();
  }
  return 0;
}

int WyTmpFileSink::getData(void** window, ulong* len, int* more) {
  *window = nullptr;
  *len = 0;
  *more = 1;
  // A full buffer is drained when more room is asked for, so the window handed out has at least
  // one byte.
  if (buffer != nullptr && fill >= bufferSize) {
    if (openFile() || writeOut(buffer, fill)) return 1;
    fill = 0;
  } else if (buffer == nullptr && (buffer = allocBuffer(bufferSize)) == nullptr) {
    return 1;
  }
  *window = buffer + fill;
  *len = bufferSize - fill;
  return 0;
}

int WyTmpFileSink::dataWritten(ulong len, int more) {
  // len must be at most what getData offered, stored from the start of the window, or fill would
  // pass bufferSize.
  fill += len;
  total += len;
  if (!more && descriptor >= 0) {
    if (writeOut(buffer, fill)) return 1;
    fill = 0;
    return closeFile();
  }
  return 0;
}

int WyTmpFileSink::getDataSource(WyTmpFileSource* source) {
  // Finishing a spilled stream closes the descriptor, so the file is opened again by name. A
  // descriptor that is still open is rewound.
  if (total > bufferSize) {
    if (descriptor >= 0) {
      if (bosFileSeek(descriptor, 0, 0) != 0) return 1;
    } else {
      int fd = -1;
      if (bosFileOpen(path, kBosReadWrite, &fd) != 0) return 1;
      descriptor = fd;
    }
  }
  source->freeMemory();
  source->buffer = buffer;
  source->bufferSize = bufferSize;
  source->total = total;
  source->descriptor = total > bufferSize ? descriptor : -1;
  source->loadsHandedOut = 0;
  source->position = 0;
  // The empty path and the borrowed mark keep the source from closing or deleting the sink's file.
  source->path[0] = 0;
  source->borrowed = 1;
  return 0;
}

int WyTmpFileSink::prepareToCache() {
  int r = 0;
  if (descriptor >= 0) {
    r = bosFileTruncate(descriptor, 0) ? 1 : 0;
    if (closeFile()) r = 1;
  } else if (path[0]) {
    r = bosFileTruncate(path, 0) ? 1 : 0;
  }
  fill = total = 0;
  return r;
}

// ---- source ----

WyTmpFileSource::WyTmpFileSource(uint64_t size) : bufferSize(size) {}

WyTmpFileSource::~WyTmpFileSource() { WyTmpFileSource::freeMemory(); }

void WyTmpFileSource::dropFile() {
  if (descriptor >= 0) bosFileClose(descriptor);
  descriptor = -1;
  if (path[0]) bosFileDelete(path);
  path[0] = 0;
}

void WyTmpFileSource::freeMemory() {
  if (borrowed) {
    buffer = nullptr;
    descriptor = -1;
    borrowed = 0;
    return;
  }
  std::free(buffer);
  buffer = nullptr;
  dropFile();
}

int WyTmpFileSource::init() {
  position = loadsHandedOut = 0;
  return 0;
}

int WyTmpFileSource::reset() {
  position = loadsHandedOut = 0;
  // load reads on from the descriptor's position, so starting over needs the seek as well as the
  // cleared counters.
  if (descriptor >= 0 && bosFileSeek(descriptor, 0, 0) != 0) return 1;
  return 0;
}

int WyTmpFileSource::prepareToCache() {
  freeMemory();
  return 0;
}

// Reads the buffer-load that starts at byte start of the data.
int WyTmpFileSource::load(uint64_t start) {
  // start sets just the length, and the bytes come from where the descriptor stands, so loads must
  // follow one another from the beginning. Both getData forms share this position and the buffer,
  // so switching between them needs a reset.
  uint64_t n = total - start < bufferSize ? total - start : bufferSize;
  return readExact(descriptor, buffer, n);
}

int WyTmpFileSource::getData(const void** data, ulong* len, int* more) {
  *data = nullptr;
  *len = 0;
  *more = 0;
  // With 2500 bytes and a 1000-byte buffer the windows are 1000, 1000 and 500, with more 0 on the
  // last. The next load overwrites the previous window.
  if (loadsHandedOut * bufferSize >= total) return 0;
  uint64_t start = loadsHandedOut * bufferSize;
  if (total > bufferSize && load(start)) return 1;
  ++loadsHandedOut;
  *data = buffer;
  if (total <= bufferSize) {
    *len = total;
  } else if (loadsHandedOut * bufferSize < total) {
    *len = bufferSize;
    *more = 1;
  } else {
    *len = total - start;
  }
  return 0;
}

int WyTmpFileSource::getData(void* out, ulong max, ulong* len, int* more) {
  *len = 0;
  *more = 0;
  if (position >= total) return 0;
  uint64_t n = total - position < max ? total - position : max;
  uchar* p = static_cast<uchar*>(out);
  if (total <= bufferSize) {
    std::memcpy(p, buffer + position, n);
    position += n;
  } else {
    if (position == 0 && n > 0 && load(0)) return 1;
    uint64_t offset = position % bufferSize, left = n;
    // Keeps the load that contains position in the buffer: when its last byte is taken, the next
    // load is read at once. Reading 1500 of 2500 bytes with a 1000-byte buffer loads twice and
    // stops at offset 500 of the second load.
    while (bufferSize - offset <= left) {
      uint64_t take = bufferSize - offset;
      std::memcpy(p, buffer + offset, take);
      p += take;
      left -= take;
      position += take;
      offset = 0;
      if (position < total && load(position)) return 1;
    }
    std::memcpy(p, buffer + offset, left);
    position += left;
  }
  *len = n;
  *more = position < total ? 1 : 0;
  return 0;
}

int WyTmpFileSource::append(const void* data, ulong len) {
  const uchar* p = static_cast<const uchar*>(data);
  if (total == 0) {
    if (buffer == nullptr && (buffer = allocBuffer(bufferSize)) == nullptr) return 1;
    total = len;
  } else {
    total += len;
  }
  // While appending, position is the fill of the buffer. The file is created on the first
  // overflow, so data up to bufferSize stays in memory.
  while (len > bufferSize - position) {
    uint64_t room = bufferSize - position;
    if (descriptor < 0) {
      int fd = -1;
      if (bosFileOpen(path, kBosTempName | kBosReadWrite, &fd) != 0) return 1;
      descriptor = fd;
    }
    if (position > 0) {
      std::memcpy(buffer + position, p, room);
      if (bosFileWrite(descriptor, -1, buffer, bufferSize)) return 1;
    } else if (bosFileWrite(descriptor, -1, p, bufferSize)) {
      return 1;
    }
    p += room;
    len -= room;
    position = 0;
  }
  if (len) std::memcpy(buffer + position, p, len);
  position += len;
  return 0;
}

int WyTmpFileSource::resetForAppend() {
  if (!borrowed) dropFile();
  descriptor = -1;
  total = position = 0;
  return 0;
}

int WyTmpFileSource::done() {
  // Writes the tail still in the buffer; without a file the buffer already holds the whole data.
  // The reset then turns position from a fill level into a read position.
  if (descriptor >= 0 && position > 0 && bosFileWrite(descriptor, -1, buffer, position)) return 1;
  reset();
  return 0;
}
