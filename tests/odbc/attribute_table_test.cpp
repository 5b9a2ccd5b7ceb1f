// Attribute validation, case by case, through unixODBC against the emulator:
// values the driver changes (01S02 and the value read back), values and
// attributes it refuses (HY024, HY092, HYC00, HY011, 24000), read-only
// attributes, the width of what a get writes, and statement attributes set
// on the connection for its statements. Environment attributes are answered
// by the driver manager itself, so those cases call the driver's own entry
// points with the driver's environment handle.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstring>
#include <string>

#include "emulator_session.h"

namespace {

// Sets attributes through the ODBC calls and judges each set by its return code, by the first
// diagnostic's SQLSTATE and, where asked, by the value a get returns afterwards. Two tables of
// Case rows cover the connection and the statement; the remaining tests cover effects that one row
// cannot show, such as one attribute moving another or a connection setting reaching its
// statements. The fixture supplies the connected dbc_ and stmt_, and V turns an integer into the
// pointer argument the setters take. Rows of a table run in order on the same handle, so an
// expected read-back can depend on the rows before it.
SQLPOINTER V(intptr_t value) { return reinterpret_cast<SQLPOINTER>(value); }

class AttributeTable : public marl::test::ConnectedStatement {
 protected:
  // SQLSTATE of the first record of a handle; empty when none.
  static std::string StateOf(SQLSMALLINT type, SQLHANDLE handle) {
    // Five characters of SQLSTATE and a terminator. The 512 passed for the text counts characters,
    // not bytes.
    SQLWCHAR state[6] = {}, text[512];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    // A message cut at 512 characters returns SQL_SUCCESS_WITH_INFO, which still counts as
    // success, so the state is kept. No record gives the empty string, which is what rows
    // expecting SQL_SUCCESS compare with.
    if (!SQL_SUCCEEDED(SQLGetDiagRecW(type, handle, 1, state, &native, text, 512, &length))) return "";
    std::string s;
    // Narrowing unit by unit loses nothing, because a SQLSTATE holds only ASCII digits and
    // letters.
    for (int i = 0; state[i] != 0; ++i) s.push_back(char(state[i]));
    return s;
  }
  // Number of records, taken from the diagnostic header (record 0). A failed call leaves n at 0,
  // so it reads as no records.
  static int Count(SQLSMALLINT type, SQLHANDLE handle) {
    SQLINTEGER n = 0;
    SQLGetDiagField(type, handle, 0, SQL_DIAG_NUMBER, &n, 0, nullptr);
    return n;
  }
};

struct Case {
  const char* name;
  SQLINTEGER attribute;
  // Pointer-sized so that values beyond 32 bits, such as 1 << 40 in the statement table, reach the
  // driver uncut.
  intptr_t value;
  SQLRETURN rc;
  // Empty means that the call must leave no record.
  const char* state;
  bool readBack;   // read the attribute afterwards
  // Ignored when readBack is false.
  intptr_t expect; // the value read back
};

TEST_F(AttributeTable, ConnectionAttributes) {
  // A refused value must leave the earlier one in place, so order matters: 1217 refuses 2 and
  // still reads 1, then the next row sets 0 and reads 0. With those two rows swapped, the refused
  // set would read 0 and fail. The pair for 1202 works the same way.
  const Case cases[] = {
      {"login time-out clamped", SQL_ATTR_LOGIN_TIMEOUT, 70000, SQL_SUCCESS_WITH_INFO, "01S02", true, 65534},
      {"connection time-out kept", SQL_ATTR_CONNECTION_TIMEOUT, 30, SQL_SUCCESS, "", true, 30},
      {"packet size once connected", SQL_ATTR_PACKET_SIZE, 4096, SQL_ERROR, "HY011", false, 0},
      {"quoted identifiers not yes/no", 1217, 2, SQL_ERROR, "HY024", true, 1},
      {"quoted identifiers off", 1217, 0, SQL_SUCCESS, "", true, 0},
      {"session flag not yes/no", 1220, 5, SQL_ERROR, "HY024", false, 0},
      {"serialisation once connected", 1219, 1, SQL_ERROR, "HY011", false, 0},
      {"integrated login once connected", 1203, 1, SQL_ERROR, "HY011", false, 0},
      {"procedures for prepare out of range", 1202, 3, SQL_ERROR, "HY024", true, 1},
      {"procedures for prepare", 1202, 2, SQL_SUCCESS, "", true, 2},
      {"application declares itself ANSI", 115, 1, SQL_ERROR, "HY092", false, 0},
      {"report a message", 37300, 20199, SQL_ERROR, "HY024", false, 0},
      {"report nothing", 37300, 0, SQL_SUCCESS, "", false, 0},
      {"unknown attribute", 4711, 1, SQL_ERROR, "HY092", false, 0},
      {"automatic IPD is read-only", SQL_ATTR_AUTO_IPD, 0, SQL_ERROR, "HY092", true, 1},
      {"wide characters as UTF-16", 1061, 1, SQL_SUCCESS, "", true, 1},
      {"wide characters as UTF-8 otherwise", 1061, 7, SQL_SUCCESS, "", true, 2},
      {"statement route: value checked", SQL_ATTR_NOSCAN, 2, SQL_ERROR, "HY024", false, 0},
      {"statement route: value changed", SQL_ATTR_QUERY_TIMEOUT, 100000, SQL_SUCCESS_WITH_INFO, "01S02", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SQLSetConnectAttr(dbc_, c.attribute, V(c.value), 0), c.rc);
    // Must come before the get below, since a further call on the handle replaces its diagnostics.
    EXPECT_EQ(StateOf(SQL_HANDLE_DBC, dbc_), c.state);
    if (!c.readBack) continue;
    // A marker that no row expects, so a get that reports success without writing fails the
    // comparison, even where 0 is expected.
    SQLUINTEGER read = 0xDEADBEEF;
    EXPECT_EQ(SQLGetConnectAttr(dbc_, c.attribute, &read, 0, nullptr), SQL_SUCCESS) << StateOf(SQL_HANDLE_DBC, dbc_);
    EXPECT_EQ(read, SQLUINTEGER(c.expect));
  }
}

TEST_F(AttributeTable, ConnectionReadsOnly) {
  // Attributes that cannot be read back on a connection.
  for (SQLINTEGER attribute : {1201, 1219, 37287, 37300, 4711}) {
    SCOPED_TRACE(attribute);
    SQLUINTEGER read = 0;
    EXPECT_EQ(SQLGetConnectAttr(dbc_, attribute, &read, 0, nullptr), SQL_ERROR);
    EXPECT_EQ(StateOf(SQL_HANDLE_DBC, dbc_), "HY092");
  }
  // Neither SQL_CD_FALSE nor SQL_CD_TRUE, so the comparison also shows that the get wrote
  // something.
  SQLUINTEGER dead = 7;
  EXPECT_EQ(SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(dead, SQLUINTEGER(SQL_CD_FALSE));
  // An error of class 20 ends the session on the server's side.
  EXPECT_EQ(Exec("raiserror('going away', 20, 1) with log"), SQL_ERROR);
  SQLFreeStmt(stmt_, SQL_CLOSE);
  // dead still holds SQL_CD_FALSE from the first read, so only this call can turn it to
  // SQL_CD_TRUE.
  EXPECT_EQ(SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(dead, SQLUINTEGER(SQL_CD_TRUE));
}

// An ODBC call normally clears the records of its handle first. Setting 37300 to 1 must fail and
// yet leave the 01S02 of the clamped login time-out as the first record.
TEST_F(AttributeTable, ReportingMessageOneKeepsEarlierRecords) {
  ASSERT_EQ(SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, V(70000), 0), SQL_SUCCESS_WITH_INFO);
  // The precondition: without exactly one record here, the check after the second call would prove
  // nothing.
  ASSERT_EQ(Count(SQL_HANDLE_DBC, dbc_), 1);
  EXPECT_EQ(SQLSetConnectAttr(dbc_, 37300, V(1), 0), SQL_ERROR);
  EXPECT_EQ(StateOf(SQL_HANDLE_DBC, dbc_), "01S02");
}

TEST_F(AttributeTable, CatalogTextLengthsAndTruncation) {
  // A byte length shorter than the text takes only that part.
  std::u16string name = u"tempdbXYZ";
  // The length is in bytes even in the wide call: six characters take "tempdb" and leave "XYZ"
  // out.
  SQLRETURN rc = SQLSetConnectAttrW(dbc_, SQL_ATTR_CURRENT_CATALOG, name.data(), 6 * sizeof(SQLWCHAR));
  // Success with a message is accepted too, since the server reports a change of database as an
  // informational message.
  ASSERT_TRUE(SQL_SUCCEEDED(rc)) << StateOf(SQL_HANDLE_DBC, dbc_);
  // Room for three characters and the terminator, so "tempdb" comes back as "tem".
  SQLWCHAR out[4] = {};
  SQLINTEGER length = 0;
  EXPECT_EQ(SQLGetConnectAttrW(dbc_, SQL_ATTR_CURRENT_CATALOG, out, sizeof out, &length), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(StateOf(SQL_HANDLE_DBC, dbc_), "01004");
  // The length of the whole name in bytes without its terminator, not of the part that fitted.
  EXPECT_EQ(length, SQLINTEGER(6 * sizeof(SQLWCHAR)));
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(out)), u"tem");
  // An empty name is refused.
  std::u16string empty;
  // data() of an empty string points at its terminator, so this passes a name of length zero, not
  // a null pointer.
  EXPECT_EQ(SQLSetConnectAttrW(dbc_, SQL_ATTR_CURRENT_CATALOG, empty.data(), SQL_NTS), SQL_ERROR);
  EXPECT_EQ(StateOf(SQL_HANDLE_DBC, dbc_), "HY024");
}

TEST_F(AttributeTable, StatementAttributes) {
  // Limits are applied by changing the value: 1 << 40 rows come back as 2147483647, and a length
  // of 100 is raised to 8000 while 0 is left alone. Refused rows with a read-back expect the value
  // the statement held before, so a new row that changes the same attribute must not be put ahead
  // of them.
  const Case cases[] = {
      {"query time-out clamped", SQL_ATTR_QUERY_TIMEOUT, 100000, SQL_SUCCESS_WITH_INFO, "01S02", true, 65534},
      {"max rows clamped", SQL_ATTR_MAX_ROWS, intptr_t(1) << 40, SQL_SUCCESS_WITH_INFO, "01S02", true, 2147483647},
      {"max length raised to the TDS 7 floor", SQL_ATTR_MAX_LENGTH, 100, SQL_SUCCESS_WITH_INFO, "01S02", true, 8000},
      {"max length 0 stays", SQL_ATTR_MAX_LENGTH, 0, SQL_SUCCESS, "", true, 0},
      {"row array size clamped", SQL_ATTR_ROW_ARRAY_SIZE, intptr_t(1) << 33, SQL_SUCCESS_WITH_INFO, "01S02", true, 2147483647},
      {"keyset size forced to 0", SQL_ATTR_KEYSET_SIZE, 5, SQL_SUCCESS_WITH_INFO, "01S02", true, 0},
      {"simulate cursor forced", SQL_ATTR_SIMULATE_CURSOR, SQL_SC_NON_UNIQUE, SQL_SUCCESS_WITH_INFO, "01S02", true, SQL_SC_TRY_UNIQUE},
      {"noscan not yes/no", SQL_ATTR_NOSCAN, 2, SQL_ERROR, "HY024", true, 0},
      {"retrieve data not yes/no", SQL_ATTR_RETRIEVE_DATA, 3, SQL_ERROR, "HY024", true, 1},
      {"sensitivity out of range", SQL_ATTR_CURSOR_SENSITIVITY, 3, SQL_ERROR, "HY024", false, 0},
      {"cursor type unknown", SQL_ATTR_CURSOR_TYPE, 5, SQL_ERROR, "HY024", true, SQL_CURSOR_FORWARD_ONLY},
      {"concurrency out of range", SQL_ATTR_CONCURRENCY, 9, SQL_ERROR, "HY024", true, SQL_CONCUR_READ_ONLY},
      {"fast forward out of range", 1230, 4, SQL_ERROR, "HY024", false, 0},
      {"row number is read-only", SQL_ATTR_ROW_NUMBER, 1, SQL_ERROR, "HY092", false, 0},
      {"command number is read-only", 1226, 1, SQL_ERROR, "HY092", false, 0},
      {"report a message", 37300, 20163, SQL_ERROR, "HY011", false, 0},
      {"unknown attribute", 4711, 1, SQL_ERROR, "HY092", false, 0},
      {"metadata id", SQL_ATTR_METADATA_ID, 1, SQL_SUCCESS, "", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SQLSetStmtAttr(stmt_, c.attribute, V(c.value), 0), c.rc);
    EXPECT_EQ(StateOf(SQL_HANDLE_STMT, stmt_), c.state);
    if (!c.readBack) continue;
    // Has to start at zero: some attributes, such as the query time-out, write only four bytes,
    // and the upper half of this eight-byte variable would otherwise keep whatever it was filled
    // with.
    SQLULEN read = 0;
    EXPECT_EQ(SQLGetStmtAttr(stmt_, c.attribute, &read, 0, nullptr), SQL_SUCCESS) << StateOf(SQL_HANDLE_STMT, stmt_);
    EXPECT_EQ(read, SQLULEN(c.expect));
  }
}

TEST_F(AttributeTable, GetWritesFourOrEightBytes) {
  struct Width {
    SQLINTEGER attribute;
    // Width of the answer, expected both as the reported length and as the number of bytes
    // touched.
    SQLINTEGER bytes;
  } widths[] = {
      {SQL_ATTR_QUERY_TIMEOUT, 4}, {SQL_ATTR_CURSOR_TYPE, 4}, {SQL_ATTR_MAX_ROWS, 8},
      {SQL_ATTR_ROW_ARRAY_SIZE, 8}, {SQL_ATTR_ROW_BIND_OFFSET_PTR, 8}, {1226, 4},
  };
  for (const Width& w : widths) {
    SCOPED_TRACE(w.attribute);
    unsigned char buffer[16];
    // Fills the whole buffer with a marker. After a four-byte answer bytes 4 to 15 must still hold
    // it, after an eight-byte one bytes 8 to 15.
    std::memset(buffer, 0xAB, sizeof buffer);
    SQLINTEGER length = 0;
    ASSERT_EQ(SQLGetStmtAttr(stmt_, w.attribute, buffer, sizeof buffer, &length), SQL_SUCCESS);
    EXPECT_EQ(length, w.bytes);
    // Nothing beyond the answer's width is written.
    for (size_t i = size_t(w.bytes); i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xAB) << i;
  }
}

// One statement is taken through a chain of sets, each starting from the state the last one left,
// so the steps cannot be reordered.
TEST_F(AttributeTable, CursorAttributesFollowEachOther) {
  // Scrollable asks for a keyset cursor where none was asked for; the
  // sensitivity of a read-only cursor is insensitive.
  ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_CURSOR_SCROLLABLE, V(SQL_SCROLLABLE), 0), SQL_SUCCESS);
  // Zero differs from all three values expected below, so a get that writes nothing is noticed
  // although its return code is not checked.
  SQLULEN type = 0, scrollable = 0, sensitivity = 0;
  SQLGetStmtAttr(stmt_, SQL_ATTR_CURSOR_TYPE, &type, 0, nullptr);
  SQLGetStmtAttr(stmt_, SQL_ATTR_CURSOR_SCROLLABLE, &scrollable, 0, nullptr);
  SQLGetStmtAttr(stmt_, SQL_ATTR_CURSOR_SENSITIVITY, &sensitivity, 0, nullptr);
  EXPECT_EQ(type, SQLULEN(SQL_CURSOR_KEYSET_DRIVEN));
  EXPECT_EQ(scrollable, SQLULEN(SQL_SCROLLABLE));
  EXPECT_EQ(sensitivity, SQLULEN(SQL_INSENSITIVE));
  // Insensitive asks for a static read-only cursor.
  ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_CURSOR_SENSITIVITY, V(SQL_INSENSITIVE), 0), SQL_SUCCESS);
  SQLGetStmtAttr(stmt_, SQL_ATTR_CURSOR_TYPE, &type, 0, nullptr);
  EXPECT_EQ(type, SQLULEN(SQL_CURSOR_STATIC));
  // Back to forward-only for the result set below.
  ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_CURSOR_SCROLLABLE, V(SQL_NONSCROLLABLE), 0), SQL_SUCCESS);
  SQLGetStmtAttr(stmt_, SQL_ATTR_CURSOR_TYPE, &type, 0, nullptr);
  EXPECT_EQ(type, SQLULEN(SQL_CURSOR_FORWARD_ONLY));

  // While a result set is open the cursor type cannot change.
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("select 1")));
  // The result set of the select is still open, which alone makes this set fail; the read after it
  // checks that the refused type was not recorded.
  EXPECT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_CURSOR_TYPE, V(SQL_CURSOR_KEYSET_DRIVEN), 0), SQL_ERROR);
  EXPECT_EQ(StateOf(SQL_HANDLE_STMT, stmt_), "24000");
  SQLGetStmtAttr(stmt_, SQL_ATTR_CURSOR_TYPE, &type, 0, nullptr);
  EXPECT_EQ(type, SQLULEN(SQL_CURSOR_FORWARD_ONLY));
  SQLFreeStmt(stmt_, SQL_CLOSE);
}

