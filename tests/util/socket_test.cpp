/*
 * Runs the connection calls against a loopback peer in the same process and checks results, error
 * codes and recorded error texts. A test opens a connection first and lets the peer accept it
 * afterwards, then passes data either way or breaks the link from the peer's side. The error state
 * stays in the connection object, so the order of calls within a test matters: a later check may
 * see what an earlier call recorded. The numeric codes 9, 32, 104, 110 and 111 are Linux errno
 * values.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "error_capture.h"
#include "loopback_peer.h"
#include "util/base/os_layer_socket.h"
#include "util/base/wy_tracing.h"
#include "util/security/wy_sock.h"

namespace {

// Owns one connection object for the length of a scope. The socket starts at -1 because 0 is a
// valid descriptor, and the destructor closes the object even if the open failed or the test has
// closed it already; a repeated close succeeds.
struct Conn {
  Conn() {
    std::memset(&c, 0, sizeof c);
    c.socket = -1;
  }
  ~Conn() {
    int32_t e;
    ConnectionClose(&c, &e);
  }
  std::string text() {
    char* t = nullptr;
    // Only the text is asked for; the null arguments skip the two codes.
    ConnectionError(&c, nullptr, &t, nullptr);
    return t;
  }
  ConnectionObject c;
};

// Callers take a new table for each open, so a scopeProbed value checked afterwards comes from
// that open and not from an earlier host.
AddrInfoFunctions Resolver() {
  AddrInfoFunctions r{};
  r.scopedNamesAccepted = 1;
  EXPECT_EQ(bosSockLoadResolver(&r), 0);
  return r;
}

// Read waits are shortened for every test of this file; restored after.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override { bosSetConnectionReadWait(200); }
  // This writes a fixed 10000, not the value found in SetUp, so it has to match the wait that
  // other tests expect.
  void TearDown() override { bosSetConnectionReadWait(10000); }
};

TEST_F(SocketTest, OpensOverIPv4IPv6AndScopedNames) {
  struct Case {
    int family;
    const char* host;
  } cases[] = {{AF_INET, "127.0.0.1"}, {AF_INET, "localhost"}, {AF_INET, "127.0.0.1%lo"},
               {AF_INET6, "::1"},      {AF_INET6, "::1%lo"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host);
    LoopbackPeer peer(k.family);
    if (!peer.ok()) {
      // Only IPv6 may be missing. A peer that can't listen on IPv4 fails the test instead of
      // skipping the case.
      ASSERT_EQ(k.family, AF_INET6);
      continue;  // no IPv6 loopback on this machine
    }
    AddrInfoFunctions r = Resolver();
    Conn conn;
    // Starting at -1 shows that a successful open really writes 0 here.
    int32_t err = -1;
    ASSERT_EQ(ConnectionOpen(&conn.c, k.host, peer.port(), &err, &r, -1), 1) << conn.text();
    EXPECT_EQ(err, 0);
    EXPECT_EQ(conn.c.port, peer.port());
    EXPECT_EQ(conn.c.poll.fd, conn.c.socket);
    // The peer address begins with its two-byte family; memcpy reads it without relying on
    // alignment.
    uint16_t family;
    std::memcpy(&family, conn.c.peer, 2);
    EXPECT_EQ(family, k.family);
    // Accepting after the open works on one thread because the system completes the connection
    // while it waits in the listen queue.
    ASSERT_GE(peer.accept(), 0);
    peer.send("hello");
    char buf[16];
    EXPECT_EQ(ConnectionRead(&conn.c, buf, sizeof buf, 0, 0, &err), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(ConnectionWrite(&conn.c, "abc", 3, &err), 3);
    EXPECT_EQ(peer.readAll(3), "abc");
    if (std::strchr(k.host, '%')) {
      EXPECT_EQ(r.scopeProbed, 1);
    }
  }
}

TEST_F(SocketTest, OpenV4ByAddressAndName) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    LoopbackPeer peer;
    Conn conn;
    int32_t err = -1;
    ASSERT_EQ(ConnectionOpenV4(&conn.c, host, peer.port(), &err), 1) << conn.text();
    EXPECT_EQ(conn.c.port, peer.port());
    uint32_t address;
    // In an IPv4 socket address the family and port take bytes 0 to 3 and the address bytes 4 to
    // 7, in network byte order, hence htonl in the comparison.
    std::memcpy(&address, conn.c.peer + 4, 4);
    EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
  }
}

TEST_F(SocketTest, OpenFailuresRecordStepCallAndCode) {
  uint16_t deadPort;
  {
    LoopbackPeer closed;  // nothing listens on its port once it is gone
    deadPort = closed.port();
  }
  // A scope mark with nothing after it or nothing before it is refused with 11 and the host in the
  // text. The .invalid domain is reserved and never resolves; that failure reports code 0, so only
  // the return value and the second code, 11, show it.
  struct Case {
    const char* host;
    uint16_t port;
    int code;
    const char* text;
  } cases[] = {
      {"127.0.0.1%", 1, 11, "ConnectionOpen (127.0.0.1%())."},
      {"%lo", 1, 11, "ConnectionOpen (%lo())."},
      {"no-such-host.invalid", 1, 0, "ConnectionOpen (getaddrinfo())."},
      {"127.0.0.1", deadPort, 11, "ConnectionOpen (())."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host);
    AddrInfoFunctions r = Resolver();
    Conn conn;
    int32_t err = -1;
    EXPECT_EQ(ConnectionOpen(&conn.c, k.host, k.port, &err, &r, -1), 0);
    EXPECT_EQ(err, k.code);
    EXPECT_EQ(conn.c.socket, -1);
    int32_t code = -1, second = -1;
    char* text = nullptr;
    EXPECT_EQ(ConnectionError(&conn.c, &code, &text, &second), 1);
    EXPECT_EQ(code, k.code);
    EXPECT_EQ(second, 11);
    EXPECT_STREQ(text, k.text);
  }
  Conn v4;
  int32_t err = 0;
  EXPECT_EQ(ConnectionOpenV4(&v4.c, "127.0.0.1", deadPort, &err), 0);
  // The same refused port gives 11 from ConnectionOpen above, so the two open calls can't share
  // one error check.
  EXPECT_EQ(err, 111);  // ECONNREFUSED, the system error itself
  EXPECT_EQ(v4.text(), "ConnectionOpen (connect()).");
}

TEST_F(SocketTest, ReadWriteCloseAndCheckStatuses) {
  LoopbackPeer peer;
  Conn conn;
  AddrInfoFunctions r = Resolver();
  int32_t err = -1;
  ASSERT_EQ(ConnectionOpen(&conn.c, "127.0.0.1", peer.port(), &err, &r, 5000), 1);
  ASSERT_GE(peer.accept(), 0);
  char buf[64];
  int64_t waiting = -1;

  // Nothing there: the check says so without an error; the read gives up
  // after the (shortened) wait whatever timeout it was given.
  EXPECT_EQ(ConnectionCheckForData(&conn.c, &waiting, &err), 0);
  // The check returns 0 both for no data and for a broken link; err tells them apart, 0 here and
  // 11 after the reset in the next test.
  EXPECT_EQ(waiting, 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(ConnectionRead(&conn.c, buf, sizeof buf, 0, 1, &err), 0);
  EXPECT_EQ(err, 110);
  EXPECT_EQ(conn.text(), "ConnectionRead (recv()).");

  // A zero-byte write does nothing and records nothing.
  EXPECT_EQ(ConnectionWrite(&conn.c, "x", 0, &err), 0);
  EXPECT_EQ(err, 0);

  // Transact: write, then read the answer.
  std::thread answer([&] {
    // The peer answers from its own thread because ConnectionTransact doesn't return until it has
    // read the reply. A wrong request gets three bytes back instead of five, so the count below
    // fails.
    std::string got = peer.readAll(4);
    peer.send(got == "ping" ? "pong!" : "bad");
  });
  EXPECT_EQ(ConnectionTransact(&conn.c, buf, "ping", 4, sizeof buf, 0, 0, &err), 5);
  answer.join();
  EXPECT_EQ(std::string(buf, 5), "pong!");


  peer.send("z");
  // The check doesn't wait for data, so the byte must have arrived before it is called.
  ASSERT_TRUE(WaitReadable(conn.c.socket));
  EXPECT_EQ(ConnectionCheckForData(&conn.c, &waiting, &err), 1);
  EXPECT_EQ(waiting, 1);
  // Takes the byte out, so that the next read meets the close and not leftover data.
  EXPECT_EQ(ConnectionRead(&conn.c, buf, sizeof buf, 0, 0, &err), 1);

  // The peer's orderly close: the next read fails with 11.
  peer.closeConn();
  EXPECT_EQ(ConnectionRead(&conn.c, buf, sizeof buf, 0, 0, &err), 0);
  EXPECT_EQ(err, 11);

  EXPECT_EQ(ConnectionClose(&conn.c, &err), 1);
  EXPECT_EQ(conn.c.socket, -1);
  EXPECT_EQ(conn.c.poll.fd, -1);
  // Cleared by hand so that the checks below show the second close records no error of its own.
  conn.c.errorCode = 0;
  EXPECT_EQ(ConnectionClose(&conn.c, &err), 1);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(conn.c.errorCode, 0);
  // Closed object: a check finds nothing, a write fails with EBADF.
  EXPECT_EQ(ConnectionCheckForData(&conn.c, &waiting, &err), 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(ConnectionWrite(&conn.c, "x", 1, &err), 0);
  EXPECT_EQ(err, 9);
}

TEST_F(SocketTest, HangUpAndBrokenPipe) {
  LoopbackPeer peer;
  Conn conn;
  int32_t err = -1;
  ASSERT_EQ(ConnectionOpenV4(&conn.c, "127.0.0.1", peer.port(), &err), 1);
  ASSERT_GE(peer.accept(), 0);
  // Urgent data travels out of band.
  EXPECT_EQ(ConnectionWriteOOB(&conn.c, "!", 1, &err), 1);
  char urgent = 0;
  // Waits for the urgent byte first, since recv with MSG_OOB fails if it has not arrived yet.
  pollfd p{peer.conn(), POLLPRI, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(::recv(peer.conn(), &urgent, 1, MSG_OOB), 1);
  EXPECT_EQ(urgent, '!');
  peer.resetConn();
  ASSERT_TRUE(WaitReadable(conn.c.socket));
  int64_t waiting = -1;
  EXPECT_EQ(ConnectionCheckForData(&conn.c, &waiting, &err), 0);
  EXPECT_EQ(err, 11);
  EXPECT_EQ(waiting, 0);
  EXPECT_EQ(conn.text(), "ConnectionCheckForData (()).");
  // Writing to the dead link must fail with an error, not a signal.
  std::string big(65535, 'x');
  // Starts above 0 only to enter the loop. Up to four writes are allowed, as one may still be
  // accepted before the failure shows; 65535 is the largest length that a 16-bit count can return.
  uint16_t n = 1;
  for (int i = 0; i < 4 && n != 0; ++i) n = ConnectionWrite(&conn.c, big.data(), 65535, &err);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(err == 32 || err == 104) << err;
  EXPECT_EQ(conn.text(), "ConnectionWrite (send()).");
}

TEST(SocketInterfaceTest, FixedAnswers) {
  EXPECT_EQ(ConnectionObjectSize(), sizeof(ConnectionObject));
  EXPECT_EQ(ConnectionVer(), 117441031L);
  EXPECT_EQ(ConnectionStatus(), 0);
  // The 7 shows that the call itself sets the count to 0. The last call passes no count at all and
  // must still answer 2.
  int16_t count = 7;
  EXPECT_EQ(ConnectionServerEnum(nullptr, 0, &count), 2);
  EXPECT_EQ(count, 0);
  count = 7;
  EXPECT_EQ(ConnectionServerEnumW(nullptr, 0, &count), 2);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ConnectionServerEnum(nullptr, 0, nullptr), 2);
}

}  // namespace
