// Which rows SQLSetPos and SQLBulkOperations change through a server cursor,
// each case checked through a second connection, on TDS 7.0 and 4.2: the
// row operation array, the row status array doubling as it, rows deleted or
// changed by another connection between the fetch and the change (optimistic
// concurrency), and a rowset that came from a fetch by bookmark. The
// statuses and return codes must be true to what the table then holds.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::kProtocols;
using marl::test::Protocol;

constexpr SQLUSMALLINT P = SQL_ROW_PROCEED;
constexpr SQLUSMALLINT I = SQL_ROW_IGNORE;
constexpr SQLUSMALLINT OK = SQL_ROW_SUCCESS;
constexpr SQLUSMALLINT DEL = SQL_ROW_DELETED;
constexpr SQLUSMALLINT UPD = SQL_ROW_UPDATED;
constexpr SQLUSMALLINT ERR = SQL_ROW_ERROR;

class RowsetChanges : public ::testing::TestWithParam<Protocol> {
 protected:
  RowsetChanges() : emu_(GetParam().args) {}
  void SetUp() override {
    cursor_.Open(emu_.ConnectionString("marl27", ""));
    ASSERT_TRUE(cursor_.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, cursor_.dbc);
    other_.Open(emu_.ConnectionString("marl27", ""));
    ASSERT_TRUE(other_.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, other_.dbc);
    Other("create table t (id int primary key, name varchar(20))");
  }
  SQLHSTMT stmt() { return cursor_.stmt; }
  std::string Diag() { return cursor_.Diag(); }
  std::string State() { return cursor_.State(); }
  void Other(const std::string& sql) {
    const SQLRETURN rc = other_.Exec(sql);
    ASSERT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) << sql << ": " << other_.Diag();
    SQLFreeStmt(other_.stmt, SQL_CLOSE);
  }
  // Rows 1..n named n1..nn, nothing else.
  void Fill(int n) {
    std::string sql = "delete from t\n";
    for (int i = 1; i <= n; ++i)
      sql += "insert into t values (" + std::to_string(i) + ", 'n" + std::to_string(i) + "')\n";
    Other(sql);
  }
  // The table as the other connection reads it: "1:n1 2:n2 ...".
  std::string Table() {
    SQLHSTMT s = other_.stmt;
    SQLFreeStmt(s, SQL_CLOSE);
    if (!SQL_SUCCEEDED(other_.Exec("select id, name from t order by id"))) return "<" + other_.Diag() + ">";
    std::string out;
    SQLINTEGER id = 0;
    char name[32];
    SQLLEN ind = 0;
    while (SQLFetch(s) == SQL_SUCCESS) {
      SQLGetData(s, 1, SQL_C_SLONG, &id, 0, nullptr);
      SQLGetData(s, 2, SQL_C_CHAR, name, sizeof name, &ind);
      out += (out.empty() ? "" : " ") + std::to_string(id) + ":" + (ind == SQL_NULL_DATA ? "NULL" : name);
    }
    SQLFreeStmt(s, SQL_CLOSE);
    return out;
  }
  void Attr(SQLINTEGER attribute, SQLULEN value) {
    ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(stmt(), attribute, reinterpret_cast<SQLPOINTER>(value), 0))) << Diag();
  }
  // A fresh cursor over the table with the rowset buffers bound.
  void Open(SQLULEN type, SQLULEN concurrency, SQLULEN rowset) {
    SQLFreeStmt(stmt(), SQL_CLOSE);
    SQLFreeStmt(stmt(), SQL_UNBIND);
    Attr(SQL_ATTR_CURSOR_TYPE, type);
    Attr(SQL_ATTR_CONCURRENCY, concurrency);
    Attr(SQL_ATTR_ROW_ARRAY_SIZE, rowset);
    Attr(SQL_ATTR_ROW_STATUS_PTR, reinterpret_cast<SQLULEN>(status_));
    Attr(SQL_ATTR_ROW_OPERATION_PTR, 0);
    ASSERT_EQ(SQL_SUCCESS, cursor_.Exec("select id, name from t order by id")) << Diag();
    ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt(), 1, SQL_C_SLONG, ids_, 0, idInd_));
    ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt(), 2, SQL_C_CHAR, names_, sizeof names_[0], nameInd_));
  }
  // New names "u<id>" in every row's buffers; the key is left alone.
  void NewNames(int rows) {
    for (int r = 0; r < rows; ++r) {
      std::snprintf(names_[r], sizeof names_[r], "u%d", int(ids_[r]));
      nameInd_[r] = SQL_NTS;
      idInd_[r] = SQL_COLUMN_IGNORE;
    }
  }
  // A keyset cursor of three-row rowsets with its bookmarks bound to
  // marks_, on the first rowset.
  void OpenWithBookmarks() {
    ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(stmt(), SQL_ATTR_USE_BOOKMARKS,
                                          reinterpret_cast<SQLPOINTER>(SQL_UB_VARIABLE), 0));
    Open(SQL_CURSOR_KEYSET_DRIVEN, SQL_CONCUR_LOCK, 3);
    ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt(), 0, SQL_C_VARBOOKMARK, marks_, 8, markInd_));
    ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt(), SQL_FETCH_FIRST, 0)) << Diag();
  }
  std::vector<SQLUSMALLINT> Status(int rows) { return std::vector<SQLUSMALLINT>(status_, status_ + rows); }

  marl::test::Emulator emu_;
  marl::test::Session cursor_;
  marl::test::Session other_;
  SQLINTEGER ids_[3] = {};
  SQLLEN idInd_[3] = {};
  char names_[3][21] = {};
  SQLLEN nameInd_[3] = {};
  SQLUSMALLINT status_[3] = {};
  SQLUSMALLINT operations_[3] = {};
  uint64_t marks_[3] = {};
  SQLLEN markInd_[3] = {};
};

