// Descriptors: the header shared by the four descriptor kinds, the
// application and parameter records, explicit descriptor allocation, the
// record-type defaults and the record consistency check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <sql.h>
#include <sqlext.h>

#include "driver/core/handles.h"
#include "driver/core/growable_buffers.h"
#include "driver/core/record_head.h"
#include "driver/messages/message_numbers.h"
#include <sqlucode.h>
#include <string>
#include <vector>

struct ConnectionHandle;

struct StatementHandle;

// Bind flags of an application record.
inline constexpr uint16_t kBindByParameter = 0x2;    // bound by SQLBindParameter
inline constexpr uint16_t kBindSetParamForm = 0x4;   // bound in the set-parameter form
inline constexpr uint16_t kBindAddressesComputed = 0x8;  // per-row addresses below are current

// Descriptor state flags.
inline constexpr uint16_t kDescConsistent = 0x1;  // records passed the check; IRD: columns described
inline constexpr uint16_t kDescFieldSet = 0x2;    // a record field has been set

// Allocation types (SQL_DESC_ALLOC_TYPE).
inline constexpr int16_t kDescAllocAuto = 1;
inline constexpr int16_t kDescAllocUser = 2;

// Server capability bits read here.
inline constexpr uint32_t kCapCaseSensitiveCompare = 0x1;
inline constexpr uint32_t kCapDecimal38 = 0x80;
inline constexpr uint32_t kCapUnicodeProtocol = 0x10000;

// Type codes held in records: the ODBC concise type, with the date/time
// types 91..93 held as 9..11 and the interval types 101..113 as 13..25.
inline constexpr int16_t kTypeDefault = 99;  // SQL_C_DEFAULT
// A record whose SQL_DESC_TYPE was set to SQL_DATETIME or SQL_INTERVAL while
// it had no subcode: it reads back as that verbose type and is completed by
// SQL_DESC_DATETIME_INTERVAL_CODE. No valid type has these codes.
inline constexpr int16_t kTypeDateTimeAwaitingCode = 90;
inline constexpr int16_t kTypeIntervalAwaitingCode = 100;

// ARD and APD records, and the bookmark record of an application descriptor.
// The head's length is the length, or the precision for non-date/time
// types; its octetLength the buffer length; its type the internal type code,
// 99 in a fresh record.
struct AppDescRecord {
  DescRecordHead head;
  uint16_t bindFlags;
  void* dataPtr;
  void* currentData;           // per-row addresses, computed at execute/fetch
  int64_t dataStride;
  SQLLEN* octetLengthPtr;
  SQLLEN* currentOctetLength;
  SQLLEN* indicatorPtr;
  SQLLEN* currentIndicator;
  int64_t lengthStride;
};

// Longest parameter name in units (without the terminator).
inline constexpr int kParamNameUnits = 64;

// IPD records. The head's length holds bytes for the wide character types;
// its type is the SQL type as an internal code.
struct ParamDescRecord {
  DescRecordHead head;
  int32_t declaredSize;
  int16_t declaredType;
  int16_t paramType;    // SQL_PARAM_INPUT / INPUT_OUTPUT / OUTPUT
  int16_t nullable;
  // Which call of a request of several procedure calls the parameter
  // belongs to (1 the first); the reply's procedure results are counted
  // against it to find each call's return-value marker.
  uint16_t batchStatement;
  uint8_t returnsStatus;  // the "?=" marker of such a call
  SQLWCHAR name[kParamNameUnits + 1];
};

static_assert(std::is_standard_layout_v<AppDescRecord> && offsetof(AppDescRecord, head) == 0);
static_assert(std::is_standard_layout_v<ParamDescRecord> && offsetof(ParamDescRecord, head) == 0);

