// Result columns of a statement as the describing entry points see them,
// including those of a prepared statement that has not run yet.
#pragma once


#include <sql.h>
#include <sqlucode.h>
#include <sqlext.h>
#include <cstdint>
#include <string>
#include <vector>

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

int ColumnAttribute(SQLHSTMT, SQLUSMALLINT, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT,
                         SQLSMALLINT*, SQLLEN*);

int DescribeResultColumn(SQLHSTMT, SQLUSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*, SQLSMALLINT*,
                        SQLULEN*, SQLSMALLINT*, SQLSMALLINT*);

// --- result columns ----------------------------------------------------------
// A prepared statement that has not run and whose columns are not described
// yet gets them now: its describe-only text runs on the connection's
// internal statement and the columns of the reply become the statement's.
// 0 (also when there is nothing to do), or -1 with diagnostics posted.
int DescribePreparedColumns(StatementHandle* statement);

// Codes of the describing callers, kept for resuming an asynchronous call.
inline constexpr int kFunctionColAttribute = 13;

inline constexpr int kFunctionDescribeCol = 14;

inline constexpr int kFunctionNumResultCols = 47;

inline constexpr int kFunctionGetDescRec = 52;

inline constexpr int kFunctionGetDescField = 53;

// DescribePreparedColumns for the describing caller functionCode (above).
// An asynchronous call under way on the statement is resumed first: the
// describe this caller started goes on, another function's call gives
// HY010. On an asynchronous statement, the callers SQLColAttributeW,
// SQLDescribeColW and SQLNumResultCols run the describe text
// asynchronously. 0, SQL_STILL_EXECUTING or -1 (diagnostics posted).
int DescribeResultColumns(StatementHandle* statement, int functionCode);

// A statement whose asynchronous describe is under way gives it up (it is
// closed or freed): the internal statement's reply is thrown away and the
// session's describe-only option switched off again. Nothing otherwise.
void AbandonDescribe(StatementHandle* statement);

// Number of result columns the describing entry points answer.
int ResultColumnCount(StatementHandle* statement);
