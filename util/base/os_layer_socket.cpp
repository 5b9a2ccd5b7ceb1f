/*
 * Runs one TCP connection over the system's socket calls, with its state in a ConnectionObject
 * that the caller supplies. bosSockLoadResolver fills the function table through which
 * ConnectionOpen looks names up, so it has to succeed first; ConnectionOpenV4 needs no table. An
 * open stores the descriptor and the poll entry only once connect has succeeded, and reading,
 * writing and closing work from those fields. What recordFailure notes stays in the object until
 * the next failure, for ConnectionError to hand out. The bosSock functions that take a plain
 * descriptor touch no connection object.
 */
#include "util/base/os_layer_socket.h"

#include <string>

#include "util/base/os_layer_place.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

// bosSockPoll casts its entries straight to pollfd, so the sizes must agree; the last check ties
// the system's address storage to the 128 bytes of ConnectionObject::peer.
static_assert(sizeof(BosPollEntry) == sizeof(pollfd), "poll entry layout");
static_assert(sizeof(BosLinger) == sizeof(linger), "linger layout");
static_assert(sizeof(sockaddr_storage) == 128, "peer address size");

namespace {

// Shared by all connections; ConnectionRead loads it at each call, so a change takes effect from
// the next read on.
std::atomic<int> g_readWaitMillis{10000};

using GetAddrInfoFn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
using FreeAddrInfoFn = void (*)(addrinfo*);
using GaiStrErrorFn = const char* (*)(int);
using IfNameToIndexFn = unsigned (*)(const char*);

// Keeps step and call as pointers, without copying the text, so both must outlive the record. The
// code is cut to 16 bits before it reaches *error. Step "ConnectionWrite" with call "send" gives
// the text "ConnectionWrite (send())."
void recordFailure(ConnectionObject* c, const char* step, const char* call, unsigned code, int32_t* error) {
  c->errorCode = static_cast<uint16_t>(code);
  c->secondCode = 11;
  c->stepName = step;
  c->callName = call;
  std::snprintf(c->errorText, sizeof c->errorText, "%s (%s()).", step, call ? call : "");
  if (error) *error = static_cast<int32_t>(c->errorCode);
}

long nowMillis() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Setting fd to -1 makes a second call do nothing. close may change errno, so a caller that
// reports errno saves it first.
void closeQuietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The results of setsockopt are not looked at, so an option the system refuses does not stop the
// open. The caller must have set the option fields of c before opening.
void applyOptions(const ConnectionObject* c, int fd) {
  if (c->lingerOn) {
    linger l{c->linger.onoff, c->linger.seconds};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  // Without TCP_NODELAY a small write could be held back until earlier data is acknowledged.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int keep = c->keepAlive;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keep, sizeof keep);
}

// Binds an IPv4 socket to any local address and port: 0, else -1.
int bindAnyV4(int fd) {
  sockaddr_in any{};
  // sin_port stays 0, which lets the system choose a free port.
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
}

// Raises a buffer to the wanted size; false when its size cannot be read.
bool raiseBuffer(int fd, int option, int wanted) {
  // 0 means that the system's own size is kept.
  if (wanted == 0) return true;
  int current = 0;
  socklen_t len = sizeof current;
  if (getsockopt(fd, SOL_SOCKET, option, &current, &len) != 0) return false;
  // The buffer is never made smaller: a current size of 87380 with 65536 wanted stays as it is.
  if (current < wanted) setsockopt(fd, SOL_SOCKET, option, &wanted, sizeof wanted);
  return true;
}

// The call name of failures that no one system call caused.
char g_emptyCall[] = "";

// Loops because send may take only part of the data: of 1000 bytes it may accept 600, and the next
// round offers the other 400. The result is count or 0, so after a failure 0 does not mean that
// nothing went out. A count of 0 also returns 0, but with *error 0.
uint16_t sendAll(ConnectionObject* c, const void* data, uint16_t count, int32_t* error, int flags, const char* step) {
  if (error) *error = 0;
  if (count == 0) return 0;
  const auto* p = static_cast<const uchar*>(data);
  ulong sent = 0;
  while (sent < count) {
    // Never raise SIGPIPE in the host process: a lost peer is an error here.
    ssize_t n = ::send(c->socket, p + sent, count - sent, flags | MSG_NOSIGNAL);
    // No progress is treated as a failure; otherwise the loop could spin for ever.
    if (n == 0) {
      recordFailure(c, step, "send", 11, error);
      return 0;
    }
    if (n < 0) {
      recordFailure(c, step, "send", static_cast<unsigned>(errno), error);
      return 0;
    }
    sent += static_cast<ulong>(n);
  }
  return count;
}

}  // namespace

void bosSetConnectionReadWait(int millis) { g_readWaitMillis.store(millis); }

extern "C" {

unsigned ConnectionObjectSize(void) { return sizeof(ConnectionObject); }

// Resolves host and tries the addresses in the resolver's order until one connects. c->socket is
// -1 after every failure. A negative deadlineMillis means no limit; the limit is checked only
// between addresses, so it does not cut short a connect that is under way.
int ConnectionOpen(ConnectionObject* c, const char* host, uint16_t port, int32_t* error, AddrInfoFunctions* resolver,
                   long deadlineMillis) {
  static const char kStep[] = "ConnectionOpen";
  c->socket = -1;
  if (error) *error = 0;
  auto getaddr = reinterpret_cast<GetAddrInfoFn>(resolver->getaddrinfo);
  auto freeaddr = reinterpret_cast<FreeAddrInfoFn>(resolver->freeaddrinfo);
  auto gaiText = reinterpret_cast<GaiStrErrorFn>(resolver->gai_strerror);
  auto nameToIndex = reinterpret_cast<IfNameToIndexFn>(resolver->if_nametoindex);

  char name[1025];
  const char* scope = nullptr;
  // Splits "fe80::1%eth0" into the name "fe80::1" and the scope "eth0". An empty part on either
  // side, or a name too long for the buffer, is refused.
  const char* percent = std::strchr(host, '%');
  if (percent) {
    size_t nameLen = static_cast<size_t>(percent - host);
    if (nameLen == 0 || percent[1] == 0 || nameLen >= sizeof name) {
      recordFailure(c, kStep, host, 11, error);
      return 0;
    }
    std::memcpy(name, host, nameLen);
    name[nameLen] = 0;
    scope = percent + 1;
  } else {
    std::snprintf(name, sizeof name, "%s", host);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  // Finds out once whether the resolver takes names with a scope, and keeps the answer in the
  // table for later opens. If the full name works, it does. If it fails before any probe has
  // succeeded, the bare name is tried; success there clears scopedNamesAccepted, and from then on
  // the bare name is used at once.
  if (scope && resolver->scopedNamesAccepted) {
    int rc = getaddr(host, nullptr, &hints, &list);
    if (rc == 0) {
      resolver->scopeProbed = 1;
    } else if (resolver->scopeProbed) {
      // Resolver failures carry code 0, so the return value, not *error, tells that the open
      // failed.
      recordFailure(c, kStep, gaiText(rc), 0, error);
      return 0;
    } else {
      list = nullptr;
      if (getaddr(name, nullptr, &hints, &list) != 0) {
        // rc is still the result for the full name, so the message describes that first attempt.
        recordFailure(c, kStep, gaiText(rc), 0, error);
        return 0;
      }
      resolver->scopeProbed = 1;
      resolver->scopedNamesAccepted = 0;
    }
  } else if (getaddr(name, nullptr, &hints, &list) != 0) {
    recordFailure(c, kStep, "getaddrinfo", 0, error);
    return 0;
  }
  if (!list) {
    recordFailure(c, kStep, g_emptyCall, 11, error);
    return 0;
  }
  c->port = port;
  // The scope is applied here as an interface index once the resolver has
  // shown that it does not take scoped names itself.
  unsigned scopeIndex = 0;
  // if_nametoindex gives 0 for an unknown interface, and the open then goes on without a scope of
  // its own.
  if (scope && !resolver->scopedNamesAccepted && nameToIndex) scopeIndex = nameToIndex(scope);

  long start = 0;
  bool first = true;
  int fd = -1;
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (deadlineMillis >= 0) {
      // The clock starts at the first address, after the name lookup, so lookup time does not
      // count. With a limit of 5000, a first attempt that fails after 6000 ms ends the open with
      // code 110 before the second address is tried.
      if (first) {
        start = nowMillis();
      } else if (nowMillis() - start > deadlineMillis) {
        freeaddr(list);
        recordFailure(c, kStep, "connect", 110, error);
        return 0;
      }
    }
    first = false;
    fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    // A family the system does not support fails here, and the next address gets its turn.
    if (fd < 0) continue;
    applyOptions(c, fd);
    // Buffers are raised before connect because TCP settles its window scale during the handshake.
    if (!raiseBuffer(fd, SO_RCVBUF, c->receiveBufferWanted) || !raiseBuffer(fd, SO_SNDBUF, c->sendBufferWanted)) {
      closeQuietly(fd);
      freeaddr(list);
      return 0;
    }
    // Starting at -1 makes an address of any other family be closed and skipped below.
    int bound = -1;
    if (a->ai_family == AF_INET) {
      bound = bindAnyV4(fd);
      // The lookup was made without a service, so the port has to be filled in here.
      reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_port = htons(port);
    } else if (a->ai_family == AF_INET6) {
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      any.sin6_addr = in6addr_any;
      any.sin6_scope_id = scopeIndex;
      bound = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
      auto* to = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      to->sin6_port = htons(port);
      // Written only for a known index, so that a scope the resolver supplied itself is kept.
      if (scopeIndex) to->sin6_scope_id = scopeIndex;
    }
    if (bound != 0) {
      closeQuietly(fd);
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      // A socket whose connect failed is not used again; each address gets a new one.
      closeQuietly(fd);
      continue;
    }
    c->socket = fd;
    c->poll.fd = fd;
    c->poll.events = POLLIN;
    std::memset(c->peer, 0, sizeof c->peer);
    // a belongs to the list, so the address must be copied out before freeaddr.
    std::memcpy(c->peer, a->ai_addr, a->ai_addrlen < sizeof c->peer ? a->ai_addrlen : sizeof c->peer);
    freeaddr(list);
    return 1;
  }
  freeaddr(list);
  recordFailure(c, kStep, g_emptyCall, 11, error);
  return 0;
}

// Opens over IPv4 only, with no deadline and no buffer raising. Its records carry the same step
// name as those of ConnectionOpen.
int ConnectionOpenV4(ConnectionObject* c, const char* host, uint16_t port, int32_t* error) {
  static const char kStep[] = "ConnectionOpen";
  c->socket = -1;
  if (error) *error = 0;
  int fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) {
    recordFailure(c, kStep, "socket", static_cast<unsigned>(errno), error);
    return 0;
  }
  applyOptions(c, fd);
  if (bindAnyV4(fd) != 0) {
    // Saved first, because close may overwrite errno.
    unsigned e = static_cast<unsigned>(errno);
    closeQuietly(fd);
    recordFailure(c, kStep, "bind", e, error);
    return 0;
  }
  in_addr_t address = inet_addr(host);
  // inet_addr gives INADDR_NONE for text that is not a dotted address, which is then looked up as
  // a name.
  if (address == INADDR_NONE) {
    hostent entry{};
    hostent* result = nullptr;
    char work[1024];
    int herr = 0;
    int rc = gethostbyname_r(host, &entry, work, sizeof work, &result, &herr);
    if (rc != 0 && !(herr == HOST_NOT_FOUND && result)) {
      closeQuietly(fd);
      recordFailure(c, kStep, "gethostbyname_r", 11, error);
      return 0;
    }
    // The length check protects the copy of exactly four bytes below.
    if (!result || !result->h_addr_list || !result->h_addr_list[0] || result->h_length != 4) {
      closeQuietly(fd);
      recordFailure(c, kStep, g_emptyCall, 11, error);
      return 0;
    }
    // The result points into work, which ends with this block, so the address is copied out here.
    std::memcpy(&address, result->h_addr_list[0], 4);
  }
  // Only the four address bytes of peer are written, at their place in a sockaddr_in; its other
  // bytes stay as they were.
  std::memcpy(c->peer + offsetof(sockaddr_in, sin_addr), &address, 4);
  c->port = port;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    unsigned e = static_cast<unsigned>(errno);
    closeQuietly(fd);
    recordFailure(c, kStep, "connect", e, error);
    return 0;
  }
  c->socket = fd;
  c->poll.fd = fd;
  c->poll.events = POLLIN;
  return 1;
}

