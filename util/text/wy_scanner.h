// The configurable tokenizer in two twins: WyScanner over 8-bit text of a
// wyCPType, WyScannerW over UTF-16. A scanner walks a caller's buffer and
// hands out tokens that are slices of it with a kind and a start offset;
// options (quote characters, grouping, comments, decimal numbers, extra
// word characters, a delimiter set) are public members its users set.
#pragma once

#include "util/base/wy_string.h"
#include "util/base/wy_types.h"

class WyArray;

// Token kinds; an operator token's kind is its operator value instead.
enum : int {
  kWyTokNone = 0,          // fresh token, empty list item, NUL character
  kWyTokEnd = 1,           // end of input
  kWyTokWord = 2,
  kWyTokQuoted = 3,        // quoted string or bracketed group
  kWyTokUnterminated = 4,  // quoted string or group cut off by the end
  kWyTokNumber = 5,
  kWyTokListItem = 6,
  kWyTokIdentifier = 7,
  kWyTokDelimited = 8,
  kWyTokDecimal = 9,       // number holding a decimal point
  kWyTokOther = 10,
  kWyTokComment = 11,
  kWyTokOuterJoin = 12,    // "(+)"
};

// 0 normal scan, 1 list item, 2 identifier (may begin with '#', holds '#'
// and '$').
enum SearchType : int { wySearchNormal = 0, wySearchListItem = 1, wySearchIdentifier = 2 };

// One entry of the operator table: a character code, or for a
// two-character operator the first character times 256 plus the second.
struct OperatorInfo {
  int value;
  int getOpLen() const { return value >= 256 ? 2 : 1; }
};

class WyToken : public WySubString {
 public:
  WyToken() : WySubString(wyCPLocale) {}
  explicit WyToken(wyCPType type) : WySubString(type) {}
  WyToken(const uchar* text, ulong len, ulong pos) : WySubString(text, len, wyCPLocale), position(pos) {}
  WyToken(const uchar* text, ulong len, ulong pos, wyCPType type) : WySubString(text, len, type), position(pos) {}

  int kind = kWyTokNone;
  ulong position = 0;  // bytes from the start of the scanned text
};

class WyTokenW : public WySubStringW {
 public:
  WyTokenW() = default;
  WyTokenW(const ushort* text, ulong len, ulong pos) : WySubStringW(text, len), position(pos) {}

  int kind = kWyTokNone;
  ulong position = 0;  // code units from the start of the scanned text
};

class WyScanner : public WyObject {
 public:
  WyScanner() : WyScanner(nullptr, 0, wyCPLocale) {}
  explicit WyScanner(wyCPType type) : WyScanner(nullptr, 0, type) {}
  WyScanner(const uchar* text, ulong length) : WyScanner(text, length, wyCPLocale) {}
  WyScanner(const uchar* text, ulong length, wyCPType type);
  explicit WyScanner(const uchar* text);
  WyScanner(const uchar* text, wyCPType type);
  explicit WyScanner(const WySubString* slice);
  explicit WyScanner(WySubString& slice) : WyScanner(&slice) {}
  explicit WyScanner(WyString* source);
  WyScanner(const WyScanner&) = delete;
  WyScanner& operator=(const WyScanner&) = delete;

  void setScanString(const uchar* text, ulong length);
  void setScanString(const uchar* text, ulong length, wyCPType type);
  void setScanString(WyString* source);
  void setDefaultQuotes();
  void setValidFirstChars(const WyString* chars);
  void setValidMiddleChars(const WyString* chars);

  void getToken(WyToken& token, SearchType type = wySearchNormal);
  void getToken(WyToken& token, ulong position, ulong length);
  void unGetToken(WyToken& token);
  void getDelimitedToken(WyToken& token, ushort delimiter);
  // Splits the rest of the text into slices (parseList) or copies
  // (parseListWyString) appended to the array, which then owns them. 0, or
  // 1 with the error posted; items appended before a failure stay.
  int parseList(WyArray* array, uchar delimiter);
  int parseListWyString(WyArray* array, uchar delimiter);

  // Extend a token just started (its first character read) over a group,
  // a quoted string, an escaped group or a comment.
  void getMatchingSymbols(WyToken& token, ushort open, ushort close);
  void getQuotedToken(WyToken& token, ushort quote);
  void getSpecialToken(WyToken& token, uchar close);
  void getComment(WyToken& token, const uchar* start, ushort next);

