// ODBC escape translation over the UTF-16 statement text buffer.
#include "driver/core/attribute_numbers.h"
#include "driver/sqltext/escape_translation.h"

#include <cstring>
#include <ctime>
#include <functional>
#include <queue>
#include <string>
#include <vector>

#include "driver/sqltext/parameter_markers.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/core/string_table.h"
#include "driver/convert/conversion_engine.h"
#include "driver/convert/convert_interval.h"
#include "driver/sqltext/scalar_function_templates.h"
#include "driver/sqltext/sql_lexer.h"
#include "driver/core/codepage_convert.h"
#include "driver/core/growable_buffers.h"
#include "driver/messages/message_numbers.h"
#include "driver/core/driver_process.h"

namespace {

// Deepest nesting of brace escapes translated; deeper text is refused.
constexpr size_t kMostOpenEscapes = 64;

bool IsBlank(SQLWCHAR c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Markers in text read as the translator reads it (long-form delimiters are
// text); *longForms carries on from where an earlier count stopped.
int32_t CountMarkers(const SQLWCHAR* text, int32_t length, LongFormState* longForms) {
  SqlLexer lexer(text, length, SqlLexMode::kEscapes);
  lexer.SetLongFormOpen(longForms->open);
  int32_t count = 0;
  SqlToken t;
  while (lexer.Next(&t))
    if (t.kind == SqlTokenKind::kMarker) ++count;
  longForms->open = lexer.LongFormOpen();
  return count;
}

int AppendAscii(const void* handle, ByteBuffer** out, const std::string& text) {
  if (text.empty()) return 0;
  std::u16string wide(text.begin(), text.end());
  return AppendBytes(handle, out, wide.data(), static_cast<int32_t>(wide.size() * 2), 0);
}

int AppendWide(const void* handle, ByteBuffer** out, const SQLWCHAR* text, int32_t length) {
  if (length <= 0) return 0;
  return AppendBytes(handle, out, text, length * 2, 0);
}

// The next long-form escape from `from` on, the text read as the translator
// reads it (strings, names and comments passed over; the escape's own
// delimiters are text): *open is the offset of its "--(*", *close that of
// the "*)--" that ends it. False when no escape is complete.
bool FindLongForm(const SQLWCHAR* t, int32_t n, int32_t from, int32_t* open, int32_t* close) {
  SqlLexer lexer(t, n, SqlLexMode::kEscapes);
  lexer.SetPosition(from);
  SqlToken token;
  bool inside = false;
  while (lexer.Next(&token)) {
    if (token.kind == SqlTokenKind::kLongFormOpen && !inside) {
      inside = true;
      *open = token.start;
    } else if (token.kind == SqlTokenKind::kLongFormClose && inside) {
      *close = token.start;
      return true;
    }
  }
  return false;
}

uint16_t NowDate(int16_t* year, uint16_t* month, uint16_t* day) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  *year = static_cast<int16_t>(local.tm_year + 1900);
  *month = static_cast<uint16_t>(local.tm_mon + 1);
  *day = static_cast<uint16_t>(local.tm_mday);
  return 0;
}

// Parser of the fixed-width literal forms inside a date/time literal's
// quotes; blanks may stand before each element.
struct LiteralReader {
  const SQLWCHAR* text;
  int32_t length;
  int32_t at = 0;
  void Blanks() {
    while (at < length && IsBlank(text[at])) ++at;
  }
  bool Char(SQLWCHAR c) {
    Blanks();
    if (at < length && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  bool Digits(int count, uint32_t* value) {
    Blanks();
    uint32_t v = 0;
    for (int i = 0; i < count; ++i, ++at) {
      if (at >= length || text[at] < '0' || text[at] > '9') return false;
      v = v * 10 + (text[at] - '0');
    }
    if (at < length && text[at] >= '0' && text[at] <= '9') return false;
    *value = v;
    return true;
  }
};

bool ReadDate(LiteralReader& r, ConvTimestamp* ts) {
  uint32_t y = 0, m = 0, d = 0;
  if (!r.Digits(4, &y) || !r.Char('-') || !r.Digits(2, &m) || !r.Char('-') || !r.Digits(2, &d)) return false;
  ts->year = static_cast<int16_t>(y);
  ts->month = static_cast<uint16_t>(m);
  ts->day = static_cast<uint16_t>(d);
  return true;
}

bool ReadTime(LiteralReader& r, ConvTimestamp* ts) {
  uint32_t h = 0, mi = 0, s = 0;
  if (!r.Digits(2, &h) || !r.Char(':') || !r.Digits(2, &mi) || !r.Char(':') || !r.Digits(2, &s)) return false;
  ts->hour = static_cast<uint16_t>(h);
  ts->minute = static_cast<uint16_t>(mi);
  ts->second = static_cast<uint16_t>(s);
  return true;
}

bool ReadFraction(LiteralReader& r, ConvTimestamp* ts, int* written) {
  if (!r.Char('.')) return true;
  uint32_t value = 0;
  int& digits = *written;
  while (r.at < r.length && r.text[r.at] >= '0' && r.text[r.at] <= '9') {
    if (++digits > 9) return false;
    value = value * 10 + (r.text[r.at++] - '0');
  }
  for (int i = digits; i < 9; ++i) value *= 10;
  ts->fraction = value;
  return true;
}

}  // namespace

uint16_t ParseDateTimeEscape(int kind, const SQLWCHAR* content, int32_t length, ConvTimestamp* ts,
                             int* fractionDigits) {
  *ts = ConvTimestamp{};
  // The lexer's tokens: blanks, one closed '...' string, blanks. The reader
  // parses the string's content.
  const int32_t at = SqlBlanksEnd(content, length, 0);
  const SqlToken literal = SqlTokenAt(content, length, at, nullptr);
  if (literal.kind != SqlTokenKind::kString || literal.unclosed || content[at] != '\'' ||
      !SqlAllBlank(content, length, literal.End()))
    return kMsgConvBadValue;
  LiteralReader r{content + at + 1, literal.length - 2};
  int digits = 0;
  bool ok = true;
  if (kind == kEscapeDate) {
    ok = ReadDate(r, ts);
  } else if (kind == kEscapeTime) {
    NowDate(&ts->year, &ts->month, &ts->day);
    ok = ReadTime(r, ts);
  } else {
    ok = ReadDate(r, ts) && ReadTime(r, ts) && ReadFraction(r, ts, &digits);
  }
  if (!ok) return kMsgConvBadValue;
  r.Blanks();
  if (fractionDigits != nullptr) *fractionDigits = digits;
  return r.at == r.length ? 0 : kMsgConvBadValue;
}

static bool IsOdbc2(const ConnectionHandle* connection) {
  return connection && connection->environment && IsOdbc2Environment(connection->environment);
}

// A lost fraction is a warning for ODBC 2 applications and an error otherwise.
int FractionRule(const ConnectionHandle* connection, int rc) {
  if (rc == kMsgConvFractionCut) return IsOdbc2(connection) ? kMsgConvFractionCut : kMsgRightTruncated;
  return rc;
}

namespace {

// Writes the timestamp literal of a parsed date/time escape.
int WriteTimestampLiteral(const void* handle, const ConnectionHandle* connection, ByteBuffer** output,
                          int kind, const SQLWCHAR* content, int32_t length) {
  ConvTimestamp ts{};
  int rc = ParseDateTimeEscape(kind, content, length, &ts);
  if (rc != 0) return rc;
  SQLWCHAR literal[128] = {};
  int32_t outLength = 0;
  int conv = Convert(nullptr, &ts, kConvTimestamp, sizeof ts, literal, kConvLiteralBase + kConvTimestamp,
                     sizeof literal, &outLength);
  conv = FractionRule(connection, conv);
  if (conv != 0 && conv != kMsgConvFractionCut) return conv;
  int32_t units = outLength / 2;
  while (units > 0 && literal[units - 1] == 0) --units;
  if (AppendWide(handle, output, literal, units) != 0) return kRewriteNoMemory;
  return conv;
}

// Interval escapes are always translated: the content from the word
// INTERVAL on is read and written back as the server's literal text.
int WriteIntervalLiteral(const void* handle, const ConnectionHandle* connection, ByteBuffer** output,
                         const SQLWCHAR* content, int32_t length) {
  IntervalParse parse;
  int16_t code = 0;
  int rc = FractionRule(connection, ParseIntervalText(nullptr, &code, reinterpret_cast<const char16_t*>(content),
                                                      length, &parse));
  if (rc != 0 && rc != kMsgConvFractionCut) return rc;
  ConvIntervalBuffer value{};
  value.value.kind = code - 12;
  value.value.sign = parse.sign;
  for (int i = 0; i < 5; ++i) value.value.fields[i] = parse.fields[i];
  value.leadingPrecision = parse.leadingPrecision;
  value.secondsPrecision = parse.secondsPrecision;
  SQLWCHAR literal[128] = {};
  int32_t outLength = 0;
  int conv = FractionRule(connection, Convert(nullptr, &value, code, sizeof value, literal,
                                              static_cast<int16_t>(kConvLiteralBase + code), sizeof literal,
                                              &outLength));
  if (conv != 0 && conv != kMsgConvFractionCut) return conv;
  int32_t units = outLength / 2;
  while (units > 0 && literal[units - 1] == 0) --units;
  if (AppendWide(handle, output, literal, units) != 0) return kRewriteNoMemory;
  return conv != 0 ? conv : rc;
}

// ---------------------------------------------------------------------------
// Procedure calls sent as remote procedure calls

}  // namespace

int32_t FindNextEscape(const ConnectionHandle* connection, const SQLWCHAR* text, int32_t length,
                       int32_t* contentLength, int32_t* markerLength, bool* insideCall) {
  *contentLength = 0;
  *markerLength = 0;
  *insideCall = false;
  int32_t open = FindCharOutsideQuotes(text, length, '{');
  if (open < length) {
    int32_t candidate = open + 1;
    int32_t from = candidate;
    bool nested = false;
    // The first close after the opening stays the first close after every
    // nested opening before it: found once, so deep nesting costs one pass.
    const int32_t nextClose = from + FindCharOutsideQuotes(text + from, length - from, '}');
    for (;;) {
      int32_t nextOpen = from + FindCharOutsideQuotes(text + from, nextClose - from, '{');
      if (nextOpen < nextClose) {
        if (!nested) {
          nested = true;
          int32_t consumed = 0;
          bool rv = false;
          if (ClassifyEscape(connection, text + candidate, nextClose - candidate, &consumed, &rv) == kEscapeCall)
            *insideCall = true;
        }
        candidate = nextOpen + 1;
        from = candidate;
        continue;
      }
      if (nextClose < length) {
        *contentLength = nextClose - candidate;
        return candidate;
      }
      break;
    }
    *insideCall = false;
  }
  // Long form.
  int32_t dash = 0, close = 0;
  if (!FindLongForm(text, length, 0, &dash, &close)) return length;
  const int32_t start = dash + 4;
  *contentLength = close - start;
  *markerLength = LongFormMarkerLength(text + start, close - start);
  return start;
}

int32_t LocateEscapeClause(const ConnectionHandle* connection, const SQLWCHAR* text, int32_t length,
                           int32_t* contentLength, int32_t* prefixLength, bool* flag) {
  return FindNextEscape(connection, text, length, contentLength, prefixLength, flag);
}

int ClassifyEscape(const ConnectionHandle* connection, const SQLWCHAR* text, int32_t length,
                   int32_t* consumed, bool* returnValue) {
  *returnValue = false;
  int32_t blanks = 0, len = 0;
  int kind = NextSqlToken(connection, text, length, &blanks, &len);
  *consumed = blanks + len;
  const SQLWCHAR* t = text + blanks;
  switch (len) {
    case 1: {
      if (kind == kTokenName && WideEqualsAscii(t, 1, "d")) return kEscapeDate;
      if (kind == kTokenName && WideEqualsAscii(t, 1, "t")) return kEscapeTime;
      if (t[0] != '?') return kEscapeUnknown;
      int32_t pos = *consumed;
      int32_t b2 = 0, l2 = 0;
      if (NextSqlToken(connection, text + pos, length - pos, &b2, &l2) != kTokenChar || text[pos + b2] != '=')
        return kEscapeUnknown;
      pos += b2 + l2;
      if (NextSqlToken(connection, text + pos, length - pos, &b2, &l2) != kTokenName || l2 != 4)
        return kEscapeUnknown;
      int result = WideEqualsAscii(text + pos + b2, 4, "call") ? kEscapeCall
                   : WideEqualsAscii(text + pos + b2, 4, "guid") ? kEscapeGuid : kEscapeUnknown;
      if (result != kEscapeUnknown) {
        *returnValue = true;
        *consumed = pos + b2 + l2;
      }
      return result;
    }
    case 2:
      if (WideEqualsAscii(t, 2, "fn")) return kEscapeFunction;
      if (WideEqualsAscii(t, 2, "oj")) return kEscapeOuterJoin;
      if (WideEqualsAscii(t, 2, "ts")) return kEscapeTimestamp;
      return kEscapeUnknown;
    case 4:
      if (WideEqualsAscii(t, 4, "call")) return kEscapeCall;
      if (WideEqualsAscii(t, 4, "guid")) return kEscapeGuid;
      return kEscapeUnknown;
    case 6: return WideEqualsAscii(t, 6, "escape") ? kEscapeLike : kEscapeUnknown;
    case 7: return WideEqualsAscii(t, 7, "encrypt") ? kEscapeEncrypt : kEscapeUnknown;
    case 8: return WideEqualsAscii(t, 8, "interval") ? kEscapeInterval : kEscapeUnknown;
    default: return kEscapeUnknown;
  }
}

int TranslateDateTimeEscape(const void* handle, const ConnectionHandle* connection, ByteBuffer** output,
                            int kind, const SQLWCHAR* content, int32_t length, bool* keep) {
  *keep = false;
  if (kind == kEscapeInterval) return WriteIntervalLiteral(handle, connection, output, content, length);
  if (IsUnicodeProtocol(connection)) {
    *keep = true;
    return 0;
  }
  return WriteTimestampLiteral(handle, connection, output, kind, content, length);
}

namespace {

// Texts of the classic outer-join form for servers without ANSI joins.
struct ClassicJoinTexts {
  const char* left = ",";        // written for LEFT or RIGHT
  const char* outer = "";
  const char* join = "";
  const char* on = " where";
  const char* where = "and (";   // replaces a following WHERE (same length)
  const char* leftOperator = "*=";
  const char* rightOperator = "=*";
  const char* furtherOn = " and ";
};

int TranslateOuterJoinClassic(const void* handle, const ConnectionHandle* connection, ByteBuffer** output,
                              const SQLWCHAR* content, int32_t length) {
  // Transitions by state (0..7) and input class (1..5); -1 is a bad escape.
  static const int kNext[8][5] = {
      {1, -1, -1, -1, -1}, {2, 5, -1, -1, -1}, {-1, 5, -1, -1, -1}, {4, 5, -1, -1, 8},
      {-1, 5, -1, -1, 8},  {-1, -1, 6, -1, -1}, {-1, -1, -1, 7, -1}, {3, -1, -1, -1, -1},
  };
  const ClassicJoinTexts texts;
  uint64_t sides = 0;  // bit stack: 0 LEFT, 1 RIGHT, newest at the bottom
  int state = 0;
  int32_t pos = 0;
  while (state != 8) {
    int32_t blanks = 0, len = 0;
    int kind = NextSqlToken(connection, content + pos, length - pos, &blanks, &len);
    if (kind != kTokenName) return kMsgSyntaxError;
    const SQLWCHAR* token = content + pos + blanks;
    int input = 1;
    if (WideEqualsAscii(token, len, "on")) input = 5;
    else if (WideEqualsAscii(token, len, "left")) input = 2, sides <<= 1;
    else if (WideEqualsAscii(token, len, "right")) input = 2, sides = (sides << 1) | 1;
    else if (WideEqualsAscii(token, len, "join")) input = 4;
    else if (WideEqualsAscii(token, len, "outer")) input = 3;
    state = kNext[state][input - 1];
    if (state < 0) return kMsgSyntaxError;
    int rc = 0;
    switch (state) {
      case 1: case 3: rc = AppendWide(handle, output, token, len); break;
      case 2: case 4: rc = AppendAscii(handle, output, " ") || AppendWide(handle, output, token, len); break;
      case 5: rc = AppendAscii(handle, output, texts.left); break;
      case 6: rc = AppendAscii(handle, output, texts.outer); break;
      case 7: rc = AppendAscii(handle, output, texts.join); break;
      case 8: rc = AppendAscii(handle, output, texts.on); break;
      default: break;
    }
    if (rc != 0) return kRewriteNoMemory;
    pos += blanks + len;
  }
  // The join condition, token by token with its blanks.
  while (pos < length) {
    int32_t blanks = 0, len = 0;
    int kind = NextSqlToken(connection, content + pos, length - pos, &blanks, &len);
    if (kind == kTokenNone) break;
    const SQLWCHAR* token = content + pos + blanks;
    int rc = 0;
    if (kind == kTokenName && WideEqualsAscii(token, len, "on")) {
      rc = AppendAscii(handle, output, texts.furtherOn);
    } else if (kind == kTokenChar && (token[0] == '!' || token[0] == '<' || token[0] == '>')) {
      return kMsgSyntaxError;
    } else if (kind == kTokenChar && token[0] == '=') {
      rc = AppendWide(handle, output, content + pos, blanks) ||
           AppendAscii(handle, output, (sides & 1) ? texts.rightOperator : texts.leftOperator);
      sides >>= 1;
    } else {
      rc = AppendWide(handle, output, content + pos, blanks + len);
    }
    if (rc != 0) return kRewriteNoMemory;
    pos += blanks + len;
  }
  return 0;
}

// The closing parentheses of merged WHERE conditions still to be written:
// positions in a pass's input, each written before the unit there.
using PendingClosings = std::priority_queue<int32_t, std::vector<int32_t>, std::greater<int32_t>>;

// One left-to-right pass over the statement text: the input (a WHERE after
// a classic outer join is rewritten in place ahead of the scan), the text
// built so far, and the closings still to be written.
struct EscapePass {
  std::vector<SQLWCHAR> in;
  std::vector<SQLWCHAR> out;
  PendingClosings closings;
  int32_t copied = 0;  // input units already copied or translated

  // Copies the input up to at, writing the closings that fall at or before it.
  void CopyTo(int32_t at) {
    while (!closings.empty() && closings.top() <= at) {
      const int32_t p = closings.top();
      closings.pop();
      if (p > copied) {
        out.insert(out.end(), in.begin() + copied, in.begin() + p);
        copied = p;
      }
      out.push_back(')');
    }
    if (at > copied) {
      out.insert(out.end(), in.begin() + copied, in.begin() + at);
      copied = at;
    }
  }
};

// After a classic outer join whose text ended before input position from: a
// following WHERE becomes "and (" and the condition it starts is closed
// before the next clause keyword.
void MergeFollowingWhere(const ConnectionHandle* connection, EscapePass* pass, int32_t from) {
  SQLWCHAR* t = pass->in.data();
  const int32_t n = static_cast<int32_t>(pass->in.size());
  int32_t blanks = 0, len = 0;
  if (NextSqlToken(connection, t + from, n - from, &blanks, &len) != kTokenName ||
      !WideEqualsAscii(t + from + blanks, len, "where"))
    return;
  const int32_t at = from + blanks;
  // A closing written before the WHERE is the token that follows the join.
  if (!pass->closings.empty() && pass->closings.top() <= at) return;
  const char* replacement = ClassicJoinTexts{}.where;
  for (int32_t i = 0; i < 5; ++i) t[at + i] = static_cast<SQLWCHAR>(replacement[i]);
  int32_t pos = at + 5;
  while (pos < n) {
    int kind = NextSqlToken(connection, t + pos, n - pos, &blanks, &len);
    if (kind == kTokenNone) break;
    if (IsClauseKeywordAt(t + pos + blanks, n - pos - blanks)) break;
    pos += blanks + len;
  }
  pass->closings.push(pos > n ? n : pos);
}

}  // namespace

int TranslateOuterJoin(const void* handle, const ConnectionHandle* connection, ByteBuffer** output,
                       const SQLWCHAR* content, int32_t length, bool* keep) {
  *keep = false;
  if (IsUnicodeProtocol(connection)) {
    *keep = true;
    return 0;
  }
  if (ServerCapabilities(connection) & kCapAnsiOuterJoins)
    return AppendWide(handle, output, content, length) == 0 ? 0 : kRewriteNoMemory;
  return TranslateOuterJoinClassic(handle, connection, output, content, length);
}

int TranslateLikeEscape(const void* handle, const ConnectionHandle* connection, ByteBuffer** output,
                        const SQLWCHAR* content, int32_t length, bool* keep) {
  *keep = false;
  if (!(ServerCapabilities(connection) & kCapServer65OrLater)) return kMsgSyntaxError;
  if (AppendAscii(handle, output, "ESCAPE") != 0 || AppendWide(handle, output, content, length) != 0)
    return kRewriteNoMemory;
  return 0;
}

int TranslateEncryptEscape(const void* handle, const ConnectionHandle* connection, ByteBuffer** output,
                           const SQLWCHAR* content, int32_t length, bool* keep) {
  *keep = false;
  if (!IsUnicodeProtocol(connection)) return kMsgSyntaxError;
  int32_t blanks = 0, len = 0, pos = 0;
  // N'name' is one string token.
  if (NextSqlToken(connection, content, length, &blanks, &len) != kTokenName || content[blanks] != 'N' ||
      len < 3 || content[blanks + 1] != '\'' || content[blanks + len - 1] != '\'' || len - 3 > 128)
    return kMsgSyntaxError;
  const SQLWCHAR* name = content + blanks + 2;
  int32_t nameLength = len - 3;
  pos = blanks + len;
  if (!SqlAllBlank(content, length, pos)) return kMsgSyntaxError;
  for (int32_t i = 0; i < nameLength; ++i)
    if (name[i] == '\'') return kMsgSyntaxError;
  std::string hex = "0x";
  static const char kDigits[] = "0123456789ABCDEF";
  for (int32_t i = 0; i < nameLength; ++i) {
    uint8_t bytes[2] = {static_cast<uint8_t>(name[i] & 0xFF), static_cast<uint8_t>(name[i] >> 8)};
    for (uint8_t b : bytes) {
      uint8_t e = static_cast<uint8_t>(((b << 4) | (b >> 4)) ^ 0xA5);
      hex += kDigits[e >> 4];
      hex += kDigits[e & 15];
    }
  }
  return AppendAscii(handle, output, hex) == 0 ? 0 : kRewriteNoMemory;
}

int TranslateProcedureCall(const void* handle, const ConnectionHandle* connection, ByteBuffer** output,
                           const SQLWCHAR* content, int32_t length, bool returnValue, bool* keep) {
  *keep = false;
  int32_t blanks = 0, len = 0;
  if (NextSqlToken(connection, content, length, &blanks, &len) != kTokenName || len > 529) return kMsgSyntaxError;
  const char* exec = BuiltInString(402);
  if (AppendAscii(handle, output, exec ? exec : "EXEC ") != 0) return kRewriteNoMemory;
  if (returnValue && AppendAscii(handle, output, "?=") != 0) return kRewriteNoMemory;
  if (AppendWide(handle, output, content + blanks, len) != 0) return kRewriteNoMemory;
  int32_t pos = blanks + len;
  int kind = NextSqlToken(connection, content + pos, length - pos, &blanks, &len);
  if (kind == kTokenChar && content[pos + blanks] == ';') {
    int32_t at = pos + blanks + 1;
    int32_t b2 = 0, l2 = 0;
    if (NextSqlToken(connection, content + at, length - at, &b2, &l2) != kTokenNumber) return kMsgSyntaxError;
    if (AppendAscii(handle, output, ";") != 0 || AppendWide(handle, output, content + at + b2, l2) != 0)
      return kRewriteNoMemory;
    pos = at + b2 + l2;
    kind = NextSqlToken(connection, content + pos, length - pos, &blanks, &len);
  }
  if (AppendAscii(handle, output, " ") != 0) return kRewriteNoMemory;
  if (kind == kTokenNone) return 0;
  if (kind != kTokenChar || content[pos + blanks] != '(') return kMsgSyntaxError;
  pos += blanks + 1;
  bool server65 = (ServerCapabilities(connection) & kCapServer65OrLater) != 0;
  bool unicode = IsUnicodeProtocol(connection);
  bool sawDefault = false, wroteArgument = false;
  for (;;) {
    int32_t argBlanks = 0, argLength = 0, valueStart = 0, valueLength = 0;
    MeasureEscapeArgument(content + pos, length - pos, &argBlanks, &argLength, &valueStart, &valueLength);
    // The argument goes as written, comments included; what it is comes
    // from its value, the comments around it left out.
    const SQLWCHAR* arg = content + pos + argBlanks;
    const SQLWCHAR* value = content + pos + valueStart;
    int32_t end = pos + argBlanks + argLength;
    end = SqlBlanksEnd(content, length, end);
    if (end >= length || (content[end] != ',' && content[end] != ')')) return kMsgSyntaxError;
    bool isDefault = valueLength == 0 || WideEqualsAscii(value, valueLength, "default");
    bool closing = content[end] == ')';
    if (isDefault && argLength == 0 && closing && !wroteArgument && !sawDefault) {
      // "p()" has no arguments at all.
      pos = end + 1;
      break;
    }
    if (isDefault) {
      sawDefault = true;
      if (server65 && AppendAscii(handle, output, "DEFAULT,") != 0) return kRewriteNoMemory;
    } else {
      if (sawDefault && !server65 && !(valueLength == 1 && value[0] == '?')) return 20156;
      if (!unicode && value[0] == kKeptOpen && value[valueLength - 1] == kKeptClose) {
        int32_t consumed = 0;
        bool rv = false;
        int inner = ClassifyEscape(connection, value + 1, valueLength - 2, &consumed, &rv);
        if (inner < kEscapeDate || inner > kEscapeTimestamp) return kMsgSyntaxError;
        if (AppendWide(handle, output, arg, int32_t(value - arg)) != 0) return kRewriteNoMemory;
        int rc = WriteTimestampLiteral(handle, connection, output, inner, value + 1 + consumed,
                                       valueLength - 2 - consumed);
        if (rc != 0 && rc != kMsgConvFractionCut) return rc;
        if (AppendWide(handle, output, value + valueLength, int32_t(arg + argLength - value - valueLength)) != 0)
          return kRewriteNoMemory;
      } else if (AppendWide(handle, output, arg, argLength) != 0) {
        return kRewriteNoMemory;
      }
      if (AppendAscii(handle, output, ",") != 0) return kRewriteNoMemory;
    }
    wroteArgument = true;
    pos = end + 1;
    if (closing) break;
  }
  if (!SqlAllBlank(content, length, pos)) return kMsgSyntaxError;
  // The last "," becomes a blank.
  ByteBuffer* out = *output;
  if (out->used >= 2) {
    SQLWCHAR* units = reinterpret_cast<SQLWCHAR*>(out->data);
    int32_t last = out->used / 2 - 1;
    if (units[last] == ',') units[last] = ' ';
  }
  return 0;
}

namespace {

// The escape loop. Escapes are translated as their ends are reached, the
// innermost first, in one pass that builds the new text: each costs its own
// content, never the whole statement. Brace escapes go first; the long form
// follows in a second pass over their result.
class EscapeTranslator {
 public:
  EscapeTranslator(StatementEscapeHooks* hooks, ConnectionHandle* connection, void* diagHandle)
      : statement_(hooks),
        connection_(connection),
        handle_(diagHandle != nullptr ? diagHandle : static_cast<void*>(connection)) {}
  ~EscapeTranslator() {
    if (output_) FreeByteBuffer(handle_, &output_);
  }

  int Run(ByteBuffer** text) {
    if (statement_ != nullptr) {
      statement_->BeginTranslation();
    }
    const auto* units = reinterpret_cast<const SQLWCHAR*>((*text)->data);
    pass_.in.assign(units, units + (*text)->used / 2);
    pass_.out.reserve(pass_.in.size() + 16);
    BracePass();
    if (failure_ == 0 && !stop_) {
      EscapePass first = std::move(pass_);
      pass_ = EscapePass{};
      pass_.in = std::move(first.out);
      pass_.out.reserve(pass_.in.size() + 16);
      markersTo_ = markerCount_ = 0;
      markerLongForms_ = LongFormState{};
      LongFormPass();
    }
    if (failure_ != 0) {
      if (failure_ != kRewriteNoMemory) PostDiagMessage(handle_, failure_);
      if (statement_ != nullptr) statement_->ForgetCall();
      return -1;
    }
    if (edited_) {
      if (keptAny_) {
        for (SQLWCHAR& c : pass_.out) {
          if (c == kKeptOpen) c = '{';
          else if (c == kKeptClose) c = '}';
        }
      }
      if (ReplaceBytes(handle_, text, 0, (*text)->used, pass_.out.data(),
                       static_cast<int32_t>(pass_.out.size() * 2), 0) != 0)
        return -1;
    }
    if (!warning_) return 0;
    if (lastFraction_) PostDiagMessage(handle_, kMsgConvFractionCut);
    return 1;
  }

 private:
  // Brace escapes: the open ones stand on a stack of their positions in the
  // output; a closing translates the innermost. The lexer's escape reading:
  // quoted text and comments are passed over, but "--(*" and "*)--" are the
  // long form, not comments.
  void BracePass() {
    bool longFormOpen = false;
    std::vector<int32_t> open;
    bool outerIsCall = false, outerKnown = false;
    const SQLWCHAR* t = pass_.in.data();
    const int32_t n = static_cast<int32_t>(pass_.in.size());
    int32_t i = 0;
    while (i < n) {
      const SqlToken token = SqlTokenAt(t, n, i, &longFormOpen);
      if (token.kind == SqlTokenKind::kEscapeOpen) {
        pass_.CopyTo(i);
        if (open.size() >= kMostOpenEscapes) {
          // Each level's translation takes in its whole content, the levels
          // within it included: bounding the depth bounds the cost to a
          // fixed multiple of the text.
          failure_ = kMsgSyntaxError;
          break;
        }
        if (open.size() == 1 && !outerKnown) {
          // Escapes nested in a procedure call keep their literals. The
          // outer escape's keyword lies before its first nested escape.
          outerKnown = true;
          int32_t consumed = 0;
          bool rv = false;
          const int32_t from = open[0] + 1;
          outerIsCall = ClassifyEscape(connection_, pass_.out.data() + from,
                                       static_cast<int32_t>(pass_.out.size()) - from, &consumed,
                                       &rv) == kEscapeCall;
        }
        open.push_back(static_cast<int32_t>(pass_.out.size()));
        pass_.out.push_back('{');
        pass_.copied = ++i;
        continue;
      }
      if (token.kind == SqlTokenKind::kEscapeClose) {
        pass_.CopyTo(i);
        if (open.empty()) {
          ++i;
          continue;
        }
        const int32_t at = open.back();
        open.pop_back();
        const int32_t from = at + 1;
        if (!open.empty() && IsNestedCall(from)) {
          // A procedure call is a statement of its own, never an argument of
          // another escape; translating such nests costs each level its
          // whole content again.
          failure_ = kMsgSyntaxError;
          break;
        }
        Translate(at, pass_.out.data() + from, static_cast<int32_t>(pass_.out.size()) - from, true, i + 1,
                  !open.empty() && outerIsCall);
        if (failure_ != 0 || stop_) break;
        pass_.copied = ++i;
        if (open.empty()) outerIsCall = outerKnown = false;
        continue;
      }
      i = token.End();
    }
    pass_.CopyTo(n);
  }

  // The long form, "--(*vendor(microsoft),product(odbc) ... *)--", outside
  // quoted text and comments (another vendor's escape is one); an unclosed
  // one ends the search.
  void LongFormPass() {
    const SQLWCHAR* t = pass_.in.data();
    const int32_t n = static_cast<int32_t>(pass_.in.size());
    int32_t i = 0, dash = 0, close = 0;
    while (i < n && FindLongForm(t, n, i, &dash, &close)) {
      const int32_t start = dash + 4;
      // Never 0: only our vendor's marker opens a long form.
      const int32_t marker = LongFormMarkerLength(t + start, close - start);
      pass_.CopyTo(dash);
      Translate(static_cast<int32_t>(pass_.out.size()), t + start + marker, close - start - marker, false,
                close + 4, false);
      if (failure_ != 0 || stop_) break;
      pass_.copied = i = close + 4;
    }
    pass_.CopyTo(n);
  }

  // Whether the escape whose content starts at output position from is a
  // procedure call.
  bool IsNestedCall(int32_t from) const {
    int32_t consumed = 0;
    bool returnValue = false;
    return ClassifyEscape(connection_, pass_.out.data() + from, static_cast<int32_t>(pass_.out.size()) - from,
                          &consumed, &returnValue) == kEscapeCall;
  }

  // Markers in the output before position at, counted on from the last call.
  int32_t MarkersBefore(int32_t at) {
    if (markersTo_ > at) {
      markersTo_ = markerCount_ = 0;
      markerLongForms_ = LongFormState{};
    }
    markerCount_ += CountMarkers(pass_.out.data() + markersTo_, at - markersTo_, &markerLongForms_);
    markersTo_ = at;
    return markerCount_;
  }

  // The input after the escape ending at closeEnd, with its pending closings.
  std::vector<SQLWCHAR> InputFrom(int32_t closeEnd) const {
    std::vector<SQLWCHAR> rest;
    PendingClosings closings = pass_.closings;
    const int32_t n = static_cast<int32_t>(pass_.in.size());
    for (int32_t i = closeEnd; i <= n; ++i) {
      while (!closings.empty() && closings.top() <= i) {
        rest.push_back(')');
        closings.pop();
      }
      if (i < n) rest.push_back(pass_.in[i]);
    }
    return rest;
  }

  // Translates one escape: its text starts at output position at (for a
  // brace escape the output holds it there, "{" and content; for the long
  // form nothing is written yet) and its content is content; closeEnd is the
  // input position after its closing.
  void Translate(int32_t at, const SQLWCHAR* content, int32_t length, bool brace, int32_t closeEnd,
                 bool insideCall) {
    if (!output_ && NewByteBuffer(handle_, &output_, length * 2 + 200, 100) != 0) {
      failure_ = kRewriteNoMemory;
      return;
    }
    output_->used = 0;
    static const SQLWCHAR kBlank = ' ';
    if (AppendBytes(handle_, &output_, &kBlank, 2, 0) != 0) {
      failure_ = kRewriteNoMemory;
      return;
    }
    int32_t consumed = 0;
    bool returnValue = false, keep = false;
    const int kind = ClassifyEscape(connection_, content, length, &consumed, &returnValue);
    const SQLWCHAR* rest = content + consumed;
    const int32_t restLength = length - consumed;
    int rc = 0;
    switch (kind) {
      case kEscapeDate: case kEscapeTime: case kEscapeTimestamp: case kEscapeInterval:
        if (insideCall) {
          keep = true;
        } else if (kind == kEscapeInterval) {
          rc = TranslateDateTimeEscape(handle_, connection_, &output_, kind, content, length, &keep);
        } else {
          rc = TranslateDateTimeEscape(handle_, connection_, &output_, kind, rest, restLength, &keep);
        }
        break;
      case kEscapeFunction:
        rc = insideCall ? kMsgSyntaxError
                        : RewriteScalarFunction(handle_, connection_, &output_, rest, restLength, &keep);
        break;
      case kEscapeOuterJoin:
        rc = TranslateOuterJoin(handle_, connection_, &output_, rest, restLength, &keep);
        break;
      case kEscapeCall:
        if (statement_ != nullptr && !TranslateCallForStatement(at, rest, restLength, returnValue, closeEnd, &rc))
          return;
        rc = TranslateProcedureCall(handle_, connection_, &output_, rest, restLength, returnValue, &keep);
        break;
      case kEscapeLike:
        rc = TranslateLikeEscape(handle_, connection_, &output_, rest, restLength, &keep);
        break;
      case kEscapeEncrypt:
        rc = TranslateEncryptEscape(handle_, connection_, &output_, rest, restLength, &keep);
        break;
      case kEscapeGuid:
        if (IsUnicodeProtocol(connection_)) keep = true;
        else rc = kMsgInvalidSqlType;
        break;
      default:
        rc = kMsgSyntaxError;
        break;
    }
    if (rc == kRewriteWarningPosted || rc == kMsgConvFractionCut) {
      warning_ = true;
      lastFraction_ = rc == kMsgConvFractionCut;
      rc = 0;
    }
    if (rc != 0) {
      failure_ = rc;
      return;
    }
    edited_ = true;
    std::vector<SQLWCHAR>& out = pass_.out;
    if (at < markersTo_) {
      markersTo_ = markerCount_ = 0;
      markerLongForms_ = LongFormState{};
    }
    if (keep && kind != kEscapeCall) {
      // Marks that no later scan takes for an escape; braces again at the end.
      if (brace) {
        out[static_cast<size_t>(at)] = kKeptOpen;
      } else {
        out.push_back(kKeptOpen);
        out.insert(out.end(), content, content + length);
      }
      out.push_back(kKeptClose);
      keptAny_ = true;
      return;
    }
    if (AppendBytes(handle_, &output_, &kBlank, 2, 0) != 0) {
      failure_ = kRewriteNoMemory;
      return;
    }
    const auto* written = reinterpret_cast<const SQLWCHAR*>(output_->data);
    out.resize(static_cast<size_t>(at));
    out.insert(out.end(), written, written + output_->used / 2);
    if (kind == kEscapeOuterJoin && !(ServerCapabilities(connection_) & kCapAnsiOuterJoins))
      MergeFollowingWhere(connection_, &pass_, closeEnd);
  }

  // The statement's part of a procedure-call escape: its markers, and the
  // first call sent as a remote procedure call where the text allows.
  // False when the escape is done with (sent as a call, or failed).
  bool TranslateCallForStatement(int32_t at, const SQLWCHAR* rest, int32_t restLength, bool returnValue,
                                 int32_t closeEnd, int* rc) {
    const int32_t before = MarkersBefore(at);
    if ((*rc = statement_->MarkProcedureCall(before, returnValue)) != 0) {
      failure_ = *rc;
      return false;
    }
    if (firstCall_ && SqlAllBlank(pass_.out.data(), at)) {
      // The text around the call: blanks before it, what follows after.
      std::vector<SQLWCHAR> around(pass_.out.begin(), pass_.out.begin() + at);
      const std::vector<SQLWCHAR> after = InputFrom(closeEnd);
      around.insert(around.end(), after.begin(), after.end());
      std::vector<LaterCall> laterCalls;
      if (statement_->CallMayBeRpc(around.data(), static_cast<int32_t>(around.size()), at, at,
                       &laterCalls)) {
        firstCall_ = false;
        if (statement_->PrepareUnderWay()) {
          // Built at execution, with the values of that time.
          statement_->SetRpcCall(true);
          stop_ = true;
          return false;
        }
        bool warned = false;
        const CallRpcResult built = statement_->BuildProcedureCallRpc(rest, restLength, before,
                                                          returnValue, laterCalls, rc, &warned);
        if (built == kCallRpcBuilt) {
          if (warned) warning_ = true;
          stop_ = true;
          return false;
        }
        if (built == kCallRpcFailed) {
          failure_ = *rc != 0 ? *rc : kRewriteNoMemory;
          return false;
        }
        *rc = 0;
      }
    }
    statement_->SetRpcCall(false);
    return true;
  }

  StatementEscapeHooks* statement_;
  ConnectionHandle* connection_;
  void* handle_;
  EscapePass pass_;
  ByteBuffer* output_ = nullptr;
  int32_t markersTo_ = 0, markerCount_ = 0;
  LongFormState markerLongForms_;
  int failure_ = 0;
  bool warning_ = false, lastFraction_ = false, keptAny_ = false, edited_ = false;
  bool firstCall_ = true, stop_ = false;
};

}  // namespace

int TranslateEscapesWith(StatementEscapeHooks* hooks, ConnectionHandle* connection, void* diagHandle,
                         ByteBuffer** text) {
  EscapeTranslator translator(hooks, connection, diagHandle);
  return translator.Run(text);
}

int TranslateSqlTextWith(StatementEscapeHooks* hooks, bool noScan, ConnectionHandle* connection,
                         void* diagHandle, ByteBuffer** text) {
  int result = 0;
  if (!noScan) {
    result = TranslateEscapesWith(hooks, connection, diagHandle, text);
    if (result < 0) return result;
  }
  bool noAliases = !(ServerCapabilities(connection) & kCapAsAliases);
  bool oldIndexes = connection && connection->serverVersion[0] <= 7;
  bool inSelect = false, indexPending = false, inIndexList = false;
  SQLWCHAR* t = reinterpret_cast<SQLWCHAR*>((*text)->data);
  int32_t n = (*text)->used / 2;
  int32_t pos = 0;
  while (pos < n) {
    int32_t blanks = 0, len = 0;
    int kind = NextSqlToken(connection, t + pos, n - pos, &blanks, &len);
    if (kind == kTokenNone) break;
    int32_t at = pos + blanks;
    if (kind == kTokenName && len == 6) {
      if (WideEqualsAscii(t + at, 6, "select")) {
        if (noAliases) inSelect = true;
      } else {
        // Look ahead over CREATE [UNIQUE] [[NON]CLUSTERED] INDEX.
        indexPending = WideEqualsAscii(t + at, 6, "create");
        int32_t p = at + len;
        int k = NextSqlToken(connection, t + p, n - p, &blanks, &len);
        if (k == kTokenName && WideEqualsAscii(t + p + blanks, len, "unique")) {
          p += blanks + len;
          k = NextSqlToken(connection, t + p, n - p, &blanks, &len);
        }
        if (k == kTokenName && (WideEqualsAscii(t + p + blanks, len, "clustered") ||
                                WideEqualsAscii(t + p + blanks, len, "nonclustered"))) {
          p += blanks + len;
          k = NextSqlToken(connection, t + p, n - p, &blanks, &len);
        }
        if (k == kTokenName && WideEqualsAscii(t + p + blanks, len, "index")) inIndexList = indexPending;
        indexPending = false;
        pos = p;  // the token where the look-ahead stopped is checked next
        continue;
      }
    } else if (kind == kTokenName) {
      if (inSelect && len == 2 && WideEqualsAscii(t + at, 2, "as")) {
        t[at] = t[at + 1] = ' ';
      } else if (inIndexList && oldIndexes &&
                 ((len == 3 && WideEqualsAscii(t + at, 3, "asc")) ||
                  (len == 4 && WideEqualsAscii(t + at, 4, "desc")))) {
        for (int32_t i = 0; i < len; ++i) t[at + i] = ' ';
      }
    } else if (kind == kTokenChar && t[at] == ';') {
      int32_t b2 = 0, l2 = 0;
      if (NextSqlToken(connection, t + at + 1, n - at - 1, &b2, &l2) != kTokenNumber || b2 != 0) {
        inSelect = false;
        inIndexList = false;
      }
    }
    pos = at + len;
  }
  return result;
}
