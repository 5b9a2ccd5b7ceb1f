// SQLNativeSqlW through unixODBC: the text as the driver would send it, its
// full length, and a cut when the buffer is short.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <string>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::U;

// Every test here works on the connection handle: SQLNativeSqlW takes dbc_, so its diagnostics are
// read from there and not from the statement.
class NativeSqlTest : public marl::test::ConnectedStatement {
 protected:
  // The translated text of sql with a buffer of capacity characters.
  SQLRETURN Native(const std::string& sql, SQLINTEGER capacity, std::string* out, SQLINTEGER* length) {
    std::u16string in = U(sql);
    // At least one character, so the loop below has something to read when capacity is 0 and the
    // driver gets a null pointer; out is then "#", the untouched fill. The fill also makes a
    // missing terminator show up in the result.
    std::u16string buffer(size_t(capacity > 0 ? capacity : 1), u'#');
    SQLRETURN rc = SQLNativeSqlW(dbc_, reinterpret_cast<SQLWCHAR*>(in.data()), SQL_NTS,
                                 capacity > 0 ? reinterpret_cast<SQLWCHAR*>(buffer.data()) : nullptr,
                                 capacity, length);
    out->clear();
    // Narrowing each unit to char keeps the text only while it is ASCII, as in these cases.
    for (char16_t c : buffer) {
      if (c == 0) break;
      out->push_back(char(c));
    }
    return rc;
  }
  // The SQLSTATE of the connection's first diagnostic record, or "" when there is none. Call it
  // before anything else uses dbc_, since a later call replaces the records.
  std::string DbcState() {
    SQLWCHAR state[6] = {}, text[256] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRecW(SQL_HANDLE_DBC, dbc_, 1, state, &native, text, 256, &length)))
      return "";
    return std::string(state, state + 5);
  }
};

TEST_F(NativeSqlTest, EscapesAreTranslatedAndPlainTextStays) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"select 1", "select 1"},
      {"select {d '2024-01-02'}", "select {d '2024-01-02'}"},  // known to a TDS 7 server
      {"select --(*vendor(microsoft),product(odbc) fn ucase('a')*)--", "select { fn ucase('a')}"},
      {"select 'a; b'; select 2", "select 'a; b'; select 2"},
  };
  for (const Case& c : cases) {
    std::string out;
    // Starts at -1 so that a length the driver never writes fails the comparison.
    SQLINTEGER length = -1;
    EXPECT_EQ(Native(c.in, 200, &out, &length), SQL_SUCCESS) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(length, SQLINTEGER(out.size())) << c.in;
  }
  // The translated text runs.
  std::string out;
  SQLINTEGER length = 0;
  ASSERT_EQ(Native("select --(*vendor(microsoft),product(odbc) fn ucase('abc')*)--", 200, &out, &length),
            SQL_SUCCESS);
  EXPECT_EQ(Exec(out), SQL_SUCCESS) << out << " " << Diag();
}

TEST_F(NativeSqlTest, ShortBufferCutsAndReportsTheFullLength) {
  std::string out;
  SQLINTEGER length = 0;
  // Seven characters hold "select" and the terminator; the reported length stays 12, the whole
  // text without its terminator.
  EXPECT_EQ(Native("select 12345", 7, &out, &length), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(DbcState(), "01004");
  EXPECT_EQ(out, "select");
  EXPECT_EQ(length, 12);
  // No buffer: only the length.
  EXPECT_EQ(Native("select 12345", 0, &out, &length), SQL_SUCCESS);
  EXPECT_EQ(length, 12);
}

TEST(NativeSqlOldServerTest, SeparatorsAreBlankedBeforeVersion7) {
  marl::test::Emulator emu({"--refuse-login7", "--version", "6.5"});
  marl::test::Session session(emu);
  ASSERT_TRUE(session.connected);
  SQLHDBC dbc = session.dbc;
  std::u16string in = U("select 1; exec p;1; select ';'");
  SQLWCHAR out[64] = {};
  SQLINTEGER length = 0;
  EXPECT_EQ(SQLNativeSqlW(dbc, reinterpret_cast<SQLWCHAR*>(in.data()), SQL_NTS, out, 64, &length), SQL_SUCCESS);
  // The semicolon in p;1 is a procedure number and the one in quotes is data, so both stay. The
  // other two each become one space, which keeps the length equal to the input's.
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(out)), u"select 1  exec p;1  select ';'");
  EXPECT_EQ(length, SQLINTEGER(in.size()));
}

}  // namespace
