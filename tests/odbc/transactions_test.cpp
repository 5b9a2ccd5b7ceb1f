// Transactions through unixODBC against the emulator: manual-commit mode,
// SQLEndTran on a connection and on an environment, switching autocommit
// back on, the isolation level attribute, SQLDisconnect inside a
// transaction, and the session options sent before statements.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::FirstDiag;
using marl::test::Session;
using marl::test::U;

SQLPOINTER V(SQLULEN value) { return reinterpret_cast<SQLPOINTER>(value); }

// Occurrences of text in the emulator's request log.
int Count(const std::string& log, const std::string& text) {
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

// The fixture's session is the first connection; more connections share its
// environment, so SQLEndTran on the environment reaches them all.
class TransactionsTest : public marl::test::ConnectedStatement {
 protected:
  void SetUp() override {
    ConnectedStatement::SetUp();
    if (HasFatalFailure()) return;
    first_ = dbc_;
    ASSERT_EQ(Run(first_, "create table t (x int)"), SQL_SUCCESS);
  }
  void TearDown() override {
    for (auto& s : others_) {
      SQLEndTran(SQL_HANDLE_DBC, s->dbc, SQL_ROLLBACK);
      s->Close();
    }
    others_.clear();
    if (dbc_ != SQL_NULL_HDBC) SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
    ConnectedStatement::TearDown();
  }

  SQLHDBC Connect() {
    auto s = std::make_unique<Session>();
    s->AllocateOn(env_);
    if (!SQL_SUCCEEDED(s->Connect(emu_.ConnectionString("marl27")))) {
      ADD_FAILURE() << "connect: " << FirstDiag(SQL_HANDLE_DBC, s->dbc);
      return SQL_NULL_HDBC;
    }
    others_.push_back(std::move(s));
    return others_.back()->dbc;
  }

  // Runs a statement on a fresh statement handle of the connection.
  SQLRETURN Run(SQLHDBC dbc, const std::string& sql) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    std::u16string text = U(sql);
    SQLRETURN rc = SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
    if (!SQL_SUCCEEDED(rc)) last_error_ = FirstDiag(SQL_HANDLE_STMT, stmt);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return rc;
  }

  // Rows of t as the connection sees them (-1 when the query failed).
  long RowsSeen(SQLHDBC dbc) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    std::u16string text = U("select count(*) from t");
    SQLINTEGER count = -1;
    SQLLEN indicator = 0;
    if (!SQL_SUCCEEDED(SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS)) ||
        !SQL_SUCCEEDED(SQLFetch(stmt)) ||
        !SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_SLONG, &count, 0, &indicator))) {
      last_error_ = FirstDiag(SQL_HANDLE_STMT, stmt);
      count = -1;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return count;
  }

  SQLRETURN SetAutocommit(SQLHDBC dbc, SQLULEN value) {
    return SQLSetConnectAttrW(dbc, SQL_ATTR_AUTOCOMMIT, V(value), 0);
  }

  SQLHDBC first_ = SQL_NULL_HDBC;
  std::vector<std::unique_ptr<Session>> others_;
  std::string last_error_;
};

TEST_F(TransactionsTest, ManualCommitRollbackRemovesAndCommitPublishesRows) {
  ASSERT_EQ(SetAutocommit(first_, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  ASSERT_EQ(Run(first_, "insert into t values (1)"), SQL_SUCCESS) << last_error_;
  EXPECT_EQ(RowsSeen(first_), 1);
  EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, first_, SQL_ROLLBACK), SQL_SUCCESS) << FirstDiag(SQL_HANDLE_DBC, first_);
  EXPECT_EQ(RowsSeen(first_), 0);

  ASSERT_EQ(Run(first_, "insert into t values (2)"), SQL_SUCCESS) << last_error_;
  EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, first_, SQL_COMMIT), SQL_SUCCESS) << FirstDiag(SQL_HANDLE_DBC, first_);
  SQLHDBC second = Connect();
  ASSERT_TRUE(second != SQL_NULL_HDBC);
  EXPECT_EQ(RowsSeen(second), 1) << last_error_;

  const std::string log = emu_.RequestLog();
  // The mode change goes once, before the first statement after it.
  EXPECT_EQ(Count(log, "set implicit_transactions on"), 1) << log;
  EXPECT_EQ(Count(log, "IF @@TRANCOUNT > 0 ROLLBACK TRAN"), 1) << log;
  EXPECT_EQ(Count(log, "IF @@TRANCOUNT > 0 COMMIT TRAN"), 1) << log;
}

