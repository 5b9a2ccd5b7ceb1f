// Sequential dictionaries (associations in insertion order, found by a
// linear scan) and the intrusive circular lists of nodes.
#pragma once

#include "util/base/wy_array.h"
#include "util/base/wy_dictionary.h"
#include "util/base/wy_node.h"

// Entries own their association objects, while keys and data are freed only through the
// deleteKeyAndData methods. Integer and object keys may share one dictionary, and each lookup
// scans from index 0.
template <typename Key, typename SubKey>
class WySeqDictionaryOf : public WyArray {
 public:
  ~WySeqDictionaryOf() override;

  int addAssoc(ulong key, ulong data);
  int addAssoc(ulong key, WyObject* data);
  int addAssoc(Key* key, WyObject* data);
  ulong getIndexForKey(ulong key) const;
  ulong getIndexForKey(const Key& key) const { return getIndexForKey(&key); }
  ulong getIndexForKey(const Key* key) const;
  int doesExist(ulong key) const { return getIndexForKey(key) < count; }
  int doesExist(const Key* key) const { return getIndexForKey(key) < count; }
  ulong getIntForKey(ulong key) const;
  WyObject* getPtrForKey(ulong key);
  WyObject* getPtrForKey(const Key* key);
  void changeData(ulong key, ulong data);
  void changeData(const Key& key, WyObject* data);
  // The index accessors need i below count; a failed getIndexForKey returns count itself, so test
  // its result before passing it on.
  ulong getIntKeyAtIndex(ulong i) const { return at(i)->getIntKey(); }
  ulong getIntDataAtIndex(ulong i) const { return at(i)->getIntData(); }
  WyObject* getPtrDataAtIndex(ulong i) const { return at(i)->getPtrData(); }
  void deleteKeyAndDataAtIndex(ulong i);
  void deleteKeyAndData();

  WyAssociation* at(ulong i) const { return static_cast<WyAssociation*>(slots[i]); }

  // Consulted only by lookups with an object key; integer keys are compared the same way whatever
  // it holds.
  unsigned caseInsensitive = 0;

 private:
  // Takes over the association: on failure it is deleted and 1 is returned.
  int append(WyAssociation* a);
};

using WySeqDictionary = WySeqDictionaryOf<WySubString, WySubPtrKey>;
using WySeqDictionaryW = WySeqDictionaryOf<WySubStringW, WySubPtrKeyW>;
// Stops including sources from instantiating these themselves; the single copy comes from
// wy_list.cpp.
extern template class WySeqDictionaryOf<WySubString, WySubPtrKey>;
extern template class WySeqDictionaryOf<WySubStringW, WySubPtrKeyW>;

// The list declares no destructor, so nodes still linked when it goes away are not deleted; call
// deleteNodes for that. A node has one next link and so can sit in one list at a time.
class WyList : public WyObject {
 public:
  void insert(WyNode* node);
  void append(WyNode* node);
  void insertAtPos(WyNode* node, ulong pos);
  void unlink(WyNode* node);
  void deleteNodes();
  WyNode* getLastNode();
  WyNode* getNodeAtPos(ulong pos);
  WyNode* removeFirstNode();
  WyNode* removeLastNode();
  void moveLastNodeToPos(ulong pos);

  WyNode* last = nullptr;
  ulong count = 0;
  // Set by getLastNode and getNodeAtPos, and therefore moved by insertAtPos too when it inserts in
  // the middle.
  WyNode* cursor = nullptr;
};

class WyDNode : public WyObject {
 public:
  WyDNode* next = nullptr;
  WyDNode* prev = nullptr;
};

// Costs a second link per node, and in return removes a given node, the tail included, without
// searching for its predecessor.
class WyDList : public WyObject {
 public:
  void insert(WyDNode* node);
  void append(WyDNode* node);
  void insertAtPos(WyDNode* node, ulong pos);
  void unlink(WyDNode* node);
  void deleteNodes();
  WyDNode* getLastNode();
  WyDNode* getNodeAtPos(ulong pos);
  WyDNode* removeFirstNode();
  WyDNode* removeLastNode();
  void moveLastNodeToPos(ulong pos);

  WyDNode* last = nullptr;
  ulong count = 0;
  WyDNode* cursor = nullptr;
};
