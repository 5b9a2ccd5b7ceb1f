/*
 * Finds the TCP port of a named server instance over UDP and writes it into the connection's
 * Address slot. LookupServerInstance splits the address into host and instance and picks the
 * waiting time. LookupInstancePort sends a one-byte request and waits for a datagram from the
 * address it asked, and FindInstancePort reads the port out of that reply. The outcome travels
 * back as an InstanceLookup value, which decides whether the slot is rewritten, a message is
 * posted or nothing happens.
 */
#include "driver/odbc/named_instance.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "driver/odbc/connection_keywords.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"

namespace {

// A datagram can never be longer than this.
constexpr size_t kMaxDatagram = 65535;

// Folds ASCII letters alone, so the result does not depend on the locale. Bytes above 0x7F must
// match exactly.
bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x + 32);
    if (y >= 'A' && y <= 'Z') y = char(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The limit of five characters keeps value at 99999 or less, so the sum cannot overflow. "0" and
// "65536" are refused, while leading zeros as in "01433" pass.
bool ValidPort(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + unsigned(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// Compares family, port and address. The length is checked before each cast, so a sender address
// too short for its family counts as different, as does a family other than IPv4 or IPv6.
bool SameAddress(const sockaddr_storage& a, const sockaddr* b, socklen_t bLength) {
  if (a.ss_family != b->sa_family) return false;
  if (a.ss_family == AF_INET && bLength >= socklen_t(sizeof(sockaddr_in))) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6 && bLength >= socklen_t(sizeof(sockaddr_in6))) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

// The monotonic clock does not jump when the system time is set, so differences between two calls
// are usable as waiting times.
int64_t NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

// Splits the text after the 3-byte header at each ';' and walks the records. In
// "ServerName;H;InstanceName;SQL1;tcp;1433;;" the instance name is field 3, the pairs start at
// field 4, and the empty field 6 ends the record, so *port becomes "1433". *port is left alone
// when the result is false.
bool FindInstancePort(const uint8_t* reply, size_t length, const std::string& instance,
                      std::string* port) {
  if (reply == nullptr || length < 3) return false;
  // The length is little-endian: bytes 0x2C 0x01 mean 300. The next line cuts it to what really
  // arrived, so a header that claims more cannot lead the loop past the data.
  size_t bodyLength = size_t(reply[1]) | (size_t(reply[2]) << 8);
  bodyLength = std::min(bodyLength, length - 3);
  std::vector<std::string> fields;
  std::string field;
  for (size_t i = 3; i < 3 + bodyLength; ++i) {
    if (reply[i] == ';') {
      fields.push_back(field);
      field.clear();
    } else {
      field.push_back(char(reply[i]));
    }
  }
  // Text after the last ';' was not pushed, so a field cut off at the end of the datagram is
  // dropped.
  const size_t n = fields.size();
  size_t i = 0;
  while (i < n) {
    // The test i + 3 >= n stands before fields[i + 2] because it keeps that access, and the later
    // one to the instance name, inside the list.
    if (fields[i] != "ServerName" || i + 3 >= n || fields[i + 2] != "InstanceName") {
      ++i;
      continue;
    }
    const size_t value = i + 3;
    size_t end = value + 1;
    while (end < n && !fields[end].empty()) ++end;  // the record's empty field
    if (instance.empty() || EqualNoCase(fields[value], instance)) {
      // Name and value alternate after the instance name, hence the step of 2. The condition k + 1
      // < end keeps a name without a value from pairing with the next record.
      for (size_t k = value + 1; k + 1 < end; k += 2) {
        if (fields[k] == "tcp") {
          // A malformed port ends the whole search, even when no instance was named and later
          // records might have one.
          if (!ValidPort(fields[k + 1])) return false;
          *port = fields[k + 1];
          return true;
        }
      }
      // A named instance without a tcp entry is not reachable over TCP.
      if (!instance.empty()) return false;
    }
    // end is the record's empty field, or n. The empty field fails the ServerName test and is
    // stepped over.
    i = end;
  }
  return false;
}

// Uses the first IPv4 or IPv6 address for which a socket can be opened. The later addresses are
// not tried when sending fails or no answer comes.
InstanceLookup LookupInstancePort(const std::string& host, const std::string& instance,
                                  uint16_t servicePort, int timeoutMs, std::string* port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr)
    return InstanceLookup::kUnreachable;
  int fd = -1;
  sockaddr_storage target{};
  socklen_t targetLength = 0;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) continue;
    // The address is copied because the list is freed before the send. The lookup named no
    // service, so the port is filled in here.
    std::memcpy(&target, a->ai_addr, a->ai_addrlen);
    targetLength = a->ai_addrlen;
    if (a->ai_family == AF_INET)
      reinterpret_cast<sockaddr_in*>(&target)->sin_port = htons(servicePort);
    else
      reinterpret_cast<sockaddr_in6*>(&target)->sin6_port = htons(servicePort);
    break;
  }
  freeaddrinfo(list);
  if (fd < 0) return InstanceLookup::kUnreachable;

  const uint8_t request = 0x03;
  if (sendto(fd, &request, 1, 0, reinterpret_cast<sockaddr*>(&target), targetLength) != 1) {
    close(fd);
    return InstanceLookup::kUnreachable;
  }
  std::vector<uint8_t> buffer(kMaxDatagram);
  // The deadline is fixed once, before the loop. Datagrams from other senders and interrupted
  // calls use up the same time and cannot prolong the wait.
  const int64_t deadline = NowMs() + timeoutMs;
  InstanceLookup result = InstanceLookup::kNoReply;
  for (;;) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, int(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    ssize_t got = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           &fromLength);
    if (got < 0) {
      if (errno == EINTR) continue;
      result = InstanceLookup::kUnreachable;
      break;
    }
    // Only the host that was asked may answer.
    if (!SameAddress(target, reinterpret_cast<sockaddr*>(&from), fromLength)) continue;
    // The first datagram from the asked host settles the result. One shorter than 3 bytes counts
    // as kNotListed.
    result = FindInstancePort(buffer.data(), size_t(got), instance, port) ? InstanceLookup::kFound
                                                                           : InstanceLookup::kNotListed;
    break;
  }
  close(fd);
  return result;
}

