// The wire part of a connection: the transport's entry-point table, which
// statement holds the wire, the wire-state flags and the read position in
// the reply packet being read. The read buffer, packet size, wire and send
// locks and the attention-acknowledged flag are fields of the connection.
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <atomic>
#include <cstdint>

#include "driver/tds/socket_netlib.h"

struct StatementHandle;

// Wire-state flags.
inline constexpr uint16_t kWireRequestOutstanding = 0x0010;  // last packet of a request sent
inline constexpr uint16_t kWireAttentionSent = 0x0020;       // not yet acknowledged
inline constexpr uint16_t kWireHeld = 0x0400;                // the active statement holds the wire
inline constexpr uint16_t kWireLoggedIn = 0x0800;
inline constexpr uint16_t kWireReplyEnded = 0x1000;          // the packet read ended the reply
inline constexpr uint16_t kWireColumnPartial = 0x0004;       // a column value is read piecewise
inline constexpr uint16_t kWireInResult = 0x03C0;            // any: the active statement is inside a result
// A cancel asked for an attention that is not out yet: the request is still
// being written, or the socket had no room for it. The thread running the
// request sends it (see SendAttention).
inline constexpr uint16_t kWireAttentionOwed = 0x2000;

// TDS versions of the connection.
inline constexpr uint8_t kTdsVersion70 = 0x70;
inline constexpr uint8_t kTdsVersion42 = 0x42;
inline constexpr uint8_t kTdsVersionNone = 0x40;

struct TdsIoState {
  NetLibraryVector net;
  const void* bound;  // non-null once the table is filled
  SQLWCHAR netLibraryName[4097];
  // Holds the wire; null when free. Atomic: a canceller reads it without
  // the wire lock, which it may not take while it holds the attention lock.
  std::atomic<StatementHandle*> activeStatement;
  StatementHandle* reportingStatement;  // reply errors go here when set
  // Atomic: the cancelling thread reads them and sets kWireAttentionSent
  // while the thread that holds the wire updates the others.
  std::atomic<uint16_t> wireFlags;
  uint16_t currentPacketLength;  // from the header of the packet in the read buffer
  uint16_t payloadLength;        // payload bytes of that packet in the buffer
  uint16_t readPosition;         // payload bytes handed out
  int32_t packetOffset;          // where that packet starts in the read buffer
  uint32_t packetsRead;          // counts the packets taken into the read buffer
  int32_t bufferedBytes;         // bytes received into the read buffer (from its start)
  int32_t readBufferCapacity;    // 0: the connection's initial size
  int32_t tokenConsumed;         // bytes of the current token taken from packets
  int32_t tokenDelivered;        // bytes of it accounted to callers
  uint8_t tokenCode;
  uint8_t previousTokenCode;
  int32_t tokenLength;
  uint8_t tdsVersion;
  std::atomic<int64_t> connectionDead;
  // While kWireAttentionSent is set: when the wait for the server's answer
  // to the attention ends (monotonic milliseconds). Set by the thread that
  // sends the attention, read by the one that reads the reply.
  std::atomic<int64_t> attentionDeadlineMs;
  // Bytes of the attention packet written (under the attention lock): the
  // socket may take it in part.
  int32_t attentionBytesSent;
  // While connecting: when the login time-out ends the connect, session
  // setup included (monotonic milliseconds); 0 when nothing bounds it.
  std::atomic<int64_t> connectDeadlineMs;
  // Milliseconds a named-instance lookup of this connect waited before the
  // login: the login time-out, which bounds the whole connect, has that
  // much less left when the login starts. Taken (and cleared) by the login.
  int32_t lookupSpentMs;
  // Counts the events a cancelling thread waits for (a request's last
  // packet sent, the wire released, the connection marked dead); it waits
  // on this with std::atomic::wait and the events notify it.
  std::atomic<uint32_t> wireEvents;
  // Cancelling threads inside SendAttention: an event is only counted and
  // notified while one is there, so the calls of the running thread pay
  // one load when nobody waits.
  std::atomic<uint32_t> wireWaiters;
};
