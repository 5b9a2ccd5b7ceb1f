// The text scrambler, in place, in an 8-bit and a UTF-16 form.
//   type 1: every element complemented;
//   type 2: the same, but line breaks (0x0A) and their complements stay, so
//           scrambled text keeps its lines;
//   type 3: a keyed 32-round cipher over pairs of elements; a null key means
//           the built-in default key.
// Other types leave the text unchanged. This is obfuscation, not
// encryption: anyone holding the library can undo it.
#pragma once

#include "util/base/wy_types.h"

void encrypt(uchar* text, ulong length, ushort type, const uchar* key);
void encrypt(ushort* text, ulong length, ushort type, const ushort* key);
void decrypt(uchar* text, ulong length, ushort type, const uchar* key);
void decrypt(ushort* text, ulong length, ushort type, const ushort* key);
