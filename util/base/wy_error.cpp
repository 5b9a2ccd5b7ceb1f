/*
 * Records errors per thread and hands them back to the caller. A posting function looks up the
 * thread's current list, has that list allocate the record and passes it to
 * WyErrorKeeper::addError, which either stores it or deletes it and returns a dummy record that
 * swallows further text. Running out of memory is held as a flag on the list and counted in
 * errorCount without taking an array slot, so the two counters together can exceed count by one.
 * Lists nest through their previous pointer and have to be given up in the reverse order of
 * installation.
 */
#include "util/base/wy_error.h"

#include <cstring>
#include <new>

#include "util/base/byte_primitives.h"
#include "util/base/os_layer_library.h"
#include "util/base/ram.h"
#include "util/base/str_compare.h"
#include "util/base/str_copy.h"
#include "util/base/wy_convert.h"
#include "util/base/wy_thread.h"

// The extern declarations in the header give these arrays external linkage; a const at namespace
// scope would otherwise be private to this unit.
const ushort STATE_01000_UTF16STRING[6] = {'0', '1', '0', '0', '0', 0};
const ushort STATE_01004_UTF16STRING[6] = {'0', '1', '0', '0', '4', 0};
const ushort STATE_08001_UTF16STRING[6] = {'0', '8', '0', '0', '1', 0};
const ushort STATE_08004_UTF16STRING[6] = {'0', '8', '0', '0', '4', 0};
const ushort STATE_08S01_UTF16STRING[6] = {'0', '8', 'S', '0', '1', 0};
const ushort STATE_28000_UTF16STRING[6] = {'2', '8', '0', '0', '0', 0};
const ushort STATE_40003_UTF16STRING[6] = {'4', '0', '0', '0', '3', 0};
const ushort STATE_HYT00_UTF16STRING[6] = {'H', 'Y', 'T', '0', '0', 0};
const ushort HY000_UTF16STRING[6] = {'H', 'Y', '0', '0', '0', 0};
const ushort SQLSTATE_22018[6] = {'2', '2', '0', '1', '8', 0};

namespace {

// Constant text, so that the out-of-memory condition can be reported without allocating.
const ushort kOutOfMemoryW[] = {'O', 'u', 't', ' ', 'O', 'f', ' ', 'M', 'e', 'm', 'o', 'r', 'y', 0};
const char kOutOfMemoryText[] = "Out Of Memory";
const ushort kEmptyW[] = {0};
const ushort kUnknownW[] = {'<', 'u', 'n', 'k', 'n', 'o', 'w', 'n', '>', 0};
const ushort kHY001[] = {'H', 'Y', '0', '0', '1', 0};
const ushort k01S01[] = {'0', '1', 'S', '0', '1', 0};

// The SQLSTATE text of an SQLSTATE number the library pairs with one.
const ushort* stateOfNumber(ushort n) {
  switch (n) {
    case 2: return STATE_01000_UTF16STRING;
    case 4: return STATE_01004_UTF16STRING;
    case 21: return STATE_08001_UTF16STRING;
    case 41: return SQLSTATE_22018;
    case 46: return STATE_28000_UTF16STRING;
    case 60: return HY000_UTF16STRING;
    case 103: return STATE_HYT00_UTF16STRING;
    // Null tells rankingState to fall back on its general state.
    default: return nullptr;
  }
}

// The static records live in raw storage so that they are never destroyed
// while another unit's clean-up may still post.
alignas(WyError) unsigned char sMemoryStorage[sizeof(WyError)];
alignas(WyError) unsigned char sDummyStorage[sizeof(WyError)];

// Builds both records before registering the handler, since a failed allocation reported through
// it makes getLastError hand out MemoryError.
struct StaticRecords {
  StaticRecords() {
    new (sMemoryStorage) WyError(wyErrSpecialMemory);
    new (sDummyStorage) WyError(wyErrSpecialDummy);
    ramSetMemoryErrorHandler(&WyErrorKeeper::addMemoryError);
  }
};
StaticRecords sStaticRecords;

// Accepts whatever takeAt returns, including null and the shared records. Those live in raw static
// storage and must never reach delete.
void deleteRecord(WyError* e) {
  if (e && !e->isStatic()) delete e;
}

}  // namespace

