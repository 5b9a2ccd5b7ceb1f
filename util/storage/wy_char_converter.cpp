#include "util/storage/wy_char_converter.h"

#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "util/base/ram_alloc.h"
#include "util/base/wy_error.h"
#include "util/storage/wy_tmp_file_stream.h"
#include "util/text/codepage_tables.h"

namespace {

constexpr long kUtf16BE = 1013, kUtf16LE = 1014, kUtf16 = 1015, kUtf8 = 106;

int isUtf16(long cp) { return cp == kUtf16BE || cp == kUtf16LE; }
int isHighSurrogate(UChar u) { return u >= 0xD800 && u <= 0xDBFF; }

void* allocOrReport(ulong size) {
  void* b = std::malloc(size);
  if (b == nullptr) ramAddMemoryError();
  return b;
}

void subtractKnown(uint64_t& sinkBytes, uint64_t n) {
  if (sinkBytes != kWyUnknownBytes) sinkBytes -= n < sinkBytes ? n : sinkBytes;
}

// Bytes at the end of out[0, n) that begin a character the output does not
// complete; out starts on a character boundary. 0, or 1 with *failed set
// when the converter reported a failure.
int trailingPartial(long cp, ushort minW, ushort maxW, UConverter* conv, uchar** scratch, const uchar* out,
                    uint64_t n, uint64_t* cut, UErrorCode* failed) {
  *cut = 0;
  if (isUtf16(cp)) {
    uint64_t c = n & 1, even = n - c;
    if (even >= 2) {
      UChar last = cp == kUtf16LE ? static_cast<UChar>(out[even - 2] | out[even - 1] << 8)
                                  : static_cast<UChar>(out[even - 2] << 8 | out[even - 1]);
      if (isHighSurrogate(last)) c += 2;
    }
    *cut = c;
    return 0;
  }
  if (cp == kUtf8) {
    uint64_t i = n, k = 0;
    while (k < 3 && i > 0 && (out[i - 1] & 0xC0) == 0x80) --i, ++k;
    if (i == 0) return 0;
    uchar lead = out[i - 1];
    uint64_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    uint64_t have = n - (i - 1);
    if (need > have) *cut = have;
    return 0;
  }
  if (minW == maxW && minW > 0) {
    *cut = n % minW;
    return 0;
  }
  if (conv == nullptr) return 0;
  if (*scratch == nullptr && (*scratch = static_cast<uchar*>(allocOrReport(WyCharStreamConverter::kScratchSize))) ==
                                 nullptr) {
    *failed = U_MEMORY_ALLOCATION_ERROR;
    return 1;
  }
  // Decode the output without flushing: the converter keeps the bytes of an
  // incomplete last character, and says how many.
  UChar* units = reinterpret_cast<UChar*>(*scratch);
  const char* s = reinterpret_cast<const char*>(out);
  const char* end = s + n;
  UErrorCode st = U_ZERO_ERROR;
  ucnv_resetToUnicode(conv);
  do {
    st = U_ZERO_ERROR;
    UChar* t = units;
    ucnv_toUnicode(conv, &t, units + WyCharStreamConverter::kScratchSize / 2, &s, end, nullptr, false, &st);
  } while (st == U_BUFFER_OVERFLOW_ERROR);
  if (st == U_INVALID_CHAR_FOUND || st == U_TRUNCATED_CHAR_FOUND || st == U_ILLEGAL_CHAR_FOUND) {
    ucnv_resetToUnicode(conv);
    return 0;
  }
  if (U_FAILURE(st)) {
    ucnv_resetToUnicode(conv);
    *failed = st;
    return 1;
  }
  st = U_ZERO_ERROR;
  int32_t held = ucnv_toUCountPending(conv, &st);
  ucnv_resetToUnicode(conv);
  if (U_SUCCESS(st) && held > 0 && static_cast<uint64_t>(held) <= n) *cut = static_cast<uint64_t>(held);
  return 0;
}

// Opens an ICU converter for a code page, posting the reason on failure.
UConverter* openFor(long cp) {
  UErrorCode st = U_ZERO_ERROR;
  UConverter* c = ucnv_open(cp == 0 ? nullptr : ucnvIANAidToICUname(cp), &st);
  if (U_SUCCESS(st)) return c;
  if (c) ucnv_close(c);
  if (st == U_FILE_ACCESS_ERROR) {
    WyError* e = addError(kWyErrConverterData);
    e->setSqlState(HY000_UTF16STRING, 60);
    char number[24];
    std::snprintf(number, sizeof number, "%ld", cp);
    e->appendText(reinterpret_cast<const uchar*>(number));
  } else {
    checkICUreturn(st);
  }
  return nullptr;
}

}  // namespace

// ---- shared machinery ----

WyCharStreamConverter::WyCharStreamConverter(WyDataSource* src, WyDataSink* snk, long sourceCp, long targetCp,
                                             int mode, ReportCodePageErrors report, int inputDirection)
    : sourceCodePage(sourceCp), targetCodePage(targetCp), charMode(mode), input(inputDirection) {
  source = src;
  sink = snk;
  substitution.mode = static_cast<unsigned>(report);
}

WyCharStreamConverter::~WyCharStreamConverter() {
  releaseConverters();
  std::free(utf16Buffer);
  std::free(stagingBuffer);
  std::free(scratchBuffer);
  dropStreams();
}

int WyCharStreamConverter::obtain(long cp, UConverter** out, ICUSubstitutionErrorInfo** record, int isEncoder) {
  *record = nullptr;
  if (handleCache) {
    *out = handleCache->getHandleForKey(cp, record);
    return *out ? 0 : 1;
  }
  *out = openFor(cp);
  if (*out == nullptr) return 1;
  if (isEncoder && substitution.mode != 0) {
    UErrorCode st = U_ZERO_ERROR;
    ucnv_setFromUCallBack(*out, handleCharacterSubstitution, &substitution, &substitution.previous,
                          &substitution.previousContext, &st);
    if (U_FAILURE(st)) {
      ucnv_close(*out);
      *out = nullptr;
      checkICUreturn(st);
      return 1;
    }
    *record = &substitution;
  }
  return 0;
}

