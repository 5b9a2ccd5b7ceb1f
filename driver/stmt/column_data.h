// Column data of the current row handed to the application: SQLGetData,
// piece by piece for text and binary targets, and the same conversion for
// bound columns at fetch time.
#pragma once


#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <sqlucode.h>
#include <string>
#include <vector>

struct ConnectionHandle;
struct ColumnInfo;
struct DescRecordHead;

struct StatementHandle;
struct CurrentRow;

// The common value/target pairs (same-size numbers, datetimes, binary and
// 7-bit text) skip the general conversion; off, every value takes it.
// On by default; the tests compare the two.
void SetDirectColumnReads(bool on);

// Whether a column of this TDS type may be read into this C type (internal
// code; dates 9..11, intervals 13..25): 0, kMsgConvNotSupported when the
// pair cannot convert, kMsgNotSupportedByServer for a C type outside the
// table.
uint16_t CheckTypeConversion(uint8_t tdsType, int cType);

// Body of SQLGetData.
int ReadColumn(SQLHSTMT statement, SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target,
               SQLLEN bufferLength, SQLLEN* lengthOrIndicator);

// --- entry-point bodies ------------------------------------------------------
int ReadColumn(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*);

// --- column reads ------------------------------------------------------------
// Converts column (0-based) of row into the application's buffer. With
// piecewise set, text and binary targets continue where the previous call on
// this column stopped, and a column already read to its end gives
// SQL_NO_DATA. Returns an ODBC return code; diagnostics go on the statement
// (row and column numbers given).
// ardRecord, when given, holds the precision and scale a NUMERIC or
// interval target is read with (else 38, 0 and 2, 6).
int ReadColumnValue(StatementHandle* statement, CurrentRow& row, int column, SQLSMALLINT cType,
                    SQLPOINTER target, SQLLEN bufferLength, SQLLEN* lengthPtr, SQLLEN* indicatorPtr,
                    bool piecewise, int32_t rowNumber, const DescRecordHead* ardRecord = nullptr);

// The C type SQL_C_DEFAULT stands for on this column.
int16_t ColumnDefaultCType(const ConnectionHandle* connection, const ColumnInfo& column);

// Copies the values of row into the columns bound in the statement's row
// descriptor, as element index (0-based) of the bound arrays; columns past
// columnLimit are left alone. An ODBC return code (diagnostics posted with
// row index + 1). The statement's kept plan of the bound buffers serves
// every row while it stays current.
int FillBoundRow(StatementHandle* statement, CurrentRow& row, uint32_t index, int columnLimit);

// One bound column as every row of a fetch call reads it.
struct BoundColumnPlan {
  int column;                    // 0-based
  const DescRecordHead* record;  // the row-descriptor record
  char* data;                    // element 0, bind offset applied (null: none)
  SQLLEN* length;
  SQLLEN* indicator;
  int64_t dataStride;
  int64_t lengthStride;
  SQLLEN bufferLength;
  SQLSMALLINT cType;          // as the record holds it (concise)
  SQLSMALLINT internalType;   // SQL_C_DEFAULT resolved, internal code
  uint8_t read;               // how a value is read (chosen by the column reader)
};

// The bound columns as the rows of fetch calls read them, worked out on a
// call's first row and kept across calls while everything it was worked out
// from stays as it was (checked on each call: the row descriptor, its
// record stamp, bind type and bind offset, the row's column stamp, the
// connection's wide mode, padding, default C types and code pages).
struct BoundRowPlan {
  bool ready = false;
  int reach = 0;  // columns the row descriptor binds up to: read whole
  int count = 0;  // entries of columns
  int wideMode = 2;
  BoundColumnPlan* columns = nullptr;
  BoundColumnPlan few[16];
  std::vector<BoundColumnPlan> more;  // when there are more bound columns than few holds
  // What the plan was worked out from.
  const void* ard = nullptr;
  uint64_t recordStamp = 0;
  uint64_t columnStamp = 0;
  uint64_t bindType = 0;
  const SQLLEN* bindOffsetPtr = nullptr;
  int64_t offset = 0;
  int columnLimit = 0;
  int32_t padVarbinary = 0;
  int32_t applicationWideCharMode = 0;
  int32_t fetchTimeWithFractionAsTime = 0;  // these two choose SQL_C_DEFAULT's type
  int32_t applicationIsAnsi = 0;
  uint32_t catalogProcedure = 0;
  bool directReads = false;
  // The code-page converters the text reads were chosen for.
  const void* serverConverter = nullptr;
  const void* clientConverter = nullptr;
};

// FillBoundRow for the rows of fetch calls: plan is worked out again
// when it is not ready or no longer current.
int FillBoundRow(StatementHandle* statement, CurrentRow& row, uint32_t index, int columnLimit,
                 BoundRowPlan& plan);

// The statement's kept plan (made on first use; null when out of memory).
BoundRowPlan* StatementBoundRowPlan(StatementHandle* statement);

// Element index of the bound columns holds no row: data zeroed, lengths
// and indicators SQL_NULL_DATA, so nothing of an earlier rowset is left.
void ClearBoundRow(StatementHandle* statement, uint32_t index, int columnLimit);
