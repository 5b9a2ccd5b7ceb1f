// The common base of the library's ciphers: a derived cipher supplies its
// key schedule and one block operation, and the base runs whole buffers
// through it in cipher-block-chaining order, keeping the initialisation
// vector and the running chain. Stream ciphers (block size 0) get the whole
// buffer at once through ProcessData.
#pragma once

#include "util/base/wy_object.h"
#include "util/base/wy_types.h"

enum CipherDir : int { kCipherEncrypt = 0, kCipherDecrypt = 1 };

class WyCrypto : public WyObject {
 public:
  virtual void SetKey(const uchar* key, CipherDir dir) = 0;
  virtual void SetIV(const uchar* iv) = 0;
  // Transforms one block in place; chain is the value to chain with.
  virtual void ProcessBlock(uchar* block, const uchar* chain, CipherDir dir);
  // The whole-buffer operation of a stream cipher.
  virtual void ProcessData(ulong length, const uchar* in, uchar* out);
  // Whole blocks at once, for a cipher that carries the chain itself: count
  // blocks of in go to out exactly as count ProcessBlock calls in order
  // would leave them (in and out the same buffer or apart). false when the
  // cipher needs the block loop (the base; buffers that partly overlap).
  virtual bool ProcessBlocks(const uchar* in, uchar* out, unsigned count, CipherDir dir);

  // Whole blocks are read and written: a length that is not a multiple of
  // the block size takes the rest of its last block from the buffer as it
  // stands. in and out may be the same buffer.
  void EncryptData(const uchar* in, uchar* out, unsigned length);
  void DecryptData(const uchar* in, uchar* out, unsigned length);
  // The same as DecryptData, for a continuation of the same stream.
  void DecryptMoreData(const uchar* in, uchar* out, unsigned length);
  // Encrypts from the initialisation vector without moving the running
  // chain, so equal inputs always give equal outputs. outLength is unused.
  void ProcessString(const uchar* in, unsigned length, uchar* out, unsigned outLength);
  void ProcessString(const uchar* in, uchar* out, unsigned outLength);

  // The vector and chain pointers point into the object itself.
  WyCrypto(const WyCrypto&) = delete;
  WyCrypto& operator=(const WyCrypto&) = delete;

 protected:
  WyCrypto() = default;
  unsigned blockCount(unsigned length) const;

  uchar* vector = nullptr;  // the initialisation vector; storage in the derived object
  uchar* chain = nullptr;   // the running chain; storage in the derived object
  int reinitialise = 1;     // a key or vector change the next block must apply
  ushort blockSize = 0;     // 8 for the DES family, 16 for AES, 0 for a stream
};
