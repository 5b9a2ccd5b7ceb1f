/*
 * Moves binary data from a source to a sink: the output converter writes raw bytes or hex text,
 * the input converter turns hex text back into bytes or passes raw bytes on. Data is gathered in a
 * window, either memory lent by the sink or a staging buffer written out with writeData; windowPos
 * - windowStart bytes are filled and windowRoom are left. The window comes from resetSink, which
 * the reset methods call and init does not, so it must run before convert. Output is ended by
 * convert itself, input without oneShot only by flushSink.
 */
#include "util/storage/wy_binary_converter.h"

#include <cstdlib>
#include <cstring>

#include "util/base/ram_alloc.h"
#include "util/base/wy_convert.h"
#include "util/base/wy_error.h"
#include "util/storage/wy_tmp_file_stream.h"

namespace {

// One data byte becomes 1 byte raw, 2 bytes of hex text or 4 bytes of wide hex text, which is two
// 16-bit units.
ulong textWidth(int type) { return type == wyBinaryHex ? 2 : (type == wyBinaryHexWide ? 4 : 1); }

// Text of n data bytes; out may be data itself (the routines work from the end).
void encode(uchar* out, const uchar* data, uint64_t n, int type) {
  if (type == wyBinaryHex)
    hexify(out, data, n);
  else if (type == wyBinaryHexWide)
    wideHexify(reinterpret_cast<ushort*>(out), data, n);
  else if (out != data)
    std::memmove(out, data, n);
}

uchar* newStaging() {
  void* b = std::malloc(WyBinaryConverter::kStagingSize);
  if (b == nullptr) ramAddMemoryError();
  return static_cast<uchar*>(b);
}

// A bad or incomplete hex value: error 2708 with SQLSTATE 22018.
int badHex() {
  addError(kWyErrHexDigit)->setSqlState(SQLSTATE_22018, 41);
  return 1;
}

}  // namespace

// ---- output direction ----

WyBinaryConverter::WyBinaryConverter(WyDataSource* src, WyDataSink* snk, BinaryType type, int term)
    : terminate(term), binaryType(type) {
  source = src;
  sink = snk;
}

WyBinaryConverter::~WyBinaryConverter() {
  std::free(stagingBuffer);
  dropStreams();
}

int WyBinaryConverter::init() {
  chunkLeft = 0;
  oneShot = 0;
  sourceMore = 1;
  spillCount = spillPos = 0;
  if (sink) {
    sinkLends = sink->lendsBuffer;
    if (!sinkLends) {
      if (stagingBuffer == nullptr && (stagingBuffer = newStaging()) == nullptr) return 1;
      // A terminator is written only into a window the sink has lent, so it is switched off for
      // the staging buffer.
      terminate = 0;
    }
  }
  return 0;
}

int WyBinaryConverter::reset(WyDataSource* src, WyDataSink* snk, BinaryType type, int term) {
  replaceSource(src);
  replaceSink(snk);
  binaryType = type;
  terminate = term;
  chunkLeft = 0;
  oneShot = keepSource = 0;
  sourceMore = 1;
  spillCount = spillPos = 0;
  sinkLends = sink ? sink->lendsBuffer : 0;
  if (!sinkLends) terminate = 0;
  return resetSink();
}

int WyBinaryConverter::reset() {
  if (source && source->reset()) return 1;
  if (sink && sink->reset()) return 1;
  sourceMore = 1;
  chunkLeft = 0;
  oneShot = 0;
  spillCount = spillPos = 0;
  return resetSink();
}

int WyBinaryConverter::resetSink() {
  if (sink == nullptr) return 0;
  if (sinkLends) {
    void* w = nullptr;
    ulong len = 0;
    if (sink->getData(&w, &len, &sinkMore)) return 1;
    windowStart = windowPos = static_cast<uchar*>(w);
    windowRoom = len;
    return 0;
  }
  // The staging buffer is emptied and used again, so it is treated as always having a next window
  // and the last-window rules do not apply.
  sinkMore = 1;
  if (stagingBuffer == nullptr && (stagingBuffer = newStaging()) == nullptr) return 1;
  windowStart = windowPos = stagingBuffer;
  windowRoom = kStagingSize;
  return 0;
}

