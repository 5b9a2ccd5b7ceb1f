/*
 * Cuts 8-bit text into the token numbers a grammar uses. nextToken reads a scanner token into
 * token_, thisToken turns it into a number through the keyword list or the punctuation table, and
 * setText keeps a copy of the characters in text_. current_ points at main_ until a quoted token
 * comes, then at literal_, a second scanner over the characters between the quotes, until that
 * runs out. index_ tells how much of a multi-character operator has been delivered. getPosition
 * and setPosition save and rebuild token, index and open literal so that a parser can go back.
 */
#include "util/text/wy_lexer.h"

#include <cstring>

#include "util/base/ram_alloc.h"
#include "util/base/str_compare.h"
#include "util/text/wy_reduction.h"

namespace {

// A character's place here picks its number below: { stands at index 16 and gets 26. The two lists
// must change together; the assertion catches only a difference in length.
const char kPunctuation[] = "~`!@#$%^&*()-_+={[}]|\\:;\"'<,>.?/";
const short kPunctuationNumbers[] = {8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 26,
                                     27, 28, 29, 24, 25, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39};
static_assert(sizeof(kPunctuation) - 1 == sizeof(kPunctuationNumbers) / sizeof(short));

// position can still be 0 after an empty text was read to its end, so endOfInput is asked as well.
bool hasRead(const WyScanner* s) { return s->position > 0 || s->endOfInput; }

void copyToken(WyToken& to, const WyToken& from) {
  to.buffer = from.buffer;
  to.length = from.length;
  to.initialLength = from.initialLength;
  to.cpType = from.cpType;
  to.kind = from.kind;
  to.position = from.position;
}

// Sets the scanner to stand right after the token, as if it had just read it.
void standAfter(WyScanner* s, const WyToken& t) {
  s->position = t.position + t.length;
  s->endOfInput = t.kind == kWyTokEnd ? 1 : 0;
  s->lastCharSize = 0;
}

}  // namespace

short wyPunctuationNumber(unsigned ch) {
  // strchr also finds the terminating NUL, which would index past the numbers, so 0 is turned away
  // first.
  if (ch == 0 || ch > 127) return 0;
  const char* p = std::strchr(kPunctuation, static_cast<int>(ch));
  return p ? kPunctuationNumbers[p - kPunctuation] : 0;
}

// ------------------------------------------------------------ WyKeywordList

WyKeywordList::~WyKeywordList() { ramFreeC(table_); }

// An entry takes its text, a NUL and two number bytes: a single three-letter keyword fills 6 bytes
// and gives size 8 with the closing zeros. A null table makes an empty list.
int WyKeywordList::init(const uchar* table) {
  ulong size = 2;
  for (const uchar* p = table; p && *p;) {
    ulong n = std::strlen(reinterpret_cast<const char*>(p));
    size += n + 3;
    p += n + 3;
  }
  if (size >= 0x7FFFFFFF) {
    ramAddMemoryError();
    return 1;
  }
  uchar* copy = static_cast<uchar*>(ramAllocC(static_cast<int>(size)));
  if (copy == nullptr) return 1;
  if (size > 2) std::memcpy(copy, table, size - 2);  // the rest is zero-filled
  // The old table goes only once the new copy exists, so a failed init leaves the list as it was.
  ramFreeC(table_);
  table_ = copy;
  return 0;
}

int WyKeywordList::lookup(const char* word, short* number) const {
  return lookup(reinterpret_cast<const uchar*>(word), std::strlen(word), number);
}

// Entries are tried in table order, so the first of two equal keywords wins. number is left alone
// when nothing matches.
int WyKeywordList::lookup(const uchar* word, ulong length, short* number) const {
  for (const uchar* p = table_; p && *p;) {
    ulong n = std::strlen(reinterpret_cast<const char*>(p));
    bool same = caseSensitive_ ? n == length && std::memcmp(p, word, n) == 0 : strEqualCi(p, n, word, length) != 0;
    if (same) {
      // The number lies at whatever address the text length leaves, so it is copied bytewise
      // instead of being read as a short.
      std::memcpy(number, p + n + 1, sizeof(short));
      return 0;
    }
    // A number's own bytes may be zero, so the walk steps by entry length and does not search for
    // zeros.
    p += n + 3;
  }
  return 1;
}

