// Date and time parameters reach a server whose session reads numeric date
// text by its date order (SET DATEFORMAT, or the login's language): a value
// the application gives must be stored as given under every order, on every
// server version, for every date/time column and C type. Each value is
// read back through a second connection with the default order.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::Emulator;
using marl::test::Session;

struct Stamp {
  int year, month, day, hour, minute, second;
};

// One day below 13 and one above: a value read day-first either moves to
// another month or is no date at all.
constexpr Stamp kStamps[] = {{2024, 2, 3, 10, 20, 0}, {2024, 11, 23, 10, 20, 0}};

// size and digits go unchanged to SQLBindParameter as the column size and decimal digits. They
// follow the length of the value's text: "2024-02-03" gives 10, adding " 10:20" gives 16, and 19
// characters up to the seconds plus a point and 3 or 7 digits give 23 or 27.
struct Target {
  const char* column;
  SQLSMALLINT sqlType;
  SQLULEN size;
  SQLSMALLINT digits;
  bool newer;  // a type of servers after version 9
};

const Target kTargets[] = {
    {"datetime", SQL_TYPE_TIMESTAMP, 23, 3, false},
    {"smalldatetime", SQL_TYPE_TIMESTAMP, 16, 0, false},
    {"date", SQL_TYPE_DATE, 10, 0, true},
    {"datetime2", SQL_TYPE_TIMESTAMP, 27, 7, true},
};

struct CType {
  const char* name;
  SQLSMALLINT type;
};

const CType kCTypes[] = {{"SQL_C_TYPE_TIMESTAMP", SQL_C_TYPE_TIMESTAMP},
                         {"SQL_C_TYPE_DATE", SQL_C_TYPE_DATE},
                         {"SQL_C_CHAR", SQL_C_CHAR},
                         {"SQL_C_WCHAR", SQL_C_WCHAR}};

std::string Table(const Target& t) { return std::string("d_") + t.column; }

// ODBC's text of a value: plain for the first value, the escape for the
// second, date only when the C type or the column holds no time.
std::string OdbcText(const Stamp& s, bool dateOnly, bool escape) {
  char text[128];
  // The branch fixes how many arguments the format takes: three numbers for a date, six with a
  // time. Within a branch the plain and the escape format must keep the same placeholders, because
  // they share one argument list.
  if (dateOnly)
    std::snprintf(text, sizeof text, escape ? "{d '%04d-%02d-%02d'}" : "%04d-%02d-%02d", s.year, s.month, s.day);
  else
    std::snprintf(text, sizeof text, escape ? "{ts '%04d-%02d-%02d %02d:%02d:%02d'}" : "%04d-%02d-%02d %02d:%02d:%02d",
                  s.year, s.month, s.day, s.hour, s.minute, s.second);
  return text;
}

std::string Show(const Stamp& s) {
  char text[128];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", s.year, s.month, s.day, s.hour, s.minute,
                s.second);
  return text;
}

