// SQLBindParameter and the parameter steps around execution: the
// discovery of the parameters' targets, the conversion of input values into
// the mapper's own text storage, the return of output values, and the
// marking of input rows before further results.
#include "windows/mapper/rewrite/date_time_params.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "windows/lib/win_layer.h"
#include "windows/mapper/rewrite/param_text.h"

// Carries an application's date and time parameters to the platform driver as character text and
// brings output text back in the application's own C types. Binding keeps a ParamBinding per
// parameter number in stmt->params; discovery may then refine the record's kind and target type
// from a described copy of the statement text. Conversion must run before execution: it lays out
// private length and text cells, points the platform's descriptor at them and fills them row by
// row. The steps after execution rely on the offset, row size, set size and paramsConverted flag
// that conversion left on the statement.
static_assert(sizeof(SQLLEN) == sizeof(mapper::ParamLength), "x86-64 lengths");
// The conversion code sees application memory through the mapper's own structures, so a size
// difference here would make it read or write past the application's value.
static_assert(sizeof(SQL_DATE_STRUCT) == sizeof(mapper::DateValue) &&
                  sizeof(SQL_TIME_STRUCT) == sizeof(mapper::TimeValue) &&
                  sizeof(SQL_TIMESTAMP_STRUCT) == sizeof(mapper::TimestampValue),
              "the ODBC structures");

namespace {

// Discovery could not tell how many parameters the statement has: every
// record is converted.
constexpr int kDiscoveryUnknown = -1;

bool succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// Rewriting is a per-connection option; a statement without a connection counts as off, and its
// bindings go straight to the platform.
bool rewriteOn(const HstmtTable* stmt) { return stmt->dbc && stmt->dbc->options.reportDateTimeType; }

// Answers null both for a number beyond the array and for a slot without a record, so callers can
// loop over numbers without a separate bounds check.
ParamBinding* bindingAt(const HstmtTable* stmt, ulong n) {
  if (n >= stmt->params.count) return nullptr;
  return static_cast<ParamBinding*>(static_cast<void*>(stmt->params.slots[n]));
}

// Starts at 1 because slot 0 is a placeholder: ODBC numbers parameters from 1.
bool hasBindings(const HstmtTable* stmt) {
  for (ulong i = 1; i < stmt->params.count; ++i)
    if (bindingAt(stmt, i)) return true;
  return false;
}

unsigned char* bytes(void* p) { return static_cast<unsigned char*>(p); }

// p advanced by n bytes, computed on the address (p may be an application
// pointer that the bind offset moves).
void* advance(const void* p, std::uint64_t n) {
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) + static_cast<std::uintptr_t>(n));
}