struct Case {
  const char* label;
  SQLULEN concurrency;
  const char* meanwhile;     // what the other connection does after the fetch
  SQLSETPOSIROW deleteFirst;  // a row deleted through the cursor first; 0: none
  bool statusAsOperations;   // the row status array is the row operation array
  std::vector<SQLUSMALLINT> operations;  // the row operation array; empty: none
  SQLUSMALLINT operation;
  SQLSETPOSIROW row;
  SQLRETURN rc;
  const char* state;  // SQLSTATE of the first record; "" for none
  std::vector<SQLUSMALLINT> status;
  const char* table;  // what the other connection reads afterwards
  SQLLEN rows;        // SQLRowCount: the rows the call changed
};

const Case kCases[] = {
    {"rowset delete sets a row aside", SQL_CONCUR_LOCK, "", 0, false, {P, I, P}, SQL_DELETE, 0, SQL_SUCCESS, "",
     {DEL, OK, DEL}, "2:n2 4:n4 5:n5 6:n6", 2},
    {"rowset update sets a row aside", SQL_CONCUR_LOCK, "", 0, false, {P, I, P}, SQL_UPDATE, 0, SQL_SUCCESS, "",
     {UPD, OK, UPD}, "1:u1 2:n2 3:u3 4:n4 5:n5 6:n6", 2},
    {"the operation array counts for row 0 only", SQL_CONCUR_LOCK, "", 0, false, {P, I, P}, SQL_DELETE, 2,
     SQL_SUCCESS, "", {OK, DEL, OK}, "1:n1 3:n3 4:n4 5:n5 6:n6", 1},
    {"the status array as operation array after a delete", SQL_CONCUR_LOCK, "", 2, true, {}, SQL_DELETE, 0,
     SQL_SUCCESS, "", {DEL, DEL, DEL}, "4:n4 5:n5 6:n6", 2},
    {"rowset delete meets a row deleted meanwhile", SQL_CONCUR_LOCK, "delete from t where id = 2", 0, false, {},
     SQL_DELETE, 0, SQL_SUCCESS_WITH_INFO, "01001", {DEL, ERR, DEL}, "4:n4 5:n5 6:n6", 2},
    {"row delete of a row deleted meanwhile", SQL_CONCUR_LOCK, "delete from t where id = 2", 0, false, {},
     SQL_DELETE, 2, SQL_ERROR, "01001", {OK, ERR, OK}, "1:n1 3:n3 4:n4 5:n5 6:n6", 0},
    {"rowset update meets a row deleted meanwhile", SQL_CONCUR_LOCK, "delete from t where id = 2", 0, false, {},
     SQL_UPDATE, 0, SQL_SUCCESS_WITH_INFO, "01001", {UPD, ERR, UPD}, "1:u1 3:u3 4:n4 5:n5 6:n6", 2},
    {"locking concurrency does not compare", SQL_CONCUR_LOCK, "update t set name = 'x' where id = 2", 0, false, {},
     SQL_UPDATE, 2, SQL_SUCCESS, "", {OK, UPD, OK}, "1:n1 2:u2 3:n3 4:n4 5:n5 6:n6", 1},
    {"values: a row changed meanwhile is not overwritten", SQL_CONCUR_VALUES, "update t set name = 'x' where id = 2",
     0, false, {}, SQL_UPDATE, 2, SQL_ERROR, "01001", {OK, ERR, OK}, "1:n1 2:x 3:n3 4:n4 5:n5 6:n6", 0},
    {"row versions: the rowset's other rows change", SQL_CONCUR_ROWVER, "update t set name = 'x' where id = 2", 0,
     false, {}, SQL_UPDATE, 0, SQL_SUCCESS_WITH_INFO, "01001", {UPD, ERR, UPD}, "1:u1 2:x 3:u3 4:n4 5:n5 6:n6", 2},
    {"values: a row changed meanwhile is not deleted", SQL_CONCUR_VALUES, "update t set name = 'x' where id = 2", 0,
     false, {}, SQL_DELETE, 0, SQL_SUCCESS_WITH_INFO, "01001", {DEL, ERR, DEL}, "2:x 4:n4 5:n5 6:n6", 2},
};

