/*
 * Converts numbers, dates and times to text and compares strings without regard to case, on
 * caller-owned buffers and without shared state. The grouped number and currency functions share
 * one path: validate the text, take off the sign, round and group the digits as a string, then put
 * the prefix back and copy out only if everything fits. Working on digit characters avoids binary
 * floating point and sets no limit on the number of digits. The comparisons settle null arguments
 * first and then go unit by unit to the first difference or the terminator.
 */
#include "driver/core/text_format.h"

#include <unicode/uchar.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int FormatExponent(char* digits, int n, int* exponent, int* negative, double value) {
  if (digits == nullptr || n <= 0 || exponent == nullptr || negative == nullptr) return EINVAL;
  if (!std::isfinite(value)) return EINVAL;
  size_t workSize = static_cast<size_t>(n) + 10;
  // Room for sign, point, "E", the exponent's sign and up to 3 digits.
  workSize += 8;
  char* work = static_cast<char*>(malloc(workSize));
  if (work == nullptr) return ENOMEM;
  // '+' forces a sign and '#' forces the point even when n is 1, so the offsets below hold for
  // every finite value. 123.45 with n = 3 prints "+1.23E+02": digits "123" and exponent 2 + 1 = 3,
  // meaning 0.123 times 10 to the 3rd.
  snprintf(work, workSize, "%+#.*E", n - 1, value);
  *negative = work[0] == '-' ? 1 : 0;
  // work: sign, first digit, '.', n - 1 digits, 'E', exponent.
  digits[0] = work[1];
  memcpy(digits + 1, work + 3, static_cast<size_t>(n - 1));
  digits[n] = '\0';
  *exponent = atoi(work + 3 + (n - 1) + 1) + 1;
  free(work);
  return 0;
}

// Zero counts as positive here: a = -5 with b = 0 gives 5.
int64_t AlignSign(int64_t a, int64_t b) { return ((a < 0) == (b < 0)) ? a : -a; }

void IntToWide(int64_t value, SQLWCHAR* output, int base) {
  if (output == nullptr) return;
  if (base < 2 || base > 36) base = 10;
  char tmp[72];
  int len = 0;
  // Negating in unsigned arithmetic keeps the smallest int64_t defined, whose magnitude does not
  // fit the signed type.
  uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // Digits come out lowest first and are reversed below. The body runs at least once, so 0 gives
  // "0"; base 2 needs at most 64 of the 72 places.
  do {
    int d = static_cast<int>(mag % static_cast<uint64_t>(base));
    tmp[len++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    mag /= static_cast<uint64_t>(base);
  } while (mag != 0);
  int pos = 0;
  if (value < 0) output[pos++] = '-';
  while (len > 0 && pos < 99) output[pos++] = static_cast<SQLWCHAR>(tmp[--len]);
  output[pos] = 0;
}

int32_t WideToInt(const SQLWCHAR* text) {
  if (text == nullptr) return 0;
  const SQLWCHAR* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool neg = false;
  if (*p == '-' || *p == '+') neg = *p++ == '-';
  int64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p++ - '0');
    if (v > 0x80000000LL) v = 0x80000000LL;  // saturate instead of overflowing
  }
  // The cap of 2^31 negates to exactly INT32_MIN, while a positive value at the cap is one too
  // large and is lowered to INT32_MAX next. Parsing has stopped at the first non-digit, so "12ab"
  // gives 12.
  if (neg) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  return static_cast<int32_t>(v);
}

char* FormatLong(long value, char* buffer, int base) {
  if (base == 10) {
    snprintf(buffer, 24, "%ld", value);
  } else if (base == 16) {
    // A negative value shows its two's complement bits, not a minus sign.
    snprintf(buffer, 24, "0x%lx", static_cast<unsigned long>(value));
  } else {
    return nullptr;
  }
  return buffer;
}

