// The date/time parameter rewrite from inside: the mapper's objects are
// linked into this program, SQLBindParameter is the mapper's export, and
// the steps the execute path takes around the platform's execution are
// called directly on the statement wrapper. The stand-in SQLSRV32.DLL (from
// the system directory) logs every parameter row it receives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "standin/standin_api.h"
#include "statement_diags.h"
#include "windows/lib/win_layer.h"
#include "windows/mapper/mapper.h"
#include "windows/mapper/rewrite/date_time_params.h"

namespace {

struct Control {
  StandinReset reset;
  StandinSetNextResult setNextResult;
  StandinQueueDiag queueDiag;
  StandinCallCount callCount;
  StandinLastCall lastCall;
  StandinScriptParam scriptParam;
  StandinScriptOutput scriptOutput;
  StandinParamRows paramRows;
};
// Null pointers until SetUpTestSuite has filled them; shared by all the tests.
Control standin;

// F is deduced from the field, so each export gets the signature its field declares and the name
// string is the only link between them. The step through void* turns the generic FARPROC into an
// unrelated function pointer type. An export that is not found leaves the field null.
template <typename F>
void bindControl(HMODULE m, F* field, const char* name) {
  *field = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

using Diag = StatementDiag;

// Gives each test one environment, connection and statement, plus helpers that run the parameter
// steps and read back what the driver saw. Tests reach into the wrapper through stmt and use
// handle for calls to the exported functions.
class MapperParams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Mapped for its resources alone; with these flags no code of the DLL runs.
    ResourceModule = LoadLibraryExW(L"marl27R.DLL", nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, ResourceModule);
    ASSERT_EQ(1, loadRealDriver());
    // Valid only after loadRealDriver. Loading a module separately could give the tests another
    // copy with its own log and scripts.
    HMODULE m = RealDriverEntryTable.module;
    bindControl(m, &standin.reset, "standinReset");
    bindControl(m, &standin.setNextResult, "standinSetNextResult");
    bindControl(m, &standin.queueDiag, "standinQueueDiag");
    bindControl(m, &standin.callCount, "standinCallCount");
    bindControl(m, &standin.lastCall, "standinLastCall");
    bindControl(m, &standin.scriptParam, "standinScriptParam");
    bindControl(m, &standin.scriptOutput, "standinScriptOutput");
    bindControl(m, &standin.paramRows, "standinParamRows");
    ASSERT_NE(nullptr, standin.paramRows);
  }
  void SetUp() override {
    // Comes before the handle allocations, so nothing from the previous test is left, but the
    // allocations below are counted again. Tests that check call counts therefore compare against
    // a count they took themselves.
    standin.reset();
    ASSERT_EQ(SQL_SUCCESS, ::SQLAllocHandle(SQL_HANDLE_ENV, nullptr, &env));
    ASSERT_EQ(SQL_SUCCESS, ::SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc));
    ASSERT_EQ(SQL_SUCCESS, ::SQLAllocHandle(SQL_HANDLE_STMT, dbc, &handle));
    // The mapper's statement handle is the address of its wrapper, so the cast opens the wrapper's
    // fields. stmt is a second view of handle, not something to free, and stmt->real is the
    // driver's own statement.
    stmt = static_cast<HstmtTable*>(handle);
  }
  void TearDown() override {
    ::SQLFreeHandle(SQL_HANDLE_ENV, env);  // takes its connection and statement along
  }

  // What the execute path does around the platform's SQLExecute for a
  // prepared statement: discovery, conversion, execution, return of the
  // outputs. 1 when a parameter step failed (the platform did not execute).
  int execute(const wchar_t* text, int* warned = nullptr) {
    // Each run starts with an empty list, so a test can execute several times and still expect the
    // exact number of diagnostics of the last run.
    stmt->errors.clear();
    // Lives until the function returns, so it spans discovery, conversion and the return of
    // outputs.
    ListInstall install(&stmt->errors);
    EXPECT_EQ(SQL_SUCCESS, REAL(SQLPrepareW)(stmt->real, const_cast<SQLWCHAR*>(text), SQL_NTS));
    // The length is in characters, without the terminator. The cast relies on wchar_t having 16
    // bits, as it does on Windows. Bindings must already exist here, because discovery may bind
    // them again with another type.
    discoverParamTypes(stmt, reinterpret_cast<const ushort*>(text), static_cast<long long>(std::wcslen(text)), 0);
    // Leaves before the driver executes, and *warned is then not written.
    if (convertDateTimeParams(stmt) != 0) return 1;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns int.
    EXPECT_EQ(SQL_SUCCESS, REAL(SQLExecute)(stmt->real));
    int w = 0;
    int failed = returnOutputDateTimeParams(stmt, &w);
    if (warned) *warned = w;
    return failed;
  }
  // Asks for at most 64 rows and shrinks the vector to the number reported. Rows come parameter by
  // parameter: with 2 parameters and 2 rows, entries 0 and 1 belong to parameter 1, entries 2 and
  // 3 to parameter 2.
  std::vector<StandinParamRow> rows() {
    std::vector<StandinParamRow> out(64);
    out.resize(static_cast<size_t>(standin.paramRows(out.data(), 64)));
    return out;
  }
  // Takes the length from the row instead of looking for a terminator; a negative length stands
  // for null.
  static std::string value(const StandinParamRow& r) {
    return r.length < 0 ? std::string("<null>") : std::string(reinterpret_cast<const char*>(r.value), r.length);
  }
  std::vector<Diag> diags() { return statementDiags(handle); }
  // Slots are indexed by the 1-based parameter number itself, so count must be greater than n.
  // Null means either that the table does not reach that far or that the parameter has no record.
  // The record belongs to the statement, and a later bind may free it.
  ParamBinding* binding(ulong n) {
    return n < stmt->params.count ? static_cast<ParamBinding*>(static_cast<void*>(stmt->params.slots[n])) : nullptr;
  }
  // The logged arguments leave out the statement handle. For SQLBindParameter, args[0] is the
  // parameter number, [1] the direction, [2] the C type, [3] the SQL type, [4] the size, [6] the
  // value address and [7] the buffer length.
  StandinCall last(const char* function) {
    StandinCall c{};
    standin.lastCall(function, &c);
    return c;
  }
  // Calls the mapper's export, not the driver, with the decimal digits fixed at 0.
  SQLRETURN bind(SQLUSMALLINT n, SQLSMALLINT io, SQLSMALLINT cType, SQLSMALLINT sqlType, SQLULEN size, void* value,
                 SQLLEN length, SQLLEN* ind) {
    return ::SQLBindParameter(handle, n, io, cType, sqlType, size, 0, value, length, ind);
  }

  SQLHANDLE env = nullptr, dbc = nullptr, handle = nullptr;
  HstmtTable* stmt = nullptr;
};

