// SQLFetch, SQLFetchScroll, SQLExtendedFetch and SQLGetData: date/time
// columns the application bound as structures, binary or default data are
// fetched through the mapper's own storage and converted, and varbinary
// values are padded when PadVarbinary is on.
#include "windows/mapper/rewrite/fetch.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "windows/lib/win_layer.h"
#include "windows/mapper/rewrite/date_time_params.h"
#include "windows/mapper/rewrite/describe.h"
#include "windows/mapper/rewrite/fetch_rules.h"
#include "windows/mapper/sql/analyser.h"

static_assert(sizeof(SQLLEN) == sizeof(mapper::ParamLength), "x86-64 lengths");

namespace {

bool succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// p moved by n bytes, computed on the address (p may be an application
// pointer that the bind offset moves, or the platform moves back).
void* advance(const void* p, std::uint64_t n) {
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) + static_cast<std::uintptr_t>(n));
}
void* retreat(const void* p, std::uint64_t n) {
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) - static_cast<std::uintptr_t>(n));
}

// Lengths are copied bytewise because a row-wise binding can put them at any address, aligned or
// not.
SQLLEN loadLength(const void* at) {
  SQLLEN v;
  std::memcpy(&v, at, sizeof v);
  return v;
}
void storeLength(void* at, SQLLEN v) { std::memcpy(at, &v, sizeof v); }

// Grows a heap block to at least size bytes; 1 after the out-of-memory
// report (the block stays as it was).
int growBlock(void** block, size_t* capacity, std::uint64_t size) {
  if (*capacity >= size) return 0;
  void* grown = std::realloc(*block, static_cast<size_t>(size));
  if (!grown) {
    WyErrorKeeper::addMemoryError();
    return 1;
  }
  *block = grown;
  *capacity = static_cast<size_t>(size);
  return 0;
}

// Posts a message of a row and column; a warning or an error.
void postAt(int number, long row, long column, bool warning, const char16_t* text = nullptr) {
  WyError* e;
  if (text)
    e = warning ? addWarning(static_cast<ushort>(number)) : addError(static_cast<ushort>(number),
                                                                      reinterpret_cast<const ushort*>(text));
  else
    e = warning ? addWarning(static_cast<ushort>(number)) : addError(static_cast<ushort>(number));
  // Without a record, or with a static one, there is nothing of this call's own to write the
  // position into.
  if (!e || e->isStatic()) return;
  e->order1 = row;
  e->order2 = column;
}

// A descriptor call failed: the ARD's own records join the statement's list.
int descriptorFailed(HstmtTable* stmt, SQLHDESC ard) {
  copyRealDiagnostics(&stmt->errors, SQL_HANDLE_DESC, ard, SQL_ERROR);
  return 1;
}

bool getField(SQLHDESC ard, SQLSMALLINT record, SQLSMALLINT field, void* value, SQLINTEGER length) {
  return succeeded(REAL(SQLGetDescFieldW)(ard, record, field, value, length, nullptr));
}
bool setField(SQLHDESC ard, SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value, SQLINTEGER length) {
  return succeeded(REAL(SQLSetDescFieldW)(ard, record, field, value, length));
}
// SQLSetDescField takes integer fields in the pointer argument itself, so the number is cast and
// not addressed.
SQLPOINTER asPointer(std::intptr_t v) { return reinterpret_cast<SQLPOINTER>(v); }

// The ARD and the number of columns the rewrite looks at: the smaller of
// its record count and the statement's select-list items. 1 on failure.
int ardAndCount(HstmtTable* stmt, SQLHDESC* ard, int* n) {
  *ard = nullptr;
  if (!succeeded(REAL(SQLGetStmtAttrW)(stmt->real, SQL_ATTR_APP_ROW_DESC, ard, SQL_IS_POINTER, nullptr)) || !*ard)
    return 1;
  SQLSMALLINT count = 0;
  // Record 0 is the descriptor's header. With 5 bound records and 3 select-list items, 3 columns
  // are looked at; the other two keep the platform's own handling.
  if (!getField(*ard, 0, SQL_DESC_COUNT, &count, SQL_IS_SMALLINT)) return descriptorFailed(stmt, *ard);
  *n = count < stmt->columnInfoCount ? count : stmt->columnInfoCount;
  if (*n < 0) *n = 0;
  return 0;
}

// Makes the statement's own row counter the one the platform fills for this
// call when the application set none. 1 when the attribute calls failed.
int installOwnRowsFetched(HstmtTable* stmt) {
  if (stmt->ownRowsFetchedSet) return 0;
  SQLULEN* current = nullptr;
  if (!succeeded(REAL(SQLGetStmtAttrW)(stmt->real, SQL_ATTR_ROWS_FETCHED_PTR, &current, SQL_IS_POINTER, nullptr)))
    return 1;
  // Kept even when null: the conversion and the padding test it to choose between the
  // application's counter and the statement's own.
  stmt->appRowsFetched = current;
  if (current) return 0;
  stmt->ownRowsFetched = 0;
  if (!succeeded(REAL(SQLSetStmtAttrW)(stmt->real, SQL_ATTR_ROWS_FETCHED_PTR, &stmt->ownRowsFetched, SQL_IS_POINTER)))
    return 1;
  stmt->ownRowsFetchedSet = 1;
  return 0;
}

