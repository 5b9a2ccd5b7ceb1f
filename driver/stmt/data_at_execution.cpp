#include "driver/core/attribute_numbers.h"
#include "driver/stmt/data_at_execution.h"
#include "driver/convert/c_type_width.h"

#include <sqlucode.h>

#include <cstring>
#include <new>

#include "driver/stmt/binding.h"
#include "driver/stmt/parameter_values.h"
#include "driver/core/codepage_convert.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/stmt/descriptors.h"
#include "driver/stmt/long_data.h"
#include "driver/tds/packet_io.h"
#include "driver/stmt/parameter_literals.h"
#include "driver/stmt/server_cursors.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/statement_execution.h"
#include "driver/tds/tds_io_state.h"
#include "driver/stmt/token_loop.h"
#include "driver/stmt/async_state.h"

namespace {

// Server capability: version 6.5 or later.
constexpr uint32_t kCap65OrLater = 0x18000;
constexpr SQLWCHAR kBlank = u' ';

bool IsTds7(const ConnectionHandle* conn) { return conn->io.tdsVersion == kTdsVersion70; }

bool IsWideSql(int t) { return t == SQL_WLONGVARCHAR || t == SQL_WVARCHAR || t == SQL_WCHAR; }
bool IsCharacterSql(int t) {
  return IsWideSql(t) || t == SQL_LONGVARCHAR || t == SQL_CHAR || t == SQL_VARCHAR;
}
bool IsBinarySql(int t) { return t == SQL_LONGVARBINARY || t == SQL_VARBINARY || t == SQL_BINARY; }

// Values of these kinds can be written into a literal piece by piece.
bool Streamable(int16_t cType, int16_t sqlType) {
  if (cType != SQL_C_CHAR && cType != SQL_C_WCHAR && cType != SQL_C_BINARY) return false;
  return IsCharacterSql(sqlType) || IsBinarySql(sqlType);
}

DescriptorHandle* CurrentApd(StatementHandle* stmt) {
  return stmt->currentApd != nullptr ? stmt->currentApd : &stmt->apd;
}

int16_t CTypeOf(const AppDescRecord* app, const ParamDescRecord* ipd) {
  return app->head.type == kTypeDefault ? int16_t(DefaultCTypeForSqlType(ipd->head.type))
                                        : app->head.type;
}

// Every failure of the exchange ends the request: nothing of it stays
// half-sent, and the connection is free for the next one.
int Fail(StatementHandle* stmt, int message) {
  const bool awaited = (stmt->flags & kStmtDataAtExecAwaited) != 0;
  const bool longData = (stmt->kindFlags & kKindLongDataMode) != 0;
  // The abandon drops the orphan texts collected so far, so it must still
  // see the request waiting for values.
  if (awaited) AbandonRequest(stmt);
  stmt->flags &= ~kStmtDataAtExecAwaited;
  stmt->kindFlags &= uint16_t(~kKindLongDataMode);
  stmt->outgoing.used = 0;
  // A message of its own says why the value was refused; the general one
  // is for a transfer that failed.
  if (message > 0) PostDiagMessage(stmt, message);
  else if (longData) PostDiagMessage(stmt, kMsgLongDataFailed);
  if (awaited) {
    DataAtExecution* dae = DataAtExecutionOf(stmt, false);
    if (dae != nullptr && stmt->currentParameter >= 1 && stmt->currentParameter <= dae->params.size())
      dae->params[stmt->currentParameter - 1].state = kDaeDue;
    DropDataAtExecution(stmt);
  }
  return -1;
}

int WriteUnits(StatementHandle* stmt, const SQLWCHAR* units, int64_t count) {
  if (count <= 0) return 0;
  return AppendToRequest(stmt->connection, stmt, units, int32_t(count * 2), StatementQueryTimeout(stmt),
                         kPacketBatch);
}

int WriteRepeated(StatementHandle* stmt, const char16_t* piece, int64_t times) {
  int32_t n = 0;
  while (piece[n] != 0) ++n;
  for (int64_t i = 0; i < times; ++i)
    if (WriteUnits(stmt, reinterpret_cast<const SQLWCHAR*>(piece), n) != 0) return -1;
  return 0;
}

// The awaited parameter's records; false when there are none.
bool CurrentRecords(StatementHandle* stmt, DataAtExecution* dae, AppDescRecord** app,
                    ParamDescRecord** ipd, DaeParameter** param) {
  const int marker = stmt->currentParameter;
  if (dae == nullptr || marker < 1 || size_t(marker) > dae->params.size()) return false;
  *app = AppRecordAt(CurrentApd(stmt), marker);
  *ipd = ParamRecordAt(&stmt->ipd, marker);
  *param = &dae->params[marker - 1];
  return *app != nullptr && *ipd != nullptr;
}

// The limit of a column in the unit the piece is counted in.
int64_t ColumnLimit(const ConnectionHandle* conn, int16_t cType, int64_t columnSize, int16_t sqlType) {
  const int width = IsWideSql(sqlType) ? 2 : 1;
  int64_t limit = cType == SQL_C_CHAR && IsCharacterSql(sqlType) ? columnSize / width : columnSize;
  const bool longType =
      sqlType == SQL_LONGVARCHAR || sqlType == SQL_LONGVARBINARY || sqlType == SQL_WLONGVARCHAR;
  // A long column declared without a size takes what the type can hold.
  if ((conn->capabilityFlags & kCap65OrLater) || (longType && limit <= 0)) {
    int64_t maximum;
    if (sqlType == SQL_LONGVARCHAR || sqlType == SQL_LONGVARBINARY)
      maximum = 2147483647;
    else if (sqlType == SQL_WLONGVARCHAR)
      maximum = cType == SQL_C_CHAR ? 1073741823 : 2147483646;
    else
      maximum = IsTds7(conn) ? 8000 : 255;
    if (limit > maximum || int32_t(limit) < 0 || (longType && limit <= 0)) limit = maximum;
  }
  return limit;
}

// First offset from `from` whose byte is not `pad`; count when none.
bool OnlyBytes(const uint8_t* p, int64_t from, int64_t count, uint8_t pad) {
  for (int64_t i = from; i < count; ++i)
    if (p[i] != pad) return false;
  return true;
}

bool OnlyUnits(const SQLWCHAR* p, int64_t from, int64_t count, SQLWCHAR pad) {
  for (int64_t i = from; i < count; ++i)
    if (p[i] != pad) return false;
  return true;
}

// Characters of UTF-8 text (lead bytes only).
int64_t Utf8Characters(const uint8_t* p, int64_t bytes) {
  int64_t n = 0;
  for (int64_t i = 0; i < bytes; ++i) n += (p[i] & 0xC0) != 0x80;
  return n;
}

// Bytes at the end of a piece (joined with what the last one kept) that
// start a character the piece does not complete: an odd byte of UTF-16, a
// high surrogate waiting for its pair when the text is converted, or the
// start of a multibyte character of the code page the text is read in.
int64_t PieceTail(const ConnectionHandle* conn, int16_t cType, int16_t sqlType, const uint8_t* bytes,
                  int64_t length) {
  const bool utf16 = (cType == SQL_C_WCHAR && conn->applicationWideCharMode == 1) ||
                     (cType == SQL_C_BINARY && IsWideSql(sqlType));
  if (utf16) {
    int64_t keep = length % 2;
    const int64_t whole = length - keep;
    if (cType == SQL_C_WCHAR && IsCharacterSql(sqlType) && whole >= 2) {
      const SQLWCHAR last = SQLWCHAR(bytes[whole - 2] | bytes[whole - 1] << 8);
      if (last >= 0xD800 && last <= 0xDBFF) keep += 2;
    }
    return keep;
  }
  // Hexadecimal digits for a binary column are ASCII: nothing to keep.
  if (!IsCharacterSql(sqlType)) return 0;
  // Wide buffers holding UTF-8, or client text (bytes for a character
  // column are client text too).
  const UConverter* converter = cType == SQL_C_WCHAR ? conn->utf8Converter : conn->clientConverter;
  return IncompleteCharacterTail(converter, bytes, length);
}

}  // namespace