void WyCharStreamConverter::giveBack(long cp, UConverter** handle, ICUSubstitutionErrorInfo** record, int busy,
                                     int isEncoder) {
  if (*handle == nullptr) return;
  if (handleCache) {
    if (busy) isEncoder ? ucnv_resetFromUnicode(*handle) : ucnv_resetToUnicode(*handle);
    handleCache->addAssoc(cp, *handle, *record == &substitution ? nullptr : *record);
  } else {
    ucnv_close(*handle);
  }
  *handle = nullptr;
  *record = nullptr;
}

void WyCharStreamConverter::releaseConverters() {
  giveBack(sourceCodePage, &decoder, &decoderSubstitution, decoderBusy, 0);
  giveBack(targetCodePage, &encoder, &encoderSubstitution, encoderBusy, 1);
  decoderBusy = encoderBusy = decoderOverflow = 0;
}

int WyCharStreamConverter::prepareToCache() {
  releaseConverters();
  return 0;
}

int WyCharStreamConverter::configure(long src, long tgt, int mode) {
  const int needDecoder = !isUtf16(src) && src != tgt;
  if (decoder && (src != sourceCodePage || !needDecoder))
    giveBack(sourceCodePage, &decoder, &decoderSubstitution, decoderBusy, 0);
  else if (decoder && decoderBusy)
    ucnv_resetToUnicode(decoder);
  decoderBusy = decoderOverflow = 0;
  if (!decoder && needDecoder && obtain(src, &decoder, &decoderSubstitution, 0)) {
    sourceCodePage = 0;
    return 1;
  }
  sourceCodePage = src;
  // Same code page: an encoder serves only to find character boundaries.
  const int needEncoder = !isUtf16(tgt) && (src != tgt || mode);
  if (encoder && (tgt != targetCodePage || !needEncoder))
    giveBack(targetCodePage, &encoder, &encoderSubstitution, encoderBusy, 1);
  else if (encoder && encoderBusy)
    ucnv_resetFromUnicode(encoder);
  encoderBusy = 0;
  if (!encoder && needEncoder && obtain(tgt, &encoder, &encoderSubstitution, 1)) {
    targetCodePage = 0;
    return 1;
  }
  targetCodePage = tgt;
  charMode = mode;
  maxBytesPerUnit = minBytesPerChar = 0;
  if (isUtf16(tgt)) {
    maxBytesPerUnit = minBytesPerChar = 2;
  } else if (encoder && mode) {
    minBytesPerChar = static_cast<ushort>(ucnv_getMinCharSize(encoder));
    maxBytesPerUnit = static_cast<ushort>(ucnv_getMaxCharSize(encoder));
    // Fixed-width copying needs no converter.
    if (src == tgt && minBytesPerChar == maxBytesPerUnit)
      giveBack(targetCodePage, &encoder, &encoderSubstitution, 0, 1);
  }
  asciiSafe = 0;
  if (encoder && mode) {
    static const UChar probe[] = {'\t', '\n', ' ', '0', '9', 'A', 'Z', 'a', 'z', '~'};
    char out[32];
    UErrorCode st = U_ZERO_ERROR;
    int32_t n = ucnv_fromUChars(encoder, out, sizeof out, probe, 10, &st);
    asciiSafe = U_SUCCESS(st) && n == 10 && std::memcmp(out, "\t\n 09AZaz~", 10) == 0;
    ucnv_resetFromUnicode(encoder);
  }
  return 0;
}

int WyCharStreamConverter::takeWindow() {
  if (sink == nullptr) return 0;
  if (sinkLends) {
    void* w = nullptr;
    ulong len = 0;
    if (sink->getData(&w, &len, &sinkMore)) return 1;
    windowStart = windowPos = static_cast<uchar*>(w);
    windowLength = len;
    uint64_t usable = len;
    if (charMode && !sinkMore) {
      // The last window ends on a character and keeps room for a terminator.
      if (minBytesPerChar == 2 && (usable & 1)) --usable;
      usable = usable > minBytesPerChar ? usable - minBytesPerChar : 0;
    }
    windowEnd = windowStart + usable;
    return 0;
  }
  sinkMore = 1;
  if (stagingBuffer == nullptr && (stagingBuffer = static_cast<uchar*>(allocOrReport(kStagingSize))) == nullptr)
    return 1;
  windowStart = windowPos = stagingBuffer;
  windowLength = kStagingSize;
  windowEnd = stagingBuffer + kStagingSize;
  return 0;
}

void WyCharStreamConverter::clearStreamState() {
  chunk = chunkEnd = nullptr;
  pending = pendingEnd = utf16Buffer;
  carryCount = 0;
  sourceOddCount = 0;
  sourceMore = 1;
  oneShot = 0;
}

int WyCharStreamConverter::startStream(int mode) {
  oneShot = decoderBusy = encoderBusy = deferredError = 0;
  sourceMore = 1;
  long src = sourceCodePage, tgt = targetCodePage;
  sourceCodePage = targetCodePage = 0;
  if (configure(src, tgt, mode)) return 1;
  if (utf16Buffer == nullptr &&
      (utf16Buffer = static_cast<UChar*>(allocOrReport(kUtf16BufferUnits * sizeof(UChar)))) == nullptr)
    return 1;
  clearStreamState();
  substitution.happened = 0;
  if (sink) {
    sinkLends = sink->lendsBuffer;
    if (takeWindow()) return 1;
  }
  return 0;
}

