// The fetch and SQLGetData rewrites from inside: the mapper's objects are
// linked into this program and its exports are called directly; the
// stand-in SQLSRV32.DLL (from the system directory) delivers scripted rows
// into the buffers its application row descriptor (ARD) names, and shows
// that descriptor, so each case checks that the application's bindings are
// the same after the fetch as before, whatever the fetch returned.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "standin/standin_api.h"
#include "standin/standin_rows_api.h"
#include "standin/standin_script_api.h"
#include "statement_diags.h"
#include "windows/lib/win_layer.h"
#include "windows/mapper/mapper.h"

namespace {

struct Control {
  StandinReset reset;
  StandinAddScript addScript;
  StandinCallCount callCount;
  StandinArdSnapshotOf ardSnapshot;
};
Control standin;

template <typename F>
void bindControl(HMODULE m, F* field, const char* name) {
  *field = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

const wchar_t kLookupHead[] =
    L"SELECT DATA_TYPE,DATETIME_PRECISION FROM INFORMATION_SCHEMA.COLUMNS WHERE COLUMN_NAME=N'";

// A result column: its name in table t, its catalog type (null: no catalog
// row) and how the platform describes it.
struct Column {
  const wchar_t* name;
  const wchar_t* dataType;
  const wchar_t* precision;
  short platformType;
  unsigned long long platformSize;
};
const Column kTime7{L"tm", L"time", L"7", SQL_WVARCHAR, 16};
const Column kDate{L"dt", L"date", L"0", SQL_WVARCHAR, 10};
const Column kDatetime2_3{L"d3", L"datetime2", L"3", SQL_WVARCHAR, 23};
const Column kDatetime2_7{L"d7", L"datetime2", L"7", SQL_WVARCHAR, 27};
const Column kOffset7{L"o7", L"datetimeoffset", L"7", SQL_WVARCHAR, 34};
const Column kVarbinary4{L"vb", nullptr, nullptr, SQL_VARBINARY, 4};

using Diag = StatementDiag;

// How the application binds: column-wise one row or several, row-wise with
// room for the mapper to share one buffer or tight rows, and a bind offset.
struct Layout {
  const char* name;
  SQLULEN rows;        // array size
  bool rowWise;
  SQLULEN rowPad;      // bytes added to each row (row-wise)
  SQLLEN offset;       // bind offset (the bound pointers are that much below)
  bool rowsFetchedPtr;  // the application names a rows-fetched counter
  bool rowStatusPtr;    // ... and a row-status array
};
const Layout kLayouts[] = {
    {"column-wise, 1 row", 1, false, 0, 0, false, false},
    {"column-wise, 2 rows", 2, false, 0, 0, true, false},
    {"row-wise, room to share", 2, true, 128, 0, true, true},
    {"row-wise, narrow rows", 2, true, 16, 0, false, true},
    {"column-wise with a bind offset", 2, false, 0, 24, true, true},
    {"row-wise with a bind offset", 3, true, 16, 40, false, false},
};

// One bound column: C type, buffer length and whether it has a length.
struct Binding {
  SQLSMALLINT cType;
  SQLLEN bufferLength;
  bool length = true;
};

// The application's storage for a layout: every row's value and length of
// every column, with the bound addresses below them by the bind offset.
class AppRows {
 public:
  AppRows(const Layout& layout, const std::vector<Binding>& bindings) : layout_(layout), bindings_(bindings) {
    SQLULEN values = 0;
    for (const Binding& b : bindings) values += static_cast<SQLULEN>(b.bufferLength);
    rowSize_ = layout.rowWise ? sizeof(SQLLEN) * bindings.size() + values + layout.rowPad : 0;
    storage_.assign(static_cast<size_t>(layout.rows * (sizeof(SQLLEN) * bindings.size() + values + layout.rowPad) + 64),
                    0xAB);
    // Column-wise: each column's values, then its lengths.
    SQLULEN at = 0;
    for (const Binding& b : bindings) {
      columnValues_.push_back(at);
      at += layout.rows * static_cast<SQLULEN>(b.bufferLength);
      columnLengths_.push_back(at);
      at += layout.rows * sizeof(SQLLEN);
    }
  }
  SQLULEN rowSize() const { return rowSize_; }
  void refill() { std::fill(storage_.begin(), storage_.end(), 0xAB); }
  unsigned char* value(size_t col, SQLULEN row) {
    if (layout_.rowWise) {
      SQLULEN at = row * rowSize_ + sizeof(SQLLEN) * bindings_.size();
      for (size_t c = 0; c < col; ++c) at += static_cast<SQLULEN>(bindings_[c].bufferLength);
      return storage_.data() + at;
    }
    return storage_.data() + columnValues_[col] + row * static_cast<SQLULEN>(bindings_[col].bufferLength);
  }
  unsigned char* lengthAt(size_t col, SQLULEN row) {
    if (!bindings_[col].length) return nullptr;
    if (layout_.rowWise) return storage_.data() + row * rowSize_ + sizeof(SQLLEN) * col;
    return storage_.data() + columnLengths_[col] + row * sizeof(SQLLEN);
  }
  SQLLEN length(size_t col, SQLULEN row) {
    SQLLEN v;
    std::memcpy(&v, lengthAt(col, row), sizeof v);
    return v;
  }
  void* bound(void* p) const { return p ? static_cast<unsigned char*>(p) - layout_.offset : nullptr; }

 private:
  const Layout& layout_;
  std::vector<Binding> bindings_;
  SQLULEN rowSize_ = 0;
  std::vector<unsigned char> storage_;
  std::vector<SQLULEN> columnValues_, columnLengths_;
};

std::string describeSnapshot(const StandinArdSnapshot& s) {
  std::string out = "ard " + std::to_string(reinterpret_cast<uintptr_t>(s.ard)) + " count " + std::to_string(s.count) +
                    " array " + std::to_string(s.arraySize) + " bind " + std::to_string(s.bindType) + " offset@ " +
                    std::to_string(reinterpret_cast<uintptr_t>(s.bindOffsetPtr)) + " status@ " +
                    std::to_string(reinterpret_cast<uintptr_t>(s.rowStatusPtr)) + " fetched@ " +
                    std::to_string(reinterpret_cast<uintptr_t>(s.rowsFetchedPtr));
  for (int i = 0; i < s.count && i < 16; ++i) {
    const StandinArdRecord& r = s.record[i];
    out += " | " + std::to_string(i + 1) + ": type " + std::to_string(r.conciseType) + " data " +
           std::to_string(reinterpret_cast<uintptr_t>(r.data)) + " octets " + std::to_string(r.octetLength) +
           " length@ " + std::to_string(reinterpret_cast<uintptr_t>(r.octetLengthPtr)) + " indicator@ " +
           std::to_string(reinterpret_cast<uintptr_t>(r.indicatorPtr));
  }
  return out;
}

SQL_TIMESTAMP_STRUCT timestamp(const void* p) {
  SQL_TIMESTAMP_STRUCT v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

class MapperFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ResourceModule = LoadLibraryExW(L"marl27R.DLL", nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, ResourceModule);
    ASSERT_EQ(1, loadRealDriver());
    HMODULE m = RealDriverEntryTable.module;
    bindControl(m, &standin.reset, "standinReset");
    bindControl(m, &standin.addScript, "standinAddScript");
    bindControl(m, &standin.callCount, "standinCallCount");
    bindControl(m, &standin.ardSnapshot, "standinArdSnapshot");
    ASSERT_NE(nullptr, standin.ardSnapshot) << "the stand-in has no ARD snapshot";
  }
  void SetUp() override {
    standin.reset();
    ASSERT_EQ(SQL_SUCCESS, ::SQLAllocHandle(SQL_HANDLE_ENV, nullptr, &env));
    ASSERT_EQ(SQL_SUCCESS, ::SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc));
    ASSERT_EQ(SQL_SUCCESS, ::SQLAllocHandle(SQL_HANDLE_STMT, dbc, &handle));
    stmt = static_cast<HstmtTable*>(handle);
    connection()->server2008 = 1;
    options() = MapperOptions();
    options().sendTimestampEscapeAsString = 0;
  }
  void TearDown() override { ::SQLFreeHandle(SQL_HANDLE_ENV, env); }