DataAtExecution* DataAtExecutionOf(StatementHandle* stmt, bool create) {
  auto* dae = static_cast<DataAtExecution*>(stmt->dataAtExecution);
  if (dae != nullptr || !create) return dae;
  dae = new (std::nothrow) DataAtExecution;
  if (dae == nullptr) return nullptr;
  try {
    dae->params.resize(stmt->markerCount);
  } catch (...) {
    delete dae;
    return nullptr;
  }
  stmt->dataAtExecution = dae;
  return dae;
}

void DropDataAtExecution(StatementHandle* stmt) {
  delete static_cast<DataAtExecution*>(stmt->dataAtExecution);
  stmt->dataAtExecution = nullptr;
}

int64_t PieceLength(const ConnectionHandle* conn, int16_t cType, const void* data, int64_t givenLength) {
  if (givenLength != SQL_NTS || data == nullptr) return givenLength;
  if (cType == SQL_C_WCHAR && conn->applicationWideCharMode == 1) {
    const auto* p = static_cast<const SQLWCHAR*>(data);
    int64_t n = 0;
    while (p[n] != 0) ++n;
    return n * 2;
  }
  return int64_t(std::strlen(static_cast<const char*>(data)));
}

int CheckPieceLength(ConnectionHandle* conn, int16_t cType, const void* data, int64_t columnSize,
                     int16_t sqlType, int64_t* received, int64_t* pieceLength) {
  const int64_t limit = ColumnLimit(conn, cType, columnSize, sqlType);
  const int64_t width = IsWideSql(sqlType) ? 2 : 1;
  int64_t piece = *pieceLength;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (cType == SQL_C_BINARY) {
    if (!IsBinarySql(sqlType)) return 0;
    if (*received + piece > limit) {
      const int64_t room = limit - *received;
      if (!OnlyBytes(bytes, room, piece, 0)) return kMsgRightTruncated;
      piece = room;
    }
    *received += piece;
  } else if (cType == SQL_C_CHAR && IsCharacterSql(sqlType)) {
    // The column holds characters, however many bytes each takes here.
    // Text that does not convert counts a character a byte: its conversion
    // reports it.
    int64_t characters = CountUtf16Units(conn->clientConverter, bytes, piece);
    if (characters < 0) characters = piece;
    const int64_t over = *received / width + characters - limit;
    if (over > 0) {
      // Only trailing blanks (a byte each) may go.
      if (TrailingBlanks(bytes, piece, 1) < over) return kMsgRightTruncated;
      piece -= over;
      characters -= over;
    }
    *received += characters * width;
  } else if ((cType == SQL_C_CHAR || (cType == SQL_C_WCHAR && conn->applicationWideCharMode != 1)) &&
             IsBinarySql(sqlType)) {
    // Hexadecimal digits a byte each (wide text held as UTF-8 too).
    if (*received * 2 + piece > limit * 2) {
      const int64_t room = (limit - *received) * 2;
      if (!OnlyBytes(bytes, room, piece, '0')) return kMsgRightTruncated;
      piece = room;
    }
    *received += piece / 2;
  } else if (cType == SQL_C_WCHAR && IsCharacterSql(sqlType)) {
    const bool utf16 = conn->applicationWideCharMode == 1;
    if (utf16) piece &= ~int64_t{1};
    // What the value takes on the server: two bytes a unit in a wide
    // column, a byte a character in a code-page column.
    const int64_t characters = utf16 ? piece / 2 : Utf8Characters(bytes, piece);
    const int64_t serverLength = characters * width;
    if (*received + serverLength > limit) {
      const int64_t roomChars = (limit - *received) / width;
      if (!utf16) return kMsgRightTruncated;
      if (!OnlyUnits(reinterpret_cast<const SQLWCHAR*>(data), roomChars, piece / 2, kBlank))
        return kMsgRightTruncated;
      piece = roomChars * 2;
      *received = limit;
    } else {
      *received += serverLength;
    }
  } else if (cType == SQL_C_WCHAR && IsBinarySql(sqlType)) {
    // UTF-16 digits, two a byte; a digit whose pair comes with the next
    // piece stays in this one.
    piece &= ~int64_t{1};
    if (*received * 4 + piece > limit * 4) {
      const auto* units = reinterpret_cast<const SQLWCHAR*>(data);
      if (!OnlyUnits(units, (limit - *received) * 2, piece / 2, u'0')) return kMsgRightTruncated;
      piece = (limit - *received) * 4;
    }
    *received += piece / 4;
  } else {
    return kMsgPiecesNotAllowed;
  }
  *pieceLength = piece;
  return 0;
}

