#pragma once
#include <sql.h>
#include <sqlucode.h>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ConnectionHandle;

// --- user-defined types ------------------------------------------------------
// Entries of the connection's user-type map lie this many bytes apart: user
// type (u16), name (UTF-16, 129 units, NUL-terminated), base TDS type (u8).
// An entry whose user type is 0 ends the map.
inline constexpr int kUserTypeEntryBytes = 264;

inline constexpr int kUserTypeNameUnits = 129;

// Runs the user-name and user-type query (on a second connection while a
// statement holds the wire) and fills the connection's current user and
// user-type map; clears the reload flag on success. Reports nothing: after
// a failure the map is empty and the flag stays set.
void LoadUserTypes(ConnectionHandle* connection);

// Looks a user type up in the map, loading the map first when the
// connection says it must be; false when the type is not in it. name (129
// units) and baseType may be null.
bool FindUserType(ConnectionHandle* connection, uint16_t userType, SQLWCHAR* name,
                  uint8_t* baseType);
