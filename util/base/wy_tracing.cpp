/*
 * Parses a ';'-separated settings string and writes trace blocks to files, to memory, or to memory
 * that is emptied into files. getTracing only picks and creates the writer; its open needs the
 * settings again before a write stores anything. A write on a writer that is not open drops the
 * block and returns 0. The memory-and-file writer owns one writer of each other kind and works on
 * the memory one's buffer and fill count directly.
 */
#include "util/base/wy_tracing.h"

#include <cstring>

#include "util/base/os_layer_files.h"
#include "util/base/os_layer_trace.h"
#include "util/base/ram.h"
#include "util/base/str_copy.h"
#include "util/base/wy_convert.h"
#include "util/base/wy_error.h"
#include "util/text/wy_value_parser.h"

namespace {

const uchar* u8(const char* s) { return reinterpret_cast<const uchar*>(s); }
// Two less than 2^54, the number of whole KB in 64 bits: the largest accepted value becomes 2^64 -
// 2048 bytes, so the product can neither wrap nor equal ~0, which marks no limit.
const ulong kNoLimitKB = 18014398509481982UL;
enum : ushort { kWyErrOutOfRange = 2701 };

// The parsed settings string.
struct Settings {
  explicit Settings(const uchar* text)
      : slice(text ? text : u8(""), text ? std::strlen(reinterpret_cast<const char*>(text)) : 0),
        parser(&slice, ';', nullptr, 1) {}
  int parse() { return parser.initialize(); }
  const WySubString* get(const char* key) { return parser.getAttributeValue(u8(key)); }
  WySubString slice;
  WyValueParser parser;
};

// A decimal value: 0, or 1 with the error posted.
int number(const WySubString* v, ulong* out) {
  // Without this check the cast below would cut the length: 65536 would become 0.
  if (v->length > 65535) return 1;
  return convert(v->buffer, static_cast<ushort>(v->length), out) != 0 ? 1 : 0;
}

// A size in KB as bytes; false when it would not fit.
bool kilobytes(ulong kb, ulong* bytes) {
  if (kb > kNoLimitKB) return false;
  *bytes = kb * 1024;
  return true;
}

// The error is posted first because the text goes to whichever error is last. If copying the value
// fails, the message goes out without it.
void fileError(ulong code, const char* text, const WySubString* value) {
  *addError(kWyErrFile) << code;
  WyErrorKeeper::appendTextToLastError(u8(text));
  if (value) {
    WyString copy;
    if (copy.initialize(value->buffer, value->length) == 0) WyErrorKeeper::appendTextToLastError(copy.buffer);
  }
}

}  // namespace

// ------------------------------------------------------------ file writer

WyFileTracing::WyFileTracing() { lock.init(0, wyCritNormal); }

WyFileTracing::~WyFileTracing() { closeFile(); }

ushort WyFileTracing::open(const uchar* settings) {
  WyCritLock hold(lock);
  Settings s(settings);
  // A string that does not parse leaves the current file in use. After closeFile, a failure leaves
  // the writer closed and later writes are dropped.
  if (s.parse() != 0) return 1;
  closeFile();
  fileName.unInitialize();
  counter = 0;
  maxFiles = 10;
  digits = 2;
  flushMode = 0;
  if (const WySubString* v = s.get("ODBCTraceMaxNumFiles")) {
    if (number(v, &maxFiles) != 0) return 1;
    if (maxFiles == 0) {
      *addError(kWyErrOutOfRange) << *v;
      return 1;
    }
    // The counter is as wide as the limit was typed: 25 gives two digits and 005 three, so each
    // number up to the limit fits.
    digits = v->length;
  }
  if (const WySubString* v = s.get("ODBCTraceFlush")) {
    ulong mode = 0;
    if (number(v, &mode) != 0) return 1;
    flushMode = static_cast<int>(mode > 2 ? 0 : mode);
  }
  const WySubString* path = s.get("TraceFile");
  if (path == nullptr) {
    fileError(0, " No trace file", nullptr);
    return 1;
  }
  uchar dir[1100] = {}, base[1100] = {}, ext[8] = {};
  bool tooLong = digits + path->length > 1024;
  if (!tooLong) {
    std::memcpy(dir, path->buffer, path->length);
    bosParseName(dir, base, ext, 0);
    ulong baseLen = std::strlen(reinterpret_cast<char*>(base));
    // A base name of 127 characters with two digits passes, 128 with two does not. Without an
    // extension, four more characters are reserved for ".log".
    tooLong = (baseLen > 128 ? 128 : baseLen) + digits > 129 || (ext[0] == 0 && digits + path->length + 4 > 1024);
  }
  if (tooLong) {
    fileError(0, " Trace file too long: ", path);
    return 1;
  }
  if (ext[0] == 0) std::memcpy(ext, "log", 4);
  if (fileName.initialize(dir) != 0 || fileName.concat(base) != 0) return 1;
  digitsAt = fileName.length;
  for (ulong i = 0; i < digits; ++i)
    if (fileName.concat(static_cast<uchar>('0')) != 0) return 1;
  if (fileName.concat(static_cast<uchar>('.')) != 0 || fileName.concat(ext) != 0) return 1;
  fileName.buffer[fileName.length] = 0;  // concat leaves room for it
  maxSize = 10485760;
  if (const WySubString* v = s.get("ODBCTraceMaxFileSize")) {
    ulong kb = 0;
    if (number(v, &kb) != 0) return 1;
    if (!kilobytes(kb, &maxSize)) maxSize = ~0UL;
  }
  return openFile();
}

