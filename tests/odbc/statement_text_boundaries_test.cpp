// Statement text the driver writes around, between or into an application's
// statements: a parameter value, or a comment or literal of the application,
// must never change what runs. Each table runs its statements against the
// emulator on TDS 7.0 and 4.2, direct and prepared, with values bound and
// given at execution time, and compares the rows with what the application
// meant and the text on the wire (the emulator's request log) with the
// statement sent.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::Emulator;
using marl::test::FirstDiag;
using marl::test::kProtocols;
using marl::test::Protocol;
using marl::test::Session;

// How a statement is run and how its values reach the driver.
struct Mode {
  bool prepared;
  bool atExecution;
};
const Mode kModes[] = {{false, false}, {true, false}, {false, true}, {true, true}};

std::string Label(const Mode& m) {
  return std::string(m.prepared ? "prepared" : "direct") + (m.atExecution ? ", at execution" : ", bound");
}

class TextBoundaries : public ::testing::TestWithParam<Protocol> {
 protected:
  void Connect(const std::string& keywords = "") {
    emu_.emplace(GetParam().args);
    session_.Open(emu_->ConnectionString("marl27", keywords));
    ASSERT_TRUE(session_.connected) << FirstDiag(SQL_HANDLE_DBC, session_.dbc);
  }
  bool Tds7() const { return GetParam().args.empty(); }
  SQLHSTMT Stmt() { return session_.stmt; }
  std::string Diag() { return FirstDiag(SQL_HANDLE_STMT, session_.stmt); }
  std::string Log() { return emu_->RequestLog(); }
  // Whether the statement holds the server's error of that number.
  bool ServerError(SQLINTEGER native) {
    for (const auto& d : marl::test::DiagRecords(SQL_HANDLE_STMT, session_.stmt))
      if (d.native == native) return true;
    return false;
  }

  // A statement of the driver's own, on a fresh handle.
  void Run(const std::string& sql) {
    SQLHSTMT s = session_.NewStatement();
    std::u16string w = marl::test::U(sql);
    const SQLRETURN rc = SQLExecDirectW(s, reinterpret_cast<SQLWCHAR*>(w.data()), SQL_NTS);
    ASSERT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) << sql << ": " << FirstDiag(SQL_HANDLE_STMT, s);
    while (SQL_SUCCEEDED(SQLMoreResults(s))) {
    }
    SQLFreeHandle(SQL_HANDLE_STMT, s);
  }
  // The rows of a query, each column as text joined by "|".
  std::vector<std::string> Rows(const std::string& sql) {
    SQLHSTMT s = session_.NewStatement();
    std::u16string w = marl::test::U(sql);
    std::vector<std::string> rows;
    EXPECT_TRUE(SQL_SUCCEEDED(SQLExecDirectW(s, reinterpret_cast<SQLWCHAR*>(w.data()), SQL_NTS)))
        << sql << ": " << FirstDiag(SQL_HANDLE_STMT, s);
    ReadRows(s, &rows);
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    return rows;
  }
  static void ReadRows(SQLHSTMT s, std::vector<std::string>* rows) {
    SQLSMALLINT columns = 0;
    SQLNumResultCols(s, &columns);
    while (columns > 0 && SQLFetch(s) == SQL_SUCCESS) {
      std::string row;
      for (SQLUSMALLINT c = 1; c <= columns; ++c) {
        char buf[512] = {};
        SQLLEN ind = 0;
        SQLGetData(s, c, SQL_C_CHAR, buf, sizeof buf, &ind);
        if (c > 1) row += "|";
        row += ind == SQL_NULL_DATA ? "NULL" : std::string(buf);
      }
      rows->push_back(row);
    }
  }

  // Runs sql on the statement handle with the character values bound (one
  // set) or given at execution time; the statement's return code.
  SQLRETURN Execute(const std::string& sql, const std::vector<std::string>& values, const Mode& mode,
                    SQLSMALLINT sqlType = SQL_VARCHAR) {
    SQLHSTMT s = Stmt();
    SQLFreeStmt(s, SQL_CLOSE);
    SQLFreeStmt(s, SQL_RESET_PARAMS);
    buffers_.assign(values.begin(), values.end());
    indicators_.assign(values.size(), 0);
    for (size_t i = 0; i < values.size(); ++i) {
      indicators_[i] = mode.atExecution ? SQL_LEN_DATA_AT_EXEC(SQLLEN(values[i].size())) : SQLLEN(values[i].size());
      SQLBindParameter(s, SQLUSMALLINT(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, sqlType, 200, 0,
                       mode.atExecution ? reinterpret_cast<SQLPOINTER>(i + 1) : buffers_[i].data(), 0,
                       &indicators_[i]);
    }
    return PutValues(ExecuteText(s, sql, mode.prepared), values);
  }
  // Runs the text on s, prepared and then executed, or directly.
  static SQLRETURN ExecuteText(SQLHSTMT s, const std::string& sql, bool prepared) {
    std::u16string w = marl::test::U(sql);
    if (!prepared) return SQLExecDirectW(s, reinterpret_cast<SQLWCHAR*>(w.data()), SQL_NTS);
    const SQLRETURN rc = SQLPrepareW(s, reinterpret_cast<SQLWCHAR*>(w.data()), SQL_NTS);
    return SQL_SUCCEEDED(rc) ? SQLExecute(s) : rc;
  }
  // Answers SQL_NEED_DATA with the values, token k being value k.
  SQLRETURN PutValues(SQLRETURN rc, const std::vector<std::string>& values) {
    while (rc == SQL_NEED_DATA) {
      SQLPOINTER token = nullptr;
      rc = SQLParamData(Stmt(), &token);
      if (rc != SQL_NEED_DATA) break;
      const std::string& v = values[size_t(reinterpret_cast<uintptr_t>(token)) - 1];
      if (!SQL_SUCCEEDED(SQLPutData(Stmt(), const_cast<char*>(v.data()), SQLLEN(v.size())))) return SQL_ERROR;
    }
    return rc;
  }

  std::optional<Emulator> emu_;
  Session session_;
  std::vector<std::string> buffers_;
  std::vector<SQLLEN> indicators_;
};

