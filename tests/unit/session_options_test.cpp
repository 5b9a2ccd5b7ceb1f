// Statement separators blanked for older servers, and the values the
// autocommit, isolation and end-of-transaction calls refuse before anything
// is sent.
#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <string>

#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/odbc/transactions.h"
#include "driver/stmt/session_options.h"

namespace {

// Driver messages: value not valid (HY024), not supported by the server
// (HYC00).
constexpr int kInvalidValue = 20199;
constexpr int kNotSupported = 20178;

// ODBC passes integer attribute values in the pointer argument itself. Going through intptr_t
// keeps the full width on a 64-bit build, so -1 and 0x100000001 arrive whole.
SQLPOINTER V(int64_t value) { return reinterpret_cast<SQLPOINTER>(intptr_t(value)); }

// Works on a copy because the call rewrites the text in place. Narrowing the result back unit by
// unit is right for ASCII, so the cases must stay within it.
std::string Blanked(const std::u16string& text) {
  std::u16string copy = text;
  BlankStatementSeparators(reinterpret_cast<SQLWCHAR*>(copy.data()), int32_t(copy.size()));
  return std::string(copy.begin(), copy.end());
}

// A separator is replaced by one blank and not removed, so the text keeps its length: "a;;b"
// becomes "a  b", still four characters.
TEST(BlankStatementSeparatorsTest, BlanksSeparatorsOutsideQuotesAndComments) {
  struct Case {
    const char16_t* text;
    const char* expected;
  };
  const Case cases[] = {
      {u"select 1; select 2", "select 1  select 2"},
      {u"select 1;", "select 1 "},
      {u"a;;b", "a  b"},
      {u"exec p;1", "exec p;1"},                  // numbered procedure
      {u"exec p;1; exec q", "exec p;1  exec q"},  // only the separator goes
      {u"select ';' x", "select ';' x"},
      {u"select \"a;b\"", "select \"a;b\""},
      {u"select [a;b] from t", "select [a;b] from t"},
      {u"select 1 -- a;b\n;", "select 1 -- a;b\n "},
      {u"select /* ; */ 1;", "select /* ; */ 1 "},
      {u"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Blanked(c.text), c.expected) << Blanked(c.text);
}

TEST(BlankStatementSeparatorsTest, ReadsNothingBeyondTheLength) {
  std::u16string text = u"select 1;;";
  // The length 9 ends just after the first semicolon of "select 1;;", so the second one, at index
  // 9, must survive.
  BlankStatementSeparators(reinterpret_cast<SQLWCHAR*>(text.data()), 9);
  EXPECT_EQ(std::string(text.begin(), text.end()), "select 1 ;");
}

// Works on a connection handle that is allocated but never opened, so what the calls accept or
// refuse is decided without a server.
class TransactionAttributesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_), SQL_SUCCESS);
    // ODBC wants the version chosen on the environment before a connection is allocated from it.
    ASSERT_EQ(SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, V(SQL_OV_ODBC3), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_), SQL_SUCCESS);
  }
  void TearDown() override {
    // The connection goes first: an environment cannot be freed while it still has connections.
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  // The cast holds only while the handle comes straight from the driver; a driver manager would
  // hand out handles of its own.
  ConnectionHandle* Conn() { return static_cast<ConnectionHandle*>(dbc_); }
  // Driver message number of the connection's first record (0: none).
  int Message() {
    int number = 0;
    int32_t native = 0;
    // Looks at the first record alone, so a refused call must not leave an older one in front:
    // value 32 gives kNotSupported, and the next case, 0, must already show kInvalidValue.
    return PeekFirstDiag(dbc_, &number, &native) == 0 ? number : 0;
  }
  SQLUINTEGER Get(SQLINTEGER attribute) {
    SQLUINTEGER value = 0;
    EXPECT_EQ(SQLGetConnectAttrW(dbc_, attribute, &value, 0, nullptr), SQL_SUCCESS);
    return value;
  }

  SQLHENV env_ = nullptr;
  SQLHDBC dbc_ = nullptr;
};

