// Statement text that only describes its result: the server is asked for
// the result's column metadata without running the statement (its
// FMTONLY option, or on servers without it a SELECT cut down to its select
// list and FROM clause under an always-false WHERE).
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <cstdint>
#include <sqlext.h>
#include <string>
#include <vector>

struct ConnectionHandle;
struct StatementHandle;

// The describe-only text of the first statement of a prepared statement's
// text. 0 with *text set (a block of the statement's heap the caller frees
// with HandleFree) or null (the statement cannot be described so), or -1
// with a diagnostic posted (20162 when the statement has no text).
int BuildDescribeText(StatementHandle* statement, SQLWCHAR** text, int32_t* length);

// The describe-only text of text (length units). 0 with *out set (allocated
// from diagHandle's heap, NUL-terminated, freed by the caller with
// HandleFree) or null when there is none; -1 when translation fails or
// memory runs out (diagnostics on diagHandle).
int ExtractFromClause(void* diagHandle, StatementHandle* statement, const SQLWCHAR* text,
                      int32_t length, SQLWCHAR** out, int32_t* outLength);

// Switches the session's FMTONLY option on or off on the connection's
// internal statement, with the statement's query time-out. Sends nothing
// and returns 0 on servers without the option; else 0, or -1 with the
// diagnostics moved to the statement (to the connection without one).
int SetFormatOnly(ConnectionHandle* connection, StatementHandle* statement, int on);

// True when the connection's server takes SET FMTONLY.
bool ServerHasFormatOnly(const ConnectionHandle* connection);

// --- table description -------------------------------------------------------
// The names of a table's columns (table: its name as a statement writes
// it), in order, each followed by a NUL unit, described by the server
// without reading rows. 0; 1 when it cannot be described (nothing posted;
// the session is left as it was); -1 with diagnostics on the statement.
int DescribeTableColumnNames(StatementHandle* statement, const SQLWCHAR* table, int32_t length,
                             std::u16string* names);
