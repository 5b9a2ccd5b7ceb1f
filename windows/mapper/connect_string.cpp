// Connection-string rules of the mapper (see connect_string.h).
#include "windows/mapper/connect_string.h"

namespace mapper {

namespace {

// Folds only A to Z, so keywords match without regard to ASCII case while any other letter has to
// be identical.
char16_t lowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }
bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view trim(std::u16string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool keyEqualsAscii(std::u16string_view a, const char* b) {
  std::size_t i = 0;
  for (; b[i]; ++i)
    if (i >= a.size() || lowerAscii(a[i]) != lowerAscii(static_cast<char16_t>(b[i]))) return false;
  return i == a.size();
}

// These are the values parse would not read back unchanged: a semicolon ends a bare value, and
// trim drops blanks at its ends. An empty value needs no braces.
bool needsBraces(std::u16string_view value, bool forceBraces) {
  return forceBraces || value.find_first_of(u";{}") != std::u16string_view::npos ||
         (!value.empty() && (isBlank(value.front()) || isBlank(value.back())));
}

// The length of a value as written, braces and doubled "}" included.
std::size_t quotedLength(std::u16string_view value, bool forceBraces) {
  if (!needsBraces(value, forceBraces)) return value.size();
  // Two for the outer braces and one more per closing brace inside: "a}b" counts 3 + 2 + 1 = 6,
  // the length of "{a}}b}". This has to agree with appendQuoted, since callers reserve by it.
  std::size_t n = value.size() + 2;
  for (char16_t c : value) n += c == u'}';
  return n;
}

void appendQuoted(SecretText* out, std::u16string_view value, bool forceBraces) {
  if (!needsBraces(value, forceBraces)) {
    out->append(value.data(), value.size());
    return;
  }
  *out += u'{';
  for (char16_t c : value) {
    *out += c;
    if (c == u'}') *out += u'}';
  }
  *out += u'}';
}

}  // namespace

void wipeMemory(void* p, std::size_t n) {
  // Writing through a volatile pointer keeps the compiler from dropping the stores as dead when
  // the memory is freed right afterwards.
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = 0;
}

bool keyEquals(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

// Gives 0, or 1 with the offset of the trouble in errorOffset when that is not null. After a
// failure the pairs read before the bad one remain, so a caller that carries on must clear them.
// Repeated keywords are all kept, in order.
int ConnAttributes::parse(std::u16string_view text, std::size_t* errorOffset) {
  pairs.clear();
  std::size_t i = 0, n = text.size();
  auto fail = [&](std::size_t at) {
    // Every call to fail comes after emplace_back, so there is always a pair to remove.
    pairs.pop_back();  // the pair being read
    if (errorOffset) *errorOffset = at;
    return 1;
  };
  // Room for every pair at once: the list never grows by copying.
  std::size_t separators = 0;
  for (char16_t c : text) separators += c == u';';
  // A pair ends at a semicolon or at the end of the text, so "a=1;b=2" with one separator needs
  // room for two. Semicolons inside braces only make the estimate larger.
  pairs.reserve(separators + 1);
  while (i < n) {
    if (text[i] == u';' || isBlank(text[i])) {
      ++i;
      continue;
    }
    std::size_t keyStart = i;
    while (i < n && text[i] != u'=' && text[i] != u';') ++i;
    // Filled in place, so that no copy of it is left elsewhere.
    ConnPair& pair = pairs.emplace_back();
    if (i >= n || text[i] != u'=') return fail(keyStart);
    std::u16string_view key = trim(text.substr(keyStart, i - keyStart));
    if (key.empty()) return fail(keyStart);
    pair.key.assign(key.data(), key.size());
    ++i;  // "="
    std::size_t valueStart = i;
    while (i < n && isBlank(text[i])) ++i;
    // A brace counts only as the first non-blank character of the value; further on in a bare
    // value it is ordinary text.
    if (i < n && text[i] == u'{') {
      pair.braced = true;
      std::size_t open = i++;
      pair.value.reserve(n - i);  // at most the rest of the text
      for (;;) {
        if (i >= n) return fail(open);
        if (text[i] == u'}') {
          // A doubled closing brace stands for one character and a single one ends the value:
          // "{a}}b}" gives "a}b".
          if (i + 1 < n && text[i + 1] == u'}') {
            pair.value += u'}';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        pair.value += text[i++];
      }
      while (i < n && isBlank(text[i])) ++i;
      // Only blanks may stand between the closing brace and the next semicolon: "{a}b" fails at
      // the offset of the "b".
      if (i < n && text[i] != u';') return fail(i);
    } else {
      while (i < n && text[i] != u';') ++i;
      std::u16string_view value = trim(text.substr(valueStart, i - valueStart));
      pair.value.assign(value.data(), value.size());
    }
  }
  return 0;
}

// With repeated keywords the first one is found. The pointer refers into pairs and does not
// outlast a change to that list.
ConnPair* ConnAttributes::find(std::u16string_view key) {
  for (ConnPair& p : pairs)
    if (keyEquals(p.key, key)) return &p;
  return nullptr;
}

const ConnPair* ConnAttributes::find(std::u16string_view key) const {
  for (const ConnPair& p : pairs)
    if (keyEquals(p.key, key)) return &p;
  return nullptr;
}

void ConnAttributes::set(std::u16string_view key, std::u16string_view value) {
  // An existing pair keeps its place, its keyword's spelling and its braced mark; a later
  // duplicate is left alone.
  if (ConnPair* p = find(key)) {
    p->value.assign(value.data(), value.size());
    return;
  }
  ConnPair& p = pairs.emplace_back();
  p.key.assign(key.data(), key.size());
  p.value.assign(value.data(), value.size());
}

void ConnAttributes::remove(std::u16string_view key) {
  // Runs backwards so that an erase shifts only entries already checked; every duplicate goes.
  for (std::size_t i = pairs.size(); i-- > 0;)
    if (keyEquals(pairs[i].key, key)) pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
}

SecretText quoteValue(std::u16string_view value, bool forceBraces) {
  SecretText out;
  out.reserve(quotedLength(value, forceBraces));
  appendQuoted(&out, value, forceBraces);
  return out;
}

SecretText ConnAttributes::build() const {
  std::size_t length = 0;
  // The 2 covers "=" and ";". The first pair has no semicolon before it, so the sum is one too
  // many: "UID=a;PWD=b" reserves 12 for 11 characters. Reserving enough keeps the text in one
  // block while it grows.
  for (const ConnPair& p : pairs) length += p.key.size() + 2 + quotedLength(p.value, p.braced);
  SecretText out;
  out.reserve(length);
  for (const ConnPair& p : pairs) {
    if (!out.empty()) out += u';';
    out += p.key;
    out += u'=';
    appendQuoted(&out, p.value, p.braced);
  }
  return out;
}

// A row's position is the option's index, which mapperOptionIndex returns and takeMapperOptions
// uses on the options array. Reordering rows means changing constants such as
// kSendTimestampEscapeAsString too.
const MapperOptionKey kMapperOptionKeys[kMapperOptionCount] = {
    {"SendTimestampEscapeAsString", "STSESS", "1"},
    {"ReportMSDriverName", "RMSDN", "0"},
    {"SnapshotSerializable", "SSS", "0"},
    {"SupportNumericPrecisionGreaterThan38", "SNPGT38", "0"},
    {"PadVarbinary", "PV", "0"},
    {"ReportDateTimeType", "RDTT", "1"},
    {"FetchTWFVudTime", "FTWFSAT", "0"},
    {"FetchTSWTZasTimestamp", "FTSWTZAT", "0"},
};

int mapperOptionIndex(std::u16string_view key) {
  for (int i = 0; i < kMapperOptionCount; ++i)
    if (keyEqualsAscii(key, kMapperOptionKeys[i].longKey) || keyEqualsAscii(key, kMapperOptionKeys[i].shortKey))
      return i;
  return -1;
}

int parseOptionNumber(std::u16string_view text, std::uint32_t* value) {
  std::u16string_view t = trim(text);
  if (!t.empty() && t.front() == u'+') t.remove_prefix(1);
  if (t.empty()) return 2702;
  std::uint64_t v = 0;
  bool tooLarge = false;
  for (char16_t c : t) {
    if (c < u'0' || c > u'9') return 2702;
    // Stops accumulating once past 32 bits so that v cannot wrap, but still checks the remaining
    // characters: "99999999999x" gives 2702, not 2701.
    if (!tooLarge) {
      v = v * 10 + static_cast<std::uint64_t>(c - u'0');
      if (v > 0xFFFFFFFFull) tooLarge = true;
    }
  }
  if (tooLarge) return 2701;
  *value = static_cast<std::uint32_t>(v);
  return 0;
}

int takeMapperOptions(ConnAttributes* attributes, std::uint32_t options[kMapperOptionCount],
                      std::u16string* badValue) {
  // Works on a copy, so a bad value returns with both the options and the pairs untouched. When an
  // option is repeated, the last value wins.
  std::uint32_t values[kMapperOptionCount];
  for (int i = 0; i < kMapperOptionCount; ++i) values[i] = options[i];
  for (const ConnPair& p : attributes->pairs) {
    int option = mapperOptionIndex(p.key);
    if (option < 0) continue;
    std::uint32_t v = 0;
    if (int error = parseOptionNumber(p.value, &v)) {
      if (badValue) badValue->assign(p.value.data(), p.value.size());
      return error;
    }
    // This option is reduced to a flag, where 2 becomes 0; the others keep the number as given.
    values[option] = option == kSendTimestampEscapeAsString ? (v == 1 ? 1u : 0u) : v;
  }
  ConnPairs kept;
  kept.reserve(attributes->pairs.size());
  for (ConnPair& p : attributes->pairs)
    if (mapperOptionIndex(p.key) < 0) kept.push_back(std::move(p));
  attributes->pairs = std::move(kept);
  for (int i = 0; i < kMapperOptionCount; ++i) options[i] = values[i];
  return 0;
}

const SecretText* namedDataSource(const ConnAttributes& attributes) {
  // Only the first pair is considered, so a DSN later in the string does not count.
  if (attributes.pairs.empty() || !keyEqualsAscii(attributes.pairs.front().key, "DSN")) return nullptr;
  return &attributes.pairs.front().value;
}

void renameServerKeyword(ConnAttributes* attributes) {
  for (ConnPair& p : attributes->pairs)
    if (keyEqualsAscii(p.key, "SRVR")) {
      p.key = u"SERVER";
      return;
    }
}

int optionFromProfile(int option, std::u16string_view text, std::uint32_t* value) {
  // Looks at the first character alone and never fails: "10" gives 1 here, while takeMapperOptions
  // turns it into 0.
  if (option == kSendTimestampEscapeAsString) {
    *value = !text.empty() && text.front() == u'1' ? 1 : 0;
    return 0;
  }
  return parseOptionNumber(text, value);
}

void classifyServerVersion(std::u16string_view version, int* is2005, int* is2008) {
  // Compares the first two characters as text, which relies on a two-digit major version: "10.50"
  // sets both flags, "09.00" only is2005, "08.00" neither. Flags are never cleared, so the caller
  // sets them beforehand.
  std::u16string_view head = version.substr(0, version.size() < 2 ? version.size() : 2);
  if (head.compare(u"09") >= 0) *is2005 = 1;
  if (head.compare(u"10") >= 0) *is2008 = 1;
}

}  // namespace mapper
