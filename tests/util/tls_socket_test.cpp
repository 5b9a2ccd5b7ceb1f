// The TLS client socket against `openssl s_server` on loopback, and the
// pre-login-framed socket against an in-process TLS peer. The test makes
// its own CAs and certificates with the openssl tool.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "error_capture.h"
#include "loopback_peer.h"
#include "util/security/wy_ssl_sock.h"
#include "util/security/wy_sslss.h"

namespace {

std::string g_dir;

bool contains(const std::vector<unsigned long>& v, unsigned long n) {
  return std::find(v.begin(), v.end(), n) != v.end();
}

std::string path(const std::string& name) { return g_dir + "/" + name; }

// The CA, a second unrelated CA, and certificates signed by the first: one
// with a DNS subjectAltName (and a different common name), one with a
// common name only, and a client certificate in PEM and PKCS#12 form.
void makeCertificates() {
  char dir[] = "/tmp/marl_tls_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  g_dir = dir;
  const std::string script = "set -e; cd '" + g_dir + "'\n" + R"(
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
ca() { key $1.key; openssl req -x509 -new -key $1.key -subj "/CN=$1" -days 2 -out $1.pem; }
leaf() { key $1.key; openssl req -new -key $1.key -subj "/CN=$2" -out $1.csr
  printf '%s\n' "basicConstraints=CA:FALSE" $3 > $1.ext
  openssl x509 -req -in $1.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile $1.ext -out $1.pem; }
ca ca; ca otherca
leaf san cn-of-san.test "subjectAltName=DNS:db.test"
leaf cn cn.test ""
leaf client client.test ""
cat client.pem client.key > client-both.pem
openssl pkcs12 -export -in client.pem -inkey client.key -out client.p12 -passout pass:right
openssl pkcs12 -export -nokeys -in ca.pem -out trust.p12 -passout pass:trustpw
)";
  ASSERT_EQ(0, std::system(("bash -c \"$(cat <<'EOS'\n" + script + "\nEOS\n)\"").c_str()));
}

class TlsEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!g_dir.empty()) std::system(("rm -rf '" + g_dir + "'").c_str());
  }
};

// One `openssl s_server` on a loopback port, ready once it printed ACCEPT.
// Its standard output carries what it received; its standard input what it
// sends.
class SServer {
 public:
  SServer(const std::string& cert, const std::vector<std::string>& extra = {}) {
    {
      LoopbackPeer probe;  // a free port; s_server binds it right after
      port_ = probe.port();
    }
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(in[1]);
      close(out[0]);
      std::vector<std::string> args = {"openssl",  "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                       "-cert",    path(cert + ".pem"),   "-key",
                                       path(cert + ".key"), "-ign_eof"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("openssl", argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toServer_ = in[1];
    fromServer_ = out[0];
    ready_ = readUntil("ACCEPT\n");
  }
  ~SServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (toServer_ >= 0) close(toServer_);
    if (fromServer_ >= 0) close(fromServer_);
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  // Reads the server's output until marker appears (or 30 s pass without
  // output, or it ends).
  bool readUntil(const std::string& marker) {
    char buf[4096];
    while (output.find(marker) == std::string::npos) {
      pollfd p{fromServer_, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) return false;
      ssize_t n = read(fromServer_, buf, sizeof buf);
      if (n <= 0) return false;
      output.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void send(const std::string& text) { (void)!write(toServer_, text.data(), text.size()); }

  std::string output;

 private:
  pid_t pid_ = -1;
  int toServer_ = -1, fromServer_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
};

const uchar* host(const char* h) { return reinterpret_cast<const uchar*>(h); }

struct Client {
  WySSLSock sock;
  Client(const char* trust, const char* name) {
    sock.setTrustStore(trust ? path(trust).c_str() : nullptr, nullptr);
    if (name) sock.setCertificateHostName(name);
  }
  int open(uint16_t port) { return sock.openPipe(port, nullptr, host("127.0.0.1"), nullptr); }
};

class TlsSocket : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (g_dir.empty()) makeCertificates();
  }
};

// A good chain, and the host-name rules: DNS names compared in full and
// without regard to case; the common name only when the certificate has no
// DNS name.
TEST_F(TlsSocket, VerifiesChainAndHostName) {
  SServer san("san");
  SServer cn("cn");
  ASSERT_TRUE(san.ready() && cn.ready()) << san.output << cn.output;
  struct Case {
    SServer* server;
    const char* trust;
    const char* name;
    std::vector<unsigned long> errors;  // empty: the open succeeds
  } cases[] = {
      {&san, "ca.pem", "db.test", {}},
      {&san, "ca.pem", "DB.Test", {}},
      {&san, "ca.pem", "db.test.evil", {7568}},
      {&san, "ca.pem", "cn-of-san.test", {7568}},
      {&cn, "ca.pem", "cn.test", {}},
      {&cn, "ca.pem", "other.test", {7568}},
      {&san, "otherca.pem", "db.test", {7552, 7570}},  // no local issuer
      {&san, "trust.p12", "db.test", {7532}},          // PKCS#12 without its password
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.trust) + " " + c.name);
    ErrorCapture errors;
    Client client(c.trust, c.name);
    int rc = client.open(c.server->port());
    if (c.errors.empty()) {
      EXPECT_EQ(0, rc);
      EXPECT_EQ(0u, errors.count()) << errors.text(0);
      EXPECT_EQ(0, client.sock.closePipe());
    } else {
      EXPECT_EQ(-1, rc);
      for (unsigned long n : c.errors) EXPECT_TRUE(contains(errors.numbers(), n)) << n << " " << errors.text(0);
      EXPECT_EQ(nullptr, client.sock.connection);
    }
  }
}

