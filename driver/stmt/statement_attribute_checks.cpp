// Checks of statement attribute values, shared by statements and by the
// connection that keeps defaults for its statements.
#include "driver/core/handles.h"
#include "driver/core/attribute_numbers.h"
#include "driver/core/server_capabilities.h"
#include "driver/stmt/descriptors.h"

namespace {

// Largest value a signed 32-bit integer holds; the row and length limits below are cut to it.
constexpr SQLULEN kMaxSigned32 = 2147483647;
constexpr SQLULEN kMaxTimeout = 65534;

}  // namespace

// Maps an attribute number to its index in a statement's value array, or -1 when it has none.
// SQL_ATTR_QUERY_TIMEOUT (0) lies two above SQL_ATTR_CURSOR_SENSITIVITY (-2) and gets slot 2;
// SQL_ATTR_METADATA_ID gets 43, just below the driver's own.
int StatementAttributeSlot(int32_t attribute) {
  // The ODBC attributes from SQL_ATTR_CURSOR_SENSITIVITY take slots 0 on,
  // those from SQL_ATTR_AUTO_IPD slots 30 on, the driver's own slots 44 on.
  int slot = -1;
  if (attribute >= SQL_ATTR_CURSOR_SENSITIVITY && attribute < kStmtAttrTextPtrLogging)
    slot = attribute - SQL_ATTR_CURSOR_SENSITIVITY;
  else if (attribute >= SQL_ATTR_AUTO_IPD && attribute <= SQL_ATTR_METADATA_ID)
    slot = attribute - SQL_ATTR_AUTO_IPD + 30;
  else if (attribute >= kStmtAttrTextPtrLogging)
    slot = attribute - kStmtAttrTextPtrLogging + 44;
  // The last range has no upper end, so this test keeps a large attribute number from indexing
  // past the array.
  return slot >= 0 && slot < kStmtAttrSlotCount ? slot : -1;
}

