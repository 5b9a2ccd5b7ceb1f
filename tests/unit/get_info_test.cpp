// SQLGetInfoW and SQLGetFunctions answers against connections that look like
// the servers the driver meets: a TDS 7.0 link to a modern server, a TDS 4.2
// link to 6.5, and a server older than 6.0.
#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>

#include <string>

#include "driver/core/diagnostics.h"
#include "driver/odbc/get_info.h"
#include "driver/core/handles.h"
#include "driver/odbc/info_tables.h"
#include "driver/stmt/connection_records.h"

// TextAnswers compares this text with MARL_VERSION_STRING, so the two places that state the
// driver's version cannot drift apart. The C linkage is needed for the name to match at link time.
extern "C" const char* getFileVersionString();

namespace {

// Names a set of capability flags, not a version: Become takes the version numbers separately, so
// a test can vary one and hold the other.
enum class Server { kModern, kTds42v65, kBefore60 };

// Each test gets a new environment and connection that never log in. What a login would have set
// is written straight into the connection's fields, and the answers are read back through
// GetInfoInternal.
class GetInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(AllocEnvironment(&env_), 0);
    ASSERT_EQ(AllocConnection(env_, &dbc_), 0);
  }
  // The connection was allocated from the environment, so it is freed first.
  void TearDown() override {
    FreeConnection(dbc_);
    FreeEnvironment(env_);
  }

  // Capability words as the login leaves them for each kind of server.
  void Become(Server server, uint8_t major = 7, uint8_t minor = 0, uint16_t build = 623) {
    // Starting again from the initial flags keeps bits of an earlier server from leaking in when
    // one test switches servers. It also drops flags a test added by hand.
    uint32_t caps = kInitialCapabilityFlags;
    if (server == Server::kModern) caps |= 0x10800;
    if (server == Server::kTds42v65) caps |= 0x8000;
    if (server == Server::kBefore60) caps = (caps | 0x0006) & ~uint32_t(0x27B8);
    dbc_->capabilityFlags = caps;
    dbc_->serverVersion[0] = major;
    dbc_->serverVersion[1] = minor;
    // The build is stored low byte first: 623 is 0x026F, so 0x6F goes to index 2 and 0x02 to index
    // 3.
    dbc_->serverVersion[2] = uint8_t(build);
    dbc_->serverVersion[3] = uint8_t(build >> 8);
  }

  // Checks the reported size as well as the value, since the caller of SQLGetInfo must know how
  // many bytes were written.
  uint32_t Number(SQLUSMALLINT type, SQLSMALLINT expectedSize) {
    // A recognizable start value exposes short writes: a four-byte answer of 2 that filled only
    // two bytes would read 0xDEAD0002. Two-byte answers leave the upper half as it was, which is
    // why it is masked off below.
    uint32_t value = 0xDEADBEEF;
    SQLSMALLINT length = -1;
    EXPECT_EQ(GetInfoInternal(dbc_, type, &value, sizeof value, &length), SQL_SUCCESS) << "type " << type;
    EXPECT_EQ(length, expectedSize) << "type " << type;
    if (expectedSize == 2) return value & 0xFFFF;
    return value;
  }

  std::u16string Text(SQLUSMALLINT type, SQLRETURN expected = SQL_SUCCESS) {
    SQLWCHAR buffer[2048] = {};
    SQLSMALLINT length = -1;
    EXPECT_EQ(GetInfoInternal(dbc_, type, buffer, sizeof buffer, &length), expected) << "type " << type;
    std::u16string text(reinterpret_cast<char16_t*>(buffer));
    // The length counts bytes without the terminator, while the string counts UTF-16 units up to
    // the terminator, hence the factor of two.
    EXPECT_EQ(size_t(length), text.size() * 2) << "type " << type;
    return text;
  }

  int FirstMessage(void* handle) {
    int number = 0;
    int32_t native = 0;
    // PeekFirstDiag returns 0 when it finds a record, so a result of 0 from this helper means that
    // the handle has none.
    return PeekFirstDiag(handle, &number, &native) == 0 ? number : 0;
  }

  EnvironmentHandle* env_ = nullptr;
  ConnectionHandle* dbc_ = nullptr;
};