class DateTextOrder : public ::testing::TestWithParam<const char*> {
 protected:
  // Inserts (key, value) into the target's table with one C type;
  // SQL_SUCCEEDED of the execution, the diagnostic in *diag.
  bool Insert(Session& s, bool prepared, const Target& t, const CType& c, int key, const Stamp& value,
              bool escape, std::string* diag) {
    // A fresh handle for each row keeps the bindings of one C type from reaching the next
    // execution.
    SQLHSTMT h = s.NewStatement();
    SQLINTEGER k = key;
    SQLLEN kInd = 0;
    SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &k, 0, &kInd);
    // The casts are needed because braces do not allow an int to be narrowed to the struct's
    // 16-bit members. The closing 0 is the fraction.
    SQL_TIMESTAMP_STRUCT ts{SQLSMALLINT(value.year), SQLUSMALLINT(value.month), SQLUSMALLINT(value.day),
                            SQLUSMALLINT(value.hour), SQLUSMALLINT(value.minute), SQLUSMALLINT(value.second), 0};
    SQL_DATE_STRUCT d{SQLSMALLINT(value.year), SQLUSMALLINT(value.month), SQLUSMALLINT(value.day)};
    // SQLBindParameter stores addresses, which the driver reads at execution. text, wide, ts, d
    // and the indicators are therefore locals of the whole method, not of the switch, and outlive
    // the execute call.
    const std::string text = OdbcText(value, c.type == SQL_C_TYPE_DATE || t.sqlType == SQL_TYPE_DATE, escape);
    std::u16string wide = marl::test::U(text);
    SQLPOINTER data = nullptr;
    SQLLEN length = 0, ind = 0;
    switch (c.type) {
      case SQL_C_TYPE_TIMESTAMP: data = &ts; length = sizeof ts; ind = sizeof ts; break;
      case SQL_C_TYPE_DATE: data = &d; length = sizeof d; ind = sizeof d; break;
      // The buffer length counts the terminator, while SQL_NTS lets the driver find the end by
      // itself. A 19-character timestamp gives length 20.
      case SQL_C_CHAR: data = const_cast<char*>(text.c_str()); length = SQLLEN(text.size()) + 1; ind = SQL_NTS; break;
      // Lengths are in bytes even for wide text: 19 characters and the terminator make 20 * 2 =
      // 40.
      default: data = wide.data(); length = SQLLEN(wide.size() + 1) * 2; ind = SQL_NTS; break;
    }
    SQLRETURN rc = SQLBindParameter(h, 2, SQL_PARAM_INPUT, c.type, t.sqlType, t.size, t.digits, data, length, &ind);
    const std::u16string sql = marl::test::U("insert into " + Table(t) + " (k, v) values (?, ?)");
    if (SQL_SUCCEEDED(rc)) {
      if (prepared) {
        rc = SQLPrepareW(h, reinterpret_cast<SQLWCHAR*>(const_cast<char16_t*>(sql.c_str())), SQL_NTS);
        if (SQL_SUCCEEDED(rc)) rc = SQLExecute(h);
      } else {
        rc = SQLExecDirectW(h, reinterpret_cast<SQLWCHAR*>(const_cast<char16_t*>(sql.c_str())), SQL_NTS);
      }
    }
    *diag = marl::test::FirstDiag(SQL_HANDLE_STMT, h);
    // The diagnostic records belong to the statement handle, so they are read before it is freed.
    SQLFreeHandle(SQL_HANDLE_STMT, h);
    return SQL_SUCCEEDED(rc);
  }
};

// Writes are crossed over two date orders, the available tables, four C types, direct and prepared
// execution, and two values: 2 * 4 * 4 * 2 * 2 = 128 rows on version 10, and 64 on 7.0 and 9,
// which skip the two newer column types. Expected values are collected by table and key while
// writing and compared in one pass afterwards.
TEST_P(DateTextOrder, ValuesAreStoredAsGivenUnderEveryDateOrder) {
  const std::string version = GetParam();
  const bool newer = std::stoi(version) >= 10;
  Emulator emu({"--version", version});
  Session admin(emu);
  ASSERT_TRUE(admin.connected) << admin.Diag();
  std::vector<Target> targets;
  for (const Target& t : kTargets) {
    if (t.newer && !newer) continue;
    targets.push_back(t);
    ASSERT_TRUE(SQL_SUCCEEDED(admin.Exec("create table " + Table(t) + " (k int, v " + t.column + ")")))
        << admin.Diag();
    SQLFreeStmt(admin.stmt, SQL_CLOSE);
  }

  struct Expected {
    Stamp value;
    std::string label;
  };
  std::map<std::string, std::map<int, Expected>> expected;  // table -> key -> value
  int key = 0;
  for (const char* order : {"mdy", "dmy"}) {
    // SET DATEFORMAT holds for the session that ran it, so a new connection for each order starts
    // without the setting of the last one.
    Session writer(emu);
    ASSERT_TRUE(writer.connected) << writer.Diag();
    ASSERT_TRUE(SQL_SUCCEEDED(writer.Exec(std::string("set dateformat ") + order))) << writer.Diag();
    SQLFreeStmt(writer.stmt, SQL_CLOSE);
    for (const Target& t : targets) {
      for (const CType& c : kCTypes) {
        for (bool prepared : {false, true}) {
          for (size_t v = 0; v < 2; ++v) {
            Stamp want = kStamps[v];
            // A date C type carries no time and a date column keeps none, so 10:20:00 becomes
            // 00:00:00 in these cases. The reduced value is also what gets sent, so a timestamp
            // bound for a date column has zero time here.
            if (c.type == SQL_C_TYPE_DATE || t.sqlType == SQL_TYPE_DATE) want.hour = want.minute = want.second = 0;
            const std::string label = std::string("version ") + version + ", " + order + ", " + t.column + ", " +
                                      c.name + (prepared ? ", prepared" : ", direct") + ", " + Show(want);
            std::string diag;
            // Advanced before the insert, so a failed one leaves a gap instead of passing its key
            // to the next row.
            ++key;
            if (!Insert(writer, prepared, t, c, key, want, v == 1, &diag)) {
              // A failure is recorded and the loop goes on, so one run shows the whole set of
              // failing combinations. The key stays out of the expected map, and the reader skips
              // such a row if it exists.
              ADD_FAILURE() << label << ": " << diag;
              continue;
            }
            expected[Table(t)][key] = {want, label};
          }
        }
      }
    }
  }

  Session reader(emu);
  ASSERT_TRUE(reader.connected) << reader.Diag();
  for (const Target& t : targets) {
    auto& want = expected[Table(t)];
    ASSERT_TRUE(SQL_SUCCEEDED(reader.Exec("select k, v from " + Table(t) + " order by k"))) << reader.Diag();
    size_t rows = 0;
    // An error ends this loop just as SQL_NO_DATA does; the row count checked after it exposes a
    // read that stopped early.
    while (SQLFetch(reader.stmt) == SQL_SUCCESS) {
      SQLINTEGER k = 0;
      SQL_TIMESTAMP_STRUCT got{};
      SQLLEN ind = 0;
      SQLGetData(reader.stmt, 1, SQL_C_LONG, &k, 0, &ind);
      ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(reader.stmt, 2, SQL_C_TYPE_TIMESTAMP, &got, sizeof got, &ind)))
          << marl::test::FirstDiag(SQL_HANDLE_STMT, reader.stmt);
      auto it = want.find(k);
      if (it == want.end()) continue;
      ++rows;
      const Stamp read{got.year, got.month, got.day, got.hour, got.minute, got.second};
      EXPECT_EQ(Show(it->second.value), Show(read)) << it->second.label;
    }
    SQLFreeStmt(reader.stmt, SQL_CLOSE);
    // Comparing values alone would miss a row that never came back, so the counts are compared
    // too.
    EXPECT_EQ(want.size(), rows) << t.column;
  }
}

