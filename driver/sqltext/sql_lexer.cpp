// SQL lexer over UTF-16 statement text.
#include "driver/sqltext/sql_lexer.h"

#include <unicode/uchar.h>

#include <cstring>

#include "driver/core/handles.h"
#include "driver/core/string_table.h"

namespace {

// Classes of U+0000 to U+007F.
constexpr uint8_t kAsciiClass[128] = {
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,  // 0x00
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,  // 0x10
    // space ! " # $ % & ' ( ) * + , - . /
    3, 5, 4, 1, 6, 5, 5, 4, 5, 5, 5, 5, 5, 5, 5, 5,
    // 0-9 : ; < = > ?
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 5, 5, 5, 5, 5, 5,
    // @ A-O
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    // P-Z [ \ ] ^ _
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 4, 5, 5, 5, 1,
    // ` a-o
    5, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    // p-z { | } ~ DEL
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 5, 5, 5, 5, 5,
};

// Letters, combining marks and decimal digits above U+007F: 1, 2, 3, else 0.
int WideCharKind(SQLWCHAR unit) {
  switch (u_charType(unit)) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
      return 1;
    case U_NON_SPACING_MARK: case U_COMBINING_SPACING_MARK: case U_ENCLOSING_MARK:
      return 2;
    case U_DECIMAL_DIGIT_NUMBER:
      return 3;
    default:
      return 0;
  }
}

