// Result columns of a statement as the describing entry points see them,
// including those of a prepared statement that has not run yet.
#pragma once

#include "driver/sqltext/sql_services.h"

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
inline constexpr int kColFieldByList = 1207;       // the current clause's BY column numbers
inline constexpr int kColFieldComputeOperand = 1208;
inline constexpr int kColFieldComputeOperator = 1209;
inline constexpr int kColFieldTdsMaxLength = 1210;
inline constexpr int kColFieldHidden = 1211;
inline constexpr int kColFieldKey = 1212;
inline constexpr int kColFieldBaseColumnName = 1213;

struct DescriptorHandle;
struct StatementHandle;



// One field of one result column of the statement the IRD belongs to, as
// SQLColAttributeW and the IRD's SQLGetDescFieldW answer it. A text field is
// copied into value (bufferLength bytes; *lengthOut the full byte length); a
// number is written in its field's width (2, 4 or 8 bytes, given back in
// *lengthOut). Describes a prepared statement first when it has not run.
// Messages go to diag. Returns an ODBC result; SQL_NO_DATA with nothing
// posted when the statement has no such column.
int GetColumnAttribute(DescriptorHandle* ird, void* diag, int column, int field,
                       SQLPOINTER value, SQLINTEGER bufferLength, SQLINTEGER* lengthOut,
                       int functionCode);

// The main fields of one result column, for SQLDescribeColW
// (kFunctionDescribeCol) and SQLGetDescRecW (kFunctionGetDescRec). type is
// the internal code (date/time as 9..11). Results as GetColumnAttribute.
int DescribeColumnRecord(DescriptorHandle* ird, void* diag, int column, SQLWCHAR* name,
                         SQLSMALLINT bufferLength, SQLSMALLINT* nameLength, SQLSMALLINT* type,
                         int64_t* size, SQLSMALLINT* precision, SQLSMALLINT* scale,
                         SQLSMALLINT* nullable, int functionCode);
