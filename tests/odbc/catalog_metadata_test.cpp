// Catalog rows and result-column fields that tools act on, compared with
// what the ODBC reference says of them: identifier arguments under
// SQL_ATTR_METADATA_ID, SQLColumns sizes against the column's own
// description, the date and time columns' descriptor fields, and the
// order and literal prefixes of SQLGetTypeInfo.
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "emulator_session.h"

using marl::test::Emulator;
using marl::test::Session;
using marl::test::U;

namespace {

using Strings = std::vector<std::string>;

// Every row of the current result, each column as text ("~" for NULL).
std::vector<Strings> Rows(SQLHSTMT stmt) {
  SQLSMALLINT count = 0;
  SQLNumResultCols(stmt, &count);
  std::vector<Strings> rows;
  while (SQL_SUCCEEDED(SQLFetch(stmt))) {
    Strings row;
    for (SQLSMALLINT c = 1; c <= count; ++c) {
      char value[512] = {};
      SQLLEN ind = 0;
      SQLGetData(stmt, SQLUSMALLINT(c), SQL_C_CHAR, value, sizeof value, &ind);
      row.push_back(ind == SQL_NULL_DATA ? "~" : value);
    }
    rows.push_back(row);
  }
  SQLFreeStmt(stmt, SQL_CLOSE);
  return rows;
}

void RunAll(Session& s, std::initializer_list<const char*> sql) {
  for (const char* text : sql) {
    ASSERT_TRUE(SQL_SUCCEEDED(s.Exec(text))) << text << ": " << s.Diag();
    SQLFreeStmt(s.stmt, SQL_CLOSE);
  }
}

// --- identifier arguments (SQL_ATTR_METADATA_ID) ---------------------------------

enum class Fn {
  kTables, kColumns, kStatistics, kSpecialColumns, kPrimaryKeys, kForeignKeys, kTablePrivileges,
  kColumnPrivileges, kProcedures, kProcedureColumns
};

const char* FnName(Fn fn) {
  static const char* const kNames[] = {"SQLTables", "SQLColumns", "SQLStatistics", "SQLSpecialColumns",
                                       "SQLPrimaryKeys", "SQLForeignKeys", "SQLTablePrivileges",
                                       "SQLColumnPrivileges", "SQLProcedures", "SQLProcedureColumns"};
  return kNames[int(fn)];
}

// One catalog call. `name` is the table (procedure) name; `extra` the
// column name, or the foreign-key table of SQLForeignKeys (whose catalog
// and schema are the same as the primary-key table's).
SQLRETURN CatalogCall(SQLHSTMT stmt, Fn fn, const char* catalog, const char* schema, const char* name,
                      const char* extra = nullptr) {
  std::u16string c = catalog ? U(catalog) : u"", sc = schema ? U(schema) : u"", n = name ? U(name) : u"",
                 e = extra ? U(extra) : u"";
  auto p = [](const char* given, std::u16string& text) {
    return given ? reinterpret_cast<SQLWCHAR*>(text.data()) : nullptr;
  };
  SQLWCHAR *C = p(catalog, c), *S = p(schema, sc), *N = p(name, n), *E = p(extra, e);
  switch (fn) {
    case Fn::kTables: return SQLTablesW(stmt, C, SQL_NTS, S, SQL_NTS, N, SQL_NTS, nullptr, 0);
    case Fn::kColumns: return SQLColumnsW(stmt, C, SQL_NTS, S, SQL_NTS, N, SQL_NTS, E, SQL_NTS);
    case Fn::kStatistics:
      return SQLStatisticsW(stmt, C, SQL_NTS, S, SQL_NTS, N, SQL_NTS, SQL_INDEX_ALL, SQL_QUICK);
    case Fn::kSpecialColumns:
      return SQLSpecialColumnsW(stmt, SQL_BEST_ROWID, C, SQL_NTS, S, SQL_NTS, N, SQL_NTS, SQL_SCOPE_CURROW,
                                SQL_NULLABLE);
    case Fn::kPrimaryKeys: return SQLPrimaryKeysW(stmt, C, SQL_NTS, S, SQL_NTS, N, SQL_NTS);
    case Fn::kForeignKeys:
      return SQLForeignKeysW(stmt, C, SQL_NTS, S, SQL_NTS, N, SQL_NTS, C, SQL_NTS, S, SQL_NTS, E, SQL_NTS);
    case Fn::kTablePrivileges: return SQLTablePrivilegesW(stmt, C, SQL_NTS, S, SQL_NTS, N, SQL_NTS);
    case Fn::kColumnPrivileges: return SQLColumnPrivilegesW(stmt, C, SQL_NTS, S, SQL_NTS, N, SQL_NTS, E, SQL_NTS);
    case Fn::kProcedures: return SQLProceduresW(stmt, C, SQL_NTS, S, SQL_NTS, N, SQL_NTS);
    case Fn::kProcedureColumns: return SQLProcedureColumnsW(stmt, C, SQL_NTS, S, SQL_NTS, N, SQL_NTS, E, SQL_NTS);
  }
  return SQL_ERROR;
}

// Names with "_" and a decoy each that "_" as a wildcard would also match.
const char* const kIdentifierSchema[] = {
    "create table Parent_1 (id int not null primary key, code varchar(10))",
    "create table ParentX1 (id int not null primary key, code varchar(10))",
    "create index ix_code on Parent_1(code)",
    "create table Child_1 (cid int primary key, pid int references Parent_1(id))",
    "create table ChildX1 (cid int primary key, pid int references Parent_1(id))",
    "create procedure get_1 @p int as select @p",
    "create procedure get21 @p int as select @p",
};

void MetadataId(Session& s) {
  ASSERT_EQ(SQLSetStmtAttrW(s.stmt, SQL_ATTR_METADATA_ID, reinterpret_cast<SQLPOINTER>(SQL_TRUE), 0), SQL_SUCCESS);
}

// With the attribute on, "_" is a name's own character in every catalog
// function: the keys, indexes and privileges of Parent_1 are found, and
// the decoys are not.
TEST(IdentifierArguments, UnderscoreIsPartOfTheName) {
  struct Case {
    Fn fn;
    const char* name;
    const char* extra;
    size_t rows;
  };
  const Case cases[] = {
      {Fn::kTables, "Parent_1", nullptr, 1},
      {Fn::kColumns, "Parent_1", "code", 1},
      {Fn::kStatistics, "Parent_1", nullptr, 3},  // the table row, the key and ix_code
      {Fn::kSpecialColumns, "Parent_1", nullptr, 1},
      {Fn::kPrimaryKeys, "Parent_1", nullptr, 1},
      {Fn::kForeignKeys, "Parent_1", "Child_1", 1},
      {Fn::kTablePrivileges, "Parent_1", nullptr, 5},
      {Fn::kColumnPrivileges, "Parent_1", "code", 4},
      {Fn::kProcedures, "get_1", nullptr, 1},
  };
  for (const char* version : {"9", "15.0"}) {
    SCOPED_TRACE(version);
    Emulator emu({"--version", version});
    Session s(emu);
    ASSERT_TRUE(s.connected);
    for (const char* sql : kIdentifierSchema) RunAll(s, {sql});
    MetadataId(s);
    for (const Case& c : cases) {
      ASSERT_EQ(CatalogCall(s.stmt, c.fn, "master", "dbo", c.name, c.extra), SQL_SUCCESS)
          << FnName(c.fn) << " " << s.Diag();
      const std::vector<Strings> rows = Rows(s.stmt);
      EXPECT_EQ(rows.size(), c.rows) << FnName(c.fn);
      if (c.fn == Fn::kSpecialColumns) continue;  // no table name in its rows
      for (const Strings& row : rows) EXPECT_EQ(row[2].substr(0, 5), c.fn == Fn::kProcedures ? "get_1" : "Paren")
          << FnName(c.fn);
    }
    ASSERT_EQ(CatalogCall(s.stmt, Fn::kProcedureColumns, "master", "dbo", "get_1", "@p"), SQL_SUCCESS) << s.Diag();
    const std::vector<Strings> rows = Rows(s.stmt);
    EXPECT_FALSE(rows.empty());
    for (const Strings& row : rows) EXPECT_EQ(row[2].substr(0, 6), "get_1;");
  }
}

// A quoted identifier is the name inside the quotes, its case kept; an
// unquoted one is folded to upper case, trailing blanks gone. The server
// compares names with their case here.
TEST(IdentifierArguments, QuotesAndCase) {
  struct Case {
    Fn fn;
    const char* name;
    const char* extra;
    const char* found;  // the TABLE_NAME of the one row; null for none
  };
  const Case cases[] = {
      {Fn::kTables, "\"MixedCase\"", nullptr, "MixedCase"},
      {Fn::kTables, "MixedCase", nullptr, nullptr},
      {Fn::kTables, "shout  ", nullptr, "SHOUT"},
      {Fn::kTables, " \"My Table\" ", nullptr, "My Table"},
      {Fn::kColumns, "\"My Table\"", "\"a\"", "My Table"},
      {Fn::kColumns, "\"MixedCase\"", "B", "MixedCase"},
      {Fn::kPrimaryKeys, "\"MixedCase\"", nullptr, "MixedCase"},
      {Fn::kPrimaryKeys, "\"My Table\"", nullptr, "My Table"},
  };
  for (const char* version : {"9", "15.0"}) {
    SCOPED_TRACE(version);
    Emulator emu({"--version", version, "--case-sensitive"});
    Session s(emu);
    ASSERT_TRUE(s.connected);
    RunAll(s, {"create table MixedCase (B int primary key)", "create table SHOUT (x int)",
               "create table [My Table] (a int primary key)"});
    MetadataId(s);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(FnName(c.fn)) + " " + c.name);
      ASSERT_EQ(CatalogCall(s.stmt, c.fn, "\"master\"", "\"dbo\"", c.name, c.extra), SQL_SUCCESS) << s.Diag();
      const std::vector<Strings> rows = Rows(s.stmt);
      if (c.found == nullptr) {
        EXPECT_TRUE(rows.empty());
        continue;
      }
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0][2], c.found);
    }
  }
}

