/*
 * Turns a column value of the current row, held as server bytes, into the C type the application
 * asked for. DrvGetData checks the handle, cursor state, column and type, then has ReadColumnValue
 * do the work. That function first brings the bytes into a source form through PrepareSource;
 * UTF-16 text then goes through TextToApplication for text and binary targets, everything else
 * through ConvertToApplication. The row's taken and done entries carry the progress of a column
 * from one piecewise call to the next, so a long value can be fetched in parts until SQL_NO_DATA.
 */
#include "driver/sql/column_data.h"

#include <unicode/ucnv.h>

#include <cstring>
#include <vector>

#include "driver/api/diagnostics.h"
#include "driver/api/handles.h"
#include "driver/sql/conversion_engine.h"
#include "driver/sql/descriptors.h"
#include "driver/tds/reply_tokens.h"
#include "driver/tds/statement.h"
#include "driver/tds/token_loop.h"

namespace {

constexpr int kMsgCursorState = 20130;
constexpr int kMsgNeedIndicator = 20123;
constexpr int kMsgBadColumn = 20158;

// Only mode 1 means UTF-16 for wide characters; any other setting becomes 2, which the code below
// treats as UTF-8. The charset name belongs to the ICU converter, so the context must not outlive
// the connection's converter.
ConversionContext ContextOf(const ConnectionHandle* conn) {
  ConversionContext ctx;
  UErrorCode err = U_ZERO_ERROR;
  if (conn->clientConverter != nullptr) ctx.clientCharset = ucnv_getName(conn->clientConverter, &err);
  if (U_FAILURE(err)) ctx.clientCharset = nullptr;
  ctx.wideCharMode = conn->applicationWideCharMode == 1 ? 1 : 2;
  ctx.reportCodePageConversionErrors = conn->reportConversionErrors;
  return ctx;
}

// These messages leave a usable value and give SQL_SUCCESS_WITH_INFO; any other nonzero message
// makes the read fail.
bool IsInfoMessage(uint16_t m) {
  return m == kMsgConvTruncated || m == kMsgConvPaddingCut || m == kMsgConvFractionCut;
}

// Days since 1900-01-01 as a civil date.
void CivilFromDays(int64_t days, int16_t& year, uint16_t& month, uint16_t& day) {
  // Years are counted from 1 March so that the leap day falls at the end of a year, and 146097 is
  // the number of days in 400 years. Day 0 gives z = 693901, era 4, doe 109513, yoe 299, doy 306
  // and mp 10, which comes out as 1900-01-01.
  int64_t z = days + 693901;  // to days since 0000-03-01
  // Division in C++ truncates towards zero, so a negative z is shifted first to make the era round
  // down and keep doe within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, hence the added 1.
  year = int16_t(yoe + era * 400 + (m <= 2 ? 1 : 0));
  month = uint16_t(m);
  day = uint16_t(d);
}

// Assembles the bytes in little-endian order whatever the host's own order or the alignment of p.
int32_t ReadI32(const uint8_t* p) {
  return int32_t(uint32_t(p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24)));
}

// Money is an integer count of ten-thousandths: 1.5 arrives as 15000 (0x3A98), giving val[0] =
// 0x98 and val[1] = 0x3A with scale 4. The sign is 1 for positive and 0 for negative.
void MoneyToNumeric(int64_t v, ConvNumeric& n) {
  std::memset(&n, 0, sizeof n);
  n.precision = 19;
  n.scale = 4;
  n.sign = v < 0 ? 0 : 1;
  // Negating in unsigned arithmetic keeps the lowest int64_t value defined, where -v would
  // overflow.
  uint64_t mag = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  for (int i = 0; i < 8; ++i) n.val[i] = uint8_t(mag >> (8 * i));
}

