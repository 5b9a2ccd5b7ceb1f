// Message, ENVCHANGE, LOGINACK and return-value token decoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/tds/reply_tokens.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low byte first, so 0x1234 becomes 34 12. The bodies built below depend on this order.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void PutUtf16(Bytes& b, const std::u16string& s) {
  for (char16_t c : s) Put16(b, c);
}

TokenDecodeContext Tds7() {
  TokenDecodeContext ctx;
  ctx.capabilities = kSrvTds70 | 0x0800;
  return ctx;
}
TokenDecodeContext Tds42() {
  TokenDecodeContext ctx;
  ctx.capabilities = kSrvServer65;
  return ctx;
}

// Lays out the number in 4 bytes, one byte of 1, the severity, a 2-byte text length, the text, the
// server and procedure names after one length byte each, and the line number 42. The lengths count
// characters, not bytes. The text length thus sits at offsets 6 and 7, which a later test
// overwrites.
Bytes ErrorBody7(int32_t number, uint8_t severity, const std::u16string& text,
                 const std::u16string& server, const std::u16string& proc) {
  Bytes b;
  Put32(b, uint32_t(number));
  b.push_back(1);
  b.push_back(severity);
  Put16(b, uint16_t(text.size()));
  PutUtf16(b, text);
  b.push_back(uint8_t(server.size()));
  PutUtf16(b, server);
  b.push_back(uint8_t(proc.size()));
  PutUtf16(b, proc);
  Put16(b, 42);
  return b;
}

TEST(ServerMessage, Tds7AndTds42Layouts) {
  Bytes b = ErrorBody7(5701, 0, u"Changed database context to 'm\u00e4ster'.", u"EMU", u"");
  EXPECT_TRUE(ValidateLoginErrorLayout(b.data(), b.size()));
  ServerMessage m;
  ASSERT_EQ(0, ParseServerMessage(Tds7(), true, b.data(), b.size(), m));
  EXPECT_EQ(5701, m.number);
  EXPECT_EQ(u"Changed database context to 'm\u00e4ster'.", m.text);
  EXPECT_EQ(u"EMU", m.server);
  EXPECT_EQ(42, m.line);

  // The TDS 4.2 layout: byte lengths and single-byte texts.
  Bytes o;
  Put32(o, 4002);
  o.push_back(1);
  o.push_back(14);
  Put16(o, 5);
  for (char c : std::string("Login")) o.push_back(uint8_t(c));
  o.push_back(2);
  o.push_back('S');
  o.push_back('V');
  o.push_back(0);
  Put16(o, 1);
  // The layout check accepts only the two-byte form, so this body fails it although the parser can
  // read it when told the version.
  EXPECT_FALSE(ValidateLoginErrorLayout(o.data(), o.size()));
  // The same message object is used again, so the old text and server must be replaced.
  ASSERT_EQ(0, ParseServerMessage(Tds42(), false, o.data(), o.size(), m));
  EXPECT_EQ(u"Login", m.text);
  EXPECT_EQ(u"SV", m.server);
  EXPECT_EQ(14, m.severity);
}

TEST(ServerMessage, MalformedLengthsAreRejected) {
  Bytes good = ErrorBody7(208, 16, u"Invalid object name", u"S", u"p");
  // Every proper prefix is tried, from an empty body to one that lacks only the last byte of the
  // line number.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    ServerMessage m;
    EXPECT_EQ(-1, ParseServerMessage(Tds7(), true, good.data(), cut, m)) << cut;
    EXPECT_FALSE(ValidateLoginErrorLayout(good.data(), cut)) << cut;
  }
  Bytes longer = good;
  // The layout check wants the lengths to add up exactly, so a single extra byte is refused too.
  longer.push_back(0);
  EXPECT_FALSE(ValidateLoginErrorLayout(longer.data(), longer.size()));
  Bytes huge = good;
  // The length becomes 65535 characters, or 131070 bytes.
  huge[6] = 0xFF;  // message length far past the token
  huge[7] = 0xFF;
  ServerMessage m;
  EXPECT_EQ(-1, ParseServerMessage(Tds7(), true, huge.data(), huge.size(), m));
  EXPECT_FALSE(ValidateLoginErrorLayout(huge.data(), huge.size()));
}

Bytes EnvEntry7(uint8_t type, const std::u16string& nv, const std::u16string& ov) {
  Bytes b = {type, uint8_t(nv.size())};
  PutUtf16(b, nv);
  b.push_back(uint8_t(ov.size()));
  PutUtf16(b, ov);
  return b;
}