// Covers three routes for inputs: a date as text, a time for a timestamp target as text, and a
// time for the time type with the application's own structure.
TEST_F(MapperParams, DateAndTimeTravelAsTextTimeTypeAsTimestamp) {
  SQL_DATE_STRUCT date{2010, 5, 6};
  SQL_TIME_STRUCT toTimeTarget{7, 8, 9}, asTime{10, 11, 12};
  SQLLEN dateInd = sizeof date, timeInd = sizeof toTimeTarget, asTimeInd = sizeof asTime;
  ASSERT_EQ(SQL_SUCCESS, bind(1, SQL_PARAM_INPUT, SQL_C_TYPE_DATE, SQL_TYPE_DATE, 10, &date, 0, &dateInd));
  // Text on the platform statement: SQL_C_CHAR into SQL_VARCHAR(34), 35 bytes.
  StandinCall c = last("SQLBindParameter");
  EXPECT_EQ(1, c.args[0]);
  EXPECT_EQ(SQL_C_CHAR, c.args[2]);
  EXPECT_EQ(SQL_VARCHAR, c.args[3]);
  EXPECT_EQ(34, c.args[4]);
  // 34 characters plus the terminator; this 35 is also the distance between texts when there are
  // several rows.
  EXPECT_EQ(35, c.args[7]);
  ASSERT_EQ(SQL_SUCCESS, bind(2, SQL_PARAM_INPUT, SQL_C_TYPE_TIME, SQL_TYPE_TIMESTAMP, 27, &toTimeTarget, 0, &timeInd));
  ASSERT_EQ(SQL_SUCCESS, bind(3, SQL_PARAM_INPUT, SQL_C_TYPE_TIME, SQL_TYPE_TIME, 8, &asTime, 0, &asTimeInd));
  // The time type goes on with the application's buffers as a timestamp.
  c = last("SQLBindParameter");
  EXPECT_EQ(SQL_C_TYPE_TIME, c.args[2]);
  EXPECT_EQ(SQL_TYPE_TIMESTAMP, c.args[3]);
  EXPECT_EQ(reinterpret_cast<long long>(&asTime), c.args[6]);

  const wchar_t* sql = L"insert into t (d, t, t2) values (?, ?, ?)";
  // Makes the driver describe the targets as character types, which is what keeps parameters 1 and
  // 2 on the text route. A timestamp description would move them, as
  // DiscoveryRebindsForDatetimeAndForOutputTimes shows.
  standin.scriptParam(sql, 1, SQL_WVARCHAR, 10, 0);
  standin.scriptParam(sql, 2, SQL_WVARCHAR, 16, 0);
  standin.scriptParam(sql, 3, SQL_WVARCHAR, 16, 0);
  ASSERT_EQ(0, execute(sql));
  auto got = rows();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(SQL_C_CHAR, got[0].cType);
  // The date gets a midnight time although the target is described with 10 characters. The
  // indicator below counts the whole text: 10 for the date, 1 blank, 8 for the time.
  EXPECT_EQ("2010-05-06 00:00:00", value(got[0]));
  EXPECT_EQ(19, got[0].indicator);
  // A time structure has no date part, and none is made up for the timestamp target.
  EXPECT_EQ("07:08:09", value(got[1]));
  EXPECT_EQ(8, got[1].indicator);
  // An input parameter of the time type stays as it was bound.
  EXPECT_EQ(SQL_C_TYPE_TIME, got[2].cType);
  EXPECT_EQ(SQL_TYPE_TIMESTAMP, got[2].sqlType);
  EXPECT_EQ(static_cast<void*>(&asTime), got[2].valueAddress);
  // kind holds the SQL type in use for the parameter: 93 is SQL_TYPE_TIMESTAMP, 12 is SQL_VARCHAR.
  EXPECT_EQ(93, binding(3)->kind);
}

