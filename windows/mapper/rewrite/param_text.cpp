/*
 * Turns date and time parameters into text, brings returned texts back into the application's
 * buffers, and lays out the memory that holds such texts. paramBindingKind picks the treatment,
 * convertParamValue produces a text and its length, and returnParamValue delivers a text as
 * characters or, through parseDateTimeText, as a structure. computeStorageLayout decides how rows
 * and items share memory; its result must be passed unchanged to placeStorageItem, which finds the
 * offsets. Problems come back as message or status numbers, and nothing is kept between calls.
 */
#include "windows/mapper/rewrite/param_text.h"

#include <cstring>
#include <limits>

namespace mapper {

namespace {

// The C types convertParamValue has a meaning for; its default branch would read a number or other
// type as UTF-16 text.
bool rewritableCType(int c) {
  return c == kCChar || c == kCWChar || c == kCBinary || c == kCDefault || c == kCTypeDate || c == kCTypeTime ||
         c == kCTypeTimestamp;
}

// A two-digit field; 100 or more shows as "**".
void putTwo(char* p, unsigned v) {
  if (v >= 100) {
    p[0] = p[1] = '*';
    return;
  }
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// A four-digit year; one that four digits cannot show is "****".
void putYear(char* p, int year) {
  if (year < 0 || year >= 10000) {
    std::memset(p, '*', 4);
    return;
  }
  for (int i = 3; i >= 0; --i, year /= 10) p[i] = static_cast<char>('0' + year % 10);
}

// Writes exactly ten characters and no terminator; the caller ends the text or goes on at out +
// 10.
int putDate(int year, unsigned month, unsigned day, char* out) {
  putYear(out, year);
  out[4] = '-';
  putTwo(out + 5, month);
  out[7] = '-';
  putTwo(out + 8, day);
  return 10;
}

int putTime(unsigned hour, unsigned minute, unsigned second, char* out) {
  putTwo(out, hour);
  out[2] = ':';
  putTwo(out + 3, minute);
  out[5] = ':';
  putTwo(out + 6, second);
  return 8;
}

template <typename C>
bool isBlank(C c) {
  return c == ' ' || c == '\t';
}

// Finds the text inside {d '...'}, {t '...'} or {ts '...'}: 1 with the range from begin up to but
// not including end, or 0 with both left alone. In {ts '2024-05-06 07:08:09'} (26 characters) the
// quotes stand at 4 and 24, so begin is 5 and end 24.
template <typename C>
int unwrap(const C* t, std::size_t n, std::size_t* begin, std::size_t* end) {
  // The length comes first, so that t[n - 1] and the letters at 1 and 2 exist when they are read.
  if (n < 5 || t[0] != '{' || t[n - 1] != '}') return 0;
  std::size_t i = 1;
  if (t[i] == 'd' || t[i] == 'D') {
    ++i;
  } else if (t[i] == 't' || t[i] == 'T') {
    ++i;
    if (t[i] == 's' || t[i] == 'S') ++i;
  } else {
    return 0;
  }
  while (i < n - 1 && isBlank(t[i])) ++i;
  if (i >= n - 1 || t[i] != '\'') return 0;
  std::size_t j = n - 2;
  while (j > i && isBlank(t[j])) --j;
  // Refuses a missing closing quote and also an empty pair of quotes, so an accepted range holds
  // at least one character.
  if (j <= i + 1 || t[j] != '\'') return 0;
  *begin = i + 1;
  *end = j;
  return 1;
}

// Length of a terminated text of at most limit units (no limit when 0).
template <typename C>
std::size_t terminatedLength(const C* t, std::uint64_t limit) {
  // The loop tests limit before it reads t[n], so a full buffer without a terminator is not read
  // past its end.
  std::size_t n = 0;
  while ((limit == 0 || n < limit) && t[n]) ++n;
  return n;
}

// The text of a character value, escape unwrapped, at most 34 characters;
// UTF-16 is narrowed to ASCII with '?' for anything above 0x7F.
template <typename C>
void takeText(const C* t, std::size_t n, ParamText* out) {
  std::size_t begin = 0, end = n;
  if (!unwrap(t, n, &begin, &end)) {
    begin = 0;
    end = n;
  }
  std::size_t count = end - begin;
  if (count > kParamTextMax) count = kParamTextMax;
  for (std::size_t i = 0; i < count; ++i) {
    auto c = static_cast<std::uint32_t>(t[begin + i]);
    // Bytes are copied as they stand. A negative char widened to 32 bits would be a huge number,
    // and the test against 0x80 would turn it into '?'.
    if (sizeof(C) == 1)
      out->text[i] = static_cast<char>(t[begin + i]);
    else
      out->text[i] = c < 0x80 ? static_cast<char>(c) : '?';
  }
  out->text[count] = 0;
  out->length = static_cast<ParamLength>(count);
}

// Copies the bytes out, since a value inside an application's row need not be aligned for T.
template <typename T>
T readValue(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void storeLength(void* indicator, ParamLength v) {
  if (indicator) std::memcpy(indicator, &v, sizeof v);
}

// On the first character that is not a digit *value keeps its old content. Callers ask for two or
// four digits, so v cannot overflow.
bool readDigits(const char* t, std::size_t count, unsigned* value) {
  unsigned v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(t[i] - '0');
  }
  *value = v;
  return true;
}

// Up to seven fraction digits from t[0], scaled to nanoseconds.
std::uint32_t readFraction(const char* t, std::size_t available) {
  std::uint32_t v = 0;
  std::size_t digits = 0;
  // Stops after seven digits, the 100-nanosecond step: "1234567" and "12345678" both give
  // 123456700.
  while (digits < 7 && digits < available && t[digits] >= '0' && t[digits] <= '9')
    v = v * 10 + static_cast<std::uint32_t>(t[digits++] - '0');
  for (; digits < 9; ++digits) v *= 10;
  return v;
}

// "yyyy-mm-dd" at t into v's date; false when t holds none.
bool readDateText(const char* t, TimestampValue* v) {
  unsigned year = 0, month = 0, day = 0;
  // Reads up to t[9] without a length test; the caller must have made sure of ten characters.
  if (t[4] != '-' || t[7] != '-' || !readDigits(t, 4, &year) || !readDigits(t + 5, 2, &month) ||
      !readDigits(t + 8, 2, &day))
    return false;
  v->year = static_cast<std::int16_t>(year);
  v->month = static_cast<std::uint16_t>(month);
  v->day = static_cast<std::uint16_t>(day);
  return true;
}

// "hh:mm:ss" at t (n characters, at least 8) into v's time, with the
// fraction when a "." and at least one more character follow; false when t
// holds none.
bool readTimeText(const char* t, std::size_t n, TimestampValue* v) {
  unsigned hour = 0, minute = 0, second = 0;
  if (t[2] != ':' || t[5] != ':' || !readDigits(t, 2, &hour) || !readDigits(t + 3, 2, &minute) ||
      !readDigits(t + 6, 2, &second))
    return false;
  // A ninth character standing alone is accepted unread; from ten characters on it must be the
  // point. Whatever follows the fraction digits is ignored.
  if (n >= 10) {
    if (t[8] != '.') return false;
    v->fraction = readFraction(t + 9, n - 9);
  }
  v->hour = static_cast<std::uint16_t>(hour);
  v->minute = static_cast<std::uint16_t>(minute);
  v->second = static_cast<std::uint16_t>(second);
  return true;
}
// Nothing larger than half the address space is ever asked for.
constexpr std::uint64_t kStorageLimit = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());

// Divides before multiplying because an unsigned product wraps silently. On overflow *out is
// unchanged, and it may be the variable passed as a or b, which are copies.
bool checkedMul(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return false;
  *out = a * b;
  return true;
}

}  // namespace

// The text test comes first, so a date column falls to the timestamp kind only for a C type that
// cannot be rewritten. A timestamp column of size 27 is sent as text, while one of size 19 stays
// plain.
short paramBindingKind(int cType, int sqlType, std::uint64_t columnSize) {
  bool rewritable = rewritableCType(cType);
  if (rewritable && ((sqlType == kSqlTypeTimestamp && columnSize > 20) ||
                     (cType == kCTypeTimestamp && (sqlType == kSqlVarchar || sqlType == kSqlWVarchar)) ||
                     sqlType == kSqlTypeDate))
    return kKindText;
  if (sqlType == kSqlTypeTime || (sqlType == kSqlTypeDate && !rewritable)) return kKindTimestamp;
  return kKindPlain;
}

int formatDateOnlyText(std::int16_t year, unsigned month, unsigned day, char* out) {
  int n = putDate(year, month, day, out);
  out[n] = 0;
  return n;
}

int formatDateText(const DateValue& v, char* out) {
  putDate(v.year, v.month, v.day, out);
  // Ten bytes are the nine characters and the literal's own terminator.
  std::memcpy(out + 10, " 00:00:00", 10);
  return 19;
}

int formatTimeText(const TimeValue& v, char* out) {
  // The zero date keeps the time at position 11, where a timestamp has it too, so
  // convertParamValue can cut either one at the same place.
  std::memcpy(out, "0000-00-00 ", 11);
  putTime(v.hour, v.minute, v.second, out + 11);
  out[19] = 0;
  return 19;
}

// Writes 19 characters, or up to 27 with a fraction, and a terminator. A fraction of 120000000 is
// 1200000 units; its five trailing zeros are dropped and ".12" remains.
int formatTimestampText(const TimestampValue& v, char* out) {
  putDate(v.year, v.month, v.day, out);
  out[10] = ' ';
  putTime(v.hour, v.minute, v.second, out + 11);
  int n = 19;
  if (v.fraction != 0) {
    out[n++] = '.';
    // From a full second on, the units would need eight digits, so seven stars take their place.
    if (v.fraction >= 1000000000u) {
      std::memset(out + n, '*', 7);
      n += 7;
    } else {
      std::uint32_t units = v.fraction / 100;  // 100-nanosecond units
      char digits[7];
      for (int i = 6; i >= 0; --i, units /= 10) digits[i] = static_cast<char>('0' + units % 10);
      int keep = 7;
      while (keep > 0 && digits[keep - 1] == '0') --keep;
      std::memcpy(out + n, digits, static_cast<std::size_t>(keep));
      n += keep;
      if (keep == 0) --n;  // a fraction below 100 ns shows no point
    }
  }
  out[n] = 0;
  return n;
}

int unwrapDateTimeEscape(const char* text, std::size_t n, std::size_t* begin, std::size_t* end) {
  return unwrap(text, n, begin, end);
}

int unwrapDateTimeEscape(const std::uint16_t* text, std::size_t n, std::size_t* begin, std::size_t* end) {
  return unwrap(text, n, begin, end);
}

// Answers 0 with a text or a special length in out, or else a message number. out is emptied
// first, so an error leaves no text of an earlier value behind.
int convertParamValue(const ParamInput& in, ParamText* out) {
  out->text[0] = 0;
  out->length = 0;
  bool known = in.hasIndicator;
  ParamLength length = in.indicator;
  if (known) {
    // These lengths mean that there is no value to read, so they are passed on before in.value is
    // looked at.
    if (length == kNullData || length == kDefaultParam || length == kIgnore) {
      out->length = length;
      return 0;
    }
    if (length == kNts)
      known = false;  // up to the terminator, or the structure's size
    else if (length < 0)
      return kMsgParamGeneral;
  }
  // Without a value pointer a character type becomes an empty text, any other type a null.
  if (!in.value) {
    out->length = in.cType == kCChar || in.cType == kCWChar ? 0 : kNullData;
    return 0;
  }
  bool structure = true;
  switch (in.cType) {
    case kCBinary:
    case kCDefault: {
      // A binary or default buffer does not name its structure, so the SQL type decides: 16 bytes
      // for a timestamp, 6 otherwise. A known length below that is refused before the structure is
      // read.
      ParamLength need = in.sqlType == kSqlTypeTimestamp ? 16 : 6;
      if (known && length < need) return kMsgValueTooShort;
      if (in.sqlType == kSqlTypeTimestamp)
        out->length = formatTimestampText(readValue<TimestampValue>(in.value), out->text);
      else if (in.sqlType == kSqlTypeTime)
        out->length = formatTimeText(readValue<TimeValue>(in.value), out->text);
      else
        out->length = formatDateText(readValue<DateValue>(in.value), out->text);
      break;
    }
    case kCTypeDate:
      if (in.sqlType == kSqlTypeTime) return kMsgRestrictedType;
      out->length = formatDateText(readValue<DateValue>(in.value), out->text);
      break;
    case kCTypeTime:
      if (in.sqlType == kSqlTypeDate) return kMsgRestrictedType;
      out->length = formatTimeText(readValue<TimeValue>(in.value), out->text);
      break;
    case kCTypeTimestamp: {
      auto v = readValue<TimestampValue>(in.value);
      if (in.sqlType == kSqlTypeDate) {
        // Midnight loses nothing as a date and goes out as ten characters. Any other time of day
        // is an error: 23:59:59 gives kMsgDateTimeOverflow, 24:00:00 gives kMsgInvalidDateTime.
        if (v.hour == 0 && v.minute == 0 && v.second == 0 && v.fraction == 0) {
          out->length = formatDateOnlyText(v.year, v.month, v.day, out->text);
          return 0;
        }
        return v.hour <= 23 && v.minute <= 59 && v.second <= 59 ? kMsgDateTimeOverflow : kMsgInvalidDateTime;
      }
      // Seven digits show steps of 100 nanoseconds: a fraction of 200 passes, one of 150 would
      // lose 50 and is refused.
      if (v.fraction % 100 != 0) return kMsgDateTimeOverflow;
      out->length = formatTimestampText(v, out->text);
      break;
    }
    case kCChar: {
      structure = false;
      const auto* t = static_cast<const char*>(in.value);
      // A given length needs no terminator in the text. Otherwise the scan ends at the terminator
      // or at bufferLength, and a bufferLength of 0 or less sets no limit.
      std::size_t n = known ? static_cast<std::size_t>(length)
                            : terminatedLength(t, in.bufferLength > 0 ? static_cast<std::uint64_t>(in.bufferLength) : 0);
      takeText(t, n, out);
      break;
    }
    default: {  // SQL_C_WCHAR, and anything else read as UTF-16
      structure = false;
      const auto* t = static_cast<const std::uint16_t*>(in.value);
      // Indicator and buffer length count bytes, so both are halved to units; an odd last byte is
      // left out.
      std::size_t n = known ? static_cast<std::size_t>(length / 2)
                            : terminatedLength(t, in.bufferLength > 1 ? static_cast<std::uint64_t>(in.bufferLength / 2) : 0);
      takeText(t, n, out);
      break;
    }
  }
  // A time target takes the time of day alone.
  if (structure && in.target == kSqlTypeTime && out->length >= 19) {
    std::memmove(out->text, out->text + 11, static_cast<std::size_t>(out->length - 11) + 1);
    out->length -= 11;
  }
  return 0;
}

// Fields are gathered in a local and copied to *v only when the whole text was read, so a failure
// leaves *v all zero and not half filled. The length picks the form: 19 or more is a timestamp, 8
// to 18 a time unless ten characters look like a date.
int parseDateTimeText(const char* t, std::size_t n, TimestampValue* v) {
  *v = TimestampValue{};
  TimestampValue read{};
  if (n >= 19) {
    if (t[10] != ' ' || !readDateText(t, &read) || !readTimeText(t + 11, n - 11, &read)) return kFormUnknown;
    *v = read;
    return kFormTimestamp;
  }
  // Ten characters are a date, or else a time with one fraction digit.
  if (n == 10 && t[4] == '-' && t[7] == '-') {
    if (!readDateText(t, &read)) return kFormUnknown;
    *v = read;
    return kFormDate;
  }
  if (n >= 8) {
    if (!readTimeText(t, n, &read)) return kFormUnknown;
    *v = read;
    return kFormTime;
  }
  return kFormUnknown;
}

// The return value is an error's message number or 0; a cut, loss or unreadable text answers 0 and
// sets *warning instead.
int returnParamValue(const char* ownText, ParamLength ownLength, const ParamOutput& out, int* warning) {
  *warning = 0;
  // Handled before the other lengths without text, so the application's indicator is not touched
  // for such a row.
  if (ownLength == kIgnore) return 0;  // the row was not sent
  if (ownLength <= 0) {
    // A null can be reported only through the indicator, so a missing one is an error; an empty
    // text passes without it.
    if (out.indicator)
      storeLength(out.indicator, ownLength);
    else if (ownLength == kNullData)
      return kMsgIndicatorRequired;
    return 0;
  }
  // The platform reports the full length; the own text holds at most 34.
  std::size_t available = ownLength > static_cast<ParamLength>(kParamTextMax) ? kParamTextMax
                                                                              : static_cast<std::size_t>(ownLength);
  // When more was reported than the own text can hold, the value counts as cut even if the
  // application's buffer is large enough.
  bool whole = static_cast<ParamLength>(available) == ownLength;
  if (out.cType == kCChar) {
    storeLength(out.indicator, ownLength);
    auto* value = static_cast<char*>(out.value);
    // Strictly greater, for the terminator: 19 characters need 20 bytes. A buffer of 19 gets 18
    // characters, the terminator and the warning, while the indicator still reads 19.
    if (whole && out.bufferLength > ownLength) {
      if (value) {
        std::memcpy(value, ownText, available);
        value[available] = 0;
      }
      return 0;
    }
    // A negative buffer length gives no room at all.
    *warning = kMsgTextCut;
    if (out.bufferLength > 0 && value) {
      std::size_t n = static_cast<std::size_t>(out.bufferLength - 1);
      if (n > available) n = available;
      std::memcpy(value, ownText, n);
      value[n] = 0;
    }
    return 0;
  }
  if (out.cType == kCWChar) {
    storeLength(out.indicator, 2 * ownLength);
    auto* value = static_cast<unsigned char*>(out.value);
    auto widen = [&](std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        // Goes through unsigned char so that a byte above 0x7F is not sign-extended into another
        // code unit.
        std::uint16_t c = static_cast<unsigned char>(ownText[i]);
        std::memcpy(value + 2 * i, &c, 2);
      }
      std::uint16_t zero = 0;
      std::memcpy(value + 2 * n, &zero, 2);
    };
    // Everything here counts bytes: 19 characters need 40. A 20-byte buffer takes 20 / 2 - 1 = 9
    // characters and the terminator.
    if (whole && out.bufferLength >= 2 * ownLength + 2) {
      if (value) widen(available);
      return 0;
    }
    *warning = kMsgTextCut;
    if (out.bufferLength > 1 && value) {
      std::size_t n = static_cast<std::size_t>(out.bufferLength / 2 - 1);
      if (n > available) n = available;
      widen(n);
    }
    return 0;
  }
  TimestampValue v;
  int form = parseDateTimeText(ownText, available, &v);
  if (form == kFormUnknown) {
    // The structure stays as it was; the row reads as null.
    storeLength(out.indicator, kNullData);
    *warning = kMsgInvalidDateTime;
    return 0;
  }
  // Binary and default buffers take the SQL type's structure, at most
  // buffer length bytes of it: a shorter buffer gets its first bytes, the
  // full size in the indicator and the cut warning.
  int shape = out.cType;
  bool bounded = out.cType == kCBinary || out.cType == kCDefault;
  if (bounded)
    shape = out.sqlType == kSqlTypeTimestamp ? kCTypeTimestamp : out.sqlType == kSqlTypeTime ? kCTypeTime : kCTypeDate;
  auto place = [&](const void* structure, std::size_t size) {
    std::size_t n = size;
    // A negative length is tested before the cast, which would turn it into a huge size that looks
    // like enough room.
    if (bounded && (out.bufferLength < 0 || static_cast<std::size_t>(out.bufferLength) < size)) {
      n = out.bufferLength > 0 ? static_cast<std::size_t>(out.bufferLength) : 0;
      *warning = kMsgTextCut;
    }
    if (out.value && n) std::memcpy(out.value, structure, n);
    storeLength(out.indicator, static_cast<ParamLength>(size));
  };
  if (shape == kCTypeDate) {
    DateValue d{v.year, v.month, v.day};
    // Set before place runs, which overwrites it with kMsgTextCut when the buffer is also too
    // short; only one warning can be returned.
    if (v.hour || v.minute || v.second || v.fraction) *warning = kMsgFractionDropped;
    place(&d, sizeof d);
  } else if (shape == kCTypeTime) {
    TimeValue t{v.hour, v.minute, v.second};
    if (v.fraction) *warning = kMsgFractionDropped;
    place(&t, sizeof t);
  } else {
    place(&v, sizeof v);
  }
  return 0;
}

