// Statement analysis behind describing: the describe-only text of a
// statement, the column each parameter marker stands for, the catalog query
// of the date/time retyping and the unwrapping of time/timestamp escapes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "driver/core/heap.h"
#include "driver/stmt/datetime_retyping.h"
#include "driver/stmt/describe_only.h"
#include "driver/stmt/parameter_description.h"
#include "driver/sqltext/sql_lexer.h"
#include "statement_test_support.h"

namespace {

// Widens each character to one UTF-16 unit, which is right for ASCII text only.
std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// Narrows for comparison and printing. Anything outside ASCII turns into a question mark and then
// looks like a parameter marker.
std::string N(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? char(c) : '?';
  return out;
}
// Only reinterprets the string's own buffer, so the pointer lasts no longer than the string. It
// carries no length; callers pass size() beside it.
const SQLWCHAR* W(const std::u16string& s) { return reinterpret_cast<const SQLWCHAR*>(s.data()); }

// Runs statement text through the describing functions against the fixture's statement and
// connection. Connection settings change what they return, so each test sets those it depends on.
class DescribeText : public StatementFixture {
 protected:
  // The describe-only text of sql, or "<none>".
  std::string Extract(const std::string& sql) {
    std::u16string text = U(sql);
    SQLWCHAR* out = nullptr;
    int32_t length = -1;
    // The call returns 0 whether or not there is a text; a null out is what says that the
    // statement cannot be described this way.
    EXPECT_EQ(0, ExtractFromClause(Stmt(), Stmt(), W(text), int32_t(text.size()), &out, &length));
    if (out == nullptr) return "<none>";
    std::u16string result(reinterpret_cast<const char16_t*>(out), size_t(length));
    EXPECT_EQ(0, out[length]) << "terminated";
    // The buffer belongs to the caller and is released against the statement. The text and its
    // terminator have to be read before this point.
    HandleFree(Stmt(), out);
    return N(result);
  }
};

// formatOnly chooses which of the two forms is expected: a text bracketed by SET FMTONLY, or a
// query with a condition that is never true.
struct ExtractCase {
  const char* sql;
  bool formatOnly;
  const char* expected;
};

TEST_F(DescribeText, ExtractFromClauseKeepsWhatShapesTheResult) {
  // A clause can be dropped if it does not change the result's columns, so a WHERE or HAVING with
  // a marker goes while GROUP BY and ORDER BY stay. A marker in the select list cannot be dropped
  // and leaves no text. A WHERE inside a derived table stays, and a UNION is cut after its first
  // branch, which already fixes the columns. Without FMTONLY, "where 1=2" keeps rows from coming
  // back.
  const ExtractCase cases[] = {
      // The WHERE with its marker goes; FMTONLY is switched off on a line of its own.
      {"SELECT a, b FROM t WHERE c = ?", true, "SET FMTONLY ON SELECT a, b FROM t \r\nSET FMTONLY OFF"},
      {"SELECT a FROM t WHERE c = ? ORDER BY a", true,
       "SET FMTONLY ON SELECT a FROM t  ORDER BY a\r\nSET FMTONLY OFF"},
      {"SELECT a, count(*) FROM t WHERE b = ? GROUP BY a HAVING count(*) > ? ORDER BY a", true,
       "SET FMTONLY ON SELECT a, count(*) FROM t  GROUP BY a  ORDER BY a\r\nSET FMTONLY OFF"},
      {"SELECT a FROM t -- trailing comment", true,
       "SET FMTONLY ON SELECT a FROM t -- trailing comment\r\nSET FMTONLY OFF"},
      {"SELECT a FROM (SELECT a FROM u WHERE b = 1) x WHERE c = ?", true,
       "SET FMTONLY ON SELECT a FROM (SELECT a FROM u WHERE b = 1) x \r\nSET FMTONLY OFF"},
      {"SELECT a, ? FROM t", true, "<none>"},
      {"SELECT a INTO u FROM t", true, "<none>"},
      {"SELECT a FROM t UNION SELECT ? FROM u", true, "SET FMTONLY ON SELECT a FROM t \r\nSET FMTONLY OFF"},
      {"INSERT INTO t VALUES (1)", true, "SET FMTONLY ON INSERT INTO t VALUES (1)\r\nSET FMTONLY OFF"},
      {"UPDATE t SET a = ?", true, "<none>"},
      {"SELECT a FROM t WHERE c = ?", false, "SELECT a FROM t \r\nwhere 1=2"},
      {"UPDATE t SET a = 1", false, "<none>"},
  };
  for (const auto& c : cases) {
    // The connection is shared by all rows, so the flag has to be cleared as well as set.
    if (c.formatOnly) Conn()->capabilityFlags |= kCapFormatOnly;
    else Conn()->capabilityFlags &= ~kCapFormatOnly;
    EXPECT_EQ(c.expected, Extract(c.sql)) << c.sql;
  }
}

TEST_F(DescribeText, ProcedureCallIsTranslatedUnlessItsArgumentsHoldMarkers) {
  Conn()->capabilityFlags |= kCapFormatOnly;
  // Cut before its arguments the call would fail on the server.
  EXPECT_EQ("<none>", Extract("{?= call p(?, 1)}"));
  // The marker for the return value is no argument, so this call can still be described. The
  // escape is rewritten as a plain call with its argument after the name, and no marker may
  // remain.
  const std::string out = Extract("{?= call p(1)}");
  EXPECT_EQ(std::string::npos, out.find('?')) << out;
  EXPECT_EQ(0u, out.find("SET FMTONLY ON ")) << out;
  EXPECT_NE(std::string::npos, out.find(" p 1")) << out;
}

TEST_F(DescribeText, BuildDescribeTextTakesTheFirstStatementWithItsGroupNumber) {
  Conn()->capabilityFlags |= kCapFormatOnly;
  SQLWCHAR* out = nullptr;
  int32_t length = 0;
  // Without statement text the result is -1, unlike the 0 with a null buffer that
  // ExtractFromClause gives.
  EXPECT_EQ(-1, BuildDescribeText(Stmt(), &out, &length));  // no text yet
  const std::u16string text = U("EXEC p;2; SELECT a FROM t");
  ASSERT_EQ(0, NewByteBuffer(Stmt(), &Stmt()->text, 200, 100));
  // The statement buffer counts bytes, so the length is twice the number of UTF-16 units.
  ASSERT_EQ(0, AppendBytes(Stmt(), &Stmt()->text, text.data(), int32_t(text.size() * 2), 0));
  ASSERT_EQ(0, BuildDescribeText(Stmt(), &out, &length));
  ASSERT_NE(nullptr, out);
  // The first semicolon introduces the procedure's group number and belongs to the call; only the
  // second one ends the statement.
  EXPECT_EQ("SET FMTONLY ON EXEC p;2\r\nSET FMTONLY OFF",
            N(std::u16string(reinterpret_cast<const char16_t*>(out), size_t(length))));
  HandleFree(Stmt(), out);
}

// columns has one entry per marker, in the order of the markers, and like marks those compared by
// LIKE. When message is not 0 neither is compared, and an empty like is not checked.
struct PlanCase {
  const char* sql;
  int message;
  std::vector<std::string> columns;
  std::vector<bool> like;
};

TEST(ParamColumnPlan, EachMarkerFindsItsColumn) {
  // A marker takes the column it is assigned to or compared with, on either side of the operator,
  // and BETWEEN or IN repeats that column for each marker. Column text is kept as written, so (a)
  // keeps its parentheses. Constants count in an INSERT's value list: in "1, ?" the marker belongs
  // to the second column. A marker inside an expression of that select list, or after a subquery
  // in a WHERE, cannot be placed, and then the whole statement is refused.
  const PlanCase cases[] = {
      {"INSERT INTO t (a, b) VALUES (?, ?)", 0, {"a", "b"}, {false, false}},
      {"UPDATE t SET a = ?, b = b + ? WHERE c = ?", 0, {"a", "b", "c"}, {false, false, false}},
      {"SELECT a FROM t WHERE x BETWEEN ? AND ?", 0, {"x", "x"}, {false, false}},
      {"SELECT a FROM t WHERE name LIKE ? AND b = ?", 0, {"name", "b"}, {true, false}},
      {"DELETE FROM t WHERE (a = ? OR b <> ?) AND NOT c IN (?, ?)", 0, {"a", "b", "c", "c"}, {}},
      {"SELECT a FROM t WHERE ? = t.a", 0, {"t.a"}, {}},
      {"SELECT a FROM t WHERE (a) >= ? AND b NOT LIKE ?", 0, {"(a)", "b"}, {false, true}},
      {"UPDATE t SET a = ? FROM t JOIN u ON t.k = u.k WHERE u.c = ?", 0, {"a", "u.c"}, {}},
      {"SELECT a FROM t WHERE b IS NULL AND c = ?", 0, {"c"}, {}},
      // The select list of INSERT ... SELECT feeds the INSERT's columns.
      {"insert into t (k, a) select ?, ?", 0, {"k", "a"}, {}},
      {"INSERT t (k, a) SELECT DISTINCT 1, ? FROM u", 0, {"a"}, {}},
      {"insert into t (k, a) select ?, ?, ?", kMsgInsertValueBeyondList, {}, {}},
      {"insert into t (k, a) select ? + 1, ?", kMsgParamNotDescribable, {}, {}},
      {"insert into t (k, a) select ?, a from u where b = ?", kMsgParamNotDescribable, {}, {}},
      // A marker the description cannot place.
      {"SELECT ? FROM t", kMsgParamNotDescribable, {}, {}},
      {"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u) AND a = ?", kMsgParamNotDescribable, {}, {}},
      {"SELECT a FROM t WHERE a = (SELECT max(b) FROM u WHERE c = ?)", kMsgParamNotDescribable, {}, {}},
      {"SELECT a FROM t WHERE a = ANY (SELECT b FROM u) OR c = ?", kMsgParamNotDescribable, {}, {}},
      {"SELECT a FROM t WHERE a IN ?", kMsgParamNotDescribable, {}, {}},
      {"SELECT a FROM t WHERE b IS ?", kMsgParamNotDescribable, {}, {}},
      {"UPDATE t SET a ?", kMsgParamNotDescribable, {}, {}},
      {"INSERT INTO t (a) VALUES (?, ?)", kMsgInsertValueBeyondList, {}, {}},
      {"INSERT INTO t (a) DEFAULT VALUES", 0, {}, {}},
      {"MERGE INTO t USING u ON 1 = 1", kMsgParamUnknown, {}, {}},
      {"EXEC a.b.c.d.e ?", kMsgParamNotDescribable, {}, {}},
  };
  for (const auto& c : cases) {
    const std::u16string text = U(c.sql);
    // Each row starts from a new plan, so nothing carries over from the row before.
    ParamColumnPlan plan;
    EXPECT_EQ(c.message, PlanParamDescription(W(text), int32_t(text.size()), &plan)) << c.sql;
    if (c.message != 0) continue;
    std::vector<std::string> columns;
    for (const auto& col : plan.columns) columns.push_back(N(col));
    EXPECT_EQ(c.columns, columns) << c.sql;
    if (!c.like.empty()) {
      EXPECT_EQ(c.like, plan.like) << c.sql;
    }
  }
}

TEST(ParamColumnPlan, InsertWithoutColumnListCountsMarkersPerValue) {
  const std::u16string text = U("INSERT INTO t VALUES (1, ?, ?)");
  ParamColumnPlan plan;
  ASSERT_EQ(0, PlanParamDescription(W(text), int32_t(text.size()), &plan));
  EXPECT_TRUE(plan.allColumns);
  // The index is the zero-based place of the value, constants included: in (1, ?, ?) the markers
  // are values 1 and 2. With no column names given, that place is all there is to find the column
  // by.
  EXPECT_EQ((std::vector<int>{1, 2}), plan.valueIndex);
  EXPECT_EQ("t", N(plan.tableText));
  const std::u16string select = U("insert into t select ?, 2, ?");
  // The same plan is used again on purpose: the expected {0, 2} holds only if the call discards
  // the indexes of the first statement.
  ASSERT_EQ(0, PlanParamDescription(W(select), int32_t(select.size()), &plan));
  EXPECT_TRUE(plan.allColumns);
  EXPECT_EQ((std::vector<int>{0, 2}), plan.valueIndex);
  EXPECT_EQ("t", N(plan.tableText));
}

TEST(ParamColumnPlan, TablesOfSelectAndInsertSelect) {
  struct {
    const char* sql;
    char kind;
    const char* table;
    std::vector<std::string> columns;
  } cases[] = {
      {"SELECT a FROM t1 JOIN t2 ON t1.k = t2.k WHERE t1.a = ? ORDER BY a", 's',
       "t1 JOIN t2 ON t1.k = t2.k", {"t1.a"}},
      {"INSERT INTO t (a, b) SELECT a, b FROM u WHERE c = ?", 's', "u", {"c"}},
      {"UPDATE [my table] SET [a]]b] = ?", 'u', "[my table]", {"[a]]b]"}},
      {"DELETE db.dbo.t WHERE a = ?", 'd', "db.dbo.t", {"a"}},
  };
  for (const auto& c : cases) {
    const std::u16string text = U(c.sql);
    ParamColumnPlan plan;
    ASSERT_EQ(0, PlanParamDescription(W(text), int32_t(text.size()), &plan)) << c.sql;
    // The plan describes the part the markers belong to. For INSERT ... SELECT with its marker in
    // the WHERE, that is the SELECT, so the kind is 's' and the table is u, not t.
    EXPECT_EQ(c.kind, plan.kind) << c.sql;
    // Table text is taken over as written, with brackets and a whole join included.
    EXPECT_EQ(c.table, N(plan.tableText)) << c.sql;
    std::vector<std::string> columns;
    for (const auto& col : plan.columns) columns.push_back(N(col));
    EXPECT_EQ(c.columns, columns) << c.sql;
  }
}

TEST(ParamColumnPlan, ProcedureCallNamesAndArguments) {
  // "?=" asks for the return value and is not an argument. The name is split at its dots, its
  // quotes are removed, and the group number stays with the last part.
  const std::u16string text = U("EXEC ?= db.dbo.\"my proc\";2 ?, 1, (?)");
  ParamColumnPlan plan;
  ASSERT_EQ(0, PlanParamDescription(W(text), int32_t(text.size()), &plan));
  EXPECT_EQ('e', plan.kind);
  EXPECT_TRUE(plan.returnValue);
  // A fatal check, because the lines below index into the parts.
  ASSERT_EQ(3u, plan.procedureParts.size());
  EXPECT_EQ("db", N(plan.procedureParts[0]));
  EXPECT_EQ("my proc;2", N(plan.procedureParts[2]));
  // One entry per argument, not per marker: the constant 1 gives false, and the marker in
  // parentheses still counts.
  EXPECT_EQ((std::vector<bool>{true, false, true}), plan.argumentHasMarker);
}

TEST(ParamColumnPlan, LongColumnExpressionIsRefused) {
  // 129 characters are one more than the 128 that SQL Server allows in an identifier.
  const std::u16string text = U("SELECT a FROM t WHERE " + std::string(129, 'c') + " = ?");
  ParamColumnPlan plan;
  EXPECT_EQ(kMsgRightTruncated, PlanParamDescription(W(text), int32_t(text.size()), &plan));
}

// The catalog query for a statement as narrow text; it is empty when the statement is no SELECT.
std::string Query(const std::string& sql) {
  const std::u16string text = U(sql);
  return N(DateTimeTypeQuery(W(text), int32_t(text.size())));
}

TEST(DateTimeTypeQuery, ItemsAreLookedUpInTheirTables) {
  // Three kinds of select item: d names no table and is looked up in both, t.x is tied by its
  // alias to s.t1 alone, and the star takes all columns of both tables.
  const std::string q = Query("SELECT d, t.x AS y, * FROM s.t1 t, t2 WHERE d > 1 ORDER BY d");
  // The last two selected constants are the item's and the table's number, both from 0. A table
  // written without a schema is looked up under SCHEMA_NAME().
  const std::string item0 =
      "SELECT COLUMN_NAME, DATA_TYPE, DATETIME_PRECISION, ORDINAL_POSITION, 0, 0 FROM "
      "INFORMATION_SCHEMA.COLUMNS WHERE COLUMN_NAME=N'd' AND TABLE_SCHEMA=N's' AND TABLE_NAME=N't1'"
      " UNION ALL SELECT COLUMN_NAME, DATA_TYPE, DATETIME_PRECISION, ORDINAL_POSITION, 0, 1 FROM "
      "INFORMATION_SCHEMA.COLUMNS WHERE COLUMN_NAME=N'd' AND TABLE_SCHEMA=SCHEMA_NAME() AND "
      "TABLE_NAME=N't2'";
  const std::string item1 =
      " UNION ALL SELECT COLUMN_NAME, DATA_TYPE, DATETIME_PRECISION, ORDINAL_POSITION, 1, 0 FROM "
      "INFORMATION_SCHEMA.COLUMNS WHERE COLUMN_NAME=N'x' AND TABLE_SCHEMA=N's' AND TABLE_NAME=N't1'";
  // The star's branches have no condition on COLUMN_NAME. The final ORDER BY 5, 6, 4 sorts by
  // item, table and column position, which restores the order of the select list.
  const std::string item2 =
      " UNION ALL SELECT COLUMN_NAME, DATA_TYPE, DATETIME_PRECISION, ORDINAL_POSITION, 2, 0 FROM "
      "INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA=N's' AND TABLE_NAME=N't1'"
      " UNION ALL SELECT COLUMN_NAME, DATA_TYPE, DATETIME_PRECISION, ORDINAL_POSITION, 2, 1 FROM "
      "INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA=SCHEMA_NAME() AND TABLE_NAME=N't2'"
      " ORDER BY 5, 6, 4";
  EXPECT_EQ(item0 + item1 + item2, q);
}

TEST(DateTimeTypeQuery, ExpressionsAndOtherStatements) {
  // An expression has no catalog column, so a constant row stands in for it and the item keeps its
  // number in the result.
  EXPECT_EQ("SELECT 'nodata_vkt', 'nodata_vkt', 0, 1, 0, 0 ORDER BY 5, 6, 4",
            Query("SELECT COUNT(*) FROM t"));
  EXPECT_EQ("SELECT 'nodata_vkt', 'nodata_vkt', 0, 1, 0, 0 ORDER BY 5, 6, 4",
            Query("SELECT upper(a) FROM t"));
  EXPECT_EQ("SELECT 'nodata_vkt', 'nodata_vkt', 0, 1, 0, 0 ORDER BY 5, 6, 4",
            Query("SELECT 1 + a FROM t"));
  // A statement that is not a SELECT needs no lookup and gives an empty query.
  EXPECT_EQ("", Query("INSERT INTO t VALUES (1)"));
  EXPECT_EQ("", Query("UPDATE t SET a = 1"));
}

TEST(DateTimeTypeQuery, AliasesDistinctTopAndJoins) {
  // "AS" before a table alias, TOP with PERCENT, a joined table.
  const std::string q = Query("SELECT DISTINCT TOP 10 PERCENT x.d FROM t AS x JOIN u ON u.k = x.k");
  // DISTINCT, TOP 10 and PERCENT have to be skipped before the first item. The alias x leads to
  // table t, and since the item is qualified, the joined table u must not be searched.
  EXPECT_NE(std::string::npos, q.find("COLUMN_NAME=N'd' AND TABLE_SCHEMA=SCHEMA_NAME() AND TABLE_NAME=N't'"))
      << q;
  EXPECT_EQ(std::string::npos, q.find("TABLE_NAME=N'u'")) << q;
}

TEST(DateTimeTypeQuery, NamesTravelAsLiterals) {
  // A hostile bracketed name is undone and its quote doubled inside N'...'.
  const std::string q = Query("SELECT [x'); DROP TABLE t; --], [a]]b] FROM [we]]ird]");
  // The apostrophe after x has to be doubled, or the literal would end there and the rest of the
  // name would run as SQL. Inside brackets ]] stands for one ], so [a]]b] is looked up as a]b.
  EXPECT_NE(std::string::npos, q.find("COLUMN_NAME=N'x''); DROP TABLE t; --'")) << q;
  EXPECT_NE(std::string::npos, q.find("COLUMN_NAME=N'a]b'")) << q;
  EXPECT_NE(std::string::npos, q.find("TABLE_NAME=N'we]ird'")) << q;
}

// An "@" in out stands for today's date, which the test fills in when it runs.
struct UnwrapCase {
  const char* in;
  bool timestampsAsText;
  const char* out;
};

// Today as yyyymmdd, the date a time escape takes.
std::string Today() {
  // Uses local time, so the date changes at local midnight.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", &local);
  return text;
}

TEST_F(DescribeText, UnwrapTimeAndTimestampEscapes) {
  ServerIs(10, true, true);
  // The flag governs only timestamp escapes; valid time escapes are rewritten either way. The
  // literal replaces the escape between two blanks, so it cannot run into its neighbours. Blanks
  // inside the quotes are dropped, as is a point without digits. 2023-02-29 is no date, hour 24
  // and minute 61 are out of range, and 2024-2-3 lacks its padding zeros, so these escapes stay as
  // they are.
  const UnwrapCase cases[] = {
      // A time is a timestamp of the current date (@ stands for it).
      {"select {t '10:00:00'}", false, "select  '@ 10:00:00' "},
      {"select {ts '2024-01-05 10:00:00'}", false, "select {ts '2024-01-05 10:00:00'}"},
      // Written in the unseparated form every language reads alike, the
      // fraction digits as given.
      {"select {ts '2024-01-05 10:00:00'}", true, "select  '20240105 10:00:00' "},
      {"select {ts ' 2024-02-29  23:59:59.1234567 '}", true, "select  '20240229 23:59:59.1234567' "},
      {"select {ts '2024-01-05 10:00:00.'}", true, "select  '20240105 10:00:00' "},
      // An escape that is no value of its fixed form stays the escape it is.
      {"select {ts '2023-02-29 10:00:00'}, {ts '2024-01-05 24:00:00'}", true,
       "select {ts '2023-02-29 10:00:00'}, {ts '2024-01-05 24:00:00'}"},
      {"select {ts '2024-01-05'}, {ts '05/01/2024 10:00:00'}", true,
       "select {ts '2024-01-05'}, {ts '05/01/2024 10:00:00'}"},
      {"select {ts '2024-2-3 10:20:30'}, {ts '2024-02-03 10:20'}", true,
       "select {ts '2024-2-3 10:20:30'}, {ts '2024-02-03 10:20'}"},
      {"select {t ' 10:00:00 '}, {t '10:00'}, {t '10:61:00'}", false,
       "select  '@ 10:00:00' , {t '10:00'}, {t '10:61:00'}"},
      {"select {d '2024-01-05'}, { T '01:02:03' } x", true, "select {d '2024-01-05'},  '@ 01:02:03'  x"},
      {"select '{t ''x''}', {t N'10:00'}, {t '1' '2'}", true, "select '{t ''x''}', {t N'10:00'}, {t '1' '2'}"},
      {"-- {t '1'}\nselect 1", true, "-- {t '1'}\nselect 1"},
      // Strings after a bracketed name with an apostrophe, and escapes inside
      // bracketed names, quoted names and nested comments, are text.
      {"insert into t (id, [it's], s) values (1, 'x{t ', '}')", true,
       "insert into t (id, [it's], s) values (1, 'x{t ', '}')"},
      {"select [a]]{t '10:00:00'}], \"{t '10:00:00'}\" /* /* {t '10:00:00'} */ {t '10:00:00'} */", true,
       "select [a]]{t '10:00:00'}], \"{t '10:00:00'}\" /* /* {t '10:00:00'} */ {t '10:00:00'} */"},
  };
  // Taken once before the loop, to be compared with the date after each conversion.
  const std::string today = Today();
  for (const auto& c : cases) {
    Conn()->timestampEscapesAsText = c.timestampsAsText ? 1 : 0;
    const std::u16string text = U(c.in);
    // The pointer is both input and output, hence the cast; the text behind it is checked to be
    // unchanged below.
    SQLWCHAR* p = const_cast<SQLWCHAR*>(reinterpret_cast<const SQLWCHAR*>(text.data()));
    int32_t length = int32_t(text.size());
    ASSERT_EQ(0, UnwrapDateTimeEscapes(Stmt(), &p, &length)) << c.in;
    const std::string out = N(std::u16string(reinterpret_cast<const char16_t*>(p), size_t(length)));
    // The application's text is never written; a changed one is new.
    EXPECT_EQ(c.in, N(text)) << c.in;
    // A rewritten text is a separate block that the caller has to release with free. If the
    // pointer still leads to the input, the string owns it and it must not be freed.
    if (p != reinterpret_cast<const SQLWCHAR*>(text.data())) std::free(p);
    std::string want = c.out;
    // The search starts again from the front each time; it ends because the inserted date holds
    // only digits.
    for (size_t at = want.find('@'); at != std::string::npos; at = want.find('@'))
      want.replace(at, 1, today);
    // If midnight passed during the conversion, either date could be in the output, so the
    // comparison is skipped.
    if (Today() == today) {
      EXPECT_EQ(want, out) << c.in;
    }
  }
}

TEST_F(DescribeText, UnwrapChangesNothingWithNoScan) {
  ServerIs(10, true, true);
  // Both escapes below are valid and would be rewritten with this setting, so only the no-scan
  // attribute can keep them.
  Conn()->timestampEscapesAsText = 1;
  SetStmtAttr(Stmt(), SQL_ATTR_NOSCAN, SQL_NOSCAN_ON);
  const std::u16string text = U("select {t '10:00:00'}, {ts '2024-01-05 10:00:00'}");
  SQLWCHAR* p = const_cast<SQLWCHAR*>(reinterpret_cast<const SQLWCHAR*>(text.data()));
  int32_t length = int32_t(text.size());
  ASSERT_EQ(0, UnwrapDateTimeEscapes(Stmt(), &p, &length));
  // The same pointer proves that no new text was made, so there is nothing to free here.
  EXPECT_EQ(reinterpret_cast<const SQLWCHAR*>(text.data()), p);
  EXPECT_EQ(int32_t(text.size()), length);
}

}  // namespace
