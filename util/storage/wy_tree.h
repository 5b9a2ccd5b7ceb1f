// An ordered map of fixed-length keys to fixed-length data whose nodes live
// in a private paged temporary file, so that a large index costs little
// memory; and the cursor over it. Keys may repeat when the tree allows
// duplicates; deletions mark entries instead of restructuring nodes.
#pragma once

#include "util/base/wy_array.h"
#include "util/base/wy_object.h"
#include "util/base/wy_types.h"
#include "util/storage/wy_tmp_file.h"

class WyTree;

// A path from the root to the current entry: the node and the index taken
// at each level (at the last level the current key's index; 0xFFFF marks
// the place before the first entry).
class WyTreeIterator : public WyObject {
 public:
  enum : uchar { kValid = 0x01 };
  enum : ushort { kMaxDepth = 32, kBeforeFirst = 0xFFFF };

  WyTreeIterator() = default;
  ~WyTreeIterator() override = default;
  WyTreeIterator(const WyTreeIterator&) = delete;
  WyTreeIterator& operator=(const WyTreeIterator&) = delete;

  int initialize(WyTree* owner);

  WyTree* tree = nullptr;
  WyArrayWYSIZE_T nodes;
  WyArrayWYSIZE_T indexes;
  ulong base = 0;
  uchar flags = 0;

  // Path helpers for the tree's own steps.
  ulong depth() const { return nodes.count; }
  ulong nodeAt(ulong level) const { return static_cast<ulong>(reinterpret_cast<std::uintptr_t>(nodes.slots[level])); }
  ushort indexAt(ulong level) const { return static_cast<ushort>(reinterpret_cast<std::uintptr_t>(indexes.slots[level])); }
  void setIndex(ulong level, ushort i) { indexes.slots[level] = reinterpret_cast<WyObject*>(static_cast<std::uintptr_t>(i)); }
  int push(ulong node, ushort index);
  void pop() { --nodes.count, --indexes.count; }
  void clearPath() { nodes.count = indexes.count = 0; }
  bool valid() const { return (flags & kValid) != 0; }
  void setValid(bool v) { flags = static_cast<uchar>(v ? (flags | kValid) : (flags & ~kValid)); }

 private:
  int ensureStacks();
};

// Unsigned 64-bit comparison of the values at a and b; -1, 0 or 1.
short treeWYSIZE_TCompare(const void* a, const void* b, ushort length);

class WyTree : public WyObject {
 public:
  // Positive when the search key sorts after the node key.
  using CompareFn = short (*)(const void* searchKey, const void* nodeKey, ushort keyLength);
  using ContextCompareFn = short (*)(void* context, const void* searchKey, const void* nodeKey);
  enum : uchar { kMarkDeletes = 0x01, kDuplicates = 0x02, kPositional = 0x04 };
  enum : ushort { kCacheBytes = 32768, kMaxUnit = 1008, kMaxFanOut = 49 };

  WyTree(ushort keyLength, ushort dataLength, CompareFn compare, unsigned markDeletes, unsigned allowDuplicates,
         unsigned noLock);
  ~WyTree() override;
  WyTree(const WyTree&) = delete;
  WyTree& operator=(const WyTree&) = delete;

  // With duplicates not allowed and the key present, changes nothing and
  // reports *existed = 1.
  int add(const void* key, const void* data, unsigned* existed);
  // With duplicates: the first entry in order whose key and data match.
  int deleteKeyAndData(const void* key, const void* data, unsigned* found);
  int deleteCurrent(WyTreeIterator* it);
  int getData(const void* key, void* data, unsigned* found, WyTreeIterator* it);
  int changeData(const void* key, const void* data);
  int changeCurrentData(const void* data, WyTreeIterator* it);
  // Moves an entry to a new key. Nothing when the old key is absent; 1 with
  // an error and nothing changed when the new key is present and duplicates
  // are not allowed, or when the new entry cannot be added.
  int changeKey(const void* oldKey, const void* newKey);
  int doesExist(const void* key, unsigned* found);
  int reset();

  virtual int getFirst(void* key, void* data, unsigned* found, WyTreeIterator* it);
  virtual int getNext(void* key, void* data, unsigned* found, WyTreeIterator* it);
  virtual int getPrevious(void* key, void* data, unsigned* found, WyTreeIterator* it);
  virtual int getLast(void* key, void* data, unsigned* found, WyTreeIterator* it);
  virtual int treeSearch(const void* key, ulong& node, ushort& index, unsigned& found, WyTreeIterator* it,
                         unsigned toLeaf);
  virtual int split(ulong node, ushort index, ulong rightChild, ulong newNode);
  virtual int doDecKeys(ulong node, ulong value);

  ushort keyLength() const { return keyLength_; }
  ushort dataLength() const { return dataLength_; }
  ushort fanOut() const { return fanOut_; }
  ushort entrySize() const { return entrySize_; }
  ushort nodeSize() const { return nodeSize_; }
  ulong rootOffset() const { return root_; }
  ulong entryCount() const { return entryCount_; }
  ushort nodeCount() const { return nodeCount_; }
  const WyTmpFile& store() const { return store_; }

