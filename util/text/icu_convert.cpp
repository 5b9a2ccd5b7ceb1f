/*
 * Opens ICU converters by code page or name, keeps them for reuse, and turns conversion results
 * into posted warnings and errors. CharacterConverter is the manager: getHandle finds or opens a
 * converter, a free conversion function does the work, and finish reports the result. Its caches
 * own the converters, which share one substitution record without a lock, so initialize must come
 * first and one manager serves one conversion at a time. WyICUHandleCache is a pool instead:
 * getHandleForKey hands a converter out with its own record, and addAssoc takes it back or closes
 * it.
 */
#include "util/text/icu_convert.h"

#include <cstdio>
#include <cstring>

#include "util/base/ram.h"
#include "util/base/wy_error.h"
#include "util/text/codepage_tables.h"
#include "util/text/multibyte.h"
#include "util/text/text_convert.h"

// Statuses are matched by exact value, so one that is not listed here becomes kvFailure.
WyConvertReturn mapICUreturn(UErrorCode status) {
  switch (status) {
    case U_ZERO_ERROR: return kvSuccess;
    case U_BUFFER_OVERFLOW_ERROR:
    case U_STRING_NOT_TERMINATED_WARNING: return kvTruncated;
    case U_ILLEGAL_CHAR_FOUND: return kvSubstituted;
    case U_INVALID_TABLE_FORMAT:
    case U_INVALID_TABLE_FILE: return kvBadTable;
    case U_FILE_ACCESS_ERROR: return kvNoData;
    default: return kvFailure;
  }
}

// Posts the diagnostic and tells the caller whether to stop: 0 for success, truncation and
// substitution, which post at most a warning, and 1 for the rest.
int checkICUreturn(UErrorCode status) {
  switch (status) {
    case U_ZERO_ERROR: return 0;
    case U_BUFFER_OVERFLOW_ERROR: addWarning(kWyWarnTruncated)->setSqlState(STATE_01004_UTF16STRING, 4); return 0;
    case U_ILLEGAL_CHAR_FOUND: addWarning(kWyWarnSubstituted)->setSqlState(STATE_01000_UTF16STRING, 2); return 0;
    case U_FILE_ACCESS_ERROR: addError(kWyErrConverterData)->setSqlState(HY000_UTF16STRING, 60); return 1;
    case U_INVALID_TABLE_FORMAT:
    case U_INVALID_TABLE_FILE: addError(kWyErrConverterTable)->setSqlState(HY000_UTF16STRING, 60); return 1;
    default: addError(kWyErrConversion)->setSqlState(HY000_UTF16STRING, 60); return 1;
  }
}

int checkKVreturn(WyConvertReturn r) {
  switch (r) {
    case kvSuccess: return 0;
    case kvTruncated: addWarning(kWyWarnTruncated)->setSqlState(STATE_01004_UTF16STRING, 4); return 0;
    case kvSubstituted: addWarning(kWyWarnSubstituted)->setSqlState(STATE_01000_UTF16STRING, 2); return 0;
    case kvBadTable: addError(kWyErrConverterTable)->setSqlState(HY000_UTF16STRING, 60); return 1;
    case kvNoData: addError(kWyErrConverterData)->setSqlState(HY000_UTF16STRING, 60); return 1;
    default: addError(kWyErrConversion)->setSqlState(HY000_UTF16STRING, 60); return 1;
  }
}

long setConversionReturnLength(WyConvertReturn r, long len) { return r >= 0 && r <= 3 ? len : 0; }

// ICU calls this for a character it cannot convert, and also on reset and close. With mode 1 it
// returns with *status still failing, which stops the conversion; with mode 0 it only passes the
// call on; with another mode it sets happened first. The previous callback is the one that deals
// with the character, so without that call the error would stand.
extern "C" void handleCharacterSubstitution(const void* context, UConverterFromUnicodeArgs* args,
                                            const UChar* codeUnits, int32_t length, UChar32 codePoint,
                                            UConverterCallbackReason reason, UErrorCode* status) {
  auto* info = static_cast<ICUSubstitutionErrorInfo*>(const_cast<void*>(context));
  if (info == nullptr) return;
  if (reason != UCNV_RESET && reason != UCNV_CLOSE) {
    if (info->mode == 1) return;  // the ICU error stays: the conversion fails
    if (info->mode != 0) info->happened = 1;
  }
  if (info->previous) info->previous(info->previousContext, args, codeUnits, length, codePoint, reason, status);
}

