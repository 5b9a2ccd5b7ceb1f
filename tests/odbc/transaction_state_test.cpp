// What the driver knows of an open transaction, against what the server
// has: SET statements the driver sends for connection attributes, an
// application's own COMMIT TRAN or ROLLBACK TRAN in manual-commit mode, and
// a long value at execution that is cancelled half-way. Each case runs on a
// TDS 7.0 server, a TDS 4.2 server with implicit transactions, and a TDS 4.2
// server without them (where the driver opens transactions with BEGIN TRAN);
// it checks what was sent, what each call returned, and what the table
// holds as a fresh connection sees it.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::Emulator;
using marl::test::FirstDiag;
using marl::test::Session;

SQLPOINTER V(SQLULEN value) { return reinterpret_cast<SQLPOINTER>(value); }

struct Server {
  const char* label;
  std::vector<std::string> args;
  bool beginsTransactions;  // no implicit transactions: the driver sends BEGIN TRAN
};

const Server kServers[] = {
    {"TDS 7.0", {}, false},
    {"TDS 4.2", {"--refuse-login7", "--version", "6.5"}, false},
    {"TDS 4.2 without implicit transactions", {"--refuse-login7", "--version", "6.0"}, true},
};

int Count(const std::string& log, const std::string& text) {
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

// The rows of a one-column integer table as a new connection sees them.
std::string RowsAfterReconnect(const Emulator& emu, const std::string& table) {
  Session s(emu);
  if (!s.connected) return "(no connection: " + FirstDiag(SQL_HANDLE_DBC, s.dbc) + ")";
  if (!SQL_SUCCEEDED(s.Exec("select x from " + table + " order by x"))) return "(" + s.Diag() + ")";
  return s.Rows();
}

std::string DbcDiag(const Session& s) { return FirstDiag(SQL_HANDLE_DBC, s.dbc); }

// A table made on a connection of its own, committed before the case runs.
void CreateTable(const Emulator& emu, const std::string& table, const std::string& columns) {
  Session setup(emu);
  ASSERT_TRUE(setup.connected);
  ASSERT_EQ(SQL_SUCCESS, setup.Exec("create table " + table + " (" + columns + ")")) << setup.Diag();
}

// Quoted identifiers switched off inside a manual-commit transaction: the
// driver sends only the SET, and the transaction stays the one SQLEndTran
// ends, whether or not another statement follows the SET (where the driver
// begins transactions, none nests).
TEST(TransactionState, SetStatementForAnAttributeKeepsTheTransaction) {
  struct Case {
    bool insertAfterSet;
    SQLSMALLINT completion;
    const char* sent;
    const char* rows;
  } cases[] = {
      {false, SQL_COMMIT, "IF @@TRANCOUNT > 0 COMMIT TRAN", "1"},
      {false, SQL_ROLLBACK, "IF @@TRANCOUNT > 0 ROLLBACK TRAN", ""},
      {true, SQL_COMMIT, "IF @@TRANCOUNT > 0 COMMIT TRAN", "1 2"},
      {true, SQL_ROLLBACK, "IF @@TRANCOUNT > 0 ROLLBACK TRAN", ""},
  };
  for (const Server& server : kServers) {
    Emulator emu(server.args);
    int n = 0;
    for (const Case& c : cases) {
      const std::string table = "q" + std::to_string(++n);
      SCOPED_TRACE(std::string(server.label) + ", " + table);
      ASSERT_NO_FATAL_FAILURE(CreateTable(emu, table, "x int"));
      Session s(emu);
      ASSERT_TRUE(s.connected);
      ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttrW(s.dbc, SQL_ATTR_AUTOCOMMIT, V(SQL_AUTOCOMMIT_OFF), 0));
      EXPECT_EQ(SQL_SUCCESS, s.Exec("insert into " + table + " values (1)")) << s.Diag();
      SQLFreeStmt(s.stmt, SQL_CLOSE);
      const size_t before = emu.RequestLog().size();
      EXPECT_EQ(SQL_SUCCESS, SQLSetConnectAttrW(s.dbc, 1217, V(0), 0)) << DbcDiag(s);
      if (c.insertAfterSet) {
        EXPECT_EQ(SQL_SUCCESS, s.Exec("insert into " + table + " values (2)")) << s.Diag();
        SQLFreeStmt(s.stmt, SQL_CLOSE);
      }
      EXPECT_EQ(SQL_SUCCESS, SQLEndTran(SQL_HANDLE_DBC, s.dbc, c.completion)) << DbcDiag(s);
      const std::string sent = emu.RequestLog().substr(before);
      EXPECT_EQ(1, Count(sent, "set quoted_identifier off")) << sent;
      EXPECT_EQ(1, Count(sent, c.sent)) << sent;
      if (server.beginsTransactions) {
        EXPECT_EQ(0, Count(sent, "'BEGIN TRAN")) << sent;
      }
      EXPECT_EQ(SQL_SUCCESS, s.Disconnect()) << DbcDiag(s);
      EXPECT_EQ(c.rows, RowsAfterReconnect(emu, table));
    }
  }
}