ushort WyFileTracing::openFile() {
  closeFile();
  written = 0;
  // Past the limit the cycle starts again at file 1. Digits are filled from the right over the
  // zeros that open put there, so counter 7 in two digits becomes 07.
  if (++counter > maxFiles) counter = 1;
  ulong value = counter;
  for (ulong i = digits; i-- > 0;) {
    fileName.buffer[digitsAt + i] = static_cast<uchar>('0' + value % 10);
    value /= 10;
  }
  int err = 0;
  fd = bosTraceFileOpen(fileName.buffer, &err);
  if (fd < 0) {
    *addError(kWyErrFile) << static_cast<ulong>(err);
    WyErrorKeeper::appendTextToLastError(fileName.buffer);
    return 1;
  }
  return 0;
}

ushort WyFileTracing::closeFile() {
  bosTraceFileClose(fd);
  fd = -1;
  return 0;
}

// With a limit of 1024 and 1000 bytes written, a block of 100 exceeds the 24 left and opens the
// next file. Testing written > maxSize first keeps the subtraction from wrapping after an
// oversized block.
ushort WyFileTracing::write(const uchar* data, ulong len) {
  WyCritLock hold(lock);
  if (fd < 0) return 0;
  // A file that already holds data gives way to the next one; a block
  // larger than the limit goes whole into a fresh file.
  if (written > 0 && (written > maxSize || len > maxSize - written) && openFile() != 0) return 1;
  written += len;
  if (int err = bosTraceFileWrite(fd, data, len)) {
    *addError(kWyErrFile) << static_cast<ulong>(err);
    return 1;
  }
  return 0;
}

ushort WyFileTracing::close() {
  WyCritLock hold(lock);
  fileName.unInitialize();
  return closeFile();
}

// ---------------------------------------------------------- memory writer

WyMemoryTracing::WyMemoryTracing() { lock.init(0, wyCritNormal); }

WyMemoryTracing::~WyMemoryTracing() { ramFreeC(buffer); }

ushort WyMemoryTracing::open(const uchar* settings) {
  Settings s(settings);
  if (s.parse() != 0) return 1;
  ulong bytes = 1048576;
  if (const WySubString* v = s.get("ODBCTraceMemBuffSize")) {
    ulong kb = 0;
    if (number(v, &kb) != 0) return 1;
    if (!kilobytes(kb, &bytes)) {
      ramAddMemoryError();
      return 1;
    }
  }
  WyCritLock hold(lock);
  // The new block is allocated before the old one is freed, so a failure keeps the old buffer and
  // its contents. A size of 0 still gets one byte, but write then drops each block.
  auto* block = static_cast<uchar*>(ramAllocBig(bytes ? bytes : 1));
  if (block == nullptr) return 1;
  ramFreeC(buffer);
  buffer = block;
  size = bytes;
  used = 0;
  return 0;
}

