// A stand-in for the platform's SQLSRV32.DLL, for the mapper's tests: it
// hands out handles of its own, answers SQL_SUCCESS unless told otherwise,
// keeps diagnostic records per handle and logs every call.
#include <windows.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "standin_api.h"
#include "standin_script.h"
#include "standin_catalog.h"
#include "standin_params.h"
#include "standin_rows.h"

namespace {

// Answers the ODBC entry points from memory. An entry point first builds a Call, which logs it and
// picks up any result a test has forced. It then returns that result or passes the work to the
// script, parameter or row helpers of namespace standin. Handles are plain heap objects whose
// addresses sit in sHandles, and a pointer is looked up there before it is used as a Handle. The
// control functions change shared state that later calls read, so a test sets results and
// diagnostics before the call they are meant for. sLock guards that state.
struct Diag {
  std::wstring state;
  int native;
  std::wstring text;
  // A record of a fetched row names its row and column; any other answers
  // numbers derived from its place.
  bool placed = false;
  // Read only when placed is true; otherwise SQLGetDiagFieldW derives both numbers from the
  // record's position.
  long long row = 0;
  int column = 0;
};

// A statement owns its four implicit descriptors, and dropHandle frees them with it. The parent
// and the current descriptors are borrowed pointers. For an implicit descriptor the parent is the
// statement; for an explicit one it is the handle it was allocated on.
struct Handle {
  short type;
  Handle* parent;
  Handle* implicitDesc[4];  // ARD, APD, IRD, IPD of a statement
  // Null means that the statement uses its own descriptor, implicitDesc[0] here and
  // implicitDesc[1] for currentApd. Readers must apply that fallback, as rowDesc and paramDesc do.
  Handle* currentArd;
  Handle* currentApd;
  // The records that can be read now. Those in queued stay invisible until the next non-diagnostic
  // call on this handle moves them here.
  std::vector<Diag> diags;
  std::vector<Diag> queued;
};

// Recursive because entry points hold it while they call helpers such as rowDesc, paramDesc or
// Call::second, which lock it again on the same thread.
std::recursive_mutex sLock;
// The addresses of the handles that exist now, of all four types, implicit descriptors included.
std::set<const void*> sHandles;
std::vector<StandinCall> sLog;
// Forced results by function name, one per name and good for one call. Setting a name again before
// that call replaces the earlier result.
std::map<std::string, short> sNextResult;
// Handle types whose next allocation fails. Being a set, it holds a type once, so two requests
// before an allocation still cause one failure.
std::set<short> sFailAlloc;
std::map<unsigned short, std::wstring> sInfo;
// Called at the start of every SQLGetDiagRecW, outside the stand-in's lock.
void (*sDiagHook)(void*) = nullptr;
// Handed to sDiagHook unchanged; the two are set and read together under the lock.
void* sDiagHookContext = nullptr;

// Compares the address without reading through it, so null, a freed handle or a foreign pointer
// can be passed in. The caller must keep sLock for as long as it uses the result.
Handle* live(const void* p) {
  return sHandles.count(p) ? static_cast<Handle*>(const_cast<void*>(p)) : nullptr;
}

// The caller must hold sLock. The implicit descriptors start as null, and SQLAllocHandle fills
// them in for statements only.
Handle* makeHandle(short type, Handle* parent) {
  auto* h = new Handle{type, parent, {}, nullptr, nullptr, {}, {}};
  sHandles.insert(h);
  return h;
}

// Frees the implicit descriptors first. The recursion ends there, because a descriptor has no
// implicit descriptors of its own. The caller must hold sLock and must not use h afterwards.
void dropHandle(Handle* h) {
  if (!h) return;
  for (Handle* d : h->implicitDesc) dropHandle(d);
  // Statements that used a freed explicit descriptor go back to their own.
  if (h->type == SQL_HANDLE_DESC)
    for (const void* p : sHandles) {
      // The cast drops the const of the set's element type; the objects themselves were created as
      // non-const.
      Handle* s = static_cast<Handle*>(const_cast<void*>(p));
      if (s->currentArd == h) s->currentArd = nullptr;
      if (s->currentApd == h) s->currentApd = nullptr;
    }
  // The helpers key what they keep on the handle's address, which the allocator may give to a
  // later handle, so they are told before the delete.
  standin::paramsForget(h);
  standin::rowsForget(h);
  sHandles.erase(h);
  delete h;
}

// The statement's current application parameter descriptor, or its
// implementation one.
void* paramDesc(const void* stmt, bool implementation) {
  // Takes the lock itself, so it can be called with or without it held. The result is an untyped
  // pointer because Handle is private to this file while the parameter helpers live outside it.
  std::lock_guard<std::recursive_mutex> hold(sLock);
  Handle* h = live(stmt);
  if (!h || h->type != SQL_HANDLE_STMT) return nullptr;
  return implementation ? h->implicitDesc[3] : h->currentApd ? h->currentApd : h->implicitDesc[1];
}

// One call: logs it, moves queued records in (unless it reads
// diagnostics) and answers the queued result or rc.
struct Call {
  // The order matters: the call is logged before the handle is looked up, so a call on an invalid
  // handle is logged too. A forced result is used up here, even if the entry point later returns
  // something else.
  Call(const char* name, const void* handle, bool diagnostic = false) {
    std::lock_guard<std::recursive_mutex> hold(sLock);
    StandinCall c{};
    // The entry was zeroed above, so copying at most one character less than the array leaves a
    // terminating zero.
    std::strncpy(c.function, name, sizeof c.function - 1);
    c.handle = const_cast<void*>(handle);
    if (sLog.size() < 100000) sLog.push_back(c);
    index = sLog.size() - 1;
    Handle* h = live(handle);
    if (h && !diagnostic) {
      // Replaces the records of the previous call. For example, with one record queued, the next
      // SQLExecute makes it readable as record 1, and a second SQLExecute leaves none.
      h->diags = std::move(h->queued);
      // A moved-from vector has unspecified contents, so it is emptied explicitly; otherwise old
      // records might show up again.
      h->queued.clear();
    }
    auto it = sNextResult.find(name);
    if (it != sNextResult.end()) {
      result = it->second;
      sNextResult.erase(it);
    }
  }
  // Returns the Call so that arguments can be chained. The position i is not checked against the
  // array; the entry points here use 0 to 7.
  Call& arg(int i, long long v) {
    std::lock_guard<std::recursive_mutex> hold(sLock);
    if (index < sLog.size()) sLog[index].args[i] = v;
    return *this;
  }
  Call& ptr(int i, const void* p) { return arg(i, reinterpret_cast<long long>(p)); }
  // Records the other handle of a call: the new one of SQLAllocHandle or the target of
  // SQLCopyDesc.
  Call& second(const void* p) {
    std::lock_guard<std::recursive_mutex> hold(sLock);
    if (index < sLog.size()) sLog[index].handle2 = const_cast<void*>(p);
    return *this;
  }
  // Copies the text into the log entry, since the caller's buffer may change after the call. A
  // null text leaves the entry's text empty.
  Call& text(const SQLWCHAR* t, long long n) {
    std::lock_guard<std::recursive_mutex> hold(sLock);
    if (!t || index >= sLog.size()) return *this;
    // SQL_NTS means that the text ends at its zero; any other negative length counts as 0. A
    // length of 300 is cut to 255 below, which leaves room for the terminator.
    size_t len = n == SQL_NTS ? std::wcslen(reinterpret_cast<const wchar_t*>(t)) : static_cast<size_t>(n < 0 ? 0 : n);
    if (len > 255) len = 255;
    std::memcpy(sLog[index].text, t, len * sizeof(wchar_t));
    sLog[index].text[len] = 0;
    return *this;
  }
  // A position rather than a pointer, because the log may move its entries as it grows. The
  // methods check it again because standinReset can empty the log in between.
  size_t index;
  SQLRETURN result = SQL_SUCCESS;
};

// Copies a text out by the ODBC rules for string results. With bytes set, capacity and outLength
// count bytes, otherwise characters. Truncation turns SQL_SUCCESS into SQL_SUCCESS_WITH_INFO,
// while any other result in rc is kept, so a forced error survives.
void copyText(const std::wstring& t, SQLWCHAR* out, long long capacity, SQLSMALLINT* outLength, bool bytes,
              SQLRETURN* rc) {
  // The full length is reported even when the text does not fit, so the caller can tell how large
  // a buffer it needs.
  if (outLength) *outLength = static_cast<SQLSMALLINT>(bytes ? t.size() * 2 : t.size());
  long long units = bytes ? capacity / 2 : capacity;
  if (!out || units <= 0) {
    // Without room for even one character nothing is written, and only a non-empty text counts as
    // truncated.
    if (!t.empty() && *rc == SQL_SUCCESS) *rc = SQL_SUCCESS_WITH_INFO;
    return;
  }
  size_t n = t.size();
  // Equal is already too long, because the terminator needs a place. "ODBC 3.0" has 8 characters:
  // a buffer of 16 bytes gives 8 units, so 7 characters and a zero are written and the length is
  // reported as 16. With 18 bytes it fits.
  if (static_cast<long long>(n) >= units) {
    n = static_cast<size_t>(units - 1);
    if (*rc == SQL_SUCCESS) *rc = SQL_SUCCESS_WITH_INFO;
  }
  std::memcpy(out, t.data(), n * sizeof(wchar_t));
  out[n] = 0;
}

// The statement's current application row descriptor.
Handle* rowDesc(const void* stmt) {
  // Locks for itself because SQLGetStmtAttrW calls it before taking the lock. The result is null
  // for anything but a live statement.
  std::lock_guard<std::recursive_mutex> hold(sLock);
  Handle* h = live(stmt);
  if (!h || h->type != SQL_HANDLE_STMT) return nullptr;
  return h->currentArd ? h->currentArd : h->implicitDesc[0];
}

}  // namespace