namespace {

// Null makes ucnv_open choose ICU's default converter. That applies to 0 and also to an identifier
// the table lacks or holds without a name.
const char* tableName(long cp) { return cp == 0 ? nullptr : ucnvIANAidToICUname(cp); }

// Opens a converter by ICU name (null: ICU's default), posting failures; the
// shown name goes with a missing-data error.
UConverter* openPosting(const char* icuName, const char* shown) {
  UErrorCode st = U_ZERO_ERROR;
  UConverter* c = ucnv_open(icuName, &st);
  if (U_FAILURE(st)) {
    if (st == U_FILE_ACCESS_ERROR)
      addError(kWyErrConverterData)->setSqlState(HY000_UTF16STRING, 60)->appendText(reinterpret_cast<const uchar*>(shown));
    else
      checkICUreturn(st);
    if (c) ucnv_close(c);
    return nullptr;
  }
  return c;
}

// Suits only types that can be copied bytewise, such as the numbers and pointers kept here. The
// old array is freed after the copy, so when the allocation fails it stays in use unchanged.
// Updating the capacity is left to the caller.
template <typename T>
bool growArray(T*& array, ulong count, ulong newCapacity) {
  auto* fresh = static_cast<T*>(ramAllocBig(newCapacity * sizeof(T)));
  if (fresh == nullptr) return false;
  if (count) std::memcpy(fresh, array, count * sizeof(T));
  ramFreeC(array);
  array = fresh;
  return true;
}

}  // namespace

// Tests by opening a converter and closing it again; unlike openPosting, it posts nothing on
// failure.
bool VerifyCodePage(long cp) {
  UErrorCode st = U_ZERO_ERROR;
  UConverter* c = ucnv_open(tableName(cp), &st);
  if (c) ucnv_close(c);
  return U_SUCCESS(st) && c != nullptr;
}

ulong kvMaxCharSize(long cp) {
  UErrorCode st = U_ZERO_ERROR;
  UConverter* c = ucnv_open(tableName(cp), &st);
  if (U_FAILURE(st) || c == nullptr) return 0;
  ulong n = static_cast<ulong>(ucnv_getMaxCharSize(c));
  ucnv_close(c);
  return n;
}

// ---- caches ----

WyIntHandleCache::~WyIntHandleCache() {
  for (ulong i = 0; i < count; ++i) ucnv_close(converters[i]);
  ramFreeC(keys);
  ramFreeC(converters);
}

int WyIntHandleCache::initialize(ulong cap) {
  keys = static_cast<long*>(ramAllocBig(cap * sizeof(long)));
  converters = static_cast<UConverter**>(ramAllocBig(cap * sizeof(UConverter*)));
  if (!keys || !converters) return 1;
  capacity = cap;
  return 0;
}

// On success the cache owns the converter and closes it in its destructor; on 1 it still belongs
// to the caller. Duplicate keys are not checked for, and a lookup returns the first.
int WyIntHandleCache::addAssoc(long key, UConverter* converter) {
  if (count == capacity) {
    // Doubles the capacity, 16 becoming 32, or starts at 16 from nothing. If the second growArray
    // fails, the first array is already larger, but capacity keeps the old value, which fits both.
    ulong cap = capacity ? capacity * 2 : 16;
    if (!growArray(keys, count, cap) || !growArray(converters, count, cap)) return 1;
    capacity = cap;
  }
  keys[count] = key;
  converters[count++] = converter;
  return 0;
}

UConverter* WyIntHandleCache::getHandleForKey(long key) const {
  for (ulong i = 0; i < count; ++i)
    if (keys[i] == key) return converters[i];
  return nullptr;
}

void WyIntHandleCache::setEnableFallbackMapping(unsigned flag) {
  // Only the low byte of the flag counts: 0x01 turns fallback mappings on, 0x100 turns them off.
  for (ulong i = 0; i < count; ++i) ucnv_setFallback(converters[i], (flag & 0xFF) != 0);
}

