// Ciphers that run inside the crypto library (OpenSSL), reached through a
// cipher call mapper: AES-CBC, triple-DES-CBC and RC4. The library carries
// the CBC chain in its own context, so the chain argument of ProcessBlock is
// not consulted. The library file is "libcrypto.so.3" unless a name is set
// with setCryptoLibName.
#pragma once

#include "util/base/wy_types.h"
#include "util/security/call_mapper.h"
#include "util/security/wy_crypto.h"

// The crypto library's file name when none is configured.
inline constexpr const char* kDefaultCryptoLibName = "libcrypto.so.3";

// The library binding shared by the three ciphers: the mapper, the library's
// cipher context and the configured file name.
class CryptoLibraryBinding {
 public:
  CryptoLibraryBinding() = default;
  ~CryptoLibraryBinding();
  CryptoLibraryBinding(const CryptoLibraryBinding&) = delete;
  CryptoLibraryBinding& operator=(const CryptoLibraryBinding&) = delete;

  // Binds the mapper (once) and resets the context, creating it on first
  // use. 0 or 1 with the reasons on the thread's error list.
  int initialize();
  void setLibraryName(const uchar* name);
  // Posts 2790 for a failed library call, with the library's error code.
  void postFailure(const char* call);

  WyCipherCallMapper mapper;
  CryptoCipherCtx* context = nullptr;
  int libraryNameGiven = 0;
  char libraryName[1024] = {};
};

// Binds mapper by the crypto-library rule: the given name alone when
// useGivenName is set; else the default name through the loader's search,
// then the default name in the install directory. On success, or when
// already bound, the context is created or reset.
int encryptorInitialize(WyCipherCallMapper* mapper, int useGivenName, const uchar* givenName,
                        CryptoCipherCtx** context);

// Common block-cipher part of AES and triple DES.
class LibraryBlockCipher : public WyCrypto {
 public:
  int initialize() { return binding.initialize(); }
  // The mapper, bound first when it is not (a failed binding leaves it
  // unbound).
  WyCipherCallMapper* getCipherMapper();
  void setCryptoLibName(const uchar* name) { binding.setLibraryName(name); }
  void setCipherStrength(ulong bits);
  void setPadding(int value);
  void SetIV(const uchar* iv) override;
  void SetKey(const uchar* key, CipherDir dir) override;
  // One block through the library; a failed call posts 2790, zeroes the
  // block and re-arms the context for the next block.
  void ProcessBlock(uchar* block, const uchar* chain, CipherDir dir) override;
  // Whole buffers in one library call each (the library keeps the chain);
  // a failed call posts 2790 and zeroes what it did not produce.
  bool ProcessBlocks(const uchar* in, uchar* out, unsigned count, CipherDir dir) override;
  // Ends the message in the direction last used: the bytes the library still
  // holds (with padding: the last plain-text bytes on decryption, the padding
  // block on encryption) go to out, which has room for one block; their
  // number to length. The next block starts again from the vector. 0 or 1.
  int finishData(uchar* out, unsigned* length);

  ulong strength = 0;
  int padding = 0;

 protected:
  explicit LibraryBlockCipher(ushort size);
  virtual const CryptoCipher* pickCipher() = 0;
  virtual unsigned keyLength() const = 0;
  // Keys the context for dir when anything changed; false (posted) when
  // the library refused.
  bool readyFor(CipherDir dir);

  uchar key[32] = {};
  uchar vectorBlock[16] = {};
  uchar chainBlock[16] = {};
  CipherDir contextDir = kCipherEncrypt;
  CryptoLibraryBinding binding;
};

// AES-CBC: strength 256 (the start) selects AES-256, 128 AES-128, any other
// value AES-192.
class AESwCBCEncryptor : public LibraryBlockCipher {
 public:
  AESwCBCEncryptor();

 protected:
  const CryptoCipher* pickCipher() override;
  unsigned keyLength() const override;
};

// Triple-DES-CBC: strength 112 selects two-key (16 key bytes), any other
// value three-key (24 bytes). Starts at 168.
class DES3Encryptor : public LibraryBlockCipher {
 public:
  DES3Encryptor();

 protected:
  const CryptoCipher* pickCipher() override;
  unsigned keyLength() const override;
};

// RC4: a stream cipher (block size 0); encryption and decryption are the
// same operation and the key stream runs on across calls. The key length is
// strength / 8 bytes (128 bits at the start).
class RC4Encryptor : public WyCrypto {
 public:
  RC4Encryptor();
  ~RC4Encryptor() override;
  int initialize() { return binding.initialize(); }
  WyCipherCallMapper* getCipherMapper();
  void setCryptoLibName(const uchar* name) { binding.setLibraryName(name); }
  void setCipherStrength(ulong bits);
  void SetKey(const uchar* key, CipherDir dir) override;
  void SetIV(const uchar*) override {}
  void ProcessData(ulong length, const uchar* in, uchar* out) override;

  ulong strength = 128;

 private:
  RC4KeyState keyState{};
  CryptoLibraryBinding binding;
};
