// Making a plan on the server for a prepared statement: an sp_prepare RPC
// on TDS 7, a generated "create proc" batch on TDS 4.2. Once the plan
// exists the statement's text becomes the call that executes it.
#pragma once


#include <sql.h>
#include <sqlucode.h>

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct ByteBuffer;
struct ConnectionHandle;
struct StatementHandle;

// Sends the prepare request that BuildPrepareRequest made for the statement
// and reads the reply. *prepared is 1 when a plan was made (the statement
// text is then the call escape that runs it and the old text is kept as the
// restore text), else 0 (plan state -1: executed directly, or 0: deferred
// because another thread's statement holds the wire). Returns 0, 1 or -1.
int PrepareOnServer(StatementHandle* statement, ByteBuffer* request, int* prepared);

// Sends text (units) as one language batch on the statement with its query
// time-out and reads the reply up to the first result: 0, 1 or -1.
int SendPrepareBatch(StatementHandle* statement, const SQLWCHAR* text, int32_t units);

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
