// Ending transactions: SQLEndTran for one connection or for every connection
// of an environment.
#pragma once

#include <sql.h>
#include "driver/messages/message_numbers.h"

struct ConnectionHandle;

// Commits (SQL_COMMIT) or rolls back (SQL_ROLLBACK) the connection's open
// transaction: the connection's statements close their result sets (a
// server cursor stays open when the cursor-commit behaviour attribute asks
// for it) and a conditional COMMIT or ROLLBACK batch runs on the internal
// statement. Nothing is sent when no transaction is open. 0, 1 or -1, with
// the diagnostics on the connection.
int EndTransaction(ConnectionHandle* connection, int completionType);

// Body of SQLEndTran.
int DrvEndTran(SQLSMALLINT handleType, SQLHANDLE handle, SQLSMALLINT completionType);
