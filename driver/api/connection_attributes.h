// Connection attributes: SQLSetConnectAttrW and SQLGetConnectAttrW, with the
// statement attributes set on a connection for all its statements.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdint>

#include "driver/api/connection_attribute_numbers.h"
#include "driver/messages/message_numbers.h"

struct ConnectionHandle;

// Application wide-character modes (kAttrWideCharMode): the application's
// SQL_C_WCHAR buffers hold UTF-16 (1) or UTF-8 (2, the default).
inline constexpr int32_t kWideCharUtf16 = 1;
inline constexpr int32_t kWideCharUtf8 = 2;
int32_t ApplicationWideCharMode(const ConnectionHandle* connection);

// Bodies of SQLSetConnectAttrW and SQLGetConnectAttrW.
int SetConnectionAttribute(SQLHDBC connection, SQLINTEGER attribute, SQLPOINTER value,
                           SQLINTEGER stringLength);
int GetConnectionAttribute(SQLHDBC connection, SQLINTEGER attribute, SQLPOINTER value,
                           SQLINTEGER bufferLength, SQLINTEGER* stringLength);

// Slot of a statement attribute in a statement's (and the connection's)
// block of statement-attribute values; -1 when it has none.
int StatementAttributeSlot(int32_t attribute);
