// Binary converters: the output direction copies bytes or writes them as
// upper-case hexadecimal text (8-bit or UTF-16 digits); the input direction
// copies bytes or reads hexadecimal text of either case back into bytes.
// Both keep the converter contract of the data-stream unit.
#pragma once

#include <cstdint>

#include "util/storage/wy_data_stream.h"

enum BinaryType : int {
  wyBinaryRaw = 0,      // 1 text byte per data byte
  wyBinaryHex = 1,      // 2: hexadecimal in 8-bit characters
  wyBinaryHexWide = 2,  // 4: hexadecimal in UTF-16 code units
};

class WyBinaryConverter : public WyDataConverter {
 public:
  enum : ulong { kStagingSize = 16384 };
  WyBinaryConverter() = default;
  WyBinaryConverter(WyDataSource* source, WyDataSink* sink, BinaryType type, int terminate);
  ~WyBinaryConverter() override;

  using WyDataConverter::calculateSinkBytes;
  int convert() override;
  int init() override;
  int reset() override;
  // Switches to new data; terminate writes a terminator after the text in
  // the sink's last window.
  int reset(WyDataSource* source, WyDataSink* sink, BinaryType type, int terminate);
  int resetSink() override;
  void calculateSinkBytes(ulong sourceBytes, ulong sourceChars) override;
  int calculateSinkBytes(WyTmpFileSink* tmpSink, WyTmpFileSource* tmpSource, WyDataSource** released) override;

  uchar* stagingBuffer = nullptr;
  uchar* windowStart = nullptr;
  uint64_t windowRoom = 0;
  uchar* windowPos = nullptr;
  const uchar* chunk = nullptr;
  uint64_t chunkLeft = 0;
  int sourceMore = 1;
  int sinkMore = 0;
  int sinkLends = 0;
  int terminate = 0;
  int binaryType = 0;

 private:
  int deliver(int more, int* finished);
  void writeTerminator();
  // Output bytes of one data byte that did not fit a window that is
  // followed by another; written first into the next window.
  uchar spill[4] = {};
  ulong spillCount = 0;
  ulong spillPos = 0;
};

class WyBinaryConverterInput : public WyDataConverter {
 public:
  enum : ulong { kStagingSize = 16384 };
  WyBinaryConverterInput() = default;
  WyBinaryConverterInput(WyDataSource* source, WyDataSink* sink, BinaryType type);
  ~WyBinaryConverterInput() override;

  int convert() override;
  int init() override;
  int reset() override;
  int reset(WyDataSource* source, WyDataSink* sink, BinaryType type);
  int resetSink() override;
  // After a new piece was put into the source.
  int resetSource();
  // Hands over the last partial window. Digits left over (an odd number of
  // hex digits, or UTF-16 hex not a multiple of 4 bytes) are error 2708.
  int flushSink();

  uchar* stagingBuffer = nullptr;
  uchar* windowStart = nullptr;
  uint64_t windowRoom = 0;
  uchar* windowPos = nullptr;
  const uchar* chunk = nullptr;
  uint64_t chunkLeft = 0;
  int sourceMore = 1;
  int sinkMore = 0;
  int sinkLends = 0;
  int binaryType = 0;
  uint64_t heldCount = 0;
  uchar heldDigits[4] = {};

 private:
  int convertRaw();
  int convertHex();
  int decode(uchar* out, const uchar* text, uint64_t textBytes);
  int handOver(int more);
};
