/*
 * Splits UTF-16 text into tokens and measures ODBC escape clauses for the value parsers.
 * ConvNextToken keeps no state: a caller steps forward by adding the returned start and length to
 * its own offset. ConvLocateEscapeClause recognises the opening marker itself but leaves the
 * search for the closing one to SqlLexer, so a brace inside a quoted string does not end the
 * clause.
 */
#include "driver/convert/conversion_tokens.h"

#include <cstring>

#include "util/text/sql_tokens.h"

namespace {

bool IsDigit(char16_t c) { return c >= '0' && c <= '9'; }
bool IsNameStart(char16_t c) {
  // Every unit from 0x80 up counts as a letter, so both halves of a surrogate pair stay inside one
  // name.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '@' || c == '#' || c >= 0x80;
}
bool IsNameChar(char16_t c) { return IsNameStart(c) || IsDigit(c) || c == '$'; }
char16_t Lower(char16_t c) { return c >= 'A' && c <= 'Z' ? static_cast<char16_t>(c + 32) : c; }

// Length of a quoted run starting at text[0] (a doubled quote stays inside).
int32_t QuotedLength(const char16_t* text, int32_t length) {
  char16_t q = text[0] == '[' ? ']' : text[0];
  int32_t i = 1;
  while (i < length) {
    if (text[i] == q) {
      // In 'a''b' the pair at index 2 is stepped over and the length is 6. A bracketed run ends at
      // its first "]", and a run that is not closed takes all the remaining text.
      if (q != ']' && i + 1 < length && text[i + 1] == q) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return length;
}

// Units from text[from] to the escape's closing "}" (or "*)--" of the long
// form), read by the statement lexer: strings, names and comments in the
// body are passed over whole. -1 when the escape is not closed.
int32_t EscapeBodyLength(const char16_t* text, int32_t length, int32_t from, bool longForm) {
  SqlLexer lexer(reinterpret_cast<const uint16_t*>(text), length, SqlLexMode::kEscapes);
  lexer.SetLongFormOpen(longForm);
  lexer.SetPosition(from);
  const SqlTokenKind close = longForm ? SqlTokenKind::kLongFormClose : SqlTokenKind::kEscapeClose;
  SqlToken token;
  while (lexer.Next(&token))
    if (token.kind == close) return token.start - from;
  return -1;
}

}  // namespace

int ConvNextToken(const char16_t* text, int32_t length, int32_t* start, int32_t* tokenLength) {
  int32_t i = 0;
  while (i < length && ConvIsSpace(text[i])) ++i;
  *start = i;
  *tokenLength = 0;
  if (i >= length) return kConvTokenNone;
  const char16_t* t = text + i;
  int32_t rest = length - i;
  char16_t c = t[0];
  if (c == '\'' || c == '"' || c == '[') {
    *tokenLength = QuotedLength(t, rest);
    return kConvTokenWord;
  }
  // Must come before the digit test, which would read 0x1F as the number 0 and leave x1F behind as
  // a name.
  if (c == '0' && rest > 1 && (t[1] == 'x' || t[1] == 'X')) {
    int32_t n = 2;
    while (n < rest && ((t[n] >= '0' && t[n] <= '9') || (Lower(t[n]) >= 'a' && Lower(t[n]) <= 'f'))) ++n;
    *tokenLength = n;
    return kConvTokenWord;
  }
  if (IsDigit(c)) {
    int32_t n = 1;
    while (n < rest && IsDigit(t[n])) ++n;
    *tokenLength = n;
    return kConvTokenNumber;
  }
  if (IsNameStart(c)) {
    int32_t n = 1;
    while (n < rest) {
      if (IsNameChar(t[n])) {
        ++n;
      } else if (t[n] == '.' && n + 1 < rest && IsNameStart(t[n + 1])) {
        // Takes only the dot; the next pass takes the name start behind it. "a.b" is one token of
        // 3 units, while "a.1" stops after the "a".
        n += 1;
      } else {
        break;
      }
    }
    *tokenLength = n;
    return kConvTokenWord;
  }
  *tokenLength = 1;
  return kConvTokenOther;
}

int32_t ConvLocateEscapeClause(const char16_t* text, int32_t length, int32_t* contentLength,
                               int32_t* prefixLength) {
  *contentLength = -1;
  *prefixLength = 0;
  if (length >= 1 && text[0] == '{') {
    *contentLength = EscapeBodyLength(text, length, 1, false);
    return 1;
  }
  static const char16_t kOpen[] = u"--(*";
  if (length >= 4 && std::memcmp(text, kOpen, 8) == 0) {
    int32_t i = 4;
    // The vendor prefix: "vendor(...),product(...)" and the blanks after it.
    int32_t p = i;
    while (p < length && ConvIsSpace(text[p])) ++p;
    if (length - p >= 7 && ConvWordEquals(text + p, 7, "vendor(")) {
      int32_t q = p + 7;
      while (q < length && text[q] != ')') ++q;
      if (q < length) ++q;
      if (q < length && text[q] == ',') {
        int32_t r = q + 1;
        if (length - r >= 8 && ConvWordEquals(text + r, 8, "product(")) {
          r += 8;
          while (r < length && text[r] != ')') ++r;
          if (r < length) ++r;
          q = r;
        }
      }
      while (q < length && ConvIsSpace(text[q])) ++q;
      *prefixLength = q - i;
    }
    const int32_t body = EscapeBodyLength(text, length, i + *prefixLength, true);
    // The content length includes the vendor prefix although the lexer started behind it, so a
    // caller finds the body at 4 + prefix with content - prefix units.
    if (body >= 0) *contentLength = *prefixLength + body;
    return 4;
  }
  return length;
}

bool ConvWordEquals(const char16_t* text, int32_t count, const char* word) {
  size_t n = std::strlen(word);
  // Comparing lengths first means "t" cannot match the start of "ts", and keeps the loop inside
  // both strings.
  if (static_cast<size_t>(count) != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (Lower(text[i]) != Lower(static_cast<char16_t>(static_cast<unsigned char>(word[i])))) return false;
  return true;
}