// Waits until the socket is readable, then receives once, so the result may be less than
// readcount. The two unnamed parameters have no effect; the wait comes from g_readWaitMillis.
// Expiry, a closed peer and a system error all return 0 and differ in *error: 110, 11 or errno.
uint16_t ConnectionRead(ConnectionObject* c, void* buffer, uint16_t readcount, uint16_t, int32_t, int32_t* error) {
  static const char kStep[] = "ConnectionRead";
  if (error) *error = 0;
  pollfd p{c->poll.fd, c->poll.events, 0};
  int ready = ::poll(&p, 1, g_readWaitMillis.load());
  if (ready == 0) {
    recordFailure(c, kStep, "recv", 110, error);
    return 0;
  }
  if (ready < 0) {
    recordFailure(c, kStep, "recv", static_cast<unsigned>(errno), error);
    return 0;
  }
  // revents is not examined: an error or hang-up also ends the wait, and recv then reports it.
  ssize_t n = ::recv(c->socket, buffer, readcount, 0);
  if (n == 0) {
    recordFailure(c, kStep, "recv", 11, error);
    return 0;
  }
  if (n < 0) {
    recordFailure(c, kStep, "recv", static_cast<unsigned>(errno), error);
    return 0;
  }
  return static_cast<uint16_t>(n);
}

