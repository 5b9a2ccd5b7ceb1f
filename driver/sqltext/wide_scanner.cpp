/*
 * Cuts UTF-16 SQL text into tokens on demand: each read skips trivia, asks the statement lexer
 * what stands at the current offset and sorts the answer into the scanner's own kinds. Tokens are
 * views into the caller's text, so that text must outlive them. Between reads only the offset
 * moves, which is why looking ahead is a plain read followed by putting the offset back.
 */
#include "driver/sqltext/wide_scanner.h"

#include "driver/sqltext/sql_lexer.h"

namespace {

bool IsDigit(SQLWCHAR c) { return c >= '0' && c <= '9'; }
SQLWCHAR Lower(SQLWCHAR c) { return c >= 'A' && c <= 'Z' ? SQLWCHAR(c + 32) : c; }

}  // namespace

void WyWideScanner::Start(const SQLWCHAR* text, int32_t length) {
  text_ = text;
  length_ = text == nullptr || length < 0 ? 0 : length;
  pos_ = 0;
}

void WyWideScanner::SkipBlanksAndComments() {
  // The lexer's blanks and comments, and form feeds and vertical tabs.
  while (pos_ < length_) {
    const SqlToken t = SqlTokenAt(text_, length_, pos_, nullptr);
    // The lexer reports these two as kOther, so without this test they would come out as kWideChar
    // tokens.
    const bool feed = t.kind == SqlTokenKind::kOther && (text_[pos_] == '\f' || text_[pos_] == '\v');
    if (!t.IsTrivia() && !feed) return;
    pos_ = t.End();
  }
}

bool WyWideScanner::Next(WyWideToken* token) {
  SkipBlanksAndComments();
  WyWideToken t;
  t.start = pos_;
  t.text = text_ + pos_;
  if (pos_ >= length_) {
    t.text = text_ + length_;
    *token = t;
    return false;
  }
  const SQLWCHAR c = text_[pos_];
  int32_t end = pos_ + 1;
  // Every kind is the lexer's token or read from its tokens. Brackets are a
  // name only when chosen as its quotes.
  const SqlToken run = SqlTokenAt(text_, length_, pos_, nullptr);
  if (run.kind == SqlTokenKind::kString) {
    t.kind = kWideString;
    end = run.End();
  } else if (run.kind == SqlTokenKind::kName && (c == '"' || quoteOpen_ == c)) {
    t.kind = kWideQuoted;
    end = run.End();
  } else if (quoteOpen_ != 0 && c == quoteOpen_) {
    t.kind = kWideQuoted;
    end = SqlDelimitedEnd(text_, length_, pos_, quoteClose_);
  } else if (run.kind == SqlTokenKind::kWord && !IsDigit(c) && c != '$') {
    // A leading $ is left out: $12 gives the single character $, and the next read starts at the
    // 1.
    t.kind = kWideWord;
    end = run.End();
  } else if ((run.kind == SqlTokenKind::kWord && IsDigit(c)) ||
             (c == '.' && pos_ + 1 < length_ && IsDigit(text_[pos_ + 1]))) {
    t.kind = kWideNumber;
    end = pos_ + SqlNumberLength(text_, length_, pos_);
  } else {
    // With no brackets chosen as quotes, [a] ends up here for its [ and is read as three tokens.
    t.kind = kWideChar;
  }
  t.length = end - pos_;
  pos_ = end;
  *token = t;
  return true;
}

WyWideToken WyWideScanner::Peek() {
  const int32_t saved = pos_;
  WyWideToken t;
  Next(&t);
  pos_ = saved;
  return t;
}

bool WyWideScanner::IsKeyword(const WyWideToken& token, const char* keyword) {
  if (token.kind != kWideWord) return false;
  int32_t i = 0;
  for (; keyword[i] != 0; ++i)
    if (i >= token.length || Lower(token.text[i]) != Lower(SQLWCHAR(keyword[i]))) return false;
  return i == token.length;
}

bool WyWideScanner::StartsWithKeyword(const WyWideToken& token, const char* keyword) {
  if (token.kind != kWideWord) return false;
  for (int32_t i = 0; keyword[i] != 0; ++i)
    if (i >= token.length || Lower(token.text[i]) != Lower(SQLWCHAR(keyword[i]))) return false;
  return true;
}

// The scanner must stand just behind token. When the second word does not match, the position is
// unchanged.
bool WyWideScanner::IsTwoWordKeyword(const WyWideToken& token, const char* first, const char* second) {
  if (!IsKeyword(token, first)) return false;
  const WyWideToken next = Peek();
  if (!IsKeyword(next, second)) return false;
  WyWideToken skipped;
  Next(&skipped);
  return true;
}

std::u16string WyWideScanner::NameOf(const WyWideToken& token) {
  if (token.kind != kWideQuoted || token.length < 2)
    return std::u16string(reinterpret_cast<const char16_t*>(token.text), size_t(token.length));
  const SQLWCHAR open = token.text[0];
  const SQLWCHAR close = open == '[' ? SQLWCHAR(']') : open;
  std::u16string name;
  // An unterminated name has no closing delimiter to drop, so its last character is kept. [a]]b]
  // gives a]b.
  const int32_t last = token.text[token.length - 1] == close ? token.length - 1 : token.length;
  for (int32_t i = 1; i < last; ++i) {
    name.push_back(char16_t(token.text[i]));
    if (token.text[i] == close && i + 1 < last && token.text[i + 1] == close) ++i;
  }
  return name;
}
