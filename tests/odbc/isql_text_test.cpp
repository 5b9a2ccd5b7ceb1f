// Text through unixODBC's isql, an 8-bit client, on a UTF-8 locale with no
// code page configured: what it sends is stored as typed (also a character
// outside the BMP, which unixODBC hands over byte by byte) and what it reads
// comes back in UTF-8.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

// Runs isql on the data source with `statements` on its standard input,
// under the given locale; its standard output, and *status its exit status.
std::string RunIsql(const std::string& userIni, const std::string& locale, const std::string& statements,
                    int* status) {
  const char* preload = std::getenv("MARL_CLIENT_PRELOAD");
  const std::string sanitizer =
      preload != nullptr ? std::string("LD_PRELOAD='") + preload + "' ASAN_OPTIONS=detect_leaks=0 " : "";
  const std::string input = userIni + ".sql";
  std::ofstream(input, std::ios::binary) << statements;
  const std::string cmd = "env -u LANG -u LC_CTYPE " + sanitizer + "LC_ALL=" + locale + " ODBCINI='" + userIni +
                          "' isql -b emu sa pw < '" + input + "'";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  std::remove(input.c_str());
  return out;
}

// The value of w in the row i, read back as UTF-16 by a wide client.
std::u16string StoredWord(marl::test::Session& s, int i) {
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  if (!SQL_SUCCEEDED(s.Exec("select w from words where i = " + std::to_string(i)))) return u"<error>";
  if (SQLFetch(s.stmt) != SQL_SUCCESS) return u"<no row>";
  SQLWCHAR value[64] = {};
  SQLLEN length = 0;
  if (!SQL_SUCCEEDED(SQLGetData(s.stmt, 1, SQL_C_WCHAR, value, sizeof value, &length))) return u"<error>";
  return std::u16string(reinterpret_cast<const char16_t*>(value), size_t(length) / sizeof(SQLWCHAR));
}

TEST(IsqlText, Utf8LocaleCarriesTextBothWaysWithoutACodePageSetting) {
  marl::test::Emulator emu(std::vector<std::string>{});
  char dir[] = "/tmp/marl-isql-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string ini = std::string(dir) + "/odbc.ini";
  std::ofstream(ini) << "[emu]\nDriver = marl27\nAddress = " << emu.Address() << "\n";

  int status = 0;
  const std::string out = RunIsql(ini, "C.UTF-8",
                                  "create table words (i int, w nvarchar(40))\n"
                                  "insert into words values (1, N'caf\xC3\xA9')\n"
                                  "insert into words values (2, N'\xF0\x9F\x98\x80 and \xC3\xA9')\n"
                                  "insert into words values (3, N'plain')\n"
                                  "select w from words where i = 1\n",
                                  &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("caf\xC3\xA9"), std::string::npos) << "shown in UTF-8:\n" << out;

  marl::test::Session s(emu);
  ASSERT_TRUE(SQL_SUCCEEDED(s.rc));
  EXPECT_EQ(StoredWord(s, 1), u"caf\u00e9");
  EXPECT_EQ(StoredWord(s, 2), u"\U0001F600 and \u00e9");
  EXPECT_EQ(StoredWord(s, 3), u"plain");
  std::remove(ini.c_str());
  rmdir(dir);
}

}  // namespace
