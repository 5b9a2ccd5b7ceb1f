/*
 * Runs DES and triple DES on single 8-byte blocks, in place, with CBC chaining. A key becomes 16
 * round keys stored in the order of use, so encryption and decryption share the same rounds and
 * differ only in that order. Triple DES runs three engines in a row between one pair of outer
 * permutations. DESwCBCEncryptor takes the chain value from its caller, while the Oracle classes
 * keep it in chainBytes and advance it themselves, so they need their blocks in stream order.
 */
#include "util/security/des.h"

#include <cstring>

#include "util/base/os_layer_secure.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Each entry of the permutation tables is a source bit, counted from 1 at the most significant
// end: the leading 58 makes input bit 58 the first output bit. kFP undoes kIP: bit 1 goes to place
// 40 here, and kFP starts with 40.
const uchar kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                       62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                       57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                       61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
const uchar kFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                       38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                       36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                       34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
const uchar kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                      2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Selects 56 of the 64 key bits. No multiple of 8 appears, so the lowest bit of each key byte has
// no effect.
const uchar kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                        35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                        46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
const uchar kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                        26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                        51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
const uchar kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
const uchar kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4, 7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4,  13, 1, 5, 8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0, 9, 3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1, 2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6, 15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8, 5,  3,  15, 13, 0,  14, 9,  14, 11, 2, 12, 4, 7,
     13, 1,  5,  0,  15, 10, 3,  9,  8, 6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9, 12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1, 14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7, 12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4, 10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9,  7,  5,  10, 6, 1, 13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6, 1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5, 6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8, 2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Bit p (1 = most significant) of an n-bit value.
inline u64 bitAt(u64 value, unsigned p, unsigned n) { return (value >> (n - p)) & 1u; }

u64 permute(u64 value, unsigned inBits, const uchar* table, unsigned outBits) {
  u64 r = 0;
  for (unsigned i = 0; i < outBits; ++i) r = (r << 1) | bitAt(value, table[i], inBits);
  return r;
}

// Shifting a 32-bit value by 32 is undefined, hence the separate case for 0; n must stay below 32.
u32 rotl32(u32 v, unsigned n) { return n == 0 ? v : (v << n) | (v >> (32 - n)); }

// Lookup tables built once from the bit tables above:
// - sp[box][six bits]: the box's four output bits already moved to their
//   places after P, so a round is eight lookups;
// - ip[i][b] and fp[i][b]: the initial and final permutations of byte b
//   standing at byte i of the block (byte 0 the most significant); as both
//   only move bits, a permutation is the OR of eight lookups.
struct Tables {
  u32 sp[8][64];
  u64 ip[8][256];
  u64 fp[8][256];
  Tables() {
    for (unsigned box = 0; box < 8; ++box)
      for (unsigned v = 0; v < 64; ++v) {
        // The outer two bits pick one of four rows, the middle four the column: v = 45 (101101)
        // gives row 3, column 6, which in box 0 holds 1.
        unsigned row = ((v >> 4) & 2) | (v & 1);
        unsigned col = (v >> 1) & 15;
        u32 placed = static_cast<u32>(kS[box][16 * row + col]) << (28 - 4 * box);
        sp[box][v] = static_cast<u32>(permute(placed, 32, kP, 32));
      }
    for (unsigned i = 0; i < 8; ++i)
      for (unsigned b = 0; b < 256; ++b) {
        const u64 v = static_cast<u64>(b) << (56 - 8 * i);
        ip[i][b] = permute(v, 64, kIP, 64);
        fp[i][b] = permute(v, 64, kFP, 64);
      }
  }
};
// Built on first use, so that no other unit's start-up code can find it empty.
const Tables& tables() {
  // Threads that arrive during the first call wait until the one construction is done; after that
  // the tables are only read.
  static const Tables t;
  return t;
}

u64 permuteBytes(const u64 (&table)[8][256], u64 v) {
  return table[0][v >> 56] | table[1][(v >> 48) & 0xFF] | table[2][(v >> 40) & 0xFF] |
         table[3][(v >> 32) & 0xFF] | table[4][(v >> 24) & 0xFF] | table[5][(v >> 16) & 0xFF] |
         table[6][(v >> 8) & 0xFF] | table[7][v & 0xFF];
}

