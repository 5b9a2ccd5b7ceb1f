#include "util/security/library_ciphers.h"

#include <cstring>
#include <strings.h>

#include "util/base/os_layer_files.h"
#include "util/base/wy_error.h"

namespace {

const char* cs(const uchar* p) { return reinterpret_cast<const char*>(p); }

}  // namespace

// ---- binding ----

int encryptorInitialize(WyCipherCallMapper* mapper, int useGivenName, const uchar* givenName,
                        CryptoCipherCtx** context) {
  if (!mapper->isBound()) {
    if (useGivenName) {
      if (mapper->initialize(cs(givenName)) != 0) return 1;
    } else if (mapper->initialize(kDefaultCryptoLibName) != 0) {
      // Not on the loader's path: the install directory, then its lib
      // subdirectory; the first attempt's error gives way to the second's.
      WyErrorKeeper::clearLastError();
      uchar found[1025] = {};
      const char* candidate = kDefaultCryptoLibName;
      if (bosLocateFile(found, reinterpret_cast<const uchar*>(kDefaultCryptoLibName), kBosLocInstall) == 0 &&
          found[0] != 0)
        candidate = cs(found);
      if (mapper->initialize(candidate) != 0) return 1;
    }
  }
  if (*context == nullptr) {
    *context = mapper->evp_cipher_ctx_new();
    if (*context == nullptr) {
      *addError(kWyErrCryptoCall) << "EVP_CIPHER_CTX_new" << static_cast<ulong>(mapper->ERR_get_error());
      return 1;
    }
  }
  if (mapper->evp_cipher_ctx_init(*context) != 1) {
    *addError(kWyErrCryptoCall) << "EVP_CIPHER_CTX_reset" << static_cast<ulong>(mapper->ERR_get_error());
    return 1;
  }
  return 0;
}

CryptoLibraryBinding::~CryptoLibraryBinding() {
  if (mapper.isBound() && context != nullptr) mapper.evp_cipher_ctx_free(context);
}

int CryptoLibraryBinding::initialize() {
  return encryptorInitialize(&mapper, libraryNameGiven, reinterpret_cast<const uchar*>(libraryName), &context);
}

void CryptoLibraryBinding::setLibraryName(const uchar* name) {
  if (name == nullptr || name[0] == 0) return;
  size_t n = std::strlen(cs(name));
  if (n > sizeof libraryName - 1) n = sizeof libraryName - 1;
  std::memcpy(libraryName, name, n);
  libraryName[n] = 0;
  libraryNameGiven = 1;
}

void CryptoLibraryBinding::postFailure(const char* call) {
  WyError* e = addError(kWyErrCryptoCall);
  e->setSqlState(HY000_UTF16STRING, 60);
  *e << call << static_cast<ulong>(mapper.ERR_get_error());
}

// ---- AES and triple DES ----

LibraryBlockCipher::LibraryBlockCipher(ushort size) {
  blockSize = size;
  vector = vectorBlock;
  chain = chainBlock;
}

WyCipherCallMapper* LibraryBlockCipher::getCipherMapper() {
  if (!binding.mapper.isBound()) initialize();
  return &binding.mapper;
}

void LibraryBlockCipher::setCipherStrength(ulong bits) {
  if (bits == strength) return;
  strength = bits;
  reinitialise = 1;
}

void LibraryBlockCipher::setPadding(int value) {
  if (value == padding) return;
  padding = value;
  reinitialise = 1;
}

void LibraryBlockCipher::SetIV(const uchar* iv) {
  std::memcpy(vectorBlock, iv, blockSize);
  std::memcpy(chainBlock, iv, blockSize);
  reinitialise = 1;
}

void LibraryBlockCipher::SetKey(const uchar* newKey, CipherDir) {
  std::memcpy(key, newKey, keyLength());
  reinitialise = 1;
}

