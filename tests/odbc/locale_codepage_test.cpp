// With no code page configured the locale's character set decides, as the
// C library reads it. One that cannot serve as an application code page
// (EBCDIC, UTF-16) is passed over for ISO-8859-1:
// the connect (and a browse) succeeds with a warning naming it, and 8-bit
// text still travels.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "emulator_session.h"
#include "scoped_env.h"

namespace {

using marl::test::ScopedEnv;

// Builds a locale with localedef into dir; its output when it could not.
std::string BuildLocale(const std::string& dir, const std::string& name, const std::string& source,
                        const std::string& charmap) {
  const std::string cmd = "localedef -c -i " + source + " -f " + charmap + " '" + dir + "/" + name + "' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return access((dir + "/" + name).c_str(), F_OK) == 0 ? std::string() : "localedef: " + out;
}

TEST(LocaleCodePage, ACharacterSetThatCannotServeFallsBackWithAWarning) {
  char dir[] = "/tmp/marl-locales-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  struct Case {
    const char* name;
    const char* source;
    const char* charmap;
  } cases[] = {{"en_US.EBCDIC-US", "en_US", "EBCDIC-US"}};
  for (const Case& c : cases) {
    const std::string failure = BuildLocale(dir, c.name, c.source, c.charmap);
    if (!failure.empty()) {
      std::system((std::string("rm -rf '") + dir + "'").c_str());
      GTEST_SKIP() << "cannot build the locale " << c.name << ": " << failure;
    }
  }
  marl::test::Emulator emu(std::vector<std::string>{});
  ScopedEnv path("LOCPATH", dir);
  // The warnings of a connect: read before any other call on the handle.
  auto connectWarnings = [&](marl::test::Session& s) {
    s.Allocate();
    std::u16string cs = marl::test::U(emu.ConnectionString("marl27"));
    s.rc = SQLDriverConnectW(s.dbc, nullptr, reinterpret_cast<SQLWCHAR*>(cs.data()), SQL_NTS, nullptr, 0, nullptr,
                             SQL_DRIVER_NOPROMPT);
    std::string warnings;
    for (const auto& r : marl::test::DiagRecords(SQL_HANDLE_DBC, s.dbc))
      if (r.state == "01000") warnings += r.text + "\n";
    if (SQL_SUCCEEDED(s.rc)) SQLAllocHandle(SQL_HANDLE_STMT, s.dbc, &s.stmt);
    return warnings;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv locale("LC_ALL", c.name);
    marl::test::Session s;
    const std::string warnings = connectWarnings(s);
    ASSERT_EQ(s.rc, SQL_SUCCESS_WITH_INFO) << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
    EXPECT_NE(warnings.find(std::string(c.charmap) + ", cannot serve"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("ISO-8859-1 is used"), std::string::npos) << warnings;
    // 8-bit text is read as ISO-8859-1.
    ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("select nchar(233)"))) << s.Diag();
    ASSERT_EQ(SQLFetch(s.stmt), SQL_SUCCESS);
    char value[16] = {};
    SQLLEN length = 0;
    ASSERT_EQ(SQLGetData(s.stmt, 1, SQL_C_CHAR, value, sizeof value, &length), SQL_SUCCESS);
    EXPECT_EQ(std::string(value, size_t(length)), "\xE9");
    // A browse that logs in says the same.
    marl::test::Session b;
    b.Allocate();
    std::u16string first = marl::test::U("DRIVER={marl27};"),
                   second = marl::test::U("ADDRESS=" + emu.Address() + ";UID=sa;PWD=pw;");
    SQLWCHAR out[1024];
    SQLSMALLINT outLength = 0;
    ASSERT_EQ(SQLBrowseConnectW(b.dbc, reinterpret_cast<SQLWCHAR*>(first.data()), SQL_NTS, out, 1024, &outLength),
              SQL_NEED_DATA);
    ASSERT_EQ(SQLBrowseConnectW(b.dbc, reinterpret_cast<SQLWCHAR*>(second.data()), SQL_NTS, out, 1024, &outLength),
              SQL_SUCCESS_WITH_INFO)
        << marl::test::FirstDiag(SQL_HANDLE_DBC, b.dbc);
    std::string browseWarnings;
    for (const auto& r : marl::test::DiagRecords(SQL_HANDLE_DBC, b.dbc)) browseWarnings += r.text + "\n";
    EXPECT_NE(browseWarnings.find(std::string(c.charmap) + ", cannot serve"), std::string::npos) << browseWarnings;
  }
  // An installed locale whose character set serves: no such warning.
  {
    ScopedEnv locale("LC_ALL", "C.UTF-8");
    marl::test::Session s;
    const std::string warnings = connectWarnings(s);
    EXPECT_TRUE(SQL_SUCCEEDED(s.rc)) << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
    EXPECT_EQ(warnings.find("cannot serve"), std::string::npos) << warnings;
  }
  std::system((std::string("rm -rf '") + dir + "'").c_str());
}

}  // namespace
