// Statements run through unixODBC against the TDS emulator: SQLExecDirectW,
// SQLFetch with and without bound columns, SQLGetData piece by piece, NULL
// values, row counts, several results and a server error read back.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::U;

// The tests below run a statement on the fixture's stmt_, fetch from it and compare what comes
// back, either through bound buffers or through the two helpers here. ExecW starts a statement
// from UTF-16 text, and Char reads one column of the current row as narrow text, so it needs a
// successful SQLFetch first. Bindings, cursors and statement attributes live on stmt_ and outlast
// a single execution, which is why tests close, unbind and reset between steps.
class ExecuteFetch : public marl::test::ConnectedStatement {
 protected:
  // The text is taken by value because SQLExecDirectW wants a non-const pointer. SQL_NTS makes the
  // length end at the first NUL, so text with an embedded NUL would be cut.
  SQLRETURN ExecW(std::u16string text) {
    return SQLExecDirectW(stmt_, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
  }
  // Failure and NULL come back as marker strings, so a wrong result shows up in the comparison
  // instead of passing as empty text. The buffer holds 255 characters and a terminator; a longer
  // value counts as success with info and is returned cut.
  std::string Char(SQLUSMALLINT column) {
    char buf[256] = {};
    SQLLEN ind = 0;
    SQLRETURN rc = SQLGetData(stmt_, column, SQL_C_CHAR, buf, sizeof buf, &ind);
    if (!SQL_SUCCEEDED(rc)) return "<error>";
    return ind == SQL_NULL_DATA ? "<null>" : std::string(buf);
  }
};

TEST_F(ExecuteFetch, ValuesOfServerTypesAsText) {
  // 4000000000 is above the 32-bit signed maximum of 2147483647, so that column needs a real
  // 64-bit path.
  ASSERT_EQ(SQL_SUCCESS, Exec("select cast(1 as tinyint), cast(-2 as smallint), 3, cast(4000000000 as bigint), "
                              "cast(1 as bit), 'ab', N'cd', cast(2.5 as float), cast(12.34 as decimal(5,2)), "
                              "cast(1.5 as money), cast('2001-02-03 04:05:06' as datetime), 0x0AFF"))
      << Diag();
  SQLSMALLINT columns = 0;
  SQLNumResultCols(stmt_, &columns);
  EXPECT_EQ(12, columns);
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_));
  // Some text forms differ from the literals sent: money always shows four decimals (1.5 becomes
  // 1.5000), datetime shows milliseconds, and binary is bare hex digits without the 0x.
  const char* expected[] = {"1", "-2", "3", "4000000000", "1", "ab", "cd", "2.5", "12.34", "1.5000",
                            "2001-02-03 04:05:06.000", "0AFF"};
  // ODBC columns count from 1 and the array from 0, hence the i + 1. Columns are read once each,
  // in ascending order.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(expected[i], Char(SQLUSMALLINT(i + 1))) << "column " << i + 1;
  EXPECT_EQ(SQL_NO_DATA, SQLFetch(stmt_));
}

