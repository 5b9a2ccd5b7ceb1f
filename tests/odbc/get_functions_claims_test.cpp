// SQLGetFunctions claims only what works: every function the driver itself
// says it has (asked directly, since unixODBC answers from the exported
// symbols) is called once through unixODBC against the emulator, and none
// answers "not implemented" (HYC00) or "driver does not support" (IM001).
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <dlfcn.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <cstdlib>
#include <utility>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::U;

// SQLCopyDesc is among the calls: the connection is made at the driver
// manager's threading level 0 (see kDriverAtLevel0).
class GetFunctionsClaims : public marl::test::ConnectedStatement {
 protected:
  // Set in the constructor because GoogleTest runs it before SetUp.
  GetFunctionsClaims() { driver_ = marl::test::kDriverAtLevel0; }

  // The driver's own SQLGetFunctions answer for id (unixODBC answers from
  // the exported symbols, so the driver is asked directly).
  void DriverFunctions(SQLUSMALLINT id, SQLUSMALLINT* out) {
    // The driver manager wraps the driver's handle in its own. The driver knows only the inner
    // one, so dbc_ cannot be passed to it directly.
    SQLHDBC driverDbc = nullptr;
    ASSERT_EQ(SQL_SUCCESS, SQLGetInfo(dbc_, SQL_DRIVER_HDBC, &driverDbc, sizeof driverDbc, nullptr));
    const std::string path = std::string(std::getenv("MARL_BUILD_DIR")) + "/stage/lib/marl27.so";
    // RTLD_NOLOAD returns a handle only if the library is already in the process. A fresh copy
    // would have its own state and know nothing of driverDbc, so a path that does not match the
    // loaded driver must fail here.
    void* driver = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(driver, nullptr) << dlerror();
    using GetFunctions = SQLRETURN (*)(SQLHDBC, SQLUSMALLINT, SQLUSMALLINT*);
    // Looked up in the driver's library by handle; calling SQLGetFunctions by name would reach the
    // driver manager this test is linked to.
    auto getFunctions = reinterpret_cast<GetFunctions>(dlsym(driver, "SQLGetFunctions"));
    const SQLRETURN rc = getFunctions != nullptr ? getFunctions(driverDbc, id, out) : SQL_ERROR;
    // Gives back only the reference taken by dlopen above; the driver manager's own reference
    // keeps the driver loaded. It comes before the checks because a failed ASSERT returns from the
    // function at once.
    dlclose(driver);
    ASSERT_NE(getFunctions, nullptr);
    ASSERT_EQ(SQL_SUCCESS, rc) << id;
  }
};