int WyCharStreamConverter::restartStream(WyDataSource* src, WyDataSink* snk, long sourceCp, long targetCp,
                                         int mode) {
  deferredError = 0;
  if (configure(sourceCp, targetCp, mode)) return 1;
  if (utf16Buffer == nullptr &&
      (utf16Buffer = static_cast<UChar*>(allocOrReport(kUtf16BufferUnits * sizeof(UChar)))) == nullptr)
    return 1;
  replaceSource(src);
  replaceSink(snk);
  keepSource = 0;
  clearStreamState();
  sinkLends = sink ? sink->lendsBuffer : 0;
  return takeWindow();
}

int WyCharStreamConverter::rewindCodecs() {
  if (decoder && decoderBusy) ucnv_resetToUnicode(decoder);
  if (encoder && encoderBusy) ucnv_resetFromUnicode(encoder);
  decoderBusy = encoderBusy = decoderOverflow = 0;
  clearStreamState();
  substitution.happened = 0;
  return takeWindow();
}

void WyCharStreamConverter::noteSubstitution() {
  if (!substitution.happened) return;
  substitution.happened = 0;
  addWarning(kWyWarnSubstituted)->setSqlState(STATE_01000_UTF16STRING, 2);
}

int WyCharStreamConverter::fail(UErrorCode status, UConverter* which, int isEncoder) {
  if (which) isEncoder ? ucnv_resetFromUnicode(which) : ucnv_resetToUnicode(which);
  if (isEncoder)
    encoderBusy = 0;
  else
    decoderBusy = decoderOverflow = 0;
  deferredError = status;
  return checkICUreturn(status);
}

int WyCharStreamConverter::inputDone() const {
  if (sourceMore || chunk != chunkEnd || decoderOverflow) return 0;
  return !(streamEnds() && decoder && decoderBusy);
}

void WyCharStreamConverter::writeTerminator() {
  windowPos[0] = 0;
  if (minBytesPerChar > 1 && windowLength > 1) windowPos[1] = 0;
}

int WyCharStreamConverter::deliver(int more, int* stop) {
  *stop = 0;
  uint64_t bytes = static_cast<uint64_t>(windowPos - windowStart);
  subtractKnown(sinkBytes, bytes);
  if (sinkLends) {
    if (charMode && !sinkMore && windowLength > 0) writeTerminator();
    if (sink->dataWritten(bytes, more)) return 1;
    if (!more || !sinkMore) {
      *stop = 1;
      // The input direction refills the same last window from its start.
      if (input) windowPos = windowStart;
      return 0;
    }
    return takeWindow();
  }
  if (sink->writeData(stagingBuffer, bytes, more)) return 1;
  windowPos = windowStart;
  if (!more) *stop = 1;
  return 0;
}

int WyCharStreamConverter::cutToCharacter() {
  uint64_t cut = 0;
  UErrorCode failed = U_ZERO_ERROR;
  uint64_t n = static_cast<uint64_t>(windowPos - windowStart);
  if (trailingPartial(targetCodePage, minBytesPerChar, maxBytesPerUnit, encoder, &scratchBuffer, windowStart, n, &cut,
                      &failed)) {
    if (failed == U_MEMORY_ALLOCATION_ERROR) return 1;
    deferredError = failed;
    return checkICUreturn(failed) ? 1 : 2;
  }
  if (cut == 0 || cut > sizeof carry) return 0;
  std::memcpy(carry, windowPos - cut, cut);
  carryCount = cut;
  windowPos -= cut;
  return 0;
}

int WyCharStreamConverter::run() {
  if (deferredError) {
    int r = checkICUreturn(static_cast<UErrorCode>(deferredError));
    noteSubstitution();
    return r;
  }
  if (sink == nullptr || source == nullptr) {
    addError(kWyErrConversion)->setSqlState(HY000_UTF16STRING, 60);
    return 1;
  }
  int r = sourceCodePage == targetCodePage ? sameCodePage() : differentCodePages();
  noteSubstitution();
  return r;
}

int WyCharStreamConverter::sameCodePage() {
  int stop = 0;
  for (;;) {
    if (carryCount) {
      if (static_cast<uint64_t>(windowEnd - windowPos) < carryCount) {
        if (deliver(1, &stop)) return 1;
        if (stop) return 0;
        continue;
      }
      std::memcpy(windowPos, carry, carryCount);
      windowPos += carryCount;
      carryCount = 0;
    }
    if (chunk == chunkEnd) {
      if (!sourceMore) {
        if (!streamEnds()) return 0;  // the window waits for flushSink
        if (!sinkLends) return input ? sink->writeData(nullptr, 0, 0) : 0;
        return deliver(0, &stop);
      }
      if (sinkLends && oneShot && !sinkMore) {
        // Straight from the source into the caller's last window.
        ulong got = 0;
        sourceMore = 0;
        if (source->getData(windowPos, static_cast<ulong>(windowEnd - windowPos), &got, &sourceMore)) return 1;
        windowPos += got;
        if (!sourceMore) return deliver(0, &stop);
        if (charMode && !input) {
          int r = cutToCharacter();
          if (r) return r == 2 ? 0 : 1;
        }
        return deliver(1, &stop);
      }
      if (takePiece()) return 1;
      continue;
    }
    if (!sinkLends) {
      ulong len = static_cast<ulong>(chunkEnd - chunk);
      if (sink->writeData(chunk, len, sourceMore || (input && !oneShot))) return 1;
      subtractKnown(sinkBytes, len);
      chunk = chunkEnd;
      if (!sourceMore) return 0;
      continue;
    }
    uint64_t room = static_cast<uint64_t>(windowEnd - windowPos), left = static_cast<uint64_t>(chunkEnd - chunk);
    if (left <= room) {
      std::memcpy(windowPos, chunk, left);
      windowPos += left;
      chunk = chunkEnd;
      continue;
    }
    std::memcpy(windowPos, chunk, room);
    windowPos += room;
    chunk += room;
    if (!sinkMore && charMode && !input) {
      int r = cutToCharacter();
      if (r) return r == 2 ? 0 : 1;
    }
    if (deliver(1, &stop)) return 1;
    if (stop) return 0;
  }
}

