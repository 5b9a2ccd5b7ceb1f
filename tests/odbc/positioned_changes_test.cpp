// Changes of rows through a server cursor, through unixODBC against the
// emulator: SQLSetPos update and add with rowsets bound by column and by
// row, the row status and row operation arrays, values sent at execution
// time into positioned changes, bookmarks and SQLBulkOperations.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blocked_thread.h"
#include "emulator_session.h"

namespace {

// Opens server cursors over a small table, fetches rowsets into bound buffers, changes rows from
// those buffers and checks the outcome from a separate query. Tables are filled with rows (i, 'n'
// + i), so in an untouched table a row's id, its position and its bookmark are the same number,
// and the expected values rely on that. Calls follow one order: cursor attributes while no cursor
// is open, then execute, fetch and change, then close and unbind before the buffers go out of
// scope. Later fixtures repeat parts of this with a delaying emulator and over TDS 4.2, where the
// emulator's request log shows what was sent.
constexpr int kRows = 60;

// Builds one batch that creates t and inserts ids 1 to n; Rows(2) inserts (1, 'n1') and (2, 'n2').
// The caller sends it with a single Exec.
std::string Rows(int n) {
  std::string sql = "create table t (id int primary key, name varchar(20))\n";
  for (int i = 1; i <= n; ++i) sql += "insert into t values (" + std::to_string(i) + ", 'n" + std::to_string(i) + "')\n";
  return sql;
}

// The rowset buffers of (id, name), bound by column or by row.
class Buffers {
 public:
  // Storage for both layouts is allocated whichever is chosen, and the accessors pick one by
  // byRow_. At least one row is needed, as Bind takes the address of the first.
  Buffers(bool byRow, int rows)
      : byRow_(byRow), rows_(size_t(rows)), ids_(size_t(rows)), idInd_(size_t(rows)), names_(size_t(rows) * 21),
        nameInd_(size_t(rows)) {}
  // Hands the driver the first row's addresses and lets it step from there. By row, values and
  // indicators both advance by sizeof(Row); by column, each array advances by its own element, 21
  // bytes for a name. The object must outlive the binding, so tests unbind before it is destroyed.
  void Bind(SQLHSTMT stmt) {
    if (byRow_) {
      SQLSetStmtAttr(stmt, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(sizeof(Row)), 0);
      SQLBindCol(stmt, 1, SQL_C_SLONG, &rows_[0].id, 0, &rows_[0].idInd);
      SQLBindCol(stmt, 2, SQL_C_CHAR, rows_[0].name, 21, &rows_[0].nameInd);
    } else {
      // The bind type stays with the statement, so binding by column has to be set explicitly
      // after a round that bound by row.
      SQLSetStmtAttr(stmt, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), 0);
      SQLBindCol(stmt, 1, SQL_C_SLONG, ids_.data(), 0, idInd_.data());
      SQLBindCol(stmt, 2, SQL_C_CHAR, names_.data(), 21, nameInd_.data());
    }
  }
  // The accessors return the very memory the driver reads and writes, so a test can both inspect a
  // fetched row and prepare a change through them. Rows count from 0 here, while SQLSetPos counts
  // from 1.
  SQLINTEGER& Id(int r) { return byRow_ ? rows_[size_t(r)].id : ids_[size_t(r)]; }
  SQLLEN& IdInd(int r) { return byRow_ ? rows_[size_t(r)].idInd : idInd_[size_t(r)]; }
  // In the column layout names lie end to end, 21 bytes each, so row 2 starts at byte 42.
  char* Name(int r) { return byRow_ ? rows_[size_t(r)].name : &names_[size_t(r) * 21]; }
  SQLLEN& NameInd(int r) { return byRow_ ? rows_[size_t(r)].nameInd : nameInd_[size_t(r)]; }
  // Fills one row's buffers for an update or add. The name is copied without a length check and
  // must fit 20 characters plus its terminator. Both indicators are overwritten, so a
  // SQL_COLUMN_IGNORE or SQL_NULL_DATA mark has to be set after this call.
  void Set(int r, int id, const std::string& name) {
    Id(r) = id;
    IdInd(r) = 0;
    std::strcpy(Name(r), name.c_str());
    NameInd(r) = SQL_NTS;
  }

 private:
  // One row of the row-wise layout; each value sits beside its indicator because the driver
  // applies the same step to both.
  struct Row {
    SQLINTEGER id;
    SQLLEN idInd;
    char name[21];
    SQLLEN nameInd;
  };
  bool byRow_;
  std::vector<Row> rows_;
  std::vector<SQLINTEGER> ids_;
  std::vector<SQLLEN> idInd_;
  std::vector<char> names_;
  std::vector<SQLLEN> nameInd_;
};

// Gives each test a connected statement and a fresh table t of 60 rows, with helpers to open a
// cursor and to look at a row from outside it.
class PositionedChanges : public marl::test::ConnectedStatement {
 protected:
  void SetUp() override {
    ConnectedStatement::SetUp();
    ASSERT_EQ(SQL_SUCCESS, Exec(Rows(kRows))) << Diag();
    SQLFreeStmt(stmt_, SQL_CLOSE);
  }
  // Sets a statement attribute whose value is either a number or an address cast to SQLULEN.
  // SQL_SUCCESS_WITH_INFO passes too, so a test that cares about the exact value reads it back.
  void Attr(SQLINTEGER attribute, SQLULEN value) {
    ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(stmt_, attribute, reinterpret_cast<SQLPOINTER>(value), 0))) << Diag();
  }
  // Sets type, concurrency and rowset size before executing, since a cursor's type and concurrency
  // cannot be changed once it is open. The return code goes back unchecked, which lets a test
  // expect a refusal.
  SQLRETURN Open(SQLULEN rowset, const std::string& sql = "select id, name from t order by id",
                 SQLULEN type = SQL_CURSOR_KEYSET_DRIVEN, SQLULEN concurrency = SQL_CONCUR_LOCK) {
    Attr(SQL_ATTR_CURSOR_TYPE, type);
    Attr(SQL_ATTR_CONCURRENCY, concurrency);
    Attr(SQL_ATTR_ROW_ARRAY_SIZE, rowset);
    return Exec(sql);
  }
  // The name of row id as a fresh SELECT on another statement sees it; "-"
  // when the row is gone.
  std::string NameOf(int id) {
    // A statement of its own keeps the open cursor, its position and its diagnostics on stmt_
    // undisturbed.
    SQLHSTMT s = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &s);
    std::string sql = "select name from t where id = " + std::to_string(id);
    char name[64] = "-";
    SQLLEN ind = 0;
    if (SQL_SUCCEEDED(SQLExecDirect(s, (SQLCHAR*)sql.c_str(), SQL_NTS)) && SQLFetch(s) == SQL_SUCCESS) {
      SQLGetData(s, 1, SQL_C_CHAR, name, sizeof name, &ind);
      // A NULL leaves the character buffer unwritten, so it would look like a missing row; the
      // word NULL keeps the two apart.
      if (ind == SQL_NULL_DATA) std::strcpy(name, "NULL");
    }
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    return name;
  }
};

