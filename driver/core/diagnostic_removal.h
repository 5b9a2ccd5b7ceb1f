// Taking single records off a handle's diagnostic list, for callers that
// handle a condition themselves and must not report it.
#pragma once


#include <cstdint>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

// --- taking records off a diagnostic list ------------------------------------
// Removes the first record with this server error number. -1 when records
// remain afterwards, else 0.
int RemoveServerDiag(void* handle, int32_t number);

// Removes the first record with this driver message number. 1 when one was
// removed, else 0.
int RemoveDriverDiag(void* handle, int number);
