// Server cursors through unixODBC against the emulator: the cursor types an
// application asks for open through sp_cursoropen, SQLFetchScroll moves in
// every direction with rowsets bound by column and by row, SQLExtendedFetch
// serves an ODBC 2 application, cursor names work with WHERE CURRENT OF,
// two statements share the connection, and bad requests get clear states.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

// MovesFor spells out row ids that follow from this count, such as 248 = 250 - 3 + 1, and several
// tests expect 249 or 250 outright, so a new value means working those out again.
constexpr int kRows = 250;

// Builds a single batch. Ids run from 1 to n without gaps and each name is 'n' plus the id, so a
// test can derive the expected name from the id alone. The create statement keeps a line to itself
// because RefreshFindingNoRowIsAnErrorInThatRow cuts it off at the first newline to refill an
// existing table.
std::string Rows(int n) {
  std::string sql = "create table t (id int primary key, name varchar(20))\n";
  for (int i = 1; i <= n; ++i) sql += "insert into t values (" + std::to_string(i) + ", 'n" + std::to_string(i) + "')\n";
  return sql;
}

// Gives each test a table t of 250 known rows and a statement with no open result. Attributes set
// through Attr or Open stay on the statement, so a later plain Exec asks for the same kind of
// cursor until they are changed.
class ServerCursor : public marl::test::ConnectedStatement {
 protected:
  // The base class has to run first, since Exec needs its connected statement. The close at the
  // end takes the statement out of the batch's results; with a result still open, the next
  // execution would be refused with 24000.
  void SetUp() override {
    ConnectedStatement::SetUp();
    ASSERT_EQ(SQL_SUCCESS, Exec(Rows(kRows))) << Diag();
    SQLFreeStmt(stmt_, SQL_CLOSE);
  }
  // Serves integer and pointer attributes alike, since ODBC passes both in the pointer argument; a
  // null s means the fixture's own statement. The assertion leaves only this helper: after a
  // failure the calling test is marked failed but runs on.
  void Attr(SQLINTEGER attribute, SQLULEN value, SQLHSTMT s = SQL_NULL_HSTMT) {
    ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(s ? s : stmt_, attribute, reinterpret_cast<SQLPOINTER>(value), 0)))
        << marl::test::FirstDiag(SQL_HANDLE_STMT, s ? s : stmt_);
  }
  // The attributes come before the execution because the cursor is opened with the values in force
  // at that moment. Each call sets all three, so defaults also undo what an earlier Open asked
  // for. The result is Exec's code, which lets callers expect SQL_SUCCESS_WITH_INFO or an error.
  SQLRETURN Open(SQLULEN type, SQLULEN concurrency = SQL_CONCUR_READ_ONLY, SQLULEN rowset = 1,
                 const std::string& sql = "select id, name from t order by id") {
    Attr(SQL_ATTR_CURSOR_TYPE, type);
    Attr(SQL_ATTR_CONCURRENCY, concurrency);
    Attr(SQL_ATTR_ROW_ARRAY_SIZE, rowset);
    return Exec(sql);
  }
};

// One scroll call and where it must land. The expected row depends on the moves before it in the
// list, so entries cannot be reordered or dropped on their own.
struct Move {
  SQLSMALLINT orientation;
  SQLLEN offset;
  int first;  // id of the rowset's first row; 0: SQL_NO_DATA
};

// The rowset starts that ODBC's scrolling rules give over 250 rows.
std::vector<Move> MovesFor(int size) {
  // With single rows the walk steps off both ends and back. PRIOR from row 1 finds nothing and
  // NEXT then gives row 1 again; NEXT after LAST finds nothing and PRIOR then gives 250. ABSOLUTE
  // -3 counts from the end: 250 - 3 + 1 = 248.
  if (size == 1)
    return {{SQL_FETCH_FIRST, 0, 1},     {SQL_FETCH_NEXT, 0, 2},      {SQL_FETCH_PRIOR, 0, 1},
            {SQL_FETCH_PRIOR, 0, 0},     {SQL_FETCH_NEXT, 0, 1},      {SQL_FETCH_LAST, 0, 250},
            {SQL_FETCH_NEXT, 0, 0},      {SQL_FETCH_PRIOR, 0, 250},   {SQL_FETCH_ABSOLUTE, 5, 5},
            {SQL_FETCH_RELATIVE, 2, 7},  {SQL_FETCH_ABSOLUTE, -3, 248}, {SQL_FETCH_RELATIVE, -1, 247},
            {SQL_FETCH_ABSOLUTE, 251, 0}, {SQL_FETCH_ABSOLUTE, 0, 0}};
  // LAST gives a full rowset, so it starts at 250 - 3 + 1 = 248, and PRIOR from past the end lands
  // there too. RELATIVE 300 from 245 would be row 545, so it finds nothing, and FIRST shows that
  // the cursor recovers.
  if (size == 3)
    return {{SQL_FETCH_FIRST, 0, 1},    {SQL_FETCH_NEXT, 0, 4},       {SQL_FETCH_PRIOR, 0, 1},
            {SQL_FETCH_LAST, 0, 248},   {SQL_FETCH_NEXT, 0, 0},       {SQL_FETCH_PRIOR, 0, 248},
            {SQL_FETCH_ABSOLUTE, 5, 5}, {SQL_FETCH_RELATIVE, 2, 7},   {SQL_FETCH_ABSOLUTE, -3, 248},
            {SQL_FETCH_PRIOR, 0, 245},  {SQL_FETCH_RELATIVE, 300, 0}, {SQL_FETCH_FIRST, 0, 1}};
  // Any other size falls through to this list, whose rows hold for 100. The rowset at 201 is
  // short, with 50 rows, while PRIOR from past the end backs up to a full one at 250 - 100 + 1 =
  // 151. PRIOR from 248 gives 148.
  return {{SQL_FETCH_FIRST, 0, 1},      {SQL_FETCH_NEXT, 0, 101},     {SQL_FETCH_NEXT, 0, 201},
          {SQL_FETCH_NEXT, 0, 0},       {SQL_FETCH_PRIOR, 0, 151},    {SQL_FETCH_ABSOLUTE, 5, 5},
          {SQL_FETCH_RELATIVE, 2, 7},   {SQL_FETCH_ABSOLUTE, -3, 248}, {SQL_FETCH_PRIOR, 0, 148},
          {SQL_FETCH_LAST, 0, 151}};
}

