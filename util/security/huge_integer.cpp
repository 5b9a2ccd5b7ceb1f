/*
 * Implements fixed-width signed arithmetic on 70-word numbers stored least significant word first,
 * with a small random generator at the end. Plus and Minus run over the whole array in two's
 * complement, while Times and divide work on magnitudes and put the sign back afterwards. modPow
 * builds on these, taking one division for a constant and then reducing each product through
 * BarrettReduction. The methods share the cached length count, which is 70 for a negative value
 * and otherwise the length without leading zero words; loops bounded by count rely on the words
 * above it being zero. Randomize fills a number from generator bytes through Decode.
 */
#include "util/security/huge_integer.h"

#include <cstring>

#include "util/base/os_layer_process.h"

using u64 = std::uint64_t;

namespace {

constexpr int kW = HugeInteger::kWords;

// The result is at least 1, so zero is held as one zero word and words[count - 1] can be read for
// every value.
int trimmedLength(const u32* words, int count) {
  while (count > 1 && words[count - 1] == 0) --count;
  return count < 1 ? 1 : count;
}

// Knuth's algorithm D on magnitudes: u has m words, v has n >= 2 words with
// a nonzero top word, m >= n. q receives m - n + 1 words, r n words.
void knuthDivide(const u32* u, int m, const u32* v, int n, u32* q, u32* r) {
  // The dividend gets one extra word because normalizing can push bits out of its top word.
  u32 un[kW + 1] = {}, vn[kW] = {};
  unsigned s = 0;
  while ((v[n - 1] << s & 0x80000000u) == 0) ++s;
  // When s is 0 there is nothing to bring in from the word below; the guard also avoids a 32-bit
  // shift, and the widening keeps the remaining shifts well defined.
  for (int i = n - 1; i > 0; --i) vn[i] = (v[i] << s) | (s ? static_cast<u32>(static_cast<u64>(v[i - 1]) >> (32 - s)) : 0);
  vn[0] = v[0] << s;
  un[m] = s ? static_cast<u32>(static_cast<u64>(u[m - 1]) >> (32 - s)) : 0;
  for (int i = m - 1; i > 0; --i) un[i] = (u[i] << s) | (s ? static_cast<u32>(static_cast<u64>(u[i - 1]) >> (32 - s)) : 0);
  un[0] = u[0] << s;
  const u64 base = u64{1} << 32;
  // Each pass yields one quotient word, highest first, and leaves the partial remainder in un,
  // where the next pass picks it up one word lower.
  for (int j = m - n; j >= 0; --j) {
    u64 top = (static_cast<u64>(un[j + n]) << 32) | un[j + n - 1];
    u64 qhat = top / vn[n - 1];
    u64 rhat = top % vn[n - 1];
    // The estimate uses only the divisor's top word, so it can be too high; checking it against
    // the second word removes nearly all of the excess. The comparison with base comes first, so
    // the product is formed only when it fits in 64 bits.
    while (qhat >= base || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      // Once rhat needs more than 32 bits the second-word test can no longer succeed, and rhat <<
      // 32 would overflow.
      if (rhat >= base) break;
    }
    // Multiply and subtract; add back once when the estimate was one high.
    int64_t borrow = 0;
    u64 carry = 0;
    for (int i = 0; i < n; ++i) {
      u64 p = qhat * vn[i] + carry;
      carry = p >> 32;
      int64_t t = static_cast<int64_t>(un[i + j]) - borrow - static_cast<int64_t>(p & 0xFFFFFFFFu);
      un[i + j] = static_cast<u32>(t);
      borrow = t < 0 ? 1 : 0;
    }
    int64_t t = static_cast<int64_t>(un[j + n]) - borrow - static_cast<int64_t>(carry);
    un[j + n] = static_cast<u32>(t);
    // A negative top word means qhat was still one too high, so one divisor is added back.
    if (t < 0) {
      --qhat;
      u64 c = 0;
      for (int i = 0; i < n; ++i) {
        u64 sum = static_cast<u64>(un[i + j]) + vn[i] + c;
        un[i + j] = static_cast<u32>(sum);
        c = sum >> 32;
      }
      // The carry out of this word is dropped on purpose: it cancels the borrow left by the
      // subtraction.
      un[j + n] = static_cast<u32>(un[j + n] + c);
    }
    q[j] = static_cast<u32>(qhat);
  }
  // The remainder was scaled along with the operands, so it is shifted back by s; the quotient is
  // unaffected by the scaling.
  for (int i = 0; i < n; ++i)
    r[i] = (un[i] >> s) | (s ? static_cast<u32>(static_cast<u64>(un[i + 1]) << (32 - s)) : 0);
}

}  // namespace

