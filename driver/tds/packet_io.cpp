#include "driver/tds/packet_io.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/tds/socket_netlib.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/core/heap.h"
#include "driver/core/string_table.h"
#include "driver/tds/byte_order.h"
#include "driver/core/codepage_convert.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/async_state.h"

namespace {

constexpr int kMinPacketSize = 512;
constexpr uint8_t kTokenDone = 0xFD;
constexpr uint8_t kTokenDoneProc = 0xFE;
constexpr uint8_t kTokenDoneInProc = 0xFF;
constexpr uint16_t kDoneMore = 0x01;
constexpr uint16_t kDoneAttention = 0x20;
// Seconds a drain waits for the server to answer an attention when no
// cancel time-out is set.
constexpr int kAttentionReplyLimit = 10;
constexpr int kAttentionReplyMinimum = 2;
// Most packets of a request handed to the kernel in one write.
constexpr int kPacketsPerWrite = 16;

int ReadBufferCapacity(const ConnectionHandle* conn) {
  return conn->io.readBufferCapacity > 0 ? conn->io.readBufferCapacity : kReadBufferSize;
}

// The negotiated packet size, never more than the read buffer holds.
int PacketSize(const ConnectionHandle* conn) {
  int size = conn->packetSize > 0 ? conn->packetSize : 4096;
  size = std::max(size, kMinPacketSize);
  return std::min({size, ReadBufferCapacity(conn), 65535});
}

void* Reporter(ConnectionHandle* conn) {
  if (conn->io.reportingStatement != nullptr) return conn->io.reportingStatement;
  if (conn->io.activeStatement != nullptr) return conn->io.activeStatement;
  return conn;
}

StatementHandle* ReportingStatement(ConnectionHandle* conn) {
  return conn->io.reportingStatement != nullptr ? conn->io.reportingStatement
                                                : conn->io.activeStatement.load();
}

bool Tracing() { return NetTraceLevel() != 0; }

// True when bytes received lie behind the packet at hand.
bool HasBufferedPacket(const TdsIoState& io) {
  return io.bufferedBytes > io.packetOffset + io.currentPacketLength;
}

void TraceCopy(const uint8_t* from, void* to, int n) {
  fprintf(stderr, "ZURizuz: getbytes(): copying %4d bytes from %p to %p:", n, static_cast<const void*>(from), to);
  for (int i = 0; i < n; ++i) {
    if (i % 16 == 0) fprintf(stderr, "\nZURizuz: getbytes(): data:");
    fprintf(stderr, " %02x", from[i]);
  }
  fprintf(stderr, "\n");
  fflush(stderr);
}

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The end of a read call's wait: the call's own (0: none) or, once a
// cancel asked for an attention, the end of the wait for its answer when that comes
// first. Counted across packets: neither packets without payload nor a
// reply that goes on after an attention hold a call past it.
int64_t ReadDeadline(const TdsIoState& io, int64_t deadline) {
  if (io.wireFlags & (kWireAttentionSent | kWireAttentionOwed)) {
    const int64_t answer = io.attentionDeadlineMs.load();
    if (answer > 0 && (deadline == 0 || answer < deadline)) return answer;
  }
  return deadline;
}

// One receive of at least one byte into the read buffer, waiting at most
// waitMs (-1: without limit; kWaitInSlices: a slice).
int Receive(ConnectionHandle* conn, uint8_t* at, int room, int waitMs, int64_t* err) {
  const auto hook = conn->io.net.read;
  if (hook == nullptr || hook == ConnectionRead)
    return ConnectionReadWithin(conn->transport, at, 1, static_cast<uint16_t>(room), waitMs, err);
  // A transport of its own waits in whole seconds, where 0 is no limit and
  // 1 would not wait at all.
  if (waitMs == kWaitInSlices) waitMs = kReceiveSliceMs;
  const int seconds = waitMs < 0 ? 0 : std::max(2, (waitMs + 999) / 1000);
  return hook(conn->transport, at, 1, static_cast<uint16_t>(room), seconds, err);
}

void ResetReadState(TdsIoState& io) {
  io.payloadLength = 0;
  io.readPosition = 0;
  io.currentPacketLength = 0;
}

// Forgets every byte received: the next packet is read to the buffer's start.
void DropBuffered(TdsIoState& io) {
  ResetReadState(io);
  io.packetOffset = 0;
  io.bufferedBytes = 0;
}

// A header length the buffer cannot hold means the stream is out of step
// with its framing: nothing later in it can be trusted, so the connection
// is given up instead of read on.
int FramingFailure(ConnectionHandle* conn, int length) {
  PostDiagMessageNative(Reporter(conn), kMsgMalformedReply, length);
  conn->io.connectionDead = 1;
  DropBuffered(conn->io);
  ReleaseWire(conn);
  return -1;
}

void PushOwedAttention(ConnectionHandle* conn);

// Makes the next reply packet the current one, receiving what it lacks: 0,
// kReadPending (the deadline passed, see ReadDeadline), or -1 with the
// error posted. Each receive takes all the socket holds up to the free end
// of the read buffer, so a reply streaming in costs one call per
// buffer-full instead of one per packet; the packets are then read where
// they lie.
int ReadNextPacket(ConnectionHandle* conn, int64_t deadline, int32_t wanted) {
  TdsIoState& io = conn->io;
  StatementHandle* stmt = ReportingStatement(conn);
  if ((io.wireFlags & kWireReplyEnded) && !(io.wireFlags & kWireAttentionSent)) {
    PostDiagMessageNative(Reporter(conn), kMsgReadBeyondReply, wanted);
    if (io.wireFlags & kWireHeld) ReleaseWire(conn);
    return -1;
  }
  if (conn->transport == nullptr || conn->readBuffer == nullptr) {
    PostDiagMessage(Reporter(conn), kMsgCommunicationLink);
    return -1;
  }
  const int packetSize = PacketSize(conn);
  const int capacity = ReadBufferCapacity(conn);
  uint8_t* buf = conn->readBuffer;

  // The packet just read is done with: the next one starts behind it.
  int start = io.packetOffset + io.currentPacketLength;
  int held = io.bufferedBytes - start;
  ResetReadState(io);
  if (held <= 0) {
    start = 0;
    held = 0;
  }
  io.packetOffset = start;
  io.bufferedBytes = start + held;
  int target = kPacketHeaderSize;
  for (;;) {
    if (held >= kPacketHeaderSize) {
      const int total = ReadUInt2BigEndian(buf + start + 2);
      if (total < kPacketHeaderSize || total > packetSize) return FramingFailure(conn, total);
      target = total;
    }
    if (held >= target) break;
    // Too little room behind for a whole packet: the part of it received
    // goes to the front (less than one packet, once per buffer-full).
    if (capacity - start < packetSize) {
      memmove(buf, buf + start, static_cast<size_t>(held));
      start = 0;
      io.packetOffset = 0;
      io.bufferedBytes = held;
    }
    // Ask for at least one byte per read: a read that times out after
    // taking some bytes would lose them, so the count is kept here instead.
    const int room = std::min(capacity - io.bufferedBytes, 65535);
    int64_t err = 0;
    // An attention a cancel asked for that the socket had no room for:
    // sent from here once the request is whole.
    if (io.wireFlags & kWireAttentionOwed) PushOwedAttention(conn);
    // The wait goes by slices, with a deadline too: a cancel from another
    // thread brings one (the end of the wait for the attention's answer)
    // that must be seen while the server says nothing, however far off
    // the call's own deadline is.
    int waitMs = kWaitInSlices;
    if (const int64_t end = ReadDeadline(io, deadline); end != 0) {
      const int64_t left = end - MonotonicMs();
      // Past the deadline nothing more is taken, or a stream that never
      // pauses would never end the wait.
      if (left <= 0) return kReadPending;
      waitMs = static_cast<int>(std::min<int64_t>(left, kReceiveSliceMs));
    }
    int n = Receive(conn, buf + io.bufferedBytes, room, waitMs, &err);
    if (n <= 0) {
      // A slice without a byte: the deadlines are looked at again.
      if (err == kNetTimeoutCode) continue;
      int64_t code = 0, rv = 0;
      ConnectionError(conn->transport, &code, nullptr, &rv);
      // Keep what arrived: the next call goes on from there.
      if (code == kNetTimeoutCode || rv == -2) return kReadPending;
      if (code == 0) return FramingFailure(conn, held);
      PostNetError(Reporter(conn), kMsgCommunicationLink, code);
      return -1;
    }
    held += n;
    io.bufferedBytes += n;
    if (Tracing()) fprintf(stderr, "ZURizuz: ConnectionRead returns %d total is %d\n", n, held);
  }
  const uint8_t* packet = buf + start;
  ++io.packetsRead;
  io.currentPacketLength = static_cast<uint16_t>(target);
  io.payloadLength = static_cast<uint16_t>(target - kPacketHeaderSize);
  io.readPosition = 0;
  if (packet[1] & kStatusEndOfMessage)
    io.wireFlags |= kWireReplyEnded;
  else
    io.wireFlags &= static_cast<uint16_t>(~kWireReplyEnded);

  const uint8_t type = packet[0];
  if (type == kPacketReply || type == 5) return 0;
  if (type == kPacketAttentionAck && (stmt == nullptr || (io.wireFlags & kWireAttentionSent))) {
    io.wireFlags &= static_cast<uint16_t>(~kWireAttentionSent);
    return 0;
  }
  PostDiagMessageNative(Reporter(conn), kMsgReadBeyondReply, type);
  if (stmt != nullptr) DrainReply(stmt);
  return -1;
}

// Takes the wire for the statement. 0, or -1 with 20130 / 20152 posted.
int TakeWire(ConnectionHandle* conn, StatementHandle* stmt) {
  TdsIoState& io = conn->io;
  for (;;) {
    {
      SectionLock wire(&conn->wireLock);
      StatementHandle* active = io.activeStatement;
      if (active == nullptr || active == stmt) {
        io.reportingStatement = stmt;
        io.activeStatement = stmt;
        io.wireFlags |= kWireHeld;
        return 0;
      }
      bool busy = IsConnectionBusy(conn, stmt) != 0;
      // A holder that is this very thread can never let go while we wait.
      bool sameThread = pthread_equal(active->lastThread, pthread_self()) ||
                        pthread_equal(active->ownerThread, pthread_self());
      if (busy || sameThread) {
        wire.Release();
        PostDiagMessage(stmt, active == stmt ? kMsgInvalidCursorState : kMsgConnectionBusy);
        return -1;
      }
    }
    sched_yield();
  }
}

// How a request's write ended.
enum WriteOutcome { kWritten, kWriteFailed, kWriteTimedOut, kWriteCancelled };

int FinishAttention(StatementHandle* stmt);

// Writes the parts whole, waiting in slices so that whichever deadline
// comes first ends the write: the request's own time-out (restarted by
// every byte the socket takes, as a read's is by every packet), else the
// connection time-out; the login time-out while connecting; and, once a
// cancel asked for an attention, the end of the wait for its answer. No
// lock is held meanwhile: a canceller never waits for a write.
int WriteWhole(ConnectionHandle* conn, iovec* parts, int count, int timeout, int64_t* err) {
  TdsIoState& io = conn->io;
  int seconds = timeout > 0 ? timeout : 0;
  if (seconds == 0) {
    const int64_t t = GetConnectionAttributeSlot(conn, SQL_ATTR_CONNECTION_TIMEOUT);
    if (t > 0 && t < INT32_MAX / 1000) seconds = static_cast<int>(t);
  }
  const int64_t span = int64_t(seconds) * 1000;
  int64_t own = span > 0 ? MonotonicMs() + span : 0;
  for (;;) {
    int64_t end = own;
    bool cancel = false;
    if (const int64_t connect = io.connectDeadlineMs.load(); connect != 0 && (end == 0 || connect < end))
      end = connect;
    if (io.wireFlags & kWireAttentionOwed) {
      const int64_t answer = io.attentionDeadlineMs.load();
      if (answer != 0 && (end == 0 || answer <= end)) {
        end = answer;
        cancel = true;
      }
    }
    // Past a deadline the socket is still offered the bytes once: only a
    // write that cannot go on ends there (a cancel may have come while
    // the application was between two calls that send one request).
    int waitMs = kWaitInSlices;
    bool past = false;
    if (end != 0) {
      const int64_t left = end - MonotonicMs();
      past = left <= 0;
      waitMs = past ? 0 : static_cast<int>(std::min<int64_t>(left, kReceiveSliceMs));
    }
    *err = 0;
    int64_t takenAt = 0;
    const int n = ConnectionWriteWithin(conn->transport, parts, count, waitMs, err, false,
                                        span > 0 ? &takenAt : nullptr);
    if (*err == 0) return kWritten;
    if (*err != kNetTimeoutCode) return kWriteFailed;
    if (past) return cancel ? kWriteCancelled : kWriteTimedOut;
    // The time-out counts from the last bytes taken, not from the end of
    // the slice they were taken in.
    if (n > 0 && span > 0 && takenAt != 0) own = takenAt + span;
  }
}

// Writes packets of a request and records the status of the last one:
// once the message's last packet is written, a canceller may send its
// attention; one that asked meanwhile gets it sent from here. The attention
// lock is held only to hand that over, never across a wait on the network,
// so that an attention never lands inside a packet and SQLCancel never
// waits for a write.
int WriteRequestPackets(ConnectionHandle* conn, StatementHandle* stmt, uint8_t status, iovec* parts, int count,
                        int timeout, int64_t* err) {
  int outcome = WriteWhole(conn, parts, count, timeout, err);
  if (stmt != nullptr && outcome == kWritten && (status & kStatusEndOfMessage)) {
    bool owed;
    {
      SectionLock sending(&conn->attentionLock);
      stmt->requestStatus = kStatusEndOfMessage;
      owed = (conn->io.wireFlags & kWireAttentionOwed) != 0;
      // A message the server is told to ignore is the cancel's own end of
      // the request: no attention follows it.
      if (owed && (status & kStatusIgnore)) {
        conn->io.wireFlags &= static_cast<uint16_t>(~kWireAttentionOwed);
        owed = false;
      }
    }
    SignalWireEvent(conn);
    if (owed && FinishAttention(stmt) != 0) outcome = kWriteCancelled;
  }
  return outcome;
}

// A request that could not be written whole: the server holds part of it,
// which no attention can follow, so the link is given up. A time-out is
// reported as one (the next call on the link says it is gone); after a
// cancel the lost link is said here and the caller reports the cancel.
int RequestNotWritten(ConnectionHandle* conn, void* reporter, int outcome, int64_t err) {
  if (outcome == kWriteFailed) {
    PostNetError(reporter, kMsgCommunicationLink, err);
    return -1;
  }
  PostDiagMessage(reporter, outcome == kWriteTimedOut ? kMsgTimeoutExpired : kMsgCommunicationLink);
  if (outcome == kWriteCancelled && HandleTypeOf(reporter) == kHandleStatement) {
    // The cancel is reported with the link it cost, once.
    auto* stmt = static_cast<StatementHandle*>(reporter);
    stmt->flags &= ~kStmtCancelRequested;
    PostDiagMessage(stmt, kMsgCancelled);
  }
  conn->io.connectionDead = 1;
  if (StatementHandle* active = conn->io.activeStatement) {
    active->flags &= ~kStmtAsyncPending;
    ReleaseWire(conn);
  }
  return -1;
}

// Sends packets of a request (parts: header and payload of each, size bytes
// in all); status is that of the last. When it ends a synchronous request,
// the first reply packet is read in the same exchange.
int SendPackets(ConnectionHandle* conn, StatementHandle* stmt, uint8_t status, int timeout, iovec* parts,
                int count, int /*size*/) {
  TdsIoState& io = conn->io;
  void* reporter = stmt != nullptr ? static_cast<void*>(stmt) : conn;
  io.wireFlags &= static_cast<uint16_t>(~kWireReplyEnded);
  int64_t err = 0;
  if (timeout == 0 && (status & kStatusEndOfMessage) && stmt != nullptr &&
      IsStatementActive(stmt) == 0 && conn->readBuffer != nullptr) {
    const int packetSize = PacketSize(conn);
    DropBuffered(io);
    io.wireFlags |= kWireRequestOutstanding;
    // Written, then marked complete (a canceller may follow it with its
    // attention from then on), then the first reply packet is read.
    if (const int outcome = WriteRequestPackets(conn, stmt, status, parts, count, timeout, &err);
        outcome != kWritten)
      return RequestNotWritten(conn, reporter, outcome, err);
    // What the reply has sent by now, waiting a slice at most: the next
    // getbytes makes the first packet current from these bytes and reads
    // what it lacks, in waits that a cancel from another thread can end.
    const int room = std::min(ReadBufferCapacity(conn), 65535);
    int n = ConnectionReadWithin(conn->transport, conn->readBuffer, 1, static_cast<uint16_t>(room),
                                 kWaitInSlices, &err);
    if (n <= 0) {
      if (err == kNetTimeoutCode) return 0;
      PostNetError(reporter, kMsgCommunicationLink, err);
      return -1;
    }
    io.bufferedBytes = n;
    if (n >= kPacketHeaderSize) {
      int total = ReadUInt2BigEndian(conn->readBuffer + 2);
      if (total < kPacketHeaderSize || total > packetSize) {
        FramingFailure(conn, total);
        return -1;
      }
    }
    return 0;
  }
  if (const int outcome = WriteRequestPackets(conn, stmt, status, parts, count, timeout, &err); outcome != kWritten)
    return RequestNotWritten(conn, reporter, outcome, err);
  if (stmt != nullptr && (status & kStatusEndOfMessage)) io.wireFlags |= kWireRequestOutstanding;
  return 0;
}

// Last nine bytes of the stream end in a DONE-family token: its status.
bool DoneStatus(const uint8_t* last9, uint8_t* token, uint16_t* status) {
  *token = last9[0];
  *status = ReadUInt2(last9 + 1);
  return *token == kTokenDone || *token == kTokenDoneProc || *token == kTokenDoneInProc;
}

}  // namespace

