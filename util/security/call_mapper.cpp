/*
 * Resolves function names of a library file into arrays of addresses and calls through them.
 * UtlLibCallMapper::initialize searches the cache under one lock; on a miss it builds a
 * CallMapper, which opens the file and looks up each name, and caches it only once the whole table
 * has resolved. The cipher part supplies one such table and thin wrappers that cast a slot's
 * address back to its signature. The wrappers do not check the binding, so initialize must have
 * returned 0 before they are called.
 */
#include "util/security/call_mapper.h"

#include <cstring>

#include "util/base/os_layer_library.h"
#include "util/base/ram_alloc.h"
#include "util/base/wy_array.h"
#include "util/base/wy_error.h"
#include "util/base/wy_thread.h"

namespace {

// Serialises every binding in the process, loading and resolving included.
struct CallMapperLockSection : WyCriticalSection {
  CallMapperLockSection() { init(0, wyCritNormal); }
};
CallMapperLockSection CallMapperLock;

// Resolved tables; they are never changed or removed while the process runs,
// so bound mappers read them without the lock.
struct CallMapperCacheArray : WyArray {
  CallMapperCacheArray() {
    growBy = 16;
    flags = kOwnsElements;
  }
};
CallMapperCacheArray CallMapperCache;

// A discarded mapper must not close a handle it borrowed or one the process
// keeps loaded.
void discard(CallMapper* m) {
  m->handle = nullptr;
  delete m;
}

}  // namespace

// The handle is not closed: cached mappers of the same file may share it, and addresses resolved
// from it must stay valid.
CallMapper::~CallMapper() { ramFreeC(entries); }

// Refused once a handle is present, so name and handle cannot drift apart. 1024 characters and the
// terminator exactly fill libraryName.
int CallMapper::setDLLName(const char* name) {
  if (handle != nullptr || name == nullptr) return 1;
  size_t n = std::strlen(name);
  if (n > 1024) return 1;
  std::memcpy(libraryName, name, n + 1);
  return 0;
}

int CallMapper::setDLLEntryPoint(const char* name, ulong slot) {
  if (handle == nullptr || table == nullptr || entries == nullptr || slot >= table->count) return 1;
  void* p = bosLibrarySymbol(handle, name);
  if (p == nullptr) {
    *addError(kWyErrLibraryEntry) << name << libraryName;
    return 1;
  }
  entries[slot] = reinterpret_cast<CallMapperEntry>(p);
  return 0;
}

// May start with a borrowed handle, in which case only the names are resolved. After a failure
// part of entries may be unset, so the caller must discard the mapper.
int CallMapper::initialize() {
  if (table == nullptr) return 1;
  if (handle == nullptr) {
    handle = bosOpenLibraryFile(libraryName);
    if (handle == nullptr) {
      *addError(kWyErrLibraryLoad) << libraryName;
      return 1;
    }
  }
  ramFreeC(entries);
  ulong bytes = table->count * sizeof(CallMapperEntry);
  entries = static_cast<CallMapperEntry*>(ramAllocC(static_cast<int>(bytes)));
  if (entries == nullptr) return 1;
  for (ulong i = 0; i < table->count; ++i)
    if (setDLLEntryPoint(table->entries[i].name, table->entries[i].slot) != 0) return 1;
  return 0;
}

UtlLibCallMapper::~UtlLibCallMapper() { ramFreeC(libraryName); }

