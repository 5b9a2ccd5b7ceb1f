// The stand-in's scripted answers: a statement executed or prepared with a
// scripted text describes the script's columns and parameters (also through
// its implementation row descriptor) and returns its rows; a connection has
// one active result at a time.
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "standin_script.h"
#include "standin_script_api.h"
#include "standin_rows.h"

namespace {

// One scripted answer, copied from the caller's StandinScript by standinAddScript and read under
// sLock. columns and names run in parallel and a row has one cell per column, so one checked
// column index serves all three.
struct Script {
  std::vector<StandinColumn> columns;
  // Owned copies of the names. The name pointer inside a StandinColumn still refers to the
  // caller's string, so the answers take names from here.
  std::vector<std::wstring> names;
  // An empty optional is SQL NULL, distinct from an empty string.
  std::vector<std::vector<std::optional<std::wstring>>> rows;
  std::vector<StandinParam> params;
  bool fails = false;
  std::wstring state, text;
  int native = 0;
};

// Reading state of one statement handle. script points into sScripts, whose nodes keep their
// address when others are added, so it remains valid until scriptReset clears both maps.
struct Statement {
  const Script* script = nullptr;  // of the last execute or prepare
  bool pending = false;            // a result not read to its end
  size_t next = 0;                 // rows fetched so far
  size_t current = 0;              // the current row (SQLGetData's), from 1; 0 before a fetch
};

// Guards the three maps below. It is also held during calls to postDiag, parentOf and
// statementOfIrd, so those must not wait for another thread that wants it.
std::recursive_mutex sLock;
std::map<std::wstring, Script> sScripts;
std::map<const void*, Statement> sStatements;
std::map<std::string, std::wstring> sLastText;

const wchar_t kBusy[] = L"[Microsoft][ODBC SQL Server Driver]Connection is busy with results for another hstmt";

// A null text and a negative length other than SQL_NTS both give an empty string; a counted text
// needs no terminator.
std::wstring textOf(const SQLWCHAR* t, long long n) {
  if (!t) return {};
  size_t len = n == SQL_NTS ? std::wcslen(reinterpret_cast<const wchar_t*>(t)) : static_cast<size_t>(n < 0 ? 0 : n);
  return std::wstring(reinterpret_cast<const wchar_t*>(t), len);
}

// True while another statement of the same connection has an unread result. The statement itself
// is skipped, so its own old result does not block a new execution.
bool busy(const void* stmt) {
  void* connection = standin::parentOf(stmt);
  for (const auto& [h, s] : sStatements)
    if (h != stmt && s.pending && standin::parentOf(h) == connection) return true;
  return false;
}

// Copies text in characters or bytes; SQL_SUCCESS_WITH_INFO when cut.
SQLRETURN putText(const std::wstring& t, void* out, long long capacity, bool bytes, long long* full) {
  *full = static_cast<long long>(bytes ? t.size() * 2 : t.size());
  // A byte capacity is halved to whole units: 10 bytes hold 5 units, which is 4 characters and the
  // terminator.
  long long units = bytes ? capacity / 2 : capacity;
  // Without a buffer the caller still learns the length, already stored in *full.
  if (!out) return SQL_SUCCESS;
  if (units <= 0) return t.empty() ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO;
  size_t n = t.size();
  SQLRETURN rc = SQL_SUCCESS;
  // Equality counts as cut because the terminator needs a unit: "name" into a capacity of 4
  // becomes "nam", while *full still says 4.
  if (static_cast<long long>(n) >= units) {
    n = static_cast<size_t>(units - 1);
    rc = SQL_SUCCESS_WITH_INFO;
  }
  std::memcpy(out, t.data(), n * sizeof(wchar_t));
  static_cast<wchar_t*>(out)[n] = 0;
  return rc;
}

bool wide(short type) { return type == SQL_WCHAR || type == SQL_WVARCHAR || type == SQL_WLONGVARCHAR; }

// A type outside this list gets an empty name, not an error.
const wchar_t* typeName(short type) {
  switch (type) {
    case SQL_WVARCHAR: return L"nvarchar";
    case SQL_VARCHAR: return L"varchar";
    case SQL_NUMERIC: return L"numeric";
    case SQL_INTEGER: return L"int";
    case SQL_REAL: return L"real";
    case SQL_TYPE_TIMESTAMP: return L"datetime";
    default: return L"";
  }
}

// The column of a statement's script, or null (then 07009 is posted).
const StandinColumn* columnOf(const void* stmt, int col, const Script** script) {
  auto it = sStatements.find(stmt);
  *script = it == sStatements.end() ? nullptr : it->second.script;
  // Nothing is posted here. Callers test *script first and hand back rc when it is null; a null
  // column with a script set means SQL_ERROR.
  if (!*script) return nullptr;
  // Columns count from 1, so column 0 is refused too and callers can subtract 1 afterwards.
  if (col < 1 || col > static_cast<int>((*script)->columns.size())) {
    standin::postDiag(stmt, L"07009", 0, L"[Microsoft][ODBC SQL Server Driver]Invalid Descriptor Index");
    return nullptr;
  }
  return &(*script)->columns[static_cast<size_t>(col - 1)];
}

// Shared end of direct and prepared execution. The order of the checks decides which error shows:
// a queued failure, then a busy connection, then the script's own failure.
SQLRETURN run(void* stmt, const Script* script, SQLRETURN rc) {
  Statement& s = sStatements[stmt];
  // Reset before the checks, so a failed execution leaves no pending result and no current row.
  s.pending = false;
  s.script = script;
  s.next = 0;
  s.current = 0;
  if (rc != SQL_SUCCESS) return rc;
  // Applies to unscripted texts as well. The script stays attached, so SQLExecute can be tried
  // again once the other result has ended.
  if (busy(stmt)) {
    standin::postDiag(stmt, L"HY000", 0, kBusy);
    return SQL_ERROR;
  }
  if (script && script->fails) {
    standin::postDiag(stmt, script->state.c_str(), script->native, script->text.c_str());
    return SQL_ERROR;
  }
  // A script without columns does not occupy the connection. One with columns but no rows does,
  // until a fetch finds the end or the result is closed.
  s.pending = script && !script->columns.empty();
  return rc;
}

}  // namespace

