// The statement rewrites through the mapper's exports: date/time describe
// answers from catalog lookups, the order of those lookups against the
// statement's own execution (the stand-in allows one active result per
// connection), time escapes, large-numeric emulation, and the untouched
// pass-through with every option off.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>
#include <vector>

#include "mapper_dm.h"
#include "standin/standin_script_api.h"
#include "windows/mapper/mapper.h"
#include "windows/mapper/sql/analyser.h"

namespace {

const wchar_t kLookupHead[] =
    L"SELECT DATA_TYPE,DATETIME_PRECISION FROM INFORMATION_SCHEMA.COLUMNS WHERE COLUMN_NAME=N'";

std::wstring lookupOf(const std::wstring& column, const std::wstring& table) {
  return kLookupHead + column + L"' AND ((TABLE_SCHEMA=SCHEMA_NAME() AND TABLE_NAME=N'" + table + L"'))";
}

// A time escape becomes a timestamp of the day it runs (yyyymmdd, local).
std::wstring dayText(std::time_t when) {
  std::tm local{};
  localtime_s(&local, &when);
  wchar_t day[16] = {};
  std::wcsftime(day, 16, L"%Y%m%d", &local);
  return day;
}

// `pattern` with every "<today>" replaced by `day`.
std::wstring onDay(std::wstring pattern, const std::wstring& day) {
  const std::wstring mark = L"<today>";
  for (std::size_t at = pattern.find(mark); at != std::wstring::npos; at = pattern.find(mark, at + day.size()))
    pattern.replace(at, mark.size(), day);
  return pattern;
}

// The text sent matches `pattern` on the day before or after the call (a
// run across midnight takes either).
::testing::AssertionResult sentOnDay(const std::wstring& pattern, std::time_t before, const std::wstring& got) {
  const std::wstring first = onDay(pattern, dayText(before));
  if (got == first || got == onDay(pattern, dayText(std::time(nullptr)))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected the text\n" << std::string(first.begin(), first.end())
                                       << "\nsent\n" << std::string(got.begin(), got.end());
}

class MapperRewrite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dm.load()) << "LoadLibraryW of the mapper failed: " << dm.loadError;
    ASSERT_TRUE(standin.bind()) << "the stand-in SQLSRV32.DLL is not loaded";
    HMODULE m = GetModuleHandleW(L"SQLSRV32.DLL");
    addScript = reinterpret_cast<StandinAddScript>(reinterpret_cast<void*>(GetProcAddress(m, "standinAddScript")));
    lastText = reinterpret_cast<StandinLastText>(reinterpret_cast<void*>(GetProcAddress(m, "standinLastText")));
    callTotal = reinterpret_cast<StandinCallTotal>(reinterpret_cast<void*>(GetProcAddress(m, "standinCallTotal")));
    callAt = reinterpret_cast<StandinCallAt>(reinterpret_cast<void*>(GetProcAddress(m, "standinCallAt")));
    ASSERT_TRUE(addScript && lastText && callTotal && callAt);
    standin.reset();
    ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env));
    ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc));
    ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt));
    // The wrapper is the mapper's own record: the options are set on it
    // as the connect path would.
    connection()->server2008 = 1;
    options() = MapperOptions();
    options().sendTimestampEscapeAsString = 0;
  }
  HdbcTable* connection() { return static_cast<HdbcTable*>(dbc); }
  MapperOptions& options() { return connection()->options; }

  // One result column d (or the given ones) for sql, and the lookup of d in
  // t answering type and precision (null type: no row).
  void scriptColumn(const std::wstring& sql, short type, unsigned long long size, const wchar_t* dataType,
                    const wchar_t* precision, const wchar_t* column = L"d") {
    StandinScript s{};
    s.sql = sql.c_str();
    s.columns = 1;
    s.column[0] = {column, type, size, 0, 1};
    addScript(&s);
    std::wstring lookup = lookupOf(column, L"t");
    StandinScript l{};
    l.sql = lookup.c_str();
    l.columns = 2;
    l.column[0] = {L"DATA_TYPE", SQL_WVARCHAR, 128, 0, 1};
    l.column[1] = {L"DATETIME_PRECISION", SQL_SMALLINT, 5, 0, 1};
    if (dataType) {
      l.rows = 1;
      l.cell[0][0] = dataType;
      l.cell[0][1] = precision;
    }
    addScript(&l);
  }
  SQLRETURN exec(const std::wstring& sql, SQLHANDLE on = nullptr) {
    return dm.SQLExecDirectW(on ? on : stmt, const_cast<SQLWCHAR*>(reinterpret_cast<const SQLWCHAR*>(sql.c_str())),
                             SQL_NTS);
  }
  SQLRETURN prepare(const std::wstring& sql) {
    return dm.SQLPrepareW(stmt, const_cast<SQLWCHAR*>(reinterpret_cast<const SQLWCHAR*>(sql.c_str())), SQL_NTS);
  }
  struct Described {
    SQLRETURN rc;
    std::wstring name;
    SQLSMALLINT nameLength, type, digits;
    SQLULEN size;
  };
  Described describe(SQLUSMALLINT col, SQLSMALLINT nameRoom = 64) {
    Described d{};
    SQLWCHAR name[64] = {};
    d.rc = dm.SQLDescribeColW(stmt, col, name, nameRoom, &d.nameLength, &d.type, &d.size, &d.digits, nullptr);
    d.name = reinterpret_cast<const wchar_t*>(name);
    return d;
  }
  SQLLEN numericAttribute(SQLUSMALLINT col, SQLUSMALLINT field) {
    SQLLEN v = -12345;
    EXPECT_EQ(SQL_SUCCESS, dm.SQLColAttributeW(stmt, col, field, nullptr, 0, nullptr, &v)) << field;
    return v;
  }
  std::wstring state(SQLHANDLE h, SQLSMALLINT type = SQL_HANDLE_STMT) {
    SQLWCHAR s[6] = {}, text[512];
    SQLINTEGER native = 0;
    SQLSMALLINT n = 0;
    if (dm.SQLGetDiagRecW(type, h, 1, s, &native, text, 512, &n) != SQL_SUCCESS) return L"";
    return reinterpret_cast<const wchar_t*>(s);
  }
  // The texts of the stand-in's SQLExecDirectW calls in order.
  std::vector<std::wstring> executed(int from = 0) {
    std::vector<std::wstring> out;
    StandinCall c{};
    for (int i = from; callAt(i, &c); ++i)
      if (std::strcmp(c.function, "SQLExecDirectW") == 0) out.emplace_back(c.text);
    return out;
  }

  // The lookup of column in table answering one row of type and precision.
  void scriptLookup(const wchar_t* column, const wchar_t* table, const wchar_t* dataType, const wchar_t* precision) {
    std::wstring lookup = lookupOf(column, table);
    StandinScript l{};
    l.sql = lookup.c_str();
    l.columns = 2;
    l.column[0] = {L"DATA_TYPE", SQL_WVARCHAR, 128, 0, 1};
    l.column[1] = {L"DATETIME_PRECISION", SQL_SMALLINT, 5, 0, 1};
    l.rows = 1;
    l.cell[0][0] = dataType;
    l.cell[0][1] = precision;
    addScript(&l);
  }
  // The whole text the platform's last call of function received.
  std::wstring sentText(const char* function) {
    std::vector<wchar_t> text(4096);
    long long n = lastText(function, text.data(), static_cast<long long>(text.size()));
    return n < 0 ? L"<none>" : std::wstring(text.data());
  }

  MapperDm dm;
  StandinControl standin;
  StandinAddScript addScript = nullptr;
  StandinLastText lastText = nullptr;
  StandinCallTotal callTotal = nullptr;
  StandinCallAt callAt = nullptr;
  SQLHANDLE env = nullptr, dbc = nullptr, stmt = nullptr;
};

