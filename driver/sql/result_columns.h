// Result columns of a statement as the describing entry points see them,
// including those of a prepared statement that has not run yet.
#pragma once

struct StatementHandle;

// A prepared statement that has not run and whose columns are not described
// yet gets them now: its describe-only text runs on the connection's
// internal statement and the columns of the reply become the statement's.
// 0 (also when there is nothing to do), or -1 with diagnostics posted.
int DescribePreparedColumns(StatementHandle* statement);

// Number of result columns the describing entry points answer.
int ResultColumnCount(StatementHandle* statement);