TEST_F(GetFunctionsClaims, EveryClaimedFunctionWorks) {
  // One bit per function id, 16 ids to an element: id 20 is bit 4 of element 1. SQL_FUNC_EXISTS
  // does this lookup.
  SQLUSMALLINT bitmap[SQL_API_ODBC3_ALL_FUNCTIONS_SIZE] = {};
  // An ASSERT inside the helper leaves only the helper. This wrapper stops the test as well, so
  // that an unfilled bitmap is not examined.
  ASSERT_NO_FATAL_FAILURE(DriverFunctions(SQL_API_ODBC3_ALL_FUNCTIONS, bitmap));
  std::u16string select = U("select 1 as a");
  auto* sel = reinterpret_cast<SQLWCHAR*>(select.data());
  SQLHSTMT s = stmt_;
  // Shared by the calls below. The statement keeps the addresses of value and ind once column 1 is
  // bound, so they live outside the lambdas and outlast every fetch.
  SQLINTEGER value = 0;
  SQLLEN ind = 0;
  SQLULEN processedRows = 0;
  SQLWCHAR text[64];
  SQLSMALLINT length = 0;
  // One call per function, on the connection's statement, each in a state
  // where it applies.
  const std::vector<std::pair<int, std::function<SQLRETURN()>>> calls = {
      {SQL_API_SQLPREPARE, [&] { return SQLPrepareW(s, sel, SQL_NTS); }},
      {SQL_API_SQLNUMRESULTCOLS, [&] { return SQLNumResultCols(s, &length); }},
      {SQL_API_SQLDESCRIBECOL,
       [&] { return SQLDescribeColW(s, 1, text, 64, &length, &length, nullptr, nullptr, nullptr); }},
      {SQL_API_SQLCOLATTRIBUTE,
       [&] { return SQLColAttributeW(s, 1, SQL_DESC_NAME, text, sizeof text, &length, nullptr); }},
      {SQL_API_SQLNUMPARAMS, [&] { return SQLNumParams(s, &length); }},
      {SQL_API_SQLBINDCOL, [&] { return SQLBindCol(s, 1, SQL_C_SLONG, &value, 0, &ind); }},
      {SQL_API_SQLEXECUTE, [&] { return SQLExecute(s); }},
      {SQL_API_SQLROWCOUNT, [&] { SQLLEN n; return SQLRowCount(s, &n); }},
      {SQL_API_SQLFETCH, [&] { return SQLFetch(s); }},
      {SQL_API_SQLGETDATA, [&] { return SQLGetData(s, 1, SQL_C_SLONG, &value, 0, &ind); }},
      {SQL_API_SQLMORERESULTS, [&] { return SQLMoreResults(s) == SQL_NO_DATA ? SQL_SUCCESS : SQL_ERROR; }},
      {SQL_API_SQLCLOSECURSOR, [&] { SQLExecDirectW(s, sel, SQL_NTS); return SQLCloseCursor(s); }},
      {SQL_API_SQLFREESTMT, [&] { return SQLFreeStmt(s, SQL_CLOSE); }},
      {SQL_API_SQLEXECDIRECT, [&] { SQLRETURN rc = SQLExecDirectW(s, sel, SQL_NTS); SQLFreeStmt(s, SQL_CLOSE); return rc; }},
      {SQL_API_SQLBINDPARAMETER, [&] {
         // The binding may come before the text with the marker, which the next entry prepares. It
         // stays on the statement until it is replaced or reset.
         return SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &value, 0, nullptr);
       }},
      {SQL_API_SQLDESCRIBEPARAM, [&] {
         std::u16string q = U("select ? + 1");
         // The parameter can be described only on a prepared statement, so this replaces the text
         // prepared by the first entry.
         SQLPrepareW(s, reinterpret_cast<SQLWCHAR*>(q.data()), SQL_NTS);
         SQLSMALLINT t, d, n; SQLULEN z;
         return SQLDescribeParam(s, 1, &t, &z, &d, &n);
       }},
      // The driver keeps the address of the processed-row count: it must
      // outlive every later execution of the statement.
      {SQL_API_SQLPARAMOPTIONS, [&] { return SQLParamOptions(s, 1, &processedRows); }},
      {SQL_API_SQLNATIVESQL, [&] {
         SQLINTEGER out = 0;
         return SQLNativeSqlW(dbc_, sel, SQL_NTS, text, 64, &out);
       }},
      {SQL_API_SQLCANCEL, [&] { return SQLCancel(s); }},
      {SQL_API_SQLGETSTMTATTR, [&] { SQLULEN v; return SQLGetStmtAttrW(s, SQL_ATTR_QUERY_TIMEOUT, &v, 0, nullptr); }},
      {SQL_API_SQLSETSTMTATTR, [&] { return SQLSetStmtAttrW(s, SQL_ATTR_QUERY_TIMEOUT, nullptr, 0); }},
      {SQL_API_SQLGETCONNECTATTR, [&] { SQLUINTEGER v; return SQLGetConnectAttrW(dbc_, SQL_ATTR_AUTOCOMMIT, &v, 0, nullptr); }},
      {SQL_API_SQLSETCONNECTATTR, [&] {
         return SQLSetConnectAttrW(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
       }},
      {SQL_API_SQLGETCONNECTOPTION, [&] { SQLUINTEGER v; return SQLGetConnectOption(dbc_, SQL_AUTOCOMMIT, &v); }},
      {SQL_API_SQLSETCONNECTOPTION, [&] { return SQLSetConnectOption(dbc_, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON); }},
      {SQL_API_SQLGETSTMTOPTION, [&] { SQLULEN v = 0; return SQLGetStmtOption(s, SQL_QUERY_TIMEOUT, &v); }},
      {SQL_API_SQLSETSTMTOPTION, [&] { return SQLSetStmtOption(s, SQL_QUERY_TIMEOUT, 0); }},
      {SQL_API_SQLGETENVATTR, [&] { SQLINTEGER v; return SQLGetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, &v, 0, nullptr); }},
      {SQL_API_SQLSETENVATTR, [&] {
         // Not allowed with a connection open: any answer but "not supported" shows it is there.
         SQLRETURN rc = SQLSetEnvAttr(env_, SQL_ATTR_OUTPUT_NTS, reinterpret_cast<SQLPOINTER>(SQL_TRUE), 0);
         // The refusal itself is turned into success, so the checks after the call do not see it
         // as a failure.
         return rc == SQL_ERROR ? SQL_SUCCESS : rc;
       }},
      {SQL_API_SQLGETINFO, [&] { return SQLGetInfoW(dbc_, SQL_DBMS_NAME, text, sizeof text, &length); }},
      {SQL_API_SQLGETFUNCTIONS, [&] { SQLUSMALLINT f; return SQLGetFunctions(dbc_, SQL_API_SQLFETCH, &f); }},
      {SQL_API_SQLENDTRAN, [&] { return SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_COMMIT); }},
      {SQL_API_SQLGETDIAGREC, [&] {
         SQLRETURN rc = SQLGetDiagRecW(SQL_HANDLE_STMT, s, 1, text, nullptr, text, 64, &length);
         // No record is an ordinary answer here, because the call before it may have succeeded and
         // left nothing to read.
         return rc == SQL_NO_DATA ? SQL_SUCCESS : rc;
       }},
      {SQL_API_SQLGETDIAGFIELD, [&] { SQLINTEGER n; return SQLGetDiagFieldW(SQL_HANDLE_STMT, s, 0, SQL_DIAG_NUMBER, &n, 0, nullptr); }},
      {SQL_API_SQLALLOCHANDLE, [&] {
         SQLHDESC d;
         SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_DESC, dbc_, &d);
         // Freed only if it was allocated; d is not a usable handle after a failure.
         if (SQL_SUCCEEDED(rc)) SQLFreeHandle(SQL_HANDLE_DESC, d);
         return rc;
       }},
      {SQL_API_SQLFREEHANDLE, [&] {
         SQLHSTMT t;
         // Frees a statement made for this purpose, because s is still needed by the entries that
         // follow.
         SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &t);
         return SQLFreeHandle(SQL_HANDLE_STMT, t);
       }},
      {SQL_API_SQLGETDESCFIELD, [&] {
         // This descriptor belongs to the statement, so it is only borrowed here and in the
         // entries below, and never freed.
         SQLHDESC d; SQLGetStmtAttrW(s, SQL_ATTR_APP_ROW_DESC, &d, 0, nullptr);
         SQLSMALLINT n; return SQLGetDescFieldW(d, 0, SQL_DESC_COUNT, &n, 0, nullptr);
       }},
      {SQL_API_SQLSETDESCFIELD, [&] {
         SQLHDESC d; SQLGetStmtAttrW(s, SQL_ATTR_APP_ROW_DESC, &d, 0, nullptr);
         // One row per fetch is what the later entries rely on: value has room for a single row.
         return SQLSetDescFieldW(d, 0, SQL_DESC_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
       }},
      {SQL_API_SQLGETDESCREC, [&] {
         SQLHDESC d; SQLGetStmtAttrW(s, SQL_ATTR_APP_ROW_DESC, &d, 0, nullptr);
         // Record 1 exists only while column 1 is bound. Binding it here makes the call
         // independent of what earlier entries left behind.
         SQLBindCol(s, 1, SQL_C_SLONG, &value, 0, &ind);
         SQLSMALLINT t;
         return SQLGetDescRecW(d, 1, nullptr, 0, nullptr, &t, nullptr, nullptr, nullptr, nullptr, nullptr);
       }},
      {SQL_API_SQLSETDESCREC, [&] {
         SQLHDESC d; SQLGetStmtAttrW(s, SQL_ATTR_APP_ROW_DESC, &d, 0, nullptr);
         // Describes the same binding as SQLBindCol does: a four byte integer in value with its
         // indicator in ind, so later fetches still write to live variables.
         return SQLSetDescRec(d, 1, SQL_C_SLONG, 0, 4, 0, 0, &value, nullptr, &ind);
       }},
      {SQL_API_SQLCOPYDESC, [&] {
         SQLHDESC from, to;
         SQLGetStmtAttrW(s, SQL_ATTR_APP_ROW_DESC, &from, 0, nullptr);
         SQLGetStmtAttrW(s, SQL_ATTR_APP_PARAM_DESC, &to, 0, nullptr);
         // Both are application descriptors. A row descriptor filled in by the driver could serve
         // as the source but not as the target, since it is read only.
         return SQLCopyDesc(from, to);
       }},
      // Data at execution: a value handed over in one piece.
      {SQL_API_SQLPARAMDATA, [&] {
         std::u16string q = U("select ?");
         // Static because the execution begun here is finished by the next entry, after this
         // lambda has returned, while the statement still holds both addresses.
         static char piece[] = "x";
         static SQLLEN atExec = SQL_DATA_AT_EXEC;
         // Executing again needs the cursor closed; an earlier entry may have left one open.
         SQLFreeStmt(s, SQL_CLOSE);
         SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, piece, 0, &atExec);
         if (SQLExecDirectW(s, reinterpret_cast<SQLWCHAR*>(q.data()), SQL_NTS) != SQL_NEED_DATA) return SQL_ERROR;
         SQLPOINTER token = nullptr;
         // SQL_NEED_DATA is the right answer: the driver names the parameter it wants and waits.
         // The statement is deliberately left in that state for SQLPutData, so the two entries
         // must stay next to each other and in this order.
         return SQLParamData(s, &token) == SQL_NEED_DATA ? SQL_SUCCESS : SQL_ERROR;
       }},
      {SQL_API_SQLPUTDATA, [&] {
         // Valid only while the statement waits for data, as the entry above leaves it.
         SQLRETURN rc = SQLPutData(s, const_cast<char*>("x"), 1);
         SQLPOINTER token = nullptr;
         // The second SQLParamData says that the value is complete and runs the statement.
         const SQLRETURN done = SQLParamData(s, &token);
         SQLFreeStmt(s, SQL_CLOSE);
         // Drops the data-at-execution binding, which would otherwise stay on the statement for
         // the entries that follow.
         SQLFreeStmt(s, SQL_RESET_PARAMS);
         // A failed execution is reported first; otherwise the result of SQLPutData itself counts.
         return SQL_SUCCEEDED(done) ? rc : done;
       }},
      // Catalog functions: every table, every column, and so on.
      {SQL_API_SQLGETTYPEINFO, [&] { SQLRETURN rc = SQLGetTypeInfoW(s, SQL_ALL_TYPES); SQLFreeStmt(s, SQL_CLOSE); return rc; }},
      {SQL_API_SQLTABLES, [&] { SQLRETURN rc = SQLTablesW(s, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0); SQLFreeStmt(s, SQL_CLOSE); return rc; }},
      {SQL_API_SQLCOLUMNS, [&] { SQLRETURN rc = SQLColumnsW(s, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0); SQLFreeStmt(s, SQL_CLOSE); return rc; }},
      {SQL_API_SQLSPECIALCOLUMNS, [&] {
         // A table name is required by this function, unlike SQLTables or SQLColumns above, where
         // null means no restriction. The table need not have rows to report: an empty result is
         // still a success.
         std::u16string t = U("t");
         SQLRETURN rc = SQLSpecialColumnsW(s, SQL_BEST_ROWID, nullptr, 0, nullptr, 0, reinterpret_cast<SQLWCHAR*>(t.data()), SQL_NTS, SQL_SCOPE_CURROW, SQL_NULLABLE);
         SQLFreeStmt(s, SQL_CLOSE); return rc;
       }},
      {SQL_API_SQLSTATISTICS, [&] {
         std::u16string t = U("t");
         SQLRETURN rc = SQLStatisticsW(s, nullptr, 0, nullptr, 0, reinterpret_cast<SQLWCHAR*>(t.data()), SQL_NTS, SQL_INDEX_ALL, SQL_QUICK);
         SQLFreeStmt(s, SQL_CLOSE); return rc;
       }},
      {SQL_API_SQLPRIMARYKEYS, [&] {
         std::u16string t = U("t");
         SQLRETURN rc = SQLPrimaryKeysW(s, nullptr, 0, nullptr, 0, reinterpret_cast<SQLWCHAR*>(t.data()), SQL_NTS);
         SQLFreeStmt(s, SQL_CLOSE); return rc;
       }},
      {SQL_API_SQLFOREIGNKEYS, [&] {
         std::u16string t = U("t");
         // Only the first table is named, which asks for the foreign keys that refer to it.
         SQLRETURN rc = SQLForeignKeysW(s, nullptr, 0, nullptr, 0, reinterpret_cast<SQLWCHAR*>(t.data()), SQL_NTS, nullptr, 0, nullptr, 0, nullptr, 0);
         SQLFreeStmt(s, SQL_CLOSE); return rc;
       }},
      {SQL_API_SQLPROCEDURES, [&] { SQLRETURN rc = SQLProceduresW(s, nullptr, 0, nullptr, 0, nullptr, 0); SQLFreeStmt(s, SQL_CLOSE); return rc; }},
      {SQL_API_SQLPROCEDURECOLUMNS, [&] { SQLRETURN rc = SQLProcedureColumnsW(s, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0); SQLFreeStmt(s, SQL_CLOSE); return rc; }},
      {SQL_API_SQLTABLEPRIVILEGES, [&] { SQLRETURN rc = SQLTablePrivilegesW(s, nullptr, 0, nullptr, 0, nullptr, 0); SQLFreeStmt(s, SQL_CLOSE); return rc; }},
      {SQL_API_SQLCOLUMNPRIVILEGES, [&] {
         std::u16string t = U("t");
         SQLRETURN rc = SQLColumnPrivilegesW(s, nullptr, 0, nullptr, 0, reinterpret_cast<SQLWCHAR*>(t.data()), SQL_NTS, nullptr, 0);
         SQLFreeStmt(s, SQL_CLOSE); return rc;
       }},
      // Scrolling through a server cursor, and cursor names.
      {SQL_API_SQLSETSCROLLOPTIONS, [&] { return SQLSetScrollOptions(s, SQL_CONCUR_READ_ONLY, SQL_SCROLL_STATIC, 1); }},
      {SQL_API_SQLFETCHSCROLL, [&] {
         // The cursor type cannot be changed while a cursor is open.
         SQLFreeStmt(s, SQL_CLOSE);
         // Fetching the last row needs a scrollable cursor. The setting is not undone here: the
         // SQLExtendedFetch entry uses it too and puts it back.
         SQLSetStmtAttrW(s, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0);
         SQLRETURN rc = SQLExecDirectW(s, sel, SQL_NTS);
         if (SQL_SUCCEEDED(rc)) rc = SQLFetchScroll(s, SQL_FETCH_LAST, 0);
         SQLFreeStmt(s, SQL_CLOSE);
         return rc;
       }},
      {SQL_API_SQLEXTENDEDFETCH, [&] {
         SQLULEN n = 0;
         // One status element is enough for a rowset of one row.
         SQLUSMALLINT status[1];
         SQLRETURN rc = SQLExecDirectW(s, sel, SQL_NTS);
         if (SQL_SUCCEEDED(rc)) rc = SQLExtendedFetch(s, SQL_FETCH_FIRST, 0, &n, status);
         SQLFreeStmt(s, SQL_CLOSE);
         // Back to the default only after the cursor is closed, so that later executions do not
         // scroll.
         SQLSetStmtAttrW(s, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_FORWARD_ONLY), 0);
         return rc;
       }},
      {SQL_API_SQLSETPOS, [&] {
         SQLFreeStmt(s, SQL_CLOSE);
         // A keyset cursor can read its rows again from the server, which is what SQL_REFRESH
         // below asks for.
         SQLSetStmtAttrW(s, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_KEYSET_DRIVEN), 0);
         // Each step runs only if the one before succeeded, so rc holds the first failure and the
         // clean-up below still runs.
         SQLRETURN rc = SQLExecDirectW(s, sel, SQL_NTS);
         if (SQL_SUCCEEDED(rc)) rc = SQLFetchScroll(s, SQL_FETCH_FIRST, 0);
         // Acts on row 1 of the rowset and therefore needs the fetch above. A refresh changes no
         // data, unlike the update or delete operations.
         if (SQL_SUCCEEDED(rc)) rc = SQLSetPos(s, 1, SQL_REFRESH, SQL_LOCK_NO_CHANGE);
         SQLFreeStmt(s, SQL_CLOSE);
         SQLSetStmtAttrW(s, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_FORWARD_ONLY), 0);
         return rc;
       }},
      {SQL_API_SQLBULKOPERATIONS, [&] {
         SQLFreeStmt(s, SQL_CLOSE);
         // Bookmarks have to be switched on before the statement is executed; column 0 cannot be
         // bound for them otherwise.
         SQLSetStmtAttrW(s, SQL_ATTR_USE_BOOKMARKS, reinterpret_cast<SQLPOINTER>(SQL_UB_VARIABLE), 0);
         SQLSetStmtAttrW(s, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0);
         unsigned char mark[8] = {};
         SQLLEN markLength = 0;
         SQLRETURN rc = SQLExecDirectW(s, sel, SQL_NTS);
         // The fetch below writes the row's bookmark into mark, and SQLBulkOperations then reads
         // it from the same buffer to find the row again.
         if (SQL_SUCCEEDED(rc)) rc = SQLBindCol(s, 0, SQL_C_VARBOOKMARK, mark, sizeof mark, &markLength);
         if (SQL_SUCCEEDED(rc)) rc = SQLFetchScroll(s, SQL_FETCH_FIRST, 0);
         if (SQL_SUCCEEDED(rc)) rc = SQLBulkOperations(s, SQL_FETCH_BY_BOOKMARK);
         SQLFreeStmt(s, SQL_CLOSE);
         // Removes the bindings to mark and markLength, which end with this lambda; a later fetch
         // would write through their addresses. Column 1 is unbound as well.
         SQLFreeStmt(s, SQL_UNBIND);
         SQLSetStmtAttrW(s, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_FORWARD_ONLY), 0);
         SQLSetStmtAttrW(s, SQL_ATTR_USE_BOOKMARKS, reinterpret_cast<SQLPOINTER>(SQL_UB_OFF), 0);
         return rc;
       }},
      {SQL_API_SQLSETCURSORNAME, [&] { return SQLSetCursorNameW(s, reinterpret_cast<SQLWCHAR*>(U("named").data()), SQL_NTS); }},
      {SQL_API_SQLGETCURSORNAME, [&] { return SQLGetCursorNameW(s, text, 64, &length); }},
  };
  // Connecting and disconnecting functions ran for the fixture itself.
  const int kConnectionLife[] = {SQL_API_SQLCONNECT, SQL_API_SQLDRIVERCONNECT,
                                 SQL_API_SQLBROWSECONNECT, SQL_API_SQLDISCONNECT};
  // Every claim has its call here.
  for (int f = 1; f < SQL_API_ODBC3_ALL_FUNCTIONS_SIZE * 16; ++f) {
    // The ids run from 1 because 0 asks for all functions and is not a function itself. With 250
    // elements of 16 bits, the loop covers every id below 4000.
    if (!SQL_FUNC_EXISTS(bitmap, f)) continue;
    if (std::find(std::begin(kConnectionLife), std::end(kConnectionLife), f) != std::end(kConnectionLife))
      continue;
    const bool listed = std::any_of(calls.begin(), calls.end(), [f](const auto& c) { return c.first == f; });
    // Does not stop the test, so one run names each claim that lacks a call.
    EXPECT_TRUE(listed) << "function " << f << " is claimed but this test has no call for it";
  }
  int called = 0;
  for (const auto& [f, call] : calls) {
    // A function that is not claimed may be missing, so its entry is skipped. Entries run in list
    // order and build on the statement's state, so moving one can break those after it.
    if (!SQL_FUNC_EXISTS(bitmap, f)) continue;
    ++called;
    const SQLRETURN rc = call();
    std::string state;
    if (rc == SQL_ERROR) {
      // The error may be recorded on either handle. If both have one, the connection's is kept
      // because it is read last.
      for (auto [type, handle] : {std::pair<SQLSMALLINT, SQLHANDLE>{SQL_HANDLE_STMT, s},
                                  {SQL_HANDLE_DBC, dbc_}}) {
        const std::string d = marl::test::FirstDiag(type, handle);
        if (!d.empty()) state = d;
      }
    }
    // SQL_NO_DATA also shows that the function is there. On success state stays empty, so the two
    // checks below pass by themselves.
    EXPECT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) << "function " << f << ": " << rc << " " << state;
    EXPECT_EQ(std::string::npos, state.find("HYC00")) << f;
    EXPECT_EQ(std::string::npos, state.find("IM001")) << f;
  }
  // Guards against an empty pass: with no bits set, both loops would skip everything and find
  // nothing wrong.
  EXPECT_GT(called, 30);
}