TEST_F(PositionedChanges, UpdateAndAddBoundByColumnAndByRow) {
  for (bool byRow : {false, true}) {
    SCOPED_TRACE(byRow ? "by row" : "by column");
    // Both rounds change the same table, so they work on separate rows: 10 to 12 and key 1010 by
    // column, 30 to 32 and key 1030 by row.
    const int base = byRow ? 30 : 10;
    Buffers b(byRow, 3);
    SQLUSMALLINT status[3];
    SQLUSMALLINT operations[3] = {SQL_ROW_PROCEED, SQL_ROW_PROCEED, SQL_ROW_IGNORE};
    ASSERT_EQ(SQL_SUCCESS, Open(3)) << Diag();
    Attr(SQL_ATTR_ROW_STATUS_PTR, reinterpret_cast<SQLULEN>(status));
    b.Bind(stmt_);
    // The rowset starts at the row asked for, so with base 10 it holds ids 10, 11 and 12 and
    // buffer index 1 has id 11.
    ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_ABSOLUTE, base)) << Diag();
    EXPECT_EQ(base + 1, b.Id(1));
    // One row.
    std::strcpy(b.Name(1), "one");
    b.NameInd(1) = SQL_NTS;
    // Row 2 is the second row of the rowset, counted from 1, and matches buffer index 1. The
    // statuses of the other rows must stay as the fetch left them.
    ASSERT_EQ(SQL_SUCCESS, SQLSetPos(stmt_, 2, SQL_UPDATE, SQL_LOCK_NO_CHANGE)) << Diag();
    EXPECT_EQ(SQL_ROW_UPDATED, status[1]);
    EXPECT_EQ(SQL_ROW_SUCCESS, status[0]);
    EXPECT_EQ("one", NameOf(base + 1));
    EXPECT_EQ("n" + std::to_string(base), NameOf(base));
    // The whole rowset, the third row set aside; one value NULL.
    Attr(SQL_ATTR_ROW_OPERATION_PTR, reinterpret_cast<SQLULEN>(operations));
    // The third row gets a new name as well, though the operation array excludes it; finding the
    // old name afterwards proves that the exclusion worked.
    for (int r = 0; r < 3; ++r) b.Set(r, base + r, "all" + std::to_string(r));
    b.NameInd(1) = SQL_NULL_DATA;
    // Row number 0 addresses the whole rowset, which is the form in which the row operation array
    // is consulted.
    ASSERT_EQ(SQL_SUCCESS, SQLSetPos(stmt_, 0, SQL_UPDATE, SQL_LOCK_NO_CHANGE)) << Diag();
    EXPECT_EQ(SQL_ROW_UPDATED, status[0]);
    EXPECT_EQ(SQL_ROW_UPDATED, status[1]);
    // An ignored row keeps the status it had from the fetch.
    EXPECT_EQ(SQL_ROW_SUCCESS, status[2]);
    EXPECT_EQ("all0", NameOf(base));
    EXPECT_EQ("NULL", NameOf(base + 1));
    EXPECT_EQ("n" + std::to_string(base + 2), NameOf(base + 2));
    Attr(SQL_ATTR_ROW_OPERATION_PTR, 0);
    // A new row from the second row's buffers.
    b.Set(1, base + 1000, "added");
    // SQL_ADD takes its values from the buffers of the named row but inserts a new row; the table
    // row fetched into that place is not changed.
    ASSERT_EQ(SQL_SUCCESS, SQLSetPos(stmt_, 2, SQL_ADD, SQL_LOCK_NO_CHANGE)) << Diag();
    EXPECT_EQ(SQL_ROW_ADDED, status[1]);
    EXPECT_EQ("added", NameOf(base + 1000));
    // A key that is taken already: the row fails, the statement goes on.
    b.Set(0, base + 1000, "again");
    // The id column is the primary key, and base + 1000 was inserted just above. With one row
    // addressed and that row failing, the call as a whole is an error.
    EXPECT_EQ(SQL_ERROR, SQLSetPos(stmt_, 1, SQL_ADD, SQL_LOCK_NO_CHANGE));
    EXPECT_EQ(SQL_ROW_ERROR, status[0]);
    EXPECT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_FIRST, 0)) << Diag();
    SQLFreeStmt(stmt_, SQL_CLOSE);
    // The buffers are destroyed at the end of this round, so their addresses must be taken off the
    // statement first.
    SQLFreeStmt(stmt_, SQL_UNBIND);
  }
}

TEST_F(PositionedChanges, CursorTypeByConcurrency) {
  const SQLULEN types[] = {SQL_CURSOR_STATIC, SQL_CURSOR_KEYSET_DRIVEN, SQL_CURSOR_DYNAMIC};
  const SQLULEN concurrencies[] = {SQL_CONCUR_READ_ONLY, SQL_CONCUR_LOCK, SQL_CONCUR_ROWVER, SQL_CONCUR_VALUES};
  // Advances by two for each combination that opens, so each update hits a row no earlier round
  // has renamed. Refused combinations skip the step.
  int id = 1;
  for (SQLULEN type : types) {
    for (SQLULEN concurrency : concurrencies) {
      SCOPED_TRACE("type " + std::to_string(type) + " concurrency " + std::to_string(concurrency));
      // Stands at the top of the loop so that it also runs after a refused combination, which
      // leaves by continue.
      SQLFreeStmt(stmt_, SQL_CLOSE);
      SQLFreeStmt(stmt_, SQL_UNBIND);
      const SQLRETURN rc = Open(2, "select id, name from t order by id", type, concurrency);
      if (type == SQL_CURSOR_STATIC && concurrency != SQL_CONCUR_READ_ONLY) {
        // A static cursor does not change rows.
        EXPECT_EQ(SQL_ERROR, rc);
        EXPECT_EQ("HYC00", State());
        continue;
      }
      ASSERT_EQ(SQL_SUCCESS, rc) << Diag();
      Buffers b(false, 2);
      b.Bind(stmt_);
      ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_ABSOLUTE, id)) << Diag();
      EXPECT_EQ(id, b.Id(0));
      EXPECT_EQ(id + 1, b.Id(1));
      // A driver may replace a requested cursor type or concurrency by another; reading both back
      // shows that these were taken as asked.
      SQLULEN got = 0;
      SQLGetStmtAttr(stmt_, SQL_ATTR_CONCURRENCY, &got, 0, nullptr);
      EXPECT_EQ(concurrency, got);
      SQLGetStmtAttr(stmt_, SQL_ATTR_CURSOR_TYPE, &got, 0, nullptr);
      EXPECT_EQ(type, got);
      // The name differs for each combination, so a change left by another round cannot pass for
      // this one: a keyset cursor (1) with locking (2) writes m12.
      const std::string name = "m" + std::to_string(type) + std::to_string(concurrency);
      std::strcpy(b.Name(1), name.c_str());
      b.NameInd(1) = SQL_NTS;
      // Leaves the key column out of the update, so the name is the one column changed.
      b.IdInd(1) = SQL_COLUMN_IGNORE;
      if (concurrency == SQL_CONCUR_READ_ONLY) {
        EXPECT_EQ(SQL_ERROR, SQLSetPos(stmt_, 2, SQL_UPDATE, SQL_LOCK_NO_CHANGE));
        EXPECT_EQ("HY092", State());
      } else {
        ASSERT_EQ(SQL_SUCCESS, SQLSetPos(stmt_, 2, SQL_UPDATE, SQL_LOCK_NO_CHANGE)) << Diag();
        EXPECT_EQ(name, NameOf(id + 1));
      }
      // Moves past both rows of this rowset.
      id += 2;
    }
  }
}

TEST_F(PositionedChanges, RefusalsLeaveTheCursorUsable) {
  Buffers b(false, 2);
  // The first half uses a read-only cursor without bookmarks, the second a cursor that may change
  // rows, so that each refusal has one cause.
  ASSERT_EQ(SQL_SUCCESS, Open(2, "select id, name from t order by id", SQL_CURSOR_KEYSET_DRIVEN,
                              SQL_CONCUR_READ_ONLY)) << Diag();
  b.Bind(stmt_);
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_FIRST, 0)) << Diag();
  EXPECT_EQ(SQL_ERROR, SQLSetPos(stmt_, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE));
  EXPECT_EQ("HY092", State());  // read-only
  EXPECT_EQ(SQL_ERROR, SQLBulkOperations(stmt_, SQL_ADD));
  EXPECT_EQ("HY092", State());
  EXPECT_EQ(SQL_ERROR, SQLBulkOperations(stmt_, SQL_FETCH_BY_BOOKMARK));
  EXPECT_EQ("HY092", State());  // no bookmarks
  SQLFreeStmt(stmt_, SQL_CLOSE);
  // Closing does not drop column bindings, so this second cursor fetches into the same buffers
  // without binding again.
  ASSERT_EQ(SQL_SUCCESS, Open(2)) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_FIRST, 0)) << Diag();
  // The rowset has two rows, so row 3 lies outside it; update and add must both refuse the number.
  EXPECT_EQ(SQL_ERROR, SQLSetPos(stmt_, 3, SQL_UPDATE, SQL_LOCK_NO_CHANGE));
  EXPECT_EQ("HY107", State());
  EXPECT_EQ(SQL_ERROR, SQLSetPos(stmt_, 3, SQL_ADD, SQL_LOCK_NO_CHANGE));
  EXPECT_EQ("HY107", State());
  // Nothing bound: nothing to change the row with.
  SQLFreeStmt(stmt_, SQL_UNBIND);
  EXPECT_EQ(SQL_ERROR, SQLSetPos(stmt_, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE));
  EXPECT_EQ("HY000", State());
  // The last fetch shows that the refusals have neither closed the cursor nor blocked it, and that
  // fetching works with no column bound.
  EXPECT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_NEXT, 0)) << Diag();
}