// Makes sure the saved-binding array holds n entries.
int ensureSavedColumns(HstmtTable* stmt, int n) {
  // The array grows and does not shrink, so it may hold more entries than this result has columns.
  // Growing drops the old buffers, which is harmless because prepareFetchBindings works out every
  // own address again for each fetch.
  if (stmt->savedColumnCount >= n) return 0;
  for (int i = 0; i < stmt->savedColumnCount; ++i) std::free(stmt->savedColumns[i].buffer);
  std::free(stmt->savedColumns);
  stmt->savedColumns = nullptr;
  stmt->savedColumnCount = 0;
  // Zeroed entries matter: a null buffer with capacity 0 is what growBlock expects at first use,
  // and cType 0 means the column is not rebound.
  auto* entries = static_cast<SavedColumnBinding*>(std::calloc(static_cast<size_t>(n), sizeof(SavedColumnBinding)));
  if (!entries) {
    WyErrorKeeper::addMemoryError();
    return 1;
  }
  stmt->savedColumns = entries;
  stmt->savedColumnCount = n;
  return 0;
}

}  // namespace

// Pointers and capacities are reset together, so a later prepareFetchBindings finds an empty state
// and allocates afresh. It must not run between prepareFetchBindings and restoreFetchBindings,
// while the platform's descriptor still points into these blocks.
void HstmtTable::freeFetchState() {
  for (int i = 0; i < savedColumnCount; ++i) std::free(savedColumns[i].buffer);
  std::free(savedColumns);
  savedColumns = nullptr;
  savedColumnCount = 0;
  std::free(rowBuffer);
  rowBuffer = nullptr;
  rowBufferCapacity = 0;
  std::free(ownRowStatus);
  ownRowStatus = nullptr;
  ownRowStatusCapacity = 0;
}

