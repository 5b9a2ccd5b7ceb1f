// The per-thread error framework. A caller owns a WyErrorList, installs it
// for its thread (WyErrorKeeper::setErrorList), calls into the library and
// reads the records; every failing function of the library posts through
// addError, addWarning or the allocator's out-of-memory routine. A list
// keeps every record or, in first-error mode, warnings up to the first
// error. An out-of-memory condition is recorded without allocating.
#pragma once

#include "util/base/wy_array.h"
#include "util/base/wy_node.h"
#include "util/base/wy_param_string.h"
#include "util/base/wy_types.h"

// The ICU converter type, kept opaque here (the Unicode port names it).
struct UConverter;

class WyThreadInfo;
class WyErrorList;

// Message numbers the units of this library post.
enum : ushort {
  kWyErrGeneral = 4,
  kWyErrSortStackFull = 2709,
  kWyErrSortTooManyKeys = 2710,
  kWyWarnTruncated = 2735,
  kWyWarnSubstituted = 2736,
  kWyErrConversion = 2737,
  kWyErrUtf8Conversion = 2737,
  kWyErrConverterTable = 2738,
  kWyErrConverterData = 2739,
  kWyErrLibraryLoad = 2733,
  kWyErrLibraryEntry = 2734,
  kWyErrCryptoCall = 2790,
  kWyErrMemoryBuffer = 2809,
  kWyErrThreadCreate = 2810,
  kWyMsgThreadNoResources = 2811,
  kWyMsgThreadCreateCode = 2812,
  kWyErrFile = 30041,
  kWyErrMemory = 30190,
};

enum ErrorType : int { wyErrorTypeError = 0, wyErrorTypeWarning = 1 };
enum ErrSpecialError : int { wyErrSpecialMemory = 1, wyErrSpecialDummy = 2 };

extern const ushort STATE_01000_UTF16STRING[6];
extern const ushort STATE_01004_UTF16STRING[6];
extern const ushort STATE_08001_UTF16STRING[6];
extern const ushort STATE_08004_UTF16STRING[6];
extern const ushort STATE_08S01_UTF16STRING[6];
extern const ushort STATE_28000_UTF16STRING[6];
extern const ushort STATE_40003_UTF16STRING[6];
extern const ushort STATE_HYT00_UTF16STRING[6];
extern const ushort HY000_UTF16STRING[6];
extern const ushort SQLSTATE_22018[6];

class WyError : public WyNode {
 public:
  enum : uchar { kWarning = 0x01, kStatic = 0x02, kOutOfMemory = 0x04, kDummy = 0x08 };

  WyError(ushort number, const uchar* text, wyCPType type, ErrorType kind, ushort sqlstateNumber, long native);
  WyError(ushort number, const uchar* text, UConverter* converter, ErrorType kind, ushort sqlstateNumber,
          long native);
  WyError(ushort number, const uchar* text, long codePageId, ErrorType kind, ushort sqlstateNumber, long native);
  WyError(ushort number, const ushort* text, ErrorType kind, ushort sqlstateNumber, long native);
  explicit WyError(ErrSpecialError which);
  WyError(const WyError&) = delete;
  WyError& operator=(const WyError&) = delete;

  const ushort* getErrorTextW() const;
  // Valid until the next call on this record.
  const char* getErrorText();
  void appendText(const ushort* text);
  void appendText(const uchar* text);  // each byte one unit
  WyError& operator<<(const ushort* text);
  WyError& operator<<(const uchar* text);
  WyError& operator<<(const char* text) { return *this << reinterpret_cast<const uchar*>(text); }
  WyError& operator<<(ulong value);
  WyError& operator<<(long value);
  WyError& operator<<(const WySubString& value);
  WyError& operator<<(const WySubStringW& value);
  const char* getInterfaceCode();
  short compare(const WyObject* other) const override;
  void setWarning();
  void resetWarning();
  // Sets the explicit SQLSTATE and its number; the shared static records
  // are left alone.
  WyError* setSqlState(const ushort* state, ushort number);

  int isWarning() const { return (flags & kWarning) != 0; }
  int isStatic() const { return (flags & kStatic) != 0; }

