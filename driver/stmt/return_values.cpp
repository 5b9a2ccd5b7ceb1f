/*
 * Takes single return tokens of a procedure call and converts their values into the buffers the
 * application bound for its parameters. An output value is parsed, matched to a parameter record
 * by position or name, located through the application descriptor and the current parameter set,
 * and then converted by the path that suits its source and target types. The search starts at the
 * statement's currentParameter and moves it forward, so tokens must be handed over in the order
 * they arrive. A return status takes a shorter path to the one marker recorded for it and leaves
 * currentParameter alone.
 */
#include "driver/stmt/return_values.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <string>
#include <cstdlib>
#include <cstring>

#include "driver/core/diagnostics.h"
#include "driver/convert/c_type_width.h"
#include "driver/core/handles.h"
#include "driver/convert/conversion_engine.h"
#include "driver/stmt/descriptors.h"
#include "driver/convert/connection_conversion.h"
#include "driver/stmt/binding.h"
#include "driver/tds/column_metadata.h"
#include "driver/tds/connection_env_change.h"
#include "driver/stmt/parameter_values.h"
#include "driver/tds/reply_tokens.h"
#include "driver/stmt/statement.h"
#include "driver/core/text_format.h"

namespace {

ConversionContext ContextOf(const ConnectionHandle* conn) {
  ConversionContext ctx = ConnectionConversionContext(conn);
  ctx.clientConverter = conn->clientConverter;
  ctx.utf8Converter = conn->utf8Converter;
  return ctx;
}

// A descriptor made current on the statement takes precedence over the statement's own.
DescriptorHandle* Apd(StatementHandle* stmt) {
  return stmt->currentApd != nullptr ? stmt->currentApd : &stmt->apd;
}

bool IsOutput(const ParamDescRecord* ipd) {
  return ipd->paramType == SQL_PARAM_OUTPUT || ipd->paramType == SQL_PARAM_INPUT_OUTPUT;
}

int32_t NameLength(const SQLWCHAR* s) {
  // The scan gives up at kParamNameUnits + 1, so a name without a terminator yields a length above
  // the limit and the loop still ends.
  int32_t n = 0;
  while (n <= kParamNameUnits && s[n] != 0) ++n;
  return n;
}

// Types whose conversion type follows the value's own length. MONEYN and
// DATETIMN keep the server forms the decoder chose: those conversions read
// 4- and 8-byte values by their length, and the generic table would take
// the raw bytes for a timestamp or numeric structure.
bool LengthSelectsType(uint8_t t) { return t == kTdsIntN || t == kTdsFltN; }

}  // namespace

