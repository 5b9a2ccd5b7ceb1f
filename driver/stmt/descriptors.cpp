// Descriptors: records, type defaults, consistency checks, explicit
// descriptor allocation, SQLSetDescRec and SQLCopyDesc.
#include "driver/stmt/descriptors.h"

#include <climits>
#include <cstring>
#include <vector>

#include "driver/core/diagnostics.h"
#include "driver/core/heap.h"
#include "driver/stmt/binding.h"
#include "driver/stmt/call_states.h"
#include "driver/tds/column_info.h"
#include "driver/stmt/statement.h"

// ---------------------------------------------------------------------------
// Type codes

int16_t ToInternalType(int type) {
  // Folds ODBC 3 concise codes into the internal numbering: 93 becomes 11 and 101 becomes 13.
  // Other values pass unchanged, so the verbose SQL_DATETIME (9) would read as a date;
  // DeriveRecordType handles verbose types before it calls this.
  if (type >= 91 && type <= 93) return static_cast<int16_t>(type - 82);
  if (type >= 101 && type <= 113) return static_cast<int16_t>(type - 88);
  return static_cast<int16_t>(type);
}

// Inverse of ToInternalType for stored codes: 11 gives 93 and 25 gives 113. A record still waiting
// for its subcode has no concise type, so its verbose type is reported.
int16_t ToConciseType(int16_t code) {
  if (IsDateTimeCode(code)) return static_cast<int16_t>(code + 82);
  if (IsIntervalCode(code)) return static_cast<int16_t>(code + 88);
  if (code == kTypeDateTimeAwaitingCode) return SQL_DATETIME;
  if (code == kTypeIntervalAwaitingCode) return SQL_INTERVAL;
  return code;
}

void SplitVerboseType(int16_t code, SQLSMALLINT* type, SQLSMALLINT* subtype) {
  // The subtype stays 0 for plain types and for a verbose type still waiting for its subcode. Code
  // 11 splits into SQL_DATETIME and 3, code 25 into SQL_INTERVAL and 13.
  SQLSMALLINT t = code, s = 0;
  if (IsDateTimeCode(code)) {
    t = SQL_DATETIME;
    s = static_cast<SQLSMALLINT>(code - 8);
  } else if (IsIntervalCode(code)) {
    t = SQL_INTERVAL;
    s = static_cast<SQLSMALLINT>(code - 12);
  } else if (code == kTypeDateTimeAwaitingCode) {
    t = SQL_DATETIME;
  } else if (code == kTypeIntervalAwaitingCode) {
    t = SQL_INTERVAL;
  }
  // Either output may be null when the caller wants only the other half.
  if (type) *type = t;
  if (subtype) *subtype = s;
}

// Tests the internal numbering that records store, so a concise code such as 93 must go through
// ToInternalType first. IsApplicationCType is the counterpart for codes as the application passes
// them.
bool IsValidCType(int code) {
  switch (code) {
    case 99: case 1: case 2: case 4: case 5: case 7: case 8:
    case -2: case -6: case -7: case -8: case -11: case -15: case -16: case -17: case -18:
    case -25: case -26: case -27: case -28:
      return true;
    default:
      return IsDateTimeCode(code) || IsIntervalCode(code);
  }
}

int CheckArraySize(SQLULEN* size) {
  // Zero is refused and left as it is. Too large a size is cut to the maximum and also returns a
  // nonzero message, so callers must tell a changed value from a refusal.
  if (*size == 0) return kMsgValueNotValid;
  if (*size > kMaxArraySize) {
    *size = kMaxArraySize;
    return kMsgOptionValueChanged;
  }
  return 0;
}

bool IsApplicationCType(int type) {
  switch (type) {
    case SQL_C_CHAR: case SQL_C_WCHAR: case SQL_C_BINARY: case SQL_C_NUMERIC: case SQL_C_GUID:
    case SQL_C_LONG: case SQL_C_SLONG: case SQL_C_ULONG:
    case SQL_C_SHORT: case SQL_C_SSHORT: case SQL_C_USHORT:
    case SQL_C_TINYINT: case SQL_C_STINYINT: case SQL_C_UTINYINT:
    case SQL_C_SBIGINT: case SQL_C_UBIGINT: case SQL_C_BIT: case SQL_C_FLOAT: case SQL_C_DOUBLE:
    case SQL_C_DATE: case SQL_C_TIME: case SQL_C_TIMESTAMP:
    case SQL_C_TYPE_DATE: case SQL_C_TYPE_TIME: case SQL_C_TYPE_TIMESTAMP:
    case SQL_C_DEFAULT:
      return true;
    default:
      // The interval C types are contiguous, 101 to 113, in the application's numbering.
      return type >= SQL_C_INTERVAL_YEAR && type <= SQL_C_INTERVAL_MINUTE_TO_SECOND;
  }
}

