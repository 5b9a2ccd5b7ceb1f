// Copies (bounded, widening, narrowing, byte-swapping), quoting and
// unquoting, searching, character-set tests, UTF-16 length and right trims,
// over plain 8-bit and UTF-16 character arrays. Copies write a terminator
// and return a pointer to it unless said otherwise. Bounded copies never
// split a surrogate pair or a multibyte character.
#pragma once

#include "util/base/wy_types.h"

// Offers one overloaded set of text routines in which the argument types choose the conversion and
// the presence of a size or length chooses the bounds. An output size counts elements including
// the terminator, while an input length counts elements without one. Forms that take no output
// size rely on the caller for room. 8-bit routines that must recognise characters take a wyCPType;
// the UTF-16 ones need none. Searches return a pointer into the caller's text, or null, and so
// stay valid only as long as that text.
uchar* strCopy(uchar* out, const uchar* in, ulong n);
uchar* strCopy(uchar* out, ulong size, const uchar* in);
uchar* strCopy(uchar* out, ulong size, const uchar* in, ulong n);
uchar* strCat(uchar* out, const uchar* in, ulong n);
ushort* strCopy(ushort* out, const ushort* in);
ushort* strCopy(ushort* out, ulong size, const ushort* in);
ushort* strCopy(ushort* out, ulong size, const ushort* in, ulong n);
ushort* strCopy(ushort* out, const ushort* in, ulong n);
ushort* strCopy(ushort* out, const uchar* in);
ushort* strCopy(ushort* out, ulong size, const uchar* in);
ushort* strCopy(ushort* out, const uchar* in, ulong n);
ushort* strCopyUTF16Swap(ushort* out, const uchar* in);
ushort* strCopyUTF16Swap(ushort* out, const ushort* in, ulong n);
uchar* strCopy(uchar* out, const ushort* in);
uchar* strCopy(uchar* out, const ushort* in, ulong n);
uchar* strCopy(uchar* out, ulong size, const ushort* in, ulong n);
// Returns the number of units written instead of a pointer. Text without both outer brackets is
// copied unchanged.
ulong strCopyUnBracket(ushort* out, const ushort* in, ulong n);

// The output may need 2n + 3 bytes: every input byte doubled, two outer quotes and the terminator.
uchar* strCopyQuoted(uchar* out, const uchar* in, ulong n, wyCPType type, ushort quote);
uchar* strCopyQuoted(uchar* out, const uchar* in, wyCPType type, ushort quote);
uchar* strCatQuoted(uchar* out, const uchar* in, wyCPType type, ushort quote);
ushort* strCopyQuoted(ushort* out, const ushort* in, ulong n, ushort quote);
uchar* strCopyUnquoted(uchar* out, const uchar* in);
// Takes the first byte as the quote and removes the last one unchecked; in and out may be the same
// array.
uchar* strCopyUnquoted(uchar* out, const uchar* in, ulong n);
ushort* strCopyUnquoted(ushort* out, const ushort* in, ulong n);
// These four work in place and return the new length, which equals the old one if the text was not
// quoted.
ulong strRemoveQuotes(uchar* text, uchar quote, wyCPType type);
// Writes no terminator, so the caller goes by the returned length.
ulong strRemoveQuotes(uchar* text, ulong n, uchar quote, wyCPType type);
ulong strRemoveQuotes(ushort* text, ushort quote);
ulong strRemoveQuotes(ushort* text, ulong n, ushort quote);

const uchar* strFind(const uchar* text, uchar ch, wyCPType type);
const uchar* strFindAnsi(const uchar* text, uchar ch);
const uchar* strFind(const uchar* text, const uchar* find, wyCPType type);
const uchar* strFind(const uchar* text, ulong n, const uchar* find, ulong findLength, wyCPType type);
const uchar* strFindReverse(const uchar* text, uchar ch, wyCPType type);
// Finds ch only outside sections enclosed by one of the three quotes. An unused quote can be
// passed as 0, which never matches.
const uchar* strFind(const uchar* text, uchar ch, uchar quote1, uchar quote2, uchar quote3, wyCPType type);
const uchar* strFindExt(const uchar* path, wyCPType type);
const uchar* strFindExt(const uchar* path, ulong n, wyCPType type);
const uchar* strFindCi(const uchar* text, const uchar* find, wyCPType type);
const uchar* strFindCi(const uchar* text, ulong n, const uchar* find, wyCPType type);
// Works on temporary uppercased copies, so null can also mean that memory ran out.
const uchar* strFindCi(const uchar* text, ulong n, const uchar* find, ulong findLength, wyCPType type);
// Compares in place against two forms of the search text, both described by the one findLength,
// and allocates nothing.
const uchar* strFindCi(const uchar* text, ulong n, const uchar* findA, const uchar* findB, ulong findLength,
                       wyCPType type);
// Gives 1 only if every character is in the set or in a chosen class. The set may be null; class
// bits are 1 for a-z, 2 for A-Z and 4 for 0-9.
int strContains(const uchar* text, ulong n, const uchar* set, ushort classes, wyCPType type);
int strDoesNotContain(const uchar* text, ulong n, const uchar* set, ushort classes, wyCPType type);

const ushort* strFind(const ushort* text, ushort ch);
const ushort* strFind(const ushort* text, ulong n, ushort ch);
// The set is terminated by zero, while the text is limited by n.
const ushort* strFindAnyChar(const ushort* text, ulong n, const ushort* set);
const ushort* strFindAnyChar(const ushort* text, ulong n, const uchar* set);
const ushort* strFind(const ushort* text, const ushort* find, ulong findLength);
const ushort* strFind(const ushort* text, ulong n, const ushort* find, ulong findLength);
const ushort* strFindCi(const ushort* text, ushort ch);
const ushort* strFindCi(const ushort* text, ulong n, ushort ch);
const ushort* strFindCi(const ushort* text, const ushort* find, ulong findLength);
const ushort* strFindCi(const ushort* text, ulong n, const ushort* find, ulong findLength);
const ushort* strFindReverse(const ushort* text, ulong n, ushort ch);
const ushort* strFind(const ushort* text, ushort ch, ushort quote1, ushort quote2, ushort quote3);
const ushort* strFindExt(const ushort* path);
const ushort* strFindExt(const ushort* path, ulong n);

// Counts units, so a surrogate pair adds 2.
ulong strLen(const ushort* text);
// The forms that return a length leave the text unchanged; the void ones shorten it by writing a
// new terminator.
ulong strRightTrim(const ushort* text, ulong n);
ulong strRightTrimUTF16Swap(const ushort* text, ulong n);
void strRightTrim(ushort* text);
ulong strRightTrim(const uchar* text, ulong n, wyCPType type);
void strRightTrim(uchar* text, wyCPType type);
ulong strRightTrimBlanks(const uchar* text, ulong n, wyCPType type);
void strRightTrimBlanks(uchar* text, wyCPType type);
