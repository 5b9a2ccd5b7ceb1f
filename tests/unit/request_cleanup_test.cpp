// Abandoning a request that cannot be completed: what never left the
// statement's buffer is dropped without a word to the server, the wire is
// given back, and the next request starts clean.
#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>

#include "driver/core/handles.h"
#include "driver/tds/packet_io.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/token_loop.h"

namespace {

class RequestCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_), SQL_SUCCESS);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_), SQL_SUCCESS);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt_), SQL_SUCCESS);
  }
  void TearDown() override {
    Conn()->io.activeStatement = nullptr;
    SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  ConnectionHandle* Conn() { return static_cast<ConnectionHandle*>(dbc_); }
  StatementHandle* Stmt() { return static_cast<StatementHandle*>(stmt_); }

  // A half-written batch that holds the wire; packetsSent is the number of
  // its packets already on the wire.
  void HalfWritten(uint8_t packetsSent) {
    OutgoingMessage& msg = Stmt()->outgoing;
    msg.buffer[0] = kPacketBatch;
    msg.buffer[1] = 0;
    msg.buffer[6] = packetsSent;
    msg.partSent = packetsSent != 0;
    msg.used = 40;
    Stmt()->flags |= kStmtDataAtExecAwaited | kStmtCursorOpening;
    Conn()->io.activeStatement = Stmt();
    Conn()->io.wireFlags |= kWireHeld;
  }

  SQLHENV env_ = nullptr;
  SQLHDBC dbc_ = nullptr;
  SQLHSTMT stmt_ = nullptr;
};

TEST_F(RequestCleanupTest, UnsentRequestIsDroppedAndTheWireReleased) {
  struct Case {
    uint8_t packetsSent;
    int64_t dead;
  };
  // Nothing sent yet; or sent in part on a connection that is gone (no
  // transport here either way, so any attempt to write would fail).
  for (const Case& c : {Case{0, 0}, Case{2, 1}, Case{2, 0}}) {
    HalfWritten(c.packetsSent);
    Conn()->io.connectionDead = c.dead;
    EXPECT_EQ(AbandonRequest(Stmt()), 0) << int(c.packetsSent);
    EXPECT_EQ(Stmt()->outgoing.used, 0);
    EXPECT_EQ(Conn()->io.activeStatement, nullptr);
    EXPECT_EQ(Conn()->io.wireFlags & kWireHeld, 0);
    EXPECT_EQ(Stmt()->flags & (kStmtDataAtExecAwaited | kStmtCursorOpening), 0u);
  }
  Conn()->io.connectionDead = 0;
}

TEST_F(RequestCleanupTest, AnotherStatementKeepsTheWire) {
  StatementHandle* other = nullptr;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, reinterpret_cast<SQLHANDLE*>(&other)), SQL_SUCCESS);
  HalfWritten(0);
  Conn()->io.activeStatement = other;
  EXPECT_EQ(AbandonRequest(Stmt()), 0);
  EXPECT_EQ(Stmt()->outgoing.used, 0);
  EXPECT_EQ(Conn()->io.activeStatement, other);
  EXPECT_NE(Conn()->io.wireFlags & kWireHeld, 0);
  Conn()->io.activeStatement = nullptr;
  Conn()->io.wireFlags &= uint16_t(~kWireHeld);
  SQLFreeHandle(SQL_HANDLE_STMT, other);
}

}  // namespace
