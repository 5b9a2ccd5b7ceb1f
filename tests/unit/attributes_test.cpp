// Connection and statement attributes through the driver's own entry
// points: defaults, clamps that succeed with 01S02, refusals by server
// capability and by state, read-only and unknown attributes, descriptors
// as attributes, and SQLCancel of an idle statement.
#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "driver/odbc/connection_attributes.h"
#include "driver/core/diagnostics.h"
#include "driver/odbc/get_info.h"
#include "driver/core/handles.h"
#include "driver/odbc/statement_attributes.h"
#include "driver/stmt/descriptors.h"
#include "driver/stmt/statement.h"

namespace {

SQLPOINTER V(int64_t value) { return reinterpret_cast<SQLPOINTER>(intptr_t(value)); }

class AttributesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_), SQL_SUCCESS);
    ASSERT_EQ(SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, V(SQL_OV_ODBC3), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_), SQL_SUCCESS);
  }
  void TearDown() override {
    Conn()->transport = nullptr;
    if (stmt_ != nullptr) SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }

  ConnectionHandle* Conn() { return static_cast<ConnectionHandle*>(dbc_); }
  StatementHandle* Stmt() {
    if (stmt_ == nullptr) {
      EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt_), SQL_SUCCESS);
    }
    return static_cast<StatementHandle*>(stmt_);
  }
  // A TDS 7.0 link to a server 7.0 or later, with server cursors.
  void Modern(uint8_t major = 7) {
    Conn()->capabilityFlags = kInitialCapabilityFlags | 0x10800;
    Conn()->serverVersion[0] = major;
  }
  void WithoutServerCursors() { Conn()->capabilityFlags &= ~kCapServerCursors; }

  static int FirstMessage(void* handle) {
    int number = 0;
    int32_t native = 0;
    return PeekFirstDiag(handle, &number, &native) == 0 ? number : 0;
  }
  static int RecordCount(SQLSMALLINT type, SQLHANDLE handle) {
    SQLINTEGER n = 0;
    SQLGetDiagFieldW(type, handle, 0, SQL_DIAG_NUMBER, &n, 0, nullptr);
    return n;
  }
  int64_t ConnGet(SQLINTEGER attribute) {
    SQLUINTEGER value = 0xDEADBEEF;
    SQLINTEGER length = 0;
    EXPECT_EQ(SQLGetConnectAttrW(dbc_, attribute, &value, 0, &length), SQL_SUCCESS) << attribute;
    EXPECT_EQ(length, 4);
    return value;
  }
  int64_t StmtGet(SQLINTEGER attribute, SQLINTEGER expectedSize = 4) {
    SQLULEN value = 0;
    SQLINTEGER length = 0;
    EXPECT_EQ(SQLGetStmtAttrW(Stmt(), attribute, &value, 0, &length), SQL_SUCCESS) << attribute;
    EXPECT_EQ(length, expectedSize) << attribute;
    return expectedSize == 4 ? int64_t(value & 0xFFFFFFFF) : int64_t(value);
  }

  SQLHENV env_ = nullptr;
  SQLHDBC dbc_ = nullptr;
  SQLHSTMT stmt_ = nullptr;
};

TEST_F(AttributesTest, ConnectionDefaults) {
  EXPECT_EQ(ConnGet(SQL_ATTR_AUTOCOMMIT), SQL_AUTOCOMMIT_ON);
  EXPECT_EQ(ConnGet(SQL_ATTR_LOGIN_TIMEOUT), 15);
  EXPECT_EQ(ConnGet(SQL_ATTR_TXN_ISOLATION), SQL_TXN_READ_COMMITTED);
  EXPECT_EQ(ConnGet(1213), 30000);
  EXPECT_EQ(ConnGet(SQL_ATTR_PACKET_SIZE), 8192);  // slot 0 reads as the default size
  EXPECT_EQ(ConnGet(SQL_ATTR_AUTO_IPD), 1);
  // Wide buffers hold UTF-16, as the driver manager defines SQLWCHAR.
  EXPECT_EQ(ConnGet(1061), kWideCharUtf16);
}

