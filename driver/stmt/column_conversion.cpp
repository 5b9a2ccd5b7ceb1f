// Column values the general way: the received value in the conversion
// engine's source form, converted into the application's type, and text or
// binary handed out whole from where the last piece ended.
#include "driver/stmt/column_read_internal.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>
#include <unordered_map>
#include <vector>

#include "driver/stmt/parameter_values.h"
#include "driver/stmt/server_cursors.h"
#include "driver/stmt/statement_execution.h"
#include "driver/tds/reply_tokens.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/convert/connection_conversion.h"
#include "driver/convert/conversion_engine.h"
#include "driver/convert/convert_datetime.h"
#include "driver/convert/decimal128.h"
#include "driver/stmt/descriptors.h"
#include "driver/core/codepage_convert.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/token_loop.h"
#include "driver/messages/message_numbers.h"
#include "driver/stmt/async_state.h"

using namespace column_read;

namespace {

bool IsInfoMessage(uint16_t m) {
  return m == kMsgTruncated || m == kMsgConvPaddingCut || m == kMsgConvFractionCut;
}

// Days since 1900-01-01 as a civil date.
void CivilFromDays(int64_t days, int16_t& year, uint16_t& month, uint16_t& day) {
  int64_t z = days + 693901;  // to days since 0000-03-01
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  year = int16_t(yoe + era * 400 + (m <= 2 ? 1 : 0));
  month = uint16_t(m);
  day = uint16_t(d);
}

int32_t ReadI32(const uint8_t* p) {
  return int32_t(uint32_t(p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24)));
}

void MoneyToNumeric(int64_t v, ConvNumeric& n) {
  std::memset(&n, 0, sizeof n);
  n.precision = 19;
  n.scale = 4;
  n.sign = v < 0 ? 0 : 1;
  uint64_t mag = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  for (int i = 0; i < 8; ++i) n.val[i] = uint8_t(mag >> (8 * i));
}