// The other ways a value reaches the server, under the order the login's
// language brings: a parameter array, a value at execution time, a server
// cursor's positioned update. A timestamp for a character
// column keeps ODBC's text form, as the application asked.
TEST(DateTextOrderPaths, EveryPathStoresTheValueGiven) {
  Emulator emu({"--version", "10"});
  Session admin(emu);
  ASSERT_TRUE(admin.connected) << admin.Diag();
  ASSERT_TRUE(SQL_SUCCEEDED(admin.Exec("create table d (k int primary key, a datetime, c varchar(30))")))
      << admin.Diag();
  // The british language brings the day-first order at login, so no SET DATEFORMAT is run on this
  // connection.
  Session writer(emu, "Language=british;");
  ASSERT_TRUE(writer.connected) << writer.Diag();
  auto stamp = [](const Stamp& s) {
    return SQL_TIMESTAMP_STRUCT{SQLSMALLINT(s.year), SQLUSMALLINT(s.month), SQLUSMALLINT(s.day),
                                SQLUSMALLINT(s.hour), SQLUSMALLINT(s.minute), SQLUSMALLINT(s.second), 0};
  };

  // Rows 1 and 2: a parameter array of two sets.
  {
    SQLHSTMT h = writer.NewStatement();
    SQLINTEGER keys[2] = {1, 2};
    SQL_TIMESTAMP_STRUCT values[2] = {stamp(kStamps[0]), stamp(kStamps[1])};
    SQLLEN ind[2] = {sizeof values[0], sizeof values[1]};
    // The attribute is an integer passed in the pointer argument, not an address. With 2, one
    // execution takes element 0 of keys, values and ind for the first set and element 1 for the
    // second.
    SQLSetStmtAttr(h, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(2), 0);
    SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, keys, 0, nullptr);
    SQLBindParameter(h, 2, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3, values,
                     sizeof values[0], ind);
    std::u16string sql = marl::test::U("insert into d (k, a) values (?, ?)");
    EXPECT_TRUE(SQL_SUCCEEDED(SQLExecDirectW(h, reinterpret_cast<SQLWCHAR*>(sql.data()), SQL_NTS)))
        << marl::test::FirstDiag(SQL_HANDLE_STMT, h);
    SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
  // Row 3: ODBC text at execution time.
  {
    SQLHSTMT h = writer.NewStatement();
    SQLLEN atExec = SQL_DATA_AT_EXEC;
    // The pointer value 1 is a token, not an address to read; SQLParamData hands it back to tell
    // which parameter wants data. atExec has to stay valid until the execution.
    SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_TYPE_TIMESTAMP, 23, 3, reinterpret_cast<SQLPOINTER>(1),
                     0, &atExec);
    std::u16string sql = marl::test::U("insert into d (k, a) values (3, ?)");
    // Execution stops here to ask for data. The calls then have a fixed order: SQLParamData opens
    // the parameter, SQLPutData supplies the text, and a second SQLParamData closes it and runs
    // the insert. The asserts stop the test if that sequence does not start.
    ASSERT_EQ(SQL_NEED_DATA, SQLExecDirectW(h, reinterpret_cast<SQLWCHAR*>(sql.data()), SQL_NTS))
        << marl::test::FirstDiag(SQL_HANDLE_STMT, h);
    SQLPOINTER token = nullptr;
    ASSERT_EQ(SQL_NEED_DATA, SQLParamData(h, &token));
    char text[] = "2024-11-23 10:20:00";
    EXPECT_EQ(SQL_SUCCESS, SQLPutData(h, text, SQL_NTS)) << marl::test::FirstDiag(SQL_HANDLE_STMT, h);
    EXPECT_TRUE(SQL_SUCCEEDED(SQLParamData(h, &token))) << marl::test::FirstDiag(SQL_HANDLE_STMT, h);
    SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
  // Row 4: inserted with the first value, then changed through a keyset
  // cursor to the second; and a timestamp for the character column.
  {
    SQLHSTMT h = writer.NewStatement();
    SQL_TIMESTAMP_STRUCT ts = stamp(kStamps[0]);
    SQLLEN ind = sizeof ts;
    SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_VARCHAR, 30, 0, &ts, sizeof ts, &ind);
    // The literal uses the unseparated form yyyymmdd, which the server reads alike under any date
    // order, so a starts as 3 February even on this day-first session. Only c comes from the
    // parameter.
    std::u16string sql = marl::test::U("insert into d (k, a, c) values (4, '20240203 10:20', ?)");
    EXPECT_TRUE(SQL_SUCCEEDED(SQLExecDirectW(h, reinterpret_cast<SQLWCHAR*>(sql.data()), SQL_NTS)))
        << marl::test::FirstDiag(SQL_HANDLE_STMT, h);
    SQLFreeHandle(SQL_HANDLE_STMT, h);

    h = writer.NewStatement();
    SQLSetStmtAttr(h, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_KEYSET_DRIVEN), 0);
    SQLSetStmtAttr(h, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_LOCK), 0);
    SQLINTEGER k = 0;
    SQLLEN kInd = 0, tsInd = 0;
    SQLBindCol(h, 1, SQL_C_SLONG, &k, 0, &kInd);
    // The bound buffer works in both directions: the fetch fills ts, and SQLSetPos later reads the
    // new value from it.
    SQLBindCol(h, 2, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &tsInd);
    sql = marl::test::U("select k, a from d where k = 4");
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirectW(h, reinterpret_cast<SQLWCHAR*>(sql.data()), SQL_NTS)))
        << marl::test::FirstDiag(SQL_HANDLE_STMT, h);
    ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(h, SQL_FETCH_NEXT, 0)) << marl::test::FirstDiag(SQL_HANDLE_STMT, h);
    // Set after the fetch, which would otherwise overwrite it. k still holds the fetched 4, so the
    // update leaves the key as it was; c is not in the select list and keeps its text.
    ts = stamp(kStamps[1]);
    tsInd = sizeof ts;
    EXPECT_EQ(SQL_SUCCESS, SQLSetPos(h, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE))
        << marl::test::FirstDiag(SQL_HANDLE_STMT, h);
    SQLFreeHandle(SQL_HANDLE_STMT, h);
  }

  Session reader(emu);
  ASSERT_TRUE(reader.connected) << reader.Diag();
  ASSERT_TRUE(SQL_SUCCEEDED(reader.Exec("select k, a, c from d order by k"))) << reader.Diag();
  std::vector<std::string> rows;
  while (SQLFetch(reader.stmt) == SQL_SUCCESS) {
    SQLINTEGER k = 0;
    SQL_TIMESTAMP_STRUCT got{};
    char text[40] = {};
    SQLLEN ind = 0;
    SQLGetData(reader.stmt, 1, SQL_C_LONG, &k, 0, &ind);
    SQLGetData(reader.stmt, 2, SQL_C_TYPE_TIMESTAMP, &got, sizeof got, &ind);
    SQLGetData(reader.stmt, 3, SQL_C_CHAR, text, sizeof text, &ind);
    // ind holds the result of the last SQLGetData call, the one for column c, so the null test
    // depends on c being read last.
    rows.push_back(std::to_string(k) + " " +
                   Show({got.year, got.month, got.day, got.hour, got.minute, got.second}) + " " +
                   (ind == SQL_NULL_DATA ? "null" : text));
  }
  const std::string first = Show(kStamps[0]), second = Show(kStamps[1]);
  // Rows 1 to 3 never set c, hence null. In row 4, a shows the update, 2024-11-23 10:20:00, while
  // c still shows the timestamp inserted as text, 2024-02-03 10:20:00.
  EXPECT_EQ((std::vector<std::string>{"1 " + first + " null", "2 " + second + " null", "3 " + second + " null",
                                      "4 " + second + " " + first}),
            rows);
}

