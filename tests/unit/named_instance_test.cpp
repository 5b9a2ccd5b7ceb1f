// Named-instance lookup: reading the resolution service's reply, and asking
// the emulator's responder over loopback UDP.
#include <algorithm>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "driver/odbc/named_instance.h"
#include "emulator_session.h"

namespace {

std::vector<uint8_t> Reply(const std::string& body, int headerLength = -1) {
  const size_t n = headerLength < 0 ? body.size() : size_t(headerLength);
  std::vector<uint8_t> out(3 + body.size());
  out[0] = 0x05;
  out[1] = uint8_t(n);
  out[2] = uint8_t(n >> 8);
  std::copy(body.begin(), body.end(), out.begin() + 3);
  return out;
}

const std::string kTwo =
    "ServerName;H;InstanceName;MSSQLSERVER;IsClustered;No;Version;15.0;tcp;1433;;"
    "ServerName;H;InstanceName;SALES;IsClustered;No;Version;15.0;tcp;2001;;";

TEST(NamedInstance, FindsThePortOfTheWantedInstance) {
  struct Case {
    std::string body, instance;
    bool found;
    std::string port;
  } cases[] = {
      {kTwo, "SALES", true, "2001"},
      {kTwo, "sales", true, "2001"},  // any case
      {kTwo, "", true, "1433"},       // no instance: the first with a tcp entry
      {kTwo, "HR", false, ""},
      // Named pipes only: no tcp entry.
      {"ServerName;H;InstanceName;SALES;IsClustered;No;np;\\\\H\\pipe\\sql\\query;;", "SALES", false, ""},
      // Without an instance, a record without tcp is passed over.
      {"ServerName;H;InstanceName;A;np;x;;ServerName;H;InstanceName;B;tcp;3000;;", "", true, "3000"},
      // Port text that is not a port.
      {"ServerName;H;InstanceName;SALES;tcp;99999;;", "SALES", false, ""},
      {"ServerName;H;InstanceName;SALES;tcp;20x1;;", "SALES", false, ""},
      {"ServerName;H;InstanceName;SALES;tcp;;;", "SALES", false, ""},
      // A record cut short.
      {"ServerName;H;InstanceName", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " / " + c.instance);
    std::vector<uint8_t> r = Reply(c.body);
    std::string port;
    EXPECT_EQ(c.found, FindInstancePort(r.data(), r.size(), c.instance, &port));
    if (c.found) {
      EXPECT_EQ(c.port, port);
    }
  }
}

TEST(NamedInstance, HonoursTheHeaderLength) {
  // The header says the body ends before the SALES record.
  const size_t first = kTwo.find("ServerName;H;InstanceName;SALES");
  std::vector<uint8_t> r = Reply(kTwo, int(first));
  std::string port;
  EXPECT_FALSE(FindInstancePort(r.data(), r.size(), "SALES", &port));
  // A length beyond the datagram reads only what arrived.
  r = Reply("ServerName;H;InstanceName;SALES;tcp;2001;;", 4000);
  EXPECT_TRUE(FindInstancePort(r.data(), r.size(), "SALES", &port));
  EXPECT_EQ("2001", port);
  EXPECT_FALSE(FindInstancePort(r.data(), 2, "", &port));
}

// Starts the emulator's responder on a loopback address of its own and
// returns the UDP port it announced.
int StartResponder(marl::test::Emulator& emu) {
  std::istringstream line(emu.ReadLine());
  std::string word, address;
  int port = 0;
  line >> word >> address >> port;
  EXPECT_EQ("udp", word);
  return port;
}

TEST(NamedInstance, AsksTheEmulatorsResponder) {
  const std::string host = "127.0.0.41";
  marl::test::Emulator emu({"--udp", host, "--udp-port", "0", "--instance", "MSSQLSERVER:1433",
                            "--instance", "SALES:2001"});
  const int udp = StartResponder(emu);
  ASSERT_GT(udp, 0);
  std::string port;
  // The lookup returns as soon as the answer arrives; the long wait only
  // gives a loaded machine's responder time to answer.
  EXPECT_EQ(InstanceLookup::kFound, LookupInstancePort(host, "Sales", uint16_t(udp), 15000, &port));
  EXPECT_EQ("2001", port);
  EXPECT_EQ(InstanceLookup::kNotListed, LookupInstancePort(host, "HR", uint16_t(udp), 15000, &port));
}

TEST(NamedInstance, SilentHostTimesOutAfterAboutASecond) {
  const std::string host = "127.0.0.42";
  marl::test::Emulator emu({"--udp", host, "--udp-port", "0", "--udp-mode", "silent"});
  const int udp = StartResponder(emu);
  std::string port;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(InstanceLookup::kNoReply, LookupInstancePort(host, "SALES", uint16_t(udp), 1000, &port));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(ms.count(), 900);
  EXPECT_LT(ms.count(), 3000);
}

TEST(NamedInstance, IgnoresAReplyFromAnotherAddress) {
  // The asked address receives the request; a different address answers.
  int asked = socket(AF_INET, SOCK_DGRAM, 0), other = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{}, b{};
  a.sin_family = b.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.43", &a.sin_addr);
  inet_pton(AF_INET, "127.0.0.44", &b.sin_addr);
  ASSERT_EQ(0, bind(asked, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, bind(other, reinterpret_cast<sockaddr*>(&b), sizeof b));
  socklen_t len = sizeof a;
  getsockname(asked, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread spoofer([&] {
    uint8_t request[16];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    if (recvfrom(asked, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &fromLength) < 1)
      return;
    std::vector<uint8_t> r = Reply("ServerName;H;InstanceName;SALES;tcp;6666;;");
    sendto(other, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
  });
  std::string port;
  EXPECT_EQ(InstanceLookup::kNoReply,
            LookupInstancePort("127.0.0.43", "SALES", ntohs(a.sin_port), 800, &port));
  spoofer.join();
  close(asked);
  close(other);
}

}  // namespace
