/*
 * Turns ODBC connection strings and data source sections into one slot per keyword number, then
 * copies the settled values to the connection. ParseConnectionString fills the slots first, so
 * that ReadConnectionAttributes consults .odbc.ini, the host name, the login name and the default
 * table just for what the string left open. Slot flags record where a value came from and whether
 * it equals the default; ComposeOutConnectionString relies on them to decide what to write back.
 * The application code page is found by a separate scan of the same string. Attribute records come
 * from AllocConnectionAttributeRecord and go back through FreeConnectionAttributeRecord, which
 * wipes the password.
 */
#include "driver/odbc/connection_keywords.h"

#include "driver/odbc/connection_attributes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "driver/core/diagnostics.h"
#include "driver/core/driver_process.h"
#include "driver/core/handles.h"
#include "driver/core/heap.h"
#include "driver/odbc/named_instance.h"
#include "driver/core/profile_values.h"
#include "driver/core/string_table.h"
#include "driver/core/codepage_convert.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/statement_attribute_checks.h"
#include "driver/tds/socket_netlib.h"
#include "driver/core/text_format.h"
#include "driver/core/text_copier.h"
#include "util/text/app_codepage.h"
#include "util/text/codepage_tables.h"

namespace {

using WString = std::basic_string<SQLWCHAR>;

// The 1 is widened before the shift because keyword numbers run up to 54, past the width of an
// int. n must lie in 0 to 63.
constexpr uint64_t Bit(int n) { return uint64_t(1) << n; }

// Several rows may carry one number: a full name and its alias both lead to the same slot, so "QT"
// and "QueryTimeout" fill slot 52.
struct KeywordRow {
  const char16_t* keyword;
  int number;
};

// Full names in number order, then the short aliases. Lookup takes the
// first row that matches.
constexpr KeywordRow kKeywordTable[] = {
    {u"SaveFile", 0}, {u"FileDSN", 1}, {u"DSN", 2}, {u"Description", 3}, {u"Driver", 4},
    {u"Server", 5}, {u"UID", 6}, {u"PWD", 7}, {u"APP", 8}, {u"WSID", 9}, {u"Database", 10},
    {u"Language", 11}, {u"Network", 12}, {u"Address", 13}, {u"AutoTranslate", 14},
    {u"QueryLog_On", 15}, {u"QueryLogFile", 16}, {u"QueryLogTime", 17}, {u"StatsLog_On", 18},
    {u"StatsLogFile", 19}, {u"Trusted_Connection", 20}, {u"Regional", 21},
    {u"ServerIPAddress", 22}, {u"ServerPortNumber", 23}, {u"ODBCAppCompat", 24},
    {u"ODBCQIBehavior", 25}, {u"APPCODEPAGE", 26}, {u"InstallDir", 27},
    {u"ConversionTableLocation", 28}, {u"UseProcForPrepare", 29}, {u"Fallback", 30},
    {u"QuotedId", 31}, {u"AnsiNPW", 32}, {u"AttachDBFileName", 33}, {u"AlternateServers", 34},
    {u"ConnectionRetryCount", 35}, {u"ConnectionRetryDelay", 36}, {u"LoadBalancing", 37},
    {u"ReportCodePageConversionErrors", 38}, {u"UseCodePageFallback", 39},
    {u"EnableSQLWCHAR", 40}, {u"SnapshotSerializable", 41},
    {u"SupportNumericPrecisionGreaterThan38", 42}, {u"PadVarbinary", 43}, {u"EnableBigint", 45},
    {u"OctetSizeCalculation", 46}, {u"ReportDateTimeType", 48}, {u"FetchTWFVudTime", 49},
    {u"FetchTSWTZasTimestamp", 50}, {u"SendTimestampEscapeAsString", 51}, {u"QueryTimeout", 52},
    {u"EnableCancelTimeout", 53}, {u"OutOfBandBehavior", 54},
    // Aliases.
    {u"DESC", 3}, {u"Net", 12}, {u"Addr", 13}, {u"RCCE", 38}, {u"UCPF", 39}, {u"ESWC", 40},
    {u"SSS", 41}, {u"SNPGT38", 42}, {u"PV", 43}, {u"EB", 45}, {u"OSC", 46}, {u"RDTT", 48},
    {u"FTWFSAT", 49}, {u"FTSWTZAT", 50}, {u"STSESS", 51}, {u"QT", 52}, {u"ECT", 53},
    {u"OOB", 54},
};

// Keywords without a row here count as having an empty default. The text matters as well as the
// meaning: ReadDsnAttribute compares a value with it as a string, ignoring case, so "Yes" equals
// the default of QuotedId but "1" does not.
struct DefaultRow {
  int number;
  const char16_t* value;
};

constexpr DefaultRow kDefaults[] = {
    {3, u""},    {8, u""},     {10, u""},    {11, u"(Default)"}, {22, u""},  {23, u""},
    {24, u"off"}, {25, u"old"}, {29, u"1"},   {31, u"Yes"}, {32, u"Yes"}, {34, u""},
    {35, u""},   {36, u""},    {37, u""},    {38, u""},    {39, u""},   {40, u"1"},
    {41, u"0"},  {42, u""},    {43, u""},    {45, u"0"},   {46, u"0"},  {48, u"1"},
    {49, u"0"},  {50, u"0"},   {51, u"1"},   {52, u"0"},   {53, u"0"},  {54, u"2"},
};

// Longer keys are turned away before any comparison, which also makes the narrowing of their
// length to int harmless. The longest name in the table, SupportNumericPrecisionGreaterThan38, has
// 36 characters, so a new keyword of more than 40 needs this raised.
constexpr int kMaxKeyLength = 40;
// Cuts values that come from a connection string; section values and defaults are cut at
// kMaxSlotValue instead. Both count UTF-16 units without the terminator.
constexpr int kMaxStringValue = 4095;
constexpr int kMaxSlotValue = 4096;


// The cast rests on SQLWCHAR being a 16-bit unit, like char16_t. It lets the tables be written as
// u"" literals.
const SQLWCHAR* W(const char16_t* s) { return reinterpret_cast<const SQLWCHAR*>(s); }

size_t Length(const SQLWCHAR* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

bool EqualNoCase(const SQLWCHAR* a, const SQLWCHAR* b) { return CompareWideNoCase(a, b) == 0; }

// The key is a piece of a longer text and has no terminator, hence the length. Lengths are
// compared first so that a prefix does not match: "Serv" is not "Server".
bool EqualNoCaseN(const SQLWCHAR* key, int length, const SQLWCHAR* keyword) {
  size_t n = Length(keyword);
  if (static_cast<size_t>(length) != n) return false;
  return CompareWideNoCaseN(key, keyword, length) == 0;
}

// Longer values are cut without notice, so a caller that must report the cut checks the length
// itself, as ParseConnectionString does. The slot needs room for limit + 1 units. The source must
// not lie inside the same slot, because memcpy does not allow overlap.
void SetValue(AttributeSlot* slot, const SQLWCHAR* value, size_t length, size_t limit) {
  if (length > limit) length = limit;
  memcpy(slot->value, value, length * sizeof(SQLWCHAR));
  slot->value[length] = 0;
}

void SetValue(AttributeSlot* slot, const SQLWCHAR* value) {
  SetValue(slot, value, Length(value), kMaxSlotValue);
}

// Says that a value was supplied, not by whom: the connection string, the section, the host name
// and the login name can all set the flag. Test kSlotFromString to know that the string itself
// decided.
bool Given(const AttributeSlot& slot) { return (slot.flags & kSlotGiven) != 0; }

// One key of the data source's section as UTF-16; empty when absent. A
// value or section name that was not UTF-8 is noted on the connection under
// notUtf8 (the section's name under DSN) for the connect to tell of.
WString ReadIniValue(ConnectionHandle* connection, const SQLWCHAR* dsn, const SQLWCHAR* keyword,
                     uint64_t notUtf8) {
  // Without a data source name there is no section to read (a connection
  // string naming only the driver): the profile would give the default.
  if (dsn == nullptr || dsn[0] == 0) return WString();
  ProfileValue value = ReadProfileValue(std::u16string_view(reinterpret_cast<const char16_t*>(dsn), Length(dsn)),
                                        std::u16string_view(reinterpret_cast<const char16_t*>(keyword), Length(keyword)),
                                        ".odbc.ini");
  if (connection != nullptr && value.found) {
    if (value.valueNotUtf8 && !value.text.empty()) connection->profileNotUtf8 |= notUtf8;
    if (value.sectionNotUtf8) connection->profileNotUtf8 |= Bit(kKwDsn);
  }
  // The copy must come before the wipe below. It belongs to the caller and is not wiped here.
  WString out(value.text.begin(), value.text.end());
  // The value may have been a secret.
  std::fill(value.text.begin(), value.text.end(), u'\0');
  return out;
}

// Works for numbers that have a row in kKeywordTable, since KeywordName gives null for the others.
// Calling it again for a slot that is already given keeps the value and at most marks it as the
// default.
void Read(ConnectionHandle* connection, const SQLWCHAR* dsn, AttributeSlot* slots, int number) {
  ReadDsnAttribute(connection, dsn, slots, number, KeywordName(number), KeywordDefault(number));
}

int IntOf(const AttributeSlot& slot) { return WideToInt(slot.value); }

// A yes/no keyword whose value is none of the spellings keeps its default
// (not given, so the output string leaves it out); "Keyword=value" goes to
// refused for the caller's warning.
void SettleToggles(AttributeSlot* slots, std::vector<std::u16string>* refused) {
  // For example "QuotedId=maybe" is refused: the text goes to the list, the slot becomes "Yes" and
  // is flagged as default. Every default of a toggle is itself a known spelling or empty, so a
  // second call does not report the same value again. An empty value is not refused.
  for (int n = 0; n < kKeywordCount; ++n) {
    if (!IsToggleKeyword(n) || ReadToggle(slots[n].value) != Toggle::kUnknown) continue;
    if (refused != nullptr) {
      std::u16string text = reinterpret_cast<const char16_t*>(KeywordName(n));
      text += u"=";
      // At most 64 units of the value are quoted, which keeps the warning short whatever the
      // string held.
      text.append(reinterpret_cast<const char16_t*>(slots[n].value), std::min<size_t>(Length(slots[n].value), 64));
      refused->push_back(text);
    }
    const SQLWCHAR* def = KeywordDefault(n);
    SetValue(&slots[n], def);
    slots[n].flags &= static_cast<uint16_t>(~(kSlotGiven | kSlotFromString | kSlotFromIni));
    // An empty default is not flagged, in line with ReadDsnAttribute, where kSlotDefault also
    // stands for a written default only.
    if (def[0] != 0) slots[n].flags |= kSlotDefault;
  }
}

// The keywords the application code-page scan of a connection string reads
// (as it reads them: blanks may stand before the "="): kCodePageIana for
// IANAAppCodePage and IACP, whose values are IANA numbers, kCodePageLegacy
// for AppCodePage and ACP, whose numbers go through their own table.
enum AppCodePageKeyword { kNotCodePageKeyword, kCodePageIana, kCodePageLegacy };

// Trailing blanks are dropped before the match, so "IACP =4" is recognised. FindKeyword does not
// do this: to it "UID =x" is an unknown key.
AppCodePageKeyword AppCodePageKeywordOf(const SQLWCHAR* key, int64_t length) {
  while (length > 0 && (key[length - 1] == ' ' || key[length - 1] == '\t')) --length;
  if (length > kMaxKeyLength) return kNotCodePageKeyword;
  static const struct {
    const char16_t* name;
    AppCodePageKeyword kind;
  } kKeywords[] = {{u"IANAAppCodePage", kCodePageIana},
                   {u"IACP", kCodePageIana},
                   {u"AppCodePage", kCodePageLegacy},
                   {u"ACP", kCodePageLegacy}};
  for (const auto& k : kKeywords)
    if (EqualNoCaseN(key, static_cast<int>(length), W(k.name))) return k.kind;
  return kNotCodePageKeyword;
}

// Where a connection string ends and what separates its pairs: length -1
// is the list form (NUL-terminated pairs ended by an empty one), -3 a
// terminated text. False for any other negative length.
bool StringBounds(const SQLWCHAR* text, int64_t length, SQLWCHAR* sep, int64_t* end) {
  *sep = ';';
  *end = length;
  // The list form is measured pair by pair up to the empty one. "A=1", "B=2" and the closing empty
  // pair give 4 + 4 = 8; the last terminator stays outside the range. With a zero separator, a ";"
  // in a value is plain text.
  if (length == -1) {
    *sep = 0;
    *end = 0;
    while (text[*end] != 0) *end += static_cast<int64_t>(Length(text + *end)) + 1;
  } else if (length == kLengthNts) {
    *end = static_cast<int64_t>(Length(text));
  } else if (length < 0) {
    return false;
  }
  return true;
}

// Walks the key=value pairs of a connection string: pairs are separated by
// sep, blanks and line ends before a key are passed over, and a value in
// braces is read to its closing brace whatever it holds, "}}" inside the
// braces standing for one "}". pair(keyStart, keyLength, value,
// valueLength) is called for each. False when the text is malformed (the
// pairs before it were handed out).
template <typename Pair>
bool WalkPairs(const SQLWCHAR* text, int64_t end, SQLWCHAR sep, Pair&& pair) {
  int64_t pos = 0;
  // Declared outside the loop because value may point into it during the call to pair. The next
  // braced value with a doubled brace overwrites it, so pair must copy what it wants to keep.
  WString unescaped;
  while (pos < end) {
    while (pos < end && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' ||
                         text[pos] == '\n' || text[pos] == sep))
      ++pos;
    // Only separators and blanks were left. "UID=a;" ends well, since the loop has already stopped
    // at the end, whereas "UID=a; " comes here and counts as malformed.
    if (pos >= end) return false;
    const int64_t keyStart = pos;
    while (pos < end && text[pos] != '=' && text[pos] != sep) ++pos;
    // A last key with nothing after it, as in "UID=a;PWD", is malformed; UID has been handed out
    // by then.
    if (pos >= end) return false;
    const int64_t keyLength = pos - keyStart;
    ++pos;  // the value starts after the "=" or separator
    const SQLWCHAR* value = text + pos;
    int64_t valueLength = 0;
    const bool braced = pos < end && text[pos] == '{';
    if (braced) {
      const int64_t valueStart = ++pos;
      bool doubled = false;
      // Stops at the first "}" that is not followed by another. In "{a}}b};UID=x" the pair of
      // braces after a is stepped over as one, and the brace before ";" closes the value.
      while (pos < end && (text[pos] != '}' || (pos + 1 < end && text[pos + 1] == '}'))) {
        if (text[pos] == '}') {
          doubled = true;
          ++pos;
        }
        ++pos;
      }
      // No closing brace: what was read is not handed out.
      if (pos >= end) return false;
      value = text + valueStart;
      valueLength = pos - valueStart;
      // Only values that held "}}" pay for a copy; others are handed out as a view of the original
      // text. For "{a}}b}" the raw piece is a}}b with 4 units, and the copy is a}b with 3.
      if (doubled) {
        unescaped.clear();
        for (int64_t i = valueStart; i < pos; ++i) {
          unescaped.push_back(text[i]);
          if (text[i] == '}') ++i;
        }
        value = unescaped.data();
        valueLength = static_cast<int64_t>(unescaped.size());
      }
      ++pos;  // the closing brace
    } else {
      while (pos < end && text[pos] != sep) ++pos;
      valueLength = (text + pos) - value;
    }
    // The value has no terminator of its own, so the callback must go by valueLength.
    pair(keyStart, keyLength, value, valueLength);
    // Text between the closing brace and the separator, as in "PWD={a}b", makes the string
    // malformed, though the pair itself has already been handed out.
    if (braced && pos < end && text[pos] != sep) return false;
    if (pos < end) ++pos;  // the separator
  }
  return true;
}

// Whether a value must go in braces to read back as itself: it holds a
// separator, a brace or an equals sign, or starts or ends with a blank.
bool NeedsBraces(const SQLWCHAR* value) {
  // The same four characters that WalkPairs passes over before a key.
  auto blank = [](SQLWCHAR c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  const SQLWCHAR* p = value;
  for (; *p != 0; ++p)
    if (*p == ';' || *p == '{' || *p == '}' || *p == '=') return true;
  // The first test covers the empty value, for which p[-1] would lie before the text. An empty
  // value needs no braces.
  return p != value && (blank(value[0]) || blank(p[-1]));
}

// The code page an application code-page value names: decimal digits,
// blanks around them allowed, naming a code page the tables know (the
// legacy AppCodePage and ACP numbers through their own table); -1 for any
// other value.
long CodePageValue(const SQLWCHAR* value, int64_t length, bool legacy) {
  int64_t b = 0, e = length;
  while (b < e && (value[b] == ' ' || value[b] == '\t')) ++b;
  while (e > b && (value[e - 1] == ' ' || value[e - 1] == '\t')) --e;
  // Nine digits at most keep the sum below 1,000,000,000, which fits a long even where that has 32
  // bits.
  if (e == b || e - b > 9) return -1;
  long number = 0;
  for (int64_t i = b; i < e; ++i) {
    if (value[i] < '0' || value[i] > '9') return -1;
    number = number * 10 + (value[i] - '0');
  }
  // Only the check uses the translated id. The number is returned as it was written, because
  // ReadApplicationCodePage puts it back under the same keyword, where it would be translated a
  // second time otherwise.
  const long id = legacy ? ucnvUnilibToIANA(number) : number;
  if (number <= 0 || id <= 0 || ucnvIANAidToICUname(id) == nullptr) return -1;
  return number;
}

// The field must have room for units + 1 elements, as the terminator comes on top of the limit.
// Longer values are cut.
void CopyField(SQLWCHAR* field, size_t units, const SQLWCHAR* value) {
  size_t n = Length(value);
  if (n > units) n = units;
  memcpy(field, value, n * sizeof(SQLWCHAR));
  field[n] = 0;
}

}  // namespace

// Bit n admits keyword number n, under its full name and its aliases alike. Numbers left out, such
// as Server (5), Network (12) and Trusted_Connection (20), are unknown keys to a parse with this
// mask.
const uint64_t kDriverConnectKeywords =
    Bit(2) | Bit(4) | Bit(6) | Bit(7) | Bit(8) | Bit(9) | Bit(10) | Bit(11) | Bit(13) | Bit(24) |
    Bit(25) | Bit(29) | Bit(31) | Bit(32) | Bit(34) | Bit(35) | Bit(36) | Bit(37) | Bit(38) |
    Bit(39) | Bit(40) | Bit(41) | Bit(42) | Bit(43) | Bit(45) | Bit(46) | Bit(48) | Bit(49) |
    Bit(50) | Bit(51) | Bit(52) | Bit(53) | Bit(54);
const uint64_t kBrowseConnectKeywords = Bit(2) | Bit(4) | Bit(6) | Bit(7) | Bit(8) | Bit(9) |
                                        Bit(10) | Bit(11) | Bit(13) | Bit(24) | Bit(25);
// A subset of kBrowseConnectKeywords. DSN, Driver, UID, PWD and Address are the ones not in it.
const uint64_t kBrowseOptionalKeywords = Bit(8) | Bit(9) | Bit(10) | Bit(11) | Bit(24) | Bit(25);

// The full names stand before the aliases, so 38 gives ReportCodePageConversionErrors and not
// RCCE. Numbers without a row, such as 44 and 47, give null, which callers looping over all
// numbers must allow for.
const SQLWCHAR* KeywordName(int number) {
  if (number < 0 || number >= kKeywordCount) return nullptr;
  for (const KeywordRow& row : kKeywordTable)
    if (row.number == number) return W(row.keyword);
  return nullptr;
}

// Never returns null: a keyword without a default gives the empty string, so the result can be
// compared and copied directly.
const SQLWCHAR* KeywordDefault(int number) {
  for (const DefaultRow& row : kDefaults)
    if (row.number == number) return W(row.value);
  return W(u"");
}

// Gives -1 both for a name that is in no row and for one the mask does not admit; the caller
// cannot tell the two apart.
int FindKeyword(const SQLWCHAR* key, int length, uint64_t mask) {
  if (length <= 0 || length > kMaxKeyLength) return -1;
  for (const KeywordRow& row : kKeywordTable)
    if ((mask & Bit(row.number)) && EqualNoCaseN(key, length, W(row.keyword))) return row.number;
  return -1;
}

// Returns 1 when the text is well formed and every key is known, else 0. The slots are filled
// either way with whatever could be read, so a 0 may still mean a usable set of values. For a
// keyword given twice the first value stays: "UID=a;UID=b" leaves a. Slots that already carry
// kSlotFromString on entry are left alone in the same way.
int ParseConnectionString(const SQLWCHAR* text, int64_t length, AttributeSlot* slots,
                          uint64_t mask, int* tooLong, std::u16string* unknown, bool codePageKeywords) {
  if (text == nullptr) return 1;
  SQLWCHAR sep = ';';
  int64_t end = 0;
  if (!StringBounds(text, length, &sep, &end)) return 0;
  int result = 1;
  const bool wellFormed = WalkPairs(text, end, sep, [&](int64_t keyStart, int64_t keyLength, const SQLWCHAR* value,
                                                         int64_t valueLength) {
    const int number = keyLength <= kMaxKeyLength
                           ? FindKeyword(text + keyStart, static_cast<int>(keyLength), mask)
                           : -1;
    if (number < 0 && codePageKeywords && AppCodePageKeywordOf(text + keyStart, keyLength) != kNotCodePageKeyword) {
      // Read by ReadApplicationCodePage.
    } else if (number < 0) {
      // result is still 1 only until the first bad key, so unknown names that first one and later
      // ones do not replace it. The name loses its trailing blanks and is cut to 128 units.
      if (result != 0 && unknown != nullptr) {
        int64_t keyEnd = keyStart + keyLength;
        while (keyEnd > keyStart && (text[keyEnd - 1] == ' ' || text[keyEnd - 1] == '\t')) --keyEnd;
        unknown->assign(reinterpret_cast<const char16_t*>(text + keyStart),
                        size_t(std::min<int64_t>(keyEnd - keyStart, 128)));
      }
      // The walk goes on after an unknown key, so the pairs behind it still reach their slots.
      result = 0;
    } else if (!(slots[number].flags & kSlotFromString)) {
      // The caller sets *tooLong to a negative number beforehand; the first keyword with more than
      // 4095 units is noted there. Its value is still stored, cut to the limit.
      if (tooLong != nullptr && *tooLong < 0 && valueLength > kMaxStringValue) *tooLong = number;
      slots[number].flags |= kSlotGiven | kSlotFromString;
      SetValue(&slots[number], value, static_cast<size_t>(valueLength), kMaxStringValue);
      // Whichever of DSN and Driver comes first wins.
      if (number == kKwDsn) slots[kKwDriver].flags |= kSlotFromString;
      // The other slot gets kSlotFromString without kSlotGiven: it blocks a later pair but holds
      // no value. After "DSN=x;Driver=y", Driver is neither stored nor written to the output
      // string.
      if (number == kKwDriver) slots[kKwDsn].flags |= kSlotFromString;
    }
  });
  return wellFormed ? result : 0;
}

// Settles one slot in a fixed order: a value already given, then a non-empty one in the section,
// then the default. An empty value in the section counts as absent. kSlotDefault keeps a value out
// of the composed string, which is why a given value is also compared with the default: "QT=0" is
// marked and not written back.
void ReadDsnAttribute(ConnectionHandle* connection, const SQLWCHAR* dsn, AttributeSlot* slots,
                      int number, const SQLWCHAR* keyword, const SQLWCHAR* def) {
  AttributeSlot& slot = slots[number];
  if (def == nullptr) def = W(u"");
  if (Given(slot)) {
    if (def[0] != 0 && EqualNoCase(slot.value, def)) slot.flags |= kSlotDefault;
    return;
  }
  WString value = ReadIniValue(connection, dsn != nullptr ? dsn : W(u""), keyword, Bit(number));
  if (!value.empty()) {
    SetValue(&slot, value.data(), value.size(), kMaxSlotValue);
    // A section value equal to the default is stored but not marked as given. Any other one, say 5
    // for QueryTimeout, counts as given and reaches the output string.
    if (!EqualNoCase(slot.value, def)) {
      slot.flags |= kSlotGiven | kSlotFromIni;
      slot.flags &= static_cast<uint16_t>(~kSlotDefault);
    } else {
      slot.flags |= kSlotDefault;
    }
    return;
  }
  SetValue(&slot, def);
  if (def[0] != 0) slot.flags |= kSlotDefault;
}

// Only whole words count, in any case and with blanks around them: " yes " is on, "2" and "yes
// please" are kUnknown. Blank text is kEmpty, which SettleToggles accepts and ToggleIsOn resolves
// by the default.
Toggle ReadToggle(const SQLWCHAR* value) {
  if (value == nullptr) return Toggle::kEmpty;
  size_t from = 0, to = Length(value);
  while (from < to && (value[from] == ' ' || value[from] == '\t')) ++from;
  while (to > from && (value[to - 1] == ' ' || value[to - 1] == '\t')) --to;
  if (from == to) return Toggle::kEmpty;
  static const char16_t* const kOn[] = {u"1", u"Yes", u"True", u"On"};
  static const char16_t* const kOff[] = {u"0", u"No", u"False", u"Off"};
  const int length = static_cast<int>(to - from);
  for (const char16_t* word : kOn)
    if (EqualNoCaseN(value + from, length, W(word))) return Toggle::kOn;
  for (const char16_t* word : kOff)
    if (EqualNoCaseN(value + from, length, W(word))) return Toggle::kOff;
  return Toggle::kUnknown;
}

// Only the keywords listed here are checked by SettleToggles. One that takes more than on and off,
// such as OutOfBandBehavior with its 0 to 2, must stay out, or its other values would be refused.
bool IsToggleKeyword(int number) {
  switch (number) {
    case kKwAutoTranslate: case kKwQueryLogOn: case kKwStatsLogOn: case kKwTrustedConnection:
    case kKwOdbcAppCompat: case kKwQuotedId: case kKwAnsiNpw: case kKwLoadBalancing:
    case kKwUseCodePageFallback: case kKwEnableSqlWchar: case kKwSnapshotSerializable:
    case kKwSupportNumericPrecisionGreaterThan38: case kKwPadVarbinary: case kKwEnableBigint:
    case kKwReportDateTimeType: case kKwFetchTwfVudTime: case kKwFetchTswtzAsTimestamp:
    case kKwSendTimestampEscapeAsString: case kKwEnableCancelTimeout:
      return true;
    default:
      return false;
  }
}

int ToggleIsOn(const AttributeSlot& slot, int number) {
  switch (ReadToggle(slot.value)) {
    case Toggle::kOn: return 1;
    case Toggle::kOff: return 0;
    default: break;
  }
  // Load balancing has no written default: it is on unless turned off.
  if (number == kKwLoadBalancing) return 1;
  // Reached for empty and unknown values alike. A keyword whose default is empty is off, apart
  // from load balancing above.
  return ReadToggle(KeywordDefault(number)) == Toggle::kOn ? 1 : 0;
}

// "1" becomes "Yes" and "0" becomes "No". No is flagged as the default and so stays out of the
// output string; Yes loses that flag so that it is written. Empty and unknown values stay as they
// are.
void NormalizeYesNo(AttributeSlot* slot) {
  const Toggle value = ReadToggle(slot->value);
  if (value == Toggle::kOn) {
    SetValue(slot, W(u"Yes"));
    slot->flags &= static_cast<uint16_t>(~kSlotDefault);
  } else if (value == Toggle::kOff) {
    SetValue(slot, W(u"No"));
    slot->flags |= kSlotDefault;
  }
}

// Carries three keywords over to connection attributes. What the application set itself, as
// recorded in setByApplication, takes precedence over both string and section. The slots must have
// been read and their toggles settled before.
void ApplyKeywordOptions(ConnectionHandle* connection, AttributeSlot* slots, const SQLWCHAR*) {
  auto setByApp = [&](int32_t attribute) {
    int s = ConnectionAttributeSlot(attribute);
    return s >= 0 && (connection->setByApplication & Bit(s)) != 0;
  };
  auto store = [&](int32_t attribute, int64_t value) {
    int s = ConnectionAttributeSlot(attribute);
    if (s >= 0) connection->attributes[s] = value;
  };
  if (!setByApp(kAttrProceduresForPrepare)) {
    // Only the first character counts, read as a digit: "0" stores 0 and clears one capability
    // bit, "2" stores 2 and sets another, "1" stores 1 and changes neither.
    SQLWCHAR first = slots[kKwUseProcForPrepare].value[0];
    store(kAttrProceduresForPrepare, static_cast<int64_t>(first) - '0');
    if (first == '0') connection->capabilityFlags &= ~0x800u;
    if (first == '2') connection->capabilityFlags |= 0x1000u;
  }
  // When the keyword was not given, the attribute keeps the value it already has; the default from
  // the table is not stored over it.
  if (!setByApp(kAttrQuotedIdentifiers) && Given(slots[kKwQuotedId]))
    store(kAttrQuotedIdentifiers, ToggleIsOn(slots[kKwQuotedId], kKwQuotedId));
  if (!setByApp(kAttrAnsiNulls) && Given(slots[kKwAnsiNpw]))
    store(kAttrAnsiNulls, ToggleIsOn(slots[kKwAnsiNpw], kKwAnsiNpw));
  connection->flags &= static_cast<uint16_t>(~kConnSessionFlag);
}

int GetProgramName(char* buffer, int size) {
  // The text handed back is always empty. The test lets a null buffer or a size of zero pass
  // without a write.
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  return 0;
}

// A given slot is used as it stands, even when empty, so "WSID=" keeps the host name out.
// Otherwise the section is read, and a value equal to the default counts as none. Each name is cut
// to 128 units.
void SetLoginNames(ConnectionHandle* connection, const AttributeSlot* slots) {
  const SQLWCHAR* dsn = slots[kKwDsn].value;
  auto name = [&](int number) {
    if (Given(slots[number])) return WString(slots[number].value);
    WString value = ReadIniValue(connection, dsn, KeywordName(number), Bit(number));
    const SQLWCHAR* def = KeywordDefault(number);
    return def != nullptr && EqualNoCase(value.c_str(), def) ? WString() : value;
  };
  WString workstation = name(kKwWsid);
  if (workstation.empty() && !Given(slots[kKwWsid]) && ProcessHostName() != nullptr)
    workstation = ProcessHostName();
  CopyField(connection->workstationId, 128, workstation.c_str());
  CopyField(connection->applicationName, 128, name(kKwApp).c_str());
}

// Expects slots already filled from the connection string, which is passed along only for the
// code-page scan at the end. connection may be null: the slots are then completed and the
// process-wide settings still take effect, but no connection field is touched. Each batch of reads
// must come before the code that uses its slots.
void ReadConnectionAttributes(ConnectionHandle* connection, ConnectionAttributeRecord* record,
                              void*, const SQLWCHAR* connectionString, int64_t length,
                              std::vector<std::u16string>* refusedToggles) {
  AttributeSlot* s = record->slots;
  const SQLWCHAR* dsn = s[kKwDsn].value;

  // A saved or file DSN keeps only its file name.
  auto afterBackslash = [](const SQLWCHAR* v) {
    const SQLWCHAR* last = nullptr;
    for (const SQLWCHAR* p = v; *p != 0; ++p)
      if (*p == '\\') last = p;
    return last != nullptr ? last + 1 : v;
  };
  if (Given(s[kKwSaveFile])) {
    WString name = afterBackslash(s[kKwSaveFile].value);
    SetValue(&s[kKwFileDsn], name.c_str());
    s[kKwFileDsn].flags |= kSlotGiven | kSlotFromString;
  } else if (Given(s[kKwFileDsn])) {
    // The name goes through a string of its own because it is the tail of the very slot it is
    // written to; a direct copy would overlap.
    WString name = afterBackslash(s[kKwFileDsn].value);
    SetValue(&s[kKwFileDsn], name.c_str());
  }

  Read(connection, dsn, s, kKwUid);
  // The current catalog set by the application stands for Database.
  if (!Given(s[kKwDatabase])) {
    // Reached only when the string named no Database. The catalog set on the connection therefore
    // yields to the string but wins over the section.
    const SQLWCHAR* catalog =
        connection != nullptr
            ? reinterpret_cast<const SQLWCHAR*>(
                  GetConnectionAttributeSlot(connection, SQL_ATTR_CURRENT_CATALOG))
            : nullptr;
    if (catalog != nullptr && catalog[0] != 0) {
      SetValue(&s[kKwDatabase], catalog);
      s[kKwDatabase].flags |= kSlotGiven | kSlotDerived;
    } else {
      Read(connection, dsn, s, kKwDatabase);
    }
  }
  Read(connection, dsn, s, kKwLanguage);
  // The login name is the user id of last resort.
  if (!Given(s[kKwUid])) {
    Read(connection, dsn, s, kKwUid);
    const char* login = ProcessLoginName();
    if (!Given(s[kKwUid]) && login != nullptr && login[0] != '\0') {
      WString w;
      // Each byte of the login name becomes one unit. Going through unsigned char keeps bytes
      // above 0x7F from turning negative and widening to 0xFFxx.
      for (const char* p = login; *p != '\0'; ++p) w.push_back(static_cast<unsigned char>(*p));
      SetValue(&s[kKwUid], w.c_str());
      s[kKwUid].flags |= kSlotGiven | kSlotDerived;
    }
  }
  // Workstation id: the section, else the host name.
  if (!Given(s[kKwWsid])) {
    Read(connection, dsn, s, kKwWsid);
    const SQLWCHAR* host = ProcessHostName();
    if (!Given(s[kKwWsid]) && host != nullptr && host[0] != 0) {
      SetValue(&s[kKwWsid], host);
      s[kKwWsid].flags |= kSlotGiven | kSlotDerived;
    }
  }
  // Application name: the section; no program name on this platform.
  if (!Given(s[kKwApp])) {
    Read(connection, dsn, s, kKwApp);
    if (!Given(s[kKwApp]) || s[kKwApp].value[0] == 0) {
      char program[256];
      GetProgramName(program, sizeof program);
    }
  }
  if (connection != nullptr) SetLoginNames(connection, s);

  // Failover settings and the conversion-error policy.
  for (int n : {kKwAlternateServers, kKwConnectionRetryCount, kKwConnectionRetryDelay,
                kKwLoadBalancing, kKwReportCodePageConversionErrors})
    Read(connection, dsn, s, n);
  // Integer settings.
  for (int n : {kKwUseCodePageFallback, kKwSupportNumericPrecisionGreaterThan38, kKwPadVarbinary,
                kKwEnableSqlWchar, kKwEnableBigint, kKwSnapshotSerializable,
                kKwOctetSizeCalculation, kKwReportDateTimeType, kKwFetchTwfVudTime,
                kKwFetchTswtzAsTimestamp, kKwQueryTimeout, kKwEnableCancelTimeout,
                kKwSendTimestampEscapeAsString, kKwOutOfBandBehavior})
    Read(connection, dsn, s, n);
  // Covers all toggles, also those whose section entry is read further down. A refused value from
  // the string loses kSlotGiven here, so for QuotedId or AnsiNPW the later Read turns to the
  // section.
  SettleToggles(s, refusedToggles);
  if (connection != nullptr) {
    connection->reportConversionErrors = IntOf(s[kKwReportCodePageConversionErrors]);
    connection->codePageFallback = ToggleIsOn(s[kKwUseCodePageFallback], kKwUseCodePageFallback);
    connection->precisionOver38 =
        ToggleIsOn(s[kKwSupportNumericPrecisionGreaterThan38], kKwSupportNumericPrecisionGreaterThan38);
    connection->padVarbinary = ToggleIsOn(s[kKwPadVarbinary], kKwPadVarbinary);
    connection->enableSqlWchar = ToggleIsOn(s[kKwEnableSqlWchar], kKwEnableSqlWchar);
    connection->enableBigint = ToggleIsOn(s[kKwEnableBigint], kKwEnableBigint);
    connection->snapshotSerializable = ToggleIsOn(s[kKwSnapshotSerializable], kKwSnapshotSerializable);
    connection->octetSizeCalculation = IntOf(s[kKwOctetSizeCalculation]);
    connection->reportDateTimeType = ToggleIsOn(s[kKwReportDateTimeType], kKwReportDateTimeType);
    connection->fetchTimeWithFractionAsTime = ToggleIsOn(s[kKwFetchTwfVudTime], kKwFetchTwfVudTime);
    connection->fetchTimestampWithTimeZoneAsTimestamp =
        ToggleIsOn(s[kKwFetchTswtzAsTimestamp], kKwFetchTswtzAsTimestamp);
    connection->queryTimeout = IntOf(s[kKwQueryTimeout]);
    // The statements' query time-out: -1 counts as none.
    const int64_t statementTimeout = connection->queryTimeout == -1 ? 0 : connection->queryTimeout;
    const int timeoutSlot = StatementAttributeSlot(SQL_ATTR_QUERY_TIMEOUT);
    if (timeoutSlot >= 0 && timeoutSlot < kStmtAttrSlotCount) {
      connection->defaultStatementAttributes[timeoutSlot] = statementTimeout;
      // Statements that already exist hold their own copy of the attribute, which a change of the
      // connection's default would not reach.
      ForEachStatement(connection, [&](StatementHandle* statement) {
        statement->attributes[timeoutSlot] = statementTimeout;
        return true;
      }, true);
    }
    connection->enableCancelTimeout = ToggleIsOn(s[kKwEnableCancelTimeout], kKwEnableCancelTimeout);
    connection->timestampEscapesAsText = ToggleIsOn(s[kKwSendTimestampEscapeAsString], kKwSendTimestampEscapeAsString);
    const SQLWCHAR* oob = s[kKwOutOfBandBehavior].value;
    // Accepts exactly one character from 0 to 2. Anything else, such as "3", "01" or an empty
    // value, gives 2, the same as the default.
    connection->outOfBandBehavior =
        (oob[0] >= '0' && oob[0] <= '2' && oob[1] == 0) ? static_cast<uint8_t>(oob[0] - '0') : 2;
  }
  // Process-wide choices: the last connect wins.
  Read(connection, dsn, s, kKwOdbcAppCompat);
  SettleToggles(s, refusedToggles);
  SetAppCompatibleMode(ToggleIsOn(s[kKwOdbcAppCompat], kKwOdbcAppCompat) != 0);
  Read(connection, dsn, s, kKwOdbcQiBehavior);
  // Four units are compared so that the terminator takes part: only "new" in lower case matches,
  // while "New" and "newer" do not.
  SetQiBehaviorNew(std::char_traits<SQLWCHAR>::compare(s[kKwOdbcQiBehavior].value, W(u"new"), 4) == 0);
  // The debug switch of the data source: at most one character.
  {
    WString level = ReadIniValue(connection, dsn, W(u"ZURizuzging"), kProfileNotUtf8TraceLevel);
    if (level.size() > 1) level.resize(1);
    // The level is written on every call, so a data source without the key sets it back to 0.
    SetNetTraceLevel(level.empty() ? 0 : WideToInt(level.c_str()));
  }
  // The values that become connection attributes at the end, unless the
  // application set those attributes itself.
  for (int n : {kKwUseProcForPrepare, kKwQuotedId, kKwAnsiNpw}) Read(connection, dsn, s, n);
  SettleToggles(s, refusedToggles);
  // Address: given, else built from the section's IP address and port.
  Read(connection, dsn, s, kKwAddress);
  if (Given(s[kKwAddress])) {
    // A comma marks an address that already names its port. One without it goes to
    // LookupServerInstance together with the slots.
    bool hasComma = false;
    for (const SQLWCHAR* p = s[kKwAddress].value; *p != 0; ++p) hasComma |= *p == ',';
    if (!hasComma && connection != nullptr)
      LookupServerInstance(connection, s);
  } else {
    Read(connection, dsn, s, kKwServerIpAddress);
    Read(connection, dsn, s, kKwServerPortNumber);
    // An address "dbhost" with port "5000" becomes "dbhost,5000"; without a port no comma is
    // added.
    WString address = s[kKwServerIpAddress].value;
    if (s[kKwServerPortNumber].value[0] != 0) {
      address.push_back(',');
      address += s[kKwServerPortNumber].value;
    }
    SetValue(&s[kKwAddress], address.c_str());
    // The built address counts as given, even if it is empty, and as neither derived nor default.
    // It is therefore copied to the connection below and written to the output string.
    s[kKwAddress].flags |= kSlotGiven;
    s[kKwAddress].flags &= static_cast<uint16_t>(~(kSlotDerived | kSlotDefault));
  }
  Read(connection, dsn, s, kKwDescription);
  Read(connection, dsn, s, kKwUid);
  // Yes/No keywords the prompt may set take one spelling; a
  // UseProcForPrepare of 1 is the default value.
  NormalizeYesNo(&s[kKwQueryLogOn]);
  NormalizeYesNo(&s[kKwStatsLogOn]);
  NormalizeYesNo(&s[kKwTrustedConnection]);
  if (s[kKwUseProcForPrepare].value[0] == '1' && s[kKwUseProcForPrepare].value[1] == 0)
    s[kKwUseProcForPrepare].flags |= kSlotDefault;

  if (connection == nullptr) return;
  ReadApplicationCodePage(connection, connectionString, length);
  // The connection fields the values feed.
  if (Given(s[kKwDsn])) CopyField(connection->dataSourceName, 32, s[kKwDsn].value);
  if (Given(s[kKwUid])) CopyField(connection->loginId, 128, s[kKwUid].value);
  if (Given(s[kKwPwd])) CopyField(connection->password, 128, s[kKwPwd].value);
  if (Given(s[kKwNetwork])) CopyField(connection->network, 4096, s[kKwNetwork].value);
  if (Given(s[kKwAddress])) CopyField(connection->address, 4096, s[kKwAddress].value);
  ApplyKeywordOptions(connection, s, dsn);
}

// Builds a short string of its own from the caller's and has the library search that one. For
// "IACP= 4 ;PWD={IACP=9}" it holds "IACP=4;" and nothing of the password.
void ReadApplicationCodePage(ConnectionHandle* connection, const SQLWCHAR* connectionString, int64_t length) {
  // The lookup is handed only what the keyword parser reads as the
  // code-page keywords and the data source, so that a value in braces (a
  // password holding "IACP=4") is only a value; a code-page value that
  // names no code page is passed over, to be told of.
  connection->refusedCodePageValue[0] = '\0';
  std::u16string pairs;
  SQLWCHAR sep = ';';
  int64_t end = 0;
  if (connectionString != nullptr && StringBounds(connectionString, length, &sep, &end)) {
    const SQLWCHAR* text = connectionString;
    // The result of the walk is not needed: in a malformed string the pairs before the fault still
    // count.
    WalkPairs(text, end, sep, [&](int64_t keyStart, int64_t keyLength, const SQLWCHAR* valueText, int64_t valueLength) {
      const SQLWCHAR* key = text + keyStart;
      int64_t keyEnd = keyLength;
      while (keyEnd > 0 && (key[keyEnd - 1] == ' ' || key[keyEnd - 1] == '\t')) --keyEnd;
      const std::u16string value(reinterpret_cast<const char16_t*>(valueText), size_t(valueLength));
      if (EqualNoCaseN(key, static_cast<int>(keyEnd), W(u"DSN"))) {
        // The pairs are joined with ";" and no braces, so a name that holds a ";" would fall apart
        // into further pairs. Such a name is left out.
        if (value.find(u';') == std::u16string::npos) pairs += u"DSN=" + value + u";";
        return;
      }
      const AppCodePageKeyword kind = AppCodePageKeywordOf(key, keyLength);
      if (kind == kNotCodePageKeyword) return;
      const long number = CodePageValue(valueText, valueLength, kind == kCodePageLegacy);
      const std::u16string name(reinterpret_cast<const char16_t*>(key), size_t(keyEnd));
      if (number >= 0) {
        const std::string digits = std::to_string(number);
        pairs += name + u"=" + std::u16string(digits.begin(), digits.end()) + u";";
      } else if (connection->refusedCodePageValue[0] == '\0') {
        std::string shown;
        // Anything outside printable ASCII is shown as "?", so the text can be stored one byte per
        // character. The cut that follows leaves one byte for the terminator.
        for (char16_t unit : name + u"=" + value) shown.push_back(unit >= 0x20 && unit < 0x7F ? char(unit) : '?');
        shown.resize(std::min(shown.size(), sizeof connection->refusedCodePageValue - 1));
        std::memcpy(connection->refusedCodePageValue, shown.c_str(), shown.size() + 1);
      }
    });
  }
  char* dsnCopy = nullptr;
  // Null is passed only when there was no connection string at all. A string without any of these
  // keywords passes an empty text.
  long codePage = ucnvGetAppCodePageWEx(connectionString != nullptr ? reinterpret_cast<const unsigned short*>(pairs.c_str())
                                                                    : nullptr,
                                        static_cast<unsigned long>(pairs.size()), &dsnCopy,
                                        connection->refusedLocaleCodeset,
                                        sizeof connection->refusedLocaleCodeset);
  ucnv_free(dsnCopy);
  connection->clientCodePage = static_cast<int32_t>(codePage);
  connection->serverCodePage = connection->clientCodePage;
}

// Turns the bits that ReadIniValue collected into one warning per keyword. The bits are cleared
// first, so each note is told once. A result of SQL_SUCCESS becomes SQL_SUCCESS_WITH_INFO when
// something was told; any other result is returned unchanged, so an error stays an error.
int TellProfileNotUtf8(ConnectionHandle* connection, int result) {
  const uint64_t noted = connection->profileNotUtf8;
  connection->profileNotUtf8 = 0;
  if (noted == 0) return result;
  const std::string page = ProfileFallbackCodePageName();
  auto tell = [&](const char16_t* name) {
    std::string what;
    // The names come from the keyword table or the literals below and are plain ASCII, so
    // narrowing them loses nothing.
    for (const char16_t* p = name; *p != 0; ++p) what.push_back(char(*p));
    PostTextNaming(connection, kMsgProfileValueNotUtf8, what + " (" + page + ")", u"01000");
  };
  for (int n = 0; n < kKeywordCount; ++n)
    if ((noted & Bit(n)) && KeywordName(n) != nullptr) tell(reinterpret_cast<const char16_t*>(KeywordName(n)));
  if (noted & kProfileNotUtf8TraceLevel) tell(u"ZURizuzging");
  if (noted & kProfileNotUtf8TdsVersion) tell(u"TDS");
  return result == SQL_SUCCESS ? SQL_SUCCESS_WITH_INFO : result;
}

// Appends the keywords numbered first to last to whatever text already holds, in number order and
// not in the order they were given. Bounds outside the table are pulled in. Only slots that are
// given and not the default are written.
void ComposeOutConnectionString(ConnectionHandle* connection, const AttributeSlot* slots, int first, int last,
                                WString* text) {
  WString& out = *text;
  if (first < 0) first = 0;
  if (last >= kKeywordCount) last = kKeywordCount - 1;
  for (int n = first; n <= last; ++n) {
    const AttributeSlot& slot = slots[n];
    const SQLWCHAR* name = KeywordName(n);
    if (name == nullptr || !(slot.flags & kSlotGiven) || (slot.flags & kSlotDefault)) continue;
    if (!out.empty()) out.push_back(';');
    if (slot.flags & kSlotOptional) out.push_back('*');
    out += name;
    // A requested slot is written as a question to the user, name:label=?, and its value is left
    // out. With kSlotOptional a "*" stands in front of the name.
    if (slot.flags & kSlotRequested) {
      SQLWCHAR label[4146];
      label[0] = 0;
      LoadDriverString(connection, kKeywordLabelStringBase + n, label, 4146);
      out.push_back(':');
      out += label;
      out += W(u"=?");
    } else {
      out.push_back('=');
      // Written so that the parser reads back exactly this value: braced
      // where needed, every "}" inside doubled. A value that merely ended
      // at a ";" would let it smuggle keywords (another Address) into a
      // reconnect with this string.
      if (NeedsBraces(slot.value)) {
        // The value a}b is written as {a}}b}, which WalkPairs turns back into a}b.
        out.push_back('{');
        for (const SQLWCHAR* p = slot.value; *p != 0; ++p) {
          out.push_back(*p);
          if (*p == '}') out.push_back('}');
        }
        out.push_back('}');
      } else {
        out += slot.value;
      }
    }
  }
}

// The copier counts bytes, while *outLength is in UTF-16 units, hence the division by 2. The count
// is held at 32767, the most an SQLSMALLINT can carry: 80000 bytes would be 40000 units and are
// told as 32767. After SQL_ERROR *outLength is left untouched.
int PutOutConnectionString(ConnectionHandle* connection, const WString& text, SQLWCHAR* output,
                           SQLSMALLINT size, SQLSMALLINT* outLength) {
  int64_t bytes = 0;
  const int rc = CopyOutText(connection, text.data(), static_cast<int64_t>(text.size()), output, size, &bytes,
                             TextUnit::kUnits);
  if (rc != SQL_ERROR && outLength != nullptr) *outLength = SQLSMALLINT(std::min<int64_t>(bytes / 2, 32767));
  return rc;
}

// Returns null when the allocation fails. Only the handle type and the connection are set here;
// the slots are as HandleAlloc hands them out. Release the record through
// FreeConnectionAttributeRecord with the same connection.
ConnectionAttributeRecord* AllocConnectionAttributeRecord(ConnectionHandle* connection) {
  auto* record = static_cast<ConnectionAttributeRecord*>(
      HandleAlloc(connection, static_cast<int64_t>(sizeof(ConnectionAttributeRecord))));
  if (record != nullptr) {
    record->head.handleType = kHandleAttributeRecord;
    record->connection = connection;
  }
  return record;
}

void FreeConnectionAttributeRecord(ConnectionHandle* connection, ConnectionAttributeRecord* record) {
  if (record == nullptr) return;
  // The record held the password in clear.
  volatile SQLWCHAR* p = record->slots[kKwPwd].value;
  // Writes through a volatile pointer are kept by the compiler, which could otherwise drop them as
  // the memory is freed next. The whole buffer is cleared and not just up to the terminator, so
  // the rest of a longer earlier value goes too.
  for (int i = 0; i < kSlotValueUnits; ++i) p[i] = 0;
  HandleFree(connection, record);
}