ushort WyMemoryTracing::write(const uchar* data, ulong len) {
  WyCritLock hold(lock);
  if (buffer == nullptr || size == 0) return 0;
  // A block is not split at the end: with size 1000 and 900 used, 200 bytes go to the start. A
  // block larger than the whole buffer also resets used here, then keeps only its last size bytes.
  if (len > size - used) used = 0;
  if (len > size) {
    data += len - size;
    len = size;
  }
  std::memcpy(buffer + used, data, len);
  used += len;
  return 0;
}

// ------------------------------------------------- memory-and-file writer

WyMemFileTracing::WyMemFileTracing() { lock.init(0, wyCritNormal); }

WyMemFileTracing::~WyMemFileTracing() { flushAndClose(); }

ushort WyMemFileTracing::open(const uchar* settings) {
  WyCritLock hold(lock);
  if (flushAndClose() != 0) return 1;
  // The file part flushes on flush(): its copy of the settings says so.
  WyString copy;
  const uchar* fileSettings = settings;
  if (settings) {
    const uchar* key = strFindCi(settings, u8("ODBCTraceFlush="), wyCPLocale);
    if (key) {
      if (copy.initialize(settings) != 0) return 1;
      ulong at = static_cast<ulong>(key - settings) + 15;
      // The value is overwritten in place at its old length: "20" becomes "1" and a space.
      for (ulong i = at; i < copy.length && copy.buffer[i] != ';'; ++i) copy.buffer[i] = i == at ? '1' : ' ';
      fileSettings = copy.buffer;
    }
  }
  memory = new WyMemoryTracing();
  file = new WyFileTracing();
  if (memory == nullptr || file == nullptr || memory->open(settings) != 0 || file->open(fileSettings) != 0) {
    delete memory;
    delete file;
    memory = nullptr;
    file = nullptr;
    memoryUsed = nullptr;
    return 1;
  }
  memoryUsed = &memory->used;
  return 0;
}

ushort WyMemFileTracing::write(const uchar* data, ulong len) {
  WyCritLock hold(lock);
  if (memory == nullptr || file == nullptr) return 0;
  ulong size = memory->size;
  // Older bytes reach the file before newer ones. With size 1000, 600 used and 2500 arriving, the
  // 600 are dumped, two pieces of 1000 follow and 500 stay in memory, so the final memory write
  // does not wrap. If the dump fails, the buffered bytes stay for the next try.
  if (len > size - *memoryUsed) {
    if (*memoryUsed > 0) {
      if (file->write(memory->buffer, *memoryUsed) != 0) return 1;
      file->flush();
      *memoryUsed = 0;
    }
    while (len > size) {
      if (file->write(data, size) != 0) return 1;
      file->flush();
      data += size;
      len -= size;
    }
  }
  return memory->write(data, len);
}

// Takes no lock; open and close hold it. Both writers are deleted even when the last dump fails,
// which rc reports. memory->close() returns 0, so the file's close is reached too.
ushort WyMemFileTracing::flushAndClose() {
  ushort rc = 0;
  if (memory && file) {
    if (*memoryUsed > 0 && file->write(memory->buffer, *memoryUsed) != 0) rc = 1;
    if (memory->close() != 0 || file->close() != 0) rc = 1;
  }
  delete memory;
  delete file;
  memory = nullptr;
  file = nullptr;
  memoryUsed = nullptr;
  return rc;
}

ushort WyMemFileTracing::close() {
  WyCritLock hold(lock);
  return flushAndClose();
}

// ---------------------------------------------------------------- manager

WyTracing* WyTracingMgr::getTracing(const uchar* settings) {
  Settings s(settings);
  if (s.parse() != 0) return nullptr;
  const WySubString* v = s.get("ODBCTraceMode");
  if (v == nullptr) {
    addError(kWyErrTraceMode);
    return nullptr;
  }
  ulong mode = 0;
  if (number(v, &mode) != 0) return nullptr;
  switch (mode) {
    case 0:
      return new WyFileTracing();
    case 1:
      return new WyMemFileTracing();
    case 2:
      return new WyMemoryTracing();
    default:
      addError(kWyErrTraceMode);
      return nullptr;
  }
}
