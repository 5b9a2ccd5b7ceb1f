// Scalar-function templates: a name hash selects a template id; the template
// is a byte code of (match, output) steps run over the escape's tokens.
#include "driver/sqltext/scalar_function_templates.h"

#include <array>
#include <cstring>
#include <string>

#include "driver/core/handles.h"
#include "driver/core/string_table.h"
#include "driver/sqltext/sql_lexer.h"
#include "driver/core/growable_buffers.h"

namespace {

struct FunctionName {
  const char* name;
  int id;
};

// Every function the table knows; each name hashes to its own slot.
constexpr FunctionName kFunctions[] = {
    {"convert", 101},   {"concat", 102},       {"difference", 103},   {"insert", 104},
    {"left", 105},      {"ltrim", 106},        {"length", 107},       {"locate", 108},
    {"lcase", 109},     {"repeat", 110},       {"replace", 111},      {"right", 112},
    {"rtrim", 113},     {"soundex", 114},      {"space", 115},        {"substring", 116},
    {"ucase", 117},     {"ascii", 118},        {"char", 119},         {"abs", 120},
    {"acos", 121},      {"asin", 122},         {"atan", 123},         {"atan2", 124},
    {"ceiling", 125},   {"cos", 126},          {"cot", 127},          {"degrees", 128},
    {"exp", 129},       {"floor", 130},        {"log", 131},          {"log10", 132},
    {"mod", 133},       {"pi", 134},           {"power", 135},        {"radians", 136},
    {"rand", 137},      {"round", 138},        {"sign", 139},         {"sin", 140},
    {"sqrt", 141},      {"tan", 142},          {"truncate", 143},     {"now", 144},
    {"timestampadd", 145}, {"timestampdiff", 146}, {"curdate", 147},  {"dayname", 148},
    {"dayofmonth", 149}, {"dayofweek", 150},   {"dayofyear", 151},    {"extract", 152},
    {"month", 153},     {"monthname", 154},    {"quarter", 155},      {"week", 156},
    {"year", 157},      {"curtime", 158},      {"hour", 159},         {"minute", 160},
    {"second", 161},    {"user", 162},         {"database", 163},     {"ifnull", 164},
    {"current_timestamp", 165}, {"current_time", 166}, {"current_date", 167},
    {"char_length", 168}, {"character_length", 169}, {"octet_length", 170},
    {"bit_length", 171}, {"position", 172},    {"upper", 175},        {"lower", 176},
};

int HashAscii(const char* name) {
  SQLWCHAR wide[32] = {};
  int32_t n = static_cast<int32_t>(std::strlen(name));
  for (int32_t i = 0; i < n; ++i) wide[i] = static_cast<unsigned char>(name[i]);
  return ScalarFunctionHash(wide, n);
}

std::array<uint8_t, kScalarFunctionSlots> BuildTable() {
  std::array<uint8_t, kScalarFunctionSlots> table{};
  for (const FunctionName& f : kFunctions) table[HashAscii(f.name)] = static_cast<uint8_t>(f.id);
  // Two ids whose names only the message catalog fixes.
  table[190] = 173;
  table[143] = 174;
  return table;
}

const std::array<uint8_t, kScalarFunctionSlots>& Table() {
  static const std::array<uint8_t, kScalarFunctionSlots> table = BuildTable();
  return table;
}

// Template of a function that takes no argument and is written as one
// literal: name step, literal, "(" and ")" consumed without output.
std::string LiteralTemplate(const char* name, const char* literal) {
  std::string t;
  t += '\x01';
  t += static_cast<char>(std::strlen(name));
  t += name;
  t += '\x02';
  t += static_cast<char>(std::strlen(literal));
  t += literal;
  t += "\x03(\x03\x03)\x03";
  return t;
}

constexpr const char kCurrentDate[] =
    "substring(convert(varchar,getdate(),112),1,4)+'-'+substring(convert(varchar,getdate(),112),5,2)"
    "+'-'+right(convert(varchar,getdate(),111),2)";

// A template with the zero bytes inside it (a zero-length name, an output
// of nothing).
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

// Templates this unit carries itself: those the string table lacks, so that
// every function of the table works without a message catalog.
const std::string* OwnTemplate(int id) {
  static const std::string curdate = LiteralTemplate("curdate", kCurrentDate);
  static const std::string currentDate = LiteralTemplate("current_date", kCurrentDate);
  static const std::string replace =
      "\x01\x07replace\x01\x03(\x01\x0a\x01\x03,\x01\x0a\x01\x03,\x01\x0a\x01\x03)\x01";
  static const std::string truncate =
      "\x01\x08truncate\x02\x05round\x03(\x01\x0a\x01\x03,\x01\x0a\x01\x03)\x02\x03,1)";
  static const std::string charLength = "\x01\x0b""char_length\x02\x03len\x03(\x01\x0a\x01\x03)\x01";
  static const std::string characterLength =
      "\x01\x10""character_length\x02\x03len\x03(\x01\x0a\x01\x03)\x01";
  // extract(field FROM d): datepart(field,d); the field names ODBC allows
  // are date parts the server knows.
  static const std::string extract = Bytes(
      "\x01\x07""extract\x02\x08""datepart\x03(\x01\x01\x00\x01\x01\x04""from\x02\x01,\x0a\x01\x03)\x01");
  // current_timestamp() and current_timestamp(p): getdate(); the server's
  // own precision stands.
  static const std::string currentTimestamp =
      Bytes("\x01\x11""current_timestamp\x02\x09getdate()\x03(\x00\x0b\x00\x03)\x00");
  // position(a IN b): charindex(a,b); a is everything before the word in.
  static const std::string position =
      "\x01\x08position\x02\x09""charindex\x03(\x01\x0d\x02in\x01\x01\x02in\x02\x01,\x0a\x01\x03)\x01";
  // The two functions whose names only this table fixes: pow(a,b) is
  // power(a,b), trim(a) is ltrim(rtrim(a)).
  static const std::string pow = "\x01\x03pow\x02\x05power\x03(\x01\x0a\x01\x03,\x01\x0a\x01\x03)\x01";
  static const std::string trim =
      "\x01\x04trim\x02\x0bltrim(rtrim\x03(\x01\x0a\x01\x03)\x02\x02))";
  switch (id) {
    case 147: return &curdate;
    case 167: return &currentDate;
    case 111: return &replace;
    case 143: return &truncate;
    case 168: return &charLength;
    case 169: return &characterLength;
    case 152: return &extract;
    case 165: return &currentTimestamp;
    case 172: return &position;
    case 173: return &pow;
    case 174: return &trim;
    default: return nullptr;
  }
}

SQLWCHAR Lower(SQLWCHAR c) { return (c >= 'A' && c <= 'Z') ? static_cast<SQLWCHAR>(c + 32) : c; }

bool StartsWithAscii(const SQLWCHAR* text, int32_t length, const char* prefix) {
  int32_t n = static_cast<int32_t>(std::strlen(prefix));
  return length >= n && WideEqualsAscii(text, n, prefix);
}

// Writes 8-bit template text (ASCII) as UTF-16.
int AppendLiteral(const void* handle, ByteBuffer** out, const uint8_t* bytes, int32_t length) {
  if (length <= 0) return 0;
  std::u16string wide(bytes, bytes + length);
  return AppendBytes(handle, out, wide.data(), length * 2, 0);
}

int AppendWide(const void* handle, ByteBuffer** out, const SQLWCHAR* text, int32_t length) {
  if (length <= 0) return 0;
  return AppendBytes(handle, out, text, length * 2, 0);
}

// Target type text of a CONVERT type name from the parallel lists.
bool LookUpConvertTarget(const SQLWCHAR* name, int32_t length, bool decimalServer, std::string* target) {
  const char* names = BuiltInString(486);
  const char* targets = BuiltInString(decimalServer ? 487 : 488);
  if (!names || !targets || length <= 0 || length > 20) return false;
  std::string word(" ");
  for (int32_t i = 0; i < length; ++i) {
    if (name[i] >= 0x80) return false;
    word += static_cast<char>(Lower(name[i]));
  }
  word += ' ';
  const char* hit = std::strstr(names, word.c_str());
  if (!hit) return false;
  size_t column = static_cast<size_t>(hit - names) + 1;
  if (column >= std::strlen(targets)) return false;
  const char* start = targets + column;
  const char* end = std::strchr(start, ';');
  if (!end) return false;
  std::string text(start, end);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.empty()) return false;
  *target = text;
  return true;
}