TEST_F(AttributeTable, StatementAttributesSetOnTheConnection) {
  // Applied to the statements there are and kept for the ones to come.
  ASSERT_EQ(SQLSetConnectAttr(dbc_, SQL_ATTR_MAX_LENGTH, V(100), 0), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(StateOf(SQL_HANDLE_DBC, dbc_), "01S02");
  ASSERT_EQ(SQLSetConnectAttr(dbc_, SQL_ATTR_QUERY_TIMEOUT, V(42), 0), SQL_SUCCESS);
  SQLHSTMT later = nullptr;
  // Allocated after both sets, so it shows the values being kept for new statements, while stmt_
  // shows them applied to an existing one.
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &later), SQL_SUCCESS);
  for (SQLHSTMT s : {stmt_, later}) {
    SQLULEN length = 0, timeout = 0;
    SQLGetStmtAttr(s, SQL_ATTR_MAX_LENGTH, &length, 0, nullptr);
    SQLGetStmtAttr(s, SQL_ATTR_QUERY_TIMEOUT, &timeout, 0, nullptr);
    // The raised value, not the 100 that was asked for, is what both statements hold.
    EXPECT_EQ(length, 8000u);
    EXPECT_EQ(timeout, 42u);
  }
  SQLUINTEGER read = 0;
  // The connection accepts this attribute on behalf of its statements but does not answer for it.
  EXPECT_EQ(SQLGetConnectAttr(dbc_, SQL_ATTR_QUERY_TIMEOUT, &read, 0, nullptr), SQL_ERROR);
  EXPECT_EQ(StateOf(SQL_HANDLE_DBC, dbc_), "HY092");
  SQLFreeHandle(SQL_HANDLE_STMT, later);
}