// Copied bytewise because the address can be unaligned: with row-wise binding it moves by the
// application's row size, which need not be a multiple of eight.
void storeLength(void* at, SQLLEN v) { std::memcpy(at, &v, sizeof v); }
SQLLEN loadLength(const void* at) {
  SQLLEN v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// Row 0 of the own storage at the start of the record's buffer.
void resetOwnStorage(ParamBinding* p) {
  // The length cell comes first and the text follows after kParamLengthBytes; bindAsText computes
  // the same two places, so both must change together. The row starts as NULL with an empty text.
  p->ownIndicator = static_cast<SQLLEN*>(p->buffer);
  p->ownValue = bytes(p->buffer) + mapper::kParamLengthBytes;
  storeLength(p->ownIndicator, SQL_NULL_DATA);
  bytes(p->ownValue)[0] = 0;
}

// Gives a zeroed record with room for one row, or null with the half-built record released. Larger
// parameter sets enlarge the buffer later through growBlock.
ParamBinding* newBinding() {
  auto* p = static_cast<ParamBinding*>(mapperAllocZero(sizeof(ParamBinding)));
  if (!p) return nullptr;
  p->buffer = mapperAllocZero(mapper::kParamRowBytesAligned);
  if (!p->buffer) {
    mapperFree(p);
    return nullptr;
  }
  p->capacity = mapper::kParamRowBytesAligned;
  resetOwnStorage(p);
  return p;
}

// Clearing the slot after freeing matters: the array keeps its count, and bindingAt would
// otherwise hand out the dead record.
void dropBinding(HstmtTable* stmt, ulong n) {
  ParamBinding* p = bindingAt(stmt, n);
  if (!p) return;
  std::free(p->buffer);
  std::free(p);
  stmt->params.slots[n] = nullptr;
}

// Makes slot n exist (slot 0 stays empty); 1 after the out-of-memory report.
int ensureSlot(HstmtTable* stmt, ulong n) {
  WyArrayPVoid2& a = stmt->params;
  if (n < a.count) return 0;
  if (n >= a.capacity && a.increaseSize(n + 1 - a.capacity, 1) != 0) return 1;
  // Slots skipped over must be null, since they are read as "no record". With count 0 and n = 3,
  // slots 0 to 3 are cleared and count becomes 4.
  for (ulong i = a.count; i <= n; ++i) a.slots[i] = nullptr;
  a.count = n + 1;
  return 0;
}

// Grows a heap block to at least size bytes; 1 after the out-of-memory
// report (the block and its capacity stay as they were).
int growBlock(void** block, size_t* capacity, std::uint64_t size) {
  if (*capacity >= size) return 0;
  // On success the block may have moved, so pointers into the old one are stale;
  // convertDateTimeParams recomputes ownIndicator and ownValue after growing. A null block with
  // capacity 0 works as a first allocation.
  void* grown = std::realloc(*block, static_cast<size_t>(size));
  if (!grown) {
    WyErrorKeeper::addMemoryError();
    return 1;
  }
  *block = grown;
  *capacity = static_cast<size_t>(size);
  return 0;
}

// Binds the parameter on the platform statement as text at the start of the
// record's own buffer. The record's own pointers keep the places of the
// last execution (outputs still to be read back live there); the
// conversion moves the platform to this execution's places.
SQLRETURN bindAsText(HstmtTable* stmt, SQLUSMALLINT n, SQLSMALLINT io, ParamBinding* p) {
  // Uses the start of p->buffer rather than ownValue, which may point into the statement's shared
  // buffer or at the last execution's rows.
  return REAL(SQLBindParameter)(stmt->real, n, io, SQL_C_CHAR, SQL_VARCHAR, mapper::kParamTextMax, 0,
                                bytes(p->buffer) + mapper::kParamLengthBytes, mapper::kParamTextBytes,
                                static_cast<SQLLEN*>(p->buffer));
}

// Posts a parameter message with its row and parameter numbers.
void postParam(int number, long row, long column, bool warning, const char* appended = nullptr,
               std::size_t appendedLength = 0) {
  WyError* e;
  if (number == mapper::kMsgParamGeneral && appended) {
    // The general message is its text alone.
    ushort text[64];
    // At most 63 characters are kept, leaving room for the terminator. Going through uchar stops
    // characters above 127 from being sign-extended when widened.
    std::size_t n = appendedLength < 63 ? appendedLength : 63;
    for (std::size_t k = 0; k < n; ++k) text[k] = static_cast<uchar>(appended[k]);
    text[n] = 0;
    e = addError(static_cast<ushort>(number), text);
    appended = nullptr;
  } else {
    e = warning ? addWarning(static_cast<ushort>(number)) : addError(static_cast<ushort>(number));
  }
  // A static record is not owned by this message, so neither text nor row and column numbers are
  // written into it.
  if (!e || e->isStatic()) return;
  if (appended) {
    uchar text[64];
    if (appendedLength >= sizeof text) appendedLength = sizeof text - 1;
    std::memcpy(text, appended, appendedLength);
    text[appendedLength] = 0;
    e->appendText(text);
  }
  e->order1 = row;
  e->order2 = column;
}

// The records among 1 to this number take part in an execution.
ulong recordLimit(const HstmtTable* stmt) {
  // With count 6 the records are 1 to 5: a discovered count of 3 gives 3, 8 gives 5, 0 gives 0,
  // and the unknown value -1 gives 5. Bindings beyond the statement's markers are thereby left
  // out.
  if (stmt->params.count <= 1) return 0;
  ulong last = stmt->params.count - 1;
  if (stmt->discoveredParams > 0 && static_cast<ulong>(stmt->discoveredParams) < last)
    return static_cast<ulong>(stmt->discoveredParams);
  return stmt->discoveredParams == 0 ? 0 : last;
}

// Application rows: row-wise every pointer steps by the row size;
// column-wise the indicator by an SQLLEN and the value by its element.
struct AppRows {
  // A rowSize of 0 means column-wise binding. The bind offset applies in both modes, and a
  // negative one works because the address arithmetic wraps. Column-wise, the indicator of row
  // index 2 lies 16 bytes past the first; with a row size of 40 it lies 80 bytes past.
  std::uint64_t offset, rowSize;
  void* value(const ParamBinding* p, std::uint64_t r) const {
    std::uint64_t step = rowSize ? rowSize
                                 : static_cast<std::uint64_t>(mapper::paramElementSize(p->cType, p->sqlType,
                                                                                      p->bufferLength));
    return advance(p->value, offset + r * step);
  }
  void* indicator(const ParamBinding* p, std::uint64_t r) const {
    if (!p->indicator) return nullptr;
    return advance(p->indicator, offset + r * (rowSize ? rowSize : sizeof(SQLLEN)));
  }
};

}  // namespace