// ---- describe ----

TEST_F(MapperRewrite, DescribeAnswersByKindAndOptions) {
  struct Case {
    const wchar_t* dataType;
    const wchar_t* precision;
    unsigned long long platformSize;
    int ft, fz;
    SQLSMALLINT type;
    SQLULEN size;
    SQLSMALLINT digits;
  } cases[] = {
      {L"time", L"0", 8, 0, 0, SQL_TYPE_TIMESTAMP, 19, 0},
      {L"time", L"0", 8, 1, 0, SQL_TYPE_TIME, 8, 0},
      {L"time", L"7", 16, 0, 0, SQL_TYPE_TIMESTAMP, 27, 7},
      {L"time", L"7", 16, 1, 0, SQL_TYPE_TIME, 16, 7},
      {L"date", L"0", 10, 0, 0, SQL_TYPE_DATE, 10, 0},
      {L"datetime2", L"3", 23, 0, 0, SQL_TYPE_TIMESTAMP, 23, 3},
      {L"datetimeoffset", L"3", 30, 0, 0, SQL_WVARCHAR, 30, 0},  // the platform's answer stays
      {L"datetimeoffset", L"3", 30, 0, 1, SQL_TYPE_TIMESTAMP, 23, 3},
      {L"datetime", L"3", 23, 0, 0, SQL_WVARCHAR, 23, 0},  // not a 2008 type
      {nullptr, nullptr, 10, 0, 0, SQL_WVARCHAR, 10, 0},   // no catalog row
  };
  for (const Case& c : cases) {
    options().fetchTWFVudTime = c.ft;
    options().fetchTSWTZasTimestamp = c.fz;
    scriptColumn(L"SELECT d FROM t", SQL_WVARCHAR, c.platformSize, c.dataType, c.precision);
    ASSERT_EQ(SQL_SUCCESS, exec(L"SELECT d FROM t"));
    Described d = describe(1);
    EXPECT_EQ(SQL_SUCCESS, d.rc);
    EXPECT_EQ(c.type, d.type) << (c.dataType ? c.dataType : L"-") << c.precision << c.ft << c.fz;
    EXPECT_EQ(c.size, d.size) << (c.dataType ? c.dataType : L"-") << c.precision << c.ft << c.fz;
    EXPECT_EQ(c.digits, d.digits) << (c.dataType ? c.dataType : L"-") << c.precision << c.ft << c.fz;
    EXPECT_EQ(L"d", d.name);
    dm.SQLFreeStmt(stmt, SQL_CLOSE);
  }
}

TEST_F(MapperRewrite, ColumnAttributesAndDescriptorFields) {
  scriptColumn(L"SELECT d FROM t", SQL_WVARCHAR, 30, L"datetimeoffset", L"3");
  ASSERT_EQ(SQL_SUCCESS, exec(L"SELECT d FROM t"));
  EXPECT_EQ(60, numericAttribute(1, SQL_DESC_OCTET_LENGTH));
  EXPECT_EQ(SQL_WVARCHAR, numericAttribute(1, SQL_DESC_CONCISE_TYPE));
  EXPECT_EQ(30, numericAttribute(1, SQL_COLUMN_LENGTH));
  SQLWCHAR text[16] = {};
  SQLSMALLINT length = 0;
  EXPECT_EQ(SQL_SUCCESS, dm.SQLColAttributeW(stmt, 1, SQL_DESC_LITERAL_PREFIX, text, sizeof text, &length, nullptr));
  EXPECT_EQ(std::wstring(L"'"), reinterpret_cast<const wchar_t*>(text));
  EXPECT_EQ(2, length);
  dm.SQLFreeStmt(stmt, SQL_CLOSE);

  scriptColumn(L"SELECT d FROM t", SQL_WVARCHAR, 10, L"date", L"0");
  ASSERT_EQ(SQL_SUCCESS, exec(L"SELECT d FROM t"));
  EXPECT_EQ(6, numericAttribute(1, SQL_COLUMN_LENGTH));
  EXPECT_EQ(0, numericAttribute(1, SQL_DESC_OCTET_LENGTH));
  EXPECT_EQ(SQL_DATETIME, numericAttribute(1, SQL_DESC_TYPE));
  EXPECT_EQ(SQL_CODE_DATE, numericAttribute(1, SQL_DESC_DATETIME_INTERVAL_CODE));
  // Through the row descriptor: each field at its own width.
  SQLHDESC ird = nullptr;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetStmtAttrW(stmt, SQL_ATTR_IMP_ROW_DESC, &ird, 0, nullptr));
  unsigned char raw[16];
  std::memset(raw, 0xAB, sizeof raw);
  SQLINTEGER got = 0;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetDescFieldW(ird, 1, SQL_DESC_CONCISE_TYPE, raw, sizeof raw, &got));
  EXPECT_EQ(2, got);
  EXPECT_EQ(SQL_TYPE_DATE, *reinterpret_cast<SQLSMALLINT*>(raw));
  EXPECT_EQ(0xAB, raw[2]);
  std::memset(raw, 0xAB, sizeof raw);
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetDescFieldW(ird, 1, SQL_DESC_LENGTH, raw, sizeof raw, &got));
  EXPECT_EQ(static_cast<SQLINTEGER>(sizeof(SQLULEN)), got);
  EXPECT_EQ(0u, *reinterpret_cast<SQLULEN*>(raw));
  SQLSMALLINT type = 0, subtype = 0, precision = 0, scale = 0;
  SQLLEN octets = -1;
  ASSERT_EQ(SQL_SUCCESS,
            dm.SQLGetDescRecW(ird, 1, nullptr, 0, nullptr, &type, &subtype, &octets, &precision, &scale, nullptr));
  EXPECT_EQ(SQL_DATETIME, type);
  EXPECT_EQ(SQL_CODE_DATE, subtype);
  EXPECT_EQ(0, octets);
  EXPECT_EQ(10, precision);
  dm.SQLFreeStmt(stmt, SQL_CLOSE);

  // A type name cut to a 6-byte buffer: "da", the full 18 bytes and 01004.
  scriptColumn(L"SELECT d FROM t", SQL_WVARCHAR, 23, L"datetime2", L"3");
  ASSERT_EQ(SQL_SUCCESS, exec(L"SELECT d FROM t"));
  std::memset(text, 0, sizeof text);
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, dm.SQLColAttributeW(stmt, 1, SQL_DESC_TYPE_NAME, text, 6, &length, nullptr));
  EXPECT_EQ(std::wstring(L"da"), reinterpret_cast<const wchar_t*>(text));
  EXPECT_EQ(18, length);
  EXPECT_EQ(L"01004", state(stmt));
}

