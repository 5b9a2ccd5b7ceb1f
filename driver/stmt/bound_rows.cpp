// The bound columns of a fetched row: the kept plan of the bound buffers,
// the planned reads of each row's values into them, and their clearing.
#include "driver/stmt/column_direct_reads.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>
#include <unordered_map>
#include <vector>

#include "driver/stmt/parameter_values.h"
#include "driver/convert/c_type_width.h"
#include "driver/stmt/server_cursors.h"
#include "driver/stmt/statement_execution.h"
#include "driver/tds/reply_tokens.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/convert/connection_conversion.h"
#include "driver/convert/conversion_engine.h"
#include "driver/convert/convert_datetime.h"
#include "driver/convert/decimal128.h"
#include "driver/stmt/descriptors.h"
#include "driver/core/codepage_convert.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/token_loop.h"
#include "driver/messages/message_numbers.h"
#include "driver/stmt/async_state.h"

using namespace column_read;

namespace {

// The bound columns of the row descriptor, their buffers at element 0 and
// the read each value may take.
void PlanBoundRow(StatementHandle* stmt, const CurrentRow& row, int columnLimit, BoundRowPlan& plan) {
  const DescriptorHandle* ard = stmt->currentArd != nullptr ? stmt->currentArd : &stmt->ard;
  const int count = std::min<int>(DescRecordCount(ard), std::min<int>(columnLimit, int(row.columns.size())));
  const int64_t offset = ard->bindOffsetPtr != nullptr ? *ard->bindOffsetPtr : 0;
  const ConnectionHandle* conn = stmt->connection;
  const bool directReads = gDirectReads.load(std::memory_order_relaxed) && ConversionTraceLevel() == 0;
  plan.ard = ard;
  plan.recordStamp = ard->recordStamp;
  plan.columnStamp = row.columns.stamp();
  plan.bindType = ard->bindType;
  plan.bindOffsetPtr = ard->bindOffsetPtr;
  plan.offset = offset;
  plan.columnLimit = columnLimit;
  plan.padVarbinary = conn->padVarbinary;
  plan.applicationWideCharMode = conn->applicationWideCharMode;
  plan.fetchTimeWithFractionAsTime = conn->fetchTimeWithFractionAsTime;
  plan.applicationIsAnsi = conn->applicationIsAnsi;
  plan.catalogProcedure = stmt->kindFlags & kKindCatalogProcedure;
  plan.directReads = directReads;
  plan.wideMode = conn->applicationWideCharMode == 1 ? 1 : 2;
  plan.reach = count;
  plan.count = 0;
  plan.more.clear();
  if (count > int(std::size(plan.few))) plan.more.resize(size_t(count));
  plan.columns = count > int(std::size(plan.few)) ? plan.more.data() : plan.few;
  for (int col = 1; col <= count; ++col) {
    const AppDescRecord* rec = AppRecordAt(ard, col);
    if (rec == nullptr || (rec->dataPtr == nullptr && rec->indicatorPtr == nullptr &&
                           rec->octetLengthPtr == nullptr))
      continue;
    const ColumnInfo& c = row.columns[size_t(col - 1)];
    int16_t type = rec->head.type;
    if (type == SQL_C_DEFAULT) type = ColumnDefaultCType(conn, c);
    BoundColumnPlan& p = plan.columns[plan.count++];
    p.column = col - 1;
    p.record = &rec->head;
    // Arrays of fixed-size types step by the type's size: the buffer length
    // the application gave is ignored for them.
    p.dataStride = ard->bindType == SQL_BIND_BY_COLUMN ? CTypeWidth(type, rec->head.octetLength)
                                                       : int64_t(ard->bindType);
    p.lengthStride = ard->bindType == SQL_BIND_BY_COLUMN ? int64_t(sizeof(SQLLEN)) : int64_t(ard->bindType);
    p.data = BoundOffset(static_cast<char*>(rec->dataPtr), offset);
    p.length = BoundOffset(rec->octetLengthPtr, offset);
    p.indicator = BoundOffset(rec->indicatorPtr, offset);
    p.bufferLength = rec->head.octetLength;
    p.cType = SQLSMALLINT(ToConciseType(rec->head.type));
    p.internalType = ToInternalType(type);
    // Values that may be padded go the general way, which pads them.
    const bool mayPad = SentUnpadded(c) || PadsVarbinary(stmt, c);
    p.read = !directReads || mayPad ? uint8_t(kReadGeneral) : ChooseBoundRead(conn, c, p, plan.wideMode);
  }
  plan.serverConverter = conn->serverConverter;
  plan.clientConverter = conn->clientConverter;
  plan.ready = true;
}

// Whether plan was worked out from what the statement and row hold now.
bool PlanCurrent(const StatementHandle* stmt, const CurrentRow& row, int columnLimit, const BoundRowPlan& plan) {
  const DescriptorHandle* ard = stmt->currentArd != nullptr ? stmt->currentArd : &stmt->ard;
  const ConnectionHandle* conn = stmt->connection;
  return plan.ready && plan.ard == ard && plan.recordStamp == ard->recordStamp &&
         plan.columnStamp == row.columns.stamp() && plan.bindType == ard->bindType &&
         plan.bindOffsetPtr == ard->bindOffsetPtr &&
         plan.offset == (ard->bindOffsetPtr != nullptr ? *ard->bindOffsetPtr : 0) &&
         plan.columnLimit == columnLimit && plan.padVarbinary == conn->padVarbinary &&
         plan.applicationWideCharMode == conn->applicationWideCharMode &&
         plan.fetchTimeWithFractionAsTime == conn->fetchTimeWithFractionAsTime &&
         plan.applicationIsAnsi == conn->applicationIsAnsi &&
         plan.catalogProcedure == (stmt->kindFlags & kKindCatalogProcedure) &&
         plan.directReads == (gDirectReads.load(std::memory_order_relaxed) && ConversionTraceLevel() == 0) &&
         plan.serverConverter == conn->serverConverter && plan.clientConverter == conn->clientConverter;
}

// A bound column whose long value is still on the wire: the part that fits
// its buffer is read into it and the rest passed over on the wire, so that
// no more of the value than the buffer takes is ever held (the length and
// the truncation are reported as SQLGetData reports them). kNoPiece when
// the target takes the value whole (nothing read then).
int StreamBoundValue(StatementHandle* stmt, CurrentRow& row, const BoundColumnPlan& p, uint32_t i) {
  if (p.data == nullptr || p.bufferLength <= 0) return kNoPiece;
  SQLLEN* length = BoundOffset(p.length, p.lengthStride * int64_t(i));
  SQLLEN* indicator = BoundOffset(p.indicator, p.lengthStride * int64_t(i));
  const int rc = ReadFromWire(stmt, row, p.column, p.cType, p.data + p.dataStride * int64_t(i), p.bufferLength,
                              length, indicator, int32_t(i + 1), true);
  if (rc == kNoPiece) return kNoPiece;
  // A failed read has given the row up; otherwise the wire moves past the
  // rest of the value, which no later call can read again.
  if (row.open == p.column && AdvanceRowTo(stmt, row, p.column + 1) != 0) return SQL_ERROR;
  if (row.present) row.done[size_t(p.column)] = kColumnPassed;
  return rc;
}

// FillBoundRow for a row that stops at a long value still on the wire.
// Unbound long values before a bound column are read whole, as before it;
// bound ones are streamed into their buffers.
[[gnu::cold, gnu::noinline]] int FillRowWithOpenValues(StatementHandle* stmt, CurrentRow& row, uint32_t i,
                                                       BoundRowPlan& plan) {
  int rc = SQL_SUCCESS;
  for (int k = 0; k < plan.count; ++k) {
    const BoundColumnPlan& p = plan.columns[k];
    while (row.open >= 0 && row.open < p.column)
      if (ReadOpenValueWhole(stmt, row) != 0) return SQL_ERROR;
    int r = kNoPiece;
    if (row.open == p.column) {
      r = StreamBoundValue(stmt, row, p, i);
      if (!row.present) return SQL_ERROR;
      if (r == kNoPiece && ReadOpenValueWhole(stmt, row) != 0) return SQL_ERROR;
    }
    if (r == kNoPiece) {
      if (ReadPlannedValue(row, p, i) >= 0) continue;
      r = ReadBoundValue(stmt, row, plan, p, i);
      row.done[size_t(p.column)] = 0;
      row.taken[size_t(p.column)] = 0;
    }
    rc = CombineReturnCodes(rc, r);
  }
  return rc;
}

}  // namespace