extern "C" {

// ---- control ----

void standinReset() {
  // Existing handles stay live and keep their current and queued records, so a test that wants a
  // clean count must free its handles itself.
  std::lock_guard<std::recursive_mutex> hold(sLock);
  sLog.clear();
  sNextResult.clear();
  sFailAlloc.clear();
  sInfo.clear();
  sDiagHook = nullptr;
  sDiagHookContext = nullptr;
  standin::scriptReset();
  standin::paramsReset();
}
// The name must match the logged one exactly, including the W, as in "SQLExecDirectW". A name that
// no call uses waits until standinReset.
void standinSetNextResult(const char* function, short rc) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  sNextResult[function] = rc;
}
// Applies to the next SQLAllocHandle for this type, whichever parent handle it is given.
void standinFailNextAlloc(short type) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  sFailAlloc.insert(type);
}
// Queue the record before the call it should belong to. For a handle that is not live the request
// is dropped silently.
void standinQueueDiag(void* handle, const wchar_t* state, int native, const wchar_t* text) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  if (Handle* h = live(handle)) h->queued.push_back(Diag{state, native, text});
}
// Unlike a forced result, the text stays in force for later SQLGetInfoW calls until it is replaced
// or standinReset runs.
void standinSetInfo(unsigned short info, const wchar_t* text) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  sInfo[info] = text;
}
// Counts from the last standinReset and includes calls that failed or were given an invalid
// handle.
int standinCallCount(const char* function) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  int n = 0;
  for (const StandinCall& c : sLog) n += std::strcmp(c.function, function) == 0;
  return n;
}
int standinLastCall(const char* function, StandinCall* out) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  // Walks from the newest entry back. The test reads i before lowering it, so the unsigned counter
  // stops at 0 instead of wrapping. Without a match, out is left untouched.
  for (size_t i = sLog.size(); i-- > 0;)
    if (std::strcmp(sLog[i].function, function) == 0) {
      *out = sLog[i];
      return 1;
    }
  return 0;
}
// A null hook turns the callback off. The context must stay valid for as long as the hook is set.
void standinSetDiagHook(void (*hook)(void*), void* context) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  sDiagHook = hook;
  sDiagHookContext = context;
}
// Tells handles made here from other pointers by address alone, so p may point to anything.
int standinIsPlatformHandle(const void* p) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  return live(p) != nullptr;
}
// Implicit descriptors count as well: a single allocated statement adds 1 to SQL_HANDLE_STMT and 4
// to SQL_HANDLE_DESC.
int standinLiveHandles(short type) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  int n = 0;
  for (const void* p : sHandles) n += static_cast<const Handle*>(p)->type == type;
  return n;
}

