// Result columns of a statement as the describing entry points see them,
// including those of a prepared statement that has not run yet.
#pragma once

#include "driver/sql/sql_services.h"

#include <sql.h>
#include <sqlucode.h>

// The driver's own column attribute fields (SQLColAttribute).
inline constexpr int kColFieldTdsType = 1200;
inline constexpr int kColFieldUserType = 1201;
inline constexpr int kColFieldOrderCount = 1202;     // number of ORDER BY columns
inline constexpr int kColFieldOrderPosition = 1203;  // the column's place in the ORDER BY
inline constexpr int kColFieldVariableLength = 1204;
inline constexpr int kColFieldComputeCount = 1205;   // COMPUTE clauses of the result
inline constexpr int kColFieldComputeId = 1206;      // the clause of the current rows
inline constexpr int kColFieldComputeOperand = 1208;
inline constexpr int kColFieldComputeOperator = 1209;
inline constexpr int kColFieldTdsMaxLength = 1210;
inline constexpr int kColFieldHidden = 1211;
inline constexpr int kColFieldKey = 1212;
inline constexpr int kColFieldBaseColumnName = 1213;

struct DescriptorHandle;
struct StatementHandle;

