// DoInsertions and DoLargePrecision.
#include "driver/sqltext/statement_rewrites.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/core/handles.h"
#include "driver/core/string_table.h"
#include "driver/sqltext/sql_lexer.h"
#include "driver/core/growable_buffers.h"

namespace {

// Lengths here are in UTF-16 units and are doubled to bytes for the buffer. A zero or negative
// length succeeds without touching the buffer, so callers can pass empty gaps between pieces
// unchecked.
int Append(const void* handle, ByteBuffer** out, const SQLWCHAR* text, int32_t length) {
  if (length <= 0) return 0;
  return AppendBytes(handle, out, text, length * 2, 0);
}

// Widens each char to one UTF-16 unit, which is right for ASCII text only.
int AppendAscii(const void* handle, ByteBuffer** out, const std::string& text) {
  std::u16string wide(text.begin(), text.end());
  return Append(handle, out, reinterpret_cast<const SQLWCHAR*>(wide.data()), static_cast<int32_t>(wide.size()));
}

// The fallback keeps the rewrites working when the string table has no entry for the id.
const char* StringOr(int id, const char* fallback) {
  const char* s = BuiltInString(id);
  return s ? s : fallback;
}

// Copies one column-definition list, adding " NULL" where a definition does
// not end in NULL, identity or bit. Returns the units of text used, -1 on a
// buffer failure.
int32_t CopyColumnList(const void* handle, ByteBuffer** out, const SQLWCHAR* text, int32_t length) {
  // The text from defStart up to i is the definition being read and is not yet copied; depth
  // counts open parentheses, so the comma in "decimal(10,2)" does not split a definition.
  int32_t defStart = 0, i = 0, depth = 0;
  const char* identity = StringOr(483, "identity");
  const char* bit = StringOr(368, "bit");
  // The bound is inclusive because a comma may be the last unit: defStart then equals length, and
  // the empty definition passes through with nothing added.
  while (defStart <= length) {
    // Find the separator of this definition. end: just past its last unit
    // that is neither a blank nor in a comment; word: where the word that
    // unit ends begins (after a blank or a comment).
    int32_t end = defStart, word = defStart;
    while (i < length) {
      const SqlToken t = SqlTokenAt(text, length, i, nullptr);
      // Blanks and comments move i but not end, so " NULL" later lands before them. Placed after a
      // trailing "--" comment it would become part of that comment.
      if (t.IsTrivia()) {
        i = t.End();
        continue;
      }
      const SQLWCHAR c = text[i];
      if (t.kind == SqlTokenKind::kOther && depth == 0 && (c == ',' || c == ';')) break;
      // end lags behind i only when blanks or comments were just skipped, so word moves to the
      // token after such a gap, while tokens that touch, as in "char(4)", stay one word.
      if (end < i) word = i;
      // A string or name: no separator inside.
      if (t.kind == SqlTokenKind::kOther && c == '(') ++depth;
      if (t.kind == SqlTokenKind::kOther && c == ')') --depth;
      i = end = t.End();
    }
    bool hasWord = word > defStart;  // the last word follows a blank or a comment
    const SQLWCHAR* last = text + word;
    int32_t lastLength = end - word;
    // For "a int, b bit" the last words are "int" and "bit", so the result is "a int NULL, b bit".
    // "a int not null" ends in "null" and stays as it is. An empty definition gets nothing.
    bool add = end > defStart && !(hasWord && (WideEqualsAscii(last, lastLength, "null") ||
                                               WideEqualsAscii(last, lastLength, identity) ||
                                               WideEqualsAscii(last, lastLength, bit)));
    if (Append(handle, out, text + defStart, end - defStart) != 0) return -1;
    if (add && AppendAscii(handle, out, " NULL") != 0) return -1;
    if (Append(handle, out, text + end, i - end) != 0) return -1;
    if (i >= length) return length;
    // The ";" itself is not copied here: the returned count stops before it, and DoInsertions
    // appends the remainder from that point.
    if (text[i] == ';') return i;  // a ";" outside parentheses ends the list
    if (Append(handle, out, text + i, 1) != 0) return -1;
    defStart = ++i;
  }
  return length;
}

// Inserts " holdlock " after every table reference of each FROM list.
int AddHoldlock(const void* handle, const ConnectionHandle* connection, ByteBuffer** out) {
  const char* holdlock = StringOr(398, " holdlock ");
  // The trimmed word is what a token is compared with, since tokens carry no blanks; the untrimmed
  // text is what gets inserted, so that it stays apart from its neighbours.
  std::string word(holdlock);
  while (!word.empty() && word.front() == ' ') word.erase(word.begin());
  while (!word.empty() && word.back() == ' ') word.pop_back();
  int32_t searchFrom = 0;
  for (;;) {
    // Works in place on the output buffer. An insertion can move the data and changes its size, so
    // the pointer and the unit count are read again after each one; a pointer kept across
    // ReplaceBytes could dangle.
    SQLWCHAR* t = reinterpret_cast<SQLWCHAR*>((*out)->data);
    int32_t n = (*out)->used / 2;
    int32_t from = 0, count = 0;
    FindStatementPart(connection, t + searchFrom, n - searchFrom, 4, &from, &count);
    // FindStatementPart reports "nothing found" as position at the end with count 0, which also
    // covers a FROM that ends the text. Either way no table can follow.
    if (count == 0 && searchFrom + from >= n) return 0;
    int32_t pos = searchFrom + from;
    for (;;) {
      t = reinterpret_cast<SQLWCHAR*>((*out)->data);
      n = (*out)->used / 2;
      int32_t blanks = 0, len = 0;
      // Anything but a name, such as the "(" of a derived table, ends this list; the outer loop
      // then searches on from here, so a SELECT inside the parentheses is still found.
      if (NextSqlToken(connection, t + pos, n - pos, &blanks, &len) != kTokenName) break;
      if (IsClauseKeywordAt(t + pos + blanks, n - pos - blanks)) break;
      pos += blanks + len;
      int kind = NextSqlToken(connection, t + pos, n - pos, &blanks, &len);
      // A name after the table is its alias unless it begins a clause or is the hint itself. The
      // hint has to follow the alias, so the alias is stepped over first.
      if (kind == kTokenName && !IsClauseKeywordAt(t + pos + blanks, n - pos - blanks) &&
          !WideEqualsAscii(t + pos + blanks, len, word.c_str())) {
        pos += blanks + len;  // an alias
        kind = NextSqlToken(connection, t + pos, n - pos, &blanks, &len);
      }
      // A hint already present is stepped over rather than doubled. With the fallback text, "from
      // t a, u holdlock" becomes "from t a holdlock , u holdlock".
      if (kind == kTokenName && WideEqualsAscii(t + pos + blanks, len, word.c_str())) {
        pos += blanks + len;
      } else {
        std::u16string wide(holdlock, holdlock + std::strlen(holdlock));
        if (ReplaceBytes(handle, out, pos * 2, 0, wide.data(), static_cast<int32_t>(wide.size() * 2), 0) != 0)
          return -1;
        // Moves past the inserted text so that it is not read as the next token; blanks and len
        // are stale from here until the next NextSqlToken call.
        pos += static_cast<int32_t>(wide.size());
      }
      t = reinterpret_cast<SQLWCHAR*>((*out)->data);
      n = (*out)->used / 2;
      kind = NextSqlToken(connection, t + pos, n - pos, &blanks, &len);
      if (kind != kTokenChar || t[pos + blanks] != ',') break;
      pos += blanks + len;
    }
    searchFrom = pos;
  }
}

}  // namespace

