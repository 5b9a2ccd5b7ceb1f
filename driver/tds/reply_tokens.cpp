// Message, environment-change, login-acknowledgement and return-value tokens.
#include "driver/tds/reply_tokens.h"

#include <algorithm>
#include <cstring>

namespace {

// Bytes are assembled low byte first, so the result does not depend on host byte order or on
// alignment. The caller must already have checked that two bytes are there.
uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

int32_t ReadI32(const uint8_t* p) {
  // Each byte is widened to unsigned before shifting, because moving a high byte into the sign bit
  // of an int is unsafe. FE FF FF FF reads as -2.
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}

// Bounds-checked cursor over a token body.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t length) : data_(data), length_(length) {}
  // pos_ never passes length_, so this subtraction cannot wrap. Comparing pos_ + n with length_
  // instead could overflow for a huge n. The readers below test here first and leave both the
  // position and their output untouched when bytes are short.
  bool Has(size_t n) const { return length_ - pos_ >= n; }
  size_t Left() const { return length_ - pos_; }
  size_t Pos() const { return pos_; }
  const uint8_t* Here() const { return data_ + pos_; }
  bool U8(uint8_t& v) {
    if (!Has(1)) return false;
    v = data_[pos_++];
    return true;
  }
  bool U16(uint16_t& v) {
    if (!Has(2)) return false;
    v = ReadU16(data_ + pos_);
    pos_ += 2;
    return true;
  }
  bool I32(int32_t& v) {
    if (!Has(4)) return false;
    v = ReadI32(data_ + pos_);
    pos_ += 4;
    return true;
  }
  bool Skip(size_t n) {
    if (!Has(n)) return false;
    pos_ += n;
    return true;
  }

 private:
  const uint8_t* data_;
  size_t length_;
  size_t pos_ = 0;
};

// A text of chars characters: UTF-16 on TDS 7.0, server bytes on 4.2.
bool ReadText(const TokenDecodeContext& ctx, bool unicode, Cursor& cur, size_t chars,
              std::u16string& out) {
  // The count is in characters, so UTF-16 needs twice as many bytes. The whole text is tested
  // before anything is read, and on failure the cursor stays where it was.
  const size_t bytes = unicode ? chars * 2 : chars;
  if (!cur.Has(bytes)) return false;
  const uint8_t* p = cur.Here();
  if (unicode) {
    out.resize(chars);
    for (size_t i = 0; i < chars; ++i) out[i] = ReadU16(p + 2 * i);
  } else {
    // The converter is given room for one unit more than the text has bytes. The resize then trims
    // the string to the count it returned, and a negative count gives an empty text rather than a
    // parse failure.
    out.assign(chars + 1, u'\0');
    int n = ConvertServerName(ctx, p, chars, out.data(), chars + 1);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  }
  // The cursor moves by the size on the wire, not by the converted length, so the next field is
  // found even when conversion failed.
  cur.Skip(bytes);
  return true;
}

}  // namespace

// Tests whether the body fits the UTF-16 message layout exactly, without decoding it. With an
// empty text and two empty names, the position goes 8, 9, 10, and a length of 12 passes because
// exactly the two line-number bytes remain.
bool ValidateLoginErrorLayout(const uint8_t* data, size_t length) {
  if (length < 8) return false;
  size_t pos = 8 + 2 * static_cast<size_t>(ReadU16(data + 6));
  for (int field = 0; field < 2; ++field) {
    // The name's length byte must lie inside the body before it is read, since the text length
    // added above may have pushed the position past the end.
    if (pos >= length) return false;
    pos += 2 * static_cast<size_t>(data[pos]) + 1;
  }
  // The first test keeps the unsigned subtraction from wrapping when the last name runs past the
  // end.
  return pos <= length && length - pos == 2;
}

int ParseServerMessage(const TokenDecodeContext& ctx, bool unicode, const uint8_t* data,
                       size_t length, ServerMessage& out) {
  Cursor cur(data, length);
  uint16_t textChars = 0;
  uint8_t serverChars = 0, procChars = 0;
  // The short-circuit chain reads the fields in wire order, and each length is read just before
  // the text it measures, so the operands cannot be reordered. On -1 the fields read so far stay
  // in the output. Bytes after the line number are not rejected.
  if (!cur.I32(out.number) || !cur.U8(out.state) || !cur.U8(out.severity) ||
      !cur.U16(textChars) || !ReadText(ctx, unicode, cur, textChars, out.text) ||
      !cur.U8(serverChars) || !ReadText(ctx, unicode, cur, serverChars, out.server) ||
      !cur.U8(procChars) || !ReadText(ctx, unicode, cur, procChars, out.procedure) ||
      !cur.U16(out.line))
    return -1;
  return 0;
}

