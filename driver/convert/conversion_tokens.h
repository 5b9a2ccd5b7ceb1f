// Token reading over UTF-16 text for the date/time, GUID and interval
// parsers: the next token with its kind, and the position of an ODBC escape
// clause.
#pragma once

#include <cstdint>

enum ConvTokenKind : int {
  kConvTokenNone = 0,    // nothing left
  kConvTokenWord = 1,    // a name (possibly dot-qualified), a quoted string or a 0x... literal
  kConvTokenNumber = 2,  // decimal digits
  kConvTokenOther = 3,   // one other character
};

// Reads the next token of text[0..length): blanks before it are counted in
// *start (the token's offset), its length in units goes to *tokenLength.
int ConvNextToken(const char16_t* text, int32_t length, int32_t* start, int32_t* tokenLength);

// Finds an escape clause at the start of text: "{" (returns 1) or the long
// form "--(*" (returns 4, *prefixLength = the length of its vendor prefix).
// *contentLength counts the units between the opening and the closing
// marker; -1 when the clause is not closed. Returns length when the text
// does not start with a clause.
int32_t ConvLocateEscapeClause(const char16_t* text, int32_t length, int32_t* contentLength,
                               int32_t* prefixLength);

// Case-insensitive comparison of count units of text with an ASCII word.
bool ConvWordEquals(const char16_t* text, int32_t count, const char* word);

inline bool ConvIsSpace(char16_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