WyError& MemoryError = *reinterpret_cast<WyError*>(sMemoryStorage);
WyError& DummyError = *reinterpret_cast<WyError*>(sDummyStorage);

void wyFreeStaticErrorTexts() {
  for (WyError* e : {&MemoryError, &DummyError}) e->text.unInitialize();
}

// ---- WyError ----

void WyError::setKind(ErrorType kind) { flags = kind == wyErrorTypeWarning ? kWarning : 0; }

// The only constructor that stores the code page type. Records built by the others keep the UTF-8
// default, which getErrorText and the 8-bit operator<< then use.
WyError::WyError(ushort num, const uchar* t, wyCPType type, ErrorType kind, ushort stateNumber, long nat)
    : native(nat), number(num), sqlstateNumber(stateNumber), cpType(type) {
  text.initialize(t ? t : reinterpret_cast<const uchar*>(""), type);
  setKind(kind);
}
WyError::WyError(ushort num, const uchar* t, UConverter* converter, ErrorType kind, ushort stateNumber, long nat)
    : native(nat), number(num), sqlstateNumber(stateNumber) {
  text.initialize(t ? t : reinterpret_cast<const uchar*>(""), converter);
  setKind(kind);
}
WyError::WyError(ushort num, const uchar* t, long codePageId, ErrorType kind, ushort stateNumber, long nat)
    : native(nat), number(num), sqlstateNumber(stateNumber) {
  text.initialize(t ? t : reinterpret_cast<const uchar*>(""), codePageId);
  setKind(kind);
}
WyError::WyError(ushort num, const ushort* t, ErrorType kind, ushort stateNumber, long nat)
    : native(nat), number(num), sqlstateNumber(stateNumber) {
  text.initialize(t ? t : kEmptyW);
  setKind(kind);
}
WyError::WyError(ErrSpecialError which) {
  if (which == wyErrSpecialMemory) {
    number = kWyErrMemory;
    flags = kStatic | kOutOfMemory;
  } else {
    flags = kStatic | kDummy;
  }
}

const ushort* WyError::getErrorTextW() const {
  if (flags & kOutOfMemory) return kOutOfMemoryW;
  if (text.buffer == nullptr) return kEmptyW;
  // The text may lack a terminator after an append, so one is written at each read, even though
  // the method is const. The buffer needs one unit beyond length, which appendText reserves.
  text.buffer[text.length] = 0;
  return text.buffer;
}

const char* WyError::getErrorText() {
  // Tested before kStatic because the out-of-memory record carries both flags and would otherwise
  // return an empty text.
  if (flags & kOutOfMemory) return kOutOfMemoryText;
  if (flags & kStatic) return "";
  return text.asCStr(cpType);
}

void WyError::appendText(const ushort* t) {
  // The static records are shared by all threads, so nothing may be written to them.
  if ((flags & kStatic) || t == nullptr) return;
  text.concat(t, strLen(t));
  text.ensure(text.length + 1);
}

void WyError::appendText(const uchar* t) {
  if ((flags & kStatic) || t == nullptr) return;
  text.concat(t, BUTSTLEN(t));
  text.ensure(text.length + 1);
}

WyError& WyError::operator<<(const ushort* t) {
  if (flags & kStatic) return *this;
  // After a failure the rest of a chain such as e << a << b goes to the dummy, which ignores it. A
  // record that is in no list has no owner and uses the global dummy.
  if (text.setParam(t) != 0) return owner ? *owner->getDummyError() : DummyError;
  return *this;
}

WyError& WyError::operator<<(ulong value) {
  if (flags & kStatic) return *this;
  if (text.setParam(value) != 0) return owner ? *owner->getDummyError() : DummyError;
  return *this;
}

WyError& WyError::operator<<(long value) {
  if (flags & kStatic) return *this;
  if (text.setParam(value) != 0) return owner ? *owner->getDummyError() : DummyError;
  return *this;
}

WyError& WyError::operator<<(const WySubStringW& value) {
  if (flags & kStatic) return *this;
  if (text.setParam(value) != 0) return owner ? *owner->getDummyError() : DummyError;
  return *this;
}