TEST_F(ExecuteFetch, ValuesOfServerTypesAsWideTextInBothModes) {
  const std::u16string sql = u"select cast(1 as tinyint), cast(-2 as smallint), 3, cast(4000000000 as bigint), "
                            u"cast(1 as bit), 'ab', N'c\u00e9', cast(2.5 as float), cast(12.34 as decimal(5,2)), "
                            u"cast(1.5 as money), cast('2001-02-03 04:05:06' as datetime), 0x0AFF";
  const std::u16string expected[] = {u"1", u"-2", u"3", u"4000000000", u"1", u"ab", u"c\u00e9", u"2.5", u"12.34",
                                     u"1.5000", u"2001-02-03 04:05:06.000", u"0AFF"};
  // Mode 2 (the default) hands wide buffers UTF-8; mode 1 hands them UTF-16.
  for (SQLULEN mode : {SQLULEN(2), SQLULEN(1)}) {
    // The mode is a connection attribute whose integer value travels in the pointer argument
    // itself. It is set before the statement runs, while no result is open.
    ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttrW(dbc_, 1061, reinterpret_cast<SQLPOINTER>(mode), SQL_IS_UINTEGER));
    ASSERT_EQ(SQL_SUCCESS, ExecW(sql)) << Diag();
    ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_));
    for (int i = 0; i < 12; ++i) {
      char buf[128] = {};
      SQLLEN len = 0;
      // Plain SQL_SUCCESS is demanded, so the value must fit the 128 bytes whole; truncation would
      // give success with info. The length comes back in bytes in either mode.
      ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt_, SQLUSMALLINT(i + 1), SQL_C_WCHAR, buf, sizeof buf, &len))
          << "column " << i + 1 << " mode " << mode << " " << Diag();
      std::u16string got;
      if (mode == 1) {
        // The byte count is halved to get UTF-16 units: the two characters of column 7 arrive as 4
        // bytes.
        got.assign(reinterpret_cast<const char16_t*>(buf), size_t(len) / 2);
      } else {
        // Decode the UTF-8 (at most two-byte sequences here).
        for (SQLLEN k = 0; k < len; ++k) {
          // Where plain char is signed, a byte such as 0xC3 would be negative and pass the test
          // for ASCII below, so it is converted first.
          const unsigned char c = static_cast<unsigned char>(buf[k]);
          if (c < 0x80) {
            got.push_back(c);
          } else {
            // The lead byte gives five bits and the next byte six. For C3 A9 that is (0x03 << 6) |
            // 0x29 = 0xE9. The ++k consumes the second byte, so the loop does not see it again.
            got.push_back(char16_t(((c & 0x1F) << 6) | (static_cast<unsigned char>(buf[++k]) & 0x3F)));
          }
        }
      }
      EXPECT_EQ(expected[i], got) << "column " << i + 1 << " mode " << mode;
    }
    EXPECT_EQ(SQL_NO_DATA, SQLFetch(stmt_));
    // Closing the cursor lets the next pass change the mode and execute on the same handle.
    SQLFreeStmt(stmt_, SQL_CLOSE);
  }
}

TEST_F(ExecuteFetch, DefaultCTypesAndWideText) {
  ASSERT_EQ(SQL_SUCCESS, ExecW(u"select 42, cast(7 as bigint), N'x\u00e9'")) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_));
  SQLINTEGER i = 0;
  SQLBIGINT b = 0;
  // SQL_C_DEFAULT picks the C type from the column's SQL type, so an int column fills a
  // SQLINTEGER. The indicator may be null as long as the value is not NULL.
  EXPECT_EQ(SQL_SUCCESS, SQLGetData(stmt_, 1, SQL_C_DEFAULT, &i, sizeof i, nullptr));
  EXPECT_EQ(42, i);
  EXPECT_EQ(SQL_SUCCESS, SQLGetData(stmt_, 2, SQL_C_SBIGINT, &b, sizeof b, nullptr));
  EXPECT_EQ(7, b);
  // Wide mode 2 (connection attribute 1061) hands UTF-8 to wide buffers.
  ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttrW(dbc_, 1061, reinterpret_cast<SQLPOINTER>(2), SQL_IS_INTEGER));
  // The buffer is plain char because UTF-8 is expected in it: x is one byte and the accented
  // letter two, three bytes before the terminator.
  char w[16] = {};
  SQLLEN len = 0;
  EXPECT_EQ(SQL_SUCCESS, SQLGetData(stmt_, 3, SQL_C_WCHAR, w, sizeof w, &len));
  EXPECT_EQ(std::string("x\xc3\xa9"), std::string(w));
}

