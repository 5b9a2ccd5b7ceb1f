// Environment changes the server reports (ENVCHANGE), applied to a
// connection, and the decoding context a connection gives the token decoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/tds/column_metadata.h"
#include "driver/tds/reply_tokens.h"

struct ConnectionHandle;

// The token decoders' view of a connection: its capability word, server
// version, date/time setting and server-text converter.
TokenDecodeContext MakeTokenDecodeContext(ConnectionHandle* connection);

// Applies one ENVCHANGE entry: 0, 1 (20453 posted: the server set a packet
// size other than the one asked for) or -1 (diagnostics posted).
int ApplyEnvChange(ConnectionHandle* connection, const EnvChangeEntry& entry);

// Applies what a login's environment changes leave on the connection:
// database, language, the server's character set (code page, converter,
// identifier characters) and the packet size with its buffers. The
// diagnostics were collected by the login itself; nothing is posted here
// except a converter that cannot be opened. 0 or -1.
int ApplyLoginEnvChanges(ConnectionHandle* connection, const std::vector<EnvChangeEntry>& entries,
                         bool tds7);

// Walks an ENVCHANGE token body and applies its entries; a body whose
// entries overrun it posts 20155 and applies nothing. 0, 1 or -1.
int HandleEnvChange(ConnectionHandle* connection, const uint8_t* data, size_t length);
