// An ODBC 2 application as such programs are written: SQLAllocEnv,
// SQLAllocConnect and SQLConnect with a data source, the 8-bit calls, no
// ODBC version set. What it sees of fetching, of messages before results,
// of catalog column names and of the date and time type codes; and where
// an ODBC 3 application sees messages before a result set.
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "direct_driver.h"
#include "emulator_session.h"

namespace {

using marl::test::Emulator;
using marl::test::Session;

SQLCHAR* Text(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }

// The application's handles on a data source of this test's own odbc.ini
// that names the emulator.
class Odbc2App {
 public:
  explicit Odbc2App(const Emulator& emu) {
    const char* dir = std::getenv("ODBCSYSINI");
    // One file per process: ctest runs this file's tests side by side.
    ini_ = std::string(dir != nullptr ? dir : "/tmp") + "/odbc2_application_test_" + std::to_string(getpid()) +
           "_odbc.ini";
    std::ofstream(ini_) << "[odbc2emu]\nDriver=marl27\nAddress=" << emu.Address() << "\n";
    setenv("ODBCINI", ini_.c_str(), 1);
    SQLAllocEnv(&env);
    SQLAllocConnect(env, &dbc);
    rc = SQLConnect(dbc, Text("odbc2emu"), SQL_NTS, Text("sa"), SQL_NTS, Text("pw"), SQL_NTS);
    if (SQL_SUCCEEDED(rc)) SQLAllocStmt(dbc, &stmt);
  }
  ~Odbc2App() {
    if (stmt != SQL_NULL_HSTMT) SQLFreeStmt(stmt, SQL_DROP);
    SQLDisconnect(dbc);
    SQLFreeConnect(dbc);
    SQLFreeEnv(env);
    std::remove(ini_.c_str());
  }
  Odbc2App(const Odbc2App&) = delete;
  Odbc2App& operator=(const Odbc2App&) = delete;

  SQLRETURN Exec(const std::string& sql) { return SQLExecDirect(stmt, Text(sql), SQL_NTS); }
  // The statement's messages, through the ODBC 2 call: "STATE text" each.
  std::string Errors() {
    std::string all;
    SQLCHAR state[6], text[512];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    while (SQL_SUCCEEDED(SQLError(env, dbc, stmt, state, &native, text, sizeof text, &length)))
      all += std::string(reinterpret_cast<char*>(state)) + " " + reinterpret_cast<char*>(text) + "\n";
    return all;
  }
  SQLSMALLINT Columns() {
    SQLSMALLINT n = -1;
    SQLNumResultCols(stmt, &n);
    return n;
  }
  // The integer in column 1 of the next row; -1 when there is none.
  long NextValue() {
    if (!SQL_SUCCEEDED(SQLFetch(stmt))) return -1;
    SQLINTEGER v = -1;
    SQLGetData(stmt, 1, SQL_C_SLONG, &v, 0, nullptr);
    return v;
  }
  std::string ColumnName(SQLUSMALLINT column) {
    SQLCHAR name[128] = {};
    SQLSMALLINT length = 0;
    SQLDescribeCol(stmt, column, name, sizeof name, &length, nullptr, nullptr, nullptr, nullptr);
    return reinterpret_cast<char*>(name);
  }
  // Column `column` of every remaining row, as text.
  std::vector<std::string> ColumnText(SQLUSMALLINT column) {
    std::vector<std::string> out;
    while (SQL_SUCCEEDED(SQLFetch(stmt))) {
      char v[256] = {};
      SQLLEN ind = 0;
      SQLGetData(stmt, column, SQL_C_CHAR, v, sizeof v, &ind);
      out.push_back(ind == SQL_NULL_DATA ? "null" : v);
    }
    SQLFreeStmt(stmt, SQL_CLOSE);
    return out;
  }

  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  SQLRETURN rc = SQL_ERROR;

