// The grammar lexer: turns 8-bit text into the token numbers grammars are
// written in. Words found in a keyword list carry the keyword's number;
// operators come one character at a time; a quoted literal comes as its
// opening quote, the tokens inside it and its closing quote. The lexer can
// save and restore its exact position for a backtracking parser.
#pragma once

#include "util/base/wy_object.h"
#include "util/base/wy_types.h"
#include "util/text/wy_scanner.h"

// Token numbers the lexer delivers besides punctuation (8 to 39) and
// keyword numbers.
enum : short {
  kWyLexNone = 0,
  kWyLexEnd = 1,
  kWyLexWord = 2,
  kWyLexUnterminated = 4,
  kWyLexNumber = 5,
  kWyLexQuote = 40,            // opening or closing quote of a literal
  kWyLexLiteralContents = 41,  // a literal's whole contents
};

// The number of a punctuation character, 0 for any other character.
short wyPunctuationNumber(unsigned ch);

// A packed table of keywords: entries of a NUL-terminated text and a 2-byte
// number in machine order, ended by an empty text.
class WyKeywordList : public WyObject {
 public:
  WyKeywordList() = default;
  explicit WyKeywordList(const uchar* table) { init(table); }
  ~WyKeywordList() override;
  WyKeywordList(const WyKeywordList&) = delete;
  WyKeywordList& operator=(const WyKeywordList&) = delete;

  int init(const uchar* table);  // 1 when the copy cannot be made
  // 0 and the keyword's number when found, else 1.
  int lookup(const char* word, short* number) const;
  int lookup(const uchar* word, ulong length, short* number) const;
  void setCaseSensitiveCompare(int flag) { caseSensitive_ = flag; }

 private:
  uchar* table_ = nullptr;
  int caseSensitive_ = 1;
};

class WyLexer : public WyObject {
 public:
  WyLexer() = default;
  WyLexer(const char* text, WyKeywordList* keywords) : WyLexer(text, wyCPLocale, keywords) {}
  WyLexer(const char* text, wyCPType type, WyKeywordList* keywords);
  ~WyLexer() override;
  WyLexer(const WyLexer&) = delete;
  WyLexer& operator=(const WyLexer&) = delete;

  void newString(const char* text);
  void newString(const char* text, wyCPType type);
  void setKeywordList(WyKeywordList* list) { keywords_ = list; }
  WyScanner* getScanner() const { return current_; }
  void setLiteralQuoteChars(ushort first, ushort second, ushort third);
  // Extra characters that may start a word, continue one, or both (each
  // may be null). 1 when a copy cannot be made.
  int setValidChars(const char* first, const char* middle, const char* both);

  // The next token's number and (text given) its text, which the lexer
  // owns until the next call. 1 when the token cannot be delivered.
  int nextToken(short* number, const char** text);
  int thisToken(short* number, const char** text, int advance);
  void backup();
  int tokenIsLiteral() const { return literal_ != nullptr; }
  int getLiteralContents(const char** text);

  // The caller supplies literalToken and owns what comes back; the
  // returned scanner only marks a position inside a literal.
  int getPosition(WyToken** token, short* index, WyScanner** literalScanner, WyToken* literalToken);
  // Puts the lexer back where getPosition found it; the arguments stay the
  // caller's.
  int setPosition(const WyToken* token, short index, const WyScanner* literalScanner, const WyToken* literalToken);

 private:
  WyScanner* makeLiteralScanner(const WyToken& quoted);
  int setText(const uchar* text, ulong length);
  void addExtraChars(WyScanner* s) const;

  WyScanner* current_ = nullptr;
  WyScanner* main_ = nullptr;
  WyScanner* literal_ = nullptr;
  WyToken token_;
  WyToken literalToken_;
  wyCPType cpType_ = wyCPLocale;
  char* text_ = nullptr;
  short index_ = 0;
  WyKeywordList* keywords_ = nullptr;
  char* validFirst_ = nullptr;
  char* validMiddle_ = nullptr;
  char* validBoth_ = nullptr;
};
