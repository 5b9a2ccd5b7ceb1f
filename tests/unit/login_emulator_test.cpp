// Logins against the TDS emulator over a plain loopback socket: the login
// records as a real peer reads them, and the answers of servers of every age.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver/tds/login_exchange.h"
#include "emulator_session.h"

namespace {

// Minimal packet framing for the test: whole messages out, tokens in.
class SocketTransport : public LoginTransport {
 public:
  explicit SocketTransport(int port) : port_(port) {}
  ~SocketTransport() override { Close(); }

  // May be called again on the same object when a login is retried. The old socket is closed and
  // the read state cleared, so no leftover bytes of the first answer are taken for the second.
  int Open() override {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 20117;
    // Counts successful connects, which lets a test see how many attempts reached the server.
    ++opens;
    payload_.clear();
    pos_ = 0;
    last_ = false;
    return 0;
  }

  int Send(uint8_t type, const uint8_t* data, size_t length, const LoginRecordSecrets&) override {
    sentTypes.push_back(type);
    // Packets of 512 bytes for the 4.2 login and 4096 otherwise, less the 8 header bytes. A 4.2
    // record of 600 bytes goes out as 504 and 96.
    const size_t chunk = type == kPacketLogin42 ? 504 : 4088;
    uint8_t number = 1;
    // The second condition lets an empty message go out as one packet with just a header; the
    // break below then ends the loop.
    for (size_t off = 0; off < length || off == 0;) {
      const size_t n = std::min(chunk, length - off);
      const bool last = off + n >= length;
      // The second byte marks the last packet of the message. The length counts the header and is
      // sent high byte first.
      uint8_t h[8] = {type, uint8_t(last ? 1 : 0), uint8_t((n + 8) >> 8), uint8_t(n + 8), 0, 0, number++, 0};
      if (!WriteAll(h, 8) || !WriteAll(data + off, n)) return 20119;
      off += n;
      if (last) break;
    }
    return 0;
  }

  int ReadToken(uint8_t& token, std::vector<uint8_t>& body) override {
    if (!Take(&token, 1)) return 20155;
    size_t length = 0;
    // The token's own bits tell how long its body is. Here two bits give a fixed size of 1, 2, 4
    // or 8 bytes: 0xFD yields 3, so 8 bytes.
    if ((token & 0x30) == 0x30) {
      length = size_t(1) << ((token >> 2) & 3);
    } else if ((token & 0x30) != 0x10) {
      uint8_t l[4] = {};
      const size_t width = (token & 0x80) ? 2 : (token & 0x0C) ? 1 : 4;
      if (!Take(l, width)) return 20155;
      length = l[0] | (l[1] << 8) | (size_t(l[2]) << 16) | (size_t(l[3]) << 24);
    }
    body.resize(length);
    return Take(body.data(), length) ? 0 : 20155;
  }

  // Resetting the descriptor makes repeated calls harmless, which matters because both Open and
  // the destructor call this.
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int opens = 0;
  std::vector<uint8_t> sentTypes;