// The host the socket opened is checked when no name is configured: a
// certificate for other names fails even though its chain is good.
TEST_F(TlsSocket, ChecksOpenedHostByDefault) {
  SServer san("san");
  ASSERT_TRUE(san.ready());
  ErrorCapture errors;
  Client client("ca.pem", nullptr);
  EXPECT_EQ(-1, client.open(san.port()));
  EXPECT_TRUE(contains(errors.numbers(), 7568)) << errors.text(0);
}

TEST_F(TlsSocket, StartedOnPlainConnectionWithoutServerNameFailsNameCheck) {
  SServer san("san");
  ASSERT_TRUE(san.ready());
  ErrorCapture errors;
  WyTCPIP plain;
  ASSERT_EQ(0, plain.openPipe(san.port(), nullptr, host("127.0.0.1"), nullptr));
  WySSLSock sock(plain, 1);
  EXPECT_EQ(nullptr, plain.connection);
  sock.setTrustStore(path("trust.p12").c_str(), "trustpw");
  sock.setCertificateHostName("#SERVERNAME#");
  EXPECT_EQ(-1, sock.startSSL());
  EXPECT_TRUE(contains(errors.numbers(), 7568));
  EXPECT_EQ(nullptr, sock.connection);
}

// Data both ways after a handshake verified with a PKCS#12 trust store; a
// 40,000-byte write arrives whole; the store password is wiped after use.
TEST_F(TlsSocket, CarriesDataBothWays) {
  SServer san("san");
  ASSERT_TRUE(san.ready());
  ErrorCapture errors;
  Client client(nullptr, "db.test");
  client.sock.setTrustStore(path("trust.p12").c_str(), "trustpw");
  ASSERT_EQ(0, client.open(san.port())) << errors.text(0);
  EXPECT_EQ(nullptr, client.sock.trustStorePassword);

  std::string big(40000, '~');
  big += "END\n";
  ASSERT_EQ(0, client.sock.writePipe(reinterpret_cast<const uint8_t*>(big.data()), big.size(), 0));
  ASSERT_TRUE(san.readUntil("END\n"));
  EXPECT_EQ(40000, std::count(san.output.begin(), san.output.end(), '~'));

  san.send("pong\n");
  std::string got;
  uint8_t buf[50000];
  while (got.size() < 5) {
    uint64_t n = 0;
    client.sock.peekTimeout = 30000;
    ASSERT_EQ(0, client.sock.readPipe(buf, sizeof buf, &n, 1));
    got.append(reinterpret_cast<char*>(buf), n);
  }
  EXPECT_EQ("pong\n", got);
  EXPECT_EQ(0, client.sock.closePipe());
  EXPECT_EQ(0u, errors.count()) << errors.text(0);
}

// A blocking read that sees no data within peekTimeout times out and the
// connection stays usable.
TEST_F(TlsSocket, BlockingReadTimesOut) {
  SServer san("san");
  ASSERT_TRUE(san.ready());
  ErrorCapture errors;
  Client client("ca.pem", "db.test");
  ASSERT_EQ(0, client.open(san.port()));
  uint8_t buf[64];
  uint64_t n = 0;
  client.sock.peekTimeout = 50;
  EXPECT_EQ(-3, client.sock.readPipe(buf, sizeof buf, &n, 1));
  EXPECT_EQ(1, client.sock.timedOut);
  san.send("late\n");
  client.sock.peekTimeout = 30000;
  ASSERT_EQ(0, client.sock.readPipe(buf, sizeof buf, &n, 1));
  EXPECT_EQ("late\n", std::string(reinterpret_cast<char*>(buf), n));
  client.sock.closePipe();
}

