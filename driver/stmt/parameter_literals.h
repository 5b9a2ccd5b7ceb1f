// Parameter values written into statement text as SQL literals: quoted
// strings ('...' and N'...') with every apostrophe doubled, hexadecimal
// strings (0x...), numbers and the literal forms of the conversion engine,
// NULL and DEFAULT. Used when a statement with markers goes to the server
// as a language batch, and to open a literal whose value arrives later.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdint>

#include "driver/convert/conversion_engine.h"
#include "driver/stmt/descriptors.h"
#include "driver/core/growable_buffers.h"
#include "driver/stmt/parameter_values.h"
#include "driver/messages/message_numbers.h"

struct ConnectionHandle;
struct StatementHandle;

// Statement kind flag: a comma is owed before the next literal.
inline constexpr uint16_t kKindHeldComma = 0x0100;
// Flag bit CheckInputParameter sets when the value is DEFAULT.
inline constexpr uint32_t kParamIsDefault = 0x02;
// Size of the local text buffers; larger values get a heap buffer.
inline constexpr int32_t kLiteralChunkBytes = 512;
// Bytes of binary value turned into hexadecimal text per step.
inline constexpr int32_t kHexChunkBytes = 127;

// One value as it goes into the text, after the parameter checks.
struct LiteralValue {
  int16_t sqlType;       // internal code of the implementation record
  uint32_t columnSize;   // as the implementation record holds it (bytes for wide types)
  int16_t cType;         // internal code of the C type
  int16_t scale;         // of the application record
  const void* data;
  int64_t length;        // bytes; -1 NULL, -3 NUL-terminated text
  bool isDefault;
};

// What the literal writer reads from the connection for every value. A
// parameter array works it out once for all its sets (nothing of it can
// change during one execution); a caller that passes none gets it worked out
// for the one value.
struct LiteralSettings {
  ConversionContext conversion;
  bool ansiPadding = false;       // connection attribute 1218 is 1
  bool clientKeepsAscii = false;  // ASCII needs no conversion in the client code page
  bool utf8KeepsAscii = false;    // nor through the UTF-8 converter
  bool serverKeepsAscii = false;  // nor in the server code page
};
void PrepareLiteralSettings(ConnectionHandle* connection, LiteralSettings* settings);

// Writes value at the current end of the request (rpcBuffer null: the
// statement's outgoing message; else *rpcBuffer). openingWritten: the
// prefix went out with an earlier call; close: write the closing part (for
// a character value left open, a later call continues it). Returns 0, or a
// driver message number; *warning gets a truncation-type message that does
// not stop the value (0 when none). Nothing is posted here.
int WriteLiteralValue(StatementHandle* statement, ConnectionHandle* connection,
                      ByteBuffer** rpcBuffer, const LiteralValue& value, int openingWritten,
                      int close, int timeout, int* warning, const LiteralSettings* settings = nullptr);

// Writes the literal of the statement's current marker (currentParameter,
// 1-based; return-value markers are skipped) for its current parameter set
// (currentSet, 1-based). Returns 0, 1 (written with a warning), 99 (the
// value is supplied at execution; nothing written) or -1 (posted, request
// abandoned).
int WriteParameterLiteral(StatementHandle* statement, ConnectionHandle* connection, int timeout,
                          ByteBuffer** rpcBuffer, int openingWritten, int close,
                          const LiteralSettings* settings = nullptr);