TEST_P(RowsetChanges, RowsChangedStatusesAndReturnCodes) {
  for (SQLULEN type : {SQLULEN(SQL_CURSOR_KEYSET_DRIVEN), SQLULEN(SQL_CURSOR_DYNAMIC)}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(type == SQL_CURSOR_DYNAMIC ? "dynamic: " : "keyset: ") + c.label);
      Fill(6);
      Open(type, c.concurrency, 3);
      ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt(), SQL_FETCH_FIRST, 0)) << Diag();
      ASSERT_EQ(3, ids_[2]);
      if (*c.meanwhile) Other(c.meanwhile);
      if (c.deleteFirst != 0) {
        ASSERT_EQ(SQL_SUCCESS, SQLSetPos(stmt(), c.deleteFirst, SQL_DELETE, SQL_LOCK_NO_CHANGE)) << Diag();
      }
      if (c.statusAsOperations) {
        Attr(SQL_ATTR_ROW_OPERATION_PTR, reinterpret_cast<SQLULEN>(status_));
      } else if (!c.operations.empty()) {
        std::memcpy(operations_, c.operations.data(), sizeof operations_);
        Attr(SQL_ATTR_ROW_OPERATION_PTR, reinterpret_cast<SQLULEN>(operations_));
      }
      NewNames(3);
      const SQLRETURN rc = SQLSetPos(stmt(), c.row, c.operation, SQL_LOCK_NO_CHANGE);
      EXPECT_EQ(c.rc, rc) << Diag();
      EXPECT_EQ(std::string(c.state), State());
      EXPECT_EQ(c.status, Status(3));
      EXPECT_EQ(std::string(c.table), Table());
      // Each failed row has a record naming it.
      for (int r = 0; r < 3; ++r) {
        if (c.status[size_t(r)] != ERR) continue;
        bool named = false;
        for (SQLSMALLINT k = 1;; ++k) {
          SQLLEN row = 0;
          if (!SQL_SUCCEEDED(SQLGetDiagField(SQL_HANDLE_STMT, stmt(), k, SQL_DIAG_ROW_NUMBER, &row, 0, nullptr)))
            break;
          named = named || row == r + 1;
        }
        EXPECT_TRUE(named) << "row " << r + 1;
      }
      SQLLEN rows = -7;
      EXPECT_EQ(SQL_SUCCESS, SQLRowCount(stmt(), &rows));
      EXPECT_EQ(c.rows, rows);
    }
  }
}

