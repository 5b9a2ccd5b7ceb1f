// Bound parameter values written into remote procedure call requests: the
// TDS type a value of each SQL type travels as on the connected server, and
// the conversion of the application's value into that type's wire form.
#pragma once


#include <sql.h>
#include <sqlucode.h>

#include <cstdint>
#include "driver/messages/message_numbers.h"
#include <sqlext.h>
#include <string>
#include <vector>

struct ParamDescRecord;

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

// --- parameter values as literals and RPC parameters -------------------------
// Writes the value of parameter record (1-based) of the application
// descriptor, for the statement's current parameter set, as one RPC
// parameter into *rpc (rpc null: the statement's outgoing request). marker
// is the marker text ("?"; null when the caller took it from the marker
// table). name (or null) names the parameter when the implementation record
// has no name. Returns 0, 1 (written, a warning posted) or -1 (posted with
// the current set and the record number).
int ParameterToLiteral(StatementHandle* statement, const SQLWCHAR* marker, int32_t markerLength,
                       DescriptorHandle* application, int record, ByteBuffer** rpc, const SQLWCHAR* name);

// The same for a bound column of a row descriptor in a positioned change:
// the value of row (1-based) of column, described by described (SQL type,
// size in bytes, scale; its name empty), as RPC parameter name.
int ColumnValueToRpc(StatementHandle* statement, DescriptorHandle* ard, int column, ParamDescRecord* described,
                     int32_t row, ByteBuffer** rpc, const SQLWCHAR* name);
