// What the reply decoders leave on a statement: the result columns as its
// implementation row descriptor, the table names of its long columns, and
// its list of COMPUTE clauses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/tds/column_info.h"
#include "driver/tds/column_metadata.h"
#include "driver/tds/compute_rows.h"

struct StatementHandle;

// Table names are kept in 776-byte entries: a NUL-terminated UTF-16 name of
// at most 387 units.
inline constexpr uint16_t kTableNameEntryBytes = 776;

// Replaces the statement's result columns (its IRD records) and sets its
// column counters; the IRD counts as described. 0, or -1 when memory runs
// out (noted on the statement; the columns are then gone).
int StoreResultColumns(StatementHandle* stmt, const std::vector<ColumnInfo>& columns);

// Replaces the statement's table-name list. 0 or -1.
int StoreTableNames(StatementHandle* stmt, const TableNameList& tables);

// Releases the statement's COMPUTE clauses.
void FreeComputeList(StatementHandle* stmt);

// The statement's COMPUTE clauses, made on first use (null when memory runs
// out). After a decoder appended a clause, SyncComputeCount keeps the
// statement's COMPUTE count and the list together.
ComputeList* StatementComputeList(StatementHandle* stmt);
void SyncComputeCount(StatementHandle* stmt);