TEST_F(ExecuteFetch, BoundColumnsAndNulls) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table #t (a int, b varchar(10))")));
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("insert into #t values (1, 'one'), (2, null)")));
  // The count belongs to the latest statement, the insert, not to the create table before it.
  SQLLEN count = 0;
  SQLRowCount(stmt_, &count);
  EXPECT_EQ(2, count);
  ASSERT_EQ(SQL_SUCCESS, Exec("select a, b from #t order by a")) << Diag();
  SQLINTEGER a = 0;
  // Ten characters of varchar(10) plus the terminator.
  char b[11] = {};
  SQLLEN aInd = 0, bInd = 0;
  // SQLBindCol only records addresses; each SQLFetch then writes through them, so these variables
  // must outlive the fetches. The buffer length is 0 because it is ignored for fixed-size C types.
  SQLBindCol(stmt_, 1, SQL_C_LONG, &a, 0, &aInd);
  SQLBindCol(stmt_, 2, SQL_C_CHAR, b, sizeof b, &bInd);
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_)) << Diag();
  EXPECT_EQ(1, a);
  EXPECT_EQ("one", std::string(b));
  // The length leaves out the terminator: 3 for "one".
  EXPECT_EQ(3, bInd);
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_));
  EXPECT_EQ(2, a);
  // For a NULL only the indicator is meaningful, so the contents of b are not compared here.
  EXPECT_EQ(SQL_NULL_DATA, bInd);
  // A NULL read without an indicator is an error.
  char c[4];
  EXPECT_EQ(SQL_ERROR, SQLGetData(stmt_, 2, SQL_C_CHAR, c, sizeof c, nullptr));
  // A position of 0 means the diagnostic text starts with the SQLSTATE; 22002 stands for a NULL
  // that had no indicator to be reported in.
  EXPECT_EQ(0u, Diag().find("22002"));
  EXPECT_EQ(SQL_NO_DATA, SQLFetch(stmt_));
  // The bindings point at this test's local variables and would otherwise stay on the statement.
  SQLFreeStmt(stmt_, SQL_UNBIND);
  // Row counts of changes; a change of no row is SQL_NO_DATA.
  EXPECT_EQ(SQL_SUCCESS, Exec("update #t set b = 'x'"));
  SQLRowCount(stmt_, &count);
  EXPECT_EQ(2, count);
  // The delete runs without error, but a searched change that touches no row reports SQL_NO_DATA
  // rather than SQL_SUCCESS.
  EXPECT_EQ(SQL_NO_DATA, Exec("delete from #t where a = 99"));
  EXPECT_EQ(SQL_SUCCESS, Exec("delete from #t"));
  SQLRowCount(stmt_, &count);
  // Both rows are still there to be counted, since the delete for a = 99 removed none.
  EXPECT_EQ(2, count);
}

// Rowsets of three: columns bound as arrays, then rows bound as one packed
// record each (length and indicator fields at odd offsets), with the row
// status array, the fetched-row count and a short last rowset.
TEST_F(ExecuteFetch, RowsetsBoundByColumnAndByRow) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table #r (a int, b varchar(10))")));
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("insert into #r values (1, 'one'), (2, null), (3, 'three'), (4, 'four')")));
  // The status array needs one element per row of the rowset, so its size goes with the row array
  // size set below.
  SQLUSMALLINT status[3] = {};
  SQLULEN fetched = 0;
  // These attributes stay on the statement across executions. The size is passed as a value inside
  // the pointer argument, while the status and count attributes take real addresses that each
  // fetch writes to.
  ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(3), 0));
  ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_STATUS_PTR, status, 0));
  ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0));

  ASSERT_EQ(SQL_SUCCESS, Exec("select a, b from #r order by a")) << Diag();
  SQLINTEGER a[3] = {};
  char b[3][11] = {};
  SQLLEN bInd[3] = {};
  // No indicator array is needed for column 1, since none of its values is NULL.
  SQLBindCol(stmt_, 1, SQL_C_LONG, a, 0, nullptr);
  // In column-wise binding the buffer length is also the stride: the text of row i goes to b + i *
  // 11, and its length to bInd[i].
  SQLBindCol(stmt_, 2, SQL_C_CHAR, b, sizeof b[0], bInd);
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_)) << Diag();
  EXPECT_EQ(3u, fetched);
  EXPECT_EQ(2, a[1]);
  EXPECT_EQ(SQL_NULL_DATA, bInd[1]);
  EXPECT_EQ("three", std::string(b[2]));
  EXPECT_EQ(5, bInd[2]);
  // Four rows in rowsets of three leave one for the second fetch. That fetch still succeeds; the
  // fetched count and the status array tell which elements are valid, so only index 0 is compared.
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_));
  EXPECT_EQ(1u, fetched);
  EXPECT_EQ(4, a[0]);
  EXPECT_EQ(SQL_ROW_SUCCESS, status[0]);
  EXPECT_EQ(SQL_ROW_NOROW, status[1]);
  EXPECT_EQ(SQL_NO_DATA, SQLFetch(stmt_));
  // The array bindings are dropped before the switch to row-wise binding, under which the same
  // addresses would be stepped by a different stride.
  SQLFreeStmt(stmt_, SQL_CLOSE);
  SQLFreeStmt(stmt_, SQL_UNBIND);