bool LibraryBlockCipher::readyFor(CipherDir dir) {
  WyCipherCallMapper& m = binding.mapper;
  // A change of direction needs a context keyed for it, like any other change.
  if (!reinitialise && dir == contextDir) return true;
  const CryptoCipher* cipher = pickCipher();
  int ok = dir == kCipherEncrypt ? m.evp_encryptinit_ex(binding.context, cipher, nullptr, key, vectorBlock)
                                 : m.evp_decryptinit_ex(binding.context, cipher, nullptr, key, vectorBlock);
  if (ok != 1) {
    binding.postFailure(dir == kCipherEncrypt ? "EVP_EncryptInit_ex" : "EVP_DecryptInit_ex");
    reinitialise = 1;
    return false;
  }
  if (m.evp_cipher_ctx_set_padding(binding.context, padding) != 1) {
    binding.postFailure("EVP_CIPHER_CTX_set_padding");
    reinitialise = 1;
    return false;
  }
  contextDir = dir;
  reinitialise = 0;
  return true;
}

void LibraryBlockCipher::ProcessBlock(uchar* block, const uchar*, CipherDir dir) {
  if (!readyFor(dir)) {
    std::memset(block, 0, blockSize);
    return;
  }
  WyCipherCallMapper& m = binding.mapper;
  uchar work[32];
  int produced = 0;
  int ok = dir == kCipherEncrypt ? m.evp_encryptupdate(binding.context, work, &produced, block, blockSize)
                                 : m.evp_decryptupdate(binding.context, work, &produced, block, blockSize);
  if (ok != 1 || produced < 0 || produced > blockSize) {
    binding.postFailure(dir == kCipherEncrypt ? "EVP_EncryptUpdate" : "EVP_DecryptUpdate");
    produced = 0;
    reinitialise = 1;
  }
  std::memcpy(block, work, static_cast<size_t>(produced));
  std::memset(block + produced, 0, blockSize - static_cast<size_t>(produced));
  explicit_bzero(work, sizeof work);
}

bool LibraryBlockCipher::ProcessBlocks(const uchar* in, uchar* out, unsigned count, CipherDir dir) {
  const size_t total = size_t(count) * blockSize;
  if (in != out && in < out + total && out < in + total) return false;  // partly overlapping
  if (count == 0) return true;
  if (!readyFor(dir)) {
    std::memset(out, 0, total);
    return true;
  }
  WyCipherCallMapper& m = binding.mapper;
  auto update = [&](uchar* to, int* produced, const uchar* from, int length) {
    return dir == kCipherEncrypt ? m.evp_encryptupdate(binding.context, to, produced, from, length)
                                 : m.evp_decryptupdate(binding.context, to, produced, from, length);
  };
  auto fail = [&](size_t from) {
    binding.postFailure(dir == kCipherEncrypt ? "EVP_EncryptUpdate" : "EVP_DecryptUpdate");
    std::memset(out + from, 0, total - from);
    reinitialise = 1;
    return true;
  };
  if (dir == kCipherEncrypt || padding == 0) {
    // Whole blocks in, as many out: straight between the buffers, in place
    // too, in pieces the library's int lengths can carry.
    constexpr size_t kPiece = size_t(1) << 30;
    for (size_t done = 0; done < total;) {
      const int length = int(total - done < kPiece ? total - done : kPiece);
      int produced = -1;
      if (update(out + done, &produced, in + done, length) != 1 || produced != length) return fail(done);
      done += size_t(length);
    }
    return true;
  }
  // Padded decryption: the library holds back the last block of every call
  // and hands it out at the next, so the output runs one block late (the
  // first block of a message comes back as zeros). Through a bounce buffer:
  // in place, the held block written first would overwrite input not yet
  // read. Each piece's output ends where its input ends.
  constexpr size_t kBounce = 4096;
  uchar from[kBounce];
  uchar to[kBounce + 32];
  bool ok = true;
  size_t done = 0;
  while (done < total) {
    const size_t length = total - done < kBounce ? total - done : kBounce;
    std::memcpy(from, in + done, length);
    int produced = -1;
    if (update(to, &produced, from, int(length)) != 1 || produced < 0 || size_t(produced) > length ||
        size_t(produced) % blockSize != 0) {
      ok = false;
      break;
    }
    std::memset(out + done, 0, length - size_t(produced));
    std::memcpy(out + done + (length - size_t(produced)), to, size_t(produced));
    done += length;
  }
  explicit_bzero(from, sizeof from);
  explicit_bzero(to, sizeof to);
  return ok ? true : fail(done);
}

