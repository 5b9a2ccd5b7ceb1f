/*
 * Implements the linear-scan dictionaries and two circular lists whose nodes carry their own
 * links. A dictionary keeps one association object per entry in the inherited array; a lookup by
 * key gives the first matching index, or count when there is none, and the data accessors build on
 * that. Both lists store a pointer to the tail, whose next is the head, so either end is reached
 * without a walk. Removals go through unlink, which lowers count and clears cursor if it points at
 * the removed node.
 */
#include "util/base/wy_list.h"

// ---- sequential dictionaries ----

template <typename Key, typename SubKey>
WySeqDictionaryOf<Key, SubKey>::~WySeqDictionaryOf() {
  // Deletes the associations without calling deleteKeyAndData, so a user who wants keys and data
  // freed as well must call that first.
  for (ulong i = count; i-- > 0;) delete at(i);
  count = 0;
}

template <typename Key, typename SubKey>
int WySeqDictionaryOf<Key, SubKey>::append(WyAssociation* a) {
  // The library's operator new yields null when memory is refused, so a failed new in addAssoc
  // arrives here and becomes return code 1.
  if (a == nullptr) return 1;
  if (addAtIndex(a, count) != 0) {
    delete a;
    return 1;
  }
  return 0;
}

template <typename Key, typename SubKey>
int WySeqDictionaryOf<Key, SubKey>::addAssoc(ulong key, ulong data) {
  return append(new WyIntIntKey(key, data));
}
template <typename Key, typename SubKey>
int WySeqDictionaryOf<Key, SubKey>::addAssoc(ulong key, WyObject* data) {
  return append(new WyIntPtrKey(key, data));
}
template <typename Key, typename SubKey>
int WySeqDictionaryOf<Key, SubKey>::addAssoc(Key* key, WyObject* data) {
  return append(new SubKey(key, data));
}

template <typename Key, typename SubKey>
ulong WySeqDictionaryOf<Key, SubKey>::getIndexForKey(ulong key) const {
  // Adding does not check for duplicates, so the lowest index wins: with key 5 added twice, the
  // later entry stays hidden behind the earlier one.
  for (ulong i = 0; i < count; ++i)
    if (at(i)->isEqual(key)) return i;
  return count;
}

template <typename Key, typename SubKey>
ulong WySeqDictionaryOf<Key, SubKey>::getIndexForKey(const Key* key) const {
  for (ulong i = 0; i < count; ++i)
    if (caseInsensitive ? at(i)->isEqualCi(key) : at(i)->isEqual(key)) return i;
  return count;
}

template <typename Key, typename SubKey>
ulong WySeqDictionaryOf<Key, SubKey>::getIntForKey(ulong key) const {
  ulong i = getIndexForKey(key);
  // A missing key reads as 0, just like a stored 0; doesExist tells the two apart.
  return i < count ? at(i)->getIntData() : 0;
}
template <typename Key, typename SubKey>
WyObject* WySeqDictionaryOf<Key, SubKey>::getPtrForKey(ulong key) {
  ulong i = getIndexForKey(key);
  return i < count ? at(i)->getPtrData() : nullptr;
}
template <typename Key, typename SubKey>
WyObject* WySeqDictionaryOf<Key, SubKey>::getPtrForKey(const Key* key) {
  ulong i = getIndexForKey(key);
  return i < count ? at(i)->getPtrData() : nullptr;
}
template <typename Key, typename SubKey>
void WySeqDictionaryOf<Key, SubKey>::changeData(ulong key, ulong data) {
  ulong i = getIndexForKey(key);
  if (i < count) at(i)->changeData(data);
}
template <typename Key, typename SubKey>
void WySeqDictionaryOf<Key, SubKey>::changeData(const Key& key, WyObject* data) {
  ulong i = getIndexForKey(&key);
  if (i < count) at(i)->changeData(data);
}

template <typename Key, typename SubKey>
void WySeqDictionaryOf<Key, SubKey>::deleteKeyAndDataAtIndex(ulong i) {
  // i must be below count, because at() makes no range check.
  WyAssociation* a = at(i);
  a->deleteKeyAndData();
  delete a;
  WyArray::removeAtIndex(i);
}

template <typename Key, typename SubKey>
void WySeqDictionaryOf<Key, SubKey>::deleteKeyAndData() {
  for (ulong i = count; i-- > 0;) {
    at(i)->deleteKeyAndData();
    delete at(i);
    slots[i] = nullptr;
  }
  count = 0;
}

// The member templates are defined in this source file, so other sources can link only against the
// pairs instantiated here; a new pair needs a line here and an extern one in the header.
template class WySeqDictionaryOf<WySubString, WySubPtrKey>;
template class WySeqDictionaryOf<WySubStringW, WySubPtrKeyW>;

// ---- singly linked ring ----