TEST_F(TransactionsTest, EndTranWithoutTransactionSendsNothing) {
  // Autocommit on: no transaction is open.
  ASSERT_EQ(Run(first_, "insert into t values (1)"), SQL_SUCCESS);
  for (SQLSMALLINT completion : {SQL_COMMIT, SQL_ROLLBACK}) {
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, first_, completion), SQL_SUCCESS);
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_ENV, env_, completion), SQL_SUCCESS);
  }
  EXPECT_EQ(Count(emu_.RequestLog(), "@@TRANCOUNT"), 0);
  EXPECT_EQ(RowsSeen(first_), 1);
}

TEST_F(TransactionsTest, EndTranOnEnvironmentEndsEveryConnection) {
  struct Case {
    SQLSMALLINT completion;
    const char* sent;
    long rows;
  };
  // The emulator's store takes one writer at a time: the second session
  // only reads, which opens its transaction all the same.
  ASSERT_EQ(Run(first_, "create table u (y int)"), SQL_SUCCESS);
  SQLHDBC second = Connect();
  ASSERT_TRUE(second != SQL_NULL_HDBC);
  for (const Case& c : {Case{SQL_ROLLBACK, "IF @@TRANCOUNT > 0 ROLLBACK TRAN", 0},
                        Case{SQL_COMMIT, "IF @@TRANCOUNT > 0 COMMIT TRAN", 1}}) {
    for (SQLHDBC dbc : {first_, second}) ASSERT_EQ(SetAutocommit(dbc, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
    ASSERT_EQ(Run(first_, "insert into t values (1)"), SQL_SUCCESS) << last_error_;
    ASSERT_EQ(Run(second, "select count(*) from u"), SQL_SUCCESS) << last_error_;
    const size_t before = emu_.RequestLog().size();
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_ENV, env_, c.completion), SQL_SUCCESS) << c.completion;
    EXPECT_EQ(Count(emu_.RequestLog().substr(before), c.sent), 2) << c.completion;
    // With both transactions ended, another session reads without waiting.
    SQLHDBC reader = Connect();
    ASSERT_TRUE(reader != SQL_NULL_HDBC);
    EXPECT_EQ(RowsSeen(reader), c.rows) << c.completion << " " << last_error_;
    for (SQLHDBC dbc : {first_, second}) ASSERT_EQ(SetAutocommit(dbc, SQL_AUTOCOMMIT_ON), SQL_SUCCESS);
  }
}