  HdbcTable* connection() { return static_cast<HdbcTable*>(dbc); }
  MapperOptions& options() { return connection()->options; }

  // Scripts "SELECT <columns> FROM t" with the rows (cells in column
  // order, null for SQL NULL) and the catalog rows of its columns, and
  // executes it through the mapper.
  void open(const std::vector<Column>& columns, const std::vector<std::vector<const wchar_t*>>& rows) {
    std::wstring sql = L"SELECT ";
    for (size_t i = 0; i < columns.size(); ++i) sql += (i ? L", " : L"") + std::wstring(columns[i].name);
    sql += L" FROM t";
    ASSERT_LE(rows.size(), 16u);
    StandinScript s{};
    s.sql = sql.c_str();
    s.columns = static_cast<int>(columns.size());
    for (size_t i = 0; i < columns.size(); ++i)
      s.column[i] = {columns[i].name, columns[i].platformType, columns[i].platformSize, 0, 1};
    s.rows = static_cast<int>(rows.size());
    for (size_t r = 0; r < rows.size(); ++r)
      for (size_t c = 0; c < columns.size(); ++c) s.cell[r][c] = rows[r][c];
    standin.addScript(&s);
    for (const Column& c : columns) {
      std::wstring lookup = kLookupHead + std::wstring(c.name) +
                            L"' AND ((TABLE_SCHEMA=SCHEMA_NAME() AND TABLE_NAME=N't'))";
      StandinScript l{};
      l.sql = lookup.c_str();
      l.columns = 2;
      l.column[0] = {L"DATA_TYPE", SQL_WVARCHAR, 128, 0, 1};
      l.column[1] = {L"DATETIME_PRECISION", SQL_SMALLINT, 5, 0, 1};
      if (c.dataType) {
        l.rows = 1;
        l.cell[0][0] = c.dataType;
        l.cell[0][1] = c.precision;
      }
      standin.addScript(&l);
    }
    ASSERT_TRUE(succeeded(::SQLExecDirectW(handle, const_cast<SQLWCHAR*>(reinterpret_cast<const SQLWCHAR*>(sql.c_str())),
                                           SQL_NTS)));
  }
  static bool succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

