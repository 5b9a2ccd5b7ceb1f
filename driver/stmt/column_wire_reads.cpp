// Long values still on the wire, read by SQLGetData (or into a bound
// buffer) piece by piece as they arrive.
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

// A long value read straight off the wire by SQLGetData (the row's open
// column): each call reads, converts and copies only the piece it hands
// out. Bytes converted beyond the buffer wait in the stream for the next
// call; a character split between two reads waits in the stream (UTF-16)
// or in a clone of the server code page's converter (multi-byte pages).

namespace {

// Source bytes read per conversion pass at most.
constexpr int64_t kWirePass = 64 * 1024;

bool SameCharset(const UConverter* a, const UConverter* b) {
  if (a == nullptr || b == nullptr) return a == b;
  UErrorCode e1 = U_ZERO_ERROR, e2 = U_ZERO_ERROR;
  const char* na = ucnv_getName(a, &e1);
  const char* nb = ucnv_getName(b, &e2);
  return U_SUCCESS(e1) && U_SUCCESS(e2) && std::strcmp(na, nb) == 0;
}

bool SingleByteCharset(const UConverter* cnv) { return cnv == nullptr || ucnv_getMaxCharSize(cnv) == 1; }

// How the application form of a streamed value relates to its source bytes.
struct WireForm {
  bool copy = false;        // the source bytes themselves
  int64_t perByte2 = 0;     // application bytes per two source bytes when fixed, else 0
};

WireForm WireFormOf(const ConnectionHandle* conn, const ColumnInfo& c, SQLSMALLINT cType, int wideMode) {
  WireForm f;
  const bool sbcs = SingleByteCharset(conn->serverConverter);
  switch (c.conversionType) {
    case kConvBinary:
      f.copy = cType == SQL_C_BINARY;
      f.perByte2 = cType == SQL_C_BINARY ? 2 : (cType == SQL_C_WCHAR && wideMode == 1) ? 8 : 4;
      break;
    case kConvChar:
      f.copy = cType == SQL_C_BINARY ||
               (cType == SQL_C_CHAR && SameCharset(conn->serverConverter, conn->clientConverter) && sbcs);
      if (f.copy || (cType == SQL_C_CHAR && sbcs && SingleByteCharset(conn->clientConverter)))
        f.perByte2 = 2;
      else if (cType == SQL_C_WCHAR && wideMode == 1 && sbcs)
        f.perByte2 = 4;
      break;
    case kConvWChar:
      f.copy = cType == SQL_C_BINARY || (cType == SQL_C_WCHAR && wideMode == 1);
      if (f.copy) f.perByte2 = 2;
      break;
    default:
      break;
  }
  return f;
}

// Source bytes to application form, appended to out. `last`: no source
// bytes follow. False when a character has no mapping.
bool ConvertWirePass(ConnectionHandle* conn, const ColumnInfo& c, WireStream& ws, const uint8_t* src,
                     size_t size, bool last, std::vector<uint8_t>& out) {
  const SQLSMALLINT cType = ws.cType;
  const int wideMode = ws.wideMode;
  if (c.conversionType == kConvBinary) {
    static const char kHex[] = "0123456789ABCDEF";
    const bool wide = cType == SQL_C_WCHAR && wideMode == 1;
    const size_t at = out.size();
    out.resize(at + size * (wide ? 4 : 2));
    uint8_t* o = out.data() + at;
    for (size_t i = 0; i < size; ++i) {
      const uint8_t hi = uint8_t(kHex[src[i] >> 4]), lo = uint8_t(kHex[src[i] & 15]);
      if (wide) {
        o[0] = hi; o[1] = 0; o[2] = lo; o[3] = 0;
        o += 4;
      } else {
        o[0] = hi; o[1] = lo;
        o += 2;
      }
    }
    return true;
  }
  std::vector<uint8_t>& utf16 = ThreadScratch().source;
  if (c.conversionType == kConvChar) {
    utf16.resize(size * 2 + 8);
    if (ws.converter) {
      auto* cnv = static_cast<UConverter*>(ws.converter.get());
      UErrorCode e = U_ZERO_ERROR;
      UChar* t = reinterpret_cast<UChar*>(utf16.data());
      UChar* const t0 = t;
      const char* from = reinterpret_cast<const char*>(src);
      ucnv_toUnicode(cnv, &t, t0 + utf16.size() / 2, &from, from + size, nullptr, last ? 1 : 0, &e);
      if (U_FAILURE(e)) return false;
      MatchServerTableToUnicode(cnv, reinterpret_cast<const char*>(src), from - reinterpret_cast<const char*>(src), t0,
                                t - t0);
      utf16.resize(size_t(t - t0) * 2);
    } else if (conn->serverConverter != nullptr) {
      UErrorCode e = U_ZERO_ERROR;
      const int32_t n = ucnv_toUChars(conn->serverConverter, reinterpret_cast<UChar*>(utf16.data()),
                                      int32_t(utf16.size() / 2), reinterpret_cast<const char*>(src),
                                      int32_t(size), &e);
      if (U_FAILURE(e)) return false;
      MatchServerTableToUnicode(conn->serverConverter, reinterpret_cast<const char*>(src), int64_t(size),
                                reinterpret_cast<UChar*>(utf16.data()), n);
      utf16.resize(size_t(n) * 2);
    } else {
      for (size_t i = 0; i < size; ++i) {
        utf16[2 * i] = src[i];
        utf16[2 * i + 1] = 0;
      }
      utf16.resize(size * 2);
    }
  } else {
    utf16.assign(src, src + size);
  }
  std::vector<uint8_t>& made = ThreadScratch().converted;
  if (!TextToApplication(conn, wideMode, utf16, cType, made)) return false;
  out.insert(out.end(), made.begin(), made.end());
  return true;
}

// At most `room` bytes of converted text from `from`, cut on a whole
// character of the application's form.
int64_t CutPiece(const uint8_t* from, int64_t size, int64_t room, SQLSMALLINT cType, int wideMode) {
  int64_t n = std::min(size, room);
  if (n < size) {
    if (cType == SQL_C_WCHAR && wideMode == 1) n &= ~int64_t(1);
    if (cType == SQL_C_WCHAR && wideMode != 1)
      while (n > 0 && (from[n] & 0xC0) == 0x80) --n;
  }
  return n;
}

}  // namespace

