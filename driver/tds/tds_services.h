// What the TDS subsystem offers the API and SQL subsystems: the functions
// they call in driver/tds. The shared records (statement, column info,
// growable buffers, wire state) stay in their own headers, which are the
// other service headers of this subsystem (being dissolved into the headers of the units that define each function).
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/tds/column_info.h"

struct AppDescRecord;
struct ByteBuffer;
struct ConnectionHandle;
struct DescriptorHandle;
struct NetConnection;
struct ParamDescRecord;
struct StatementHandle;

// --- server cursors ---------------------------------------------------------
// Entry codes of the fetching entry points (what fetched the rowset).
inline constexpr int kEntryFetch = 16;
inline constexpr int kEntryExtendedFetch = 40;
inline constexpr int kEntryFetchScroll = 51;

// Closes the statement's open server cursor; 0 or -1 (posted).
int CloseServerCursor(StatementHandle* stmt);
// Whether the statement's attributes ask for a server cursor (non-zero).
int NeedsServerCursor(StatementHandle* stmt);
// Opens a static read-only server cursor over a catalog procedure's result
// with the built sp_ddopen (or sp_cursoropen) request, which it takes over
// and frees; an ODBC return code (errors posted).
int OpenCatalogCursor(StatementHandle* statement, ByteBuffer* request);
// Whether the text can run as a server cursor (non-zero).
int IsCursorable(StatementHandle* statement, const SQLWCHAR* text, int32_t length);
// Absolute row number of the current row of the statement's server cursor
// (keyset and static; else the row of the plain result); an ODBC return
// code (errors posted).
int GetCursorRowInfo(StatementHandle* statement, int64_t* rowNumber);
// Moves the statement's open server cursor by orientation (an ODBC
// SQL_FETCH_* code) and offset and reads the rowset (fetchRowsetSize rows)
// into the bound columns, the row status array and *rowsFetched; rows the
// server did not send get SQL_ROW_NOROW. entryCode: kEntry*. An ODBC
// return code.
int FetchRowset(StatementHandle* statement, int orientation, SQLULEN* rowsFetched,
                SQLUSMALLINT* statusArray, SQLLEN offset, int entryCode);
// SQLSetPos on the open server cursor, checked by the caller: positions
// on, refreshes, updates, deletes or adds row (1-based; 0 the whole
// rowset) through sp_cursor. An ODBC return code (99 when a value is sent
// at execution time).
int PositionedOperation(StatementHandle* statement, uint32_t row, int operation);
// Before SQLGetData reads the row the application is on: when an update
// through the cursor changed that row since it was fetched, its copy is
// read again from the server (bound buffers and row status untouched).
// SQL_SUCCESS when nothing was to be done, else the refresh's result.
int RefreshChangedCursorRow(StatementHandle* statement);

// SQLBulkOperations on the open server cursor, checked by the caller: adds,
// or by the bookmarks in the bound bookmark column updates, deletes or
// fetches, the rows of the row array size. An ODBC return code (99 when a
// value is sent at execution time).
int BulkOperation(StatementHandle* statement, int operation);
// Gives the open server cursor the statement's cursor name; an ODBC return
// code.
int SetCursorNameOption(StatementHandle* statement, const SQLWCHAR* name, int32_t byteLength);

// --- statement records -------------------------------------------------------
// --- statements and descriptors -------------------------------------------
// False until statement records exist; a connection is then made without
// its internal statement.
extern const bool kStatementRecordsBuilt;
StatementHandle* AllocStatementRecord(ConnectionHandle* connection);
int AllocStatement(ConnectionHandle* connection, StatementHandle** out);

ConnectionHandle* StatementConnection(const StatementHandle* statement);

// Diagnostic header fields of a statement.
int64_t StatementRowCount(StatementHandle* statement);

// Kind code of the statement's first keyword; a code above 258 is reset to
// 0 in the statement first.
int StatementKindCode(StatementHandle* statement);

// --- entry-point bodies ------------------------------------------------------
int PrepareStatement(SQLHSTMT, SQLWCHAR*, SQLINTEGER);
int ExecDirect(SQLHSTMT, SQLWCHAR*, SQLINTEGER);
int DrvExecute(SQLHSTMT);
int DrvParamData(SQLHSTMT, SQLPOINTER*);
int DrvPutData(SQLHSTMT, SQLPOINTER, SQLLEN);

int NativeSql(SQLHDBC, SQLWCHAR*, SQLINTEGER, SQLWCHAR*, SQLINTEGER, SQLINTEGER*);
int DrvCloseCursor(SQLHSTMT);
int DrvFreeStmt(SQLHSTMT, SQLUSMALLINT);

