/*
 * Recodes text from one code page to another, decoding source bytes into a buffer of UTF-16 units
 * and encoding those into the target. When text is pulled, convertOut takes source pieces through
 * nextPiece, decodes them and fills the caller's target until it is full or the source ends;
 * finish then writes the converter's closing bytes. When text is pushed, convertIn recodes the
 * whole piece at once and stores it behind what earlier calls stored. The ICU converters and the
 * cursors carry state from call to call, so calls must follow the order of the text until reset
 * starts anew.
 */
#include "util/storage/tmp_file_converter.h"

#include "util/text/unicode_port.h"

#include <cstdio>
#include <cstring>

#include "util/base/ram.h"
#include "util/base/ram_alloc.h"
#include "util/base/wy_error.h"
#include "util/storage/blk_tmp_file.h"
#include "util/storage/wy_tmp_file.h"
#include "util/text/codepage_tables.h"

namespace {

constexpr ulong kLocalBytes = 2048;

void noConverterData(long cp) {
  char number[32];
  std::snprintf(number, sizeof number, "%ld", cp);
  WyError* e = addError(kWyErrConverterData);
  if (e) e->setSqlState(HY000_UTF16STRING, 60)->appendText(reinterpret_cast<const uchar*>(number));
}

// Does nothing when *out is already set, so open can run at the start of each conversion call.
// *out is written only after ICU has opened the converter, so a failed attempt leaves it null and
// the next call tries again.
int openConverter(long cp, UConverter** out) {
  if (*out) return 0;
  // A number the table does not know fails here rather than falling back
  // to ICU's default converter, which would recode the text wrongly.
  const char* name = ucnvIANAidToICUname(cp);
  if (name == nullptr) {
    noConverterData(cp);
    return 1;
  }
  UErrorCode st = U_ZERO_ERROR;
  UConverter* c = ucnv_open(name, &st);
  if (st == U_FILE_ACCESS_ERROR) {
    if (c) ucnv_close(c);
    noConverterData(cp);
    return 1;
  }
  if (U_FAILURE(st)) {
    if (c) ucnv_close(c);
    int rc = checkICUreturn(st);
    return rc ? rc : 1;
  }
  *out = c;
  return 0;
}

int failed(UErrorCode st) {
  int rc = checkICUreturn(st);
  return rc ? rc : 1;
}

}  // namespace

TmpFileConversion::~TmpFileConversion() {
  if (sourceConverter) ucnv_close(sourceConverter);
  if (targetConverter) ucnv_close(targetConverter);
  ramFreeC(units);
}

int TmpFileConversion::open() {
  if (openConverter(sourceCp, &sourceConverter) != 0) return 1;
  if (targetConverter) return 0;
  if (openConverter(targetCp, &targetConverter) != 0) return 1;
  sourceMin = static_cast<ushort>(ucnv_getMinCharSize(sourceConverter));
  sourceMax = static_cast<ushort>(ucnv_getMaxCharSize(sourceConverter));
  targetMin = static_cast<ushort>(ucnv_getMinCharSize(targetConverter));
  targetMax = static_cast<ushort>(ucnv_getMaxCharSize(targetConverter));
  // The narrowest character gives the terminator its width: 1 zero byte for UTF-8, 2 for UTF-16.
  terminatorWidth = targetMin;
  UErrorCode st = U_ZERO_ERROR;
  // ICU keeps the address of `substitution` as the callback's context, and the former callback is
  // stored in it. The object must therefore stay where it is while the converter is open.
  ucnv_setFromUCallBack(targetConverter, handleCharacterSubstitution, &substitution, &substitution.previous,
                        &substitution.previousContext, &st);
  return U_FAILURE(st) ? failed(st) : 0;
}