WyStrHandleCache::~WyStrHandleCache() {
  for (ulong i = 0; i < count; ++i) {
    ucnv_close(converters[i]);
    ramFreeC(names[i]);
  }
  ramFreeC(names);
  ramFreeC(lengths);
  ramFreeC(converters);
}

int WyStrHandleCache::initialize(ulong cap) {
  names = static_cast<uchar**>(ramAllocBig(cap * sizeof(uchar*)));
  lengths = static_cast<ulong*>(ramAllocBig(cap * sizeof(ulong)));
  converters = static_cast<UConverter**>(ramAllocBig(cap * sizeof(UConverter*)));
  if (!names || !lengths || !converters) return 1;
  capacity = cap;
  return 0;
}

// Takes over the name as well as the converter; the destructor releases both. Only the pointer is
// stored, so the bytes may be filled in after this call, as long as that happens before the next
// lookup.
int WyStrHandleCache::addAssoc(uchar* name, ulong len, UConverter* converter) {
  if (count == capacity) {
    ulong cap = capacity ? capacity * 2 : 16;
    if (!growArray(names, count, cap) || !growArray(lengths, count, cap) || !growArray(converters, count, cap))
      return 1;
    capacity = cap;
  }
  names[count] = name;
  lengths[count] = len;
  converters[count++] = converter;
  return 0;
}

// Length and bytes must both match, so case matters: UTF8 and utf8 get separate converters. On a
// match *name is redirected to the cache's own copy, which does not depend on the caller's buffer.
UConverter* WyStrHandleCache::getHandleForKey(const uchar** name, ulong len) const {
  for (ulong i = 0; i < count; ++i) {
    if (lengths[i] == len && std::memcmp(names[i], *name, len) == 0) {
      *name = names[i];
      return converters[i];
    }
  }
  return nullptr;
}

void WyStrHandleCache::setEnableFallbackMapping(unsigned flag) {
  for (ulong i = 0; i < count; ++i) ucnv_setFallback(converters[i], (flag & 0xFF) != 0);
}

WyPCU8Cache::~WyPCU8Cache() {
  // Maps belong to the cache once added, so whoever gets one from getHandleForKey must not free
  // it.
  for (ulong i = 0; i < count; ++i) ramFreeC(maps[i]);
  ramFreeC(keys);
  ramFreeC(maps);
}

int WyPCU8Cache::initialize(ulong cap) {
  // Capacity 0 is allowed and allocates nothing; an addAssoc on a cache of capacity 0 makes room
  // for 16 maps.
  if (cap == 0) return 0;
  keys = static_cast<long*>(ramAllocBig(cap * sizeof(long)));
  maps = static_cast<const uchar**>(ramAllocBig(cap * sizeof(uchar*)));
  if (!keys || !maps) return 1;
  capacity = cap;
  return 0;
}

int WyPCU8Cache::addAssoc(long key, const uchar* map) {
  if (count == capacity) {
    ulong cap = capacity ? capacity * 2 : 16;
    if (!growArray(keys, count, cap) || !growArray(maps, count, cap)) return 1;
    capacity = cap;
  }
  keys[count] = key;
  maps[count++] = map;
  return 0;
}

const uchar* WyPCU8Cache::getHandleForKey(long key) const {
  for (ulong i = 0; i < count; ++i)
    if (keys[i] == key) return maps[i];
  return nullptr;
}

// ---- the pool ----

namespace {

// Opens a pooled converter with its own substitution record (when the
// pool's mode asks for one).
UConverter* openPooled(const WyICUHandleCache& cache, const char* name, long cp, ICUSubstitutionErrorInfo** record) {
  char shown[32];
  std::snprintf(shown, sizeof shown, "%ld", cp);
  UConverter* c = openPosting(name, shown);
  if (c == nullptr) return nullptr;
  *record = nullptr;
  // With mode 0 the converter keeps ICU's own callback and has no record. Otherwise the record is
  // private to this converter, so a substitution in one conversion does not show up in another
  // that uses a different converter.
  if (cache.mode != 0) {
    auto* r = static_cast<ICUSubstitutionErrorInfo*>(ramAllocBig(sizeof(ICUSubstitutionErrorInfo)));
    if (r == nullptr) {
      ucnv_close(c);
      return nullptr;
    }
    *r = {cache.mode, 0, nullptr, nullptr};
    UErrorCode st = U_ZERO_ERROR;
    // The record must be filled in before this call, which writes the replaced callback and its
    // context into it for handleCharacterSubstitution to pass calls on to.
    ucnv_setFromUCallBack(c, handleCharacterSubstitution, r, &r->previous, &r->previousContext, &st);
    if (U_FAILURE(st)) {
      ramFreeC(r);
      checkICUreturn(st);
      ucnv_close(c);
      return nullptr;
    }
    *record = r;
  }
  if (cache.fallback) ucnv_setFallback(c, true);
  return c;
}

}  // namespace

