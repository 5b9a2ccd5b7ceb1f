#include "driver/stmt/describe_only.h"

#include <cstring>
#include <string>

#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/core/heap.h"
#include "driver/stmt/descriptors.h"
#include "driver/sqltext/escape_translation.h"
#include "driver/stmt/procedure_calls.h"
#include "driver/sqltext/parameter_markers.h"
#include "driver/stmt/statement_entries.h"
#include "driver/stmt/statement_execution.h"
#include "driver/sqltext/sql_lexer.h"
#include "driver/sqltext/statement_rewrites.h"
#include "driver/tds/column_info.h"
#include "driver/core/growable_buffers.h"
#include "driver/stmt/statement.h"
#include "driver/messages/message_numbers.h"

namespace {

// The option is switched off on a line of its own, so that a statement that
// ends in a "--" comment cannot swallow it.
constexpr char16_t kFormatOnlyOn[] = u"SET FMTONLY ON ";
constexpr char16_t kFormatOnlyOff[] = u"\r\nSET FMTONLY OFF";
constexpr char16_t kNeverTrue[] = u"\r\nwhere 1=2";

bool IsWord(const SQLWCHAR* p, int32_t n, const char* word) {
  return int32_t(std::strlen(word)) == n && WideEqualsAscii(p, n, word);
}

// Offset of the next '?' outside quotes, names and comments; length when none.
int32_t FindMarker(const SQLWCHAR* text, int32_t length) {
  return SkipToMarker(SQLWCHAR('?'), text, length, 0, 0);
}

struct Piece {
  int32_t start = -1;
  int32_t end = -1;
  bool open() const { return start >= 0; }
};

int Finish(void* diagHandle, const std::u16string& result, SQLWCHAR** out, int32_t* outLength) {
  auto* block = static_cast<SQLWCHAR*>(HandleAlloc(diagHandle, int64_t(result.size() + 1) * 2));
  if (block == nullptr) return -1;
  std::memcpy(block, result.data(), result.size() * 2);
  block[result.size()] = 0;
  *out = block;
  *outLength = int32_t(result.size());
  return 0;
}

}  // namespace

bool ServerHasFormatOnly(const ConnectionHandle* connection) {
  return (ServerCapabilities(connection) & kCapFormatOnly) != 0;
}

