#include "driver/stmt/token_loop.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/tds/column_metadata.h"
#include "driver/tds/compute_rows.h"
#include "driver/tds/connect_channel.h"
#include "driver/tds/connection_env_change.h"
#include "driver/stmt/data_at_execution.h"
#include "driver/stmt/long_data.h"
#include "driver/tds/packet_io.h"
#include "driver/tds/reply_tokens.h"
#include "driver/stmt/return_values.h"
#include "driver/stmt/server_cursors.h"
#include "driver/stmt/session_options.h"
#include "driver/tds/socket_netlib.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/statement_execution.h"
#include "driver/stmt/statement_results.h"
#include "driver/messages/message_numbers.h"
#include "driver/core/attribute_numbers.h"

namespace {

// The server's notice that a statement ran without a server cursor.
constexpr int32_t kServerMsgRanWithoutCursor = 16954;
constexpr uint8_t kTokTabName = 0xA4;
constexpr uint8_t kTokColInfo = 0xA5;
// Reads of a long value grow its buffer by at most this much at a time, so a
// length the server claims but never sends costs no more than what arrived.
constexpr int32_t kValueChunk = 64 * 1024;

// Rows of a result set are either ordinary rows or the COMPUTE rows of one
// clause; a change of kind is a result boundary.
constexpr int32_t kOrdinaryRows = 0;
constexpr int32_t kNoRows = -1;
int32_t ComputeRowsKind(int16_t computeId) { return 0x10000 + uint16_t(computeId); }

// How the values of the current result's columns lie on the wire, packed
// for the per-row reads (the column records are large and far apart).
struct WireColumn {
  int8_t form;     // a fixed length, or how the value's length is sent (the kinds below)
  uint32_t limit;  // the longest value the column allows
};
struct RowLayout {
  uint64_t stamp = 0;  // of the column list it was made from
  bool made = false;
  std::vector<WireColumn> columns;
};

// The last column description (COLMETADATA) a statement decoded, kept
// across its replies: a prepared statement is answered with the same
// description on every execution, and bytes equal to the kept ones (under
// the same decoding settings) decode to the kept columns. The columns keep
// their stamp too, so what was planned on them stays current.
struct KeptDescription {
  bool valid = false;
  uint16_t count = 0;
  uint32_t capabilities = 0;
  uint8_t serverMajor = 0;
  bool reportDateTimeType = false;
  std::vector<uint8_t> body;  // the token's bytes after its column count
  ColumnList columns;
  TableNameList tables;

  bool Fits(const TokenDecodeContext& ctx, uint16_t n) const {
    return valid && count == n && capabilities == ctx.capabilities && serverMajor == ctx.serverMajor &&
           reportDateTimeType == ctx.reportDateTimeType;
  }
  void Keep(const TokenDecodeContext& ctx, uint16_t n, std::vector<uint8_t>& bytes,
            std::vector<ColumnInfo>&& decoded, TableNameList&& names) {
    count = n;
    capabilities = ctx.capabilities;
    serverMajor = ctx.serverMajor;
    reportDateTimeType = ctx.reportDateTimeType;
    body.swap(bytes);
    columns = std::move(decoded);
    tables = std::move(names);
    valid = true;
  }
};

struct ReplyState {
  CurrentRow row;
  RowLayout layout;  // kept from reply to reply (it names the columns it was made for)
  KeptDescription described;  // kept from reply to reply
  std::vector<ColumnInfo> ordinaryColumns;  // the result set's own columns
  bool outstanding = false;  // the reply has not been read to its final DONE
  bool inRows = false;       // a result set whose closing DONE is still to come
  bool errorSeen = false;
  bool returnStatusSeen = false;
  // In an array of parameter sets, the last count inside the current set
  // (a DONEINPROC's: a trigger's, or the client's statement inside the
  // procedure call that carries it); -1 when none.
  int32_t setInnerCount = -1;
  // The request wraps the client's own text in an RPC (see BeginReply).
  bool wrapsClientText = false;
  // A row token already taken off the wire (with the compute id of an
  // ALTROW) that the next call reads first.
  uint8_t heldToken = 0;
  int16_t heldComputeId = 0;
  // The body of a held DONE-family token, read before it was held back.
  uint8_t heldDone[8] = {};
  int32_t rowKind = kNoRows;  // kind of the rows of the current result
  uint32_t rowsInResult = 0;  // rows of the current result read or skipped
  // Outcome of each DONE that closed a parameter set of this reply, in
  // order.
  SetOutcomeList setOutcomes;
  // ERROR tokens read between the rows of the current result set, as
  // received (the first few): a fetch reports them with the row after them,
  // and a later fetch that fails on the result's closing error with nothing
  // of its own posts them again.
  std::vector<std::vector<uint8_t>> errorsBetweenRows;
  // A walk stopped between tokens (kLoopMayPark): its mode and what it had
  // gathered, taken up by the next walk.
  struct Parked {
    bool active = false;
    int mode = 0;
    bool info = false, error = false, setInfo = false;
    bool readingOn = false, throughStatement = false, readingToNextResult = false;
  } parked;
};

constexpr size_t kErrorsBetweenRowsKept = 16;

// The state lives behind the statement's own pointer: the reply loop runs on
// every row, and a look-up through a shared table would cost a lock each time.
ReplyState& StateOf(StatementHandle* stmt) {
  if (stmt->replyState == nullptr) stmt->replyState = new ReplyState;
  return *static_cast<ReplyState*>(stmt->replyState);
}

ReplyState* FindState(const StatementHandle* stmt) { return static_cast<ReplyState*>(stmt->replyState); }

bool IsLong(uint8_t t) { return t == kTdsText || t == kTdsNText || t == kTdsImage; }
bool IsBig(uint8_t t) {
  return t == kTdsBigVarBinary || t == kTdsBigVarChar || t == kTdsBigBinary || t == kTdsBigChar ||
         t == kTdsNVarChar || t == kTdsNChar;
}

// Exact reads from the reply. Each read stands alone: a read that cannot
// finish ends the reply through attention or failure, never a retry.
class Wire : public TokenByteReader {
 public:
  Wire(ConnectionHandle* conn, int timeout) : conn_(conn), timeout_(timeout) {}
  int Get(void* dst, int32_t n) {
    if (n <= 0) return 0;
    conn_->io.tokenConsumed = 0;
    conn_->io.tokenDelivered = 0;
    int32_t got = 0;
    int rc = getbytes(conn_, dst, n, &got, timeout_);
    conn_->io.tokenConsumed = 0;
    conn_->io.tokenDelivered = 0;
    return rc;
  }
  int Read(uint8_t* dst, size_t n) override {
    if (n > size_t(INT32_MAX)) return -1;
    return Get(dst, int32_t(n));
  }
  // The token byte just read is delivered again by the next read.
  void PushBack() {
    if (conn_->io.readPosition > 0) --conn_->io.readPosition;
  }
  // The unread bytes of the packet at hand, for readers that take a whole
  // row at once; empty while the packet layer traces (its trace shows each
  // read) or holds a partly delivered read.
  ValueBytes Window() const {
    const TdsIoState& io = conn_->io;
    if (tracing_ || io.tokenConsumed != io.tokenDelivered || io.readPosition >= io.payloadLength)
      return {};
    return {conn_->readBuffer + io.packetOffset + kPacketHeaderSize + io.readPosition,
            size_t(io.payloadLength - io.readPosition)};
  }
  // Marks n bytes of the window as read.
  void Consume(size_t n) { conn_->io.readPosition = uint16_t(conn_->io.readPosition + n); }
  bool Unicode() const { return conn_->io.tdsVersion == kTdsVersion70; }
  uint32_t PacketsRead() const { return conn_->io.packetsRead; }

 private:
  ConnectionHandle* conn_;
  int timeout_;
  bool tracing_ = NetTraceLevel() != 0;
};

struct Outcome {
  int rc = 0;           // 0, or the failing read's result (2 time-out, -1 error)
  bool malformed = false;
  bool outOfMemory = false;
};

// How a column's values are laid out on the wire, by TDS type: a positive
// fixed length, or the width of the length before each value.
constexpr int8_t kByteLength = -1;   // 1-byte length, 0 is null
constexpr int8_t kShortLength = -2;  // 2-byte length, 0xFFFF is null
constexpr int8_t kLongValue = -3;    // text pointer, time stamp, 4-byte length

struct WireForms {
  int8_t form[256];
  WireForms() {
    for (int t = 0; t < 256; ++t) {
      const auto type = uint8_t(t);
      const int fixed = FixedTdsLength(type);
      form[t] = fixed > 0 ? int8_t(fixed) : IsLong(type) ? kLongValue : IsBig(type) ? kShortLength : kByteLength;
    }
  }
};
const WireForms gWireForms;

// The layout of the current result's columns, made again when they change.
const RowLayout& LayoutOf(ReplyState& st) {
  RowLayout& l = st.layout;
  if (l.made && l.stamp == st.row.columns.stamp()) [[likely]]
    return l;
  const size_t n = st.row.columns.size();
  l.columns.resize(n);
  for (size_t k = 0; k < n; ++k) {
    const ColumnInfo& c = st.row.columns[k];
    const int8_t form = gWireForms.form[c.tdsType];
    // A value longer than its column says cannot be trusted.
    const bool checked = form <= 0 && c.tdsMaxLength > 0;
    l.columns[k] = {form, checked ? uint32_t(std::min<int64_t>(c.tdsMaxLength, UINT32_MAX)) : UINT32_MAX};
  }
  l.stamp = st.row.columns.stamp();
  l.made = true;
  return l;
}

// Reads a row, from column `from` on, that lies whole in the packet at hand
// without copying it: its values point into the read buffer. False when the
// row goes on in the next packet or holds a long value (nothing is consumed
// then); malformed is set for a value longer than its column allows.
bool ReadRowInPlace(Wire& in, const RowLayout& layout, std::vector<RowValue>& values, bool& malformed,
                    size_t from = 0) {
  const ValueBytes window = in.Window();
  const uint8_t* p = window.data();
  const uint8_t* const end = window.end();
  if (p == nullptr) return false;
  const size_t n = layout.columns.size();
  const WireColumn* const wire = layout.columns.data();
  RowValue* const out = values.data();
  for (size_t k = from; k < n; ++k) {
    const int form = wire[k].form;
    size_t length;
    if (form > 0) {
      length = size_t(form);
    } else if (form == kByteLength) {
      if (p >= end) return false;
      length = *p++;
      if (length == 0) {
        out[k] = RowValue();
        continue;
      }
    } else if (form == kShortLength) {
      if (end - p < 2) return false;
      length = size_t(p[0] | (p[1] << 8));
      p += 2;
      if (length == 0xFFFF) {
        out[k] = RowValue();
        continue;
      }
    } else {
      return false;
    }
    if (length > wire[k].limit) [[unlikely]] {
      malformed = true;
      return false;
    }
    if (size_t(end - p) < length) return false;
    out[k] = RowValue(ValueBytes(p, length));
    p += length;
  }
  in.Consume(size_t(p - window.data()));
  return true;
}

}  // namespace