// The wide case is separate because shifting a 32-bit value by 32 is undefined.
u32 Crop(u32 value, unsigned bits) { return bits >= 32 ? value : value & ((u32{1} << bits) - 1); }

int shiftLeft(u32* words, int count, unsigned bits) {
  const int limit = count;
  int n = trimmedLength(words, count);
  while (bits > 0) {
    // Work goes in steps of at most 32 bits, so a 64-bit intermediate holds the shifted word and
    // its carry; a step of 32 moves whole words. A shift by 40 runs as 32 and then 8.
    unsigned step = bits > 32 ? 32 : bits;
    bits -= step;
    u32 carry = 0;
    for (int i = 0; i < n; ++i) {
      u64 wide = (static_cast<u64>(words[i]) << step) | carry;
      words[i] = static_cast<u32>(wide);
      carry = static_cast<u32>(wide >> 32);
    }
    if (carry != 0 && n < limit) words[n++] = carry;
  }
  return trimmedLength(words, n);
}

int shiftRight(u32* words, int count, unsigned bits) {
  int n = trimmedLength(words, count);
  while (bits > 0) {
    unsigned step = bits > 32 ? 32 : bits;
    bits -= step;
    for (int i = 0; i < n; ++i) {
      // Zero enters above the top word, so the shift is logical.
      u64 next = i + 1 < n ? words[i + 1] : 0;
      words[i] = static_cast<u32>(((next << 32) | words[i]) >> step);
    }
  }
  return trimmedLength(words, n);
}

// Folds the word onto itself until bit 0 holds the exclusive or of all 32 bits: 7 has three set
// bits and gives 1.
unsigned Parity(u32 x) {
  x ^= x >> 16;
  x ^= x >> 8;
  x ^= x >> 4;
  x ^= x >> 2;
  x ^= x >> 1;
  return x & 1;
}

unsigned BytePrecision(u32 x) {
  unsigned n = 0;
  while (x != 0) {
    ++n;
    x >>= 8;
  }
  return n;
}

// Binary search for the highest set bit. For x = 5 the bounds close to lo = 2 and hi = 3, and 3 is
// the bit length; zero has no set bit and is answered first.
unsigned BitPrecision(u32 x) {
  if (x == 0) return 0;
  unsigned lo = 0, hi = 32;  // x < 2^hi, x >= 2^lo
  while (hi - lo > 1) {
    unsigned mid = (lo + hi) / 2;
    if ((static_cast<u64>(x) >> mid) != 0) lo = mid; else hi = mid;
  }
  return hi;
}

// ---- HugeInteger -----------------------------------------------------------

HugeInteger::HugeInteger() { clear(); }

HugeInteger::HugeInteger(const HugeInteger& other) : WyObject() {
  std::memcpy(words, other.words, sizeof words);
  count = other.count;
}

HugeInteger::HugeInteger(const uchar* bytes, int length) { Decode(bytes, length); }

HugeInteger::HugeInteger(const u32* given, int n) {
  clear();
  if (n > kW) n = kW;
  for (int i = 0; i < n; ++i) words[i] = given[n - 1 - i];
  count = trimmedLength(words, n > 0 ? n : 1);
}

HugeInteger::HugeInteger(int v) {
  clear();
  words[0] = static_cast<u32>(v);
}

