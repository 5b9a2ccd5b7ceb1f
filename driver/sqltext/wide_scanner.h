// A token reader over UTF-16 SQL text for the statement analysers: words,
// quoted names, strings, numbers and single characters, with comments and
// blanks passed over, all read from the statement lexer's tokens. It keeps
// pointers into the caller's text and never reads beyond the given length.
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <cstdint>
#include <string>

enum WideTokenKind : int {
  kWideEnd = 0,      // nothing left
  kWideWord = 1,     // identifier or keyword (letters, digits, _ @ # $)
  kWideQuoted = 2,   // quoted identifier: "..." or an identifier-quote pair
  kWideString = 3,   // '...' or N'...'
  kWideNumber = 4,   // digits, with a decimal point or exponent
  kWideChar = 5,     // any other single character
};

struct WyWideToken {
  WideTokenKind kind = kWideEnd;
  int32_t start = 0;  // offset in the scanned text
  const SQLWCHAR* text = nullptr;
  int32_t length = 0;
};

class WyWideScanner {
 public:
  WyWideScanner() = default;
  WyWideScanner(const SQLWCHAR* text, int32_t length) { Start(text, length); }

  // Starts over the text; the identifier quotes stay as chosen.
  void Start(const SQLWCHAR* text, int32_t length);
  // Chooses the delimiters of quoted identifiers besides the double quote
  // (0 for none).
  void SetIdentifierQuotes(SQLWCHAR open, SQLWCHAR close) {
    quoteOpen_ = open;
    quoteClose_ = close;
  }
  // Next token; false (and a kWideEnd token) at the end.
  bool Next(WyWideToken* token);
  // The token after the current position, without consuming it.
  WyWideToken Peek();
  int32_t Position() const { return pos_; }
  void SetPosition(int32_t position) { pos_ = position < 0 ? 0 : position > length_ ? length_ : position; }
  const SQLWCHAR* Text() const { return text_; }
  int32_t Length() const { return length_; }

  // True when the token is a word equal to the ASCII keyword, ignoring case.
  static bool IsKeyword(const WyWideToken& token, const char* keyword);
  // True when the token is a word that begins with the keyword (ignoring case).
  static bool StartsWithKeyword(const WyWideToken& token, const char* keyword);
  // True when the token is the single character c.
  static bool IsChar(const WyWideToken& token, SQLWCHAR c) {
    return token.kind == kWideChar && token.length == 1 && token.text[0] == c;
  }
  // True when token and the one after it are the two words of first second
  // (e.g. "GROUP" "BY"); the second token is consumed then.
  bool IsTwoWordKeyword(const WyWideToken& token, const char* first, const char* second);

  // A name token as the name it stands for: delimiters removed and doubled
  // closing delimiters undone.
  static std::u16string NameOf(const WyWideToken& token);

 private:
  void SkipBlanksAndComments();

  const SQLWCHAR* text_ = nullptr;
  int32_t length_ = 0;
  int32_t pos_ = 0;
  SQLWCHAR quoteOpen_ = 0;
  SQLWCHAR quoteClose_ = 0;
};
