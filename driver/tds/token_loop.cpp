#include "driver/tds/token_loop.h"

#include <algorithm>
#include <cstring>

#include "driver/api/api_services.h"
#include "driver/api/diagnostics.h"
#include "driver/api/handles.h"
#include "driver/tds/column_metadata.h"
#include "driver/tds/compute_rows.h"
#include "driver/tds/connect_channel.h"
#include "driver/tds/connection_env_change.h"
#include "driver/tds/packet_io.h"
#include "driver/tds/reply_tokens.h"
#include "driver/tds/return_values.h"
#include "driver/tds/session_options.h"
#include "driver/tds/socket_netlib.h"
#include "driver/tds/statement.h"
#include "driver/tds/statement_execution.h"
#include "driver/tds/statement_results.h"

namespace {

constexpr int kMsgUnexpectedToken = 20147;
constexpr int kMsgTimeoutExpired = 20179;
// The server's notice that a statement ran without a server cursor.
constexpr int32_t kMsgRanWithoutCursor = 16954;
// Statement attribute: hidden (browse-mode key) columns are described too.
constexpr int32_t kAttrShowHiddenColumns = 1227;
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

struct ReplyState {
  CurrentRow row;
  std::vector<ColumnInfo> ordinaryColumns;  // the result set's own columns
  bool outstanding = false;  // the reply has not been read to its final DONE
  bool inRows = false;       // a result set whose closing DONE is still to come
  bool errorSeen = false;
  bool returnStatusSeen = false;
  // A row token already taken off the wire (with the compute id of an
  // ALTROW) that the next call reads first.
  uint8_t heldToken = 0;
  int16_t heldComputeId = 0;
  int32_t rowKind = kNoRows;  // kind of the rows of the current result
  uint32_t rowsInResult = 0;  // rows of the current result read or skipped
};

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
    return {conn_->readBuffer + kPacketHeaderSize + io.readPosition,
            size_t(io.payloadLength - io.readPosition)};
  }
  // Marks n bytes of the window as read.
  void Consume(size_t n) { conn_->io.readPosition = uint16_t(conn_->io.readPosition + n); }

 private:
  ConnectionHandle* conn_;
  int timeout_;
  bool tracing_ = NetTraceLevel() != 0;
};