HugeInteger::HugeInteger(long v) {
  clear();
  u64 bits = static_cast<u64>(v);
  if (v < 0) {
    // Sign extension: the words above the low 64 bits must all be ones for the value to read as
    // negative at full width.
    for (u32& w : words) w = 0xFFFFFFFFu;
    words[0] = static_cast<u32>(bits);
    words[1] = static_cast<u32>(bits >> 32);
    count = kW;
    return;
  }
  words[0] = static_cast<u32>(bits);
  words[1] = static_cast<u32>(bits >> 32);
  count = words[1] ? 2 : 1;
}

void HugeInteger::clear() {
  std::memset(words, 0, sizeof words);
  count = 1;
}

// A negative value keeps the full count, since its leading words are sign bits and not padding.
void HugeInteger::trim() { count = IsNegative() ? kW : trimmedLength(words, kW); }

const HugeInteger& HugeInteger::One() {
  static const HugeInteger one(1);
  return one;
}

void HugeInteger::SetToMaxPositive(int bytes) {
  clear();
  if (bytes <= 0) return;
  if (bytes > kMaxBytes) bytes = kMaxBytes;
  count = (bytes + 3) / 4;
  for (int i = 0; i < count - 1; ++i) words[i] = 0xFFFFFFFFu;
  // Indexed by bytes % 4, with entry 0 for a full top word. Five bytes give two words, 0xFFFFFFFF
  // and 0x7F, which is 2^39 - 1.
  static const u32 tops[4] = {0x7FFFFFFFu, 0x7Fu, 0x7FFFu, 0x7FFFFFu};
  words[count - 1] = tops[bytes % 4];
}

// If size is too small the high bytes are left out, but the return value still gives the full
// significant length, so a result above size reveals the truncation.
int HugeInteger::Encode(uchar* out, int size) const {
  int significant = (bitCount() + 7) / 8;
  for (int i = 0; i < size; ++i) {
    int fromEnd = size - 1 - i;  // byte index counted from the least significant
    out[i] = fromEnd < significant ? static_cast<uchar>(words[fromEnd / 4] >> (8 * (fromEnd % 4))) : 0;
  }
  return significant;
}

void HugeInteger::Decode(const uchar* in, int size) {
  clear();
  if (size > kMaxBytes) {  // only the low 280 bytes can be held
    in += size - kMaxBytes;
    size = kMaxBytes;
  }
  for (int k = 0; k < size; ++k) {
    int fromEnd = size - 1 - k;
    // Bytes are placed by their distance from the end: 01 02 03 04 05 becomes words[0] =
    // 0x02030405 and words[1] = 0x01.
    words[fromEnd / 4] |= static_cast<u32>(in[k]) << (8 * (fromEnd % 4));
  }
  count = trimmedLength(words, size > 0 ? (size + 3) / 4 : 1);
}

HugeInteger& HugeInteger::operator=(const HugeInteger& other) {
  if (this != &other) {
    std::memcpy(words, other.words, sizeof words);
    count = other.count;
  }
  return *this;
}

HugeInteger& HugeInteger::operator<<=(unsigned bits) {
  count = shiftLeft(words, count, bits);
  if (IsNegative()) count = kW;
  return *this;
}

HugeInteger& HugeInteger::operator>>=(unsigned bits) {
  count = shiftRight(words, count, bits);
  return *this;
}

HugeInteger HugeInteger::operator-() const {
  HugeInteger r(*this);
  r.Negate();
  return r;
}

void HugeInteger::Negate() {
  bool zero = count == 1 && words[0] == 0;
  if (zero) return;
  // Two's complement negation inverts every word and adds one, across the full width whatever
  // count was: 1 becomes seventy words of 0xFFFFFFFF.
  u64 carry = 1;
  for (u32& w : words) {
    u64 sum = static_cast<u64>(static_cast<u32>(~w)) + carry;
    w = static_cast<u32>(sum);
    carry = sum >> 32;
  }
  count = kW;
  if (words[kW - 1] == 0) count = trimmedLength(words, kW);
}

int HugeInteger::bitCount() const {
  int n = trimmedLength(words, count);
  u32 top = words[n - 1];
  if (top == 0) return 0;
  return 32 * (n - 1) + static_cast<int>(BitPrecision(top));
}