extern "C" void standinAddScript(const StandinScript* in) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  Script s;
  // The bounds 8 and 16 are the array sizes in StandinScript; larger counts are cut to them.
  for (int c = 0; c < in->columns && c < 8; ++c) {
    s.names.emplace_back(in->column[c].name ? in->column[c].name : L"");
    s.columns.push_back(in->column[c]);
  }
  for (int r = 0; r < in->rows && r < 16; ++r) {
    std::vector<std::optional<std::wstring>> row;
    for (int c = 0; c < in->columns && c < 8; ++c)
      row.push_back(in->cell[r][c] ? std::optional<std::wstring>(in->cell[r][c]) : std::nullopt);
    s.rows.push_back(row);
  }
  for (int p = 0; p < in->params && p < 8; ++p) s.params.push_back(in->param[p]);
  // errorState alone decides the failure; a missing errorText becomes an empty message.
  if (in->errorState) {
    s.fails = true;
    s.state = in->errorState;
    s.native = in->errorNative;
    s.text = in->errorText ? in->errorText : L"";
  }
  // Statements keep pointing at the scripts they ran: replace in place.
  sScripts[in->sql] = std::move(s);
}

extern "C" long long standinLastText(const char* function, wchar_t* out, long long capacity) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  auto it = sLastText.find(function);
  if (it == sLastText.end()) return -1;
  long long full = 0;
  // The return code is dropped: a length of capacity or more already tells the caller that the
  // copy was cut.
  putText(it->second, out, capacity, false, &full);
  return full;
}

namespace standin {

// Scripts and statements go together, because a remaining Statement would point at a destroyed
// Script.
void scriptReset() {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  sScripts.clear();
  sStatements.clear();
  sLastText.clear();
}

SQLRETURN scriptExecDirect(void* stmt, const SQLWCHAR* text, long long length, SQLRETURN rc) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  std::wstring t = textOf(text, length);
  // Recorded before rc is looked at, so a call with a queued failure shows up too.
  sLastText["SQLExecDirectW"] = t;
  auto it = sScripts.find(t);
  return run(stmt, it == sScripts.end() ? nullptr : &it->second, rc);
}