#pragma pack(push, 1)
  // With an 8-byte SQLLEN the packed offsets are a at 1, aInd at 5, b at 13 and bInd at 24, 32
  // bytes in all. Without the packing the compiler would align the members and the unaligned
  // writes would go untested.
  struct Row {
    char pad;
    SQLINTEGER a;
    SQLLEN aInd;
    char b[11];
    SQLLEN bInd;
  } rows[3];
#pragma pack(pop)
  // The fill pattern makes a stray write visible: pad is never bound, so it must still hold 0x55
  // after the fetch.
  std::memset(rows, 0x55, sizeof rows);
  // A bind type other than SQL_BIND_BY_COLUMN is the record size. The driver adds i * sizeof(Row)
  // to data and indicator addresses alike, so only the members of rows[0] are bound.
  ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(sizeof(Row)), 0));
  ASSERT_EQ(SQL_SUCCESS, Exec("select a, b from #r order by a")) << Diag();
  SQLBindCol(stmt_, 1, SQL_C_LONG, &rows[0].a, 0, &rows[0].aInd);
  SQLBindCol(stmt_, 2, SQL_C_CHAR, rows[0].b, sizeof rows[0].b, &rows[0].bInd);
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_)) << Diag();
  EXPECT_EQ(3u, fetched);
  for (int i = 0; i < 3; ++i) {
    SQLINTEGER v;
    SQLLEN aInd, bInd;
    // The members may be unaligned, so they are copied out bytewise before they are compared.
    std::memcpy(&v, &rows[i].a, sizeof v);
    std::memcpy(&aInd, &rows[i].aInd, sizeof aInd);
    std::memcpy(&bInd, &rows[i].bInd, sizeof bInd);
    EXPECT_EQ(i + 1, v);
    // For a fixed-size C type the indicator receives the size of that type.
    EXPECT_EQ(SQLLEN(sizeof(SQLINTEGER)), aInd);
    EXPECT_EQ(0x55, rows[i].pad) << "nothing written outside the bound fields";
    if (i == 1) {
      EXPECT_EQ(SQL_NULL_DATA, bInd);
    }
  }
  EXPECT_EQ("one", std::string(rows[0].b));
  EXPECT_EQ("three", std::string(rows[2].b));
  SQLFreeStmt(stmt_, SQL_CLOSE);
  SQLFreeStmt(stmt_, SQL_UNBIND);
  // Bind type and rowset size outlast the cursor and the bindings, so both are put back to the
  // ODBC defaults: column-wise, one row.
  SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
}

TEST_F(ExecuteFetch, PiecewiseText) {
  ASSERT_EQ(SQL_SUCCESS, Exec("select 'abcdefghijklmnopqrstuvwxy'"));
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_));
  // Room for ten characters and a terminator, so the 25 letters need three calls: 10, 10 and 5.
  char buf[11];
  SQLLEN len = 0;
  std::string all;
  // The length reported is what was left before this call, not what was copied: 25 here, then 15,
  // then 5. Success with info says that more remains.
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, SQLGetData(stmt_, 1, SQL_C_CHAR, buf, sizeof buf, &len)) << Diag();
  EXPECT_EQ(25, len);
  // Each piece is NUL-terminated, so it can be appended as a C string without regard to the
  // length.
  all += buf;
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, SQLGetData(stmt_, 1, SQL_C_CHAR, buf, sizeof buf, &len));
  EXPECT_EQ(15, len);
  all += buf;
  // The last 5 characters fit, so the result turns to plain SQL_SUCCESS.
  EXPECT_EQ(SQL_SUCCESS, SQLGetData(stmt_, 1, SQL_C_CHAR, buf, sizeof buf, &len));
  EXPECT_EQ(5, len);
  all += buf;
  EXPECT_EQ("abcdefghijklmnopqrstuvwxy", all);
  // Once the value is used up the same column gives SQL_NO_DATA, which is what ends a read loop.
  EXPECT_EQ(SQL_NO_DATA, SQLGetData(stmt_, 1, SQL_C_CHAR, buf, sizeof buf, &len));
}