// Comparing count first works because equal values have equal counts as long as count is kept in
// its trimmed form.
bool HugeInteger::Equals(const HugeInteger& x) const {
  return count == x.count && std::memcmp(words, x.words, sizeof(u32) * count) == 0;
}

bool HugeInteger::IsLessThan(const HugeInteger& x) const {
  if (IsNegative() != x.IsNegative()) return IsNegative();
  // With equal signs, two's complement words order correctly as unsigned numbers from the top
  // down. The larger count is the start, as the shorter value has zeros there.
  for (int i = (count > x.count ? count : x.count) - 1; i >= 0; --i)
    if (words[i] != x.words[i]) return words[i] < x.words[i];
  return false;
}

bool HugeInteger::IsGreaterThan(const HugeInteger& x) const { return x.IsLessThan(*this); }

// Over all 70 words: words past both counts are sign extension, so this is
// the word-wise operation with the carry or borrow running to the top.
HugeInteger HugeInteger::Plus(const HugeInteger& x) const {
  HugeInteger r;
  u64 carry = 0;
  for (int i = 0; i < kW; ++i) {
    u64 sum = static_cast<u64>(words[i]) + x.words[i] + carry;
    r.words[i] = static_cast<u32>(sum);
    carry = sum >> 32;
  }
  r.trim();
  return r;
}

HugeInteger HugeInteger::Minus(const HugeInteger& x) const {
  HugeInteger r;
  u64 borrow = 0;
  for (int i = 0; i < kW; ++i) {
    u64 diff = static_cast<u64>(words[i]) - x.words[i] - borrow;
    r.words[i] = static_cast<u32>(diff);
    // An underflow wraps the 64-bit difference and sets its upper half, so bit 32 is the borrow.
    borrow = (diff >> 32) & 1;
  }
  r.trim();
  return r;
}

HugeInteger HugeInteger::magnitude() const { return IsNegative() ? -*this : *this; }

bool HugeInteger::magnitudeLess(const HugeInteger& x) const { return magnitude().IsLessThan(x.magnitude()); }

HugeInteger HugeInteger::Times(const HugeInteger& x) const {
  bool negA = IsNegative(), negB = x.IsNegative();
  HugeInteger a = magnitude(), b = x.magnitude();
  HugeInteger r;
  for (int i = 0; i < a.count; ++i) {
    if (a.words[i] == 0) continue;
    u64 carry = 0;
    for (int j = 0; j < b.count && i + j < kW; ++j) {
      // This cannot overflow: the largest product plus two largest 32-bit addends is exactly 2^64
      // - 1.
      u64 t = static_cast<u64>(a.words[i]) * b.words[j] + r.words[i + j] + carry;
      r.words[i + j] = static_cast<u32>(t);
      carry = t >> 32;
    }
    // Row i is the first to reach this word, so the carry is stored and not added.
    if (i + b.count < kW) r.words[i + b.count] = static_cast<u32>(carry);
  }
  int n = a.count + b.count;
  r.count = trimmedLength(r.words, n > kW ? kW : n);
  if (r.IsNegative()) {
    HugeInteger topOnly;
    topOnly.words[kW - 1] = 0x80000000u;
    topOnly.count = kW;
    if (negA == negB || r.Equals(topOnly)) {
      r.count = kW;
      return r;
    }
  }
  if (negA != negB) r.Negate();
  return r;
}

