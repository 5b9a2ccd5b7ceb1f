// A secret (password, user name) held enciphered with the own DES engine so
// that it is plain text in memory only while someone asks for it. Every
// release of memory is preceded by a wipe, and the engine is re-keyed with
// zeros after each use so that it never keeps the key.
#pragma once

#include <cstdint>

#include "util/base/wy_types.h"
#include "util/security/des.h"

class WyMemoryBuffer {
 public:
  enum : int64_t { kEnciphered = 1, kPlain = 2 };
  enum : long { kNulTerminated = -3 };

  WyMemoryBuffer() = default;
  ~WyMemoryBuffer();
  WyMemoryBuffer(const WyMemoryBuffer&) = delete;
  WyMemoryBuffer& operator=(const WyMemoryBuffer&) = delete;

  // Enciphers length units of text under the 8-byte key (length -3: the
  // text is NUL-terminated; a null text is then empty). Only when
  // enciphered (else error 2809, reason 1). 0 or 1. A null key in set and
  // init means processKey().
  int set(const ushort* text, long length, const uchar* key);
  // Copies an enciphered source (error 2809 with reason 1 or 4 otherwise).
  int init(const WyMemoryBuffer* source);
  // Deciphers an enciphered source into this buffer as plain UTF-16 text
  // with a terminating zero unit (error 2809 with reason 1 or 2 otherwise).
  int init(const WyMemoryBuffer* source, const uchar* key);
  // An uninitialised plain buffer of units UTF-16 units for the caller.
  int len(ulong units);
  // Wipes and drops the contents; the mode stays.
  void setEmpty();

  // The per-process key for buffers whose owner has none of its own: drawn
  // once from the system's CSPRNG, kept in locked memory where allowed and
  // wiped at exit. Null when the generator failed (error posted).
  static const uchar* processKey();

  uchar* buffer = nullptr;  // owned; null when empty
  uint64_t length = 0;      // text length in UTF-16 units
  uint64_t size = 0;        // bytes held: enciphered, 2 x length rounded up to 8
  int64_t mode = kEnciphered;
  DESwCBCEncryptor engine;

 private:
  void release();
  void forgetKey(CipherDir dir);
};
