// A catalog set before connecting, by an 8-bit (ANSI) application and by a
// Unicode one, with an explicit length and NUL-terminated: unixODBC keeps it
// and hands it to the driver's 8-bit SQLSetConnectAttr before the login,
// with the bytes as the application gave them. Each application logs in to
// the database it named.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <string>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::Emulator;
using marl::test::U;

// UTF-8 text of two-byte sequences at most as UTF-16.
std::u16string Utf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || i + 1 == s.size()) out.push_back(char16_t(b));
    else out.push_back(char16_t(((b & 0x1F) << 6) | (static_cast<unsigned char>(s[++i]) & 0x3F)));
  }
  return out;
}

struct Case {
  const char* label;
  bool wide;
  bool explicitLength;
};

TEST(PreconnectCatalog, AnsiAndUnicodeApplicationsGetTheirCatalog) {
  const std::string cyrillic = "\xd0\xb4\xd0\xb0\xd0\xbd\xd0\xbd\xd1\x8b\xd0\xb5";  // UTF-8
  Emulator emu({"--databases", "sales," + cyrillic});
  const Case cases[] = {
      {"ANSI, explicit length", false, true},
      {"ANSI, NUL-terminated", false, false},
      {"Unicode, explicit length", true, true},
      {"Unicode, NUL-terminated", true, false},
  };
  for (const Case& c : cases) {
    for (const std::string& name : {std::string("sales"), cyrillic}) {
      // Text beyond ASCII is given with its length (unixODBC converts
      // NUL-terminated Unicode text by the locale first).
      if (name != "sales" && !c.explicitLength) continue;
      SCOPED_TRACE(std::string(c.label) + " " + name);
      SQLHENV env = SQL_NULL_HENV;
      SQLHDBC dbc = SQL_NULL_HDBC;
      ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env));
      SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
      ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc));
      // The wide-character mode is UTF-16, as the Unicode application's text.
      SQLSetConnectAttrW(dbc, 1061, reinterpret_cast<SQLPOINTER>(1), SQL_IS_UINTEGER);
      std::string narrow = name;
      std::u16string wide = Utf16(name);
      std::string cs = emu.ConnectionString("marl27");
      std::u16string wideCs = U(cs);
      SQLRETURN rc;
      if (c.wide) {
        ASSERT_EQ(SQL_SUCCESS,
                  SQLSetConnectAttrW(dbc, SQL_ATTR_CURRENT_CATALOG, wide.data(),
                                     c.explicitLength ? SQLINTEGER(wide.size() * sizeof(SQLWCHAR)) : SQL_NTS));
        rc = SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(wideCs.data()), SQL_NTS, nullptr, 0, nullptr,
                               SQL_DRIVER_NOPROMPT);
      } else {
        ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttr(dbc, SQL_ATTR_CURRENT_CATALOG, narrow.data(),
                                                 c.explicitLength ? SQLINTEGER(narrow.size()) : SQL_NTS));
        rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQL_NTS, nullptr, 0, nullptr,
                              SQL_DRIVER_NOPROMPT);
      }
      EXPECT_TRUE(SQL_SUCCEEDED(rc)) << marl::test::FirstDiag(SQL_HANDLE_DBC, dbc);
      SQLWCHAR current[64] = {};
      SQLINTEGER length = 0;
      EXPECT_EQ(SQL_SUCCESS, SQLGetConnectAttrW(dbc, SQL_ATTR_CURRENT_CATALOG, current, sizeof current, &length));
      EXPECT_EQ(name, marl::test::Narrow(current, size_t(length) / sizeof(SQLWCHAR)));
      SQLDisconnect(dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      SQLFreeHandle(SQL_HANDLE_ENV, env);
    }
  }
  // Every login named the database whole.
  const std::string log = emu.RequestLog();
  size_t logins = 0;
  for (size_t at = log.find("db='sales'"); at != std::string::npos; at = log.find("db='sales'", at + 1)) ++logins;
  EXPECT_EQ(4u, logins) << log;
}

}  // namespace