extern "C" SQLRETURN SQL_API SQLBindParameter(SQLHSTMT handle, SQLUSMALLINT n, SQLSMALLINT io, SQLSMALLINT cType,
                                             SQLSMALLINT sqlType, SQLULEN size, SQLSMALLINT digits, SQLPOINTER value,
                                             SQLLEN length, SQLLEN* indicator) {
  auto* stmt = static_cast<HstmtTable*>(handle);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->errors.clear();
  short kind = mapper::kKindPlain;
  // A null value pointer or parameter number 0 is left to the platform to judge, as is a binding
  // whose types need no rewriting.
  if (rewriteOn(stmt) && value && n > 0) kind = mapper::paramBindingKind(cType, sqlType, size);
  if (kind == mapper::kKindPlain) {
    SQLRETURN rc = REAL(SQLBindParameter)(stmt->real, n, io, cType, sqlType, size, digits, value, length, indicator);
    // The old record goes away only once the platform has accepted the new binding; after a
    // failure the earlier binding still stands and still needs its record.
    if (succeeded(rc)) dropBinding(stmt, n);
    return rc;
  }
  ListInstall install(&stmt->errors);
  // The copy back of an output text stays within the application's buffer:
  // a buffer length that names no size is refused here.
  if (kind == mapper::kKindText && io != SQL_PARAM_INPUT && (cType == SQL_C_CHAR || cType == SQL_C_WCHAR) &&
      length < -1) {
    postParam(mapper::kMsgParamGeneral, SQL_NO_ROW_NUMBER, n, false, " Invalid buffer length",
              sizeof " Invalid buffer length" - 1);
    return finalReturnCode(&stmt->errors, SQL_ERROR);
  }
  ParamBinding* p = bindingAt(stmt, n);
  bool created = false;
  if (!p) {
    // A record is also made for the timestamp kind, although the platform gets the application's
    // own buffer there: discovery may later find a target that needs text.
    if (ensureSlot(stmt, n) != 0) return finalReturnCode(&stmt->errors, SQL_ERROR);
    p = newBinding();
    if (!p) return finalReturnCode(&stmt->errors, SQL_ERROR);
    stmt->params.slots[n] = static_cast<WyObject*>(static_cast<void*>(p));
    created = true;
  }
  SQLSMALLINT effective = io;
  SQLRETURN rc;
  if (kind == mapper::kKindTimestamp) {
    rc = REAL(SQLBindParameter)(stmt->real, n, io, cType, SQL_TYPE_TIMESTAMP, size, digits, value, length, indicator);
  } else {
    // A buffer length of -1 gives no size to copy an output into, so the parameter is bound and
    // recorded as input, and the return step skips it.
    if (length == -1) effective = SQL_PARAM_INPUT;
    rc = bindAsText(stmt, n, effective, p);
  }
  if (succeeded(rc)) {
    // Filled in only after success, so a failed rebind leaves an existing record describing the
    // binding that is still in force. The discovered type is reset because it belonged to the
    // former binding.
    p->cType = cType;
    p->sqlType = sqlType;
    p->columnSize = size;
    p->decimalDigits = digits;
    p->value = value;
    p->bufferLength = length;
    p->ioType = effective;
    p->indicator = indicator;
    p->indicator2 = indicator;
    p->kind = kind;
    p->discoveredType = 0;
  } else if (created) {
    dropBinding(stmt, n);
  }
  return finalReturnCode(&stmt->errors, rc);
}