int ParseEnvChange(const TokenDecodeContext& ctx, bool unicode, const uint8_t* data,
                   size_t length, std::vector<EnvChangeEntry>& out) {
  out.clear();
  Cursor cur(data, length);
  // One token may carry several changes, so entries are read until the body is used up. An empty
  // body gives an empty list and 0. If a later entry is cut short, those already decoded remain in
  // the output despite the -1.
  while (cur.Left() > 0) {
    EnvChangeEntry e;
    uint8_t newChars = 0, oldChars = 0;
    if (!cur.U8(e.type) || !cur.U8(newChars) ||
        !ReadText(ctx, unicode, cur, newChars, e.newValue) || !cur.U8(oldChars))
      return -1;
    // The raw first byte is looked at before ReadText moves past it, because the converted text no
    // longer shows the byte as it was sent.
    e.oldFirstByteIsOne = oldChars > 0 && cur.Has(1) && cur.Here()[0] == 1;
    if (!ReadText(ctx, unicode, cur, oldChars, e.oldValue)) return -1;
    out.push_back(std::move(e));
  }
  return 0;
}

// Turns the decimal text of the new value into a packet size. Fewer than three characters or any
// non-digit gives -1, while a number outside the allowed range is moved to the nearer limit.
int PacketSizeFromEnvChange(const EnvChangeEntry& entry) {
  const std::u16string& v = entry.newValue;
  if (v.size() < 3) return -1;
  long value = 0;
  for (char16_t ch : v) {
    if (ch < u'0' || ch > u'9') return -1;
    value = value * 10 + (ch - u'0');
    // Pinning the value just above the maximum at every digit keeps a long digit string from
    // overflowing, and it still ends up clamped to the maximum.
    if (value > kMaxPacketSize) value = kMaxPacketSize + 1;  // stays out of range
  }
  if (value < kMinPacketSize) return kMinPacketSize;
  if (value > kMaxPacketSize) return kMaxPacketSize;
  return static_cast<int>(value);
}

namespace {

// The order matters: Cp437Specials takes the first 27 entries as a prefix, so inserting or moving
// a letter among them changes that set too.
const char16_t kCp850Letters[] =
    u"\u00C7\u00FC\u00E9\u00E2\u00E4\u00E0\u00E5\u00E7\u00EA\u00EB\u00E8\u00EF\u00EE\u00EC"
    u"\u00C4\u00C5\u00C9\u00E6\u00C6\u00F4\u00F6\u00F2\u00FB\u00F9\u00FF\u00D6\u00DC\u00F8"
    u"\u00D8\u00E1\u00ED\u00F3\u00FA\u00F1\u00D1\u00C1\u00C2\u00C0\u00E3\u00C3\u00F0\u00D0"
    u"\u00CA\u00CB\u00C8\u0069\u00CD\u00CE\u00CF\u00CC\u00D3\u00DF\u00D4\u00D2\u00F5\u00D5"
    u"\u00B5\u00FE\u00DE\u00DA\u00DB\u00D9\u00FD\u00DD";

std::u16string Iso88591Specials() {
  std::u16string s = u"_#$";
  // The range runs from 0xC0 to 0xFF without the multiplication and division signs, which are not
  // letters. That gives 62 letters, or 65 characters with the three punctuation marks.
  for (char16_t c = 0xC0; c <= 0xFF; ++c)
    if (c != 0xD7 && c != 0xF7) s.push_back(c);
  return s;
}

std::u16string Cp850Specials() { return std::u16string(u"_#$") + kCp850Letters; }

std::u16string Cp437Specials() {
  std::u16string s = u"_#$";
  // The two code pages agree on the characters 0x80 to 0x9A, which are these 27 entries; they part
  // at 0x9B.
  s.append(kCp850Letters, 27);
  s += u"\u00E1\u00ED\u00F3\u00FA\u00F1\u00D1";
  s += u"a\u00DFGpSs\u00B5tFTOd8fe";
  return s;
}

}  // namespace