// Column-wise binding is the default, so only the row count is set. The null in the middle shows
// that a null row still takes up its place in the buffer.
TEST_F(MapperParams, ThreeRowsColumnWiseShareOneOwnBuffer) {
  SQL_DATE_STRUCT dates[3] = {{2010, 1, 2}, {2011, 3, 4}, {2012, 5, 6}};
  SQLLEN inds[3] = {6, SQL_NULL_DATA, 6};
  ASSERT_EQ(SQL_SUCCESS, ::SQLSetStmtAttrW(handle, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(3), 0));
  ASSERT_EQ(SQL_SUCCESS, bind(1, SQL_PARAM_INPUT, SQL_C_TYPE_DATE, SQL_TYPE_DATE, 10, dates, 0, inds));
  standin.scriptParam(L"insert into t values (?)", 1, SQL_WVARCHAR, 10, 0);
  ASSERT_EQ(0, execute(L"insert into t values (?)"));
  auto got = rows();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ("2010-01-02 00:00:00", value(got[0]));
  EXPECT_EQ(SQL_NULL_DATA, got[1].indicator);
  EXPECT_EQ("2012-05-06 00:00:00", value(got[2]));
  // One buffer of 3 lengths (SQLLEN) and then 3 texts of 35 bytes.
  ParamBinding* p = binding(1);
  ASSERT_NE(nullptr, p);
  // With an 8-byte SQLLEN this is 24 + 105 = 129 bytes. The lengths come first, so they stay
  // aligned although 35 is an odd step.
  EXPECT_EQ(3u * sizeof(SQLLEN) + 3u * 35u, p->capacity);
  auto* base = static_cast<char*>(p->buffer);
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(base + r * sizeof(SQLLEN), got[r].indicatorAddress) << r;
    // For r = 2 and an 8-byte SQLLEN the text starts at 24 + 70 = 94 and ends exactly at the
    // capacity of 129.
    EXPECT_EQ(base + 3 * sizeof(SQLLEN) + r * 35, got[r].valueAddress) << r;
  }
}

