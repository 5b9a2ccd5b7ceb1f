// Statements with parameters run through unixODBC against the TDS emulator:
// the request form the server receives (an sp_executesql call for one set,
// one language batch for an array of sets), row counts and SQL_NO_DATA,
// parameter status arrays with failed and ignored sets, markers without
// bound values, hostile string values, the marker limits, values at
// execution time, and asynchronous execution.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::U;

// Occurrences of needle in hay.
size_t Count(const std::string& hay, const std::string& needle) {
  // Matches do not overlap, since the search resumes after the one found. The needle must not be
  // empty, or the position would never move on.
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

// Lines of the emulator's request log that start a batch or a call.
std::vector<std::string> Requests(const std::string& log) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    // A last line without a newline runs to the end of the log and still counts.
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    // The bracket and the blanks are part of the match, so the word batch or rpc inside a
    // statement's text is less likely to be taken for a request.
    if (line.find("] batch ") != std::string::npos || line.find("] rpc ") != std::string::npos)
      out.push_back(line);
    start = end + 1;
  }
  return out;
}

// Each test starts with an empty table #p and binds parameters on stmt_. Mark and SinceMark
// bracket an execution to see what the emulator received, while Names reads the table back to see
// what was stored. Names also clears the cursor, the parameters and the array size, so a test that
// wants its bindings afterwards has to make them again.
class ExecuteParams : public marl::test::ConnectedStatement {
 protected:
  void SetUp() override {
    // The base SetUp comes first, because Exec needs its statement. The primary key lets a test
    // make a single parameter set fail by repeating an id.
    ConnectedStatement::SetUp();
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table #p (id int primary key, name varchar(8000))"))) << Diag();
  }
  // Requests the emulator received after the mark.
  void Mark() { mark_ = emu_.RequestLog().size(); }
  // Only the log text added after the last Mark is parsed; without a Mark, mark_ is 0 and the
  // whole log counts.
  std::vector<std::string> SinceMark() { return Requests(emu_.RequestLog().substr(mark_)); }

  // Returns the names in key order, so expected lists follow the ids and not the order of
  // insertion. A failed select gives one element holding the diagnostics, which then shows in the
  // failed comparison.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    // The select has no markers, so what the caller left on the statement is cleared first: an
    // open cursor, bound parameters and an array size above 1.
    SQLFreeStmt(stmt_, SQL_CLOSE);
    SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
    SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
    if (Exec("select name from #p order by id") != SQL_SUCCESS) return {"<" + Diag() + ">"};
    // The buffer is larger than the 8000 characters the column can hold, so a value comes whole in
    // one call. Its length is taken from the indicator, not from a terminator.
    std::vector<char> buf(20000);
    SQLLEN ind = 0;
    while (SQLFetch(stmt_) == SQL_SUCCESS) {
      if (!SQL_SUCCEEDED(SQLGetData(stmt_, 1, SQL_C_CHAR, buf.data(), SQLLEN(buf.size()), &ind)))
        names.push_back("<error>");
      else
        names.push_back(ind == SQL_NULL_DATA ? "<null>" : std::string(buf.data(), size_t(ind)));
    }
    SQLFreeStmt(stmt_, SQL_CLOSE);
    return names;
  }
  SQLLEN RowCount() {
    // The start value is neither a possible count nor the -1 that ODBC uses for an unknown count,
    // so a call that writes nothing is noticed.
    SQLLEN n = -2;
    SQLRowCount(stmt_, &n);
    return n;
  }

  // A byte offset into the emulator's request log, not a number of requests.
  size_t mark_ = 0;
};

