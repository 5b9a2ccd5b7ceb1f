// Diagnostic lists of the wrappers, the copy of the platform driver's
// records, and SQLGetDiagRecW / SQLGetDiagFieldW.
#include <climits>
#include <cstring>
#include <new>

#include "windows/lib/win_layer.h"
#include "windows/mapper/mapper.h"

namespace {

const char16_t kMakerPrefix16[] = u"[Velmark][ODBC Marlwire Driver]";
const ushort* const kMakerPrefix = reinterpret_cast<const ushort*>(kMakerPrefix16);
const char16_t kOutOfMemoryText16[] = u"Out Of Memory";
const ushort* const kOutOfMemoryText = reinterpret_cast<const ushort*>(kOutOfMemoryText16);
const char16_t kHY00116[] = u"HY001";
const ushort* const kHY001 = reinterpret_cast<const ushort*>(kHY00116);
// The same general error has two SQLSTATE spellings: S1000 for ODBC 2 applications and HY000 for
// later ones. SQLGetDiagRecW picks one by OdbcVersionSeen.
const char16_t kS100016[] = u"S1000";
const ushort* const kS1000 = reinterpret_cast<const ushort*>(kS100016);
const char16_t kHY00016[] = u"HY000";
const ushort* const kHY000 = reinterpret_cast<const ushort*>(kHY00016);
const char16_t kIso907516[] = u"ISO 9075";
const ushort* const kIso9075 = reinterpret_cast<const ushort*>(kIso907516);

// Copies at most capacity - 1 units and terminates in every case, so capacity must be at least 1.
// A null source gives an empty text.
void copyUnits(ushort* target, size_t capacity, const ushort* source) {
  size_t n = 0;
  if (source)
    for (; n + 1 < capacity && source[n]; ++n) target[n] = source[n];
  target[n] = 0;
}

SSError* buildRecord(const ushort* text, int warning, long native, const ushort* state) {
  SSError* e = new SSError(text, warning, native, state);
  return e;  // null after the out-of-memory report
}

}  // namespace

SSError::SSError(const ushort* text, int warning, long native, const ushort* state)
    : WyError(warning ? 2 : 60, text, warning ? wyErrorTypeWarning : wyErrorTypeError, 0, native) {
  // The state goes through a zeroed array of six units, so a short or null state still fills all
  // six places. The export later copies six units without looking for the terminator, and a longer
  // resource text is cut to five characters here.
  ushort copy[6] = {};
  copyUnits(copy, 6, state);
  for (int i = 0; i < 6; ++i) this->state[i] = copy[i];
  // Both start at -1, the ODBC value for no row or column number; copyRealDiagRecords overwrites
  // them for records taken from the platform driver.
  order1 = -1;
  order2 = -1;
}

SSError& mapperMemoryError() {
  // Built once, never destroyed: posting may happen during other units'
  // clean-up.
  alignas(SSError) static unsigned char storage[sizeof(SSError)];
  // The record lives in static storage, so reporting a lack of memory needs no new block for the
  // record itself. The initializer of a local static runs once even when several threads arrive
  // together. kStatic is what keeps SSErrorList::clear from deleting it.
  static SSError* record = [] {
    SSError* e = new (storage) SSError(kOutOfMemoryText, 0, 0, kHY001);
    e->number = 30190;
    e->flags |= WyError::kStatic | WyError::kOutOfMemory;
    return e;
  }();
  return *record;
}

void releaseMapperMemoryErrorText() {
  SSError& e = mapperMemoryError();
  e.text.unInitialize();
}

// Deletes the records the list owns and skips static ones, whose storage did not come from the
// heap. The header values, such as rowCount and dynamicFunction, stay as they are until
// copyRealDiagnostics sets them again.
void SSErrorList::clear() {
  std::lock_guard<std::recursive_mutex> hold(installLock);
  memoryPending = 0;
  for (ulong i = 0; i < count; ++i)
    if (!at(i)->isStatic()) delete at(i);
  count = 0;
  cursor = 0;
  errorCount = warningCount = 0;
}

int SSErrorList::clearUnlessBusy() {
  // Gives up with 0 instead of waiting when another thread holds the list. The mutex is recursive,
  // so the nested lock taken by clear() does not block this thread.
  std::unique_lock<std::recursive_mutex> hold(installLock, std::try_to_lock);
  if (!hold.owns_lock()) return 0;
  clear();
  return 1;
}

WyError* SSErrorList::getMemoryError() { return &mapperMemoryError(); }