TEST_F(MapperParams, RowWiseWithABindOffsetReadsTheOffsetRows) {
  struct Row {
    SQL_DATE_STRUCT date;
    SQLLEN dateInd;
    SQL_TIMESTAMP_STRUCT stamp;
    SQLLEN stampInd;
    // Widens the row to 80 bytes on 64-bit, where two texts of 35 bytes need 70; without it the
    // row would have only 40.
    char pad[40];
  } data[3] = {};
  data[1] = {{2001, 2, 3}, 6, {2004, 5, 6, 7, 8, 9, 0}, 16, {}};
  data[2] = {{2002, 3, 4}, 6, {2005, 6, 7, 8, 9, 10, 500000000}, 16, {}};
  // Counts for values and indicators alike. data[0] stays zero, so reading without the offset
  // would show up as wrong dates.
  SQLLEN offset = sizeof(Row);  // the rows start at data[1]
  ASSERT_EQ(SQL_SUCCESS, ::SQLSetStmtAttrW(handle, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(2), 0));
  ASSERT_EQ(SQL_SUCCESS,
            ::SQLSetStmtAttrW(handle, SQL_ATTR_PARAM_BIND_TYPE, reinterpret_cast<SQLPOINTER>(sizeof(Row)), 0));
  ASSERT_EQ(SQL_SUCCESS, ::SQLSetStmtAttrW(handle, SQL_ATTR_PARAM_BIND_OFFSET_PTR, &offset, 0));
  // Bound to data[0], not to the rows in use; the offset is applied when the values are read at
  // execution.
  ASSERT_EQ(SQL_SUCCESS, bind(1, SQL_PARAM_INPUT, SQL_C_TYPE_DATE, SQL_TYPE_DATE, 10, &data[0].date, 0, &data[0].dateInd));
  ASSERT_EQ(SQL_SUCCESS, bind(2, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 27, &data[0].stamp, 0,
                              &data[0].stampInd));
  standin.scriptParam(L"insert into t values (?, ?)", 1, SQL_WVARCHAR, 10, 0);
  standin.scriptParam(L"insert into t values (?, ?)", 2, SQL_WVARCHAR, 27, 7);
  ASSERT_EQ(0, execute(L"insert into t values (?, ?)"));
  auto got = rows();
  ASSERT_EQ(4u, got.size());
  EXPECT_EQ("2001-02-03 00:00:00", value(got[0]));
  EXPECT_EQ("2002-03-04 00:00:00", value(got[1]));
  EXPECT_EQ("2004-05-06 07:08:09", value(got[2]));
  // The fraction is in nanoseconds: 500000000 becomes .5 with its trailing zeros dropped. A zero
  // fraction, as in the row before, gets no decimal point.
  EXPECT_EQ("2005-06-07 08:09:10.5", value(got[3]));
  // Both texts live in the statement's one buffer (the row holds them).
  auto* shared = static_cast<char*>(stmt->paramBuffer);
  for (const StandinParamRow& r : got) {
    EXPECT_GE(static_cast<char*>(r.valueAddress), shared);
    // The whole 35-byte slot must lie inside the buffer, not just its first byte.
    EXPECT_LE(static_cast<char*>(r.valueAddress) + 35, shared + stmt->paramBufferCapacity);
  }
}

// 34 is one byte less than a text slot. The row size is set and the parameter bound without
// complaint; the refusal comes at execution, when the conversion needs the room.
TEST_F(MapperParams, RowSizeBelowOneTextIsRefused) {
  SQL_DATE_STRUCT date{2010, 5, 6};
  ASSERT_EQ(SQL_SUCCESS, ::SQLSetStmtAttrW(handle, SQL_ATTR_PARAM_BIND_TYPE, reinterpret_cast<SQLPOINTER>(34), 0));
  ASSERT_EQ(SQL_SUCCESS, bind(1, SQL_PARAM_INPUT, SQL_C_TYPE_DATE, SQL_TYPE_DATE, 10, &date, 0, nullptr));
  standin.scriptParam(L"insert into t values (?)", 1, SQL_WVARCHAR, 10, 0);
  int executed = standin.callCount("SQLExecute");
  ASSERT_EQ(1, execute(L"insert into t values (?)"));
  // An unchanged count proves that the error stopped the run before the driver was reached.
  EXPECT_EQ(executed, standin.callCount("SQLExecute"));
  auto d = diags();
  ASSERT_EQ(1u, d.size());
  EXPECT_EQ(L"HY000", d[0].state);
  EXPECT_NE(std::wstring::npos, d[0].text.find(L"Row size binding too small"));
}

