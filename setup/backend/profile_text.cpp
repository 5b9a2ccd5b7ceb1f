/*
 * Splits an ini-style text into an array of lines, marks each as a section header, a key or
 * neither, and answers lookups and edits by walking that array. The constructor and written() both
 * go through classify(), so lines read from the source and lines made by an edit follow the same
 * rules. Edits replace, insert or drop entries of lines_, and text() joins what is there, so
 * untouched lines come back as they were read. Line indices and string views taken before an edit
 * may be stale after it.
 */
#include "setup/backend/profile_text.h"

#include <cctype>
#include <iterator>
#include <unordered_map>

namespace setupprofile {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// [b, e) of t without the blanks at its ends.
void trimSpan(std::string_view t, std::size_t b, std::size_t e, std::size_t& at, std::size_t& length) {
  while (b < e && blank(t[b])) ++b;
  while (e > b && blank(t[e - 1])) --e;
  // A span of nothing but blanks ends with b == e, so the length is 0 and the offset still lies
  // within t.
  at = b;
  length = e - b;
}

bool blankText(std::string_view t) {
  for (char c : t)
    if (!blank(c)) return false;
  return true;
}

// std::tolower is undefined for negative values other than EOF, which bytes above 0x7F are where
// char is signed; hence the cast through unsigned char.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool sameView(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

}  // namespace

std::string trimmed(const std::string& s) {
  std::size_t at = 0, length = 0;
  trimSpan(s, 0, s.size(), at, length);
  return s.substr(at, length);
}

bool sameName(const std::string& a, const std::string& b) { return sameView(a, b); }

// Stores offsets relative to t, not views, so they stay valid when a Line and its own text are
// moved. For "  a = b c " the name is at 2 with length 1 and the value at 6 with length 3: blanks
// inside a value stay.
void ProfileText::classify(Line& line, std::string_view t, bool inSection) {
  line.kind = Kind::kOther;
  line.nameAt = line.nameLength = line.valueAt = line.valueLength = 0;
  // The line is read from its first non-blank byte on.
  std::size_t start = 0;
  while (start < t.size() && blank(t[start])) ++start;
  if (start == t.size() || t[start] == '#' || t[start] == ';') return;
  if (t[start] == '[') {
    std::size_t close = t.find(']', start);
    // Without a "]" the name runs to the end of the line, and trimSpan drops the line end with the
    // other blanks. Whatever follows a "]" is ignored.
    std::size_t end = close != std::string::npos ? close : t.size();
    line.kind = Kind::kSection;
    trimSpan(t, start + 1, end, line.nameAt, line.nameLength);
    return;
  }
  // Before the first section unixODBC takes nothing as a key.
  if (!inSection) return;
  std::size_t equals = t.find('=', start);
  line.kind = Kind::kKey;
  // A line without "=" is a key whose name is the whole trimmed line and whose value is empty.
  trimSpan(t, start, equals != std::string::npos ? equals : t.size(), line.nameAt, line.nameLength);
  if (equals != std::string::npos) trimSpan(t, equals + 1, t.size(), line.valueAt, line.valueLength);
}

// A line an edit writes (always inside a section).
ProfileText::Line ProfileText::written(std::string text) {
  Line line;
  line.owned = true;
  line.own = std::move(text);
  classify(line, line.own, true);
  return line;
}

void ProfileText::endLine(Line& l) const {
  std::string_view t = textOf(l);
  if (!t.empty() && t.back() == '\n') return;
  // A span of source_ cannot grow, so the line takes a copy of its own first. Appending leaves the
  // name and value offsets right.
  if (!l.owned) {
    l.own = std::string(t);
    l.owned = true;
  }
  l.own += eol_;
}

ProfileText::ProfileText(const std::string& text) : source_(text) {
  std::size_t count = 0;
  for (char c : source_) count += c == '\n';
  // Room for the lines an edit adds: growing the array would move every line.
  lines_.reserve(count + 1 + count / 16 + 256);
  const std::string_view all(source_);
  // The first line feed alone decides: "a\r\nb\n" gives CR LF for added lines, and a text without
  // a line feed keeps the default LF.
  if (std::size_t nl = all.find('\n'); nl != std::string::npos && nl > 0 && all[nl - 1] == '\r') eol_ = "\r\n";
  // A byte-order mark ahead of the first line is not part of what it says.
  const std::size_t mark = all.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  bool inSection = false;
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t nl = all.find('\n', at);
    // The span takes in its line feed, so the spans cover source_ without gaps and text() can
    // rebuild it exactly.
    std::size_t end = nl == std::string::npos ? all.size() : nl + 1;
    Line& line = lines_.emplace_back();
    line.at = at;
    line.length = end - at;
    const std::size_t skip = at == 0 ? mark : 0;
    classify(line, all.substr(at + skip, end - at - skip), inSection);
    if (line.kind != Kind::kOther) {
      // classify() saw the line without the mark, while textOf() includes it. For a mark followed
      // by "[A]" the name offset goes from 1 to 4.
      line.nameAt += skip;
      line.valueAt += skip;
    }
    inSection = inSection || line.kind == Kind::kSection;
    at = end;
  }
}