// connection may be null: the fixed wait then applies, and neither a message nor the time spent is
// recorded. An empty Address is left as it is.
void LookupServerInstance(ConnectionHandle* connection, AttributeSlot* slots) {
  AttributeSlot& address = slots[kKwAddress];
  if (address.value[0] == 0) return;
  std::u16string host, instance;
  bool inInstance = false;
  for (const SQLWCHAR* p = address.value; *p != 0; ++p) {
    // The first backslash alone separates: host\a\b gives host "host" and instance "a\b".
    if (*p == '\\' && !inInstance) {
      inInstance = true;
      continue;
    }
    (inInstance ? instance : host).push_back(char16_t(*p));
  }
  // Host and instance names travel as 8-bit text.
  auto narrow = [](const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 256 ? char(c) : '?');
    return out;
  };
  // The login time-out bounds the whole connect, this wait included: the
  // answer is awaited as long as it leaves, and what the wait took is
  // taken from the login's time. Without a login time-out, a fixed wait.
  int waitMs = kInstanceReplyTimeoutMs;
  if (connection != nullptr) {
    const int64_t loginTimeout = GetConnectionAttributeSlot(connection, SQL_ATTR_LOGIN_TIMEOUT);
    // The upper bound keeps the product in milliseconds within an int. A time-out of 0 or one
    // beyond the bound leaves the fixed wait in place.
    if (loginTimeout > 0 && loginTimeout < INT32_MAX / 1000) waitMs = int(loginTimeout * 1000);
  }
  const int64_t started = NowMs();
  std::string port;
  const InstanceLookup found =
      LookupInstancePort(narrow(host), narrow(instance), kInstanceServicePort, waitMs, &port);
  if (connection != nullptr)
    connection->io.lookupSpentMs = int32_t(std::clamp<int64_t>(NowMs() - started, 0, waitMs));
  switch (found) {
    case InstanceLookup::kFound: {
      // Built from the UTF-16 host and not from the narrowed copy, so characters that became '?'
      // for the lookup are kept in the slot.
      std::u16string value = host + u"," + std::u16string(port.begin(), port.end());
      size_t n = std::min<size_t>(value.size(), kSlotValueUnits - 1);
      for (size_t i = 0; i < n; ++i) address.value[i] = value[i];
      address.value[n] = 0;
      address.flags = uint16_t((address.flags | kSlotGiven) & ~(kSlotDerived | kSlotDefault));
      return;
    }
    case InstanceLookup::kNotListed:
    case InstanceLookup::kNoReply:
      if (connection != nullptr) PostDiagMessage(connection, kMsgInstanceNotFound);
      return;
    case InstanceLookup::kUnreachable:
      // The Address stays as it was and no message is posted, unlike the two cases above.
      return;
  }
}