// In each case row 1 is valid and row 2 is wrong, so the diagnostic has to name row 2 rather than
// a default. All cases bind parameter 1 of the same statement again.
TEST_F(MapperParams, ValueErrorsNameTheirRowAndParameterAndTouchNothing) {
  struct Case {
    const char* name;
    SQLSMALLINT cType, sqlType;
    // Alone makes row 2 fail in the first two cases: -7 is none of SQL_NULL_DATA (-1), SQL_NTS
    // (-3) or SQL_IGNORE (-6), and 10 bytes are fewer than the 16 of a timestamp structure. In the
    // third case 16 is correct and the value itself is at fault.
    SQLLEN secondIndicator;
    const wchar_t* state;
    const wchar_t* text;
  } cases[] = {
      {"negative length", SQL_C_CHAR, SQL_TYPE_DATE, -7, L"HY000", L"Param length less than zero"},
      {"short binary", SQL_C_BINARY, SQL_TYPE_TIMESTAMP, 10, L"22003", L""},
      {"time of day for a date", SQL_C_TYPE_TIMESTAMP, SQL_TYPE_DATE, 16, L"22008", L""},
  };
  standin.scriptParam(L"insert into t values (?)", 1, SQL_WVARCHAR, 27, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second value carries 01:02:03, which a date target would lose, hence 22008; the first is
    // midnight and converts.
    SQL_TIMESTAMP_STRUCT values[2] = {{2010, 5, 6, 0, 0, 0, 0}, {2010, 5, 6, 1, 2, 3, 0}};
    if (c.cType == SQL_C_CHAR) {
      std::memset(values, 0, sizeof values);
      // 10 characters and the terminator, in the first 16 bytes. The bind below passes a buffer
      // length of 16, so row 2 starts at values[1].
      std::memcpy(values, "2010-05-06", 11);
    }
    SQL_TIMESTAMP_STRUCT before[2];
    std::memcpy(before, values, sizeof values);
    SQLLEN inds[2] = {c.cType == SQL_C_CHAR ? SQL_NTS : 16, c.secondIndicator};
    ASSERT_EQ(SQL_SUCCESS, ::SQLSetStmtAttrW(handle, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(2), 0));
    ASSERT_EQ(SQL_SUCCESS, bind(1, SQL_PARAM_INPUT, c.cType, c.sqlType, 27, values, 16, inds));
    ASSERT_EQ(1, execute(L"insert into t values (?)"));
    auto d = diags();
    ASSERT_EQ(1u, d.size());
    EXPECT_EQ(c.state, d[0].state);
    EXPECT_NE(std::wstring::npos, d[0].text.find(c.text));
    EXPECT_EQ(2, d[0].row);
    EXPECT_EQ(1, d[0].column);
    // The conversion may only read the application's buffers, also when it fails midway.
    EXPECT_EQ(0, std::memcmp(before, values, sizeof values));
  }
}

// One parameter per outcome: a full conversion, a text cut to the buffer, and a driver text that
// is no timestamp. The last two are warnings, so the run still returns 0.
TEST_F(MapperParams, OutputsComeBackAsStructuresAndCutText) {
  SQL_TIMESTAMP_STRUCT stamp{};
  SQL_TIMESTAMP_STRUCT untouched{1999, 1, 1, 1, 1, 1, 1};
  char text[10];
  SQLLEN stampInd = 0, textInd = 0, badInd = 0;
  ASSERT_EQ(SQL_SUCCESS, bind(1, SQL_PARAM_OUTPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 27, &stamp, 16, &stampInd));
  ASSERT_EQ(SQL_SUCCESS, bind(2, SQL_PARAM_OUTPUT, SQL_C_CHAR, SQL_TYPE_TIMESTAMP, 27, text, sizeof text, &textInd));
  SQL_TIMESTAMP_STRUCT bad = untouched;
  ASSERT_EQ(SQL_SUCCESS, bind(3, SQL_PARAM_OUTPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 27, &bad, 16, &badInd));
  const wchar_t* sql = L"{call p(?, ?, ?)}";
  for (int n = 1; n <= 3; ++n) standin.scriptParam(sql, n, SQL_WVARCHAR, 27, 7);
  standin.scriptOutput(1, 0, "2010-05-06 07:08:09.1234567");
  standin.scriptOutput(2, 0, "2010-05-06 07:08:09");
  standin.scriptOutput(3, 0, "bogus");
  int warned = 0;
  ASSERT_EQ(0, execute(sql, &warned));
  EXPECT_EQ(1, warned);
  // The platform got null texts for the outputs.
  for (const StandinParamRow& r : rows()) EXPECT_EQ(SQL_NULL_DATA, r.indicator) << r.param;
  EXPECT_EQ(16, stampInd);
  EXPECT_EQ(2010, stamp.year);
  EXPECT_EQ(9, stamp.second);
  // Seven decimals scaled to nanoseconds: .1234567 is 123456700.
  EXPECT_EQ(123456700u, stamp.fraction);
  // 10 bytes hold 9 characters and the terminator. The indicator below still gives the full
  // length, 19, so the application can tell how much was cut.
  EXPECT_STREQ("2010-05-0", text);
  EXPECT_EQ(19, textInd);
  // An unreadable text is reported as null, and the structure keeps its old contents.
  EXPECT_EQ(SQL_NULL_DATA, badInd);
  EXPECT_EQ(0, std::memcmp(&untouched, &bad, sizeof bad));
  auto d = diags();
  ASSERT_EQ(2u, d.size());
  EXPECT_EQ(L"01004", d[0].state);
  EXPECT_EQ(2, d[0].column);
  EXPECT_EQ(1, d[0].row);
  EXPECT_EQ(L"22008", d[1].state);
  EXPECT_EQ(3, d[1].column);
  EXPECT_NE(std::wstring::npos, d[1].text.find(L"bogus"));
  // The two warnings in the list turn a plain success into success with information.
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, finalReturnCode(&stmt->errors, SQL_SUCCESS));

  // Before further results the input texts are marked as not sent; the
  // outputs are not.
  SQL_DATE_STRUCT date{2010, 5, 6};
  ASSERT_EQ(SQL_SUCCESS, bind(4, SQL_PARAM_INPUT, SQL_C_TYPE_DATE, SQL_TYPE_DATE, 10, &date, 0, nullptr));
  standin.scriptParam(L"{call p(?, ?, ?, ?)}", 4, SQL_WVARCHAR, 10, 0);
  ASSERT_EQ(0, execute(L"{call p(?, ?, ?, ?)}"));
  EXPECT_EQ(0, ignoreInputTextParams(stmt));
  // ownIndicator is the length the driver reads, kept by the mapper; the application gave no
  // indicator for this parameter.
  EXPECT_EQ(SQL_IGNORE, *binding(4)->ownIndicator);
  EXPECT_NE(SQL_IGNORE, *binding(1)->ownIndicator);
}

