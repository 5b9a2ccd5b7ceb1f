// A sink for data of any length that keeps one buffer in memory and spills
// everything into a temporary file once more arrives, and the source that
// reads such data back (borrowed from a sink, or filled by its own append).
// The converters use the pair to learn an exact output length in a first
// pass. Spill files are owner-only, named by the OS layer, and deleted when
// their owner is freed. A descriptor of -1 means no file is open.
#pragma once

#include <cstdint>

#include "util/storage/wy_data_stream.h"

class WyTmpFileSink : public WyDataSink {
 public:
  explicit WyTmpFileSink(uint64_t bufferSize);
  ~WyTmpFileSink() override;
  void freeMemory() override;
  int init() override;
  int reset() override;
  int writeData(const void* data, ulong len, int more) override;
  int getData(void** window, ulong* len, int* more) override;
  int dataWritten(ulong len, int more) override;
  // Empties the file but keeps its name for reuse.
  int prepareToCache() override;
  // Lends the data to source for reading; the sink must outlive the source
  // and stay untouched while it is read.
  int getDataSource(WyTmpFileSource* source);

  uchar* buffer = nullptr;
  uint64_t bufferSize = 0;
  uint64_t fill = 0;
  uint64_t total = 0;
  int descriptor = -1;
  uchar path[1025] = {};

 private:
  int openFile();
  int writeOut(const void* data, uint64_t len);
  int closeFile();
};

class WyTmpFileSource : public WyDataSource {
 public:
  explicit WyTmpFileSource(uint64_t bufferSize);
  ~WyTmpFileSource() override;
  void freeMemory() override;
  int init() override;
  int reset() override;
  int getData(const void** data, ulong* len, int* more) override;
  int getData(void* buffer, ulong max, ulong* len, int* more) override;
  int prepareToCache() override;
  // Filling by the source itself: resetForAppend, append..., done.
  int append(const void* data, ulong len);
  int resetForAppend();
  int done();

  uchar* buffer = nullptr;
  uint64_t bufferSize = 0;
  uint64_t total = 0;
  uint64_t loadsHandedOut = 0;
  uint64_t position = 0;
  int descriptor = -1;
  uchar path[1025] = {};
  // Buffer and file belong to a sink: never freed, closed or deleted here.
  int borrowed = 0;

 private:
  friend class WyTmpFileSink;
  int load(uint64_t start);
  void dropFile();
};
