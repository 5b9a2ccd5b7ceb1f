// Server cursors at the edges of their numbers, through unixODBC against the
// emulator: a rowset of more rows than 16 bits count, bookmark offsets at
// the top of the 64-bit range, a server that claims a row count at the top
// of the 32-bit range, and long values bound to small buffers, whose
// memory must not follow the size of the value.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

class RowsetLimits : public marl::test::ConnectedStatement {
 protected:
  explicit RowsetLimits(std::vector<std::string> emulatorArgs = {})
      : ConnectedStatement(std::move(emulatorArgs)) {}
  void Attr(SQLINTEGER attribute, SQLULEN value) {
    ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(stmt_, attribute, reinterpret_cast<SQLPOINTER>(value), 0))) << Diag();
  }
  void Run(const std::string& sql) {
    SQLFreeStmt(stmt_, SQL_CLOSE);
    ASSERT_TRUE(SQL_SUCCEEDED(Exec(sql))) << sql << ": " << Diag();
    SQLFreeStmt(stmt_, SQL_CLOSE);
  }
  SQLRETURN Open(SQLULEN rowset, const std::string& sql, SQLULEN type = SQL_CURSOR_KEYSET_DRIVEN,
                 SQLULEN concurrency = SQL_CONCUR_LOCK) {
    Attr(SQL_ATTR_CURSOR_TYPE, type);
    Attr(SQL_ATTR_CONCURRENCY, concurrency);
    Attr(SQL_ATTR_ROW_ARRAY_SIZE, rowset);
    return Exec(sql);
  }
  // A column of the current row read with SQLGetData (INT_MIN on failure).
  SQLINTEGER IntAt(SQLUSMALLINT column) {
    SQLINTEGER v = std::numeric_limits<SQLINTEGER>::min();
    SQLLEN ind = 0;
    EXPECT_EQ(SQL_SUCCESS, SQLGetData(stmt_, column, SQL_C_SLONG, &v, 0, &ind)) << Diag();
    return v;
  }
  // Column 1 of the first row of a query on another statement.
  std::string Scalar(const std::string& sql) {
    SQLHSTMT s = session_.NewStatement();
    char text[64] = "-";
    SQLLEN ind = 0;
    if (SQL_SUCCEEDED(SQLExecDirect(s, (SQLCHAR*)sql.c_str(), SQL_NTS)) && SQLFetch(s) == SQL_SUCCESS)
      SQLGetData(s, 1, SQL_C_CHAR, text, sizeof text, &ind);
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    return text;
  }
};