 private:
  std::string ini_;
};

std::string Inserts(const std::string& table, int n) {
  std::string sql = "create table " + table + " (n int)\n";
  for (int i = 1; i <= n; ++i) sql += "insert into " + table + " values (" + std::to_string(i) + ")\n";
  return sql;
}

// SQLFetch reads one row whatever the row array size, and leaves the rows
// fetched count and the row status array alone: on a plain result set and
// through a server cursor.
TEST(Odbc2Application, FetchReadsOneRowWithoutRowsetFields) {
  Emulator emu{std::vector<std::string>{}};
  Odbc2App app(emu);
  ASSERT_TRUE(SQL_SUCCEEDED(app.rc)) << app.Errors();
  ASSERT_EQ(SQL_SUCCESS, app.Exec(Inserts("f", 7))) << app.Errors();
  SQLFreeStmt(app.stmt, SQL_CLOSE);
  for (const bool cursor : {false, true}) {
    SCOPED_TRACE(cursor ? "server cursor" : "plain result set");
    if (cursor) {
      ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(app.stmt, SQL_ATTR_CURSOR_TYPE,
                                            reinterpret_cast<SQLPOINTER>(SQL_CURSOR_KEYSET_DRIVEN), 0))
          << app.Errors();
    }
    ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(app.stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(5), 0));
    SQLULEN fetched = 99;
    SQLUSMALLINT status[5] = {77, 77, 77, 77, 77};
    SQLINTEGER values[5] = {-1, -1, -1, -1, -1};
    ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(app.stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0));
    ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(app.stmt, SQL_ATTR_ROW_STATUS_PTR, status, 0));
    ASSERT_EQ(SQL_SUCCESS, SQLBindCol(app.stmt, 1, SQL_C_SLONG, values, 0, nullptr));
    ASSERT_EQ(SQL_SUCCESS, app.Exec("select n from f order by n")) << app.Errors();
    std::vector<SQLINTEGER> seen;
    for (int i = 0; i < 10 && SQLFetch(app.stmt) == SQL_SUCCESS; ++i) {
      seen.push_back(values[0]);
      EXPECT_EQ(-1, values[1]) << "a second row was written";
    }
    EXPECT_EQ(seen, (std::vector<SQLINTEGER>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(99u, fetched);
    for (const SQLUSMALLINT s : status) EXPECT_EQ(77, s);
    SQLFreeStmt(app.stmt, SQL_CLOSE);
    SQLFreeStmt(app.stmt, SQL_UNBIND);
    SQLSetStmtAttr(app.stmt, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
    SQLSetStmtAttr(app.stmt, SQL_ATTR_ROW_STATUS_PTR, nullptr, 0);
  }
}

// A message before a result set goes with that result set: in a batch,
// and between a procedure's result sets.
TEST(Odbc2Application, MessagesBeforeAResultSetAreNotAResultOfTheirOwn) {
  Emulator emu{std::vector<std::string>{}};
  Odbc2App app(emu);
  ASSERT_TRUE(SQL_SUCCEEDED(app.rc)) << app.Errors();
  ASSERT_EQ(SQL_SUCCESS, app.Exec(Inserts("m", 3))) << app.Errors();
  SQLFreeStmt(app.stmt, SQL_CLOSE);
  ASSERT_EQ(SQL_SUCCESS_WITH_INFO, app.Exec("print 'START' select count(*) from m print 'END'"));
  EXPECT_NE(app.Errors().find("START"), std::string::npos);
  EXPECT_EQ(1, app.Columns());
  EXPECT_EQ(3, app.NextValue());
  SQLFreeStmt(app.stmt, SQL_CLOSE);

  ASSERT_EQ(SQL_SUCCESS, app.Exec("create procedure mp as select 1 raiserror('between', 10, 1) select 2"))
      << app.Errors();
  SQLFreeStmt(app.stmt, SQL_CLOSE);
  ASSERT_TRUE(SQL_SUCCEEDED(app.Exec("exec mp"))) << app.Errors();
  EXPECT_EQ(1, app.Columns());
  EXPECT_EQ(1, app.NextValue());
  ASSERT_EQ(SQL_SUCCESS_WITH_INFO, SQLMoreResults(app.stmt));
  EXPECT_NE(app.Errors().find("between"), std::string::npos);
  EXPECT_EQ(1, app.Columns());
  EXPECT_EQ(2, app.NextValue());
}

// The driver's own entry points: after SQL_NO_DATA the driver manager does
// not pass the driver's diagnostics on, and what SQLFetch posted with it is
// what is tested here.
marl::test::DirectDriver drv;

// A connection opened on the driver itself, for an application of the
// given ODBC version.
struct DirectApp {
  SQLHENV env = nullptr;
  SQLHDBC dbc = nullptr;
  SQLHSTMT stmt = nullptr;
  bool connected = false;
  DirectApp(const Emulator& emu, SQLINTEGER version) {
    drv.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    drv.SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(version)), 0);
    drv.SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    std::u16string cs = marl::test::U(emu.ConnectionString("marl27"));
    connected = SQL_SUCCEEDED(drv.SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(cs.data()), SQL_NTS,
                                                    nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT));
    if (connected) drv.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
  }
  ~DirectApp() {
    if (stmt != nullptr) drv.SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    if (connected) drv.SQLDisconnect(dbc);
    drv.SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    drv.SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
  DirectApp(const DirectApp&) = delete;
  DirectApp& operator=(const DirectApp&) = delete;
  SQLRETURN Exec(const std::string& sql) {
    std::u16string text = marl::test::U(sql);
    return drv.SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
  }
  // The statement's diagnostics as "STATE text" lines.
  std::string Diag() {
    std::string all;
    SQLWCHAR state[6] = {}, text[512];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    for (SQLSMALLINT i = 1;
         SQL_SUCCEEDED(drv.SQLGetDiagRecW(SQL_HANDLE_STMT, stmt, i, state, &native, text, 512, &length)); ++i)
      all += marl::test::Narrow(state, 5) + " " + marl::test::Narrow(text, size_t(std::min<int>(length, 511))) + "\n";
    return all;
  }
  SQLSMALLINT Columns() {
    SQLSMALLINT n = -1;
    drv.SQLNumResultCols(stmt, &n);
    return n;
  }
  // Column 1 of the remaining rows, joined with ' '.
  std::string Rows() {
    std::string out;
    while (drv.SQLFetch(stmt) == SQL_SUCCESS) {
      SQLINTEGER v = 0;
      drv.SQLGetData(stmt, 1, SQL_C_LONG, &v, 0, nullptr);
      out += (out.empty() ? "" : " ") + std::to_string(v);
    }
    return out;
  }
};

