// The stand-in SQLSRV32.DLL's row side, reached through the mapper with the
// date/time rewrites off (so bindings, fetches and SQLGetData go through
// unchanged): conversions of scripted text, rowsets bound column-wise and
// row-wise with a bind offset, nulls without an indicator, descriptor
// fields and the ARD snapshot. The fetch rewrite's tests rely on this.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mapper_dm.h"
#include "standin/standin_rows_api.h"
#include "standin/standin_script_api.h"
#include "windows/mapper/mapper.h"

namespace {

// Used only by the "date of a time column" case: this column type makes a date request fail with
// 07006, while the same text in an SQL_WVARCHAR column fails with 22018.
constexpr SQLSMALLINT kTime2 = -154;
const wchar_t kSql[] = L"SELECT rows";

// Turns a value into its raw bytes, so structures, integers and text can share one std::string
// field for what is expected. It suits only plain data without padding, since padding bytes would
// be compared too.
template <typename T>
std::string bytesOf(const T& v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}
// Leaves the terminator out. Cases that expect one append two zero bytes, and "text as binary"
// does not, since binary data ends without one. The factor 2 is the size of wchar_t on Windows.
std::string wide(const wchar_t* t) { return std::string(reinterpret_cast<const char*>(t), std::wcslen(t) * 2); }

class StandinRows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dm.load()) << "LoadLibraryW of the mapper failed: " << dm.loadError;
    ASSERT_TRUE(standin.bind()) << "the stand-in SQLSRV32.DLL is not loaded";
    HMODULE m = GetModuleHandleW(L"SQLSRV32.DLL");
    addScript = reinterpret_cast<StandinAddScript>(reinterpret_cast<void*>(GetProcAddress(m, "standinAddScript")));
    snapshotOf =
        reinterpret_cast<StandinArdSnapshotOf>(reinterpret_cast<void*>(GetProcAddress(m, "standinArdSnapshot")));
    ASSERT_TRUE(addScript && snapshotOf);
    standin.reset();
    ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env));
    ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc));
    ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt));
    // The handle the mapper gives out points to its own table, so the test sets the connection's
    // fields directly. Assigning the default options comes before switching reportDateTimeType
    // off; the other way round would undo the switch.
    auto* connection = static_cast<HdbcTable*>(dbc);
    connection->server2008 = 1;
    connection->options = MapperOptions();
    connection->options.reportDateTimeType = 0;
  }
  void TearDown() override {
    // env is still null if SetUp stopped before allocating it.
    if (env) dm.SQLFreeHandle(SQL_HANDLE_ENV, env);  // takes its connection and statement along
  }

  // Columns (name, type, size) and rows of cells for kSql, then executed.
  void run(std::vector<StandinColumn> columns, std::vector<std::vector<const wchar_t*>> rows) {
    // Zeroed first, so a cell that a short row leaves out stays null, the same as a cell scripted
    // with nullptr.
    StandinScript s{};
    s.sql = kSql;
    s.columns = static_cast<int>(columns.size());
    for (size_t c = 0; c < columns.size(); ++c) s.column[c] = columns[c];
    s.rows = static_cast<int>(rows.size());
    for (size_t r = 0; r < rows.size(); ++r)
      for (size_t c = 0; c < rows[r].size(); ++c) s.cell[r][c] = rows[r][c];
    // The script has to be registered before the statement is executed, and both use the same
    // text, kSql.
    addScript(&s);
    ASSERT_EQ(SQL_SUCCESS, dm.SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(const_cast<wchar_t*>(kSql)), SQL_NTS));
  }
  // The SQLSTATEs of the statement's records, in order.
  std::vector<std::wstring> states() {
    // Diagnostic records count from 1. The loop ends at the first call that does not return plain
    // SQL_SUCCESS, normally SQL_NO_DATA past the last record, and reads at most 19.
    std::vector<std::wstring> out;
    for (SQLSMALLINT i = 1; i < 20; ++i) {
      SQLWCHAR s[6] = {}, text[512];
      SQLINTEGER native = 0;
      SQLSMALLINT n = 0;
      if (dm.SQLGetDiagRecW(SQL_HANDLE_STMT, stmt, i, s, &native, text, 512, &n) != SQL_SUCCESS) break;
      out.emplace_back(reinterpret_cast<const wchar_t*>(s));
    }
    return out;
  }
  // An empty string means there is no record at all, so a case expecting L"" also checks that the
  // call left no diagnostic behind.
  std::wstring state() {
    std::vector<std::wstring> s = states();
    return s.empty() ? L"" : s[0];
  }
  // Passes the number itself in the pointer argument. Callers write SQLULEN{...} to pick this
  // overload: a bare 0 would convert equally well to the pointer one and make the call ambiguous.
  SQLRETURN setAttr(SQLINTEGER attribute, SQLULEN value) {
    return dm.SQLSetStmtAttrW(stmt, attribute, reinterpret_cast<SQLPOINTER>(value), SQL_IS_UINTEGER);
  }
  // For attributes that hold an address. A nullptr argument can only choose this overload, which
  // is how a test clears such an attribute.
  SQLRETURN setAttr(SQLINTEGER attribute, void* value) {
    return dm.SQLSetStmtAttrW(stmt, attribute, value, SQL_IS_POINTER);
  }
  StandinArdSnapshot snapshot() {
    StandinArdSnapshot s;
    std::memset(&s, 0xab, sizeof s);  // the snapshot clears every byte itself
    EXPECT_EQ(1, snapshotOf(static_cast<HstmtTable*>(stmt)->real, &s));
    return s;
  }
  SQLHDESC ard() {
    SQLHDESC d = nullptr;
    EXPECT_EQ(SQL_SUCCESS, dm.SQLGetStmtAttrW(stmt, SQL_ATTR_APP_ROW_DESC, &d, SQL_IS_POINTER, nullptr));
    return d;
  }

  MapperDm dm;
  StandinControl standin;
  StandinAddScript addScript = nullptr;
  StandinArdSnapshotOf snapshotOf = nullptr;
  SQLHANDLE env = nullptr, dbc = nullptr, stmt = nullptr;
};