namespace {

// Takes one piece of the awaited value and writes it on: into the
// statement's literal, or to the server as long data.
int PutPiece(StatementHandle* stmt, SQLPOINTER data, SQLLEN givenLength) {
  ConnectionHandle* conn = stmt->connection;
  DataAtExecution* dae = DataAtExecutionOf(stmt, false);
  AppDescRecord* app = nullptr;
  ParamDescRecord* ipd = nullptr;
  DaeParameter* param = nullptr;
  if (!(stmt->flags & kStmtDataAtExecAwaited) || DescRecordCount(&stmt->ipd) == 0 ||
      !CurrentRecords(stmt, dae, &app, &ipd, &param))
    return Fail(stmt, kMsgFunctionSequence);
  if (stmt->flags & kStmtCursorOpen) return Fail(stmt, kMsgNotImplemented);
  const int16_t cType = CTypeOf(app, ipd);
  const int16_t sqlType = ipd->head.type;
  int64_t length = PieceLength(conn, cType, data, givenLength);
  const bool textual = cType == SQL_C_CHAR || cType == SQL_C_WCHAR || cType == SQL_C_BINARY;
  if (!textual && data == nullptr && length != SQL_DEFAULT_PARAM && length != SQL_NULL_DATA && length != 0)
    return Fail(stmt, kMsgNullPointer);
  if (textual && data != nullptr && length < 0 && length != SQL_NULL_DATA && length != SQL_DEFAULT_PARAM)
    return Fail(stmt, kMsgInvalidLength);
  if (textual && data == nullptr && length > 0) return Fail(stmt, kMsgNullPointer);
  if (!textual && data != nullptr && givenLength > 0 && givenLength < CTypeWidth(cType, 0)) {
    // A value of a fixed-size C type is read whole: a piece the application
    // says is shorter than its type would be read past its end.
    return Fail(stmt, kMsgInvalidLength);
  }

  bool first;
  if (param->state == kDaeHandedOut) {
    first = true;
  } else if (param->state == kDaeReceiving) {
    first = false;
  } else {
    return Fail(stmt, kMsgFunctionSequence);
  }
  if (stmt->kindFlags & kKindLongDataMode) {
    // Values of long columns go to the server as orphan texts.
    if (first && length < 0 && length != SQL_NULL_DATA) return Fail(stmt, kMsgNullPointer);
    if (!first && (length < 0 || param->received == -1)) return Fail(stmt, kMsgPieceAfterNull);
    const int rc = PutLongDataPiece(stmt, ipd, param, cType, data, length, first);
    if (rc != 0) return Fail(stmt, rc > 0 ? rc : 0);
    param->state = kDaeReceiving;
    return SQL_SUCCESS;
  }
  bool isDefault = false;
  if (first) {
    if (length == SQL_DEFAULT_PARAM) {
      if (!(stmt->kindFlags & kKindProcedureCall)) return Fail(stmt, kMsgInputDefaultNotAllowed);
      isDefault = true;
      param->received = SQL_DEFAULT_PARAM;
    } else {
      param->received = length == SQL_NULL_DATA ? -1 : 0;
    }
  } else if (length < 0 || param->received == -1 || param->received == SQL_DEFAULT_PARAM) {
    return Fail(stmt, kMsgPieceAfterNull);
  }

  const bool streamable = Streamable(cType, sqlType);
  // A piece may end inside a character (or a UTF-16 unit): that start is
  // kept and written with the next piece, once the character is whole.
  std::string joined;
  if (first) param->pending.clear();
  if (streamable && length >= 0 && !isDefault) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    int64_t total = length;
    if (!param->pending.empty()) {
      joined = param->pending;
      joined.append(static_cast<const char*>(data), size_t(length));
      bytes = reinterpret_cast<const uint8_t*>(joined.data());
      total = int64_t(joined.size());
    }
    const int64_t keep = PieceTail(conn, cType, sqlType, bytes, total);
    param->pending.assign(reinterpret_cast<const char*>(bytes) + (total - keep), size_t(keep));
    data = const_cast<uint8_t*>(bytes);
    length = total - keep;
  }
  if (length != SQL_NULL_DATA && !isDefault) {
    const int rc = CheckPieceLength(conn, cType, data, ipd->head.length, sqlType, &param->received, &length);
    if (rc != 0 && !(rc == kMsgPiecesNotAllowed && first)) return Fail(stmt, rc);
  }

