// Comparison of 8-bit and UTF-16 text, exact and without regard to case, and
// SQL LIKE matching. Equality functions give 1 or 0; ordering functions -1,
// 0 or 1. Forms with lengths never read past them. 8-bit double-byte
// characters (two-byte characters of the locale) are compared exactly; UTF-16
// is compared by code point.
#pragma once

#include "util/base/wy_types.h"

// 8-bit.
int strEqualCi(const uchar* a, const uchar* b);
int strEqualCi(const uchar* a, ulong aLength, const uchar* b, ulong bLength);
short strCompare(const uchar* a, ulong aLength, const uchar* b, ulong bLength);
short strCompareCi(const uchar* a, const uchar* b);
short strCompareCi(const uchar* a, ulong aLength, const uchar* b, ulong bLength);
// A hash that texts equal to strEqualCi share.
ulong strHashCi(const uchar* a, ulong aLength);
int isCharEqual(const uchar* text, const uchar* pattern, ushort exact);
int strLike(const uchar* text, const uchar* pattern, uchar many, uchar one, uchar escape, unsigned exact,
            unsigned keepTrailing, wyCPType type);
int strLike(const uchar* text, ulong textLength, const uchar* pattern, ulong patternLength, uchar many, uchar one,
            uchar escape, unsigned exact, unsigned keepTrailing, wyCPType type);

// UTF-16.
int strEqual(const ushort* a, const ushort* b);
int strEqual(const ushort* a, ulong aLength, const ushort* b);
int strEqual(const ushort* a, const ushort* b, ulong bLength);
int strEqualSameLens(const ushort* a, const ushort* b, ulong length);
int strEqualCi(const ushort* a, const ushort* b);
int strEqualCi(const ushort* a, ulong aLength, const ushort* b);
int strEqualCi(const ushort* a, const ushort* b, ulong bLength);
int strEqualCi(const ushort* a, ulong aLength, const ushort* b, ulong bLength);
short strCompare(const ushort* a, const ushort* b);  // unit order
short strCompare(const ushort* a, ulong aLength, const ushort* b);
short strCompare(const ushort* a, ulong aLength, const ushort* b, ulong bLength);
short strCompareCi(const ushort* a, const ushort* b);
short strCompareCi(const ushort* a, ulong aLength, const ushort* b);
short strCompareCi(const ushort* a, ulong aLength, const ushort* b, ulong bLength);
ulong strHashCi(const ushort* a, ulong aLength);
short strCompareUTF8(const ushort* a, const uchar* utf8);
int isCharEqual(const ushort* text, const ushort* pattern, ushort exact);
int strLike(const ushort* text, ulong textLength, const ushort* pattern, ulong patternLength, ushort many, ushort one,
            ushort escape, unsigned exact, unsigned keepTrailing);
