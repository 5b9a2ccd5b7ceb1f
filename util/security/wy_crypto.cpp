/*
 * Carries whole buffers through a derived cipher in cipher-block-chaining order. Blocks are
 * offered to ProcessBlocks first, and a false return falls back to one ProcessBlock call per
 * block; EncryptData and DecryptData pass a block size of 0 to ProcessData instead. The chain
 * keeps the last cipher block so that successive calls continue one stream, while in-place
 * encryption and ProcessString start from the vector. The derived object must have set blockSize,
 * vector and chain before a block operation runs.
 */
#include "util/security/wy_crypto.h"

#include <cstring>

#include "util/base/os_layer_secure.h"

// These defaults leave the buffers untouched, so a block cipher must override ProcessBlock and a
// stream cipher ProcessData. ProcessBlocks may stay as it is, since false selects the block loop.
void WyCrypto::ProcessBlock(uchar*, const uchar*, CipherDir) {}
void WyCrypto::ProcessData(ulong, const uchar*, uchar*) {}
bool WyCrypto::ProcessBlocks(const uchar*, uchar*, unsigned, CipherDir) { return false; }

// Rounds up: 9 bytes in 8-byte blocks give 2, and 0 bytes give 0. The general case divides by
// blockSize, so callers must rule out 0 first.
unsigned WyCrypto::blockCount(unsigned length) const {
  if (blockSize == 8) return (length + 7) / 8;
  if (blockSize == 16) return (length + 15) / 16;
  return (length + blockSize - 1) / blockSize;
}

void WyCrypto::EncryptData(const uchar* in, uchar* out, unsigned length) {
  if (blockSize == 0) {
    ProcessData(length, in, out);
    return;
  }
  unsigned n = blockCount(length);
  uchar work[16];
  if (in == out) {
    if (ProcessBlocks(out, out, n, kCipherEncrypt)) return;
    // In place always starts again from the vector; the chain stays.
    std::memcpy(work, vector, blockSize);
    for (unsigned i = 0; i < n; ++i) {
      uchar* block = out + i * blockSize;
      ProcessBlock(block, work, kCipherEncrypt);
      std::memcpy(work, block, blockSize);
    }
    return;
  }
  if (n == 0) return;
  if (ProcessBlocks(in, out, n, kCipherEncrypt)) {
    std::memcpy(chain, out + (n - 1) * blockSize, blockSize);
    return;
  }
  std::memcpy(work, in, blockSize);
  ProcessBlock(work, chain, kCipherEncrypt);
  std::memcpy(out, work, blockSize);
  bosSecureZero(work, sizeof work);  // held a block of the plain text
  for (unsigned i = 1; i < n; ++i) {
    uchar* block = out + i * blockSize;
    std::memcpy(block, in + i * blockSize, blockSize);
    // The cipher block just written before this one in out is the chaining value, so no separate
    // copy is needed.
    ProcessBlock(block, block - blockSize, kCipherEncrypt);
  }
  std::memcpy(chain, out + (n - 1) * blockSize, blockSize);
}

void WyCrypto::DecryptData(const uchar* in, uchar* out, unsigned length) {
  if (blockSize == 0) {
    ProcessData(length, in, out);
    return;
  }
  unsigned n = blockCount(length);
  uchar work[16];
  if (n != 0) {
    // The last cipher block becomes the chain; in place it is overwritten.
    uchar last[16];
    std::memcpy(last, in + (n - 1) * blockSize, blockSize);
    if (ProcessBlocks(in, out, n, kCipherDecrypt)) {
      std::memcpy(chain, last, blockSize);
      return;
    }
  }
  if (in == out) {
    for (unsigned i = 0; i < n; ++i) {
      uchar* block = out + i * blockSize;
      std::memcpy(work, block, blockSize);
      ProcessBlock(work, chain, kCipherDecrypt);
      // The block still holds cipher text here; it must reach the chain before the next line
      // overwrites it with plain text.
      std::memcpy(chain, block, blockSize);
      std::memcpy(block, work, blockSize);
    }
    bosSecureZero(work, sizeof work);  // held a deciphered block
    return;
  }
  if (n == 0) return;
  std::memcpy(work, in, blockSize);
  ProcessBlock(work, chain, kCipherDecrypt);
  std::memcpy(out, work, blockSize);
  for (unsigned i = 1; i < n; ++i) {
    std::memcpy(work, in + i * blockSize, blockSize);
    ProcessBlock(work, in + (i - 1) * blockSize, kCipherDecrypt);
    std::memcpy(out + i * blockSize, work, blockSize);
  }
  std::memcpy(chain, in + (n - 1) * blockSize, blockSize);
  bosSecureZero(work, sizeof work);  // held a deciphered block
}

void WyCrypto::DecryptMoreData(const uchar* in, uchar* out, unsigned length) { DecryptData(in, out, length); }

void WyCrypto::ProcessString(const uchar* in, unsigned length, uchar* out, unsigned) {
  unsigned n = blockCount(length);
  if (ProcessBlocks(in, out, n, kCipherEncrypt)) return;
  uchar work[16];
  std::memcpy(work, vector, blockSize);
  for (unsigned i = 0; i < n; ++i) {
    uchar* block = out + i * blockSize;
    // memmove allows in and out to be the same buffer.
    std::memmove(block, in + i * blockSize, blockSize);
    ProcessBlock(block, work, kCipherEncrypt);
    std::memcpy(work, block, blockSize);
  }
}

// The terminating NUL is not counted. A 10-character text in 8-byte blocks still reads and writes
// 16 bytes, so both buffers must reach that far.
void WyCrypto::ProcessString(const uchar* in, uchar* out, unsigned outLength) {
  ProcessString(in, static_cast<unsigned>(std::strlen(reinterpret_cast<const char*>(in))), out, outLength);
}
