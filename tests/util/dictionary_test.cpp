// Hashed and sequential dictionaries, and the linked rings.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "tests/util/error_capture.h"
#include "util/base/ram.h"
#include "util/base/wy_dictionary.h"
#include "util/base/wy_list.h"

namespace {

// Checks the hashed and sequential dictionaries and the singly and doubly linked rings by filling
// small instances and comparing lookups, order and counts after each change. Many checks read
// fields such as tableSize, count and cursor directly, so they fix the growth steps and probe
// order as well as the results. Ownership is checked through node and data types whose destructors
// raise a counter held by the test, which shows which calls delete an object and which only drop
// the link to it.
const uchar* U(const char* s) { return reinterpret_cast<const uchar*>(s); }

// Counts its destructions.
struct Counted : WyObject {
  explicit Counted(int* c) : deaths(c) {}
  ~Counted() override { ++*deaths; }
  int* deaths;
};

TEST(UtilDictionary, GrowthSequenceAndCollisionsWithWrap) {
  WyDictionary d;
  ASSERT_EQ(d.initialize(0), 0);
  EXPECT_EQ(d.tableSize, 1UL);
  std::vector<ulong> sizes;
  for (ulong k = 1; k <= 4; ++k) {
    ASSERT_EQ(d.addAssoc(k, k * 10), 0);
    sizes.push_back(d.tableSize);
  }
  // Starting from capacity 0, each of these four inserts rebuilds the table. The sizes fit n + n/3
  // + 1 in whole numbers for n elements: 3 gives 5 and 4 gives 6.
  EXPECT_EQ(sizes, (std::vector<ulong>{2, 3, 5, 6}));
  for (ulong k = 1; k <= 4; ++k) EXPECT_EQ(d.getIntForKey(k), k * 10);

  WyDictionary ten;
  ASSERT_EQ(ten.initialize(10), 0);
  EXPECT_EQ(ten.tableSize, 14UL);
  EXPECT_EQ(ten.getCapacity(), 10UL);
  // Keys that share start slot 0 of the 14: the second wraps to the last slot.
  std::vector<ulong> same;
  // Searching with startIndex finds colliding keys without assuming anything about the hash. The
  // keys collide only while the table has 14 slots.
  for (ulong k = 0; same.size() < 3; ++k)
    if (ten.startIndex(k) == 0) same.push_back(k);
  for (ulong k : same) ASSERT_EQ(ten.addAssoc(k, k + 1), 0);
  EXPECT_EQ(ten.getIndexForKey(same[0]), 0UL);
  EXPECT_EQ(ten.getIndexForKey(same[1]), 13UL);
  // Probing runs downwards, so the third key passes the occupied slots 0 and 13 and lands in 12.
  EXPECT_EQ(ten.getIndexForKey(same[2]), 12UL);
  // Filling by count rather than by a fixed number of keys reaches exactly 10 elements. Should k
  // meet a key already stored, it writes the same k + 1, so the later value checks still hold.
  for (ulong k = 100; ten.count < 10; ++k) ASSERT_EQ(ten.addAssoc(k, k + 1), 0);
  EXPECT_EQ(ten.tableSize, 14UL);
  ASSERT_EQ(ten.addAssoc(9999UL, 1UL), 0);  // the 11th rebuilds for 13 elements
  EXPECT_EQ(ten.tableSize, 18UL);
  // The rebuild places entries anew for 18 slots, so only the values are checked here, not the old
  // indexes.
  for (ulong k : same) EXPECT_EQ(ten.getIntForKey(k), k + 1);
  EXPECT_EQ(ten.getIntForKey(5555), 0UL);
  EXPECT_EQ(ten.getPtrForKey(5555UL), nullptr);
  EXPECT_EQ(ten.doesExist(5555UL), 0);

  // An equal key replaces without growing the count.
  ulong before = ten.count;
  ASSERT_EQ(ten.addAssoc(9999UL, 2UL), 0);
  EXPECT_EQ(ten.count, before);
  EXPECT_EQ(ten.getIntForKey(9999), 2UL);

  // Large tables spread and keep growing.
  WyDictionary big;
  ASSERT_EQ(big.initialize(0), 0);
  for (ulong k = 0; k < 70000; ++k) ASSERT_EQ(big.addAssoc(k, k), 0);
  EXPECT_GT(big.tableSize, 65536UL);
  EXPECT_EQ(big.getIntForKey(69999), 69999UL);
  EXPECT_GT(big.startIndex(12345), 0UL);
}

TEST(UtilDictionary, FailedRebuildKeepsEveryEntry) {
  ErrorCapture e;
  WyDictionary d;
  ASSERT_EQ(d.initialize(3), 0);
  for (ulong k = 0; k < 3; ++k) ASSERT_EQ(d.addAssoc(k, k + 7), 0);
  // The argument is the number of allocations that still succeed: 1 lets the first through and
  // fails the second. Passing -1 ends the injection.
  ramInjectFailure(1);  // the association is made, the new table is not
  EXPECT_EQ(d.addAssoc(3UL, 10UL), 1);
  ramInjectFailure(-1);
  // Three entries fill the capacity asked for, so the fourth insert needs a rebuild. When that
  // fails, the old table must stay in place and the new key must not be half entered.
  EXPECT_EQ(d.count, 3UL);
  EXPECT_EQ(d.doesExist(3UL), 0);
  for (ulong k = 0; k < 3; ++k) EXPECT_EQ(d.getIntForKey(k), k + 7);
  EXPECT_EQ(e.list.memoryPending, 1);
  // The same insert succeeds once memory is available, so the failed attempt left nothing behind
  // that blocks a retry.
  ASSERT_EQ(d.addAssoc(3UL, 10UL), 0);
  EXPECT_EQ(d.getIntForKey(3), 10UL);
}

TEST(UtilDictionary, StringKeysCaseAndOwnership) {
  int deaths = 0;
  {
    WyDictionary d;
    ASSERT_EQ(d.initialize(4), 0);
    // Key and data come from new because deleteKeyAndData deletes both. The probe below is only
    // used for lookup and can live on the stack.
    auto* key = new WyString;
    ASSERT_EQ(key->initialize(U("NAME")), 0);
    auto* data = new Counted(&deaths);
    ASSERT_EQ(d.addAssoc(key, data), 0);
    WySubString probe(U("Name"));
    EXPECT_EQ(d.getPtrForKey(&probe), nullptr);
    // The flag is set after the key was stored and the lookup still finds it, so switching to
    // case-insensitive matching needs no rebuild.
    d.dictFlags = 0x01;
    EXPECT_EQ(d.getPtrForKey(&probe), data);
    // deleteKeyAndData frees keys and data and leaves a usable dictionary.
    d.deleteKeyAndData();
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(d.count, 0UL);
    ASSERT_EQ(d.addAssoc(1UL, new Counted(&deaths)), 0);  // usable without initialize
    Counted* kept = nullptr;
    {
      // Destruction deletes the associations only.
      WyDictionary scoped;
      ASSERT_EQ(scoped.initialize(2), 0);
      kept = new Counted(&deaths);
      ASSERT_EQ(scoped.addAssoc(1UL, kept), 0);
    }
    EXPECT_EQ(deaths, 1);
    delete kept;
    // The dictionary's destructor would not delete the object stored under key 1, so it is freed
    // here. The total of 3 is one from the first call, one from deleting kept and one from this
    // call.
    d.deleteKeyAndData();
  }
  EXPECT_EQ(deaths, 3);

  WyDictionaryW w;
  ASSERT_EQ(w.initialize(2), 0);
  auto* wkey = new WyStringW;
  ASSERT_EQ(wkey->initialize(reinterpret_cast<const ushort*>(u"key")), 0);
  // With null data a pointer lookup could not tell a stored key from an absent one, so doesExist
  // is what the checks use.
  ASSERT_EQ(w.addAssoc(wkey, nullptr), 0);
  WySubStringW upper(reinterpret_cast<const ushort*>(u"KEY"));
  EXPECT_EQ(w.doesExist(&upper), 0);
  w.dictFlags = 0x01;
  EXPECT_EQ(w.doesExist(&upper), 1);
  w.deleteKeyAndData();
}

TEST(UtilSeqDictionary, InsertionOrderAndFirstMatch) {
  WySeqDictionary d;
  ASSERT_EQ(d.addAssoc(7UL, 1UL), 0);
  ASSERT_EQ(d.addAssoc(8UL, 2UL), 0);
  // Unlike the hashed dictionary, an equal key is added as a further entry. Lookup returns the
  // earliest, so 3 stays hidden until the entry at index 0 is deleted.
  ASSERT_EQ(d.addAssoc(7UL, 3UL), 0);
  EXPECT_EQ(d.getIntForKey(7), 1UL);
  d.deleteKeyAndDataAtIndex(0);
  EXPECT_EQ(d.getIntForKey(7), 3UL);
  // Deleting index 0 moves the later entries down by one: key 8 is now at 0 and the second 7 at 1.
  EXPECT_EQ(d.getIndexForKey(7UL), 1UL);
  // Changing the data of an absent key neither adds an entry nor touches the existing ones.
  d.changeData(42UL, 9UL);
  EXPECT_EQ(d.getIntDataAtIndex(0), 2UL);
  EXPECT_EQ(d.getIntDataAtIndex(1), 3UL);
  EXPECT_EQ(d.getIntForKey(42), 0UL);
  EXPECT_EQ(d.getPtrForKey(42UL), nullptr);

  WySeqDictionary s;
  auto* key = new WyString;
  ASSERT_EQ(key->initialize(U("key")), 0);
  int deaths = 0;
  ASSERT_EQ(s.addAssoc(key, new Counted(&deaths)), 0);
  WySubString upper(U("KEY"));
  EXPECT_EQ(s.doesExist(&upper), 0);
  s.caseInsensitive = 1;
  EXPECT_EQ(s.doesExist(&upper), 1);
  s.deleteKeyAndData();
  EXPECT_EQ(deaths, 1);
  EXPECT_EQ(s.count, 0UL);
}

struct Named : WyNode {
  explicit Named(char n, int* d = nullptr) : name(n), deaths(d) {}
  ~Named() override {
    if (deaths) ++*deaths;
  }
  char name;
  int* deaths;
};
struct NamedD : WyDNode {
  explicit NamedD(char n) : name(n) {}
  char name;
};

template <typename List>
std::string names(List& l) {
  std::string s;
  for (ulong i = 0; i < l.count; ++i) {
    auto* n = l.getNodeAtPos(i);
    // The list hands back its base node type, so the cast must match the list: Named for WyList,
    // NamedD otherwise. Nodes of another type in the list would make the cast invalid.
    if constexpr (std::is_same_v<List, WyList>)
      s += static_cast<Named*>(n)->name;
    else
      s += static_cast<NamedD*>(n)->name;
  }
  return s;
}

TEST(UtilList, RingsKeepOrderCursorAndCount) {
  int deaths = 0;
  WyList l;
  // Node a lives on the stack while b and c come from new, so a must be unlinked before
  // deleteNodes runs.
  Named a('A', &deaths), *b = new Named('B', &deaths), *c = new Named('C', &deaths);
  l.append(&a);
  EXPECT_EQ(l.last, &a);
  // The ring is held by its last node, whose next is the first. A single node therefore points at
  // itself.
  EXPECT_EQ(a.next, &a);
  l.unlink(&a);
  EXPECT_EQ(l.last, nullptr);
  EXPECT_EQ(l.count, 0UL);
  l.append(&a);
  l.append(b);
  l.append(c);
  l.moveLastNodeToPos(0);
  EXPECT_EQ(names(l), "CAB");
  EXPECT_EQ(l.getNodeAtPos(3), nullptr);
  // A position past the end returns null and also clears the cursor.
  EXPECT_EQ(l.cursor, nullptr);
  EXPECT_EQ(l.getNodeAtPos(8), nullptr);
  l.getNodeAtPos(1);
  l.unlink(b);
  EXPECT_EQ(l.cursor, &a);  // another node: the cursor stays
  l.unlink(&a);
  EXPECT_EQ(l.cursor, nullptr);
  // Only C is left, so position 1 equals the count and the insert acts as an append.
  l.insertAtPos(b, 1);
  EXPECT_EQ(names(l), "CB");
  l.deleteNodes();
  EXPECT_EQ(deaths, 2);
  EXPECT_EQ(l.count, 0UL);

  WyDList d;
  NamedD x('X'), y('Y'), z('Z');
  d.append(&x);
  d.append(&y);
  d.append(&z);
  d.moveLastNodeToPos(0);
  EXPECT_EQ(names(d), "ZXY");
  EXPECT_EQ(x.prev, &z);
  // The first node's prev wraps round to the last, here Y in the order Z, X, Y.
  EXPECT_EQ(z.prev, &y);
  EXPECT_EQ(d.removeFirstNode(), &z);
  EXPECT_EQ(d.removeLastNode(), &y);
  EXPECT_EQ(d.last, &x);
  EXPECT_EQ(x.next, &x);
  EXPECT_EQ(x.prev, &x);
  d.insertAtPos(&y, 1);
  d.insertAtPos(&z, 1);
  EXPECT_EQ(names(d), "XZY");
  // The nodes are stack objects, so the ring is emptied before they go out of scope.
  d.unlink(&x);
  d.unlink(&y);
  d.unlink(&z);
  EXPECT_EQ(d.count, 0UL);
}

}  // namespace
