// Finding characters of SQL text outside quoted strings, bracketed
// identifiers and comments, and the statement's table of `?` markers that
// the execution path cuts the text at.
#pragma once


#include <sql.h>
#include <sqlucode.h>

#include <cstdint>
#include "driver/messages/message_numbers.h"
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct StatementHandle;

// The marker table holds 16-bit offsets and a 16-bit count.
inline constexpr int32_t kMaxMarkedTextUnits = 65535;
inline constexpr int32_t kMaxParameterMarkers = 32767;

// --- parameter markers -------------------------------------------------------
// Index of the first unit equal to target in text[0, length) that lies
// outside quoted strings, bracketed identifiers and comments (and, with
// skipParentheses, outside parenthesised groups); length when there is none.
// With foldCase the other letter case matches too. The target is read as
// a token of the statement lexer: a unit that is a token of its own
// (punctuation such as "?" or ";"), not one inside a word.
int32_t SkipToMarker(SQLWCHAR target, const SQLWCHAR* text, int32_t length, int foldCase,
                     int skipParentheses);