// A client certificate from PEM (certificate and key in one file) or from
// PKCS#12 with the right password satisfies a server that demands one; a
// wrong PKCS#12 password fails before any handshake.
TEST_F(TlsSocket, KeyStores) {
  SServer demanding("san", {"-Verify", "1", "-CAfile", path("ca.pem")});
  ASSERT_TRUE(demanding.ready());
  struct Case {
    const char* store;
    const char* password;
    int rc;
  } cases[] = {{"client-both.pem", nullptr, 0}, {"client.p12", "right", 0}, {"client.p12", "wrong", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.store) + " " + (c.password ? c.password : ""));
    ErrorCapture errors;
    Client client("ca.pem", "db.test");
    client.sock.setKeyStore(path(c.store).c_str(), c.password, nullptr);
    int rc = client.open(demanding.port());
    EXPECT_EQ(c.rc, rc) << errors.text(0);
    if (rc == 0) {
      // TLS 1.3 servers check the client's certificate after the client's
      // handshake ended: a round trip proves it was accepted.
      const uint8_t ping[] = "ping\n";
      ASSERT_EQ(0, client.sock.writePipe(ping, 5, 0));
      EXPECT_TRUE(demanding.readUntil("ping\n"));
      client.sock.closePipe();
    } else {
      EXPECT_TRUE(contains(errors.numbers(), 7566));
    }
  }
}

// Failures before or during the handshake, each with its number.
TEST_F(TlsSocket, SetupAndHandshakeFailures) {
  {
    SCOPED_TRACE("no trust store, errors not reported");
    LoopbackPeer peer;
    ErrorCapture errors;
    Client client(nullptr, nullptr);
    client.sock.reportErrors = 0;
    EXPECT_EQ(-1, client.open(peer.port()));
    EXPECT_EQ(std::vector<unsigned long>{7532}, errors.numbers());
  }
  {
    SCOPED_TRACE("no verification needs no trust store");
    SServer san("san");
    ASSERT_TRUE(san.ready());
    ErrorCapture errors;
    Client client(nullptr, "nothing.like.it");
    client.sock.validate = 0;
    EXPECT_EQ(0, client.open(san.port())) << errors.text(0);
    client.sock.closePipe();
  }
  for (int protocol : {0, 1, 2, 5}) {
    SCOPED_TRACE(protocol);
    ErrorCapture errors;
    Client client("ca.pem", nullptr);
    client.sock.protocol = protocol;
    EXPECT_EQ(-1, client.sock.initSSL());
    EXPECT_EQ(std::vector<unsigned long>{7531}, errors.numbers());
  }
  {
    SCOPED_TRACE("a peer that never answers");
    LoopbackPeer peer;
    ErrorCapture errors;
    Client client("ca.pem", nullptr);
    client.sock.handshakeTimeout = 200;
    EXPECT_EQ(-1, client.open(peer.port()));
    EXPECT_EQ(std::vector<unsigned long>{7529}, errors.numbers());
  }
  {
    SCOPED_TRACE("a peer that closes during the handshake");
    LoopbackPeer peer;
    std::thread closer([&] {
      peer.accept();
      peer.readAll(5);
      peer.closeConn();
    });
    ErrorCapture errors;
    Client client("ca.pem", nullptr);
    EXPECT_EQ(-1, client.open(peer.port()));
    closer.join();
    EXPECT_TRUE(contains(errors.numbers(), 7570));
  }
}

TEST(TlsErrorCodes, OnlyCleanVerificationIsAccepted) {
  struct Case {
    int32_t result;
    int accepted;
    uint16_t number;
  } cases[] = {{0, 1, 0},     {2, 0, 7534},  {20, 0, 7552},  {28, 0, 7560},  {29, 0, 7561},
               {32, 0, 7564}, {50, 0, 7565}, {62, 0, 7568},  {1, 0, 7528},   {-1, 0, 7528}};
  for (const Case& c : cases) {
    uint16_t number = 0;
    EXPECT_EQ(c.accepted, process_error_code(c.result, &number)) << c.result;
    EXPECT_EQ(c.number, number) << c.result;
  }
}

// ----------------------------------------------------- pre-login framing

std::string packet(const std::string& payload, uint8_t type = 0x12) {
  size_t n = payload.size() + 8;
  std::string p = {static_cast<char>(type), 1, static_cast<char>(n >> 8), static_cast<char>(n & 0xFF), 0, 0, 0, 0};
  return p + payload;
}