void WyBinaryConverter::calculateSinkBytes(ulong sourceBytes, ulong) {
  // The product is made in 64 bits, so a large size does not depend on the width of ulong. An
  // unknown length stays unknown instead of being multiplied.
  sinkBytes = sourceBytes == kWyUnknownLength ? kWyUnknownBytes : uint64_t{sourceBytes} * textWidth(binaryType);
}

void WyBinaryConverter::writeTerminator() {
  // Only the sink's last window gets a terminator, and only if room is left. windowPos is not
  // moved, so the terminator is not counted in the bytes reported.
  if (!terminate || !sinkLends || sinkMore || windowRoom == 0) return;
  windowPos[0] = 0;
  if (binaryType == wyBinaryHexWide && windowRoom > 1) windowPos[1] = 0;
}

// Hands the window over. *finished: the call ends (last piece handed over,
// or the sink's last window is full).
int WyBinaryConverter::deliver(int more, int* finished) {
  *finished = 0;
  uint64_t bytes = static_cast<uint64_t>(windowPos - windowStart);
  if (sinkLends) {
    writeTerminator();
    if (sink->dataWritten(bytes, more)) return 1;
    // A full last window ends the call even with data left; what was read but not yet placed stays
    // in chunk and spill.
    if (!more || !sinkMore) {
      *finished = 1;
      return 0;
    }
    return resetSink();
  }
  if (sink->writeData(stagingBuffer, bytes, more)) return 1;
  windowPos = stagingBuffer;
  windowRoom = kStagingSize;
  if (!more) *finished = 1;
  return 0;
}