int HandleReturnValue(StatementHandle* statement, const uint8_t* data, int32_t length) {
  ConnectionHandle* conn = statement->connection;
  ReturnValue rv;
  if (data == nullptr || length < 0) return -2;
  if (ParseReturnValue(MakeTokenDecodeContext(conn), data, static_cast<size_t>(length), rv) != 0) return -2;
  // A token without this status bit is passed over before any parameter is searched, so
  // currentParameter stays where it was.
  if (!(rv.status & 0x01)) return 0;

  DescriptorHandle* apd = Apd(statement);
  // A parameter can be filled only if both descriptors have its record and the statement text has
  // its marker, hence the smallest of the three counts.
  const int limit = std::min({DescRecordCount(&statement->ipd), DescRecordCount(apd),
                              static_cast<int>(statement->markerCount)});
  int n = statement->currentParameter > 0 ? statement->currentParameter : 1;
  const int32_t tokenNameLength = static_cast<int32_t>(rv.name.size());
  // The token's name unit by unit as SQLWCHAR, not read through another type.
  const std::basic_string<SQLWCHAR> tokenName(rv.name.begin(), rv.name.end());
  ParamDescRecord* ipd = nullptr;
  // With outputs at 2 and 3 and unnamed tokens, the first token skips input 1 and fills 2, leaving
  // currentParameter at 3; the second starts there and fills 3. The search does not turn back, so
  // a parameter passed over on the way to a named match is out of reach of later tokens.
  for (; n <= limit; ++n) {
    if (n == statement->returnStatusMarker) continue;
    ParamDescRecord* candidate = ParamRecordAt(&statement->ipd, n);
    if (candidate == nullptr || !IsOutput(candidate)) continue;
    const int32_t ownLength = NameLength(candidate->name);
    // Unnamed parameters are filled in order; named ones by name.
    if (tokenNameLength == 0 || ownLength == 0 ||
        (ownLength == tokenNameLength &&
         CompareWideNoCaseN(candidate->name, tokenName.c_str(), ownLength) == 0)) {
      ipd = candidate;
      break;
    }
  }
  if (ipd == nullptr) return 0;
  // Moved before delivery, so a null, an unbound buffer or a failed conversion also uses up the
  // parameter and the next token does not land on it.
  statement->currentParameter = static_cast<uint16_t>(n + 1);
  AppDescRecord* app = AppRecordAt(apd, n);
  const int32_t row = statement->currentSet > 0 ? statement->currentSet : 1;

  SQLLEN* lengthPtr = nullptr;
  SQLLEN* indicatorPtr = nullptr;
  void* target = LocateBoundBuffer(apd, n, ipd->head.type, row, &lengthPtr, &indicatorPtr, nullptr, 0);
  if (rv.isNull) {
    // Null can be reported only through an indicator; without one the call fails rather than leave
    // the old buffer content looking like a value.
    if (indicatorPtr == nullptr) {
      PostDiagMessageAt(statement, kMsgNeedIndicator, row, n);
      return -1;
    }
    *indicatorPtr = SQL_NULL_DATA;
    return 0;
  }
  if (target == nullptr) return 0;

  int16_t cType = app->head.type == kTypeDefault ? static_cast<int16_t>(DefaultCTypeForSqlType(ipd->head.type)) : app->head.type;
  // An octet length of zero or less falls back on the fixed width of the C type.
  const int64_t capacity = app->head.octetLength > 0 ? app->head.octetLength : CTypeWidth(cType, 0);
  const uint8_t tds = rv.type.tdsType;
  int16_t sourceType = LengthSelectsType(tds) ? ConversionTypeOfTdsType(tds, static_cast<int64_t>(rv.valueLength))
                                              : rv.type.conversionType;
  const uint8_t* source = rv.value;
  int32_t sourceLength = static_cast<int32_t>(rv.valueLength);
  uint8_t numeric[19];
  // Decimal values are first unpacked into the 19-byte numeric layout: precision, scale, sign and
  // a 16-byte mantissa. The source pointer, length and type must change together from here on.
  if (tds == kTdsDecimalN || tds == kTdsNumericN) {
    if (DecimalToNumeric(static_cast<uint8_t>(rv.type.head.length), static_cast<uint8_t>(rv.type.head.scale), rv.value,
                         rv.valueLength, numeric) != 0)
      return -2;
    source = numeric;
    sourceLength = 19;
    sourceType = kConvNumeric;
  }

  uint16_t message = 0;
  int64_t produced = 0;
  if ((sourceType == kConvChar || sourceType == kConvWChar) && (cType == SQL_C_CHAR || cType == SQL_C_WCHAR)) {
    produced = sourceLength;
    const int rc = ConvertServerText(conn, statement, source, target, &produced, capacity, rv.type.head.type, cType,
                                     1, 0);
    // A value is delivered whole or cut once: nothing is carried over.
    free(statement->carriedText);
    statement->carriedText = nullptr;
    statement->carriedOffset = statement->carriedRemaining = 0;
    if (rc < 0) return -1;
    if (rc == 1) message = kMsgTruncated;
  } else if (cType == SQL_C_BINARY && sourceType != kConvNumeric) {
    // Copies what fits but reports the full length: 10 bytes into a 4-byte buffer copy 4, set the
    // length to 10 and end as a truncation warning.
    const int64_t n2 = sourceLength < capacity ? sourceLength : capacity;
    if (n2 > 0) std::memcpy(target, source, static_cast<size_t>(n2));
    produced = sourceLength;
    if (n2 < sourceLength) message = kMsgTruncated;
  } else if (IsIntervalCode(cType)) {
    // The record's precisions, as a fetch into an interval uses the ARD's.
    ConversionContext ctx = ContextOf(conn);
    message = ConvertToIntervalStruct(&ctx, source, sourceType, sourceLength, target, cType,
                                      static_cast<int16_t>(app->head.length), app->head.scale);
    produced = static_cast<int64_t>(sizeof(SQL_INTERVAL_STRUCT));
  } else {
    if (cType == SQL_C_NUMERIC) {
      // The application's precision and scale shape the structure.
      static_cast<uint8_t*>(target)[0] = static_cast<uint8_t>(app->head.length > 0 ? app->head.length : 38);
      static_cast<int8_t*>(target)[1] = static_cast<int8_t>(app->head.scale);
    }
    ConversionContext ctx = ContextOf(conn);
    int32_t out = 0;
    message = ConvertToApplication(&ctx, source, sourceType, sourceLength, target, cType,
                                   static_cast<int32_t>(capacity > INT32_MAX ? INT32_MAX : capacity), &out);
    if (message == 0xFFFF) return -1;
    produced = out;
  }
  int result = 0;
  // A cut of mere padding counts as full success. A lost fraction or a truncation is posted and
  // gives 1; any other message gives -1 and leaves the length and indicator unwritten.
  if (message != 0 && message != kMsgConvPaddingCut) {
    PostDiagMessageAt(statement, message, row, n);
    if (message != kMsgConvFractionCut && message != kMsgTruncated) return -1;
    result = 1;
  }
  if (lengthPtr != nullptr) *lengthPtr = static_cast<SQLLEN>(produced);
  // Length and indicator are often the same variable; writing 0 then would wipe out the length
  // just stored.
  if (indicatorPtr != nullptr && indicatorPtr != lengthPtr) *indicatorPtr = 0;
  return result;
}

