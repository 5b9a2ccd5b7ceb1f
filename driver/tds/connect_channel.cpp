#include "driver/tds/connect_channel.h"

#include <unicode/ucnv.h>
#include <poll.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <cstring>

#include "driver/core/codepage_convert.h"
#include "driver/core/keyword_record.h"
#include "driver/core/profile_values.h"
#include "driver/core/attribute_numbers.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/tds/column_metadata.h"
#include "driver/tds/connection_env_change.h"
#include "driver/tds/login_exchange.h"
#include "driver/tds/login_record.h"
#include "driver/tds/reply_tokens.h"
#include "driver/tds/socket_netlib.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/statement_execution.h"
#include "driver/stmt/token_loop.h"
#include "driver/messages/message_numbers.h"
#include "driver/core/driver_process.h"

namespace {

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constexpr int kLoginPacketSize = 4096;
constexpr int kLogin42PacketSize = 512;
// A reply larger than this is not a reply to a connect-time batch.
constexpr size_t kMaxInternalReply = 64u * 1024 * 1024;

std::u16string_view View(const SQLWCHAR* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return {reinterpret_cast<const char16_t*>(text), n};
}

void CopyWide(SQLWCHAR* dst, size_t capacity, const std::u16string& src) {
  size_t n = std::min(src.size(), capacity - 1);
  for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  dst[n] = 0;
}

// Packs a server message into the TDS 7.0 ERROR/INFO layout the diagnostic
// records keep, whatever layout it arrived in.
std::vector<uint8_t> PackServerMessage(const ServerMessage& m) {
  std::vector<uint8_t> b;
  auto u8 = [&](uint8_t v) { b.push_back(v); };
  auto u16 = [&](uint16_t v) { u8(uint8_t(v)); u8(uint8_t(v >> 8)); };
  auto text = [&](const std::u16string& s) { for (char16_t c : s) u16(uint16_t(c)); };
  for (int i = 0; i < 4; ++i) u8(uint8_t(uint32_t(m.number) >> (8 * i)));
  u8(m.state);
  u8(m.severity);
  std::u16string t = m.text.substr(0, 0xFFFF);
  u16(uint16_t(t.size()));
  text(t);
  std::u16string s = m.server.substr(0, 255), p = m.procedure.substr(0, 255);
  u8(uint8_t(s.size()));
  text(s);
  u8(uint8_t(p.size()));
  text(p);
  u16(m.line);
  return b;
}

void PostMessage(ConnectionHandle* connection, void* handle, const ServerMessage& m) {
  std::vector<uint8_t> body = PackServerMessage(m);
  // The record is read in the layout of the connection's TDS version; the
  // packed body is always the TDS 7.0 one.
  const uint32_t saved = connection->capabilityFlags;
  connection->capabilityFlags |= kSrvTds70;
  PostServerMessage(handle, 0, body.data(), int(body.size()), -1, -1, 0);
  connection->capabilityFlags = saved;
}

// Whole reply packets from the transport, handed out byte by byte.
class PacketStream : public TokenByteReader {
 public:
  // deadlineMs: when the connect's time is up (monotonic milliseconds), 0
  // for no limit. One deadline for the whole exchange, not a wait per read.
  PacketStream(NetConnection* net, int64_t deadlineMs, size_t maxPacket)
      : net_(net), deadlineMs_(deadlineMs), maxPacket_(maxPacket) {}