// The caller holds the converter and its record until it gives both back with addAssoc. The choice
// goes from a parked converter, to a new one for a known code page, to a new entry while there is
// room, and last to a converter without an entry, which addAssoc will close.
UConverter* WyICUHandleCache::getHandleForKey(long cp, ICUSubstitutionErrorInfo** out) {
  ICUSubstitutionErrorInfo* dummy = nullptr;
  if (out == nullptr) out = &dummy;
  for (ulong i = 0; i < count; ++i) {
    Entry& e = entries[i];
    if (e.codePage != cp) continue;
    if (e.pooled > 0) {
      // Takes from the end: with 2 parked, pooled drops to 1 and slot 1 is handed out with the
      // record of the same slot.
      --e.pooled;
      *out = records[i][e.pooled];
      return e.pool[e.pooled];
    }
    return openPooled(*this, e.name, cp, out);
  }
  if (count < capacity && count < kMaxEntries) {
    Entry& e = entries[count];
    const char* name = tableName(cp);
    UConverter* c = openPooled(*this, name, cp, out);
    if (c == nullptr) return nullptr;
    e.codePage = cp;
    e.name = name;
    // Zero, because this converter goes straight to the caller. The entry keeps just the name and
    // sizes until addAssoc parks a converter in it.
    e.pooled = 0;
    e.maxSize = static_cast<ulong>(ucnv_getMaxCharSize(c));
    e.minSize = static_cast<ulong>(ucnv_getMinCharSize(c));
    ++count;
    return c;
  }
  return openPooled(*this, tableName(cp), cp, out);
}

int WyICUHandleCache::addAssoc(long cp, UConverter* converter, ICUSubstitutionErrorInfo* record) {
  for (ulong i = 0; i < count; ++i) {
    Entry& e = entries[i];
    if (e.codePage == cp && e.pooled < kPoolSize) {
      e.pool[e.pooled] = converter;
      records[i][e.pooled] = record;
      ++e.pooled;
      return 0;
    }
  }
  // Reached when the code page has no entry or its pool is full. ucnv_close calls the callback
  // once more with UCNV_CLOSE, and that reads the record, so the record has to be freed second.
  ucnv_close(converter);
  ramFreeC(record);
  return 0;
}

// Empties the pools but keeps the entries, so the sizes stay known and the next getHandleForKey
// reopens by the stored name. Converters that are handed out are not touched.
void WyICUHandleCache::clearCache() {
  for (ulong i = 0; i < count; ++i) {
    Entry& e = entries[i];
    for (ulong j = 0; j < e.pooled; ++j) {
      ucnv_close(e.pool[j]);
      if (mode != 0) ramFreeC(records[i][j]);
      records[i][j] = nullptr;
    }
    e.pooled = 0;
  }
}