  // Binds the columns for a layout through the mapper's exports.
  void bindAll(const Layout& layout, const std::vector<Binding>& bindings, AppRows& app) {
    ASSERT_EQ(SQL_SUCCESS, ::SQLSetStmtAttrW(handle, SQL_ATTR_ROW_ARRAY_SIZE,
                                             reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(layout.rows)), 0));
    ASSERT_EQ(SQL_SUCCESS, ::SQLSetStmtAttrW(handle, SQL_ATTR_ROW_BIND_TYPE,
                                             reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(app.rowSize())), 0));
    offset = layout.offset;
    if (layout.offset) {
      ASSERT_EQ(SQL_SUCCESS, ::SQLSetStmtAttrW(handle, SQL_ATTR_ROW_BIND_OFFSET_PTR, &offset, 0));
    }
    rowsFetched = 12345;
    if (layout.rowsFetchedPtr) {
      ASSERT_EQ(SQL_SUCCESS, ::SQLSetStmtAttrW(handle, SQL_ATTR_ROWS_FETCHED_PTR, &rowsFetched, 0));
    }
    std::memset(status, 0xEE, sizeof status);
    if (layout.rowStatusPtr) {
      ASSERT_EQ(SQL_SUCCESS, ::SQLSetStmtAttrW(handle, SQL_ATTR_ROW_STATUS_PTR, status, 0));
    }
    for (size_t c = 0; c < bindings.size(); ++c)
      ASSERT_EQ(SQL_SUCCESS, ::SQLBindCol(handle, static_cast<SQLUSMALLINT>(c + 1), bindings[c].cType,
                                          app.bound(app.value(c, 0)), bindings[c].bufferLength,
                                          static_cast<SQLLEN*>(app.bound(app.lengthAt(c, 0)))));
  }
  std::string snapshot() {
    StandinArdSnapshot s{};
    EXPECT_EQ(1, standin.ardSnapshot(stmt->real, &s));
    return describeSnapshot(s);
  }
  // A fetch with the ARD snapshot compared around it.
  SQLRETURN fetch() {
    std::string before = snapshot();
    SQLRETURN rc = ::SQLFetch(handle);
    EXPECT_EQ(before, snapshot()) << "the application's bindings changed across SQLFetch";
    return rc;
  }
  std::vector<Diag> diags() { return statementDiags(handle); }
  static std::string show(const std::vector<Diag>& ds) {
    std::string out;
    for (const Diag& d : ds)
      out += std::string(d.state.begin(), d.state.end()) + " row " + std::to_string(d.row) + " col " +
             std::to_string(d.column) + "; ";
    return out;
  }

  SQLHANDLE env = nullptr, dbc = nullptr, handle = nullptr;
  HstmtTable* stmt = nullptr;
  SQLLEN offset = 0;
  SQLULEN rowsFetched = 0;
  SQLUSMALLINT status[16];
};

// ---- fetch cases, each in each layout ----

// What one row of a case delivers: the value's bytes and length, or the
// SQLSTATE of its message (error or warning as the rowset's size makes it).
struct RowOutcome {
  std::string bytes;  // expected value bytes (empty with a message that delivers nothing)
  SQLLEN length;
  const wchar_t* state;  // null: no message for the row
  bool alwaysError;      // the message is an error even among several rows
};

struct FetchCase {
  const char* name;
  Column column;
  bool fz;
  Binding binding;
  std::vector<const wchar_t*> cells;  // one per row
  std::function<RowOutcome(size_t row)> outcome;
};

std::string bytesOf(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }
std::string timestampBytes(SQLSMALLINT y, SQLUSMALLINT mo, SQLUSMALLINT d, SQLUSMALLINT h, SQLUSMALLINT mi,
                           SQLUSMALLINT s, SQLUINTEGER f) {
  SQL_TIMESTAMP_STRUCT v{y, mo, d, h, mi, s, f};
  return bytesOf(&v, sizeof v);
}