// Binding the same output again between execution and the return of outputs must not lose the
// texts the driver has already written.
TEST_F(MapperParams, ARebindingWhileResultsArePendingKeepsTheOutputs) {
  struct Row {
    SQL_TIMESTAMP_STRUCT stamp;
    SQLLEN ind;
    char pad[56];
  } data[2] = {};
  ASSERT_EQ(SQL_SUCCESS, ::SQLSetStmtAttrW(handle, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(2), 0));
  ASSERT_EQ(SQL_SUCCESS,
            ::SQLSetStmtAttrW(handle, SQL_ATTR_PARAM_BIND_TYPE, reinterpret_cast<SQLPOINTER>(sizeof(Row)), 0));
  // Both binds use the same addresses, so the values can be checked in data whichever binding they
  // are returned through.
  auto bindOutput = [&] {
    return bind(1, SQL_PARAM_OUTPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 27, &data[0].stamp, 16, &data[0].ind);
  };
  ASSERT_EQ(SQL_SUCCESS, bindOutput());
  const wchar_t* sql = L"{call p(?)}";
  standin.scriptParam(sql, 1, SQL_WVARCHAR, 27, 7);
  standin.scriptOutput(1, 0, "2010-05-06 07:08:09");
  standin.scriptOutput(1, 1, "2011-05-06 07:08:09");
  // The steps of execute() are written out here because the second bind has to fall between
  // SQLExecute and the return of outputs.
  stmt->errors.clear();
  ListInstall install(&stmt->errors);
  ASSERT_EQ(SQL_SUCCESS, REAL(SQLPrepareW)(stmt->real, const_cast<SQLWCHAR*>(sql), SQL_NTS));
  discoverParamTypes(stmt, reinterpret_cast<const ushort*>(sql), static_cast<long long>(std::wcslen(sql)), 0);
  ASSERT_EQ(0, convertDateTimeParams(stmt));
  ASSERT_EQ(SQL_SUCCESS, REAL(SQLExecute)(stmt->real));
  // The application binds again before the last result is read.
  ASSERT_EQ(SQL_SUCCESS, bindOutput());
  // Starts at 1, so the 0 expected below proves that the call writes it.
  int warned = 1;
  ASSERT_EQ(0, returnOutputDateTimeParams(stmt, &warned));
  EXPECT_EQ(0, warned);
  EXPECT_EQ(2010, data[0].stamp.year);
  EXPECT_EQ(16, data[0].ind);
  // The second row shows that the whole set survives, not just the first value.
  EXPECT_EQ(2011, data[1].stamp.year);
  EXPECT_EQ(16, data[1].ind);
}

