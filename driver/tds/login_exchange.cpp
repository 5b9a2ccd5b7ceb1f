// The login answer, token by token.
#include "driver/tds/login_exchange.h"

#include <cstring>
#include <string>

#include "driver/tds/login_record.h"

namespace {

constexpr size_t kDbmsNameMax = 256;
constexpr size_t kServerNameMax = 129;
constexpr size_t kDatabaseNameMax = 129;

// Appends even when the list is at kLoginRecordLimit; that limit is applied to server messages in
// Message.
void PostDriver(LoginExchange& x, int message) {
  LoginDiagnostic d;
  d.kind = LoginDiagnostic::kDriver;
  d.number = message;
  x.diagnostics.push_back(std::move(d));
}

LoginStep Fail(LoginExchange& x, int message) {
  PostDriver(x, message);
  return LoginStep::kFailed;
}

// A token the login did not expect: the other login record is tried once.
LoginStep Unexpected(LoginExchange& x) {
  // RunLogin reads the attempt number again at the top of its loop, so raising it here selects the
  // 4.2 record.
  if (x.attempt < 1) {
    x.attempt += 1;
    return LoginStep::kNextAttempt;
  }
  return Fail(x, kMsgUnexpectedToken);
}

// Replaces the first %d and no other: "build %d or later" with 491 becomes "build 491 or later". A
// text without the marker comes back unchanged.
std::u16string Fill(std::u16string text, int value) {
  const size_t at = text.find(u"%d");
  if (at != std::u16string::npos) {
    const std::string digits = std::to_string(value);
    text.replace(at, 2, std::u16string(digits.begin(), digits.end()));
  }
  return text;
}

uint32_t ReadBigEndian32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

LoginStep EnvChange(LoginExchange& x, const uint8_t* data, size_t length) {
  std::vector<EnvChangeEntry> entries;
  // Until LOGINACK arrives this is the version of the record that was sent; afterwards it is the
  // one the server named.
  const bool unicode = x.versionByte >= kLoginVersion70;
  if (ParseEnvChange(x.text, unicode, data, length, entries) != 0)
    return Fail(x, kMsgMalformedReply);
  for (const EnvChangeEntry& e : entries) {
    // Past the limit an entry still takes effect on the exchange below, but it is not kept for the
    // connection.
    if (x.envChanges.size() < kLoginRecordLimit) x.envChanges.push_back(e);
    switch (e.type) {
      case kEnvDatabase:
        x.database = e.newValue.substr(0, kDatabaseNameMax);
        x.databaseChanged = true;
        break;
      case kEnvLanguage:
        x.language = e.newValue.substr(0, kDatabaseNameMax);
        x.languageChanged = true;
        break;
      case kEnvCharset:
        if (!unicode) break;
        x.charset = DescribeCharset(e.newValue);
        x.charsetChanged = true;
        // LoginAckToken also adds its bits with OR, so this bit survives whichever of the two
        // tokens comes first.
        if (e.oldFirstByteIsOne) x.capabilities |= kSrvCaseSensitiveSort;
        break;
      case kEnvPacketSize: {
        const int size = PacketSizeFromEnvChange(e);
        if (size < 0) {
          // The refusal replaces all earlier messages, and the dropped count goes with them
          // because it described that list.
          x.diagnostics.clear();
          x.messagesDropped = 0;
          return Fail(x, kMsgServerRefused);
        }
        x.packetSize = size;
        if (x.requestedPacketSize != 0 && x.requestedPacketSize != static_cast<uint32_t>(size)) {
          PostDriver(x, kMsgSessionSettingChanged);
          x.messagesPosted = true;
        }
        // Taking over the server's size keeps Done from posting a second message about the same
        // difference.
        x.requestedPacketSize = static_cast<uint32_t>(size);
        break;
      }
      default:
        break;
    }
  }
  return LoginStep::kContinue;
}

LoginStep Message(LoginExchange& x, uint8_t token, const uint8_t* data, size_t length) {
  // An empty message, or number 4002 (bytes 00 00 0F A2) in answer to the first LOGIN7, leads to
  // the 4.2 record. The length test protects the four-byte read. With forced70 there is no other
  // record to try, so the token is parsed like any other.
  if (!x.forced70 &&
      (length == 0 || (x.tdsSettingIs70 && x.attempt == 0 && length >= 4 &&
                       ReadBigEndian32(data) == 4002)))
    return Unexpected(x);
  // A server that does not speak TDS 7.0 answers LOGIN7 in the old layout.
  const bool unicode = x.versionByte >= kLoginVersion70 && ValidateLoginErrorLayout(data, length);
  ServerMessage m;
  if (ParseServerMessage(x.text, unicode, data, length, m) != 0) return Fail(x, kMsgMalformedReply);
  if (token == kTokInfo && m.number == 5701) x.serverName = m.server.substr(0, kServerNameMax);
  // Severity decides and not the token type: 11 and above ends the login, 10 and below is
  // informational.
  const bool fatal = m.severity > 10;
  bool keep = x.diagnostics.size() < kLoginRecordLimit;
  if (!keep) {
    // Counted once either way: for this message when it is left out, or for the one it displaces
    // when it is fatal.
    ++x.messagesDropped;
    if (fatal) {
      // The error that ends the login says why it failed: it takes the
      // place of the latest informational server message.
      auto at = x.diagnostics.end() - 1;
      for (auto i = x.diagnostics.end(); i != x.diagnostics.begin();) {
        --i;
        if (i->kind == LoginDiagnostic::kServer && i->server.severity <= 10) {
          at = i;
          break;
        }
      }
      // Without an informational server message in the list, the last record gives way. The list
      // is full here, so there is a last record.
      x.diagnostics.erase(at);
      keep = true;
    }
  }
  if (keep) {
    LoginDiagnostic d;
    d.kind = LoginDiagnostic::kServer;
    d.server = std::move(m);
    d.token.assign(data, data + length);
    x.diagnostics.push_back(std::move(d));
  }
  if (fatal) return LoginStep::kFailed;
  x.messagesPosted = true;
  return LoginStep::kContinue;
}

LoginStep LoginAckToken(LoginExchange& x, const uint8_t* data, size_t length) {
  LoginAck ack;
  if (ParseLoginAck(x.text, data, length, ack) != 0) return Fail(x, kMsgMalformedReply);
  // Tokens after this one are decoded by the server's version, since EnvChange and Message read
  // this byte.
  x.versionByte = ack.versionByte;
  x.major = ack.major;
  x.minor = ack.minor;
  x.build = ack.build;
  // Build 490 of version 7.0 is refused and 491 is accepted.
  if (ack.versionByte == kLoginVersion70 && ack.major == 7 && ack.minor == 0 &&
      ack.build < kMinimumServer70Build) {
    LoginDiagnostic d;
    d.kind = LoginDiagnostic::kText;
    d.text = Fill(kServerTooOldText, kMinimumServer70Build);
    x.diagnostics.push_back(std::move(d));
    return LoginStep::kFailed;
  }
  x.capabilities |= ServerCapabilities(ack.major, ack.minor, x.appCompatible);
  if (ack.major > 9 && x.reportDateTimeType) x.needSecondStatement = true;

  // A modern server answered the TDS 4.2 record: log in again with LOGIN7,
  // once.
  if (!x.appCompatible && x.attempt == 1 && (x.capabilities & kSrvTds70) != 0 &&
      !x.redoneWith70) {
    // The 4.2 attempt's messages are discarded, so the application sees those of the LOGIN7
    // attempt.
    x.diagnostics.clear();
    x.messagesDropped = 0;
    x.messagesPosted = false;
    // BeginAttempt leaves this flag alone. Without it, a server that rejects LOGIN7 but
    // acknowledges 4.2 could send the login back and forth without end.
    x.redoneWith70 = true;
    x.attempt = 0;
    return LoginStep::kNextAttempt;
  }

  if ((x.capabilities & kSrvModernMask) != 0) {
    if ((x.capabilities & (kSrvServer65 | kSrvTds70)) != 0) {
      x.dbmsName = ack.programName.substr(0, kDbmsNameMax);
      if ((x.capabilities & kSrvTds70) != 0) x.capabilitiesCleared |= 0x40u;
    } else {
      // Bits to take away are gathered apart from capabilities, which is not reduced here.
      x.capabilitiesCleared |= 0x0200u | 0x2000u;
      x.dbmsName = u"Microsoft SQL Server";
    }
  } else {
    x.capabilities |= 0x0002 | 0x0004;
    x.capabilitiesCleared |=
        0x0008u | 0x0010u | 0x0020u | 0x0080u | 0x0100u | 0x0200u | 0x0400u | 0x2000u;
    x.quotedIdentifiersOff = true;
    x.dbmsName.clear();
  }
  // Set last, so a refused or repeated login does not count as acknowledged when Done looks.
  x.loginAckSeen = true;
  return LoginStep::kContinue;
}

LoginStep Done(LoginExchange& x) {
  // A reply that ends without acknowledging the login has not logged in.
  if (!x.loginAckSeen) {
    // Looks for a record that explains the failure. If the list holds nothing but informational
    // server messages, kMsgMalformedReply is added so that the application gets an error.
    bool anyError = false;
    for (const LoginDiagnostic& d : x.diagnostics)
      anyError |= d.kind != LoginDiagnostic::kServer || d.server.severity > 10;
    if (!anyError) PostDriver(x, kMsgMalformedReply);
    return LoginStep::kFailed;
  }
  // A difference left at this point means the server never reported a size. If 4096 was asked for
  // in a LOGIN7 attempt, packetSize still has its initial 8192, so the refusal is posted and the
  // request becomes 8192.
  if (x.requestedPacketSize != 0 && x.requestedPacketSize != static_cast<uint32_t>(x.packetSize)) {
    PostDriver(x, kMsgPacketSizeRefused);
    x.messagesPosted = true;
    x.requestedPacketSize = (x.capabilities & kSrvTds70) ? 8192 : 512;
  }
  return LoginStep::kLoggedIn;
}

}  // namespace