TEST_F(PositionedChanges, HostileNamesTravelAsOneIdentifier) {
  // The table is really named o]dd;t and the column na]me's; inside brackets a closing bracket is
  // written twice. Pasted unquoted into a statement, the semicolon or the quote would end the name
  // early.
  ASSERT_EQ(SQL_SUCCESS, Exec("create table [o]]dd;t] (id int primary key, [na]]me's] varchar(20))\n"
                              "insert into [o]]dd;t] values (1, 'x')"))
      << Diag();
  SQLFreeStmt(stmt_, SQL_CLOSE);
  ASSERT_EQ(SQL_SUCCESS, Open(1, "select id, [na]]me's] from [o]]dd;t]")) << Diag();
  SQLINTEGER id = 0;
  char name[21] = {};
  SQLLEN ind = SQL_NTS;
  SQLBindCol(stmt_, 1, SQL_C_SLONG, &id, 0, nullptr);
  SQLBindCol(stmt_, 2, SQL_C_CHAR, name, sizeof name, &ind);
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_FIRST, 0)) << Diag();
  std::strcpy(name, "changed");
  ind = SQL_NTS;
  ASSERT_EQ(SQL_SUCCESS, SQLSetPos(stmt_, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE)) << Diag();
  SQLFreeStmt(stmt_, SQL_CLOSE);
  SQLFreeStmt(stmt_, SQL_UNBIND);
  // Reads the row with a plain SELECT after the cursor is closed, so the value comes from the
  // table and not from the bound buffer.
  ASSERT_EQ(SQL_SUCCESS, Exec("select [na]]me's] from [o]]dd;t] where id = 1")) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_));
  SQLGetData(stmt_, 1, SQL_C_CHAR, name, sizeof name, &ind);
  EXPECT_STREQ("changed", name);
  const std::string log = emu_.RequestLog();
  // The log must show the doubled bracket, which proves that the driver quoted the table's name
  // again when it sent the update.
  EXPECT_NE(std::string::npos, log.find("[o]]dd;t]")) << log;
  // The table goes bracket-quoted; the value's parameter is named after the
  // column as it is (a counted name, not SQL text).
  EXPECT_NE(std::string::npos, log.find("@na]me's")) << log;
}

TEST_F(PositionedChanges, ValuesSentAtExecutionTime) {
  ASSERT_EQ(SQL_SUCCESS, Exec("create table d (id int primary key, name varchar(20), body text)\n"
                              "insert into d values (1, 'a', 'x')\ninsert into d values (2, 'b', 'y')"))
      << Diag();
  SQLFreeStmt(stmt_, SQL_CLOSE);
  // Rowset and table both have two rows, so one SQLSetPos on row 0 changes the whole table.
  ASSERT_EQ(SQL_SUCCESS, Open(2, "select id, name, body from d order by id")) << Diag();
  SQLINTEGER ids[2];
  char names[2][21];
  char bodies[2][10];
  SQLLEN idInd[2], nameInd[2], bodyInd[2];
  SQLUSMALLINT status[2];
  Attr(SQL_ATTR_ROW_STATUS_PTR, reinterpret_cast<SQLULEN>(status));
  SQLBindCol(stmt_, 1, SQL_C_SLONG, ids, 0, idInd);
  SQLBindCol(stmt_, 2, SQL_C_CHAR, names, 21, nameInd);
  SQLBindCol(stmt_, 3, SQL_C_CHAR, bodies, 10, bodyInd);
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_FIRST, 0)) << Diag();
  // Both rows, two columns of each sent in pieces; the id column stays.
  idInd[0] = idInd[1] = SQL_COLUMN_IGNORE;
  // The name is marked as coming later without a length, while the body announces its 6 bytes, as
  // a text column requires; the last failing case below omits that length and is refused.
  nameInd[0] = nameInd[1] = SQL_DATA_AT_EXEC;
  bodyInd[0] = bodyInd[1] = SQL_LEN_DATA_AT_EXEC(6);
  // Nothing is complete yet: the call returns SQL_NEED_DATA and the update goes through with the
  // last SQLParamData.
  ASSERT_EQ(SQL_NEED_DATA, SQLSetPos(stmt_, 0, SQL_UPDATE, SQL_LOCK_NO_CHANGE)) << Diag();
  // SQLParamData identifies the awaited value by its bound address. The order is row by row and,
  // within a row, column by column.
  const void* expected[] = {names[0], bodies[0], names[1], bodies[1]};
  const char* pieces[] = {"name-0", "body-0", "name-1", "body-1"};
  for (int i = 0; i < 4; ++i) {
    SQLPOINTER token = nullptr;
    // Each call closes the value before it and names the next one, so four values take five calls,
    // the fifth being the one that finishes the update.
    ASSERT_EQ(SQL_NEED_DATA, SQLParamData(stmt_, &token)) << i << Diag();
    EXPECT_EQ(expected[i], token) << i;
    // Some rows' operations are refused while the values are awaited.
    EXPECT_EQ(SQL_ERROR, SQLFetchScroll(stmt_, SQL_FETCH_NEXT, 0));
    EXPECT_EQ("HY010", State());
    // Each value goes in two pieces, first three bytes with an explicit length, then the rest up
    // to its terminator: "nam" followed by "e-0".
    ASSERT_EQ(SQL_SUCCESS, SQLPutData(stmt_, (SQLPOINTER)pieces[i], 3)) << Diag();
    ASSERT_EQ(SQL_SUCCESS, SQLPutData(stmt_, (SQLPOINTER)(pieces[i] + 3), SQL_NTS)) << Diag();
  }
  ASSERT_EQ(SQL_SUCCESS, SQLParamData(stmt_, nullptr)) << Diag();
  EXPECT_EQ(SQL_ROW_UPDATED, status[0]);
  EXPECT_EQ(SQL_ROW_UPDATED, status[1]);
  // SQLPutData does not fill the bound buffers, so the rows are read again from the server before
  // names and bodies are compared.
  EXPECT_EQ(SQL_SUCCESS, SQLSetPos(stmt_, 0, SQL_REFRESH, SQL_LOCK_NO_CHANGE)) << Diag();
  EXPECT_STREQ("name-0", names[0]);
  EXPECT_STREQ("body-0", bodies[0]);
  EXPECT_STREQ("name-1", names[1]);
  EXPECT_EQ(2, ids[1]);

  // Failures end the change and leave the cursor usable: a long value
  // shorter than announced, two SQLParamData calls without a piece, a piece
  // after NULL, and a value too long for its column.
  struct Case {
    // The indicators for row 1's name and body; they decide which column is awaited and which is
    // left out.
    SQLLEN nameInd, bodyInd;
    std::vector<std::string> pieces;  // "\x01" stands for SQL_NULL_DATA; "" for none
    const char* state;
  } cases[] = {
      {SQL_COLUMN_IGNORE, SQL_LEN_DATA_AT_EXEC(6), {"short"}, "22026"},
      {SQL_DATA_AT_EXEC, SQL_COLUMN_IGNORE, {""}, "HY010"},
      {SQL_DATA_AT_EXEC, SQL_COLUMN_IGNORE, {"\x01", "more"}, "HY020"},
      {SQL_DATA_AT_EXEC, SQL_COLUMN_IGNORE, {"0123456789", "0123456789", "x"}, "22001"},
      {SQL_COLUMN_IGNORE, SQL_DATA_AT_EXEC, {}, "HY090"},  // a long value must say its length
  };
  // Where the error appears depends on the case: at SQLSetPos for the missing length, at a piece
  // or at the closing SQLParamData for the others. For example, "short" brings 5 of 6 announced
  // bytes, and 10 + 10 + 1 characters exceed varchar(20).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    nameInd[0] = c.nameInd;
    bodyInd[0] = c.bodyInd;
    SQLRETURN rc = SQLSetPos(stmt_, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE);
    // An empty list means that SQLSetPos itself must fail, before any value is asked for.
    if (c.pieces.empty()) {
      EXPECT_EQ(SQL_ERROR, rc);
    } else {
      ASSERT_EQ(SQL_NEED_DATA, rc) << Diag();
      rc = SQLParamData(stmt_, nullptr);
      ASSERT_EQ(SQL_NEED_DATA, rc) << Diag();
      for (const std::string& p : c.pieces) {
        // An empty piece sends nothing, so the SQLParamData after the loop becomes the second in a
        // row.
        if (p.empty()) break;
        rc = p == "\x01" ? SQLPutData(stmt_, nullptr, SQL_NULL_DATA)
                         : SQLPutData(stmt_, (SQLPOINTER)p.data(), SQLLEN(p.size()));
        if (rc == SQL_ERROR) break;
      }
      // If the pieces were accepted, the closing call has to report the failure; if one was
      // refused, its error is kept and no further call is made.
      if (rc != SQL_ERROR) rc = SQLParamData(stmt_, nullptr);
      EXPECT_EQ(SQL_ERROR, rc);
    }
    // Read before the cancel below, since that call replaces the statement's diagnostics.
    EXPECT_EQ(c.state, State());
    // The driver manager refuses the second SQLParamData itself and waits
    // for the value still: a cancel ends the change.
    if (std::string(c.state) == "HY010") {
      EXPECT_EQ(SQL_SUCCESS, SQLCancel(stmt_)) << Diag();
    }
    // Takes the marks for later data out of the indicators, so they do not carry over into the
    // following calls.
    nameInd[0] = SQL_NTS;
    bodyInd[0] = SQL_NTS;
    // Fetching row 1 again with its old name shows both that the cursor still works and that the
    // failed change was not stored.
    ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_FIRST, 0)) << Diag();
    EXPECT_STREQ("name-0", names[0]);
  }

  // An add of a row whose name comes in a piece.
  idInd[0] = 0;
  ids[0] = 3;
  // An announced length of 0 does not limit this varchar: three bytes follow and are accepted. The
  // body is NULL and needs no data, so a single value is asked for.
  nameInd[0] = SQL_LEN_DATA_AT_EXEC(0);
  bodyInd[0] = SQL_NULL_DATA;
  ASSERT_EQ(SQL_NEED_DATA, SQLSetPos(stmt_, 1, SQL_ADD, SQL_LOCK_NO_CHANGE)) << Diag();
  ASSERT_EQ(SQL_NEED_DATA, SQLParamData(stmt_, nullptr));
  ASSERT_EQ(SQL_SUCCESS, SQLPutData(stmt_, (SQLPOINTER) "new", 3));
  ASSERT_EQ(SQL_SUCCESS, SQLParamData(stmt_, nullptr)) << Diag();
  EXPECT_EQ(SQL_ROW_ADDED, status[0]);
}