// ---- scripted answers: the call log in order, and what the scripts need ----

int standinCallTotal() {
  // Gives the upper bound for standinCallAt, whose indexes start at 0 with the oldest call.
  std::lock_guard<std::recursive_mutex> hold(sLock);
  return static_cast<int>(sLog.size());
}
int standinCallAt(int index, StandinCall* out) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  // The sign is tested before the cast, since a negative index would become a huge unsigned one.
  // Outside the log, out stays as it was.
  if (index < 0 || static_cast<size_t>(index) >= sLog.size()) return 0;
  *out = sLog[static_cast<size_t>(index)];
  return 1;
}

}  // extern "C"

namespace standin {

// Gives the statement for an implicit descriptor, the handle passed to SQLAllocHandle for other
// child handles, and null for an environment or an unknown handle.
void* parentOf(const void* handle) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  Handle* h = live(handle);
  return h ? h->parent : nullptr;
}
// Returns the statement only for its implementation row descriptor, at index 2. Its other three
// descriptors give null, and so does an explicit descriptor, whose parent is not a statement.
void* statementOfIrd(const void* desc) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  Handle* d = live(desc);
  if (!d || d->type != SQL_HANDLE_DESC || !d->parent || d->parent->type != SQL_HANDLE_STMT) return nullptr;
  return d->parent->implicitDesc[2] == d ? d->parent : nullptr;
}
// Adds straight to the readable records, so the record belongs to the call in progress. It must
// run after that call's Call object is built, because building it replaces the list.
void postDiag(const void* handle, const wchar_t* state, int native, const wchar_t* text) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  if (Handle* h = live(handle)) h->diags.push_back(Diag{state, native, text});
}
// Like postDiag, but with native code 0 and a fixed row and column, which SQLGetDiagFieldW then
// reports in place of the derived numbers.
void postRowDiag(const void* handle, const wchar_t* state, const wchar_t* text, long long row, int column) {
  std::lock_guard<std::recursive_mutex> hold(sLock);
  if (Handle* h = live(handle)) h->diags.push_back(Diag{state, 0, text, true, row, column});
}
// Makes the file-local rowDesc reachable for the helpers in other files, as an untyped pointer.
void* rowDescOf(const void* stmt) { return rowDesc(stmt); }

}  // namespace standin

extern "C" {

// ---- handles ----

SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) {
  // The call is logged under the parent handle, so forced diagnostics for a failed allocation are
  // queued on the parent.
  Call c("SQLAllocHandle", input);
  c.arg(0, type).ptr(1, output);
  std::lock_guard<std::recursive_mutex> hold(sLock);
  // erase returns how many entries it removed, so this both tests the request and uses it up. It
  // comes before the creation, so a failed allocation leaves no handle behind.
  if (sFailAlloc.erase(type)) return SQL_ERROR;
  // A forced SQL_SUCCESS_WITH_INFO still creates the handle and is returned at the end; any other
  // forced result stops here.
  if (c.result != SQL_SUCCESS && c.result != SQL_SUCCESS_WITH_INFO) return c.result;
  if (type < SQL_HANDLE_ENV || type > SQL_HANDLE_DESC) return SQL_ERROR;
  Handle* parent = live(input);
  // An environment has no parent. Any other type needs a live one, or the new handle would hang on
  // an unknown address.
  if (type != SQL_HANDLE_ENV && !parent) return SQL_INVALID_HANDLE;
  if (!output) return SQL_ERROR;
  Handle* h = makeHandle(type, parent);
  if (type == SQL_HANDLE_STMT)
    for (Handle*& d : h->implicitDesc) {
      // Each descriptor is made like a child of the connection and then linked to the statement.
      // statementOfIrd depends on that link to tell implicit descriptors from explicit ones.
      d = makeHandle(SQL_HANDLE_DESC, parent);
      d->parent = h;
    }
  *output = h;
  // The new handle goes into the log entry too, so a test can find it there after the call.
  c.second(h);
  return c.result;
}

// A forced result other than SQL_SUCCESS leaves the handle alive. The type must match the one it
// was allocated with.
SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT type, SQLHANDLE handle) {
  Call c("SQLFreeHandle", handle);
  c.arg(0, type);
  std::lock_guard<std::recursive_mutex> hold(sLock);
  if (c.result != SQL_SUCCESS) return c.result;
  Handle* h = live(handle);
  if (!h || h->type != type) return SQL_INVALID_HANDLE;
  // The script's state is closed while h is still valid, before dropHandle deletes it.
  if (type == SQL_HANDLE_STMT) standin::scriptClose(h, true);
  dropHandle(h);
  return SQL_SUCCESS;
}

// The options act only when no other result is forced. An unknown option on a live statement
// changes nothing and still succeeds.
SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT handle, SQLUSMALLINT option) {
  Call c("SQLFreeStmt", handle);
  c.arg(0, option);
  std::lock_guard<std::recursive_mutex> hold(sLock);
  Handle* h = live(handle);
  if (!h) return SQL_INVALID_HANDLE;
  // Unbinds through the current row descriptor, so with an explicit one set, that one loses its
  // columns and not the statement's own.
  if (c.result == SQL_SUCCESS && option == SQL_UNBIND) standin::descUnbindColumns(rowDesc(h));
  if (c.result == SQL_SUCCESS && (option == SQL_CLOSE || option == SQL_DROP)) standin::scriptClose(h, option == SQL_DROP);
  if (c.result == SQL_SUCCESS && option == SQL_RESET_PARAMS) standin::paramsUnbind(paramDesc(h, false), paramDesc(h, true));
  // Must stay last, because h is deleted here and the steps above still use it.
  if (c.result == SQL_SUCCESS && option == SQL_DROP) dropHandle(h);
  return c.result;
}

