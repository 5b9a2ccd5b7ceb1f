// Capability bits of the connection's server: one word the login fills
// from the server's version and the connection's options, read by every
// floor that must speak to an older server differently.
#pragma once

#include <cstdint>

struct ConnectionHandle;

inline constexpr uint32_t kCapCaseSensitive = 0x0001;
inline constexpr uint32_t kCapColumnsDefaultNotNull = 0x0002;
inline constexpr uint32_t kCapBelow60 = 0x0004;
inline constexpr uint32_t kCapNoIsolationLevels = 0x0004;
inline constexpr uint32_t kCapFormatOnly = 0x0008;
inline constexpr uint32_t kCapParamArraysAsRpc = 0x0010;
inline constexpr uint32_t kCapConversions = 0x0080;
inline constexpr uint32_t kCapDecimalTypes = 0x0080;
inline constexpr uint32_t kCapAnsiOuterJoins = 0x0100;
inline constexpr uint32_t kCapOuterJoins = 0x0100;
inline constexpr uint32_t kCapAsAliases = 0x0200;
inline constexpr uint32_t kCapServerCursors = 0x0400;
inline constexpr uint32_t kCapPrepareProcedures = 0x0800;
inline constexpr uint32_t kCapPrepareProceduresDrop = 0x1000;
inline constexpr uint32_t kCapImplicitTransactions = 0x2000;
inline constexpr uint32_t kCapServer60 = 0x4000;
inline constexpr uint32_t kCapServer65 = 0x8000;
inline constexpr uint32_t kCapTds70 = 0x10000;  // TDS 7.0 link to a 7.0+ server
inline constexpr uint32_t kCapUnicodeLogin = 0x10000;
inline constexpr uint32_t kCapAtLeast65 = 0x18000;
inline constexpr uint32_t kCapServer65OrLater = 0x18000;
inline constexpr uint32_t kCapAtLeast60 = 0x1C000;
inline constexpr uint32_t kCapServer60OrLater = 0x1C000;

// Capability word of a connection (0x2FF8, the word of a fresh connection,
// when there is none).
uint32_t ServerCapabilities(const ConnectionHandle* connection);

bool IsUnicodeProtocol(const ConnectionHandle* connection);