// Without an indicator there is nowhere to report a null, so this is a failure with state 22002,
// not a warning like the unreadable text in OutputsComeBackAsStructuresAndCutText.
TEST_F(MapperParams, OutputNullWithoutAnIndicatorFails) {
  SQL_TIMESTAMP_STRUCT stamp{};
  ASSERT_EQ(SQL_SUCCESS, bind(1, SQL_PARAM_INPUT_OUTPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 27, &stamp, 16,
                              nullptr));
  standin.scriptParam(L"{call p(?)}", 1, SQL_WVARCHAR, 27, 7);
  standin.scriptOutput(1, 0, nullptr);
  ASSERT_EQ(1, execute(L"{call p(?)}"));
  auto d = diags();
  ASSERT_EQ(1u, d.size());
  EXPECT_EQ(L"22002", d[0].state);
  EXPECT_EQ(1, d[0].row);
  EXPECT_EQ(1, d[0].column);
}

// The length is checked before the driver is called, so the bind count stays the same and no
// record is left behind.
TEST_F(MapperParams, OutputTextWithANegativeBufferLengthIsRefusedAtBind) {
  char text[10];
  SQLLEN ind = 0;
  int binds = standin.callCount("SQLBindParameter");
  EXPECT_EQ(SQL_ERROR, bind(1, SQL_PARAM_OUTPUT, SQL_C_CHAR, SQL_TYPE_DATE, 10, text, -2, &ind));
  EXPECT_EQ(binds, standin.callCount("SQLBindParameter"));
  auto d = diags();
  ASSERT_EQ(1u, d.size());
  EXPECT_NE(std::wstring::npos, d[0].text.find(L"Invalid buffer length"));
  EXPECT_EQ(1, d[0].column);
  EXPECT_EQ(nullptr, binding(1));
  // A length of -1 makes it an input parameter.
  EXPECT_EQ(SQL_SUCCESS, bind(1, SQL_PARAM_OUTPUT, SQL_C_CHAR, SQL_TYPE_DATE, 10, text, -1, &ind));
  EXPECT_EQ(SQL_PARAM_INPUT, last("SQLBindParameter").args[1]);
}

// At bind time the target types are unknown, so the first choice may be wrong, and discovery then
// changes it in both directions: the date goes from text to a timestamp, the output time from a
// timestamp to text.
TEST_F(MapperParams, DiscoveryRebindsForDatetimeAndForOutputTimes) {
  SQL_DATE_STRUCT date{2010, 5, 6};
  SQL_TIME_STRUCT out{};
  SQLLEN outInd = 0;
  ASSERT_EQ(SQL_SUCCESS, bind(1, SQL_PARAM_INPUT, SQL_C_TYPE_DATE, SQL_TYPE_DATE, 10, &date, 0, nullptr));
  ASSERT_EQ(SQL_SUCCESS, bind(2, SQL_PARAM_OUTPUT, SQL_C_TYPE_TIME, SQL_TYPE_TIME, 8, &out, 6, &outInd));
  EXPECT_EQ(93, binding(2)->kind);
  const wchar_t* sql = L"{call p(?, ?)}";
  standin.scriptParam(sql, 1, SQL_TYPE_TIMESTAMP, 23, 3);  // a datetime target
  standin.scriptParam(sql, 2, SQL_WVARCHAR, 16, 7);        // a time target
  standin.scriptOutput(2, 0, "07:08:09");
  // Taken after the binds, so the differences below come from execute() alone.
  int allocs = standin.callCount("SQLAllocHandle");
  int frees = standin.callCount("SQLFreeHandle");
  ASSERT_EQ(0, execute(sql));
  // One temporary statement, freed again.
  EXPECT_EQ(allocs + 1, standin.callCount("SQLAllocHandle"));
  EXPECT_EQ(frees + 1, standin.callCount("SQLFreeHandle"));
  EXPECT_EQ(93, binding(1)->kind);
  EXPECT_EQ(12, binding(2)->kind);
  auto got = rows();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(SQL_C_TYPE_DATE, got[0].cType);  // the application's structure
  EXPECT_EQ(SQL_TYPE_TIMESTAMP, got[0].sqlType);
  EXPECT_EQ(SQL_C_CHAR, got[1].cType);
  // The size of a time structure, three 2-byte fields, not the 8 characters of the driver's text.
  EXPECT_EQ(6, outInd);
  EXPECT_EQ(8, out.minute);
}