uint16_t ConnectionWrite(ConnectionObject* c, const void* data, uint16_t writecount, int32_t* error) {
  return sendAll(c, data, writecount, error, 0, "ConnectionWrite");
}

uint16_t ConnectionWriteOOB(ConnectionObject* c, const void* data, uint16_t writecount, int32_t* error) {
  return sendAll(c, data, writecount, error, MSG_OOB, "ConnectionWriteOOB");
}

// Sends the request in full before a single read, so the reply may be partial. With writecount 0
// the write counts as done and only the read takes place.
uint16_t ConnectionTransact(ConnectionObject* c, void* readBuffer, const void* data, uint16_t writecount,
                            uint16_t readcount, uint16_t readmax, int32_t timeout, int32_t* error) {
  if (error) *error = 0;
  if (ConnectionWrite(c, data, writecount, error) != writecount) return 0;
  return ConnectionRead(c, readBuffer, readcount, readmax, timeout, error);
}

int ConnectionClose(ConnectionObject* c, int32_t* error) {
  if (error) *error = 0;
  // Closing a connection that is not open succeeds, so close may be called twice.
  if (c->socket == -1) return 1;
  int rc = ::close(c->socket);
  unsigned e = static_cast<unsigned>(errno);
  // Forgotten even when close failed: Linux has released the descriptor by then, and a second
  // close could hit one that was opened since.
  c->socket = -1;
  c->poll.fd = -1;
  if (rc != 0) {
    recordFailure(c, "ConnectionClose", "closesocket", e, error);
    return 0;
  }
  return 1;
}

