// TDS messages between a statement and the transport: a request collected
// in the statement's outgoing message is cut into packets of the negotiated
// size and sent while the statement holds the connection's wire; replies are
// handed to the token decoders in exact byte counts, packet by packet, in
// synchronous and asynchronous mode. Also the attention signal, draining a
// reply, the pending-data test and the network diagnostics.
#pragma once

#include <cstdint>

#include "driver/tds/tds_io_state.h"
#include "driver/messages/message_numbers.h"
#include <sql.h>
#include <sqlucode.h>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct ConnectionHandle;
struct StatementHandle;

inline constexpr int kPacketHeaderSize = 8;
// Packet types.
inline constexpr uint8_t kPacketBatch = 1;
inline constexpr uint8_t kPacketRpc = 3;
inline constexpr uint8_t kPacketReply = 4;
inline constexpr uint8_t kPacketAttention = 6;
inline constexpr uint8_t kPacketBulk = 7;
inline constexpr uint8_t kPacketAttentionAck = 11;
// Status bits.
inline constexpr uint8_t kStatusEndOfMessage = 0x01;
inline constexpr uint8_t kStatusIgnore = 0x02;
// Payload types copied unchanged even on a TDS 4.2 connection.
inline constexpr uint32_t kRawPacketTypes = 0x0003408C;

// Results of getbytes and gettokenlen besides 0 and -1.
inline constexpr int kReadPending = 2;
// The time-out value that selects asynchronous reading.
inline constexpr int kAsyncTimeout = -1;

// Fills the connection's transport table (once) and copies its Network value.
void BindNetLibrary(ConnectionHandle* connection);
// Sets the packet size, growing the read buffer to hold a packet. 0 or -1.
int SetPacketSize(ConnectionHandle* connection, int size);

int AppendToRequest(ConnectionHandle* connection, StatementHandle* statement, const void* data,
                    int32_t length, int timeout, uint8_t type);
int SendRequest(ConnectionHandle* connection, StatementHandle* statement, uint8_t status,
                int timeout);
// Sends the whole packets of the request collected so far and keeps the
// rest (at least one byte), so that a long message never sits whole in
// memory. 0 or -1.
int SendFullPackets(ConnectionHandle* connection, StatementHandle* statement, int timeout);
int getbytes(ConnectionHandle* connection, void* destination, int32_t count, int32_t* outcount,
             int timeout);
int gettokenlen(ConnectionHandle* connection, uint8_t token, int32_t* length, int timeout);
int SendAttention(StatementHandle* statement);
// Takes the wire for the statement between two of its exchanges (values
// awaited at execution time): no other statement of the connection runs
// until it is released. 0, or -1 with the busy message posted.
int HoldWire(ConnectionHandle* connection, StatementHandle* statement);
int DrainReply(StatementHandle* statement);
int CheckForPendingData(StatementHandle* statement, int32_t* ready);
void PostNetError(void* handle, int message, int64_t neterror);
// Wakes a cancelling thread that waits for the request to be written.
void SignalWireEvent(ConnectionHandle* connection);

// --- the wire ----------------------------------------------------------------
// Frees the wire: no statement holds it and no request is outstanding.
void ReleaseWire(ConnectionHandle* connection);

// Releases the wire only while the statement holds it: a statement that let
// the wire go already must not take it from the statement that holds it now.
void ReleaseWireOf(ConnectionHandle* connection, StatementHandle* statement);

// Used by the cancel path.
int IsRequestOutstanding(ConnectionHandle* connection);

// Attention for the statement when it holds the wire with a request
// outstanding (once the request is written whole): 0, or 1 when it could
// not be sent. Posts nothing for another thread's running call.
int CancelRunningRequest(StatementHandle* statement);
