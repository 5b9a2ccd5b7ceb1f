// Transact-SQL declaration text of a TDS data type (for the parameter
// declarations of parameterized requests) and the parts of a dotted table
// name.
#pragma once


#include <sql.h>
#include <sqlucode.h>

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Writes the declaration of TDS type (e.g. "int," or "nvarchar(30),") at
// output and returns the position after the comma; no terminator. length
// picks the sized form of the variable-length numeric types; size and scale
// go into the parentheses of the types that take them (size in bytes for
// nvarchar and nchar). A type without a declaration writes nothing and
// returns output unchanged.
SQLWCHAR* TypeDeclarationText(uint8_t type, int32_t length, int32_t size, int32_t scale,
                              SQLWCHAR* output);

// --- qualified names ---------------------------------------------------------
// Start of the table (field 15 or 23), schema (16) or catalog (any other
// field) part of a NUL-terminated dotted name; *partLength gets its length
// in units (0 when the name has no such part).
const SQLWCHAR* SplitQualifiedName(const SQLWCHAR* name, int32_t* partLength, int field);
