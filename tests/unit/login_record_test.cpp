// Login record images and the login version choice.
#include <gtest/gtest.h>

#include <string>

#include "driver/tds/login_record.h"

namespace {

// Builds login records from a sample set of parameters and checks the bytes at fixed positions in
// two layouts: one has a table of offset and length pairs pointing at UTF-16 text, the other has
// fixed-width byte fields. The helpers read numbers low byte first, follow a pair to its text, or
// read a fixed field through its length byte. Some tests go on altering the same parameters
// between builds, so their later checks rest on earlier settings. The last test runs the choice
// between the two versions over a table of cases.
uint16_t U16(const SecureBytes& b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
uint32_t U32(const SecureBytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
// The pair holds a byte offset from the start of the record, then a count of UTF-16 units rather
// than bytes, so unit i sits at off + 2 * i. For the sample's workstation the pair at 36 reads 86
// and 3, and the text comes from bytes 86 to 91.
std::u16string Utf16At(const SecureBytes& b, size_t pairOffset) {
  const size_t off = U16(b, pairOffset), n = U16(b, pairOffset + 2);
  std::u16string s;
  for (size_t i = 0; i < n; ++i) s.push_back(char16_t(U16(b, off + 2 * i)));
  return s;
}
// The text starts at a fixed position and its real length is a single byte behind the field.
// Reading by that length keeps the unused rest of the field out of the comparison.
std::string Field42(const SecureBytes& b, size_t at, size_t lengthAt) {
  return std::string(reinterpret_cast<const char*>(b.data() + at), b[lengthAt]);
}

LoginParameters Sample() {
  LoginParameters p;
  p.server = u"db1";
  p.serverIdentity = u"127.0.0.1,1433";
  p.userId = u"sa";
  p.password = u"p\u00e4ss";
  p.appName = u"isql";
  p.workstation = u"ws7";
  p.language = u"us_english";
  p.database = u"pubs";
  p.requestedPacketSize = 4096;
  p.processId = 0x1234;
  p.timeZoneMinutes = -60;
  p.hasClientId = true;
  const uint8_t id[6] = {1, 2, 3, 4, 5, 6};
  std::memcpy(p.clientId, id, 6);
  return p;
}

TEST(Login7, FixedPartAndStrings) {
  SecureBytes r;
  LoginRecordSecrets secrets;
  ASSERT_EQ(0, BuildLoginRecord(Sample(), kLoginVersion70, r, &secrets));
  ASSERT_EQ(r.size(), U32(r, 0));
  EXPECT_EQ(0x70000000u, U32(r, 4));
  EXPECT_EQ(4096u, U32(r, 8));
  EXPECT_EQ(0x06000000u, U32(r, 12));
  EXPECT_EQ(0x1234u, U32(r, 16));
  EXPECT_EQ(0xE0, r[24]);
  EXPECT_EQ(0x03, r[25]);
  // A negative offset is stored as 32-bit two's complement, so -60 reads back as 0xFFFFFFC4.
  EXPECT_EQ(uint32_t(-60), U32(r, 28));
  EXPECT_EQ(u"ws7", Utf16At(r, 36));
  EXPECT_EQ(u"sa", Utf16At(r, 40));
  EXPECT_EQ(u"isql", Utf16At(r, 48));
  EXPECT_EQ(u"db1", Utf16At(r, 52));
  EXPECT_EQ(u"ODBC", Utf16At(r, 60));
  EXPECT_EQ(u"us_english", Utf16At(r, 64));
  EXPECT_EQ(u"pubs", Utf16At(r, 68));
  EXPECT_EQ(1, r[72]);
  EXPECT_EQ(6, r[77]);
  // Strings follow the fixed part in order, back to back.
  EXPECT_EQ(86u, U16(r, 36));
  // The three units of "ws7" take 6 bytes, so the user name begins at 86 + 6 = 92.
  EXPECT_EQ(U16(r, 36) + 6u, U16(r, 40));
  // An absent attach file points at the end with length 0.
  EXPECT_EQ(r.size(), U16(r, 82));
  EXPECT_EQ(0u, U16(r, 84));

  // Password: each byte nibble-swapped then XORed with 0xA5; 'p' is 0x70, U+00E4 is e4 00.
  ASSERT_EQ(4u, U16(r, 46));
  const size_t pw = U16(r, 44);
  // 0x70 swaps to 0x07 and ends as 0xA2, its zero high byte ends as 0xA5, and 0xE4 swaps to 0x4E
  // and ends as 0xEB.
  EXPECT_EQ(0x07 ^ 0xA5, r[pw]);
  EXPECT_EQ(0xA5, r[pw + 1]);
  EXPECT_EQ(0x4E ^ 0xA5, r[pw + 2]);
  ASSERT_EQ(1u, secrets.count);
  EXPECT_EQ(pw, secrets.spans[0].offset);
  // Spans are measured in bytes: 4 units of 2 bytes give 8.
  EXPECT_EQ(8u, secrets.spans[0].length);
}

// After the reset to the sample, the parameters are changed step by step: integratedLogin is still
// on in the remote-user build, and replicationServer is still set in the last one.
TEST(Login7, EmptyPasswordIntegratedAndUserTypes) {
  LoginParameters p = Sample();
  p.password = u"";
  SecureBytes r;
  ASSERT_EQ(0, BuildLoginRecord(p, kLoginVersion70, r, nullptr));
  EXPECT_EQ(0u, U16(r, 46));
  EXPECT_EQ(U16(r, 44), U16(r, 48));  // no password bytes at all

  p = Sample();
  p.integratedLogin = true;
  p.dumpLoad = true;
  ASSERT_EQ(0, BuildLoginRecord(p, kLoginVersion70, r, nullptr));
  // Integrated login adds 0x80 to the usual 0x03, while dump-load puts 0x10 into the byte before,
  // turning 0xE0 into 0xF0. The user and password counts drop to 0 although the parameters still
  // hold both texts.
  EXPECT_EQ(0x83, r[25]);
  EXPECT_EQ(0xF0, r[24]);
  EXPECT_EQ(0u, U16(r, 42));
  EXPECT_EQ(0u, U16(r, 46));

  p.remoteUserServer = u"remote";
  p.replicationServer = u"repl";
  ASSERT_EQ(0, BuildLoginRecord(p, kLoginVersion70, r, nullptr));
  // With both server names set, the remote-user one wins: the byte becomes 0xA3, and its name
  // takes the place of db1 in the pair at 52.
  EXPECT_EQ(0x80 | 0x20 | 0x03, r[25]);
  EXPECT_EQ(u"sa", Utf16At(r, 40));  // credentials go with a remote-user server
  EXPECT_EQ(u"remote", Utf16At(r, 52));

  p.remoteUserServer = u"";
  p.integratedLogin = false;
  ASSERT_EQ(0, BuildLoginRecord(p, kLoginVersion70, r, nullptr));
  // An empty remote-user name counts as none, so the replication server supplies 0x30 and the
  // name. With integrated login off the 0x80 is gone, which leaves 0x33.
  EXPECT_EQ(0x30 | 0x03, r[25]);
  EXPECT_EQ(u"repl", Utf16At(r, 52));
}

TEST(Login7, RecordTooLongForItsOffsetsFails) {
  // 40000 units take 80000 bytes, so the end of the record lies beyond 65535, the largest position
  // a two-byte offset can name, even though the count of 40000 would fit.
  std::u16string huge(40000, u'x');
  LoginParameters p = Sample();
  p.attachDbFile = huge;
  SecureBytes r;
  EXPECT_EQ(-1, BuildLoginRecord(p, kLoginVersion70, r, nullptr));
  EXPECT_TRUE(r.empty());
}

TEST(Login42, FixedLayout) {
  SecureBytes r;
  LoginParameters p = Sample();
  p.password = u"secret";
  LoginRecordSecrets secrets;
  ASSERT_EQ(0, BuildLoginRecord(p, kLoginVersion42, r, &secrets));
  ASSERT_EQ(567u, r.size());
  EXPECT_EQ("ws7", Field42(r, 0, 30));
  EXPECT_EQ("sa", Field42(r, 31, 61));
  EXPECT_EQ("secret", Field42(r, 62, 92));
  // The process id is written as eight hex digits with leading zeros, and byte 123 holds that
  // length. The six client id bytes sit at the end of the same stretch, 117 to 122.
  EXPECT_EQ(std::string("00001234", 8), std::string(reinterpret_cast<char*>(&r[93]), 8));
  EXPECT_EQ(8, r[123]);
  EXPECT_EQ(1, r[117]);
  EXPECT_EQ(6, r[122]);
  const uint8_t options[] = {3, 1, 6, 10, 9, 1};
  EXPECT_EQ(0, std::memcmp(options, &r[124], 6));
  EXPECT_EQ(1, r[130]);
  EXPECT_EQ(0, r[132]);
  EXPECT_EQ("isql", Field42(r, 140, 170));
  EXPECT_EQ("127.0.0.1,1433", Field42(r, 171, 201));
  EXPECT_EQ(0, r[202]);
  EXPECT_EQ(6, r[203]);
  EXPECT_EQ("secret", std::string(reinterpret_cast<char*>(&r[204]), 6));
  // The block from 202 holds a zero byte, a length of 6 and the password again; this byte counts
  // what is used, 1 + 1 + 6 = 8. That second copy is why two secret spans are expected below.
  EXPECT_EQ(8, r[457]);
  EXPECT_EQ(4, r[458]);
  EXPECT_EQ(2, r[459]);
  EXPECT_EQ("ODBC", Field42(r, 462, 472));
  EXPECT_EQ(6, r[473]);
  EXPECT_EQ(13, r[478]);
  EXPECT_EQ(17, r[479]);
  EXPECT_EQ(1, r[511]);
  EXPECT_EQ("4096", Field42(r, 557, 563));
  EXPECT_EQ(2u, secrets.count);

  p.requestedPacketSize = 0;
  p.dumpLoad = true;
  p.integratedLogin = true;
  ASSERT_EQ(0, BuildLoginRecord(p, kLoginVersion42, r, nullptr));
  EXPECT_EQ("000", Field42(r, 557, 563));
  EXPECT_EQ(0, r[130]);
  EXPECT_EQ(8, r[132]);
  EXPECT_EQ("", Field42(r, 31, 61));
  EXPECT_EQ("", Field42(r, 62, 92));
}

TEST(Login42, CredentialsAreNeverCutOrMangled) {
  LoginParameters p = Sample();
  std::u16string longPassword(31, u'k');
  // The field is 30 bytes wide, so 31 characters cannot fit. A shortened password would be a
  // different password, hence an error here, while the application name further down is simply
  // cut.
  p.password = longPassword;
  SecureBytes r;
  EXPECT_EQ(-1, BuildLoginRecord(p, kLoginVersion42, r, nullptr));
  p = Sample();
  p.userId = u"\u4e2d";  // not representable in the server's single-byte page
  EXPECT_EQ(-1, BuildLoginRecord(p, kLoginVersion42, r, nullptr));
  // Other texts are cut to their field.
  p = Sample();
  std::u16string longApp(45, u'a');
  p.appName = longApp;
  ASSERT_EQ(0, BuildLoginRecord(p, kLoginVersion42, r, nullptr));
  EXPECT_EQ(std::string(30, 'a'), Field42(r, 140, 170));
}

TEST(Login42, RemotePasswordAttributeFillsTheBlock) {
  LoginParameters p = Sample();
  const uint8_t remote[] = {5, 0, 3, 'a', 'b', 'c'};
  p.remotePassword = remote;
  SecureBytes r;
  ASSERT_EQ(0, BuildLoginRecord(p, kLoginVersion42, r, nullptr));
  // The first byte of the attribute is its length, 5, and goes to the length byte at 457. The five
  // bytes after it fill the block from 202 in place of the copy of the login password.
  EXPECT_EQ(5, r[457]);
  EXPECT_EQ(0, std::memcmp(remote + 1, &r[202], 5));
}

TEST(ChooseLoginVersion, Rules) {
  const struct {
    bool integrated;
    std::u16string network, tds, appCompat;
    size_t user, password;
    int attempt;
    bool forced, compat;
  } cases[] = {
      {false, u"", u"7.0", u"off", 2, 6, 0, false, false},
      {false, u"", u"4.2", u"off", 2, 6, 1, false, false},
      {false, u"", u"", u"", 2, 6, 0, false, false},
      {false, u"", u"4.2", u"off", 31, 6, 0, true, false},
      {false, u"", u"4.2", u"OFF", 2, 31, 0, true, false},
      {true, u"", u"4.2", u"off", 0, 0, 0, true, false},
      {true, u"dbmsrpcn", u"4.2", u"off", 0, 0, 1, false, false},
      {true, u"DBNMPNTW", u"7.0", u"off", 0, 0, 0, false, false},
      {false, u"", u"7.0", u"on", 2, 6, 1, false, true},
  };
  // An attempt of 1 stands for the 4.2 login. Asking for "4.2" gives it unless a user name or
  // password of 31 characters, or an integrated login without a named network library, forces 7.0.
  // An application setting of "on" gives it even when "7.0" is asked for.
  for (const auto& tc : cases) {
    VersionChoice c = ChooseLoginVersion(tc.integrated, tc.network, tc.tds, tc.appCompat, tc.user, tc.password);
    EXPECT_EQ(tc.attempt, c.attempt);
    EXPECT_EQ(tc.forced, c.forced70);
    EXPECT_EQ(tc.compat, c.appCompatible);
  }
}

}  // namespace