// One row per case: what setting does before connect, and what reading
// answers afterwards (-1: the attribute cannot be read).
TEST_F(AttributesTest, ConnectionValidationTable) {
  const struct {
    SQLINTEGER attribute;
    int64_t value;
    SQLRETURN rc;
    int message;  // driver message of the first record, 0 for none
    int64_t readBack;
  } cases[] = {
      {SQL_ATTR_LOGIN_TIMEOUT, 70000, SQL_SUCCESS_WITH_INFO, kMsgTimeoutChanged, 65534},
      {SQL_ATTR_CONNECTION_TIMEOUT, 65534, SQL_SUCCESS, 0, 65534},
      {SQL_ATTR_PACKET_SIZE, 100, SQL_SUCCESS_WITH_INFO, kMsgPacketSizeChanged, 512},
      {SQL_ATTR_PACKET_SIZE, 40000, SQL_SUCCESS_WITH_INFO, kMsgPacketSizeChanged, 32767},
      {SQL_ATTR_PACKET_SIZE, 4096, SQL_SUCCESS, 0, 4096},
      {kAttrQuotedIdentifiers, 2, SQL_ERROR, kMsgValueNotValid, 1},
      {kAttrQuotedIdentifiers, 0, SQL_SUCCESS, 0, 0},
      {kAttrProceduresForPrepare, 3, SQL_ERROR, kMsgValueNotValid, 1},
      {kAttrCursorCommitBehaviour, 1, SQL_SUCCESS, 0, 1},
      {kAttrSessionFlag, 5, SQL_ERROR, kMsgValueNotValid, 0},
      {1200, 2, SQL_ERROR, kMsgValueNotValid, 0},
      {1222, 0, SQL_SUCCESS, 0, 0},
      // Only the isolation levels ODBC defines; snapshot needs a server above 8.
      {SQL_ATTR_TXN_ISOLATION, 3, SQL_ERROR, kMsgValueNotValid, SQL_TXN_READ_COMMITTED},
      {SQL_ATTR_TXN_ISOLATION, 32, SQL_ERROR, kMsgNotSupportedByServer, SQL_TXN_READ_COMMITTED},
      {SQL_ATTR_TXN_ISOLATION, SQL_TXN_SERIALIZABLE, SQL_SUCCESS, 0, SQL_TXN_SERIALIZABLE},
      // Not settable on a connection, or not known at all.
      {115, 1, SQL_ERROR, kMsgAttributeUnknown, -1},
      {SQL_ATTR_AUTO_IPD, 0, SQL_ERROR, kMsgAttributeUnknown, 1},
      {kAttrSerialiseCalls, 2, SQL_ERROR, kMsgValueNotValid, -1},
      {4711, 1, SQL_ERROR, kMsgAttributeUnknown, -1},
      // Statement attributes set for all statements: checked the same way.
      {SQL_ATTR_QUERY_TIMEOUT, 100000, SQL_SUCCESS_WITH_INFO, kMsgOptionValueChanged, -1},
      {SQL_ATTR_NOSCAN, 2, SQL_ERROR, kMsgValueNotValid, -1},
  };
  for (const auto& c : cases) {
    SQLRETURN rc = SQLSetConnectAttrW(dbc_, c.attribute, V(c.value), 0);
    EXPECT_EQ(rc, c.rc) << "attribute " << c.attribute << " value " << c.value;
    EXPECT_EQ(FirstMessage(dbc_), c.message) << "attribute " << c.attribute;
    SQLUINTEGER read = 0;
    rc = SQLGetConnectAttrW(dbc_, c.attribute, &read, 0, nullptr);
    if (c.readBack == -1) {
      EXPECT_EQ(rc, SQL_ERROR) << "attribute " << c.attribute;
      EXPECT_EQ(FirstMessage(dbc_), kMsgAttributeUnknown);
    } else {
      EXPECT_EQ(rc, SQL_SUCCESS) << "attribute " << c.attribute;
      EXPECT_EQ(int64_t(read), c.readBack) << "attribute " << c.attribute;
    }
  }
  // 115 notes the ANSI application even though it is refused.
  EXPECT_EQ(Conn()->applicationIsAnsi, 1);
}

