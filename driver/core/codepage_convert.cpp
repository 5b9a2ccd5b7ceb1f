#include "driver/core/codepage_convert.h"

#include <unicode/utf16.h>
#include <unicode/ustring.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "util/text/app_codepage.h"
#include "util/text/codepage_tables.h"

namespace {

// Watches one conversion for characters without a mapping (or malformed
// input) and hands every callback on to whatever the converter had, so the
// substitution that the connection chose still happens.
template <typename Callback>
struct Watch {
  Callback previous;
  const void* previousContext;
  bool lost;
};
using FromWatch = Watch<UConverterFromUCallback>;
using ToWatch = Watch<UConverterToUCallback>;

bool IsLoss(UConverterCallbackReason reason) {
  return reason == UCNV_UNASSIGNED || reason == UCNV_ILLEGAL || reason == UCNV_IRREGULAR;
}

void WatchFromUnicode(const void* context, UConverterFromUnicodeArgs* args, const UChar* units,
                      int32_t length, UChar32 codePoint, UConverterCallbackReason reason,
                      UErrorCode* err) {
  auto* watch = static_cast<FromWatch*>(const_cast<void*>(context));
  if (IsLoss(reason) && !(reason == UCNV_UNASSIGNED && MappedBesideTable(args->converter, codePoint)))
    watch->lost = true;
  if (watch->previous != nullptr)
    watch->previous(watch->previousContext, args, units, length, codePoint, reason, err);
}

void WatchToUnicode(const void* context, UConverterToUnicodeArgs* args, const char* bytes,
                    int32_t length, UConverterCallbackReason reason, UErrorCode* err) {
  auto* watch = static_cast<ToWatch*>(const_cast<void*>(context));
  if (IsLoss(reason)) watch->lost = true;
  if (watch->previous != nullptr)
    watch->previous(watch->previousContext, args, bytes, length, reason, err);
}

// Installs a watch for the life of one conversion and puts the converter's
// own callback back afterwards.
template <typename Callback, Callback kWatch,
          void (*kSet)(UConverter*, Callback, const void*, Callback*, const void**, UErrorCode*)>
class WatchScope {
 public:
  explicit WatchScope(UConverter* cnv) : cnv_(cnv) {
    UErrorCode err = U_ZERO_ERROR;
    kSet(cnv_, kWatch, &watch_, &watch_.previous, &watch_.previousContext, &err);
    installed_ = U_SUCCESS(err);
  }
  ~WatchScope() {
    if (!installed_) return;
    UErrorCode err = U_ZERO_ERROR;
    kSet(cnv_, watch_.previous, watch_.previousContext, nullptr, nullptr, &err);
  }
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;
  bool lost() const { return watch_.lost; }