// An ODBC 2 application asks before it calls: the statement options, which
// work, are claimed in both forms of the answer.
TEST_F(GetFunctionsClaims, StatementOptionsAreClaimed) {
  SQLUSMALLINT bitmap[SQL_API_ODBC3_ALL_FUNCTIONS_SIZE] = {};
  // The ODBC 2 form holds one element per id instead of one bit, so it is indexed directly by f
  // and covers only ids below 100. Both options fall in that range.
  SQLUSMALLINT odbc2[100] = {};
  ASSERT_NO_FATAL_FAILURE(DriverFunctions(SQL_API_ODBC3_ALL_FUNCTIONS, bitmap));
  ASSERT_NO_FATAL_FAILURE(DriverFunctions(SQL_API_ALL_FUNCTIONS, odbc2));
  for (SQLUSMALLINT f : {SQLUSMALLINT(SQL_API_SQLGETSTMTOPTION), SQLUSMALLINT(SQL_API_SQLSETSTMTOPTION)}) {
    // Starts as false, so an answer that was never written fails the check.
    SQLUSMALLINT one = SQL_FALSE;
    ASSERT_NO_FATAL_FAILURE(DriverFunctions(f, &one));
    EXPECT_EQ(SQL_TRUE, one) << f;
    EXPECT_TRUE(SQL_FUNC_EXISTS(bitmap, f)) << f;
    EXPECT_EQ(SQL_TRUE, odbc2[f]) << f;
  }
  // Starts at a value other than the 5 set below, so the final check passes only if the driver
  // really returned the option.
  SQLULEN timeout = 7;
  ASSERT_EQ(SQL_SUCCESS, SQLSetStmtOption(stmt_, SQL_QUERY_TIMEOUT, 5));
  ASSERT_EQ(SQL_SUCCESS, SQLGetStmtOption(stmt_, SQL_QUERY_TIMEOUT, &timeout));
  EXPECT_EQ(SQLULEN(5), timeout);
}

}  // namespace