// Two entries in one body must come out in order. The 4.2 body then goes into the same vector,
// which must end with one entry and not three, so each parse starts afresh.
TEST(EnvChange, WalksEntriesOnBothVersions) {
  Bytes b = EnvEntry7(kEnvDatabase, u"pubs", u"master");
  Bytes lang = EnvEntry7(kEnvLanguage, u"Deutsch", u"");
  b.insert(b.end(), lang.begin(), lang.end());
  std::vector<EnvChangeEntry> e;
  ASSERT_EQ(0, ParseEnvChange(Tds7(), true, b.data(), b.size(), e));
  ASSERT_EQ(2u, e.size());
  EXPECT_EQ(u"pubs", e[0].newValue);
  EXPECT_EQ(u"master", e[0].oldValue);
  EXPECT_EQ(kEnvLanguage, e[1].type);

  Bytes o = {kEnvPacketSize, 3, '5', '1', '2', 4, '4', '0', '9', '6'};
  ASSERT_EQ(0, ParseEnvChange(Tds42(), false, o.data(), o.size(), e));
  ASSERT_EQ(1u, e.size());
  EXPECT_EQ(512, PacketSizeFromEnvChange(e[0]));
}

TEST(EnvChange, OverrunningEntriesEndTheWalk) {
  Bytes b = EnvEntry7(kEnvDatabase, u"pubs", u"master");
  std::vector<EnvChangeEntry> e;
  // The entry is 23 bytes long and the cuts run from 1 to 22, so the walk breaks off in the type,
  // a length or a value.
  for (size_t cut = 1; cut < b.size(); ++cut)
    EXPECT_EQ(-1, ParseEnvChange(Tds7(), true, b.data(), cut, e)) << cut;
  Bytes bad = b;
  // 200 characters would need 400 bytes in a body of 23.
  bad[1] = 200;  // new value longer than the token
  EXPECT_EQ(-1, ParseEnvChange(Tds7(), true, bad.data(), bad.size(), e));
}

TEST(EnvChange, PacketSizeIsCheckedAndClamped) {
  // Numbers outside 512 to 32767 are clamped, even one of twenty digits that would overflow an
  // integer. Values of fewer than three characters, or with anything but digits, give -1.
  const struct { std::u16string value; int expected; } cases[] = {
      {u"8192", 8192}, {u"4096", 4096}, {u"512", 512}, {u"100", 512},
      {u"65536", 32767}, {u"99999999999999999999", 32767}, {u"32767", 32767},
      {u"12", -1}, {u"", -1}, {u"40x6", -1}, {u"-4096", -1},
  };
  for (const auto& tc : cases) {
    EnvChangeEntry e;
    e.type = kEnvPacketSize;
    e.newValue = tc.value;
    EXPECT_EQ(tc.expected, PacketSizeFromEnvChange(e)) << std::string(tc.value.begin(), tc.value.end());
  }
}

TEST(EnvChange, CharsetNamesCodePageAndSpecialCharacters) {
  CharsetChange iso = DescribeCharset(u"iso_1");
  EXPECT_EQ(u"ISO 8859-1", iso.codePageName);
  EXPECT_EQ(u"_#$", iso.specialCharacters.substr(0, 3));
  // The total is 65, and the first three are always _#$. The multiplication sign U+00D7 lies among
  // the accented letters of ISO 8859-1 but is no letter, so it must be left out.
  EXPECT_EQ(3u + 23 + 31 + 8, iso.specialCharacters.size());
  EXPECT_EQ(std::u16string::npos, iso.specialCharacters.find(u'\u00D7'));

  CharsetChange w = DescribeCharset(u"cp1252");
  EXPECT_EQ(u"Code page 1252", w.codePageName);
  EXPECT_EQ(1252, w.windowsCodePage);
  // An empty list is the expected result for cp1252, not an error, since its name and code page
  // are still filled in.
  EXPECT_TRUE(w.specialCharacters.empty());

  CharsetChange cp850 = DescribeCharset(u"cp850");
  EXPECT_EQ(3u + 64, cp850.specialCharacters.size());
  CharsetChange cp437 = DescribeCharset(u"cp437");
  // This adds up to 51 characters. The first 30, which are the leading three and the group of 27,
  // are the same in cp850 and cp437.
  EXPECT_EQ(3u + 27 + 6 + 15, cp437.specialCharacters.size());
  EXPECT_EQ(cp850.specialCharacters.substr(0, 30), cp437.specialCharacters.substr(0, 30));
}

