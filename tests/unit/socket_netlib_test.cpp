// The TCP transport against a loopback peer in the test process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "driver/tds/socket_netlib.h"

namespace {

// A listening socket on a free loopback port; Accept() gives the peer end.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(listen(fd_, 4), 0);
  }
  ~Listener() { close(fd_); }
  int Accept() { return accept(fd_, nullptr, nullptr); }
  std::string Identity() const { return "127.0.0.1," + std::to_string(port_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

NetConnection* NewConnection() {
  auto* c = static_cast<NetConnection*>(calloc(1, ConnectionObjectSize()));
  c->socket = -1;
  return c;
}

std::basic_string<SQLWCHAR> W(const std::string& s) {
  return std::basic_string<SQLWCHAR>(s.begin(), s.end());
}

std::string ErrorText(NetConnection* c) {
  const SQLWCHAR* text = nullptr;
  ConnectionError(c, nullptr, &text, nullptr);
  std::string s;
  while (*text) s.push_back(static_cast<char>(*text++));
  return s;
}

TEST(SocketNetLib, OpenWriteReadTimeoutAndPeerClose) {
  Listener listener;
  NetConnection* c = NewConnection();
  int64_t err = -1;
  ASSERT_EQ(ConnectionOpenW(c, W(listener.Identity()).c_str(), &err), 1);
  EXPECT_EQ(err, 0);
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  getsockopt(c->socket, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
  EXPECT_NE(nodelay, 0);
  EXPECT_EQ(c->serverPort, listener.port());

  ASSERT_EQ(ConnectionWrite(c, "hello", 5, &err), 5);
  char got[16] = {};
  ASSERT_EQ(recv(peer, got, sizeof got, MSG_WAITALL | MSG_DONTWAIT), 5);
  EXPECT_STREQ(got, "hello");

  // More than readcount arrives in one recv; never more than readmax.
  ASSERT_EQ(send(peer, "0123456789", 10, 0), 10);
  int32_t ready = 0;
  for (int i = 0; i < 100 && !ready; ++i) ConnectionCheckForData(c, &ready, &err);
  EXPECT_EQ(ready, 1);
  char buf[16];
  int n = ConnectionRead(c, buf, 2, 6, 0, &err);
  EXPECT_GE(n, 2);
  EXPECT_LE(n, 6);
  int rest = ConnectionRead(c, buf, 10 - n, 10 - n, 0, &err);
  EXPECT_EQ(n + rest, 10);

  // Time-out 1 does not wait.
  EXPECT_EQ(ConnectionRead(c, buf, 1, 1, 1, &err), 0);
  EXPECT_EQ(err, kNetTimeoutCode);
  int64_t code = 0, rv = 0;
  ConnectionError(c, &code, nullptr, &rv);
  EXPECT_EQ(rv, -2);
  EXPECT_EQ(ErrorText(c), "Timeout Expired.");

  // Bad counts fail without touching the socket.
  EXPECT_EQ(ConnectionRead(c, buf, 0, 4, 0, &err), 0);
  EXPECT_EQ(err, kNetFailureCode);
  EXPECT_EQ(ConnectionRead(c, buf, 5, 4, 0, &err), 0);

  // The peer goes away while a read waits.
  close(peer);
  EXPECT_EQ(ConnectionRead(c, buf, 1, 1, 5, &err), 0);
  EXPECT_EQ(err, kNetFailureCode);
  ConnectionError(c, &code, nullptr, &rv);
  EXPECT_EQ(rv, kNetFailureCode);
  EXPECT_EQ(ErrorText(c), "ConnectionRead (recv()).");

  // Writing to a closed peer fails cleanly: no SIGPIPE reaches the process.
  struct sigaction old, dfl{};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  std::vector<char> big(60000, 'x');
  int failed = 0;
  for (int i = 0; i < 50 && !failed; ++i) failed = ConnectionWrite(c, big.data(), 60000, &err) == 0;
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << err;

  EXPECT_EQ(ConnectionClose(c, &err), 1);
  EXPECT_EQ(c->socket, -1);
  EXPECT_EQ(ConnectionClose(c, &err), 1);  // nothing open: no system call
  free(c);
}

// A wait in slices on a silent peer comes back with a time-out after a
// slice, the wait done by one blocking receive that the socket's receive
// time-out ends (no poll per read while bytes come); bytes that come are
// taken at once, and a peer that leaves ends it as any read.
TEST(SocketNetLib, WaitInSlicesReturnsAfterASliceOfSilence) {
  Listener listener;
  NetConnection* c = NewConnection();
  int64_t err = -1;
  ASSERT_EQ(ConnectionOpenW(c, W(listener.Identity()).c_str(), &err), 1);
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  char buf[16];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ConnectionReadWithin(c, buf, 1, sizeof buf, kWaitInSlices, &err), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err, kNetTimeoutCode);
  EXPECT_GE(took, std::chrono::milliseconds(kReceiveSliceMs - 50));
  EXPECT_LT(took, std::chrono::milliseconds(kReceiveSliceMs + 5000));
  timeval slice{};
  socklen_t len = sizeof slice;
  ASSERT_EQ(getsockopt(c->socket, SOL_SOCKET, SO_RCVTIMEO, &slice, &len), 0);
  EXPECT_EQ(slice.tv_sec * 1000 + slice.tv_usec / 1000, kReceiveSliceMs);

  ASSERT_EQ(send(peer, "abc", 3, 0), 3);
  EXPECT_EQ(ConnectionReadWithin(c, buf, 1, sizeof buf, kWaitInSlices, &err), 3);
  close(peer);
  EXPECT_EQ(ConnectionReadWithin(c, buf, 1, sizeof buf, kWaitInSlices, &err), 0);
  EXPECT_EQ(err, kNetFailureCode);
  EXPECT_EQ(ConnectionClose(c, &err), 1);
  free(c);
}

TEST(SocketNetLib, MalformedIdentitiesAndRefusedConnect) {
  const char* bad[] = {"127.0.0.1", "127.0.0.1,", ",1433", "fe80::1%,1433"};
  for (const char* identity : bad) {
    NetConnection* c = NewConnection();
    int64_t err = 0;
    EXPECT_EQ(ConnectionOpen(c, identity, &err), 0) << identity;
    EXPECT_EQ(err, kNetFailureCode) << identity;
    EXPECT_EQ(ErrorText(c), std::string("ConnectionOpen (") + identity + "()).");
    EXPECT_EQ(c->socket, -1);
    free(c);
  }
  // An identity far longer than the error text is cut, not overrun.
  std::string longId = std::string(5000, 'h') + ",1433";
  NetConnection* c = NewConnection();
  int64_t err = 0;
  EXPECT_EQ(ConnectionOpen(c, longId.c_str(), &err), 0);
  EXPECT_EQ(ErrorText(c).size(), 255u);
  std::string longZone = "fe80::1%" + std::string(2000, 'z') + ",1433";
  EXPECT_EQ(ConnectionOpen(c, longZone.c_str(), &err), 0);
  EXPECT_EQ(err, kNetFailureCode);

  // Nobody listening: every address fails, code 11.
  int port;
  {
    Listener gone;
    port = gone.port();
  }
  EXPECT_EQ(ConnectionOpen(c, ("127.0.0.1," + std::to_string(port)).c_str(), &err), 0);
  EXPECT_EQ(err, kNetFailureCode);
  EXPECT_EQ(c->socket, -1);
  // The text names the address tried and the system's reason.
  EXPECT_EQ(ErrorText(c), "ConnectionOpen: 127.0.0.1, port " + std::to_string(port) +
                              ": Connection refused.");
  // A host that does not resolve: code 0 and the resolver's text. Empty
  // labels fail inside the resolver, so no query leaves the machine.
  EXPECT_EQ(ConnectionOpen(c, "a..b,1433", &err), 0);
  EXPECT_EQ(err, 0);
  EXPECT_NE(ErrorText(c).find("ConnectionOpen: a..b, port 1433: "), std::string::npos)
      << ErrorText(c);
  free(c);
}

TEST(SocketNetLib, VectorAndConstants) {
  NetLibraryVector v{};
  BindNetLibraryVector(&v);
  EXPECT_EQ(v.version(), 0x0700026Fu);
  EXPECT_EQ(v.status(), 0);
  EXPECT_EQ(v.unused, nullptr);
  uint16_t count = 7;
  EXPECT_EQ(v.serverEnumW(nullptr, nullptr, &count), 2);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(v.read, &ConnectionRead);
  EXPECT_EQ(v.objectSize(), static_cast<int>(sizeof(NetConnection)));
}

}  // namespace
