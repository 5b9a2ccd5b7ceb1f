// The TLS client socket: a WyTCPIP that runs an OpenSSL client handshake
// once the TCP connection is up and then reads and writes through TLS. The
// library is bound at run time through the two TLS call mappers. The server
// certificate is verified against a trust store and its name is checked
// whenever a name is known; only a clean verification is accepted.
#pragma once

#include <cstdint>

#include "util/security/tls_call_mappers.h"
#include "util/security/wy_sock.h"

class WySSLSS;

// Message numbers of the TLS socket.
enum : ushort {
  kWyErrTlsVerify = 7528,
  kWyErrTlsHandshakeTimedOut = 7529,
  kWyErrTlsLibrary = 7530,
  kWyErrTlsMethod = 7531,
  kWyErrTlsTrustStore = 7532,
  kWyErrTlsIo = 7533,
  kWyErrTlsAppVerify = 7565,
  kWyErrTlsKeyStore = 7566,
  kWyErrTlsHostName = 7568,
  kWyErrTlsCipherList = 7569,
  kWyErrTlsHandshake = 7570,
};

// What the BIO callbacks receive: the socket whose wait the read callback
// uses and, for the pre-login socket, its framing state.
struct WyBioCallbackArgument {
  class WySSLSock* socket = nullptr;
  WySSLSS* preLogin = nullptr;
};

class WySSLSock : public WyTCPIP {
 public:
  WySSLSock() { protocolType = wyProtocolSSL; }
  // Takes the plain socket's settings (and with takeOver its connection);
  // readTimeout keeps the plain socket's value.
  WySSLSock(WyTCPIP& source, int takeOver);
  ~WySSLSock() override;

  int setTrustStore(const char* path, const char* password);
  int setKeyStore(const char* path, const char* storePassword, const char* keyPassword);
  int setCertificateHostName(const char* name);
  int setSSLLibName(const char* name);
  int setCryptoLibName(const char* name);

  int initSSL();
  virtual int openSSL();
  int startSSL();
  virtual void closeSSL();

  WyNetStatus openPipe(uint16_t port, const ushort* hostW, const uchar* host, const ushort* spec) override;
  WyNetStatus closePipe() override;
  WyNetStatus writePipe(const uint8_t* data, uint64_t length, int32_t outOfBand) override;
  WyNetStatus readPipe(uint8_t* buffer, uint64_t size, uint64_t* received, int32_t blocking) override;
  void reset() override;

  WyNetStatus writeSSL(const uint8_t* data, uint64_t length);
  WyNetStatus readSSL(uint8_t* buffer, uint64_t size, uint64_t* received);
  // 0 when no name is to be checked, 50 when the certificate does not carry
  // the name, else the library's verification result.
  long checkPeerCertificateHostName();
  const void* getSSLMethod();
  int handle_pkcs12(const char* path, const char* password, void** certificate, void** key, void** caStack);
  WyNetStatus handle_read_timeout();

  // The largest piece one TLS read or write handles.
  static constexpr int kPieceSize = 16300;

  WyBioCallbackArgument bioCallbackArgument;
  const void* sslMethod = nullptr;
  void* sslContext = nullptr;
  void* sslConnection = nullptr;
  void* certStore = nullptr;
  void* readBio = nullptr;
  void* customBio = nullptr;
  int64_t options = 0;
  int64_t mode = 0;
  int32_t sslOpen = 0;
  char* trustStore = nullptr;
  char* trustStorePassword = nullptr;
  char* keyStore = nullptr;
  char* keyStorePassword = nullptr;
  char* keyPassword = nullptr;
  char* certificateHostName = nullptr;
  char* serverName = nullptr;
  int16_t validate = 1;
  // 0 SSL 2, 1 SSL 3, 2 TLS 1.0 (all refused); 3 and 4 negotiate TLS 1.2 or
  // later.
  int32_t protocol = 4;
  const char* cipherList = nullptr;
  WySSLCallMapper sslMapper;
  WyCryptoCallMapper cryptoMapper;
  bool sslLibNameSet = false;
  char sslLibName[1025] = {};
  bool cryptoLibNameSet = false;
  char cryptoLibName[1025] = {};
  int32_t handshakeTimeout = 30000;
  // Set by the read callback when a wait for TLS data ran out.
  int32_t readWaitStatus = 0;

 protected:
  // The protocol version number of TLS 1.2: the floor of every context and
  // the cap of the pre-login socket's.
  static constexpr long kTls12Version = 0x0303;
  // The highest protocol version the context may negotiate (0: no cap).
  long maxProtocolVersion = 0;
  int setServerName(const ushort* hostW, const uchar* host);
  void installReadCallback(bool on);
  void wipePasswords();
  // Frees what handle_pkcs12 handed out (any of them may be null).
  void freePkcs12Parts(void* certificate, void* key, void* caStack);
};

// Names the socket whose TLS calls run on this thread for one scope: the
// callbacks OpenSSL makes during those calls (verification, read waits,
// the pre-login BIO) find their socket through it.
class WyTlsActive {
 public:
  explicit WyTlsActive(WySSLSock* socket);
  ~WyTlsActive();
  WyTlsActive(const WyTlsActive&) = delete;
  WyTlsActive& operator=(const WyTlsActive&) = delete;
  static WySSLSock* current();

 private:
  WySSLSock* previous;
};

// 1 when the verification result is accepted, else 0 with the message
// number of the failure.
int process_error_code(int32_t verifyResult, uint16_t* messageNumber);