TEST_F(ExecuteParams, RowCountsOfParameterizedChanges) {
  SQLINTEGER id = 1;
  char name[16] = "first";
  // SQL_NTS makes the driver look for the terminator at each execution, so later names of other
  // lengths need no change here.
  SQLLEN nameInd = SQL_NTS;
  // Binding stores the address and the value is read when the statement executes. That is why
  // assigning id and name is enough for the next insert.
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &id, 0, nullptr));
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(stmt_, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 15, 0, name,
                                          sizeof name, &nameInd));
  ASSERT_EQ(SQL_SUCCESS, Exec("insert into #p (id, name) values (?, ?)")) << Diag();
  EXPECT_EQ(1, RowCount());
  id = 2;
  std::strcpy(name, "second");
  ASSERT_EQ(SQL_SUCCESS, Exec("insert into #p (id, name) values (?, ?)")) << Diag();

  // Parameters in another order: name first, then the key.
  std::strcpy(name, "renamed");
  id = 2;
  // The markers change places, so marker 1 must now be the text and marker 2 the key.
  SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
  SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 15, 0, name, sizeof name, &nameInd);
  SQLBindParameter(stmt_, 2, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
  ASSERT_EQ(SQL_SUCCESS, Exec("update #p set name = ? where id = ?")) << Diag();
  EXPECT_EQ(1, RowCount());
  // A change that touches no row is SQL_NO_DATA.
  id = 99;
  // The SQL_NO_DATA is not a failure: the statement ran, and the row count reads 0.
  EXPECT_EQ(SQL_NO_DATA, Exec("update #p set name = ? where id = ?")) << Diag();
  EXPECT_EQ(0, RowCount());
  SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
  id = 1;
  SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
  ASSERT_EQ(SQL_SUCCESS, Exec("delete from #p where id = ?")) << Diag();
  EXPECT_EQ(1, RowCount());
  // Key 1 was deleted and key 2 renamed, so one name is left.
  EXPECT_EQ(std::vector<std::string>{"renamed"}, Names());
}

TEST_F(ExecuteParams, OneSetIsOneCallAndAnArrayIsOneBatch) {
  // The arrays are bound once for both halves of the test. With the default array size of 1 the
  // first execution uses only element 0.
  SQLINTEGER ids[3] = {10, 11, 12};
  char names[3][8] = {"a", "b", "c"};
  SQLLEN nameInd[3] = {SQL_NTS, SQL_NTS, SQL_NTS};
  SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, ids, 0, nullptr);
  // The buffer length of 8 is the stride between names; the column size of 7 is what appears as
  // varchar(7) in the declarations.
  SQLBindParameter(stmt_, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 7, 0, names, 8, nameInd);

  Mark();
  ASSERT_EQ(SQL_SUCCESS, Exec("insert into #p values (?, ?)")) << Diag();
  std::vector<std::string> sent = SinceMark();
  ASSERT_EQ(1u, sent.size());
  // The statement's parameters travel as typed values of sp_executesql.
  EXPECT_NE(std::string::npos, sent[0].find("rpc sp_executesql")) << sent[0];
  // The text names the parameters; the declarations follow it, typed from
  // the bindings, without a trailing comma.
  EXPECT_NE(std::string::npos, sent[0].find("'insert into #p values (@P1, @P2)'")) << sent[0];
  EXPECT_NE(std::string::npos, sent[0].find("'@P1 int,@P2 varchar(7)'")) << sent[0];
  EXPECT_LT(sent[0].find("values (@P1"), sent[0].find("'@P1 int")) << sent[0];

  // Key 10 was stored by the first execution, so the array gets fresh keys to stay clear of the
  // primary key.
  ids[0] = 20;
  ids[1] = 21;
  ids[2] = 22;
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(3), 0);
  Mark();
  ASSERT_EQ(SQL_SUCCESS, Exec("insert into #p values (?, ?)")) << Diag();
  // The count is the sum over the three sets, not that of the last one.
  EXPECT_EQ(3, RowCount());
  sent = SinceMark();
  ASSERT_EQ(1u, sent.size());
  EXPECT_NE(std::string::npos, sent[0].find("batch")) << sent[0];
  EXPECT_EQ(3u, Count(sent[0], "insert into #p values")) << sent[0];
  // Each set's statement starts on a line of its own.
  EXPECT_NE(std::string::npos, sent[0].find("(20,'a')\\r\\ninsert into #p values (21,'b')")) << "[" << sent[0] << "]";
  // Keys 10, 20, 21 and 22 in order: the single insert's "a", then the three of the array.
  EXPECT_EQ((std::vector<std::string>{"a", "a", "b", "c"}), Names());
}

