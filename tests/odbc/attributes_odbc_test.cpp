// Attributes and SQLGetInfo through unixODBC's driver manager against the
// emulator: what an application sees (return codes and SQLSTATEs). The
// driver manager loads the driver only at connect, so every case connects.
#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>

#include <string>

#include "emulator_session.h"

namespace {

SQLPOINTER V(intptr_t value) { return reinterpret_cast<SQLPOINTER>(value); }

// A connected session with one statement, from the shared fixture.
class AttributesOdbc : public marl::test::ConnectedStatement {
 protected:
  // Only the SQLSTATE of a handle's first diagnostic; empty when none.
  static std::string State(SQLSMALLINT type, SQLHANDLE handle) {
    return marl::test::FirstDiag(type, handle).substr(0, 5);
  }
};

TEST_F(AttributesOdbc, ConnectionAttributesAfterConnect) {
  const struct {
    SQLINTEGER attribute;
    intptr_t value;
    SQLRETURN rc;
    const char* state;
  } cases[] = {
      {SQL_ATTR_CONNECTION_TIMEOUT, 70000, SQL_SUCCESS_WITH_INFO, "01S02"},
      {SQL_ATTR_PACKET_SIZE, 4096, SQL_ERROR, "HY011"},
      {SQL_ATTR_TXN_ISOLATION, 3, SQL_ERROR, "HY024"},
      {4711, 1, SQL_ERROR, "HY092"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SQLSetConnectAttr(dbc_, c.attribute, V(c.value), 0), c.rc) << c.attribute;
    EXPECT_EQ(State(SQL_HANDLE_DBC, dbc_), c.state) << c.attribute;
  }
  SQLUINTEGER timeout = 0;
  EXPECT_EQ(SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_TIMEOUT, &timeout, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(timeout, 65534u);

  // The catalog switches the session's database; the name arrives whole
  // whether the driver manager passes it as given or converted.
  // The server reports the change of database context as an informational
  // message (01000), which the driver passes on with SQL_SUCCESS_WITH_INFO.
  SQLRETURN rc = SQLSetConnectAttr(dbc_, SQL_ATTR_CURRENT_CATALOG, (SQLCHAR*)"tempdb", SQL_NTS);
  ASSERT_TRUE(SQL_SUCCEEDED(rc)) << State(SQL_HANDLE_DBC, dbc_);
  if (rc == SQL_SUCCESS_WITH_INFO) {
    EXPECT_EQ(State(SQL_HANDLE_DBC, dbc_), "01000");
  }
  char name[64] = {};
  SQLINTEGER length = 0;
  EXPECT_EQ(SQLGetConnectAttr(dbc_, SQL_ATTR_CURRENT_CATALOG, name, sizeof name, &length), SQL_SUCCESS);
  EXPECT_STREQ(name, "tempdb");
}

TEST_F(AttributesOdbc, StatementAttributesAfterConnect) {
  const struct {
    SQLINTEGER attribute;
    intptr_t value;
    SQLRETURN rc;
    const char* state;
    SQLULEN readBack;
  } cases[] = {
      {SQL_ATTR_QUERY_TIMEOUT, 100000, SQL_SUCCESS_WITH_INFO, "01S02", 65534},
      {SQL_ATTR_MAX_LENGTH, 100, SQL_SUCCESS_WITH_INFO, "01S02", 8000},
      {SQL_ATTR_NOSCAN, 2, SQL_ERROR, "HY024", 0},
      {SQL_ATTR_ROW_ARRAY_SIZE, 10, SQL_SUCCESS, "", 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SQLSetStmtAttr(stmt_, c.attribute, V(c.value), 0), c.rc) << c.attribute;
    EXPECT_EQ(State(SQL_HANDLE_STMT, stmt_), c.state) << c.attribute;
    SQLULEN read = 0;
    EXPECT_EQ(SQLGetStmtAttr(stmt_, c.attribute, &read, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(read, c.readBack) << c.attribute;
  }
}

TEST_F(AttributesOdbc, GetInfoAndGetFunctions) {
  char text[64] = {};
  SQLSMALLINT length = 0;
  EXPECT_EQ(SQLGetInfo(dbc_, SQL_DRIVER_NAME, text, sizeof text, &length), SQL_SUCCESS);
  EXPECT_STREQ(text, "marl27.so");
  EXPECT_EQ(SQLGetInfo(dbc_, SQL_DRIVER_ODBC_VER, text, sizeof text, &length), SQL_SUCCESS);
  EXPECT_STREQ(text, "03.52");
  SQLUSMALLINT n = 0;
  EXPECT_EQ(SQLGetInfo(dbc_, SQL_MAX_COLUMN_NAME_LEN, &n, sizeof n, nullptr), SQL_SUCCESS);
  EXPECT_EQ(n, 128);
  SQLUSMALLINT exists = 0;
  EXPECT_EQ(SQLGetFunctions(dbc_, SQL_API_SQLEXECDIRECT, &exists), SQL_SUCCESS);
  EXPECT_EQ(exists, SQL_TRUE);
}

// A catalog set before the connect reaches the login whole, whether an ANSI
// application set it (unixODBC keeps the 8-bit text and replays it during
// the connect) or a Unicode one did; an ANSI text that is not ASCII arrives
// as its UTF-8 characters.
TEST(CatalogBeforeConnect, ReachesTheLoginFromAnsiAndUnicodeApplications) {
  marl::test::Emulator emu({"--databases", "caf\u00e9"});
  const std::string cs = emu.ConnectionString("marl27");
  const struct {
    bool ansi;
    const char* catalog;  // UTF-8
  } cases[] = {{true, "tempdb"}, {false, "tempdb"}, {true, "caf\xc3\xa9"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ansi ? "ANSI " : "Unicode ") + c.catalog);
    marl::test::Session s;
    s.Allocate();
    if (c.ansi) {
      ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttr(s.dbc, SQL_ATTR_CURRENT_CATALOG, (SQLCHAR*)c.catalog, SQL_NTS));
      ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(s.dbc, nullptr, (SQLCHAR*)cs.c_str(), SQL_NTS, nullptr, 0,
                                                 nullptr, SQL_DRIVER_NOPROMPT)))
          << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
    } else {
      std::u16string name = marl::test::U(c.catalog);
      ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttrW(s.dbc, SQL_ATTR_CURRENT_CATALOG, name.data(), SQL_NTS));
      ASSERT_TRUE(SQL_SUCCEEDED(s.Connect(cs))) << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
    }
    SQLWCHAR database[64] = {};
    SQLSMALLINT length = 0;
    ASSERT_EQ(SQL_SUCCESS, SQLGetInfoW(s.dbc, SQL_DATABASE_NAME, database, sizeof database, &length));
    std::u16string got(reinterpret_cast<char16_t*>(database), size_t(length) / sizeof(SQLWCHAR));
    EXPECT_EQ(c.ansi && c.catalog[0] == 'c' ? std::u16string(u"caf\u00e9") : marl::test::U(c.catalog), got);
  }
}