int ExtractFromClause(void* diagHandle, StatementHandle* stmt, const SQLWCHAR* textIn,
                      int32_t lengthIn, SQLWCHAR** out, int32_t* outLength) {
  *out = nullptr;
  *outLength = 0;
  ConnectionHandle* conn = stmt != nullptr ? stmt->connection : OwningConnection(diagHandle);
  if (textIn == nullptr) return 0;
  int32_t length = lengthIn;
  if (length == kNulTerminatedWide) {
    length = 0;
    while (textIn[length] != 0) ++length;
  }
  const bool formatOnly = ServerHasFormatOnly(conn);
  const SQLWCHAR* text = textIn;
  ByteBuffer* translated = nullptr;
  auto cleanup = [&](int rc) {
    if (translated != nullptr) FreeByteBuffer(diagHandle, &translated);
    return rc;
  };

  int32_t blanks = 0, tokenLength = 0;
  int kind = NextSqlToken(conn, text, length, &blanks, &tokenLength);
  const bool isSelect = kind == kTokenName && IsWord(text + blanks, tokenLength, "select");
  int32_t cut = length;
  if (!isSelect) {
    if (!formatOnly) return 0;
    // A CREATE has no result to describe, and the body of a view, procedure
    // or trigger runs to the end of the batch: it would take the closing SET
    // in as its own last statement and leave the session describing only.
    if (kind == kTokenName && IsWord(text + blanks, tokenLength, "create")) return 0;
    if (kind == kTokenChar && (text[blanks] == '{' || text[blanks] == '-')) {
      // An escape (a procedure call, most likely): translate it first.
      if (NewByteBuffer(diagHandle, &translated, length * 4 + 2, 100) != 0 ||
          DoInsertions(stmt, conn, &translated, text, length) != 0) {
        return cleanup(-1);
      }
      // Translated as text (a call stays EXEC text here, never a request
      // kept in the statement).
      const int rc = TranslateEscapes(nullptr, conn, &translated, diagHandle);
      if (rc == -1) return cleanup(-1);
      text = reinterpret_cast<const SQLWCHAR*>(translated->data);
      length = translated->used / 2;
      auto* editable = reinterpret_cast<SQLWCHAR*>(translated->data);
      cut = FindMarker(text, length);
      if (cut < length && cut + 1 < length && text[cut + 1] == '=') {
        // The return-value marker "?=" takes no part in the description.
        editable[cut] = ' ';
        editable[cut + 1] = ' ';
        cut = FindMarker(text, length);
      }
      if (stmt != nullptr) stmt->currentParameter = 1;
      // A call whose arguments hold markers cannot run without their values:
      // cut before them the server would refuse it, so it is not described.
      if (cut < length) return cleanup(0);
    }
  } else {
    // Select list up to FROM (SELECT ... INTO is never described), then the
    // FROM clause up to the first clause keyword.
    int32_t pos = blanks + tokenLength;
    int depth = 0;
    bool inFrom = false;
    for (;;) {
      kind = NextSqlToken(conn, text + pos, length - pos, &blanks, &tokenLength);
      if (kind == kTokenNone) break;
      const SQLWCHAR* tok = text + pos + blanks;
      if (kind == kTokenChar && tok[0] == '(') ++depth;
      if (kind == kTokenChar && tok[0] == ')') --depth;
      if (depth == 0) {
        if (!inFrom && kind == kTokenName && IsWord(tok, tokenLength, "into")) return 0;
        if (!inFrom && kind == kTokenName && IsWord(tok, tokenLength, "from")) {
          inFrom = true;
        } else if (inFrom && IsClauseKeywordAt(tok, length - (pos + blanks)) && tokenLength > 0 &&
                   (kind == kTokenName || tok[0] == ';')) {
          cut = pos + blanks;
          break;
        }
      }
      pos += blanks + tokenLength;
    }
  }

  // The clauses after the cut that shape the result: ORDER BY, GROUP BY
  // (kept up to HAVING) and COMPUTE.
  Piece first, second;
  if (formatOnly && isSelect && cut < length) {
    int32_t pos = cut;
    int depth = 0;
    bool mark = false;
    for (;;) {
      const int k = NextSqlToken(conn, text + pos, length - pos, &blanks, &tokenLength);
      if (k == kTokenNone) break;
      const int32_t at = pos + blanks;
      const SQLWCHAR c = text[at];
      if (k == kTokenChar && c == '(') ++depth;
      if (k == kTokenChar && c == ')') --depth;
      if (depth == 0 && k == kTokenName && IsClauseKeywordAt(text + at, length - at)) {
        const SQLWCHAR l = SQLWCHAR(c | 0x20);
        if (l == 'w') {
        } else if (l == 'h' || l == 'f') {
          mark = true;
          if (first.open() && first.end < 0) first.end = at;
        } else if (l == 'u') {
          break;
        } else if (!first.open()) {
          first.start = at;
        } else if (mark) {
          second.start = at;
          break;
        }
      }
      pos = at + tokenLength;
    }
    if (first.open() && first.end < 0) first.end = length;
    if (second.open()) second.end = length;
  }

  if (!formatOnly) {
    if (!isSelect) return cleanup(0);
    std::u16string result(reinterpret_cast<const char16_t*>(text), size_t(cut));
    result += kNeverTrue;
    return cleanup(Finish(diagHandle, result, out, outLength) == 0 ? 0 : -1);
  }
  if (FindMarker(text, cut) < cut) return cleanup(0);
  for (const Piece* p : {&first, &second})
    if (p->open() && FindMarker(text + p->start, p->end - p->start) < p->end - p->start)
      return cleanup(0);
  std::u16string result = kFormatOnlyOn;
  result.append(reinterpret_cast<const char16_t*>(text), size_t(cut));
  for (const Piece* p : {&first, &second}) {
    if (!p->open()) continue;
    result += u' ';
    result.append(reinterpret_cast<const char16_t*>(text + p->start), size_t(p->end - p->start));
  }
  result += kFormatOnlyOff;
  return cleanup(Finish(diagHandle, result, out, outLength) == 0 ? 0 : -1);
}

