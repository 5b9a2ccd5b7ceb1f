// Catalog functions through unixODBC against the emulator: result names,
// rows and types for ODBC 3 and ODBC 2 applications, both the procedure
// form (older servers) and the query-text form (newer servers with
// ReportDateTimeType), and hostile names that must reach the server as data.
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <string>
#include <vector>

#include "emulator_session.h"

using marl::test::DiagRecords;
using marl::test::Emulator;
using marl::test::Narrow;
using marl::test::Session;
using marl::test::U;

namespace {

const char* kSchema[] = {
    "create table customers (id int not null primary key, name varchar(40) not null, city nvarchar(30))",
    "create table orders (oid int primary key, cid int references customers(id), placed datetime, ts timestamp)",
    "create index ix_city on customers(city)",
    "create view big_orders as select oid from orders",
    "create procedure add_customer @id int, @name varchar(40) output as select 1",
};

void CreateSchema(Session& s) {
  for (const char* sql : kSchema) {
    ASSERT_TRUE(SQL_SUCCEEDED(s.Exec(sql))) << sql << ": " << s.Diag();
    SQLFreeStmt(s.stmt, SQL_CLOSE);
  }
}

std::vector<std::string> ColumnNames(SQLHSTMT stmt) {
  SQLSMALLINT count = 0;
  SQLNumResultCols(stmt, &count);
  std::vector<std::string> names;
  for (SQLSMALLINT c = 1; c <= count; ++c) {
    SQLWCHAR name[130] = {};
    SQLSMALLINT length = 0;
    SQLDescribeColW(stmt, SQLUSMALLINT(c), name, 130, &length, nullptr, nullptr, nullptr, nullptr);
    names.push_back(Narrow(name, size_t(length)));
  }
  return names;
}

SQLSMALLINT Nullability(SQLHSTMT stmt, SQLUSMALLINT column) {
  SQLSMALLINT nullable = -1;
  SQLDescribeColW(stmt, column, nullptr, 0, nullptr, nullptr, nullptr, nullptr, &nullable);
  return nullable;
}

// Every row as its columns' text joined with '|', NULL as "~".
std::vector<std::string> TextRows(SQLHSTMT stmt) {
  SQLSMALLINT count = 0;
  SQLNumResultCols(stmt, &count);
  std::vector<std::string> rows;
  while (SQL_SUCCEEDED(SQLFetch(stmt))) {
    std::string row;
    for (SQLSMALLINT c = 1; c <= count; ++c) {
      char value[512] = {};
      SQLLEN ind = 0;
      SQLGetData(stmt, SQLUSMALLINT(c), SQL_C_CHAR, value, sizeof value, &ind);
      if (c > 1) row += "|";
      row += ind == SQL_NULL_DATA ? "~" : value;
    }
    rows.push_back(row);
  }
  SQLFreeStmt(stmt, SQL_CLOSE);
  return rows;
}

// Column n of every row.
std::vector<std::string> Column(const std::vector<std::string>& rows, int n) {
  std::vector<std::string> out;
  for (const std::string& row : rows) {
    size_t start = 0;
    for (int i = 1; i < n; ++i) start = row.find('|', start) + 1;
    out.push_back(row.substr(start, row.find('|', start) - start));
  }
  return out;
}

using Strings = std::vector<std::string>;

SQLRETURN Tables(Session& s, const char* catalog, const char* schema, const char* table,
                 const char* types) {
  std::u16string c = catalog ? U(catalog) : u"", sc = schema ? U(schema) : u"",
                 t = table ? U(table) : u"", ty = types ? U(types) : u"";
  auto p = [](const char* given, std::u16string& text) {
    return given ? reinterpret_cast<SQLWCHAR*>(text.data()) : nullptr;
  };
  return SQLTablesW(s.stmt, p(catalog, c), SQL_NTS, p(schema, sc), SQL_NTS, p(table, t), SQL_NTS,
                    p(types, ty), SQL_NTS);
}

SQLRETURN Columns(Session& s, const char* catalog, const char* table, const char* column) {
  std::u16string c = catalog ? U(catalog) : u"", t = U(table), co = column ? U(column) : u"";
  return SQLColumnsW(s.stmt, catalog ? reinterpret_cast<SQLWCHAR*>(c.data()) : nullptr, SQL_NTS,
                     nullptr, 0, reinterpret_cast<SQLWCHAR*>(t.data()), SQL_NTS,
                     column ? reinterpret_cast<SQLWCHAR*>(co.data()) : nullptr, SQL_NTS);
}

// One server per protocol form: version 9 answers through the catalog
// procedures, version 15 (ReportDateTimeType on) through query texts.
class CatalogTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    emu_ = std::make_unique<Emulator>(std::vector<std::string>{"--version", GetParam()});
    s_ = std::make_unique<Session>(*emu_);
    ASSERT_TRUE(s_->connected);
    CreateSchema(*s_);
  }
  std::unique_ptr<Emulator> emu_;
  std::unique_ptr<Session> s_;
};