// Structures have a fixed size whatever bufferLength says. Only the remaining types use it, and a
// negative one counts as 0.
ParamLength paramElementSize(int cType, int sqlType, ParamLength bufferLength) {
  switch (cType) {
    case kCTypeDate:
    case kCTypeTime: return 6;
    case kCTypeTimestamp: return 16;
    case kCBinary:
    case kCDefault: return sqlType == kSqlTypeTimestamp ? 16 : 6;
    default: return bufferLength > 0 ? bufferLength : 0;
  }
}

// A rowSize of 0 means column-wise arrays, where items get separate blocks. Otherwise the storage
// has to follow the given row size: all items share one block when a row has room for them, or
// else each gets its own block, sized by placeStorageItem. A setSize of 0 counts as one row.
int computeStorageLayout(std::uint64_t setSize, std::uint64_t rowSize, std::uint64_t items,
                         std::uint64_t totalElements, std::uint64_t maxElement, StorageLayout* out) {
  *out = StorageLayout{};
  std::uint64_t rows = setSize ? setSize : 1;
  out->setSize = rows;
  out->rowSize = rowSize;
  out->items = items;
  auto fail = [&](int status) {
    out->status = status;
    return status;
  };
  std::uint64_t lengths;
  // Once lengths and elements together stay within kStorageLimit, adding 7 for the rounding cannot
  // wrap.
  if (!checkedMul(kParamLengthBytes, items, &lengths) || totalElements > kStorageLimit ||
      lengths > kStorageLimit - totalElements)
    return fail(kLayoutOverflow);
  out->allInOneRow = (totalElements + lengths + 7) & ~std::uint64_t{7};
  if (rowSize == 0) return 0;
  // Every row holds at least one length and one element.
  if (rowSize < maxElement || rowSize < kParamLengthBytes) return fail(kMsgRowSizeTooSmall);
  // Lengths and elements must each fit a row, but not together. If they do not, the block is
  // doubled, lengths in the first half and elements in the second: for 10 rows of 40 bytes, a
  // 35-byte element and an 8-byte length need 48, so 800 bytes are taken and elements start at
  // 400.
  if (rowSize >= totalElements && rowSize >= lengths) {
    std::uint64_t bytes;
    if (!checkedMul(rows, rowSize, &bytes)) return fail(kLayoutOverflow);
    if (rowSize < out->allInOneRow && !checkedMul(bytes, 2, &bytes)) return fail(kLayoutOverflow);
    if (bytes > kStorageLimit) return fail(kLayoutOverflow);
    out->shared = true;
    out->sharedBytes = bytes;
  }
  return 0;
}

