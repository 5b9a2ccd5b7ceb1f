// Integers to decimal text and back (8-bit and UTF-16), a fixed-width
// decimal field, hex encoding and decoding, and CRC-32. Parsers post 2701
// (out of range) or 2702 (not a number) with the text and return 1, leaving
// the output alone; writers return the units written, 0 when the text does
// not fit.
#pragma once

#include "util/base/wy_types.h"

enum : ushort { kWyErrNumberRange = 2701, kWyErrNotNumber = 2702, kWyErrHexDigit = 2708 };

// Decimal text, no terminator; 0 and nothing written when it needs more
// than size units (a negative value keeps its '-' then).
ushort convert(uchar* buf, ulong size, unsigned value);
ushort convert(uchar* buf, ulong size, int value);
ushort convert(uchar* buf, ulong size, ulong value);
ushort convert(uchar* buf, ulong size, long value);
ushort convert(ushort* buf, ulong size, unsigned value);
ushort convert(ushort* buf, ulong size, int value);
ushort convert(ushort* buf, ulong size, ulong value);
ushort convert(ushort* buf, ulong size, long value);
ushort convertUTF16Swap(ushort* buf, ulong size, unsigned value);
ushort convertUTF16Swap(ushort* buf, ulong size, int value);
ushort convertUTF16Swap(ushort* buf, ulong size, ulong value);
ushort convertUTF16Swap(ushort* buf, ulong size, long value);
// Into a buffer of at least 32 units, terminated.
ushort convert(uchar* buf, ulong value);
ushort convert(uchar* buf, long value);
ushort convert(ushort* buf, ulong value);
ushort convert(ushort* buf, long value);
ushort convert(ushort* buf, unsigned value);
ushort convert(ushort* buf, int value);

// A blank-filled field of width characters and a terminator (buf holds
// width + 1); returns the digits written, 0 with '*' when it does not fit.
ushort convert(uchar* buf, ushort width, ulong value, ushort leftAlign);
ushort convert(uchar* buf, ushort width, long value, ushort leftAlign);

// UTF-16 parsers.
int convert(const ushort* text, ulong* out);
int convert(const ushort* text, long* out);
int convert(const ushort* text, unsigned* out);
int convert(const ushort* text, int* out);
int convert(const ushort* text, ushort* out);
int convert(const ushort* text, ulong count, ulong* out);
int convert(const ushort* text, ulong count, long* out);
int convert(const ushort* text, ulong count, unsigned* out);
int convert(const ushort* text, ulong count, int* out);
int convert(const ushort* text, ulong count, ushort* out);
// 8-bit parsers, by the rule of the UTF-16 ones: blanks around the number,
// one sign, at least one digit.
int convert(const uchar* text, ulong* out);
int convert(const uchar* text, long* out);
int convert(const uchar* text, int* out);
int convert(const uchar* text, unsigned* out);  // out may be null: validate only
int convert(const uchar* text, ushort* out);
int convert(const uchar* text, short* out);
int convert(const uchar* text, uchar* out);
int convert(const uchar* text, char* out);
int convert(const uchar* text, ushort count, ushort* out);
int convert(const uchar* text, ushort count, short* out);
int convert(const uchar* text, ushort count, int* out);
int convert(const uchar* text, ushort count, unsigned* out);
int convert(const uchar* text, ushort count, long* out);
int convert(const uchar* text, ushort count, ulong* out);

// Marks the thread's last error as a cast failure (SQLSTATE 22018).
void convert_helper();

ushort hexify(uchar* out, ulong value, ushort minDigits);
ulong hexify(uchar* out, const uchar* data, ulong len);
ulong hexifyHuge(uchar* out, const uchar* data, ulong len);
ulong wideHexify(ushort* out, const uchar* data, ulong len);
int dehexify(uchar* out, const uchar* hex, ulong len);
int dehexifyHuge(uchar* out, const uchar* hex, ulong len);
// Doubles every decoded byte equal to escape; *outLen gets the bytes written.
int dehexify(uchar* out, const uchar* hex, ulong len, uchar escape, ulong* outLen);
int wideDehexify(uchar* out, const ushort* hex, ulong len);
int isHexString(const uchar* data, ulong len);

unsigned updateCRC32(unsigned crc, const uchar* data, unsigned len);
