#include "setup/backend/profile_text.h"

#include <strings.h>

namespace setupprofile {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string trimmed(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool sameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

ProfileText::Line ProfileText::classify(std::string text, bool inSection) {
  Line line;
  line.text = std::move(text);
  const std::string& t = line.text;
  if (t.empty() || t[0] == '#' || t[0] == ';' || blank(t[0])) return line;
  if (t[0] == '[') {
    std::size_t close = t.find(']');
    std::size_t end = close != std::string::npos ? close : t.size();
    line.kind = Kind::kSection;
    line.name = trimmed(t.substr(1, end - 1));
    return line;
  }
  // Before the first section unixODBC takes nothing as a key.
  if (!inSection) return line;
  std::size_t equals = t.find('=');
  line.kind = Kind::kKey;
  line.name = trimmed(t.substr(0, equals));
  line.value = equals != std::string::npos ? trimmed(t.substr(equals + 1)) : std::string();
  return line;
}

ProfileText::ProfileText(const std::string& text) {
  bool inSection = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines_.push_back(classify(text.substr(at, end - at), inSection));
    inSection = inSection || lines_.back().kind == Kind::kSection;
    at = end;
  }
}

std::string ProfileText::text() const {
  std::string out;
  for (const Line& l : lines_) out += l.text;
  return out;
}

std::vector<std::string> ProfileText::sectionNames() const {
  std::vector<std::string> out;
  for (const Line& l : lines_)
    if (l.kind == Kind::kSection) out.push_back(l.name);
  return out;
}

std::size_t ProfileText::sectionEnd(std::size_t header) const {
  std::size_t i = header + 1;
  while (i < lines_.size() && lines_[i].kind != Kind::kSection) ++i;
  return i;
}

std::vector<std::pair<std::size_t, std::size_t>> ProfileText::ranges(const std::string& name) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].kind == Kind::kSection && sameName(lines_[i].name, name)) out.push_back({i, sectionEnd(i)});
  return out;
}

bool ProfileText::hasSection(const std::string& name) const { return !ranges(name).empty(); }

std::vector<KeyValues> ProfileText::allKeys(const std::string& section) const {
  std::vector<KeyValues> out;
  for (auto [b, e] : ranges(section)) {
    KeyValues keys;
    for (std::size_t i = b + 1; i < e; ++i)
      if (lines_[i].kind == Kind::kKey) keys.push_back({lines_[i].name, lines_[i].value});
    out.push_back(std::move(keys));
  }
  return out;
}

KeyValues ProfileText::keys(const std::string& section) const {
  std::vector<KeyValues> all = allKeys(section);
  return all.empty() ? KeyValues{} : all.front();
}

bool ProfileText::value(const std::string& section, const std::string& key, std::string* out) const {
  for (const auto& [k, v] : keys(section))
    if (sameName(k, key)) {
      if (out != nullptr) *out = v;
      return true;
    }
  return false;
}

std::size_t ProfileText::appendSection(const std::string& name) {
  if (!lines_.empty()) {
    Line& last = lines_.back();
    if (last.text.empty() || last.text.back() != '\n') last.text += '\n';
    if (!trimmed(last.text).empty()) lines_.push_back(classify("\n", true));
  }
  lines_.push_back(classify("[" + name + "]\n", true));
  std::size_t header = lines_.size() - 1;
  lines_.push_back(classify("\n", true));
  return header;
}

void ProfileText::set(const std::string& section, const std::string& key, const std::string& value) {
  auto found = ranges(section);
  std::size_t header = found.empty() ? appendSection(section) : found.front().first;
  std::size_t end = sectionEnd(header);
  std::size_t lastKey = header;
  for (std::size_t i = header + 1; i < end; ++i) {
    Line& l = lines_[i];
    if (l.kind != Kind::kKey) continue;
    lastKey = i;
    if (!sameName(l.name, key)) continue;
    // Keep the key and the spacing around "=" as the file has them.
    const std::string& t = l.text;
    std::size_t equals = t.find('=');
    std::string ending = t.size() >= 2 && t.compare(t.size() - 2, 2, "\r\n") == 0 ? "\r\n" : "\n";
    std::string prefix;
    if (equals == std::string::npos) {
      prefix = trimmed(t) + "=";
    } else {
      std::size_t v = equals + 1;
      while (v < t.size() && (t[v] == ' ' || t[v] == '\t')) ++v;
      prefix = t.substr(0, v);
    }
    l = classify(prefix + value + ending, true);
    return;
  }
  Line& before = lines_[lastKey];
  if (before.text.empty() || before.text.back() != '\n') before.text += '\n';
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(lastKey + 1), classify(key + "=" + value + "\n", true));
}

void ProfileText::removeKey(const std::string& section, const std::string& key) {
  auto found = ranges(section);
  for (auto it = found.rbegin(); it != found.rend(); ++it)
    for (std::size_t i = it->second; i-- > it->first + 1;)
      if (lines_[i].kind == Kind::kKey && sameName(lines_[i].name, key))
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
}

void ProfileText::removeSection(const std::string& name) {
  auto found = ranges(name);
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    auto [b, e] = *it;
    std::size_t end = b + 1;
    for (std::size_t i = b + 1; i < e; ++i)
      if (lines_[i].kind == Kind::kKey) end = i + 1;
    while (end < e && trimmed(lines_[end].text).empty()) ++end;
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(b), lines_.begin() + static_cast<std::ptrdiff_t>(end));
  }
}

}  // namespace setupprofile