// Works in two stages: first it reads the bindings and allocates all storage, then it changes the
// platform's descriptor. Returns 0 with rebound still 0 when no column needs another type, and 1
// on failure. The caller runs restoreFetchBindings after either answer, as a failure may come
// halfway through the changes.
int prepareFetchBindings(HstmtTable* stmt, SQLULEN minimumRows) {
  stmt->rebound = 0;
  // A nonzero cType marks a rebound column. Marks are cleared over the whole array, not just the
  // first n entries, because the restore loop walks the whole array too.
  for (int i = 0; i < stmt->savedColumnCount; ++i) stmt->savedColumns[i].cType = 0;
  if (!stmt->dbc->options.reportDateTimeType || !stmt->analyser) return 0;
  SQLHDESC ard;
  int n;
  if (ardAndCount(stmt, &ard, &n) != 0) return 1;
  if (n == 0) return 0;
  if (ensureSavedColumns(stmt, n) != 0) return 1;
  const MapperOptions& o = stmt->dbc->options;

  // Which columns need another C type.
  bool needed = false;
  for (int i = 0; i < n; ++i) {
    SavedColumnBinding& b = stmt->savedColumns[i];
    b.cType = 0;
    const mapper::DateTimeColumnInfo& record = columnInfo(stmt, i + 1);
    // No reported type means the column is not one of the rewritten date/time columns, so its
    // binding stays as it is.
    if (!record.reportedType) continue;
    auto number = static_cast<SQLSMALLINT>(i + 1);
    SQLPOINTER data = nullptr;
    if (!getField(ard, number, SQL_DESC_DATA_PTR, &data, SQL_IS_POINTER)) return descriptorFailed(stmt, ard);
    // A null data pointer is an unbound column; nothing is delivered for it during the fetch.
    if (!data) continue;
    SQLSMALLINT type = 0;
    if (!getField(ard, number, SQL_DESC_CONCISE_TYPE, &type, SQL_IS_SMALLINT)) return descriptorFailed(stmt, ard);
    if (!mapper::rebindableFetchType(type)) continue;
    int fetch = mapper::chooseDateTimeFetch(type, record, o.fetchTSWTZasTimestamp);
    if (fetch == type) continue;
    // The address is saved as the application bound it, without the bind offset; the conversion
    // adds the offset and the restore needs the bare value.
    b.data = data;
    b.cType = type;
    b.fetchType = static_cast<short>(fetch);
    needed = true;
  }
  if (!needed) return 0;

  SQLULEN rowSize = 0, arraySize = 1;  // the fields may be written as 32 bits
  if (!getField(ard, 0, SQL_DESC_BIND_TYPE, &rowSize, SQL_IS_UINTEGER) ||
      !getField(ard, 0, SQL_DESC_ARRAY_SIZE, &arraySize, SQL_IS_UINTEGER))
    return descriptorFailed(stmt, ard);
  if (arraySize == 0) arraySize = 1;
  // SQLExtendedFetch takes its row count from SQL_ROWSET_SIZE and not from the descriptor's array
  // size. With an array size of 1 and a rowset size of 20, storage for 20 rows is needed; the
  // other fetches pass 0 here and keep the array size.
  if (minimumRows > arraySize) arraySize = minimumRows;

  // Where each rebound column's own storage goes, and the figures of the
  // layout: the number of columns, their elements' sum and the largest.
  std::uint64_t k = 0, total = 0, largest = 0;
  for (int i = 0; i < n; ++i) {
    SavedColumnBinding& b = stmt->savedColumns[i];
    if (!b.cType) continue;
    b.ownBuffer = 0;
    const mapper::DateTimeColumnInfo& record = columnInfo(stmt, i + 1);
    std::uint64_t e = mapper::fetchElementSize(b.fetchType, record.kind);
    b.elementSize = static_cast<size_t>(e);
    auto number = static_cast<SQLSMALLINT>(i + 1);
    // Zeroed before the read, because the field may be filled with fewer bytes than the variable
    // has.
    b.octetLength = 0;
    if (!getField(ard, number, SQL_DESC_OCTET_LENGTH, &b.octetLength, SQL_IS_INTEGER))
      return descriptorFailed(stmt, ard);
    b.octetLengthPtr = nullptr;
    b.indicatorPtr = nullptr;
    if (!getField(ard, number, SQL_DESC_OCTET_LENGTH_PTR, &b.octetLengthPtr, SQL_IS_POINTER) ||
        !getField(ard, number, SQL_DESC_INDICATOR_PTR, &b.indicatorPtr, SQL_IS_POINTER))
      return descriptorFailed(stmt, ard);
    bool structure = b.fetchType == SQL_C_TYPE_DATE || b.fetchType == SQL_C_TYPE_TIME ||
                     b.fetchType == SQL_C_TYPE_TIMESTAMP;
    // Column-wise rows of exactly the structure's size take it directly.
    if (structure && rowSize == 0 && arraySize > 1 && static_cast<std::uint64_t>(b.octetLength) == e) continue;
    // Only columns with their own storage enter the layout figures. Two of them with elements of
    // 16 and 30 bytes give k = 2, total = 46 and largest = 30.
    b.ownBuffer = 1;
    ++k;
    total += e;
    if (e > largest) largest = e;
  }
  SQLLEN* offsetPointer = nullptr;
  if (!getField(ard, 0, SQL_DESC_BIND_OFFSET_PTR, &offsetPointer, SQL_IS_POINTER)) return descriptorFailed(stmt, ard);
  // The offset is read once and kept on the statement, so that the addresses given to the platform
  // and those used by the conversion rest on the same value.
  SQLULEN offset = offsetPointer ? static_cast<SQLULEN>(loadLength(offsetPointer)) : 0;

  SQLUSMALLINT* status = nullptr;
  if (!succeeded(REAL(SQLGetStmtAttrW)(stmt->real, SQL_ATTR_ROW_STATUS_PTR, &status, SQL_IS_POINTER, nullptr)))
    return 1;
  // The conversion must know which rows were deleted or absent, so a status array is provided when
  // the application set none. The capacity counts rows, not bytes.
  if (!status && arraySize > stmt->ownRowStatusCapacity) {
    void* grown = std::realloc(stmt->ownRowStatus, static_cast<size_t>(arraySize) * sizeof(SQLUSMALLINT));
    if (!grown) {
      WyErrorKeeper::addMemoryError();
      return 1;
    }
    stmt->ownRowStatus = static_cast<SQLUSMALLINT*>(grown);
    stmt->ownRowStatusCapacity = arraySize;
  }

  mapper::StorageLayout layout;
  int layoutStatus = mapper::computeStorageLayout(arraySize, rowSize, k, total, largest, &layout);
  // Under row-wise binding the platform moves each column by the same row size, the own storage
  // included, so the own elements have to fit that step. The message names the first column that
  // uses own storage.
  if (layoutStatus == mapper::kMsgRowSizeTooSmall) {
    long first = 0;
    for (int i = 0; i < n && !first; ++i)
      if (stmt->savedColumns[i].cType && stmt->savedColumns[i].ownBuffer) first = i + 1;
    postAt(mapper::kMsgRowSizeTooSmall, SQL_NO_ROW_NUMBER, first, false, u"Row size binding too small");
    return 1;
  }
  if (layoutStatus != 0) {
    WyErrorKeeper::addMemoryError();
    return 1;
  }
  // The shared block is grown before the loop below takes addresses in it; a later realloc could
  // move it and leave earlier columns pointing at freed memory.
  if (layout.shared && growBlock(&stmt->rowBuffer, &stmt->rowBufferCapacity, layout.sharedBytes) != 0) return 1;
  // Every column's own buffer before anything on the platform changes.
  std::uint64_t index = 0, preceding = 0;
  for (int i = 0; i < n; ++i) {
    SavedColumnBinding& b = stmt->savedColumns[i];
    if (!b.cType || !b.ownBuffer) continue;
    mapper::StoragePlace place;
    // Each item is placed by its index and by the bytes of the elements before it: after a first
    // element of 16 bytes, the second item gets index 1 and preceding 16.
    if (mapper::placeStorageItem(layout, index++, preceding, b.elementSize, &place) != 0) {
      WyErrorKeeper::addMemoryError();
      return 1;
    }
    preceding += b.elementSize;
    void* base = stmt->rowBuffer;
    if (!layout.shared) {
      if (growBlock(&b.buffer, &b.capacity, place.ownBytes) != 0) return 1;
      base = b.buffer;
    }
    b.ownLength = advance(base, place.lengthOffset);
    b.ownValue = advance(base, place.elementOffset);
  }
  // Kept for convertFetchedDateTimes, which steps through the rows with these figures and limits
  // the row count to fetchArraySize.
  stmt->fetchBindOffset = offset;
  stmt->fetchBindType = rowSize;
  stmt->fetchArraySize = arraySize;
  stmt->appRowStatus = status;

  // From here on the platform statement changes; restoreFetchBindings puts
  // every change back.
  stmt->rebound = 1;
  // The conversion has to know how many rows arrived, even when the application did not ask for
  // the count.
  if (installOwnRowsFetched(stmt) != 0) return 1;
  if (!status) {
    if (!succeeded(REAL(SQLSetStmtAttrW)(stmt->real, SQL_ATTR_ROW_STATUS_PTR, stmt->ownRowStatus, SQL_IS_POINTER)))
      return 1;
    stmt->ownRowStatusSet = 1;
  }
  for (int i = 0; i < n; ++i) {
    SavedColumnBinding& b = stmt->savedColumns[i];
    if (!b.cType) continue;
    auto number = static_cast<SQLSMALLINT>(i + 1);
    // Setting the type unbinds the record: its pointers follow.
    if (!setField(ard, number, SQL_DESC_CONCISE_TYPE, asPointer(b.fetchType), SQL_IS_INTEGER))
      return descriptorFailed(stmt, ard);
    // Here the platform writes the structure straight into the application's buffer. The length
    // and indicator pointers are not touched, and restoreFetchBindings leaves them alone for such
    // a column as well.
    if (!b.ownBuffer) {
      if (!setField(ard, number, SQL_DESC_DATA_PTR, b.data, SQL_IS_POINTER)) return descriptorFailed(stmt, ard);
      continue;
    }
    // The platform adds the bind offset back. A null arrives through the
    // indicator, so the indicator is the own length as well: the
    // application's indicator learns of it from the conversion.
    void* length = retreat(b.ownLength, offset);
    // The data pointer comes last because it is what binds the record; setting the octet length
    // after it would unbind the column again.
    if (!setField(ard, number, SQL_DESC_OCTET_LENGTH_PTR, length, SQL_IS_POINTER) ||
        !setField(ard, number, SQL_DESC_INDICATOR_PTR, length, SQL_IS_POINTER) ||
        !setField(ard, number, SQL_DESC_OCTET_LENGTH, asPointer(static_cast<std::intptr_t>(b.elementSize)),
                  SQL_IS_INTEGER) ||
        !setField(ard, number, SQL_DESC_DATA_PTR, retreat(b.ownValue, offset), SQL_IS_POINTER))
      return descriptorFailed(stmt, ard);
  }
  return 0;
}

