#include "driver/stmt/long_data.h"

#include <sqlext.h>
#include <sqlucode.h>

#include <unicode/ucnv.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "driver/stmt/row_fetch.h"
#include "driver/stmt/column_data.h"
#include "driver/stmt/describe_only.h"
#include "driver/stmt/session_options.h"
#include "driver/stmt/statement_entries.h"
#include "driver/core/attribute_numbers.h"
#include "driver/core/codepage_convert.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/stmt/descriptors.h"
#include "driver/stmt/data_at_execution.h"
#include "driver/core/growable_buffers.h"
#include "driver/tds/packet_io.h"
#include "driver/stmt/parameter_literals.h"
#include "driver/stmt/parameter_values.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/statement_execution.h"
#include "driver/tds/tds_io_state.h"
#include "driver/stmt/token_loop.h"
#include "driver/stmt/async_state.h"
#include "driver/sqltext/sql_lexer.h"

namespace {

constexpr int kRequestSentMode = kLoopFreshReply | kLoopNewRequest;
// Whole packets go out once this much of a bulk message is collected.
constexpr int32_t kBulkFlushBytes = 64 * 1024;
constexpr uint32_t kNullLength = 0xFFFFFFFFu;

bool IsLongSql(int t) { return t == SQL_LONGVARCHAR || t == SQL_LONGVARBINARY || t == SQL_WLONGVARCHAR; }

DescriptorHandle* CurrentApd(StatementHandle* stmt) {
  return stmt->currentApd != nullptr ? stmt->currentApd : &stmt->apd;
}

// --- statement analysis ---------------------------------------------------

enum class Tok { Name, String, Number, Char };

struct Token {
  Tok kind;
  int32_t start;
  int32_t length;
  int marker;  // 1-based marker number of a "?", else 0
};

bool IsBlankUnit(SQLWCHAR c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// One part of a name, the lexer's token at text[i]: a word that does not
// start with a digit, or a closed [bracketed] or "quoted" name. End offset
// or -1.
int32_t NamePartEnd(const SQLWCHAR* text, int32_t length, int32_t i) {
  const SqlToken part = SqlTokenAt(text, length, i, nullptr);
  if (part.kind == SqlTokenKind::kName) return part.unclosed ? -1 : part.End();
  if (part.kind != SqlTokenKind::kWord || (text[i] >= '0' && text[i] <= '9')) return -1;
  return part.End();
}

// Tokens of the statement outside comments, from the statement lexer;
// false when the text cannot be read (an open quote, name or comment).
bool Tokenize(const SQLWCHAR* text, int32_t length, std::vector<Token>* out) {
  int marker = 0;
  SqlLexer lexer(text, length);
  SqlToken t;
  while (lexer.Next(&t)) {
    if (t.unclosed) return false;
    const SQLWCHAR c = text[t.start];
    if (t.IsTrivia() || (t.kind == SqlTokenKind::kOther && IsBlankUnit(c))) continue;
    if (t.kind == SqlTokenKind::kString) {
      out->push_back({Tok::String, t.start, t.length, 0});
    } else if (t.kind == SqlTokenKind::kWord && c >= '0' && c <= '9') {
      // A number with its decimal point and what follows it.
      int32_t j = t.End();
      for (SqlToken more = lexer.At(j);
           more.kind == SqlTokenKind::kWord || (more.kind == SqlTokenKind::kOther && text[j] == '.');
           more = lexer.At(j))
        j = more.End();
      out->push_back({Tok::Number, t.start, j - t.start, 0});
      lexer.SetPosition(j);
    } else if (t.kind == SqlTokenKind::kWord || t.kind == SqlTokenKind::kName) {
      // A name, qualified or not: parts joined by dots (db..t leaves one out).
      int32_t j = t.End();
      auto isDot = [&](int32_t at) {
        return lexer.At(at).kind == SqlTokenKind::kOther && text[at] == '.';
      };
      while (isDot(j)) {
        int32_t k = j;
        while (isDot(k)) ++k;
        const SqlToken part = lexer.At(k);
        if (part.unclosed || !(part.kind == SqlTokenKind::kName ||
                               (part.kind == SqlTokenKind::kWord && !(text[k] >= '0' && text[k] <= '9'))))
          break;
        j = part.End();
      }
      out->push_back({Tok::Name, t.start, j - t.start, 0});
      lexer.SetPosition(j);
    } else {
      out->push_back({Tok::Char, t.start, 1, t.kind == SqlTokenKind::kMarker ? ++marker : 0});
      lexer.SetPosition(t.start + 1);
    }
  }
  return true;
}

bool IsWord(const SQLWCHAR* text, const Token& t, const char* word) {
  if (t.kind != Tok::Name) return false;
  int32_t n = 0;
  for (; word[n] != 0; ++n) {
    if (n >= t.length) return false;
    SQLWCHAR c = text[t.start + n];
    if (c >= 'A' && c <= 'Z') c = SQLWCHAR(c - 'A' + 'a');
    if (c != SQLWCHAR(word[n])) return false;
  }
  return n == t.length;
}

bool IsChar(const SQLWCHAR* text, const Token& t, char c) { return t.kind == Tok::Char && text[t.start] == c; }

// A name token as bracket-quoted parts ("]" doubled), so that whatever it
// holds reaches the server as identifiers. lastOnly: the last part only.
std::u16string QuotedName(const SQLWCHAR* text, const Token& t, bool lastOnly) {
  std::vector<std::u16string> parts;
  int32_t i = t.start;
  const int32_t end = t.start + t.length;
  for (;;) {
    const int32_t e = NamePartEnd(text, end, i);
    std::u16string part;
    if (e > i) {
      const SQLWCHAR open = text[i];
      if (open == '[' || open == '"') {
        const SQLWCHAR close = open == '[' ? ']' : '"';
        for (int32_t k = i + 1; k < e - 1; ++k) {
          part += char16_t(text[k]);
          if (text[k] == close) ++k;
        }
      } else {
        part.assign(reinterpret_cast<const char16_t*>(text + i), size_t(e - i));
      }
      i = e;
    }
    parts.push_back(part);
    if (i >= end || text[i] != '.') break;
    ++i;
  }
  std::u16string out;
  for (size_t p = lastOnly ? parts.size() - 1 : 0; p < parts.size(); ++p) {
    if (!out.empty() || p > 0) out += u'.';
    if (parts[p].empty()) continue;
    out += u'[';
    for (char16_t c : parts[p]) {
      out += c;
      if (c == u']') out += u']';
    }
    out += u']';
  }
  if (lastOnly && !out.empty() && out[0] == u'.') out.erase(0, 1);
  return out;
}

// Index of the token closing the parenthesis at `open`, or -1.
int CloseOf(const SQLWCHAR* text, const std::vector<Token>& toks, size_t open) {
  int depth = 0;
  for (size_t k = open; k < toks.size(); ++k) {
    if (IsChar(text, toks[k], '(')) ++depth;
    if (IsChar(text, toks[k], ')') && --depth == 0) return int(k);
  }
  return -1;
}

// Items of toks[from, to) split at commas outside parentheses.
std::vector<std::pair<size_t, size_t>> SplitItems(const SQLWCHAR* text, const std::vector<Token>& toks, size_t from,
                                                  size_t to) {
  std::vector<std::pair<size_t, size_t>> items;
  int depth = 0;
  size_t start = from;
  for (size_t k = from; k < to; ++k) {
    if (IsChar(text, toks[k], '(')) ++depth;
    if (IsChar(text, toks[k], ')')) --depth;
    if (depth == 0 && IsChar(text, toks[k], ',')) {
      items.emplace_back(start, k);
      start = k + 1;
    }
  }
  items.emplace_back(start, to);
  return items;
}

// Finds the table and the column of each long value. False: the statement
// does not have a shape the rewrite handles (literal mode goes on).
bool AnalyseStatement(const SQLWCHAR* text, int32_t length, const std::vector<Token>& toks,
                      const std::vector<bool>& atExec, std::u16string* table, std::vector<std::u16string>* columns,
                      int32_t* updateTail, const std::vector<std::u16string>* described, bool* needsDescribe) {
  size_t k = 0;
  *updateTail = -1;
  *needsDescribe = false;
  auto columnOf = [&](int marker, const Token& name) { (*columns)[marker - 1] = QuotedName(text, name, true); };
  if (toks.empty()) return false;
  if (IsWord(text, toks[0], "insert")) {
    k = 1;
    if (k < toks.size() && IsWord(text, toks[k], "into")) ++k;
    if (k + 1 >= toks.size() || toks[k].kind != Tok::Name || IsWord(text, toks[k], "values")) return false;
    *table = QuotedName(text, toks[k], false);
    ++k;
    // Where each value goes: the column list, or without one the table's
    // columns as the server describes them.
    std::vector<std::u16string> names;
    if (IsChar(text, toks[k], '(')) {
      const int close = CloseOf(text, toks, k);
      if (close < 0) return false;
      for (const auto& [a, b] : SplitItems(text, toks, k + 1, size_t(close))) {
        if (b != a + 1 || toks[a].kind != Tok::Name) return false;
        names.push_back(QuotedName(text, toks[a], true));
      }
      k = size_t(close) + 1;
    } else if (described == nullptr) {
      *needsDescribe = true;
      return false;
    } else {
      names = *described;
    }
    if (k >= toks.size() || !IsWord(text, toks[k], "values")) return false;
    ++k;
    if (k >= toks.size() || !IsChar(text, toks[k], '(')) return false;
    const int vclose = CloseOf(text, toks, k);
    if (vclose < 0) return false;
    const auto items = SplitItems(text, toks, k + 1, size_t(vclose));
    if (items.size() != names.size()) return false;
    // Nothing but a closing ";" may follow.
    for (size_t r = size_t(vclose) + 1; r < toks.size(); ++r)
      if (!IsChar(text, toks[r], ';')) return false;
    for (size_t n = 0; n < items.size(); ++n) {
      const auto [a, b] = items[n];
      if (b == a + 1 && toks[a].marker != 0) {
        if (atExec[toks[a].marker - 1]) (*columns)[toks[a].marker - 1] = names[n];
        continue;
      }
      for (size_t r = a; r < b; ++r)
        if (toks[r].marker != 0 && atExec[toks[r].marker - 1]) return false;
    }
  } else if (IsWord(text, toks[0], "update")) {
    if (toks.size() < 4 || toks[1].kind != Tok::Name || !IsWord(text, toks[2], "set")) return false;
    *table = QuotedName(text, toks[1], false);
    size_t end = 3;
    int depth = 0;
    for (; end < toks.size(); ++end) {
      if (IsChar(text, toks[end], '(')) ++depth;
      if (IsChar(text, toks[end], ')')) --depth;
      if (depth == 0 && (IsWord(text, toks[end], "from") || IsWord(text, toks[end], "where"))) break;
    }
    *updateTail = end < toks.size() ? toks[end].start : length;
    for (const auto& [a, b] : SplitItems(text, toks, 3, end)) {
      if (b < a + 3 || toks[a].kind != Tok::Name || !IsChar(text, toks[a + 1], '=')) return false;
      if (b == a + 3 && toks[a + 2].marker != 0) {
        if (atExec[toks[a + 2].marker - 1]) columnOf(toks[a + 2].marker, toks[a]);
        continue;
      }
      for (size_t r = a; r < b; ++r)
        if (toks[r].marker != 0 && atExec[toks[r].marker - 1]) return false;
    }
    // The tail: no value at execution, and not a positioned update.
    for (size_t r = end; r < toks.size(); ++r) {
      if (toks[r].marker != 0 && atExec[toks[r].marker - 1]) return false;
      if (IsWord(text, toks[r], "where") && r + 1 < toks.size() && IsWord(text, toks[r + 1], "current"))
        return false;
    }
  } else {
    return false;
  }
  for (size_t m = 0; m < atExec.size(); ++m)
    if (atExec[m] && (*columns)[m].empty()) return false;
  return true;
}

// A bracket-quoted name folded to lower case (ASCII), for comparing names.
std::u16string Folded(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return s;
}

// An UPDATE whose FROM clause starts at toks[from]: when its target is an
// alias declared there ("table [AS] alias"), *table becomes that table, for
// the text writes, which run without the clause; *target stays the name the
// statement gives. False: the target is an alias of no one table (declared
// twice, or of a derived table), or the clause cannot be read.
bool ResolveUpdateTarget(const SQLWCHAR* text, const std::vector<Token>& toks, size_t from, std::u16string* table,
                         std::u16string* target) {
  *target = *table;
  const Token& named = toks[1];
  // A qualified target is a table, never an alias.
  if (QuotedName(text, named, true).size() != table->size()) return true;
  static const char* const kNotAliases[] = {"join", "inner", "left",  "right", "full",   "cross", "outer",
                                            "on",   "where", "with",  "holdlock", "noholdlock", "shared",
                                            "index", "option", "group", "order", "having", "union"};
  auto isKeyword = [&](const Token& t) {
    for (const char* w : kNotAliases)
      if (IsWord(text, t, w)) return true;
    return false;
  };
  size_t end = from + 1;
  for (int depth = 0; end < toks.size(); ++end) {
    if (IsChar(text, toks[end], '(')) ++depth;
    if (IsChar(text, toks[end], ')')) --depth;
    if (depth == 0 && IsWord(text, toks[end], "where")) break;
  }
  // The alias after a table reference at toks[k - 1], if any; k moves past it.
  auto aliasAt = [&](size_t* k, std::u16string* alias) -> bool {
    if (*k < end && IsWord(text, toks[*k], "as")) {
      if (*k + 1 >= end || toks[*k + 1].kind != Tok::Name) return false;
      ++*k;
    } else if (*k >= end || toks[*k].kind != Tok::Name || isKeyword(toks[*k])) {
      return true;
    }
    *alias = QuotedName(text, toks[*k], false);
    ++*k;
    return true;
  };
  const std::u16string wanted = Folded(*table);
  std::u16string resolved;
  int matches = 0;
  bool expectReference = true;
  for (size_t k = from + 1; k < end;) {
    const Token& t = toks[k];
    if (IsChar(text, t, '(')) {
      const bool derived = expectReference && k + 1 < end && IsWord(text, toks[k + 1], "select");
      if (expectReference && !derived) {
        ++k;  // a join in parentheses
        continue;
      }
      const int close = CloseOf(text, toks, k);
      if (close < 0) return false;
      k = size_t(close) + 1;
      if (!derived) continue;
      std::u16string alias;
      if (!aliasAt(&k, &alias)) return false;
      if (!alias.empty() && Folded(alias) == wanted) ++matches;
      expectReference = false;
    } else if (IsChar(text, t, ',') || IsWord(text, t, "join")) {
      expectReference = true;
      ++k;
    } else if (expectReference && t.kind == Tok::Name) {
      const std::u16string name = QuotedName(text, t, false);
      std::u16string alias;
      ++k;
      if (!aliasAt(&k, &alias)) return false;
      if (!alias.empty() && Folded(alias) == wanted) {
        ++matches;
        resolved = name;
      }
      expectReference = false;
    } else {
      ++k;
    }
  }
  if (matches == 0) return true;
  if (matches > 1 || resolved.empty()) return false;
  *table = resolved;
  return true;
}

const char16_t* PlaceholderOf(int16_t sqlType) {
  if (sqlType == SQL_LONGVARBINARY) return u"{fn getimage(";
  if (sqlType == SQL_WLONGVARCHAR) return u"{fn getnext(";
  return u"{fn gettext(";
}

// --- server exchanges ------------------------------------------------------

// The flag of awaited values is down while the statement talks to the
// server and up again afterwards.
struct AwaitedLowered {
  explicit AwaitedLowered(StatementHandle* s) : stmt(s), bits(s->flags & kStmtDataAtExecAwaited) {
    stmt->flags &= ~kStmtDataAtExecAwaited;
  }
  ~AwaitedLowered() { stmt->flags |= bits; }
  StatementHandle* stmt;
  uint32_t bits;
};

// Reads what is left of the statement's reply.
int Drain(StatementHandle* stmt, int rc, int timeout) {
  if (rc != -1 && ReplyOutstanding(stmt) && ProcessTokens(stmt, kDrainRestOfReply, timeout) == -1) rc = -1;
  // A new message starts from the beginning, and nothing of this one is
  // left for an abandon to end.
  RestartOutgoing(stmt->outgoing);
  if (stmt->outgoing.buffer != nullptr) stmt->outgoing.buffer[0] = 0;
  stmt->outgoing.used = 0;
  return rc;
}

// Between its exchanges the statement keeps the wire, so that no other
// statement of the connection runs inside the transaction that holds the
// orphans (a reply read to its end lets the wire go).
int KeepWire(StatementHandle* stmt, int rc) {
  if (rc != -1 && HoldWire(stmt->connection, stmt) != 0) rc = -1;
  return rc;
}

// A cancel from another thread ends the exchange it interrupted (its reply
// is read to the end by then). The statement is left as it is: the failure
// path abandons the request, and that must still see it in long-data mode
// to drop the orphans and end the driver's transaction.
int Cancelled(StatementHandle* stmt, int rc) {
  if (!(stmt->flags & kStmtCancelRequested)) return rc;
  stmt->flags &= ~kStmtCancelRequested;
  PostDiagMessage(stmt, kMsgCancelled);
  return -1;
}

int SendBatch(StatementHandle* stmt, const std::u16string& text, int timeout) {
  AwaitedLowered lowered(stmt);
  const int rc = SendLanguageBatch(stmt, reinterpret_cast<const SQLWCHAR*>(text.data()), int32_t(text.size()), timeout);
  return KeepWire(stmt, Cancelled(stmt, Drain(stmt, rc, timeout)));
}

// @@trancount, asked on the connection's internal statement (the wire must
// be free). 0, or -1 with the diagnostics moved to the statement.
int TransactionLevel(StatementHandle* stmt, int32_t* level) {
  ConnectionHandle* conn = stmt->connection;
  StatementHandle* internal = conn->internalStatement;
  *level = 0;
  if (internal == nullptr) {
    PostDiagMessage(stmt, kMsgNotImplemented);
    return -1;
  }
  static const SQLWCHAR kQuery[] = {'s', 'e', 'l', 'e', 'c', 't', ' ', '@', '@', 't', 'r', 'a', 'n',
                                    'c', 'o', 'u', 'n', 't', 0};
  SQLINTEGER value = 0;
  SQLLEN indicator = 0;
  int rc = ExecuteStatementText(internal, const_cast<SQLWCHAR*>(kQuery), SQL_NTS);
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) rc = FetchRow(internal);
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO)
    rc = ReadColumn(internal, 1, SQL_C_SLONG, &value, sizeof value, &indicator);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) MoveDiagRecords(stmt, internal);
  FreeStatement(internal, SQL_CLOSE);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return -1;
  *level = indicator == SQL_NULL_DATA ? 0 : value;
  return 0;
}