int UtlLibCallMapper::initialize() {
  // Held to the end, so two threads asking for the same pair cannot both resolve it.
  WyCritLock lock(CallMapperLock);
  if (libraryName == nullptr || table == nullptr) return 1;
  CallMapper* sameName = nullptr;
  for (ulong i = 0; i < CallMapperCache.count; ++i) {
    auto* m = static_cast<CallMapper*>(CallMapperCache.slots[i]);
    // Names are compared as spelled and tables by address: two spellings of one path, or two
    // tables with equal rows, count as different.
    if (std::strcmp(m->libraryName, libraryName) != 0) continue;
    if (m->table == table) {
      bound = m;
      return 0;
    }
    sameName = m;
  }
  auto* fresh = new CallMapper;  // null after the out-of-memory error
  if (fresh == nullptr) return 1;
  if (fresh->setDLLName(libraryName) != 0) {
    discard(fresh);
    return 1;
  }
  fresh->table = table;
  // A file already opened for another table is not opened again. The handle
  // is kept by the new mapper too (nothing ever closes it), so a later table
  // of the same file can borrow it from either.
  if (sameName != nullptr) fresh->handle = sameName->handle;
  if (fresh->initialize() != 0) {
    discard(fresh);
    return 1;
  }
  // Set before initEx, which may already call through the entries. That hook runs under the lock
  // and before the table is cached, so a refusal leaves nothing to take out of the cache; a cache
  // hit skips it.
  bound = fresh;
  if (initEx() != 0 || CallMapperCache.addAtIndex(fresh, CallMapperCache.count) != 0) {
    bound = nullptr;
    discard(fresh);
    return 1;
  }
  return 0;
}

int UtlLibCallMapper::initialize(const char* name, const EntryTable* entryTable) {
  if (name == nullptr) return 1;
  ramFreeC(libraryName);
  // Cleared at once, so an early return leaves no freed pointer for the destructor. The name
  // passed in must not be this object's own libraryName, which has just been freed.
  libraryName = nullptr;
  size_t n = std::strlen(name);
  if (n + 1 > static_cast<size_t>(INT32_MAX)) return 1;
  libraryName = static_cast<char*>(ramAllocC(static_cast<int>(n + 1)));
  if (libraryName == nullptr) return 1;
  std::memcpy(libraryName, name, n + 1);
  table = entryTable;
  return initialize();
}

ulong callMapperCacheCount() {
  WyCritLock lock(CallMapperLock);
  return CallMapperCache.count;
}

// ---- the cipher table ----

namespace {

// Each name is an index into the resolved entries. A new one goes before kCipherSlots, so that
// this last name stays the count, now 27, and it needs a row in kCipherEntries.
enum CipherSlot : ulong {
  kCtxInit, kDecryptInit, kEncryptInit, kAes128, kAes192, kAes256, kDecryptUpdate, kEncryptUpdate, kCtxCleanup,
  kSetPadding, kDesEde, kDesEde3, kMd5Digest, kSha256Digest, kRc4, kRc4SetKey, kSha1, kMd4, kMd5, kRandBytes,
  kErrGetError, kSha256, kHmac, kCtxNew, kCtxFree, kEncryptFinal, kDecryptFinal, kCipherSlots
};

// OpenSSL 3 keeps the context opaque: initialiser and cleanup both bind
// EVP_CIPHER_CTX_reset, and the context itself comes from _new and goes
// through _free. RC4, MD4 and the one-shot digests are still exported as
// low-level functions that need no provider.
const EntryPointName kCipherEntries[] = {
    {"EVP_CIPHER_CTX_reset", kCtxInit},      {"EVP_DecryptInit_ex", kDecryptInit},
    {"EVP_EncryptInit_ex", kEncryptInit},    {"EVP_aes_128_cbc", kAes128},
    {"EVP_aes_192_cbc", kAes192},            {"EVP_aes_256_cbc", kAes256},
    {"EVP_DecryptUpdate", kDecryptUpdate},   {"EVP_EncryptUpdate", kEncryptUpdate},
    {"EVP_CIPHER_CTX_reset", kCtxCleanup},   {"EVP_CIPHER_CTX_set_padding", kSetPadding},
    {"EVP_des_ede_cbc", kDesEde},            {"EVP_des_ede3_cbc", kDesEde3},
    {"EVP_md5", kMd5Digest},                 {"EVP_sha256", kSha256Digest},
    {"RC4", kRc4},                           {"RC4_set_key", kRc4SetKey},
    {"SHA1", kSha1},                         {"MD4", kMd4},
    {"MD5", kMd5},                           {"RAND_bytes", kRandBytes},
    {"ERR_get_error", kErrGetError},         {"SHA256", kSha256},
    {"HMAC", kHmac},                         {"EVP_CIPHER_CTX_new", kCtxNew},
    {"EVP_CIPHER_CTX_free", kCtxFree},       {"EVP_EncryptFinal_ex", kEncryptFinal},
    {"EVP_DecryptFinal_ex", kDecryptFinal},
};
// Checks the number of rows only; a slot named twice would pass and leave another one unset.
static_assert(sizeof kCipherEntries / sizeof kCipherEntries[0] == kCipherSlots);
// Its address is part of the cache key, so cipher mappers given the same library name share one
// resolution.
const EntryTable kCipherTable = {kCipherEntries, kCipherSlots};

}  // namespace

