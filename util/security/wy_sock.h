// Socket objects: WySock holds what every socket shares (the settings, the
// optional wire log with hex, ASCII and EBCDIC columns) and creates the
// socket class of a protocol; WyTCPIP is the plain TCP socket over the
// Connection interface, turning failures into numbered errors.
#pragma once

#include <cstdint>

#include "util/base/os_layer_socket.h"
#include "util/base/wy_object.h"
#include "util/base/wy_types.h"

class WyTracing;

// Result of every pipe operation.
using WyNetStatus = int;
enum : int {
  kWyNetOk = 0,
  kWyNetFailed = -1,
  kWyNetTimedOut = -2,
  kWyNetBlockingTimedOut = -3,
  kWyNetLost = -13,
  kWyNetOther = -233,
};

enum WyProtocolType : int { wyProtocolTCPIP = 0, wyProtocolSSL = 2, wyProtocolSSLSS = 3 };

// Message numbers of the socket classes.
enum : ushort {
  kWyErrNetCall = 7500,
  kWyErrNetTimedOut = 7501,
  kWyErrNetLost = 7503,
  kWyErrNetOther = 7504,
  kWyErrNetOpen = 7505,
  kWyErrNetNoAddress = 7508,
  kWyErrNetOpenTimedOut = 7513,
};

// The character an EBCDIC byte shows in the wire log ('.' when none).
uint8_t WyEbcdicToAscii(uint8_t byte);

class WySock : public WyObject {
 public:
  WySock() = default;
  // Copies the settings; with takeOver the copy also takes the source's log
  // file. Without it the copy opens no file of its own: one file, one owner.
  WySock(WySock& source, int takeOver);
  WySock(const WySock&) = delete;
  WySock& operator=(const WySock&) = delete;
  ~WySock() override;

  virtual WyNetStatus openPipe(uint16_t port, const ushort* hostW, const uchar* host, const ushort* spec) = 0;
  virtual WyNetStatus closePipe() = 0;
  virtual WyNetStatus writePipe(const uint8_t* data, uint64_t length, int32_t outOfBand) = 0;
  virtual WyNetStatus readPipe(uint8_t* buffer, uint64_t size, uint64_t* received, int32_t blocking) = 0;
  virtual void reset() = 0;

  static WySock* createSocket(WyProtocolType type);

  void setLogging(uint16_t flags);
  uint16_t isLogging() const { return logFlags; }
  // kind 0 sent data, 1 received data, 2 to 9 buffer-size lines.
  void logDataStream(const uint8_t* data, uint64_t count, int32_t kind, uint64_t extra);
  void write(const void* text, uint64_t length);

  int32_t logFile = 0;
  uint16_t logFlags = 0;
  WyTracing* traceWriter = nullptr;
  int32_t dumpSuppress = 0;
  int32_t readTimeout = 0;
  int32_t reportErrors = 1;
  int32_t connected = 0;
  int32_t protocolType = 4;
  // Nonzero dumps login and TLS application records too, which otherwise
  // get their header line only: those bytes carry credentials and secrets.
  int32_t unsafeDump = 0;

 private:
  bool mayDump(const uint8_t* data, uint64_t count) const;
  // Follows the packets of the sent stream across writes: true when any
  // byte of this write belongs to a login or authentication packet.
  bool touchesLogin(const uint8_t* data, uint64_t count);
  uint8_t sentHead[4] = {};
  uint8_t sentHeadHave = 0;
  uint32_t sentLeft = 0;  // bytes of the current packet still to come
  // sentLeft while a login or authentication message is being sent: it
  // ends when the peer answers.
  static constexpr uint32_t kUntilAnswered = 0xFFFFFFFFu;
};

class WyTCPIP : public WySock {
 public:
  WyTCPIP() { protocolType = wyProtocolTCPIP; }
  // With takeOver the copy takes the source's connection (and log file) and
  // the source is left unconnected; without it the copy gets the settings
  // only, so that no connection is ever closed twice.
  WyTCPIP(WyTCPIP& source, int takeOver);
  ~WyTCPIP() override;

  WyNetStatus openPipe(uint16_t port, const ushort* hostW, const uchar* host, const ushort* spec) override;
  WyNetStatus closePipe() override;
  WyNetStatus writePipe(const uint8_t* data, uint64_t length, int32_t outOfBand) override;
  WyNetStatus readPipe(uint8_t* buffer, uint64_t size, uint64_t* received, int32_t blocking) override;
  void reset() override;
  WyNetStatus peekPipe();
  static void peekTwoPipes(WyTCPIP* a, WyNetStatus* statusA, WyTCPIP* b, WyNetStatus* statusB, uint64_t seconds);
  uint16_t getSocketFamily() const;
  int getLocalTextIPv6Address(char* text, uint64_t size) const;
  static int initSocketAPI();
  void addNetLibError(WyNetStatus status, int64_t code);

  char portTag[4] = {};
  int32_t localPort = 0;
  ConnectionObject* connection = nullptr;
  int32_t peekTimeout = 1;
  int32_t timedOut = 0;
  int32_t keepAlive = 0;
  int32_t lingerMode = 1;
  uint64_t sendBufferSize = 0;
  uint64_t receiveBufferSize = 0;
  int64_t maxReadSize = 0;

  static AddrInfoFunctions addrInfo;
  static int socketAPIInitialised;
  static int addrInfoAvailable;

 private:
  WyNetStatus lost();
  WyNetStatus failed(int systemError);
  void dropConnection();
};
