// Remote procedure call requests: the procedure name with its option flags,
// each parameter with its type information and value, and the byte writer
// that sends every piece either into a caller's ByteBuffer (kept to send
// later or several times) or into the statement's outgoing message.
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <cstdint>

#include "driver/tds/tds_services.h"
#include "driver/core/growable_buffers.h"
#include "driver/messages/message_numbers.h"

struct StatementHandle;

// Option flags of a call.
inline constexpr uint16_t kRpcNoMetadata = 0x0002;
// Separator of two calls in one request.
inline constexpr uint8_t kRpcCallSeparator = 0x80;
inline constexpr int kRpcValueOnly = 255;  // bulk-load column value
inline constexpr int32_t kRpcDataAtExecBase = -100;
// Longest procedure name on TDS 7 (characters) and after conversion (bytes).
inline constexpr int32_t kRpcMaxNameUnits = 515;
inline constexpr int32_t kRpcNameBufferBytes = 1032;

// Appends length bytes: to *buffer when buffer is given (created when still
// null), else to the statement's outgoing message as packet type
// packetType. 0 or -1 (diagnostic posted on the statement).
int WriteRpcBytes(StatementHandle* statement, ByteBuffer** buffer, const void* bytes, int32_t length,
                  int timeout, uint8_t packetType);

