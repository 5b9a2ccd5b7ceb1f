/*
 * Turns one bound parameter value into SQL literal text in UTF-16 and appends it to an outgoing
 * request. WriteParameterLiteral picks the current marker, locates and checks its buffer, and
 * passes a LiteralValue to WriteLiteralValue, which sends it down one of three paths: quoted
 * character text, hexadecimal digits, or the conversion engine's text form. All output passes
 * through Writer. A value may arrive in pieces: openingWritten means the prefix is already out,
 * close means this piece ends the literal, and the statement carries the closing character and any
 * held comma. Inner functions return 0, -1 for a failed write or a message number;
 * WriteParameterLiteral alone posts diagnostics.
 */
#include "driver/stmt/parameter_literals.h"

#include <unicode/ucnv.h>

#include <cstdlib>
#include <cstring>

#include "driver/stmt/binding.h"
#include "driver/stmt/parameter_values.h"
#include "driver/core/attribute_numbers.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/convert/conversion_engine.h"
#include "driver/core/codepage_convert.h"
#include "driver/tds/packet_io.h"
#include "driver/tds/rpc_writer.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/token_loop.h"

namespace {

constexpr SQLWCHAR kApostrophe = '\'';
constexpr SQLWCHAR kSpace = ' ';

bool IsCharSql(int t) { return t == SQL_CHAR || t == SQL_VARCHAR || t == SQL_LONGVARCHAR; }
bool IsWideSql(int t) { return t == SQL_WCHAR || t == SQL_WVARCHAR || t == SQL_WLONGVARCHAR; }
bool IsBinarySql(int t) { return t == SQL_BINARY || t == SQL_VARBINARY || t == SQL_LONGVARBINARY; }

bool IsTds7(const ConnectionHandle* conn) {
  return conn->io.tdsVersion == kTdsVersion70 || (conn->capabilityFlags & 0x10000) != 0;
}

// The converters' view of the connection.
ConversionContext ContextOf(const ConnectionHandle* conn) {
  ConversionContext ctx;
  UErrorCode err = U_ZERO_ERROR;
  // ICU owns the returned name, so the context must not be used after the client converter is
  // closed.
  if (conn->clientConverter != nullptr) ctx.clientCharset = ucnv_getName(conn->clientConverter, &err);
  if (U_FAILURE(err)) ctx.clientCharset = nullptr;
  // Only mode 1 is passed on as it is; any other setting becomes 2.
  ctx.wideCharMode = conn->applicationWideCharMode == 1 ? 1 : 2;
  ctx.reportCodePageConversionErrors = conn->reportConversionErrors;
  return ctx;
}

// Appends UTF-16 text to the request. It owns none of its pointers, and a false result means a
// write failed, which the callers turn into -1.
class Writer {
 public:
  Writer(StatementHandle* stmt, ByteBuffer** rpc, int timeout) : stmt_(stmt), rpc_(rpc), timeout_(timeout) {}
  bool Units(const SQLWCHAR* units, int64_t count) {
    while (count > 0) {
      // Pieces of at most 1,048,576 units keep the byte count within int32_t. For example,
      // 2,500,000 units go out as 1,048,576, 1,048,576 and 402,848.
      const int64_t n = count > (1 << 20) ? (1 << 20) : count;
      if (WriteRpcBytes(stmt_, rpc_, units, static_cast<int32_t>(n * 2), timeout_, kPacketBatch) != 0)
        return false;
      units += n;
      count -= n;
    }
    return true;
  }
  bool Text(const char* ascii) {
    // There is no length check: callers may pass only short ASCII constants of up to 16
    // characters. The longest one used here is DEFAULT.
    SQLWCHAR buf[16];
    int n = 0;
    while (ascii[n] != 0) {
      buf[n] = static_cast<SQLWCHAR>(ascii[n]);
      ++n;
    }
    return Units(buf, n);
  }
  // Text inside a quoted literal: every apostrophe is written twice, so no
  // value can end the literal early.
  bool Quoted(const SQLWCHAR* units, int64_t count) {
    int64_t start = 0;
    for (int64_t i = 0; i < count; ++i) {
      if (units[i] == kApostrophe) {
        // The run up to and including the apostrophe is written first, then a second apostrophe.
        // O'Brien goes out as O', then ', then Brien.
        if (!Units(units + start, i + 1 - start) || !Units(&kApostrophe, 1)) return false;
        start = i + 1;
      }
    }
    return Units(units + start, count - start);
  }
  bool Repeat(const char* piece, int64_t times) {
    for (int64_t i = 0; i < times; ++i) {
      if (!Text(piece)) return false;
    }
    return true;
  }