// Each row of a rowset fetched by bookmark came by its own fetch: SQLSetPos
// has no way to name it to the server until the next scroll, and refuses
// rather than change another row.
TEST_P(RowsetChanges, SetPosAfterAFetchByBookmark) {
  Fill(8);
  ASSERT_NO_FATAL_FAILURE(OpenWithBookmarks());
  marks_[0] = 7;
  marks_[1] = 3;
  marks_[2] = 6;
  ASSERT_EQ(SQL_SUCCESS, SQLBulkOperations(stmt(), SQL_FETCH_BY_BOOKMARK)) << Diag();
  ASSERT_EQ(7, ids_[0]);
  ASSERT_EQ(6, ids_[2]);
  NewNames(3);
  for (SQLUSMALLINT operation : {SQL_POSITION, SQL_REFRESH, SQL_UPDATE, SQL_DELETE}) {
    for (SQLSETPOSIROW row : {SQLSETPOSIROW(0), SQLSETPOSIROW(1)}) {
      if (operation == SQL_POSITION && row == 0) continue;
      SCOPED_TRACE("operation " + std::to_string(operation) + " row " + std::to_string(row));
      EXPECT_EQ(SQL_ERROR, SQLSetPos(stmt(), row, operation, SQL_LOCK_NO_CHANGE));
      EXPECT_EQ("HY109", State());
    }
  }
  EXPECT_EQ("1:n1 2:n2 3:n3 4:n4 5:n5 6:n6 7:n7 8:n8", Table());
  // A scroll fills the server's buffer again: the rows can be named.
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt(), SQL_FETCH_ABSOLUTE, 7)) << Diag();
  NewNames(2);
  ASSERT_EQ(SQL_SUCCESS, SQLSetPos(stmt(), 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE)) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLSetPos(stmt(), 2, SQL_DELETE, SQL_LOCK_NO_CHANGE)) << Diag();
  EXPECT_EQ("1:n1 2:n2 3:n3 4:n4 5:n5 6:n6 7:u7", Table());
  // A static cursor positions without the server: its rows stay readable.
  SQLFreeStmt(stmt(), SQL_CLOSE);
  Attr(SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_STATIC);
  Attr(SQL_ATTR_CONCURRENCY, SQL_CONCUR_READ_ONLY);
  ASSERT_EQ(SQL_SUCCESS, cursor_.Exec("select id, name from t order by id")) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt(), SQL_FETCH_FIRST, 0)) << Diag();
  marks_[0] = 7;
  marks_[1] = 3;
  marks_[2] = 6;
  ASSERT_EQ(SQL_SUCCESS, SQLBulkOperations(stmt(), SQL_FETCH_BY_BOOKMARK)) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLSetPos(stmt(), 2, SQL_POSITION, SQL_LOCK_NO_CHANGE)) << Diag();
  char name[21] = {};
  SQLLEN ind = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt(), 2, SQL_C_CHAR, name, sizeof name, &ind)) << Diag();
  EXPECT_STREQ("n3", name);
  EXPECT_EQ(SQL_ERROR, SQLSetPos(stmt(), 2, SQL_REFRESH, SQL_LOCK_NO_CHANGE));
  EXPECT_EQ("HY109", State());
}