// The value in the form the conversion engine reads: its source code and
// bytes. False when the value does not fit its type (a damaged reply).
bool PrepareSource(const ConnectionHandle* conn, const ColumnInfo& c, const std::vector<uint8_t>& v,
                   SQLSMALLINT cType, int16_t& type, std::vector<uint8_t>& out) {
  type = c.conversionType;
  switch (c.conversionType) {
    case kConvChar: {
      // A binary target gets the server's bytes as they are, so the source is relabelled as binary
      // and no code page is applied.
      if (cType == SQL_C_BINARY) {
        type = kConvBinary;
        out = v;
        return true;
      }
      // Server code-page text goes through UTF-16.
      std::u16string u;
      if (conn->serverConverter != nullptr && !v.empty()) {
        UErrorCode e = U_ZERO_ERROR;
        u.resize(v.size() * 2 + 2);
        int32_t n = ucnv_toUChars(conn->serverConverter, reinterpret_cast<UChar*>(u.data()),
                                  int32_t(u.size()), reinterpret_cast<const char*>(v.data()),
                                  int32_t(v.size()), &e);
        if (U_FAILURE(e)) return false;
        u.resize(size_t(n));
      } else {
        // Without a server converter each byte becomes the code unit of the same number, which is
        // ISO-8859-1.
        for (uint8_t b : v) u.push_back(char16_t(b));
      }
      type = kConvWChar;
      out.resize(u.size() * 2);
      std::memcpy(out.data(), u.data(), out.size());
      return true;
    }
    case kConvWChar:
      if (v.size() % 2 != 0) return false;
      out = v;
      return true;
    case kConvNumeric: {
      ConvNumeric n;
      if (c.tdsType == kTdsMoney || (c.tdsType == kTdsMoneyN && v.size() == 8)) {
        if (v.size() != 8) return false;
        // The 8-byte form sends its high half first, each half being little-endian. The high half
        // carries the sign; the low half must stay unsigned, or its top bit would spread over the
        // high half.
        const int64_t hi = ReadI32(v.data());
        const uint32_t lo = uint32_t(ReadI32(v.data() + 4));
        MoneyToNumeric(int64_t(uint64_t(hi) << 32 | lo), n);
      } else if (c.tdsType == kTdsMoney4 || c.tdsType == kTdsMoneyN) {
        if (v.size() != 4) return false;
        MoneyToNumeric(ReadI32(v.data()), n);
        // The 4-byte form holds at most ten decimal digits, so the precision of 19 set by
        // MoneyToNumeric is narrowed.
        n.precision = 10;
      } else {
        uint8_t packed[19];
        if (DecimalToNumeric(uint8_t(c.size), uint8_t(c.scale), v.data(), v.size(), packed) != 0)
          return false;
        // The bytes are copied straight over the structure, so ConvNumeric must have the layout
        // DecimalToNumeric packs and be no larger than 19 bytes.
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
        // The time is in 1/300 second units, and a day has 24 * 3600 * 300 = 25920000 of them, so
        // the last valid tick is 25919999.
        if (ticks > 25919999u) return false;
        // Rounds to the nearest millisecond: ticks 1, 2 and 3 give 3, 7 and 10, and the last tick
        // of a day gives 86399997, that is 23:59:59.997.
        ms = (int64_t(ticks) * 10 + 1) / 3;
      } else if (v.size() == 4) {
        // The short form has two unsigned 16-bit numbers, days since 1900-01-01 and minutes since
        // midnight, so it cannot express earlier dates.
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
      // The fraction is in nanoseconds: 997 ms becomes 997000000.
      ts.fraction = uint32_t(ms % 1000) * 1000000u;
      out.resize(sizeof ts);
      std::memcpy(out.data(), &ts, sizeof ts);
      return true;
    }
    case kConvReal:
      if (v.size() != 4) return false;
      out = v;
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
      out = v;
      return true;
    case kConvGuid:
      if (v.size() != 16) return false;
      out = v;
      return true;
    case kConvUTinyInt:
    case kConvBit:
      if (v.size() != 1) return false;
      out = v;
      return true;
    case kConvSShort:
      if (v.size() != 2) return false;
      out = v;
      return true;
    case kConvSLong:
      if (v.size() != 4) return false;
      out = v;
      return true;
    case kConvSBigInt:
      if (v.size() != 8) return false;
      out = v;
      return true;
    default:
      out = v;
      return true;
  }
}

// Bytes of the terminator the application's buffer gets for a text target.
int TerminatorBytes(const ConversionContext& ctx, SQLSMALLINT cType) {
  if (cType == SQL_C_CHAR) return 1;
  if (cType == SQL_C_WCHAR) return ctx.wideCharMode == 1 ? 2 : 1;
  return 0;
}

// UTF-16 text in the application's form: the client code page for
// SQL_C_CHAR, UTF-16 or UTF-8 (by the wide-character mode) for SQL_C_WCHAR,
// the UTF-16 bytes themselves for SQL_C_BINARY. False when a character has
// no mapping in the client code page.
bool TextToApplication(const ConnectionHandle* conn, const ConversionContext& ctx,
                       const std::vector<uint8_t>& utf16, SQLSMALLINT cType, std::vector<uint8_t>& out) {
  const size_t units = utf16.size() / 2;
  std::u16string text(units, u'\0');
  std::memcpy(text.data(), utf16.data(), units * 2);
  out.clear();
  if (cType == SQL_C_BINARY || (cType == SQL_C_WCHAR && ctx.wideCharMode == 1)) {
    out = utf16;
    return true;
  }
  // A missing converter is not an error: wide text is then encoded as UTF-8 by hand, and narrow
  // text falls back to ISO-8859-1 with a question mark for anything above 255.
  UConverter* cnv = cType == SQL_C_WCHAR ? conn->utf8Converter : conn->clientConverter;
  if (cnv == nullptr && cType == SQL_C_WCHAR) {
    for (size_t i = 0; i < units; ++i) {
      uint32_t c = text[i];
      // Joins a surrogate pair into one code point and steps over its second half. D83D DE00
      // becomes 0x1F600, written below as F0 9F 98 80.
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
    for (char16_t c : text) out.push_back(c < 256 ? uint8_t(c) : uint8_t('?'));
    return true;
  }
  UErrorCode e = U_ZERO_ERROR;
  out.resize(units * 4 + 4);
  const int32_t n = ucnv_fromUChars(cnv, reinterpret_cast<char*>(out.data()), int32_t(out.size()),
                                    reinterpret_cast<const UChar*>(text.data()), int32_t(units), &e);
  if (U_FAILURE(e) && e != U_STRING_NOT_TERMINATED_WARNING) return false;
  out.resize(size_t(n));
  return true;
}

}  // namespace

// Returns an ODBC code and posts diagnostics with the given row number and the 1-based column.
// With piecewise set it continues where the last call on this column stopped; otherwise it starts
// at the beginning of the value.
int ReadColumnValue(StatementHandle* stmt, CurrentRow& row, int column, SQLSMALLINT cType,
                    SQLPOINTER target, SQLLEN bufferLength, SQLLEN* lengthPtr, SQLLEN* indicatorPtr,
                    bool piecewise, int32_t rowNumber) {
  ConnectionHandle* conn = stmt->connection;
  const ColumnInfo& c = row.columns[size_t(column)];
  // The whole value, or its NULL, was already delivered, which is how a loop of SQLGetData calls
  // learns that it can stop.
  if (piecewise && row.done[size_t(column)]) return SQL_NO_DATA;
  const RowValue& value = row.values[size_t(column)];
  if (!value) {
    row.done[size_t(column)] = 1;
    if (indicatorPtr == nullptr) {
      PostDiagMessageAt(stmt, kMsgNeedIndicator, rowNumber, column + 1);
      return SQL_ERROR;
    }
    *indicatorPtr = SQL_NULL_DATA;
    return SQL_SUCCESS;
  }
  if (cType == SQL_C_DEFAULT) cType = DefaultCTypeOfSqlType(c.sqlType);
  cType = ToInternalType(cType);  // bound columns may carry the ODBC 3 codes
  int16_t sourceType = 0;
  std::vector<uint8_t> source;
  if (!PrepareSource(conn, c, *value, cType, sourceType, source)) {
    PostDiagMessageAt(stmt, 20147, rowNumber, column + 1);
    return SQL_ERROR;
  }
  ConversionContext ctx = ContextOf(conn);
  const bool variable = cType == SQL_C_CHAR || cType == SQL_C_WCHAR || cType == SQL_C_BINARY;
  auto report = [&](uint16_t m) {
    if (m == 0) return SQL_SUCCESS;
    PostDiagMessageAt(stmt, m == 0xFFFF ? kMsgOutOfMemory : m, rowNumber, column + 1);
    return IsInfoMessage(m) ? SQL_SUCCESS_WITH_INFO : SQL_ERROR;
  };
  // Fixed-size targets are written directly by the engine and in one go. A failed conversion
  // leaves the column not done, so the application can ask again with another C type.
  if (!variable) {
    int32_t out = 0;
    const uint16_t m = ConvertToApplication(&ctx, source.data(), sourceType, int32_t(source.size()),
                                            target, cType, int32_t(std::min<SQLLEN>(bufferLength, INT32_MAX)),
                                            &out);
    const int rc = report(m);
    if (rc != SQL_ERROR) {
      if (lengthPtr != nullptr) *lengthPtr = out;
      // When both pointers are the same variable, writing 0 here would wipe out the length just
      // stored.
      if (indicatorPtr != nullptr && indicatorPtr != lengthPtr) *indicatorPtr = 0;
      row.done[size_t(column)] = 1;
    }
    return rc;
  }
  // Text and binary targets: the whole value is converted once, then handed
  // out from where the last piece ended.
  // Room for the longest form: four bytes per source byte covers hex text
  // of binary data in UTF-16 and any character in the client code page.
  const int term = TerminatorBytes(ctx, cType);
  // The extra 64 bytes serve short sources with long text: a 4-byte integer such as -2147483648
  // needs 22 bytes in UTF-16, more than 4 * 4.
  std::vector<uint8_t> converted(source.size() * 4 + 64);
  int32_t full = 0;
  if (sourceType == kConvWChar) {
    if (!TextToApplication(conn, ctx, source, cType, converted)) {
      PostDiagMessageAt(stmt, kMsgConvCodePageUnmappable, rowNumber, column + 1);
      return SQL_ERROR;
    }
    full = int32_t(converted.size());
    converted.resize(converted.size() + size_t(term) + 2);
  } else {
    const uint16_t m = ConvertToApplication(&ctx, source.data(), sourceType, int32_t(source.size()),
                                            converted.data(), cType, int32_t(converted.size()), &full);
    if (m != 0) return report(m);
  }
  if (full < 0 || size_t(full) > converted.size()) full = int32_t(converted.size());
  // The offset counts bytes of the converted form, and the value is converted afresh on each call,
  // so the pieces of one value have to be read with the same C type.
  const int64_t offset = piecewise ? row.taken[size_t(column)] : 0;
  const int64_t remaining = std::max<int64_t>(0, int64_t(full) - offset);
  if (bufferLength < 0) {
    PostDiagMessage(stmt, 20165);
    return SQL_ERROR;
  }
  // Room is kept for the terminator in every piece. Ten characters read as SQL_C_CHAR into 5 bytes
  // come as 4, 4 and 2, with lengths reported as 10, 6 and 2; the first two calls return
  // SQL_SUCCESS_WITH_INFO, the third SQL_SUCCESS and a fourth SQL_NO_DATA.
  int64_t room = bufferLength - term;
  if (room < 0) room = 0;
  int64_t n = std::min(remaining, room);
  // Never split a character: UTF-16 units stay whole, UTF-8 sequences too.
  if (n < remaining) {
    // A 9-byte buffer leaves room for 7 bytes after the terminator, which is cut to 6, or three
    // units.
    if (cType == SQL_C_WCHAR && ctx.wideCharMode == 1) n &= ~int64_t(1);
    if (cType == SQL_C_WCHAR && ctx.wideCharMode != 1)
      while (n > 0 && (converted[size_t(offset + n)] & 0xC0) == 0x80) --n;
  }
  if (target != nullptr && bufferLength > 0) {
    auto* dst = static_cast<uint8_t*>(target);
    std::memcpy(dst, converted.data() + offset, size_t(n));
    for (int i = 0; i < term && n + i < bufferLength; ++i) dst[n + i] = 0;
  }
  // The length is what was left before this piece, without the terminator. A zero-length buffer
  // therefore asks for the size of a non-empty value without using any of it up.
  if (lengthPtr != nullptr) *lengthPtr = SQLLEN(remaining);
  if (indicatorPtr != nullptr && indicatorPtr != lengthPtr) *indicatorPtr = 0;
  if (n < remaining) {
    if (piecewise) row.taken[size_t(column)] = offset + n;
    PostDiagMessageAt(stmt, kMsgConvTruncated, rowNumber, column + 1);
    return SQL_SUCCESS_WITH_INFO;
  }
  row.done[size_t(column)] = 1;
  row.taken[size_t(column)] = full;
  return SQL_SUCCESS;
}

// Once EnterStatement has run, each branch sets rc and falls through to the single LeaveStatement;
// an early return in between would skip it.
int DrvGetData(SQLHSTMT handle, SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target,
               SQLLEN bufferLength, SQLLEN* lengthOrIndicator) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  EnterStatement(stmt);
  int rc;
  // Inside the driver dates, times, timestamps and intervals go by their
  // internal codes, as descriptor records hold them.
  cType = ToInternalType(cType);
  CurrentRow* row = StatementCurrentRow(stmt);
  // The row pointer is tested before the next condition reads its column count.
  if (stmt->resultState != kResultSet || row == nullptr) {
    PostDiagMessage(stmt, kMsgCursorState);
    rc = SQL_ERROR;
  } else if (column == 0 || column > row->columns.size()) {
    PostDiagMessage(stmt, kMsgBadColumn);
    // SQL_C_DEFAULT passes this check because ReadColumnValue replaces it with the type that suits
    // the column.
    rc = SQL_ERROR;
  } else if (!IsValidCType(cType) && cType != SQL_C_DEFAULT) {
    PostDiagMessage(stmt, kMsgConvNotSupported);
    rc = SQL_ERROR;
  } else {
    // Columns count from 1 for the application and from 0 in the row. SQLGetData has a single
    // length-or-indicator argument, so it is passed for both.
    rc = ReadColumnValue(stmt, *row, column - 1, cType, target, bufferLength, lengthOrIndicator,
                         lengthOrIndicator, true, 1);
  }
  LeaveStatement(stmt);
  return rc;
}