struct Outcome {
  int rc = 0;           // 0, or the failing read's result (2 time-out, -1 error)
  bool malformed = false;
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

// Reads a row that lies whole in the packet at hand without copying it: its
// values point into the read buffer. False when the row goes on in the next
// packet or holds a long value (nothing is consumed then); malformed is set
// for a value longer than its column allows.
bool ReadRowInPlace(Wire& in, const std::vector<ColumnInfo>& columns, std::vector<RowValue>& values,
                    bool& malformed) {
  const ValueBytes window = in.Window();
  const uint8_t* p = window.data();
  const uint8_t* const end = window.end();
  if (p == nullptr) return false;
  const size_t n = columns.size();
  for (size_t k = 0; k < n; ++k) {
    const ColumnInfo& c = columns[k];
    const int form = gWireForms.form[c.tdsType];
    size_t length;
    if (form > 0) {
      length = size_t(form);
    } else if (form == kByteLength) {
      if (p >= end) return false;
      length = *p++;
      if (length == 0) {
        values[k] = RowValue();
        continue;
      }
    } else if (form == kShortLength) {
      if (end - p < 2) return false;
      length = size_t(p[0] | (p[1] << 8));
      p += 2;
      if (length == 0xFFFF) {
        values[k] = RowValue();
        continue;
      }
    } else {
      return false;
    }
    if (form <= 0 && c.tdsMaxLength > 0 && int64_t(length) > c.tdsMaxLength) {
      malformed = true;
      return false;
    }
    if (size_t(end - p) < length) return false;
    values[k] = RowValue(ValueBytes(p, length));
    p += length;
  }
  in.Consume(size_t(p - window.data()));
  return true;
}

// Reads the values of one row of columns into row, or passes over them when
// row is null. A value that crosses packets is copied into the row's storage
// for its column, reusing the buffer of the previous row.
Outcome ReadRow(Wire& in, const std::vector<ColumnInfo>& columns, CurrentRow* row) {
  Outcome o;
  if (row != nullptr) {
    row->values.resize(columns.size());
    if (ReadRowInPlace(in, columns, row->values, o.malformed)) return o;
    if (o.malformed) {
      o.rc = -1;
      return o;
    }
    row->storage.resize(columns.size());
  }
  for (size_t k = 0; k < columns.size(); ++k) {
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
    std::vector<uint8_t>& v = row->storage[k];
    // A long value's buffer is not kept for the short ones after it.
    if (v.capacity() > size_t(kValueChunk) && length < kValueChunk) std::vector<uint8_t>().swap(v);
    v.clear();
    int64_t have = 0;
    while (have < length) {
      const int32_t n = int32_t(std::min<int64_t>(length - have, kValueChunk));
      v.resize(size_t(have + n));
      if ((o.rc = in.Get(v.data() + have, n)) != 0) return o;
      have += n;
    }
    row->values[k] = RowValue(ValueBytes(v.data(), v.size()));
  }
  return o;
}

// A row of the current result has been read: nothing of it handed out yet.
void RowArrived(ReplyState& st) {
  ++st.rowsInResult;
  const size_t n = st.row.columns.size();
  st.row.taken.resize(n);
  st.row.done.resize(n);
  std::memset(st.row.taken.data(), 0, n * sizeof(int64_t));
  std::memset(st.row.done.data(), 0, n);
  st.row.present = true;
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
  if (window.size() < 2 || window[0] != kTokRow) return false;
  in.Consume(1);
  st.row.values.resize(st.row.columns.size());
  bool malformed = false;
  if (!ReadRowInPlace(in, st.row.columns, st.row.values, malformed)) {
    in.PushBack();
    return false;
  }
  conn->io.previousTokenCode = conn->io.tokenCode;
  conn->io.tokenCode = kTokRow;
  RowArrived(st);
  return true;
}

void EndReply(StatementHandle* stmt, ReplyState& st) {
  st.outstanding = false;
  st.inRows = false;
  st.heldToken = 0;
  st.rowKind = kNoRows;
  if (stmt->outgoing.buffer != nullptr) stmt->outgoing.buffer[6] = 0;
  ReleaseWire(stmt->connection);
}

void MarkDead(StatementHandle* stmt, ReplyState& st) {
  stmt->connection->io.connectionDead = 1;
  EndReply(stmt, st);
}

// Attention, then the rest of the reply thrown away. 0, or -1 with the
// connection given up.
int CancelAndDrain(StatementHandle* stmt, ReplyState& st) {
  if (!st.outstanding) return 0;
  if (SendAttention(stmt) != 0) {
    PostDiagMessage(stmt, kMsgCommunicationLink);
    MarkDead(stmt, st);
    return -1;
  }
  if (DrainReply(stmt) != 0) {
    PostDiagMessage(stmt, kMsgCommunicationLink);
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
  return st != nullptr && st->row.present ? &st->row : nullptr;
}

const std::vector<ColumnInfo>* StatementResultColumns(StatementHandle* stmt) {
  ReplyState* st = FindState(stmt);
  return st != nullptr && st->rowKind != kNoRows ? &st->row.columns : nullptr;
}

bool ReplyOutstanding(const StatementHandle* stmt) {
  ReplyState* st = FindState(stmt);
  return st != nullptr && st->outstanding;
}

bool ReplyErrorSeen(const StatementHandle* stmt) {
  ReplyState* st = FindState(stmt);
  return st != nullptr && st->errorSeen;
}

void ForgetReplyState(StatementHandle* stmt) {
  delete static_cast<ReplyState*>(stmt->replyState);
  stmt->replyState = nullptr;
}

void BeginReply(StatementHandle* stmt) {
  ReplyState& st = StateOf(stmt);
  st = ReplyState{};
  st.outstanding = true;
}

int ProcessTokens(StatementHandle* stmt, int mode, int queryTimeout) {
  ConnectionHandle* conn = stmt->connection;
  ReplyState& st = StateOf(stmt);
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
  if (mode == kLoopFetch && FetchRowInPlace(stmt, st, queryTimeout)) return 0;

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

  Wire in(conn, (mode & kLoopAsync) ? kAsyncTimeout : queryTimeout);
  const TokenDecodeContext ctx = MakeTokenDecodeContext(conn);
  const bool tds7 = ctx.Unicode();
  bool info = false;
  bool error = false;
  bool setInfo = false;  // since the last parameter set ended
  const bool paramArray = (stmt->kindFlags & kKindParameterArray) != 0;
  std::vector<uint8_t> body;
  std::vector<ColumnInfo> columns;  // TDS 4.2: names before formats

  auto finish = [&]() {
    if (error) st.errorSeen = true;
    return error ? -1 : (info ? 1 : 0);
  };
  // A read that did not finish: a time-out sends the attention and throws
  // the rest of the reply away; a failure was posted by the reader.
  auto readFailed = [&](int rc) {
    if (rc == kReadPending && !(mode & kLoopAsync)) {
      const int drained = CancelAndDrain(stmt, st);
      stmt->resultState = kResultNone;
      if (drained == 0) PostDiagMessage(stmt, kMsgTimeoutExpired);
      st.errorSeen = true;
      return -1;
    }
    if (rc == kReadPending) return 2;
    st.errorSeen = true;
    if (conn->io.connectionDead || !(conn->io.wireFlags & kWireHeld)) EndReply(stmt, st);
    return -1;
  };
  auto readBody = [&](int32_t length) {
    body.resize(size_t(length));
    return in.Get(body.data(), length);
  };

  // A new result set: its COMPUTE clauses number from 1 again.
  auto beginResultSet = [&](const std::vector<ColumnInfo>& described) {
    FreeComputeList(stmt);
    st.ordinaryColumns = described;
    st.row.columns = described;
    st.rowKind = kOrdinaryRows;
    st.rowsInResult = 0;
    st.inRows = true;
  };

  for (;;) {
    uint8_t token = 0;
    int16_t heldComputeId = 0;
    bool held = false;
    int rc = 0;
    if (st.heldToken != 0) {
      token = st.heldToken;
      heldComputeId = st.heldComputeId;
      st.heldToken = 0;
      held = true;
    } else {
      rc = in.Get(&token, 1);
      if (rc != 0) return readFailed(rc);
      conn->io.previousTokenCode = conn->io.tokenCode;
      conn->io.tokenCode = token;
    }

    switch (token) {
      case kTokColMetadata: {
        if (stmt->resultState != kResultNone) {
          in.PushBack();
          return finish();
        }
        uint8_t c[2];
        if ((rc = in.Get(c, 2)) != 0) return readFailed(rc);
        const uint16_t count = uint16_t(c[0] | (c[1] << 8));
        if (count == 0xFFFF) break;  // no columns described
        rc = ReadColumnMetadataBody(in, count, body);
        if (rc != 0) return rc == kReadPending ? readFailed(rc) : Malformed(stmt, st, kMsgUnexpectedToken);
        TableNameList tables;
        if (DecodeColumnMetadata(ctx, body.data(), body.size(), count, columns, &tables) != 0)
          return Malformed(stmt, st, kMsgUnexpectedToken);
        if (StoreResultColumns(stmt, columns) != 0 || StoreTableNames(stmt, tables) != 0) {
          PostDiagMessage(stmt, kMsgOutOfMemory);
          return Malformed(stmt, st, kMsgOutOfMemory);
        }
        beginResultSet(columns);
        stmt->resultState = kResultSet;
        stmt->flags = (stmt->flags | 0x2004) & ~kStmtCurrentRow;
        stmt->lastDoneCommand = 193;
        SetRowCount(stmt, -1, false);
        break;
      }
      case kTokColName:
      case kTokColFmt: {
        if (token == kTokColName && stmt->resultState != kResultNone) {
          in.PushBack();
          return finish();
        }
        int32_t length = 0;
        if ((rc = ReadLength(in, token, length)) != 0 || (rc = readBody(length)) != 0)
          return rc == -1 && length < 0 ? Malformed(stmt, st, kMsgUnexpectedToken) : readFailed(rc);
        if (token == kTokColName) {
          if (DecodeColumnNames(ctx, body.data(), body.size(), columns) != 0)
            return Malformed(stmt, st, kMsgUnexpectedToken);
          break;
        }
        TableNameList tables;
        if (DecodeColumnFormats(ctx, body.data(), body.size(), columns, &tables) != 0)
          return Malformed(stmt, st, kMsgUnexpectedToken);
        if (StoreResultColumns(stmt, columns) != 0 || StoreTableNames(stmt, tables) != 0)
          return Malformed(stmt, st, kMsgOutOfMemory);
        beginResultSet(columns);
        stmt->resultState = kResultSet;
        stmt->lastDoneCommand = 193;
        SetRowCount(stmt, -1, false);
        break;
      }
      case kTokAltMetadata: {
        uint8_t c[2];
        if ((rc = in.Get(c, 2)) != 0) return readFailed(rc);
        std::vector<uint8_t> alt;
        rc = ReadAltMetadataBody(in, uint16_t(c[0] | (c[1] << 8)), tds7, alt);
        if (rc != 0) return readFailed(rc);
        ComputeList* list = StatementComputeList(stmt);
        if (list == nullptr) {
          PostDiagMessage(stmt, kMsgOutOfMemory);
          return Malformed(stmt, st, kMsgOutOfMemory);
        }
        if (DecodeAltMetadata(ctx, alt.data(), alt.size(), uint16_t(c[0] | (c[1] << 8)), *list) != 0)
          return Malformed(stmt, st, kMsgUnexpectedToken);
        SyncComputeCount(stmt);
        break;
      }
      case kTokAltName:
      case kTokAltFmt: {
        int32_t length = 0;
        if ((rc = ReadLength(in, token, length)) != 0 || (rc = readBody(length)) != 0)
          return rc == -1 && length < 0 ? Malformed(stmt, st, kMsgUnexpectedToken) : readFailed(rc);
        ComputeList* list = StatementComputeList(stmt);
        if (list == nullptr) {
          PostDiagMessage(stmt, kMsgOutOfMemory);
          return Malformed(stmt, st, kMsgOutOfMemory);
        }
        const int decoded = token == kTokAltName
                                ? ReadAltName(ctx, body.data(), body.size(), *list)
                                : ReadAltFmt(ctx, body.data(), body.size(), *list);
        if (decoded != 0) return Malformed(stmt, st, kMsgUnexpectedToken);
        SyncComputeCount(stmt);
        break;
      }
      case kTokRow:
      case kTokAltRow: {
        if (!st.inRows) return Malformed(stmt, st, kMsgReadBeyondReply);
        int16_t computeId = heldComputeId;
        ComputeInfo* clause = nullptr;
        if (token == kTokAltRow) {
          if (!held) {
            uint8_t b[2];
            if ((rc = in.Get(b, 2)) != 0) return readFailed(rc);
            computeId = int16_t(b[0] | (b[1] << 8));
          }
          ComputeList* list = static_cast<ComputeList*>(stmt->computeList);
          clause = list != nullptr ? FindComputeInfo(*list, computeId) : nullptr;
          // Compute rows of a clause that was never described.
          if (clause == nullptr) return Malformed(stmt, st, kMsgReadBeyondReply);
        }
        const int32_t kind = clause != nullptr ? ComputeRowsKind(computeId) : kOrdinaryRows;
        // Ordinary rows run on until another kind comes; each COMPUTE row
        // is a result of its own.
        const bool belongs =
            kind == st.rowKind && (token == kTokRow || st.rowsInResult == 0);
        auto hold = [&]() {
          st.heldToken = token;
          st.heldComputeId = computeId;
        };
        if (stmt->resultState == kResultSet) {
          // Stop before a row of another kind (the fetch ends its rows) and,
          // outside a fetch, before the first row.
          if (!belongs || !(mode & kLoopFetch)) {
            hold();
            return finish();
          }
          Outcome o = ReadRow(in, st.row.columns, &st.row);
          if (o.malformed) return Malformed(stmt, st, kMsgUnexpectedToken);
          if (o.rc != 0) return readFailed(o.rc);
          RowArrived(st);
          return finish();
        }
        if (!belongs && stmt->resultState == kResultNone) {
          // Rows of the other kind are the next result.
          std::vector<ColumnInfo> described =
              clause != nullptr ? ComputeColumns(*clause) : st.ordinaryColumns;
          if (StoreResultColumns(stmt, described) != 0) {
            PostDiagMessage(stmt, kMsgOutOfMemory);
            return Malformed(stmt, st, kMsgOutOfMemory);
          }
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
          return finish();
        }
        if (!belongs) {
          hold();
          return finish();
        }
        // The rest of a result the application has left: passed over.
        Outcome o = ReadRow(in, st.row.columns, nullptr);
        if (o.malformed) return Malformed(stmt, st, kMsgUnexpectedToken);
        if (o.rc != 0) return readFailed(o.rc);
        ++st.rowsInResult;
        break;
      }
      case kTokError:
      case kTokInfo: {
        int32_t length = 0;
        if ((rc = ReadLength(in, token, length)) != 0 || (rc = readBody(length)) != 0)
          return readFailed(rc);
        ServerMessage m;
        if (ParseServerMessage(ctx, tds7, body.data(), body.size(), m) != 0)
          return Malformed(stmt, st, kMsgUnexpectedToken);
        if (token == kTokInfo && m.number == kMsgRanWithoutCursor) {
          // The server ran the statement without the cursor asked for: the
          // application sees a forward-only, read-only result, not a message.
          if (stmt->flags & kStmtCursorOpening) stmt->flags |= kStmtCursorRefused;
          stmt->flags &= ~kStmtCursorOpening;
          stmt->cursorTypeInEffect = SQL_CURSOR_FORWARD_ONLY;
          stmt->concurrencyInEffect = SQL_CONCUR_READ_ONLY;
          break;
        }
        if (stmt->resultState == kResultNone) {
          stmt->resultState = kResultMessages;
          // The row count of a parameter array is the sum over its sets.
          if (!paramArray) SetRowCount(stmt, -1, false);
        }
        PostServerMessage(stmt, 0, body.data(), int(body.size()), -1, -1, 0);
        if (token == kTokError && m.severity > 10) error = true;
        else info = setInfo = true;
        if (m.severity > 19) {
          // The server ends the session after such an error.
          MarkDead(stmt, st);
          st.errorSeen = true;
          return -1;
        }
        break;
      }
      case kTokEnvChange: {
        int32_t length = 0;
        if ((rc = ReadLength(in, token, length)) != 0 || (rc = readBody(length)) != 0)
          return readFailed(rc);
        if (HandleEnvChange(conn, body.data(), body.size()) == -1)
          return Malformed(stmt, st, kMsgUnexpectedToken);
        break;
      }
      case kTokOrder: {
        int32_t length = 0;
        if ((rc = ReadLength(in, token, length)) != 0 || (rc = readBody(length)) != 0)
          return readFailed(rc);
        uint16_t orderCount = 0;
        if (ApplyOrderToken(st.row.columns, body.data(), body.size(), tds7, orderCount) != 0)
          return Malformed(stmt, st, kMsgReadBeyondReply);
        stmt->orderColumns = orderCount;
        if (st.rowKind == kOrdinaryRows) st.ordinaryColumns = st.row.columns;
        StoreResultColumns(stmt, st.row.columns);
        break;
      }
      case kTokDone:
      case kTokDoneProc:
      case kTokDoneInProc: {
        uint8_t b[8];
        if ((rc = in.Get(b, 8)) != 0) return readFailed(rc);
        DoneToken done;
        ParseDone(b, 8, done);
        if (done.status & kDoneError) error = true;
        if (done.status & kDoneAttention) {
          // The attention is answered: a later cancel must send its own.
          CritSecEnter(&conn->attentionLock);
          conn->attentionAcknowledged = 1;
          conn->io.wireFlags &= static_cast<uint16_t>(~kWireAttentionSent);
          CritSecLeave(&conn->attentionLock);
        }
        const bool counted = (done.status & kDoneCount) != 0;
        const bool endedRows = st.inRows && stmt->resultState == kResultSet;
        if (st.inRows) {
          // The end of a result set's rows.
          st.inRows = false;
          st.rowKind = kNoRows;
          if (stmt->resultState == kResultSet) SetRowCount(stmt, counted ? done.rowCount : -1, counted);
        } else if (counted && !(done.status & kDoneError) && done.command != 193 &&
                   done.command != 33) {
          stmt->resultState = kResultRowCount;
          const int64_t sum = paramArray && stmt->rowCount >= 0
                                  ? int64_t(stmt->rowCount) + int64_t(done.rowCount)
                                  : int64_t(done.rowCount);
          SetRowCount(stmt, int32_t(std::min<int64_t>(sum, INT32_MAX)), true);
        }
        stmt->lastDoneCommand = done.command;
        // A DONE of an array of parameter sets ends one set: its error goes
        // into the set's status and the call reports information instead.
        bool setEnded = false;
        if (paramArray && token != kTokDoneInProc) {
          setEnded = CloseParameterSet(stmt, error, setInfo) != 0;
          if (setEnded) {
            if (error) info = true;
            error = false;
            setInfo = false;
          }
        }
        if (done.status & kDoneMore) {
          if (setEnded && stmt->resultState != kResultSet) {
            stmt->resultState = kResultNone;
            break;
          }
          // A procedure's result set or row count is followed by its return
          // status: read on to it, so the procedure's outputs arrive with the
          // rows' end, and a plan that only counted leaves nothing pending.
          if (token == kTokDoneInProc && !(mode & kLoopCancel) &&
              ((endedRows && !(mode & kLoopNextResult)) ||
               (!endedRows && stmt->resultState == kResultRowCount))) {
            uint8_t next = 0;
            if (in.Get(&next, 1) != 0) return finish();
            in.PushBack();
            if (next == kTokReturnStatus) break;
          }
          if (stmt->resultState != kResultNone) return finish();
          break;
        }
        EndReply(stmt, st);
        return finish();
      }
      case kTokReturnStatus: {
        int32_t length = 0;
        if ((rc = ReadLength(in, token, length)) != 0 || (rc = readBody(length)) != 0)
          return readFailed(rc);
        const int32_t value = LE32(body.data());
        st.returnStatusSeen = true;
        if (stmt->flags & (kStmtCursorOpening | kStmtCursorOpen)) {
          stmt->cursor.returnStatus = value;
        } else if (stmt->returnStatusMarker != 0 &&
                   stmt->currentParameter >= stmt->returnStatusMarker) {
          const int r = HandleReturnStatus(stmt, body.data(), length);
          if (r == -2) return Malformed(stmt, st, kMsgUnexpectedToken);  // nothing posted yet
          if (r == 1) info = true;
          else if (r != 0) error = true;
        }
        break;
      }
      case kTokReturnValue: {
        int32_t length = 0;
        if ((rc = ReadLength(in, token, length)) != 0 || (rc = readBody(length)) != 0)
          return rc == -1 && length < 0 ? Malformed(stmt, st, kMsgUnexpectedToken) : readFailed(rc);
        if ((stmt->flags & (kStmtCursorRefused | kStmtCursorOpening | kStmtCursorOpen)) &&
            stmt->nextOutputSlot <= 4) {
          // The integers a cursor procedure hands back: status, cursor
          // handle, then its further outputs.
          int32_t value = 0;
          if (OutputInteger(ctx, tds7, body, value)) {
            const uint8_t slot = stmt->nextOutputSlot;
            if (slot == 0) stmt->cursor.returnStatus = value;
            else if (slot == 1) stmt->cursor.handle = value;
            else stmt->cursor.outputs[slot - 2] = value;
          }
          ++stmt->nextOutputSlot;
          if (stmt->cursor.handle != 0) stmt->flags |= kStmtCursorOpen;
          if (stmt->nextOutputSlot > 4) stmt->flags &= ~(kStmtCursorOpening | kStmtCursorRefused);
        } else {
          const int r = HandleReturnValue(stmt, body.data(), length);
          if (r == -2) return Malformed(stmt, st, kMsgUnexpectedToken);  // nothing posted yet
          if (r == 1) info = true;
          else if (r != 0) error = true;
        }
        break;
      }
      case kTokTabName:
      case kTokColInfo: {
        int32_t length = 0;
        if ((rc = ReadLength(in, token, length)) != 0 || (rc = readBody(length)) != 0)
          return rc == -1 && length < 0 ? Malformed(stmt, st, kMsgUnexpectedToken) : readFailed(rc);
        if (token == kTokTabName) {
          TableNameList names;
          if (DecodeTableNames(ctx, tds7, body.data(), body.size(), names) != 0)
            return Malformed(stmt, st, kMsgUnexpectedToken);
          if (StoreTableNames(stmt, names) != 0) {
            PostDiagMessage(stmt, kMsgOutOfMemory);
            return Malformed(stmt, st, kMsgOutOfMemory);
          }
          break;
        }
        const int hidden = ApplyColumnInfo(ctx, tds7, body.data(), body.size(), st.ordinaryColumns);
        if (hidden < 0) return Malformed(stmt, st, kMsgUnexpectedToken);
        if (st.rowKind == kOrdinaryRows) st.row.columns = st.ordinaryColumns;
        if (StoreResultColumns(stmt, st.ordinaryColumns) != 0) {
          PostDiagMessage(stmt, kMsgOutOfMemory);
          return Malformed(stmt, st, kMsgOutOfMemory);
        }
        // Hidden key columns stay on the wire but out of the application's
        // count, unless it asked to see them.
        if (GetStatementAttributeValue(stmt, kAttrShowHiddenColumns) == 0 &&
            !(stmt->flags & kStmtCursorOpening)) {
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
        break;
      }
      case 0x39:
      case 0x78:
      case 0x7C:
      case 0xAE:
      case 0xAF:
      case 0xED: {
        // Not used by a statement without parameters or server cursors.
        int32_t length = 0;
        if ((rc = ReadLength(in, token, length)) != 0) return rc == -1 ? Malformed(stmt, st, kMsgUnexpectedToken) : readFailed(rc);
        if ((rc = in.Get(nullptr, length)) != 0) return readFailed(rc);
        break;
      }
      default:
        return Malformed(stmt, st, kMsgUnexpectedToken);
    }
  }
}

int AbandonRequest(StatementHandle* stmt) {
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
  const bool started = msg.buffer != nullptr && msg.buffer[6] != 0;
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
  if (internal) CritSecEnter(&stmt->mainLock);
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
  msg.buffer[6] = 0;
  if (rc == 0) {
    BeginReply(stmt);
    if (DrainReply(stmt) != 0) {
      PostDiagMessage(stmt, kMsgCommunicationLink);
      MarkDead(stmt, st);
    } else {
      EndReply(stmt, st);
    }
    stmt->resultState = kResultNone;
    if (conn->io.tdsVersion == kTdsVersion70 && (stmt->kindFlags & kKindLongDataMode)) {
      static const char16_t kDropOrphans[] = u"sp_droporphans commit tran";
      RunInternalStatementBatch(conn, stmt, reinterpret_cast<const SQLWCHAR*>(kDropOrphans),
                                int32_t(sizeof kDropOrphans / 2 - 1), timeout);
      DiscardPendingResults(stmt);
    }
  }
  if (internal) CritSecLeave(&stmt->mainLock);
  return rc == 0 ? 0 : -1;
}
