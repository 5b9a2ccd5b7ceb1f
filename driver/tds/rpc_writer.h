// Remote procedure call requests: the procedure name with its option flags,
// each parameter with its type information and value, and the byte writer
// that sends every piece either into a caller's ByteBuffer (kept to send
// later or several times) or into the statement's outgoing message.
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <cstdint>

#include "driver/core/growable_buffers.h"
#include "driver/messages/message_numbers.h"
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct ByteBuffer;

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

// --- RPC requests ------------------------------------------------------------
// Parameter status values.
inline constexpr int kRpcParamInput = 0;

inline constexpr int kRpcParamOutput = 1;

inline constexpr int kRpcParamDefault = 2;  // the procedure's default stands

// Length of a NULL value; lengths of -100 and below announce a TEXT, NTEXT
// or IMAGE value of -100 - length bytes that the caller sends afterwards.
inline constexpr int32_t kRpcNullLength = -1;

// Procedure name (NUL-terminated UTF-16) and option flags. A null *buffer is
// created with room for reserve bytes of parameters behind the name.
int WriteRpcName(StatementHandle* statement, ByteBuffer** buffer, int32_t reserve,
                 const SQLWCHAR* name, uint16_t options);

// One parameter: name (NUL-terminated UTF-16, or null for an unnamed one),
// TDS type, value of length bytes (kRpcNullLength: NULL), the declared
// maximum length, status (0 input, 1 output; kRpcValueOnly writes just the
// value part as bulk-load data). For DECIMALN and NUMERICN the value starts
// with precision and scale, counted in length. statement is the
// StatementHandle the request belongs to.
int WriteRpcParam(void* statement, ByteBuffer** buffer, const SQLWCHAR* name, uint8_t type,
                  const void* value, int32_t length, int32_t maxLength, uint8_t status,
                  int timeout);