int FillBoundRow(StatementHandle* stmt, CurrentRow& row, uint32_t i, int columnLimit, BoundRowPlan& plan) {
  if (!PlanCurrent(stmt, row, columnLimit, plan)) [[unlikely]]
    PlanBoundRow(stmt, row, columnLimit, plan);
  // A long value still on the wire among the bound columns.
  if (row.open >= 0 && row.open < plan.reach) [[unlikely]]
    return FillRowWithOpenValues(stmt, row, i, plan);
  int rc = SQL_SUCCESS;
  for (int k = 0; k < plan.count; ++k) {
    const BoundColumnPlan& p = plan.columns[k];
    if (ReadPlannedValue(row, p, i) >= 0) [[likely]]
      continue;
    const int r = ReadBoundValue(stmt, row, plan, p, i);
    if (r != SQL_SUCCESS) [[unlikely]]
      rc = (rc == SQL_ERROR || r == SQL_ERROR)                         ? SQL_ERROR
           : (rc == SQL_SUCCESS_WITH_INFO || r == SQL_SUCCESS_WITH_INFO) ? SQL_SUCCESS_WITH_INFO
                                                                         : SQL_SUCCESS;
    // A value read for the binding is read again from its start by SQLGetData.
    row.done[size_t(p.column)] = 0;
    row.taken[size_t(p.column)] = 0;
  }
  return rc;
}