// The table owns its alias strings. Scale and precision values are left behind, which is harmless
// because count, now 0, tells which entries are valid. A null table is accepted.
void ClearLargeNumericTable(LargeNumericTable* table) {
  if (!table) return;
  for (int32_t i = 0; i < table->count && i < kLargeNumericEntries; ++i) {
    std::free(table->alias[i]);
    table->alias[i] = nullptr;
  }
  table->count = 0;
}

// Works in two passes: the text is first copied to the output with " NULL" added, then the hints
// are inserted into that copy. The second pass reads the buffer from its start, so content already
// in *output is scanned as well.
int DoInsertions(const void* statement, ConnectionHandle* connection, ByteBuffer** output,
                 const SQLWCHAR* text, int32_t length) {
  const void* handle = statement ? statement : static_cast<const void*>(connection);
  uint32_t caps = ServerCapabilities(connection);
  int32_t copied = 0;
  if (caps & kCapColumnsDefaultNotNull) {
    int32_t createAt = 0, createCount = 0, alterAt = 0, alterCount = 0;
    FindStatementPart(connection, text, length, 2, &createAt, &createCount);
    FindStatementPart(connection, text, length, 3, &alterAt, &alterCount);
    bool create = createCount > 0, alter = alterCount > 0;
    // Only one list is rewritten, the one that comes first. With CREATE's list at 20 and ALTER's
    // at 90, alter is cleared and the ALTER list is copied unchanged.
    if (create && alter) (createAt < alterAt ? alter : create) = false;
    if (create || alter) {
      int32_t at = create ? createAt : alterAt;
      int32_t count = create ? createCount : alterCount;
      if (Append(handle, output, text, at) != 0) return -1;
      int32_t used = CopyColumnList(handle, output, text + at, count);
      if (used < 0) return -1;
      // Marks how much of the input is already in the output; it stays 0 when no list was
      // rewritten, and the append below then copies the whole text.
      copied = at + used;
    }
  }
  if (Append(handle, output, text + copied, length - copied) != 0) return -1;
  if ((caps & kCapNoIsolationLevels) &&
      GetConnectionAttributeSlot(connection, SQL_ATTR_TXN_ISOLATION) == SQL_TXN_SERIALIZABLE &&
      AddHoldlock(handle, connection, output) != 0)
    return -1;
  return 0;
}

