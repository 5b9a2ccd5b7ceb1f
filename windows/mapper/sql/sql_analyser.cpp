// The statement analyser's text work: classification, clause positions, the
// select and FROM lists, and the catalog query texts.
#include "windows/mapper/sql/sql_analyser.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "util/text/sql_tokens.h"
#include "windows/mapper/sql/unit_buffer.h"

namespace mapper {

namespace {

unsigned lowerAscii(unsigned c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool sameTextCi(const unit* a, std::size_t an, const unit* b, std::size_t bn) {
  if (an != bn) return false;
  for (std::size_t i = 0; i < an; ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

bool isKeyword(const SqlPiece& t, const char* word) {
  if (t.kind != kPieceWord) return false;
  std::size_t n = std::strlen(word);
  if (t.length != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (lowerAscii(t.buffer[i]) != static_cast<unsigned>(word[i] | 0x20)) return false;
  return true;
}

bool isAggregate(const SqlPiece& t) {
  return isKeyword(t, "avg") || isKeyword(t, "count") || isKeyword(t, "max") || isKeyword(t, "min") ||
         isKeyword(t, "sum");
}

// A word or a quoted name ([..] or ".."); a string literal is no name, nor
// a variable (@x) or a money literal ($5).
bool isName(const SqlPiece& t) {
  return t.kind == kPieceName || (t.kind == kPieceWord && t.buffer[0] != '@' && t.buffer[0] != '$');
}

bool isAnyKeyword(const SqlPiece& t, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (isKeyword(t, w)) return true;
  return false;
}

bool isJoinWord(const SqlPiece& t) {
  return isAnyKeyword(t, {"join", "inner", "left", "right", "full", "outer", "cross", "apply"});
}

// Words that end a table reference of the FROM list.
bool isClauseWord(const SqlPiece& t) {
  return isAnyKeyword(t, {"where", "group", "order", "having", "union", "intersect", "except", "minus", "option",
                          "for", "compute", "on", "with", "pivot", "unpivot", "tablesample"});
}

// A name that may be a table's or an item's alias without AS.
bool aliasable(const SqlPiece& t) {
  return isName(t) && !(t.kind == kPieceWord && (isJoinWord(t) || isClauseWord(t) || isKeyword(t, "from")));
}

// Consumes the next token when it is the keyword; else leaves it.
bool takeKeyword(SqlReader& s, const char* word) {
  SqlPiece t;
  s.next(t);
  if (isKeyword(t, word)) return true;
  s.unget(t);
  return false;
}

bool takeOperator(SqlReader& s, int op) {
  SqlPiece t;
  s.next(t);
  if (t.kind == op) return true;
  s.unget(t);
  return false;
}

// Passes tokens over up to the ")" that closes a "(" already read.
void skipGroup(SqlReader& s) {
  SqlPiece t;
  for (int depth = 1; depth > 0;) {
    s.next(t);
    if (t.kind == kPieceEnd) return;
    if (t.kind == '(') ++depth;
    if (t.kind == ')') --depth;
  }
}

bool setPart(NamePart* part, const SqlPiece& t) {
  part->text = t.buffer;
  part->length = t.length;
  bool failed = false;
  part->copy = unquoteIdentifier(t.buffer, t.length, &part->copyLength, &failed);
  return !failed;
}

void freePart(NamePart* part) {
  std::free(part->copy);
  part->copy = nullptr;
}

void freeItem(SelectItem* it) {
  if (!it) return;
  freePart(&it->name);
  freePart(&it->qualifier);
  freePart(&it->alias);
  freePart(&it->schema);
  delete it;
}

void freeTable(FromTable* t) {
  if (!t) return;
  freePart(&t->schema);
  freePart(&t->table);
  freePart(&t->alias);
  freePart(&t->database);
  delete t;
}

// A name part that frees its copy when it goes out of scope.
struct OwnedPart : NamePart {
  OwnedPart() = default;
  OwnedPart(const OwnedPart&) = delete;
  OwnedPart& operator=(const OwnedPart&) = delete;
  ~OwnedPart() { freePart(this); }
};

bool copyPart(NamePart* to, const NamePart& from) {
  *to = from;
  to->copy = nullptr;
  if (!from.copy) return true;
  to->copy = static_cast<unit*>(std::malloc((from.copyLength + 1) * sizeof(unit)));
  if (!to->copy) return false;
  std::memcpy(to->copy, from.copy, (from.copyLength + 1) * sizeof(unit));
  return true;
}

SelectItem* cloneItem(const SelectItem& from) {
  auto* it = new (std::nothrow) SelectItem();
  if (!it) return nullptr;
  if (!copyPart(&it->name, from.name) || !copyPart(&it->qualifier, from.qualifier) ||
      !copyPart(&it->alias, from.alias) || !copyPart(&it->schema, from.schema)) {
    freeItem(it);
    return nullptr;
  }
  return it;
}

bool samePart(const NamePart& a, const NamePart& b) {
  return sameTextCi(a.use(), a.useLength(), b.use(), b.useLength());
}

bool isStar(const SelectItem* it) { return it->name.length == 1 && it->name.text[0] == '*'; }

// Passes tokens over up to the next "," outside parentheses (consumed) or
// the end. Answers true when the end was reached.
bool skipToComma(SqlReader& s, int depth) {
  SqlPiece t;
  for (;;) {
    s.next(t);
    if (t.kind == kPieceEnd) return true;
    if (t.kind == '(') ++depth;
    if (t.kind == ')' && depth > 0) --depth;
    if (t.kind == ',' && depth == 0) return false;
  }
}

// The column names of a derived table's "alias(c1, c2, ...)", read from
// after its "(" up to the ")" that closes it (consumed): their count, or 0
// when the list is not plain names (or has no end). With names set, each
// name goes to names[i] (-1 when a copy cannot be made).
int readColumnList(SqlReader& s, NamePart* names) {
  int count = 0;
  bool plain = true, expectName = true;
  SqlPiece t;
  for (int depth = 1;;) {
    s.next(t);
    if (t.kind == kPieceEnd) return 0;
    if (t.kind == '(') {
      ++depth;
      plain = false;
      continue;
    }
    if (t.kind == ')') {
      if (--depth == 0) break;
      continue;
    }
    if (depth > 1) continue;
    if (expectName && isName(t)) {
      if (names && plain && !setPart(&names[count], t)) return -1;
      ++count;
      expectName = false;
    } else if (!expectName && t.kind == ',') {
      expectName = true;
    } else {
      plain = false;
    }
  }
  return plain && !expectName ? count : 0;
}

// The items of a derived table under the names its column list gives them,
// by position (names null: the list was not plain names). An item the list
// does not name becomes one the platform describes; a star stays. 0, or -1
// out of memory.
int renameItems(SelectItem** items, int itemCount, const NamePart* names, int count) {
  for (int i = 0; i < itemCount; ++i) {
    SelectItem* it = items[i];
    if (it->name.present() && isStar(it)) continue;  // its columns keep their places
    freePart(&it->alias);
    it->alias = NamePart();
    if (it->name.present() && names && i < count) {
      if (!copyPart(&it->alias, names[i])) return -1;
    } else {
      freePart(&it->name);
      freePart(&it->qualifier);
      freePart(&it->schema);
      *it = SelectItem();
    }
  }
  return 0;
}

template <class T>
int appendTo(T*** array, int* count, int* capacity, T* element) {
  if (*count == *capacity) {
    int next = *capacity ? *capacity * 2 : 8;
    if (next <= *capacity) return -1;
    auto* grown = static_cast<T**>(std::realloc(*array, static_cast<std::size_t>(next) * sizeof(T*)));
    if (!grown) return -1;
    *array = grown;
    *capacity = next;
  }
  (*array)[(*count)++] = element;
  return 0;
}

}  // namespace

SqlReader::SqlReader(const unit* text, std::size_t length, std::size_t start, SqlLexMode mode)
    : text_(text),
      length_(text ? length : 0),
      lexer_(reinterpret_cast<const uint16_t*>(text), static_cast<int32_t>(length_), mode) {
  // The tokens before start carry the state of an open long-form escape.
  SqlToken t;
  while (position() < start && lexer_.Next(&t)) {
  }
  if (position() != start) lexer_.SetPosition(static_cast<int32_t>(start));
}

void SqlReader::next(SqlPiece& p, bool keepComments) {
  const auto* units = reinterpret_cast<const uint16_t*>(text_);
  const auto length = static_cast<int32_t>(length_);
  for (;;) {
    p.longFormBefore = lexer_.LongFormOpen();
    SqlToken t;
    lexer_.Next(&t);
    p.buffer = text_ + t.start;
    p.position = static_cast<std::size_t>(t.start);
    p.length = static_cast<std::size_t>(t.length);
    switch (t.kind) {
      case SqlTokenKind::kEnd:
        p.kind = kPieceEnd;
        p.length = 0;
        return;
      case SqlTokenKind::kBlank:
        continue;
      case SqlTokenKind::kLineComment:
      case SqlTokenKind::kBlockComment:
        if (!keepComments) continue;
        p.kind = kPieceComment;
        return;
      case SqlTokenKind::kString:
        p.kind = t.unclosed ? kPieceUnclosed : kPieceString;
        return;
      case SqlTokenKind::kName:
        p.kind = t.unclosed ? kPieceUnclosed : kPieceName;
        return;
      case SqlTokenKind::kEscapeOpen:
      case SqlTokenKind::kLongFormOpen:
        p.kind = '{';
        return;
      case SqlTokenKind::kEscapeClose:
      case SqlTokenKind::kLongFormClose:
        p.kind = '}';
        return;
      default:
        break;
    }
    // A number as the server reads it, which may end inside a word ("1union"
    // is 1 and union) or run over a point and an exponent's sign ("1.5e-3").
    const int32_t number = t.kind == SqlTokenKind::kWord || (t.kind == SqlTokenKind::kOther && units[t.start] == '.')
                               ? SqlNumberLength(units, length, t.start)
                               : 0;
    if (number > 0) {
      p.kind = kPieceNumber;
      p.length = static_cast<std::size_t>(number);
      lexer_.SetPosition(t.start + number);
      return;
    }
    p.kind = t.kind == SqlTokenKind::kWord ? kPieceWord : static_cast<int>(units[t.start]);
    return;
  }
}

void SqlReader::unget(const SqlPiece& p) {
  lexer_.SetPosition(static_cast<int32_t>(p.position));
  lexer_.SetLongFormOpen(p.longFormBefore);
}

unit* unquoteIdentifier(const unit* text, std::size_t length, std::size_t* copyLength, bool* failed) {
  *copyLength = 0;
  if (!text || length <= 2) return nullptr;
  unit open = text[0];
  unit close = open == '[' ? ']' : open == '"' ? '"' : 0;
  if (!close || text[length - 1] != close) return nullptr;
  auto* copy = static_cast<unit*>(std::malloc(length * sizeof(unit)));
  if (!copy) {
    *failed = true;
    return nullptr;
  }
  std::size_t n = 0;
  for (std::size_t i = 1; i + 1 < length; ++i) {
    copy[n++] = text[i];
    // A doubled closing character inside stands for one.
    if (text[i] == close && i + 2 < length && text[i + 1] == close) ++i;
  }
  copy[n] = 0;
  *copyLength = n;
  return copy;
}

void mapColumnType(const char* dataType, int p, DateTimeColumnInfo* r) {
  if (!dataType) return;
  if (std::strcmp(dataType, "date") == 0) {
    r->kind = 1, r->reportedType = 91, r->columnSize = 10;
  } else if (std::strcmp(dataType, "time") == 0) {
    r->kind = 2, r->reportedType = 92, r->columnSize = p < 1 ? 8 : p + 9;
  } else if (std::strcmp(dataType, "datetime2") == 0) {
    r->kind = 4, r->reportedType = 93, r->columnSize = p < 1 ? 19 : p + 20;
  } else if (std::strcmp(dataType, "datetimeoffset") == 0) {
    r->kind = 8, r->reportedType = 93, r->columnSize = p < 1 ? 26 : p + 27;
  } else {
    return;
  }
  r->fetchType = -8;
}

void LookupAnswer::addRow(const char* dataType, int precision) {
  if (!dataType) return;
  if (rows_++ == 0) {
    std::strncpy(type_, dataType, sizeof type_ - 1);
    precision_ = precision;
  } else if (std::strncmp(type_, dataType, sizeof type_ - 1) != 0 || precision_ != precision) {
    disagree_ = true;
  }
}

void LookupAnswer::apply(DateTimeColumnInfo* record) const {
  if (rows_ > 0 && !disagree_) mapColumnType(type_, precision_, record);
}

SqlAnalyser::~SqlAnalyser() {
  freeItems();
  freeTables();
  std::free(levels);
  std::free(nameBlock);
}

void SqlAnalyser::freeList(ItemList* list) {
  for (int i = 0; i < list->count; ++i) freeItem(list->items[i]);
  std::free(list->items);
  *list = ItemList();
}

void SqlAnalyser::freeItems() {
  ItemList list{selectItems, selectCount, selectCapacity};
  freeList(&list);
  selectItems = nullptr;
  selectCount = selectCapacity = 0;
}

void SqlAnalyser::freeTables() {
  for (int i = 0; i < fromCount; ++i) freeTable(fromTables[i]);
  std::free(fromTables);
  fromTables = nullptr;
  fromCount = fromCapacity = 0;
}

int SqlAnalyser::appendItem(SelectItem* it) { return appendTo(&selectItems, &selectCount, &selectCapacity, it); }
int SqlAnalyser::appendTable(FromTable* t) { return appendTo(&fromTables, &fromCount, &fromCapacity, t); }

void SqlAnalyser::reset() {
  statementKind = objectKind = 0;
  forUpdate = whereStart = selectStart = fromStart = orderByStart = groupBy = having = statementEnd = selectEnd =
      fromEnd = 0;
  hasGroupBy = hasOrderBy = severalTables = hasUnion = hasMinus = hasIntersect = hasHaving = hasSubquery =
      hasCompute = hasAggregate = hasParameter = hasExcept = uncertainTables = 0;
  analysisPending = 1;
  selectListParsed = fromListParsed = false;
  freeItems();
  freeTables();
  std::free(levels);
  levels = nullptr;
  levelCount = 0;
}

void SqlAnalyser::setText(const unit* t, std::size_t n, bool noScan) {
  reset();
  mode = noScan ? SqlLexMode::kServer : SqlLexMode::kEscapes;
  text = t;
  length = t ? n : 0;
}

int SqlAnalyser::classifyStatement() {
  if (!text || statementKind) return statementKind;
  SqlReader s(text, length, 0, mode);
  SqlPiece t;
  do s.next(t);
  while (t.kind == '(');
  static const struct {
    const char* word;
    int kind;
  } kinds[] = {{"select", kStmtSelect}, {"insert", kStmtInsert}, {"update", kStmtUpdate}, {"delete", kStmtDelete},
               {"create", kStmtCreate}, {"alter", kStmtAlter},   {"drop", kStmtDrop},     {"grant", kStmtGrant},
               {"revoke", kStmtRevoke}};
  statementKind = t.kind == kPieceWord ? kStmtOther : kStmtNone;
  for (const auto& k : kinds)
    if (isKeyword(t, k.word)) statementKind = k.kind;
  s.next(t);
  static const struct {
    const char* word;
    int kind;
  } objects[] = {{"table", kObjTable}, {"index", kObjIndex}, {"view", kObjView}, {"synonym", kObjSynonym}};
  objectKind = t.kind == kPieceWord ? kObjOther : kObjNone;
  for (const auto& o : objects)
    if (isKeyword(t, o.word)) objectKind = o.kind;
  return statementKind;
}

int SqlAnalyser::locateClauses() {
  if (!text) {
    analysisPending = 0;
    return 0;
  }
  classifyStatement();
  for (;;) {  // once more for every derived table after the main FROM
    forUpdate = whereStart = selectStart = fromStart = orderByStart = groupBy = having = statementEnd = selectEnd =
        fromEnd = 0;
    hasGroupBy = hasOrderBy = severalTables = hasUnion = hasMinus = hasIntersect = hasHaving = hasSubquery =
        hasCompute = hasAggregate = hasParameter = hasExcept = 0;
    const int kind = statementKind;
    SqlReader s(text, length, 0, mode);
    SqlPiece t;
    int depth = 0;
    bool selectSeen = false, laterSelect = false, mainFrom = false, fromEnded = false, restarted = false;
    auto endFrom = [&](std::size_t pos) {
      if (mainFrom && !fromEnded) {
        fromEnd = pos;
        fromEnded = true;
      }
    };
    for (;;) {
      s.next(t);
      if (t.kind == kPieceEnd) break;
      const std::size_t pos = t.position;
      if (t.kind == '(') {
        ++depth;
        continue;
      }
      if (t.kind == ')') {
        // An unmatched ")" closes the derived table being analysed.
        if (depth == 0) {
          length = pos;
          break;
        }
        --depth;
        continue;
      }
      if (t.kind == ';' && depth == 0) {
        statementEnd = pos;
        continue;
      }
      if (t.kind == '?') {
        if (kind != kStmtAlter && kind != kStmtCreate && kind != kStmtDrop && kind != kStmtGrant &&
            kind != kStmtRevoke && !(kind == kStmtSelect && mainFrom))
          hasParameter = 1;
        continue;
      }
      if (t.kind != kPieceWord) {
        if (kind == kStmtSelect && mainFrom && !fromEnded && depth == 0 && (t.kind == ',' || t.kind == '{'))
          severalTables = 1;
        continue;
      }
      if (depth > 0 || kind != kStmtSelect) {
        if (isKeyword(t, "select") && (depth > 0 || kind != kStmtSelect)) hasSubquery = 1;
        if (depth == 0 && (kind == kStmtDelete || kind == kStmtUpdate) && isKeyword(t, "where")) {
          whereStart = pos + 5;
          if (!fromEnded) {
            fromEnd = pos;
            fromEnded = true;
          }
        }
        continue;
      }
      if (isKeyword(t, "select")) {
        if (!selectSeen) {
          selectSeen = true;
          selectStart = pos + 6;
        } else {
          hasSubquery = 1;
          laterSelect = true;
        }
      } else if (isKeyword(t, "from")) {
        if (!mainFrom && !laterSelect) {
          mainFrom = true;
          fromStart = pos + 4;
          if (!selectEnd) selectEnd = pos;
          SqlPiece n;
          s.next(n);
          if (n.kind == '(') {
            // The outer select list is kept to be read after the inner one.
            auto* grown = static_cast<Level*>(
                std::realloc(levels, static_cast<std::size_t>(levelCount + 1) * sizeof(Level)));
            if (grown) {
              levels = grown;
              levels[levelCount++] = Level{text, length, selectStart, selectEnd, n.position};
              std::size_t tail = n.position + 1;
              text += tail;
              length -= tail;
              restarted = true;
              break;
            }
            uncertainTables = 1;  // out of memory: the derived table stays unread
          }
          s.unget(n);
        }
      } else if (isKeyword(t, "where")) {
        whereStart = pos + 5;
        endFrom(pos);
      } else if (isKeyword(t, "for")) {
        if (takeKeyword(s, "update")) forUpdate = pos;
        endFrom(pos);
      } else if (isKeyword(t, "union") || isKeyword(t, "intersect") || isKeyword(t, "except") ||
                 isKeyword(t, "minus")) {
        (isKeyword(t, "union") ? hasUnion : isKeyword(t, "intersect") ? hasIntersect
                                        : isKeyword(t, "except")      ? hasExcept
                                                                      : hasMinus) = 1;
        endFrom(pos);
      } else if (isKeyword(t, "compute")) {
        hasCompute = 1;
        endFrom(pos);
      } else if (isKeyword(t, "option")) {
        endFrom(pos);
      } else if (isKeyword(t, "having")) {
        hasHaving = 1;
        having = pos;
        endFrom(pos);
      } else if (isKeyword(t, "group") && takeKeyword(s, "by")) {
        hasGroupBy = 1;
        groupBy = pos;
        endFrom(pos);
      } else if (isKeyword(t, "order") && takeKeyword(s, "by")) {
        // Its list names columns, never tables.
        hasOrderBy = 1;
        orderByStart = pos + 8;
        endFrom(pos);
      } else if (!mainFrom && isAggregate(t)) {
        hasAggregate = 1;
      }
    }
    if (restarted) continue;
    if (!statementEnd) statementEnd = length;
    if (!fromStart) fromStart = statementEnd;
    if (!fromEnd) fromEnd = statementEnd;
    if (!selectEnd) selectEnd = length;
    analysisPending = 0;
    return 0;
  }
}

int SqlAnalyser::parseItems(const unit* base, std::size_t start, std::size_t end, bool endIsText,
                            ItemList* out) const {
  if (!base || !start || start > end) return 0;
  SqlReader s(base, end, start, mode);
  SqlPiece t;
  s.next(t);
  if (isKeyword(t, "select")) s.next(t);
  if (isKeyword(t, "distinct") || isKeyword(t, "all")) s.next(t);
  if (isKeyword(t, "top")) {
    s.next(t);
    if (t.kind == '(') {
      skipGroup(s);
      if (s.position() >= end) return 0;
    }
    takeKeyword(s, "percent");
    if (takeKeyword(s, "with")) takeKeyword(s, "ties");
    s.next(t);
  }
  while (t.kind != kPieceEnd) {
    auto* it = new (std::nothrow) SelectItem();
    if (!it) return -1;
    bool ok = true, known = false;
    int depth = 0;
    if (t.kind == '*') {
      ok = setPart(&it->name, t);
      known = true;
    } else if (isName(t)) {
      // [[schema.]qualifier.]name, or q.*
      SqlPiece parts[4];
      int n = 0;
      parts[n++] = t;
      bool star = false;
      while (takeOperator(s, '.')) {
        SqlPiece p;
        s.next(p);
        if (p.kind == '*') {
          parts[n < 4 ? n++ : 3] = p;
          star = true;
          break;
        }
        if (!isName(p)) {
          freeItem(it);
          return -1;
        }
        if (n == 4) {
          ok = false;
          break;
        }
        parts[n++] = p;
      }
      if (!ok) {
        ok = true;  // five parts and more: not a column this can place
      } else {
        ok = setPart(&it->name, parts[n - 1]);
        if (n >= 2) ok = ok && setPart(&it->qualifier, parts[n - 2]);
        if (n >= 3) ok = ok && setPart(&it->schema, parts[n - 3]);
        known = true;
        if (!star) {
          SqlPiece a;
          s.next(a);
          if (isKeyword(a, "as")) s.next(a);
          if (aliasable(a))
            ok = ok && setPart(&it->alias, a);
          else
            s.unget(a);
        }
      }
    } else if (t.kind == '(') {
      depth = 1;
    }
    // A known item ends here; anything more makes it an expression.
    SqlPiece after;
    s.next(after);
    bool ended;
    if (after.kind == ',' || after.kind == kPieceEnd) {
      ended = after.kind == kPieceEnd;
    } else {
      if (known) {
        freePart(&it->name);
        freePart(&it->qualifier);
        freePart(&it->alias);
        freePart(&it->schema);
        *it = SelectItem();
      }
      if (after.kind == '(') ++depth;
      if (after.kind == ')' && depth > 0) --depth;
      ended = skipToComma(s, depth);
    }
    if (!ok || (ended && endIsText)) {
      freeItem(it);
      if (!ok) return -1;
      break;
    }
    if (appendTo(&out->items, &out->count, &out->capacity, it) != 0) {
      freeItem(it);
      return -1;
    }
    if (ended) break;
    s.next(t);
  }
  return 0;
}

void SqlAnalyser::dropFromFirstStar(ItemList* list) const {
  // A star among other items stands for columns not known here: it and
  // every item after it are left to the platform.
  if (list->count < 2) return;
  for (int i = 0; i < list->count; ++i) {
    if (!isStar(list->items[i])) continue;
    for (int j = i; j < list->count; ++j) freeItem(list->items[j]);
    list->count = i;
    return;
  }
}

int SqlAnalyser::mapLevel(const Level& level, ItemList* inner) {
  // The derived table's alias, the names its column list gives the inner
  // items, what follows it, and any set operation outside it.
  SqlReader s(level.text, level.length, level.open + 1, mode);
  skipGroup(s);
  SqlPiece t, alias;
  OwnedPart aliasName;  // unquoted, as the outer items' qualifiers are
  s.next(t);
  if (isKeyword(t, "as")) s.next(t);
  bool columnList = false;
  NamePart* columns = nullptr;
  int columnCount = 0;
  if (aliasable(t)) {
    alias = t;
    if (!setPart(&aliasName, t)) return -1;
    s.next(t);
    if (t.kind == '(') {
      columnList = true;
      const std::size_t listStart = s.position();
      columnCount = readColumnList(s, nullptr);
      if (columnCount > 0) {
        columns = new (std::nothrow) NamePart[columnCount];
        if (!columns) return -1;
        SqlReader again(level.text, level.length, listStart, mode);
        if (readColumnList(again, columns) != columnCount) {
          for (int i = 0; i < columnCount; ++i) freePart(&columns[i]);
          delete[] columns;
          return -1;
        }
      }
      s.next(t);
    }
  }
  auto freeColumns = [&] {
    for (int i = 0; i < columnCount; ++i) freePart(&columns[i]);
    delete[] columns;
  };
  bool otherTables = !(t.kind == kPieceEnd || t.kind == ';' || t.kind == ')' ||
                       (t.kind == kPieceWord && isClauseWord(t) && !isKeyword(t, "on") && !isKeyword(t, "with")));
  for (int depth = 0; t.kind != kPieceEnd; s.next(t)) {
    if (t.kind == '(') ++depth;
    if (t.kind == ')' && depth-- == 0) break;
    if (depth == 0 && isAnyKeyword(t, {"union", "intersect", "except", "minus"})) hasUnion = 1;
  }
  ItemList outer;
  if (parseItems(level.text, level.selectStart, level.selectEnd, false, &outer) != 0) {
    freeList(&outer);
    freeColumns();
    return -1;
  }
  dropFromFirstStar(&outer);
  ItemList mapped;
  int rc = 0;
  for (int i = 0; i < outer.count && rc == 0; ++i) {
    const SelectItem* o = outer.items[i];
    const bool mine = !o->qualifier.present() ? !otherTables
                                              : !o->schema.present() && alias.length &&
                                                    sameTextCi(o->qualifier.use(), o->qualifier.useLength(),
                                                               aliasName.use(), aliasName.useLength());
    SelectItem* m = nullptr;
    if (o->name.present() && isStar(o)) {
      // The lone star outside is the inner list itself, column for column,
      // under the names a column list gives.
      if (outer.count == 1 && mine) {
        freeList(&outer);
        freeList(&mapped);
        if (columnList) rc = renameItems(inner->items, inner->count, columns, columnCount);
        freeColumns();
        return rc;
      }
    } else if (o->name.present() && mine) {
      const SelectItem* found = nullptr;
      int matches = 0;
      if (columnList) {
        // The list renames the inner items by position; an item the list
        // does not name plainly, or a position the inner list does not
        // know (a star, an expression), stays the platform's.
        int position = -1;
        for (int j = 0; j < columnCount; ++j)
          if (samePart(columns[j], o->name)) {
            position = j;
            ++matches;
          }
        if (matches == 1 && position < inner->count) {
          const SelectItem* in = inner->items[position];
          if (in->name.present() && !isStar(in)) found = in;
        }
        // Outside, the item goes by the list's name.
        if (found) {
          m = cloneItem(*found);
          if (m) freePart(&m->alias);
          if (m && !copyPart(&m->alias, columns[position])) {
            freeItem(m);
            m = nullptr;
          }
          if (!m) rc = -1;
        }
        matches = 0;
      } else {
        for (int j = 0; j < inner->count; ++j) {
          const SelectItem* in = inner->items[j];
          const NamePart& out = in->alias.present() ? in->alias : in->name;
          if (out.present() && !isStar(in) && samePart(out, o->name)) {
            found = in;
            ++matches;
          }
        }
      }
      if (matches == 1) m = cloneItem(*found);
      if (matches == 1 && !m) rc = -1;
    }
    if (rc == 0 && !m) m = new (std::nothrow) SelectItem();
    if (rc == 0 && (!m || appendTo(&mapped.items, &mapped.count, &mapped.capacity, m) != 0)) {
      freeItem(m);
      rc = -1;
    }
  }
  freeList(&outer);
  freeList(inner);
  freeColumns();
  *inner = mapped;
  return rc;
}

int SqlAnalyser::parseSelectList() {
  if (analysisPending) locateClauses();
  if (selectListParsed) return 0;
  selectListParsed = true;
  freeItems();
  if (!text) return 0;
  // The scan ends at the select list's end: reaching it there is the FROM,
  // reaching it at the text's end is an unfinished item.
  ItemList list;
  int rc = parseItems(text, selectStart, selectEnd, selectEnd >= length, &list);
  if (rc == 0) dropFromFirstStar(&list);
  for (int i = levelCount - 1; rc == 0 && i >= 0; --i) rc = mapLevel(levels[i], &list);
  selectItems = list.items;
  selectCount = list.count;
  selectCapacity = list.capacity;
  return rc;
}

int SqlAnalyser::parseFromList() {
  if (analysisPending) locateClauses();
  if (fromListParsed) return 0;
  fromListParsed = true;
  freeTables();
  if (!text) return -1;
  if (!fromStart || fromStart >= fromEnd) return 0;
  SqlReader s(text, fromEnd, fromStart, mode);
  SqlPiece t;
  s.next(t);
  while (t.kind != kPieceEnd) {
    // One table reference: [[[server.]database.]schema.]table [AS] alias
    // [WITH (hints)]; anything else leaves its columns unknown.
    FromTable* table = nullptr;
    if (isName(t)) {
      NamePart parts[5];
      int n = 0;
      const std::size_t first = t.position;
      std::size_t last = t.position + t.length;
      bool ok = setPart(&parts[n++], t);
      while (ok && takeOperator(s, '.')) {
        SqlPiece p;
        s.next(p);
        if (n == 5) break;
        if (p.kind == '.') {  // db..t: the default schema
          s.unget(p);
          parts[n++] = NamePart();
          continue;
        }
        if (!isName(p)) {
          s.unget(p);
          break;
        }
        ok = setPart(&parts[n++], p);
        last = p.position + p.length;
      }
      SqlPiece a;
      s.next(a);
      if (!ok) {
        for (auto& p : parts) freePart(&p);
        return -1;
      }
      // A temporary table's columns are not in the database's catalog.
      const bool temporary =
          parts[n - 1].present() && parts[n - 1].useLength() > 0 && parts[n - 1].use()[0] == '#';
      if (a.kind == '(' || n == 5 || !parts[n - 1].present() || temporary) {
        // A function, or a name this does not read.
        for (auto& p : parts) freePart(&p);
        uncertainTables = 1;
        if (a.kind == '(') {
          skipGroup(s);
          s.next(a);
        }
      } else {
        table = new (std::nothrow) FromTable();
        if (!table) {
          for (auto& p : parts) freePart(&p);
          return -1;
        }
        table->table = parts[n - 1];
        if (n >= 2) table->schema = parts[n - 2];
        if (n >= 3) table->database = parts[n - 3];
        if (n == 4) {
          table->remote = 1;
          freePart(&parts[0]);
        }
        table->written.text = text + first;
        table->written.length = last - first;
      }
      t = a;
    } else {
      // A derived table or a bracketed join.
      uncertainTables = 1;
      if (t.kind == '(') skipGroup(s);
      s.next(t);
    }
    if (isKeyword(t, "as")) s.next(t);
    if (aliasable(t)) {
      bool ok = !table || setPart(&table->alias, t);
      if (!ok) {
        freeTable(table);
        return -1;
      }
      s.next(t);
      // A derived table's or a function's column names: no tables.
      if (!table && t.kind == '(') {
        skipGroup(s);
        s.next(t);
      }
    }
    if (isKeyword(t, "with")) {  // table hints
      SqlPiece h;
      s.next(h);
      if (h.kind == '(') {
        skipGroup(s);
        s.next(t);
      } else {
        t = h;
        uncertainTables = 1;
      }
    }
    if (table && appendTable(table) != 0) {
      freeTable(table);
      return -1;
    }
    // Up to the next table reference: "," or a join, after any ON condition.
    for (;;) {
      if (t.kind == kPieceEnd) break;
      if (t.kind == ',') {
        s.next(t);
        break;
      }
      if (isJoinWord(t)) {
        bool apply = false;
        while (isJoinWord(t) || isAnyKeyword(t, {"hash", "merge", "loop", "remote"})) {
          apply = apply || isKeyword(t, "apply");
          s.next(t);
        }
        if (apply) uncertainTables = 1;
        break;
      }
      if (!isKeyword(t, "on")) uncertainTables = 1;  // PIVOT and the like
      // Passes the condition (or the unknown clause) over.
      for (int depth = 0;;) {
        s.next(t);
        if (t.kind == kPieceEnd) break;
        if (t.kind == '(') ++depth;
        if (t.kind == ')' && depth > 0) --depth;
        if (depth == 0 && (t.kind == ',' || isJoinWord(t))) break;
      }
    }
  }
  return 0;
}

bool SqlAnalyser::starTable(int i) const {
  const NamePart& q = selectItems[0]->qualifier;
  if (!q.present()) return true;
  const FromTable* t = fromTables[i];
  return (t->alias.present() && samePart(t->alias, q)) || samePart(t->table, q);
}

bool SqlAnalyser::wantsStarExpansion() const {
  if (selectCount != 1 || fromCount < 1 || uncertainTables || setOperation()) return false;
  if (!isStar(selectItems[0])) return false;
  // "q.*" needs a table that q names; a remote table is not described.
  bool any = false;
  for (int i = 0; i < fromCount; ++i) {
    if (!starTable(i)) continue;
    if (fromTables[i]->remote) return false;
    any = true;
  }
  return any;
}

unit* SqlAnalyser::buildStarQuery(std::size_t* n) const {
  UnitBuffer b;
  b.append("SELECT * FROM ");
  bool first = true;
  for (int i = 0; i < fromCount; ++i) {
    // A qualified star is the columns of the table it names alone.
    if (selectCount == 1 && !starTable(i)) continue;
    const FromTable* t = fromTables[i];
    if (!first) b.append(static_cast<unit>(','));
    first = false;
    b.append(t->written.text, t->written.length);
  }
  b.append(" WHERE 0=1");
  return b.release(n);
}

int SqlAnalyser::resize(int count) {
  freeItems();
  for (int i = 0; i < count; ++i) {
    auto* it = new (std::nothrow) SelectItem();
    if (!it || appendItem(it) != 0) {
      delete it;
      freeItems();
      return -1;
    }
  }
  return 0;
}

int SqlAnalyser::takeExpandedNames(unit* block, const std::size_t* lengths, int count) {
  // The names of "q.*" keep its qualifier (a place in the analysed text),
  // so that their lookups go to q's table alone.
  NamePart qualifier;
  if (selectCount == 1) {
    qualifier.text = selectItems[0]->qualifier.text;
    qualifier.length = selectItems[0]->qualifier.length;
  }
  if (resize(count) != 0) {
    std::free(block);
    return -1;
  }
  unit* p = block;
  for (int i = 0; i < count; ++i) {
    selectItems[i]->name.text = p;
    selectItems[i]->name.length = lengths[i];
    p += lengths[i] + 1;
    if (qualifier.present()) {
      NamePart& q = selectItems[i]->qualifier;
      q.text = qualifier.text;
      q.length = qualifier.length;
      bool failed = false;
      q.copy = unquoteIdentifier(q.text, q.length, &q.copyLength, &failed);
      if (failed) {
        freeItems();
        std::free(block);
        return -1;
      }
    }
  }
  std::free(nameBlock);
  nameBlock = block;
  return 0;
}

unit* SqlAnalyser::buildLookupQuery(int n, std::size_t* queryLength, int* tables) {
  *tables = 0;
  parseSelectList();
  parseFromList();
  // The columns of a set operation take their types from every branch.
  if (setOperation()) return nullptr;
  const SelectItem* it = item(n);
  if (!it || !it->name.present() || isStar(it)) return nullptr;
  // Without a qualifier the item may come from a table not read here.
  if (!it->qualifier.present() && uncertainTables) return nullptr;
  int selected = 0;
  const FromTable* firstMatch = nullptr;
  for (int i = 0; i < fromCount; ++i) {
    FromTable* t = fromTables[i];
    t->match = 0;
    if (!it->qualifier.present()) {
      t->match = 1;
    } else if (it->schema.present()) {
      t->match = t->schema.present() && samePart(t->schema, it->schema) && samePart(t->table, it->qualifier);
    } else {
      t->match = (t->alias.present() && samePart(t->alias, it->qualifier)) || samePart(t->table, it->qualifier);
    }
    if (!t->match) continue;
    // Every candidate must be readable, and in one database.
    if (t->remote) return nullptr;
    if (firstMatch && (firstMatch->database.present() != t->database.present() ||
                       (t->database.present() && !samePart(firstMatch->database, t->database))))
      return nullptr;
    if (!firstMatch) firstMatch = t;
    ++selected;
  }
  if (!selected) return nullptr;
  *tables = selected;
  UnitBuffer b;
  b.append("SELECT DATA_TYPE,DATETIME_PRECISION FROM ");
  if (firstMatch->database.present()) {
    // The database name as a bracketed identifier.
    const unit* d = firstMatch->database.use();
    b.append(static_cast<unit>('['));
    for (std::size_t i = 0; i < firstMatch->database.useLength(); ++i) {
      b.append(d[i]);
      if (d[i] == ']') b.append(d[i]);
    }
    b.append("].");
  }
  b.append("INFORMATION_SCHEMA.COLUMNS WHERE COLUMN_NAME=N'");
  b.appendQuoted(it->name.use(), it->name.useLength());
  b.append("' AND (");
  bool first = true;
  for (int i = 0; i < fromCount; ++i) {
    const FromTable* t = fromTables[i];
    if (!t->match) continue;
    if (!first) b.append(" OR ");
    first = false;
    b.append("(TABLE_SCHEMA=");
    if (t->schema.present()) {
      b.append("N'");
      b.appendQuoted(t->schema.use(), t->schema.useLength());
      b.append("'");
    } else {
      b.append("SCHEMA_NAME()");
    }
    b.append(" AND TABLE_NAME=N'");
    b.appendQuoted(t->table.use(), t->table.useLength());
    b.append("')");
  }
  b.append(")");
  return b.release(queryLength);
}

}  // namespace mapper