// A message between a procedure's two result sets. The SQLFetch that ends
// the first set's rows says SQL_NO_DATA without it (a driver manager drops
// the records of SQL_NO_DATA); SQLMoreResults has it, with information
// also for an error (the second set remains): an ODBC 2 application with
// the second set, an ODBC 3 application as a result of its own or with the
// second set.
TEST(Odbc2Application, MessageBetweenProcedureResultsGoesWithTheFetchThatEndsTheRows) {
  ASSERT_TRUE(drv.Load());
  Emulator emu{std::vector<std::string>{}};
  for (const SQLINTEGER version : {SQL_OV_ODBC2, SQL_OV_ODBC3}) {
    DirectApp s(emu, version);
    ASSERT_TRUE(s.connected);
    for (const int severity : {10, 16}) {
      for (const char* nocount : {"", "set nocount on "}) {
        const std::string proc = "mr" + std::to_string(severity) + (*nocount ? "n" : "");
        ASSERT_EQ(SQL_SUCCESS, s.Exec("create procedure " + proc + " as " + nocount +
                                      "select 1 raiserror('between', " + std::to_string(severity) +
                                      ", 1) select 2"))
            << s.Diag();
        drv.SQLFreeStmt(s.stmt, SQL_CLOSE);
        for (const std::string& call : {"exec " + proc, "{call " + proc + "}"}) {
          SCOPED_TRACE("ODBC " + std::to_string(version) + ", " + call);
          ASSERT_EQ(SQL_SUCCESS, s.Exec(call)) << s.Diag();
          ASSERT_EQ(SQL_SUCCESS, drv.SQLFetch(s.stmt));
          const SQLRETURN ended = drv.SQLFetch(s.stmt);
          const std::string atEnd = s.Diag();
          const SQLRETURN more = drv.SQLMoreResults(s.stmt);
          const std::string atMore = s.Diag();
          EXPECT_EQ(SQL_NO_DATA, ended);
          EXPECT_EQ("", atEnd);
          EXPECT_EQ(SQL_SUCCESS_WITH_INFO, more);
          EXPECT_NE(std::string::npos, atMore.find("between")) << atMore;
          if (version == SQL_OV_ODBC3) {
            if (s.Columns() == 0) {
              EXPECT_EQ(SQL_SUCCESS, drv.SQLMoreResults(s.stmt)) << s.Diag();
            }
          }
          EXPECT_EQ(1, s.Columns());
          EXPECT_EQ("2", s.Rows());
          EXPECT_EQ(SQL_NO_DATA, drv.SQLMoreResults(s.stmt));
          drv.SQLFreeStmt(s.stmt, SQL_CLOSE);
        }
      }
    }
  }
}