// The application ends the transaction itself with COMMIT TRAN or ROLLBACK
// TRAN; the next statement must run inside a new transaction, which
// SQLEndTran then ends. Where the driver begins transactions, it sends a
// conditional BEGIN TRAN before each statement, so none nests.
TEST(TransactionState, ApplicationsOwnEndLeavesNoLaterWorkOutsideATransaction) {
  struct Case {
    const char* own;  // what the application sends after its first insert
    SQLSMALLINT completion;
    const char* rows;
  } cases[] = {
      {"commit tran", SQL_ROLLBACK, "1"},
      {"rollback tran", SQL_COMMIT, "2"},
      {"commit tran", SQL_COMMIT, "1 2"},
  };
  for (const Server& server : kServers) {
    Emulator emu(server.args);
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(server.label) + ", " + c.own + (c.completion == SQL_COMMIT ? ", commit" : ", rollback"));
      const std::string table = "a" + std::to_string(++n);
      ASSERT_NO_FATAL_FAILURE(CreateTable(emu, table, "x int"));
      Session s(emu);
      ASSERT_TRUE(s.connected);
      ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttrW(s.dbc, SQL_ATTR_AUTOCOMMIT, V(SQL_AUTOCOMMIT_OFF), 0));
      const size_t before = emu.RequestLog().size();
      EXPECT_EQ(SQL_SUCCESS, s.Exec("insert into " + table + " values (1)")) << s.Diag();
      SQLFreeStmt(s.stmt, SQL_CLOSE);
      EXPECT_EQ(SQL_SUCCESS, s.Exec(c.own)) << s.Diag();
      SQLFreeStmt(s.stmt, SQL_CLOSE);
      EXPECT_EQ(SQL_SUCCESS, s.Exec("insert into " + table + " values (2)")) << s.Diag();
      EXPECT_EQ(SQL_SUCCESS, SQLEndTran(SQL_HANDLE_DBC, s.dbc, c.completion)) << DbcDiag(s);
      EXPECT_EQ(SQL_SUCCESS, s.Disconnect()) << DbcDiag(s);
      const std::string sent = emu.RequestLog().substr(before);
      if (server.beginsTransactions) {
        // Before each of the three statements, and only that.
        EXPECT_EQ(3, Count(sent, "IF @@TRANCOUNT = 0 BEGIN TRAN")) << sent;
        EXPECT_EQ(3, Count(sent, "BEGIN TRAN")) << sent;
        const size_t second = sent.find("insert into " + table + " values (2)");
        ASSERT_NE(std::string::npos, second) << sent;
        EXPECT_NE(std::string::npos, sent.rfind("IF @@TRANCOUNT = 0 BEGIN TRAN", second)) << sent;
        EXPECT_LT(sent.find(c.own), sent.rfind("IF @@TRANCOUNT = 0 BEGIN TRAN", second)) << sent;
      } else {
        EXPECT_EQ(0, Count(sent, "BEGIN TRAN")) << sent;
      }
      EXPECT_EQ(c.rows, RowsAfterReconnect(emu, table));
    }
  }
}