// Walks the own storage and the application's buffers in step, row by row, for the columns that
// prepareFetchBindings gave own storage. A bad value does not stop the loop: the remaining rows
// are still converted, and 1 is returned at the end if any value failed as an error. Must run
// before restoreFetchBindings, which clears the marks it reads.
int convertFetchedDateTimes(HstmtTable* stmt, const SQLULEN* rowsGiven, const SQLUSMALLINT* statusGiven,
                            int* warned) {
  *warned = 0;
  if (!stmt->rebound) return 0;
  SQLHDESC ard;
  int n;
  if (ardAndCount(stmt, &ard, &n) != 0) return 1;
  if (n > stmt->savedColumnCount) n = stmt->savedColumnCount;
  const MapperOptions& o = stmt->dbc->options;
  // The caller's argument wins, as SQLExtendedFetch reports through its arguments; then comes the
  // application's attribute, then the statement's own counter. The statuses are chosen in the same
  // order.
  const SQLULEN* rowsAt = rowsGiven ? rowsGiven : stmt->appRowsFetched ? stmt->appRowsFetched : &stmt->ownRowsFetched;
  const SQLUSMALLINT* status = statusGiven ? statusGiven : stmt->appRowStatus ? stmt->appRowStatus : stmt->ownRowStatus;
  SQLULEN rows = *rowsAt;
  // Never past the rows the own storage holds.
  if (rows > stmt->fetchArraySize) rows = stmt->fetchArraySize;
  std::uint64_t rowSize = stmt->fetchBindType, offset = stmt->fetchBindOffset;
  bool failed = false;
  for (int i = 0; i < n && rows > 0; ++i) {
    const SavedColumnBinding& b = stmt->savedColumns[i];
    // Columns bound directly to the application's buffer already hold their final value.
    if (!b.cType || !b.ownBuffer) continue;
    int kind = columnInfo(stmt, i + 1).kind;
    int effective = mapper::effectiveFetchType(b.cType, kind, o.fetchTWFVudTime);
    std::uint64_t e = b.elementSize;
    // Distance between two rows in the application's buffer. Row-wise it is the row size;
    // column-wise it is the declared octet length for binary data and the structure's size for the
    // other types, so a binary binding of 20 bytes puts the third row 40 bytes after the first.
    std::uint64_t appStep = rowSize ? rowSize
                            : b.cType == SQL_C_BINARY ? static_cast<std::uint64_t>(b.octetLength)
                                                      : mapper::structureSize(effective);
    std::uint64_t lengthStep = rowSize ? rowSize : sizeof(SQLLEN);
    // The own storage follows the same scheme, as the platform stepped through it with the same
    // bind type: lengths lie sizeof(SQLLEN) apart and values one element apart when binding is
    // column-wise.
    std::uint64_t ownLengthStep = rowSize ? rowSize : sizeof(SQLLEN), ownValueStep = rowSize ? rowSize : e;
    void* data = advance(b.data, offset);
    void* length = b.octetLengthPtr ? advance(b.octetLengthPtr, offset) : nullptr;
    void* indicator = b.indicatorPtr ? advance(b.indicatorPtr, offset) : nullptr;
    const void* ownLength = b.ownLength;
    const char* ownValue = static_cast<const char*>(b.ownValue);
    // With several rows, a problem in one value is mostly reported as a warning so that the other
    // rows still reach the application; with a single row it fails the fetch.
    bool many = rows > 1;
    for (SQLULEN r = 0; r < rows; ++r, data = advance(data, appStep),
                 length = length ? advance(length, lengthStep) : nullptr,
                 indicator = indicator ? advance(indicator, lengthStep) : nullptr,
                 ownLength = advance(ownLength, ownLengthStep), ownValue += ownValueStep) {
      // Nothing was fetched for these rows, so their own storage may hold leftovers of an earlier
      // fetch.
      if (status && (status[r] == SQL_ROW_DELETED || status[r] == SQL_ROW_NOROW)) continue;
      long rowNumber = static_cast<long>(r + 1), column = i + 1;
      SQLLEN l = loadLength(ownLength);
      // A negative length marks a null. It goes to the indicator, or to the length pointer when no
      // indicator is bound; with neither, the application could not learn of the null, so a
      // message is posted.
      if (l < 0) {
        if (indicator || length) {
          storeLength(indicator ? indicator : length, l);
        } else {
          postAt(mapper::kMsgIndicatorRequired, rowNumber, column, many);
          if (many) *warned = 1; else failed = true;
        }
        continue;
      }
      int message = 0;
      bool warning = false;
      if (b.fetchType == SQL_C_CHAR) {
        // The text as far as the platform wrote it, never past the element.
        std::size_t available = static_cast<std::uint64_t>(l) < e ? static_cast<std::size_t>(l) : e - 1;
        mapper::TimestampValue value{};
        SQLLEN structureLength = 0;
        mapper::FetchMessage m =
            mapper::textToDateTimeStruct(kind, ownValue, available, effective, &value, &structureLength);
        message = m.number;
        warning = m.warning;
        // A warning still comes with a usable value, so the value is delivered; an error leaves
        // the application's buffer untouched.
        if (!message || warning) {
          // A structure type's buffer holds it by binding; a binary or
          // default buffer gets as much as its octet length allows.
          int cut = mapper::copyFetchedStructure(b.cType, &value, static_cast<std::uint64_t>(structureLength), data,
                                                 b.octetLength, length);
          // A failed copy replaces a warning from the text conversion, since one message is posted
          // for each value.
          if (cut) {
            message = cut;
            warning = many;
          }
        }
      } else {
        // The platform delivered a structure already, so there is no text to convert: its e bytes
        // are copied as they are.
        message = mapper::copyFetchedStructure(b.cType, ownValue, e, data, b.octetLength, length);
        warning = many;
      }
      if (!message) {
        // Zero tells the application that the value is not null. When both pointers are the same
        // address, that place belongs to the length and must not be overwritten.
        if (indicator && indicator != length) storeLength(indicator, 0);
        continue;
      }
      // A value that arrived with a warning, or that was too long for the buffer, is still known
      // not to be null; after other errors the indicator stays as it was.
      if (indicator && indicator != length && (warning || message == mapper::kMsgValueTooShort))
        storeLength(indicator, 0);
      postAt(message, rowNumber, column, warning);
      if (warning) *warned = 1; else failed = true;
    }
  }
  return failed ? 1 : 0;
}

