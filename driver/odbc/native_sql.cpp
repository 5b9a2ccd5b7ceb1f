/*
 * Translates an application's SQL text and hands the result back without sending it. NativeSql
 * checks the handle, serialises the call and clears old diagnostics, then Translate does the work
 * in a temporary buffer and copies the result out.
 */
#include "driver/odbc/native_sql.h"

#include "driver/core/diagnostics.h"
#include "driver/core/handle_types.h"
#include "driver/core/handles.h"
#include "driver/sqltext/escape_translation.h"
#include "driver/stmt/procedure_calls.h"
#include "driver/sqltext/statement_rewrites.h"
#include "driver/core/growable_buffers.h"
#include "driver/core/text_copier.h"
#include "driver/stmt/session_options.h"
#include "driver/stmt/statement.h"
#include "driver/messages/message_numbers.h"

namespace {

// A server before 7.0 takes no ';' between statements.
constexpr uint32_t kCapBefore70 = 0x40;

int Translate(ConnectionHandle* conn, const SQLWCHAR* text, SQLINTEGER length, SQLWCHAR* out,
              SQLINTEGER capacity, SQLINTEGER* outLength) {
  if (text == nullptr || (length < 0 && length != SQL_NTS)) {
    PostDiagMessage(conn, kMsgInvalidLength);
    return SQL_ERROR;
  }
  int64_t units = length;
  if (length == SQL_NTS) {
    units = 0;
    while (text[units] != 0) ++units;
  }
  // The buffer size is in bytes, at 2 per unit with 24 units to spare, and has to fit the int32_t
  // that is passed on.
  if ((units + 24) * 2 > INT32_MAX) {
    PostDiagMessage(conn, kMsgInvalidLength);
    return SQL_ERROR;
  }

  ByteBuffer* buffer = nullptr;
  if (NewByteBuffer(conn, &buffer, int32_t((units + 24) * 2), 100) != 0) return SQL_ERROR;
  int rc = SQL_SUCCESS;
  // TranslateSqlText works on what DoInsertions left in the buffer, so the order is fixed. Both
  // take the buffer by address, which is why its data pointer is read after them.
  if (DoInsertions(nullptr, conn, &buffer, text, int32_t(units)) == -1 ||
      TranslateSqlText(nullptr, conn, &buffer) == -1) {
    rc = SQL_ERROR;
  } else {
    auto* result = reinterpret_cast<SQLWCHAR*>(buffer->data);
    const int32_t resultUnits = buffer->used / 2;
    if (conn->capabilityFlags & kCapBefore70) BlankStatementSeparators(result, resultUnits);
    // Lengths in characters; a negative one with a buffer is HY090.
    rc = CopyOutText(conn, result, resultUnits, out, capacity, nullptr, TextUnit::kUnits);
    // Reports the full length even when the copy was cut, so the caller can come back with a
    // larger buffer.
    if (rc != SQL_ERROR && outLength != nullptr) *outLength = resultUnits;
  }
  FreeByteBuffer(conn, &buffer);
  return rc;
}

}  // namespace

int NativeSql(SQLHDBC handle, SQLWCHAR* text, SQLINTEGER length, SQLWCHAR* out, SQLINTEGER capacity,
              SQLINTEGER* outLength) {
  auto* conn = static_cast<ConnectionHandle*>(handle);
  // The type check precedes the lock and the diagnostics, which both use the object behind the
  // handle.
  if (HandleTypeOf(conn) != kHandleConnection) return SQL_INVALID_HANDLE;
  SerialisedCall serial(conn);
  if (conn->head.diag.flags & kDiagHasRecords) ClearDiagRecords(conn);
  const int rc = Translate(conn, text, length, out, capacity, outLength);
  return rc;
}
