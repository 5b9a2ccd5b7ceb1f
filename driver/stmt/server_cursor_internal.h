// What the units of a statement's server cursor share: the kept rowset and
// a positioned change under way, and the request and reply helpers.
#pragma once

#include <sqlext.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "driver/sqltext/sql_lexer.h"
#include "driver/stmt/column_data.h"
#include "driver/stmt/parameter_values.h"
#include "driver/stmt/rpc_parameter_values.h"
#include "driver/stmt/server_prepare.h"
#include "driver/stmt/statement_execution.h"
#include "driver/tds/rpc_writer.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/stmt/descriptors.h"
#include "driver/core/codepage_convert.h"
#include "driver/tds/column_info.h"
#include "driver/stmt/data_at_execution.h"
#include "driver/core/growable_buffers.h"
#include "driver/tds/packet_io.h"
#include "driver/stmt/parameter_literals.h"
#include "driver/stmt/prepare_request.h"
#include "driver/stmt/session_options.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/token_loop.h"
#include "driver/messages/message_numbers.h"
#include "driver/stmt/async_state.h"

#include "driver/stmt/server_cursors.h"

namespace server_cursor {

constexpr int32_t kCursorFastForwardOnly = 8;

// A change of rows through sp_cursor in progress (SQLSetPos update, delete
// or add, SQLBulkOperations): one call per row, each sent once its values are all
// written. A value sent at execution time holds the call of its row open
// until SQLParamData completes it.
struct PositionedRun {
  int operation = 0;     // SQLSetPos / SQLBulkOperations operation
  bool rowset = false;   // several rows: a failed row does not end the run
  uint32_t row = 0;      // row of the rowset buffers being worked on (1-based)
  uint32_t last = 0;
  int column = 1;        // next column of the row to write
  bool tableWritten = false;
  ByteBuffer* request = nullptr;  // the row's call while it is built
  int result = SQL_SUCCESS;
  uint32_t rowsDone = 0;
  uint32_t rowsFailed = 0;
  int64_t affected = 0;  // rows the server changed, over all calls
  // The column whose value is sent at execution time.
  int daeColumn = 0;
  uint8_t state = 0;     // kDae*
  int64_t expected = 0;
  int64_t received = 0;
  bool isNull = false;
  std::vector<uint8_t> value;
};

// What the statement keeps of its last cursor rowset: each row's values
// copied out of the reply, for SQLGetData on the row the application is on;
// and a positioned change under way.
struct CursorRowset {
  std::vector<CurrentRow> rows;
  // Rows changed on the server since they were read: their copy is read
  // again before SQLGetData hands out a value of them.
  std::vector<uint8_t> stale;
  // A refresh for SQLGetData: only the copy of the row is renewed, the
  // application's bound buffers and row status stay as they are.
  bool copyOnly = false;
  // Rows the server no longer has: reported deleted, or a refresh found no
  // row in their place. Their copy is not handed out as the row.
  std::vector<uint8_t> gone;
  // The last refresh of one row found it so.
  bool refreshedGone = false;
  // Filled by SQLBulkOperations(SQL_FETCH_BY_BOOKMARK): one fetch per row,
  // so the server's fetch buffer holds only the last of them and no rowset
  // row can be addressed through it until the next scroll.
  bool byBookmark = false;
  PositionedRun* run = nullptr;
};

inline CursorRowset* RowsetOf(StatementHandle* stmt, bool create) {
  if (stmt->cursorRowset == nullptr && create) stmt->cursorRowset = new CursorRowset;
  return static_cast<CursorRowset*>(stmt->cursorRowset);
}

inline DescriptorHandle* Ard(StatementHandle* stmt) { return stmt->currentArd != nullptr ? stmt->currentArd : &stmt->ard; }
inline DescriptorHandle* Apd(StatementHandle* stmt) { return stmt->currentApd != nullptr ? stmt->currentApd : &stmt->apd; }

int WriteInt(StatementHandle* stmt, ByteBuffer** buffer, int32_t value, uint8_t status);

// The request bytes collected in the statement go out and its reply is
// begun. 0, or -1 with the failure posted.
int SendCursorBytes(StatementHandle* stmt, ByteBuffer* request, uint8_t firstSlot, int timeout, bool underWay);

// The request goes out, and the reply is read up to its first result.
int SendCursorRequest(StatementHandle* stmt, ByteBuffer* request, uint8_t firstSlot, int timeout);

// The reply to a request sent by an asynchronous statement.
int AwaitCursorReply(StatementHandle* stmt, uint8_t function, int timeout);

// Reads a cursor reply to its end (outputs and return status), keeping the
// result state the statement had.
int FinishReply(StatementHandle* stmt, int rc, int timeout);

// A cancel that cut the statement's cursor request short.
bool ReportCursorCancel(StatementHandle* stmt, int timeout);

// The request for the statement's cursor: name, handle and what follows.
int BeginCursorCall(StatementHandle* stmt, ByteBuffer** buffer, const char16_t* name, int32_t reserve,
                    uint16_t options);

int32_t FetchType(int orientation);

// Reads the rows of a fetch reply into the bound columns. operations: the
// row operation array of a refresh of the whole rowset, whose rows marked
// SQL_ROW_IGNORE keep their buffers and status; null for every other read.
int ReadCursorRowset(StatementHandle* stmt, uint32_t limit, SQLULEN* rowsFetched, SQLUSMALLINT* status,
                     int entry, int firstRc, int timeout, uint32_t only = 0,
                     const SQLUSMALLINT* operations = nullptr);

}  // namespace server_cursor

int ChangeRows(StatementHandle* stmt, int operation, uint32_t first, uint32_t last, bool rowset);

// The bookmark in the bound bookmark column of a rowset row (1-based); 0
// when none.
int64_t RowBookmark(StatementHandle* stmt, uint32_t row);