// What comes with the next result set's columns stays with that result for
// an ODBC 2 application: an error met computing its rows is reported by
// SQLMoreResults, not by the SQLFetch that ends the rows before it.
TEST(Odbc2Application, ErrorOfTheNextResultSetGoesWithIt) {
  ASSERT_TRUE(drv.Load());
  Emulator emu{std::vector<std::string>{}};
  DirectApp s(emu, SQL_OV_ODBC2);
  ASSERT_TRUE(s.connected);
  ASSERT_EQ(SQL_SUCCESS, s.Exec("create table dz (v int) insert into dz values (1)")) << s.Diag();
  drv.SQLFreeStmt(s.stmt, SQL_CLOSE);
  ASSERT_EQ(SQL_SUCCESS, s.Exec("create procedure dzp as select v from dz select v / (v - v) from dz")) << s.Diag();
  drv.SQLFreeStmt(s.stmt, SQL_CLOSE);
  ASSERT_EQ(SQL_SUCCESS, s.Exec("exec dzp")) << s.Diag();
  EXPECT_EQ("1", s.Rows());
  EXPECT_EQ("", s.Diag());
  EXPECT_EQ(SQL_ERROR, drv.SQLMoreResults(s.stmt));
  EXPECT_NE(std::string::npos, s.Diag().find("Divide by zero")) << s.Diag();
  EXPECT_EQ(SQL_NO_DATA, drv.SQLMoreResults(s.stmt));
}

// An ODBC 3 application: a message that comes directly before a result
// set's columns (no DONE between them, as with SET NOCOUNT ON or a PRINT)
// is part of that result.
TEST(Odbc3Application, MessageDirectlyBeforeAResultSetJoinsIt) {
  Emulator emu{std::vector<std::string>{}};
  Session s(emu);
  ASSERT_TRUE(s.connected);
  ASSERT_EQ(SQL_SUCCESS, s.Exec("set nocount on select 1 print 'between' select 2"));
  SQLSMALLINT columns = -1;
  ASSERT_EQ(SQL_SUCCESS, SQLNumResultCols(s.stmt, &columns));
  EXPECT_EQ(1, columns);
  EXPECT_EQ("1", s.Rows());
  ASSERT_EQ(SQL_SUCCESS_WITH_INFO, SQLMoreResults(s.stmt));
  EXPECT_NE(s.Diag().find("between"), std::string::npos) << s.Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLNumResultCols(s.stmt, &columns));
  EXPECT_EQ(1, columns);
  EXPECT_EQ("2", s.Rows());
  EXPECT_EQ(SQL_NO_DATA, SQLMoreResults(s.stmt));

  // The same at the start of a reply.
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  ASSERT_EQ(SQL_SUCCESS_WITH_INFO, s.Exec("print 'START' select 3"));
  ASSERT_EQ(SQL_SUCCESS, SQLNumResultCols(s.stmt, &columns));
  EXPECT_EQ(1, columns);
  EXPECT_EQ("3", s.Rows());
}

