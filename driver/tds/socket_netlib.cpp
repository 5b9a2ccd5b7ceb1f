/*
 * Carries the driver's packets over a TCP socket: opening by a host,port identity, reading,
 * writing, waiting and closing. ConnectionOpenW narrows the identity and passes it to
 * ConnectionOpen, which takes the address-info route when the running program has those functions
 * and the IPv4 route otherwise. NetConnection holds the socket, -1 when closed, and a record of
 * the last failure, which ConnectionSetError fills and ConnectionError hands out. Success does not
 * clear that record. BindNetLibraryVector puts the entry points into a table of function pointers.
 */
#include "driver/tds/socket_netlib.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "driver/core/handles.h"
#include "driver/core/codepage_convert.h"

namespace {

std::atomic<int> g_traceLevel{0};

const char kDashes[] = "-----------------------------------\n";

bool Tracing() { return g_traceLevel.load(std::memory_order_relaxed) != 0; }

void TraceF(const char* format, ...) __attribute__((format(printf, 1, 2)));
void TraceF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fflush(stderr);
}

// Hex dump of bytes sent or received, 16 to a line.
void TraceData(const char* prefix, const uint8_t* data, int count) {
  for (int i = 0; i < count; ++i) {
    if (i % 16 == 0) fprintf(stderr, "\n%s data:", prefix);
    fprintf(stderr, " %02x", data[i]);
  }
  fprintf(stderr, "\n");
  fflush(stderr);
}

void TraceEintr(const char* step) {
  if (Tracing())
    TraceF("%sError in %s, returnvalue = EINTR\nRe-issuing %s command...\n%s", kDashes, step, step,
           kDashes);
}

// Login packets carry the password and authentication packets the
// credentials' answer: their bytes never reach a trace.
bool IsLoginPacket(const void* data, int count) {
  if (count < 1) return false;
  uint8_t type = *static_cast<const uint8_t*>(data);
  // Judges by the packet's first byte, so it has to be given the start of a packet. SendAll
  // therefore passes data, not the unsent rest.
  return type == 2 || type == 16 || type == 17;
}

// Records the failure and yields 0, so a caller can return it directly. The -1 lets
// ConnectionSetError derive the return value from the code, and *err gets the code as stored, in
// 16 bits.
int Fail(NetConnection* conn, int64_t* err, const char* function, const char* step, int code) {
  ConnectionSetError(conn, function, step, code, -1);
  if (err != nullptr) *err = conn->errorCode;
  return 0;
}

// A failed open names the address tried and the operating system's reason;
// nothing else of the connection string reaches the text.
int FailOpen(NetConnection* conn, int64_t* err, const char* host, const char* port,
             const char* reason, int code) {
  // Fail runs first for the code, function name and step; its text is then replaced, and the wide
  // text has to be made again from the new one.
  Fail(conn, err, "ConnectionOpen", "connect", code);
  snprintf(conn->errorText, sizeof conn->errorText, "ConnectionOpen: %.100s, port %.10s: %.100s.",
           host, port != nullptr ? port : "", reason);
  WidenErrorText(conn);
  return 0;
}

// connect() bounded by the open time-out: a peer that never completes the
// handshake (its SYNs dropped) fails with ETIMEDOUT instead of holding the
// caller for the kernel's minutes of retries. 0, or -1 with errno set.
int ConnectWithin(NetConnection* conn, int fd, const sockaddr* peer, socklen_t length) {
  const int limit = conn->openTimeoutMs;
  if (limit <= 0) return connect(fd, peer, length);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return connect(fd, peer, length);
  int result = connect(fd, peer, length);
  // An interrupted connect goes on in the background just as a non-blocking one does, so both are
  // waited for; calling connect again would not restart it.
  if (result != 0 && (errno == EINPROGRESS || errno == EINTR)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      // Whole milliseconds only, so less than one left counts as expired. The fixed deadline keeps
      // interrupted polls from stretching the limit.
      if (left <= 0) {
        errno = ETIMEDOUT;
        break;
      }
      pollfd pfd{fd, POLLOUT, 0};
      const int r = poll(&pfd, 1, int(left));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      if (r == 0) continue;
      // Writable means the attempt has ended, not that it succeeded; the outcome is in SO_ERROR.
      // If that cannot be read, result keeps connect's -1 and errno is getsockopt's.
      int error = 0;
      socklen_t n = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &n) != 0) break;
      if (error != 0) {
        errno = error;
        break;
      }
      result = 0;
      break;
    }
  }
  // fcntl may overwrite errno, which callers read for the reason. Blocking mode has to come back
  // as well: SendAll and the reads without a time limit rely on it.
  const int saved = errno;
  fcntl(fd, F_SETFL, flags);
  errno = saved;
  return result;
}

