// Conversions between code pages, UTF-16 and UTF-8 with converters the
// caller supplies. Every routine returns a WyConvertReturn and posts nothing.
// Lengths: bytes for 8-bit text, units for UTF-16; written counts exclude the
// terminator. A nonzero swap flag means the caller's UTF-16 is in the other
// byte order: a swapped copy of the input is converted (the caller's input is
// never changed), or the UTF-16 output is swapped.
#pragma once

#include <cstdint>
#include "util/text/unicode_port.h"

#include "util/base/wy_types.h"
#include "util/text/icu_convert.h"

// Through a UTF-16 pivot of 2,000 units; written and consumed may be null.
WyConvertReturn kvAnsiToUTF8(char* dst, long dstLen, const char* src, long srcLen, long* written, long* consumed,
                             UConverter* from, UConverter* utf8);
WyConvertReturn kvUTF8ToAnsi(char* dst, long dstLen, const char* src, long srcLen, long* written, long* consumed,
                             UConverter* to, UConverter* utf8);
WyConvertReturn kvCpgToCpg(char* dst, long dstLen, const char* src, long srcLen, long* written, long* consumed,
                           UConverter* from, UConverter* to);
// As kvCpgToCpg, and wipes the pivot afterwards (for secrets).
WyConvertReturn kvCpgToCpg2(char* dst, long dstLen, const char* src, long srcLen, long* written, long* consumed,
                            UConverter* from, UConverter* to);

// Character-complete: only whole characters, always terminated; on
// truncation written is the length the whole text needs.
WyConvertReturn kvAnsiToUTF8(char* dst, long dstLen, const char* src, long srcLen, long* written, UConverter* from,
                             UConverter* utf8);
WyConvertReturn kvCpgToCpg(char* dst, long dstLen, const char* src, long srcLen, long* written, UConverter* from,
                           UConverter* to);
WyConvertReturn kvUTF8ToAnsi(char* dst, long dstLen, const char* src, long srcLen, long* written, UConverter* to,
                             UConverter* utf8);

WyConvertReturn kvUCS2ToAnsi(char* dst, long dstLen, const ushort* src, long srcLen, long* written, long* consumed,
                             UConverter* converter, int swap);
WyConvertReturn kvUCS2ToAnsi(char* dst, long dstLen, const ushort* src, long srcLen, long* written,
                             UConverter* converter, int swap);
WyConvertReturn kvAnsiToUCS2(ushort* dst, long dstLen, const char* src, long srcLen, long* written, long* consumed,
                             UConverter* converter, int swap);
WyConvertReturn kvAnsiToUCS2(ushort* dst, long dstLen, const char* src, long srcLen, long* written,
                             UConverter* converter, int swap);

// -3 as a source length means NUL-terminated.
WyConvertReturn kvUTF16ToUTF8(char* dst, long dstLen, const ushort* src, long srcLen, long* written, int swap);
WyConvertReturn kvUTF16ToUTF8ReqLen(char* dst, long dstLen, const ushort* src, long srcLen, long* written, int swap);
WyConvertReturn kvUTF8ToUTF16(ushort* dst, long dstLen, const char* src, long srcLen, long* written, int swap);
WyConvertReturn kvUTF8ToUTF16ReqLen(ushort* dst, long dstLen, const char* src, long srcLen, long* written, int swap);

extern "C" {
UChar* ConvUTF8ToUTF16(UChar** target, int32_t capacity, int32_t* length, const char** source, int32_t sourceLength,
                       UErrorCode* status);
char* ConvUTF16ToUTF8(char** target, int32_t capacity, int32_t* length, const UChar** source, int32_t sourceLength,
                      UErrorCode* status);
}

void kvUCS2Swap(ushort* dst, const ushort* src, long n);
char* kvUnicodeDup(const char* s);
long kvUnicodeCopy(char* dst, const char* s);
long kvUnicodeLen(const char* s);
long kvUCS2Len(const ushort* p);
long kvAsciiLenOfUnicodeStr(const char* s);
long kvAsciiLenOfUnicodeStr(long, const char* s);
long kvAsciiLenOfUnicodeStr(const char* s, long len);
long kvAsciiLenOfUnicodeStr(long, const char* s, long len);
unsigned UTF16CharFromUTF8Char(unsigned cp);
unsigned UTF8CharFromUTF16Char(unsigned cp);
uchar* kvAppendUTF8(uchar* p, unsigned cp);
void kvUTF8Upper(uchar* text, long len);
void kvUTF8Upper(uchar* text);
