// Streaming code-page converters through UTF-16 and ICU:
// - WyCharConverter, the output direction: fills the sink's windows and, in
//   character mode, ends every last window of the sink on a character
//   boundary followed by a terminator (bytes of a cut character are carried
//   to the next window, a high surrogate is held back with its partner);
//   it can predict or measure the output length.
// - WyCharConverterInput, the input direction: collects output until a
//   window is full and hands over the last partial window on flushSink, or
//   within the call in one-shot mode.
// - WySimpleCharConverter: copies a caller buffer in one code page into a
//   memory sink, cutting at a character boundary when it does not fit.
// Code pages are IANA numbers; 1014 (UTF-16LE, the library's UTF-16) and
// 1013 (UTF-16BE, byte-swapped) go without ICU. Between two code pages that
// both need ICU, the output direction converts in one pass (ucnv_convertEx)
// with the UTF-16 buffer as the pivot kept across calls.
#pragma once

#include <cstdint>

#include "util/text/unicode_port.h"

#include "util/storage/wy_data_stream.h"
#include "util/text/icu_convert.h"

// 0 substitute silently, 1 fail on an unmappable character, other values
// substitute and end the call with warning 2736.
using ReportCodePageErrors = int;

// The machinery both streaming directions share (not used on its own).
class WyCharStreamConverter : public WyDataConverter {
 public:
  enum : ulong { kUtf16BufferUnits = 8192, kStagingSize = 4096, kScratchSize = 16384 };
  ~WyCharStreamConverter() override;
  int prepareToCache() override;

  long sourceCodePage = 0, targetCodePage = 0;
  UConverter* decoder = nullptr;
  UConverter* encoder = nullptr;
  UChar* utf16Buffer = nullptr;
  uchar* stagingBuffer = nullptr;
  uchar* scratchBuffer = nullptr;
  uchar* windowStart = nullptr;
  uint64_t windowLength = 0;
  uchar* windowPos = nullptr;
  uchar* windowEnd = nullptr;
  const uchar* chunk = nullptr;
  const uchar* chunkEnd = nullptr;
  UChar* pending = nullptr;
  UChar* pendingEnd = nullptr;
  WyICUHandleCache* handleCache = nullptr;
  ICUSubstitutionErrorInfo* encoderSubstitution = nullptr;
  ICUSubstitutionErrorInfo* decoderSubstitution = nullptr;
  ushort maxBytesPerUnit = 0, minBytesPerChar = 0;
  int sourceMore = 1;
  int sinkMore = 0;
  int sinkLends = 0;
  int charMode = 0;
  uint64_t carryCount = 0;
  uchar carry[8] = {};
  int deferredError = 0;
  int decoderBusy = 0, encoderBusy = 0;
  ICUSubstitutionErrorInfo substitution = {0, 0, nullptr, nullptr};

 protected:
  WyCharStreamConverter(WyDataSource* source, WyDataSink* sink, long sourceCp, long targetCp, int charMode,
                        ReportCodePageErrors report, int input);
  // Obtains, keeps or gives back the ICU converters for the code pages and
  // character mode, and records them.
  int configure(long sourceCp, long targetCp, int charMode);
  int obtain(long cp, UConverter** out, ICUSubstitutionErrorInfo** record, int isEncoder);
  void giveBack(long cp, UConverter** handle, ICUSubstitutionErrorInfo** record, int busy, int isEncoder);
  void releaseConverters();
  int takeWindow();
  int run();
  void noteSubstitution();
  void clearStreamState();
  // The shared bodies of init(), reset(source, sink, ...) and the codec
  // half of reset() for both directions; mode is the character mode.
  int startStream(int mode);
  int restartStream(WyDataSource* source, WyDataSink* sink, long sourceCp, long targetCp, int mode);
  int rewindCodecs();