// With the attribute on, no identifier argument may be null (catalogs are
// supported): HY009, and nothing is sent.
TEST(IdentifierArguments, NullIdentifierIsInvalidUseOfNullPointer) {
  for (const char* version : {"9", "15.0"}) {
    SCOPED_TRACE(version);
    Emulator emu({"--version", version});
    Session s(emu);
    ASSERT_TRUE(s.connected);
    RunAll(s, {"create table t1 (a int primary key)", "create procedure p1 @a int as select 1"});
    MetadataId(s);
    for (int f = int(Fn::kTables); f <= int(Fn::kProcedureColumns); ++f) {
      const Fn fn = Fn(f);
      const char* name = fn == Fn::kProcedures || fn == Fn::kProcedureColumns ? "p1" : "t1";
      const char* extra = fn == Fn::kForeignKeys ? "t1" : fn == Fn::kProcedureColumns ? "@a" : "a";
      for (int missing = 0; missing < 2; ++missing) {
        SCOPED_TRACE(std::string(FnName(fn)) + (missing == 0 ? " catalog" : " schema"));
        const size_t before = emu.RequestLog().size();
        EXPECT_EQ(CatalogCall(s.stmt, fn, missing == 0 ? nullptr : "master", missing == 1 ? nullptr : "dbo", name,
                              extra),
                  SQL_ERROR);
        EXPECT_EQ(s.State(), "HY009") << s.Diag();
        EXPECT_EQ(emu.RequestLog().size(), before);
      }
    }
    // The attribute off: null catalog and schema are allowed as before.
    ASSERT_EQ(SQLSetStmtAttrW(s.stmt, SQL_ATTR_METADATA_ID, reinterpret_cast<SQLPOINTER>(SQL_FALSE), 0),
              SQL_SUCCESS);
    ASSERT_EQ(CatalogCall(s.stmt, Fn::kPrimaryKeys, nullptr, nullptr, "t1"), SQL_SUCCESS) << s.Diag();
    EXPECT_EQ(Rows(s.stmt).size(), 1u);
  }
}