TEST_F(TransactionAttributesTest, IsolationTakesOnlyTheDefinedLevels) {
  struct Case {
    int64_t value;
    int message;  // 0: taken
  };
  // A server of version 8: snapshot is not there yet.
  Conn()->serverVersion[0] = 8;
  // The levels are the single bits 1, 2, 4 and 8, so 3, 5 and 6 are combinations of them.
  // 0x100000001 has 1 in its low 32 bits and would pass as read uncommitted if the value were
  // truncated before the check.
  const Case cases[] = {
      {SQL_TXN_READ_UNCOMMITTED, 0},
      {SQL_TXN_READ_COMMITTED, 0},
      {SQL_TXN_REPEATABLE_READ, 0},
      {SQL_TXN_SERIALIZABLE, 0},
      {32, kNotSupported},  // snapshot needs a server of version 9
      {0, kInvalidValue},
      {3, kInvalidValue},  // between two levels
      {5, kInvalidValue},
      {6, kInvalidValue},
      {16, kInvalidValue},
      {33, kInvalidValue},
      {-1, kInvalidValue},
      {0x100000001, kInvalidValue},
  };
  // Holds the level last accepted, starting from the default. A refusal must leave it alone: once
  // serializable is taken, the later cases must all still read 8.
  SQLUINTEGER current = Get(SQL_ATTR_TXN_ISOLATION);
  for (const Case& c : cases) {
    const SQLRETURN rc = SQLSetConnectAttrW(dbc_, SQL_ATTR_TXN_ISOLATION, V(c.value), 0);
    if (c.message == 0) {
      EXPECT_EQ(rc, SQL_SUCCESS) << c.value;
      current = SQLUINTEGER(c.value);
    } else {
      EXPECT_EQ(rc, SQL_ERROR) << c.value;
      EXPECT_EQ(Message(), c.message) << c.value;
    }
    EXPECT_EQ(Get(SQL_ATTR_TXN_ISOLATION), current) << c.value;
  }
}

TEST_F(TransactionAttributesTest, AutocommitTakesOnlyOnAndOff) {
  // The refusals run while autocommit still has its default, on, so a value that slipped through
  // as off would show in Get. Switching it off comes last for that reason.
  for (int64_t value : {2, 5, -1, 351}) {
    EXPECT_EQ(SQLSetConnectAttrW(dbc_, SQL_ATTR_AUTOCOMMIT, V(value), 0), SQL_ERROR) << value;
    EXPECT_EQ(Message(), kInvalidValue) << value;
    EXPECT_EQ(Get(SQL_ATTR_AUTOCOMMIT), SQLUINTEGER(SQL_AUTOCOMMIT_ON)) << value;
  }
  EXPECT_EQ(SQLSetConnectAttrW(dbc_, SQL_ATTR_AUTOCOMMIT, V(SQL_AUTOCOMMIT_OFF), 0), SQL_SUCCESS);
  EXPECT_EQ(Get(SQL_ATTR_AUTOCOMMIT), SQLUINTEGER(SQL_AUTOCOMMIT_OFF));
}

TEST_F(TransactionAttributesTest, EndTranRefusesUnknownCompletionTypes) {
  for (SQLSMALLINT type : {SQLSMALLINT(2), SQLSMALLINT(-1), SQLSMALLINT(5)}) {
    EXPECT_EQ(DrvEndTran(SQL_HANDLE_DBC, dbc_, type), SQL_ERROR) << type;
    EXPECT_EQ(Message(), kMsgInvalidCompletionType) << type;
  }
  // Nothing open: both known completions succeed without touching a wire.
  EXPECT_EQ(DrvEndTran(SQL_HANDLE_DBC, dbc_, SQL_COMMIT), SQL_SUCCESS);
  EXPECT_EQ(DrvEndTran(SQL_HANDLE_ENV, env_, SQL_ROLLBACK), SQL_SUCCESS);
  // The handle type must agree with the handle passed: a connection given as an environment, or
  // the reverse, is an invalid handle and not an ordinary error.
  EXPECT_EQ(DrvEndTran(SQL_HANDLE_ENV, dbc_, SQL_COMMIT), SQL_INVALID_HANDLE);
  EXPECT_EQ(DrvEndTran(SQL_HANDLE_DBC, env_, SQL_COMMIT), SQL_INVALID_HANDLE);
}

}  // namespace