void TmpFileConversion::reset(ulong newLength) {
  // In target mode the stored output goes too, since processed returns to 0 and the next convertIn
  // writes from there. For a memory target newLength is the buffer's capacity.
  if (mode == 1) {
    if (tmpFile) tmpFile->tmpTruncate(0);
    if (blkFile) blkFile->clear();
  }
  length = newLength;
  sourceCursor = sourceEnd = nullptr;
  started = false;
  sourceDone = false;
  processed = 0;
  unitCursor = unitEnd = units;
  carriedLength = 0;
  // An unfinished character or shift state left in a converter would run into the new text. Each
  // converter works in one direction, so only that one is reset.
  if (sourceConverter) ucnv_resetToUnicode(sourceConverter);
  if (targetConverter) ucnv_resetFromUnicode(targetConverter);
  // The chained callback stays: without it an unmappable character would
  // fail the conversion instead of being replaced.
  substitution.mode = 0;
  substitution.happened = 0;
}

// Takes the next piece of source bytes; false at the end of the source.
bool TmpFileConversion::nextPiece() {
  void* p = nullptr;
  switch (kind) {
    case kTmpFile: {
      if (processed >= length) return false;
      ushort available = 0;
      if (tmpFile->tmpPointer(processed, &p, &available, 0) != 0 || available == 0) return false;
      // The file may hold more than the text: with length 10,000, 8,192 processed and 8,192 bytes
      // available, only 1,808 are taken.
      ulong n = available < length - processed ? available : length - processed;
      sourceCursor = static_cast<const char*>(p);
      sourceEnd = sourceCursor + n;
      processed += n;
      return true;
    }
    case kBlkFile: {
      // Length 0 stands for the whole file here, whereas a WyTmpFile source of length 0 gives no
      // bytes.
      ulong limit = length ? length : blkFile->getLength();
      if (processed >= limit) return false;
      ulong available = 0;
      if (blkFile->tmpPointer(processed, &p, &available, 0) != 0 || available == 0) return false;
      ulong n = available < limit - processed ? available : limit - processed;
      sourceCursor = static_cast<const char*>(p);
      sourceEnd = sourceCursor + n;
      processed += n;
      return true;
    }
    case kMemFile: {
      if (processed >= memFile->getLength()) return false;
      ulong available = 0;
      memFile->tmpPointer(processed, &p, &available, 0);
      if (available == 0) return false;
      sourceCursor = static_cast<const char*>(p);
      sourceEnd = sourceCursor + available;
      processed += available;
      return true;
    }
    case kMemory:
      if (sourceDone) return false;
      sourceDone = true;
      sourceCursor = reinterpret_cast<const char*>(memory);
      sourceEnd = sourceCursor + length;
      processed = length;
      return true;
    default:
      return false;
  }
}

// Decodes source bytes behind the units not yet encoded (kept at the start
// of the buffer, so a surrogate half waits there for its partner).
int TmpFileConversion::decode() {
  ulong keep = static_cast<ulong>(unitEnd - unitCursor);
  if (keep && unitCursor != units) std::memmove(units, unitCursor, keep * sizeof(UChar));
  unitCursor = units;
  unitEnd = units + keep;
  UErrorCode st = U_ZERO_ERROR;
  // No flush: a character cut off at the end of the piece stays inside the converter until the
  // next piece completes it.
  ucnv_toUnicode(sourceConverter, &unitEnd, units + kUnitsBytes / sizeof(UChar), &sourceCursor, sourceEnd, nullptr,
                 false, &st);
  // A full buffer is no error. sourceCursor has stopped at the first byte not taken, and
  // convertOut decodes from there before it asks for another piece.
  if (st == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(st)) return 0;
  return failed(st);
}

// The first n bytes of `carried` go into the target when they fit; else
// they stay carried for the next target (false, the truncation posted).
bool TmpFileConversion::handOutCarried(char** out, char* outEnd, ulong n) {
  if (outEnd - *out < long(n)) {
    carriedLength = n;
    checkICUreturn(U_BUFFER_OVERFLOW_ERROR);
    return false;
  }
  std::memcpy(*out, carried, n);
  *out += n;
  carriedLength = 0;
  return true;
}

