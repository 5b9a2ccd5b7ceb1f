// ENVCHANGE applied to a real connection record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/core/heap.h"
#include "driver/tds/connection_env_change.h"
#include "driver/tds/login_exchange.h"
#include "driver/stmt/connection_records.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds one entry: the type, then the new and the old value, each after a length byte that counts
// characters, not bytes. With tds7 each character takes two bytes, low byte first, so "pubs" is a
// 4 followed by eight bytes; otherwise it takes one.
Bytes Entry(uint8_t type, const std::u16string& nv, const std::u16string& ov, bool tds7 = true) {
  Bytes b = {type, uint8_t(nv.size())};
  for (char16_t c : nv) {
    b.push_back(uint8_t(c));
    if (tds7) b.push_back(uint8_t(c >> 8));
  }
  b.push_back(uint8_t(ov.size()));
  for (char16_t c : ov) {
    b.push_back(uint8_t(c));
    if (tds7) b.push_back(uint8_t(c >> 8));
  }
  return b;
}

std::u16string Text(const SQLWCHAR* w) {
  std::u16string s;
  while (*w) s.push_back(char16_t(*w++));
  return s;
}

// Lists the message numbers in the order of the connection's diagnostic chain, so that a test can
// compare the whole list and notice extra messages.
std::vector<int> Messages(ConnectionHandle* c) {
  std::vector<int> out;
  for (DiagRecord* r = c->head.diag.head; r != nullptr; r = r->next) out.push_back(r->messageNumber);
  return out;
}

class EnvChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, AllocEnvironment(&env_));
    ASSERT_EQ(0, AllocConnection(env_, &dbc_));
    dbc_->capabilityFlags = kInitialCapabilityFlags | 0x10800;
  }
  // The connection was allocated from the environment, so it is freed first.
  void TearDown() override {
    FreeConnection(dbc_);
    FreeEnvironment(env_);
  }
  int Apply(const Bytes& b) { return HandleEnvChange(dbc_, b.data(), b.size()); }
  // Returns a reference, so a test can set the requested size beforehand and read back what the
  // driver stored.
  int64_t& RequestedPacketSize() { return dbc_->attributes[ConnectionAttributeSlot(112)]; }

  EnvironmentHandle* env_ = nullptr;
  ConnectionHandle* dbc_ = nullptr;
};

TEST_F(EnvChangeTest, DatabaseAndLanguage) {
  Bytes b = Entry(kEnvDatabase, u"pubs", u"master");
  Bytes lang = Entry(kEnvLanguage, u"Deutsch", u"us_english");
  b.insert(b.end(), lang.begin(), lang.end());
  // Cleared so that the reload flag checked below can only come from this call.
  dbc_->flags = 0;
  ASSERT_EQ(0, Apply(b));
  EXPECT_EQ(u"pubs", Text(dbc_->currentDatabase));
  EXPECT_EQ(u"Deutsch", Text(dbc_->currentLanguage));
  EXPECT_NE(0, dbc_->flags & kConnReloadUserTypes);
}

TEST_F(EnvChangeTest, PacketSizeGrowsBuffersAndReportsTheChange) {
  RequestedPacketSize() = 4096;
  // A packet size change returns 1, while the database, language and character set entries in
  // these tests return 0.
  ASSERT_EQ(1, Apply(Entry(kEnvPacketSize, u"16384", u"4096")));
  EXPECT_EQ(16384, dbc_->packetSize);
  EXPECT_EQ(16384, RequestedPacketSize());
  EXPECT_GE(DrvHeapSize(HeapOfHandle(dbc_), 0, dbc_->readBuffer), 16384);
  // The conversion buffer has to grow as well, to at least 2 * 16384 - 6 = 32762 bytes.
  EXPECT_GE(DrvHeapSize(HeapOfHandle(dbc_), 0, dbc_->conversionBuffer), 2 * 16384 - 6);
  EXPECT_EQ(std::vector<int>{kMsgSessionSettingChanged}, Messages(dbc_));
  dbc_->readBuffer[16383] = 7;  // the whole packet fits

  // A smaller size keeps the buffers (the packet in hand may be larger);
  // what the server claims is clamped to the range the driver accepts.
  ClearDiagRecords(dbc_);
  // The claimed 100 is raised to 512, and further down 900000 is lowered to 32767. Neither counts
  // as a failure.
  ASSERT_EQ(1, Apply(Entry(kEnvPacketSize, u"100", u"16384")));
  EXPECT_EQ(512, dbc_->packetSize);
  EXPECT_GE(DrvHeapSize(HeapOfHandle(dbc_), 0, dbc_->readBuffer), 16384);
  ASSERT_EQ(1, Apply(Entry(kEnvPacketSize, u"900000", u"512")));
  EXPECT_EQ(32767, dbc_->packetSize);
}

