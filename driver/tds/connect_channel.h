// The connection's own wire while it connects and sets its session up: the
// login over the socket net-library (with the TDS 7.0 / 4.2 attempts of the
// login exchange), closing the transport, and internal batches whose reply
// is read whole into memory (result sets as rows of values, messages posted
// on a handle, environment changes applied to the connection).
//
// This is the least reply loop the connect path needs; the statement reply
// loop takes over statements sent by applications.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/tds/column_info.h"
#include <sql.h>
#include <sqlucode.h>
#include <cstddef>

struct ColumnInfo;

struct ConnectionHandle;

// Length of a fixed-length TDS type's value, 0 for variable-length types.
int FixedTdsLength(uint8_t tdsType);

// --- login and the connection's internal batches -----------------------------
// Logs in to the connection's address with the connection's identity
// strings. 0, 1 (messages posted on the connection) or -1 (diagnostics
// posted, transport closed). loginTimeout is in seconds, 0 waits forever.
int TdsLogin(ConnectionHandle* connection, int loginTimeout);

// Closes and frees the transport. 0, or -1 with 20153 posted.
int CloseNetConnection(ConnectionHandle* connection);

// One value of a row: null, or its bytes as received.
using InternalValue = std::optional<std::vector<uint8_t>>;

struct InternalResultSet {
  std::vector<ColumnInfo> columns;
  std::vector<std::vector<InternalValue>> rows;
};

struct InternalReply {
  std::vector<InternalResultSet> results;
  bool errorSeen = false;     // an ERROR token or a DONE with the error bit
  bool messagesPosted = false;
};

// Sends text as one language batch and reads the reply to its end. Server
// messages go to diagTarget (a handle record). 0, 1 (messages posted) or -1
// (a server error, or a broken link: 20119/20155 posted and the transport
// is then unusable).
int RunInternalBatch(ConnectionHandle* connection, void* diagTarget, const std::u16string& text,
                     int timeoutSeconds, InternalReply& reply);

// A value as text: integers in decimal, character types through the
// server's code page, wide types as UTF-16. Null stays null.
std::optional<std::u16string> InternalValueText(ConnectionHandle* connection,
                                                const ColumnInfo& column,
                                                const InternalValue& value);

// The 8-bit form of a value (characters of wide types above 255 become '?').
std::optional<std::string> InternalValueNarrow(const ColumnInfo& column,
                                               const InternalValue& value);