// Runs each list from MovesFor on one statement for three cursor types and three rowset sizes,
// comparing bound buffers, row statuses and the fetched count after each move. The request log at
// the end proves that server cursors did the work.
TEST_F(ServerCursor, EveryOrientationAndRowsetSizeBoundByColumn) {
  for (SQLULEN type : {SQLULEN(SQL_CURSOR_KEYSET_DRIVEN), SQLULEN(SQL_CURSOR_STATIC), SQLULEN(SQL_CURSOR_DYNAMIC)}) {
    for (int size : {1, 3, 100}) {
      SCOPED_TRACE("type " + std::to_string(type) + " rowset " + std::to_string(size));
      // One element more than the rowset, preset to -7, acts as a guard: if it changes, the fetch
      // wrote too far.
      std::vector<SQLINTEGER> ids(size_t(size) + 1, -7);
      std::vector<SQLLEN> idInd(size_t(size) + 1);
      // Column-wise binding places row i at byte i * 21, which is room for varchar(20) and its
      // terminating NUL.
      std::vector<char> names(size_t(size) * 21);
      std::vector<SQLLEN> nameInd(static_cast<size_t>(size));
      // The preset 99 is no row status that the test expects, so a slot the fetch did not fill
      // shows up, and the extra last slot must keep it.
      std::vector<SQLUSMALLINT> status(size_t(size) + 1, 99);
      SQLULEN fetched = 0;
      ASSERT_EQ(SQL_SUCCESS, Open(type, SQL_CONCUR_READ_ONLY, SQLULEN(size))) << Diag();
      ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 1, SQL_C_SLONG, ids.data(), 0, idInd.data()));
      ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 2, SQL_C_CHAR, names.data(), 21, nameInd.data()));
      Attr(SQL_ATTR_ROW_STATUS_PTR, reinterpret_cast<SQLULEN>(status.data()));
      Attr(SQL_ATTR_ROWS_FETCHED_PTR, reinterpret_cast<SQLULEN>(&fetched));
      for (const Move& m : MovesFor(size)) {
        SCOPED_TRACE("orientation " + std::to_string(m.orientation) + " offset " + std::to_string(m.offset));
        const SQLRETURN rc = SQLFetchScroll(stmt_, m.orientation, m.offset);
        // A move off either end still changes the position, and the next entry in the list counts
        // from there; the buffers are not looked at in this case.
        if (m.first == 0) {
          EXPECT_EQ(SQL_NO_DATA, rc) << Diag();
          continue;
        }
        ASSERT_EQ(SQL_SUCCESS, rc) << Diag();
        // Near the end fewer rows are left than the rowset holds: for first 201 and size 100,
        // min(100, 250 - 201 + 1) = 50.
        const int expected = std::min(size, kRows - m.first + 1);
        ASSERT_EQ(SQLULEN(expected), fetched);
        for (int i = 0; i < size; ++i) {
          if (i < expected) {
            EXPECT_EQ(m.first + i, ids[size_t(i)]);
            EXPECT_EQ("n" + std::to_string(m.first + i), std::string(&names[size_t(i) * 21]));
            EXPECT_EQ(SQL_ROW_SUCCESS, status[size_t(i)]);
          } else {
            // A short rowset: the rest says so and holds nothing stale.
            EXPECT_EQ(SQL_ROW_NOROW, status[size_t(i)]);
            EXPECT_EQ(SQL_NULL_DATA, idInd[size_t(i)]);
          }
        }
        EXPECT_EQ(99, status[size_t(size)]);  // nothing written past the rowset
        EXPECT_EQ(-7, ids[size_t(size)]);
      }
      // Closing and running again opens a new cursor.
      ASSERT_EQ(SQL_SUCCESS, SQLCloseCursor(stmt_));
      // Closing the cursor keeps the column bindings and attributes, so this run fills the same
      // ids buffer without binding again.
      ASSERT_EQ(SQL_SUCCESS, Exec("select id, name from t order by id")) << Diag();
      ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_LAST, 0)) << Diag();
      // The last full rowset, for example 250 - 100 + 1 = 151 for size 100.
      EXPECT_EQ(kRows - size + 1, ids[0]);
      ASSERT_EQ(SQL_SUCCESS, SQLFreeStmt(stmt_, SQL_CLOSE));
      // The buffers, the status array and the counter live only for this pass of the loop.
      // Unbinding and clearing both pointers keeps the next fetch on this statement from writing
      // into freed memory.
      ASSERT_EQ(SQL_SUCCESS, SQLFreeStmt(stmt_, SQL_UNBIND));
      Attr(SQL_ATTR_ROW_STATUS_PTR, 0);
      Attr(SQL_ATTR_ROWS_FETCHED_PTR, 0);
    }
  }
  // Without this check a driver that scrolled through rows kept on the client could pass
  // everything above.
  const std::string log = emu_.RequestLog();
  EXPECT_NE(std::string::npos, log.find("sp_cursoropen"));
  EXPECT_NE(std::string::npos, log.find("sp_cursorclose"));
}

// ODBC's positioning rules for SQLFetchScroll over a cursor of n rows with
// rowsets of size r: the first row of the new rowset from the first row of
// the current one (0 before the start, n + 1 after the end); warn marks
// the moves that reach back before the first row and start there (01S06).
struct Position {
  int start;
  bool warn;
};

// A model of the rules, independent of the driver: the caller feeds each returned start back in as
// pos. The offset k counts for ABSOLUTE and RELATIVE alone. With n = 10 and r = 3, PRIOR from row
// 2 gives {1, true}, since a full step back would begin before row 1.
Position OdbcMove(int pos, SQLSMALLINT orientation, SQLLEN k, int n, int r) {
  const int after = n + 1;
  // Positive k is a row number, and one beyond n lands after the end. Negative k counts from the
  // end: with n = 10, -1 is row 10 and -10 is row 1. For -11 the result is row 1 if the rowset
  // size is at least 11, and otherwise before the start, in both cases without a warning. Zero is
  // before the start.
  auto absolute = [&](SQLLEN k) -> Position {
    if (k < 0) {
      if (-k <= n) return {int(n + k + 1), false};
      return {-k <= r ? 1 : 0, false};
    }
    return {k == 0 ? 0 : k > n ? after : int(k), false};
  };
  Position p{0, false};
  switch (orientation) {
    // The step is a whole rowset even if the current one is short. With n = 10 and r = 3, row 7
    // leads to 10, but row 8 would lead to 11 and so ends after the last row.
    case SQL_FETCH_NEXT: p.start = pos == 0 ? 1 : pos == after || pos + r > n ? after : pos + r; break;
    // Row 1 is tested before pos <= r, since going back from it leaves the cursor before the start
    // rather than on row 1 with a warning. From after the end the move goes to the last full
    // rowset, 8 for n = 10 and r = 3; if the rowset is larger than the table, it is row 1 with the
    // warning.
    case SQL_FETCH_PRIOR:
      if (pos == 0 || pos == 1) p = {0, false};
      else if (pos == after) p = n < r ? Position{1, true} : Position{n - r + 1, false};
      else if (pos <= r) p = {1, true};
      else p = {pos - r, false};
      break;
    case SQL_FETCH_FIRST: p.start = 1; break;
    // A rowset larger than the table starts at row 1, and here without a warning, unlike PRIOR
    // from after the end.
    case SQL_FETCH_LAST: p.start = r <= n ? n - r + 1 : 1; break;
    case SQL_FETCH_ABSOLUTE: p = absolute(k); break;
    case SQL_FETCH_RELATIVE:
      // Off either end, a move back towards the rows counts like ABSOLUTE: from after 10 rows, -2
      // gives row 9. Any other offset stays put. Within the rows, going below row 1 splits on the
      // rowset size: from row 3 by -3 is row 1 with a warning for r = 3, but before the start for
      // r = 1. From row 1 it is always before the start.
      if ((pos == 0 && k > 0) || (pos == after && k < 0)) p = absolute(k);
      else if (pos == 0 || pos == after) p.start = pos;
      else if (pos + k < 1) p = pos > 1 && -k <= r ? Position{1, true} : Position{0, false};
      else p.start = pos + k > n ? after : int(pos + k);
      break;
  }
  if (p.start > n) p.start = after;
  return p;
}