// Ends the bulk message and reads its reply.
int FinishBulkMessage(StatementHandle* stmt, int timeout) {
  AwaitedLowered lowered(stmt);
  ConnectionHandle* conn = stmt->connection;
  stmt->flags |= kStmtRequestUnderWay;
  const int sent = SendRequest(conn, stmt, kStatusEndOfMessage, timeout);
  stmt->flags &= ~kStmtRequestUnderWay;
  if (sent != 0) return -1;
  BeginReply(stmt);
  return KeepWire(stmt, Cancelled(stmt, Drain(stmt, ProcessTokens(stmt, kRequestSentMode, timeout), timeout)));
}

int AppendBulk(StatementHandle* stmt, const void* data, int64_t length, int timeout) {
  ConnectionHandle* conn = stmt->connection;
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const int32_t n = int32_t(length > kBulkFlushBytes ? kBulkFlushBytes : length);
    if (AppendToRequest(conn, stmt, p, n, timeout, kPacketBulk) != 0) return -1;
    if (stmt->outgoing.used > kBulkFlushBytes && SendFullPackets(conn, stmt, timeout) != 0) return -1;
    p += n;
    length -= n;
  }
  return 0;
}

std::u16string Decimal(int64_t v) {
  const std::string s = std::to_string(v);
  return std::u16string(s.begin(), s.end());
}