TEST_F(ExecuteFetch, SeveralResultsAndMoreResults) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table #m (a int)")));
  // The batch yields three results in order: the insert's row count, the rows of #m, and the
  // single row 9.
  ASSERT_EQ(SQL_SUCCESS, Exec("insert into #m values (1), (2), (3); select a from #m order by a; select 9"))
      << Diag();
  SQLLEN count = 0;
  SQLRowCount(stmt_, &count);
  EXPECT_EQ(3, count);
  // After the execution the row count is the current result; it has no columns to fetch, so this
  // step is needed to reach the first select.
  ASSERT_EQ(SQL_SUCCESS, SQLMoreResults(stmt_));
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_));
  EXPECT_EQ("1", Char(1));
  // The rest of this result is passed over by the next SQLMoreResults.
  ASSERT_EQ(SQL_SUCCESS, SQLMoreResults(stmt_));
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_));
  EXPECT_EQ("9", Char(1));
  EXPECT_EQ(SQL_NO_DATA, SQLFetch(stmt_));
  EXPECT_EQ(SQL_NO_DATA, SQLMoreResults(stmt_));
  // The statement can run again, and an unread result is dropped on close.
  ASSERT_EQ(SQL_SUCCESS, Exec("select a from #m"));
  // No row has been fetched yet. The close must leave the connection ready for the next request,
  // which the select below checks.
  EXPECT_EQ(SQL_SUCCESS, SQLFreeStmt(stmt_, SQL_CLOSE));
  ASSERT_EQ(SQL_SUCCESS, Exec("select 5"));
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_));
  EXPECT_EQ("5", Char(1));
}

TEST_F(ExecuteFetch, ServerErrorReadBack) {
  EXPECT_EQ(SQL_ERROR, Exec("select * from no_such_table"));
  // The diagnostics are copied at once, because the next ODBC call on the handle clears them.
  const std::string d = Diag();
  EXPECT_NE(std::string::npos, d.find("no_such_table")) << d;
  // A failed execution must not leave the handle stuck, so the same statement runs again without
  // any cleanup.
  ASSERT_EQ(SQL_SUCCESS, Exec("select 1"));
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_));
  EXPECT_EQ("1", Char(1));
}

