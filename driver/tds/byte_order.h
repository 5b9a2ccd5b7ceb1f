// Byte-order reversal and unaligned little-endian reads for wire values.
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <cstddef>
#include <cstdint>

// Copies count bytes (overlap allowed) and reverses their order in dst.
void ReverseCopy(void* dst, const void* src, size_t count);
void CopyReversed(void* dst, const void* src, size_t count);
// Swaps the two bytes of each UTF-16 unit; dst may equal src.
void SwapByteOrder16(void* dst, const void* src, size_t units);
// Copies units forward one by one; nothing for count <= 0; no terminator.
void CopyWideChars(SQLWCHAR* dst, const SQLWCHAR* src, int64_t count);

// Little-endian values from any alignment.
float ReadFloat4(const void* p);
int64_t ReadInt8(const void* p);
uint64_t ReadUInt8(const void* p);
double ReadFloat8(const void* p);
uint16_t ReadUInt2(const void* p);
uint32_t ReadUInt4(const void* p);
// Big-endian 16-bit value (the packet header's length).
uint16_t ReadUInt2BigEndian(const void* p);
void WriteUInt2BigEndian(void* p, uint16_t value);

// Block copy, source first; returns 1.
int CopyBytes(const void* src, void* dst, size_t count);