std::vector<FetchCase> fetchCases() {
  std::vector<FetchCase> cases;
  cases.push_back({"time(7) as TIMESTAMP", kTime7, false, {SQL_C_TYPE_TIMESTAMP, 16},
                   {L"13:45:10.1234567", L"00:00:01", L"23:59:59.5"}, [](size_t r) {
                     const std::string v[3] = {timestampBytes(0, 0, 0, 13, 45, 10, 123456700),
                                               timestampBytes(0, 0, 0, 0, 0, 1, 0),
                                               timestampBytes(0, 0, 0, 23, 59, 59, 500000000)};
                     return RowOutcome{v[r], 16, nullptr, false};
                   }});
  cases.push_back({"date as TIME", kDate, false, {SQL_C_TYPE_TIME, 6}, {L"2024-02-29", L"2024-03-01", L"1999-12-31"},
                   [](size_t) { return RowOutcome{"", 0, L"07006", true}; }});
  cases.push_back({"datetime2 as BINARY 16", kDatetime2_7, false, {SQL_C_BINARY, 16},
                   {L"2010-05-06 07:08:09.1234567", L"2011-01-02 03:04:05.0000000", L"2012-12-31 23:59:59.9999999"},
                   [](size_t r) {
                     const std::string v[3] = {timestampBytes(2010, 5, 6, 7, 8, 9, 123456700),
                                               timestampBytes(2011, 1, 2, 3, 4, 5, 0),
                                               timestampBytes(2012, 12, 31, 23, 59, 59, 999999900)};
                     return RowOutcome{v[r], 16, nullptr, false};
                   }});
  cases.push_back({"datetime2 as BINARY 10", kDatetime2_7, false, {SQL_C_BINARY, 10},
                   {L"2010-05-06 07:08:09.1234567", L"2011-01-02 03:04:05.0000000", L"2012-12-31 23:59:59.9999999"},
                   [](size_t r) {
                     const std::string v[3] = {timestampBytes(2010, 5, 6, 7, 8, 9, 123456700),
                                               timestampBytes(2011, 1, 2, 3, 4, 5, 0),
                                               timestampBytes(2012, 12, 31, 23, 59, 59, 999999900)};
                     return RowOutcome{v[r].substr(0, 10), 16, L"22003", false};
                   }});
  cases.push_back({"datetimeoffset as TIMESTAMP (FetchTSWTZasTimestamp)", kOffset7, true, {SQL_C_TYPE_TIMESTAMP, 16},
                   {L"2010-05-06 07:08:09.1234567 +02:00", L"2011-01-02 03:04:05.0000000 -05:30",
                    L"2012-12-31 23:59:59.9999999 +00:00"},
                   [](size_t r) {
                     const std::string v[3] = {timestampBytes(2010, 5, 6, 7, 8, 9, 123456700),
                                               timestampBytes(2011, 1, 2, 3, 4, 5, 0),
                                               timestampBytes(2012, 12, 31, 23, 59, 59, 999999900)};
                     return RowOutcome{v[r], 16, nullptr, false};
                   }});
  cases.push_back({"time(7) null among values, no length", kTime7, false, {SQL_C_TYPE_TIMESTAMP, 16, false},
                   {L"01:02:03", nullptr, L"04:05:06"}, [](size_t r) {
                     if (r == 1) return RowOutcome{"", 0, L"22002", false};
                     return RowOutcome{r == 0 ? timestampBytes(0, 0, 0, 1, 2, 3, 0) : timestampBytes(0, 0, 0, 4, 5, 6, 0),
                                       0, nullptr, false};
                   }});
  cases.push_back({"time(7) null with a length", kTime7, false, {SQL_C_TYPE_TIMESTAMP, 16},
                   {nullptr, L"01:02:03", nullptr}, [](size_t r) {
                     if (r == 1) return RowOutcome{timestampBytes(0, 0, 0, 1, 2, 3, 0), 16, nullptr, false};
                     return RowOutcome{"", SQL_NULL_DATA, nullptr, false};
                   }});
  return cases;
}

