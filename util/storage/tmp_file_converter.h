// Code-page conversion of text held in (or bound for) temporary storage,
// through ICU with UTF-16 in between. Source mode: the caller pulls
// converted text, call after call, from a WyTmpFile, MemFile, BlkTmpFile
// or memory block. Target mode: the caller pushes text and the converted
// bytes are stored from offset 0 of a WyTmpFile or BlkTmpFile, or in a
// memory buffer.
#pragma once

#include "util/text/unicode_port.h"

#include "util/base/wy_object.h"
#include "util/base/wy_types.h"
#include "util/text/icu_convert.h"

class WyTmpFile;
class MemFile;
class BlkTmpFile;

// The engine both converter classes share.
class TmpFileConversion {
 public:
  enum Kind { kNone, kTmpFile, kMemFile, kBlkFile, kMemory };
  enum : ulong { kUnitsBytes = 4100 };

  TmpFileConversion() = default;
  ~TmpFileConversion();
  TmpFileConversion(const TmpFileConversion&) = delete;
  TmpFileConversion& operator=(const TmpFileConversion&) = delete;

  void reset(ulong newLength);
  int convertOut(uchar* target, ulong targetLength, int nullTerminate, long* written, int* more);
  int convertIn(const uchar* data, ulong dataLength, long* written);
  // Bytes still to come as far as the code pages let it be known; -4 when
  // not.
  long remaining(int estimate) const;

  WyTmpFile* tmpFile = nullptr;
  const MemFile* memFile = nullptr;
  BlkTmpFile* blkFile = nullptr;
  const uchar* memory = nullptr;
  Kind kind = kNone;
  UConverter* sourceConverter = nullptr;
  UConverter* targetConverter = nullptr;
  UChar* units = nullptr;
  const char* sourceCursor = nullptr;
  const char* sourceEnd = nullptr;
  UChar* unitCursor = nullptr;
  UChar* unitEnd = nullptr;
  long sourceCp = 0;
  long targetCp = 0;
  ulong length = 0;
  ulong processed = 0;
  ushort terminatorWidth = 1;
  ushort mode = 0;
  bool started = false;
  bool sourceDone = false;
  ushort sourceMin = 1, sourceMax = 1, targetMin = 1, targetMax = 1;
  ICUSubstitutionErrorInfo substitution = {0, 0, nullptr, nullptr};
  // The bytes of one character made for a target they did not fit (a
  // shift sequence and a character: a few bytes in any code page).
  char carried[64] = {};
  ulong carriedLength = 0;

 private:
  int open();
  bool nextPiece();
  int decode();
  int encodeWhole(char** out, char* outEnd, bool* full);
  bool handOutCarried(char** out, char* outEnd, ulong n);
  // At the end of the source: the converter's closing bytes.
  int finish(char** out, char* outEnd, int nullTerminate, bool* full);
};

class WyTmpFileConverter : public WyObject {
 public:
  WyTmpFileConverter(WyTmpFile* source, ulong length, long sourceCp, long targetCp);
  WyTmpFileConverter(const uchar* data, ulong length, long sourceCp, long targetCp);
  WyTmpFileConverter(const MemFile* source, long sourceCp, long targetCp);
  WyTmpFileConverter(long sourceCp, long targetCp, WyTmpFile* target);
  WyTmpFileConverter(long sourceCp, long targetCp, const uchar* buffer, ulong capacity);

  void reset(ulong length) { core.reset(length); }
  int convert(uchar* target, ulong targetLength, int nullTerminate, long* written, int* more) {
    return core.convertOut(target, targetLength, nullTerminate, written, more);
  }
  int convert(const uchar* data, ulong length, long* written) { return core.convertIn(data, length, written); }

  TmpFileConversion core;
};

class WyBlkTmpFileConverter : public WyObject {
 public:
  WyBlkTmpFileConverter(BlkTmpFile* source, ulong length, long sourceCp, long targetCp);
  WyBlkTmpFileConverter(const uchar* data, ulong length, long sourceCp, long targetCp);
  WyBlkTmpFileConverter(long sourceCp, long targetCp, BlkTmpFile* target);

  void reset(ulong length) { core.reset(length); }
  int convert(uchar* target, ulong targetLength, int nullTerminate, long* written, long* remaining);
  int convert(const uchar* data, ulong length, long* written) { return core.convertIn(data, length, written); }

  TmpFileConversion core;
  int estimate = 0;
};