// Results are built in locals and written last, so an output may be the same object as an input.
// The signs follow truncation: -7 / 2 gives quotient 3 and remainder 1 on magnitudes, then -3 and
// -1.
void HugeInteger::divide(const HugeInteger& a, const HugeInteger& b, HugeInteger* quotient, HugeInteger* remainder) {
  HugeInteger ua = a.magnitude(), ub = b.magnitude();
  HugeInteger q, r;
  if (ub.count == 1 && ub.words[0] == 0) {
    // Outside the contract; answer 0 and the dividend rather than trap.
    r = a;
  } else if (ua.IsLessThan(ub)) {
    r = a;
  } else if (ub.count == 1) {
    // A one-word divisor takes plain long division, since knuthDivide needs at least two divisor
    // words.
    u64 rest = 0;
    for (int i = ua.count - 1; i >= 0; --i) {
      u64 cur = (rest << 32) | ua.words[i];
      q.words[i] = static_cast<u32>(cur / ub.words[0]);
      rest = cur % ub.words[0];
    }
    r.words[0] = static_cast<u32>(rest);
    q.count = trimmedLength(q.words, ua.count);
  } else {
    knuthDivide(ua.words, ua.count, ub.words, ub.count, q.words, r.words);
    q.count = trimmedLength(q.words, ua.count - ub.count + 1);
    r.count = trimmedLength(r.words, ub.count);
  }
  // In the two cases where r was copied from a, it already carries the dividend's sign and must
  // not be negated again.
  if (!ua.IsLessThan(ub) && !(ub.count == 1 && ub.words[0] == 0)) {
    if (a.IsNegative() != b.IsNegative()) q.Negate();
    if (a.IsNegative()) r.Negate();
  }
  if (quotient) *quotient = q;
  if (remainder) *remainder = r;
}

HugeInteger HugeInteger::DividedBy(const HugeInteger& x) const {
  HugeInteger q;
  divide(*this, x, &q, nullptr);
  return q;
}

HugeInteger HugeInteger::Modulo(const HugeInteger& x) const {
  HugeInteger r;
  divide(*this, x, nullptr, &r);
  return r;
}

int32_t HugeInteger::Modulo(int x) const { return Modulo(HugeInteger(x)).AsS32(); }

namespace {

// The lowest n words of v (count at least 1).
HugeInteger lowWords(const HugeInteger& v, int n) {
  HugeInteger r(v);
  for (int i = n; i < HugeInteger::kWords; ++i) r.words[i] = 0;
  r.count = trimmedLength(r.words, n < HugeInteger::kWords ? n : HugeInteger::kWords);
  return r;
}

// v without its lowest n words.
HugeInteger dropWords(const HugeInteger& v, int n) {
  HugeInteger r;
  for (int i = n; i < v.count; ++i) r.words[i - n] = v.words[i];
  r.count = trimmedLength(r.words, v.count - n > 0 ? v.count - n : 1);
  return r;
}

}  // namespace

HugeInteger HugeInteger::BarrettReduction(const HugeInteger& x, const HugeInteger& n, const HugeInteger& constant) {
  int k = n.count;
  // Estimates x / n by a multiplication and word drops instead of a division; the estimate is
  // never too high and at most two too low. With n = 10 and x = 57, k is 1, constant is 2^64 / 10,
  // q3 is 5, and 57 - 50 leaves 7.
  HugeInteger q3 = dropWords(dropWords(x, k - 1).Times(constant), k + 1);
  // The difference x - q3 * n is below 3n and so fits in k + 1 words, which is why only the low
  // parts are computed.
  HugeInteger r1 = lowWords(x, k + 1);
  HugeInteger r2 = lowWords(q3.Times(n), k + 1);
  r1 = r1.Minus(r2);
  // The truncated subtraction can come out negative when the low part of x is the smaller one;
  // adding 2^(32(k+1)) restores the true difference.
  if (r1.IsNegative()) {
    HugeInteger wrap;
    wrap.words[k + 1] = 1;
    wrap.count = k + 2;
    r1 = r1.Plus(wrap);
  }
  while (!r1.IsLessThan(n)) r1 = r1.Minus(n);
  return r1;
}