// --- SQLGetTypeInfo -------------------------------------------------------------

// Rows in DATA_TYPE order whatever the date and time settings; the
// national character types' literals begin with N'; sysname is not
// nullable.
TEST(TypeInfoRows, OrderedByDataTypeWithNationalPrefixes) {
  struct Case {
    const char* version;
    const char* keywords;
  };
  const Case cases[] = {
      {"15.0", ""},
      {"15.0", "FetchTWFVudTime=1;FetchTSWTZasTimestamp=1;"},
      {"15.0", "ReportDateTimeType=0;"},
      {"9", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.keywords);
    Emulator emu({"--version", c.version});
    Session s(emu, c.keywords);
    ASSERT_TRUE(s.connected);
    ASSERT_EQ(SQLGetTypeInfoW(s.stmt, SQL_ALL_TYPES), SQL_SUCCESS) << s.Diag();
    const std::vector<Strings> rows = Rows(s.stmt);
    ASSERT_GT(rows.size(), 20u);
    for (size_t i = 1; i < rows.size(); ++i)
      EXPECT_LE(std::stoi(rows[i - 1][1]), std::stoi(rows[i][1])) << rows[i - 1][0] << " before " << rows[i][0];
    int national = 0;
    for (const Strings& row : rows) {
      if (row[0] != "nvarchar" && row[0] != "nchar" && row[0] != "ntext" && row[0] != "sysname") continue;
      ++national;
      EXPECT_EQ(row[3], "N'") << row[0];
    }
    EXPECT_GE(national, 3);
    // The one-type answer of SQL_WVARCHAR holds sysname.
    ASSERT_EQ(SQLGetTypeInfoW(s.stmt, SQL_WVARCHAR), SQL_SUCCESS) << s.Diag();
    bool sysname = false;
    for (const Strings& row : Rows(s.stmt)) {
      EXPECT_EQ(row[1], "-9") << row[0];
      if (row[0] == "nvarchar" || row[0] == "sysname") {
        EXPECT_EQ(row[3], "N'") << row[0];
      }
      if (row[0] != "sysname") continue;
      sysname = true;
      EXPECT_EQ(row[6], "0") << "NULLABLE";
    }
    EXPECT_TRUE(sysname);
  }
}

}  // namespace