// A record exists only while the parameter needs the rewrite, and it follows what the driver has
// accepted: it goes when a plain binding succeeds, and a new one stays only if its bind succeeds.
TEST_F(MapperParams, APlainRebindingFreesTheRecord) {
  SQL_DATE_STRUCT date{2010, 5, 6};
  SQLINTEGER number = 42;
  ASSERT_EQ(SQL_SUCCESS, bind(1, SQL_PARAM_INPUT, SQL_C_TYPE_DATE, SQL_TYPE_DATE, 10, &date, 0, nullptr));
  ASSERT_NE(nullptr, binding(1));
  ASSERT_EQ(SQL_SUCCESS, bind(1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 10, &number, 0, nullptr));
  EXPECT_EQ(nullptr, binding(1));
  StandinCall c = last("SQLBindParameter");
  EXPECT_EQ(SQL_C_LONG, c.args[2]);
  EXPECT_EQ(SQL_INTEGER, c.args[3]);
  // A failed plain rebinding keeps the record.
  ASSERT_EQ(SQL_SUCCESS, bind(1, SQL_PARAM_INPUT, SQL_C_TYPE_DATE, SQL_TYPE_DATE, 10, &date, 0, nullptr));
  standin.setNextResult("SQLBindParameter", SQL_ERROR);
  EXPECT_EQ(SQL_ERROR, bind(1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 10, &number, 0, nullptr));
  EXPECT_NE(nullptr, binding(1));
  // A failed first binding leaves no record.
  standin.setNextResult("SQLBindParameter", SQL_ERROR);
  EXPECT_EQ(SQL_ERROR, bind(2, SQL_PARAM_INPUT, SQL_C_TYPE_DATE, SQL_TYPE_DATE, 10, &date, 0, nullptr));
  EXPECT_EQ(nullptr, binding(2));
}

TEST_F(MapperParams, OptionOffPassesEverythingUnchanged) {
  // Must be set before the bind, which is where the types would be replaced.
  stmt->dbc->options.reportDateTimeType = 0;
  SQL_DATE_STRUCT date{2010, 5, 6};
  ASSERT_EQ(SQL_SUCCESS, bind(1, SQL_PARAM_INPUT, SQL_C_TYPE_DATE, SQL_TYPE_DATE, 10, &date, 0, nullptr));
  StandinCall c = last("SQLBindParameter");
  EXPECT_EQ(SQL_C_TYPE_DATE, c.args[2]);
  EXPECT_EQ(SQL_TYPE_DATE, c.args[3]);
  EXPECT_EQ(reinterpret_cast<long long>(&date), c.args[6]);
  int allocs = standin.callCount("SQLAllocHandle");
  ASSERT_EQ(0, execute(L"insert into t values (?)"));
  // No temporary statement either: with the option off, discovery does not ask the driver for
  // types.
  EXPECT_EQ(allocs, standin.callCount("SQLAllocHandle"));
  auto got = rows();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(SQL_C_TYPE_DATE, got[0].cType);
}

// Descriptor calls leave their records on the descriptor handle, so the mapper has to fetch them
// from there for the application to see them on its statement.
TEST_F(MapperParams, AFailingDescriptorCallBringsTheDescriptorsRecords) {
  SQL_DATE_STRUCT date{2010, 5, 6};
  ASSERT_EQ(SQL_SUCCESS, bind(1, SQL_PARAM_INPUT, SQL_C_TYPE_DATE, SQL_TYPE_DATE, 10, &date, 0, nullptr));
  SQLHDESC apd = nullptr;
  // Asks the driver directly for the parameter descriptor of the real statement, the handle on
  // which the record is queued.
  ASSERT_EQ(SQL_SUCCESS, REAL(SQLGetStmtAttrW)(stmt->real, SQL_ATTR_APP_PARAM_DESC, &apd, 0, nullptr));
  standin.scriptParam(L"insert into t values (?)", 1, SQL_WVARCHAR, 10, 0);
  standin.setNextResult("SQLGetDescFieldW", SQL_ERROR);
  standin.queueDiag(apd, L"HY024", 7, L"[Stubvendr]bad descriptor value");
  ASSERT_EQ(1, execute(L"insert into t values (?)"));
  auto d = diags();
  ASSERT_EQ(1u, d.size());
  EXPECT_EQ(L"HY024", d[0].state);
  // The state is kept, while the vendor prefix in brackets is replaced by the mapper's own.
  EXPECT_EQ(L"[Zel]bad descriptor value", d[0].text);
}

}  // namespace