// One value: the column and its text, the C type and buffer asked, and
// what arrives (bytes compared up to the length that fits; for text
// including the terminator), the length, the result and its SQLSTATE.
struct ConversionCase {
  const char* name;
  SQLSMALLINT sqlType;
  const wchar_t* cell;
  SQLSMALLINT cType;
  // Buffer size in bytes, also for wide text. 0 marks a fixed-size C type, for which the test
  // passes the whole size of its own buffer.
  SQLLEN buffer;
  // Its size sets how many bytes are compared and which byte after them must be untouched. It is
  // empty for errors, so there the very first byte of the buffer must have kept its fill.
  std::string expected;
  // The full length in bytes before any cut and without the terminator: "abcdef" in a 4-byte
  // SQL_C_CHAR buffer gives 6. It is not compared when rc is SQL_ERROR.
  SQLLEN length;
  SQLRETURN rc;
  const wchar_t* state;
};

// The casts are needed because braced initialisation rejects narrowing from int.
SQL_DATE_STRUCT dateOf(int y, int m, int d) {
  return SQL_DATE_STRUCT{static_cast<SQLSMALLINT>(y), static_cast<SQLUSMALLINT>(m), static_cast<SQLUSMALLINT>(d)};
}
SQL_TIME_STRUCT timeOf(int h, int m, int s) {
  return SQL_TIME_STRUCT{static_cast<SQLUSMALLINT>(h), static_cast<SQLUSMALLINT>(m), static_cast<SQLUSMALLINT>(s)};
}
// f is in nanoseconds, so the text fraction .1234567 is 123456700 and .004 is 4000000.
SQL_TIMESTAMP_STRUCT stamp(int y, int mo, int d, int h, int mi, int s, unsigned f) {
  return SQL_TIMESTAMP_STRUCT{static_cast<SQLSMALLINT>(y), static_cast<SQLUSMALLINT>(mo), static_cast<SQLUSMALLINT>(d),
                              static_cast<SQLUSMALLINT>(h), static_cast<SQLUSMALLINT>(mi), static_cast<SQLUSMALLINT>(s), f};
}

const SQLRETURN OK = SQL_SUCCESS, INFO = SQL_SUCCESS_WITH_INFO, ERR = SQL_ERROR;

