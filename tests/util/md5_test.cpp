// The library's MD5 against the RFC 1321 suite, the one- and two-block
// padding boundaries and messages that end inside a byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "util/security/md5.h"

namespace {

// Digest of bytes, as the 32 lower-case hex digits of the byte form.
std::string digestOf(const std::vector<unsigned char>& bytes, unsigned bitLength) {
  std::vector<u32> words(bytes.size() / 4 + 1, 0);
  if (!bytes.empty()) std::memcpy(words.data(), bytes.data(), bytes.size());
  u32 d[4];
  MD5(words.data(), bitLength, d);
  std::string hex;
  char two[3];
  for (u32 w : d)
    for (int i = 0; i < 4; ++i) {
      std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>((w >> (8 * i)) & 0xFF));
      hex += two;
    }
  return hex;
}

std::string digestOf(const std::string& text) {
  return digestOf(std::vector<unsigned char>(text.begin(), text.end()), static_cast<unsigned>(8 * text.size()));
}

TEST(Md5, Rfc1321Suite) {
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(digestOf(c.text), c.digest) << '"' << c.text << '"';
}

// Lengths around the point where the bit length no longer fits the last
// block (56 bytes) and where a message fills whole blocks (64, 128).
TEST(Md5, PaddingBoundaries) {
  const struct {
    unsigned length;
    const char* digest;
  } cases[] = {
      {55, "52c0e574e1198de5fe3f8f11440dcb1b"}, {56, "46c9907fc908ee68b1e7b8e71286a518"},
      {57, "1c805dd236c35cab25fcb1bc73802c51"}, {63, "a62f6d59e837867693f042f5b8f5a236"},
      {64, "7160b8fb5e9e4023d549c3971fbaeead"}, {65, "70bd662e7aefbda85a0f7244167b7897"},
      {119, "e84905d4214f4d1ca56c2cdcc152b143"}, {120, "e3eb5a6c8669ea01a8c185b8abc8a5dc"},
      {128, "10b2da1a82f16d99a81a7203fe9f02cb"},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> bytes(c.length);
    for (unsigned i = 0; i < c.length; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    EXPECT_EQ(digestOf(bytes, 8 * c.length), c.digest) << c.length << " bytes";
  }
}

// Only the high bits of a trailing partial byte count: the low bits must not
// change the digest, the counted bits must.
TEST(Md5, MessagesEndingInsideAByte) {
  // Digests of bit strings from an independent bit-level reference.
  EXPECT_EQ(digestOf({0x80}, 1), "7e663710ae2348bf0deaca2c79311eae");  // the bit 1
  EXPECT_EQ(digestOf({0x7F}, 1), "1da635b1430f171c657206fd69fee0e8");  // the bit 0
  EXPECT_EQ(digestOf({'a', 'b', 0xC5}, 18), "5f873752dce4da7f0885493ee0366265");
  EXPECT_EQ(digestOf({0x80}, 1), digestOf({0xFF}, 1));
  EXPECT_EQ(digestOf({0x7F}, 1), digestOf({0x00}, 1));
  EXPECT_NE(digestOf({0x80}, 1), digestOf({0x00}, 1));
  EXPECT_NE(digestOf({0x80}, 1), digestOf({}, 0));
  EXPECT_EQ(digestOf({'a', 'b', 0xC0}, 18), digestOf({'a', 'b', 0xC5}, 18));
  EXPECT_NE(digestOf({'a', 'b', 0xC0}, 18), digestOf({'a', 'b', 0x80}, 18));
  // 447 and 448 remaining bits sit on either side of the extra length block.
  std::vector<unsigned char> bytes(56, 0x5A);
  EXPECT_NE(digestOf(bytes, 447), digestOf(bytes, 448));
  EXPECT_EQ(digestOf(bytes, 448), digestOf(std::vector<unsigned char>(56, 0x5A), 448));
}

TEST(Md5, LeftRotate) {
  EXPECT_EQ(leftRotate(0x80000001u, 1), 0x00000003u);
  EXPECT_EQ(leftRotate(0x12345678u, 0), 0x12345678u);
  EXPECT_EQ(leftRotate(0x12345678u, 32), 0x12345678u);
  EXPECT_EQ(leftRotate(0x12345678u, 36), 0x23456781u);
}

}  // namespace
