// The login answer decided token by token, over hand-made replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/tds/login_exchange.h"
#include "driver/tds/login_record.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Written byte by byte, low byte first, so the replies are the same on any host.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
// Adds no length. The builders write it first, counted in characters, since some fields use one
// byte for it and others two.
void PutUtf16(Bytes& b, const std::u16string& s) {
  for (char16_t c : s) Put16(b, c);
}

// The body leaves out the type byte and any length prefix, which is also how a transport hands
// tokens to the exchange.
struct Token {
  uint8_t type;
  Bytes body;
};

// The product version follows the name, and its build number is sent high byte first, unlike the
// other numbers here: 2039 becomes 7 and 247.
Token LoginAck7(uint8_t major, uint8_t minor, uint16_t build, const std::u16string& prog = u"Microsoft SQL Server") {
  Bytes b = {1, 7, 0, 0, 0, uint8_t(prog.size())};
  PutUtf16(b, prog);
  b.push_back(major);
  b.push_back(minor);
  b.push_back(uint8_t(build >> 8));
  b.push_back(uint8_t(build));
  return {kTokLoginAck, b};
}

// The 4.2 form has one byte per name character. Four bytes follow the name, with major and minor
// in second and third place, whereas the 7.0 form starts with major.
Token LoginAck42(uint8_t major, uint8_t minor) {
  return {kTokLoginAck, {1, 4, 2, 0, 0, 3, 'S', 'Q', 'L', 0, major, minor, 1}};
}

Token Message7(uint8_t token, int32_t number, uint8_t severity, const std::u16string& text,
               const std::u16string& server = u"EMU") {
  Bytes b;
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(number >> (8 * i)));
  b.push_back(1);
  b.push_back(severity);
  Put16(b, uint16_t(text.size()));
  PutUtf16(b, text);
  b.push_back(uint8_t(server.size()));
  PutUtf16(b, server);
  b.push_back(0);
  Put16(b, 1);
  return {token, b};
}

// The new value comes before the old one, each with its own one-byte length.
Token Env7(uint8_t type, const std::u16string& nv, const std::u16string& ov = u"") {
  Bytes b = {type, uint8_t(nv.size())};
  PutUtf16(b, nv);
  b.push_back(uint8_t(ov.size()));
  PutUtf16(b, ov);
  return {kTokEnvChange, b};
}

Token Done() { return {kTokDone, {0, 0, 0, 0, 0, 0, 0, 0}}; }

// Feeds tokens until a step other than kContinue.
LoginStep Feed(LoginExchange& x, const std::vector<Token>& tokens) {
  for (const Token& t : tokens) {
    LoginStep s = ProcessLoginToken(x, t.type, t.body.data(), t.body.size());
    // Tokens behind the deciding one are not looked at, so a test may append a DONE that is
    // reached only if the exchange is still undecided.
    if (s != LoginStep::kContinue) return s;
  }
  return LoginStep::kContinue;
}

// Attempt 0 is the LOGIN7 login and attempt 1 the 4.2 one. After kNextAttempt a test has to call
// BeginAttempt itself before feeding the next answer.
LoginExchange Fresh(int attempt = 0) {
  LoginExchange x;
  x.BeginAttempt(attempt);
  return x;
}

TEST(LoginExchange, ModernServerLogsIn) {
  LoginExchange x = Fresh();
  x.requestedPacketSize = 4096;
  ASSERT_EQ(LoginStep::kLoggedIn,
            Feed(x, {Env7(kEnvDatabase, u"master", u""), Message7(kTokInfo, 5701, 0, u"Changed database context", u"SRV1"),
                    Env7(kEnvCharset, u"cp1252", u""), Env7(kEnvPacketSize, u"4096", u"4096"),
                    LoginAck7(8, 0, 2039), Done()}));
  EXPECT_EQ(0x70, x.versionByte);
  EXPECT_EQ(0x10800u, x.capabilities & 0x1C800u);
  EXPECT_EQ(u"Microsoft SQL Server", x.dbmsName);
  // The server name comes from the information message; no other token in this reply carries it.
  EXPECT_EQ(u"SRV1", x.serverName);
  EXPECT_EQ(u"master", x.database);
  EXPECT_EQ(u"Code page 1252", x.charset.codePageName);
  EXPECT_EQ(4096, x.packetSize);
  EXPECT_TRUE(x.messagesPosted);  // the 5701 information
  ASSERT_EQ(1u, x.diagnostics.size());
  EXPECT_EQ(5701, x.diagnostics[0].server.number);
}