SQLRETURN SQL_API SQLGetStmtAttrW(SQLHSTMT handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length,
                                  SQLINTEGER* outLength) {
  Call c("SQLGetStmtAttrW", handle);
  c.arg(0, attribute).ptr(1, value).arg(2, length).ptr(3, outLength);
  // The row helpers get the first chance. The attributes they do not answer fall through to the
  // descriptors and then to the parameter helpers.
  if (c.result == SQL_SUCCESS && standin::rowsGetStmtAttr(handle, rowDesc(handle), attribute, value)) return c.result;
  std::lock_guard<std::recursive_mutex> hold(sLock);
  Handle* h = live(handle);
  if (!h) return SQL_INVALID_HANDLE;
  if (c.result != SQL_SUCCESS || !value) return c.result;
  Handle* d = nullptr;
  switch (attribute) {
    // Reports the explicit descriptor if one is set, and otherwise the statement's own, so the
    // caller gets a usable handle either way.
    case SQL_ATTR_APP_ROW_DESC: d = h->currentArd ? h->currentArd : h->implicitDesc[0]; break;
    case SQL_ATTR_APP_PARAM_DESC: d = h->currentApd ? h->currentApd : h->implicitDesc[1]; break;
    case SQL_ATTR_IMP_ROW_DESC: d = h->implicitDesc[2]; break;
    case SQL_ATTR_IMP_PARAM_DESC: d = h->implicitDesc[3]; break;
    default:
      // An attribute that no helper answers reads as 7, written at full SQLULEN width, so the
      // caller's buffer must be that large.
      if (!standin::paramsGetStmtAttr(paramDesc(h, false), attribute, value)) *static_cast<SQLULEN*>(value) = 7;
      return c.result;
  }
  *static_cast<SQLHDESC*>(value) = d;
  return c.result;
}

SQLRETURN SQL_API SQLSetStmtAttrW(SQLHSTMT handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length) {
  Call c("SQLSetStmtAttrW", handle);
  c.arg(0, attribute).ptr(1, value).arg(2, length);
  std::lock_guard<std::recursive_mutex> hold(sLock);
  Handle* h = live(handle);
  if (!h) return SQL_INVALID_HANDLE;
  if (c.result != SQL_SUCCESS) return c.result;
  if (attribute == SQL_ATTR_APP_ROW_DESC || attribute == SQL_ATTR_APP_PARAM_DESC) {
    // Null is accepted and returns the statement to its own descriptor.
    Handle* d = static_cast<Handle*>(value);
    // live must be asked before d->type is read, because the value comes from the caller and may
    // not be a handle at all.
    if (d && (!live(d) || d->type != SQL_HANDLE_DESC)) return SQL_INVALID_HANDLE;
    (attribute == SQL_ATTR_APP_ROW_DESC ? h->currentArd : h->currentApd) = d;
  }
  // Runs after the descriptor switch above, so rowDesc and paramDesc already give the new
  // descriptor. The parameter helpers see only what the row helpers did not take.
  if (!standin::rowsSetStmtAttr(h, rowDesc(h), attribute, value))
    standin::paramsSetStmtAttr(paramDesc(h, false), attribute, value);
  return c.result;
}

// Closes nothing: the statements and descriptors of the connection stay live until they are freed
// one by one.
SQLRETURN SQL_API SQLDisconnect(SQLHDBC handle) { return Call("SQLDisconnect", handle).result; }

// ---- diagnostics ----

SQLRETURN SQL_API SQLGetDiagRecW(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, SQLWCHAR* state,
                                 SQLINTEGER* native, SQLWCHAR* text, SQLSMALLINT length, SQLSMALLINT* textLength) {
  // The true marks a diagnostic call, so reading the records does not replace them and they can be
  // read again.
  Call c("SQLGetDiagRecW", handle, true);
  c.arg(0, type).arg(1, record).arg(2, length);
  void (*hook)(void*) = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::recursive_mutex> hold(sLock);
    hook = sDiagHook;
    context = sDiagHookContext;
  }
  if (hook) hook(context);
  std::lock_guard<std::recursive_mutex> hold(sLock);
  // Looked up after the hook has run, because the hook may free the handle or change its records.
  Handle* h = live(handle);
  if (!h || h->type != type) return SQL_INVALID_HANDLE;
  // Records count from 1: with two records, 1 and 2 are answered, while 0 and 3 give SQL_NO_DATA,
  // which ends a caller's reading loop.
  if (record < 1 || static_cast<size_t>(record) > h->diags.size()) return SQL_NO_DATA;
  const Diag& d = h->diags[static_cast<size_t>(record - 1)];
  if (state) {
    // The buffer must hold six characters: five of state and a zero. Clearing it first also pads a
    // shorter state.
    std::memset(state, 0, 6 * sizeof(SQLWCHAR));
    std::memcpy(state, d.state.data(), (d.state.size() < 5 ? d.state.size() : 5) * sizeof(wchar_t));
  }
  if (native) *native = d.native;
  SQLRETURN rc = c.result;
  // Here the length counts characters, whereas SQLGetDiagFieldW below counts bytes.
  copyText(d.text, text, length, textLength, false, &rc);
  return rc;
}

