/*
 * Reads a connection's capability word, or a fixed initial word for null, and tests its Unicode
 * login bit.
 */
#include "driver/core/server_capabilities.h"

#include "driver/core/handles.h"

uint32_t ServerCapabilities(const ConnectionHandle* connection) {
  return connection ? connection->capabilityFlags : kInitialCapabilityFlags;
}

bool IsUnicodeProtocol(const ConnectionHandle* connection) {
  return (ServerCapabilities(connection) & kCapUnicodeLogin) != 0;
}