// A server cursor's changed and added rows take their date/time values
// through the same conversion as parameters, for the types of servers after
// version 9 too: a timestamp of zero time is a date, one with a time is
// refused for a date column (22008, nothing stored), and the values travel
// in the unseparated text (read in the request log).
TEST(DateTextOrderPaths, CursorChangesConvertDateValuesAsParametersDo) {
  Emulator emu({"--version", "10"});
  Session admin(emu);
  ASSERT_TRUE(admin.connected) << admin.Diag();
  Session writer(emu, "Language=british;");
  ASSERT_TRUE(writer.connected) << writer.Diag();
  Session reader(emu);
  ASSERT_TRUE(reader.connected) << reader.Diag();
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "direct");
    const std::string table = prepared ? "cd_prepared" : "cd_direct";
    ASSERT_TRUE(SQL_SUCCEEDED(admin.Exec("create table " + table + " (k int primary key, c date, d datetime2)")))
        << admin.Diag();
    SQLFreeStmt(admin.stmt, SQL_CLOSE);
    ASSERT_TRUE(SQL_SUCCEEDED(admin.Exec("insert into " + table + " values (1, '20200101', '20200101')")))
        << admin.Diag();
    SQLFreeStmt(admin.stmt, SQL_CLOSE);
    // The log keeps growing across passes. Searching from this point keeps the second pass from
    // being satisfied by values the first one sent.
    const size_t logStart = emu.RequestLog().size();

    SQLHSTMT h = writer.NewStatement();
    SQLSetStmtAttr(h, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_KEYSET_DRIVEN), 0);
    SQLSetStmtAttr(h, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_VALUES), 0);
    SQLINTEGER k = 0;
    SQL_TIMESTAMP_STRUCT c{}, d{};
    SQLLEN kInd = 0, cInd = 0, dInd = 0;
    SQLBindCol(h, 1, SQL_C_SLONG, &k, 0, &kInd);
    SQLBindCol(h, 2, SQL_C_TYPE_TIMESTAMP, &c, sizeof c, &cInd);
    SQLBindCol(h, 3, SQL_C_TYPE_TIMESTAMP, &d, sizeof d, &dInd);
    std::u16string sql = marl::test::U("select k, c, d from " + table);
    SQLWCHAR* text = reinterpret_cast<SQLWCHAR*>(sql.data());
    SQLRETURN rc = prepared ? SQLPrepareW(h, text, SQL_NTS) : SQLExecDirectW(h, text, SQL_NTS);
    if (prepared && SQL_SUCCEEDED(rc)) rc = SQLExecute(h);
    ASSERT_TRUE(SQL_SUCCEEDED(rc)) << marl::test::FirstDiag(SQL_HANDLE_STMT, h);
    ASSERT_EQ(SQL_SUCCESS, SQLFetchScroll(h, SQL_FETCH_NEXT, 0)) << marl::test::FirstDiag(SQL_HANDLE_STMT, h);

    // SQLSetPos: a date with zero time, a datetime2 with seven digits.
    c = {2024, 2, 3, 0, 0, 0, 0};
    // The fraction counts billionths of a second: 123456700 is .1234567, the finest step datetime2
    // holds.
    d = {2024, 2, 3, 10, 20, 30, 123456700};
    cInd = dInd = sizeof c;
    EXPECT_EQ(SQL_SUCCESS, SQLSetPos(h, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE))
        << marl::test::FirstDiag(SQL_HANDLE_STMT, h);
    // A time in a date: refused before anything is sent.
    c = {2024, 11, 23, 10, 20, 0, 0};
    // SQL_COLUMN_IGNORE leaves d out of this update, so the time in c is the sole reason for the
    // refusal.
    dInd = SQL_COLUMN_IGNORE;
    EXPECT_EQ(SQL_ERROR, SQLSetPos(h, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE));
    EXPECT_EQ("22008", marl::test::FirstDiag(SQL_HANDLE_STMT, h).substr(0, 5))
        << marl::test::FirstDiag(SQL_HANDLE_STMT, h);
    // SQLBulkOperations: a row added with a date of zero time.
    k = 2;
    c = {2024, 11, 23, 0, 0, 0, 0};
    d = {2024, 11, 23, 10, 20, 30, 0};
    // Also clears the SQL_COLUMN_IGNORE left in dInd; with it the new row would not take its d
    // value.
    cInd = dInd = sizeof c;
    EXPECT_EQ(SQL_SUCCESS, SQLBulkOperations(h, SQL_ADD)) << marl::test::FirstDiag(SQL_HANDLE_STMT, h);
    SQLFreeHandle(SQL_HANDLE_STMT, h);

    ASSERT_TRUE(SQL_SUCCEEDED(reader.Exec("select k, c, d from " + table + " order by k"))) << reader.Diag();
    std::vector<std::string> rows;
    while (SQLFetch(reader.stmt) == SQL_SUCCESS) {
      char kt[16] = {}, ct[40] = {}, dt[40] = {};
      SQLLEN ind = 0;
      // Character reads keep what Show would drop or add: the seven fraction digits appear, and a
      // date has no time part.
      SQLGetData(reader.stmt, 1, SQL_C_CHAR, kt, sizeof kt, &ind);
      SQLGetData(reader.stmt, 2, SQL_C_CHAR, ct, sizeof ct, &ind);
      SQLGetData(reader.stmt, 3, SQL_C_CHAR, dt, sizeof dt, &ind);
      rows.push_back(std::string(kt) + " " + ct + " " + dt);
    }
    SQLFreeStmt(reader.stmt, SQL_CLOSE);
    // Row 1 keeps 2024-02-03, which shows that the refused 2024-11-23 10:20 did not reach the
    // table.
    EXPECT_EQ((std::vector<std::string>{"1 2024-02-03 2024-02-03 10:20:30.1234567",
                                        "2 2024-11-23 2024-11-23 10:20:30.0000000"}),
              rows);
    const std::string log = emu.RequestLog().substr(logStart);
    // The quotes are part of the search, so '20240203' cannot match the start of the longer
    // datetime2 text. A zero fraction is sent without decimals, as in '20241123 10:20:30'.
    for (const char* value : {"'20240203'", "'20240203 10:20:30.1234567'", "'20241123'", "'20241123 10:20:30'"})
      EXPECT_NE(std::string::npos, log.find(value)) << value << " not in the request log:\n" << log;
  }
}

