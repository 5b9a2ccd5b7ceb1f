// The one copier of text answers into application buffers: descriptor and
// column fields, names, attributes, information, diagnostics, connection
// strings, the cursor name and translated statements all leave through it.
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <cstdint>

// What a call's buffer length counts: bytes (descriptor fields, column
// attributes, connection attributes, information, diagnostic fields) or
// UTF-16 units (the names of SQLDescribeColW, SQLGetDescRecW and
// SQLGetCursorNameW, SQLNativeSqlW, diagnostic records' message text,
// connection strings).
enum class TextUnit { kBytes, kUnits };

// A part of a text composed from several places: length UTF-16 units at
// units, which need not be aligned.
struct TextPiece {
  const void* units;
  int64_t length;
};

// Copies the pieces, one after the other, into dest. In bytes an odd length
// holds its whole units. A negative length given with a buffer
// (SQL_IS_POINTER and SQL_NTS among them) is no length for a text: refused
// with HY090 posted on handle and nothing written. A null dest only measures.
// A text cut to fit (or no room for the terminator) is 01004, posted on
// handle. handle may be null: the diagnostic reads post nothing. Returns
// SQL_SUCCESS, SQL_SUCCESS_WITH_INFO or SQL_ERROR; byteLength (may be null)
// receives the whole text's length in bytes, cut or not.
int CopyOutPieces(void* handle, const TextPiece* pieces, int count, SQLPOINTER dest, int64_t bufferLength,
                  int64_t* byteLength, TextUnit unit = TextUnit::kBytes);

// One piece: length in units, or -3 (kNulTerminatedWide) for a text ending
// at its first 0 unit; a null source is the empty text.
int CopyOutText(void* handle, const SQLWCHAR* source, int64_t length, SQLPOINTER dest, int64_t bufferLength,
                int64_t* byteLength, TextUnit unit = TextUnit::kBytes);