int HoldWire(ConnectionHandle* conn, StatementHandle* stmt) { return TakeWire(conn, stmt); }

void ReleaseWire(ConnectionHandle* conn) {
  {
    SectionLock wire(&conn->wireLock);
    conn->io.wireFlags &= static_cast<uint16_t>(~(kWireRequestOutstanding | kWireHeld | kWireAttentionOwed));
    conn->io.activeStatement = nullptr;
  }
  SignalWireEvent(conn);
}

void ReleaseWireOf(ConnectionHandle* conn, StatementHandle* stmt) {
  {
    SectionLock wire(&conn->wireLock);
    if (conn->io.activeStatement != stmt) return;
    conn->io.wireFlags &= static_cast<uint16_t>(~(kWireRequestOutstanding | kWireHeld | kWireAttentionOwed));
    conn->io.activeStatement = nullptr;
  }
  SignalWireEvent(conn);
}

void BindNetLibrary(ConnectionHandle* conn) {
  TdsIoState& io = conn->io;
  if (io.bound == nullptr) {
    BindNetLibraryVector(&io.net);
    io.bound = &io.net;
  }
  size_t n = 0;
  while (n < 4096 && conn->network[n] != 0) ++n;
  memcpy(io.netLibraryName, conn->network, n * sizeof(SQLWCHAR));
  io.netLibraryName[n] = 0;
}