// Between two single-row fetches the bindings, the bind offset or the
// result's columns change: the second fetch follows the change.
TEST_F(ExecuteFetch, SecondFetchFollowsChangesBetweenFetches) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table #k (a int, b varchar(10))")));
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("insert into #k values (1, 'one'), (2, 'two'), (3, 'three')")));
  // Every buffer a case may bind, freshly zeroed for each case. Text in b, other or wide can
  // therefore only come from the two fetches of that case.
  struct Buffers {
    SQLINTEGER a = 0;
    char b[32] = {};
    char other[32] = {};
    SQLLEN aInd = 0, bInd = 0, otherInd = 0;
    // The driver gets the address of this field, not its value, so a change takes effect at the
    // next fetch.
    SQLLEN offset = 0;
    char wide[64] = {};  // room for a value at an offset
  };
  // One scenario: select is executed, bind runs before the first fetch, change runs between the
  // fetches, and check looks at the buffers after the second. The callbacks receive the statement
  // handle because they do not capture the fixture.
  struct Case {
    const char* name;
    const char* select;
    std::function<void(SQLHSTMT, Buffers&)> bind;
    std::function<void(SQLHSTMT, Buffers&)> change;
    std::function<void(const Buffers&)> check;
  };
  const auto bindBoth = [](SQLHSTMT s, Buffers& x) {
    SQLBindCol(s, 1, SQL_C_LONG, &x.a, 0, &x.aInd);
    SQLBindCol(s, 2, SQL_C_CHAR, x.b, sizeof x.b, &x.bInd);
  };
  const Case cases[] = {
      {"rebind to another buffer", "select a, b from #k order by a", bindBoth,
       [](SQLHSTMT s, Buffers& x) { SQLBindCol(s, 2, SQL_C_CHAR, x.other, sizeof x.other, &x.otherInd); },
       [](const Buffers& x) {
         // The old buffer keeps the first row's text, which shows that the second fetch no longer
         // writes to it. Column 1 was not rebound and moves on to 2.
         EXPECT_STREQ("one", x.b);
         EXPECT_STREQ("two", x.other);
         EXPECT_EQ(3, x.otherInd);
         EXPECT_EQ(2, x.a);
       }},
      {"rebind to another type", "select a, b from #k order by a", bindBoth,
       [](SQLHSTMT s, Buffers& x) { SQLBindCol(s, 1, SQL_C_CHAR, x.other, sizeof x.other, &x.otherInd); },
       [](const Buffers& x) {
         // The integer variable stays at the first row's value; the second row's key arrives as
         // text in the new buffer.
         EXPECT_EQ(1, x.a);
         EXPECT_STREQ("2", x.other);
         EXPECT_STREQ("two", x.b);
       }},
      {"bind offset changed", "select b from #k order by a",
       [](SQLHSTMT s, Buffers& x) {
         // The pointer is registered while the offset is still 0, so the first fetch writes to the
         // start of wide. Changing x.offset later is enough, without another ODBC call.
         SQLSetStmtAttr(s, SQL_ATTR_ROW_BIND_OFFSET_PTR, &x.offset, 0);
         SQLBindCol(s, 1, SQL_C_CHAR, x.wide, 16, nullptr);
       },
       [](SQLHSTMT, Buffers& x) { x.offset = 32; },
       [](const Buffers& x) {
         EXPECT_STREQ("one", x.wide);
         // The offset is in bytes and is added to the bound address: 32 puts the second value at
         // wide + 32, inside the 64-byte buffer.
         EXPECT_STREQ("two", x.wide + 32);
       }},
      {"bind offset pointer set", "select b from #k order by a",
       [](SQLHSTMT s, Buffers& x) { SQLBindCol(s, 1, SQL_C_CHAR, x.wide, 16, nullptr); },
       [](SQLHSTMT s, Buffers& x) {
         // Unlike the case before, the first fetch ran with no offset pointer at all, so setting
         // the attribute itself has to be noticed.
         x.offset = 32;
         SQLSetStmtAttr(s, SQL_ATTR_ROW_BIND_OFFSET_PTR, &x.offset, 0);
       },
       [](const Buffers& x) {
         EXPECT_STREQ("one", x.wide);
         EXPECT_STREQ("two", x.wide + 32);
       }},
      {"unbound", "select a, b from #k order by a", bindBoth,
       [](SQLHSTMT s, Buffers&) { SQLFreeStmt(s, SQL_UNBIND); },
       [](const Buffers& x) {
         // With nothing bound the second fetch still moves the cursor but writes nowhere, so the
         // first row's values stay.
         EXPECT_EQ(1, x.a);
         EXPECT_STREQ("one", x.b);
       }},
      {"data pointer set on the row descriptor", "select a, b from #k order by a", bindBoth,
       [](SQLHSTMT s, Buffers& x) {
         SQLHDESC ard = nullptr;
         SQLGetStmtAttr(s, SQL_ATTR_APP_ROW_DESC, &ard, 0, nullptr);
         // SQLBindCol stores its arguments in the application row descriptor, so setting the data
         // pointer of record 2 redirects column 2 while its type, length and indicator stay as
         // bound.
         EXPECT_EQ(SQL_SUCCESS, SQLSetDescField(ard, 2, SQL_DESC_DATA_PTR, x.other, 0));
       },
       [](const Buffers& x) {
         EXPECT_STREQ("one", x.b);
         EXPECT_STREQ("two", x.other);
       }},
      // A new length unbinds the record: its data pointer is set again.
      {"length set on the row descriptor", "select a, b from #k order by a", bindBoth,
       [](SQLHSTMT s, Buffers& x) {
         SQLHDESC ard = nullptr;
         SQLGetStmtAttr(s, SQL_ATTR_APP_ROW_DESC, &ard, 0, nullptr);
         // Three bytes leave room for two characters and the terminator, so "two" arrives as "tw".
         EXPECT_EQ(SQL_SUCCESS, SQLSetDescField(ard, 2, SQL_DESC_OCTET_LENGTH, reinterpret_cast<SQLPOINTER>(3), 0));
         EXPECT_EQ(SQL_SUCCESS, SQLSetDescField(ard, 2, SQL_DESC_DATA_PTR, x.b, 0));
       },
       [](const Buffers& x) { EXPECT_STREQ("tw", x.b); }},
      // Column 1 bound as SQL_C_DEFAULT takes the type of whichever result
      // is current: an int first, then text.
      {"new result with other columns", "select a from #k order by a",
       [](SQLHSTMT s, Buffers& x) { SQLBindCol(s, 1, SQL_C_DEFAULT, x.other, sizeof x.other, &x.otherInd); },
       [](SQLHSTMT s, Buffers&) {
         // SQL_CLOSE discards the cursor but keeps the bindings, so column 1 is still bound to
         // x.other when the new select runs.
         SQLFreeStmt(s, SQL_CLOSE);
         ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(s, (SQLCHAR*)"select b from #k order by a", SQL_NTS)));
       },
       [](const Buffers& x) {
         // The second fetch is the first one on the new result, hence "one" and not the second
         // row's text.
         EXPECT_STREQ("one", x.other);
         EXPECT_EQ(3, x.otherInd);
       }},
      {"next result of the batch", "select a from #k order by a; select b from #k order by a",
       [](SQLHSTMT s, Buffers& x) { SQLBindCol(s, 1, SQL_C_DEFAULT, x.other, sizeof x.other, &x.otherInd); },
       [](SQLHSTMT s, Buffers&) { ASSERT_EQ(SQL_SUCCESS, SQLMoreResults(s)); },
       [](const Buffers& x) {
         EXPECT_STREQ("one", x.other);
         EXPECT_EQ(3, x.otherInd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffers x;
    // The previous case's bindings and offset pointer refer to a Buffers object that no longer
    // exists, so all of it is cleared before anything is executed or fetched.
    SQLFreeStmt(stmt_, SQL_CLOSE);
    SQLFreeStmt(stmt_, SQL_UNBIND);
    SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_BIND_OFFSET_PTR, nullptr, 0);
    ASSERT_EQ(SQL_SUCCESS, Exec(c.select)) << Diag();
    c.bind(stmt_, x);
    ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_)) << Diag();
    c.change(stmt_, x);
    // Success with info is accepted too, because the case with the shortened length truncates its
    // text.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLFetch(stmt_))) << Diag();
    c.check(x);
  }
  SQLFreeStmt(stmt_, SQL_CLOSE);
  SQLFreeStmt(stmt_, SQL_UNBIND);
  SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_BIND_OFFSET_PTR, nullptr, 0);
}

}  // namespace

