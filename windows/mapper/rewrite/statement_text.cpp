// Text rewrites of the execute path and the describe answers (no Windows
// types).
#include "windows/mapper/rewrite/statement_text.h"

#include <cstdlib>
#include <cstring>

#include "util/text/wy_scanner.h"
#include "windows/mapper/sql/unit_buffer.h"

namespace mapper {

namespace {

unsigned lowerAscii(unsigned c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool isKeyword(const WyTokenW& t, const char* word) {
  if (t.kind != kWyTokWord) return false;
  std::size_t n = std::strlen(word);
  if (t.length != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (lowerAscii(t.buffer[i]) != static_cast<unsigned>(word[i])) return false;
  return true;
}

bool isBlank(unit c) { return c == ' ' || (c >= 9 && c <= 13); }
bool isDigit(unit c) { return c >= '0' && c <= '9'; }

// A select-list item that is a number of more than 38 digits: its
// precision and scale.
bool largeNumber(const unit* item, std::size_t n, short* precision, short* scale) {
  if (!n || !(item[0] == '-' || item[0] == '.' || isDigit(item[0]))) return false;
  std::size_t digits = 0, after = 0;
  bool point = false;
  for (std::size_t i = 0; i < n; ++i) {
    unit c = item[i];
    if (isDigit(c)) {
      ++digits;
      if (point) ++after;
    } else if (c == '.') {
      point = true;
    } else if (c != '-' && !isBlank(c)) {
      return false;
    }
  }
  if (digits <= 38) return false;
  *precision = static_cast<short>(digits > 32767 ? 32767 : digits);
  *scale = static_cast<short>(after > 32767 ? 32767 : after);
  return true;
}

// The whole-character prefix of text that fits in room units.
std::size_t wholeChars(const unit* text, std::size_t room) {
  if (room > 0 && text[room - 1] >= 0xD800 && text[room - 1] <= 0xDBFF) --room;
  return room;
}

}  // namespace

int rewriteTimeEscapes(const unit* text, std::size_t length, bool timestamps, unit** out,
                       std::size_t* outLength) {
  *out = nullptr;
  *outLength = 0;
  if (!text) return 0;
  WyScannerW s(text, length);
  s.braceGrouping = 1;
  s.commentsAsTokens = 1;
  s.squareGrouping = 1;
  UnitBuffer b;
  bool rewritten = false;
  std::size_t copied = 0, lastEnd = 0;
  WyTokenW t;
  for (;;) {
    s.getToken(t);
    if (t.kind == kWyTokEnd) break;
    lastEnd = t.position + t.length;
    if (t.kind != kWyTokQuoted || t.length < 2 || t.buffer[0] != '{' || t.buffer[t.length - 1] != '}') continue;
    WyScannerW inside(t.buffer + 1, t.length - 2);
    WyTokenW word, value, end;
    inside.getToken(word);
    bool time = isKeyword(word, "t");
    if (!time && !(timestamps && isKeyword(word, "ts"))) continue;
    inside.getToken(value);
    if (value.kind != kWyTokQuoted || value.buffer[0] != '\'') continue;
    inside.getToken(end);
    if (end.kind != kWyTokEnd) continue;
    b.append(text + copied, t.position - copied);
    b.append(static_cast<unit>(' '));
    b.append(value.buffer, value.length);
    b.append(static_cast<unit>(' '));
    copied = lastEnd;
    rewritten = true;
  }
  if (!rewritten) return 0;
  b.append(text + copied, lastEnd - copied);
  *out = b.release(outLength);
  return *out ? 0 : 1;
}

void freeAliasList(NumericAliasNode* head) {
  while (head) {
    NumericAliasNode* next = head->next;
    std::free(head->alias);
    std::free(head);
    head = next;
  }
}

const NumericAliasNode* aliasNode(const NumericAliasNode* head, long n) {
  for (long i = 1; head && i < n; ++i) head = head->next;
  return n >= 1 ? head : nullptr;
}

long numericAliasNumber(const unit* name, std::size_t length) {
  if (!name || length <= kNumericAliasPrefixLength) return 0;
  for (std::size_t i = 0; i < kNumericAliasPrefixLength; ++i)
    if (name[i] != static_cast<unit>(kNumericAliasPrefix[i])) return 0;
  long n = 0;
  for (std::size_t i = kNumericAliasPrefixLength; i < length; ++i) {
    if (!isDigit(name[i])) return 0;
    if (n > 100000000) return 0;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

int emulateLargeNumericText(const unit* text, std::size_t length, NumericEmulation* out) {
  *out = NumericEmulation();
  if (!text) return 0;
  WyScannerW s(text, length);
  // [..] and ".." names are one token each, as the analyser and the escape
  // rewrite read them: a quoted alias is taken whole, and a quoted keyword
  // ends nothing.
  s.squareGrouping = 1;
  WyTokenW t;
  s.getToken(t);
  if (!isKeyword(t, "select")) return 0;
  out->select = true;
  UnitBuffer b;
  b.append("select ");
  NumericAliasNode** tail = &out->nodes;
  bool any = false;
  auto startOf = [&](const WyTokenW& k) { return k.kind == kWyTokEnd ? length : k.position; };
  s.getToken(t);
  while (t.kind != kWyTokEnd && !isKeyword(t, "from")) {
    auto* node = static_cast<NumericAliasNode*>(std::calloc(1, sizeof(NumericAliasNode)));
    if (!node) {
      freeAliasList(out->nodes);
      *out = NumericEmulation();
      return 1;
    }
    *tail = node;
    tail = &node->next;
    const int n = ++out->count;
    const std::size_t itemStart = t.position;
    if (t.kind == '-') s.getToken(t);
    WyTokenW next;
    s.getToken(next);
    const std::size_t itemEnd = startOf(next);
    if (largeNumber(text + itemStart, itemEnd - itemStart, &node->precision, &node->scale)) {
      any = true;
      b.append(static_cast<unit>('\''));
      b.append(text + itemStart, itemEnd - itemStart);
      b.append("' as ");
      b.append(kNumericAliasPrefix);
      b.appendNumber(static_cast<unsigned long long>(n));
      b.append(static_cast<unit>(' '));
      if (isKeyword(next, "as")) {
        WyTokenW alias;
        s.getToken(alias);
        if (alias.kind != kWyTokEnd) {
          bool failed = false;
          std::size_t copyLength = 0;
          unit* copy = unquoteIdentifier(alias.buffer, alias.length, &copyLength, &failed);
          if (!copy && !failed) {
            copy = static_cast<unit*>(std::malloc((alias.length + 1) * sizeof(unit)));
            if (copy) {
              std::memcpy(copy, alias.buffer, alias.length * sizeof(unit));
              copy[alias.length] = 0;
              copyLength = alias.length;
            }
          }
          if (!copy) {
            freeAliasList(out->nodes);
            *out = NumericEmulation();
            return 1;
          }
          node->alias = copy;
          node->aliasLength = copyLength;
          s.getToken(next);
        } else {
          next = alias;
        }
      }
    } else {
      b.append(text + itemStart, itemEnd - itemStart);
    }
    t = next;
    while (t.kind != kWyTokEnd && t.kind != ',' && !isKeyword(t, "from")) {
      s.getToken(next);
      b.append(text + t.position, startOf(next) - t.position);
      t = next;
    }
    if (t.kind == ',') {
      b.append(static_cast<unit>(','));
      s.getToken(t);
    }
  }
  if (t.kind != kWyTokEnd) b.append(text + t.position, length - t.position);
  if (!any) return 0;
  out->text = b.release(&out->length);
  if (!out->text) {
    freeAliasList(out->nodes);
    *out = NumericEmulation();
    return 1;
  }
  return 0;
}

KindAnswers kindAnswers(const DateTimeColumnInfo& r, bool ft, bool fz) {
  const long long s = r.columnSize;
  KindAnswers a{};
  a.verbose = 9;
  a.hasSubcode = true;
  a.suffix = "'}";
  switch (r.kind) {
    case 1:
      a.concise = 91, a.subcode = 1, a.size = 10, a.digits = 0;
      a.typeName = "date", a.prefix = "{d '", a.columnLength = 6;
      break;
    case 2:
      a.concise = ft ? 92 : 93, a.subcode = ft ? 2 : 3;
      a.size = ft ? s : (s > 9 ? s + 11 : 19);
      a.digits = static_cast<short>(s > 9 ? s - 9 : 0);
      a.typeName = "time", a.prefix = ft ? "{t '" : "{ts '", a.columnLength = ft ? 6 : 16;
      break;
    case 4:
      a.concise = 93, a.subcode = 3, a.size = s, a.digits = static_cast<short>(s > 20 ? s - 20 : 0);
      a.typeName = "datetime2", a.prefix = "{ts '", a.columnLength = 16;
      break;
    default:  // datetimeoffset
      a.typeName = "datetimeoffset";
      if (fz) {
        a.concise = 93, a.subcode = 3, a.size = s - 7, a.digits = static_cast<short>(s > 27 ? s - 27 : 0);
        a.prefix = "{ts '", a.columnLength = 16;
      } else {
        a.concise = -9, a.verbose = -9, a.hasSubcode = false, a.size = s, a.digits = 0;
        a.prefix = "'", a.suffix = "'", a.columnLength = s, a.octetLength = 2 * s, a.descLength = s;
        a.asText = true;
      }
      break;
  }
  return a;
}

int copyTextBytes(const unit* text, std::size_t n, void* buffer, long long bufferBytes, long long* outBytes) {
  if (outBytes) *outBytes = static_cast<long long>(n) * 2;
  if (!buffer) return 0;
  // Not even a terminator fits: cut short.
  if (bufferBytes <= 1) return 1;
  return copyTextChars(text, n, static_cast<unit*>(buffer), bufferBytes / 2, nullptr);
}

int copyAsciiBytes(const char* text, void* buffer, long long bufferBytes, long long* outBytes) {
  unit wide[32];
  std::size_t n = 0;
  for (; text[n] && n < 31; ++n) wide[n] = static_cast<unsigned char>(text[n]);
  return copyTextBytes(wide, n, buffer, bufferBytes, outBytes);
}

int copyTextChars(const unit* text, std::size_t n, unit* buffer, long long bufferChars, long long* outChars) {
  if (outChars) *outChars = static_cast<long long>(n);
  if (!buffer) return 0;
  if (bufferChars <= 0) return n ? 1 : 0;
  std::size_t capacity = static_cast<std::size_t>(bufferChars);
  if (n < capacity) {
    if (n) std::memcpy(buffer, text, n * sizeof(unit));
    buffer[n] = 0;
    return 0;
  }
  std::size_t keep = wholeChars(text, capacity - 1);
  if (keep) std::memcpy(buffer, text, keep * sizeof(unit));
  buffer[keep] = 0;
  return 1;
}

}  // namespace mapper