TEST_F(PositionedChanges, BookmarksAndBulkOperations) {
  for (SQLULEN use : {SQLULEN(SQL_UB_VARIABLE), SQLULEN(SQL_UB_ON)}) {
    SCOPED_TRACE(use == SQL_UB_ON ? "fixed" : "variable");
    // Bookmarks have to be switched on before the cursor is opened.
    Attr(SQL_ATTR_USE_BOOKMARKS, use);
    ASSERT_EQ(SQL_SUCCESS, Open(3)) << Diag();
    Buffers b(false, 3);
    SQLUSMALLINT status[3];
    uint64_t marks[3] = {};
    SQLLEN markInd[3];
    Attr(SQL_ATTR_ROW_STATUS_PTR, reinterpret_cast<SQLULEN>(status));
    b.Bind(stmt_);
    // Column 0 is the bookmark column. Each mark takes 8 bytes in both modes; the C type alone
    // differs between fixed and variable bookmarks.
    ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 0, use == SQL_UB_ON ? SQL_C_UBIGINT : SQL_C_VARBOOKMARK, marks, 8,
                                      markInd))
        << Diag();
    ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_ABSOLUTE, 5)) << Diag();
    // The bookmark is the row's place in the keyset, so a rowset starting at row 5 carries 5, 6
    // and 7.
    EXPECT_EQ(5u, marks[0]);
    EXPECT_EQ(7u, marks[2]);
    EXPECT_EQ(8, markInd[0]);
    // SQL_FETCH_BOOKMARK moves from the bookmark by the offset.
    uint64_t mark = marks[1];
    Attr(SQL_ATTR_FETCH_BOOKMARK_PTR, reinterpret_cast<SQLULEN>(&mark));
    // The saved mark is 6 and the offset 2, so the rowset begins at row 8. The mark was copied out
    // of the array because this fetch overwrites the bound marks.
    ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_BOOKMARK, 2)) << Diag();
    EXPECT_EQ(8, b.Id(0));
    EXPECT_EQ(8u, marks[0]);
    // Fixed bookmarks are tested for fetching alone. The cleanup is repeated here because continue
    // skips the one at the end of the loop.
    if (use == SQL_UB_ON) {
      SQLFreeStmt(stmt_, SQL_CLOSE);
      SQLFreeStmt(stmt_, SQL_UNBIND);
      continue;
    }
    // By bookmark: update rows 20 and 30 (row 40 set aside), delete 41..43.
    marks[0] = 20;
    marks[1] = 30;
    marks[2] = 40;
    for (int r = 0; r < 3; ++r) b.Set(r, 20 + 10 * r, "bm" + std::to_string(r));
    // Must follow the Set calls, which reset the id indicators to 0; the bookmarks say which rows
    // change, and the ids stay out of the update.
    b.IdInd(0) = b.IdInd(1) = b.IdInd(2) = SQL_COLUMN_IGNORE;
    SQLUSMALLINT operations[3] = {SQL_ROW_PROCEED, SQL_ROW_PROCEED, SQL_ROW_IGNORE};
    Attr(SQL_ATTR_ROW_OPERATION_PTR, reinterpret_cast<SQLULEN>(operations));
    // Rows are found by the marks in column 0, not by the current rowset, which still stands at
    // rows 8 to 10.
    ASSERT_EQ(SQL_SUCCESS, SQLBulkOperations(stmt_, SQL_UPDATE_BY_BOOKMARK)) << Diag();
    // Without this the third entry would stay ignored and row 43 would not take part in the delete
    // below.
    Attr(SQL_ATTR_ROW_OPERATION_PTR, 0);
    EXPECT_EQ("bm0", NameOf(20));
    EXPECT_EQ("bm1", NameOf(30));
    EXPECT_EQ("n40", NameOf(40));
    marks[0] = 41;
    marks[1] = 42;
    marks[2] = 43;
    ASSERT_EQ(SQL_SUCCESS, SQLBulkOperations(stmt_, SQL_DELETE_BY_BOOKMARK)) << Diag();
    EXPECT_EQ(SQL_ROW_DELETED, status[1]);
    EXPECT_EQ("-", NameOf(42));
    // Fetch by bookmark: two rows and one deleted since.
    marks[0] = 50;
    marks[1] = 20;
    marks[2] = 42;
    // A row deleted since does not fail the call: it succeeds and marks that row SQL_ROW_DELETED,
    // while the rows around it are read.
    ASSERT_EQ(SQL_SUCCESS, SQLBulkOperations(stmt_, SQL_FETCH_BY_BOOKMARK)) << Diag();
    EXPECT_EQ(50, b.Id(0));
    EXPECT_EQ(20, b.Id(1));
    EXPECT_STREQ("bm0", b.Name(1));
    EXPECT_EQ(SQL_ROW_SUCCESS, status[0]);
    EXPECT_EQ(SQL_ROW_DELETED, status[2]);
    // Add three rows: each gets the bookmark of its place in the keyset.
    for (int r = 0; r < 3; ++r) b.Set(r, 500 + r, "add" + std::to_string(r));
    ASSERT_EQ(SQL_SUCCESS, SQLBulkOperations(stmt_, SQL_ADD)) << Diag();
    EXPECT_EQ(SQL_ROW_ADDED, status[2]);
    EXPECT_EQ("add1", NameOf(501));
    // Deleted rows keep their places, so the three new rows take 61, 62 and 63 although the table
    // is smaller by then; marks[1] is the second of them.
    EXPECT_EQ(uint64_t(kRows + 2), marks[1]);
    marks[0] = kRows + 3;
    marks[1] = 1;
    marks[2] = 99999;  // no such row
    // One unknown bookmark spoils its own row and turns the result into SQL_SUCCESS_WITH_INFO.
    // Mark 63 still leads to id 502 and mark 1 to id 1.
    EXPECT_EQ(SQL_SUCCESS_WITH_INFO, SQLBulkOperations(stmt_, SQL_FETCH_BY_BOOKMARK)) << Diag();
    EXPECT_EQ(502, b.Id(0));
    EXPECT_EQ(1, b.Id(1));
    EXPECT_EQ(SQL_ROW_ERROR, status[2]);
    SQLFreeStmt(stmt_, SQL_CLOSE);
    SQLFreeStmt(stmt_, SQL_UNBIND);
  }
  // A bookmark column bound without bookmarks on.
  Attr(SQL_ATTR_USE_BOOKMARKS, SQL_UB_OFF);
  ASSERT_EQ(SQL_SUCCESS, Open(1)) << Diag();
  uint64_t mark = 0;
  SQLLEN ind = 0;
  SQLBindCol(stmt_, 0, SQL_C_VARBOOKMARK, &mark, 8, &ind);
  // The refusal is expected from the fetch, where the bound column 0 meets a cursor opened without
  // bookmarks.
  EXPECT_EQ(SQL_ERROR, SQLFetchScroll(stmt_, SQL_FETCH_FIRST, 0));
  EXPECT_EQ("07009", State());
}

