// Descriptor field access: SQLSetDescFieldW, SQLGetDescFieldW, SQLGetDescRecW.
#include "driver/stmt/descriptor_fields.h"

#include <climits>
#include <cstring>

#include "driver/core/diagnostics.h"
#include "driver/core/string_table.h"
#include "driver/core/text_copier.h"
#include "driver/stmt/binding.h"
#include "driver/stmt/call_states.h"
#include "driver/stmt/descriptors.h"
#include "driver/stmt/parameter_description.h"
#include "driver/stmt/result_columns.h"
#include "driver/tds/column_info.h"
#include "driver/stmt/statement.h"

namespace {

// The handle tag alone decides the kind. There is one application kind, so nothing here tells a
// descriptor used for rows from one used for parameters.
bool IsIpd(const DescriptorHandle* d) { return d->head.tag.handleType == kHandleImplParamDescriptor; }
bool IsIrd(const DescriptorHandle* d) { return d->head.tag.handleType == kHandleImplRowDescriptor; }
bool IsApp(const DescriptorHandle* d) { return d->head.tag.handleType == kHandleAppDescriptor; }

// ODBC passes integer field values inside the pointer argument itself, so the bits are read as a
// number and the pointer is not followed.
intptr_t AsInteger(SQLPOINTER value) { return reinterpret_cast<intptr_t>(value); }

// Automatic parameter description is due: the IPD of a statement with
// SQL_ATTR_ENABLE_AUTO_IPD on, markers in its text and no records yet.
bool AutoIpdPending(const DescriptorHandle* d) {
  // The statement can be null, so it is tested before its attributes are read. The record count is
  // part of the test: once the IPD has a record, whether described or set by the application,
  // automatic description is no longer due.
  const StatementHandle* s = d->statement;
  return IsIpd(d) && s != nullptr &&
         GetStatementAttributeValue(s, SQL_ATTR_ENABLE_AUTO_IPD) == 1 &&
         DescRecordCount(d) == 0 && s->markerCount > 0;
}

// Callers can run this unconditionally: it returns 0 when nothing is due and turns whatever
// failure PopulateParamDescriptor gives into SQL_ERROR. After a run that creates records,
// AutoIpdPending is false, so the work is not repeated.
int PopulateIfDue(DescriptorHandle* d) {
  if (!AutoIpdPending(d)) return 0;
  return PopulateParamDescriptor(d->statement) != 0 ? SQL_ERROR : 0;
}

// A descriptor without a statement counts as having bookmarks off. The two record readers use this
// to decide whether record 0 of an automatically allocated descriptor can be read.
int BookmarksSetting(const DescriptorHandle* d) {
  return d->statement != nullptr
             ? static_cast<int>(GetStatementAttributeValue(d->statement, SQL_ATTR_USE_BOOKMARKS))
             : SQL_UB_OFF;
}

// The application's wide-character buffers hold UTF-8 (mode 2) unless the
// connection was told they hold UTF-16 (mode 1).
int WideCharMode(const ConnectionHandle* conn) {
  return conn != nullptr && conn->applicationWideCharMode == 1 ? 1 : 2;
}

// T fixes how many bytes are written, so each caller names it explicitly to match the width of the
// field: PutValue<SQLSMALLINT> writes 2 bytes and reports 2. No buffer length is checked, so the
// application's buffer must hold a whole T. Either pointer may be null, and memcpy copes with a
// buffer that is not aligned for T.
template <typename T>
int PutValue(SQLPOINTER value, SQLINTEGER* stringLength, T v) {
  if (value != nullptr) std::memcpy(value, &v, sizeof v);
  if (stringLength != nullptr) *stringLength = sizeof v;
  return SQL_SUCCESS;
}

// The reported length is in bytes, not characters. On SQL_ERROR stringLength keeps what it held;
// any other result of CopyOutText is passed on together with the length.
int PutText(DescriptorHandle* d, const SQLWCHAR* text, SQLPOINTER value, SQLINTEGER bufferLength,
            SQLINTEGER* stringLength) {
  int64_t bytes = 0;
  const int rc = CopyOutText(d, text, kNulTerminatedWide, value, bufferLength, &bytes);
  if (rc != SQL_ERROR && stringLength != nullptr) *stringLength = static_cast<SQLINTEGER>(bytes);
  return rc;
}

// Returns SQL_ERROR so that a caller can post and leave in one statement. Header fields, which
// belong to no record, pass -1 as the record.
int PostAt(DescriptorHandle* d, int msg, int record) {
  PostDiagMessageAt(d, msg, -2, record);
  return SQL_ERROR;
}

// The check that setting a data pointer starts: a record that does not hold
// together is reported as inconsistent, whatever its fault.
int CheckRecordsForDataPointer(DescriptorHandle* d) {
  // Every record is checked, not just the one being set, and the first bad one ends the loop with
  // its own number in the diagnostic. A descriptor without records passes.
  for (int i = 1; i <= DescRecordCount(d); ++i)
    if (CheckDescriptorRecord(d, i) != 0) return PostAt(d, kMsgInconsistentDescriptor, i);
  // While this flag stands, GetDescriptorRecord skips its own validation. SetRecordField clears it
  // when a head field other than the octet length changes.
  d->stateFlags |= kDescConsistent;
  return SQL_SUCCESS;
}

// ---------------------------------------------------------------------------
// Setting

// Record fields each descriptor kind accepts.
bool AcceptsRecordField(const DescriptorHandle* d, int field) {
  // SetRecordField asks this before it grows the descriptor, so a field of the wrong kind adds no
  // records. The first group lives in the record head shared by both kinds, except for the data
  // pointer, which each kind handles in its own function.
  switch (field) {
    case SQL_DESC_TYPE: case SQL_DESC_CONCISE_TYPE: case SQL_DESC_LENGTH:
    case SQL_DESC_DATETIME_INTERVAL_PRECISION: case SQL_DESC_PRECISION: case SQL_DESC_SCALE:
    case SQL_DESC_DATETIME_INTERVAL_CODE: case SQL_DESC_OCTET_LENGTH: case SQL_DESC_DATA_PTR:
      return true;
    case SQL_DESC_PARAMETER_TYPE: case SQL_DESC_NAME: case SQL_DESC_UNNAMED:
      return IsIpd(d);
    case SQL_DESC_OCTET_LENGTH_PTR: case SQL_DESC_INDICATOR_PTR:
      return IsApp(d);
    default:
      return false;
  }
}

// Each accepted pointer change also clears kBindAddressesComputed, so addresses marked as computed
// under the old pointers no longer count as current.
int SetAppRecordPointerField(DescriptorHandle* d, AppDescRecord* r, int field, SQLPOINTER value) {
  switch (field) {
    case SQL_DESC_OCTET_LENGTH_PTR:
      r->octetLengthPtr = static_cast<SQLLEN*>(value);
      r->bindFlags &= static_cast<uint16_t>(~kBindAddressesComputed);
      return SQL_SUCCESS;
    case SQL_DESC_INDICATOR_PTR:
      r->indicatorPtr = static_cast<SQLLEN*>(value);
      r->bindFlags &= static_cast<uint16_t>(~(kBindSetParamForm | kBindAddressesComputed));
      return SQL_SUCCESS;
    case SQL_DESC_DATA_PTR: {
      // The record is checked as a bound record before the pointer is kept.
      static char placeholder;
      // The old pointer is saved because the check runs on the record in place. With the
      // placeholder's non-null address in the record, even a call that sets a null pointer is
      // checked as if it bound a buffer.
      void* old = r->dataPtr;
      r->dataPtr = &placeholder;
      const int result = CheckRecordsForDataPointer(d);
      // A failed check puts the old pointer back, so a refused call leaves the previous binding as
      // it was.
      r->dataPtr = (result == SQL_SUCCESS || result == SQL_SUCCESS_WITH_INFO) ? value : old;
      r->bindFlags &= static_cast<uint16_t>(~kBindAddressesComputed);
      return result;
    }
    default:
      return PostAt(d, kMsgFieldNotAccepted, -1);
  }
}

int SetParamRecordField(DescriptorHandle* d, ParamDescRecord* r, int record, int field,
                        SQLPOINTER value, SQLINTEGER bufferLength) {
  switch (field) {
    case SQL_DESC_PARAMETER_TYPE: {
      // The value is compared at full pointer width before it is narrowed to 16 bits, so a large
      // number whose low bits happen to match a valid direction is refused.
      const intptr_t v = AsInteger(value);
      if (v != SQL_PARAM_INPUT && v != SQL_PARAM_INPUT_OUTPUT && v != SQL_PARAM_OUTPUT)
        return PostAt(d, kMsgAttributeUnknown, record);
      r->paramType = static_cast<int16_t>(v);
      return SQL_SUCCESS;
    }
    case SQL_DESC_DATA_PTR:
      // On an IPD this field stores nothing: setting it only runs the consistency check over all
      // the records, and the value passed is ignored.
      return CheckRecordsForDataPointer(d);
    case SQL_DESC_NAME: {
      const auto* text = static_cast<const SQLWCHAR*>(value);
      // The length counts bytes. For SQL_NTS it is measured here in steps of 2, so a name of three
      // units gives 6. A null name measures as 0.
      int64_t bytes = bufferLength;
      if (bytes == SQL_NTS) {
        bytes = 0;
        if (text != nullptr)
          while (text[bytes / 2] != 0) bytes += 2;
      }
      // SQL_NTS has been replaced by now, so a length that is still negative is an invalid
      // argument.
      if (bytes < 0) return PostAt(d, kMsgAttributeUnknown, record);
      // A name that is too long is refused whole rather than cut, and the old name stays. The
      // limit leaves the terminator to be written at index kParamNameUnits at most, so the name
      // array must have one unit more than that.
      if (bytes > 2 * kParamNameUnits) return PostAt(d, kMsgRightTruncated, record);
      // An odd byte count loses its last byte: 7 bytes give 3 units.
      const int units = static_cast<int>(bytes / 2);
      if (units > 0 && text != nullptr) std::memcpy(r->name, text, units * sizeof(SQLWCHAR));
      // A null text clears the name whatever length came with it.
      r->name[text != nullptr ? units : 0] = 0;
      return SQL_SUCCESS;
    }
    case SQL_DESC_UNNAMED:
      // A name is given by SQL_DESC_NAME only.
      if (AsInteger(value) == SQL_NAMED) return PostAt(d, kMsgFieldNotAccepted, record);
      if (AsInteger(value) != SQL_UNNAMED) return PostAt(d, kMsgAttributeUnknown, record);
      // Unnamed is not stored as a state of its own: the empty name is what GetParamRecordField
      // reads back as SQL_UNNAMED.
      r->name[0] = 0;
      return SQL_SUCCESS;
    default:
      return PostAt(d, kMsgFieldNotAccepted, record);
  }
}

int SetRecordField(DescriptorHandle* d, int record, int field, SQLPOINTER value,
                   SQLINTEGER bufferLength) {
  // Record 0 is the bookmark record, which an IPD does not have.
  if (record < 0 || (record == 0 && IsIpd(d))) return PostAt(d, kMsgBadDescriptorIndex, record);
  if (!AcceptsRecordField(d, field)) return PostAt(d, kMsgFieldNotAccepted, record);
  void* rec;
  DescRecordHead* head;
  if (record == 0) {
    rec = &d->bookmark;
    head = &d->bookmark.head;
  } else {
    // Setting a field past the last record extends the descriptor up to that record. This happens
    // before the value is examined, so the new records remain even when the value is then refused.
    // The record pointers are fetched after the resize, so they refer to the array as it then
    // stands.
    if (record > DescRecordCount(d) && ResizeDescRecords(d, d, record) != 0) return SQL_ERROR;
    rec = DescRecordAt(d, record);
    head = RecordHeadAt(d, record);
  }
  const intptr_t v = AsInteger(value);
  int result = SQL_SUCCESS;
  // The head fields change on a copy that passes the record gate before it
  // is kept: no order of calls builds a record no single call could.
  DescRecordHead next = *head;
  // Says whether a stored change must clear kDescConsistent. The pointer, name and parameter type
  // fields never reach the place where it is read.
  bool headField = true;
  switch (field) {
    case SQL_DESC_TYPE:
    case SQL_DESC_CONCISE_TYPE: {
      const intptr_t t = v;
      // An application record takes only the C types ODBC defines, checked
      // before the code is read as one of the driver's own.
      if (IsApp(d) && (t < -32768 || t > 32767 || !IsApplicationCType(static_cast<int>(t))))
        return PostAt(d, kMsgInvalidApplicationType, record);
      // Types are range-checked at full width first, because the casts below would otherwise fold
      // a large value onto a valid code.
      if (t < -32768 || t > 32767) return PostAt(d, kMsgInvalidDescType, record);
      int16_t code = 0;
      if (field == SQL_DESC_TYPE && (t == SQL_DATETIME || t == SQL_INTERVAL)) {
        if (next.intervalCode == 0) {
          // The subcode comes next (SQL_DESC_DATETIME_INTERVAL_CODE): the
          // record waits for it, not valid for binding until then.
          next.type = t == SQL_DATETIME ? kTypeDateTimeAwaitingCode : kTypeIntervalAwaitingCode;
          // Leaves the switch without the valid-type test, which an awaiting type is not meant to
          // meet yet. The copy still has to pass CheckRecordHead below before it is kept.
          break;
        }
        // A code set ahead of the type must be one of this kind's.
        if (DeriveRecordType(static_cast<int>(t), next.intervalCode, &code) != 0)
          return PostAt(d, kMsgInvalidDescType, record);
      } else {
        // SQL_DESC_TYPE takes the verbose type, so the concise date and time codes 91 to 93 are
        // refused for it but go on to DeriveRecordType when set as SQL_DESC_CONCISE_TYPE.
        // Conversely 9 (SQL_DATETIME) and 10 (SQL_INTERVAL) name only a family and cannot be
        // concise types. 11 is refused for both fields.
        if ((t >= 9 && t <= 11) || (field == SQL_DESC_TYPE && t >= 91 && t <= 93))
          return PostAt(d, kMsgInvalidDescType, record);
        if (DeriveRecordType(static_cast<int>(t), 0, &code) != 0) return PostAt(d, kMsgInvalidDescType, record);
      }
      // An IPD record holds an SQL type, and which ones are valid depends on the connection; an
      // application record holds a C type, which does not.
      const bool valid = IsIpd(d) ? IsValidIpdType(d->connection, code) : IsValidCType(code);
      if (!valid) return PostAt(d, kMsgInvalidDescType, record);
      SetRecordType(&next, code);
      break;
    }
    case SQL_DESC_LENGTH:
      // For a wide type on an IPD the application counts characters while the record keeps bytes:
      // 10 is doubled to 20 here, and GetRecordField halves it again on reading. The product is
      // taken in 64 bits before RecordOctetLength turns it into the stored length.
      next.length = RecordOctetLength(IsIpd(d) && IsWideSqlType(next.type) ? 2 * static_cast<int64_t>(v) : v);
      break;
    case SQL_DESC_DATETIME_INTERVAL_PRECISION:
      next.length = RecordOctetLength(v);
      break;
    case SQL_DESC_PRECISION:
      // For date, time and interval types the precision is that of the fractional seconds and is
      // kept in scale. For other types it shares the length member with SQL_DESC_LENGTH, so
      // whichever of the two is set last decides both.
      if (IsDateTimeCode(next.type) || IsIntervalCode(next.type))
        next.scale = static_cast<int16_t>(v);
      else
        next.length = static_cast<int32_t>(static_cast<uint16_t>(v));
      break;
    case SQL_DESC_SCALE:
      next.scale = static_cast<int16_t>(v);
      break;
    case SQL_DESC_DATETIME_INTERVAL_CODE: {
      const bool awaiting = next.type == kTypeDateTimeAwaitingCode || next.type == kTypeIntervalAwaitingCode;
      // Chooses the family in which the subcode is looked up. When this is false inside the branch
      // below, the record is an interval, complete or awaiting its code.
      const bool dateTime = next.type == kTypeDateTimeAwaitingCode || IsDateTimeCode(next.type);
      if (awaiting || IsDateTimeCode(next.type) || IsIntervalCode(next.type)) {
        // The subcode names the type of its kind: the type follows it.
        int16_t code = 0;
        if (v < -32768 || v > 32767 ||
            DeriveRecordType(dateTime ? SQL_DATETIME : SQL_INTERVAL, static_cast<int>(v), &code) != 0)
          return PostAt(d, kMsgInvalidDescType, record);
        const bool valid = IsIpd(d) ? IsValidIpdType(d->connection, code) : IsValidCType(code);
        if (!valid) return PostAt(d, kMsgInvalidDescType, record);
        // An awaiting record gets its real type only now, so it goes through SetRecordType just as
        // a type set in one call does.
        if (awaiting) {
          SetRecordType(&next, code);
        } else {
          // A record that already had a full type changes only its type and subcode here; its
          // length, scale and octet length stay as set.
          next.type = code;
          next.intervalCode = static_cast<int16_t>(v);
        }
        break;
      }
      // On a record of another type the code waits for SQL_DESC_TYPE; only
      // a code some kind defines is kept.
      if (v < 0 || v > 13) return PostAt(d, kMsgInvalidDescType, record);
      next.intervalCode = static_cast<int16_t>(v);
      break;
    }
    case SQL_DESC_OCTET_LENGTH:
      if (v < 0) return PostAt(d, kMsgInvalidLength, record);
      next.octetLength = RecordOctetLength(v);
      headField = false;  // the buffer's size: what the record describes stays
      break;
    default:
      if (IsIpd(d)) {
        result = SetParamRecordField(d, static_cast<ParamDescRecord*>(rec), record, field, value,
                                     bufferLength);
      } else {
        result = SetAppRecordPointerField(d, static_cast<AppDescRecord*>(rec), field, value);
      }
      break;
  }
  if (field == SQL_DESC_TYPE || field == SQL_DESC_CONCISE_TYPE || field == SQL_DESC_LENGTH ||
      field == SQL_DESC_DATETIME_INTERVAL_PRECISION || field == SQL_DESC_PRECISION || field == SQL_DESC_SCALE ||
      field == SQL_DESC_DATETIME_INTERVAL_CODE || field == SQL_DESC_OCTET_LENGTH) {
    // CheckRecordHead returns 0 or the number of the message to post. On a refusal the copy is
    // dropped and the live record keeps its former head.
    if (const int msg = CheckRecordHead(d, next); msg != 0) return PostAt(d, msg, record);
    *head = next;
    // Makes GetDescriptorRecord validate the records again before it next reads them.
    if (headField) d->stateFlags &= static_cast<uint16_t>(~kDescConsistent);
  }
  if (result == SQL_SUCCESS || result == SQL_SUCCESS_WITH_INFO) {
    d->stateFlags |= kDescFieldSet;
    // Any field but the three pointers changes what the record describes:
    // the record is no longer bound.
    if (IsApp(d) && field != SQL_DESC_DATA_PTR && field != SQL_DESC_OCTET_LENGTH_PTR &&
        field != SQL_DESC_INDICATOR_PTR) {
      // This makes the order of calls matter: an application must set the data pointer last.
      // Setting the type and then SQL_DESC_DATA_PTR leaves the record bound, while the reverse
      // order ends with a null pointer. The octet length unbinds too, although it leaves
      // kDescConsistent alone.
      auto* app = static_cast<AppDescRecord*>(rec);
      app->dataPtr = nullptr;
      app->bindFlags &= static_cast<uint16_t>(~kBindAddressesComputed);
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Getting

int GetParamRecordField(DescriptorHandle* d, const ParamDescRecord* r, int record, int field,
                        SQLPOINTER value, SQLINTEGER bufferLength, SQLINTEGER* stringLength) {
  switch (field) {
    case SQL_DESC_UNSIGNED:
      return PutValue<SQLSMALLINT>(value, stringLength, (r->head.type >= 2 && r->head.type <= 8) ? 0 : 1);
    case SQL_DESC_FIXED_PREC_SCALE:
      return PutValue<SQLSMALLINT>(value, stringLength, 0);
    case SQL_DESC_CASE_SENSITIVE: {
      // Only SQL_CHAR (1), SQL_VARCHAR (12) and SQL_LONGVARCHAR (-1) consult the connection's
      // capabilities. Other types, and a descriptor without a connection, answer 0.
      const bool text = r->head.type == 1 || r->head.type == 12 || r->head.type == -1;
      const SQLINTEGER v =
          text && d->connection != nullptr ? (d->connection->capabilityFlags & kCapCaseSensitiveCompare) : 0;
      return PutValue<SQLINTEGER>(value, stringLength, v);
    }
    case SQL_DESC_TYPE_NAME: {
      SQLWCHAR name[64] = {0};
      // Type names sit in the string table at 375 plus the type code, so codes -11 to 12 use
      // entries 364 to 387. A code outside that range gives an empty name rather than an error.
      if (r->head.type >= -11 && r->head.type <= 12)
        LoadDriverString(d->connection, 375 + r->head.type, name, 64);
      return PutText(d, name, value, bufferLength, stringLength);
    }
    case SQL_DESC_NAME:
      return PutText(d, r->name, value, bufferLength, stringLength);
    case SQL_DESC_PARAMETER_TYPE:
      return PutValue<SQLSMALLINT>(value, stringLength, r->paramType);
    case SQL_DESC_NULLABLE:
      return PutValue<SQLSMALLINT>(value, stringLength, SQL_NULLABLE);
    case SQL_DESC_UNNAMED:
      return PutValue<SQLSMALLINT>(value, stringLength, r->name[0] == 0 ? SQL_UNNAMED : SQL_NAMED);
    default:
      return PostAt(d, kMsgFieldNotAccepted, record);
  }
}

int GetAppRecordPointerField(DescriptorHandle* d, const AppDescRecord* r, int record, int field,
                             SQLPOINTER value, SQLINTEGER* stringLength) {
  switch (field) {
    case SQL_DESC_OCTET_LENGTH_PTR: return PutValue<SQLLEN*>(value, stringLength, r->octetLengthPtr);
    case SQL_DESC_INDICATOR_PTR: return PutValue<SQLLEN*>(value, stringLength, r->indicatorPtr);
    case SQL_DESC_DATA_PTR: return PutValue<void*>(value, stringLength, r->dataPtr);
    default: return PostAt(d, kMsgFieldNotAccepted, record);
  }
}

// GetDescriptorField asks this before it looks at the record number, so a header field is answered
// whatever record the application passed.
bool IsHeaderField(int field) {
  switch (field) {
    case SQL_DESC_ARRAY_STATUS_PTR: case SQL_DESC_ALLOC_TYPE: case SQL_DESC_COUNT:
    case SQL_DESC_ARRAY_SIZE: case SQL_DESC_BIND_OFFSET_PTR: case SQL_DESC_BIND_TYPE:
    case SQL_DESC_ROWS_PROCESSED_PTR:
      return true;
    default:
      return false;
  }
}

// Number of result columns an IRD answers, describing a prepared statement
// first; -1 when that failed.
int IrdColumnCount(DescriptorHandle* d) {
  int64_t count = 0;
  SQLINTEGER width = 0;
  const int result = GetColumnAttribute(d, d, 0, SQL_DESC_COUNT, &count, sizeof count, &width,
                                        kFunctionGetDescField);
  // SQL_NO_DATA means there are no columns to count, which is a count of 0 and not a failure.
  if (result == SQL_NO_DATA) return 0;
  return SQL_SUCCEEDED(result) ? static_cast<int>(count) : -1;
}

// Width of an IRD record field as SQLGetDescField writes it.
int IrdFieldWidth(int field, int columnWidth) {
  switch (field) {
    case SQL_DESC_PRECISION: case SQL_DESC_DATETIME_INTERVAL_CODE: return 2;
    case SQL_DESC_DATETIME_INTERVAL_PRECISION: return 4;
    default: return columnWidth;
  }
}

// A record field of an IRD: the column attribute of the same name, so that
// SQLGetDescFieldW and SQLColAttributeW agree.
int GetIrdRecordField(DescriptorHandle* d, int record, int field, SQLPOINTER value,
                      SQLINTEGER bufferLength, SQLINTEGER* stringLength) {
  // Record 0 is let through: whether there is a bookmark column to describe is left to
  // GetColumnAttribute.
  if (record < 0) return PostAt(d, kMsgBadDescriptorIndex, record);
  switch (field) {
    case SQL_DESC_OCTET_LENGTH_PTR: case SQL_DESC_INDICATOR_PTR: case SQL_DESC_DATA_PTR:
    case SQL_DESC_PARAMETER_TYPE: case SQL_COLUMN_COUNT:
      return PostAt(d, kMsgFieldNotAccepted, record);
    default:
      break;
  }
  // Asked as the attribute that carries the same figure.
  int asked = field;
  if (field == SQL_DESC_DATETIME_INTERVAL_PRECISION) asked = SQL_DESC_LENGTH;
  if (field == SQL_DESC_DATETIME_INTERVAL_CODE) asked = SQL_DESC_CONCISE_TYPE;
  // Text goes straight into the caller's buffer with the caller's length. Numbers take the detour
  // through raw, because their width may have to change on the way out.
  const bool text = field == SQL_DESC_TYPE_NAME || field == SQL_DESC_TABLE_NAME ||
                    field == SQL_DESC_SCHEMA_NAME || field == SQL_DESC_CATALOG_NAME ||
                    field == SQL_DESC_LABEL || field == SQL_DESC_BASE_COLUMN_NAME ||
                    field == SQL_DESC_BASE_TABLE_NAME || field == SQL_DESC_LITERAL_PREFIX ||
                    field == SQL_DESC_LITERAL_SUFFIX || field == SQL_DESC_LOCAL_TYPE_NAME ||
                    field == SQL_DESC_NAME;
  SQLINTEGER width = 0;
  if (text)
    return GetColumnAttribute(d, d, record, asked, value, bufferLength, stringLength,
                              kFunctionGetDescField);
  uint8_t raw[8] = {};
  const int result =
      GetColumnAttribute(d, d, record, asked, raw, sizeof raw, &width, kFunctionGetDescField);
  // A failure or SQL_NO_DATA leaves here before the application's buffer is written.
  if (!SQL_SUCCEEDED(result)) return result;
  int64_t v = 0;
  // The attribute reports its own width, so the bytes are read as an integer of that size and
  // sign-extended. A 2-byte -9 stays -9 in v.
  if (width == 2) { int16_t n; std::memcpy(&n, raw, 2); v = n; }
  else if (width == 4) { int32_t n; std::memcpy(&n, raw, 4); v = n; }
  else std::memcpy(&v, raw, 8);
  // The concise type was asked for, so the subcode is worked out from it: 91, 92 and 93 give 1, 2
  // and 3, and other types give 0.
  if (field == SQL_DESC_DATETIME_INTERVAL_CODE) v = v >= 91 && v <= 93 ? v - 90 : 0;
  // A figure above what a narrower field holds answers its largest value.
  switch (IrdFieldWidth(field, width)) {
    // A precision of 40000 is answered as 32767 here instead of wrapping to a negative number.
    case 2: PutValue<SQLSMALLINT>(value, stringLength, static_cast<SQLSMALLINT>(v > SHRT_MAX ? SHRT_MAX : v)); break;
    case 4: PutValue<SQLINTEGER>(value, stringLength, static_cast<SQLINTEGER>(v > INT_MAX ? INT_MAX : v)); break;
    default: PutValue<int64_t>(value, stringLength, v); break;
  }
  // The result of the attribute call is returned rather than a plain success, so
  // SQL_SUCCESS_WITH_INFO reaches the application.
  return result;
}

int GetHeaderField(DescriptorHandle* d, int field, SQLPOINTER value, SQLINTEGER* stringLength) {
  // Array size, bind offset and bind type belong to application descriptors, the rows-processed
  // pointer to implementation descriptors, and the other header fields to both.
  const bool impl = IsIpd(d) || IsIrd(d);
  switch (field) {
    case SQL_DESC_ARRAY_STATUS_PTR:
      return PutValue<SQLUSMALLINT*>(value, stringLength, d->arrayStatusPtr);
    case SQL_DESC_ALLOC_TYPE:
      return PutValue<SQLSMALLINT>(value, stringLength, d->allocType);
    case SQL_DESC_COUNT: {
      int count;
      if (IsIrd(d)) {
        count = IrdColumnCount(d);
        if (count < 0) return SQL_ERROR;
      } else if (AutoIpdPending(d)) {
        // Each marker will become one record, so the count is known without describing the
        // parameters. Reading SQL_DESC_COUNT therefore does not populate the IPD.
        count = d->statement->markerCount;
      } else {
        count = DescRecordCount(d);
      }
      return PutValue<SQLSMALLINT>(value, stringLength, static_cast<SQLSMALLINT>(count));
    }
    case SQL_DESC_ARRAY_SIZE:
      if (impl) return PostAt(d, kMsgFieldNotAccepted, -1);
      return PutValue<SQLULEN>(value, stringLength, d->arraySize);
    case SQL_DESC_BIND_OFFSET_PTR:
      if (impl) return PostAt(d, kMsgFieldNotAccepted, -1);
      return PutValue<SQLLEN*>(value, stringLength, d->bindOffsetPtr);
    case SQL_DESC_BIND_TYPE:
      if (impl) return PostAt(d, kMsgFieldNotAccepted, -1);
      return PutValue<SQLINTEGER>(value, stringLength, static_cast<SQLINTEGER>(d->bindType));
    case SQL_DESC_ROWS_PROCESSED_PTR:
      if (!impl) return PostAt(d, kMsgFieldNotAccepted, -1);
      return PutValue<SQLULEN*>(value, stringLength, d->rowsProcessedPtr);
    default:
      return PostAt(d, kMsgFieldNotAccepted, -1);
  }
}

int GetRecordField(DescriptorHandle* d, int record, int field, SQLPOINTER value,
                   SQLINTEGER bufferLength, SQLINTEGER* stringLength) {
  // Records described automatically stay the statement's own: reading them
  // does not make them the application's, so a new prepare describes anew.
  if (IsIpd(d) && PopulateIfDue(d) != 0) return SQL_ERROR;
  // IRD records are answered from the column attributes and leave here, so the rest of the
  // function deals with IPDs and application descriptors.
  if (IsIrd(d)) return GetIrdRecordField(d, record, field, value, bufferLength, stringLength);
  if (record < 0) return PostAt(d, kMsgBadDescriptorIndex, record);

  void* rec;
  const DescRecordHead* head;
  if (record == 0) {
    // Only an automatically allocated descriptor follows the statement's bookmark setting; on one
    // the application allocated, record 0 can be read either way.
    if (d->allocType == kDescAllocAuto && BookmarksSetting(d) == SQL_UB_OFF)
      return PostAt(d, kMsgBadDescriptorIndex, record);
    rec = &d->bookmark;
    head = &d->bookmark.head;
  } else {
    rec = DescRecordAt(d, record);
    // Reading past the last record is SQL_NO_DATA, not an error, so an application can read
    // records until it runs out. Setting such a record creates it instead.
    if (rec == nullptr) return SQL_NO_DATA;
    head = RecordHeadAt(d, record);
  }
  const int16_t code = head->type;
  const bool impl = IsIpd(d) || IsIrd(d);

  switch (field) {
    case SQL_DESC_TYPE: {
      SQLSMALLINT verbose;
      SplitVerboseType(code, &verbose, nullptr);
      return PutValue<SQLSMALLINT>(value, stringLength, verbose);
    }
    case SQL_DESC_CONCISE_TYPE:
      return PutValue<SQLSMALLINT>(value, stringLength, ToConciseType(code));
    case SQL_DESC_LENGTH:
    case SQL_DESC_DATETIME_INTERVAL_PRECISION: {
      // Undoes the doubling made when the length was set: 20 stored bytes of a wide type read as
      // 10 characters. Application records are not halved.
      int64_t length = head->length;
      if (impl && IsWideSqlType(code)) length /= 2;
      if (field == SQL_DESC_LENGTH) return PutValue<SQLULEN>(value, stringLength, length);
      return PutValue<SQLINTEGER>(value, stringLength, static_cast<SQLINTEGER>(length));
    }
    case SQL_DESC_PRECISION: {
      SQLSMALLINT p;
      // Time and interval types read the precision from scale, where SetRecordField put it. For
      // ODBC 3 applications the approximate types on an IPD answer their size in binary digits, 24
      // or 53, which agrees with the radix of 2 reported below. Otherwise the stored length is the
      // precision.
      if (IsDateTimeCode(code) || IsIntervalCode(code)) p = head->scale;
      else if (impl && !ConnOdbc2(d->connection) && code == SQL_REAL) p = 24;
      else if (impl && !ConnOdbc2(d->connection) && (code == SQL_FLOAT || code == SQL_DOUBLE)) p = 53;
      else p = static_cast<SQLSMALLINT>(head->length);
      return PutValue<SQLSMALLINT>(value, stringLength, p);
    }
    case SQL_DESC_SCALE:
      return PutValue<SQLSMALLINT>(value, stringLength, head->scale);
    case SQL_DESC_DATETIME_INTERVAL_CODE:
      return PutValue<SQLSMALLINT>(value, stringLength, head->intervalCode);
    case SQL_DESC_OCTET_LENGTH: {
      int64_t octets = head->octetLength;
      // One UTF-16 unit can need up to 3 bytes in UTF-8, so the size is rescaled for the two wide
      // codes -8 and -9: 20 stored bytes are 10 units and answer 30.
      if (WideCharMode(d->connection) == 2 && (code == -8 || code == -9)) octets = octets / 2 * 3;
      return PutValue<SQLLEN>(value, stringLength, octets);
    }
    case SQL_DESC_NUM_PREC_RADIX:
      if ((code >= 2 && code <= 5) || code == -5 || code == -6 || code == -7 || code == -150)
        return PutValue<SQLINTEGER>(value, stringLength, 10);
      if (code >= 6 && code <= 8) return PutValue<SQLINTEGER>(value, stringLength, 2);
      // For a type with no radix the call succeeds without writing the value or its length.
      return SQL_SUCCESS;
    default:
      break;
  }
  if (IsIpd(d))
    return GetParamRecordField(d, static_cast<const ParamDescRecord*>(rec), record, field, value,
                               bufferLength, stringLength);
  return GetAppRecordPointerField(d, static_cast<const AppDescRecord*>(rec), record, field, value,
                                  stringLength);
}

int GetAppDescRec(DescriptorHandle* d, int record, SQLWCHAR* name, SQLSMALLINT bufferLength,
                  SQLSMALLINT* nameLength, SQLSMALLINT* type, SQLLEN* length,
                  SQLSMALLINT* precision, SQLSMALLINT* scale) {
  const AppDescRecord* r;
  if (record < 0) return PostAt(d, kMsgBadDescriptorIndex, record);
  if (record == 0) {
    if (d->allocType == kDescAllocAuto && BookmarksSetting(d) == SQL_UB_OFF)
      return PostAt(d, kMsgBadDescriptorIndex, record);
    r = &d->bookmark;
  } else {
    // The type is handed back as the internal code; GetDescriptorRecord splits it into type and
    // subtype afterwards.
    r = AppRecordAt(d, record);
    if (r == nullptr) return SQL_NO_DATA;
  }
  // An application record has no name: the empty text (nothing at all
  // for a buffer length of 0).
  if (name != nullptr && bufferLength != 0 &&
      CopyOutText(d, nullptr, 0, name, bufferLength, nullptr, TextUnit::kUnits) == SQL_ERROR)
    return SQL_ERROR;
  if (nameLength != nullptr) *nameLength = 0;
  if (type != nullptr) *type = r->head.type;
  if (length != nullptr) *length = r->head.octetLength;
  if (precision != nullptr)
    *precision = (IsDateTimeCode(r->head.type) || IsIntervalCode(r->head.type))
                     ? r->head.scale
                     : static_cast<SQLSMALLINT>(r->head.length);
  if (scale != nullptr) *scale = r->head.scale;
  return SQL_SUCCESS;
}

}  // namespace

int SetDescriptorField(SQLHDESC handle, SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value,
                         SQLINTEGER bufferLength) {
  if (!IsDescriptorHandle(handle)) return SQL_INVALID_HANDLE;
  auto* d = static_cast<DescriptorHandle*>(handle);
  // Diagnostics of the previous call on this handle are dropped before this one can post its own.
  if (d->head.diag.flags & kDiagHasRecords) ClearDiagRecords(d);
  if (const int msg = DescriptorStateRefuses(d, StateCall::kChangeParamDescriptor); msg != 0) {
    PostDiagMessage(d, msg);
    return SQL_ERROR;
  }
  // The described records must be in place before the first field is set. That field would
  // otherwise create a record, AutoIpdPending would turn false, and the other parameters would
  // never be described.
  if (int populated = PopulateIfDue(d); populated != 0) return populated;

  // This field is settable on every kind of descriptor, so it is handled before the IRD refuses
  // its other fields.
  if (field == SQL_DESC_ARRAY_STATUS_PTR) {
    d->arrayStatusPtr = static_cast<SQLUSMALLINT*>(value);
    return SQL_SUCCESS;
  }
  const intptr_t v = AsInteger(value);
  // The rows-processed pointer is the only other field an application may set on an IRD.
  if (IsIrd(d)) {
    if (field == SQL_DESC_ROWS_PROCESSED_PTR) {
      d->rowsProcessedPtr = static_cast<SQLULEN*>(value);
      return SQL_SUCCESS;
    }
    PostDiagMessage(d, kMsgCannotModifyIrd);
    return SQL_ERROR;
  }
  if (IsIpd(d)) {
    if (field == SQL_DESC_ROWS_PROCESSED_PTR) {
      d->rowsProcessedPtr = static_cast<SQLULEN*>(value);
      return SQL_SUCCESS;
    }
    // Header fields of application descriptors only.
    if (field == SQL_DESC_ARRAY_SIZE || field == SQL_DESC_BIND_OFFSET_PTR || field == SQL_DESC_BIND_TYPE ||
        field == SQL_DESC_ALLOC_TYPE)
      return PostAt(d, kMsgFieldNotAccepted, -1);
    // A definition set field by field is not one a re-bind can match.
    if (d->statement != nullptr) FreeElementArray(d->statement, &d->statement->boundDefinitions);
  } else {
    switch (field) {
      case SQL_DESC_ARRAY_SIZE: {
        // The same rule as the statement attributes that set it.
        SQLULEN size = static_cast<SQLULEN>(v);
        // CheckArraySize works on the local copy and may adjust it. With kMsgOptionValueChanged
        // the adjusted size is stored and the call reports SQL_SUCCESS_WITH_INFO; any other
        // message leaves the old size in place.
        const int check = CheckArraySize(&size);
        if (check != 0 && check != kMsgOptionValueChanged) return PostAt(d, check, -1);
        d->arraySize = static_cast<uint32_t>(size);
        if (check == 0) return SQL_SUCCESS;
        PostDiagMessage(d, check);
        return SQL_SUCCESS_WITH_INFO;
      }
      case SQL_DESC_BIND_OFFSET_PTR:
        d->bindOffsetPtr = static_cast<SQLLEN*>(value);
        return SQL_SUCCESS;
      case SQL_DESC_BIND_TYPE:
        d->bindType = static_cast<uint32_t>(v);
        return SQL_SUCCESS;
      case SQL_DESC_ROWS_PROCESSED_PTR:
      case SQL_DESC_ALLOC_TYPE:
        return PostAt(d, kMsgFieldNotAccepted, -1);
      default:
        break;
    }
  }
  if (field == SQL_DESC_COUNT) {
    // The upper limit is the largest count that SQL_DESC_COUNT can return, as it is read back in a
    // SQLSMALLINT.
    if (v < 0 || v > 0x7FFF) return PostAt(d, kMsgBadDescriptorIndex, -1);
    return ResizeDescRecords(d, d, static_cast<int>(v)) == 0 ? SQL_SUCCESS : SQL_ERROR;
  }
  // Whatever is not a header field ends here, including unknown numbers, which AcceptsRecordField
  // refuses.
  return SetRecordField(d, record, field, value, bufferLength);
}

int GetDescriptorField(SQLHDESC handle, SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value,
                         SQLINTEGER bufferLength, SQLINTEGER* stringLength) {
  if (!IsDescriptorHandle(handle)) return SQL_INVALID_HANDLE;
  auto* d = static_cast<DescriptorHandle*>(handle);
  if (d->head.diag.flags & kDiagHasRecords) ClearDiagRecords(d);
  if (IsHeaderField(field)) return GetHeaderField(d, field, value, stringLength);
  // This stands after the header test, so an IPD's header fields can still be read with record 0.
  if (record == 0 && IsIpd(d)) return PostAt(d, kMsgBadDescriptorIndex, record);
  return GetRecordField(d, record, field, value, bufferLength, stringLength);
}

int GetDescriptorRecord(SQLHDESC handle, SQLSMALLINT record, SQLWCHAR* name,
                       SQLSMALLINT bufferLength, SQLSMALLINT* nameLength, SQLSMALLINT* type,
                       SQLSMALLINT* subtype, SQLLEN* length, SQLSMALLINT* precision,
                       SQLSMALLINT* scale, SQLSMALLINT* nullable) {
  if (!IsDescriptorHandle(handle)) return SQL_INVALID_HANDLE;
  auto* d = static_cast<DescriptorHandle*>(handle);
  if (d->head.diag.flags & kDiagHasRecords) ClearDiagRecords(d);
  // The records are validated only when something has changed since the last successful check. An
  // IRD is left out because the application cannot set its records.
  if (!IsIrd(d) && !(d->stateFlags & kDescConsistent)) {
    const int checked = ValidateDescriptorRecords(d, d);
    if (checked != SQL_SUCCESS && checked != SQL_SUCCESS_WITH_INFO) return checked;
  }
  SQLSMALLINT internalType = 0;
  int result;
  if (IsIrd(d)) {
    // DescribeColumnRecord writes a 64-bit length, while SQLLEN can be narrower, so the value goes
    // through a local.
    int64_t length64 = 0;
    result = record < 0 ? PostAt(d, kMsgBadDescriptorIndex, record)
                        : DescribeColumnRecord(d, d, record, name, bufferLength, nameLength,
                                               &internalType, &length64, precision, scale,
                                               nullable, kFunctionGetDescRec);
    if (SQL_SUCCEEDED(result) && length != nullptr) *length = static_cast<SQLLEN>(length64);
  } else if (IsIpd(d)) {
    if (record < 1) {
      result = PostAt(d, kMsgBadDescriptorIndex, record);
    } else {
      result = DescribeParamRecord(d, d, record, name, bufferLength, nameLength, &internalType,
                                   length, precision, scale, nullable, kFunctionGetDescRec);
    }
  } else {
    result = GetAppDescRec(d, record, name, bufferLength, nameLength, &internalType, length,
                           precision, scale);
  }
  if ((result == SQL_SUCCESS || result == SQL_SUCCESS_WITH_INFO) && length != nullptr && !IsApp(d)) {
    // Length is the record's octet length, as SQL_DESC_OCTET_LENGTH reads it.
    SQLLEN octets = 0;
    // Replaces the length filled in above, so both calls give the same figure, including the UTF-8
    // rescaling. If this read fails, the earlier length stays. Application descriptors skip it and
    // keep the stored octet length from GetAppDescRec.
    if (GetRecordField(d, record, SQL_DESC_OCTET_LENGTH, &octets, sizeof octets, nullptr) == SQL_SUCCESS)
      *length = octets;
  }
  // Type and subtype are written only on success; after an error or SQL_NO_DATA the application's
  // variables are not touched here.
  if (result == SQL_SUCCESS || result == SQL_SUCCESS_WITH_INFO) SplitVerboseType(internalType, type, subtype);
  return result;
}