  int result = 0;
  if (streamable || isDefault || length == SQL_NULL_DATA) {
    // The piece goes into the literal as it is; the opening of the literal
    // went with the first piece, its end comes with SQLParamData.
    if (first && IsBinarySql(sqlType) && length == 0) {
      // An empty first piece opens the literal only: the digits follow.
      if (stmt->kindFlags & kKindHeldComma) {
        stmt->kindFlags &= uint16_t(~kKindHeldComma);
        if (WriteRepeated(stmt, u",", 1) != 0) return Fail(stmt, 0);
      }
      stmt->closingCharacter = kBlank;
      if (WriteRepeated(stmt, u"0x", 1) != 0) return Fail(stmt, 0);
    } else {
      LiteralValue v{};
      v.sqlType = sqlType;
      v.columnSize = uint32_t(ipd->head.length);
      v.cType = cType;
      v.scale = app->head.scale;
      v.data = data;
      v.length = isDefault ? 0 : length;
      v.isDefault = isDefault;
      int warning = 0;
      const int rc = WriteLiteralValue(stmt, conn, nullptr, v, first ? 0 : 1, 0, StatementQueryTimeout(stmt), &warning);
      if (rc == -1) return Fail(stmt, 0);
      if (rc != 0) return Fail(stmt, rc);
      if (warning != 0) {
        PostDiagMessage(stmt, warning);
        result = SQL_SUCCESS_WITH_INFO;
      }
    }
  } else {
    // A value of another kind comes whole: its literal is written as the
    // bound value would be, from the piece.
    DescriptorHandle* apd = CurrentApd(stmt);
    void* savedData = app->dataPtr;
    SQLLEN* savedOctets = app->octetLengthPtr;
    SQLLEN* savedIndicator = app->indicatorPtr;
    SQLLEN* savedOffset = apd->bindOffsetPtr;
    const int32_t savedSet = stmt->currentSet;
    SQLLEN pieceLength = SQLLEN(length);
    app->dataPtr = data;
    app->octetLengthPtr = &pieceLength;
    app->indicatorPtr = nullptr;
    apd->bindOffsetPtr = nullptr;
    stmt->currentSet = 1;
    const int rc = WriteParameterLiteral(stmt, conn, StatementQueryTimeout(stmt), nullptr, 0, 1);
    app->dataPtr = savedData;
    app->octetLengthPtr = savedOctets;
    app->indicatorPtr = savedIndicator;
    apd->bindOffsetPtr = savedOffset;
    stmt->currentSet = savedSet;
    stmt->closingCharacter = kBlank;
    if (rc == -1 || rc == SQL_NEED_DATA) return Fail(stmt, 0);
    result = rc;
  }
  param->state = kDaeReceiving;
  return result;
}

