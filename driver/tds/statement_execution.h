// Running a statement's text on the server as a language batch and reading
// its reply up to the first result.
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <cstdint>

struct StatementHandle;

// Sends units (count UTF-16 units) as one language batch for the statement
// and reads the reply up to its first result. Returns the reply loop's
// result: 0, 1, or -1 with diagnostics on the statement.
int SendLanguageBatch(StatementHandle* statement, const SQLWCHAR* units, int64_t count);

// Body of SQLExecDirectW.
int ExecDirect(SQLHSTMT statement, SQLWCHAR* text, SQLINTEGER length);