WyError& WyError::operator<<(const uchar* t) {
  if (flags & kStatic) return *this;
  return fill8(t, t ? BUTSTLEN(t) : 0, cpType);
}

WyError& WyError::operator<<(const WySubString& value) {
  if (flags & kStatic) return *this;
  ulong n = value.length;
  // A length of 0 with a buffer is taken as "not measured", so the buffer must then be
  // zero-terminated.
  if (n == 0 && value.buffer) n = BUTSTLEN(value.buffer);
  return fill8(value.buffer, n, value.cpType);
}

// 8-bit values are converted by their type; UTF-8 that does not convert is
// tried once more as locale text, and the conversion's own records are
// taken back out of the list.
WyError& WyError::fill8(const uchar* bytes, ulong len, wyCPType type) {
  WyError* fallback = owner ? owner->getDummyError() : &DummyError;
  if (bytes == nullptr) return text.setParam(static_cast<const ushort*>(nullptr)) != 0 ? *fallback : *this;
  WyErrorList* list = WyErrorKeeper::current();
  // The conversion below posts to this same thread's list. Remembering the count lets dropAdded
  // remove just the new records: with 3 before and 4 after, one is removed.
  ulong before = list ? list->count : 0;
  // Stops while an out-of-memory condition is pending, because removeLastError would then take
  // that condition instead of a record and it would be lost.
  auto dropAdded = [&]() {
    while (list && list->count > before && !list->memoryPending) deleteRecord(list->removeLastError());
  };
  WyStringW wide;
  int rc = wide.initialize(bytes, len, type);
  // A second attempt is made only if the failed UTF-8 conversion left a record and memory did not
  // run out. Failures of other types keep their records in the list.
  if (rc != 0 && type == wyCPUTF8 && list && list->count > before && !list->memoryPending) {
    dropAdded();
    wide.unInitialize();
    rc = wide.initialize(bytes, len, wyCPLocale);
    if (rc != 0) dropAdded();
  }
  // Stands in for the value when no conversion succeeded, so the message still shows that
  // something belonged there.
  const ushort* value = kUnknownW;
  if (rc == 0) {
    wide.ensure(wide.length + 1);
    if (wide.buffer) {
      wide.buffer[wide.length] = 0;
      value = wide.buffer;
    }
  }
  if (text.setParam(WySubStringW(value, strLen(value))) != 0) return *fallback;
  return *this;
}

// Keeps the low byte of each unit, which is enough for the ASCII characters of an SQLSTATE. The
// result points into the record and lives only as long as it does. Without an explicit state it is
// empty, even when sqlstateNumber is set.
const char* WyError::getInterfaceCode() {
  for (int i = 0; i < 5; ++i) narrowState[i] = static_cast<char>(state[i] & 0xFF);
  narrowState[5] = 0;
  for (int i = 0; i < 5; ++i)
    if (state[i] == 0) narrowState[i] = 0;
  return narrowState;
}

namespace {
// An explicit state wins over the number, and the number over the default. With no explicit state,
// number 4 gives 01004, while an unmapped number such as 99 gives HY000, or HY001 for the
// out-of-memory record.
const ushort* rankingState(const WyError* e) {
  if (e->state[0] != 0) return e->state;
  if (e->sqlstateNumber != 0)
    if (const ushort* s = stateOfNumber(e->sqlstateNumber)) return s;
  return (e->flags & WyError::kOutOfMemory) ? kHY001 : HY000_UTF16STRING;
}
}  // namespace

// A negative result puts this record first. 08S01 leads, followed by 01S01; after that the
// two-character class decides, and classes 03 to HZ go ahead of those outside. For 08001 against
// 01004, class 08 is in the range and 01 is not, so the result is -1 and the error precedes the
// warning.
short WyError::compare(const WyObject* other) const {
  auto* o = static_cast<const WyError*>(other);
  const ushort* a = rankingState(this);
  const ushort* b = rankingState(o);
  if (!strEqual(a, b)) {
    if (strEqual(a, STATE_08S01_UTF16STRING)) return -1;
    if (strEqual(b, STATE_08S01_UTF16STRING)) return 1;
    if (strEqual(a, k01S01)) return -1;
    if (strEqual(b, k01S01)) return 1;
    ushort ca[3] = {a[0], a[1], 0}, cb[3] = {b[0], b[1], 0};
    if (!strEqual(ca, cb)) {
      static const ushort lo[] = {'0', '3', 0}, hi[] = {'H', 'Z', 0}, im[] = {'I', 'M', 0};
      auto inRange = [](const ushort* c) { return strCompare(c, lo) >= 0 && strCompare(c, hi) <= 0; };
      if (inRange(ca)) return -1;
      if (inRange(cb)) return 1;
      if (strEqual(ca, im)) return -1;
      if (strEqual(cb, im)) return 1;
    }
  }
  // Reached for equal states, for states of the same class and for classes no rule above
  // separates.
  return order1 < o->order1 ? -1 : order1 > o->order1 ? 1 : 0;
}

