/*
 * Turns character, binary and numeric source values into interval records, and reads interval
 * literals by walking a byte template that is chosen by the literal's qualifier. A conversion
 * first reduces its source to one unsigned total, in months or in seconds, plus a sign and a
 * nanosecond fraction. That total is then split into the fields the target kind has, so a literal
 * of one kind can fill a target of another kind of the same class. Binary sources skip all this
 * and are copied as a finished record. A fraction cut is a warning carried to the end; other
 * messages stop the conversion before the target is written.
 */
#include "driver/convert/convert_interval.h"

#include <cstring>
#include <string>

#include "driver/convert/conversion_codepage.h"
#include "driver/convert/conversion_strings.h"
#include "driver/convert/conversion_tokens.h"
#include "driver/convert/convert_numeric.h"

namespace {

// The callers pass 0 to 9, so the result stays at or below 10^9. Precisions taken from outside are
// range-checked before they get here.
uint64_t Pow10(int n) {
  uint64_t v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

// The token reader of the template interpreter: a token starting with a
// quote counts as the single quote character.
struct TokenCursor {
  const char16_t* text;
  int32_t length;
  int32_t pos = 0;
  int kind = kConvTokenNone;
  int32_t start = 0;  // absolute
  int32_t size = 0;

  void Next() {
    int32_t s = 0, n = 0;
    // The tokenizer sees just the rest of the text and its offset s is relative to pos, hence the
    // addition below.
    kind = ConvNextToken(text + pos, length - pos, &s, &n);
    start = pos + s;
    size = n;
    if (kind != kConvTokenNone && text[start] == '\'') {
      kind = kConvTokenOther;
      // One unit is consumed, so the following Take continues inside the quoted value and its
      // digits and separators come out as separate tokens.
      size = 1;
    }
  }
  void Take() {
    pos = start + size;
    Next();
  }
  bool IsChar(char16_t c) const { return kind != kConvTokenNone && size >= 1 && text[start] == c; }
};

// Index in IntervalParse.fields where the first number of a literal goes. Later numbers take the
// following slots, so HOUR TO SECOND fills 1, 2 and 3.
int FirstFieldIndex(int kind) {
  switch (kind) {
    case 13: case 19: return 0;  // year
    case 14: return 1;           // month
    case 15: case 20: case 21: case 22: return 0;  // day
    case 16: case 23: case 24: return 1;  // hour
    case 17: case 25: return 2;  // minute
    default: return 3;           // second
  }
}

bool HasSeconds(int kind) { return kind == 18 || kind == 22 || kind == 24 || kind == 25; }

// The single field of kinds 13 to 18 as stored in the interval record.
int RecordFieldOfSingleKind(int code) {
  switch (code) {
    case 13: case 15: return 0;
    case 14: case 16: return 1;
    case 17: return 2;
    default: return 3;
  }
}

}  // namespace

uint16_t ParseIntervalText(ConversionContext* ctx, int16_t* kindOut, const char16_t* text, int32_t length,
                           IntervalParse* parse) {
  (void)ctx;
  TokenCursor cur{text, length};
  cur.Next();
  if (cur.kind != kConvTokenWord || !ConvWordEquals(text + cur.start, cur.size, "INTERVAL")) return kMsgConvBadValue;
  cur.Take();
  // The qualifier decides the kind.
  int kind = 0;
  {
    // The scan runs on a copy because the qualifier stands after the value: the template has to be
    // known before cur can read the value.
    TokenCursor scan = cur;
    while (scan.kind != kConvTokenNone) {
      if (scan.kind == kConvTokenWord) {
        const char16_t* w = text + scan.start;
        int32_t n = scan.size;
        if (ConvWordEquals(w, n, "DAY")) {
          kind = 15;
        } else if (ConvWordEquals(w, n, "YEAR")) {
          kind = 13;
        } else if (ConvWordEquals(w, n, "HOUR")) {
          kind = kind ? 20 : 16;
        } else if (ConvWordEquals(w, n, "MONTH")) {
          kind = kind ? 19 : 14;
        } else if (ConvWordEquals(w, n, "MINUTE")) {
          // Codes combine from left to right. DAY sets 15, then MINUTE makes it 21 and SECOND
          // makes it 22; with no field word before it, MINUTE alone is 17.
          kind = kind == 15 ? 21 : kind ? 23 : 17;
        } else if (ConvWordEquals(w, n, "SECOND")) {
          kind = kind == 15 ? 22 : kind == 16 ? 24 : kind ? 25 : 18;
        }
      }
      scan.Take();
    }
  }
  if (kind == 0) return kMsgConvBadValue;
  const uint8_t* el = IntervalValueTemplate(kind);
  if (!el) return kMsgConvBadValue;
  int field = FirstFieldIndex(kind);
  int firstField = field;
  bool inPrecision = false, fractionNext = false, secondsPrecisionNext = false, afterTo = false;
  while (*el != 0) {
    switch (*el) {
      // Optional character. On a match the template goes on with the elements behind it; otherwise
      // el[2], counted from its own byte, jumps over the elements that depend on the character. A
      // count of 1 therefore skips nothing but this element.
      case 12: {
        char16_t c = el[1];
        if (cur.IsChar(c) && (c != '\'' || cur.size == 1)) {
          if (c == '-') parse->sign = 1;
          if (c == '(') inPrecision = true;
          if (c == '.') fractionNext = true;
          if (c == ',') secondsPrecisionNext = true;
          cur.Take();
          el += 3;
        } else {
          el += el[2] + 2;
        }
        break;
      }
      // Mandatory character. A closing parenthesis also ends precision mode, so that later numbers
      // are values again.
      case 3:
        if (cur.kind != kConvTokenOther || text[cur.start] != el[1]) return kMsgConvBadValue;
        if (el[1] == ')') inPrecision = false;
        cur.Take();
        el += 2;
        break;
      case 2: {
        if (cur.kind != kConvTokenNumber) return kMsgConvBadValue;
        int digits = cur.size;
        uint8_t n = el[1];
        // With the high bit set the byte is an upper limit: 0xFE allows up to 256 - 254 = 2
        // digits. Otherwise a non-zero byte demands exactly that many digits and zero sets no
        // limit here.
        if (n & 0x80) {
          if (digits > 256 - n) return kMsgConvBadValue;
        } else if (n > 0 && digits != n) {
          return kMsgConvBadValue;
        }
        // Ten digits cover the largest 32-bit value and keep the sum below far from overflowing 64
        // bits.
        if (digits > 10) return kMsgConvBadValue;
        uint64_t v = 0;
        for (int k = 0; k < digits; ++k) v = v * 10 + static_cast<uint64_t>(text[cur.start + k] - '0');
        // In SECOND(4,2) the comma sends 2 to the seconds precision. In DAY(3) TO SECOND(2) the
        // word "to" does it, while 3 came earlier and is the leading precision.
        if (inPrecision) {
          if (v > 0x7FFF) return kMsgConvBadValue;
          // After "," or after the word "to" a precision is the seconds precision.
          bool seconds = secondsPrecisionNext || afterTo;
          (seconds ? parse->secondsPrecision : parse->leadingPrecision) = static_cast<int16_t>(v);
          secondsPrecisionNext = false;
        } else if (fractionNext) {
          // The digits are scaled to nanoseconds: ".5" has one digit and becomes 5 * 10^8 =
          // 500000000.
          if (digits > 9) return kMsgConvBadValue;
          parse->fields[4] = static_cast<uint32_t>(v * Pow10(9 - digits));
          fractionNext = false;
        } else {
          // Ten digits can still exceed 32 bits. The limit on field keeps slot 4 for the fraction.
          if (v > 0xFFFFFFFFu || field > 3) return kMsgConvBadValue;
          parse->fields[field++] = static_cast<uint32_t>(v);
        }
        cur.Take();
        el += 2;
        break;
      }
      case 1: {
        int n = el[1];
        std::string word(reinterpret_cast<const char*>(el + 2), static_cast<size_t>(n));
        if (cur.kind != kConvTokenWord || !ConvWordEquals(text + cur.start, cur.size, word.c_str()))
          return kMsgConvBadValue;
        if (ConvWordEquals(text + cur.start, cur.size, "to")) afterTo = true;
        cur.Take();
        el += 2 + n;
        break;
      }
      default:
        return kMsgConvBadValue;
    }
  }
  // Text left over after the template has ended makes the literal invalid.
  if (cur.kind != kConvTokenNone) return kMsgConvBadValue;
  int lead = parse->leadingPrecision;
  // The leading precision follows the value in the text, so it can be checked only now. With
  // precision 2 the first field must be below 100; that is its only upper limit, so 99 hours are
  // accepted.
  if (lead < 0 || lead > 9 || parse->fields[firstField] >= Pow10(lead)) return kMsgConvBadValue;
  const uint32_t* f = parse->fields;
  // Fields behind the leading one must stay below a full unit of the field before them.
  if (kind == 19 && f[1] > 11) return kMsgConvBadValue;
  if ((kind == 20 || kind == 21 || kind == 22) && f[1] > 23) return kMsgConvBadValue;
  if ((kind == 21 || kind == 22 || kind == 23 || kind == 24) && f[2] > 59) return kMsgConvBadValue;
  if ((kind == 22 || kind == 24 || kind == 25) && f[3] > 59) return kMsgConvBadValue;
  uint16_t msg = 0;
  if (HasSeconds(kind)) {
    int sp = parse->secondsPrecision;
    if (sp < 0 || sp > 9) return kMsgConvBadValue;
    // With a seconds precision of 6 the unit is 10^3: a fraction of 123456789 is cut to 123456000
    // and reported, while 123456000 passes without a message.
    uint32_t unit = static_cast<uint32_t>(Pow10(9 - sp));
    if (parse->fields[4] % unit != 0) {
      parse->fields[4] -= parse->fields[4] % unit;
      msg = kMsgConvFractionCut;
    }
  }
  *kindOut = static_cast<int16_t>(kind);
  return msg;
}

uint16_t ConvertToIntervalTarget(ConversionContext* ctx, const uint8_t* source, int16_t sourceType,
                                 int32_t sourceLength, void* target, int16_t targetType, int32_t targetLength,
                                 int32_t* outLength, int16_t scaleOverride) {
  bool negative = false;
  uint64_t total = 0;  // months or seconds
  uint32_t fraction = 0;
  // Preset to the target's own class so that plain numbers pass the class check below; just a
  // literal replaces it with the class of its qualifier.
  bool sourceYearMonth = IsYearMonthInterval(targetType);
  uint16_t carried = 0;
  if (sourceType == kConvChar || sourceType == kConvWChar) {
    std::u16string wide;
    if (sourceType == kConvChar) {
      int32_t n = sourceLength > 0 ? sourceLength : 0;
      while (n > 0 && source[n - 1] == ' ') --n;
      // Room for the longest interval literal this driver writes.
      char16_t buffer[256];
      int32_t units = ConvWiden(ctx, reinterpret_cast<const char*>(source), n, buffer, 256);
      if (units == 0) return CodePageFailureMessage(ctx);
      wide.assign(buffer, static_cast<size_t>(units));
    } else {
      // A trailing odd byte is ignored. The copy into a string also gives the units proper
      // alignment.
      int32_t units = sourceLength / 2;
      wide.assign(static_cast<size_t>(units > 0 ? units : 0), u'\0');
      if (units > 0) std::memcpy(wide.data(), source, static_cast<size_t>(units) * 2);
    }
    // The defaults of the struct apply when the literal names no precision: 2 leading digits and 6
    // fraction digits.
    IntervalParse parse;
    int16_t kind = 0;
    uint16_t msg = ParseIntervalText(ctx, &kind, wide.data(), static_cast<int32_t>(wide.size()), &parse);
    if (msg != 0 && msg != kMsgConvFractionCut) return msg;
    carried = msg;
    sourceYearMonth = IsYearMonthInterval(kind);
    const uint32_t* f = parse.fields;
    if (sourceYearMonth) {
      // Fields the literal does not have are zero, so one formula serves all kinds of the class.
      // For example '1 02:03:04' becomes 86400 + 7200 + 180 + 4 = 93784 seconds.
      total = static_cast<uint64_t>(f[0]) * 12 + f[1];
    } else {
      total = static_cast<uint64_t>(f[0]) * 86400 + static_cast<uint64_t>(f[1]) * 3600 +
              static_cast<uint64_t>(f[2]) * 60 + f[3];
      fraction = f[4];
    }
    negative = parse.sign == 1;
  } else if (sourceType == kConvBinary) {
    *outLength = 26;
    if (targetLength < 26 || sourceLength < 26) return kMsgConvOutOfRange;
    if (target) std::memcpy(target, source, 26);
    return 0;
  } else {
    int64_t value = 0;
    if (sourceType == kConvNumeric) {
      int32_t n = 0;
      uint16_t msg = ConvertToIntegerTarget(ctx, source, sourceType, sourceLength, &value, kConvSBigInt, 8, &n,
                                            scaleOverride);
      // A dropped fraction is just a warning here and is handed back after a successful store.
      if (msg != 0 && msg != kMsgConvFractionCut) return msg;
      carried = msg;
    } else if (IsIntegerCode(sourceType) && sourceType != kConvUBigInt) {
      int32_t n = 0;
      uint16_t msg = ConvertToIntegerTarget(ctx, source, sourceType, sourceLength, &value, kConvSBigInt, 8, &n,
                                            kNoScaleOverride);
      if (msg) return msg;
    } else if (sourceType == kConvUBigInt) {
      uint64_t u;
      std::memcpy(&u, source, 8);
      // Tested here so that the value fits the signed variable the other numeric sources share.
      if (u > static_cast<uint64_t>(INT64_MAX)) return kMsgConvIntervalMismatch;
      value = static_cast<int64_t>(u);
    } else if (sourceType == kConvMoney) {
      int64_t count = ReadMoneyCount(source, sourceLength);
      // Money counts ten-thousandths, so 25000 is 2.5 and gives 2 with a fraction warning.
      value = count / 10000;
      if (count % 10000 != 0) carried = kMsgConvFractionCut;
    } else {
      return kMsgConvNotSupported;
    }
    // A bare number can fill only a single-field interval; it does not say how to spread over
    // several fields.
    if (targetType < kConvIntervalYear || targetType > kConvIntervalSecond) return kMsgConvNotSupported;
    negative = value < 0;
    // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude has no signed
    // 64-bit form.
    uint64_t mag = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    // Months and seconds are the base units and need no factor. A 5 for an hour target becomes
    // 18000 seconds and is divided back to 5 below.
    uint64_t unit = targetType == kConvIntervalYear ? 12 : targetType == kConvIntervalDay ? 86400
                    : targetType == kConvIntervalHour ? 3600 : targetType == kConvIntervalMinute ? 60 : 1;
    if (mag > UINT64_MAX / unit) return kMsgConvIntervalMismatch;
    total = mag * unit;
  }

  ConvInterval out;
  std::memset(&out, 0, sizeof out);
  out.kind = targetType - 12;
  out.sign = negative ? 1 : 0;
  uint64_t fields[5] = {0, 0, 0, 0, 0};
  bool targetYearMonth = IsYearMonthInterval(targetType);
  // Months have no fixed length in seconds, so the two classes cannot be converted into each
  // other.
  if (targetYearMonth != sourceYearMonth) return kMsgConvIntervalMismatch;
  // The leading field takes the whole quotient and the later ones take remainders: 93784 seconds
  // are 26 hours for an hour target, but 1 day and 2 hours for day to hour.
  uint64_t s = total;
  switch (targetType) {
    case kConvIntervalYear: fields[0] = s / 12; break;
    case kConvIntervalMonth: fields[1] = s; break;
    case kConvIntervalYearToMonth: fields[0] = s / 12; fields[1] = s % 12; break;
    case kConvIntervalDay: fields[0] = s / 86400; break;
    case kConvIntervalHour: fields[1] = s / 3600; break;
    case kConvIntervalMinute: fields[2] = s / 60; break;
    case kConvIntervalSecond: fields[3] = s; fields[4] = fraction; break;
    case kConvIntervalDayToHour: fields[0] = s / 86400; fields[1] = (s / 3600) % 24; break;
    case kConvIntervalDayToMinute:
      fields[0] = s / 86400; fields[1] = (s / 3600) % 24; fields[2] = (s / 60) % 60;
      break;
    case kConvIntervalDayToSecond:
      fields[0] = s / 86400; fields[1] = (s / 3600) % 24; fields[2] = (s / 60) % 60; fields[3] = s % 60;
      fields[4] = fraction;
      break;
    case kConvIntervalHourToMinute: fields[1] = s / 3600; fields[2] = (s / 60) % 60; break;
    case kConvIntervalHourToSecond:
      fields[1] = s / 3600; fields[2] = (s / 60) % 60; fields[3] = s % 60; fields[4] = fraction;
      break;
    case kConvIntervalMinuteToSecond: fields[2] = s / 60; fields[3] = s % 60; fields[4] = fraction; break;
    default: return kMsgConvNotSupported;
  }
  int16_t lead = 2;
  // The caller presets the leading precision in the two bytes behind the 26-byte record. The final
  // copy writes 26 bytes and leaves it intact.
  if (target) std::memcpy(&lead, static_cast<const uint8_t*>(target) + 26, 2);
  int first = targetType <= kConvIntervalSecond ? RecordFieldOfSingleKind(targetType)
              : (targetType == kConvIntervalHourToMinute || targetType == kConvIntervalHourToSecond) ? 1
              : targetType == kConvIntervalMinuteToSecond ? 2 : 0;
  // This must come before the narrowing to 32 bits: it holds the leading field below 10^9, and the
  // other fields are small remainders or a nanosecond fraction.
  if (lead < 0 || lead > 9 || fields[first] >= Pow10(lead)) return kMsgConvIntervalMismatch;
  for (int i = 0; i < 5; ++i) out.fields[i] = static_cast<uint32_t>(fields[i]);
  if (target) std::memcpy(target, &out, 26);
  *outLength = 26;
  return carried;
}