TEST_F(ExecuteParams, StatusArrayWithAFailedAndAnIgnoredSet) {
  // This row takes key 3 beforehand, so the third parameter set runs into the primary key.
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("insert into #p values (3, 'there')")));
  SQLINTEGER ids[5] = {1, 2, 3, 4, 5};
  SQLUSMALLINT operations[5] = {SQL_PARAM_PROCEED, SQL_PARAM_IGNORE, SQL_PARAM_PROCEED, SQL_PARAM_PROCEED,
                                SQL_PARAM_IGNORE};
  // 99 is none of the SQL_PARAM status codes, so an element the driver leaves alone would show.
  SQLUSMALLINT status[5] = {99, 99, 99, 99, 99};
  SQLULEN processed = 0;
  SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, ids, 0, nullptr);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(5), 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAM_OPERATION_PTR, operations, 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAM_STATUS_PTR, status, 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);
  Mark();
  // Set 3 repeats a key: that set fails, the others go on.
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, Exec("insert into #p values (?, 'new')")) << Diag();
  EXPECT_EQ("23000", State());
  EXPECT_EQ(SQL_PARAM_SUCCESS, status[0]);
  EXPECT_EQ(SQL_PARAM_UNUSED, status[1]);
  EXPECT_EQ(SQL_PARAM_ERROR, status[2]);
  EXPECT_EQ(SQL_PARAM_SUCCESS, status[3]);
  EXPECT_EQ(SQL_PARAM_UNUSED, status[4]);
  // Processed counts all five sets, the failed and the ignored ones included, while the row count
  // covers only the two rows stored.
  EXPECT_EQ(5u, processed);
  EXPECT_EQ(2, RowCount());
  std::vector<std::string> sent = SinceMark();
  ASSERT_EQ(1u, sent.size());
  // Ignored sets are left out of the batch: 5 sets minus 2 make 3 inserts, the failing one among
  // them.
  EXPECT_EQ(3u, Count(sent[0], "insert into")) << sent[0];
  // These attributes point at local arrays and would also apply to the select in Names, so they
  // are taken off first.
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAM_OPERATION_PTR, nullptr, 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMS_PROCESSED_PTR, nullptr, 0);
  // Keys 1, 3 and 4 are present; the row with key 3 keeps its earlier name.
  EXPECT_EQ((std::vector<std::string>{"new", "there", "new"}), Names());
}

TEST_F(ExecuteParams, MissingValuesAreRefusedBeforeAnythingIsSent) {
  SQLINTEGER one = 1;
  SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &one, 0, nullptr);
  Mark();
  // Two markers but only one bound parameter: SQLSTATE 07002 reports the mismatch.
  EXPECT_EQ(SQL_ERROR, Exec("select ?, ?"));
  EXPECT_EQ("07002", State()) << Diag();
  // A value promised at execution time is waited for: nothing is sent
  // before it came, and a cancel drops the request.
  SQLLEN atExec = SQL_LEN_DATA_AT_EXEC(4);
  // The pointer value 2 is a token by which the application recognises the parameter, not an
  // address to read. The length in atExec is what marks the value as supplied later.
  SQLBindParameter(stmt_, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, reinterpret_cast<SQLPOINTER>(2), 0,
                   &atExec);
  EXPECT_EQ(SQL_NEED_DATA, Exec("select ?, ?")) << Diag();
  // The first value is 1, so its text written into the statement would read "select 1". The mark
  // was set before the refused attempt, so both attempts are covered.
  for (const std::string& line : SinceMark()) EXPECT_EQ(std::string::npos, line.find("select 1")) << line;
  // The cancel takes the statement out of its wait for data, where it could not execute anything
  // else.
  EXPECT_EQ(SQL_SUCCESS, SQLCancel(stmt_)) << Diag();
  // The statement stays usable.
  SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
  EXPECT_EQ(SQL_SUCCESS, Exec("select 1")) << Diag();
}