int LibraryBlockCipher::finishData(uchar* out, unsigned* length) {
  *length = 0;
  if (reinitialise) return 0;  // no message under way
  WyCipherCallMapper& m = binding.mapper;
  uchar work[32];
  int produced = 0;
  int ok = contextDir == kCipherEncrypt ? m.evp_encryptfinal_ex(binding.context, work, &produced)
                                        : m.evp_decryptfinal_ex(binding.context, work, &produced);
  reinitialise = 1;
  if (ok != 1 || produced < 0 || produced > blockSize) {
    binding.postFailure(contextDir == kCipherEncrypt ? "EVP_EncryptFinal_ex" : "EVP_DecryptFinal_ex");
    explicit_bzero(work, sizeof work);
    return 1;
  }
  std::memcpy(out, work, static_cast<size_t>(produced));
  *length = static_cast<unsigned>(produced);
  explicit_bzero(work, sizeof work);
  return 0;
}

AESwCBCEncryptor::AESwCBCEncryptor() : LibraryBlockCipher(16) { strength = 256; }

const CryptoCipher* AESwCBCEncryptor::pickCipher() {
  if (strength == 256) return binding.mapper.evp_aes_256_cbc();
  if (strength == 128) return binding.mapper.evp_aes_128_cbc();
  return binding.mapper.evp_aes_192_cbc();
}

// The selected cipher's key length, never more than the key field holds.
unsigned AESwCBCEncryptor::keyLength() const { return strength == 256 ? 32 : strength == 128 ? 16 : 24; }

DES3Encryptor::DES3Encryptor() : LibraryBlockCipher(8) { strength = 168; }

const CryptoCipher* DES3Encryptor::pickCipher() {
  return strength == 112 ? binding.mapper.evp_des_ede_cbc() : binding.mapper.evp_des_ede3_cbc();
}

unsigned DES3Encryptor::keyLength() const { return strength == 112 ? 16 : 24; }

// ---- RC4 ----

// RC4 and RC4_set_key are the library's low-level functions: they need no
// provider, so OpenSSL 3's legacy provider is not loaded for them.
RC4Encryptor::RC4Encryptor() { blockSize = 0; }

RC4Encryptor::~RC4Encryptor() { explicit_bzero(&keyState, sizeof keyState); }

WyCipherCallMapper* RC4Encryptor::getCipherMapper() {
  if (!binding.mapper.isBound()) initialize();
  return &binding.mapper;
}

void RC4Encryptor::setCipherStrength(ulong bits) {
  if (bits == strength) return;
  strength = bits;
  reinitialise = 1;
}

void RC4Encryptor::SetKey(const uchar* key, CipherDir) {
  ulong bytes = strength / 8;
  // The library reads past an empty key; refuse it rather than key from
  // whatever follows.
  if (bytes == 0 || bytes > 256) {
    WyError* e = addError(kWyErrGeneral);
    e->setSqlState(HY000_UTF16STRING, 60);
    *e << "RC4 key length out of range";
    return;
  }
  binding.mapper.rc4_set_key(&keyState, static_cast<int>(bytes), key);
}

void RC4Encryptor::ProcessData(ulong length, const uchar* in, uchar* out) {
  binding.mapper.rc4(&keyState, length, in, out);
}
