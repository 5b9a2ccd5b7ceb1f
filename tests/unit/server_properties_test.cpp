// Rows of the server-information batch applied to a connection: version
// text, identifier case, catalog procedure version notice, character set
// with its code pages and collation.
#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "driver/core/diagnostics.h"
#include "driver/odbc/get_info.h"
#include "driver/core/handles.h"
#include "driver/odbc/server_properties.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/connection_records.h"
#include "util/text/codepage_tables.h"

namespace {

const SQLWCHAR* W(const char16_t* text) { return reinterpret_cast<const SQLWCHAR*>(text); }

class ServerPropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(AllocEnvironment(&env_), 0);
    ASSERT_EQ(AllocConnection(env_, &dbc_), 0);
  }
  void TearDown() override {
    FreeConnection(dbc_);
    FreeEnvironment(env_);
  }
  int Apply(int rowId, ServerInfoRow row) { return ApplyServerInfoRow(dbc_, rowId, nullptr, row); }
  unsigned Build() const { return unsigned(dbc_->serverVersion[2]) | unsigned(dbc_->serverVersion[3]) << 8; }

  EnvironmentHandle* env_ = nullptr;
  ConnectionHandle* dbc_ = nullptr;
};

TEST_F(ServerPropertiesTest, VersionTextsOfEveryShape) {
  const struct {
    const char16_t* text;
    uint8_t major, minor;
    unsigned build;
  } cases[] = {
      {u"07.00.0623", 7, 0, 623},
      {u"SQL Server 6.50.201 ", 6, 50, 201},  // numbers are runs of digits
      {u"10.50.1600.1", 10, 50, 1600},
      {u"6.5", 6, 5, 0},  // no build: it stays 0
      {u"9.00.99999999999", 9, 0, 0xFFFF},  // an absurd build is capped, not wrapped
  };
  for (const auto& c : cases) {
    dbc_->serverVersion[2] = 0x55;
    ParseServerVersion(W(c.text), dbc_->serverVersion);
    EXPECT_EQ(dbc_->serverVersion[0], c.major) << std::string(c.text, c.text + 5);
    EXPECT_EQ(dbc_->serverVersion[1], c.minor);
    EXPECT_EQ(Build(), c.build);
  }
  // No number at all leaves major and minor as they were.
  dbc_->serverVersion[0] = 9;
  ParseServerVersion(W(u"unknown"), dbc_->serverVersion);
  EXPECT_EQ(dbc_->serverVersion[0], 9);
}

TEST_F(ServerPropertiesTest, NameAndIdentifierCase) {
  ServerInfoRow row{};
  row.text[3] = W(u"Microsoft SQL Server");
  EXPECT_EQ(Apply(kServerRowDbmsName, row), 0);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(dbc_->dbmsName)), u"Microsoft SQL Server");

  dbc_->serverVersion[0] = 7;
  row.text[3] = W(u"MIXED");
  dbc_->capabilityFlags |= kCapCaseSensitive;
  EXPECT_EQ(Apply(kServerRowIdentifierCase, row), 0);
  EXPECT_EQ(dbc_->capabilityFlags & kCapCaseSensitive, 0u);
  row.text[3] = W(u"SENSITIVE");
  EXPECT_EQ(Apply(kServerRowIdentifierCase, row), 0);
  EXPECT_NE(dbc_->capabilityFlags & kCapCaseSensitive, 0u);
  // From 8.0 on the collation decides, not this row.
  dbc_->serverVersion[0] = 8;
  row.text[3] = W(u"MIXED");
  EXPECT_EQ(Apply(kServerRowIdentifierCase, row), 0);
  EXPECT_NE(dbc_->capabilityFlags & kCapCaseSensitive, 0u);
  EXPECT_EQ(Apply(kServerRowCaseInsensitive, ServerInfoRow{}), 0);
  EXPECT_EQ(dbc_->capabilityFlags & kCapCaseSensitive, 0u);
}

