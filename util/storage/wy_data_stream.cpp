/*
 * Provides default behaviour for data sources, sinks and converters, along with in-memory streams
 * built on one flat buffer or on a chain of equal-sized heap blocks. Data moves in two ways: a
 * stream lends a pointer to its own memory through the getData overload without a buffer, or bytes
 * are copied through writeData and the buffer-taking getData. After filling a lent sink window,
 * the caller reports the byte count with dataWritten. Both chain classes fill their blocks through
 * one shared append routine and keep their cursors across calls, so init() or reset() has to come
 * between uses.
 */
#include "util/storage/wy_data_stream.h"

#include <cstdlib>
#include <cstring>

#include "util/base/ram_alloc.h"
#include "util/base/wy_error.h"

int WyDataSource::prepareToCache() { return 0; }
void WyDataSource::freeMemory() {}

int WyDataSink::prepareToCache() { return 0; }
void WyDataSink::freeMemory() {}

// ---- converter base ----

WyDataConverter::~WyDataConverter() = default;

void WyDataConverter::calculateSinkBytes(ulong, ulong) {}

// Default for converters that cannot measure their output: it raises a conversion error and
// returns 1.
int WyDataConverter::calculateSinkBytes(WyTmpFileSink*, WyTmpFileSource*, WyDataSource**) {
  addError(kWyErrConversion)->setSqlState(HY000_UTF16STRING, 60);
  return 1;
}

int WyDataConverter::prepareToCache() { return 0; }

// Deletes the old source unless it is the same object or keepSource is set. That flag sits on the
// converter, whereas for sinks the matching flag sits on the sink itself.
void WyDataConverter::replaceSource(WyDataSource* next) {
  if (source && source != next && !keepSource) delete source;
  source = next;
}

void WyDataConverter::replaceSink(WyDataSink* next) {
  if (sink && sink != next && !sink->keepSink) delete sink;
  sink = next;
}

void WyDataConverter::dropStreams() {
  replaceSource(nullptr);
  replaceSink(nullptr);
}

// ---- one memory buffer ----

WyMemorySink::WyMemorySink(void* buf, uint64_t cap, int owns)
    : buffer(static_cast<uchar*>(buf)), capacity(cap), ownsBuffer(owns) {
  lendsBuffer = 1;
}

WyMemorySink::~WyMemorySink() { WyMemorySink::freeMemory(); }

// Clearing the pointer lets the destructor run after an explicit call without freeing twice. A
// borrowed buffer is left alone.
void WyMemorySink::freeMemory() {
  if (ownsBuffer) std::free(buffer);
  if (ownsBuffer) buffer = nullptr;
}

int WyMemorySink::init() {
  written = 0;
  truncated = 0;
  return 0;
}

int WyMemorySink::reset() { return init(); }

// Bytes that do not fit are dropped and the call still returns 0, so callers must check truncated.
// With capacity 10 and 8 written, a 5-byte write copies 2 and sets truncated.
int WyMemorySink::writeData(const void* data, ulong len, int) {
  uint64_t room = capacity - written;
  uint64_t n = len < room ? len : room;
  if (n) std::memcpy(buffer + written, data, n);
  written += n;
  if (n < len) truncated = 1;
  return 0;
}

// Lends the whole buffer from its start, whatever was written before; more is 0 because no second
// window follows.
int WyMemorySink::getData(void** window, ulong* len, int* more) {
  *window = buffer;
  *len = capacity;
  *more = 0;
  return 0;
}

int WyMemorySink::dataWritten(ulong len, int more) {
  written += len;
  truncated = more;
  return 0;
}

WyMemorySource::WyMemorySource(const void* d, uint64_t sz, int owns)
    : data(static_cast<const uchar*>(d)), size(sz), ownsData(owns) {}

WyMemorySource::~WyMemorySource() { WyMemorySource::freeMemory(); }

