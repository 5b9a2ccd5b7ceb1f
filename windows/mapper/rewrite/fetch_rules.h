// Rules of the fetch and SQLGetData rewrite that need no Windows call: which
// C type the platform driver is asked for, the sizes of the mapper's own
// elements, the reading of a fetched date/time text into a structure, the
// copy of a fetched structure into a binary or default buffer, and the
// padding of varbinary values. Also built into the Linux unit tests, so
// they run under the sanitizers. The storage layout of rebound columns is
// the one of param_text.h (computeStorageLayout, placeStorageItem).
#pragma once

#include <cstddef>
#include <cstdint>

#include "windows/mapper/rewrite/param_text.h"
#include "windows/mapper/sql/sql_analyser.h"

namespace mapper {

// Column kinds of DateTimeColumnInfo.
enum : int { kColumnDate = 1, kColumnTime = 2, kColumnDatetime2 = 4, kColumnDatetimeOffset = 8 };

// The application C types a fetch may rebind: default, binary and the
// three structures.
bool rebindableFetchType(int cType);

// The C type the platform driver is asked for when the application bound
// cType (one of the rebindable types) to a column of the record's kind; fz
// is FetchTSWTZasTimestamp. Equal to cType: no rebinding.
int chooseDateTimeFetch(int cType, const DateTimeColumnInfo& record, bool fz);

// Bytes per row of a rebound column in own storage, by fetch type and kind.
std::uint64_t fetchElementSize(int fetchType, int kind);
// Bytes of an application element by C type: 6 for a date or time
// structure, 16 for a timestamp structure, 35 for any other.
std::uint64_t structureSize(int cType);
// The structure type a default or binary buffer receives for the kind
// (91 for a date; 92 or 93 for a time by FetchTWFVudTime; else 93); any
// other C type stays itself.
int effectiveFetchType(int cType, int kind, bool ft);

// Result of one conversion: the message to post (0 for none) and whether
// it is a warning; an error leaves the application's buffers as they were.
struct FetchMessage {
  int number;
  bool warning;
};

// Lengths are SQLLEN slots that may lie unaligned in a row-wise binding.

// Reads a fetched text of its kind (available bytes, no terminator needed)
// into the structure of cType (91, 92 or 93) at out, and stores the
// structure's size in *length when length is given. A text too short for
// its kind or a field that is not digits gives 185; a date asked of a time
// column or a time of a date column 166; a dropped time part or fraction
// the warning 163.
FetchMessage textToDateTimeStruct(int kind, const char* text, std::size_t available, int cType, void* out,
                                  void* length);

// Copies a fetched structure of size bytes into the application's buffer
// of cType (binary or default) and octetLength bytes: the length reads size
// either way; a buffer shorter than the structure gets its first octetLength
// bytes and the answer 183, else 0.
int copyFetchedStructure(int cType, const void* structure, std::uint64_t size, void* data, ParamLength octetLength,
                         void* length);

// Pads a varbinary value fetched as hex text (SQL_C_CHAR), wide hex text
// (SQL_C_WCHAR) or bytes (SQL_C_BINARY) to the full column size, never
// past the octetLength bytes of its element (at data + row * octetLength);
// a value the buffer could not hold whole stays as it is.
void padVarbinaryValue(int cType, void* data, void* length, std::uint64_t columnSize, std::uint64_t row,
                       ParamLength octetLength);

}  // namespace mapper