// SQLGetData on a row changed through the cursor reads what the server now
// holds, not the copy fetched before the change; the application's bound
// buffers stay as it left them.
TEST_F(PositionedChanges, GetDataAfterAnUpdateReadsTheNewValues) {
  for (SQLULEN concurrency : {SQLULEN(SQL_CONCUR_LOCK), SQLULEN(SQL_CONCUR_VALUES)}) {
    SCOPED_TRACE(concurrency);
    // Rows are 10, 11 and 12; the test changes 11 and uses 10 as the untouched neighbour.
    ASSERT_EQ(SQL_SUCCESS, Open(3, "select id, name from t order by id", SQL_CURSOR_KEYSET_DRIVEN, concurrency))
        << Diag();
    Buffers b(false, 3);
    b.Bind(stmt_);
    ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_ABSOLUTE, 10)) << Diag();
    b.IdInd(1) = SQL_COLUMN_IGNORE;
    std::strcpy(b.Name(1), "changed");
    b.NameInd(1) = SQL_NTS;
    // Besides updating, SQLSetPos makes row 2 the current row, and that is the row the SQLGetData
    // below reads.
    ASSERT_EQ(SQL_SUCCESS, SQLSetPos(stmt_, 2, SQL_UPDATE, SQL_LOCK_NO_CHANGE)) << Diag();
    // The application moves on with its buffers; column 2 is read unbound.
    std::strcpy(b.Name(1), "next");
    // A null buffer unbinds column 2 alone; column 1 stays bound. The memory of the buffer is left
    // as it is, so "next" can be checked afterwards.
    SQLBindCol(stmt_, 2, SQL_C_CHAR, nullptr, 0, nullptr);
    char name[32] = {};
    SQLLEN ind = 0;
    ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt_, 2, SQL_C_CHAR, name, sizeof name, &ind)) << Diag();
    EXPECT_STREQ("changed", name);
    EXPECT_STREQ("next", b.Name(1));
    EXPECT_EQ(11, b.Id(1));
    // A row not changed is read as fetched; back on the changed one, again
    // the new value (read once, then kept).
    ASSERT_EQ(SQL_SUCCESS, SQLSetPos(stmt_, 1, SQL_POSITION, SQL_LOCK_NO_CHANGE)) << Diag();
    ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt_, 2, SQL_C_CHAR, name, sizeof name, &ind)) << Diag();
    EXPECT_STREQ("n10", name);
    ASSERT_EQ(SQL_SUCCESS, SQLSetPos(stmt_, 2, SQL_POSITION, SQL_LOCK_NO_CHANGE)) << Diag();
    ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt_, 2, SQL_C_CHAR, name, sizeof name, &ind)) << Diag();
    EXPECT_STREQ("changed", name);
    SQLFreeStmt(stmt_, SQL_CLOSE);
    SQLFreeStmt(stmt_, SQL_UNBIND);
    // Put the row back for the next round.
    ASSERT_EQ(SQL_SUCCESS, Exec("update t set name = 'n11' where id = 11")) << Diag();
    // The UPDATE ran on stmt_ itself, so it is closed before the next round sets cursor
    // attributes.
    SQLFreeStmt(stmt_, SQL_CLOSE);
  }
}

// SQLGetData on column 0 gives the current row's bookmark on keyset and
// static cursors with bookmarks on; elsewhere it is refused.
TEST_F(PositionedChanges, GetDataOfTheBookmarkColumn) {
  // Set once ahead of the loop, it holds for both cursor types.
  Attr(SQL_ATTR_USE_BOOKMARKS, SQL_UB_VARIABLE);
  for (SQLULEN type : {SQLULEN(SQL_CURSOR_KEYSET_DRIVEN), SQLULEN(SQL_CURSOR_STATIC)}) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(SQL_SUCCEEDED(Open(3, "select id, name from t order by id", type, SQL_CONCUR_READ_ONLY))) << Diag();
    ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_ABSOLUTE, 5)) << Diag();
    uint64_t mark = 0;
    SQLLEN ind = 0;
    // After a fetch the first row of the rowset is current, so the bookmark is 5; moving to row 3
    // of the rowset makes it 7.
    ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt_, 0, SQL_C_VARBOOKMARK, &mark, sizeof mark, &ind)) << Diag();
    EXPECT_EQ(5u, mark);
    EXPECT_EQ(8, ind);
    ASSERT_EQ(SQL_SUCCESS, SQLSetPos(stmt_, 3, SQL_POSITION, SQL_LOCK_NO_CHANGE)) << Diag();
    ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt_, 0, SQL_C_VARBOOKMARK, &mark, sizeof mark, &ind)) << Diag();
    EXPECT_EQ(7u, mark);
    // The bookmark leads back to the row.
    Attr(SQL_ATTR_FETCH_BOOKMARK_PTR, reinterpret_cast<SQLULEN>(&mark));
    // Offset 0 means the marked row itself, so the rowset now starts at id 7.
    ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_BOOKMARK, 0)) << Diag();
    SQLINTEGER id = 0;
    ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt_, 1, SQL_C_SLONG, &id, 0, nullptr)) << Diag();
    EXPECT_EQ(7, id);
    // The pointer refers to a variable of this round and must not stay on the statement after it.
    Attr(SQL_ATTR_FETCH_BOOKMARK_PTR, 0);
    uint32_t small = 0;
    // A bookmark is 8 bytes; a 4-byte buffer is refused outright rather than filled with a
    // shortened mark that would lead nowhere.
    EXPECT_EQ(SQL_ERROR, SQLGetData(stmt_, 0, SQL_C_VARBOOKMARK, &small, sizeof small, &ind));
    EXPECT_EQ("22001", State());
    // Not while the bookmark column is bound.
    SQLBindCol(stmt_, 0, SQL_C_VARBOOKMARK, &mark, sizeof mark, &ind);
    uint64_t other = 0;
    EXPECT_EQ(SQL_ERROR, SQLGetData(stmt_, 0, SQL_C_VARBOOKMARK, &other, sizeof other, &ind));
    EXPECT_EQ("07009", State());
    SQLFreeStmt(stmt_, SQL_CLOSE);
    SQLFreeStmt(stmt_, SQL_UNBIND);
  }
  // A dynamic cursor (bookmarks off, so it stays dynamic), a forward-only
  // result, and bookmarks off on a keyset cursor.
  struct Case {
    SQLULEN type;
    SQLULEN bookmarks;
  };
  for (const Case& c : {Case{SQL_CURSOR_DYNAMIC, SQL_UB_OFF}, Case{SQL_CURSOR_FORWARD_ONLY, SQL_UB_VARIABLE},
                        Case{SQL_CURSOR_KEYSET_DRIVEN, SQL_UB_OFF}}) {
    SCOPED_TRACE(c.type);
    Attr(SQL_ATTR_USE_BOOKMARKS, c.bookmarks);
    ASSERT_TRUE(SQL_SUCCEEDED(Open(1, "select id, name from t order by id", c.type, SQL_CONCUR_READ_ONLY)))
        << Diag();
    ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_)) << Diag();
    uint64_t mark = 0;
    SQLLEN ind = 0;
    EXPECT_EQ(SQL_ERROR, SQLGetData(stmt_, 0, SQL_C_VARBOOKMARK, &mark, sizeof mark, &ind));
    EXPECT_EQ("07009", State());
    SQLINTEGER id = 0;
    // A refused column 0 must not spoil the row: column 1 can still be read and gives the first
    // id.
    EXPECT_EQ(SQL_SUCCESS, SQLGetData(stmt_, 1, SQL_C_SLONG, &id, 0, nullptr)) << Diag();
    EXPECT_EQ(1, id);
    SQLFreeStmt(stmt_, SQL_CLOSE);
  }
}

