// Date and time columns of servers from major version 10 on (date, time,
// datetime2, datetimeoffset) reach this protocol level as nvarchar columns.
// With ReportDateTimeType set the driver asks the server's catalog which
// result columns of a SELECT are really such columns and reports them with
// their date/time types. Also: time and timestamp escapes written as plain
// string literals for those servers.
#pragma once


#include <sql.h>
#include <sqlucode.h>

#include <cstdint>
#include <string>
#include <sqlext.h>
#include <vector>

struct StatementHandle;

// One entry of a statement's column type table (its dateTimeColumns array),
// one per result column in select-list order.
struct DateTimeColumnType {
  char dataType[68];           // DATA_TYPE as 8-bit text; empty when unknown
  int32_t rowNumber;           // result column number, from 1
  int32_t precision;           // DATETIME_PRECISION (fractional-seconds scale)
  char16_t columnName[129];    // the name the result column should carry; empty: any
};

// A prepared statement whose described columns include date/time
// candidates and that has no column type table yet is resolved now, from
// the text the application prepared. Before an execution (beforeExecution
// true) the table is made whether or not columns are described yet: the
// reply's columns are then retyped from it as those of a direct execution
// are, so that a column has one description on every path.
void ResolvePreparedDateTimeColumns(StatementHandle* statement, bool beforeExecution = false);

// Retypes the candidate columns of the statement's row descriptor from its
// column type table; called once the result metadata has been stored.
void RetypeResolvedColumns(StatementHandle* statement);

// The catalog query for the SELECT in text; empty when there is nothing to
// ask (not a SELECT, or no select items).
std::u16string DateTimeTypeQuery(const SQLWCHAR* text, int32_t length);

// Reads a text column of the current row of an internal statement as
// UTF-16 (at most 128 characters); null reads as empty. 0 or -1.
int ReadInternalText(StatementHandle* internal, int column, std::u16string* out);

// --- date/time column resolver -----------------------------------------------
// Finds the real types of the columns the SELECT in text (length in units,
// -3 NUL-terminated) returns, on the connection's internal statement. Does
// nothing when the statement's resolution-done flag is set, when the text is
// not a SELECT, or (force 0) when no described column is a candidate and no
// select item is "*". 0, or -1 when memory runs out (nothing is retyped then).
int ResolveDateTimeColumns(StatementHandle* statement, const SQLWCHAR* text, int32_t length,
                           int force);

// Rewrites {t '...'} (and {ts '...'} when SendTimestampEscapeAsString is set
// or the server is of major version 9 or below) as a quoted literal
// 'yyyymmdd hh:mm:ss[.f]' (a time gets the current date). Escapes inside
// strings, quoted or bracketed names and comments are text; an escape whose
// value is not of its fixed form stays as written; with the statement's
// SQL_ATTR_NOSCAN on nothing changes. When something changed, *text and
// *length are the new text, NUL-terminated in a block of malloc that the
// caller frees; the caller's own text is never written. 0, or -1 (memory
// ran out, posted on the statement; *text unchanged).
int UnwrapDateTimeEscapes(StatementHandle* statement, SQLWCHAR** text, int32_t* length);

// Deletes the statement's resolver, if any, and clears its slot.
void DestroyDateTimeResolver(StatementHandle* statement);