char* FormatULong(unsigned long value, char* buffer, int base) {
  if (base == 10) {
    snprintf(buffer, 24, "%lu", value);
  } else if (base == 16) {
    snprintf(buffer, 24, "0x%lx", value);
  } else {
    return nullptr;
  }
  return buffer;
}

namespace {

// Called only when at least one pointer is null, so a non-null a means that b is the null one.
int NullOrder(const void* a, const void* b) {
  if (a == nullptr) return b == nullptr ? 0 : -1;
  return 1;
}

UChar32 Lower(SQLWCHAR c) { return u_tolower(c); }
UChar32 Upper(SQLWCHAR c) { return u_toupper(c); }

int Sign(int64_t d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

}  // namespace

int CompareNoCase(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return NullOrder(a, b);
  for (;; ++a, ++b) {
    // tolower is undefined for negative values other than EOF, so bytes above 127 must pass
    // through unsigned char.
    int ca = tolower(static_cast<unsigned char>(*a));
    int cb = tolower(static_cast<unsigned char>(*b));
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
}

int CompareWideNoCase(const SQLWCHAR* a, const SQLWCHAR* b) {
  if (a == nullptr || b == nullptr) return NullOrder(a, b);
  for (;; ++a, ++b) {
    UChar32 ca = Lower(*a), cb = Lower(*b);
    if (ca != cb) return Sign(static_cast<int64_t>(ca) - cb);
    if (*a == 0) return 0;
  }
}

// The null check comes before n is looked at: a null argument decides the result even when n is 0,
// while two real texts then compare equal.
int CompareWideNoCaseN(const SQLWCHAR* a, const SQLWCHAR* b, int64_t n) {
  if (a == nullptr || b == nullptr) return NullOrder(a, b);
  for (int64_t i = 0; i < n; ++i) {
    if (a[i] != b[i] && Upper(a[i]) != Upper(b[i]))
      return Sign(static_cast<int64_t>(Lower(a[i])) - Lower(b[i]));
    if (a[i] == 0) return 0;
  }
  return 0;
}

// One index walks all three strings, so upper and lower must have the same length. A text that
// ends before the keyword gives -1, because its 0 unit is below any keyword unit; a text that runs
// on past it gives 1.
int CompareWideKeyword(const SQLWCHAR* text, const SQLWCHAR* upper, const SQLWCHAR* lower) {
  if (text == nullptr) return (upper != nullptr && lower != nullptr) ? -1 : 0;
  if (upper == nullptr || lower == nullptr) return 1;
  for (size_t i = 0;; ++i) {
    SQLWCHAR t = text[i];
    if (t != upper[i] && t != lower[i]) {
      if (t < upper[i]) return -1;
      if (t > lower[i]) return 1;
      return Sign(static_cast<int64_t>(Lower(t)) - upper[i]);
    }
    if (t == 0) return 0;
  }
}

int CompareWideKeywordN(const SQLWCHAR* text, const SQLWCHAR* upper, const SQLWCHAR* lower,
                        int64_t n) {
  if (text == nullptr) return (upper != nullptr && lower != nullptr) ? -1 : 0;
  if (upper == nullptr || lower == nullptr) return 1;
  for (int64_t i = 0; i < n; ++i) {
    SQLWCHAR t = text[i];
    if (t != upper[i] && t != lower[i]) return Sign(static_cast<int64_t>(Lower(t)) - upper[i]);
    if (t == 0) return 0;
  }
  return 0;
}

char* ReverseString(char* text) {
  if (text == nullptr) return text;
  size_t n = strlen(text);
  // Stops at the middle, so an odd-length string keeps its centre byte. Bytes are swapped, not
  // characters, so multibyte sequences do not survive.
  for (size_t i = 0; i < n / 2; ++i) std::swap(text[i], text[n - 1 - i]);
  return text;
}

int FormatWide(SQLWCHAR* output, const SQLWCHAR* format, ...) {
  if (output == nullptr) return 0;
  int pos = 0;
  // Terminated before the format is checked, so a null format leaves an empty string.
  output[0] = 0;
  if (format == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const SQLWCHAR* p = format;
  while (*p != 0) {
    if (*p != '%') {
      output[pos++] = *p++;
      continue;
    }
    if (p[1] == '%') {
      output[pos++] = '%';
      p += 2;
    } else if (p[1] == 's') {
      // The argument is taken even when it is null, which keeps later conversions in step; a null
      // string adds nothing.
      const SQLWCHAR* s = va_arg(args, const SQLWCHAR*);
      while (s != nullptr && *s != 0) output[pos++] = *s++;
      p += 2;
    } else {
      // An integer conversion: only digits, '.' and 'l' between '%' and
      // the conversion letter.
      const SQLWCHAR* q = p + 1;
      bool isLong = false;
      while ((*q >= '0' && *q <= '9') || *q == '.' || *q == 'l') isLong |= *q++ == 'l';
      bool numeric = *q == 'd' || *q == 'i' || *q == 'u' || *q == 'x' || *q == 'X';
      // The limit of 20 means at most 21 characters are copied to spec, leaving room for its
      // terminator.
      if (!numeric || q - p > 20) {
        output[pos++] = *p++;  // not a conversion we take arguments for
        continue;
      }
      char spec[32];
      size_t k = 0;
      for (const SQLWCHAR* c = p; c <= q; ++c) spec[k++] = static_cast<char>(*c);
      spec[k] = '\0';
      char text[128];
      bool isSigned = *q == 'd' || *q == 'i';
      if (isLong) {
        long v = va_arg(args, long);
        // Both arms of the conditional become unsigned long, with the bits unchanged; the
        // conversion letter in spec decides whether they print as signed. The int branch works the
        // same way.
        snprintf(text, sizeof text, spec, isSigned ? v : static_cast<unsigned long>(v));
      } else {
        int v = va_arg(args, int);
        snprintf(text, sizeof text, spec, isSigned ? v : static_cast<unsigned>(v));
      }
      for (const char* c = text; *c != '\0'; ++c) output[pos++] = static_cast<SQLWCHAR>(*c);
      p = q + 1;
    }
  }
  va_end(args);
  output[pos] = 0;
  return pos;
}

namespace {

// Fixed two-decimal text of a validated numeric text (no sign).
bool GroupedText(const char* text, std::string& out) {
  std::string intPart, frac;
  const char* dot = strchr(text, '.');
  if (dot != nullptr) {
    intPart.assign(text, dot);
    frac = dot + 1;
  } else {
    intPart = text;
  }
  // Only the third decimal decides: "1.235" rounds up to 1.24, "1.2349" stays 1.23.
  bool roundUp = frac.size() > 2 && frac[2] > '4';
  // Pads a short fraction with zeros, so "5" becomes "50" and an absent one "00".
  frac.resize(2, '0');
  frac.resize(2);
  // Joined without the point so that a carry can run from the decimals into the integer part:
  // "9.995" gives "999", then "000" with a leading 1 added, and ends as 10.00.
  std::string digits = intPart + frac;
  if (roundUp) {
    int i = static_cast<int>(digits.size()) - 1;
    for (; i >= 0; --i) {
      if (digits[i] == '9') {
        digits[i] = '0';
      } else {
        ++digits[i];
        break;
      }
    }
    if (i < 0) digits.insert(digits.begin(), '1');
  }
  intPart = digits.substr(0, digits.size() - 2);
  frac = digits.substr(digits.size() - 2);
  // Text such as ".5" has no integer digits and would otherwise start with the point.
  if (intPart.empty()) intPart.push_back('0');
  out.clear();
  // The leading group takes the 1 to 3 digits left over from full groups: "1234567" splits into 1,
  // 234 and 567.
  size_t first = intPart.size() % 3 == 0 ? 3 : intPart.size() % 3;
  out += intPart.substr(0, first);
  // Appended piece by piece: g++ 12 at -O3 warns wrongly about "a" + b.
  for (size_t i = first; i < intPart.size(); i += 3) out.append(",").append(intPart, i, 3);
  out.append(".").append(frac);
  return true;
}

// -3 unless the text is digits with at most one '.', and '-' only first.
bool ValidNumeric(const char* text) {
  size_t n = strlen(text);
  bool seenDot = false;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') continue;
    if (c == '-' && i == 0) continue;
    if (c == '.' && !seenDot) {
      seenDot = true;
      continue;
    }
    return false;
  }
  return true;
}

// Counts the terminator in both the size check and the result, and writes nothing when the text
// does not fit.
int Emit(const std::string& s, char* output, int outputSize) {
  if (output == nullptr || outputSize < 0 || s.size() + 1 > static_cast<size_t>(outputSize))
    return -1;
  memcpy(output, s.c_str(), s.size() + 1);
  return static_cast<int>(s.size()) + 1;
}

}  // namespace

int FormatGroupedNumber(const char* numeric, char* output, int outputSize) {
  if (numeric == nullptr || !ValidNumeric(numeric)) return -3;
  bool negative = numeric[0] == '-';
  std::string body;
  // The sign is left out so that it is not grouped as a digit. Rounding therefore works on the
  // magnitude: "-2.345" becomes -2.35.
  GroupedText(numeric + (negative ? 1 : 0), body);
  return Emit((negative ? "-" : "") + body, output, outputSize);
}

int FormatCurrency(const char* numeric, char* output, int outputSize) {
  if (numeric == nullptr || !ValidNumeric(numeric)) return -3;
  bool negative = numeric[0] == '-';
  std::string prefix = negative ? "-$" : "$";
  if (outputSize < static_cast<int>(prefix.size()) + 1) return -1;
  std::string body;
  GroupedText(numeric + (negative ? 1 : 0), body);
  return Emit(prefix + body, output, outputSize);
}

int FormatTimeText(const TimeRecord* time, char* output, int outputSize) {
  if (time == nullptr || output == nullptr) return 0;
  // Maps 13 to 1 and 23 to 11, keeps 12, and leaves hour 0 as 0.
  unsigned hour12 = time->hour == 0 ? 0 : ((time->hour - 1u) % 12u) + 1u;
  // "h:mm:ss.fff AM" is 14 characters plus the terminator; a two-digit hour adds one.
  int need = hour12 >= 10 ? 16 : 15;
  if (outputSize < need) return 0;
  int n = snprintf(output, static_cast<size_t>(outputSize), "%u:%2hu:%2hu.%3hu %s", hour12,
                   time->minute, time->second, time->milliseconds,
                   time->hour < 12 ? "AM" : "PM");
  // Fields beyond their calendar range, such as a three-digit minute, can outgrow the size
  // computed above; the cut text is then discarded.
  if (n < 0 || n >= outputSize) {
    output[0] = '\0';
    return 0;
  }
  return n + 1;
}

int FormatDateText(const TimeRecord* date, char* output, int outputSize) {
  if (date == nullptr || output == nullptr) return 0;
  // "m/d/yy" with its terminator takes 7 bytes, and a two-digit month or day adds one each:
  // 12/31/99 needs 9.
  int need = (date->month > 9 ? 1 : 0) + (date->day > 9 ? 8 : 7);
  if (outputSize < need) return 0;
  // The year's last two digits are padded with a blank, so 4 March 2005 prints as "3/4/ 5".
  int n = snprintf(output, static_cast<size_t>(outputSize), "%hu/%hu/%2hu", date->month, date->day,
                   static_cast<unsigned short>(date->year % 100));
  if (n < 0 || n >= outputSize) {
    output[0] = '\0';
    return 0;
  }
  return n + 1;
}

// errno belongs to the calling thread and later library calls may change it, so read it right
// after the failure.
int LastError() { return errno; }
