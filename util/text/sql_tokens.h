// The one lexer of SQL statement text, over UTF-16 code units: the
// driver's readers of statement text and the Windows mapper's take its
// tokens. It never copies text and never reads beyond the given length.
#pragma once

#include <cstdint>

// The one reading of statement text: every reader of a statement (marker
// counting and filling, the escape translation, the date/time rewrite, the
// literal writer, the call splitter, the describe-only and UPDATE-target
// readers, the separator blanking) takes these tokens or the run ends
// below, which are read from them.
enum class SqlTokenKind : uint8_t {
  kEnd = 0,
  kBlank,         // a run of blanks (space, tab, CR, LF)
  kWord,          // letters, digits, _ @ # $ and units above U+007F
  kString,        // '...' or N'...', a doubled quote inside
  kName,          // "..." or [...], a doubled closing inside
  kLineComment,   // "--" through its line end (CR, LF or CR LF included)
  kBlockComment,  // "/*" to "*/", nested
  kEscapeOpen,    // "{" (escape reading only)
  kEscapeClose,   // "}" (escape reading only)
  kLongFormOpen,  // "--(*vendor(microsoft),product(odbc)" (escape reading only)
  kLongFormClose, // "*)--" of an open long form (escape reading only)
  kMarker,        // "?"
  kOther,         // any other single unit
};

// How the text is read. kServer: as the server reads it (and as it is with
// SQL_NOSCAN_ON), where braces are characters and the long form is a line
// comment. kEscapes: as the escape translation reads it, where both escape
// forms are escape tokens.
enum class SqlLexMode : uint8_t { kServer, kEscapes };

struct SqlToken {
  SqlTokenKind kind = SqlTokenKind::kEnd;
  int32_t start = 0;   // offset in units
  int32_t length = 0;  // in units
  bool unclosed = false;  // a string, name or block comment ran to the end
  int32_t End() const { return start + length; }
  bool IsComment() const { return kind == SqlTokenKind::kLineComment || kind == SqlTokenKind::kBlockComment; }
  // Blanks and comments: what the server reads as a separator.
  bool IsTrivia() const { return kind == SqlTokenKind::kBlank || IsComment(); }
  // Literals, names and comments: text no reader may change or look into.
  bool IsOpaque() const { return kind == SqlTokenKind::kString || kind == SqlTokenKind::kName || IsComment(); }
};

class SqlLexer {
 public:
  SqlLexer(const uint16_t* text, int32_t length, SqlLexMode mode = SqlLexMode::kServer)
      : text_(text), length_(text == nullptr || length < 0 ? 0 : length), mode_(mode) {}
  // The next token; false (and a kEnd token) at the end.
  bool Next(SqlToken* token);
  // The token at an offset, as Next would read it there (state kept).
  SqlToken At(int32_t at);
  int32_t Position() const { return pos_; }
  void SetPosition(int32_t position) { pos_ = position < 0 ? 0 : position > length_ ? length_ : position; }
  bool LongFormOpen() const { return longFormOpen_; }
  void SetLongFormOpen(bool open) { longFormOpen_ = open; }

 private:
  const uint16_t* text_;
  int32_t length_;
  SqlLexMode mode_;
  int32_t pos_ = 0;
  bool longFormOpen_ = false;
};

// The last token of text[0, length) that is not a blank (nor, with
// commentsToo, a comment); a kEnd token when there is none.
SqlToken LastSignificantToken(const uint16_t* text, int32_t length, bool commentsToo,
                              SqlLexMode mode = SqlLexMode::kServer);

// Whether the unit can be part of a word: an ASCII letter or digit, "_",
// "@", "#", "$", or any unit above U+007F.
bool IsSqlWordUnit(uint16_t unit);

// Length of "vendor(microsoft),product(odbc)" (any case, blanks between the
// pieces) at the start of text, 0 when it is not there.
int32_t LongFormMarkerLength(const uint16_t* text, int32_t length);

// Whether "--" at text[at] opens a long-form escape: "(*" and the vendor
// marker follow.
bool OpensLongForm(const uint16_t* text, int32_t length, int32_t at);

// Index just past a string or name opened at text[open] and closed by close
// (a doubled close stays inside); length, and *unclosed (optional) set, when
// it is not closed.
int32_t SqlDelimitedEnd(const uint16_t* text, int32_t length, int32_t open, uint16_t close,
                        bool* unclosed = nullptr);

// The token at text[at]. longFormOpen: null for the server's reading; else
// the escape reading, with the state of the long form it updates.
SqlToken SqlTokenAt(const uint16_t* text, int32_t length, int32_t at, bool* longFormOpen);

// Length of the number the server reads at text[at] (0 when none starts
// there): digits with a decimal point and the digits after it (".5" too),
// an exponent (e, an optional sign, digits), or 0x and hexadecimal digits.
// A word token that starts with a digit may hold more: "1union" is the
// number 1 and the word union to the server.
int32_t SqlNumberLength(const uint16_t* text, int32_t length, int32_t at);