// Every move from every kind of place, against those rules, on each
// scrollable cursor type: the rows, the return code and 01S06.
TEST_F(ServerCursor, ScrollingFollowsOdbcPositioningRules) {
  // A small table of its own keeps each end within a few moves, and lets one of the rowset sizes
  // exceed the number of rows.
  constexpr int kN = 10;
  std::string fill = "create table s (id int primary key)\n";
  for (int i = 1; i <= kN; ++i) fill += "insert into s values (" + std::to_string(i) + ")\n";
  ASSERT_EQ(SQL_SUCCESS, Exec(fill)) << Diag();
  SQLFreeStmt(stmt_, SQL_CLOSE);
  struct Step {
    SQLSMALLINT orientation;
    SQLLEN offset;
  };
  // The list is one continuous walk, so each step's start depends on those before it and on the
  // rowset size. Step 10, PRIOR from row 2, gives row 1 with 01S06 for size 3 but row 1 without it
  // for size 1. That is why the expected rows come from OdbcMove and not from a table.
  const Step steps[] = {
      {SQL_FETCH_NEXT, 0},      {SQL_FETCH_PRIOR, 0},      {SQL_FETCH_PRIOR, 0},       {SQL_FETCH_RELATIVE, 0},
      {SQL_FETCH_RELATIVE, -1}, {SQL_FETCH_NEXT, 0},       {SQL_FETCH_RELATIVE, 0},    {SQL_FETCH_RELATIVE, -1},
      {SQL_FETCH_RELATIVE, 2},  {SQL_FETCH_PRIOR, 0},      {SQL_FETCH_ABSOLUTE, 2},    {SQL_FETCH_RELATIVE, -1},
      {SQL_FETCH_ABSOLUTE, 3},  {SQL_FETCH_RELATIVE, -3},  {SQL_FETCH_ABSOLUTE, 4},    {SQL_FETCH_RELATIVE, -5},
      {SQL_FETCH_ABSOLUTE, 4},  {SQL_FETCH_PRIOR, 0},      {SQL_FETCH_LAST, 0},        {SQL_FETCH_NEXT, 0},
      {SQL_FETCH_NEXT, 0},      {SQL_FETCH_RELATIVE, 0},   {SQL_FETCH_PRIOR, 0},       {SQL_FETCH_LAST, 0},
      {SQL_FETCH_RELATIVE, 1},  {SQL_FETCH_RELATIVE, 0},   {SQL_FETCH_ABSOLUTE, -1},   {SQL_FETCH_ABSOLUTE, -10},
      {SQL_FETCH_ABSOLUTE, -11}, {SQL_FETCH_ABSOLUTE, 0},  {SQL_FETCH_ABSOLUTE, 11},   {SQL_FETCH_RELATIVE, -2},
      {SQL_FETCH_ABSOLUTE, 11}, {SQL_FETCH_RELATIVE, -20}, {SQL_FETCH_FIRST, 0},       {SQL_FETCH_RELATIVE, 10},
      {SQL_FETCH_ABSOLUTE, 5},  {SQL_FETCH_PRIOR, 0},      {SQL_FETCH_PRIOR, 0},       {SQL_FETCH_ABSOLUTE, 7},
      {SQL_FETCH_RELATIVE, -4}, {SQL_FETCH_ABSOLUTE, 1},   {SQL_FETCH_RELATIVE, 0},    {SQL_FETCH_ABSOLUTE, -1},
      {SQL_FETCH_RELATIVE, -9}, {SQL_FETCH_ABSOLUTE, -12}, {SQL_FETCH_RELATIVE, 3},    {SQL_FETCH_ABSOLUTE, 0},
      {SQL_FETCH_RELATIVE, -2}, {SQL_FETCH_ABSOLUTE, 2},   {SQL_FETCH_RELATIVE, -12},  {SQL_FETCH_PRIOR, 0},
  };
  for (SQLULEN type : {SQLULEN(SQL_CURSOR_KEYSET_DRIVEN), SQLULEN(SQL_CURSOR_STATIC), SQLULEN(SQL_CURSOR_DYNAMIC)}) {
    // Size 12 is larger than the 10 rows, which brings in the branches for a rowset that cannot be
    // filled.
    for (int size : {1, 3, 4, 12}) {
      // Closing allows the next execution, and unbinding drops the address of the previous pass's
      // ids, which no longer exists.
      SQLFreeStmt(stmt_, SQL_CLOSE);
      SQLFreeStmt(stmt_, SQL_UNBIND);
      std::vector<SQLINTEGER> ids(size_t(size), -1);
      SQLULEN fetched = 0;
      ASSERT_EQ(SQL_SUCCESS, Open(type, SQL_CONCUR_READ_ONLY, SQLULEN(size), "select id from s order by id"))
          << Diag();
      ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 1, SQL_C_SLONG, ids.data(), 0, nullptr));
      Attr(SQL_ATTR_ROWS_FETCHED_PTR, reinterpret_cast<SQLULEN>(&fetched));
      // A cursor just opened stands before the first row, which the model calls 0.
      int pos = 0;
      int step = 0;
      for (const Step& m : steps) {
        ++step;
        const Position want = OdbcMove(pos, m.orientation, m.offset, kN, size);
        SCOPED_TRACE("type " + std::to_string(type) + " rowset " + std::to_string(size) + " step " +
                     std::to_string(step) + ": from " + std::to_string(pos) + " orientation " +
                     std::to_string(m.orientation) + " offset " + std::to_string(m.offset));
        const SQLRETURN rc = SQLFetchScroll(stmt_, m.orientation, m.offset);
        // Taken from the model and not from the driver, and before the end check, so a move that
        // finds no row still sets the starting point for the next step.
        pos = want.start;
        if (want.start == 0 || want.start == kN + 1) {
          EXPECT_EQ(SQL_NO_DATA, rc) << Diag();
          continue;
        }
        EXPECT_EQ(want.warn ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS, rc) << Diag();
        // An empty state is expected after a plain success, so a stray diagnostic record fails the
        // step as well as a missing one.
        EXPECT_EQ(want.warn ? "01S06" : "", State());
        EXPECT_EQ(want.start, ids[0]);
        // For example, 2 rows when a rowset of 3 starts at row 9 of 10.
        EXPECT_EQ(SQLULEN(std::min(size, kN - want.start + 1)), fetched);
      }
      // The counter goes out of scope with this pass, so the statement must not keep its address.
      Attr(SQL_ATTR_ROWS_FETCHED_PTR, 0);
    }
  }
}