  WyErrorList* owner = nullptr;
  long native = 0;
  ushort number = 0;
  ushort sqlstateNumber = 0;
  WyParamStringW text;
  wyCPType cpType = wyCPUTF8;
  char narrowState[6] = {};
  ushort state[6] = {};
  long order1 = -1;
  long order2 = -1;
  uchar flags = 0;

 private:
  void setKind(ErrorType kind);
  WyError& fill8(const uchar* bytes, ulong len, wyCPType type);
};

// The two shared static records.
extern WyError& MemoryError;
extern WyError& DummyError;
// Frees whatever text buffers the two static records hold; for a library
// unloaded while the process goes on. The records stay usable.
void wyFreeStaticErrorTexts();

class WyErrorList : public WySortedArray {
 public:
  WyErrorList(void* owner, unsigned keepAll);
  ~WyErrorList() override;

  int add(WyError* record);
  WyError* getLastError();
  WyError* removeLastError();
  WyError* removeFirstError();
  WyError* removeAtIndex(ulong index);
  void clearLastError();
  int isExistingError() const { return errorCount > 0; }
  int isWarningOnly() const { return warningCount > 0 && errorCount == 0; }
  ushort getErrorsMix() const;
  WyError* getFirstNode();
  WyError* getNextNode();
  WyError* getNodeAtPos(ulong position);
  int concatErrors(WyString* out, ushort separator);
  void setWarningAfterPos(ulong position);
  void changeErrorsToWarnings();
  void appendTextStartingAtPos(const uchar* text, ulong position);
  void moveLastErrorToPos(ulong position);
  void moveErrorsFromList(WyErrorList* source);
  void copyErrorsFromList(WyErrorList* source);

  virtual WyError* getMemoryError();
  virtual WyError* getDummyError();
  virtual WyError* allocError(ushort number, const uchar* text, wyCPType type, ErrorType kind, ushort sqlstateNumber,
                              long native);
  virtual WyError* allocError(ushort number, const uchar* text, long codePageId, ErrorType kind,
                              ushort sqlstateNumber, long native);
  virtual WyError* allocError(ushort number, const uchar* text, UConverter* converter, ErrorType kind,
                              ushort sqlstateNumber, long native);
  virtual WyError* allocError(ushort number, const ushort* text, ErrorType kind, ushort sqlstateNumber, long native);

  WyError* at(ulong i) const { return static_cast<WyError*>(slots[i]); }

  ulong errorCount = 0;
  ulong warningCount = 0;
  void* listOwner = nullptr;
  WyErrorList* previous = nullptr;
  void** slotAddress = nullptr;
  ulong cursor = 0;
  uchar keepAll = 0;
  uchar memoryPending = 0;

 private:
  WyError* takeAt(ulong index);
};

class WyErrorKeeper {
 public:
  static WyErrorList* current();
  static WyError* getLastError();
  static ushort getLastErrorNumber();
  static long getLastNativeError();
  static void setLastErrorType(ErrorType kind);
  static WyError* addError(WyError* record);
  static WyError* appendTextToLastError(const uchar* text);
  static WyError* appendTextToLastError(const ushort* text);
  static void clearLastError();
  static void addMemoryError();
  // 0 when installed, 1 when the thread could not be registered.
  static int setErrorList(WyErrorList* list);
  static int setErrorList(WyErrorList* list, WyThreadInfo* thread);
  static WyErrorList* giveUpErrorList();
  static WyErrorList* giveUpErrorList(WyThreadInfo* thread);
  static void* getOwnerOfList();
};

// Message texts; without a catalog text the number stands as the text.
ushort winGetString(ushort* out, ushort number);  // out holds 1024 units
ushort winGetString(uchar* out, ushort number);   // out holds 1024 bytes

// The text of a message number, held for one statement.
struct WyMessageText {
  explicit WyMessageText(ushort number) { winGetString(text, number); }
  const ushort* units() const { return text; }
  ushort text[1024];
};

WyError* addError(ushort number);
WyError* addError(ushort number, const ushort* text);
WyError* addError(ushort number, const uchar* text);
WyError* addWarning(ushort number);
WyError* addDatabaseError(ushort number, long native, const uchar* text, ErrorType kind, wyCPType type);
WyError* appendTextToLastError(ushort number);
WyError* appendTextToErrorAtPos(ushort number, ulong position);