TEST_F(MapperFetch, EachCaseInEachLayoutConvertsAndRestoresTheBindings) {
  for (const FetchCase& c : fetchCases()) {
    for (const Layout& layout : kLayouts) {
      SCOPED_TRACE(std::string(c.name) + ", " + layout.name);
      TearDown();
      SetUp();
      options().fetchTSWTZasTimestamp = c.fz;
      open({c.column}, [&] {
        std::vector<std::vector<const wchar_t*>> rows;
        for (const wchar_t* cell : c.cells) rows.push_back({cell});
        return rows;
      }());
      std::vector<Binding> bindings{c.binding};
      AppRows app(layout, bindings);
      bindAll(layout, bindings, app);
      size_t total = c.cells.size();
      for (size_t first = 0; first < total; first += layout.rows) {
        size_t count = std::min<size_t>(layout.rows, total - first);
        SCOPED_TRACE("rows from " + std::to_string(first));
        app.refill();
        SQLRETURN rc = fetch();
        auto ds = diags();
        bool anyError = false, anyWarning = false;
        for (size_t r = 0; r < count; ++r) {
          RowOutcome o = c.outcome(first + r);
          if (!o.state) continue;
          bool error = o.alwaysError || count == 1;
          (error ? anyError : anyWarning) = true;
          bool found = false;
          for (const Diag& d : ds)
            found |= d.state == o.state && d.row == static_cast<SQLLEN>(r + 1) && d.column == 1;
          EXPECT_TRUE(found) << "row " << r << ": " << show(ds);
        }
        EXPECT_EQ(anyError ? SQL_ERROR : anyWarning ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS, rc) << show(ds);
        if (layout.rowsFetchedPtr) {
          EXPECT_EQ(count, rowsFetched);
        }
        for (size_t r = 0; r < count; ++r) {
          RowOutcome o = c.outcome(first + r);
          SCOPED_TRACE("row " + std::to_string(r));
          if (!o.bytes.empty()) {
            EXPECT_EQ(o.bytes, bytesOf(app.value(0, r), o.bytes.size()));
          }
          if (o.bytes.empty() && o.state) {
            // Nothing delivered: the buffer keeps its filler.
            EXPECT_EQ(std::string(static_cast<size_t>(c.binding.bufferLength), '\xAB'),
                      bytesOf(app.value(0, r), static_cast<size_t>(c.binding.bufferLength)));
          }
          if (c.binding.length && (o.bytes.size() || o.length == SQL_NULL_DATA)) {
            EXPECT_EQ(o.length, app.length(0, r));
          }
        }
      }
      EXPECT_EQ(SQL_NO_DATA, fetch());
    }
  }
}

TEST_F(MapperFetch, DatetimeAsDateIsNotReboundAndThePlatformAnswers) {
  open({kDatetime2_3}, {{L"2010-05-06 07:08:09.123"}});
  SQL_DATE_STRUCT date{};
  SQLLEN length = 0;
  ASSERT_EQ(SQL_SUCCESS, ::SQLBindCol(handle, 1, SQL_C_TYPE_DATE, &date, sizeof date, &length));
  int setBefore = standin.callCount("SQLSetDescFieldW");
  SQLRETURN rc = fetch();
  EXPECT_TRUE(succeeded(rc));
  EXPECT_EQ(setBefore, standin.callCount("SQLSetDescFieldW"));
  EXPECT_EQ(2010, date.year);
  EXPECT_EQ(5, date.month);
  EXPECT_EQ(6, date.day);
  EXPECT_EQ(6, length);
  // The platform's own record of the dropped time, if it gives one, is what
  // the application reads.
  if (rc == SQL_SUCCESS_WITH_INFO) {
    auto ds = diags();
    ASSERT_FALSE(ds.empty());
    EXPECT_EQ(L"01S07", ds[0].state);
  }
}

// A rowset of 10 rows with one null and no length buffer: a warning for
// that row, the other nine converted.
TEST_F(MapperFetch, RowsetWithOneNullWithoutIndicatorWarnsForThatRow) {
  std::vector<std::vector<const wchar_t*>> rows;
  const wchar_t* times[10] = {L"00:00:01", L"01:00:02", L"02:00:03", L"03:00:04", nullptr,
                              L"05:00:06", L"06:00:07", L"07:00:08", L"08:00:09", L"09:00:10.25"};
  for (const wchar_t* t : times) rows.push_back({t});
  open({kTime7}, rows);
  SQL_TIMESTAMP_STRUCT ts[10];
  std::memset(ts, 0xAB, sizeof ts);
  SQLULEN fetched = 0;
  ASSERT_EQ(SQL_SUCCESS, ::SQLSetStmtAttrW(handle, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(10), 0));
  ASSERT_EQ(SQL_SUCCESS, ::SQLSetStmtAttrW(handle, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0));
  ASSERT_EQ(SQL_SUCCESS, ::SQLBindCol(handle, 1, SQL_C_TYPE_TIMESTAMP, ts, sizeof ts[0], nullptr));
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, fetch());
  EXPECT_EQ(10u, fetched);
  auto ds = diags();
  ASSERT_EQ(1u, ds.size()) << show(ds);
  EXPECT_EQ(L"22002", ds[0].state);
  EXPECT_EQ(5, ds[0].row);
  EXPECT_EQ(1, ds[0].column);
  for (int r = 0; r < 10; ++r) {
    if (r == 4) {
      EXPECT_EQ(std::string(16, '\xAB'), bytesOf(&ts[r], 16));
      continue;
    }
    EXPECT_EQ(r, ts[r].hour) << r;
    EXPECT_EQ(r + 1, ts[r].second) << r;
    EXPECT_EQ(0, ts[r].year) << r;
  }
  EXPECT_EQ(250000000u, ts[9].fraction);
}