// Text cases count the terminator in the expected bytes: std::string("abc", 4) takes it from the
// literal. A 7-byte wide buffer has room for three whole characters, so "abcdef" arrives as "ab"
// plus the terminator, and the seventh byte stays untouched. Binary data has no terminator, so a
// 3-byte buffer takes three full bytes of 01020304.
std::vector<ConversionCase> conversionCases() {
  // A time without a date becomes a timestamp of the current day, so that case's expected value is
  // built from the local date.
  SYSTEMTIME today;
  GetLocalTime(&today);
  // Dropping a part warns with 01S07 only if that part is not zero: midnight converts to a date
  // silently, 07:08:09.5 does not. An offset such as +02:00 is left out without shifting the hour.
  // A character with no counterpart in the narrow code page arrives as "?" with no diagnostic.
  // Unreadable text gives 22018, while a pair of column type and C type that cannot convert gives
  // 07006.
  return {
      {"char", SQL_WVARCHAR, L"abc", SQL_C_CHAR, 10, std::string("abc", 4), 3, OK, L""},
      {"char cut", SQL_WVARCHAR, L"abcdef", SQL_C_CHAR, 4, std::string("abc", 4), 6, INFO, L"01004"},
      {"char non-Latin", SQL_WVARCHAR, L"a\u0416", SQL_C_CHAR, 10, std::string("a?", 3), 2, OK, L""},
      {"wchar", SQL_WVARCHAR, L"abc", SQL_C_WCHAR, 8, wide(L"abc") + std::string(2, '\0'), 6, OK, L""},
      {"wchar cut", SQL_WVARCHAR, L"abcdef", SQL_C_WCHAR, 7, wide(L"ab") + std::string(2, '\0'), 12, INFO, L"01004"},
      {"default wide", SQL_WVARCHAR, L"ab", SQL_C_DEFAULT, 10, wide(L"ab") + std::string(2, '\0'), 4, OK, L""},
      {"default char", SQL_VARCHAR, L"ab", SQL_C_DEFAULT, 10, std::string("ab", 3), 2, OK, L""},
      {"binary of hex", SQL_VARBINARY, L"0102", SQL_C_BINARY, 10, std::string("\x01\x02", 2), 2, OK, L""},
      {"binary cut", SQL_VARBINARY, L"01020304", SQL_C_BINARY, 3, std::string("\x01\x02\x03", 3), 4, INFO, L"01004"},
      {"binary bad hex", SQL_BINARY, L"01x2", SQL_C_BINARY, 10, "", 0, ERR, L"22018"},
      {"default binary", SQL_VARBINARY, L"0A0b", SQL_C_DEFAULT, 10, std::string("\x0a\x0b", 2), 2, OK, L""},
      {"hex as char", SQL_VARBINARY, L"0102", SQL_C_CHAR, 20, std::string("0102", 5), 4, OK, L""},
      {"text as binary", SQL_WVARCHAR, L"ab", SQL_C_BINARY, 10, wide(L"ab"), 4, OK, L""},
      {"date", SQL_WVARCHAR, L"2010-05-06", SQL_C_TYPE_DATE, 0, bytesOf(dateOf(2010, 5, 6)), 6, OK, L""},
      {"date of midnight", SQL_VARCHAR, L"2010-05-06 00:00:00", SQL_C_TYPE_DATE, 0, bytesOf(dateOf(2010, 5, 6)), 6, OK,
       L""},
      {"date drops a time", SQL_WVARCHAR, L"2010-05-06 07:08:09.5", SQL_C_TYPE_DATE, 0, bytesOf(dateOf(2010, 5, 6)), 6,
       INFO, L"01S07"},
      {"date of a time text", SQL_WVARCHAR, L"13:45:10", SQL_C_TYPE_DATE, 0, "", 0, ERR, L"22018"},
      {"date of a time column", kTime2, L"13:45:10", SQL_C_TYPE_DATE, 0, "", 0, ERR, L"07006"},
      {"time", SQL_WVARCHAR, L"13:45:10", SQL_C_TYPE_TIME, 0, bytesOf(timeOf(13, 45, 10)), 6, OK, L""},
      {"time drops a fraction", SQL_WVARCHAR, L"13:45:10.1234567", SQL_C_TYPE_TIME, 0, bytesOf(timeOf(13, 45, 10)), 6,
       INFO, L"01S07"},
      {"time of a timestamp", SQL_WVARCHAR, L"2010-05-06 13:45:10", SQL_C_TIME, 0, bytesOf(timeOf(13, 45, 10)), 6,
       OK, L""},
      {"time of a date column", SQL_TYPE_DATE, L"2010-05-06", SQL_C_TYPE_TIME, 0, "", 0, ERR, L"07006"},
      {"timestamp", SQL_WVARCHAR, L"2010-05-06 13:45:10.1234567", SQL_C_TYPE_TIMESTAMP, 0,
       bytesOf(stamp(2010, 5, 6, 13, 45, 10, 123456700)), 16, OK, L""},
      {"timestamp with offset", SQL_WVARCHAR, L"2010-05-06 13:45:10.5 +02:00", SQL_C_TYPE_TIMESTAMP, 0,
       bytesOf(stamp(2010, 5, 6, 13, 45, 10, 500000000)), 16, OK, L""},
      {"timestamp of a date", SQL_WVARCHAR, L"2010-05-06", SQL_C_TYPE_TIMESTAMP, 0,
       bytesOf(stamp(2010, 5, 6, 0, 0, 0, 0)), 16, OK, L""},
      {"timestamp of a time", SQL_WVARCHAR, L"13:45:10", SQL_C_TYPE_TIMESTAMP, 0,
       bytesOf(stamp(today.wYear, today.wMonth, today.wDay, 13, 45, 10, 0)), 16, OK, L""},
      {"default timestamp", SQL_TYPE_TIMESTAMP, L"2010-05-06 01:02:03.004", SQL_C_DEFAULT, 0,
       bytesOf(stamp(2010, 5, 6, 1, 2, 3, 4000000)), 16, OK, L""},
      {"timestamp of no form", SQL_WVARCHAR, L"2010-13-06", SQL_C_TYPE_TIMESTAMP, 0, "", 0, ERR, L"22018"},
      {"long", SQL_INTEGER, L"42", SQL_C_SLONG, 0, bytesOf(SQLINTEGER{42}), 4, OK, L""},
      {"short", SQL_WVARCHAR, L"-7", SQL_C_SSHORT, 0, bytesOf(SQLSMALLINT{-7}), 2, OK, L""},
      {"long of text", SQL_WVARCHAR, L"x", SQL_C_LONG, 0, "", 0, ERR, L"22018"},
  };
}

