// Text rewrites of the execute path and the describe answers (no Windows
// types).
#include "windows/mapper/rewrite/statement_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "util/text/sql_tokens.h"
#include "windows/mapper/sql/unit_buffer.h"

namespace mapper {

namespace {

unsigned lowerAscii(unsigned c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool isKeyword(const SqlPiece& t, const char* word) {
  if (t.kind != kPieceWord) return false;
  std::size_t n = std::strlen(word);
  if (t.length != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (lowerAscii(t.buffer[i]) != static_cast<unsigned>(word[i])) return false;
  return true;
}

bool isBlank(unit c) { return c == ' ' || (c >= 9 && c <= 13); }
bool isDigit(unit c) { return c >= '0' && c <= '9'; }

// T-SQL's reserved words: none of them is an alias unless quoted, so one
// after a select-list item ends the item.
const char* const kReservedWords[] = {
    "add", "all", "alter", "and", "any", "as", "asc", "authorization", "backup", "begin", "between", "break",
    "browse", "bulk", "by", "cascade", "case", "check", "checkpoint", "close", "clustered", "coalesce", "collate",
    "column", "commit", "compute", "constraint", "contains", "containstable", "continue", "convert", "create",
    "cross", "current", "current_date", "current_time", "current_timestamp", "current_user", "cursor", "database",
    "dbcc", "deallocate", "declare", "default", "delete", "deny", "desc", "disk", "distinct", "distributed",
    "double", "drop", "dump", "else", "end", "errlvl", "escape", "except", "exec", "execute", "exists", "exit",
    "external", "fetch", "file", "fillfactor", "for", "foreign", "freetext", "freetexttable", "from", "full",
    "function", "goto", "grant", "group", "having", "holdlock", "identity", "identity_insert", "identitycol", "if",
    "in", "index", "inner", "insert", "intersect", "into", "is", "join", "key", "kill", "left", "like", "lineno",
    "load", "merge", "national", "nocheck", "nonclustered", "not", "null", "nullif", "of", "off", "offsets", "on",
    "open", "opendatasource", "openquery", "openrowset", "openxml", "option", "or", "order", "outer", "over",
    "percent", "pivot", "plan", "precision", "primary", "print", "proc", "procedure", "public", "raiserror", "read",
    "readtext", "reconfigure", "references", "replication", "restore", "restrict", "return", "revert", "revoke",
    "right", "rollback", "rowcount", "rowguidcol", "rule", "save", "schema", "securityaudit", "select",
    "semantickeyphrasetable", "semanticsimilaritydetailstable", "semanticsimilaritytable", "session_user", "set",
    "setuser", "shutdown", "some", "statistics", "system_user", "table", "tablesample", "textsize", "then", "to",
    "top", "tran", "transaction", "trigger", "truncate", "try_convert", "tsequal", "union", "unique", "unpivot",
    "update", "updatetext", "use", "user", "values", "varying", "view", "waitfor", "when", "where", "while", "with",
    "writetext"};

bool isReserved(const SqlPiece& t) {
  if (t.kind != kPieceWord) return false;
  for (const char* w : kReservedWords)
    if (isKeyword(t, w)) return true;
  return false;
}

// Words that end a select list at its own level.
bool endsSelectList(const SqlPiece& t) {
  static const char* const kWords[] = {"from",  "into",      "where",  "group", "having", "order",
                                       "union", "intersect", "except", "option", "for",   "select"};
  if (t.kind == ';') return true;
  for (const char* w : kWords)
    if (isKeyword(t, w)) return true;
  return false;
}

// A column alias as the server reads one: a word that is not reserved (nor
// a variable), a [..] or ".." name, or a '..' string.
bool isAlias(const SqlPiece& t) {
  if (t.kind == kPieceWord) return !isReserved(t) && t.buffer[0] != '@' && t.buffer[0] != '$';
  return t.kind == kPieceName || (t.kind == kPieceString && t.buffer[0] == '\'');
}

// The alias without its quotes (a doubled closing character inside stands
// for one), malloc'd and terminated; null when out of memory.
unit* aliasText(const SqlPiece& t, std::size_t* n) {
  const unit* from = t.buffer;
  std::size_t length = t.length;
  unit close = 0;
  if (t.kind == kPieceName || t.kind == kPieceString) {
    close = t.buffer[0] == '[' ? static_cast<unit>(']') : t.buffer[0];
    from += 1;
    length -= 2;
  }
  auto* copy = static_cast<unit*>(std::malloc((length + 1) * sizeof(unit)));
  if (!copy) return nullptr;
  std::size_t k = 0;
  for (std::size_t i = 0; i < length; ++i) {
    copy[k++] = from[i];
    if (close && from[i] == close && i + 1 < length && from[i + 1] == close) ++i;
  }
  copy[k] = 0;
  *n = k;
  return copy;
}

// A number piece of more than 38 digits (and nothing but digits and its
// point: no exponent, no hexadecimal): its precision and scale.
bool largeNumber(const SqlPiece& number, short* precision, short* scale) {
  std::size_t digits = 0, after = 0;
  bool point = false;
  for (std::size_t i = 0; i < number.length; ++i) {
    const unit c = number.buffer[i];
    if (isDigit(c)) {
      ++digits;
      if (point) ++after;
    } else if (c == '.') {
      point = true;
    } else {
      return false;
    }
  }
  if (digits <= 38) return false;
  *precision = static_cast<short>(digits > 32767 ? 32767 : digits);
  *scale = static_cast<short>(after > 32767 ? 32767 : after);
  return true;
}

// The value of a time escape ('hh:mm:ss') or a timestamp escape
// ('yyyy-mm-dd hh:mm:ss[.f]', 0 to 9 fraction digits), blanks allowed
// around each piece, as the literal 'yyyymmdd hh:mm:ss[.f]' that every
// language and date order reads alike; a time takes today's date (as ODBC
// converts a time to a timestamp). False when the value is not of the
// escape's fixed form or is no valid date or time.
struct EscapeReader {
  const unit* text;
  std::size_t length;
  std::size_t at = 0;
  void blanks() {
    while (at < length && isBlank(text[at])) ++at;
  }
  bool character(unit c) {
    blanks();
    if (at >= length || text[at] != c) return false;
    ++at;
    return true;
  }
  bool digits(std::size_t count, unsigned* value) {
    blanks();
    unsigned v = 0;
    for (std::size_t i = 0; i < count; ++i, ++at) {
      if (at >= length || !isDigit(text[at])) return false;
      v = v * 10 + (text[at] - '0');
    }
    if (at < length && isDigit(text[at])) return false;
    *value = v;
    return true;
  }
};

bool leapYear(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Writes the literal to out (room for 40 units) and returns its length; 0
// when the value is not of the escape's form.
std::size_t neutralLiteral(bool stamp, const unit* value, std::size_t n, const char* today, unit* out) {
  EscapeReader r{value, n};
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (!r.character('\'')) return 0;
  if (stamp && !(r.digits(4, &y) && r.character('-') && r.digits(2, &mo) && r.character('-') && r.digits(2, &d)))
    return 0;
  if (!(r.digits(2, &h) && r.character(':') && r.digits(2, &mi) && r.character(':') && r.digits(2, &se)))
    return 0;
  std::size_t fractionStart = 0, fractionDigits = 0;
  if (stamp && r.character('.')) {
    fractionStart = r.at;
    while (r.at < r.length && isDigit(r.text[r.at])) ++r.at;
    fractionDigits = r.at - fractionStart;
    if (fractionDigits > 9) return 0;
  }
  if (!r.character('\'')) return 0;
  r.blanks();
  if (r.at != r.length) return 0;
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (stamp && (y < 1 || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && leapYear(y) ? 1 : 0)))
    return 0;
  if (h > 23 || mi > 59 || se > 59) return 0;
  char text[40];
  int k = stamp ? std::snprintf(text, sizeof text, "'%04u%02u%02u %02u:%02u:%02u", y, mo, d, h, mi, se)
                : std::snprintf(text, sizeof text, "'%.8s %02u:%02u:%02u", today, h, mi, se);
  if (k <= 0 || k > 28) return 0;
  std::size_t length = 0;
  for (int i = 0; i < k; ++i) out[length++] = static_cast<unit>(static_cast<unsigned char>(text[i]));
  if (fractionDigits > 0) {
    out[length++] = '.';
    for (std::size_t i = 0; i < fractionDigits; ++i) out[length++] = value[fractionStart + i];
  }
  out[length++] = '\'';
  return length;
}

// The whole-character prefix of text that fits in room units.
std::size_t wholeChars(const unit* text, std::size_t room) {
  if (room > 0 && text[room - 1] >= 0xD800 && text[room - 1] <= 0xDBFF) --room;
  return room;
}

}  // namespace

bool holdsEscape(const unit* text, std::size_t length) {
  if (!text) return false;
  SqlLexer s(reinterpret_cast<const uint16_t*>(text), static_cast<int32_t>(length), SqlLexMode::kEscapes);
  SqlToken t;
  while (s.Next(&t))
    if (t.kind == SqlTokenKind::kEscapeOpen || t.kind == SqlTokenKind::kLongFormOpen) return true;
  return false;
}

int rewriteTimeEscapes(const unit* text, std::size_t length, bool timestamps, unit** out,
                       std::size_t* outLength) {
  char today[9];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  std::strftime(today, sizeof today, "%Y%m%d", &local);
  return rewriteTimeEscapes(text, length, timestamps, today, out, outLength);
}

int rewriteTimeEscapes(const unit* text, std::size_t length, bool timestamps, const char* today, unit** out,
                       std::size_t* outLength) {
  *out = nullptr;
  *outLength = 0;
  if (!text) return 0;
  // The statement lexer's escape reading: a brace inside a string, a name or
  // a comment is no escape, and the long form is an escape like the brace
  // form, never a comment.
  SqlLexer s(reinterpret_cast<const uint16_t*>(text), static_cast<int32_t>(length), SqlLexMode::kEscapes);
  auto next = [&s](SqlToken* token) {
    while (s.Next(token))
      if (!token->IsTrivia()) return true;
    return false;
  };
  auto keyword = [text](const SqlToken& token, const char* word) {
    const std::size_t n = std::strlen(word);
    if (token.kind != SqlTokenKind::kWord || static_cast<std::size_t>(token.length) != n) return false;
    for (std::size_t i = 0; i < n; ++i)
      if (lowerAscii(text[static_cast<std::size_t>(token.start) + i]) != static_cast<unsigned>(word[i])) return false;
    return true;
  };
  UnitBuffer b;
  bool rewritten = false;
  std::size_t copied = 0;
  SqlToken t;
  while (next(&t)) {
    if (t.kind != SqlTokenKind::kEscapeOpen && t.kind != SqlTokenKind::kLongFormOpen) continue;
    // The escape runs to the close that ends it; it is rewritten when it
    // holds exactly the word t (or ts) and a string.
    const std::size_t open = static_cast<std::size_t>(t.start);
    SqlLexer resume = s;
    SqlToken inside[2];
    int count = 0;
    bool closed = false;
    std::size_t end = 0;
    for (int depth = 1;;) {
      // Inside, a comment counts as a token: such an escape stays as written.
      SqlToken u;
      bool more = false;
      while ((more = s.Next(&u)) && u.kind == SqlTokenKind::kBlank) {
      }
      if (!more) break;
      if (u.kind == SqlTokenKind::kEscapeOpen || u.kind == SqlTokenKind::kLongFormOpen) ++depth;
      if ((u.kind == SqlTokenKind::kEscapeClose || u.kind == SqlTokenKind::kLongFormClose) && --depth == 0) {
        closed = true;
        end = static_cast<std::size_t>(u.End());
        break;
      }
      if (count < 2) inside[count] = u;
      ++count;
    }
    if (!closed || count != 2) {
      s = resume;
      continue;
    }
    const SqlToken& word = inside[0];
    const SqlToken& value = inside[1];
    if (!keyword(word, "t") && !(timestamps && keyword(word, "ts"))) continue;
    if (value.kind != SqlTokenKind::kString || text[value.start] != '\'') continue;
    // An escape whose value is not of its fixed form stays the escape it
    // is: the server reads it by that form or refuses it, where the bare
    // string would be read by the session's date order.
    unit literal[40];
    const std::size_t literalLength = neutralLiteral(!keyword(word, "t"), text + value.start,
                                                     static_cast<std::size_t>(value.length), today, literal);
    if (literalLength == 0) continue;
    b.append(text + copied, open - copied);
    b.append(static_cast<unit>(' '));
    b.append(literal, literalLength);
    b.append(static_cast<unit>(' '));
    copied = end;
    rewritten = true;
  }
  if (!rewritten) return 0;
  b.append(text + copied, length - copied);
  *out = b.release(outLength);
  return *out ? 0 : 1;
}

void freeAliasList(NumericAliasNode* head) {
  while (head) {
    NumericAliasNode* next = head->next;
    std::free(head->alias);
    std::free(head);
    head = next;
  }
}

const NumericAliasNode* aliasNode(const NumericAliasNode* head, long n) {
  for (long i = 1; head && i < n; ++i) head = head->next;
  return n >= 1 ? head : nullptr;
}

long numericAliasNumber(const unit* name, std::size_t length) {
  if (!name || length <= kNumericAliasPrefixLength) return 0;
  for (std::size_t i = 0; i < kNumericAliasPrefixLength; ++i)
    if (name[i] != static_cast<unit>(kNumericAliasPrefix[i])) return 0;
  long n = 0;
  for (std::size_t i = kNumericAliasPrefixLength; i < length; ++i) {
    if (!isDigit(name[i])) return 0;
    if (n > 100000000) return 0;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

int emulateLargeNumericText(const unit* text, std::size_t length, NumericEmulation* out, bool noScan) {
  *out = NumericEmulation();
  if (!text) return 0;
  // The analyser's reading of the statement lexer's tokens: a comma or a
  // FROM inside a string, a name, a comment or an escape ends nothing, and
  // a line comment keeps its line end.
  SqlReader s(text, length, 0, noScan ? SqlLexMode::kServer : SqlLexMode::kEscapes);
  SqlPiece t;
  s.next(t, true);
  if (!isKeyword(t, "select")) return 0;
  out->select = true;
  auto fail = [&] {
    freeAliasList(out->nodes);
    *out = NumericEmulation();
    return 1;
  };
  auto read = [&](SqlPiece& k) { s.next(k); };
  UnitBuffer b;
  b.append("select ");
  NumericAliasNode** tail = &out->nodes;
  bool any = false;
  read(t);
  // The text between SELECT and the first item becomes one blank; every
  // other text not rewritten is copied as written.
  std::size_t copied = t.kind == kPieceEnd ? length : t.position;
  bool listEnded = t.kind == kPieceEnd || t.kind == ')' || endsSelectList(t);
  while (!listEnded) {
    auto* node = static_cast<NumericAliasNode*>(std::calloc(1, sizeof(NumericAliasNode)));
    if (!node) return fail();
    *tail = node;
    tail = &node->next;
    const int n = ++out->count;
    // An emulated item is a number alone: [alias =] [-] number [[AS] alias].
    const SqlPiece first = t;
    SqlPiece aliasBefore, alias, next;
    bool hasAliasBefore = false, hasAlias = false;
    if (isAlias(t)) {
      read(next);
      if (next.kind == '=') {
        aliasBefore = t;
        hasAliasBefore = true;
        read(t);
      } else {
        s.unget(next);
      }
    }
    const std::size_t itemStart = t.position;
    // A comment between the sign and the number keeps the item as written.
    if (t.kind == '-') s.next(t, true);
    bool emulated = false;
    std::size_t numberEnd = 0;
    const SqlPiece number = t;
    if (t.kind == kPieceNumber) {
      numberEnd = t.position + t.length;
      read(next);
      // A word right after the digits that starts with e is an exponent:
      // a float, which the server takes as it is.
      const bool exponent = next.kind == kPieceWord && next.position == numberEnd &&
                            (next.buffer[0] == 'e' || next.buffer[0] == 'E');
      bool aliasMissing = false;
      if (!hasAliasBefore && !exponent) {
        if (isKeyword(next, "as")) {
          read(alias);
          hasAlias = isAlias(alias);
          aliasMissing = !hasAlias;
          read(next);
        } else if (isAlias(next)) {
          alias = next;
          hasAlias = true;
          read(next);
        }
      }
      // Nothing may follow but the item's end: a comma, the list's end, or
      // a reserved word (which no item continues with).
      const bool itemEnds = next.kind == ',' || next.kind == kPieceEnd || next.kind == ')' ||
                            (isReserved(next) && !isKeyword(next, "as"));
      emulated = !exponent && !aliasMissing && itemEnds &&
                 largeNumber(number, &node->precision, &node->scale);
    }
    if (emulated) {
      any = true;
      // The blanks after the number go into the literal.
      const SqlToken after = SqlTokenAt(reinterpret_cast<const uint16_t*>(text), static_cast<int32_t>(length),
                                        static_cast<int32_t>(numberEnd), nullptr);
      const std::size_t literalEnd =
          after.kind == SqlTokenKind::kBlank ? static_cast<std::size_t>(after.End()) : numberEnd;
      const std::size_t spanStart = hasAliasBefore ? aliasBefore.position : itemStart;
      b.append(text + copied, spanStart - copied);
      b.append(static_cast<unit>('\''));
      b.append(text + itemStart, literalEnd - itemStart);
      b.append("' as ");
      b.append(kNumericAliasPrefix);
      b.appendNumber(static_cast<unsigned long long>(n));
      copied = hasAlias ? alias.position + alias.length : numberEnd;
      if (hasAlias || hasAliasBefore) {
        const SqlPiece& a = hasAlias ? alias : aliasBefore;
        node->alias = aliasText(a, &node->aliasLength);
        if (!node->alias) return fail();
      }
      t = next;
    } else {
      node->precision = node->scale = 0;
      // Any other item runs to the next comma of its own level.
      s.unget(first);
      read(t);
      for (int depth = 0; t.kind != kPieceEnd; read(t)) {
        if (t.kind == '(' || t.kind == '{') ++depth;
        if ((t.kind == ')' || t.kind == '}') && depth-- == 0) break;
        if (depth == 0 && (t.kind == ',' || endsSelectList(t))) break;
      }
    }
    if (t.kind != ',') break;
    read(t);
    listEnded = t.kind == kPieceEnd;
  }
  if (!any) return 0;
  b.append(text + copied, length - copied);
  out->text = b.release(&out->length);
  if (!out->text) return fail();
  return 0;
}

KindAnswers kindAnswers(const DateTimeColumnInfo& r, bool ft, bool fz) {
  const long long s = r.columnSize;
  KindAnswers a{};
  a.verbose = 9;
  a.hasSubcode = true;
  a.suffix = "'}";
  switch (r.kind) {
    case 1:
      a.concise = 91, a.subcode = 1, a.size = 10, a.digits = 0;
      a.typeName = "date", a.prefix = "{d '", a.columnLength = 6;
      break;
    case 2:
      a.concise = ft ? 92 : 93, a.subcode = ft ? 2 : 3;
      a.size = ft ? s : (s > 9 ? s + 11 : 19);
      a.digits = static_cast<short>(s > 9 ? s - 9 : 0);
      a.typeName = "time", a.prefix = ft ? "{t '" : "{ts '", a.columnLength = ft ? 6 : 16;
      break;
    case 4:
      a.concise = 93, a.subcode = 3, a.size = s, a.digits = static_cast<short>(s > 20 ? s - 20 : 0);
      a.typeName = "datetime2", a.prefix = "{ts '", a.columnLength = 16;
      break;
    default:  // datetimeoffset
      a.typeName = "datetimeoffset";
      if (fz) {
        a.concise = 93, a.subcode = 3, a.size = s - 7, a.digits = static_cast<short>(s > 27 ? s - 27 : 0);
        a.prefix = "{ts '", a.columnLength = 16;
      } else {
        a.concise = -9, a.verbose = -9, a.hasSubcode = false, a.size = s, a.digits = 0;
        a.prefix = "'", a.suffix = "'", a.columnLength = s, a.octetLength = 2 * s, a.descLength = s;
        a.asText = true;
      }
      break;
  }
  return a;
}

int copyTextBytes(const unit* text, std::size_t n, void* buffer, long long bufferBytes, long long* outBytes) {
  if (outBytes) *outBytes = static_cast<long long>(n) * 2;
  if (!buffer) return 0;
  // Not even a terminator fits: cut short.
  if (bufferBytes <= 1) return 1;
  return copyTextChars(text, n, static_cast<unit*>(buffer), bufferBytes / 2, nullptr);
}

int copyAsciiBytes(const char* text, void* buffer, long long bufferBytes, long long* outBytes) {
  unit wide[32];
  std::size_t n = 0;
  for (; text[n] && n < 31; ++n) wide[n] = static_cast<unsigned char>(text[n]);
  return copyTextBytes(wide, n, buffer, bufferBytes, outBytes);
}

int copyTextChars(const unit* text, std::size_t n, unit* buffer, long long bufferChars, long long* outChars) {
  if (outChars) *outChars = static_cast<long long>(n);
  if (!buffer) return 0;
  if (bufferChars <= 0) return n ? 1 : 0;
  std::size_t capacity = static_cast<std::size_t>(bufferChars);
  if (n < capacity) {
    if (n) std::memcpy(buffer, text, n * sizeof(unit));
    buffer[n] = 0;
    return 0;
  }
  std::size_t keep = wholeChars(text, capacity - 1);
  if (keep) std::memcpy(buffer, text, keep * sizeof(unit));
  buffer[keep] = 0;
  return 1;
}

}  // namespace mapper
