// Throughput of the utility library's ciphers on one buffer (default 64 MiB):
// its own DES-CBC and triple-DES-CBC, and AES-256-CBC and triple-DES-CBC
// through the crypto library's call mapper, each beside the crypto
// library's EVP interface used directly on the same bytes. Every cipher
// text is checked against EVP's (single DES only when OpenSSL's legacy
// provider loads); a mismatch ends the program with status 1.
// Figures are MiB per CPU second of the thread, best of three runs.
// Argument: the buffer size in MiB.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <vector>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include "util/security/des.h"
#include "util/security/library_ciphers.h"

namespace {

using Bytes = std::vector<uchar>;

// The thread's CPU time: on a shared machine steadier than wall time.
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Best of three runs of work over the buffer, in MiB per CPU second.
double throughput(size_t bytes, const std::function<void()>& work) {
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    const double start = cpuSeconds();
    work();
    const double s = cpuSeconds() - start;
    if (s > 0 && bytes / s > best) best = double(bytes) / s;
  }
  return best / (1024.0 * 1024.0);
}

// EVP over the whole buffer in one update, no padding.
bool evpRun(const EVP_CIPHER* cipher, const uchar* key, const uchar* iv, const Bytes& in, Bytes& out,
            bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  const bool ok = ctx != nullptr && EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size())) == 1 &&
                  size_t(n) == in.size();
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

int mismatches = 0;

void row(const char* name, double own, double evp) {
  if (evp > 0)
    std::printf("%-34s %9.1f MiB/s   EVP direct %9.1f MiB/s   (%.2fx of EVP)\n", name, own, evp, own / evp);
  else
    std::printf("%-34s %9.1f MiB/s   EVP direct: not available\n", name, own);
}

void check(const char* what, const Bytes& a, const Bytes& b) {
  if (a != b) {
    std::printf("MISMATCH: %s\n", what);
    ++mismatches;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? size_t(std::strtoul(argv[1], nullptr, 10)) : 64;
  const size_t size = (mib == 0 ? 1 : mib) * 1024 * 1024;
  Bytes plain(size), out(size), ref(size), back(size);
  std::mt19937_64 random(27);
  for (auto& b : plain) b = uchar(random());
  const Bytes key = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01,
                     0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
  const Bytes iv = {0xF6, 0x9F, 0x24, 0x45, 0xDF, 0x4F, 0x9B, 0x17, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  const unsigned n = unsigned(size);
  std::printf("buffer %zu MiB\n", size / (1024 * 1024));

  // Single DES lives in OpenSSL 3's legacy provider.
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER* fallback = OSSL_PROVIDER_load(nullptr, "default");
  EVP_CIPHER* evpDes = legacy != nullptr ? EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr) : nullptr;

  {
    DESwCBCEncryptor enc;
    const double own = throughput(size, [&] {
      enc.SetKey(key.data(), kCipherEncrypt);
      enc.SetIV(iv.data());
      enc.EncryptData(plain.data(), out.data(), n);
    });
    double evp = 0;
    if (evpDes != nullptr) {
      evp = throughput(size, [&] { evpRun(evpDes, key.data(), iv.data(), plain, ref, true); });
      check("own DES-CBC encryption", out, ref);
    }
    row("own DES-CBC encrypt", own, evp);
    DESwCBCEncryptorOracle dec;
    const double ownBack = throughput(size, [&] {
      dec.SetKey(key.data(), kCipherDecrypt);
      dec.SetIV(iv.data());
      dec.DecryptData(out.data(), back.data(), n);
    });
    check("own DES-CBC round trip", back, plain);
    double evpBack = 0;
    if (evpDes != nullptr) evpBack = throughput(size, [&] { evpRun(evpDes, key.data(), iv.data(), out, ref, false); });
    row("own DES-CBC decrypt", ownBack, evpBack);
  }
  {
    DES3EncryptorOracleE enc;
    const double own = throughput(size, [&] {
      enc.setCipherStrength(168);
      enc.SetKey(key.data(), kCipherEncrypt);
      enc.SetIV(iv.data());
      enc.EncryptData(plain.data(), out.data(), n);
    });
    const double evp = throughput(size, [&] { evpRun(EVP_des_ede3_cbc(), key.data(), iv.data(), plain, ref, true); });
    check("own 3DES-CBC encryption", out, ref);
    row("own 3DES-CBC encrypt", own, evp);
    DES3EncryptorOracle dec;
    const double ownBack = throughput(size, [&] {
      dec.setCipherStrength(168);
      dec.ResetKeyAndIV(key.data(), iv.data());
      dec.DecryptData(out.data(), back.data(), n);
    });
    check("own 3DES-CBC round trip", back, plain);
    const double evpBack =
        throughput(size, [&] { evpRun(EVP_des_ede3_cbc(), key.data(), iv.data(), out, ref, false); });
    row("own 3DES-CBC decrypt", ownBack, evpBack);
  }
  auto library = [&](LibraryBlockCipher& enc, LibraryBlockCipher& dec, ulong strength, const EVP_CIPHER* cipher,
                     const char* nameEnc, const char* nameDec) {
    if (enc.initialize() != 0 || dec.initialize() != 0) {
      std::printf("%-34s crypto library not bound\n", nameEnc);
      ++mismatches;
      return;
    }
    const double own = throughput(size, [&] {
      enc.setCipherStrength(strength);
      enc.SetKey(key.data(), kCipherEncrypt);
      enc.SetIV(iv.data());
      enc.EncryptData(plain.data(), out.data(), n);
    });
    const double evp = throughput(size, [&] { evpRun(cipher, key.data(), iv.data(), plain, ref, true); });
    check(nameEnc, out, ref);
    row(nameEnc, own, evp);
    const double ownBack = throughput(size, [&] {
      dec.setCipherStrength(strength);
      dec.SetKey(key.data(), kCipherDecrypt);
      dec.SetIV(iv.data());
      dec.DecryptData(out.data(), back.data(), n);
    });
    check(nameDec, back, plain);
    const double evpBack = throughput(size, [&] { evpRun(cipher, key.data(), iv.data(), out, ref, false); });
    row(nameDec, ownBack, evpBack);
  };
  {
    AESwCBCEncryptor enc, dec;
    library(enc, dec, 256, EVP_aes_256_cbc(), "AES-256-CBC via library, encrypt", "AES-256-CBC via library, decrypt");
  }
  {
    DES3Encryptor enc, dec;
    library(enc, dec, 168, EVP_des_ede3_cbc(), "3DES-CBC via library, encrypt", "3DES-CBC via library, decrypt");
  }
  EVP_CIPHER_free(evpDes);
  if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
  if (fallback != nullptr) OSSL_PROVIDER_unload(fallback);
  std::printf("mismatches=%d\n", mismatches);
  return mismatches == 0 ? 0 : 1;
}