ValueStore::ValueStore(ValueStore&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

ValueStore& ValueStore::operator=(ValueStore&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ValueStore::~ValueStore() { std::free(data_); }

bool ValueStore::Grow(size_t needed, size_t limit) {
  if (needed <= capacity_) return true;
  // At least double (large blocks are moved by remapping, not copying),
  // but not past the value's own length.
  const size_t wanted = std::max(needed, std::min(limit, capacity_ * 2));
  auto* grown = static_cast<uint8_t*>(std::realloc(data_, wanted));
  if (grown == nullptr) return false;
  data_ = grown;
  capacity_ = wanted;
  return true;
}

void ValueStore::Release() {
  std::free(data_);
  data_ = nullptr;
  capacity_ = 0;
}

namespace {

// Reads the values of one row of columns, from column `from` on, into row,
// or passes over them when row is null. A value that crosses packets is
// copied into the row's storage for its column, reusing the buffer of the
// previous row. With `stream`, a long value above kStreamThreshold is left
// on the wire: the row's `open` names it and the reading stops there.
Outcome ReadRow(Wire& in, const std::vector<ColumnInfo>& columns, CurrentRow* row, size_t from = 0,
                bool stream = false, const RowLayout* layout = nullptr) {
  Outcome o;
  if (row != nullptr) {
    row->open = -1;
    if (from == 0) {
      row->values.resize(columns.size());
      if (layout != nullptr && ReadRowInPlace(in, *layout, row->values, o.malformed)) return o;
      if (o.malformed) {
        o.rc = -1;
        return o;
      }
    }
    row->storage.resize(columns.size());
  }
  uint32_t packet = in.PacketsRead();
  for (size_t k = from; k < columns.size(); ++k) {
    // Once the row has gone on into the next packet, the rest of it most
    // often lies whole there: read in place, as a row that does.
    if (layout != nullptr && row != nullptr && in.PacketsRead() != packet) {
      packet = in.PacketsRead();
      if (ReadRowInPlace(in, *layout, row->values, o.malformed, k)) return o;
      if (o.malformed) {
        o.rc = -1;
        return o;
      }
    }
    const ColumnInfo& c = columns[k];
    int64_t length = 0;
    bool isNull = false;
    uint8_t b[4] = {};
    const int form = gWireForms.form[c.tdsType];
    if (form > 0) {
      length = form;
    } else if (form == kLongValue) {
      if ((o.rc = in.Get(b, 1)) != 0) return o;
      if (b[0] == 0) {
        isNull = true;
      } else {
        if ((o.rc = in.Get(nullptr, int32_t(b[0]) + 8)) != 0) return o;
        if ((o.rc = in.Get(b, 4)) != 0) return o;
        // A pointer marks a value: one of length 0 is empty, not NULL
        // (NULL is the pointer length of 0 above), on either protocol.
        length = int64_t(uint32_t(b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24)));
      }
    } else if (form == kShortLength) {
      if ((o.rc = in.Get(b, 2)) != 0) return o;
      length = b[0] | (b[1] << 8);
      if (length == 0xFFFF) isNull = true;
    } else {
      if ((o.rc = in.Get(b, 1)) != 0) return o;
      length = b[0];
      if (length == 0) isNull = true;
    }
    // A value longer than its column says cannot be trusted.
    if (!isNull && (length > INT32_MAX || (c.tdsMaxLength > 0 && length > c.tdsMaxLength && form <= 0))) {
      o.malformed = true;
      o.rc = -1;
      return o;
    }
    if (isNull) {
      if (row != nullptr) row->values[k] = RowValue();
      continue;
    }
    if (row == nullptr) {
      if ((o.rc = in.Get(nullptr, int32_t(length))) != 0) return o;
      continue;
    }
    if (stream && form == kLongValue && length > kStreamThreshold) {
      row->values[k] = RowValue();
      row->open = int(k);
      row->openLeft = length;
      row->openHave = 0;
      return o;
    }
    ValueStore& v = row->storage[k];
    // A long value's buffer is not kept for the short ones after it.
    if (v.capacity() > size_t(kValueChunk) && length < kValueChunk) v.Release();
    // The buffer grows with the bytes that arrive, never ahead by more than
    // it holds: a length the reply does not back costs nothing.
    int64_t have = 0;
    while (have < length) {
      const int32_t n = int32_t(std::min<int64_t>(length - have, kValueChunk));
      if (!v.Grow(size_t(have + n), size_t(length))) {
        o.outOfMemory = true;
        o.rc = -1;
        return o;
      }
      if ((o.rc = in.Get(v.data() + have, n)) != 0) return o;
      have += n;
    }
    row->values[k] = RowValue(ValueBytes(v.data(), size_t(length)));
  }
  return o;
}

// A row of the current result has been read: nothing of it handed out yet.
void RowArrived(ReplyState& st) {
  ++st.rowsInResult;
  ClearHandedOut(st.row, st.row.columns.size());
  if (st.row.stream.column >= 0) ResetWireStream(st.row.stream);
}

// The common step of a fetch: the next token is an ordinary row of the
// current result and lies whole in the packet at hand. False leaves the
// reply untouched for the general loop.
bool FetchRowInPlace(StatementHandle* stmt, ReplyState& st, int queryTimeout) {
  if (st.heldToken != 0 || !st.inRows || st.rowKind != kOrdinaryRows || stmt->resultState != kResultSet ||
      (stmt->flags & kStmtCancelRequested))
    return false;
  ConnectionHandle* conn = stmt->connection;
  Wire in(conn, queryTimeout);
  const ValueBytes window = in.Window();
  if (window.size() < 2 || window[0] != kTokRow || st.row.columns.empty()) return false;
  in.Consume(1);
  st.row.values.resize(st.row.columns.size());
  bool malformed = false;
  if (!ReadRowInPlace(in, LayoutOf(st), st.row.values, malformed)) {
    in.PushBack();
    return false;
  }
  conn->io.previousTokenCode = conn->io.tokenCode;
  conn->io.tokenCode = kTokRow;
  RowArrived(st);
  return true;
}

void EndReply(StatementHandle* stmt, ReplyState& st) {
  // A row left open on the wire goes with the reply.
  if (st.row.open >= 0) {
    st.row.open = -1;
    st.row.present = false;
  }
  st.outstanding = false;
  st.inRows = false;
  st.heldToken = 0;
  st.rowKind = kNoRows;
  RestartOutgoing(stmt->outgoing);
  // The drain that ended the reply may have let the wire go already, and
  // another statement taken it since.
  ReleaseWireOf(stmt->connection, stmt);
}

void MarkDead(StatementHandle* stmt, ReplyState& st) {
  stmt->connection->io.connectionDead = 1;
  EndReply(stmt, st);
}

// Attention, then the rest of the reply thrown away. 0, or -1 with the
// connection given up (said so unless the caller reports a failure of its
// own: the next call on the dead link reports it then).
int CancelAndDrain(StatementHandle* stmt, ReplyState& st, bool reportLink = true) {
  if (!st.outstanding) return 0;
  if (SendAttention(stmt) != 0 || DrainReply(stmt) != 0) {
    if (reportLink) PostDiagMessage(stmt, kMsgCommunicationLink);
    MarkDead(stmt, st);
    return -1;
  }
  EndReply(stmt, st);
  return 0;
}

// A reply the driver cannot follow: said so, and the rest of it is thrown
// away by packets so the connection can go on.
int Malformed(StatementHandle* stmt, ReplyState& st, int message) {
  PostDiagMessage(stmt, message);
  st.errorSeen = true;
  if (DrainReply(stmt) != 0) {
    MarkDead(stmt, st);
    return -1;
  }
  EndReply(stmt, st);
  return -1;
}

void SetRowCount(StatementHandle* stmt, int32_t count, bool valid) {
  stmt->rowCount = count;
  if (valid)
    stmt->flags |= kStmtCursorRowCountValid;
  else
    stmt->flags &= ~kStmtCursorRowCountValid;
}

int ReadLength(Wire& in, uint8_t token, int32_t& length) {
  if ((token & 0x30) == 0x30) {
    length = 1 << ((token >> 2) & 3);
    return 0;
  }
  if ((token & 0x30) == 0x10) {
    length = 0;
    return 0;
  }
  const int width = (token & 0x80) ? 2 : ((token & 0x0C) ? 1 : 4);
  uint8_t b[4] = {};
  int rc = in.Get(b, width);
  if (rc != 0) return rc;
  length = int32_t(uint32_t(b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24)));
  return length < 0 ? -1 : 0;
}

std::vector<ColumnInfo> ComputeColumns(const ComputeInfo& info) {
  std::vector<ColumnInfo> out;
  out.reserve(info.columns.size());
  for (const ComputeColumn& c : info.columns) out.push_back(c.info);
  return out;
}

int32_t LE32(const uint8_t* p) {
  return int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
                 (uint32_t(p[3]) << 24));
}

