// The statement reply loop: reads the server's reply token by token over the
// packet layer, keeps the statement's result state and row count, and stops
// at a well-defined place: before the next result, after a row has been
// read, or after the final DONE of the reply (which gives the wire back).
//
// A row is read whole when the loop reaches it; the column reader and the
// bound-column fetch take its values from here.
#pragma once

#include <cstdint>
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

struct CurrentRow {
  std::vector<ColumnInfo> columns;   // the result set's columns as decoded
  std::vector<RowValue> values;      // valid while `present`
  std::vector<int64_t> taken;        // bytes (or characters' bytes) handed out per column
  std::vector<uint8_t> done;         // 1: the column was read to its end
  std::vector<ValueStore> storage;   // values that crossed packets
  bool present = false;              // a row has been read and not yet passed
  PieceCursor pieces;                // the value SQLGetData is handing out by pieces
};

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
// Forgets what the loop keeps for the statement (after its reply ended or
// when the statement goes away).
void ForgetReplyState(StatementHandle* statement);
// Marks a new request on the statement (before ProcessTokens with a fresh
// reply): previous row and result bookkeeping are dropped.
void BeginReply(StatementHandle* statement);
// The columns of the statement's current result (ordinary or COMPUTE rows);
// null when no result set has been described.
const std::vector<ColumnInfo>* StatementResultColumns(StatementHandle* statement);
// Whether the last reply call saw an ERROR token or a DONE with the error bit.
bool ReplyErrorSeen(const StatementHandle* statement);