TEST_F(PositionedChanges, InfoAnswersWhatIsBuilt) {
  SQLUSMALLINT supported = SQL_FALSE;
  ASSERT_EQ(SQL_SUCCESS, SQLGetFunctions(dbc_, SQL_API_SQLBULKOPERATIONS, &supported));
  EXPECT_EQ(SQL_TRUE, supported);
  SQLUINTEGER bits = 0;
  SQLGetInfo(dbc_, SQL_POS_OPERATIONS, &bits, sizeof bits, nullptr);
  // Compared for equality, so an operation claimed in addition to these five fails the test too.
  EXPECT_EQ(SQLUINTEGER(SQL_POS_POSITION | SQL_POS_REFRESH | SQL_POS_UPDATE | SQL_POS_DELETE | SQL_POS_ADD), bits);
  SQLGetInfo(dbc_, SQL_KEYSET_CURSOR_ATTRIBUTES1, &bits, sizeof bits, nullptr);
  const SQLUINTEGER keyset = SQL_CA1_POS_UPDATE | SQL_CA1_POS_DELETE | SQL_CA1_POS_REFRESH | SQL_CA1_BULK_ADD |
                             SQL_CA1_BULK_UPDATE_BY_BOOKMARK | SQL_CA1_BULK_DELETE_BY_BOOKMARK |
                             SQL_CA1_BULK_FETCH_BY_BOOKMARK | SQL_CA1_BOOKMARK | SQL_CA1_ABSOLUTE;
  // Masked first, so the driver may claim further keyset attributes, but each one listed here must
  // be present.
  EXPECT_EQ(keyset, bits & keyset);
}

// What a connection says about cursors is what its statements do, on both
// protocols: where scrolling and positioned changes are claimed they work,
// where they are not the request is refused and forward-only rowsets remain.
// Servers from 6.0 on have cursors whichever protocol the session speaks.
TEST(CursorClaims, InfoAndBehaviourAgreeOnBothProtocols) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    // Whether this server is expected to offer cursors; claims and behaviour are both held against
    // it.
    bool cursors;
  };
  const Case cases[] = {
      {"TDS 7.0", marl::test::kProtocols[0].args, true},
      {"TDS 4.2, server 6.5", marl::test::kProtocols[1].args, true},
      {"TDS 4.2, server 4.2", {"--refuse-login7", "--version", "4.2"}, false},
  };
  for (const auto& protocol : cases) {
    SCOPED_TRACE(protocol.label);
    // Each round has an emulator and session of its own, so t can be created anew under different
    // server options.
    marl::test::Emulator emu(protocol.args);
    marl::test::Session s(emu);
    ASSERT_TRUE(s.connected);
    ASSERT_EQ(SQL_SUCCESS, s.Exec(Rows(5))) << s.Diag();
    SQLFreeStmt(s.stmt, SQL_CLOSE);
    SQLUINTEGER scroll = 0, keyset = 0, positions = 0, lockTypes = 0;
    SQLUSMALLINT setPos = SQL_FALSE;
    SQLGetInfo(s.dbc, SQL_SCROLL_OPTIONS, &scroll, sizeof scroll, nullptr);
    SQLGetInfo(s.dbc, SQL_KEYSET_CURSOR_ATTRIBUTES1, &keyset, sizeof keyset, nullptr);
    SQLGetInfo(s.dbc, SQL_POS_OPERATIONS, &positions, sizeof positions, nullptr);
    SQLGetInfo(s.dbc, SQL_LOCK_TYPES, &lockTypes, sizeof lockTypes, nullptr);
    SQLGetFunctions(s.dbc, SQL_API_SQLSETPOS, &setPos);
    // The scroll options are taken as the connection's claim. It is checked once against the
    // expected value, and the other answers and the statement's behaviour are then checked against
    // the claim.
    const bool cursors = (scroll & SQL_SO_KEYSET_DRIVEN) != 0;
    EXPECT_EQ(cursors, protocol.cursors);
    EXPECT_EQ(cursors, setPos == SQL_TRUE);
    EXPECT_EQ(cursors, (keyset & SQL_CA1_ABSOLUTE) != 0);
    EXPECT_EQ(cursors, (positions & SQL_POS_UPDATE) != 0);
    if (!cursors) {
      EXPECT_EQ(SQLUINTEGER(SQL_SO_FORWARD_ONLY), scroll);
      EXPECT_EQ(0u, keyset | positions | lockTypes);
    }

    const SQLRETURN set = SQLSetStmtAttr(s.stmt, SQL_ATTR_CURSOR_TYPE,
                                         reinterpret_cast<SQLPOINTER>(SQL_CURSOR_KEYSET_DRIVEN), 0);
    EXPECT_EQ(cursors, SQL_SUCCEEDED(set)) << s.Diag();
    if (!cursors) {
      EXPECT_EQ("HYC00", s.State());
    }
    // After a refused type the attribute must still read forward-only, showing that the refusal
    // changed nothing; 99 reveals a call that writes no value.
    SQLULEN type = 99;
    SQLGetStmtAttr(s.stmt, SQL_ATTR_CURSOR_TYPE, &type, 0, nullptr);
    EXPECT_EQ(cursors ? SQLULEN(SQL_CURSOR_KEYSET_DRIVEN) : SQLULEN(SQL_CURSOR_FORWARD_ONLY), type);
    EXPECT_EQ(cursors, SQL_SUCCEEDED(SQLSetStmtAttr(s.stmt, SQL_ATTR_CONCURRENCY,
                                                    reinterpret_cast<SQLPOINTER>(SQL_CONCUR_LOCK), 0)));
    SQLSetStmtAttr(s.stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(2), 0);
    ASSERT_EQ(SQL_SUCCESS, s.Exec("select id, name from t order by id")) << s.Diag();
    SQLINTEGER ids[2] = {};
    SQLBindCol(s.stmt, 1, SQL_C_SLONG, ids, 0, nullptr);
    // A rowset of two through SQL_FETCH_NEXT has to work in each round, with or without a server
    // cursor.
    ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(s.stmt, SQL_FETCH_NEXT, 0)) << s.Diag();
    EXPECT_EQ(1, ids[0]);
    EXPECT_EQ(2, ids[1]);
    if (cursors) {
      // The last rowset of five rows taken two at a time holds ids 4 and 5.
      ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(s.stmt, SQL_FETCH_LAST, 0)) << s.Diag();
      EXPECT_EQ(5, ids[1]);
      EXPECT_EQ(SQL_SUCCESS, SQLSetPos(s.stmt, 1, SQL_REFRESH, SQL_LOCK_NO_CHANGE)) << s.Diag();
    } else {
      EXPECT_EQ(SQL_ERROR, SQLFetchScroll(s.stmt, SQL_FETCH_LAST, 0));
      EXPECT_EQ("HY106", s.State());
      EXPECT_EQ(SQL_ERROR, SQLSetPos(s.stmt, 1, SQL_REFRESH, SQL_LOCK_NO_CHANGE));
      // The refused scroll and refresh must not have moved the result, so the next rowset begins
      // at id 3.
      ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(s.stmt, SQL_FETCH_NEXT, 0)) << s.Diag();
      EXPECT_EQ(3, ids[0]);
    }
    // Closing comes first, because the attributes below cannot be reset while the cursor is open;
    // the closing check then runs with ordinary forward-only settings.
    SQLFreeStmt(s.stmt, SQL_CLOSE);
    SQLFreeStmt(s.stmt, SQL_UNBIND);
    SQLSetStmtAttr(s.stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
    SQLSetStmtAttr(s.stmt, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_READ_ONLY), 0);
    SQLSetStmtAttr(s.stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_FORWARD_ONLY), 0);
    EXPECT_TRUE(s.Usable());
  }
}

// A fetch through the cursor cut short by a cancel from another thread, or
// by the query time-out, leaves the cursor and the connection usable.
class SlowCursor : public marl::test::ConnectedStatement {
 protected:
  // The events option is needed because the test waits for a request to reach the emulator, and
  // the delay keeps a fetch pending long enough to be interrupted.
  SlowCursor() : ConnectedStatement(std::vector<std::string>{"--events", "--delay", "2"}) {}
};

