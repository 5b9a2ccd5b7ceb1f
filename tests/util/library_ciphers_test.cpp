/*
 * Checks the AES, triple DES and RC4 classes against known answers, a second DES engine and a
 * block-by-block reference. The usual path is initialize, strength, key, IV, then data calls, with
 * finishData at the end where padding is under test. The chaining value or key stream position
 * lives in the cipher object and runs on between calls, so a new message needs SetIV or a freshly
 * keyed object. ErrorCapture gathers the reported error numbers, so a test can tell a quiet
 * success from a reported failure.
 */
#include "util/security/library_ciphers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/util/error_capture.h"
#include "util/security/des.h"

namespace {

using Bytes = std::vector<uchar>;

// Two digits make one byte, so "0102030405" gives 5 bytes. A last odd digit is dropped by the i +
// 1 bound, and a pair that doesn't start with a number makes std::stoi throw.
Bytes hex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uchar>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// One AES block of 16 bytes. The 8-byte IV of triple DES is set up in its own test.
const Bytes kIv = hex("000102030405060708090a0b0c0d0e0f");
// 64 bytes: four AES blocks or eight DES blocks, so it can be cut at block borders for both
// ciphers.
const Bytes kPlain = hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");

// The key holds strength / 8 bytes, so 192 goes with 48 hex digits. The cipher text is 64 bytes
// and belongs to kPlain under kIv.
struct AesCase {
  ulong strength;
  const char* key;
  const char* cipher;
};
// The CBC examples of NIST SP 800-38A (F.2.1, F.2.3, F.2.5).
const AesCase kAesCases[] = {
    {128, "2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

// SetKey gets a bare pointer without a length, so the strength has to be set first to say how many
// bytes are read. The key is set for encryption even on objects that will decrypt; their first
// decrypt call changes the direction. A failed ASSERT leaves only this helper, and the calling
// test goes on.
void keyed(LibraryBlockCipher& c, ulong strength, const Bytes& key, const Bytes& iv) {
  ASSERT_EQ(0, c.initialize());
  c.setCipherStrength(strength);
  c.SetKey(key.data(), kCipherEncrypt);
  c.SetIV(iv.data());
}

TEST(LibraryCiphers, AesCbcKnownAnswersInOneCallAndSplitCalls) {
  ErrorCapture errors;
  for (const AesCase& k : kAesCases) {
    SCOPED_TRACE(k.strength);
    const Bytes key = hex(k.key), expect = hex(k.cipher);
    // 64 means one call for everything; 16 gives calls of 16 and 48 bytes, and 48 gives calls of
    // 48 and 16. All are whole blocks, as no padding is set here.
    for (int split : {64, 16, 48}) {
      for (bool inPlace : {false, true}) {
        AESwCBCEncryptor enc, dec;
        keyed(enc, k.strength, key, kIv);
        keyed(dec, k.strength, key, kIv);
        Bytes out = kPlain;
        // In place, the source is the output buffer itself, which already holds a copy of the
        // plain text.
        const uchar* src = inPlace ? out.data() : kPlain.data();
        enc.EncryptData(src, out.data(), split);
        // No SetIV in between: the last cipher block of the first call must serve as chaining
        // value for this one, or the output differs from the split point on.
        if (split < 64) enc.EncryptData(src + split, out.data() + split, 64 - split);
        EXPECT_EQ(expect, out) << "split " << split << " in place " << inPlace;

        Bytes back = expect;
        const uchar* csrc = inPlace ? back.data() : expect.data();
        dec.DecryptData(csrc, back.data(), split);
        // In place, the first call has already overwritten the cipher block that this call chains
        // from, so the object must have kept its own copy.
        if (split < 64) dec.DecryptMoreData(csrc + split, back.data() + split, 64 - split);
        EXPECT_EQ(kPlain, back) << "split " << split << " in place " << inPlace;
      }
    }
  }
  EXPECT_EQ(0u, errors.count());
}

TEST(LibraryCiphers, AesStrengthSelectsTheCipherAndOtherValuesMeanAes192) {
  AESwCBCEncryptor fresh;
  EXPECT_EQ(256u, fresh.strength);
  const Bytes key192 = hex(kAesCases[1].key), expect = hex(kAesCases[1].cipher);
  AESwCBCEncryptor odd;
  keyed(odd, 1000, key192, kIv);  // any other value: AES-192 and its 24-byte key
  Bytes out(16);
  odd.EncryptData(kPlain.data(), out.data(), 16);
  EXPECT_EQ(Bytes(expect.begin(), expect.begin() + 16), out);
}

TEST(LibraryCiphers, DirectionChangeRekeysTheContext) {
  const Bytes key = hex(kAesCases[0].key), expect = hex(kAesCases[0].cipher);
  AESwCBCEncryptor c;
  keyed(c, 128, key, kIv);
  Bytes out(16);
  c.EncryptData(kPlain.data(), out.data(), 16);
  EXPECT_EQ(Bytes(expect.begin(), expect.begin() + 16), out);
  // After the encryption the chain stands at the cipher block just made. Decrypting that block
  // needs the starting IV again, or the XOR would give a wrong plain text.
  c.SetIV(kIv.data());
  Bytes back(16);
  c.DecryptData(out.data(), back.data(), 16);
  EXPECT_EQ(Bytes(kPlain.begin(), kPlain.begin() + 16), back);
}

TEST(LibraryCiphers, PaddedDecryptionIsFinalisedAndBadPaddingIsReported) {
  ErrorCapture errors;
  const Bytes key = hex(kAesCases[0].key);
  // 20 bytes padded to two blocks by the library itself.
  AESwCBCEncryptor ref;
  keyed(ref, 128, key, kIv);
  // This object only lends its bound library functions; the context below gets key and IV
  // directly, which keeps the reference independent of the class's own data calls.
  WyCipherCallMapper* m = ref.getCipherMapper();
  ASSERT_TRUE(m->isBound());
  CryptoCipherCtx* ctx = m->evp_cipher_ctx_new();
  ASSERT_NE(nullptr, ctx);
  // One block more than the result needs. The update call takes 20 bytes and writes 16; the final
  // call writes the other 4 together with 12 padding bytes of value 12, so n1 + n2 is 32.
  Bytes cipher(48);
  int n1 = 0, n2 = 0;
  ASSERT_EQ(1, m->evp_encryptinit_ex(ctx, m->evp_aes_128_cbc(), nullptr, key.data(), kIv.data()));
  ASSERT_EQ(1, m->evp_encryptupdate(ctx, cipher.data(), &n1, kPlain.data(), 20));
  ASSERT_EQ(1, m->evp_encryptfinal_ex(ctx, cipher.data() + n1, &n2));
  m->evp_cipher_ctx_free(ctx);
  ASSERT_EQ(32, n1 + n2);
  cipher.resize(32);

  // Encrypting through the class gives the same first block; finishing
  // hands out the library's padding block.
  AESwCBCEncryptor enc;
  keyed(enc, 128, key, kIv);
  enc.setPadding(1);
  Bytes block(kPlain.begin(), kPlain.begin() + 16), last(16);
  enc.EncryptData(block.data(), block.data(), 16);
  EXPECT_EQ(Bytes(cipher.begin(), cipher.begin() + 16), block);
  // A start value that no correct result can have, so the checks below prove that finishData
  // writes the count.
  unsigned tail = 99;
  // The data ended exactly on a block border, so the padding is a whole extra block and the count
  // is 16, not 0.
  EXPECT_EQ(0, enc.finishData(last.data(), &tail));
  EXPECT_EQ(16u, tail);
  EXPECT_EQ(0, enc.finishData(last.data(), &tail));  // nothing under way any more
  EXPECT_EQ(0u, tail);

  AESwCBCEncryptor dec;
  keyed(dec, 128, key, kIv);
  dec.setPadding(1);
  // With padding on, the library can't release the newest block before it knows whether it is the
  // last. The output therefore lags by one block: bytes 0 to 15 are zero and the first plain block
  // lands at offset 16.
  Bytes plain(32);
  dec.DecryptData(cipher.data(), plain.data(), 32);
  EXPECT_EQ(Bytes(16, 0), Bytes(plain.begin(), plain.begin() + 16));  // held back by the library
  EXPECT_EQ(Bytes(kPlain.begin(), kPlain.begin() + 16), Bytes(plain.begin() + 16, plain.end()));
  Bytes rest(16);
  ASSERT_EQ(0, dec.finishData(rest.data(), &tail));
  // The held block has 4 data bytes and 12 padding bytes; only the 4 are counted.
  ASSERT_EQ(4u, tail);
  EXPECT_EQ(Bytes(kPlain.begin() + 16, kPlain.begin() + 20), Bytes(rest.begin(), rest.begin() + 4));
  EXPECT_EQ(0u, errors.count());

  // A corrupted last block fails the padding check: reported, not hidden.
  cipher[31] ^= 0x5a;
  // Starts a new message with the same key. The changed block no longer decrypts to valid padding,
  // and this shows up at finishData, not in the data call.
  dec.SetIV(kIv.data());
  dec.DecryptData(cipher.data(), plain.data(), 32);
  EXPECT_EQ(1, dec.finishData(rest.data(), &tail));
  EXPECT_EQ(0u, tail);
  EXPECT_EQ(std::vector<unsigned long>{2790}, errors.numbers());
}

// Whole buffers go to the library in one call; the result must be what
// one call per block gives (the reference loop below), padded or not, in
// place or apart, for sizes around the block size and the 4 KiB pieces of
// padded decryption, and a message must go on across calls.
TEST(LibraryCiphers, WholeBuffersMatchOneBlockAtATime) {
  ErrorCapture errors;
  const Bytes key = hex(kAesCases[2].key);
  // Builds the expected output and tail by feeding single blocks in place through ProcessBlock, so
  // the chain crosses a call border at every block. EXPECT is used because a gtest ASSERT can't
  // stand in a function that returns a value.
  auto byBlocks = [&](int padding, CipherDir dir, const Bytes& in) {
    AESwCBCEncryptor c;
    keyed(c, 256, key, kIv);
    c.setPadding(padding);
    Bytes out = in;
    for (size_t i = 0; i + 16 <= out.size(); i += 16) c.ProcessBlock(out.data() + i, nullptr, dir);
    Bytes tail(16);
    unsigned n = 0;
    EXPECT_EQ(0, c.finishData(tail.data(), &n));
    tail.resize(n);
    return std::make_pair(out, tail);
  };
  // 256 blocks are 4096 bytes, exactly one piece, and 512 are two; their neighbours fall one block
  // short or over. 1000 blocks make 16000 bytes, which end inside a piece.
  for (unsigned blocks : {1u, 2u, 255u, 256u, 257u, 511u, 512u, 513u, 1000u}) {
    Bytes plain(blocks * 16);
    // i * 7 alone would repeat every 256 bytes. The slowly growing i / 251 makes bytes 256 apart
    // differ, so a piece written to the wrong place is noticed.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uchar>(i * 7 + i / 251);
    for (int padding : {0, 1}) {
      for (bool inPlace : {false, true}) {
        SCOPED_TRACE(::testing::Message() << blocks << " blocks, padding " << padding << ", in place " << inPlace);
        const auto wantCipher = byBlocks(padding, kCipherEncrypt, plain);
        // Split unevenly: the second call continues the message.
        const unsigned first = blocks / 3 * 16, rest = blocks * 16 - first;

        AESwCBCEncryptor enc;
        keyed(enc, 256, key, kIv);
        enc.setPadding(padding);
        Bytes cipher = plain;
        const uchar* src = inPlace ? cipher.data() : plain.data();
        // For 1 or 2 blocks, first is 0, so this call has no data and must leave the chain as it
        // is. For 257 blocks it is 1360 bytes and rest is 2752.
        enc.EncryptData(src, cipher.data(), first);
        enc.EncryptData(src + first, cipher.data() + first, rest);
        EXPECT_EQ(wantCipher.first, cipher);
        Bytes tail(16);
        unsigned n = 99;
        ASSERT_EQ(0, enc.finishData(tail.data(), &n));
        tail.resize(n);
        EXPECT_EQ(wantCipher.second, tail);

        // The whole message, with the padding block when there is one.
        cipher.insert(cipher.end(), tail.begin(), tail.end());
        const auto wantPlain = byBlocks(padding, kCipherDecrypt, cipher);
        // Taken from the cipher text's size, since padding has added a block: one plain block
        // gives 32 bytes here.
        const unsigned restDec = unsigned(cipher.size()) - first;
        AESwCBCEncryptor dec;
        keyed(dec, 256, key, kIv);
        dec.setPadding(padding);
        // Starts as the cipher text in both modes, so the leading zero block expected below must
        // have been written by the decryption and isn't left over from the buffer.
        Bytes back = cipher;
        const uchar* csrc = inPlace ? back.data() : cipher.data();
        dec.DecryptData(csrc, back.data(), first);
        dec.DecryptMoreData(csrc + first, back.data() + first, restDec);
        EXPECT_EQ(wantPlain.first, back);
        // The tail was cut to n bytes above, possibly to none, and finishData needs room for a
        // full block again.
        tail.assign(16, 0);
        ASSERT_EQ(0, dec.finishData(tail.data(), &n));
        tail.resize(n);
        EXPECT_EQ(wantPlain.second, tail);
        if (padding == 1) {
          // The plain text comes a block late; the padding block goes.
          EXPECT_EQ(Bytes(16, 0), Bytes(back.begin(), back.begin() + 16));
          // Removing the zero block undoes the shift: the buffer was 16 bytes longer than the
          // plain text, and now both have the same size.
          back.erase(back.begin(), back.begin() + 16);
          EXPECT_TRUE(tail.empty());
        }
        EXPECT_EQ(plain, back);
      }
    }
  }
  EXPECT_EQ(0u, errors.count());
}

TEST(LibraryCiphers, WrongKeyFailsThePaddingCheckAtTheFinish) {
  ErrorCapture errors;
  const Bytes key = hex(kAesCases[0].key);
  Bytes wrong = key;
  // One flipped key bit is enough to turn the whole decryption into noise.
  wrong[0] ^= 1;
  AESwCBCEncryptor enc;
  keyed(enc, 128, key, kIv);
  enc.setPadding(1);
  Bytes data(kPlain.begin(), kPlain.begin() + 48), last(16);
  enc.EncryptData(data.data(), data.data(), 48);
  unsigned n = 0;
  ASSERT_EQ(0, enc.finishData(last.data(), &n));
  ASSERT_EQ(16u, n);
  data.insert(data.end(), last.begin(), last.end());

  AESwCBCEncryptor dec;
  keyed(dec, 128, wrong, kIv);
  dec.setPadding(1);
  Bytes out(64);
  // The data call itself reports nothing; the single 2790 expected below comes from the finish, so
  // a caller that skips finishData would miss the wrong key.
  dec.DecryptData(data.data(), out.data(), 64);
  EXPECT_EQ(1, dec.finishData(last.data(), &n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(std::vector<unsigned long>{2790}, errors.numbers());
}

TEST(LibraryCiphers, TripleDesMatchesTheOwnEngineAndTwoKeyEqualsThreeKey) {
  ErrorCapture errors;
  const Bytes key = hex("0123456789abcdef23456789abcdef01456789abcdef0123");
  const Bytes iv = hex("f0e1d2c3b4a59687");
  Bytes k3is1 = key;
  // Makes the key K1 K2 K1. Strength 112 reads only K1 and K2 and uses K1 again as the third, so
  // both objects must give the same output.
  std::copy(key.begin(), key.begin() + 8, k3is1.begin() + 16);

  // The comparison engine takes all 64 bytes in one call, while the library class gets two calls
  // of 32, so this also checks the chain across calls.
  DES3EncryptorOracleE own;
  own.setCipherStrength(168);
  own.SetKey(key.data(), kCipherEncrypt);
  own.SetIV(iv.data());
  Bytes ownOut(64);
  own.EncryptData(kPlain.data(), ownOut.data(), 64);

  DES3Encryptor lib;
  keyed(lib, 168, key, iv);
  Bytes out(64);
  lib.EncryptData(kPlain.data(), out.data(), 32);
  lib.EncryptData(kPlain.data() + 32, out.data() + 32, 32);
  EXPECT_EQ(ownOut, out);

  DES3Encryptor two, three;
  keyed(two, 112, key, iv);
  keyed(three, 168, k3is1, iv);
  Bytes a(64), b(64);
  two.EncryptData(kPlain.data(), a.data(), 64);
  three.EncryptData(kPlain.data(), b.data(), 64);
  EXPECT_EQ(a, b);
  DES3Encryptor back;
  keyed(back, 112, key, iv);
  back.DecryptData(a.data(), a.data(), 64);
  EXPECT_EQ(kPlain, a);
  EXPECT_EQ(0u, errors.count());
}

TEST(LibraryCiphers, Rc4VectorsAndTheKeyStreamRunsAcrossCalls) {
  ErrorCapture errors;
  struct Case {
    std::string key, plain;
    const char* cipher;
  } cases[] = {{"Key", "Plaintext", "bbf316e8d940af0ad3"},
               {"Wiki", "pedia", "1021bf0420"},
               {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"}};
  for (const Case& c : cases) {
    RC4Encryptor r;
    ASSERT_EQ(0, r.initialize());
    // The strength is in bits: "Key" gives 24 and "Secret" 48. RC4 has no IV, hence no use of
    // keyed here.
    r.setCipherStrength(c.key.size() * 8);
    r.SetKey(reinterpret_cast<const uchar*>(c.key.data()), kCipherEncrypt);
    Bytes out(c.plain.size());
    const auto* in = reinterpret_cast<const uchar*>(c.plain.data());
    r.EncryptData(in, out.data(), 3);  // two calls: the stream runs on
    r.EncryptData(in + 3, out.data() + 3, static_cast<unsigned>(c.plain.size() - 3));
    EXPECT_EQ(hex(c.cipher), out) << c.key;

    // A new object starts the key stream at byte 0 again; the first one has already moved past the
    // text. XOR with the same stream brings the plain text back.
    RC4Encryptor again;
    ASSERT_EQ(0, again.initialize());
    again.setCipherStrength(c.key.size() * 8);
    again.SetKey(reinterpret_cast<const uchar*>(c.key.data()), kCipherDecrypt);
    again.DecryptData(out.data(), out.data(), static_cast<unsigned>(out.size()));
    EXPECT_EQ(c.plain, std::string(out.begin(), out.end()));
  }
  // RFC 6229, 40-bit key, key stream bytes 0 to 31.
  RC4Encryptor r;
  ASSERT_EQ(0, r.initialize());
  r.setCipherStrength(40);
  const Bytes key = hex("0102030405");
  r.SetKey(key.data(), kCipherEncrypt);
  // Zero input XORed with the key stream leaves the stream itself in the output.
  Bytes zeros(32), stream(32);
  r.EncryptData(zeros.data(), stream.data(), 32);
  EXPECT_EQ(hex("b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919"), stream);
  // Checked before the next part, which reports an error on purpose into the same capture.
  EXPECT_EQ(0u, errors.count());

  RC4Encryptor empty;
  ASSERT_EQ(0, empty.initialize());
  empty.setCipherStrength(4);  // less than one byte of key
  empty.SetKey(key.data(), kCipherEncrypt);
  EXPECT_EQ(std::vector<unsigned long>{4}, errors.numbers());
}

TEST(LibraryCiphers, BindingIsSharedAndAConfiguredNameHasNoFallback) {
  ErrorCapture errors;
  AESwCBCEncryptor a;
  DES3Encryptor b;
  ASSERT_TRUE(a.getCipherMapper()->isBound());
  ASSERT_TRUE(b.getCipherMapper()->isBound());
  EXPECT_EQ(a.getCipherMapper()->bound, b.getCipherMapper()->bound);

  AESwCBCEncryptor c;
  // The name has to be set before initialize, which does the binding.
  c.setCryptoLibName(reinterpret_cast<const uchar*>("/nonexistent/libcrypto.so.3"));
  EXPECT_EQ(1, c.initialize());
  WyCipherCallMapper* m = c.getCipherMapper();  // still the unbound mapper
  EXPECT_FALSE(m->isBound());
  EXPECT_EQ((std::vector<unsigned long>{2733, 2733}), errors.numbers());
}

}  // namespace
