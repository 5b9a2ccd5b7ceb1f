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

// --- SQLColumns against the column's own description ------------------------------

// What SQLDescribeColW and SQLColAttributeW say of one result column.
struct Described {
  SQLULEN size = 0;
  SQLSMALLINT digits = 0;
  SQLLEN octets = 0, display = 0, type = 0, concise = 0, length = 0, precision = 0, scale = 0;
  SQLSMALLINT intervalCode = 0;  // SQLGetDescField of the row descriptor
  std::string typeName;
};

Described Describe(SQLHSTMT stmt, SQLUSMALLINT column) {
  Described d;
  SQLSMALLINT type = 0;
  SQLDescribeColW(stmt, column, nullptr, 0, nullptr, &type, &d.size, &d.digits, nullptr);
  const std::pair<SQLUSMALLINT, SQLLEN*> fields[] = {
      {SQL_DESC_OCTET_LENGTH, &d.octets}, {SQL_DESC_DISPLAY_SIZE, &d.display}, {SQL_DESC_TYPE, &d.type},
      {SQL_DESC_CONCISE_TYPE, &d.concise}, {SQL_DESC_LENGTH, &d.length}, {SQL_DESC_PRECISION, &d.precision},
      {SQL_DESC_SCALE, &d.scale}};
  for (const auto& [field, out] : fields) SQLColAttributeW(stmt, column, field, nullptr, 0, nullptr, out);
  SQLWCHAR name[64] = {};
  SQLSMALLINT bytes = 0;
  SQLColAttributeW(stmt, column, SQL_DESC_TYPE_NAME, name, sizeof name, &bytes, nullptr);
  d.typeName = marl::test::Narrow(name, size_t(bytes) / sizeof(SQLWCHAR));
  SQLHDESC ird = SQL_NULL_HDESC;
  SQLGetStmtAttrW(stmt, SQL_ATTR_IMP_ROW_DESC, &ird, 0, nullptr);
  SQLGetDescFieldW(ird, SQLSMALLINT(column), SQL_DESC_DATETIME_INTERVAL_CODE, &d.intervalCode, 0, nullptr);
  return d;
}

// One column of every type a newer server has (bigint aside: which type
// it is described as is settled elsewhere).
const char kEveryType[] =
    "create table every_t (c_int int, c_small smallint, c_tiny tinyint, c_bit bit, c_real real, "
    "c_float float, c_money money, c_smallmoney smallmoney, c_dec decimal(9,3), c_num numeric(20,0), "
    "c_char char(5), c_varchar varchar(7), c_text text, c_nchar nchar(5), c_nvarchar nvarchar(7), "
    "c_ntext ntext, c_binary binary(4), c_varbinary varbinary(6), c_image image, c_guid uniqueidentifier, "
    "c_datetime datetime, c_smalldt smalldatetime, c_date date, c_time time(3), c_dt2 datetime2(5), "
    "c_dto datetimeoffset(2), c_sysname sysname, c_vmax varchar(max), c_nvmax nvarchar(max), "
    "c_id int identity(1, 1))";

// The driver's own SQLColumns query gives each column the COLUMN_SIZE,
// DECIMAL_DIGITS, BUFFER_LENGTH (the transfer octet length) and
// CHAR_OCTET_LENGTH (character and binary types only) that the column
// describes itself with.
void ColumnsAgree(const char* keywords) {
  Emulator emu({"--version", "15.0"});
  Session s(emu, keywords);
  ASSERT_TRUE(s.connected);
  RunAll(s, {kEveryType});
  std::u16string table = u"every_t";
  ASSERT_EQ(SQLColumnsW(s.stmt, nullptr, 0, nullptr, 0, reinterpret_cast<SQLWCHAR*>(table.data()), SQL_NTS,
                        nullptr, 0),
            SQL_SUCCESS)
      << s.Diag();
  const std::vector<Strings> rows = Rows(s.stmt);
  ASSERT_EQ(rows.size(), 30u);
  ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("select * from every_t"))) << s.Diag();
  for (size_t i = 0; i < rows.size(); ++i) {
    const Strings& r = rows[i];
    SCOPED_TRACE(r[3] + " " + r[5]);
    const Described d = Describe(s.stmt, SQLUSMALLINT(i + 1));
    EXPECT_EQ(r[6], std::to_string(d.size)) << "COLUMN_SIZE";
    if (r[8] != "~") {
      EXPECT_EQ(r[8], std::to_string(d.digits)) << "DECIMAL_DIGITS";
    }
    EXPECT_EQ(r[7], std::to_string(d.octets)) << "BUFFER_LENGTH";
    const int type = std::stoi(r[4]);
    const bool characterOrBinary = (type >= -10 && type <= -8) || (type >= -4 && type <= -1) || type == 1 ||
                                   type == 12;
    EXPECT_EQ(r[15], characterOrBinary ? std::to_string(d.octets) : "~") << "CHAR_OCTET_LENGTH";
  }
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  // The figures the reference gives for the types the server calls money.
  ASSERT_EQ(SQLColumnsW(s.stmt, nullptr, 0, nullptr, 0, reinterpret_cast<SQLWCHAR*>(table.data()), SQL_NTS,
                        nullptr, 0),
            SQL_SUCCESS);
  std::map<std::string, std::string> sizes;
  for (const Strings& r : Rows(s.stmt)) sizes[r[3]] = r[6] + "|" + r[7] + "|" + r[8];
  EXPECT_EQ(sizes["c_money"], "19|21|4");
  EXPECT_EQ(sizes["c_smallmoney"], "10|12|4");
}