int WyBinaryConverter::convert() {
  const ulong w = textWidth(binaryType);
  const ulong termLen = binaryType == wyBinaryHexWide ? 2 : (binaryType == wyBinaryHex ? 1 : 0);
  if (sinkLends && oneShot && !sinkMore && chunkLeft == 0 && spillPos == spillCount) {
    // Straight from the source into the caller's last window, encoded in place.
    uint64_t room = windowRoom;
    // With 11 bytes of room and a terminator, hex asks for (11 - 1) / 2 = 5 data bytes, whose 10
    // characters leave one byte free. Testing room >= termLen first keeps the unsigned subtraction
    // from wrapping.
    uint64_t want = terminate && room >= termLen && termLen ? (room - termLen) / w : room / w;
    ulong got = 0;
    sourceMore = 0;
    if (source->getData(windowPos, want, &got, &sourceMore)) return 1;
    encode(windowPos, windowPos, got, binaryType);
    uint64_t out = uint64_t{got} * w;
    windowPos += out;
    windowRoom -= out;
    writeTerminator();
    if (sinkBytes != kWyUnknownBytes) sinkBytes -= out < sinkBytes ? out : sinkBytes;
    return sink->dataWritten(out, sourceMore);
  }
  for (;;) {
    if (spillPos < spillCount && windowRoom > 0) {
      ulong n = spillCount - spillPos < windowRoom ? spillCount - spillPos : static_cast<ulong>(windowRoom);
      std::memcpy(windowPos, spill + spillPos, n);
      spillPos += n;
      windowPos += n;
      windowRoom -= n;
    }
    const int spillLeft = spillPos < spillCount;
    int finished = 0;
    // Even an empty window is delivered here, since the sink learns of the end from more being 0.
    if (!spillLeft && chunkLeft == 0 && !sourceMore) {
      if (deliver(0, &finished)) return 1;
      return 0;
    }
    if (!spillLeft && chunkLeft == 0) {
      const void* piece = nullptr;
      ulong len = 0;
      if (source->getData(&piece, &len, &sourceMore)) return 1;
      chunk = static_cast<const uchar*>(piece);
      chunkLeft = len;
      // An empty piece ends the source whatever sourceMore says, which keeps this loop from asking
      // for ever.
      if (len == 0) {
        sourceMore = 0;
        continue;
      }
    }
    const int lastWindow = sinkLends && !sinkMore;
    uint64_t cap = windowRoom / w;
    // The last window keeps a place for the terminator: 8 bytes of room take 3 bytes of data as
    // hex text instead of 4.
    if (terminate && lastWindow && termLen && windowRoom >= termLen) cap = (windowRoom - termLen) / w;
    int full = spillLeft || chunkLeft >= cap;
    if (!spillLeft) {
      uint64_t take = chunkLeft < cap ? chunkLeft : cap;
      encode(windowPos, chunk, take, binaryType);
      chunk += take;
      chunkLeft -= take;
      windowPos += take * w;
      windowRoom -= take * w;
      if (sinkBytes != kWyUnknownBytes) sinkBytes -= take * w < sinkBytes ? take * w : sinkBytes;
      // A window that another follows and that cannot hold a whole byte's
      // text: the text is split across the two windows.
      if (chunkLeft > 0 && sinkLends && sinkMore && windowRoom > 0 && windowRoom < w) {
        // Take wide hex with 2 bytes left: the 4 bytes of text are made in spill, 2 of them fill
        // this window, and spillPos 2 makes the next round open the new window with the other 2.
        encode(spill, chunk, 1, binaryType);
        ++chunk;
        --chunkLeft;
        spillCount = w;
        spillPos = static_cast<ulong>(windowRoom);
        std::memcpy(windowPos, spill, spillPos);
        windowPos += spillPos;
        windowRoom = 0;
        if (sinkBytes != kWyUnknownBytes) sinkBytes -= w < sinkBytes ? w : sinkBytes;
      }
    }
    if (!full && !(chunkLeft == 0 && !sourceMore)) continue;
    int more = chunkLeft > 0 || sourceMore || spillPos < spillCount;
    if (deliver(more, &finished)) return 1;
    if (finished) return 0;
  }
}

// Finds the output size by a pass over the data: it is copied unconverted into tmpSink, whose
// total gives the size, and the stored copy then becomes the source of the real conversion.
// *released names the source this converter does not hold afterwards: tmpSource on failure, the
// former source on success.
int WyBinaryConverter::calculateSinkBytes(WyTmpFileSink* tmpSink, WyTmpFileSource* tmpSource,
                                          WyDataSource** released) {
  *released = tmpSource;
  const int savedTerminate = terminate, savedType = binaryType, savedLends = sinkLends, savedMore = sinkMore;
  WyDataSink* savedSink = sink;
  // The real sink's window stays lent to this converter: the second pass
  // fills it rather than asking for another one.
  uchar* const savedStart = windowStart;
  uchar* const savedPos = windowPos;
  const uint64_t savedRoom = windowRoom;
  auto restore = [&] {
    terminate = savedTerminate;
    binaryType = savedType;
    sink = savedSink;
    sinkLends = savedLends;
    sinkMore = savedMore;
    windowStart = savedStart;
    windowPos = savedPos;
    windowRoom = savedRoom;
  };
  terminate = 0;
  binaryType = wyBinaryRaw;
  sink = tmpSink;
  sinkLends = tmpSink->lendsBuffer;
  if (resetSink() || convert() || tmpSink->getDataSource(tmpSource)) {
    restore();
    return 1;
  }
  // Set after the first pass, because convert counts sinkBytes down. 1,000 data bytes as wide hex
  // give 4,000.
  sinkBytes = tmpSink->total * textWidth(savedType);
  *released = source;
  // The former source now goes to the caller, so it is detached before replaceSource can act on
  // it.
  source = nullptr;
  replaceSource(tmpSource);
  replaceSink(savedSink);
  restore();
  chunkLeft = 0;
  oneShot = keepSource = 0;
  sourceMore = 1;
  spillCount = spillPos = 0;
  return 0;
}

