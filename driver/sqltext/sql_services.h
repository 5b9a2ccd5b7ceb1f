// What the SQL subsystem offers the API and TDS subsystems: escape
// translation and statement rewrites, parameter literals, the lexer's
// questions, the date/time column resolver, descriptors and binding, column
// reads and the entry-point bodies it implements. The descriptor records and
// the conversion engine stay in their own headers, which are the other
// service headers of this subsystem (being dissolved into the headers of the units that define each function).
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver/convert/conversion_engine.h"

struct ConnectionHandle;
struct CurrentRow;
struct StatementHandle;
struct DescriptorHandle;
struct ByteBuffer;
struct ColumnInfo;
struct DescRecordHead;
struct ParamDescRecord;

// --- explicit descriptors ----------------------------------------------------
int AllocExplicitDescriptor(ConnectionHandle* connection, DescriptorHandle** out);
int FreeExplicitDescriptor(DescriptorHandle* descriptor, StatementHandle* statement, int which);
ConnectionHandle* DescriptorConnection(const DescriptorHandle* descriptor);

// --- table description -------------------------------------------------------
// The names of a table's columns (table: its name as a statement writes
// it), in order, each followed by a NUL unit, described by the server
// without reading rows. 0; 1 when it cannot be described (nothing posted;
// the session is left as it was); -1 with diagnostics on the statement.
int DescribeTableColumnNames(StatementHandle* statement, const SQLWCHAR* table, int32_t length,
                             std::u16string* names);

// --- entry-point bodies ------------------------------------------------------
int DrvGetData(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*);

int ColAttributeInternal(SQLHSTMT, SQLUSMALLINT, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT,
                         SQLSMALLINT*, SQLLEN*);
int DescribeColInternal(SQLHSTMT, SQLUSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*, SQLSMALLINT*,
                        SQLULEN*, SQLSMALLINT*, SQLSMALLINT*);
int GetDescFieldInternal(SQLHDESC, SQLSMALLINT, SQLSMALLINT, SQLPOINTER, SQLINTEGER, SQLINTEGER*);
int SetDescFieldInternal(SQLHDESC, SQLSMALLINT, SQLSMALLINT, SQLPOINTER, SQLINTEGER);
int GetDescRecInternal(SQLHDESC, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*, SQLSMALLINT*,
                       SQLSMALLINT*, SQLLEN*, SQLSMALLINT*, SQLSMALLINT*, SQLSMALLINT*);
int DrvSetDescRec(SQLHDESC, SQLSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLLEN, SQLSMALLINT, SQLSMALLINT,
                  SQLPOINTER, SQLLEN*, SQLLEN*);
int DrvCopyDesc(SQLHDESC, SQLHDESC);
int DrvBindCol(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*);
int DrvBindParameter(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLULEN,
                     SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*);

int DrvNumParams(SQLHSTMT, SQLSMALLINT*);
int DrvDescribeParam(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT*, SQLULEN*, SQLSMALLINT*, SQLSMALLINT*);

// --- binding -----------------------------------------------------------------
// Default C type of a SQL type (internal code), for SQL_C_DEFAULT values.
int DefaultCTypeForSqlType(int sqlType);

// --- column reads ------------------------------------------------------------
// Converts column (0-based) of row into the application's buffer. With
// piecewise set, text and binary targets continue where the previous call on
// this column stopped, and a column already read to its end gives
// SQL_NO_DATA. Returns an ODBC return code; diagnostics go on the statement
// (row and column numbers given).
// ardRecord, when given, holds the precision and scale a NUMERIC or
// interval target is read with (else 38, 0 and 2, 6).
int ReadColumnValue(StatementHandle* statement, CurrentRow& row, int column, SQLSMALLINT cType,
                    SQLPOINTER target, SQLLEN bufferLength, SQLLEN* lengthPtr, SQLLEN* indicatorPtr,
                    bool piecewise, int32_t rowNumber, const DescRecordHead* ardRecord = nullptr);
// The C type SQL_C_DEFAULT stands for on this column.
int16_t ColumnDefaultCType(const ConnectionHandle* connection, const ColumnInfo& column);

// Copies the values of row into the columns bound in the statement's row
// descriptor, as element index (0-based) of the bound arrays; columns past
// columnLimit are left alone. An ODBC return code (diagnostics posted with
// row index + 1). The statement's kept plan of the bound buffers serves
// every row while it stays current.
int FillBoundRow(StatementHandle* statement, CurrentRow& row, uint32_t index, int columnLimit);

// One bound column as every row of a fetch call reads it.
struct BoundColumnPlan {
  int column;                    // 0-based
  const DescRecordHead* record;  // the row-descriptor record
  char* data;                    // element 0, bind offset applied (null: none)
  SQLLEN* length;
  SQLLEN* indicator;
  int64_t dataStride;
  int64_t lengthStride;
  SQLLEN bufferLength;
  SQLSMALLINT cType;          // as the record holds it (concise)
  SQLSMALLINT internalType;   // SQL_C_DEFAULT resolved, internal code
  uint8_t read;               // how a value is read (chosen by the column reader)
};