// The integer value of an output parameter of a cursor procedure: the name,
// the status byte, the type description, then a 4-byte value. False when
// the parameter holds something else.
bool OutputInteger(const TokenDecodeContext& ctx, bool tds7, const std::vector<uint8_t>& body,
                   int32_t& value) {
  if (body.empty()) return false;
  size_t pos = 1 + size_t(body[0]) * (tds7 ? 2 : 1) + 1;
  if (pos >= body.size()) return false;
  ColumnInfo type{};
  const int used = DecodeTypeInfo(ctx, body.data() + pos, body.size() - pos, type, nullptr);
  if (used <= 0) return false;
  pos += size_t(used);
  if (FixedTdsLength(type.tdsType) == 0) {
    if (pos >= body.size() || body[pos] != 4) return false;
    ++pos;
  } else if (FixedTdsLength(type.tdsType) != 4) {
    return false;
  }
  if (body.size() - pos < 4) return false;
  value = LE32(body.data() + pos);
  return true;
}

}  // namespace

CurrentRow* StatementCurrentRow(StatementHandle* stmt) {
  ReplyState* st = FindState(stmt);
  if (st != nullptr && st->row.present) return &st->row;
  // A server cursor's rowset has been read whole: its rows are kept.
  return (stmt->flags & kStmtCursorOpen) ? CursorCurrentRow(stmt) : nullptr;
}

const std::vector<ColumnInfo>* StatementResultColumns(StatementHandle* stmt) {
  ReplyState* st = FindState(stmt);
  return st != nullptr && st->rowKind != kNoRows ? &st->row.columns.all() : nullptr;
}

bool ReplyOutstanding(const StatementHandle* stmt) {
  ReplyState* st = FindState(stmt);
  return st != nullptr && st->outstanding;
}

bool ReplyTokenHeld(const StatementHandle* stmt) {
  ReplyState* st = FindState(stmt);
  return st != nullptr && st->heldToken != 0;
}

bool ReplyWalkParked(const StatementHandle* stmt) {
  ReplyState* st = FindState(stmt);
  return st != nullptr && st->parked.active;
}

bool ReplyErrorSeen(const StatementHandle* stmt) {
  ReplyState* st = FindState(stmt);
  return st != nullptr && st->errorSeen;
}

void RepostErrorsBetweenRows(StatementHandle* stmt) {
  ReplyState* st = FindState(stmt);
  if (st == nullptr) return;
  for (std::vector<uint8_t>& body : st->errorsBetweenRows)
    PostServerMessage(stmt, 0, body.data(), int(body.size()), OpenParameterSet(stmt), -1, 0);
  st->errorsBetweenRows.clear();
}

void ForgetReplyState(StatementHandle* stmt) {
  delete static_cast<ReplyState*>(stmt->replyState);
  stmt->replyState = nullptr;
}

void BeginReply(StatementHandle* stmt, bool wrapsClientText) {
  ReplyState& st = StateOf(stmt);
  // What the last reply described outlives it; the rest starts afresh.
  KeptDescription described = std::move(st.described);
  RowLayout layout = std::move(st.layout);
  st = ReplyState{};
  st.described = std::move(described);
  st.layout = std::move(layout);
  st.outstanding = true;
  st.wrapsClientText = wrapsClientText;
}

namespace {

// What one ProcessTokens call shares between its token handlers.
struct TokenLoop {
  TokenLoop(StatementHandle* s, ReplyState& r, int m, int queryTimeout)
      : stmt(s),
        conn(s->connection),
        st(r),
        mode(m),
        in(s->connection, (m & kLoopAsync) ? kAsyncTimeout : queryTimeout),
        ctx(MakeTokenDecodeContext(s->connection)),
        tds7(ctx.Unicode()),
        paramArray((s->kindFlags & kKindParameterArray) != 0),
        statementOutcome((m & kLoopStatementOutcome) && !(m & (kLoopCancel | kLoopFetch)) && !paramArray &&
                         !(s->flags & (kStmtCursorOpening | kStmtCursorOpen))) {}