// Binds one array of structs by row and checks that SQLGetData, the column count and the cursor
// type read back agree with what the application asked for.
TEST_F(ServerCursor, RowWiseBindingAndGetData) {
  struct Row {
    SQLINTEGER id;
    SQLLEN idInd;
    char name[21];
    SQLLEN nameInd;
  } rows[3];
  SQLUSMALLINT status[3];
  ASSERT_EQ(SQL_SUCCESS, Open(SQL_CURSOR_KEYSET_DRIVEN, SQL_CONCUR_READ_ONLY, 3)) << Diag();
  // With this attribute set, the driver moves each bound address on by sizeof(Row) per row, so
  // binding the fields of rows[0] serves all three rows. It must be sizeof and not a sum of the
  // fields, because of padding.
  Attr(SQL_ATTR_ROW_BIND_TYPE, sizeof(Row));
  Attr(SQL_ATTR_ROW_STATUS_PTR, reinterpret_cast<SQLULEN>(status));
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 1, SQL_C_SLONG, &rows[0].id, 0, &rows[0].idInd));
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 2, SQL_C_CHAR, rows[0].name, 21, &rows[0].nameInd));
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_ABSOLUTE, 10)) << Diag();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(10 + i, rows[i].id);
    EXPECT_EQ("n" + std::to_string(10 + i), rows[i].name);
  }
  // SQLGetData reads the first row of the rowset; the hidden status column
  // is none of the application's.
  char name[21] = {};
  SQLLEN ind = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt_, 2, SQL_C_CHAR, name, sizeof name, &ind)) << Diag();
  EXPECT_STREQ("n10", name);
  SQLSMALLINT columns = 0;
  SQLNumResultCols(stmt_, &columns);
  EXPECT_EQ(2, columns);
  SQLULEN type = 0;
  // Reading back keyset shows that the server granted the type asked for; a downgrade would appear
  // here.
  SQLGetStmtAttr(stmt_, SQL_ATTR_CURSOR_TYPE, &type, 0, nullptr);
  EXPECT_EQ(SQLULEN(SQL_CURSOR_KEYSET_DRIVEN), type);
}

// The rows of each rowset go to the binding in force at that fetch: a
// column bound again with another C type, and a new bind offset, between
// two fetches of one cursor.
TEST_F(ServerCursor, BindingChangedBetweenRowsetsIsUsed) {
  for (SQLULEN type : {SQLULEN(SQL_CURSOR_KEYSET_DRIVEN), SQLULEN(SQL_CURSOR_STATIC)}) {
    SCOPED_TRACE("type " + std::to_string(type));
    SQLINTEGER ids[4] = {};
    char idText[4][12] = {};
    // Two banks of four names: the first two fetches write from names[0], and the third, moved by
    // 4 * 21 = 84 bytes, writes from names[4].
    char names[8][21] = {};
    // The offset is added to indicator addresses too. With an 8-byte SQLLEN, the three moved
    // indicators end at byte 84 + 24 = 108 of the 128 in nameInd.
    SQLLEN ind[4] = {}, nameInd[16] = {};  // the offset moves indicators by bytes too
    SQLLEN offset = 0;
    ASSERT_EQ(SQL_SUCCESS, Open(type, SQL_CONCUR_READ_ONLY, 3)) << Diag();
    // The statement keeps the address and reads the value at each fetch, so assigning to offset
    // later is enough to move the buffers.
    Attr(SQL_ATTR_ROW_BIND_OFFSET_PTR, reinterpret_cast<SQLULEN>(&offset));
    ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 1, SQL_C_SLONG, ids, 0, ind));
    ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 2, SQL_C_CHAR, names, 21, nameInd));
    ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_NEXT, 0)) << Diag();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(1 + i, ids[i]);
      EXPECT_STREQ(("n" + std::to_string(1 + i)).c_str(), names[i]);
    }
    // Replaces column 1's binding while the cursor stays open, and the C type changes from integer
    // to text. The length of 12 is also the step from one row to the next.
    ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 1, SQL_C_CHAR, idText, 12, ind));
    ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_NEXT, 0)) << Diag();
    for (int i = 0; i < 3; ++i) {
      EXPECT_STREQ(std::to_string(4 + i).c_str(), idText[i]);
      // The indicator gives the text's length without its NUL, 1 for "4", "5" and "6".
      EXPECT_EQ(1, ind[i]);
      EXPECT_STREQ(("n" + std::to_string(4 + i)).c_str(), names[i]);
    }
    EXPECT_EQ(1, ids[0]) << "the earlier binding's buffer is left alone";
    // Column 1 unbound, and the offset moves the other's buffers.
    ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 1, SQL_C_SLONG, nullptr, 0, nullptr));
    offset = 4 * 21;
    ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_NEXT, 0)) << Diag();
    for (int i = 0; i < 3; ++i) {
      // Rows 7 to 9 arrive in the second bank. The first bank still holds rows 4 to 6 from the
      // fetch before, and the unbound idText is unchanged.
      EXPECT_STREQ(("n" + std::to_string(7 + i)).c_str(), names[4 + i]);
      EXPECT_STREQ(("n" + std::to_string(4 + i)).c_str(), names[i]);
      EXPECT_STREQ(std::to_string(4 + i).c_str(), idText[i]);
    }
    ASSERT_EQ(SQL_SUCCESS, SQLFreeStmt(stmt_, SQL_CLOSE));
    ASSERT_EQ(SQL_SUCCESS, SQLFreeStmt(stmt_, SQL_UNBIND));
    // offset belongs to this pass of the loop, so its address must not stay on the statement for
    // the next one.
    Attr(SQL_ATTR_ROW_BIND_OFFSET_PTR, 0);
  }
}

// A keyset fixes which rows belong to the cursor when it opens. The deletion comes after the open
// and before the first fetch, so row 3 keeps its place in the rowset, marked as deleted, and row 4
// stays at index 3 instead of moving up.
TEST_F(ServerCursor, KeysetShowsRowsDeletedSinceTheOpen) {
  std::vector<SQLINTEGER> ids(5);
  std::vector<SQLLEN> ind(5);
  SQLUSMALLINT status[5];
  ASSERT_EQ(SQL_SUCCESS, Open(SQL_CURSOR_KEYSET_DRIVEN, SQL_CONCUR_READ_ONLY, 5)) << Diag();
  Attr(SQL_ATTR_ROW_STATUS_PTR, reinterpret_cast<SQLULEN>(status));
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 1, SQL_C_SLONG, ids.data(), 0, ind.data()));
  // The deletion comes from a separate connection, so the cursor's statement has no part in it and
  // can learn of it only by fetching.
  marl::test::Session other(emu_);
  ASSERT_TRUE(other.connected);
  ASSERT_EQ(SQL_SUCCESS, other.Exec("delete from t where id = 3"));
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_FIRST, 0)) << Diag();
  EXPECT_EQ(SQL_ROW_DELETED, status[2]);
  EXPECT_EQ(SQL_ROW_SUCCESS, status[3]);
  EXPECT_EQ(4, ids[3]);
}

// Fetches alternate between two open cursors of different types on one connection, so each has to
// keep its own position while the other moves.
TEST_F(ServerCursor, TwoStatementsShareTheConnection) {
  SQLINTEGER id = 0;
  ASSERT_EQ(SQL_SUCCESS, Open(SQL_CURSOR_KEYSET_DRIVEN)) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 1, SQL_C_SLONG, &id, 0, nullptr));
  SQLHSTMT second = SQL_NULL_HSTMT;
  ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &second));
  Attr(SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_STATIC, second);
  ASSERT_EQ(SQL_SUCCESS, SQLExecDirect(second, (SQLCHAR*)"select id from t where id > 200 order by id desc", SQL_NTS))
      << marl::test::FirstDiag(SQL_HANDLE_STMT, second);
  SQLINTEGER other = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(second, 1, SQL_C_SLONG, &other, 0, nullptr));
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_NEXT, 0)) << Diag();
    ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(second, SQL_FETCH_NEXT, 0));
    EXPECT_EQ(i, id);
    // The second cursor runs downwards from 250, so fetch i gives 251 - i.
    EXPECT_EQ(251 - i, other);
  }
  // Plain SQLFetch carries on from where SQLFetchScroll left the same cursor.
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_));
  EXPECT_EQ(6, id);
  SQLFreeHandle(SQL_HANDLE_STMT, second);
}

