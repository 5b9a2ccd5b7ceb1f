/*
 * Decides how a date or time column is fetched, converts what arrived into the form the
 * application bound, and fills short varbinary values with zeros. chooseDateTimeFetch gives the
 * type to ask for and fetchElementSize the bytes a row of it takes. A value that arrived as text
 * goes through textToDateTimeStruct, one that arrived as a structure through copyFetchedStructure.
 * The functions share no state, and the two conversions return a message number instead of posting
 * it.
 */
#include "windows/mapper/rewrite/fetch_rules.h"

#include <cstring>

namespace mapper {

namespace {

ParamLength loadLength(const void* at) {
  ParamLength v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// A null slot is skipped, so the conversions need not test whether a length was asked for.
void storeLength(void* at, ParamLength v) {
  if (at) std::memcpy(at, &v, sizeof v);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A field of count digits at text[at], all within the available bytes.
bool field(const char* text, std::size_t available, std::size_t at, std::size_t count, unsigned* value) {
  // Tested before the first read: with 10 bytes available, a two-digit field at 11 fails without
  // touching the text.
  if (at + count > available) return false;
  unsigned v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!isDigit(text[i])) return false;
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
  }
  *value = v;
  return true;
}

// The fraction after the seconds: "." and its digits (at most nine read),
// scaled to nanoseconds; 0 without one.
std::uint32_t fraction(const char* text, std::size_t available, std::size_t at) {
  if (at >= available || text[at] != '.') return 0;
  std::uint32_t v = 0;
  int digits = 0;
  for (std::size_t i = at + 1; i < available && digits < 9 && isDigit(text[i]); ++i, ++digits)
    v = v * 10 + static_cast<std::uint32_t>(text[i] - '0');
  // Fills up to nine digits so that v counts nanoseconds: ".25" leaves v = 25 after two digits,
  // and seven more steps make it 250000000.
  for (; digits < 9; ++digits) v *= 10;
  return v;
}

}  // namespace

bool rebindableFetchType(int cType) {
  return cType == kCDefault || cType == kCBinary || cType == kCTypeDate || cType == kCTypeTime ||
         cType == kCTypeTimestamp;
}

int chooseDateTimeFetch(int cType, const DateTimeColumnInfo& record, bool fz) {
  if (!rebindableFetchType(cType)) return cType;
  switch (record.kind) {
    case kColumnDate:
      // A time structure on a date column is fetched as text, a pair that textToDateTimeStruct
      // then refuses with kMsgRestrictedType.
      return cType == kCTypeTime ? kCChar : cType == kCTypeTimestamp ? kCTypeTimestamp : kCTypeDate;
    case kColumnTime: return kCChar;
    case kColumnDatetime2: return cType == kCTypeDate || cType == kCTypeTime ? cType : kCTypeTimestamp;
    case kColumnDatetimeOffset:
      // With fz even default and binary buffers go through text; without it they stay as bound and
      // only the three structures do.
      if (fz) return kCChar;
      return cType == kCDefault || cType == kCBinary ? cType : kCChar;
    default: return cType;
  }
}

std::uint64_t fetchElementSize(int fetchType, int kind) {
  switch (fetchType) {
    case kCChar:
      // Longest text of the kind plus its terminator: 10 + 1 for a date, 16 + 1 for a time with
      // seven fraction digits, 27 + 1 for both together, and 34 + 1 once an offset such as "
      // +01:00" follows.
      switch (kind) {
        case kColumnDate: return 11;
        case kColumnTime: return 17;
        case kColumnDatetime2: return 28;
        default: return 35;
      }
    case kCTypeDate:
    case kCTypeTime: return 6;
    case kCTypeTimestamp: return 16;
    default: return 35;
  }
}

std::uint64_t structureSize(int cType) {
  switch (cType) {
    case kCTypeDate:
    case kCTypeTime: return 6;
    case kCTypeTimestamp: return 16;
    default: return 35;
  }
}

int effectiveFetchType(int cType, int kind, bool ft) {
  if (cType != kCDefault && cType != kCBinary) return cType;
  if (kind == kColumnDate) return kCTypeDate;
  if (kind == kColumnTime) return ft ? kCTypeTime : kCTypeTimestamp;
  return kCTypeTimestamp;
}

// Reads the fields at fixed positions without looking at the separators, and ignores whatever
// follows the fraction, such as an offset. Nothing is written to out or length before all fields
// have been read, which is what keeps the buffers unchanged on an error.
FetchMessage textToDateTimeStruct(int kind, const char* text, std::size_t available, int cType, void* out,
                                  void* length) {
  if ((cType == kCTypeDate && kind == kColumnTime) || (cType == kCTypeTime && kind == kColumnDate))
    return {kMsgRestrictedType, false};
  TimestampValue v{};
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool read;
  std::size_t fractionAt;
  if (kind == kColumnTime) {
    read = field(text, available, 0, 2, &hour) && field(text, available, 3, 2, &minute) &&
           field(text, available, 6, 2, &second);
    fractionAt = 8;
  } else {
    read = field(text, available, 0, 4, &year) && field(text, available, 5, 2, &month) &&
           field(text, available, 8, 2, &day);
    if (read && kind != kColumnDate)
      read = field(text, available, 11, 2, &hour) && field(text, available, 14, 2, &minute) &&
             field(text, available, 17, 2, &second);
    fractionAt = 19;
  }
  if (!read) return {kMsgInvalidDateTime, false};
  // The part a column lacks is still 0 here, so a time column gives a timestamp with a zero date,
  // and a date column one with a zero time.
  v.year = static_cast<std::int16_t>(year);
  v.month = static_cast<std::uint16_t>(month);
  v.day = static_cast<std::uint16_t>(day);
  v.hour = static_cast<std::uint16_t>(hour);
  v.minute = static_cast<std::uint16_t>(minute);
  v.second = static_cast<std::uint16_t>(second);
  if (kind != kColumnDate) v.fraction = fraction(text, available, fractionAt);
  // Number 0 stands for no message; the warning flag matters only once a number is set below.
  FetchMessage result{0, true};
  if (cType == kCTypeDate) {
    DateValue d{v.year, v.month, v.day};
    std::memcpy(out, &d, sizeof d);
    storeLength(length, sizeof d);
    // Only a loss is reported: "2024-05-06 00:00:00" gives a date without a warning, "2024-05-06
    // 00:00:01" gives one.
    if (kind != kColumnDate && (v.hour || v.minute || v.second || v.fraction)) result.number = kMsgFractionDropped;
  } else if (cType == kCTypeTime) {
    TimeValue t{v.hour, v.minute, v.second};
    std::memcpy(out, &t, sizeof t);
    storeLength(length, sizeof t);
    // The fraction of a time column is dropped without a message.
    if (kind != kColumnTime && v.fraction) result.number = kMsgFractionDropped;
  } else {
    std::memcpy(out, &v, sizeof v);
    storeLength(length, sizeof v);
  }
  return result;
}

int copyFetchedStructure(int cType, const void* structure, std::uint64_t size, void* data, ParamLength octetLength,
                         void* length) {
  storeLength(length, static_cast<ParamLength>(size));
  // Only binary and default buffers are bounded by octetLength; a structure type is copied whole
  // whatever it says. An octetLength of 0 or less copies nothing.
  if ((cType == kCBinary || cType == kCDefault) && octetLength < static_cast<ParamLength>(size)) {
    if (octetLength > 0 && data) std::memcpy(data, structure, static_cast<std::size_t>(octetLength));
    return kMsgValueTooShort;
  }
  if (data) std::memcpy(data, structure, static_cast<std::size_t>(size));
  return 0;
}

// data is the start of the array and is stepped by row here, while length must already point at
// this row's own slot.
void padVarbinaryValue(int cType, void* data, void* length, std::uint64_t columnSize, std::uint64_t row,
                       ParamLength octetLength) {
  if (!data || !length || octetLength < 0) return;
  ParamLength current = loadLength(length);
  if (current < 0) return;  // null, or a length the driver does not know
  auto* element = static_cast<unsigned char*>(data) + row * static_cast<std::uint64_t>(octetLength);
  auto n = static_cast<std::uint64_t>(current);
  auto room = static_cast<std::uint64_t>(octetLength);
  if (cType == kCChar) {
    if (room < 1 || n > room - 1) return;  // cut by the platform driver
    // Two hex digits per byte: columnSize 4 and "AB12" (n = 4) give target 8, so four '0' follow
    // and the length becomes 8. With 7 bytes of room the target drops to 6, keeping one byte for
    // the terminator.
    std::uint64_t target = 2 * columnSize;
    if (n >= target) return;
    if (target > room - 1) target = room - 1;
    if (n >= target) return;
    std::memset(element + n, '0', static_cast<std::size_t>(target - n));
    element[target] = 0;
    storeLength(length, static_cast<ParamLength>(target));
  } else if (cType == kCWChar) {
    if (room < 2 || n > room - 2) return;
    // Counted in bytes, four per column byte. With columnSize 2 and n = 4 the target is 8, so
    // units 2 and 3 become '0' and the terminator goes to unit 4.
    std::uint64_t target = 4 * columnSize;
    if (n >= target) return;
    if (target > room - 2) target = room - 2;
    std::uint64_t from = n / 2, to = target / 2;
    if (from >= to) return;
    const std::uint16_t zero = '0', end = 0;
    for (std::uint64_t i = from; i < to; ++i) std::memcpy(element + 2 * i, &zero, 2);
    std::memcpy(element + 2 * to, &end, 2);
    storeLength(length, static_cast<ParamLength>(to * 2));
  } else if (cType == kCBinary) {
    // Bytes have no terminator, so the whole element may be filled. A value that was longer than
    // the element has n above target and is left alone.
    std::uint64_t target = columnSize < room ? columnSize : room;
    if (n >= target) return;
    std::memset(element + n, 0, static_cast<std::size_t>(target - n));
    storeLength(length, static_cast<ParamLength>(target));
  }
}

}  // namespace mapper