  // Set by a caller that orders keys through a context (no operation of
  // the tree sets them); used only when the compare function is null.
  ContextCompareFn contextCompare = nullptr;
  void* context = nullptr;

 protected:
  // Node layout: count (keys + 1) at 0, rebase flag at 2, own offset at 8;
  // child i at 16 + i*E; key i, data i and mark i from 24 + i*E.
  static ushort countOf(const uchar* n) { return *reinterpret_cast<const ushort*>(n); }
  static void setCount(uchar* n, ushort c) { *reinterpret_cast<ushort*>(n) = c; }
  static ushort rebaseOf(const uchar* n) { return *reinterpret_cast<const ushort*>(n + 2); }
  static void setRebase(uchar* n, ushort f) { *reinterpret_cast<ushort*>(n + 2) = f; }
  ulong childOf(const uchar* n, ulong i) const { return *reinterpret_cast<const ulong*>(n + 16 + i * entrySize_); }
  void setChild(uchar* n, ulong i, ulong c) const { *reinterpret_cast<ulong*>(n + 16 + i * entrySize_) = c; }
  uchar* keyOf(uchar* n, ulong i) const { return n + 24 + i * entrySize_; }
  const uchar* keyOf(const uchar* n, ulong i) const { return n + 24 + i * entrySize_; }
  bool markedAt(const uchar* n, ulong i) const { return markBytes_ && keyOf(n, i)[keyLength_ + dataLength_] != 0; }
  ulong storedKey(const uchar* n, ulong i) const { return *reinterpret_cast<const ulong*>(keyOf(n, i)); }
  void setStoredKey(uchar* n, ulong i, ulong v) const { *reinterpret_cast<ulong*>(keyOf(n, i)) = v; }
  bool positional() const { return (flags_ & kPositional) != 0; }

  int access(ulong offset, uchar** node, bool forWrite);
  short compareKeys(const void* searchKey, const void* nodeKey);
  // Bisection over one node's keys: 1 and the key's index, or 0 and the
  // child to descend into (the insertion point in a leaf).
  int nodeSearch(const uchar* n, const void* key, ushort& index);
  int createNode(ulong* offset);
  // The split of a full node around pending index p: the pending entry
  // (work key and data buffers) goes in, the middle entry comes back in
  // them. base is the node's base in a positional tree.
  int splitCore(ulong node, ushort p, ulong rightChild, ulong newNode, ulong base);
  int insertWithSplit(ulong leaf, ushort index);
  // Finds the first live entry with the key and leaves the iterator on it.
  int locate(const void* key, WyTreeIterator* it, unsigned* found);
  // Navigation without the positional adjustment of the key output.
  int firstEntry(void* key, void* data, unsigned* found, WyTreeIterator* it);
  int lastEntry(void* key, void* data, unsigned* found, WyTreeIterator* it);
  int nextEntry(void* key, void* data, unsigned* found, WyTreeIterator* it);
  int previousEntry(void* key, void* data, unsigned* found, WyTreeIterator* it);
  // One of the four steps above with the caller's iterator (or the tree's
  // own) and an optional found flag.
  using Step = int (WyTree::*)(void*, void*, unsigned*, WyTreeIterator*);
  int navigate(Step step, void* key, void* data, unsigned* found, WyTreeIterator* it);
  // Pushes the path from node n down its first (or last) children to a
  // leaf, which comes back with its page; the last descent keeps the
  // positional base and stops on the leaf's last key.
  int descendFirst(ulong n, WyTreeIterator* it, ulong* leaf, uchar** page);
  int descendLast(ulong n, WyTreeIterator* it, ulong* leaf, uchar** page);
  // Pops the path to the nearest ancestor key after (forward) or before the
  // subtree it came through; got stays false when the path runs out.
  int climb(WyTreeIterator* it, bool forward, bool* got, ulong* node, ushort* index);
  int copyOut(ulong node, ushort index, void* key, void* data);
  int pushChecked(WyTreeIterator* it, ulong node, ushort index);
  int allocateBuffers();
  WyTreeIterator* iteratorOr(WyTreeIterator* it) { return it ? it : &own_; }

  ushort keyLength_;
  ushort dataLength_;
  CompareFn compare_;
  uchar flags_ = 0;
  ushort fanOut_ = 0;
  ushort entrySize_ = 0;
  ushort nodeSize_ = 0;
  ushort markBytes_ = 0;
  ulong root_ = 0;
  WyTmpFile store_;
  WyTreeIterator own_;
  uchar* keyBuffer_ = nullptr;
  uchar* dataBuffer_ = nullptr;
  uchar* keyBuffer2_ = nullptr;
  uchar* dataBuffer2_ = nullptr;
  ulong entryCount_ = 0;
  ushort nodeCount_ = 0;
  ushort deepestSearch_ = 0;
  ushort lastSearchDepth_ = 0;
  bool tooLong_ = false;
};