// --- user-defined types ------------------------------------------------------
// Entries of the connection's user-type map lie this many bytes apart: user
// type (u16), name (UTF-16, 129 units, NUL-terminated), base TDS type (u8).
// An entry whose user type is 0 ends the map.
inline constexpr int kUserTypeEntryBytes = 264;
inline constexpr int kUserTypeNameUnits = 129;
// Runs the user-name and user-type query (on a second connection while a
// statement holds the wire) and fills the connection's current user and
// user-type map; clears the reload flag on success. Reports nothing: after
// a failure the map is empty and the flag stays set.
void LoadUserTypes(ConnectionHandle* connection);
// Looks a user type up in the map, loading the map first when the
// connection says it must be; false when the type is not in it. name (129
// units) and baseType may be null.
bool FindUserType(ConnectionHandle* connection, uint16_t userType, SQLWCHAR* name,
                  uint8_t* baseType);

// --- column metadata ---------------------------------------------------------
// Retypes an nvarchar column that holds a date or time value, by the real
// type name and fractional-seconds scale the date/time resolver found.
void RetypeDateTimeColumn(ColumnInfo& column, const char* typeName, int16_t scale,
                          bool fetchTimeAsTime, bool fetchOffsetAsTimestamp);

// --- login and the connection's internal batches -----------------------------
// Logs in to the connection's address with the connection's identity
// strings. 0, 1 (messages posted on the connection) or -1 (diagnostics
// posted, transport closed). loginTimeout is in seconds, 0 waits forever.
int TdsLogin(ConnectionHandle* connection, int loginTimeout);

// Closes and frees the transport. 0, or -1 with 20153 posted.
int CloseNetConnection(ConnectionHandle* connection);

// One value of a row: null, or its bytes as received.
using InternalValue = std::optional<std::vector<uint8_t>>;

struct InternalResultSet {
  std::vector<ColumnInfo> columns;
  std::vector<std::vector<InternalValue>> rows;
};

struct InternalReply {
  std::vector<InternalResultSet> results;
  bool errorSeen = false;     // an ERROR token or a DONE with the error bit
  bool messagesPosted = false;
};

// Sends text as one language batch and reads the reply to its end. Server
// messages go to diagTarget (a handle record). 0, 1 (messages posted) or -1
// (a server error, or a broken link: 20119/20155 posted and the transport
// is then unusable).
int RunInternalBatch(ConnectionHandle* connection, void* diagTarget, const std::u16string& text,
                     int timeoutSeconds, InternalReply& reply);

// A value as text: integers in decimal, character types through the
// server's code page, wide types as UTF-16. Null stays null.
std::optional<std::u16string> InternalValueText(ConnectionHandle* connection,
                                                const ColumnInfo& column,
                                                const InternalValue& value);
// The 8-bit form of a value (characters of wide types above 255 become '?').
std::optional<std::string> InternalValueNarrow(const ColumnInfo& column,
                                               const InternalValue& value);

// --- asynchronous calls on a reply being read --------------------------------
// For an entry point that reads more of the statement's reply, when the
// statement runs asynchronously (SQL_ATTR_ASYNC_ENABLE on) or an
// asynchronous call of `function` is under way: 0 when reply data can be
// read now (the asynchronous state ends), SQL_STILL_EXECUTING while none has
// come (the statement stays asynchronous for `function`, timed from the
// first such answer), -1 when the wait failed, was cancelled (HY008) or
// outlived the query time-out (HYT00, the results discarded). A synchronous
// statement gets 0 at once. The caller checks first that no call of another
// function is under way.
int AwaitReplyData(StatementHandle* statement, uint8_t function);
// For an asynchronous call of `function` that found no more reply bytes to
// read part-way through a value: SQL_STILL_EXECUTING with the call recorded
// as under way (timed from its first such answer), or -1 once it outlived
// the query time-out (HYT00, the results discarded).
int AwaitMoreReplyBytes(StatementHandle* statement, uint8_t function);
// Ends the asynchronous state of a call that finished.
void EndAsyncCall(StatementHandle* statement);

// --- the wire ----------------------------------------------------------------
// Frees the wire: no statement holds it and no request is outstanding.
void ReleaseWire(ConnectionHandle* connection);
// Releases the wire only while the statement holds it: a statement that let
// the wire go already must not take it from the statement that holds it now.
void ReleaseWireOf(ConnectionHandle* connection, StatementHandle* statement);

// Used by the cancel path.
int IsRequestOutstanding(ConnectionHandle* connection);
// Attention for the statement when it holds the wire with a request
// outstanding (once the request is written whole): 0, or 1 when it could
// not be sent. Posts nothing for another thread's running call.
int CancelRunningRequest(StatementHandle* statement);