// Moves the record from one counter of its list to the other. The early return for a record that
// is already a warning keeps the counters from shifting twice.
void WyError::setWarning() {
  if ((flags & kStatic) || (flags & kWarning)) return;
  flags |= kWarning;
  if (owner) {
    --owner->errorCount;
    ++owner->warningCount;
  }
}

void WyError::resetWarning() {
  if ((flags & kStatic) || !(flags & kWarning)) return;
  flags &= static_cast<uchar>(~kWarning);
  if (owner) {
    --owner->warningCount;
    ++owner->errorCount;
  }
}

// Copies at most five units and stops at an earlier zero. A null state leaves the explicit state
// empty, so ranking then depends on the number alone.
WyError* WyError::setSqlState(const ushort* s, ushort n) {
  if (flags & kStatic) return this;
  ulong i = 0;
  for (; s && i < 5 && s[i]; ++i) state[i] = s[i];
  state[i] = 0;
  sqlstateNumber = n;
  return this;
}

// ---- WyErrorList ----

WyErrorList::WyErrorList(void* owner, unsigned keep) : listOwner(owner), keepAll(keep ? 1 : 0) {
  mode = kAppendMode | kAppendSortLater;
  growBy = 16;
  setInitialSize(16);
}

// Does not unhook the list from its thread, so it must be given up before it is destroyed. Setting
// count to 0 leaves the base destructor an array without entries.
WyErrorList::~WyErrorList() {
  memoryPending = 0;
  for (ulong i = 0; i < count; ++i) deleteRecord(at(i));
  count = 0;
  errorCount = warningCount = 0;
}

// Takes ownership only when it returns 0; after a 1 the caller still has to free the record.
int WyErrorList::add(WyError* record) {
  if (addAtIndex(record, count) != 0) return 1;
  record->owner = this;
  if (record->isWarning())
    ++warningCount;
  else
    ++errorCount;
  return 0;
}

WyError* WyErrorList::getLastError() {
  if (memoryPending) return getMemoryError();
  return count ? at(count - 1) : nullptr;
}

WyError* WyErrorList::takeAt(ulong index) {
  // A pending out-of-memory condition is handed out first, whatever the index, and is used up by
  // that. Only its counter and flag change, as it has no slot.
  if (memoryPending) {
    memoryPending = 0;
    --errorCount;
    return getMemoryError();
  }
  if (index >= count) return nullptr;
  WyError* e = at(index);
  WyArray::removeAtIndex(index);
  // Positions have shifted, so a walk with getNextNode starts again at the first record.
  cursor = 0;
  if (e->isWarning())
    --warningCount;
  else
    --errorCount;
  // The record now belongs to the caller; with its owner cleared, a later setWarning no longer
  // touches this list's counters.
  e->owner = nullptr;
  return e;
}

// Avoids count - 1 on an empty list, where takeAt(0) still returns a pending out-of-memory
// condition or else null.
WyError* WyErrorList::removeLastError() { return takeAt(count ? count - 1 : 0); }
WyError* WyErrorList::removeFirstError() { return takeAt(0); }
WyError* WyErrorList::removeAtIndex(ulong index) { return takeAt(index); }

void WyErrorList::clearLastError() { deleteRecord(removeLastError()); }

// Returns 0 for no records, 1 for errors and warnings together, 2 for errors only and 3 for
// warnings only. A pending out-of-memory condition counts as an error here, so next to a single
// warning it gives 1.
ushort WyErrorList::getErrorsMix() const {
  if (count == 0) return 0;
  if (errorCount && warningCount) return 1;
  return errorCount ? 2 : 3;
}