  // 0, 2 (time-out) or a driver message.
  int Take(uint8_t* dst, size_t n) {
    while (payload_.size() - pos_ < n) {
      if (last_) return kMsgMalformedReply;
      uint8_t h[8];
      int rc = ReadExact(h, 8);
      if (rc != 0) return rc;
      const size_t total = (size_t(h[2]) << 8) | h[3];
      // A packet longer than the negotiated size is a damaged header.
      if (total < 8 || total > maxPacket_ || h[0] != 4) return kMsgMalformedReply;
      received_ += total;
      if (received_ > kMaxInternalReply) return kMsgMalformedReply;
      payload_.erase(payload_.begin(), payload_.begin() + long(pos_));
      pos_ = 0;
      const size_t old = payload_.size();
      payload_.resize(old + total - 8);
      if (total > 8 && (rc = ReadExact(payload_.data() + old, total - 8)) != 0) return rc;
      last_ = (h[1] & 1) != 0;
    }
    if (dst != nullptr) std::memcpy(dst, payload_.data() + pos_, n);
    pos_ += n;
    return 0;
  }
  int Read(uint8_t* dst, size_t n) override { return Take(dst, n) == 0 ? 0 : -1; }
  bool AtEnd() const { return last_ && pos_ == payload_.size(); }

  int ReadToken(uint8_t& token, std::vector<uint8_t>& body) {
    int rc = Take(&token, 1);
    if (rc != 0) return rc;
    size_t length = 0;
    if ((token & 0x30) == 0x30) {
      length = size_t(1) << ((token >> 2) & 3);
    } else if ((token & 0x30) != 0x10) {
      uint8_t l[4] = {};
      const size_t width = (token & 0x80) ? 2 : (token & 0x0C) ? 1 : 4;
      if ((rc = Take(l, width)) != 0) return rc;
      length = l[0] | (l[1] << 8) | (size_t(l[2]) << 16) | (size_t(l[3]) << 24);
      if (length > kMaxInternalReply) return kMsgMalformedReply;
    }
    body.resize(length);
    return length == 0 ? 0 : Take(body.data(), length);
  }

 private:
  int ReadExact(uint8_t* p, size_t n) {
    while (n > 0) {
      int64_t err = 0;
      const uint16_t want = uint16_t(std::min<size_t>(n, 0xFFFF));
      int got;
      if (deadlineMs_ > 0) {
        // Wait for the first byte until the deadline, then take what came.
        const int64_t left = std::max<int64_t>(deadlineMs_ - NowMs(), 0);
        pollfd pfd{net_->socket, POLLIN, 0};
        int ready;
        do {
          ready = poll(&pfd, 1, int(std::min<int64_t>(left, INT32_MAX)));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) return 2;
        if (ready < 0) return kMsgCommunicationLink;
        got = ConnectionRead(net_, p, 1, want, 1, &err);
      } else {
        got = ConnectionRead(net_, p, want, want, 0, &err);
      }
      if (got <= 0) return net_->errorCode == kNetTimeoutCode ? 2 : kMsgCommunicationLink;
      p += got;
      n -= size_t(got);
    }
    return 0;
  }