// The fallback server a server names is held by the connection only: the
// user's odbc.ini is neither created nor written.
TEST_F(ServerPropertiesTest, FallbackServerIsKeptInMemoryOnly) {
  char dir[] = "/tmp/marl_fallback_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string ini = std::string(dir) + "/odbc.ini";
  const char* old = getenv("ODBCINI");
  const std::string saved = old != nullptr ? old : "";
  setenv("ODBCINI", ini.c_str(), 1);
  ServerInfoRow row{};
  row.text[3] = W(u"standby7");
  EXPECT_EQ(Apply(kServerRowFallbackServer, row), 0);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(dbc_->fallbackServer)), u"standby7");
  EXPECT_NE(0, access(ini.c_str(), F_OK));
  // A null value names none.
  EXPECT_EQ(Apply(kServerRowFallbackServer, ServerInfoRow{}), 0);
  EXPECT_EQ(dbc_->fallbackServer[0], 0);
  if (old != nullptr) setenv("ODBCINI", saved.c_str(), 1);
  else unsetenv("ODBCINI");
  rmdir(dir);
}

TEST_F(ServerPropertiesTest, CharacterSetGivesCodePagesAndCollation) {
  dbc_->serverVersion[0] = 7;
  ServerInfoRow row{};
  row.narrow[2] = "ISO_1";
  row.text[3] = W(u"ISO 8859-1 (Latin-1) - Western European 8-bit character set.");
  EXPECT_EQ(Apply(kServerRowCharacterSet, row), kServerRowOlderThan8);
  EXPECT_EQ(dbc_->serverCodePage, int32_t(ucnvWindowsToIANA(1252)));
  // No client code page of its own: the application takes the server's.
  EXPECT_EQ(dbc_->clientCodePage, dbc_->serverCodePage);
  EXPECT_NE(dbc_->clientConverter, nullptr);
  EXPECT_NE(dbc_->serverConverter, nullptr);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(dbc_->collationName)), u"ISO 8859-1");

  // From 8.0 on the database collation tells the case; private numbers for
  // the code pages ICU knows under other names.
  dbc_->serverVersion[0] = 8;
  row.narrow[2] = "cp2024";
  row.text[5] = W(u"Latin1_General_CI_AS");
  dbc_->capabilityFlags |= kCapCaseSensitive;
  EXPECT_EQ(Apply(kServerRowCharacterSet, row), 0);
  EXPECT_EQ(dbc_->serverCodePage, 2000002024);
  EXPECT_EQ(dbc_->capabilityFlags & kCapCaseSensitive, 0u);
  row.text[5] = W(u"Latin1_General_CS_AS");
  EXPECT_EQ(Apply(kServerRowCharacterSet, row), 0);
  EXPECT_NE(dbc_->capabilityFlags & kCapCaseSensitive, 0u);

  // An unknown character set leaves the code page as it was.
  row.narrow[2] = "zz";
  EXPECT_EQ(Apply(kServerRowCharacterSet, row), 0);
  EXPECT_EQ(dbc_->serverCodePage, 2000002024);
}

TEST_F(ServerPropertiesTest, OldCatalogProceduresAreReportedOnce) {
  ServerInfoRow row{};
  row.narrow[3] = "7.00.0523";
  EXPECT_EQ(Apply(kServerRowCatalogVersion, row), 0);
  row.narrow[3] = "9.00.0000";
  EXPECT_EQ(Apply(kServerRowCatalogVersion, row), 0);
  // An older version posts an informational message on the statement.
  row.narrow[3] = "6.50.0201";
  StatementHandle* stmt = nullptr;
  ASSERT_EQ(AllocStatement(dbc_, &stmt), SQL_SUCCESS);
  EXPECT_EQ(ApplyServerInfoRow(dbc_, kServerRowCatalogVersion, stmt, row), 1);
  int number = 0;
  int32_t native = 0;
  ASSERT_EQ(PeekFirstDiag(stmt, &number, &native), 0);
  EXPECT_EQ(number, kMsgOldCatalogProcedures);
  FreeStatement(stmt, SQL_DROP);
}

}  // namespace