// Bounds-checked reader of template bytes.
struct Code {
  const uint8_t* bytes;
  int32_t length;
  int32_t at = 0;
  bool ok = true;
  uint8_t Next() {
    if (at >= length) {
      ok = false;
      return 0;
    }
    return bytes[at++];
  }
  // A counted text: its bytes, or null when it runs past the end.
  const uint8_t* Counted(int32_t* n) {
    *n = Next();
    if (!ok || at + *n > length) {
      ok = false;
      return nullptr;
    }
    const uint8_t* p = bytes + at;
    at += *n;
    return p;
  }
};

// Like MeasureEscapeArgument, but the argument ends before the whole word
// (any case) outside quotes and parentheses; 0 when the word never comes.
void MeasureArgumentBeforeWord(const SQLWCHAR* text, int32_t length, const char* word, int32_t* blanks,
                               int32_t* argumentLength) {
  int32_t n = static_cast<int32_t>(std::strlen(word));
  const SqlToken lead = SqlTokenAt(text, length, 0, nullptr);
  const int32_t b = lead.kind == SqlTokenKind::kBlank ? lead.End() : 0;
  *blanks = b;
  *argumentLength = 0;
  int depth = 0;
  // kept: the end of what the argument holds besides trailing blanks (a
  // comment keeps its line end).
  int32_t kept = b;
  SqlLexer lexer(text, length);
  lexer.SetPosition(b);
  SqlToken t;
  while (lexer.Next(&t)) {
    const SQLWCHAR c = text[t.start];
    if (t.kind == SqlTokenKind::kOther && c == '(') {
      ++depth;
    } else if (t.kind == SqlTokenKind::kOther && c == ')') {
      if (depth == 0) return;
      --depth;
    } else if (depth == 0 && t.kind == SqlTokenKind::kWord && t.start > b && t.length == n &&
               WideEqualsAscii(text + t.start, n, word)) {
      *argumentLength = kept - b;
      return;
    }
    if (t.kind != SqlTokenKind::kBlank) kept = t.End();
  }
}

}  // namespace