// Repeats send until the whole count is out and returns writecount, or 0 after a failure, even
// when part of the data had gone. It has no time limit of its own; a full socket blocks the
// caller.
int SendAll(NetConnection* conn, const void* data, uint16_t writecount, int64_t* err, int flags,
            const char* function) {
  if (err != nullptr) *err = 0;
  const auto* p = static_cast<const uint8_t*>(data);
  int sent = 0;
  const bool oob = (flags & MSG_OOB) != 0;
  while (sent < writecount) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE, which by
    // default ends the process.
    ssize_t n = send(conn->socket, p + sent, writecount - sent, flags | MSG_NOSIGNAL);
    if (Tracing()) {
      TraceF("ZURizuz: %s(): %d = send( %d, %p, %d, 0 )\n", function, static_cast<int>(n),
             conn->socket, static_cast<const void*>(p + sent), writecount - sent);
      if (n > 0 && !IsLoginPacket(data, writecount))
        TraceData(oob ? "ZURizuz: ConnectionWriteOOB():" : "ZURizuz: ConnectionWrite():",
                  p + sent, static_cast<int>(n));
    }
    if (n > 0) {
      sent += static_cast<int>(n);
      continue;
    }
    if (n == 0) return Fail(conn, err, function, "send", kNetFailureCode);
    if (errno == EINTR) {
      TraceEintr("send");
      continue;
    }
    int e = errno;
    if (Tracing())
      TraceF("%sConnectionWrite[%d]: writecount = %d\nsend( %d, %p, %d, 0 )\n"
             "Error in send, returnvalue = %d, errno = %d\n%s",
             kDashes, conn->socket, writecount, conn->socket, static_cast<const void*>(p + sent),
             writecount - sent, static_cast<int>(n), e, kDashes);
    return Fail(conn, err, function, "send", e);
  }
  return writecount;
}

// Leaves the error record alone. close may change errno, so callers that still need it save it
// first.
void CloseQuietly(NetConnection* conn) {
  if (conn->socket >= 0) close(conn->socket);
  conn->socket = -1;
}

// The address-info functions, found in the running program once.
using GetAddrInfoFn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
using FreeAddrInfoFn = void (*)(addrinfo*);
using GaiStrErrorFn = const char* (*)(int);
using IfNameToIndexFn = unsigned (*)(const char*);

// Process-wide. The function pointers are written once, inside the call_once of ResolveAddrInfo,
// and available is set after them; nothing writes them later, so readers take no lock.
struct AddrInfoApi {
  std::once_flag lookedUp;
  std::atomic<int> available{0};
  GetAddrInfoFn getaddrinfoFn = nullptr;
  FreeAddrInfoFn freeaddrinfoFn = nullptr;
  GaiStrErrorFn gaiStrErrorFn = nullptr;
  IfNameToIndexFn ifNameToIndexFn = nullptr;
  // How a host with an IPv6 zone resolves, settled by the first such open.
  std::atomic<int> zoneSettled{0};
  // 1: the resolver is given host%zone in one string. 0: it gets the bare host, and the interface
  // index goes into the address as scope id. Final once zoneSettled is 1.
  std::atomic<int> zoneWhole{1};
};

AddrInfoApi g_api;

// Splits host%zone,port: db%eth0,1433 gives host db, zone eth0 and port 1433; without a percent
// sign, zone is empty. An empty host, zone or port is refused. host and zone are copies, while
// *port points into identity and lives only as long as that does.
bool SplitIdentity(const char* identity, char* host, size_t hostSize, char* zone, size_t zoneSize,
                   const char** port) {
  const char* comma = strchr(identity, ',');
  if (comma == nullptr || comma[1] == '\0') return false;
  const char* percent = strchr(identity, '%');
  if (percent != nullptr && percent > comma) percent = nullptr;
  const char* hostEnd = percent != nullptr ? percent : comma;
  size_t hostLen = static_cast<size_t>(hostEnd - identity);
  if (hostLen == 0 || hostLen >= hostSize) return false;
  memcpy(host, identity, hostLen);
  host[hostLen] = '\0';
  zone[0] = '\0';
  if (percent != nullptr) {
    size_t zoneLen = static_cast<size_t>(comma - percent - 1);
    if (zoneLen == 0 || zoneLen >= zoneSize) return false;
    memcpy(zone, percent + 1, zoneLen);
    zone[zoneLen] = '\0';
  }
  *port = comma + 1;
  return true;
}

uint16_t PortOf(const char* text) { return static_cast<uint16_t>(strtoul(text, nullptr, 10)); }

