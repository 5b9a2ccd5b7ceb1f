// The statement reply loop: reads the server's reply token by token over the
// packet layer, keeps the statement's result state and row count, and stops
// at a well-defined place: before the next result, after a row has been
// read, or after the final DONE of the reply (which gives the wire back).
//
// A row is read whole when the loop reaches it; the column reader and the
// bound-column fetch take its values from here.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "driver/tds/column_info.h"

struct StatementHandle;

// Mode bits of ProcessTokens.
inline constexpr int kLoopAsync = 0x0001;
inline constexpr int kLoopCancel = 0x0002;
inline constexpr int kLoopFetch = 0x0004;
inline constexpr int kLoopFreshReply = 0x0008;
inline constexpr int kLoopNewRequest = 0x0010;
inline constexpr int kLoopDeferMessages = 0x0040;
inline constexpr int kLoopQuiet = 0x0080;
inline constexpr int kLoopNextResult = 0x0100;
// The call answers the application (an execution, SQLMoreResults): a
// statement's errors are read together with the rest of the statement up to
// the next result, and an error while results remain in the reply comes as
// information (1), so that the application is sent on to those results.
inline constexpr int kLoopStatementOutcome = 0x0200;
// A fetch for SQLGetData: a long value is left on the wire (see
// CurrentRow::open) instead of being read whole.
inline constexpr int kLoopStreamLong = 0x1000;
// An asynchronous call: where the next token has not come, the walk stops
// between tokens and returns 2 instead of waiting; it keeps its place, and
// the next call of ProcessTokens on the statement (whatever its mode, but
// a cancel or drain) goes on from there as the call that stopped.
inline constexpr int kLoopMayPark = 0x4000;

// Bytes of one value, not owned.
class ValueBytes {
 public:
  ValueBytes() = default;
  ValueBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// One value of the current row: null, or its bytes as received. A row that
// lies whole in the packet at hand is not copied: its values point into the
// connection's read buffer; values that crossed packets are kept in the
// row's own storage. Either way they stay valid until the statement's reply
// is read further.
class RowValue {
 public:
  RowValue() = default;
  explicit RowValue(ValueBytes bytes) : bytes_(bytes), present_(true) {}
  explicit operator bool() const { return present_; }
  const ValueBytes& operator*() const { return bytes_; }
  const ValueBytes* operator->() const { return &bytes_; }

 private:
  ValueBytes bytes_;
  bool present_ = false;
};

// Where the reading of one long value by pieces stands between SQLGetData
// calls, so that each call works only on the piece it hands out.
struct PieceCursor {
  int column = -1;                   // -1: no value under way
  int16_t cType = 0;                 // the target type and wide mode it was started for
  int16_t wideMode = 0;
  int kind = 0;                      // how the application form is made (the column reader's)
  const uint8_t* value = nullptr;    // the value it belongs to
  size_t valueSize = 0;
  const uint8_t* source = nullptr;   // the bytes the pieces are made from
  size_t sourcePos = 0;              // source bytes used so far
  int64_t taken = 0;                 // application bytes handed out so far
  int64_t full = 0;                  // application bytes of the whole value
  std::vector<uint8_t> converted;    // a value converted whole, kept for its later pieces
};

// The bytes of one value that crossed packets. Grown by realloc and never
// cleared: a long value is written once as it arrives, where a vector would
// zero it and copy it again at each growth.
class ValueStore {
 public:
  ValueStore() = default;
  ValueStore(const ValueStore&) = delete;
  ValueStore& operator=(const ValueStore&) = delete;
  ValueStore(ValueStore&& other) noexcept;
  ValueStore& operator=(ValueStore&& other) noexcept;
  ~ValueStore();
  uint8_t* data() const { return data_; }
  size_t capacity() const { return capacity_; }
  // Room for at least `needed` bytes, keeping those held; grows at most to
  // `limit` ahead of need. False (nothing changed) when memory runs out.
  bool Grow(size_t needed, size_t limit);
  void Release();