// Maps a character set name to a display name, a code page number and the extra characters allowed
// for it. iso_1 is matched exactly and reports code page 0.
CharsetChange DescribeCharset(const std::u16string& value) {
  CharsetChange r;
  if (value == u"iso_1") {
    r.codePageName = u"ISO 8859-1";
    r.windowsCodePage = 0;
    r.specialCharacters = Iso88591Specials();
    return r;
  }
  std::u16string digits;
  // The first two characters are skipped unchecked and digits are taken up to the first non-digit,
  // so cp850 gives 850. A name with no digits there yields code page 0.
  for (size_t i = 2; i < value.size() && value[i] >= u'0' && value[i] <= u'9'; ++i)
    digits.push_back(value[i]);
  r.codePageName = u"Code page " + digits;
  int cp = 0;
  for (char16_t d : digits) {
    cp = cp * 10 + (d - u'0');
    // Stops before more digits could overflow the int. The display name still shows all of them.
    if (cp > 99999) break;
  }
  r.windowsCodePage = cp;
  if (cp == 850)
    r.specialCharacters = Cp850Specials();
  else if (cp == 437)
    r.specialCharacters = Cp437Specials();
  // For a code page other than 850 or 437, specialCharacters is left as constructed.
  return r;
}

int ParseLoginAck(const TokenDecodeContext& ctx, const uint8_t* data, size_t length,
                  LoginAck& out) {
  Cursor cur(data, length);
  uint8_t v[4];
  uint8_t nameLength = 0;
  if (!cur.U8(out.interfaceType) || !cur.U8(v[0]) || !cur.U8(v[1]) || !cur.U8(v[2]) ||
      !cur.U8(v[3]) || !cur.U8(nameLength))
    return -1;
  // The first two version bytes are packed into one as nibbles: 7 and 0 give 0x70, 4 and 2 give
  // 0x42.
  out.versionByte = static_cast<uint8_t>((v[0] << 4) | v[1]);
  // The text format is taken from the version in this very token, not from the context, so the
  // version has to be decoded before the program name.
  const bool unicode = out.versionByte >= 0x70;
  if (!ReadText(ctx, unicode, cur, nameLength, out.programName)) return -1;
  uint8_t p[4];
  if (!cur.U8(p[0]) || !cur.U8(p[1]) || !cur.U8(p[2]) || !cur.U8(p[3])) return -1;
  // The four program version bytes are laid out differently by protocol. From 7.0 on, the build is
  // two bytes with the high one first, so 02 6F is 623; before that, the first byte is ignored and
  // the build is a single byte.
  if (unicode) {
    out.major = p[0];
    out.minor = p[1];
    out.build = static_cast<uint16_t>((p[2] << 8) | p[3]);
  } else {
    out.major = p[1];
    out.minor = p[2];
    out.build = p[3];
  }
  return 0;
}

int ParseReturnStatus(const uint8_t* data, size_t length, int32_t& status) {
  if (length != 4) return -1;
  status = ReadI32(data);
  return 0;
}