// ---- input direction ----

WyBinaryConverterInput::WyBinaryConverterInput(WyDataSource* src, WyDataSink* snk, BinaryType type)
    : binaryType(type) {
  source = src;
  sink = snk;
}

WyBinaryConverterInput::~WyBinaryConverterInput() {
  std::free(stagingBuffer);
  dropStreams();
}

int WyBinaryConverterInput::init() {
  oneShot = 0;
  chunkLeft = 0;
  sourceMore = 1;
  heldCount = 0;
  if (sink) sinkLends = sink->lendsBuffer;
  return 0;
}

int WyBinaryConverterInput::reset(WyDataSource* src, WyDataSink* snk, BinaryType type) {
  replaceSource(src);
  replaceSink(snk);
  binaryType = type;
  heldCount = chunkLeft = 0;
  keepSource = oneShot = 0;
  sourceMore = 1;
  sinkLends = sink ? sink->lendsBuffer : 0;
  return resetSink();
}

int WyBinaryConverterInput::reset() {
  if (source && source->reset()) return 1;
  if (resetSource()) return 1;
  if (sink && sink->reset()) return 1;
  sourceMore = 1;
  chunkLeft = heldCount = 0;
  oneShot = 0;
  return resetSink();
}

int WyBinaryConverterInput::resetSource() {
  chunkLeft = 0;
  sourceMore = 1;
  return source ? source->reset() : 0;
}

int WyBinaryConverterInput::resetSink() {
  if (sink == nullptr) return 0;
  if (sinkLends) {
    void* w = nullptr;
    ulong len = 0;
    if (sink->getData(&w, &len, &sinkMore)) return 1;
    windowStart = windowPos = static_cast<uchar*>(w);
    windowRoom = len;
    return 0;
  }
  sinkMore = 1;
  // convertRaw hands the source's pieces straight to a sink that lends no memory, so no staging
  // buffer is needed.
  if (binaryType == wyBinaryRaw) return 0;
  if (stagingBuffer == nullptr && (stagingBuffer = newStaging()) == nullptr) return 1;
  windowStart = windowPos = stagingBuffer;
  windowRoom = kStagingSize;
  return 0;
}

int WyBinaryConverterInput::handOver(int more) {
  uint64_t bytes = static_cast<uint64_t>(windowPos - windowStart);
  if (sinkLends) return sink->dataWritten(bytes, more);
  if (binaryType == wyBinaryRaw) return sink->writeData(nullptr, 0, more);
  int r = sink->writeData(stagingBuffer, bytes, more);
  windowPos = stagingBuffer;
  windowRoom = kStagingSize;
  return r;
}

// Ends data that came in through several convert calls. Digits still held are an incomplete value
// and fail; with oneShot, convert has already handed over the last window.
int WyBinaryConverterInput::flushSink() {
  if (heldCount) {
    heldCount = 0;
    return badHex();
  }
  if (oneShot) return 0;
  return handOver(0);
}

int WyBinaryConverterInput::convert() { return binaryType == wyBinaryRaw ? convertRaw() : convertHex(); }