// Looks without waiting. 0 stands for both "nothing there" and a failure, which *error tells
// apart. An orderly close by the peer also counts as readable, so 1 may be followed by a read that
// finds the end.
int ConnectionCheckForData(ConnectionObject* c, int64_t* dataWaiting, int32_t* error) {
  if (dataWaiting) *dataWaiting = 0;
  if (error) *error = 0;
  const short asked = POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND;
  pollfd p{c->socket, asked, 0};
  int ready = ::poll(&p, 1, 0);
  if (ready < 0) {
    recordFailure(c, "ConnectionCheckForData", "poll", static_cast<unsigned>(errno), error);
    return 0;
  }
  if (ready == 0) return 0;
  // poll reports POLLERR, POLLHUP and POLLNVAL without being asked; any of them is a failure here,
  // even when data is waiting too.
  if ((p.revents & ~asked) != 0) {
    recordFailure(c, "ConnectionCheckForData", g_emptyCall, 11, error);
    return 0;
  }
  if (dataWaiting) *dataWaiting = 1;
  return 1;
}

// *text points into c, so it lasts only as long as the object and changes with the next recorded
// failure.
int ConnectionError(ConnectionObject* c, int32_t* code, char** text, int32_t* secondCode) {
  if (code) *code = c->errorCode;
  if (text) *text = c->errorText;
  if (secondCode) *secondCode = c->secondCode;
  return 1;
}

