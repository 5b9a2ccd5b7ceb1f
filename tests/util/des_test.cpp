// The own DES engine and the CBC loops of the cipher base.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "util/security/des.h"

namespace {

std::vector<uchar> hex(const char* text) {
  std::vector<uchar> out;
  for (size_t i = 0; text[i] && text[i + 1]; i += 2) out.push_back(static_cast<uchar>(std::stoul(std::string(text + i, 2), nullptr, 16)));
  return out;
}

const uchar kZero[8] = {};

// FIPS 46-3 worked example and SP 800-17 variable-plaintext and
// variable-key entries, through SetKey and ProcessBlock with a zero chain.
TEST(Des, KnownAnswers) {
  const struct {
    const char *key, *plain, *cipher;
  } cases[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
      {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
      {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
      {"0101010101010102", "0000000000000000", "869EFD7F9F265A09"},
  };
  for (const auto& c : cases) {
    DESwCBCEncryptor des;
    std::vector<uchar> key = hex(c.key), block = hex(c.plain);
    des.SetKey(key.data(), kCipherEncrypt);
    des.ProcessBlock(block.data(), kZero, kCipherEncrypt);
    EXPECT_EQ(block, hex(c.cipher)) << c.key << " " << c.plain;
    des.SetKey(key.data(), kCipherDecrypt);
    des.ProcessBlock(block.data(), kZero, kCipherDecrypt);
    EXPECT_EQ(block, hex(c.plain)) << c.key << " " << c.plain;
  }
  // Parity bits (the low bit of every key byte) take no part.
  DESwCBCEncryptor a, b;
  std::vector<uchar> k1 = hex("133457799BBCDFF1"), k2 = hex("123556789ABDDEF0");
  a.SetKey(k1.data(), kCipherEncrypt);
  b.SetKey(k2.data(), kCipherEncrypt);
  std::vector<uchar> x = hex("0123456789ABCDEF"), y = x;
  a.ProcessBlock(x.data(), kZero, kCipherEncrypt);
  b.ProcessBlock(y.data(), kZero, kCipherEncrypt);
  EXPECT_EQ(x, y);
}

// SP 800-38A style CBC: split calls of whole blocks equal one call, out of
// place; in place restarts from the vector; decryption in place and out of
// place agree and leave the same chain.
TEST(Des, CbcChaining) {
  std::vector<uchar> key = hex("0123456789ABCDEF"), iv = hex("1234567890ABCDEF");
  std::vector<uchar> plain(40);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uchar>(i * 13 + 1);

  DESwCBCEncryptor whole;
  whole.SetKey(key.data(), kCipherEncrypt);
  whole.SetIV(iv.data());
  std::vector<uchar> once(40);
  whole.EncryptData(plain.data(), once.data(), 40);

  DESwCBCEncryptor split;
  split.SetKey(key.data(), kCipherEncrypt);
  split.SetIV(iv.data());
  std::vector<uchar> twice(40);
  split.EncryptData(plain.data(), twice.data(), 16);
  split.EncryptData(plain.data() + 16, twice.data() + 16, 24);
  EXPECT_EQ(once, twice);
  // Block i is DES(plain_i ^ previous cipher block).
  std::vector<uchar> block(plain.begin() + 8, plain.begin() + 16);
  DESwCBCEncryptor check;
  check.SetKey(key.data(), kCipherEncrypt);
  check.ProcessBlock(block.data(), once.data(), kCipherEncrypt);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), once.begin() + 8));

  std::vector<uchar> inPlace = plain;
  split.EncryptData(inPlace.data(), inPlace.data(), 40);
  EXPECT_EQ(inPlace, once);

  DESwCBCEncryptor d1, d2;
  for (DESwCBCEncryptor* d : {&d1, &d2}) {
    d->SetKey(key.data(), kCipherDecrypt);
    d->SetIV(iv.data());
  }
  std::vector<uchar> out(40), same = once;
  d1.DecryptData(once.data(), out.data(), 24);
  d1.DecryptMoreData(once.data() + 24, out.data() + 24, 16);
  d2.DecryptData(same.data(), same.data(), 40);
  EXPECT_EQ(out, plain);
  EXPECT_EQ(same, plain);
  // Both continue the same chain: one more block decrypts alike.
  std::vector<uchar> more(8, 0x42), m1(8), m2 = more;
  d1.DecryptData(more.data(), m1.data(), 8);
  d2.DecryptData(m2.data(), m2.data(), 8);
  EXPECT_EQ(m1, m2);