// Whole characters only, one at a time. The converter's state moves on once
// per character: one that does not fit is carried whole to the next target
// instead of being made again, which would lose a stateful code page's
// shift state.
int TmpFileConversion::encodeWhole(char** out, char* outEnd, bool* full) {
  // The bytes of a character that did not fit the last target come first.
  if (carriedLength > 0 && !handOutCarried(out, outEnd, carriedLength)) {
    *full = true;
    return 0;
  }
  while (unitCursor < unitEnd) {
    ulong n = 1;
    if (U16_IS_LEAD(*unitCursor)) {
      if (unitCursor + 1 == unitEnd) return 0;  // its partner comes with the next piece
      if (U16_IS_TRAIL(unitCursor[1])) n = 2;
    }
    char* end = carried;
    const UChar* src = unitCursor;
    UErrorCode st = U_ZERO_ERROR;
    ucnv_fromUnicode(targetConverter, &end, carried + sizeof carried, &src, unitCursor + n, nullptr, false, &st);
    if (U_FAILURE(st)) return failed(st);
    // The converter has taken the character, so the cursor moves even if the bytes do not fit.
    // They then wait in `carried`; encoding the units again would write them twice.
    unitCursor = const_cast<UChar*>(src);
    if (!handOutCarried(out, outEnd, static_cast<ulong>(end - carried))) {
      *full = true;
      return 0;
    }
  }
  return 0;
}

int TmpFileConversion::finish(char** out, char* outEnd, int nullTerminate, bool* full) {
  UErrorCode st = U_ZERO_ERROR;
  // No units are passed, only the flush, which makes the converter write its closing bytes. A lead
  // surrogate still waiting in the buffer is skipped by starting at unitEnd.
  const UChar* none = unitEnd;
  if (!nullTerminate) {
    // What does not fit stays in the converter for the next target.
    ucnv_fromUnicode(targetConverter, out, outEnd, &none, unitEnd, nullptr, true, &st);
    if (st == U_BUFFER_OVERFLOW_ERROR) {
      *full = true;
      return 0;
    }
  } else {
    // The closing bytes are made in `carried` to be handed out whole or not at all. If they do not
    // fit, the next convertOut hands them out first and runs finish again, which adds nothing more
    // as the converter is back in its initial state.
    char* end = carried;
    ucnv_fromUnicode(targetConverter, &end, carried + sizeof carried, &none, unitEnd, nullptr, true, &st);
    if (U_SUCCESS(st) && !handOutCarried(out, outEnd, static_cast<ulong>(end - carried))) {
      *full = true;
      return 0;
    }
  }
  // Half a surrogate pair at the very end is dropped, as before the end.
  if (U_FAILURE(st) && st != U_TRUNCATED_CHAR_FOUND) return failed(st);
  return 0;
}