// The bound columns as the rows of fetch calls read them, worked out on a
// call's first row and kept across calls while everything it was worked out
// from stays as it was (checked on each call: the row descriptor, its
// record stamp, bind type and bind offset, the row's column stamp, the
// connection's wide mode, padding, default C types and code pages).
struct BoundRowPlan {
  bool ready = false;
  int reach = 0;  // columns the row descriptor binds up to: read whole
  int count = 0;  // entries of columns
  int wideMode = 2;
  BoundColumnPlan* columns = nullptr;
  BoundColumnPlan few[16];
  std::vector<BoundColumnPlan> more;  // when there are more bound columns than few holds
  // What the plan was worked out from.
  const void* ard = nullptr;
  uint64_t recordStamp = 0;
  uint64_t columnStamp = 0;
  uint64_t bindType = 0;
  const SQLLEN* bindOffsetPtr = nullptr;
  int64_t offset = 0;
  int columnLimit = 0;
  int32_t padVarbinary = 0;
  int32_t applicationWideCharMode = 0;
  int32_t fetchTimeWithFractionAsTime = 0;  // these two choose SQL_C_DEFAULT's type
  int32_t applicationIsAnsi = 0;
  uint32_t catalogProcedure = 0;
  bool directReads = false;
  // The code-page converters the text reads were chosen for.
  const void* serverConverter = nullptr;
  const void* clientConverter = nullptr;
};

// FillBoundRow for the rows of fetch calls: plan is worked out again
// when it is not ready or no longer current.
int FillBoundRow(StatementHandle* statement, CurrentRow& row, uint32_t index, int columnLimit,
                 BoundRowPlan& plan);

// The statement's kept plan (made on first use; null when out of memory).
BoundRowPlan* StatementBoundRowPlan(StatementHandle* statement);

// Element index of the bound columns holds no row: data zeroed, lengths
// and indicators SQL_NULL_DATA, so nothing of an earlier rowset is left.
void ClearBoundRow(StatementHandle* statement, uint32_t index, int columnLimit);

// Whether a SELECT text has INTO before its FROM (a SELECT ... INTO).
int HasIntoBeforeFrom(const ConnectionHandle* connection, const SQLWCHAR* text, int32_t length);

// --- conversion settings of a connection -------------------------------------
// The context for converting values of this connection. Converters are left
// unset: a caller that converts through the connection's own converters
// sets them itself. A null connection gives the defaults.
ConversionContext ConnectionConversionContext(const ConnectionHandle* connection);

// --- date/time column resolver -----------------------------------------------
// Finds the real types of the columns the SELECT in text (length in units,
// -3 NUL-terminated) returns, on the connection's internal statement. Does
// nothing when the statement's resolution-done flag is set, when the text is
// not a SELECT, or (force 0) when no described column is a candidate and no
// select item is "*". 0, or -1 when memory runs out (nothing is retyped then).
int ResolveDateTimeColumns(StatementHandle* statement, const SQLWCHAR* text, int32_t length,
                           int force);

// Rewrites {t '...'} (and {ts '...'} when SendTimestampEscapeAsString is set
// or the server is of major version 9 or below) as the bare quoted literal.
// The caller's buffer (*text, *length units) is rewritten in place; the text
// only ever gets shorter. 0, or -1 (text left as it was).
int UnwrapDateTimeEscapes(StatementHandle* statement, SQLWCHAR** text, int32_t* length);

// Deletes the statement's resolver, if any, and clears its slot.
void DestroyDateTimeResolver(StatementHandle* statement);

// --- numeric literals of more than 38 digits ----------------------------------
// With SupportNumericPrecisionGreaterThan38 on, a SELECT whose list holds
// numeric literals longer than 38 characters is rewritten into a new buffer
// (*out, *length its units), each literal sent as text under a generated
// alias and recorded in the statement for the column description. -1 when
// nothing was rewritten (*out stays null; the caller keeps its text).
int RewriteLargeNumerics(StatementHandle* statement, const SQLWCHAR* text, int32_t* length,
                         ByteBuffer** out);
// Frees the statement's record of those literals.
void FreeLargeNumerics(StatementHandle* statement);

// --- escape translation ------------------------------------------------------
// Escapes (unless the statement's SQL_ATTR_NOSCAN is on), then the fix-ups:
// AS aliases blanked in select lists for servers without them, ASC and DESC
// blanked in CREATE INDEX column lists for servers of major version 7 or
// lower. Same results as TranslateEscapes.
int TranslateSqlText(StatementHandle* statement, ConnectionHandle* connection, ByteBuffer** text);

// --- statement rewrites ------------------------------------------------------
// Appends the whole text (length units) to *output: on servers whose
// columns default to NOT NULL with " NULL" added to the column definitions of
// the first CREATE TABLE or ALTER TABLE ... ADD list, and on servers without
// isolation levels under SERIALIZABLE with " holdlock " after every table of
// each FROM list. Returns 0, or -1 when the buffer cannot grow.
int DoInsertions(StatementHandle* statement, ConnectionHandle* connection, ByteBuffer** output,
                 const SQLWCHAR* text, int32_t length);