// Pairs refusals with calls that must still work on the same statement, so an error may neither
// lose the current result nor spoil the connection. The order matters, since each state depends on
// what the step before left open.
TEST_F(ServerCursor, BadRequestsGetClearStates) {
  // No result at all (the driver manager knows it too).
  EXPECT_EQ(SQL_ERROR, SQLFetchScroll(stmt_, SQL_FETCH_NEXT, 0));
  // SetUp closed its batch, so the driver manager regards the statement as not executed and
  // reports a sequence error.
  EXPECT_EQ("HY010", State());
  // A plain result set only moves forward.
  ASSERT_EQ(SQL_SUCCESS, Exec("select id from t"));
  EXPECT_EQ(SQL_ERROR, SQLFetchScroll(stmt_, SQL_FETCH_PRIOR, 0));
  EXPECT_EQ("HY106", State());
  // The refused PRIOR must leave the result in place, so moving forward still finds a row.
  EXPECT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_NEXT, 0)) << Diag();
  SQLFreeStmt(stmt_, SQL_CLOSE);
  ASSERT_EQ(SQL_SUCCESS, Open(SQL_CURSOR_STATIC)) << Diag();
  // 99 is no fetch orientation; the error is the same as for a direction the cursor cannot take.
  EXPECT_EQ(SQL_ERROR, SQLFetchScroll(stmt_, 99, 0));
  EXPECT_EQ("HY106", State());
  // Executing again while the cursor is open.
  EXPECT_EQ(SQL_ERROR, Exec("select id from t"));
  EXPECT_EQ("24000", State());
  // A static cursor cannot change rows.
  SQLFreeStmt(stmt_, SQL_CLOSE);
  // Attr accepts both settings one by one; the refusal comes from the execution, where the
  // combination matters.
  EXPECT_EQ(SQL_ERROR, Open(SQL_CURSOR_STATIC, SQL_CONCUR_LOCK));
  EXPECT_EQ("HYC00", State());
  // A closed cursor fetches nothing; the connection goes on.
  SQLFreeStmt(stmt_, SQL_CLOSE);
  EXPECT_EQ(SQL_ERROR, SQLFetchScroll(stmt_, SQL_FETCH_FIRST, 0));
  EXPECT_EQ("HY010", State());
  // Open's default puts the concurrency back to read-only, which undoes the lock request refused
  // above.
  ASSERT_EQ(SQL_SUCCESS, Open(SQL_CURSOR_DYNAMIC)) << Diag();
  EXPECT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_LAST, 0)) << Diag();
}

// When the server gives another cursor than requested, the execution succeeds with 01S02 and the
// attribute reads back the type in use. The rows must be readable all the same.
TEST_F(ServerCursor, DowngradeSaysWhichCursorItGot) {
  // Two statements cannot run as one cursor: the server runs them directly.
  Attr(SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_KEYSET_DRIVEN);
  ASSERT_EQ(SQL_SUCCESS_WITH_INFO, Exec("select id from t where id = 1 select id from t where id = 2")) << Diag();
  EXPECT_EQ("01S02", State());
  SQLULEN type = 99;
  SQLGetStmtAttr(stmt_, SQL_ATTR_CURSOR_TYPE, &type, 0, nullptr);
  EXPECT_EQ(SQLULEN(SQL_CURSOR_FORWARD_ONLY), type);
  SQLINTEGER id = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_)) << Diag();
  SQLGetData(stmt_, 1, SQL_C_SLONG, &id, 0, nullptr);
  EXPECT_EQ(1, id);
  // A keyset over a join becomes static.
  SQLFreeStmt(stmt_, SQL_CLOSE);
  // No new Attr call is needed: the keyset request from the start of the test is still in force,
  // although the attribute read back as forward-only after the first downgrade.
  ASSERT_EQ(SQL_SUCCESS_WITH_INFO, Exec("select a.id from t a, t b where a.id = b.id")) << Diag();
  EXPECT_EQ("01S02", State());
  SQLGetStmtAttr(stmt_, SQL_ATTR_CURSOR_TYPE, &type, 0, nullptr);
  EXPECT_EQ(SQLULEN(SQL_CURSOR_STATIC), type);
}

// A refused cursor names only what changed: a forward-only request that
// asked to lock rows keeps its type and loses its concurrency, and a
// scrollable read-only one the reverse; each record matches what the
// attributes read back.
TEST_F(ServerCursor, RefusedCursorNamesOnlyWhatChanged) {
  // texts lists the expected messages in the order of the records, the type before the
  // concurrency.
  struct Request {
    SQLULEN type;
    SQLULEN concurrency;
    std::vector<std::string> texts;
  } requests[] = {
      {SQL_CURSOR_FORWARD_ONLY, SQL_CONCUR_LOCK, {"The cursor concurrency was changed."}},
      {SQL_CURSOR_KEYSET_DRIVEN, SQL_CONCUR_READ_ONLY, {"The cursor type was changed."}},
      {SQL_CURSOR_DYNAMIC, SQL_CONCUR_LOCK, {"The cursor type was changed.", "The cursor concurrency was changed."}},
  };
  for (const Request& r : requests) {
    SCOPED_TRACE("type " + std::to_string(r.type) + " concurrency " + std::to_string(r.concurrency));
    SQLFreeStmt(stmt_, SQL_CLOSE);
    // Two statements cannot run as one cursor: the server runs them directly.
    ASSERT_EQ(SQL_SUCCESS_WITH_INFO,
              Open(r.type, r.concurrency, 1, "select id from t where id = 1 select id from t where id = 2"))
        << Diag();
    std::vector<std::string> texts;
    for (const marl::test::DiagRecord& d : marl::test::DiagRecords(SQL_HANDLE_STMT, stmt_)) {
      EXPECT_EQ("01S02", d.state) << d.text;
      // Messages start with bracketed component names, so the part after the last ']' is the text
      // itself; a message without a bracket is kept whole.
      const size_t bracket = d.text.rfind(']');
      texts.push_back(bracket == std::string::npos ? d.text : d.text.substr(bracket + 1));
    }
    // Comparing whole lists also catches a missing or additional record, not just a wrong text.
    EXPECT_EQ(r.texts, texts);
    SQLULEN type = 99, concurrency = 99;
    SQLGetStmtAttr(stmt_, SQL_ATTR_CURSOR_TYPE, &type, 0, nullptr);
    SQLGetStmtAttr(stmt_, SQL_ATTR_CONCURRENCY, &concurrency, 0, nullptr);
    // Each of the three requests ends as the same forward-only, read-only result; the records
    // differ because the requests did.
    EXPECT_EQ(SQLULEN(SQL_CURSOR_FORWARD_ONLY), type);
    EXPECT_EQ(SQLULEN(SQL_CONCUR_READ_ONLY), concurrency);
    SQLINTEGER id = 0;
    ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_)) << Diag();
    SQLGetData(stmt_, 1, SQL_C_SLONG, &id, 0, nullptr);
    EXPECT_EQ(1, id);
  }
}

