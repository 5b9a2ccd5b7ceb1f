/*
 * Produces binary and GUID values and adjusts byte order in place. Binary output pairs up
 * hexadecimal digits or copies bytes, then reports the full length needed and chooses a message by
 * what was cut off. GUID output first locates the 36 significant characters in one of three
 * spellings, then decodes them into a local buffer, so the target is written only once the whole
 * text has passed. Both byte-order hooks go through SwapLayout, which does nothing on a
 * little-endian host.
 */
#include "driver/convert/convert_binary.h"

#include <bit>
#include <cstring>
#include <string>

#include "driver/convert/conversion_codepage.h"
#include "driver/convert/conversion_tokens.h"

namespace {

int HexValue(unsigned c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return -1;
}

// Character i of narrow or (possibly unaligned) UTF-16 text.
unsigned CharAt(const uint8_t* text, bool wide, int32_t i) {
  if (!wide) return text[i];
  char16_t u;
  std::memcpy(&u, text + 2 * i, 2);
  return u;
}

// Indexed by the order of bytes in the text, giving the place in memory. The first three groups
// are stored low byte first, so 00112233-4455-... starts with the bytes 33 22 11 00 55 44.
const int kGuidBytePosition[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

// Decodes the 36 characters of a GUID text; false on a bad character.
bool DecodeGuid(const char16_t* text, uint8_t* out) {
  // The caller must provide 36 readable units. Dashes are required at 8, 13, 18 and 23; between
  // them every group has an even number of digits, so reading in pairs never straddles a dash.
  int byte = 0;
  for (int i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    int hi = text[i] < 0x80 ? HexValue(text[i]) : -1;
    int lo = text[i + 1] < 0x80 ? HexValue(text[i + 1]) : -1;
    if (hi < 0 || lo < 0 || i + 1 == 8 || i + 1 == 13 || i + 1 == 18 || i + 1 == 23) return false;
    out[kGuidBytePosition[byte++]] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool OnlySpaceFrom(const char16_t* text, int32_t from, int32_t length) {
  for (int32_t i = from; i < length; ++i)
    if (!ConvIsSpace(text[i])) return false;
  return true;
}

// Reverses each complete group of width bytes; a shorter remainder at the end stays as it is.
void SwapUnits(uint8_t* p, int32_t bytes, int width) {
  for (int32_t i = 0; i + width <= bytes; i += width)
    for (int a = 0, b = width - 1; a < b; ++a, --b) {
      uint8_t t = p[i + a];
      p[i + a] = p[i + b];
      p[i + b] = t;
    }
}

// Reverses each field of the value's layout on a big-endian host.
void SwapLayout(void* value, int16_t type, int32_t length, bool toWire) {
  if constexpr (std::endian::native == std::endian::little) {
    (void)value;
    (void)type;
    (void)length;
    (void)toWire;
  } else {
    uint8_t* p = static_cast<uint8_t*>(value);
    if (type == kConvWChar || type == kConvRegionalWChar) {
      // Character data is swapped in both directions, whereas the branches below each serve one
      // direction only.
      SwapUnits(p, length, 2);
    } else if (toWire && (type == kConvReal || type == kConvDouble)) {
      SwapUnits(p, type == kConvReal ? 4 : 8, type == kConvReal ? 4 : 8);
    } else if (!toWire && type >= kConvIntervalYear && type <= kConvIntervalMinuteToSecond) {
      SwapUnits(p, 4, 4);
      SwapUnits(p + 4, 2, 2);
      SwapUnits(p + 6, 20, 4);
    } else if (!toWire && type == kConvTimestamp) {
      // Six 2-byte fields from year to second, then the 4-byte fraction.
      SwapUnits(p, 12, 2);
      SwapUnits(p + 12, 4, 4);
    } else if (!toWire && (type == kConvServerDateTime || type == kConvMoney)) {
      // A 4-byte datetime is two 2-byte numbers, but a 4-byte money value is a single number. The
      // 8-byte forms of both are two 4-byte halves, swapped separately and left in their order.
      if (length == 4 && type == kConvServerDateTime)
        SwapUnits(p, 4, 2);
      else
        SwapUnits(p, length == 4 ? 4 : 8, 4);
    }
  }
}

}  // namespace

uint16_t ConvertToBinaryTarget(const uint8_t* source, int16_t sourceType, int32_t sourceLength, void* target,
                               int16_t targetType, int32_t targetLength, int32_t* outLength) {
  (void)targetType;
  uint8_t* out = static_cast<uint8_t*>(target);
  // A null target counts as having no room, so nothing is written but the needed length is still
  // reported.
  if (!out || targetLength < 0) targetLength = 0;
  if (sourceLength < 0) sourceLength = 0;
  bool text = sourceType == kConvChar || sourceType == kConvWChar;
  bool wide = sourceType == kConvWChar;
  // One output byte takes two digits: 2 bytes of narrow text or 4 bytes of UTF-16. "0A1B" needs 2
  // bytes in either form.
  int32_t needed = sourceType == kConvChar ? sourceLength / 2 : wide ? sourceLength / 4 : sourceLength;
  int32_t count = targetLength < needed ? targetLength : needed;
  if (text) {
    for (int32_t i = 0; i < count; ++i) {
      int hi = HexValue(CharAt(source, wide, 2 * i));
      int lo = HexValue(CharAt(source, wide, 2 * i + 1));
      // Returns with *outLength unset, and the bytes decoded before the bad digit are already in
      // the target.
      if (hi < 0 || lo < 0) return kMsgConvBadValue;
      out[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
  } else if (count > 0) {
    std::memcpy(out, source, static_cast<size_t>(count));
  }
  *outLength = needed;
  if (targetLength >= needed) return 0;
  // Losing only zeros gives the milder kMsgConvPaddingCut. For text the range is counted in
  // digits: with room for 2 of 4 bytes, digits 4 to 7 are examined.
  if (sourceType == kConvBinary)
    return TailHasNonZeroByte(source, count, needed) ? kMsgTruncated : kMsgConvPaddingCut;
  if (sourceType == kConvChar)
    return TailHasOtherByte(source, 2 * count, 2 * needed, '0') ? kMsgTruncated : kMsgConvPaddingCut;
  if (wide)
    return TailHasOtherWideChar(source, 2 * count, 2 * needed, u'0') ? kMsgTruncated : kMsgConvPaddingCut;
  // For the remaining source types any shortfall is an error, even though the first count bytes
  // have been copied.
  return kMsgConvOutOfRange;
}

uint16_t ConvertToGuidTarget(ConversionContext* ctx, const uint8_t* source, int16_t sourceType,
                             int32_t sourceLength, void* target, int16_t targetType, int32_t targetLength,
                             int32_t* outLength) {
  (void)targetType;
  (void)targetLength;
  if (sourceType == kConvGuid) {
    if (target) std::memcpy(target, source, 16);
    *outLength = 16;
    return 0;
  }
  char16_t buffer[72];
  const char16_t* text = buffer;
  int32_t units = 0;
  std::u16string copy;
  if (sourceType == kConvChar) {
    // The buffer holds 72 units, so narrow input is capped at 144 bytes before widening.
    int32_t n = sourceLength > 144 ? 144 : (sourceLength > 0 ? sourceLength : 0);
    units = ConvWiden(ctx, reinterpret_cast<const char*>(source), n, buffer, 36 + 36);
    if (units == 0) return CodePageFailureMessage(ctx);
  } else if (sourceType == kConvWChar) {
    units = sourceLength / 2;
    copy.assign(static_cast<size_t>(units > 0 ? units : 0), u'\0');
    if (units > 0) std::memcpy(copy.data(), source, static_cast<size_t>(units) * 2);
    text = copy.data();
  } else {
    return kMsgConvNotSupported;
  }
  if (units < 36) return kMsgConvBadValue;
  const char16_t* guid = nullptr;
  int32_t rest = 0;  // where trailing white space starts
  int32_t start = 0, length = 0;
  // In the braced form the GUID fills positions 1 to 36. The {guid '...'} form cannot be mistaken
  // for it, since position 37 then normally falls inside the GUID itself.
  if (units > 37 && text[0] == '{' && text[37] == '}') {
    guid = text + 1;
    rest = 38;
  } else if (ConvNextToken(text, units, &start, &length) == kConvTokenOther && text[start] == '{') {
    int32_t pos = start + length;
    if (ConvNextToken(text + pos, units - pos, &start, &length) != kConvTokenWord ||
        !ConvWordEquals(text + pos + start, length, "guid"))
      return kMsgConvBadValue;
    pos += start + length;
    // 38 units are the 36 characters plus two quotes. Token offsets are relative to the text
    // passed in, hence pos grows by start + length after each token.
    if (ConvNextToken(text + pos, units - pos, &start, &length) != kConvTokenWord || length < 38 ||
        text[pos + start] != '\'' || (length == 38 && text[pos + start + 37] != '\''))
      return kMsgConvBadValue;
    guid = text + pos + start + 1;
    if (length != 38) return kMsgConvBadValue;  // exactly the 36 characters between the quotes
    pos += start + length;
    if (ConvNextToken(text + pos, units - pos, &start, &length) != kConvTokenOther || text[pos + start] != '}')
      return kMsgConvBadValue;
    pos += start + length;
    if (ConvNextToken(text + pos, units - pos, &start, &length) != kConvTokenNone) return kMsgConvBadValue;
    // The last token read proved that only blanks follow, so the check for trailing space has
    // nothing left to scan.
    rest = units;
  } else {
    // Plain text must start with the GUID at once: a leading blank fails in DecodeGuid, while
    // trailing blanks are accepted.
    guid = text;
    rest = 36;
  }
  uint8_t bytes[16];
  if (!DecodeGuid(guid, bytes)) return kMsgConvBadValue;
  if (!OnlySpaceFrom(text, rest, units)) return kMsgConvBadValue;
  if (target) std::memcpy(target, bytes, 16);
  *outLength = 16;
  return 0;
}

int WireToHostOrder(void* value, int16_t type, int32_t length) {
  SwapLayout(value, type, length, false);
  return 0;
}

int HostToWireOrder(void* value, int16_t type, int32_t length) {
  SwapLayout(value, type, length, true);
  return 0;
}