// A server without server cursors can give only forward-only results: a
// cursor type asked for outright is refused, and an insensitive cursor
// (static) is changed to the forward-only read-only one with 01S02 instead
// of being recorded as static.
TEST(CursorWithoutServerCursors, OnlyForwardOnlyIsRecorded) {
  marl::test::Emulator emu({"--refuse-login7", "--version", "4.2"});
  marl::test::Session s(emu);
  ASSERT_TRUE(s.connected);
  EXPECT_EQ(SQL_ERROR, SQLSetStmtAttr(s.stmt, SQL_ATTR_CURSOR_TYPE, V(SQL_CURSOR_STATIC), 0));
  EXPECT_EQ("HYC00", marl::test::FirstDiag(SQL_HANDLE_STMT, s.stmt).substr(0, 5));
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, SQLSetStmtAttr(s.stmt, SQL_ATTR_CURSOR_SENSITIVITY, V(SQL_INSENSITIVE), 0));
  EXPECT_EQ("01S02", marl::test::FirstDiag(SQL_HANDLE_STMT, s.stmt).substr(0, 5));
  SQLULEN type = 99, scrollable = 99, concurrency = 99, sensitivity = 99;
  SQLGetStmtAttr(s.stmt, SQL_ATTR_CURSOR_TYPE, &type, 0, nullptr);
  SQLGetStmtAttr(s.stmt, SQL_ATTR_CURSOR_SCROLLABLE, &scrollable, 0, nullptr);
  SQLGetStmtAttr(s.stmt, SQL_ATTR_CONCURRENCY, &concurrency, 0, nullptr);
  SQLGetStmtAttr(s.stmt, SQL_ATTR_CURSOR_SENSITIVITY, &sensitivity, 0, nullptr);
  EXPECT_EQ(SQLULEN(SQL_CURSOR_FORWARD_ONLY), type);
  EXPECT_EQ(SQLULEN(SQL_NONSCROLLABLE), scrollable);
  EXPECT_EQ(SQLULEN(SQL_CONCUR_READ_ONLY), concurrency);
  EXPECT_EQ(SQLULEN(SQL_INSENSITIVE), sensitivity);
  EXPECT_TRUE(s.Usable());
}

}  // namespace