// Decodes name, status, type description and value in that order; the type decides how the value's
// length is written. The value is not copied: the output points into the token's bytes, so it may
// be used only while that buffer is unchanged.
int ParseReturnValue(const TokenDecodeContext& ctx, const uint8_t* data, size_t length,
                     ReturnValue& out) {
  Cursor cur(data, length);
  uint8_t nameChars = 0;
  if (!cur.U8(nameChars)) return -1;
  if (ctx.Unicode()) {
    if (!ReadText(ctx, true, cur, nameChars, out.name)) return -1;
  } else {
    // Single-byte names are taken up to 31 characters.
    if (!cur.Has(nameChars)) return -1;
    out.name.assign(32, u'\0');
    // The conversion is capped to fit the 32-unit buffer, but the skip below covers the full name,
    // so a longer name is cut without losing the place of the status byte.
    int n = ConvertServerName(ctx, cur.Here(), nameChars < 31 ? nameChars : 31, out.name.data(), 32);
    out.name.resize(n < 0 ? 0 : static_cast<size_t>(n));
    cur.Skip(nameChars);
  }
  if (!cur.U8(out.status)) return -1;
  out.type = ColumnInfo{};
  // DecodeTypeInfo returns how many bytes the type description took, which is what moves the
  // cursor to the value.
  int n = DecodeTypeInfo(ctx, cur.Here(), cur.Left(), out.type, nullptr);
  if (n < 0) return -1;
  cur.Skip(static_cast<size_t>(n));
  size_t valueLength = 0;
  switch (out.type.tdsType) {
    case kTdsGuid: case kTdsVarBinary: case kTdsIntN: case kTdsVarChar: case kTdsBinary:
    case kTdsChar: case kTdsBitN: case kTdsDecimalN: case kTdsNumericN: case kTdsFltN:
    case kTdsMoneyN: case kTdsDateTimN: {
      uint8_t b = 0;
      if (!cur.U8(b)) return -1;
      // With a one-byte length, zero means null, so these types cannot report an empty value as
      // distinct from null.
      out.isNull = b == 0;
      valueLength = b;
      break;
    }
    case kTdsBigVarBinary: case kTdsBigVarChar: case kTdsBigBinary: case kTdsBigChar:
    case kTdsNVarChar: case kTdsNChar: {
      uint16_t w = 0;
      if (!cur.U16(w)) return -1;
      // With a two-byte length, null is 0xFFFF, and zero is an empty value that is not null.
      out.isNull = w == 0xFFFF;
      valueLength = out.isNull ? 0 : w;
      break;
    }
    case kTdsText: case kTdsImage: case kTdsNText:
      return -1;  // never an output parameter
    default:
      // Other types carry no length on the wire; their size comes from the type description.
      valueLength = static_cast<size_t>(out.type.tdsMaxLength);
      break;
  }
  // A value longer than its declared maximum is refused, so later code can size buffers by the
  // type.
  if (!out.isNull && static_cast<int64_t>(valueLength) > out.type.tdsMaxLength) return -1;
  if (!cur.Has(valueLength)) return -1;
  out.value = cur.Here();
  out.valueLength = valueLength;
  cur.Skip(valueLength);
  // The value must end exactly at the end of the body. Leftover bytes give -1 even though the
  // output is already filled in.
  return cur.Left() == 0 ? 0 : -1;
}

int DecimalToNumeric(uint8_t precision, uint8_t scale, const uint8_t* value, size_t length,
                     uint8_t out[19]) {
  // One sign byte and at most 16 magnitude bytes fit behind precision and scale in the 19-byte
  // result.
  if (length < 1 || length > 17) return -1;
  std::memset(out, 0, 19);
  out[0] = precision;
  out[1] = scale;
  out[2] = value[0];
  // The magnitude is low byte first, so the zeros left behind it do not change the number: 39 30
  // followed by zeros is 12345.
  std::memcpy(out + 3, value + 1, length - 1);
  return 0;
}

int ParseDone(const uint8_t* data, size_t length, DoneToken& out) {
  if (length != 8) return -1;
  out.status = ReadU16(data);
  out.command = ReadU16(data + 2);
  out.rowCount = ReadI32(data + 4);
  return 0;
}

int ApplyOrderToken(std::vector<ColumnInfo>& columns, const uint8_t* data, size_t length,
                    bool tds7, uint16_t& orderCount) {
  const size_t width = tds7 ? 2 : 1;
  if (length % width != 0 || length / width > 0xFFFF) return -1;
  const size_t entries = length / width;
  // All entries are checked before any column is changed, so a damaged token leaves the columns as
  // they were.
  for (size_t i = 0; i < entries; ++i) {
    const size_t c = tds7 ? ReadU16(data + 2 * i) : data[i];
    if (c != 0 && c > columns.size()) return -1;
  }
  for (size_t i = 0; i < entries; ++i) {
    const size_t c = tds7 ? ReadU16(data + 2 * i) : data[i];
    // Column numbers count from 1. A zero entry names no column but still uses up a position: for
    // 3, 0, 1, column 3 gets position 1, column 1 gets position 3, and orderCount is 3.
    if (c != 0) columns[c - 1].orderPosition = static_cast<int16_t>(i + 1);
  }
  orderCount = static_cast<uint16_t>(entries);
  return 0;
}