// A row too narrow for the fetched text fails before the platform fetches:
// the cursor stays where it was.
TEST_F(MapperFetch, RowSizeTooSmallFailsWithoutMovingTheCursor) {
  options().fetchTSWTZasTimestamp = 1;
  open({kOffset7}, {{L"2010-05-06 07:08:09.1234567 +02:00"}, {L"2011-01-02 03:04:05.0000000 +00:00"}});
  unsigned char rows[2][20];
  std::memset(rows, 0xAB, sizeof rows);
  ASSERT_EQ(SQL_SUCCESS, ::SQLSetStmtAttrW(handle, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(2), 0));
  ASSERT_EQ(SQL_SUCCESS, ::SQLSetStmtAttrW(handle, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(20), 0));
  ASSERT_EQ(SQL_SUCCESS, ::SQLBindCol(handle, 1, SQL_C_TYPE_TIMESTAMP, rows[0], 16, nullptr));
  int fetches = standin.callCount("SQLFetch");
  EXPECT_EQ(SQL_ERROR, fetch());
  EXPECT_EQ(fetches, standin.callCount("SQLFetch"));
  auto ds = diags();
  ASSERT_EQ(1u, ds.size()) << show(ds);
  EXPECT_EQ(L"HY000", ds[0].state);
  EXPECT_NE(std::wstring::npos, ds[0].text.find(L"Row size binding too small")) << ds[0].text.c_str();
  // With room for the text the same rows come, from the first.
  struct Row {
    SQL_TIMESTAMP_STRUCT value;
    SQLLEN length;
    char room[24];
  } wide[2];
  ASSERT_EQ(SQL_SUCCESS, ::SQLSetStmtAttrW(handle, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(sizeof(Row)), 0));
  ASSERT_EQ(SQL_SUCCESS, ::SQLBindCol(handle, 1, SQL_C_TYPE_TIMESTAMP, &wide[0].value, 16, &wide[0].length));
  EXPECT_EQ(SQL_SUCCESS, fetch());
  EXPECT_EQ(2010, wide[0].value.year);
  EXPECT_EQ(2011, wide[1].value.year);
  EXPECT_EQ(16, wide[1].length);
}

// Two datetimeoffset texts of 35 bytes do not fit tight rows of two
// timestamps: each column gets its own buffer; with room they share one.
TEST_F(MapperFetch, TightRowsUseOwnBuffersRoomyRowsShareOne) {
  options().fetchTSWTZasTimestamp = 1;
  for (SQLULEN pad : {SQLULEN{0}, SQLULEN{64}}) {
    SCOPED_TRACE("pad " + std::to_string(pad));
    TearDown();
    SetUp();
    options().fetchTSWTZasTimestamp = 1;
    Column second = kOffset7;
    second.name = L"o8";
    open({kOffset7, second}, {{L"2010-05-06 07:08:09.1 +02:00", L"2001-02-03 04:05:06.7 +00:00"},
                              {L"2011-05-06 07:08:09.2 +02:00", L"2002-02-03 04:05:06.8 +00:00"}});
    Layout layout{"", 2, true, pad, 0, true, false};
    std::vector<Binding> bindings{{SQL_C_TYPE_TIMESTAMP, 16}, {SQL_C_TYPE_TIMESTAMP, 16}};
    AppRows app(layout, bindings);
    bindAll(layout, bindings, app);
    EXPECT_EQ(SQL_SUCCESS, fetch()) << show(diags());
    EXPECT_EQ(2u, rowsFetched);
    EXPECT_EQ(2011, timestamp(app.value(0, 1)).year);
    EXPECT_EQ(800000000u, timestamp(app.value(1, 1)).fraction);
    EXPECT_EQ(16, app.length(1, 0));
    ASSERT_GE(stmt->savedColumnCount, 2);
    if (pad == 0) {
      EXPECT_NE(nullptr, stmt->savedColumns[0].buffer);
      EXPECT_NE(nullptr, stmt->savedColumns[1].buffer);
    } else {
      EXPECT_NE(nullptr, stmt->rowBuffer);
      EXPECT_EQ(nullptr, stmt->savedColumns[0].buffer);
    }
  }
}