HugeInteger HugeInteger::modPow(const HugeInteger& exponent, const HugeInteger& modulus) const {
  HugeInteger n = modulus.magnitude();
  HugeInteger result(1);
  // BarrettReduction needs a product below 2^(64k), so the base is brought below n first, and
  // result and base stay below n between steps.
  HugeInteger base = magnitude().Modulo(n);
  int k = n.count;
  HugeInteger power;  // 2^(64k)
  // With k = 34 this is word 68, and the products inside BarrettReduction reach the full 70 words;
  // that sets the modulus limit.
  power.words[2 * k] = 1;
  power.count = 2 * k + 1;
  HugeInteger constant = power.DividedBy(n);

  int bits = exponent.bitCount(), done = 0;
  bool stop = false;
  for (int i = 0; i < exponent.count && !stop && done < bits; ++i) {
    for (int b = 0; b < 32; ++b) {
      // Square and multiply from the lowest exponent bit. For 3^5 mod 7, result becomes 3, base
      // runs through 2 and 4, and the last set bit gives 12 mod 7 = 5.
      if ((exponent.words[i] >> b) & 1) result = BarrettReduction(result.Times(base), n, constant);
      base = BarrettReduction(base.Times(base), n, constant);
      // Once base is 1, further squares and multiplications change nothing, so the remaining
      // exponent bits can be skipped.
      if (base.Equals(One())) {
        stop = true;
        break;
      }
      if (++done == bits) break;
    }
  }
  // The power was taken of the magnitude, so an odd exponent gives a negative base its sign back;
  // the result is then minus the residue, not a value in 0 to n - 1.
  if (IsNegative() && (exponent.words[0] & 1)) result.Negate();
  return result;
}

void HugeInteger::Randomize(RandomNumberGenerator& generator, int bits) {
  if (bits < 0) bits = 0;
  unsigned n = static_cast<unsigned>(bits / 8 + 1);
  uchar block[kMaxBytes + 1];
  if (n > sizeof block) n = sizeof block;
  generator.GenerateBlock(block, n);
  // The top byte keeps only the bits beyond whole bytes: 12 bits use two bytes with the first
  // cropped to 4 bits, and 16 bits use three with the first cleared.
  block[0] = static_cast<uchar>(Crop(block[0], static_cast<unsigned>(bits % 8)));
  Decode(block, static_cast<int>(n));
}

void HugeInteger::Randomize(RandomNumberGenerator& generator, const HugeInteger& min, const HugeInteger& max) {
  HugeInteger range = max.Minus(min);
  // Draws above the range are thrown away, not reduced, which would favour small values. The range
  // has its top bit set, so at least half of the possible draws are accepted.
  do {
    Randomize(generator, range.bitCount());
  } while (IsGreaterThan(range));
  *this = Plus(min);
}

// ---- RandomNumberGenerator -------------------------------------------------

RandomNumberGenerator::RandomNumberGenerator() : seed(static_cast<u32>(bosCurrentTimeSeconds())) {}

uchar RandomNumberGenerator::GenerateByte() {
  // Splitting the seed by q, with m = a * q + r, gives a * seed mod m without forming the full
  // product. Seed 44488 has hi = 1 and lo = 0, so t is -3399, and adding m gives 2147480248.
  u32 hi = seed / q, lo = seed % q;
  int64_t t = static_cast<int64_t>(a) * lo - static_cast<int64_t>(r) * hi;
  seed = static_cast<u32>(t > 0 ? t : t + m);
  // All four bytes of the state are folded into the one returned.
  return static_cast<uchar>(seed ^ (seed >> 8) ^ (seed >> 16) ^ (seed >> 24));
}

unsigned RandomNumberGenerator::GenerateBit() { return Parity(GenerateByte()); }

void RandomNumberGenerator::GenerateBlock(uchar* out, unsigned n) {
  for (unsigned i = 0; i < n; ++i) out[i] = GenerateByte();
}

unsigned RandomNumberGenerator::GenerateU32(unsigned min, unsigned max) {
  u32 range = max - min;
  u32 value;
  do {
    value = 0;
    // Draws just enough bytes for the range, crops to its bit length and retries while too high.
    // For 10 to 15 the range is 5, so one byte is cropped to 3 bits and 6 or 7 is drawn again.
    // With min equal to max no byte is drawn and min is returned.
    for (unsigned i = 0; i < BytePrecision(range); ++i) value = (value << 8) | GenerateByte();
    value = Crop(value, BitPrecision(range));
  } while (value > range);
  return min + value;
}
