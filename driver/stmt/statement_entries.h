/*
 * Declares the calls that allocate, reset and free statements.
 */
#pragma once
#include <sql.h>
#include <sqlucode.h>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ConnectionHandle;
struct StatementHandle;

int AllocStatement(ConnectionHandle* connection, StatementHandle** out);

/* Fails unless a server cursor or result set is open. */
int CloseCursor(SQLHSTMT);

int FreeStatement(SQLHSTMT, SQLUSMALLINT);
