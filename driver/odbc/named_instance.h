// Named-instance lookup: an Address of the form host\instance (or a bare
// host) is turned into host,port by asking the host's resolution service
// (UDP port 1434) which TCP port the instance listens on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include "driver/messages/message_numbers.h"

struct ConnectionHandle;
struct AttributeSlot;

inline constexpr uint16_t kInstanceServicePort = 1434;
// How long the answer is awaited when no login time-out bounds the connect.
inline constexpr int kInstanceReplyTimeoutMs = 1000;

// The TCP port text of the wanted instance (empty: the first record with a
// tcp entry) in a reply datagram. The header's length is honoured, and the
// port must be a number from 1 to 65535. False when there is none.
bool FindInstancePort(const uint8_t* reply, size_t length, const std::string& instance,
                      std::string* port);

enum class InstanceLookup {
  kFound,
  kNotListed,     // a reply without the instance or without a tcp port
  kNoReply,       // nothing from the host in time, or poll failed
  kUnreachable,   // host not resolvable, no socket, send or read failing
};

// Asks host:servicePort for the instance's port.
InstanceLookup LookupInstancePort(const std::string& host, const std::string& instance,
                                  uint16_t servicePort, int timeoutMs, std::string* port);

// Rewrites the Address slot as host,port when the instance is found (flags:
// given, not derived, not default); posts 20800 when the host answered
// without it or did not answer in time.
void LookupServerInstance(ConnectionHandle* connection, AttributeSlot* slots);
