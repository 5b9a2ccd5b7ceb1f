// Connection attributes: SQLSetConnectAttrW and SQLGetConnectAttrW, with the
// statement attributes set on a connection for all its statements.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdint>

#include "driver/api/connection_attribute_numbers.h"

struct ConnectionHandle;

// Driver messages of the attribute calls.
inline constexpr int kMsgResultSetOpen = 20130;
inline constexpr int kMsgAttentionFailed = 20138;
inline constexpr int kMsgAsyncCancelled = 20160;
inline constexpr int kMsgAsyncPending = 20162;
inline constexpr int kMsgCannotSetNow = 20163;
inline constexpr int kMsgAttributeUnknown = 20167;
inline constexpr int kMsgRowDeletedOrError = 20176;
inline constexpr int kMsgValueNotValid = 20199;
inline constexpr int kMsgCatalogRefused = 20238;
inline constexpr int kMsgTransactionCommitted = 20401;
inline constexpr int kMsgOptionValueChanged = 20452;
inline constexpr int kMsgPacketSizeChanged = 20454;
inline constexpr int kMsgTimeoutChanged = 20457;
inline constexpr int kMsgCancelClosedCursor = 20459;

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