// The round function: the expansion takes six bits around each group of
// four of r (bit 32 wrapping to bit 1), each meets its six subkey bits and
// goes through its S-box and P at once.
inline u32 feistel(const Tables& t, u32 r, const u32* sub) {
  // Rotating by 31 brings bits 32 and 1 to 5 to the top, and each further box starts four bits on.
  // Subkey pieces lie one to a byte, and 0x3F cuts off the neighbours. The boxes' outputs occupy
  // separate bits, so OR joins them.
  const u32 k0 = sub[0], k1 = sub[1];
  return t.sp[0][((rotl32(r, 31) >> 26) ^ k0) & 0x3F] | t.sp[1][((rotl32(r, 3) >> 26) ^ (k0 >> 8)) & 0x3F] |
         t.sp[2][((rotl32(r, 7) >> 26) ^ (k0 >> 16)) & 0x3F] | t.sp[3][((rotl32(r, 11) >> 26) ^ (k0 >> 24)) & 0x3F] |
         t.sp[4][((rotl32(r, 15) >> 26) ^ k1) & 0x3F] | t.sp[5][((rotl32(r, 19) >> 26) ^ (k1 >> 8)) & 0x3F] |
         t.sp[6][((rotl32(r, 23) >> 26) ^ (k1 >> 16)) & 0x3F] | t.sp[7][((rotl32(r, 27) >> 26) ^ (k1 >> 24)) & 0x3F];
}

// Byte 0 becomes the most significant on any host, as the bit tables expect; storeBlock is the
// inverse.
u64 loadBlock(const uchar* block) {
  u64 v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | block[i];
  return v;
}

void storeBlock(uchar* block, u64 v) {
  for (int i = 7; i >= 0; --i) {
    block[i] = static_cast<uchar>(v);
    v >>= 8;
  }
}

}  // namespace

void xorbuf(uchar* buf, const uchar* data, unsigned length) {
  for (unsigned i = 0; i < length; ++i) buf[i] ^= data[i];
}

DESwCBCEncryptor::DESwCBCEncryptor() {
  vector = ivBytes;
  chain = chainBytes;
  blockSize = 8;
  reinitialise = 1;
}

void DESwCBCEncryptor::SetKey(const uchar* key, CipherDir dir) { SetKeySchedule(key, 8, dir); }

// The length argument is ignored: 8 bytes are read whatever it says.
void DESwCBCEncryptor::SetKeySchedule(const uchar* key, unsigned, CipherDir dir) {
  u64 k = 0;
  for (int i = 0; i < 8; ++i) k = (k << 8) | key[i];
  u64 cd = permute(k, 64, kPC1, 56);
  u32 c = static_cast<u32>(cd >> 28) & 0x0FFFFFFF;
  u32 d = static_cast<u32>(cd) & 0x0FFFFFFF;
  for (unsigned round = 0; round < 16; ++round) {
    for (unsigned s = 0; s < kShifts[round]; ++s) {
      c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
      d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
    }
    u64 sub = permute((static_cast<u64>(c) << 28) | d, 56, kPC2, 48);
    // Decryption is the same rounds with the keys reversed: the first round's key goes to slot 15.
    unsigned slot = dir == kCipherDecrypt ? 15 - round : round;
    u32 words[2] = {0, 0};
    // Six-bit piece j lands in byte j % 4 of word j / 4, where feistel looks for it: piece 5 goes
    // to bits 8 to 13 of the second word.
    for (unsigned j = 0; j < 8; ++j) words[j / 4] |= static_cast<u32>((sub >> (42 - 6 * j)) & 0x3F) << (8 * (j % 4));
    schedule[2 * slot] = words[0];
    schedule[2 * slot + 1] = words[1];
  }
}

void DESwCBCEncryptor::SetIV(const uchar* iv) {
  std::memcpy(ivBytes, iv, 8);
  std::memcpy(chainBytes, iv, 8);
}

// Two rounds per pass let the halves trade roles without a swap. Each round takes two words of
// schedule, so the last pass uses words 28 to 31. The initial and final permutations are left to
// the caller.
void DESwCBCEncryptor::cipherHalves(u32& l, u32& r) const {
  const Tables& t = tables();
  for (unsigned round = 0; round < 16; round += 2) {
    l ^= feistel(t, r, schedule + 2 * round);
    r ^= feistel(t, l, schedule + 2 * round + 2);
  }
  // The last round does not swap: the halves leave as R16, L16.
  const u32 lastLeft = l;
  l = r;
  r = lastLeft;
}

void DESwCBCEncryptor::transform(uchar* block) const {
  const Tables& t = tables();
  const u64 v = permuteBytes(t.ip, loadBlock(block));
  u32 l = static_cast<u32>(v >> 32), r = static_cast<u32>(v);
  cipherHalves(l, r);
  storeBlock(block, permuteBytes(t.fp, (static_cast<u64>(l) << 32) | r));
}

// The direction sets only the order of xor and cipher, so it must match the one given to SetKey.
// The chain is not advanced here. Decryption overwrites the ciphertext that the next block needs
// as its chain value, so the caller must save it first.
void DESwCBCEncryptor::ProcessBlock(uchar* block, const uchar* chainValue, CipherDir dir) {
  if (dir == kCipherEncrypt) {
    xorbuf(block, chainValue, 8);
    transform(block);
  } else {
    transform(block);
    xorbuf(block, chainValue, 8);
  }
}

namespace {
const uchar kZeroChain[8] = {};
}  // namespace

DESwCBCEncryptorOracle::DESwCBCEncryptorOracle() {
  vector = ivBytes;
  chain = chainBytes;
  blockSize = 8;
}