// Client text in a code page with shift states reads each byte after the
// shifts before it, which a piece alone does not show: such a value is
// gathered here and goes on whole once it is complete (GatheredValueDone).
// 1 when the piece was gathered (or its error posted in *result), 0 when it
// goes on as it is.
int GatherPiece(StatementHandle* stmt, SQLPOINTER data, SQLLEN givenLength, int* result) {
  DataAtExecution* dae = DataAtExecutionOf(stmt, false);
  AppDescRecord* app = nullptr;
  ParamDescRecord* ipd = nullptr;
  DaeParameter* param = nullptr;
  if (!(stmt->flags & kStmtDataAtExecAwaited) || (stmt->flags & kStmtCursorOpen) ||
      !CurrentRecords(stmt, dae, &app, &ipd, &param))
    return 0;
  ConnectionHandle* conn = stmt->connection;
  const int16_t cType = CTypeOf(app, ipd);
  if (cType != SQL_C_CHAR || !IsCharacterSql(ipd->head.type) || !ConverterHasState(conn->clientConverter))
    return 0;
  const int64_t length = PieceLength(conn, cType, data, givenLength);
  if (param->state == kDaeHandedOut) {
    // NULL, DEFAULT and bad pieces take the usual way.
    if (length < 0 || (data == nullptr && length > 0)) return 0;
    param->gathered.clear();
    param->gathering = true;
  } else if (param->state != kDaeReceiving || !param->gathering) {
    return 0;
  } else if (length < 0) {
    *result = Fail(stmt, kMsgPieceAfterNull);
    return 1;
  } else if (data == nullptr && length > 0) {
    *result = Fail(stmt, kMsgNullPointer);
    return 1;
  }
  try {
    if (length > 0) param->gathered.append(static_cast<const char*>(data), size_t(length));
  } catch (...) {
    *result = Fail(stmt, kMsgOutOfMemory);
    return 1;
  }
  param->state = kDaeReceiving;
  *result = SQL_SUCCESS;
  return 1;
}

