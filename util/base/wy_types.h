// Short names for the integer types the utility library's interfaces use.
#pragma once

#include <cstdint>

using uchar = unsigned char;
using ushort = unsigned short;
// 64 bits on every platform: on Linux the same type as unsigned long, on
// Windows (LLP64, where unsigned long has 32 bits) unsigned long long. Only
// x86-64 is built, so sizes and offsets held in a ulong never shrink.
using ulong = std::uint64_t;

static_assert(sizeof(ulong) == 8, "ulong holds 64-bit sizes and offsets");
static_assert(sizeof(void*) == 8, "only x86-64 is built");
static_assert(sizeof(std::uintptr_t) == sizeof(void*), "integers stored in pointer slots go through uintptr_t");
static_assert(sizeof(ushort) == 2, "UTF-16 code units are held in ushort");

// How an 8-bit text is encoded: the locale's multibyte encoding, UTF-16 held
// in bytes, or UTF-8.
enum wyCPType : int { wyCPLocale = 1, wyCPUTF16 = 2, wyCPUTF8 = 3 };
