// Escape translation for a statement: procedure-call escapes mark the
// statement's parameters and may go as a remote procedure call.
#pragma once

struct ByteBuffer;
struct ConnectionHandle;
struct StatementHandle;

// The escape loop over the text in *text (edited in place; it may move).
// 0 done, 1 done with a warning posted, -1 failed with the diagnostic posted
// on diagHandle when given, else on the statement, or on the connection
// when there is none. A statement's call that translates text for itself
// passes its statement as diagHandle: the connection's list is shared with
// the calls of other threads.
int TranslateEscapes(StatementHandle* statement, ConnectionHandle* connection, ByteBuffer** text,
                     void* diagHandle = nullptr);

// Escapes (unless the statement's SQL_ATTR_NOSCAN is on), then the fix-ups:
// AS aliases blanked in select lists for servers without them, ASC and DESC
// blanked in CREATE INDEX column lists for servers of major version 7 or
// lower. Same results as TranslateEscapes.
int TranslateSqlText(StatementHandle* statement, ConnectionHandle* connection, ByteBuffer** text);
