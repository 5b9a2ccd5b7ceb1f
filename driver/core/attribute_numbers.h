// Numbers of the connection and statement attributes the driver defines
// itself, for every file that reads or checks their values.
#pragma once

#include <cstdint>

// Driver attributes kept on a connection. Those from 1200 on have a slot
// each in the connection's attribute values.
inline constexpr int32_t kFirstDriverAttribute = 1200;
inline constexpr int32_t kAttrRemotePasswords = 1201;  // a block of server, password pairs
inline constexpr int32_t kAttrProceduresForPrepare = 1202;
inline constexpr int32_t kAttrIntegratedLogin = 1203;
inline constexpr int32_t kAttrCursorCommitBehaviour = 1204;
inline constexpr int32_t kAttrConnectionDead = 1209;
inline constexpr int32_t kAttrFallbackConnect = 1210;  // ask the server for its fallback server
inline constexpr int32_t kAttrQuotedIdentifiers = 1217;
inline constexpr int32_t kAttrAnsiNulls = 1218;
inline constexpr int32_t kAttrSerialiseCalls = 1219;
inline constexpr int32_t kAttrSessionFlag = 1220;
inline constexpr int32_t kAttrAttachFile = 1221;
inline constexpr int32_t kAttrConcatNullYieldsNull = 1222;
inline constexpr int32_t kAttrIsolationNoSnapshot = 1227;
inline constexpr int32_t kAttrReplicationServer = 1229;  // login as a replication server
inline constexpr int32_t kAttrClientId = 1230;           // 6 bytes for the login record
inline constexpr int32_t kAttrRemoteUserServer = 1231;   // login as a remote user
// Sizes of the blocks attributes 1201 and 1230 keep.
inline constexpr int kRemotePasswordBlock = 512;
inline constexpr int kClientIdBytes = 6;
inline constexpr int32_t kAttrReportMessage = 37300;
// Attributes the driver stores and answers without acting on their values.
inline constexpr int32_t kAttrPreConnectSwitch = 1200;  // 0/1, settable before connect only
inline constexpr int32_t kAttrUserData = 1205;
inline constexpr int32_t kAttrStoredValue = 1206;
// Performance logging settings: kept, no figures are gathered.
inline constexpr int32_t kAttrPerfData = 1211;
inline constexpr int32_t kAttrPerfDataLog = 1212;
inline constexpr int32_t kAttrPerfQueryInterval = 1213;  // milliseconds; 30000 until set
inline constexpr int32_t kAttrPerfQueryLog = 1214;
inline constexpr int32_t kAttrPerfQuery = 1215;
inline constexpr int32_t kAttrPerfDataLogNow = 1216;
inline constexpr int32_t kAttrKeptOverDisconnect = 1232;  // 2 until set; a disconnect keeps it

// Settable only: they store the text or block of the attribute named.
inline constexpr int32_t kAttrSetReplicationServer = 37283;       // UTF-16 text
inline constexpr int32_t kAttrSetReplicationServerNarrow = 37284;  // 8-bit text
inline constexpr int32_t kAttrSetClientId = 37285;
inline constexpr int32_t kAttrSetRemoteUserServer = 37286;
// The server code page (settable while connected).
inline constexpr int32_t kAttrServerCodePage = 37287;
// Another number for SQL_ATTR_CURRENT_CATALOG.
inline constexpr int32_t kAttrCurrentCatalogAlias = 65000;

// Application wide-character mode, kept outside the slots: the
// application's SQL_C_WCHAR buffers hold UTF-16 (1, the default) or UTF-8
// (2).
inline constexpr int32_t kAttrWideCharMode = 1061;

// Driver statement attributes.
inline constexpr int32_t kStmtAttrTextPtrLogging = 1225;  // 1 until set
inline constexpr int32_t kStmtAttrCommandNumber = 1226;   // read only
inline constexpr int32_t kStmtAttrHiddenColumns = 1227;   // browse-mode key columns are described too
inline constexpr int32_t kStmtAttrBrowseTable = 1228;  // browse-table option, 0/1; needs a server from 6.5 on
inline constexpr int32_t kStmtAttrRegionalSwitch = 1229;  // 0/1, stored
inline constexpr int32_t kStmtAttrFastForward = 1230;
inline constexpr int32_t kStmtAttrRowCountUnknown = 1231;  // read only