void WyICUHandleCache::getCharSizes(long cp, ulong* max, ulong* min) {
  // These starting values are also the answer when no converter opens; no error is posted in that
  // case.
  ulong mx = 2, mn = 1;
  // The UTF-16 identifiers are answered without a converter, with 2 bytes for both sizes.
  if (cp == 1013 || cp == 1014 || cp == 1015) {
    mx = mn = 2;
  } else {
    bool found = false;
    for (ulong i = 0; i < count; ++i) {
      if (entries[i].codePage == cp) {
        mx = entries[i].maxSize;
        mn = entries[i].minSize;
        found = true;
        break;
      }
    }
    if (!found) {
      const char* name = tableName(cp);
      UErrorCode st = U_ZERO_ERROR;
      UConverter* c = ucnv_open(name, &st);
      if (U_SUCCESS(st) && c) {
        mx = static_cast<ulong>(ucnv_getMaxCharSize(c));
        mn = static_cast<ulong>(ucnv_getMinCharSize(c));
        bool kept = false;
        // The converter opened for measuring is kept if there is room, which saves a later
        // getHandleForKey from opening one. It then needs the same setup as in openPooled: its own
        // record when mode is not 0, and the fallback setting.
        if (count < capacity && count < kMaxEntries) {
          ICUSubstitutionErrorInfo* r = nullptr;
          bool ok = true;
          if (mode != 0) {
            r = static_cast<ICUSubstitutionErrorInfo*>(ramAllocBig(sizeof *r));
            ok = r != nullptr;
            if (ok) {
              *r = {mode, 0, nullptr, nullptr};
              UErrorCode cs = U_ZERO_ERROR;
              ucnv_setFromUCallBack(c, handleCharacterSubstitution, r, &r->previous, &r->previousContext, &cs);
              if (U_FAILURE(cs)) {
                ramFreeC(r);
                ok = false;
              }
            }
          }
          if (ok) {
            if (fallback) ucnv_setFallback(c, true);
            Entry& e = entries[count];
            // The count of parked converters starts at 1 here, since this one lies in slot 0
            // instead of being handed out.
            e = {cp, name, mx, mn, 1, {c, nullptr, nullptr}};
            records[count][0] = r;
            ++count;
            kept = true;
          }
        }
        if (!kept) ucnv_close(c);
      } else if (c) {
        ucnv_close(c);
      }
    }
  }
  if (max) *max = mx;
  if (min) *min = mn;
}

// The stored flag reaches converters opened later, and the loop those parked now. A converter that
// is handed out at this moment keeps its old setting.
void WyICUHandleCache::setEnableFallbackMapping(int flag) {
  fallback = static_cast<unsigned>(flag);
  for (ulong i = 0; i < count; ++i)
    for (ulong j = 0; j < entries[i].pooled; ++j) ucnv_setFallback(entries[i].pool[j], flag != 0);
}

// ---- the manager ----

CharacterConverter::~CharacterConverter() {
  // Deleting the caches closes their converters, and closing calls handleCharacterSubstitution
  // with the address of substitution_. That member is still alive here, because members are
  // destroyed after the destructor's body.
  delete numbers_;
  delete leadBytes_;
  delete names_;
}

int CharacterConverter::initialize(ulong capacity) {
  if (numbers_ != nullptr) return 0;  // already initialised: keep the caches
  if (capacity == 0) capacity = 1;
  numbers_ = new WyIntHandleCache;
  leadBytes_ = new WyPCU8Cache;
  names_ = new WyStrHandleCache;
  if (!numbers_ || !leadBytes_ || !names_ || numbers_->initialize(capacity) || names_->initialize(capacity)) return 1;
  return 0;
}

int CharacterConverter::openManaged(const char* icuName, const char* shownName, UConverter** out) {
  UConverter* c = openPosting(icuName, shownName);
  if (c == nullptr) return 1;
  UErrorCode st = U_ZERO_ERROR;
  // Every managed converter shares the manager's one substitution record.
  UConverterFromUCallback previous = nullptr;
  const void* previousContext = nullptr;
  // The old callback goes into locals first, so a failure leaves substitution_ as it was. A newly
  // opened converter carries ICU's default callback, so the same value is stored each time and one
  // record can serve them all.
  ucnv_setFromUCallBack(c, handleCharacterSubstitution, &substitution_, &previous, &previousContext, &st);
  if (U_FAILURE(st)) {
    addError(kWyErrGeneral)->setSqlState(HY000_UTF16STRING, 60)->appendText(reinterpret_cast<const uchar*>(" Unable to set callback"));
    ucnv_close(c);
    return 1;
  }
  substitution_.previous = previous;
  substitution_.previousContext = previousContext;
  if (fallback_) ucnv_setFallback(c, true);
  *out = c;
  return 0;
}