 private:
  UConverter* cnv_;
  Watch<Callback> watch_{nullptr, nullptr, false};
  bool installed_ = false;
};

using FromWatchScope = WatchScope<UConverterFromUCallback, WatchFromUnicode, ucnv_setFromUCallBack>;
using ToWatchScope = WatchScope<UConverterToUCallback, WatchToUnicode, ucnv_setToUCallBack>;

// Code pages whose bytes 0x00-0x7F are ASCII in every state, so that ASCII
// text can be copied without the converter.
bool ProbeAsciiCompatible(UConverter* cnv) {
  if (ucnv_getMinCharSize(cnv) != 1) return false;
  switch (ucnv_getType(cnv)) {
    case UCNV_EBCDIC_STATEFUL:
    case UCNV_UTF7:
    case UCNV_IMAP_MAILBOX:
    case UCNV_HZ:
    case UCNV_ISO_2022:
    case UCNV_SCSU:
    case UCNV_BOCU1:
      return false;
    case UCNV_SBCS:
    case UCNV_MBCS:
    case UCNV_DBCS: {
      // EBCDIC single-byte tables share the type of ASCII ones: probe.
      char out[4];
      UErrorCode err = U_ZERO_ERROR;
      static const UChar probe[] = {u'A', u'z', u'0'};
      int32_t n = ucnv_fromUChars(cnv, out, sizeof out, probe, 3, &err);
      return U_SUCCESS(err) && n == 3 && memcmp(out, "Az0", 3) == 0;
    }
    default:
      return true;
  }
}

bool AsciiCompatible(UConverter* cnv) {
  // Remembered per thread by converter name: the answer never changes.
  thread_local std::string lastName;
  thread_local bool lastAnswer = false;
  UErrorCode err = U_ZERO_ERROR;
  const char* name = ucnv_getName(cnv, &err);
  if (U_FAILURE(err) || name == nullptr) return ProbeAsciiCompatible(cnv);
  if (lastName != name) {
    lastAnswer = ProbeAsciiCompatible(cnv);
    lastName = name;
  }
  return lastAnswer;
}

// Work area for aligned copies of UTF-16 source text, kept per thread so
// that converting column values does not allocate for each value.
std::vector<UChar>& Scratch() {
  thread_local std::vector<UChar> scratch;
  return scratch;
}

int Policy(const ConnectionHandle* connection) {
  return connection != nullptr ? connection->reportConversionErrors : 0;
}

void ClearLostFlag(ConnectionHandle* connection) {
  if (connection != nullptr) connection->substitutionNotice.lost = 0;
}

bool LostFlag(const ConnectionHandle* connection) {
  return connection != nullptr && connection->substitutionNotice.lost != 0;
}

void Post(ConnectionHandle* connection, int number) {
  if (connection != nullptr) PostDiagMessage(connection, number);
}

// What the connection's policy asks of a conversion that lost characters:
// 1 an error posted, 2 a warning posted. The policy acted on, or 0.
int PostLoss(ConnectionHandle* connection, bool lost) {
  if (!lost) return 0;
  switch (Policy(connection)) {
    case 1: Post(connection, kMsgConversionLossError); return 1;
    case 2: Post(connection, kMsgConvCodePageUnmappable); return 2;
    default: return 0;
  }
}

// Bytes the whole UTF-16 text needs in the converter's code page.
int64_t MeasureFromUnicode(UConverter* cnv, const UChar* text, int64_t units) {
  int64_t total = 0;
  char chunk[4096];
  ucnv_resetFromUnicode(cnv);
  const UChar* src = text;
  const UChar* limit = text + units;
  for (;;) {
    char* target = chunk;
    UErrorCode err = U_ZERO_ERROR;
    ucnv_fromUnicode(cnv, &target, chunk + sizeof chunk, &src, limit, nullptr, true, &err);
    total += target - chunk;
    if (err != U_BUFFER_OVERFLOW_ERROR) break;
  }
  ucnv_resetFromUnicode(cnv);
  return total;
}

int64_t MeasureToUnicode(UConverter* cnv, const char* text, int64_t bytes) {
  int64_t total = 0;
  UChar chunk[2048];
  ucnv_resetToUnicode(cnv);
  const char* src = text;
  const char* limit = text + bytes;
  for (;;) {
    UChar* target = chunk;
    UErrorCode err = U_ZERO_ERROR;
    ucnv_toUnicode(cnv, &target, chunk + 2048, &src, limit, nullptr, true, &err);
    total += target - chunk;
    if (err != U_BUFFER_OVERFLOW_ERROR) break;
  }
  ucnv_resetToUnicode(cnv);
  return total;
}

// ICU fills the target to the last byte and keeps the rest of a character
// that did not fit; the bytes of such a split character are dropped so the
// output ends on a whole character. Returns how many bytes to drop.
int64_t SplitTail(UConverter* cnv, const UChar* src, int64_t srcUnits, const int32_t* offsets,
                  int64_t produced) {
  if (produced <= 0) return 0;
  int32_t k = offsets[produced - 1];
  if (k < 0 || k >= srcUnits) return 0;
  int64_t have = 0;
  while (have < produced && offsets[produced - 1 - have] == k) ++have;
  int32_t charUnits = (U16_IS_LEAD(src[k]) && k + 1 < srcUnits && U16_IS_TRAIL(src[k + 1])) ? 2 : 1;
  char whole[64];
  UErrorCode err = U_ZERO_ERROR;
  int32_t need = ucnv_fromUChars(cnv, whole, sizeof whole, src + k, charUnits, &err);
  return (U_SUCCESS(err) && need > have) ? have : 0;
}

UChar UnitAt(const void* source, int64_t i) {
  UChar u;
  memcpy(&u, static_cast<const char*>(source) + 2 * i, 2);
  return u;
}

}  // namespace

int ConversionErrorMessage(int icuError) {
  if (icuError >= 1 && icuError <= 9) return 20240 + icuError;
  if (icuError == 10) return 20251;
  if (icuError >= 12 && icuError <= 23) return 20240 + icuError;
  return 0;
}

namespace {

constexpr int32_t kIso88591CodePage = 4;

}  // namespace

int CheckClientCodePage(ConnectionHandle* connection) {
  const int32_t page = connection->clientCodePage;
  const int verdict = ucnvAppCodePageUsable(page);
  if (verdict == 0) return 0;
  // Every text of the connection, its messages first, is read through this
  // code page: without it they would be unreadable or fail to convert.
  connection->clientCodePage = connection->serverCodePage = kIso88591CodePage;
  std::string named = std::to_string(page);
  const char* icuName = page > 0 ? ucnvIANAidToICUname(page) : nullptr;
  if (icuName != nullptr) named += std::string(" (") + icuName + ")";
  PostTextNaming(connection, verdict == 1 ? kMsgAppCodePageNoConverter : kMsgAppCodePageNotAscii, named, u"08001");
  return -1;
}

int TellLocaleCodesetFallback(ConnectionHandle* connection, int result) {
  if (connection->refusedCodePageValue[0] != '\0') {
    PostTextNaming(connection, kMsgBadCodePageValue, connection->refusedCodePageValue, u"01S00");
    connection->refusedCodePageValue[0] = '\0';
    if (result == SQL_SUCCESS) result = SQL_SUCCESS_WITH_INFO;
  }
  if (connection->refusedLocaleCodeset[0] == '\0') return result;
  // The name comes from the C library: keep it to printable ASCII.
  std::string name;
  for (const char* p = connection->refusedLocaleCodeset; *p != '\0'; ++p)
    name.push_back(*p > 0x20 && *p < 0x7f ? *p : '?');
  connection->refusedLocaleCodeset[0] = '\0';
  PostTextNaming(connection, kMsgLocaleCodesetFallback, name, u"01000");
  return result == SQL_SUCCESS ? SQL_SUCCESS_WITH_INFO : result;
}

void PostConversionError(ConnectionHandle* connection, int icuError) {
  int number = ConversionErrorMessage(icuError);
  if (number != 0) Post(connection, number);
}

