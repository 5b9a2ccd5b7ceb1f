// Statement attribute values: where each is kept and which values the
// connection's server accepts.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdint>

struct ConnectionHandle;
struct StatementHandle;

// Slot of a statement attribute in a statement's (and the connection's)
// block of statement-attribute values; -1 when it has none.
int StatementAttributeSlot(int32_t attribute);

// Checks a statement attribute value against the connection's server:
// 0 (accepted), 20452 (accepted after *value was changed in place) or the
// driver message that refuses it. The statement may be null (the value is
// set on the connection for all its statements).
int ValidateStatementAttribute(const ConnectionHandle* connection, const StatementHandle* statement,
                               int32_t attribute, SQLULEN* value);