namespace column_read {

// The next piece of a long value still on the wire into target. bound: the
// first piece for a bound column, read synchronously as the fetch reads.
[[gnu::noinline]] int ReadFromWire(StatementHandle* stmt, CurrentRow& row, int column, SQLSMALLINT cType,
                                   SQLPOINTER target, SQLLEN bufferLength, SQLLEN* lengthPtr,
                                   SQLLEN* indicatorPtr, int32_t rowNumber, bool bound) {
  ConnectionHandle* conn = stmt->connection;
  const ColumnInfo& c = row.columns[size_t(column)];
  if (cType == SQL_C_DEFAULT) cType = ColumnDefaultCType(conn, c);
  cType = ToInternalType(cType);
  if (cType != SQL_C_CHAR && cType != SQL_C_WCHAR && cType != SQL_C_BINARY) return kNoPiece;
  const int src = c.conversionType;
  if (src != kConvBinary && src != kConvChar && src != kConvWChar) return kNoPiece;
  const int wideMode = conn->applicationWideCharMode == 1 ? 1 : 2;
  WireStream& ws = row.stream;
  if (ws.column != column) {
    if (row.taken[size_t(column)] != 0) return kNoPiece;
    ResetWireStream(ws);
    ws.column = column;
    ws.cType = cType;
    ws.wideMode = int16_t(wideMode);
    // A code page of several bytes a character: the converter keeps a
    // character split between two reads.
    if (src == kConvChar && cType != SQL_C_BINARY && !SingleByteCharset(conn->serverConverter)) {
      UErrorCode e = U_ZERO_ERROR;
      ws.converter.reset(ucnv_clone(conn->serverConverter, &e));
      if (U_FAILURE(e) || !ws.converter) {
        ws.converter.release();
        PostDiagMessageAt(stmt, kMsgOutOfMemory, rowNumber, column + 1);
        return SQL_ERROR;
      }
    }
  } else if (ws.cType != cType || ws.wideMode != wideMode) {
    // The rest of a value goes in the type its first piece was read as.
    PostDiagMessageAt(stmt, kMsgConvNotSupported, rowNumber, column + 1);
    return SQL_ERROR;
  }
  if (bufferLength < 0) {
    PostDiagMessage(stmt, 20165);
    return SQL_ERROR;
  }
  const WireForm form = WireFormOf(conn, c, cType, wideMode);
  const int term = TerminatorBytes(wideMode, cType);
  const bool toBuffer = target != nullptr && bufferLength > 0;
  auto* dst = static_cast<uint8_t*>(target);
  const int64_t room = toBuffer ? std::max<int64_t>(0, int64_t(bufferLength) - term) : 0;
  // What is left before this call, in application bytes (-1: unknown).
  const int64_t pendingLeft = int64_t(ws.pending.size() - ws.pendingPos);
  int64_t left = form.perByte2 != 0 && ws.heldSource.empty()
                     ? pendingLeft + row.openLeft * form.perByte2 / 2
                     : -1;
  int64_t n = 0;
  if (ws.paused) {
    // The repeat of a call that waited for bytes fills on the same buffer.
    n = std::min(ws.pausedFilled, room);
    left = ws.pausedLeft;
    ws.paused = false;
  }
  // Asynchronously, a read takes only the bytes that have come; with none
  // the call answers SQL_STILL_EXECUTING and its repeat goes on.
  const bool async = !bound && IsStatementActive(stmt) == 1;
  const auto pause = [&]() {
    ws.paused = true;
    ws.pausedFilled = n;
    ws.pausedLeft = left;
    return AwaitMoreReplyBytes(stmt, kPendingGetData);
  };
  for (;;) {
    if (ws.pendingPos < ws.pending.size()) {
      const int64_t k = CutPiece(ws.pending.data() + ws.pendingPos, int64_t(ws.pending.size() - ws.pendingPos),
                                 room - n, cType, wideMode);
      if (k > 0) std::memcpy(dst + n, ws.pending.data() + ws.pendingPos, size_t(k));
      n += k;
      ws.pendingPos += size_t(k);
      if (ws.pendingPos < ws.pending.size()) break;  // the buffer is full
      ws.pending.clear();
      ws.pendingPos = 0;
    }
    if (n >= room || (row.openLeft == 0 && ws.heldSource.empty())) break;
    const int64_t want = room - n;
    if (form.copy) {
      // Straight into the application's buffer; UTF-16 in whole units.
      int64_t take = std::min(want, row.openLeft);
      if (src == kConvWChar && cType == SQL_C_WCHAR && take < row.openLeft) take &= ~int64_t(1);
      if (take == 0) break;
      if (async) {
        int64_t got = 0;
        if (ReadOpenBytesReady(stmt, row, dst + n, take, &got) != 0) return SQL_ERROR;
        n += got;
        if (got == 0) return pause();
        continue;
      }
      if (ReadOpenBytes(stmt, row, dst + n, take) != 0) return SQL_ERROR;
      n += take;
      continue;
    }
    // A pass of source bytes sized to what the buffer still takes.
    const int64_t perByte2 = form.perByte2 != 0 ? form.perByte2 : 2;
    int64_t take = std::min(row.openLeft, std::clamp<int64_t>(want * 2 / perByte2, 64, kWirePass));
    UninitializedBytes& in = ws.heldSource;
    const size_t at = in.size();
    in.resize(at + size_t(take));  // not zeroed: the read below writes every byte it keeps
    if (async) {
      int64_t got = 0;
      const int rc = ReadOpenBytesReady(stmt, row, in.data() + at, take, &got);
      in.resize(at + size_t(got));
      if (rc != 0) return SQL_ERROR;
      if (got == 0) return pause();
    } else if (ReadOpenBytes(stmt, row, in.data() + at, take) != 0) {
      in.resize(at);  // nothing of a failed read is kept
      return SQL_ERROR;
    }
    const bool last = row.openLeft == 0;
    size_t use = in.size();
    if (src == kConvWChar && !last) {
      // Whole UTF-16 units, and a pair's first half waits for its second.
      use &= ~size_t(1);
      if (use >= 2) {
        const uint32_t u = uint32_t(in[use - 2] | (in[use - 1] << 8));
        if (u >= 0xD800 && u < 0xDC00) use -= 2;
      }
    }
    // Straight into the buffer when the pass is 7-bit text that needs no
    // more than widening.
    const bool ascii = src == kConvChar && cType != SQL_C_BINARY && IsAscii(ValueBytes(in.data(), use)) &&
                       (cType == SQL_C_CHAR ? AsciiPassesThrough(conn)
                                            : ServerKeepsAscii(conn)) &&
                       !ws.converter;
    if (ascii && int64_t(use) * (cType == SQL_C_WCHAR && wideMode == 1 ? 2 : 1) <= want) {
      if (cType == SQL_C_WCHAR && wideMode == 1) {
        WidenAscii(dst + n, in.data(), use);
        n += int64_t(use) * 2;
      } else {
        std::memcpy(dst + n, in.data(), use);
        n += int64_t(use);
      }
    } else {
      ws.pending.clear();
      ws.pendingPos = 0;
      if (!ConvertWirePass(conn, c, ws, in.data(), use, last && use == in.size(), ws.pending)) {
        PostDiagMessageAt(stmt, kMsgConvCodePageUnmappable, rowNumber, column + 1);
        return SQL_ERROR;
      }
    }
    in.erase(in.begin(), in.begin() + long(use));
    if (last && !in.empty()) {
      // A value that ends in half a character: what is left converted as it is.
      UninitializedBytes rest;
      rest.swap(in);
      if (!ConvertWirePass(conn, c, ws, rest.data(), rest.size(), true, ws.pending)) {
        PostDiagMessageAt(stmt, kMsgConvCodePageUnmappable, rowNumber, column + 1);
        return SQL_ERROR;
      }
    }
  }
  if (toBuffer)
    for (int i = 0; i < term && n + i < bufferLength; ++i) dst[n + i] = 0;
  ws.handedOut += n;
  row.taken[size_t(column)] = ws.handedOut;
  const bool finished = row.openLeft == 0 && ws.heldSource.empty() && ws.pendingPos >= ws.pending.size();
  if (indicatorPtr != nullptr && indicatorPtr != lengthPtr) StoreLength(indicatorPtr, 0);
  if (finished) {
    if (lengthPtr != nullptr) StoreLength(lengthPtr, SQLLEN(n));
    row.done[size_t(column)] = kColumnDone;
    ResetWireStream(ws);
    return SQL_SUCCESS;
  }
  if (lengthPtr != nullptr) StoreLength(lengthPtr, left >= 0 ? SQLLEN(left) : SQLLEN(SQL_NO_TOTAL));
  PostDiagMessageAt(stmt, kMsgTruncated, rowNumber, column + 1);
  return SQL_SUCCESS_WITH_INFO;
}

}  // namespace column_read
