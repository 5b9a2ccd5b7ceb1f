// Code-page conversion results, the mapping of ICU statuses to numbered
// errors, the substitution callback, and the converter managers: the
// per-owner CharacterConverter with its three caches and the small per-code-
// page pool WyICUHandleCache.
#pragma once

#include "util/text/unicode_port.h"

#include "util/base/wy_object.h"
#include "util/base/wy_types.h"

// Declares who holds ICU converters and how conversions report back. A CharacterConverter keeps
// caches keyed by code-page number and by name, plus lead-byte maps, and beside each cache it has
// fields for the last key and its result. WyICUHandleCache lends instead: getHandleForKey hands
// out a converter with its substitution record, and addAssoc takes both back once the work is
// done, as getPossibleLeadByteMap in multibyte.cpp does.
enum WyConvertReturn : int {
  kvSuccess = 0,
  kvTruncated = 1,
  kvSubstituted = 2,
  kvFailure = 4,
  kvBadTable = 5,
  kvNoData = 6,
};

struct ICUSubstitutionErrorInfo {
  unsigned mode;      // 0 substitute silently, 1 fail, other: substitute and note
  unsigned happened;  // set by the callback, cleared by the reader
  // A from-Unicode callback and its context, the pair that ICU hands back when another callback is
  // installed over it. The two are only usable together.
  UConverterFromUCallback previous;
  const void* previousContext;
};

WyConvertReturn mapICUreturn(UErrorCode status);
int checkICUreturn(UErrorCode status);
int checkKVreturn(WyConvertReturn r);
long setConversionReturnLength(WyConvertReturn r, long len);
// ICU calls this through a C function pointer, so the linkage and the parameter list have to stay
// those of UConverterFromUCallback.
extern "C" void handleCharacterSubstitution(const void* context, UConverterFromUnicodeArgs* args,
                                            const UChar* codeUnits, int32_t length, UChar32 codePoint,
                                            UConverterCallbackReason reason, UErrorCode* status);

bool VerifyCodePage(long cp);
ulong kvMaxCharSize(long cp);

// Converters by code-page number in parallel arrays: keys[i] goes with converters[i], so removing
// or moving an entry has to touch both.
class WyIntHandleCache : public WyObject {
 public:
  ~WyIntHandleCache() override;
  int initialize(ulong capacity);
  int addAssoc(long key, UConverter* converter);
  UConverter* getHandleForKey(long key) const;
  void setEnableFallbackMapping(unsigned flag);
  ulong count = 0, capacity = 0;
  long* keys = nullptr;
  UConverter** converters = nullptr;
};

// Converters by name, again in parallel arrays. A name is kept with its length, so names[i],
// lengths[i] and converters[i] have to move together.
class WyStrHandleCache : public WyObject {
 public:
  ~WyStrHandleCache() override;
  int initialize(ulong capacity);
  int addAssoc(uchar* name, ulong len, UConverter* converter);  // takes the name
  UConverter* getHandleForKey(const uchar** name, ulong len) const;
  void setEnableFallbackMapping(unsigned flag);
  ulong count = 0, capacity = 0;
  uchar** names = nullptr;
  ulong* lengths = nullptr;
  UConverter** converters = nullptr;
};

class WyPCU8Cache : public WyObject {
 public:
  ~WyPCU8Cache() override;
  int initialize(ulong capacity);
  // After a non-zero return the map still belongs to the caller; getPossibleLeadByteMap then frees
  // it with ramFreeC.
  int addAssoc(long key, const uchar* map);  // takes the map
  // The map has 256 entries, one for each byte value. Null tells the functions in multibyte.cpp
  // that no map is cached for this code page.
  const uchar* getHandleForKey(long key) const;
  ulong count = 0, capacity = 0;
  long* keys = nullptr;
  const uchar** maps = nullptr;
};

// A plain struct without initializers: a default-initialized local or heap object has
// indeterminate counts and pointers, so the owner has to set them before the first lookup.
struct WyICUHandleCache {
  enum { kMaxEntries = 8, kPoolSize = 3 };
  struct Entry {
    long codePage;
    const char* name;
    ulong maxSize, minSize;
    ulong pooled;
    // With 8 entries of 3 slots each, at most 8 * 3 = 24 converters fit in the pool.
    UConverter* pool[kPoolSize];
  };
  ulong count;
  ulong capacity;
  Entry entries[kMaxEntries];
  ICUSubstitutionErrorInfo* records[kMaxEntries][4];
  unsigned mode;
  unsigned fallback;