int PutData(StatementHandle* stmt, SQLPOINTER data, SQLLEN givenLength) {
  // A value of a positioned change goes into its sp_cursor call.
  if (PositionedValueAwaited(stmt)) return PositionedPutData(stmt, data, givenLength);
  int rc = 0;
  if (GatherPiece(stmt, data, givenLength, &rc)) return rc;
  return PutPiece(stmt, data, givenLength);
}

// A gathered value is complete: it goes on as one piece. The piece's
// result (-1 after a failure, which has ended the exchange).
int GatheredValueDone(StatementHandle* stmt, DaeParameter* param) {
  std::string value = std::move(param->gathered);
  param->gathered.clear();
  param->gathering = false;
  param->state = kDaeHandedOut;
  return PutPiece(stmt, value.data(), SQLLEN(value.size()));
}

// Ends the literal of a value whose last piece came: 0 or -1.
int CloseLiteral(StatementHandle* stmt, const ParamDescRecord* ipd, const DaeParameter& param) {
  ConnectionHandle* conn = stmt->connection;
  const int16_t sqlType = ipd->head.type;
  if (!IsTds7(conn) && param.received == 0 && IsBinarySql(sqlType)) stmt->closingCharacter = u'0';
  const bool pad = GetConnectionAttributeSlot(conn, kAttrAnsiNulls) == 1 && param.received >= 0;
  const int64_t missing = int64_t(ipd->head.length) - param.received;
  if (pad && missing > 0) {
    int rc = 0;
    if (sqlType == SQL_BINARY) rc = WriteRepeated(stmt, u"00", missing);
    else if (sqlType == SQL_CHAR) rc = WriteRepeated(stmt, u" ", missing);
    else if (sqlType == SQL_WCHAR) rc = WriteRepeated(stmt, u" ", missing / 2);
    if (rc != 0) return -1;
  }
  if (stmt->closingCharacter != kBlank && WriteUnits(stmt, &stmt->closingCharacter, 1) != 0) return -1;
  stmt->closingCharacter = kBlank;
  return 0;
}