// Attaches the script without checking for a busy connection or a scripted failure; both come up
// in run at execution. Columns and parameters can already be described from here on.
SQLRETURN scriptPrepare(void* stmt, const SQLWCHAR* text, long long length, SQLRETURN rc) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  std::wstring t = textOf(text, length);
  sLastText["SQLPrepareW"] = t;
  auto it = sScripts.find(t);
  Statement& s = sStatements[stmt];
  s.pending = false;
  s.next = 0;
  s.current = 0;
  s.script = it == sScripts.end() ? nullptr : &it->second;
  return rc;
}

SQLRETURN scriptExecute(void* stmt, SQLRETURN rc) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  // Uses the script of the last prepare or direct execution; a handle not seen before gets an
  // entry with a null script.
  return run(stmt, sStatements[stmt].script, rc);
}

SQLRETURN scriptNumResultCols(void* stmt, SQLSMALLINT* n, SQLRETURN rc) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  auto it = sStatements.find(stmt);
  const Script* s = it == sStatements.end() ? nullptr : it->second.script;
  // An unscripted statement reports 0 columns; a failing rc leaves *n untouched.
  if (n && rc == SQL_SUCCESS) *n = static_cast<SQLSMALLINT>(s ? s->columns.size() : 0);
  return rc;
}

SQLRETURN scriptDescribeCol(void* stmt, SQLUSMALLINT col, SQLWCHAR* name, SQLSMALLINT length,
                            SQLSMALLINT* nameLength, SQLSMALLINT* type, SQLULEN* size, SQLSMALLINT* digits,
                            SQLSMALLINT* nullable, SQLRETURN rc) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  if (rc != SQL_SUCCESS) return rc;
  const Script* script;
  const StandinColumn* c = columnOf(stmt, col, &script);
  if (!script) return rc;
  if (!c) return SQL_ERROR;
  long long full = 0;
  // A cut name turns the answer into SQL_SUCCESS_WITH_INFO, but the other fields are still filled.
  rc = putText(script->names[col - 1u], name, length, false, &full);
  if (nameLength) *nameLength = static_cast<SQLSMALLINT>(full);
  if (type) *type = c->type;
  if (size) *size = c->size;
  if (digits) *digits = c->digits;
  if (nullable) *nullable = c->nullable;
  return rc;
}

SQLRETURN scriptColAttribute(void* stmt, SQLUSMALLINT col, SQLUSMALLINT field, SQLPOINTER text, SQLSMALLINT length,
                             SQLSMALLINT* outLength, SQLLEN* numeric, SQLRETURN rc) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  if (rc != SQL_SUCCESS) return rc;
  const Script* script;
  const StandinColumn* c = columnOf(stmt, col, &script);
  if (!script) return rc;
  if (!c) return SQL_ERROR;
  // Lengths are in bytes here: the type name "int" reports 6. These answers return early and leave
  // *numeric untouched.
  auto textAnswer = [&](const std::wstring& t) {
    long long full = 0;
    SQLRETURN r = putText(t, text, length, true, &full);
    if (outLength) *outLength = static_cast<SQLSMALLINT>(full);
    return r;
  };
  long long v = 0;
  switch (field) {
    case SQL_COLUMN_NAME:
    case SQL_DESC_NAME: return textAnswer(script->names[col - 1u]);
    case SQL_DESC_TYPE_NAME:
    case SQL_DESC_LOCAL_TYPE_NAME: return textAnswer(typeName(c->type));
    case SQL_DESC_LITERAL_PREFIX:
    // Wide types open with N' and close with a plain quote; the others, numbers included, get a
    // plain quote on both sides.
    case SQL_DESC_LITERAL_SUFFIX: return textAnswer(wide(c->type) && field == SQL_DESC_LITERAL_PREFIX ? L"N'" : L"'");
    case SQL_DESC_CONCISE_TYPE:
    case SQL_DESC_TYPE: v = c->type; break;
    // Bytes, not characters: size 30 gives 60 for nvarchar and 30 for varchar.
    case SQL_DESC_OCTET_LENGTH: v = static_cast<long long>(wide(c->type) ? c->size * 2 : c->size); break;
    case SQL_COLUMN_LENGTH:
    case SQL_COLUMN_PRECISION:
    case SQL_DESC_LENGTH:
    case SQL_DESC_PRECISION: v = static_cast<long long>(c->size); break;
    case SQL_COLUMN_SCALE:
    case SQL_DESC_SCALE: v = c->digits; break;
    case SQL_DESC_NULLABLE: v = c->nullable; break;
    // A field not listed answers 0 in *numeric, with success.
    default: break;
  }
  if (numeric) *numeric = static_cast<SQLLEN>(v);
  return rc;
}