// Each name in the table must be found: a crypto library built without RC4 or MD4 fails to bind as
// a whole.
int WyCipherCallMapper::initialize(const char* name) { return UtlLibCallMapper::initialize(name, &kCipherTable); }

// As in the wrappers below, the cast must repeat the library's prototype exactly, since the
// compiler cannot check it. Results come back unchanged: EVP calls report success as 1, unlike the
// 0 of initialize.
int WyCipherCallMapper::evp_cipher_ctx_init(CryptoCipherCtx* ctx) {
  return entry<int (*)(CryptoCipherCtx*)>(kCtxInit)(ctx);
}
int WyCipherCallMapper::evp_decryptinit_ex(CryptoCipherCtx* ctx, const CryptoCipher* cipher, CryptoEngine* engine,
                                           const uchar* key, const uchar* iv) {
  return entry<int (*)(CryptoCipherCtx*, const CryptoCipher*, CryptoEngine*, const uchar*, const uchar*)>(
      kDecryptInit)(ctx, cipher, engine, key, iv);
}
int WyCipherCallMapper::evp_encryptinit_ex(CryptoCipherCtx* ctx, const CryptoCipher* cipher, CryptoEngine* engine,
                                           const uchar* key, const uchar* iv) {
  return entry<int (*)(CryptoCipherCtx*, const CryptoCipher*, CryptoEngine*, const uchar*, const uchar*)>(
      kEncryptInit)(ctx, cipher, engine, key, iv);
}
const CryptoCipher* WyCipherCallMapper::evp_aes_128_cbc() { return entry<const CryptoCipher* (*)()>(kAes128)(); }
const CryptoCipher* WyCipherCallMapper::evp_aes_192_cbc() { return entry<const CryptoCipher* (*)()>(kAes192)(); }
const CryptoCipher* WyCipherCallMapper::evp_aes_256_cbc() { return entry<const CryptoCipher* (*)()>(kAes256)(); }
// With padding on, the last full block is held back for evp_decryptfinal_ex: a first call with 16
// bytes of AES input gives 0 bytes.
int WyCipherCallMapper::evp_decryptupdate(CryptoCipherCtx* ctx, uchar* out, int* outLength, const uchar* in,
                                          int inLength) {
  return entry<int (*)(CryptoCipherCtx*, uchar*, int*, const uchar*, int)>(kDecryptUpdate)(ctx, out, outLength, in,
                                                                                         inLength);
}
int WyCipherCallMapper::evp_encryptupdate(CryptoCipherCtx* ctx, uchar* out, int* outLength, const uchar* in,
                                          int inLength) {
  return entry<int (*)(CryptoCipherCtx*, uchar*, int*, const uchar*, int)>(kEncryptUpdate)(ctx, out, outLength, in,
                                                                                         inLength);
}
int WyCipherCallMapper::evp_cipher_ctx_cleanup(CryptoCipherCtx* ctx) {
  return entry<int (*)(CryptoCipherCtx*)>(kCtxCleanup)(ctx);
}
// With padding 0 the total input must be a multiple of the block size, or the final call fails.
int WyCipherCallMapper::evp_cipher_ctx_set_padding(CryptoCipherCtx* ctx, int padding) {
  return entry<int (*)(CryptoCipherCtx*, int)>(kSetPadding)(ctx, padding);
}
const CryptoCipher* WyCipherCallMapper::evp_des_ede_cbc() { return entry<const CryptoCipher* (*)()>(kDesEde)(); }
const CryptoCipher* WyCipherCallMapper::evp_des_ede3_cbc() { return entry<const CryptoCipher* (*)()>(kDesEde3)(); }
const CryptoDigest* WyCipherCallMapper::evp_md5() { return entry<const CryptoDigest* (*)()>(kMd5Digest)(); }
const CryptoDigest* WyCipherCallMapper::evp_sha256() { return entry<const CryptoDigest* (*)()>(kSha256Digest)(); }
// Each call advances the state in key, so consecutive calls continue one key stream; rc4_set_key
// must run first.
void WyCipherCallMapper::rc4(RC4KeyState* key, size_t length, const uchar* in, uchar* out) {
  entry<void (*)(RC4KeyState*, size_t, const uchar*, uchar*)>(kRc4)(key, length, in, out);
}
void WyCipherCallMapper::rc4_set_key(RC4KeyState* key, int length, const uchar* data) {
  entry<void (*)(RC4KeyState*, int, const uchar*)>(kRc4SetKey)(key, length, data);
}
// The md buffer needs room for the whole digest: 20 bytes here, 16 for md4 and md5, 32 for sha256.
uchar* WyCipherCallMapper::sha1(const uchar* data, size_t length, uchar* md) {
  return entry<uchar* (*)(const uchar*, size_t, uchar*)>(kSha1)(data, length, md);
}
uchar* WyCipherCallMapper::md4(const uchar* data, size_t length, uchar* md) {
  return entry<uchar* (*)(const uchar*, size_t, uchar*)>(kMd4)(data, length, md);
}
uchar* WyCipherCallMapper::md5(const uchar* data, size_t length, uchar* md) {
  return entry<uchar* (*)(const uchar*, size_t, uchar*)>(kMd5)(data, length, md);
}
int WyCipherCallMapper::RAND_bytes(uchar* buf, int length) {
  return entry<int (*)(uchar*, int)>(kRandBytes)(buf, length);
}
// Returns unsigned long, not ulong, to match the library's type, which has 32 bits on Windows.
// Each call removes the oldest error of this thread; 0 means none is left.
unsigned long WyCipherCallMapper::ERR_get_error() { return entry<unsigned long (*)()>(kErrGetError)(); }
uchar* WyCipherCallMapper::sha256(const uchar* data, size_t length, uchar* md) {
  return entry<uchar* (*)(const uchar*, size_t, uchar*)>(kSha256)(data, length, md);
}
uchar* WyCipherCallMapper::hmac(const CryptoDigest* md, const void* key, int keyLength, const uchar* data,
                                size_t length, uchar* out, unsigned* outLength) {
  return entry<uchar* (*)(const CryptoDigest*, const void*, int, const uchar*, size_t, uchar*, unsigned*)>(kHmac)(
      md, key, keyLength, data, length, out, outLength);
}
// The context belongs to the caller and goes back through evp_cipher_ctx_free;
// evp_cipher_ctx_cleanup only resets it for reuse.
CryptoCipherCtx* WyCipherCallMapper::evp_cipher_ctx_new() { return entry<CryptoCipherCtx* (*)()>(kCtxNew)(); }
void WyCipherCallMapper::evp_cipher_ctx_free(CryptoCipherCtx* ctx) {
  entry<void (*)(CryptoCipherCtx*)>(kCtxFree)(ctx);
}
// With padding on, this writes the padded last block, so out needs room for one more block after
// the updates.
int WyCipherCallMapper::evp_encryptfinal_ex(CryptoCipherCtx* ctx, uchar* out, int* outLength) {
  return entry<int (*)(CryptoCipherCtx*, uchar*, int*)>(kEncryptFinal)(ctx, out, outLength);
}
// With padding on, this fails when the last block does not end in valid padding; output of earlier
// updates is by then already with the caller.
int WyCipherCallMapper::evp_decryptfinal_ex(CryptoCipherCtx* ctx, uchar* out, int* outLength) {
  return entry<int (*)(CryptoCipherCtx*, uchar*, int*)>(kDecryptFinal)(ctx, out, outLength);
}
