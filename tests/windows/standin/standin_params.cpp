// The stand-in's parameter side: application and implementation parameter
// descriptor records (data, indicator and octet-length pointers, octet
// length, types), the bind type, bind offset and set size, SQLNumParams and
// SQLDescribeParam answers scripted per prepared text, and at execution a
// log of every parameter row as received plus the scripted output values.
#include "standin_params.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "standin_api.h"

namespace {

// Plays the driver's part in parameter binding. Bind and descriptor calls fill sDescs, keyed by
// descriptor handle; a prepare ties a statement to its text, which is the key for scripted
// descriptions. Execution joins the two descriptors' records by parameter number, reads the
// application's buffers into sRows and then writes scripted outputs. Bound addresses are stored
// when set and read at execution, so the buffers must live until then. The entry points share this
// state under sLock.
struct Record {
  SQLSMALLINT type = 0;  // C type (APD) or SQL type (IPD)
  SQLPOINTER data = nullptr;
  SQLLEN* indicator = nullptr;
  SQLLEN* octetLengthPtr = nullptr;
  SQLLEN octetLength = 0;
  SQLSMALLINT paramType = SQL_PARAM_INPUT;  // IPD
  SQLULEN length = 0;                       // IPD column size
  SQLSMALLINT digits = 0;
};

// One shape serves parameter and column descriptors alike. An entry comes into being the first
// time its handle is used, with these defaults: one row, column-wise binding, no offset.
struct Desc {
  SQLULEN arraySize = 1;
  SQLULEN bindType = 0;
  SQLLEN* bindOffset = nullptr;
  std::map<int, Record> records;
  // SQL_DESC_COUNT: raised by any record written, lowered by unbinding the
  // highest bound column or by setting it.
  int count = 0;
  SQLUSMALLINT* arrayStatus = nullptr;  // SQL_DESC_ARRAY_STATUS_PTR
};

// The verbose type of a concise one (the datetime types share one).
SQLSMALLINT verboseType(SQLSMALLINT concise) {
  return concise >= SQL_TYPE_DATE && concise <= SQL_TYPE_TIMESTAMP ? SQL_DATETIME : concise;
}

struct Described {
  SQLSMALLINT type;
  SQLULEN size;
  SQLSMALLINT digits;
};

// The flag keeps a NULL output apart from an empty string.
struct Output {
  bool null;
  std::string text;
};

// Guards the containers below. It is not recursive, so code holding it may call the helpers here
// but not another function that locks.
std::mutex sLock;
std::map<const void*, Desc> sDescs;
std::map<const void*, std::wstring> sPrepared;
// The inner map is ordered by parameter number, which makes its last key the highest one scripted.
std::map<std::wstring, std::map<int, Described>> sScripts;
// Keyed by parameter number, then row counted from 0.
std::map<std::pair<int, int>, Output> sOutputs;
std::vector<StandinParamRow> sRows;

std::wstring textOf(const SQLWCHAR* text, SQLINTEGER length) {
  if (!text) return std::wstring();
  const auto* t = reinterpret_cast<const wchar_t*>(text);
  return length == SQL_NTS ? std::wstring(t) : std::wstring(t, static_cast<size_t>(length < 0 ? 0 : length));
}

// Gives both the distance between rows in column-wise binding and the bytes to log for a
// non-character value. Types not listed depend on the buffer length given at binding.
SQLLEN elementSize(const Record& r) {
  switch (r.type) {
    case SQL_C_TYPE_DATE:
    case SQL_C_TYPE_TIME: return 6;
    case SQL_C_TYPE_TIMESTAMP: return 16;
    case SQL_C_LONG: return 4;
    default: return r.octetLength;
  }
}

// Works on integers, so the offset counts bytes whatever the base points to: base 1000, offset 16,
// step 24 and row 2 give 1064.
unsigned char* at(const void* base, SQLLEN offset, SQLULEN step, SQLULEN row) {
  return reinterpret_cast<unsigned char*>(reinterpret_cast<std::uintptr_t>(base) + offset + step * row);
}

}  // namespace