int SetPacketSize(ConnectionHandle* conn, int size) {
  if (size < kMinPacketSize || size > 65535) return -1;
  if (size > ReadBufferCapacity(conn) || conn->readBuffer == nullptr) {
    auto* grown = static_cast<uint8_t*>(conn->readBuffer == nullptr
                                            ? HandleAlloc(conn, size)
                                            : HandleReAlloc(conn, conn->readBuffer, size));
    if (grown == nullptr) return -1;
    conn->readBuffer = grown;
    conn->io.readBufferCapacity = size;
  }
  conn->packetSize = size;
  return 0;
}

namespace {

// Makes the statement's request buffer hold at least `needed` bytes. A
// parameter array can write megabytes in small pieces, so the buffer at least
// doubles each time (a fixed step would copy the whole batch again and
// again). The new part is not cleared: only what is appended is ever read,
// and pages left untouched cost no memory.
int GrowRequest(StatementHandle* stmt, int64_t needed) {
  OutgoingMessage& msg = stmt->outgoing;
  int64_t capacity = std::max<int64_t>(static_cast<int64_t>(msg.capacity) * 2, 1024);
  if (capacity < needed) capacity = needed;
  if (capacity > INT32_MAX) capacity = INT32_MAX;
  if (capacity < needed) {
    PostDiagMessage(stmt, kMsgOutOfMemory);
    return -1;
  }
  auto* grown = static_cast<uint8_t*>(DrvHeapReAlloc(HeapOfHandle(stmt), 0, msg.buffer, capacity));
  if (grown == nullptr) {
    PostDiagMessage(stmt, kMsgOutOfMemory);
    return -1;
  }
  msg.buffer = grown;
  msg.capacity = static_cast<int32_t>(capacity);
  return 0;
}

}  // namespace