// A failing ARD call: the descriptor's records reach the application, the
// platform does not fetch, and the bindings are as they were, also when the
// call fails halfway through the rebinding.
TEST_F(MapperFetch, FailingDescriptorCallFailsTheFetchBeforeThePlatform) {
  open({kTime7, kDatetime2_7}, {{L"13:45:10", L"2010-05-06 07:08:09"}, {L"14:45:10", L"2011-05-06 07:08:09"},
                                {L"15:45:10", L"2012-05-06 07:08:09"}});
  SQL_TIMESTAMP_STRUCT ts{};
  unsigned char bytes[16];
  SQLLEN length = 0, length2 = 0;
  ASSERT_EQ(SQL_SUCCESS, ::SQLBindCol(handle, 1, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &length));
  ASSERT_EQ(SQL_SUCCESS, ::SQLBindCol(handle, 2, SQL_C_BINARY, bytes, sizeof bytes, &length2));
  HMODULE m = RealDriverEntryTable.module;
  StandinSetNextResult setNext = nullptr;
  StandinQueueDiag queueDiag = nullptr;
  bindControl(m, &setNext, "standinSetNextResult");
  bindControl(m, &queueDiag, "standinQueueDiag");
  ASSERT_TRUE(setNext && queueDiag);
  SQLHDESC ard = nullptr;
  ASSERT_EQ(SQL_SUCCESS, REAL(SQLGetStmtAttrW)(stmt->real, SQL_ATTR_APP_ROW_DESC, &ard, SQL_IS_POINTER, nullptr));
  // The first descriptor call fails with a record of its own.
  setNext("SQLGetDescFieldW", SQL_ERROR);
  queueDiag(ard, L"HY000", 77, L"descriptor refused");
  int fetches = standin.callCount("SQLFetch");
  EXPECT_EQ(SQL_ERROR, fetch());
  EXPECT_EQ(fetches, standin.callCount("SQLFetch"));
  auto ds = diags();
  bool found = false;
  for (const Diag& d : ds) found |= d.text.find(L"descriptor refused") != std::wstring::npos;
  EXPECT_TRUE(found) << show(ds);
  // A set call fails after the rebinding began: everything is put back.
  setNext("SQLSetDescFieldW", SQL_ERROR);
  EXPECT_EQ(SQL_ERROR, fetch());
  EXPECT_EQ(fetches, standin.callCount("SQLFetch"));
  // The next fetch delivers the first row.
  EXPECT_EQ(SQL_SUCCESS, fetch());
  EXPECT_EQ(13, ts.hour);
  EXPECT_EQ(16, length);
  EXPECT_EQ(timestampBytes(2010, 5, 6, 7, 8, 9, 0), bytesOf(bytes, 16));
  EXPECT_EQ(SQL_SUCCESS, fetch());
  EXPECT_EQ(14, ts.hour);
}

// SQLFetchScroll and SQLExtendedFetch take the same path.
TEST_F(MapperFetch, FetchScrollAndExtendedFetchConvertToo) {
  open({kTime7}, {{L"01:02:03"}, {L"04:05:06.5"}, {L"07:08:09"}});
  SQL_TIMESTAMP_STRUCT ts{};
  SQLLEN length = 0;
  ASSERT_EQ(SQL_SUCCESS, ::SQLBindCol(handle, 1, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &length));
  std::string before = snapshot();
  EXPECT_EQ(SQL_SUCCESS, ::SQLFetchScroll(handle, SQL_FETCH_NEXT, 0));
  EXPECT_EQ(before, snapshot());
  EXPECT_EQ(3, ts.second);
  SQLULEN rows = 0;
  SQLUSMALLINT rowStatus[1] = {};
  EXPECT_EQ(SQL_SUCCESS, ::SQLExtendedFetch(handle, SQL_FETCH_NEXT, 0, &rows, rowStatus));
  EXPECT_EQ(before, snapshot());
  EXPECT_EQ(1u, rows);
  EXPECT_EQ(6, ts.second);
  EXPECT_EQ(500000000u, ts.fraction);
  EXPECT_EQ(SQL_SUCCESS, ::SQLExtendedFetch(handle, SQL_FETCH_NEXT, 0, nullptr, nullptr));
  EXPECT_EQ(before, snapshot());
  EXPECT_EQ(9, ts.second);
  EXPECT_EQ(16, length);
}

// ---- SQLGetData ----

// Each value is read once: a second SQLGetData of a column is the
// platform's own business.
TEST_F(MapperFetch, GetDataTextPathStructurePathShortBufferAndNull) {
  open({kTime7, kDatetime2_7},
       {{L"13:45:10.1234567", L"2010-05-06 07:08:09.5"}, {L"01:02:03", L"2010-05-06 07:08:09.5"}, {nullptr, nullptr}});
  ASSERT_EQ(SQL_SUCCESS, fetch());
  // The text path: the time's text read into a timestamp.
  SQL_TIMESTAMP_STRUCT ts{};
  SQLLEN length = 0;
  EXPECT_EQ(SQL_SUCCESS, ::SQLGetData(handle, 1, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &length));
  EXPECT_EQ(13, ts.hour);
  EXPECT_EQ(123456700u, ts.fraction);
  EXPECT_EQ(16, length);
  // The structure path: a binary buffer of a timestamp's size gets it.
  unsigned char bytes[16];
  EXPECT_EQ(SQL_SUCCESS, ::SQLGetData(handle, 2, SQL_C_BINARY, bytes, sizeof bytes, &length));
  EXPECT_EQ(16, length);
  EXPECT_EQ(timestampBytes(2010, 5, 6, 7, 8, 9, 500000000), bytesOf(bytes, 16));

  ASSERT_EQ(SQL_SUCCESS, fetch());
  // A date asked of the time column.
  SQL_DATE_STRUCT date{};
  EXPECT_EQ(SQL_ERROR, ::SQLGetData(handle, 1, SQL_C_TYPE_DATE, &date, sizeof date, &length));
  auto ds = diags();
  ASSERT_EQ(1u, ds.size()) << show(ds);
  EXPECT_EQ(L"07006", ds[0].state);
  EXPECT_EQ(1, ds[0].column);
  // A short binary buffer: its bytes, the full length, 22003.
  unsigned char shortBuffer[12];
  std::memset(shortBuffer, 0xAB, sizeof shortBuffer);
  EXPECT_EQ(SQL_ERROR, ::SQLGetData(handle, 2, SQL_C_BINARY, shortBuffer, 10, &length));
  EXPECT_EQ(16, length);
  EXPECT_EQ(timestampBytes(2010, 5, 6, 7, 8, 9, 500000000).substr(0, 10), bytesOf(shortBuffer, 10));
  EXPECT_EQ(0xAB, shortBuffer[10]);
  ds = diags();
  ASSERT_EQ(1u, ds.size()) << show(ds);
  EXPECT_EQ(L"22003", ds[0].state);
  EXPECT_EQ(1, ds[0].row);
  EXPECT_EQ(2, ds[0].column);

  // Nulls: into the length, or without one an error.
  ASSERT_EQ(SQL_SUCCESS, fetch());
  EXPECT_EQ(SQL_SUCCESS, ::SQLGetData(handle, 2, SQL_C_BINARY, bytes, sizeof bytes, &length));
  EXPECT_EQ(SQL_NULL_DATA, length);
  EXPECT_EQ(SQL_ERROR, ::SQLGetData(handle, 1, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, nullptr));
  ds = diags();
  ASSERT_EQ(1u, ds.size()) << show(ds);
  EXPECT_EQ(L"22003", ds[0].state);
}

