// Bound parameter values written into remote procedure call requests: the
// TDS type a value of each SQL type travels as on the connected server, and
// the conversion of the application's value into that type's wire form.
#pragma once

#include "driver/sqltext/sql_services.h"

#include <sql.h>
#include <sqlucode.h>

#include <cstdint>
#include "driver/messages/message_numbers.h"

struct ByteBuffer;
struct ConnectionHandle;
struct DescriptorHandle;
struct StatementHandle;

// TDS type code of an SQL type that cannot be sent to the server.
inline constexpr uint8_t kParamTypeUnsendable = 170;
// Entries of the parameter type map: SQL types -11 .. 12.
inline constexpr int kParamTypeMapSize = 24;

// The TDS type each SQL type (index sqlType + 11) travels as on this
// connection's server.
void BuildParameterTypeMap(const ConnectionHandle* connection, uint8_t map[kParamTypeMapSize]);

