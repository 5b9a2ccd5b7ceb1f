// Result columns, table names and COMPUTE clauses on a statement.
#include "driver/stmt/statement_results.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "driver/stmt/descriptors.h"
#include "driver/core/growable_buffers.h"
#include "driver/stmt/statement.h"

// Keeps a statement's column records, table names and COMPUTE list. Columns and names go into
// element arrays numbered from 1, and the pointer each SetElement call returns replaces the
// previous one. Both store functions return 0, or -1 on failure, freeing an array left half
// filled. The COMPUTE list is created on first request, and its count and current id reach the
// statement's own fields only when they are synced.
int StoreResultColumns(StatementHandle* stmt, const std::vector<ColumnInfo>& columns) {
  // The statement holds its column counts in 16 bits, so 65,536 columns are refused before
  // anything changes.
  if (columns.size() > 0xFFFF) return -1;
  ElementArray*& records = stmt->ird.records;
  if (records != nullptr && records->elementSize != sizeof(ColumnInfo))
    FreeElementArray(stmt, &records);
  if (records == nullptr) {
    const uint16_t capacity = static_cast<uint16_t>(std::max<size_t>(columns.size(), 1));
    records = NewElementArray(stmt, capacity, 5, sizeof(ColumnInfo));
    if (records == nullptr) return -1;
  } else {
    // The columns' records are written whole below: only those behind them
    // are cleared.
    const size_t kept = std::min<size_t>(columns.size(), records->capacity);
    // With capacity 8 and 3 columns, slots 3 to 7 are zeroed; with 10 columns, none are.
    std::memset(records->elements + kept * records->elementSize, 0,
                (static_cast<size_t>(records->capacity) - kept) * records->elementSize);
    records->count = 0;
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    ElementArray* grown = SetElement(stmt, records, static_cast<int>(i + 1), &columns[i]);
    if (grown == nullptr) {
      FreeElementArray(stmt, &records);
      // The records are gone, so the counts must not promise any.
      stmt->rowColumns = stmt->describedColumns = 0;
      return -1;
    }
    records = grown;
  }
  stmt->rowColumns = static_cast<uint16_t>(columns.size());
  stmt->describedColumns = static_cast<uint16_t>(columns.size());
  stmt->ird.stateFlags |= kDescConsistent;
  return 0;
}

int StoreTableNames(StatementHandle* stmt, const TableNameList& tables) {
  FreeElementArray(stmt, &stmt->tableNames);
  if (tables.empty()) return 0;
  ElementArray* names = NewElementArray(stmt, 2, 5, kTableNameEntryBytes);
  if (names == nullptr) return -1;
  SQLWCHAR entry[kTableNameEntryBytes / sizeof(SQLWCHAR)];
  // One unit stays back for the terminating zero; longer names are cut.
  const size_t maxUnits = sizeof entry / sizeof entry[0] - 1;
  for (size_t i = 0; i < tables.size(); ++i) {
    std::memset(entry, 0, sizeof entry);
    const size_t n = std::min(tables[i].size(), maxUnits);
    for (size_t u = 0; u < n; ++u) entry[u] = tables[i][u];
    ElementArray* grown = SetElement(stmt, names, static_cast<int>(i + 1), entry);
    if (grown == nullptr) {
      FreeElementArray(stmt, &names);
      return -1;
    }
    names = grown;
  }
  // Attached only once complete, so a failure leaves the statement without names.
  stmt->tableNames = names;
  return 0;
}

ComputeList* StatementComputeList(StatementHandle* stmt) {
  // Null when memory runs out, so callers must check.
  if (stmt->computeList == nullptr) stmt->computeList = new (std::nothrow) ComputeList();
  return static_cast<ComputeList*>(stmt->computeList);
}

void SyncComputeCount(StatementHandle* stmt) {
  ComputeList* list = static_cast<ComputeList*>(stmt->computeList);
  // Capped, since a plain cast would turn 65,536 into 0.
  stmt->computeCount = list ? static_cast<uint16_t>(std::min<size_t>(list->Count(), 0xFFFF)) : 0;
  stmt->currentComputeId = list ? static_cast<uint16_t>(list->currentComputeId) : 0;
}

void FreeComputeList(StatementHandle* stmt) {
  delete static_cast<ComputeList*>(stmt->computeList);
  stmt->computeList = nullptr;
  stmt->computeCount = 0;
  stmt->currentComputeId = 0;
}
