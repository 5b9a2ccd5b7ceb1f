#include "driver/stmt/datetime_retyping.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "driver/stmt/row_fetch.h"
#include "driver/stmt/statement_entries.h"
#include "driver/stmt/statement_execution.h"
#include "driver/tds/column_metadata.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/stmt/column_data.h"
#include "driver/stmt/descriptors.h"
#include "driver/convert/conversion_engine.h"
#include "driver/convert/convert_datetime.h"
#include "driver/sqltext/escape_translation.h"
#include "driver/sqltext/sql_lexer.h"
#include "driver/sqltext/wide_scanner.h"
#include "driver/tds/column_info.h"
#include "driver/core/growable_buffers.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/token_loop.h"
#include "driver/core/wide_string.h"

namespace {

// Statement kinds of the analyser (only SELECT is resolved).
enum StatementKind { kKindAlter = 1, kKindCreate, kKindDelete, kKindDrop, kKindGrant, kKindInsert,
                     kKindRevoke, kKindSelect, kKindUpdate, kKindOtherWord, kKindNoWord };

// A select-list item or a FROM table. Names are held unquoted.
struct NamedPart {
  std::u16string name;       // item: column ("*" for a star); table: table name
  std::u16string qualifier;  // item: table or alias qualifier; table: schema
  std::u16string alias;
  bool flag = false;         // item: an expression; table: a plain table name
};

struct DateTimeResolver {
  StatementHandle* statement = nullptr;
  const SQLWCHAR* text = nullptr;
  int32_t length = 0;
  int kind = kKindNoWord;
  int32_t selectStart = -1;  // just after SELECT
  int32_t fromStart = -1;    // at FROM
  int32_t fromAfter = -1;    // just after FROM
  int32_t fromEnd = -1;      // first clause after the FROM list, or the end
  bool aggregateSeen = false;
  bool needsAnalysis = true;
  std::vector<NamedPart> items;
  std::vector<NamedPart> tables;