 private:
  StatementHandle* stmt_;
  ByteBuffer** rpc_;
  int timeout_;
};

// Units of a short ASCII value widened in place rather than on the heap.
constexpr int64_t kLocalUnits = 256;

// A heap-or-stack UTF-16 value.
struct WideValue {
  // Points to one of three places: the application's own buffer, local, or a heap block. Only the
  // heap block sets owned and is freed. Pass this struct by pointer, since a copy would share the
  // heap block or point into the other object's local array.
  SQLWCHAR* units = nullptr;
  int64_t count = 0;
  bool owned = false;
  SQLWCHAR local[kLocalUnits];
  ~WideValue() {
    if (owned) free(units);
  }
};

// Reads the loss recorded on the connection, so call it straight after the failed conversion,
// before another one can change that record.
int ConversionFailure(const ConnectionHandle* conn) {
  if (conn->substitutionNotice.lost && (conn->reportConversionErrors == 1 || conn->reportConversionErrors == 2))
    return kMsgConvCodePageUnmappable;
  return kMsgConvCodePage;
}

// SQL_NTS is the only special length resolved here; other negative values pass through unchanged
// for the caller to handle.
int64_t NarrowLength(const void* data, int64_t length) {
  if (length != SQL_NTS) return length;
  return static_cast<int64_t>(strlen(static_cast<const char*>(data)));
}

// The result is in bytes without the terminator. A length given by the application is returned as
// it stands, even when it is odd.
int64_t WideByteLength(const void* data, int64_t length) {
  if (length != SQL_NTS) return length;
  const auto* p = static_cast<const SQLWCHAR*>(data);
  int64_t n = 0;
  while (p[n] != 0) ++n;
  return n * 2;
}

// Short ASCII text in a code page that keeps ASCII is its own UTF-16:
// widened in place, without a converter or a heap buffer. False when the
// text needs the converter.
bool WidenAscii(bool keepsAscii, const void* data, int64_t bytes, WideValue* out) {
  const auto* src = static_cast<const uint8_t*>(data);
  // Each byte needs one unit of the local array, hence the limit of 256 bytes. Testing the size
  // first also avoids scanning a long value that must go to the converter anyway.
  if (!keepsAscii || bytes > kLocalUnits || !IsAsciiText(src, bytes)) return false;
  for (int64_t i = 0; i < bytes; ++i) out->local[i] = src[i];
  out->units = out->local;
  out->count = bytes;
  out->owned = false;
  return true;
}

// Brings a character value to UTF-16 (and, where the server's code page
// differs, to what the server can store). 0 or a message number.
int ToServerText(StatementHandle* stmt, ConnectionHandle* conn, const LiteralSettings& settings,
                 const LiteralValue& v, WideValue* out) {
  // SQL_C_BINARY reaches here only for a wide SQL type: its bytes are UTF-16.
  const bool wideC = v.cType == SQL_C_WCHAR || v.cType == SQL_C_BINARY;
  if (!wideC) {
    const int64_t bytes = NarrowLength(v.data, v.length);
    // An empty value skips both routes and leaves count at 0, which Writer accepts without
    // touching the null pointer.
    if (bytes > 0 && !WidenAscii(settings.clientKeepsAscii, v.data, bytes, out)) {
      int64_t units = 0;
      SQLWCHAR* dest = nullptr;
      if (!MultiByteToWide(conn, conn->clientConverter, static_cast<const char*>(v.data), bytes, &dest,
                           kLengthNts, &units, 1, 1))
        return ConversionFailure(conn);
      // The converter's buffer now belongs to out, whose destructor frees it.
      out->units = dest;
      out->count = units;
      out->owned = true;
    }
  } else {
    const int64_t bytes = WideByteLength(v.data, v.length);
    if (conn->applicationWideCharMode != 1 && v.cType == SQL_C_WCHAR) {
      // Wide buffers hold UTF-8 in this mode.
      const int64_t n = v.length == SQL_NTS ? static_cast<int64_t>(strlen(static_cast<const char*>(v.data)))
                                            : v.length;
      if (n > 0 && !WidenAscii(settings.utf8KeepsAscii, v.data, n, out)) {
        int64_t units = 0;
        SQLWCHAR* dest = nullptr;
        if (!MultiByteToWide(conn, conn->utf8Converter, static_cast<const char*>(v.data), n, &dest,
                             kLengthNts, &units, 1, 1) ||
            units == 0) {
          // Non-empty input that yields no units counts as a failure. The buffer has not been
          // handed to out yet, so it must be freed here.
          free(dest);
          return ConversionFailure(conn);
        }
        out->units = dest;
        out->count = units;
        out->owned = true;
      }
    } else {
      // The application's buffer is borrowed, not copied: owned stays false and nothing may write
      // through this pointer.
      out->units = const_cast<SQLWCHAR*>(static_cast<const SQLWCHAR*>(v.data));
      // A stray odd byte is dropped: 7 bytes become 6, which is 3 units.
      out->count = (bytes & ~int64_t{1}) / 2;
    }
  }
  // Text for a wide column keeps every character where the server has wide
  // types; a 4.2 server holds all text in its code page.
  const bool keepAsIs = IsWideSql(v.sqlType) && (wideC || conn->io.tdsVersion == kTdsVersion70);
  // ASCII comes back from a code page that keeps it unchanged: no round trip.
  if (!keepAsIs && out->count > 0 && conn->serverConverter != nullptr &&
      conn->serverCodePage != conn->clientCodePage &&
      !(settings.serverKeepsAscii && IsAsciiText(out->units, out->count))) {
    // The text goes to the server's code page and back, so that the literal holds what that code
    // page can represent. Wide data for a wide column never takes this route.
    char* narrow = nullptr;
    int64_t narrowBytes = 0;
    if (!WideToMultiByte(conn, stmt, conn->serverConverter, out->units, out->count * 2, &narrow,
                         out->count * 4 + 4, &narrowBytes, 1, 1))
      return ConversionFailure(conn);
    SQLWCHAR* back = nullptr;
    int64_t units = 0;
    const bool ok = narrowBytes == 0 ||
                    MultiByteToWide(conn, conn->serverConverter, narrow, narrowBytes, &back, kLengthNts,
                                    &units, 1, 1);
    // The narrow copy is freed before the result is tested, so both outcomes release it.
    free(narrow);
    if (!ok) return ConversionFailure(conn);
    // The old buffer was the source of the round trip and can be released only now that its
    // replacement is complete.
    if (out->owned) free(out->units);
    out->units = back;
    out->count = narrowBytes == 0 ? 0 : units;
    out->owned = back != nullptr;
  }
  return 0;
}

bool IsHexDigitByte(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Writes a binary value, from raw bytes or from digits given as text. Returns 0, -1 for a failed
// write, or a message number.
int WriteBinary(Writer& w, ConnectionHandle* conn, const LiteralSettings& settings, const LiteralValue& v,
                int openingWritten) {
  if (!openingWritten && !w.Text("0x")) return -1;
  // Wide text holds UTF-16 digits, or UTF-8 ones (a byte each) when the
  // application's wide buffers hold UTF-8.
  const bool wideDigits = v.cType == SQL_C_WCHAR && conn->applicationWideCharMode == 1;
  // This counts bytes for SQL_C_BINARY but digits for text, where two digits make one byte of the
  // column.
  const int64_t bytes = v.cType == SQL_C_BINARY ? v.length
                        : wideDigits            ? WideByteLength(v.data, v.length) / 2
                                                : NarrowLength(v.data, v.length);
  // An empty value is a bare 0x where IsTds7 holds and 0x00 elsewhere. An empty later piece adds
  // nothing, because the literal already has its opening.
  if (bytes <= 0) {
    if (!IsTds7(conn) && !openingWritten && !w.Text("00")) return -1;
    return 0;
  }
  const auto* src = static_cast<const uint8_t*>(v.data);
  SQLWCHAR text[kLiteralChunkBytes / 2];
  if (v.cType == SQL_C_BINARY) {
    for (int64_t done = 0; done < bytes;) {
      const int32_t n = static_cast<int32_t>(bytes - done < kHexChunkBytes ? bytes - done : kHexChunkBytes);
      int32_t outLength = 0;
      ConversionContext ctx = settings.conversion;
      const uint16_t rc =
          Convert(&ctx, src + done, kConvBinary, n, text, kConvWChar, kLiteralChunkBytes, &outLength);
      // A chunk that does not fit is an error here, not a warning, since going on would leave a
      // gap in the middle of the value.
      if (rc == kMsgTruncated) return kMsgRightTruncated;
      if (rc != 0 && rc != kMsgConvPaddingCut) return rc;
      if (!w.Units(text, outLength / 2)) return -1;
      done += n;
    }
    return 0;
  }
  // Hexadecimal digits given as text: anything else would be read by the
  // server as statement text, so it is refused.
  auto digit = [&](int64_t i) -> uint32_t {
    // Units are assembled low byte first. The full 16 bits are kept so that a character such as
    // U+FF11 is refused below instead of being narrowed to a byte.
    return wideDigits ? uint32_t(src[2 * i] | (src[2 * i + 1] << 8)) : src[i];
  };
  // The whole piece is checked before its first digit is written, so a bad digit at the end does
  // not leave the earlier ones in the request.
  for (int64_t i = 0; i < bytes; ++i) {
    const uint32_t c = digit(i);
    if (c > 0x7F || !IsHexDigitByte(uint8_t(c))) return kMsgConvBadValue;
  }
  for (int64_t done = 0; done < bytes;) {
    const int64_t n = bytes - done < 256 ? bytes - done : 256;
    for (int64_t i = 0; i < n; ++i) text[i] = SQLWCHAR(digit(done + i));
    if (!w.Units(text, n)) return -1;
    done += n;
  }
  return 0;
}

int64_t CountUnits(const SQLWCHAR* text, int64_t max) {
  int64_t n = 0;
  while (n < max && text[n] != 0) ++n;
  return n;
}

}  // namespace

// Gathers what depends only on the connection, so that a caller writing many values can do it
// once. The result must be rebuilt when a converter or the padding attribute changes, and it
// borrows the client converter's name.
void PrepareLiteralSettings(ConnectionHandle* connection, LiteralSettings* settings) {
  settings->conversion = ContextOf(connection);
  settings->ansiPadding = GetConnectionAttributeSlot(connection, kAttrAnsiNulls) == 1;
  settings->clientKeepsAscii = ConverterKeepsAscii(connection->clientConverter);
  settings->utf8KeepsAscii = ConverterKeepsAscii(connection->utf8Converter);
  settings->serverKeepsAscii = ConverterKeepsAscii(connection->serverConverter);
}

// A message number as the result means the value was refused. A cut that still leaves usable text
// is reported through warning instead, with the shortened literal written and 0 returned.
int WriteLiteralValue(StatementHandle* statement, ConnectionHandle* connection, ByteBuffer** rpcBuffer,
                      const LiteralValue& value, int openingWritten, int close, int timeout, int* warning,
                      const LiteralSettings* settings) {
  *warning = 0;
  Writer w(statement, rpcBuffer, timeout);
  ConnectionHandle* conn = connection;
  LiteralSettings own;
  if (settings == nullptr) {
    PrepareLiteralSettings(conn, &own);
    settings = &own;
  }
  const bool ansiPadding = settings->ansiPadding;
  const int16_t sqlType = value.sqlType;
  const int16_t cType = value.cType;

  // A blank stands for "no closing quote needed"; the character branch below replaces it with an
  // apostrophe once it has opened a quoted literal.
  if (!openingWritten) statement->closingCharacter = kSpace;
  // The separator owed from before is written ahead of whatever follows, including NULL and
  // DEFAULT. The flag is cleared only after the write succeeds, so one comma goes out once.
  if (statement->kindFlags & kKindHeldComma) {
    if (!w.Text(",")) return -1;
    statement->kindFlags &= static_cast<uint16_t>(~kKindHeldComma);
  }
  // DEFAULT is tested first and so wins over a null length. Both keywords are complete literals
  // and ignore the opening and closing flags.
  if (value.isDefault) return w.Text("DEFAULT") ? 0 : -1;
  if (value.length == SQL_NULL_DATA) return w.Text("NULL") ? 0 : -1;

  // Character values.
  if ((IsCharSql(sqlType) || IsWideSql(sqlType)) &&
      (cType == SQL_C_CHAR || cType == SQL_C_BINARY || cType == SQL_C_WCHAR)) {
    if (!openingWritten) {
      if (!w.Text(IsWideSql(sqlType) ? "N'" : "'")) return -1;
      statement->closingCharacter = kApostrophe;
    }
    // Works on a copy because the C type may be changed below, while the caller's value is const.
    LiteralValue v = value;
    // Bytes for a character type are text of the client code page; for a
    // wide type they are UTF-16 as they stand.
    if (v.cType == SQL_C_BINARY && !IsWideSql(sqlType)) v.cType = SQL_C_CHAR;
    WideValue text;
    const int rc = ToServerText(statement, conn, *settings, v, &text);
    if (rc != 0) return rc;
    if (!w.Quoted(text.units, text.count)) return -1;
    if (!close) return 0;
    // The column size of SQL_WCHAR is in bytes: 20 means 10 characters. With padding on, a
    // three-character value then gets 7 blanks inside the quotes.
    const int64_t columnChars = sqlType == SQL_WCHAR ? value.columnSize / 2 : value.columnSize;
    if (ansiPadding && (sqlType == SQL_CHAR || sqlType == SQL_WCHAR) && text.count < columnChars) {
      SQLWCHAR blanks[64];
      for (SQLWCHAR& b : blanks) b = kSpace;
      // Blanks go out 64 at a time: 150 missing characters are written as 64, 64 and 22.
      for (int64_t left = columnChars - text.count; left > 0; left -= 64) {
        if (!w.Units(blanks, left < 64 ? left : 64)) return -1;
      }
    }
    return w.Units(&kApostrophe, 1) ? 0 : -1;
  }

  // Binary values; text into a binary column is hexadecimal digits.
  if (cType == SQL_C_BINARY || (IsBinarySql(sqlType) && (cType == SQL_C_CHAR || cType == SQL_C_WCHAR)))
    return WriteBinary(w, conn, *settings, value, openingWritten);

  // Everything else goes through the conversion engine's text forms.
  const bool intervalC = IsIntervalCode(cType);
  // An interval C type decides the text form by itself, whatever the column's type is.
  const int16_t t = intervalC ? cType : sqlType;
  // Zero-filled and one unit longer than the engine is told, so a scan for the terminator finds
  // one.
  SQLWCHAR text[kLiteralChunkBytes / 2 + 1] = {};
  int32_t outLength = 0;
  int64_t bufferBytes = kLiteralChunkBytes;
  uint16_t rc = 0;
  ConversionContext ctx = settings->conversion;
  const void* source = value.data;
  uint8_t guid[16];
  int32_t sourceLength = static_cast<int32_t>(value.length);
  // Only text can be null-terminated; for other C types the length is passed on unchanged.
  if ((cType == SQL_C_CHAR || cType == SQL_C_WCHAR) && value.length == SQL_NTS) sourceLength = kConvNts;
  if ((IsCharSql(t) || IsWideSql(t)) && !intervalC) {
    // Room for the column plus a terminator, in bytes of UTF-16. A ten-character column needs 22
    // bytes either way: (10 + 1) * 2 for a character type, 20 + 2 for a wide one, whose size is
    // already in bytes.
    int64_t size = IsCharSql(t) ? (int64_t{value.columnSize} + 1) * 2 : int64_t{value.columnSize} + 2;
    if (size > kLiteralChunkBytes) size = kLiteralChunkBytes;
    bufferBytes = size;
    rc = Convert(&ctx, source, cType, sourceLength, text, kConvWChar, static_cast<int32_t>(size), &outLength,
                 value.scale);
  } else {
    if (t == SQL_GUID && source != nullptr) {
      std::memcpy(guid, source, sizeof guid);
      source = guid;
    }
    // The engine's literal targets are numbered as kConvLiteralBase plus the SQL type, so t
    // selects the form directly.
    rc = Convert(&ctx, source, cType, sourceLength, text, static_cast<int16_t>(kConvLiteralBase + t),
                 kLiteralChunkBytes, &outLength, value.scale);
  }
  if (rc == kMsgConvFractionCut && !ConnOdbc2(conn) &&
      (cType == SQL_C_CHAR || cType == SQL_C_WCHAR || cType == kConvTimestamp)) {
    // For connections that are not ODBC 2, a lost fraction from text or a timestamp is renamed to
    // the more specific message. It remains a warning and the shortened value is still written.
    rc = t == kConvTimestamp ? kMsgConvDateOutOfRange : kMsgRightTruncated;
    *warning = rc;
  } else if (rc == kMsgTruncated || rc == kMsgConvFractionCut) {
    *warning = rc;
  } else if (rc != 0 && rc != kMsgConvPaddingCut) {
    return rc;
  }
  // After a cut the length is that of the whole text: take what the buffer
  // holds (less its terminator).
  int64_t units = outLength >= 0 ? outLength / 2 : 0;
  const int64_t room = bufferBytes / 2 - 1;
  // With a 22-byte buffer, room is 10. If the engine reports 40 bytes, units would be 20, so the
  // units really present are counted instead, up to 10.
  if (units > room) units = CountUnits(text, room < 0 ? 0 : room);

  const char* prefix = "";
  const char* suffix = "";
  if ((IsCharSql(sqlType) || sqlType == SQL_GUID) && cType != SQL_C_CHAR && !intervalC) {
    // The engine's text has no quotes of its own here: the integer 5 for a VARCHAR column must
    // become '5'.
    prefix = "'";
    suffix = "'";
  } else if (IsWideSql(sqlType) && cType != SQL_C_WCHAR && !intervalC) {
    prefix = "N'";
    suffix = "'";
  } else if (IsBinarySql(sqlType)) {
    prefix = "0x";
  } else if (sqlType == SQL_DECIMAL && !(conn->capabilityFlags & kCapDecimal38)) {
    bool exponent = false;
    // The $ prefix marks a money literal. It is used only for plain digits: 12.50 becomes $12.50,
    // while 1E5 is left bare.
    for (int64_t i = 0; i < units; ++i) exponent = exponent || text[i] == 'e' || text[i] == 'E';
    if (!exponent) prefix = "$";
  } else if (sqlType == kConvTimestamp && cType == kConvServerDateTime) {
    prefix = "'";
    suffix = "'";
  }
  if (!openingWritten && !w.Text(prefix)) return -1;
  const bool quoted = suffix[0] == '\'';
  // Converted text inside quotes also needs its apostrophes doubled; bare numbers and hexadecimal
  // digits do not.
  if (!(quoted ? w.Quoted(text, units) : w.Units(text, units))) return -1;
  // Padding comes before the suffix so that blanks fall inside the quotes: 5 in a CHAR(4) column
  // becomes '5   '. Binary text has two digits per byte, so 0x0A in a BINARY(4) column gets three
  // pairs of zeros and becomes 0x0A000000.
  if (ansiPadding) {
    const int64_t columnChars = sqlType == SQL_WCHAR ? value.columnSize / 2 : value.columnSize;
    if ((sqlType == SQL_CHAR || sqlType == SQL_WCHAR) && units < columnChars) {
      if (!w.Repeat(" ", columnChars - units)) return -1;
    } else if (sqlType == SQL_BINARY && units / 2 < value.columnSize) {
      if (!w.Repeat("00", value.columnSize - units / 2)) return -1;
    }
  }
  if (close && !w.Text(suffix)) return -1;
  return 0;
}

// Returns 0, SQL_SUCCESS_WITH_INFO when a complete literal was written with a warning,
// SQL_NEED_DATA when the value is to be supplied later, or -1 on failure.
int WriteParameterLiteral(StatementHandle* statement, ConnectionHandle* connection, int timeout,
                          ByteBuffer** rpcBuffer, int openingWritten, int close, const LiteralSettings* settings) {
  // Markers count from 1, so 0 means that no marker has been started yet.
  if (statement->currentParameter == 0) statement->currentParameter = 1;
  // The marker that receives a procedure's return status has no input value. If it is marker 1,
  // writing starts at marker 2.
  while (statement->returnStatusMarker != 0 && statement->currentParameter == statement->returnStatusMarker)
    ++statement->currentParameter;
  if (statement->currentParameter > statement->markerCount) return 0;
  // The position is not moved past this marker here; the caller has to advance it before asking
  // for the next literal.
  const int marker = statement->currentParameter;
  const int32_t set = statement->currentSet;

  auto fail = [&](int message) {
    if (rpcBuffer == nullptr) AbandonRequest(statement);
    // A message of 0 stands for a failed write: -1 is returned without posting anything or marking
    // the set.
    if (message > 0) {
      PostDiagMessageAt(statement, message, set, marker);
      MarkParameterSetFailed(statement, set);
    }
    return -1;
  };

  DescriptorHandle* apd = statement->currentApd != nullptr ? statement->currentApd : &statement->apd;
  AppDescRecord* app = AppRecordAt(apd, marker);
  ParamDescRecord* ipd = ParamRecordAt(&statement->ipd, marker);
  if (app == nullptr || ipd == nullptr) return fail(kMsgBadDescriptorIndex);

  int64_t length = 0;
  SQLLEN* indicator = nullptr;
  void* data = nullptr;
  SQLLEN* lengthElement = nullptr;
  data = LocateBoundBuffer(apd, marker, ipd->head.type, set, &lengthElement, &indicator, &length, 0);
  // Covers both ways of deferring a value: SQL_DATA_AT_EXEC itself and SQL_LEN_DATA_AT_EXEC(n),
  // which is -100 - n, so 500 arrives as -600. Nothing has been written yet, and a held comma
  // stays pending.
  if (length == SQL_DATA_AT_EXEC || length <= SQL_LEN_DATA_AT_EXEC_OFFSET) return SQL_NEED_DATA;
  // A null pointer is accepted only when no data will be read: for NULL, DEFAULT or a zero length.
  // SQL_NTS with a null pointer is refused.
  if (length != SQL_NULL_DATA && length != SQL_DEFAULT_PARAM && length != 0 && data == nullptr)
    return fail(kMsgInvalidLength);

  LiteralValue v{};
  v.sqlType = ipd->head.type;
  v.columnSize = static_cast<uint32_t>(ipd->head.length);
  v.cType = app->head.type == kTypeDefault ? static_cast<int16_t>(DefaultCTypeForSqlType(ipd->head.type)) : app->head.type;
  v.scale = app->head.scale;
  v.data = data;
  v.length = length;
  int warning = 0;
  {
    uint32_t flags = 0;
    int16_t cType = v.cType;
    // The check may replace the data pointer, length and C type, so all three are copied back into
    // v before the literal is written.
    const int rc = CheckInputParameter(statement, app, ipd, &data, &length, &cType, ipd->head.type, ipd->paramType,
                                       &flags, statement->narrowWorkBuffer);
    if (rc == kMsgTruncated || rc == kMsgConvFractionCut) warning = rc;
    else if (rc != 0 && rc != kMsgConvPaddingCut) return fail(rc);
    v.data = data;
    v.length = length;
    v.cType = cType;
    v.isDefault = (flags & kParamIsDefault) != 0;
  }

  int literalWarning = 0;
  const int rc = WriteLiteralValue(statement, connection, rpcBuffer, v, openingWritten, close, timeout,
                                   &literalWarning, settings);
  if (rc == -1) return fail(0);
  if (rc != 0) return fail(rc);
  // One warning at most is posted per value; one from writing the literal replaces one from the
  // input check.
  if (literalWarning != 0) warning = literalWarning;
  if (warning != 0) {
    PostDiagMessageAt(statement, warning, set, marker);
    return SQL_SUCCESS_WITH_INFO;
  }
  return 0;
}