// Catalog results take the ODBC 3 column names for an ODBC 2 application
// too, from the catalog procedures and from the queries that answer for
// them on newer servers.
TEST(Odbc2Application, CatalogColumnsTakeOdbc3Names) {
  for (const char* version : {"9", "15.0"}) {
    SCOPED_TRACE(version);
    Emulator emu({"--version", version});
    Odbc2App app(emu);
    ASSERT_TRUE(SQL_SUCCEEDED(app.rc)) << app.Errors();
    ASSERT_EQ(SQL_SUCCESS, app.Exec("create table cat2 (id int primary key, amount decimal(9,2))"))
        << app.Errors();
    SQLFreeStmt(app.stmt, SQL_CLOSE);
    ASSERT_EQ(SQL_SUCCESS, SQLTables(app.stmt, nullptr, 0, nullptr, 0, Text("cat2"), SQL_NTS, nullptr, 0))
        << app.Errors();
    EXPECT_EQ("TABLE_CAT", app.ColumnName(1));
    EXPECT_EQ("TABLE_SCHEM", app.ColumnName(2));
    SQLFreeStmt(app.stmt, SQL_CLOSE);
    ASSERT_EQ(SQL_SUCCESS, SQLColumns(app.stmt, nullptr, 0, nullptr, 0, Text("cat2"), SQL_NTS, nullptr, 0))
        << app.Errors();
    std::vector<std::string> names;
    for (SQLUSMALLINT c = 1; c <= 10; ++c) names.push_back(app.ColumnName(c));
    EXPECT_EQ(names, (std::vector<std::string>{"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "COLUMN_NAME", "DATA_TYPE",
                                               "TYPE_NAME", "COLUMN_SIZE", "BUFFER_LENGTH", "DECIMAL_DIGITS",
                                               "NUM_PREC_RADIX"}));
    SQLFreeStmt(app.stmt, SQL_CLOSE);
    ASSERT_EQ(SQL_SUCCESS, SQLPrimaryKeys(app.stmt, nullptr, 0, nullptr, 0, Text("cat2"), SQL_NTS))
        << app.Errors();
    EXPECT_EQ("TABLE_CAT", app.ColumnName(1));
    SQLFreeStmt(app.stmt, SQL_CLOSE);
    for (const SQLSMALLINT type : {SQL_VARCHAR, SQL_ALL_TYPES, SQL_DATE, SQL_LONGVARCHAR}) {
      SCOPED_TRACE(type);
      ASSERT_EQ(SQL_SUCCESS, SQLGetTypeInfo(app.stmt, type)) << app.Errors();
      EXPECT_EQ("COLUMN_SIZE", app.ColumnName(3));
      EXPECT_EQ("FIXED_PREC_SCALE", app.ColumnName(11));
      EXPECT_EQ("AUTO_UNIQUE_VALUE", app.ColumnName(12));
      SQLFreeStmt(app.stmt, SQL_CLOSE);
    }
  }
}

// The date, time and timestamp rows of SQLGetTypeInfo carry the ODBC 2
// codes 9, 10 and 11, by type and among all types, as SQLDescribeCol and
// SQLColumns give them.
TEST(Odbc2Application, TypeInfoGivesOdbc2DateTimeCodes) {
  Emulator emu({"--version", "15.0"});
  Odbc2App app(emu);
  ASSERT_TRUE(SQL_SUCCEEDED(app.rc)) << app.Errors();
  const std::pair<SQLSMALLINT, const char*> byType[] = {
      {SQL_DATE, "9"}, {SQL_TIMESTAMP, "11"}, {SQL_TYPE_DATE, "9"}, {SQL_TYPE_TIMESTAMP, "11"}};
  for (const auto& [type, code] : byType) {
    SCOPED_TRACE(type);
    ASSERT_EQ(SQL_SUCCESS, SQLGetTypeInfo(app.stmt, type)) << app.Errors();
    const std::vector<std::string> codes = app.ColumnText(2);
    ASSERT_FALSE(codes.empty());
    for (const std::string& c : codes) EXPECT_EQ(code, c);
  }
  ASSERT_EQ(SQL_SUCCESS, SQLGetTypeInfo(app.stmt, SQL_ALL_TYPES)) << app.Errors();
  const std::vector<std::string> all = app.ColumnText(2);
  for (const char* odbc3 : {"91", "92", "93"}) EXPECT_EQ(std::count(all.begin(), all.end(), odbc3), 0) << odbc3;
  for (const char* odbc2 : {"9", "11"}) EXPECT_GT(std::count(all.begin(), all.end(), odbc2), 0) << odbc2;
  // The same codes as the column description.
  ASSERT_TRUE(SQL_SUCCEEDED(app.Exec("create table dt2 (d date, t datetime)"))) << app.Errors();
  SQLFreeStmt(app.stmt, SQL_CLOSE);
  ASSERT_TRUE(SQL_SUCCEEDED(app.Exec("select d, t from dt2"))) << app.Errors();
  SQLSMALLINT types[2] = {};
  for (SQLUSMALLINT c = 1; c <= 2; ++c)
    SQLDescribeCol(app.stmt, c, nullptr, 0, nullptr, &types[c - 1], nullptr, nullptr, nullptr);
  EXPECT_EQ(SQL_DATE, types[0]);
  EXPECT_EQ(SQL_TIMESTAMP, types[1]);
}

}  // namespace