// ------------------------------------------------------------------ WyLexer

WyLexer::WyLexer(const char* text, wyCPType type, WyKeywordList* keywords)
    : token_(type), literalToken_(type), cpType_(type), keywords_(keywords) {
  main_ = new WyScanner(reinterpret_cast<const uchar*>(text ? text : ""), type);
  if (main_) main_->decimalNumbers = 0;
  current_ = main_;
}

// current_ is not deleted, being an alias of literal_ or main_.
WyLexer::~WyLexer() {
  delete literal_;
  delete main_;
  ramFreeC(text_);
  ramFreeC(validFirst_);
  ramFreeC(validMiddle_);
  ramFreeC(validBoth_);
}

void WyLexer::newString(const char* text) {
  if (current_ == nullptr) return;
  const uchar* t = reinterpret_cast<const uchar*>(text ? text : "");
  current_->setScanString(t, std::strlen(text ? text : ""), cpType_);
  // Numbers with a decimal point stay split, as after construction.
  current_->decimalNumbers = 0;
  // Drops the rest of a half-delivered operator, so the next call reads from the new text.
  index_ = 0;
}

void WyLexer::newString(const char* text, wyCPType type) {
  cpType_ = type;
  newString(text);
}

void WyLexer::setLiteralQuoteChars(ushort first, ushort second, ushort third) {
  if (current_ == nullptr) return;
  current_->quoteChars[0] = first;
  current_->quoteChars[1] = second;
  current_->quoteChars[2] = third;
}

void WyLexer::addExtraChars(WyScanner* s) const {
  if (validFirst_) s->validFirstChars.concat(reinterpret_cast<const uchar*>(validFirst_));
  if (validBoth_) s->validFirstChars.concat(reinterpret_cast<const uchar*>(validBoth_));
  if (validMiddle_) s->validMiddleChars.concat(reinterpret_cast<const uchar*>(validMiddle_));
  if (validBoth_) s->validMiddleChars.concat(reinterpret_cast<const uchar*>(validBoth_));
}

// All copies are made before the old sets are released, so a failure keeps the former ones. The
// lexer holds on to them because each literal gets a scanner of its own that needs them too.
int WyLexer::setValidChars(const char* first, const char* middle, const char* both) {
  char* copies[3] = {nullptr, nullptr, nullptr};
  const char* given[3] = {first, middle, both};
  for (int i = 0; i < 3; ++i)
    if (given[i] && (copies[i] = wyCopyText(given[i])) == nullptr) {
      for (char* c : copies) ramFreeC(c);
      return 1;
    }
  ramFreeC(validFirst_);
  ramFreeC(validMiddle_);
  ramFreeC(validBoth_);
  validFirst_ = copies[0];
  validMiddle_ = copies[1];
  validBoth_ = copies[2];
  if (main_) addExtraChars(main_);
  return 0;
}

// Ends the life of the text delivered before. The old copy is released first, so text must not
// point into it.
int WyLexer::setText(const uchar* text, ulong length) {
  ramFreeC(text_);
  text_ = wyCopyText(reinterpret_cast<const char*>(text), length);
  return text_ ? 0 : 1;
}

// The token's length counts both quotes: 'abc' has length 5, so the scanner covers 3 characters
// from the second one on.
WyScanner* WyLexer::makeLiteralScanner(const WyToken& quoted) {
  ulong n = quoted.length >= 2 ? quoted.length - 2 : 0;
  WyScanner* s = new WyScanner(quoted.buffer + (quoted.length ? 1 : 0), n, cpType_);
  if (s == nullptr) return nullptr;
  s->quoteChars[0] = s->quoteChars[1] = s->quoteChars[2] = 0;  // literals do not nest
  s->decimalNumbers = 0;
  addExtraChars(s);
  return s;
}