SQLRETURN scriptRowset(void* stmt, size_t want, std::vector<StandinColumn>* columns, std::vector<ScriptRow>* rows,
                       bool* known) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  auto it = sStatements.find(stmt);
  *known = it != sStatements.end() && it->second.script;
  if (!*known) return SQL_SUCCESS;
  Statement& s = it->second;
  if (!s.pending) {
    standin::postDiag(stmt, L"24000", 0, L"[Microsoft][ODBC SQL Server Driver]Invalid cursor state");
    return SQL_ERROR;
  }
  // The connection is freed by the fetch past the end, not by the one that returns the last row. A
  // further fetch then gets 24000.
  if (s.next >= s.script->rows.size()) {
    s.pending = false;
    s.current = 0;
    return SQL_NO_DATA;
  }
  // The last rowset may be short: 5 rows read 2 at a time come as 2, 2 and 1.
  size_t n = std::min(want, s.script->rows.size() - s.next);
  *columns = s.script->columns;
  rows->assign(s.script->rows.begin() + static_cast<long>(s.next), s.script->rows.begin() + static_cast<long>(s.next + n));
  // The first row of the rowset, from 1. With next at 2 and n at 2, rows 3 and 4 are handed out,
  // current becomes 3 and next 4.
  s.current = s.next + 1;
  s.next += n;
  return SQL_SUCCESS;
}

SQLRETURN scriptGetData(void* stmt, SQLUSMALLINT col, SQLSMALLINT type, SQLPOINTER value, SQLLEN length,
                        SQLLEN* indicator, SQLRETURN rc) {
  StandinColumn column{};
  std::optional<std::wstring> cell;
  {
    std::lock_guard<std::recursive_mutex> hold(sLock);
    auto it = sStatements.find(stmt);
    if (it == sStatements.end() || !it->second.script || rc != SQL_SUCCESS) return rc;
    const Statement& s = it->second;
    // The row is checked against the script again, since a replacement under the same text can
    // have fewer rows than at the fetch.
    if (s.current == 0 || s.current > s.script->rows.size() || col < 1 || col > s.script->columns.size()) {
      standin::postDiag(stmt, L"07009", 0, L"[Microsoft][ODBC SQL Server Driver]Invalid Descriptor Index");
      return SQL_ERROR;
    }
    // Copied, because the script may be replaced once the lock is released.
    column = s.script->columns[col - 1u];
    cell = s.script->rows[s.current - 1][col - 1u];
  }
  // The conversion is the row side's, outside this lock.
  return standin::rowsGetData(stmt, col, column, cell, type, value, length, indicator);
}

// True from the prepare on, and still true after a close that keeps the handle.
bool scriptKnows(void* stmt) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  auto it = sStatements.find(stmt);
  return it != sStatements.end() && it->second.script != nullptr;
}

SQLRETURN scriptNumParams(void* stmt, SQLSMALLINT* n, SQLRETURN rc) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  auto it = sStatements.find(stmt);
  const Script* s = it == sStatements.end() ? nullptr : it->second.script;
  if (n && rc == SQL_SUCCESS) *n = static_cast<SQLSMALLINT>(s ? s->params.size() : 0);
  return rc;
}

SQLRETURN scriptDescribeParam(void* stmt, SQLUSMALLINT n, SQLSMALLINT* type, SQLULEN* size, SQLSMALLINT* digits,
                              SQLSMALLINT* nullable, SQLRETURN rc) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  auto it = sStatements.find(stmt);
  const Script* s = it == sStatements.end() ? nullptr : it->second.script;
  if (!s || rc != SQL_SUCCESS) return rc;
  // Parameters count from 1; refusing 0 here keeps n - 1u from wrapping.
  if (n < 1 || n > s->params.size()) {
    standin::postDiag(stmt, L"07009", 0, L"[Microsoft][ODBC SQL Server Driver]Invalid Descriptor Index");
    return SQL_ERROR;
  }
  const StandinParam& p = s->params[n - 1u];
  if (type) *type = p.type;
  if (size) *size = p.size;
  if (digits) *digits = p.digits;
  if (nullable) *nullable = p.nullable;
  return rc;
}