// Goes by the flags and marks, so it can be called after a complete, partial or failed
// prepareFetchBindings, and a second call changes nothing. Failures are gathered and the work goes
// on, so that one bad column does not leave the others rebound.
int restoreFetchBindings(HstmtTable* stmt) {
  int failed = 0;
  if (stmt->ownRowsFetchedSet) {
    // Null is the right value to put back: the own counter is installed only where the application
    // had set none. The same holds for the status array below.
    if (!succeeded(REAL(SQLSetStmtAttrW)(stmt->real, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, SQL_IS_POINTER))) failed = 1;
    stmt->ownRowsFetchedSet = 0;
  }
  if (stmt->ownRowStatusSet) {
    if (!succeeded(REAL(SQLSetStmtAttrW)(stmt->real, SQL_ATTR_ROW_STATUS_PTR, nullptr, SQL_IS_POINTER))) failed = 1;
    stmt->ownRowStatusSet = 0;
  }
  // Tested after the counter and status were put back, because padding can install the own counter
  // without any column being rebound.
  if (!stmt->rebound) return failed;
  stmt->rebound = 0;
  SQLHDESC ard = nullptr;
  if (!succeeded(REAL(SQLGetStmtAttrW)(stmt->real, SQL_ATTR_APP_ROW_DESC, &ard, SQL_IS_POINTER, nullptr)) || !ard)
    return 1;
  bool descriptorFailure = false;
  // After a failure halfway, some marked columns were never changed on the platform; writing their
  // saved values back is then a plain repetition.
  for (int i = 0; i < stmt->savedColumnCount; ++i) {
    SavedColumnBinding& b = stmt->savedColumns[i];
    if (!b.cType) continue;
    auto number = static_cast<SQLSMALLINT>(i + 1);
    // The type first (it unbinds the record), the data pointer last.
    bool ok = setField(ard, number, SQL_DESC_CONCISE_TYPE, asPointer(b.cType), SQL_IS_INTEGER) &&
              setField(ard, number, SQL_DESC_OCTET_LENGTH, asPointer(static_cast<std::intptr_t>(b.octetLength)),
                       SQL_IS_INTEGER);
    // A directly bound column kept its own length and indicator pointers, so they are set again
    // only for columns that had own storage.
    if (ok && b.ownBuffer)
      ok = setField(ard, number, SQL_DESC_OCTET_LENGTH_PTR, b.octetLengthPtr, SQL_IS_POINTER) &&
           setField(ard, number, SQL_DESC_INDICATOR_PTR, b.indicatorPtr, SQL_IS_POINTER);
    if (ok) ok = setField(ard, number, SQL_DESC_DATA_PTR, b.data, SQL_IS_POINTER);
    if (!ok) descriptorFailure = true;
    // Clears the mark, so the entry is not taken for a rebound column later.
    b.cType = 0;
  }
  if (descriptorFailure) {
    copyRealDiagnostics(&stmt->errors, SQL_HANDLE_DESC, ard, SQL_ERROR);
    failed = 1;
  }
  return failed;
}