TEST_F(AttributesTest, OnlyBeforeConnectAndOldServerRules) {
  Conn()->transport = reinterpret_cast<NetConnection*>(this);  // looks connected
  for (SQLINTEGER attribute : {SQL_ATTR_PACKET_SIZE, SQLINTEGER(1200), SQLINTEGER(kAttrSerialiseCalls)}) {
    EXPECT_EQ(SQLSetConnectAttrW(dbc_, attribute, V(1), 0), SQL_ERROR) << attribute;
    EXPECT_EQ(FirstMessage(dbc_), kMsgCannotSetNow) << attribute;
  }
  Conn()->transport = nullptr;
  EXPECT_EQ(SQLSetConnectAttrW(dbc_, 37287, V(1252), 0), SQL_ERROR);  // only while connected
  EXPECT_EQ(FirstMessage(dbc_), kMsgCannotSetNow);

  // A server before 6.0 keeps read committed and serializable only.
  Conn()->capabilityFlags = (kInitialCapabilityFlags | 0x6) & ~uint32_t(0x27B8);
  EXPECT_EQ(SQLSetConnectAttrW(dbc_, SQL_ATTR_TXN_ISOLATION, V(SQL_TXN_REPEATABLE_READ), 0), SQL_ERROR);
  EXPECT_EQ(FirstMessage(dbc_), kMsgNotSupportedByServer);
  EXPECT_EQ(SQLSetConnectAttrW(dbc_, SQL_ATTR_TXN_ISOLATION, V(SQL_TXN_SERIALIZABLE), 0), SQL_SUCCESS);
  // Inside a transaction the level cannot change.
  Conn()->flags |= kConnTransactionOpen;
  EXPECT_EQ(SQLSetConnectAttrW(dbc_, SQL_ATTR_TXN_ISOLATION, V(SQL_TXN_READ_COMMITTED), 0), SQL_ERROR);
  EXPECT_EQ(FirstMessage(dbc_), kMsgCannotSetNow);
  Conn()->flags &= ~kConnTransactionOpen;

  // Procedures for prepare drive capability bits below TDS 7.0 only.
  EXPECT_EQ(SQLSetConnectAttrW(dbc_, kAttrProceduresForPrepare, V(2), 0), SQL_SUCCESS);
  EXPECT_EQ(Conn()->capabilityFlags & (kCapPrepareProcedures | kCapPrepareProceduresDrop),
            kCapPrepareProcedures | kCapPrepareProceduresDrop);
  EXPECT_EQ(SQLSetConnectAttrW(dbc_, kAttrProceduresForPrepare, V(0), 0), SQL_SUCCESS);
  EXPECT_EQ(Conn()->capabilityFlags & (kCapPrepareProcedures | kCapPrepareProceduresDrop), 0u);
}