// Every path answers 0: discovery is a refinement, and when a platform call in it fails the
// parameters are still converted from what the application declared.
int discoverParamTypes(HstmtTable* stmt, const ushort* text, long long length, int direct) {
  if (!rewriteOn(stmt) || !hasBindings(stmt)) return 0;
  // Set before anything can fail, so that a count from an earlier statement text cannot limit this
  // execution; recordLimit then admits all records.
  stmt->discoveredParams = kDiscoveryUnknown;
  // A prepared statement can tell its own parameter count, and a count of zero saves the second
  // prepare on the server connection.
  if (!direct) {
    SQLSMALLINT count = -1;
    if (succeeded(REAL(SQLNumParams)(stmt->real, &count)) && count == 0) {
      stmt->discoveredParams = 0;
      return 0;
    }
  }
  // Describing happens on a temporary statement of the same connection, which leaves the
  // application's statement and its state undisturbed.
  SQLHSTMT temp = nullptr;
  if (!succeeded(REAL(SQLAllocHandle)(SQL_HANDLE_STMT, stmt->dbc->real, &temp)) || !temp) return 0;
  // A length outside 0 to 0x7fffffff is passed as SQL_NTS, which relies on the text being
  // terminated.
  SQLINTEGER textLength = length >= 0 && length <= 0x7fffffff ? static_cast<SQLINTEGER>(length) : SQL_NTS;
  SQLSMALLINT count = -1;
  if (succeeded(REAL(SQLPrepareW)(temp, reinterpret_cast<SQLWCHAR*>(const_cast<ushort*>(text)), textLength)) &&
      succeeded(REAL(SQLNumParams)(temp, &count)) && count >= 0) {
    stmt->discoveredParams = count;
    ulong n = static_cast<ulong>(count);
    // The subtraction cannot wrap: hasBindings found a record at 1 or above, so count is at least
    // 2.
    if (n > stmt->params.count - 1) n = stmt->params.count - 1;
    for (ulong i = 1; i <= n; ++i) {
      ParamBinding* p = bindingAt(stmt, i);
      if (!p) continue;
      // A target found for an earlier text does not hold for this one.
      p->discoveredType = 0;
      SQLSMALLINT type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      if (!succeeded(REAL(SQLDescribeParam)(temp, static_cast<SQLUSMALLINT>(i), &type, &size, &digits, &nullable)))
        continue;
      auto number = static_cast<SQLUSMALLINT>(i);
      if (type == SQL_TYPE_TIMESTAMP && (size == 23 || size == 16)) {
        // datetime and smalldatetime take the application's timestamp.
        if (p->kind != mapper::kKindTimestamp &&
            succeeded(REAL(SQLBindParameter)(stmt->real, number, p->ioType, p->cType, SQL_TYPE_TIMESTAMP,
                                             p->columnSize, p->decimalDigits, p->value, p->bufferLength,
                                             p->indicator)))
          p->kind = mapper::kKindTimestamp;
      } else if (type == SQL_WVARCHAR) {
        // The sizes are those of the text forms: yyyy-mm-dd has 10 characters, hh:mm:ss with a
        // point and seven fraction digits has 16, and both joined by a space have 27. Other sizes
        // leave discoveredType at 0.
        short target = size == 16 ? SQL_TYPE_TIME : size == 10 ? SQL_TYPE_DATE : size == 27 ? SQL_TYPE_TIMESTAMP : 0;
        if (!target) continue;
        p->discoveredType = target;
        // Such a target returns its value as text, so an output bound as a timestamp is rebound to
        // the record's buffer. The kind changes only if that succeeds, since it decides whether
        // the later steps treat the parameter as text.
        if (p->ioType != SQL_PARAM_INPUT && p->kind == mapper::kKindTimestamp) {
          if (p->bufferLength == -1) {
            p->ioType = SQL_PARAM_INPUT;
          } else if (succeeded(bindAsText(stmt, number, p->ioType, p))) {
            p->kind = mapper::kKindText;
          }
        }
      }
    }
  }
  REAL(SQLFreeHandle)(SQL_HANDLE_STMT, temp);
  return 0;
}