namespace {

// Varbinary padding after a fetch: every fetched row of every column bound
// as text, wide text or binary whose SQL type is varbinary. rows null: no
// row count (nothing padded).
void padFetchedVarbinary(HstmtTable* stmt, const SQLULEN* rows) {
  // With no known row count the buffers may hold values of an earlier fetch, which must not be
  // padded again.
  if (!rows || *rows == 0) return;
  SQLHDESC ard = nullptr;
  if (!succeeded(REAL(SQLGetStmtAttrW)(stmt->real, SQL_ATTR_APP_ROW_DESC, &ard, SQL_IS_POINTER, nullptr)) || !ard)
    return;
  SQLSMALLINT columns = 0;
  if (!succeeded(REAL(SQLNumResultCols)(stmt->real, &columns))) columns = 0;
  SQLULEN rowSize = 0, arraySize = 1;
  SQLLEN* offsetPointer = nullptr;
  // The results are not checked: on failure the starting values stand, which describe column-wise
  // binding, one row and no offset.
  getField(ard, 0, SQL_DESC_BIND_TYPE, &rowSize, SQL_IS_UINTEGER);
  getField(ard, 0, SQL_DESC_ARRAY_SIZE, &arraySize, SQL_IS_UINTEGER);
  getField(ard, 0, SQL_DESC_BIND_OFFSET_PTR, &offsetPointer, SQL_IS_POINTER);
  std::uint64_t offset = offsetPointer ? static_cast<std::uint64_t>(loadLength(offsetPointer)) : 0;
  SQLULEN count = *rows;
  for (SQLSMALLINT c = 1; c <= columns; ++c) {
    SQLSMALLINT sqlType = 0;
    SQLULEN size = 0;
    if (!succeeded(REAL(SQLDescribeColW)(stmt->real, static_cast<SQLUSMALLINT>(c), nullptr, 0, nullptr, &sqlType,
                                         &size, nullptr, nullptr)))
      sqlType = 0, size = 0;
    if (sqlType != SQL_VARBINARY) continue;
    SQLPOINTER data = nullptr;
    SQLLEN* length = nullptr;
    SQLSMALLINT cType = 0;
    SQLLEN octetLength = 0;
    if (!getField(ard, c, SQL_DESC_DATA_PTR, &data, SQL_IS_POINTER)) data = nullptr;
    if (!getField(ard, c, SQL_DESC_OCTET_LENGTH_PTR, &length, SQL_IS_POINTER)) length = nullptr;
    if (!getField(ard, c, SQL_DESC_TYPE, &cType, SQL_IS_SMALLINT)) cType = 0;
    if (!getField(ard, c, SQL_DESC_OCTET_LENGTH, &octetLength, SQL_IS_INTEGER)) octetLength = 0;
    // Without a length pointer the length of the value is unknown, so there is nothing to pad
    // from.
    if (!data || !length || (cType != SQL_C_CHAR && cType != SQL_C_WCHAR && cType != SQL_C_BINARY)) continue;
    std::uint64_t valueStep = rowSize ? rowSize : static_cast<std::uint64_t>(octetLength);
    std::uint64_t lengthStep = rowSize ? rowSize : sizeof(SQLLEN);
    // Takes the smaller of the rows fetched and the array size, with an array size of 0 counted as
    // 1, to stay within the bound arrays.
    SQLULEN limit = count < (arraySize ? arraySize : 1) ? count : (arraySize ? arraySize : 1);
    for (SQLULEN r = 0; r < limit; ++r) {
      // Column-wise with an octet length of 10, the third row (r = 2) lies 20 bytes past the
      // offset; row-wise the step is the row size for both the value and its length.
      void* element = advance(data, offset + r * valueStep);
      void* at = advance(length, offset + r * lengthStep);
      // Nulls have a negative length and empty values have 0; both are left as they are.
      if (loadLength(at) > 0) mapper::padVarbinaryValue(cType, element, at, size, 0, octetLength);
    }
  }
}

enum class FetchKind { Fetch, Scroll, Extended };

// Shared path of the three fetch exports: rebind, fetch, pad, convert, return output parameters,
// restore. The restore runs on every path, and after the conversion, since it clears the saved
// types the conversion reads. The warnings of the later steps raise a plain success to
// SQL_SUCCESS_WITH_INFO.
SQLRETURN fetchRewritten(HstmtTable* stmt, FetchKind kind, SQLSMALLINT orientation, SQLLEN offset, SQLULEN* rowCount,
                         SQLUSMALLINT* rowStatus) {
  SSErrorList* list = &stmt->errors;
  ListInstall install(list);
  const MapperOptions& o = stmt->dbc->options;
  SQLRETURN rc = SQL_SUCCESS;
  // Cleared for each fetch, because prepareFetchBindings may return before it sets them and
  // pointers from an earlier fetch may no longer be valid.
  stmt->appRowsFetched = nullptr;
  stmt->appRowStatus = nullptr;
  SQLULEN extendedRows = 0;
  SQLULEN rowsetSize = 0;
  if (kind == FetchKind::Extended &&
      !succeeded(REAL(SQLGetStmtAttrW)(stmt->real, SQL_ROWSET_SIZE, &rowsetSize, SQL_IS_UINTEGER, nullptr)))
    rowsetSize = 0;
  if (prepareFetchBindings(stmt, rowsetSize) != 0 || ignoreInputTextParams(stmt) != 0) {
    rc = SQL_ERROR;
  } else {
    // Padding needs the row count even when no column was rebound. SQLExtendedFetch is left out
    // because its count comes through its own argument.
    if (kind != FetchKind::Extended && o.padVarbinary) installOwnRowsFetched(stmt);
    SQLULEN* passRows = rowCount;
    SQLUSMALLINT* passStatus = rowStatus;
    if (kind == FetchKind::Extended && stmt->rebound) {
      // The conversion needs this fetch's row count and statuses.
      if (!passRows) passRows = &extendedRows;
      // The own array is allocated only when the application set no status attribute, so its
      // capacity is checked before the platform is told to write into it.
      if (!passStatus && stmt->ownRowStatusCapacity >= stmt->fetchArraySize) passStatus = stmt->ownRowStatus;
    }
    // Starts from zero, so a fetch that does not write the counter leaves no rows to convert or
    // pad.
    if (stmt->ownRowsFetchedSet) stmt->ownRowsFetched = 0;
    switch (kind) {
      case FetchKind::Fetch: rc = REAL(SQLFetch)(stmt->real); break;
      case FetchKind::Scroll: rc = REAL(SQLFetchScroll)(stmt->real, orientation, offset); break;
      case FetchKind::Extended:
        rc = REAL(SQLExtendedFetch)(stmt->real, static_cast<SQLUSMALLINT>(orientation), offset, passRows, passStatus);
        break;
    }
    // The platform's diagnostics are copied right after the fetch, as the calls made below on the
    // same statement would clear them.
    if (copyRealDiagnostics(list, SQL_HANDLE_STMT, stmt->real, rc) != 0 && rc == SQL_SUCCESS) rc = SQL_ERROR;
    if (succeeded(rc) && o.padVarbinary) {
      const SQLULEN* rows = kind == FetchKind::Extended ? rowCount
                            : stmt->appRowsFetched    ? stmt->appRowsFetched
                            : stmt->ownRowsFetchedSet ? &stmt->ownRowsFetched
                                                      : nullptr;
      padFetchedVarbinary(stmt, rows);
    }
    if (succeeded(rc)) {
      int warned = 0;
      // Null for the other two kinds: the conversion then falls back to the pointers recorded on
      // the statement.
      const SQLULEN* rows = kind == FetchKind::Extended ? passRows : nullptr;
      const SQLUSMALLINT* status = kind == FetchKind::Extended ? passStatus : nullptr;
      if (convertFetchedDateTimes(stmt, rows, status, &warned) != 0)
        rc = SQL_ERROR;
      else if (warned)
        rc = SQL_SUCCESS_WITH_INFO;
    }
    // SQL_NO_DATA is included because output parameters may become available only when the rows
    // are used up. A warning does not replace SQL_NO_DATA, which the application needs to end its
    // loop.
    if (succeeded(rc) || rc == SQL_NO_DATA) {
      int warned = 0;
      if (returnOutputDateTimeParams(stmt, &warned) != 0)
        rc = SQL_ERROR;
      else if (warned && rc != SQL_NO_DATA)
        rc = SQL_SUCCESS_WITH_INFO;
    }
  }
  if (restoreFetchBindings(stmt) != 0) rc = SQL_ERROR;
  return finalReturnCode(list, rc);
}

}  // namespace