// Header fields are answered first and need no record. The record number is checked only for the
// fields after them.
SQLRETURN SQL_API SQLGetDiagFieldW(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, SQLSMALLINT field,
                                   SQLPOINTER value, SQLSMALLINT length, SQLSMALLINT* stringLength) {
  Call c("SQLGetDiagFieldW", handle, true);
  c.arg(0, type).arg(1, record).arg(2, field).arg(3, length);
  std::lock_guard<std::recursive_mutex> hold(sLock);
  Handle* h = live(handle);
  if (!h || h->type != type) return SQL_INVALID_HANDLE;
  // The two lambdas differ in the width they write. SQLLEN has 8 bytes on 64-bit Windows and
  // SQLINTEGER has 4, so the wrong one would overrun the caller's variable or leave half of it
  // unset. A null value pointer is accepted by both.
  auto number = [&](SQLINTEGER v) {
    if (value) *static_cast<SQLINTEGER*>(value) = v;
    return SQL_SUCCESS;
  };
  auto wideNumber = [&](SQLLEN v) {  // the SQLLEN fields
    if (value) *static_cast<SQLLEN*>(value) = v;
    return SQL_SUCCESS;
  };
  SQLRETURN rc = c.result;
  switch (field) {
    case SQL_DIAG_NUMBER: return number(static_cast<SQLINTEGER>(h->diags.size()));
    // These header numbers are fixed and differ from one another, so a test can tell which field
    // was really asked for.
    case SQL_DIAG_CURSOR_ROW_COUNT: return wideNumber(11);
    case SQL_DIAG_ROW_COUNT: return wideNumber(12);
    case SQL_DIAG_DYNAMIC_FUNCTION_CODE: return number(13);
    case SQL_DIAG_DYNAMIC_FUNCTION:
      copyText(L"DYNAMIC", static_cast<SQLWCHAR*>(value), length, stringLength, true, &rc);
      return rc;
    default: break;
  }
  if (record < 1 || static_cast<size_t>(record) > h->diags.size()) return SQL_NO_DATA;
  const Diag& d = h->diags[static_cast<size_t>(record - 1)];
  switch (field) {
    case SQL_DIAG_NATIVE: return number(d.native);
    // A record without a place of its own answers from its number: record 2 gives row 20 and
    // column 21.
    case SQL_DIAG_ROW_NUMBER: return wideNumber(d.placed ? static_cast<SQLLEN>(d.row) : record * 10);
    case SQL_DIAG_COLUMN_NUMBER: return number(d.placed ? d.column : record * 10 + 1);
    case SQL_DIAG_SQLSTATE: copyText(d.state, static_cast<SQLWCHAR*>(value), length, stringLength, true, &rc); return rc;
    case SQL_DIAG_MESSAGE_TEXT: copyText(d.text, static_cast<SQLWCHAR*>(value), length, stringLength, true, &rc); return rc;
    case SQL_DIAG_CLASS_ORIGIN:
    case SQL_DIAG_SUBCLASS_ORIGIN:
      copyText(L"ODBC 3.0", static_cast<SQLWCHAR*>(value), length, stringLength, true, &rc);
      return rc;
    case SQL_DIAG_CONNECTION_NAME:
    case SQL_DIAG_SERVER_NAME:
      copyText(L"standin", static_cast<SQLWCHAR*>(value), length, stringLength, true, &rc);
      return rc;
    default: return SQL_ERROR;
  }
}

// Logs only the statement handle and writes none of the outputs.
SQLRETURN SQL_API SQLError(SQLHENV, SQLHDBC, SQLHSTMT handle, SQLCHAR*, SQLINTEGER*, SQLCHAR*, SQLSMALLINT,
                           SQLSMALLINT*) {
  return Call("SQLError", handle).result;
}

// Answers any info type as text, with lengths in bytes. A type that was not set with
// standinSetInfo gives an empty string.
SQLRETURN SQL_API SQLGetInfoW(SQLHDBC handle, SQLUSMALLINT info, SQLPOINTER value, SQLSMALLINT length,
                              SQLSMALLINT* outLength) {
  Call c("SQLGetInfoW", handle);
  c.arg(0, info).ptr(1, value).arg(2, length).ptr(3, outLength);
  std::lock_guard<std::recursive_mutex> hold(sLock);
  SQLRETURN rc = c.result;
  auto it = sInfo.find(info);
  copyText(it == sInfo.end() ? std::wstring() : it->second, static_cast<SQLWCHAR*>(value), length, outLength, true,
           &rc);
  return rc;
}

// ---- everything else: logged, answered ----

#define STANDIN_CALL(name, h) Call c(#name, h)