WyError* WyErrorList::getFirstNode() {
  if (count == 0) return nullptr;
  cursor = 1;
  return at(0);
}

WyError* WyErrorList::getNextNode() {
  if (cursor >= count) return nullptr;
  return at(cursor++);
}

// The cursor holds the index getNextNode returns next: after position 2 it is 3. Looking up a
// position therefore also moves a walk in progress.
WyError* WyErrorList::getNodeAtPos(ulong position) {
  if (position >= count) return nullptr;
  cursor = position + 1;
  return at(position);
}

int WyErrorList::concatErrors(WyString* out, ushort separator) {
  for (ulong i = 0; i < count; ++i) {
    const char* t = at(i)->getErrorText();
    ulong n = BUTSTLEN(t);
    // Reserves the text, a separator and one spare unit. On failure the texts already joined stay
    // in the output.
    if (out->ensure(out->length + n + 2) != 0) return 1;
    if (i > 0) out->concat(static_cast<uchar>(separator & 0xFF));
    out->concat(reinterpret_cast<const uchar*>(t), n);
  }
  return 0;
}

// The record at the position itself keeps its kind: with 3 records and position 0, those at 1 and
// 2 become warnings.
void WyErrorList::setWarningAfterPos(ulong position) {
  for (ulong i = position + 1; i < count; ++i) at(i)->setWarning();
}

void WyErrorList::changeErrorsToWarnings() {
  if (memoryPending) {
    // The condition is only a flag, so a real record is needed to show it as a warning. That
    // allocation can fail in turn and set the flag again, which is why each failing branch below
    // clears flag and counter together.
    WyError* e = allocError(2, kOutOfMemoryW, wyErrorTypeWarning, 0, 0);
    if (e) {
      memoryPending = 0;
      --errorCount;
      if (add(e) != 0) {
        delete e;
        if (memoryPending) {
          memoryPending = 0;
          --errorCount;
        }
      }
    } else if (memoryPending) {
      memoryPending = 0;
      --errorCount;
    }
  }
  for (ulong i = 0; i < count; ++i) at(i)->setWarning();
}

void WyErrorList::appendTextStartingAtPos(const uchar* text, ulong position) {
  for (ulong i = position; i < count; ++i) at(i)->appendText(text);
}

void WyErrorList::moveLastErrorToPos(ulong position) {
  if (count == 0 || position >= count) return;
  WyObject* last = slots[count - 1];
  // Shifts the records in between up by one; the ranges overlap, hence memmove. Moving the last of
  // a, b, c, d to position 1 shifts 4 - 1 - 1 = 2 pointers and gives a, d, b, c.
  std::memmove(slots + position + 1, slots + position, (count - 1 - position) * sizeof(WyObject*));
  slots[position] = last;
}

// The source must be a different list, since otherwise each record taken from the front would be
// appended again and the loop would not end.
void WyErrorList::moveErrorsFromList(WyErrorList* source) {
  if (source->memoryPending) {
    if (!memoryPending) {
      memoryPending = 1;
      ++errorCount;
    }
    // Has to be cleared before the loop, or takeAt would return the shared static record and it
    // would be added here like an ordinary one.
    source->memoryPending = 0;
    --source->errorCount;
  }
  while (source->count) {
    WyError* e = source->takeAt(0);
    if (add(e) != 0) {
      // Nowhere to keep it: the out-of-memory condition stands for it.
      deleteRecord(e);
    }
  }
}

void WyErrorList::copyErrorsFromList(WyErrorList* source) {
  if (source->memoryPending && !memoryPending) {
    memoryPending = 1;
    ++errorCount;
  }
  for (ulong i = 0; i < source->count; ++i) {
    WyError* s = source->at(i);
    WyError* e = allocError(s->number, s->getErrorTextW(), s->isWarning() ? wyErrorTypeWarning : wyErrorTypeError,
                            s->sqlstateNumber, s->native);
    if (e == nullptr) continue;
    // The constructor takes only the state number, so an explicit state has to be carried over
    // separately.
    if (s->state[0]) std::memcpy(e->state, s->state, sizeof e->state);
    if (add(e) != 0) delete e;
  }
}