// Tries the last code page used, then the cache, then opens a converter. The result belongs to
// numbers_, so the caller must not close it. It stays valid when the cache grows, since only the
// array of pointers moves.
int CharacterConverter::getHandle(long cp, UConverter** out) {
  // The null test keeps the initial lastCp_ from matching before a converter has been found.
  if (cp == lastCp_ && lastConverter_) {
    *out = lastConverter_;
    return 0;
  }
  UConverter* c = numbers_->getHandleForKey(cp);
  if (c == nullptr) {
    char shown[32];
    std::snprintf(shown, sizeof shown, "%ld", cp);
    if (openManaged(tableName(cp), shown, &c) != 0) return 1;
    if (numbers_->addAssoc(cp, c) != 0) {
      ucnv_close(c);
      return 1;
    }
  }
  lastCp_ = cp;
  lastConverter_ = c;
  *out = c;
  return 0;
}

// There must be a NUL at name[len]: ICU reads the name up to its NUL, while the cache key goes by
// len.
int CharacterConverter::getHandle(const uchar* name, ulong len, UConverter** out) {
  if (lastName_ && lastNameLen_ == len && std::memcmp(lastName_, name, len) == 0) {
    *out = lastNameConverter_;
    return 0;
  }
  const uchar* key = name;
  UConverter* c = names_->getHandleForKey(&key, len);
  if (c == nullptr) {
    if (openManaged(reinterpret_cast<const char*>(name), reinterpret_cast<const char*>(name), &c) != 0) return 1;
    auto* copy = static_cast<uchar*>(ramAllocBig(len + 1));
    if (copy == nullptr || names_->addAssoc(copy, len, c) != 0) {
      ucnv_close(c);
      ramFreeC(copy);
      return 1;
    }
    std::memcpy(copy, name, len);
    copy[len] = 0;
    key = copy;
  }
  // By now key is the cache's own copy, whether found or just added. Keeping the caller's pointer
  // instead would leave lastName_ dangling once that buffer is gone.
  lastName_ = key;
  lastNameLen_ = len;
  lastNameConverter_ = c;
  *out = c;
  return 0;
}

// Needs initialize first, since both caches are used without a null test. Converters opened later
// pick the setting up from fallback_ in openManaged.
void CharacterConverter::setEnableFallbackMapping(unsigned flag) {
  fallback_ = flag;
  numbers_->setEnableFallbackMapping(flag);
  names_->setEnableFallbackMapping(flag);
}

// Returns 0 when no converter can be had. A first call for a code page opens one through getHandle
// and leaves it cached, unlike the free function of the same name.
ulong CharacterConverter::kvMaxCharSize(long cp) {
  UConverter* c;
  return getHandle(cp, &c) ? 0 : static_cast<ulong>(ucnv_getMaxCharSize(c));
}

ulong CharacterConverter::kvMinCharSize(long cp) {
  UConverter* c;
  return getHandle(cp, &c) ? 0 : static_cast<ulong>(ucnv_getMinCharSize(c));
}

// A map is built from the converter on the first request for its code page and then reused. It
// belongs to leadBytes_, so the caller only borrows it.
int CharacterConverter::getPossibleLeadByteMap(long cp, const uchar** map) {
  if (cp == lastLeadCp_ && lastMap_) {
    *map = lastMap_;
    return 0;
  }
  const uchar* m = leadBytes_->getHandleForKey(cp);
  if (m == nullptr) {
    UConverter* c;
    if (getHandle(cp, &c) != 0) return 1;
    if (generateLeadByteMap(c, &m) != 0) return 1;
    if (leadBytes_->addAssoc(cp, m) != 0) {
      ramFreeC(m);
      return 1;
    }
  }
  lastLeadCp_ = cp;
  lastMap_ = m;
  *map = m;
  return 0;
}

// The byte is used directly as the index, so a map needs an entry for each value from 0 to 255.
int CharacterConverter::isPossibleLeadByte(long cp, uchar byte, int* out) {
  const uchar* m;
  if (getPossibleLeadByteMap(cp, &m) != 0) return 1;
  *out = m[byte];
  return 0;
}