int WyBinaryConverterInput::convertRaw() {
  if (!sinkLends) {
    for (;;) {
      const void* piece = nullptr;
      ulong len = 0;
      if (source->getData(&piece, &len, &sourceMore)) return 1;
      // An empty piece is not passed on unless it ends a one-shot run, where the sink still has to
      // be told that nothing more follows.
      if (len == 0 && (sourceMore || !oneShot)) return 0;
      if (sink->writeData(piece, len, (!sourceMore && oneShot) ? 0 : 1)) return 1;
      if (!sourceMore) return 0;
    }
  }
  for (;;) {
    ulong got = 0;
    if (source->getData(windowPos, windowRoom, &got, &sourceMore)) return 1;
    if (got == 0 && (sourceMore || !oneShot)) return 0;
    windowPos += got;
    windowRoom -= got;
    if (!sourceMore) {
      if (oneShot) return sink->dataWritten(static_cast<ulong>(windowPos - windowStart), 0);
      // A full window goes back at once so that the next call finds room; a partly filled one
      // stays open and the next call adds to it.
      if (windowRoom == 0 && sinkMore) {
        if (sink->dataWritten(static_cast<ulong>(windowPos - windowStart), 1)) return 1;
        return resetSink();
      }
      return 0;
    }
    if (windowRoom > 0) continue;
    if (sink->dataWritten(static_cast<ulong>(windowPos - windowStart), 1)) return 1;
    if (!sinkMore) return 0;
    if (resetSink()) return 1;
  }
}

// textBytes (a multiple of the width) of hex text into textBytes / width bytes.
int WyBinaryConverterInput::decode(uchar* out, const uchar* text, uint64_t textBytes) {
  if (binaryType == wyBinaryHex) return dehexify(out, text, textBytes) ? (convert_helper(), 1) : 0;
  for (uint64_t i = 0; i < textBytes; i += 4) {
    ushort units[2];
    std::memcpy(units, text + i, 4);  // the text need not be aligned
    if (wideDehexify(out + i / 4, units, 2)) {
      convert_helper();
      return 1;
    }
  }
  return 0;
}

int WyBinaryConverterInput::convertHex() {
  const uint64_t u = binaryType == wyBinaryHex ? 2 : 4;
  for (;;) {
    // This test comes before the one for a full window, so in one-shot use a window filled exactly
    // by the last data goes out once with more 0, not with 1 and then an empty one.
    if (chunkLeft == 0 && !sourceMore) {
      if (!oneShot) return 0;  // the window waits for flushSink
      if (heldCount) {
        heldCount = 0;
        return badHex();
      }
      return handOver(0);
    }
    if (windowRoom == 0) {
      int more = sourceMore || chunkLeft > 0 || heldCount > 0 || !oneShot;
      if (handOver(more)) return 1;
      if (sinkLends) {
        if (!sinkMore) return 0;
        if (resetSink()) return 1;
      }
      continue;
    }
    if (chunkLeft == 0) {
      const void* piece = nullptr;
      ulong len = 0;
      if (source->getData(&piece, &len, &sourceMore)) return 1;
      chunk = static_cast<const uchar*>(piece);
      chunkLeft = len;
      if (len == 0) sourceMore = 0;
      continue;
    }
    if (heldCount) {
      // Held digits are completed before the rest of the piece is decoded. With wide hex, 3 bytes
      // held and a new piece of 5, one byte completes the value and 4 are left for the code below.
      while (heldCount < u && chunkLeft > 0) {
        heldDigits[heldCount++] = *chunk++;
        --chunkLeft;
      }
      if (heldCount < u) continue;
      if (decode(windowPos, heldDigits, u)) return 1;
      heldCount = 0;
      ++windowPos;
      --windowRoom;
      continue;
    }
    uint64_t n = chunkLeft < u * windowRoom ? chunkLeft : u * windowRoom;
    // Only whole values are decoded: of 7 bytes of hex text, 6 become 3 data bytes and the seventh
    // is held. As windowRoom also limits n, decode stays inside the window.
    uint64_t whole = n - n % u;
    if (whole && decode(windowPos, chunk, whole)) return 1;
    chunk += whole;
    chunkLeft -= whole;
    windowPos += whole / u;
    windowRoom -= whole / u;
    if (chunkLeft > 0 && chunkLeft < u) {
      // The piece ends inside a value's digits: kept for the next piece.
      std::memcpy(heldDigits, chunk, chunkLeft);
      heldCount = chunkLeft;
      chunk += chunkLeft;
      chunkLeft = 0;
    }
  }
}