// ---- PadVarbinary ----

TEST_F(MapperFetch, PadVarbinaryThroughFetchAndGetData) {
  options().padVarbinary = 1;
  open({kVarbinary4}, {{L"0102"}, {nullptr}, {L"0102"}, {L"0102"}, {L"0102"}, {L"0102"}, {L"0102"}});
  char text[20];
  SQLLEN length = 0;
  ASSERT_EQ(SQL_SUCCESS, ::SQLBindCol(handle, 1, SQL_C_CHAR, text, sizeof text, &length));
  std::string before = snapshot();
  EXPECT_EQ(SQL_SUCCESS, ::SQLFetch(handle));
  EXPECT_EQ(before, snapshot());
  EXPECT_STREQ("01020000", text);
  EXPECT_EQ(8, length);
  // Null stays null.
  EXPECT_EQ(SQL_SUCCESS, ::SQLFetch(handle));
  EXPECT_EQ(SQL_NULL_DATA, length);
  // Binary into 10 bytes: zeros up to the column size.
  unsigned char bytes[10];
  std::memset(bytes, 0xAB, sizeof bytes);
  ASSERT_EQ(SQL_SUCCESS, ::SQLBindCol(handle, 1, SQL_C_BINARY, bytes, sizeof bytes, &length));
  EXPECT_EQ(SQL_SUCCESS, ::SQLFetch(handle));
  EXPECT_EQ(4, length);
  EXPECT_EQ(std::string("\1\2\0\0", 4), bytesOf(bytes, 4));
  EXPECT_EQ(0xAB, bytes[4]);

  // The same through SQLGetData.
  ASSERT_EQ(SQL_SUCCESS, ::SQLFreeStmt(handle, SQL_UNBIND));
  ASSERT_EQ(SQL_SUCCESS, ::SQLFetch(handle));
  std::memset(bytes, 0xAB, sizeof bytes);
  EXPECT_EQ(SQL_SUCCESS, ::SQLGetData(handle, 1, SQL_C_BINARY, bytes, sizeof bytes, &length));
  EXPECT_EQ(4, length);
  EXPECT_EQ(std::string("\1\2\0\0", 4), bytesOf(bytes, 4));
  EXPECT_EQ(0xAB, bytes[4]);
  // Wide hex text.
  ASSERT_EQ(SQL_SUCCESS, ::SQLFetch(handle));
  SQLWCHAR wide[12];
  EXPECT_EQ(SQL_SUCCESS, ::SQLGetData(handle, 1, SQL_C_WCHAR, wide, sizeof wide, &length));
  EXPECT_EQ(16, length);
  EXPECT_EQ(std::wstring(L"01020000"), reinterpret_cast<const wchar_t*>(wide));
  // A cut value is left as the platform cut it.
  ASSERT_EQ(SQL_SUCCESS, ::SQLFetch(handle));
  char small[3];
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, ::SQLGetData(handle, 1, SQL_C_CHAR, small, sizeof small, &length));
  EXPECT_STREQ("01", small);
  EXPECT_EQ(4, length);
  // Off: the platform's value as it is.
  options().padVarbinary = 0;
  ASSERT_EQ(SQL_SUCCESS, ::SQLFetch(handle));
  EXPECT_EQ(SQL_SUCCESS, ::SQLGetData(handle, 1, SQL_C_BINARY, bytes, sizeof bytes, &length));
  EXPECT_EQ(2, length);
}

}  // namespace
