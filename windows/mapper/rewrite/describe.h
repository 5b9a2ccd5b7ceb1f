// The statement's date/time column records, shared by the describing,
// execute and fetch exports.
#pragma once

#include "windows/mapper/mapper.h"

// Builds the statement's records for a new text (once per text, with
// ReportDateTimeType on): 0, the analyser's failure, or SQL_ERROR when out
// of memory.
SQLRETURN analyseResultColumns(HstmtTable* stmt, const ushort* text, long long length);

// Column n's record (from 1), resolved on first use; a static empty record
// for a column that has none.
const mapper::DateTimeColumnInfo& columnInfo(HstmtTable* stmt, long n);

// Resolves every record now: the lookups run their own queries on the
// connection, so this happens before the statement's own result exists.
void resolveAllColumns(HstmtTable* stmt);