std::u16string Doubled(const std::u16string& s, char16_t c) {
  std::u16string out;
  for (char16_t u : s) {
    out += u;
    if (u == c) out += c;
  }
  return out;
}

int HexValue(SQLWCHAR c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The message for a value the server's code page cannot take, after the
// connection's policy for characters without a mapping.
int UnconvertedValueMessage(const ConnectionHandle* conn) {
  if (conn->substitutionNotice.lost) {
    if (conn->reportConversionErrors == 1) return kMsgConversionLossError;
    if (conn->reportConversionErrors == 2) return kMsgConvCodePageUnmappable;
  }
  return kMsgConvCodePage;
}

// The piece as the server stores it in the column: *out points at it (the
// piece itself or `scratch`). A piece that ends inside a character (or a
// UTF-16 unit, or inside a pair of UTF-16 digits' bytes) keeps that start in
// the parameter for the next piece. A message number (not yet posted) when
// it cannot be converted.
int ServerBytes(StatementHandle* stmt, int16_t sqlType, DaeParameter* param, int16_t cType, const void* data,
                int64_t length, std::vector<uint8_t>& scratch, const uint8_t** out, int64_t* outLength) {
  ConnectionHandle* conn = stmt->connection;
  const auto* bytes = static_cast<const uint8_t*>(data);
  *out = bytes;
  *outLength = length;
  if (length <= 0) return 0;
  const bool utf16 = cType == SQL_C_WCHAR && conn->applicationWideCharMode == 1;
  // A 4.2 server keeps ntext values in its code page.
  const bool wideColumn = sqlType == SQL_WLONGVARCHAR && conn->io.tdsVersion == kTdsVersion70;
  // Bytes that go as they are need joining only where each piece is a bulk
  // message of its own: UTF-16 for a wide column must not be cut in a unit.
  const bool raw = cType == SQL_C_BINARY || (utf16 && wideColumn);
  if (raw && wideColumn && param->oneMessage) {
    // One bulk message takes the pieces as they come; what of a character
    // the value so far does not complete (an odd byte, a high surrogate
    // waiting for its pair) is noted, so that a value ending there is
    // refused before the message is finished.
    std::string recent = param->pending;
    const int64_t take = length < 4 ? length : 4;
    recent.append(reinterpret_cast<const char*>(bytes + length - take), size_t(take));
    size_t keep = size_t((param->received + length) % 2);
    if (utf16 && recent.size() >= keep + 2) {
      const size_t at = recent.size() - keep - 2;
      const SQLWCHAR last = SQLWCHAR(uint8_t(recent[at]) | uint8_t(recent[at + 1]) << 8);
      if (last >= 0xD800 && last <= 0xDBFF) keep += 2;
    }
    param->pending = recent.substr(recent.size() - keep);
    return 0;
  }
  if (raw && (!wideColumn || param->oneMessage)) return 0;
  std::string joined;
  if (!param->pending.empty()) {
    joined = param->pending;
    joined.append(reinterpret_cast<const char*>(bytes), size_t(length));
    bytes = reinterpret_cast<const uint8_t*>(joined.data());
    length = int64_t(joined.size());
  }
  UConverter* from = cType == SQL_C_WCHAR && conn->utf8Converter != nullptr ? conn->utf8Converter
                                                                            : conn->clientConverter;
  int64_t keep = 0;
  if (raw || utf16) {
    keep = length % 2;
    const auto* u = reinterpret_cast<const SQLWCHAR*>(bytes);
    if (!raw && sqlType != SQL_LONGVARBINARY && length - keep >= 2 && u[(length - keep) / 2 - 1] >= 0xD800 &&
        u[(length - keep) / 2 - 1] <= 0xDBFF)
      keep += 2;
  } else if (sqlType != SQL_LONGVARBINARY) {
    keep = IncompleteCharacterTail(from, bytes, length);
  }
  std::string carried(reinterpret_cast<const char*>(bytes + length - keep), size_t(keep));
  length -= keep;
  if (raw || length == 0) {
    scratch.assign(bytes, bytes + length);
    *out = scratch.data();
    *outLength = int64_t(scratch.size());
    param->pending = std::move(carried);
    return 0;
  }
  if (sqlType == SQL_LONGVARBINARY) {
    // Hexadecimal digits, two a byte; a digit left over waits for the next
    // piece.
    const int64_t step = utf16 ? 2 : 1;
    scratch.clear();
    for (int64_t i = 0; i + step <= length; i += step) {
      const SQLWCHAR c = utf16 ? SQLWCHAR(bytes[i] | bytes[i + 1] << 8) : bytes[i];
      const int v = HexValue(c);
      if (v < 0) return kMsgConvBadValue;
      if (param->carry < 0) {
        param->carry = int16_t(v);
      } else {
        scratch.push_back(uint8_t(param->carry << 4 | v));
        param->carry = -1;
      }
    }
    *out = scratch.data();
    *outLength = int64_t(scratch.size());
    param->pending = std::move(carried);
    return 0;
  }
  // Character columns: UTF-16 first, then the server's code page for text.
  std::vector<SQLWCHAR> wide;
  const SQLWCHAR* units;
  int64_t count;
  if (utf16) {
    wide.resize(size_t(length / 2) + 1);
    std::memcpy(wide.data(), bytes, size_t(length));
    units = wide.data();
    count = length / 2;
  } else {
    wide.resize(size_t(length) + 2);
    count = MultiByteToWideBuffer(conn, from, reinterpret_cast<const char*>(bytes), length, wide.data(),
                                  int64_t(wide.size()) * 2);
    if (count < 0) return kMsgConvCodePage;
    units = wide.data();
  }
  if (wideColumn) {
    scratch.assign(reinterpret_cast<const uint8_t*>(units), reinterpret_cast<const uint8_t*>(units + count));
  } else {
    UConverter* to = conn->serverConverter != nullptr ? conn->serverConverter : conn->clientConverter;
    scratch.resize(size_t(count) * 4 + 4);
    int64_t n = WideToMultiByteBuffer(conn, stmt, to, units, count, reinterpret_cast<char*>(scratch.data()),
                                      int64_t(scratch.size()), 0);
    // Nothing of a value that does not convert is sent.
    if (n < 0) return UnconvertedValueMessage(conn);
    scratch.resize(size_t(n));
  }
  *out = scratch.data();
  *outLength = int64_t(scratch.size());
  param->pending = std::move(carried);
  return 0;
}

// Values that need no conversion keep their length on the way: those fill
// one bulk message of the announced length.
bool PassesUnchanged(const ConnectionHandle* conn, int16_t cType, int16_t sqlType) {
  return cType == SQL_C_BINARY || (cType == SQL_C_WCHAR && sqlType == SQL_WLONGVARCHAR && conn->applicationWideCharMode == 1 &&
                                   conn->io.tdsVersion == kTdsVersion70);
}


// A name no other statement writes: the process, a counter and the clock.
void MakeRowMarkers(std::u16string* textMarker, std::u16string* binaryMarker) {
  static std::atomic<uint32_t> counter{0};
  char name[64];
  std::snprintf(name, sizeof name, "marl%xx%xx%llx", unsigned(getpid()), unsigned(++counter),
                static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()));
  *textMarker = u"'";
  *binaryMarker = u"0x";
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  for (const char* c = name; *c != 0; ++c) {
    *textMarker += char16_t(*c);
    // The hexadecimal text of the name's UTF-16 bytes, with no zero digit.
    const uint8_t bytes[2] = {uint8_t(*c), 0};
    for (uint8_t b : bytes) {
      for (int shift = 4; shift >= 0; shift -= 4) {
        const char16_t d = kDigits[(b >> shift) & 0xF];
        *binaryMarker += d == u'0' ? u'F' : d;
      }
    }
  }
  *textMarker += u"'";
}

