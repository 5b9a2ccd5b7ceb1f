// The TLS socket whose handshake travels inside pre-login packets: the
// owner exchanges its plain pre-login packets first, then openSSL runs the
// handshake with every TLS record framed in pre-login packets; afterwards
// TLS records flow on the stream unframed. Negotiation is capped at TLS 1.2,
// as the servers that frame their handshake this way expect.
#pragma once

#include <cstdint>

#include "util/security/wy_ssl_sock.h"

class WySSLSS : public WySSLSock {
 public:
  WySSLSS();
  ~WySSLSS() override;

  WyNetStatus openPipe(uint16_t port, const ushort* hostW, const uchar* host, const ushort* spec) override;
  WyNetStatus closePipe() override;
  WyNetStatus writePipe(const uint8_t* data, uint64_t length, int32_t outOfBand) override;
  WyNetStatus readPipe(uint8_t* buffer, uint64_t size, uint64_t* received, int32_t blocking) override;
  void reset() override;
  int openSSL() override;
  void closeSSL() override;

  // The BIO functions: bytes taken or delivered, or a negative status.
  int sslss_write(const char* data, int length);
  int sslss_read(char* buffer, int length);
  static long sslss_ctrl(void* bio, int command, long number, void* pointer);

  static constexpr int kPacketBufferSize = 8192;
  static constexpr int kHeaderSize = 8;

  void* preLoginBio = nullptr;
  WySSLSS* preLoginSocket = this;
  // 0 plain, 1 handshake inside pre-login packets, 2 TLS on the stream.
  int32_t preLoginPhase = 0;
  int32_t packetRemaining = 0;
  int32_t packetLength = 0;
  uint8_t* packetBuffer = nullptr;

 private:
  void* bioMethod = nullptr;
  void dropPacket();
  void releaseBio();
};