// Every case fetched into a bound buffer (column 1) and read by SQLGetData
// (column 2, the same cell) of the same row.
TEST_F(StandinRows, ConversionsOfScriptedTextByFetchAndByGetData) {
  for (const ConversionCase& k : conversionCases()) {
    SCOPED_TRACE(k.name);
    // Closes the cursor of the previous case so the statement can be executed again; with no
    // cursor open, as in the first case, this still succeeds.
    ASSERT_EQ(SQL_SUCCESS, dm.SQLFreeStmt(stmt, SQL_CLOSE));
    // Column 2 stays unbound and lies after the last bound column, the place where ODBC lets
    // SQLGetData read without driver extensions.
    run({{L"a", k.sqlType, 30, 0, 1}, {L"b", k.sqlType, 30, 0, 1}}, {{k.cell, k.cell}});
    unsigned char bound[40], got[40];
    // The fill value shows any byte written beyond the expected ones. The longest expected value
    // is 16 bytes, so the byte checked after it lies well inside the 40.
    std::memset(bound, 0x55, sizeof bound);
    std::memset(got, 0x55, sizeof got);
    SQLLEN boundLength = -99, gotLength = -99;
    SQLLEN capacity = k.buffer ? k.buffer : sizeof bound;
    ASSERT_EQ(SQL_SUCCESS, dm.SQLBindCol(stmt, 1, k.cType, bound, capacity, &boundLength));
    EXPECT_EQ(k.rc, dm.SQLFetch(stmt));
    // Read straight after the fetch, because the SQLGetData below replaces the statement's
    // diagnostics with its own.
    EXPECT_EQ(k.state, state());
    EXPECT_EQ(k.expected, std::string(reinterpret_cast<char*>(bound), k.expected.size()));
    if (k.rc != ERR) {
      EXPECT_EQ(k.length, boundLength);
    }
    // The bytes past what was written are untouched.
    EXPECT_EQ(0x55, bound[k.expected.size()]);
    // Called even after a failed fetch: the conversion error of column 1 leaves the cursor on the
    // row, and column 2 must report the same error by itself.
    EXPECT_EQ(k.rc, dm.SQLGetData(stmt, 2, k.cType, got, capacity, &gotLength));
    EXPECT_EQ(k.state, state());
    EXPECT_EQ(k.expected, std::string(reinterpret_cast<char*>(got), k.expected.size()));
    if (k.rc != ERR) {
      EXPECT_EQ(k.length, gotLength);
    }
    // The bound arrays end with this pass of the loop, so the statement must not keep their
    // addresses.
    ASSERT_EQ(SQL_SUCCESS, dm.SQLFreeStmt(stmt, SQL_UNBIND));
  }
}

// Three rows of (nvarchar name, date text) fetched into arrays of four: the
// fourth row reads SQL_ROW_NOROW, the next fetch SQL_NO_DATA.
const std::vector<std::vector<const wchar_t*>> kThreeRows = {
    {L"one", L"2001-01-01"}, {L"two", L"2002-02-02"}, {L"three", L"2003-03-03"}};

TEST_F(StandinRows, ColumnWiseRowsetWithStatusAndRowsFetched) {
  run({{L"name", SQL_WVARCHAR, 8, 0, 1}, {L"d", SQL_WVARCHAR, 10, 0, 1}}, kThreeRows);
  wchar_t names[4][8];
  SQLLEN nameLength[4] = {-9, -9, -9, -9}, dateLength[4] = {-9, -9, -9, -9};
  SQL_DATE_STRUCT dates[4] = {};
  SQLUSMALLINT status[4] = {9, 9, 9, 9};
  SQLULEN fetched = 99;
  ASSERT_EQ(SQL_SUCCESS, setAttr(SQL_ATTR_ROW_ARRAY_SIZE, SQLULEN{4}));
  ASSERT_EQ(SQL_SUCCESS, setAttr(SQL_ATTR_ROW_STATUS_PTR, status));
  ASSERT_EQ(SQL_SUCCESS, setAttr(SQL_ATTR_ROWS_FETCHED_PTR, &fetched));
  // In column-wise binding the buffer length is also the step from row to row, here 16 bytes. The
  // dates below step by the size of their structure, so their length may be 0.
  ASSERT_EQ(SQL_SUCCESS, dm.SQLBindCol(stmt, 1, SQL_C_WCHAR, names, sizeof names[0], nameLength));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLBindCol(stmt, 2, SQL_C_TYPE_DATE, dates, 0, dateLength));
  // Taken after the last attribute and binding are set, so that the fetch is the only thing
  // between the two snapshots.
  StandinArdSnapshot before = snapshot();
  // A partly filled rowset is still plain success: three rows for four places show only in the
  // count and the status array.
  ASSERT_EQ(SQL_SUCCESS, dm.SQLFetchScroll(stmt, SQL_FETCH_NEXT, 0));
  // A fetch leaves the bindings as they were, byte for byte.
  StandinArdSnapshot after = snapshot();
  EXPECT_EQ(0, std::memcmp(&before, &after, sizeof before));
  EXPECT_EQ(3u, fetched);
  const wchar_t* expected[] = {L"one", L"two", L"three"};
  for (int r = 0; r < 3; ++r) {
    EXPECT_STREQ(expected[r], names[r]) << r;
    EXPECT_EQ(static_cast<SQLLEN>(std::wcslen(expected[r]) * 2), nameLength[r]) << r;
    EXPECT_EQ(2001 + r, dates[r].year) << r;
    EXPECT_EQ(r + 1, dates[r].month) << r;
    EXPECT_EQ(6, dateLength[r]) << r;
    EXPECT_EQ(SQL_ROW_SUCCESS, status[r]) << r;
  }
  EXPECT_EQ(SQL_ROW_NOROW, status[3]);
  // The place without a row keeps its old contents, here the -9 from the initialiser.
  EXPECT_EQ(-9, nameLength[3]);
  EXPECT_EQ(SQL_NO_DATA, dm.SQLFetch(stmt));
  // The count is also written when no row is left, replacing the 3 of the previous rowset.
  EXPECT_EQ(0u, fetched);
  // A scrolling direction is refused by the forward-only cursor.
  ASSERT_EQ(SQL_SUCCESS, dm.SQLFreeStmt(stmt, SQL_CLOSE));
  // Executed again so that the fetch is refused for its direction and not because the rows have
  // run out.
  run({{L"name", SQL_WVARCHAR, 8, 0, 1}, {L"d", SQL_WVARCHAR, 10, 0, 1}}, kThreeRows);
  EXPECT_EQ(SQL_ERROR, dm.SQLFetchScroll(stmt, SQL_FETCH_FIRST, 0));
  EXPECT_EQ(L"HY106", state());
}