TEST_F(EnvChangeTest, MalformedPacketSizeAndOverrunFail) {
  // A message is already present before the failure, yet exactly one may be left after it.
  PostDiagMessage(dbc_, 20140);
  // Two digits are refused outright, unlike the three-digit 100 above, which is clamped.
  EXPECT_EQ(-1, Apply(Entry(kEnvPacketSize, u"40", u"")));
  EXPECT_EQ(std::vector<int>{kMsgServerRefused}, Messages(dbc_));

  ClearDiagRecords(dbc_);
  Bytes b = Entry(kEnvDatabase, u"pubs", u"master");
  // 60 characters would take 120 bytes, but the whole body is 23 bytes long: 2 for type and
  // length, 8 for "pubs", 1 for a length and 12 for "master".
  b[1] = 60;  // longer than the token
  EXPECT_EQ(-1, Apply(b));
  EXPECT_EQ(std::vector<int>{kMsgMalformedReply}, Messages(dbc_));
  // The refused entry must not reach the connection.
  EXPECT_NE(u"pubs", Text(dbc_->currentDatabase));
}

TEST_F(EnvChangeTest, CharsetOpensTheServerConverter) {
  ASSERT_EQ(0, Apply(Entry(kEnvCharset, u"cp1252", u"")));
  EXPECT_EQ(u"Code page 1252", Text(dbc_->collationName));
  EXPECT_EQ(2252, dbc_->serverCodePage);  // IANA windows-1252
  ASSERT_NE(nullptr, dbc_->serverConverter);
  EXPECT_EQ(u"", Text(dbc_->specialCharacters));

  // Server text now decodes through that page: 0x80 is the euro sign.
  TokenDecodeContext ctx = MakeTokenDecodeContext(dbc_);
  const uint8_t euro[] = {0x80, 'x'};
  char16_t out[4];
  ASSERT_EQ(2, ConvertServerName(ctx, euro, 2, out, 4));
  EXPECT_EQ(u'\u20AC', out[0]);

  // Further character set entries on the same connection must replace what cp1252 set up: the
  // special characters, empty until now, become 67, and iso_1 then changes the code page.
  ASSERT_EQ(0, Apply(Entry(kEnvCharset, u"cp850", u"")));
  EXPECT_EQ(67u, Text(dbc_->specialCharacters).size());
  // The second value is one unit holding 1, not text, and the case-sensitive sort flag is expected
  // to be set afterwards.
  ASSERT_EQ(0, Apply(Entry(kEnvCharset, u"iso_1", u"\x0001")));
  EXPECT_EQ(u"ISO 8859-1", Text(dbc_->collationName));
  EXPECT_EQ(4, dbc_->serverCodePage);
  EXPECT_NE(0u, dbc_->capabilityFlags & kSrvCaseSensitiveSort);

  // A TDS 4.2 connection ignores the character set entry.
  dbc_->capabilityFlags = kInitialCapabilityFlags | 0x8000;
  // The entry is built with one byte per character, as this version sends it. Code page 4 is still
  // the one set by iso_1.
  ASSERT_EQ(0, Apply(Entry(kEnvCharset, u"cp437", u"", false)));
  EXPECT_EQ(4, dbc_->serverCodePage);
}

}  // namespace

namespace {

TEST_F(EnvChangeTest, LoginChangesReachTheConnectionWithoutNewMessages) {
  // Login changes take two steps. ProcessLoginToken gathers them in the exchange without needing a
  // connection, and ApplyLoginEnvChanges later carries them over to the connection record.
  LoginExchange x;
  x.BeginAttempt(0);
  x.requestedPacketSize = 4096;
  Bytes env = Entry(kEnvDatabase, u"pubs", u"master");
  for (const Bytes& more : {Entry(kEnvCharset, u"cp850", u""), Entry(kEnvPacketSize, u"8192", u"4096")})
    env.insert(env.end(), more.begin(), more.end());
  ASSERT_EQ(LoginStep::kContinue, ProcessLoginToken(x, kTokEnvChange, env.data(), env.size()));
  // One token body held three entries, and each must be kept separately for the later step.
  ASSERT_EQ(3u, x.envChanges.size());

  ASSERT_EQ(0, ApplyLoginEnvChanges(dbc_, x.envChanges, true));
  EXPECT_EQ(u"pubs", Text(dbc_->currentDatabase));
  EXPECT_EQ(u"Code page 850", Text(dbc_->collationName));
  EXPECT_EQ(67u, Text(dbc_->specialCharacters).size());
  ASSERT_NE(nullptr, dbc_->serverConverter);
  EXPECT_EQ(8192, dbc_->packetSize);
  EXPECT_TRUE(Messages(dbc_).empty());  // the login already noted 20453
  // The packet size message sits in the exchange's own diagnostics, so posting it again on the
  // connection would report it twice.
  EXPECT_EQ(std::vector<int>{kMsgSessionSettingChanged}, std::vector<int>{x.diagnostics.at(0).number});
}

}  // namespace
