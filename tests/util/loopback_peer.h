// A listening TCP peer on a loopback address for socket tests: accepts one
// connection and lets the test send, read, close or reset it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

class LoopbackPeer {
 public:
  explicit LoopbackPeer(int family = AF_INET) {
    fd_ = ::socket(family, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      len = sizeof *v6;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  }
  ~LoopbackPeer() {
    if (conn_ >= 0) ::close(conn_);
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  // The client's connect completes through the backlog, so this follows it.
  int accept() {
    conn_ = ::accept(fd_, nullptr, nullptr);
    return conn_;
  }
  int conn() const { return conn_; }
  void send(const std::string& bytes) const { ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Reads exactly n bytes (or until the client closes).
  std::string readAll(size_t n) const {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      ssize_t got = ::recv(conn_, buf, sizeof buf < n - out.size() ? sizeof buf : n - out.size(), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  void closeConn() {
    ::close(conn_);
    conn_ = -1;
  }
  // Closes with a reset instead of an orderly end.
  void resetConn() {
    linger l{1, 0};
    setsockopt(conn_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    closeConn();
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
};

// Waits (up to five seconds) until fd has an event: the synchronisation
// point for "the peer's close or data has arrived".
inline bool WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 5000) == 1;
}
