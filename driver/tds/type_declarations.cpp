/*
 * Turns a TDS type byte into declaration text and finds the parts of a dotted name. For a
 * declaration, a nullable type code is first narrowed by its length, then looked up in a constant
 * table whose suffix kind decides what goes in parentheses. Names are cut by scanning back for the
 * last two dots, without copying. Neither job keeps state between calls.
 */
#include "driver/tds/type_declarations.h"

#include <sqlext.h>

#include "driver/core/text_format.h"

namespace {

struct Declaration {
  const char* name;
  // 0 no suffix, 1 (size), 2 (size,scale), 3 (size / 2)
  uint8_t suffix;
};

// The TDS types that have a declaration; any other type has none.
struct TypeEntry {
  uint8_t type;
  Declaration declaration;
};

constexpr TypeEntry kTypes[] = {
    {0x22, {"image", 0}},        {0x23, {"text", 0}},       {0x24, {"uniqueidentifier", 0}},
    {0x25, {"varbinary", 1}},    {0xA5, {"varbinary", 1}},  {0x26, {"int", 0}},
    {0x27, {"varchar", 1}},      {0xA7, {"varchar", 1}},    {0x2D, {"binary", 1}},
    {0xAD, {"binary", 1}},       {0x2F, {"char", 1}},       {0xAF, {"char", 1}},
    {0x30, {"tinyint", 0}},      {0x32, {"bit", 0}},        {0x68, {"bit", 0}},
    {0x34, {"smallint", 0}},     {0x37, {"decimal", 0}},    {0x6A, {"decimal", 2}},
    {0x38, {"int", 0}},          {0x3A, {"smalldatetime", 0}}, {0x3B, {"real", 0}},
    {0x3C, {"money", 0}},        {0x6E, {"money", 0}},      {0x3D, {"datetime", 0}},
    {0x6F, {"datetime", 0}},     {0x3E, {"float", 0}},      {0x6D, {"float", 0}},
    {0x3F, {"numeric", 0}},      {0x6C, {"numeric", 2}},    {0x63, {"ntext", 0}},
    {0x7A, {"smallmoney", 0}},   {0x7F, {"bigint", 0}},     {0xE7, {"nvarchar", 3}},
    {0xEF, {"nchar", 3}},
};

const Declaration* Lookup(uint8_t type) {
  for (const TypeEntry& e : kTypes) {
    if (e.type == type) return &e.declaration;
  }
  return nullptr;
}

// Copies the digits without their terminator and returns the position after them, so calls can be
// chained.
SQLWCHAR* WriteNumber(SQLWCHAR* out, int64_t value) {
  SQLWCHAR digits[101];
  IntToWide(value, digits, 10);
  for (const SQLWCHAR* d = digits; *d != 0; ++d) *out++ = *d;
  return out;
}

}  // namespace

SQLWCHAR* TypeDeclarationText(uint8_t type, int32_t length, int32_t size, int32_t scale,
                              SQLWCHAR* output) {
  // With a length of zero or less the type keeps its own table entry, so 0x6F stays datetime.
  if (length > 0) {
    if (type == 0x26 && (length == 1 || length == 2 || length == 4)) {
      // Length 1 gives 0x30 (tinyint), 2 gives 0x34 (smallint) and 4 gives 0x38 (int).
      type = static_cast<uint8_t>((length & ~1) * 2 + 0x30);
    } else if (type == 0x6D) {
      type = length == 4 ? 0x3B : 0x3E;
    } else if (type == 0x6E) {
      type = length == 4 ? 0x7A : 0x3C;
    } else if (type == 0x6F) {
      type = length == 4 ? 0x3A : 0x3D;
    }
  }
  const Declaration* d = Lookup(type);
  if (d == nullptr) return output;
  SQLWCHAR* out = output;
  for (const char* c = d->name; *c != 0; ++c) *out++ = static_cast<SQLWCHAR>(*c);
  if (d->suffix != 0) {
    *out++ = '(';
    // Suffix 3 turns bytes into two-byte characters: size 60 gives nvarchar(30).
    out = WriteNumber(out, d->suffix == 3 ? size / 2 : size);
    if (d->suffix == 2) {
      *out++ = ',';
      out = WriteNumber(out, scale);
    }
    *out++ = ')';
  }
  *out++ = ',';
  return out;
}

const SQLWCHAR* SplitQualifiedName(const SQLWCHAR* name, int32_t* partLength, int field) {
  int32_t length = 0;
  while (name[length] != 0) ++length;
  int32_t lastDot = -1;
  for (int32_t i = length - 1; i >= 0; --i) {
    if (name[i] == '.') {
      lastDot = i;
      break;
    }
  }
  // In "a.b.cd" the last dot is at 4, so the table is the 2 units from 5. Without a dot, lastDot
  // is -1 and the whole name is the table.
  if (field == SQL_DESC_TABLE_NAME || field == SQL_DESC_BASE_TABLE_NAME) {
    *partLength = length - (lastDot + 1);
    return name + lastDot + 1;
  }
  if (lastDot < 0) {
    *partLength = 0;
    return name;
  }
  // Stays -1 when there is one dot: the schema then starts at the name's first unit and the
  // catalog is empty.
  int32_t earlierDot = -1;
  for (int32_t i = lastDot - 1; i >= 0; --i) {
    if (name[i] == '.') {
      earlierDot = i;
      break;
    }
  }
  if (field == SQL_DESC_SCHEMA_NAME) {
    *partLength = lastDot - (earlierDot + 1);
    return name + earlierDot + 1;
  }
  *partLength = earlierDot < 0 ? 0 : earlierDot;
  return name;
}
