#pragma once
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <cstdint>

// --- statement attributes ----------------------------------------------------
// Slot of a statement attribute in a statement's (and the connection's)
// block of statement-attribute values; -1 when it has none.
int StatementAttributeSlot(int32_t attribute);
