// The Windows mapper's statement analyser and statement text rewrites (no
// Windows call): clause positions, select and FROM lists, catalog query
// texts, time escapes, large-numeric emulation and the describe answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "windows/mapper/rewrite/statement_text.h"
#include "windows/mapper/sql/sql_analyser.h"

namespace {

using mapper::unit;
using Text = std::u16string;

const unit* u(const Text& t) { return reinterpret_cast<const unit*>(t.data()); }
Text part(const mapper::NamePart& p) {
  return p.present() ? Text(reinterpret_cast<const char16_t*>(p.use()), p.useLength()) : Text(u"-");
}
Text owned(unit* p, std::size_t n) {
  Text t(reinterpret_cast<const char16_t*>(p), n);
  std::free(p);
  return t;
}

struct Parsed {
  explicit Parsed(const Text& sql) : text(sql) {
    a.setText(u(text), text.size());
    a.classifyStatement();
    selectRc = a.parseSelectList();
    fromRc = a.parseFromList();
  }
  // "qualifier.name AS alias" of every item, then "schema.table alias".
  Text items() const {
    Text out;
    for (int i = 1; i <= a.itemCount(); ++i) {
      const auto* it = a.item(i);
      out += (i > 1 ? u"|" : u"") + part(it->qualifier) + u"." + part(it->name) + u" " + part(it->alias);
    }
    return out;
  }
  Text tables() const {
    Text out;
    for (int i = 1; i <= a.tableCount(); ++i) {
      const auto* t = a.table(i);
      out += (i > 1 ? u"|" : u"") + part(t->schema) + u"." + part(t->table) + u" " + part(t->alias);
    }
    return out;
  }
  Text lookup(int item) {
    std::size_t n = 0;
    int tables = 0;
    unit* q = a.buildLookupQuery(item, &n, &tables);
    return q ? owned(q, n) : Text();
  }
  Text text;
  mapper::SqlAnalyser a;
  int selectRc = 0, fromRc = 0;
};

TEST(MapperAnalyser, SelectAndFromLists) {
  struct Case {
    const char16_t* sql;
    const char16_t* items;
    const char16_t* tables;
  } cases[] = {
      {u"SELECT * FROM t", u"-.* -", u"-.t -"},
      {u"SELECT t.* FROM t", u"t.* -", u"-.t -"},
      {u"SELECT a, * FROM t", u"-.a -", u"-.t -"},  // a star among others ends the known items
      {u"SELECT a AS x, b FROM t1, t2", u"-.a x|-.b -", u"-.t1 -|-.t2 -"},
      {u"select t.d from t1 t, t2", u"t.d -", u"-.t1 t|-.t2 -"},
      {u"SELECT d FROM s.t WHERE d > ? GROUP BY d", u"-.d -", u"s.t -"},
      {u"SELECT [o'c], \"a\"\"b\" FROM [my tab] AS m", u"-.o'c -|-.a\"b -", u"-.my tab m"},
      {u"SELECT DISTINCT TOP 5 PERCENT a, f(b, c) AS y, COUNT(*) FROM t UNION SELECT 1 FROM u",
       u"-.a -|-.- -|-.- -", u"-.t -"},  // expressions are not placed
      {u"SELECT TOP (3) WITH TIES a FROM t", u"-.a -", u"-.t -"},
      {u"SELECT x FROM (SELECT d AS x FROM t) q", u"-.d x", u"-.t -"},
      {u"SELECT (SELECT MAX(y) FROM u) AS m, d FROM t WHERE d IN (SELECT d FROM v)", u"-.- -|-.d -", u"-.t -"},
      {u"SELECT /* c, d */ a -- x, y\n FROM t", u"-.a -", u"-.t -"},
      // Comments and names as the server reads them: "--" ends at CR too,
      // "/*" nests, "]]" stays inside a name.
      {u"SELECT a -- x\r, b FROM t", u"-.a -|-.b -", u"-.t -"},
      {u"SELECT a /* x /* y */ , z */, b FROM t", u"-.a -|-.b -", u"-.t -"},
      {u"SELECT [a]],b] FROM t", u"-.a],b -", u"-.t -"},
      {u"SELECT 1", u"", u""},
      {u"SELECT [\U0001F600c] FROM \U0001D400tab", u"-.\U0001F600c -", u"-.\U0001D400tab -"},
  };
  for (const Case& c : cases) {
    Parsed p(c.sql);
    EXPECT_EQ(0, p.selectRc);
    EXPECT_EQ(Text(c.items), p.items()) << std::string(p.text.begin(), p.text.end());
    EXPECT_EQ(Text(c.tables), p.tables()) << std::string(p.text.begin(), p.text.end());
  }
}

// The pieces the analyser and the rewrites read, from the statement lexer's
// tokens: kind letter (w word, n number, q name, s string, c comment, u
// unclosed, o operator) and text; a number ends where the server ends it.
TEST(MapperAnalyser, ReaderPieces) {
  struct Case {
    const char16_t* in;
    const char16_t* pieces;
  } cases[] = {
      {u"SELECT 1union SELECT 1.5e-3x, .5, 0x1Fg, a.5, 1e, 12.", u"w:SELECT n:1 w:union w:SELECT n:1.5e-3 w:x o:, n:.5 "
                                                              u"o:, n:0x1F w:g o:, w:a n:.5 o:, n:1 w:e o:, n:12."},
      {u"[a]]b] \"c\"\"d\" N'e''f' 'g' #t @v $5 d$1", u"q:[a]]b] q:\"c\"\"d\" s:N'e''f' s:'g' w:#t w:@v w:$5 w:d$1"},
      {u"a--c\rb/* /* */ */c-- d\n[x", u"w:a c:--c\r w:b c:/* /* */ */ w:c c:-- d\n u:[x"},
      {u"{fn f(?)} --(*vendor(Microsoft),product(ODBC) t '1' *)--",
       u"o:{ w:fn w:f o:( o:? o:) o:} o:{ w:t s:'1' o:}"},
  };
  for (const Case& c : cases) {
    const Text in(c.in);
    mapper::SqlReader r(u(in), in.size());
    Text out;
    for (mapper::SqlPiece p; r.next(p, true), p.kind != mapper::kPieceEnd;) {
      const char16_t kind = p.kind == mapper::kPieceWord      ? u'w'
                            : p.kind == mapper::kPieceNumber  ? u'n'
                            : p.kind == mapper::kPieceName    ? u'q'
                            : p.kind == mapper::kPieceString  ? u's'
                            : p.kind == mapper::kPieceComment ? u'c'
                            : p.kind == mapper::kPieceUnclosed ? u'u'
                                                               : u'o';
      // An operator shows its kind: both escape forms open with "{".
      out += (out.empty() ? u"" : u" ") + Text(1, kind) + u":" +
             (kind == u'o' ? Text(1, static_cast<char16_t>(p.kind))
                           : Text(reinterpret_cast<const char16_t*>(p.buffer), p.length));
    }
    EXPECT_EQ(Text(c.pieces), out) << std::string(in.begin(), in.end());
  }
}

// With SQL_NOSCAN_ON the text goes as the server reads it: the long form is
// a line comment, not an escape item.
TEST(MapperAnalyser, NoScanReadsTheLongFormAsAComment) {
  const Text sql = u"SELECT d --(*vendor(Microsoft),product(ODBC) fn ucase(n) *)--\n, e FROM u";
  for (bool noScan : {false, true}) {
    mapper::SqlAnalyser a;
    a.setText(u(sql), sql.size(), noScan);
    a.parseSelectList();
    a.parseFromList();
    Text items;
    for (int i = 1; i <= a.itemCount(); ++i) items += (i > 1 ? u"|" : u"") + part(a.item(i)->name);
    EXPECT_EQ(noScan ? u"d|e" : u"-|e", items);
    ASSERT_EQ(1, a.tableCount());
  }
  const Text big = u"SELECT 1 --(*vendor(Microsoft),product(ODBC) fn abs(1) *)--, " + Text(39, u'9') + u" FROM t";
  mapper::NumericEmulation e;
  ASSERT_EQ(0, mapper::emulateLargeNumericText(u(big), big.size(), &e, true));
  EXPECT_EQ(nullptr, e.text);
  EXPECT_EQ(1, e.count);
  mapper::freeAliasList(e.nodes);
}

TEST(MapperAnalyser, ClassifiesEveryStatementKind) {
  struct Case {
    const char16_t* sql;
    int kind, object;
  } cases[] = {{u"((select 1))", 8, 6}, {u"/* x */ INSERT INTO t VALUES (1)", 6, 5}, {u"create view v as select 1", 2, 3},
               {u"DROP TABLE t", 4, 1}, {u"exec p", 10, 5}, {u"", 11, 6}, {u"update t set a=1", 9, 5}};
  for (const Case& c : cases) {
    Text t(c.sql);
    mapper::SqlAnalyser a;
    a.setText(u(t), t.size());
    EXPECT_EQ(c.kind, a.classifyStatement());
    EXPECT_EQ(c.object, a.objectKind);
  }
}

TEST(MapperAnalyser, ClausePositions) {
  Parsed p(u"SELECT a FROM t, u WHERE a = 1 GROUP BY a HAVING 1=1 ORDER BY a;");
  EXPECT_EQ(6u, p.a.selectStart);
  EXPECT_EQ(9u, p.a.selectEnd);
  EXPECT_EQ(13u, p.a.fromStart);
  EXPECT_EQ(19u, p.a.fromEnd);  // the WHERE
  EXPECT_EQ(24u, p.a.whereStart);
  EXPECT_TRUE(p.a.hasGroupBy && p.a.hasHaving && p.a.hasOrderBy && p.a.severalTables);
  EXPECT_EQ(p.text.size() - 1, p.a.statementEnd);
  Parsed d(u"DELETE FROM t WHERE a = ?");
  EXPECT_EQ(1, d.a.hasParameter);
  EXPECT_EQ(19u, d.a.whereStart);
}

TEST(MapperAnalyser, MalformedQualifiedNameAndInsert) {
  Parsed bad(u"SELECT t.(x) FROM t");
  EXPECT_EQ(-1, bad.selectRc);
  Parsed insert(u"INSERT INTO t SELECT d FROM u");
  EXPECT_EQ(6, insert.a.statementKind);
  EXPECT_EQ(1, insert.a.hasSubquery);
}

TEST(MapperAnalyser, LookupQueriesQuoteEveryName) {
  const Text head = u"SELECT DATA_TYPE,DATETIME_PRECISION FROM INFORMATION_SCHEMA.COLUMNS WHERE COLUMN_NAME=N'";
  Parsed two(u"SELECT a AS x, b FROM t1, t2");
  EXPECT_EQ(head + u"b' AND ((TABLE_SCHEMA=SCHEMA_NAME() AND TABLE_NAME=N't1') OR "
                   u"(TABLE_SCHEMA=SCHEMA_NAME() AND TABLE_NAME=N't2'))",
            two.lookup(2));
  Parsed alias(u"SELECT t.d FROM t1 t, t2");
  EXPECT_EQ(head + u"d' AND ((TABLE_SCHEMA=SCHEMA_NAME() AND TABLE_NAME=N't1'))", alias.lookup(1));
  Parsed byName(u"SELECT T2.d FROM t1 t, t2");
  EXPECT_EQ(head + u"d' AND ((TABLE_SCHEMA=SCHEMA_NAME() AND TABLE_NAME=N't2'))", byName.lookup(1));
  Parsed schema(u"SELECT [o'c] FROM [s'1].[my tab]");
  EXPECT_EQ(head + u"o''c' AND ((TABLE_SCHEMA=N's''1' AND TABLE_NAME=N'my tab'))", schema.lookup(1));
  Parsed none(u"SELECT q.d, * FROM t");
  EXPECT_EQ(Text(), none.lookup(1));  // no table named q
  EXPECT_EQ(Text(), none.lookup(2));  // a star is never looked up
  EXPECT_EQ(Text(), none.lookup(3));
}

TEST(MapperAnalyser, StarQueryAndExpandedNames) {
  Parsed p(u"SELECT * FROM s.[t 1], u");
  ASSERT_TRUE(p.a.wantsStarExpansion());
  std::size_t n = 0;
  unit* query = p.a.buildStarQuery(&n);
  EXPECT_EQ(Text(u"SELECT * FROM s.[t 1],u WHERE 0=1"), owned(query, n));
  Text names = Text(u"a") + u'\0' + u"bc" + u'\0';
  auto* block = static_cast<unit*>(std::malloc(names.size() * 2));
  std::memcpy(block, names.data(), names.size() * 2);
  std::size_t lengths[] = {1, 2};
  ASSERT_EQ(0, p.a.takeExpandedNames(block, lengths, 2));
  EXPECT_EQ(u"-.a -|-.bc -", p.items());
  EXPECT_EQ(Text(u"SELECT DATA_TYPE,DATETIME_PRECISION FROM INFORMATION_SCHEMA.COLUMNS WHERE COLUMN_NAME=N'bc' AND "
                 u"((TABLE_SCHEMA=N's' AND TABLE_NAME=N't 1') OR (TABLE_SCHEMA=SCHEMA_NAME() AND TABLE_NAME=N'u'))"),
            p.lookup(2));
  EXPECT_FALSE(Parsed(u"SELECT a, * FROM t").a.wantsStarExpansion());
}

// A qualified star expands the table its qualifier names (alias or table
// name) alone, and its columns are looked up in that table alone.
TEST(MapperAnalyser, QualifiedStarExpandsItsOwnTable) {
  struct Case {
    const char16_t* sql;
    const char16_t* query;  // null: no expansion
  } cases[] = {
      {u"SELECT u.* FROM t, u", u"SELECT * FROM u WHERE 0=1"},
      {u"SELECT T.* FROM t, u", u"SELECT * FROM t WHERE 0=1"},
      {u"SELECT x.* FROM t, s.u x", u"SELECT * FROM s.u WHERE 0=1"},
      {u"SELECT [u].* FROM t, u", u"SELECT * FROM u WHERE 0=1"},
      {u"SELECT q.* FROM t, u", nullptr},
      {u"SELECT * FROM t, u", u"SELECT * FROM t,u WHERE 0=1"},
  };
  for (const Case& c : cases) {
    const Text sql(c.sql);
    const std::string shown(sql.begin(), sql.end());
    SCOPED_TRACE(shown);
    Parsed p(c.sql);
    ASSERT_EQ(c.query != nullptr, p.a.wantsStarExpansion());
    if (!c.query) continue;
    std::size_t n = 0;
    unit* query = p.a.buildStarQuery(&n);
    EXPECT_EQ(Text(c.query), owned(query, n));
  }
  Parsed p(u"SELECT x.* FROM t, u x");
  ASSERT_TRUE(p.a.wantsStarExpansion());
  Text names = Text(u"d") + u'\0';
  auto* block = static_cast<unit*>(std::malloc(names.size() * 2));
  std::memcpy(block, names.data(), names.size() * 2);
  std::size_t lengths[] = {1};
  ASSERT_EQ(0, p.a.takeExpandedNames(block, lengths, 1));
  EXPECT_EQ(u"x.d -", p.items());
  EXPECT_EQ(Text(u"SELECT DATA_TYPE,DATETIME_PRECISION FROM INFORMATION_SCHEMA.COLUMNS WHERE COLUMN_NAME=N'd' AND "
                 u"((TABLE_SCHEMA=SCHEMA_NAME() AND TABLE_NAME=N'u'))"),
            p.lookup(1));
}

TEST(MapperAnalyser, LongIdentifierIsKeptWhole) {
  Text name(100000, u'x');
  Parsed p(u"SELECT [" + name + u"] FROM t");
  ASSERT_EQ(1, p.a.itemCount());
  EXPECT_EQ(name, part(p.a.item(1)->name));
  EXPECT_EQ(u"SELECT DATA_TYPE,DATETIME_PRECISION FROM INFORMATION_SCHEMA.COLUMNS WHERE COLUMN_NAME=N'" + name +
                u"' AND ((TABLE_SCHEMA=SCHEMA_NAME() AND TABLE_NAME=N't'))",
            p.lookup(1));
}

TEST(MapperAnalyser, ColumnTypeMapping) {
  struct Case {
    const char* type;
    int p;
    short kind, reported;
    int size;
  } cases[] = {{"date", 0, 1, 91, 10},      {"time", 0, 2, 92, 8},           {"time", 7, 2, 92, 16},
               {"datetime2", 0, 4, 93, 19}, {"datetime2", 3, 4, 93, 23},     {"datetimeoffset", 0, 8, 93, 26},
               {"datetimeoffset", 7, 8, 93, 34}, {"datetime", 3, 0, 0, 0}, {"timestamp", 0, 0, 0, 0},
               {"Date", 0, 0, 0, 0}};
  for (const Case& c : cases) {
    mapper::DateTimeColumnInfo r{1, 0, 0, 0, 0};
    mapper::mapColumnType(c.type, c.p, &r);
    EXPECT_EQ(c.kind, r.kind) << c.type << c.p;
    EXPECT_EQ(c.reported, r.reportedType) << c.type << c.p;
    EXPECT_EQ(c.size, r.columnSize) << c.type << c.p;
    EXPECT_EQ(c.kind ? -8 : 0, r.fetchType);
  }
}

// ---- statement shapes against a small catalog ----

// The server side of the analyser's queries: a star query is described by
// its tables' columns, a lookup answered with every matching row. The
// default schema is dbo; "other" is a second database.
struct CatalogColumn {
  const char *db, *schema, *table, *name, *type;
  int precision;
};
const CatalogColumn kCatalog[] = {
    {"", "dbo", "t", "a", "int", 0},          {"", "dbo", "t", "n", "nvarchar", 0},
    {"", "dbo", "t", "d", "date", 0},         {"", "dbo", "u", "d", "datetime2", 3},
    {"", "dbo", "u", "e", "time", 0},         {"", "dbo", "u", "id", "int", 0},
    {"", "s", "v", "d", "time", 7},           {"other", "dbo", "t", "a", "int", 0},
    {"other", "dbo", "t", "d", "datetimeoffset", 7}, {"", "dbo", "w", "d$1", "date", 0},
};

std::string narrow(const Text& t) { return std::string(t.begin(), t.end()); }
std::string unbracket(std::string p) {
  return p.size() > 1 && p.front() == '[' ? p.substr(1, p.size() - 2) : p;
}
std::string undouble(std::string v) {
  for (std::size_t i = v.find("''"); i != std::string::npos; i = v.find("''", i + 1)) v.erase(i, 1);
  return v;
}

// The reported type of each result column (0: the platform's answer), as
// the describing exports would find them.
std::string answers(const Text& sql, int columns) {
  mapper::SqlAnalyser a;
  a.setText(u(sql), sql.size());
  if (a.classifyStatement() == mapper::kStmtSelect) {
    a.parseSelectList();
    a.parseFromList();
    if (a.wantsStarExpansion()) {
      std::size_t n = 0;
      unit* star = a.buildStarQuery(&n);
      std::string q = narrow(owned(star, n));
      std::string list = q.substr(14, q.size() - 14 - 10);  // between FROM and WHERE 0=1
      std::vector<std::string> names;
      std::stringstream tables(list);
      for (std::string spec; std::getline(tables, spec, ',');) {
        std::vector<std::string> parts;
        std::stringstream dots(spec);
        for (std::string p; std::getline(dots, p, '.');) parts.push_back(unbracket(p));
        std::string db = parts.size() == 3 ? parts[0] : "", schema = parts.size() >= 2 ? parts[parts.size() - 2] : "";
        for (const CatalogColumn& c : kCatalog)
          if (db == c.db && (schema.empty() ? "dbo" : schema) == c.schema && parts.back() == c.table)
            names.push_back(c.name);
      }
      Text block;
      std::vector<std::size_t> lengths;
      for (const std::string& name : names) {
        block += Text(name.begin(), name.end()) + u'\0';
        lengths.push_back(name.size());
      }
      auto* copy = static_cast<unit*>(std::malloc(block.size() * 2 + 2));
      std::memcpy(copy, block.data(), block.size() * 2);
      EXPECT_EQ(0, a.takeExpandedNames(copy, lengths.data(), static_cast<int>(names.size())));
    }
  }
  static const std::regex column("COLUMN_NAME=N'((?:[^']|'')*)'"), database("FROM \\[([^\\]]*)\\]\\.INFORMATION"),
      table("\\(TABLE_SCHEMA=(?:N'((?:[^']|'')*)'|SCHEMA_NAME\\(\\)) AND TABLE_NAME=N'((?:[^']|'')*)'\\)");
  std::string out;
  for (int n = 1; n <= columns; ++n) {
    std::size_t length = 0;
    int tables = 0;
    unit* query = a.buildLookupQuery(n, &length, &tables);
    mapper::DateTimeColumnInfo record{};
    if (query) {
      std::string q = narrow(owned(query, length));
      std::smatch m, db;
      EXPECT_TRUE(std::regex_search(q, m, column)) << q;
      std::string name = undouble(m[1]), inDb = std::regex_search(q, db, database) ? std::string(db[1]) : "";
      mapper::LookupAnswer answer;
      for (std::sregex_iterator i(q.begin(), q.end(), table), end; i != end; ++i) {
        std::string schema = (*i)[1].matched ? undouble((*i)[1]) : "dbo", tab = undouble((*i)[2]);
        for (const CatalogColumn& c : kCatalog)
          if (inDb == c.db && schema == c.schema && tab == c.table && name == c.name)
            answer.addRow(c.type, c.precision);
      }
      answer.apply(&record);
    }
    out += (n > 1 ? " " : "") + std::to_string(record.reportedType);
  }
  return out;
}

TEST(MapperAnalyser, StatementShapesAndTheirColumnTypes) {
  struct Case {
    const char16_t* sql;
    int columns;
    const char* types;
  } cases[] = {
      {u"SELECT a, n, d FROM t", 3, "0 0 91"},
      {u"SELECT * FROM t", 3, "0 0 91"},
      // A star among other items: its columns and every later one unknown.
      {u"SELECT *, d FROM t", 4, "0 0 0 0"},
      {u"SELECT d, * FROM t", 4, "91 0 0 0"},
      {u"SELECT t.*, u.d FROM t JOIN u ON t.a = u.id", 4, "0 0 0 0"},
      // Joined tables, and a name two tables hold with different types.
      {u"SELECT u.d, t.d FROM t JOIN u ON t.a = u.id", 2, "93 91"},
      {u"SELECT e, t.d, w.d FROM t INNER JOIN u ON t.a = u.id LEFT OUTER JOIN s.v w ON w.d = u.e", 3, "92 91 92"},
      {u"SELECT d FROM t JOIN u ON t.a = u.id", 1, "0"},
      {u"SELECT * FROM t, u", 6, "0 0 0 0 92 0"},
      {u"SELECT d FROM t CROSS APPLY f(t.a) x", 1, "0"},
      {u"SELECT t.d FROM t CROSS APPLY f(t.a) x", 1, "91"},
      {u"SELECT d FROM t WITH (NOLOCK) WHERE a = 1", 1, "91"},
      {u"SELECT d AS [x] FROM [t] AS [w]", 1, "91"},
      // Derived tables: outer items by their names inside.
      {u"SELECT q.y FROM (SELECT d AS x, e AS y FROM u) q", 1, "92"},
      {u"SELECT x FROM (SELECT d AS x FROM t) q", 1, "91"},
      {u"SELECT * FROM (SELECT d, a FROM t) AS q", 2, "91 0"},
      {u"SELECT * FROM (SELECT * FROM t) q", 3, "0 0 91"},
      {u"SELECT q.x, w.d, d FROM (SELECT d AS x FROM t) q, u w", 3, "91 0 0"},
      {u"SELECT q.x, [q].x FROM (SELECT d AS x FROM t) AS [q]", 2, "91 91"},
      {u"SELECT y FROM (SELECT y FROM (SELECT e AS y FROM u) i) o", 1, "92"},
      {u"SELECT x FROM (SELECT d AS x FROM t) q UNION SELECT e FROM u", 1, "0"},
      // Clause ends.
      {u"SELECT d FROM t ORDER BY a, n", 1, "91"},
      {u"SELECT d FROM t GROUP BY d HAVING COUNT(*) > 1", 1, "91"},
      {u"SELECT d FROM t UNION SELECT d FROM u", 1, "0"},
      {u"SELECT d FROM t OPTION (RECOMPILE)", 1, "91"},
      // Names of three and four parts.
      {u"SELECT d FROM other.dbo.t", 1, "93"},
      {u"SELECT t.d FROM other..t", 1, "93"},
      {u"SELECT dbo.t.d FROM dbo.t", 1, "91"},
      {u"SELECT d FROM srv.other.dbo.t", 1, "0"},
      {u"SELECT d FROM other.dbo.t, u", 1, "0"},
      // Comments nest.
      {u"SELECT d /* a /* nested */ FROM u */ FROM t", 1, "91"},
      // The text as the statement lexer reads it: the long form is an
      // escape, not a comment that hides the FROM; "$" and "#" go on a word;
      // a temporary table is not in the catalog, so d may be its column.
      {u"SELECT d, --(*vendor(Microsoft),product(ODBC) fn ucase(n) *)-- AS x FROM t", 2, "91 0"},
      {u"SELECT d FROM --(*vendor(Microsoft),product(ODBC) oj t LEFT OUTER JOIN u ON t.a = u.id *)--", 1, "0"},
      {u"SELECT d$1 FROM w", 1, "91"},
      {u"SELECT d FROM t, #w", 1, "0"},
      {u"SELECT t.d FROM t, #w", 1, "91"},
      // A number ends where the server ends it: the UNION after it counts.
      {u"SELECT d FROM t WHERE a = 1UNION SELECT e FROM u", 1, "0"},
      {u"SELECT d FROM t WHERE a = 5e5UNION SELECT e FROM u", 1, "0"},
      {u"SELECT d FROM t WHERE a = 1.5e-3ORDER BY d", 1, "91"},
      // Expressions are not columns.
      {u"SELECT d + 0, DATEADD(day, 1, d), x = d, CAST(d AS varchar(10)), N'd' FROM t", 5, "0 0 0 0 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.types, answers(c.sql, c.columns)) << narrow(c.sql);
  // The ORDER BY list names no tables.
  EXPECT_EQ(u"-.t -", Parsed(u"SELECT d FROM t ORDER BY a, b").tables());
  EXPECT_EQ(u"-.t -|-.u -|s.v w", Parsed(u"SELECT 1 FROM t JOIN u ON t.a = u.id, s.v AS w").tables());
}

// A derived table's alias may list its column names: they name the inner
// items by position, whatever the inner names are. A position the inner
// list does not know (a star, an expression, beyond its end) and a list
// that is not plain names stay the platform's; the list names no table.
TEST(MapperAnalyser, DerivedTableColumnListsNameTheInnerItemsByPosition) {
  struct Case {
    const char16_t* sql;
    int columns;
    const char* types;
  } cases[] = {
      {u"SELECT x.d FROM (SELECT e, d FROM u) AS x(d, e)", 1, "92"},
      {u"SELECT x.e, x.d FROM (SELECT e, d FROM u) x (d, e)", 2, "93 92"},
      {u"SELECT d, e FROM (SELECT e, d FROM u) AS x(d, e) WHERE 1 = 1", 2, "92 93"},
      {u"SELECT * FROM (SELECT e, d FROM u) AS x(d, e)", 2, "92 93"},
      {u"SELECT x.[d] FROM (SELECT e AS d, d AS e FROM u) AS x([e], \"d\")", 1, "93"},
      {u"SELECT x.D FROM (SELECT e, d FROM u) AS x(/* d, */ d, e)", 1, "92"},
      {u"SELECT x.b, x.a FROM (SELECT d + 0, e FROM u) AS x(a, b)", 2, "92 0"},
      {u"SELECT x.d FROM (SELECT *, e FROM u) AS x(a, b, c, d)", 1, "0"},
      {u"SELECT x.e FROM (SELECT * FROM u) AS x(d, e, id)", 1, "0"},
      {u"SELECT x.z FROM (SELECT e, d FROM u) AS x(d, e)", 1, "0"},
      {u"SELECT x.d FROM (SELECT e, d FROM u) AS x(d, e, d)", 1, "0"},
      {u"SELECT x.d FROM (SELECT e, d FROM u) AS x(d, (e))", 1, "0"},
      {u"SELECT q.y FROM (SELECT y FROM (SELECT e, d FROM u) AS i(y, z)) AS q", 1, "92"},
      {u"SELECT q.d FROM (SELECT z FROM (SELECT e, d FROM u) AS i(y, z)) AS q(d)", 1, "93"},
      {u"SELECT q.y, q.z FROM (SELECT * FROM (SELECT e, d FROM u) AS i(y, z)) AS q", 2, "92 93"},
      {u"SELECT q.d FROM (SELECT * FROM (SELECT e, d FROM u) AS i(d, (e))) AS q", 1, "0"},
      {u"SELECT * FROM (SELECT * FROM u) AS x(a, b, c)", 3, "93 92 0"},
      // A later derived table's list is no table: u.d has no table u here.
      {u"SELECT u.d, t.d FROM t, (SELECT a FROM t) AS x(u)", 2, "0 91"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.types, answers(c.sql, c.columns)) << narrow(c.sql);
}

// Today is 2026-12-18 in these cases.
Text escapes(const Text& in, bool timestamps) {
  unit* out = nullptr;
  std::size_t n = 0;
  EXPECT_EQ(0, mapper::rewriteTimeEscapes(u(in), in.size(), timestamps, "20261218", &out, &n));
  return out ? owned(out, n) : in;
}

TEST(MapperEscapes, TimeAndTimestampEscapes) {
  struct Case {
    const char16_t* in;
    bool timestamps;
    const char16_t* out;
  } cases[] = {
      // The unseparated form every language reads alike; a time is a
      // timestamp of today.
      {u"SELECT {t '10:11:12'} FROM t", false, u"SELECT  '20261218 10:11:12'  FROM t"},
      {u"SELECT {TS '2010-01-02 03:04:05'}", true, u"SELECT  '20100102 03:04:05' "},
      {u"SELECT {ts ' 2024-02-29  23:59:59.1234567 '}", true, u"SELECT  '20240229 23:59:59.1234567' "},
      {u"SELECT {ts '2010-01-02 03:04:05'}", false, u"SELECT {ts '2010-01-02 03:04:05'}"},
      {u"SELECT {d '2010-01-02'}", true, u"SELECT {d '2010-01-02'}"},
      {u"SELECT {t '10:11:12' x}", true, u"SELECT {t '10:11:12' x}"},
      {u"SELECT '{t ''1''}', [{t '1'}] /* {t '2'} */", true, u"SELECT '{t ''1''}', [{t '1'}] /* {t '2'} */"},
      {u"insert into t (id, [it's], s) values (1, 'x{t ', '}')", true,
       u"insert into t (id, [it's], s) values (1, 'x{t ', '}')"},
      // A value not of the escape's fixed form stays the escape it is,
      // never a bare string the session's date order reads.
      {u"a{t '1'}b{ts'2'}{d '3'}  ", true, u"a{t '1'}b{ts'2'}{d '3'}  "},
      {u"{ts '2024-02-03'}, {ts '2024-2-3 10:20:30'}, {ts '2024-02-03 10:20'}, {ts '2023-02-29 10:00:00'}", true,
       u"{ts '2024-02-03'}, {ts '2024-2-3 10:20:30'}, {ts '2024-02-03 10:20'}, {ts '2023-02-29 10:00:00'}"},
      {u"{t '10:20'}, {t '24:00:00'}, {ts '2024-02-03 10:20:30.1234567890'}", true,
       u"{t '10:20'}, {t '24:00:00'}, {ts '2024-02-03 10:20:30.1234567890'}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.out), escapes(c.in, c.timestamps));
}

// Block comments nest as the server reads them: a quote or a brace inside
// one opens nothing, and an escape after one is still rewritten.
TEST(MapperEscapes, NestedCommentsAreReadAsTheServerReadsThem) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"/* /* */ ' */ SELECT 'x {t ''} y'", nullptr},
      {u"/* /* */ \" */ SELECT 1 AS \"{t '10:00:00'}\"", nullptr},
      {u"/* /* */ [ */ SELECT 1 AS [{t '10:00:00'}]", nullptr},
      {u"/* /* */ */ SELECT {t '10:00:00'}", u"/* /* */ */ SELECT  '20261218 10:00:00' "},
      {u"/*/ {t '1'} */ SELECT {t '02:00:00'} /* {t '3'} /* */ {t '4'} */",
       u"/*/ {t '1'} */ SELECT  '20261218 02:00:00'  /* {t '3'} /* */ {t '4'} */"},
      {u"SELECT {t '10:00:00'} -- {t '11:00:00'}\n, {t '12:00:00'}",
       u"SELECT  '20261218 10:00:00'  -- {t '11:00:00'}\n,  '20261218 12:00:00' "},
      {u"SELECT {t /* x */ '10:00:00'}, {fn CONCAT('}', {t '1'})}", nullptr},
      // The long form is an escape, not a comment: an escape after it on its
      // line, and its own time value, are rewritten.
      {u"SELECT --(*vendor(Microsoft),product(ODBC) fn ucase('b') *)--, {t '10:00:00'}",
       u"SELECT --(*vendor(Microsoft),product(ODBC) fn ucase('b') *)--,  '20261218 10:00:00' "},
      {u"SELECT --(*vendor(Microsoft),product(ODBC) t '10:00:00' *)--, 1", u"SELECT  '20261218 10:00:00' , 1"},
      {u"SELECT 1 /* {t '1'} unclosed /* */", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.out ? c.out : c.in), escapes(c.in, true)) << narrow(c.in);
}

// Whether the platform is asked for SQL_ATTR_NOSCAN: a text with an escape
// of either form outside strings, names and comments.
TEST(MapperEscapes, EscapesOfEitherFormAreFound) {
  struct Case {
    const char16_t* in;
    bool escape;
  } cases[] = {
      {u"SELECT {t '10:00:00'}", true},
      {u"SELECT --(*vendor(Microsoft),product(ODBC) t '10:00:00' *)--", true},
      {u"SELECT 1 --(*vendor(Microsoft),product(ODBC) t '10:00:00' *)--", true},
      {u"SELECT '{t ''1''}', [{]]}], \"{\" /* { /* */ { */ -- {\n", false},
      {u"SELECT 1 -- (*vendor(Microsoft),product(ODBC) t '10:00:00' *)--", false},
      {u"SELECT 1", false},
  };
  for (const Case& c : cases) {
    Text t(c.in);
    EXPECT_EQ(c.escape, mapper::holdsEscape(u(t), t.size())) << narrow(t);
  }
}

struct Emulated {
  explicit Emulated(const Text& in) { rc = mapper::emulateLargeNumericText(u(in), in.size(), &e); }
  ~Emulated() {
    std::free(e.text);
    mapper::freeAliasList(e.nodes);
  }
  Text text() const { return e.text ? Text(reinterpret_cast<const char16_t*>(e.text), e.length) : Text(u"<same>"); }
  const mapper::NumericAliasNode* node(int n) const { return mapper::aliasNode(e.nodes, n); }
  mapper::NumericEmulation e;
  int rc;
};

TEST(MapperNumerics, LiteralsOfMoreThan38Digits) {
  const Text d38(38, u'1'), d39(39, u'2'), d40(40, u'3');
  EXPECT_EQ(u"<same>", Emulated(u"SELECT " + d38 + u" FROM t").text());
  EXPECT_EQ(u"select '" + d39 + u"' as Norvik_Numeric_Emulation1", Emulated(u"SELECT " + d39).text());
  {
    Emulated e(u"SELECT " + d39 + u".5 AS big, x FROM t");
    EXPECT_EQ(u"select '" + d39 + u".5 ' as Norvik_Numeric_Emulation1, x FROM t", e.text());
    ASSERT_EQ(2, e.e.count);
    EXPECT_EQ(40, e.node(1)->precision);
    EXPECT_EQ(1, e.node(1)->scale);
    EXPECT_EQ(u"big", Text(reinterpret_cast<const char16_t*>(e.node(1)->alias), e.node(1)->aliasLength));
    EXPECT_EQ(0, e.node(2)->precision);
    EXPECT_EQ(nullptr, e.node(2)->alias);
  }
  {
    Emulated e(u"select a, -" + d40 + u" from t");
    EXPECT_EQ(u"select a, '-" + d40 + u" ' as Norvik_Numeric_Emulation2 from t", e.text());
    EXPECT_EQ(40, e.node(2)->precision);
    EXPECT_EQ(0, e.node(2)->scale);
    EXPECT_EQ(nullptr, e.node(2)->alias);
  }
  // Characters outside any code page arrive unchanged beside the literal.
  Emulated wide(u"SELECT N'\u03A9\u65E5\u672C\U0001F600' AS w, " + d39 + u" FROM t");
  EXPECT_EQ(u"select N'\u03A9\u65E5\u672C\U0001F600' AS w, '" + d39 + u" ' as Norvik_Numeric_Emulation2 FROM t",
            wide.text());
  EXPECT_EQ(u"<same>", Emulated(u"/* c */ SELECT " + d39).text());
  EXPECT_EQ(u"<same>", Emulated(u"WITH x AS (SELECT 1) SELECT " + d39).text());
  EXPECT_FALSE(Emulated(u"UPDATE t SET a = " + d39).e.select);
}

// Quoted names are single tokens, as the analyser and the escape rewrite
// read them: a bracketed alias is taken (unquoted), and a bracketed or
// double-quoted keyword does not end the select list.
TEST(MapperNumerics, QuotedNamesAreOneToken) {
  const Text d39(39, u'2');
  struct Case {
    Text in, out, alias;
    int item;
  } cases[] = {
      {u"SELECT " + d39 + u" AS [big one] FROM t", u"select '" + d39 + u" ' as Norvik_Numeric_Emulation1 FROM t",
       u"big one", 1},
      {u"SELECT " + d39 + u" AS \"b\"\"q\" FROM t", u"select '" + d39 + u" ' as Norvik_Numeric_Emulation1 FROM t",
       u"b\"q", 1},
      {u"SELECT [from], " + d39 + u" FROM t", u"select [from], '" + d39 + u" ' as Norvik_Numeric_Emulation2 FROM t",
       u"", 2},
      {u"SELECT \"from\", [a,b], " + d39 + u" AS [x]]y] FROM t",
       u"select \"from\", [a,b], '" + d39 + u" ' as Norvik_Numeric_Emulation3 FROM t", u"x]y", 3},
  };
  for (const Case& c : cases) {
    Emulated e(c.in);
    EXPECT_EQ(c.out, e.text());
    const mapper::NumericAliasNode* node = e.node(c.item);
    ASSERT_NE(nullptr, node);
    EXPECT_EQ(39, node->precision);
    EXPECT_EQ(c.alias, node->alias ? Text(reinterpret_cast<const char16_t*>(node->alias), node->aliasLength) : Text());
  }
}

// Comments are read as the server reads them (nested, a line comment ended
// by its line end), and the text between items goes as it was written.
TEST(MapperNumerics, CommentsAndTheTextBetweenItemsStay) {
  const Text d(39, u'4');
  const Text lit = u"'" + d + u" ' as Norvik_Numeric_Emulation";
  struct Case {
    Text in, out;  // out empty: sent unchanged
    int count;
  } cases[] = {
      {u"SELECT " + d + u" AS big,\n a, -- b,\n c\nFROM t", u"select " + lit + u"1,\n a, -- b,\n c\nFROM t", 3},
      {u"SELECT 'x' --, " + d + u"\n, y FROM t", u"", 2},
      {u"SELECT a /* , " + d + u" */, " + d + u" FROM t", u"select a /* , " + d + u" */, " + lit + u"2 FROM t", 2},
      {u"SELECT a /* /* */ , " + d + u" */, " + d + u" FROM t",
       u"select a /* /* */ , " + d + u" */, " + lit + u"2 FROM t", 2},
      {u"SELECT " + d + u", -- FROM\n x FROM t", u"select '" + d + u"' as Norvik_Numeric_Emulation1, -- FROM\n x FROM t",
       2},
      {u"SELECT a, 'it''s -- no comment', " + d + u" -- tail", u"select a, 'it''s -- no comment', " + lit + u"3 -- tail",
       3},
      {u"SELECT\n\t" + d + u"\n\t, b\n\tFROM t", u"select '" + d + u"\n\t' as Norvik_Numeric_Emulation1\n\t, b\n\tFROM t",
       2},
  };
  for (const Case& c : cases) {
    Emulated e(c.in);
    EXPECT_EQ(c.out.empty() ? Text(u"<same>") : c.out, e.text()) << narrow(c.in);
    EXPECT_EQ(c.count, e.e.count) << narrow(c.in);
  }
}

// Every alias form the server reads: AS with a word, [..], ".." or '..';
// the same without AS; and "alias = number". The alias is the name the
// describing calls give, without its quotes. A number that is not a whole
// item (an expression, a float's exponent, a variable's value, a function's
// argument) is left to the server.
TEST(MapperNumerics, EveryAliasForm) {
  const Text d(39, u'5');
  const Text lit = u"'" + d + u" ' as Norvik_Numeric_Emulation";
  struct Case {
    Text in, out, alias;  // out empty: sent unchanged
    int item;
  } cases[] = {
      {u"SELECT " + d + u" AS big FROM t", u"select " + lit + u"1 FROM t", u"big", 1},
      {u"SELECT " + d + u" AS [b g] FROM t", u"select " + lit + u"1 FROM t", u"b g", 1},
      {u"SELECT " + d + u" AS \"b\"\"g\" FROM t", u"select " + lit + u"1 FROM t", u"b\"g", 1},
      {u"SELECT " + d + u" AS 'big' FROM t", u"select " + lit + u"1 FROM t", u"big", 1},
      {u"SELECT " + d + u" AS 'b''g' FROM t", u"select " + lit + u"1 FROM t", u"b'g", 1},
      {u"SELECT " + d + u" big FROM t", u"select " + lit + u"1 FROM t", u"big", 1},
      {u"SELECT a, " + d + u" [big], c FROM t", u"select a, " + lit + u"2, c FROM t", u"big", 2},
      {u"SELECT " + d + u" \"big\" FROM t", u"select " + lit + u"1 FROM t", u"big", 1},
      {u"SELECT " + d + u" 'big'", u"select " + lit + u"1", u"big", 1},
      {u"SELECT big = " + d + u" FROM t", u"select " + lit + u"1 FROM t", u"big", 1},
      {u"SELECT [b]]g] = -" + d + u", x FROM t", u"select '-" + d + u"' as Norvik_Numeric_Emulation1, x FROM t",
       u"b]g", 1},
      {u"SELECT 'big' = " + d + u" FROM t", u"select " + lit + u"1 FROM t", u"big", 1},
      {u"SELECT " + d + u" INTO t2 FROM t", u"select " + lit + u"1 INTO t2 FROM t", u"", 1},
      {u"SELECT " + d + u" UNION SELECT 1", u"select " + lit + u"1 UNION SELECT 1", u"", 1},
      {u"SELECT (SELECT 1 FROM u) AS a, " + d + u" b FROM t", u"select (SELECT 1 FROM u) AS a, " + lit + u"2 FROM t",
       u"b", 2},
      {u"SELECT " + d + u"e5 FROM t", u"", u"", 1},
      {u"SELECT " + d + u" + 1 AS big FROM t", u"", u"", 1},
      {u"SELECT @v = " + d, u"", u"", 1},
      {u"SELECT f(1, " + d + u") FROM t", u"", u"", 1},
      {u"SELECT " + d + u" AS FROM t", u"", u"", 1},
      {u"SELECT 1." + d + u"e1 AS big FROM t", u"", u"", 1},
      {u"SELECT " + d + u"AS big FROM t", u"select '" + d + u"' as Norvik_Numeric_Emulation1 FROM t", u"big", 1},
      {u"SELECT 0x" + d + u" FROM t", u"", u"", 1},
      {u"SELECT -/**/" + d + u" FROM t", u"", u"", 1},
      // The long form is an escape, the item before the number.
      {u"SELECT --(*vendor(Microsoft),product(ODBC) fn abs(1) *)-- AS a, " + d + u" b FROM t",
       u"select --(*vendor(Microsoft),product(ODBC) fn abs(1) *)-- AS a, " + lit + u"2 FROM t", u"b", 2},
  };
  for (const Case& c : cases) {
    Emulated e(c.in);
    EXPECT_EQ(c.out.empty() ? Text(u"<same>") : c.out, e.text()) << narrow(c.in);
    const mapper::NumericAliasNode* node = e.node(c.item);
    ASSERT_NE(nullptr, node) << narrow(c.in);
    EXPECT_EQ(c.out.empty() ? 0 : 39, node->precision) << narrow(c.in);
    EXPECT_EQ(c.alias, node->alias ? Text(reinterpret_cast<const char16_t*>(node->alias), node->aliasLength) : Text())
        << narrow(c.in);
  }
}

TEST(MapperNumerics, AliasNumbers) {
  struct Case {
    const char16_t* name;
    long n;
  } cases[] = {{u"Norvik_Numeric_Emulation1", 1}, {u"Norvik_Numeric_Emulation42", 42}, {u"Norvik_Numeric_Emulation", 0},
               {u"Norvik_Numeric_Emulation1x", 0}, {u"norvik_Numeric_Emulation1", 0}, {u"x", 0}};
  for (const Case& c : cases) {
    Text t(c.name);
    EXPECT_EQ(c.n, mapper::numericAliasNumber(u(t), t.size()));
  }
}

TEST(MapperDescribe, KindRules) {
  struct Case {
    short kind;
    int s;
    bool ft, fz;
    short concise;
    long long size;
    short digits;
    const char* prefix;
    long long columnLength, octet;
  } cases[] = {
      {1, 10, false, false, 91, 10, 0, "{d '", 6, 0},
      {2, 8, false, false, 93, 19, 0, "{ts '", 16, 0},
      {2, 8, true, false, 92, 8, 0, "{t '", 6, 0},
      {2, 16, false, false, 93, 27, 7, "{ts '", 16, 0},
      {2, 16, true, false, 92, 16, 7, "{t '", 6, 0},
      {4, 23, false, false, 93, 23, 3, "{ts '", 16, 0},
      {8, 30, false, false, -9, 30, 0, "'", 30, 60},
      {8, 30, false, true, 93, 23, 3, "{ts '", 16, 0},
      {8, 34, true, true, 93, 27, 7, "{ts '", 16, 0},
  };
  for (const Case& c : cases) {
    mapper::DateTimeColumnInfo r{0, c.kind, 93, c.s, -8};
    mapper::KindAnswers a = mapper::kindAnswers(r, c.ft, c.fz);
    EXPECT_EQ(c.concise, a.concise) << c.kind << c.s << c.ft << c.fz;
    EXPECT_EQ(c.size, a.size) << c.kind << c.s << c.ft << c.fz;
    EXPECT_EQ(c.digits, a.digits) << c.kind << c.s << c.ft << c.fz;
    EXPECT_STREQ(c.prefix, a.prefix);
    EXPECT_EQ(c.columnLength, a.columnLength);
    EXPECT_EQ(c.octet, a.octetLength);
  }
}

TEST(MapperDescribe, TextCopyOutCutsOnWholeCharacters) {
  unit buffer[8];
  long long n = 0;
  EXPECT_EQ(1, mapper::copyAsciiBytes("datetime2", buffer, 6, &n));
  EXPECT_EQ(18, n);
  EXPECT_EQ(Text(u"da"), Text(reinterpret_cast<const char16_t*>(buffer)));
  EXPECT_EQ(1, mapper::copyAsciiBytes("date", buffer, 1, &n));
  EXPECT_EQ(0, mapper::copyAsciiBytes("date", nullptr, 0, &n));
  EXPECT_EQ(0, mapper::copyAsciiBytes("date", buffer, 10, &n));
  EXPECT_EQ(8, n);
  // An alias whose last fitting unit opens a surrogate pair loses the pair.
  Text alias = u"ab\U0001F600c";
  EXPECT_EQ(1, mapper::copyTextChars(u(alias), alias.size(), buffer, 4, &n));
  EXPECT_EQ(5, n);
  EXPECT_EQ(Text(u"ab"), Text(reinterpret_cast<const char16_t*>(buffer)));
  EXPECT_EQ(0, mapper::copyTextChars(u(alias), alias.size(), buffer, 6, &n));
  EXPECT_EQ(alias, Text(reinterpret_cast<const char16_t*>(buffer)));
}

}  // namespace