int AppendToRequest(ConnectionHandle* conn, StatementHandle* stmt, const void* data, int32_t length,
                    int /*timeout*/, uint8_t type) {
  if (stmt == nullptr || length < 0 || (data == nullptr && length > 0)) return -1;
  OutgoingMessage& msg = stmt->outgoing;
  if (msg.buffer == nullptr) return -1;
  if (msg.used == 0) {
    msg.buffer[0] = type;
    msg.buffer[1] = 0;
    stmt->requestStatus = 0;
    RestartOutgoing(msg);
    stmt->lastDoneCommand = 0;
  }
  const bool raw = (type < 32 && (kRawPacketTypes & (1u << type))) || conn->io.tdsVersion == kTdsVersion70;
  // Code-page text for a TDS 4.2 server: at most four bytes per unit.
  char* converted = nullptr;
  int64_t bytes = length;
  if (!raw && length > 0) {
    UConverter* cnv = conn->serverConverter != nullptr ? conn->serverConverter : conn->clientConverter;
    int64_t room = static_cast<int64_t>(length / 2) * 4 + 4;
    int64_t outLength = 0;
    const uint32_t posted = stmt->head.diag.count;
    if (!WideToMultiByte(conn, stmt, cnv, data, length & ~1, &converted, room, &outLength, 1, 1)) {
      // The converter reports on the connection: the statement whose text
      // cannot be sent says why, as for a parameter value.
      if (stmt->head.diag.count == posted) PostDiagMessage(stmt, kMsgConvCodePage);
      return -1;
    }
    bytes = converted != nullptr ? outLength : 0;
    stmt->pendingTextBytes -= static_cast<int32_t>(bytes);
  }
  int64_t needed = static_cast<int64_t>(msg.used) + kPacketHeaderSize + bytes;
  if (needed > msg.capacity && GrowRequest(stmt, needed) != 0) {
    free(converted);
    return -1;
  }
  if (bytes > 0)
    memcpy(msg.buffer + kPacketHeaderSize + msg.used, raw ? data : converted, static_cast<size_t>(bytes));
  msg.used += static_cast<int32_t>(bytes);
  free(converted);
  return 0;
}