// The source's next piece becomes chunk to chunkEnd.
int WyCharStreamConverter::takePiece() {
  const void* piece = nullptr;
  ulong len = 0;
  if (source->getData(&piece, &len, &sourceMore)) return 1;
  chunk = static_cast<const uchar*>(piece);
  chunkEnd = chunk + len;
  return 0;
}

int WyCharStreamConverter::refill() {
  // Text not yet encoded moves to the front (a held high surrogate, say).
  uint64_t kept = static_cast<uint64_t>(pendingEnd - pending);
  if (kept && pending != utf16Buffer) std::memmove(utf16Buffer, pending, kept * sizeof(UChar));
  pending = utf16Buffer;
  pendingEnd = utf16Buffer + kept;
  if (chunk == chunkEnd && !decoderOverflow && !(decoder && decoderBusy && !sourceMore)) {
    if (!sourceMore) return 0;
    if (takePiece()) return 1;
  }
  UChar* limit = utf16Buffer + kUtf16BufferUnits;
  if (isUtf16(sourceCodePage)) {
    const int swap = sourceCodePage == kUtf16BE;
    auto unitOf = [swap](uchar a, uchar b) { return static_cast<UChar>(swap ? (a << 8 | b) : (a | b << 8)); };
    if (sourceOddCount && chunk < chunkEnd && pendingEnd < limit) {
      *pendingEnd++ = unitOf(sourceOdd, *chunk++);
      sourceOddCount = 0;
    }
    uint64_t units = static_cast<uint64_t>(chunkEnd - chunk) / 2;
    uint64_t room = static_cast<uint64_t>(limit - pendingEnd);
    if (units > room) units = room;
    if (!swap) {
      std::memcpy(pendingEnd, chunk, units * 2);
    } else {
      for (uint64_t i = 0; i < units; ++i) pendingEnd[i] = unitOf(chunk[2 * i], chunk[2 * i + 1]);
    }
    pendingEnd += units;
    chunk += units * 2;
    if (chunkEnd - chunk == 1) {
      // A piece that ends inside a code unit: its byte waits for the next
      // piece (dropped at the very end).
      sourceOdd = *chunk++;
      sourceOddCount = 1;
    }
    return 0;
  }
  UErrorCode st = U_ZERO_ERROR;
  const uchar* end = refillCap && static_cast<uint64_t>(chunkEnd - chunk) > refillCap ? chunk + refillCap : chunkEnd;
  const int flush = streamEnds() && end == chunkEnd;
  UChar* t = pendingEnd;
  const char* s = reinterpret_cast<const char*>(chunk);
  ucnv_toUnicode(decoder, &t, limit, &s, reinterpret_cast<const char*>(end), nullptr, flush, &st);
  pendingEnd = t;
  chunk = reinterpret_cast<const uchar*>(s);
  if (st == U_BUFFER_OVERFLOW_ERROR) {
    decoderOverflow = decoderBusy = 1;
    return 0;
  }
  decoderOverflow = 0;
  if (U_FAILURE(st)) return fail(st, decoder, 0) ? 1 : 2;
  decoderBusy = !flush;
  return 0;
}

