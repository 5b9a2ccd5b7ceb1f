// Translation of ODBC escape clauses ({...} and the long form between
// "--(*vendor(microsoft),product(odbc)" and "*)--") in UTF-16 statement text,
// plus the CREATE INDEX and AS fix-ups for older servers.
#pragma once


#include <sql.h>
#include <sqlucode.h>

#include <cstdint>
#include "driver/messages/message_numbers.h"
#include <sqlext.h>
#include <string>
#include <vector>

struct ByteBuffer;
struct ConnectionHandle;
struct StatementHandle;

// Escape kinds of ClassifyEscape.
enum EscapeKind {
  kEscapeUnknown = 0,
  kEscapeDate = 1,
  kEscapeTime = 2,
  kEscapeTimestamp = 3,
  kEscapeFunction = 4,
  kEscapeInterval = 5,
  kEscapeOuterJoin = 6,
  kEscapeCall = 7,
  kEscapeLike = 8,
  kEscapeEncrypt = 9,
  kEscapeGuid = 10,
};

// Start of the next escape's content (after "{" or "--(*"), innermost first,
// or length when there is none. *contentLength counts the units up to the
// closing; *markerLength is the long-form marker with its blanks (0 for a
// brace); *insideCall tells that the escape lies in a procedure-call escape.
int32_t FindNextEscape(const ConnectionHandle* connection, const SQLWCHAR* text, int32_t length,
                       int32_t* contentLength, int32_t* markerLength, bool* insideCall);
// The same search for other callers: returns the position after the opening
// and the content and marker lengths; the flag is the inside-a-call flag.
int32_t LocateEscapeClause(const ConnectionHandle* connection, const SQLWCHAR* text, int32_t length,
                           int32_t* contentLength, int32_t* prefixLength, bool* flag);

// Kind of the escape whose content (after any long-form marker) is text;
// *consumed counts the keyword with its blanks; *returnValue the "?=" form.
int ClassifyEscape(const ConnectionHandle* connection, const SQLWCHAR* text, int32_t length,
                   int32_t* consumed, bool* returnValue);

// The per-kind translators: content after the keyword (for an interval the
// content from the word INTERVAL on). Each returns 0, a driver message
// number, 65535 or 65534, or 20461 (done, fraction lost), and sets *keep
// when the escape is to stay as written.
int TranslateDateTimeEscape(const void* handle, const ConnectionHandle* connection, ByteBuffer** output,
                            int kind, const SQLWCHAR* content, int32_t length, bool* keep);
int TranslateOuterJoin(const void* handle, const ConnectionHandle* connection, ByteBuffer** output,
                       const SQLWCHAR* content, int32_t length, bool* keep);
int TranslateProcedureCall(const void* handle, const ConnectionHandle* connection, ByteBuffer** output,
                           const SQLWCHAR* content, int32_t length, bool returnValue, bool* keep);
int TranslateLikeEscape(const void* handle, const ConnectionHandle* connection, ByteBuffer** output,
                        const SQLWCHAR* content, int32_t length, bool* keep);
int TranslateEncryptEscape(const void* handle, const ConnectionHandle* connection, ByteBuffer** output,
                           const SQLWCHAR* content, int32_t length, bool* keep);

// The escape loop over the text in *text (edited in place; it may move).
// 0 done, 1 done with a warning posted, -1 failed with the diagnostic posted
// on diagHandle when given, else on the statement, or on the connection
// when there is none. A statement's call that translates text for itself
// passes its statement as diagHandle: the connection's list is shared with
// the calls of other threads.
int TranslateEscapes(StatementHandle* statement, ConnectionHandle* connection, ByteBuffer** text,
                     void* diagHandle = nullptr);

// --- escape translation ------------------------------------------------------
// Escapes (unless the statement's SQL_ATTR_NOSCAN is on), then the fix-ups:
// AS aliases blanked in select lists for servers without them, ASC and DESC
// blanked in CREATE INDEX column lists for servers of major version 7 or
// lower. Same results as TranslateEscapes.
int TranslateSqlText(StatementHandle* statement, ConnectionHandle* connection, ByteBuffer** text);