namespace standin {

// Descriptors and prepared texts stay, so bindings on live handles survive a reset; paramsForget
// drops those.
void paramsReset() {
  std::lock_guard<std::mutex> hold(sLock);
  sScripts.clear();
  sOutputs.clear();
  sRows.clear();
}

// Takes a descriptor or a statement handle, since erasing a missing key does nothing. Without
// this, a new handle at a reused address would inherit the old bindings.
void paramsForget(const void* handle) {
  std::lock_guard<std::mutex> hold(sLock);
  sDescs.erase(handle);
  sPrepared.erase(handle);
}

SQLRETURN paramsBind(void* apd, void* ipd, SQLUSMALLINT n, SQLSMALLINT io, SQLSMALLINT cType, SQLSMALLINT sqlType,
                     SQLULEN size, SQLSMALLINT digits, SQLPOINTER value, SQLLEN length, SQLLEN* indicator) {
  if (n == 0 || !apd || !ipd) return SQL_ERROR;
  std::lock_guard<std::mutex> hold(sLock);
  Desc& ad = sDescs[apd];
  // Binding parameter 1 after parameter 3 leaves the count at 3.
  ad.count = std::max<int>(ad.count, n);
  Record& a = ad.records[n];
  a.type = cType;
  a.data = value;
  a.indicator = indicator;
  // One bound pointer fills both fields; descriptor calls can set them apart later.
  a.octetLengthPtr = indicator;
  a.octetLength = length;
  Desc& id = sDescs[ipd];
  id.count = std::max<int>(id.count, n);
  Record& i = id.records[n];
  i.type = sqlType;
  i.paramType = io;
  i.length = size;
  i.digits = digits;
  return SQL_SUCCESS;
}

// Clears records and counts but keeps set size, bind type and offset, which belong to the
// descriptor and not to a binding.
void paramsUnbind(void* apd, void* ipd) {
  std::lock_guard<std::mutex> hold(sLock);
  for (void* d : {apd, ipd}) {
    sDescs[d].records.clear();
    sDescs[d].count = 0;
  }
}

// False tells the caller the attribute is not kept here. For the three handled, value must point
// to storage of that attribute's own type.
bool paramsGetStmtAttr(void* apd, SQLINTEGER attribute, SQLPOINTER value) {
  std::lock_guard<std::mutex> hold(sLock);
  Desc& d = sDescs[apd];
  switch (attribute) {
    case SQL_ATTR_PARAMSET_SIZE: *static_cast<SQLULEN*>(value) = d.arraySize; return true;
    case SQL_ATTR_PARAM_BIND_TYPE: *static_cast<SQLULEN*>(value) = d.bindType; return true;
    case SQL_ATTR_PARAM_BIND_OFFSET_PTR: *static_cast<SQLLEN**>(value) = d.bindOffset; return true;
    default: return false;
  }
}

bool paramsSetStmtAttr(void* apd, SQLINTEGER attribute, SQLPOINTER value) {
  std::lock_guard<std::mutex> hold(sLock);
  Desc& d = sDescs[apd];
  switch (attribute) {
    // The number travels in the pointer itself. A size of 0 makes execution log no rows.
    case SQL_ATTR_PARAMSET_SIZE: d.arraySize = reinterpret_cast<SQLULEN>(value); return true;
    case SQL_ATTR_PARAM_BIND_TYPE: d.bindType = reinterpret_cast<SQLULEN>(value); return true;
    case SQL_ATTR_PARAM_BIND_OFFSET_PTR: d.bindOffset = static_cast<SQLLEN*>(value); return true;
    default: return false;
  }
}

// Header fields are answered first and ignore the record number; only then is the record checked
// and looked up.
SQLRETURN paramsGetDescField(void* desc, SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value, SQLINTEGER,
                             SQLINTEGER*) {
  std::lock_guard<std::mutex> hold(sLock);
  Desc& d = sDescs[desc];
  if (!value) return SQL_SUCCESS;
  switch (field) {
    // The bind type is an SQLINTEGER field, as the descriptor defines it.
    case SQL_DESC_BIND_TYPE: *static_cast<SQLINTEGER*>(value) = static_cast<SQLINTEGER>(d.bindType); return SQL_SUCCESS;
    case SQL_DESC_BIND_OFFSET_PTR: *static_cast<SQLLEN**>(value) = d.bindOffset; return SQL_SUCCESS;
    case SQL_DESC_ARRAY_SIZE: *static_cast<SQLULEN*>(value) = d.arraySize; return SQL_SUCCESS;
    case SQL_DESC_COUNT: *static_cast<SQLSMALLINT*>(value) = static_cast<SQLSMALLINT>(d.count); return SQL_SUCCESS;
    case SQL_DESC_ARRAY_STATUS_PTR: *static_cast<SQLUSMALLINT**>(value) = d.arrayStatus; return SQL_SUCCESS;
    default: break;
  }
  if (record < 1) return SQL_ERROR;
  // Records past the count do not exist (yet).
  if (record > d.count) return SQL_NO_DATA;
  auto it = d.records.find(record);
  // A number within the count may have no record: after binding just parameter 3, record 1 reads
  // as defaults. Working on a copy keeps a read from creating it.
  Record r = it == d.records.end() ? Record{} : it->second;
  switch (field) {
    case SQL_DESC_DATA_PTR: *static_cast<SQLPOINTER*>(value) = r.data; return SQL_SUCCESS;
    case SQL_DESC_INDICATOR_PTR: *static_cast<SQLLEN**>(value) = r.indicator; return SQL_SUCCESS;
    case SQL_DESC_OCTET_LENGTH_PTR: *static_cast<SQLLEN**>(value) = r.octetLengthPtr; return SQL_SUCCESS;
    case SQL_DESC_OCTET_LENGTH: *static_cast<SQLLEN*>(value) = r.octetLength; return SQL_SUCCESS;
    case SQL_DESC_TYPE: *static_cast<SQLSMALLINT*>(value) = verboseType(r.type); return SQL_SUCCESS;
    case SQL_DESC_CONCISE_TYPE: *static_cast<SQLSMALLINT*>(value) = r.type; return SQL_SUCCESS;
    // A timestamp, 93, answers 93 - 91 + 1 = 3; a type outside the datetime family answers 0.
    case SQL_DESC_DATETIME_INTERVAL_CODE:
      *static_cast<SQLSMALLINT*>(value) = verboseType(r.type) == SQL_DATETIME ? r.type - SQL_TYPE_DATE + SQL_CODE_DATE : 0;
      return SQL_SUCCESS;
    case SQL_DESC_PARAMETER_TYPE: *static_cast<SQLSMALLINT*>(value) = r.paramType; return SQL_SUCCESS;
    default: return SQL_SUCCESS;
  }
}

SQLRETURN paramsSetDescField(void* desc, SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value, SQLINTEGER) {
  std::lock_guard<std::mutex> hold(sLock);
  Desc& d = sDescs[desc];
  switch (field) {
    case SQL_DESC_BIND_TYPE: d.bindType = static_cast<SQLULEN>(reinterpret_cast<std::uintptr_t>(value)); return SQL_SUCCESS;
    case SQL_DESC_BIND_OFFSET_PTR: d.bindOffset = static_cast<SQLLEN*>(value); return SQL_SUCCESS;
    case SQL_DESC_ARRAY_SIZE: d.arraySize = static_cast<SQLULEN>(reinterpret_cast<std::uintptr_t>(value)); return SQL_SUCCESS;
    case SQL_DESC_ARRAY_STATUS_PTR: d.arrayStatus = static_cast<SQLUSMALLINT*>(value); return SQL_SUCCESS;
    case SQL_DESC_COUNT: {
      auto n = static_cast<SQLSMALLINT>(reinterpret_cast<std::intptr_t>(value));
      if (n < 0) return SQL_ERROR;
      d.count = n;
      // Lowering the count discards the records above it, and 0 discards them all. Raising it
      // creates none.
      d.records.erase(d.records.upper_bound(n), d.records.end());
      return SQL_SUCCESS;
    }
    default: break;
  }
  if (record < 1) return SQL_ERROR;
  // Reaching this point creates the record and raises the count, even for a field the switch below
  // ignores.
  d.count = std::max<int>(d.count, record);
  Record& r = d.records[record];
  switch (field) {
    case SQL_DESC_DATA_PTR: r.data = value; return SQL_SUCCESS;
    case SQL_DESC_INDICATOR_PTR: r.indicator = static_cast<SQLLEN*>(value); return SQL_SUCCESS;
    case SQL_DESC_OCTET_LENGTH_PTR: r.octetLengthPtr = static_cast<SQLLEN*>(value); return SQL_SUCCESS;
    case SQL_DESC_OCTET_LENGTH: r.octetLength = static_cast<SQLLEN>(reinterpret_cast<std::intptr_t>(value)); return SQL_SUCCESS;
    // A record's type set on its own unbinds the record, as ODBC has it.
    // A verbose datetime type takes its concise type from the interval code.
    case SQL_DESC_TYPE:
    case SQL_DESC_CONCISE_TYPE: {
      auto t = static_cast<SQLSMALLINT>(reinterpret_cast<std::intptr_t>(value));
      r.type = t;
      // Because of this, a caller must set the data pointer after the type, not before.
      r.data = nullptr;
      return SQL_SUCCESS;
    }
    case SQL_DESC_DATETIME_INTERVAL_CODE: {
      auto code = static_cast<SQLSMALLINT>(reinterpret_cast<std::intptr_t>(value));
      // The verbose type has to be set first for the code to count: SQL_DATETIME followed by code
      // 2 becomes 91 + 2 - 1 = 92, the time type.
      if (r.type == SQL_DATETIME && code >= SQL_CODE_DATE && code <= SQL_CODE_TIMESTAMP)
        r.type = static_cast<SQLSMALLINT>(SQL_TYPE_DATE + code - SQL_CODE_DATE);
      r.data = nullptr;
      return SQL_SUCCESS;
    }
    default: return SQL_SUCCESS;
  }
}

// Takes a snapshot that can be used after the lock is released. It copies the bound addresses, not
// the buffers behind them. An unknown handle yields a default copy and no new entry.
DescCopy descCopy(const void* desc) {
  std::lock_guard<std::mutex> hold(sLock);
  DescCopy out;
  auto it = sDescs.find(desc);
  if (it == sDescs.end()) return out;
  const Desc& d = it->second;
  out.arraySize = d.arraySize;
  out.bindType = d.bindType;
  out.bindOffset = d.bindOffset;
  out.arrayStatus = d.arrayStatus;
  out.count = d.count;
  for (const auto& [n, r] : d.records)
    if (n <= d.count) out.records[n] = DescCopy::Rec{r.type, r.data, r.indicator, r.octetLengthPtr, r.octetLength};
  return out;
}

// A null value unbinds the column, but its record stays in the map with null data, which is why
// the count has to be worked out separately.
void descBindCol(void* ard, int n, SQLSMALLINT cType, SQLPOINTER value, SQLLEN length, SQLLEN* indicator) {
  std::lock_guard<std::mutex> hold(sLock);
  Desc& d = sDescs[ard];
  Record& r = d.records[n];
  r.type = cType;
  r.data = value;
  r.octetLength = length;
  r.indicator = indicator;
  r.octetLengthPtr = indicator;
  if (value) {
    d.count = std::max(d.count, n);
    return;
  }
  // Unbinding the highest bound column lowers the count to the highest
  // one still bound.
  if (n < d.count) return;
  // The map runs in ascending order, so the last hit is the highest. With 1, 2 and 4 bound,
  // unbinding 4 lowers the count to 2; with nothing bound it becomes 0.
  int highest = 0;
  for (const auto& [k, rec] : d.records)
    if (rec.data) highest = k;
  d.count = highest;
}

void descUnbindColumns(void* ard) {
  std::lock_guard<std::mutex> hold(sLock);
  Desc& d = sDescs[ard];
  d.records.clear();
  d.count = 0;
}

// Stores just the text. Scripts are looked up when a question is asked, so one added after the
// prepare still applies, provided the text matches exactly.
void paramsPrepared(const void* stmt, const SQLWCHAR* text, SQLINTEGER length) {
  std::lock_guard<std::mutex> hold(sLock);
  sPrepared[stmt] = textOf(text, length);
}

SQLRETURN paramsNumParams(const void* stmt, SQLSMALLINT* n) {
  std::lock_guard<std::mutex> hold(sLock);
  int count = 0;
  auto p = sPrepared.find(stmt);
  if (p != sPrepared.end()) {
    auto s = sScripts.find(p->second);
    // The highest number is the answer, not how many were scripted: a script for parameter 3 alone
    // gives 3. An unprepared or unscripted statement gives 0.
    if (s != sScripts.end() && !s->second.empty()) count = s->second.rbegin()->first;
  }
  if (n) *n = static_cast<SQLSMALLINT>(count);
  return SQL_SUCCESS;
}

SQLRETURN paramsDescribe(const void* stmt, SQLUSMALLINT n, SQLSMALLINT* type, SQLULEN* size, SQLSMALLINT* digits,
                         SQLSMALLINT* nullable) {
  std::lock_guard<std::mutex> hold(sLock);
  // Unscripted parameters read as varchar(255).
  Described d{SQL_VARCHAR, 255, 0};
  auto p = sPrepared.find(stmt);
  if (p != sPrepared.end()) {
    auto s = sScripts.find(p->second);
    if (s != sScripts.end()) {
      auto e = s->second.find(n);
      if (e != s->second.end()) d = e->second;
    }
  }
  if (type) *type = d.type;
  if (size) *size = d.size;
  if (digits) *digits = d.digits;
  if (nullable) *nullable = SQL_NULLABLE;
  return SQL_SUCCESS;
}

// Replaces the previous log, then goes through the bound parameters in number order and, within
// each, through the rows of the set.
void paramsExecute(void* apd, void* ipd) {
  std::lock_guard<std::mutex> hold(sLock);
  sRows.clear();
  Desc& a = sDescs[apd];
  Desc& i = sDescs[ipd];
  // Read at execution, so the application can shift all value and indicator addresses between
  // executions without binding again.
  SQLLEN offset = a.bindOffset ? *a.bindOffset : 0;
  for (auto& [number, rec] : a.records) {
    if (!rec.data && !rec.indicator) continue;
    // A parameter lacking an implementation record is treated as a plain input; the count test
    // avoids adding one.
    Record described = i.records.count(number) ? i.records[number] : Record{};
    for (SQLULEN r = 0; r < a.arraySize; ++r) {
      StandinParamRow row{};
      row.param = number;
      row.row = static_cast<int>(r);
      row.cType = rec.type;
      row.sqlType = described.type;
      row.ioType = described.paramType;
      // A nonzero bind type is the size of one row structure and steps values and indicators
      // alike: with 24, row 2 lies 48 bytes on. With zero, each array steps by its own element
      // size.
      SQLLEN* ind = rec.indicator
                        ? reinterpret_cast<SQLLEN*>(at(rec.indicator, offset, a.bindType ? a.bindType : sizeof(SQLLEN), r))
                        : nullptr;
      unsigned char* value = rec.data ? at(rec.data, offset, a.bindType ? a.bindType : elementSize(rec), r) : nullptr;
      row.valueAddress = value;
      row.indicatorAddress = ind;
      row.hasIndicator = ind != nullptr;
      SQLLEN length = 0;
      // Copying bytes also works when a row structure leaves the indicator unaligned.
      if (ind) std::memcpy(&length, ind, sizeof length);
      row.indicator = length;
      // A pure output buffer holds nothing to send, so it is not read and its row is logged with
      // length -1. Input/output parameters are still read.
      bool output = described.paramType == SQL_PARAM_OUTPUT;
      if ((ind && length == SQL_NULL_DATA) || !value || output) {
        row.length = -1;
      } else {
        size_t n;
        if (rec.type == SQL_C_CHAR) {
          size_t limit = rec.octetLength > 0 ? static_cast<size_t>(rec.octetLength) : sizeof row.value;
          // Without a usable length, as with SQL_NTS, the text ends at its terminator or at the
          // limit. An indicator of 25 on a 10-byte buffer is cut to 10.
          n = ind && length >= 0 ? static_cast<size_t>(length) : strnlen(reinterpret_cast<char*>(value), limit);
          n = std::min(n, limit);
        } else {
          n = static_cast<size_t>(std::max<SQLLEN>(elementSize(rec), 0));
        }
        // The log keeps what fits in its value array; row.indicator still holds the length the
        // application gave.
        n = std::min(n, sizeof row.value);
        std::memcpy(row.value, value, n);
        row.length = static_cast<int>(n);
      }
      // Logged before any output is written, so an input/output row shows the value that was sent.
      sRows.push_back(row);
      // Scripted outputs go into character buffers, as the server's text.
      auto out = sOutputs.find({number, static_cast<int>(r)});
      if (out == sOutputs.end() || described.paramType == SQL_PARAM_INPUT || rec.type != SQL_C_CHAR) continue;
      // This is the full text length, even when the buffer below takes less.
      SQLLEN written = out->second.null ? SQL_NULL_DATA : static_cast<SQLLEN>(out->second.text.size());
      if (ind) std::memcpy(ind, &written, sizeof written);
      if (!out->second.null && value && rec.octetLength > 0) {
        // One byte is kept for the terminator: "hello" into a 4-byte buffer leaves "hel" while the
        // indicator says 5. A NULL output leaves the buffer as it was.
        size_t n = std::min(out->second.text.size(), static_cast<size_t>(rec.octetLength - 1));
        std::memcpy(value, out->second.text.data(), n);
        value[n] = 0;
      }
    }
  }
}

}  // namespace standin

extern "C" {

// Scripting the same text and number again replaces the earlier description.
void standinScriptParam(const wchar_t* text, int number, short sqlType, unsigned long long size, short digits) {
  std::lock_guard<std::mutex> hold(sLock);
  sScripts[text][number] = Described{sqlType, static_cast<SQLULEN>(size), digits};
}

// Outputs are not tied to a statement: they apply to each later execution with a matching
// parameter and row until paramsReset.
void standinScriptOutput(int number, int row, const char* text) {
  std::lock_guard<std::mutex> hold(sLock);
  sOutputs[{number, row}] = Output{text == nullptr, text ? text : ""};
}

// The answer is the full count even if fewer rows were copied, so capacity 0 asks for the count
// without touching out.
int standinParamRows(StandinParamRow* out, int capacity) {
  std::lock_guard<std::mutex> hold(sLock);
  int n = static_cast<int>(sRows.size());
  for (int k = 0; k < n && k < capacity; ++k) out[k] = sRows[static_cast<size_t>(k)];
  return n;
}

}  // extern "C"
