// The server's answer to a login record, token by token: what it reports
// about itself, the messages to post, and whether the login succeeded,
// failed, or must be tried again with the other login record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/tds/column_metadata.h"
#include "driver/tds/login_record.h"
#include "driver/tds/reply_tokens.h"
#include "driver/messages/message_numbers.h"

// The refusal of a SQL Server 7.0 build too old to serve this driver.
inline constexpr int kMinimumServer70Build = 491;
inline constexpr const char16_t* kServerTooOldText =
    u"This driver requires SQL Server 7.0 build %d or later";

// Most server messages (and environment changes) one login keeps: a server
// may send any number, and each costs memory until the login ends. The
// messages past it are counted in messagesDropped. One less than the
// connection's diagnostic list holds: its last record tells of the dropped
// ones, so every message the login keeps reaches the application.
inline constexpr size_t kLoginRecordLimit = 999;

// One diagnostic the login wants posted on the connection.
struct LoginDiagnostic {
  enum Kind { kServer, kDriver, kText } kind = kDriver;
  ServerMessage server;   // kServer
  std::vector<uint8_t> token;  // kServer: the token body as received
  int number = 0;         // kDriver
  std::u16string text;    // kText (SQLSTATE 01000), already filled in
};

// What one login attempt learns and decides.
struct LoginExchange {
  // Set by the caller before the attempt.
  int attempt = 0;                // 0: TDS 7.0, 1: TDS 4.2
  bool forced70 = false;
  bool tdsSettingIs70 = true;     // the data source's "TDS" value is "7.0"
  bool appCompatible = false;
  bool redoneWith70 = false;      // a 4.2 login was already redone with 7.0
  bool reportDateTimeType = false;
  uint32_t requestedPacketSize = 0;  // connection attribute 112 (updated)
  TokenDecodeContext text;        // server-text conversion (capabilities ignored)

  // Learnt from the answer.
  uint8_t versionByte = 0;        // 0x70 or 0x42 while sending; the server's after LOGINACK
  int packetSize = 0;             // negotiated packet size
  uint8_t major = 0, minor = 0;
  uint16_t build = 0;
  uint32_t capabilities = 0;
  uint32_t capabilitiesCleared = 0;  // bits the server's age takes away
  bool loginAckSeen = false;
  bool quotedIdentifiersOff = false;   // a server before 6.0
  bool needSecondStatement = false;    // the date/time resolver's statement
  std::u16string dbmsName;
  std::u16string serverName;           // from message 5701
  bool databaseChanged = false;
  std::u16string database;
  bool languageChanged = false;
  std::u16string language;
  bool charsetChanged = false;
  CharsetChange charset;
  std::vector<EnvChangeEntry> envChanges;  // every entry, in order, for the connection
  bool messagesPosted = false;
  std::vector<LoginDiagnostic> diagnostics;
  uint32_t messagesDropped = 0;   // server messages past kLoginRecordLimit

  // Resets what one attempt learns and sets the attempt's version and
  // packet size.
  void BeginAttempt(int attemptNumber);
};

enum class LoginStep {
  kContinue,     // read the next token
  kLoggedIn,     // the final DONE: logged in (messagesPosted says 0 or 1)
  kNextAttempt,  // drain, close, and log in again with attempt = the new value
  kFailed,       // the login failed; diagnostics say why
};

// Feeds one token (its byte and body) to the exchange.
LoginStep ProcessLoginToken(LoginExchange& x, uint8_t token, const uint8_t* data, size_t length);

// Capability bits for a server version; appCompatible keeps a modern server
// on the TDS 4.2 feature set.
uint32_t ServerCapabilities(uint8_t major, uint8_t minor, bool appCompatible);

// The transport a login runs over.
class LoginTransport {
 public:
  virtual ~LoginTransport() = default;
  // Opens a new transport to the server (retrying within the login
  // time-out): 0, or the driver message to post.
  virtual int Open() = 0;
  // Sends one complete message of the given packet type. secrets marks the
  // bytes a trace must not show. 0, or the driver message to post.
  virtual int Send(uint8_t packetType, const uint8_t* data, size_t length,
                   const LoginRecordSecrets& secrets) = 0;
  // Reads the next token of the reply into token and body: 0, 2 when the
  // server did not answer in time, or the driver message to post.
  virtual int ReadToken(uint8_t& token, std::vector<uint8_t>& body) = 0;
  // Drains what is left of the reply and closes the transport.
  virtual void Close() = 0;
};

// Packet types of the two login records.
inline constexpr uint8_t kPacketLogin7 = 16;
inline constexpr uint8_t kPacketLogin42 = 2;

// Logs in: x.attempt, forced70, tdsSettingIs70, appCompatible,
// reportDateTimeType and requestedPacketSize are set by the caller (see
// ChooseLoginVersion). Returns 0 (logged in), 1 (logged in, messages in
// x.diagnostics) or -1 (failed, the transport closed; x.diagnostics say
// why). The transport stays open after a successful login.
int RunLogin(LoginTransport& transport, const LoginParameters& parameters, LoginExchange& x);