// Opened at first use and owned by names_, so it is a different object from the converter that
// getHandle finds for the number 106. After a failure utf8_ stays null and the next call tries
// again.
UConverter* CharacterConverter::utf8() {
  if (utf8_ == nullptr) {
    static const uchar kName[] = "UTF8";
    if (getHandle(kName, 4, &utf8_) != 0) utf8_ = nullptr;
  }
  return utf8_;
}

// A recorded substitution takes the place of r and is cleared, because the record is shared and
// the next checked conversion would report it again. The direct conversions to UTF-8 and UCS-2
// pass false.
int CharacterConverter::finish(WyConvertReturn r, bool checkSubstitution) {
  if (checkSubstitution && substitution_.happened) {
    substitution_.happened = 0;
    r = kvSubstituted;
  }
  return checkKVreturn(r);
}

int CharacterConverter::kvAnsiToUTF8(char* dst, long dstLen, const char* src, long srcLen, long* written,
                                     long* consumed, long cp) {
  if (cp == 106) {
    // Already UTF-8: a copy.
    if (dst == nullptr || src == nullptr || dstLen <= 0) return finish(kvFailure, false);
    // Here -1 marks NUL-terminated text. With 10 source bytes and dstLen 8, 8 bytes are copied, a
    // truncation warning is posted and the return is still 0. A NUL is added only when room is
    // left.
    long n = srcLen == -1 ? static_cast<long>(std::strlen(src)) : srcLen;
    long copied = n;
    if (dstLen < n) {
      copied = dstLen;
      addWarning(kWyWarnTruncated)->setSqlState(STATE_01004_UTF16STRING, 4);
    }
    std::memcpy(dst, src, static_cast<size_t>(copied));
    if (copied < dstLen) dst[copied] = 0;
    if (written) *written = copied;
    if (consumed) *consumed = copied;
    return 0;
  }
  if (cp == 1014) {
    // srcLen counts bytes, but the function called takes 16-bit units, so 10 is passed as 5; a
    // negative length is passed as -3.
    long w = 0;
    WyConvertReturn r =
        ::kvUTF16ToUTF8(dst, dstLen, reinterpret_cast<const ushort*>(src), srcLen < 0 ? -3 : srcLen / 2, &w, 0);
    if (written) *written = w;
    // The UTF-16 call returns no consumed count, so it is worked out from the output, at two bytes
    // for each unit of wyUTF8CharLen. The length is held to dstLen so that the count does not read
    // past the buffer.
    if (consumed && dst) *consumed = 2 * static_cast<long>(wyUTF8CharLen(reinterpret_cast<uchar*>(dst),
                                                                         w < dstLen ? w : dstLen));
    return finish(r, false);
  }
  static const long kViaCpg[] = {2000005039, 2000005040, 2000005041, 2000005042, 2000005043,
                                 2000005045, 2000005046, 2000005049, 2000005053, 2000005056};
  // These code pages take the general route with 106 as the target, which also makes finish check
  // for substitutions.
  for (long special : kViaCpg)
    if (cp == special) return kvCpgToCpg(dst, dstLen, src, srcLen, written, consumed, cp, 106L);
  UConverter *from, *u8;
  if (getHandle(cp, &from) != 0 || (u8 = utf8()) == nullptr) return 1;
  return finish(::kvAnsiToUTF8(dst, dstLen, src, srcLen, written, consumed, from, u8), false);
}

// Has no shortcuts: here 106 and 1014 go through a converter too, unlike in the overload that
// reports consumed.
int CharacterConverter::kvAnsiToUTF8(char* dst, long dstLen, const char* src, long srcLen, long* written, long cp) {
  UConverter *from, *u8;
  if (getHandle(cp, &from) != 0 || (u8 = utf8()) == nullptr) return 1;
  return finish(::kvAnsiToUTF8(dst, dstLen, src, srcLen, written, from, u8), false);
}

int CharacterConverter::kvCpgToCpg(char* dst, long dstLen, const char* src, long srcLen, long* written,
                                   long* consumed, long fromCp, long toCp) {
  UConverter *from, *to;
  // Equal code pages yield the same converter for both roles.
  if (getHandle(toCp, &to) != 0 || getHandle(fromCp, &from) != 0) return 1;
  // The :: is required: inside the class the plain name finds the member overloads, which take
  // code pages or names but no converters.
  return finish(::kvCpgToCpg(dst, dstLen, src, srcLen, written, consumed, from, to), true);
}