// Builds a record for an error the mapper raises itself: the SQLSTATE text is the string resource
// number - 149 (number 200 loads string 51), and the message gets the fixed maker prefix. A null
// text leaves the prefix alone as the message. Null is returned when the joined text cannot be
// allocated.
WyError* SSErrorList::allocError(ushort number, const ushort* text, ErrorType kind, ushort, long native) {
  ushort state[512];
  winLoadStringW(ResourceModule, static_cast<unsigned>(number) - 149u, state, 512);
  size_t prefix = mapper::unitLength(kMakerPrefix);
  size_t n = mapper::unitLength(text);
  ushort* joined = static_cast<ushort*>(mapperAlloc((prefix + n + 1) * sizeof(ushort)));
  if (!joined) return nullptr;
  std::memcpy(joined, kMakerPrefix, prefix * sizeof(ushort));
  if (n) std::memcpy(joined + prefix, text, n * sizeof(ushort));
  joined[prefix + n] = 0;
  SSError* e = buildRecord(joined, kind == wyErrorTypeWarning, native, state);
  // The joined text is released as soon as the record is built, so a record must never keep a
  // pointer to the text it was given.
  mapperFree(joined);
  return e;
}

// Here the caller names the string resource of the SQLSTATE directly, without the offset of 149,
// and the message gets no prefix. Texts end after 512 characters, which leaves the last unit of
// wide for the terminator.
WyError* SSErrorList::allocError(ushort, const uchar* text, wyCPType, ErrorType kind, ushort sqlstateNumber,
                                 long native) {
  ushort state[512];
  winLoadStringW(ResourceModule, sqlstateNumber, state, 512);
  ushort wide[513];
  size_t n = 0;
  if (text)
    for (; n < 512 && text[n]; ++n) wide[n] = text[n];
  wide[n] = 0;
  return buildRecord(wide, kind == wyErrorTypeWarning, native, state);
}

WyError* SSErrorList::allocError(ushort number, const uchar* text, long, ErrorType kind, ushort sqlstateNumber,
                                 long native) {
  return allocError(number, text, wyCPUTF8, kind, sqlstateNumber, native);
}

WyError* SSErrorList::allocError(ushort number, const uchar* text, UConverter*, ErrorType kind,
                                 ushort sqlstateNumber, long native) {
  return allocError(number, text, wyCPUTF8, kind, sqlstateNumber, native);
}

// Reads the header fields from record 0 of the platform handle and then the records. Each value
// gets its default before the call because the results are not tested: a field the driver does not
// deliver keeps -1, 0 or an empty text. The row count is asked for statements only, the one handle
// type for which ODBC defines it.
int copyRealDiagnostics(SSErrorList* list, SQLSMALLINT type, SQLHANDLE handle, SQLRETURN rc) {
  std::lock_guard<std::recursive_mutex> hold(list->installLock);
  list->cursorRowCount = -1;
  REAL(SQLGetDiagFieldW)(type, handle, 0, SQL_DIAG_CURSOR_ROW_COUNT, &list->cursorRowCount, sizeof(SQLLEN),
                         nullptr);
  list->dynamicFunction[0] = 0;
  REAL(SQLGetDiagFieldW)(type, handle, 0, SQL_DIAG_DYNAMIC_FUNCTION, list->dynamicFunction,
                         sizeof list->dynamicFunction, nullptr);
  list->dynamicFunction[127] = 0;
  list->dynamicFunctionCode = 0;
  REAL(SQLGetDiagFieldW)(type, handle, 0, SQL_DIAG_DYNAMIC_FUNCTION_CODE, &list->dynamicFunctionCode, 4, nullptr);
  list->rowCount = -1;
  if (type == SQL_HANDLE_STMT)
    REAL(SQLGetDiagFieldW)(type, handle, 0, SQL_DIAG_ROW_COUNT, &list->rowCount, sizeof(SQLLEN), nullptr);
  return copyRealDiagRecords(list, type, handle, rc);
}