int ScalarFunctionHash(const SQLWCHAR* name, int32_t length) {
  if (!name || length <= 0) return 0;
  auto at = [&](int32_t i) -> uint16_t {
    if (i < 0) i = 0;  // one-character names read their only unit
    return static_cast<uint16_t>(name[i] | 0x20);
  };
  uint16_t n = static_cast<uint16_t>(length);
  uint16_t h = static_cast<uint16_t>(static_cast<uint16_t>(at(0) + n) * 1753u);
  h = static_cast<uint16_t>(h + static_cast<uint16_t>(at(length / 2) * 331u));
  h = static_cast<uint16_t>(h + at(length - 2) + at(length - 1));
  return h % kScalarFunctionSlots;
}

int ScalarFunctionTemplateId(int slot) {
  if (slot < 0 || slot >= kScalarFunctionSlots) return 0;
  return Table()[slot];
}

int32_t LoadScalarFunctionTemplate(int id, uint8_t* out, int32_t capacity) {
  if (capacity <= 1) return 0;
  const char* text = nullptr;
  int32_t length = 0;
  if (const std::string* own = OwnTemplate(id)) {
    text = own->data();
    length = static_cast<int32_t>(own->size());
  } else if ((text = BuiltInString(id)) != nullptr) {
    length = static_cast<int32_t>(std::strlen(text));
  } else {
    char buffer[256];
    length = GetCatalogMessage(id, buffer, sizeof buffer);
    // Without a catalog the look-up gives digits, never a template.
    if (length <= 0 || buffer[0] != '\x01') return 0;
    std::memcpy(out, buffer, static_cast<size_t>(length < capacity - 1 ? length : capacity - 1));
    length = length < capacity - 1 ? length : capacity - 1;
    out[length] = 0;
    return length;
  }
  if (length >= capacity) return 0;
  std::memcpy(out, text, static_cast<size_t>(length));
  out[length] = 0;
  return length;
}