// Encodes pending text into the window. *full: the window can take no
// more. 2: the call ends with 0 and a deferred error (the text ends on a
// lone high surrogate in character mode: the window is not handed over and
// the next call fails; or a status that checkICUreturn reports as warning).
int WyCharStreamConverter::encodePending(int* full) {
  *full = 0;
  const int flush = inputDone() && streamEnds();
  const int wholeChars = charMode && !input && !sinkMore && sinkLends;
  if (isUtf16(targetCodePage)) {
    uint64_t units = static_cast<uint64_t>(pendingEnd - pending);
    uint64_t room = static_cast<uint64_t>(windowEnd - windowPos);
    uint64_t n = units < room / 2 ? units : room / 2;
    int waiting = 0;
    if (wholeChars && n > 0 && isHighSurrogate(pending[n - 1])) {
      if (n == units && flush) {
        deferredError = U_TRUNCATED_CHAR_FOUND;
        return 2;
      }
      waiting = n == units;  // its partner is not decoded yet
      --n;
    }
    if (targetCodePage == kUtf16LE) {
      std::memcpy(windowPos, pending, n * 2);
    } else {
      for (uint64_t i = 0; i < n; ++i) {
        windowPos[2 * i] = static_cast<uchar>(pending[i] >> 8);
        windowPos[2 * i + 1] = static_cast<uchar>(pending[i]);
      }
    }
    pending += n;
    windowPos += 2 * n;
    if (pending < pendingEnd && !waiting) {
      // A window of odd length that another follows: the unit is split.
      if (!wholeChars && windowEnd - windowPos == 1) {
        UChar u = *pending++;
        uchar b0 = targetCodePage == kUtf16LE ? static_cast<uchar>(u) : static_cast<uchar>(u >> 8);
        uchar b1 = targetCodePage == kUtf16LE ? static_cast<uchar>(u >> 8) : static_cast<uchar>(u);
        *windowPos++ = b0;
        carry[0] = b1;
        carryCount = 1;
      }
      *full = 1;
    }
    return 0;
  }
  UErrorCode st = U_ZERO_ERROR;
  if (!wholeChars) {
    char* t = reinterpret_cast<char*>(windowPos);
    const UChar* s = pending;
    ucnv_fromUnicode(encoder, &t, reinterpret_cast<char*>(windowEnd), &s, pendingEnd, nullptr, flush, &st);
    windowPos = reinterpret_cast<uchar*>(t);
    pending = const_cast<UChar*>(s);
    if (st == U_BUFFER_OVERFLOW_ERROR) {
      // The encoder keeps the rest of the character for the next window.
      encoderBusy = 1;
      *full = 1;
      return 0;
    }
    if (U_FAILURE(st)) return fail(st, encoder, 1) ? 1 : 2;
    encoderBusy = !flush;
    return 0;
  }
  // The sink's last window in character mode: only whole characters. Runs
  // are bounded by what their characters could take at most, so that they
  // cannot overflow; what is left is tried character by character.
  const uint64_t maxUnit = maxBytesPerUnit ? maxBytesPerUnit : 4;
  int oneByOne = 0;
  while (pending < pendingEnd) {
    uint64_t room = static_cast<uint64_t>(windowEnd - windowPos);
    uint64_t units = static_cast<uint64_t>(pendingEnd - pending);
    // Far from the window end the plain bound does; near it, each unit's
    // own bound lets ASCII fill the rest.
    uint64_t n = oneByOne ? 0 : (units < room / maxUnit ? units : room / maxUnit);
    if (n > 0 && isHighSurrogate(pending[n - 1])) --n;
    if (n < 64 && !oneByOne) {
      n = 0;
      for (uint64_t budget = room; n < units;) {
        UChar u = pending[n];
        uint64_t cost = maxUnit, len = 1;
        if (u < 0x80 && asciiSafe) {
          cost = 1;
        } else if (isHighSurrogate(u)) {
          if (n + 1 >= units) break;
          cost = 2 * maxUnit;
          len = 2;
        }
        if (cost > budget) break;
        budget -= cost;
        n += len;
      }
    }
    if (n > 0) {
      char* t = reinterpret_cast<char*>(windowPos);
      const UChar* s = pending;
      st = U_ZERO_ERROR;
      ucnv_fromUnicode(encoder, &t, reinterpret_cast<char*>(windowEnd), &s, pending + n, nullptr, true, &st);
      if (st == U_BUFFER_OVERFLOW_ERROR) {
        ucnv_resetFromUnicode(encoder);
        oneByOne = 1;
        continue;
      }
      if (U_FAILURE(st)) return fail(st, encoder, 1) ? 1 : 2;
      windowPos = reinterpret_cast<uchar*>(t);
      pending = const_cast<UChar*>(s);
      continue;
    }
    uint64_t c = isHighSurrogate(pending[0]) && units >= 2 ? 2 : 1;
    if (c == 1 && isHighSurrogate(pending[0]) && !flush) return 0;  // partner not decoded yet
    char one[32];
    char* t = one;
    const UChar* s = pending;
    st = U_ZERO_ERROR;
    ucnv_fromUnicode(encoder, &t, one + sizeof one, &s, pending + c, nullptr, true, &st);
    if (U_FAILURE(st)) return fail(st, encoder, 1) ? 1 : 2;
    uint64_t len = static_cast<uint64_t>(t - one);
    if (len > room) {
      *full = 1;
      return 0;
    }
    std::memcpy(windowPos, one, len);
    windowPos += len;
    pending += c;
  }
  encoderBusy = 0;
  return 0;
}

// Moves the bytes held back from an earlier window into this one. 0: the
// carry is empty, go on; 1: failure; 2: the window filled first and was
// the last one (the call ends with 0); 3: it filled first and was handed
// on (start over).
int WyCharStreamConverter::drainCarry() {
  uint64_t room = static_cast<uint64_t>(windowEnd - windowPos);
  uint64_t n = carryCount < room ? carryCount : room;
  std::memcpy(windowPos, carry, n);
  std::memmove(carry, carry + n, carryCount - n);
  carryCount -= n;
  windowPos += n;
  if (!carryCount) return 0;
  int stop = 0;
  if (deliver(1, &stop)) return 1;
  return stop ? 2 : 3;
}

int WyCharStreamConverter::differentCodePages() {
  if (decoder && encoder && !input) return convertDirect();
  int stop = 0;
  for (;;) {
    if (int r = carryCount ? drainCarry() : 0) {
      if (r == 3) continue;
      return r == 1;
    }
    int done = inputDone();
    if (pending == pendingEnd && !done) {
      if (int r = refill()) return r == 2 ? 0 : 1;
      continue;
    }
    int full = 0;
    if (pending < pendingEnd || (done && streamEnds() && encoderBusy)) {
      int r = encodePending(&full);
      if (r == 2) return 0;
      if (r) return 1;
    }
    if (full) {
      if (deliver(1, &stop)) return 1;
      if (stop) return 0;
      continue;
    }
    if (!done) {
      if (pending < pendingEnd) {
        if (int r = refill()) return r == 2 ? 0 : 1;
      }
      continue;
    }
    if (pending < pendingEnd) continue;
    if (!streamEnds()) return 0;  // the window waits for the next piece or flushSink
    if (encoderBusy) continue;
    return deliver(0, &stop);
  }
}

// ---- direct conversion between two ICU code pages ----
//
// The source goes straight into the window through ucnv_convertEx, with the
// UTF-16 buffer as its pivot (pending to pendingEnd: what the decoder gave
// and the encoder has not taken yet, kept across calls). In the sink's last
// window in character mode the runs are bounded so that they cannot
// overflow; the last few bytes of such a window are filled character by
// character through the pivot (refill and encodePending).