// For a literal 'id' the calls give kWyLexQuote, the word, and kWyLexQuote again; the fourth call
// reads from main_.
int WyLexer::nextToken(short* number, const char** text) {
  if (current_ == nullptr) return 1;
  // Must be taken before getToken: an end met by the very first read means an empty or blank
  // literal, a later one means the literal is used up.
  bool fresh = token_.kind != kWyTokEnd && !hasRead(current_);
  if (index_ <= 0 || static_cast<ulong>(index_) >= token_.length) {
    current_->getToken(token_, wySearchNormal);
    index_ = 0;
  }
  if (token_.kind == kWyTokEnd && literal_) {
    if (fresh) {
      // An empty or blank literal: its contents stand as one word.
      if (setText(literalToken_.buffer + 1, literalToken_.length - 2) != 0) return 1;
      *number = kWyLexWord;
    } else {
      delete literal_;
      literal_ = nullptr;
      current_ = main_;
      copyToken(token_, literalToken_);
      // Past the whole quoted token; a literal too long for the index is
      // marked past by -1, which reads as past every length.
      index_ = token_.length <= 32767 ? static_cast<short>(token_.length) : -1;
      if (setText(token_.buffer + token_.length - 1, 1) != 0) return 1;
      *number = kWyLexQuote;
    }
    if (text) *text = text_;
    return 0;
  }
  if (token_.kind == kWyTokQuoted && literal_ == nullptr) {
    WyScanner* s = makeLiteralScanner(token_);
    if (s == nullptr) return 1;
    // Stepping back and reading again puts the quoted token into literalToken_ too and leaves
    // main_ behind it, where reading goes on after the closing quote.
    main_->unGetToken(token_);
    main_->getToken(literalToken_, wySearchNormal);
    literal_ = s;
    current_ = s;
    if (setText(token_.buffer, 1) != 0) return 1;
    *number = kWyLexQuote;
    if (text) *text = text_;
    return 0;
  }
  int rc = index_ != 0 ? setText(token_.buffer + index_, 1) : setText(token_.buffer, token_.length);
  if (rc != 0) return 1;
  short before = index_;
  rc = thisToken(number, text, 1);
  // Only now is it known that the token comes in pieces, so the text is cut to its first
  // character. For >= the calls give > with index_ 1, then = with index_ 2, and the third reads a
  // new token.
  if (rc == 0 && before == 0 && index_ == 1) {
    if (setText(token_.buffer, 1) != 0) return 1;
    if (text) *text = text_;
  }
  return rc;
}

// Numbers token_ as it stands, without reading. In a multi-character operator the character at
// index_ counts, and index_ moves on only when advance is set.
int WyLexer::thisToken(short* number, const char** text, int advance) {
  if (text) *text = text_;
  int kind = token_.kind;
  switch (kind) {
    case kWyTokNone:
    case kWyTokEnd:
    case kWyTokQuoted:
    case kWyTokUnterminated:
    case kWyTokNumber:
      *number = static_cast<short>(kind);
      return 0;
    case kWyTokWord:
      if (keywords_ == nullptr || keywords_->lookup(token_.buffer, token_.length, number) != 0) *number = kWyLexWord;
      return 0;
    case kWyTokOther: {
      unsigned c = token_.buffer[0];
      if (c != '[' && c != '\\' && c != ']' && c != '^' && c != '_' && c != '~') return 1;
      *number = wyPunctuationNumber(c);
      return 0;
    }
    default:
      break;
  }
  bool multi = kind == kWyTokOuterJoin || kind >= 256;
  if (!multi) {
    // The kind of a one-character operator is its character code: 40, an opening parenthesis,
    // becomes 18.
    if (kind < 32 || (*number = wyPunctuationNumber(static_cast<unsigned>(kind))) == 0) return 1;
    return 0;
  }
  if (static_cast<ulong>(index_) >= token_.length) return 1;
  *number = wyPunctuationNumber(token_.buffer[index_]);
  if (*number == 0) return 1;
  if (advance) ++index_;
  return 0;
}