TEST_F(AttributesTest, TextAttributesReadOnlyTheGivenBytes) {
  // "pubs" followed by bytes that are not part of the value: the byte
  // count ends it.
  const char16_t value[] = u"pubsJUNKJUNK";
  EXPECT_EQ(SQLSetConnectAttrW(dbc_, SQL_ATTR_CURRENT_CATALOG, const_cast<char16_t*>(value), 8), SQL_SUCCESS);
  SQLWCHAR out[32] = {};
  SQLINTEGER length = 0;
  EXPECT_EQ(SQLGetConnectAttrW(dbc_, SQL_ATTR_CURRENT_CATALOG, out, sizeof out, &length), SQL_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(out)), u"pubs");
  EXPECT_EQ(length, 8);
  // A cut answer keeps the full length.
  EXPECT_EQ(SQLGetConnectAttrW(dbc_, SQL_ATTR_CURRENT_CATALOG, out, 6, &length), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(out)), u"pu");
  EXPECT_EQ(length, 8);
  EXPECT_EQ(SQLSetConnectAttrW(dbc_, SQL_ATTR_CURRENT_CATALOG, const_cast<char16_t*>(u""), SQL_NTS), SQL_ERROR);
  EXPECT_EQ(FirstMessage(dbc_), kMsgCatalogRefused);

  // Remote passwords: server/password pairs; too long a list is refused.
  const char16_t pairs[] = u"srv1\0secret\0";
  EXPECT_EQ(SQLSetConnectAttrW(dbc_, 1201, const_cast<char16_t*>(pairs), SQL_NTS), SQL_SUCCESS);
  auto* block = reinterpret_cast<const uint8_t*>(Conn()->attributes[ConnectionAttributeSlot(1201)]);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[0], 2);  // two strings
  EXPECT_EQ(block[1], 4);  // "srv1"
  std::u16string many;
  for (int i = 0; i < 30; ++i) many += u"server-name" + std::u16string(1, u'\0');
  many += u'\0';
  EXPECT_EQ(SQLSetConnectAttrW(dbc_, 1201, many.data(), SQL_NTS), SQL_ERROR);
  EXPECT_EQ(FirstMessage(dbc_), kMsgValueNotValid);
  EXPECT_EQ(Conn()->attributes[ConnectionAttributeSlot(1201)], 0);
}

TEST_F(AttributesTest, ReportMessageAttribute) {
  EXPECT_EQ(SQLSetConnectAttrW(dbc_, 115, V(1), 0), SQL_ERROR);  // leaves one record
  EXPECT_EQ(SQLSetConnectAttrW(dbc_, kAttrReportMessage, V(1), 0), SQL_ERROR);
  EXPECT_EQ(RecordCount(SQL_HANDLE_DBC, dbc_), 1);  // kept
  EXPECT_EQ(SQLSetConnectAttrW(dbc_, kAttrReportMessage, V(kMsgValueNotValid), 0), SQL_ERROR);
  EXPECT_EQ(RecordCount(SQL_HANDLE_DBC, dbc_), 1);
  EXPECT_EQ(FirstMessage(dbc_), kMsgValueNotValid);
  EXPECT_EQ(SQLSetConnectAttrW(dbc_, kAttrReportMessage, V(0), 0), SQL_SUCCESS);
  EXPECT_EQ(SQLSetStmtAttrW(Stmt(), kAttrReportMessage, V(kMsgCannotSetNow), 0), SQL_ERROR);
  EXPECT_EQ(FirstMessage(stmt_), kMsgCannotSetNow);
}

TEST_F(AttributesTest, SerialisedConnectionStaysUsableFromAnotherThread) {
  EXPECT_EQ(SQLSetConnectAttrW(dbc_, kAttrSerialiseCalls, V(1), 0), SQL_SUCCESS);
  EXPECT_TRUE(IsConnectionSerialised(Conn()));
  // The call that switched it on must not leave the lock held.
  SQLRETURN rc = SQL_ERROR;
  std::thread other([&] { rc = SQLSetConnectAttrW(dbc_, SQL_ATTR_LOGIN_TIMEOUT, V(20), 0); });
  other.join();
  EXPECT_EQ(rc, SQL_SUCCESS);
  EXPECT_EQ(ConnGet(SQL_ATTR_LOGIN_TIMEOUT), 20);
}

TEST_F(AttributesTest, StatementAttributesSetOnTheConnectionReachNewAndOldStatements) {
  Modern();
  StatementHandle* before = Stmt();
  EXPECT_EQ(SQLSetConnectAttrW(dbc_, SQL_ATTR_MAX_LENGTH, V(100), 0), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(GetStatementAttributeValue(before, SQL_ATTR_MAX_LENGTH), 8000);
  SQLHSTMT later = nullptr;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &later), SQL_SUCCESS);
  EXPECT_EQ(GetStatementAttributeValue(static_cast<StatementHandle*>(later), SQL_ATTR_MAX_LENGTH), 8000);
  SQLFreeHandle(SQL_HANDLE_STMT, later);
  // The connection answers the block's value of the attributes it keeps.
  EXPECT_EQ(SQLSetConnectAttrW(dbc_, SQL_ATTR_ASYNC_ENABLE, V(1), 0), SQL_SUCCESS);
  EXPECT_EQ(ConnGet(SQL_ATTR_ASYNC_ENABLE), 1);
  EXPECT_EQ(ConnGet(SQL_ATTR_METADATA_ID), 0);
}