TEST(ColumnsRows, SizesAgreeWithTheColumnsDescription) {
  for (const char* keywords : {"", "FetchTWFVudTime=1;FetchTSWTZasTimestamp=1;"}) {
    SCOPED_TRACE(keywords);
    ColumnsAgree(keywords);
  }
}

// --- date and time columns typed from the server's text ---------------------------

// A column reported with a date/time type has the fields the reference
// gives that type: SQL_DESC_TYPE SQL_DATETIME with its interval code,
// length and display size the column size, precision the fractional
// digits, octet length the structure's size; and its values fit the
// display size.
TEST(DateTimeColumns, FieldsAgreeWithTheirType) {
  for (const char* keywords : {"", "FetchTSWTZasTimestamp=1;"}) {
    SCOPED_TRACE(keywords);
    Emulator emu({"--version", "15.0"});
    Session s(emu, keywords);
    ASSERT_TRUE(s.connected);
    RunAll(s, {"create table dtt (d date, t time(3), t0 time(0), dt2 datetime2(5), dt0 datetime2(0), "
               "dto datetimeoffset(2), dt datetime)",
               "insert into dtt values ('2024-05-06', '01:02:03.123', '01:02:03', '2024-05-06 01:02:03.12345', "
               "'2024-05-06 01:02:03', '2024-05-06 01:02:03.12 +02:00', '2024-05-06 01:02:03.123')"});
    ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("select d, t, t0, dt2, dt0, dto, dt from dtt"))) << s.Diag();
    const char* const names[] = {"date", "time", "time", "datetime2", "datetime2", "datetimeoffset", "datetime"};
    int dateTimeColumns = 0;
    std::vector<Described> described;
    for (SQLUSMALLINT c = 1; c <= 7; ++c) described.push_back(Describe(s.stmt, c));
    ASSERT_EQ(SQLFetch(s.stmt), SQL_SUCCESS) << s.Diag();
    for (SQLUSMALLINT c = 1; c <= 7; ++c) {
      const Described& d = described[c - 1];
      SCOPED_TRACE(std::string(names[c - 1]) + " as " + std::to_string(d.concise));
      char value[64] = {};
      SQLLEN ind = 0;
      ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(s.stmt, c, SQL_C_CHAR, value, sizeof value, &ind))) << s.Diag();
      // (A datetimeoffset fetched as a timestamp still reads as its text,
      // offset included.)
      if (keywords[0] == 0) {
        EXPECT_LE(SQLLEN(std::string(value).size()), d.display) << value;
      }
      if (d.concise < 91 || d.concise > 93) continue;
      ++dateTimeColumns;
      const SQLLEN digits = d.concise == 91 ? 0 : d.scale;
      const SQLLEN size = d.concise == 91 ? 10 : (d.concise == 92 ? 8 : 19) + (digits > 0 ? digits + 1 : 0);
      EXPECT_EQ(d.type, SQL_DATETIME);
      EXPECT_EQ(d.intervalCode, d.concise - 90);
      EXPECT_EQ(d.length, size);
      EXPECT_EQ(SQLLEN(d.size), size);
      EXPECT_EQ(d.display, size);
      EXPECT_EQ(d.precision, digits);
      EXPECT_EQ(d.digits, digits);
      EXPECT_EQ(d.octets, d.concise == 93 ? 16 : 6);
      EXPECT_EQ(d.typeName, names[c - 1]);
    }
    EXPECT_GE(dateTimeColumns, 5);
    SQLFreeStmt(s.stmt, SQL_CLOSE);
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