// Source bytes from chunk whose output surely fits into budget bytes.
uint64_t WyCharStreamConverter::directBudget(uint64_t budget) const {
  const uint64_t maxUnit = maxBytesPerUnit ? maxBytesPerUnit : 4;
  // Text still in the pivot comes out first.
  const uint64_t held = static_cast<uint64_t>(pendingEnd - pending) * maxUnit;
  if (held >= budget) return 0;
  budget -= held;
  const uint64_t left = static_cast<uint64_t>(chunkEnd - chunk);
  if (sourceCodePage != kUtf8) {
    // A source byte gives at most two code units.
    uint64_t n = budget / (2 * maxUnit);
    return n < left ? n : left;
  }
  // UTF-8: a byte gives at most one code unit (a four-byte character two),
  // and ASCII one byte when the encoder keeps ASCII as it is.
  const uint64_t asciiCost = asciiSafe ? 1 : maxUnit;
  uint64_t n = 0;
  // Eight bytes at a time while the worst case of eight fits.
  const uint64_t extra = maxUnit - asciiCost;
  while (left - n >= 8 && budget >= 8 * maxUnit) {
    uint64_t word;
    std::memcpy(&word, chunk + n, 8);
    // The number of bytes with the top bit set, summed in the top byte.
    const uint64_t high = (((word & 0x8080808080808080ull) >> 7) * 0x0101010101010101ull) >> 56;
    const uint64_t cost = 8 * asciiCost + extra * high;
    budget -= cost;
    n += 8;
  }
  while (n < left) {
    uint64_t cost = chunk[n] < 0x80 ? asciiCost : maxUnit;
    if (cost > budget) break;
    budget -= cost;
    ++n;
  }
  return n;
}

// One ucnv_convertEx call from chunk up to sourceLimit into the window.
// *overflowed: the window filled (the encoder keeps the rest of a cut
// character). 1 on a failure, 2 for a failure reported as a warning.
int WyCharStreamConverter::directRun(const uchar* sourceLimit, int flush, int* overflowed) {
  *overflowed = 0;
  UErrorCode st = U_ZERO_ERROR;
  char* t = reinterpret_cast<char*>(windowPos);
  const char* s = reinterpret_cast<const char*>(chunk);
  ucnv_convertEx(encoder, decoder, &t, reinterpret_cast<char*>(windowEnd), &s,
                 reinterpret_cast<const char*>(sourceLimit), utf16Buffer, &pending, &pendingEnd,
                 utf16Buffer + kUtf16BufferUnits, false, flush, &st);
  windowPos = reinterpret_cast<uchar*>(t);
  chunk = reinterpret_cast<const uchar*>(s);
  if (st == U_BUFFER_OVERFLOW_ERROR) {
    decoderBusy = encoderBusy = *overflowed = 1;
    return 0;
  }
  if (U_FAILURE(st)) {
    // Either converter may have stopped: both start again after a reset.
    ucnv_resetToUnicode(decoder);
    decoderBusy = decoderOverflow = 0;
    pending = pendingEnd = utf16Buffer;
    return fail(st, encoder, 1) ? 1 : 2;
  }
  decoderBusy = encoderBusy = !flush;
  return 0;
}

// After a run overflowed the window: the cut character's bytes go to the
// next window ahead of what the encoder still holds, and this window is
// handed on. 0 success (*stop: the caller returns), 1 failure, 2 stop.
int WyCharStreamConverter::cutAndDeliver(int* stop) {
  if (int c = cutToCharacter()) return c;
  return deliver(1, stop) ? 1 : 0;
}

int WyCharStreamConverter::convertDirect() {
  // Below this many bytes of room the last window is filled character by
  // character; it also covers what the converters may hold (bytes of a
  // character cut by an earlier window, a decoded character's rest).
  const uint64_t maxUnit = maxBytesPerUnit ? maxBytesPerUnit : 4;
  const uint64_t reserve = 4 * maxUnit + 16;
  int stop = 0;
  for (;;) {
    if (int r = carryCount ? drainCarry() : 0) {
      if (r == 3) continue;
      return r == 1;
    }
    if (chunk == chunkEnd && sourceMore) {
      if (takePiece()) return 1;
      continue;
    }
    const int last = !sourceMore;  // the piece in hand is the last one
    const int wholeChars = charMode && !sinkMore && sinkLends;
    int overflowed = 0;
    if (!wholeChars) {
      int r = directRun(chunkEnd, last, &overflowed);
      if (r) return r == 2 ? 0 : 1;
      if (overflowed) {
        if (deliver(1, &stop)) return 1;
        if (stop) return 0;
        continue;
      }
      if (!last) continue;
      return deliver(0, &stop);
    }
    const uint64_t room = static_cast<uint64_t>(windowEnd - windowPos);
    const uint64_t left = static_cast<uint64_t>(chunkEnd - chunk);
    const uint64_t n = room > reserve ? directBudget(room - reserve) : 0;
    if (n > 0 && (n >= 32 || n == left)) {
      int r = directRun(chunk + n, last && n == left, &overflowed);
      if (r) return r == 2 ? 0 : 1;
      if (overflowed) {
        // Not expected within the bound.
        int c = cutAndDeliver(&stop);
        if (c) return c == 2 ? 0 : 1;
        if (stop) return 0;
      }
      continue;
    }
    // Near the end of the window: decode a few more bytes and take whole
    // characters while they fit.
    if (chunk < chunkEnd || (last && decoderBusy)) {
      refillCap = 16;
      int r = refill();
      refillCap = 0;
      if (r) return r == 2 ? 0 : 1;
    }
    if (pending < pendingEnd) {
      int full = 0;
      int r = encodePending(&full);
      if (r == 2) return 0;
      if (r) return 1;
      if (full) {
        if (deliver(1, &stop)) return 1;
        if (stop) return 0;
        continue;
      }
    }
    if (chunk < chunkEnd || !last || pending < pendingEnd) continue;
    if (decoderBusy || encoderBusy) {
      // Flush what the converters still hold.
      int r = directRun(chunkEnd, 1, &overflowed);
      if (r) return r == 2 ? 0 : 1;
      if (overflowed) {
        int c = cutAndDeliver(&stop);
        if (c) return c == 2 ? 0 : 1;
        if (stop) return 0;
        continue;
      }
    }
    return deliver(0, &stop);
  }
}

