// The stand-in's row side: SQLBindCol into the application row descriptor
// (kept in the descriptor store of standin_params.cpp), the row-array
// statement attributes, fetches of a rowset of scripted rows into bound
// buffers (column-wise or row-wise, with the bind offset, rows fetched and
// row status) and SQLGetData (in pieces for text and binary), converting
// the scripted text as a SQL Server driver converts character data.
#include "standin_rows.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <vector>

#include "standin_params.h"
#include "standin_rows_api.h"
#include "standin_script.h"

namespace {

// SQL Server's own types as the platform driver would describe them.
constexpr SQLSMALLINT kTime2 = -154;
constexpr SQLSMALLINT kTimestampOffset = -155;

struct StatementRows {
  SQLULEN* rowsFetched = nullptr;   // SQL_ATTR_ROWS_FETCHED_PTR
  SQLUSMALLINT* rowStatus = nullptr;  // SQL_ATTR_ROW_STATUS_PTR
  SQLULEN noScan = SQL_NOSCAN_OFF;    // SQL_ATTR_NOSCAN
  // SQLGetData in pieces: the column last read and what of it is consumed.
  int pieceColumn = 0;
  size_t pieceOffset = 0;
  bool pieceDone = false;
};

std::mutex sLock;
std::map<const void*, StatementRows> sStatements;

struct Diag {
  const wchar_t* state;
  const wchar_t* text;
};

const Diag kTruncated{L"01004", L"[Microsoft][ODBC SQL Server Driver]String data, right truncation"};
const Diag kFraction{L"01S07", L"[Microsoft][ODBC SQL Server Driver]Fractional truncation"};
const Diag kInvalidCast{L"22018", L"[Microsoft][ODBC SQL Server Driver]Invalid character value for cast specification"};
const Diag kRestricted{L"07006", L"[Microsoft][ODBC SQL Server Driver]Restricted data type attribute violation"};
const Diag kNoIndicator{L"22002", L"[Microsoft][ODBC SQL Server Driver]Indicator variable required but not supplied"};

// The outcome of one value: SQL_SUCCESS, SQL_SUCCESS_WITH_INFO or
// SQL_ERROR with its record.
struct Outcome {
  SQLRETURN rc = SQL_SUCCESS;
  const Diag* diag = nullptr;
};

Outcome warn(const Diag& d) { return Outcome{SQL_SUCCESS_WITH_INFO, &d}; }
Outcome fail(const Diag& d) { return Outcome{SQL_ERROR, &d}; }

bool binaryType(SQLSMALLINT t) { return t == SQL_BINARY || t == SQL_VARBINARY || t == SQL_LONGVARBINARY; }
bool wideType(SQLSMALLINT t) { return t == SQL_WCHAR || t == SQL_WVARCHAR || t == SQL_WLONGVARCHAR; }

// The C type SQL_C_DEFAULT stands for with a column of this SQL type; the
// ODBC 2 date and time codes become the ODBC 3 ones.
SQLSMALLINT effectiveCType(SQLSMALLINT cType, SQLSMALLINT sqlType) {
  switch (cType) {
    case SQL_C_DATE: return SQL_C_TYPE_DATE;
    case SQL_C_TIME: return SQL_C_TYPE_TIME;
    case SQL_C_TIMESTAMP: return SQL_C_TYPE_TIMESTAMP;
    case SQL_C_DEFAULT: break;
    default: return cType;
  }
  // The offset type travels as Unicode text, as the platform driver has it.
  if (wideType(sqlType) || sqlType == kTimestampOffset) return SQL_C_WCHAR;
  if (binaryType(sqlType)) return SQL_C_BINARY;
  switch (sqlType) {
    case SQL_TYPE_DATE: return SQL_C_TYPE_DATE;
    case SQL_TYPE_TIME:
    case kTime2: return SQL_C_TYPE_TIME;
    case SQL_TYPE_TIMESTAMP: return SQL_C_TYPE_TIMESTAMP;
    case SQL_INTEGER: return SQL_C_SLONG;
    case SQL_SMALLINT: return SQL_C_SSHORT;
    default: return SQL_C_CHAR;
  }
}

// Bytes of one element of a column-wise bound array.
SQLLEN elementSize(SQLSMALLINT cType, SQLLEN octetLength) {
  switch (cType) {
    case SQL_C_TYPE_DATE:
    case SQL_C_TYPE_TIME: return 6;
    case SQL_C_TYPE_TIMESTAMP: return 16;
    case SQL_C_LONG:
    case SQL_C_SLONG: return 4;
    case SQL_C_SHORT:
    case SQL_C_SSHORT: return 2;
    default: return octetLength;
  }
}

// ---- date and time text ----

struct DateTime {
  bool hasDate = false, hasTime = false;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  unsigned long fraction = 0;  // nanoseconds
};

bool digits(const std::wstring& t, size_t at, size_t n, int* out) {
  if (at + n > t.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (t[i] < L'0' || t[i] > L'9') return false;
    v = v * 10 + (t[i] - L'0');
  }
  *out = v;
  return true;
}

bool parseDate(const std::wstring& t, size_t at, DateTime* v) {
  if (!digits(t, at, 4, &v->year) || t.size() < at + 10 || t[at + 4] != L'-' || t[at + 7] != L'-' ||
      !digits(t, at + 5, 2, &v->month) || !digits(t, at + 8, 2, &v->day))
    return false;
  v->hasDate = true;
  return v->month >= 1 && v->month <= 12 && v->day >= 1 && v->day <= 31;
}

// "hh:mm:ss[.f...]" at at; *end is where it stopped.
bool parseTime(const std::wstring& t, size_t at, DateTime* v, size_t* end) {
  if (t.size() < at + 8 || t[at + 2] != L':' || t[at + 5] != L':' || !digits(t, at, 2, &v->hour) ||
      !digits(t, at + 3, 2, &v->minute) || !digits(t, at + 6, 2, &v->second))
    return false;
  size_t i = at + 8;
  if (i < t.size() && t[i] == L'.') {
    unsigned long f = 0;
    int n = 0;
    for (++i; i < t.size() && t[i] >= L'0' && t[i] <= L'9'; ++i, ++n) {
      if (n >= 9) return false;
      f = f * 10 + static_cast<unsigned long>(t[i] - L'0');
    }
    if (n == 0) return false;
    for (; n < 9; ++n) f *= 10;
    v->fraction = f;
  }
  *end = i;
  v->hasTime = true;
  return v->hour < 24 && v->minute < 60 && v->second < 60;
}

// A date, a time, a timestamp, or a timestamp with a " +hh:mm" offset
// (ignored); spaces around are ignored. False for text in no such form.
bool parseDateTime(std::wstring t, DateTime* v) {
  size_t first = t.find_first_not_of(L' ');
  size_t last = t.find_last_not_of(L' ');
  if (first == std::wstring::npos) return false;
  t = t.substr(first, last - first + 1);
  size_t end = 0;
  if (t.size() >= 3 && t[2] == L':') return parseTime(t, 0, v, &end) && end == t.size();
  if (!parseDate(t, 0, v)) return false;
  if (t.size() == 10) return true;
  if (t[10] != L' ' || !parseTime(t, 11, v, &end)) return false;
  if (end == t.size()) return true;
  int oh = 0, om = 0;
  return t.size() == end + 7 && t[end] == L' ' && (t[end + 1] == L'+' || t[end + 1] == L'-') &&
         digits(t, end + 2, 2, &oh) && t[end + 4] == L':' && digits(t, end + 5, 2, &om) && oh <= 14 && om < 60;
}

Outcome putDateTime(const std::wstring& text, SQLSMALLINT sqlType, SQLSMALLINT cType, void* target,
                    SQLLEN* length) {
  // A date column asked for a time, or a time column for a date.
  bool timeColumn = sqlType == SQL_TYPE_TIME || sqlType == kTime2;
  if ((cType == SQL_C_TYPE_DATE && timeColumn) || (cType == SQL_C_TYPE_TIME && sqlType == SQL_TYPE_DATE))
    return fail(kRestricted);
  DateTime v;
  if (!parseDateTime(text, &v)) return fail(kInvalidCast);
  Outcome out;
  switch (cType) {
    case SQL_C_TYPE_DATE: {
      if (!v.hasDate) return fail(kInvalidCast);
      SQL_DATE_STRUCT d{static_cast<SQLSMALLINT>(v.year), static_cast<SQLUSMALLINT>(v.month),
                        static_cast<SQLUSMALLINT>(v.day)};
      std::memcpy(target, &d, sizeof d);
      if (length) *length = sizeof d;
      if (v.hour || v.minute || v.second || v.fraction) out = warn(kFraction);
      return out;
    }
    case SQL_C_TYPE_TIME: {
      if (!v.hasTime) return fail(kInvalidCast);
      SQL_TIME_STRUCT t{static_cast<SQLUSMALLINT>(v.hour), static_cast<SQLUSMALLINT>(v.minute),
                        static_cast<SQLUSMALLINT>(v.second)};
      std::memcpy(target, &t, sizeof t);
      if (length) *length = sizeof t;
      if (v.fraction) out = warn(kFraction);
      return out;
    }
    default: {
      // A time alone takes today's date, as the client's clock has it.
      if (!v.hasDate) {
        SYSTEMTIME now;
        GetLocalTime(&now);
        v.year = now.wYear;
        v.month = now.wMonth;
        v.day = now.wDay;
      }
      SQL_TIMESTAMP_STRUCT ts{static_cast<SQLSMALLINT>(v.year),   static_cast<SQLUSMALLINT>(v.month),
                              static_cast<SQLUSMALLINT>(v.day),    static_cast<SQLUSMALLINT>(v.hour),
                              static_cast<SQLUSMALLINT>(v.minute), static_cast<SQLUSMALLINT>(v.second),
                              static_cast<SQLUINTEGER>(v.fraction)};
      std::memcpy(target, &ts, sizeof ts);
      if (length) *length = sizeof ts;
      return out;
    }
  }
}

// ---- text and binary ----

// The bytes a variable-length C type receives for the cell, before any cut;
// false when the cell cannot be converted (binary column with bad hex).
bool variableBytes(const std::wstring& cell, SQLSMALLINT sqlType, SQLSMALLINT cType, std::string* out) {
  out->clear();
  if (cType == SQL_C_WCHAR) {
    out->assign(reinterpret_cast<const char*>(cell.data()), cell.size() * sizeof(wchar_t));
    return true;
  }
  if (cType == SQL_C_BINARY && binaryType(sqlType)) {
    // A binary column's cell holds hex digits (an optional 0x ahead).
    size_t at = cell.size() >= 2 && cell[0] == L'0' && (cell[1] == L'x' || cell[1] == L'X') ? 2 : 0;
    if ((cell.size() - at) % 2) return false;
    auto nibble = [](wchar_t c) {
      return c >= L'0' && c <= L'9' ? c - L'0' : c >= L'a' && c <= L'f' ? c - L'a' + 10 : c >= L'A' && c <= L'F' ? c - L'A' + 10 : -1;
    };
    for (size_t i = at; i < cell.size(); i += 2) {
      int hi = nibble(cell[i]), lo = nibble(cell[i + 1]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
  }
  if (cType == SQL_C_BINARY && wideType(sqlType)) {
    out->assign(reinterpret_cast<const char*>(cell.data()), cell.size() * sizeof(wchar_t));
    return true;
  }
  // 8-bit text: characters past Latin-1 become "?".
  for (wchar_t c : cell) out->push_back(c < 0x100 ? static_cast<char>(c) : '?');
  return true;
}

// Writes bytes from offset into a buffer of capacity bytes with the C
// type's terminator; the length is what remained from offset; *written the
// bytes put in.
Outcome putVariable(const std::string& bytes, size_t offset, SQLSMALLINT cType, void* target, SQLLEN capacity,
                    SQLLEN* length, size_t* written) {
  size_t terminator = cType == SQL_C_WCHAR ? 2 : cType == SQL_C_BINARY ? 0 : 1;
  size_t remaining = bytes.size() - std::min(offset, bytes.size());
  size_t room = target && capacity > static_cast<SQLLEN>(terminator) ? static_cast<size_t>(capacity) - terminator : 0;
  size_t n = std::min(remaining, room);
  if (cType == SQL_C_WCHAR) n &= ~static_cast<size_t>(1);
  if (target && n) std::memcpy(target, bytes.data() + offset, n);
  if (target && terminator && capacity >= static_cast<SQLLEN>(terminator))
    std::memset(static_cast<char*>(target) + n, 0, terminator);
  if (length) *length = static_cast<SQLLEN>(remaining);
  *written = n;
  return n < remaining ? warn(kTruncated) : Outcome{};
}

Outcome putNumber(const std::wstring& cell, SQLSMALLINT cType, void* target, SQLLEN* length) {
  wchar_t* end = nullptr;
  long v = std::wcstol(cell.c_str(), &end, 10);
  if (end == cell.c_str()) return fail(kInvalidCast);
  if (cType == SQL_C_LONG || cType == SQL_C_SLONG) {
    auto x = static_cast<SQLINTEGER>(v);
    if (target) std::memcpy(target, &x, sizeof x);
    if (length) *length = sizeof x;
  } else {
    auto x = static_cast<SQLSMALLINT>(v);
    if (target) std::memcpy(target, &x, sizeof x);
    if (length) *length = sizeof x;
  }
  return Outcome{};
}

bool variableType(SQLSMALLINT cType) { return cType == SQL_C_CHAR || cType == SQL_C_WCHAR || cType == SQL_C_BINARY; }

// One non-null value into target as cType (already effective). For text
// and binary, offset is where a piece starts and *written what went in.
Outcome putValue(const std::wstring& cell, SQLSMALLINT sqlType, SQLSMALLINT cType, void* target, SQLLEN capacity,
                 SQLLEN* length, size_t offset, size_t* written) {
  *written = 0;
  switch (cType) {
    case SQL_C_CHAR:
    case SQL_C_WCHAR:
    case SQL_C_BINARY: {
      std::string bytes;
      if (!variableBytes(cell, sqlType, cType, &bytes)) return fail(kInvalidCast);
      return putVariable(bytes, offset, cType, target, capacity, length, written);
    }
    case SQL_C_TYPE_DATE:
    case SQL_C_TYPE_TIME:
    case SQL_C_TYPE_TIMESTAMP: {
      if (!target) return Outcome{};
      char scratch[16];
      Outcome o = putDateTime(cell, sqlType, cType, scratch, length);
      if (o.rc != SQL_ERROR) std::memcpy(target, scratch, static_cast<size_t>(elementSize(cType, 0)));
      return o;
    }
    case SQL_C_LONG:
    case SQL_C_SLONG:
    case SQL_C_SHORT:
    case SQL_C_SSHORT: return putNumber(cell, cType, target, length);
    default: return fail(kRestricted);
  }
}

unsigned char* advance(const void* base, SQLLEN offset, SQLULEN stride, SQLULEN row) {
  return reinterpret_cast<unsigned char*>(reinterpret_cast<std::uintptr_t>(base) + static_cast<std::uintptr_t>(offset) +
                                          stride * row);
}


}  // namespace

namespace standin {

void rowsForget(const void* stmt) {
  std::lock_guard<std::mutex> hold(sLock);
  sStatements.erase(stmt);
}

SQLRETURN rowsBindCol(void* stmt, void* ard, SQLUSMALLINT col, SQLSMALLINT type, SQLPOINTER value, SQLLEN length,
                      SQLLEN* indicator) {
  if (!ard) return SQL_INVALID_HANDLE;
  // No bookmarks here.
  if (col == 0) {
    postDiag(stmt, L"07009", 0, L"[Microsoft][ODBC SQL Server Driver]Invalid Descriptor Index");
    return SQL_ERROR;
  }
  if (length < 0) {
    postDiag(stmt, L"HY090", 0, L"[Microsoft][ODBC SQL Server Driver]Invalid string or buffer length");
    return SQL_ERROR;
  }
  descBindCol(ard, col, type, value, length, indicator);
  return SQL_SUCCESS;
}

bool rowsGetStmtAttr(void* stmt, void* ard, SQLINTEGER attribute, SQLPOINTER value) {
  if (!ard || !value) return false;
  switch (attribute) {
    case SQL_ATTR_ROW_ARRAY_SIZE:
    case SQL_ROWSET_SIZE: *static_cast<SQLULEN*>(value) = descCopy(ard).arraySize; return true;
    case SQL_ATTR_ROW_BIND_TYPE: *static_cast<SQLULEN*>(value) = descCopy(ard).bindType; return true;
    case SQL_ATTR_ROW_BIND_OFFSET_PTR: *static_cast<SQLLEN**>(value) = descCopy(ard).bindOffset; return true;
    case SQL_ATTR_ROW_OPERATION_PTR: *static_cast<SQLUSMALLINT**>(value) = descCopy(ard).arrayStatus; return true;
    default: break;
  }
  std::lock_guard<std::mutex> hold(sLock);
  switch (attribute) {
    case SQL_ATTR_ROW_STATUS_PTR: *static_cast<SQLUSMALLINT**>(value) = sStatements[stmt].rowStatus; return true;
    case SQL_ATTR_ROWS_FETCHED_PTR: *static_cast<SQLULEN**>(value) = sStatements[stmt].rowsFetched; return true;
    case SQL_ATTR_NOSCAN: *static_cast<SQLULEN*>(value) = sStatements[stmt].noScan; return true;
    default: return false;
  }
}

bool rowsSetStmtAttr(void* stmt, void* ard, SQLINTEGER attribute, SQLPOINTER value) {
  if (!ard) return false;
  switch (attribute) {
    // SQLExtendedFetch's rowset size is the ARD's array size here too.
    case SQL_ATTR_ROW_ARRAY_SIZE:
    case SQL_ROWSET_SIZE: paramsSetDescField(ard, 0, SQL_DESC_ARRAY_SIZE, value, SQL_IS_UINTEGER); return true;
    case SQL_ATTR_ROW_BIND_TYPE: paramsSetDescField(ard, 0, SQL_DESC_BIND_TYPE, value, SQL_IS_UINTEGER); return true;
    case SQL_ATTR_ROW_BIND_OFFSET_PTR:
      paramsSetDescField(ard, 0, SQL_DESC_BIND_OFFSET_PTR, value, SQL_IS_POINTER);
      return true;
    case SQL_ATTR_ROW_OPERATION_PTR:
      paramsSetDescField(ard, 0, SQL_DESC_ARRAY_STATUS_PTR, value, SQL_IS_POINTER);
      return true;
    default: break;
  }
  std::lock_guard<std::mutex> hold(sLock);
  switch (attribute) {
    case SQL_ATTR_ROW_STATUS_PTR: sStatements[stmt].rowStatus = static_cast<SQLUSMALLINT*>(value); return true;
    case SQL_ATTR_ROWS_FETCHED_PTR: sStatements[stmt].rowsFetched = static_cast<SQLULEN*>(value); return true;
    case SQL_ATTR_NOSCAN: sStatements[stmt].noScan = reinterpret_cast<SQLULEN>(value); return true;
    default: return false;
  }
}

SQLRETURN rowsFetch(void* stmt, SQLSMALLINT orientation, SQLULEN* rowsArg, SQLUSMALLINT* statusArg, SQLRETURN rc) {
  if (rc != SQL_SUCCESS) return rc;
  void* ard = rowDescOf(stmt);
  if (!ard) return SQL_INVALID_HANDLE;
  DescCopy d = descCopy(ard);
  SQLULEN size = d.arraySize ? d.arraySize : 1;
  std::vector<StandinColumn> columns;
  std::vector<ScriptRow> rows;
  bool known = false;
  // The cursor is forward-only: any other direction is refused before it moves.
  if (orientation != SQL_FETCH_NEXT) {
    if (!scriptKnows(stmt)) return rc;
    postDiag(stmt, L"HY106", 0, L"[Microsoft][ODBC SQL Server Driver]Fetch type out of range");
    return SQL_ERROR;
  }
  SQLRETURN got = scriptRowset(stmt, size, &columns, &rows, &known);
  if (!known) return rc;
  StatementRows st;
  {
    std::lock_guard<std::mutex> hold(sLock);
    StatementRows& s = sStatements[stmt];
    s.pieceColumn = 0;
    s.pieceOffset = 0;
    s.pieceDone = false;
    st = s;
  }
  if (got == SQL_NO_DATA) {
    if (st.rowsFetched) *st.rowsFetched = 0;
    if (rowsArg) *rowsArg = 0;
    return SQL_NO_DATA;
  }
  if (got != SQL_SUCCESS) return got;

  SQLLEN offset = d.bindOffset ? *d.bindOffset : 0;
  bool anyInfo = false, anyError = false;
  struct Placed {
    const Diag* diag;
    SQLULEN row;
    int column;
  };
  std::vector<Placed> diags;
  for (SQLULEN r = 0; r < size; ++r) {
    SQLUSMALLINT status = SQL_ROW_SUCCESS;
    if (r >= rows.size()) {
      status = SQL_ROW_NOROW;
    } else {
      bool rowInfo = false, rowError = false;
      for (const auto& [n, rec] : d.records) {
        if (!rec.data || n > static_cast<int>(columns.size())) continue;
        SQLSMALLINT sqlType = columns[static_cast<size_t>(n - 1)].type;
        SQLSMALLINT cType = effectiveCType(rec.type, sqlType);
        SQLLEN element = elementSize(cType, rec.octetLength);
        SQLULEN dataStride = d.bindType ? d.bindType : static_cast<SQLULEN>(element);
        SQLULEN lengthStride = d.bindType ? d.bindType : sizeof(SQLLEN);
        unsigned char* data = advance(rec.data, offset, dataStride, r);
        auto* indicator = rec.indicator ? reinterpret_cast<SQLLEN*>(advance(rec.indicator, offset, lengthStride, r)) : nullptr;
        auto* length =
            rec.octetLengthPtr ? reinterpret_cast<SQLLEN*>(advance(rec.octetLengthPtr, offset, lengthStride, r)) : nullptr;
        const std::optional<std::wstring>& cell = rows[r][static_cast<size_t>(n - 1)];
        Outcome o;
        if (!cell) {
          if (indicator)
            *indicator = SQL_NULL_DATA;
          else
            o = fail(kNoIndicator);
        } else {
          SQLLEN full = 0;
          size_t written = 0;
          o = putValue(*cell, sqlType, cType, data, rec.octetLength, &full, 0, &written);
          if (o.rc != SQL_ERROR) {
            if (length) *length = full;
            // Separate indicator and length buffers: the indicator reads 0.
            if (indicator && indicator != length) *indicator = 0;
          }
        }
        if (o.diag) diags.push_back(Placed{o.diag, r + 1, n});
        rowInfo |= o.rc == SQL_SUCCESS_WITH_INFO;
        rowError |= o.rc == SQL_ERROR;
      }
      status = rowError ? SQL_ROW_ERROR : rowInfo ? SQL_ROW_SUCCESS_WITH_INFO : SQL_ROW_SUCCESS;
      anyInfo |= rowInfo;
      anyError |= rowError;
    }
    if (st.rowStatus) st.rowStatus[r] = status;
    if (statusArg) statusArg[r] = status;
  }
  if (st.rowsFetched) *st.rowsFetched = rows.size();
  if (rowsArg) *rowsArg = rows.size();
  for (const Placed& p : diags) postRowDiag(stmt, p.diag->state, p.diag->text, static_cast<long long>(p.row), p.column);
  // An error in one row of several is that row's; a single row's fails the call.
  if (anyError && size == 1) return SQL_ERROR;
  return anyError || anyInfo ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

SQLRETURN rowsGetData(void* stmt, SQLUSMALLINT col, const StandinColumn& column,
                      const std::optional<std::wstring>& cell, SQLSMALLINT type, SQLPOINTER value, SQLLEN length,
                      SQLLEN* indicator) {
  SQLSMALLINT cType = effectiveCType(type, column.type);
  size_t offset = 0;
  {
    std::lock_guard<std::mutex> hold(sLock);
    StatementRows& s = sStatements[stmt];
    if (s.pieceColumn == col && s.pieceDone) return SQL_NO_DATA;
    if (s.pieceColumn != col) {
      s.pieceColumn = col;
      s.pieceOffset = 0;
    }
    offset = s.pieceOffset;
  }
  Outcome o;
  size_t written = 0;
  if (!cell) {
    if (indicator)
      *indicator = SQL_NULL_DATA;
    else
      o = fail(kNoIndicator);
  } else {
    SQLLEN full = 0;
    o = putValue(*cell, column.type, cType, value, length, &full, offset, &written);
    if (o.rc != SQL_ERROR && indicator) *indicator = full;
  }
  if (o.rc != SQL_ERROR) {
    // A value read whole answers SQL_NO_DATA when asked again; a cut text
    // or binary value goes on where this piece stopped.
    bool more = cell && variableType(cType) && o.diag == &kTruncated;
    std::lock_guard<std::mutex> hold(sLock);
    StatementRows& s = sStatements[stmt];
    s.pieceOffset = offset + written;
    s.pieceDone = !more;
  }
  if (o.diag) postRowDiag(stmt, o.diag->state, o.diag->text, 1, col);
  return o.rc;
}

}  // namespace standin

extern "C" int standinArdSnapshot(void* stmt, StandinArdSnapshot* out) {
  void* ard = standin::rowDescOf(stmt);
  if (!ard || !out) return 0;
  standin::DescCopy d = standin::descCopy(ard);
  // Zeroed bytewise, padding too, so that two snapshots compare with memcmp.
  std::memset(out, 0, sizeof *out);
  out->ard = ard;
  out->count = d.count;
  out->arraySize = d.arraySize;
  out->bindType = d.bindType;
  out->bindOffsetPtr = d.bindOffset;
  {
    std::lock_guard<std::mutex> hold(sLock);
    auto it = sStatements.find(stmt);
    if (it != sStatements.end()) {
      out->rowStatusPtr = it->second.rowStatus;
      out->rowsFetchedPtr = it->second.rowsFetched;
    }
  }
  for (const auto& [n, rec] : d.records) {
    if (n < 1 || n > 16) continue;
    StandinArdRecord& r = out->record[n - 1];
    r.conciseType = rec.type;
    r.data = rec.data;
    r.octetLength = rec.octetLength;
    r.octetLengthPtr = rec.octetLengthPtr;
    r.indicatorPtr = rec.indicator;
  }
  return 1;
}