int WideToMultiByte(ConnectionHandle* connection, StatementHandle* /*statement*/,
                    UConverter* converter, const void* source, int64_t sourceBytes,
                    char** destination, int64_t destinationBytes, int64_t* outLength,
                    int allocate, int noTerminator) {
  // The connection's converters and its substitution notice serve every
  // statement of the connection, on whatever thread: one conversion at a
  // time, under the connection's wire lock.
  SectionLock converting(connection != nullptr ? &connection->wireLock : nullptr);
  int64_t ignored = 0;
  if (outLength == nullptr) outLength = &ignored;
  if (destination == nullptr) return 0;
  const bool term = noTerminator == 0;

  if (sourceBytes == 0) {
    if (!allocate && *destination != nullptr && term && destinationBytes > 0)
      (*destination)[0] = '\0';
    *destination = nullptr;
    *outLength = 0;
    return 1;
  }
  if (source == nullptr || (destinationBytes == 0 && !allocate)) {
    *outLength = sourceBytes;
    *destination = nullptr;
    return 1;
  }
  if ((sourceBytes < 0 && sourceBytes != kLengthNts) || destinationBytes < 0) {
    Post(connection, kMsgInvalidLength);
    return 0;
  }
  if (converter == nullptr) {
    PostConversionError(connection, U_ILLEGAL_ARGUMENT_ERROR);
    return 0;
  }
  int64_t units;
  if (sourceBytes == kLengthNts) {
    units = 0;
    while (UnitAt(source, units) != 0) ++units;
    *outLength = kLengthNts;
  } else {
    units = sourceBytes / 2;
    *outLength = sourceBytes;
  }

  char* out;
  if (allocate) {
    out = static_cast<char*>(malloc(destinationBytes > 0 ? destinationBytes : 2));
    if (out == nullptr) {
      Post(connection, kMsgOutOfMemory);
      return 0;
    }
  } else {
    out = *destination;
    if (out == nullptr) return 1;
  }
  const int64_t capacity = destinationBytes > 0 ? destinationBytes : 1;
  // The terminator always fits: the text gets one byte less.
  const int64_t room = term ? capacity - 1 : capacity;
  if (room < 0) {
    if (allocate) free(out);
    *destination = nullptr;
    return 1;
  }

  ClearLostFlag(connection);
  int64_t written = 0;
  int64_t done = 0;
  bool truncated = false;
  bool lost = false;
  if (AsciiCompatible(converter)) {
    while (done < units && written < room) {
      UChar u = UnitAt(source, done);
      if (u >= 0x80) break;
      out[written++] = static_cast<char>(u);
      ++done;
    }
  }
  const UChar* rest = nullptr;
  if (done < units) {
    // An unaligned source is copied into an aligned work area first.
    const char* restBytes = static_cast<const char*>(source) + 2 * done;
    if (reinterpret_cast<uintptr_t>(restBytes) % alignof(UChar) == 0) {
      rest = reinterpret_cast<const UChar*>(restBytes);
    } else {
      std::vector<UChar>& scratch = Scratch();
      scratch.resize(static_cast<size_t>(units - done));
      memcpy(scratch.data(), restBytes, static_cast<size_t>(units - done) * 2);
      rest = scratch.data();
    }
    if (written >= room) {
      truncated = true;
    } else {
      FromWatchScope watch(converter);
      ucnv_resetFromUnicode(converter);
      char* target = out + written;
      const UChar* src = rest;
      UErrorCode err = U_ZERO_ERROR;
      thread_local std::vector<int32_t> offsets;
      offsets.resize(static_cast<size_t>(room - written) + 1);
      char* start = target;
      ucnv_fromUnicode(converter, &target, out + room, &src, rest + (units - done),
                       offsets.data(), true, &err);
      MatchServerTableFromUnicode(converter, rest, src - rest, start, target - start);
      written = target - out;
      lost = watch.lost();
      if (err == U_BUFFER_OVERFLOW_ERROR) {
        truncated = true;
        written -= SplitTail(converter, rest, units - done, offsets.data(), target - start);
      } else if (U_FAILURE(err)) {
        ucnv_resetFromUnicode(converter);
        PostConversionError(connection, err);
        if (allocate) free(out);
        return 0;
      }
    }
  }
  if (term) out[written] = '\0';
  lost = lost || LostFlag(connection);

  int result = 1;
  switch (PostLoss(connection, lost)) {
    case 1:
      if (allocate) free(out);
      return 0;
    case 2:
      result = 0;
      break;
    default:
      break;
  }
  if (truncated) {
    // Tell the caller the length the whole text needs, so that a retry
    // with that much room succeeds.
    int32_t savedLost = connection != nullptr ? connection->substitutionNotice.lost : 0;
    *outLength = done + MeasureFromUnicode(converter, rest, units - done);
    if (connection != nullptr) connection->substitutionNotice.lost = savedLost;
  } else if (sourceBytes != kLengthNts) {
    *outLength = written;
  }
  if (allocate) {
    if (result == 0) {
      free(out);
      *destination = nullptr;
    } else {
      *destination = out;
    }
  }
  return result;
}