  StatementHandle* const stmt;
  ConnectionHandle* const conn;
  ReplyState& st;
  const int mode;
  Wire in;
  const TokenDecodeContext ctx;
  const bool tds7;
  const bool paramArray;
  // The call answers the application for a statement (see
  // kLoopStatementOutcome); never for a fetch, a cancel, a parameter array
  // or a server cursor, which have steps of their own.
  const bool statementOutcome;
  bool info = false;
  bool error = false;
  bool setInfo = false;  // since the last parameter set ended
  // ODBC 2: a result set's rows ended in this call, which reads on through
  // what follows them (messages, return status, output parameters, the
  // DONEs of a procedure) and stops before the next result.
  bool readingOn = false;
  // A DONEINPROC ended messages only: a statement inside the client's own
  // (a trigger's, or a procedure's statement without a result of its own).
  // The call reads on to the client statement's own end, and stops only
  // before what begins a result of its own.
  bool throughStatement = false;
  // A result is established, and the call reads on through what belongs to
  // it (messages, DONEs of the statements inside the client's, a return
  // status, output parameters) to the next result or the reply's end: an
  // error raised after a count (a trigger that writes, then raises) is
  // reported with that count.
  bool readingToNextResult = false;
  std::vector<uint8_t> body;
  std::vector<ColumnInfo> columns;  // TDS 4.2: names before formats
  // The token at hand; held is set when it was taken off the wire by an
  // earlier call (an ALTROW then brings its compute id along).
  uint8_t token = 0;
  int16_t heldComputeId = 0;
  bool held = false;
};

// A handler's answer when the loop goes on with the next token; any other
// value ends the call with that result.
constexpr int kNextToken = -100;

// The call's result from what its tokens reported.
int Finish(TokenLoop& loop) {
  if (loop.error) loop.st.errorSeen = true;
  // An error while the reply still holds results: the call says so with
  // information (ODBC lets a batch's errors come so), for SQL_ERROR would
  // end the application's walk through the results (a driver manager
  // answers SQLMoreResults itself then), and with it the output
  // parameters and the connection's other statements.
  if (loop.error && loop.statementOutcome && loop.st.outstanding) return 1;
  return loop.error ? -1 : (loop.info ? 1 : 0);
}

// A read that did not finish: a time-out sends the attention and throws the
// rest of the reply away; a failure was posted by the reader.
int ReadFailed(TokenLoop& loop, int rc) {
  if (rc == kReadPending && !(loop.mode & kLoopAsync)) {
    // The time-out is what the call reports; a server that does not answer
    // the attention either has its link given up as well, which the next
    // call on it reports. After a cancel the wait that ended was the one
    // for the attention's answer: the caller reports the cancel, and the
    // link given up is said here.
    const bool cancelled = (loop.stmt->flags & kStmtCancelRequested) != 0;
    if (!cancelled) PostDiagMessage(loop.stmt, kMsgTimeoutExpired);
    CancelAndDrain(loop.stmt, loop.st, cancelled);
    loop.stmt->resultState = kResultNone;
    loop.st.errorSeen = true;
    return -1;
  }
  if (rc == kReadPending) return 2;
  loop.st.errorSeen = true;
  if (loop.conn->io.connectionDead || !(loop.conn->io.wireFlags & kWireHeld)) EndReply(loop.stmt, loop.st);
  return -1;
}

int ReadBody(TokenLoop& loop, int32_t length) {
  loop.body.resize(size_t(length));
  return loop.in.Get(loop.body.data(), length);
}

// The length and body of the token at hand into loop.body: 0, or the call's
// result. A negative length is a malformed reply when lengthIsChecked,
// otherwise a failed read like any other.
int ReadTokenBody(TokenLoop& loop, int32_t& length, bool lengthIsChecked) {
  int rc;
  if ((rc = ReadLength(loop.in, loop.token, length)) != 0 || (rc = ReadBody(loop, length)) != 0) {
    if (lengthIsChecked && rc == -1 && length < 0) return Malformed(loop.stmt, loop.st, kMsgUnexpectedToken);
    return ReadFailed(loop, rc);
  }
  return 0;
}

int OutOfMemory(TokenLoop& loop) {
  PostDiagMessage(loop.stmt, kMsgOutOfMemory);
  return Malformed(loop.stmt, loop.st, kMsgOutOfMemory);
}

// A new result set: its COMPUTE clauses number from 1 again.
void BeginResultSet(TokenLoop& loop, const ColumnList& described) {
  ReplyState& st = loop.st;
  // How the last result's rowset was fetched goes with that result (a
  // server cursor's fetch describes its rows again: its mark stays).
  if (!(loop.stmt->flags & (kStmtCursorOpening | kStmtCursorOpen)))
    loop.stmt->flags &= ~(kStmtExtendedFetchRowset | kStmtFetchScrollRowset);
  FreeComputeList(loop.stmt);
  st.ordinaryColumns = described.all();
  st.row.columns = described;
  st.rowKind = kOrdinaryRows;
  st.rowsInResult = 0;
  st.inRows = true;
  st.errorsBetweenRows.clear();
}

// Messages directly before a result set's columns belong to that result
// when the call looks for a result (a fresh reply, the next result), and
// always for an ODBC 2 application.
void JoinMessagesToResultSet(const TokenLoop& loop) {
  if (loop.stmt->resultState == kResultMessages && !loop.throughStatement && !loop.readingToNextResult &&
      ((loop.conn->flags & kConnOdbc2) || (loop.mode & kLoopNextResult)))
    loop.stmt->resultState = kResultNone;
}

// COLMETADATA (TDS 7): the columns of a new result set.
int OnColumnMetadata(TokenLoop& loop) {
  StatementHandle* stmt = loop.stmt;
  JoinMessagesToResultSet(loop);
  if (stmt->resultState != kResultNone) {
    // Another result is established already: the token starts the next.
    loop.in.PushBack();
    return Finish(loop);
  }
  uint8_t c[2];
  int rc;
  if ((rc = loop.in.Get(c, 2)) != 0) return ReadFailed(loop, rc);
  const uint16_t count = uint16_t(c[0] | (c[1] << 8));
  if (count == 0xFFFF) return kNextToken;  // no columns described
  KeptDescription& kept = loop.st.described;
  const bool fits = kept.Fits(loop.ctx, count);
  bool same = false;
  if (fits) {
    // The common case, the description whole in the packet at hand: compared
    // where it lies. Equal bytes parse to the same token length.
    const ValueBytes window = loop.in.Window();
    if (window.data() != nullptr && window.size() >= kept.body.size() &&
        std::memcmp(window.data(), kept.body.data(), kept.body.size()) == 0) {
      loop.in.Consume(kept.body.size());
      same = true;
    }
  }
  if (!same) {
    rc = ReadColumnMetadataBody(loop.in, count, loop.body);
    if (rc != 0)
      return rc == kReadPending ? ReadFailed(loop, rc) : Malformed(stmt, loop.st, kMsgUnexpectedToken);
    same = fits && loop.body == kept.body;
  }
  if (!same) {
    TableNameList tables;
    if (DecodeColumnMetadata(loop.ctx, loop.body.data(), loop.body.size(), count, loop.columns, &tables) != 0)
      return Malformed(stmt, loop.st, kMsgUnexpectedToken);
    kept.Keep(loop.ctx, count, loop.body, std::move(loop.columns), std::move(tables));
  }
  if (StoreResultColumns(stmt, kept.columns) != 0 || StoreTableNames(stmt, kept.tables) != 0)
    return OutOfMemory(loop);
  BeginResultSet(loop, kept.columns);
  stmt->resultState = kResultSet;
  ReplaceFlags(stmt->flags, 0x2004 | kStmtCurrentRow, 0x2004);
  stmt->lastDoneCommand = 193;
  SetRowCount(stmt, -1, false);
  return kNextToken;
}

// COLNAME and COLFMT (TDS 4.2): the names, then the formats that complete
// the columns of a new result set.
int OnColumnNamesOrFormats(TokenLoop& loop) {
  StatementHandle* stmt = loop.stmt;
  if (loop.token == kTokColName) JoinMessagesToResultSet(loop);
  if (loop.token == kTokColName && stmt->resultState != kResultNone) {
    loop.in.PushBack();
    return Finish(loop);
  }
  int32_t length = 0;
  if (const int rc = ReadTokenBody(loop, length, true); rc != 0) return rc;
  if (loop.token == kTokColName) {
    if (DecodeColumnNames(loop.ctx, loop.body.data(), loop.body.size(), loop.columns) != 0)
      return Malformed(stmt, loop.st, kMsgUnexpectedToken);
    return kNextToken;
  }
  TableNameList tables;
  if (DecodeColumnFormats(loop.ctx, loop.body.data(), loop.body.size(), loop.columns, &tables) != 0)
    return Malformed(stmt, loop.st, kMsgUnexpectedToken);
  if (StoreResultColumns(stmt, loop.columns) != 0 || StoreTableNames(stmt, tables) != 0)
    return Malformed(stmt, loop.st, kMsgOutOfMemory);
  ColumnList described;
  described = std::move(loop.columns);
  BeginResultSet(loop, described);
  stmt->resultState = kResultSet;
  stmt->lastDoneCommand = 193;
  SetRowCount(stmt, -1, false);
  return kNextToken;
}

// ALTMETADATA: the columns of one COMPUTE clause.
int OnAltMetadata(TokenLoop& loop) {
  uint8_t c[2];
  int rc;
  if ((rc = loop.in.Get(c, 2)) != 0) return ReadFailed(loop, rc);
  const uint16_t count = uint16_t(c[0] | (c[1] << 8));
  std::vector<uint8_t> alt;
  rc = ReadAltMetadataBody(loop.in, count, loop.tds7, alt);
  if (rc != 0) return ReadFailed(loop, rc);
  ComputeList* list = StatementComputeList(loop.stmt);
  if (list == nullptr) return OutOfMemory(loop);
  if (DecodeAltMetadata(loop.ctx, alt.data(), alt.size(), count, *list) != 0)
    return Malformed(loop.stmt, loop.st, kMsgUnexpectedToken);
  SyncComputeCount(loop.stmt);
  return kNextToken;
}

// ALTNAME and ALTFMT (TDS 4.2): a COMPUTE clause's names and formats.
int OnAltNamesOrFormats(TokenLoop& loop) {
  int32_t length = 0;
  if (const int rc = ReadTokenBody(loop, length, true); rc != 0) return rc;
  ComputeList* list = StatementComputeList(loop.stmt);
  if (list == nullptr) return OutOfMemory(loop);
  const uint8_t* body = loop.body.data();
  const int decoded = loop.token == kTokAltName ? ReadAltName(loop.ctx, body, loop.body.size(), *list)
                                                : ReadAltFmt(loop.ctx, body, loop.body.size(), *list);
  if (decoded != 0) return Malformed(loop.stmt, loop.st, kMsgUnexpectedToken);
  SyncComputeCount(loop.stmt);
  return kNextToken;
}

// ROW and ALTROW: read into the current row during a fetch, held back at a
// result boundary, or passed over when the application has left the result.
int OnRow(TokenLoop& loop) {
  StatementHandle* stmt = loop.stmt;
  ReplyState& st = loop.st;
  const uint8_t token = loop.token;
  if (!st.inRows) return Malformed(stmt, st, kMsgReadBeyondReply);
  int16_t computeId = loop.heldComputeId;
  ComputeInfo* clause = nullptr;
  int rc;
  if (token == kTokAltRow) {
    if (!loop.held) {
      uint8_t b[2];
      if ((rc = loop.in.Get(b, 2)) != 0) return ReadFailed(loop, rc);
      computeId = int16_t(b[0] | (b[1] << 8));
    }
    ComputeList* list = static_cast<ComputeList*>(stmt->computeList);
    clause = list != nullptr ? FindComputeInfo(*list, computeId) : nullptr;
    // Compute rows of a clause that was never described.
    if (clause == nullptr) return Malformed(stmt, st, kMsgReadBeyondReply);
  }
  // A row of a result that describes no columns carries nothing to read:
  // the reply cannot be followed.
  const bool noColumns = clause != nullptr ? clause->columns.empty() : st.ordinaryColumns.empty();
  if (noColumns) return Malformed(stmt, st, kMsgUnexpectedToken);
  const int32_t kind = clause != nullptr ? ComputeRowsKind(computeId) : kOrdinaryRows;
  // Ordinary rows run on until another kind comes; each COMPUTE row is a
  // result of its own.
  const bool belongs = kind == st.rowKind && (token == kTokRow || st.rowsInResult == 0);
  auto hold = [&]() {
    st.heldToken = token;
    st.heldComputeId = computeId;
  };
  if (stmt->resultState == kResultSet) {
    // Stop before a row of another kind (the fetch ends its rows) and,
    // outside a fetch, before the first row.
    if (!belongs || !(loop.mode & kLoopFetch)) {
      hold();
      return Finish(loop);
    }
    Outcome o = ReadRow(loop.in, st.row.columns, &st.row, 0, (loop.mode & kLoopStreamLong) != 0, &LayoutOf(st));
    if (o.malformed) return Malformed(stmt, st, kMsgUnexpectedToken);
    if (o.outOfMemory) return OutOfMemory(loop);
    if (o.rc != 0) return ReadFailed(loop, o.rc);
    RowArrived(st);
    return Finish(loop);
  }
  if (!belongs && stmt->resultState == kResultNone) {
    // Rows of the other kind are the next result.
    std::vector<ColumnInfo> described = clause != nullptr ? ComputeColumns(*clause) : st.ordinaryColumns;
    if (StoreResultColumns(stmt, described) != 0) return OutOfMemory(loop);
    st.row.columns = std::move(described);
    st.rowKind = kind;
    st.rowsInResult = 0;
    stmt->resultState = kResultSet;
    SetRowCount(stmt, -1, false);
    ComputeList* list = static_cast<ComputeList*>(stmt->computeList);
    if (clause != nullptr) BeginAltRow(*list, computeId, false);
    else if (list != nullptr) list->currentComputeId = 0;
    SyncComputeCount(stmt);
    hold();
    return Finish(loop);
  }
  if (!belongs) {
    hold();
    return Finish(loop);
  }
  // The rest of a result the application has left: passed over.
  Outcome o = ReadRow(loop.in, st.row.columns, nullptr);
  if (o.malformed) return Malformed(stmt, st, kMsgUnexpectedToken);
  if (o.rc != 0) return ReadFailed(loop, o.rc);
  ++st.rowsInResult;
  return kNextToken;
}

// ERROR and INFO: a server message, posted on the statement.
int OnServerMessage(TokenLoop& loop) {
  StatementHandle* stmt = loop.stmt;
  // A fetch of an ODBC 2 application that reads on past its rows' end
  // leaves messages to SQLMoreResults: the fetch that ends the rows says
  // SQL_NO_DATA, which carries no records.
  if (loop.readingOn && (loop.mode & kLoopFetch)) {
    loop.in.PushBack();
    return Finish(loop);
  }
  int32_t length = 0;
  if (const int rc = ReadTokenBody(loop, length, false); rc != 0) return rc;
  ServerMessage m;
  if (ParseServerMessage(loop.ctx, loop.tds7, loop.body.data(), loop.body.size(), m) != 0)
    return Malformed(stmt, loop.st, kMsgUnexpectedToken);
  if (loop.token == kTokInfo && m.number == kServerMsgRanWithoutCursor) {
    // The server ran the statement without the cursor asked for: the
    // application sees a forward-only, read-only result, not a message.
    if (stmt->flags & kStmtCursorOpening) stmt->flags |= kStmtCursorRefused;
    stmt->flags &= ~kStmtCursorOpening;
    stmt->cursorTypeInEffect = SQL_CURSOR_FORWARD_ONLY;
    stmt->concurrencyInEffect = SQL_CONCUR_READ_ONLY;
    return kNextToken;
  }
  // For an ODBC 3 application messages are a result while nothing else is
  // (until a DONE ends them or a result set's columns take them in); an
  // ODBC 2 application's go with the result that follows.
  if (stmt->resultState == kResultNone && !(loop.conn->flags & kConnOdbc2)) {
    stmt->resultState = kResultMessages;
    // The row count of a parameter array is the sum over its sets.
    if (!loop.paramArray) SetRowCount(stmt, -1, false);
  }
  // A message of one set of a parameter array names that set as its row
  // (set again when the reply shows several DONEs to a set).
  const DiagRecord* before = stmt->head.diag.tail;
  PostServerMessage(stmt, 0, loop.body.data(), int(loop.body.size()), OpenParameterSet(stmt), -1, 0);
  if (loop.paramArray && stmt->head.diag.tail != nullptr && stmt->head.diag.tail != before) {
    const int64_t closed = stmt->currentSet <= 1 ? 0 : StateOf(stmt).setOutcomes.Count();
    stmt->head.diag.tail->replyPosition = int32_t(std::min<int64_t>(closed + 1, INT32_MAX));
  }
  if (loop.token == kTokError && m.severity > 10) {
    loop.error = true;
    if ((loop.mode & kLoopFetch) && loop.st.inRows && stmt->resultState == kResultSet &&
        loop.st.errorsBetweenRows.size() < kErrorsBetweenRowsKept)
      loop.st.errorsBetweenRows.push_back(loop.body);
  } else {
    loop.info = loop.setInfo = true;
  }
  if (m.severity > 19) {
    // The server ends the session after such an error.
    MarkDead(stmt, loop.st);
    loop.st.errorSeen = true;
    return -1;
  }
  return kNextToken;
}

// ENVCHANGE: a change of the session's database, language, packet size...
int OnEnvChange(TokenLoop& loop) {
  int32_t length = 0;
  if (const int rc = ReadTokenBody(loop, length, false); rc != 0) return rc;
  if (HandleEnvChange(loop.conn, loop.body.data(), loop.body.size()) == -1)
    return Malformed(loop.stmt, loop.st, kMsgUnexpectedToken);
  return kNextToken;
}

// ORDER: the result columns the rows are sorted by.
int OnOrder(TokenLoop& loop) {
  ReplyState& st = loop.st;
  int32_t length = 0;
  if (const int rc = ReadTokenBody(loop, length, false); rc != 0) return rc;
  uint16_t orderCount = 0;
  if (ApplyOrderToken(st.row.columns.Edit(), loop.body.data(), loop.body.size(), loop.tds7, orderCount) != 0)
    return Malformed(loop.stmt, st, kMsgReadBeyondReply);
  loop.stmt->orderColumns = orderCount;
  if (st.rowKind == kOrdinaryRows) st.ordinaryColumns = st.row.columns;
  StoreResultColumns(loop.stmt, st.row.columns);
  return kNextToken;
}

void AddToArrayCount(StatementHandle* stmt, int32_t count) {
  const int64_t sum = stmt->rowCount >= 0 ? int64_t(stmt->rowCount) + int64_t(count) : int64_t(count);
  SetRowCount(stmt, int32_t(std::min<int64_t>(sum, INT32_MAX)), true);
}

// Whether a DONE that carries a count makes it a result of its own. For an
// ODBC 2 application the counts of the statements inside a procedure are
// not results, except on TDS 7.0 outside a procedure call escape, for a
// prepared statement's plan and under a server cursor.
bool CountIsAResult(const TokenLoop& loop) {
  const StatementHandle* stmt = loop.stmt;
  if (!(loop.conn->flags & kConnOdbc2) || loop.token == kTokDone) return true;
  const bool preparedCall = stmt->text != nullptr && stmt->planState > 0;
  return preparedCall || (stmt->flags & kStmtCursorOpen) || (loop.tds7 && !(stmt->kindFlags & kKindProcedureCall));
}

// DONE, DONEPROC and DONEINPROC: the end of a statement of the batch, of a
// parameter set, of a result set's rows, or of the whole reply.
int OnDone(TokenLoop& loop) {
  StatementHandle* stmt = loop.stmt;
  ConnectionHandle* conn = loop.conn;
  ReplyState& st = loop.st;
  // A DONE token after the rows' end is a statement of its own: the next
  // result, which the next call reads.
  if (loop.readingOn && loop.token == kTokDone && !loop.held) {
    loop.in.PushBack();
    return Finish(loop);
  }
  uint8_t b[8];
  if (loop.held) std::memcpy(b, st.heldDone, 8);
  else if (const int rc = loop.in.Get(b, 8); rc != 0) return ReadFailed(loop, rc);
  DoneToken done;
  ParseDone(b, 8, done);
  // A count after messages that were read on through: of a procedure's
  // statement it is a result of its own, held for the next call. In an RPC
  // around the client's own text it is that statement's own end (its
  // trigger's messages came first): one result with the messages.
  bool ownCount = false;
  if (loop.throughStatement && loop.token == kTokDoneInProc && (done.status & kDoneCount) &&
      !(done.status & kDoneError)) {
    if (!st.wrapsClientText) {
      st.heldToken = loop.token;
      std::memcpy(st.heldDone, b, 8);
      return Finish(loop);
    }
    loop.throughStatement = false;
    ownCount = true;
  }
  // Reading on to the next result: a count that is a result of its own
  // starts it, and waits for the next call.
  if (loop.readingToNextResult && stmt->resultState != kResultNone && loop.token != kTokDoneProc &&
      (done.status & kDoneCount) && !(done.status & kDoneError) && done.command != 193 && done.command != 33 &&
      CountIsAResult(loop)) {
    st.heldToken = loop.token;
    std::memcpy(st.heldDone, b, 8);
    return Finish(loop);
  }
  if (done.status & kDoneError) {
    loop.error = true;
    // The statement failed: what it counted before is not its outcome.
    if (loop.readingToNextResult && stmt->resultState == kResultRowCount) SetRowCount(stmt, -1, false);
    // Nor, in a set of an array, a count inside it (its trigger's).
    if (loop.paramArray) st.setInnerCount = -1;
  }
  if (done.status & kDoneAttention) {
    // The attention is answered: a later cancel must send its own. An
    // answer to an attention never sent is a broken reply.
    bool sent = false;
    {
      SectionLock sending(&conn->attentionLock);
      sent = (conn->io.wireFlags & kWireAttentionSent) != 0;
      if (sent) {
        conn->attentionAcknowledged = 1;
        conn->io.wireFlags &= static_cast<uint16_t>(~kWireAttentionSent);
      }
    }
    if (!sent) return Malformed(stmt, st, kMsgReadBeyondReply);
  }
  const bool counted = (done.status & kDoneCount) != 0;
  const bool endedRows = st.inRows && stmt->resultState == kResultSet;
  if (st.inRows) {
    // The end of a result set's rows.
    st.inRows = false;
    st.rowKind = kNoRows;
    if (stmt->resultState == kResultSet) SetRowCount(stmt, counted ? done.rowCount : -1, counted);
  } else if (loop.readingOn) {
    // A procedure's statement after the rows: its count is the row count,
    // not a result; the application is still on the result set.
    if (counted && !(done.status & kDoneError)) SetRowCount(stmt, done.rowCount, true);
  } else if (counted && !(done.status & kDoneError) &&
             (ownCount || (done.command != 193 && done.command != 33 && CountIsAResult(loop)))) {
    stmt->resultState = kResultRowCount;
    if (!loop.paramArray) {
      SetRowCount(stmt, done.rowCount, true);
    } else if (loop.token == kTokDoneInProc) {
      // The count of an array is the sum of the client statement's own
      // counts, one a set: a trigger's count comes before the statement's
      // own, so the last one inside a set stands until the set's end.
      st.setInnerCount = done.rowCount;
      if (stmt->rowCount < 0) SetRowCount(stmt, 0, true);
    } else {
      AddToArrayCount(stmt, done.rowCount);
      st.setInnerCount = -1;
    }
  }
  // A set that ends without a count of its own (a procedure call's
  // DONEPROC) counts what its statement counted inside it.
  if (loop.paramArray && loop.token != kTokDoneInProc) {
    if (!counted && st.setInnerCount >= 0) AddToArrayCount(stmt, st.setInnerCount);
    st.setInnerCount = -1;
  }
  stmt->lastDoneCommand = done.command;
  // Each call of a request of several procedure calls ends with its own
  // DONEPROC after its return status: the next call's "?=" marker, if it
  // has one, takes the next status. The count lives in the statement, so
  // results read across calls (ODBC 2) keep their place.
  if (stmt->procedureResults != 0 && loop.token != kTokDoneInProc && st.returnStatusSeen) {
    st.returnStatusSeen = false;
    ++stmt->procedureResults;
    const int limit = std::min<int>(stmt->markerCount, DescRecordCount(&stmt->ipd));
    int m = stmt->currentParameter > 0 ? stmt->currentParameter : 1;
    while (m <= limit && ParamRecordAt(&stmt->ipd, m)->batchStatement < stmt->procedureResults) ++m;
    if (m <= limit && ParamRecordAt(&stmt->ipd, m)->returnsStatus) {
      stmt->returnStatusMarker = uint16_t(m);
      stmt->currentParameter = uint16_t(m + 1);
    } else {
      stmt->returnStatusMarker = 0;
    }
  }
  // A DONE of an array of parameter sets ends one set: its error goes into
  // the set's status and the call reports information instead.
  bool setEnded = false;
  if (loop.paramArray && loop.token != kTokDoneInProc) {
    if (stmt->currentSet <= 1) st.setOutcomes.Clear();
    const SQLUSMALLINT outcome = loop.error     ? SQL_PARAM_ERROR
                                 : loop.setInfo ? SQL_PARAM_SUCCESS_WITH_INFO
                                                : SQL_PARAM_SUCCESS;
    setEnded = CloseParameterSet(stmt, loop.error, loop.setInfo) != 0;
    if (setEnded) {
      st.setOutcomes.Add(outcome);
      // A text of several statements ends each set with as many DONEs:
      // once the reply is whole, each set takes the outcomes of its own.
      if (!(done.status & kDoneMore)) {
        RegroupParameterSets(stmt, st.setOutcomes);
        st.setOutcomes.Clear();
      }
      if (loop.error) loop.info = true;
      loop.error = false;
      loop.setInfo = false;
    }
  }
  if (done.status & kDoneMore) {
    if (loop.readingToNextResult) return kNextToken;
    if (setEnded && stmt->resultState != kResultSet) {
      stmt->resultState = kResultNone;
      return kNextToken;
    }
    // Inside one set of an array run as procedure calls, a statement's count
    // adds to the total, its messages belong to the set, and the set goes on
    // to its own end: the next sets have run on the server as well.
    if (loop.paramArray && loop.token == kTokDoneInProc &&
        (stmt->resultState == kResultRowCount || stmt->resultState == kResultMessages) &&
        !(loop.mode & kLoopCancel))
      return kNextToken;
    // An ODBC 2 application has what follows a result set's rows with the
    // call that ends them; an error ends the call at a DONE of its own
    // statement. Server cursors and parameter arrays keep their own steps.
    if ((conn->flags & kConnOdbc2) && (endedRows || loop.readingOn) && !(loop.mode & kLoopCancel) &&
        !loop.paramArray && !(stmt->flags & (kStmtCursorOpening | kStmtCursorOpen))) {
      loop.readingOn = true;
      if (loop.error && loop.token != kTokDoneInProc) return Finish(loop);
      return kNextToken;
    }
    // A procedure's result set or row count is followed by its return
    // status: read on to it, so the procedure's outputs arrive with the
    // rows' end, and a plan that only counted leaves nothing pending.
    if (loop.token == kTokDoneInProc && !(loop.mode & kLoopCancel) &&
        ((endedRows && !(loop.mode & kLoopNextResult)) ||
         (!endedRows && stmt->resultState == kResultRowCount))) {
      // Asynchronously the peek does not wait: without the next token at
      // hand the walk goes on as for any other token, and parks there.
      bool atHand = true;
      if (loop.mode & kLoopMayPark) {
        int32_t ready = 0;
        if (CheckForPendingData(stmt, &ready) == -1) return ReadFailed(loop, -1);
        atHand = ready != 0;
      }
      if (atHand) {
        uint8_t next = 0;
        // A time-out or a lost link here ends the call as on any read: the
        // count before it is no outcome of a statement that did not end.
        if (const int rc = loop.in.Get(&next, 1); rc != 0) {
          if (rc == kReadPending && (loop.mode & kLoopAsync)) return Finish(loop);
          return ReadFailed(loop, rc);
        }
        loop.in.PushBack();
        if (next == kTokReturnStatus) return kNextToken;
      }
    }
    // Messages only, ended by a DONEINPROC: the client's statement goes on
    // (a trigger's error before the statement's own DONE): its further
    // messages, its row count and the reply's end come with this call.
    if (loop.token == kTokDoneInProc && stmt->resultState == kResultMessages && !(loop.mode & kLoopCancel) &&
        !(stmt->flags & (kStmtCursorOpening | kStmtCursorOpen))) {
      loop.throughStatement = true;
      return kNextToken;
    }
    // A statement's error, or a count inside the client's statement (a
    // trigger's, a procedure's statement): what follows up to the next
    // result belongs to it and comes with this call.
    if (loop.statementOutcome && stmt->resultState != kResultNone && stmt->resultState != kResultSet &&
        (loop.error || loop.token == kTokDoneInProc)) {
      loop.readingToNextResult = true;
      return kNextToken;
    }
    if (stmt->resultState != kResultNone) return Finish(loop);
    return kNextToken;
  }
  bool crossed;
  {
    // The attention lock makes this test and the wire's release one step
    // against a canceller, which tests and sends under it: its attention
    // went out before (and is drained below) or finds the reply ended and
    // is not sent. An attention still owed is not sent at all. The drain
    // waits outside the lock: a canceller never waits for the network.
    SectionLock sending(&conn->attentionLock);
    crossed = (conn->io.wireFlags & kWireAttentionSent) != 0;
    if (!crossed) EndReply(stmt, st);
  }
  if (crossed) {
    // An attention crossed the end of the reply: its acknowledgement
    // follows in a reply of its own, and the call reports the cancel.
    stmt->flags |= kStmtCancelRequested;
    if (DrainReply(stmt) != 0) {
      PostDiagMessage(stmt, kMsgCommunicationLink);
      MarkDead(stmt, st);
      loop.error = true;
      return Finish(loop);
    }
    EndReply(stmt, st);
  }
  return Finish(loop);
}

// Folds a decoder's answer (-2 malformed, nothing posted yet; 1 information;
// another non-zero value an error) into the call's result.
int NoteDecoded(TokenLoop& loop, int r) {
  if (r == -2) return Malformed(loop.stmt, loop.st, kMsgUnexpectedToken);
  if (r == 1) loop.info = true;
  else if (r != 0) loop.error = true;
  return kNextToken;
}

// RETURNSTATUS: a procedure's return value, for a cursor procedure or the
// application's return-value marker.
int OnReturnStatus(TokenLoop& loop) {
  StatementHandle* stmt = loop.stmt;
  int32_t length = 0;
  if (const int rc = ReadTokenBody(loop, length, false); rc != 0) return rc;
  const int32_t value = LE32(loop.body.data());
  loop.st.returnStatusSeen = true;
  if (stmt->flags & (kStmtCursorOpening | kStmtCursorOpen)) {
    stmt->cursor.returnStatus = value;
  } else if ((stmt->kindFlags & kKindLongDataMode) && loop.conn->io.tdsVersion == kTdsVersion70) {
    // sp_createorphan's handle for the value being sent.
    DataAtExecution* dae = DataAtExecutionOf(stmt, false);
    if (dae != nullptr && stmt->currentParameter >= 1 && stmt->currentParameter <= dae->params.size())
      dae->params[stmt->currentParameter - 1].orphan = value;
  } else if (stmt->returnStatusMarker != 0 && stmt->currentParameter >= stmt->returnStatusMarker) {
    return NoteDecoded(loop, HandleReturnStatus(stmt, loop.body.data(), length));
  }
  return kNextToken;
}

// RETURNVALUE: an output parameter, of a cursor procedure or of the
// application's call.
int OnReturnValue(TokenLoop& loop) {
  StatementHandle* stmt = loop.stmt;
  int32_t length = 0;
  if (const int rc = ReadTokenBody(loop, length, true); rc != 0) return rc;
  if (!((stmt->flags & (kStmtCursorRefused | kStmtCursorOpening | kStmtCursorOpen)) &&
        stmt->nextOutputSlot <= 4))
    return NoteDecoded(loop, HandleReturnValue(stmt, loop.body.data(), length));
  // The integers a cursor procedure hands back: status, cursor handle, then
  // its further outputs.
  int32_t value = 0;
  if (OutputInteger(loop.ctx, loop.tds7, loop.body, value)) {
    const uint8_t slot = stmt->nextOutputSlot;
    if (slot == 0) stmt->cursor.returnStatus = value;
    else if (slot == 1) stmt->cursor.handle = value;
    else stmt->cursor.outputs[slot - 2] = value;
  }
  ++stmt->nextOutputSlot;
  if (stmt->cursor.handle != 0) stmt->flags |= kStmtCursorOpen;
  if (stmt->nextOutputSlot > 4) stmt->flags &= ~(kStmtCursorOpening | kStmtCursorRefused);
  return kNextToken;
}

// TABNAME: the tables the result's columns come from.
int OnTableNames(TokenLoop& loop) {
  int32_t length = 0;
  if (const int rc = ReadTokenBody(loop, length, true); rc != 0) return rc;
  TableNameList names;
  if (DecodeTableNames(loop.ctx, loop.tds7, loop.body.data(), loop.body.size(), names) != 0)
    return Malformed(loop.stmt, loop.st, kMsgUnexpectedToken);
  if (StoreTableNames(loop.stmt, names) != 0) return OutOfMemory(loop);
  return kNextToken;
}

// COLINFO: each result column's table, base name, and whether it is a key,
// an expression or hidden.
int OnColumnInfo(TokenLoop& loop) {
  StatementHandle* stmt = loop.stmt;
  ReplyState& st = loop.st;
  int32_t length = 0;
  if (const int rc = ReadTokenBody(loop, length, true); rc != 0) return rc;
  const int hidden =
      ApplyColumnInfo(loop.ctx, loop.tds7, loop.body.data(), loop.body.size(), st.ordinaryColumns);
  if (hidden < 0) return Malformed(stmt, st, kMsgUnexpectedToken);
  if (st.rowKind == kOrdinaryRows) st.row.columns = st.ordinaryColumns;
  if (StoreResultColumns(stmt, st.ordinaryColumns) != 0) return OutOfMemory(loop);
  // A server cursor's rows end in a hidden row-status column: read with
  // each row, never one of the application's columns.
  if ((stmt->flags & (kStmtCursorOpening | kStmtCursorOpen)) && hidden > 0 && !st.ordinaryColumns.empty() &&
      (st.ordinaryColumns.back().columnFlags & kColHidden) && stmt->ird.records != nullptr) {
    const size_t visible = st.ordinaryColumns.size() - 1;
    stmt->rowColumns = uint16_t(visible);
    stmt->ird.records->count = uint16_t(visible);
    stmt->describedColumns = uint16_t(visible);
    return kNextToken;
  }
  // Hidden key columns stay on the wire but out of the application's count,
  // unless it asked to see them.
  if (GetStatementAttributeValue(stmt, kStmtAttrHiddenColumns) == 0 && !(stmt->flags & kStmtCursorOpening)) {
    const size_t visible = st.ordinaryColumns.size() - size_t(hidden);
    bool trailing = true;
    for (size_t k = visible; k < st.ordinaryColumns.size(); ++k)
      trailing = trailing && (st.ordinaryColumns[k].columnFlags & kColHidden) != 0;
    // The server appends them behind the selected columns.
    if (trailing && stmt->ird.records != nullptr) {
      stmt->rowColumns = uint16_t(visible);
      stmt->ird.records->count = uint16_t(visible);
    }
  }
  return kNextToken;
}

// Tokens a statement without parameters or server cursors does not use:
// passed over.
int OnUnusedToken(TokenLoop& loop) {
  int32_t length = 0;
  int rc;
  if ((rc = ReadLength(loop.in, loop.token, length)) != 0)
    return rc == -1 ? Malformed(loop.stmt, loop.st, kMsgUnexpectedToken) : ReadFailed(loop, rc);
  if ((rc = loop.in.Get(nullptr, length)) != 0) return ReadFailed(loop, rc);
  return kNextToken;
}

int DispatchToken(TokenLoop& loop) {
  switch (loop.token) {
    case kTokRow:
    case kTokAltRow:
      return OnRow(loop);
    case kTokColMetadata:
      return OnColumnMetadata(loop);
    case kTokColName:
    case kTokColFmt:
      return OnColumnNamesOrFormats(loop);
    case kTokAltMetadata:
      return OnAltMetadata(loop);
    case kTokAltName:
    case kTokAltFmt:
      return OnAltNamesOrFormats(loop);
    case kTokError:
    case kTokInfo:
      return OnServerMessage(loop);
    case kTokEnvChange:
      return OnEnvChange(loop);
    case kTokOrder:
      return OnOrder(loop);
    case kTokDone:
    case kTokDoneProc:
    case kTokDoneInProc:
      return OnDone(loop);
    case kTokReturnStatus:
      return OnReturnStatus(loop);
    case kTokReturnValue:
      return OnReturnValue(loop);
    case kTokTabName:
      return OnTableNames(loop);
    case kTokColInfo:
      return OnColumnInfo(loop);
    case 0x39:
    case 0x78:
    case 0x7C:
    case 0xAE:
    case 0xAF:
    case 0xED:
      return OnUnusedToken(loop);
    default:
      return Malformed(loop.stmt, loop.st, kMsgUnexpectedToken);
  }
}

}  // namespace

