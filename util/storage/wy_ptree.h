// A sequence of fixed-length data values addressed by 64-bit positions:
// inserting or deleting at a position shifts every later position by one
// while changing only the nodes on one root-to-leaf path, because each node
// stores its keys relative to a base inherited down the tree.
#pragma once

#include "util/storage/wy_tree.h"

class WyPTree : public WyTree {
 public:
  explicit WyPTree(ushort dataLength);

  // Inserts at the position; the entries from there on move up by one.
  int addAtPos(ulong position, const void* data);
  // Moves the entries from the position on up by one, inserting nothing.
  int addHoleAtPos(ulong position);
  // Deletes the entry at the position when there is one and moves the
  // later entries down by one.
  int deleteKeyAtPos(ulong position, unsigned* found);

  // The key output receives the absolute position (8 bytes).
  int getFirst(void* key, void* data, unsigned* found, WyTreeIterator* it) override;
  int getNext(void* key, void* data, unsigned* found, WyTreeIterator* it) override;
  int getPrevious(void* key, void* data, unsigned* found, WyTreeIterator* it) override;
  int getLast(void* key, void* data, unsigned* found, WyTreeIterator* it) override;
  int treeSearch(const void* key, ulong& node, ushort& index, unsigned& found, WyTreeIterator* it,
                 unsigned toLeaf) override;
  int split(ulong node, ushort index, ulong rightChild, ulong newNode) override;
  int doDecKeys(ulong node, ulong value) override;

 private:
  // Raises the stored key in *key by the iterator's base after a find.
  int absolute(int rc, void* key, unsigned found, WyTreeIterator* it);

  unsigned adding_ = 0;
  unsigned deleting_ = 0;
};
