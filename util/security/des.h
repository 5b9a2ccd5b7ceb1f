// The library's own DES engine (FIPS 46-3) in CBC form, so that DES work
// needs no outside library: the protected memory buffer enciphers secrets
// with it. Beside it stand a CBC decryptor that keeps its own chain and the
// triple-DES pair built from three engines.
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
  friend class DES3Base;
  void transform(uchar* block) const;
  // The sixteen rounds on the halves of an initially permuted block; they
  // leave as R16, L16, the order the final permutation takes (and the next
  // engine's rounds in triple DES, where the permutations between cancel).
  void cipherHalves(std::uint32_t& l, std::uint32_t& r) const;

  uchar ivBytes[8] = {};
  uchar chainBytes[8] = {};
  // Per round the eight 6-bit subkey groups, four to a word.
  std::uint32_t schedule[32] = {};
};

// CBC decryption with the chain kept by the object: the chain argument and
// direction are ignored, so in-place and out-of-place calls agree.
class DESwCBCEncryptorOracle : public WyCrypto {
 public:
  DESwCBCEncryptorOracle();
  void SetKey(const uchar* key, CipherDir dir) override;
  void SetIV(const uchar* iv) override;
  void ProcessBlock(uchar* block, const uchar* chain, CipherDir dir) override;

 private:
  DESwCBCEncryptor engine;
  uchar ivBytes[8] = {};
  uchar chainBytes[8] = {};
};

// Triple DES over three engines E1, E2, E3 with keys k1, k2, k3 (k3 = k1 at
// strength 112). SetKey and a strength change key the engines at the next
// block for the encryption transform E(k1) D(k2) E(k3); ResetKey and
// ResetKeyAndIV key them at once for the decryption transform.
class DES3Base : public WyCrypto {
 public:
  void SetKey(const uchar* key, CipherDir dir) override;
  void SetIV(const uchar* iv) override;
  void setCipherStrength(uint64_t bits);

 protected:
  DES3Base();
  void copyKey(const uchar* key);
  void keyForDecryption();
  // Applies a pending re-key, then the triple transform in place.
  void transform(uchar* block);

  uint64_t strength = 168;
  DESwCBCEncryptor e1, e2, e3;
  uchar keyBytes[24] = {};
  uchar ivBytes[8] = {};
  uchar chainBytes[8] = {};
};

// The decryption side: block = T(block) ^ chain; chain = the input block.
class DES3EncryptorOracle : public DES3Base {
 public:
  void ResetKeyAndIV(const uchar* key, const uchar* iv);
  void ProcessBlock(uchar* block, const uchar* chain, CipherDir dir) override;
};

// The encryption side: block = T(block ^ chain); chain = the result.
class DES3EncryptorOracleE : public DES3Base {
 public:
  void ResetKey(const uchar* key);
  void ProcessBlock(uchar* block, const uchar* chain, CipherDir dir) override;
};