// One descriptor. Implicit descriptors are embedded in their statement;
// explicit ones come from the connection's heap.
struct DescriptorHandle {
  HandleHeader head;  // type kHandleImplParamDescriptor, kHandleImplRowDescriptor or kHandleAppDescriptor
  ConnectionHandle* connection;
  StatementHandle* statement;  // null for an explicit descriptor
  int32_t useCount;            // statement ARD/APD slots using an explicit descriptor
  SQLUSMALLINT* arrayStatusPtr;
  ElementArray* records;       // 1-based; AppDescRecord, ParamDescRecord or ColumnInfo
  // Taken afresh by every function that hands out a record to change or
  // reshapes the records (NextChangeStamp).
  uint64_t recordStamp;
  int16_t allocType;
  uint16_t stateFlags;
  // IRD and IPD
  SQLULEN* rowsProcessedPtr;
  // Application descriptors
  AppDescRecord bookmark;
  uint64_t bindType;
  SQLLEN* bindOffsetPtr;
  uint32_t arraySize;
  uint32_t rowsetSize;  // SQL_ROWSET_SIZE of an ARD
};
static_assert(std::is_standard_layout_v<DescriptorHandle> && offsetof(DescriptorHandle, head) == 0);

// One entry of a connection's explicit descriptor table.
inline constexpr uint16_t kDescEntryInUse = 2;
inline constexpr uint16_t kDescEntryFree = 3;
struct DescriptorTableEntry {
  uint16_t state;
  DescriptorHandle* descriptor;
};

// Mapping between ODBC type numbers and the internal codes.
int16_t ToInternalType(int type);      // 91..93 -> 9..11, 101..113 -> 13..25
int16_t ToConciseType(int16_t code);   // 9..11 -> 91..93, 13..25 -> 101..113
void SplitVerboseType(int16_t code, SQLSMALLINT* type, SQLSMALLINT* subtype);
inline bool IsDateTimeCode(int code) { return code >= 9 && code <= 11; }
inline bool IsIntervalCode(int code) { return code >= 13 && code <= 25; }
inline bool IsWideSqlType(int code) { return code == -8 || code == -9 || code == -10; }

// What the type checks need of the connection.
bool ConnUnicodeProtocol(const ConnectionHandle* conn);
int ConnServerMajor(const ConnectionHandle* conn);
// Server above major version 9 with ReportDateTimeType set.
bool ConnNewDateTimeTypes(const ConnectionHandle* conn);
bool ConnOdbc2(const ConnectionHandle* conn);

// On a server with the newer date/time types, a timestamp parameter of
// column size 23 that is not only input is a datetime: its value travels
// and is declared as one, unless the server described the parameter as
// something else (a datetime2 column, say), when it goes as text.
bool TimestampParamIsDateTime(const ConnectionHandle* conn, const ParamDescRecord& record);

bool IsValidCType(int code);
// Largest row or parameter array a statement takes: its row and set counters
// are signed 32-bit numbers.
constexpr uint64_t kMaxArraySize = 2147483647;
// The one rule for every way of setting an array size: 0 (no rows) refused
// with the message returned, a size above kMaxArraySize set to it in place
// (kMsgOptionValueChanged returned), any other taken as it is (0).
int CheckArraySize(SQLULEN* size);
// Whether an application's C type code (as the application gives it, before
// any mapping to internal codes) is one of the C types ODBC defines;
// SQL_ARD_TYPE is not among them.
bool IsApplicationCType(int type);
bool IsValidIpdType(const ConnectionHandle* conn, int code);

// Record access over the 1-based record array; null beyond the count.
// Access through a non-const descriptor may change the record: it takes a
// new record stamp. Readers that must not disturb it use the const forms.
int DescRecordCount(const DescriptorHandle* desc);
void* DescRecordAt(DescriptorHandle* desc, int record);
AppDescRecord* AppRecordAt(DescriptorHandle* desc, int record);
ParamDescRecord* ParamRecordAt(DescriptorHandle* desc, int record);
const void* DescRecordAt(const DescriptorHandle* desc, int record);
const AppDescRecord* AppRecordAt(const DescriptorHandle* desc, int record);
// Records about to change by other means than the functions here.
inline void MarkDescRecordsChanged(DescriptorHandle* desc) { desc->recordStamp = NextChangeStamp(); }
// The shared leading fields of record n of any descriptor kind; null beyond
// the count.
DescRecordHead* RecordHeadAt(DescriptorHandle* desc, int record);