int convertDateTimeParams(HstmtTable* stmt) {
  // Both fields are cleared first, so an early return leaves the steps after execution with
  // nothing to do instead of old rows to read.
  stmt->paramsConverted = 0;
  stmt->nonInputTextParams = 0;
  if (!rewriteOn(stmt)) return 0;
  ulong n = recordLimit(stmt);
  ulong texts = 0, nonInput = 0, first = 0;
  for (ulong i = 1; i <= n; ++i) {
    ParamBinding* p = bindingAt(stmt, i);
    if (!p || p->kind != mapper::kKindText) continue;
    // Remembers the lowest text parameter, the one named in the message about a row size that is
    // too small.
    if (!texts) first = i;
    ++texts;
    if (p->ioType != SQL_PARAM_INPUT) ++nonInput;
  }
  if (!texts) return 0;
  SQLULEN setSize = 1;
  if (!succeeded(REAL(SQLGetStmtAttrW)(stmt->real, SQL_ATTR_PARAMSET_SIZE, &setSize, SQL_IS_UINTEGER, nullptr)))
    return 1;
  SQLHDESC apd = nullptr;
  if (!succeeded(REAL(SQLGetStmtAttrW)(stmt->real, SQL_ATTR_APP_PARAM_DESC, &apd, SQL_IS_POINTER, nullptr)))
    return 1;
  auto descriptorFailed = [&] {
    copyRealDiagnostics(&stmt->errors, SQL_HANDLE_DESC, apd, SQL_ERROR);
    return 1;
  };
  SQLULEN rowSize = 0;  // the field may be written as 32 bits
  if (!succeeded(REAL(SQLGetDescFieldW)(apd, 0, SQL_DESC_BIND_TYPE, &rowSize, SQL_IS_UINTEGER, nullptr)))
    return descriptorFailed();
  SQLLEN* offsetPointer = nullptr;
  if (!succeeded(REAL(SQLGetDescFieldW)(apd, 0, SQL_DESC_BIND_OFFSET_PTR, &offsetPointer, SQL_IS_POINTER, nullptr)))
    return descriptorFailed();
  // Read afresh for each execution, because an application may change the value behind the pointer
  // without binding again.
  SQLLEN offset = offsetPointer ? loadLength(offsetPointer) : 0;
  stmt->nonInputTextParams = static_cast<int>(nonInput);

  mapper::ParamLayout layout;
  int status = mapper::computeParamLayout(setSize, rowSize, texts, &layout);
  if (status == mapper::kMsgRowSizeTooSmall) {
    WyError* e = addError(mapper::kMsgRowSizeTooSmall,
                          reinterpret_cast<const ushort*>(u"Row size binding too small"));
    if (e && !e->isStatic()) {
      e->order1 = 1;
      e->order2 = static_cast<long>(first);
    }
    return 1;
  }
  if (status != 0) {
    WyErrorKeeper::addMemoryError();
    return 1;
  }
  if (layout.shared && growBlock(&stmt->paramBuffer, &stmt->paramBufferCapacity, layout.sharedBytes) != 0)
    return 1;
  // Saved for the return step, which must address the same application rows even if the attributes
  // or the offset have changed by then.
  stmt->paramBindOffset = static_cast<SQLULEN>(offset);
  stmt->paramBindType = rowSize;
  stmt->paramSetSize = layout.setSize;
  stmt->paramsConverted = 1;
  AppRows app{static_cast<std::uint64_t>(offset), rowSize};
  ulong index = 0;
  for (ulong i = 1; i <= n; ++i) {
    ParamBinding* p = bindingAt(stmt, i);
    if (!p || p->kind != mapper::kKindText) continue;
    void* base;
    if (layout.shared) {
      base = stmt->paramBuffer;
    } else {
      if (growBlock(&p->buffer, &p->capacity, layout.ownBytes) != 0) {
        stmt->paramsConverted = 0;
        return 1;
      }
      base = p->buffer;
    }
    std::uint64_t lengthAt, textAt;
    // The index counts text parameters, not parameter numbers: if only 2 and 5 are text, they take
    // places 0 and 1 of the layout.
    mapper::placeParam(layout, index++, &lengthAt, &textAt);
    p->ownIndicator = static_cast<SQLLEN*>(advance(base, lengthAt));
    p->ownValue = advance(base, textAt);
    // The platform adds the bind offset to every pointer of the record.
    auto less = [&](void* q) {
      // With an offset of 64 and a cell at address 4096 the descriptor gets 4032, and the platform
      // arrives at 4096 again.
      return reinterpret_cast<SQLPOINTER>(reinterpret_cast<std::uintptr_t>(q) - static_cast<std::uintptr_t>(offset));
    };
    auto number = static_cast<SQLSMALLINT>(i);
    // The data pointer must be set last: under ODBC, changing another attribute such as the octet
    // length can unbind the record. Indicator and length share one cell, as after
    // SQLBindParameter.
    if (!succeeded(REAL(SQLSetDescFieldW)(apd, number, SQL_DESC_INDICATOR_PTR, less(p->ownIndicator), SQL_IS_POINTER)) ||
        !succeeded(REAL(SQLSetDescFieldW)(apd, number, SQL_DESC_OCTET_LENGTH_PTR, less(p->ownIndicator),
                                          SQL_IS_POINTER)) ||
        !succeeded(REAL(SQLSetDescFieldW)(apd, number, SQL_DESC_OCTET_LENGTH,
                                          reinterpret_cast<SQLPOINTER>(mapper::kParamTextBytes), SQL_IS_INTEGER)) ||
        !succeeded(REAL(SQLSetDescFieldW)(apd, number, SQL_DESC_DATA_PTR, less(p->ownValue), SQL_IS_POINTER))) {
      stmt->paramsConverted = 0;
      return descriptorFailed();
    }
    for (std::uint64_t r = 0; r < layout.setSize; ++r) {
      void* ownLength = advance(p->ownIndicator, r * layout.lengthStep);
      auto* ownText = static_cast<char*>(advance(p->ownValue, r * layout.textStep));
      // A pure output has no input to read, and the application's buffer may be uninitialised; its
      // cell starts as NULL.
      if (p->ioType == SQL_PARAM_OUTPUT) {
        storeLength(ownLength, SQL_NULL_DATA);
        continue;
      }
      void* indicator = app.indicator(p, r);
      mapper::ParamInput in{p->cType,
                            p->sqlType,
                            p->discoveredType,
                            app.value(p, r),
                            indicator != nullptr,
                            indicator ? loadLength(indicator) : 0,
                            p->bufferLength};
      mapper::ParamText text;
      int message = mapper::convertParamValue(in, &text);
      // The first bad value ends the conversion. Rows are reported from 1, and the flag is
      // withdrawn so that the later steps ignore the partly filled cells.
      if (message != 0) {
        const char* why = message == mapper::kMsgParamGeneral ? " Param length less than zero" : nullptr;
        postParam(message, static_cast<long>(r + 1), static_cast<long>(i), false, why, why ? std::strlen(why) : 0);
        stmt->paramsConverted = 0;
        return 1;
      }
      storeLength(ownLength, text.length);
      // A negative length, such as that of a NULL, has no text to copy. The extra byte is the
      // terminator.
      if (text.length >= 0) std::memcpy(ownText, text.text, static_cast<size_t>(text.length) + 1);
    }
  }
  return 0;
}