TEST_F(AttributesTest, StatementValidationTable) {
  const struct {
    bool modern;  // TDS 7.0 link with server cursors, else a TDS 4.2 link without cursors
    SQLINTEGER attribute;
    int64_t value;
    SQLRETURN rc;
    int message;
    int64_t readBack;  // -2: not readable here
    SQLINTEGER size;
  } cases[] = {
      // Rows run in order on one statement: a refused value leaves the
      // earlier one in place.
      {true, SQL_ATTR_QUERY_TIMEOUT, 100000, SQL_SUCCESS_WITH_INFO, kMsgOptionValueChanged, 65534, 4},
      {true, SQL_ATTR_MAX_LENGTH, 100, SQL_SUCCESS_WITH_INFO, kMsgOptionValueChanged, 8000, 8},
      {true, SQL_ATTR_MAX_LENGTH, 0, SQL_SUCCESS, 0, 0, 8},
      {false, SQL_ATTR_MAX_LENGTH, 100, SQL_SUCCESS_WITH_INFO, kMsgOptionValueChanged, 255, 8},
      {true, SQL_ATTR_MAX_ROWS, 0x100000000LL, SQL_SUCCESS_WITH_INFO, kMsgOptionValueChanged, 2147483647, 8},
      {true, SQL_ATTR_KEYSET_SIZE, 5, SQL_SUCCESS_WITH_INFO, kMsgOptionValueChanged, 0, 8},
      {false, SQL_ATTR_KEYSET_SIZE, 5, SQL_ERROR, kMsgNotSupportedByServer, -2, 8},
      {true, SQL_ATTR_SIMULATE_CURSOR, SQL_SC_NON_UNIQUE, SQL_SUCCESS_WITH_INFO, kMsgOptionValueChanged, SQL_SC_TRY_UNIQUE, 4},
      {false, SQL_ATTR_CONCURRENCY, SQL_CONCUR_LOCK, SQL_ERROR, kMsgNotSupportedByServer, SQL_CONCUR_READ_ONLY, 4},
      {true, SQL_ATTR_CONCURRENCY, SQL_CONCUR_LOCK, SQL_SUCCESS, 0, SQL_CONCUR_LOCK, 4},
      {true, SQL_ATTR_CONCURRENCY, 9, SQL_ERROR, kMsgValueNotValid, SQL_CONCUR_LOCK, 4},
      {false, SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_KEYSET_DRIVEN, SQL_ERROR, kMsgNotSupportedByServer, SQL_CURSOR_FORWARD_ONLY, 4},
      {true, SQL_ATTR_CURSOR_TYPE, 5, SQL_ERROR, kMsgValueNotValid, SQL_CURSOR_FORWARD_ONLY, 4},
      {true, SQL_ATTR_CURSOR_SENSITIVITY, 3, SQL_ERROR, kMsgValueNotValid, SQL_SENSITIVE, 4},
      {false, SQL_ATTR_CURSOR_SCROLLABLE, SQL_SCROLLABLE, SQL_ERROR, kMsgNotSupportedByServer, SQL_NONSCROLLABLE, 4},
      {true, SQL_ATTR_NOSCAN, 2, SQL_ERROR, kMsgValueNotValid, 0, 4},
      {true, SQL_ATTR_ROW_ARRAY_SIZE, 10, SQL_SUCCESS, 0, 10, 8},
      {true, SQL_ATTR_PARAMSET_SIZE, 3, SQL_SUCCESS, 0, 3, 8},
      {true, 1230, 1, SQL_SUCCESS, 0, 1, 4},
      {false, 1230, 0, SQL_ERROR, kMsgNotSupportedByServer, 1, 4},
      {true, 1228, 1, SQL_SUCCESS, 0, 1, 4},
      {true, SQL_ATTR_ROW_NUMBER, 1, SQL_ERROR, kMsgAttributeUnknown, -2, 8},
      {true, SQL_ATTR_IMP_ROW_DESC, 0, SQL_ERROR, kMsgAttributeUnknown, -2, 8},
      {true, 4711, 0, SQL_ERROR, kMsgAttributeUnknown, -2, 4},
  };
  for (const auto& c : cases) {
    if (c.modern) Modern();
    else Conn()->capabilityFlags = (kInitialCapabilityFlags | 0x8000) & ~kCapServerCursors;
    SQLRETURN rc = SQLSetStmtAttrW(Stmt(), c.attribute, V(c.value), 0);
    EXPECT_EQ(rc, c.rc) << "attribute " << c.attribute << " value " << c.value;
    EXPECT_EQ(FirstMessage(stmt_), c.message) << "attribute " << c.attribute;
    if (c.readBack != -2) {
      EXPECT_EQ(StmtGet(c.attribute, c.size), c.readBack) << "attribute " << c.attribute;
    }
  }
}

