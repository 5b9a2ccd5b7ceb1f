// The packet layer against the TDS emulator on loopback: a login, a batch
// longer than a packet, replies cut into 512-byte packets, and an attention
// that interrupts a running request.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/core/handles.h"
#include "driver/tds/login_record.h"
#include "driver/tds/packet_io.h"
#include "driver/tds/socket_netlib.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/connection_records.h"
#include "emulator_session.h"

namespace {

// Runs the request and reply functions against a live emulator instead of a scripted peer. SetUp
// opens a transport to the emulator and attaches it to a connection with one statement. Each test
// then calls Login, sends text with Batch and consumes the answer with ReadToDone or DrainReply. A
// reply has to be read to its end before the next request, because the statement holds the
// connection's wire until then.
class PacketLayerEmulator : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(AllocEnvironment(&env_), 0);
    ASSERT_EQ(AllocConnection(env_, &conn_), 0);
    ASSERT_EQ(AllocStatement(conn_, &stmt_), 0);
    net_ = static_cast<NetConnection*>(calloc(1, ConnectionObjectSize()));
    // calloc leaves the descriptor at 0, which is a valid one, so -1 marks the transport as not
    // yet open.
    net_->socket = -1;
    net_->owner = conn_;
    int64_t err = 0;
    ASSERT_EQ(ConnectionOpen(net_, emu_.Address().c_str(), &err), 1) << err;
    conn_->transport = net_;
    BindNetLibrary(conn_);
    conn_->io.tdsVersion = kTdsVersion70;
    ASSERT_EQ(SetPacketSize(conn_, 4096), 0);
  }
  void TearDown() override {
    int64_t err = 0;
    ConnectionClose(net_, &err);
    // Detached before the free, so the connection is not torn down with a dangling transport
    // pointer.
    conn_->transport = nullptr;
    free(net_);
    ReleaseConnectionChildren(conn_);
    FreeConnection(conn_);
    FreeEnvironment(env_);
  }

  // Reads tokens up to the final DONE; returns the last DONE status or -1.
  int ReadToDone(std::vector<uint8_t>* tokens = nullptr) {
    for (;;) {
      // Marks the start of a new token. With the old counts left in place, getbytes would take the
      // call for a repeat of an interrupted read and skip bytes.
      conn_->io.tokenConsumed = conn_->io.tokenDelivered = 0;
      uint8_t token = 0;
      int32_t got = 0;
      if (getbytes(conn_, &token, 1, &got, 30) != 0) return -1;
      if (tokens) tokens->push_back(token);
      int32_t length = 0;
      if (gettokenlen(conn_, token, &length, 30) != 0) return -1;
      std::vector<uint8_t> body(static_cast<size_t>(length));
      if (length > 0 && getbytes(conn_, body.data(), length, &got, 30) != 0) return -1;
      if (token == 0xFD || token == 0xFE) {
        int status = body[0] | (body[1] << 8);
        // Bit 0x01 says more results follow: status 0x0001 keeps the loop going, 0x0010 ends it
        // and is returned as 16.
        if (!(status & 0x01)) {
          ReleaseWire(conn_);
          return status;
        }
      }
    }
  }

  void Login() {
    LoginParameters p;
    p.serverIdentity = u"127.0.0.1";
    p.userId = u"sa";
    p.password = u"secret";
    p.appName = u"packet test";
    p.workstation = u"ws";
    p.requestedPacketSize = 512;
    SecureBytes record;
    ASSERT_EQ(BuildLoginRecord(p, kLoginVersion70, record, nullptr), 0);
    ASSERT_EQ(AppendToRequest(conn_, stmt_, record.data(), static_cast<int32_t>(record.size()), 0, 16), 0);
    ASSERT_EQ(SendRequest(conn_, stmt_, kStatusEndOfMessage, 30), 0);
    std::vector<uint8_t> tokens;
    ASSERT_GE(ReadToDone(&tokens), 0);
    EXPECT_NE(std::find(tokens.begin(), tokens.end(), 0xAD), tokens.end());  // LOGINACK
    conn_->io.wireFlags |= kWireLoggedIn;
    // Only now do both sides use 512; the login itself went out under the 4096 set in SetUp.
    ASSERT_EQ(SetPacketSize(conn_, 512), 0);
  }

  int Batch(const std::u16string& sql, int timeout) {
    // Lengths are in bytes, two for each UTF-16 unit.
    if (AppendToRequest(conn_, stmt_, sql.data(), static_cast<int32_t>(sql.size() * 2), 0, kPacketBatch) != 0)
      return -1;
    return SendRequest(conn_, stmt_, kStatusEndOfMessage, timeout);
  }

  // Constructed with the fixture, so its address is ready when SetUp connects.
  marl::test::Emulator emu_{{"--packet-size", "512"}};
  EnvironmentHandle* env_ = nullptr;
  ConnectionHandle* conn_ = nullptr;
  StatementHandle* stmt_ = nullptr;
  NetConnection* net_ = nullptr;
};

TEST_F(PacketLayerEmulator, LongBatchAndSplitReplies) {
  Login();
  // A batch of about 24 KB goes out in many 512-byte packets.
  std::u16string sql = u"/*" + std::u16string(12000, u'x') + u"*/ set nocount on";
  // 12,019 characters make 24,038 bytes; at 504 payload bytes a packet that is 48 packets.
  ASSERT_EQ(Batch(sql, 30), 0);
  std::vector<uint8_t> tokens;
  int status = ReadToDone(&tokens);
  ASSERT_GE(status, 0);
  EXPECT_EQ(tokens.back(), 0xFD);
  // A synchronous request (time-out 0) sends its last packet and reads the
  // first reply packet in one exchange.
  ASSERT_EQ(Batch(u"set nocount off", 0), 0);
  ASSERT_GE(ReadToDone(), 0);
}

TEST_F(PacketLayerEmulator, AttentionInterruptsARunningRequestAndDrainEnds) {
  Login();
  ASSERT_EQ(Batch(u"waitfor delay '00:00:20'", 30), 0);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(SendAttention(stmt_), 0);
  ASSERT_EQ(DrainReply(stmt_), 0);
  // Well under the 20-second delay, so the drain ended through the attention and not because the
  // batch ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(conn_->attentionAcknowledged, 1);
  EXPECT_EQ(conn_->io.activeStatement, nullptr);
  // The connection is usable afterwards.
  ASSERT_EQ(Batch(u"set nocount on", 30), 0);
  EXPECT_GE(ReadToDone(), 0);
}

}  // namespace