int SendRequest(ConnectionHandle* conn, StatementHandle* stmt, uint8_t status, int timeout) {
  if (conn == nullptr || stmt == nullptr || stmt->outgoing.buffer == nullptr) return -1;
  TdsIoState& io = conn->io;
  OutgoingMessage& msg = stmt->outgoing;
  uint8_t* buf = msg.buffer;
  // A new message (or another statement) takes the wire first.
  if (io.activeStatement != stmt || (buf[1] & kStatusEndOfMessage) || !(io.wireFlags & kWireHeld)) {
    if (TakeWire(conn, stmt) != 0) {
      msg.used = 0;
      return -1;
    }
  }
  if ((io.wireFlags & kWireLoggedIn) && io.connectionDead) {
    PostDiagMessage(stmt, kMsgCommunicationLink);
    ReleaseWire(conn);
    RestartOutgoing(msg);
    msg.used = 0;
    return -1;
  }
  if (conn->transport == nullptr) {
    PostDiagMessage(stmt, kMsgCommunicationLink);
    ReleaseWire(conn);
    msg.used = 0;
    return -1;
  }
  // The packets go out in groups, each handed to the kernel in one call:
  // a request of a few packets (a catalog query's text) costs one system
  // call, a longer one a call per group. Headers are made beside the
  // payload, which stays where it is.
  const int payloadSize = PacketSize(conn) - kPacketHeaderSize;
  uint8_t headers[kPacketsPerWrite][kPacketHeaderSize];
  iovec parts[2 * kPacketsPerWrite];
  int remaining = msg.used;
  int offset = kPacketHeaderSize;  // where the next packet's payload starts in the buffer
  int result = 0;
  bool done = false;
  while (!done) {
    int count = 0, bytes = 0;
    uint8_t groupStatus = 0;
    do {
      const int payload = std::min(remaining, payloadSize);
      const bool last = remaining <= payloadSize;
      groupStatus = last ? status : static_cast<uint8_t>(status & ~kStatusEndOfMessage);
      buf[1] = groupStatus;
      buf[6] = static_cast<uint8_t>(buf[6] + 1);
      WriteUInt2BigEndian(buf + 2, static_cast<uint16_t>(payload + kPacketHeaderSize));
      buf[4] = buf[5] = buf[7] = 0;
      memcpy(headers[count], buf, kPacketHeaderSize);
      parts[2 * count] = {headers[count], kPacketHeaderSize};
      parts[2 * count + 1] = {buf + offset, static_cast<size_t>(payload)};
      ++count;
      bytes += payload + kPacketHeaderSize;
      offset += payload;
      remaining -= payload;
      done = last;
    } while (!done && count < kPacketsPerWrite);
    if (SendPackets(conn, stmt, groupStatus, timeout, parts, 2 * count, bytes) != 0) {
      RestartOutgoing(msg);
      result = -1;
      break;
    }
    msg.partSent = !(groupStatus & kStatusEndOfMessage);
  }
  msg.used = 0;
  return result;
}

int getbytes(ConnectionHandle* conn, void* destination, int32_t count, int32_t* outcount, int timeout) {
  TdsIoState& io = conn->io;
  auto* dest = static_cast<uint8_t*>(destination);
  // Row values are small and mostly lie inside the packet at hand: those
  // reads are a plain copy.
  if (count > 0 && io.tokenConsumed <= io.tokenDelivered && count <= io.payloadLength - io.readPosition &&
      !Tracing()) {
    const uint8_t* from = conn->readBuffer + io.packetOffset + kPacketHeaderSize + io.readPosition;
    if (dest != nullptr) memcpy(dest, from, static_cast<size_t>(count));
    io.readPosition = static_cast<uint16_t>(io.readPosition + count);
    io.tokenConsumed += count;
    io.tokenDelivered += count;
    if (outcount != nullptr) *outcount = count;
    return 0;
  }
  const bool async = timeout == kAsyncTimeout;
  // The time-out bounds each wait for reply bytes as a whole: packets
  // without payload do not end it, however many come; a packet with
  // payload starts the next. An asynchronous read waits two seconds.
  const int64_t span = async ? 2000 : timeout > 0 ? int64_t(timeout) * 1000 : 0;
  int64_t deadline = span > 0 ? MonotonicMs() + span : 0;
  int32_t skip = std::max(0, std::min(count, io.tokenConsumed - io.tokenDelivered));
  int result = 0;
  while (skip < count) {
    if (io.readPosition >= io.payloadLength) {
      int r = ReadNextPacket(conn, deadline, count - skip);
      if (r != 0) {
        result = r;
        break;
      }
      if (span > 0 && io.payloadLength > 0) deadline = MonotonicMs() + span;
      continue;
    }
    int n = std::min<int>(io.payloadLength - io.readPosition, count - skip);
    const uint8_t* from = conn->readBuffer + io.packetOffset + kPacketHeaderSize + io.readPosition;
    if (dest != nullptr) memcpy(dest + skip, from, static_cast<size_t>(n));
    if (Tracing()) TraceCopy(from, dest != nullptr ? dest + skip : nullptr, n);
    io.readPosition = static_cast<uint16_t>(io.readPosition + n);
    skip += n;
    io.tokenConsumed += n;
    if (async && skip < count && io.readPosition >= io.payloadLength &&
        !(io.wireFlags & kWireReplyEnded) && !HasBufferedPacket(io)) {
      int32_t ready = 0;
      int64_t err = 0;
      if (!ConnectionCheckForData(conn->transport, &ready, &err) && err != 0) {
        PostNetError(Reporter(conn), kMsgCommunicationLink, err);
        result = -1;
        break;
      }
      if (!ready) {
        result = kReadPending;
        break;
      }
    }
  }
  if (outcount != nullptr) *outcount = skip;
  if (result == kReadPending)
    io.tokenDelivered = 0;
  else if (result == 0)
    io.tokenDelivered += skip;
  return result;
}