// Row-wise binding into rows of a structure, with a bind offset of one row
// (row 0 of the array stays untouched); SQLExtendedFetch with its row
// count and status arguments and SQL_ROWSET_SIZE.
struct Row {
  // The checks that a row was not written look at the first four bytes of the structure, which
  // belong to this member.
  SQLLEN nameLength;
  // Holds four characters and the terminator: "one" and "two" fit, "three" becomes "thre".
  char name[5];
  SQL_TIMESTAMP_STRUCT when;
  SQLLEN whenIndicator;
};

TEST_F(StandinRows, RowWiseWithABindOffsetByEveryFetchFunction) {
  for (int function = 0; function < 3; ++function) {
    SCOPED_TRACE(function);
    ASSERT_EQ(SQL_SUCCESS, dm.SQLFreeStmt(stmt, SQL_CLOSE));
    run({{L"name", SQL_WVARCHAR, 8, 0, 1}, {L"d", SQL_WVARCHAR, 10, 0, 1}}, kThreeRows);
    Row rows[4];
    std::memset(rows, 0x55, sizeof rows);
    // The offset is in bytes and is added to both the data and the length addresses at fetch time.
    // Everything is bound to rows[0], so a rowset of two lands in rows[1] and rows[2], with
    // rows[0] and rows[3] as guards on either side.
    SQLLEN offset = sizeof(Row);
    // SQLExtendedFetch takes its rowset size from SQL_ROWSET_SIZE, the other two from
    // SQL_ATTR_ROW_ARRAY_SIZE.
    ASSERT_EQ(SQL_SUCCESS, setAttr(function == 2 ? SQL_ROWSET_SIZE : SQL_ATTR_ROW_ARRAY_SIZE, SQLULEN{2}));
    // A nonzero bind type is the step between rows, so it must be the full size of the structure,
    // padding included.
    ASSERT_EQ(SQL_SUCCESS, setAttr(SQL_ATTR_ROW_BIND_TYPE, SQLULEN{sizeof(Row)}));
    ASSERT_EQ(SQL_SUCCESS, setAttr(SQL_ATTR_ROW_BIND_OFFSET_PTR, &offset));
    ASSERT_EQ(SQL_SUCCESS, dm.SQLBindCol(stmt, 1, SQL_C_CHAR, rows[0].name, sizeof rows[0].name, &rows[0].nameLength));
    ASSERT_EQ(SQL_SUCCESS, dm.SQLBindCol(stmt, 2, SQL_C_TYPE_TIMESTAMP, &rows[0].when, 0, &rows[0].whenIndicator));
    SQLULEN count = 99;
    SQLUSMALLINT status[2] = {9, 9};
    auto fetch = [&] {
      if (function == 0) return dm.SQLFetch(stmt);
      if (function == 1) return dm.SQLFetchScroll(stmt, SQL_FETCH_NEXT, 0);
      return dm.SQLExtendedFetch(stmt, SQL_FETCH_NEXT, 0, &count, status);
    };
    // The second rowset's "three" is cut in the 5-byte buffer.
    ASSERT_EQ(SQL_SUCCESS, fetch());
    EXPECT_EQ(0x55555555, *reinterpret_cast<unsigned*>(&rows[0]));
    EXPECT_STREQ("one", rows[1].name);
    EXPECT_EQ(3, rows[1].nameLength);
    EXPECT_STREQ("two", rows[2].name);
    EXPECT_EQ(2002, rows[2].when.year);
    EXPECT_EQ(0u, rows[2].when.fraction);
    EXPECT_EQ(16, rows[2].whenIndicator);
    EXPECT_EQ(0x55555555, *reinterpret_cast<unsigned*>(&rows[3]));
    if (function == 2) {
      EXPECT_EQ(2u, count);
      EXPECT_EQ(SQL_ROW_SUCCESS, status[1]);
    }
    // Only "three" is left, so it lands in rows[1] over "one". The length reported is the uncut 5.
    EXPECT_EQ(SQL_SUCCESS_WITH_INFO, fetch());
    EXPECT_EQ(L"01004", state());
    EXPECT_STREQ("thre", rows[1].name);
    EXPECT_EQ(5, rows[1].nameLength);
    if (function == 2) {
      EXPECT_EQ(1u, count);
      EXPECT_EQ(SQL_ROW_SUCCESS_WITH_INFO, status[0]);
      EXPECT_EQ(SQL_ROW_NOROW, status[1]);
    }
    EXPECT_EQ(SQL_NO_DATA, fetch());
    // Attributes outlive SQL_CLOSE, and offset goes out of scope with this pass, so the pointer is
    // cleared, and the bind type returns to 0, column-wise, before the next one.
    ASSERT_EQ(SQL_SUCCESS, setAttr(SQL_ATTR_ROW_BIND_OFFSET_PTR, nullptr));
    ASSERT_EQ(SQL_SUCCESS, setAttr(SQL_ATTR_ROW_BIND_TYPE, SQLULEN{0}));
    ASSERT_EQ(SQL_SUCCESS, dm.SQLFreeStmt(stmt, SQL_UNBIND));
  }
}