TEST_F(AttributeTable, EnvironmentAttributesOfTheDriver) {
  // The driver's own environment handle and entry points.
  SQLHENV driverEnv = nullptr;
  // Yields the handle the driver itself allocated; the driver manager's own environment handle
  // would mean nothing to the driver's entry points.
  ASSERT_EQ(SQLGetInfo(dbc_, SQL_DRIVER_HENV, &driverEnv, sizeof driverEnv, nullptr), SQL_SUCCESS);
  ASSERT_NE(driverEnv, nullptr);
  const std::string path = std::string(std::getenv("MARL_BUILD_DIR")) + "/stage/lib/marl27.so";
  // RTLD_NOLOAD returns a handle only if the library is already loaded, so the functions come from
  // the same copy that created driverEnv. A null result means the connection uses a driver from
  // another path.
  void* driver = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(driver, nullptr) << dlerror();
  using SetEnv = SQLRETURN (*)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER);
  using GetEnv = SQLRETURN (*)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER, SQLINTEGER*);
  // Looked up in the driver's handle, because calling SQLSetEnvAttr by name would reach the driver
  // manager.
  auto set = reinterpret_cast<SetEnv>(dlsym(driver, "SQLSetEnvAttr"));
  auto get = reinterpret_cast<GetEnv>(dlsym(driver, "SQLGetEnvAttr"));
  ASSERT_NE(set, nullptr);
  ASSERT_NE(get, nullptr);
  struct EnvCase {
    const char* name;
    SQLINTEGER setAttribute;
    intptr_t value;
    // Separate from setAttribute because the first row sets attribute 0 and reads the result under
    // SQL_ATTR_CONNECTION_POOLING.
    SQLINTEGER getAttribute;
    SQLINTEGER expect;
  } cases[] = {
      {"attribute 0 is connection pooling", 0, SQL_CP_ONE_PER_DRIVER, SQL_ATTR_CONNECTION_POOLING, SQL_CP_ONE_PER_DRIVER},
      {"pooling match", SQL_ATTR_CP_MATCH, SQL_CP_RELAXED_MATCH, SQL_ATTR_CP_MATCH, SQL_CP_RELAXED_MATCH},
      {"unicode type is always 1", 1065, 5, 1065, 1},
      {"unknown attribute is ignored", 4711, 9, 4711, 0},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set(driverEnv, c.setAttribute, V(c.value), 0), SQL_SUCCESS);
    // No row expects -1, so even the unknown attribute has to have its 0 written.
    SQLINTEGER value = -1, length = 0;
    EXPECT_EQ(get(driverEnv, c.getAttribute, &value, sizeof value, &length), SQL_SUCCESS);
    EXPECT_EQ(value, c.expect);
    EXPECT_EQ(length, 4);
  }
  set(driverEnv, SQL_ATTR_CONNECTION_POOLING, V(SQL_CP_OFF), 0);
  // Gives back the reference taken by dlopen; the driver manager's own reference keeps the driver
  // loaded for the open connection.
  dlclose(driver);
}

}  // namespace
