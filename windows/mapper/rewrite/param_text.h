// Rules of the date/time parameter rewrite that need no Windows call: the
// choice of binding, the text forms written for the platform driver, the
// unwrapping of date/time escapes, the reading of output text back into
// structures, and the layout of the mapper's own parameter storage. Also
// built into the Linux unit tests, so they run under the sanitizers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mapper {

// An ODBC length or indicator on x86-64 (SQLLEN).
using ParamLength = std::int64_t;

// ODBC codes used here (values of sql.h / sqlext.h).
enum : int {
  kCChar = 1,
  kCWChar = -8,
  kCBinary = -2,
  kCDefault = 99,
  kCTypeDate = 91,
  kCTypeTime = 92,
  kCTypeTimestamp = 93,
  kSqlVarchar = 12,
  kSqlWVarchar = -9,
  kSqlTypeDate = 91,
  kSqlTypeTime = 92,
  kSqlTypeTimestamp = 93,
  kParamInput = 1,
  kParamOutput = 4,
};
constexpr ParamLength kNullData = -1;
constexpr ParamLength kNts = -3;
constexpr ParamLength kDefaultParam = -5;
constexpr ParamLength kIgnore = -6;  // SQL_IGNORE: the row is not sent (nor returned)

// Message numbers the rewrite posts (texts in the resource library).
enum : int {
  kMsgTextCut = 153,            // output text cut (warning)
  kMsgFractionDropped = 163,    // output time or fraction dropped (warning)
  kMsgRestrictedType = 166,     // date value for a time parameter or the reverse
  kMsgIndicatorRequired = 182,  // output null without an indicator
  kMsgValueTooShort = 183,      // binary or default value shorter than its structure
  kMsgInvalidDateTime = 185,    // impossible time of day; output text in no known form
  kMsgDateTimeOverflow = 186,   // time of day for a date; fraction finer than 100 ns
  kMsgParamGeneral = 209,       // negative length; bad buffer length
  kMsgRowSizeTooSmall = 219,    // row-wise binding narrower than one text
};

// The ODBC date, time and timestamp structures, byte for byte.
struct DateValue {
  std::int16_t year;
  std::uint16_t month, day;
};
struct TimeValue {
  std::uint16_t hour, minute, second;
};
struct TimestampValue {
  std::int16_t year;
  std::uint16_t month, day, hour, minute, second;
  std::uint32_t fraction;  // nanoseconds
};
static_assert(sizeof(DateValue) == 6 && sizeof(TimeValue) == 6 && sizeof(TimestampValue) == 16,
              "the ODBC structures' sizes");

// Own storage of one text parameter row: its length (an SQLLEN) and its
// text of at most 34 characters with a terminator.
constexpr std::size_t kParamLengthBytes = sizeof(ParamLength);
constexpr std::size_t kParamTextBytes = 35;
constexpr std::size_t kParamTextMax = kParamTextBytes - 1;
constexpr std::size_t kParamRowBytes = kParamLengthBytes + kParamTextBytes;         // 43
constexpr std::size_t kParamRowBytesAligned = (kParamRowBytes + 7) & ~std::size_t{7};  // 48

// Binding kinds of a rewritten parameter.
enum : short { kKindPlain = 0, kKindText = 12, kKindTimestamp = 93 };

// The kind SQLBindParameter gives a binding (the rewrite being on and the
// value pointer set): text in own storage, a timestamp with the
// application's buffers, or no rewrite.
short paramBindingKind(int cType, int sqlType, std::uint64_t columnSize);

// Text forms. Each writes at most 34 characters and a terminator into out
// (35 bytes) and answers the number of characters.
int formatDateText(const DateValue& v, char* out);            // 2010-05-06 00:00:00
int formatTimeText(const TimeValue& v, char* out);            // 0000-00-00 07:08:09
int formatTimestampText(const TimestampValue& v, char* out);  // ... .1234 when a fraction
int formatDateOnlyText(std::int16_t year, unsigned month, unsigned day, char* out);  // 2010-05-06

// The inside of a date, time or timestamp escape ({d '...'}, {t '...'},
// {ts '...'}): 1 with [*begin, *end) the text between the quotes, 0 when
// the text is no such escape.
int unwrapDateTimeEscape(const char* text, std::size_t n, std::size_t* begin, std::size_t* end);
int unwrapDateTimeEscape(const std::uint16_t* text, std::size_t n, std::size_t* begin, std::size_t* end);

// One input row of a text parameter.
struct ParamInput {
  int cType;
  int sqlType;
  int target;              // 91, 92, 93 found by the discovery, else 0
  const void* value;       // the row's value (already offset and stepped)
  bool hasIndicator;
  ParamLength indicator;   // the row's length/indicator when hasIndicator
  ParamLength bufferLength;
};