namespace {

// One token of a select list read as the server reads it: comments and
// blanks between tokens, strings and names whole.
struct ListToken {
  enum Kind { kEnd, kWord, kNumber, kRun, kChar } kind = kEnd;
  int32_t start = 0;
  int32_t end = 0;
};

bool IsDigitUnit(SQLWCHAR c) { return c >= '0' && c <= '9'; }

// The next list token, read from the statement lexer's tokens.
ListToken NextListToken(const SQLWCHAR* text, int32_t length, int32_t pos) {
  SqlLexer lexer(text, length);
  SqlToken token = lexer.At(pos);
  while (token.IsTrivia()) token = lexer.At(token.End());
  ListToken t;
  t.start = t.end = token.start;
  if (token.kind == SqlTokenKind::kEnd) return t;
  pos = token.start;
  if (token.IsOpaque()) {
    t.kind = ListToken::kRun;
    t.end = token.End();
    return t;
  }
  // A number: an optional sign, digits with at most one point, no exponent,
  // and no word unit right after it.
  const SQLWCHAR c = text[pos];
  int32_t i = pos;
  // The sign joins the number only when a digit or point touches it; for "- 5" the loop finds no
  // digits and the "-" comes back as a kChar.
  if ((c == '-' || c == '+') && i + 1 < length) ++i;
  bool point = false, digits = false;
  for (;;) {
    const SqlToken part = lexer.At(i);
    if (part.kind == SqlTokenKind::kOther && text[i] == '.' && !point) {
      point = true;
      ++i;
      continue;
    }
    if (part.kind != SqlTokenKind::kWord || !IsDigitUnit(text[i])) break;
    int32_t d = 0;
    while (d < part.length && IsDigitUnit(text[i + d])) ++d;
    digits = true;
    i += d;
    if (d < part.length) break;  // letters follow in the same word
  }
  // Rejects forms such as "1.5e3": the scan stops at "e", a word unit, so the token falls back to
  // the word "1" and the item no longer begins with a number.
  if (digits && (i >= length || !IsSqlWordUnit(text[i]))) {
    t.kind = ListToken::kNumber;
    t.end = i;
    return t;
  }
  if (token.kind == SqlTokenKind::kWord) {
    t.kind = ListToken::kWord;
    t.end = token.End();
    return t;
  }
  t.kind = ListToken::kChar;
  t.end = pos + 1;
  return t;
}

bool IsWordToken(const SQLWCHAR* text, const ListToken& t, const char* word) {
  return t.kind == ListToken::kWord && WideEqualsAscii(text + t.start, t.end - t.start, word);
}

// Whether a word at the top level of a select list ends the list.
bool EndsSelectList(const SQLWCHAR* text, const ListToken& t) {
  static const char* const kWords[] = {"from", "into", "where", "group", "order", "union", "having",
                                       "for", "compute", "option", "except", "intersect"};
  for (const char* w : kWords)
    if (IsWordToken(text, t, w)) return true;
  return false;
}

}  // namespace

