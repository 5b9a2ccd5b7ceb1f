// A small lexer over UTF-16 statement text, shared by the escape translator,
// the statement analysers and the execution path. It never copies text:
// every function works on (pointer, length) pairs of the caller's buffer,
// and nothing beyond the given length is read.
#pragma once

#include "driver/core/server_capabilities.h"
#include "util/text/sql_tokens.h"


#include <sql.h>
#include <sqlucode.h>

#include <cstdint>
#include <sqlext.h>
#include <string>
#include <vector>

struct ConnectionHandle;

// Character classes: 1 letter, 2 digit, 3 blank, 4 quote, 5 punctuation,
// 6 "$" (and on the older protocol U+00A5), 7 currency symbol on the
// Unicode protocol, 8 combining mark or digit above U+007F.
int IsIdentifierChar(SQLWCHAR unit, const ConnectionHandle* connection);
bool IsCurrencySymbol(SQLWCHAR unit);

// 1 when text starts with WHERE, GROUP, UNION, ORDER, FOR, HAVING or COMPUTE
// (any case) followed by a blank or the end, or is empty or starts with ";".
int IsClauseKeywordAt(const SQLWCHAR* text, int32_t length);

// Statement parts by mode:
//   5: SELECT first: returns its length, *position = its blanks; else -1.
//   6: returns the length up to the next "," or blank; -999 at the word FROM.
//   2: CREATE TABLE name ( ... ): *position after "(", *count the list
//      length (0 unbalanced); returns *position.
//   3: ALTER TABLE name ADD: *position at the first non-blank after ADD,
//      *count the rest; returns *position.
//   4: SELECT ... FROM: *position just after FROM, *count the rest.
// Modes 2 to 4 give *position = length and *count = 0 when nothing is found.
int32_t FindStatementPart(const ConnectionHandle* connection, const SQLWCHAR* text, int32_t length,
                          int mode, int32_t* position, int32_t* count);

// 1 when the word INTO comes before FROM, ";" or the end.
int HasIntoBeforeFrom(const ConnectionHandle* connection, const SQLWCHAR* text, int32_t length);

// Index of the next occurrence of the ASCII word (any case) in text that
// starts the text or follows a blank, outside quoted strings, bracketed names
// and comments; length when none.
int32_t FindWordOutsideQuotes(const SQLWCHAR* text, int32_t length, const char* word);
// Index of the next unit equal to target (punctuation, a token of its own)
// outside quoted strings, bracketed names and comments; length when none.
int32_t FindCharOutsideQuotes(const SQLWCHAR* text, int32_t length, SQLWCHAR target);

// Statement text holds runs the server reads as one piece: quoted strings
// ('...', N'...', "..."; a doubled quote stays inside), bracketed names
// ([...]; a doubled "]" stays inside), line comments ("--" through the end
// of its line, CR, LF or CR LF included) and block comments ("/*" to "*/",
// nested). Inside a run nothing else counts. Every reader of statement text
// takes the tokens of the one lexer (util/text/sql_tokens.h), so that the
// driver and the server agree on what is a marker, an escape, a literal or
// a comment.
//
// Before the escape translator has rewritten it, the ODBC long form
// "--(*vendor(microsoft),product(odbc) ... *)--" is an escape (the lexer's
// escape reading); everywhere else it is the line comment the server sees.
// The translator's marker count carries whether one is open here.
struct LongFormState {
  bool open = false;
};

// Index just past the lexer's blank token at text[at] (space, tab, CR, LF),
// at itself when none begins there.
int32_t SqlBlanksEnd(const SQLWCHAR* text, int32_t length, int32_t at);

// Whether text[at, length) holds blanks only.
inline bool SqlAllBlank(const SQLWCHAR* text, int32_t length, int32_t at = 0) {
  return at >= length || SqlBlanksEnd(text, length, at) >= length;
}

// Whether text ends inside a quoted string, a bracketed name or a block
// comment: text written after it would be read as part of that run.
bool SqlTextEndsInOpenRun(const SQLWCHAR* text, int32_t length);


// --- SQL lexer ---------------------------------------------------------------
// Token kinds of NextSqlToken.
inline constexpr int kTokenNone = 0;

inline constexpr int kTokenName = 1;    // identifier, dotted or quoted name, 0x... literal, quoted string

inline constexpr int kTokenNumber = 2;  // a run of decimal digits

inline constexpr int kTokenChar = 3;    // any other single character



// Kind of the next token; *blanks receives the blanks before it and
// *tokenLength its length. It does not advance: callers add both counts.
int NextSqlToken(const ConnectionHandle* connection, const SQLWCHAR* text, int32_t length,
                 int32_t* blanks, int32_t* tokenLength);

// First letter of the kind of a statement that must not run inside a
// transaction on a server before 6.5 ("c", "d", "s", "g", "r", "a", "t",
// "u", "l"), else 0.
int ProbeStatementKind(const ConnectionHandle* connection, const SQLWCHAR* text, int32_t length);

// Case-insensitive comparison of UTF-16 text with an ASCII word of the same
// length.
bool WideEqualsAscii(const SQLWCHAR* text, int32_t length, const char* word);
