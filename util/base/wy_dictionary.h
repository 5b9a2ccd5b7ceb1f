// Associations (integer or string key to integer or object), the
// open-addressing hash set and the hashed dictionaries over 8-bit and UTF-16
// keys.
#pragma once

#include "util/base/wy_array.h"
#include "util/base/wy_string.h"

// Lets one hash table hold entries keyed by an integer, an 8-bit string or a UTF-16 string, with
// an integer or an object as data. Comparing two entries takes two virtual calls: the first entry
// passes its own key to the second, whose overload for that key type does the comparison. The base
// overloads answer 0, so entries with different kinds of key come out unequal. WySet knows its
// elements only as untyped pointers, and WyDictionaryOf casts them back to associations to hash
// them.
class WyAssociation : public WyObject {
 public:
  virtual int isEqual(const WyAssociation* other) const = 0;
  virtual int isEqualCi(const WyAssociation*) const { return 0; }
  virtual int isEqual(const WySubStringW*) const { return 0; }
  virtual int isEqualCi(const WySubStringW*) const { return 0; }
  virtual int isEqual(const WySubString*) const { return 0; }
  virtual int isEqualCi(const WySubString*) const { return 0; }
  virtual int isEqual(unsigned long) const { return 0; }
  // The defaults from here on stand for "no such key or data". A returned 0 can therefore also be
  // a real integer key or value of 0, so the caller has to know which kind of association it
  // holds.
  virtual ulong getIntKey() const { return 0; }
  virtual ulong getIntData() const { return 0; }
  virtual WySubString* getSubKey() const { return nullptr; }
  virtual WySubStringW* getSubKeyW() const { return nullptr; }
  virtual WyObject* getPtrData() const { return nullptr; }
  virtual void changeData(unsigned long) {}
  virtual void changeData(WyObject*) {}
  virtual ulong hash() const = 0;
  virtual void deleteKeyAndData() = 0;
};

class WyIntIntKey : public WyAssociation {
 public:
  WyIntIntKey(ulong k, ulong d) : key(k), data(d) {}
  int isEqual(const WyAssociation* other) const override { return other->isEqual(key); }
  int isEqual(unsigned long k) const override { return k == key; }
  ulong getIntKey() const override { return key; }
  ulong getIntData() const override { return data; }
  void changeData(unsigned long d) override { data = d; }
  ulong hash() const override { return key; }
  // Both members are plain integers, so there is nothing to free.
  void deleteKeyAndData() override {}
  ulong key, data;
};

class WyIntPtrKey : public WyAssociation {
 public:
  WyIntPtrKey(ulong k, WyObject* d) : key(k), data(d) {}
  int isEqual(const WyAssociation* other) const override { return other->isEqual(key); }
  int isEqual(unsigned long k) const override { return k == key; }
  ulong getIntKey() const override { return key; }
  WyObject* getPtrData() const override { return data; }
  ulong hash() const override { return key; }
  void deleteKeyAndData() override;
  ulong key;
  WyObject* data;
};

class WySubPtrKey : public WyAssociation {
 public:
  // Keeps the two pointers as given, so the key must stay alive as long as the association. It
  // must not be null either, because hash() goes straight through it.
  WySubPtrKey(WySubString* k, WyObject* d) : key(k), data(d) {}
  int isEqual(const WyAssociation* other) const override { return other->isEqual(key); }
  int isEqualCi(const WyAssociation* other) const override { return other->isEqualCi(key); }
  int isEqual(const WySubString* k) const override;
  int isEqualCi(const WySubString* k) const override;
  WySubString* getSubKey() const override { return key; }
  WyObject* getPtrData() const override { return data; }
  void changeData(WyObject* d) override { data = d; }
  ulong hash() const override { return static_cast<ulong>(key->hash()); }
  void deleteKeyAndData() override;
  WySubString* key;
  WyObject* data;
};