TEST_F(ExecuteParams, HostileTextArrivesAsOneValue) {
  // The text has 6019 characters and fits varchar(8000), but with each quote doubled it grows to
  // 9020. The limit must therefore apply to the value and not to its escaped form.
  const std::string longText = std::string(3000, '\'') + std::string(3000, 'x') + "'; drop table #p --";
  const std::vector<std::string> values = {
      "it's",
      "'); drop table #p; --",
      "a]b[c]",
      "/* not a comment */ -- nor this",
      "?",
      "N'x' + '",
      longText,
  };
  SQLINTEGER id = 0;
  std::vector<char> buf(longText.size() + 1);
  SQLLEN ind = 0;
  SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
  // The explicit length in ind tells where the value ends. No terminator is copied, and bytes left
  // from a longer earlier value are ignored.
  SQLBindParameter(stmt_, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 8000, 0, buf.data(), SQLLEN(buf.size()), &ind);
  for (size_t i = 0; i < values.size(); ++i) {
    id = SQLINTEGER(i);
    std::memcpy(buf.data(), values[i].data(), values[i].size());
    ind = SQLLEN(values[i].size());
    ASSERT_EQ(SQL_SUCCESS, Exec("insert into #p values (?, ?)")) << i << " " << Diag();
  }
  // A NUL inside a value travels as a typed parameter value, not as text.
  const std::string withNul("nul\0inside", 10);
  id = 50;
  std::memcpy(buf.data(), withNul.data(), withNul.size());
  ind = SQLLEN(withNul.size());
  ASSERT_EQ(SQL_SUCCESS, Exec("insert into #p values (?, ?)")) << Diag();
  // Both statements take the same two bindings. Deleting by name as well as id shows that the part
  // after the NUL arrived, and it removes the row before the final comparison.
  ASSERT_EQ(SQL_SUCCESS, Exec("delete from #p where id = ? and name = ?")) << Diag();
  EXPECT_EQ(1, RowCount());
  // The same values once more as an array: text with literals.
  const SQLLEN n = SQLLEN(values.size());
  std::vector<SQLINTEGER> ids(values.size());
  // One slot of buf.size() bytes per value, as wide as the longest one, because an array of texts
  // needs a constant stride.
  std::vector<char> texts(values.size() * buf.size());
  std::vector<SQLLEN> inds(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // Keys from 100 up avoid those already used and sort after them.
    ids[i] = SQLINTEGER(100 + i);
    std::memcpy(&texts[i * buf.size()], values[i].data(), values[i].size());
    inds[i] = SQLLEN(values[i].size());
  }
  SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
  SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, ids.data(), 0, nullptr);
  SQLBindParameter(stmt_, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 8000, 0, texts.data(), SQLLEN(buf.size()),
                   inds.data());
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(n), 0);
  ASSERT_EQ(SQL_SUCCESS, Exec("insert into #p values (?, ?)")) << Diag();
  EXPECT_EQ(n, RowCount());
  std::vector<std::string> expected = values;
  // Keys 0 to 6 come before 100 to 106, so the list is expected twice in its original order.
  expected.insert(expected.end(), values.begin(), values.end());
  EXPECT_EQ(expected, Names());
}

TEST_F(ExecuteParams, MarkerCountsAtAndBeyondTheLimits) {
  // More markers than one sp_executesql call takes: the values go as text.
  SQLINTEGER one = 1;
  std::string sql = "select count(*) from #p where 1 in (";
  const int many = 1500;
  for (int i = 1; i <= many; ++i) {
    sql += i == 1 ? "?" : ",?";
    // All 1500 parameters read the same variable, as binding allows several markers on one
    // address.
    SQLBindParameter(stmt_, SQLUSMALLINT(i), SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &one, 0, nullptr);
  }
  sql += ")";
  Mark();
  ASSERT_EQ(SQL_SUCCESS, Exec(sql)) << Diag();
  std::vector<std::string> sent;
  // Other requests may share the log, so only lines with this statement's text are kept.
  for (const std::string& line : SinceMark())
    if (line.find("where 1 in") != std::string::npos) sent.push_back(line);
  ASSERT_EQ(1u, sent.size());
  // The message is cut to 200 characters, because the line holds all 1500 values.
  EXPECT_NE(std::string::npos, sent[0].find("] batch ")) << sent[0].substr(0, 200);
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_));
  SQLINTEGER rows = -1;
  SQLGetData(stmt_, 1, SQL_C_LONG, &rows, 0, nullptr);
  // The table is empty, so the count is 0 even though 1 is in the list; a row must still come
  // back.
  EXPECT_EQ(0, rows);
  SQLFreeStmt(stmt_, SQL_CLOSE);
  SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
  // Beyond what the marker table counts: a clear error, nothing sent.
  std::string tooMany = "select 1 where 1 in (";
  for (int i = 0; i < 40000; ++i) tooMany += i == 0 ? "?" : ",?";
  tooMany += ")";
  Mark();
  // Nothing is bound for these markers, yet the expected message names their number rather than
  // the missing values.
  EXPECT_EQ(SQL_ERROR, Exec(tooMany));
  EXPECT_NE(std::string::npos, Diag().find("too many parameter markers")) << Diag();
  for (const std::string& line : SinceMark()) EXPECT_EQ(std::string::npos, line.find("where 1 in"));
}