// The three expected values stand in the order of the Server enumerators; size is the answer's
// width in bytes, 2 or 4.
struct NumberCase {
  SQLUSMALLINT type;
  SQLSMALLINT size;
  uint32_t modern, tds42v65, before60;
};

// Answers that depend on the server: pairs, version masks and adjustments.
TEST_F(GetInfoTest, NumbersFollowTheServer) {
  const NumberCase cases[] = {
      {SQL_MAX_COLUMN_NAME_LEN, 2, 128, 30, 30},
      {SQL_MAX_PROCEDURE_NAME_LEN, 2, 134, 36, 36},
      {SQL_MAX_ROW_SIZE, 4, 8060, 1962, 1962},
      {SQL_MAX_COLUMNS_IN_GROUP_BY, 2, 0, 16, 16},
      {SQL_MAX_IDENTIFIER_LEN, 2, 128, 30, 30},
      {SQL_CONVERT_FUNCTIONS, 4, 3, 1, 0},
      {SQL_LOCK_TYPES, 4, 1, 1, 0},
      {SQL_SQL_CONFORMANCE, 4, 1, 1, 0},
      {SQL_CONVERT_WCHAR, 4, 0x1E63F7F, 0, 0},
      {SQL_SQL92_VALUE_EXPRESSIONS, 4, 15, 13, 0},
      {SQL_SCROLL_OPTIONS, 4, 23, 23, 1},
      {SQL_ODBC_INTERFACE_CONFORMANCE, 4, 3, 3, 1},
      {SQL_TXN_CAPABLE, 2, 2, 2, 1},
      {SQL_NUMERIC_FUNCTIONS, 4, 0xFFFFFF, 0x7FFFFF, 0x7FFFFF},
      {SQL_STRING_FUNCTIONS, 4, 0x4FFFFF, 0x4FFEDF, 0x4FFEDF},
      {SQL_TIMEDATE_FUNCTIONS, 4, 0x1FFFFF, 0x1FFFFF, 0x1FFFF7},
      {SQL_CONVERT_CHAR, 4, 0x1E63F7F, 0x63F7F, 0x63F79},
      {SQL_TXN_ISOLATION_OPTION, 4, 15, 15, 10},
      {SQL_ALTER_TABLE, 4, 0x9869, 0x9069, 1},
      {SQL_MAX_INDEX_SIZE, 4, 900, 900, 256},
      {SQL_OJ_CAPABILITIES, 4, 127, 127, 11},
      {65003, 4, 127, 127, 11},
      {SQL_KEYSET_CURSOR_ATTRIBUTES1, 4, 0xFFE4F, 0x9FE4F, 0},
      {SQL_CREATE_VIEW, 4, 3, 3, 1},
      {SQL_DEFAULT_TXN_ISOLATION, 4, 2, 2, 2},
      {SQL_MAX_CONCURRENT_ACTIVITIES, 2, 1, 1, 1},
      // Types 174 to 198 share the entries of 10000 and up.
      {175, 4, 2, 2, 2},
  };
  for (Server server : {Server::kModern, Server::kTds42v65, Server::kBefore60}) {
    // Become is called with its default version for all three, so the differences between the
    // columns come from the capability flags alone.
    Become(server);
    for (const NumberCase& c : cases) {
      uint32_t expected = server == Server::kModern ? c.modern : server == Server::kTds42v65 ? c.tds42v65 : c.before60;
      EXPECT_EQ(Number(c.type, c.size), expected) << "type " << c.type << " server " << int(server);
    }
  }
}

