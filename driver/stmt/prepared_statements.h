// SQLPrepareW and SQLExecute: the text is translated once and kept with its
// parameter markers; the server either makes a plan for it (sp_prepare on
// TDS 7, a generated procedure on TDS 4.2) or only checks it without running
// it. SQLExecute runs the kept text through the execution path.
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct ConnectionHandle;
struct StatementHandle;

// Lets the server compile the statement text without running it (SET NOEXEC,
// or SET PARSEONLY around the CREATE of a module). 0, 1 or -1.
int PrepareCheckBatch(StatementHandle* statement);

// 1 when text opens with CREATE and a word whose second letter is neither
// A nor N (any case): procedures, views, triggers, rules and defaults,
// which NOEXEC would not check. Else 0.
int NeedsParseOnly(const ConnectionHandle* connection, const SQLWCHAR* text, int32_t length);

// 1 when a parameter is bound as SQL_TIMESTAMP of column size 23 with a kind
// other than input, so the server's own description of it is wanted.
int NeedsParameterRedescribe(StatementHandle* statement);

// Copies the described SQL type and column size of each parameter of other
// into the described fields of the statement's parameter records.
void CopyDescribedParams(StatementHandle* statement, StatementHandle* other);

// Asks the server, through the connection's second internal statement, for
// the types of the parameters of text (prepared there and described) and
// copies them into the statement's described fields. SQL_SUCCESS, or
// SQL_ERROR with the second statement's messages moved to the statement.
// Nothing happens when no parameter needs it, without a second statement
// or when this is it.
int RedescribeParameters(StatementHandle* statement, const SQLWCHAR* text, int32_t length);

// --- entry-point bodies ------------------------------------------------------
int PrepareStatement(SQLHSTMT, SQLWCHAR*, SQLINTEGER);

int ExecutePrepared(SQLHSTMT);