// 70,000 rows in one keyset rowset: positioning, the row number, reading a
// row and changing one address the row asked for beyond 65,535 as below it.
TEST_F(RowsetLimits, RowsetOfMoreRowsThanSixteenBitsCount) {
  constexpr int kRows = 70000;
  Run("create table big (id int primary key, v int)");
  Run("insert into big values (1, 3)");
  for (int have = 1; have < kRows; have *= 2)
    Run("insert into big select id + " + std::to_string(have) + ", v + " + std::to_string(3 * have) +
        " from big where id <= " + std::to_string(kRows - have));
  ASSERT_EQ(std::to_string(kRows), Scalar("select count(*) from big"));
  std::vector<SQLINTEGER> ids(kRows), values(kRows);
  std::vector<SQLLEN> idInd(kRows), valueInd(kRows);
  SQLULEN fetched = 0;
  ASSERT_EQ(SQL_SUCCESS, Open(kRows, "select id, v from big order by id")) << Diag();
  Attr(SQL_ATTR_ROWS_FETCHED_PTR, reinterpret_cast<SQLULEN>(&fetched));
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 1, SQL_C_SLONG, ids.data(), 0, idInd.data()));
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 2, SQL_C_SLONG, values.data(), 0, valueInd.data()));
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_FIRST, 0)) << Diag();
  ASSERT_EQ(SQLULEN(kRows), fetched);
  ASSERT_EQ(65537, ids[65536]);
  // Rows on both sides of 65,536 and at the ends of the rowset.
  for (const SQLSETPOSIROW row : {SQLSETPOSIROW(65537), SQLSETPOSIROW(65536), SQLSETPOSIROW(1),
                                  SQLSETPOSIROW(65535), SQLSETPOSIROW(kRows), SQLSETPOSIROW(65538)}) {
    SCOPED_TRACE("row " + std::to_string(row));
    ASSERT_EQ(SQL_SUCCESS, SQLSetPos(stmt_, row, SQL_POSITION, SQL_LOCK_NO_CHANGE)) << Diag();
    EXPECT_EQ(SQLINTEGER(row), IntAt(1));
    EXPECT_EQ(SQLINTEGER(3 * row), IntAt(2));
    SQLULEN number = 0;
    ASSERT_EQ(SQL_SUCCESS, SQLGetStmtAttr(stmt_, SQL_ATTR_ROW_NUMBER, &number, 0, nullptr)) << Diag();
    EXPECT_EQ(SQLULEN(row), number);
  }
  // An update of row 65,537 changes that row, and SQLGetData then reads
  // its new value.
  idInd[65536] = SQL_COLUMN_IGNORE;
  values[65536] = -5;
  valueInd[65536] = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLSetPos(stmt_, 65537, SQL_UPDATE, SQL_LOCK_NO_CHANGE)) << Diag();
  EXPECT_EQ(-5, IntAt(2));
  EXPECT_EQ("-5", Scalar("select v from big where id = 65537"));
  EXPECT_EQ("3", Scalar("select v from big where id = 1"));
  ASSERT_EQ(SQL_SUCCESS, SQLSetPos(stmt_, 1, SQL_POSITION, SQL_LOCK_NO_CHANGE)) << Diag();
  EXPECT_EQ(3, IntAt(2));
}

// SQL_FETCH_BOOKMARK moves from the bookmark by the offset: an offset that
// carries the row past the 64-bit range is no row (HY107), and the cursor
// goes on.
TEST_F(RowsetLimits, BookmarkOffsetsAtTheEndsOfTheRange) {
  Run("create table b (id int primary key)");
  for (int i = 1; i <= 5; ++i) Run("insert into b values (" + std::to_string(i) + ")");
  Attr(SQL_ATTR_USE_BOOKMARKS, SQL_UB_VARIABLE);
  ASSERT_EQ(SQL_SUCCESS, Open(1, "select id from b order by id", SQL_CURSOR_KEYSET_DRIVEN, SQL_CONCUR_READ_ONLY))
      << Diag();
  SQLINTEGER id = 0;
  SQLLEN idInd = 0, markInd = 0;
  uint64_t mark = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 0, SQL_C_VARBOOKMARK, &mark, sizeof mark, &markInd));
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 1, SQL_C_SLONG, &id, 0, &idInd));
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_ABSOLUTE, 3)) << Diag();
  ASSERT_EQ(3u, mark);
  SQLLEN bookmark = 2;
  Attr(SQL_ATTR_FETCH_BOOKMARK_PTR, reinterpret_cast<SQLULEN>(&bookmark));
  const SQLLEN kMax = std::numeric_limits<SQLLEN>::max();
  for (const SQLLEN offset : {kMax, kMax - 1, kMax - 2, SQLLEN(std::numeric_limits<int32_t>::max())}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(SQL_ERROR, SQLFetchScroll(stmt_, SQL_FETCH_BOOKMARK, offset));
    EXPECT_EQ("HY107", State());
  }
  // The far negative end moves before the first row.
  EXPECT_EQ(SQL_NO_DATA, SQLFetchScroll(stmt_, SQL_FETCH_BOOKMARK, std::numeric_limits<SQLLEN>::min())) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_BOOKMARK, 2)) << Diag();
  EXPECT_EQ(4, id);
}