// A null cell: SQL_NULL_DATA in the indicator; without one, 22002 for that
// row (an error of that row in a rowset, of the call for a single row).
TEST_F(StandinRows, NullWithoutAnIndicatorFailsItsRowOnly) {
  run({{L"name", SQL_WVARCHAR, 8, 0, 1}}, {{L"a"}, {nullptr}, {L"c"}});
  char names[3][4] = {};
  SQLUSMALLINT status[3] = {9, 9, 9};
  ASSERT_EQ(SQL_SUCCESS, setAttr(SQL_ATTR_ROW_ARRAY_SIZE, SQLULEN{3}));
  ASSERT_EQ(SQL_SUCCESS, setAttr(SQL_ATTR_ROW_STATUS_PTR, status));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLBindCol(stmt, 1, SQL_C_CHAR, names, 4, nullptr));
  // One bad row among good ones lowers the call to SQL_SUCCESS_WITH_INFO; the error itself shows
  // in that row's status and record.
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, dm.SQLFetch(stmt));
  EXPECT_EQ(L"22002", state());
  SQLLEN row = 0;  // an SQLLEN field on x64
  SQLINTEGER column = 0;
  EXPECT_EQ(SQL_SUCCESS, dm.SQLGetDiagFieldW(SQL_HANDLE_STMT, stmt, 1, SQL_DIAG_ROW_NUMBER, &row, sizeof row, nullptr));
  EXPECT_EQ(SQL_SUCCESS, dm.SQLGetDiagFieldW(SQL_HANDLE_STMT, stmt, 1, SQL_DIAG_COLUMN_NUMBER, &column, 4, nullptr));
  // Row and column numbers in a diagnostic record count from 1, so the null in the middle is row 2
  // of the rowset, and its status is status[1].
  EXPECT_EQ(2, row);
  EXPECT_EQ(1, column);
  EXPECT_EQ(SQL_ROW_SUCCESS, status[0]);
  EXPECT_EQ(SQL_ROW_ERROR, status[1]);
  EXPECT_EQ(SQL_ROW_SUCCESS, status[2]);
  EXPECT_STREQ("a", names[0]);
  EXPECT_STREQ("c", names[2]);

  ASSERT_EQ(SQL_SUCCESS, dm.SQLFreeStmt(stmt, SQL_CLOSE));
  run({{L"name", SQL_WVARCHAR, 8, 0, 1}}, {{nullptr}});
  // The binding without an indicator and the status pointer are still in force after SQL_CLOSE;
  // only the rowset size has to change.
  ASSERT_EQ(SQL_SUCCESS, setAttr(SQL_ATTR_ROW_ARRAY_SIZE, SQLULEN{1}));
  EXPECT_EQ(SQL_ERROR, dm.SQLFetch(stmt));
  EXPECT_EQ(L"22002", state());
  EXPECT_EQ(SQL_ROW_ERROR, status[0]);
  // SQLGetData the same way.
  EXPECT_EQ(SQL_ERROR, dm.SQLGetData(stmt, 1, SQL_C_CHAR, names[0], 4, nullptr));
  EXPECT_EQ(L"22002", state());
  // The failed call did not use up the value: asking again with an indicator succeeds and reports
  // the null.
  SQLLEN indicator = 0;
  EXPECT_EQ(SQL_SUCCESS, dm.SQLGetData(stmt, 1, SQL_C_CHAR, names[0], 4, &indicator));
  EXPECT_EQ(SQL_NULL_DATA, indicator);
}

