// Date/time parameter rewrite: parameters bound to the server's 2008 date
// and time types travel to the platform driver as text in the mapper's own
// storage, and output values come back into the application's buffers.
// The execute path calls these around the platform's execution, with the
// statement's list installed: their records land there.
#pragma once

#include "windows/mapper/mapper.h"

// Finds the targets of the statement's rewritten parameters (a temporary
// prepare on the platform); direct is 1 from SQLExecDirectW, 0 from
// SQLExecute. Always 0.
int discoverParamTypes(HstmtTable* stmt, const ushort* text, long long length, int direct);

// Writes every rewritten input parameter as text before execution.
// 0, or 1 on failure (a record is on the statement's list).
int convertDateTimeParams(HstmtTable* stmt);

// Copies output values back after the statement produced them. 0, or 1 on
// failure; *warned is set when a warning was posted.
int returnOutputDateTimeParams(HstmtTable* stmt, int* warned);

// Marks rewritten input parameters as ignored before further results are
// read. Always 0.
int ignoreInputTextParams(HstmtTable* stmt);