// ---- output direction ----

WyCharConverter::WyCharConverter() : WyCharStreamConverter(nullptr, nullptr, 0, 0, 0, 0, 0) { kind = 2; }

WyCharConverter::WyCharConverter(WyDataSource* src, WyDataSink* snk, long sourceCp, long targetCp, int mode,
                                 ReportCodePageErrors report)
    : WyCharStreamConverter(src, snk, sourceCp, targetCp, mode, report, 0) {
  kind = 2;
}

int WyCharConverter::init() { return startStream(charMode); }

int WyCharConverter::reset(WyDataSource* src, WyDataSink* snk, long sourceCp, long targetCp, int mode) {
  return restartStream(src, snk, sourceCp, targetCp, mode);
}

int WyCharConverter::reset() {
  if (source && source->reset()) return 1;
  if (sink && sink->reset()) return 1;
  return rewindCodecs();
}

int WyCharConverter::resetSink() { return takeWindow(); }

int WyCharConverter::convert() { return run(); }

void WyCharConverter::calculateSinkBytes(ulong sourceBytes, ulong sourceChars) {
  sinkBytes = kWyUnknownBytes;
  if (sourceBytes == kWyUnknownLength && sourceChars == kWyUnknownLength) return;
  if (sourceCodePage == targetCodePage) {
    if (sourceBytes != kWyUnknownLength)
      sinkBytes = sourceBytes;
    else if (minBytesPerChar && minBytesPerChar == maxBytesPerUnit)
      sinkBytes = uint64_t{sourceChars} * minBytesPerChar;
    return;
  }
  uint64_t chars = sourceChars;
  if (sourceChars == kWyUnknownLength) {
    if (isUtf16(sourceCodePage) || sourceCodePage == kUtf16)
      chars = sourceBytes / 2;
    else if (decoder && ucnv_getMinCharSize(decoder) == ucnv_getMaxCharSize(decoder))
      chars = sourceBytes / static_cast<ulong>(ucnv_getMaxCharSize(decoder));
    else
      return;
  }
  uint64_t lo = minBytesPerChar, hi = maxBytesPerUnit;
  if (targetCodePage >= kUtf16BE && targetCodePage <= kUtf16) {
    lo = hi = 2;
  } else if (lo == 0 || hi == 0) {
    if (encoder == nullptr) return;
    lo = static_cast<uint64_t>(ucnv_getMinCharSize(encoder));
    hi = static_cast<uint64_t>(ucnv_getMaxCharSize(encoder));
  }
  if (lo == hi) sinkBytes = chars * lo;
}

int WyCharConverter::calculateSinkBytes(WyTmpFileSink* tmpSink, WyTmpFileSource* tmpSource,
                                        WyDataSource** released) {
  *released = tmpSource;
  const int savedMode = charMode, savedLends = sinkLends, savedMore = sinkMore;
  WyDataSink* savedSink = sink;
  // The real sink's window stays lent to this converter: the second pass
  // fills it rather than asking for another one.
  uchar* const savedStart = windowStart;
  uchar* const savedPos = windowPos;
  uchar* const savedEnd = windowEnd;
  const uint64_t savedLength = windowLength;
  auto restoreWindow = [&] {
    sink = savedSink;
    sinkLends = savedLends;
    sinkMore = savedMore;
    windowStart = savedStart;
    windowPos = savedPos;
    windowEnd = savedEnd;
    windowLength = savedLength;
  };
  charMode = 0;
  sink = tmpSink;
  sinkLends = tmpSink->lendsBuffer;
  // The temporary sink always lends another window: one call converts all.
  if (takeWindow() || convert() || deferredError || tmpSink->getDataSource(tmpSource)) {
    charMode = savedMode;
    restoreWindow();
    return 1;
  }
  const uint64_t measured = tmpSink->total;
  *released = source;
  source = nullptr;
  const long tgt = targetCodePage;
  if (configure(tgt, tgt, savedMode)) {
    charMode = savedMode;
    restoreWindow();
    source = tmpSource;
    return 1;
  }
  replaceSource(tmpSource);
  replaceSink(savedSink);
  restoreWindow();
  keepSource = 0;
  clearStreamState();
  sinkBytes = measured;
  return 0;
}

// ---- input direction ----

WyCharConverterInput::WyCharConverterInput() : WyCharStreamConverter(nullptr, nullptr, 0, 0, 0, 0, 1) { kind = 4; }

WyCharConverterInput::WyCharConverterInput(WyDataSource* src, WyDataSink* snk, long sourceCp, long targetCp,
                                           ReportCodePageErrors report)
    : WyCharStreamConverter(src, snk, sourceCp, targetCp, 0, report, 1) {
  kind = 4;
}

int WyCharConverterInput::init() { return startStream(0); }

int WyCharConverterInput::reset(WyDataSource* src, WyDataSink* snk, long sourceCp, long targetCp) {
  return restartStream(src, snk, sourceCp, targetCp, 0);
}

int WyCharConverterInput::reset() {
  if (source && source->reset()) return 1;
  if (resetSource()) return 1;
  if (sink && sink->reset()) return 1;
  return rewindCodecs();
}

int WyCharConverterInput::resetSource() {
  sourceMore = 1;
  chunk = chunkEnd = nullptr;
  return source ? source->reset() : 0;
}

int WyCharConverterInput::resetSink() { return takeWindow(); }

int WyCharConverterInput::convert() { return run(); }

int WyCharConverterInput::flushSink() {
  if (oneShot) return 0;
  uint64_t bytes = static_cast<uint64_t>(windowPos - windowStart);
  int r = sinkLends ? sink->dataWritten(bytes, 0) : sink->writeData(stagingBuffer, bytes, 0);
  windowPos = windowStart;
  return r;
}