TEST_F(MapperRewrite, OtherColumnsKeepThePlatformAnswer) {
  scriptColumn(L"SELECT d FROM t", SQL_VARCHAR, 20, L"varchar", L"");
  ASSERT_EQ(SQL_SUCCESS, exec(L"SELECT d FROM t"));
  Described d = describe(1);
  EXPECT_EQ(SQL_VARCHAR, d.type);
  EXPECT_EQ(20u, d.size);
  EXPECT_EQ(SQL_VARCHAR, numericAttribute(1, SQL_DESC_CONCISE_TYPE));
  dm.SQLFreeStmt(stmt, SQL_CLOSE);
  // A failing lookup leaves the platform's description, and its error
  // never reaches the application.
  StandinScript fail{};
  std::wstring lookup = lookupOf(L"e", L"t");
  fail.sql = lookup.c_str();
  fail.errorState = L"42S02";
  fail.errorText = L"no such view";
  addScript(&fail);
  StandinScript main{};
  main.sql = L"SELECT e FROM t";
  main.columns = 1;
  main.column[0] = {L"e", SQL_WVARCHAR, 16, 0, 1};
  addScript(&main);
  ASSERT_EQ(SQL_SUCCESS, exec(L"SELECT e FROM t"));
  d = describe(1);
  EXPECT_EQ(SQL_SUCCESS, d.rc);
  EXPECT_EQ(SQL_WVARCHAR, d.type);
  EXPECT_EQ(16u, d.size);
  EXPECT_EQ(L"", state(stmt));
}

TEST_F(MapperRewrite, StarIsExpandedByDescribingAnEmptyResult) {
  StandinScript star{};
  star.sql = L"SELECT * FROM t WHERE 0=1";
  star.columns = 2;
  star.column[0] = {L"a", SQL_INTEGER, 10, 0, 1};
  star.column[1] = {L"d", SQL_WVARCHAR, 10, 0, 1};
  addScript(&star);
  StandinScript main = star;
  main.sql = L"SELECT * FROM t";
  addScript(&main);
  scriptColumn(L"unused", SQL_INTEGER, 1, L"date", L"0");  // the lookup of d in t
  ASSERT_EQ(SQL_SUCCESS, exec(L"SELECT * FROM t"));
  EXPECT_EQ(SQL_TYPE_DATE, describe(2).type);
  EXPECT_EQ(SQL_INTEGER, describe(1).type);
  std::vector<std::wstring> texts = executed();
  ASSERT_EQ(4u, texts.size());
  EXPECT_EQ(L"SELECT * FROM t WHERE 0=1", texts[0]);
  EXPECT_EQ(lookupOf(L"a", L"t"), texts[1]);
  EXPECT_EQ(lookupOf(L"d", L"t"), texts[2]);
  EXPECT_EQ(L"SELECT * FROM t", texts[3]);
}

// Statement shapes the analyser reads by table: stars among other items,
// joins, derived tables, three-part names and nested comments. Where it
// cannot place a column, the platform's own answer stands and nothing is
// looked up.
TEST_F(MapperRewrite, StatementShapesThroughTheExports) {
  const std::wstring other = L"SELECT DATA_TYPE,DATETIME_PRECISION FROM [other].INFORMATION_SCHEMA.COLUMNS WHERE "
                             L"COLUMN_NAME=N'd' AND ((TABLE_SCHEMA=N'dbo' AND TABLE_NAME=N't'))";
  struct Case {
    const wchar_t* sql;
    std::vector<std::wstring> columns;  // platform: all SQL_WVARCHAR of 10
    std::wstring lookup;                // the one lookup expected, or none
    const wchar_t* dataType;
    SQLUSMALLINT describeColumn;
    SQLSMALLINT type;
  } cases[] = {
      {L"SELECT *, d FROM t", {L"a", L"n", L"d", L"d"}, L"", nullptr, 2, SQL_WVARCHAR},
      {L"SELECT *, d FROM t", {L"a", L"n", L"d", L"d"}, L"", nullptr, 4, SQL_WVARCHAR},
      {L"SELECT q.y FROM (SELECT d AS x, e AS y FROM t) q", {L"y"}, lookupOf(L"e", L"t"), L"date", 1, SQL_TYPE_DATE},
      {L"SELECT u.d FROM t JOIN u ON t.a = u.id ORDER BY t.a, u.id", {L"d"}, lookupOf(L"d", L"u"), L"date", 1,
       SQL_TYPE_DATE},
      {L"SELECT d FROM other.dbo.t", {L"d"}, other, L"date", 1, SQL_TYPE_DATE},
      {L"SELECT d /* a /* b */ FROM u */ FROM t", {L"d"}, lookupOf(L"d", L"t"), L"date", 1, SQL_TYPE_DATE},
      {L"SELECT d FROM t UNION SELECT d FROM u", {L"d"}, L"", nullptr, 1, SQL_WVARCHAR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    standin.reset();
    StandinScript main{};
    main.sql = c.sql;
    main.columns = static_cast<int>(c.columns.size());
    for (int i = 0; i < main.columns; ++i) main.column[i] = {c.columns[i].c_str(), SQL_WVARCHAR, 10, 0, 1};
    addScript(&main);
    if (!c.lookup.empty()) {
      StandinScript l{};
      l.sql = c.lookup.c_str();
      l.columns = 2;
      l.column[0] = {L"DATA_TYPE", SQL_WVARCHAR, 128, 0, 1};
      l.column[1] = {L"DATETIME_PRECISION", SQL_SMALLINT, 5, 0, 1};
      l.rows = 1;
      l.cell[0][0] = c.dataType;
      l.cell[0][1] = L"0";
      addScript(&l);
    }
    ASSERT_EQ(SQL_SUCCESS, exec(c.sql));
    EXPECT_EQ(c.type, describe(c.describeColumn).type);
    std::vector<std::wstring> texts = executed();
    std::vector<std::wstring> expected;
    if (!c.lookup.empty()) expected.push_back(c.lookup);
    expected.push_back(c.sql);
    EXPECT_EQ(expected, texts);
    dm.SQLFreeStmt(stmt, SQL_CLOSE);
  }
}

// A derived table's alias may list its column names, which name the inner
// items by position: x.d below is the inner e, a time(7) column, and is
// looked up as e. A position the inner list cannot place keeps the
// platform's answer, and the list names no table of its own.
TEST_F(MapperRewrite, DerivedTableColumnListsNameTheInnerItemsByPosition) {
  struct Answer {
    SQLSMALLINT type;
    SQLULEN size;
  };
  const Answer time7{SQL_TYPE_TIMESTAMP, 27}, date{SQL_TYPE_DATE, 10}, text{SQL_WVARCHAR, 16};
  struct Case {
    const wchar_t* sql;
    std::vector<std::wstring> lookups;  // in order
    std::vector<Answer> columns;
  } cases[] = {
      {L"SELECT x.d FROM (SELECT e, d FROM u) AS x(d, e)", {lookupOf(L"e", L"u")}, {time7}},
      {L"SELECT d, e FROM (SELECT e, d FROM u) x (d, e)", {lookupOf(L"e", L"u"), lookupOf(L"d", L"u")}, {time7, date}},
      {L"SELECT * FROM (SELECT e, d FROM u) AS x(d, e)", {lookupOf(L"e", L"u"), lookupOf(L"d", L"u")}, {time7, date}},
      {L"SELECT x.[d] FROM (SELECT e AS d, d AS e FROM u) AS x(\"e\", [d])", {lookupOf(L"d", L"u")}, {date}},
      {L"SELECT q.y FROM (SELECT y FROM (SELECT e, d FROM u) AS i(y, z)) AS q", {lookupOf(L"e", L"u")}, {time7}},
      {L"SELECT x.d FROM (SELECT *, e FROM u) AS x(a, b, c, d)", {}, {text}},
      {L"SELECT u.d FROM t, (SELECT a FROM t) AS x(u)", {}, {text}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    standin.reset();
    StandinScript main{};
    main.sql = c.sql;
    main.columns = static_cast<int>(c.columns.size());
    for (int i = 0; i < main.columns; ++i) main.column[i] = {i ? L"c2" : L"c1", SQL_WVARCHAR, 16, 0, 1};
    addScript(&main);
    scriptLookup(L"e", L"u", L"time", L"7");
    scriptLookup(L"d", L"u", L"date", L"0");
    ASSERT_EQ(SQL_SUCCESS, exec(c.sql));
    for (std::size_t i = 0; i < c.columns.size(); ++i) {
      Described d = describe(static_cast<SQLUSMALLINT>(i + 1));
      EXPECT_EQ(c.columns[i].type, d.type) << "column " << i + 1;
      EXPECT_EQ(c.columns[i].size, d.size) << "column " << i + 1;
    }
    std::vector<std::wstring> expected = c.lookups;
    expected.push_back(c.sql);
    EXPECT_EQ(expected, executed());
    dm.SQLFreeStmt(stmt, SQL_CLOSE);
  }
}

// A catalog call replaces the statement's result: its rewrite state is
// released, and describing answers as the platform does.
TEST_F(MapperRewrite, CatalogCallLeavesDescribingToThePlatform) {
  scriptColumn(L"SELECT d FROM t", SQL_WVARCHAR, 10, L"date", L"0");
  ASSERT_EQ(SQL_SUCCESS, exec(L"SELECT d FROM t"));
  EXPECT_EQ(SQL_TYPE_DATE, describe(1).type);
  ASSERT_EQ(SQL_SUCCESS, dm.SQLCloseCursor(stmt));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLTablesW(stmt, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0));
  auto* record = static_cast<HstmtTable*>(stmt);
  EXPECT_EQ(nullptr, record->analyser);
  EXPECT_EQ(nullptr, record->savedText);
  EXPECT_EQ(0, record->columnInfoCount);
  int before = callTotal();
  Described d = describe(1);
  using Describe = SQLRETURN(SQL_API*)(SQLHSTMT, SQLUSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*, SQLSMALLINT*,
                                       SQLULEN*, SQLSMALLINT*, SQLSMALLINT*);
  auto platform = reinterpret_cast<Describe>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"SQLSRV32.DLL"), "SQLDescribeColW")));
  ASSERT_NE(nullptr, platform);
  SQLSMALLINT type = 0, digits = 0;
  SQLULEN size = 0;
  ASSERT_EQ(SQL_SUCCESS, platform(record->real, 1, nullptr, 0, nullptr, &type, &size, &digits, nullptr));
  EXPECT_EQ(SQL_SUCCESS, d.rc);
  EXPECT_EQ(type, d.type);
  EXPECT_EQ(size, d.size);
  EXPECT_EQ(digits, d.digits);
  EXPECT_TRUE(executed(before).empty());
}

