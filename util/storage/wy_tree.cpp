/*
 * Keeps fixed-length entries in a B-tree whose nodes refer to each other by file offset, with 0
 * for no child. Lookups and changes first run a search that records the path from the root in an
 * iterator; insertion climbs that path when nodes split, and stepping walks it in either
 * direction. Calls without an iterator share the tree's own one, and add, deleteKeyAndData,
 * changeData, changeKey and doesExist use it too, so they move or clear a walk in progress on it.
 * Iterators of the caller are not adjusted when nodes change.
 */
#include "util/storage/wy_tree.h"

#include <cstring>

#include "util/base/byte_primitives.h"
#include "util/base/ram.h"
#include "util/base/wy_error.h"

// ---- iterator ----

int WyTreeIterator::ensureStacks() {
  // Later calls leave here with the path untouched; the counts are cleared only after an
  // allocation. If the second allocation fails, the next call retries that one alone.
  if (nodes.slots != nullptr && indexes.slots != nullptr) return 0;
  if (nodes.slots == nullptr && nodes.setInitialSize(kMaxDepth) != 0) return 1;
  if (indexes.slots == nullptr && indexes.setInitialSize(kMaxDepth) != 0) return 1;
  nodes.count = indexes.count = 0;
  return 0;
}

int WyTreeIterator::initialize(WyTree* owner) {
  tree = owner;
  base = 0;
  setValid(false);
  return ensureStacks();
}

// Both stacks grow together, as pop and clearPath also change them together. Allocating on first
// use matters for the tree's own iterator, which never goes through initialize.
int WyTreeIterator::push(ulong node, ushort index) {
  if (ensureStacks() != 0) return 1;
  if (nodes.count >= kMaxDepth) {
    *addError(kWyErrTreeTooDeep) << static_cast<long>(kMaxDepth);
    return 1;
  }
  nodes.slots[nodes.count++] = reinterpret_cast<WyObject*>(static_cast<std::uintptr_t>(node));
  indexes.slots[indexes.count++] = reinterpret_cast<WyObject*>(static_cast<std::uintptr_t>(index));
  return 0;
}

