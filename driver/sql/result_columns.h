// Result columns of a statement as the describing entry points see them,
// including those of a prepared statement that has not run yet.
#pragma once

#include "driver/sql/sql_services.h"

#include <sql.h>
#include <sqlucode.h>

struct DescriptorHandle;
struct StatementHandle;

// Answers for the IRD in SQLGetDescFieldW and SQLGetDescRecW belong to the
// column-describing code, not built yet. Until it is, the descriptor code
// answers from the records the IRD already holds (kColumnDescribingBuilt is
// false) and these two stubs post "not implemented".
inline constexpr bool kColumnDescribingBuilt = false;
int GetColumnAttribute(DescriptorHandle* ird, void* diagHandle, int column, int field,
                       SQLPOINTER value, SQLINTEGER bufferLength, SQLINTEGER* stringLength);
int DescribeColumnRecord(DescriptorHandle* ird, void* diagHandle, int column, SQLWCHAR* name,
                         SQLSMALLINT bufferLength, SQLSMALLINT* nameLength, SQLSMALLINT* type,
                         SQLLEN* size, SQLSMALLINT* precision, SQLSMALLINT* scale,
                         SQLSMALLINT* nullable, int functionCode);
