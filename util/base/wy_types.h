// Short names for the integer types the utility library's interfaces use.
#pragma once

#include <cstdint>

using uchar = unsigned char;
using ushort = unsigned short;
using ulong = unsigned long;

// How an 8-bit text is encoded: the locale's multibyte encoding, UTF-16 held
// in bytes, or UTF-8.
enum wyCPType : int { wyCPLocale = 1, wyCPUTF16 = 2, wyCPUTF8 = 3 };