void MeasureEscapeArgument(const SQLWCHAR* text, int32_t length, int32_t* blanks, int32_t* argumentLength,
                           int32_t* valueStart, int32_t* valueLength) {
  // The argument runs over the lexer's tokens to a "," or ")" at its own
  // depth; it ends after its last token that is not a blank (a comment with
  // its line end). Its value leaves the comments around it out.
  SqlLexer lexer(text, length);
  SqlToken t;
  int depth = 0;
  int32_t first = -1, kept = 0, from = -1, to = 0;
  while (lexer.Next(&t)) {
    if (t.kind == SqlTokenKind::kOther) {
      const SQLWCHAR c = text[t.start];
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    if (t.kind == SqlTokenKind::kBlank) continue;
    if (first < 0) first = t.start;
    kept = t.End();
    if (!t.IsComment()) {
      if (from < 0) from = t.start;
      to = t.End();
    }
  }
  if (first < 0) first = kept = t.kind == SqlTokenKind::kEnd ? length : t.start;
  *blanks = first;
  *argumentLength = depth > 0 ? 0 : kept - first;
  if (valueStart != nullptr) *valueStart = from < 0 ? first : from;
  if (valueLength != nullptr) *valueLength = depth > 0 || from < 0 ? 0 : to - from;
}

int RunScalarFunctionTemplate(const void* handle, const ConnectionHandle* connection, int id,
                              const uint8_t* bytes, int32_t codeLength, ByteBuffer** output,
                              const SQLWCHAR* content, int32_t length, bool* keep) {
  Code code{bytes, codeLength};
  int32_t pos = 0;
  const SQLWCHAR* held = nullptr;
  int32_t heldLength = 0;
  for (;;) {
    if (code.at >= code.length) break;
    uint8_t match = code.Next();
    if (match == 0) break;
    // What the match found: the item (start, length) and how far it reaches.
    const SQLWCHAR* item = nullptr;
    int32_t itemLength = 0, consumed = 0;
    bool present = true, optional = false;
    int32_t blanks = 0, len = 0;
    switch (match) {
      case 1: {
        int32_t n = 0;
        const uint8_t* name = code.Counted(&n);
        if (!name) return kMsgSyntaxError;
        int kind = NextSqlToken(connection, content + pos, length - pos, &blanks, &len);
        if (kind != kTokenName || (n != 0 && len != n)) return kMsgSyntaxError;
        if (n != 0) {
          std::string word(reinterpret_cast<const char*>(name), static_cast<size_t>(n));
          if (!WideEqualsAscii(content + pos + blanks, len, word.c_str())) return kMsgSyntaxError;
        }
        break;
      }
      case 3: case 12: {
        uint8_t c = code.Next();
        if (!code.ok) return kMsgSyntaxError;
        int kind = NextSqlToken(connection, content + pos, length - pos, &blanks, &len);
        present = kind == kTokenChar && content[pos + blanks] == c;
        optional = match == 12;
        if (!present && !optional) return kMsgSyntaxError;
        break;
      }
      case 13: {
        // A required argument that ends before a given word at its own
        // depth (position's "a IN b"), where no comma separates the two.
        int32_t n = 0;
        const uint8_t* word = code.Counted(&n);
        if (!word || n == 0) return kMsgSyntaxError;
        std::string text(reinterpret_cast<const char*>(word), static_cast<size_t>(n));
        MeasureArgumentBeforeWord(content + pos, length - pos, text.c_str(), &blanks, &len);
        if (len <= 0) return kMsgSyntaxError;
        break;
      }
      case 10: case 11:
        MeasureEscapeArgument(content + pos, length - pos, &blanks, &len);
        present = len > 0;
        optional = match == 11;
        if (!present && !optional) return kMsgSyntaxError;
        break;
      default:
        return kMsgSyntaxError;
    }
    if (present) {
      item = content + pos + blanks;
      itemLength = len;
      consumed = blanks + len;
    }
    uint8_t out = code.Next();
    if (!code.ok) return kMsgSyntaxError;
    int rc = 0;
    if (optional && (out == 2 || out == 4)) {
      int32_t n1 = 0, n2 = 0;
      const uint8_t* text1 = code.Counted(&n1);
      if (!text1) return kMsgSyntaxError;
      if (out == 2) {
        const uint8_t* text2 = code.Counted(&n2);
        if (!text2) return kMsgSyntaxError;
        rc = present ? AppendLiteral(handle, output, text2, n2) : AppendLiteral(handle, output, text1, n1);
      } else {
        rc = present ? AppendWide(handle, output, item, itemLength) : AppendLiteral(handle, output, text1, n1);
      }
    } else if (optional && !present) {
      // Nothing written, nothing consumed; the single output byte is passed.
    } else {
      switch (out) {
        case 0: case 3:
          break;
        case 1:
          rc = AppendWide(handle, output, item, itemLength);
          break;
        case 2: case 4: {
          int32_t n = 0;
          const uint8_t* text = code.Counted(&n);
          if (!text) return kMsgSyntaxError;
          rc = out == 4 ? AppendWide(handle, output, item, itemLength) : AppendLiteral(handle, output, text, n);
          break;
        }
        case 5:
          if (id == 101) {
            held = item;
            heldLength = itemLength;
            pos += consumed;
            consumed = 0;
            // The comma step and the type step that follow are taken here.
            code.at += 5;
            if (code.at > code.length) return kMsgSyntaxError;
            int kind = NextSqlToken(connection, content + pos, length - pos, &blanks, &len);
            if (kind != kTokenChar || content[pos + blanks] != ',') return kMsgSyntaxError;
            pos += blanks + len;
            MeasureEscapeArgument(content + pos, length - pos, &blanks, &len);
            const SQLWCHAR* type = content + pos + blanks;
            if (len <= 4 || !StartsWithAscii(type, len, "sql_")) return kMsgSyntaxError;
            int32_t prefix = StartsWithAscii(type + 4, len - 4, "type_") ? 9 : 4;
            std::string target;
            if (!LookUpConvertTarget(type + prefix, len - prefix,
                                     (ServerCapabilities(connection) & kCapDecimalTypes) != 0, &target))
              return kMsgSyntaxError;
            pos += blanks + len;
            target += ',';
            rc = AppendLiteral(handle, output, reinterpret_cast<const uint8_t*>(target.data()),
                               static_cast<int32_t>(target.size()));
            if (rc == 0) rc = AppendWide(handle, output, held, heldLength);
          } else if (id == 145 || id == 146) {
            if (itemLength <= 8 || !StartsWithAscii(item, itemLength, "sql_tsi_")) return kMsgSyntaxError;
            const SQLWCHAR* part = item + 8;
            int32_t partLength = itemLength - 8;
            if (WideEqualsAscii(part, partLength, "frac_second")) {
              static const uint8_t kMilli[] = "MILLISECOND";
              rc = AppendLiteral(handle, output, kMilli, 11);
            } else {
              rc = AppendWide(handle, output, part, partLength);
            }
          }
          break;
        case 6:
          *keep = true;
          return 0;
        default:
          return kMsgSyntaxError;
      }
    }
    if (rc != 0) return kRewriteNoMemory;
    pos += consumed;
  }
  // Only blanks and comments may follow.
  int32_t blanks = 0, len = 0;
  if (pos < length && NextSqlToken(connection, content + pos, length - pos, &blanks, &len) != kTokenNone)
    return kMsgSyntaxError;
  return 0;
}

int RewriteScalarFunction(const void* handle, const ConnectionHandle* connection, ByteBuffer** output,
                          const SQLWCHAR* content, int32_t length, bool* keep) {
  *keep = false;
  if (IsUnicodeProtocol(connection)) {
    *keep = true;
    return 0;
  }
  int32_t blanks = 0, len = 0;
  if (NextSqlToken(connection, content, length, &blanks, &len) != kTokenName) return kMsgSyntaxError;
  int id = ScalarFunctionTemplateId(ScalarFunctionHash(content + blanks, len));
  if (id == 0) return kMsgSyntaxError;
  if (id == 150 && !(ServerCapabilities(connection) & kCapServer60OrLater)) return kMsgSyntaxError;
  uint8_t code[256];
  int32_t codeLength = LoadScalarFunctionTemplate(id, code, sizeof code);
  if (codeLength <= 0) return kMsgSyntaxError;
  return RunScalarFunctionTemplate(handle, connection, id, code, codeLength, output, content, length, keep);
}
