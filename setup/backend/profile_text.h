// An odbc.ini-style file held as its lines, read by the rules unixODBC
// reads it with, and edited line by line: lines the edit does not touch
// (other sections, comments, the spacing a user chose) stay byte for byte.
//
// unixODBC's rules (2.3.11 reading a file on its own): a line is read from
// its first non-blank byte, so indented lines count like the others. A
// line starting with "[" names a section (up to "]" or the line's end,
// blanks at both ends trimmed); an empty line or one starting with "#" or
// ";" is passed over; any other line inside a section is a key, split at
// its first "=" with blanks trimmed from both parts. Section and key names
// match without regard to letter case; the first section of a name and the
// first key of a name in it are the ones that count.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace setupprofile {

// ASCII blanks at both ends removed, as unixODBC trims names and values.
std::string trimmed(const std::string& s);
bool sameName(const std::string& a, const std::string& b);

using KeyValues = std::vector<std::pair<std::string, std::string>>;

class ProfileText {
 public:
  explicit ProfileText(const std::string& text = {});

  std::string text() const;
  // Section names in file order (repeats included).
  std::vector<std::string> sectionNames() const;
  bool hasSection(const std::string& name) const;
  // The keys of the first section of that name, in file order.
  KeyValues keys(const std::string& section) const;
  // The keys of every section of that name, one list per section.
  std::vector<KeyValues> allKeys(const std::string& section) const;
  bool value(const std::string& section, const std::string& key, std::string* out) const;
  // Whether any key of any section satisfies the test (one pass).
  bool anyKey(const std::function<bool(std::string_view key, std::string_view value)>& test) const;

  // Sets a key of the first section of that name: its line is rewritten
  // in place (what stands before the value, indentation included, is
  // kept) unless it already
  // holds that value, or a "key=value" line follows the section's last
  // key. A missing section is added at the end. Lines an edit adds end as
  // the file's first line does (CR LF or LF).
  void set(const std::string& section, const std::string& key, const std::string& value);
  // Sets several keys of one section as set() would, in one pass over the
  // file whatever their number (a later entry of the same key wins).
  void setKeys(const std::string& section, const KeyValues& keys);
  // Removes the key from every section of that name.
  void removeKey(const std::string& section, const std::string& key);
  // Renames the key of the first section of that name in its own line
  // (what stands around the name and the value stay as written) and
  // removes any other line of the old name from the sections of that name.
  // Nothing happens when the first section does not hold the key.
  void renameKey(const std::string& section, const std::string& key, const std::string& newKey);
  // Removes every section of that name: its header, its keys and the
  // blank lines after them (a comment after its last key stays, since it
  // may introduce the next section). A header that becomes the file's
  // first starts in column one: unixODBC reads a file whose first header
  // is indented as holding nothing.
  void removeSection(const std::string& name);

 private:
  enum class Kind { kOther, kSection, kKey };
  // One line: a span of the text read, or (once an edit wrote it) a text
  // of its own, so that reading a file costs no allocation a line. Name
  // and value (trimmed) are spans of the line.
  struct Line {
    std::size_t at = 0, length = 0;  // in source_
    bool owned = false;
    std::string own;  // with its line end, if it had one
    Kind kind = Kind::kOther;
    std::size_t nameAt = 0, nameLength = 0, valueAt = 0, valueLength = 0;
  };
  static void classify(Line& line, std::string_view text, bool inSection);
  // Takes the blanks before the first section header away.
  void firstHeaderInColumnOne();
  static Line written(std::string text);
  // A line of the edit's own, ended with the file's line end.
  Line writtenLine(const std::string& text) const { return written(text + eol_); }
  std::string_view textOf(const Line& l) const {
    return l.owned ? std::string_view(l.own) : std::string_view(source_).substr(l.at, l.length);
  }
  std::string_view nameOf(const Line& l) const { return textOf(l).substr(l.nameAt, l.nameLength); }
  std::string_view valueOf(const Line& l) const { return textOf(l).substr(l.valueAt, l.valueLength); }
  // Ends the line with a line feed when it has none.
  void endLine(Line& l) const;
  // [first, end) line ranges of the sections of that name.
  std::vector<std::pair<std::size_t, std::size_t>> ranges(const std::string& name) const;
  std::size_t sectionEnd(std::size_t header) const;
  std::size_t appendSection(const std::string& name);

  std::string source_;
  std::vector<Line> lines_;
  std::string eol_ = "\n";
};

}  // namespace setupprofile
