// The packet layer over a fake transport: one end of a socket pair is the
// connection's transport, the test plays the server on the other end.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "blocked_thread.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/tds/packet_io.h"
#include "driver/tds/socket_netlib.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/token_loop.h"
#include "driver/stmt/connection_records.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Packet(uint8_t type, uint8_t status, const Bytes& payload, uint8_t number = 1) {
  Bytes p = {type, status, 0, 0, 0, 0, number, 0};
  uint16_t total = static_cast<uint16_t>(payload.size() + 8);
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total & 0xFF);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

Bytes Done(uint16_t status, uint8_t token = 0xFD) {
  return {token, static_cast<uint8_t>(status & 0xFF), static_cast<uint8_t>(status >> 8), 0xC1, 0, 1, 0, 0, 0};
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class PacketLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(AllocEnvironment(&env_), 0);
    ASSERT_EQ(AllocConnection(env_, &conn_), 0);
    ASSERT_EQ(AllocStatement(conn_, &stmt_), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    peer_ = sv[1];
    net_ = static_cast<NetConnection*>(calloc(1, ConnectionObjectSize()));
    net_->socket = sv[0];
    net_->owner = conn_;
    conn_->transport = net_;
    BindNetLibrary(conn_);
    conn_->io.tdsVersion = kTdsVersion70;
    conn_->io.wireFlags |= kWireLoggedIn;
    ASSERT_EQ(SetPacketSize(conn_, 4096), 0);
  }
  void TearDown() override {
    conn_->transport = nullptr;
    close(net_->socket);
    free(net_);
    close(peer_);
    ReleaseConnectionChildren(conn_);
    FreeConnection(conn_);
    FreeEnvironment(env_);
  }
  void Serve(const Bytes& bytes) { ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  Bytes ReadPeer(size_t n) {
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(peer_, b.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    b.resize(got);
    return b;
  }
  // Puts the statement on the wire as if it had sent a request.
  void HoldWire() {
    conn_->io.activeStatement = stmt_;
    conn_->io.reportingStatement = stmt_;
    conn_->io.wireFlags |= kWireHeld | kWireRequestOutstanding;
    conn_->io.wireFlags &= static_cast<uint16_t>(~kWireReplyEnded);
  }
  int FirstMessage(void* handle, int32_t* native = nullptr) {
    int number = 0;
    int32_t n = 0;
    if (PeekFirstDiag(handle, &number, &n) != 0) return 0;
    if (native) *native = n;
    return number;
  }

  EnvironmentHandle* env_ = nullptr;
  ConnectionHandle* conn_ = nullptr;
  StatementHandle* stmt_ = nullptr;
  NetConnection* net_ = nullptr;
  int peer_ = -1;
};

TEST_F(PacketLayer, LongRequestIsCutAtThePacketSize) {
  struct Case {
    int payload;
    std::vector<int> sizes;
  } cases[] = {
      {19992, {4096, 4096, 4096, 4096, 3648}},  // a 20,000-byte message with its header
      {4088, {4096}},        // exactly packet size - 8: one packet
      {4089, {4096, 9}},
      {10, {18}},
  };
  for (const Case& c : cases) {
    Bytes payload(static_cast<size_t>(c.payload));
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(AppendToRequest(conn_, stmt_, payload.data(), c.payload, 0, kPacketBatch), 0);
    // A time-out other than 0 sends every packet with a plain write.
    ASSERT_EQ(SendRequest(conn_, stmt_, kStatusEndOfMessage, 30), 0);
    Bytes received;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      Bytes header = ReadPeer(8);
      ASSERT_EQ(header.size(), 8u);
      EXPECT_EQ(header[0], kPacketBatch);
      const bool last = i + 1 == c.sizes.size();
      EXPECT_EQ(header[1], last ? 1 : 0) << c.payload << " packet " << i;
      EXPECT_EQ((header[2] << 8) | header[3], c.sizes[i]) << c.payload << " packet " << i;
      EXPECT_EQ(header[6], i + 1);
      Bytes body = ReadPeer(static_cast<size_t>(c.sizes[i] - 8));
      received.insert(received.end(), body.begin(), body.end());
    }
    EXPECT_EQ(received, payload) << c.payload;
    EXPECT_EQ(stmt_->outgoing.used, 0);
    EXPECT_TRUE(conn_->io.wireFlags & kWireRequestOutstanding);
    EXPECT_EQ(conn_->io.activeStatement, stmt_);
    ReleaseWire(conn_);
  }
}

// A request of a few packets reaches the kernel in one write; a long one
// in a few writes of whole packets each. A socket that keeps each write a
// record of its own shows how the bytes were handed over.
TEST_F(PacketLayer, RequestPacketsGoOutTogether) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  close(net_->socket);
  close(peer_);
  net_->socket = sv[0];
  peer_ = sv[1];
  const int big = 1 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  struct Case {
    int payload;
    int timeout;  // 0: the last write is followed by the reply's first read
    std::vector<int> writes;  // bytes of each write
  } cases[] = {
      {9000, 30, {9024}},                      // a catalog query: three packets, one write
      {4088, 30, {4096}},
      {16 * 4088, 30, {16 * 4096}},
      {16 * 4088 + 1, 30, {16 * 4096, 9}},      // one packet more than a write takes
      {40 * 4088, 30, {16 * 4096, 16 * 4096, 8 * 4096}},
      {9000, 0, {9024}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Bytes payload(static_cast<size_t>(c.payload));
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13);
    ASSERT_EQ(AppendToRequest(conn_, stmt_, payload.data(), c.payload, 0, kPacketBatch), 0);
    if (c.timeout == 0) Serve(Packet(4, 1, Done(0)));
    ASSERT_EQ(SendRequest(conn_, stmt_, kStatusEndOfMessage, c.timeout), 0);
    Bytes stream;
    for (const int expected : c.writes) {
      Bytes record(static_cast<size_t>(expected) + 1);
      const ssize_t n = recv(peer_, record.data(), record.size(), MSG_DONTWAIT);
      EXPECT_EQ(n, expected);
      if (n > 0) stream.insert(stream.end(), record.begin(), record.begin() + n);
    }
    // The records hold the packets, numbered on, the last marked the end.
    Bytes received;
    uint8_t number = 0;
    for (size_t at = 0; at + 8 <= stream.size();) {
      const size_t size = (stream[at + 2] << 8) | stream[at + 3];
      ASSERT_GE(size, 8u);
      EXPECT_EQ(stream[at + 6], ++number);
      EXPECT_EQ(stream[at + 1], at + size == stream.size() ? 1 : 0);
      received.insert(received.end(), stream.begin() + at + 8, stream.begin() + at + size);
      at += size;
    }
    EXPECT_EQ(received, payload);
    if (c.timeout == 0) {
      Bytes done(9);
      int32_t got = 0;
      EXPECT_EQ(getbytes(conn_, done.data(), 9, &got, 0), 0);
      EXPECT_EQ(done, Done(0));
    }
    ReleaseWire(conn_);
  }
}