// messagesPosted and diagnostics are left as they are, so messages from an abandoned LOGIN7
// attempt are still reported after a 4.2 login.
void LoginExchange::BeginAttempt(int attemptNumber) {
  attempt = attemptNumber;
  versionByte = attempt == 0 ? kLoginVersion70 : kLoginVersion42;
  packetSize = attempt == 0 ? 8192 : 512;
  major = minor = 0;
  build = 0;
  capabilities = 0;
  capabilitiesCleared = 0;
  loginAckSeen = false;
  quotedIdentifiersOff = false;
  needSecondStatement = false;
  dbmsName.clear();
  serverName.clear();
  databaseChanged = languageChanged = charsetChanged = false;
  database.clear();
  language.clear();
  charset = CharsetChange{};
  envChanges.clear();
}

uint32_t ServerCapabilities(uint8_t major, uint8_t minor, bool appCompatible) {
  if (major > 6 && !appCompatible) return 0x10800;
  if (major > 6 || (major == 6 && minor > 49)) return 0x8000;
  if (major > 5) return 0x4000;
  return 0;
}

LoginStep ProcessLoginToken(LoginExchange& x, uint8_t token, const uint8_t* data,
                            size_t length) {
  switch (token) {
    case kTokEnvChange:
      return EnvChange(x, data, length);
    case kTokInfo:
    case kTokError:
      return Message(x, token, data, length);
    case kTokLoginAck:
      return LoginAckToken(x, data, length);
    case kTokDone:
      return Done(x);
    default:
      return Unexpected(x);
  }
}