 private:
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
};

// An allocator that leaves the elements a resize adds uninitialised: a
// buffer grown to receive bytes that are written straight after is not
// zeroed first.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using UninitializedBytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

// Closes a UConverter held without the ICU header.
struct ConverterCloser {
  void operator()(void* converter) const;
};

// Where handing out a long value read straight off the wire stands between
// SQLGetData calls: what has been converted but not yet handed out, and the
// converter that holds a character split between two reads.
struct WireStream {
  int column = -1;                   // -1: none under way
  int16_t cType = 0;
  int16_t wideMode = 0;
  int64_t handedOut = 0;             // application bytes handed out so far
  std::vector<uint8_t> pending;      // converted bytes that did not fit the last buffer
  size_t pendingPos = 0;
  UninitializedBytes heldSource;     // source bytes that end in a split character
  // An asynchronous call that stopped for want of bytes: what it had put
  // in the buffer and the length left when it began, for its repeat.
  bool paused = false;
  int64_t pausedFilled = 0;
  int64_t pausedLeft = -1;
  // A clone of the server code page's converter (a UConverter).
  std::unique_ptr<void, ConverterCloser> converter;
};

// Column states in CurrentRow::done.
inline constexpr uint8_t kColumnDone = 1;    // read to its end
inline constexpr uint8_t kColumnPassed = 2;  // a long value the wire has moved past unread

// The columns of a result set, read-only but for the changing forms below,
// each of which takes a new stamp: work planned on the columns (the bound
// fetch's plan) is current while the stamp is the one it was planned on.
// Copies share the columns and their stamp (a server cursor keeps a copy
// with every row of its rowset); a change made through one copy leaves the
// others as they were.
class ColumnList {
 public:
  ColumnList() = default;
  ColumnList(const ColumnList& other) = default;
  ColumnList& operator=(const ColumnList& other) = default;
  ColumnList& operator=(const std::vector<ColumnInfo>& items) {
    items_ = std::make_shared<std::vector<ColumnInfo>>(items);
    stamp_ = NextChangeStamp();
    return *this;
  }
  ColumnList& operator=(std::vector<ColumnInfo>&& items) {
    items_ = std::make_shared<std::vector<ColumnInfo>>(std::move(items));
    stamp_ = NextChangeStamp();
    return *this;
  }
  const ColumnInfo& operator[](size_t i) const { return (*items_)[i]; }
  size_t size() const { return items_ ? items_->size() : 0; }
  bool empty() const { return size() == 0; }
  const std::vector<ColumnInfo>& all() const { return items_ ? *items_ : None(); }
  operator const std::vector<ColumnInfo>&() const { return all(); }
  // The columns to change in place (a copy of its own first when shared).
  std::vector<ColumnInfo>& Edit() {
    if (!items_) items_ = std::make_shared<std::vector<ColumnInfo>>();
    else if (items_.use_count() > 1) items_ = std::make_shared<std::vector<ColumnInfo>>(*items_);
    stamp_ = NextChangeStamp();
    return *items_;
  }
  uint64_t stamp() const { return stamp_; }