TEST_F(ExecuteParams, ResultsAndCountsOfOneParameterizedBatch) {
  SQLINTEGER id = 7;
  // Markers are numbered through the whole batch, so the one in the select is parameter 2 although
  // it stands in another statement.
  SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
  SQLBindParameter(stmt_, 2, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
  ASSERT_EQ(SQL_SUCCESS, Exec("insert into #p values (?, 'seven'); select name from #p where id = ?; "
                              "update #p set name = 'x' where id = 0"))
      << Diag();
  // The three statements give three results: a count of 1, the selected row, and a count of 0.
  EXPECT_EQ(1, RowCount());
  ASSERT_EQ(SQL_SUCCESS, SQLMoreResults(stmt_)) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_)) << Diag();
  char name[16] = {};
  SQLLEN ind = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt_, 1, SQL_C_CHAR, name, sizeof name, &ind));
  EXPECT_STREQ("seven", name);
  EXPECT_EQ(SQL_NO_DATA, SQLFetch(stmt_));
  // The update touches no row but is still a result of its own. SQL_NO_DATA here would mean the
  // end of the batch, which only the last call may report.
  ASSERT_TRUE(SQL_SUCCEEDED(SQLMoreResults(stmt_))) << Diag();
  EXPECT_EQ(0, RowCount());
  EXPECT_EQ(SQL_NO_DATA, SQLMoreResults(stmt_));
}

TEST_F(ExecuteParams, EachSetOfAnArrayOfQueriesIsAResultOfItsOwn) {
  SQLINTEGER values[3] = {5, 6, 7};
  SQLUSMALLINT status[3] = {99, 99, 99};
  SQLULEN processed = 0;
  SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, values, 0, nullptr);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(3), 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAM_STATUS_PTR, status, 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);
  // One execution stands for three selects, whose results are 50, 60 and 70.
  ASSERT_EQ(SQL_SUCCESS, Exec("select ? * 10")) << Diag();
  for (int set = 0; set < 3; ++set) {
    // The first set's result is current right after the execution, so moving on before reading it
    // would skip it.
    if (set > 0) {
      ASSERT_EQ(SQL_SUCCESS, SQLMoreResults(stmt_)) << set << " " << Diag();
    }
    ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_)) << set;
    SQLINTEGER got = 0;
    SQLGetData(stmt_, 1, SQL_C_LONG, &got, 0, nullptr);
    EXPECT_EQ(values[set] * 10, got);
    EXPECT_EQ(SQL_NO_DATA, SQLFetch(stmt_));
  }
  EXPECT_EQ(SQL_NO_DATA, SQLMoreResults(stmt_));
  // The statuses are compared only after the last result has been read and SQLMoreResults has
  // reported the end.
  EXPECT_EQ((std::vector<SQLUSMALLINT>{SQL_PARAM_SUCCESS, SQL_PARAM_SUCCESS, SQL_PARAM_SUCCESS}),
            std::vector<SQLUSMALLINT>(status, status + 3));
  EXPECT_EQ(3u, processed);
  // The status and count pointers are taken off, but the array size stays 3 for the next
  // execution.
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMS_PROCESSED_PTR, nullptr, 0);
  // A statement without markers runs once, whatever the array size.
  Mark();
  ASSERT_EQ(SQL_SUCCESS, Exec("insert into #p values (77, 'once')")) << Diag();
  // A second run would also repeat key 77, so a count of 1 and a single insert in the request both
  // show one run.
  EXPECT_EQ(1, RowCount());
  EXPECT_EQ(1u, Count(SinceMark().back(), "insert into"));
}

