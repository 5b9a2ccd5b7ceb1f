// The socket layer: the C interface over one TCP connection (open by name
// or IPv4 address, read, write, urgent data, poll, close, error record) and
// the few further system calls the socket classes need. Nothing here posts
// on the thread's error list: failures are kept in the connection object.
#pragma once

#include <cstdint>

#include "util/base/wy_types.h"

// One poll entry, laid out as the system's poll record.
struct BosPollEntry {
  int32_t fd;
  int16_t events;
  int16_t revents;
};

// The linger record, laid out as the system's.
struct BosLinger {
  int32_t onoff;
  int32_t seconds;
};

struct ConnectionObject {
  int32_t socket;
  BosPollEntry poll;
  uint16_t port;
  alignas(8) uchar peer[128];
  uint16_t errorCode;
  uint16_t secondCode;
  const char* stepName;
  const char* callName;
  char errorText[528];
  int32_t sendBufferWanted;
  int32_t receiveBufferWanted;
  int32_t keepAlive;
  int32_t lingerOn;
  BosLinger linger;
};

struct AddrInfoFunctions {
  void* getaddrinfo;
  void* freeaddrinfo;
  void* gai_strerror;
  void* if_nametoindex;
  void* getsockname;
  void* getnameinfo;
  int32_t scopedNamesAccepted;
  int32_t scopeProbed;
};

extern "C" {
unsigned ConnectionObjectSize(void);
int ConnectionOpen(ConnectionObject* c, const char* host, uint16_t port, int32_t* error, AddrInfoFunctions* resolver,
                   long deadlineMillis);
int ConnectionOpenV4(ConnectionObject* c, const char* host, uint16_t port, int32_t* error);
uint16_t ConnectionRead(ConnectionObject* c, void* buffer, uint16_t readcount, uint16_t readmax, int32_t timeout,
                        int32_t* error);
uint16_t ConnectionWrite(ConnectionObject* c, const void* data, uint16_t writecount, int32_t* error);
uint16_t ConnectionWriteOOB(ConnectionObject* c, const void* data, uint16_t writecount, int32_t* error);
uint16_t ConnectionTransact(ConnectionObject* c, void* readBuffer, const void* data, uint16_t writecount,
                            uint16_t readcount, uint16_t readmax, int32_t timeout, int32_t* error);
int ConnectionClose(ConnectionObject* c, int32_t* error);
int ConnectionCheckForData(ConnectionObject* c, int64_t* dataWaiting, int32_t* error);
int ConnectionError(ConnectionObject* c, int32_t* code, char** text, int32_t* secondCode);
long ConnectionVer(void);
int ConnectionStatus(void);
void ConnectionMode(void);
int ConnectionServerEnum(void* buffer, int32_t size, int16_t* count);
int ConnectionServerEnumW(void* buffer, int32_t size, int16_t* count);
}

// The wait of ConnectionRead in milliseconds (10,000); tests shorten it.
void bosSetConnectionReadWait(int millis);

// Looks up the resolver family in the process's own symbol scope: 0 when
// getaddrinfo, freeaddrinfo, gai_strerror, getsockname and getnameinfo are
// all there (if_nametoindex may be missing), else 1.
int bosSockLoadResolver(AddrInfoFunctions* resolver);

// Waits on n entries for at most millis (negative: no limit). The number of
// ready entries, 0 on expiry, or -1 with *error the system error.
int bosSockPoll(BosPollEntry* entries, unsigned n, int millis, int* error);
// One receive: the bytes received (0: the peer closed), or -1 with *error.
long bosSockRecv(int fd, void* buffer, ulong len, int* error);
// The local port of the socket, -1 when it cannot be read.
int bosSockLocalPort(int fd);
// The current receive (which 0) or send (1) buffer size; -1 when unreadable.
long bosSockBufferSize(int fd, int which);
// The numeric local address of an IPv6 socket in text: 0, else 1.
int bosSockLocalIPv6Text(int fd, char* text, ulong size);
// Creates a new wire-log file, never following a link or reusing a file:
// the descriptor, -2 when the name exists, -1 on another failure.
int bosSockCreateLog(const uchar* path);

// System error numbers the socket classes tell apart.
enum : int {
  kBosEINTR = 4,
  kBosEAGAIN = 11,
  kBosEPIPE = 32,
  kBosETIME = 62,
  kBosECONNRESET = 104,
  kBosETIMEDOUT = 110,
};
