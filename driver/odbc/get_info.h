// SQLGetInfoW and SQLGetFunctions: answers about the driver and the server
// it is connected to, produced from the constant information table.
#pragma once

#include "driver/core/server_capabilities.h"


#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdint>
#include "driver/messages/message_numbers.h"

struct ConnectionHandle;

// Cached read-only answer of the data source.
inline constexpr uint8_t kReadOnlyKnown = 0x01;
inline constexpr uint8_t kReadOnlyYes = 0x02;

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
