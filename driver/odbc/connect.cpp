/*
 * Opens, sets up, browses and closes ODBC connections, and also opens helper connections cloned
 * from a busy one. A connect gathers its values in the keyword slots of an attribute record, opens
 * the code page converters, logs in through ConnectToServer and then prepares the session with
 * RunSessionSetupBatch. The login has to come first, because the setup picks its text by the
 * server version and capability flags kept on the handle. Diagnostics of internal batches may land
 * on the internal statement and are moved to the connection, where the application looks for them.
 * The login deadline on the handle covers the setup too and is cleared when the connect ends.
 */
#include "driver/odbc/connect.h"

#include <unicode/ucnv.h>
#include <time.h>

#include <algorithm>

#include <cstring>
#include <vector>

#include "driver/odbc/connect_prompt.h"
#include "driver/odbc/connect_retries.h"
#include "driver/core/attribute_numbers.h"
#include "driver/odbc/connection_keywords.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/core/profile_files.h"
#include "driver/core/profile_values.h"
#include "driver/odbc/server_properties.h"
#include "driver/core/string_table.h"
#include "driver/core/codepage_convert.h"
#include "driver/core/text_copier.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/async_state.h"
#include "driver/odbc/connection_attributes.h"
#include "driver/stmt/server_prepare.h"
#include "driver/tds/connect_channel.h"
#include "driver/stmt/connection_records.h"
#include "util/text/app_codepage.h"