// A column under another name changes its table column; a computed one is
// no table column and stays out of the change.
TEST_P(RowsetChanges, AliasedAndComputedColumns) {
  Fill(3);
  SQLFreeStmt(stmt(), SQL_CLOSE);
  Attr(SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_KEYSET_DRIVEN);
  Attr(SQL_ATTR_CONCURRENCY, SQL_CONCUR_LOCK);
  Attr(SQL_ATTR_ROW_ARRAY_SIZE, 1);
  ASSERT_EQ(SQL_SUCCESS, cursor_.Exec("select id as k, name nm, upper(name) as up from t order by id")) << Diag();
  char up[21] = {};
  SQLLEN upInd = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt(), 1, SQL_C_SLONG, ids_, 0, idInd_));
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt(), 2, SQL_C_CHAR, names_, sizeof names_[0], nameInd_));
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt(), 3, SQL_C_CHAR, up, sizeof up, &upInd));
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt(), SQL_FETCH_ABSOLUTE, 2)) << Diag();
  ASSERT_STREQ("N2", up);
  NewNames(1);
  std::strcpy(up, "ignored");
  upInd = SQL_NTS;
  EXPECT_EQ(SQL_SUCCESS, SQLSetPos(stmt(), 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE)) << Diag();
  EXPECT_EQ("1:n1 2:u2 3:n3", Table());
}

// A bookmark past the keyset changes nothing: its row's status says so.
TEST_P(RowsetChanges, ChangeByABookmarkPastTheKeyset) {
  if (std::string(GetParam().label) != "TDS 7.0") GTEST_SKIP() << "changes by bookmark need TDS 7.0";
  Fill(6);
  ASSERT_NO_FATAL_FAILURE(OpenWithBookmarks());
  for (SQLSMALLINT operation : {SQL_UPDATE_BY_BOOKMARK, SQL_DELETE_BY_BOOKMARK}) {
    SCOPED_TRACE(operation);
    std::fill(status_, status_ + 3, SQLUSMALLINT(OK));
    marks_[0] = operation == SQL_UPDATE_BY_BOOKMARK ? 2 : 5;
    marks_[1] = 99;
    marks_[2] = operation == SQL_UPDATE_BY_BOOKMARK ? 4 : 6;
    NewNames(3);
    std::strcpy(names_[0], "b2");
    std::strcpy(names_[2], "b4");
    EXPECT_EQ(SQL_SUCCESS_WITH_INFO, SQLBulkOperations(stmt(), operation)) << Diag();
    EXPECT_EQ("01001", State());
    const SQLUSMALLINT done = operation == SQL_UPDATE_BY_BOOKMARK ? UPD : DEL;
    EXPECT_EQ((std::vector<SQLUSMALLINT>{done, ERR, done}), Status(3));
  }
  EXPECT_EQ("1:n1 2:b2 3:n3 4:b4", Table());
  // Changed by bookmark after a fetch by bookmark: SQLGetData reads the
  // row the statement is on (the last one fetched, id 2) again by its
  // bookmark, not a row of the server's fetch buffer.
  marks_[0] = 3;
  marks_[1] = 1;
  marks_[2] = 2;
  ASSERT_EQ(SQL_SUCCESS, SQLBulkOperations(stmt(), SQL_FETCH_BY_BOOKMARK)) << Diag();
  ASSERT_EQ(3, ids_[0]);
  NewNames(3);
  ASSERT_EQ(SQL_SUCCESS, SQLBulkOperations(stmt(), SQL_UPDATE_BY_BOOKMARK)) << Diag();
  char name[21] = {};
  SQLLEN ind = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt(), 2, SQL_C_CHAR, name, sizeof name, &ind)) << Diag();
  EXPECT_STREQ("u2", name);
  EXPECT_EQ("1:u1 2:u2 3:u3 4:b4", Table());
}

