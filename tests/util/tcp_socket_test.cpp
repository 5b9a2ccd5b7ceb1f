/*
 * Runs the TCP socket class against a peer on the loopback interface and checks its statuses,
 * recorded errors and wire log. The connection tests open a pipe, let the peer accept it, then
 * make the peer send, close or reset and compare what the next call returns. Errors gather in an
 * ErrorCapture in the order they occur, so a test that reads them by index depends on the calls
 * before it. Most log tests need no connection: they hand bytes straight to logDataStream and read
 * the text back from memory or from a numbered file in the current directory. The socket remembers
 * between log calls that a login is under way, so the order of the writes matters there.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "error_capture.h"
#include "loopback_peer.h"
#include "temp_home.h"
#include "util/base/wy_tracing.h"
#include "util/security/wy_sock.h"

namespace {

// Collects the wire log in memory.
class StringTrace : public WyTracing {
 public:
  ushort open(const uchar*) override { return 0; }
  ushort write(const uchar* data, ulong len) override {
    text.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  ushort close() override { return 0; }
  ushort flush() override {
    ++flushes;
    return 0;
  }
  std::string text;
  int flushes = 0;
};

const ushort kLocalhostW[] = {'1', '2', '7', '.', '0', '.', '0', '.', '1', 0};

// Opens before the peer accepts, on one thread. This works because the system completes a
// connection to a listening socket before accept is called.
std::unique_ptr<WyTCPIP> OpenTo(LoopbackPeer& peer, const char* host = "127.0.0.1") {
  auto s = std::make_unique<WyTCPIP>();
  // EXPECT instead of ASSERT, since the ASSERT forms return without a value and cannot be used in
  // a function that returns one.
  EXPECT_EQ(s->openPipe(peer.port(), nullptr, reinterpret_cast<const uchar*>(host), nullptr), 0);
  EXPECT_GE(peer.accept(), 0);
  return s;
}

void ExpectNetError(const ErrorCapture& errs, ulong i, unsigned number, const char* state) {
  // Leaves this helper before at(i) could reach past the recorded errors; the calling test goes
  // on.
  ASSERT_GT(errs.count(), i);
  EXPECT_EQ(errs.at(i)->number, number);
  EXPECT_STREQ(errs.at(i)->getInterfaceCode(), state);
}

TEST(WySockTest, CreateSocketByProtocol) {
  std::unique_ptr<WySock> tcp(WySock::createSocket(wyProtocolTCPIP));
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->protocolType, 0);
  EXPECT_NE(dynamic_cast<WyTCPIP*>(tcp.get()), nullptr);
  // Any protocol value tried here other than TCP/IP yields null rather than a socket that cannot
  // work.
  EXPECT_EQ(WySock::createSocket(static_cast<WyProtocolType>(1)), nullptr);
  EXPECT_EQ(WySock::createSocket(static_cast<WyProtocolType>(9)), nullptr);
  WyTCPIP fresh;
  EXPECT_EQ(fresh.reportErrors, 1);
  EXPECT_EQ(fresh.peekTimeout, 1);
  EXPECT_EQ(fresh.lingerMode, 1);
  // 65535 is the answer when there is no connection to ask.
  EXPECT_EQ(fresh.getSocketFamily(), 65535);
}

TEST(WySockTest, OpenRefusals) {
  ErrorCapture errs;
  WyTCPIP s;
  // A missing port or host is refused with 7508. A host of blanks counts as given and fails with
  // 7505, the same number as a refused connection.
  EXPECT_EQ(s.openPipe(0, nullptr, reinterpret_cast<const uchar*>("127.0.0.1"), nullptr), -1);
  ExpectNetError(errs, 0, 7508, "08001");
  EXPECT_EQ(errs.at(0)->sqlstateNumber, 21);
  EXPECT_EQ(s.openPipe(1433, nullptr, nullptr, nullptr), -1);
  ExpectNetError(errs, 1, 7508, "08001");
  EXPECT_EQ(s.openPipe(1433, nullptr, reinterpret_cast<const uchar*>(" \t "), nullptr), -1);
  ExpectNetError(errs, 2, 7505, "08001");
  uint16_t deadPort;
  {
    // Lives only long enough to get a port number; once it is gone, nothing listens there and the
    // connection is refused.
    LoopbackPeer gone;
    deadPort = gone.port();
  }
  EXPECT_EQ(s.openPipe(deadPort, nullptr, reinterpret_cast<const uchar*>("127.0.0.1"), nullptr), -1);
  ExpectNetError(errs, 3, 7505, "08001");
  // Opening again after a failure releases the earlier connection object.
  EXPECT_EQ(s.openPipe(deadPort, nullptr, reinterpret_cast<const uchar*>("127.0.0.1"), nullptr), -1);
  ExpectNetError(errs, 4, 7505, "08001");
  // Switches off the recording only: the call below still returns -1, but the count stays at 5.
  s.reportErrors = 0;
  EXPECT_EQ(s.openPipe(0, nullptr, reinterpret_cast<const uchar*>("127.0.0.1"), nullptr), -1);
  EXPECT_EQ(errs.count(), 5u);
}

TEST(WySockTest, OpenByWideServiceTextPortAndIPv6) {
  LoopbackPeer peer;
  // The port comes from the service text's digits before its at sign.
  const std::string digits = std::to_string(peer.port());
  std::u16string service(digits.begin(), digits.end());
  service += u"@server";
  WyTCPIP s;
  ErrorCapture errs;
  // Port 0 makes the socket turn to the service text, of which "@server" is not part of the
  // number.
  ASSERT_EQ(s.openPipe(0, kLocalhostW, nullptr, reinterpret_cast<const ushort*>(service.c_str())), 0) << errs.text(0);
  EXPECT_EQ(s.connected, 1);
  EXPECT_EQ(std::memcmp(s.portTag, "PORT", 4), 0);
  EXPECT_GT(s.localPort, 0);
  // The family numbers are those of Linux: 2 for IPv4 here and 10 for IPv6 below.
  EXPECT_EQ(s.getSocketFamily(), 2);
  // Starts as "x", so the empty text afterwards shows that the refused call cleared the buffer.
  char text[64] = "x";
  EXPECT_EQ(s.getLocalTextIPv6Address(text, sizeof text), 1);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(s.closePipe(), 0);
  EXPECT_EQ(s.connected, 0);
  EXPECT_EQ(s.connection, nullptr);

  LoopbackPeer peer6(AF_INET6);
  // By now the IPv4 half has run, so only the IPv6 checks are lost on a machine without it.
  if (!peer6.ok()) GTEST_SKIP() << "no IPv6 loopback";
  WyTCPIP s6;
  ASSERT_EQ(s6.openPipe(peer6.port(), nullptr, reinterpret_cast<const uchar*>("::1"), nullptr), 0);
  EXPECT_EQ(s6.getSocketFamily(), 10);
  EXPECT_EQ(s6.getLocalTextIPv6Address(text, sizeof text), 0);
  EXPECT_STREQ(text, "::1");
  EXPECT_EQ(s6.getLocalTextIPv6Address(text, 0), 1);
}

TEST(WySockTest, ReadStatuses) {
  ErrorCapture errs;
  LoopbackPeer peer;
  auto s = OpenTo(peer);
  uint8_t buf[64];
  // Starts at 99 so that the 0 below must come from the call.
  uint64_t got = 99;
  // Blocking read with nothing arriving: -3 after peekTimeout.
  s->peekTimeout = 30;
  EXPECT_EQ(s->readPipe(buf, sizeof buf, &got, 1), -3);
  EXPECT_EQ(got, 0u);
  // Non-blocking with a read timeout: -2.
  s->readTimeout = 30;
  EXPECT_EQ(s->readPipe(buf, sizeof buf, &got, 0), -2);
  EXPECT_EQ(s->peekPipe(), -3);
  // Running out of time is an ordinary status and records no error.
  EXPECT_EQ(errs.count(), 0u);

  // maxReadSize caps one read.
  peer.send("0123456789");
  s->maxReadSize = 4;
  EXPECT_EQ(s->peekPipe(), 0);
  EXPECT_EQ(s->readPipe(buf, sizeof buf, &got, 1), 0);
  // Four of the ten bytes sent are taken; the other six wait for the read after the cap is lifted.
  EXPECT_EQ(got, 4u);
  s->maxReadSize = 0;
  // Without timeout and blocking flag the receive call itself waits.
  s->readTimeout = 0;
  EXPECT_EQ(s->readPipe(buf, sizeof buf, &got, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), "456789");

  // The peer closes: -13, 7503, the connection object is gone.
  peer.closeConn();
  EXPECT_EQ(s->readPipe(buf, sizeof buf, &got, 0), -13);
  ExpectNetError(errs, 0, 7503, "08S01");
  EXPECT_EQ(errs.at(0)->sqlstateNumber, 27);
  EXPECT_EQ(s->connection, nullptr);
  EXPECT_EQ(s->connected, 0);
  EXPECT_EQ(s->getSocketFamily(), 65535);
  // No connection: every operation says lost.
  EXPECT_EQ(s->readPipe(buf, sizeof buf, &got, 1), -13);
  EXPECT_EQ(s->writePipe(buf, 1, 0), -13);
  EXPECT_EQ(s->peekPipe(), -13);
  // One entry from the read that met the close, and one from each of the three calls made without
  // a connection.
  EXPECT_EQ(errs.numbers(), (std::vector<unsigned long>{7503, 7503, 7503, 7503}));
  // Closing a pipe that is already lost still succeeds.
  EXPECT_EQ(s->closePipe(), 0);
}

TEST(WySockTest, WriteLargeOutOfBandAndLostPeer) {
  ErrorCapture errs;
  LoopbackPeer peer;
  auto s = OpenTo(peer);
  std::string data(100000, 0);
  // The pattern repeats only every 256 bytes, so a piece lost or out of place changes the
  // comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string got;
  // Reads on a second thread, because 100000 bytes may not fit into the socket buffers and the
  // write would then wait for a reader forever.
  std::thread reader([&] { got = peer.readAll(data.size()); });
  EXPECT_EQ(s->writePipe(reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0), 0);
  reader.join();
  EXPECT_EQ(got, data);

  EXPECT_EQ(s->writePipe(reinterpret_cast<const uint8_t*>("!"), 1, 1), 0);
  pollfd p{peer.conn(), POLLPRI, 0};
  // Urgent data is announced by POLLPRI and fetched with MSG_OOB, apart from the ordinary stream.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char urgent = 0;
  EXPECT_EQ(::recv(peer.conn(), &urgent, 1, MSG_OOB), 1);
  EXPECT_EQ(urgent, '!');

  // A reset peer: the write fails as a lost connection (and never raises
  // SIGPIPE in this process).
  peer.resetConn();
  // Waits until the reset has reached this side, which makes the socket readable.
  ASSERT_TRUE(WaitReadable(s->connection->socket));
  WyNetStatus st = 0;
  // A write may still be accepted before the loss is noticed, so a few tries are allowed.
  for (int i = 0; i < 4 && st == 0; ++i) st = s->writePipe(reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0);
  EXPECT_EQ(st, -13);
  EXPECT_EQ(s->connected, 0);
  ExpectNetError(errs, 0, 7503, "08S01");
}

TEST(WySockTest, ResetPeerMakesReadLose) {
  ErrorCapture errs;
  LoopbackPeer peer;
  auto s = OpenTo(peer);
  peer.resetConn();
  uint8_t buf[8];
  uint64_t got = 0;
  // A reset makes the receive fail instead of ending the stream, yet the caller sees the same -13
  // as after an orderly close.
  EXPECT_EQ(s->readPipe(buf, sizeof buf, &got, 1), -13);
  EXPECT_EQ(s->connection, nullptr);
  ExpectNetError(errs, 0, 7503, "08S01");
}

TEST(WySockTest, PeekTwoPipes) {
  LoopbackPeer p1, p2;
  auto a = OpenTo(p1);
  auto b = OpenTo(p2);
  // Neither status can be 5, so both must have been written by the call.
  WyNetStatus sa = 5, sb = 5;
  WyTCPIP::peekTwoPipes(a.get(), &sa, b.get(), &sb, 0);
  EXPECT_EQ(sa, -3);
  EXPECT_EQ(sb, -3);
  p2.send("x");
  WyTCPIP::peekTwoPipes(a.get(), &sa, b.get(), &sb, 5);
  EXPECT_EQ(sa, -3);
  EXPECT_EQ(sb, 0);
  p1.send("y");
  // The x on the second pipe is still unread and could end the wait at once, so the y has to be
  // there before the call.
  ASSERT_TRUE(WaitReadable(a->connection->socket));
  WyTCPIP::peekTwoPipes(a.get(), &sa, b.get(), &sb, 5);
  EXPECT_EQ(sa, 0);
  EXPECT_EQ(sb, 0);
  // One pipe never opened: -13 for it, -3 for the other, no wait.
  WyTCPIP never;
  // Claims a connection without having one; the call has to notice and set the flag back to 0.
  never.connected = 1;
  // The y sent to this pipe is still unread, so its -3 shows that it is not asked once the other
  // pipe is lost. The long timeout would make a wait here obvious.
  WyTCPIP::peekTwoPipes(&never, &sa, a.get(), &sb, 3600);
  EXPECT_EQ(sa, -13);
  EXPECT_EQ(sb, -3);
  EXPECT_EQ(never.connected, 0);
}

TEST(WySockTest, CopyTakesOverOrCopiesSettingsOnly) {
  LoopbackPeer peer;
  auto s = OpenTo(peer);
  s->peekTimeout = 77;
  s->maxReadSize = 5;
  // With 0 the new socket gets the settings and the original keeps its connection.
  WyTCPIP settingsOnly(*s, 0);
  EXPECT_EQ(settingsOnly.connection, nullptr);
  EXPECT_EQ(settingsOnly.connected, 0);
  EXPECT_EQ(settingsOnly.peekTimeout, 77);
  EXPECT_EQ(s->connected, 1);
  // With 1 the connection moves over and the source is left without one, so that a single object
  // closes it.
  WyTCPIP taken(*s, 1);
  EXPECT_EQ(s->connection, nullptr);
  EXPECT_EQ(s->connected, 0);
  EXPECT_EQ(taken.connected, 1);
  EXPECT_EQ(taken.maxReadSize, 5);
  EXPECT_EQ(taken.writePipe(reinterpret_cast<const uint8_t*>("ok"), 2, 0), 0);
  EXPECT_EQ(peer.readAll(2), "ok");
}

TEST(WySockTest, AddNetLibErrorMapping) {
  ErrorCapture errs;
  WyTCPIP s;
  // Six statuses give four errors: 0 and -3 record nothing, and the others map in order to 7500,
  // 7501, 7503 and 7504.
  for (int st : {-1, -2, -13, -233, 0, -3}) s.addNetLibError(st, 42);
  EXPECT_EQ(errs.numbers(), (std::vector<unsigned long>{7500, 7501, 7503, 7504}));
  for (ulong i = 0; i < errs.count(); ++i) {
    EXPECT_STREQ(errs.at(i)->getInterfaceCode(), "08S01");
    EXPECT_EQ(errs.at(i)->sqlstateNumber, 27);
  }
  s.reportErrors = 0;
  s.addNetLibError(-1, 1);
  EXPECT_EQ(errs.count(), 4u);
}

TEST(WyEbcdicTest, Columns) {
  // The letters lie in separate runs, with i at 0x89 and j at 0x91, so values at the edges of the
  // runs are checked. Bytes without a character to show become a dot.
  struct Case {
    uint8_t byte;
    char shown;
  } cases[] = {{0x81, 'a'}, {0x89, 'i'}, {0x91, 'j'}, {0xA2, 's'}, {0xA9, 'z'}, {0xC1, 'A'}, {0xD9, 'R'},
               {0xE2, 'S'}, {0xF0, '0'}, {0xF9, '9'}, {0x40, ' '}, {0x4F, '|'}, {0x5D, ')'}, {0x6F, '?'},
               {0x7C, '@'}, {0x7F, '"'}, {0xB9, '`'}, {0x41, '.'}, {0x8A, '.'}, {0x00, '.'}};
  for (const Case& k : cases) EXPECT_EQ(WyEbcdicToAscii(k.byte), k.shown) << int(k.byte);
}

// The exact wire-log form of 16 received bytes and of a short sent piece.
TEST(WireLogTest, GoldenSnippet) {
  StringTrace trace;
  WyTCPIP s;
  // Set before logging is switched on, so the log goes to this writer and no file is opened.
  s.traceWriter = &trace;
  s.setLogging(1);
  EXPECT_EQ(s.logFile, 0);
  const uint8_t data[16] = {0x41, 0xC1, 0x20, 0x7F, 0x80, 0x00, 0xF1, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69};
  s.logDataStream(data, 16, 1, 4096);
  s.logDataStream(reinterpret_cast<const uint8_t*>("Hi"), 2, 0, 0);
  s.logDataStream(nullptr, 8192, 8, 65536);
  // An unknown kind writes nothing: the expected text ends with the line for kind 8.
  s.logDataStream(nullptr, 1, 42, 0);
  // Each byte takes three columns in hex and two in the character parts, so a row is 48 and 32
  // wide. Sixteen bytes fill a row exactly, and a row of blanks still follows it.
  const std::string blanks16(48, ' ');
  const std::string expected =
      "Reading 16 bytes (requested 4096)\n"
      "HEX\t\t\t\t\t\t\tASCII\t\t\t\t\tEBCDIC\n"
      "41 C1 20 7F 80 00 F1 61 62 63 64 65 66 67 68 69 \t"
      "A .   \x7F . . . a b c d e f g h i \t"
      ". A . \" . . 1 / . . . . . . . . \n" +
      blanks16 + "\t" + std::string(32, ' ') + "\t" + std::string(32, ' ') + "\n\n" +
      "Sending 2 bytes\n"
      "HEX\t\t\t\t\t\t\tASCII\t\t\t\t\tEBCDIC\n"
      "48 69 " + std::string(42, ' ') + "\tH i " + std::string(28, ' ') + "\t. . " + std::string(28, ' ') +
      "\n\n"
      "8192 desired, SO_RCVBUF is 65536, \n";
  EXPECT_EQ(trace.text, expected);
  EXPECT_EQ(trace.flushes, 2);
}

TEST(WireLogTest, DumpSuppressionAndSecrets) {
  // One call to the log under given settings: kind 0 is sent data and 1 is received data. dumped
  // tells whether the bytes themselves may appear, not whether anything is logged.
  struct Case {
    uint16_t flags;
    int32_t suppress;
    int32_t unsafe;
    int kind;
    std::vector<uint8_t> data;
    bool dumped;
  } cases[] = {
      {1, 0, 0, 0, {0x01, 0x01}, true},
      {2, 0, 0, 0, {0x01, 0x01}, false},        // header lines only
      {1, 4, 0, 0, {0x01}, false},              // no dump of sent data
      {1, 4, 0, 1, {0x01}, true},
      {1, 2, 0, 1, {0x01}, false},              // no dump of received data
      {1, 0, 0, 0, {0x10, 0x01, 0x00}, false},  // login packet
      {1, 0, 0, 0, {0x11, 0x01, 0x00}, false},  // authentication token
      {1, 0, 0, 1, {0x17, 0x03, 0x03, 0x00}, false},  // TLS application data
      {1, 0, 1, 0, {0x10, 0x01, 0x00}, true},   // explicit unsafe dump
      {1, 0, 0, 1, {0x16, 0x03, 0x01}, true},   // TLS handshake
  };
  for (const Case& k : cases) {
    // A new socket for each case, so that a login packet in one cannot silence the next.
    StringTrace trace;
    WyTCPIP s;
    s.traceWriter = &trace;
    s.setLogging(k.flags);
    s.dumpSuppress = k.suppress;
    s.unsafeDump = k.unsafe;
    s.logDataStream(k.data.data(), k.data.size(), k.kind, k.data.size());
    EXPECT_EQ(trace.text.find("HEX\t") != std::string::npos, k.dumped) << trace.text;
    // The header line comes first even where the dump is held back.
    EXPECT_EQ(trace.text.find(k.kind == 0 ? "Sending" : "Reading"), 0u);
  }
}

// Login records however they are written: a TDS 4.2 login in two packets of
// type 2, a LOGIN7 whose header and body go out in separate writes, one
// whose header itself is split, and ones whose length field is 0 or too
// short for the record. Only the header lines reach the log, until the
// server answers; the request after that is dumped again.
TEST(WireLogTest, LoginRecordsKeepToTheirHeaderLines) {
  // Builds a packet with an 8-byte header whose big-endian length includes the header: 4 bytes of
  // body give 12, written as 00 0C. The body repeats a marker text that can be searched for.
  auto packet = [](uint8_t type, uint8_t status, size_t bodyBytes) {
    std::vector<uint8_t> p = {type, status, uint8_t((bodyBytes + 8) >> 8), uint8_t(bodyBytes + 8), 0, 0, 1, 0};
    for (size_t i = 0; i < bodyBytes; ++i) p.push_back("SECRETPW"[i % 8]);
    return p;
  };
  const std::vector<uint8_t> batch = packet(0x01, 0x01, 4);
  // The dump puts a space after each character, so a leaked marker would appear spaced out like
  // this.
  auto secretShown = [](const std::string& log) { return log.find("S E C R E T P W") != std::string::npos; };
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> writes;
  };
  std::vector<uint8_t> login7 = packet(0x10, 0x01, 90);
  std::vector<uint8_t> zeroLength = login7, shortLength = login7;
  zeroLength[2] = zeroLength[3] = 0;
  // Claims 12 bytes while the record has 98, so trusting the field would end the login far too
  // early.
  shortLength[3] = 12;
  // Status 0 says that more packets follow and 1 marks the last, so the login goes on into the
  // second packet.
  std::vector<uint8_t> first42 = packet(0x02, 0x00, 504), second42 = packet(0x02, 0x01, 59);
  Case cases[] = {
      {"tds42", {first42, second42}},
      {"login7 in two writes", {{login7.begin(), login7.begin() + 8}, {login7.begin() + 8, login7.end()}}},
      {"login7 header split",
       {{login7.begin(), login7.begin() + 1}, {login7.begin() + 1, login7.begin() + 20}, {login7.begin() + 20, login7.end()}}},
      {"login7 length 0 in two writes",
       {{zeroLength.begin(), zeroLength.begin() + 20}, {zeroLength.begin() + 20, zeroLength.end()}}},
      {"login7 length short of the record",
       {{shortLength.begin(), shortLength.begin() + 20}, {shortLength.begin() + 20, shortLength.end()}}},
      {"sspi in three writes", {{0x11, 0x01, 0x00}, {0x28, 0, 0, 1, 0, 'S', 'E', 'C', 'R', 'E', 'T', 'P', 'W'},
                                std::vector<uint8_t>(24, 'S')}},
  };
  for (const Case& k : cases) {
    StringTrace trace;
    WyTCPIP s;
    s.traceWriter = &trace;
    s.setLogging(1);
    // All pieces go through the same socket, which has to recognize the later ones as part of the
    // login.
    for (const auto& w : k.writes) s.logDataStream(w.data(), w.size(), 0, 0);
    EXPECT_FALSE(secretShown(trace.text)) << k.name << "\n" << trace.text;
    EXPECT_EQ(trace.text.find("HEX\t"), std::string::npos) << k.name;
    // The server's answer ends the login. It must be logged as received, and before the batch.
    const uint8_t reply[] = {0x04, 0x01, 0x00, 0x08, 0, 0, 1, 0};
    s.logDataStream(reply, sizeof reply, 1, 4096);
    s.logDataStream(batch.data(), batch.size(), 0, 0);
    // These four bytes are the start of the batch's header, so they show that dumping has resumed.
    EXPECT_NE(trace.text.find("01 01 00 0C"), std::string::npos) << k.name << "\n" << trace.text;
  }
}

// Works inside the temporary home, because the log files are created under plain names in the
// current directory.
class WireLogFileTest : public TempHome {
 protected:
  void SetUp() override {
    // Has to run first, since path("") below needs the temporary directory.
    TempHome::SetUp();
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldDir_ = cwd;
    ASSERT_EQ(chdir(path("").c_str()), 0);
  }
  void TearDown() override {
    // Leaves the directory before the base class cleans it up.
    ASSERT_EQ(chdir(oldDir_.c_str()), 0);
    TempHome::TearDown();
  }
  std::string oldDir_;
};

TEST_F(WireLogFileTest, NextFreeNameOwnerOnlyAndNoPlantedLink) {
  // Takes the first two names, one with a file and one with a link, so the log has to end up in
  // 2.out.
  write("0.out", "taken");
  write("target", "keep");
  ASSERT_EQ(symlink(path("target").c_str(), path("1.out").c_str()), 0);
  {
    WyTCPIP s;
    s.setLogging(1);
    ASSERT_GT(s.logFile, 0);
    s.logDataStream(nullptr, 1, 4, 0);
    s.logDataStream(nullptr, 1, 7, 0);
    // The open log moves along with the connection: the source drops its file, and the copy goes
    // on writing after the earlier lines.
    WyTCPIP copy(s, 1);
    EXPECT_EQ(s.logFile, 0);
    copy.logDataStream(nullptr, 2, 4, 0);
  }
  // Both sockets are gone by now, so the file is closed and complete.
  std::ifstream f(path("2.out"));
  std::stringstream all;
  all << f.rdbuf();
  EXPECT_EQ(all.str(), "SO_RCVBUF is 1\nSO_SNDBUF is 1\nSO_RCVBUF is 2\n");
  struct stat st{};
  ASSERT_EQ(stat(path("2.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream t(path("target"));
  std::string kept;
  t >> kept;
  // A log opened through the link would have changed this text.
  EXPECT_EQ(kept, "keep");
  // Logging off closes the file; the default is off.
  WyTCPIP quiet;
  EXPECT_EQ(quiet.isLogging(), 0);
  EXPECT_EQ(quiet.logFile, 0);
}

TEST_F(WireLogFileTest, OpenLogsBufferSizesAndTraffic) {
  LoopbackPeer peer;
  WyTCPIP s;
  // Switched on before opening, because the buffer sizes are logged while the pipe opens.
  s.setLogging(1);
  s.receiveBufferSize = 100000;
  ASSERT_EQ(s.openPipe(peer.port(), nullptr, reinterpret_cast<const uchar*>("127.0.0.1"), nullptr), 0);
  ASSERT_GE(peer.accept(), 0);
  peer.send("ab");
  uint8_t buf[8];
  uint64_t got = 0;
  // Gives the two bytes ample time to arrive; with the short default the read could return -3.
  s.peekTimeout = 5000;
  ASSERT_EQ(s.readPipe(buf, sizeof buf, &got, 1), 0);
  // Closes the file, so that everything is in it when it is read back.
  s.setLogging(0);
  std::ifstream f(path("0.out"));
  std::stringstream all;
  all << f.rdbuf();
  // Searching backwards from 0 tests the beginning of the text only. The size that follows is up
  // to the system and is not compared.
  EXPECT_EQ(all.str().rfind("100000 desired, SO_RCVBUF is ", 0), 0u) << all.str();
  EXPECT_NE(all.str().find("desired. SO_SNDBUF is "), std::string::npos);
  EXPECT_NE(all.str().find("Reading 2 bytes (requested 8)\n"), std::string::npos);
}

}  // namespace