 private:
  static const std::vector<ColumnInfo>& None() {
    static const std::vector<ColumnInfo> none;
    return none;
  }
  std::shared_ptr<std::vector<ColumnInfo>> items_;
  uint64_t stamp_ = NextChangeStamp();
};

struct CurrentRow {
  ColumnList columns;                // the result set's columns as decoded
  std::vector<RowValue> values;      // valid while `present`
  std::vector<int64_t> taken;        // bytes (or characters' bytes) handed out per column
  std::vector<uint8_t> done;         // kColumnDone, kColumnPassed or 0
  std::vector<ValueStore> storage;   // values that crossed packets
  bool present = false;              // a row has been read and not yet passed
  PieceCursor pieces;                // the value SQLGetData is handing out by pieces
  // A row read for SQLGetData stops at a long value: `open` is its column
  // (0-based), whose remaining `openLeft` bytes are still on the wire, and
  // the columns after it have not been read yet. -1: the row is read whole.
  int open = -1;
  int64_t openLeft = 0;
  // Bytes of the open value already read into its storage by a read that
  // takes the value whole and had to wait for the rest.
  int64_t openHave = 0;
  WireStream stream;
};

// A row whose n values have just arrived (or been copied in): nothing of it
// handed out yet.
inline void ClearHandedOut(CurrentRow& row, size_t n) {
  row.taken.resize(n);
  row.done.resize(n);
  std::memset(row.taken.data(), 0, n * sizeof(int64_t));
  std::memset(row.done.data(), 0, n);
  row.pieces.column = -1;
  row.present = true;
}

// A long value longer than this is left on the wire by a fetch for
// SQLGetData; shorter ones are read whole.
inline constexpr int64_t kStreamThreshold = 16 * 1024;

// The open value and the columns after it, for a row read for SQLGetData.
// Each returns 0 or -1 (diagnostics on the statement; the reply is given up
// on a read that fails or times out).
// Reads the rest of the open value into the row's storage, then the row on
// to its next long value.
int ReadOpenValueWhole(StatementHandle* statement, CurrentRow& row);
// Moves the wire to column (0-based): the open values before it are passed
// over (kColumnPassed) and the values up to it read.
int AdvanceRowTo(StatementHandle* statement, CurrentRow& row, int column);
// The asynchronous forms of the two above: each reads only the bytes that
// have come, keeps its progress in the row, and returns 0 when done, 2 when
// the rest has not come yet (a repeat goes on) or -1. The short values that
// follow a long one in the same row are read as the row read reads them.
int ReadOpenValueReady(StatementHandle* statement, CurrentRow& row);
int AdvanceRowToReady(StatementHandle* statement, CurrentRow& row, int column);
// Reads n bytes (at most openLeft) of the open value into dst.
int ReadOpenBytes(StatementHandle* statement, CurrentRow& row, uint8_t* dst, int64_t n);
// As ReadOpenBytes, but only the bytes that have come: *got (0 to n) of
// them are read without waiting for the network.
int ReadOpenBytesReady(StatementHandle* statement, CurrentRow& row, uint8_t* dst, int64_t n, int64_t* got);
// Frees what the wire stream holds.
void ResetWireStream(WireStream& stream);

// Reads the reply of the statement in the given mode (bits above). Returns 0,
// 1 (messages posted), 2 (still executing; never in synchronous mode) or -1
// (diagnostics on the statement). timeout is in seconds, 0 without limit.
int ProcessTokens(StatementHandle* statement, int mode, int queryTimeout);
// Ends the statement's outstanding request: an attention and the rest of
// the reply read and thrown away. 0 or -1.
int AbandonRequest(StatementHandle* statement);

// The statement's current row (null when none has been read).
CurrentRow* StatementCurrentRow(StatementHandle* statement);
// True while the statement's reply has not been read to its final DONE.
bool ReplyOutstanding(const StatementHandle* statement);
// True while a token the loop took off the wire waits for the next call.
bool ReplyTokenHeld(const StatementHandle* statement);
// True while a walk stopped by kLoopMayPark waits to go on.
bool ReplyWalkParked(const StatementHandle* statement);
// Forgets what the loop keeps for the statement (after its reply ended or
// when the statement goes away).
void ForgetReplyState(StatementHandle* statement);
// Marks a new request on the statement (before ProcessTokens with a fresh
// reply): previous row and result bookkeeping are dropped. wrapsClientText:
// the request is an RPC the driver built around the client's own statement
// text (sp_executesql, or the call of the statement's prepared plan), whose
// statements end in DONEINPROC tokens, not in DONEs of their own.
void BeginReply(StatementHandle* statement, bool wrapsClientText = false);
// The columns of the statement's current result (ordinary or COMPUTE rows);
// null when no result set has been described.
const std::vector<ColumnInfo>* StatementResultColumns(StatementHandle* statement);
// Whether the last reply call saw an ERROR token or a DONE with the error bit.
bool ReplyErrorSeen(const StatementHandle* statement);
// Posts again the server errors that came between the rows of the current
// result set (each was reported with the row after it), once.
void RepostErrorsBetweenRows(StatementHandle* statement);
