// The library's own DES engine (FIPS 46-3) in CBC form, so that DES work
// needs no outside library: the protected memory buffer enciphers secrets
// with it.
#pragma once

#include <cstdint>

#include "util/security/wy_crypto.h"

// buf[i] ^= data[i] for i < length.
void xorbuf(uchar* buf, const uchar* data, unsigned length);

class DESwCBCEncryptor : public WyCrypto {
 public:
  DESwCBCEncryptor();
  // Builds the sixteen subkeys from the first 8 bytes of key (parity bits
  // ignored); decryption takes them in reverse order.
  void SetKey(const uchar* key, CipherDir dir) override;
  void SetKeySchedule(const uchar* key, unsigned length, CipherDir dir);
  // Sets the vector and the running chain.
  void SetIV(const uchar* iv) override;
  // Encryption: block = DES(block ^ chain); decryption: DES(block) ^ chain.
  void ProcessBlock(uchar* block, const uchar* chain, CipherDir dir) override;

 private:
  void transform(uchar* block) const;

  uchar ivBytes[8] = {};
  uchar chainBytes[8] = {};
  // Per round the eight 6-bit subkey groups, four to a word.
  std::uint32_t schedule[32] = {};
};