// Text and binary values read by SQLGetData in pieces, then SQL_NO_DATA.
TEST_F(StandinRows, GetDataInPieces) {
  run({{L"t", SQL_WVARCHAR, 20, 0, 1}, {L"b", SQL_VARBINARY, 20, 0, 1}}, {{L"abcdefgh", L"0102030405"}});
  ASSERT_EQ(SQL_SUCCESS, dm.SQLFetch(stmt));
  char text[4];
  SQLLEN length = 0;
  // Each call fills the 4-byte buffer with three characters and a terminator, going on where the
  // last one stopped.
  const char* pieces[] = {"abc", "def", "gh"};
  // The length is what was left before the call, not what was copied: 8, then 8 - 3 = 5, then 2.
  // The last piece fits, so it returns plain success.
  SQLLEN lengths[] = {8, 5, 2};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(i < 2 ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS, dm.SQLGetData(stmt, 1, SQL_C_CHAR, text, 4, &length)) << i;
    EXPECT_STREQ(pieces[i], text);
    EXPECT_EQ(lengths[i], length);
  }
  EXPECT_EQ(SQL_NO_DATA, dm.SQLGetData(stmt, 1, SQL_C_CHAR, text, 4, &length));
  unsigned char bytes[3];
  // The second column has its own read position. Without a terminator all 3 bytes carry data: 01
  // 02 03 with 5 remaining, then 04 05 with 2.
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, dm.SQLGetData(stmt, 2, SQL_C_BINARY, bytes, 3, &length));
  EXPECT_EQ(5, length);
  EXPECT_EQ(3, bytes[2]);
  EXPECT_EQ(SQL_SUCCESS, dm.SQLGetData(stmt, 2, SQL_C_BINARY, bytes, 3, &length));
  EXPECT_EQ(2, length);
  EXPECT_EQ(5, bytes[1]);
  EXPECT_EQ(SQL_NO_DATA, dm.SQLGetData(stmt, 2, SQL_C_BINARY, bytes, 3, &length));
}