WyError* WyErrorList::getMemoryError() { return &MemoryError; }
WyError* WyErrorList::getDummyError() { return &DummyError; }

WyError* WyErrorList::allocError(ushort number, const uchar* text, wyCPType type, ErrorType kind, ushort state,
                                 long native) {
  return new WyError(number, text, type, kind, state, native);
}
WyError* WyErrorList::allocError(ushort number, const uchar* text, long codePageId, ErrorType kind, ushort state,
                                 long native) {
  return new WyError(number, text, codePageId, kind, state, native);
}
WyError* WyErrorList::allocError(ushort number, const uchar* text, UConverter* converter, ErrorType kind,
                                 ushort state, long native) {
  return new WyError(number, text, converter, kind, state, native);
}
WyError* WyErrorList::allocError(ushort number, const ushort* text, ErrorType kind, ushort state, long native) {
  return new WyError(number, text, kind, state, native);
}

// ---- WyErrorKeeper ----

WyErrorList* WyErrorKeeper::current() {
  return static_cast<WyErrorList*>(mdsGetPerThreadData(wyThreadErrorList));
}

WyError* WyErrorKeeper::getLastError() {
  WyErrorList* l = current();
  return l ? l->getLastError() : nullptr;
}

// The last record may be a warning, so a nonzero number does not by itself mean an error.
ushort WyErrorKeeper::getLastErrorNumber() {
  WyError* e = getLastError();
  return e ? e->number : 0;
}

long WyErrorKeeper::getLastNativeError() {
  WyError* e = getLastError();
  return e ? e->native : 0;
}

void WyErrorKeeper::setLastErrorType(ErrorType kind) {
  WyError* e = getLastError();
  if (e == nullptr) return;
  if (kind == wyErrorTypeWarning)
    e->setWarning();
  else
    e->resetWarning();
}

// Takes over the record on every path, so the caller must not free it, and returns something that
// can be chained on. In first-error mode a warning and then an error are both kept; from then on
// errorCount is 1 and whatever follows is deleted.
WyError* WyErrorKeeper::addError(WyError* record) {
  WyErrorList* l = current();
  if (l == nullptr) {
    // No list installed: nothing can keep the record.
    deleteRecord(record);
    return &DummyError;
  }
  if (l->keepAll || l->errorCount == 0) {
    if (record == nullptr) return l->getDummyError();
    if (l->add(record) != 0) {
      // The list could not grow and has its out-of-memory condition; a
      // record in no list would never be freed.
      deleteRecord(record);
      return l->getDummyError();
    }
    return record;
  }
  deleteRecord(record);
  return l->getDummyError();
}

WyError* WyErrorKeeper::appendTextToLastError(const uchar* text) {
  WyErrorList* l = current();
  WyError* e = l ? l->getLastError() : nullptr;
  if (e == nullptr) return &DummyError;
  e->appendText(text);
  // Restarts the counter of the text just extended, but leaves the shared static records alone.
  if (!e->isStatic()) e->text.counter = 0;
  return e;
}

WyError* WyErrorKeeper::appendTextToLastError(const ushort* text) {
  WyErrorList* l = current();
  WyError* e = l ? l->getLastError() : nullptr;
  if (e == nullptr) return &DummyError;
  e->appendText(text);
  if (!e->isStatic()) e->text.counter = 0;
  return e;
}

void WyErrorKeeper::clearLastError() {
  if (WyErrorList* l = current()) l->clearLastError();
}

// Runs when an allocation has failed, so it only frees and sets fields. In first-error mode the
// error already held makes way for this condition. Repeated failures count once while the flag is
// set.
void WyErrorKeeper::addMemoryError() {
  WyErrorList* l = current();
  if (l == nullptr) return;
  if (!l->keepAll && l->errorCount > 0) l->clearLastError();
  if (!l->memoryPending) {
    ++l->errorCount;
    l->memoryPending = 1;
  }
}