  NetConnection* net_;
  int64_t deadlineMs_;
  size_t maxPacket_;
  std::vector<uint8_t> payload_;
  size_t pos_ = 0;
  size_t received_ = 0;
  bool last_ = false;
};

// Writes one packet whole, waiting in slices until the deadline (0: none).
// 0, kMsgTimeoutExpired, or kMsgCommunicationLink.
int WritePacket(NetConnection* net, std::vector<uint8_t>& packet, int64_t deadlineMs) {
  iovec part{packet.data(), packet.size()};
  for (;;) {
    int waitMs = kWaitInSlices;
    if (deadlineMs > 0) {
      const int64_t left = deadlineMs - NowMs();
      if (left <= 0) return kMsgTimeoutExpired;
      waitMs = int(std::min<int64_t>(left, kReceiveSliceMs));
    }
    int64_t err = 0;
    ConnectionWriteWithin(net, &part, 1, waitMs, &err);
    if (err == 0) return 0;
    if (err != kNetTimeoutCode) return kMsgCommunicationLink;
  }
}

int SendMessage(NetConnection* net, uint8_t type, const uint8_t* data, size_t length,
                int packetSize, int64_t deadlineMs) {
  const size_t chunk = size_t(std::max(packetSize, 512)) - 8;
  uint8_t number = 1;
  std::vector<uint8_t> packet;
  size_t off = 0;
  do {
    const size_t n = std::min(chunk, length - off);
    const bool last = off + n >= length;
    packet.assign({type, uint8_t(last ? 1 : 0), uint8_t((n + 8) >> 8), uint8_t(n + 8), 0, 0,
                   number++, 0});
    packet.insert(packet.end(), data + off, data + off + n);
    if (const int rc = WritePacket(net, packet, deadlineMs); rc != 0) {
      // Wipe what may have held a login record.
      explicit_bzero(packet.data(), packet.capacity());
      return rc;
    }
    off += n;
  } while (off < length);
  explicit_bzero(packet.data(), packet.capacity());
  return 0;
}

void FreeTransport(ConnectionHandle* connection) {
  NetConnection* net = connection->transport;
  if (net == nullptr) return;
  int64_t err = 0;
  if (net->socket != -1) ConnectionClose(net, &err);
  std::free(net);
  connection->transport = nullptr;
  connection->io.wireFlags = 0;
}

class NetLoginTransport : public LoginTransport {
 public:
  // The login time-out bounds the whole connect from here: the opens, the
  // login exchange of every attempt, and the session setup that follows.
  // A named-instance lookup just before it has used part of that time.
  NetLoginTransport(ConnectionHandle* connection, int timeout)
      : connection_(connection), loginTimeout_(timeout), start_(std::chrono::steady_clock::now()) {
    const int64_t spent = std::max<int32_t>(connection->io.lookupSpentMs, 0);
    connection->io.lookupSpentMs = 0;
    start_ -= std::chrono::milliseconds(spent);
    connection->io.connectDeadlineMs = timeout > 0 ? NowMs() - spent + int64_t(timeout) * 1000 : 0;
  }