// The row descriptor's record of each date/time kind, by option, and of a
// column that is none.
TEST_F(MapperRewrite, DescriptorRecordsOfEveryKind) {
  struct Case {
    const wchar_t* dataType;
    const wchar_t* precision;
    unsigned long long platformSize;
    int ft, fz;
    SQLSMALLINT type, subtype;
    SQLLEN length;
    SQLSMALLINT digits, scale;
  } cases[] = {
      {L"time", L"7", 16, 1, 0, SQL_DATETIME, SQL_CODE_TIME, 0, 16, 7},
      {L"time", L"7", 16, 0, 0, SQL_DATETIME, SQL_CODE_TIMESTAMP, 0, 27, 7},
      {L"time", L"0", 8, 0, 0, SQL_DATETIME, SQL_CODE_TIMESTAMP, 0, 19, 0},
      {L"datetime2", L"3", 23, 0, 0, SQL_DATETIME, SQL_CODE_TIMESTAMP, 0, 23, 3},
      {L"datetimeoffset", L"7", 34, 0, 1, SQL_DATETIME, SQL_CODE_TIMESTAMP, 0, 27, 7},
      {L"datetimeoffset", L"7", 34, 0, 0, SQL_WVARCHAR, 0, 34, 0, 0},
      {L"datetime", L"3", 23, 0, 0, SQL_WVARCHAR, 0, 46, 23, 0},  // the platform's record
  };
  SQLHDESC ird = nullptr;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetStmtAttrW(stmt, SQL_ATTR_IMP_ROW_DESC, &ird, 0, nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::wstring(c.dataType) + c.precision + L" ft " + std::to_wstring(c.ft) + L" fz " +
                 std::to_wstring(c.fz));
    options().fetchTWFVudTime = c.ft;
    options().fetchTSWTZasTimestamp = c.fz;
    scriptColumn(L"SELECT d FROM t", SQL_WVARCHAR, c.platformSize, c.dataType, c.precision);
    ASSERT_EQ(SQL_SUCCESS, exec(L"SELECT d FROM t"));
    SQLSMALLINT type = 0, subtype = -1, precision = -1, scale = -1;
    SQLLEN length = -1;
    ASSERT_EQ(SQL_SUCCESS,
              dm.SQLGetDescRecW(ird, 1, nullptr, 0, nullptr, &type, &subtype, &length, &precision, &scale, nullptr));
    EXPECT_EQ(c.type, type);
    if (c.type == SQL_DATETIME) {
      EXPECT_EQ(c.subtype, subtype);
    }
    EXPECT_EQ(c.length, length);
    if (c.type == SQL_DATETIME || c.ft || c.fz || std::wstring(c.dataType) == L"datetimeoffset") {
      EXPECT_EQ(c.digits, precision);
      EXPECT_EQ(c.scale, scale);
    }
    dm.SQLFreeStmt(stmt, SQL_CLOSE);
  }
}

// ---- order ----

TEST_F(MapperRewrite, LookupsRunBeforeTheStatementsOwnResult) {
  scriptColumn(L"SELECT d FROM t", SQL_WVARCHAR, 16, L"time", L"7");
  ASSERT_EQ(SQL_SUCCESS, exec(L"SELECT d FROM t"));
  std::vector<std::wstring> texts = executed();
  ASSERT_EQ(2u, texts.size());
  EXPECT_EQ(lookupOf(L"d", L"t"), texts[0]);
  EXPECT_EQ(L"SELECT d FROM t", texts[1]);
  // The result is pending now: any further query on the connection would
  // fail, and describing needs none.
  int before = callTotal();
  EXPECT_EQ(SQL_TYPE_TIMESTAMP, describe(1).type);
  EXPECT_TRUE(executed(before).empty());
  SQLHANDLE other = nullptr;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &other));
  EXPECT_EQ(SQL_ERROR, exec(L"SELECT 1", other));
  EXPECT_EQ(L"HY000", state(other));
  dm.SQLFreeHandle(SQL_HANDLE_STMT, other);
}

// The analyser keeps pointers into the text it read: after a direct
// execution without escapes that text is the statement's saved copy, and a
// column resolved again later still finds its table.
TEST_F(MapperRewrite, AnalysedTextOutlivesDirectExecution) {
  scriptColumn(L"SELECT d FROM t", SQL_WVARCHAR, 10, L"date", L"0");
  ASSERT_EQ(SQL_SUCCESS, exec(L"SELECT d FROM t"));
  auto* record = static_cast<HstmtTable*>(stmt);
  ASSERT_NE(nullptr, record->analyser);
  ASSERT_NE(nullptr, record->savedText);
  const ushort* analysed = record->analyser->text;
  EXPECT_TRUE(analysed >= record->savedText && analysed <= record->savedText + record->savedTextLength);
  ASSERT_EQ(1, record->columnInfoCount);
  record->columnInfos[0] = mapper::DateTimeColumnInfo{};
  record->columnInfos[0].unresolved = 1;
  dm.SQLCloseCursor(stmt);  // the lookup needs the connection free
  int before = callTotal();
  EXPECT_EQ(SQL_TYPE_DATE, describe(1).type);
  std::vector<std::wstring> texts = executed(before);
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ(lookupOf(L"d", L"t"), texts[0]);
}

