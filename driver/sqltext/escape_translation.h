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
struct ConvTimestamp;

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

// Marks that stand for the braces of date and time literals kept inside
// procedure-call escapes.
inline constexpr SQLWCHAR kKeptOpen = 0x0002;
inline constexpr SQLWCHAR kKeptClose = 0x0003;

// Reads the content of a date, time or timestamp escape of this kind into
// *ts; 0 or the conversion message that refuses it. *fractionDigits (when
// given) receives the number of fraction digits written.
uint16_t ParseDateTimeEscape(int kind, const SQLWCHAR* content, int32_t length, ConvTimestamp* ts,
                             int* fractionDigits = nullptr);

// A lost fraction is a warning for ODBC 2 applications and an error
// otherwise: the message rc becomes for this connection.
int FractionRule(const ConnectionHandle* connection, int rc);

// A call escape after the first one of a text sent as one request.
struct LaterCall {
  std::vector<SQLWCHAR> content;  // after the keyword call
  bool returnValue;               // "?=call": its first marker takes the return status
};

// RPC outcome of a procedure-call escape.
enum CallRpcResult { kCallRpcBuilt, kCallRpcTextMode, kCallRpcFailed };

// What a statement adds to escape translation. The pass here knows text
// only; the statement engine implements these to mark procedure calls on
// its statement and to send a call as a remote procedure call.
class StatementEscapeHooks {
 public:
  // A new translation: no parameter takes its default, no call is an RPC.
  virtual void BeginTranslation() = 0;
  // A failed translation: no call is an RPC, no marker takes a return status.
  virtual void ForgetCall() = 0;
  // The markers of a procedure-call escape with markersBefore markers ahead
  // of it; 0 or the driver message that refuses it.
  virtual int MarkProcedureCall(int32_t markersBefore, bool returnValue) = 0;
  // Whether the text around the escape (the escape between from and to)
  // lets the call go as an RPC; later call escapes go to *laterCalls.
  virtual bool CallMayBeRpc(const SQLWCHAR* text, int32_t length, int32_t from, int32_t to,
                            std::vector<LaterCall>* laterCalls) = 0;
  // A prepare is under way: the RPC is built at execution.
  virtual bool PrepareUnderWay() = 0;
  virtual void SetRpcCall(bool on) = 0;
  // Builds the request of the call (and of laterCalls) on the statement.
  virtual CallRpcResult BuildProcedureCallRpc(const SQLWCHAR* rest, int32_t restLength, int32_t markersBefore,
                                              bool returnValue, const std::vector<LaterCall>& laterCalls,
                                              int* rc, bool* warned) = 0;

 protected:
  ~StatementEscapeHooks() = default;
};

// The escape loop over the text in *text (edited in place; it may move).
// 0 done, 1 done with a warning posted, -1 failed with the diagnostic posted
// on diagHandle when given, else on the connection. hooks is null for text
// translated without a statement.
int TranslateEscapesWith(StatementEscapeHooks* hooks, ConnectionHandle* connection, void* diagHandle,
                         ByteBuffer** text);

// Escapes (unless noScan), then the fix-ups: AS aliases blanked in select
// lists for servers without them, ASC and DESC blanked in CREATE INDEX
// column lists for servers of major version 7 or lower. Same results as
// TranslateEscapesWith.
int TranslateSqlTextWith(StatementEscapeHooks* hooks, bool noScan, ConnectionHandle* connection,
                         void* diagHandle, ByteBuffer** text);