void WyMemorySource::freeMemory() {
  if (ownsData) {
    std::free(const_cast<uchar*>(data));
    data = nullptr;
  }
}

int WyMemorySource::init() {
  position = 0;
  return 0;
}

int WyMemorySource::reset() { return init(); }

// Lends all the data at once and leaves position alone, so a repeated call returns the same bytes.
int WyMemorySource::getData(const void** out, ulong* len, int* more) {
  *out = data;
  *len = size;
  *more = 0;
  return 0;
}

int WyMemorySource::getData(void* buffer, ulong max, ulong* len, int* more) {
  // The comparison keeps the unsigned subtraction from wrapping. Reading 10 bytes with max 4
  // yields 4, 4 and 2, with more at 1, 1 and 0.
  uint64_t left = position < size ? size - position : 0;
  *more = left > max ? 1 : 0;
  uint64_t n = left < max ? left : max;
  if (n) std::memcpy(buffer, data + position, n);
  position += n;
  *len = n;
  return 0;
}

// ---- block chains ----

namespace {

// A zero block size would keep the append loop allocating forever, since no block would offer
// room.
int refuseZeroBlocks(uint64_t blockSize) {
  if (blockSize != 0) return 0;
  *addError(kWyErrGeneral) << "block size 0";
  return 1;
}

uchar* newBlock(WyArrayPVoid& blocks, uint64_t blockSize) {
  void* b = std::malloc(blockSize);
  if (b == nullptr) {
    ramAddMemoryError();
    return nullptr;
  }
  // Reserves the slot first; the raw block is then stored under a cast, so slots must not be used
  // as real WyObjects. If growing the array fails, the block is freed here.
  if (blocks.addAtIndex(nullptr, blocks.count) != 0) {
    std::free(b);
    return nullptr;
  }
  blocks.slots[blocks.count - 1] = reinterpret_cast<WyObject*>(b);
  return static_cast<uchar*>(b);
}

void freeBlocks(WyArrayPVoid& blocks) {
  for (ulong i = blocks.count; i-- > 0;) std::free(blocks.slots[i]);
  blocks.shrink(0);
}

// Appends len bytes at (index, offset); total counted before copying.
int appendToChain(WyArrayPVoid& blocks, uint64_t blockSize, uint64_t& index, uint64_t& offset, uint64_t& total,
                  const void* data, ulong len) {
  if (refuseZeroBlocks(blockSize)) return 1;
  if (len == 0) return 0;
  const uchar* p = static_cast<const uchar*>(data);
  // A zero total marks a fresh start, so blocks left from earlier use are released here; init()
  // can therefore just clear the counters.
  if (total == 0) {
    freeBlocks(blocks);
    index = 0;
    offset = 0;
    total = len;
    if (newBlock(blocks, blockSize) == nullptr) return 1;
  } else {
    total += len;
  }
  // The strict comparison means data that exactly fills a block allocates no empty successor. With
  // blocks of 100, offset 70 and 150 bytes, it copies 30, then 100, then leaves 20 for the last
  // block.
  while (len > blockSize - offset) {
    uint64_t room = blockSize - offset;
    if (room) std::memcpy(reinterpret_cast<uchar*>(blocks.slots[index]) + offset, p, room);
    p += room;
    len -= room;
    if (newBlock(blocks, blockSize) == nullptr) return 1;
    ++index;
    offset = 0;
  }
  std::memcpy(reinterpret_cast<uchar*>(blocks.slots[index]) + offset, p, len);
  offset += len;
  return 0;
}

}  // namespace

WyMultiMemorySink::WyMultiMemorySink(uint64_t size) : blockSize(size) { lendsBuffer = 1; }

WyMultiMemorySink::~WyMultiMemorySink() { WyMultiMemorySink::freeMemory(); }

void WyMultiMemorySink::freeMemory() { freeBlocks(blocks); }

int WyMultiMemorySink::init() {
  blockIndex = blockOffset = total = 0;
  return refuseZeroBlocks(blockSize);
}