TEST_F(PacketLayer, TokenSplitAcrossPacketsAndReadAhead) {
  Bytes token = {0xE3, 0x0B, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // Split after 5 bytes; both packets arrive in one burst (read-ahead).
  Serve(Concat(Packet(4, 0, Bytes(token.begin(), token.begin() + 5)),
               Packet(4, 1, Concat(Bytes(token.begin() + 5, token.end()), Done(0)), 2)));
  HoldWire();
  uint8_t code = 0;
  int32_t got = 0;
  ASSERT_EQ(getbytes(conn_, &code, 1, &got, 5), 0);
  EXPECT_EQ(code, 0xE3);
  int32_t length = 0;
  ASSERT_EQ(gettokenlen(conn_, code, &length, 5), 0);
  EXPECT_EQ(length, 11);
  uint8_t body[11] = {};
  ASSERT_EQ(getbytes(conn_, body, 11, &got, 5), 0);
  EXPECT_EQ(got, 11);
  EXPECT_EQ(Bytes(body, body + 11), Bytes(token.begin() + 3, token.end()));
  // The DONE, then nothing more: reading beyond the reply is an error.
  uint8_t done[9];
  ASSERT_EQ(getbytes(conn_, done, 9, &got, 5), 0);
  EXPECT_EQ(done[0], 0xFD);
  EXPECT_TRUE(conn_->io.wireFlags & kWireReplyEnded);
  EXPECT_EQ(getbytes(conn_, done, 1, &got, 5), -1);
  EXPECT_EQ(FirstMessage(stmt_), kMsgReadBeyondReply);
}

TEST_F(PacketLayer, TokenLengthsByClass) {
  struct Case {
    uint8_t token;
    Bytes field;
    int32_t length;
  } cases[] = {
      {0xFD, {}, 8},  {0x79, {}, 4}, {0x39, {}, 4}, {0x30, {}, 1}, {0x34, {}, 2},
      {0xD1, {}, 0},  {0x81, {0x34, 0x12}, 0x1234}, {0xE3, {0x10, 0x00}, 16},
      {0x24, {0x05}, 5}, {0x20, {1, 2, 3, 4}, 0x04030201},
  };
  Bytes all;
  for (const Case& c : cases) all.insert(all.end(), c.field.begin(), c.field.end());
  Serve(Packet(4, 1, all));
  HoldWire();
  for (const Case& c : cases) {
    int32_t length = -1;
    ASSERT_EQ(gettokenlen(conn_, c.token, &length, 5), 0);
    EXPECT_EQ(length, c.length) << std::hex << int(c.token);
  }
}

TEST_F(PacketLayer, InterruptedTokenReadResumesWithoutCopyingTwice) {
  HoldWire();
  Bytes token(20);
  for (size_t i = 0; i < token.size(); ++i) token[i] = static_cast<uint8_t>(0xA0 + i);
  // Only part of the first packet's header and payload is there yet.
  Bytes first = Packet(4, 0, Bytes(token.begin(), token.begin() + 12));
  Bytes second = Packet(4, 1, Concat(Bytes(token.begin() + 12, token.end()), Done(0)), 2);
  Serve(Bytes(first.begin(), first.begin() + 5));
  uint8_t a[8] = {}, b[12] = {};
  int32_t got = 0;
  // Asynchronous mode: nothing complete yet gives 2.
  EXPECT_EQ(getbytes(conn_, a, 8, &got, kAsyncTimeout), kReadPending);
  Serve(Bytes(first.begin() + 5, first.end()));
  // The token is read in two calls; the second one waits for the next packet.
  ASSERT_EQ(getbytes(conn_, a, 8, &got, kAsyncTimeout), 0);
  EXPECT_EQ(getbytes(conn_, b, 12, &got, kAsyncTimeout), kReadPending);
  // The caller repeats the same calls; the first is not copied again, the
  // second goes on where it stopped.
  memset(a, 0, sizeof a);
  Serve(second);
  ASSERT_EQ(getbytes(conn_, a, 8, &got, kAsyncTimeout), 0);
  EXPECT_EQ(got, 8);
  EXPECT_EQ(a[0], 0);  // skipped, not copied twice
  ASSERT_EQ(getbytes(conn_, b, 12, &got, kAsyncTimeout), 0);
  EXPECT_EQ(Bytes(b + 4, b + 12), Bytes(token.begin() + 12, token.end()));
  EXPECT_EQ(Bytes(b, b + 4), Bytes(token.begin() + 8, token.begin() + 12));

  // A synchronous read that times out keeps what arrived, too.
  conn_->io.tokenConsumed = conn_->io.tokenDelivered = 0;
  uint8_t done[9];
  ASSERT_EQ(getbytes(conn_, done, 9, &got, 5), 0);
  HoldWire();
  conn_->io.tokenConsumed = conn_->io.tokenDelivered = 0;  // a new token
  Bytes third = Packet(4, 1, Done(0x10));
  Serve(Bytes(third.begin(), third.begin() + 3));
  EXPECT_EQ(getbytes(conn_, done, 9, &got, 1), kReadPending);
  Serve(Bytes(third.begin() + 3, third.end()));
  conn_->io.tokenDelivered = 0;
  ASSERT_EQ(getbytes(conn_, done, 9, &got, 5), 0);
  EXPECT_EQ(done[1], 0x10);
}

std::atomic<int> receiveCalls{0};
int CountingRead(NetConnection* c, void* b, uint16_t count, uint16_t max, int timeout, int64_t* err) {
  ++receiveCalls;
  return ConnectionRead(c, b, count, max, timeout, err);
}

// A reply already waiting in the socket is taken a buffer-full per receive,
// and packets that straddle the buffer's end arrive whole and in order.
TEST_F(PacketLayer, WaitingReplyIsReceivedManyPacketsAtATime) {
  HoldWire();
  conn_->io.net.read = CountingRead;
  Bytes reply, expected;
  const int packets = 30;
  for (int p = 0; p < packets; ++p) {
    Bytes payload(static_cast<size_t>(p % 3 == 0 ? 4088 : 1000 + 37 * p));
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(expected.size() + i * 13 + p);
    expected.insert(expected.end(), payload.begin(), payload.end());
    reply = Concat(reply, Packet(4, p + 1 == packets ? 1 : 0, payload, static_cast<uint8_t>(p + 1)));
  }
  Serve(reply);
  receiveCalls = 0;
  Bytes got(expected.size());
  size_t at = 0;
  const int32_t pieces[] = {1, 7, 4095, 4096, 3, 9000, 512};
  for (int i = 0; at < got.size(); ++i) {
    const int32_t want = std::min<int32_t>(pieces[i % 7], static_cast<int32_t>(got.size() - at));
    int32_t n = 0;
    conn_->io.tokenConsumed = conn_->io.tokenDelivered = 0;
    ASSERT_EQ(getbytes(conn_, got.data() + at, want, &n, 5), 0) << at;
    ASSERT_EQ(n, want);
    at += static_cast<size_t>(want);
  }
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(conn_->io.wireFlags & kWireReplyEnded);
  EXPECT_LE(receiveCalls.load(), 6) << "one receive per packet";
}

TEST_F(PacketLayer, BadHeaderLengthsFailTheConnectionCleanly) {
  struct Case {
    uint16_t claimed;
  } cases[] = {{7}, {0}, {4097}, {65535}};
  for (const Case& c : cases) {
    ClearDiagRecords(stmt_);
    conn_->io.connectionDead = 0;
    conn_->io.packetOffset = conn_->io.bufferedBytes = 0;
    conn_->io.payloadLength = conn_->io.readPosition = 0;
    HoldWire();
    Bytes bad = {4, 1, static_cast<uint8_t>(c.claimed >> 8), static_cast<uint8_t>(c.claimed & 0xFF), 0, 0, 1, 0, 0xFD};
    Serve(bad);
    uint8_t x[4];
    int32_t got = 0;
    EXPECT_EQ(getbytes(conn_, x, 4, &got, 5), -1) << c.claimed;
    int32_t native = 0;
    EXPECT_EQ(FirstMessage(stmt_, &native), kMsgMalformedReply) << c.claimed;
    EXPECT_EQ(native, c.claimed);
    EXPECT_EQ(conn_->io.connectionDead, 1);
    EXPECT_EQ(conn_->io.activeStatement, nullptr);
    // Whatever else the peer sent is not read as a packet.
    int flags = fcntl(net_->socket, F_GETFL);
    fcntl(net_->socket, F_SETFL, flags | O_NONBLOCK);
    char sink[64];
    while (read(net_->socket, sink, sizeof sink) > 0) {
    }
    fcntl(net_->socket, F_SETFL, flags);
  }
  // A dead connection refuses to send.
  uint8_t one = 1;
  ClearDiagRecords(stmt_);
  ASSERT_EQ(AppendToRequest(conn_, stmt_, &one, 1, 0, kPacketBatch), 0);
  EXPECT_EQ(SendRequest(conn_, stmt_, kStatusEndOfMessage, 30), -1);
  EXPECT_EQ(FirstMessage(stmt_), kMsgCommunicationLink);
}

TEST_F(PacketLayer, WrongReplyTypeIsReportedAndDrained) {
  HoldWire();
  Serve(Packet(1, 1, Done(0)));
  uint8_t x[9];
  int32_t got = 0;
  EXPECT_EQ(getbytes(conn_, x, 9, &got, 5), -1);
  int32_t native = 0;
  EXPECT_EQ(FirstMessage(stmt_, &native), kMsgReadBeyondReply);
  EXPECT_EQ(native, 1);
}

TEST_F(PacketLayer, AttentionThenDrainSeesTheAcknowledgement) {
  // A request went out completely; the cancel sends the attention packet.
  uint8_t one = 1;
  ASSERT_EQ(AppendToRequest(conn_, stmt_, &one, 1, 0, kPacketBatch), 0);
  ASSERT_EQ(SendRequest(conn_, stmt_, kStatusEndOfMessage, 30), 0);
  ReadPeer(9);
  ASSERT_EQ(SendAttention(stmt_), 0);
  EXPECT_EQ(ReadPeer(8), (Bytes{6, 1, 0, 8, 0, 0, 1, 0}));
  EXPECT_TRUE(conn_->io.wireFlags & kWireAttentionSent);
  EXPECT_EQ(SendAttention(stmt_), 0);  // one attention at a time
  // The reply: rows, then a DONE with the attention bit split so that the
  // last packet carries only its last 3 bytes.
  Bytes rows(100, 0xD1);
  Bytes done = Done(0x20);
  Serve(Concat(Packet(4, 0, Concat(rows, Bytes(done.begin(), done.begin() + 6))),
               Packet(4, 1, Bytes(done.begin() + 6, done.end()), 2)));
  ASSERT_EQ(DrainReply(stmt_), 0);
  EXPECT_EQ(conn_->io.activeStatement, nullptr);
  EXPECT_FALSE(conn_->io.wireFlags & kWireHeld);
  EXPECT_FALSE(IsRequestOutstanding(conn_));
}

// A cancel that comes while the request is still being written does not
// wait for it: the attention is owed, and the thread writing the request
// sends it right after the request's last packet.
TEST_F(PacketLayer, AttentionAskedForInWritingFollowsTheRequest) {
  // This thread is inside a call on the statement, writing its request.
  StatementEntry call(stmt_);
  uint8_t one = 1;
  ASSERT_EQ(AppendToRequest(conn_, stmt_, &one, 1, 0, kPacketBatch), 0);
  HoldWire();
  ASSERT_FALSE(stmt_->outgoing.buffer[1] & kStatusEndOfMessage);
  int rc = -1;
  std::thread canceller([&] { rc = SendAttention(stmt_); });
  canceller.join();
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(conn_->io.wireFlags & kWireAttentionOwed);
  ASSERT_EQ(SendRequest(conn_, stmt_, kStatusEndOfMessage, 30), 0);
  EXPECT_EQ(ReadPeer(9), (Bytes{kPacketBatch, 1, 0, 9, 0, 0, 1, 0, 1}));
  EXPECT_EQ(ReadPeer(8), (Bytes{6, 1, 0, 8, 0, 0, 1, 0}));
  EXPECT_TRUE(conn_->io.wireFlags & kWireAttentionSent);
  EXPECT_FALSE(conn_->io.wireFlags & kWireAttentionOwed);
}

// A peer that takes no more while the request's last group is written:
// the write waits without the attention lock, so a cancel from another
// thread returns at once (its attention is owed), and the write ends at
// its time-out with the link given up (HYT00).
TEST_F(PacketLayer, CancelDoesNotWaitForAWriteThePeerDoesNotTake) {
  const int small = 4096;
  ASSERT_EQ(setsockopt(net_->socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  std::atomic<pid_t> writerTid{0};
  int sent = 0;
  std::chrono::steady_clock::duration took{};
  std::thread writer([&] {
    StatementEntry call(stmt_);
    writerTid = gettid();
    // Ten packets: one group, the request's last.
    const Bytes text(10 * (4096 - 8), 'x');
    ASSERT_EQ(AppendToRequest(conn_, stmt_, text.data(), static_cast<int32_t>(text.size()), 0, kPacketBatch), 0);
    const auto start = std::chrono::steady_clock::now();
    sent = SendRequest(conn_, stmt_, kStatusEndOfMessage, 2);
    took = std::chrono::steady_clock::now() - start;
  });
  while (writerTid.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(marl::test::WaitUntilBlocked(writerTid.load()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendAttention(stmt_), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "the cancel waited for the write";
  writer.join();
  EXPECT_EQ(sent, -1);
  EXPECT_LT(took, std::chrono::seconds(2 + 3));
  EXPECT_EQ(FirstMessage(stmt_), kMsgTimeoutExpired);
  EXPECT_TRUE(conn_->io.connectionDead);
}

// A request sent as its packets fill and then given up (a bad value or a
// cancel part way through a parameter array) is ended with the ignore bit
// and its answer read, however many packets went before: the packet
// number in the header wraps to 0 after 255 and cannot say whether any did.
TEST_F(PacketLayer, AbandonedRequestIsEndedAfterEveryPacketCount) {
  ASSERT_EQ(SetPacketSize(conn_, 512), 0);
  const int payload = 512 - 8;
  for (int full : {1, 255, 256, 257, 512}) {
    SCOPED_TRACE(full);
    // Everything the peer receives, read as it comes; a message that never
    // ends is a failure after a long silence, not a hang.
    Bytes received;
    std::thread reader([&] {
      for (;;) {
        pollfd ready{peer_, POLLIN, 0};
        if (poll(&ready, 1, 10000) != 1) break;
        uint8_t chunk[65536];
        const ssize_t r = read(peer_, chunk, sizeof chunk);
        if (r <= 0) break;
        received.insert(received.end(), chunk, chunk + r);
        // The last packet of the message: the one with the end bit.
        size_t at = 0;
        bool ended = false;
        while (at + 8 <= received.size()) {
          const size_t length = size_t(received[at + 2] << 8 | received[at + 3]);
          if (at + length > received.size()) break;
          ended = (received[at + 1] & kStatusEndOfMessage) != 0;
          at += length;
        }
        if (ended && at == received.size()) break;
      }
    });
    Bytes bytes(size_t(full * payload + 10), 0x41);
    ASSERT_EQ(AppendToRequest(conn_, stmt_, bytes.data(), int32_t(bytes.size()), 0, kPacketBatch), 0);
    ASSERT_EQ(SendFullPackets(conn_, stmt_, 30), 0);
    // The answer to the ignored message waits for the driver.
    Serve(Packet(4, 1, Done(0x20)));
    EXPECT_EQ(AbandonRequest(stmt_), 0);
    reader.join();
    // full packets, then the rest with the end and ignore bits.
    ASSERT_EQ(received.size(), size_t(full * 512 + 8 + 10));
    const uint8_t* last = received.data() + full * 512;
    EXPECT_EQ(last[1], kStatusEndOfMessage | kStatusIgnore);
    EXPECT_EQ(last[6], uint8_t(full + 1));
    EXPECT_EQ(conn_->io.activeStatement, nullptr);
    EXPECT_FALSE(conn_->io.wireFlags & kWireHeld);
    EXPECT_EQ(stmt_->outgoing.used, 0);
  }
}

TEST_F(PacketLayer, DrainFailsWhenTheReplyEndsWithMoreResults) {
  HoldWire();
  Serve(Concat(Packet(4, 0, Done(0x01)), Packet(4, 1, Done(0x01), 2)));
  EXPECT_EQ(DrainReply(stmt_), -1);
  HoldWire();
  Serve(Packet(4, 1, Concat(Bytes(20, 0), Done(0, 0xFE))));
  EXPECT_EQ(DrainReply(stmt_), 0);
}

TEST_F(PacketLayer, WireHeldByAnotherStatementOfTheSameThread) {
  StatementHandle* other = nullptr;
  ASSERT_EQ(AllocStatement(conn_, &other), 0);
  conn_->io.activeStatement = other;
  conn_->io.wireFlags |= kWireHeld;
  other->lastThread = pthread_self();
  uint8_t one = 1;
  ASSERT_EQ(AppendToRequest(conn_, stmt_, &one, 1, 0, kPacketBatch), 0);
  EXPECT_EQ(SendRequest(conn_, stmt_, kStatusEndOfMessage, 30), -1);  // no endless wait
  EXPECT_EQ(FirstMessage(stmt_), kMsgConnectionBusy);
  EXPECT_EQ(stmt_->outgoing.used, 0);
}

TEST_F(PacketLayer, PeerGoneIsACommunicationLinkFailure) {
  HoldWire();
  close(peer_);
  peer_ = -1;
  uint8_t x[4];
  int32_t got = 0;
  EXPECT_EQ(getbytes(conn_, x, 4, &got, 5), -1);
  // The network text first (01000), then the link failure.
  DiagList* list = DiagListOf(stmt_);
  ASSERT_NE(list->head, nullptr);
  bool sawLinkFailure = false;
  for (DiagRecord* r = list->head; r != nullptr; r = r->next)
    sawLinkFailure |= r->messageNumber == kMsgCommunicationLink ||
                      std::basic_string<SQLWCHAR>(r->sqlstate, 5) == std::basic_string<SQLWCHAR>({'0', '8', 'S', '0', '1'});
  EXPECT_TRUE(sawLinkFailure);
  EXPECT_EQ(conn_->io.connectionDead, 1);
}

TEST_F(PacketLayer, TraceNeverShowsLoginBytes) {
  fflush(stderr);
  char path[] = "/tmp/marl_trace_XXXXXX";
  int fd = mkstemp(path);
  int saved = dup(2);
  dup2(fd, 2);
  SetNetTraceLevel(1);
  Bytes login = Packet(16, 1, {'s', 'e', 'c', 'r', 'e', 't', 0x5A, 0xA5});
  int64_t err = 0;
  ConnectionWrite(net_, login.data(), static_cast<uint16_t>(login.size()), &err);
  Bytes batch = Packet(1, 1, {0x41, 0x42});
  ConnectionWrite(net_, batch.data(), static_cast<uint16_t>(batch.size()), &err);
  SetNetTraceLevel(0);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  EXPECT_NE(text.find("ConnectionWrite(): 16 = send("), std::string::npos) << text;
  EXPECT_EQ(text.find("73 65 63"), std::string::npos) << text;  // "sec"
  EXPECT_EQ(text.find("5a a5"), std::string::npos) << text;
  EXPECT_NE(text.find(" 41 42"), std::string::npos) << text;  // other packets are dumped
}

}  // namespace