int copyRealDiagRecords(SSErrorList* list, SQLSMALLINT type, SQLHANDLE handle, SQLRETURN rc) {
  std::lock_guard<std::recursive_mutex> hold(list->installLock);
  SQLINTEGER number = 0;
  REAL(SQLGetDiagFieldW)(type, handle, 0, SQL_DIAG_NUMBER, &number, 4, nullptr);
  // The severity comes from the return code of the call, not from the record. Under these four
  // codes the records count as warnings and can raise SQL_SUCCESS only to SQL_SUCCESS_WITH_INFO;
  // under any other code they are errors and finalReturnCode answers SQL_ERROR.
  int warning = rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NEED_DATA || rc == SQL_NO_DATA;
  for (SQLINTEGER i = 1; i <= number; ++i) {
    ushort text[513];
    mapper::VendorWordSwap swap;
    mapper::unit* buffer = text;
    long long length = 513;
    // With a shift other than 0 the driver writes to the swap's buffer, and text stays unset until
    // replaceVendorWord has run. The 513 units exceed the 512 of the local array, so that buffer
    // comes from the heap. With shift 0, or when the allocation fails, the driver writes to text
    // directly.
    prepareVendorWordSwap(&swap, MapperBrand, &buffer, &length, 1, 0);
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT textLength = 0;
    SQLRETURN got = REAL(SQLGetDiagRecW)(type, handle, static_cast<SQLSMALLINT>(i), state, &native,
                                         reinterpret_cast<SQLWCHAR*>(buffer), static_cast<SQLSMALLINT>(length),
                                         &textLength);
    // A record that cannot be read ends the copy without an error, and the records already added
    // stay in the list. The -1 returned further down is kept for a record that could not be built
    // or added.
    if (got != SQL_SUCCESS && got != SQL_SUCCESS_WITH_INFO) return 0;
    long long adjusted = textLength;
    replaceVendorWord(&swap, MapperBrand, &adjusted);
    SSError* e = buildRecord(text, warning, native, reinterpret_cast<const ushort*>(state));
    if (!e) return -1;
    SQLINTEGER column = -1;
    SQLLEN row = -1;  // an SQLLEN field, the column number a 32-bit one
    if (REAL(SQLGetDiagFieldW)(type, handle, static_cast<SQLSMALLINT>(i), SQL_DIAG_COLUMN_NUMBER, &column, 4,
                               nullptr) != SQL_SUCCESS)
      column = -1;
    if (REAL(SQLGetDiagFieldW)(type, handle, static_cast<SQLSMALLINT>(i), SQL_DIAG_ROW_NUMBER, &row,
                               sizeof(SQLLEN), nullptr) != SQL_SUCCESS)
      row = -1;
    // The record keeps it in its 32-bit row order (rows past 2^31 are not
    // reached by any parameter array or row set that fits in memory).
    e->order1 = row > LONG_MAX ? LONG_MAX : row < LONG_MIN ? LONG_MIN : static_cast<long>(row);
    e->order2 = column;
    REAL(SQLGetDiagFieldW)(type, handle, static_cast<SQLSMALLINT>(i), SQL_DIAG_CONNECTION_NAME, e->connectionName,
                           sizeof e->connectionName, nullptr);
    REAL(SQLGetDiagFieldW)(type, handle, static_cast<SQLSMALLINT>(i), SQL_DIAG_SERVER_NAME, e->serverName,
                           sizeof e->serverName, nullptr);
    REAL(SQLGetDiagFieldW)(type, handle, static_cast<SQLSMALLINT>(i), SQL_DIAG_CLASS_ORIGIN, e->classOrigin,
                           sizeof e->classOrigin, nullptr);
    REAL(SQLGetDiagFieldW)(type, handle, static_cast<SQLSMALLINT>(i), SQL_DIAG_SUBCLASS_ORIGIN, e->subclassOrigin,
                           sizeof e->subclassOrigin, nullptr);
    // The readers of these arrays search for a terminator, so the last unit of each is forced to
    // zero whatever the driver wrote.
    e->connectionName[511] = e->serverName[127] = e->classOrigin[15] = e->subclassOrigin[15] = 0;
    // Once add succeeds, the list owns the record and clear() deletes it. After a failure it still
    // belongs to this function.
    if (list->add(e) != 0) {
      delete e;
      return -1;
    }
  }
  return 0;
}

// An empty list leaves rc untouched. Otherwise the counts decide: one error turns even SQL_SUCCESS
// into SQL_ERROR.
SQLRETURN finalReturnCode(SSErrorList* list, SQLRETURN rc) {
  std::lock_guard<std::recursive_mutex> hold(list->installLock);
  if (list->empty()) return rc;
  if (list->count > 1) list->realResort();
  return static_cast<SQLRETURN>(mapper::finalReturnCodeFor(list->errorCount, list->warningCount, rc));
}