// Resolves the host, then tries its addresses in list order until one connects. The open time-out
// applies to each address anew, so two silent addresses can take twice the limit. Returns 1 with
// socket and peerAddress set, or 0 with socket at -1.
int OpenAddrInfo(NetConnection* conn, const char* identity, int64_t* err) {
  if (Tracing()) TraceF("\nZURizuz: ConnectionOpen(): ServerIdentity=<%s>\n\n", identity);
  conn->socket = -1;
  char host[1024], zone[1024];
  const char* portText = nullptr;
  if (!SplitIdentity(identity, host, sizeof host, zone, sizeof zone, &portText))
    return Fail(conn, err, "ConnectionOpen", identity, kNetFailureCode);
  const bool hasZone = zone[0] != '\0';

  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  bool zoneInAddress = false;  // the zone goes into the scope id ourselves
  int rc;
  if (hasZone && g_api.zoneWhole.load()) {
    char whole[2048];
    snprintf(whole, sizeof whole, "%s%%%s", host, zone);
    rc = g_api.getaddrinfoFn(whole, nullptr, &hints, &list);
    if (rc == 0) {
      g_api.zoneSettled = 1;
      g_api.zoneWhole = 1;
    } else if (g_api.zoneSettled.load()) {
      // The joined form is known to work, so there is no second try. The resolver's code is no
      // errno: 0 is recorded as the error code and the reason appears only in the text.
      return FailOpen(conn, err, host, portText, g_api.gaiStrErrorFn(rc), 0);
    } else {
      // Not settled yet and the joined form failed. If the bare host resolves, the zone was the
      // obstacle, and later opens go straight to the scope id. If that fails too, nothing is
      // settled and the next open tries both forms again.
      rc = g_api.getaddrinfoFn(host, nullptr, &hints, &list);
      if (rc != 0) return FailOpen(conn, err, host, portText, g_api.gaiStrErrorFn(rc), 0);
      g_api.zoneSettled = 1;
      g_api.zoneWhole = 0;
      zoneInAddress = true;
    }
  } else {
    rc = g_api.getaddrinfoFn(host, nullptr, &hints, &list);
    if (rc != 0) return FailOpen(conn, err, host, portText, g_api.gaiStrErrorFn(rc), 0);
    zoneInAddress = hasZone;
  }
  const uint16_t port = PortOf(portText);
  conn->serverPort = port;
  unsigned scope = 0;
  // Stays 0 when the function is absent or the interface name is unknown; the connect is still
  // tried.
  if (zoneInAddress && g_api.ifNameToIndexFn != nullptr) scope = g_api.ifNameToIndexFn(zone);

  int lastError = 0;  // errno of the last connect tried
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      if (Tracing()) TraceF("Socket error, errno = %d\n", errno);
      continue;
    }
    conn->socket = fd;
    // A new socket may get the number of an earlier one; a stale mark would make SliceReceives
    // believe the receive time-out was already set on it.
    conn->slicedSocket = 0;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage local;
    memset(&local, 0, sizeof local);
    sockaddr_storage peer;
    if (ai->ai_addrlen > sizeof peer) {
      CloseQuietly(conn);
      continue;
    }
    // Changes go to a copy, leaving the resolver's list as it was. The resolver was asked for no
    // service, so the port has to be filled in below.
    memcpy(&peer, ai->ai_addr, ai->ai_addrlen);
    if (ai->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&local)->sin_family = AF_INET;
      reinterpret_cast<sockaddr_in*>(&peer)->sin_port = htons(port);
    } else if (ai->ai_family == AF_INET6) {
      auto* l6 = reinterpret_cast<sockaddr_in6*>(&local);
      l6->sin6_family = AF_INET6;
      auto* p6 = reinterpret_cast<sockaddr_in6*>(&peer);
      p6->sin6_port = htons(port);
      if (zoneInAddress) {
        l6->sin6_scope_id = scope;
        p6->sin6_scope_id = scope;
      }
    } else {
      CloseQuietly(conn);
      continue;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), ai->ai_addrlen) != 0) {
      if (Tracing()) TraceF("Bind error, errno = %d\n", errno);
      CloseQuietly(conn);
      continue;
    }
    if (ConnectWithin(conn, fd, reinterpret_cast<sockaddr*>(&peer), socklen_t(ai->ai_addrlen)) == 0) {
      memcpy(&conn->peerAddress, &peer, ai->ai_addrlen);
      g_api.freeaddrinfoFn(list);
      return 1;
    }
    // Saved before the trace and the close can change errno; the value from the last connect tried
    // is the one reported.
    lastError = errno;
    if (Tracing()) TraceF("Connect error, errno = %d\n", lastError);
    CloseQuietly(conn);
  }
  g_api.freeaddrinfoFn(list);
  // Only failed connects set lastError. If every address fell out earlier, at socket or bind,
  // there is no reason to quote and the general failure is recorded.
  if (lastError != 0) {
    char reason[128];
    // The GNU strerror_r returns the text and may leave the buffer untouched, so its result is
    // used and not reason itself.
    return FailOpen(conn, err, host, portText, strerror_r(lastError, reason, sizeof reason),
                    kNetFailureCode);
  }
  return Fail(conn, err, "ConnectionOpen", "", kNetFailureCode);
}

