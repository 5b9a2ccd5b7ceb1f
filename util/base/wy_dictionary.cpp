/*
 * Implements a hash set with open addressing and the dictionaries built on it, whose elements are
 * associations of a key and its data. Adding and looking up follow the same probe path from the
 * hashed start index until they meet an equal element or an empty slot. That path needs at least
 * one empty slot, which the sizing by load percentage provides. A table must be set up by
 * initialize or resize before the first add.
 */
#include "util/base/wy_dictionary.h"

#include <cstring>

#include "util/base/ram.h"
#include "util/base/str_compare.h"

void WyIntPtrKey::deleteKeyAndData() {
  delete data;
  data = nullptr;
}

// The length test comes first and spares memcmp an empty key, whose buffer might be null.
int WySubPtrKey::isEqual(const WySubString* k) const {
  return k->length == key->length && (k->length == 0 || std::memcmp(k->buffer, key->buffer, k->length) == 0);
}
int WySubPtrKey::isEqualCi(const WySubString* k) const {
  return strEqualCi(key->buffer, key->length, k->buffer, k->length) ? 1 : 0;
}
void WySubPtrKey::deleteKeyAndData() {
  delete key;
  key = nullptr;
  delete data;
  data = nullptr;
}

int WySubPtrKeyW::isEqual(const WySubStringW* k) const {
  // The length counts UTF-16 units, so it is doubled for the byte comparison.
  return k->length == key->length && (k->length == 0 || std::memcmp(k->buffer, key->buffer, k->length * 2) == 0);
}
int WySubPtrKeyW::isEqualCi(const WySubStringW* k) const {
  return strEqualCi(key->buffer, key->length, k->buffer, k->length) ? 1 : 0;
}
void WySubPtrKeyW::deleteKeyAndData() {
  delete key;
  key = nullptr;
  delete data;
  data = nullptr;
}

// ---- WySet ----

ulong WySet::setCapacity(ulong n) {
  // Only works out the slot count and allocates nothing. At load 75, 30 elements give 41 slots.
  tableSize = n * 100 / load + 1;
  return tableSize;
}

// For an empty set: stored elements are not placed anew as in resize. The added slots arrive
// zeroed, which marks them as free.
int WySet::initialize(ulong n) {
  ulong size = n * 100 / load + 1;
  if (size > table.capacity && table.increaseSize(size - table.capacity, 1) != 0) return 1;
  tableSize = size;
  return 0;
}

// Releases the table but does not delete the elements; the set needs initialize again before the
// next add.
int WySet::reset() {
  table.shrink(0);
  table.count = 0;
  tableSize = count = highWater = 0;
  load = 75;
  growth = 25;
  return 0;
}

// Returns the place of the equal element or the empty slot where it belongs. Setting a single slot
// to null would cut the path to elements placed beyond it.
ulong WySet::findIndexOf(void* element) {
  ulong i = startIndex(doHash(element));
  while (table.slots[i] != nullptr) {
    if (areEqual(table.slots[i], element)) return i;
    i = stepDown(i);
  }
  return i;
}

int WySet::add(void* element) {
  ulong i = findIndexOf(element);
  if (table.slots[i] != nullptr) {
    // An equal element: the new one takes its place and the count stays.
    void* old = table.slots[i];
    table.slots[i] = static_cast<WyObject*>(element);
    // Adding the very same pointer again must not release it, as it is still stored.
    if (old != element) releaseReplaced(old);
    return 0;
  }
  if (count + 1 > getCapacity()) {
    // Grow before storing, so that a failed rebuild leaves the set as it
    // was and the element out of it.
    ulong cap = getCapacity();
    // With growth 25, a capacity of 40 becomes 51; the extra 1 makes small sets grow too. The
    // index must be found again because resize moves the elements.
    if (resize(cap * growth / 100 + cap + 1) != 0) return 1;
    i = findIndexOf(element);
  }
  table.slots[i] = static_cast<WyObject*>(element);
  ++count;
  if (count > highWater) highWater = count;
  return 0;
}

int WySet::resize(ulong n) {
  ulong newSize = n * 100 / load + 1;
  // The new table is made before the old one is touched: on failure every
  // element stays where it was.
  WyArrayPVoid fresh;
  if (fresh.setInitialSize(newSize) != 0) return 1;
  WyObject** old = table.slots;
  ulong oldSize = tableSize;
  ulong oldCapacity = table.capacity;
  uchar oldFlags = table.flags;
  table.slots = fresh.slots;
  table.capacity = fresh.capacity;
  table.flags = fresh.flags;
  // The local array takes over the old buffer, which therefore stays readable in the loop below
  // and is freed on return.
  fresh.slots = old;
  fresh.capacity = oldCapacity;
  fresh.flags = oldFlags & WyArray::kOwnsBuffer;  // frees the old buffer, never the elements
  tableSize = newSize;
  count = 0;
  for (ulong k = 0; k < oldSize; ++k) {
    if (old[k] == nullptr) continue;
    ulong i = findIndexOf(old[k]);
    table.slots[i] = old[k];
    ++count;
  }
  if (count > highWater) highWater = count;
  return 0;
}