// Takes internal codes. Some depend on what the connection supports, and a null connection
// supports none of those. Interval codes are refused for parameters, while 11 is accepted on every
// connection.
bool IsValidIpdType(const ConnectionHandle* conn, int code) {
  switch (code) {
    case -7: case -6: case -5: case -4: case -3: case -2: case -1:
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 11: case 12:
      return true;
    case -8: case -9: case -10: case -11:
      return ConnUnicodeProtocol(conn);
    case 9: case 10:
      return ConnNewDateTimeTypes(conn);
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Records

namespace {

// The slot size must match the descriptor's kind, because records are copied as raw bytes of the
// array's element size. The handle type therefore has to be set before the first record is stored.
uint16_t RecordSize(const DescriptorHandle* desc) {
  switch (desc->head.tag.handleType) {
    case kHandleImplParamDescriptor: return sizeof(ParamDescRecord);
    case kHandleImplRowDescriptor: return sizeof(ColumnInfo);
    default: return sizeof(AppDescRecord);
  }
}

// Writes a fresh record of the descriptor's kind into out.
void FreshRecordFor(const DescriptorHandle* desc, void* out) {
  if (desc->head.tag.handleType == kHandleImplParamDescriptor) {
    ParamDescRecord r = FreshParamRecord();
    std::memcpy(out, &r, sizeof r);
  } else if (desc->head.tag.handleType == kHandleImplRowDescriptor) {
    // Column records start as all zeros; the other two kinds have defaults that are not zero.
    std::memset(out, 0, sizeof(ColumnInfo));
  } else {
    AppDescRecord r = FreshAppRecord();
    std::memcpy(out, &r, sizeof r);
  }
}

// Fills slots from..to of arr with fresh records; arr has the capacity.
void FillFresh(const DescriptorHandle* desc, ElementArray* arr, int from, int to) {
  // Does nothing when from is greater than to, so callers need not test for an empty gap.
  for (int i = from; i <= to; ++i) FreshRecordFor(desc, ElementAt(arr, i));
}

// Grows arr (may move) so that it holds at least n slots; null on failure.
ElementArray* EnsureCapacity(void* diagHandle, ElementArray* arr, int n) {
  if (n <= arr->capacity) return arr;
  // Storing into slot n grows the array by its grow-by step; the stored
  // bytes are rewritten by the caller.
  std::vector<uint8_t> scratch(arr->elementSize, 0);
  // The old count is put back after growing, because callers use it to find which slots still need
  // fresh records. They raise it themselves once the slots are filled.
  uint16_t count = arr->count;
  ElementArray* grown = SetElement(diagHandle, arr, n, scratch.data());
  if (grown != nullptr) grown->count = count;
  return grown;
}

}  // namespace

bool ConnUnicodeProtocol(const ConnectionHandle* conn) {
  return conn != nullptr && (conn->capabilityFlags & kCapUnicodeProtocol) != 0;
}

int ConnServerMajor(const ConnectionHandle* conn) { return conn ? conn->serverVersion[0] : 0; }

bool ConnNewDateTimeTypes(const ConnectionHandle* conn) {
  // Needs both a server major version of 10 or more and the connection's setting: version 10 with
  // reportDateTimeType 0 gives false.
  return conn != nullptr && ConnServerMajor(conn) > 9 && conn->reportDateTimeType == 1;
}

bool TimestampParamIsDateTime(const ConnectionHandle* conn, const ParamDescRecord& record) {
  if (!ConnNewDateTimeTypes(conn) || record.head.type != SQL_TIMESTAMP || record.head.length != 23 ||
      record.paramType == SQL_PARAM_INPUT)
    return false;
  // The described type is the bound one until the server has described it.
  if (record.declaredType == 0) return true;
  // Once a declared type is known, both timestamp spellings, 11 and 93, are accepted, but the
  // declared size must also be 23.
  return (record.declaredType == SQL_TIMESTAMP || record.declaredType == SQL_TYPE_TIMESTAMP) &&
         record.declaredSize == 23;
}

bool ConnOdbc2(const ConnectionHandle* conn) {
  return conn != nullptr && (conn->flags & kConnOdbc2) != 0;
}

AppDescRecord FreshAppRecord() {
  // Value initialization leaves dataPtr null, which CheckAppRecordValues takes as unbound and
  // accepts without looking at the type.
  AppDescRecord r{};
  r.head.type = kTypeDefault;
  return r;
}

ParamDescRecord FreshParamRecord() {
  // The type stays 0, which marks a parameter not yet defined; CheckParamRecordValues lets such a
  // record pass.
  ParamDescRecord r{};
  r.paramType = SQL_PARAM_INPUT;
  r.nullable = SQL_NULLABLE;
  return r;
}

int DescRecordCount(const DescriptorHandle* desc) {
  // This is the number of records in use, not the capacity; slots past it may hold stale bytes.
  return desc->records != nullptr ? desc->records->count : 0;
}

void* DescRecordAt(DescriptorHandle* desc, int record) {
  // Records count from 1. Record 0 gives null here because the bookmark record is held apart, in
  // desc->bookmark.
  if (record < 1 || record > DescRecordCount(desc)) return nullptr;
  // The caller may write through the returned pointer, so the records are marked changed even if
  // it only reads. The pointer must not be kept across StoreDescRecord or ResizeDescRecords, which
  // can move the array.
  MarkDescRecordsChanged(desc);
  return ElementAt(desc->records, record);
}

// The const overload does not mark the records changed, which makes it the one to use for plain
// reads.
const void* DescRecordAt(const DescriptorHandle* desc, int record) {
  if (record < 1 || record > DescRecordCount(desc)) return nullptr;
  return ElementAt(desc->records, record);
}

const AppDescRecord* AppRecordAt(const DescriptorHandle* desc, int record) {
  return static_cast<const AppDescRecord*>(DescRecordAt(desc, record));
}

// The cast is not checked against the handle type, so the caller must already know that this is an
// application descriptor.
AppDescRecord* AppRecordAt(DescriptorHandle* desc, int record) {
  return static_cast<AppDescRecord*>(DescRecordAt(desc, record));
}

ParamDescRecord* ParamRecordAt(DescriptorHandle* desc, int record) {
  return static_cast<ParamDescRecord*>(DescRecordAt(desc, record));
}

DescRecordHead* RecordHeadAt(DescriptorHandle* desc, int record) {
  void* r = DescRecordAt(desc, record);
  if (r == nullptr) return nullptr;
  // The record kinds are different structs, so the head is reached through the right one. Null
  // means the record number is outside the current count.
  switch (desc->head.tag.handleType) {
    case kHandleImplParamDescriptor: return &static_cast<ParamDescRecord*>(r)->head;
    case kHandleImplRowDescriptor: return &static_cast<ColumnInfo*>(r)->head;
    default: return &static_cast<AppDescRecord*>(r)->head;
  }
}

// Stores rec as record n, creating or growing the array as needed, and returns -1 on failure. rec
// must be of the descriptor's own record kind and must not point into desc->records, which may
// move before the copy.
int StoreDescRecord(DescriptorHandle* desc, void* diagHandle, int n, const void* rec,
                    int capacityHint) {
  // The count is held in 16 bits, so 65535 is the highest record number.
  if (n < 1 || n > 0xFFFF) return -1;
  MarkDescRecordsChanged(desc);
  if (desc->records == nullptr) {
    // The hint matters only when the array is first created: n 3 with hint 10 reserves 10 slots, n
    // 12 with hint 10 reserves 12.
    int capacity = capacityHint > n ? capacityHint : n;
    if (capacity > 0xFFFF) capacity = 0xFFFF;
    desc->records = NewElementArray(diagHandle, static_cast<uint16_t>(capacity), 5, RecordSize(desc));
    if (desc->records == nullptr) return -1;
  }
  ElementArray* arr = EnsureCapacity(diagHandle, desc->records, n);
  if (arr == nullptr) return -1;
  desc->records = arr;
  // Records between the old count and n read as fresh, unbound records.
  if (n > arr->count + 1) FillFresh(desc, arr, arr->count + 1, n - 1);
  // By now the gap is filled: with 2 records and n 5, slots 3 and 4 are fresh and only slot 5
  // comes from rec.
  std::memcpy(ElementAt(arr, n), rec, arr->elementSize);
  // Every kind of record leads with its head: a date/time or interval type
  // is stored with the code it names, whoever built the record.
  if (desc->head.tag.handleType != kHandleImplRowDescriptor)
    DeriveRecordCode(static_cast<DescRecordHead*>(ElementAt(arr, n)));
  // The count only rises here; replacing record 2 of 5 keeps the other records.
  if (n > arr->count) arr->count = static_cast<uint16_t>(n);
  return 0;
}

int ResizeDescRecords(DescriptorHandle* desc, void* diagHandle, int n) {
  if (n < 0 || n > 0xFFFF) return -1;
  MarkDescRecordsChanged(desc);
  if (desc->records == nullptr) {
    if (n == 0) return 0;
    desc->records = NewElementArray(diagHandle, static_cast<uint16_t>(n), 5, RecordSize(desc));
    if (desc->records == nullptr) return -1;
  }
  ElementArray* arr = desc->records;
  // Shrinking lowers the count and keeps the storage. The dropped slots keep their old bytes,
  // which is harmless because growing again overwrites them.
  if (n <= arr->count) {
    arr->count = static_cast<uint16_t>(n);
    return 0;
  }
  arr = EnsureCapacity(diagHandle, arr, n);
  if (arr == nullptr) return -1;
  desc->records = arr;
  // Must run before the count is raised, since the old count marks where the fresh slots begin and
  // stale bytes may lie beyond it.
  FillFresh(desc, arr, arr->count + 1, n);
  arr->count = static_cast<uint16_t>(n);
  return 0;
}

void FreeDescRecords(DescriptorHandle* desc) {
  MarkDescRecordsChanged(desc);
  if (desc->records != nullptr) FreeElementArray(desc, &desc->records);
}

// Applies the defaults of an internal type code. Scale and interval code are reset for every type,
// but length keeps its previous value where no case sets it, as with 4 or 11.
void SetRecordType(DescRecordHead* r, int16_t type) {
  r->scale = 0;
  r->intervalCode = 0;
  switch (type) {
    case 1: case 12: case -1: case -2: case -3: case -4:
      r->length = 1;
      break;
    case 2: case 3:
      r->length = 38;
      r->scale = 0;
      break;
    case 6:
      r->length = 53;
      break;
    case 7:
      r->length = 24;
      break;
    case 9: case 10:
      r->intervalCode = static_cast<int16_t>(type - 8);
      r->scale = 0;
      break;
    case 11:
      r->intervalCode = 3;
      r->scale = 6;
      break;
    case 13: case 14: case 15: case 16: case 17: case 19: case 20: case 21: case 23:
      // Recovers the subcode from the internal code, so 13 gives 1 and 23 gives 11. This group has
      // no seconds field and so keeps a scale of 0.
      r->intervalCode = static_cast<int16_t>(type - 12);
      r->length = 2;
      r->scale = 0;
      break;
    case 18: case 22: case 24: case 25:
      // These four intervals end in seconds, hence a default scale of 6; code 18 gives subcode 6.
      r->intervalCode = static_cast<int16_t>(type - 12);
      r->length = 2;
      r->scale = 6;
      break;
    case -11:
      r->length = 16;
      break;
    default:
      break;
  }
  r->type = type;
}

// Clamps instead of wrapping when narrowing: 3000000000 bytes becomes 2147483647, not a negative
// length.
int32_t RecordOctetLength(int64_t bytes) {
  if (bytes > INT32_MAX) return INT32_MAX;
  if (bytes < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(bytes);
}

int DeriveRecordType(int type, int subcode, int16_t* code) {
  if (type == SQL_DATETIME || type == SQL_INTERVAL) {
    // Only the subcodes the kind defines make a type with it: any other
    // would name another kind (a date/time code of 11 read as an interval).
    if (subcode < 1 || subcode > (type == SQL_DATETIME ? 3 : 13)) return kMsgInvalidDescType;
    *code = static_cast<int16_t>(subcode + (type == SQL_DATETIME ? 8 : 12));
    return 0;
  }
  // Checked before narrowing, since 65537 cast to 16 bits would pass as type 1. The subcode is
  // ignored for these types.
  if (type < -32768 || type > 32767) return kMsgInvalidDescType;
  *code = ToInternalType(type);
  return 0;
}

void DeriveRecordCode(DescRecordHead* head) {
  // Other types are left alone, because they may carry a subcode set before their verbose type.
  if (IsDateTimeCode(head->type)) head->intervalCode = static_cast<int16_t>(head->type - 8);
  else if (IsIntervalCode(head->type)) head->intervalCode = static_cast<int16_t>(head->type - 12);
}

int CheckRecordHead(const DescriptorHandle* desc, const DescRecordHead& head) {
  if (desc->head.tag.handleType == kHandleImplRowDescriptor) return 0;
  const int16_t t = head.type;
  if (t == kTypeDateTimeAwaitingCode || t == kTypeIntervalAwaitingCode)
    return head.intervalCode == 0 ? 0 : kMsgInvalidDescType;
  // Type and subcode must name the same kind: type 11 needs subcode 3.
  if (IsDateTimeCode(t)) return head.intervalCode == t - 8 ? 0 : kMsgInvalidDescType;
  if (IsIntervalCode(t)) return head.intervalCode == t - 12 ? 0 : kMsgInvalidDescType;
  // Another type may hold a code set ahead of its verbose type (it waits
  // for SQL_DESC_TYPE), but only one some kind defines.
  if (head.intervalCode < 0 || head.intervalCode > 13) return kMsgInvalidDescType;
  return 0;
}

// Sets up a descriptor in storage the caller provides. No records are allocated; StoreDescRecord
// or ResizeDescRecords creates them on first use, sized by the handle type set here.
void InitImplicitDescriptor(DescriptorHandle* desc, uint32_t type, ConnectionHandle* conn,
                            StatementHandle* stmt) {
  desc->head.tag.handleType = type;
  desc->connection = conn;
  desc->statement = stmt;
  desc->allocType = kDescAllocAuto;
  desc->arraySize = 1;
  desc->bookmark = FreshAppRecord();
  MarkDescRecordsChanged(desc);
}

bool IsDescriptorHandle(const void* handle) {
  uint32_t t = HandleTypeOf(handle);
  return t == kHandleImplParamDescriptor || t == kHandleImplRowDescriptor ||
         t == kHandleAppDescriptor;
}

ConnectionHandle* DescriptorConnection(const DescriptorHandle* descriptor) {
  return descriptor != nullptr ? descriptor->connection : nullptr;
}

// ---------------------------------------------------------------------------
// Explicit descriptors

int AllocExplicitDescriptor(ConnectionHandle* conn, DescriptorHandle** out) {
  *out = nullptr;
  // Held for the whole call, so that choosing a free entry and claiming it are one step and no
  // other thread holding this lock sees the table while it is being replaced.
  SectionLock wire(&conn->wireLock);
  ElementArray* table = conn->descriptors;
  DescriptorHandle* desc = nullptr;
  int result = SQL_ERROR;
  if (table != nullptr) {
    // Looks for a released descriptor to reuse before allocating. FreeExplicitDescriptor leaves
    // the memory in its table entry for this purpose.
    for (int i = table->count; i >= 1; --i) {
      auto* entry = static_cast<DescriptorTableEntry*>(ElementAt(table, i));
      if (entry->state == kDescEntryFree && entry->descriptor != nullptr) {
        desc = entry->descriptor;
        entry->state = kDescEntryInUse;
        // The application's pointers from the earlier use must not be
        // written through again.
        desc->arrayStatusPtr = nullptr;
        desc->bindOffsetPtr = nullptr;
        desc->rowsProcessedPtr = nullptr;
        desc->bookmark = FreshAppRecord();
        break;
      }
    }
    if (desc == nullptr) {
      desc = static_cast<DescriptorHandle*>(HandleAlloc(conn, sizeof(DescriptorHandle)));
      if (desc != nullptr) {
        DescriptorTableEntry entry{kDescEntryInUse, desc};
        ElementArray* grown = SetElement(conn, table, FirstEmptySlot(table), &entry);
        if (grown == nullptr) {
          // The table is what later frees the descriptor, so one that could not be entered there
          // has to be released at once.
          HandleFree(conn, desc);
          desc = nullptr;
        } else {
          // Growing may have moved the table, so the old pointer must not be used after this.
          conn->descriptors = grown;
          desc->stateFlags = kDescConsistent;
          desc->bookmark = FreshAppRecord();
        }
      }
    }
    // Reused and new descriptors both pass through here, so no owner, use count or binding layout
    // from an earlier use survives.
    if (desc != nullptr) {
      desc->head.tag.handleType = kHandleAppDescriptor;
      desc->useCount = 0;
      desc->connection = conn;
      desc->statement = nullptr;
      desc->allocType = kDescAllocUser;
      desc->arraySize = 1;
      desc->bindType = 0;
      *out = desc;
      result = SQL_SUCCESS;
    }
  }
  return result;
}

// Bit 1 of which selects the row role and bit 2 the parameter role. With a statement, only that
// statement is detached. With none, all the connection's statements are, and the descriptor is
// released; which still limits the roles, so 3 is needed to drop both.
int FreeExplicitDescriptor(DescriptorHandle* desc, StatementHandle* stmt, int which) {
  ConnectionHandle* conn = desc->connection;
  auto detach = [desc, which](StatementHandle* s) {
    if ((which & 1) && s->currentArd == desc) {
      // The statement falls back to its own embedded descriptor, so its current pointer is never
      // left null. A descriptor used in both roles is counted twice and loses one use per role.
      s->currentArd = &s->ard;
      --desc->useCount;
    }
    if ((which & 2) && s->currentApd == desc) {
      s->currentApd = &s->apd;
      --desc->useCount;
    }
  };
  SectionLock wire(&conn->wireLock);
  if (stmt != nullptr) {
    detach(stmt);
    return SQL_SUCCESS;
  }
  if (conn->statements != nullptr) {
    for (int i = 1; i <= conn->statements->count; ++i) {
      StatementHandle* s = nullptr;
      GetElement(conn->statements, &s, i);
      if (s != nullptr) detach(s);
    }
  }
  // The held mark is dropped before the diagnostic records are cleared, as
  // FreeConnectionDescriptors also does.
  desc->head.diag.flags &= static_cast<uint16_t>(~kDiagHeld);
  if (desc->head.diag.flags & kDiagHasRecords) ClearDiagRecords(desc);
  ElementArray* table = conn->descriptors;
  if (table != nullptr) {
    for (int i = 1; i <= table->count; ++i) {
      auto* entry = static_cast<DescriptorTableEntry*>(ElementAt(table, i));
      // The entry keeps its pointer; the descriptor's memory lasts until
      // FreeConnectionDescriptors, and AllocExplicitDescriptor may hand it out again.
      if (entry->descriptor == desc) entry->state = kDescEntryFree;
    }
  }
  // Keeps the record storage for the next use, which starts with no records.
  if (desc->records != nullptr) desc->records->count = 0;
  return SQL_SUCCESS;
}

// Frees in-use and released descriptors alike. It takes no lock and does not detach statements, so
// none may use these descriptors afterwards.
void FreeConnectionDescriptors(ConnectionHandle* conn) {
  ElementArray* table = conn->descriptors;
  if (table == nullptr) return;
  for (int i = 1; i <= table->count; ++i) {
    auto* entry = static_cast<DescriptorTableEntry*>(ElementAt(table, i));
    DescriptorHandle* desc = entry->descriptor;
    if (desc == nullptr) continue;
    desc->head.diag.flags &= static_cast<uint16_t>(~kDiagHeld);
    ClearDiagRecords(desc);
    FreeDescRecords(desc);
    HandleFree(conn, desc);
    // Clearing the entry makes a second call skip it, and the null pointer keeps
    // AllocExplicitDescriptor from reusing it.
    entry->descriptor = nullptr;
    entry->state = 0;
  }
}

// ---------------------------------------------------------------------------
// Consistency check

namespace {

int CheckAppRecordValues(const AppDescRecord& r) {
  // A null data pointer means the record is unbound, so its other fields may be half set without
  // being an error.
  if (r.dataPtr == nullptr) return 0;
  if (!IsValidCType(r.head.type)) return kMsgInvalidDescType;
  // For numeric data, length holds the precision: it must be 1 to 38 and no smaller than the
  // scale, so precision 5 with scale 7 is refused.
  if (r.head.type == SQL_C_NUMERIC && (r.head.length < 1 || r.head.length > 38 || r.head.length < r.head.scale))
    return kMsgInvalidPrecisionScale;
  return 0;
}

int CheckParamRecordValues(const ConnectionHandle* conn, const ParamDescRecord& r) {
  if (r.head.type == 0) return 0;
  if (!IsValidIpdType(conn, r.head.type)) return kMsgInvalidDescType;
  // The check gets the addresses of local copies, so nothing it may adjust reaches the record.
  int64_t size = r.head.length;
  int64_t digits = r.head.scale;
  return CheckParamDefinition(conn, r.head.type, &size, &digits);
}

}  // namespace

int CheckDescriptorRecord(DescriptorHandle* desc, int record) {
  void* r = DescRecordAt(desc, record);
  // A record number outside the count is not an error here; there is nothing to check.
  if (r == nullptr) return 0;
  switch (desc->head.tag.handleType) {
    case kHandleImplParamDescriptor:
      return CheckParamRecordValues(desc->connection, *static_cast<ParamDescRecord*>(r));
    case kHandleAppDescriptor:
      return CheckAppRecordValues(*static_cast<AppDescRecord*>(r));
    default:
      return 0;  // the server's own column descriptions
  }
}

// Checks a record that is still outside the descriptor, so a bad one can be refused before it is
// stored.
int CheckNewAppRecord(const AppDescRecord& r) { return CheckAppRecordValues(r); }

int CheckNewParamRecord(const ConnectionHandle* conn, const ParamDescRecord& r) {
  return CheckParamRecordValues(conn, r);
}

int ValidateDescriptorRecords(void* diagHandle, DescriptorHandle* desc) {
  if (desc->head.tag.handleType == kHandleImplRowDescriptor) return 0;
  for (int i = 1; i <= DescRecordCount(desc); ++i) {
    int msg = CheckDescriptorRecord(desc, i);
    if (msg != 0) {
      // Stops at the first bad record, and the message carries its number. The consistent flag is
      // set only after every record has passed.
      PostDiagMessageAt(diagHandle, msg, -2, i);
      return SQL_ERROR;
    }
  }
  desc->stateFlags |= kDescConsistent;
  return SQL_SUCCESS;
}

// ---------------------------------------------------------------------------
// SQLSetDescRec and SQLCopyDesc

int SetDescriptorRecord(SQLHDESC handle, SQLSMALLINT record, SQLSMALLINT type, SQLSMALLINT subtype,
                  SQLLEN length, SQLSMALLINT precision, SQLSMALLINT scale, SQLPOINTER data,
                  SQLLEN* stringLength, SQLLEN* indicator) {
  if (!IsDescriptorHandle(handle)) return SQL_INVALID_HANDLE;
  auto* desc = static_cast<DescriptorHandle*>(handle);
  // Drops messages from an earlier call, so those found afterwards belong to this one. The handle
  // check must come first, since this reads the descriptor.
  if (desc->head.diag.flags & kDiagHasRecords) ClearDiagRecords(desc);
  if (const int msg = DescriptorStateRefuses(desc, StateCall::kChangeParamDescriptor); msg != 0) {
    PostDiagMessage(desc, msg);
    return SQL_ERROR;
  }
  const bool app = desc->head.tag.handleType == kHandleAppDescriptor;
  // Tests the type in the application's own numbering, hence before DeriveRecordType converts it.
  // The two verbose types pass here and are judged there with their subtype.
  if (app && type != SQL_DATETIME && type != SQL_INTERVAL && !IsApplicationCType(type)) {
    // The check SQLBindCol, SQLBindParameter and SQLSetDescField make.
    PostDiagMessageAt(desc, kMsgInvalidApplicationType, -2, record);
    return SQL_ERROR;
  }
  // The subtype names the date, time or interval kind: no other value
  // makes a type with it.
  int16_t code = 0;
  if (const int msg = DeriveRecordType(type, subtype, &code); msg != 0) {
    PostDiagMessageAt(desc, msg, -2, record);
    return SQL_ERROR;
  }
  const int t = code;
  if (app && length < 0) {
    // The length is the octet length of the application's buffer.
    PostDiagMessageAt(desc, kMsgInvalidLength, -2, record);
    return SQL_ERROR;
  }
  if (app) {
    return BindAppRecord(desc, desc, record, t, data, length, precision, scale, stringLength,
                         indicator, 0);
  }
  if (desc->head.tag.handleType == kHandleImplParamDescriptor) {
    // The IPD has no data pointer: the record is always defined here.
    return DefineParamRecord(desc, desc, record, SQL_PARAM_INPUT, t, true, length, precision,
                             scale, 0);
  }
  // Only a row implementation descriptor gets this far. The type was checked earlier, so an
  // invalid type or subtype is reported in place of this message.
  PostDiagMessage(desc, kMsgCannotModifyIrd);
  return SQL_ERROR;
}

// Copies records and selected header fields onto the target, which also receives the messages. The
// target keeps its own handle type, connection, allocation type and use count.
int CopyDescriptor(SQLHDESC sourceHandle, SQLHDESC targetHandle) {
  if (!IsDescriptorHandle(sourceHandle) || !IsDescriptorHandle(targetHandle))
    return SQL_INVALID_HANDLE;
  auto* source = static_cast<DescriptorHandle*>(sourceHandle);
  auto* target = static_cast<DescriptorHandle*>(targetHandle);
  if (target->head.diag.flags & kDiagHasRecords) ClearDiagRecords(target);
  if (const int msg = DescriptorStateRefuses(target, StateCall::kChangeParamDescriptor); msg != 0) {
    PostDiagMessage(target, msg);
    return SQL_ERROR;
  }

  if (source->head.tag.handleType == kHandleImplRowDescriptor) {
    StatementHandle* s = source->statement;
    // An unprepared statement still qualifies if it has a result or described columns. Without a
    // description, a copy would silently yield an empty descriptor.
    const bool executed = s != nullptr && (s->resultState != kResultNone || DescRecordCount(source) > 0);
    if (s == nullptr || (!(s->flags & kStmtPrepared) && !executed)) {
      PostDiagMessage(target, kMsgNoResultDescribed);
      return SQL_ERROR;
    }
  }
  if (target->head.tag.handleType != kHandleImplParamDescriptor && target->head.tag.handleType != kHandleAppDescriptor) {
    PostDiagMessage(target, kMsgCannotModifyIrd);
    return SQL_ERROR;
  }

  // Built aside and installed only when complete, so a failure leaves the
  // target as it was.
  const int count = DescRecordCount(source);
  // Stays null when the source has no records, and the target then ends up with none as well.
  ElementArray* fresh = nullptr;
  if (count > 0) {
    // Sized by the target's kind, not the source's, since the two record structs differ.
    const uint16_t size = target->head.tag.handleType == kHandleImplParamDescriptor
                              ? sizeof(ParamDescRecord)
                              : sizeof(AppDescRecord);
    fresh = NewElementArray(target, static_cast<uint16_t>(count), 5, size);
    if (fresh == nullptr) return SQL_ERROR;
    for (int i = count; i >= 1; --i) {
      const void* from = ElementAt(source->records, i);
      DescRecordHead copied = *RecordHeadAt(source, i);
      // A column's described type carries no subcode of its own: the copy
      // takes the one its type names.
      if (source->head.tag.handleType == kHandleImplRowDescriptor)
        copied.intervalCode = static_cast<int16_t>(IsDateTimeCode(copied.type)   ? copied.type - 8
                                                   : IsIntervalCode(copied.type) ? copied.type - 12
                                                                                 : 0);
      if (const int msg = CheckRecordHead(target, copied); msg != 0) {
        // The target's own records are still in place, so only the unfinished array has to be
        // freed.
        FreeElementArray(target, &fresh);
        PostDiagMessageAt(target, msg, -2, i);
        return SQL_ERROR;
      }
      const DescRecordHead* head = &copied;
      if (target->head.tag.handleType == kHandleImplParamDescriptor) {
        ParamDescRecord r;
        if (source->head.tag.handleType == kHandleImplParamDescriptor) {
          // Between descriptors of the same kind the whole record is copied. Across kinds only the
          // head is taken, and the rest keeps fresh defaults, so an application record copied from
          // a column or parameter starts unbound.
          std::memcpy(&r, from, sizeof r);
        } else {
          r = FreshParamRecord();
          r.head = *head;
          if (source->head.tag.handleType == kHandleImplRowDescriptor) {
            const auto* col = static_cast<const ColumnInfo*>(from);
            // The unknown flag is tested first and wins even if the nullable flag is also set.
            r.nullable = (col->columnFlags & kColNullabilityUnknown)
                             ? SQL_NULLABLE_UNKNOWN
                             : ((col->columnFlags & kColNullable) ? SQL_NULLABLE : SQL_NO_NULLS);
          }
        }
        std::memcpy(ElementAt(fresh, i), &r, sizeof r);
      } else {
        AppDescRecord r;
        if (source->head.tag.handleType == kHandleAppDescriptor) {
          std::memcpy(&r, from, sizeof r);
          // Per-row addresses belong to the source's binding state.
          r.bindFlags &= static_cast<uint16_t>(~kBindAddressesComputed);
        } else {
          r = FreshAppRecord();
          r.head = *head;
        }
        std::memcpy(ElementAt(fresh, i), &r, sizeof r);
      }
    }
    // Set once every slot is written, as the loop fills them from the last to the first.
    fresh->count = static_cast<uint16_t>(count);
  }

  // Header fields are copied only where both kinds use them: the rows-processed pointer goes to a
  // parameter descriptor from an implementation descriptor, and the binding layout goes between
  // application descriptors.
  if (target->head.tag.handleType == kHandleImplParamDescriptor) {
    if (source->head.tag.handleType != kHandleAppDescriptor) target->rowsProcessedPtr = source->rowsProcessedPtr;
  } else if (source->head.tag.handleType == kHandleAppDescriptor) {
    target->bookmark = source->bookmark;
    target->bookmark.bindFlags &= static_cast<uint16_t>(~kBindAddressesComputed);
    target->bindType = source->bindType;
    target->bindOffsetPtr = source->bindOffsetPtr;
    target->arraySize = source->arraySize;
  }
  // Records taken from an implementation descriptor have not passed the target's own value checks,
  // so ValidateDescriptorRecords has to run before they count as consistent.
  if (source->head.tag.handleType != kHandleAppDescriptor)
    target->stateFlags &= static_cast<uint16_t>(~kDescConsistent);
  target->arrayStatusPtr = source->arrayStatusPtr;
  // The old records are freed only after the new ones are complete, so copying a descriptor onto
  // itself still reads valid records in the loop above.
  if (target->records != nullptr && target->records != fresh) FreeDescRecords(target);
  target->records = fresh;
  return SQL_SUCCESS;
}