TEST_P(CatalogTest, TablesListsTablesViewsAndTheSpecialLists) {
  Session& s = *s_;
  ASSERT_EQ(Tables(s, nullptr, nullptr, nullptr, nullptr), SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(ColumnNames(s.stmt), (Strings{"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "TABLE_TYPE", "REMARKS"}));
  EXPECT_EQ(TextRows(s.stmt), (Strings{"master|dbo|big_orders|VIEW|~", "master|dbo|customers|TABLE|~",
                                       "master|dbo|orders|TABLE|~"}));
  // Table types, quoted or not; a pattern and an escaped underscore.
  ASSERT_EQ(Tables(s, nullptr, nullptr, "%", "'VIEW'"), SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(Column(TextRows(s.stmt), 3), (Strings{"big_orders"}));
  ASSERT_EQ(Tables(s, nullptr, nullptr, "big\\_orders", "TABLE, VIEW"), SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(Column(TextRows(s.stmt), 3), (Strings{"big_orders"}));
  ASSERT_EQ(Tables(s, nullptr, nullptr, "big\\_order_", nullptr), SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(Column(TextRows(s.stmt), 3), (Strings{"big_orders"}));
  ASSERT_EQ(Tables(s, nullptr, nullptr, "cust_mers", nullptr), SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(Column(TextRows(s.stmt), 3), (Strings{"customers"}));
  ASSERT_EQ(Tables(s, nullptr, nullptr, "cust\\_mers", nullptr), SQL_SUCCESS) << s.Diag();
  EXPECT_TRUE(TextRows(s.stmt).empty());
  // The special calls: catalogs, schemas, table types.
  ASSERT_EQ(Tables(s, "%", "", "", nullptr), SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(Column(TextRows(s.stmt), 1), (Strings{"master", "model", "msdb", "tempdb"}));
  ASSERT_EQ(Tables(s, "", "%", "", nullptr), SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(Column(TextRows(s.stmt), 2), (Strings{"dbo"}));
  ASSERT_EQ(Tables(s, "", "", "", "%"), SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(Column(TextRows(s.stmt), 4), (Strings{"SYSTEM TABLE", "TABLE", "VIEW"}));
  // A given catalog runs the procedure in that database; one that does not
  // exist gives an empty result with the usual columns.
  ASSERT_EQ(Tables(s, "master", nullptr, "orders", nullptr), SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(Column(TextRows(s.stmt), 3), (Strings{"orders"}));
  ASSERT_EQ(Tables(s, "nosuchdb", nullptr, "orders", nullptr), SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(ColumnNames(s.stmt)[0], "TABLE_CAT");
  EXPECT_TRUE(TextRows(s.stmt).empty());
  // A catalog pattern lists across databases.
  ASSERT_EQ(Tables(s, "mast%", nullptr, "orders", nullptr), SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(TextRows(s.stmt), (Strings{"master|dbo|orders|TABLE|~"}));
}

TEST_P(CatalogTest, ColumnsGivesOdbc3NamesTypesAndNullability) {
  Session& s = *s_;
  ASSERT_EQ(Columns(s, nullptr, "customers", nullptr), SQL_SUCCESS) << s.Diag();
  const Strings names = ColumnNames(s.stmt);
  ASSERT_GE(names.size(), 18u);
  EXPECT_EQ(Strings(names.begin(), names.begin() + 18),
            (Strings{"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "COLUMN_NAME", "DATA_TYPE", "TYPE_NAME",
                     "COLUMN_SIZE", "BUFFER_LENGTH", "DECIMAL_DIGITS", "NUM_PREC_RADIX", "NULLABLE",
                     "REMARKS", "COLUMN_DEF", "SQL_DATA_TYPE", "SQL_DATETIME_SUB", "CHAR_OCTET_LENGTH",
                     "ORDINAL_POSITION", "IS_NULLABLE"}));
  EXPECT_EQ(Nullability(s.stmt, 5), SQL_NO_NULLS);  // DATA_TYPE
  const Strings rows = TextRows(s.stmt);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].substr(0, rows[0].find("|~")), "master|dbo|customers|id|4|int|10|4|0|10|0");
  EXPECT_EQ(Column(rows, 11), (Strings{"0", "0", "1"}));  // NOT NULL reported
  EXPECT_EQ(Column(rows, 5), (Strings{"4", "12", "-9"}));
  EXPECT_EQ(Column(rows, 7), (Strings{"10", "40", "30"}));
  EXPECT_EQ(Column(rows, 17), (Strings{"1", "2", "3"}));
  // A column pattern; a datetime column reports its ODBC 3 type.
  ASSERT_EQ(Columns(s, nullptr, "orders", "plac%"), SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(Column(TextRows(s.stmt), 5), (Strings{"93"}));
  // A catalog that does not exist: no rows, the same columns.
  ASSERT_EQ(Columns(s, "nosuchdb", "customers", nullptr), SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(ColumnNames(s.stmt)[6], "COLUMN_SIZE");
  EXPECT_TRUE(TextRows(s.stmt).empty());
}

// An identity column's TYPE_NAME carries " identity" on every server form
// and for ODBC 2 applications too, so tools that look for it there find it.
TEST_P(CatalogTest, ColumnsKeepTheIdentitySuffix) {
  Session& s = *s_;
  ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("create table ledger (n int identity(1, 1) primary key, note varchar(10))")))
      << s.Diag();
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  ASSERT_EQ(Columns(s, nullptr, "ledger", nullptr), SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(Column(TextRows(s.stmt), 6), (Strings{"int identity", "varchar"}));
  ASSERT_EQ(Columns(s, nullptr, "customers", "id"), SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(Column(TextRows(s.stmt), 6), (Strings{"int"}));
  Session old(*emu_, "", SQL_OV_ODBC2);
  ASSERT_TRUE(old.connected);
  ASSERT_EQ(Columns(old, nullptr, "ledger", "n"), SQL_SUCCESS) << old.Diag();
  EXPECT_EQ(Column(TextRows(old.stmt), 6), (Strings{"int identity"}));
}

TEST_P(CatalogTest, KeysStatisticsAndSpecialColumns) {
  Session& s = *s_;
  std::u16string customers = u"customers", orders = u"orders";
  auto C = [](std::u16string& t) { return reinterpret_cast<SQLWCHAR*>(t.data()); };
  ASSERT_EQ(SQLPrimaryKeysW(s.stmt, nullptr, 0, nullptr, 0, C(customers), SQL_NTS), SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(ColumnNames(s.stmt), (Strings{"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "COLUMN_NAME", "KEY_SEQ", "PK_NAME"}));
  EXPECT_EQ(TextRows(s.stmt), (Strings{"master|dbo|customers|id|1|PK_customers"}));
  // Foreign keys from the key's side and from the referencing side.
  ASSERT_EQ(SQLForeignKeysW(s.stmt, nullptr, 0, nullptr, 0, C(customers), SQL_NTS, nullptr, 0, nullptr, 0, nullptr, 0),
            SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(ColumnNames(s.stmt)[0], "PKTABLE_CAT");
  EXPECT_EQ(ColumnNames(s.stmt)[5], "FKTABLE_SCHEM");
  Strings rows = TextRows(s.stmt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].substr(0, rows[0].find("|1|")), "master|dbo|customers|id|master|dbo|orders|cid");
  ASSERT_EQ(SQLForeignKeysW(s.stmt, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, C(orders), SQL_NTS),
            SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(Column(TextRows(s.stmt), 3), (Strings{"customers"}));
  // Different key and referencing catalogs never match.
  std::u16string db1 = u"master", db2 = u"model";
  ASSERT_EQ(SQLForeignKeysW(s.stmt, C(db1), SQL_NTS, nullptr, 0, C(customers), SQL_NTS, C(db2), SQL_NTS, nullptr, 0,
                            nullptr, 0),
            SQL_SUCCESS) << s.Diag();
  EXPECT_TRUE(TextRows(s.stmt).empty());

  ASSERT_EQ(SQLStatisticsW(s.stmt, nullptr, 0, nullptr, 0, C(customers), SQL_NTS, SQL_INDEX_ALL, SQL_QUICK),
            SQL_SUCCESS) << s.Diag();
  Strings names = ColumnNames(s.stmt);
  EXPECT_EQ(names[7], "ORDINAL_POSITION");
  EXPECT_EQ(names[9], "ASC_OR_DESC");
  EXPECT_EQ(Column(TextRows(s.stmt), 6), (Strings{"~", "PK_customers", "ix_city"}));
  ASSERT_EQ(SQLStatisticsW(s.stmt, nullptr, 0, nullptr, 0, C(customers), SQL_NTS, SQL_INDEX_UNIQUE, SQL_QUICK),
            SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(Column(TextRows(s.stmt), 6), (Strings{"~", "PK_customers"}));

  // Best row id for the current row; none that outlives it; row version.
  ASSERT_EQ(SQLSpecialColumnsW(s.stmt, SQL_BEST_ROWID, nullptr, 0, nullptr, 0, C(customers), SQL_NTS,
                               SQL_SCOPE_CURROW, SQL_NULLABLE),
            SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(ColumnNames(s.stmt)[4], "COLUMN_SIZE");
  EXPECT_EQ(Column(TextRows(s.stmt), 2), (Strings{"id"}));
  ASSERT_EQ(SQLSpecialColumnsW(s.stmt, SQL_BEST_ROWID, nullptr, 0, nullptr, 0, C(customers), SQL_NTS,
                               SQL_SCOPE_SESSION, SQL_NULLABLE),
            SQL_SUCCESS) << s.Diag();
  EXPECT_TRUE(TextRows(s.stmt).empty());
  ASSERT_EQ(SQLSpecialColumnsW(s.stmt, SQL_ROWVER, nullptr, 0, nullptr, 0, C(orders), SQL_NTS, SQL_SCOPE_CURROW,
                               SQL_NULLABLE),
            SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(Column(TextRows(s.stmt), 2), (Strings{"ts"}));
}

TEST_P(CatalogTest, ProceduresPrivilegesAndTypeInfo) {
  Session& s = *s_;
  ASSERT_EQ(SQLProceduresW(s.stmt, nullptr, 0, nullptr, 0, nullptr, 0), SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(ColumnNames(s.stmt)[0], "PROCEDURE_CAT");
  EXPECT_EQ(Column(TextRows(s.stmt), 3), (Strings{"add_customer;1"}));
  std::u16string proc = u"add_customer";
  ASSERT_EQ(SQLProcedureColumnsW(s.stmt, nullptr, 0, nullptr, 0, reinterpret_cast<SQLWCHAR*>(proc.data()), SQL_NTS,
                                 nullptr, 0),
            SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(ColumnNames(s.stmt)[7], "COLUMN_SIZE");
  EXPECT_EQ(Column(TextRows(s.stmt), 4), (Strings{"@RETURN_VALUE", "@id", "@name"}));

  std::u16string orders = u"orders", column = u"c%";
  ASSERT_EQ(SQLTablePrivilegesW(s.stmt, nullptr, 0, nullptr, 0, reinterpret_cast<SQLWCHAR*>(orders.data()), SQL_NTS),
            SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(Column(TextRows(s.stmt), 6), (Strings{"DELETE", "INSERT", "REFERENCES", "SELECT", "UPDATE"}));
  ASSERT_EQ(SQLColumnPrivilegesW(s.stmt, nullptr, 0, nullptr, 0, reinterpret_cast<SQLWCHAR*>(orders.data()), SQL_NTS,
                                 reinterpret_cast<SQLWCHAR*>(column.data()), SQL_NTS),
            SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(Column(TextRows(s.stmt), 4), (Strings{"cid", "cid", "cid", "cid"}));

  // Type information: all types, and the sizes pyodbc reads.
  ASSERT_EQ(SQLGetTypeInfoW(s.stmt, SQL_ALL_TYPES), SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(ColumnNames(s.stmt)[2], "COLUMN_SIZE");
  EXPECT_EQ(ColumnNames(s.stmt)[10], "FIXED_PREC_SCALE");
  EXPECT_EQ(Nullability(s.stmt, 2), SQL_NO_NULLS);
  const Strings all = Column(TextRows(s.stmt), 1);
  for (const char* t : {"int", "varchar", "nvarchar", "datetime", "uniqueidentifier", "money"})
    EXPECT_NE(std::find(all.begin(), all.end(), t), all.end()) << t;
  const std::pair<SQLSMALLINT, const char*> single[] = {
      {SQL_VARCHAR, "varchar|12|8000"}, {SQL_WVARCHAR, "nvarchar|-9|4000"},
      {SQL_TYPE_TIMESTAMP, "datetime|93|23"}, {SQL_INTEGER, "int|4|10"}};
  for (const auto& [type, expected] : single) {
    ASSERT_EQ(SQLGetTypeInfoW(s.stmt, type), SQL_SUCCESS) << type << " " << s.Diag();
    const Strings rows = TextRows(s.stmt);
    ASSERT_FALSE(rows.empty()) << type;
    EXPECT_EQ(rows[0].substr(0, std::string(expected).size()), expected);
  }
  EXPECT_EQ(SQLGetTypeInfoW(s.stmt, 55), SQL_ERROR);
  EXPECT_EQ(s.State(), "HY004");
}

INSTANTIATE_TEST_SUITE_P(Servers, CatalogTest, ::testing::Values("9", "15.0"));

// An ODBC 2 application gets the ODBC 3 column names (every catalog result is
// renamed), the ODBC 2 date codes, and no @ODBCVer.
TEST(CatalogOdbc2Test, OldNamesAndDateCodes) {
  for (const char* version : {"9", "15.0"}) {
    Emulator emu({"--version", version});
    Session s(emu, "", SQL_OV_ODBC2);
    ASSERT_TRUE(s.connected);
    CreateSchema(s);
    ASSERT_EQ(Columns(s, nullptr, "orders", "placed"), SQL_SUCCESS) << s.Diag();
    const Strings names = ColumnNames(s.stmt);
    EXPECT_EQ(Strings(names.begin(), names.begin() + 10),
              (Strings{"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "COLUMN_NAME", "DATA_TYPE", "TYPE_NAME",
                       "COLUMN_SIZE", "BUFFER_LENGTH", "DECIMAL_DIGITS", "NUM_PREC_RADIX"}))
        << version;
    EXPECT_EQ(Column(TextRows(s.stmt), 5), (Strings{"11"})) << version;
    ASSERT_EQ(Tables(s, nullptr, nullptr, "orders", nullptr), SQL_SUCCESS) << s.Diag();
    EXPECT_EQ(ColumnNames(s.stmt)[0], "TABLE_CAT");
    EXPECT_EQ(TextRows(s.stmt).size(), 1u);
    ASSERT_EQ(SQLGetTypeInfoW(s.stmt, SQL_TIMESTAMP), SQL_SUCCESS) << s.Diag();
    EXPECT_EQ(Column(TextRows(s.stmt), 1)[0], "datetime");
  }
  Emulator emu({"--version", "9"});
  Session s(emu, "", SQL_OV_ODBC2);
  ASSERT_EQ(Columns(s, nullptr, "x", nullptr), SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(emu.RequestLog().find("ODBCVer"), std::string::npos);
}

// Hostile names reach the server as one parameter each: nothing of them is
// run, the table still exists, and a hostile catalog is bracket-quoted.
TEST(CatalogHostileTest, NamesStayData) {
  Emulator emu({"--version", "9"});
  Session s(emu);
  ASSERT_TRUE(s.connected);
  CreateSchema(s);
  std::u16string hostile = u"x'; drop table customers; --]\"[";
  hostile.push_back(0);
  hostile += u"tail";
  hostile += std::u16string(164, u'y');
  ASSERT_EQ(hostile.size(), 200u);
  auto* h = reinterpret_cast<SQLWCHAR*>(hostile.data());
  const SQLSMALLINT n = SQLSMALLINT(hostile.size());
  // Names of 200 characters are above the limit in every argument.
  EXPECT_EQ(SQLTablesW(s.stmt, nullptr, 0, nullptr, 0, h, n, nullptr, 0), SQL_ERROR);
  EXPECT_EQ(s.State(), "HY090");
  const SQLSMALLINT shorter = 40;  // quotes, ], ;, --, NUL and more
  const size_t before = emu.RequestLog().size();
  EXPECT_EQ(SQLTablesW(s.stmt, nullptr, 0, h, shorter, h, shorter, h, shorter), SQL_SUCCESS) << s.Diag();
  EXPECT_TRUE(TextRows(s.stmt).empty());
  EXPECT_EQ(SQLColumnsW(s.stmt, nullptr, 0, h, shorter, h, shorter, h, shorter), SQL_SUCCESS) << s.Diag();
  EXPECT_TRUE(TextRows(s.stmt).empty());
  EXPECT_EQ(SQLPrimaryKeysW(s.stmt, nullptr, 0, h, shorter, h, shorter), SQL_SUCCESS) << s.Diag();
  EXPECT_TRUE(TextRows(s.stmt).empty());
  EXPECT_EQ(SQLProcedureColumnsW(s.stmt, nullptr, 0, h, shorter, h, shorter, h, shorter), SQL_SUCCESS) << s.Diag();
  EXPECT_TRUE(TextRows(s.stmt).empty());
  // A catalog that needs its "]" doubled goes in front of the procedure.
  std::u16string odd = u"m]x";
  EXPECT_EQ(SQLPrimaryKeysW(s.stmt, reinterpret_cast<SQLWCHAR*>(odd.data()), SQL_NTS, nullptr, 0, h, shorter),
            SQL_SUCCESS) << s.Diag();
  TextRows(s.stmt);
  // A catalog holding a NUL cannot be quoted: refused, nothing sent.
  EXPECT_EQ(SQLPrimaryKeysW(s.stmt, h, shorter, nullptr, 0, h, shorter), SQL_ERROR);
  EXPECT_EQ(s.State(), "HY024");
  const std::string log = emu.RequestLog().substr(before);
  // One RPC per call (and the one retry without the unknown catalog), each
  // argument one parameter holding the whole text; no batch ran.
  EXPECT_EQ(log.find("batch"), std::string::npos) << log;
  size_t rpcs = 0;
  for (size_t at = log.find("] rpc "); at != std::string::npos; at = log.find("] rpc ", at + 1)) ++rpcs;
  EXPECT_EQ(rpcs, 6u) << log;
  EXPECT_NE(log.find("rpc sp_pkeys [('', 'nvarchar', 'x\\'; drop table customers; --]\"[\\x00tailyyyy"),
            std::string::npos) << log;
  EXPECT_NE(log.find("rpc [m]]x]..sp_pkeys"), std::string::npos) << log;
  ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("select count(*) from customers"))) << s.Diag();
  EXPECT_EQ(s.Rows(), "0");

  // The same through the query text of a newer server.
  Emulator emu15({"--version", "15.0"});
  Session s15(emu15);
  CreateSchema(s15);
  ASSERT_EQ(SQLColumnsW(s15.stmt, nullptr, 0, h, shorter, h, shorter, h, shorter), SQL_SUCCESS) << s15.Diag();
  EXPECT_TRUE(TextRows(s15.stmt).empty());
  ASSERT_TRUE(SQL_SUCCEEDED(s15.Exec("select count(*) from customers"))) << s15.Diag();
  EXPECT_EQ(s15.Rows(), "0");
}

// A linked-server catalog goes to the _ex procedure with the server name as
// its first argument; a server without it answers 2812, reported as the
// driver's message.
TEST(CatalogLinkedServerTest, ExFormAndMissingProcedure) {
  Emulator emu({"--version", "9"});
  Session s(emu);
  ASSERT_TRUE(s.connected);
  std::u16string catalog = u"srv.db1";
  EXPECT_EQ(SQLTablesW(s.stmt, reinterpret_cast<SQLWCHAR*>(catalog.data()), SQL_NTS, nullptr, 0, nullptr, 0,
                       nullptr, 0),
            SQL_ERROR);
  EXPECT_EQ(s.State(), "HY000");
  const std::string log = emu.RequestLog();
  EXPECT_NE(log.find("rpc sp_tables_ex [('', 'nvarchar', 'srv', False), ('', 'nvarchar', None, False), "
                     "('', 'nvarchar', '%', False), ('', 'nvarchar', 'db1', False)"),
            std::string::npos) << log;
}

// A statement that asks for a scrollable cursor gets catalog results as a
// static server cursor: the procedure runs inside sp_ddopen, the rows
// scroll, and the table-type list has its quotes doubled once more.
TEST(CatalogCursorTest, ScrollableStatementOpensSpDdopen) {
  Emulator emu({"--version", "9"});
  Session s(emu);
  ASSERT_TRUE(s.connected);
  CreateSchema(s);
  ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttrW(s.stmt, SQL_ATTR_CURSOR_TYPE,
                                            reinterpret_cast<SQLPOINTER>(SQL_CURSOR_KEYSET_DRIVEN), 0)));
  const size_t before = emu.RequestLog().size();
  ASSERT_EQ(Tables(s, "master", nullptr, nullptr, "TABLE,'VIEW'"), SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(ColumnNames(s.stmt), (Strings{"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "TABLE_TYPE", "REMARKS"}));
  SQLULEN type = 0;
  SQLGetStmtAttrW(s.stmt, SQL_ATTR_CURSOR_TYPE, &type, 0, nullptr);
  EXPECT_EQ(type, SQLULEN(SQL_CURSOR_STATIC));
  // Scrolls: the last row first, then back to the first.
  char name[64] = {};
  SQLLEN ind = 0;
  ASSERT_EQ(SQLFetchScroll(s.stmt, SQL_FETCH_LAST, 0), SQL_SUCCESS) << s.Diag();
  SQLGetData(s.stmt, 3, SQL_C_CHAR, name, sizeof name, &ind);
  EXPECT_STREQ(name, "orders");
  ASSERT_EQ(SQLFetchScroll(s.stmt, SQL_FETCH_FIRST, 0), SQL_SUCCESS) << s.Diag();
  SQLGetData(s.stmt, 3, SQL_C_CHAR, name, sizeof name, &ind);
  EXPECT_STREQ(name, "big_orders");
  EXPECT_EQ(TextRows(s.stmt), (Strings{"master|dbo|customers|TABLE|~", "master|dbo|orders|TABLE|~"}));
  std::string log = emu.RequestLog().substr(before);
  EXPECT_NE(log.find("rpc [master]..sp_ddopen [('', 'int', 0, True), ('', 'nvarchar', 'sp_tables', False)"),
            std::string::npos) << log;
  EXPECT_NE(log.find("\"''TABLE'',''VIEW''\""), std::string::npos) << log;

  // SQLColumns (with @ODBCVer) and the type information open cursors too.
  ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttrW(s.stmt, SQL_ATTR_CURSOR_TYPE,
                                            reinterpret_cast<SQLPOINTER>(SQL_CURSOR_DYNAMIC), 0)));
  ASSERT_EQ(Columns(s, nullptr, "customers", nullptr), SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(ColumnNames(s.stmt)[6], "COLUMN_SIZE");
  EXPECT_EQ(Nullability(s.stmt, 5), SQL_NO_NULLS);
  EXPECT_EQ(Column(TextRows(s.stmt), 4), (Strings{"id", "name", "city"}));
  ASSERT_EQ(SQLGetTypeInfoW(s.stmt, SQL_VARCHAR), SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(ColumnNames(s.stmt)[2], "COLUMN_SIZE");
  EXPECT_EQ(TextRows(s.stmt)[0].substr(0, 15), "varchar|12|8000");
  log = emu.RequestLog().substr(before);
  EXPECT_NE(log.find("'sp_columns'"), std::string::npos) << log;
  EXPECT_NE(log.find("('@ODBCVer', 'tinyint', 3, False)"), std::string::npos) << log;
  EXPECT_NE(log.find("'sp_datatype_info', False), ('', 'int', 8, True), ('', 'int', 1, True), "
                     "('', 'int', 1, True), ('', 'nvarchar', None, False)"),
            std::string::npos) << log;
}

// Newer servers answer SQLProcedureColumns with one query text: group 1's
// parameters and return value, numbered groups after them; "name;N" picks
// a group, a ";" followed by anything but digits belongs to the name.
TEST(CatalogProcedureColumnsTextTest, GroupsPatternsAndNames) {
  Emulator emu({"--version", "15.0"});
  Session s(emu);
  ASSERT_TRUE(s.connected);
  CreateSchema(s);
  auto run = [&](const char16_t* procedure, const char16_t* column) {
    std::u16string p = procedure, c = column ? column : u"";
    return SQLProcedureColumnsW(s.stmt, nullptr, 0, nullptr, 0, reinterpret_cast<SQLWCHAR*>(p.data()), SQL_NTS,
                                column ? reinterpret_cast<SQLWCHAR*>(c.data()) : nullptr, SQL_NTS);
  };
  const size_t before = emu.RequestLog().size();
  ASSERT_EQ(run(u"add_customer", nullptr), SQL_SUCCESS) << s.Diag();
  const Strings names = ColumnNames(s.stmt);
  ASSERT_EQ(names.size(), 19u);
  EXPECT_EQ(names[0], "PROCEDURE_CAT");
  EXPECT_EQ(names[4], "COLUMN_TYPE");
  EXPECT_EQ(names[7], "COLUMN_SIZE");
  EXPECT_EQ(names[17], "ORDINAL_POSITION");
  EXPECT_EQ(Nullability(s.stmt, 5), SQL_NO_NULLS);
  EXPECT_EQ(TextRows(s.stmt),
            (Strings{"master|dbo|add_customer;1|@RETURN_VALUE|5|4|int|10|4|0|10|0|~|~|4|~|~|0|NO",
                     "master|dbo|add_customer;1|@id|1|4|int|10|4|0|10|1|~|~|4|~|~|1|YES",
                     "master|dbo|add_customer;1|@name|2|12|varchar|40|40|~|~|1|~|~|12|~|40|2|YES"}));
  const std::string log = emu.RequestLog().substr(before);
  EXPECT_NE(log.find("batch"), std::string::npos) << log;
  EXPECT_EQ(log.find("rpc"), std::string::npos) << log;

  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"add_c%", u"@n%"}, {u"add_customer", u"name"}, {u"add_customer;1", u"@name"}};
  for (const auto& [procedure, column] : cases) {
    ASSERT_EQ(run(procedure, column), SQL_SUCCESS) << s.Diag();
    EXPECT_EQ(Column(TextRows(s.stmt), 4), (Strings{"@name"}));
  }
  // Group 0 has no parameters and no return value; group 2 is not there.
  for (const char16_t* procedure : {u"add_customer;0", u"add_customer;2"}) {
    ASSERT_EQ(run(procedure, nullptr), SQL_SUCCESS) << s.Diag();
    EXPECT_TRUE(TextRows(s.stmt).empty());
  }
  // Only digits after the last ";" are a group number: any other ";" is
  // part of the name, which stays inside its literal.
  for (const char16_t* procedure : {u"add_customer;1 or 1=1", u"add_customer;1'--", u"add_customer;"}) {
    ASSERT_EQ(run(procedure, nullptr), SQL_SUCCESS) << s.Diag();
    EXPECT_TRUE(TextRows(s.stmt).empty());
  }
  ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("create procedure [psemi;colon] @a int, @b varchar(5) as select @a"))) << s.Diag();
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  for (const char16_t* procedure : {u"psemi;colon", u"psemi;colon;1"}) {
    ASSERT_EQ(run(procedure, nullptr), SQL_SUCCESS) << s.Diag();
    EXPECT_EQ(Column(TextRows(s.stmt), 4), (Strings{"@RETURN_VALUE", "@a", "@b"}));
  }
  ASSERT_EQ(run(u"psemi;colon;2", nullptr), SQL_SUCCESS) << s.Diag();
  EXPECT_TRUE(TextRows(s.stmt).empty());
  // Quotes in names stay inside their literals.
  ASSERT_EQ(run(u"x' or '1'='1' union select 1 --", u"a'b"), SQL_SUCCESS) << s.Diag();
  EXPECT_TRUE(TextRows(s.stmt).empty());
  ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("select count(*) from customers"))) << s.Diag();
  EXPECT_EQ(s.Rows(), "0");

  // An ODBC 2 application gets the ODBC 3 names too.
  Session s2(emu, "", SQL_OV_ODBC2);
  std::u16string proc = u"add_customer";
  ASSERT_EQ(SQLProcedureColumnsW(s2.stmt, nullptr, 0, nullptr, 0, reinterpret_cast<SQLWCHAR*>(proc.data()), SQL_NTS,
                                 nullptr, 0),
            SQL_SUCCESS) << s2.Diag();
  EXPECT_EQ(ColumnNames(s2.stmt)[0], "PROCEDURE_CAT");
  EXPECT_EQ(ColumnNames(s2.stmt)[7], "COLUMN_SIZE");
  EXPECT_EQ(TextRows(s2.stmt).size(), 3u);
}

// On TDS 4.2 (a 6.5 server) a catalog pattern lists the matching databases
// and reads their tables with one query the driver composes; a pattern
// matching no database gives the empty result with the usual columns.
TEST(CatalogTds42Test, CatalogPatternListsTablesAcrossDatabases) {
  Emulator emu({"--refuse-login7", "--version", "6.5", "--databases", "mastery,o'd]b"});
  Session s(emu);
  ASSERT_TRUE(s.connected);
  CreateSchema(s);
  const size_t before = emu.RequestLog().size();
  ASSERT_EQ(Tables(s, "mast%", nullptr, "%orders", "VIEW,'TABLE'"), SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(ColumnNames(s.stmt), (Strings{"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "TABLE_TYPE", "REMARKS"}));
  EXPECT_EQ(TextRows(s.stmt), (Strings{"master|dbo|orders|TABLE|~", "mastery|dbo|orders|TABLE|~",
                                       "master|dbo|big_orders|VIEW|~", "mastery|dbo|big_orders|VIEW|~"}));
  const std::string log = emu.RequestLog().substr(before);
  EXPECT_NE(log.find("sysdatabases where name like 'mast%'"), std::string::npos) << log;
  EXPECT_NE(log.find("from [mastery]..sysusers"), std::string::npos) << log;
  EXPECT_NE(log.find("'UV')"), std::string::npos) << log;
  // Only tables; a database name with a quote and a bracket stays quoted.
  ASSERT_EQ(Tables(s, "o%", nullptr, "cust_mers", "TABLE"), SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(TextRows(s.stmt), (Strings{"o'd]b|dbo|customers|TABLE|~"}));
  EXPECT_NE(emu.RequestLog().find("convert(sysname,'o''d]b')"), std::string::npos) << emu.RequestLog();
  EXPECT_NE(emu.RequestLog().find("[o'd]]b]..sysobjects"), std::string::npos) << emu.RequestLog();
  ASSERT_EQ(Tables(s, "zz%", nullptr, nullptr, nullptr), SQL_SUCCESS) << s.Diag();
  EXPECT_EQ(ColumnNames(s.stmt)[0], "TABLE_CAT");
  EXPECT_TRUE(TextRows(s.stmt).empty());
}

// An ANSI application's UTF-8 name reaches the driver widened byte by byte
// (one unit per byte): with the UTF-8 code page the catalog query undoes
// that and finds the table, as an application's own statement text does.
TEST(CatalogWidenedNameTest, Utf8NameOfAnAnsiApplicationFindsItsTable) {
  Emulator emu({"--version", "15.0"});
  Session s(emu, "IANAAppCodePage=106");
  ASSERT_TRUE(s.connected);
  std::u16string create = u"create table [\U0001F600t] (a int)";
  ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirectW(s.stmt, reinterpret_cast<SQLWCHAR*>(create.data()), SQL_NTS)))
      << s.Diag();
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  std::u16string widened;
  for (unsigned char b : std::string("\xF0\x9F\x98\x80t")) widened.push_back(char16_t(b));
  ASSERT_EQ(SQLColumnsW(s.stmt, nullptr, 0, nullptr, 0, reinterpret_cast<SQLWCHAR*>(widened.data()), SQL_NTS,
                        nullptr, 0),
            SQL_SUCCESS)
      << s.Diag();
  EXPECT_EQ(Column(TextRows(s.stmt), 4), (Strings{"a"}));
}

}  // namespace
