// Prepared statements through unixODBC against the TDS emulator: prepare once
// and execute many times, re-prepare, the UseProcForPrepare choices (sp_prepare,
// compile-only check batches, generated procedures on TDS 4.2), a connection
// busy with another statement, the result columns known after a prepare, and
// the prepared handles and procedures the emulator still holds after frees,
// re-prepares, disconnects and errors.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulator.h"

namespace {

std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// One environment and connection to an emulator; statements are made by
// the tests.
class Session {
 public:
  Session(const marl::test::Emulator& emu, const std::string& extra) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
    std::u16string cs = U(emu.ConnectionString("marl27", extra));
    rc_ = SQLDriverConnectW(dbc_, nullptr, reinterpret_cast<SQLWCHAR*>(cs.data()), SQL_NTS, nullptr,
                            0, nullptr, SQL_DRIVER_NOPROMPT);
  }
  ~Session() {
    Disconnect();
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  bool Connected() const { return SQL_SUCCEEDED(rc_); }
  void Disconnect() {
    if (!connected_once_) return;
    SQLDisconnect(dbc_);
    connected_once_ = false;
  }
  SQLHSTMT NewStatement() {
    SQLHSTMT s = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &s);
    return s;
  }
  SQLHDBC dbc() const { return dbc_; }

 private:
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  SQLRETURN rc_ = SQL_ERROR;
  bool connected_once_ = true;
};