TEST_F(MapperRewrite, PreparedStatementIsAnalysedOnDemandAndAtExecute) {
  scriptColumn(L"SELECT d FROM t", SQL_WVARCHAR, 8, L"time", L"0");
  ASSERT_EQ(SQL_SUCCESS, prepare(L"SELECT d FROM t"));
  EXPECT_TRUE(executed().empty());
  Described d = describe(1);
  EXPECT_EQ(SQL_TYPE_TIMESTAMP, d.type);
  EXPECT_EQ(19u, d.size);
  ASSERT_EQ(1u, executed().size());
  EXPECT_EQ(lookupOf(L"d", L"t"), executed()[0]);
  int before = callTotal();
  EXPECT_EQ(SQL_SUCCESS, dm.SQLExecute(stmt));
  EXPECT_TRUE(executed(before).empty());  // the records are kept
  EXPECT_EQ(SQL_TYPE_TIMESTAMP, describe(1).type);
  EXPECT_EQ(SQL_NO_DATA, dm.SQLMoreResults(stmt));
  // A new text is analysed again, before the platform executes it.
  ASSERT_EQ(SQL_SUCCESS, prepare(L"SELECT d FROM t"));
  before = callTotal();
  EXPECT_EQ(SQL_SUCCESS, dm.SQLExecute(stmt));
  int lookupAt = -1, executeAt = -1;
  StandinCall c{};
  for (int i = before; callAt(i, &c); ++i) {
    if (std::strcmp(c.function, "SQLExecDirectW") == 0 && c.text == lookupOf(L"d", L"t")) lookupAt = i;
    if (std::strcmp(c.function, "SQLExecute") == 0) executeAt = i;
  }
  ASSERT_GE(lookupAt, 0);
  EXPECT_LT(lookupAt, executeAt);
}

// A second prepare replaces the text the analyser read: its analysis goes
// with it. A fetch before any execution looks nothing up (the first text's
// records are gone), and describing analyses the new text.
TEST_F(MapperRewrite, SecondPrepareDropsTheFirstTextsAnalysis) {
  StandinScript first{};
  first.sql = L"SELECT a, b FROM t";
  first.columns = 2;
  first.column[0] = {L"a", SQL_WVARCHAR, 10, 0, 1};
  first.column[1] = {L"b", SQL_WVARCHAR, 10, 0, 1};
  addScript(&first);
  StandinScript second = first;
  second.sql = L"SELECT x, y FROM u";
  second.column[0].name = L"x";
  second.column[1].name = L"y";
  addScript(&second);
  scriptColumn(L"unused", SQL_INTEGER, 1, L"date", L"0", L"a");
  std::wstring lookupY = lookupOf(L"y", L"u");
  StandinScript y{};
  y.sql = lookupY.c_str();
  y.columns = 2;
  y.column[0] = {L"DATA_TYPE", SQL_WVARCHAR, 128, 0, 1};
  y.column[1] = {L"DATETIME_PRECISION", SQL_SMALLINT, 5, 0, 1};
  y.rows = 1;
  y.cell[0][0] = L"date";
  y.cell[0][1] = L"0";
  addScript(&y);

  ASSERT_EQ(SQL_SUCCESS, prepare(L"SELECT a, b FROM t"));
  EXPECT_EQ(SQL_TYPE_DATE, describe(1).type);  // resolves record 1 only
  ASSERT_EQ(SQL_SUCCESS, prepare(L"SELECT x, y FROM u"));
  EXPECT_EQ(nullptr, static_cast<HstmtTable*>(stmt)->analyser);
  SQL_DATE_STRUCT dates[2] = {};
  SQLLEN lengths[2] = {};
  for (SQLUSMALLINT c = 1; c <= 2; ++c)
    ASSERT_EQ(SQL_SUCCESS, dm.SQLBindCol(stmt, c, SQL_C_TYPE_DATE, &dates[c - 1], sizeof dates[0], &lengths[c - 1]));
  int before = callTotal();
  dm.SQLFetch(stmt);  // not executed: the platform refuses it
  EXPECT_TRUE(executed(before).empty());
  before = callTotal();
  EXPECT_EQ(SQL_TYPE_DATE, describe(2).type);
  std::vector<std::wstring> texts = executed(before);
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ(lookupY, texts[0]);
}

// The header fields copied after a statement's execution: the row counts
// are SQLLEN fields, read and answered at full width without touching the
// function code beside them.
TEST_F(MapperRewrite, CopiedStatementHeaderKeepsItsWidths) {
  standin.queueDiag(static_cast<HstmtTable*>(stmt)->real, L"01000", 1, L"[Stubvendr]note");
  standin.setNextResult("SQLExecDirectW", SQL_SUCCESS_WITH_INFO);
  ASSERT_EQ(SQL_SUCCESS_WITH_INFO, exec(L"SELECT 1"));
  struct Header {
    SQLSMALLINT field;
    long long expected;
    SQLSMALLINT width;
  } headers[] = {{SQL_DIAG_ROW_COUNT, 12, 8}, {SQL_DIAG_CURSOR_ROW_COUNT, 11, 8},
                 {SQL_DIAG_DYNAMIC_FUNCTION_CODE, 13, 4}, {SQL_DIAG_NUMBER, 1, 4}};
  for (const Header& h : headers) {
    long long wide = 0x7777777777777777LL;
    ASSERT_EQ(SQL_SUCCESS, dm.SQLGetDiagFieldW(SQL_HANDLE_STMT, stmt, 0, h.field, &wide, 8, nullptr));
    if (h.width == 8)
      EXPECT_EQ(h.expected, wide) << h.field;
    else
      EXPECT_EQ(h.expected, static_cast<SQLINTEGER>(wide & 0xffffffff)) << h.field;
  }
}

// A later result of a batch is not the text's first select: its columns
// take the platform's answers, and the next execution analyses again.
TEST_F(MapperRewrite, LaterResultsDropTheFirstSelectsRecords) {
  scriptColumn(L"SELECT d FROM t", SQL_WVARCHAR, 10, L"date", L"0");
  ASSERT_EQ(SQL_SUCCESS, prepare(L"SELECT d FROM t"));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLExecute(stmt));
  EXPECT_EQ(SQL_TYPE_DATE, describe(1).type);
  // A second result (the stand-in keeps the first one's columns).
  standin.setNextResult("SQLMoreResults", SQL_SUCCESS_WITH_INFO);
  ASSERT_EQ(SQL_SUCCESS_WITH_INFO, dm.SQLMoreResults(stmt));
  int before = callTotal();
  EXPECT_EQ(SQL_WVARCHAR, describe(1).type);
  EXPECT_EQ(SQL_WVARCHAR, numericAttribute(1, SQL_DESC_CONCISE_TYPE));
  EXPECT_TRUE(executed(before).empty());
  EXPECT_EQ(SQL_NO_DATA, dm.SQLMoreResults(stmt));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLExecute(stmt));
  EXPECT_EQ(SQL_TYPE_DATE, describe(1).type);
}