short treeWYSIZE_TCompare(const void* a, const void* b, ushort) {
  ulong x, y;
  // Copied out because a key inside an entry need not be aligned. The result comes from
  // comparisons, since a 64-bit difference would not fit a short.
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// ---- tree ----

WyTree::WyTree(ushort keyLength, ushort dataLength, CompareFn compare, unsigned markDeletes,
               unsigned allowDuplicates, unsigned noLock)
    : keyLength_(keyLength), dataLength_(dataLength), compare_(compare), store_(kCacheBytes, noLock) {
  if (markDeletes) flags_ |= kMarkDeletes;
  if (allowDuplicates) flags_ |= kDuplicates;
  markBytes_ = markDeletes ? 1 : 0;
  // One unit holds key, data, mark and the 8-byte right child, rounded up so that child offsets
  // stay aligned. Key 10, data 4 and a mark give 23, stored as 24.
  ulong unit = static_cast<ulong>(keyLength) + dataLength + 8 + markBytes_;
  unit = (unit + 7) & ~7UL;
  // A unit above the limit leaves fewer than three children a node: the
  // tree then refuses every insertion.
  tooLong_ = unit > kMaxUnit;
  entrySize_ = static_cast<ushort>(tooLong_ ? static_cast<ulong>(kMaxUnit) : unit);
  // A node holds one key less than its fan-out. Units of 24 bytes give 2028 / 24 + 1 = 85, cut to
  // 49, and a node of 24 + 24 * 48 = 1176 bytes; units of 216 give a fan-out of 10 and 1968 bytes.
  ulong f = 2028 / entrySize_ + 1;
  fanOut_ = static_cast<ushort>(f >= 50 ? static_cast<ulong>(kMaxFanOut) : f);
  nodeSize_ = static_cast<ushort>(24 + entrySize_ * (fanOut_ - 1));
  own_.tree = this;
  // Offset 8 is reserved so that no node lies at 0.
  store_.getContiguousSpace(1);
}

WyTree::~WyTree() {
  ramFreeC(keyBuffer_);
  ramFreeC(dataBuffer_);
  ramFreeC(keyBuffer2_);
  ramFreeC(dataBuffer2_);
}

// Runs on each insertion but allocates only what is still missing. A tree with a root has
// therefore all four buffers, which locate and deleteKeyAndData rely on. The extra byte keeps a
// request above zero when there is no data.
int WyTree::allocateBuffers() {
  if (keyBuffer_ && dataBuffer_ && keyBuffer2_ && dataBuffer2_) return 0;
  int dataBytes = dataLength_ + markBytes_ + 1;
  int keyBytes = keyLength_ + 1;
  if (!keyBuffer_) keyBuffer_ = static_cast<uchar*>(ramAllocC(keyBytes));
  if (!dataBuffer_) dataBuffer_ = static_cast<uchar*>(ramAllocC(dataBytes));
  if (!keyBuffer2_) keyBuffer2_ = static_cast<uchar*>(ramAllocC(keyBytes));
  if (!dataBuffer2_) dataBuffer2_ = static_cast<uchar*>(ramAllocC(dataBytes));
  return keyBuffer_ && dataBuffer_ && keyBuffer2_ && dataBuffer2_ ? 0 : 1;
}

// The pointer leads into the store's cache and holds only while its block stays there, so callers
// fetch a node again after touching others. Those that change the node pass forWrite as true.
int WyTree::access(ulong offset, uchar** node, bool forWrite) {
  void* p = nullptr;
  ushort available = 0;
  if (store_.tmpPointer(offset, &p, &available, forWrite ? 1 : 0) != 0) return 1;
  *node = static_cast<uchar*>(p);
  return 0;
}

// The caller's compare function wins, then the context one, then BUTMMCMP. The choice must not
// change once entries are stored, as bisection relies on their order.
short WyTree::compareKeys(const void* searchKey, const void* nodeKey) {
  if (compare_) return compare_(searchKey, nodeKey, keyLength_);
  if (contextCompare) return contextCompare(context, searchKey, nodeKey);
  return BUTMMCMP(searchKey, nodeKey, keyLength_);
}

int WyTree::nodeSearch(const uchar* n, const void* key, ushort& index) {
  // The count field is the number of children, one more than the keys. A node without keys skips
  // the loop and yields index 0.
  int keys = countOf(n) - 1;
  int lo = 0, hi = keys - 1, mid = 0, last = 0;
  bool duplicates = (flags_ & kDuplicates) != 0;
  while (lo <= hi) {
    mid = (lo + hi) / 2;
    short c = compareKeys(key, keyOf(n, mid));
    if (c > 0) {
      lo = mid + 1;
      last = 1;
    } else if (c < 0 || duplicates || markedAt(n, mid)) {
      // With duplicates every equal key counts as greater, so the search
      // ends before the first of them, where locate takes the first live
      // one in order; a marked key never matches.
      hi = mid - 1;
      last = -1;
    } else {
      index = static_cast<ushort>(mid);
      return 1;
    }
  }
  // The last comparison decides the side. With keys 10, 20, 30, searching 25 tries 20, then 30,
  // and ends at index 2; searching 35 ends at index 3, the last child.
  index = static_cast<ushort>(last > 0 ? mid + 1 : mid);
  return 0;
}

int WyTree::createNode(ulong* offset) {
  ulong at = store_.getContiguousSpace(nodeSize_);
  uchar* n = nullptr;
  if (access(at, &n, true) != 0) return 1;
  // Zeroed children make the new node a leaf and zeroed marks make its entries live. The count is
  // left at 0 for the caller to set.
  std::memset(n, 0, nodeSize_);
  *reinterpret_cast<ulong*>(n + 8) = at;
  ++nodeCount_;
  *offset = at;
  return 0;
}

int WyTree::pushChecked(WyTreeIterator* it, ulong node, ushort index) {
  if (it->push(node, index) != 0) return 1;
  if (it->depth() > deepestSearch_) deepestSearch_ = static_cast<ushort>(it->depth());
  return 0;
}

// Descends from the root and pushes each node with the index taken there. On a miss the path ends
// in a leaf at the insertion point with the iterator not valid; on a hit it may end in an inner
// node. An empty tree leaves an empty path.
int WyTree::treeSearch(const void* key, ulong& node, ushort& index, unsigned& found, WyTreeIterator* it,
                       unsigned toLeaf) {
  it = iteratorOr(it);
  it->clearPath();
  it->setValid(false);
  found = 0;
  node = 0;
  index = 0;
  ulong n = root_;
  while (n != 0) {
    uchar* p = nullptr;
    if (access(n, &p, false) != 0) return 1;
    ushort i = 0;
    int hit = nodeSearch(p, key, i);
    if (pushChecked(it, n, i) != 0) return 1;
    lastSearchDepth_ = static_cast<ushort>(it->depth());
    // With toLeaf set, an equal key does not stop the descent, because new entries go into leaves
    // only.
    if (hit && !toLeaf) {
      found = 1;
      node = n;
      index = i;
      it->setValid(true);
      return 0;
    }
    ulong c = childOf(p, i);
    if (c == 0) {
      node = n;
      index = i;
      return 0;
    }
    n = c;
  }
  return 0;
}

int WyTree::locate(const void* key, WyTreeIterator* it, unsigned* found) {
  ulong node = 0;
  ushort index = 0;
  unsigned hit = 0;
  *found = 0;
  if (treeSearch(key, node, index, hit, it, 0) != 0) return 1;
  if (!(flags_ & kDuplicates) || root_ == 0) {
    *found = hit;
    return 0;
  }
  // The path ends before every equal key: the first live entry from there
  // is the first equal one, if any.
  unsigned next = 0;
  // The iterator is not valid here, so nextEntry may return the entry at the insertion point
  // itself instead of stepping past it.
  if (nextEntry(keyBuffer2_, nullptr, &next, it) != 0) return 1;
  if (next && compareKeys(key, keyBuffer2_) == 0) {
    *found = 1;
    return 0;
  }
  // Not there: the iterator names the next greater entry without resting
  // on it, as after any unsuccessful search.
  it->setValid(false);
  return 0;
}

// Lays out all F entries in one buffer, then deals them back: the first h stay in the old node,
// the next goes up to the parent, the rest fill the new node. With F = 49, h is 24 and each side
// gets 24 keys; with F = 10 the left gets 5 and the right 4.
int WyTree::splitCore(ulong node, ushort p, ulong rightChild, ulong newNode, ulong base) {
  const ushort F = fanOut_;
  const ushort E = entrySize_;
  const ushort h = F / 2;
  // The full node's F - 1 entries and the pending one, in order: child 0,
  // then F units of key, data, mark and right child.
  // F * E is at most 2,028 + E.
  uchar combined[8 + 2048 + kMaxUnit];
  uchar* old = nullptr;
  uchar* fresh = nullptr;
  if (access(node, &old, true) != 0 || access(newNode, &fresh, true) != 0) return 1;
  // Both pointers stay valid: they are the two most recently used blocks.
  auto unit = [&](ulong j) { return combined + 8 + j * E; };
  std::memcpy(combined, old + 16, 8);
  // The position p runs from 0 to F - 1; at either end one of the two copies around the pending
  // entry has length zero.
  std::memcpy(unit(0), old + 24, static_cast<ulong>(p) * E);
  std::memcpy(unit(p), keyBuffer_, keyLength_);
  std::memcpy(unit(p) + keyLength_, dataBuffer_, dataLength_ + markBytes_);
  std::memcpy(unit(p) + E - 8, &rightChild, 8);
  std::memcpy(unit(p + 1), old + 24 + static_cast<ulong>(p) * E, static_cast<ulong>(F - 1 - p) * E);
  if (positional()) {
    // Stored keys of the full node are relative to its base, the pending
    // one absolute: the left half stays relative, the right half and the
    // middle become absolute (the new node is rebased once it is linked).
    for (ulong j = 0; j < F; ++j) {
      // Example with F = 3, h = 1, base 100, stored keys 5 and 9 and a pending 107 at p = 1: the
      // left keeps 5, the middle stays 107, and the right entry becomes 109.
      ulong k;
      std::memcpy(&k, unit(j), 8);
      if (j == p && j < h) k -= base;
      if (j != p && j >= h) k += base;
      std::memcpy(unit(j), &k, 8);
    }
  }
  // Left: child 0 and units 0 .. h-1.
  std::memcpy(old + 16, combined, 8 + static_cast<ulong>(h) * E);
  setCount(old, static_cast<ushort>(h + 1));
  // Right: the middle's right child, then units h+1 .. F-1.
  std::memcpy(fresh + 16, unit(h) + E - 8, 8);
  std::memcpy(fresh + 24, unit(h + 1), static_cast<ulong>(F - 1 - h) * E);
  setCount(fresh, static_cast<ushort>(F - h));
  setRebase(fresh, positional() ? 1 : 0);
  // The middle becomes the pending entry.
  std::memcpy(keyBuffer_, unit(h), keyLength_);
  std::memcpy(dataBuffer_, unit(h) + keyLength_, dataLength_ + markBytes_);
  return 0;
}

// A tree whose keys are not positional has no base, hence the 0.
int WyTree::split(ulong node, ushort index, ulong rightChild, ulong newNode) {
  return splitCore(node, index, rightChild, newNode, 0);
}

// Only positional trees have keys to make relative, so the plain tree does nothing and reports
// success.
int WyTree::doDecKeys(ulong, ulong) { return 0; }

// Starts at a full leaf and climbs the path left by treeSearch in the tree's own iterator,
// splitting until a node has room. The work buffers carry the entry to insert: first the new one,
// then the middle of each split. The path must therefore be intact and the pending key absolute on
// entry.
int WyTree::insertWithSplit(ulong leaf, ushort index) {
  WyTreeIterator* it = &own_;
  ulong n = leaf;
  ushort p = index;
  ulong level = it->depth() - 1;
  ulong right = 0;
  for (;;) {
    uchar* node = nullptr;
    if (access(n, &node, true) != 0) return 1;
    ushort count = countOf(node);
    if (count < fanOut_) {
      ulong middle = 0;
      // The absolute key is kept in middle for doDecKeys, which comes after the link, while the
      // buffer gets the value relative to this node's base.
      if (positional()) {
        std::memcpy(&middle, keyBuffer_, 8);
        ulong stored = middle - it->base;
        std::memcpy(keyBuffer_, &stored, 8);
      }
      uchar* at = keyOf(node, p);
      // The split child stays at position p, left of the entry inserted here; each moved unit
      // takes its right child along, and the new node becomes child p + 1.
      std::memmove(at + entrySize_, at, static_cast<ulong>(count - 1 - p) * entrySize_);
      std::memcpy(at, keyBuffer_, keyLength_);
      std::memcpy(at + keyLength_, dataBuffer_, dataLength_ + markBytes_);
      setChild(node, p + 1UL, right);
      setCount(node, static_cast<ushort>(count + 1));
      if (positional() && right != 0) return doDecKeys(right, middle);
      return 0;
    }
    ulong fresh = 0;
    if (createNode(&fresh) != 0) return 1;
    if (split(n, p, right, fresh) != 0) return 1;
    right = fresh;
    if (level == 0) {
      // The root was full: a new root holds the middle entry.
      ulong top = 0;
      if (createNode(&top) != 0) return 1;
      uchar* r = nullptr;
      if (access(top, &r, true) != 0) return 1;
      // Two children and one key. Growth happens only at the root, so every leaf stays at the same
      // depth.
      setCount(r, 2);
      setChild(r, 0, n);
      std::memcpy(keyOf(r, 0), keyBuffer_, keyLength_);
      std::memcpy(keyOf(r, 0) + keyLength_, dataBuffer_, dataLength_ + markBytes_);
      setChild(r, 1, right);
      root_ = top;
      if (positional()) {
        ulong middle;
        std::memcpy(&middle, keyBuffer_, 8);
        return doDecKeys(right, middle);
      }
      return 0;
    }
    --level;
    n = it->nodeAt(level);
    p = it->indexAt(level);
    // The base still belongs to the child that was split. Taking off the key to its left gives the
    // parent's base; child 0 has no such key and shares the parent's base.
    if (positional() && p > 0) {
      uchar* parent = nullptr;
      if (access(n, &parent, false) != 0) return 1;
      it->base -= storedKey(parent, p - 1UL);
    }
  }
}

// Data may be null when the data length is 0. Apart from the first entry, which makes a root leaf,
// the entry goes to the leaf position found by treeSearch, into a marked slot, a free one or
// through a split.
int WyTree::add(const void* key, const void* data, unsigned* existed) {
  if (existed) *existed = 0;
  if (tooLong_) {
    *addError(kWyErrTreeUnitTooLong) << static_cast<long>(keyLength_ + dataLength_ + markBytes_);
    return 1;
  }
  if (allocateBuffers() != 0) return 1;
  if (root_ == 0) {
    ulong at = 0;
    if (createNode(&at) != 0) return 1;
    uchar* n = nullptr;
    if (access(at, &n, true) != 0) return 1;
    setCount(n, 2);
    std::memcpy(keyOf(n, 0), key, keyLength_);
    if (dataLength_) std::memcpy(keyOf(n, 0) + keyLength_, data, dataLength_);
    root_ = at;
    ++entryCount_;
    own_.clearPath();
    return 0;
  }
  ulong leaf = 0;
  ushort index = 0;
  unsigned found = 0;
  if (treeSearch(key, leaf, index, found, &own_, (flags_ & kDuplicates) ? 1 : 0) != 0) return 1;
  if (found && !(flags_ & kDuplicates)) {
    if (existed) *existed = 1;
    return 0;
  }
  // The entry as stored: a positional key relative to the leaf's base.
  std::memcpy(keyBuffer_, key, keyLength_);
  if (positional()) {
    ulong k;
    std::memcpy(&k, key, 8);
    k -= own_.base;
    std::memcpy(keyBuffer_, &k, 8);
  }
  if (dataLength_) std::memcpy(dataBuffer_, data, dataLength_);
  if (markBytes_) dataBuffer_[dataLength_] = 0;
  uchar* n = nullptr;
  if (access(leaf, &n, true) != 0) return 1;
  ushort count = countOf(n);
  int rc = 0;
  // The insertion point's key is not less than the new one, so a marked entry there can be
  // overwritten without disturbing the order. The copied zero mark makes the slot live again.
  if (index < count - 1 && markedAt(n, index)) {
    std::memcpy(keyOf(n, index), keyBuffer_, keyLength_);
    std::memcpy(keyOf(n, index) + keyLength_, dataBuffer_, dataLength_ + markBytes_);
  } else if (count < fanOut_) {
    uchar* at = keyOf(n, index);
    std::memmove(at + entrySize_, at, static_cast<ulong>(count - 1 - index) * entrySize_);
    std::memcpy(at, keyBuffer_, keyLength_);
    std::memcpy(at + keyLength_, dataBuffer_, dataLength_ + markBytes_);
    setChild(n, index + 1UL, 0);
    setCount(n, static_cast<ushort>(count + 1));
  } else {
    if (positional()) std::memcpy(keyBuffer_, key, 8);  // splits carry absolute keys
    rc = insertWithSplit(leaf, index);
  }
  if (rc == 0) ++entryCount_;
  // The insertion may have shifted or split the nodes on the path. A following getNext on the
  // tree's own iterator therefore starts again at the first entry.
  own_.clearPath();
  return rc;
}

// Marks the entry and does nothing when the iterator is not on one or the entry is already marked,
// so the count drops once per entry.
int WyTree::deleteCurrent(WyTreeIterator* it) {
  if (!(flags_ & kMarkDeletes)) {
    addError(kWyErrTreeNoMarks);
    return 1;
  }
  it = iteratorOr(it);
  if (!it->valid() || it->depth() == 0) return 0;
  ulong level = it->depth() - 1;
  ushort i = it->indexAt(level);
  uchar* n = nullptr;
  if (access(it->nodeAt(level), &n, true) != 0) return 1;
  ushort count = countOf(n);
  if (i >= count - 1 || markedAt(n, i)) return 0;
  keyOf(n, i)[keyLength_ + dataLength_] = 1;
  --entryCount_;
  // A leaf with two or more keys closes the gap at once; inner keys still separate subtrees and
  // only keep their mark. The last key of a leaf stays too, so no leaf runs empty and count - 2
  // remains a usable index. The iterator turns not valid because its index now names the
  // successor, which nextEntry must return and not skip.
  if (childOf(n, 0) == 0 && count - 1 > 1) {
    uchar* at = keyOf(n, i);
    std::memmove(at, at + entrySize_, static_cast<ulong>(count - 2 - i) * entrySize_);
    setCount(n, static_cast<ushort>(count - 1));
    it->setValid(false);
  }
  return 0;
}

// Without duplicates the key alone decides and data is not looked at.
int WyTree::deleteKeyAndData(const void* key, const void* data, unsigned* found) {
  if (found) *found = 0;
  if (!(flags_ & kMarkDeletes)) {
    addError(kWyErrTreeNoMarks);
    return 1;
  }
  unsigned hit = 0;
  if (locate(key, &own_, &hit) != 0) return 1;
  if (!(flags_ & kDuplicates)) {
    if (!hit) return 0;
    if (found) *found = 1;
    return deleteCurrent(&own_);
  }
  // Through the equal entries in order until the data matches too.
  while (hit) {
    if (copyOut(own_.nodeAt(own_.depth() - 1), own_.indexAt(own_.depth() - 1), keyBuffer2_, dataBuffer2_) != 0)
      return 1;
    // Equal keys are adjacent in order, so the first different key ends the search. For data a, b,
    // c under one key, deleting b reads a, steps once and matches.
    if (compareKeys(key, keyBuffer2_) != 0) break;
    if (dataLength_ == 0 || std::memcmp(dataBuffer2_, data, dataLength_) == 0) {
      if (found) *found = 1;
      return deleteCurrent(&own_);
    }
    if (nextEntry(nullptr, nullptr, &hit, &own_) != 0) return 1;
  }
  return 0;
}

// Returns before touching the store when nothing is asked for. A positional key comes out as
// stored, relative to its node's base.
int WyTree::copyOut(ulong node, ushort index, void* key, void* data) {
  if (key == nullptr && (data == nullptr || dataLength_ == 0)) return 0;
  uchar* n = nullptr;
  if (access(node, &n, false) != 0) return 1;
  if (key) std::memcpy(key, keyOf(n, index), keyLength_);
  if (data && dataLength_) std::memcpy(data, keyOf(n, index) + keyLength_, dataLength_);
  return 0;
}

int WyTree::getData(const void* key, void* data, unsigned* found, WyTreeIterator* it) {
  it = iteratorOr(it);
  unsigned hit = 0;
  if (found) *found = 0;
  if (locate(key, it, &hit) != 0) return 1;
  if (found) *found = hit;
  if (!hit) return 0;
  return copyOut(it->nodeAt(it->depth() - 1), it->indexAt(it->depth() - 1), nullptr, data);
}

// Overwrites only the data bytes, so key and mark stay as they are. Without a current entry it
// changes nothing and still returns 0.
int WyTree::changeCurrentData(const void* data, WyTreeIterator* it) {
  it = iteratorOr(it);
  if (!it->valid() || it->depth() == 0 || dataLength_ == 0) return 0;
  uchar* n = nullptr;
  if (access(it->nodeAt(it->depth() - 1), &n, true) != 0) return 1;
  std::memcpy(keyOf(n, it->indexAt(it->depth() - 1)) + keyLength_, data, dataLength_);
  return 0;
}

int WyTree::changeData(const void* key, const void* data) {
  unsigned hit = 0;
  if (locate(key, &own_, &hit) != 0) return 1;
  return hit ? changeCurrentData(data, &own_) : 0;
}

int WyTree::doesExist(const void* key, unsigned* found) { return locate(key, &own_, found); }

// Inserts under the new key, then removes the old entry. With duplicates, entries equal in key and
// data are interchangeable, so removing the first match is enough.
int WyTree::changeKey(const void* oldKey, const void* newKey) {
  if (!(flags_ & kMarkDeletes)) {
    addError(kWyErrTreeNoMarks);
    return 1;
  }
  unsigned hit = 0;
  if (locate(oldKey, &own_, &hit) != 0) return 1;
  if (!hit) return 0;
  // The old entry's data, kept apart: the buffers serve the insertion.
  uchar saved[kMaxUnit];
  if (copyOut(own_.nodeAt(own_.depth() - 1), own_.indexAt(own_.depth() - 1), nullptr, saved) != 0) return 1;
  if (!(flags_ & kDuplicates)) {
    // Keys that compare equal count as the same key, so the stored bytes stay even if the new ones
    // differ.
    if (compareKeys(newKey, oldKey) == 0) return 0;
    unsigned present = 0;
    // Checked ahead because add reports a present key without failing, and the deletion that
    // follows would then lose the entry.
    if (locate(newKey, &own_, &present) != 0) return 1;
    if (present) {
      addError(kWyErrTreeKeyPresent);
      return 1;
    }
  }
  // The new entry first: a failure leaves the old one in place. The old
  // entry may have moved in a split, so it is found again by key and data.
  unsigned existed = 0;
  if (add(newKey, saved, &existed) != 0) return 1;
  unsigned removed = 0;
  return deleteKeyAndData(oldKey, saved, &removed);
}

// Drops all nodes by truncating the file; lengths, flags and work buffers stay for reuse. The
// caller's own iterators still hold old offsets and must be started again.
int WyTree::reset() {
  root_ = 0;
  entryCount_ = 0;
  nodeCount_ = 0;
  deepestSearch_ = lastSearchDepth_ = 0;
  own_.clearPath();
  own_.setValid(false);
  own_.base = 0;
  store_.tmpTruncate(0);
  // Reserves the start of the file again as the constructor does, since offset 0 means no node.
  store_.getContiguousSpace(1);
  return 0;
}

// ---- navigation ----

int WyTree::descendFirst(ulong n, WyTreeIterator* it, ulong* leaf, uchar** page) {
  for (;;) {
    // First children have no key to their left, so the positional base does not change on the way
    // down.
    if (access(n, page, false) != 0 || pushChecked(it, n, 0) != 0) return 1;
    ulong c = childOf(*page, 0);
    if (c == 0) break;
    n = c;
  }
  *leaf = n;
  return 0;
}

int WyTree::descendLast(ulong n, WyTreeIterator* it, ulong* leaf, uchar** page) {
  for (;;) {
    if (access(n, page, false) != 0) return 1;
    ushort count = countOf(*page);
    // The last child has index count - 1, but in a leaf the last key has index count - 2, so the
    // two cases push different indexes.
    ulong c = childOf(*page, count - 1UL);
    if (c == 0) {
      if (pushChecked(it, n, static_cast<ushort>(count - 2)) != 0) return 1;
      break;
    }
    if (pushChecked(it, n, static_cast<ushort>(count - 1)) != 0) return 1;
    if (positional()) it->base += storedKey(*page, count - 2UL);
    n = c;
  }
  *leaf = n;
  return 0;
}

// An index in an inner node names the child taken: the key with the same index follows that child
// and the one before precedes it. Coming out of child 1 of a node with keys 10 and 20, forward
// yields 20 and backward yields 10.
int WyTree::climb(WyTreeIterator* it, bool forward, bool* got, ulong* node, ushort* index) {
  *got = false;
  while (it->depth() > 1) {
    it->pop();
    ulong up = it->depth() - 1;
    ulong pn = it->nodeAt(up);
    ushort pi = it->indexAt(up);
    uchar* q = nullptr;
    if (access(pn, &q, false) != 0) return 1;
    if (positional() && pi > 0) it->base -= storedKey(q, pi - 1UL);
    if (forward ? pi < countOf(q) - 1 : pi > 0) {
      *node = pn;
      if (forward) {
        *index = pi;
      } else {
        *index = static_cast<ushort>(pi - 1);
        // The path must name the key itself, so that the next step back enters the child to its
        // left.
        it->setIndex(up, *index);
      }
      *got = true;
      return 0;
    }
  }
  return 0;
}

int WyTree::firstEntry(void* key, void* data, unsigned* found, WyTreeIterator* it) {
  *found = 0;
  it->clearPath();
  it->base = 0;
  it->setValid(false);
  // Nodes outlive their entries when these are only marked, so the count decides whether anything
  // is there.
  if (entryCount_ == 0 || root_ == 0) return 0;
  ulong n = 0;
  uchar* p = nullptr;
  if (descendFirst(root_, it, &n, &p) != 0) return 1;
  it->setValid(true);
  // The marked entry counts as current, and nextEntry moves on from it to the first live one.
  if (markedAt(p, 0)) return nextEntry(key, data, found, it);
  *found = 1;
  return copyOut(n, 0, key, data);
}

int WyTree::lastEntry(void* key, void* data, unsigned* found, WyTreeIterator* it) {
  *found = 0;
  it->clearPath();
  it->base = 0;
  it->setValid(false);
  if (entryCount_ == 0 || root_ == 0) return 0;
  ulong n = 0;
  uchar* p = nullptr;
  if (descendLast(root_, it, &n, &p) != 0) return 1;
  it->setValid(true);
  ushort i = static_cast<ushort>(countOf(p) - 2);
  if (markedAt(p, i)) return previousEntry(key, data, found, it);
  *found = 1;
  return copyOut(n, i, key, data);
}

// Advances in key order, passing over marked entries. An empty path or the place before the first
// entry starts at the beginning. Running out leaves the path at the root past its last key and not
// valid, so another call finds nothing and previousEntry returns the last entry.
int WyTree::nextEntry(void* key, void* data, unsigned* found, WyTreeIterator* it) {
  *found = 0;
  if (entryCount_ == 0 || root_ == 0) {
    it->setValid(false);
    return 0;
  }
  for (;;) {
    if (it->depth() == 0) return firstEntry(key, data, found, it);
    ulong top = it->depth() - 1;
    ulong n = it->nodeAt(top);
    ushort i = it->indexAt(top);
    if (i == WyTreeIterator::kBeforeFirst) return firstEntry(key, data, found, it);
    uchar* p = nullptr;
    if (access(n, &p, false) != 0) return 1;
    ushort count = countOf(p);
    ushort keys = static_cast<ushort>(count - 1);
    ulong resultNode = 0;
    ushort resultIndex = 0;
    // After a failed search or a removal the index already names the next entry. Having searched
    // 25 among 10, 20, 30, the index is 2 and 30 is returned without a step.
    if (!it->valid()) {
      if (top == 0 && i >= keys) return 0;
      if (i < keys && !markedAt(p, i)) {
        it->setValid(true);
        *found = 1;
        return copyOut(n, i, key, data);
      }
    }
    // The subtree right of key i is child i + 1, so one increment serves both an inner node and a
    // leaf. An index already past the last key stays.
    if (i < count - 1) {
      ++i;
      it->setIndex(top, i);
    }
    ulong c = childOf(p, i);
    if (c != 0) {
      // The leftmost leaf of the subtree right of the current key.
      if (positional() && i > 0) it->base += storedKey(p, i - 1UL);
      uchar* q = nullptr;
      if (descendFirst(c, it, &resultNode, &q) != 0) return 1;
      resultIndex = 0;
    } else if (i < keys) {
      resultNode = n;
      resultIndex = i;
    } else {
      bool got = false;
      if (climb(it, true, &got, &resultNode, &resultIndex) != 0) return 1;
      if (!got) {
        it->setValid(false);
        return 0;
      }
    }
    // Set before the mark is tested, so that the next round steps past a marked entry from its
    // place.
    it->setValid(true);
    uchar* r = nullptr;
    if (access(resultNode, &r, false) != 0) return 1;
    if (markedAt(r, resultIndex)) continue;
    *found = 1;
    return copyOut(resultNode, resultIndex, key, data);
  }
}

// Mirrors nextEntry, except that an empty path yields nothing instead of starting at the end.
int WyTree::previousEntry(void* key, void* data, unsigned* found, WyTreeIterator* it) {
  *found = 0;
  if (entryCount_ == 0 || root_ == 0) {
    it->setValid(false);
    return 0;
  }
  for (;;) {
    if (it->depth() == 0) return 0;
    ulong top = it->depth() - 1;
    ulong n = it->nodeAt(top);
    ushort i = it->indexAt(top);
    if (i == WyTreeIterator::kBeforeFirst) return 0;
    uchar* p = nullptr;
    if (access(n, &p, false) != 0) return 1;
    ushort keys = static_cast<ushort>(countOf(p) - 1);
    if (!it->valid() && top == 0 && i >= keys) return lastEntry(key, data, found, it);
    // An insertion point needs no case of its own: the entry before it is at i - 1, just as for a
    // current key i.
    it->setValid(true);
    ulong resultNode = 0;
    ushort resultIndex = 0;
    ulong c = childOf(p, i);
    if (c != 0) {
      // The rightmost leaf of the subtree left of the current key.
      if (positional() && i > 0) it->base += storedKey(p, i - 1UL);
      uchar* q = nullptr;
      if (descendLast(c, it, &resultNode, &q) != 0) return 1;
      resultIndex = static_cast<ushort>(countOf(q) - 2);
    } else if (i > 0) {
      resultNode = n;
      resultIndex = static_cast<ushort>(i - 1);
      it->setIndex(top, resultIndex);
    } else {
      bool got = false;
      if (climb(it, false, &got, &resultNode, &resultIndex) != 0) return 1;
      if (!got) {
        it->setValid(false);
        // The climb stopped at the root, where this index records that the walk ran off the front.
        // Further steps back find nothing and a step forward starts at the first entry.
        it->setIndex(it->depth() - 1, WyTreeIterator::kBeforeFirst);
        return 0;
      }
    }
    uchar* r = nullptr;
    if (access(resultNode, &r, false) != 0) return 1;
    if (markedAt(r, resultIndex)) continue;
    *found = 1;
    return copyOut(resultNode, resultIndex, key, data);
  }
}

// The steps write their found flag unconditionally, so a local one stands in when the caller
// passes null. A null iterator selects the tree's own.
int WyTree::navigate(Step step, void* key, void* data, unsigned* found, WyTreeIterator* it) {
  unsigned f = 0;
  int rc = (this->*step)(key, data, &f, iteratorOr(it));
  if (found) *found = f;
  return rc;
}

int WyTree::getFirst(void* key, void* data, unsigned* found, WyTreeIterator* it) {
  return navigate(&WyTree::firstEntry, key, data, found, it);
}

int WyTree::getLast(void* key, void* data, unsigned* found, WyTreeIterator* it) {
  return navigate(&WyTree::lastEntry, key, data, found, it);
}

int WyTree::getNext(void* key, void* data, unsigned* found, WyTreeIterator* it) {
  return navigate(&WyTree::nextEntry, key, data, found, it);
}

int WyTree::getPrevious(void* key, void* data, unsigned* found, WyTreeIterator* it) {
  return navigate(&WyTree::previousEntry, key, data, found, it);
}