TEST_F(GetInfoTest, StatementLengthFollowsPacketSizeAndSnapshotNeedsNine) {
  Become(Server::kModern);
  dbc_->packetSize = 4096;
  // The limit is 128 packets: 128 * 4096 = 524288. The 6.50 server below answers 131072 although
  // packetSize is still 4096, so there the packet size plays no part.
  EXPECT_EQ(Number(SQL_MAX_STATEMENT_LEN, 4), 524288u);
  Become(Server::kTds42v65, 6, 50);
  EXPECT_EQ(Number(SQL_MAX_STATEMENT_LEN, 4), 131072u);
  // Version 8 still gives the four basic isolation bits, 15; version 9 adds 0x20 for snapshot,
  // which makes 47.
  Become(Server::kModern, 8);
  EXPECT_EQ(Number(SQL_TXN_ISOLATION_OPTION, 4), 15u);
  Become(Server::kModern, 9);
  EXPECT_EQ(Number(SQL_TXN_ISOLATION_OPTION, 4), 15u | 0x20u);
}

TEST_F(GetInfoTest, CursorBehaviourIsPreservedOnceThenFollowsTheAttribute) {
  Become(Server::kModern);
  // The order of these calls matters, because asking changes the connection's state. The commit
  // question does not use up the rollback answer, but a second commit question gets the close
  // behaviour.
  EXPECT_EQ(Number(SQL_CURSOR_COMMIT_BEHAVIOR, 2), unsigned(SQL_CB_PRESERVE));
  EXPECT_EQ(Number(SQL_CURSOR_ROLLBACK_BEHAVIOR, 2), unsigned(SQL_CB_PRESERVE));
  EXPECT_EQ(Number(SQL_CURSOR_COMMIT_BEHAVIOR, 2), unsigned(SQL_CB_CLOSE));
}

TEST_F(GetInfoTest, TextAnswers) {
  Become(Server::kModern, 7, 0, 623);
  EXPECT_EQ(Text(SQL_DRIVER_NAME), u"marl27.so");
  EXPECT_EQ(Text(SQL_DRIVER_ODBC_VER), u"03.52");
  EXPECT_EQ(Text(SQL_XOPEN_CLI_YEAR), u"1995");
  EXPECT_EQ(Text(174), u"1995");
  const std::string version = MARL_VERSION_STRING;
  EXPECT_EQ(Text(SQL_DRIVER_VER), std::u16string(version.begin(), version.end()));
  EXPECT_EQ(version, getFileVersionString()) << "one version text";
  EXPECT_EQ(version.size(), 10u) << "ODBC's ##.##.#### form";
  // Each part is padded with zeros, two digits for major and minor and four for the build, so 7, 0
  // and 623 become 07.00.0623.
  EXPECT_EQ(Text(SQL_DBMS_VER), u"07.00.0623");
  EXPECT_EQ(Text(SQL_SEARCH_PATTERN_ESCAPE), u"\\");
  EXPECT_EQ(Text(SQL_ROW_UPDATES), u"N");
  EXPECT_EQ(Text(SQL_OUTER_JOINS), u"F");
  EXPECT_EQ(Text(SQL_IDENTIFIER_QUOTE_CHAR), u"\"");
  EXPECT_EQ(Text(1200), u"");
  // The same question has another answer for an ODBC 2 application: "F" turns into "Y".
  dbc_->flags |= kConnOdbc2;
  EXPECT_EQ(Text(SQL_OUTER_JOINS), u"Y");
  // Quoted identifiers off: no quote character.
  dbc_->attributes[ConnectionAttributeSlot(1217)] = 0;
  EXPECT_EQ(Text(SQL_IDENTIFIER_QUOTE_CHAR), u" ");
  EXPECT_EQ(Number(SQL_QUOTED_IDENTIFIER_CASE, 2), 0u);
  dbc_->attributes[ConnectionAttributeSlot(1217)] = 1;
  EXPECT_EQ(Number(SQL_QUOTED_IDENTIFIER_CASE, 2), unsigned(SQL_IC_MIXED));
  // Case sensitivity applies to plain and quoted identifiers alike, and overrides the mixed answer
  // just seen.
  dbc_->capabilityFlags |= kCapCaseSensitive;
  EXPECT_EQ(Number(SQL_IDENTIFIER_CASE, 2), unsigned(SQL_IC_SENSITIVE));
  EXPECT_EQ(Number(SQL_QUOTED_IDENTIFIER_CASE, 2), unsigned(SQL_IC_SENSITIVE));
  // Rebuilds the capability flags, so the case sensitivity set above is gone from here on; the
  // ODBC 2 flag lives in another field and stays.
  Become(Server::kBefore60, 4, 21, 0);
  EXPECT_EQ(Text(SQL_LIKE_ESCAPE_CLAUSE), u"N");
  EXPECT_EQ(Text(SQL_INTEGRITY), u"N");
  EXPECT_EQ(Text(SQL_DBMS_VER), u"04.21.0000");
}