namespace {

// A read of an open row that failed: the row goes, the failure is reported
// as the reply loop reports it.
int OpenRowFailed(TokenLoop& loop, const Outcome& o) {
  loop.st.row.open = -1;
  loop.st.row.present = false;
  if (o.malformed) return Malformed(loop.stmt, loop.st, kMsgUnexpectedToken);
  if (o.outOfMemory) return OutOfMemory(loop);
  return ReadFailed(loop, o.rc);
}

// Passes over the rest of the open value and the values after it.
int PassOpenRow(StatementHandle* stmt, ReplyState& st, int mode, int queryTimeout) {
  // Read through in one go: the row has no place to stop before its end.
  TokenLoop loop(stmt, st, mode & ~kLoopAsync, queryTimeout);
  CurrentRow& row = st.row;
  Outcome o;
  o.rc = loop.in.Get(nullptr, int32_t(row.openLeft));
  if (o.rc == 0) o = ReadRow(loop.in, row.columns, nullptr, size_t(row.open) + 1);
  row.open = -1;
  row.openLeft = 0;
  if (row.stream.column >= 0) ResetWireStream(row.stream);
  if (o.rc != 0 || o.malformed) return OpenRowFailed(loop, o);
  return 0;
}

// The statement's own current row, the only one that can be open.
ReplyState* OpenRowState(StatementHandle* stmt, const CurrentRow& row) {
  ReplyState* st = FindState(stmt);
  return st != nullptr && &st->row == &row && row.open >= 0 && st->outstanding ? st : nullptr;
}

}  // namespace