TEST_F(SlowCursor, CancelAndTimeOutDuringAFetch) {
  using Clock = std::chrono::steady_clock;
  SQLSetStmtAttr(stmt_, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0);
  ASSERT_EQ(SQL_SUCCESS, Exec("select 1 as a union all select 2")) << Diag();
  SQLINTEGER a = 0;
  SQLBindCol(stmt_, 1, SQL_C_SLONG, &a, 0, nullptr);
  // Opening the cursor sent requests of its own; these are cleared so that the canceller waits for
  // the fetch's request and not for an earlier one.
  emu_.DrainEvents();
  // Taken here, on the thread that will fetch, since inside the lambda it would give the
  // canceller's own id.
  const pid_t caller = gettid();
  SQLRETURN cancelled = SQL_ERROR;
  // Cancels after two signs that the fetch is under way: the emulator has its request and the
  // calling thread is blocked. A cancel sent earlier could miss the call it is meant to stop.
  std::thread canceller([&] {
    EXPECT_NE(emu_.WaitForRequest("rpc"), "");
    EXPECT_TRUE(marl::test::WaitUntilBlocked(caller));
    cancelled = SQLCancel(stmt_);
  });
  auto start = Clock::now();
  EXPECT_EQ(SQL_ERROR, SQLFetchScroll(stmt_, SQL_FETCH_LAST, 0));
  // The thread writes its result into a local variable, so it has to be joined before that
  // variable is read.
  canceller.join();
  EXPECT_EQ(SQL_SUCCESS, cancelled);
  EXPECT_EQ("HY008", State());
  // The upper bound shows that the call was cut short and did not just run to its end.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1900));
  // The driver manager takes the cursor for closed: it closes, and a new
  // one opens on the same connection.
  EXPECT_EQ(SQL_SUCCESS, SQLFreeStmt(stmt_, SQL_CLOSE)) << Diag();
  ASSERT_EQ(SQL_SUCCESS, Exec("select 1 as a union all select 2")) << Diag();
  // The column binding outlasts the close, so the new cursor writes to the same variable without
  // binding again.
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_LAST, 0)) << Diag();
  EXPECT_EQ(2, a);
  SQLSetStmtAttr(stmt_, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0);
  start = Clock::now();
  // Unlike the cancel, a time-out leaves this cursor open, and the same one is fetched from again
  // below.
  EXPECT_EQ(SQL_ERROR, SQLFetchScroll(stmt_, SQL_FETCH_FIRST, 0));
  EXPECT_EQ("HYT00", State());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1900));
  // Zero means no time-out, so the last fetch may wait for the slow answer.
  SQLSetStmtAttr(stmt_, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(0), 0);
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_FIRST, 0)) << Diag();
  EXPECT_EQ(1, a);
}

}  // namespace

// Server cursors of a TDS 4.2 session to a server that has them.
class NarrowCursor : public marl::test::ConnectedStatement {
 protected:
  NarrowCursor() : ConnectedStatement(marl::test::kProtocols[1].args) {}
  void SetUp() override {
    ConnectedStatement::SetUp();
    ASSERT_EQ(SQL_SUCCESS, Exec(Rows(10))) << Diag();
    SQLFreeStmt(stmt_, SQL_CLOSE);
  }
  // Called while no cursor is open. It demands plain SQL_SUCCESS, so a driver that quietly put
  // another type or concurrency in place and returned info would fail here.
  void Attributes(SQLULEN type, SQLULEN concurrency) {
    ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(stmt_, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(type), 0));
    ASSERT_EQ(SQL_SUCCESS,
              SQLSetStmtAttr(stmt_, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(concurrency), 0));
  }
  // The one value of column 2 that a plain query on a second statement finds.
  std::string NameOf(int id) {
    SQLHSTMT other = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &other);
    const std::string sql = "select name from t where id = " + std::to_string(id);
    SQLExecDirect(other, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    char name[21] = "";
    SQLLEN ind = 0;
    std::string found = SQLFetch(other) == SQL_SUCCESS &&
                                SQL_SUCCEEDED(SQLGetData(other, 1, SQL_C_CHAR, name, sizeof name, &ind))
                            ? std::string(name)
                            : "<none>";
    SQLFreeHandle(SQL_HANDLE_STMT, other);
    return found;
  }
};

TEST_F(NarrowCursor, ScrollsKeysetAndStaticCursors) {
  struct Case {
    SQLULEN type;
    const char* scroll;  // the scroll option the open request carries
  };
  for (const Case& c : {Case{SQL_CURSOR_KEYSET_DRIVEN, "1"}, Case{SQL_CURSOR_STATIC, "8"}}) {
    SCOPED_TRACE(c.scroll);
    Attributes(c.type, SQL_CONCUR_READ_ONLY);
    // Remembers where the log ends, so that the search below sees this round's requests and not
    // those of the round before.
    const size_t before = emu_.RequestLog().size();
    ASSERT_EQ(SQL_SUCCESS, Exec("select id, name from t order by id")) << Diag();
    SQLINTEGER id = 0;
    SQLBindCol(stmt_, 1, SQL_C_SLONG, &id, 0, nullptr);
    struct Step {
      SQLSMALLINT orientation;
      SQLLEN offset;
      int id;
    };
    // Rows are visited as 1, 2, 1, 7, 10, 9. The steps back and the jumps could not be served by a
    // forward-only result.
    for (const Step& step : {Step{SQL_FETCH_NEXT, 0, 1}, Step{SQL_FETCH_NEXT, 0, 2}, Step{SQL_FETCH_PRIOR, 0, 1},
                             Step{SQL_FETCH_ABSOLUTE, 7, 7}, Step{SQL_FETCH_LAST, 0, 10},
                             Step{SQL_FETCH_PRIOR, 0, 9}}) {
      ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, step.orientation, step.offset)) << Diag();
      EXPECT_EQ(step.id, id);
    }
    // With ten rows, position 11 lies past the end: that is no data, not an error.
    EXPECT_EQ(SQL_NO_DATA, SQLFetchScroll(stmt_, SQL_FETCH_ABSOLUTE, 11));
    SQLULEN type = 0;
    SQLGetStmtAttr(stmt_, SQL_ATTR_CURSOR_TYPE, &type, 0, nullptr);
    EXPECT_EQ(c.type, type);
    const std::string log = emu_.RequestLog().substr(before);
    const size_t open = log.find("rpc sp_cursoropen");
    ASSERT_NE(std::string::npos, open) << log;
    // Cuts the one log line of the opening call, so a match cannot come from another request.
    const std::string call = log.substr(open, log.find('\n', open) - open);
    EXPECT_NE(std::string::npos, call.find("'varchar', 'select id, name from t order by id'")) << call;
    EXPECT_NE(std::string::npos, call.find(std::string(", ") + c.scroll + ", True)")) << call;
    SQLFreeStmt(stmt_, SQL_CLOSE);
    SQLFreeStmt(stmt_, SQL_UNBIND);
  }
}

// A statement text of 256 bytes or more goes as TEXT, in the server's code
// page.
TEST_F(NarrowCursor, LongStatementTextOpensAsText) {
  Attributes(SQL_CURSOR_STATIC, SQL_CONCUR_READ_ONLY);
  // Two bytes of UTF-8 for one accented letter, then 300 plain ones. The length forces the long
  // form and the letter shows that the text is converted.
  const std::string filler = "\xc3\xa9" + std::string(300, 'x');
  const std::string sql = "select id from t where name <> '" + filler + "' order by id";
  const size_t before = emu_.RequestLog().size();
  SQLWCHAR wide[512] = {};
  SQLINTEGER units = 0;
  // Turns the UTF-8 text into wide units by hand: the lead byte is dropped and the second becomes
  // 0xE9, the rest being plain ASCII. The 347 bytes give 346 units, which fit the array.
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == '\xc3') continue;
    wide[units++] = sql[i] == '\xa9' ? SQLWCHAR(0xE9) : SQLWCHAR(static_cast<unsigned char>(sql[i]));
  }
  ASSERT_EQ(SQL_SUCCESS, SQLExecDirectW(stmt_, wide, units)) << Diag();
  SQLINTEGER id = 0;
  SQLBindCol(stmt_, 1, SQL_C_SLONG, &id, 0, nullptr);
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_LAST, 0)) << Diag();
  EXPECT_EQ(10, id);
  const std::string log = emu_.RequestLog().substr(before);
  const size_t open = log.find("rpc sp_cursoropen");
  ASSERT_NE(std::string::npos, open) << log;
  const std::string call = log.substr(open, log.find('\n', open) - open);
  // The log puts this text in double quotes because it contains single ones.
  EXPECT_NE(std::string::npos, call.find("'text', \"select id from t where name <> '" + filler)) << call;
}