// A parameter array executed as one batch: each set's statement starts on a
// new line, so a text ending in a line comment cannot take in the next set,
// nor a value holding a line end run as SQL. A text ending inside a block
// comment goes once and fails with the server's error: no value after it can
// close the comment.
TEST_P(TextBoundaries, ParameterArrayBatchesKeepEachSetApart) {
  Connect();
  Run("create table arr (v varchar(100))");
  struct Case {
    const char* text;
    bool fails;
  };
  const Case cases[] = {
      {"insert into arr values (?) -- note", false},
      {"insert into arr values (?) /* note", true},
      {"insert into arr values (?) /* a /* b */ note", true},
  };
  const std::vector<std::string> values = {"a", "b\ndelete from arr --", "*/ delete from arr --"};
  for (const Case& c : cases) {
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(std::string(c.text) + ", " + Label(mode));
      Run("delete from arr");
      Run("insert into arr values ('kept')");
      const size_t logged = Log().size();
      constexpr SQLULEN kSets = 3;
      SQLUSMALLINT status[kSets] = {99, 99, 99};
      SQLULEN processed = 0;
      std::vector<char> data(kSets * 100, 0);
      std::vector<SQLLEN> ind(kSets);
      for (size_t i = 0; i < kSets; ++i) {
        std::memcpy(&data[i * 100], values[i].data(), values[i].size());
        ind[i] = mode.atExecution ? SQL_LEN_DATA_AT_EXEC(SQLLEN(values[i].size())) : SQLLEN(values[i].size());
      }
      SQLHSTMT s = Stmt();
      SQLFreeStmt(s, SQL_CLOSE);
      SQLFreeStmt(s, SQL_RESET_PARAMS);
      SQLSetStmtAttr(s, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(kSets), 0);
      SQLSetStmtAttr(s, SQL_ATTR_PARAM_STATUS_PTR, status, 0);
      SQLSetStmtAttr(s, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);
      SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 100, 0, data.data(), 100, ind.data());
      SQLRETURN rc = ExecuteText(s, c.text, mode.prepared);
      while (rc == SQL_NEED_DATA) {
        SQLPOINTER token = nullptr;
        rc = SQLParamData(s, &token);
        if (rc != SQL_NEED_DATA) break;
        // The set awaiting its value is the one being processed.
        const size_t set = processed >= 1 && processed <= kSets ? processed - 1 : 0;
        SQLPutData(s, &data[set * 100], SQLLEN(values[set].size()));
      }
      const bool missingEndMark = ServerError(113);
      const std::string diag = Diag();
      while (SQL_SUCCEEDED(rc) && SQL_SUCCEEDED(SQLMoreResults(s))) {
      }
      SQLFreeStmt(s, SQL_CLOSE);
      SQLSetStmtAttr(s, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
      SQLSetStmtAttr(s, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
      SQLSetStmtAttr(s, SQL_ATTR_PARAMS_PROCESSED_PTR, nullptr, 0);
      const std::vector<std::string> rows = Rows("select v from arr order by v");
      if (c.fails) {
        // Direct: the first set failed with the server's error, the others
        // never ran. Prepared: the server refused the text before any value.
        EXPECT_NE(SQL_SUCCESS, rc);
        if (!mode.prepared) {
          EXPECT_EQ(SQL_PARAM_ERROR, status[0]);
          for (SQLULEN i = 1; i < kSets; ++i) EXPECT_EQ(SQL_PARAM_UNUSED, status[i]) << i;
          EXPECT_TRUE(missingEndMark) << diag << Log().substr(logged);
        }
        EXPECT_EQ((std::vector<std::string>{"kept"}), rows);
        // The text went once, alone: no later value reached the server.
        if (!mode.prepared) {
          EXPECT_EQ(std::string::npos, Log().find("delete from arr", logged)) << Log().substr(logged);
        }
      } else {
        EXPECT_TRUE(SQL_SUCCEEDED(rc)) << Diag();
        EXPECT_EQ((std::vector<std::string>{"*/ delete from arr --", "a", "b\ndelete from arr --", "kept"}), rows);
        for (SQLUSMALLINT st : status) EXPECT_EQ(SQL_PARAM_SUCCESS, st);
        const std::string log = Log().substr(logged);
        if (!mode.prepared) {
          EXPECT_NE(std::string::npos, log.find("-- note\\r\\ninsert into arr")) << log;
        }
      }
    }
  }
}