  // 1 for the input direction: windows are handed over only when full or,
  // in one-shot mode, at the end.
  int input = 0;
  // A trailing odd byte of a UTF-16 source piece, completed by the next.
  int sourceOddCount = 0;
  uchar sourceOdd = 0;
  // The decoder stopped on a full UTF-16 buffer and has more to give.
  int decoderOverflow = 0;
  // The encoder writes every code unit below 0x80 as that one byte.
  int asciiSafe = 0;
  // When not 0, refill decodes at most this many source bytes.
  uint64_t refillCap = 0;

 private:
  int sameCodePage();
  int differentCodePages();
  int convertDirect();
  int directRun(const uchar* sourceLimit, int flush, int* overflowed);
  uint64_t directBudget(uint64_t budget) const;
  int takePiece();
  int refill();
  int encodePending(int* full);
  int deliver(int more, int* stop);
  int drainCarry();
  int cutAndDeliver(int* stop);
  void writeTerminator();
  int lastWindow() const { return sinkLends && !sinkMore; }
  int inputDone() const;
  int streamEnds() const { return !sourceMore && (!input || oneShot); }
  int fail(UErrorCode status, UConverter* which, int isEncoder);
  int cutToCharacter();
};

class WyCharConverter : public WyCharStreamConverter {
 public:
  WyCharConverter();
  WyCharConverter(WyDataSource* source, WyDataSink* sink, long sourceCodePage, long targetCodePage, int charMode,
                  ReportCodePageErrors report);

  using WyDataConverter::calculateSinkBytes;
  int convert() override;
  int init() override;
  int reset() override;
  int reset(WyDataSource* source, WyDataSink* sink, long sourceCodePage, long targetCodePage, int charMode);
  int resetSink() override;
  void calculateSinkBytes(ulong sourceBytes, ulong sourceChars) override;
  int calculateSinkBytes(WyTmpFileSink* tmpSink, WyTmpFileSource* tmpSource, WyDataSource** released) override;
};

class WyCharConverterInput : public WyCharStreamConverter {
 public:
  WyCharConverterInput();
  WyCharConverterInput(WyDataSource* source, WyDataSink* sink, long sourceCodePage, long targetCodePage,
                       ReportCodePageErrors report);

  int convert() override;
  int init() override;
  int reset() override;
  int reset(WyDataSource* source, WyDataSink* sink, long sourceCodePage, long targetCodePage);
  int resetSink() override;
  // After a new piece was put into the source.
  int resetSource();
  // Hands over the last partial window (nothing in one-shot mode).
  int flushSink();
};

// The sink must be a WyMemorySink; the input buffer is not copied and must
// stay valid while it is converted.
class WySimpleCharConverter : public WyDataConverter {
 public:
  enum : ulong { kScratchSize = 16384 };
  WySimpleCharConverter() = default;
  ~WySimpleCharConverter() override;

  using WyDataConverter::calculateSinkBytes;
  int convert() override;
  int init() override;
  int reset() override;  // not supported: error 2737
  int reset(const uchar* data, ulong len, WyDataSink* sink, long codePage, int charMode);
  int resetSink() override;
  void calculateSinkBytes(ulong sourceBytes, ulong sourceChars) override;
  int calculateSinkBytes(WyTmpFileSink* tmpSink, WyTmpFileSource* tmpSource, WyDataSource** released) override;
  int prepareToCache() override;

  long codePage = 0;
  UConverter* decoder = nullptr;
  uchar* scratchBuffer = nullptr;
  uchar* windowStart = nullptr;
  uint64_t windowLength = 0;
  uchar* windowPos = nullptr;
  uchar* windowEnd = nullptr;
  const uchar* data = nullptr;
  const uchar* dataEnd = nullptr;
  WyICUHandleCache* handleCache = nullptr;
  ICUSubstitutionErrorInfo* decoderSubstitution = nullptr;
  ushort maxBytesPerUnit = 0, minBytesPerChar = 0;
  int charMode = 0;
  int deferredError = 0;
  int decoderBusy = 0;
  ICUSubstitutionErrorInfo substitution = {0, 0, nullptr, nullptr};

 private:
  int learnWidths();
};
