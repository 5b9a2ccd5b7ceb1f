// Finding characters of SQL text outside quoted strings, bracketed
// identifiers and comments, and the statement's table of `?` markers that
// the execution path cuts the text at.
#pragma once

#include "driver/tds/tds_services.h"

#include <sql.h>
#include <sqlucode.h>

#include <cstdint>
#include "driver/messages/message_numbers.h"

struct StatementHandle;

// The marker table holds 16-bit offsets and a 16-bit count.
inline constexpr int32_t kMaxMarkedTextUnits = 65535;
inline constexpr int32_t kMaxParameterMarkers = 32767;