  // 1 when the token and those after it spell the blank-separated words
  // (the token then spans them all); else 0 and the scanner is back where
  // it was.
  int isEqual(WyToken& token, const uchar* words);
  int isEqualCi(WyToken& token, const uchar* words);
  // list: NUL-terminated entries ended by an empty one.
  int isInSet(WyToken& token, const uchar* list);
  int isInSetCi(WyToken& token, const uchar* list);
  // Edit the source string (scanners built over a WyString only).
  int changeToken(const WyToken* token, const WySubString& text);
  int insertToken(WyToken* token, const WySubString& text);

  static const OperatorInfo* const Operators;
  static const ushort OperatorCount;

  const uchar* text = nullptr;
  ulong length = 0;
  ushort quoteChars[3] = {'\'', '"', '`'};  // 0 disables a slot
  ulong position = 0;
  WyString* sourceString = nullptr;
  WyString validFirstChars;
  WyString validMiddleChars;
  WyString delimiterSet;
  wyCPType cpType = wyCPLocale;
  ushort userOpen = 0xFFFF;  // 0xFFFF: no user bracket pair
  ushort userClose = 0;
  ulong lastCharSize = 0;
  unsigned braceGrouping : 1 = 0;
  unsigned parenGrouping : 1 = 0;
  unsigned commentsAsTokens : 1 = 0;
  unsigned skipComments : 1 = 0;
  unsigned decimalNumbers : 1 = 1;
  unsigned endOfInput : 1 = 0;
  int braceEscape = 0;
};

class WyScannerW : public WyObject {
 public:
  WyScannerW() : WyScannerW(nullptr, 0) {}
  WyScannerW(const ushort* text, ulong length);
  explicit WyScannerW(const ushort* text);
  explicit WyScannerW(const WySubStringW* slice);
  explicit WyScannerW(WySubStringW& slice) : WyScannerW(&slice) {}
  explicit WyScannerW(WyStringW* source);
  WyScannerW(const WyScannerW&) = delete;
  WyScannerW& operator=(const WyScannerW&) = delete;

  void setScanString(const ushort* text, ulong length);
  void setScanString(WyStringW* source);
  void setDefaultQuotes();
  void setValidFirstChars(const WyStringW* chars);
  void setValidMiddleChars(const WyStringW* chars);

  void getToken(WyTokenW& token, SearchType type = wySearchNormal);
  void getToken(WyTokenW& token, ulong position, ulong length);
  void unGetToken(WyTokenW& token);
  void getDelimitedToken(WyTokenW& token, ushort delimiter);
  int parseList(WyArray* array, ushort delimiter);
  int parseListWyString(WyArray* array, ushort delimiter);

  void getMatchingSymbols(WyTokenW& token, ushort open, ushort close);
  void getQuotedToken(WyTokenW& token, ushort quote);
  void getSpecialToken(WyTokenW& token, ushort close);
  void getComment(WyTokenW& token, const ushort* start, ushort next);

  int isEqual(WyTokenW& token, const ushort* words);
  int isEqual(WyTokenW& token, const ushort* words, ulong length);
  int isEqualCi(WyTokenW& token, const ushort* words);
  int isEqualCi(WyTokenW& token, const ushort* words, ulong length);
  int isInSet(WyTokenW& token, const ushort* list);
  int isInSetCi(WyTokenW& token, const ushort* list);
  int changeToken(const WyTokenW* token, const WySubStringW& text);
  int insertToken(WyTokenW* token, const WySubStringW& text);

  static const OperatorInfo* const Operators;
  static const ushort OperatorCount;

  const ushort* text = nullptr;
  ulong length = 0;
  ushort quoteChars[3] = {'\'', '"', '`'};
  ulong position = 0;
  WyStringW* sourceString = nullptr;
  WyStringW validFirstChars;
  WyStringW validMiddleChars;
  WyStringW delimiterSet;
  ushort userOpen = 0xFFFF;
  ushort userClose = 0;
  ulong lastCharSize = 0;
  uchar braceGrouping = 0;
  uchar parenGrouping = 0;
  uchar commentsAsTokens = 0;
  uchar skipComments = 0;
  uchar decimalNumbers = 1;
  uchar endOfInput = 0;
  uchar squareGrouping = 0;  // "[" opens a group closed by "]", "]]" inside
  int braceEscape = 0;
};