// The search resumes one character after each hit, so overlapping matches count too. Callers
// include the "rpc " prefix and the full start of the name: "rpc sp_cursorprepare" does not match
// sp_cursorunprepare, nor does "rpc sp_unprepare".
int Count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// A prepared statement that asks for a server cursor is prepared once with
// sp_cursorprepare, opened by that handle at each execution, and the plan is
// released with sp_cursorunprepare when the statement is re-prepared or freed.
TEST_F(ServerCursor, PreparedCursorOpensByHandle) {
  // A handle of its own lets the test free it and then look in the log for the released plan,
  // while stmt_ stays usable for the final query.
  SQLHSTMT s = SQL_NULL_HSTMT;
  ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &s));
  auto diag = [&] { return marl::test::FirstDiag(SQL_HANDLE_STMT, s); };
  Attr(SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_KEYSET_DRIVEN, s);
  Attr(SQL_ATTR_ROW_ARRAY_SIZE, 2, s);
  // Bound by address and read at each execution, so the loop changes the parameter by assignment
  // alone.
  SQLINTEGER from = 0;
  SQLINTEGER ids[2] = {};
  SQLLEN ind[2] = {};
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &from, 0, nullptr));
  ASSERT_EQ(SQL_SUCCESS, SQLPrepare(s, (SQLCHAR*)"select id, name from t where id >= ? order by id", SQL_NTS)) << diag();
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(s, 1, SQL_C_SLONG, ids, 0, ind));
  // With a rowset of 2 the last rowset starts at 249 for each value. Starting from 249 the result
  // is just those two rows, so FIRST and LAST give the same rowset.
  for (SQLINTEGER value : {5, 100, 249}) {
    SCOPED_TRACE(value);
    from = value;
    ASSERT_EQ(SQL_SUCCESS, SQLExecute(s)) << diag();
    ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(s, SQL_FETCH_LAST, 0)) << diag();
    EXPECT_EQ(249, ids[0]);
    ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(s, SQL_FETCH_FIRST, 0)) << diag();
    EXPECT_EQ(value, ids[0]);
    EXPECT_EQ(value + 1, ids[1]);
    ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(s, SQL_FETCH_RELATIVE, 1)) << diag();
    EXPECT_EQ(value + 1, ids[0]);
    // The next SQLExecute needs the cursor closed. Closing must keep the plan, which the count of
    // zero sp_cursorunprepare calls below confirms.
    ASSERT_EQ(SQL_SUCCESS, SQLCloseCursor(s)) << diag();
  }
  // The log accumulates over the test, so later counts include these. Three runs give one prepare,
  // three executions and three closes; any sp_cursoropen would mean a run had bypassed the
  // prepared handle.
  std::string log = emu_.RequestLog();
  EXPECT_EQ(1, Count(log, "rpc sp_cursorprepare")) << log;
  EXPECT_EQ(3, Count(log, "rpc sp_cursorexecute")) << log;
  EXPECT_EQ(3, Count(log, "rpc sp_cursorclose")) << log;
  EXPECT_EQ(0, Count(log, "rpc sp_cursoropen")) << log;
  EXPECT_EQ(0, Count(log, "rpc sp_cursorunprepare")) << log;

  // Re-preparing releases the first plan; a keyset over a join is
  // downgraded at each execution and says so.
  ASSERT_EQ(SQL_SUCCESS, SQLPrepare(s, (SQLCHAR*)"select a.id from t a, t b where a.id = b.id and a.id < ?", SQL_NTS))
      << diag();
  // Read before the new text is executed, so both the second prepare and the release of the first
  // plan must happen within SQLPrepare. A cursor plan must go through sp_cursorunprepare and not
  // through sp_unprepare.
  log = emu_.RequestLog();
  EXPECT_EQ(2, Count(log, "rpc sp_cursorprepare")) << log;
  EXPECT_EQ(1, Count(log, "rpc sp_cursorunprepare")) << log;
  EXPECT_EQ(0, Count(log, "rpc sp_unprepare")) << log;
  from = 3;
  // Run twice, because the downgrade has to be reported at each execution and not just at the
  // first.
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(SQL_SUCCESS_WITH_INFO, SQLExecute(s)) << diag();
    EXPECT_EQ("01S02", diag().substr(0, 5));
    SQLULEN type = 99;
    SQLGetStmtAttr(s, SQL_ATTR_CURSOR_TYPE, &type, 0, nullptr);
    EXPECT_EQ(SQLULEN(SQL_CURSOR_STATIC), type);
    ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(s, SQL_FETCH_ABSOLUTE, 2)) << diag();
    // Column 1 is still bound to ids after the new prepare. With the parameter at 3 the join gives
    // ids 1 and 2, so absolute row 2 holds id 2.
    EXPECT_EQ(2, ids[0]);
    ASSERT_EQ(SQL_SUCCESS, SQLCloseCursor(s)) << diag();
  }
  ASSERT_EQ(SQL_SUCCESS, SQLFreeHandle(SQL_HANDLE_STMT, s));
  log = emu_.RequestLog();
  EXPECT_EQ(2, Count(log, "rpc sp_cursorprepare")) << log;
  // Three executions of the first text and two of the second; freeing the handle released the
  // second plan.
  EXPECT_EQ(5, Count(log, "rpc sp_cursorexecute")) << log;
  EXPECT_EQ(2, Count(log, "rpc sp_cursorunprepare")) << log;
  EXPECT_EQ(0, Count(log, "rpc sp_cursoropen")) << log;
  // The connection goes on.
  ASSERT_EQ(SQL_SUCCESS, Exec("select id from t where id = 1")) << Diag();
}

// Checks the generated name, the rules for names an application sets, and a positioned update made
// through a second statement, which finds the cursor by its name.
TEST_F(ServerCursor, CursorNamesAndWhereCurrentOf) {
  SQLCHAR name[64] = {};
  SQLSMALLINT length = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLGetCursorName(stmt_, name, sizeof name, &length));
  EXPECT_EQ(0, std::strncmp(reinterpret_cast<char*>(name), "SQL_CUR", 7));
  // The seven characters of SQL_CUR and eight more.
  EXPECT_EQ(15, length);
  SQLHSTMT second = SQL_NULL_HSTMT;
  ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &second));
  ASSERT_EQ(SQL_SUCCESS, SQLSetCursorName(stmt_, (SQLCHAR*)"walker", SQL_NTS));
  // Names must differ within a connection without regard to case, so WALKER clashes with walker.
  EXPECT_EQ(SQL_ERROR, SQLSetCursorName(second, (SQLCHAR*)"WALKER", SQL_NTS));
  EXPECT_EQ("3C000", marl::test::FirstDiag(SQL_HANDLE_STMT, second).substr(0, 5));
  // Two names with a reserved prefix, one in lower case, then one that starts with a digit and one
  // that holds a space.
  for (const char* bad : {"sql_cur1", "SQLCUR", "1abc", "a b"}) {
    EXPECT_EQ(SQL_ERROR, SQLSetCursorName(second, (SQLCHAR*)bad, SQL_NTS)) << bad;
    EXPECT_EQ("34000", marl::test::FirstDiag(SQL_HANDLE_STMT, second).substr(0, 5)) << bad;
  }
  ASSERT_EQ(SQL_SUCCESS, Open(SQL_CURSOR_KEYSET_DRIVEN, SQL_CONCUR_LOCK)) << Diag();
  // The rowset size is 1, so this makes row 7 the current row that the update on the other
  // statement refers to.
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_ABSOLUTE, 7)) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLExecDirect(second, (SQLCHAR*)"update t set name = 'moved' where current of walker", SQL_NTS))
      << marl::test::FirstDiag(SQL_HANDLE_STMT, second);
  SQLFreeHandle(SQL_HANDLE_STMT, second);
  SQLFreeStmt(stmt_, SQL_CLOSE);
  // The attributes outlast the close, so they are reset to read the outcome through a plain result
  // set.
  Attr(SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_FORWARD_ONLY);
  Attr(SQL_ATTR_CONCURRENCY, SQL_CONCUR_READ_ONLY);
  ASSERT_EQ(SQL_SUCCESS, Exec("select id from t where name = 'moved'"));
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_));
  SQLINTEGER id = 0;
  SQLGetData(stmt_, 1, SQL_C_SLONG, &id, 0, nullptr);
  EXPECT_EQ(7, id);
}