// The binding goes into the row descriptor that is current at this moment; a later switch to
// another descriptor does not carry it along.
SQLRETURN SQL_API SQLBindCol(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT type, SQLPOINTER value, SQLLEN length,
                             SQLLEN* ind) {
  STANDIN_CALL(SQLBindCol, h);
  c.arg(0, col).arg(1, type).ptr(2, value).arg(3, length).ptr(4, ind);
  if (c.result != SQL_SUCCESS) return c.result;
  return standin::rowsBindCol(h, rowDesc(h), col, type, value, length, ind);
}
// The indicator pointer is passed on but not logged. One call feeds both sides: the application
// descriptor and the implementation one.
SQLRETURN SQL_API SQLBindParameter(SQLHSTMT h, SQLUSMALLINT n, SQLSMALLINT io, SQLSMALLINT cType, SQLSMALLINT sqlType,
                                   SQLULEN size, SQLSMALLINT digits, SQLPOINTER value, SQLLEN length, SQLLEN* ind) {
  STANDIN_CALL(SQLBindParameter, h);
  c.arg(0, n).arg(1, io).arg(2, cType).arg(3, sqlType).arg(4, static_cast<long long>(size)).arg(5, digits)
      .ptr(6, value).arg(7, length);
  if (c.result != SQL_SUCCESS) return c.result;
  return standin::paramsBind(paramDesc(h, false), paramDesc(h, true), n, io, cType, sqlType, size, digits, value,
                             length, ind);
}
// Only the input text is copied into the log. The output buffer is logged by address and never
// written.
SQLRETURN SQL_API SQLBrowseConnectW(SQLHDBC h, SQLWCHAR* in, SQLSMALLINT inLength, SQLWCHAR* out, SQLSMALLINT outMax,
                                    SQLSMALLINT* outLength) {
  STANDIN_CALL(SQLBrowseConnectW, h);
  c.text(in, inLength).ptr(0, out).arg(1, outMax).ptr(2, outLength);
  return c.result;
}
SQLRETURN SQL_API SQLBulkOperations(SQLHSTMT h, SQLSMALLINT op) {
  STANDIN_CALL(SQLBulkOperations, h);
  c.arg(0, op);
  return c.result;
}
SQLRETURN SQL_API SQLCancel(SQLHSTMT h) { return Call("SQLCancel", h).result; }
// The cursor closes only on plain SQL_SUCCESS. The false tells scriptClose that the statement
// itself stays.
SQLRETURN SQL_API SQLCloseCursor(SQLHSTMT h) {
  SQLRETURN rc = Call("SQLCloseCursor", h).result;
  if (rc == SQL_SUCCESS) standin::scriptClose(h, false);
  return rc;
}
// The forced result is handed on instead of being tested here, so the script helper decides what
// it means for the answer.
SQLRETURN SQL_API SQLColAttributeW(SQLHSTMT h, SQLUSMALLINT col, SQLUSMALLINT field, SQLPOINTER text,
                                   SQLSMALLINT length, SQLSMALLINT* outLength, SQLLEN* numeric) {
  STANDIN_CALL(SQLColAttributeW, h);
  c.arg(0, col).arg(1, field).ptr(2, text).arg(3, length).ptr(4, outLength).ptr(5, numeric);
  return standin::scriptColAttribute(h, col, field, text, length, outLength, numeric, c.result);
}
// Defines a catalog function with four names. A log entry has room for one text, which goes to the
// third name; the others are logged as address and length. No result rows are produced here.
#define STANDIN_CATALOG4(name)                                                                                 \
  SQLRETURN SQL_API name(SQLHSTMT h, SQLWCHAR* a, SQLSMALLINT al, SQLWCHAR* b, SQLSMALLINT bl, SQLWCHAR* t,     \
                         SQLSMALLINT tl, SQLWCHAR* k, SQLSMALLINT kl) {                                        \
    Call c(#name, h);                                                                                          \
    c.text(t, tl).ptr(0, a).arg(1, al).ptr(2, b).arg(3, bl).ptr(4, k).arg(5, kl);                              \
    return c.result;                                                                                           \
  }
// The same for functions with three names, with the same argument positions, so a test can read
// both kinds alike.
#define STANDIN_CATALOG3(name)                                                                                 \
  SQLRETURN SQL_API name(SQLHSTMT h, SQLWCHAR* a, SQLSMALLINT al, SQLWCHAR* b, SQLSMALLINT bl, SQLWCHAR* t,     \
                         SQLSMALLINT tl) {                                                                     \
    Call c(#name, h);                                                                                          \
    c.text(t, tl).ptr(0, a).arg(1, al).ptr(2, b).arg(3, bl);                                                   \
    return c.result;                                                                                           \
  }
// The macro's argument becomes both the exported name and the logged one, so the two cannot drift
// apart.
STANDIN_CATALOG4(SQLColumnPrivilegesW)
STANDIN_CATALOG4(SQLColumnsW)
STANDIN_CATALOG4(SQLProcedureColumnsW)
STANDIN_CATALOG4(SQLTablesW)
STANDIN_CATALOG3(SQLPrimaryKeysW)
STANDIN_CATALOG3(SQLProceduresW)
STANDIN_CATALOG3(SQLTablePrivilegesW)
SQLRETURN SQL_API SQLForeignKeysW(SQLHSTMT h, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR* pt,
                                  SQLSMALLINT ptl, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR* ft,
                                  SQLSMALLINT ftl) {
  STANDIN_CALL(SQLForeignKeysW, h);
  // The primary key table is the logged text and the foreign key table goes in by address and
  // length. The catalog and schema names are not logged.
  c.text(pt, ptl).ptr(0, ft).arg(1, ftl);
  return c.result;
}
SQLRETURN SQL_API SQLSpecialColumnsW(SQLHSTMT h, SQLUSMALLINT kind, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT,
                                     SQLWCHAR* t, SQLSMALLINT tl, SQLUSMALLINT scope, SQLUSMALLINT nullable) {
  STANDIN_CALL(SQLSpecialColumnsW, h);
  // The table name is the text and the numeric options follow from position 0. The catalog and
  // schema names are left out.
  c.text(t, tl).arg(0, kind).arg(1, scope).arg(2, nullable);
  return c.result;
}
SQLRETURN SQL_API SQLStatisticsW(SQLHSTMT h, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR* t,
                                 SQLSMALLINT tl, SQLUSMALLINT unique, SQLUSMALLINT reserved) {
  STANDIN_CALL(SQLStatisticsW, h);
  c.text(t, tl).arg(0, unique).arg(1, reserved);
  return c.result;
}
// Only the data source name is copied; user and password appear as address and length.
SQLRETURN SQL_API SQLConnectW(SQLHDBC h, SQLWCHAR* dsn, SQLSMALLINT dsnLength, SQLWCHAR* user, SQLSMALLINT userLength,
                              SQLWCHAR* password, SQLSMALLINT passwordLength) {
  STANDIN_CALL(SQLConnectW, h);
  c.text(dsn, dsnLength).ptr(0, user).arg(1, userLength).ptr(2, password).arg(3, passwordLength);
  return c.result;
}
// Logs both descriptors but copies no fields between them.
SQLRETURN SQL_API SQLCopyDesc(SQLHDESC source, SQLHDESC target) {
  STANDIN_CALL(SQLCopyDesc, source);
  c.second(target);
  return c.result;
}
// Output pointers are logged as addresses, so a test can check that the mapper passed its own or
// the caller's pointers through.
SQLRETURN SQL_API SQLDescribeColW(SQLHSTMT h, SQLUSMALLINT col, SQLWCHAR* name, SQLSMALLINT length,
                                  SQLSMALLINT* nameLength, SQLSMALLINT* type, SQLULEN* size, SQLSMALLINT* digits,
                                  SQLSMALLINT* nullable) {
  STANDIN_CALL(SQLDescribeColW, h);
  c.arg(0, col).ptr(1, name).arg(2, length).ptr(3, nameLength).ptr(4, type).ptr(5, size).ptr(6, digits)
      .ptr(7, nullable);
  return standin::scriptDescribeCol(h, col, name, length, nameLength, type, size, digits, nullable, c.result);
}
// A forced result other than SQL_SUCCESS returns before any output is written.
SQLRETURN SQL_API SQLDescribeParam(SQLHSTMT h, SQLUSMALLINT n, SQLSMALLINT* type, SQLULEN* size, SQLSMALLINT* digits,
                                   SQLSMALLINT* nullable) {
  STANDIN_CALL(SQLDescribeParam, h);
  c.arg(0, n).ptr(1, type).ptr(2, size).ptr(3, digits).ptr(4, nullable);
  if (c.result != SQL_SUCCESS) return c.result;
  // A statement with a result script answers from it, any other from the
  // parameter scripts of its prepared text.
  if (standin::scriptKnows(h)) return standin::scriptDescribeParam(h, n, type, size, digits, nullable, c.result);
  return standin::paramsDescribe(h, n, type, size, digits, nullable);
}
// The output string and its length are logged by address and not filled in, so a caller must not
// expect a completed connection string.
SQLRETURN SQL_API SQLDriverConnectW(SQLHDBC h, SQLHWND window, SQLWCHAR* in, SQLSMALLINT inLength, SQLWCHAR* out,
                                    SQLSMALLINT outMax, SQLSMALLINT* outLength, SQLUSMALLINT completion) {
  STANDIN_CALL(SQLDriverConnectW, h);
  c.text(in, inLength).ptr(0, window).ptr(1, out).arg(2, outMax).ptr(3, outLength).arg(4, completion);
  return c.result;
}
SQLRETURN SQL_API SQLEndTran(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT completion) {
  STANDIN_CALL(SQLEndTran, h);
  c.arg(0, type).arg(1, completion);
  return c.result;
}
// The true length is logged beside the text, because the logged text is cut at 255 characters.
SQLRETURN SQL_API SQLExecDirectW(SQLHSTMT h, SQLWCHAR* text, SQLINTEGER length) {
  STANDIN_CALL(SQLExecDirectW, h);
  c.text(text, length).arg(0, length);
  standinNoteExecText(text, length);
  SQLRETURN rc = standin::scriptExecDirect(h, text, length, c.result);
  // Parameters are processed only after the script has accepted the statement, and with the
  // descriptors current now, not those from the time of binding.
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) standin::paramsExecute(paramDesc(h, false), paramDesc(h, true));
  return rc;
}
// Follows the same order as SQLExecDirectW: first the script, then the parameters if it succeeded.
SQLRETURN SQL_API SQLExecute(SQLHSTMT h) {
  SQLRETURN rc = standin::scriptExecute(h, Call("SQLExecute", h).result);
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) standin::paramsExecute(paramDesc(h, false), paramDesc(h, true));
  return rc;
}
// The offset is logged but not passed on, so the row helper moves by orientation alone. Row count
// and status go back through the caller's own pointers, unlike in the two fetches below, which
// pass null for them.
SQLRETURN SQL_API SQLExtendedFetch(SQLHSTMT h, SQLUSMALLINT orientation, SQLLEN offset, SQLULEN* rows,
                                   SQLUSMALLINT* status) {
  STANDIN_CALL(SQLExtendedFetch, h);
  c.arg(0, orientation).arg(1, offset).ptr(2, rows).ptr(3, status);
  return standin::rowsFetch(h, static_cast<SQLSMALLINT>(orientation), rows, status, c.result);
}
SQLRETURN SQL_API SQLFetch(SQLHSTMT h) {
  return standin::rowsFetch(h, SQL_FETCH_NEXT, nullptr, nullptr, Call("SQLFetch", h).result);
}
SQLRETURN SQL_API SQLFetchScroll(SQLHSTMT h, SQLSMALLINT orientation, SQLLEN offset) {
  STANDIN_CALL(SQLFetchScroll, h);
  c.arg(0, orientation).arg(1, offset);
  return standin::rowsFetch(h, orientation, nullptr, nullptr, c.result);
}
// The value buffer is not written, even on success; the same holds for SQLGetCursorNameW.
SQLRETURN SQL_API SQLGetConnectAttrW(SQLHDBC h, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length,
                                     SQLINTEGER* outLength) {
  STANDIN_CALL(SQLGetConnectAttrW, h);
  c.arg(0, attribute).ptr(1, value).arg(2, length).ptr(3, outLength);
  return c.result;
}
SQLRETURN SQL_API SQLGetCursorNameW(SQLHSTMT h, SQLWCHAR* name, SQLSMALLINT length, SQLSMALLINT* outLength) {
  STANDIN_CALL(SQLGetCursorNameW, h);
  c.ptr(0, name).arg(1, length).ptr(2, outLength);
  return c.result;
}
SQLRETURN SQL_API SQLGetData(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT type, SQLPOINTER value, SQLLEN length,
                             SQLLEN* ind) {
  STANDIN_CALL(SQLGetData, h);
  c.arg(0, col).arg(1, type).ptr(2, value).arg(3, length).ptr(4, ind);
  return standin::scriptGetData(h, col, type, value, length, ind, c.result);
}
SQLRETURN SQL_API SQLGetDescFieldW(SQLHDESC h, SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value,
                                   SQLINTEGER length, SQLINTEGER* outLength) {
  STANDIN_CALL(SQLGetDescFieldW, h);
  c.arg(0, record).arg(1, field).ptr(2, value).arg(3, length).ptr(4, outLength);
  if (c.result != SQL_SUCCESS) return c.result;
  // Row descriptors answer from the result scripts, the others from the
  // parameter descriptors.
  if (standin::statementOfIrd(h)) return standin::scriptGetDescField(h, record, field, value, length, outLength, c.result);
  // Application row descriptors end up here too, since statementOfIrd accepts only the
  // implementation one.
  return standin::paramsGetDescField(h, record, field, value, length, outLength);
}
// Unlike SQLGetDescFieldW, this goes to the script helper for any descriptor, with the forced
// result passed along.
SQLRETURN SQL_API SQLGetDescRecW(SQLHDESC h, SQLSMALLINT record, SQLWCHAR* name, SQLSMALLINT nameMax,
                                 SQLSMALLINT* nameLength, SQLSMALLINT* type, SQLSMALLINT* subtype, SQLLEN* length,
                                 SQLSMALLINT* precision, SQLSMALLINT* scale, SQLSMALLINT* nullable) {
  STANDIN_CALL(SQLGetDescRecW, h);
  c.arg(0, record).ptr(1, name).arg(2, nameMax).ptr(3, nameLength);
  return standin::scriptGetDescRec(h, record, name, nameMax, nameLength, type, subtype, length, precision, scale,
                                   nullable, c.result);
}
SQLRETURN SQL_API SQLGetEnvAttr(SQLHENV h, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length,
                                SQLINTEGER* outLength) {
  STANDIN_CALL(SQLGetEnvAttr, h);
  c.arg(0, attribute).ptr(1, value).arg(2, length).ptr(3, outLength);
  // Only an unforced or plain successful call fills in the value; a forced SQL_SUCCESS_WITH_INFO
  // leaves it alone.
  if (c.result == SQL_SUCCESS) standinAnswerEnvAttr(attribute, value);
  return c.result;
}
// The supported array stays unwritten, so it keeps whatever the caller put there.
SQLRETURN SQL_API SQLGetFunctions(SQLHDBC h, SQLUSMALLINT id, SQLUSMALLINT* supported) {
  STANDIN_CALL(SQLGetFunctions, h);
  c.arg(0, id).ptr(1, supported);
  return c.result;
}
SQLRETURN SQL_API SQLGetTypeInfoW(SQLHSTMT h, SQLSMALLINT type) {
  STANDIN_CALL(SQLGetTypeInfoW, h);
  c.arg(0, type);
  return c.result;
}
SQLRETURN SQL_API SQLMoreResults(SQLHSTMT h) { return standin::scriptMoreResults(h, Call("SQLMoreResults", h).result); }
// The statement is not translated: the output buffer and length are logged as pointers and left as
// they were.
SQLRETURN SQL_API SQLNativeSqlW(SQLHDBC h, SQLWCHAR* in, SQLINTEGER inLength, SQLWCHAR* out, SQLINTEGER outMax,
                                SQLINTEGER* outLength) {
  STANDIN_CALL(SQLNativeSqlW, h);
  c.text(in, inLength).arg(0, inLength).ptr(1, out).arg(2, outMax).ptr(3, outLength);
  return c.result;
}
// Makes the same choice as SQLDescribeParam, so the count and the descriptions come from the same
// source for a statement.
SQLRETURN SQL_API SQLNumParams(SQLHSTMT h, SQLSMALLINT* n) {
  STANDIN_CALL(SQLNumParams, h);
  c.ptr(0, n);
  if (c.result != SQL_SUCCESS) return c.result;
  if (standin::scriptKnows(h)) return standin::scriptNumParams(h, n, c.result);
  return standin::paramsNumParams(h, n);
}
SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT h, SQLSMALLINT* n) {
  STANDIN_CALL(SQLNumResultCols, h);
  c.ptr(0, n);
  return standin::scriptNumResultCols(h, n, c.result);
}
// Asks for no data by itself. A test that needs SQL_NEED_DATA forces it, again for each call, and
// the value pointer is not written.
SQLRETURN SQL_API SQLParamData(SQLHSTMT h, SQLPOINTER* value) {
  STANDIN_CALL(SQLParamData, h);
  c.ptr(0, value);
  return c.result;
}
// The parameter helper learns the text only when the script accepted it, because SQLDescribeParam
// and SQLNumParams answer from it later.
SQLRETURN SQL_API SQLPrepareW(SQLHSTMT h, SQLWCHAR* text, SQLINTEGER length) {
  STANDIN_CALL(SQLPrepareW, h);
  c.text(text, length).arg(0, length);
  SQLRETURN rc = standin::scriptPrepare(h, text, length, c.result);
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) standin::paramsPrepared(h, text, length);
  return rc;
}
// Logs the address and length of the piece but not its bytes.
SQLRETURN SQL_API SQLPutData(SQLHSTMT h, SQLPOINTER data, SQLLEN length) {
  STANDIN_CALL(SQLPutData, h);
  c.ptr(0, data).arg(1, length);
  return c.result;
}
// The count is not written, so a test should not read a number from it.
SQLRETURN SQL_API SQLRowCount(SQLHSTMT h, SQLLEN* n) {
  STANDIN_CALL(SQLRowCount, h);
  c.ptr(0, n);
  return c.result;
}
SQLRETURN SQL_API SQLSetConnectAttrW(SQLHDBC h, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length) {
  STANDIN_CALL(SQLSetConnectAttrW, h);
  c.arg(0, attribute).ptr(1, value).arg(2, length);
  return c.result;
}
SQLRETURN SQL_API SQLSetCursorNameW(SQLHSTMT h, SQLWCHAR* name, SQLSMALLINT length) {
  STANDIN_CALL(SQLSetCursorNameW, h);
  c.text(name, length).arg(0, length);
  return c.result;
}
// Any descriptor goes to the parameter helper, row descriptors included; a forced failure leaves
// the descriptor unchanged.
SQLRETURN SQL_API SQLSetDescFieldW(SQLHDESC h, SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value,
                                   SQLINTEGER length) {
  STANDIN_CALL(SQLSetDescFieldW, h);
  c.arg(0, record).arg(1, field).ptr(2, value).arg(3, length);
  if (c.result != SQL_SUCCESS) return c.result;
  return standin::paramsSetDescField(h, record, field, value, length);
}
// Changes no descriptor. stringLength is the one argument that is not logged.
SQLRETURN SQL_API SQLSetDescRec(SQLHDESC h, SQLSMALLINT record, SQLSMALLINT type, SQLSMALLINT subtype, SQLLEN length,
                                SQLSMALLINT precision, SQLSMALLINT scale, SQLPOINTER data, SQLLEN* stringLength,
                                SQLLEN* indicator) {
  STANDIN_CALL(SQLSetDescRec, h);
  c.arg(0, record).arg(1, type).arg(2, subtype).arg(3, length).arg(4, precision).arg(5, scale).ptr(6, data)
      .ptr(7, indicator);
  (void)stringLength;
  return c.result;
}
SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV h, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length) {
  STANDIN_CALL(SQLSetEnvAttr, h);
  c.arg(0, attribute).ptr(1, value).arg(2, length);
  return c.result;
}
// Does no positioning or updating; the row is cast because its type is unsigned while the log
// holds signed numbers.
SQLRETURN SQL_API SQLSetPos(SQLHSTMT h, SQLSETPOSIROW row, SQLUSMALLINT op, SQLUSMALLINT lock) {
  STANDIN_CALL(SQLSetPos, h);
  c.arg(0, static_cast<long long>(row)).arg(1, op).arg(2, lock);
  return c.result;
}
SQLRETURN SQL_API SQLSetScrollOptions(SQLHSTMT h, SQLUSMALLINT concurrency, SQLLEN keyset, SQLUSMALLINT rowset) {
  STANDIN_CALL(SQLSetScrollOptions, h);
  c.arg(0, concurrency).arg(1, keyset).arg(2, rowset);
  return c.result;
}

}  // extern "C"