int ReadOpenValueWhole(StatementHandle* stmt, CurrentRow& row) {
  ReplyState* st = OpenRowState(stmt, row);
  if (st == nullptr) return -1;
  TokenLoop loop(stmt, *st, 0, StatementReadTimeout(stmt));
  const size_t k = size_t(row.open);
  // An asynchronous read may have begun the value.
  int64_t have = row.openHave;
  const int64_t length = have + row.openLeft;
  ValueStore& v = row.storage[k];
  Outcome o;
  // Grown with the bytes that arrive, as a row's values are.
  while (have < length) {
    const int32_t n = int32_t(std::min<int64_t>(length - have, kValueChunk));
    if (!v.Grow(size_t(have + n), size_t(length))) {
      o.outOfMemory = true;
      return OpenRowFailed(loop, o);
    }
    if ((o.rc = loop.in.Get(v.data() + have, n)) != 0) return OpenRowFailed(loop, o);
    have += n;
    row.openLeft -= n;
  }
  row.openHave = 0;
  row.values[k] = RowValue(ValueBytes(v.data(), size_t(length)));
  o = ReadRow(loop.in, row.columns, &row, k + 1, true);
  if (o.rc != 0 || o.malformed || o.outOfMemory) return OpenRowFailed(loop, o);
  return 0;
}