TEST(LoginExchange, PacketSizeDifferences) {
  // The server grants another size: 20453, and the attribute follows the server.
  LoginExchange x = Fresh();
  x.requestedPacketSize = 4096;
  ASSERT_EQ(LoginStep::kLoggedIn, Feed(x, {Env7(kEnvPacketSize, u"8192", u"4096"), LoginAck7(9, 0, 1399), Done()}));
  EXPECT_EQ(8192, x.packetSize);
  EXPECT_EQ(8192u, x.requestedPacketSize);
  ASSERT_EQ(1u, x.diagnostics.size());
  EXPECT_EQ(kMsgSessionSettingChanged, x.diagnostics[0].number);

  // No packet-size change at all while one was asked for: 20140.
  LoginExchange y = Fresh();
  y.requestedPacketSize = 4096;
  ASSERT_EQ(LoginStep::kLoggedIn, Feed(y, {LoginAck7(9, 0, 1399), Done()}));
  ASSERT_EQ(1u, y.diagnostics.size());
  EXPECT_EQ(kMsgPacketSizeRefused, y.diagnostics[0].number);
  // The request falls to 8192 although no token named that size.
  EXPECT_EQ(8192u, y.requestedPacketSize);

  // A malformed size fails the login.
  LoginExchange z = Fresh();
  EXPECT_EQ(LoginStep::kFailed, Feed(z, {Env7(kEnvPacketSize, u"12"), LoginAck7(9, 0, 1), Done()}));
  EXPECT_EQ(kMsgServerRefused, z.diagnostics.back().number);
}

TEST(LoginExchange, Build490IsRefused) {
  for (uint16_t build : {uint16_t(490), uint16_t(100)}) {
    LoginExchange x = Fresh();
    ASSERT_EQ(LoginStep::kFailed, Feed(x, {LoginAck7(7, 0, build), Done()}));
    ASSERT_EQ(1u, x.diagnostics.size());
    EXPECT_EQ(LoginDiagnostic::kText, x.diagnostics[0].kind);
    EXPECT_EQ(u"This driver requires SQL Server 7.0 build 491 or later", x.diagnostics[0].text);
  }
  LoginExchange ok = Fresh();
  // 491 is the first build accepted. 490 and 491 are 0x01EA and 0x01EB, so just the low byte
  // separates refusal from login.
  EXPECT_EQ(LoginStep::kLoggedIn, Feed(ok, {LoginAck7(7, 0, 491), Done()}));
}

TEST(LoginExchange, WrongPasswordPostsServerError) {
  LoginExchange x = Fresh();
  // Leaves the fallback to 4.2 open, so the failure below shows that error 18456 does not trigger
  // it.
  x.forced70 = false;
  EXPECT_EQ(LoginStep::kFailed,
            Feed(x, {Message7(kTokError, 18456, 14, u"Login failed for user 'sa'."), Done()}));
  ASSERT_EQ(1u, x.diagnostics.size());
  EXPECT_EQ(18456, x.diagnostics[0].server.number);
  EXPECT_EQ(u"Login failed for user 'sa'.", x.diagnostics[0].server.text);
}