int returnOutputDateTimeParams(HstmtTable* stmt, int* warned) {
  if (warned) *warned = 0;
  // Does nothing unless the last conversion completed and counted at least one text parameter that
  // is not input.
  if (stmt->nonInputTextParams <= 0 || !stmt->paramsConverted) return 0;
  ulong n = recordLimit(stmt);
  std::uint64_t rowSize = stmt->paramBindType;
  // These steps must match the layout used by the conversion. With a row size of 40, the length
  // cell of row index 2 is 80 bytes past ownIndicator.
  std::uint64_t lengthStep = rowSize ? rowSize : mapper::kParamLengthBytes;
  std::uint64_t textStep = rowSize ? rowSize : mapper::kParamTextBytes;
  AppRows app{static_cast<std::uint64_t>(stmt->paramBindOffset), rowSize};
  for (ulong i = 1; i <= n; ++i) {
    ParamBinding* p = bindingAt(stmt, i);
    if (!p || p->kind != mapper::kKindText || p->ioType == SQL_PARAM_INPUT) continue;
    for (std::uint64_t r = 0; r < stmt->paramSetSize; ++r) {
      SQLLEN length = loadLength(advance(p->ownIndicator, r * lengthStep));
      const auto* text = static_cast<const char*>(advance(p->ownValue, r * textStep));
      mapper::ParamOutput out{p->cType, app.value(p, r), app.indicator(p, r), p->bufferLength, p->sqlType};
      int warning = 0;
      // A nonzero answer is reported as a missing indicator and ends the return; values already
      // copied stay in the application's buffers.
      if (mapper::returnParamValue(text, length, out, &warning) != 0) {
        postParam(mapper::kMsgIndicatorRequired, static_cast<long>(r + 1), static_cast<long>(i), false);
        return 1;
      }
      if (warning) {
        if (warning == mapper::kMsgInvalidDateTime) {
          // The platform reports the full length even when it cut the text to fit, so the count is
          // capped at what the cell can hold. The leading space separates the value from the
          // message text.
          std::size_t shown = length > static_cast<SQLLEN>(mapper::kParamTextMax) ? mapper::kParamTextMax
                                                                                   : static_cast<std::size_t>(length);
          char shownText[mapper::kParamTextBytes + 1] = " ";
          std::memcpy(shownText + 1, text, shown);
          postParam(warning, static_cast<long>(r + 1), static_cast<long>(i), true, shownText, shown + 1);
        } else {
          postParam(warning, static_cast<long>(r + 1), static_cast<long>(i), true);
        }
        if (warned) *warned = 1;
      }
    }
  }
  return 0;
}

// Marks the length cell of every row of the input text parameters with kIgnore. Output and
// input/output cells are left alone because they hold what the platform returns. The marks do not
// outlast the execution: the next conversion stores fresh lengths.
int ignoreInputTextParams(HstmtTable* stmt) {
  if (stmt->nonInputTextParams <= 0 || !stmt->paramsConverted) return 0;
  ulong n = recordLimit(stmt);
  std::uint64_t lengthStep = stmt->paramBindType ? stmt->paramBindType : mapper::kParamLengthBytes;
  for (ulong i = 1; i <= n; ++i) {
    ParamBinding* p = bindingAt(stmt, i);
    if (!p || p->kind != mapper::kKindText || p->ioType != SQL_PARAM_INPUT) continue;
    for (std::uint64_t r = 0; r < stmt->paramSetSize; ++r)
      storeLength(advance(p->ownIndicator, r * lengthStep), mapper::kIgnore);
  }
  return 0;
}