// A long text value at execution, of unknown length, stopped after its
// first piece of 5,000 bytes: by SQLCancel, or by SQLParamData finding the
// value shorter than announced. The statement and the parts of its value
// already sent are one unit: nothing of it stays, in autocommit mode and
// inside the application's transaction (whose earlier row stays), and the
// transaction level is what it was. A value given whole stays whole.
TEST(TransactionState, LongValueStoppedHalfWayLeavesNoRow) {
  enum Stop { kCancel, kShort, kNone };
  struct Case {
    Stop stop;
    bool manualCommit;
    const char* rows;  // after the statement (and SQLEndTran(COMMIT) in manual-commit mode)
  } cases[] = {
      {kCancel, false, ""},
      {kShort, false, ""},
      {kCancel, true, "0"},
      {kShort, true, "0"},
      {kNone, false, "1"},
      {kNone, true, "0 1"},
  };
  std::string piece(5000, 'a');
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = char('a' + i % 26);
  for (const Server& server : kServers) {
    Emulator emu(server.args);
    int n = 0;
    for (const Case& c : cases) {
      const std::string table = "lt" + std::to_string(++n);
      SCOPED_TRACE(std::string(server.label) + ", " + table);
      ASSERT_NO_FATAL_FAILURE(CreateTable(emu, table, "x int, t text null"));
      Session s(emu);
      ASSERT_TRUE(s.connected);
      if (c.manualCommit) {
        ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttrW(s.dbc, SQL_ATTR_AUTOCOMMIT, V(SQL_AUTOCOMMIT_OFF), 0));
        ASSERT_EQ(SQL_SUCCESS, s.Exec("insert into " + table + " values (0, 'before')")) << s.Diag();
        SQLFreeStmt(s.stmt, SQL_CLOSE);
      }
      const size_t before = emu.RequestLog().size();
      char token = 0;
      SQLLEN indicator = c.stop == kShort ? SQL_LEN_DATA_AT_EXEC(500000) : SQL_DATA_AT_EXEC;
      ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, 1 << 20, 0,
                                              &token, 0, &indicator));
      ASSERT_EQ(SQL_NEED_DATA, s.Exec("insert into " + table + " (x, t) values (1, ?)")) << s.Diag();
      SQLPOINTER asked = nullptr;
      ASSERT_EQ(SQL_NEED_DATA, SQLParamData(s.stmt, &asked)) << s.Diag();
      EXPECT_EQ(SQL_SUCCESS, SQLPutData(s.stmt, piece.data(), SQLLEN(piece.size()))) << s.Diag();
      switch (c.stop) {
        case kCancel:
          EXPECT_EQ(SQL_SUCCESS, SQLCancel(s.stmt)) << s.Diag();
          break;
        case kShort:
          EXPECT_EQ(SQL_ERROR, SQLParamData(s.stmt, &asked));
          EXPECT_EQ("22026", s.State()) << s.Diag();
          break;
        case kNone:
          EXPECT_EQ(SQL_SUCCESS, SQLPutData(s.stmt, piece.data(), SQLLEN(piece.size()))) << s.Diag();
          EXPECT_EQ(SQL_SUCCESS, SQLParamData(s.stmt, &asked)) << s.Diag();
          break;
      }
      SQLFreeStmt(s.stmt, SQL_CLOSE);
      SQLFreeStmt(s.stmt, SQL_RESET_PARAMS);
      ASSERT_EQ(SQL_SUCCESS, s.Exec("select @@trancount")) << s.Diag();
      // In manual-commit mode only the application's transaction is open.
      EXPECT_EQ(c.manualCommit ? "1" : "0", s.Rows());
      SQLFreeStmt(s.stmt, SQL_CLOSE);
      if (c.manualCommit) {
        EXPECT_EQ(SQL_SUCCESS, SQLEndTran(SQL_HANDLE_DBC, s.dbc, SQL_COMMIT)) << DbcDiag(s);
      }
      EXPECT_EQ(SQL_SUCCESS, s.Disconnect()) << DbcDiag(s);
      EXPECT_EQ(c.rows, RowsAfterReconnect(emu, table));
      if (server.args.empty()) continue;
      // TDS 4.2: the rows go in before their values, inside the unit.
      const std::string sent = emu.RequestLog().substr(before);
      EXPECT_EQ(1, Count(sent, "BEGIN TRAN SAVE TRAN marl_long_values")) << sent;
      EXPECT_EQ(c.stop == kNone ? 0 : 1, Count(sent, "ROLLBACK TRAN marl_long_values")) << sent;
    }
  }
}

}  // namespace