int gettokenlen(ConnectionHandle* conn, uint8_t token, int32_t* length, int timeout) {
  switch (token & 0x30) {
    case 0x30:
      *length = 1 << ((token >> 2) & 3);
      return 0;
    case 0x10:
      *length = 0;
      return 0;
    default: {
      int32_t width = (token & 0x80) ? 2 : ((token & 0x0C) ? 1 : 4);
      uint8_t field[4] = {0, 0, 0, 0};
      int32_t got = 0;
      int r = getbytes(conn, field, width, &got, timeout);
      if (Tracing()) {
        fprintf(stderr, "retcode from getbytes = %d\n", r);
        fflush(stderr);
      }
      if (r != 0) return r;
      *length = static_cast<int32_t>(ReadUInt4(field));
      if (Tracing())
        fprintf(stderr, "ZURizuz: gettokenlen(): previous call to getbytes() yielded *pcbTokenLen=%d\n\n", *length);
      return 0;
    }
  }
}

void SignalWireEvent(ConnectionHandle* conn) {
  // Sequentially consistent with the waiter's registration: a waiter that
  // registers after this load tests the state changed before the event.
  if (conn->io.wireWaiters.load() == 0) return;
  conn->io.wireEvents.fetch_add(1);
  conn->io.wireEvents.notify_all();
}

namespace {

// How long the server is given to answer an attention: the time-out that
// bounds the statement's waits (its query time-out, else the connection's)
// held between 2 and 10 seconds, or exactly that time-out with
// EnableCancelTimeout; 10 seconds without either.
int64_t AttentionAnswerMs(StatementHandle* stmt) {
  int64_t t = GetStatementAttributeValue(stmt, SQL_ATTR_QUERY_TIMEOUT);
  if (t <= 0 || t >= INT32_MAX) t = GetConnectionAttributeSlot(stmt->connection, SQL_ATTR_CONNECTION_TIMEOUT);
  int64_t seconds = kAttentionReplyLimit;
  if (t > 0 && t < INT32_MAX)
    seconds = stmt->connection->enableCancelTimeout ? t
                                                    : std::clamp<int64_t>(t, kAttentionReplyMinimum, kAttentionReplyLimit);
  return seconds * 1000;
}

// True when the statement holds the wire.
bool HoldsWire(StatementHandle* stmt) {
  ConnectionHandle* conn = stmt->connection;
  return (conn->io.wireFlags & kWireHeld) && conn->io.activeStatement == stmt;
}

// True when the statement's request is still being written by another
// thread that is inside the statement: an attention waits for it.
bool WrittenByAnotherThread(StatementHandle* stmt) {
  const pthread_t owner = stmt->ownerThread;
  return owner != 0 && !pthread_equal(owner, pthread_self());
}

}  // namespace

namespace {

// Writes what is left of the attention packet without waiting; the caller
// holds the attention lock. 1 when it is out whole, 0 when the socket has
// no room now, -1 when the write failed (*err says why).
int PushAttention(ConnectionHandle* conn, StatementHandle* stmt, int64_t* err) {
  static const uint8_t kAttention[8] = {kPacketAttention, kStatusEndOfMessage, 0, 8, 0, 0, 1, 0};
  TdsIoState& io = conn->io;
  iovec part{const_cast<uint8_t*>(kAttention) + io.attentionBytesSent,
             sizeof kAttention - static_cast<size_t>(io.attentionBytesSent)};
  *err = 0;
  io.attentionBytesSent += ConnectionWriteWithin(conn->transport, &part, 1, 0, err, true);
  if (*err == 0) {
    // Owed across a pause of the application (a cancel between two calls
    // that send one request): the server's time to answer starts now.
    const int64_t now = MonotonicMs();
    if (io.attentionDeadlineMs.load() <= now && io.connectDeadlineMs.load() == 0)
      io.attentionDeadlineMs = now + AttentionAnswerMs(stmt);
    io.wireFlags |= kWireAttentionSent;
    io.wireFlags &= static_cast<uint16_t>(~kWireAttentionOwed);
    return 1;
  }
  return *err == kNetTimeoutCode ? 0 : -1;
}

// The attention owed to the request on the wire, sent by the thread that
// runs it once the request is whole; its failure shows in the reads.
void PushOwedAttention(ConnectionHandle* conn) {
  StatementHandle* active = conn->io.activeStatement;
  if (active == nullptr || !(active->requestStatus & kStatusEndOfMessage)) return;
  SectionLock sending(&conn->attentionLock);
  if (!(conn->io.wireFlags & kWireAttentionOwed) || conn->transport == nullptr) return;
  int64_t err = 0;
  PushAttention(conn, active, &err);
}

// Sends the owed attention of this thread's own request, waiting in slices
// for room in the socket until the wait for the attention's answer ends.
// 0 when it is out (or no longer owed), -1 when it could not go.
int FinishAttention(StatementHandle* stmt) {
  ConnectionHandle* conn = stmt->connection;
  TdsIoState& io = conn->io;
  for (;;) {
    {
      SectionLock sending(&conn->attentionLock);
      if (!(io.wireFlags & kWireAttentionOwed)) return 0;
      if (conn->transport == nullptr || io.connectionDead) return -1;
      int64_t err = 0;
      const int r = PushAttention(conn, stmt, &err);
      if (r == 1) return 0;
      if (r < 0) {
        PostNetError(stmt, kMsgAttentionNotSent, err);
        return -1;
      }
    }
    const int64_t left = io.attentionDeadlineMs.load() - MonotonicMs();
    if (left <= 0) return -1;
    ConnectionWaitWritable(conn->transport, static_cast<int>(std::min<int64_t>(left, kReceiveSliceMs)));
  }
}

}  // namespace