int FillBoundRow(StatementHandle* stmt, CurrentRow& row, uint32_t i, int columnLimit) {
  if (BoundRowPlan* kept = StatementBoundRowPlan(stmt)) [[likely]]
    return FillBoundRow(stmt, row, i, columnLimit, *kept);
  BoundRowPlan local;  // out of memory for the kept one: a plan for this row alone
  return FillBoundRow(stmt, row, i, columnLimit, local);
}

BoundRowPlan* StatementBoundRowPlan(StatementHandle* stmt) {
  if (stmt->boundRowPlan == nullptr) {
    stmt->boundRowPlan = new (std::nothrow) BoundRowPlan();
    stmt->freeBoundRowPlan = [](void* plan) { delete static_cast<BoundRowPlan*>(plan); };
  }
  return static_cast<BoundRowPlan*>(stmt->boundRowPlan);
}

void ClearBoundRow(StatementHandle* stmt, uint32_t i, int columnLimit) {
  const DescriptorHandle* ard = stmt->currentArd != nullptr ? stmt->currentArd : &stmt->ard;
  const int count = std::min<int>(DescRecordCount(ard), columnLimit);
  const int64_t offset = ard->bindOffsetPtr != nullptr ? *ard->bindOffsetPtr : 0;
  for (int col = 1; col <= count; ++col) {
    const AppDescRecord* rec = AppRecordAt(ard, col);
    if (rec == nullptr) continue;
    const int64_t size = CTypeWidth(rec->head.type, rec->head.octetLength);
    const int64_t dataStride = ard->bindType == SQL_BIND_BY_COLUMN ? size : int64_t(ard->bindType);
    const int64_t lengthStride = ard->bindType == SQL_BIND_BY_COLUMN ? int64_t(sizeof(SQLLEN))
                                                                      : int64_t(ard->bindType);
    if (rec->dataPtr != nullptr && size > 0)
      std::memset(BoundOffset(static_cast<char*>(rec->dataPtr), offset + dataStride * i), 0, size_t(size));
    if (rec->octetLengthPtr != nullptr) *BoundOffset(rec->octetLengthPtr, offset + lengthStride * i) = SQL_NULL_DATA;
    if (rec->indicatorPtr != nullptr) *BoundOffset(rec->indicatorPtr, offset + lengthStride * i) = SQL_NULL_DATA;
  }
}
