/*
 * Splits UTF-16 SQL text into tokens without copying it. SqlTokenAt classifies the one token at a
 * position, and the order of its tests decides between kinds that begin alike. SqlLexer walks the
 * text by starting each token where the last one ended, and it carries the flag that says whether
 * a long-form escape is open, so tokens have to be taken in order. LastSignificantToken runs such
 * a walk to the end, while SqlNumberLength measures a number on its own.
 */
#include "util/text/sql_tokens.h"

#include <cstring>

namespace {

bool IsBlank(uint16_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

uint16_t Lower(uint16_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint16_t>(c + 32) : c; }

bool EqualsAscii(const uint16_t* text, int32_t length, const char* word) {
  // Equal lengths are required first, so the loop stays inside both strings.
  if (static_cast<size_t>(length) != std::strlen(word)) return false;
  for (int32_t i = 0; i < length; ++i)
    if (Lower(text[i]) != Lower(static_cast<unsigned char>(word[i]))) return false;
  return true;
}

}  // namespace

// Whether "--" at text[at] opens a long-form escape: "(*" and the vendor
// marker follow.
bool OpensLongForm(const uint16_t* text, int32_t length, int32_t at) {
  // The length test covers both units read after it, and the marker is then searched only in what
  // remains.
  return at + 3 < length && text[at + 2] == '(' && text[at + 3] == '*' &&
         LongFormMarkerLength(text + at + 4, length - at - 4) > 0;
}

// Each unit from 0x80 up counts as part of a word, surrogate halves included, so a pair is not
// split.
bool IsSqlWordUnit(uint16_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '@' ||
         c == '#' || c == '$' || c >= 0x80;
}

// Matches vendor(microsoft),product(odbc) in either case, with blanks allowed before each piece.
// Returns the units used, or 0 as soon as a piece does not match; blanks after the last
// parenthesis are not included.
int32_t LongFormMarkerLength(const uint16_t* text, int32_t length) {
  static const char* const kPieces[] = {"vendor", "(", "microsoft", ")", ",", "product", "(", "odbc", ")"};
  int32_t pos = 0;
  for (const char* piece : kPieces) {
    while (pos < length && IsBlank(text[pos])) ++pos;
    const int32_t n = static_cast<int32_t>(std::strlen(piece));
    if (length - pos < n || !EqualsAscii(text + pos, n, piece)) return 0;
    pos += n;
    // A word ends where its letters end: "vendors" is not "vendor".
    if (n > 1 && pos < length && IsSqlWordUnit(text[pos])) return 0;
  }
  return pos;
}

// Returns the position after the closing delimiter. A doubled delimiter is content: for 'it''s'
// with open 0, the quotes at 3 and 4 are skipped and the one at 6 ends the token, giving 7. The
// flag is only ever set here, so the caller has to start it as false.
int32_t SqlDelimitedEnd(const uint16_t* text, int32_t length, int32_t open, uint16_t close, bool* unclosed) {
  for (int32_t i = open + 1; i < length; ++i) {
    if (text[i] != close) continue;
    if (i + 1 < length && text[i + 1] == close) {
      ++i;
      continue;
    }
    return i + 1;
  }
  if (unclosed != nullptr) *unclosed = true;
  return length;
}

namespace {

int32_t LineCommentEnd(const uint16_t* text, int32_t length, int32_t at) {
  int32_t i = at + 2;
  while (i < length && text[i] != '\n' && text[i] != '\r') ++i;
  // CR, LF and CR LF each count as one line end, which becomes part of the comment.
  if (i < length && text[i] == '\r') ++i;
  if (i < length && text[i] == '\n') ++i;
  return i;
}

int32_t BlockCommentEnd(const uint16_t* text, int32_t length, int32_t at, bool* unclosed) {
  int depth = 1;
  int32_t i = at + 2;
  while (i + 1 < length) {
    if (text[i] == '/' && text[i + 1] == '*') {
      ++depth;
      i += 2;
    } else if (text[i] == '*' && text[i + 1] == '/') {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  *unclosed = true;
  return length;
}

}  // namespace

SqlToken SqlTokenAt(const uint16_t* text, int32_t length, int32_t at, bool* longFormOpen) {
  SqlToken t;
  t.start = at;
  if (text == nullptr || at < 0 || at >= length) {
    t.kind = SqlTokenKind::kEnd;
    return t;
  }
  const uint16_t c = text[at];
  // Stands in as 0 at the end of the text, so the two-character tests fail there without reading
  // further.
  const uint16_t next = at + 1 < length ? text[at + 1] : 0;
  // A token has at least one unit, which guarantees that a walk over the text comes to an end.
  int32_t end = at + 1;
  if (IsBlank(c)) {
    while (end < length && IsBlank(text[end])) ++end;
    t.kind = SqlTokenKind::kBlank;
  } else if (c == '\'' || ((c == 'N' || c == 'n') && next == '\'')) {
    // With an N prefix the quote sits one unit later, but the token still starts at the N.
    end = SqlDelimitedEnd(text, length, c == '\'' ? at : at + 1, '\'', &t.unclosed);
    t.kind = SqlTokenKind::kString;
  } else if (c == '"' || c == '[') {
    end = SqlDelimitedEnd(text, length, at, c == '[' ? uint16_t(']') : c, &t.unclosed);
    t.kind = SqlTokenKind::kName;
  } else if (c == '-' && next == '-') {
    // Without the flag pointer, the same text is an ordinary comment up to the end of the line.
    if (longFormOpen != nullptr && OpensLongForm(text, length, at)) {
      *longFormOpen = true;
      // The token covers only the opener and its marker; what follows is split into tokens as
      // usual.
      end = at + 4 + LongFormMarkerLength(text + at + 4, length - at - 4);
      t.kind = SqlTokenKind::kLongFormOpen;
    } else {
      end = LineCommentEnd(text, length, at);
      t.kind = SqlTokenKind::kLineComment;
    }
  } else if (c == '/' && next == '*') {
    end = BlockCommentEnd(text, length, at, &t.unclosed);
    t.kind = SqlTokenKind::kBlockComment;
  } else if (longFormOpen != nullptr && *longFormOpen && c == '*' && next == ')' && at + 3 < length &&
             text[at + 2] == '-' && text[at + 3] == '-') {
    *longFormOpen = false;
    // Taken only while a long form is open; at other times the star is a token by itself and the
    // dashes are looked at later.
    end = at + 4;
    t.kind = SqlTokenKind::kLongFormClose;
  } else if (longFormOpen != nullptr && (c == '{' || c == '}')) {
    t.kind = c == '{' ? SqlTokenKind::kEscapeOpen : SqlTokenKind::kEscapeClose;
  } else if (c == '?') {
    t.kind = SqlTokenKind::kMarker;
  } else if (IsSqlWordUnit(c)) {
    while (end < length && IsSqlWordUnit(text[end])) ++end;
    t.kind = SqlTokenKind::kWord;
  } else {
    t.kind = SqlTokenKind::kOther;
  }
  t.length = end - at;
  return t;
}


// Returns false on the end token, which is still stored in *token.
bool SqlLexer::Next(SqlToken* token) {
  *token = At(pos_);
  pos_ = token->End();
  return token->kind != SqlTokenKind::kEnd;
}

SqlToken SqlLexer::At(int32_t at) {
  // Only kEscapes passes the flag, so in other modes braces are kOther. A call may change the
  // flag, even when At is used directly.
  return SqlTokenAt(text_, length_, at, mode_ == SqlLexMode::kEscapes ? &longFormOpen_ : nullptr);
}

// Returns a default-constructed token if the text holds nothing but what is skipped. Comments are
// skipped only when commentsToo is true.
SqlToken LastSignificantToken(const uint16_t* text, int32_t length, bool commentsToo, SqlLexMode mode) {
  SqlLexer lexer(text, length, mode);
  SqlToken token, last;
  while (lexer.Next(&token))
    if (token.kind != SqlTokenKind::kBlank && !(commentsToo && token.IsComment())) last = token;
  return last;
}

// Length of the unsigned number at this position, or 0 if there is none: 0x1F gives 4, 1.5e3 gives
// 5, and -5 gives 0 because a sign is not part of it.
int32_t SqlNumberLength(const uint16_t* text, int32_t length, int32_t at) {
  auto digit = [&](int32_t i) { return i < length && text[i] >= '0' && text[i] <= '9'; };
  auto hex = [&](int32_t i) {
    return digit(i) || (i < length && ((text[i] >= 'a' && text[i] <= 'f') || (text[i] >= 'A' && text[i] <= 'F')));
  };
  if (text == nullptr || at < 0 || at >= length) return 0;
  int32_t i = at;
  if (text[i] == '0' && i + 1 < length && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    // The prefix alone is enough, so 0x without digits gives 2.
    i += 2;
    while (hex(i)) ++i;
    return i - at;
  }
  while (digit(i)) ++i;
  if (i < length && text[i] == '.') {
    // A point with no digit on either side is not a number, while .5 and 5. both give 2.
    if (i == at && !digit(i + 1)) return 0;
    ++i;
    while (digit(i)) ++i;
  }
  if (i == at) return 0;
  if (i < length && (text[i] == 'e' || text[i] == 'E')) {
    // The exponent is tried with a separate index and counts only if a digit follows, so 1e+ gives
    // 1.
    int32_t j = i + 1;
    if (j < length && (text[j] == '+' || text[j] == '-')) ++j;
    if (digit(j)) {
      while (digit(j)) ++j;
      i = j;
    }
  }
  return i - at;
}
