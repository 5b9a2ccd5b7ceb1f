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

#include "driver/stmt/descriptors.h"
#include "driver/messages/message_numbers.h"
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct DescriptorHandle;
struct AppDescRecord;
struct ParamDescRecord;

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

// Units of trailing blanks of text of count units, each unitBytes wide
// (1, or 2 for UTF-16).
int64_t TrailingBlanks(const uint8_t* text, int64_t count, int unitBytes);

// Characters of code-page text in UTF-16 units, as a column counts them
// (-1 when the text does not convert).
int64_t CountUtf16Units(UConverter* converter, const uint8_t* text, int64_t bytes);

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

// --- bound parameter values --------------------------------------------------
// Bytes every caller of CheckInputParameter supplies as work buffer (the
// statement's narrow work buffer has this size).
inline constexpr int32_t kInputWorkBufferBytes = 624;

// Flag bit CheckInputParameter sets when the value is DEFAULT.
inline constexpr uint32_t kInputIsDefault = 0x02;


// A set of a parameter array whose value was refused failed, and the sets
// after it are not executed: its status says so.
void MarkParameterSetFailed(StatementHandle* statement, int32_t set);

// Address of element index (1-based) of record's bound data, honouring the
// bind offset and row- or column-wise binding; null without a data
// pointer. The out arguments (each may be null) get the addresses of the
// length and indicator elements and the effective length: the length or
// indicator as given, fixed sizes for fixed-size C types, and the measured
// length of NUL-terminated text (the scan stops at the record's octet
// length when one is set).
void* LocateBoundBuffer(DescriptorHandle* descriptor, int record, int16_t sqlType, int64_t index,
                        SQLLEN** lengthElement, SQLLEN** indicatorElement, int64_t* effectiveLength,
                        int ignore);

// Checks one input value and, where the request carries another form,
// converts it into workBuffer (kInputWorkBufferBytes bytes). On return
// *data, *length and *cType describe what to send: the application's bytes
// (text may have lost trailing blanks), the converted value (cType is then
// the conversion code of that form), or NULL (*length -1). kind is the
// parameter type (SQL_PARAM_INPUT, _INPUT_OUTPUT, _OUTPUT). Returns 0 or a
// driver message number; 20410, 20413 and 20461 leave a usable value.
int CheckInputParameter(StatementHandle* statement, AppDescRecord* application,
                        ParamDescRecord* implementation, void** data, int64_t* length,
                        int16_t* cType, int16_t sqlType, int kind, uint32_t* flags,
                        void* workBuffer);
