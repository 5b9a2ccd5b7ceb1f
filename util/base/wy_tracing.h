// Trace writers: blocks of bytes kept in numbered, size-limited files used
// in a cycle (WyFileTracing), in a memory ring (WyMemoryTracing), or in
// memory dumped into such files when it fills (WyMemFileTracing). All
// limits come from one ';'-separated settings string (ODBCTraceMode,
// TraceFile, ODBCTraceMaxNumFiles, ODBCTraceMaxFileSize in KB,
// ODBCTraceFlush, ODBCTraceMemBuffSize in KB). Operations return 0 or 1
// with the error posted; each writer serialises its operations.
#pragma once

#include "util/base/wy_object.h"
#include "util/base/wy_string.h"
#include "util/base/wy_thread.h"
#include "util/base/wy_types.h"

enum : ushort { kWyErrTraceMode = 153 };

class WyTracing : public WyObject {
 public:
  virtual ushort open(const uchar* settings) = 0;
  virtual ushort write(const uchar* data, ulong len) = 0;
  virtual ushort close() = 0;
  virtual ushort flush() { return 0; }
};

class WyFileTracing : public WyTracing {
 public:
  WyFileTracing();
  ~WyFileTracing() override;
  ushort open(const uchar* settings) override;
  ushort write(const uchar* data, ulong len) override;
  ushort close() override;
  // Writes reach the system at once; flush has nothing left to push.
  ushort flush() override { return 0; }
  ushort openFile();
  ushort closeFile();

  WyString fileName;          // directory + base + counter digits + "." + extension
  ulong digitsAt = 0;         // offset of the counter digits in fileName
  ulong maxFiles = 10;
  ulong maxSize = 10485760;   // bytes; ~0 = no limit
  ulong written = 0;          // bytes in the current file
  ulong digits = 2;
  ulong counter = 0;          // 1 to maxFiles once a file is open
  int fd = -1;
  int flushMode = 0;          // 0 never, 1 on flush(), 2 after every write
  WyCriticalSection lock;
};

class WyMemoryTracing : public WyTracing {
 public:
  WyMemoryTracing();
  ~WyMemoryTracing() override;
  ushort open(const uchar* settings) override;
  ushort write(const uchar* data, ulong len) override;
  ushort close() override { return 0; }

  uchar* buffer = nullptr;
  ulong size = 1048576;
  ulong used = 0;
  WyCriticalSection lock;
};

class WyMemFileTracing : public WyTracing {
 public:
  WyMemFileTracing();
  ~WyMemFileTracing() override;
  ushort open(const uchar* settings) override;
  ushort write(const uchar* data, ulong len) override;
  ushort close() override;
  ushort flushAndClose();

  WyMemoryTracing* memory = nullptr;
  WyFileTracing* file = nullptr;
  ulong* memoryUsed = nullptr;
  WyCriticalSection lock;
};

class WyTracingMgr {
 public:
  // A new, unopened writer of the kind ODBCTraceMode names, or null.
  static WyTracing* getTracing(const uchar* settings);
};
