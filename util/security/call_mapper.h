// Outside libraries (the crypto library, GSS-API) bound at run time: a call
// mapper names a library file and a static table of entry points; the first
// mapper of each (file, table) pair opens the file and resolves the table
// into a process-wide cache, later mappers bind to the cached table. A
// library, once opened, stays loaded; files named twice with different
// tables are opened once.
#pragma once

#include "util/base/wy_object.h"
#include "util/base/wy_types.h"

struct EntryPointName {
  const char* name;
  ulong slot;  // index into the resolved entries
};

struct EntryTable {
  const EntryPointName* entries;
  ulong count;
};

using CallMapperEntry = void (*)();

// One opened library with one resolved table; owned by the cache.
class CallMapper : public WyObject {
 public:
  CallMapper() = default;
  ~CallMapper() override;
  CallMapper(const CallMapper&) = delete;
  CallMapper& operator=(const CallMapper&) = delete;

  // 1 when a library is already open here or the name is too long.
  int setDLLName(const char* name);
  // 1 without error when nothing is open or the slot is outside the table;
  // 1 with 2734 when the library lacks the name.
  int setDLLEntryPoint(const char* name, ulong slot);
  // Opens the library (2733 on failure) unless a handle is present, then
  // resolves every table entry, stopping at the first missing one.
  int initialize();

  CallMapperEntry* entries = nullptr;
  void* handle = nullptr;
  char libraryName[1025] = {};
  const EntryTable* table = nullptr;
};

// A user's handle on a cached table.
class UtlLibCallMapper : public WyObject {
 public:
  UtlLibCallMapper() = default;
  ~UtlLibCallMapper() override;
  UtlLibCallMapper(const UtlLibCallMapper&) = delete;
  UtlLibCallMapper& operator=(const UtlLibCallMapper&) = delete;

  // Runs once right after a table was newly resolved for this object;
  // nonzero discards the resolution.
  virtual int initEx() { return 0; }
  // Binds to the cached table of (library name, table), resolving it on
  // first use. 0 when bound.
  int initialize();
  // Sets the library name (a copy) and table, then binds. A null name gives
  // 1 with no error.
  int initialize(const char* name, const EntryTable* entryTable);
  int isBound() const { return bound != nullptr; }

  CallMapper* bound = nullptr;
  char* libraryName = nullptr;
  const EntryTable* table = nullptr;

 protected:
  template <typename F>
  F entry(ulong slot) const {
    return reinterpret_cast<F>(bound->entries[slot]);
  }
};

// The number of resolved tables in the process-wide cache.
ulong callMapperCacheCount();

// The crypto library's entry points that the ciphers and digests use. The
// wrapper names are the library's traditional ones; where OpenSSL 3 dropped
// a name, today's equivalent is bound (the context initialiser and cleanup
// both reset; the opaque context comes from EVP_CIPHER_CTX_new).
struct CryptoCipher;     // EVP_CIPHER
struct CryptoCipherCtx;  // EVP_CIPHER_CTX
struct CryptoDigest;     // EVP_MD
struct CryptoEngine;     // ENGINE
// The library's RC4_KEY layout (two indices and the 256-entry state).
struct RC4KeyState {
  unsigned int x, y;
  unsigned int data[256];
};

class WyCipherCallMapper : public UtlLibCallMapper {
 public:
  int initialize(const char* name);
  using UtlLibCallMapper::initialize;

  int evp_cipher_ctx_init(CryptoCipherCtx* ctx);
  int evp_decryptinit_ex(CryptoCipherCtx* ctx, const CryptoCipher* cipher, CryptoEngine* engine, const uchar* key,
                         const uchar* iv);
  int evp_encryptinit_ex(CryptoCipherCtx* ctx, const CryptoCipher* cipher, CryptoEngine* engine, const uchar* key,
                         const uchar* iv);
  const CryptoCipher* evp_aes_128_cbc();
  const CryptoCipher* evp_aes_192_cbc();
  const CryptoCipher* evp_aes_256_cbc();
  int evp_decryptupdate(CryptoCipherCtx* ctx, uchar* out, int* outLength, const uchar* in, int inLength);
  int evp_encryptupdate(CryptoCipherCtx* ctx, uchar* out, int* outLength, const uchar* in, int inLength);
  int evp_cipher_ctx_cleanup(CryptoCipherCtx* ctx);
  int evp_cipher_ctx_set_padding(CryptoCipherCtx* ctx, int padding);
  const CryptoCipher* evp_des_ede_cbc();
  const CryptoCipher* evp_des_ede3_cbc();
  const CryptoDigest* evp_md5();
  const CryptoDigest* evp_sha256();
  void rc4(RC4KeyState* key, size_t length, const uchar* in, uchar* out);
  void rc4_set_key(RC4KeyState* key, int length, const uchar* data);
  uchar* sha1(const uchar* data, size_t length, uchar* md);
  uchar* md4(const uchar* data, size_t length, uchar* md);
  uchar* md5(const uchar* data, size_t length, uchar* md);
  int RAND_bytes(uchar* buf, int length);
  unsigned long ERR_get_error();
  uchar* sha256(const uchar* data, size_t length, uchar* md);
  uchar* hmac(const CryptoDigest* md, const void* key, int keyLength, const uchar* data, size_t length, uchar* out,
              unsigned* outLength);
  // OpenSSL 3 names with no counterpart in the older table.
  CryptoCipherCtx* evp_cipher_ctx_new();
  void evp_cipher_ctx_free(CryptoCipherCtx* ctx);
  int evp_encryptfinal_ex(CryptoCipherCtx* ctx, uchar* out, int* outLength);
  int evp_decryptfinal_ex(CryptoCipherCtx* ctx, uchar* out, int* outLength);
};
