// Decoders for the column-description tokens of a reply: TYPE_INFO, column
// names, COLMETADATA (TDS 7.0) and COLNAME/COLFMT (TDS 4.2).
//
// Every decoder works over a byte span that already holds the token body and
// checks each length it reads against the bytes it was given: a length that
// runs past the body is a malformed reply and yields -1, never a read beyond
// the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/tds/column_info.h"
#include <sql.h>
#include <sqlucode.h>
#include <optional>

struct ColumnInfo;

// Server capability bits that change how tokens are decoded.
inline constexpr uint32_t kSrvCaseSensitiveSort = 0x0001;
inline constexpr uint32_t kSrvServer60 = 0x4000;
inline constexpr uint32_t kSrvServer65 = 0x8000;
inline constexpr uint32_t kSrvTds70 = 0x10000;    // TDS 7.0 (names are UTF-16)
inline constexpr uint32_t kSrvModernMask = 0x1C000;  // none of these: a server before 6.0

// Converts single-byte server text to UTF-16. Returns the number of units
// written (at most capacity) or -1 when the text cannot be converted.
using ServerTextConverter = int (*)(void* context, const uint8_t* src, size_t length,
                                    char16_t* dst, size_t capacity);

// What the decoders need to know about the connection.
struct TokenDecodeContext {
  uint32_t capabilities = 0;
  uint8_t serverMajor = 0;
  bool reportDateTimeType = false;   // the ReportDateTimeType setting
  ServerTextConverter convert = nullptr;  // null: ISO-8859-1
  void* convertContext = nullptr;

  bool Unicode() const { return (capabilities & kSrvTds70) != 0; }
  bool BeforeServer60() const { return (capabilities & kSrvModernMask) == 0; }
};

// The statement's list of table names (TEXT/IMAGE/NTEXT columns and COLINFO);
// a column's table number is a 1-based index into it.
using TableNameList = std::vector<std::u16string>;

// Converts server text into dst (capacity units, result NUL-terminated);
// returns the units written without the terminator, or -1.
int ConvertServerName(const TokenDecodeContext& ctx, const uint8_t* src, size_t length,
                      char16_t* dst, size_t capacity);

// SQL type and conversion type of a TDS type (after the INTN/FLTN length
// replacement); 0 for unknown types.
int16_t SqlTypeOfTdsType(uint8_t tdsType, int64_t length);
int16_t ConversionTypeOfTdsType(uint8_t tdsType, int64_t length);

// Decodes one TYPE_INFO (user type, flags, type byte, length information)
// into column; returns the bytes consumed or -1 when data is too short or a
// length is out of range. Table names of TEXT/IMAGE/NTEXT go to tables (may
// be null).
int DecodeTypeInfo(const TokenDecodeContext& ctx, const uint8_t* data, size_t length,
                   ColumnInfo& column, TableNameList* tables);

// Reads a column name (a length byte, then the name) into column.name;
// returns the bytes consumed or -1 when the name runs past the data.
int ReadColumnName(const TokenDecodeContext& ctx, const uint8_t* data, size_t length,
                   ColumnInfo& column);

// COLNAME (TDS 4.2): replaces columns with one record per name. 0 or -1.
int DecodeColumnNames(const TokenDecodeContext& ctx, const uint8_t* data, size_t length,
                      std::vector<ColumnInfo>& columns);

// COLFMT (TDS 4.2): decodes the formats into the existing records. 0 or -1
// (a format for a column COLNAME did not announce, or a malformed format).
int DecodeColumnFormats(const TokenDecodeContext& ctx, const uint8_t* data, size_t length,
                        std::vector<ColumnInfo>& columns, TableNameList* tables);

// Source of reply bytes for the decoders that read their token from the
// wire: Read copies exactly n bytes (dst null discards them) and returns 0,
// 2 (no data yet; the caller repeats the same reads later) or -1.
class TokenByteReader {
 public:
  virtual ~TokenByteReader() = default;
  virtual int Read(uint8_t* dst, size_t n) = 0;
};

// A reader over bytes already in memory; running out is -1.
class SpanByteReader : public TokenByteReader {
 public:
  SpanByteReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}
  int Read(uint8_t* dst, size_t n) override;
  size_t Position() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t length_;
  size_t pos_ = 0;
};

// Number of TYPE_INFO length bytes that follow the type byte on TDS 7.0
// (not counting the table name of the long types).
size_t TypeInfoExtraBytes(uint8_t tdsType);

// Reads the body of a COLMETADATA token announcing count columns into body
// (which grows as needed). Returns the reader's result when it is not 0.
int ReadColumnMetadataBody(TokenByteReader& reader, uint16_t count, std::vector<uint8_t>& body);

// COLMETADATA (TDS 7.0): decodes count columns from body into columns
// (replacing them). 0 or -1 when the body is malformed (nothing is kept).
int DecodeColumnMetadata(const TokenDecodeContext& ctx, const uint8_t* body, size_t length,
                         uint16_t count, std::vector<ColumnInfo>& columns,
                         TableNameList* tables);

// --- column metadata ---------------------------------------------------------
// Retypes an nvarchar column that holds a date or time value, by the real
// type name and fractional-seconds scale the date/time resolver found.
void RetypeDateTimeColumn(ColumnInfo& column, const char* typeName, int16_t scale,
                          bool fetchTimeAsTime, bool fetchOffsetAsTimestamp);