// Judges a value without storing it. Returns 0 to accept it, kMsgOptionValueChanged after writing
// a substitute through value, or another message code to refuse. Both connection and value must be
// non-null.
int ValidateStatementAttribute(const ConnectionHandle* connection, const StatementHandle*,
                               int32_t attribute, SQLULEN* value) {
  const uint32_t caps = connection->capabilityFlags;
  const bool cursors = (caps & kCapServerCursors) != 0;
  SQLULEN& v = *value;
  auto change = [&v](SQLULEN to) {
    v = to;
    return kMsgOptionValueChanged;
  };
  switch (attribute) {
    case SQL_ATTR_CURSOR_SENSITIVITY:
      // SQLULEN is unsigned, so a negative number passed by the caller arrives huge and fails this
      // upper bound too.
      if (v > SQL_SENSITIVE) return kMsgValueNotValid;
      if (!cursors && v == SQL_SENSITIVE) return kMsgNotSupportedByServer;
      return 0;
    case SQL_ATTR_CURSOR_SCROLLABLE:
      if (v > SQL_SCROLLABLE) return kMsgValueNotValid;
      if (!cursors && v == SQL_SCROLLABLE) return kMsgNotSupportedByServer;
      return 0;
    case SQL_ATTR_QUERY_TIMEOUT:
      return v > kMaxTimeout ? change(kMaxTimeout) : 0;
    case SQL_ATTR_MAX_ROWS:
      return v > kMaxSigned32 ? change(kMaxSigned32) : 0;
    case SQL_ATTR_MAX_LENGTH: {
      if (v > kMaxSigned32) return change(kMaxSigned32);
      // The server sends at least this much of a long value anyway.
      SQLULEN floor = (caps & kCapTds70) ? 8000 : 255;
      // Zero means no limit and stays. With kCapTds70 a limit of 100 becomes 8000, without it 255.
      return v != 0 && v < floor ? change(floor) : 0;
    }
    case SQL_ATTR_NOSCAN:
    case SQL_ATTR_ASYNC_ENABLE:
    case SQL_ATTR_RETRIEVE_DATA:
    case kStmtAttrTextPtrLogging:
    case kStmtAttrHiddenColumns:
    case kStmtAttrRegionalSwitch:
      return v < 2 ? 0 : kMsgValueNotValid;
    case kStmtAttrBrowseTable: {
      if (!(caps & kCapAtLeast65)) return kMsgNotSupportedByServer;
      const uint8_t major = connection->serverVersion[0], minor = connection->serverVersion[1];
      // The build is stored low byte first: bytes 1 and 1 make 257.
      const unsigned build = unsigned(connection->serverVersion[2]) | unsigned(connection->serverVersion[3]) << 8;
      // Up to major 6, minor 0 is refused whatever the build, and other minors need build 225 or
      // later. Major 7 and up skip the test.
      if (major <= 6 && (minor == 0 || build <= 224)) return kMsgNotSupportedByServer;
      return v < 2 ? 0 : kMsgValueNotValid;
    }
    case SQL_ATTR_CURSOR_TYPE:
      if (v != SQL_CURSOR_FORWARD_ONLY && v != SQL_CURSOR_KEYSET_DRIVEN && v != SQL_CURSOR_DYNAMIC &&
          v != SQL_CURSOR_STATIC)
        return kMsgValueNotValid;
      // The value was checked first, so an unknown cursor type is reported as invalid even without
      // server cursors.
      return !cursors && v != SQL_CURSOR_FORWARD_ONLY ? kMsgNotSupportedByServer : 0;
    case SQL_ATTR_CONCURRENCY:
      if (v < SQL_CONCUR_READ_ONLY || v > SQL_CONCUR_VALUES) return kMsgValueNotValid;
      return !cursors && v != SQL_CONCUR_READ_ONLY ? kMsgNotSupportedByServer : 0;
    case SQL_ATTR_KEYSET_SIZE:
      if (!cursors) return kMsgNotSupportedByServer;
      // Only 0 is kept; any other size is replaced by 0 and reported as changed.
      return v != 0 ? change(0) : 0;
    case SQL_ROWSET_SIZE:
    case SQL_ATTR_ROW_ARRAY_SIZE:
    case SQL_ATTR_PARAMSET_SIZE:
      // At least one row or set, and no more than the counters hold.
      return CheckArraySize(&v);
    case SQL_ATTR_SIMULATE_CURSOR:
      if (!cursors) return kMsgNotSupportedByServer;
      return v != SQL_SC_TRY_UNIQUE ? change(SQL_SC_TRY_UNIQUE) : 0;
    case kStmtAttrFastForward:
      if (v > 3) return kMsgValueNotValid;
      return (caps & kCapTds70) ? 0 : kMsgNotSupportedByServer;
    // These are accepted with no look at the value, so anything wrong with a pointer or binding
    // passes through here unreported.
    case SQL_ATTR_ROW_BIND_TYPE:
    case SQL_ATTR_USE_BOOKMARKS:
    case SQL_ATTR_ENABLE_AUTO_IPD:
    case SQL_ATTR_FETCH_BOOKMARK_PTR:
    case SQL_ATTR_PARAM_BIND_OFFSET_PTR:
    case SQL_ATTR_PARAM_BIND_TYPE:
    case SQL_ATTR_PARAM_OPERATION_PTR:
    case SQL_ATTR_PARAM_STATUS_PTR:
    case SQL_ATTR_PARAMS_PROCESSED_PTR:
    case SQL_ATTR_ROW_BIND_OFFSET_PTR:
    case SQL_ATTR_ROW_OPERATION_PTR:
    case SQL_ATTR_ROW_STATUS_PTR:
    case SQL_ATTR_ROWS_FETCHED_PTR:
    case SQL_ATTR_APP_ROW_DESC:
    case SQL_ATTR_APP_PARAM_DESC:
    case SQL_ATTR_METADATA_ID:
    case kAttrReportMessage:
      return 0;
  }
  // Having a slot is not enough to be settable: SQL_ATTR_ROW_NUMBER falls in a slot range yet ends
  // here.
  return kMsgAttributeUnknown;
}
