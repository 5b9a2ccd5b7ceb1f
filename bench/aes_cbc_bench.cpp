// AES-256-CBC through the utility library's cipher (the crypto library
// reached through its call mapper) beside OpenSSL's EVP interface used
// directly, on one buffer (default 16 MiB), no padding: decryption and
// encryption by whole buffers (EncryptData / DecryptData), and decryption one
// block per library call (ProcessBlock in a loop, the way the class worked
// before it passed whole buffers). The contenders take turns in each of
// REPEATS rounds (default 7); a figure is the median of the rounds with the
// lowest and highest in brackets, in MiB per CPU second of the thread, and
// the ratio to EVP is the median of the rounds' ratios. Every output is
// compared with EVP's; a mismatch ends the program with status 1.
//
//     aes_cbc_bench [MiB] [REPEATS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "util/security/library_ciphers.h"

namespace {

using Bytes = std::vector<uchar>;

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// MiB per CPU second of one run of work.
double rate(size_t bytes, const std::function<void()>& work) {
  const double start = cpuSeconds();
  work();
  const double s = cpuSeconds() - start;
  return s > 0 ? double(bytes) / s / (1024.0 * 1024.0) : 0;
}

bool evpRun(const uchar* key, const uchar* iv, const Bytes& in, Bytes& out, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  const bool ok = ctx != nullptr && EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size())) == 1 && size_t(n) == in.size();
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

struct Series {
  std::vector<double> values;
  double median() const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  double lo() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
  double hi() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::max(1UL, std::strtoul(argv[1], nullptr, 10)) : 16;
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const size_t size = mib << 20;
  Bytes plain(size), cipher(size), out(size), ref(size);
  std::mt19937_64 random(27);
  for (auto& b : plain) b = uchar(random());
  Bytes key(32), iv(16);
  for (auto& b : key) b = uchar(random());
  for (auto& b : iv) b = uchar(random());
  if (!evpRun(key.data(), iv.data(), plain, cipher, true)) {
    std::printf("EVP failed\n");
    return 1;
  }
  AESwCBCEncryptor lib;
  if (lib.initialize() != 0) {
    std::printf("crypto library not bound\n");
    return 1;
  }
  lib.setCipherStrength(256);
  lib.setPadding(0);
  auto keyed = [&](CipherDir dir) {
    lib.SetKey(key.data(), dir);
    lib.SetIV(iv.data());
  };
  int mismatches = 0;
  auto check = [&](const char* what, const Bytes& got, const Bytes& want) {
    if (got != want) {
      std::printf("MISMATCH: %s\n", what);
      ++mismatches;
    }
  };
  const unsigned n = unsigned(size);
  Series evpDec, libDec, blockDec, evpEnc, libEnc, decRatio, blockRatio, encRatio;
  for (int round = 0; round < repeats; ++round) {
    const double ed = rate(size, [&] { evpRun(key.data(), iv.data(), cipher, ref, false); });
    const double ld = rate(size, [&] {
      keyed(kCipherDecrypt);
      lib.DecryptData(cipher.data(), out.data(), n);
    });
    check("whole-buffer decryption", out, plain);
    const double bd = rate(size, [&] {
      keyed(kCipherDecrypt);
      out = cipher;
      for (size_t i = 0; i < size; i += 16) lib.ProcessBlock(out.data() + i, nullptr, kCipherDecrypt);
    });
    check("block-by-block decryption", out, plain);
    const double ee = rate(size, [&] { evpRun(key.data(), iv.data(), plain, ref, true); });
    const double le = rate(size, [&] {
      keyed(kCipherEncrypt);
      lib.EncryptData(plain.data(), out.data(), n);
    });
    check("whole-buffer encryption", out, cipher);
    evpDec.values.push_back(ed);
    libDec.values.push_back(ld);
    blockDec.values.push_back(bd);
    evpEnc.values.push_back(ee);
    libEnc.values.push_back(le);
    decRatio.values.push_back(ed > 0 ? ld / ed : 0);
    blockRatio.values.push_back(ed > 0 ? bd / ed : 0);
    encRatio.values.push_back(ee > 0 ? le / ee : 0);
  }
  std::printf("AES-256-CBC, %zu MiB buffer, %d interleaved rounds; MiB per CPU second, median [lowest-highest]\n",
              mib, repeats);
  auto line = [](const char* name, const Series& s, const Series* ratio) {
    std::printf("%-36s %9.1f [%.1f-%.1f]", name, s.median(), s.lo(), s.hi());
    if (ratio) std::printf("   of EVP %.2f [%.2f-%.2f]", ratio->median(), ratio->lo(), ratio->hi());
    std::printf("\n");
  };
  line("EVP direct, decrypt", evpDec, nullptr);
  line("library, decrypt (whole buffer)", libDec, &decRatio);
  line("library, decrypt (one block a call)", blockDec, &blockRatio);
  line("EVP direct, encrypt", evpEnc, nullptr);
  line("library, encrypt (whole buffer)", libEnc, &encRatio);
  std::printf("mismatches=%d\n", mismatches);
  return mismatches == 0 ? 0 : 1;
}