TEST(LoginExchange, FallbackTo42) {
  // A LOGIN7 answered with error 4002 read big-endian (a server that only
  // knows TDS 4.2) or with a token that has no place in a login answer.
  const Token answers[] = {
      {kTokError, {0x00, 0x00, 0x0F, 0xA2, 1, 14, 0, 0, 0, 0, 0, 0}},
      {kTokError, {}},
      {kTokRow, {}},
  };
  // The first answer holds 0x00000FA2, which is 4002 when read high byte first; read the other way
  // round it would be a different number. An error without a body and a row token must lead to the
  // same fallback.
  for (const Token& t : answers) {
    LoginExchange x = Fresh(0);
    ASSERT_EQ(LoginStep::kNextAttempt, Feed(x, {t}));
    EXPECT_EQ(1, x.attempt);
    x.BeginAttempt(x.attempt);
    EXPECT_EQ(0x42, x.versionByte);
    EXPECT_EQ(512, x.packetSize);
    ASSERT_EQ(LoginStep::kLoggedIn, Feed(x, {LoginAck42(4, 21), Done()}));
    EXPECT_EQ(0x42, x.versionByte);
    // Version 4.21 has none of the modern capabilities, and the login must still succeed.
    EXPECT_EQ(0u, x.capabilities & kSrvModernMask);
    EXPECT_TRUE(x.quotedIdentifiersOff);
  }
  // With 7.0 forced (a long user id) the 4002 error is the answer.
  LoginExchange forced = Fresh(0);
  forced.forced70 = true;
  EXPECT_EQ(LoginStep::kFailed, Feed(forced, {answers[0]}));
  // After the 4.2 attempt an unexpected token fails with a diagnostic.
  LoginExchange last = Fresh(1);
  // Attempt 1 has no further version to fall back to, so the same row token that led to a retry
  // above now ends the login.
  EXPECT_EQ(LoginStep::kFailed, Feed(last, {Token{kTokRow, {}}}));
  ASSERT_FALSE(last.diagnostics.empty());
  EXPECT_EQ(kMsgUnexpectedToken, last.diagnostics.back().number);
}

TEST(LoginExchange, TdsSetting42RedoneOnceWith70ByModernServer) {
  LoginExchange x = Fresh(1);
  x.tdsSettingIs70 = false;
  // An entry left from the first attempt, put here to show that the redo discards it.
  x.diagnostics.push_back({});
  // The acknowledgement alone decides: major version 8 in a 4.2 answer asks for the redo before
  // any DONE arrives.
  ASSERT_EQ(LoginStep::kNextAttempt, Feed(x, {LoginAck42(8, 0)}));
  EXPECT_EQ(0, x.attempt);
  EXPECT_TRUE(x.redoneWith70);
  EXPECT_TRUE(x.diagnostics.empty());
  x.BeginAttempt(x.attempt);
  // The LOGIN7 is refused with 4002: TDS 4.2 once more, and no further redo.
  ASSERT_EQ(LoginStep::kNextAttempt, Feed(x, {{kTokError, {}}}));
  x.BeginAttempt(x.attempt);
  // The very acknowledgement that caused the redo is now accepted, because redoneWith70 is set.
  // Without that mark the two versions would alternate without end.
  EXPECT_EQ(LoginStep::kLoggedIn, Feed(x, {LoginAck42(8, 0), Done()}));
}

TEST(LoginExchange, AppCompatibleKeeps42FeatureSet) {
  LoginExchange x = Fresh(1);
  x.appCompatible = true;
  // The same answer from a version 8 server leads to a redo in the test above; the compatibility
  // flag stops that and keeps the 6.5 capabilities.
  ASSERT_EQ(LoginStep::kLoggedIn, Feed(x, {LoginAck42(8, 0), Done()}));
  EXPECT_EQ(kSrvServer65, x.capabilities & kSrvModernMask);
  EXPECT_EQ(u"SQL", x.dbmsName);
}

TEST(LoginExchange, CapabilitiesByServerVersion) {
  const struct { uint8_t major, minor; bool compat; uint32_t caps; } cases[] = {
      {7, 0, false, 0x10800}, {7, 0, true, 0x8000}, {6, 50, false, 0x8000},
      {6, 0, false, 0x4000}, {4, 21, false, 0},
  };
  // The compatibility flag takes version 7.0 from 0x10800 down to 0x8000, the value of 6.50.
  for (auto tc : cases) EXPECT_EQ(tc.caps, ServerCapabilities(tc.major, tc.minor, tc.compat));

  LoginExchange six = Fresh(1);
  ASSERT_EQ(LoginStep::kLoggedIn, Feed(six, {LoginAck42(6, 0), Done()}));
  // The token carried the name SQL, so for this 6.0 server the exchange puts in the full name;
  // with version 8 in compatible mode SQL is kept.
  EXPECT_EQ(u"Microsoft SQL Server", six.dbmsName);
}

