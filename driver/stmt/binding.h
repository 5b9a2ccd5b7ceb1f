// Column and parameter binding: SQLBindCol, SQLBindParameter, the record
// writers they share with SQLSetDescRec, and the parameter definition limits.
#pragma once


#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <sqlucode.h>
#include <string>
#include <vector>

struct ConnectionHandle;
struct DescriptorHandle;

// Highest column number SQLBindCol accepts.
inline constexpr int kMaxBindColumn = 4096;

// Whether a parameter value of cType may be sent as sqlType.
bool IsPermittedParamPair(int cType, int sqlType);

// Checks a parameter's column size and decimal digits for the connected
// server. For ODBC 2 applications out-of-range values are corrected in place
// where the rules allow it. Returns 0 or a driver message number.
int CheckParamDefinition(const ConnectionHandle* conn, int sqlType, int64_t* columnSize,
                         int64_t* decimalDigits);

// Binds (or, with a null data pointer and no bind flags, unbinds) one record
// of an application descriptor. 0 or -1 (message posted on diagHandle with
// the record number).
int BindAppRecord(DescriptorHandle* desc, void* diagHandle, int record, int cType, void* data,
                  SQLLEN bufferLength, int precision, int scale, SQLLEN* octetLengthPtr,
                  SQLLEN* indicatorPtr, uint16_t bindFlags);

// Defines (or, without a define marker and bind flags, undefines) one IPD
// record. 0, 1 or -1.
int DefineParamRecord(DescriptorHandle* ipd, void* diagHandle, int parameter, int ioType,
                      int sqlType, bool defineMarker, SQLLEN octetLength, SQLULEN columnSize,
                      int decimalDigits, uint16_t bindFlags);

// Bodies of SQLBindCol and SQLBindParameter.
int BindColumn(SQLHSTMT statement, SQLUSMALLINT column, SQLSMALLINT targetType, SQLPOINTER target,
               SQLLEN bufferLength, SQLLEN* indicator);
int BindParameter(SQLHSTMT statement, SQLUSMALLINT parameter, SQLSMALLINT ioType,
                     SQLSMALLINT valueType, SQLSMALLINT parameterType, SQLULEN columnSize,
                     SQLSMALLINT decimalDigits, SQLPOINTER value, SQLLEN bufferLength,
                     SQLLEN* indicator);

int BindColumn(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*);

int BindParameter(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLULEN,
                     SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*);

// --- binding -----------------------------------------------------------------
// Default C type of a SQL type (internal code), for SQL_C_DEFAULT values.
int DefaultCTypeForSqlType(int sqlType);