// Long values at execution time go in a batch the driver ends with its own
// commit: it stands on a line of its own, so the application's trailing
// comment cannot take it in (the transaction would stay open and the row be
// lost), and an open block comment fails the batch as the server reads it.
TEST_P(TextBoundaries, LongDataBatchEndsOnItsOwnLine) {
  Connect();
  Run("create table ld (id int, c text null)");
  struct Case {
    const char* text;
    bool fails;
  };
  const Case cases[] = {
      {"insert into ld (id, c) values (?, ?) -- note", false},
      {"insert into ld (id, c) values (?, ?) /* note", true},
  };
  const std::string longValue(9000, 'L');
  for (const Case& c : cases) {
    for (const bool prepared : {false, true}) {
      SCOPED_TRACE(std::string(c.text) + (prepared ? ", prepared" : ", direct"));
      Run("delete from ld");
      SQLHSTMT s = Stmt();
      SQLFreeStmt(s, SQL_CLOSE);
      SQLFreeStmt(s, SQL_RESET_PARAMS);
      SQLINTEGER id = 7;
      // A plain SQL_DATA_AT_EXEC: a long value, sent by text pointer.
      SQLLEN atExec = SQL_DATA_AT_EXEC;
      SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
      SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, longValue.size(), 0,
                       reinterpret_cast<SQLPOINTER>(2), 0, &atExec);
      const SQLRETURN rc = PutValues(ExecuteText(s, c.text, prepared), {"", longValue});
      SQLFreeStmt(s, SQL_CLOSE);
      EXPECT_EQ((std::vector<std::string>{"0"}), Rows("select @@trancount"));
      const std::vector<std::string> rows = Rows("select id, datalength(c) from ld");
      if (c.fails) {
        EXPECT_EQ(SQL_ERROR, rc);
        EXPECT_TRUE(rows.empty());
      } else {
        EXPECT_TRUE(SQL_SUCCEEDED(rc)) << Diag();
        EXPECT_EQ((std::vector<std::string>{"7|9000"}), rows);
      }
    }
  }
  if (Tds7()) {
    EXPECT_NE(std::string::npos, Log().find("-- note\\r\\nexec sp_droporphans"));
  }
}