// The application's handle is a pointer to one of the mapper's wrappers, and type alone decides
// how it is cast, so the two must belong together. On 0 neither output is set, and the exports
// answer SQL_INVALID_HANDLE before they use them.
int wrapperOf(SQLSMALLINT type, SQLHANDLE handle, SSErrorList** list, SQLHANDLE* real) {
  if (!handle) return 0;
  switch (type) {
    case SQL_HANDLE_ENV: {
      auto* w = static_cast<HenvTable*>(handle);
      *list = &w->errors;
      *real = w->real;
      return 1;
    }
    case SQL_HANDLE_DBC: {
      auto* w = static_cast<HdbcTable*>(handle);
      *list = &w->errors;
      *real = w->real;
      return 1;
    }
    case SQL_HANDLE_STMT: {
      auto* w = static_cast<HstmtTable*>(handle);
      *list = &w->errors;
      *real = w->real;
      return 1;
    }
    case SQL_HANDLE_DESC: {
      auto* w = static_cast<HdescTable*>(handle);
      *list = &w->errors;
      *real = w->real;
      return 1;
    }
    default:
      return 0;
  }
}

namespace {

// The record that number selects: null for SQL_NO_DATA.
SSError* listRecord(SSErrorList* list, SQLSMALLINT number) {
  // List positions start at 0 and record numbers at 1. While memoryPending is set, number 1 is the
  // shared out-of-memory record and number 2 is at(0).
  long k = mapper::selectDiagRecord(number, list->count, list->memoryPending);
  if (k < 0) return nullptr;
  if (k == 0) return &mapperMemoryError();
  return static_cast<SSError*>(list->at(static_cast<ulong>(k - 1)));
}

// Lengths are computed in 64 bits but returned in an SQLSMALLINT. A text of 40000 characters is
// reported as 32767 instead of wrapping to a negative number.
SQLSMALLINT clampLength(long long n) { return static_cast<SQLSMALLINT>(n > 32767 ? 32767 : n); }

}  // namespace

// Answers from one source per call: an empty list passes the question to the platform driver on
// the real handle, while a list with records answers alone. Records copied from the driver already
// had their vendor word replaced, so the second path needs no swap.
extern "C" SQLRETURN SQL_API SQLGetDiagRecW(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record,
                                           SQLWCHAR* state, SQLINTEGER* native, SQLWCHAR* text,
                                           SQLSMALLINT length, SQLSMALLINT* textLength) {
  SSErrorList* list;
  SQLHANDLE real;
  if (!wrapperOf(type, handle, &list, &real)) return SQL_INVALID_HANDLE;
  // A call on the handle that is posting on another thread finishes first.
  std::lock_guard<std::recursive_mutex> hold(list->installLock);
  if (list->empty()) {
    mapper::VendorWordSwap swap;
    mapper::unit* buffer = reinterpret_cast<mapper::unit*>(text);
    long long bufferLength = length;
    // The length output is declared present even when textLength is null, because the driver
    // always reports into the local got.
    prepareVendorWordSwap(&swap, MapperBrand, &buffer, &bufferLength, 1, 0);
    SQLSMALLINT got = 0;
    SQLRETURN rc = REAL(SQLGetDiagRecW)(type, real, record, state, native, reinterpret_cast<SQLWCHAR*>(buffer),
                                        clampLength(bufferLength), &got);
    // Native error 1105 gets the general-error state that fits the application's ODBC version. The
    // six units include the terminator.
    if (state && native && *native == 1105)
      std::memcpy(state, OdbcVersionSeen == 2 ? kS1000 : kHY000, 6 * sizeof(ushort));
    // Only a successful call has a text to hand over. After any other result the caller's text and
    // textLength stay as they were, and the destructor of the swap releases its buffer.
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
      long long adjusted = got;
      if (replaceVendorWord(&swap, MapperBrand, &adjusted)) rc = SQL_SUCCESS_WITH_INFO;
      if (textLength) *textLength = clampLength(adjusted);
    }
    return rc;
  }
  SSError* e = listRecord(list, record);
  if (!e) return SQL_NO_DATA;
  if (state) std::memcpy(state, e->state, 6 * sizeof(ushort));
  if (native) *native = static_cast<SQLINTEGER>(e->native);
  long long n = 0;
  int cut = mapper::copyDiagTextChars(e->getErrorTextW(), reinterpret_cast<mapper::unit*>(text), length, &n);
  if (textLength) *textLength = clampLength(n);
  return cut ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