bool IsBlank(SQLWCHAR c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

SQLWCHAR Lower(SQLWCHAR c) { return (c >= 'A' && c <= 'Z') ? static_cast<SQLWCHAR>(c + 32) : c; }

bool IsHexDigit(SQLWCHAR c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Next token that is a name, passing over other tokens (comments come with
// the blanks); *at receives its offset. Returns its length, 0 when there is
// none.
int32_t NextNameToken(const ConnectionHandle* connection, const SQLWCHAR* text, int32_t length,
                      int32_t* at) {
  int32_t pos = 0;
  while (pos < length) {
    int32_t blanks = 0, len = 0;
    int kind = NextSqlToken(connection, text + pos, length - pos, &blanks, &len);
    if (kind == kTokenNone) break;
    int32_t start = pos + blanks;
    if (kind == kTokenName) {
      *at = start;
      return len;
    }
    pos = start + len;
  }
  *at = length;
  return 0;
}


}  // namespace


bool IsCurrencySymbol(SQLWCHAR unit) {
  if (unit == '$') return true;
  if (unit >= 0x00A3 && unit <= 0x00A5) return true;
  if (unit == 0x09F2 || unit == 0x09F3 || unit == 0x0E3F) return true;
  return unit >= 0x20A0 && unit <= 0x20CF && unit != 0x20A5;
}

int IsIdentifierChar(SQLWCHAR unit, const ConnectionHandle* connection) {
  if (unit < 0x80) return kAsciiClass[unit];
  switch (WideCharKind(unit)) {
    case 1: return 1;
    case 2: case 3: return 8;
    default: break;
  }
  if (IsUnicodeProtocol(connection)) return IsCurrencySymbol(unit) ? 7 : 5;
  return unit == 0x00A5 ? 6 : 1;
}

namespace {

bool IsDigitUnit(SQLWCHAR c) { return c >= '0' && c <= '9'; }

// Most units of a word NextSqlToken reads at once: more than the longest
// identifier, so the cut never changes its answer. Callers step through a
// word the server does not take for a name one unit at a time; reading the
// whole word at every step would cost its length squared.
constexpr int32_t kWordPiece = 256;

// The lexer's token at text[at], a word read no further than kWordPiece
// units ("N'" opens a string, read whole).
SqlToken TokenAtCapped(const SQLWCHAR* text, int32_t length, int32_t at) {
  if (at < length && IsSqlWordUnit(text[at]) &&
      !((text[at] == 'N' || text[at] == 'n') && at + 1 < length && text[at + 1] == '\''))
    return SqlTokenAt(text, length - at > kWordPiece ? at + kWordPiece : length, at, nullptr);
  return SqlTokenAt(text, length, at, nullptr);
}

// Units of the identifier the lexer's token t gives (a word, or a quoted
// name: "..." on either protocol, [...] on the Unicode one), 0 when it is
// none or longer than the server's identifier limit. A word starts with a
// letter (or, on the older protocol, "$" or a unit above U+007F) and ends
// before a unit the Unicode protocol reads as punctuation.
int32_t IdentifierLength(const ConnectionHandle* connection, const SQLWCHAR* text, const SqlToken& t) {
  if (t.kind != SqlTokenKind::kWord && t.kind != SqlTokenKind::kName) return 0;
  const bool unicode = IsUnicodeProtocol(connection);
  const int32_t maxLength = unicode ? 128 : 30;
  const SQLWCHAR first = text[t.start];
  if (t.kind == SqlTokenKind::kName && (first == '"' || (unicode && first == '['))) {
    if (t.unclosed) return 0;
    const SQLWCHAR close = first == '"' ? '"' : ']';
    int32_t doubled = 0;
    for (int32_t i = t.start + 1; i + 1 < t.End() - 1; ++i)
      if (text[i] == close) ++doubled, ++i;
    return t.length <= maxLength + 2 + doubled ? t.length : 0;
  }
  if (t.kind != SqlTokenKind::kWord) return 0;
  const int cls = IsIdentifierChar(first, connection);
  if (unicode ? cls != 1 : (cls == 2 || cls == 5 || cls == 8)) return 0;
  // Every unit of a word continues an identifier but, on the Unicode
  // protocol, one above U+007F that the server reads as punctuation.
  int32_t n = t.length;
  if (unicode) {
    for (int32_t k = 1; k < t.length && k <= maxLength; ++k) {
      const SQLWCHAR u = text[t.start + k];
      if (u >= 0x80 && IsIdentifierChar(u, connection) == 5) {
        n = k;
        break;
      }
    }
  }
  return n <= maxLength ? n : 0;
}

}  // namespace

int NextSqlToken(const ConnectionHandle* connection, const SQLWCHAR* text, int32_t length,
                 int32_t* blanks, int32_t* tokenLength) {
  // Every kind is read from the statement lexer's tokens. Comments are
  // blanks to the server; "--" that opens a long-form escape is the
  // escape's, a "-" of its own.
  SqlToken t = TokenAtCapped(text, length, 0);
  while (t.IsTrivia()) {
    if (t.kind == SqlTokenKind::kLineComment && OpensLongForm(text, length, t.start)) {
      t.kind = SqlTokenKind::kOther;
      t.length = 1;
      break;
    }
    t = TokenAtCapped(text, length, t.End());
  }
  const int32_t b = t.start;
  *blanks = b;
  *tokenLength = 0;
  if (t.kind == SqlTokenKind::kEnd) return kTokenNone;
  const SQLWCHAR first = text[b];
  if (t.kind == SqlTokenKind::kWord && IsDigitUnit(first)) {
    // A number is the word's leading digits; "0x" and hex digits a name.
    const bool hex = first == '0' && t.length > 1 && (text[b + 1] == 'x' || text[b + 1] == 'X');
    int32_t n = hex ? 2 : 1;
    for (int32_t wordEnd = t.End();;) {
      while (b + n < wordEnd && (hex ? IsHexDigit(text[b + n]) : IsDigitUnit(text[b + n]))) ++n;
      // The digits reach the end of the piece read: the word's next piece.
      if (b + n < wordEnd || wordEnd >= length) break;
      const SqlToken more = TokenAtCapped(text, length, wordEnd);
      if (more.kind != SqlTokenKind::kWord || more.start != wordEnd) break;
      wordEnd = more.End();
    }
    *tokenLength = n;
    return hex ? kTokenName : kTokenNumber;
  }
  // Dots may lead a qualified name ("..name" after an omitted part), but
  // never more than a name has parts.
  constexpr int32_t kMostLeadingDots = 3;
  int32_t i = b;
  while (i < length && i - b <= kMostLeadingDots && text[i] == '.') ++i;
  int32_t id = i - b > kMostLeadingDots ? 0 : IdentifierLength(connection, text, i == b ? t : TokenAtCapped(text, length, i));
  if (id > 0) {
    i += id;
    // The parts after it: each "." and the identifier (if any) after it.
    while (i < length && text[i] == '.') {
      ++i;
      i += IdentifierLength(connection, text, TokenAtCapped(text, length, i));
    }
    *tokenLength = i - b;
    return kTokenName;
  }
  if (t.kind == SqlTokenKind::kString || t.kind == SqlTokenKind::kName) {
    *tokenLength = t.length;
    return kTokenName;
  }
  *tokenLength = 1;
  return kTokenChar;
}

bool WideEqualsAscii(const SQLWCHAR* text, int32_t length, const char* word) {
  if (static_cast<size_t>(length) != std::strlen(word)) return false;
  for (int32_t i = 0; i < length; ++i)
    if (Lower(text[i]) != Lower(static_cast<unsigned char>(word[i]))) return false;
  return true;
}

int IsClauseKeywordAt(const SQLWCHAR* text, int32_t length) {
  if (length <= 0 || text[0] == ';') return 1;
  static const char* const kWords[] = {"where", "group", "union", "order", "for", "having", "compute"};
  for (const char* w : kWords) {
    int32_t n = static_cast<int32_t>(std::strlen(w));
    if (length < n || !WideEqualsAscii(text, n, w)) continue;
    if (length == n || IsBlank(text[n])) return 1;
  }
  return 0;
}

int32_t FindCharOutsideQuotes(const SQLWCHAR* text, int32_t length, SQLWCHAR target) {
  // The target is punctuation, a token of its own: strings, names and
  // comments are passed over whole.
  SqlLexer lexer(text, length);
  SqlToken t;
  while (lexer.Next(&t))
    if (!t.IsOpaque() && text[t.start] == target) return t.start;
  return length;
}

int32_t SqlBlanksEnd(const SQLWCHAR* text, int32_t length, int32_t at) {
  const SqlToken t = SqlTokenAt(text, length, at, nullptr);
  return t.kind == SqlTokenKind::kBlank ? t.End() : at;
}

bool SqlTextEndsInOpenRun(const SQLWCHAR* text, int32_t length) {
  SqlLexer lexer(text, length);
  SqlToken t;
  while (lexer.Next(&t))
    if (t.unclosed) return true;
  return false;
}

int32_t FindWordOutsideQuotes(const SQLWCHAR* text, int32_t length, const char* word) {
  const int32_t n = static_cast<int32_t>(std::strlen(word));
  // A word token that starts the text or follows a blank, outside strings,
  // names and comments, whose first units are the word.
  SqlLexer lexer(text, length);
  SqlToken t;
  bool afterBlank = true;
  while (lexer.Next(&t)) {
    if (afterBlank && t.kind == SqlTokenKind::kWord && length - t.start >= n &&
        WideEqualsAscii(text + t.start, n, word))
      return t.start;
    // A line comment ends with its line end, a blank too.
    afterBlank = t.kind == SqlTokenKind::kBlank ||
                 (t.kind == SqlTokenKind::kLineComment && IsBlank(text[t.End() - 1]));
  }
  return length;
}

int32_t FindStatementPart(const ConnectionHandle* connection, const SQLWCHAR* text, int32_t length,
                          int mode, int32_t* position, int32_t* count) {
  int32_t blanks = 0, len = 0;
  *count = 0;
  switch (mode) {
    case 5: {
      int kind = NextSqlToken(connection, text, length, &blanks, &len);
      *position = blanks;
      if (kind == kTokenName && WideEqualsAscii(text + blanks, len, "select")) return len;
      return -1;
    }
    case 6: {
      *position = 0;
      if (length >= 4 && WideEqualsAscii(text, 4, "from") && (length == 4 || IsBlank(text[4]) || text[4] == ','))
        return -999;
      // Up to the first "," or blank outside strings, names and comments.
      SqlLexer lexer(text, length);
      SqlToken t;
      while (lexer.Next(&t))
        if (t.kind == SqlTokenKind::kBlank || (t.kind == SqlTokenKind::kOther && text[t.start] == ',')) break;
      return t.kind == SqlTokenKind::kEnd ? length : t.start;
    }
    case 2: case 3: {
      const char* verb = mode == 2 ? "create" : "alter";
      int32_t pos = 0;
      while (pos < length) {
        int32_t at = pos + FindWordOutsideQuotes(text + pos, length - pos, verb);
        if (at >= length) break;
        int32_t p = at + static_cast<int32_t>(std::strlen(verb));
        pos = p;
        int kind = NextSqlToken(connection, text + p, length - p, &blanks, &len);
        if (kind != kTokenName || !WideEqualsAscii(text + p + blanks, len, "table")) continue;
        p += blanks + len;
        kind = NextSqlToken(connection, text + p, length - p, &blanks, &len);
        if (kind != kTokenName) continue;
        p += blanks + len;
        kind = NextSqlToken(connection, text + p, length - p, &blanks, &len);
        if (mode == 3) {
          if (kind != kTokenName || !WideEqualsAscii(text + p + blanks, len, "add")) continue;
          p += blanks + len;
          p = SqlBlanksEnd(text, length, p);
          *position = p;
          *count = length - p;
          return p;
        }
        if (kind != kTokenChar || text[p + blanks] != '(') continue;
        p += blanks + 1;
        *position = p;
        int depth = 1;
        int32_t i = length;
        SqlLexer lexer(text, length);
        lexer.SetPosition(p);
        SqlToken t;
        while (lexer.Next(&t)) {
          if (t.kind != SqlTokenKind::kOther) continue;
          if (text[t.start] == '(') ++depth;
          if (text[t.start] == ')' && --depth == 0) {
            i = t.start;
            break;
          }
        }
        *count = depth == 0 ? i - p : 0;
        return p;
      }
      *position = length;
      return length;
    }
    case 4: {
      int32_t at = FindWordOutsideQuotes(text, length, "select");
      if (at < length) {
        int32_t p = at + 6;
        while (p < length) {
          int kind = NextSqlToken(connection, text + p, length - p, &blanks, &len);
          if (kind == kTokenNone) break;
          if (kind == kTokenName && WideEqualsAscii(text + p + blanks, len, "from")) {
            *position = p + blanks + len;
            *count = length - *position;
            return *position;
          }
          p += blanks + len;
        }
      }
      *position = length;
      return length;
    }
    default:
      *position = length;
      return -1;
  }
}

int HasIntoBeforeFrom(const ConnectionHandle* connection, const SQLWCHAR* text, int32_t length) {
  int32_t pos = 0;
  while (pos < length) {
    int32_t blanks = 0, len = 0;
    int kind = NextSqlToken(connection, text + pos, length - pos, &blanks, &len);
    if (kind == kTokenNone) return 0;
    const SQLWCHAR* t = text + pos + blanks;
    if (kind == kTokenName && WideEqualsAscii(t, len, "into")) return 1;
    if (kind == kTokenName && WideEqualsAscii(t, len, "from")) return 0;
    if (kind == kTokenChar && t[0] == ';') return 0;
    pos += blanks + len;
  }
  return 0;
}

int ProbeStatementKind(const ConnectionHandle* connection, const SQLWCHAR* text, int32_t length) {
  if (ServerCapabilities(connection) & kCapServer65OrLater) return 0;
  int32_t at = 0;
  int32_t len = NextNameToken(connection, text, length, &at);
  if (len == 0) return 0;
  const char* list = BuiltInString(400);
  if (!list) return 0;
  const char* matched = nullptr;
  for (const char* p = list; *p;) {
    const char* end = std::strchr(p, ';');
    if (!end) end = p + std::strlen(p);
    if (end - p == len) {
      char word[32] = {};
      std::memcpy(word, p, static_cast<size_t>(end - p) < sizeof word - 1 ? end - p : sizeof word - 1);
      if (WideEqualsAscii(text + at, len, word)) {
        matched = p;
        break;
      }
    }
    p = *end ? end + 1 : end;
  }
  if (!matched) return 0;
  const SQLWCHAR* rest = text + at + len;
  int32_t restLength = length - at - len;
  int32_t blanks = 0, next = 0;
  switch (matched[0]) {
    case 'c': {
      if (NextSqlToken(connection, rest, restLength, &blanks, &next) != kTokenName || next < 4) return 0;
      SQLWCHAR c = Lower(rest[blanks + next - 4]);
      return c != 0 && c < 0x80 && std::strchr("bnpdavie", static_cast<char>(c)) ? 'c' : 0;
    }
    case 's':
      return HasIntoBeforeFrom(connection, rest, restLength) ? 's' : 0;
    case 'u': {
      if (NextSqlToken(connection, rest, restLength, &blanks, &next) != kTokenName) return 0;
      const char* word = BuiltInString(401);
      return word && WideEqualsAscii(rest + blanks, next, word) ? 'u' : 0;
    }
    default:
      return matched[0];
  }
}