// Dates and times reach the application under their ODBC 3 and ODBC 2 type
// codes alike, through SQLGetData and through bound columns.
TEST_F(ExecuteFetch, TimestampUnderBothTypeCodes) {
  // The first two columns hold the same value, because each can be read only once and two type
  // codes are to be tried.
  ASSERT_EQ(SQL_SUCCESS, Exec("select cast('2026-12-14 10:30:05.123' as datetime), "
                              "cast('2026-12-14 10:30:05.123' as datetime), "
                              "cast('2024-02-29 23:59:00' as smalldatetime)")) << Diag();
  SQL_TIMESTAMP_STRUCT bound{};
  SQLLEN boundInd = 0;
  // Column 3 is filled by the fetch, while columns 1 and 2 are read afterwards with SQLGetData.
  // Reading unbound columns that come before a bound one is something ODBC leaves to the driver to
  // allow.
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 3, SQL_C_TYPE_TIMESTAMP, &bound, sizeof bound, &boundInd));
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_)) << Diag();
  const SQLSMALLINT types[] = {SQL_C_TYPE_TIMESTAMP, SQL_C_TIMESTAMP};
  for (SQLUSMALLINT column = 1; column <= 2; ++column) {
    SQL_TIMESTAMP_STRUCT ts{};
    SQLLEN ind = 0;
    ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt_, column, types[column - 1], &ts, sizeof ts, &ind)) << Diag();
    EXPECT_EQ(ind, SQLLEN(sizeof ts));
    EXPECT_EQ(ts.year, 2026);
    EXPECT_EQ(ts.month, 12);
    EXPECT_EQ(ts.day, 14);
    EXPECT_EQ(ts.hour, 10);
    EXPECT_EQ(ts.minute, 30);
    EXPECT_EQ(ts.second, 5);
    // The fraction counts nanoseconds, so .123 seconds is 123000000.
    EXPECT_EQ(ts.fraction, 123000000u);
  }
  // A fixed-size value is handed out once.
  SQL_DATE_STRUCT d{};
  // Column 2 was read in the loop above, and asking for it as another C type does not start it
  // over.
  EXPECT_EQ(SQL_NO_DATA, SQLGetData(stmt_, 2, SQL_C_TYPE_DATE, &d, sizeof d, nullptr));
  EXPECT_EQ(boundInd, SQLLEN(sizeof(SQL_TIMESTAMP_STRUCT)));
  EXPECT_EQ(bound.year, 2024);
  EXPECT_EQ(bound.month, 2);
  EXPECT_EQ(bound.day, 29);
  EXPECT_EQ(bound.hour, 23);
  EXPECT_EQ(bound.minute, 59);
}