extern "C" SQLRETURN SQL_API SQLGetDiagFieldW(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record,
                                             SQLSMALLINT field, SQLPOINTER value, SQLSMALLINT length,
                                             SQLSMALLINT* stringLength) {
  SSErrorList* list;
  SQLHANDLE real;
  if (!wrapperOf(type, handle, &list, &real)) return SQL_INVALID_HANDLE;
  std::lock_guard<std::recursive_mutex> hold(list->installLock);
  if (list->empty()) {
    mapper::VendorWordSwap swap;
    mapper::unit* buffer = static_cast<mapper::unit*>(value);
    long long bufferLength = length;
    // Only the message text carries the vendor word; the other fields go straight to the caller's
    // buffer. The last argument is 1 because this function counts in bytes, so a shift of -5 moves
    // the length by 10.
    if (field == SQL_DIAG_MESSAGE_TEXT) prepareVendorWordSwap(&swap, MapperBrand, &buffer, &bufferLength, 1, 1);
    SQLSMALLINT got = 0;
    SQLRETURN rc = REAL(SQLGetDiagFieldW)(type, real, record, field, buffer, clampLength(bufferLength), &got);
    long long adjusted = got;
    if (field == SQL_DIAG_MESSAGE_TEXT && (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO))
      if (replaceVendorWord(&swap, MapperBrand, &adjusted)) rc = SQL_SUCCESS_WITH_INFO;
    if (stringLength) *stringLength = clampLength(adjusted);
    return rc;
  }
  auto number = [&](SQLINTEGER v) {
    if (value) *static_cast<SQLINTEGER*>(value) = v;
    if (stringLength) *stringLength = 4;
    return SQL_SUCCESS;
  };
  // Row counts and row numbers are SQLLEN values, 8 bytes in a 64-bit process, so the caller's
  // variable must have that size. The other numeric fields write 4 bytes through number.
  auto wideNumber = [&](SQLLEN v) {
    if (value) *static_cast<SQLLEN*>(value) = v;
    if (stringLength) *stringLength = sizeof(SQLLEN);
    return SQL_SUCCESS;
  };
  auto textAnswer = [&](const ushort* t) {
    long long n = 0;
    int cut = mapper::copyDiagTextBytes(t, value, length, &n);
    if (stringLength) *stringLength = clampLength(n);
    return cut ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
  };
  // Header fields are answered before a record is looked up, so their record number is not
  // checked.
  switch (field) {
    case SQL_DIAG_NUMBER:
      // The pending out-of-memory record is counted as well, in step with listRecord: 2 list
      // records plus the pending one give 3, and numbers 1 to 3 all select a record.
      return number(static_cast<SQLINTEGER>(list->count + (list->memoryPending ? 1 : 0)));
    case SQL_DIAG_CURSOR_ROW_COUNT:
      return wideNumber(list->cursorRowCount);
    case SQL_DIAG_ROW_COUNT:
      return wideNumber(list->rowCount);
    case SQL_DIAG_DYNAMIC_FUNCTION_CODE:
      return number(list->dynamicFunctionCode);
    case SQL_DIAG_DYNAMIC_FUNCTION:
      return textAnswer(list->dynamicFunction);
    default:
      break;
  }
  SSError* e = listRecord(list, record);
  if (!e) return SQL_NO_DATA;
  switch (field) {
    case SQL_DIAG_SQLSTATE:
      return textAnswer(e->state);
    case SQL_DIAG_NATIVE:
      return number(static_cast<SQLINTEGER>(e->native));
    case SQL_DIAG_MESSAGE_TEXT:
      return textAnswer(e->getErrorTextW());
    case SQL_DIAG_CLASS_ORIGIN:
      // Records built by allocError get no origin there, so an empty one is answered with ISO
      // 9075, as is an empty subclass origin.
      return textAnswer(e->classOrigin[0] ? e->classOrigin : kIso9075);
    case SQL_DIAG_SUBCLASS_ORIGIN:
      return textAnswer(e->subclassOrigin[0] ? e->subclassOrigin : kIso9075);
    case SQL_DIAG_CONNECTION_NAME:
      return textAnswer(e->connectionName);
    case SQL_DIAG_SERVER_NAME:
      return textAnswer(e->serverName);
    case SQL_DIAG_ROW_NUMBER:
      return wideNumber(static_cast<SQLLEN>(e->order1));
    case SQL_DIAG_COLUMN_NUMBER:
      return number(static_cast<SQLINTEGER>(e->order2));
    default:
      return SQL_SUCCESS;
  }
}