// The driver's wrappers around one statement (the describe before
// execution, the prepare check, a server cursor) keep their own text on a
// line of their own: a statement ending in a line comment describes, opens
// and runs, and one ending inside a block comment fails without leaving
// the session describing or compiling only.
TEST_P(TextBoundaries, WrappersAroundAStatementKeepTheSessionSound) {
  Connect();
  Run("create table w (v varchar(10))");
  Run("insert into w values ('one')");
  for (const char* ending : {" -- c", " /* c"}) {
    const bool open = ending[2] == '*';
    const std::string text = std::string("select v from w") + ending;
    for (const bool cursor : {false, true}) {
      SCOPED_TRACE(text + (cursor ? ", server cursor" : ", described before execution"));
      SQLHSTMT s = session_.NewStatement();
      if (cursor) {
        SQLSetStmtAttr(s, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0);
        SQLSetStmtAttr(s, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_READ_ONLY), 0);
      }
      std::u16string w = marl::test::U(text);
      SQLRETURN rc = SQLPrepareW(s, reinterpret_cast<SQLWCHAR*>(w.data()), SQL_NTS);
      SQLSMALLINT columns = -1;
      if (SQL_SUCCEEDED(rc)) rc = SQLNumResultCols(s, &columns);
      if (SQL_SUCCEEDED(rc)) rc = SQLExecute(s);
      std::vector<std::string> rows;
      if (SQL_SUCCEEDED(rc)) ReadRows(s, &rows);
      const std::string diag = FirstDiag(SQL_HANDLE_STMT, s);
      SQLFreeHandle(SQL_HANDLE_STMT, s);
      if (open) {
        EXPECT_FALSE(SQL_SUCCEEDED(rc) && !rows.empty());
      } else {
        EXPECT_TRUE(SQL_SUCCEEDED(rc)) << diag;
        EXPECT_EQ(1, columns);
        EXPECT_EQ((std::vector<std::string>{"one"}), rows);
      }
      // Neither FMTONLY nor NOEXEC was left on.
      EXPECT_EQ((std::vector<std::string>{"one|1"}), Rows("select v, count(*) from w group by v"));
    }
  }
}

// Markers are found as the server reads comments: "--" anywhere (also after
// "*)" and before "(*"), line ends CR or LF, block comments nested. A value
// written where the server sees a comment would end that comment with its
// own line end and run.
TEST_P(TextBoundaries, MarkersInsideCommentsAreNotMarkers) {
  Connect();
  const char* texts[] = {
      "select 5 -- ?\n, ?",
      "select count(*)-- how many ?\n, ?",
      "select 5 --(* note ?\n, ?",
      "select 5 /* a /* b */ ? */, ?",
      "select 5 -- a ?\r, ?",
  };
  const std::vector<std::string> values = {"x\n, 6*7 --", "y"};
  for (const char* text : texts) {
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(std::string(text) + ", " + Label(mode));
      std::u16string w = marl::test::U(text);
      SQLHSTMT probe = session_.NewStatement();
      ASSERT_TRUE(SQL_SUCCEEDED(SQLPrepareW(probe, reinterpret_cast<SQLWCHAR*>(w.data()), SQL_NTS)));
      SQLSMALLINT count = -1;
      EXPECT_EQ(SQL_SUCCESS, SQLNumParams(probe, &count));
      EXPECT_EQ(1, count);
      SQLFreeHandle(SQL_HANDLE_STMT, probe);

      const SQLRETURN rc = Execute(text, values, mode);
      ASSERT_TRUE(SQL_SUCCEEDED(rc)) << Diag();
      std::vector<std::string> rows;
      ReadRows(Stmt(), &rows);
      const std::string first = std::string(text).find("count") != std::string::npos ? "1" : "5";
      EXPECT_EQ((std::vector<std::string>{first + "|x\n, 6*7 --"}), rows);
    }
  }
}

