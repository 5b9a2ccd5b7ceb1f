/*
 * Keeps a tree whose keys are counted from a base instead of from zero. addAtPos, addHoleAtPos and
 * deleteKeyAtPos raise a flag, and treeSearch reads it to move keys while it descends. The search
 * sums in the iterator's base what it subtracted on the way, and absolute adds that back to keys
 * handed out. split and doDecKeys correct stored keys when a subtree gets a new base.
 */
#include "util/storage/wy_ptree.h"

#include <cstring>

WyPTree::WyPTree(ushort dataLength) : WyTree(8, dataLength, treeWYSIZE_TCompare, 1, 0, 0) {
  flags_ |= kPositional;
}

int WyPTree::addAtPos(ulong position, const void* data) {
  // The flag is up only during add, so a plain lookup through treeSearch leaves the keys
  // unchanged.
  adding_ = 1;
  unsigned existed = 0;
  int rc = add(&position, data, &existed);
  adding_ = 0;
  return rc;
}

int WyPTree::addHoleAtPos(ulong position) {
  adding_ = 1;
  ulong node = 0;
  ushort index = 0;
  unsigned found = 0;
  // The descent is the whole operation: it shifts the keys on its way to a leaf.
  int rc = treeSearch(&position, node, index, found, &own_, 1);
  adding_ = 0;
  own_.clearPath();
  return rc;
}

int WyPTree::deleteKeyAtPos(ulong position, unsigned* found) {
  deleting_ = 1;
  int rc = deleteKeyAndData(&position, nullptr, found);
  deleting_ = 0;
  return rc;
}

int WyPTree::treeSearch(const void* key, ulong& node, ushort& index, unsigned& found, WyTreeIterator* it,
                        unsigned toLeaf) {
  it = iteratorOr(it);
  it->clearPath();
  it->setValid(false);
  it->base = 0;
  found = 0;
  node = 0;
  index = 0;
  ulong s = 0;
  std::memcpy(&s, key, 8);
  bool shifting = adding_ || deleting_;
  ulong n = root_;
  while (n != 0) {
    uchar* p = nullptr;
    if (access(n, &p, shifting) != 0) return 1;
    ushort i = 0;
    int hit = nodeSearch(p, &s, i);
    if (pushChecked(it, n, i) != 0) return 1;
    lastSearchDepth_ = static_cast<ushort>(it->depth());
    // Every entry from the index on lies at or after the position: moving
    // its key moves its right subtree with it.
    ushort keys = static_cast<ushort>(countOf(p) - 1);
    if (adding_) {
      for (ushort j = i; j < keys; ++j) setStoredKey(p, j, storedKey(p, j) + 1);
    } else if (deleting_) {
      for (ushort j = i; j < keys; ++j) setStoredKey(p, j, storedKey(p, j) - 1);
    }
    // An insertion goes on past an equal key, which has already moved up, to a place just before
    // it.
    if (hit && !toLeaf && !adding_) {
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
    // With keys 5, 10, 20 and position 12, i is 2: s becomes 2 and base grows by 10, because that
    // child counts from 10. Child 0 has no key to its left and keeps the base of its parent.
    if (i > 0) {
      ulong step = storedKey(p, i - 1UL);
      s -= step;
      it->base += step;
    }
    n = c;
  }
  return 0;
}

int WyPTree::split(ulong node, ushort index, ulong rightChild, ulong newNode) {
  ulong pending = 0;
  std::memcpy(&pending, keyBuffer_, 8);
  if (splitCore(node, index, rightChild, newNode, own_.base) != 0) return 1;
  // Beside the pending entry (not promoted) its right child takes the
  // pending position as its base now.
  if (index != fanOut_ / 2 && rightChild != 0) return doDecKeys(rightChild, pending);
  return 0;
}

// Lowers the keys of node and of its chain of leftmost children, which share its base. Other
// children count from a key in their parent and stay right unchanged. Clearing the rebase mark
// keeps a node from being lowered twice.
int WyPTree::doDecKeys(ulong node, ulong value) {
  while (node != 0) {
    uchar* p = nullptr;
    if (access(node, &p, true) != 0) return 1;
    if (rebaseOf(p) != 1) break;
    ushort keys = static_cast<ushort>(countOf(p) - 1);
    for (ushort j = 0; j < keys; ++j) setStoredKey(p, j, storedKey(p, j) - value);
    setRebase(p, 0);
    node = childOf(p, 0);
  }
  return 0;
}

// A stored key of 2 under a base of 10 comes out as 12.
int WyPTree::absolute(int rc, void* key, unsigned found, WyTreeIterator* it) {
  if (rc == 0 && found && key) {
    ulong k = 0;
    std::memcpy(&k, key, 8);
    k += iteratorOr(it)->base;
    std::memcpy(key, &k, 8);
  }
  return rc;
}

int WyPTree::getFirst(void* key, void* data, unsigned* found, WyTreeIterator* it) {
  unsigned f = 0;
  int rc = firstEntry(key, data, &f, iteratorOr(it));
  if (found) *found = f;
  return absolute(rc, key, f, it);
}

int WyPTree::getNext(void* key, void* data, unsigned* found, WyTreeIterator* it) {
  unsigned f = 0;
  int rc = nextEntry(key, data, &f, iteratorOr(it));
  if (found) *found = f;
  return absolute(rc, key, f, it);
}

int WyPTree::getPrevious(void* key, void* data, unsigned* found, WyTreeIterator* it) {
  unsigned f = 0;
  int rc = previousEntry(key, data, &f, iteratorOr(it));
  if (found) *found = f;
  return absolute(rc, key, f, it);
}

int WyPTree::getLast(void* key, void* data, unsigned* found, WyTreeIterator* it) {
  unsigned f = 0;
  int rc = lastEntry(key, data, &f, iteratorOr(it));
  if (found) *found = f;
  return absolute(rc, key, f, it);
}