SQLRETURN scriptMoreResults(void* stmt, SQLRETURN rc) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  auto it = sStatements.find(stmt);
  if (it == sStatements.end() || !it->second.script || rc != SQL_SUCCESS) return rc;
  // A script holds one result, so there is no next one; clearing pending lets other statements of
  // the connection execute.
  it->second.pending = false;
  return SQL_NO_DATA;
}

void scriptClose(void* stmt, bool drop) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  auto it = sStatements.find(stmt);
  if (it == sStatements.end()) return;
  if (drop) {
    // Erased so that a new handle at the same address starts without a script.
    sStatements.erase(it);
  } else {
    // The script stays attached for another SQLExecute; run sets next back to 0.
    it->second.pending = false;
    it->second.current = 0;
  }
}

SQLRETURN scriptGetDescField(void* desc, SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value, SQLINTEGER length,
                             SQLINTEGER* outLength, SQLRETURN rc) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  void* stmt = standin::statementOfIrd(desc);
  // Record 0 addresses the descriptor's header, which no script describes, so rc goes back
  // unchanged.
  if (!stmt || rc != SQL_SUCCESS || record < 1) return rc;
  const Script* script;
  const StandinColumn* c = columnOf(stmt, record, &script);
  if (!script) return rc;
  if (!c) return SQL_ERROR;
  auto small = [&](long long v) {
    if (value) *static_cast<SQLSMALLINT*>(value) = static_cast<SQLSMALLINT>(v);
    if (outLength) *outLength = 2;
    return rc;
  };
  auto textAnswer = [&](const std::wstring& t) {
    long long full = 0;
    SQLRETURN r = putText(t, value, length, true, &full);
    if (outLength) *outLength = static_cast<SQLINTEGER>(full);
    return r;
  };
  switch (field) {
    case SQL_DESC_NAME: return textAnswer(script->names[record - 1]);
    case SQL_DESC_TYPE_NAME: return textAnswer(typeName(c->type));
    case SQL_DESC_CONCISE_TYPE:
    case SQL_DESC_TYPE: return small(c->type);
    case SQL_DESC_PRECISION: return small(static_cast<long long>(c->size));
    case SQL_DESC_SCALE: return small(c->digits);
    case SQL_DESC_LENGTH:
      // Written at the field's own width, not through small: a 2-byte write would leave the rest
      // of the caller's SQLULEN unset.
      if (value) *static_cast<SQLULEN*>(value) = c->size;
      if (outLength) *outLength = sizeof(SQLULEN);
      return rc;
    case SQL_DESC_OCTET_LENGTH:
      if (value) *static_cast<SQLLEN*>(value) = static_cast<SQLLEN>(wide(c->type) ? c->size * 2 : c->size);
      if (outLength) *outLength = sizeof(SQLLEN);
      return rc;
    case SQL_DESC_NUM_PREC_RADIX:
      if (value) *static_cast<SQLINTEGER*>(value) = c->type == SQL_NUMERIC || c->type == SQL_INTEGER ? 10 : 0;
      if (outLength) *outLength = 4;
      return rc;
    default: return rc;
  }
}

SQLRETURN scriptGetDescRec(void* desc, SQLSMALLINT record, SQLWCHAR* name, SQLSMALLINT nameMax,
                           SQLSMALLINT* nameLength, SQLSMALLINT* type, SQLSMALLINT* subtype, SQLLEN* length,
                           SQLSMALLINT* precision, SQLSMALLINT* scale, SQLSMALLINT* nullable, SQLRETURN rc) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  void* stmt = standin::statementOfIrd(desc);
  // Record 0 is not let through as in scriptGetDescField; columnOf posts 07009 for it.
  if (!stmt || rc != SQL_SUCCESS) return rc;
  const Script* script;
  const StandinColumn* c = columnOf(stmt, record, &script);
  if (!script) return rc;
  if (!c) return SQL_ERROR;
  long long full = 0;
  rc = putText(script->names[record - 1], name, nameMax, false, &full);
  if (nameLength) *nameLength = static_cast<SQLSMALLINT>(full);
  if (type) *type = c->type;
  if (subtype) *subtype = 0;
  if (length) *length = static_cast<SQLLEN>(wide(c->type) ? c->size * 2 : c->size);
  if (precision) *precision = static_cast<SQLSMALLINT>(c->size);
  if (scale) *scale = c->digits;
  if (nullable) *nullable = c->nullable;
  return rc;
}

}  // namespace standin