// Each pass uses a new transport. Once it is open, every exit except a successful login closes it.
int RunLogin(LoginTransport& transport, const LoginParameters& parameters, LoginExchange& x) {
  SecureBytes record;
  std::vector<uint8_t> body;
  while (true) {
    x.BeginAttempt(x.attempt);
    int rc = transport.Open();
    if (rc != 0) {
      PostDriver(x, rc);
      return -1;
    }
    LoginRecordSecrets secrets;
    if (BuildLoginRecord(parameters, x.versionByte, record, &secrets) != 0) {
      transport.Close();
      PostDriver(x, kMsgLoginTextNotCarried);
      return -1;
    }
    rc = transport.Send(x.attempt == 0 ? kPacketLogin7 : kPacketLogin42, record.data(),
                        record.size(), secrets);
    // The record carries the password (scrambled only): gone once sent.
    explicit_bzero(record.data(), record.size());
    record.clear();
    // Tested after the wipe, so a failed send leaves no password in the buffer either.
    if (rc != 0) {
      transport.Close();
      PostDriver(x, rc);
      return -1;
    }
    LoginStep step = LoginStep::kContinue;
    while (step == LoginStep::kContinue) {
      uint8_t token = 0;
      rc = transport.ReadToken(token, body);
      if (rc != 0) {
        transport.Close();
        // ReadToken returns 2 for a timeout, which is not a message number and has to be
        // translated.
        PostDriver(x, rc == 2 ? kMsgTimeoutExpired : rc);
        return -1;
      }
      step = ProcessLoginToken(x, token, body.data(), body.size());
    }
    if (step == LoginStep::kLoggedIn) return x.messagesPosted ? 1 : 0;
    // Close also drains the unread reply. A failed login then returns, while kNextAttempt goes
    // round the loop with the attempt number its handler set.
    transport.Close();
    if (step == LoginStep::kFailed) return -1;
  }
}