// precedingElements is the element bytes of the items before index and counts only in a shared
// block. ownBytes is computed only for an item with a block of its own, and offsets are relative
// to the block's start.
int placeStorageItem(const StorageLayout& layout, std::uint64_t index, std::uint64_t precedingElements,
                     std::uint64_t elementSize, StoragePlace* out) {
  *out = StoragePlace{};
  std::uint64_t rows = layout.setSize, row = layout.rowSize;
  if (row == 0) {
    out->lengthStep = kParamLengthBytes;
    out->elementStep = elementSize;
    // Column-wise, all lengths come first and the elements follow them closely packed.
    out->elementOffset = kParamLengthBytes * rows;
    if (!checkedMul(rows, kParamLengthBytes + elementSize, &out->ownBytes) || out->ownBytes > kStorageLimit)
      return kLayoutOverflow;
    return 0;
  }
  // One row size applies to all row-wise bindings of an ODBC descriptor, so lengths and elements
  // both advance by it.
  out->lengthStep = out->elementStep = row;
  if (layout.shared) {
    out->lengthOffset = kParamLengthBytes * index;
    out->elementOffset =
        (row < layout.allInOneRow ? rows * row : kParamLengthBytes * layout.items) + precedingElements;
    return 0;
  }
  // The same choice as for the shared block, made for one item: if its length and element do not
  // fit a row together, the elements move to a second run of rows.
  bool doubled = row < ((kParamLengthBytes + elementSize + 7) & ~std::uint64_t{7});
  if (!checkedMul(rows, row, &out->ownBytes) || (doubled && !checkedMul(out->ownBytes, 2, &out->ownBytes)) ||
      out->ownBytes > kStorageLimit)
    return kLayoutOverflow;
  out->elementOffset = doubled ? rows * row : kParamLengthBytes;
  return 0;
}

