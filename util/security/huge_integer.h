// Fixed-capacity signed integers of up to 2,240 bits (70 words, two's
// complement) for public-key style arithmetic, and the small Park-Miller
// generator that feeds their random values.
//
// RandomNumberGenerator is NOT cryptographic: it is seeded from the clock
// and its whole state is 31 bits. Nothing that needs key material may use
// it; keys come from the system's generator (bosRandomBytes).
//
// Limits are the caller's to respect: sums wrap modulo 2^2240, a product's
// operand counts must add up to at most 70, a modulus of modPow has at most
// 34 words and a nonnegative exponent, and a divisor is never zero.
#pragma once

#include <cstdint>

#include "util/base/wy_object.h"
#include "util/base/wy_types.h"

using u32 = std::uint32_t;

// value when bits >= 32, else its low bits bits.
u32 Crop(u32 value, unsigned bits);
// Shift a count-word value in place; the value never grows past count
// words. Both return the new trimmed length.
int shiftLeft(u32* words, int count, unsigned bits);
int shiftRight(u32* words, int count, unsigned bits);
unsigned Parity(u32 x);
unsigned BytePrecision(u32 x);
unsigned BitPrecision(u32 x);

class RandomNumberGenerator;

class HugeInteger : public WyObject {
 public:
  enum { kWords = 70, kMaxBytes = 280 };

  HugeInteger();
  HugeInteger(const HugeInteger& other);
  HugeInteger(const uchar* bytes, int length);  // big-endian unsigned
  HugeInteger(const u32* words, int n);         // most significant first
  explicit HugeInteger(int v);                  // the 32 bits, unsigned
  explicit HugeInteger(long v);                 // two's complement

  static const HugeInteger& One();
  void SetToMaxPositive(int bytes);
  int32_t AsS32() const { return static_cast<int32_t>(words[0]); }
  // Big-endian, right-aligned in size bytes; returns the significant bytes.
  int Encode(uchar* out, int size) const;
  void Decode(const uchar* in, int size);

  HugeInteger& operator=(const HugeInteger& other);
  HugeInteger& operator<<=(unsigned bits);
  HugeInteger& operator>>=(unsigned bits);  // logical over the value's count
  HugeInteger operator-() const;
  void Negate();

  int bitCount() const;
  bool IsNegative() const { return (words[kWords - 1] & 0x80000000u) != 0; }
  bool Equals(const HugeInteger& x) const;
  bool IsLessThan(const HugeInteger& x) const;
  bool IsGreaterThan(const HugeInteger& x) const;

  HugeInteger Plus(const HugeInteger& x) const;
  HugeInteger Minus(const HugeInteger& x) const;
  HugeInteger Times(const HugeInteger& x) const;
  // Truncating division: the quotient rounds toward zero and the remainder
  // takes the dividend's sign.
  HugeInteger DividedBy(const HugeInteger& x) const;
  HugeInteger Modulo(const HugeInteger& x) const;
  int32_t Modulo(int x) const;
  // x mod n for 0 <= x < 2^(64k), k = n's count, constant = 2^(64k) / n.
  static HugeInteger BarrettReduction(const HugeInteger& x, const HugeInteger& n, const HugeInteger& constant);
  HugeInteger modPow(const HugeInteger& exponent, const HugeInteger& modulus) const;

  // A value below 2^bits; a value in [min, max].
  void Randomize(RandomNumberGenerator& generator, int bits);
  void Randomize(RandomNumberGenerator& generator, const HugeInteger& min, const HugeInteger& max);

  u32 words[kWords];
  int32_t count = 1;

 private:
  void trim();
  void clear();
  HugeInteger magnitude() const;
  bool magnitudeLess(const HugeInteger& x) const;
  static void divide(const HugeInteger& a, const HugeInteger& b, HugeInteger* quotient, HugeInteger* remainder);
};

// The minimal-standard generator of Park and Miller (multiplier 48,271),
// evaluated with Schrage's decomposition. Not cryptographic (see above).
class RandomNumberGenerator : public WyObject {
 public:
  RandomNumberGenerator();  // seeded with the time in seconds
  uchar GenerateByte();
  unsigned GenerateBit();
  void GenerateBlock(uchar* out, unsigned n);
  unsigned GenerateU32(unsigned min, unsigned max);

  u32 seed;
  u32 m = 2147483647u;
  u32 q = 44488;
  u32 a = 48271;
  u32 r = 3399;
};