// The ARD as SQLBindCol, SQLSetDescFieldW and the row attributes leave it,
// read back through the descriptor and through the snapshot; setting a
// record's type unbinds it.
TEST_F(StandinRows, DescriptorFieldsAndTheSnapshot) {
  char a[10], c[10];
  SQLLEN aLength = 0, cLength = 0, offset = 0;
  SQLUSMALLINT status[5];
  SQLULEN fetched = 0;
  ASSERT_EQ(SQL_SUCCESS, dm.SQLBindCol(stmt, 1, SQL_C_CHAR, a, sizeof a, &aLength));
  // Column 2 is left out: the count is the highest bound column, 3, and the record between stays
  // empty with type 0.
  ASSERT_EQ(SQL_SUCCESS, dm.SQLBindCol(stmt, 3, SQL_C_BINARY, c, sizeof c, &cLength));
  ASSERT_EQ(SQL_SUCCESS, setAttr(SQL_ATTR_ROW_ARRAY_SIZE, SQLULEN{5}));
  // Nothing is fetched in this test, so the step need not match any real row layout.
  ASSERT_EQ(SQL_SUCCESS, setAttr(SQL_ATTR_ROW_BIND_TYPE, SQLULEN{24}));
  ASSERT_EQ(SQL_SUCCESS, setAttr(SQL_ATTR_ROW_BIND_OFFSET_PTR, &offset));
  ASSERT_EQ(SQL_SUCCESS, setAttr(SQL_ATTR_ROW_STATUS_PTR, status));
  ASSERT_EQ(SQL_SUCCESS, setAttr(SQL_ATTR_ROWS_FETCHED_PTR, &fetched));
  StandinArdSnapshot s = snapshot();
  EXPECT_EQ(3, s.count);
  EXPECT_EQ(5u, s.arraySize);
  EXPECT_EQ(24u, s.bindType);
  EXPECT_EQ(&offset, s.bindOffsetPtr);
  EXPECT_EQ(status, s.rowStatusPtr);
  EXPECT_EQ(&fetched, s.rowsFetchedPtr);
  // Snapshot records count from 0 and columns from 1, so column n is record[n - 1].
  EXPECT_EQ(SQL_C_CHAR, s.record[0].conciseType);
  EXPECT_EQ(a, s.record[0].data);
  EXPECT_EQ(10, s.record[0].octetLength);
  // SQLBindCol has a single length argument and stores it as both the octet length pointer and the
  // indicator pointer.
  EXPECT_EQ(&aLength, s.record[0].octetLengthPtr);
  EXPECT_EQ(&aLength, s.record[0].indicatorPtr);
  EXPECT_EQ(0, s.record[1].conciseType);
  EXPECT_EQ(SQL_C_BINARY, s.record[2].conciseType);

  // The same through the descriptor, in the forms the mapper uses.
  SQLHDESC d = ard();
  EXPECT_EQ(static_cast<HdescTable*>(d)->real, s.ard);
  SQLSMALLINT count = 0, type = 0;
  // Starts at zero so that the comparison holds whether the call fills four or all eight bytes;
  // the same goes for octetLength.
  SQLULEN size = 0;
  SQLINTEGER bindType = 0;
  SQLPOINTER data = nullptr, offsetPtr = nullptr;
  SQLLEN octetLength = 0;
  EXPECT_EQ(SQL_SUCCESS, dm.SQLGetDescFieldW(d, 0, SQL_DESC_COUNT, &count, SQL_IS_SMALLINT, nullptr));
  EXPECT_EQ(3, count);
  EXPECT_EQ(SQL_SUCCESS, dm.SQLGetDescFieldW(d, 0, SQL_DESC_ARRAY_SIZE, &size, SQL_IS_UINTEGER, nullptr));
  EXPECT_EQ(5u, size);
  EXPECT_EQ(SQL_SUCCESS, dm.SQLGetDescFieldW(d, 0, SQL_DESC_BIND_TYPE, &bindType, SQL_IS_INTEGER, nullptr));
  EXPECT_EQ(24, bindType);
  EXPECT_EQ(SQL_SUCCESS, dm.SQLGetDescFieldW(d, 0, SQL_DESC_BIND_OFFSET_PTR, &offsetPtr, SQL_IS_POINTER, nullptr));
  EXPECT_EQ(&offset, offsetPtr);
  EXPECT_EQ(SQL_SUCCESS, dm.SQLGetDescFieldW(d, 1, SQL_DESC_DATA_PTR, &data, SQL_IS_POINTER, nullptr));
  EXPECT_EQ(a, data);
  EXPECT_EQ(SQL_SUCCESS, dm.SQLGetDescFieldW(d, 1, SQL_DESC_OCTET_LENGTH, &octetLength, SQL_IS_INTEGER, nullptr));
  EXPECT_EQ(10, octetLength);

  // Setting the type unbinds; setting the data pointer binds again.
  ASSERT_EQ(SQL_SUCCESS, dm.SQLSetDescFieldW(d, 1, SQL_DESC_CONCISE_TYPE, reinterpret_cast<SQLPOINTER>(SQL_C_TYPE_DATE),
                                             SQL_IS_INTEGER));
  s = snapshot();
  EXPECT_EQ(SQL_C_TYPE_DATE, s.record[0].conciseType);
  EXPECT_EQ(nullptr, s.record[0].data);
  // Only the data pointer is cleared; the length pointer set by SQLBindCol stays.
  EXPECT_EQ(&aLength, s.record[0].octetLengthPtr);
  // For date and time types the verbose type differs from the concise one: SQL_C_TYPE_DATE reads
  // back as SQL_DATETIME.
  EXPECT_EQ(SQL_SUCCESS, dm.SQLGetDescFieldW(d, 1, SQL_DESC_TYPE, &type, SQL_IS_SMALLINT, nullptr));
  EXPECT_EQ(SQL_DATETIME, type);
  // Bound again so that the type change two calls below has a pointer to clear. The octet length
  // of 6 set in between must survive that change.
  ASSERT_EQ(SQL_SUCCESS, dm.SQLSetDescFieldW(d, 1, SQL_DESC_DATA_PTR, c, SQL_IS_POINTER));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLSetDescFieldW(d, 1, SQL_DESC_OCTET_LENGTH, reinterpret_cast<SQLPOINTER>(6), SQL_IS_INTEGER));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLSetDescFieldW(d, 1, SQL_DESC_TYPE, reinterpret_cast<SQLPOINTER>(SQL_C_WCHAR), SQL_IS_SMALLINT));
  s = snapshot();
  EXPECT_EQ(SQL_C_WCHAR, s.record[0].conciseType);
  EXPECT_EQ(nullptr, s.record[0].data);
  EXPECT_EQ(6, s.record[0].octetLength);
  ASSERT_EQ(SQL_SUCCESS, dm.SQLSetDescFieldW(d, 1, SQL_DESC_DATA_PTR, a, SQL_IS_POINTER));
  EXPECT_EQ(a, snapshot().record[0].data);

  // Unbinding the highest column lowers the count; SQL_UNBIND clears it.
  ASSERT_EQ(SQL_SUCCESS, dm.SQLBindCol(stmt, 3, SQL_C_BINARY, nullptr, 0, nullptr));
  // The count falls from 3 to 1, not 2, because column 2 was never bound.
  EXPECT_EQ(1, snapshot().count);
  ASSERT_EQ(SQL_SUCCESS, dm.SQLFreeStmt(stmt, SQL_UNBIND));
  EXPECT_EQ(0, snapshot().count);
  // With the count at 0, record 1 lies beyond the end, which reads as SQL_NO_DATA and not as an
  // error.
  EXPECT_EQ(SQL_NO_DATA, dm.SQLGetDescFieldW(d, 1, SQL_DESC_DATA_PTR, &data, SQL_IS_POINTER, nullptr));

  // An explicit ARD takes the bindings while it is set; freeing it puts
  // the statement back on its own.
  SQLHDESC own = nullptr;
  // An explicit descriptor is allocated on the connection, not on the statement that will use it.
  ASSERT_EQ(SQL_SUCCESS, dm.SQLAllocHandle(SQL_HANDLE_DESC, dbc, &own));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLSetStmtAttrW(stmt, SQL_ATTR_APP_ROW_DESC, own, SQL_IS_POINTER));
  ASSERT_EQ(SQL_SUCCESS, dm.SQLBindCol(stmt, 2, SQL_C_CHAR, c, sizeof c, &cLength));
  s = snapshot();
  EXPECT_EQ(static_cast<HdescTable*>(own)->real, s.ard);
  EXPECT_EQ(2, s.count);
  EXPECT_EQ(c, s.record[1].data);
  // The rowset size is a field of the descriptor, so the 5 set earlier stays with the statement's
  // own ARD and the new one starts at 1.
  EXPECT_EQ(1u, s.arraySize);
  ASSERT_EQ(SQL_SUCCESS, dm.SQLFreeHandle(SQL_HANDLE_DESC, own));
  s = snapshot();
  EXPECT_EQ(static_cast<HdescTable*>(d)->real, s.ard);
  // The statement's own descriptor comes back as SQL_UNBIND left it; the binding of column 2 went
  // to the freed one.
  EXPECT_EQ(0, s.count);
}

}  // namespace