// The value in the form the conversion engine reads: its source code and
// bytes. False when the value does not fit its type (a damaged reply).
bool PrepareSource(const ConnectionHandle* conn, const ColumnInfo& c, ValueBytes v,
                   SQLSMALLINT cType, int16_t& type, std::vector<uint8_t>& out) {
  type = c.conversionType;
  switch (c.conversionType) {
    case kConvChar: {
      if (cType == SQL_C_BINARY) {
        type = kConvBinary;
        out.assign(v.begin(), v.end());
        return true;
      }
      // Server code-page text goes through UTF-16.
      type = kConvWChar;
      if (conn->serverConverter != nullptr && !v.empty()) {
        UErrorCode e = U_ZERO_ERROR;
        out.resize(v.size() * 4 + 4);
        int32_t n = ucnv_toUChars(conn->serverConverter, reinterpret_cast<UChar*>(out.data()),
                                  int32_t(out.size() / 2), reinterpret_cast<const char*>(v.data()),
                                  int32_t(v.size()), &e);
        if (U_FAILURE(e)) return false;
        MatchServerTableToUnicode(conn->serverConverter, reinterpret_cast<const char*>(v.data()), int64_t(v.size()),
                                  reinterpret_cast<UChar*>(out.data()), n);
        out.resize(size_t(n) * 2);
      } else {
        out.resize(v.size() * 2);
        for (size_t i = 0; i < v.size(); ++i) {
          out[2 * i] = v[i];
          out[2 * i + 1] = 0;
        }
      }
      return true;
    }
    case kConvWChar:
      if (v.size() % 2 != 0) return false;
      out.assign(v.begin(), v.end());
      return true;
    case kConvNumeric: {
      ConvNumeric n;
      if (c.tdsType == kTdsMoney || (c.tdsType == kTdsMoneyN && v.size() == 8)) {
        if (v.size() != 8) return false;
        const int64_t hi = ReadI32(v.data());
        const uint32_t lo = uint32_t(ReadI32(v.data() + 4));
        MoneyToNumeric(int64_t(uint64_t(hi) << 32 | lo), n);
      } else if (c.tdsType == kTdsMoney4 || c.tdsType == kTdsMoneyN) {
        if (v.size() != 4) return false;
        MoneyToNumeric(ReadI32(v.data()), n);
        n.precision = 10;
      } else {
        uint8_t packed[19];
        if (DecimalToNumeric(uint8_t(c.head.length), uint8_t(c.head.scale), v.data(), v.size(), packed) != 0)
          return false;
        std::memcpy(&n, packed, sizeof n);
      }
      out.resize(sizeof n);
      std::memcpy(out.data(), &n, sizeof n);
      return true;
    }
    case kConvTimestamp: {
      ConvTimestamp ts{};
      int64_t days = 0;
      int64_t ms = 0;
      if (v.size() == 8) {
        days = ReadI32(v.data());
        const uint32_t ticks = uint32_t(ReadI32(v.data() + 4));
        if (ticks > 25919999u) return false;
        ms = (int64_t(ticks) * 10 + 1) / 3;
      } else if (v.size() == 4) {
        days = v[0] | (v[1] << 8);
        const int minutes = v[2] | (v[3] << 8);
        if (minutes >= 1440) return false;
        ms = int64_t(minutes) * 60000;
      } else {
        return false;
      }
      CivilFromDays(days, ts.year, ts.month, ts.day);
      ts.hour = uint16_t(ms / 3600000);
      ts.minute = uint16_t(ms / 60000 % 60);
      ts.second = uint16_t(ms / 1000 % 60);
      ts.fraction = uint32_t(ms % 1000) * 1000000u;
      out.resize(sizeof ts);
      std::memcpy(out.data(), &ts, sizeof ts);
      return true;
    }
    case kConvReal:
      if (v.size() != 4) return false;
      out.assign(v.begin(), v.end());
      return true;
    case kConvDouble:
      if (v.size() == 4) {  // a 4-byte FLTN value declared as float
        float f;
        std::memcpy(&f, v.data(), 4);
        double d = f;
        out.resize(8);
        std::memcpy(out.data(), &d, 8);
        return true;
      }
      if (v.size() != 8) return false;
      out.assign(v.begin(), v.end());
      return true;
    case kConvGuid:
      if (v.size() != 16) return false;
      out.assign(v.begin(), v.end());
      return true;
    case kConvUTinyInt:
    case kConvBit:
      if (v.size() != 1) return false;
      out.assign(v.begin(), v.end());
      return true;
    case kConvSShort:
      if (v.size() != 2) return false;
      out.assign(v.begin(), v.end());
      return true;
    case kConvSLong:
      if (v.size() != 4) return false;
      out.assign(v.begin(), v.end());
      return true;
    case kConvSBigInt:
      if (v.size() != 8) return false;
      out.assign(v.begin(), v.end());
      return true;
    default:
      out.assign(v.begin(), v.end());
      return true;
  }
}

}  // namespace