// A server that reports 2,147,483,647 rows for its keyset: a row added then
// has no number left to be its bookmark. The add is made, the bookmark
// column of its row says NULL (no bookmark of another row is left there),
// and the cursor's row count becomes unknown.
class MiscountingServer : public RowsetLimits {
 protected:
  MiscountingServer() : RowsetLimits({"--cursor-row-count", "2147483647"}) {}
};

TEST_F(MiscountingServer, RowAddedPastTheLargestRowCount) {
  Run("create table a (id int primary key, name varchar(20))");
  Run("insert into a values (1, 'one')");
  Attr(SQL_ATTR_USE_BOOKMARKS, SQL_UB_VARIABLE);
  ASSERT_EQ(SQL_SUCCESS, Open(1, "select id, name from a order by id")) << Diag();
  SQLINTEGER id = 0;
  char name[21] = {};
  SQLLEN idInd = 0, nameInd = 0, markInd = 0;
  uint64_t mark = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 0, SQL_C_VARBOOKMARK, &mark, sizeof mark, &markInd));
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 1, SQL_C_SLONG, &id, 0, &idInd));
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 2, SQL_C_CHAR, name, sizeof name, &nameInd));
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_FIRST, 0)) << Diag();
  ASSERT_EQ(1u, mark);
  id = 2;
  std::strcpy(name, "two");
  nameInd = SQL_NTS;
  ASSERT_EQ(SQL_SUCCESS, SQLBulkOperations(stmt_, SQL_ADD)) << Diag();
  EXPECT_EQ("two", Scalar("select name from a where id = 2"));
  EXPECT_EQ(SQL_NULL_DATA, markInd);
  EXPECT_EQ(0u, mark);
  SQLLEN count = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLGetDiagField(SQL_HANDLE_STMT, stmt_, 0, SQL_DIAG_CURSOR_ROW_COUNT, &count, 0, nullptr));
  EXPECT_EQ(-1, count);
  // The cursor goes on.
  ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(stmt_, SQL_FETCH_FIRST, 0)) << Diag();
  EXPECT_EQ(1, id);
}

// Peak resident memory (kB) the process gains while f runs: the high-water
// mark, reset first, less what was resident before. Nothing else of this
// process runs meanwhile (the emulator is a process of its own).
int64_t StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.compare(0, key.size(), key) == 0) return std::stoll(line.substr(key.size()));
  return -1;
}

int64_t PeakGrowthKb(const std::function<void()>& f) {
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    reset.flush();
    EXPECT_TRUE(reset.good()) << "cannot reset the peak resident size";
  }
  const int64_t before = StatusKb("VmRSS");
  f();
  const int64_t peak = StatusKb("VmHWM");
  EXPECT_GT(before, 0);
  EXPECT_GT(peak, 0);
  return peak - before;
}