// Fresh records.
AppDescRecord FreshAppRecord();
ParamDescRecord FreshParamRecord();

// Stores rec as record n, growing the array (capacity hint used when the
// array does not exist yet). Returns 0 or -1 (20157 posted on diagHandle).
int StoreDescRecord(DescriptorHandle* desc, void* diagHandle, int n, const void* rec, int capacityHint);

// Makes the descriptor hold exactly n records, appending fresh ones.
int ResizeDescRecords(DescriptorHandle* desc, void* diagHandle, int n);

// Frees the record array.
void FreeDescRecords(DescriptorHandle* desc);

// Sets a record's type with its defaults (only the head is touched).
void SetRecordType(DescRecordHead* record, int16_t type);

// The gate of every change to a descriptor record (SQLSetDescField in any
// field order, SQLSetDescRec, the binds, SQLCopyDesc):
// DeriveRecordType makes the driver's type code of a verbose or concise
// type and its subcode (HY021 message for a subcode of no type, 0 else);
// CheckRecordHead refuses a head whose type and date/time-interval code do
// not belong together, which no single call could make.
int DeriveRecordType(int type, int subcode, int16_t* code);
int CheckRecordHead(const DescriptorHandle* desc, const DescRecordHead& head);
// Sets the code a date/time or interval type names (records built by the
// driver from a server's description).
void DeriveRecordCode(DescRecordHead* head);
// An application's buffer length as a record holds it: 2^31 bytes or more
// is the largest length a record holds (no value moved is longer), never
// the low 32 bits.
int32_t RecordOctetLength(int64_t bytes);

// Initialises an implicit descriptor embedded in a statement.
void InitImplicitDescriptor(DescriptorHandle* desc, uint32_t type, ConnectionHandle* conn, StatementHandle* stmt);

// The descriptor case of SQLAllocHandle / SQLFreeHandle.
int AllocExplicitDescriptor(ConnectionHandle* conn, DescriptorHandle** out);
// which: bit 0 detaches from current ARDs, bit 1 from current APDs. Without
// a statement the descriptor also goes back to the connection for reuse.
int FreeExplicitDescriptor(DescriptorHandle* desc, StatementHandle* stmt, int which);
ConnectionHandle* DescriptorConnection(const DescriptorHandle* descriptor);

// Bodies of SQLSetDescRec and SQLCopyDesc.
int SetDescriptorRecord(SQLHDESC descriptor, SQLSMALLINT record, SQLSMALLINT type, SQLSMALLINT subtype,
                  SQLLEN length, SQLSMALLINT precision, SQLSMALLINT scale, SQLPOINTER data,
                  SQLLEN* stringLength, SQLLEN* indicator);
int CopyDescriptor(SQLHDESC source, SQLHDESC target);
// Frees the header and records of every explicit descriptor of a connection
// (used when the connection itself goes).
void FreeConnectionDescriptors(ConnectionHandle* conn);

int CheckDescriptorRecord(DescriptorHandle* desc, int record);
// The same checks on a record not stored yet.
int CheckNewAppRecord(const AppDescRecord& r);
int CheckNewParamRecord(const ConnectionHandle* conn, const ParamDescRecord& r);
int ValidateDescriptorRecords(void* diagHandle, DescriptorHandle* desc);

// True when desc is a live descriptor handle of one of the descriptor kinds.
bool IsDescriptorHandle(const void* handle);

// --- explicit descriptors ----------------------------------------------------
int AllocExplicitDescriptor(ConnectionHandle* connection, DescriptorHandle** out);

int FreeExplicitDescriptor(DescriptorHandle* descriptor, StatementHandle* statement, int which);

ConnectionHandle* DescriptorConnection(const DescriptorHandle* descriptor);

int SetDescriptorRecord(SQLHDESC, SQLSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLLEN, SQLSMALLINT, SQLSMALLINT,
                  SQLPOINTER, SQLLEN*, SQLLEN*);

int CopyDescriptor(SQLHDESC, SQLHDESC);