// The text the platform driver gets for one row.
struct ParamText {
  char text[kParamTextBytes];
  ParamLength length;  // characters, or kNullData / kDefaultParam / kIgnore
};

// Converts one input row: 0, or the number of the message to post (with the
// row and parameter numbers) when the value cannot be sent.
int convertParamValue(const ParamInput& in, ParamText* out);

// Date/time text as the server returns it for an output parameter.
enum : int { kFormUnknown = 0, kFormTimestamp = 1, kFormDate = 2, kFormTime = 3 };
// Reads the text's fields into *v (missing parts zero) and answers its form.
int parseDateTimeText(const char* text, std::size_t n, TimestampValue* v);

// One output row: where the application wants the value.
struct ParamOutput {
  int cType;
  void* value;          // the row's value buffer
  void* indicator;      // the row's length/indicator (an SQLLEN), or null
  ParamLength bufferLength;
  int sqlType = 0;      // the parameter's SQL type: the structure binary and default take
};

// Copies one row's own text (ownLength characters, or a null/ignored mark)
// into the application's buffers. Answers 0, or kMsgIndicatorRequired for
// a null without an indicator (nothing written); *warning gets 0 or the
// warning to post (153, 163, 185).
int returnParamValue(const char* ownText, ParamLength ownLength, const ParamOutput& out, int* warning);

// Bytes between two rows of an application value bound column-wise.
ParamLength paramElementSize(int cType, int sqlType, ParamLength bufferLength);

// Where the mapper's own storage of rebound items (text parameters, or
// fetched columns) lies for one execution or fetch: each item has one
// length (an SQLLEN) and one element of its own size per row.
//  - column-wise (row size 0): each item in its own buffer, every row's
//    length first, then every row's element;
//  - row-wise with room for every item's length and element in one row:
//    every item in the statement's shared buffer, rows a row size apart
//    (the buffer doubled, elements in its second half, when one row cannot
//    hold them all);
//  - row-wise otherwise: each item in its own buffer, rows a row size apart,
//    doubled likewise when one row cannot hold a length and an element.
struct StorageLayout {
  int status;                    // 0, kMsgRowSizeTooSmall, or kLayoutOverflow
  bool shared;                   // every item in the statement's buffer
  std::uint64_t sharedBytes;     // size of that buffer
  std::uint64_t setSize;         // rows (at least 1)
  std::uint64_t rowSize;         // 0 column-wise
  std::uint64_t items;
  std::uint64_t allInOneRow;     // every item's length and element, 8-aligned
};
constexpr int kLayoutOverflow = 1;

// Where one item lies: the size of its own buffer (0 when shared), row 0's
// length and element, and the steps from one row to the next.
struct StoragePlace {
  std::uint64_t ownBytes;
  std::uint64_t lengthOffset, elementOffset;
  std::uint64_t lengthStep, elementStep;
};

// setSize rows (0 counts as 1), rowSize 0 for column-wise binding, items
// rebound items whose elements sum to totalElements, the largest being
// maxElement. A row size below the largest element or below one length
// answers kMsgRowSizeTooSmall.
int computeStorageLayout(std::uint64_t setSize, std::uint64_t rowSize, std::uint64_t items,
                         std::uint64_t totalElements, std::uint64_t maxElement, StorageLayout* out);
// The place of the index-th item (from 0), whose element has elementSize
// bytes and follows elements of precedingElements bytes in all: 0, or
// kLayoutOverflow when its own buffer would be too large.
int placeStorageItem(const StorageLayout& layout, std::uint64_t index, std::uint64_t precedingElements,
                     std::uint64_t elementSize, StoragePlace* out);

// The text parameters' layout: every item a 35-byte text.
struct ParamLayout {
  int status;                  // 0, kMsgRowSizeTooSmall, or kLayoutOverflow
  bool shared;                 // every text parameter in the statement's buffer
  std::uint64_t sharedBytes;   // size of that buffer
  std::uint64_t ownBytes;      // size of each own buffer when not shared
  std::uint64_t lengthStep;    // from one row's own length to the next
  std::uint64_t textStep;      // from one row's own text to the next
  std::uint64_t setSize;
  std::uint64_t rowSize;       // 0 column-wise
  std::uint64_t textParams;
  StorageLayout storage;
};

// setSize rows (0 counts as 1), rowSize 0 for column-wise binding,
// textParams the number of text parameters.
int computeParamLayout(std::uint64_t setSize, std::uint64_t rowSize, std::uint64_t textParams, ParamLayout* out);
// Offsets of row 0's length and text of the index-th text parameter (from
// 0), inside the shared buffer or inside its own buffer.
void placeParam(const ParamLayout& layout, std::uint64_t index, std::uint64_t* lengthOffset,
                std::uint64_t* textOffset);

}  // namespace mapper