// Every place of a rowset holds the bookmark of the row in it, a row
// deleted meanwhile its own; a place no row filled holds NULL. A bookmark of
// an earlier rowset left behind would have a change by bookmark reach a row
// the application never saw in this rowset.
TEST_P(RowsetChanges, BookmarksOfDeletedAndMissingRows) {
  const bool byBookmark = std::string(GetParam().label) == "TDS 7.0";
  Fill(6);
  ASSERT_NO_FATAL_FAILURE(OpenWithBookmarks());
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt(), SQL_FETCH_ABSOLUTE, 4)) << Diag();
  ASSERT_EQ((std::vector<uint64_t>{4, 5, 6}), std::vector<uint64_t>(marks_, marks_ + 3));
  Other("delete from t where id = 1");
  ASSERT_TRUE(SQL_SUCCEEDED(SQLFetchScroll(stmt(), SQL_FETCH_FIRST, 0))) << Diag();
  EXPECT_EQ((std::vector<SQLUSMALLINT>{DEL, OK, OK}), Status(3));
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), std::vector<uint64_t>(marks_, marks_ + 3));
  EXPECT_EQ((std::vector<SQLLEN>{8, 8, 8}), std::vector<SQLLEN>(markInd_, markInd_ + 3));
  if (byBookmark) {
    // The gone row fails alone; rows 4 to 6 are not in the rowset.
    EXPECT_EQ(SQL_SUCCESS_WITH_INFO, SQLBulkOperations(stmt(), SQL_DELETE_BY_BOOKMARK)) << Diag();
    EXPECT_EQ((std::vector<SQLUSMALLINT>{ERR, DEL, DEL}), Status(3));
    EXPECT_EQ("4:n4 5:n5 6:n6", Table());
  }
  // The last rowset holds two rows: the third place has no bookmark, and
  // a change by bookmark leaves it out.
  Fill(5);
  SQLFreeStmt(stmt(), SQL_CLOSE);
  ASSERT_NO_FATAL_FAILURE(OpenWithBookmarks());
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt(), SQL_FETCH_ABSOLUTE, 4)) << Diag();
  EXPECT_EQ((std::vector<SQLUSMALLINT>{OK, OK, SQL_ROW_NOROW}), Status(3));
  EXPECT_EQ((std::vector<uint64_t>{4, 5}), std::vector<uint64_t>(marks_, marks_ + 2));
  EXPECT_EQ((std::vector<SQLLEN>{8, 8, SQL_NULL_DATA}), std::vector<SQLLEN>(markInd_, markInd_ + 3));
  if (byBookmark) {
    EXPECT_EQ(SQL_SUCCESS_WITH_INFO, SQLBulkOperations(stmt(), SQL_DELETE_BY_BOOKMARK)) << Diag();
    EXPECT_EQ("HY111", State());
    EXPECT_EQ("1:n1 2:n2 3:n3", Table());
  }
}