int ReadOpenValueReady(StatementHandle* stmt, CurrentRow& row) {
  ReplyState* st = OpenRowState(stmt, row);
  if (st == nullptr) return -1;
  const size_t k = size_t(row.open);
  const int64_t length = row.openHave + row.openLeft;
  ValueStore& v = row.storage[k];
  while (row.openLeft > 0) {
    const int64_t n = std::min<int64_t>(row.openLeft, kValueChunk);
    if (!v.Grow(size_t(row.openHave + n), size_t(length))) {
      TokenLoop loop(stmt, *st, 0, StatementReadTimeout(stmt));
      Outcome o;
      o.outOfMemory = true;
      return OpenRowFailed(loop, o);
    }
    int64_t got = 0;
    if (ReadOpenBytesReady(stmt, row, v.data() + row.openHave, n, &got) != 0) return -1;
    row.openHave += got;
    if (got < n) return 2;
  }
  // Whole now: the row goes on as after a synchronous read.
  return ReadOpenValueWhole(stmt, row);
}

int AdvanceRowTo(StatementHandle* stmt, CurrentRow& row, int column) {
  ReplyState* st = OpenRowState(stmt, row);
  if (st == nullptr) return 0;
  TokenLoop loop(stmt, *st, 0, StatementReadTimeout(stmt));
  while (row.open >= 0 && row.open < column) {
    const size_t k = size_t(row.open);
    Outcome o;
    if ((o.rc = loop.in.Get(nullptr, int32_t(row.openLeft))) != 0) return OpenRowFailed(loop, o);
    row.openLeft = 0;
    if (row.done[k] != kColumnDone) row.done[k] = kColumnPassed;
    if (row.stream.column >= 0) ResetWireStream(row.stream);
    o = ReadRow(loop.in, row.columns, &row, k + 1, true);
    if (o.rc != 0 || o.malformed || o.outOfMemory) return OpenRowFailed(loop, o);
  }
  return 0;
}

int AdvanceRowToReady(StatementHandle* stmt, CurrentRow& row, int column) {
  if (OpenRowState(stmt, row) == nullptr) return 0;
  while (row.open >= 0 && row.open < column) {
    // The skipped bytes go through a small buffer: nothing of them is kept.
    uint8_t scratch[4096];
    while (row.openLeft > 0) {
      int64_t got = 0;
      if (ReadOpenBytesReady(stmt, row, scratch, std::min<int64_t>(row.openLeft, sizeof scratch), &got) != 0)
        return -1;
      if (got == 0) return 2;
    }
    // The value is passed: the synchronous step reads the row on from it.
    if (AdvanceRowTo(stmt, row, row.open + 1) != 0) return -1;
  }
  return 0;
}