std::u16string HexText(const TextPointer& pointer) {
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string out = u"0x";
  for (size_t i = 0; i < pointer.length; ++i) {
    const uint8_t b = pointer.bytes[i];
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Runs text on the connection's internal statement (left open for its
// rows). The result of the execution; failures are moved to the statement.
int RunInternal(StatementHandle* stmt, const std::u16string& text) {
  StatementHandle* internal = stmt->connection->internalStatement;
  if (internal == nullptr) {
    PostDiagMessage(stmt, kMsgNotImplemented);
    return -1;
  }
  std::u16string terminated = text;
  terminated += u'\0';
  const int rc = ExecuteStatementText(internal, reinterpret_cast<SQLWCHAR*>(terminated.data()), SQL_NTS);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO && rc != SQL_NO_DATA) {
    MoveDiagRecords(stmt, internal);
    FreeStatement(internal, SQL_CLOSE);
    return -1;
  }
  return rc;
}

// Reads the text pointers the internal statement's rows hold, one column a
// long value in marker order, into each value's list. 0, 1 (a pointer was
// null: its row had no value yet), 100 (no row) or -1.
int FetchTextPointers(StatementHandle* stmt, DataAtExecution* dae) {
  StatementHandle* internal = stmt->connection->internalStatement;
  for (DaeParameter& p : dae->params) p.pointers.clear();
  bool anyNull = false;
  size_t rows = 0;
  int rc;
  while ((rc = FetchRow(internal)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
    ++rows;
    SQLUSMALLINT column = 1;
    for (DaeParameter& p : dae->params) {
      if (!p.longData) continue;
      TextPointer pointer;
      SQLLEN indicator = 0;
      const int got =
          ReadColumn(internal, column++, SQL_C_BINARY, pointer.bytes.data(), SQLLEN(pointer.bytes.size()), &indicator);
      if (got != SQL_SUCCESS && got != SQL_SUCCESS_WITH_INFO) {
        rc = -1;
        break;
      }
      // Present or not by its length on the wire, never by its bytes.
      if (indicator == SQL_NULL_DATA || indicator <= 0) {
        pointer = TextPointer{};
        anyNull = true;
      } else {
        pointer.length = uint8_t(std::min<SQLLEN>(indicator, SQLLEN(pointer.bytes.size())));
      }
      p.pointers.push_back(pointer);
    }
    if (rc == -1) break;
  }
  if (rc == -1) MoveDiagRecords(stmt, internal);
  FreeStatement(internal, SQL_CLOSE);
  if (rc == -1) return -1;
  if (rows == 0) return SQL_NO_DATA;
  return anyNull ? 1 : 0;
}

// TDS 4.2: the rows are written before their values arrive, so the
// statement and its text writes run as one unit: inside a transaction the
// driver begins (nested in the application's when one is open), with a
// savepoint that a cancel or a failure rolls back to. 0, or -1 (posted).
int BeginRowUnit(StatementHandle* stmt, DataAtExecution* dae, int timeout) {
  if (TransactionLevel(stmt, &dae->outerLevel) != 0) return -1;
  const std::u16string begin = u"BEGIN TRAN SAVE TRAN " + std::u16string(kRowUnitSavepoint);
  dae->transactionBegun = true;
  const int rc = RunInternalStatementBatch(stmt->connection, stmt, reinterpret_cast<const SQLWCHAR*>(begin.data()),
                                           int32_t(begin.size()), timeout);
  return rc == -1 ? -1 : 0;
}

// TDS 4.2: the statement runs now with the markers in place of the long
// values, and the text pointers of the rows it wrote are fetched (for an
// UPDATE those of the rows it is about to change first, then by the markers
// where a row had no value, and so no pointer, yet). 0, 100 (no row
// written) or -1 (posted).
int WriteRowsAndFetchPointers(StatementHandle* stmt, DataAtExecution* dae, const std::u16string& textMarker,
                              const std::u16string& binaryMarker, size_t heldTail, bool update, int timeout) {
  ConnectionHandle* conn = stmt->connection;
  // An UPDATE with a FROM clause of its own (a list of tables or a join)
  // finds its rows by that clause: the pointers of the rows it is about to
  // change come from the same clause, each column named by the updated
  // table (or its alias there) and each row once.
  const std::u16string tail = update ? dae->longStatement.substr(heldTail) : std::u16string();
  const bool ownFrom = tail.size() >= 4 && (tail[0] | 0x20) == u'f' && (tail[1] | 0x20) == u'r' &&
                       (tail[2] | 0x20) == u'o' && (tail[3] | 0x20) == u'm';
  std::u16string pointers = u" SELECT ";
  std::u16string pointersBefore = ownFrom ? u" SELECT DISTINCT " : u" SELECT ";
  std::u16string byMarkers = u" WHERE ";
  for (size_t m = 0; m < dae->params.size(); ++m) {
    const DaeParameter& p = dae->params[m];
    if (!p.longData) continue;
    pointers += u"TEXTPTR(" + p.column + u"),";
    pointersBefore += u"TEXTPTR(" + (ownFrom ? dae->target + u"." : u"") + p.column + u"),";
    const ParamDescRecord* ipd = ParamRecordAt(&stmt->ipd, int(m + 1));
    byMarkers += p.column + u" LIKE " +
                 (ipd != nullptr && ipd->head.type == SQL_LONGVARBINARY ? binaryMarker : textMarker) + u" AND ";
  }
  pointers.back() = u' ';
  pointers += u"FROM " + dae->table;
  pointersBefore.back() = u' ';
  pointersBefore += ownFrom ? tail : u"FROM " + dae->table + u" " + tail;
  byMarkers.resize(byMarkers.size() - 4);
  // The wire is the internal statement's for these requests.
  if (conn->io.activeStatement == stmt && !ReplyOutstanding(stmt)) ReleaseWire(conn);
  if (BeginRowUnit(stmt, dae, timeout) != 0) return -1;
  int fetched = 0;
  if (update) {
    if (RunInternal(stmt, pointersBefore) == -1) return -1;
    fetched = FetchTextPointers(stmt, dae);
    if (fetched == -1) return -1;
  }
  const int written = RunInternal(stmt, dae->longStatement);
  if (written == -1) return -1;
  dae->writtenRows = conn->internalStatement->rowCount;
  FreeStatement(conn->internalStatement, SQL_CLOSE);
  if (dae->writtenRows == 0) return SQL_NO_DATA;
  if (!update || fetched != 0) {
    if (RunInternal(stmt, pointers + byMarkers) == -1) return -1;
    fetched = FetchTextPointers(stmt, dae);
    if (fetched == -1) return -1;
    if (fetched == SQL_NO_DATA) {
      PostDiagMessage(stmt, kMsgLongDataFailed);
      return -1;
    }
  }
  return 0;
}

}  // namespace

int PrepareLongDataStatement(StatementHandle* stmt, const SQLWCHAR* text, int32_t length, int timeout,
                             const LiteralSettings* settings) {
  ConnectionHandle* conn = stmt->connection;
  stmt->kindFlags &= uint16_t(~kKindLongDataMode);
  const int markers = stmt->markerCount;
  const bool tds7 = conn->io.tdsVersion == kTdsVersion70;
  if (markers <= 0 || DescRecordCount(&stmt->ipd) < markers) return 0;
  // Servers before 6.0 keep shorter values in literals.
  const int64_t threshold = (conn->capabilityFlags & kCapAtLeast60) ? kLongValueThreshold : 65536;
  DescriptorHandle* apd = CurrentApd(stmt);
  std::vector<bool> atExec(size_t(markers), false);
  bool anyLong = false;
  for (int m = 1; m <= markers; ++m) {
    ParamDescRecord* ipd = ParamRecordAt(&stmt->ipd, m);
    if (ipd == nullptr || AppRecordAt(apd, m) == nullptr || ipd->paramType != SQL_PARAM_INPUT) return 0;
    int64_t indicator = 0;
    LocateBoundBuffer(apd, m, ipd->head.type, 1, nullptr, nullptr, &indicator, 0);
    if (indicator != SQL_DATA_AT_EXEC && indicator > SQL_LEN_DATA_AT_EXEC_OFFSET) continue;
    // Every value at execution must go into a long column, and be declared
    // with a size.
    if (!IsLongSql(ipd->head.type) || int32_t(ipd->head.length) == -1) return 0;
    atExec[size_t(m - 1)] = true;
    if (indicator == SQL_DATA_AT_EXEC || SQL_LEN_DATA_AT_EXEC_OFFSET - indicator > threshold)
      anyLong = true;
  }
  if (!anyLong) return 0;

  std::vector<Token> toks;
  if (!Tokenize(text, length, &toks)) return 0;
  int seen = 0;
  for (const Token& t : toks) seen += t.marker != 0;
  if (seen != markers) return 0;
  std::u16string table;
  std::vector<std::u16string> columns(static_cast<size_t>(markers));
  int32_t updateTail = -1;
  bool needsDescribe = false;
  if (!AnalyseStatement(text, length, toks, atExec, &table, &columns, &updateTail, nullptr, &needsDescribe)) {
    if (!needsDescribe) return 0;
    // An INSERT without a column list: the table's columns, in order.
    std::u16string names;
    const int described = DescribeTableColumnNames(stmt, reinterpret_cast<const SQLWCHAR*>(table.data()),
                                                   int32_t(table.size()), &names);
    if (described == -1) return -1;
    if (described != 0) return 0;
    std::vector<std::u16string> quoted;
    for (size_t at = 0; at < names.size();) {
      const size_t end = names.find(u'\0', at);
      quoted.push_back(u"[" + Doubled(names.substr(at, end - at), u']') + u"]");
      at = end + 1;
    }
    if (!AnalyseStatement(text, length, toks, atExec, &table, &columns, &updateTail, &quoted, &needsDescribe))
      return 0;
  }

  // An UPDATE's target may be an alias of its own FROM clause: the text
  // writes name the table it stands for, or nothing is sent.
  std::u16string target = table;
  for (size_t k = 2; updateTail >= 0 && k < toks.size(); ++k) {
    if (toks[k].start != updateTail) continue;
    if (IsWord(text, toks[k], "from") && !ResolveUpdateTarget(text, toks, k, &table, &target)) {
      PostDiagMessage(stmt, kMsgLongDataTargetUnresolved);
      return -1;
    }
    break;
  }

  DataAtExecution* dae = DataAtExecutionOf(stmt, true);
  if (dae == nullptr) {
    PostDiagMessage(stmt, kMsgOutOfMemory);
    return -1;
  }
  ByteBuffer* literal = nullptr;
  if (NewByteBuffer(stmt, &literal, 1024, 100) != 0) {
    DropDataAtExecution(stmt);
    return -1;
  }
  try {
    // The held statement: the text with the literals of the other values
    // and a placeholder for each long one, whose handle is filled in last
    // (TDS 7), or a marker value that finds the rows again (TDS 4.2).
    std::u16string& held = dae->longStatement;
    const auto* t16 = reinterpret_cast<const char16_t*>(text);
    std::u16string textMarker, binaryMarker;
    if (!tds7) MakeRowMarkers(&textMarker, &binaryMarker);
    int32_t pos = 0;
    int first = 0;
    size_t heldTail = std::u16string::npos;  // where an UPDATE's FROM or WHERE landed
    auto copyText = [&](int32_t count) {
      if (updateTail >= pos && updateTail < pos + count) heldTail = held.size() + size_t(updateTail - pos);
      held.append(t16 + pos, size_t(count));
    };
    for (int m = 1; m <= markers; ++m) {
      const int32_t gap = stmt->markerOffsets[m - 1];
      if (pos + gap + 1 > length) throw 0;
      copyText(gap);
      pos += gap + 1;
      if (atExec[size_t(m - 1)]) {
        const ParamDescRecord* ipd = ParamRecordAt(&stmt->ipd, m);
        if (tds7) {
          held += PlaceholderOf(ipd->head.type);
          dae->handleSlots.emplace_back(m, held.size());
          held += u")}";
        } else {
          held += ipd->head.type == SQL_LONGVARBINARY ? binaryMarker : textMarker;
        }
        DaeParameter& p = dae->params[size_t(m - 1)];
        p.longData = true;
        p.column = columns[size_t(m - 1)];
        if (first == 0) first = m;
        continue;
      }
      literal->used = 0;
      stmt->currentParameter = uint16_t(m);
      stmt->currentSet = 1;
      const int rc = WriteParameterLiteral(stmt, conn, timeout, &literal, 0, 1, settings);
      if (rc == -1 || rc == SQL_NEED_DATA) throw 1;
      held.append(reinterpret_cast<const char16_t*>(literal->data), size_t(literal->used / 2));
    }
    if (pos < length) copyText(length - pos);
    if (heldTail == std::u16string::npos) heldTail = held.size();
    dae->table = table;
    dae->target = target;
    FreeByteBuffer(stmt, &literal);
    if (tds7) {
      // On a line of its own: a statement that ends in a "--" comment
      // must not take in the commit.
      held += u"\r\nexec sp_droporphans commit tran";
    } else {
      // The rows are written now, with the markers in place of the long
      // values; the values then go into the rows by their text pointers.
      const int rc = WriteRowsAndFetchPointers(stmt, dae, textMarker, binaryMarker, heldTail, updateTail >= 0,
                                               timeout);
      if (rc != 0 && dae->transactionBegun && EndRowUnit(stmt, dae->outerLevel, rc == SQL_NO_DATA, timeout) == -1)
        throw 1;
      if (rc == SQL_NO_DATA) {
        DropDataAtExecution(stmt);
        stmt->rowCount = 0;
        stmt->resultState = kResultRowCount;
        return SQL_NO_DATA;
      }
      if (rc != 0) throw 1;
    }
    if (HoldWire(conn, stmt) != 0) throw 1;
    stmt->kindFlags |= kKindLongDataMode;
    stmt->kindFlags &= uint16_t(~kKindParameterArray);
    stmt->setCount = 1;
    stmt->currentSet = 1;
    stmt->currentParameter = uint16_t(first);
    if (stmt->ipd.rowsProcessedPtr != nullptr) *stmt->ipd.rowsProcessedPtr = 1;
    dae->params[size_t(first - 1)].state = kDaeDue;
    stmt->flags |= kStmtDataAtExecAwaited;
    return SQL_NEED_DATA;
  } catch (int failure) {
    FreeByteBuffer(stmt, &literal);
    DropDataAtExecution(stmt);
    if (failure == 0) return 0;
    return -1;
  } catch (...) {
    FreeByteBuffer(stmt, &literal);
    DropDataAtExecution(stmt);
    PostDiagMessage(stmt, kMsgOutOfMemory);
    return -1;
  }
}

int PutLongDataPiece(StatementHandle* stmt, const ParamDescRecord* ipd, DaeParameter* param, int16_t cType,
                     const void* data, int64_t length, bool first) {
  ConnectionHandle* conn = stmt->connection;
  DataAtExecution* dae = DataAtExecutionOf(stmt, false);
  const int timeout = StatementQueryTimeout(stmt);
  const int16_t sqlType = ipd->head.type;
  const bool tds7 = conn->io.tdsVersion == kTdsVersion70;
  const bool isNull = length == SQL_NULL_DATA;
  if (first) {
    param->received = isNull ? -1 : 0;
    param->carry = -1;
    param->pending.clear();
    param->oneMessage =
        !isNull && param->expected != kDaeLengthUnknown && PassesUnchanged(conn, cType, sqlType);
  } else if (length == 0) {
    return 0;
  }
  if (!isNull && param->expected != kDaeLengthUnknown && param->received + length > param->expected)
    return kMsgRightTruncated;

  std::vector<uint8_t> scratch;
  const uint8_t* bytes = nullptr;
  int64_t count = 0;
  if (!isNull) {
    const int rc = ServerBytes(stmt, sqlType, param, cType, data, length, scratch, &bytes, &count);
    if (rc != 0) return rc;
  }
  // A later piece that only started a character waits for the next one.
  if (!first && !isNull && count == 0 && !param->oneMessage) {
    param->received += length;
    return 0;
  }

  if (!tds7 && isNull && first) {
    // TDS 4.2 marks NULL by the absence of a text pointer; a bulk message of
    // no bytes writes an empty value. The rows the statement wrote take
    // NULL by their pointers instead, and nothing is copied to them after.
    try {
      std::u16string list;
      for (const auto& pointer : param->pointers) {
        if (!pointer.present()) continue;
        list += (list.empty() ? u"" : u",") + HexText(pointer);
      }
      param->pointers.clear();
      if (!list.empty()) {
        const std::u16string command = u"UPDATE " + dae->table + u" SET " + param->column + u" = NULL WHERE TEXTPTR(" +
                                       param->column + u") IN (" + list + u")";
        if (SendBatch(stmt, command, timeout) == -1) return -1;
      }
    } catch (...) {
      PostDiagMessage(stmt, kMsgOutOfMemory);
      return -1;
    }
    stmt->outgoing.used = 0;
    return 0;
  }
  try {
    if (first || !param->oneMessage) {
      // The command that makes the server take the next bulk message: a new
      // orphan for the first piece, an append for each further one.
      const std::u16string target = dae->table + u"." + param->column;
      std::u16string command;
      if (!tds7) {
        // Into the value's first row: the marker replaced, then appended to.
        if (param->pointers.empty() || !param->pointers[0].present()) {
          PostDiagMessage(stmt, kMsgLongDataFailed);
          return -1;
        }
        command = u"UPDATETEXT BULK " + target + u" " + HexText(param->pointers[0]) + (first ? u" 0 NULL" : u" NULL 0");
      } else if (first) {
        if (!dae->transactionBegun) {
          // The level before the driver's own transaction tells a clean-up
          // whether that transaction is still open.
          if (conn->io.activeStatement == stmt) ReleaseWire(conn);
          if (TransactionLevel(stmt, &dae->outerLevel) != 0) return -1;
          command = u"begin tran ";
        }
        command += u"declare @h int exec @h=sp_createorphan '" + Doubled(target, u'\'') + u"' WRITETEXT BULK " +
                   target + u" @h";
      } else {
        command = u"UPDATETEXT BULK " + target + u" " + Decimal(param->orphan) + u" NULL 0";
      }
      if (GetStatementAttributeValue(stmt, kStmtAttrTextPtrLogging) != 0) command += u" WITH LOG";
      if (tds7) dae->transactionBegun = true;
      if (first) param->orphan = 0;
      if (SendBatch(stmt, command, timeout) == -1) return -1;
      if (tds7 && param->orphan <= 0) {
        PostDiagMessage(stmt, kMsgLongDataFailed);
        return -1;
      }
      stmt->outgoing.used = 0;
      const uint32_t total = isNull ? kNullLength : uint32_t(param->oneMessage ? param->expected : count);
      const uint8_t head[4] = {uint8_t(total), uint8_t(total >> 8), uint8_t(total >> 16), uint8_t(total >> 24)};
      if (AppendToRequest(conn, stmt, head, 4, timeout, kPacketBulk) != 0) return -1;
    }
  } catch (...) {
    PostDiagMessage(stmt, kMsgOutOfMemory);
    return -1;
  }
  if (!isNull && AppendBulk(stmt, bytes, count, timeout) != 0) return -1;
  if (!isNull) param->received += length;
  if (!param->oneMessage && FinishBulkMessage(stmt, timeout) == -1) return -1;
  return 0;
}

namespace {

// TDS 4.2, every value is in its first row: each is copied to the other
// rows the statement wrote, and the statement reports its row count.
int FinishRowValues(StatementHandle* stmt, DataAtExecution* dae, int timeout) {
  // The last sends of the execution are its work like the rows written at
  // execution: no end of the transaction comes between them and the end of
  // the wait for values (SQLEndTran checks that wait under this lock).
  std::unique_lock<std::recursive_mutex> work(TransactionWorkLock(stmt->connection), std::defer_lock);
  if (BeginsTransactionBeforeWork(stmt)) work.lock();
  int rc = 0;
  const bool logged = GetStatementAttributeValue(stmt, kStmtAttrTextPtrLogging) != 0;
  try {
    for (const DaeParameter& p : dae->params) {
      if (!p.longData) continue;
      const std::u16string target = dae->table + u"." + p.column;
      // A NULL given for the value left no pointer to copy from.
      if (p.pointers.empty() || !p.pointers[0].present()) continue;
      for (size_t r = 1; r < p.pointers.size(); ++r) {
        if (!p.pointers[r].present()) continue;
        const std::u16string copy = u"UPDATETEXT " + target + u" " + HexText(p.pointers[r]) + u" 0 NULL" +
                                    (logged ? u" WITH LOG " : u" ") + target + u" " + HexText(p.pointers[0]);
        if (SendBatch(stmt, copy, timeout) == -1) rc = -1;
      }
    }
  } catch (...) {
    PostDiagMessage(stmt, kMsgOutOfMemory);
    rc = -1;
  }
  stmt->kindFlags &= uint16_t(~kKindLongDataMode);
  stmt->flags &= ~kStmtDataAtExecAwaited;
  stmt->currentParameter = 1;
  if (stmt->connection->io.activeStatement == stmt && !ReplyOutstanding(stmt)) ReleaseWire(stmt->connection);
  // Every value is in every row (or the statement failed): the unit ends.
  if (dae->transactionBegun) {
    dae->transactionBegun = false;
    if (EndRowUnit(stmt, dae->outerLevel, rc == 0, timeout) == -1) rc = -1;
  }
  stmt->rowCount = int32_t(dae->writtenRows);
  stmt->resultState = kResultRowCount;
  return rc;
}

}  // namespace

int CompleteLongDataValue(StatementHandle* stmt, DaeParameter* param) {
  const int timeout = StatementQueryTimeout(stmt);
  DataAtExecution* dae = DataAtExecutionOf(stmt, false);
  if (param->expected != kDaeLengthUnknown && param->received >= 0 && param->received != param->expected)
    return kMsgLongValueShort;
  if (param->carry >= 0) return kMsgConvBadValue;
  // The last piece ended inside a character.
  if (!param->pending.empty()) return kMsgValueEndsInsideCharacter;
  if (param->oneMessage && FinishBulkMessage(stmt, timeout) == -1) return -1;
  // The next long value, if any, is due.
  for (size_t m = stmt->currentParameter; m < dae->params.size(); ++m) {
    if (!dae->params[m].longData) continue;
    stmt->currentParameter = uint16_t(m + 1);
    dae->params[m].state = kDaeDue;
    return SQL_NEED_DATA;
  }
  if (stmt->connection->io.tdsVersion != kTdsVersion70) return FinishRowValues(stmt, dae, timeout);
  // From the end of the wait for values until the held statement is sent:
  // no end of the transaction comes between (see FinishRowValues).
  std::unique_lock<std::recursive_mutex> work(TransactionWorkLock(stmt->connection), std::defer_lock);
  if (BeginsTransactionBeforeWork(stmt)) work.lock();
  // All values are in: the held statement names their orphans.
  std::u16string held;
  try {
    held = dae->longStatement;
    for (auto it = dae->handleSlots.rbegin(); it != dae->handleSlots.rend(); ++it)
      held.insert(it->second, Decimal(dae->params[size_t(it->first - 1)].orphan));
  } catch (...) {
    PostDiagMessage(stmt, kMsgOutOfMemory);
    return -1;
  }
  stmt->kindFlags &= uint16_t(~kKindLongDataMode);
  stmt->flags &= ~kStmtDataAtExecAwaited;
  stmt->currentParameter = 1;
  // The held statement goes out on the wire the statement already holds.
  if (stmt->connection->io.activeStatement == stmt) ReleaseWire(stmt->connection);
  int rc = SendLanguageBatch(stmt, reinterpret_cast<const SQLWCHAR*>(held.data()), int32_t(held.size()), timeout);
  RestartOutgoing(stmt->outgoing);
  rc = Cancelled(stmt, rc);
  if (rc == -1) {
    // An error or a cancel may have cut the batch short of its commit:
    // the reply is read to its end and the transaction closed if it is
    // still open.
    Drain(stmt, 0, timeout);
    if (ReplyOutstanding(stmt)) AbandonRequest(stmt);
    DropOrphans(stmt, dae->outerLevel, timeout);
    return -1;
  }
  // What follows the statement's own count (the orphans dropped, the
  // commit) is read now: the wire is free again and the count stays.
  stmt->resultState = kResultRowCount;
  if (ReplyOutstanding(stmt)) {
    const int32_t rows = stmt->rowCount;
    if (Drain(stmt, 0, timeout) == -1) {
      if (ReplyOutstanding(stmt)) AbandonRequest(stmt);
      DropOrphans(stmt, dae->outerLevel, timeout);
      return -1;
    }
    stmt->rowCount = rows;
    stmt->resultState = kResultRowCount;
  }
  return rc;
}

namespace {

// Runs a batch of the driver's (ASCII text) that ends its transaction for
// the statement's values, on the internal statement, unless the connection
// is gone: 0, or -1 with diagnostics on the statement.
int RunClosingBatch(StatementHandle* stmt, const std::string& text, int timeout) {
  ConnectionHandle* conn = stmt->connection;
  if (conn->transport == nullptr || conn->io.connectionDead) return 0;
  if (conn->io.activeStatement == stmt && !ReplyOutstanding(stmt)) ReleaseWire(conn);
  const std::u16string wide(text.begin(), text.end());
  return RunInternalStatementBatch(conn, stmt, reinterpret_cast<const SQLWCHAR*>(wide.data()), int32_t(wide.size()),
                                   timeout);
}

}  // namespace

int DropOrphans(StatementHandle* stmt, int32_t outerLevel, int timeout) {
  return RunClosingBatch(stmt, "exec sp_droporphans if @@trancount > " + std::to_string(outerLevel) + " commit tran",
                         timeout);
}

int EndRowUnit(StatementHandle* stmt, int32_t outerLevel, bool commit, int timeout) {
  std::string text = "IF @@TRANCOUNT > " + std::to_string(outerLevel);
  if (commit) {
    text += " COMMIT TRAN";
  } else {
    text += " BEGIN ROLLBACK TRAN ";
    for (const char16_t* p = kRowUnitSavepoint; *p != 0; ++p) text += char(*p);
    text += " COMMIT TRAN END";
  }
  return RunClosingBatch(stmt, text, timeout);
}