// Reads one pre-login packet from the peer: its header and payload.
bool readPacket(LoopbackPeer& peer, std::string* header, std::string* payload) {
  *header = peer.readAll(8);
  if (header->size() != 8) return false;
  size_t n = (static_cast<uint8_t>((*header)[2]) << 8 | static_cast<uint8_t>((*header)[3]));
  if (n < 8) return false;
  *payload = peer.readAll(n - 8);
  return payload->size() == n - 8;
}

class PreLogin : public TlsSocket {};

// Records held back (change cipher spec) travel in one packet with the
// record that closes it; the header announces the whole packet. Outside the
// handshake records go unframed.
TEST_F(PreLogin, WritesRecordsInPackets) {
  LoopbackPeer peer;
  WySSLSS sock;
  ASSERT_EQ(0, sock.openPipe(peer.port(), nullptr, host("127.0.0.1"), nullptr));
  peer.accept();
  sock.preLoginPhase = 1;
  std::string ccs("\x14\x03\x03\x00\x01\x01", 6), fin(53, '\x16'), hello(200, '\x16');
  EXPECT_EQ(6, sock.sslss_write(ccs.data(), 6));
  EXPECT_EQ(53, sock.sslss_write(fin.data(), 53));
  EXPECT_EQ(200, sock.sslss_write(hello.data(), 200));
  EXPECT_EQ(packet(ccs + fin) + packet(hello), peer.readAll(67 + 208));
  sock.preLoginPhase = 2;
  std::string appData(100, '\x17');
  EXPECT_EQ(100, sock.sslss_write(appData.data(), 100));
  EXPECT_EQ(appData, peer.readAll(100));
  // Held-back records that would overflow the packet buffer fail.
  sock.preLoginPhase = 1;
  std::string big(5000, '\x14');
  EXPECT_EQ(5000, sock.sslss_write(big.data(), 5000));
  EXPECT_EQ(-1, sock.sslss_write(big.data(), 5000));
  EXPECT_EQ(0, sock.packetLength);
  sock.closePipe();
}

// The payloads of consecutive packets read as one stream, never across a
// header; malformed headers fail the read.
TEST_F(PreLogin, ReadsPayloadsAndRejectsBadHeaders) {
  LoopbackPeer peer;
  WySSLSS sock;
  sock.reportErrors = 0;
  ASSERT_EQ(0, sock.openPipe(peer.port(), nullptr, host("127.0.0.1"), nullptr));
  peer.accept();
  sock.preLoginPhase = 1;
  std::string a(100, 'a'), b(50, 'b');
  peer.send(packet(a) + packet(b));
  std::string got;
  char piece[5];
  while (got.size() < 150) {
    int n = sock.sslss_read(piece, 5);
    ASSERT_GT(n, 0);
    got.append(piece, static_cast<size_t>(n));
  }
  EXPECT_EQ(a + b, got);
  EXPECT_EQ(0, sock.packetRemaining);

  const std::string bad[] = {
      packet("", 0x12),                          // no payload
      std::string("\x12\x01\x00\x05\0\0\0\0", 8),  // shorter than its header
      packet("x", 0x04),                         // not a pre-login packet
      std::string("\x12\x01\x23\x29\0\0\0\0", 8),  // 9,001 bytes: beyond the buffer
  };
  for (const std::string& header : bad) {
    peer.send(header);
    EXPECT_EQ(-1, sock.sslss_read(piece, 5));
    sock.packetRemaining = 0;
  }
  EXPECT_EQ(1, WySSLSS::sslss_ctrl(nullptr, 11, 0, nullptr));
  EXPECT_EQ(0, WySSLSS::sslss_ctrl(nullptr, 10, 0, nullptr));
  sock.closePipe();
}

// A TLS server in memory that takes its records out of pre-login packets
// during the handshake and off the stream afterwards; it echoes one
// message. malformedReply, when set, answers the first packet instead.
struct MemoryTlsPeer {
  LoopbackPeer peer;
  std::string plain;     // the plain pre-login bytes received first
  int version = 0;       // the negotiated protocol version
  bool framingOk = true;  // every client packet had the pre-login header
  std::string malformedReply;
  std::thread thread;