  // Null means no converter could be had. Otherwise the record stored in out goes with this
  // converter and has to be passed back with it.
  UConverter* getHandleForKey(long cp, ICUSubstitutionErrorInfo** out);
  // Ends a loan begun by getHandleForKey; callers do this even when their work with the converter
  // failed.
  int addAssoc(long cp, UConverter* converter, ICUSubstitutionErrorInfo* record);
  void clearCache();
  void getCharSizes(long cp, ulong* max, ulong* min);
  void setEnableFallbackMapping(int flag);
};

// An object carries lookup memos and one substitution record across calls, and none of its methods
// is const, so threads that share it need a lock of their own.
class CharacterConverter {
 public:
  CharacterConverter() = default;
  ~CharacterConverter();
  // The members are raw pointers and there is a destructor, so a memberwise copy would leave two
  // objects holding the same caches.
  CharacterConverter(const CharacterConverter&) = delete;
  CharacterConverter& operator=(const CharacterConverter&) = delete;

  int initialize(ulong capacity);
  int getHandle(long cp, UConverter** out);
  int getHandle(const uchar* name, ulong len, UConverter** out);
  void setEnableFallbackMapping(unsigned flag);
  ulong kvMaxCharSize(long cp);
  ulong kvMinCharSize(long cp);
  int getPossibleLeadByteMap(long cp, const uchar** map);
  int isPossibleLeadByte(long cp, uchar byte, int* out);

  int kvAnsiToUTF8(char* dst, long dstLen, const char* src, long srcLen, long* written, long* consumed, long cp);
  int kvAnsiToUTF8(char* dst, long dstLen, const char* src, long srcLen, long* written, long cp);
  int kvCpgToCpg(char* dst, long dstLen, const char* src, long srcLen, long* written, long* consumed, long fromCp,
                 long toCp);
  int kvCpgToCpg2(char* dst, long dstLen, const char* src, long srcLen, long* written, long* consumed, long fromCp,
                  long toCp);
  int kvCpgToCpg(char* dst, long dstLen, const char* src, long srcLen, long* written, long* consumed,
                 const char* fromName, const char* toName);
  int kvCpgToCpg(char* dst, long dstLen, const char* src, long srcLen, long* written, long fromCp, long toCp);
  int kvUTF8ToAnsi(char* dst, long dstLen, const char* src, long srcLen, long* written, long* consumed, long cp);
  int kvUTF8ToAnsi(char* dst, long dstLen, const char* src, long srcLen, long* written, long cp);
  int kvUCS2ToAnsi(char* dst, long dstLen, const ushort* src, long srcLen, long* written, long* consumed, long cp,
                   int swap);
  int kvUCS2ToAnsi(char* dst, long dstLen, const ushort* src, long srcLen, long* written, long cp, int swap);
  int kvAnsiToUCS2(ushort* dst, long dstLen, const char* src, long srcLen, long* written, long* consumed, long cp,
                   int swap);
  int kvAnsiToUCS2(ushort* dst, long dstLen, const char* src, long srcLen, long* written, long cp, int swap);

  ICUSubstitutionErrorInfo& substitution() { return substitution_; }

 private:
  UConverter* utf8();
  int openManaged(const char* icuName, const char* shownName, UConverter** out);
  int finish(WyConvertReturn r, bool checkSubstitution);

  WyIntHandleCache* numbers_ = nullptr;
  // The starting key is not 0, so a first request for code page 0 does not match it while
  // lastConverter_ is still null.
  long lastCp_ = 0xFEDCBA89L;
  UConverter* lastConverter_ = nullptr;
  WyPCU8Cache* leadBytes_ = nullptr;
  long lastLeadCp_ = 0xFEDCBA89L;
  const uchar* lastMap_ = nullptr;
  WyStrHandleCache* names_ = nullptr;
  const uchar* lastName_ = nullptr;
  ulong lastNameLen_ = 0;
  UConverter* lastNameConverter_ = nullptr;
  UConverter* utf8_ = nullptr;
  // Starts in mode 0 with nothing noted, which means silent substitution until a caller changes
  // the record through substitution().
  ICUSubstitutionErrorInfo substitution_ = {0, 0, nullptr, nullptr};
  unsigned fallback_ = 0;
};