// TABNAME: the tables a browse-mode result reads from. TDS 7.0 names are
// {u16 length in characters, UTF-16}, TDS 4.2 names {length byte, server
// text}. 0, or -1 when the body is not a whole list of names.
int DecodeTableNames(const TokenDecodeContext& ctx, bool tds7, const uint8_t* data, size_t length,
                     TableNameList& names) {
  constexpr size_t kMaxUnits = 387;  // what a table-name entry holds
  size_t pos = 0;
  while (pos < length) {
    std::u16string name;
    if (tds7) {
      if (length - pos < 2) return -1;
      const size_t units = size_t(data[pos] | (data[pos + 1] << 8));
      pos += 2;
      // Dividing the bytes left, rather than doubling the count, tests that the whole UTF-16 name
      // is present.
      if ((length - pos) / 2 < units) return -1;
      for (size_t i = 0; i < units; ++i)
        name.push_back(char16_t(data[pos + 2 * i] | (data[pos + 2 * i + 1] << 8)));
      pos += 2 * units;
    } else {
      const size_t bytes = data[pos++];
      if (length - pos < bytes) return -1;
      char16_t wide[kMaxUnits + 1];
      const int n = ConvertServerName(ctx, data + pos, bytes, wide, kMaxUnits + 1);
      if (n < 0) return -1;
      name.assign(wide, size_t(n));
      pos += bytes;
    }
    // The cut comes after the position has moved past the full name, so a long name does not upset
    // the ones after it.
    if (name.size() > kMaxUnits) name.resize(kMaxUnits);
    // Names are appended without clearing the list first, and those decoded before a damaged entry
    // stay in it.
    names.push_back(std::move(name));
  }
  return 0;
}

// COLINFO: per result column, in order, its table number, whether it is
// hidden, a key or an expression, and its base column name. Returns the
// number of hidden columns, or -1 when the body is damaged.
int ApplyColumnInfo(const TokenDecodeContext& ctx, bool tds7, const uint8_t* data, size_t length,
                    std::vector<ColumnInfo>& columns) {
  constexpr uint8_t kStatusExpression = 0x04;
  constexpr uint8_t kStatusKey = 0x08;
  constexpr uint8_t kStatusHidden = 0x10;
  constexpr uint8_t kStatusDifferentName = 0x20;
  int hidden = 0;
  size_t pos = 0;
  // Entries are matched to columns by their order; the first byte of each is not looked at.
  // Changes are made as entries are read, so a -1 can leave the earlier columns already updated.
  for (size_t k = 0; pos < length; ++k) {
    if (length - pos < 3) return -1;
    const uint8_t table = data[pos + 1];
    const uint8_t status = data[pos + 2];
    pos += 3;
    ColumnInfo scratch{};
    // Entries beyond the known columns are decoded into a throwaway record, which keeps the
    // position right. Hidden ones among them still count in the result.
    ColumnInfo& c = k < columns.size() ? columns[k] : scratch;
    c.tableNumber = table;
    if (status & kStatusHidden) {
      c.columnFlags |= kColHidden;
      ++hidden;
    }
    if (status & kStatusExpression) c.columnFlags &= uint16_t(~kColUpdatableMask);
    if (status & kStatusKey) c.columnFlags |= kColKey;
    // A base name follows only when this bit is set. Status 0x28, for instance, marks a key column
    // whose base name differs from its result name.
    if (status & kStatusDifferentName) {
      if (pos >= length) return -1;
      const size_t chars = data[pos++];
      const size_t bytes = tds7 ? 2 * chars : chars;
      if (length - pos < bytes) return -1;
      // The old name is cleared first so that a shorter one leaves no tail behind.
      std::fill(std::begin(c.baseName), std::end(c.baseName), u'\0');
      if (tds7) {
        const size_t units = std::min(chars, kColumnNameMaxChars);
        for (size_t i = 0; i < units; ++i)
          c.baseName[i] = char16_t(data[pos + 2 * i] | (data[pos + 2 * i + 1] << 8));
      } else if (ConvertServerName(ctx, data + pos, std::min(bytes, kColumnNameMaxChars),
                                   c.baseName, kColumnNameUnits) < 0) {
        return -1;
      }
      // Moves past the full name as sent, even when only part of it was kept.
      pos += bytes;
    } else if (!(status & kStatusExpression)) {
      // Without the bit, the base column has the same name as the result column. An expression has
      // no base column, so its baseName is left alone.
      std::copy(std::begin(c.name), std::end(c.name), std::begin(c.baseName));
    }
  }
  return hidden;
}