void WyList::insert(WyNode* node) {
  if (last == nullptr) {
    node->next = node;
    last = node;
  } else {
    node->next = last->next;
    last->next = node;
  }
  ++count;
}

void WyList::append(WyNode* node) {
  insert(node);
  // insert put the node between tail and head, so moving last onto it makes it the tail: A,B
  // becomes C,A,B and then A,B,C.
  last = node;
}

void WyList::insertAtPos(WyNode* node, ulong pos) {
  if (pos == 0 || last == nullptr) return insert(node);
  if (pos >= count) return append(node);
  // Here 0 < pos < count, so a predecessor exists and last stays valid. The call also leaves
  // cursor on that predecessor.
  WyNode* p = getNodeAtPos(pos - 1);
  node->next = p->next;
  p->next = node;
  ++count;
}

// Finds the predecessor by walking from the tail: the head is found at once, while the tail costs
// a full round. A node that is not in the ring leaves everything unchanged.
void WyList::unlink(WyNode* node) {
  if (last == nullptr) return;
  WyNode* pred = last;
  while (pred->next != node) {
    pred = pred->next;
    if (pred == last) return;  // not in this list
  }
  // A node that is its own predecessor is the only one, so the list becomes empty.
  if (pred == node) {
    last = nullptr;
  } else {
    pred->next = node->next;
    if (node == last) last = pred;
  }
  node->next = nullptr;
  --count;
  if (cursor == node) cursor = nullptr;
}

void WyList::deleteNodes() {
  while (last) {
    cursor = last->next;
    WyNode* head = cursor;
    // Unlinking comes before the delete because it still reads and writes the node's link.
    unlink(head);
    delete head;
  }
  cursor = nullptr;
}

WyNode* WyList::getLastNode() { return cursor = last; }

WyNode* WyList::getNodeAtPos(ulong pos) {
  // Also covers the empty list, where count is 0 and last must not be dereferenced.
  if (pos >= count) return cursor = nullptr;
  WyNode* n = last->next;
  for (ulong i = 0; i < pos; ++i) n = n->next;
  return cursor = n;
}

WyNode* WyList::removeFirstNode() {
  if (last == nullptr) return nullptr;
  WyNode* head = last->next;
  unlink(head);
  return head;
}

WyNode* WyList::removeLastNode() {
  WyNode* tail = last;
  if (tail) unlink(tail);
  return tail;
}

// pos counts in the list without the tail: A,B,C with pos 1 gives A,C,B, and pos 2 or more puts C
// back at the end.
void WyList::moveLastNodeToPos(ulong pos) {
  if (WyNode* tail = removeLastNode()) insertAtPos(tail, pos);
}

// ---- doubly linked ring ----

void WyDList::insert(WyDNode* node) {
  if (last == nullptr) {
    node->next = node->prev = node;
    last = node;
  } else {
    WyDNode* head = last->next;
    node->next = head;
    node->prev = last;
    // With a single node, head and last are the same object, and these two writes set its next and
    // its prev.
    last->next = node;
    head->prev = node;
  }
  ++count;
}

void WyDList::append(WyDNode* node) {
  insert(node);
  last = node;
}

void WyDList::insertAtPos(WyDNode* node, ulong pos) {
  if (pos == 0 || last == nullptr) return insert(node);
  if (pos >= count) return append(node);
  WyDNode* p = getNodeAtPos(pos - 1);
  node->next = p->next;
  node->prev = p;
  p->next = node;
  node->next->prev = node;
  ++count;
}

// Needs no walk thanks to prev, but also makes no membership check: node must be linked in this
// very list.
void WyDList::unlink(WyDNode* node) {
  if (node->prev == node) {
    last = nullptr;
  } else {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    if (node == last) last = node->prev;
  }
  node->next = node->prev = nullptr;
  --count;
  if (cursor == node) cursor = nullptr;
}

void WyDList::deleteNodes() {
  while (last) {
    cursor = last->next;
    WyDNode* head = cursor;
    unlink(head);
    delete head;
  }
  cursor = nullptr;
}

WyDNode* WyDList::getLastNode() { return cursor = last; }

WyDNode* WyDList::getNodeAtPos(ulong pos) {
  if (pos >= count) return cursor = nullptr;
  WyDNode* n = last->next;
  for (ulong i = 0; i < pos; ++i) n = n->next;
  return cursor = n;
}

WyDNode* WyDList::removeFirstNode() {
  if (last == nullptr) return nullptr;
  WyDNode* head = last->next;
  unlink(head);
  return head;
}

WyDNode* WyDList::removeLastNode() {
  WyDNode* tail = last;
  if (tail) unlink(tail);
  return tail;
}

void WyDList::moveLastNodeToPos(ulong pos) {
  if (WyDNode* tail = removeLastNode()) insertAtPos(tail, pos);
}