int computeParamLayout(std::uint64_t setSize, std::uint64_t rowSize, std::uint64_t textParams, ParamLayout* out) {
  *out = ParamLayout{};
  std::uint64_t texts;
  int status = checkedMul(kParamTextBytes, textParams, &texts)
                   ? computeStorageLayout(setSize, rowSize, textParams, texts, kParamTextBytes, &out->storage)
                   : kLayoutOverflow;
  // computeStorageLayout has not run when the multiplication overflowed, so the set size may have
  // to be worked out here.
  out->setSize = out->storage.setSize ? out->storage.setSize : (setSize ? setSize : 1);
  out->rowSize = rowSize;
  out->textParams = textParams;
  StoragePlace place{};
  // All texts have the same size, so placing item 0 gives the ownBytes of each one and brings an
  // overflow to light before placeParam is used.
  if (status == 0 && !out->storage.shared) status = placeStorageItem(out->storage, 0, 0, kParamTextBytes, &place);
  if (status != 0) {
    out->status = status;
    return status;
  }
  out->shared = out->storage.shared;
  out->sharedBytes = out->storage.sharedBytes;
  out->ownBytes = place.ownBytes;
  out->lengthStep = rowSize ? rowSize : kParamLengthBytes;
  out->textStep = rowSize ? rowSize : kParamTextBytes;
  return 0;
}

void placeParam(const ParamLayout& layout, std::uint64_t index, std::uint64_t* lengthOffset,
                std::uint64_t* textOffset) {
  StoragePlace place;
  // The status is not looked at: the layout must be one for which computeParamLayout answered 0,
  // so this placement cannot fail.
  placeStorageItem(layout.storage, index, kParamTextBytes * index, kParamTextBytes, &place);
  *lengthOffset = place.lengthOffset;
  *textOffset = place.elementOffset;
}

}  // namespace mapper