// ProcessBlock ignores its own direction, so dir here alone orders the round keys; CBC decryption
// needs kCipherDecrypt.
void DESwCBCEncryptorOracle::SetKey(const uchar* key, CipherDir dir) { engine.SetKey(key, dir); }

void DESwCBCEncryptorOracle::SetIV(const uchar* iv) {
  std::memcpy(ivBytes, iv, 8);
  std::memcpy(chainBytes, iv, 8);
}

// The ciphertext is saved first, because the cipher works in place and these bytes become the next
// chain value. The engine gets a zero chain so that its own xor changes nothing.
void DESwCBCEncryptorOracle::ProcessBlock(uchar* block, const uchar*, CipherDir) {
  uchar saved[8];
  std::memcpy(saved, block, 8);
  engine.ProcessBlock(block, kZeroChain, kCipherDecrypt);
  xorbuf(block, chainBytes, 8);
  std::memcpy(chainBytes, saved, 8);
  bosSecureZero(saved, sizeof saved);
}

DES3Base::DES3Base() {
  vector = ivBytes;
  chain = chainBytes;
  blockSize = 8;
  reinitialise = 1;
}

// Strength 112 copies two 8-byte keys, any other value three. The strength must therefore be set
// before the key: a later change copies nothing more.
void DES3Base::copyKey(const uchar* key) { std::memcpy(keyBytes, key, strength == 112 ? 16 : 24); }

void DES3Base::SetKey(const uchar* key, CipherDir) {
  copyKey(key);
  reinitialise = 1;
}

void DES3Base::SetIV(const uchar* iv) {
  std::memcpy(ivBytes, iv, 8);
  std::memcpy(chainBytes, iv, 8);
}

// A change makes the next transform rebuild the engines for encryption, replacing what
// keyForDecryption set up, so the Oracle classes need the strength set before their key.
void DES3Base::setCipherStrength(uint64_t bits) {
  if (bits != strength) {
    strength = bits;
    reinitialise = 1;
  }
}

// Inverts the order used in transform: decrypt with the third key, encrypt with the second,
// decrypt with the first. At 112 the first key serves as the third. Clearing the flag stops
// transform from building encryption schedules over these.
void DES3Base::keyForDecryption() {
  const uchar* k3 = strength == 112 ? keyBytes : keyBytes + 16;
  e1.SetKey(k3, kCipherDecrypt);
  e2.SetKey(keyBytes + 8, kCipherEncrypt);
  e3.SetKey(keyBytes, kCipherDecrypt);
  reinitialise = 0;
}

void DES3Base::transform(uchar* block) {
  // SetKey only stores the bytes, so the schedules are built here once, at the first block after a
  // change.
  if (reinitialise) {
    e1.SetKey(keyBytes, kCipherEncrypt);
    e2.SetKey(keyBytes + 8, kCipherDecrypt);
    e3.SetKey(strength == 112 ? keyBytes : keyBytes + 16, kCipherEncrypt);
    reinitialise = 0;
  }
  // The final permutation of one engine and the initial one of the next
  // cancel: one of each around the 48 rounds.
  const Tables& t = tables();
  const u64 v = permuteBytes(t.ip, loadBlock(block));
  u32 l = static_cast<u32>(v >> 32), r = static_cast<u32>(v);
  // Each call leaves the halves in the order the next one takes them, so they pass straight on.
  e1.cipherHalves(l, r);
  e2.cipherHalves(l, r);
  e3.cipherHalves(l, r);
  storeBlock(block, permuteBytes(t.fp, (static_cast<u64>(l) << 32) | r));
}

void DES3EncryptorOracle::ResetKeyAndIV(const uchar* key, const uchar* iv) {
  copyKey(key);
  keyForDecryption();
  SetIV(iv);
}

// CBC decryption with the object's own chain; the chain and direction arguments are ignored. The
// schedules must come from ResetKeyAndIV, since those built after SetKey encrypt.
void DES3EncryptorOracle::ProcessBlock(uchar* block, const uchar*, CipherDir) {
  uchar saved[8];
  std::memcpy(saved, block, 8);
  transform(block);
  xorbuf(block, chainBytes, 8);
  std::memcpy(chainBytes, saved, 8);
  bosSecureZero(saved, sizeof saved);
}

// The chain is left as it stands; a new message needs SetIV as well.
void DES3EncryptorOracleE::ResetKey(const uchar* key) {
  copyKey(key);
  keyForDecryption();
}

// Chains in the order of CBC encryption, but over the decrypt-encrypt-decrypt schedules of
// ResetKey. To undo a block, run encrypt-decrypt-encrypt on it, then xor the previous output. No
// copy is needed, as the result itself is the next chain value.
void DES3EncryptorOracleE::ProcessBlock(uchar* block, const uchar*, CipherDir) {
  xorbuf(block, chainBytes, 8);
  transform(block);
  std::memcpy(chainBytes, block, 8);
}