// Steps back one delivered piece. After both characters of >= index_ goes from 2 to 1 and = comes
// again; from 1 it drops to 0 and the scanner takes the whole token back.
void WyLexer::backup() {
  if (current_ == nullptr) return;
  if (index_ < 0) index_ = 0;
  if (index_ > 0) --index_;
  if (index_ == 0) current_->unGetToken(token_);
}

int WyLexer::getLiteralContents(const char** text) {
  if (literal_ == nullptr) return 1;
  if (setText(literalToken_.buffer + 1, literalToken_.length - 2) != 0) {
    *text = nullptr;
    return 1;
  }
  *text = text_;
  // Read to the literal's end, so that the closing quote comes next.
  do literal_->getToken(token_, wySearchNormal);
  while (token_.kind != kWyTokEnd);
  return 0;
}

int WyLexer::getPosition(WyToken** token, short* index, WyScanner** literalScanner, WyToken* literalToken) {
  *token = nullptr;
  *literalScanner = nullptr;
  // A null token means the current scanner has read nothing yet; setPosition takes it as the start
  // of the text or of the literal.
  if (current_ && hasRead(current_)) {
    *token = new WyToken(cpType_);
    if (*token == nullptr) return 1;
    copyToken(**token, token_);
  }
  *index = index_;
  if (literal_) {
    WyScanner* s = makeLiteralScanner(literalToken_);
    if (s == nullptr) {
      delete *token;
      *token = nullptr;
      return 1;
    }
    if (*token) standAfter(s, **token);
    *literalScanner = s;
    if (literalToken) copyToken(*literalToken, literalToken_);
  }
  return 0;
}

// The literal scanner is built anew from literalToken; the one passed in is only tested for null,
// as a sign that the position lies inside a literal.
int WyLexer::setPosition(const WyToken* token, short index, const WyScanner* literalScanner,
                         const WyToken* literalToken) {
  if (main_ == nullptr) return 1;
  delete literal_;
  literal_ = nullptr;
  current_ = main_;
  if (literalScanner && literalToken) {
    literal_ = makeLiteralScanner(*literalToken);
    if (literal_ == nullptr) return 1;
    copyToken(literalToken_, *literalToken);
    // main_ has to stand past the whole literal, because reading resumes there after the closing
    // quote.
    standAfter(main_, literalToken_);
    current_ = literal_;
  }
  index_ = 0;
  if (token == nullptr) {
    current_->position = 0;
    current_->endOfInput = 0;
    current_->lastCharSize = 0;
    if (literal_) {
      // Right after the opening quote was delivered.
      copyToken(token_, literalToken_);
      return setText(token_.buffer, 1);
    }
    token_.kind = kWyTokNone;
    token_.length = 0;
    return setText(reinterpret_cast<const uchar*>(""), 0);
  }
  copyToken(token_, *token);
  standAfter(current_, token_);
  index_ = index;
  // The text last delivered from that token.
  if (index_ < 0 && token_.length > 0) return setText(token_.buffer + token_.length - 1, 1);
  // index_ is one past the delivered character: 2 in >= means the = at offset 1.
  if (index_ > 0 && static_cast<ulong>(index_) <= token_.length) return setText(token_.buffer + index_ - 1, 1);
  // An end token inside a literal means that its whole contents were delivered last.
  if (token_.kind == kWyTokEnd && literal_) return setText(literalToken_.buffer + 1, literalToken_.length - 2);
  return setText(token_.buffer, token_.length);
}
