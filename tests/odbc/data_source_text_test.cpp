// Text of a data source as odbc.ini holds it, through unixODBC against the
// emulator: UTF-8 (as the setup library writes the file) reaches the server
// as written, by SQLConnectW and by SQLDriverConnectW; text that is not
// UTF-8 (a file written by hand in another encoding) is read in the
// locale's code page, with a warning naming each keyword so read.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"
#include "scoped_env.h"

namespace {

using marl::test::ScopedEnv;

// A private odbc.ini of the test (beside the build's shared files), named
// by ODBCINI while the object lives.
class PrivateOdbcIni {
 public:
  explicit PrivateOdbcIni(const std::string& text)
      : path_(std::string(std::getenv("ODBCSYSINI")) + "/data_source_text_" + std::to_string(getpid()) + ".ini"),
        env_("ODBCINI", path_) {
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~PrivateOdbcIni() { std::remove(path_.c_str()); }

 private:
  std::string path_;
  ScopedEnv env_;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Connects to the data source by SQLConnectW and by SQLDriverConnectW in
// turn (as sa/pw); for each, the return code and the connection's records.
struct Outcome {
  const char* how;
  SQLRETURN rc;
  std::vector<marl::test::DiagRecord> records;
};

std::vector<Outcome> ConnectBothWays(const std::u16string& dsn) {
  std::vector<Outcome> outcomes;
  for (bool driverConnect : {false, true}) {
    marl::test::Session s;
    s.Allocate();
    std::u16string name = dsn, user = u"sa", password = u"pw", text = u"DSN=" + dsn + u";UID=sa;PWD=pw";
    auto w = [](std::u16string& t) { return reinterpret_cast<SQLWCHAR*>(t.data()); };
    SQLRETURN rc = driverConnect ? SQLDriverConnectW(s.dbc, nullptr, w(text), SQL_NTS, nullptr, 0, nullptr,
                                                     SQL_DRIVER_NOPROMPT)
                                 : SQLConnectW(s.dbc, w(name), SQL_NTS, w(user), SQL_NTS, w(password), SQL_NTS);
    outcomes.push_back({driverConnect ? "SQLDriverConnectW" : "SQLConnectW", rc,
                        marl::test::DiagRecords(SQL_HANDLE_DBC, s.dbc)});
  }
  return outcomes;
}

std::string Describe(const Outcome& o) {
  std::string all = std::string(o.how) + " rc=" + std::to_string(o.rc) + "\n";
  for (const auto& r : o.records) all += r.state + " " + r.text + "\n";
  return all;
}

// The records that tell of a value that was not UTF-8, by what they name.
std::vector<std::string> NotUtf8Warnings(const Outcome& o) {
  std::vector<std::string> named;
  for (const auto& r : o.records) {
    const size_t at = r.text.find("is not UTF-8");
    if (at == std::string::npos) continue;
    EXPECT_EQ(r.state, "01000") << r.text;
    named.push_back(r.text.substr(r.text.rfind(": ") + 2));
  }
  return named;
}

TEST(DataSourceText, Utf8ValuesReachTheServerAsWritten) {
  marl::test::Emulator emu({"--databases", "Caf\xc3\xa9"});
  PrivateOdbcIni ini("[utf8]\nDriver=marl27\nAddress=" + emu.Address() +
                     "\nDatabase=Caf\xc3\xa9\nWSID=W\xc3\xb6rk\nAPP=\xc3\x84pp \xe2\x82\xac\n");
  for (const Outcome& o : ConnectBothWays(u"utf8")) {
    EXPECT_TRUE(SQL_SUCCEEDED(o.rc)) << Describe(o);
    EXPECT_TRUE(NotUtf8Warnings(o).empty()) << Describe(o);
  }
  const std::string log = emu.RequestLog();
  EXPECT_EQ(Count(log, "app='\xc3\x84pp \xe2\x82\xac' db='Caf\xc3\xa9'"), 2u) << log;
  EXPECT_EQ(Count(log, "host='W\xc3\xb6rk'"), 2u) << log;
}

TEST(DataSourceText, TextThatIsNotUtf8IsReadInTheLocaleCodePageWithAWarning) {
  marl::test::Emulator emu({"--databases", "Caf\xc3\xa9"});
  // The C locale's 8-bit code page is ISO-8859-1.
  ScopedEnv locale("LC_ALL", "C");
  PrivateOdbcIni ini("[latin]\nDriver=marl27\nAddress=" + emu.Address() +
                     "\nDatabase=Caf\xe9\nWSID=W\xf6rk\nAPP=plain\n");
  for (const Outcome& o : ConnectBothWays(u"latin")) {
    EXPECT_EQ(o.rc, SQL_SUCCESS_WITH_INFO) << Describe(o);
    EXPECT_EQ(NotUtf8Warnings(o), (std::vector<std::string>{"WSID (ISO-8859-1)", "Database (ISO-8859-1)"}))
        << Describe(o);
  }
  const std::string log = emu.RequestLog();
  EXPECT_EQ(Count(log, "app='plain' db='Caf\xc3\xa9'"), 2u) << log;
  EXPECT_EQ(Count(log, "host='W\xc3\xb6rk'"), 2u) << log;
}

// The locale's own code page, not ISO-8859-1 whatever the locale: in an
// ISO-8859-15 locale the byte 0xA4 is the euro sign.
TEST(DataSourceText, TextThatIsNotUtf8IsReadInTheLocalesOwnCodePage) {
  char dir[] = "/tmp/marl-locales-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string name = "en_US.ISO-8859-15";
  const std::string cmd = std::string("localedef -c -i en_US -f ISO-8859-15 '") + dir + "/" + name + "' 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
  }
  const bool built = access((std::string(dir) + "/" + name).c_str(), F_OK) == 0;
  if (!built) {
    std::system((std::string("rm -rf '") + dir + "'").c_str());
    GTEST_SKIP() << "cannot build the locale " << name << ": " << out;
  }
  marl::test::Emulator emu({"--databases", "\xe2\x82\xacuro"});
  {
    ScopedEnv path("LOCPATH", dir), locale("LC_ALL", name);
    PrivateOdbcIni ini("[latin9]\nDriver=marl27\nAddress=" + emu.Address() + "\nDatabase=\xa4uro\n");
    for (const Outcome& o : ConnectBothWays(u"latin9")) {
      EXPECT_EQ(o.rc, SQL_SUCCESS_WITH_INFO) << Describe(o);
      EXPECT_EQ(NotUtf8Warnings(o), std::vector<std::string>{"Database (ISO-8859-15)"}) << Describe(o);
    }
  }
  std::system((std::string("rm -rf '") + dir + "'").c_str());
  const std::string log = emu.RequestLog();
  EXPECT_EQ(Count(log, "db='\xe2\x82\xacuro'"), 2u) << log;
}

}  // namespace