// --- parameter markers -------------------------------------------------------
// Index of the first unit equal to target in text[0, length) that lies
// outside quoted strings, bracketed identifiers and comments (and, with
// skipParentheses, outside parenthesised groups); length when there is none.
// With foldCase the other letter case matches too.
int32_t SkipToMarker(SQLWCHAR target, const SQLWCHAR* text, int32_t length, int foldCase,
                     int skipParentheses);

// Replaces the statement's marker table by that of text (length in units,
// -3 NUL-terminated): markerCount markers and markerCount + 1 gap lengths.
// 0, or -1 with a diagnostic posted on the statement (out of memory, or a
// text whose markers the 16-bit table cannot hold: 20991).
int ScanParameterMarkers(StatementHandle* statement, const SQLWCHAR* text, int32_t length);

// --- bound parameter values --------------------------------------------------
// Bytes every caller of CheckInputParameter supplies as work buffer (the
// statement's narrow work buffer has this size).
inline constexpr int32_t kInputWorkBufferBytes = 624;

// Flag bit CheckInputParameter sets when the value is DEFAULT.
inline constexpr uint32_t kInputIsDefault = 0x02;

// Bytes of one element of a column-wise array of C type code cType (the
// record's octet length for text, binary and other variable types).
int64_t BoundElementSize(int16_t cType, int64_t octetLength);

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

// --- reply values ------------------------------------------------------------
// Turns a DECIMALN/NUMERICN wire value (sign byte, little-endian magnitude)
// into the 19-byte numeric form: precision, scale, sign, 16 magnitude bytes.
// -1 when the value is longer than 17 bytes or empty.
int DecimalToNumeric(uint8_t precision, uint8_t scale, const uint8_t* value, size_t length,
                     uint8_t out[19]);

// --- RPC requests ------------------------------------------------------------
// Parameter status values.
inline constexpr int kRpcParamInput = 0;
inline constexpr int kRpcParamOutput = 1;
inline constexpr int kRpcParamDefault = 2;  // the procedure's default stands

// Length of a NULL value; lengths of -100 and below announce a TEXT, NTEXT
// or IMAGE value of -100 - length bytes that the caller sends afterwards.
inline constexpr int32_t kRpcNullLength = -1;

// Procedure name (NUL-terminated UTF-16) and option flags. A null *buffer is
// created with room for reserve bytes of parameters behind the name.
int WriteRpcName(StatementHandle* statement, ByteBuffer** buffer, int32_t reserve,
                 const SQLWCHAR* name, uint16_t options);

// One parameter: name (NUL-terminated UTF-16, or null for an unnamed one),
// TDS type, value of length bytes (kRpcNullLength: NULL), the declared
// maximum length, status (0 input, 1 output; kRpcValueOnly writes just the
// value part as bulk-load data). For DECIMALN and NUMERICN the value starts
// with precision and scale, counted in length. statement is the
// StatementHandle the request belongs to.
int WriteRpcParam(void* statement, ByteBuffer** buffer, const SQLWCHAR* name, uint8_t type,
                  const void* value, int32_t length, int32_t maxLength, uint8_t status,
                  int timeout);

// --- server-side plans and RPC sending ---------------------------------------
// Sends an RPC request the caller built and reads the reply up to its
// first result (flag 0: synchronously, whatever the statement's
// asynchronous mode). 0, 1 or -1.
int SendRpc(StatementHandle* statement, ByteBuffer* request, int flag, int queryTimeout);

// Drops the plans of every statement of the connection while the wire is
// still open (called before a disconnect closes it).
void DropConnectionPlans(ConnectionHandle* connection);
// Sends "drop proc" for each generated procedure whose drop was queued (a
// transaction was open when its statement let it go), then empties the queue.
void DropQueuedProcedures(ConnectionHandle* connection);

// --- session batches ---------------------------------------------------------
// Runs text (length units, -3 NUL-terminated) as one language batch on the
// connection's internal statement under its main lock, reads the whole reply
// and closes the internal statement. Returns the combined result (0, 1 or
// -1); messages of the reply are moved to diagTarget when the result is not
// 0.
int RunInternalStatementBatch(ConnectionHandle* connection, void* diagTarget, const SQLWCHAR* text,
                              int32_t length, int queryTimeout);

// --- net-library -------------------------------------------------------------
int ConnectionCheckForData(NetConnection* conn, int32_t* ready, int64_t* err);

void SetNetTraceLevel(int level);

// --- qualified names ---------------------------------------------------------
// Start of the table (field 15 or 23), schema (16) or catalog (any other
// field) part of a NUL-terminated dotted name; *partLength gets its length
// in units (0 when the name has no such part).
const SQLWCHAR* SplitQualifiedName(const SQLWCHAR* name, int32_t* partLength, int field);