// Asks for the attention of the statement's request. It goes out at once
// when the request is whole and the socket takes it; otherwise it is owed,
// and the thread running the request sends it (after the request's last
// packet, or while it waits for the reply), all within the wait for the
// attention's answer, which starts now. A canceller on another thread
// never waits on the network; this thread's own call waits for its
// attention to go, bounded the same way.
int SendAttention(StatementHandle* stmt) {
  ConnectionHandle* conn = stmt->connection;
  TdsIoState& io = conn->io;
  const bool running = WrittenByAnotherThread(stmt);
  {
    // Request packets are marked whole under this lock, and the reply's
    // end is told under it: what is tested here holds until it is left.
    SectionLock sending(&conn->attentionLock);
    if ((io.wireFlags & (kWireReplyEnded | kWireAttentionSent)) || conn->transport == nullptr ||
        io.connectionDead)
      return 0;
    // The statement's reply may have ended and another statement of the
    // connection taken the wire since the cancel looked: the attention
    // would stop that one's request instead.
    if (!HoldsWire(stmt)) return 0;
    if (!(io.wireFlags & kWireAttentionOwed)) {
      // The attention may only follow a complete request. Without one
      // being written by a running call, there is nothing to interrupt.
      if (!(stmt->requestStatus & kStatusEndOfMessage) && !running) return 0;
      int64_t answer = MonotonicMs() + AttentionAnswerMs(stmt);
      // While connecting, the login time-out bounds this wait too.
      if (const int64_t connect = io.connectDeadlineMs.load(); connect != 0 && connect < answer) answer = connect;
      io.attentionBytesSent = 0;
      io.attentionDeadlineMs = answer;
      conn->attentionAcknowledged = 0;
      io.wireFlags |= kWireAttentionOwed;
      // Releasing the wire drops what is owed: should the release have
      // come between the test and the mark, the mark goes too. (The wire
      // lock is not taken here: a thread that holds it may be draining a
      // reply, which can need this lock.)
      if (!HoldsWire(stmt)) {
        io.wireFlags &= static_cast<uint16_t>(~kWireAttentionOwed);
        return 0;
      }
    }
    if (!(stmt->requestStatus & kStatusEndOfMessage)) return 0;
    int64_t err = 0;
    const int r = PushAttention(conn, stmt, &err);
    if (r == 1) return 0;
    if (r < 0) {
      // Posted only by the thread running the statement: a canceller on
      // another thread reports the failure itself.
      if (!running) PostNetError(stmt, kMsgAttentionNotSent, err);
      return -1;
    }
  }
  return running ? 0 : FinishAttention(stmt);
}

int CancelRunningRequest(StatementHandle* stmt) {
  if (stmt == nullptr || !HoldsWire(stmt)) return 0;
  return SendAttention(stmt) == 0 ? 0 : 1;
}

int IsRequestOutstanding(ConnectionHandle* conn) {
  return conn != nullptr && (conn->io.wireFlags & kWireRequestOutstanding) != 0;
}

namespace {

// How long a drain without an attention waits for each packet: the
// time-out that bounds the statement's reads (its query time-out, else the
// connection's), else the wait an attention's answer gets.
int64_t DrainWaitMs(StatementHandle* stmt) {
  int64_t t = GetStatementAttributeValue(stmt, SQL_ATTR_QUERY_TIMEOUT);
  if (t <= 0 || t >= INT32_MAX / 1000) t = GetConnectionAttributeSlot(stmt->connection, SQL_ATTR_CONNECTION_TIMEOUT);
  if (t > 0 && t < INT32_MAX / 1000) return t * 1000;
  return AttentionAnswerMs(stmt);
}

}  // namespace

int DrainReply(StatementHandle* stmt) {
  ConnectionHandle* conn = stmt->connection;
  TdsIoState& io = conn->io;
  if (conn->readBuffer == nullptr) return -1;
  // No read here waits without end. Once an attention is out the server
  // owes a prompt end of the reply: every read below ends when the wait
  // for that answer does (see SendAttention), however many packets still
  // come. Without one (a request abandoned part-way, a reply the driver
  // cannot follow) each packet is awaited as a statement's read is, a
  // packet with payload starting the next wait. While connecting, the
  // login time-out bounds it too. A wait that ends fails the drain, and
  // the caller gives the connection up.
  int64_t deadline = 0, span = 0;
  if (io.wireFlags & (kWireAttentionSent | kWireAttentionOwed)) deadline = io.attentionDeadlineMs.load();
  if (deadline <= 0) span = DrainWaitMs(stmt);
  auto restart = [&]() {
    if (span > 0) deadline = MonotonicMs() + span;
    if (const int64_t connect = io.connectDeadlineMs.load(); connect != 0 && connect < deadline) deadline = connect;
  };
  restart();
  auto next = [&]() {
    const int r = ReadNextPacket(conn, deadline, 1);
    if (r == 0 && io.payloadLength > 0) restart();
    return r;
  };
  auto payload = [&]() { return conn->readBuffer + io.packetOffset + kPacketHeaderSize; };
  uint8_t kept[8] = {};
  int keptCount = 0;
  // Nothing read yet for this reply: read its first packet.
  if (io.payloadLength == 0 && io.currentPacketLength == 0 && !(io.wireFlags & kWireReplyEnded)) {
    if (next() != 0) return -1;
  }
  while (!(io.wireFlags & kWireReplyEnded)) {
    int len = io.payloadLength;
    keptCount = std::min(len, 8);
    memcpy(kept, payload() + len - keptCount, static_cast<size_t>(keptCount));
    if (io.wireFlags & kWireAttentionSent) {
      uint8_t token;
      uint16_t status;
      if (len >= 9 && DoneStatus(payload() + len - 9, &token, &status) && (status & kDoneAttention))
        conn->attentionAcknowledged = 1;
    }
    if (next() != 0) return -1;
  }
  // The final token, rebuilt across the packet boundary when it was split.
  uint8_t last9[9] = {};
  int len = io.payloadLength;
  if (len >= 9) {
    memcpy(last9, payload() + len - 9, 9);
  } else {
    int fromKept = 9 - len;
    if (fromKept > keptCount) return -1;  // the reply is too short to end in a DONE
    memcpy(last9, kept + keptCount - fromKept, static_cast<size_t>(fromKept));
    memcpy(last9 + fromKept, payload(), static_cast<size_t>(len));
  }
  uint8_t token;
  uint16_t status;
  DoneStatus(last9, &token, &status);
  if ((io.wireFlags & kWireAttentionSent) && !(status & kDoneAttention) && !conn->attentionAcknowledged) {
    // The acknowledgement comes in a reply of its own.
    if (next() != 0) return -1;
    while (!(io.wireFlags & kWireReplyEnded)) {
      if (next() != 0) return -1;
    }
    len = io.payloadLength;
    if (len >= 9) {
      uint8_t t2;
      uint16_t s2;
      if (DoneStatus(payload() + len - 9, &t2, &s2) && (s2 & kDoneAttention)) {
        conn->attentionAcknowledged = 1;
        io.wireFlags &= static_cast<uint16_t>(~kWireAttentionSent);
        token = t2;
        status = s2;
      }
    }
  }
  if ((io.wireFlags & kWireAttentionSent) && (status & kDoneAttention)) {
    conn->attentionAcknowledged = 1;
    io.wireFlags &= static_cast<uint16_t>(~kWireAttentionSent);
  }
  if ((token != kTokenDone && token != kTokenDoneProc) || (status & kDoneMore)) return -1;
  DropBuffered(io);
  ReleaseWireOf(conn, stmt);
  return 0;
}