// With the large-numeric emulation on, a descriptor that refuses the name
// the mapper asks first still answers the caller's own field.
TEST_F(MapperRewrite, RefusedNamePreQueryLeavesTheCallersField) {
  options().reportDateTimeType = 0;
  options().supportNumericPrecisionGreaterThan38 = 1;
  SQLHDESC ard = nullptr;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetStmtAttrW(stmt, SQL_ATTR_APP_ROW_DESC, &ard, 0, nullptr));
  // A bound record, so the descriptor has one to answer for.
  char buffer[8] = {};
  SQLLEN indicator = 0;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLBindCol(stmt, 1, SQL_C_CHAR, buffer, sizeof buffer, &indicator));
  standin.setNextResult("SQLGetDescFieldW", SQL_ERROR);
  SQLSMALLINT type = -1;
  EXPECT_EQ(SQL_SUCCESS, dm.SQLGetDescFieldW(ard, 1, SQL_DESC_TYPE, &type, 0, nullptr));
  EXPECT_EQ(SQL_C_CHAR, type);
  EXPECT_EQ(2, standin.callCount("SQLGetDescFieldW"));
}

// ---- escapes ----

TEST_F(MapperRewrite, TimeEscapesByOptionAndServer) {
  struct Case {
    int sendAsString, server2008;
    const wchar_t* arrives;
  } cases[] = {
      {0, 1, L"SELECT  '<today> 10:11:12' , {ts '2010-01-02 03:04:05'}, {d '2010-01-02'}"},
      {1, 1, L"SELECT  '<today> 10:11:12' ,  '20100102 03:04:05' , {d '2010-01-02'}"},
      {0, 0, L"SELECT  '<today> 10:11:12' ,  '20100102 03:04:05' , {d '2010-01-02'}"},
  };
  for (const Case& c : cases) {
    options().sendTimestampEscapeAsString = c.sendAsString;
    connection()->server2008 = c.server2008;
    const std::time_t before = std::time(nullptr);
    EXPECT_EQ(SQL_SUCCESS, exec(L"SELECT {t '10:11:12'}, {ts '2010-01-02 03:04:05'}, {d '2010-01-02'}"));
    EXPECT_TRUE(sentOnDay(c.arrives, before, standin.last("SQLExecDirectW").text));
  }
}

// With SQL_NOSCAN_ON no escape changes, whichever its form: the long form
// is an escape like the brace form, and the platform is asked for the
// attribute for it too.
TEST_F(MapperRewrite, NoScanKeepsEitherEscapeForm) {
  struct Case {
    const wchar_t* sql;
    const wchar_t* scanned;  // sent with SQL_NOSCAN_OFF
  } cases[] = {
      {L"SELECT {t '10:11:12'}, 1", L"SELECT  '<today> 10:11:12' , 1"},
      {L"SELECT --(*vendor(Microsoft),product(ODBC) t '10:11:12' *)--, 1", L"SELECT  '<today> 10:11:12' , 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sql, c.sql + std::wcslen(c.sql)));
    ASSERT_EQ(SQL_SUCCESS, dm.SQLSetStmtAttrW(stmt, SQL_ATTR_NOSCAN, reinterpret_cast<SQLPOINTER>(SQL_NOSCAN_ON), 0));
    EXPECT_EQ(SQL_SUCCESS, exec(c.sql));
    EXPECT_EQ(std::wstring(c.sql), sentText("SQLExecDirectW"));
    dm.SQLFreeStmt(stmt, SQL_CLOSE);
    EXPECT_EQ(SQL_SUCCESS, prepare(c.sql));
    EXPECT_EQ(std::wstring(c.sql), sentText("SQLPrepareW"));
    dm.SQLFreeStmt(stmt, SQL_CLOSE);
    ASSERT_EQ(SQL_SUCCESS, dm.SQLSetStmtAttrW(stmt, SQL_ATTR_NOSCAN, reinterpret_cast<SQLPOINTER>(SQL_NOSCAN_OFF), 0));
    const std::time_t before = std::time(nullptr);
    EXPECT_EQ(SQL_SUCCESS, exec(c.sql));
    EXPECT_TRUE(sentOnDay(c.scanned, before, sentText("SQLExecDirectW")));
    dm.SQLFreeStmt(stmt, SQL_CLOSE);
  }
}

// With SQL_NOSCAN_ON the long form is a line comment to the server: the
// large-numeric emulation rewrites nothing inside it, whether the date/time
// rewrite took the text first or not.
TEST_F(MapperRewrite, NoScanLeavesANumberInsideALongFormComment) {
  options().supportNumericPrecisionGreaterThan38 = 1;
  const std::wstring sql =
      L"SELECT 1 --(*vendor(Microsoft),product(ODBC) fn abs(1) *)--, " + std::wstring(39, L'9') + L" FROM t";
  ASSERT_EQ(SQL_SUCCESS, dm.SQLSetStmtAttrW(stmt, SQL_ATTR_NOSCAN, reinterpret_cast<SQLPOINTER>(SQL_NOSCAN_ON), 0));
  for (int report : {0, 1}) {
    SCOPED_TRACE(report);
    options().reportDateTimeType = report;
    exec(sql);
    EXPECT_EQ(sql, sentText("SQLExecDirectW"));
    dm.SQLFreeStmt(stmt, SQL_CLOSE);
    prepare(sql);
    EXPECT_EQ(sql, sentText("SQLPrepareW"));
    dm.SQLFreeStmt(stmt, SQL_CLOSE);
  }
}

// Block comments nest as the server reads them: a quote inside one opens
// no string, so the escapes below sit inside a string literal or a quoted
// alias and reach the platform as written; after the comment an escape is
// rewritten.
TEST_F(MapperRewrite, EscapesAfterNestedCommentsAreReadAsTheServerReadsThem) {
  struct Case {
    const wchar_t* sql;
    const wchar_t* sent;  // null: as written
  } cases[] = {
      {L"/* /* */ ' */ SELECT 'x {t ''} y'", nullptr},
      {L"/* /* */ \" */ SELECT 1 AS \"{t '10:00:00'}\"", nullptr},
      {L"/* /* */ [ */ SELECT 1 AS [{t '10:00:00'}]", nullptr},
      {L"/* /* */ ' */ SELECT {t '10:00:00'} AS a, '{t ''1''}' -- {t '2'}",
       L"/* /* */ ' */ SELECT  '<today> 10:00:00'  AS a, '{t ''1''}' -- {t '2'}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::time_t before = std::time(nullptr);
    EXPECT_EQ(SQL_SUCCESS, exec(c.sql));
    EXPECT_TRUE(sentOnDay(c.sent ? c.sent : c.sql, before, sentText("SQLExecDirectW")));
    dm.SQLFreeStmt(stmt, SQL_CLOSE);
    before = std::time(nullptr);
    EXPECT_EQ(SQL_SUCCESS, prepare(c.sql));
    EXPECT_TRUE(sentOnDay(c.sent ? c.sent : c.sql, before, sentText("SQLPrepareW")));
  }
}

// ---- large numerics ----

TEST_F(MapperRewrite, LargeNumericLiteralsAreDescribedAsNumeric) {
  options().reportDateTimeType = 0;
  options().supportNumericPrecisionGreaterThan38 = 1;
  const std::wstring d39(39, L'9');
  const std::wstring sent = L"select '" + d39 + L".5 ' as Norvik_Numeric_Emulation1, x, '" + d39 +
                            L" ' as Norvik_Numeric_Emulation3 FROM t";
  StandinScript s{};
  s.sql = sent.c_str();
  s.columns = 3;
  s.column[0] = {L"Norvik_Numeric_Emulation1", SQL_VARCHAR, 41, 0, 0};
  s.column[1] = {L"x", SQL_INTEGER, 10, 0, 1};
  s.column[2] = {L"Norvik_Numeric_Emulation3", SQL_VARCHAR, 40, 0, 0};
  addScript(&s);
  ASSERT_EQ(SQL_SUCCESS, exec(L"SELECT " + d39 + L".5 AS big, x, " + d39 + L" FROM t"));
  EXPECT_EQ(sent, standin.last("SQLExecDirectW").text);
  Described d = describe(1);
  EXPECT_EQ(SQL_SUCCESS, d.rc);
  EXPECT_EQ(SQL_NUMERIC, d.type);
  EXPECT_EQ(40u, d.size);
  EXPECT_EQ(1, d.digits);
  EXPECT_EQ(L"big", d.name);
  EXPECT_EQ(3, d.nameLength);
  Described x = describe(2);
  EXPECT_EQ(SQL_INTEGER, x.type);
  EXPECT_EQ(L"x", x.name);
  Described noAlias = describe(3);
  EXPECT_EQ(SQL_NUMERIC, noAlias.type);
  EXPECT_EQ(39u, noAlias.size);
  EXPECT_EQ(L"", noAlias.name);
  EXPECT_EQ(0, noAlias.nameLength);
  // A short name buffer: the alias cut, its full length, 01004.
  Described cut = describe(1, 2);
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, cut.rc);
  EXPECT_EQ(L"b", cut.name);
  EXPECT_EQ(3, cut.nameLength);
  EXPECT_EQ(L"01004", state(stmt));
  // The concise type stays the platform's; the verbose one is numeric.
  EXPECT_EQ(SQL_VARCHAR, numericAttribute(1, SQL_DESC_CONCISE_TYPE));
  EXPECT_EQ(SQL_NUMERIC, numericAttribute(1, SQL_DESC_TYPE));
  EXPECT_EQ(40, numericAttribute(1, SQL_DESC_PRECISION));
  SQLHDESC ird = nullptr;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetStmtAttrW(stmt, SQL_ATTR_IMP_ROW_DESC, &ird, 0, nullptr));
  SQLWCHAR name[16] = {};
  SQLINTEGER bytes = 0;
  EXPECT_EQ(SQL_SUCCESS, dm.SQLGetDescFieldW(ird, 1, SQL_DESC_NAME, name, sizeof name, &bytes));
  EXPECT_EQ(std::wstring(L"big"), reinterpret_cast<const wchar_t*>(name));
  EXPECT_EQ(6, bytes);
  SQLSMALLINT scale = -1;
  EXPECT_EQ(SQL_SUCCESS, dm.SQLGetDescFieldW(ird, 1, SQL_DESC_SCALE, &scale, 0, nullptr));
  EXPECT_EQ(1, scale);
}

