// Reading statement text as the server reads it: the runs of text it takes
// as one piece. Declared apart from the lexer so that any scanner can use it
// alone; sql_lexer.cpp implements it.
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <cstdint>

// Statement text holds runs the server reads as one piece: quoted strings
// ('...', "..."; a doubled quote stays inside), bracketed names ([...]; a
// doubled "]" stays inside), line comments ("--" through the end of its line,
// CR, LF or CR LF included) and block comments ("/*" to "*/", nested). Inside
// a run nothing else counts. Every scanner of statement text reads it
// through SqlRunEnd, so that the driver and the server agree on what is a
// marker, an escape, a literal or a comment.
//
// Before the escape translator has rewritten it, the ODBC long form
// "--(*vendor(microsoft),product(odbc) ... *)--" is text: its delimiters are
// not comments there. That reading keeps its state here; everywhere else
// (null state) the long form is the line comment the server sees.
struct LongFormState {
  bool open = false;
};

// Index just past the run that begins at text[at] (length when the run is
// not closed), or at itself when none begins there. *unclosed (optional)
// tells whether a string, name or block comment ran to the end unclosed.
int32_t SqlRunEnd(const SQLWCHAR* text, int32_t length, int32_t at, LongFormState* longForms = nullptr,
                  bool* unclosed = nullptr);

// Whether text ends inside a quoted string, a bracketed name or a block
// comment: text written after it would be read as part of that run.
bool SqlTextEndsInOpenRun(const SQLWCHAR* text, int32_t length);

// Length of "vendor(microsoft),product(odbc)" (any case, blanks between the
// pieces) at the start of text, 0 when it is not there.
int32_t LongFormMarkerLength(const SQLWCHAR* text, int32_t length);
