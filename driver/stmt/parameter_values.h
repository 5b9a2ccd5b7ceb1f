// Application values on their way to and from the wire: where a bound
// value of one row or parameter set lives, the check and conversion of an
// input parameter value, the text conversion between the application's and
// the server's forms, and small helpers (server type names, generated
// procedure names, buffer front ends of the code-page conversions).
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <unicode/ucnv.h>

#include <cstdint>

#include "driver/tds/tds_services.h"
#include "driver/stmt/descriptors.h"
#include "driver/messages/message_numbers.h"

struct ConnectionHandle;
struct StatementHandle;

// Converts text between the application's form and the server's form.
// direction 0: application to server (source type cType, target sqlType);
// 1: server to application. *length: source bytes in; bytes produced, or
// the full length when cut, out. capacity counts the terminator. target may
// be null (measure) or the source itself. Returns 0, 1 (cut or measured) or
// -1 (posted on the statement). flag: a wide application source in UTF-8
// mode is read as UTF-8.
int ConvertServerText(ConnectionHandle* connection, StatementHandle* statement, const void* source,
                      void* target, int64_t* length, int64_t capacity, int16_t sqlType, int16_t cType,
                      int direction, int flag);

// Code-page text to UTF-16 in a caller's buffer (targetBytes 0: measure).
// sourceBytes -1: NUL-terminated. Returns the units produced or -1.
int64_t MultiByteToWideBuffer(ConnectionHandle* connection, UConverter* converter, const char* source,
                              int64_t sourceBytes, SQLWCHAR* target, int64_t targetBytes);
// UTF-16 (sourceUnits -1: NUL-terminated) to code-page text in a caller's
// buffer (targetBytes 0: measure). Returns the bytes produced or -1.
int64_t WideToMultiByteBuffer(ConnectionHandle* connection, StatementHandle* statement,
                              UConverter* converter, const SQLWCHAR* source, int64_t sourceUnits,
                              char* target, int64_t targetBytes, int flag);

void FillWideChars(SQLWCHAR* target, SQLWCHAR unit, int64_t count);

// True when the count bytes (or UTF-16 units) are all below 0x80.
bool IsAsciiText(const uint8_t* bytes, int64_t count);
bool IsAsciiText(const SQLWCHAR* units, int64_t count);

// String id of the server type name of a TDS type (0 when it has none).
int GetTypeNameId(const ConnectionHandle* connection, uint8_t tdsType, uint16_t userType, int32_t length);

// Longest generated procedure name, in units without the terminator.
inline constexpr int kGeneratedProcNameUnits = 30;
// Name of a procedure generated for a prepared statement: "odbc#", the
// start of the login id and a process-wide counter in hexadecimal; "#" in
// front (a temporary procedure) on servers of 6.0 and later. Login
// characters other than letters, digits and "_" are written as hex digits so
// that the name never needs quoting. output holds kGeneratedProcNameUnits+1.
void GenerateProcName(ConnectionHandle* connection, SQLWCHAR* output, int32_t* outLength);