TEST(LoginAck, VersionAndServerVersionByTds) {
  // The bytes are one byte of 1, four of version, and the name length in characters. The version
  // byte packs the first two version numbers into half a byte each: 7 and 0 give 0x70, and 4 and 2
  // give 0x42 below.
  Bytes b = {1, 7, 0, 0, 0, 6};
  PutUtf16(b, u"SQLEmu");
  // The build is read high byte first, 0x01F4 = 500, unlike the other numbers in these tokens.
  Bytes ver = {8, 0, 0x01, 0xF4};  // 8.0 build 500, big-endian
  b.insert(b.end(), ver.begin(), ver.end());
  LoginAck a;
  ASSERT_EQ(0, ParseLoginAck(Tds7(), b.data(), b.size(), a));
  EXPECT_EQ(0x70, a.versionByte);
  EXPECT_EQ(u"SQLEmu", a.programName);
  EXPECT_EQ(8, a.major);
  EXPECT_EQ(0, a.minor);
  EXPECT_EQ(500, a.build);

  // Here the four server version bytes are 0, 6, 50 and 201. The leading zero is skipped and each
  // part takes one byte, so the build is 201 alone.
  Bytes o = {1, 4, 2, 0, 0, 3, 'S', 'Q', 'L', 0, 6, 50, 201};
  ASSERT_EQ(0, ParseLoginAck(Tds42(), o.data(), o.size(), a));
  EXPECT_EQ(0x42, a.versionByte);
  EXPECT_EQ(u"SQL", a.programName);
  EXPECT_EQ(6, a.major);
  EXPECT_EQ(50, a.minor);
  EXPECT_EQ(201, a.build);

  Bytes lying = b;
  lying[5] = 250;  // program name longer than the token
  EXPECT_EQ(-1, ParseLoginAck(Tds7(), lying.data(), lying.size(), a));
  // One byte short cuts into the build number, which must fail and not give a partial version.
  EXPECT_EQ(-1, ParseLoginAck(Tds7(), b.data(), b.size() - 1, a));
}

// Puts the name, its length and the status in front of the caller's bytes, which hold four bytes,
// the type, its declared size and the value.
Bytes ReturnValue7(const std::u16string& name, uint8_t status, Bytes typeAndValue) {
  Bytes b = {uint8_t(name.size())};
  PutUtf16(b, name);
  b.push_back(status);
  b.insert(b.end(), typeAndValue.begin(), typeAndValue.end());
  return b;
}

TEST(ReturnValue, ValueLengthsByType) {
  ReturnValue rv;
  // After the type come the declared maximum 4, the actual length 4 and the value. The null case
  // below differs only in an actual length of 0 with no value bytes.
  Bytes intn = ReturnValue7(u"@out", 1, {0, 0, 1, 0, kTdsIntN, 4, 4, 0x2A, 0, 0, 0});
  ASSERT_EQ(0, ParseReturnValue(Tds7(), intn.data(), intn.size(), rv));
  EXPECT_EQ(u"@out", rv.name);
  EXPECT_EQ(1, rv.status);
  EXPECT_FALSE(rv.isNull);
  ASSERT_EQ(4u, rv.valueLength);
  EXPECT_EQ(0x2A, rv.value[0]);

  Bytes nullInt = ReturnValue7(u"", 1, {0, 0, 1, 0, kTdsIntN, 4, 0});
  ASSERT_EQ(0, ParseReturnValue(Tds7(), nullInt.data(), nullInt.size(), rv));
  EXPECT_TRUE(rv.isNull);

  // For this type the length takes two bytes and 0xFFFF marks null, so a length of 0 is free to
  // mean an empty string.
  Bytes nv = ReturnValue7(u"@s", 1, {0, 0, 1, 0, kTdsNVarChar, 20, 0, 0xFF, 0xFF});
  ASSERT_EQ(0, ParseReturnValue(Tds7(), nv.data(), nv.size(), rv));
  EXPECT_TRUE(rv.isNull);

  // A fixed type carries no length, so the size of 2 has to come from the type itself.
  Bytes fixed = ReturnValue7(u"@f", 1, {0, 0, 0, 0, kTdsInt2, 7, 0});
  ASSERT_EQ(0, ParseReturnValue(Tds7(), fixed.data(), fixed.size(), rv));
  EXPECT_EQ(2u, rv.valueLength);

  // Value longer than the declared maximum, value past the token, bytes left over.
  const Bytes bad[] = {
      ReturnValue7(u"@x", 1, {0, 0, 1, 0, kTdsIntN, 4, 8, 1, 2, 3, 4, 5, 6, 7, 8}),
      ReturnValue7(u"@x", 1, {0, 0, 1, 0, kTdsNVarChar, 20, 0, 20, 0, 'a'}),
      ReturnValue7(u"@x", 1, {0, 0, 0, 0, kTdsInt2, 7, 0, 9}),
      ReturnValue7(u"@x", 1, {0, 0, 1, 0, kTdsDecimalN, 17, 38, 0, 17}),
  };
  // In order: 8 bytes where at most 4 are declared, a claim of 20 bytes with one present, one byte
  // too many after a 2-byte value, and a decimal claiming 17 bytes with none present.
  for (const Bytes& b : bad) EXPECT_EQ(-1, ParseReturnValue(Tds7(), b.data(), b.size(), rv));
}