// Parameter values stand in the cursor's text as literals; one sent at
// execution time cannot.
TEST_F(NarrowCursor, ParametersGoIntoTheTextAsLiterals) {
  Attributes(SQL_CURSOR_KEYSET_DRIVEN, SQL_CONCUR_READ_ONLY);
  SQLINTEGER low = 3;
  char name[] = "it's";
  SQLLEN nameLen = SQL_NTS;
  SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &low, 0, nullptr);
  SQLBindParameter(stmt_, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, name, 0, &nameLen);
  const size_t before = emu_.RequestLog().size();
  ASSERT_EQ(SQL_SUCCESS, Exec("select id from t where id > ? and name <> ? order by id")) << Diag();
  SQLINTEGER id = 0;
  SQLBindCol(stmt_, 1, SQL_C_SLONG, &id, 0, nullptr);
  // The condition id > 3 leaves rows 4 to 10, so the first and last fetch also prove that the
  // literal was understood by the server.
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_FIRST, 0)) << Diag();
  EXPECT_EQ(4, id);
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_LAST, 0)) << Diag();
  EXPECT_EQ(10, id);
  const std::string log = emu_.RequestLog().substr(before);
  // The quote inside the value must be doubled, or it would end the literal in the middle of the
  // statement.
  EXPECT_NE(std::string::npos, log.find("where id > 3 and name <> 'it''s' order by id")) << log;
  SQLFreeStmt(stmt_, SQL_CLOSE);

  // The indicator is bound by address, so this alone turns the second parameter into one sent at
  // execution time.
  nameLen = SQL_DATA_AT_EXEC;
  EXPECT_EQ(SQL_ERROR, Exec("select id from t where id > ? and name <> ? order by id"));
  EXPECT_EQ("HYC00", State());
  // Drops the parameters, including the one marked for later data, before a statement that has
  // none; its success shows that the refusal left the statement usable.
  SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
  SQLFreeStmt(stmt_, SQL_CLOSE);
  EXPECT_EQ(SQL_SUCCESS, Exec("select id from t order by id")) << Diag();
}

// Forward-only with locking opens a cursor too; TDS 4.2 takes its scroll
// option without the 0x4000 bit.
TEST_F(NarrowCursor, ForwardOnlyCursorDropsTheFetchAtOpenBit) {
  Attributes(SQL_CURSOR_FORWARD_ONLY, SQL_CONCUR_LOCK);
  const size_t before = emu_.RequestLog().size();
  ASSERT_EQ(SQL_SUCCESS, Exec("select id from t order by id")) << Diag();
  SQLINTEGER id = 0;
  SQLBindCol(stmt_, 1, SQL_C_SLONG, &id, 0, nullptr);
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_)) << Diag();
  EXPECT_EQ(1, id);
  const std::string log = emu_.RequestLog().substr(before);
  const size_t open = log.find("rpc sp_cursoropen");
  ASSERT_NE(std::string::npos, open) << log;
  const std::string call = log.substr(open, log.find('\n', open) - open);
  // With the bit, the option would read 0x4000 + 4 = 16388; here it has to be a bare 4.
  EXPECT_NE(std::string::npos, call.find(", 4, True)")) << call;
  EXPECT_EQ(std::string::npos, call.find("16388")) << call;
}

TEST_F(NarrowCursor, PositionedUpdateAndDelete) {
  Attributes(SQL_CURSOR_KEYSET_DRIVEN, SQL_CONCUR_LOCK);
  // Needed for binding column 0 and has to precede the Exec that opens the cursor.
  ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(stmt_, SQL_ATTR_USE_BOOKMARKS,
                                        reinterpret_cast<SQLPOINTER>(SQL_UB_VARIABLE), 0));
  ASSERT_EQ(SQL_SUCCESS, Exec("select id, name from t order by id")) << Diag();
  SQLBIGINT bookmark = 0;
  SQLINTEGER id = 0;
  SQLLEN bookmarkLen = 0, nameInd = 0;
  char name[21] = "";
  SQLBindCol(stmt_, 0, SQL_C_VARBOOKMARK, &bookmark, sizeof bookmark, &bookmarkLen);
  SQLBindCol(stmt_, 1, SQL_C_SLONG, &id, 0, nullptr);
  SQLBindCol(stmt_, 2, SQL_C_CHAR, name, sizeof name, &nameInd);
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_ABSOLUTE, 3)) << Diag();
  ASSERT_EQ(3, id);
  std::strcpy(name, "changed");
  nameInd = SQL_NTS;
  // The rowset has one row, so row 1 is the row just fetched, id 3; the delete below acts on id 5
  // in the same way.
  EXPECT_EQ(SQL_SUCCESS, SQLSetPos(stmt_, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE)) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_ABSOLUTE, 5)) << Diag();
  ASSERT_EQ(5, id);
  EXPECT_EQ(SQL_SUCCESS, SQLSetPos(stmt_, 1, SQL_DELETE, SQL_LOCK_NO_CHANGE)) << Diag();
  // Changes by bookmark are not for TDS 4.2; fetching by bookmark is.
  EXPECT_EQ(SQL_ERROR, SQLBulkOperations(stmt_, SQL_UPDATE_BY_BOOKMARK));
  EXPECT_EQ("HYC00", State());
  EXPECT_EQ(SQL_ERROR, SQLBulkOperations(stmt_, SQL_DELETE_BY_BOOKMARK));
  EXPECT_EQ("HYC00", State());
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_ABSOLUTE, 4)) << Diag();
  // Copied aside because the next fetch writes the first row's bookmark into the bound variable.
  const SQLBIGINT fourth = bookmark;
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_FIRST, 0)) << Diag();
  ASSERT_EQ(1, id);
  // Fetching by bookmark reads its mark from the bound column, so the saved value goes back there;
  // the row fetched then replaces id 1 in the buffers.
  bookmark = fourth;
  EXPECT_EQ(SQL_SUCCESS, SQLBulkOperations(stmt_, SQL_FETCH_BY_BOOKMARK)) << Diag();
  EXPECT_EQ(4, id);
  EXPECT_EQ("changed", NameOf(3));
  EXPECT_EQ("<none>", NameOf(5));
  EXPECT_EQ("n4", NameOf(4));
  SQLFreeStmt(stmt_, SQL_CLOSE);
}

TEST_F(NarrowCursor, CursorNameServesWhereCurrentOf) {
  const std::string thirtyOne(31, 'c');
  // 31 characters are refused and 30 are accepted, which pins the limit on both sides.
  EXPECT_EQ(SQL_ERROR, SQLSetCursorName(stmt_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(thirtyOne.c_str())),
                                        SQL_NTS));
  EXPECT_EQ("34000", State());
  const std::string thirty(30, 'c');
  // The name is given before the cursor is opened, so the cursor carries it from the start.
  ASSERT_EQ(SQL_SUCCESS,
            SQLSetCursorName(stmt_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(thirty.c_str())), SQL_NTS))
      << Diag();
  Attributes(SQL_CURSOR_KEYSET_DRIVEN, SQL_CONCUR_LOCK);
  ASSERT_EQ(SQL_SUCCESS, Exec("select id, name from t order by id")) << Diag();
  SQLINTEGER id = 0;
  SQLBindCol(stmt_, 1, SQL_C_SLONG, &id, 0, nullptr);
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_ABSOLUTE, 2)) << Diag();
  ASSERT_EQ(2, id);
  SQLHSTMT other = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &other);
  const std::string update = "update t set name = 'current' where current of " + thirty;
  // The positioned update comes from another statement on the same connection and finds the row
  // through the cursor's name, so the cursor must be open and standing on row 2.
  EXPECT_EQ(SQL_SUCCESS,
            SQLExecDirect(other, reinterpret_cast<SQLCHAR*>(const_cast<char*>(update.c_str())), SQL_NTS))
      << marl::test::FirstDiag(SQL_HANDLE_STMT, other);
  SQLFreeHandle(SQL_HANDLE_STMT, other);
  SQLFreeStmt(stmt_, SQL_CLOSE);
  EXPECT_EQ("current", NameOf(2));
  // A neighbouring row keeps its name, so the update touched the cursor's row and not the whole
  // table.
  EXPECT_EQ("n1", NameOf(1));
}