// The route without the address-info functions: IPv4 only, one address, and no zones, so any
// percent sign is refused. The small zone array merely satisfies SplitIdentity.
int OpenV4(NetConnection* conn, const char* identity, int64_t* err) {
  if (Tracing()) TraceF("\nZURizuz: ConnectionOpen(): ServerIdentity=<%s>\n\n", identity);
  conn->socket = -1;
  char host[4096], zone[4];
  const char* portText = nullptr;
  if (strchr(identity, '%') != nullptr ||
      !SplitIdentity(identity, host, sizeof host, zone, sizeof zone, &portText))
    return Fail(conn, err, "ConnectionOpen", identity, kNetFailureCode);
  for (;;) {
    int fd;
    while ((fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)) < 0 && errno == EINTR)
      TraceEintr("socket");
    if (fd < 0) return Fail(conn, err, "ConnectionOpen", "socket", errno);
    conn->socket = fd;
    conn->slicedSocket = 0;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    int r;
    while ((r = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local)) != 0 && errno == EINTR)
      TraceEintr("bind");
    if (r != 0) {
      int e = errno;
      CloseQuietly(conn);
      return Fail(conn, err, "ConnectionOpen", "bind", e);
    }
    // INADDR_NONE means the text is not a numeric address, and the name is then looked up; both
    // ways address is in network byte order.
    in_addr_t address = inet_addr(host);
    if (address == INADDR_NONE) {
      uint32_t found = 0;
      if (!MapHostNameToAddress(conn, host, &found, err)) {
        CloseQuietly(conn);
        return Fail(conn, err, "ConnectionOpen", identity, kNetFailureCode);
      }
      address = found;
    }
    sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address;
    peer.sin_port = htons(PortOf(portText));
    conn->serverPort = PortOf(portText);
    if (ConnectWithin(conn, fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) {
      memcpy(&conn->peerAddress, &peer, sizeof peer);
      return 1;
    }
    int e = errno;
    CloseQuietly(conn);
    // A plain blocking connect can end this way. The whole sequence then starts over with a fresh
    // socket, the old one having been closed.
    if (e == EINTR) {
      TraceEintr("connect");
      continue;
    }
    char reason[128];
    return FailOpen(conn, err, host, portText, strerror_r(e, reason, sizeof reason), e);
  }
}

}  // namespace

int NetTraceLevel() { return g_traceLevel.load(std::memory_order_relaxed); }
void SetNetTraceLevel(int level) { g_traceLevel.store(level, std::memory_order_relaxed); }

int ConnectionObjectSize() { return static_cast<int>(sizeof(NetConnection)); }
int ConnectionStatus() { return 0; }
uint32_t ConnectionVer() { return kNetLibraryVersion; }

int ConnectionServerEnumW(void*, void*, uint16_t* count) {
  if (count != nullptr) *count = 0;
  return 2;  // not supported
}

// Fills the whole error record. function is kept as a pointer, so it must be text that outlives
// the record, as the string literals passed here do. The code is cut to 16 bits.
void ConnectionSetError(NetConnection* conn, const char* function, const char* step, int code,
                        int returnValue) {
  if (step == nullptr) step = "";
  conn->errorCode = static_cast<int16_t>(code);
  conn->functionName = function;
  // The step may be caller text (the server identity): keep a copy, cut to
  // the buffer.
  snprintf(conn->stepText, sizeof conn->stepText, "%s", step);
  // Points into conn itself; a byte copy of the object would still refer to the original's text.
  conn->stepName = conn->stepText;
  if (code == kNetTimeoutCode) {
    snprintf(conn->errorText, sizeof conn->errorText, "%s.", function);
  } else {
    // A long step (the server identity) is cut so that the text ends
    // properly within its buffer.
    int room = static_cast<int>(sizeof conn->errorText) - static_cast<int>(strlen(function)) - 7;
    // Function ConnectionRead and step recv give "ConnectionRead (recv())." The 7 taken off for
    // room is the six fixed characters and the terminating zero; a function name that leaves no
    // room drops the step.
    snprintf(conn->errorText, sizeof conn->errorText, "%s (%.*s()).", function, room < 0 ? 0 : room,
             conn->stepText);
  }
  WidenErrorText(conn);
  // -1 asks for the default: -2 for a time-out, kNetFailureCode for everything else.
  if (returnValue == -1) returnValue = code == kNetTimeoutCode ? -2 : kNetFailureCode;
  conn->returnValue = static_cast<int16_t>(returnValue);
}

void WidenErrorText(NetConnection* conn) {
  SQLWCHAR* wide = conn->wideErrorText;
  int64_t length = 0;
  UConverter* cnv = conn->owner != nullptr ? conn->owner->clientConverter : nullptr;
  // Without a converter, or when it fails, each byte becomes one unit. The unsigned cast keeps
  // bytes from 0x80 up from turning into 0xFFxx, and stopping at 255 units leaves room for the
  // zero.
  if (cnv == nullptr ||
      !MultiByteToWide(nullptr, cnv, conn->errorText, kLengthNts, &wide,
                       sizeof conn->wideErrorText, &length, 0, 0)) {
    size_t i = 0;
    for (; conn->errorText[i] != '\0' && i + 1 < 256; ++i)
      conn->wideErrorText[i] = static_cast<unsigned char>(conn->errorText[i]);
    conn->wideErrorText[i] = 0;
  }
}

// *text points into conn and changes with the next recorded failure. Ask only after a call that
// recorded one; an expired sliced receive does not.
int ConnectionError(NetConnection* conn, int64_t* code, const SQLWCHAR** text, int64_t* returnvalue) {
  if (code != nullptr) *code = conn->errorCode;
  if (text != nullptr) *text = conn->wideErrorText;
  if (returnvalue != nullptr) *returnvalue = conn->returnValue;
  return 1;
}