SQLRETURN Prepare(SQLHSTMT s, const std::string& sql) {
  std::u16string text = U(sql);
  return SQLPrepareW(s, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
}

SQLRETURN Exec(SQLHSTMT s, const std::string& sql) {
  std::u16string text = U(sql);
  return SQLExecDirectW(s, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
}

// "STATE native text" of the first record, empty when there is none.
std::string Diag(SQLSMALLINT type, SQLHANDLE h) {
  SQLWCHAR state[6] = {}, text[1024] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  if (!SQL_SUCCEEDED(SQLGetDiagRecW(type, h, 1, state, &native, text, 1024, &length))) return "";
  std::string s;
  for (int i = 0; state[i] != 0; ++i) s.push_back(char(state[i]));
  s += " " + std::to_string(native) + " ";
  for (int i = 0; text[i] != 0; ++i) s.push_back(char(text[i]));
  return s;
}
std::string Diag(SQLHSTMT s) { return Diag(SQL_HANDLE_STMT, s); }

// The first column of every row of a query, as text.
std::vector<std::string> Column1(SQLHSTMT s, const std::string& sql) {
  std::vector<std::string> out;
  if (!SQL_SUCCEEDED(Exec(s, sql))) return {"<error " + Diag(s) + ">"};
  while (SQL_SUCCEEDED(SQLFetch(s))) {
    char buf[256] = {};
    SQLLEN ind = 0;
    SQLGetData(s, 1, SQL_C_CHAR, buf, sizeof buf, &ind);
    out.push_back(ind == SQL_NULL_DATA ? "<null>" : buf);
  }
  SQLFreeStmt(s, SQL_CLOSE);
  return out;
}

// Prepared handles (all sessions, ended ones included) and generated
// procedures the emulator still holds.
struct Held {
  int handles = -1;
  int procedures = -1;
  bool operator==(const Held& o) const { return handles == o.handles && procedures == o.procedures; }
};
std::ostream& operator<<(std::ostream& os, const Held& h) {
  return os << "{handles " << h.handles << ", procedures " << h.procedures << "}";
}

// Asked over a connection of its own, so the counting never disturbs the
// statements under test.
Held HeldOn(const marl::test::Emulator& emu, const std::string& extra = "") {
  Session probe(emu, extra);
  Held h;
  if (!probe.Connected()) return h;
  SQLHSTMT s = probe.NewStatement();
  if (SQL_SUCCEEDED(Exec(s, "exec tds_prepared_count")) && SQL_SUCCEEDED(SQLFetch(s))) {
    SQLINTEGER a = 0, b = 0;
    SQLGetData(s, 1, SQL_C_SLONG, &a, 0, nullptr);
    SQLGetData(s, 2, SQL_C_SLONG, &b, 0, nullptr);
    h.handles = a;
    h.procedures = b;
  }
  SQLFreeHandle(SQL_HANDLE_STMT, s);
  return h;
}

int Count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// Requests logged after a mark.
struct LogMark {
  explicit LogMark(const marl::test::Emulator& emu) : emu_(emu), at_(emu.RequestLog().size()) {}
  std::string Since() const { return emu_.RequestLog().substr(at_); }
  const marl::test::Emulator& emu_;
  size_t at_;
};

// One integer parameter bound to *value.
void BindInt(SQLHSTMT s, SQLUSMALLINT n, SQLINTEGER* value) {
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(s, n, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, value,
                                          0, nullptr));
}

// ---------------------------------------------------------------------------
// Compile-only checks: UseProcForPrepare=0 on TDS 7.

class CheckBatch : public ::testing::Test {
 protected:
  marl::test::Emulator emu_{std::vector<std::string>{}};
};

TEST_F(CheckBatch, NoexecBatchAtPrepareThenEveryExecuteRunsTheText) {
  Session db(emu_, "UseProcForPrepare=0;");
  ASSERT_TRUE(db.Connected());
  SQLHSTMT s = db.NewStatement();
  ASSERT_EQ(SQL_SUCCESS, Exec(s, "create table t1 (a int, b varchar(10))"));
  LogMark mark(emu_);
  ASSERT_EQ(SQL_SUCCESS, Prepare(s, "insert into t1 values (7, 'x')")) << Diag(s);
  std::string log = mark.Since();
  EXPECT_EQ(1, Count(log, "SET NOEXEC ON insert into t1 values (7, 'x') SET NOEXEC OFF")) << log;
  EXPECT_EQ(0, Count(log, "rpc")) << log;
  // Nothing ran at prepare time.
  SQLHSTMT q = db.NewStatement();
  EXPECT_EQ(std::vector<std::string>{}, Column1(q, "select a from t1"));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(SQL_SUCCESS, SQLExecute(s)) << Diag(s);
  EXPECT_EQ((std::vector<std::string>{"7", "7", "7"}), Column1(q, "select a from t1"));
  EXPECT_EQ((Held{0, 0}), HeldOn(emu_));
}

TEST_F(CheckBatch, MarkersAreCompiledWithStandInsAndErrorsReported) {
  Session db(emu_, "UseProcForPrepare=0;");
  ASSERT_TRUE(db.Connected());
  SQLHSTMT s = db.NewStatement();
  ASSERT_EQ(SQL_SUCCESS, Exec(s, "create table t2 (a int, b varchar(10))"));
  LogMark mark(emu_);
  // Unbound markers become NULL; a bound one a literal of its type.
  ASSERT_EQ(SQL_SUCCESS, Prepare(s, "update t2 set b = ? where a = ?")) << Diag(s);
  EXPECT_EQ(1, Count(mark.Since(), "SET NOEXEC ON update t2 set b = NULL where a = NULL SET NOEXEC OFF"))
      << mark.Since();
  SQLINTEGER v = 1;
  BindInt(s, 1, &v);
  ASSERT_EQ(SQL_SUCCESS, Prepare(s, "select a from t2 where a = ?")) << Diag(s);
  EXPECT_EQ(1, Count(mark.Since(), "SET NOEXEC ON select a from t2 where a = 0 SET NOEXEC OFF"))
      << mark.Since();

  // A statement the server cannot compile fails at prepare with its error.
  EXPECT_EQ(SQL_ERROR, Prepare(s, "select a from no_such_table"));
  EXPECT_EQ("42S02 208", Diag(s).substr(0, 9)) << Diag(s);
  EXPECT_EQ(SQL_ERROR, Prepare(s, "select * fromm t2"));
  EXPECT_EQ("42000", Diag(s).substr(0, 5)) << Diag(s);
  // The session is not left in NOEXEC mode by the failures.
  SQLHSTMT q = db.NewStatement();
  EXPECT_EQ(std::vector<std::string>{"5"}, Column1(q, "select 5"));
}

TEST_F(CheckBatch, CreateOfAModuleIsCheckedWithParseonlyInThreeBatches) {
  Session db(emu_, "UseProcForPrepare=0;");
  ASSERT_TRUE(db.Connected());
  SQLHSTMT s = db.NewStatement();
  LogMark mark(emu_);
  ASSERT_EQ(SQL_SUCCESS, Prepare(s, "create procedure p_checked as select 11")) << Diag(s);
  std::string log = mark.Since();
  const size_t on = log.find("batch 'SET PARSEONLY ON '");
  const size_t text = log.find("batch 'create procedure p_checked as select 11'");
  const size_t off = log.find("batch ' SET PARSEONLY OFF'");
  ASSERT_NE(std::string::npos, on) << log;
  ASSERT_NE(std::string::npos, text) << log;
  ASSERT_NE(std::string::npos, off) << log;
  EXPECT_LT(on, text);
  EXPECT_LT(text, off);
  SQLHSTMT q = db.NewStatement();
  // Parsed only: the procedure does not exist before the execute.
  EXPECT_EQ(SQL_ERROR, Exec(q, "exec p_checked"));
  SQLFreeStmt(q, SQL_CLOSE);
  ASSERT_EQ(SQL_SUCCESS, SQLExecute(s)) << Diag(s);
  EXPECT_EQ(std::vector<std::string>{"11"}, Column1(q, "exec p_checked"));

  // Which CREATE statements take the PARSEONLY form: a word after CREATE
  // whose second letter is not A or N.
  const struct {
    const char* sql;
    bool parseOnly;
  } cases[] = {
      {"create view v_checked as select 1 as c", true},
      {"CREATE TRIGGER tr_x ON t9 FOR INSERT AS select 1", true},
      {"create table t_checked (a int)", false},
      {"create index ix_checked on t_checked (a)", false},
      {"create unique index ux on t_checked (a)", false},
  };
  for (const auto& c : cases) {
    LogMark m(emu_);
    Prepare(s, c.sql);
    EXPECT_EQ(c.parseOnly ? 1 : 0, Count(m.Since(), "SET PARSEONLY ON")) << c.sql << "\n" << m.Since();
    EXPECT_EQ(c.parseOnly ? 0 : 1, Count(m.Since(), "SET NOEXEC ON")) << c.sql << "\n" << m.Since();
  }
}

}  // namespace