TEST_F(TransactionsTest, SwitchingAutocommitOnCommitsTheOpenTransaction) {
  ASSERT_EQ(SetAutocommit(first_, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  ASSERT_EQ(Run(first_, "insert into t values (1)"), SQL_SUCCESS) << last_error_;
  EXPECT_EQ(SetAutocommit(first_, SQL_AUTOCOMMIT_ON), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(FirstDiag(SQL_HANDLE_DBC, first_).substr(0, 5), "01000");
  SQLHDBC second = Connect();
  ASSERT_TRUE(second != SQL_NULL_HDBC);
  EXPECT_EQ(RowsSeen(second), 1) << last_error_;
  // Back in autocommit mode: the session is told before the next statement,
  // and nothing is left to end.
  ASSERT_EQ(Run(first_, "insert into t values (2)"), SQL_SUCCESS);
  EXPECT_EQ(RowsSeen(second), 2) << last_error_;
  const std::string log = emu_.RequestLog();
  EXPECT_EQ(Count(log, "set implicit_transactions off"), 1) << log;
  EXPECT_EQ(Count(log, "COMMIT TRAN"), 1) << log;
  // Neither mode value outside on and off is taken.
  EXPECT_EQ(SetAutocommit(first_, 2), SQL_ERROR);
  EXPECT_EQ(FirstDiag(SQL_HANDLE_DBC, first_).substr(0, 5), "HY024");
}

TEST_F(TransactionsTest, IsolationLevelsSendTheirSetTextOrAreRefusedBeforeSending) {
  struct Case {
    SQLULEN value;
    const char* sent;  // null: refused with HY024, nothing sent
  };
  const Case cases[] = {
      {SQL_TXN_READ_UNCOMMITTED, "SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED"},
      {SQL_TXN_READ_COMMITTED, "SET TRANSACTION ISOLATION LEVEL READ COMMITTED"},
      {SQL_TXN_REPEATABLE_READ, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"},
      {SQL_TXN_SERIALIZABLE, "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE"},
      // Other values never reach the server (the driver manager may refuse
      // them before the driver does; the driver's own check has unit tests).
      {0, nullptr},
      {3, nullptr},
      {16, nullptr},
      {SQLULEN(-1), nullptr},
  };
  SQLULEN current = SQL_TXN_READ_COMMITTED;
  for (const Case& c : cases) {
    const std::string before = emu_.RequestLog();
    SQLRETURN rc = SQLSetConnectAttrW(first_, SQL_ATTR_TXN_ISOLATION, V(c.value), 0);
    const std::string log = emu_.RequestLog();
    const std::string added = log.substr(before.size());
    if (c.sent != nullptr) {
      EXPECT_EQ(rc, SQL_SUCCESS) << c.value << " " << FirstDiag(SQL_HANDLE_DBC, first_);
      EXPECT_EQ(Count(added, c.sent), 1) << c.value << ": " << added;
      current = c.value;
    } else {
      EXPECT_EQ(rc, SQL_ERROR) << c.value;
      EXPECT_EQ(FirstDiag(SQL_HANDLE_DBC, first_).substr(0, 5), "HY024") << c.value;
      EXPECT_EQ(added, "") << c.value;
    }
    SQLUINTEGER value = 0;
    EXPECT_EQ(SQLGetConnectAttrW(first_, SQL_ATTR_TXN_ISOLATION, &value, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(value, current) << c.value;
  }
  // Inside a transaction the level stays.
  ASSERT_EQ(SetAutocommit(first_, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  ASSERT_EQ(Run(first_, "insert into t values (1)"), SQL_SUCCESS);
  EXPECT_EQ(SQLSetConnectAttrW(first_, SQL_ATTR_TXN_ISOLATION, V(SQL_TXN_SERIALIZABLE), 0), SQL_ERROR);
  EXPECT_EQ(FirstDiag(SQL_HANDLE_DBC, first_).substr(0, 5), "HY011");
}

TEST_F(TransactionsTest, ReadUncommittedSeesAnotherSessionsOpenWork) {
  SQLHDBC reader = Connect();
  ASSERT_TRUE(reader != SQL_NULL_HDBC);
  ASSERT_EQ(SQLSetConnectAttrW(reader, SQL_ATTR_TXN_ISOLATION, V(SQL_TXN_READ_UNCOMMITTED), 0), SQL_SUCCESS);
  ASSERT_EQ(SetAutocommit(first_, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  ASSERT_EQ(Run(first_, "insert into t values (1)"), SQL_SUCCESS);
  EXPECT_EQ(RowsSeen(reader), 1) << last_error_;
  ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, first_, SQL_ROLLBACK), SQL_SUCCESS);
  EXPECT_EQ(RowsSeen(reader), 0) << last_error_;
}

TEST_F(TransactionsTest, DisconnectInsideTransactionIsRefusedUntilItEnds) {
  ASSERT_EQ(SetAutocommit(first_, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  ASSERT_EQ(Run(first_, "insert into t values (1)"), SQL_SUCCESS);
  EXPECT_EQ(SQLDisconnect(first_), SQL_ERROR);
  EXPECT_EQ(FirstDiag(SQL_HANDLE_DBC, first_).substr(0, 5), "25000");
  // Still connected and still in the transaction.
  EXPECT_EQ(RowsSeen(first_), 1) << last_error_;
  EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, first_, SQL_ROLLBACK), SQL_SUCCESS);
  EXPECT_EQ(session_.Disconnect(), SQL_SUCCESS);
  SQLHDBC other = Connect();
  ASSERT_TRUE(other != SQL_NULL_HDBC);
  EXPECT_EQ(RowsSeen(other), 0) << last_error_;
}

TEST_F(TransactionsTest, SessionOptionsAreSentOncePerChange) {
  ASSERT_EQ(Run(first_, "insert into t values (1) insert into t values (2) insert into t values (3)"),
            SQL_SUCCESS);
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, first_, &stmt);
  std::u16string query = U("select x from t");
  auto fetched = [&]() {
    int rows = 0;
    if (!SQL_SUCCEEDED(SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(query.data()), SQL_NTS)))
      return -1;
    while (SQL_SUCCEEDED(SQLFetch(stmt))) ++rows;
    SQLFreeStmt(stmt, SQL_CLOSE);
    return rows;
  };
  ASSERT_EQ(SQLSetStmtAttrW(stmt, SQL_ATTR_MAX_ROWS, V(2), 0), SQL_SUCCESS);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetched(), 2) << i;
  ASSERT_EQ(SQLSetStmtAttrW(stmt, SQL_ATTR_MAX_ROWS, V(0), 0), SQL_SUCCESS);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(fetched(), 3) << i;
  // Another statement with the same limit needs no SET.
  EXPECT_EQ(RowsSeen(first_), 3);
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  const std::string log = emu_.RequestLog();
  EXPECT_EQ(Count(log, "SET ROWCOUNT 2"), 1) << log;
  EXPECT_EQ(Count(log, "SET ROWCOUNT 0"), 1) << log;
  EXPECT_EQ(Count(log, "SET TEXTSIZE"), 0) << log;
}

}  // namespace