TEST(ExecuteOlderProtocol, OneSetGoesAsTextWithLiterals) {
  // Without sp_executesql (a TDS 4.2 server) the values are written into
  // the statement as literals.
  marl::test::Emulator emu({"--refuse-login7", "--version", "6.5"});
  // This test makes its own emulator and session, because the server needs options other than the
  // fixture's.
  marl::test::Session c(emu);
  ASSERT_TRUE(c.connected);
  ASSERT_TRUE(SQL_SUCCEEDED(c.Exec("create table q (id int, name varchar(20))")));
  SQLINTEGER id = 4;
  char name[21] = "o'brien";
  SQLLEN nameInd = SQL_NTS;
  SQLBindParameter(c.stmt, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
  SQLBindParameter(c.stmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, name, sizeof name, &nameInd);
  ASSERT_EQ(SQL_SUCCESS, c.Exec("insert into q values (?, ?)"));
  const std::string log = emu.RequestLog();
  // The integer stands bare and the text is quoted, with its inner quote doubled: o'brien becomes
  // 'o''brien'.
  EXPECT_NE(std::string::npos, log.find("batch \"insert into q values (4,'o''brien')\"")) << log;
  EXPECT_EQ(std::string::npos, log.find("sp_executesql")) << log;
}

// Interval parameters are read from the application's SQL_INTERVAL_STRUCT
// by its fields (sign, then the year-month or day-second members), on both
// protocols.
TEST(IntervalParameters, FieldsAreReadWhereTheStructureHoldsThem) {
  // Each protocol gets a fresh emulator and connection, and the trace label tells which one
  // failed.
  for (const auto& protocol : marl::test::kProtocols) {
    SCOPED_TRACE(protocol.label);
    marl::test::Emulator emu(protocol.args);
    marl::test::Session c(emu);
    ASSERT_TRUE(c.connected);
    SQL_INTERVAL_STRUCT days{};
    days.interval_type = SQL_IS_DAY;
    // The sign is a flag beside the fields: SQL_TRUE means negative, so 3 days read as -3. The
    // months structure leaves it zero and stays positive.
    days.interval_sign = SQL_TRUE;
    // day_second and year_month share a union, so interval_type has to match the member filled in.
    // The order here is day, hour, minute, second, fraction.
    days.intval.day_second = {3, 0, 0, 0, 0};
    SQL_INTERVAL_STRUCT months{};
    months.interval_type = SQL_IS_MONTH;
    months.intval.year_month = {0, 7};
    SQLLEN size = sizeof(SQL_INTERVAL_STRUCT), size2 = sizeof(SQL_INTERVAL_STRUCT);
    // An interval with a single field converts to an exact number, so the parameter is declared
    // SQL_INTEGER and the server sees a plain integer.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(c.stmt, 1, SQL_PARAM_INPUT, SQL_C_INTERVAL_DAY, SQL_INTEGER, 2,
                                               0, &days, size, &size)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(c.stmt, 2, SQL_PARAM_INPUT, SQL_C_INTERVAL_MONTH, SQL_INTEGER, 2,
                                               0, &months, size2, &size2)));
    ASSERT_TRUE(SQL_SUCCEEDED(c.Exec("select ?, ?"))) << marl::test::FirstDiag(SQL_HANDLE_STMT, c.stmt);
    ASSERT_EQ(SQL_SUCCESS, SQLFetch(c.stmt));
    SQLINTEGER first = 0, second = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(c.stmt, 1, SQL_C_SLONG, &first, 0, nullptr)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(c.stmt, 2, SQL_C_SLONG, &second, 0, nullptr)));
    EXPECT_EQ(-3, first);
    EXPECT_EQ(7, second);
  }
}

// An emulator that answers every request late.
TEST(ExecuteAsync, PolledToCompletion) {
  // The delay of 0.4 seconds per request keeps the statement running long enough to be seen
  // unfinished.
  marl::test::Emulator emu({"--delay", "0.4", "--version", "9"});
  marl::test::Session c(emu);
  ASSERT_TRUE(c.connected);
  SQLHSTMT stmt = c.stmt;
  // Asynchronous mode is switched on after the connection is made, so only calls on this statement
  // can return SQL_STILL_EXECUTING.
  ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(stmt, SQL_ATTR_ASYNC_ENABLE,
                                        reinterpret_cast<SQLPOINTER>(SQL_ASYNC_ENABLE_ON), 0));
  SQLINTEGER value = 41;
  SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &value, 0, nullptr);
  // The text and the bound value stay alive and unchanged until the polling ends, since the calls
  // below refer to them again.
  std::u16string sql = U("select ? + 1");
  SQLRETURN rc = SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(sql.data()), SQL_NTS);
  EXPECT_EQ(SQL_STILL_EXECUTING, rc);
  // Another function meanwhile is out of sequence.
  EXPECT_EQ(SQL_ERROR, SQLFetch(stmt));
  int polls = 0;
  // At most 500 waits of 10 ms, about 5 seconds, so a statement that never finishes fails the test
  // instead of hanging it.
  while (rc == SQL_STILL_EXECUTING && polls < 500) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Repeating the same function on the handle asks for its state; it does not run the statement
    // a second time.
    rc = SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(sql.data()), SQL_NTS);
    ++polls;
  }
  ASSERT_EQ(SQL_SUCCESS, rc);
  // At 10 ms a wait, 0.4 seconds should take a few dozen polls. More than one shows that the call
  // did not simply block until the answer came.
  EXPECT_GT(polls, 1);
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt));
  SQLINTEGER got = 0;
  EXPECT_EQ(SQL_SUCCESS, SQLGetData(stmt, 1, SQL_C_LONG, &got, 0, nullptr));
  EXPECT_EQ(42, got);
}

}  // namespace