TEST_F(GetInfoTest, ConnectionFieldsAndTheReadOnlyCache) {
  std::u16string name = u"Sales";
  // Copies five characters and no terminator, relying on the rest of the field being zero in a new
  // connection.
  std::copy(name.begin(), name.end(), dbc_->currentDatabase);
  EXPECT_EQ(Text(SQL_DATABASE_NAME), u"Sales");
  EXPECT_EQ(Text(SQL_SPECIAL_CHARACTERS), u"");
  // Once known, the read-only answer comes from the cache without a query.
  dbc_->readOnlyCache = kReadOnlyKnown | kReadOnlyYes;
  EXPECT_EQ(Text(SQL_DATA_SOURCE_READ_ONLY), u"Y");
  int readOnly = -1;
  // The direct call reads the same cache. This connection has no server to ask, so the known bit
  // has to be set along with the answer.
  EXPECT_EQ(IsDataSourceReadOnly(dbc_, &readOnly), SQL_SUCCESS);
  EXPECT_EQ(readOnly, 1);
}

TEST_F(GetInfoTest, TruncatedTextKeepsTheFullLength) {
  SQLWCHAR buffer[10];
  SQLSMALLINT length = 0;
  EXPECT_EQ(GetInfoInternal(dbc_, SQL_KEYWORDS, buffer, sizeof buffer, &length), SQL_SUCCESS_WITH_INFO);
  // Ten units hold nine characters and the terminator, so the cut falls inside the second keyword.
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer)), u"BREAK,BRO");
  EXPECT_EQ(FirstMessage(dbc_), kMsgTruncated);
  // The whole answer: the three keyword lists one after the other.
  std::u16string all = Text(SQL_KEYWORDS);
  // The length still comes from the truncated call, so this proves that it reported the full size
  // and not the part that fitted.
  EXPECT_EQ(size_t(length), all.size() * 2);
  EXPECT_EQ(all.substr(0, 6), u"BREAK,");
  EXPECT_NE(all.find(u"MIRROREXIT,NONCLUSTERED"), std::u16string::npos);
  EXPECT_EQ(all.substr(all.size() - 10), u",WRITETEXT");
  // A null buffer only measures.
  length = 0;
  EXPECT_EQ(GetInfoInternal(dbc_, SQL_DRIVER_NAME, nullptr, 100, &length), SQL_SUCCESS);
  // "marl27.so" has nine characters of two bytes each.
  EXPECT_EQ(length, 18);
}

TEST_F(GetInfoTest, UnsupportedTypesAreRefused) {
  // The numbers lie in gaps between the known types; 199 is the first one past the range that
  // shares the entries of 10000 and up.
  const struct {
    SQLUSMALLINT type;
    int message;
  } cases[] = {{3, kMsgInfoTypeUnsupported},   {171, kMsgInfoTypeUnsupported},
               {10006, kMsgInfoTypeUnsupported}, {500, kMsgInfoTypeUnsupported},
               {1500, kMsgInfoTypeUnsupported}, {199, kMsgInfoTypeUnsupported}};
  for (const auto& c : cases) {
    uint32_t value = 0;
    EXPECT_EQ(GetInfoInternal(dbc_, c.type, &value, sizeof value, nullptr), SQL_ERROR) << c.type;
    EXPECT_EQ(FirstMessage(dbc_), c.message) << c.type;
  }
}

