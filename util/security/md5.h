// The library's own MD5 digest (RFC 1321) over a message given as 32-bit
// words and measured in bits, independent of the crypto library.
#pragma once

#include <cstdint>

using u32 = std::uint32_t;

// Digest of the first bitLength bits of message (bytes in little-endian
// word order; a trailing partial byte contributes its high bits). Writes the
// state words A, B, C, D to digest[0..3].
void MD5(const u32* message, unsigned bitLength, u32* digest);

// value rotated left by count bits (count taken modulo 32).
unsigned leftRotate(unsigned value, unsigned char count);
