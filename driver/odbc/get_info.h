// SQLGetInfoW and SQLGetFunctions: answers about the driver and the server
// it is connected to, produced from the constant information table.
#pragma once

#include "driver/odbc/api_services.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdint>
#include "driver/messages/message_numbers.h"

struct ConnectionHandle;

// Cached read-only answer of the data source.
inline constexpr uint8_t kReadOnlyKnown = 0x01;
inline constexpr uint8_t kReadOnlyYes = 0x02;

// Capability bits of the server this unit consults (the login owns the word).
inline constexpr uint32_t kCapCaseSensitive = 0x0001;
inline constexpr uint32_t kCapBelow60 = 0x0004;
inline constexpr uint32_t kCapConversions = 0x0080;
inline constexpr uint32_t kCapOuterJoins = 0x0100;
inline constexpr uint32_t kCapServerCursors = 0x0400;
inline constexpr uint32_t kCapPrepareProcedures = 0x0800;
inline constexpr uint32_t kCapPrepareProceduresDrop = 0x1000;
inline constexpr uint32_t kCapImplicitTransactions = 0x2000;
inline constexpr uint32_t kCapServer60 = 0x4000;
inline constexpr uint32_t kCapServer65 = 0x8000;
inline constexpr uint32_t kCapTds70 = 0x10000;  // TDS 7.0 link to a 7.0+ server
inline constexpr uint32_t kCapAtLeast60 = 0x1C000;
inline constexpr uint32_t kCapAtLeast65 = 0x18000;

// Connection flag: the cursor commit behaviour has been reported once.
inline constexpr uint16_t kConnCursorBehaviourReported = 0x0010;

// Version text of the driver (also the setup dialog's About page): the
// build's one version text, which getFileVersionString answers too.
inline constexpr char kDriverVersionText[] = MARL_VERSION_STRING;

// Body of SQLGetInfoW: 0, 1 (text truncated, 20410 posted) or -1.
int GetInfoInternal(SQLHDBC connection, SQLUSMALLINT infoType, SQLPOINTER value,
                    SQLSMALLINT bufferLength, SQLSMALLINT* stringLength);
// Body of SQLGetFunctions. Function id 999 fills the ODBC 3 bitmap, 0 the
// ODBC 2 array of 100 flags, any other ODBC function id one flag; an id that
// names no ODBC function is refused.
int DrvGetFunctions(SQLHDBC connection, SQLUSMALLINT functionId, SQLUSMALLINT* supported);

// Asks whether the data source is read-only: the return code of the
// information type SQL_DATA_SOURCE_READ_ONLY; when that is 0, *readOnly is 1
// for "Y", else 0.
int IsDataSourceReadOnly(ConnectionHandle* connection, int* readOnly);

// Runs a one-value query on the connection and copies the first column of
// its first row (UTF-16, at most capacity - 1 units, terminated) into out.
// Returns 0, or -1 with the reason posted on the connection. Statement
// execution supplies the real body; until then no query can be run.
int QueryServerValue(ConnectionHandle* connection, const SQLWCHAR* sql, SQLWCHAR* out,
                     int capacity);

