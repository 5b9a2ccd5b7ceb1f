// Describing the parameter markers of a prepared statement. The server does
// not describe markers itself: for a procedure call the driver asks the
// catalog (sp_sproc_columns); for INSERT, UPDATE, SELECT and DELETE it finds
// the column each marker is assigned to or compared with and has the server
// describe those columns without running anything.
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <cstdint>
#include <string>
#include <vector>
#include "driver/messages/message_numbers.h"
#include <sqlext.h>

struct ConnectionHandle;
struct DescriptorHandle;
struct StatementHandle;

// What the statement text says about its markers.
struct ParamColumnPlan {
  char kind = 0;                        // 'i' INSERT, 'u' UPDATE, 's' SELECT, 'd' DELETE, 'e' EXEC
  std::u16string tableText;             // the table name, or a SELECT's whole FROM clause
  std::vector<std::u16string> columns;  // per marker: the column expression ("*": see below)
  std::vector<bool> like;               // per marker: compared with LIKE
  std::vector<int> valueIndex;          // INSERT without a column list: per marker, its VALUES item
  bool allColumns = false;              // INSERT without a column list
  // Procedure call.
  std::vector<std::u16string> procedureParts;  // 1 to 4 parts, unquoted; empty part: absent
  std::vector<bool> argumentHasMarker;         // per argument of the call text
  bool returnValue = false;                    // "?=" before the procedure name
};

// Works out the plan for text (length units). 0, or a message number.
int PlanParamDescription(const SQLWCHAR* text, int32_t length, ParamColumnPlan* plan);

// Bodies of SQLNumParams and SQLDescribeParam.
int CountParameters(SQLHSTMT statement, SQLSMALLINT* count);
int DescribeParameter(SQLHSTMT statement, SQLUSMALLINT parameter, SQLSMALLINT* type, SQLULEN* size,
                     SQLSMALLINT* decimalDigits, SQLSMALLINT* nullable);

// Fills the statement's IPD from the server's description of its markers.
// 0, or -1 with a diagnostic posted on the statement.
int PopulateParamDescriptor(StatementHandle* statement);
// The IPD record answer of SQLDescribeParam (function code 38) and
// SQLGetDescRecW (52); describes the markers first when that is due. An
// ODBC return code; diagnostics go to diagHandle.
int DescribeParamRecord(DescriptorHandle* ipd, void* diagHandle, int parameter, SQLWCHAR* name,
                        SQLSMALLINT bufferLength, SQLSMALLINT* nameLength, SQLSMALLINT* type,
                        SQLLEN* size, SQLSMALLINT* precision, SQLSMALLINT* scale,
                        SQLSMALLINT* nullable, int functionCode);

int CountParameters(SQLHSTMT, SQLSMALLINT*);

int DescribeParameter(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT*, SQLULEN*, SQLSMALLINT*, SQLSMALLINT*);