class WySubPtrKeyW : public WyAssociation {
 public:
  WySubPtrKeyW(WySubStringW* k, WyObject* d) : key(k), data(d) {}
  int isEqual(const WyAssociation* other) const override { return other->isEqual(key); }
  int isEqualCi(const WyAssociation* other) const override { return other->isEqualCi(key); }
  int isEqual(const WySubStringW* k) const override;
  int isEqualCi(const WySubStringW* k) const override;
  WySubStringW* getSubKeyW() const override { return key; }
  WyObject* getPtrData() const override { return data; }
  void changeData(WyObject* d) override { data = d; }
  ulong hash() const override { return static_cast<ulong>(key->hash()); }
  void deleteKeyAndData() override;
  WySubStringW* key;
  WyObject* data;
};

class WySet : public WyObject {
 public:
  WySet() = default;
  WySet(const WySet&) = delete;
  WySet& operator=(const WySet&) = delete;

  // Elements that areEqual accepts as equal must also hash alike; otherwise a search for one would
  // start at a different slot from the other and could miss it.
  virtual ulong doHash(void* element) = 0;
  virtual int areEqual(void* stored, void* probe) = 0;
  // An element that an equal new one replaced; the set itself keeps nothing.
  virtual void releaseReplaced(void*) {}

  int initialize(ulong n);
  int reset();
  // The load is a percentage of the slots, rounded down: 101 slots at a load of 75 give 7575 / 100
  // = 75 elements.
  ulong getCapacity() const { return static_cast<ulong>(load) * tableSize / 100; }
  ulong setCapacity(ulong n);
  // Scatters neighbouring hashes over the table. The product may wrap, which is well defined for
  // unsigned values. With 100 slots, hash 0 gives slot 0 and hash 1 gives slot 69. The table must
  // have slots first, since a tableSize of 0 would divide by zero.
  ulong startIndex(ulong hash) const { return (hash * 2654435769UL) % tableSize; }
  ulong findIndexOf(void* element);
  int add(void* element);
  int resize(ulong n);
  void* slotAt(ulong i) const { return table.slots[i]; }

  WyArrayPVoid table;
  ulong tableSize = 0;
  ulong count = 0;
  ushort load = 75;
  ushort growth = 25;
  ulong highWater = 0;

 protected:
  // Wraps from the first slot to the last, because 0 - 1 on an unsigned index would become a huge
  // number. With 5 slots, 3 goes to 2 and 0 goes to 4.
  ulong stepDown(ulong i) const { return i == 0 ? tableSize - 1 : i - 1; }
};

// Key is the string type and SubKey the association that wraps it; integer keys work in either
// instantiation. at() casts each slot to WyAssociation without a check, so nothing else may be put
// into the table.
template <typename Key, typename SubKey>
class WyDictionaryOf : public WySet {
 public:
  ~WyDictionaryOf() override;
  ulong doHash(void* element) override { return static_cast<WyAssociation*>(element)->hash(); }
  int areEqual(void* stored, void* probe) override;
  // Frees only the association. Its key and data are raw pointers that no destructor here follows,
  // so they survive the replacement; deleteKeyAndData is the separate call for them.
  void releaseReplaced(void* element) override { delete static_cast<WyAssociation*>(element); }

  int addAssoc(ulong key, ulong data);
  int addAssoc(ulong key, WyObject* data);
  int addAssoc(Key* key, WyObject* data);
  ulong getIndexForKey(ulong key) const;
  ulong getIndexForKey(const Key* key) const;
  ulong getIntForKey(ulong key) const;
  WyObject* getPtrForKey(ulong key);
  WyObject* getPtrForKey(const Key* key);
  int doesExist(ulong key) const;
  int doesExist(const Key* key) const;
  void deleteKeyAndData();

  uchar dictFlags = 0;  // 0x01: string keys compare without case

 private:
  WyAssociation* at(ulong i) const { return static_cast<WyAssociation*>(table.slots[i]); }
  int addNew(WyAssociation* a);
};

using WyDictionary = WyDictionaryOf<WySubString, WySubPtrKey>;
using WyDictionaryW = WyDictionaryOf<WySubStringW, WySubPtrKeyW>;
// Includers do not instantiate the template themselves, so one source file has to hold the
// matching explicit instantiation or the program will not link.
extern template class WyDictionaryOf<WySubString, WySubPtrKey>;
extern template class WyDictionaryOf<WySubStringW, WySubPtrKeyW>;