// A bookmark that is no row number (0, or wider than a row number) is
// refused for its row before anything is sent; the other rows go on.
TEST_P(RowsetChanges, ChangeByABookmarkThatNamesNoRow) {
  if (std::string(GetParam().label) != "TDS 7.0") GTEST_SKIP() << "changes by bookmark need TDS 7.0";
  Fill(6);
  ASSERT_NO_FATAL_FAILURE(OpenWithBookmarks());
  const uint64_t kWide = (uint64_t{1} << 32) | 3;
  struct {
    SQLSMALLINT operation;
    std::vector<uint64_t> marks;
    SQLRETURN rc;
    std::vector<SQLUSMALLINT> status;
    const char* table;
  } const cases[] = {
      {SQL_DELETE_BY_BOOKMARK, {0, 2, kWide}, SQL_SUCCESS_WITH_INFO, {ERR, DEL, ERR}, "1:n1 3:n3 4:n4 5:n5 6:n6"},
      {SQL_UPDATE_BY_BOOKMARK, {kWide, 0, 4}, SQL_SUCCESS_WITH_INFO, {ERR, ERR, UPD}, "1:n1 3:n3 4:b 5:n5 6:n6"},
      {SQL_DELETE_BY_BOOKMARK, {0, kWide, uint64_t(1) << 31}, SQL_ERROR, {ERR, ERR, ERR},
       "1:n1 3:n3 4:b 5:n5 6:n6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    std::copy(c.marks.begin(), c.marks.end(), marks_);
    std::fill(status_, status_ + 3, SQLUSMALLINT(OK));
    NewNames(3);
    for (auto& name : names_) std::strcpy(name, "b");
    EXPECT_EQ(c.rc, SQLBulkOperations(stmt(), c.operation)) << Diag();
    EXPECT_EQ(c.status, Status(3));
    EXPECT_EQ(std::string(c.table), Table());
    // Each refused row has its HY111 record.
    std::vector<SQLLEN> refused;
    for (SQLSMALLINT k = 1;; ++k) {
      SQLCHAR state[6] = {};
      SQLLEN row = 0;
      if (!SQL_SUCCEEDED(SQLGetDiagRec(SQL_HANDLE_STMT, stmt(), k, state, nullptr, nullptr, 0, nullptr))) break;
      SQLGetDiagField(SQL_HANDLE_STMT, stmt(), k, SQL_DIAG_ROW_NUMBER, &row, 0, nullptr);
      if (std::string(reinterpret_cast<char*>(state)) == "HY111") refused.push_back(row);
    }
    std::vector<SQLLEN> expected;
    for (int r = 0; r < 3; ++r)
      if (c.marks[size_t(r)] == 0 || c.marks[size_t(r)] > 0x7FFFFFFF) expected.push_back(r + 1);
    EXPECT_EQ(expected, refused);
  }
}

// A refresh of the rowset passes over the rows marked SQL_ROW_IGNORE: their
// buffers keep what the application put there.
TEST_P(RowsetChanges, RefreshOfTheRowsetLeavesIgnoredRows) {
  Fill(3);
  Open(SQL_CURSOR_KEYSET_DRIVEN, SQL_CONCUR_LOCK, 3);
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt(), SQL_FETCH_FIRST, 0)) << Diag();
  Other("update t set name = 'x'");
  for (auto& name : names_) std::strcpy(name, "mine");
  const SQLUSMALLINT marked[3] = {P, I, P};
  std::memcpy(operations_, marked, sizeof operations_);
  Attr(SQL_ATTR_ROW_OPERATION_PTR, reinterpret_cast<SQLULEN>(operations_));
  status_[1] = SQL_ROW_ADDED;
  EXPECT_TRUE(SQL_SUCCEEDED(SQLSetPos(stmt(), 0, SQL_REFRESH, SQL_LOCK_NO_CHANGE))) << Diag();
  EXPECT_STREQ("x", names_[0]);
  EXPECT_STREQ("mine", names_[1]);
  EXPECT_STREQ("x", names_[2]);
  EXPECT_EQ(SQL_ROW_ADDED, status_[1]);
  // Without the mark every row is read again.
  operations_[1] = P;
  std::strcpy(names_[1], "mine");
  EXPECT_TRUE(SQL_SUCCEEDED(SQLSetPos(stmt(), 0, SQL_REFRESH, SQL_LOCK_NO_CHANGE))) << Diag();
  EXPECT_STREQ("x", names_[1]);
  EXPECT_EQ("1:x 2:x 3:x", Table());
}

INSTANTIATE_TEST_SUITE_P(Protocols, RowsetChanges, ::testing::ValuesIn(kProtocols),
                         [](const ::testing::TestParamInfo<Protocol>& info) {
                           return std::string(info.param.label).substr(4, 1) == "7" ? "Tds70" : "Tds42";
                         });

}  // namespace