// Comments in the select list are read as the server reads them (nested,
// a line comment ended by its line end), and the text between items goes
// as written: no item is commented out and no string left open.
TEST_F(MapperRewrite, NumericEmulationKeepsCommentsAndTheTextBetweenItems) {
  options().reportDateTimeType = 0;
  options().supportNumericPrecisionGreaterThan38 = 1;
  const std::wstring d(39, L'4');
  const std::wstring lit = L"'" + d + L" ' as Norvik_Numeric_Emulation";
  struct Case {
    std::wstring sql, sent;  // sent empty: as written
  } cases[] = {
      {L"SELECT " + d + L" AS big,\n a, -- b,\n c\nFROM t", L"select " + lit + L"1,\n a, -- b,\n c\nFROM t"},
      {L"SELECT 'x' --, " + d + L"\n, y FROM t", L""},
      {L"SELECT a /* /* */ , " + d + L" */, " + d + L" FROM t", L"select a /* /* */ , " + d + L" */, " + lit + L"2 FROM t"},
      {L"SELECT a, 'it''s -- no comment', " + d + L" -- end", L"select a, 'it''s -- no comment', " + lit + L"3 -- end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::wstring sent = c.sent.empty() ? c.sql : c.sent;
    EXPECT_EQ(SQL_SUCCESS, exec(c.sql));
    EXPECT_EQ(sent, sentText("SQLExecDirectW"));
    dm.SQLFreeStmt(stmt, SQL_CLOSE);
    EXPECT_EQ(SQL_SUCCESS, prepare(c.sql));
    EXPECT_EQ(sent, sentText("SQLPrepareW"));
  }
}

// Every alias form the server reads names the emulated column, without its
// quotes: AS with a word, [..], ".." or '..', the same without AS, and
// "alias = number"; the platform receives the generated alias alone.
TEST_F(MapperRewrite, NumericEmulationReadsEveryAliasForm) {
  options().reportDateTimeType = 0;
  options().supportNumericPrecisionGreaterThan38 = 1;
  const std::wstring d(39, L'5');
  const std::wstring lit = L"'" + d + L" ' as Norvik_Numeric_Emulation";
  struct Case {
    std::wstring sql, sent, name;
    SQLUSMALLINT column;
  } cases[] = {
      {L"SELECT " + d + L" AS big FROM t", L"select " + lit + L"1 FROM t", L"big", 1},
      {L"SELECT " + d + L" AS [b g] FROM t", L"select " + lit + L"1 FROM t", L"b g", 1},
      {L"SELECT " + d + L" AS \"big\" FROM t", L"select " + lit + L"1 FROM t", L"big", 1},
      {L"SELECT " + d + L" AS 'big' FROM t", L"select " + lit + L"1 FROM t", L"big", 1},
      {L"SELECT " + d + L" big FROM t", L"select " + lit + L"1 FROM t", L"big", 1},
      {L"SELECT x, " + d + L" [big] FROM t", L"select x, " + lit + L"2 FROM t", L"big", 2},
      {L"SELECT " + d + L" \"b\"\"g\" FROM t", L"select " + lit + L"1 FROM t", L"b\"g", 1},
      {L"SELECT " + d + L" 'b''g' FROM t", L"select " + lit + L"1 FROM t", L"b'g", 1},
      {L"SELECT big = " + d + L" FROM t", L"select " + lit + L"1 FROM t", L"big", 1},
      {L"SELECT [big] = " + d + L", x FROM t", L"select '" + d + L"' as Norvik_Numeric_Emulation1, x FROM t", L"big", 1},
      {L"SELECT " + d + L" FROM t", L"select " + lit + L"1 FROM t", L"", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    StandinScript s{};
    s.sql = c.sent.c_str();
    s.columns = 2;
    const std::wstring generated = L"Norvik_Numeric_Emulation" + std::to_wstring(c.column);
    s.column[c.column - 1] = {generated.c_str(), SQL_VARCHAR, 40, 0, 0};
    s.column[2 - c.column] = {L"x", SQL_INTEGER, 10, 0, 1};
    addScript(&s);
    ASSERT_EQ(SQL_SUCCESS, exec(c.sql));
    EXPECT_EQ(c.sent, sentText("SQLExecDirectW"));
    Described got = describe(c.column);
    EXPECT_EQ(SQL_SUCCESS, got.rc);
    EXPECT_EQ(SQL_NUMERIC, got.type);
    EXPECT_EQ(39u, got.size);
    EXPECT_EQ(c.name, got.name);
    dm.SQLFreeStmt(stmt, SQL_CLOSE);
  }
}

TEST_F(MapperRewrite, NumPrecRadixWhenThePlatformFails) {
  StandinScript s{};
  s.sql = L"SELECT r FROM t";
  s.columns = 1;
  s.column[0] = {L"r", SQL_REAL, 7, 0, 1};
  addScript(&s);
  ASSERT_EQ(SQL_SUCCESS, exec(L"SELECT r FROM t"));
  SQLHDESC ird = nullptr;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLGetStmtAttrW(stmt, SQL_ATTR_IMP_ROW_DESC, &ird, 0, nullptr));
  standin.setNextResult("SQLGetDescFieldW", SQL_ERROR);
  SQLINTEGER radix = -1, length = 0;
  EXPECT_EQ(SQL_SUCCESS, dm.SQLGetDescFieldW(ird, 1, SQL_DESC_NUM_PREC_RADIX, &radix, 0, &length));
  EXPECT_EQ(2, radix);
  EXPECT_EQ(4, length);
}

// ---- pass-through ----

TEST_F(MapperRewrite, EveryOptionOffPassesEachCallUnchanged) {
  options().reportDateTimeType = 0;
  options().supportNumericPrecisionGreaterThan38 = 0;
  const std::wstring text = L"SELECT N'\u03A9\u65E5\u672C\U0001F600', {t '10:11:12'}, " + std::wstring(39, L'1') +
                            L" FROM t";
  int before = callTotal();
  SQLWCHAR* sql = const_cast<SQLWCHAR*>(reinterpret_cast<const SQLWCHAR*>(text.c_str()));
  EXPECT_EQ(SQL_SUCCESS, dm.SQLExecDirectW(stmt, sql, SQL_NTS));
  EXPECT_EQ(SQL_SUCCESS, dm.SQLPrepareW(stmt, sql, 12));
  EXPECT_EQ(SQL_SUCCESS, dm.SQLExecute(stmt));
  EXPECT_EQ(SQL_SUCCESS, dm.SQLMoreResults(stmt));
  SQLSMALLINT type;
  EXPECT_EQ(SQL_SUCCESS, dm.SQLDescribeColW(stmt, 1, nullptr, 0, nullptr, &type, nullptr, nullptr, nullptr));
  const char* expected[] = {"SQLExecDirectW", "SQLPrepareW", "SQLExecute", "SQLMoreResults", "SQLDescribeColW"};
  ASSERT_EQ(before + 5, callTotal());
  for (int i = 0; i < 5; ++i) {
    StandinCall c{};
    ASSERT_TRUE(callAt(before + i, &c));
    EXPECT_STREQ(expected[i], c.function);
  }
  StandinCall exec{}, prep{};
  callAt(before, &exec);
  callAt(before + 1, &prep);
  EXPECT_EQ(text, exec.text);
  EXPECT_EQ(SQL_NTS, exec.args[0]);
  EXPECT_EQ(text.substr(0, 12), prep.text);
  EXPECT_EQ(12, prep.args[0]);
}

TEST_F(MapperRewrite, WideTextBesideAnEmulatedLiteralArrivesWhole) {
  options().supportNumericPrecisionGreaterThan38 = 1;
  const std::wstring wide = L"N'\u03A9\u65E5\u672C\U0001F600'";
  // A statement of a megabyte: the escape, the literal and the wide text
  // all travel, nothing is cut.
  std::wstring filler(1 << 20, L' ');
  const std::wstring d39(39, L'7');
  std::wstring text = L"SELECT " + wide + L" AS w, " + d39 + L" FROM t WHERE x = {t '01:02:03'}" + filler + L"--end";
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(SQL_SUCCESS, exec(text));
  const std::wstring expected = L"select " + wide + L" AS w, '" + d39 +
                                L" ' as Norvik_Numeric_Emulation2 FROM t WHERE x =  '<today> 01:02:03' " + filler +
                                L"--end";
  std::vector<wchar_t> got(expected.size() + 16);
  ASSERT_EQ(static_cast<long long>(onDay(expected, dayText(before)).size()),
            lastText("SQLExecDirectW", got.data(), static_cast<long long>(got.size())));
  EXPECT_TRUE(sentOnDay(expected, before, std::wstring(got.data()))) << "the platform received another text";
  // A negative length other than SQL_NTS reaches the platform unchanged.
  EXPECT_EQ(SQL_SUCCESS, dm.SQLExecDirectW(stmt, const_cast<SQLWCHAR*>(reinterpret_cast<const SQLWCHAR*>(L"x")), -7));
  EXPECT_EQ(-7, standin.last("SQLExecDirectW").args[0]);
}

// The whole path through the exports: a date parameter bound by the
// application reaches the platform as text, and a datetime2 output comes
// back into the application's structure after the execution.
TEST_F(MapperRewrite, DateTimeParametersThroughBindAndExecute) {
  HMODULE m = GetModuleHandleW(L"SQLSRV32.DLL");
  auto scriptParam = reinterpret_cast<StandinScriptParam>(reinterpret_cast<void*>(GetProcAddress(m, "standinScriptParam")));
  auto scriptOutput = reinterpret_cast<StandinScriptOutput>(reinterpret_cast<void*>(GetProcAddress(m, "standinScriptOutput")));
  auto paramRows = reinterpret_cast<StandinParamRows>(reinterpret_cast<void*>(GetProcAddress(m, "standinParamRows")));
  ASSERT_TRUE(scriptParam && scriptOutput && paramRows);
  const wchar_t* sql = L"{call p(?, ?)}";
  scriptParam(sql, 1, SQL_WVARCHAR, 10, 0);  // a date target
  scriptParam(sql, 2, SQL_WVARCHAR, 27, 0);  // a datetime2 target
  scriptOutput(2, 0, "2011-12-13 14:15:16.1234567");
  SQL_DATE_STRUCT date{2010, 5, 6};
  SQL_TIMESTAMP_STRUCT out{};
  SQLLEN dateInd = sizeof date, outInd = 0;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_TYPE_DATE, SQL_TYPE_DATE, 10, 0, &date, 0,
                                             &dateInd));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLBindParameter(stmt, 2, SQL_PARAM_OUTPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 27, 7,
                                             &out, sizeof out, &outInd));
  ASSERT_EQ(SQL_SUCCESS, exec(sql));
  std::vector<StandinParamRow> rows(8);
  rows.resize(static_cast<size_t>(paramRows(rows.data(), 8)));
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ(SQL_C_CHAR, rows[0].cType);
  EXPECT_EQ("2010-05-06 00:00:00", std::string(reinterpret_cast<const char*>(rows[0].value), rows[0].length));
  EXPECT_EQ(SQL_NULL_DATA, rows[1].indicator);  // an output sends nothing
  EXPECT_EQ(static_cast<SQLLEN>(sizeof out), outInd);
  EXPECT_EQ(2011, out.year);
  EXPECT_EQ(16, out.second);
  EXPECT_EQ(123456700u, out.fraction);
  // With the option off the application's binding reaches the platform as made.
  options().reportDateTimeType = 0;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_TYPE_DATE, SQL_TYPE_DATE, 10, 0, &date, 0,
                                             &dateInd));
  StandinCall c = standin.last("SQLBindParameter");
  EXPECT_EQ(SQL_C_TYPE_DATE, c.args[2]);
  EXPECT_EQ(SQL_TYPE_DATE, c.args[3]);
}

}  // namespace
