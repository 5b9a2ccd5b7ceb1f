// Loopback throughput of the socket classes beside a plain send/recv loop:
// WyTCPIP::writePipe into a plain receiver, a plain sender into
// WyTCPIP::readPipe, and plain on both ends, each moving the same bytes in
// 64 KB pieces. `socket_bench [MB]` (default 1024); best of three runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "util/security/wy_sock.h"

namespace {

constexpr size_t kPiece = 65536;

// Binding with port 0 lets the kernel pick a free port, which getsockname then reads back into
// port in host byte order. The descriptor is open for the lifetime of the object.
struct Listener {
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    listen(fd, 4);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
  int fd;
  uint16_t port;
};

int plainConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// Stops at total bytes instead of waiting for the peer to close, so the sender can keep its socket
// open. A close or error before that gives a short count, which run() detects.
size_t plainReceive(int fd, size_t total) {
  std::vector<char> buf(kPiece);
  size_t got = 0;
  while (got < total) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

size_t plainSend(int fd, size_t total) {
  std::vector<char> buf(kPiece, 'x');
  size_t sent = 0;
  while (sent < total) {
    size_t want = total - sent < kPiece ? total - sent : kPiece;
    // MSG_NOSIGNAL makes a closed peer show up as a failed send, ending the loop, instead of a
    // SIGPIPE that would kill the process.
    ssize_t n = send(fd, buf.data(), want, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

using Clock = std::chrono::steady_clock;

// mode 0: plain both ends; 1: the class writes; 2: the class reads.
double run(int mode, size_t total, bool* ok) {
  Listener l;
  WyTCPIP sock;
  sock.lingerMode = 3;
  int client = -1;
  if (mode == 0) {
    client = plainConnect(l.port);
  } else if (sock.openPipe(l.port, nullptr, reinterpret_cast<const uchar*>("127.0.0.1"), nullptr) != 0) {
    *ok = false;
    return 0;
  }
  // The kernel completes the handshake through the listen backlog, so the connect above can finish
  // on this same thread before accept is called.
  int server = accept(l.fd, nullptr, nullptr);
  size_t moved = 0;
  auto start = Clock::now();
  if (mode == 0) {
    std::thread t([&] { plainSend(client, total); });
    moved = plainReceive(server, total);
    t.join();
  } else if (mode == 1) {
    // moved is written by the receiving thread here, so it may be read only after the join.
    std::thread t([&] { moved = plainReceive(server, total); });
    std::vector<uint8_t> buf(kPiece, 'x');
    for (size_t sent = 0; sent < total; sent += kPiece) {
      if (sock.writePipe(buf.data(), total - sent < kPiece ? total - sent : kPiece, 0) != 0) break;
    }
    t.join();
  } else {
    std::thread t([&] { plainSend(server, total); });
    std::vector<uint8_t> buf(kPiece);
    while (moved < total) {
      uint64_t got = 0;
      if (sock.readPipe(buf.data(), buf.size(), &got, 0) != 0) break;
      // A read may deliver less than a full piece, so the loop counts the bytes reported, not the
      // calls.
      moved += got;
    }
    t.join();
  }
  // Taken after the join, so the time covers both ends finishing, plus starting the thread.
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  // ok is only ever cleared, so one short run marks the whole bench as failed.
  if (moved != total) *ok = false;
  if (client >= 0) close(client);
  close(server);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  size_t total = mb << 20;
  bool ok = true;
  double best[3] = {1e9, 1e9, 1e9};
  for (int round = 0; round < 3; ++round)
    for (int mode = 0; mode < 3; ++mode) {
      double s = run(mode, total, &ok);
      if (s < best[mode]) best[mode] = s;
    }
  const char* names[3] = {"plain send/recv", "WyTCPIP::writePipe", "WyTCPIP::readPipe"};
  std::printf("%zu MB over loopback, best of 3\n", mb);
  // The last column is time relative to plain send/recv: 0.6 s against 0.5 s prints 1.20x, so
  // above 1 is slower.
  for (int mode = 0; mode < 3; ++mode)
    std::printf("%-20s %8.3f s %8.0f MB/s %5.2fx\n", names[mode], best[mode], mb / best[mode], best[mode] / best[0]);
  if (!ok) std::printf("a run did not move all bytes\n");
  return ok ? 0 : 1;
}
