// Rewriting of ODBC scalar functions ({fn ...} escapes) into Transact-SQL
// through small byte-code templates chosen by a hash of the function name.
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <cstdint>
#include "driver/messages/message_numbers.h"

struct ByteBuffer;
struct ConnectionHandle;

// Results of the escape translators besides 0 and driver message numbers.
inline constexpr int kRewriteNoMemory = 65535;     // already reported by the buffer layer
inline constexpr int kRewriteWarningPosted = 65534;

inline constexpr int kScalarFunctionSlots = 227;

// Slot of a function name in the function table (letters any case).
int ScalarFunctionHash(const SQLWCHAR* name, int32_t length);
// Template id (101 to 176) of a table slot, 0 for an empty one.
int ScalarFunctionTemplateId(int slot);
// The template byte code of an id: the copies built into this unit, then the
// driver's string table, then the message catalog. Returns its length and
// the bytes in out (capacity bytes), or 0 when there is none.
int32_t LoadScalarFunctionTemplate(int id, uint8_t* out, int32_t capacity);

// Blanks before the next argument (*blanks) and its length (*argumentLength):
// up to a "," or ")" outside quotes, comments and parentheses, trailing
// blanks not counted; 0 when the parentheses do not balance; to the end when
// the text ends first. *valueStart/*valueLength (optional): the argument
// without the comments before and after it (a marker, a literal, DEFAULT).
void MeasureEscapeArgument(const SQLWCHAR* text, int32_t length, int32_t* blanks, int32_t* argumentLength,
                           int32_t* valueStart = nullptr, int32_t* valueLength = nullptr);

// Rewrites the content of a scalar-function escape (after the keyword fn)
// into *output. Returns 0, 20136, or 65535; *keep is set when the escape is
// to stay as written (the Unicode protocol, where the server knows them).
int RewriteScalarFunction(const void* handle, const ConnectionHandle* connection, ByteBuffer** output,
                          const SQLWCHAR* content, int32_t length, bool* keep);

// Runs one template over content (exposed for tests of the byte code).
int RunScalarFunctionTemplate(const void* handle, const ConnectionHandle* connection, int id,
                              const uint8_t* code, int32_t codeLength, ByteBuffer** output,
                              const SQLWCHAR* content, int32_t length, bool* keep);