TEST_F(GetInfoTest, FunctionBitmapAndSingleFunctions) {
  Become(Server::kModern);
  SQLUSMALLINT bitmap[SQL_API_ODBC3_ALL_FUNCTIONS_SIZE];
  // With each bit set beforehand, a function the driver does not support shows as absent only if
  // the call really clears its bit.
  std::fill(std::begin(bitmap), std::end(bitmap), 0xFFFF);
  ASSERT_EQ(SQLGetFunctions(dbc_, SQL_API_ODBC3_ALL_FUNCTIONS, bitmap), SQL_SUCCESS);
  // Scrolling and changes through server cursors are claimed.
  EXPECT_TRUE(SQL_FUNC_EXISTS(bitmap, SQL_API_SQLFETCHSCROLL));
  EXPECT_TRUE(SQL_FUNC_EXISTS(bitmap, SQL_API_SQLSETPOS));
  EXPECT_TRUE(SQL_FUNC_EXISTS(bitmap, SQL_API_SQLBULKOPERATIONS));
  EXPECT_TRUE(SQL_FUNC_EXISTS(bitmap, SQL_API_SQLGETCONNECTOPTION));
  // The Driver Manager implements this function itself, so the driver does not claim it; the same
  // goes for SQLDrivers below.
  EXPECT_FALSE(SQL_FUNC_EXISTS(bitmap, SQL_API_SQLDATASOURCES));
  EXPECT_TRUE(SQL_FUNC_EXISTS(bitmap, SQL_API_SQLGETSTMTOPTION));
  EXPECT_FALSE(SQL_FUNC_EXISTS(bitmap, SQL_API_SQLBINDPARAM));
  EXPECT_EQ(bitmap[100], 0);

  // Seven is neither SQL_TRUE nor SQL_FALSE, so the checks show that the call wrote an answer.
  SQLUSMALLINT one = 7;
  EXPECT_EQ(SQLGetFunctions(dbc_, SQL_API_SQLEXECDIRECT, &one), SQL_SUCCESS);
  EXPECT_EQ(one, SQL_TRUE);
  EXPECT_EQ(SQLGetFunctions(dbc_, SQL_API_SQLDRIVERS, &one), SQL_SUCCESS);
  EXPECT_EQ(one, SQL_FALSE);

  // The ODBC 2 form has one element for each function id, where the ODBC 3 bitmap packs sixteen
  // ids into a word.
  SQLUSMALLINT odbc2[100];
  ASSERT_EQ(SQLGetFunctions(dbc_, SQL_API_ALL_FUNCTIONS, odbc2), SQL_SUCCESS);
  EXPECT_EQ(odbc2[SQL_API_SQLBINDPARAMETER], SQL_TRUE);
  EXPECT_EQ(odbc2[SQL_API_SQLSETPARAM], SQL_FALSE);

  // Without server cursors there is no SQLSetPos nor SQLBulkOperations.
  Become(Server::kBefore60, 4, 21);
  ASSERT_EQ(SQLGetFunctions(dbc_, SQL_API_ODBC3_ALL_FUNCTIONS, bitmap), SQL_SUCCESS);
  // The bitmap still holds the modern server's answer, in which this bit was set, so the second
  // call has to clear it.
  EXPECT_FALSE(SQL_FUNC_EXISTS(bitmap, SQL_API_SQLSETPOS));
  EXPECT_FALSE(SQL_FUNC_EXISTS(bitmap, SQL_API_SQLBULKOPERATIONS));
  EXPECT_TRUE(SQL_FUNC_EXISTS(bitmap, SQL_API_SQLFETCH));

  // An id that names no ODBC function is an error, not a silent "no".
  one = 7;
  EXPECT_EQ(SQLGetFunctions(dbc_, 500, &one), SQL_ERROR);
  EXPECT_EQ(FirstMessage(dbc_), kMsgFunctionIdOutOfRange);
  // On an error the output keeps its value.
  EXPECT_EQ(one, 7);
}

}  // namespace