// Works on a rowset of rows 20 to 22 and on a second session. Row numbers given to SQLSetPos count
// from 1 within the rowset, so row 2 is id 21 at index 1.
TEST_F(ServerCursor, SetPosRefreshesPositionsAndDeletes) {
  SQLINTEGER ids[3] = {};
  char names[3][21] = {};
  SQLLEN ind[3], nameInd[3];
  SQLUSMALLINT status[3];
  // Deleting through the cursor needs a concurrency other than read-only;
  // SetPosRefusesWhatItCannotDo shows the refusal.
  ASSERT_EQ(SQL_SUCCESS, Open(SQL_CURSOR_KEYSET_DRIVEN, SQL_CONCUR_LOCK, 3)) << Diag();
  Attr(SQL_ATTR_ROW_STATUS_PTR, reinterpret_cast<SQLULEN>(status));
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 1, SQL_C_SLONG, ids, 0, ind));
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 2, SQL_C_CHAR, names, 21, nameInd));
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_ABSOLUTE, 20)) << Diag();
  // Another session changes row 21; a refresh of that row shows it.
  marl::test::Session other(emu_);
  ASSERT_EQ(SQL_SUCCESS, other.Exec("update t set name = 'changed' where id = 21"));
  // The buffers keep what was fetched, so another session's change does not show until the row is
  // refreshed.
  EXPECT_STREQ("n21", names[1]);
  ASSERT_EQ(SQL_SUCCESS, SQLSetPos(stmt_, 2, SQL_REFRESH, SQL_LOCK_NO_CHANGE)) << Diag();
  EXPECT_STREQ("changed", names[1]);
  EXPECT_STREQ("n20", names[0]);
  // Positioned on row 3, SQLGetData reads it.
  ASSERT_EQ(SQL_SUCCESS, SQLSetPos(stmt_, 3, SQL_POSITION, SQL_LOCK_NO_CHANGE)) << Diag();
  SQLINTEGER id = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt_, 1, SQL_C_SLONG, &id, 0, nullptr)) << Diag();
  EXPECT_EQ(22, id);
  // Delete one row, then the rest of the rowset; a fresh SELECT agrees.
  ASSERT_EQ(SQL_SUCCESS, SQLSetPos(stmt_, 1, SQL_DELETE, SQL_LOCK_NO_CHANGE)) << Diag();
  EXPECT_EQ(SQL_ROW_DELETED, status[0]);
  // The deleted row's kept copy is not handed out as the row.
  char name[21] = "untouched";
  SQLLEN length = 0;
  EXPECT_EQ(SQL_ERROR, SQLGetData(stmt_, 2, SQL_C_CHAR, name, sizeof name, &length));
  EXPECT_STREQ("untouched", name);
  // Naming the deleted row alone is an error, but row 0 below, meaning the whole rowset, succeeds,
  // leaves that row marked as deleted and refreshes the others.
  EXPECT_EQ(SQL_ERROR, SQLSetPos(stmt_, 1, SQL_REFRESH, SQL_LOCK_NO_CHANGE));
  EXPECT_EQ("HY109", State());
  ASSERT_EQ(SQL_SUCCESS, SQLSetPos(stmt_, 0, SQL_REFRESH, SQL_LOCK_NO_CHANGE)) << Diag();
  EXPECT_EQ(SQL_ROW_DELETED, status[0]);
  EXPECT_EQ(SQL_ROW_SUCCESS, status[1]);
  ASSERT_EQ(SQL_SUCCESS, SQLSetPos(stmt_, 3, SQL_DELETE, SQL_LOCK_NO_CHANGE)) << Diag();
  SQLLEN left = 0;
  ASSERT_EQ(SQL_SUCCESS, other.Exec("select count(*) from t where id between 20 and 22"));
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(other.stmt));
  SQLGetData(other.stmt, 1, SQL_C_SLONG, &left, 0, nullptr);
  // Ids 20 and 22 are gone and 21 remains.
  EXPECT_EQ(1, left);
}

// A refresh that finds no row where the application's row was: on a
// dynamic cursor the last row of the rowset after another session deleted
// a row before it, on a keyset cursor a row another session deleted. With
// or without a row status array the refresh is an error in that row, and
// SQLGetData does not hand out what was kept of it (here the value from
// before the application's own update).
TEST_F(ServerCursor, RefreshFindingNoRowIsAnErrorInThatRow) {
  struct Case {
    SQLULEN type;
    bool statusArray;
    const char* deletion;  // null: the row itself
    // Counted from 1 within the rowset, so buffers and statuses are indexed with row - 1.
    SQLSETPOSIROW row;
    // Checked just in the cases that bind a status array; the others rely on the return code and
    // state.
    SQLUSMALLINT status;
  } cases[] = {
      {SQL_CURSOR_DYNAMIC, true, "delete from t where id = 1", 3, SQL_ROW_ERROR},
      {SQL_CURSOR_DYNAMIC, false, "delete from t where id = 2", 3, SQL_ROW_ERROR},
      {SQL_CURSOR_KEYSET_DRIVEN, true, nullptr, 2, SQL_ROW_DELETED},
      {SQL_CURSOR_KEYSET_DRIVEN, false, nullptr, 2, SQL_ROW_DELETED},
  };
  marl::test::Session other(emu_);
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.deletion ? k.deletion : "row deleted") +
                 (k.statusArray ? ", status array" : ", no status array"));
    SQLINTEGER ids[3] = {};
    char names[3][21] = {};
    SQLLEN ind[3], nameInd[3];
    SQLUSMALLINT status[3] = {};
    ASSERT_EQ(SQL_SUCCESS, Open(k.type, SQL_CONCUR_LOCK, 3)) << Diag();
    // Passing 0 also removes the array that an earlier case had set.
    Attr(SQL_ATTR_ROW_STATUS_PTR, k.statusArray ? reinterpret_cast<SQLULEN>(status) : 0);
    ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 1, SQL_C_SLONG, ids, 0, ind));
    ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 2, SQL_C_CHAR, names, 21, nameInd));
    ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_LAST, 0)) << Diag();
    // LAST gives rows 248 to 250, so this is 250 for row 3 and 249 for row 2. It is read now
    // because the deletion below may need it.
    const SQLINTEGER id = ids[k.row - 1];
    // The application's own update of the row succeeds.
    std::strcpy(names[k.row - 1], "mine");
    // SQL_UPDATE takes the new value from the bound buffer, and the indicator still holds the
    // fetched name's length. SQL_NTS makes the new text count up to its NUL.
    nameInd[k.row - 1] = SQL_NTS;
    ASSERT_EQ(SQL_SUCCESS, SQLSetPos(stmt_, k.row, SQL_UPDATE, SQL_LOCK_NO_CHANGE)) << Diag();
    ASSERT_EQ(SQL_SUCCESS, other.Exec(k.deletion ? std::string(k.deletion)
                                                 : "delete from t where id = " + std::to_string(id)))
        << other.Diag();
    SQLFreeStmt(other.stmt, SQL_CLOSE);
    EXPECT_EQ(SQL_ERROR, SQLSetPos(stmt_, k.row, SQL_REFRESH, SQL_LOCK_NO_CHANGE));
    EXPECT_EQ("01S01", State());
    if (k.statusArray) {
      EXPECT_EQ(k.status, status[k.row - 1]);
    }
    // Neither the kept copy nor anything else is handed out as the row.
    char name[21] = "untouched";
    SQLLEN length = 0;
    EXPECT_EQ(SQL_ERROR, SQLGetData(stmt_, 2, SQL_C_CHAR, name, sizeof name, &length));
    EXPECT_STREQ("untouched", name);
    // Positioned on the row again, still nothing of it.
    EXPECT_EQ(SQL_SUCCESS, SQLSetPos(stmt_, k.row, SQL_POSITION, SQL_LOCK_NO_CHANGE)) << Diag();
    EXPECT_EQ(SQL_ERROR, SQLGetData(stmt_, 2, SQL_C_CHAR, name, sizeof name, &length));
    EXPECT_STREQ("untouched", name);
    // The other rows and the cursor go on.
    const SQLSETPOSIROW first = k.row == 1 ? 2 : 1;
    // This call also moves the position to that row, so the SQLGetData below reads it.
    ASSERT_EQ(SQL_SUCCESS, SQLSetPos(stmt_, first, SQL_REFRESH, SQL_LOCK_NO_CHANGE)) << Diag();
    ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt_, 2, SQL_C_CHAR, name, sizeof name, &length)) << Diag();
    // The first letter is enough to tell a table name such as n248 from "mine" and from
    // "untouched".
    EXPECT_EQ(std::string("n"), std::string(name).substr(0, 1));
    ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_FIRST, 0)) << Diag();
    SQLFreeStmt(stmt_, SQL_CLOSE);
    SQLFreeStmt(stmt_, SQL_UNBIND);
    // The rows this case deleted are back for the next.
    const std::string rows = Rows(kRows);
    // The create line is replaced by a delete, so the inserts refill the existing table. This
    // restores the name changed to "mine" as well as the deleted rows.
    ASSERT_EQ(SQL_SUCCESS, other.Exec("delete from t\n" + rows.substr(rows.find('\n') + 1))) << other.Diag();
    SQLFreeStmt(other.stmt, SQL_CLOSE);
  }
}