std::string ProfileText::text() const {
  std::size_t size = 0;
  for (const Line& l : lines_) size += textOf(l).size();
  std::string out;
  out.reserve(size);
  for (const Line& l : lines_) out += textOf(l);
  return out;
}

std::vector<std::string> ProfileText::sectionNames() const {
  std::vector<std::string> out;
  for (const Line& l : lines_)
    if (l.kind == Kind::kSection) out.emplace_back(nameOf(l));
  return out;
}

std::size_t ProfileText::sectionEnd(std::size_t header) const {
  std::size_t i = header + 1;
  while (i < lines_.size() && lines_[i].kind != Kind::kSection) ++i;
  return i;
}

// Each range starts at the header itself and ends before the next header of whatever name. For the
// lines "[A]", "k=1", "[B]", "[a]", the name "a" gives {0,2} and {3,4}.
std::vector<std::pair<std::size_t, std::size_t>> ProfileText::ranges(const std::string& name) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].kind == Kind::kSection && sameView(nameOf(lines_[i]), name)) out.push_back({i, sectionEnd(i)});
  return out;
}

bool ProfileText::hasSection(const std::string& name) const { return !ranges(name).empty(); }

std::vector<KeyValues> ProfileText::allKeys(const std::string& section) const {
  std::vector<KeyValues> out;
  for (auto [b, e] : ranges(section)) {
    KeyValues keys;
    for (std::size_t i = b + 1; i < e; ++i)
      if (lines_[i].kind == Kind::kKey) keys.emplace_back(nameOf(lines_[i]), valueOf(lines_[i]));
    out.push_back(std::move(keys));
  }
  return out;
}

KeyValues ProfileText::keys(const std::string& section) const {
  std::vector<KeyValues> all = allKeys(section);
  return all.empty() ? KeyValues{} : all.front();
}

// The first match wins, and out is left alone when there is none. A null out just asks whether the
// key exists.
bool ProfileText::value(const std::string& section, const std::string& key, std::string* out) const {
  for (const auto& [k, v] : keys(section))
    if (sameName(k, key)) {
      if (out != nullptr) *out = v;
      return true;
    }
  return false;
}

bool ProfileText::anyKey(const std::function<bool(std::string_view, std::string_view)>& test) const {
  for (const Line& l : lines_)
    if (l.kind == Kind::kKey && test(nameOf(l), valueOf(l))) return true;
  return false;
}

std::size_t ProfileText::appendSection(const std::string& name) {
  if (!lines_.empty()) {
    Line& last = lines_.back();
    // The last line may lack a line feed, and the new header would then run on into it.
    endLine(last);
    if (!blankText(textOf(last))) lines_.push_back(writtenLine(""));
  }
  lines_.push_back(writtenLine("[" + name + "]"));
  std::size_t header = lines_.size() - 1;
  lines_.push_back(writtenLine(""));
  // The index of the header, not of the blank line after it: setKeys() puts the keys between the
  // two.
  return header;
}

void ProfileText::set(const std::string& section, const std::string& key, const std::string& value) {
  setKeys(section, {{key, value}});
}