// Fills one target and returns; the next call goes on where this one stopped. *more becomes 0 only
// when the source has ended and the closing bytes fitted too. *written leaves out the terminator.
int TmpFileConversion::convertOut(uchar* target, ulong targetLength, int nullTerminate, long* written,
                                  int* more) {
  *written = 0;
  if (open() != 0) return 1;
  if (units == nullptr) {
    units = static_cast<UChar*>(ramAllocBig(kUnitsBytes));
    if (units == nullptr) return 1;
    unitCursor = unitEnd = units;
  }
  if (!started) {
    started = true;
    unitCursor = unitEnd = units;
    if (nextPiece() && decode() != 0) return 1;
  }
  *more = 1;
  ulong usable = targetLength;
  if (nullTerminate) {
    // Without room for even the terminator no text is written: the call succeeds with a warning,
    // *written 0 and *more 1, and the text waits for a larger target.
    if (targetLength < terminatorWidth) {
      WyError* e = addWarning(kWyWarnTruncated);
      if (e) e->setSqlState(STATE_01004_UTF16STRING, 4);
      return 0;
    }
    usable -= terminatorWidth;
  }
  char* out = reinterpret_cast<char*>(target);
  char* outEnd = out + usable;
  for (;;) {
    bool full = false;
    if (nullTerminate) {
      int rc = encodeWhole(&out, outEnd, &full);
      if (rc != 0) return rc;
    } else {
      // Without a terminator the target is filled to the last byte, even inside a character: with
      // 2 bytes left, a 3-byte character gives 2 now, and ICU holds the third for the next call.
      UErrorCode st = U_ZERO_ERROR;
      const UChar* src = unitCursor;
      ucnv_fromUnicode(targetConverter, &out, outEnd, &src, unitEnd, nullptr, false, &st);
      unitCursor = const_cast<UChar*>(src);
      if (st == U_BUFFER_OVERFLOW_ERROR) {
        full = true;
      } else if (U_FAILURE(st)) {
        *written = out - reinterpret_cast<char*>(target);
        return failed(st);
      }
    }
    if (full) break;
    // The decoded text is used up (but for a waiting surrogate half): take
    // more source until new text comes or the source ends.
    bool came = false;
    for (;;) {
      // decode moves the units, so counts are compared, not pointers. A piece that ends inside a
      // character may add no unit; then another piece is taken.
      ulong before = static_cast<ulong>(unitEnd - unitCursor);
      if (sourceCursor == sourceEnd && !nextPiece()) break;
      if (decode() != 0) return 1;
      if (static_cast<ulong>(unitEnd - unitCursor) > before) {
        came = true;
        break;
      }
    }
    if (!came) {
      // The source has ended: the converter goes back to its initial state,
      // writing a stateful code page's closing shift.
      bool closingFull = false;
      if (finish(&out, outEnd, nullTerminate, &closingFull) != 0) {
        *written = out - reinterpret_cast<char*>(target);
        return 1;
      }
      if (!closingFull) *more = 0;
      break;
    }
  }
  if (nullTerminate && targetLength) std::memset(out, 0, terminatorWidth);
  *written = out - reinterpret_cast<char*>(target);
  return 0;
}

int TmpFileConversion::convertIn(const uchar* data, ulong dataLength, long* written) {
  *written = 0;
  if (open() != 0) return 1;
  // A byte yields at most one unit, a completed pending character two.
  ulong capacity = 2 * dataLength + 2;
  auto* buffer = static_cast<UChar*>(ramAllocBig(capacity * sizeof(UChar)));
  if (buffer == nullptr) return 1;
  const char* src = reinterpret_cast<const char*>(data);
  UChar* end = buffer;
  UErrorCode st = U_ZERO_ERROR;
  ucnv_toUnicode(sourceConverter, &end, buffer + capacity, &src, src + dataLength, nullptr, false, &st);
  if (U_FAILURE(st)) {
    ramFreeC(buffer);
    return failed(st);
  }
  const UChar* from = buffer;
  int rc = 0;
  if (kind == kMemory) {
    char* base = reinterpret_cast<char*>(const_cast<uchar*>(memory));
    char* out = base + processed;
    st = U_ZERO_ERROR;
    ucnv_fromUnicode(targetConverter, &out, base + length, &from, end, nullptr, false, &st);
    // The end of the buffer is a hard limit: an overflow fails the call, and processed stays where
    // it was.
    if (U_FAILURE(st)) {
      rc = failed(st);
      if (st == U_BUFFER_OVERFLOW_ERROR) rc = 1;
    } else {
      processed = static_cast<ulong>(out - base);
    }
  } else {
    char local[kLocalBytes];
    for (;;) {
      char* out = local;
      st = U_ZERO_ERROR;
      ucnv_fromUnicode(targetConverter, &out, local + kLocalBytes, &from, end, nullptr, false, &st);
      // An overflow only means that `local` is full: the bytes so far are stored, and the next
      // round goes on with what the converter holds back and the units from `from` on.
      bool over = st == U_BUFFER_OVERFLOW_ERROR;
      if (!over && U_FAILURE(st)) {
        rc = failed(st);
        break;
      }
      ulong n = static_cast<ulong>(out - local);
      if (n) {
        int w = tmpFile ? tmpFile->tmpWrite(processed, local, n) : blkFile->write(processed, local, n);
        if (w != 0) {
          rc = 1;
          break;
        }
        processed += n;
      }
      if (!over) break;
    }
  }
  ramFreeC(buffer);
  // This is the total since the last reset, not this call's share: pushes that store 100 and then
  // 50 bytes report 100 and 150. After a failure *written stays 0.
  if (rc == 0) *written = static_cast<long>(processed);
  return rc;
}