long ConnectionVer(void) { return 117441031L; }
int ConnectionStatus(void) { return 0; }
void ConnectionMode(void) {}

int ConnectionServerEnum(void*, int32_t, int16_t* count) {
  if (count) *count = 0;
  return 2;
}

int ConnectionServerEnumW(void*, int32_t, int16_t* count) {
  if (count) *count = 0;
  return 2;
}

}  // extern "C"

int bosSockLoadResolver(AddrInfoFunctions* r) {
  void* self = dlopen(nullptr, RTLD_LAZY);
  // The process's own scope; the system library as a fallback when the
  // program was linked without the resolver names visible.
  auto find = [self](const char* n) -> void* {
    void* f = self ? dlsym(self, n) : nullptr;
    return f ? f : dlsym(RTLD_DEFAULT, n);
  };
  // slots and names are paired by position, and the loop below has their length written out, so
  // the three must change together.
  void** slots[] = {&r->getaddrinfo, &r->freeaddrinfo, &r->gai_strerror, &r->getsockname, &r->getnameinfo};
  const char* names[] = {"getaddrinfo", "freeaddrinfo", "gai_strerror", "getsockname", "getnameinfo"};
  for (unsigned i = 0; i < 5; ++i) {
    *slots[i] = find(names[i]);
    // The slots filled so far keep their values, so after a result of 1 the table must not be
    // used.
    if (!*slots[i]) return 1;
  }
  // May stay null; ConnectionOpen tests it before use. scopedNamesAccepted and scopeProbed are not
  // set here, so the caller has to initialise them.
  r->if_nametoindex = find("if_nametoindex");
  return 0;
}

// The system writes revents into the caller's entries. *error is touched only on failure, and an
// interrupting signal shows up as -1 too.
int bosSockPoll(BosPollEntry* entries, unsigned n, int millis, int* error) {
  int rc = ::poll(reinterpret_cast<pollfd*>(entries), n, millis);
  if (rc < 0 && error) *error = errno;
  return rc;
}

long bosSockRecv(int fd, void* buffer, ulong len, int* error) {
  ssize_t n = ::recv(fd, buffer, len, 0);
  if (n < 0 && error) *error = errno;
  return static_cast<long>(n);
}

int bosSockLocalPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return -1;
}

// Any which other than 0 selects the send buffer.
long bosSockBufferSize(int fd, int which) {
  int size = 0;
  socklen_t len = sizeof size;
  if (getsockopt(fd, SOL_SOCKET, which == 0 ? SO_RCVBUF : SO_SNDBUF, &size, &len) != 0) return -1;
  return size;
}

int bosSockLocalIPv6Text(int fd, char* text, ulong size) {
  // With no room even for the terminator, text must not be touched.
  if (size == 0) return 1;
  text[0] = 0;
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.ss_family != AF_INET6) return 1;
  if (getnameinfo(reinterpret_cast<sockaddr*>(&a), len, text, static_cast<socklen_t>(size), nullptr, 0,
                  NI_NUMERICHOST) != 0) {
    text[0] = 0;
    return 1;
  }
  return 0;
}

int bosSockCreateLog(const uchar* path) {
  // In the directory found through the package's file layer (links
  // followed only where no other account can set them).
  BosPlace place;
  std::string named, refusal;
  if (bosOpenPlace(reinterpret_cast<const char*>(path), false, &place, &named, &refusal) != 1) return -1;
  // Opening relative to place.dir keeps to the directory that was found, even if its path is
  // changed meanwhile. O_EXCL makes the test for an existing name and the creation one step; a
  // link under that name also counts as existing.
  int fd = ::openat(place.dir, place.base.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  return errno == EEXIST ? -2 : -1;
}
