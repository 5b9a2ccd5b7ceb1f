// Connection attributes: SQLSetConnectAttrW and SQLGetConnectAttrW, with the
// statement attributes set on a connection for all its statements.
#pragma once

#include "driver/api/api_services.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdint>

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

// Driver attributes kept on a connection.
inline constexpr int32_t kAttrProceduresForPrepare = 1202;
inline constexpr int32_t kAttrCursorCommitBehaviour = 1204;
inline constexpr int32_t kAttrConnectionDead = 1209;
inline constexpr int32_t kAttrSerialiseCalls = 1219;
inline constexpr int32_t kAttrSessionFlag = 1220;
inline constexpr int32_t kAttrAttachFile = 1221;
inline constexpr int32_t kAttrIsolationNoSnapshot = 1227;
inline constexpr int32_t kAttrReportMessage = 37300;

// Bodies of SQLSetConnectAttrW and SQLGetConnectAttrW.
int SetConnectionAttribute(SQLHDBC connection, SQLINTEGER attribute, SQLPOINTER value,
                           SQLINTEGER stringLength);
int GetConnectionAttribute(SQLHDBC connection, SQLINTEGER attribute, SQLPOINTER value,
                           SQLINTEGER bufferLength, SQLINTEGER* stringLength);

// Slot of a statement attribute in a statement's (and the connection's)
// block of statement-attribute values; -1 when it has none.
int StatementAttributeSlot(int32_t attribute);