int ReadOpenBytes(StatementHandle* stmt, CurrentRow& row, uint8_t* dst, int64_t n) {
  if (n <= 0) return 0;
  ReplyState* st = OpenRowState(stmt, row);
  if (st == nullptr || n > row.openLeft) return -1;
  Wire in(stmt->connection, StatementReadTimeout(stmt));
  Outcome o;
  if ((o.rc = in.Get(dst, int32_t(n))) != 0) {
    TokenLoop loop(stmt, *st, 0, StatementReadTimeout(stmt));
    return OpenRowFailed(loop, o);
  }
  row.openLeft -= n;
  return 0;
}

int ReadOpenBytesReady(StatementHandle* stmt, CurrentRow& row, uint8_t* dst, int64_t n, int64_t* got) {
  *got = 0;
  const TdsIoState& io = stmt->connection->io;
  while (*got < n) {
    int64_t atHand = io.readPosition < io.payloadLength ? int64_t(io.payloadLength - io.readPosition) : 0;
    if (atHand == 0) {
      int32_t ready = 0;
      if (CheckForPendingData(stmt, &ready) == -1) return -1;
      if (!ready) break;
      atHand = 1;  // its first byte brings the next packet in
    }
    const int64_t k = std::min(n - *got, atHand);
    if (ReadOpenBytes(stmt, row, dst + *got, k) != 0) return -1;
    *got += k;
  }
  return 0;
}

void ConverterCloser::operator()(void* converter) const { ucnv_close(static_cast<UConverter*>(converter)); }

void ResetWireStream(WireStream& stream) {
  stream.column = -1;
  stream.handedOut = 0;
  stream.pendingPos = 0;
  stream.paused = false;
  stream.pausedFilled = 0;
  stream.pausedLeft = -1;
  // Bounded by one pass, but not kept past the value.
  std::vector<uint8_t>().swap(stream.pending);
  UninitializedBytes().swap(stream.heldSource);
  stream.converter.reset();
}

namespace {
int WalkTokens(StatementHandle* stmt, ReplyState& st, int mode, int queryTimeout,
               const ReplyState::Parked* resumed);
}  // namespace

int ProcessTokens(StatementHandle* stmt, int mode, int queryTimeout) {
  ReplyState& st = StateOf(stmt);
  // A walk that stopped between tokens goes on as the call that began it;
  // a cancel or a drain throws its place away.
  if (st.parked.active) [[unlikely]] {
    const ReplyState::Parked parked = st.parked;
    st.parked = ReplyState::Parked{};
    if (!(mode & kLoopCancel) && !(stmt->flags & kStmtCancelRequested) && st.outstanding)
      return WalkTokens(stmt, st, parked.mode | (mode & kLoopMayPark), queryTimeout, &parked);
  }
  if (mode & kLoopFreshReply) {
    mode |= kLoopNextResult;
    stmt->resultState = kResultNone;
    st.errorSeen = false;
  }
  if (mode & kLoopNextResult) {
    stmt->savedResultState = stmt->resultState;
    stmt->resultState = kResultNone;
  }
  st.row.present = false;
  if (!st.outstanding) return 0;
  if (st.row.open >= 0) {
    // The rest of a row left open on the wire: a cancel's drain takes its
    // bytes, anything else passes over them first.
    if ((mode & kLoopCancel) || (stmt->flags & kStmtCancelRequested)) st.row.open = -1;
    else if (const int rc = PassOpenRow(stmt, st, mode, queryTimeout); rc != 0) return rc;
  }
  if ((mode & ~kLoopStreamLong) == kLoopFetch && FetchRowInPlace(stmt, st, queryTimeout)) return 0;

  const bool cancelling = (mode & kLoopCancel) || (stmt->flags & kStmtCancelRequested);
  if (cancelling) {
    int rc = CancelAndDrain(stmt, st);
    stmt->resultState = kResultNone;
    if (rc == 0 && (mode & kLoopCancel) && !(mode & kLoopQuiet)) {
      PostDiagMessage(stmt, kMsgTimeoutExpired);
      rc = -1;
    }
    return rc;
  }

  return WalkTokens(stmt, st, mode, queryTimeout, nullptr);
}

namespace {

int WalkTokens(StatementHandle* stmt, ReplyState& st, int mode, int queryTimeout,
               const ReplyState::Parked* resumed) {
  TokenLoop loop(stmt, st, mode, queryTimeout);
  if (resumed != nullptr) {
    loop.info = resumed->info;
    loop.error = resumed->error;
    loop.setInfo = resumed->setInfo;
    loop.readingOn = resumed->readingOn;
    loop.throughStatement = resumed->throughStatement;
    loop.readingToNextResult = resumed->readingToNextResult;
  }
  for (;;) {
    loop.heldComputeId = 0;
    loop.held = false;
    if (st.heldToken == 0 && (mode & kLoopMayPark)) {
      // Asynchronously: stop where the next token has not come, keeping
      // the walk's place for the next call.
      int32_t ready = 0;
      if (CheckForPendingData(stmt, &ready) == -1) return ReadFailed(loop, -1);
      if (!ready) {
        st.parked = ReplyState::Parked{true,
                                       mode & ~kLoopMayPark,
                                       loop.info,
                                       loop.error,
                                       loop.setInfo,
                                       loop.readingOn,
                                       loop.throughStatement,
                                       loop.readingToNextResult};
        return 2;
      }
    }
    if (st.heldToken != 0) {
      loop.token = st.heldToken;
      loop.heldComputeId = st.heldComputeId;
      st.heldToken = 0;
      loop.held = true;
    } else {
      uint8_t token = 0;
      const int rc = loop.in.Get(&token, 1);
      if (rc != 0) return ReadFailed(loop, rc);
      loop.conn->io.previousTokenCode = loop.conn->io.tokenCode;
      loop.conn->io.tokenCode = token;
      loop.token = token;
    }
    const int result = DispatchToken(loop);
    if (result != kNextToken) return result;
  }
}

}  // namespace

namespace {
int AbandonOpenRequest(StatementHandle* stmt);
}

// Orphan texts of values at execution time, and the transaction that
// holds them, do not outlive an abandoned request; on TDS 4.2 the rows
// written before their values are rolled back.
int AbandonRequest(StatementHandle* stmt) {
  ConnectionHandle* conn = stmt->connection;
  DataAtExecution* dae = DataAtExecutionOf(stmt, false);
  const bool unit = (stmt->kindFlags & kKindLongDataMode) && dae != nullptr && dae->transactionBegun;
  const bool orphans = unit && conn->io.tdsVersion == kTdsVersion70;
  stmt->kindFlags &= static_cast<uint16_t>(~kKindLongDataMode);
  int rc = AbandonOpenRequest(stmt);
  const int64_t t = GetStatementAttributeValue(stmt, SQL_ATTR_QUERY_TIMEOUT);
  const int timeout = t > 0 && t < INT32_MAX ? int(t) : 0;
  if (orphans) {
    if (DropOrphans(stmt, dae->outerLevel, timeout) == -1) rc = -1;
  } else if (unit) {
    dae->transactionBegun = false;
    if (EndRowUnit(stmt, dae->outerLevel, false, timeout) == -1) rc = -1;
  }
  return rc;
}

namespace {

int AbandonOpenRequest(StatementHandle* stmt) {
  ConnectionHandle* conn = stmt->connection;
  ReplyState& st = StateOf(stmt);
  // Data-at-execution values are no longer awaited.
  stmt->flags &= ~(kStmtDataAtExecAwaited | kStmtCursorOpening);
  if (st.outstanding) {
    // The whole request went out: its reply is cut short and thrown away.
    const int rc = CancelAndDrain(stmt, st);
    stmt->resultState = kResultNone;
    return rc;
  }
  OutgoingMessage& msg = stmt->outgoing;
  const bool started = msg.buffer != nullptr && msg.partSent;
  const bool bulk = msg.buffer != nullptr && msg.buffer[0] == kPacketBulk;
  if (msg.buffer == nullptr || conn->transport == nullptr || conn->io.connectionDead ||
      (!started && (IsConnectionSerialised(conn) || !bulk))) {
    // Nothing of it reached the server (or nothing can): dropped here, so
    // that the next request does not start with its bytes.
    msg.used = 0;
    if (conn->io.activeStatement == stmt) ReleaseWire(conn);
    return 0;
  }
  // Part of it is on the wire: the server is told to ignore the message (a
  // TDS 4.2 server gets text that ends the batch in an error), and the
  // reply to it is read and thrown away.
  const bool internal = stmt == conn->internalStatement;
  SectionLock internalLock(&stmt->mainLock, internal);
  const int64_t t = GetStatementAttributeValue(stmt, SQL_ATTR_QUERY_TIMEOUT);
  const int timeout = t > 0 && t < INT32_MAX ? int(t) : 0;
  int rc;
  if (conn->io.tdsVersion == kTdsVersion70) {
    rc = SendRequest(conn, stmt, kStatusEndOfMessage | kStatusIgnore, timeout);
  } else {
    static const SQLWCHAR kBatchBreaker[3] = {0x22, 0x27, 0x21};
    rc = AppendToRequest(conn, stmt, kBatchBreaker, sizeof kBatchBreaker, timeout, msg.buffer[0]);
    if (rc == 0) rc = SendRequest(conn, stmt, kStatusEndOfMessage, timeout);
  }
  RestartOutgoing(msg);
  if (rc == 0) {
    BeginReply(stmt);
    if (DrainReply(stmt) != 0) {
      PostDiagMessage(stmt, kMsgCommunicationLink);
      MarkDead(stmt, st);
    } else {
      EndReply(stmt, st);
    }
    stmt->resultState = kResultNone;
  }
  return rc == 0 ? 0 : -1;
}

}  // namespace