  void start(size_t plainBytes) {
    thread = std::thread([this, plainBytes] { run(plainBytes); });
  }
  void run(size_t plainBytes) {
    if (peer.accept() < 0) return;
    plain = peer.readAll(plainBytes);
    peer.send(plain);  // the pre-login answer
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, path("san.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, path("san.key").c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
    std::string header, payload;
    while (SSL_is_init_finished(ssl) == 0) {
      if (!readPacket(peer, &header, &payload)) break;
      framingOk = framingOk && header[0] == 0x12 && header[1] == 0x01;
      if (!malformedReply.empty()) {
        peer.send(malformedReply);
        break;
      }
      BIO_write(in, payload.data(), static_cast<int>(payload.size()));
      SSL_do_handshake(ssl);
      char buf[16384];
      std::string reply;
      for (int n; (n = BIO_read(out, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
      // Several packets, to be read as one stream.
      for (size_t at = 0; at < reply.size(); at += 1000) peer.send(packet(reply.substr(at, 1000)));
    }
    if (SSL_is_init_finished(ssl)) {
      version = SSL_version(ssl);
      char buf[4096];
      int n = 0;
      while ((n = SSL_read(ssl, buf, sizeof buf)) <= 0) {
        std::string raw = peer.readAll(1);
        if (raw.empty()) break;
        BIO_write(in, raw.data(), 1);
      }
      if (n > 0) {
        SSL_write(ssl, buf, n);
        for (int m; (m = BIO_read(out, buf, sizeof buf)) > 0;) peer.send(std::string(buf, static_cast<size_t>(m)));
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    peer.closeConn();
  }
};

TEST_F(PreLogin, HandshakeInsidePacketsThenTlsOnStream) {
  MemoryTlsPeer server;
  server.start(5);
  ErrorCapture errors;
  WySSLSS sock;
  sock.setTrustStore(path("ca.pem").c_str(), nullptr);
  sock.setCertificateHostName("db.test");
  ASSERT_EQ(0, sock.openPipe(server.peer.port(), nullptr, host("127.0.0.1"), nullptr));
  ASSERT_EQ(0, sock.writePipe(reinterpret_cast<const uint8_t*>("hello"), 5, 0));
  uint8_t buf[64];
  uint64_t n = 0;
  std::string answer;
  sock.peekTimeout = 30000;
  while (answer.size() < 5 && sock.readPipe(buf, sizeof buf, &n, 1) == 0) answer.append(reinterpret_cast<char*>(buf), n);
  EXPECT_EQ("hello", answer);

  ASSERT_EQ(0, sock.openSSL()) << errors.text(0);
  EXPECT_EQ(2, sock.preLoginPhase);
  ASSERT_EQ(0, sock.writePipe(reinterpret_cast<const uint8_t*>("echo"), 4, 0));
  ASSERT_EQ(0, sock.readPipe(buf, sizeof buf, &n, 1));
  EXPECT_EQ("echo", std::string(reinterpret_cast<char*>(buf), n));
  sock.closePipe();
  server.thread.join();
  EXPECT_EQ("hello", server.plain);
  EXPECT_EQ(TLS1_2_VERSION, server.version);
  EXPECT_TRUE(server.framingOk);
  EXPECT_EQ(0u, errors.count()) << errors.text(0);

  // Reopening starts plain again with a new BIO.
  LoopbackPeer again;
  ASSERT_EQ(0, sock.openPipe(again.port(), nullptr, host("127.0.0.1"), nullptr));
  EXPECT_EQ(0, sock.preLoginPhase);
  EXPECT_NE(nullptr, sock.preLoginBio);
  sock.closePipe();
}

TEST_F(PreLogin, MalformedReplyFailsHandshake) {
  const std::string replies[] = {
      std::string("\x12\x01\x00\x08\0\0\0\0", 8),
      std::string("\x04\x01\x00\x10\0\0\0\0\x16\x03\x03\x00\x02\x02\x28\0", 16),
      std::string("\x12\x01\xff\xff\0\0\0\0", 8),
  };
  for (const std::string& reply : replies) {
    MemoryTlsPeer server;
    server.malformedReply = reply;
    server.start(0);
    ErrorCapture errors;
    WySSLSS sock;
    sock.setTrustStore(path("ca.pem").c_str(), nullptr);
    ASSERT_EQ(0, sock.openPipe(server.peer.port(), nullptr, host("127.0.0.1"), nullptr));
    EXPECT_EQ(-1, sock.openSSL());
    EXPECT_EQ(1, sock.preLoginPhase);
    EXPECT_TRUE(contains(errors.numbers(), 7570)) << errors.text(0);
    sock.closePipe();
    server.thread.join();
  }
}

const bool g_registered = (::testing::AddGlobalTestEnvironment(new TlsEnvironment), true);

}  // namespace