// ---- dictionaries ----

template <typename Key, typename SubKey>
WyDictionaryOf<Key, SubKey>::~WyDictionaryOf() {
  for (ulong i = tableSize; i-- > 0;) {
    // The capacity test covers a tableSize that setCapacity raised before any slots were
    // allocated.
    if (i < table.capacity && table.slots[i]) delete at(i);
  }
}

template <typename Key, typename SubKey>
int WyDictionaryOf<Key, SubKey>::areEqual(void* stored, void* probe) {
  auto* s = static_cast<WyAssociation*>(stored);
  auto* p = static_cast<WyAssociation*>(probe);
  return (dictFlags & 0x01) ? s->isEqualCi(p) : s->isEqual(p);
}

// Takes over the association: a failed add deletes it here, so callers must not touch it
// afterwards.
template <typename Key, typename SubKey>
int WyDictionaryOf<Key, SubKey>::addNew(WyAssociation* a) {
  if (a == nullptr) return 1;
  if (add(a) != 0) {
    delete a;
    return 1;
  }
  return 0;
}

template <typename Key, typename SubKey>
int WyDictionaryOf<Key, SubKey>::addAssoc(ulong key, ulong data) {
  return addNew(new WyIntIntKey(key, data));
}
template <typename Key, typename SubKey>
int WyDictionaryOf<Key, SubKey>::addAssoc(ulong key, WyObject* data) {
  return addNew(new WyIntPtrKey(key, data));
}
template <typename Key, typename SubKey>
int WyDictionaryOf<Key, SubKey>::addAssoc(Key* key, WyObject* data) {
  return addNew(new SubKey(key, data));
}

// Probes with the bare key instead of a temporary association, so the start index must match the
// one used when adding. Callers test tableSize first, as there is no slot to read in an empty
// table.
template <typename Key, typename SubKey>
ulong WyDictionaryOf<Key, SubKey>::getIndexForKey(ulong key) const {
  ulong i = startIndex(key);
  while (at(i) != nullptr && at(i)->getIntKey() != key) i = stepDown(i);
  return i;
}

template <typename Key, typename SubKey>
ulong WyDictionaryOf<Key, SubKey>::getIndexForKey(const Key* key) const {
  ulong i = startIndex(static_cast<ulong>(key->hash()));
  while (at(i) != nullptr && !((dictFlags & 0x01) ? at(i)->isEqualCi(key) : at(i)->isEqual(key))) i = stepDown(i);
  return i;
}

template <typename Key, typename SubKey>
ulong WyDictionaryOf<Key, SubKey>::getIntForKey(ulong key) const {
  WyAssociation* a = tableSize ? at(getIndexForKey(key)) : nullptr;
  // A missing key and a stored 0 look the same here; doesExist tells them apart.
  return a ? a->getIntData() : 0;
}
template <typename Key, typename SubKey>
WyObject* WyDictionaryOf<Key, SubKey>::getPtrForKey(ulong key) {
  WyAssociation* a = tableSize ? at(getIndexForKey(key)) : nullptr;
  return a ? a->getPtrData() : nullptr;
}
template <typename Key, typename SubKey>
WyObject* WyDictionaryOf<Key, SubKey>::getPtrForKey(const Key* key) {
  WyAssociation* a = tableSize ? at(getIndexForKey(key)) : nullptr;
  return a ? a->getPtrData() : nullptr;
}
template <typename Key, typename SubKey>
int WyDictionaryOf<Key, SubKey>::doesExist(ulong key) const {
  return tableSize && at(getIndexForKey(key)) ? 1 : 0;
}
template <typename Key, typename SubKey>
int WyDictionaryOf<Key, SubKey>::doesExist(const Key* key) const {
  return tableSize && at(getIndexForKey(key)) ? 1 : 0;
}

// Each key and data object must be held by one association only, or it would be deleted twice. The
// table keeps its slots and can be filled again.
template <typename Key, typename SubKey>
void WyDictionaryOf<Key, SubKey>::deleteKeyAndData() {
  for (ulong i = table.capacity; i-- > 0;) {
    if (WyAssociation* a = at(i)) {
      a->deleteKeyAndData();
      delete a;
      table.slots[i] = nullptr;
    }
  }
  count = 0;
}

// The member templates are defined in this source file, so a further key type needs its own
// instantiation here to link.
template class WyDictionaryOf<WySubString, WySubPtrKey>;
template class WyDictionaryOf<WySubStringW, WySubPtrKeyW>;