void ProfileText::setKeys(const std::string& section, const KeyValues& keys) {
  // Returning before the lookup means that an empty list does not create the section.
  if (keys.empty()) return;
  std::size_t header = lines_.size();
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].kind == Kind::kSection && sameView(nameOf(lines_[i]), section)) {
      header = i;
      break;
    }
  if (header == lines_.size()) header = appendSection(section);
  const std::size_t end = sectionEnd(header);
  // The first line of each key name in the section, and where new keys go:
  // after its last key.
  std::unordered_map<std::string, std::size_t> first;
  // Starting at the header puts the keys of a section that has none directly under it.
  std::size_t lastKey = header;
  for (std::size_t i = header + 1; i < end; ++i) {
    if (lines_[i].kind != Kind::kKey) continue;
    lastKey = i;
    first.emplace(folded(nameOf(lines_[i])), i);
  }
  // New lines are gathered here and inserted after the loop, because an insertion inside it would
  // shift the indices held in first.
  std::vector<Line> added;
  std::unordered_map<std::string, std::size_t> addedAt;
  for (const auto& [key, value] : keys) {
    const std::string name = folded(key);
    if (auto at = first.find(name); at != first.end()) {
      Line& l = lines_[at->second];
      // A value the line holds already: the line stays as the user wrote it.
      if (valueOf(l) == value && textOf(l).find('=') != std::string_view::npos) continue;
      // Keep the key and the spacing around "=" as the file has them.
      const std::string t(textOf(l));
      std::size_t equals = t.find('=');
      // A rewritten line keeps its own line end, even where that differs from eol_; one without
      // any gets LF.
      std::string ending = t.size() >= 2 && t.compare(t.size() - 2, 2, "\r\n") == 0 ? "\r\n" : "\n";
      std::string prefix;
      if (equals == std::string::npos) {
        // The key as written, with its indentation.
        prefix = t.substr(0, l.nameAt + l.nameLength) + "=";
      } else {
        std::size_t v = equals + 1;
        while (v < t.size() && (t[v] == ' ' || t[v] == '\t')) ++v;
        // Blanks after the old value are not carried over: "  k = old  " set to "new" becomes "  k
        // = new".
        prefix = t.substr(0, v);
      }
      l = written(prefix + value + ending);
    } else if (auto again = addedAt.find(name); again != addedAt.end()) {
      Line& l = added[again->second];
      // The first spelling and place stay and the value is replaced: {"A","1"} then {"a","2"}
      // gives the single line "A=2".
      l = writtenLine(l.own.substr(0, l.own.find('=') + 1) + value);
    } else {
      addedAt.emplace(name, added.size());
      added.push_back(writtenLine(key + "=" + value));
    }
  }
  if (added.empty()) return;
  endLine(lines_[lastKey]);
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(lastKey + 1), std::make_move_iterator(added.begin()),
                std::make_move_iterator(added.end()));
}

void ProfileText::removeKey(const std::string& section, const std::string& key) {
  // One pass: the lines that stay move up over the ones removed.
  bool inSection = false;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    Line& l = lines_[i];
    if (l.kind == Kind::kSection)
      inSection = sameView(nameOf(l), section);
    else if (inSection && l.kind == Kind::kKey && sameView(nameOf(l), key))
      continue;
    // The test keeps a line from being moved onto itself, which could lose its text.
    if (kept != i) lines_[kept] = std::move(l);
    ++kept;
  }
  lines_.resize(kept);
}

void ProfileText::renameKey(const std::string& section, const std::string& key, const std::string& newKey) {
  auto found = ranges(section);
  if (found.empty()) return;
  for (std::size_t i = found.front().first + 1; i < found.front().second; ++i) {
    Line& l = lines_[i];
    if (l.kind != Kind::kKey || !sameView(nameOf(l), key)) continue;
    const std::string t(textOf(l));
    l = written(t.substr(0, l.nameAt) + newKey + t.substr(l.nameAt + l.nameLength));
    // The renamed line no longer bears the old name (unless only its
    // letter case changed), so this takes only the other lines of it.
    if (!sameView(key, newKey)) removeKey(section, key);
    // removeKey() may have shifted the lines, so the range in found must not be used any further.
    return;
  }
}

void ProfileText::removeSection(const std::string& name) {
  auto found = ranges(name);
  // Going from the last range to the first keeps the indices of the ranges still to be erased
  // valid.
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    auto [b, e] = *it;
    // The cut runs past the last key, then over blank lines. With "[A]", "k=1", "", "# note",
    // "[B]", end goes from 1 to 2 to 3, so the note stays; a comment between keys goes with them.
    std::size_t end = b + 1;
    for (std::size_t i = b + 1; i < e; ++i)
      if (lines_[i].kind == Kind::kKey) end = i + 1;
    while (end < e && blankText(textOf(lines_[end]))) ++end;
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(b), lines_.begin() + static_cast<std::ptrdiff_t>(end));
  }
  if (!found.empty()) firstHeaderInColumnOne();
}

void ProfileText::firstHeaderInColumnOne() {
  for (Line& l : lines_) {
    if (l.kind != Kind::kSection) continue;
    const std::string_view t = textOf(l);
    std::size_t start = 0;
    while (start < t.size() && t[start] != '[' && blank(t[start])) ++start;
    if (start > 0) l = written(std::string(t.substr(start)));
    // Later headers may stay indented, so the walk stops at the first one whether or not it was
    // changed.
    return;
  }
}

}  // namespace setupprofile