long TmpFileConversion::remaining(int estimate) const {
  bool fixed = sourceMin == sourceMax && targetMin == targetMax;
  if (!fixed && estimate != 1) return -4;
  ulong sourceLength = length ? length : (blkFile ? blkFile->getLength() : 0);
  long bytes = static_cast<long>(sourceLength) - static_cast<long>(processed) + (sourceEnd - sourceCursor);
  // Each source byte left is counted as if characters had the narrowest source width and the
  // widest target width. With sourceMin 1 and targetMax 3, 100 source bytes and 10 waiting units
  // give 100 * 3 + 10 * 3 = 330.
  long r = bytes * targetMax / (sourceMin ? sourceMin : 1) + (unitEnd - unitCursor) * static_cast<long>(targetMax);
  return r < 0 ? -4 : r;
}

// ---------------------------------------------------------------- classes

WyTmpFileConverter::WyTmpFileConverter(WyTmpFile* source, ulong length, long sourceCp, long targetCp) {
  core.tmpFile = source;
  core.kind = TmpFileConversion::kTmpFile;
  core.length = length;
  core.sourceCp = sourceCp;
  core.targetCp = targetCp;
}

WyTmpFileConverter::WyTmpFileConverter(const uchar* data, ulong length, long sourceCp, long targetCp) {
  core.memory = data;
  core.kind = TmpFileConversion::kMemory;
  core.length = length;
  core.sourceCp = sourceCp;
  core.targetCp = targetCp;
}

WyTmpFileConverter::WyTmpFileConverter(const MemFile* source, long sourceCp, long targetCp) {
  core.memFile = source;
  core.kind = TmpFileConversion::kMemFile;
  core.sourceCp = sourceCp;
  core.targetCp = targetCp;
}

WyTmpFileConverter::WyTmpFileConverter(long sourceCp, long targetCp, WyTmpFile* target) {
  core.tmpFile = target;
  core.kind = TmpFileConversion::kTmpFile;
  core.mode = 1;
  core.sourceCp = sourceCp;
  core.targetCp = targetCp;
}

// The buffer is written to despite its const type: convertIn casts that away and takes length as
// the capacity.
WyTmpFileConverter::WyTmpFileConverter(long sourceCp, long targetCp, const uchar* buffer, ulong capacity) {
  core.memory = buffer;
  core.kind = TmpFileConversion::kMemory;
  core.mode = 1;
  core.length = capacity;
  core.sourceCp = sourceCp;
  core.targetCp = targetCp;
}

WyBlkTmpFileConverter::WyBlkTmpFileConverter(BlkTmpFile* source, ulong length, long sourceCp, long targetCp) {
  core.blkFile = source;
  core.kind = TmpFileConversion::kBlkFile;
  core.length = length;
  core.sourceCp = sourceCp;
  core.targetCp = targetCp;
}

WyBlkTmpFileConverter::WyBlkTmpFileConverter(const uchar* data, ulong length, long sourceCp, long targetCp) {
  core.memory = data;
  core.kind = TmpFileConversion::kMemory;
  core.length = length;
  core.sourceCp = sourceCp;
  core.targetCp = targetCp;
}

WyBlkTmpFileConverter::WyBlkTmpFileConverter(long sourceCp, long targetCp, BlkTmpFile* target) {
  core.blkFile = target;
  core.kind = TmpFileConversion::kBlkFile;
  core.mode = 1;
  core.sourceCp = sourceCp;
  core.targetCp = targetCp;
}

int WyBlkTmpFileConverter::convert(uchar* target, ulong targetLength, int nullTerminate, long* written,
                                   long* remaining) {
  // convertOut may fail before it sets more; starting at 1 sends that case to remaining() instead
  // of reporting a finished text.
  int more = 1;
  int rc = core.convertOut(target, targetLength, nullTerminate, written, &more);
  *remaining = more ? core.remaining(estimate) : 0;
  return rc;
}