namespace {

// Makes the socket's blocking receives end after kReceiveSliceMs without a
// byte (once per socket). False when the socket refuses it.
bool SliceReceives(NetConnection* conn) {
  // Stored as descriptor plus one, so 0 can mean no socket and descriptor 0 still counts.
  if (conn->slicedSocket == conn->socket + 1) return true;
  timeval slice{kReceiveSliceMs / 1000, (kReceiveSliceMs % 1000) * 1000};
  if (setsockopt(conn->socket, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0) return false;
  conn->slicedSocket = conn->socket + 1;
  return true;
}

}  // namespace

int ConnectionRead(NetConnection* conn, void* buffer, uint16_t readcount, uint16_t readmax,
                   int timeout, int64_t* err) {
  // 0 waits without limit and 1 does not wait at all, so a wait of one second cannot be asked for
  // here; from 2 up it is seconds, 30 becoming 30000.
  const int waitMs = timeout == 0 ? -1 : timeout == 1 ? 0 : timeout * 1000;
  return ConnectionReadWithin(conn, buffer, readcount, readmax, waitMs, err);
}

// Returns between readcount and readmax bytes; what has arrived beyond readcount is taken along. 0
// means failure or time-out, and bytes already put into buffer are then not counted. The limit
// holds for each wait, not for the whole call, so a reply that drips in slowly can take longer
// than waitMs.
int ConnectionReadWithin(NetConnection* conn, void* buffer, uint16_t readcount, uint16_t readmax,
                         int waitMs, int64_t* err) {
  if (err != nullptr) *err = 0;
  if (readcount == 0 || readcount > readmax)
    return Fail(conn, err, "ConnectionRead", "", kNetFailureCode);
  // Waits in slices: a blocking receive that the socket's receive time-out
  // ends, set once per socket; should that fail, a poll of one slice.
  const bool sliced = waitMs == kWaitInSlices && SliceReceives(conn);
  if (waitMs == kWaitInSlices && !sliced) waitMs = kReceiveSliceMs;
  const int pollMs = waitMs < 0 ? -1 : waitMs;
  const int timeout = pollMs < 0 ? 0 : pollMs == 0 ? 1 : (pollMs + 999) / 1000;  // as traced
  auto* p = static_cast<uint8_t*>(buffer);
  int total = 0;
  // Bytes already waiting are taken at once; the wait comes only when none
  // are there (a reply streams in far faster than one poll per read). With
  // no time limit the receive itself waits: one call instead of a receive
  // that finds nothing, a poll and the receive again.
  const int firstFlags = pollMs < 0 ? 0 : MSG_DONTWAIT;
  // True between a poll that reported the socket ready and the receive that follows. That receive
  // runs without MSG_DONTWAIT, and EAGAIN from it counts as an error instead of starting another
  // wait.
  bool waited = false;
  while (total < readcount) {
    ssize_t n;
    for (;;) {
      n = recv(conn->socket, p + total, readmax - total, waited ? 0 : firstFlags);
      if (n < 0 && errno == EINTR) {
        TraceEintr("recv");
        continue;
      }
      break;
    }
    if (n < 0 && !waited && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A slice passed without a byte. Bytes already taken are kept: the
      // wait goes on for the rest. Not recorded as the last error: it is
      // no failure, and a cancelling thread may be reading that record.
      if (sliced) {
        if (total > 0) continue;
        if (err != nullptr) *err = kNetTimeoutCode;
        return 0;
      }
      // Also reached with no time limit when an earlier sliced read has left its receive time-out
      // on the socket: the receive then ends early and this poll, given -1, does the waiting.
      pollfd pfd{conn->socket, POLLIN, 0};
      int r = poll(&pfd, 1, pollMs);
      // The function argument doubles as the message: for this code ConnectionSetError writes just
      // "Timeout Expired."
      if (r == 0) return Fail(conn, err, "Timeout Expired", "select", kNetTimeoutCode);
      if (r < 0) {
        if (errno == EINTR) {
          TraceEintr("select");
          continue;
        }
        int e = errno;
        if (Tracing())
          TraceF("%sConnectionRead[%d]: readcount = %d, readmax = %d, timeout = %d\n"
                 "Error in select, returnvalue = %d, errno = %d\n%s",
                 kDashes, conn->socket, readcount, readmax, timeout, r, e, kDashes);
        return Fail(conn, err, "ConnectionRead", "select", e);
      }
      waited = true;
      continue;
    }
    waited = false;
    if (Tracing()) {
      TraceF("ZURizuz: ConnectionRead(): %d = recv( %d, %p, %d, 0 )\n", static_cast<int>(n),
             conn->socket, static_cast<void*>(p + total), readmax - total);
      if (n > 0) TraceData("ZURizuz: ConnectionRead():", p + total, static_cast<int>(n));
    }
    // The peer has closed its side with fewer than readcount bytes delivered, so even a partly
    // received packet ends as a failure.
    if (n == 0) return Fail(conn, err, "ConnectionRead", "recv", kNetFailureCode);
    if (n < 0) {
      int e = errno;
      if (Tracing())
        TraceF("%srecv( %d, %p, %d, 0 )\nError in recv, returnvalue = %d, errno = %d\n%s", kDashes,
               conn->socket, static_cast<void*>(p + total), readmax - total, static_cast<int>(n), e,
               kDashes);
      return Fail(conn, err, "ConnectionRead", "recv", e);
    }
    total += static_cast<int>(n);
  }
  return total;
}

int ConnectionWrite(NetConnection* conn, const void* data, uint16_t writecount, int64_t* err) {
  return SendAll(conn, data, writecount, err, 0, "ConnectionWrite");
}

// Sends all parts in order, blocking as needed, and returns the total, or 0 after a failure. It
// edits entries of the caller's array when a part goes out in pieces, so the array cannot be sent
// again.
int ConnectionWriteGather(NetConnection* conn, iovec* parts, int count, int64_t* err) {
  if (err != nullptr) *err = 0;
  // Login packets carry the password: their bytes never reach a trace.
  const bool login = count > 0 && IsLoginPacket(parts[0].iov_base, static_cast<int>(parts[0].iov_len));
  int sent = 0;
  while (count > 0) {
    // A message of only empty parts would make sendmsg return 0, which is taken below as a
    // failure.
    if (parts->iov_len == 0) {
      ++parts;
      --count;
      continue;
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = sendmsg(conn->socket, &message, MSG_NOSIGNAL);
    if (Tracing()) {
      size_t total = 0;
      for (int i = 0; i < count; ++i) total += parts[i].iov_len;
      TraceF("ZURizuz: ConnectionWrite(): %d = sendmsg( %d, %d parts, %zu )\n", static_cast<int>(n),
             conn->socket, count, total);
      size_t left = n > 0 ? static_cast<size_t>(n) : 0;
      for (int i = 0; i < count && left > 0; ++i) {
        const size_t shown = std::min(left, parts[i].iov_len);
        if (!login)
          TraceData("ZURizuz: ConnectionWrite():", static_cast<const uint8_t*>(parts[i].iov_base),
                    static_cast<int>(shown));
        left -= shown;
      }
    }
    if (n > 0) {
      sent += static_cast<int>(n);
      // Passes over what went out; a part sent in part is shortened.
      size_t left = static_cast<size_t>(n);
      // With parts of 8 and 100 bytes and 58 sent, the first is passed over and the second starts
      // 50 bytes further with 50 left.
      while (count > 0 && left >= parts->iov_len) {
        left -= parts->iov_len;
        ++parts;
        --count;
      }
      if (count > 0) {
        parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + left;
        parts->iov_len -= left;
      }
      continue;
    }
    if (n == 0) return Fail(conn, err, "ConnectionWrite", "sendmsg", kNetFailureCode);
    if (errno == EINTR) {
      TraceEintr("sendmsg");
      continue;
    }
    return Fail(conn, err, "ConnectionWrite", "sendmsg", errno);
  }
  return sent;
}

namespace {

// Monotonic, so a change of the wall clock neither shortens nor stretches a wait; the values only
// serve for differences.
int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Passes over the first n bytes of the parts: a part sent whole becomes
// empty, a part sent in part is shortened, so that the array describes
// what is left.
void ConsumeParts(iovec*& parts, int& count, size_t n) {
  while (count > 0 && n >= parts->iov_len) {
    n -= parts->iov_len;
    // Zeroed, unlike in ConnectionWriteGather, so that after a partial send the caller can pass
    // the same array again: ConnectionWriteWithin skips empty parts and resumes where it stopped.
    parts->iov_len = 0;
    ++parts;
    --count;
  }
  if (count > 0 && n > 0) {
    parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + n;
    parts->iov_len -= n;
  }
}

}  // namespace

// Sends what it can within waitMs and returns the bytes the socket took, on failure and time-out
// too, so the count has to be compared with the total or *err looked at. A time-out sets only
// *err, while other failures are recorded in conn as well.
int ConnectionWriteWithin(NetConnection* conn, iovec* parts, int count, int waitMs, int64_t* err,
                          bool outOfBand, int64_t* takenAtMs) {
  if (err != nullptr) *err = 0;
  const char* function = outOfBand ? "ConnectionWriteOOB" : "ConnectionWrite";
  const bool login = count > 0 && IsLoginPacket(parts[0].iov_base, static_cast<int>(parts[0].iov_len));
  // MSG_DONTWAIT makes just this send non-blocking; the socket itself stays in blocking mode.
  int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
  if (outOfBand && conn->owner != nullptr && conn->owner->outOfBandBehavior != 0) flags |= MSG_OOB;
  if (waitMs == kWaitInSlices) waitMs = kReceiveSliceMs;
  int64_t end = -1;  // when the wait ends; set at the first wait
  int sent = 0;
  while (count > 0) {
    if (parts->iov_len == 0) {
      ++parts;
      --count;
      continue;
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = sendmsg(conn->socket, &message, flags);
    if (Tracing()) {
      size_t total = 0;
      for (int i = 0; i < count; ++i) total += parts[i].iov_len;
      TraceF("ZURizuz: %s(): %d = sendmsg( %d, %d parts, %zu )\n", function, static_cast<int>(n), conn->socket,
             count, total);
      size_t left = n > 0 ? static_cast<size_t>(n) : 0;
      for (int i = 0; i < count && left > 0; ++i) {
        const size_t shown = std::min(left, parts[i].iov_len);
        if (!login)
          TraceData(outOfBand ? "ZURizuz: ConnectionWriteOOB():" : "ZURizuz: ConnectionWrite():",
                    static_cast<const uint8_t*>(parts[i].iov_base), static_cast<int>(shown));
        left -= shown;
      }
    }
    if (n > 0) {
      sent += static_cast<int>(n);
      ConsumeParts(parts, count, static_cast<size_t>(n));
      if (takenAtMs != nullptr) *takenAtMs = NowMs();
      continue;
    }
    // The comma records the failure but returns the count sent so far instead of Fail's 0.
    if (n == 0) return Fail(conn, err, function, "sendmsg", kNetFailureCode), sent;
    if (errno == EINTR) {
      TraceEintr("sendmsg");
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      const int e = errno;
      if (Tracing())
        TraceF("%s%s[%d]: sendmsg( %d, %d parts )\nError in send, returnvalue = %d, errno = %d\n%s", kDashes,
               function, conn->socket, conn->socket, count, static_cast<int>(n), e, kDashes);
      return Fail(conn, err, function, "sendmsg", e), sent;
    }
    // The socket holds all it takes: wait for room, within what is left
    // of this call's wait.
    const int64_t now = NowMs();
    // One deadline covers all waits of the call. With waitMs 200 and the first wait at 1000 it is
    // 1200; if room appears at 1150 and fills again, only 50 ms remain. A waitMs of 0 gives up at
    // once.
    if (end < 0) end = now + (waitMs < 0 ? 0 : waitMs);
    const int64_t left = waitMs < 0 ? -1 : end - now;
    if (waitMs >= 0 && left <= 0) {
      if (err != nullptr) *err = kNetTimeoutCode;
      return sent;
    }
    pollfd pfd{conn->socket, POLLOUT, 0};
    // Expiry and interruption both lead back to sendmsg, which gets one more try before the
    // deadline check ends the call.
    const int r = poll(&pfd, 1, static_cast<int>(left));
    if (r < 0 && errno != EINTR) return Fail(conn, err, function, "poll", errno), sent;
  }
  return sent;
}

int ConnectionWaitWritable(NetConnection* conn, int waitMs) {
  pollfd pfd{conn->socket, POLLOUT, 0};
  // 0 stands for expiry, interruption and error alike; 1 can also mean a broken connection, which
  // the next write then reports.
  return poll(&pfd, 1, waitMs) > 0 ? 1 : 0;
}

int ConnectionWriteOOB(NetConnection* conn, const void* data, uint16_t writecount, int64_t* err) {
  // Without an owner whose outOfBandBehavior is set, the bytes go as ordinary stream data.
  int flags = conn->owner != nullptr && conn->owner->outOfBandBehavior != 0 ? MSG_OOB : 0;
  return SendAll(conn, data, writecount, err, flags, "ConnectionWriteOOB");
}

int ConnectionTransact(NetConnection* conn, void* readbuffer, const void* writedata,
                       uint16_t writecount, uint16_t readcount, uint16_t readmax, int timeout,
                       int64_t* err) {
  if (ConnectionWrite(conn, writedata, writecount, err) != writecount) return 0;
  return ConnectionRead(conn, readbuffer, readcount, readmax, timeout, err);
}

int ConnectionClose(NetConnection* conn, int64_t* err) {
  if (err != nullptr) *err = 0;
  // An already closed connection counts as success, so closing twice is no error.
  if (conn->socket == -1) return 1;
  for (;;) {
    if (close(conn->socket) == 0) {
      conn->socket = -1;
      return 1;
    }
    int e = errno;
    if (Tracing())
      TraceF("%sConnectionClose[%d]: close( %d )\nError in close, returnvalue = -1, errno = %d\n%s",
             kDashes, conn->socket, conn->socket, e, kDashes);
    ConnectionSetError(conn, "ConnectionClose", "closesocket", e, -1);
    if (err != nullptr) *err = e;
    // Linux releases the descriptor even when close reports EINTR, so a
    // second close could hit a descriptor another thread just opened.
    conn->socket = -1;
    return 0;
  }
}

// Waits up to 1 ms for data. 0 means nothing waiting or a failure; *err, zeroed on entry, tells
// them apart.
int ConnectionCheckForData(NetConnection* conn, int32_t* ready, int64_t* err) {
  if (err != nullptr) *err = 0;
  if (ready != nullptr) *ready = 0;
  const short events = POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND;
  for (;;) {
    pollfd pfd{conn->socket, events, 0};
    int r = poll(&pfd, 1, 1);
    if (r < 0 && errno == EINTR) {
      TraceEintr("poll");
      continue;
    }
    if (r < 0) {
      int e = errno;
      if (Tracing()) TraceF("%sPoll error, errno = %d\n%s", kDashes, e, kDashes);
      return Fail(conn, err, "ConnectionCheckForData", "poll", e);
    }
    if (r == 0) return 0;
    // poll reports POLLERR, POLLHUP and POLLNVAL unasked; any of them is a failure here even if
    // data is waiting as well.
    if (pfd.revents & ~events) return Fail(conn, err, "ConnectionCheckForData", "", kNetFailureCode);
    if (ready != nullptr) *ready = 1;
    return 1;
  }
}

// Looked up by the first connect; connects on other threads meanwhile wait
// for the answer instead of taking the IPv4-only path or reading the
// entry points half written.
int ResolveAddrInfo() {
  std::call_once(g_api.lookedUp, [] {
    // A null name gives a handle on the running program and the libraries loaded with it; a
    // function it lacks comes back as null.
    void* self = dlopen(nullptr, RTLD_LAZY);
    if (self == nullptr) return;
    g_api.getaddrinfoFn = reinterpret_cast<GetAddrInfoFn>(dlsym(self, "getaddrinfo"));
    g_api.freeaddrinfoFn = reinterpret_cast<FreeAddrInfoFn>(dlsym(self, "freeaddrinfo"));
    g_api.gaiStrErrorFn = reinterpret_cast<GaiStrErrorFn>(dlsym(self, "gai_strerror"));
    g_api.ifNameToIndexFn = reinterpret_cast<IfNameToIndexFn>(dlsym(self, "if_nametoindex"));
    if (g_api.getaddrinfoFn != nullptr && g_api.freeaddrinfoFn != nullptr && g_api.gaiStrErrorFn != nullptr)
      g_api.available = 1;
  });
  return g_api.available.load();
}

int ConnectionOpen(NetConnection* conn, const char* identity, int64_t* err) {
  if (err != nullptr) *err = 0;
  // An empty identity has no comma, so SplitIdentity refuses it and it is reported like any
  // malformed one.
  if (identity == nullptr) identity = "";
  ResolveAddrInfo();
  if (g_api.available.load()) return OpenAddrInfo(conn, identity, err);
  return OpenV4(conn, identity, err);
}

int ConnectionOpenW(NetConnection* conn, const SQLWCHAR* identity, int64_t* err) {
  if (err != nullptr) *err = 0;
  char text[4097];
  text[0] = '\0';
  if (identity != nullptr && identity[0] != 0) {
    UConverter* cnv = conn->owner != nullptr ? conn->owner->clientConverter : nullptr;
    char* dest = text;
    int64_t length = 0;
    if (cnv != nullptr) {
      // Cleared so that a value left from an earlier call is not reported as the cause of a failed
      // conversion.
      errno = 0;
      if (!WideToMultiByte(nullptr, nullptr, cnv, identity, kLengthNts, &dest, sizeof text, &length,
                           0, 0)) {
        int e = errno != 0 ? errno : kNetFailureCode;
        return Fail(conn, err, "ConnectionOpenW", "convertToAnsi", e);
      }
    } else {
      // No converter yet: an identity is host name and port, plain ASCII.
      size_t i = 0;
      for (; identity[i] != 0 && i + 1 < sizeof text; ++i) {
        // Refused with EILSEQ instead of being cut to a byte, which could name another host.
        if (identity[i] >= 0x80) return Fail(conn, err, "ConnectionOpenW", "convertToAnsi", EILSEQ);
        text[i] = static_cast<char>(identity[i]);
      }
      text[i] = '\0';
    }
  }
  return ConnectionOpen(conn, text, err);
}

// Gives the first IPv4 address of a name, in network byte order. *address is written only on
// success.
int MapHostNameToAddress(NetConnection* conn, const char* host, uint32_t* address, int64_t* err) {
  hostent entry;
  hostent* result = nullptr;
  int herr = 0;
  char work[1024];
  int rc = gethostbyname_r(host, &entry, work, sizeof work, &result, &herr);
  // The function's own error comes first, such as ERANGE when the 1024 bytes of work are too few;
  // then the resolver's herr; with neither, a missing result is the general failure.
  int code = rc != 0 ? rc : (result == nullptr ? (herr != 0 ? herr : kNetFailureCode) : 0);
  if (code != 0) {
    Fail(conn, err, "MapHostNameToAddress", "gethostbyname_r", code);
    return 0;
  }
  if (result->h_addr_list == nullptr || result->h_addr_list[0] == nullptr ||
      result->h_length != 4) {
    Fail(conn, err, "MapHostNameToAddress", "", kNetFailureCode);
    return 0;
  }
  memcpy(address, result->h_addr_list[0], 4);
  return 1;
}

// Writes the slots without reading them, so v needs no initialising for them.
void BindNetLibraryVector(NetLibraryVector* v) {
  v->objectSize = ConnectionObjectSize;
  v->read = ConnectionRead;
  v->write = ConnectionWrite;
  v->transact = ConnectionTransact;
  v->writeOOB = ConnectionWriteOOB;
  v->status = ConnectionStatus;
  v->openW = ConnectionOpenW;
  v->close = ConnectionClose;
  v->checkForData = ConnectionCheckForData;
  v->unused = nullptr;
  v->serverEnumW = ConnectionServerEnumW;
  v->version = ConnectionVer;
  v->error = ConnectionError;
}
