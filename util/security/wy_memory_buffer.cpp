/*
 * Keeps a UTF-16 secret enciphered with DES and gives it back as plain text on request. Text
 * enters through set, moves between objects still enciphered through the one-argument init, and is
 * deciphered by the two-argument init, into another buffer or in place. The mode decides which of
 * these is allowed. Whatever replaces the contents goes through release, which wipes before it
 * frees. Callers without a key share one random key per process.
 */
#include "util/security/wy_memory_buffer.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "util/base/os_layer_secure.h"
#include "util/base/ram_alloc.h"
#include "util/base/wy_error.h"

namespace {

const uchar kZeroKey[8] = {};

int stateError(long reason) {
  WyError* e = addError(kWyErrMemoryBuffer);
  e->setSqlState(HY000_UTF16STRING, 60);
  *e << reason;
  return 1;
}

// Blocks above what the allocator takes are refused like any failed request.
uchar* allocate(uint64_t bytes) {
  // Tested before the cast to int, which would turn a larger count into a different, possibly
  // small, one.
  if (bytes > static_cast<uint64_t>(INT_MAX)) {
    ramAddMemoryError();
    return nullptr;
  }
  return static_cast<uchar*>(ramAllocC(static_cast<int>(bytes)));
}

struct ProcessKey {
  uchar bytes[8];
  int ready = 0;
};
ProcessKey gProcessKey;

void wipeProcessKey() { bosSecureZero(gProcessKey.bytes, sizeof gProcessKey.bytes); }

}  // namespace

WyMemoryBuffer::~WyMemoryBuffer() { release(); }

void WyMemoryBuffer::release() {
  if (buffer != nullptr) {
    bosSecureZero(buffer, size);
    ramFreeC(buffer);
    buffer = nullptr;
  }
  size = 0;
}

// Leaves the engine keyed and chained with zeros so that it holds nothing
// of the secret key.
void WyMemoryBuffer::forgetKey(CipherDir dir) {
  engine.SetIV(kZeroKey);
  engine.SetKey(kZeroKey, dir);
}

int WyMemoryBuffer::set(const ushort* text, long length, const uchar* key) {
  if (mode != kEnciphered) return stateError(1);
  if (key == nullptr && (key = processKey()) == nullptr) return 1;
  // Neither text nor key may point into this buffer: release wipes it before they are read.
  release();
  uint64_t units = 0;
  if (length == kNulTerminated) {
    if (text != nullptr)
      while (text[units] != 0) ++units;
  } else if (length > 0 && text != nullptr) {
    units = static_cast<uint64_t>(length);
  }
  this->length = units;
  // Rounds up to whole 8-byte cipher blocks: 5 units are 10 bytes and take (10 + 7) / 8 * 8 = 16.
  // 0 units give 0 and need no buffer.
  uint64_t bytes = (2 * units + 7) / 8 * 8;
  if (bytes == 0) return 0;
  buffer = allocate(bytes);
  if (buffer == nullptr) {
    this->length = 0;
    return 1;
  }
  size = bytes;
  std::memcpy(buffer, text, 2 * units);
  engine.SetIV(key);
  engine.SetKey(key, kCipherEncrypt);
  engine.EncryptData(buffer, buffer, static_cast<unsigned>(size));
  forgetKey(kCipherDecrypt);
  bosBurnStack(4096);  // the cipher's frames held blocks of the plain text
  return 0;
}

int WyMemoryBuffer::init(const WyMemoryBuffer* source) {
  if (source->mode != kEnciphered) return stateError(1);
  if (source->size != 0 && source->buffer == nullptr) return stateError(4);
  // Must come before release, which would wipe the very bytes to be copied.
  if (source == this) return 0;
  release();
  mode = kEnciphered;
  length = 0;
  if (source->size != 0) {
    buffer = allocate(source->size);
    if (buffer == nullptr) return 1;
    std::memcpy(buffer, source->buffer, source->size);
  }
  length = source->length;
  size = source->size;
  return 0;
}

int WyMemoryBuffer::init(const WyMemoryBuffer* source, const uchar* key) {
  if (source->mode != kEnciphered) return stateError(1);
  if (source->size != 0 && source->buffer == nullptr) return stateError(2);
  if (key == nullptr && (key = processKey()) == nullptr) return 1;
  if (source == this) {
    // Deciphering into itself goes through a copy of the enciphered form.
    WyMemoryBuffer copy;
    if (copy.init(source) != 0) return 1;
    return init(&copy, key);
  }
  release();
  mode = kPlain;
  length = 0;
  if (source->length == 0) {
    buffer = allocate(2);
    if (buffer == nullptr) return 1;
    size = 2;
    return 0;
  }
  uint64_t textBytes = 2 * source->length;
  // The cipher writes source->size bytes and the terminator needs 2 after the text. 3 units fit
  // both into 8 bytes; 4 units fill the block of 8 and need 10.
  uint64_t bytes = source->size > textBytes + 2 ? source->size : textBytes + 2;
  buffer = allocate(bytes);
  if (buffer == nullptr) return 1;
  size = bytes;
  engine.SetIV(key);
  engine.SetKey(key, kCipherDecrypt);
  engine.DecryptData(source->buffer, buffer, static_cast<unsigned>(source->size));
  forgetKey(kCipherDecrypt);
  bosBurnStack(4096);
  // Clears the deciphered padding and sets the terminating unit in one go.
  std::memset(buffer + textBytes, 0, bytes - textBytes);
  length = source->length;
  return 0;
}

int WyMemoryBuffer::len(ulong units) {
  release();
  mode = kPlain;
  length = 0;
  uint64_t bytes = units > 0 ? 2 * static_cast<uint64_t>(units) : 1;
  // The range test comes first, so allocate never sees a wrapped byte count; the memory error is
  // then posted below instead.
  if (units > UINT64_MAX / 2 || (buffer = allocate(bytes)) == nullptr) {
    if (units > UINT64_MAX / 2) ramAddMemoryError();
    return 1;
  }
  size = bytes;
  length = units;
  return 0;
}

void WyMemoryBuffer::setEmpty() {
  release();
  length = 0;
}

const uchar* WyMemoryBuffer::processKey() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Returning here still completes the once flag, so the draw is not repeated: ready stays 0 and
    // each later call posts the error and returns null.
    if (bosRandomBytes(gProcessKey.bytes, sizeof gProcessKey.bytes) != 0) return;
    bosLockMemory(gProcessKey.bytes, sizeof gProcessKey.bytes);
    std::atexit(wipeProcessKey);
    gProcessKey.ready = 1;
  });
  if (!gProcessKey.ready) {
    WyError* e = addError(kWyErrGeneral);
    e->setSqlState(HY000_UTF16STRING, 60);
    *e << "the system's random generator failed";
    return nullptr;
  }
  return gProcessKey.bytes;
}