// On success *output holds the whole statement and *length its new size, which is taken from the
// buffer's fill, so *output must come in empty. On failure *length is unchanged, but the table may
// hold entries that the caller has to clear.
int DoLargePrecision(LargeNumericTable* table, ConnectionHandle* connection, ByteBuffer** output,
                     const SQLWCHAR* text, int32_t* length) {
  ClearLargeNumericTable(table);
  const void* handle = connection;
  int32_t n = *length;
  int32_t blanks = 0, count = 0;
  int32_t word = FindStatementPart(connection, text, n, 5, &blanks, &count);
  if (word < 0) return -1;
  // Only an item that is one numeric literal, with or without "AS alias", is
  // rewritten; every other item, and everything after the list, is copied
  // as it is.
  int32_t copied = 0;
  int32_t pos = blanks + word;
  bool listEnded = false;
  // The test comes after the item is handled, so the last item is still rewritten when the token
  // that ends the list has been seen. That token is not consumed; it is copied with the rest.
  while (!listEnded) {
    // One item: its tokens at the top level up to "," or the list's end.
    std::vector<ListToken> item;
    int depth = 0;
    bool nested = false;
    for (;;) {
      const ListToken t = NextListToken(text, n, pos);
      if (t.kind == ListToken::kEnd) {
        listEnded = true;
        break;
      }
      if (t.kind == ListToken::kChar) {
        const SQLWCHAR c = text[t.start];
        if (depth == 0 && c == ',') {
          pos = t.end;
          break;
        }
        if (depth == 0 && c == ';') {
          listEnded = true;
          break;
        }
        if (c == '(') {
          ++depth;
          nested = true;
        }
        // A ")" with no "(" before it in this item closes something outside the list, so the list
        // ends there.
        if (c == ')' && --depth < 0) {
          listEnded = true;
          break;
        }
      }
      // The depth test keeps the FROM of a parenthesised subquery from ending the outer list.
      if (depth == 0 && EndsSelectList(text, t)) {
        listEnded = true;
        break;
      }
      item.push_back(t);
      pos = t.end;
    }
    if (nested || item.empty() || item[0].kind != ListToken::kNumber) continue;
    // An alias written without AS makes an item of two tokens, which is left alone.
    const bool aliased = item.size() == 3 && IsWordToken(text, item[1], "as") &&
                         (item[2].kind == ListToken::kWord || item[2].kind == ListToken::kRun);
    if (item.size() != 1 && !aliased) continue;
    const SQLWCHAR* p = text + item[0].start;
    const int32_t piece = item[0].end - item[0].start;
    int32_t dot = -1, digits = 0;
    for (int32_t i = 0; i < piece; ++i) {
      if (p[i] == '.') dot = i;
      else if (IsDigitUnit(p[i])) ++digits;
    }
    // Digits are counted without sign and point. For "-", 37 digits, "." and 2 digits, piece is
    // 41, dot 38, digits 39 and scale 41 - 38 - 1 = 2. Once the table is full, further literals
    // are copied as they are.
    if (digits <= 38 || table == nullptr || table->count >= kLargeNumericEntries) continue;
    const int32_t entry = table->count;
    table->scale[entry] = dot < 0 ? 0 : piece - dot - 1;
    table->precision[entry] = digits;
    table->alias[entry] = nullptr;
    int32_t itemEnd = item[0].end;
    if (aliased) {
      const int32_t a = item[2].start;
      const int32_t e = item[2].end;
      // The extra zeroed unit terminates the alias, which is kept as written, with any quotes or
      // brackets. The table owns it from here on.
      auto* alias = static_cast<SQLWCHAR*>(std::calloc(static_cast<size_t>(e - a + 1), sizeof(SQLWCHAR)));
      if (!alias) return -1;
      std::memcpy(alias, text + a, static_cast<size_t>(e - a) * sizeof(SQLWCHAR));
      table->alias[entry] = alias;
      itemEnd = e;
    }
    // Raised only once the alias is stored, so ClearLargeNumericTable frees it even if an append
    // below fails.
    table->count = entry + 1;
    // The number in the generated alias is the table index, which links the result column to its
    // entry. The original "as alias" is skipped through itemEnd and survives only in the table.
    if (Append(handle, output, text + copied, item[0].start - copied) != 0 || AppendAscii(handle, output, "'") != 0 ||
        Append(handle, output, p, piece) != 0 ||
        AppendAscii(handle, output, "' as DIDave_Numeric_Emulation" + std::to_string(entry)) != 0)
      return -1;
    copied = itemEnd;
  }
  if (Append(handle, output, text + copied, n - copied) != 0) return -1;
  *length = (*output)->used / 2;
  return 0;
}

