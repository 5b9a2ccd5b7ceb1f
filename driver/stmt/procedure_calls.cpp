// Procedure-call escapes of a statement: their markers on the statement's
// parameters, and the call sent as a remote procedure call with the bound
// values where the text allows. The text pass itself is in sqltext.
#include "driver/stmt/procedure_calls.h"

#include "driver/core/attribute_numbers.h"
#include <cstring>
#include <ctime>
#include <functional>
#include <queue>
#include <string>
#include <vector>
#include "driver/sqltext/parameter_markers.h"
#include "driver/stmt/parameter_values.h"
#include "driver/stmt/prepared_call_plan.h"
#include "driver/tds/rpc_writer.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/core/string_table.h"
#include "driver/convert/conversion_engine.h"
#include "driver/convert/convert_interval.h"
#include "driver/stmt/rpc_parameter_values.h"
#include "driver/sqltext/scalar_function_templates.h"
#include "driver/sqltext/sql_lexer.h"
#include "driver/core/codepage_convert.h"
#include "driver/core/growable_buffers.h"
#include "driver/stmt/statement.h"
#include "driver/messages/message_numbers.h"
#include "driver/core/driver_process.h"
#include "driver/sqltext/escape_translation.h"

namespace {

// The return-value marker of "?=call" and the procedure-call marks.
int MarkProcedureCall(StatementHandle* statement, int32_t markersBefore, bool returnValue) {
  // The flag goes on before the return value is looked at, so a plain "{call p}" is marked as a
  // procedure call too.
  statement->kindFlags |= kKindProcedureCall;
  if (!returnValue) return 0;
  // Markers count from 1 through the whole text, and the "?" of "?=call" comes before the
  // arguments: with none ahead of the escape it is marker 1.
  const int marker = markersBefore + 1;
  DescriptorHandle* apd = statement->currentApd != nullptr ? statement->currentApd : &statement->apd;
  if (DescRecordCount(apd) < marker || DescRecordCount(&statement->ipd) < marker) {
    // Binding after the prepare is the usual order: the execution, which
    // translates the text again, is where a missing binding is an error.
    if (!(statement->kindFlags & kKindPrepareUnderWay)) return kMsgWrongParameterCount;
    // During a prepare the number is kept with no complete binding behind it, so the check for an
    // input-only parameter below is not reached; it is made when the text is translated again with
    // the parameter bound.
    statement->returnStatusMarker = static_cast<uint16_t>(marker);
    return 0;
  }
  const ParamDescRecord* ipd = ParamRecordAt(&statement->ipd, marker);
  // The server's return status is written into this parameter, so one bound as input only has
  // nowhere to take it.
  if (ipd->paramType == SQL_PARAM_INPUT) return kMsgReturnValueNotOutput;
  statement->returnStatusMarker = static_cast<uint16_t>(marker);
  return 0;
}

// Whether the text around the escape lets the call go as an RPC: only
// blanks before it; after it only blanks, ";" and further procedure-call
// escapes in brace form, which join the same request (their contents go to
// *laterCalls, with the braces of date and time literals inside them
// turned into the kept marks); one parameter set, or a server that takes
// arrays as RPCs.
bool CallMayBeRpc(const StatementHandle* statement, const ConnectionHandle* connection, const SQLWCHAR* text,
                  int32_t length, int32_t open, int32_t end, std::vector<LaterCall>* laterCalls) {
  // Calls found before a later refusal stay in the list, so its contents count only when the
  // result is true.
  laterCalls->clear();
  if (!SqlAllBlank(text, open)) return false;
  // The loop has no step of its own: each pass either moves i past a blank, a ";" or a whole call,
  // or returns.
  for (int32_t i = end; i < length;) {
    const SqlToken t = SqlTokenAt(text, length, i, nullptr);
    if (t.kind == SqlTokenKind::kBlank || (t.kind == SqlTokenKind::kOther && text[i] == ';')) {
      i = t.End();
      continue;
    }
    if (t.kind != SqlTokenKind::kOther || text[i] != '{') return false;
    // The call's extent: to its "}" at depth 0, literals nested inside.
    int32_t depth = 0, close = -1;
    // j rests on a brace outside quotes, so each search starts with a clean quote state. In "{call
    // p({d '2020-01-01'})}" the inner "{" raises depth to 1, the inner "}" brings it back to 0,
    // and the next "}" is then the end of the call.
    for (int32_t j = i; j < length;) {
      const int32_t nextOpen = j + 1 + FindCharOutsideQuotes(text + j + 1, length - j - 1, '{');
      const int32_t nextClose = j + 1 + FindCharOutsideQuotes(text + j + 1, length - j - 1, '}');
      // With no closing brace left, close stays -1 and the whole text is refused as an RPC.
      if (nextClose >= length) break;
      if (nextOpen < nextClose) {
        ++depth;
        j = nextOpen;
        continue;
      }
      if (depth == 0) {
        close = nextClose;
        break;
      }
      --depth;
      j = nextClose;
    }
    if (close < 0) return false;
    // The copy leaves out the outer braces, because ClassifyEscape and the argument code expect
    // the inside of an escape.
    std::vector<SQLWCHAR> call(text + i + 1, text + close);
    int32_t consumed = 0;
    bool returnValue = false;
    if (ClassifyEscape(connection, call.data(), static_cast<int32_t>(call.size()), &consumed, &returnValue) !=
        kEscapeCall)
      return false;
    // What ClassifyEscape consumed, up to and including the keyword, is cut off here, so the
    // content starts at the procedure name as AppendCallToRpc requires.
    call.erase(call.begin(), call.begin() + consumed);
    // WriteLiteralArgument recognises a date or time literal by these marks at both ends of an
    // argument; with ordinary braces it would find no RPC form for it.
    for (SQLWCHAR& c : call) {
      if (c == '{') c = kKeptOpen;
      else if (c == '}') c = kKeptClose;
    }
    laterCalls->push_back(LaterCall{std::move(call), returnValue});
    i = close + 1;
  }
  const DescriptorHandle* apd = statement->currentApd != nullptr ? statement->currentApd : &statement->apd;
  // An array size of 1 passes on every server; from 2 upwards the server must have the capability.
  if (apd->arraySize > 1 && !(ServerCapabilities(connection) & kCapParamArraysAsRpc)) return false;
  return true;
}

// Gives one char per code unit, so lengths agree with the source; anything from 0x80 up becomes
// "?". WriteLiteralArgument calls it after ReadNumber has accepted the text, when just signs,
// digits, a point and an exponent can be in it.
std::string AsciiOf(const SQLWCHAR* text, int32_t length) {
  std::string out;
  for (int32_t i = 0; i < length; ++i) out.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
  return out;
}

// Takes both cases of the letters; -1 means no hex digit, which callers must test before shifting
// the value into a byte.
int HexValue(SQLWCHAR c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number argument: sign, digits, point, digits, exponent. *point and
// *exponent tell what it has; false when it is no number.
bool ReadNumber(const SQLWCHAR* a, int32_t n, bool* point, bool* exponent, int32_t* scale) {
  // Digits on both sides of the point are counted together, so "5." and ".5" are numbers and "."
  // is not. "-12.50e3" sets *point and *exponent and gives a scale of 2: the scale counts the
  // written digits after the point and ignores the exponent.
  int32_t i = 0;
  *point = *exponent = false;
  *scale = 0;
  if (i < n && (a[i] == '+' || a[i] == '-')) ++i;
  int digits = 0;
  while (i < n && a[i] >= '0' && a[i] <= '9') ++i, ++digits;
  if (i < n && a[i] == '.') {
    *point = true;
    ++i;
    while (i < n && a[i] >= '0' && a[i] <= '9') ++i, ++digits, ++*scale;
  }
  if (digits == 0) return false;
  if (i < n && (a[i] == 'e' || a[i] == 'E')) {
    *exponent = true;
    ++i;
    if (i < n && (a[i] == '+' || a[i] == '-')) ++i;
    int e = 0;
    while (i < n && a[i] >= '0' && a[i] <= '9') ++i, ++e;
    if (e == 0) return false;
  }
  // Anything left over, as in "12a", makes the text no number.
  return i == n;
}

// One literal argument as an RPC parameter. 0 written; kCallRpcTextMode
// when the argument has no RPC form; a driver message number; or
// kRewriteNoMemory (reported).
int WriteLiteralArgument(StatementHandle* statement, ConnectionHandle* connection, ByteBuffer** rpc,
                         const SQLWCHAR* a, int32_t n, bool* warned) {
  const bool unicode = IsUnicodeProtocol(connection);
  const uint32_t caps = ServerCapabilities(connection);
  // Literal arguments go unnamed and as input. A failed write comes back as kRewriteNoMemory,
  // which the callers take as already reported.
  auto param = [&](uint8_t type, const void* value, int32_t length, int32_t maxLength) {
    return WriteRpcParam(statement, rpc, nullptr, type, value, length, maxLength, kRpcParamInput, 0) == 0
               ? 0
               : kRewriteNoMemory;
  };
  if (WideEqualsAscii(a, n, "null")) {
    // Text mode is returned negated, to keep it apart from 0 and from the message numbers that
    // share this return value; AppendCallToRpc tests for exactly this form.
    if (!(caps & kCapServer65OrLater)) return -kCallRpcTextMode;
    return param(0x1F, nullptr, -1, 0);
  }
  // With quoted identifiers on, "abc" in double quotes is a name and not a string. It then matches
  // no branch below, fails as a number and sends the call as text.
  const bool quotedIds = GetConnectionAttributeSlot(connection, kAttrQuotedIdentifiers) == 1;
  const bool national = n >= 3 && (a[0] == 'N' || a[0] == 'n') && a[1] == '\'';
  if (national || (n >= 2 && a[0] == '\'') || (n >= 2 && a[0] == '"' && !quotedIds)) {
    // Index of the first character after the opening quote: 1 for 'abc', 2 for N'abc'. The quote
    // found just before it must also close the literal.
    const int32_t from = national ? 2 : 1;
    const SQLWCHAR quote = a[from - 1];
    if (a[n - 1] != quote) return kMsgSyntaxError;
    std::u16string value;
    for (int32_t i = from; i < n - 1; ++i) {
      if (a[i] == quote) {
        // Inside the literal a quote comes doubled.
        if (i + 1 >= n - 1 || a[i + 1] != quote) return kMsgSyntaxError;
        ++i;
      }
      value.push_back(static_cast<char16_t>(a[i]));
    }
    if (national) {
      if (!unicode) return kMsgNotSupportedByServer;
      // Lengths are in bytes, two for each UTF-16 unit: 4000 units make 8000 bytes and still fit
      // the first type, 4001 need the second. An empty string declares a maximum of 2, so the
      // declared size is not zero.
      const int32_t bytes = static_cast<int32_t>(value.size() * 2);
      return bytes <= 8000 ? param(0xE7, value.data(), bytes, bytes > 0 ? bytes : 2)
                           : param(0x63, value.data(), bytes, bytes);
    }
    // 8-bit text in the server's code page.
    std::string narrow;
    // The server's converter comes first, then the client's. With neither, each character up to
    // 0xFF is sent as the byte of the same value and a higher one fails the call.
    UConverter* cnv = connection->serverConverter != nullptr ? connection->serverConverter
                                                             : connection->clientConverter;
    if (!value.empty()) {
      if (cnv == nullptr) {
        for (char16_t c : value) {
          if (c > 0xFF) return kMsgConvCodePageUnmappable;
          narrow.push_back(static_cast<char>(c));
        }
      } else {
        char* out = nullptr;
        int64_t produced = 0;
        if (!WideToMultiByte(connection, statement, cnv, value.data(), static_cast<int64_t>(value.size()) * 2, &out,
                             static_cast<int64_t>(value.size()) * 4 + 4, &produced, 1, 1))
          return kMsgConvCodePage;
        // The converter's output buffer is ours to free, so the bytes are copied out first and the
        // count comes from produced, not from a terminator.
        narrow.assign(out, static_cast<size_t>(produced));
        free(out);
      }
    }
    const int32_t bytes = static_cast<int32_t>(narrow.size());
    // The limit for the short type depends on the protocol: 8000 bytes here, 255 on the older one
    // below. An empty string passes length 0 with a declared maximum of 1.
    if (unicode) {
      return bytes <= 8000 ? param(0xA7, narrow.data(), bytes, bytes > 0 ? bytes : 1)
                           : param(0x23, narrow.data(), bytes, bytes);
    }
    return bytes < 256 ? param(0x27, narrow.data(), bytes, bytes > 0 ? bytes : 1)
                       : param(0x23, narrow.data(), bytes, bytes);
  }
  if (n >= 2 && a[0] == '0' && (a[1] == 'x' || a[1] == 'X')) {
    // "0x" alone has no digits and becomes an empty value of length 0, not a null.
    const int32_t digits = n - 2;
    std::vector<uint8_t> bytes(static_cast<size_t>((digits + 1) / 2));
    for (int32_t i = 0; i < digits; ++i) {
      // An odd count reads as if led by a zero.
      const int v = HexValue(a[2 + i]);
      if (v < 0) return -kCallRpcTextMode;
      // An odd count shifts every digit by one half-byte. For 0xABC, A lands at position 1, the
      // low half of byte 0, then B and C fill byte 1, giving 0A BC.
      const int32_t at = i + (digits & 1);
      bytes[static_cast<size_t>(at / 2)] |= static_cast<uint8_t>(at % 2 == 0 ? v << 4 : v);
    }
    const int32_t count = static_cast<int32_t>(bytes.size());
    // The same byte limits as for strings, counted in digits: 16000 digits are 8000 bytes and
    // 16001 need 8001; on the older protocol 510 digits are 255 bytes and 511 need 256.
    const bool image = unicode ? digits >= 16001 : digits >= 511;
    if (image) return param(0x22, bytes.data(), count, count);
    return param(unicode ? 0xA5 : 0x25, bytes.data(), count, count > 0 ? count : 1);
  }
  if (a[0] == kKeptOpen && a[n - 1] == kKeptClose) {
    // A time literal takes the date of the moment it is read, and a cut
    // fraction warns on every execution: a call holding one keeps no plan.
    if (auto* recorder = static_cast<CallPlanRecorder*>(statement->callPlanRecorder); recorder != nullptr)
      recorder->plain = false;
    int32_t consumed = 0;
    bool rv = false;
    const int inner = ClassifyEscape(connection, a + 1, n - 2, &consumed, &rv);
    // The comparison relies on the date, time and timestamp kinds being numbered next to each
    // other; another escape inside the marks sends the call as text.
    if (inner < kEscapeDate || inner > kEscapeTimestamp) return -kCallRpcTextMode;
    ConvTimestamp ts{};
    int rc = ParseDateTimeEscape(inner, a + 1 + consumed, n - 2 - consumed, &ts);
    if (rc != 0) return rc;
    uint8_t wire[8];
    int32_t out = 0;
    // FractionRule decides what a cut fraction means for this connection. If kMsgConvFractionCut
    // remains, it is posted as a warning and the shortened value is still sent; any other nonzero
    // result ends the call with that message.
    rc = FractionRule(connection, Convert(nullptr, &ts, kConvTimestamp, sizeof ts, wire, kConvServerDateTime, 8, &out));
    if (rc == kMsgConvFractionCut) {
      PostDiagMessage(statement, rc);
      *warned = true;
    } else if (rc != 0) {
      return rc;
    }
    return param(0x3D, wire, 8, 8);
  }
  // The "$" is stepped over before the number is read, so "$12.50" is converted from "12.50". A
  // sign has to follow it: "-$5" is no number here and goes as text.
  const bool money = a[0] == '$';
  bool point = false, exponent = false;
  int32_t scale = 0;
  if (!ReadNumber(a + (money ? 1 : 0), n - (money ? 1 : 0), &point, &exponent, &scale)) return -kCallRpcTextMode;
  const std::string text = AsciiOf(a + (money ? 1 : 0), n - (money ? 1 : 0));
  const int32_t textLength = static_cast<int32_t>(text.size());
  // Shared by all the number forms below; the largest, the numeric one, takes 19 bytes.
  uint8_t value[24] = {};
  int32_t out = 0;
  // A money value that does not convert goes as text; it is not tried as a decimal or a double.
  if (money) {
    if (Convert(nullptr, text.data(), kConvChar, textLength, value, kConvMoney, 8, &out) == 0)
      return param(0x3C, value, 8, 8);
    return -kCallRpcTextMode;
  }
  // Exact types come first, since a double could change the digits. A number with an exponent, or
  // a server without decimal types, goes straight to the double below.
  if (!exponent && (caps & kCapDecimalTypes)) {
    // Up to nine characters without a point always fit a 32-bit integer: 999999999 is below
    // 2147483647. Ten digits may not, so "3000000000" goes as a numeric of scale 0. The sign
    // counts towards the nine.
    if (point || n > 9) {
      if (scale <= 38) {
        // The first two bytes are filled in before the conversion: 38, and the scale as written,
        // which is 2 for "12.50". A scale above 38 skips this form and falls through to the
        // double.
        value[0] = 38;
        value[1] = static_cast<uint8_t>(scale);
        if (Convert(nullptr, text.data(), kConvChar, textLength, value, kConvNumeric, 19, &out) == 0)
          return param(0x6C, value, 19, 17);
      }
    } else if (Convert(nullptr, text.data(), kConvChar, textLength, value, kConvSLong, 4, &out) == 0) {
      return param(0x38, value, 4, 4);
    }
  }
  // Reached by numbers with an exponent, by servers without decimal types, and by values that did
  // not convert exactly above.
  if (Convert(nullptr, text.data(), kConvChar, textLength, value, kConvDouble, 8, &out) == 0)
    return param(0x3E, value, 8, 8);
  return -kCallRpcTextMode;
}

// Appends one call (content after the keyword call) to the RPC request
// *rpcSlot: its name, then its arguments; *numberSlot counts the markers so
// far. kCallRpcBuilt when written; kCallRpcTextMode when the call has no RPC
// form; kCallRpcFailed with *message set (kRewriteNoMemory when posted).
CallRpcResult AppendCallToRpc(StatementHandle* statement, ConnectionHandle* connection, ByteBuffer** rpcSlot,
                              const SQLWCHAR* content, int32_t length, int32_t* numberSlot, int* firstOutputSlot,
                              uint16_t call, int* message, bool* warned) {
  // References to the caller's variables, so that marker numbers, the first output and the buffer
  // carry on from one call of the request to the next.
  ByteBuffer*& rpc = *rpcSlot;
  int32_t& number = *numberSlot;
  int& firstOutput = *firstOutputSlot;
  *message = 0;
  int32_t blanks = 0, len = 0;
  if (NextSqlToken(connection, content, length, &blanks, &len) != kTokenName || len > 529) {
    *message = kMsgSyntaxError;
    return kCallRpcFailed;
  }
  // The name keeps its double quotes when all three conditions hold; otherwise they are dropped,
  // and "my proc" in quotes is sent as my proc.
  const bool keepQuotes = QiBehaviorNew() && (ServerCapabilities(connection) & kCapServer65OrLater) &&
                          GetConnectionAttributeSlot(connection, kAttrQuotedIdentifiers) == 1;
  std::vector<SQLWCHAR> name;
  for (int32_t i = 0; i < len; ++i) {
    const SQLWCHAR c = content[blanks + i];
    if (c != '"' || keepQuotes) name.push_back(c);
  }
  int32_t pos = blanks + len;
  int kind = NextSqlToken(connection, content + pos, length - pos, &blanks, &len);
  // A procedure number such as "p;2" belongs to the name. It is joined without the blanks around
  // the ";", and the token after it is read again to find the "(".
  if (kind == kTokenChar && content[pos + blanks] == ';') {
    const int32_t at = pos + blanks + 1;
    int32_t b2 = 0, l2 = 0;
    if (NextSqlToken(connection, content + at, length - at, &b2, &l2) != kTokenNumber) {
      *message = kMsgSyntaxError;
      return kCallRpcFailed;
    }
    name.push_back(';');
    for (int32_t i = 0; i < l2; ++i) name.push_back(content[at + b2 + i]);
    pos = at + b2 + l2;
    kind = NextSqlToken(connection, content + pos, length - pos, &blanks, &len);
  }
  // The terminator is needed because WriteRpcName is handed a bare pointer.
  name.push_back(0);

  DescriptorHandle* apd = statement->currentApd != nullptr ? statement->currentApd : &statement->apd;
  const int32_t maxMarkers = IsUnicodeProtocol(connection) ? 1024 : 255;
  auto give = [&](CallRpcResult r, int msg) {
    *message = msg;
    return r;
  };
  // The first write also creates the buffer, which is still null when the first call of a request
  // starts.
  if (WriteRpcName(statement, &rpc, 64, name.data(), 0) != 0) return give(kCallRpcFailed, kRewriteNoMemory);
  // No token after the name means a call without an argument list, as in "{call p}".
  if (kind != kTokenNone) {
    if (kind != kTokenChar || content[pos + blanks] != '(') return give(kCallRpcFailed, kMsgSyntaxError);
    pos += blanks + 1;
    bool sawArgument = false;
    // One pass for each argument; pos ends up after the "," or the ")" that closes it.
    for (;;) {
      int32_t argBlanks = 0, wholeLength = 0, valueStart = 0, argLength = 0;
      MeasureEscapeArgument(content + pos, length - pos, &argBlanks, &wholeLength, &valueStart, &argLength);
      // The request carries values only: comments around one are left out.
      const SQLWCHAR* arg = content + pos + valueStart;
      int32_t end = pos + argBlanks + wholeLength;
      // Blanks may stand between an argument and its delimiter. Whatever else follows, including
      // the end of the content, is a syntax error, so every way out of the loop has seen its ")".
      end = SqlBlanksEnd(content, length, end);
      if (end >= length || (content[end] != ',' && content[end] != ')')) return give(kCallRpcFailed, kMsgSyntaxError);
      const bool closing = content[end] == ')';
      if (argLength == 0 && closing && !sawArgument) {  // "p()"
        pos = end + 1;
        break;
      }
      // From here on an empty argument counts even before the ")": "p(1,)" passes 1 and a default,
      // and "p(,5)" a default and 5.
      sawArgument = true;
      if (argLength == 0 || WideEqualsAscii(arg, argLength, "default")) {
        // A default parameter (status bit 2) on servers of 6.5 or later; on
        // older ones the call goes by text.
        if (!(ServerCapabilities(connection) & kCapServer65OrLater)) return give(kCallRpcTextMode, 0);
        if (WriteRpcParam(statement, &rpc, nullptr, 0x1F, nullptr, -1, 0, kRpcParamDefault, 0) != 0)
          return give(kCallRpcFailed, kRewriteNoMemory);
        pos = end + 1;
        if (closing) break;
        continue;
      }
      if (argLength == 1 && arg[0] == '?') {
        // Counted before the checks, as records are numbered from 1. More markers than the
        // protocol allows is no error: the call goes as text.
        ++number;
        if (number > maxMarkers) return give(kCallRpcTextMode, 0);
        if (DescRecordCount(apd) < number || DescRecordCount(&statement->ipd) < number)
          return give(kCallRpcFailed, kMsgWrongParameterCount);
        // Ties the marker to its call in the request, 1 for the first, so that values of joined
        // calls can be told apart.
        ParamRecordAt(&statement->ipd, number)->batchStatement = call;
        int64_t valueLength = 0;
        // Called for the length alone; the address outputs are not wanted. The parameter set is
        // the current one, or the first when none is under way.
        LocateBoundBuffer(apd, number, ParamRecordAt(&statement->ipd, number)->head.type,
                          statement->currentSet > 0 ? statement->currentSet : 1, nullptr, nullptr, &valueLength, 0);
        const int16_t io = ParamRecordAt(&statement->ipd, number)->paramType;
        // A value that the application supplies during execution is not there yet and cannot go
        // into the request. SQL_LEN_DATA_AT_EXEC(10), for instance, is stored as -110, below the
        // offset of -100. For a pure output parameter the length says nothing about input, so it
        // is not tested.
        if (io != SQL_PARAM_OUTPUT && (valueLength == SQL_DATA_AT_EXEC || valueLength <= SQL_LEN_DATA_AT_EXEC_OFFSET))
          return give(kCallRpcTextMode, 0);
        if (firstOutput == 0 && (io == SQL_PARAM_OUTPUT || io == SQL_PARAM_INPUT_OUTPUT)) firstOutput = number;
        statement->currentParameter = static_cast<uint16_t>(number);
        // An offset and not a pointer, since writing the value may replace the buffer as it grows.
        // The recorder gets the range from here to the new end.
        const int32_t valueStart = rpc != nullptr ? rpc->used : 0;
        const int rc = ParameterToLiteral(statement, arg, 1, apd, number, &rpc, nullptr);
        if (rc == -1) return give(kCallRpcFailed, kRewriteNoMemory);
        if (auto* recorder = static_cast<CallPlanRecorder*>(statement->callPlanRecorder); recorder != nullptr)
          recorder->values.emplace_back(valueStart, rpc->used);
        if (rc == 1) *warned = true;
      } else {
        const int rc = WriteLiteralArgument(statement, connection, &rpc, arg, argLength, warned);
        // The negated text mode must be caught before the general test, which would report it as a
        // message number.
        if (rc == -kCallRpcTextMode) return give(kCallRpcTextMode, 0);
        if (rc != 0) return give(kCallRpcFailed, rc);
      }
      pos = end + 1;
      if (closing) break;
    }
  }
  // After the ")", or after the name when there is no list, nothing but blanks may follow.
  if (!SqlAllBlank(content, length, pos)) return give(kCallRpcFailed, kMsgSyntaxError);
  return kCallRpcBuilt;
}

// Builds the RPC request of a procedure-call escape (content after the
// keyword). kCallRpcBuilt: the statement holds the request now;
// kCallRpcTextMode: the call goes as text; kCallRpcFailed: *message holds
// the driver message (kRewriteNoMemory when already posted).
CallRpcResult BuildProcedureCallRpc(StatementHandle* statement, ConnectionHandle* connection,
                                    const SQLWCHAR* content, int32_t length, int32_t markersBefore,
                                    bool returnValue, const std::vector<LaterCall>& laterCalls,
                                    int* message, bool* warned) {
  *message = 0;
  // Every marker's call is noted afresh: none is left from another text.
  for (int i = 1; i <= DescRecordCount(&statement->ipd); ++i) {
    // Records beyond the markers of this text are cleared as well, so a shorter call after a
    // longer one leaves no old call numbers behind.
    ParamRecordAt(&statement->ipd, i)->batchStatement = 0;
    ParamRecordAt(&statement->ipd, i)->returnsStatus = 0;
  }
  // The return-value marker is already counted: for "{?=call p(?,?)}" with no markers before it,
  // number starts at 1 and the arguments become 2 and 3.
  int32_t number = markersBefore + (returnValue ? 1 : 0);
  if (returnValue && DescRecordCount(&statement->ipd) >= number) {
    ParamRecordAt(&statement->ipd, number)->batchStatement = 1;
    ParamRecordAt(&statement->ipd, number)->returnsStatus = 1;
  }
  int firstOutput = 0;
  ByteBuffer* rpc = nullptr;
  // A plan is kept for a single call without a return value and with no markers before it;
  // anything else is ruled out before the first value is recorded.
  if (auto* recorder = static_cast<CallPlanRecorder*>(statement->callPlanRecorder);
      recorder != nullptr && (returnValue || !laterCalls.empty() || markersBefore != 0))
    recorder->plain = false;
  CallRpcResult r =
      AppendCallToRpc(statement, connection, &rpc, content, length, &number, &firstOutput, 1, message, warned);
  // Each further call follows the batch separator in the same request.
  static const uint8_t kCallSeparator = 0x80;
  // Stops at the first call that is not built: one that needs text mode sends the whole batch as
  // text, as the request cannot be split.
  for (size_t i = 0; r == kCallRpcBuilt && i < laterCalls.size(); ++i) {
    if (AppendBytes(statement, &rpc, &kCallSeparator, 1, 0) != 0) {
      *message = kRewriteNoMemory;
      r = kCallRpcFailed;
      break;
    }
    // The first call is number 1, so laterCalls[0] is call 2.
    const uint16_t call = static_cast<uint16_t>(i + 2);
    if (laterCalls[i].returnValue) {
      // Its return-value marker: bound, and able to take a value.
      ++number;
      const DescriptorHandle* apd = statement->currentApd != nullptr ? statement->currentApd : &statement->apd;
      // MarkProcedureCall looks at the first call alone, so the same two checks are made here for
      // the return value of each later one.
      if (DescRecordCount(apd) < number || DescRecordCount(&statement->ipd) < number) {
        *message = kMsgWrongParameterCount;
        r = kCallRpcFailed;
        break;
      }
      ParamDescRecord* ipd = ParamRecordAt(&statement->ipd, number);
      if (ipd->paramType == SQL_PARAM_INPUT) {
        *message = kMsgReturnValueNotOutput;
        r = kCallRpcFailed;
        break;
      }
      ipd->batchStatement = call;
      ipd->returnsStatus = 1;
    }
    r = AppendCallToRpc(statement, connection, &rpc, laterCalls[i].content.data(),
                        static_cast<int32_t>(laterCalls[i].content.size()), &number, &firstOutput, call, message,
                        warned);
  }
  if (r != kCallRpcBuilt) {
    // The partly written request is dropped, and the one the statement already holds stays
    // untouched.
    FreeByteBuffer(statement, &rpc);
    return r;
  }
  // The statement takes the request over.
  ByteBuffer* old = statement->keptRequests[0];
  // The three slots may point to the same buffer. Freeing it while slot 1 or 2 still has it would
  // leave that slot dangling, so the pointer is then just overwritten.
  if (old != nullptr && old != statement->keptRequests[1] && old != statement->keptRequests[2])
    FreeByteBuffer(statement, &statement->keptRequests[0]);
  statement->keptRequests[0] = rpc;
  statement->kindFlags |= kKindRpcCall;
  // Counts the return-value markers along with those of the arguments, over all calls of the
  // request.
  statement->markerCount = static_cast<uint16_t>(number);
  // Points at the first parameter that gets a value back, return-value markers not included, or at
  // 1 when there is none.
  statement->currentParameter = static_cast<uint16_t>(firstOutput > 0 ? firstOutput : 1);
  return kCallRpcBuilt;
}

// The statement's side of escape translation: procedure-call escapes mark
// the statement's parameters and may go as a remote procedure call.
class StatementHooks final : public StatementEscapeHooks {
 public:
  // The pointer is borrowed: the hooks live on the stack for one translation, and the statement
  // must outlast them.
  explicit StatementHooks(StatementHandle* statement) : statement_(statement) {}
  // Clears what an earlier text left, so that a statement used again for plain SQL is not taken
  // for a remote procedure call.
  void BeginTranslation() override {
    statement_->firstDefaultParameter = 0;
    statement_->kindFlags &= static_cast<uint16_t>(~kKindRpcCall);
  }
  // Goes further than BeginTranslation by dropping the return-value marker as well, so no status
  // is expected for a call that was given up.
  void ForgetCall() override {
    statement_->kindFlags &= static_cast<uint16_t>(~kKindRpcCall);
    statement_->returnStatusMarker = 0;
  }
  int MarkProcedureCall(int32_t markersBefore, bool returnValue) override {
    // The leading "::" is required: without it the name would find this member and not the
    // function above.
    return ::MarkProcedureCall(statement_, markersBefore, returnValue);
  }
  bool CallMayBeRpc(const SQLWCHAR* text, int32_t length, int32_t from, int32_t to,
                    std::vector<LaterCall>* laterCalls) override {
    return ::CallMayBeRpc(statement_, statement_->connection, text, length, from, to, laterCalls);
  }
  bool PrepareUnderWay() override { return (statement_->kindFlags & kKindPrepareUnderWay) != 0; }
  // Changes the flag alone; a request the statement already holds is neither built nor freed.
  void SetRpcCall(bool on) override {
    if (on) statement_->kindFlags |= kKindRpcCall;
    else statement_->kindFlags &= static_cast<uint16_t>(~kKindRpcCall);
  }
  CallRpcResult BuildProcedureCallRpc(const SQLWCHAR* rest, int32_t restLength, int32_t markersBefore,
                                      bool returnValue, const std::vector<LaterCall>& laterCalls, int* rc,
                                      bool* warned) override {
    return ::BuildProcedureCallRpc(statement_, statement_->connection, rest, restLength, markersBefore,
                                   returnValue, laterCalls, rc, warned);
  }

 private:
  StatementHandle* statement_;
};

}  // namespace

// With a statement, its own connection is used and the argument is ignored; messages go to
// diagHandle, or to the statement when that is null. Without one there are no hooks, so no call
// can be marked or built as an RPC, and diagHandle is passed on as it is.
int TranslateEscapes(StatementHandle* statement, ConnectionHandle* connection, ByteBuffer** text,
                     void* diagHandle) {
  if (statement == nullptr) return TranslateEscapesWith(nullptr, connection, diagHandle, text);
  StatementHooks hooks(statement);
  return TranslateEscapesWith(&hooks, statement->connection, diagHandle != nullptr ? diagHandle : statement, text);
}

// Without a statement the connection stands in for it as the handle, and the no-scan setting
// counts as off because there is no statement attribute to read.
int TranslateSqlText(StatementHandle* statement, ConnectionHandle* connection, ByteBuffer** text) {
  if (statement == nullptr) return TranslateSqlTextWith(nullptr, false, connection, connection, text);
  StatementHooks hooks(statement);
  // Read afresh for each translation, so a change of SQL_ATTR_NOSCAN between a prepare and an
  // execution affects the later one.
  const bool noScan = GetStatementAttributeValue(statement, SQL_ATTR_NOSCAN) == SQL_NOSCAN_ON;
  return TranslateSqlTextWith(&hooks, noScan, statement->connection, statement, text);
}
