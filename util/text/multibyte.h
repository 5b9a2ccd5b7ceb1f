// Character functions for 8-bit text of a given wyCPType and for UTF-16, and
// the lead-byte maps of code pages.
#pragma once

#include "util/text/unicode_port.h"

#include "util/base/wy_types.h"

// Declares the character walk, tests, counts and case mapping for 8-bit and UTF-16 text, together
// with functions that measure code-page text by lead-byte maps. The two cache types are only named
// here, so including this header does not bring in icu_convert.h. getPossibleLeadByteMap fills the
// cache for a code page; the functions that take only the cache return 1 until it has.
class WyPCU8Cache;
struct WyICUHandleCache;

// 8-bit text.
ulong wyCharSize(const uchar* p, wyCPType type);
const uchar* wyCharNext(const uchar* p, wyCPType type);
ulong wyCharNext(const uchar* buffer, ulong offset, wyCPType type);
// A p at or before start gives start.
const uchar* wyCharPrev(const uchar* start, const uchar* p, wyCPType type);
ulong wyCharPrev(const uchar* buffer, ulong offset, wyCPType type);
const uchar* wyCharLast(const uchar* p, wyCPType type);
ulong wyCharLast(const uchar* buffer, ulong len, wyCPType type);
int wyCharEqual(const uchar* a, const uchar* b, wyCPType type);
int wyCharEqual(const uchar* bufA, ulong offA, const uchar* bufB, ulong offB, wyCPType type);
ulong wyCharLen(const uchar* p, wyCPType type);
// len is in bytes; for wyCPUTF16 the result is in units.
ulong wyCharLen(const uchar* p, ulong len, wyCPType type);
// Leaves out a last character that len cuts off.
ulong wyUTF8CharLen(const uchar* p, ulong len);
int wyIsLeadByte(const uchar* p);
int wyIsLeadByte(const uchar* buffer, ulong offset);
// start must be the beginning of a character, and the cost grows with the distance to p.
int wyIs2ndByte(const uchar* start, const uchar* p);
int wyStrSBCSChar(const uchar* start, const uchar* p, uchar c);
int wyIsWhiteSpace(const uchar* p);
// The same within len bytes: never reads past p + len.
int wyIsWhiteSpace(const uchar* p, ulong len);
int wyIsAlpha(const uchar* p, wyCPType type);
int wyIsAlphaNumeric(const uchar* p, wyCPType type);
const uchar* wySkipBlanks(const uchar* p, wyCPType type);
void strUpper(char* s);
void strLower(char* s);
// Stops at a NUL even before len, and leaves a character alone if its mapped form has another
// size.
void strUpper(char* s, ulong len);
void strLower(char* s, ulong len);
unsigned javaToUpper(unsigned c);
unsigned javaToLower(unsigned c);

// UTF-16 text.
const ushort* wyCharNext(const ushort* p);
ulong wyCharNext(const ushort* buffer, ulong index);
// Index 0 gives 0.
ulong wyCharPrev(const ushort* buffer, ulong index);
const ushort* wyCharPrev(const ushort* start, const ushort* p);
ulong wyCharLast(const ushort* buffer, ulong len);
ulong wyCharLen(const ushort* p);
int wyIsWhiteSpace(const ushort* p);
// For units whose bytes are in the opposite order to the machine's.
int wyIsWhiteSpaceUTF16Swap(const ushort* p);
int wyIsAlpha(const ushort* p);
int wyIsAlphaNumeric(const ushort* p);
const ushort* wySkipBlanks(const ushort* p);
// Maps n units and does not stop at a NUL, unlike the overload without a length.
void strUpper(ushort* s, ulong n);
void strUpper(ushort* s);
void strLower(ushort* s);

// Lead-byte maps: entry b is 1 when byte b can start a multibyte character.
int generateLeadByteMap(UConverter* converter, const uchar** map);
// The map belongs to the cache, so callers must not free it.
int getPossibleLeadByteMap(WyPCU8Cache* maps, WyICUHandleCache* pool, long cp, const uchar** map);
int isPossibleLeadByte(WyPCU8Cache* maps, long cp, uchar b, int* out);
int getCountOfChars(WyPCU8Cache* maps, long cp, const uchar* text, ulong len, ulong* count);
int getCountOfBytes(WyPCU8Cache* maps, long cp, const uchar* text, ulong len, ulong* bytes);
int getCountOfBytes(WyPCU8Cache* maps, UConverter* converter, long cp, const uchar* text, ulong len, ulong* bytes);
// Either result pointer may be null.
int getCounts(WyPCU8Cache* maps, long cp, const uchar* text, ulong len, ulong* bytes, ulong* count);
ulong getCountOfUTF8Bytes(const uchar* text, ulong len);