int CheckForPendingData(StatementHandle* stmt, int32_t* ready) {
  ConnectionHandle* conn = stmt->connection;
  TdsIoState& io = conn->io;
  if (io.readPosition < io.payloadLength || HasBufferedPacket(io)) {
    *ready = 1;
    return 0;
  }
  if ((io.wireFlags & kWireReplyEnded) && !(io.wireFlags & kWireAttentionSent)) {
    PostDiagMessageNative(stmt, kMsgReadBeyondReply, 0);
    if (io.wireFlags & kWireHeld) ReleaseWire(conn);
    *ready = 0;
    return -1;
  }
  *ready = 0;
  if (conn->transport == nullptr) return -1;
  int64_t err = 0;
  int32_t r = 0;
  if (!ConnectionCheckForData(conn->transport, &r, &err) && err != 0) {
    PostNetError(stmt, kMsgCommunicationLink, err);
    return -1;
  }
  *ready = r ? 1 : 0;
  return 0;
}

void PostNetError(void* handle, int message, int64_t neterror) {
  ConnectionHandle* conn = HandleTypeOf(handle) == kHandleConnection
                               ? static_cast<ConnectionHandle*>(handle)
                               : OwningConnection(handle);
  if (conn == nullptr) return;
  if (Tracing()) {
    fprintf(stderr, "ZURizuz: PostNetError SQLState = %d, neterr = %d\n", message, static_cast<int>(neterror));
    fflush(stderr);
  }
  int64_t code = neterror, rv = 0;
  const SQLWCHAR* netText = nullptr;
  if (conn->transport != nullptr) ConnectionError(conn->transport, &code, &netText, &rv);
  static const char16_t kPrefix[] = u"[ruzadedozuz27]";
  SQLWCHAR text[400];
  size_t n = 0;
  for (const char16_t* p = kPrefix; *p != 0; ++p) text[n++] = static_cast<SQLWCHAR>(*p);
  const size_t prefixLength = n;
  for (const SQLWCHAR* p = netText; p != nullptr && *p != 0 && n < 300; ++p) text[n++] = *p;
  text[n] = 0;
  static const SQLWCHAR kTimeoutState[] = {'H', 'Y', 'T', '0', '0', 0};
  static const SQLWCHAR kInfoState[] = {'0', '1', '0', '0', '0', 0};
  if (code == kNetTimeoutCode) {
    PostDiagText(handle, text, kTimeoutState, -1, -1, 0, 1);
    return;
  }
  PostDiagText(handle, text, kInfoState, -1, -1, static_cast<int32_t>(code), 1);
  if ((message == kMsgCommunicationLink || message == kMsgAttentionNotSent) && !conn->io.connectionDead) {
    conn->io.connectionDead = 1;
    if (StatementHandle* active = conn->io.activeStatement) {
      active->flags &= ~kStmtAsyncPending;
      ReleaseWire(conn);
    }
  }
  if (rv == 0) {
    PostDiagMessageNative(handle, message, static_cast<int32_t>(code));
    return;
  }
  // The net-library's own class of failure, with the message's SQLSTATE.
  SQLWCHAR detail[76];
  LoadDriverString(conn, 20600 + static_cast<int>(rv), detail, 76);
  SQLWCHAR states[4200];
  int got = LoadDriverString(conn, message, states, 4200);
  SQLWCHAR state[6] = {'0', '8', 'S', '0', '1', 0};
  // Without a catalog the lookup gives the number itself in place of the
  // SQLSTATEs; the link-failure state stands then.
  SQLWCHAR numberText[6];
  for (int i = 4, v = message; i >= 0; --i, v /= 10) numberText[i] = static_cast<SQLWCHAR>('0' + v % 10);
  if (got >= 10 && memcmp(states, numberText, 5 * sizeof(SQLWCHAR)) != 0) {
    const bool odbc2 = IsOdbc2Environment(conn->environment);
    memcpy(state, states + (odbc2 ? 0 : 5), 5 * sizeof(SQLWCHAR));
  }
  n = prefixLength;
  for (const SQLWCHAR* p = detail; *p != 0 && n < 390; ++p) text[n++] = *p;
  text[n] = 0;
  PostDiagText(handle, text, state, -1, -1, static_cast<int32_t>(rv), 1);
}

int SendFullPackets(ConnectionHandle* conn, StatementHandle* stmt, int timeout) {
  OutgoingMessage& msg = stmt->outgoing;
  const int32_t payload = PacketSize(conn) - kPacketHeaderSize;
  // At least one byte stays behind, so that the message stays open and the
  // next append continues it.
  const int32_t whole = (msg.used - 1) / payload * payload;
  if (whole <= 0) return 0;
  const int32_t rest = msg.used - whole;
  msg.used = whole;
  if (SendRequest(conn, stmt, 0, timeout) != 0) return -1;
  memmove(msg.buffer + kPacketHeaderSize, msg.buffer + kPacketHeaderSize + whole, static_cast<size_t>(rest));
  msg.used = rest;
  return 0;
}
