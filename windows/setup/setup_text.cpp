/*
 * Measures, trims and splits the installer's attribute list, decodes an address written as text,
 * and builds connection strings. A raw list can be measured, have one entry cut and then be split
 * into pairs that are searched by key. The functions share no state: results leave through return
 * values and output pointers. Both connection-string builders use the same pair writer and differ
 * in how they brace the driver name.
 */
#include "windows/setup/setup_text.h"

#include <cctype>
#include <cstring>

namespace setup {

size_t attributeListLength(const char* list) {
  if (list == nullptr || list[0] == 0) return 0;
  // Starting at 1 keeps list[i - 1] in range. For "a=1\0\0" the scan stops at 4, so the length
  // includes the NUL that ends the last entry.
  size_t i = 1;
  while (!(list[i] == 0 && list[i - 1] == 0)) ++i;
  return i;
}

std::string cutParenEntry(const char* list, size_t length) {
  std::string s(list, length);
  size_t first = s.find('\0');
  if (first == std::string::npos) return s;
  size_t second = first + 1;
  if (second + 1 < s.size() && s[second] == '(' && s[second + 1] == ')') {
    size_t end = s.find('\0', second);
    // The entry goes together with its own NUL: "a=1\0()x\0b=2\0" becomes "a=1\0b=2\0".
    s.erase(second, end == std::string::npos ? std::string::npos : end - second + 1);
  }
  return s;
}

bool equalsNoCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The result points into pairs, so it is valid only until that vector changes.
const std::string* findAttribute(const std::vector<AttributePair>& pairs, const char* key) {
  for (const AttributePair& p : pairs)
    if (equalsNoCase(p.key, key)) return &p.value;
  return nullptr;
}

int parseAttributeList(const std::string& list, std::vector<AttributePair>* out, size_t* errorOffset) {
  out->clear();
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find('\0', pos);
    if (end == std::string::npos) end = list.size();
    if (end > pos) {
      std::string entry = list.substr(pos, end - pos);
      size_t eq = entry.find('=');
      size_t kb = 0, ke = eq == std::string::npos ? 0 : eq;
      while (kb < ke && entry[kb] == ' ') ++kb;
      while (ke > kb && entry[ke - 1] == ' ') --ke;
      // Searching the pairs accepted so far finds a repeated key. On failure those pairs stay in
      // out.
      if (eq == std::string::npos || ke == kb || findAttribute(*out, entry.substr(kb, ke - kb).c_str())) {
        *errorOffset = pos;
        return 1;
      }
      // Spaces are trimmed around the key only; the value keeps its own.
      out->push_back({entry.substr(kb, ke - kb), entry.substr(eq + 1)});
    }
    pos = end + 1;
  }
  return 0;
}

int parseOutStrAddr(const std::string& text, uint64_t* address) {
  if (text.size() != 18) return 1;
  uint64_t value = 0;
  for (int byte = 0; byte < 8; ++byte) {
    unsigned b = 0;
    for (int k = 0; k < 2; ++k) {
      char c = text[2 + byte * 2 + k];
      if (!std::isxdigit(static_cast<unsigned char>(c))) return 1;
      b = b * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    // The first pair lands in the lowest byte: digits "0010" followed by twelve zeros give 0x1000.
    value |= static_cast<uint64_t>(b) << (8 * byte);
  }
  if (value == 0 || value % 8 != 0) return 1;
  *address = value;
  return 0;
}

std::string braceConnectValue(const std::string& value) {
  bool brace = value.find_first_of(";{}") != std::string::npos ||
               (!value.empty() && (std::isspace(static_cast<unsigned char>(value.front())) ||
                                   std::isspace(static_cast<unsigned char>(value.back()))));
  if (!brace) return value;
  std::string out = "{";
  for (char c : value) {
    out += c;
    // Only the closing brace is doubled: "a}b" becomes "{a}}b}".
    if (c == '}') out += '}';
  }
  out += '}';
  return out;
}

namespace {
void appendPairs(std::string* out, const std::vector<ConnectPair>& pairs) {
  for (const ConnectPair& p : pairs) {
    if (p.value.empty()) continue;
    *out += p.key;
    *out += '=';
    *out += braceConnectValue(p.value);
    *out += ';';
  }
}
}  // namespace

std::string testConnectString(const std::string& driver, const std::vector<ConnectPair>& pairs) {
  std::string out = "DRIVER={";
  for (char c : driver) {
    out += c;
    if (c == '}') out += '}';
  }
  out += "};";
  appendPairs(&out, pairs);
  return out;
}

std::string outputConnectString(const std::string& driver, const std::vector<ConnectPair>& pairs) {
  std::string d = driver;
  // Without this, "{X}" would be braced again as "{{X}}}".
  if (d.size() >= 2 && d.front() == '{' && d.back() == '}') d = d.substr(1, d.size() - 2);
  std::string out = "DRIVER=" + braceConnectValue(d) + ";";
  appendPairs(&out, pairs);
  return out;
}

}  // namespace setup