TEST(ReturnValue, DecimalBecomesNumericStructure) {
  // The first byte is the sign, where 0 means negative. The magnitude follows low byte first:
  // 0x3039 = 12345.
  const uint8_t value[] = {0, 0x39, 0x30};  // negative, 12345
  uint8_t out[19];
  ASSERT_EQ(0, DecimalToNumeric(10, 2, value, sizeof value, out));
  EXPECT_EQ(10, out[0]);
  EXPECT_EQ(2, out[1]);
  EXPECT_EQ(0, out[2]);
  EXPECT_EQ(0x39, out[3]);
  EXPECT_EQ(0x30, out[4]);
  // The structure has 19 bytes: precision, scale, sign and 16 for the magnitude. Unused magnitude
  // bytes must be cleared, as out starts uninitialized.
  for (int i = 5; i < 19; ++i) EXPECT_EQ(0, out[i]);
  // 18 bytes are a sign and 17 of magnitude, one more than the structure can hold, so the value is
  // refused and not cut.
  uint8_t big[18] = {1};
  EXPECT_EQ(-1, DecimalToNumeric(38, 0, big, sizeof big, out));
}

TEST(ReturnStatus, ExactlyFourBytes) {
  const uint8_t b[] = {0xFE, 0xFF, 0xFF, 0xFF, 0};
  int32_t s = 0;
  // Low byte first, FE FF FF FF is the signed value -2. The fifth byte lies beyond the given
  // length.
  ASSERT_EQ(0, ParseReturnStatus(b, 4, s));
  EXPECT_EQ(-2, s);
  EXPECT_EQ(-1, ParseReturnStatus(b, 3, s));
}

}  // namespace

namespace {

TEST(DoneToken, FieldsAndLength) {
  // Two bytes of status, two of command and four of row count, low byte first: 0x0011, 0x00C1 =
  // 193, and 3.
  const uint8_t b[] = {0x11, 0x00, 0xC1, 0x00, 3, 0, 0, 0};
  DoneToken d;
  ASSERT_EQ(0, ParseDone(b, 8, d));
  EXPECT_EQ(kDoneMore | kDoneCount, d.status);
  EXPECT_EQ(193, d.command);
  EXPECT_EQ(3, d.rowCount);
  EXPECT_EQ(-1, ParseDone(b, 7, d));
}

TEST(OrderToken, PositionsAndColumnsBeyondTheResult) {
  std::vector<ColumnInfo> cols(3);
  // Three two-byte column numbers counted from 1: 3, 0 and 1. Column 3 gets position 1 and column
  // 1 gets position 3. The 0 names no column but still uses up position 2 and is counted.
  const uint8_t tds7[] = {3, 0, 0, 0, 1, 0};
  uint16_t count = 0;
  ASSERT_EQ(0, ApplyOrderToken(cols, tds7, sizeof tds7, true, count));
  EXPECT_EQ(3, count);
  EXPECT_EQ(3, cols[0].orderPosition);
  EXPECT_EQ(0, cols[1].orderPosition);
  EXPECT_EQ(1, cols[2].orderPosition);

  std::vector<ColumnInfo> fresh(2);
  const uint8_t tds42[] = {2, 9};  // column 9 does not exist
  EXPECT_EQ(-1, ApplyOrderToken(fresh, tds42, sizeof tds42, false, count));
  // Column 2 came first in the list and exists, yet it must stay unset because column 9 makes the
  // whole token fail. The numbers are thus checked before any position is stored.
  EXPECT_EQ(0, fresh[1].orderPosition);
  std::vector<ColumnInfo> none;
  const uint8_t one[] = {1};
  EXPECT_EQ(-1, ApplyOrderToken(none, one, 1, false, count));
  // Five bytes are not a whole number of two-byte column numbers.
  EXPECT_EQ(-1, ApplyOrderToken(cols, tds7, 5, true, count));
}

}  // namespace