int BuildDescribeText(StatementHandle* stmt, SQLWCHAR** out, int32_t* outLength) {
  *out = nullptr;
  *outLength = 0;
  // The text with its markers; text itself may hold the call that runs a plan.
  const ByteBuffer* source =
      stmt->restoreText != nullptr && stmt->restoreText->used > 0 ? stmt->restoreText : stmt->text;
  if (source == nullptr || source->used <= 0) {
    PostDiagMessage(stmt, kMsgFunctionSequence);
    return -1;
  }
  const auto* text = reinterpret_cast<const SQLWCHAR*>(source->data);
  int32_t length = source->used / 2;
  while (length > 0 && text[length - 1] == 0) --length;
  // The first statement; a ";" followed by a number is a procedure group
  // number and belongs to it.
  int32_t end = SkipToMarker(SQLWCHAR(';'), text, length, 0, 0);
  while (end < length) {
    int32_t blanks = 0, tokenLength = 0;
    if (NextSqlToken(stmt->connection, text + end + 1, length - end - 1, &blanks, &tokenLength) !=
        kTokenNumber)
      break;
    const int32_t from = end + 1 + blanks + tokenLength;
    end = from + SkipToMarker(SQLWCHAR(';'), text + from, length - from, 0, 0);
  }
  return ExtractFromClause(stmt, stmt, text, end, out, outLength);
}

int SetFormatOnly(ConnectionHandle* conn, StatementHandle* stmt, int on) {
  if (!ServerHasFormatOnly(conn)) return 0;
  // With the link the session is gone, and the option with it: its loss
  // was reported by the call that found it.
  if (!on && (conn->transport == nullptr || conn->io.connectionDead)) return 0;
  StatementHandle* internal = conn->internalStatement;
  if (internal == nullptr) return -1;
  std::u16string text = on ? u"SET FMTONLY ON" : u"SET FMTONLY OFF";
  SectionLock internalLock(&internal->mainLock);
  const TransactionStateKept transaction(conn);
  const int rc = ExecuteStatementText(internal, reinterpret_cast<SQLWCHAR*>(text.data()), SQLINTEGER(text.size()));
  transaction.Restore();
  int result = 0;
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
    MoveDiagRecords(stmt != nullptr ? static_cast<void*>(stmt) : conn, internal);
    result = -1;
  }
  FreeStatement(internal, SQL_CLOSE);
  internalLock.Release();
  return result;
}

int DescribeTableColumnNames(StatementHandle* stmt, const SQLWCHAR* table, int32_t length, std::u16string* names) {
  names->clear();
  ConnectionHandle* conn = stmt->connection;
  StatementHandle* internal = conn->internalStatement;
  if (internal == nullptr || table == nullptr || length <= 0) return 1;
  std::u16string query = u" SELECT * from ";
  query.append(reinterpret_cast<const char16_t*>(table), size_t(length));
  SQLWCHAR* describe = nullptr;
  int32_t describeLength = 0;
  if (ExtractFromClause(stmt, stmt, reinterpret_cast<const SQLWCHAR*>(query.data()), int32_t(query.size()),
                        &describe, &describeLength) != 0)
    return -1;
  if (describe == nullptr) return 1;
  std::u16string batch(reinterpret_cast<const char16_t*>(describe), size_t(describeLength));
  HandleFree(stmt, describe);
  SectionLock internalLock(&internal->mainLock);
  const int rc = ExecuteStatementText(internal, reinterpret_cast<SQLWCHAR*>(batch.data()), SQLINTEGER(batch.size()));
  int result = 1;
  if (SQL_SUCCEEDED(rc) && internal->resultState == kResultSet) {
    result = 0;
    const int columns = DescRecordCount(&internal->ird);
    for (int j = 1; j <= columns; ++j) {
      const auto* c = static_cast<const ColumnInfo*>(DescRecordAt(&internal->ird, j));
      if (c == nullptr || c->name[0] == 0) {
        result = 1;
        break;
      }
      *names += c->name;
      *names += u'\0';
    }
  }
  FreeStatement(internal, SQL_CLOSE);
  internalLock.Release();
  if (!SQL_SUCCEEDED(rc)) {
    // A failed batch may have left the session describing only.
    if (SetFormatOnly(conn, stmt, 0) != 0) return -1;
    FreeStatement(internal, SQL_CLOSE);
  }
  if (result != 0) names->clear();
  return result;
}
