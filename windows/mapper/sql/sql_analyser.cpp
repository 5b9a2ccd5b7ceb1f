// The statement analyser's text work: classification, clause positions, the
// select and FROM lists, and the catalog query texts.
#include "windows/mapper/sql/sql_analyser.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "util/text/wy_scanner.h"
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

bool isKeyword(const WyTokenW& t, const char* word) {
  if (t.kind != kWyTokWord) return false;
  std::size_t n = std::strlen(word);
  if (t.length != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (lowerAscii(t.buffer[i]) != static_cast<unsigned>(word[i] | 0x20)) return false;
  return true;
}

bool isAggregate(const WyTokenW& t) {
  return isKeyword(t, "avg") || isKeyword(t, "count") || isKeyword(t, "max") || isKeyword(t, "min") ||
         isKeyword(t, "sum");
}

bool isName(const WyTokenW& t) { return t.kind == kWyTokWord || t.kind == kWyTokQuoted; }

// The analyser's token settings: quoted names in [..], "..", string
// literals as quoted tokens, comments skipped, "(" as its own token.
void configure(WyScannerW& s) {
  s.squareGrouping = 1;
  s.skipComments = 1;
}

// Consumes the next token when it is the keyword; else leaves it.
bool takeKeyword(WyScannerW& s, const char* word) {
  WyTokenW t;
  s.getToken(t);
  if (isKeyword(t, word)) return true;
  s.unGetToken(t);
  return false;
}

bool takeOperator(WyScannerW& s, int op) {
  WyTokenW t;
  s.getToken(t);
  if (t.kind == op) return true;
  s.unGetToken(t);
  return false;
}

bool setPart(NamePart* part, const WyTokenW& t) {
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
  delete it;
}

void freeTable(FromTable* t) {
  if (!t) return;
  freePart(&t->schema);
  freePart(&t->table);
  freePart(&t->alias);
  delete t;
}

// Passes tokens over up to the next "," outside parentheses (consumed) or
// the end. Answers true when the end was reached.
bool skipToComma(WyScannerW& s, int depth) {
  WyTokenW t;
  for (;;) {
    s.getToken(t);
    if (t.kind == kWyTokEnd) return true;
    if (t.kind == '(') ++depth;
    if (t.kind == ')' && depth > 0) --depth;
    if (t.kind == ',' && depth == 0) return false;
  }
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

SqlAnalyser::~SqlAnalyser() {
  freeItems();
  freeTables();
  std::free(nameBlock);
}

void SqlAnalyser::freeItems() {
  for (int i = 0; i < selectCount; ++i) freeItem(selectItems[i]);
  std::free(selectItems);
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
      hasCompute = hasAggregate = hasParameter = hasExcept = 0;
  analysisPending = 1;
  selectListParsed = fromListParsed = false;
  freeItems();
  freeTables();
}

void SqlAnalyser::setText(const unit* t, std::size_t n) {
  reset();
  text = t;
  length = t ? n : 0;
}

int SqlAnalyser::classifyStatement() {
  if (!text || statementKind) return statementKind;
  WyScannerW s(text, length);
  configure(s);
  WyTokenW t;
  do s.getToken(t);
  while (t.kind == '(');
  static const struct {
    const char* word;
    int kind;
  } kinds[] = {{"select", kStmtSelect}, {"insert", kStmtInsert}, {"update", kStmtUpdate}, {"delete", kStmtDelete},
               {"create", kStmtCreate}, {"alter", kStmtAlter},   {"drop", kStmtDrop},     {"grant", kStmtGrant},
               {"revoke", kStmtRevoke}};
  statementKind = t.kind == kWyTokWord ? kStmtOther : kStmtNone;
  for (const auto& k : kinds)
    if (isKeyword(t, k.word)) statementKind = k.kind;
  s.getToken(t);
  static const struct {
    const char* word;
    int kind;
  } objects[] = {{"table", kObjTable}, {"index", kObjIndex}, {"view", kObjView}, {"synonym", kObjSynonym}};
  objectKind = t.kind == kWyTokWord ? kObjOther : kObjNone;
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
    WyScannerW s(text, length);
    configure(s);
    WyTokenW t;
    int depth = 0;
    bool selectSeen = false, laterSelect = false, mainFrom = false, fromEnded = false, restarted = false;
    auto endFrom = [&](std::size_t pos) {
      if (mainFrom && !fromEnded) {
        fromEnd = pos;
        fromEnded = true;
      }
    };
    for (;;) {
      s.getToken(t);
      if (t.kind == kWyTokEnd) break;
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
      if (t.kind != kWyTokWord) {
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
          WyTokenW next;
          s.getToken(next);
          if (next.kind == '(') {
            std::size_t tail = next.position + 1;
            text += tail;
            length -= tail;
            restarted = true;
            break;
          }
          s.unGetToken(next);
        }
      } else if (isKeyword(t, "where")) {
        whereStart = pos + 5;
        endFrom(pos);
      } else if (isKeyword(t, "for") && takeKeyword(s, "update")) {
        forUpdate = pos;
        endFrom(pos);
      } else if (isKeyword(t, "union") || isKeyword(t, "intersect") || isKeyword(t, "except") ||
                 isKeyword(t, "minus")) {
        (isKeyword(t, "union") ? hasUnion : isKeyword(t, "intersect") ? hasIntersect
                                        : isKeyword(t, "except")      ? hasExcept
                                                                      : hasMinus) = 1;
        endFrom(pos);
      } else if (isKeyword(t, "compute")) {
        hasCompute = 1;
      } else if (isKeyword(t, "having")) {
        hasHaving = 1;
        having = pos;
        endFrom(pos);
      } else if (isKeyword(t, "group") && takeKeyword(s, "by")) {
        hasGroupBy = 1;
        groupBy = pos;
        endFrom(pos);
      } else if (isKeyword(t, "order") && takeKeyword(s, "by")) {
        hasOrderBy = 1;
        orderByStart = pos + 8;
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

int SqlAnalyser::parseSelectList() {
  if (analysisPending) locateClauses();
  if (selectListParsed) return 0;
  selectListParsed = true;
  freeItems();
  if (!text || !selectStart || selectStart > selectEnd) return 0;
  // The scan ends at the select list's end: reaching it there is the FROM,
  // reaching it at the text's end is an unfinished item.
  const bool endIsText = selectEnd >= length;
  WyScannerW s(text, selectEnd);
  configure(s);
  s.position = selectStart;
  WyTokenW t;
  s.getToken(t);
  if (isKeyword(t, "select")) s.getToken(t);
  if (isKeyword(t, "distinct") || isKeyword(t, "all")) s.getToken(t);
  if (isKeyword(t, "top")) {
    s.getToken(t);
    if (t.kind == '(') {
      int depth = 1;
      while (depth > 0) {
        s.getToken(t);
        if (t.kind == kWyTokEnd) return 0;
        if (t.kind == '(') ++depth;
        if (t.kind == ')') --depth;
      }
    }
    takeKeyword(s, "percent");
    if (takeKeyword(s, "with")) takeKeyword(s, "ties");
    s.getToken(t);
  }
  while (t.kind != kWyTokEnd) {
    auto* it = new (std::nothrow) SelectItem();
    if (!it) return -1;
    bool ok = true;
    int depth = 0;
    if (t.kind == '*') {
      ok = setPart(&it->name, t);
    } else if (isName(t) && takeOperator(s, '.')) {
      ok = setPart(&it->qualifier, t);
      WyTokenW n;
      s.getToken(n);
      if (isName(n)) {
        ok = ok && setPart(&it->name, n);
        if (takeKeyword(s, "as")) {
          WyTokenW a;
          s.getToken(a);
          if (isName(a))
            ok = ok && setPart(&it->alias, a);
          else
            s.unGetToken(a);
        }
      } else if (n.kind == '*') {
        ok = ok && setPart(&it->name, n);
      } else {
        freeItem(it);
        return -1;
      }
    } else {
      if (isAggregate(t)) s.getToken(t);
      if (t.kind == kWyTokEnd) {
        freeItem(it);
        break;
      }
      ok = setPart(&it->name, t);
      if (t.kind == '(') depth = 1;
      if (takeKeyword(s, "as")) {
        WyTokenW a;
        s.getToken(a);
        if (isName(a))
          ok = ok && setPart(&it->alias, a);
        else
          s.unGetToken(a);
      }
    }
    bool ended = skipToComma(s, depth);
    if (!ok || (ended && endIsText)) {
      freeItem(it);
      if (!ok) return -1;
      break;
    }
    if (appendItem(it) != 0) {
      freeItem(it);
      return -1;
    }
    if (ended) break;
    s.getToken(t);
  }
  return 0;
}

int SqlAnalyser::parseFromList() {
  if (analysisPending) locateClauses();
  if (fromListParsed) return 0;
  fromListParsed = true;
  freeTables();
  if (!text) return -1;
  if (!fromStart || fromStart >= fromEnd) return 0;
  WyScannerW s(text, fromEnd);
  configure(s);
  s.position = fromStart;
  WyTokenW t;
  s.getToken(t);
  while (t.kind != kWyTokEnd) {
    auto* table = new (std::nothrow) FromTable();
    if (!table) return -1;
    bool ok = true;
    bool ended = false;
    if (isName(t)) {
      if (takeOperator(s, '.')) {
        ok = setPart(&table->schema, t);
        WyTokenW n;
        s.getToken(n);
        if (isName(n))
          ok = ok && setPart(&table->table, n);
        else
          s.unGetToken(n);
      } else {
        ok = setPart(&table->table, t);
      }
      WyTokenW a;
      s.getToken(a);
      if (isKeyword(a, "as")) s.getToken(a);
      if (table->table.present() && isName(a))
        ok = ok && setPart(&table->alias, a);
      else
        s.unGetToken(a);
      ended = skipToComma(s, 0);
    } else {
      ended = skipToComma(s, t.kind == '(' ? 1 : 0);
    }
    if (!ok) {
      freeTable(table);
      return -1;
    }
    if (!table->table.present()) {
      freeTable(table);
    } else if (appendTable(table) != 0) {
      freeTable(table);
      return -1;
    }
    if (ended) break;
    s.getToken(t);
  }
  return 0;
}

bool SqlAnalyser::starTable(int i) const {
  const NamePart& q = selectItems[0]->qualifier;
  if (!q.present()) return true;
  const FromTable* t = fromTables[i];
  return (t->alias.present() && sameTextCi(t->alias.use(), t->alias.useLength(), q.use(), q.useLength())) ||
         sameTextCi(t->table.use(), t->table.useLength(), q.use(), q.useLength());
}

bool SqlAnalyser::wantsStarExpansion() const {
  if (selectCount != 1 || fromCount < 1) return false;
  const NamePart& n = selectItems[0]->name;
  if (n.length != 1 || n.text[0] != '*') return false;
  // "q.*" needs a table that q names.
  for (int i = 0; i < fromCount; ++i)
    if (starTable(i)) return true;
  return false;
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
    if (t->schema.present()) {
      b.append(t->schema.text, t->schema.length);
      b.append(static_cast<unit>('.'));
    }
    b.append(t->table.text, t->table.length);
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
  const SelectItem* it = item(n);
  if (!it || !it->name.present()) return nullptr;
  if (it->name.length == 1 && it->name.text[0] == '*') return nullptr;
  int selected = 0;
  for (int i = 0; i < fromCount; ++i) {
    FromTable* t = fromTables[i];
    t->match = 0;
    if (!it->qualifier.present()) {
      t->match = 1;
    } else {
      const unit* q = it->qualifier.use();
      std::size_t qn = it->qualifier.useLength();
      t->match = (t->alias.present() && sameTextCi(t->alias.use(), t->alias.useLength(), q, qn)) ||
                 sameTextCi(t->table.use(), t->table.useLength(), q, qn);
    }
    selected += t->match;
  }
  *tables = selected;
  if (!selected) return nullptr;
  UnitBuffer b;
  b.append("SELECT DATA_TYPE,DATETIME_PRECISION FROM INFORMATION_SCHEMA.COLUMNS WHERE COLUMN_NAME=N'");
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