int RewriteLargeNumerics(void* statement, ConnectionHandle* connection, void** tableSlot,
                         const SQLWCHAR* text, int32_t* length, ByteBuffer** out) {
  *out = nullptr;
  if (connection->precisionOver38 != 1 || text == nullptr) return -1;
  auto* table = static_cast<LargeNumericTable*>(*tableSlot);
  if (table == nullptr) {
    table = static_cast<LargeNumericTable*>(std::calloc(1, sizeof(LargeNumericTable)));
    if (table == nullptr) return -1;
    *tableSlot = table;
  }
  // Computed in 64 bits because doubling a large length would overflow int32_t; a result beyond
  // INT32_MAX is refused. A length of 100 asks for 248 bytes.
  const int64_t capacity = (int64_t(*length) + 24) * 2;
  if (capacity > INT32_MAX || NewByteBuffer(statement, out, int32_t(capacity), 100) != 0) {
    ClearLargeNumericTable(table);
    return -1;
  }
  // A local copy, so the caller's length still matches its own text when nothing is rewritten.
  int32_t units = *length;
  if (DoLargePrecision(table, connection, out, text, &units) != 0 || table->count == 0) {
    // Nothing rewritten: the caller's text goes as it is.
    if (table->count != 0) ClearLargeNumericTable(table);
    FreeByteBuffer(statement, out);
    return -1;
  }
  *length = units;
  return 0;
}

// The aliases go before the table that points to them, and the slot is nulled so that a second
// call does nothing and a later rewrite allocates a new table.
void FreeLargeNumerics(void** tableSlot) {
  auto* table = static_cast<LargeNumericTable*>(*tableSlot);
  if (table == nullptr) return;
  ClearLargeNumericTable(table);
  std::free(table);
  *tableSlot = nullptr;
}