TEST_F(AttributesTest, StatementStateRules) {
  Modern();
  StatementHandle* s = Stmt();
  // Scrollable turns a forward-only request into keyset; sensitivity then
  // reads from the concurrency.
  EXPECT_EQ(SQLSetStmtAttrW(s, SQL_ATTR_CURSOR_SCROLLABLE, V(SQL_SCROLLABLE), 0), SQL_SUCCESS);
  EXPECT_EQ(StmtGet(SQL_ATTR_CURSOR_TYPE), SQL_CURSOR_KEYSET_DRIVEN);
  EXPECT_EQ(StmtGet(SQL_ATTR_CURSOR_SCROLLABLE), SQL_SCROLLABLE);
  EXPECT_EQ(StmtGet(SQL_ATTR_CURSOR_SENSITIVITY), SQL_INSENSITIVE);
  EXPECT_EQ(SQLSetStmtAttrW(s, SQL_ATTR_CURSOR_SENSITIVITY, V(SQL_SENSITIVE), 0), SQL_SUCCESS);
  EXPECT_EQ(StmtGet(SQL_ATTR_CONCURRENCY), SQL_CONCUR_ROWVER);
  EXPECT_EQ(SQLSetStmtAttrW(s, SQL_ATTR_CURSOR_SENSITIVITY, V(SQL_INSENSITIVE), 0), SQL_SUCCESS);
  EXPECT_EQ(StmtGet(SQL_ATTR_CURSOR_TYPE), SQL_CURSOR_STATIC);
  EXPECT_EQ(StmtGet(SQL_ATTR_CONCURRENCY), SQL_CONCUR_READ_ONLY);

  // With a result set open the cursor type cannot change and reads as
  // forward only; once prepared it cannot change either.
  s->resultState = kResultSet;
  EXPECT_EQ(SQLSetStmtAttrW(s, SQL_ATTR_CURSOR_TYPE, V(SQL_CURSOR_DYNAMIC), 0), SQL_ERROR);
  EXPECT_EQ(FirstMessage(s), kMsgInvalidCursorState);
  EXPECT_EQ(StmtGet(SQL_ATTR_CURSOR_TYPE), SQL_CURSOR_FORWARD_ONLY);
  s->resultState = kResultNone;
  EXPECT_EQ(StmtGet(SQL_ATTR_CURSOR_TYPE), SQL_CURSOR_STATIC);
  s->flags |= kStmtPrepared;
  EXPECT_EQ(SQLSetStmtAttrW(s, SQL_ATTR_CONCURRENCY, V(SQL_CONCUR_LOCK), 0), SQL_ERROR);
  EXPECT_EQ(FirstMessage(s), kMsgCannotSetNow);
  s->flags &= ~kStmtPrepared;

  // The data source's QueryTimeout=-1 keeps statements without a time-out.
  Conn()->queryTimeout = -1;
  EXPECT_EQ(SQLSetStmtAttrW(s, SQL_ATTR_QUERY_TIMEOUT, V(30), 0), SQL_SUCCESS);
  EXPECT_EQ(StmtGet(SQL_ATTR_QUERY_TIMEOUT), 0);

  EXPECT_EQ(StmtGet(1226), 0);
  EXPECT_EQ(StmtGet(1231), 1);
}