  int Open() override {
    FreeTransport(connection_);
    auto* net = static_cast<NetConnection*>(std::calloc(1, size_t(ConnectionObjectSize())));
    if (net == nullptr) return kMsgOutOfMemory;
    net->socket = -1;
    net->owner = connection_;
    // Tried once a second until more seconds than the login time-out have
    // passed since the connect began; without a time-out, until it opens.
    const auto start = start_;
    int64_t spent = 0;
    for (;;) {
      int64_t err = 0;
      // The handshake itself waits no longer than the time-out has left,
      // but a last try still gets a second so that a refusal is told as one.
      if (loginTimeout_ > 0) {
        const int64_t usedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        net->openTimeoutMs = int32_t(std::max<int64_t>(1000, int64_t(loginTimeout_) * 1000 - usedMs));
      }
      if (ConnectionOpenW(net, connection_->address, &err) != 0) break;
      openFailure_.assign(reinterpret_cast<const char16_t*>(net->wideErrorText));
      openError_ = net->errorCode;
      spent = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
      if (loginTimeout_ > 0 && spent + 1 > loginTimeout_) {
        std::free(net);
        return kMsgCannotOpen;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    openFailure_.clear();
    openedMs_ = NowMs();
    connection_->transport = net;
    return 0;
  }

  int Send(uint8_t type, const uint8_t* data, size_t length, const LoginRecordSecrets&) override {
    if (connection_->transport == nullptr) return kMsgCommunicationLink;
    stream_.reset();
    return SendMessage(connection_->transport, type, data, length,
                       type == kPacketLogin42 ? kLogin42PacketSize : kLoginPacketSize, Deadline());
  }

  int ReadToken(uint8_t& token, std::vector<uint8_t>& body) override {
    if (connection_->transport == nullptr) return kMsgCommunicationLink;
    if (!stream_) stream_ = std::make_unique<PacketStream>(connection_->transport, Deadline(), kMaxPacketSize);
    return stream_->ReadToken(token, body);
  }

  void Close() override {
    stream_.reset();
    FreeTransport(connection_);
  }

  // The net-library's text of the last failed open (address and reason).
  const std::u16string& openFailure() const { return openFailure_; }
  int openError() const { return openError_; }

 private:
  // When the connect's time is up; a second at least after the open, so
  // that a login time-out used up by the open still lets the login answer.
  int64_t Deadline() const {
    const int64_t deadline = connection_->io.connectDeadlineMs.load();
    return deadline == 0 ? 0 : std::max(deadline, openedMs_ + 1000);
  }

  ConnectionHandle* connection_;
  int loginTimeout_;
  std::chrono::steady_clock::time_point start_;
  int64_t openedMs_ = 0;
  std::unique_ptr<PacketStream> stream_;
  std::u16string openFailure_;
  int openError_ = 0;
};

int ReadLE(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return int(v);
}

bool IsWideType(uint8_t t) { return t == kTdsNVarChar || t == kTdsNChar || t == kTdsNText; }
// The data source's "TDS" value: which login goes first ("7.0" unless the
// section says otherwise; without a data source the default holds).
std::u16string DataSourceTdsSetting(ConnectionHandle* connection) {
  std::u16string_view section(reinterpret_cast<const char16_t*>(connection->dataSourceName));
  if (section.size() > 32) section = section.substr(0, 32);
  if (section.empty()) return u"7.0";
  ProfileValue value = ReadProfileValue(section, u"TDS", ".odbc.ini");
  if (value.found && value.valueNotUtf8 && !value.text.empty()) connection->profileNotUtf8 |= kProfileNotUtf8TdsVersion;
  if (value.found && value.sectionNotUtf8) connection->profileNotUtf8 |= uint64_t(1) << kKwDsn;
  std::u16string out = value.text;
  while (!out.empty() && (out.back() == u' ' || out.back() == u'\t')) out.pop_back();
  while (!out.empty() && (out.front() == u' ' || out.front() == u'\t')) out.erase(0, 1);
  return out.empty() ? u"7.0" : out;
}

// A text attribute's value (the UTF-16 copy its slot points to); empty when
// unset.
std::u16string_view TextAttribute(const ConnectionHandle* connection, int32_t attribute) {
  const int64_t held = GetConnectionAttributeSlot(connection, attribute);
  return held != 0 ? View(reinterpret_cast<const SQLWCHAR*>(held)) : std::u16string_view();
}

// The remote passwords of attribute 1201 as the TDS 4.2 login record
// carries them: per string (server, password, ...) a length byte and its
// 8-bit text, behind a first byte that holds the length of the rest. The
// attribute's block holds a count byte, then per string a length byte and
// its UTF-16 text. False when unset, or when a character has no 8-bit form
// (out is then left wiped).
bool RemotePasswordField(const ConnectionHandle* connection, uint8_t (&out)[256]) {
  const int64_t held = GetConnectionAttributeSlot(connection, kAttrRemotePasswords);
  if (held == 0) return false;
  const uint8_t* block = reinterpret_cast<const uint8_t*>(held);
  size_t at = 1, used = 0;
  for (int i = 0; i < block[0]; ++i) {
    const size_t length = block[at];
    if (at + 1 + 2 * length > size_t(kRemotePasswordBlock) || used + 1 + length > 255) break;
    out[1 + used++] = uint8_t(length);
    for (size_t k = 0; k < length; ++k) {
      const uint16_t ch = uint16_t(block[at + 1 + 2 * k] | (block[at + 2 + 2 * k] << 8));
      if (ch > 0xFF) {
        std::memset(out, 0, sizeof out);
        return false;
      }
      out[1 + used++] = uint8_t(ch);
    }
    at += 1 + 2 * length;
  }
  out[0] = uint8_t(used);
  return true;
}

}  // namespace

int FixedTdsLength(uint8_t t) {
  switch (t) {
    case kTdsInt1: case kTdsBit: return 1;
    case kTdsInt2: return 2;
    case kTdsInt4: case kTdsDateTim4: case kTdsFlt4: case kTdsMoney4: return 4;
    case kTdsMoney: case kTdsDateTime: case kTdsFlt8: case kTdsInt8: return 8;
    default: return 0;
  }
}

int TdsLogin(ConnectionHandle* connection, int loginTimeout) {
  NetLoginTransport transport(connection, loginTimeout);
  LoginParameters p;
  p.server = View(connection->server);
  p.serverIdentity = View(connection->address);
  p.userId = View(connection->loginId);
  p.password = View(connection->password);
  p.appName = View(connection->applicationName);
  p.workstation = View(connection->workstationId);
  p.language = View(connection->currentLanguage);
  p.database = View(connection->currentDatabase);
  p.attachDbFile = View(connection->attachFileName);
  const int64_t packetAttr = GetConnectionAttributeSlot(connection, SQL_ATTR_PACKET_SIZE);
  p.requestedPacketSize = uint32_t(packetAttr > 0 ? packetAttr : 0);
  p.integratedLogin = GetConnectionAttributeSlot(connection, kAttrIntegratedLogin) != 0;
  p.dumpLoad = GetConnectionAttributeSlot(connection, kAttrSerialiseCalls) != 0;
  p.replicationServer = TextAttribute(connection, kAttrReplicationServer);
  p.remoteUserServer = TextAttribute(connection, kAttrRemoteUserServer);
  if (const int64_t id = GetConnectionAttributeSlot(connection, kAttrClientId); id != 0) {
    std::memcpy(p.clientId, reinterpret_cast<const void*>(id), kClientIdBytes);
    p.hasClientId = true;
  }
  uint8_t remotePasswords[256] = {};
  if (RemotePasswordField(connection, remotePasswords)) p.remotePassword = remotePasswords;
  p.processId = uint32_t(::getpid());
  p.timeZoneMinutes = ClientTimeZoneMinutes();

  const std::u16string tdsSetting = DataSourceTdsSetting(connection);
  VersionChoice choice =
      ChooseLoginVersion(p.integratedLogin, View(connection->network), tdsSetting,
                         AppCompatibleMode() ? u"on" : u"off", p.userId.size(), p.password.size());
  LoginExchange x;
  x.attempt = choice.attempt;
  x.forced70 = choice.forced70;
  x.appCompatible = choice.appCompatible;
  x.tdsSettingIs70 = tdsSetting == u"7.0";
  x.reportDateTimeType = connection->reportDateTimeType != 0;
  x.requestedPacketSize = p.requestedPacketSize;
  x.text = MakeTokenDecodeContext(connection);

  int rc = RunLogin(transport, p, x);
  // The remote passwords are not left behind in freed stack memory.
  volatile uint8_t* wipe = remotePasswords;
  for (size_t i = 0; i < sizeof remotePasswords; ++i) wipe[i] = 0;
  if (rc == -1 && !transport.openFailure().empty()) {
    // Why the open failed, ahead of the driver's own message.
    const std::u16string t = u"[ruzadedozuz27]" + transport.openFailure();
    PostDiagText(connection, reinterpret_cast<const SQLWCHAR*>(t.c_str()),
                 reinterpret_cast<const SQLWCHAR*>(u"01000"), -1, -1, transport.openError(), 1);
  }
  for (const LoginDiagnostic& d : x.diagnostics) {
    switch (d.kind) {
      case LoginDiagnostic::kServer: PostMessage(connection, connection, d.server); break;
      case LoginDiagnostic::kDriver: PostDiagMessage(connection, d.number); break;
      case LoginDiagnostic::kText: {
        std::u16string t = d.text;
        PostDiagText(connection, reinterpret_cast<const SQLWCHAR*>(t.c_str()),
                     reinterpret_cast<const SQLWCHAR*>(u"01000"), -1, -1, 0, 1);
        break;
      }
    }
  }
  CountDroppedServerMessages(connection, x.messagesDropped);
  if (rc == -1) {
    FreeTransport(connection);
    connection->io.connectDeadlineMs = 0;
    return -1;
  }
  // Servers with the newer date/time types get a second internal
  // statement: it describes timestamp parameters and date/time columns
  // while the first one may be busy.
  if (x.needSecondStatement && connection->secondInternalStatement == nullptr) {
    connection->secondInternalStatement = AllocStatementRecord(connection);
    if (connection->secondInternalStatement == nullptr) {
      PostDiagMessage(connection, kMsgOutOfMemory);
      FreeTransport(connection);
      connection->io.connectDeadlineMs = 0;
      return -1;
    }
  }
  connection->serverVersion[0] = x.major;
  connection->serverVersion[1] = x.minor;
  connection->serverVersion[2] = uint8_t(x.build);
  connection->serverVersion[3] = uint8_t(x.build >> 8);
  // The connection starts with every optional capability; an older server
  // takes some away.
  connection->capabilityFlags =
      (connection->capabilityFlags & ~x.capabilitiesCleared) | x.capabilities;
  if (x.quotedIdentifiersOff) {
    const int slot = ConnectionAttributeSlot(kAttrQuotedIdentifiers);
    if (slot >= 0 && slot < kConnAttrSlotCount) connection->attributes[slot] = 0;
  }
  if (x.versionByte == kLoginVersion70) connection->capabilityFlags |= kSrvTds70;
  connection->io.tdsVersion = x.versionByte >= kLoginVersion70 ? kTdsVersion70 : kTdsVersion42;
  connection->io.wireFlags |= kWireLoggedIn;
  connection->packetSize = x.packetSize > 0 ? x.packetSize
                                            : (x.versionByte >= kLoginVersion70 ? kLoginPacketSize
                                                                                : kLogin42PacketSize);
  if (!x.dbmsName.empty()) CopyWide(connection->dbmsName, 257, x.dbmsName);
  if (!x.serverName.empty()) CopyWide(connection->serverName, 130, x.serverName);
  if (x.databaseChanged) CopyWide(connection->currentDatabase, 129, x.database);
  // A new session: its database's user types are read when first needed.
  connection->flags |= kConnReloadUserTypes;
  if (x.languageChanged) CopyWide(connection->currentLanguage, 129, x.language);
  return rc;
}

int CloseNetConnection(ConnectionHandle* connection) {
  NetConnection* net = connection->transport;
  if (net == nullptr) return 0;
  int64_t err = 0;
  int closed = net->socket == -1 ? 1 : ConnectionClose(net, &err);
  std::free(net);
  connection->transport = nullptr;
  connection->io.wireFlags = 0;
  if (closed == 0) {
    PostDiagMessage(connection, kMsgCloseFailed);
    return -1;
  }
  return 0;
}

int RunInternalBatch(ConnectionHandle* connection, void* diagTarget, const std::u16string& text,
                     int timeoutSeconds, InternalReply& reply) {
  reply = InternalReply{};
  StatementHandle* stmt = connection->internalStatement;
  if (stmt == nullptr) {
    PostDiagMessage(diagTarget, kMsgOutOfMemory);
    return -1;
  }
  if (connection->transport == nullptr) {
    PostDiagMessage(diagTarget, kMsgCommunicationLink);
    return -1;
  }
  if (text.size() > size_t(INT32_MAX / 2 - 64)) {
    PostDiagMessage(diagTarget, kMsgMalformedReply);
    return -1;
  }
  // The internal statement is held from its request to the end of the reply.
  SectionLock held(&stmt->mainLock);
  stmt->resultState = kResultNone;
  int worst = SendLanguageBatch(stmt, reinterpret_cast<const SQLWCHAR*>(text.data()),
                                int32_t(text.size()), timeoutSeconds);
  for (;;) {
    if (stmt->resultState == kResultSet) {
      const std::vector<ColumnInfo>* columns = StatementResultColumns(stmt);
      InternalResultSet set;
      if (columns != nullptr) set.columns = *columns;
      for (;;) {
        const int rc = ProcessTokens(stmt, kLoopFetch, timeoutSeconds);
        CurrentRow* row = StatementCurrentRow(stmt);
        if (rc == -1 || rc == 1) worst = CombineResults(worst, rc);
        if (row == nullptr) break;
        // The row's values point into the read buffer: copied out here.
        std::vector<InternalValue> values;
        values.reserve(row->values.size());
        for (const RowValue& v : row->values)
          values.push_back(v ? InternalValue(std::vector<uint8_t>(v->begin(), v->end())) : std::nullopt);
        set.rows.push_back(std::move(values));
      }
      reply.results.push_back(std::move(set));
    }
    if (!ReplyOutstanding(stmt)) break;
    const int rc = ProcessTokens(stmt, kLoopNextResult, timeoutSeconds);
    worst = CombineResults(worst, rc);
  }
  if (ReplyErrorSeen(stmt)) reply.errorSeen = true;
  // What was not read (a broken link) cannot be followed any more.
  if (ReplyOutstanding(stmt) || connection->io.connectionDead) {
    AbandonRequest(stmt);
    FreeTransport(connection);
    worst = -1;
  }
  stmt->resultState = kResultNone;
  held.Release();
  if (diagTarget != stmt) MoveDiagRecords(diagTarget, stmt);
  if (worst == -1 || reply.errorSeen) {
    reply.errorSeen = true;
    return -1;
  }
  reply.messagesPosted = worst == 1;
  return worst;
}

std::optional<std::u16string> InternalValueText(ConnectionHandle* connection,
                                                const ColumnInfo& column,
                                                const InternalValue& value) {
  if (!value) return std::nullopt;
  const std::vector<uint8_t>& v = *value;
  const uint8_t t = column.tdsType;
  std::u16string out;
  if (t == kTdsIntN || t == kTdsInt1 || t == kTdsInt2 || t == kTdsInt4 || t == kTdsInt8 ||
      t == kTdsBit || t == kTdsBitN) {
    int64_t n = 0;
    if (v.size() == 1) n = v[0];
    else if (v.size() == 2) n = int16_t(ReadLE(v.data(), 2));
    else if (v.size() == 4) n = int32_t(ReadLE(v.data(), 4));
    else if (v.size() == 8) n = int64_t(uint32_t(ReadLE(v.data(), 4))) | (int64_t(ReadLE(v.data() + 4, 4)) << 32);
    std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
  }
  if (IsWideType(t)) {
    for (size_t i = 0; i + 1 < v.size(); i += 2) out.push_back(char16_t(v[i] | (v[i + 1] << 8)));
    return out;
  }
  if (connection != nullptr && connection->serverConverter != nullptr && !v.empty()) {
    UErrorCode e = U_ZERO_ERROR;
    std::u16string buf(v.size() * 2 + 2, u'\0');
    int32_t n = ucnv_toUChars(connection->serverConverter, reinterpret_cast<UChar*>(buf.data()),
                              int32_t(buf.size()), reinterpret_cast<const char*>(v.data()),
                              int32_t(v.size()), &e);
    MatchServerTableToUnicode(connection->serverConverter, reinterpret_cast<const char*>(v.data()),
                              int64_t(v.size()), reinterpret_cast<UChar*>(buf.data()), n);
    if (U_SUCCESS(e)) return buf.substr(0, size_t(n));
  }
  for (uint8_t b : v) out.push_back(char16_t(b));
  return out;
}

std::optional<std::string> InternalValueNarrow(const ColumnInfo& column, const InternalValue& value) {
  if (!value) return std::nullopt;
  const std::vector<uint8_t>& v = *value;
  std::string out;
  if (IsWideType(column.tdsType)) {
    for (size_t i = 0; i + 1 < v.size(); i += 2) out.push_back(v[i + 1] == 0 ? char(v[i]) : '?');
    return out;
  }
  if (FixedTdsLength(column.tdsType) > 0 || column.tdsType == kTdsIntN) {
    std::optional<std::u16string> w = InternalValueText(nullptr, column, value);
    return std::string(w->begin(), w->end());
  }
  return std::string(v.begin(), v.end());
}