// Puts the list on top of the one installed before and remembers the slot for giveUpErrorList.
// Each successful call needs one giveUpErrorList() on the same thread, which also undoes the
// thread registration made here.
int WyErrorKeeper::setErrorList(WyErrorList* list) {
  if (!mdsPerThreadInit()) return 1;
  void** slot = mdsGetPerThreadDataAddress(wyThreadErrorList);
  list->previous = static_cast<WyErrorList*>(*slot);
  list->slotAddress = slot;
  *slot = list;
  return 0;
}

// Works on the given thread's slots without registering the thread, so it pairs with the
// giveUpErrorList overload that takes the thread and ends no registration.
int WyErrorKeeper::setErrorList(WyErrorList* list, WyThreadInfo* thread) {
  void** slot = &thread->slots[wyThreadErrorList];
  list->previous = static_cast<WyErrorList*>(*slot);
  list->slotAddress = slot;
  *slot = list;
  return 0;
}

WyErrorList* WyErrorKeeper::giveUpErrorList() {
  WyErrorList* l = current();
  if (l) {
    *l->slotAddress = l->previous;
    // Comes after the slot is restored, because the thread's data may be gone once the
    // registration ends.
    mdsPerThreadTerm();
  }
  return l;
}

WyErrorList* WyErrorKeeper::giveUpErrorList(WyThreadInfo* thread) {
  auto* l = static_cast<WyErrorList*>(thread->slots[wyThreadErrorList]);
  if (l) thread->slots[wyThreadErrorList] = l->previous;
  return l;
}

void* WyErrorKeeper::getOwnerOfList() {
  WyErrorList* l = current();
  return l ? l->listOwner : nullptr;
}

// ---- posting ----

#ifndef _WIN32
// On Windows the texts come from the resource library (windows/lib).
ushort winGetString(ushort* out, ushort number) {
  // The library's own catalog; with none open the text is the number.
  int n = wyLoadStringW(BWYHINST, number, out, 1024);
  // A failed load leaves a terminated empty string, so WyMessageText can hand it on without a
  // check.
  if (n <= 0) out[0] = 0;
  return static_cast<ushort>(n > 0 ? n : 0);
}

ushort winGetString(uchar* out, ushort number) {
  return static_cast<ushort>(wyLoadString(BWYHINST, number, reinterpret_cast<char*>(out), 1024));
}
#endif

namespace {
WyError* postW(ushort number, const ushort* text, ErrorType kind) {
  WyErrorList* l = WyErrorKeeper::current();
  // Checked before allocating, since the list itself creates the record. The dummy lets callers
  // chain << even with no list installed.
  if (l == nullptr) return &DummyError;
  return WyErrorKeeper::addError(l->allocError(number, text, kind, 0, 0));
}
}  // namespace

// The temporary text lives until the end of the full expression, so the pointer stays valid
// throughout postW.
WyError* addError(ushort number) { return postW(number, WyMessageText(number).units(), wyErrorTypeError); }
WyError* addError(ushort number, const ushort* text) { return postW(number, text, wyErrorTypeError); }
WyError* addWarning(ushort number) { return postW(number, WyMessageText(number).units(), wyErrorTypeWarning); }

WyError* addError(ushort number, const uchar* text) {
  WyErrorList* l = WyErrorKeeper::current();
  if (l == nullptr) return &DummyError;
  return WyErrorKeeper::addError(l->allocError(number, text, wyCPLocale, wyErrorTypeError, 0, 0));
}

// Carries the native code but passes 0 as state number, so the record ranks as HY000 until
// setSqlState is called on it.
WyError* addDatabaseError(ushort number, long native, const uchar* text, ErrorType kind, wyCPType type) {
  WyErrorList* l = WyErrorKeeper::current();
  if (l == nullptr) return &DummyError;
  return WyErrorKeeper::addError(l->allocError(number, text, type, kind, 0, native));
}

WyError* appendTextToLastError(ushort number) {
  return WyErrorKeeper::appendTextToLastError(WyMessageText(number).units());
}

WyError* appendTextToErrorAtPos(ushort number, ulong position) {
  WyErrorList* l = WyErrorKeeper::current();
  // This lookup also moves the list's cursor, so a getNextNode walk continues after the given
  // position.
  WyError* e = l ? l->getNodeAtPos(position) : nullptr;
  if (e == nullptr) return &DummyError;
  e->appendText(WyMessageText(number).units());
  return e;
}
