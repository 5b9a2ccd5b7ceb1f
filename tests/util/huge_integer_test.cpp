// Big integers against results computed once with Python's integers
// (huge_integer_vectors.inc), the documented edge cases, and the
// Park-Miller generator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/security/huge_integer.h"

namespace {

// Operands and expected results travel as signed hexadecimal text: fromHex turns a table entry
// into a HugeInteger, the operation under test runs, and expectValue compares the outcome both as
// text through toHex and with Equals. Table rows drive the arithmetic and modPow tests, while the
// other tests state their numbers in place. The generator tests assign the seed directly, which
// makes the draws repeatable.
struct ArithCase {
  const char *a, *b, *sum, *difference, *product, *quotient, *remainder;
};
struct PowCase {
  const char *base, *exponent, *modulus, *result;
};
#include "tests/util/huge_integer_vectors.inc"

// A signed hexadecimal text as a HugeInteger, through Decode and Negate.
HugeInteger fromHex(const std::string& text) {
  bool negative = !text.empty() && text[0] == '-';
  std::string digits = text.substr(negative ? 1 : 0);
  // Pairs are read from the front, so an odd count needs a leading zero: "1BD" becomes 01 BD,
  // where unpadded it would be read as 1B 0D.
  if (digits.size() % 2) digits.insert(0, "0");
  std::vector<uchar> bytes;
  for (size_t i = 0; i < digits.size(); i += 2) bytes.push_back(static_cast<uchar>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  HugeInteger v(bytes.data(), static_cast<int>(bytes.size()));
  if (negative) v.Negate();
  return v;
}

std::string toHex(const HugeInteger& v) {
  bool negative = v.IsNegative();
  HugeInteger m = negative ? -v : v;
  uchar bytes[HugeInteger::kMaxBytes];
  int n = m.Encode(bytes, sizeof bytes);
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Encode puts the number at the end of the buffer and returns its count of significant bytes, so
  // the digits begin at kMaxBytes - n. Zero gives n = 0 and the loop adds nothing.
  for (int i = HugeInteger::kMaxBytes - n; i < HugeInteger::kMaxBytes; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  // The top byte can leave a zero in front: 445 is 01 BD and prints as "1BD". On empty text the
  // search yields npos, the erase removes nothing, and the next line supplies "0".
  out.erase(0, out.find_first_not_of('0'));
  if (out.empty()) out = "0";
  return (negative ? "-" : "") + out;
}

// Equal by value and by canonical form (the count invariant).
void expectValue(const HugeInteger& got, const char* want, const char* what) {
  HugeInteger expected = fromHex(want);
  EXPECT_EQ(toHex(got), want) << what;
  EXPECT_TRUE(got.Equals(expected)) << what << ": count " << got.count << " want " << expected.count;
}

TEST(HugeInteger, ArithmeticAgainstVectors) {
  for (const ArithCase& c : kArith) {
    HugeInteger a = fromHex(c.a), b = fromHex(c.b);
    SCOPED_TRACE(std::string(c.a) + " , " + c.b);
    expectValue(a.Plus(b), c.sum, "sum");
    expectValue(a.Minus(b), c.difference, "difference");
    // A row whose product text is "0" skips the multiplication and checks only the other results.
    if (std::string(c.product) != "0") expectValue(a.Times(b), c.product, "product");
    expectValue(a.DividedBy(b), c.quotient, "quotient");
    expectValue(a.Modulo(b), c.remainder, "remainder");
    // a < b exactly when a - b is negative. The sign comes from the table, not from Minus, so the
    // comparison is checked independently; equal operands have difference "0" and expect false.
    EXPECT_EQ(a.IsLessThan(b), fromHex(c.difference).IsNegative());
  }
}

TEST(HugeInteger, ModPowAgainstVectors) {
  for (const PowCase& c : kPow) {
    SCOPED_TRACE(c.modulus);
    expectValue(fromHex(c.base).modPow(fromHex(c.exponent), fromHex(c.modulus)), c.result, "modPow");
  }
  expectValue(HugeInteger(4).modPow(HugeInteger(13), HugeInteger(497)), "1BD", "4^13 mod 497");
  // An odd power of a negative base stays negative, and the remainder keeps that sign: -445
  // (-1BD), not 497 - 445 = 52. The L suffix matters, since a plain int -4 would be taken as an
  // unsigned word.
  expectValue(HugeInteger(-4L).modPow(HugeInteger(13), HugeInteger(497)), "-1BD", "(-4)^13 mod 497");
  expectValue(HugeInteger(-4L).modPow(HugeInteger(2), HugeInteger(497)), "10", "(-4)^2 mod 497");
  expectValue(HugeInteger(7).modPow(HugeInteger(0), HugeInteger(497)), "1", "x^0");
}

TEST(HugeInteger, ConstructionAndEncoding) {
  const uchar small[] = {0, 0, 1};
  HugeInteger one(small, 3);
  EXPECT_EQ(one.count, 1);
  EXPECT_TRUE(one.Equals(HugeInteger::One()));
  uchar out[4] = {9, 9, 9, 9};
  // The return value counts significant bytes only, yet the whole buffer is written: the leading
  // nines become zeros.
  EXPECT_EQ(one.Encode(out, 4), 1);
  EXPECT_EQ(std::vector<uchar>(out, out + 4), (std::vector<uchar>{0, 0, 0, 1}));
  EXPECT_EQ(HugeInteger().Encode(out, 4), 0);
  EXPECT_EQ(std::vector<uchar>(out, out + 4), (std::vector<uchar>(4, 0)));

  HugeInteger minusOne(-1L);
  // Negative values are two's complement across the full 70 words, so -1 has all bits set and uses
  // the maximum count.
  EXPECT_EQ(minusOne.count, 70);
  for (u32 w : minusOne.words) EXPECT_EQ(w, 0xFFFFFFFFu);
  HugeInteger unsignedWord(-1);
  EXPECT_EQ(unsignedWord.count, 1);
  EXPECT_EQ(unsignedWord.words[0], 4294967295u);
  EXPECT_FALSE(unsignedWord.IsNegative());
  EXPECT_TRUE(HugeInteger(0L).Equals(HugeInteger()));
  expectValue(HugeInteger(0x123456789ABCL), "123456789ABC", "long");
  EXPECT_EQ(HugeInteger(0x123456789ABCL).count, 2);
  const u32 msFirst[] = {0, 0x12, 0x3456789A};
  expectValue(HugeInteger(msFirst, 3), "123456789A", "words most significant first");

  HugeInteger m;
  // The argument is a size in bytes, and the result is the largest signed value of that size,
  // 2^(8n-1) - 1. Six bytes give 2^47 - 1, which needs two words.
  m.SetToMaxPositive(1);
  expectValue(m, "7F", "max 1 byte");
  m.SetToMaxPositive(4);
  expectValue(m, "7FFFFFFF", "max 4 bytes");
  m.SetToMaxPositive(6);
  expectValue(m, "7FFFFFFFFFFF", "max 6 bytes");
  EXPECT_EQ(m.count, 2);
}

TEST(HugeInteger, SignsAndShifts) {
  // The borrow from 0 - 1 runs through all the words. Adding 1 again carries out of the top word,
  // and the count must shrink back to 1.
  HugeInteger minusOne = HugeInteger().Minus(HugeInteger(1));
  EXPECT_EQ(minusOne.count, 70);
  EXPECT_TRUE(minusOne.Equals(HugeInteger(-1L)));
  HugeInteger zero = minusOne.Plus(HugeInteger(1));
  EXPECT_EQ(zero.count, 1);
  EXPECT_TRUE(zero.Equals(HugeInteger()));

  // Division truncates toward zero and the remainder takes the dividend's sign: -7 = 3 * -2 + -1,
  // and 7 = -3 * -2 + 1.
  EXPECT_EQ(HugeInteger(-7L).Modulo(3), -1);
  EXPECT_EQ(HugeInteger(-7L).Modulo(HugeInteger(3)).AsS32(), -1);
  EXPECT_EQ(HugeInteger(7L).Modulo(HugeInteger(-3L)).AsS32(), 1);
  EXPECT_EQ(HugeInteger(-7L).DividedBy(HugeInteger(3)).AsS32(), -2);
  EXPECT_EQ(HugeInteger(-7L).DividedBy(HugeInteger(-7L)).AsS32(), 1);
  // A dividend smaller than the divisor is its own remainder, sign and all.
  EXPECT_TRUE(HugeInteger(-2L).Modulo(HugeInteger(-5L)).Equals(HugeInteger(-2L)));
  EXPECT_TRUE(HugeInteger(-2L).IsLessThan(HugeInteger(1)));
  EXPECT_TRUE(HugeInteger(-2L).IsLessThan(HugeInteger(-1L)));
  EXPECT_FALSE(HugeInteger(5).IsLessThan(HugeInteger(5)));
  EXPECT_FALSE(HugeInteger(5).IsGreaterThan(HugeInteger(5)));

  HugeInteger v = fromHex("80000001");
  v <<= 4;  // bits carried out of the top word are lost: the count stays
  expectValue(v, "10", "shift within count");
  // A shift by 36 is one whole word plus 4 bits, or nine hexadecimal digits, so seven of the
  // sixteen remain.
  v = fromHex("123456789ABCDEF0");
  v >>= 36;
  expectValue(v, "1234567", "right shift");
  EXPECT_EQ(fromHex("1000000000").bitCount(), 37);
  EXPECT_EQ(HugeInteger().bitCount(), 0);

  // These words run least significant first: 2^31 shifted left by 33 is 2^64, the lowest bit of
  // words[2], and shifting right by 64 brings it down to words[0].
  u32 words[3] = {0x80000000u, 0, 0};
  EXPECT_EQ(shiftLeft(words, 3, 33), 3);  // grows into the room it was given
  EXPECT_EQ(words[2], 1u);
  EXPECT_EQ(shiftRight(words, 3, 64), 1);
  EXPECT_EQ(words[0], 1u);
  EXPECT_EQ(Crop(0xFFu, 4), 0xFu);
  EXPECT_EQ(Crop(0xFFu, 32), 0xFFu);
  EXPECT_EQ(Parity(0x7u), 1u);
  EXPECT_EQ(BytePrecision(0x10000u), 3u);
  EXPECT_EQ(BitPrecision(0x10000u), 17u);
  EXPECT_EQ(BitPrecision(0xFFFFFFFFu), 32u);
  EXPECT_EQ(BitPrecision(0u), 0u);
}

TEST(RandomNumberGenerator, MinimalStandardSteps) {
  RandomNumberGenerator g;
  g.seed = 1;
  uchar first = g.GenerateByte();
  EXPECT_EQ(g.seed, 48271u);
  // The byte folds the state's two low bytes together: 48271 is 0xBC8F, and 0x8F ^ 0xBC gives
  // 0x33.
  EXPECT_EQ(first, (48271u ^ (48271u >> 8)) & 0xFF);
  g.GenerateByte();
  EXPECT_EQ(g.seed, 182605794u);  // 48271^2 mod (2^31 - 1)
  // This state is the modulus minus 1, congruent to -1, so the next one is 2147483647 - 48271 =
  // 2147435376.
  g.seed = 2147483646u;            // the largest state stays below the modulus
  g.GenerateByte();
  EXPECT_EQ(g.seed, 2147435376u);
  u32 before = g.seed;
  EXPECT_EQ(g.GenerateU32(5, 5), 5u);  // nothing drawn
  EXPECT_EQ(g.seed, before);
  for (int i = 0; i < 200; ++i) {
    unsigned v = g.GenerateU32(10, 300);
    EXPECT_GE(v, 10u);
    EXPECT_LE(v, 300u);
  }
}

TEST(RandomNumberGenerator, HugeRandomValuesStayInRange) {
  RandomNumberGenerator g;
  g.seed = 12345;
  HugeInteger low = fromHex("-1000"), high = fromHex("123456789ABCDEF0123");
  for (int i = 0; i < 100; ++i) {
    HugeInteger v;
    // 70 bits take two full words and 6 bits of a third, while 64 ends exactly on a word boundary.
    v.Randomize(g, 70);
    EXPECT_LE(v.bitCount(), 70);
    v.Randomize(g, 64);
    EXPECT_LE(v.bitCount(), 64);
    v.Randomize(g, low, high);
    EXPECT_FALSE(v.IsLessThan(low));
    EXPECT_FALSE(v.IsGreaterThan(high));
  }
}

}  // namespace