// Takes each kind of refusal in turn, first on a plain result and then on a read-only keyset
// cursor, and ends with a fetch to show that the cursor survived them.
TEST_F(ServerCursor, SetPosRefusesWhatItCannotDo) {
  ASSERT_EQ(SQL_SUCCESS, Exec("select id from t"));
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_));
  EXPECT_EQ(SQL_ERROR, SQLSetPos(stmt_, 1, SQL_REFRESH, SQL_LOCK_NO_CHANGE));
  EXPECT_EQ("HY109", State());  // a forward-only result
  SQLFreeStmt(stmt_, SQL_CLOSE);
  ASSERT_EQ(SQL_SUCCESS, Open(SQL_CURSOR_KEYSET_DRIVEN, SQL_CONCUR_READ_ONLY, 3)) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_LAST, 0)) << Diag();
  EXPECT_EQ(SQL_ERROR, SQLSetPos(stmt_, 9, SQL_POSITION, SQL_LOCK_NO_CHANGE));
  EXPECT_EQ("HY107", State());  // beyond the rowset size
  // Row 0 stands for the whole rowset, which works for a refresh but names no single row to stand
  // on.
  EXPECT_EQ(SQL_ERROR, SQLSetPos(stmt_, 0, SQL_POSITION, SQL_LOCK_NO_CHANGE));
  EXPECT_EQ("HY109", State());
  EXPECT_EQ(SQL_ERROR, SQLSetPos(stmt_, 1, SQL_DELETE, SQL_LOCK_NO_CHANGE));
  EXPECT_EQ("HY092", State());  // a read-only cursor
  // 42 is no SQLSetPos operation; it gets the same state as an operation the cursor does not
  // allow.
  EXPECT_EQ(SQL_ERROR, SQLSetPos(stmt_, 1, 42, SQL_LOCK_NO_CHANGE));
  EXPECT_EQ("HY092", State());
  // The statement and the connection go on.
  EXPECT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_FIRST, 0)) << Diag();
}

// Builds its handles by hand instead of using the fixture, since the environment has to declare
// ODBC 2 before a connection is allocated from it. It then scrolls with SQLExtendedFetch, which
// takes the row count and status array as arguments at each call.
TEST(ServerCursorOdbc2, ExtendedFetchAndScrollOptions) {
  marl::test::Emulator emu{std::vector<std::string>{}};
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env));
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC2), 0);
  ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc));
  std::string cs = emu.ConnectionString("marl27");
  ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, (SQLCHAR*)cs.c_str(), SQL_NTS, nullptr, 0, nullptr,
                                             SQL_DRIVER_NOPROMPT)));
  ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt));
  ASSERT_EQ(SQL_SUCCESS, SQLExecDirect(stmt, (SQLCHAR*)Rows(10).c_str(), SQL_NTS));
  SQLFreeStmt(stmt, SQL_CLOSE);
  // The last argument is the rowset size, so each fetch below asks for 4 rows.
  ASSERT_EQ(SQL_SUCCESS, SQLSetScrollOptions(stmt, SQL_CONCUR_READ_ONLY, SQL_SCROLL_KEYSET_DRIVEN, 4))
      << marl::test::FirstDiag(SQL_HANDLE_STMT, stmt);
  ASSERT_EQ(SQL_SUCCESS, SQLExecDirect(stmt, (SQLCHAR*)"select id from t order by id", SQL_NTS))
      << marl::test::FirstDiag(SQL_HANDLE_STMT, stmt);
  SQLINTEGER ids[4] = {};
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt, 1, SQL_C_SLONG, ids, 0, nullptr));
  SQLULEN fetched = 0;
  SQLUSMALLINT status[4] = {};
  ASSERT_EQ(SQL_SUCCESS, SQLExtendedFetch(stmt, SQL_FETCH_LAST, 0, &fetched, status))
      << marl::test::FirstDiag(SQL_HANDLE_STMT, stmt);
  EXPECT_EQ(4u, fetched);
  // The last full rowset of 10 rows starts at 10 - 4 + 1 = 7.
  EXPECT_EQ(7, ids[0]);
  EXPECT_EQ(10, ids[3]);
  ASSERT_EQ(SQL_SUCCESS, SQLExtendedFetch(stmt, SQL_FETCH_ABSOLUTE, 9, &fetched, status));
  // From row 9 only rows 9 and 10 exist, so the other two statuses say that there is no row. The
  // next rowset would start at 13, past the end.
  EXPECT_EQ(2u, fetched);
  EXPECT_EQ(SQL_ROW_NOROW, status[2]);
  EXPECT_EQ(SQL_NO_DATA, SQLExtendedFetch(stmt, SQL_FETCH_NEXT, 0, &fetched, status));
  // Handles are released from the inside out, because ODBC refuses to free a connection that is
  // still open or an environment that still has connections.
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
}

}  // namespace