int CharacterConverter::kvCpgToCpg2(char* dst, long dstLen, const char* src, long srcLen, long* written,
                                    long* consumed, long fromCp, long toCp) {
  UConverter *from, *to;
  if (getHandle(toCp, &to) != 0 || getHandle(fromCp, &from) != 0) return 1;
  return finish(::kvCpgToCpg2(dst, dstLen, src, srcLen, written, consumed, from, to), true);
}

// The names are cached apart from the numbers, so an encoding opened both ways has two converters.
// Neither name may be null, since strlen reads them.
int CharacterConverter::kvCpgToCpg(char* dst, long dstLen, const char* src, long srcLen, long* written,
                                   long* consumed, const char* fromName, const char* toName) {
  UConverter *from, *to;
  if (getHandle(reinterpret_cast<const uchar*>(toName), std::strlen(toName), &to) != 0 ||
      getHandle(reinterpret_cast<const uchar*>(fromName), std::strlen(fromName), &from) != 0)
    return 1;
  return finish(::kvCpgToCpg(dst, dstLen, src, srcLen, written, consumed, from, to), true);
}

int CharacterConverter::kvCpgToCpg(char* dst, long dstLen, const char* src, long srcLen, long* written, long fromCp,
                                   long toCp) {
  UConverter *from, *to;
  if (getHandle(toCp, &to) != 0 || getHandle(fromCp, &from) != 0) return 1;
  return finish(::kvCpgToCpg(dst, dstLen, src, srcLen, written, from, to), true);
}

int CharacterConverter::kvUTF8ToAnsi(char* dst, long dstLen, const char* src, long srcLen, long* written,
                                     long* consumed, long cp) {
  UConverter *to, *u8;
  if (getHandle(cp, &to) != 0 || (u8 = utf8()) == nullptr) return 1;
  // The code-page converter is passed before the UTF-8 one, as in kvAnsiToUTF8, so the first of
  // the two is the target here and the source there.
  return finish(::kvUTF8ToAnsi(dst, dstLen, src, srcLen, written, consumed, to, u8), true);
}

int CharacterConverter::kvUTF8ToAnsi(char* dst, long dstLen, const char* src, long srcLen, long* written, long cp) {
  UConverter *to, *u8;
  if (getHandle(cp, &to) != 0 || (u8 = utf8()) == nullptr) return 1;
  return finish(::kvUTF8ToAnsi(dst, dstLen, src, srcLen, written, to, u8), true);
}

int CharacterConverter::kvUCS2ToAnsi(char* dst, long dstLen, const ushort* src, long srcLen, long* written,
                                     long* consumed, long cp, int swap) {
  UConverter* c;
  if (getHandle(cp, &c) != 0) return 1;
  // One converter is enough, since ICU converters work to and from UTF-16 units themselves.
  return finish(::kvUCS2ToAnsi(dst, dstLen, src, srcLen, written, consumed, c, swap), true);
}

int CharacterConverter::kvUCS2ToAnsi(char* dst, long dstLen, const ushort* src, long srcLen, long* written, long cp,
                                     int swap) {
  UConverter* c;
  if (getHandle(cp, &c) != 0) return 1;
  return finish(::kvUCS2ToAnsi(dst, dstLen, src, srcLen, written, c, swap), true);
}

int CharacterConverter::kvAnsiToUCS2(ushort* dst, long dstLen, const char* src, long srcLen, long* written,
                                     long* consumed, long cp, int swap) {
  UConverter* c;
  if (getHandle(cp, &c) != 0) return 1;
  // The callback is installed for the from-Unicode direction only, so decoding into 16-bit units
  // adds nothing to the record and finish is not asked to look at it.
  return finish(::kvAnsiToUCS2(dst, dstLen, src, srcLen, written, consumed, c, swap), false);
}

int CharacterConverter::kvAnsiToUCS2(ushort* dst, long dstLen, const char* src, long srcLen, long* written, long cp,
                                     int swap) {
  UConverter* c;
  if (getHandle(cp, &c) != 0) return 1;
  return finish(::kvAnsiToUCS2(dst, dstLen, src, srcLen, written, c, swap), false);
}