int WyMultiMemorySink::reset() {
  freeMemory();
  return init();
}

int WyMultiMemorySink::writeData(const void* data, ulong len, int) {
  return appendToChain(blocks, blockSize, blockIndex, blockOffset, total, data, len);
}

// Each call adds a new block and leaves the writeData cursor where it was, so fill a chain either
// through windows or through writeData, not both.
int WyMultiMemorySink::getData(void** window, ulong* len, int* more) {
  *window = nullptr;
  *len = 0;
  *more = 0;
  if (refuseZeroBlocks(blockSize)) return 1;
  uchar* b = newBlock(blocks, blockSize);
  if (b == nullptr) return 1;
  *window = b;
  *len = blockSize;
  *more = 1;
  return 0;
}

int WyMultiMemorySink::dataWritten(ulong len, int) {
  total += len;
  return 0;
}

int WyMultiMemorySink::prepareToCache() {
  freeMemory();
  return 0;
}

WyMultiMemorySource::WyMultiMemorySource(uint64_t size) : blockSize(size) {}

WyMultiMemorySource::~WyMultiMemorySource() { WyMultiMemorySource::freeMemory(); }

void WyMultiMemorySource::freeMemory() { freeBlocks(blocks); }

int WyMultiMemorySource::init() {
  blockIndex = position = total = 0;
  return refuseZeroBlocks(blockSize);
}

// Rewinds for reading and keeps total and the blocks. Since append and both getData overloads
// share these cursors, call this after the last append and before the first read.
int WyMultiMemorySource::reset() {
  blockIndex = position = 0;
  return 0;
}

int WyMultiMemorySource::append(const void* data, ulong len) {
  return appendToChain(blocks, blockSize, blockIndex, position, total, data, len);
}

int WyMultiMemorySource::getData(const void** data, ulong* len, int* more) {
  if (total == 0 || blockIndex >= blocks.count) {
    *data = nullptr;
    *len = 0;
    *more = 0;
    return 0;
  }
  uint64_t i = blockIndex++;
  *data = blocks.slots[i];
  // Only the last block can be partly filled: 250 bytes in blocks of 100 give lengths 100, 100 and
  // 250 - 200 = 50.
  if (blockIndex >= blocks.count) {
    *len = total - i * blockSize;
    *more = 0;
  } else {
    *len = blockSize;
    *more = 1;
  }
  return 0;
}

int WyMultiMemorySource::getData(void* buffer, ulong max, ulong* len, int* more) {
  if (position >= total) {
    *len = 0;
    *more = 0;
    return 0;
  }
  uint64_t n = total - position < max ? total - position : max;
  // Here position counts bytes over the whole chain: 250 with blocks of 100 means block 2, offset
  // 50. The division is valid because append refuses a zero block size, leaving total at 0.
  uint64_t block = position / blockSize, offset = position % blockSize;
  *len = n;
  position += n;
  uchar* out = static_cast<uchar*>(buffer);
  while (n > 0) {
    uint64_t take = blockSize - offset < n ? blockSize - offset : n;
    std::memcpy(out, reinterpret_cast<uchar*>(blocks.slots[block]) + offset, take);
    out += take;
    n -= take;
    ++block;
    offset = 0;
  }
  *more = position < total ? 1 : 0;
  return 0;
}

// Releases the blocks but leaves total as it was, so init() must run before the source is used
// again.
int WyMultiMemorySource::prepareToCache() {
  freeMemory();
  return 0;
}

// ---- the shared empty source ----

namespace {
struct EmptySource : WyMemorySource {
  EmptySource() : WyMemorySource(nullptr, 0, 0) { shared = 1; }
};
}  // namespace

// Returns one static object, created on the first call and shared by all callers, who must not
// delete it.
WyDataSource* getEmptyDataSource() {
  static EmptySource anEmptyDataSource;
  return &anEmptyDataSource;
}