// A long value bound to a small buffer costs the buffer, not the value:
// the buffer gets its start with 01004 and the value's full length, the
// rest is passed over on the wire; the column bound after it arrives
// right. On a plain result and over a keyset rowset (where SQLGetData
// still reads a whole value of the row it is positioned on).
TEST_F(RowsetLimits, BoundLongValueCostsItsBufferNotItsSize) {
  constexpr int64_t kPlainBytes = 16000000;
  constexpr int64_t kRowBytes = 4000000;
  constexpr int kRowsetRows = 4;
  Run("create table lv (id int primary key, t text null)");
  Run("insert into lv values (1, replicate('0123456789', " + std::to_string(kPlainBytes / 10) + "))");
  for (int r = 2; r <= 1 + kRowsetRows; ++r)
    Run("insert into lv values (" + std::to_string(r) + ", replicate('abcdefghij', " +
        std::to_string(kRowBytes / 10) + "))");
  constexpr SQLLEN kBuffer = 1000;
  std::vector<char> text(kBuffer * kRowsetRows, 'x');
  std::vector<SQLLEN> textInd(kRowsetRows);
  std::vector<SQLINTEGER> ids(kRowsetRows);
  std::vector<SQLLEN> idInd(kRowsetRows);
  std::vector<SQLUSMALLINT> status(kRowsetRows);
  auto bind = [&]() {
    ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 1, SQL_C_CHAR, text.data(), kBuffer, textInd.data()));
    ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 2, SQL_C_SLONG, ids.data(), 0, idInd.data()));
  };

  // A plain result.
  ASSERT_EQ(SQL_SUCCESS, Exec("select t, id + 100 from lv where id = 1")) << Diag();
  bind();
  SQLRETURN rc = SQL_ERROR;
  const int64_t plainGrowth = PeakGrowthKb([&] { rc = SQLFetch(stmt_); });
  ASSERT_EQ(SQL_SUCCESS_WITH_INFO, rc) << Diag();
  EXPECT_EQ("01004", State());
  EXPECT_EQ(SQLLEN(kPlainBytes), textInd[0]);
  EXPECT_EQ(0, std::memcmp(text.data(), "0123456789012", 13));
  EXPECT_EQ(0, text[kBuffer - 1]);
  EXPECT_EQ(char('0' + (kBuffer - 2) % 10), text[kBuffer - 2]);
  EXPECT_EQ(101, ids[0]);
  EXPECT_EQ(SQL_NO_DATA, SQLFetch(stmt_));
  EXPECT_LT(plainGrowth, kPlainBytes / 1024 / 4) << "kB resident gained by the fetch";
  SQLFreeStmt(stmt_, SQL_CLOSE);
  SQLFreeStmt(stmt_, SQL_UNBIND);

  // A keyset rowset.
  ASSERT_EQ(SQL_SUCCESS, Open(kRowsetRows, "select t, id from lv where id > 1 order by id")) << Diag();
  Attr(SQL_ATTR_ROW_STATUS_PTR, reinterpret_cast<SQLULEN>(status.data()));
  bind();
  const int64_t rowsetGrowth = PeakGrowthKb([&] { rc = SQLFetchScroll(stmt_, SQL_FETCH_FIRST, 0); });
  ASSERT_EQ(SQL_SUCCESS_WITH_INFO, rc) << Diag();
  for (int r = 0; r < kRowsetRows; ++r) {
    SCOPED_TRACE("row " + std::to_string(r + 1));
    EXPECT_EQ(SQL_ROW_SUCCESS_WITH_INFO, status[size_t(r)]);
    EXPECT_EQ(SQLLEN(kRowBytes), textInd[size_t(r)]);
    EXPECT_EQ(0, std::memcmp(&text[size_t(r) * kBuffer], "abcdefghijab", 12));
    EXPECT_EQ(0, text[size_t(r) * kBuffer + kBuffer - 1]);
    EXPECT_EQ(r + 2, ids[size_t(r)]);
  }
  EXPECT_LT(rowsetGrowth, kRowBytes * kRowsetRows / 1024 / 4) << "kB resident gained by the fetch";
  // The value is still there whole for SQLGetData on its row.
  ASSERT_EQ(SQL_SUCCESS, SQLSetPos(stmt_, 3, SQL_POSITION, SQL_LOCK_NO_CHANGE)) << Diag();
  std::vector<char> whole(size_t(kRowBytes) + 1);
  SQLLEN wholeInd = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt_, 1, SQL_C_CHAR, whole.data(), SQLLEN(whole.size()), &wholeInd)) << Diag();
  EXPECT_EQ(SQLLEN(kRowBytes), wholeInd);
  EXPECT_EQ(0, std::memcmp(whole.data() + kRowBytes - 10, "abcdefghij", 10));
  EXPECT_EQ(4, IntAt(2));
  SQLFreeStmt(stmt_, SQL_CLOSE);
  EXPECT_EQ("7", Scalar("select 7"));
}

}  // namespace
