// Memory and byte primitives: copies, fills, swaps, 8-bit string basics,
// byte and collation comparisons, alignment and locked word exchanges.
#pragma once

#include "util/base/wy_types.h"

extern "C" {
// The order matters when the ranges overlap: with dst below src the bytes are read before the
// writes reach them, whereas with dst = src + 1 the copy can reread what it has just written.
void BUTMEMCP(void* dst, const void* src, unsigned long n);   // front to back
// The counterpart for a destination that starts above an overlapping source: working down from the
// end, it reads the tail before overwriting it.
void BUTMMCPD(void* dst, const void* src, unsigned long n);   // back to front
unsigned BUTU8FIL(unsigned char* buf, unsigned value, unsigned long n);
void BUTMMSWP(char* a, char* b, unsigned long n);
void butswap(void* base, unsigned i, unsigned j, unsigned size);
unsigned long BUTSTLEN(const void* s);
// Because the result points at the terminator and not at dst, a caller can pass it as the next
// destination and append without measuring the text again.
char* BUTSTCPY(char* dst, const char* src);  // returns the terminator written
char* BUTSTCAT(char* dst, const char* src);
short BUTSTCMP(const char* a, const char* b);
short BUTMMCMP(const void* a, const void* b, unsigned long n);
}

void memCopyHuge(void* dst, const void* src, ulong n);
void fastMemCopy(void* dst, const void* src, ulong n);
void memCopyAligned(void* dst, const void* src, ulong n);
void memFillHuge(void* buf, uchar value, ulong n);
void memZero(void* p, ulong n);
void memZero4Byte(void* p, ulong n);

short memCompareHuge(const void* a, const void* b, ulong n);
int memEqual(const void* a, const void* b, ulong n);
int memEqualCi(const void* data, const void* form1, const void* form2, ulong n);
short strComparePad(const uchar* a, const uchar* b);
short strCompareIntl(const uchar* a, const uchar* b);
short strCompareIntl(const uchar* a, ulong aLen, const uchar* b, ulong bLen);
short strCompareCiIntl(const uchar* a, const uchar* b);
short strCompareCiIntl(const uchar* a, ulong aLen, const uchar* b, ulong bLen);
short strCompareWithMaxLength(const uchar* a, const uchar* b, ulong n);
short strCompareIntl(const ushort* a, const ushort* b);
short floatCompare(const uchar* a, const uchar* b);

int verifyByteBoundary(ushort b);
// The value is taken by reference, so the aligned result replaces the argument; a caller that
// still needs the unaligned value has to keep a copy.
void alignOnByteBoundary(ulong& v, ushort b);
void alignOnByteBoundary(ushort& v, ushort b);
void alignOnByteBoundary(void*& p, ushort b);

ulong atomicTaskExchange(ulong* p, ulong v);
ulong atomicThreadExchange(ulong* p, ulong v);
ushort countDBLibInits(ushort up);