TEST(LoginExchange, DateTimeResolverStatementForServer10) {
  LoginExchange x = Fresh();
  x.reportDateTimeType = true;
  ASSERT_EQ(LoginStep::kLoggedIn, Feed(x, {LoginAck7(10, 0, 1600), Done()}));
  // Version 10 together with the date and time reporting option calls for a second statement after
  // the login.
  EXPECT_TRUE(x.needSecondStatement);
}

TEST(LoginExchange, MalformedAnswersFailCleanly) {
  Token truncatedAck = LoginAck7(8, 0, 1);
  // Cuts the body after the first character of the name, while its length byte still promises 20.
  truncatedAck.body.resize(8);
  Token lyingEnv = Env7(kEnvDatabase, u"pubs");
  // Claims 90 characters, or 180 bytes, where four characters follow.
  lyingEnv.body[1] = 90;
  Token lyingError = Message7(kTokError, 18456, 14, u"x");
  // Ends in the middle of the text: eight bytes of fixed fields and half of the one character
  // announced.
  lyingError.body.resize(9);
  for (const Token& t : {truncatedAck, lyingEnv, lyingError}) {
    LoginExchange x = Fresh();
    // Rules out the 4.2 attempt, so a damaged error token has to end in a failure instead of a
    // retry.
    x.forced70 = true;
    EXPECT_EQ(LoginStep::kFailed, Feed(x, {t, Done()}));
    EXPECT_EQ(kMsgMalformedReply, x.diagnostics.back().number);
  }
  // A DONE without a login acknowledgement has not logged in.
  LoginExchange y = Fresh();
  EXPECT_EQ(LoginStep::kFailed, Feed(y, {Done()}));
}

// A transport that keeps where the record it was given lies and looks at
// those bytes again once the exchange reads the answer.
class WatchingTransport : public LoginTransport {
 public:
  int Open() override { return 0; }
  int Send(uint8_t, const uint8_t* data, size_t length, const LoginRecordSecrets& secrets) override {
    // Keeps the pointer and not a copy, since the test is about what happens to this very memory.
    // It relies on the exchange keeping the record allocated until the first read.
    sent = data;
    sentLength = length;
    passwordBytes = secrets.count > 0 ? secrets.spans[0].length : 0;
    for (size_t i = 0; i < length; ++i) nonZeroWhenSent += data[i] != 0;
    return 0;
  }
  int ReadToken(uint8_t& token, std::vector<uint8_t>& body) override {
    // Counts on the first read alone, the earliest moment after Send has returned, so a later wipe
    // would be noticed.
    if (reads == 0)
      for (size_t i = 0; i < sentLength; ++i) nonZeroAfterSend += sent[i] != 0;
    const Token answer[] = {LoginAck7(9, 0, 1399), Done()};
    // The answer has two tokens; a third read reports a broken link instead of running past the
    // array.
    if (reads >= 2) return kMsgCommunicationLink;
    token = answer[reads].type;
    body = answer[reads].body;
    ++reads;
    return 0;
  }
  void Close() override {}

  const uint8_t* sent = nullptr;
  size_t sentLength = 0, passwordBytes = 0, nonZeroWhenSent = 0, nonZeroAfterSend = 0;
  int reads = 0;
};

// The record, password and all, is wiped as soon as it has been sent.
TEST(LoginExchange, RecordIsWipedOnceSent) {
  WatchingTransport transport;
  LoginParameters p;
  p.userId = u"sa";
  p.password = u"Tr0ub4dor&3";
  p.appName = u"app";
  LoginExchange x;
  x.attempt = 0;
  // The result is 0 and not 1, as this answer carries no messages to post.
  ASSERT_EQ(0, RunLogin(transport, p, x));
  // Eleven characters of two bytes each.
  EXPECT_EQ(22u, transport.passwordBytes);
  // More non-zero bytes than the password alone could supply, so a full record was sent and the
  // zero count below is not the result of an empty one.
  EXPECT_GT(transport.nonZeroWhenSent, 22u);
  EXPECT_EQ(0u, transport.nonZeroAfterSend);
}

}  // namespace