int HandleReturnStatus(StatementHandle* statement, const uint8_t* data, int32_t length) {
  int32_t status = 0;
  if (data == nullptr || length < 0 || ParseReturnStatus(data, static_cast<size_t>(length), status) != 0) return -2;
  const int marker = statement->returnStatusMarker;
  // Zero means the statement has no return-value marker, so the status is parsed and dropped.
  if (marker == 0) return 0;
  DescriptorHandle* apd = Apd(statement);
  if (DescRecordCount(&statement->ipd) < marker || DescRecordCount(apd) < marker) return 0;
  AppDescRecord* app = AppRecordAt(apd, marker);
  ParamDescRecord* ipd = ParamRecordAt(&statement->ipd, marker);
  const int32_t row = statement->currentSet > 0 ? statement->currentSet : 1;
  SQLLEN* lengthPtr = nullptr;
  SQLLEN* indicatorPtr = nullptr;
  void* target = LocateBoundBuffer(apd, marker, ipd->head.type, row, &lengthPtr, &indicatorPtr, nullptr, 0);
  // Cleared before the length is stored at the end, so when both pointers are the same the length
  // is what remains.
  if (indicatorPtr != nullptr) *indicatorPtr = 0;
  if (target == nullptr) return 0;
  const int16_t cType =
      app->head.type == kTypeDefault ? static_cast<int16_t>(DefaultCTypeForSqlType(ipd->head.type)) : app->head.type;
  const int64_t capacity = app->head.octetLength > 0 ? app->head.octetLength : CTypeWidth(cType, 0);
  ConversionContext ctx = ContextOf(statement->connection);
  int32_t out = 0;
  const uint16_t message = ConvertToApplication(&ctx, &status, kConvSLong, 4, target, cType,
                                                static_cast<int32_t>(capacity > INT32_MAX ? INT32_MAX : capacity), &out);
  if (message == 0xFFFF) return -1;
  // Stricter than for output values: apart from cut padding, every message is a failure here,
  // truncation included.
  if (message != 0 && message != kMsgConvPaddingCut) {
    PostDiagMessageAt(statement, message, row, marker);
    return -1;
  }
  if (lengthPtr != nullptr) *lengthPtr = out;
  return 0;
}
