// A small lexer over UTF-16 statement text, shared by the escape translator,
// the statement analysers and the execution path. It never copies text:
// every function works on (pointer, length) pairs of the caller's buffer,
// and nothing beyond the given length is read.
#pragma once

#include "driver/sqltext/sql_services.h"

#include <sql.h>
#include <sqlucode.h>

#include <cstdint>

struct ConnectionHandle;

// Server capability bits the SQL rewrites read.
inline constexpr uint32_t kCapColumnsDefaultNotNull = 0x0002;
inline constexpr uint32_t kCapNoIsolationLevels = 0x0004;
inline constexpr uint32_t kCapFormatOnly = 0x0008;
inline constexpr uint32_t kCapParamArraysAsRpc = 0x0010;
inline constexpr uint32_t kCapDecimalTypes = 0x0080;
inline constexpr uint32_t kCapAnsiOuterJoins = 0x0100;
inline constexpr uint32_t kCapAsAliases = 0x0200;
inline constexpr uint32_t kCapServer60 = 0x4000;
inline constexpr uint32_t kCapServer65 = 0x8000;
inline constexpr uint32_t kCapUnicodeLogin = 0x10000;
inline constexpr uint32_t kCapServer60OrLater = 0x1C000;
inline constexpr uint32_t kCapServer65OrLater = 0x18000;

bool IsUnicodeProtocol(const ConnectionHandle* connection);

// Character classes: 1 letter, 2 digit, 3 blank, 4 quote, 5 punctuation,
// 6 "$" (and on the older protocol U+00A5), 7 currency symbol on the
// Unicode protocol, 8 combining mark or digit above U+007F.
int IsIdentifierChar(SQLWCHAR unit, const ConnectionHandle* connection);
bool IsCurrencySymbol(SQLWCHAR unit);

// Length of the identifier that starts at text (quoted ones with their
// delimiters), 0 when none starts there or it is longer than the server's
// identifier limit.
int32_t ScanIdentifier(const ConnectionHandle* connection, const SQLWCHAR* text, int32_t length);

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
// Index of the next unit equal to target outside quoted strings, bracketed
// names and comments; length when none.
int32_t FindCharOutsideQuotes(const SQLWCHAR* text, int32_t length, SQLWCHAR target);
// Index just past the string or bracketed name opened at open ("'", '"' or
// "["); a doubled "]" stays inside the name. Past the end when unclosed.
int32_t SkipQuotedRun(const SQLWCHAR* text, int32_t length, int32_t open);