  void Reset() {
    selectStart = fromStart = fromAfter = fromEnd = -1;
    aggregateSeen = false;
    needsAnalysis = true;
    items.clear();
    tables.clear();
    kind = kKindNoWord;
  }
};

constexpr const char* kNoData = "nodata_vkt";

bool IsName(const WyWideToken& t) { return t.kind == kWideWord || t.kind == kWideQuoted; }

bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char16_t(x + 32);
    if (y >= 'A' && y <= 'Z') y = char16_t(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool IsAggregate(const WyWideToken& t) {
  return WyWideScanner::IsKeyword(t, "avg") || WyWideScanner::IsKeyword(t, "count") ||
         WyWideScanner::IsKeyword(t, "max") || WyWideScanner::IsKeyword(t, "min") ||
         WyWideScanner::IsKeyword(t, "sum");
}

// Words that end a FROM list at its own level.
bool EndsFromList(WyWideScanner& s, const WyWideToken& t) {
  static const char* const kWords[] = {"where", "having", "union", "intersect", "except", "minus",
                                       "compute", "option", "for"};
  for (const char* w : kWords)
    if (WyWideScanner::IsKeyword(t, w)) return true;
  const WyWideToken next = s.Peek();
  return (WyWideScanner::IsKeyword(t, "group") || WyWideScanner::IsKeyword(t, "order")) &&
         WyWideScanner::IsKeyword(next, "by");
}

// Words that may follow a table reference without being its alias.
bool IsReferenceKeyword(const WyWideToken& t) {
  static const char* const kWords[] = {"on", "with", "inner", "left", "right", "full", "cross",
                                       "outer", "join", "apply", "where", "group", "order",
                                       "having", "union", "for", "option", "tablesample"};
  for (const char* w : kWords)
    if (WyWideScanner::IsKeyword(t, w)) return true;
  return false;
}

bool IsJoinWord(const WyWideToken& t) {
  return WyWideScanner::IsKeyword(t, "join") || WyWideScanner::IsKeyword(t, "apply");
}

int Classify(DateTimeResolver& r) {
  WyWideScanner s(r.text, r.length);
  WyWideToken t;
  while (s.Next(&t) && WyWideScanner::IsChar(t, '(')) {
  }
  if (t.kind != kWideWord && t.kind != kWideQuoted) return kKindNoWord;
  static const struct { const char* word; int kind; } kWords[] = {
      {"select", kKindSelect}, {"insert", kKindInsert}, {"update", kKindUpdate},
      {"delete", kKindDelete}, {"create", kKindCreate}, {"alter", kKindAlter},
      {"drop", kKindDrop},     {"grant", kKindGrant},   {"revoke", kKindRevoke}};
  for (const auto& w : kWords)
    if (WyWideScanner::StartsWithKeyword(t, w.word)) return w.kind;
  return kKindOtherWord;
}

// Finds the select list and the FROM list; a derived table right after FROM
// restarts the analysis inside it.
void AnalyseClauses(DateTimeResolver& r, int32_t from) {
  WyWideScanner s(r.text, r.length);
  s.SetIdentifierQuotes('[', ']');
  s.SetPosition(from);
  r.selectStart = r.fromStart = r.fromAfter = -1;
  r.fromEnd = r.length;
  r.aggregateSeen = false;
  int depth = 0, selectDepth = 0;
  WyWideToken t;
  while (s.Next(&t)) {
    if (WyWideScanner::IsChar(t, '(')) {
      ++depth;
      continue;
    }
    if (WyWideScanner::IsChar(t, ')')) {
      --depth;
      if (r.fromAfter >= 0 && depth < selectDepth) {
        r.fromEnd = t.start;
        return;
      }
      continue;
    }
    if (r.selectStart < 0) {
      if (WyWideScanner::IsKeyword(t, "select")) {
        r.selectStart = t.start + t.length;
        selectDepth = depth;
      }
      continue;
    }
    if (r.fromStart < 0) {
      if (depth == selectDepth && IsAggregate(t) && WyWideScanner::IsChar(s.Peek(), '('))
        r.aggregateSeen = true;
      if (depth == selectDepth && WyWideScanner::IsKeyword(t, "from")) {
        r.fromStart = t.start;
        r.fromAfter = t.start + t.length;
        const WyWideToken next = s.Peek();
        if (WyWideScanner::IsChar(next, '(')) {
          WyWideScanner inner = s;
          WyWideToken open, first;
          inner.Next(&open);
          inner.Next(&first);
          if (WyWideScanner::IsKeyword(first, "select")) {
            AnalyseClauses(r, open.start + 1);
            return;
          }
        }
      }
      continue;
    }
    if (depth == selectDepth &&
        (EndsFromList(s, t) || WyWideScanner::IsChar(t, ';'))) {
      r.fromEnd = t.start;
      return;
    }
  }
}

// Splits [begin, end) into comma-separated groups of tokens at depth 0.
std::vector<std::vector<WyWideToken>> SplitItems(const DateTimeResolver& r, int32_t begin,
                                                 int32_t end) {
  std::vector<std::vector<WyWideToken>> out(1);
  WyWideScanner s(r.text, end);
  s.SetIdentifierQuotes('[', ']');
  s.SetPosition(begin);
  int depth = 0;
  WyWideToken t;
  while (s.Next(&t)) {
    if (WyWideScanner::IsChar(t, '(')) ++depth;
    if (WyWideScanner::IsChar(t, ')')) --depth;
    if (depth == 0 && WyWideScanner::IsChar(t, ',')) {
      out.emplace_back();
      continue;
    }
    out.back().push_back(t);
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

NamedPart ParseItem(const std::vector<WyWideToken>& toks) {
  NamedPart item;
  item.flag = true;  // an expression unless it reads as a column
  size_t i = 0;
  std::vector<std::u16string> chain;
  while (i < toks.size()) {
    const WyWideToken& t = toks[i];
    if (WyWideScanner::IsChar(t, '*')) {
      chain.push_back(u"*");
      ++i;
      break;
    }
    if (!IsName(t) || t.text[0] == '@') return item;
    if (i + 1 < toks.size() && WyWideScanner::IsChar(toks[i + 1], '(')) return item;  // a function call
    chain.push_back(WyWideScanner::NameOf(t));
    ++i;
    if (i < toks.size() && WyWideScanner::IsChar(toks[i], '.')) {
      ++i;
      continue;
    }
    break;
  }
  if (chain.empty() || (chain.back() == u"*" && chain.size() == 1 && i != toks.size())) return item;
  // Optional alias: [AS] name or [AS] 'text'.
  if (i < toks.size() && WyWideScanner::IsKeyword(toks[i], "as")) ++i;
  if (i < toks.size()) {
    const WyWideToken& a = toks[i];
    if (chain.back() == u"*") return item;
    if (IsName(a)) {
      item.alias = WyWideScanner::NameOf(a);
    } else if (a.kind == kWideString && a.text[0] == '\'') {
      WyWideToken inner = a;
      inner.kind = kWideQuoted;
      item.alias = WyWideScanner::NameOf(inner);
    } else {
      return item;
    }
    if (++i != toks.size()) {
      item.alias.clear();
      return item;
    }
  }
  item.name = chain.back();
  if (chain.size() >= 2) item.qualifier = chain[chain.size() - 2];
  item.flag = false;
  return item;
}

void CollectItems(DateTimeResolver& r) {
  int32_t begin = r.selectStart;
  // DISTINCT / ALL, or TOP n [PERCENT] [WITH TIES].
  WyWideScanner s(r.text, r.fromStart);
  s.SetIdentifierQuotes('[', ']');
  s.SetPosition(begin);
  WyWideToken t;
  if (s.Next(&t)) {
    if (WyWideScanner::IsKeyword(t, "distinct") || WyWideScanner::IsKeyword(t, "all")) {
      begin = s.Position();
      if (s.Next(&t) && !WyWideScanner::IsKeyword(t, "top")) s.SetPosition(begin);
    }
    if (WyWideScanner::IsKeyword(t, "top")) {
      WyWideToken n;
      s.Next(&n);
      if (WyWideScanner::IsChar(n, '(')) {
        int depth = 1;
        while (depth > 0 && s.Next(&n)) {
          if (WyWideScanner::IsChar(n, '(')) ++depth;
          if (WyWideScanner::IsChar(n, ')')) --depth;
        }
      }
      begin = s.Position();
      WyWideToken next;
      if (s.Next(&next) && WyWideScanner::IsKeyword(next, "percent")) begin = s.Position();
      s.SetPosition(begin);
      if (s.Next(&next) && s.IsTwoWordKeyword(next, "with", "ties")) begin = s.Position();
    }
  }
  for (const auto& group : SplitItems(r, begin, r.fromStart)) r.items.push_back(ParseItem(group));
}

void CollectTables(DateTimeResolver& r) {
  WyWideScanner s(r.text, r.fromEnd);
  s.SetIdentifierQuotes('[', ']');
  s.SetPosition(r.fromAfter);
  int depth = 0;
  bool expectTable = true;
  WyWideToken t;
  while (s.Next(&t)) {
    if (WyWideScanner::IsChar(t, '(')) {
      ++depth;
      expectTable = false;  // a derived table or a join group: not a plain table
      continue;
    }
    if (WyWideScanner::IsChar(t, ')')) {
      --depth;
      continue;
    }
    if (depth != 0) continue;
    if (WyWideScanner::IsChar(t, ',') || IsJoinWord(t)) {
      expectTable = true;
      continue;
    }
    if (!expectTable || !IsName(t) || IsReferenceKeyword(t)) continue;
    expectTable = false;
    std::vector<WyWideToken> chain{t};
    while (WyWideScanner::IsChar(s.Peek(), '.')) {
      WyWideToken dot, part;
      s.Next(&dot);
      const WyWideToken next = s.Peek();
      if (WyWideScanner::IsChar(next, '.')) continue;  // db..table
      if (!IsName(next)) break;
      s.Next(&part);
      chain.push_back(part);
    }
    if (WyWideScanner::IsChar(s.Peek(), '(')) continue;  // a table-valued function
    NamedPart table;
    table.name = WyWideScanner::NameOf(chain.back());
    if (chain.size() >= 2) table.qualifier = WyWideScanner::NameOf(chain[chain.size() - 2]);
    table.flag = true;
    WyWideToken a = s.Peek();
    if (WyWideScanner::IsKeyword(a, "as")) {
      s.Next(&a);
      a = s.Peek();
    }
    if (IsName(a) && !IsReferenceKeyword(a)) {
      s.Next(&a);
      table.alias = WyWideScanner::NameOf(a);
    }
    r.tables.push_back(std::move(table));
  }
}

void Analyse(DateTimeResolver& r) {
  r.Reset();
  r.kind = Classify(r);
  if (r.kind != kKindSelect) return;
  AnalyseClauses(r, 0);
  if (r.selectStart < 0) return;
  if (r.fromStart < 0) {
    // No FROM: every item is a constant or an expression.
    r.fromStart = r.fromAfter = r.fromEnd = r.length;
  } else {
    CollectTables(r);
  }
  CollectItems(r);
  r.needsAnalysis = false;
}

std::vector<const NamedPart*> TablesForItem(const DateTimeResolver& r, const NamedPart& item) {
  std::vector<const NamedPart*> out;
  for (const NamedPart& t : r.tables) {
    if (!t.flag) continue;
    if (item.qualifier.empty() || EqualNoCase(t.alias.empty() ? t.name : t.alias, item.qualifier))
      out.push_back(&t);
  }
  return out;
}

// A name as an N'...' literal: the name travels as data, never as SQL.
void AppendLiteral(std::u16string& q, const std::u16string& name) {
  q += u"N'";
  for (char16_t c : name) {
    if (c == u'\'') q += u'\'';
    q += c;
  }
  q += u'\'';
}

void AppendNumber(std::u16string& q, size_t n) {
  const std::string digits = std::to_string(n);
  q.append(digits.begin(), digits.end());
}

std::u16string BuildQuery(const DateTimeResolver& r) {
  std::u16string q;
  for (size_t i = 0; i < r.items.size(); ++i) {
    const NamedPart& item = r.items[i];
    const std::vector<const NamedPart*> tables =
        item.flag ? std::vector<const NamedPart*>{} : TablesForItem(r, item);
    if (tables.empty()) {
      if (!q.empty()) q += u" UNION ALL ";
      q += u"SELECT 'nodata_vkt', 'nodata_vkt', 0, 1, ";
      AppendNumber(q, i);
      q += u", 0";
      continue;
    }
    for (size_t j = 0; j < tables.size(); ++j) {
      if (!q.empty()) q += u" UNION ALL ";
      q += u"SELECT COLUMN_NAME, DATA_TYPE, DATETIME_PRECISION, ORDINAL_POSITION, ";
      AppendNumber(q, i);
      q += u", ";
      AppendNumber(q, j);
      q += u" FROM INFORMATION_SCHEMA.COLUMNS WHERE ";
      if (item.name != u"*") {
        q += u"COLUMN_NAME=";
        AppendLiteral(q, item.name);
        q += u" AND ";
      }
      q += u"TABLE_SCHEMA=";
      if (tables[j]->qualifier.empty()) {
        q += u"SCHEMA_NAME()";
      } else {
        AppendLiteral(q, tables[j]->qualifier);
      }
      q += u" AND TABLE_NAME=";
      AppendLiteral(q, tables[j]->name);
    }
  }
  if (!q.empty()) q += u" ORDER BY 5, 6, 4";
  return q;
}

int32_t TextLength(const SQLWCHAR* text, int32_t length) {
  if (length != kNulTerminatedWide) return length;
  int32_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

struct CatalogRow {
  std::u16string column;
  std::string dataType;
  int32_t precision = 0;
  int32_t item = 0;
};

// Reads the catalog query's rows from the internal statement.
int ReadRows(StatementHandle* internal, std::vector<CatalogRow>& rows) {
  for (;;) {
    const int rc = FetchRow(internal);
    if (rc == SQL_NO_DATA) return 0;
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return -1;
    std::u16string column;
    char type[64] = {};
    SQLINTEGER precision = 0, item = 0;
    SQLLEN ind = 0;
    if (ReadInternalText(internal, 1, &column) != 0) return -1;
    if (!SQL_SUCCEEDED(ReadColumn(internal, 2, SQL_C_CHAR, type, sizeof type, &ind))) return -1;
    if (ind == SQL_NULL_DATA) type[0] = 0;
    if (!SQL_SUCCEEDED(ReadColumn(internal, 3, SQL_C_SLONG, &precision, 0, &ind))) return -1;
    if (ind == SQL_NULL_DATA) precision = 0;
    if (!SQL_SUCCEEDED(ReadColumn(internal, 5, SQL_C_SLONG, &item, 0, &ind))) return -1;
    CatalogRow row;
    row.column = std::move(column);
    row.dataType = type;
    row.precision = precision;
    row.item = item;
    rows.push_back(std::move(row));
  }
}

DateTimeColumnType Entry(const std::string& type, int32_t precision, const std::u16string& name) {
  DateTimeColumnType e{};
  std::strncpy(e.dataType, type.c_str(), sizeof e.dataType - 1);
  e.precision = precision;
  const size_t n = std::min(name.size(), size_t(128));
  for (size_t k = 0; k < n; ++k) e.columnName[k] = name[k];
  return e;
}

// One entry per result column, matched to the select items by item number
// and column name.
std::vector<DateTimeColumnType> Entries(const DateTimeResolver& r, const std::vector<CatalogRow>& rows) {
  std::vector<DateTimeColumnType> out;
  for (size_t i = 0; i < r.items.size(); ++i) {
    const NamedPart& item = r.items[i];
    if (!item.flag && item.name == u"*") {
      bool any = false;
      for (const CatalogRow& row : rows) {
        if (row.item != int32_t(i) || row.dataType == kNoData) continue;
        out.push_back(Entry(row.dataType, row.precision, row.column));
        any = true;
      }
      if (!any) out.push_back(Entry("", 0, u""));
      continue;
    }
    const std::u16string& shown = item.alias.empty() ? item.name : item.alias;
    const CatalogRow* match = nullptr;
    if (!item.flag) {
      for (const CatalogRow& row : rows)
        if (row.item == int32_t(i) && EqualNoCase(row.column, item.name)) {
          match = &row;
          break;
        }
    }
    out.push_back(match ? Entry(match->dataType, match->precision, shown) : Entry("", 0, shown));
  }
  return out;
}

DateTimeResolver* ResolverOf(StatementHandle* stmt) {
  auto* r = static_cast<DateTimeResolver*>(stmt->dateTimeResolver);
  if (r == nullptr) {
    r = new (std::nothrow) DateTimeResolver;
    if (r == nullptr) return nullptr;
    r->statement = stmt;
    stmt->dateTimeResolver = r;
  }
  return r;
}

bool AnyCandidate(StatementHandle* stmt) {
  const int n = DescRecordCount(&stmt->ird);
  for (int i = 1; i <= n; ++i) {
    const auto* c = static_cast<const ColumnInfo*>(DescRecordAt(&stmt->ird, i));
    if (c != nullptr && c->dateTimeCandidate) return true;
  }
  return false;
}

int StoreEntries(StatementHandle* stmt, const std::vector<DateTimeColumnType>& entries) {
  if (stmt->dateTimeColumns == nullptr) {
    stmt->dateTimeColumns = NewElementArray(stmt, 5, 2, sizeof(DateTimeColumnType));
    if (stmt->dateTimeColumns == nullptr) return -1;
  }
  stmt->dateTimeColumns->count = 0;
  for (size_t n = 0; n < entries.size(); ++n) {
    DateTimeColumnType e = entries[n];
    e.rowNumber = int32_t(n + 1);
    ElementArray* grown = SetElement(stmt, stmt->dateTimeColumns, int(n + 1), &e);
    if (grown == nullptr) {
      FreeElementArray(stmt, &stmt->dateTimeColumns);
      return -1;
    }
    stmt->dateTimeColumns = grown;
  }
  return 0;
}

int Resolve(StatementHandle* stmt, const SQLWCHAR* text, int32_t length, int force) {
  ConnectionHandle* conn = stmt->connection;
  StatementHandle* internal = conn != nullptr ? conn->internalStatement : nullptr;
  // The driver's own queries are never resolved (the catalog query is one).
  if (internal == nullptr || internal == stmt) return 0;
  if (stmt->dateTimeColumns != nullptr) stmt->dateTimeColumns->count = 0;
  // The internal statement's state is read under its lock: other threads
  // use and close it under that lock. It is held until the lookup is done.
  SectionLock internalLock(&internal->mainLock);
  // The internal statement is still reading another reply (a prepare's,
  // say): that reply is not ours to cut short. A prepared statement is
  // resolved when its columns are asked for.
  if (ReplyOutstanding(internal) || internal->resultState != kResultNone) return 0;
  DateTimeResolver* r = ResolverOf(stmt);
  if (r == nullptr) return -1;
  r->Reset();
  r->text = text;
  r->length = TextLength(text, length);
  Analyse(*r);
  if (r->kind != kKindSelect || r->items.empty()) return 0;
  if (!force) {
    bool star = false;
    for (const NamedPart& item : r->items) star = star || (!item.flag && item.name == u"*");
    if (!star && !AnyCandidate(stmt)) return 0;
  }
  std::u16string query = BuildQuery(*r);
  // Without a column that names a table nothing can be looked up.
  if (query.find(u"INFORMATION_SCHEMA") == std::u16string::npos) return 0;

  const TransactionStateKept transaction(conn);
  std::vector<CatalogRow> rows;
  int result = 0;
  int rc = ExecuteStatementText(internal, reinterpret_cast<SQLWCHAR*>(query.data()), SQLINTEGER(query.size()));
  transaction.Restore();
  if (SQL_SUCCEEDED(rc)) {
    if (ReadRows(internal, rows) == 0) {
      if (StoreEntries(stmt, Entries(*r, rows)) != 0) result = -1;
    } else {
      FreeElementArray(stmt, &stmt->dateTimeColumns);
      result = -1;
    }
  }
  FreeStatement(internal, SQL_CLOSE);
  transaction.Restore();
  internalLock.Release();
  // A prepared statement's columns may be described already.
  if (result == 0 && (stmt->flags & kStmtPrepared)) RetypeResolvedColumns(stmt);
  return result;
}

}  // namespace

int ReadInternalText(StatementHandle* internal, int column, std::u16string* out) {
  out->clear();
  // Room for 128 characters as UTF-8 (4 bytes each) or UTF-16.
  char raw[520] = {};
  SQLLEN ind = 0;
  const int rc = ReadColumn(internal, SQLUSMALLINT(column), SQL_C_WCHAR, raw, sizeof raw - 4, &ind);
  if (!SQL_SUCCEEDED(rc)) return -1;
  if (ind == SQL_NULL_DATA) return 0;
  SQLWCHAR wide[129] = {};
  if (ApplicationWideCharMode(internal->connection) == kWideCharUtf8) {
    if (Utf8ToWide(raw, wide, 129) != 0) return -1;
  } else {
    const auto* units = reinterpret_cast<const SQLWCHAR*>(raw);
    for (int k = 0; k < 128 && units[k] != 0; ++k) wide[k] = units[k];
  }
  for (int k = 0; k < 128 && wide[k] != 0; ++k) out->push_back(char16_t(wide[k]));
  return 0;
}

int ResolveDateTimeColumns(StatementHandle* stmt, const SQLWCHAR* text, int32_t length, int force) {
  if (stmt == nullptr || text == nullptr) return -1;
  if (stmt->dateTimeResolverState != 0) return 0;
  try {
    return Resolve(stmt, text, length, force);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

void ResolvePreparedDateTimeColumns(StatementHandle* stmt, bool beforeExecution) {
  if (!(stmt->flags & kStmtPrepared) || !ConnNewDateTimeTypes(stmt->connection)) return;
  if (stmt->dateTimeColumns != nullptr && stmt->dateTimeColumns->count > 0) return;
  if (!beforeExecution && !AnyCandidate(stmt)) return;
  // The text as the application wrote it (text may hold the call that runs a plan).
  const ByteBuffer* t = stmt->restoreText != nullptr ? stmt->restoreText : stmt->text;
  if (t == nullptr || t->used <= 0) return;
  const int32_t saved = stmt->dateTimeResolverState;
  stmt->dateTimeResolverState = 0;
  ResolveDateTimeColumns(stmt, reinterpret_cast<const SQLWCHAR*>(t->data), t->used / 2, beforeExecution ? 1 : 0);
  stmt->dateTimeResolverState = saved;
}

void RetypeResolvedColumns(StatementHandle* stmt) {
  const ElementArray* table = stmt->dateTimeColumns;
  if (table == nullptr || table->count == 0) return;
  const ConnectionHandle* conn = stmt->connection;
  const int n = std::min(DescRecordCount(&stmt->ird), int(table->count));
  for (int i = 1; i <= n; ++i) {
    auto* c = static_cast<ColumnInfo*>(DescRecordAt(&stmt->ird, i));
    const auto* e = static_cast<const DateTimeColumnType*>(ElementAt(table, i));
    if (c == nullptr || e == nullptr || !c->dateTimeCandidate || e->dataType[0] == 0) continue;
    // A column whose name differs from the item's is not the item's column.
    if (e->columnName[0] != 0 && c->name[0] != 0 &&
        !EqualNoCase(std::u16string(c->name), std::u16string(e->columnName)))
      continue;
    RetypeDateTimeColumn(*c, e->dataType, int16_t(e->precision), conn->fetchTimeWithFractionAsTime != 0,
                         conn->fetchTimestampWithTimeZoneAsTimestamp != 0);
    c->dateTimeCandidate = 0;
  }
}

std::u16string DateTimeTypeQuery(const SQLWCHAR* text, int32_t length) {
  DateTimeResolver r;
  r.text = text;
  r.length = TextLength(text, length);
  Analyse(r);
  if (r.kind != kKindSelect || r.items.empty()) return {};
  return BuildQuery(r);
}

namespace {

// The quoted literal of a timestamp escape as 'yyyymmdd hh:mm:ss[.f]' (the
// fraction digits as written, so that a datetime2 keeps them all); a time
// escape is a timestamp of the current date, as ODBC converts a time to a
// timestamp. The unseparated date reads alike under every language and date
// order. Written to out (room for 40 characters), its length returned; 0
// when the literal is no valid value of its kind.
int32_t NeutralLiteral(bool stamp, const SQLWCHAR* literal, int32_t length, SQLWCHAR* out) {
  ConvTimestamp ts{};
  int digits = 0;
  if (ParseDateTimeEscape(stamp ? kEscapeTimestamp : kEscapeTime, literal, length, &ts, &digits) != 0) return 0;
  if (ts.year < 1 || CheckTimestampRecord(ts) != 0) return 0;
  char text[40];
  int n = std::snprintf(text, sizeof text, "'%04d%02u%02u %02u:%02u:%02u", int(ts.year), unsigned(ts.month),
                        unsigned(ts.day), unsigned(ts.hour), unsigned(ts.minute), unsigned(ts.second));
  if (digits > 0) {
    uint32_t fraction = ts.fraction;
    for (int k = digits; k < 9; ++k) fraction /= 10;
    n += std::snprintf(text + n, sizeof text - size_t(n), ".%0*u", digits, unsigned(fraction));
  }
  text[n++] = '\'';
  for (int k = 0; k < n; ++k) out[k] = SQLWCHAR(text[k]);
  return n;
}

}  // namespace

int UnwrapDateTimeEscapes(StatementHandle* stmt, SQLWCHAR** textIn, int32_t* lengthIn) {
  if (textIn == nullptr || *textIn == nullptr || lengthIn == nullptr) return -1;
  const SQLWCHAR* text = *textIn;
  const int32_t length = TextLength(text, *lengthIn);
  const ConnectionHandle* conn = stmt != nullptr ? stmt->connection : nullptr;
  // With no scanning asked for, no escape changes.
  if (stmt != nullptr && GetStatementAttributeValue(stmt, SQL_ATTR_NOSCAN) == SQL_NOSCAN_ON) return 0;
  const bool timestamps =
      conn != nullptr && (conn->timestampEscapesAsText != 0 || ConnServerMajor(conn) <= 9);
  // The text is read as the escape translator reads it: nothing inside a
  // string, name or comment is an escape, and a long-form escape's
  // delimiters are the escape's, not a comment.
  SqlLexer s(text, length, SqlLexMode::kEscapes);
  // The next token that is not a blank or a comment.
  auto next = [](SqlLexer& lexer, SqlToken* token) {
    while (lexer.Next(token))
      if (!token->IsTrivia()) return true;
    return false;
  };
  SqlToken t;
  std::vector<SQLWCHAR> out;
  int32_t read = 0;
  bool changed = false;
  try {
    while (s.Next(&t)) {
      // Either form: "{" ... "}" or "--(*vendor(...),product(...)" ... "*)--".
      const bool longForm = t.kind == SqlTokenKind::kLongFormOpen;
      if (t.kind != SqlTokenKind::kEscapeOpen && !longForm) continue;
      SqlLexer inner = s;
      SqlToken kind, literal, close;
      if (!next(inner, &kind) || kind.kind != SqlTokenKind::kWord) continue;
      const bool isTime = WideEqualsAscii(text + kind.start, kind.length, "t");
      const bool isStamp = WideEqualsAscii(text + kind.start, kind.length, "ts");
      if (!isTime && !(isStamp && timestamps)) continue;
      if (!next(inner, &literal) || literal.kind != SqlTokenKind::kString || text[literal.start] != '\'' ||
          literal.unclosed)
        continue;
      if (!next(inner, &close) ||
          close.kind != (longForm ? SqlTokenKind::kLongFormClose : SqlTokenKind::kEscapeClose))
        continue;
      // What precedes the escape, then " 'literal' ": the value in a form
      // every language and date/time type reads alike. An escape that holds
      // no valid value stays as written: the server reads an escape by its
      // fixed form or refuses it, never by the session's date order.
      SQLWCHAR value[40];
      const int32_t valueLength = NeutralLiteral(isStamp, text + literal.start, literal.length, value);
      s = inner;
      if (valueLength == 0) continue;
      out.insert(out.end(), text + read, text + t.start);
      out.push_back(' ');
      out.insert(out.end(), value, value + valueLength);
      out.push_back(' ');
      read = close.End();
      changed = true;
    }
    if (!changed) return 0;
    out.insert(out.end(), text + read, text + length);
  } catch (const std::bad_alloc&) {
    if (stmt != nullptr) PostDiagMessage(stmt, kMsgOutOfMemory);
    return -1;
  }
  auto* copy = static_cast<SQLWCHAR*>(std::malloc((out.size() + 1) * sizeof(SQLWCHAR)));
  if (copy == nullptr) {
    if (stmt != nullptr) PostDiagMessage(stmt, kMsgOutOfMemory);
    return -1;
  }
  std::memcpy(copy, out.data(), out.size() * sizeof(SQLWCHAR));
  copy[out.size()] = 0;
  *textIn = copy;
  *lengthIn = int32_t(out.size());
  return 0;
}

void DestroyDateTimeResolver(StatementHandle* stmt) {
  if (stmt == nullptr) return;
  delete static_cast<DateTimeResolver*>(stmt->dateTimeResolver);
  stmt->dateTimeResolver = nullptr;
}