int MultiByteToWide(ConnectionHandle* connection, UConverter* converter, const char* source,
                    int64_t sourceBytes, SQLWCHAR** destination, int64_t destinationBytes,
                    int64_t* outLength, int allocate, int noTerminator) {
  // The connection's converters and its substitution notice serve every
  // statement of the connection, on whatever thread: one conversion at a
  // time, under the connection's wire lock.
  SectionLock converting(connection != nullptr ? &connection->wireLock : nullptr);
  int64_t ignored = 0;
  if (outLength == nullptr) outLength = &ignored;
  if (destination == nullptr) return 0;
  const int64_t termUnits = noTerminator ? 0 : 1;
  int64_t length = sourceBytes;
  if (sourceBytes == kLengthNts) {
    length = source != nullptr ? static_cast<int64_t>(strlen(source)) : 0;
    *outLength = kLengthNts;
  } else {
    *outLength = sourceBytes;
  }
  if (source == nullptr || (destinationBytes == 0 && !allocate)) {
    *destination = nullptr;
    return 1;
  }
  if (length < 0) {
    Post(connection, kMsgInvalidLength);
    return 0;
  }
  if (destinationBytes == kLengthNts) destinationBytes = (length + termUnits) * 2;
  if (destinationBytes < 0) {
    Post(connection, kMsgInvalidLength);
    return 0;
  }
  if (converter == nullptr) {
    PostConversionError(connection, U_ILLEGAL_ARGUMENT_ERROR);
    return 0;
  }

  // UTF-16 output needs an even address; an odd caller buffer gets the
  // result through a temporary.
  const bool odd = !allocate && *destination != nullptr &&
                   reinterpret_cast<uintptr_t>(*destination) % alignof(UChar) != 0;
  UChar* out;
  if (allocate || odd) {
    int64_t size = destinationBytes > 0 ? destinationBytes : 2;
    out = static_cast<UChar*>(malloc(static_cast<size_t>(size)));
    if (out == nullptr) {
      Post(connection, kMsgOutOfMemory);
      return 0;
    }
  } else {
    out = reinterpret_cast<UChar*>(*destination);
    if (out == nullptr) return 1;
  }
  const int64_t capacityUnits = destinationBytes / 2;
  const int64_t roomUnits = capacityUnits - termUnits;

  auto deliver = [&](int64_t units) {
    if (odd) {
      memcpy(static_cast<void*>(*destination), out, static_cast<size_t>(units) * 2);
      free(out);
    } else if (allocate) {
      *destination = reinterpret_cast<SQLWCHAR*>(out);
    }
  };

  if (roomUnits < 0) {  // no room even for the terminator
    if (allocate || odd) free(out);
    if (allocate) *destination = nullptr;
    return 1;
  }
  if (length == 0) {
    if (termUnits) out[0] = 0;
    *outLength = 0;
    deliver(termUnits);
    return 1;
  }

  ClearLostFlag(connection);
  UChar* target = out;
  const char* src = source;
  UErrorCode err = U_ZERO_ERROR;
  bool lost;
  {
    ToWatchScope watch(converter);
    ucnv_resetToUnicode(converter);
    ucnv_toUnicode(converter, &target, out + roomUnits, &src, source + length, nullptr, true, &err);
    MatchServerTableToUnicode(converter, source, src - source, out, target - out);
    lost = watch.lost();
  }
  int64_t written = target - out;
  bool truncated = false;
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    truncated = true;
    // Never end on half of a surrogate pair.
    if (written > 0 && U16_IS_LEAD(out[written - 1])) --written;
  } else if (U_FAILURE(err)) {
    ucnv_resetToUnicode(converter);
    PostConversionError(connection, err);
    if (allocate || odd) free(out);
    if (allocate) *destination = nullptr;
    return 0;
  }
  if (termUnits) out[written] = 0;
  lost = lost || LostFlag(connection);

  const int result = PostLoss(connection, lost) != 0 ? 0 : 1;
  if (truncated) {
    int32_t savedLost = connection != nullptr ? connection->substitutionNotice.lost : 0;
    *outLength = MeasureToUnicode(converter, source, length);
    if (connection != nullptr) connection->substitutionNotice.lost = savedLost;
  } else if (sourceBytes != kLengthNts) {
    *outLength = written;
  }
  deliver(written + termUnits);
  return result;
}