// --- parameter values as literals and RPC parameters -------------------------
// Writes the value of parameter record (1-based) of the application
// descriptor, for the statement's current parameter set, as one RPC
// parameter into *rpc (rpc null: the statement's outgoing request). marker
// is the marker text ("?"; null when the caller took it from the marker
// table). name (or null) names the parameter when the implementation record
// has no name. Returns 0, 1 (written, a warning posted) or -1 (posted with
// the current set and the record number).
int ParameterToLiteral(StatementHandle* statement, const SQLWCHAR* marker, int32_t markerLength,
                       DescriptorHandle* application, int record, ByteBuffer** rpc, const SQLWCHAR* name);
// The same for a bound column of a row descriptor in a positioned change:
// the value of row (1-based) of column, described by described (SQL type,
// size in bytes, scale; its name empty), as RPC parameter name.
int ColumnValueToRpc(StatementHandle* statement, DescriptorHandle* ard, int column, ParamDescRecord* described,
                     int32_t row, ByteBuffer** rpc, const SQLWCHAR* name);

// --- result columns ----------------------------------------------------------
// A prepared statement that has not run and whose columns are not described
// yet gets them now: its describe-only text runs on the connection's
// internal statement and the columns of the reply become the statement's.
// 0 (also when there is nothing to do), or -1 with diagnostics posted.
int DescribePreparedColumns(StatementHandle* statement);

// Codes of the describing callers, kept for resuming an asynchronous call.
inline constexpr int kFunctionColAttribute = 13;
inline constexpr int kFunctionDescribeCol = 14;
inline constexpr int kFunctionNumResultCols = 47;
inline constexpr int kFunctionGetDescRec = 52;
inline constexpr int kFunctionGetDescField = 53;
// DescribePreparedColumns for the describing caller functionCode (above).
// An asynchronous call under way on the statement is resumed first: the
// describe this caller started goes on, another function's call gives
// HY010. On an asynchronous statement, the callers SQLColAttributeW,
// SQLDescribeColW and SQLNumResultCols run the describe text
// asynchronously. 0, SQL_STILL_EXECUTING or -1 (diagnostics posted).
int DescribeResultColumns(StatementHandle* statement, int functionCode);
// A statement whose asynchronous describe is under way gives it up (it is
// closed or freed): the internal statement's reply is thrown away and the
// session's describe-only option switched off again. Nothing otherwise.
void AbandonDescribe(StatementHandle* statement);

// Number of result columns the describing entry points answer.
int ResultColumnCount(StatementHandle* statement);

// --- SQL lexer ---------------------------------------------------------------
// Token kinds of NextSqlToken.
inline constexpr int kTokenNone = 0;
inline constexpr int kTokenName = 1;    // identifier, dotted or quoted name, 0x... literal, quoted string
inline constexpr int kTokenNumber = 2;  // a run of decimal digits
inline constexpr int kTokenChar = 3;    // any other single character

// Capability word of a connection (0x2FF8, the word of a fresh connection,
// when there is none).
uint32_t ServerCapabilities(const ConnectionHandle* connection);

// Kind of the next token; *blanks receives the blanks before it and
// *tokenLength its length. It does not advance: callers add both counts.
int NextSqlToken(const ConnectionHandle* connection, const SQLWCHAR* text, int32_t length,
                 int32_t* blanks, int32_t* tokenLength);

// First letter of the kind of a statement that must not run inside a
// transaction on a server before 6.5 ("c", "d", "s", "g", "r", "a", "t",
// "u", "l"), else 0.
int ProbeStatementKind(const ConnectionHandle* connection, const SQLWCHAR* text, int32_t length);

// Case-insensitive comparison of UTF-16 text with an ASCII word of the same
// length.
bool WideEqualsAscii(const SQLWCHAR* text, int32_t length, const char* word);

// Bodies of the catalog entry points (catalog.cpp).
int CatalogTables(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT,
                  SQLWCHAR*, SQLSMALLINT);
int CatalogColumns(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT,
                   SQLWCHAR*, SQLSMALLINT);
int CatalogStatistics(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                      SQLSMALLINT, SQLUSMALLINT, SQLUSMALLINT);
int CatalogSpecialColumns(SQLHSTMT, SQLUSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT,
                          SQLWCHAR*, SQLSMALLINT, SQLUSMALLINT, SQLUSMALLINT);
int CatalogPrimaryKeys(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                       SQLSMALLINT);
int CatalogForeignKeys(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                       SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                       SQLSMALLINT);
int CatalogTablePrivileges(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                           SQLSMALLINT);
int CatalogColumnPrivileges(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                            SQLSMALLINT, SQLWCHAR*, SQLSMALLINT);
int CatalogProcedures(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                      SQLSMALLINT);
int CatalogProcedureColumns(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                            SQLSMALLINT, SQLWCHAR*, SQLSMALLINT);
int GetTypeInfoInternal(SQLHSTMT, SQLSMALLINT);
