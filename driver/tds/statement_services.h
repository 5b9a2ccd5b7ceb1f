// Services the statement life and the descriptor code call in units that
// read replies, run cursors and send requests. They are declared weak: a
// unit that supplies one includes this header and defines it with exactly
// this signature (C linkage makes a mismatch a compile error). Until then
// the callers here do the local part of the step and skip the wire part:
// without those units no request can be outstanding and no cursor open.
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <cstdint>

struct StatementHandle;
struct DescriptorHandle;
struct ByteBuffer;

extern "C" {

// Drains the rest of the statement's reply and clears its result state.
int DiscardPendingResults(StatementHandle* stmt) __attribute__((weak));
// Closes the statement's open server cursor; 0 or -1.
int CloseServerCursor(StatementHandle* stmt) __attribute__((weak));
// Removes the first record with this driver message number; 1 when found.
int RemoveDriverDiag(void* handle, int number) __attribute__((weak));

// Request writers and senders used to drop a prepared plan.
int WriteRpcName(StatementHandle* stmt, ByteBuffer** request, int32_t extraCapacity,
                 const SQLWCHAR* procedureName, uint16_t optionFlags) __attribute__((weak));
int WriteRpcParam(void* handle, ByteBuffer** request, const SQLWCHAR* name, uint8_t tdsType,
                  const void* value, int32_t valueLength, int32_t maxLength, uint8_t statusFlags,
                  int flag) __attribute__((weak));
int SendRpc(StatementHandle* stmt, ByteBuffer* request, int flag, int queryTimeout)
    __attribute__((weak));
int SendLanguageBatch(StatementHandle* stmt, const SQLWCHAR* text, int32_t length,
                      int queryTimeout) __attribute__((weak));
// Scans the '?' markers of a text into the statement; 0 or -1.
int ScanParameterMarkers(StatementHandle* stmt, const SQLWCHAR* text, int32_t length)
    __attribute__((weak));
// Whether a prepared statement runs through a server cursor.
int NeedsServerCursor(StatementHandle* stmt) __attribute__((weak));

// Fills an empty IPD from the server's description of the parameters.
int PopulateParamDescriptor(StatementHandle* stmt) __attribute__((weak));
// Answers for the IRD (describing columns) and the IPD (describing one
// parameter) in SQLGetDescFieldW / SQLGetDescRecW.
int GetColumnAttribute(DescriptorHandle* ird, void* diagHandle, int column, int field,
                       SQLPOINTER value, SQLINTEGER bufferLength, SQLINTEGER* stringLength)
    __attribute__((weak));
int DescribeColumnRecord(DescriptorHandle* ird, void* diagHandle, int column, SQLWCHAR* name,
                         SQLSMALLINT bufferLength, SQLSMALLINT* nameLength, SQLSMALLINT* type,
                         SQLLEN* size, SQLSMALLINT* precision, SQLSMALLINT* scale,
                         SQLSMALLINT* nullable, int functionCode) __attribute__((weak));
int DescribeParamRecord(DescriptorHandle* ipd, void* diagHandle, int parameter, SQLWCHAR* name,
                        SQLSMALLINT bufferLength, SQLSMALLINT* nameLength, SQLSMALLINT* type,
                        SQLLEN* size, SQLSMALLINT* precision, SQLSMALLINT* scale,
                        SQLSMALLINT* nullable, int functionCode) __attribute__((weak));

// RETURNVALUE and RETURNSTATUS token bodies (length bytes at data) into the
// application's bound parameters: 0, 1 (delivered with a warning) or -1.
int HandleReturnValue(StatementHandle* stmt, const uint8_t* data, int32_t length)
    __attribute__((weak));
int HandleReturnStatus(StatementHandle* stmt, const uint8_t* data, int32_t length)
    __attribute__((weak));

// Releases what the result-reading units keep per statement.
void FreeComputeList(StatementHandle* stmt) __attribute__((weak));
void DestroyDateTimeResolver(StatementHandle* stmt) __attribute__((weak));
}