// gtest rejects a dot in the name of a parameterized test, so "7.0" becomes "v7_0".
std::string VersionName(const ::testing::TestParamInfo<const char*>& info) {
  std::string name = std::string("v") + info.param;
  for (char& ch : name)
    if (ch == '.') ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(ServerVersions, DateTextOrder, ::testing::Values("7.0", "9", "10"), VersionName);

// Date, time and timestamp escapes in statement text, sent as the escape or
// rewritten by the driver (SendTimestampEscapeAsString), must store the
// value they name under every date order a session can have: SET
// DATEFORMAT, SET LANGUAGE or the login's language. Version "4.2" is a
// server the driver reaches only through the TDS 4.2 login.
class DateEscapeOrder : public ::testing::TestWithParam<const char*> {};

struct Setting {
  const char* label;
  const char* keywords;  // added to the connection string
  const char* statement;  // run first, or empty
};

// One month-first setting and three that read the day first, reached by a SET statement or by the
// login. Exactly one of keywords and statement is filled in each entry.
const Setting kSettings[] = {{"mdy", "", "set dateformat mdy"},
                             {"dmy", "", "set dateformat dmy"},
                             {"set language british", "", "set language british"},
                             {"Language=british", "Language=british;", ""}};

struct Escape {
  const char* kind;
  const char* text;
  bool hasDate, hasTime;
};

// Month 2 and day 3 would both pass as a month, so a swap gives 2 March instead of an error and
// shows up in the comparison. The fraction .123 is one a datetime holds without rounding, and 15
// seconds lets smalldatetime round down to 10:20.
const Escape kEscapes[] = {{"ts", "{ts '2024-02-03 10:20:15.123'}", true, true},
                           {"d", "{d '2024-02-03'}", true, false},
                           {"t", "{t '10:20:15'}", false, true}};

struct Read {
  SQL_TIMESTAMP_STRUCT v;
  SQLLEN ind;
};

// Writes the escapes under each mix of escape keyword, date order setting and execution mode, then
// checks the columns against values worked out from the escape. That makes 2 * 4 * 4 * 2 = 64 rows
// on versions 10 and 15, and 2 * 4 * 3 * 2 = 48 on the others, where the seven-digit statement is
// left out.
TEST_P(DateEscapeOrder, EscapesStoreTheirValueUnderEveryDateOrder) {
  const std::string version = GetParam();
  // "4.2" names a protocol here, not a server version: the emulator is started as 6.5 and told to
  // refuse the newer login.
  const bool tds42 = version == "4.2";
  const bool newer = !tds42 && std::stod(version) >= 10;
  std::vector<std::string> args = {"--version", tds42 ? "6.5" : version};
  if (tds42) args.push_back("--refuse-login7");
  Emulator emu(args);
  Session admin(emu);
  ASSERT_TRUE(admin.connected) << admin.Diag();
  // a datetime, b smalldatetime, c date, d datetime2, e varchar
  ASSERT_TRUE(SQL_SUCCEEDED(admin.Exec(newer ? "create table esc (k int, a datetime, b smalldatetime, c date, "
                                               "d datetime2, e varchar(40))"
                                             : "create table esc (k int, a datetime, b smalldatetime, e varchar(40))")))
      << admin.Diag();
  SQLFreeStmt(admin.stmt, SQL_CLOSE);

  struct Row {
    std::string label;
    const Escape* escape;
    bool digits7;  // datetime2 only, seven fraction digits
  };
  std::map<int, Row> rows;
  int key = 0;
  for (int asText : {0, 1}) {
    for (const Setting& setting : kSettings) {
      Session writer(emu, "SendTimestampEscapeAsString=" + std::to_string(asText) + ";" + setting.keywords);
      ASSERT_TRUE(writer.connected) << setting.label << ": " << marl::test::FirstDiag(SQL_HANDLE_DBC, writer.dbc);
      if (*setting.statement) {
        ASSERT_TRUE(SQL_SUCCEEDED(writer.Exec(setting.statement))) << writer.Diag();
        SQLFreeStmt(writer.stmt, SQL_CLOSE);
      }
      std::vector<std::pair<std::string, Row>> statements;
      for (const Escape& e : kEscapes) {
        const std::string x = e.text;
        // A time escape has no date to give, so its c is an explicit null. For the "t" entry on
        // version 10 the list is x, x, null, x, x.
        const std::string values =
            newer ? x + ", " + x + ", " + (e.hasDate ? x : "null") + ", " + x + ", " + x : x + ", " + x + ", " + x;
        // The %d is filled later by snprintf, so the pattern must hold no other percent sign; the
        // escape texts have none.
        statements.push_back({std::string("insert into esc (k, a, b, ") + (newer ? "c, d, " : "") + "e) values (%d, " +
                                  values + ")",
                              Row{"", &e, false}});
      }
      // Seven digits are more than a datetime holds, so this statement fills d alone and leaves
      // the other columns null.
      if (newer)
        statements.push_back(
            {"insert into esc (k, d) values (%d, {ts '2024-02-03 10:20:15.1234567'})", Row{"", &kEscapes[0], true}});
      for (auto& [pattern, row] : statements) {
        for (bool prepared : {false, true}) {
          char sql[512];
          std::snprintf(sql, sizeof sql, pattern.c_str(), ++key);
          // row refers into statements; its label is overwritten for each run and copied into the
          // map on success.
          row.label = "version " + version + ", SendTimestampEscapeAsString=" + std::to_string(asText) + ", " +
                      setting.label + (prepared ? ", prepared: " : ", direct: ") + sql;
          SQLHSTMT h = writer.NewStatement();
          const std::u16string wide = marl::test::U(sql);
          SQLWCHAR* text = reinterpret_cast<SQLWCHAR*>(const_cast<char16_t*>(wide.c_str()));
          SQLRETURN rc = prepared ? SQLPrepareW(h, text, SQL_NTS) : SQLExecDirectW(h, text, SQL_NTS);
          if (prepared && SQL_SUCCEEDED(rc)) rc = SQLExecute(h);
          if (SQL_SUCCEEDED(rc))
            rows[key] = row;
          else
            ADD_FAILURE() << row.label << ": " << marl::test::FirstDiag(SQL_HANDLE_STMT, h);
          SQLFreeHandle(SQL_HANDLE_STMT, h);
        }
      }
    }
  }

  // Read back under the day-first order: the character column must hold
  // text that reads as the value under every order too.
  Session reader(emu);
  ASSERT_TRUE(reader.connected) << reader.Diag();
  ASSERT_TRUE(SQL_SUCCEEDED(reader.Exec("set dateformat dmy"))) << reader.Diag();
  SQLFreeStmt(reader.stmt, SQL_CLOSE);
  // The server turns e back into a datetime under this session's order, so stored text whose month
  // and day could be swapped would come out as another date.
  ASSERT_TRUE(SQL_SUCCEEDED(reader.Exec(newer ? "select k, a, b, c, d, cast(e as datetime) from esc order by k"
                                              : "select k, a, b, cast(e as datetime) from esc order by k")))
      << reader.Diag();
  const char* columns = newer ? "abcde" : "abe";
  const int count = newer ? 5 : 3;
  size_t seen = 0;
  while (SQLFetch(reader.stmt) == SQL_SUCCESS) {
    SQLINTEGER k = 0;
    SQLLEN kInd = 0;
    SQLGetData(reader.stmt, 1, SQL_C_LONG, &k, 0, &kInd);
    const auto it = rows.find(k);
    if (it == rows.end()) continue;
    ++seen;
    const Row& row = it->second;
    for (int i = 0; i < count; ++i) {
      const char column = columns[i];
      Read r{};
      ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(reader.stmt, SQLUSMALLINT(i + 2), SQL_C_TYPE_TIMESTAMP, &r.v, sizeof r.v,
                                           &r.ind)))
          << row.label << ", column " << column << ": " << marl::test::FirstDiag(SQL_HANDLE_STMT, reader.stmt);
      // Tells which columns must be filled: d alone for the seven-digit row, otherwise each one
      // except c under a time escape. The rest must be null.
      const bool stored = row.digits7 ? column == 'd' : column != 'c' || row.escape->hasDate;
      if (!stored) {
        EXPECT_EQ(SQL_NULL_DATA, r.ind) << row.label << ", column " << column;
        continue;
      }
      ASSERT_NE(SQL_NULL_DATA, r.ind) << row.label << ", column " << column;
      // What each column holds of 2024-02-03 10:20:15.123: smalldatetime
      // and the text (read back as datetime) the minute, date no time.
      const Escape& e = *row.escape;
      int hour = 10, minute = 20, second = 15;
      uint32_t fraction = row.digits7 ? 123456700 : 123000000;
      // These steps narrow the full value in turn. The ts escape expects 10:20:15.123 in a,
      // 10:20:00 in b and midnight in c; a d escape expects midnight in each column; a t escape
      // expects 10:20:15 without a fraction in a and d.
      if (column == 'b' || column == 'e') second = 0, fraction = 0;
      if (column == 'c' || !e.hasTime) hour = minute = second = 0, fraction = 0;
      if (!e.hasDate || column == 'e') fraction = 0;
      char want[64], got[64];
      std::snprintf(want, sizeof want, "%02d:%02d:%02d.%09u", hour, minute, second, unsigned(fraction));
      std::snprintf(got, sizeof got, "%02u:%02u:%02u.%09u", r.v.hour, r.v.minute, r.v.second,
                    unsigned(column == 'e' ? 0 : r.v.fraction));
      // Index 5 is the second colon of "10:20:00.000000000", so both texts end after "10:20".
      if (column == 'e') got[5] = want[5] = 0;  // the text keeps the minute
      std::string wantText = want, gotText = got;
      // A time escape names no date: only its time is compared.
      if (e.hasDate) {
        wantText = "2024-02-03 " + wantText;
        char day[32];
        std::snprintf(day, sizeof day, "%04d-%02u-%02u ", r.v.year, r.v.month, r.v.day);
        gotText = day + gotText;
      }
      EXPECT_EQ(wantText, gotText) << row.label << ", column " << column;
    }
  }
  SQLFreeStmt(reader.stmt, SQL_CLOSE);
  // Equal counts show that each insert reported as done was read back.
  EXPECT_EQ(rows.size(), seen);
}

INSTANTIATE_TEST_SUITE_P(ServerVersions, DateEscapeOrder, ::testing::Values("7.0", "9", "10", "15", "4.2"),
                         VersionName);

}  // namespace
