// The TCP transport under the TDS packet layer: open, read with time-out,
// write, attention write, poll for data, close and last error, reached by
// the layers above only through a connection's NetLibraryVector.
#pragma once

#include <sys/uio.h>


#include <sql.h>
#include <sqlucode.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct ConnectionHandle;

// One open transport; allocated zero-filled (ConnectionObjectSize bytes)
// by the login step with its owner set.
struct NetConnection {
  int32_t socket;  // -1 when none is open
  uint16_t serverPort;
  sockaddr_storage peerAddress;  // 128 bytes
  int16_t errorCode;    // errno, 110 time-out, 11 failed step, 0 name lookup
  int16_t returnValue;  // -2 time-out, 11 other failure
  const char* functionName;
  const char* stepName;  // points at stepText or at static text
  char stepText[256];
  char errorText[256];
  SQLWCHAR wideErrorText[256];
  ConnectionHandle* owner;  // client converter and out-of-band setting
  int32_t openTimeoutMs;    // longest wait for the connection to open; 0 none
  int32_t slicedSocket;     // the socket + 1 whose receives wake every slice; 0 none
};

inline constexpr int kNetTimeoutCode = 110;
// A wait without limit that still comes back, as a time-out, after
// kReceiveSliceMs without a byte, so that the caller can look at what else
// may end its wait (an attention sent by another thread) and wait again;
// *err tells it (the slice is not recorded as the last error). The receive
// itself waits, bounded by the socket's receive time-out: no system call
// is added while bytes come.
inline constexpr int kWaitInSlices = -2;
inline constexpr int kReceiveSliceMs = 1000;
inline constexpr int kNetFailureCode = 11;
inline constexpr uint32_t kNetLibraryVersion = 0x0700026F;

// Entry points; those that can fail set *err to 0 on entry and return 0
// with *err set on failure.
int ConnectionObjectSize();
int ConnectionRead(NetConnection* conn, void* buffer, uint16_t readcount, uint16_t readmax,
                   int timeout, int64_t* err);
// ConnectionRead with the wait in milliseconds (-1 without limit, 0 none,
// or kWaitInSlices): a time-out of one second cannot be said in
// ConnectionRead's seconds, where 1 means "do not wait".
int ConnectionReadWithin(NetConnection* conn, void* buffer, uint16_t readcount, uint16_t readmax,
                         int waitMs, int64_t* err);
int ConnectionWrite(NetConnection* conn, const void* data, uint16_t writecount, int64_t* err);
int ConnectionWriteOOB(NetConnection* conn, const void* data, uint16_t writecount, int64_t* err);
// Waits at most waitMs for the socket to take bytes: 1 when it can, 0 when
// the wait ended (or failed; the write that follows tells why).
int ConnectionWaitWritable(NetConnection* conn, int waitMs);
// Sends the parts one after another as one stream of bytes, handing them to
// the kernel together (one system call unless the socket takes less). The
// parts are consumed: on return they describe what was not sent. The number
// of bytes sent, or 0 with *err set.
int ConnectionWriteGather(NetConnection* conn, iovec* parts, int count, int64_t* err);
// ConnectionWriteGather that waits at most waitMs in all (0: not at all,
// kWaitInSlices: one slice) for the socket to take the bytes, so that the
// caller can look at its deadlines and at a cancel between waits. The
// bytes sent by this call; *err is 0 when every part went out, 110 when
// the wait ended first (not recorded as the last error: it is no failure),
// else the failure's code. The array is consumed in place (a part sent
// whole becomes empty), so a second call with it goes on where this one
// stopped. The first send is tried at once: a write the socket takes whole
// costs one call, as ConnectionWriteGather. With takenAtMs, the monotonic
// milliseconds of the last send that took bytes go there (untouched when
// none did), so that a time-out restarted by progress counts from then and
// not from the end of the wait.
int ConnectionWriteWithin(NetConnection* conn, iovec* parts, int count, int waitMs, int64_t* err,
                          bool outOfBand = false, int64_t* takenAtMs = nullptr);
int ConnectionTransact(NetConnection* conn, void* readbuffer, const void* writedata,
                       uint16_t writecount, uint16_t readcount, uint16_t readmax, int timeout,
                       int64_t* err);
int ConnectionStatus();
int ConnectionOpenW(NetConnection* conn, const SQLWCHAR* identity, int64_t* err);
int ConnectionOpen(NetConnection* conn, const char* identity, int64_t* err);
int ConnectionClose(NetConnection* conn, int64_t* err);
int ConnectionServerEnumW(void* request, void* result, uint16_t* count);
uint32_t ConnectionVer();
int ConnectionError(NetConnection* conn, int64_t* code, const SQLWCHAR** text, int64_t* returnvalue);

// The table of entry points each connection calls through.
struct NetLibraryVector {
  int (*objectSize)();
  int (*read)(NetConnection*, void*, uint16_t, uint16_t, int, int64_t*);
  int (*write)(NetConnection*, const void*, uint16_t, int64_t*);
  int (*transact)(NetConnection*, void*, const void*, uint16_t, uint16_t, uint16_t, int, int64_t*);
  int (*writeOOB)(NetConnection*, const void*, uint16_t, int64_t*);
  int (*status)();
  int (*openW)(NetConnection*, const SQLWCHAR*, int64_t*);
  int (*close)(NetConnection*, int64_t*);
  int (*checkForData)(NetConnection*, int32_t*, int64_t*);
  void* unused;
  int (*serverEnumW)(void*, void*, uint16_t*);
  uint32_t (*version)();
  int (*error)(NetConnection*, int64_t*, const SQLWCHAR**, int64_t*);
};

// Fills the vector with this library's entry points.
void BindNetLibraryVector(NetLibraryVector* vector);

// Records a failure: code, function and step, error texts and the return
// value (-1 picks -2 for a time-out, else 11).
void ConnectionSetError(NetConnection* conn, const char* function, const char* step, int code,
                        int returnValue);
// Rebuilds the UTF-16 error text from the 8-bit one.
void WidenErrorText(NetConnection* conn);
// Looks up getaddrinfo and kin in the running program once per process.
int ResolveAddrInfo();
// IPv4 address of a host name through gethostbyname_r.
int MapHostNameToAddress(NetConnection* conn, const char* host, uint32_t* address, int64_t* err);

// Process-wide trace level (a data source's debug value); non-zero makes
// the transport and the packet layer trace to standard error.
int NetTraceLevel();

// --- net-library -------------------------------------------------------------
int ConnectionCheckForData(NetConnection* conn, int32_t* ready, int64_t* err);

void SetNetTraceLevel(int level);