extern "C" SQLRETURN SQL_API SQLFetch(SQLHSTMT h) {
  auto* stmt = static_cast<HstmtTable*>(h);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->errors.clear();
  return fetchRewritten(stmt, FetchKind::Fetch, 0, 0, nullptr, nullptr);
}

extern "C" SQLRETURN SQL_API SQLFetchScroll(SQLHSTMT h, SQLSMALLINT orientation, SQLLEN offset) {
  auto* stmt = static_cast<HstmtTable*>(h);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->errors.clear();
  return fetchRewritten(stmt, FetchKind::Scroll, orientation, offset, nullptr, nullptr);
}

extern "C" SQLRETURN SQL_API SQLExtendedFetch(SQLHSTMT h, SQLUSMALLINT orientation, SQLLEN offset, SQLULEN* rows,
                                             SQLUSMALLINT* status) {
  auto* stmt = static_cast<HstmtTable*>(h);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->errors.clear();
  return fetchRewritten(stmt, FetchKind::Extended, static_cast<SQLSMALLINT>(orientation), offset, rows, status);
}

// Takes one of three ways: through a local buffer when text must be converted or the target may be
// too small for the structure, straight to the target with the substituted type, or unchanged with
// optional padding. The bindings are not involved, so nothing has to be restored.
extern "C" SQLRETURN SQL_API SQLGetData(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT cType, SQLPOINTER target,
                                       SQLLEN bufferLength, SQLLEN* lengthOut) {
  auto* stmt = static_cast<HstmtTable*>(h);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->errors.clear();
  SSErrorList* list = &stmt->errors;
  ListInstall install(list);
  const MapperOptions& o = stmt->dbc->options;
  // Each call copies the platform's diagnostics at once, before another call on the statement can
  // clear them.
  auto platform = [&](SQLSMALLINT type, SQLPOINTER to, SQLLEN room, SQLLEN* got) {
    SQLRETURN rc = REAL(SQLGetData)(stmt->real, col, type, to, room, got);
    if (copyRealDiagnostics(list, SQL_HANDLE_STMT, stmt->real, rc) != 0 && rc == SQL_SUCCESS) rc = SQL_ERROR;
    return rc;
  };
  if (o.reportDateTimeType && mapper::rebindableFetchType(cType)) {
    const mapper::DateTimeColumnInfo& record = columnInfo(stmt, col);
    // A column without a reported type keeps the caller's type and falls through to the plain call
    // below.
    int fetch = record.reportedType ? mapper::chooseDateTimeFetch(cType, record, o.fetchTSWTZasTimestamp) : cType;
    bool structure = fetch == SQL_C_TYPE_DATE || fetch == SQL_C_TYPE_TIME || fetch == SQL_C_TYPE_TIMESTAMP;
    int effective = mapper::effectiveFetchType(cType, record.kind, o.fetchTWFVudTime);
    std::uint64_t needed = mapper::structureSize(effective);
    // The buffer length counts only for binary and default targets; with a structure type the
    // application's buffer is taken to hold the whole structure.
    bool shortBuffer = (cType == SQL_C_BINARY || cType == SQL_C_DEFAULT) &&
                       (bufferLength <= 0 || static_cast<std::uint64_t>(bufferLength) < needed);
    if (fetch == SQL_C_CHAR || (structure && fetch != cType && shortBuffer)) {
      char local[64] = {};
      SQLLEN got = 0;
      SQLRETURN rc = fetch == SQL_C_CHAR ? platform(SQL_C_CHAR, local, sizeof local, &got)
                                         : platform(static_cast<SQLSMALLINT>(fetch), local, sizeof local, &got);
      if (!succeeded(rc)) return finalReturnCode(list, rc);
      if (got == SQL_NULL_DATA) {
        // A null has no value to convert; the length argument alone tells the application about
        // it.
        if (lengthOut) {
          *lengthOut = got;
          return finalReturnCode(list, rc);
        }
        postAt(mapper::kMsgValueTooShort, 1, col, false);
        return finalReturnCode(list, SQL_ERROR);
      }
      mapper::TimestampValue value{};
      SQLLEN structureLength = static_cast<SQLLEN>(needed);
      mapper::FetchMessage m{0, true};
      if (fetch == SQL_C_CHAR) {
        // Negative lengths and lengths of 64 or more both give 63 characters, the most the local
        // buffer holds beside the terminator.
        std::size_t available = got >= 0 && got < static_cast<SQLLEN>(sizeof local) ? static_cast<std::size_t>(got)
                                                                                     : sizeof local - 1;
        m = mapper::textToDateTimeStruct(record.kind, local, available, effective, &value, &structureLength);
      } else {
        std::memcpy(&value, local, static_cast<size_t>(needed));
      }
      // An error ends the call before the target is written; a warning waits until the value has
      // been copied.
      if (m.number && !m.warning) {
        postAt(m.number, 1, col, false);
        return finalReturnCode(list, SQL_ERROR);
      }
      // This is where a short target shows: the copy answers with a message number, which becomes
      // an error at row 1 of the requested column.
      int cut = mapper::copyFetchedStructure(cType, &value, static_cast<std::uint64_t>(structureLength),
                                             target, bufferLength, lengthOut);
      if (cut) {
        postAt(cut, 1, col, false);
        return finalReturnCode(list, SQL_ERROR);
      }
      if (m.number) {
        postAt(m.number, 1, col, true);
        return finalReturnCode(list, SQL_SUCCESS_WITH_INFO);
      }
      return finalReturnCode(list, rc);
    }
    // The target has room for the structure, so the platform writes it directly and only the type
    // differs from the caller's.
    if (structure && fetch != cType) return finalReturnCode(list, platform(static_cast<SQLSMALLINT>(fetch), target,
                                                                           bufferLength, lengthOut));
  }
  if (!o.padVarbinary) return finalReturnCode(list, platform(cType, target, bufferLength, lengthOut));
  SQLSMALLINT sqlType = 0;
  SQLULEN size = 0;
  if (!succeeded(REAL(SQLDescribeColW)(stmt->real, col, nullptr, 0, nullptr, &sqlType, &size, nullptr, nullptr)))
    sqlType = 0, size = 0;
  SQLRETURN rc = platform(cType, target, bufferLength, lengthOut);
  // Only a plain success is padded: a value cut to the buffer comes back as SQL_SUCCESS_WITH_INFO
  // and has no room or need for padding. Null and empty values are left alone, as after a fetch.
  if (rc == SQL_SUCCESS && lengthOut && *lengthOut > 0 && sqlType == SQL_VARBINARY &&
      (cType == SQL_C_CHAR || cType == SQL_C_WCHAR || cType == SQL_C_BINARY))
    mapper::padVarbinaryValue(cType, target, lengthOut, size, 0, bufferLength);
  return finalReturnCode(list, rc);
}