  // A length of 9 runs two whole blocks; 0 runs none and keeps the chain.
  DESwCBCEncryptor e;
  e.SetKey(key.data(), kCipherEncrypt);
  e.SetIV(iv.data());
  std::vector<uchar> nine(16), nineOut(16, 0);
  std::memcpy(nine.data(), plain.data(), 16);
  e.EncryptData(nine.data(), nineOut.data(), 0);
  e.EncryptData(nine.data(), nineOut.data(), 9);
  EXPECT_TRUE(std::equal(nineOut.begin(), nineOut.end(), once.begin()));
}

TEST(Des, ProcessStringStartsFromTheVectorEachTime) {
  std::vector<uchar> key = hex("0123456789ABCDEF"), iv = hex("FEDCBA9876543210");
  DESwCBCEncryptor e;
  e.SetKey(key.data(), kCipherEncrypt);
  e.SetIV(iv.data());
  uchar text[17] = "sixteen chars!!!";
  uchar a[16], b[16], c[16];
  e.ProcessString(text, a, 16);
  e.ProcessString(text, 16, b, 16);
  EXPECT_EQ(0, std::memcmp(a, b, 16));
  e.EncryptData(text, c, 16);
  EXPECT_EQ(0, std::memcmp(a, c, 16));
}

// CBC decryption with its own chain gives the plain text whatever the
// buffer arrangement.
TEST(Des, OracleDecryptsCbc) {
  std::vector<uchar> key = hex("0123456789ABCDEF"), iv = hex("1234567890ABCDEF");
  std::vector<uchar> plain(32), cipher(32);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uchar>(i * 5 + 3);
  DESwCBCEncryptor e;
  e.SetKey(key.data(), kCipherEncrypt);
  e.SetIV(iv.data());
  e.EncryptData(plain.data(), cipher.data(), 32);
  DESwCBCEncryptorOracle d;
  d.SetKey(key.data(), kCipherDecrypt);
  d.SetIV(iv.data());
  std::vector<uchar> out(32), rest(cipher.begin() + 8, cipher.end());
  d.DecryptData(cipher.data(), out.data(), 8);
  d.EncryptData(rest.data(), rest.data(), 24);  // in place, either loop: the own chain rules
  std::copy(rest.begin(), rest.end(), out.begin() + 8);
  EXPECT_EQ(out, plain);
}

// SP 800-67's example (ECB: the first block under a zero vector) and CBC
// values from OpenSSL's des-ede3-cbc and des-ede-cbc for the same text.
TEST(Des, TripleDes) {
  std::vector<uchar> key = hex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
  std::vector<uchar> key2 = hex("0123456789ABCDEF23456789ABCDEF010123456789ABCDEF");
  std::vector<uchar> iv = hex("F69F2445DF4F9B17"), zero(8, 0);
  const std::string text = "The qufck brown fox jump";
  std::vector<uchar> plain(text.begin(), text.end());

  auto encrypt = [&](const std::vector<uchar>& k, uint64_t strength, const std::vector<uchar>& v) {
    DES3EncryptorOracleE e;
    e.setCipherStrength(strength);
    e.SetKey(k.data(), kCipherEncrypt);
    e.SetIV(v.data());
    std::vector<uchar> out(24);
    e.EncryptData(plain.data(), out.data(), 8);
    std::vector<uchar> rest(plain.begin() + 8, plain.end());
    e.EncryptData(rest.data(), rest.data(), 16);  // continues the own chain
    std::copy(rest.begin(), rest.end(), out.begin() + 8);
    return out;
  };
  std::vector<uchar> ecb = encrypt(key, 168, zero);
  EXPECT_EQ(std::vector<uchar>(ecb.begin(), ecb.begin() + 8), hex("A826FD8CE53B855F"));
  std::vector<uchar> cbc = encrypt(key, 168, iv);
  EXPECT_EQ(cbc, hex("A5C282BAD0DE3774BECD2E04386B589FB5057D8552FC4336"));
  // Two-key triple DES is three-key with k3 = k1.
  std::vector<uchar> twoKey = encrypt(key, 112, iv);
  EXPECT_EQ(twoKey, encrypt(key2, 168, iv));
  EXPECT_EQ(twoKey, hex("ACD5699DD6060A430DEDD74525B7870297202CF5ED176718"));

  DES3EncryptorOracle d;
  d.setCipherStrength(168);
  d.ResetKeyAndIV(key.data(), iv.data());
  std::vector<uchar> back(24);
  d.DecryptData(cbc.data(), back.data(), 24);
  EXPECT_EQ(back, plain);

  // A strength change after SetKey re-keys at the next block: 112 bits now
  // takes k3 from k1.
  DES3EncryptorOracleE e;
  e.setCipherStrength(168);
  e.SetKey(key2.data(), kCipherEncrypt);
  e.SetIV(iv.data());
  e.setCipherStrength(112);
  std::vector<uchar> out(24);
  e.EncryptData(plain.data(), out.data(), 24);
  EXPECT_EQ(out, twoKey);
}

}  // namespace