// ---- plain buffer into a memory sink ----

WySimpleCharConverter::~WySimpleCharConverter() {
  if (decoder) {
    if (handleCache)
      handleCache->addAssoc(codePage, decoder, decoderSubstitution == &substitution ? nullptr : decoderSubstitution);
    else
      ucnv_close(decoder);
  }
  std::free(scratchBuffer);
  replaceSink(nullptr);
}

int WySimpleCharConverter::prepareToCache() {
  if (decoder) {
    if (decoderBusy) ucnv_resetToUnicode(decoder);
    if (handleCache)
      handleCache->addAssoc(codePage, decoder, decoderSubstitution == &substitution ? nullptr : decoderSubstitution);
    else
      ucnv_close(decoder);
    decoder = nullptr;
    decoderSubstitution = nullptr;
  }
  decoderBusy = 0;
  return 0;
}

// Character widths of the code page, for character mode: a decoder is kept
// only when the widths vary (it finds the boundaries).
int WySimpleCharConverter::learnWidths() {
  maxBytesPerUnit = minBytesPerChar = 0;
  if (isUtf16(codePage)) {
    maxBytesPerUnit = minBytesPerChar = 2;
    return 0;
  }
  if (!charMode) return 0;
  if (decoder == nullptr) {
    if (handleCache) {
      decoder = handleCache->getHandleForKey(codePage, &decoderSubstitution);
    } else {
      decoder = openFor(codePage);
      decoderSubstitution = nullptr;
    }
    if (decoder == nullptr) return 1;
  }
  minBytesPerChar = static_cast<ushort>(ucnv_getMinCharSize(decoder));
  maxBytesPerUnit = static_cast<ushort>(ucnv_getMaxCharSize(decoder));
  if (minBytesPerChar == maxBytesPerUnit) prepareToCache();
  return 0;
}

int WySimpleCharConverter::init() {
  oneShot = decoderBusy = deferredError = 0;
  substitution.happened = 0;
  return learnWidths();
}

int WySimpleCharConverter::reset(const uchar* text, ulong len, WyDataSink* snk, long cp, int mode) {
  const int fixed = minBytesPerChar && minBytesPerChar == maxBytesPerUnit;
  if (!(cp == codePage && mode && mode == charMode && fixed)) {
    if (cp != codePage) prepareToCache();
    codePage = cp;
    charMode = mode;
    if (learnWidths()) return 1;
  }
  if (snk && typeid(*snk) != typeid(WyMemorySink)) {
    *addError(kWyErrConversion)->setSqlState(HY000_UTF16STRING, 60) << "the sink is not a memory sink";
    return 1;
  }
  replaceSink(snk);
  oneShot = 0;
  data = text;
  dataEnd = text + len;
  return resetSink();
}

int WySimpleCharConverter::resetSink() {
  if (sink == nullptr) return 0;
  void* w = nullptr;
  ulong len = 0;
  int more = 0;
  if (sink->getData(&w, &len, &more)) return 1;
  windowStart = windowPos = static_cast<uchar*>(w);
  windowLength = len;
  uint64_t usable = len;
  if (charMode) usable = usable > minBytesPerChar ? usable - minBytesPerChar : 0;
  windowEnd = windowStart + usable;
  return 0;
}

int WySimpleCharConverter::reset() {
  addError(kWyErrConversion)->setSqlState(HY000_UTF16STRING, 60);
  return 1;
}

void WySimpleCharConverter::calculateSinkBytes(ulong sourceBytes, ulong) {
  sinkBytes = sourceBytes == kWyUnknownLength ? kWyUnknownBytes : sourceBytes;
}

int WySimpleCharConverter::calculateSinkBytes(WyTmpFileSink*, WyTmpFileSource*, WyDataSource**) {
  addError(kWyErrConversion)->setSqlState(HY000_UTF16STRING, 60);
  return 1;
}

int WySimpleCharConverter::convert() {
  if (deferredError) return checkICUreturn(static_cast<UErrorCode>(deferredError));
  auto* memory = static_cast<WyMemorySink*>(sink);
  uint64_t room = static_cast<uint64_t>(windowEnd - windowPos), left = static_cast<uint64_t>(dataEnd - data);
  if (left <= room) {
    std::memcpy(windowPos, data, left);
    data += left;
    windowPos += left;
    if (charMode) {
      windowPos[0] = 0;
      if (minBytesPerChar > 1) windowPos[1] = 0;
    }
    memory->written += static_cast<uint64_t>(windowPos - windowStart);
    memory->truncated = 0;
    sinkBytes = 0;
    return 0;
  }
  std::memcpy(windowPos, data, room);
  data += room;
  windowPos += room;
  uint64_t n = room;
  if (charMode) {
    // The bytes of a cut character go back to the input for the next call.
    uint64_t cut = 0;
    UErrorCode failed = U_ZERO_ERROR;
    if (trailingPartial(codePage, minBytesPerChar, maxBytesPerUnit, decoder, &scratchBuffer, windowStart,
                        static_cast<uint64_t>(windowPos - windowStart), &cut, &failed)) {
      if (failed == U_MEMORY_ALLOCATION_ERROR) return 1;
      deferredError = failed;
      return checkICUreturn(failed);
    }
    if (cut > n) cut = n;
    data -= cut;
    windowPos -= cut;
    n -= cut;
    if (windowLength != 0) {
      windowPos[0] = 0;
      if (minBytesPerChar > 1 && windowLength > 1) windowPos[1] = 0;
    }
  }
  memory->written += static_cast<uint64_t>(windowPos - windowStart);
  memory->truncated = 1;
  subtractKnown(sinkBytes, n);
  return 0;
}
