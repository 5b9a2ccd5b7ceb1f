// Finding characters of SQL text outside quoted strings, bracketed
// identifiers and comments, and the statement's table of `?` markers that
// the execution path cuts the text at.
#pragma once

#include "driver/tds/tds_services.h"

#include <sql.h>
#include <sqlucode.h>

#include <cstdint>

struct StatementHandle;

// The marker table holds 16-bit offsets and a 16-bit count.
inline constexpr int32_t kMaxMarkedTextUnits = 65535;
inline constexpr int32_t kMaxParameterMarkers = 32767;
// Posted when a text with markers is longer than the table can describe or
// has more markers than it can count.
inline constexpr int kMsgTooManyMarkers = 20991;