namespace column_read {

// Bytes of the terminator the application's buffer gets for a text target.
int TerminatorBytes(int wideMode, SQLSMALLINT cType) {
  if (cType == SQL_C_CHAR) return 1;
  if (cType == SQL_C_WCHAR) return wideMode == 1 ? 2 : 1;
  return 0;
}

// UTF-16 text in the application's form: the client code page for
// SQL_C_CHAR, UTF-16 or UTF-8 (by the wide-character mode) for SQL_C_WCHAR,
// the UTF-16 bytes themselves for SQL_C_BINARY. False when a character has
// no mapping in the client code page.
bool TextToApplication(const ConnectionHandle* conn, int wideMode, const std::vector<uint8_t>& utf16,
                       SQLSMALLINT cType, std::vector<uint8_t>& out) {
  const size_t units = utf16.size() / 2;
  // The bytes come from a vector of their own, so they are aligned for UTF-16.
  const char16_t* text = reinterpret_cast<const char16_t*>(utf16.data());
  out.clear();
  if (cType == SQL_C_BINARY || (cType == SQL_C_WCHAR && wideMode == 1)) {
    out = utf16;
    return true;
  }
  UConverter* cnv = cType == SQL_C_WCHAR ? conn->utf8Converter : conn->clientConverter;
  if (cnv == nullptr && cType == SQL_C_WCHAR) {
    for (size_t i = 0; i < units; ++i) {
      uint32_t c = text[i];
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
        c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(text[++i]) - 0xDC00);
      if (c < 0x80) {
        out.push_back(uint8_t(c));
      } else if (c < 0x800) {
        out.push_back(uint8_t(0xC0 | (c >> 6)));
        out.push_back(uint8_t(0x80 | (c & 0x3F)));
      } else if (c < 0x10000) {
        out.push_back(uint8_t(0xE0 | (c >> 12)));
        out.push_back(uint8_t(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(uint8_t(0x80 | (c & 0x3F)));
      } else {
        out.push_back(uint8_t(0xF0 | (c >> 18)));
        out.push_back(uint8_t(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(uint8_t(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(uint8_t(0x80 | (c & 0x3F)));
      }
    }
    return true;
  }
  if (cnv == nullptr) {
    // The default client code page, ISO-8859-1.
    for (size_t i = 0; i < units; ++i) out.push_back(text[i] < 256 ? uint8_t(text[i]) : uint8_t('?'));
    return true;
  }
  if (cType == SQL_C_WCHAR) {
    // Well-formed text needs no converter; ICU takes anything else.
    out.resize(units * 3);
    const long n = kvUTF16ToUTF8Whole(reinterpret_cast<char*>(out.data()), out.size(),
                                      reinterpret_cast<const uint16_t*>(text), units);
    if (n >= 0) {
      out.resize(size_t(n));
      return true;
    }
  }
  UErrorCode e = U_ZERO_ERROR;
  out.resize(units * 4 + 4);
  const int32_t n = ucnv_fromUChars(cnv, reinterpret_cast<char*>(out.data()), int32_t(out.size()),
                                    reinterpret_cast<const UChar*>(text), int32_t(units), &e);
  if (U_FAILURE(e) && e != U_STRING_NOT_TERMINATED_WARNING) return false;
  MatchServerTableFromUnicode(cnv, reinterpret_cast<const UChar*>(text), int64_t(units),
                              reinterpret_cast<char*>(out.data()), n);
  out.resize(size_t(n));
  return true;
}

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Hands out a text or binary value in its application form (full bytes at
// bytes) from where the last piece ended.
int HandOut(StatementHandle* stmt, CurrentRow& row, int column, SQLSMALLINT cType, int wideMode,
            const uint8_t* bytes, int32_t full, SQLPOINTER target, SQLLEN bufferLength, SQLLEN* lengthPtr,
            SQLLEN* indicatorPtr, bool piecewise, int32_t rowNumber) {
  const int term = TerminatorBytes(wideMode, cType);
  const int64_t offset = piecewise ? row.taken[size_t(column)] : 0;
  const int64_t remaining = std::max<int64_t>(0, int64_t(full) - offset);
  if (bufferLength < 0) {
    PostDiagMessage(stmt, 20165);
    return SQL_ERROR;
  }
  int64_t room = bufferLength - term;
  if (room < 0) room = 0;
  int64_t n = std::min(remaining, room);
  // Never split a character: UTF-16 units stay whole, UTF-8 sequences too.
  if (n < remaining) {
    if (cType == SQL_C_WCHAR && wideMode == 1) n &= ~int64_t(1);
    if (cType == SQL_C_WCHAR && wideMode != 1)
      while (n > 0 && (bytes[size_t(offset + n)] & 0xC0) == 0x80) --n;
  }
  if (target != nullptr && bufferLength > 0) {
    auto* dst = static_cast<uint8_t*>(target);
    if (n > 0) std::memcpy(dst, bytes + offset, size_t(n));
    for (int i = 0; i < term && n + i < bufferLength; ++i) dst[n + i] = 0;
  }
  if (lengthPtr != nullptr) StoreLength(lengthPtr, SQLLEN(remaining));
  if (indicatorPtr != nullptr && indicatorPtr != lengthPtr) StoreLength(indicatorPtr, 0);
  if (n < remaining) {
    if (piecewise) row.taken[size_t(column)] = offset + n;
    PostDiagMessageAt(stmt, kMsgTruncated, rowNumber, column + 1);
    return SQL_SUCCESS_WITH_INFO;
  }
  row.done[size_t(column)] = 1;
  row.taken[size_t(column)] = full;
  return SQL_SUCCESS;
}

}  // namespace column_read

namespace {

// An interval target: the value is converted into a work record behind
// which the wanted precisions stand (the descriptor record's, else a leading
// precision of 2 and a seconds precision of 6), then written to the
// application in the layout of SQL_INTERVAL_STRUCT.
int ConvertToInterval(StatementHandle* stmt, CurrentRow& row, int column, SQLSMALLINT cType,
                      ConversionContext* ctx, const std::vector<uint8_t>& source, int16_t sourceType,
                      SQLPOINTER target, SQLLEN* lengthPtr, SQLLEN* indicatorPtr, int32_t rowNumber,
                      const DescRecordHead* ardRecord) {
  const int16_t leading = ardRecord != nullptr ? int16_t(ardRecord->length) : int16_t(2);
  const int16_t seconds = ardRecord != nullptr ? ardRecord->scale : int16_t(6);
  const uint16_t m = ConvertToIntervalStruct(ctx, source.data(), sourceType, int32_t(source.size()), target, cType,
                                             leading, seconds);
  if (m != 0) {
    PostDiagMessageAt(stmt, m, rowNumber, column + 1);
    if (!IsInfoMessage(m)) return SQL_ERROR;
  }
  if (lengthPtr != nullptr) StoreLength(lengthPtr, SQLLEN(sizeof(SQL_INTERVAL_STRUCT)));
  if (indicatorPtr != nullptr && indicatorPtr != lengthPtr) StoreLength(indicatorPtr, 0);
  row.done[size_t(column)] = 1;
  return m != 0 ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

}  // namespace

namespace column_read {

// The general way: the value in the conversion engine's source form, then
// converted into the application's type.
int ConvertValue(StatementHandle* stmt, CurrentRow& row, int column, SQLSMALLINT cType, int wideMode,
                 SQLPOINTER target, SQLLEN bufferLength, SQLLEN* lengthPtr, SQLLEN* indicatorPtr,
                 bool piecewise, int32_t rowNumber, const DescRecordHead* ardRecord) {
  ConnectionHandle* conn = stmt->connection;
  const ColumnInfo& c = row.columns[size_t(column)];
  // The direct reads take allowed pairs only; every other pair is checked here.
  if (const uint16_t m = CheckTypeConversion(c.tdsType, cType)) {
    PostDiagMessageAt(stmt, m, rowNumber, column + 1);
    return SQL_ERROR;
  }
  Scratch& scratch = ThreadScratch();
  int16_t sourceType = 0;
  std::vector<uint8_t>& source = scratch.source;
  if (!PrepareSource(conn, c, *row.values[size_t(column)], cType, sourceType, source)) {
    PostDiagMessageAt(stmt, 20147, rowNumber, column + 1);
    return SQL_ERROR;
  }
  ConversionContext ctx = ConnectionConversionContext(conn);
  auto report = [&](uint16_t m) {
    if (m == 0) return SQL_SUCCESS;
    PostDiagMessageAt(stmt, m == 0xFFFF ? kMsgOutOfMemory : m, rowNumber, column + 1);
    return IsInfoMessage(m) ? SQL_SUCCESS_WITH_INFO : SQL_ERROR;
  };
  const bool variable = cType == SQL_C_CHAR || cType == SQL_C_WCHAR || cType == SQL_C_BINARY;
  if (IsIntervalCode(cType)) {
    return ConvertToInterval(stmt, row, column, cType, &ctx, source, sourceType, target, lengthPtr, indicatorPtr,
                             rowNumber, ardRecord);
  }
  if (cType == SQL_C_NUMERIC && target != nullptr) {
    // The wanted precision and scale: the descriptor record's, else (38, 0).
    auto* n = static_cast<uint8_t*>(target);
    n[0] = uint8_t(ardRecord != nullptr ? ardRecord->length : 38);
    n[1] = uint8_t(ardRecord != nullptr ? ardRecord->scale : 0);
  }
  if (!variable) {
    int32_t out = 0;
    const uint16_t m = ConvertToApplication(&ctx, source.data(), sourceType, int32_t(source.size()), target,
                                            cType, int32_t(std::min<SQLLEN>(bufferLength, INT32_MAX)), &out);
    const int rc = report(m);
    if (rc != SQL_ERROR) {
      if (lengthPtr != nullptr) StoreLength(lengthPtr, out);
      if (indicatorPtr != nullptr && indicatorPtr != lengthPtr) StoreLength(indicatorPtr, 0);
      row.done[size_t(column)] = 1;
    }
    scratch.Trim();
    return rc;
  }
  // Text and binary targets: the whole value is converted once, then handed
  // out from where the last piece ended.
  const int term = TerminatorBytes(wideMode, cType);
  std::vector<uint8_t>& converted = scratch.converted;
  int32_t full = 0;
  if (sourceType == kConvWChar) {
    if (!TextToApplication(conn, wideMode, source, cType, converted)) {
      PostDiagMessageAt(stmt, kMsgConvCodePageUnmappable, rowNumber, column + 1);
      return SQL_ERROR;
    }
    full = int32_t(converted.size());
    converted.resize(converted.size() + size_t(term) + 2);
  } else {
    // Room for the longest form: four bytes per source byte covers hex text
    // of binary data in UTF-16 and any character in the client code page.
    converted.resize(source.size() * 4 + 64);
    const uint16_t m = ConvertToApplication(&ctx, source.data(), sourceType, int32_t(source.size()),
                                            converted.data(), cType, int32_t(converted.size()), &full);
    if (m != 0) return report(m);
    // A value of fixed size (a number, a date, a GUID) is never cut at the
    // end of the buffer: one whose needed part does not fit is out of range
    // and nothing is written. A call that only asks for the length (no
    // buffer) still gets it.
    const bool fixedSource = sourceType != kConvChar && sourceType != kConvBinary;
    const bool firstPiece = !piecewise || row.taken[size_t(column)] == 0;
    if (fixedSource && firstPiece && target != nullptr && bufferLength > 0 && full + term > bufferLength) {
      uint16_t fits = 0;
      if (cType == SQL_C_BINARY) {
        fits = kMsgConvOutOfRange;
      } else {
        // The converter, given the real buffer, says whether the digits that
        // must stay (the whole part of a number, a date's fields) fit.
        std::vector<uint8_t> trial(size_t(std::min<SQLLEN>(bufferLength, INT32_MAX)) + 8);
        int32_t n = 0;
        fits = ConvertToApplication(&ctx, source.data(), sourceType, int32_t(source.size()), trial.data(), cType,
                                    int32_t(std::min<SQLLEN>(bufferLength, INT32_MAX)), &n);
      }
      if (fits == kMsgConvOutOfRange) {
        scratch.Trim();
        return report(fits);
      }
    }
  }
  if (full < 0 || size_t(full) > converted.size()) full = int32_t(converted.size());
  const int rc = HandOut(stmt, row, column, cType, wideMode, converted.data(), full, target, bufferLength,
                         lengthPtr, indicatorPtr, piecewise, rowNumber);
  const ValueBytes& value = *row.values[size_t(column)];
  if (piecewise && !row.done[size_t(column)] && rc == SQL_SUCCESS_WITH_INFO && value.size() > kLongValue) {
    // The later pieces come from this conversion, not from converting again.
    PieceCursor& pc = row.pieces;
    pc.converted.swap(converted);
    ArmCursor(pc, column, value, cType, wideMode);
    pc.kind = kPieceCopy;
    pc.source = pc.converted.data();
    pc.full = full;
    pc.taken = row.taken[size_t(column)];
    pc.sourcePos = size_t(pc.taken);
  }
  scratch.Trim();
  return rc;
}

}  // namespace column_read

int16_t ColumnDefaultCType(const ConnectionHandle* conn, const ColumnInfo& c) {
  // The C type that belongs to the SQL type the column is described as, so
  // that SQL_C_DEFAULT never hands out another type than SQLDescribeCol
  // names: a bigint sent as NUMERIC(19,0) is a NUMERIC and comes as text.
  const int16_t type = c.head.type;
  switch (type) {
    case SQL_GUID: return SQL_C_GUID;
    case SQL_TYPE_DATE: case SQL_DATE: return SQL_C_DATE;
    case SQL_TYPE_TIME: case SQL_TIME: return conn->fetchTimeWithFractionAsTime != 0 ? SQL_C_TIME : SQL_C_TIMESTAMP;
    case SQL_TYPE_TIMESTAMP: return SQL_C_TIMESTAMP;
    default: break;
  }
  if ((type == SQL_WLONGVARCHAR || type == SQL_WVARCHAR || type == SQL_WCHAR) &&
      (conn->applicationIsAnsi != 0 || conn->enableSqlWchar == 0))
    return SQL_C_CHAR;
  const int16_t d = DefaultCTypeOfSqlType(type);
  // A SQL type outside the table is read as text.
  return d != 0 ? d : int16_t(SQL_C_CHAR);
}

namespace {

bool IsBinaryTds(uint8_t t) {
  return t == kTdsImage || t == kTdsVarBinary || t == kTdsBinary || t == kTdsBigVarBinary || t == kTdsBigBinary;
}
bool IsDateTimeTds(uint8_t t) { return t == kTdsDateTim4 || t == kTdsDateTime || t == kTdsDateTimN; }
bool IsTextTds(uint8_t t) {
  return t == kTdsText || t == kTdsVarChar || t == kTdsChar || t == kTdsNText || t == kTdsBigVarChar ||
         t == kTdsBigChar || t == kTdsNVarChar || t == kTdsNChar;
}
bool IsExactNumberTds(uint8_t t) {
  return t == kTdsIntN || t == kTdsInt1 || t == kTdsInt2 || t == kTdsInt4 || t == kTdsInt8 || t == kTdsMoney ||
         t == kTdsMoneyN || t == kTdsMoney4 || t == kTdsDecimalN || t == kTdsNumericN;
}

}  // namespace

uint16_t CheckTypeConversion(uint8_t tdsType, int cType) {
  switch (cType) {
    case SQL_C_CHAR: case SQL_C_WCHAR: case SQL_C_BINARY: case SQL_C_DEFAULT:
      return 0;
    case SQL_C_NUMERIC: case SQL_C_LONG: case SQL_C_SHORT: case SQL_C_FLOAT: case SQL_C_DOUBLE:
    case SQL_C_SLONG: case SQL_C_ULONG: case SQL_C_SSHORT: case SQL_C_USHORT: case SQL_C_STINYINT:
    case SQL_C_UTINYINT: case SQL_C_SBIGINT: case SQL_C_UBIGINT: case SQL_C_BIT: case SQL_C_TINYINT:
    case SQL_BIGINT:
      return IsBinaryTds(tdsType) || IsDateTimeTds(tdsType) ? kMsgConvNotSupported : 0;
    case SQL_C_DATE: case SQL_C_TIME: case SQL_C_TIMESTAMP:
      return IsTextTds(tdsType) || IsDateTimeTds(tdsType) ? 0 : kMsgConvNotSupported;
    case SQL_C_GUID:
      return IsTextTds(tdsType) || tdsType == kTdsGuid ? 0 : kMsgConvNotSupported;
    default:
      break;
  }
  // Interval codes: 13..18 hold one field, 19..25 several.
  if (cType >= 13 && cType <= 18)
    return IsTextTds(tdsType) || IsExactNumberTds(tdsType) ? 0 : kMsgConvNotSupported;
  if (cType >= 19 && cType <= 25) return IsTextTds(tdsType) ? 0 : kMsgConvNotSupported;
  return kMsgNotSupportedByServer;
}
