// UTF-16 string vocabulary of the driver: thin wrappers over ICU's string
// functions, character tests, and conversions between ASCII or numbers and
// UTF-16 text. Lengths are in code units; a string ends at its first 0 unit.
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <cstdint>

// Results of the copying conversions.
inline constexpr int kCopyComplete = 1;
inline constexpr int kCopyTruncated = -1327;
inline constexpr int kCopyReplaced = -1328;
inline constexpr int kBadBase = -601;

int WStrLen(const SQLWCHAR* text);
void WStrCopy(SQLWCHAR* destination, const SQLWCHAR* source);
// No terminator is added when source holds n units or more.
void WStrCopyN(SQLWCHAR* destination, const SQLWCHAR* source, int n);
void WStrCat(SQLWCHAR* destination, const SQLWCHAR* source);
// Appends at most n units and a terminator.
void WStrCatN(SQLWCHAR* destination, const SQLWCHAR* source, int n);
int WStrCompare(const SQLWCHAR* a, const SQLWCHAR* b);
int WStrCompareN(const SQLWCHAR* a, const SQLWCHAR* b, int n);
SQLWCHAR* WStrChr(const SQLWCHAR* text, SQLWCHAR unit);
SQLWCHAR* WStrRChr(const SQLWCHAR* text, SQLWCHAR unit);
SQLWCHAR* WStrStr(const SQLWCHAR* text, const SQLWCHAR* pattern);
SQLWCHAR WCharToUpper(SQLWCHAR unit);
SQLWCHAR WCharToLower(SQLWCHAR unit);
void WStrToUpper(SQLWCHAR* text);
void WStrToLower(SQLWCHAR* text);
// "0" to "9".
int WIsDigit(SQLWCHAR unit);
// Blank, tab, carriage return, line feed: only these four.
int WIsSpace(SQLWCHAR unit);
int WIsXDigit(SQLWCHAR unit);

// Widens at most n bytes (each as 0 to 255); always terminates the
// destination (which must hold n + 1 units). kCopyTruncated when the source
// was longer than n, else kCopyComplete.
int CopyNarrowToWideN(SQLWCHAR* destination, int n, const char* source);
// Narrows at most n units: a unit of 255 or below as that byte, any other as
// 0x1A. Always terminates (destination holds n + 1 bytes). kCopyTruncated
// when the source was longer than n, else kCopyReplaced when a unit was
// replaced, else kCopyComplete.
int CopyWideToNarrowN(char* destination, int n, const SQLWCHAR* source);
// strtol of the text in the given base, stored as 32 bits. Returns 1.
int WStrToLong(int32_t* value, const SQLWCHAR* text, int base);
// The value in base 8, 10 or 16 into destination (n units and a
// terminator); any other base writes an empty string and gives kBadBase.
int LongToWStr(SQLWCHAR* destination, int n, int32_t value, int base);

// --- text helpers ------------------------------------------------------------
// UTF-8 (terminated) to UTF-16 in out: at most capacity - 1 units and a
// terminator; malformed bytes become U+FFFD. 0, or -1 on failure.
int Utf8ToWide(const char* utf8, SQLWCHAR* out, int capacity);
