// Data streams: a source hands out bytes in pieces, a sink takes bytes, and
// a converter pulls from one source and pushes into one sink, transforming
// on the way. Every piece travels with a "more" flag, 0 marking the last.
// This unit holds the three interfaces, the single-buffer memory sink and
// source, the chain of equal-size blocks, and the shared empty source.
// Operations returning int give 0 for success and 1 for failure, with the
// reason on the calling thread's error list.
#pragma once

#include <cstdint>

#include "util/base/wy_array.h"
#include "util/base/wy_object.h"
#include "util/base/wy_types.h"

class WyTmpFileSink;
class WyTmpFileSource;

// An unknown length (sinkBytes, calculateSinkBytes arguments).
constexpr uint64_t kWyUnknownBytes = ~uint64_t{0};
constexpr ulong kWyUnknownLength = ~ulong{0};

class WyDataSource : public WyObject {
 public:
  // Releases memory and files the source owns (the base body is empty).
  virtual void freeMemory() = 0;
  virtual int init() = 0;
  // The next read starts again at the first byte.
  virtual int reset() = 0;
  // Pointer form: the next piece held by the source, not copied.
  virtual int getData(const void** data, ulong* len, int* more) = 0;
  // Copy form: up to max bytes into buffer.
  virtual int getData(void* buffer, ulong max, ulong* len, int* more) = 0;
  virtual int prepareToCache();

  // 1 for the shared empty source; nothing in this unit reads it.
  int shared = 0;
};

class WyDataSink : public WyObject {
 public:
  virtual void freeMemory() = 0;
  virtual int init() = 0;
  // Discards what was written.
  virtual int reset() = 0;
  // Copying form.
  virtual int writeData(const void* data, ulong len, int more) = 0;
  // Lending form: a window of the sink's own memory to be filled; more is 1
  // when another window can follow this one.
  virtual int getData(void** buffer, ulong* len, int* more) = 0;
  // len bytes were written into the lent window.
  virtual int dataWritten(ulong len, int more) = 0;
  virtual int prepareToCache();

  // Nonzero: converters write into windows from getData; zero: they stage
  // output and hand it over with writeData.
  int lendsBuffer = 0;
  // Nonzero: a converter that drops this sink does not delete it.
  int keepSink = 0;
  uint64_t spare = 0;
};

class WyDataConverter : public WyObject {
 public:
  ~WyDataConverter() override;
  virtual int convert() = 0;
  virtual int init() = 0;
  // Rewinds source and sink and converts the same data again.
  virtual int reset() = 0;
  // Obtains a fresh window from the sink.
  virtual int resetSink() = 0;
  // Predicts sinkBytes; kWyUnknownLength in an argument means unknown. The
  // base does nothing.
  virtual void calculateSinkBytes(ulong sourceBytes, ulong sourceChars);
  // Exact size by a first pass through a temporary-file sink; the base
  // refuses with error 2737.
  virtual int calculateSinkBytes(WyTmpFileSink* tmpSink, WyTmpFileSource* tmpSource, WyDataSource** released);
  virtual int prepareToCache();

  WyDataSource* source = nullptr;
  WyDataSink* sink = nullptr;
  // Output bytes still to come, as far as known.
  uint64_t sinkBytes = kWyUnknownBytes;
  int oneShot = 0;
  int keepSource = 0;
  // Converter kind (2 character output, 4 character input); callers may test it.
  int kind = 0;

 protected:
  // Install a new source or sink, deleting the previous one unless it is the
  // new one or kept (keepSource, or the sink's keepSink).
  void replaceSource(WyDataSource* next);
  void replaceSink(WyDataSink* next);
  // Both, for destructors.
  void dropStreams();
};

// One caller buffer; lends it whole.
class WyMemorySink : public WyDataSink {
 public:
  WyMemorySink(void* buffer, uint64_t capacity, int ownsBuffer);
  ~WyMemorySink() override;
  void freeMemory() override;
  int init() override;
  int reset() override;
  int writeData(const void* data, ulong len, int more) override;
  int getData(void** window, ulong* len, int* more) override;
  int dataWritten(ulong len, int more) override;

  uchar* buffer = nullptr;
  uint64_t capacity = 0;
  uint64_t written = 0;
  int ownsBuffer = 0;
  // More data was offered than the buffer holds.
  int truncated = 0;
};

class WyMemorySource : public WyDataSource {
 public:
  WyMemorySource(const void* data, uint64_t size, int ownsData);
  ~WyMemorySource() override;
  void freeMemory() override;
  int init() override;
  int reset() override;
  int getData(const void** data, ulong* len, int* more) override;
  int getData(void* buffer, ulong max, ulong* len, int* more) override;

  const uchar* data = nullptr;
  uint64_t size = 0;
  int ownsData = 0;
  uint64_t position = 0;
};

// A chain of blocks of blockSize bytes, every block full except the last.
// A block size of 0 is refused (general error, result 1).
class WyMultiMemorySink : public WyDataSink {
 public:
  explicit WyMultiMemorySink(uint64_t blockSize);
  ~WyMultiMemorySink() override;
  void freeMemory() override;
  int init() override;
  int reset() override;
  int writeData(const void* data, ulong len, int more) override;
  int getData(void** window, ulong* len, int* more) override;
  int dataWritten(ulong len, int more) override;
  int prepareToCache() override;

  uint64_t blockSize = 0;
  uint64_t blockIndex = 0;
  uint64_t blockOffset = 0;
  uint64_t total = 0;
  WyArrayPVoid blocks;
};

class WyMultiMemorySource : public WyDataSource {
 public:
  explicit WyMultiMemorySource(uint64_t blockSize);
  ~WyMultiMemorySource() override;
  void freeMemory() override;
  int init() override;
  int reset() override;
  // Adds len bytes at the end; used while filling, before the first read.
  int append(const void* data, ulong len);
  int getData(const void** data, ulong* len, int* more) override;
  int getData(void* buffer, ulong max, ulong* len, int* more) override;
  int prepareToCache() override;

  uint64_t blockSize = 0;
  uint64_t blockIndex = 0;
  uint64_t position = 0;
  uint64_t total = 0;
  WyArrayPVoid blocks;
};

// The shared empty source: nobody deletes it (a converter reading it must
// have keepSource set).
WyDataSource* getEmptyDataSource();
