// SQLGetInfoW through unixODBC against servers old and new: every
// information type the driver lists answers, types it does not list are
// refused with HY096 / HYC00, and SQLGetFunctions answers both bitmap forms
// and refuses an id that names no function with HY095.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

// The SQLSTATE of the connection's first diagnostic record.
std::string State(SQLHDBC dbc) {
  SQLWCHAR state[6] = {}, text[512] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  if (!SQL_SUCCEEDED(SQLGetDiagRecW(SQL_HANDLE_DBC, dbc, 1, state, &native, text, 512, &length))) return "";
  return std::string(state, state + 5);
}

// Every information type the driver answers.
std::vector<SQLUSMALLINT> ListedTypes() {
  std::vector<SQLUSMALLINT> types = {
      0,   1,   2,   6,   7,   8,   9,   11,  12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,
      23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,  41,
      42,  43,  44,  45,  46,  47,  48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,
      61,  62,  63,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  77,  78,  79,  80,
      81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,  96,  97,  98,  99,
      100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118,
      119, 120, 121, 122, 123, 124, 125, 126, 127, 128, 129, 130, 131, 132, 133, 134, 136, 137, 138,
      139, 140, 141, 142, 143, 144, 145, 146, 147, 148, 149, 150, 151, 152, 153, 154, 155, 156, 157,
      158, 159, 160, 161, 162, 163, 164, 165, 166, 167, 168, 169, 170, 172, 173, 1199, 1200,
      10000, 10001, 10002, 10003, 10004, 10005, 10021, 10022};
  return types;
}

TEST(GetInfoOdbc, EveryListedTypeAnswersOnOldAndNewServers) {
  const std::vector<std::vector<std::string>> servers = {{"--version", "9"},
                                                         {"--version", "6.5", "--refuse-login7"}};
  for (const auto& args : servers) {
    SCOPED_TRACE(args[1]);
    marl::test::Emulator emu(args);
    marl::test::Session c(emu);
    ASSERT_TRUE(c.connected);
    for (SQLUSMALLINT type : ListedTypes()) {
      unsigned char value[1024] = {};
      SQLSMALLINT length = -1;
      const SQLRETURN rc = SQLGetInfoW(c.dbc, type, value, sizeof value, &length);
      EXPECT_TRUE(SQL_SUCCEEDED(rc)) << "type " << type << ": " << State(c.dbc);
      EXPECT_GE(length, 0) << "type " << type;
    }
  }
}

TEST(GetInfoOdbc, UnlistedTypesAreRefused) {
  marl::test::Emulator emu({"--version", "9"});
  marl::test::Session c(emu);
  ASSERT_TRUE(c.connected);
  const struct {
    SQLUSMALLINT type;
    const char* state;
  } cases[] = {{10006, "HY096"}, {500, "HY096"}, {1500, "HY096"}, {10023, "HY096"}};  // (3 and 171 the manager answers)
  for (const auto& k : cases) {
    SQLUINTEGER value = 0;
    EXPECT_EQ(SQL_ERROR, SQLGetInfoW(c.dbc, k.type, &value, sizeof value, nullptr)) << k.type;
    EXPECT_EQ(k.state, State(c.dbc)) << k.type;
  }
}

TEST(GetInfoOdbc, FunctionsInBothBitmapFormsAndUnknownIds) {
  marl::test::Emulator emu({"--version", "9"});
  marl::test::Session c(emu);
  ASSERT_TRUE(c.connected);
  SQLUSMALLINT bitmap[SQL_API_ODBC3_ALL_FUNCTIONS_SIZE] = {};
  ASSERT_EQ(SQL_SUCCESS, SQLGetFunctions(c.dbc, SQL_API_ODBC3_ALL_FUNCTIONS, bitmap));
  for (SQLUSMALLINT f : {SQL_API_SQLEXECDIRECT, SQL_API_SQLFETCH, SQL_API_SQLGETINFO,
                         SQL_API_SQLDRIVERCONNECT, SQL_API_SQLMORERESULTS})
    EXPECT_TRUE(SQL_FUNC_EXISTS(bitmap, f)) << f;
  SQLUSMALLINT odbc2[100] = {};
  ASSERT_EQ(SQL_SUCCESS, SQLGetFunctions(c.dbc, SQL_API_ALL_FUNCTIONS, odbc2));
  EXPECT_EQ(SQL_TRUE, odbc2[SQL_API_SQLEXECDIRECT]);
  SQLUSMALLINT one = 7;
  EXPECT_EQ(SQL_ERROR, SQLGetFunctions(c.dbc, 500, &one));
  EXPECT_EQ("HY095", State(c.dbc));
}

}  // namespace

namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// SQL_USER_NAME asks the server for the user's name once and keeps it, on
// both protocols.
TEST(GetInfoOdbc, UserNameComesFromTheServer) {
  const std::vector<std::vector<std::string>> servers = {{"--version", "9"},
                                                         {"--version", "6.5", "--refuse-login7"}};
  for (const auto& args : servers) {
    SCOPED_TRACE(args[1]);
    marl::test::Emulator emu(args);
    marl::test::Session c(emu);
    ASSERT_TRUE(c.connected);
    for (int ask = 0; ask < 2; ++ask) {
      SQLWCHAR name[64] = {};
      SQLSMALLINT length = -1;
      ASSERT_EQ(SQL_SUCCESS, SQLGetInfoW(c.dbc, SQL_USER_NAME, name, sizeof name, &length)) << State(c.dbc);
      EXPECT_EQ("dbo", marl::test::Narrow(name, size_t(length) / sizeof(SQLWCHAR)));
    }
    // The statement still works, and the server was asked once.
    ASSERT_TRUE(c.Usable());
    EXPECT_EQ(1u, Count(emu.RequestLog(), "USER_NAME()")) << emu.RequestLog();
  }
}

// While another statement's rows are still pending on the connection, the
// read-only questions go over a second connection of their own (its own
// login): they answer, and the pending rows are read on afterwards.
TEST(GetInfoOdbc, ServerQuestionsWhileAnotherStatementHoldsRows) {
  for (const auto& protocol : marl::test::kProtocols) {
    SCOPED_TRACE(protocol.label);
    marl::test::Emulator emu(protocol.args);
    marl::test::Session c(emu);
    ASSERT_TRUE(c.connected);
    SQLHSTMT reader = c.NewStatement();
    std::u16string query = marl::test::U("select 1 union all select 2");
    ASSERT_EQ(SQL_SUCCESS, SQLExecDirectW(reader, reinterpret_cast<SQLWCHAR*>(query.data()), SQL_NTS));
    ASSERT_EQ(SQL_SUCCESS, SQLFetch(reader));
    // One connect's login attempts (TDS 4.2 comes after a refused TDS 7.0).
    const size_t perConnect = Count(emu.RequestLog(), "] login ");

    SQLWCHAR answer[64] = {};
    SQLSMALLINT length = -1;
    ASSERT_EQ(SQL_SUCCESS, SQLGetInfoW(c.dbc, SQL_DATA_SOURCE_READ_ONLY, answer, sizeof answer, &length))
        << State(c.dbc);
    EXPECT_EQ("N", marl::test::Narrow(answer, size_t(length) / sizeof(SQLWCHAR)));
    ASSERT_EQ(SQL_SUCCESS, SQLGetInfoW(c.dbc, SQL_USER_NAME, answer, sizeof answer, &length)) << State(c.dbc);
    EXPECT_EQ("dbo", marl::test::Narrow(answer, size_t(length) / sizeof(SQLWCHAR)));
    EXPECT_EQ(3 * perConnect, Count(emu.RequestLog(), "] login ")) << emu.RequestLog();

    SQLINTEGER second = 0;
    ASSERT_EQ(SQL_SUCCESS, SQLFetch(reader));
    ASSERT_EQ(SQL_SUCCESS, SQLGetData(reader, 1, SQL_C_SLONG, &second, 0, nullptr));
    EXPECT_EQ(2, second);
    EXPECT_EQ(SQL_NO_DATA, SQLFetch(reader));
    SQLFreeStmt(reader, SQL_CLOSE);
    // With the wire free again, the cached answer needs no second login.
    ASSERT_EQ(SQL_SUCCESS, SQLGetInfoW(c.dbc, SQL_DATA_SOURCE_READ_ONLY, answer, sizeof answer, &length));
    EXPECT_EQ(3 * perConnect, Count(emu.RequestLog(), "] login "));
  }
}

}  // namespace