 private:
  bool WriteAll(const uint8_t* p, size_t n) {
    while (n > 0) {
      // send may accept part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
      // error return instead of a SIGPIPE that would end the test program.
      ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= size_t(w);
    }
    return true;
  }
  bool ReadExact(uint8_t* p, size_t n) {
    while (n > 0) {
      pollfd pf{fd_, POLLIN, 0};
      // A silent server makes the read fail after five seconds. The limit applies to each wait,
      // not to the whole answer.
      if (::poll(&pf, 1, 5000) <= 0) return false;
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  // Joins the payloads of as many packets as are needed, so a token may span packets. Once the
  // last packet is in, asking for more fails at once instead of waiting for data that will not
  // come.
  bool Take(uint8_t* dst, size_t n) {
    while (payload_.size() - pos_ < n) {
      if (last_) return false;
      uint8_t h[8];
      if (!ReadExact(h, 8)) return false;
      const size_t total = (size_t(h[2]) << 8) | h[3];
      // The size includes the header, so a smaller value would wrap around in the subtraction
      // below.
      if (total < 8) return false;
      std::vector<uint8_t> part(total - 8);
      if (!ReadExact(part.data(), part.size())) return false;
      // Drops the bytes already handed out before adding the new part, so the buffer holds unread
      // data alone and the position restarts at 0.
      payload_.erase(payload_.begin(), payload_.begin() + long(pos_));
      pos_ = 0;
      payload_.insert(payload_.end(), part.begin(), part.end());
      last_ = (h[1] & 1) != 0;
    }
    std::copy(payload_.begin() + long(pos_), payload_.begin() + long(pos_ + n), dst);
    pos_ += n;
    return true;
  }

  int port_;
  int fd_ = -1;
  std::vector<uint8_t> payload_;
  size_t pos_ = 0;
  bool last_ = false;
};

struct Login {
  std::u16string user = u"sa", password = u"pw", tds = u"7.0", appCompat = u"off";
  std::u16string server, identity;
  LoginParameters Parameters() {
    LoginParameters p;
    p.server = server;
    p.serverIdentity = identity;
    p.userId = user;
    p.password = password;
    p.appName = u"login_emulator_test";
    p.workstation = u"testhost";
    p.processId = uint32_t(::getpid());
    return p;
  }
};

int RunAgainst(marl::test::Emulator& emu, Login& l, LoginExchange& x, SocketTransport** out = nullptr) {
  // Static, so the pointer given out stays valid after the return. The next call on the same
  // thread destroys that transport, so a test must read its counters before running another login.
  static thread_local std::unique_ptr<SocketTransport> transport;
  transport = std::make_unique<SocketTransport>(emu.port());
  const std::string address = emu.Address();
  l.identity = std::u16string(address.begin(), address.end());
  l.server = u"127.0.0.1";
  // The lengths of the credentials take part in the choice: a name too long for the 4.2 record
  // forces 7.0 whatever the setting says.
  VersionChoice c = ChooseLoginVersion(false, u"", l.tds, l.appCompat, l.user.size(), l.password.size());
  x.attempt = c.attempt;
  x.forced70 = c.forced70;
  x.appCompatible = c.appCompatible;
  x.tdsSettingIs70 = l.tds == u"7.0";
  if (out) *out = transport.get();
  LoginParameters p = l.Parameters();
  return RunLogin(*transport, p, x);
}

TEST(LoginAgainstEmulator, ServersByVersion) {
  const struct { const char* version; uint8_t major; uint32_t caps; } cases[] = {
      {"15.0", 15, 0x10800}, {"10", 10, 0x10800}, {"9", 9, 0x10800}, {"8", 8, 0x10800}, {"7.0.623", 7, 0x10800},
  };
  for (auto tc : cases) {
    SCOPED_TRACE(tc.version);
    marl::test::Emulator emu({"--version", tc.version, "--server-name", "EMU1"});
    Login l;
    LoginExchange x;
    x.requestedPacketSize = 4096;
    ASSERT_EQ(1, RunAgainst(emu, l, x));  // the 5701 and 5703 information
    EXPECT_EQ(0x70, x.versionByte);
    EXPECT_EQ(tc.major, x.major);
    EXPECT_EQ(tc.caps, x.capabilities & 0x1C800);
    EXPECT_EQ(u"EMU1", x.serverName);
    EXPECT_EQ(u"master", x.database);
    EXPECT_EQ(4096, x.packetSize);
    EXPECT_FALSE(x.dbmsName.empty());
  }
}

TEST(LoginAgainstEmulator, Build490IsRefused) {
  marl::test::Emulator emu({"--version", "7.0.490"});
  Login l;
  LoginExchange x;
  ASSERT_EQ(-1, RunAgainst(emu, l, x));
  ASSERT_FALSE(x.diagnostics.empty());
  EXPECT_EQ(u"This driver requires SQL Server 7.0 build 491 or later", x.diagnostics.back().text);
}

TEST(LoginAgainstEmulator, WrongPasswordPostsTheServersError) {
  marl::test::Emulator emu({"--user", "sa:right"});
  Login l;
  l.password = u"wrong";
  LoginExchange x;
  ASSERT_EQ(-1, RunAgainst(emu, l, x));
  // A single diagnostic, with the server's own number: the refusal is final and is not followed by
  // a 4.2 attempt.
  ASSERT_EQ(1u, x.diagnostics.size());
  EXPECT_EQ(18456, x.diagnostics[0].server.number);

  Login good;
  good.password = u"right";
  LoginExchange y;
  // The same server then accepts the right password, so the refusal above came from the password.
  EXPECT_EQ(1, RunAgainst(emu, good, y));
}

TEST(LoginAgainstEmulator, FallsBackTo42On4002) {
  marl::test::Emulator emu({"--refuse-login7", "--version", "6.5"});
  Login l;
  LoginExchange x;
  SocketTransport* t = nullptr;
  ASSERT_EQ(1, RunAgainst(emu, l, x, &t));
  // The second attempt uses a new connection rather than the one on which LOGIN7 was refused.
  EXPECT_EQ(2, t->opens);
  EXPECT_EQ((std::vector<uint8_t>{kPacketLogin7, kPacketLogin42}), t->sentTypes);
  EXPECT_EQ(0x42, x.versionByte);
  EXPECT_EQ(kSrvServer65, x.capabilities & kSrvModernMask);
  EXPECT_EQ(512, x.packetSize);
}

TEST(LoginAgainstEmulator, Tds42SettingIsRedoneWith70ByModernServer) {
  marl::test::Emulator emu({"--version", "9"});
  Login l;
  l.tds = u"4.2";
  LoginExchange x;
  SocketTransport* t = nullptr;
  ASSERT_EQ(1, RunAgainst(emu, l, x, &t));
  // The reverse of the fallback: the 4.2 login goes first, and the server's version in the answer
  // leads to a second login with 7.0.
  EXPECT_EQ((std::vector<uint8_t>{kPacketLogin42, kPacketLogin7}), t->sentTypes);
  EXPECT_EQ(0x70, x.versionByte);

  // With ODBCAppCompat on, the 4.2 login stays and keeps the 6.5 feature set.
  Login compat;
  compat.appCompat = u"on";
  LoginExchange y;
  // The tds setting of this login is still 7.0; the compatibility setting alone makes the first
  // and only record a 4.2 one.
  ASSERT_EQ(1, RunAgainst(emu, compat, y, &t));
  EXPECT_EQ((std::vector<uint8_t>{kPacketLogin42}), t->sentTypes);
  EXPECT_EQ(kSrvServer65, y.capabilities & kSrvModernMask);
}

TEST(LoginAgainstEmulator, LongUserIdForces70AndCredentialsSurvive) {
  marl::test::Emulator emu({"--user", "a_user_name_of_thirty_one_chars:pw"});
  Login l;
  l.user = u"a_user_name_of_thirty_one_chars";
  l.tds = u"4.2";
  LoginExchange x;
  SocketTransport* t = nullptr;
  ASSERT_EQ(1, RunAgainst(emu, l, x, &t));
  // The name has 31 characters, so 4.2 is not even tried despite the setting. The login succeeds
  // against a server that knows just this user, so the name arrived uncut.
  EXPECT_EQ((std::vector<uint8_t>{kPacketLogin7}), t->sentTypes);
}

TEST(LoginAgainstEmulator, UnreachableServerFailsWithoutHanging) {
  int port;
  {
    marl::test::Emulator emu(std::vector<std::string>{});
    // The emulator ends with this block, which leaves a port number that was valid a moment ago
    // but has no listener.
    port = emu.port();
  }
  SocketTransport t(port);
  LoginExchange x;
  x.attempt = 0;
  Login l;
  LoginParameters p = l.Parameters();
  EXPECT_EQ(-1, RunLogin(t, p, x));
  // The number is the one Open returned, so a transport failure reaches the caller as a diagnostic
  // of its own.
  EXPECT_EQ(20117, x.diagnostics.back().number);
}

}  // namespace