TEST_F(AttributesTest, ApplicationDescriptorsAsAttributes) {
  StatementHandle* s = Stmt();
  SQLHDESC desc = nullptr;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, dbc_, &desc), SQL_SUCCESS);
  auto* d = static_cast<DescriptorHandle*>(desc);
  EXPECT_EQ(SQLSetStmtAttrW(s, SQL_ATTR_APP_ROW_DESC, desc, 0), SQL_SUCCESS);
  EXPECT_EQ(s->currentArd, d);
  EXPECT_EQ(d->useCount, 1);
  SQLULEN read = 0;
  EXPECT_EQ(SQLGetStmtAttrW(s, SQL_ATTR_APP_ROW_DESC, &read, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(reinterpret_cast<DescriptorHandle*>(read), d);
  // Row attributes now reach the explicit descriptor.
  EXPECT_EQ(SQLSetStmtAttrW(s, SQL_ATTR_ROW_ARRAY_SIZE, V(7), 0), SQL_SUCCESS);
  EXPECT_EQ(d->arraySize, 7u);
  // Null goes back to the implicit descriptor.
  EXPECT_EQ(SQLSetStmtAttrW(s, SQL_ATTR_APP_ROW_DESC, nullptr, 0), SQL_SUCCESS);
  EXPECT_EQ(s->currentArd, &s->ard);
  EXPECT_EQ(d->useCount, 0);
  // An implementation descriptor is not an application descriptor.
  EXPECT_EQ(SQLSetStmtAttrW(s, SQL_ATTR_APP_PARAM_DESC, &s->ird, 0), SQL_ERROR);
  EXPECT_EQ(s->currentApd, &s->apd);
  SQLULEN ird = 0;
  EXPECT_EQ(SQLGetStmtAttrW(s, SQL_ATTR_IMP_ROW_DESC, &ird, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(reinterpret_cast<DescriptorHandle*>(ird), &s->ird);
  SQLFreeHandle(SQL_HANDLE_DESC, desc);
}

TEST_F(AttributesTest, CancelOfAnIdleStatementClosesItsCursor) {
  StatementHandle* s = Stmt();
  // Without a cursor there is nothing to close or report.
  EXPECT_EQ(SQLCancel(s), SQL_SUCCESS);
  EXPECT_EQ(FirstMessage(s), 0);
  s->resultState = kResultSet;
  EXPECT_EQ(SQLCancel(s), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(FirstMessage(s), kMsgCancelClosedCursor);
  EXPECT_EQ(s->cancelWaiting, 0);
  // The statement is not left locked.
  SQLRETURN rc = SQL_ERROR;
  std::thread other([&] { rc = SQLSetStmtAttrW(s, SQL_ATTR_MAX_ROWS, V(5), 0); });
  other.join();
  EXPECT_EQ(rc, SQL_SUCCESS);
}

TEST_F(AttributesTest, CancelOfABusyStatementFlagsIt) {
  StatementHandle* s = Stmt();
  // Another thread is inside a call on the statement.
  std::atomic<bool> entered{false}, release{false};
  std::thread runner([&] {
    EnterStatement(s);
    entered = true;
    while (!release) std::this_thread::yield();
    LeaveStatement(s);
  });
  while (!entered) std::this_thread::yield();
  EXPECT_EQ(SQLCancel(s), SQL_SUCCESS);
  EXPECT_NE(s->flags & kStmtCancelRequested, 0u);
  release = true;
  runner.join();
}

}  // namespace