// {fn} on TDS 4.2 is rewritten by the driver: a comment inside an argument
// keeps its line end, so the text after it is not taken into the comment.
TEST_P(TextBoundaries, ScalarFunctionsKeepCommentsAndLineEnds) {
  Connect();
  struct Case {
    const char* text;
    std::vector<std::string> values;
    const char* row;
  };
  const Case cases[] = {
      {"select {fn ucase('a' -- note\n)}, ('b'\n)", {}, "A|b"},
      {"select {fn ucase(? -- upper\n)}, {fn lcase(?)}", {"a", "B"}, "A|b"},
      {"select {fn ucase(? -- note\n)}", {"q"}, "Q"},
      {"select {fn ucase(? /* ) */)} /* {fn lcase(?)} */", {"r"}, "R"},
  };
  for (const Case& c : cases) {
    for (const Mode& mode : kModes) {
      if (mode.atExecution && c.values.empty()) continue;
      SCOPED_TRACE(std::string(c.text) + ", " + Label(mode));
      ASSERT_TRUE(SQL_SUCCEEDED(Execute(c.text, c.values, mode))) << Diag();
      std::vector<std::string> rows;
      ReadRows(Stmt(), &rows);
      EXPECT_EQ((std::vector<std::string>{c.row}), rows);
    }
  }
  if (!Tds7()) {
    EXPECT_NE(std::string::npos, Log().find("upper('a' -- note\\n)")) << Log();
  }
}

// The rewrite of numeric literals of more than 38 digits touches only a
// select item that is one such literal; an application's string, name or
// expression goes as written.
TEST_P(TextBoundaries, LargeNumericRewriteTouchesOnlyLiteralItems) {
  Connect("SupportNumericPrecisionGreaterThan38=1;");
  Run("create table victim (x int)");
  Run("insert into victim values (1)");
  const std::string x40(40, 'x'), d40(40, '4'), z40(40, '0');
  struct Case {
    std::string text;
    std::string row;
  };
  const Case cases[] = {
      {"select '5 +.5;delete/**/from/**/victim;--" + x40 + "'", "5 +.5;delete/**/from/**/victim;--" + x40},
      {"select 'a " + d40 + " b'", "a " + d40 + " b"},
      {"select 1.5/3." + z40, "0.5"},
      {"select 2 -- " + d40 + "\n, 'c'", "2|c"},
      {"select " + d40 + " as n", d40},
  };
  for (const Case& c : cases) {
    for (const bool prepared : {false, true}) {
      SCOPED_TRACE(c.text + (prepared ? ", prepared" : ", direct"));
      const size_t logged = Log().size();
      ASSERT_TRUE(SQL_SUCCEEDED(Execute(c.text, {}, Mode{prepared, false}))) << Diag();
      std::vector<std::string> rows;
      ReadRows(Stmt(), &rows);
      ASSERT_EQ(1u, rows.size());
      if (c.row == "0.5") EXPECT_EQ(0.5, std::stod(rows[0])) << rows[0];
      else EXPECT_EQ(c.row, rows[0]);
      const std::string log = Log().substr(logged);
      if (c.text.find(" as n") == std::string::npos) {
        EXPECT_EQ(std::string::npos, log.find("DIDave")) << log;
      } else {
        EXPECT_NE(std::string::npos, log.find("'" + d40 + "' as DIDave_Numeric_Emulation0")) << log;
      }
    }
  }
  EXPECT_EQ((std::vector<std::string>{"1"}), Rows("select count(*) from victim"));
}

INSTANTIATE_TEST_SUITE_P(Protocols, TextBoundaries, ::testing::ValuesIn(kProtocols),
                         [](const auto& info) { return info.index == 0 ? "Tds70" : "Tds42"; });

}  // namespace