int ParamData(StatementHandle* stmt, SQLPOINTER* value) {
  if ((stmt->flags & kStmtAsyncPending) == kStmtAsyncPending) {
    // An execution finished by the last value runs asynchronously.
    stmt->pendingFunction = kPendingExecDirect;
    return ExecuteStatementText(stmt, nullptr, SQL_NTS);
  }
  if (PositionedValueAwaited(stmt)) return PositionedParamData(stmt, value);
  DataAtExecution* dae = DataAtExecutionOf(stmt, false);
  AppDescRecord* app = nullptr;
  ParamDescRecord* ipd = nullptr;
  DaeParameter* param = nullptr;
  if (!(stmt->flags & kStmtDataAtExecAwaited) || !CurrentRecords(stmt, dae, &app, &ipd, &param))
    return Fail(stmt, kMsgFunctionSequence);
  if (stmt->flags & kStmtCursorOpen) return Fail(stmt, kMsgNotImplemented);

  for (;;) {
    if (param->state == kDaeDue) {
      // Hand the parameter out.
      if (IsTds7(stmt->connection)) stmt->parametersComplete = 0;
      int64_t length = 0;
      LocateBoundBuffer(CurrentApd(stmt), stmt->currentParameter, ipd->head.type, stmt->currentSet, nullptr,
                        nullptr, &length, 0);
      param->received = 0;
      param->expected = length <= SQL_LEN_DATA_AT_EXEC_OFFSET ? SQL_LEN_DATA_AT_EXEC_OFFSET - length
                                                              : kDaeLengthUnknown;
      param->state = kDaeHandedOut;
      if (value != nullptr) *value = app->dataPtr;
      return SQL_NEED_DATA;
    }
    if (param->state != kDaeReceiving) return Fail(stmt, kMsgFunctionSequence);
    if (param->gathering) {
      const int rc = GatheredValueDone(stmt, param);
      if (!SQL_SUCCEEDED(rc)) return rc;
    }
    // The value is complete.
    param->state = kDaeDue;
    if (stmt->kindFlags & kKindLongDataMode) {
      const int rc = CompleteLongDataValue(stmt, param);
      if (rc > SQL_NO_DATA) return Fail(stmt, rc);
      if (rc == -1 && (stmt->kindFlags & kKindLongDataMode)) return Fail(stmt, 0);
      if (rc != SQL_NEED_DATA) {
        DropDataAtExecution(stmt);
        stmt->pendingFunction = 0;
        return rc;
      }
      if (!CurrentRecords(stmt, dae, &app, &ipd, &param)) return Fail(stmt, kMsgFunctionSequence);
      continue;
    }
    // The last piece ended inside a character: the value cannot be sent.
    if (!param->pending.empty()) return Fail(stmt, kMsgValueEndsInsideCharacter);
    if (CloseLiteral(stmt, ipd, *param) != 0) return Fail(stmt, 0);
    const int rc = ResumeExecution(stmt);
    if (rc != SQL_NEED_DATA) return rc;
    dae = DataAtExecutionOf(stmt, false);
    if (!CurrentRecords(stmt, dae, &app, &ipd, &param)) return Fail(stmt, kMsgFunctionSequence);
  }
}

}  // namespace

int PutParamData(SQLHSTMT handle, SQLPOINTER data, SQLLEN length) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  StatementEntry entry(stmt);
  return PutData(stmt, data, length);
}

int ExchangeParamData(SQLHSTMT handle, SQLPOINTER* value) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  StatementEntry entry(stmt);
  return ParamData(stmt, value);
}