namespace {

using U16 = std::u16string;

// The default length of -3 is SQL_NTS, which copies up to the terminator. Another negative length
// gives an empty string, and so does a null text. The limit cuts silently: length 40 with limit 32
// yields 32 units.
U16 ToU16(const SQLWCHAR* text, int64_t length = -3, size_t limit = SIZE_MAX) {
  U16 out;
  if (text == nullptr) return out;
  if (length == SQL_NTS) {
    for (size_t i = 0; text[i] != 0 && i < limit; ++i) out.push_back(char16_t(text[i]));
  } else {
    // An explicit length copies zero units inside the text as well; only the terminated form stops
    // at them.
    for (int64_t i = 0; i < length && size_t(i) < limit; ++i) out.push_back(char16_t(text[i]));
  }
  return out;
}

// The pointer is into the string itself, so it is good only while that string lives unchanged; do
// not pass a temporary whose result is kept.
const SQLWCHAR* W(const U16& s) { return reinterpret_cast<const SQLWCHAR*>(s.c_str()); }

// A string or buffer length below zero that is not SQL_NTS is the
// application's mistake (HY090), not an empty string.
bool InvalidLength(const SQLWCHAR* text, SQLSMALLINT length) {
  // A null text passes with any length, since ToU16 and the password loop read nothing from it.
  return text != nullptr && length < 0 && length != SQL_NTS;
}

// Cuts the value at kSlotValueUnits - 1 to leave room for the terminator. The slot's flags are not
// touched; a caller that wants the value to count as given sets them itself.
void SetSlot(AttributeSlot* slot, const U16& value) {
  size_t n = std::min<size_t>(value.size(), kSlotValueUnits - 1);
  for (size_t i = 0; i < n; ++i) slot->value[i] = value[i];
  slot->value[n] = 0;
}

// The limit leaves out the terminator, so dst must hold limit + 1 units. A null src writes an
// empty string.
void CopyField(SQLWCHAR* dst, size_t limit, const SQLWCHAR* src) {
  size_t i = 0;
  for (; src != nullptr && src[i] != 0 && i < limit; ++i) dst[i] = src[i];
  dst[i] = 0;
}

// Folds ASCII letters only, whatever the locale: "MASTER" equals "master", while accented letters
// must match exactly. The strings are equal only if they end at the same place.
bool EqualNoCase(const SQLWCHAR* a, const char16_t* b) {
  for (size_t i = 0;; ++i) {
    char16_t x = a[i], y = b[i];
    if (x < 128 && x >= 'A' && x <= 'Z') x = char16_t(x + 32);
    if (y < 128 && y >= 'A' && y <= 'Z') y = char16_t(y + 32);
    if (x != y) return false;
    if (x == 0) return true;
  }
}

bool EqualNoCase(const SQLWCHAR* a, const SQLWCHAR* b) {
  U16 bb = ToU16(b);
  return EqualNoCase(a, bb.c_str());
}

// Slots are raw 64-bit values. For a string attribute such as kAttrAttachFile the value is a
// pointer, which the user of the slot casts back.
int64_t Attr(ConnectionHandle* c, int32_t attribute) { return GetConnectionAttributeSlot(c, attribute); }

// Opens the client, server and second client converters; -1 with the
// conversion error posted when one cannot be opened. The client converter
// goes to the notice, which tells the environment of it.
int OpenConverters(ConnectionHandle* c, bool fallbackAndNotice, ClientConverterNotice* notice) {
  if (CheckClientCodePage(c) != 0) return -1;
  UErrorCode e = U_ZERO_ERROR;
  UConverter* client = ucnvOpenAppCodePage(c->clientCodePage, &e);
  if (U_FAILURE(e)) {
    PostConversionError(c, e);
    return -1;
  }
  // Fallback mappings need the caller's request, code page 18 and the setting at 1 together. The
  // answer is kept so that the second client converter is set up like the first.
  const bool fallback = fallbackAndNotice && c->clientCodePage == 18 && c->codePageFallback == 1;
  if (fallback) ucnv_setFallback(client, true);
  if (fallbackAndNotice) {
    c->substitutionNotice.lost = 0;
    // This ICU call only reads the current callback and its context; it installs nothing.
    ucnv_getFromUCallBack(client, &c->substitutionNotice.previousCallback,
                          &c->substitutionNotice.previousContext);
  }
  // Stored on the handle before the server converter is opened, so a later failure here returns -1
  // with this converter still in place.
  c->clientConverter = client;
  // A verdict reached with an earlier converter says nothing about the new one, so it goes back to
  // zero.
  c->clientAsciiVerdict.store(0, std::memory_order_relaxed);
  if (notice != nullptr) notice->Opened(client);
  UConverter* server = ucnvOpenAppCodePage(c->serverCodePage, &e);
  if (U_FAILURE(e)) {
    PostConversionError(c, e);
    return -1;
  }
  c->serverConverter = server;
  c->serverAsciiVerdict.store(0, std::memory_order_relaxed);
  // Set only if both code page numbers are non-negative; one negative number is enough to leave it
  // at 0.
  c->codePagesKnown = (c->clientCodePage >= 0 && c->serverCodePage >= 0) ? 1 : 0;
  // An ICU converter carries conversion state and cannot serve two conversions at once, hence a
  // second one for the same code page.
  UConverter* second = ucnvOpenAppCodePage(c->clientCodePage, &e);
  if (U_FAILURE(e)) {
    PostConversionError(c, e);
    return -1;
  }
  if (fallback) ucnv_setFallback(second, true);
  c->secondClientConverter = second;
  return 0;
}

// Where internal batches post their messages.
void* BatchTarget(ConnectionHandle* c) {
  return c->internalStatement != nullptr ? static_cast<void*>(c->internalStatement) : c;
}

// Without an internal statement the batch has already posted on the connection, and there is
// nothing to move.
void MoveToConnection(ConnectionHandle* c) {
  if (c->internalStatement != nullptr) MoveDiagRecords(c, c->internalStatement);
}

// Hands every row of the reply to the server-information handler.
int ApplyServerRows(ConnectionHandle* c, const InternalReply& reply) {
  int result = 0;
  for (const InternalResultSet& set : reply.results) {
    if (set.columns.empty()) continue;
    for (const auto& values : set.rows) {
      std::optional<U16> id = InternalValueText(c, set.columns[0], values[0]);
      // A row whose first column is null has no number to choose a handler by and is skipped.
      if (!id) continue;
      int rowId = 0;
      for (char16_t ch : *id) {
        // Reads leading digits and stops at the first other character. The bound keeps the next
        // multiplication far from overflow: "1234567" stops after six digits with 123456, and the
        // largest possible result is 1000009.
        if (ch < '0' || ch > '9' || rowId > 100000) break;
        rowId = rowId * 10 + (ch - '0');
      }
      // These strings own the text that row only points to, so they must live until
      // ApplyServerInfoRow returns. Columns 1 to 4 go to entries 2 to 5; entries 0 and 1 stay
      // null, as does the entry of a null value.
      U16 wide[6];
      std::string narrow[6];
      ServerInfoRow row{};
      // The handler numbers columns from 1, as SQLGetData does.
      for (size_t col = 1; col < values.size() && col < 5; ++col) {
        const size_t number = col + 1;
        std::optional<U16> t = InternalValueText(c, set.columns[col], values[col]);
        std::optional<std::string> n = InternalValueNarrow(set.columns[col], values[col]);
        if (t) {
          wide[number] = t->substr(0, 256);
          row.text[number] = W(wide[number]);
        }
        if (n) {
          narrow[number] = n->substr(0, 512);
          row.narrow[number] = narrow[number].c_str();
        }
      }
      int r = ApplyServerInfoRow(c, rowId, c->internalStatement, row);
      // Such a row counts neither as a warning nor as an error, so it is left out before messages
      // are moved or results combined.
      if (r == kServerRowOlderThan8) continue;
      if (r != 0) MoveToConnection(c);
      result = CombineResults(result, r);
      // An error ends the work at once and the rows after it are not applied; a warning is
      // remembered and the loop goes on.
      if (r == -1) return result;
    }
  }
  return result;
}

int SendSetupText(ConnectionHandle* c, const U16& text, InternalReply& reply) {
  // Right after the login, the login time-out bounds the setup too: each
  // wait gets what is left of it (a second at least: 0 is no limit), and
  // past it the attention is not waited for (see SendAttention).
  int timeout = ConnectionRequestTimeout(c);
  if (const int64_t deadline = c->io.connectDeadlineMs.load(); deadline != 0) {
    timespec now{};
    // The monotonic clock does not jump when the system time is set. The stored deadline has to be
    // on the same clock for the difference to mean anything.
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t left = deadline - (int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    // Rounds up to whole seconds: 2300 ms left gives 3, and a deadline already past gives 1. The
    // upper bound lets the seconds be turned into milliseconds within 32 bits.
    const int seconds = int(std::clamp<int64_t>((left + 999) / 1000, 1, INT32_MAX / 1000));
    // A request time-out of 0 means no limit, so the login's remainder replaces it; otherwise the
    // smaller wins, as 3 does over 30.
    if (timeout == 0 || seconds < timeout) timeout = seconds;
  }
  return RunInternalBatch(c, BatchTarget(c), text, timeout, reply);
}

// The returned count is used as the length, so a count of zero gives an empty string and nothing
// is added to the batch.
U16 DriverString(ConnectionHandle* c, int id) {
  SQLWCHAR buffer[700];
  int n = LoadDriverString(c, id, buffer, 700);
  return ToU16(buffer, n);
}

// True if any one of the bits is set, not only if all are: 0x8000 | 0x10000 asks for either.
bool HasBits(uint32_t flags, uint32_t bits) { return (flags & bits) != 0; }

}  // namespace

namespace {

// prefix + name + closer, with every closer inside the name doubled, so the
// name stays one identifier or literal whatever it holds.
U16 QuotedStatement(const char16_t* prefix, const U16& name, char16_t closer) {
  U16 out = prefix;
  for (char16_t ch : name) {
    out.push_back(ch);
    if (ch == closer) out.push_back(closer);
  }
  out.push_back(closer);
  return out;
}

}  // namespace

// Only the closing bracket is doubled: the name a]b becomes use [a]]b].
U16 UseDatabaseText(const U16& database) { return QuotedStatement(u"use [", database, u']'); }

// An apostrophe in the name is doubled, so a'b becomes set language N'a''b'.
U16 SetLanguageText(const U16& language) { return QuotedStatement(u"set language N'", language, u'\''); }

// Copies the login values from the slots to the handle, then logs in with the failover settings
// read from the same slots. It leaves the state at kConnConnecting, whatever the result; the
// caller sets the final one. A browse passes zero for takeDatabaseAndLanguage and sends those two
// after the login.
int ConnectToServer(ConnectionHandle* c, AttributeSlot* s, int takeDatabaseAndLanguage) {
  c->state = kConnConnecting;
  CopyField(c->dataSourceName, 32, s[kKwDsn].value);
  CopyField(c->server, 128, s[kKwServer].value);
  CopyField(c->loginId, 128, s[kKwUid].value);
  CopyField(c->password, 128, s[kKwPwd].value);
  if (takeDatabaseAndLanguage) {
    // A value flagged as default is not copied, so the handle keeps the database or language it
    // already had.
    if (!(s[kKwDatabase].flags & kSlotDefault)) CopyField(c->currentDatabase, 128, s[kKwDatabase].value);
    if (!(s[kKwLanguage].flags & kSlotDefault)) CopyField(c->currentLanguage, 128, s[kKwLanguage].value);
    const auto* attach = reinterpret_cast<const SQLWCHAR*>(Attr(c, kAttrAttachFile));
    if (attach != nullptr) CopyField(c->attachFileName, 4096, attach);
  }
  char alternates[kAlternateServersBytes];
  int64_t retryCount = 0, retryDelay = 0;
  int loadBalancing = 0;
  ReadFailoverSettings(alternates, &retryCount, &retryDelay, &loadBalancing, c, s);
  int r = ConnectWithFailover(alternates, retryCount, retryDelay, loadBalancing, c, s);
  // The value 2 is settled by the server's major version: 10 or lower gives 1, 11 gives 0. Other
  // values stay as they were set.
  if (c->outOfBandBehavior == 2) c->outOfBandBehavior = c->serverVersion[0] <= 10 ? 1 : 0;
  return r;
}

// Returns 0 without a round trip when the database is already current or is the word "(Default)".
// With strict set, a refusal stays an error; without it, the listed server errors become a warning
// and the session goes on in its present database.
int UseDatabase(ConnectionHandle* c, const SQLWCHAR* database, bool strict) {
  if (EqualNoCase(database, c->currentDatabase) || EqualNoCase(database, u"(Default)")) return 0;
  U16 text = UseDatabaseText(ToU16(database));
  // Appended piece by piece: g++ 12 at -O3 warns wrongly about "a" + b.
  if (c->serverVersion[0] == 7) text.append(u" ").append(DriverString(c, 203));
  else if (c->serverVersion[0] >= 8) text.append(u" ").append(DriverString(c, 204));
  InternalReply reply;
  int r = SendSetupText(c, text, reply);
  if (r != 0) {
    int number = 0;
    int32_t native = 0;
    // Only looks at the first record; the branches below decide whether the records are cleared
    // and replaced or moved to the connection.
    PeekFirstDiag(BatchTarget(c), &number, &native);
    if (strict) {
      if (number == kMsgSyntaxError) {
        ClearDiagRecords(BatchTarget(c));
        PostDiagMessage(c, kMsgServerRefused);
      } else {
        MoveToConnection(c);
      }
    } else if (native == 916 || native == 911 || (native >= 4060 && native <= 4063) ||
               number == kMsgSyntaxError) {
      ClearDiagRecords(BatchTarget(c));
      // The server's own error number goes along with the driver's message, so the application can
      // still tell why the database was not changed.
      PostDiagMessageNative(c, kMsgDatabaseNotChanged, native);
      r = 1;
    } else {
      MoveToConnection(c);
    }
  }
  // Also runs after a refusal turned into a warning, since r is then 1; only a real error skips
  // the rows.
  if (r != -1) r = CombineResults(r, ApplyServerRows(c, reply));
  return r;
}

// Works like UseDatabase, but applies no rows from the reply.
int SetLanguage(ConnectionHandle* c, const SQLWCHAR* language, bool strict) {
  if (EqualNoCase(language, c->currentLanguage) || EqualNoCase(language, u"(Default)")) return 0;
  InternalReply reply;
  int r = SendSetupText(c, SetLanguageText(ToU16(language)), reply);
  if (r != 0) {
    int number = 0;
    int32_t native = 0;
    PeekFirstDiag(BatchTarget(c), &number, &native);
    // Error 2743 is a warning even when strict is set; 4017 and 2740 are warnings only when it is
    // not. Anything else keeps its result and its messages.
    if (native == 2743 || (!strict && (native == 4017 || native == 2740))) {
      ClearDiagRecords(BatchTarget(c));
      PostDiagMessageNative(c, kMsgLanguageNotChanged, native);
      r = 1;
    } else {
      MoveToConnection(c);
    }
  }
  return r;
}

// Brings a fresh login to the state the attributes ask for: database and language as statements of
// their own where needed, then the other settings in one batch. The result is the combined one of
// the steps, and a warning does not stop them.
int RunSessionSetupBatch(ConnectionHandle* c, const SQLWCHAR* database, const SQLWCHAR* language,
                         bool autoTranslate) {
  (void)autoTranslate;
  // The connect ends with the setup: the login time-out bounds nothing after.
  struct ConnectEnd {
    ConnectionHandle* c;
    // A destructor, so that the early returns below end the deadline as well.
    ~ConnectEnd() { c->io.connectDeadlineMs = 0; }
  } connectEnd{c};
  int r = 0;
  // A new session: no row count limit and browse mode off, whatever the
  // connection's previous session had.
  c->rowCountSent = 0;
  c->flags &= uint16_t(~kConnNoBrowseTable);
  const uint32_t caps = c->capabilityFlags;
  const bool unicode = HasBits(caps, 0x10000);
  // A browse logs in without passing on its database and language, so they are sent here even to a
  // server with the 0x10000 bit. This relies on browseState still being set during the setup.
  if (!unicode || c->browseState != nullptr) {
    if (database != nullptr && database[0] != 0)
      r = UseDatabase(c, database, (c->postLoginSwitches & 1) != 0);
    if (language != nullptr && language[0] != 0)
      r = CombineResults(r, SetLanguage(c, language, (c->postLoginSwitches & 2) != 0));
    // An error here ends the setup before the batch; UseDatabase and SetLanguage have already seen
    // to their messages.
    if (r != 0 && r != 1) return r;
  }
  const bool modern = HasBits(caps, 0x8000 | 0x10000);
  U16 batch;
  if (unicode) {
    if (c->serverVersion[0] == 7) batch += DriverString(c, 203);
    else if (c->serverVersion[0] >= 8) batch += DriverString(c, 204);
    c->textSizeSent = 0;
  } else {
    // This branch has no 0x10000 bit, so modern here means 0x8000. That bit is tested ahead of
    // 0x4000: a server with both gets text 202, not 201.
    batch += DriverString(c, modern ? 202 : HasBits(caps, 0x4000) ? 201 : 200);
  }
  if (modern) {
    U16 app = ToU16(c->applicationName);
    U16 lower;
    for (char16_t ch : app) lower.push_back(ch < 128 ? char16_t(std::tolower(int(ch))) : ch);
    // rfind from position 0 is a prefix test. The second word is looked for from index 9, right
    // after the nine letters of the prefix.
    if (lower.rfind(u"microsoft", 0) == 0 && lower.find(u"query", 9) != U16::npos)
      batch += DriverString(c, 419);
  }
  // Isolation 2, read committed, is not sent. For the others the value is the offset of the text:
  // 1 loads 478, 4 loads 481 and 8 loads 485; values above 8 are left out.
  const int64_t isolation = Attr(c, SQL_ATTR_TXN_ISOLATION);
  if (!HasBits(caps, 0x4) && isolation != 2 && isolation >= 1 && isolation <= 8)
    batch.append(u" ").append(DriverString(c, 477 + int(isolation)));
  // Text 350 goes with autocommit off and 351 with it on. A server with the 0x10000 bit is told
  // only when it is off.
  const int64_t autocommit = Attr(c, SQL_ATTR_AUTOCOMMIT);
  if (HasBits(caps, 0x2000) && (!unicode || autocommit == 0))
    batch.append(u" ").append(DriverString(c, 350 + (autocommit != 0 ? 1 : 0)));
  if (modern && Attr(c, kAttrFallbackConnect) == 1) batch += DriverString(c, 423);
  if (modern && Attr(c, kAttrAnsiNulls) == 0) batch += DriverString(c, 421);
  if (unicode && (Attr(c, kAttrAnsiNulls) == 0 || Attr(c, kAttrConcatNullYieldsNull) == 0)) batch += DriverString(c, 422);
  // The two kinds of server are told about different values: modern ones only when the attribute
  // is 0, older ones only when it is 1.
  if (HasBits(caps, 0x4000 | 0x8000 | 0x10000)) {
    if (modern && Attr(c, kAttrQuotedIdentifiers) == 0) batch += DriverString(c, 420) + u"off";
    if (!modern && Attr(c, kAttrQuotedIdentifiers) == 1) batch += DriverString(c, 420) + u"on";
  }
  if (batch.empty()) return r;
  InternalReply reply;
  r = CombineResults(r, SendSetupText(c, batch, reply));
  // Cleared whether or not the batch succeeded, so that the setup does not leave the connection
  // looking as if a transaction of the application were open.
  c->flags &= uint16_t(~kConnTransactionOpen);
  if (r != -1) {
    if (!unicode) c->capabilityFlags |= 0x1;
    r = CombineResults(r, ApplyServerRows(c, reply));
  }
  c->textSizeSent = 0;
  // Version 6.50 with build 224 or lower gets the setting again in a batch of its own. The build
  // number is stored low byte first: bytes 224 and 0 are 224, while 1 and 1 are 257 and do not
  // qualify.
  if ((r == 0 || r == 1) && Attr(c, kAttrQuotedIdentifiers) == 0 && c->serverVersion[0] == 6 &&
      c->serverVersion[1] == 50 && (c->serverVersion[2] | (c->serverVersion[3] << 8)) <= 224) {
    InternalReply second;
    r = CombineResults(r, SendSetupText(c, DriverString(c, 420) + u"off", second));
  }
  // A warning has messages too, so they are moved for results 1 and -1 alike.
  if (r == -1 || r == 1) MoveToConnection(c);
  return r;
}

// Gives a handle its starting attribute values for the next connect, except those the application
// set itself, which outlive a disconnect.
void ResetConnectionAttributes(ConnectionHandle* c) {
  struct Reset {
    int32_t attribute;
    int64_t value;
  };
  static const Reset kResets[] = {
      {SQL_ATTR_ACCESS_MODE, SQL_MODE_READ_WRITE},
      {SQL_ATTR_AUTOCOMMIT, SQL_AUTOCOMMIT_ON},
      {SQL_ATTR_LOGIN_TIMEOUT, 15},
      {SQL_ATTR_TXN_ISOLATION, SQL_TXN_READ_COMMITTED},
      {SQL_ATTR_PACKET_SIZE, 0},
      {SQL_ATTR_AUTO_IPD, 0},
      {kAttrRemotePasswords, 0},
      {kAttrProceduresForPrepare, 1},
      {kAttrIntegratedLogin, 0},
      {kAttrCursorCommitBehaviour, 0},
      {kAttrUserData, 0},
      {kAttrConnectionDead, 1},
      {kAttrFallbackConnect, 0},
      {kAttrPerfData, 0},
      {kAttrPerfDataLog, 0},
      {kAttrPerfQueryInterval, 30000},
      {kAttrPerfQueryLog, 0},
      {kAttrPerfQuery, 0},
      {kAttrPerfDataLogNow, 0},
      {kAttrQuotedIdentifiers, 1},
      {kAttrAnsiNulls, 1},
      {kAttrSerialiseCalls, 0},
      {kAttrSessionFlag, 1},
      {kAttrAttachFile, 0},
      {kAttrReplicationServer, 0},
      {kAttrClientId, 0},
      {kAttrRemoteUserServer, 0},
  };
  for (const Reset& r : kResets) {
    const int slot = ConnectionAttributeSlot(r.attribute);
    // An attribute without a slot is passed over. The check also has to come before the shift and
    // the array access below.
    if (slot < 0 || slot >= kConnAttrSlotCount) continue;
    // One bit for each slot in a 64-bit mask, so a slot number of 64 or more would not fit this
    // scheme.
    if (c->setByApplication & (uint64_t(1) << slot)) continue;
    // This slot owns a heap string, which must be freed before its pointer is overwritten with 0.
    if (r.attribute == kAttrAttachFile && c->attributes[slot] != 0)
      DrvHeapFree(c->heap, 0, reinterpret_cast<void*>(c->attributes[slot]));
    c->attributes[slot] = r.value;
  }
}

// Builds a "DSN=" string from the name, so the profile is read the same way as for a connection
// string, and then puts the user and password arguments into their slots. Those arguments are
// written after the profile is read and replace what it supplied, even with empty text.
int ConnectWithDsn(SQLHDBC handle, SQLWCHAR* dsn, SQLSMALLINT dsnLength, SQLWCHAR* user,
                   SQLSMALLINT userLength, SQLWCHAR* password, SQLSMALLINT passwordLength) {
  auto* c = static_cast<ConnectionHandle*>(handle);
  ClientConverterNotice notice(c->environment);
  const ConnectionLifeCall life(c);
  SerialisedCall serial(c);
  // Guards are destroyed in reverse order, so this lock is released before the serialised call
  // ends.
  const SectionLock transactions(&c->transactionLock);
  ClearDiagRecords(c);
  // Only a lookup of this call counts against its login time-out.
  c->io.lookupSpentMs = 0;
  if (InvalidLength(dsn, dsnLength) || InvalidLength(user, userLength) ||
      InvalidLength(password, passwordLength)) {
    PostDiagMessage(c, kMsgInvalidLength);
    return SQL_ERROR;
  }
  c->state = kConnNotConnected;
  c->profileNotUtf8 = 0;
  int r = SQL_ERROR;
  ConnectionAttributeRecord* record = AllocConnectionAttributeRecord(c);
  if (record != nullptr) {
    AttributeSlot* s = record->slots;
    U16 name = dsnLength > 0 || dsnLength == SQL_NTS ? ToU16(dsn, dsnLength, 32) : U16();
    SetSlot(&s[kKwDsn], name);
    // An empty name is not marked as given, so later steps can tell it from a named data source.
    if (!name.empty()) s[kKwDsn].flags |= kSlotGiven;
    U16 text = u"DSN=" + name;
    std::vector<U16> refusedToggles;
    ReadConnectionAttributes(c, record, nullptr, W(text), SQL_NTS, &refusedToggles);
    if (OpenConverters(c, true, &notice) == 0) {
      SetSlot(&s[kKwUid], ToU16(user, userLength, 128));
      // Straight into the slot: no temporary copy of the password.
      {
        int64_t i = 0;
        for (; password != nullptr && i < 128 &&
               (passwordLength == SQL_NTS ? password[i] != 0 : i < passwordLength);
             ++i)
          s[kKwPwd].value[i] = password[i];
        s[kKwPwd].value[i] = 0;
      }
      // Bit 1 makes the database change strict in RunSessionSetupBatch. A derived database gets
      // the lenient treatment, and so does the language here, since bit 2 is not set.
      c->postLoginSwitches = (s[kKwDatabase].flags & kSlotDerived) ? 0 : 1;
      CopyField(c->dataSourceName, 32, s[kKwDsn].value);
      CopyField(c->address, 4096, s[kKwAddress].value);
      r = ConnectToServer(c, s, 1);
      if (r == 0 || r == 1) {
        int u = RunSessionSetupBatch(c, s[kKwDatabase].value, s[kKwLanguage].value,
                                     ToggleIsOn(s[kKwAutoTranslate], kKwAutoTranslate) != 0);
        r = CombineResults(r, u);
        // The login worked but the session could not be set up, so the link is closed instead of
        // being left half prepared.
        if (r != 0 && r != 1) CloseNetConnection(c);
      }
    }
    // Told last: the login clears the records it finds.
    for (const U16& refused : refusedToggles) PostUnknownToggleValue(c, refused);
    // Only plain success is turned into a warning; an error must stay an error.
    if (r == SQL_SUCCESS && !refusedToggles.empty()) r = SQL_SUCCESS_WITH_INFO;
    FreeConnectionAttributeRecord(c, record);
  }
  r = TellLocaleCodesetFallback(c, r);
  r = TellProfileNotUtf8(c, r);
  // Comes after the two calls above because they may change the result that the state is taken
  // from.
  c->state = (r == 0 || r == 1) ? kConnConnected : kConnNotConnected;
  return r;
}

// Logs in from a connection string, prompting if the mode and the values call for it, and writes
// the completed string to out. A string that does not parse does not stop the attempt: it is
// remembered, reported at the end, and turns success into a warning.
int DriverConnect(SQLHDBC handle, SQLHWND window, SQLWCHAR* in, SQLSMALLINT inLength,
                  SQLWCHAR* out, SQLSMALLINT outSize, SQLSMALLINT* outLength, SQLUSMALLINT mode) {
  auto* c = static_cast<ConnectionHandle*>(handle);
  ClientConverterNotice notice(c->environment);
  const ConnectionLifeCall life(c);
  SerialisedCall serial(c);
  const SectionLock transactions(&c->transactionLock);
  ClearDiagRecords(c);
  // Only a lookup of this call counts against its login time-out.
  c->io.lookupSpentMs = 0;
  if (InvalidLength(in, inLength) || (out != nullptr && outSize < 0)) {
    PostDiagMessage(c, kMsgInvalidLength);
    return SQL_ERROR;
  }
  c->state = kConnNotConnected;
  c->profileNotUtf8 = 0;
  int r = SQL_ERROR;
  bool parseFailed = false;
  ConnectionAttributeRecord* record = AllocConnectionAttributeRecord(c);
  if (record != nullptr) {
    AttributeSlot* s = record->slots;
    // Only a null string can still have a negative length here, as InvalidLength has refused the
    // rest; it counts as empty.
    const int64_t length = inLength == SQL_NTS ? SQL_NTS : (inLength < 0 ? 0 : inLength);
    int tooLong = -1;
    std::u16string unknown;
    if (in != nullptr &&
        ParseConnectionString(in, length, s, kDriverConnectKeywords, &tooLong, &unknown, true) == 0)
      parseFailed = true;
    if (tooLong >= 0) {
      // A value cut to fit would log in with other credentials or reach
      // another server: refused, naming the keyword.
      PostKeywordValueTooLong(c, KeywordName(tooLong));
      FreeConnectionAttributeRecord(c, record);
      c->state = kConnNotConnected;
      return SQL_ERROR;
    }
    std::vector<U16> refusedToggles;
    ReadConnectionAttributes(c, record, window, in, in != nullptr ? length : 0, &refusedToggles);
    r = OpenConverters(c, false, &notice);
    if (r == 0) {
      r = SQL_ERROR;
      // Without a prompt, a user name that came from elsewhere than the string is emptied, though
      // its slot stays marked as given.
      if (mode == SQL_DRIVER_NOPROMPT && !(s[kKwUid].flags & kSlotFromString)) s[kKwUid].value[0] = 0;
      const bool haveAll = (s[kKwAddress].flags & kSlotGiven) && (s[kKwUid].flags & kSlotGiven) &&
                           (s[kKwPwd].flags & kSlotGiven);
      record->completionMode = mode;
      bool direct = false;
      if (mode == SQL_DRIVER_NOPROMPT) {
        direct = true;
      } else if (mode == SQL_DRIVER_COMPLETE || mode == SQL_DRIVER_COMPLETE_REQUIRED) {
        // A string that names the driver instead of a data source is as
        // complete as one that names a data source: it is tried first.
        const bool named = (s[kKwDsn].flags & kSlotGiven) || (s[kKwServer].flags & kSlotGiven) ||
                           (s[kKwDriver].flags & kSlotGiven);
        // Either integrated login with a named target, or user and password both from the string
        // together with an address and a named target. A string with a user but no password is
        // therefore not direct unless integrated login is on. SQL_DRIVER_PROMPT never gets here
        // and stays false.
        direct = (Attr(c, kAttrIntegratedLogin) != 0 && named) ||
                 ((s[kKwUid].flags & kSlotFromString) && (s[kKwPwd].flags & kSlotFromString) &&
                  (s[kKwAddress].flags & kSlotGiven) && named);
      }
      // r is still SQL_ERROR at this point, so posting the message is all that is needed for the
      // call to fail.
      if (mode == SQL_DRIVER_NOPROMPT && !haveAll) {
        PostDiagMessage(c, kMsgMissingLoginValues);
      } else {
        r = ConnectOrPrompt(record, window, direct);
      }
      if (r == 0 || r == 1) {
        // The database and language are taken back from the handle, so the output string names
        // what the session really uses, not what was asked for.
        if (!(s[kKwSaveFile].flags & kSlotGiven)) {
          SetSlot(&s[kKwDatabase], ToU16(c->currentDatabase));
          SetSlot(&s[kKwLanguage], ToU16(c->currentLanguage));
          for (int k : {int(kKwDatabase), int(kKwLanguage)})
            if (s[k].value[0] != 0) s[k].flags = uint16_t((s[k].flags | kSlotGiven) & ~kSlotDefault);
        }
        std::basic_string<SQLWCHAR> text;
        ComposeOutConnectionString(c, s, 2, 54, &text);
        // A warning, such as for an output string that did not fit, is combined in and does not
        // undo the connect.
        if (PutOutConnectionString(c, text, out, outSize, outLength) == SQL_SUCCESS_WITH_INFO)
          r = CombineResults(r, SQL_SUCCESS_WITH_INFO);
        if ((parseFailed || !refusedToggles.empty()) && r == 0) r = SQL_SUCCESS_WITH_INFO;
      }
    }
    // Told last, whatever the outcome: the connect's own steps clear the
    // records they find.
    if (parseFailed) {
      // Names the keyword if the parser reported one, and otherwise posts the general message.
      if (!unknown.empty())
        PostUnknownKeyword(c, unknown);
      else
        PostDiagMessage(c, kMsgBadConnectionString);
    }
    for (const U16& refused : refusedToggles) PostUnknownToggleValue(c, refused);
    FreeConnectionAttributeRecord(c, record);
  }
  r = TellLocaleCodesetFallback(c, r);
  r = TellProfileNotUtf8(c, r);
  c->state = (r == 0 || r == 1) ? kConnConnected : kConnNotConnected;
  return r;
}

// Keeps its attribute record on the handle between calls. Until one string brings the address,
// user and password together, it returns SQL_NEED_DATA with the list of what is wanted; then it
// logs in, sets up the session and returns the complete string.
int BrowseConnect(SQLHDBC handle, SQLWCHAR* in, SQLSMALLINT inLength, SQLWCHAR* out,
                  SQLSMALLINT outSize, SQLSMALLINT* outLength) {
  auto* c = static_cast<ConnectionHandle*>(handle);
  ClientConverterNotice notice(c->environment);
  const ConnectionLifeCall life(c);
  SerialisedCall serial(c);
  const SectionLock transactions(&c->transactionLock);
  ClearDiagRecords(c);
  // Only a lookup of this call counts against its login time-out.
  c->io.lookupSpentMs = 0;
  if (InvalidLength(in, inLength) || (out != nullptr && outSize < 0)) {
    // Refused before the browse moves on: the next call continues it.
    PostDiagMessage(c, kMsgInvalidLength);
    return SQL_ERROR;
  }
  c->state = kConnNotConnected;
  c->profileNotUtf8 = 0;
  int r = SQL_ERROR;
  std::basic_string<SQLWCHAR> text;
  auto* record = static_cast<ConnectionAttributeRecord*>(c->browseState);
  if (record == nullptr) {
    record = AllocConnectionAttributeRecord(c);
    c->browseState = record;
    c->browseStep = 0;
  }
  if (record != nullptr) {
    AttributeSlot* s = record->slots;
    static const int kBrowseList[] = {kKwDsn,  kKwDriver,   kKwUid,     kKwPwd,
                                      kKwApp,  kKwWsid,     kKwDatabase, kKwLanguage,
                                      kKwAddress, kKwOdbcAppCompat, kKwOdbcQiBehavior};
    for (int k : kBrowseList) {
      // The marks of earlier calls are dropped, so only keywords in this call's string count
      // below. A call with the user and password but no address has two of three and is asked
      // again.
      s[k].flags = uint16_t((s[k].flags & ~(kSlotGiven | kSlotFromString)) | kSlotRequested);
      if (kBrowseOptionalKeywords & (uint64_t(1) << k)) s[k].flags |= kSlotOptional;
    }
    const int64_t length = in == nullptr ? 0 : inLength == SQL_NTS ? SQL_NTS : std::max<int64_t>(inLength, 0);
    int tooLong = -1;
    if (in != nullptr && length != 0 &&
        ParseConnectionString(in, length, s, kBrowseConnectKeywords, &tooLong) == 0) {
      PostDiagMessage(c, kMsgBadConnectionString);
      // Parts read before the parse failed must not count as given, or the browse could go on with
      // half a string.
      for (int k : kBrowseList) s[k].flags &= uint16_t(~(kSlotGiven | kSlotFromString));
    }
    if (tooLong >= 0) {
      // As at SQLDriverConnect: a value cut to fit would reach another
      // server or log in as someone else. The browse starts over.
      ClearDiagRecords(c);
      PostKeywordValueTooLong(c, KeywordName(tooLong));
      FreeConnectionAttributeRecord(c, record);
      c->browseState = nullptr;
      c->browseStep = 0;
      c->state = kConnNotConnected;
      return SQL_ERROR;
    }
    if (s[kKwDsn].flags & kSlotGiven) ApplyKeywordOptions(c, s, s[kKwDsn].value);
    const int fromString = ((s[kKwAddress].flags & kSlotFromString) ? 1 : 0) +
                           ((s[kKwUid].flags & kSlotFromString) ? 1 : 0) +
                           ((s[kKwPwd].flags & kSlotFromString) ? 1 : 0);
    if (fromString == 3) {
      CopyField(c->dataSourceName, 32, s[kKwDsn].value);
      CopyField(c->address, 4096, s[kKwAddress].value);
      // ConnectToServer takes the server from kKwServer, while a browse receives it as the
      // address.
      SetSlot(&s[kKwServer], ToU16(s[kKwAddress].value));
      // The application code page as a connect to the same data source
      // chooses it (the data source's, else the locale's), checked as the
      // converters open: a page that cannot serve fails the call, naming it.
      // The data source may have been named by an earlier call of the browse.
      U16 dsnText = u"DSN=" + ToU16(s[kKwDsn].value);
      ReadApplicationCodePage(c, s[kKwDsn].value[0] != 0 ? W(dsnText) : nullptr, SQL_NTS);
      if (OpenConverters(c, false, &notice) == 0) {
        // The same application name and workstation id as any other connect.
        SetLoginNames(c, s);
        ConnectToServer(c, s, 0);
        // The setup comes with a later call: the login time-out ends here.
        c->io.connectDeadlineMs = 0;
        // A step other than 0 sends the code below into the setup instead of asking for more
        // values.
        c->browseStep = 2;
      } else {
        // Nothing was sent: the next call starts the browse over.
        c->browseStep = 0;
        c->state = kConnNotConnected;
        // Returns past the common end, so it repeats the two notices and sets the state itself.
        // The record stays on the handle for the next call.
        return TellProfileNotUtf8(c, TellLocaleCodesetFallback(c, SQL_ERROR));
      }
    } else if (fromString > 0) {
      PostDiagMessage(c, kMsgCannotOpen);
    }
    if (c->browseStep == 0) {
      s[kKwAddress].value[0] = 0;
      s[kKwAddress].flags |= kSlotGiven;
      ComposeOutConnectionString(c, s, kKwAddress, kKwAddress, &text);
      for (int k : {int(kKwUid), int(kKwPwd), int(kKwApp), int(kKwWsid)}) {
        // The values are blanked before composing, so the request string cannot carry back a
        // password given earlier.
        s[k].value[0] = 0;
        s[k].flags |= kSlotGiven | kSlotRequested;
      }
      s[kKwAddress].flags |= kSlotGiven | kSlotRequested;
      ComposeOutConnectionString(c, s, kKwUid, kKwWsid, &text);
      PutOutConnectionString(c, text, out, outSize, outLength);
      r = SQL_NEED_DATA;
    } else {
      // Sets both strict bits, so a refused database fails the browse, and so does a refused
      // language unless the error is 2743.
      c->postLoginSwitches = 3;
      r = RunSessionSetupBatch(c, s[kKwDatabase].value, s[kKwLanguage].value,
                               ToggleIsOn(s[kKwAutoTranslate], kKwAutoTranslate) != 0);
      if (r != SQL_ERROR) {
        for (int k = kKwDsn; k <= kKwAddress; ++k)
          s[k].flags &= uint16_t(~(kSlotDerived | kSlotOptional | kSlotRequested));
        c->browseStep = 0;
        ComposeOutConnectionString(c, s, kKwDsn, kKwAddress, &text);
        if (PutOutConnectionString(c, text, out, outSize, outLength) == SQL_SUCCESS_WITH_INFO)
          r = SQL_SUCCESS_WITH_INFO;
        FreeConnectionAttributeRecord(c, record);
        // Cleared only now, since RunSessionSetupBatch tests it to decide whether to send the
        // database and language. The next browse starts with a new record.
        c->browseState = nullptr;
      } else {
        // The login or the setup failed: the next call starts the browse over.
        c->browseStep = 0;
      }
    }
  }
  r = TellLocaleCodesetFallback(c, r);
  r = TellProfileNotUtf8(c, r);
  c->state = (r == 0 || r == 1) ? kConnConnected : kConnNotConnected;
  return r;
}

// Refuses while calls are under way or a transaction is open, leaving the connection as it was.
// Otherwise it releases plans, closes the link and returns the handle to its starting values for
// another connect.
int DrvDisconnect(SQLHDBC handle) {
  auto* c = static_cast<ConnectionHandle*>(handle);
  const ConnectionLifeCall life(c);
  SerialisedCall serial(c);
  // No transaction is ended on the connection while it goes.
  const SectionLock transactions(&c->transactionLock);
  ClearDiagRecords(c);
  int r = 0;
  if (ConnectionHasAsyncCall(c) || c->statementCalls.load() > 0) {
    // The application still polls that statement, or a call on one of the
    // connection's statements is under way on another thread: the
    // statements and the link stay.
    PostDiagMessage(c, kMsgFunctionSequence);
    r = SQL_ERROR;
  } else if ((c->flags & kConnTransactionOpen) && !(c->flags & kConnAutocommitPending)) {
    PostDiagMessage(c, kMsgTransactionOpen);
    r = SQL_ERROR;
    // Prepared plans are released while the wire is still open.
  } else if ((DropConnectionPlans(c), DropQueuedProcedures(c), CloseNetConnection(c) != 0)) {
    // Only the result of the close counts here. Plans and queued procedures are already dropped,
    // but the children, password and attributes are kept.
    r = SQL_ERROR;
  } else {
    if (c->browseState != nullptr)
      FreeConnectionAttributeRecord(c, static_cast<ConnectionAttributeRecord*>(c->browseState));
    c->browseState = nullptr;
    ReleaseConnectionChildren(c);
    // The password is needed again only by a new connect, which brings it.
    explicit_bzero(c->password, sizeof c->password);
    c->fallbackServer[0] = 0;
    // The children have just been released, so no statement may remain recorded as the active one.
    c->io.activeStatement = nullptr;
    c->browseStep = 0;
    // The next server may be able to do less, so nothing learned from this one is carried over.
    c->capabilityFlags = kInitialCapabilityFlags;
    ResetConnectionAttributes(c);
    c->flags &= uint16_t(~0x10);
    c->attentionAcknowledged = 0;
  }
  return r;
}

// Logs in a second connection with the busy one's values, in an environment of its own. On failure
// it returns -1, leaves *out null and frees what it made; on success the caller owns the
// connection and ends it with CloseHelperConnection.
int OpenHelperConnection(ConnectionHandle* busy, ConnectionHandle** out) {
  *out = nullptr;
  EnvironmentHandle* env = nullptr;
  if (AllocEnvironment(&env) != 0) return -1;
  SetEnvironmentAttribute(env, 0, SQL_OV_ODBC3);
  ConnectionHandle* c = nullptr;
  if (AllocConnection(env, &c) != 0) {
    FreeEnvironment(env);
    return -1;
  }
  int r = SQL_ERROR;
  ConnectionAttributeRecord* record = AllocConnectionAttributeRecord(c);
  if (record != nullptr) {
    // Only these two attributes are copied from the busy connection; the others keep the values of
    // a new handle.
    for (int32_t attribute : {int32_t(SQL_ATTR_LOGIN_TIMEOUT), kAttrIntegratedLogin}) {
      const int slot = ConnectionAttributeSlot(attribute);
      if (slot >= 0) c->attributes[slot] = busy->attributes[slot];
    }
    AttributeSlot* s = record->slots;
    const std::pair<int, const SQLWCHAR*> copies[] = {
        {kKwDsn, busy->dataSourceName}, {kKwServer, busy->server}, {kKwUid, busy->loginId},
        {kKwPwd, busy->password}, {kKwDatabase, busy->currentDatabase},
        {kKwLanguage, busy->currentLanguage}, {kKwAddress, busy->address}};
    for (const auto& [keyword, value] : copies) {
      CopyField(s[keyword].value, kSlotValueUnits - 1, value);
      // The default mark has to go, because ConnectToServer ignores a database or language that
      // carries it.
      s[keyword].flags = uint16_t((s[keyword].flags | kSlotGiven) & ~kSlotDefault);
    }
    CopyField(c->network, 4096, busy->network);
    CopyField(c->address, 4096, busy->address);
    c->clientCodePage = busy->clientCodePage;
    // The helper's own queries read their text as UTF-16.
    c->applicationWideCharMode = kWideCharUtf16;
    // The helper's environment is its own: nothing to tell it.
    if (OpenConverters(c, false, nullptr) == 0) r = ConnectToServer(c, s, 1);
    // No RunSessionSetupBatch follows to clear the deadline, so it is cleared here; otherwise it
    // would cut short the helper's later batches.
    c->io.connectDeadlineMs = 0;
    // explicit_bzero is not optimised away as a plain memset before a free may be. It wipes only
    // the slot's copy of the password.
    explicit_bzero(s[kKwPwd].value, sizeof s[kKwPwd].value);
    FreeConnectionAttributeRecord(c, record);
  }
  // A login that keeps no database (TDS 4.2) lands in the default one.
  if ((r == 0 || r == 1) && !EqualNoCase(c->currentDatabase, busy->currentDatabase) &&
      UseDatabase(c, busy->currentDatabase, false) == SQL_ERROR)
    r = SQL_ERROR;
  if (r == 0 || r == 1) {
    c->state = kConnConnected;
    *out = c;
    return r;
  }
  // The link is closed first, then the connection is freed, and last the environment it belongs
  // to.
  CloseNetConnection(c);
  FreeConnection(c);
  FreeEnvironment(env);
  return -1;
}

void CloseHelperConnection(ConnectionHandle* helper) {
  if (helper == nullptr) return;
  // Read before the connection is freed, since the pointer is stored inside it.
  EnvironmentHandle* env = helper->environment;
  DrvDisconnect(helper);
  FreeConnection(helper);
  FreeEnvironment(env);
}

// Returns 0 for a null argument, text that cannot be encoded or an empty key; otherwise the result
// is that of the write. An empty value is accepted and written.
int WriteDsnValue(const char* section, const SQLWCHAR* key, const SQLWCHAR* value) {
  if (section == nullptr || key == nullptr || value == nullptr) return 0;
  // As the setup library writes odbc.ini, and the driver reads it: UTF-8.
  auto view = [](const SQLWCHAR* text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return std::u16string_view(reinterpret_cast<const char16_t*>(text), n);
  };
  std::string k, v;
  if (!EncodeProfileText(view(key), k) || !EncodeProfileText(view(value), v) || k.empty()) return 0;
  return profileWriteString(section, k.c_str(), v.c_str(), ".odbc.ini");
}