namespace {

// Verdicts on charsets, by ICU converter name: whether a charset maps the
// 7-bit bytes to the same UTF-16 units and back without state. Read without
// a lock; a new verdict is published under one.
struct Probed {
  bool transparent = false;
  bool movesControls = false;  // a single-byte table that gives control codes one another's places
  bool foreignSub = false;     // a single-byte table whose substitute is not 0x1A
  uint8_t subByte = 0x1A;      // that substitute
  UChar subReadAs = 0x1A;      // what the table reads that byte as
  bool microAtE6 = false;      // reads 0xE6 as U+03BC and lacks U+00B5 (437)
  bool swapsControls = false;  // a multibyte table that reads control codes as one another
  bool shiftedSwapsControls = false;  // the same in a code page with shift states (ISO-2022-KR)
  uint8_t controlReadAs[0x80] = {};  // there: the control code each 7-bit byte is read as
  uint8_t controlByteOf[0x80] = {};  // and the byte each control code is read from
};
struct CharsetVerdict {
  std::atomic<const char*> name{nullptr};  // ICU's own name string, set last
  char copy[64];                           // the name's text, checked on a hit
  Probed probed;
};
constexpr int kVerdicts = 32;
CharsetVerdict gVerdicts[kVerdicts];
std::atomic<int> gVerdictCount{0};
std::mutex gVerdictLock;

bool IsControlCode(uint32_t c) { return c < 0x20 || c == 0x7F; }

// Whether a single-byte table reads the control codes (0x00-0x1F, 0x7F) as
// control codes, but not each as itself: ICU's IBM tables of the PC code
// pages (437, 850 and kin) read 0x1A, 0x1C and 0x7F as one another.
bool ProbeMovesControls(UConverter* probe) {
  if (ucnv_getMaxCharSize(probe) != 1) return false;
  bool moved = false;
  for (uint32_t b = 0; b < 0x80; ++b) {
    if (!IsControlCode(b)) continue;
    const char byte = char(b);
    UChar unit[2];
    UErrorCode e = U_ZERO_ERROR;
    ucnv_resetToUnicode(probe);
    const int32_t n = ucnv_toUChars(probe, unit, 2, &byte, 1, &e);
    if (U_FAILURE(e) || n != 1 || !IsControlCode(unit[0])) return false;
    if (unit[0] != b) moved = true;
  }
  return moved;
}

// What each control byte (0x00-0x7F) reads as alone, in readAs; sets
// *moved when any reads as another code. A byte that does not read as one
// control code fails the reading, unless skipUnread (the shift and escape
// bytes of a page with shift states, which stay as they are). False when two
// bytes read as one code or a byte fails.
bool ReadControlBytes(UConverter* probe, uint8_t readAs[0x80], bool skipUnread, bool* moved) {
  bool seen[0x80] = {};
  *moved = false;
  for (uint32_t b = 0; b < 0x80; ++b) {
    readAs[b] = uint8_t(b);
    if (!IsControlCode(b)) continue;
    const char byte = char(b);
    UChar unit[2];
    UErrorCode e = U_ZERO_ERROR;
    ucnv_resetToUnicode(probe);
    const int32_t n = ucnv_toUChars(probe, unit, 2, &byte, 1, &e);
    if (U_FAILURE(e) || n != 1 || !IsControlCode(unit[0])) {
      if (skipUnread) continue;
      return false;
    }
    if (seen[unit[0]]) return false;
    seen[unit[0]] = true;
    readAs[b] = uint8_t(unit[0]);
    *moved = *moved || unit[0] != b;
  }
  return true;
}

// Whether a multibyte table without state reads the control codes as
// control codes, each one byte that never ends a longer character, but not
// each as itself, and writes them back the same way: ICU's IBM tables of 932
// and 949 read 0x1A, 0x1C and 0x7F as U+001C, U+007F and U+001A. Fills in
// what each byte is read as.
void ProbeSwappedControls(UConverter* probe, Probed* verdict) {
  if (ucnv_getMaxCharSize(probe) < 2) return;
  const UConverterType type = ucnv_getType(probe);
  if (type != UCNV_MBCS && type != UCNV_DBCS) return;
  uint8_t readAs[0x80];
  bool moved = false;
  if (!ReadControlBytes(probe, readAs, false, &moved) || !moved) return;
  // Written back as read: the control code a byte is read as becomes that byte.
  for (uint32_t b = 0; b < 0x80; ++b) {
    if (!IsControlCode(b)) continue;
    const UChar unit = readAs[b];
    char out[8];
    UErrorCode e = U_ZERO_ERROR;
    ucnv_resetFromUnicode(probe);
    if (ucnv_fromUChars(probe, out, sizeof out, &unit, 1, &e) != 1 || U_FAILURE(e) || uint8_t(out[0]) != b)
      return;
  }
  // No byte before a moved control code takes it as the rest of a character.
  UErrorCode e = U_ZERO_ERROR;
  ucnv_setToUCallBack(probe, UCNV_TO_U_CALLBACK_SKIP, nullptr, nullptr, nullptr, &e);
  bool alone = U_SUCCESS(e);
  for (uint32_t lead = 0x80; alone && lead < 0x100; ++lead) {
    for (uint32_t b = 0; alone && b < 0x80; ++b) {
      if (readAs[b] == b) continue;
      const char pair[2] = {char(lead), char(b)};
      UChar units[4];
      e = U_ZERO_ERROR;
      ucnv_resetToUnicode(probe);
      const int32_t n = ucnv_toUChars(probe, units, 4, pair, 2, &e);
      alone = U_SUCCESS(e) && n >= 1 && units[n - 1] == readAs[b];
    }
  }
  e = U_ZERO_ERROR;
  ucnv_setToUCallBack(probe, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
  if (!alone) return;
  verdict->swapsControls = true;
  std::memcpy(verdict->controlReadAs, readAs, sizeof readAs);
}

// Whether a code page with shift states (ISO-2022) reads the control codes,
// each one byte on its own, as control codes but not each as itself, and
// writes them back the same way: ICU's ISO-2022-KR reads 0x1A, 0x1C and
// 0x7F as U+001C, U+007F and U+001A (the Korean table it shifts to).
void ProbeShiftedSwappedControls(UConverter* probe, Probed* verdict) {
  if (ucnv_getType(probe) != UCNV_ISO_2022) return;
  uint8_t readAs[0x80];
  bool moved = false;
  // Shift and escape bytes read as nothing or fail alone: they stay.
  if (!ReadControlBytes(probe, readAs, true, &moved) || !moved) return;
  // Written back as read (after the page's opening escape, if any).
  for (uint32_t b = 0; b < 0x80; ++b) {
    if (readAs[b] == b) continue;
    const UChar unit = readAs[b];
    char out[16];
    UErrorCode e = U_ZERO_ERROR;
    ucnv_resetFromUnicode(probe);
    const int32_t n = ucnv_fromUChars(probe, out, sizeof out, &unit, 1, &e);
    if (U_FAILURE(e) || n < 1 || uint8_t(out[n - 1]) != b) return;
  }
  // One byte for each code: the reading is a permutation.
  uint8_t byteOf[0x80];
  bool taken[0x80] = {};
  for (uint32_t b = 0; b < 0x80; ++b) {
    if (taken[readAs[b]]) return;
    taken[readAs[b]] = true;
    byteOf[readAs[b]] = uint8_t(b);
  }
  verdict->shiftedSwapsControls = true;
  std::memcpy(verdict->controlReadAs, readAs, sizeof readAs);
  std::memcpy(verdict->controlByteOf, byteOf, sizeof byteOf);
}

// The single-byte table's substitute byte and whether it reads 0xE6 as
// U+03BC while it lacks U+00B5.
void ProbeSingleByteTable(UConverter* probe, Probed* verdict) {
  if (ucnv_getMaxCharSize(probe) != 1) return;
  UErrorCode e = U_ZERO_ERROR;
  char sub[4];
  int8_t length = sizeof sub;
  ucnv_getSubstChars(probe, sub, &length, &e);
  if (U_SUCCESS(e) && length == 1 && sub[0] != 0x1A) {
    verdict->foreignSub = true;
    verdict->subByte = uint8_t(sub[0]);
    UChar unit[2];
    ucnv_resetToUnicode(probe);
    if (ucnv_toUChars(probe, unit, 2, sub, 1, &e) == 1 && U_SUCCESS(e)) verdict->subReadAs = unit[0];
    else verdict->foreignSub = false;
  }
  e = U_ZERO_ERROR;
  const char e6 = char(0xE6);
  UChar unit[2];
  ucnv_resetToUnicode(probe);
  const bool greekMu = ucnv_toUChars(probe, unit, 2, &e6, 1, &e) == 1 && U_SUCCESS(e) && unit[0] == 0x03BC;
  e = U_ZERO_ERROR;
  const UChar micro = 0x00B5;
  char back[4];
  ucnv_resetFromUnicode(probe);
  ucnv_fromUChars(probe, back, sizeof back, &micro, 1, &e);
  verdict->microAtE6 = greekMu && e == U_INVALID_CHAR_FOUND;
}

Probed ProbeCharset(const char* name) {
  UErrorCode e = U_ZERO_ERROR;
  Probed verdict;
  bool same = false;
  // A fresh converter: the connection's own one and its callbacks stay as
  // they are.
  UConverter* probe = ucnv_open(name, &e);
  if (U_SUCCESS(e)) {
    ucnv_setToUCallBack(probe, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
    ucnv_setFromUCallBack(probe, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
    char ascii[128];
    UChar wide[256];
    char back[512];
    for (int i = 0; i < 128; ++i) ascii[i] = char(i);
    const int32_t units = ucnv_toUChars(probe, wide, 256, ascii, 128, &e);
    same = U_SUCCESS(e) && units == 128;
    for (int i = 0; same && i < 128; ++i) same = wide[i] == UChar(i);
    if (same) {
      const int32_t bytes = ucnv_fromUChars(probe, back, 512, wide, 128, &e);
      same = U_SUCCESS(e) && bytes == 128 && std::memcmp(back, ascii, 128) == 0;
    }
    verdict.movesControls = ProbeMovesControls(probe);
    ProbeSingleByteTable(probe, &verdict);
    ProbeSwappedControls(probe, &verdict);
    ProbeShiftedSwappedControls(probe, &verdict);
    ucnv_close(probe);
  }
  verdict.transparent = same;
  return verdict;
}

// The verdict on the converter's charset, probed once per charset. Verdicts
// stay where they are once published; past the table's room a verdict is
// probed afresh into a per-thread slot.
const Probed& VerdictOn(const UConverter* cnv) {
  static const Probed kNone;
  UErrorCode e = U_ZERO_ERROR;
  const char* name = ucnv_getName(cnv, &e);
  if (U_FAILURE(e) || name == nullptr || std::strlen(name) >= sizeof CharsetVerdict{}.copy) return kNone;
  const int count = gVerdictCount.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i)
    if (gVerdicts[i].name.load(std::memory_order_acquire) == name && std::strcmp(gVerdicts[i].copy, name) == 0)
      return gVerdicts[i].probed;
  const Probed verdict = ProbeCharset(name);
  std::lock_guard<std::mutex> guard(gVerdictLock);
  const int n = gVerdictCount.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i)
    if (gVerdicts[i].name.load(std::memory_order_relaxed) == name && std::strcmp(gVerdicts[i].copy, name) == 0)
      return gVerdicts[i].probed;
  if (n < kVerdicts) {
    std::strcpy(gVerdicts[n].copy, name);
    gVerdicts[n].probed = verdict;
    gVerdicts[n].name.store(name, std::memory_order_release);
    gVerdictCount.store(n + 1, std::memory_order_release);
    return gVerdicts[n].probed;
  }
  thread_local Probed overflow;
  overflow = verdict;
  return overflow;
}

// The verdict on a single-byte converter; nothing to match for others.
const Probed& SingleByteVerdict(const UConverter* cnv) {
  static const Probed kNone;
  if (cnv == nullptr || ucnv_getType(cnv) != UCNV_SBCS) return kNone;
  return VerdictOn(cnv);
}

// The verdict on a multibyte converter without state.
const Probed& MultiByteVerdict(const UConverter* cnv) {
  static const Probed kNone;
  if (cnv == nullptr) return kNone;
  const UConverterType type = ucnv_getType(cnv);
  if ((type != UCNV_MBCS && type != UCNV_DBCS) || ucnv_getMaxCharSize(cnv) < 2) return kNone;
  return VerdictOn(cnv);
}

// The verdict on a code page with shift states of the ISO-2022 family.
const Probed& ShiftedVerdict(const UConverter* cnv) {
  static const Probed kNone;
  if (cnv == nullptr || ucnv_getType(cnv) != UCNV_ISO_2022) return kNone;
  return VerdictOn(cnv);
}

// A multibyte table that reads control codes as one another: each control
// code read is put back as the byte it came from. Control bytes stand
// alone in such a table, so the control codes read from bytes come in the
// order of the control bytes of the source; one that does not match the
// next control byte is a substitute for bytes the table does not define.
void PutControlsBack(const Probed& table, const char* source, int64_t bytes, UChar* out, int64_t units) {
  int64_t next = 0;
  for (int64_t i = 0; i < units; ++i) {
    if (!IsControlCode(out[i])) continue;
    while (next < bytes && !IsControlCode(static_cast<unsigned char>(source[next]))) ++next;
    if (next == bytes) return;
    const auto b = static_cast<unsigned char>(source[next]);
    if (table.controlReadAs[b] != out[i]) continue;
    out[i] = b;
    ++next;
  }
}

// The same table written to: a control byte written is the one the table
// would read as the control code given, which is that code's own byte.
void PutControlBytesBack(const Probed& table, char* out, int64_t bytes) {
  for (int64_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    if (IsControlCode(b)) out[i] = static_cast<char>(table.controlReadAs[b]);
  }
}

// A code page with shift states read: a control code anywhere in the text
// came from a control byte on its own (escapes and double-byte pairs hold
// none that move), so each is put back as the byte it was read from.
void PutShiftedControlsBack(const Probed& table, UChar* out, int64_t units) {
  for (int64_t i = 0; i < units; ++i)
    if (IsControlCode(out[i])) out[i] = table.controlByteOf[out[i]];
}

// Whether the converter's code page has no bytes for the code point.
bool Lacks(UConverter*& check, const UConverter* cnv, UChar32 c) {
  if (c >= 0x20 && c < 0x7F) return false;
  UErrorCode e = U_ZERO_ERROR;
  if (check == nullptr) {
    check = ucnv_clone(cnv, &e);
    if (U_FAILURE(e) || check == nullptr) return false;
    ucnv_setFromUCallBack(check, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
  }
  UChar units[2];
  int32_t length = 0;
  U16_APPEND_UNSAFE(units, length, c);
  char bytes[16];
  e = U_ZERO_ERROR;
  ucnv_resetFromUnicode(check);
  ucnv_fromUChars(check, bytes, sizeof bytes, units, length, &e);
  return U_FAILURE(e);
}

// The same code page written: a moved control byte stands, in order, for
// the next control code of the source that moves or the next character the
// page lacks (whose substitute shares a byte with a control code). Control
// codes become their own bytes; substitutes stay.
void PutShiftedControlBytesBack(const UConverter* cnv, const Probed& table, const UChar* source, int64_t units,
                                char* out, int64_t bytes) {
  // Characters lacked count only when their substitute is a moved byte.
  char sub[4] = {};
  int8_t subLength = sizeof sub;
  UErrorCode e = U_ZERO_ERROR;
  ucnv_getSubstChars(cnv, sub, &subLength, &e);
  const auto subByte = static_cast<unsigned char>(sub[0]);
  const bool subMoves = U_SUCCESS(e) && subLength == 1 && IsControlCode(subByte) &&
                        table.controlReadAs[subByte] != subByte;
  UConverter* check = nullptr;
  int64_t next = 0;
  for (int64_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    if (!IsControlCode(b) || table.controlReadAs[b] == b) continue;
    UChar32 c = -1;
    bool lacked = false;
    while (next < units) {
      UChar32 u;
      U16_NEXT(source, next, units, u);
      if (u < 0x80 && IsControlCode(u) && table.controlByteOf[u] != u) {
        c = u;
        break;
      }
      if (subMoves && Lacks(check, cnv, u)) {
        lacked = true;
        break;
      }
    }
    if (c >= 0 && table.controlByteOf[c] == b) out[i] = static_cast<char>(c);
    else if (!lacked || b != subByte) break;  // out of step with the source: leave the rest
  }
  if (check != nullptr) ucnv_close(check);
}

}  // namespace

bool ConverterKeepsAscii(const UConverter* cnv) {
  if (cnv == nullptr) return false;
  switch (ucnv_getType(cnv)) {
    case UCNV_LATIN_1: case UCNV_UTF8: case UCNV_US_ASCII:
      return true;
    case UCNV_SBCS: case UCNV_DBCS: case UCNV_MBCS:
      break;  // EBCDIC and ASCII-based tables alike: ask the table
    default:
      return false;
  }
  return VerdictOn(cnv).transparent;
}

void MatchServerTableToUnicode(const UConverter* cnv, const char* source, int64_t bytes, UChar* out,
                               int64_t units) {
  if (bytes <= 0 || units <= 0 || source == nullptr || out == nullptr) return;
  const Probed& wide = MultiByteVerdict(cnv);
  if (wide.swapsControls) {
    PutControlsBack(wide, source, bytes, out, units);
    return;
  }
  const Probed& shifted = ShiftedVerdict(cnv);
  if (shifted.shiftedSwapsControls) {
    PutShiftedControlsBack(shifted, out, units);
    return;
  }
  // One unit a byte: each unit stands at the place of its byte.
  if (bytes != units) return;
  const Probed& table = SingleByteVerdict(cnv);
  if (!table.movesControls && !table.microAtE6) return;
  for (int64_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned char>(source[i]);
    if (table.movesControls && IsControlCode(b)) out[i] = b;
    else if (table.microAtE6 && b == 0xE6) out[i] = 0x00B5;
  }
}

void MatchServerTableFromUnicode(const UConverter* cnv, const UChar* source, int64_t units, char* out,
                                 int64_t bytes) {
  if (units <= 0 || bytes <= 0 || source == nullptr || out == nullptr) return;
  const Probed& wide = MultiByteVerdict(cnv);
  if (wide.swapsControls) {
    PutControlBytesBack(wide, out, bytes);
    return;
  }
  const Probed& shifted = ShiftedVerdict(cnv);
  if (shifted.shiftedSwapsControls) {
    PutShiftedControlBytesBack(cnv, shifted, source, units, out, bytes);
    return;
  }
  const Probed& table = SingleByteVerdict(cnv);
  if (!table.movesControls && !table.foreignSub && !table.microAtE6) return;
  // One byte a character (a pair of surrogates is one character, its
  // substitute one byte); anything else leaves no place to follow.
  int64_t characters = 0;
  for (int64_t i = 0; i < units; ++i, ++characters)
    if (U16_IS_LEAD(source[i]) && i + 1 < units && U16_IS_TRAIL(source[i + 1])) ++i;
  if (characters != bytes) return;
  for (int64_t i = 0, j = 0; i < units; ++i, ++j) {
    const bool pair = U16_IS_LEAD(source[i]) && i + 1 < units && U16_IS_TRAIL(source[i + 1]);
    const UChar c = source[i];
    if (pair) ++i;
    if (!pair && table.movesControls && IsControlCode(c)) {
      out[j] = static_cast<char>(c);
    } else if (!pair && table.microAtE6 && c == 0x00B5) {
      out[j] = static_cast<char>(0xE6);
    } else if (table.foreignSub && static_cast<uint8_t>(out[j]) == table.subByte &&
               (pair || c != table.subReadAs)) {
      // The table's substitute for a character it lacks.
      out[j] = 0x1A;
    }
  }
}

bool MappedBesideTable(const UConverter* cnv, UChar32 codePoint) {
  return codePoint == 0x00B5 && SingleByteVerdict(cnv).microAtE6;
}

bool ConverterHasState(const UConverter* cnv) {
  if (cnv == nullptr) return false;
  switch (ucnv_getType(cnv)) {
    case UCNV_ISO_2022: case UCNV_HZ: case UCNV_UTF7: case UCNV_IMAP_MAILBOX: case UCNV_SCSU:
    case UCNV_BOCU1: case UCNV_EBCDIC_STATEFUL:
      return true;
    default:
      return false;
  }
}

int64_t IncompleteCharacterTail(const UConverter* cnv, const uint8_t* text, int64_t bytes) {
  if (cnv == nullptr || text == nullptr || bytes <= 0) return 0;
  switch (ucnv_getType(cnv)) {
    case UCNV_LATIN_1: case UCNV_US_ASCII: case UCNV_SBCS:
      return 0;
    case UCNV_UTF8: {
      // Back over continuation bytes to the lead byte of the last character.
      int64_t lead = bytes - 1;
      while (lead >= 0 && bytes - lead < 4 && (text[lead] & 0xC0) == 0x80) --lead;
      if (lead < 0 || text[lead] < 0xC0) return 0;
      const int64_t need = text[lead] >= 0xF0 ? 4 : text[lead] >= 0xE0 ? 3 : 2;
      return bytes - lead < need ? bytes - lead : 0;
    }
    default:
      break;
  }
  if (ucnv_getMaxCharSize(cnv) <= 1) return 0;
  // Other multibyte code pages cannot be read backwards (a trail byte may
  // look like a lead byte): a copy of the converter reads the text without
  // flushing and says how many bytes it holds back for more input.
  UErrorCode e = U_ZERO_ERROR;
  UConverter* copy = ucnv_clone(cnv, &e);
  if (U_FAILURE(e) || copy == nullptr) return 0;
  ucnv_reset(copy);
  ucnv_setToUCallBack(copy, UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &e);
  const char* source = reinterpret_cast<const char*>(text);
  const char* end = source + bytes;
  UChar scratch[512];
  while (U_SUCCESS(e)) {
    UChar* target = scratch;
    ucnv_toUnicode(copy, &target, scratch + 512, &source, end, nullptr, false, &e);
    if (e == U_BUFFER_OVERFLOW_ERROR) {
      e = U_ZERO_ERROR;
      continue;
    }
    break;
  }
  const int32_t held = U_SUCCESS(e) ? ucnv_toUCountPending(copy, &e) : 0;
  ucnv_close(copy);
  return U_SUCCESS(e) && held > 0 ? held : 0;
}
